# samplers: always built, over the core.
kolvane_family(samplers)
