# amf: always built, over the core.
kolvane_family(amf)
