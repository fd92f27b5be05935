"""Labels of every size a regressor can hold: one stream scaled to several
ranges is learned as well as at scale 1 or refused whole (ValueError naming
the label, the value and the bound, the model unchanged); and one far-out
label among ordinary ones, which would leave everything learned below the
precision of the model's statistics, is refused."""
import random
import re

import pytest

from model_configs import configs, layout, node

HTR = node("HoeffdingTreeRegressor", "hoeffdingRegressorConfig", delta=0.01, tau=0.05, gracePeriod=50,
           leafPredMethod="mean")
AMF = node("AMFRegressor", "amfRegressorConfig", nEstimators=5, step=1.0, useAggregation=True)
SGT = node("SGTRegressor", "sgtRegressorConfig", delta=0.01, gracePeriod=100, gamma=0.0, **{"lambda": 0.1})
# Gradient learners learn a label range as their learning rate reaches it; in
# their linear form their steps scale with the labels.
FFM = node("FFMRegressor", "ffmRegressorConfig", nFactors=0, interceptLr=0.05, clipGradient=3e38)
NN = node("NeuralNetwork", "nnConfig", lossFunction="mse", optimizer="sgd", learningRate=0.1, batchSize=16,
          layers=[{"outputSize": 1}])
SNARIMAX = node("SNARIMAX", "snarimaxConfig", horizon=1, p=1)

LEARNED, REFUSED = "learned as well as at scale 1", "refused"
# row: (model list, {scale: outcome})
TABLE = {
    "HoeffdingTreeRegressor": ([HTR], {1e4: LEARNED, 1e7: LEARNED, 1e9: LEARNED, 1e12: LEARNED, 1e15: REFUSED}),
    "AMFRegressor": ([AMF], {1e4: LEARNED, 1e7: LEARNED, 1e9: LEARNED, 1e12: LEARNED, 1e30: LEARNED}),
    "SGTRegressor": ([SGT], {1e4: LEARNED, 1e7: LEARNED, 1e9: LEARNED, 1e12: LEARNED, 1e15: REFUSED}),
    "FFMRegressor": ([FFM], {1e4: LEARNED, 1e7: LEARNED, 1e9: LEARNED, 1e12: LEARNED}),
    "NeuralNetwork": ([NN], {1e4: LEARNED, 1e7: LEARNED, 1e9: LEARNED, 1e12: LEARNED, 1e19: REFUSED}),
    "SNARIMAX over the tree": ([SNARIMAX, HTR], {1e7: LEARNED, 1e12: LEARNED, 1e15: REFUSED}),
}
CASES = {f"{row}, scale {scale:g}": (TABLE[row][0], scale, outcome)
         for row in TABLE for scale, outcome in TABLE[row][1].items()}


def stream(n, seed):
    rng = random.Random(seed)
    rows = []
    for _ in range(n):
        x = [rng.random(), rng.random()]
        rows.append((x, 1.0 + x[0] + 2.0 * (x[1] > 0.5) + 0.1 * rng.random()))
    return rows


TRAIN, TEST = stream(1500, 1), stream(300, 2)


# The forest's engine is seeded from the clock at each build, and one build's
# error moves by some 10%: it is judged on the mean of this many builds at
# either scale (the bound then holds at some eleven standard errors, measured
# over 300 builds at each scale).
FOREST_BUILDS = 4


def built(tarvel, nodes):
    if NN in nodes:
        # The network's first weights come from the tensor library's
        # process-wide generator, which the package shares with torch.
        import torch
        torch.manual_seed(5)
    return tarvel.create_model_from_config(configs(*nodes), layout(["x", "y"]))


def trained(tarvel, pellary, nodes, scale, watched=True):
    """The model after the stream at `scale`, or the ValueError of the first
    label it refused, with the model as it was before that label (checked
    when `watched`)."""
    model = built(tarvel, nodes)
    r = pellary.InputData()
    for x, y in TRAIN:
        r.numeric, r.label = x, y * scale
        before = model.serialize() if watched else None
        try:
            model.learn_one(r)
        except ValueError as refused:
            assert not watched or model.serialize() == before
            return model, refused, r.label
    return model, None, None


def error_over_scale(model, pellary, scale):
    r = pellary.InputData()
    total = 0.0
    for x, y in TEST:
        r.numeric, r.label = x, y * scale
        total += abs(model.predict_one(r).score() - y * scale)
    return total / len(TEST) / scale


@pytest.mark.parametrize("nodes, scale, outcome", CASES.values(), ids=CASES.keys())
def test_a_scaled_stream_is_learned_as_at_scale_one_or_refused(tarvel, pellary, nodes, scale, outcome):
    model, refused, label = trained(tarvel, pellary, nodes, scale)
    if outcome == REFUSED:
        assert refused is not None, "every label was taken"
        text = str(refused)
        # The label, its value and the bound (the network says "below 1e19").
        assert "label" in text and f"{label:.6g}"[:4] in text, text
        assert "beyond +-" in text or "below 1e19" in text, text
        return
    assert refused is None, str(refused)
    builds = FOREST_BUILDS if AMF in nodes else 1
    scaled = [model] + [trained(tarvel, pellary, nodes, scale, watched=False)[0] for _ in range(builds - 1)]
    at_one = sum(error_over_scale(trained(tarvel, pellary, nodes, 1.0, watched=False)[0], pellary, 1.0)
                 for _ in range(builds)) / builds
    assert sum(error_over_scale(m, pellary, scale) for m in scaled) / builds <= 1.5 * at_one + 0.02, at_one


# One label of 1e12 after 500 ordinary ones (about 1 to 4): the rows that keep
# sums or means of the labels refuse it; on a fresh model it is a first label
# like any other.
@pytest.mark.parametrize("nodes", [[HTR], [AMF], [SNARIMAX, HTR]], ids=["HoeffdingTreeRegressor", "AMFRegressor",
                                                                       "SNARIMAX over the tree"])
def test_a_label_far_beyond_those_learned_is_refused(tarvel, pellary, nodes):
    model = built(tarvel, nodes)
    r = pellary.InputData()
    for x, y in TRAIN[:500]:
        r.numeric, r.label = x, y
        model.learn_one(r)
    r.numeric, r.label = [0.5, 0.5], 1e12
    before = model.serialize()
    with pytest.raises(ValueError, match=r"cannot learn the label [0-9.]+e\+1[12]: labels beyond \+-[0-9.e+]+ are refused, "
                                         r"2\^24 times the magnitude of the labels it has learned") as refused:
        model.learn_one(r)
    # What follows for later labels, and what to do about it.
    assert str(refused.value).endswith(
        "; later labels of that scale are refused too until labels it takes within the bound raise it: divide the "
        "labels by one scale that brings them within the bound, or learn them with a new model")
    assert model.serialize() == before
    r.label = 0.9e12
    with pytest.raises(ValueError, match="later labels of that scale are refused too"):
        model.learn_one(r)
    assert model.serialize() == before
    # A label taken just within the bound raises it about 2^24-fold: the labels of that scale are then taken.
    r.label = 0.99 * float(re.search(r"labels beyond \+-([0-9.e+]+) are refused", str(refused.value)).group(1))
    model.learn_one(r)
    for label in (1e12, 0.9e12):
        r.label = label
        model.learn_one(r)
    fresh = tarvel.create_model_from_config(configs(*nodes), layout(["x", "y"]))
    fresh.learn_one(r)
    r.label = 0.9e12
    fresh.learn_one(r)
