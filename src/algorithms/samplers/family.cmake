# samplers: always built, over the core and the members' walk.
kolvane_family(samplers LINK kolvane_composites)
