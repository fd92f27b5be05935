# snarimax: always built, over the core.
kolvane_family(snarimax)
