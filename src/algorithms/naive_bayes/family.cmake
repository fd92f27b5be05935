# naive_bayes: always built, over the core.
kolvane_family(naive_bayes)
