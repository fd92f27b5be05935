# factorization_machines: always built, over the core.
kolvane_family(factorization_machines)
