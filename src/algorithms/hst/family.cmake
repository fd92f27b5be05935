# hst: always built, over the core.
kolvane_family(hst)
