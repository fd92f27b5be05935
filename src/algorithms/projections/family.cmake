# projections: always built, over the core and the members' walk.
kolvane_family(projections LINK kolvane_composites)
