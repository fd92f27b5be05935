"""A composite's walk over its members is one long step when its members'
calls are expected to cost enough (the engine's one long-step rule): it then
gives the interpreter lock away until the walk ends, and looks for Ctrl-C
between its members' calls, taking the lock for a moment on the thread that
handles signals (at most once every 50 ms). Such looks are counted; a walk
that held the lock throughout makes none."""
import random

import pytest

from model_configs import configs, layout, node

FIELDS = 256
# Over 256 categorical fields: 1 + 256 / 16 = 17 units a call, so a few
# hundred calls make a long walk.
NB = node("GaussianNB", "gaussianConfig", nClasses=2)

# name: (model list, classes of the labels)
SHAPES = {
    "LeveragingBaggingClassifier": (
        [node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=64, nClasses=2, w=6,
              baggingMethod="bag", seed=1), NB], 2),
    "HeteroLeveragingBaggingClassifier": (
        [node("HeteroLeveragingBaggingClassifier", "heteroLeveragingBaggingClassifierConfig", numChildren=64,
              nClasses=2, w=6, baggingMethod="bag", seed=1)] + [NB] * 64, 2),
    "AdaBoostClassifier": (
        [node("AdaBoostClassifier", "adaboostClassifierConfig", nModels=256, nClasses=2, seed=1), NB], 2),
    "HeteroAdaBoostClassifier": (
        [node("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig", numChildren=256, nClasses=2,
              seed=1)] + [NB] * 256, 2),
    "OVR": ([node("OVR", "ovrModelSelectionConfig", nClasses=256), NB], 256),
}


@pytest.mark.parametrize("name", list(SHAPES))
def test_a_long_walk_gives_the_lock_away_and_looks_for_ctrl_c(tarvel, pellary, name):
    nodes, classes = SHAPES[name]
    model = tarvel.create_model_from_config(configs(*nodes), layout(categorical=[f"c{i}" for i in range(FIELDS)]))
    rng = random.Random(3)

    def record(i):
        r = pellary.InputData()
        r.categ = [rng.randrange(4) for _ in range(FIELDS)]
        r.label = float(i % classes)
        return r

    for i in range(classes):  # one-vs-rest: a model for every class
        model.learn_one(record(i))
    # A look takes the lock at most once every 50 ms: the calls go on until
    # one has (a few dozen at most), or well past that.
    before = tarvel._signal_looks_taking_the_lock()
    for i in range(5000):
        model.learn_one(record(i))
        model.predict_one(record(i))
        if tarvel._signal_looks_taking_the_lock() > before:
            break
    assert tarvel._signal_looks_taking_the_lock() > before
