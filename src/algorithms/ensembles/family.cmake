# ensembles: always built, over the core and the members' walk.
kolvane_family(ensembles LINK kolvane_composites)
