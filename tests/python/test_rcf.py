"""The Random Cut Forest from Python: the settings and records it refuses, and
what a prediction holds."""
import json
import math

import pytest

from model_configs import configs, layout


def rcf(**settings):
    return configs({"algorithm": "RCF", "rcfConfig": settings})


XY = layout(["x", "y"])


@pytest.mark.parametrize("settings, layout_json, text", [
    ({}, XY, "RandomCutForest needs at least one tree, number_of_trees is 0"),
    ({"numberOfTrees": 4}, XY, "RandomCutForest needs a sample_size of at least 1, it is 0"),
    ({"numberOfTrees": 4, "sampleSize": 8}, layout(categorical=["c"]),
     "RandomCutForest needs at least one numeric feature, it has 0"),
    ({"numberOfTrees": 3, "sampleSize": 1 << 30}, XY,
     "RandomCutForest needs a store capacity that fits 32 bits, number_of_trees x sample_size + 1 is 3221225473"),
    ({"numberOfTrees": 1000, "sampleSize": 100000}, XY,
     "RandomCutForest number_of_trees 1000 x sample_size 100000 over 2 fields would hold up to 7201024016 bytes"
     " (8 x fields + 40 a sample slot of each tree, 4 x fields + 8 a stored point, 1024 a tree),"
     " more than 2147483648: lower number_of_trees or sample_size"),
    ({"numberOfTrees": 5, "sampleSize": 10000000}, layout(["x"]),
     "RandomCutForest number_of_trees 5 x sample_size 10000000 over 1 fields would hold up to 3000005132 bytes"
     " (8 x fields + 40 a sample slot of each tree, 4 x fields + 8 a stored point, 1024 a tree),"
     " more than 2147483648: lower number_of_trees or sample_size"),
    # 1353 such trees hold up to 2146096636 bytes.
    ({"numberOfTrees": 1354, "sampleSize": 1024}, layout([f"x{i}" for i in range(125)]),
     "RandomCutForest number_of_trees 1354 x sample_size 1024 over 125 fields would hold up to 2147682812 bytes"
     " (8 x fields + 40 a sample slot of each tree, 4 x fields + 8 a stored point, 1024 a tree),"
     " more than 2147483648: lower number_of_trees or sample_size"),
    # Each tree takes some 850 bytes of its own, whatever its sample size.
    ({"numberOfTrees": 6_700_000, "sampleSize": 1}, XY,
     "RandomCutForest number_of_trees 6700000 x sample_size 1 over 2 fields would hold up to 7343200016 bytes"
     " (8 x fields + 40 a sample slot of each tree, 4 x fields + 8 a stored point, 1024 a tree),"
     " more than 2147483648: lower number_of_trees or sample_size"),
], ids=["no tree", "no sample", "no numeric field", "store capacity beyond 32 bits", "many large trees",
        "a few huge trees", "just past the limit", "millions of trees of one point"])
def test_settings_it_cannot_be_built_with_are_refused(tarvel, settings, layout_json, text):
    with pytest.raises(ValueError) as caught:
        tarvel.create_model_from_config(rcf(**settings), layout_json)
    assert str(caught.value) == text


def test_a_forest_that_holds_less_than_the_limit_builds(tarvel):
    """64 trees of 4096 points over 508 fields take some 1.1 GB built and
    hold up to 1.6 GB once the point store is full: within the 2 GiB limit,
    so the forest is built."""
    model = tarvel.create_model_from_config(rcf(numberOfTrees=64, sampleSize=4096),
                                            layout([f"x{i}" for i in range(508)]))
    assert model is not None


def record(pellary, *values):
    r = pellary.InputData()
    r.numeric = list(values)
    return r


def test_scores_with_one_attribution_per_feature_summing_to_1(tarvel, pellary):
    model = tarvel.create_model_from_config(rcf(numberOfTrees=10, sampleSize=32, outputAfter=-1), XY)
    first = model.predict_one(record(pellary, 0.0, 0.0))
    assert first.score() == 0.0 and list(first.feature_scores) == [0.5, 0.5]
    for i in range(200):
        model.learn_one(record(pellary, math.sin(i), math.cos(0.3 * i)))
    near = model.predict_one(record(pellary, 0.1, 0.2))
    far = model.predict_one(record(pellary, 0.1, 40.0))
    assert far.score() > near.score() > 0.0
    for result in (near, far):
        assert len(result.feature_scores) == 2
        assert math.isclose(sum(result.feature_scores), 1.0, rel_tol=1e-5)
    # The far record differs from the stream in its second feature only.
    assert far.feature_scores[1] > 0.9


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_values_it_cannot_order_are_refused_and_change_nothing(tarvel, pellary, bad):
    model = tarvel.create_model_from_config(rcf(numberOfTrees=3, sampleSize=8), XY)
    for i in range(20):
        model.learn_one(record(pellary, float(i), 1.0))
    state = model.serialize()
    with pytest.raises(ValueError):
        model.learn_one(record(pellary, 1.0, bad))
    with pytest.raises(ValueError):
        model.predict_one(record(pellary, bad, 1.0))
    assert model.serialize() == state
