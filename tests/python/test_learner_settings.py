"""Settings that would build a learner or detector which never learns, never
predicts or always fails are refused when the model is built, with ValueError
naming the setting, the value and what it may be. Values next to them that
mean something still build."""
import json

import pytest

from model_configs import configs, layout, node, preprocessor

XY = layout(["x", "y"])


def ht(**settings):
    return node("HoeffdingTreeClassifier", "hoeffdingClassifierConfig",
                **{"delta": 0.01, "nClasses": 2, "leafPredMethod": "mc", "splitMethod": "gini", **settings})


def htr(**settings):
    return node("HoeffdingTreeRegressor", "hoeffdingRegressorConfig",
                **{"delta": 0.01, "leafPredMethod": "mean", **settings})


def sgt(algorithm, **settings):
    member = "sgtClassifierConfig" if algorithm == "SGTClassifier" else "sgtRegressorConfig"
    return node(algorithm, member, **{"delta": 0.01, "gracePeriod": 10, **settings})


def ffm(algorithm, **settings):
    member = "ffmClassifierConfig" if algorithm == "FFMClassifier" else "ffmRegressorConfig"
    return node(algorithm, member, **{"nFactors": 2, "clipGradient": 1.0, **settings})


def rcf(**settings):
    return node("RCF", "rcfConfig", **{"numberOfTrees": 3, "sampleSize": 64, "outputAfter": -1, **settings})


HST = dict(nTrees=3, height=3, windowSize=10)

# (model list, layout, the ValueError's message)
REFUSED = {
    "tree delta 0": (configs(ht(delta=0)), XY, "HoeffdingTreeClassifier delta must lie in (0, 1], got 0"),
    "tree delta above 1": (configs(ht(delta=1.5)), XY, "HoeffdingTreeClassifier delta must lie in (0, 1], got 1.5"),
    "tree delta negative": (configs(ht(delta=-0.1)), XY, "HoeffdingTreeClassifier delta must lie in (0, 1], got -0.1"),
    "tree delta NaN": (configs(ht(delta="NaN")), XY, "HoeffdingTreeClassifier delta must lie in (0, 1], got nan"),
    "tree leaf method": (configs(ht(leafPredMethod="nb")), XY,
                         'HoeffdingTreeClassifier leaf_pred_method must be "mc", got "nb"'),
    "regression tree delta 0": (configs(htr(delta=0)), XY, "HoeffdingTreeRegressor delta must lie in (0, 1], got 0"),
    "regression tree delta above 1": (configs(htr(delta=2)), XY,
                                      "HoeffdingTreeRegressor delta must lie in (0, 1], got 2"),
    "regression tree leaf method": (configs(htr(leafPredMethod="mc")), XY,
                                    'HoeffdingTreeRegressor leaf_pred_method must be "mean", got "mc"'),
    "SGT classifier delta 0": (configs(sgt("SGTClassifier", delta=0)), XY,
                               "SGTClassifier delta must lie in (0, 1], got 0"),
    "SGT regressor delta above 1": (configs(sgt("SGTRegressor", delta=1.01)), XY,
                                    "SGTRegressor delta must lie in (0, 1], got 1.01"),
    "SGT lambda NaN": (configs(sgt("SGTRegressor", **{"lambda": "NaN"})), XY,
                       "SGTRegressor lambda must be a finite number, got nan"),
    "SGT gamma infinite": (configs(sgt("SGTClassifier", gamma="Infinity")), XY,
                           "SGTClassifier gamma must be a finite number, got inf"),
    "FFM classifier clip 0": (configs(ffm("FFMClassifier", clipGradient=0)), XY,
                              "FFMClassifier clip_gradient must lie in (0, inf], got 0"),
    "FFM regressor clip negative": (configs(ffm("FFMRegressor", clipGradient=-1)), XY,
                                    "FFMRegressor clip_gradient must lie in (0, inf], got -1"),
    "FFM clip NaN": (configs(ffm("FFMRegressor", clipGradient="NaN")), XY,
                     "FFMRegressor clip_gradient must lie in (0, inf], got nan"),
    "FFM penalty infinite": (configs(ffm("FFMClassifier", l2Weight="Infinity")), XY,
                             "FFMClassifier l2_weight must be a finite number, got inf"),
    "FFM below a forecaster": (
        configs(node("SNARIMAX", "snarimaxConfig", horizon=1, p=2), ffm("FFMRegressor", clipGradient=0)), XY,
        "FFMRegressor clip_gradient must lie in (0, inf], got 0"),
    "HST window 0": (configs(node("HST", "hstConfig", **{**HST, "windowSize": 0})), XY,
                     "HalfSpaceTrees window_size must be at least 1, got 0"),
    "RCF output_after beyond the sample": (configs(rcf(outputAfter=65)), XY,
                                           "RandomCutForest output_after must be at most sample_size (64), got 65"),
    "RCF time_decay NaN": (configs(rcf(timeDecay="NaN")), XY, "RandomCutForest time_decay must be a finite number, got nan"),
    "AMF step infinite": (
        configs(node("AMFRegressor", "amfRegressorConfig", nEstimators=2, step="-Infinity")), XY,
        "AMFRegressor step must be a finite number, got -inf"),
    "MStream factor NaN": (configs(node("MStream", "mstreamConfig", numRows=2, numBuckets=64, factor="NaN")), XY,
                           "MStream factor must be a finite number, got nan"),
    "MultinomialNB alpha negative": (
        configs(node("MultinomialNB", "multinomialConfig", nClasses=2, alpha=-1)), layout(categorical=["c"]),
        "MultinomialNB alpha must lie in [0, inf), got -1"),
    "image width 0": (
        configs(preprocessor("ImageToNumeric", imageSizes=[0, 4, 1]), htr()), layout(imaginal=["i"]),
        "ImageToNumeric image_sizes width must be at least 1, got 0"),
}

