# bandits: always built, over the core and the members' walk.
kolvane_family(bandits LINK kolvane_composites)
