# What the windowed boosters share (their settings and limits), for the
# xgboost and lightgbm families; no classes of its own.
kolvane_family(boosting)
