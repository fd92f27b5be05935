# rcf: always built, over the core.
kolvane_family(rcf)
