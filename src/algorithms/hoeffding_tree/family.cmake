# hoeffding_tree: always built, over the core.
kolvane_family(hoeffding_tree)
