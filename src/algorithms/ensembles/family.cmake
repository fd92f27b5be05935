# ensembles: always built, over the core.
kolvane_family(ensembles)
