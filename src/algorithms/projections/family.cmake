# projections: always built, over the core.
kolvane_family(projections)
