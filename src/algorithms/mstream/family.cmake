# mstream: always built, over the core.
kolvane_family(mstream)
