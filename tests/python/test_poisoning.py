"""One extreme but finite value must not ruin a model for good: every model
kind either refuses the record (ValueError, nothing changed) or takes it and
then learns the good records that follow as a twin that never saw it does."""
import random

import pytest

from model_configs import configs, layout, node, preprocessor

FLOAT_MAX = 3.4028234663852886e38

HT = node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig", delta=0.01, tau=0.05, gracePeriod=20, nClasses=2,
          leafPredMethod="mc", splitMethod="gini")
HTR = node("HoeffdingTreeRegressor", "hoeffdingRegressorConfig", delta=0.01, tau=0.05, gracePeriod=20,
           leafPredMethod="mean")
SGT = dict(delta=0.1, gracePeriod=20, **{"lambda": 0.1}, gamma=0.0)
BOOSTER = dict(nClasses=2, learningRate=0.3, maxDepth=3, maxWindowSize=16, minWindowSize=8, maxBuffer=3, preTrain=1,
               detectDrift=False, useUpdater=False, treesPerTrain=2)
XGB = node("AdaptiveXGBoost", "adaptiveXgboostConfig", percentUpdateTrees=0.5, **BOOSTER)
LGBM = node("AdaptiveLGBM", "adaptiveLgbmConfig", **BOOSTER)

# name: (model list, whether it is a classifier)
ROWS = {
    "HoeffdingTreeClassifier": ([HT], True),
    "MinMax front": ([preprocessor("MinMax"), HT], True),
    "Normal front": ([preprocessor("Normal"), HT], True),
    "Robust front": ([preprocessor("Robust"), HT], True),
    "SGTClassifier": ([node("SGTClassifier", "sgtClassifierConfig", **SGT)], True),
    "SGTRegressor": ([node("SGTRegressor", "sgtRegressorConfig", **SGT)], False),
    "HoeffdingTreeRegressor": ([HTR], False),
    "FFMClassifier": ([node("FFMClassifier", "ffmClassifierConfig", nFactors=2, interceptLr=0.05,
                            clipGradient=1.0)], True),
    "FFMRegressor": ([node("FFMRegressor", "ffmRegressorConfig", nFactors=2, interceptLr=0.05,
                           clipGradient=1.0)], False),
    "AdaptiveXGBoost": ([XGB], True),
    "AdaptiveLGBM": ([LGBM], True),
    "HeteroAdaBoost over the boosters": (
        [node("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", nClasses=2, seed=4, numChildren=2), XGB,
         LGBM], True),
    "LeveragingBagging": ([node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=2,
                                nClasses=2, w=1.0, baggingMethod="bag", seed=4), HT], True),
    "BanditModelSelection": ([node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB",
                                   metricName="WindowedAccuracy"), HT, HT], True),
}

# name: (numeric values of the record, its label or None for a good one)
POISONS = {
    "all values -FLT_MAX": (-FLOAT_MAX, None),
    "all values +FLT_MAX": (FLOAT_MAX, None),
    "label 1e30": (None, 1e30),
    "label 2^31": (None, 2.0 ** 31),
}


def good(pellary, rng, classifier):
    r = pellary.InputData()
    x = [rng.random() for _ in range(3)]
    r.numeric = x
    r.label = float(x[0] + x[1] > 1.0) if classifier else x[0] + 2.0 * x[1]
    return r


def quality(model, records, classifier):
    """Accuracy of a classifier, mean absolute error of a regressor."""
    if classifier:
        return sum(model.predict_one(r).predicted_class() == int(r.label) for r in records) / len(records)
    return sum(abs(model.predict_one(r).score() - r.label) for r in records) / len(records)


# Every row with every poison, but a classifier's label, which names a class.
CASES = {f"{r}, {p}": (ROWS[r], POISONS[p]) for r in ROWS for p in POISONS
         if not (ROWS[r][1] and POISONS[p][1] is not None)}


@pytest.mark.parametrize("row, poison", CASES.values(), ids=CASES.keys())
def test_one_extreme_value_is_refused_or_leaves_no_trace(tarvel, pellary, row, poison):
    nodes, classifier = row
    value, label = poison
    fields = layout(["x", "y", "z"])
    model, twin = (tarvel.create_model_from_config(configs(*nodes), fields) for _ in range(2))
    rng = random.Random(5)
    for _ in range(200):
        r = good(pellary, rng, classifier)
        model.learn_one(r)
        twin.learn_one(r)
    bad = good(pellary, rng, classifier)
    if value is not None:
        bad.numeric = [value] * 3
    if label is not None:
        bad.label = label
    before = model.serialize()
    try:
        model.learn_one(bad)
    except ValueError as refused:
        assert "beyond" in str(refused)
        assert model.serialize() == before
        return
    for _ in range(300):
        r = good(pellary, rng, classifier)
        model.learn_one(r)
        twin.learn_one(r)
    tests = [good(pellary, rng, classifier) for _ in range(200)]
    poisoned, clean = quality(model, tests, classifier), quality(twin, tests, classifier)
    if classifier:
        assert poisoned >= clean - 0.05, (poisoned, clean)
    else:
        assert poisoned <= clean * 1.5 + 0.05, (poisoned, clean)
