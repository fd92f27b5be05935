# bandits: always built, over the core.
kolvane_family(bandits)
