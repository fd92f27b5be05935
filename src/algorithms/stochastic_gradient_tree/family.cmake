# stochastic_gradient_tree: always built, over the core.
kolvane_family(stochastic_gradient_tree)