BUILT = {
    "tree delta 1": (configs(ht(delta=1)), XY),
    "SGT delta 1": (configs(sgt("SGTClassifier", delta=1)), XY),
    "FFM clip infinite": (configs(ffm("FFMRegressor", clipGradient="Infinity")), XY),
    "HST window 1": (configs(node("HST", "hstConfig", **{**HST, "windowSize": 1})), XY),
    "RCF output_after at the sample size": (configs(rcf(outputAfter=64)), XY),
    "RCF output_after below -1": (configs(rcf(outputAfter=-5)), XY),
    "MultinomialNB without smoothing": (
        configs(node("MultinomialNB", "multinomialConfig", nClasses=2)), layout(categorical=["c"])),
    "image sizes without image fields": (configs(preprocessor("ImageToNumeric", imageSizes=[0, 0, 1]), htr()), XY),
}


@pytest.mark.parametrize("config_json, layout_json, text", REFUSED.values(), ids=REFUSED.keys())
def test_settings_that_never_learn_or_predict_are_refused(tarvel, config_json, layout_json, text):
    with pytest.raises(ValueError) as caught:
        tarvel.create_model_from_config(config_json, layout_json)
    assert str(caught.value) == text


@pytest.mark.parametrize("config_json, layout_json", BUILT.values(), ids=BUILT.keys())
def test_settings_at_the_edges_still_build(tarvel, config_json, layout_json):
    tarvel.create_model_from_config(config_json, layout_json)


def test_a_forest_whose_output_after_is_its_sample_size_scores(tarvel, pellary):
    model = tarvel.create_model_from_config(configs(rcf(numberOfTrees=2, sampleSize=8, outputAfter=8)), XY)
    r = pellary.InputData()
    for i in range(40):
        r.numeric = [float(i % 5), float(i % 3)]
        model.learn_one(r)
    r.numeric = [50.0, -50.0]
    assert model.predict_one(r).score() > 0
