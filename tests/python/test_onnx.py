"""ONNX models from Python: predictions equal the runtime's own on the same
model, outputs fill the score and the class probabilities, and models or
records outside the limits are refused."""
import math

import numpy as np
import onnxruntime
import pytest

from model_configs import configs, layout, node
from onnx import TensorProto, helper

from onnx_models import classifier, linear, onnx_node, two_inputs


def build(tarvel, model_bytes, width):
    return tarvel.create_model_from_config(configs(onnx_node(model_bytes)),
                                           layout([f"f{i}" for i in range(width)]))


def record(pellary, values):
    r = pellary.InputData()
    r.numeric = [float(v) for v in values]
    return r


def runtime(model_bytes, x):
    session = onnxruntime.InferenceSession(model_bytes, providers=["CPUExecutionProvider"])
    return session.run(None, {"x": np.asarray([x], dtype=np.float32)})


@pytest.mark.parametrize("batch", [1, -1])
def test_a_linear_model_scores_like_the_runtime(tarvel, pellary, batch):
    model_bytes = linear(6, batch=batch)
    model = build(tarvel, model_bytes, 6)
    rng = np.random.default_rng(11)
    for _ in range(20):
        x = rng.normal(0, 2, 6).astype(np.float32)
        out = model.predict_one(record(pellary, x))
        (y,) = runtime(model_bytes, x)
        assert out.score() == pytest.approx(float(y[0, 0]), rel=1e-6)
        assert out.class_probabilities == []


def test_a_classifier_lists_its_label_then_its_probabilities(tarvel, pellary):
    model_bytes = classifier(5, 3)
    model = build(tarvel, model_bytes, 5)
    rng = np.random.default_rng(12)
    labels = set()
    for _ in range(30):
        x = rng.normal(0, 1, 5).astype(np.float32)
        out = model.predict_one(record(pellary, x))
        label, probabilities = runtime(model_bytes, x)
        assert out.class_probabilities == pytest.approx([float(label[0])] + probabilities[0].tolist(), rel=1e-6)
        assert math.isclose(sum(out.class_probabilities[1:]), 1.0, rel_tol=1e-5)
        assert out.score() == out.class_probabilities[3]
        labels.add(out.class_probabilities[0])
    assert len(labels) > 1


SELECTION = node("BanditModelSelection", "banditModelSelectionConfig", bandit="UCB", metricName="WindowedAccuracy")
CONTEXTUAL = node("ContextualBanditModelSelection", "contextualBanditModelSelectionConfig", contextualbandit="LinUCB",
                  metricName="WindowedAccuracy")


def bagging(n_classes):
    return node("LeveragingBaggingClassifier", "leveragingBaggingClassifierConfig", nModels=3, nClasses=n_classes,
                w=6.0, baggingMethod="bag", seed=1)


# id: (classes, the tree above the classifier's nodes, how many of it, learns only class 1)
# `other` is a classifier that mostly disagrees with the one whose labels are learned.
AGREEING = {
    "AdaBoostClassifier": (2, [node("AdaBoostClassifier", "adaboostClassifierConfig", nModels=3, nClasses=2,
                                    seed=1)], ["own"], False),
    "AdaBoostClassifier, 3 classes": (3, [node("AdaBoostClassifier", "adaboostClassifierConfig", nModels=3,
                                               nClasses=3, seed=1)], ["own"], False),
    "LeveragingBaggingClassifier": (2, [bagging(2)], ["own"], False),
    "HeteroAdaBoostClassifier": (2, [node("HeteroAdaBoostClassifier", "heteroAdaboostClassifierConfig",
                                          numChildren=2, nClasses=2, seed=1)], ["own", "own"], False),
    "BanditModelSelection": (2, [SELECTION], ["own", "other"], False),
    "bagging over BanditModelSelection": (2, [bagging(2), SELECTION], ["own", "other"], False),
    "bagging over ContextualBanditModelSelection": (2, [bagging(2), CONTEXTUAL], ["own", "other"], False),
    # Both class models of a one-vs-rest over a fixed model would be the same;
    # with only class 1 learned, class 0 keeps its neutral share, and class 1
    # wins exactly when its model's own class is 1.
    "OVR, class 1 learned": (2, [node("OVR", "ovrModelSelectionConfig", nClasses=2)], ["own"], True),
}


@pytest.mark.parametrize("classes, above, members, ones_only", AGREEING.values(), ids=AGREEING.keys())
def test_composites_read_a_classifiers_probabilities_after_its_label(tarvel, pellary, classes, above, members,
                                                                      ones_only):
    models = {"own": classifier(4, classes), "other": classifier(4, classes, seed=9)}
    own = build(tarvel, models["own"], 4)
    composite = tarvel.create_model_from_config(configs(*above, *[onnx_node(models[m]) for m in members]),
                                                layout([f"f{i}" for i in range(4)]))
    rng = np.random.default_rng(21)
    agreed = 0
    for _ in range(400):
        r = record(pellary, rng.normal(0, 1, 4))
        r.label = own.predict_one(r).class_probabilities[0]
        out = composite.predict_one(r)
        # A selection answers with its arm's own prediction, the label first.
        agreed += (out.class_probabilities[0] if above[0] is SELECTION else out.predicted_class()) == r.label
        if r.label == 1.0 or not ones_only:
            composite.learn_one(r)
    assert agreed >= 395


def test_learning_changes_nothing_and_the_image_carries_the_model(tarvel, pellary):
    model_bytes = linear(3)
    model = build(tarvel, model_bytes, 3)
    image = model.serialize()
    assert model_bytes in image
    before = model.predict_one(record(pellary, [1, 2, 3])).score()
    r = record(pellary, [1, 2, 3])
    r.label = 5.0
    model.learn_one(r)
    assert model.serialize() == image
    assert model.predict_one(record(pellary, [1, 2, 3])).score() == before
    assert model == build(tarvel, model_bytes, 3)
    assert model != build(tarvel, linear(3, seed=4), 3)


def test_records_of_another_width_are_refused(tarvel, pellary):
    model = build(tarvel, linear(3), 3)
    for values in ([1, 2], [1, 2, 3, 4], []):
        with pytest.raises(ValueError):
            model.predict_one(record(pellary, values))
        with pytest.raises(ValueError):
            model.learn_one(record(pellary, values))


def test_models_outside_the_limits_are_refused(tarvel):
    with pytest.raises(ValueError, match="exactly one input"):
        build(tarvel, two_inputs(), 2)
    with pytest.raises(RuntimeError, match="ONNX model data must be provided in the config or namespace must be "
                                           "specified"):
        tarvel.create_model_from_config(configs({"algorithm": "ONNX", "onnxConfig": {"modelSaveName": "m"}}),
                                        layout(["x"]))


def identity(element_type, opset=17):
    """x [1, 2] -> y = x. With doubles the runtime refuses a record's float tensor when it runs; with an
    operator set from the future it refuses the model when it loads it."""
    tensor = helper.make_tensor_value_info
    graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g", [tensor("x", element_type, [1, 2])],
                              [tensor("y", element_type, [1, 2])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    model.ir_version = 8
    return model.SerializeToString()


@pytest.mark.parametrize("model_bytes, message", [
    (b"not a model", "^ONNXModel: InvalidProtobuf: \\[ONNXRuntimeError\\] : 7 : INVALID_PROTOBUF : "),
    (identity(TensorProto.FLOAT, opset=99), "^ONNXModel: Fail: \\[ONNXRuntimeError\\] : 1 : FAIL : "),
])
def test_runtime_failures_are_runtime_errors_with_the_runtimes_text(tarvel, model_bytes, message):
    with pytest.raises(RuntimeError, match=message) as raised:
        build(tarvel, model_bytes, 2)
    assert type(raised.value) is RuntimeError


def empty_output():
    """x [1, 2] -> y [1, 0] = x[:, 0:0]."""
    tensor = helper.make_tensor_value_info
    bounds = [helper.make_tensor(name, TensorProto.INT64, [1], [v]) for name, v in (("s", 0), ("e", 0), ("a", 1))]
    graph = helper.make_graph([helper.make_node("Slice", ["x", "s", "e", "a"], ["y"])], "g",
                              [tensor("x", TensorProto.FLOAT, [1, 2])], [tensor("y", TensorProto.FLOAT, [1, 0])],
                              bounds)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


def huge_output(values):
    """A model of a few hundred bytes: x [1, 2] -> y [1, values], x's first value repeated."""
    tensor = helper.make_tensor_value_info
    shape = helper.make_tensor("shape", TensorProto.INT64, [2], [1, values])
    graph = helper.make_graph([helper.make_node("Slice", ["x", "s", "e", "a"], ["first"]),
                               helper.make_node("Expand", ["first", "shape"], ["y"])], "g",
                              [tensor("x", TensorProto.FLOAT, [1, 2])], [tensor("y", TensorProto.FLOAT, [1, values])],
                              [shape] + [helper.make_tensor(name, TensorProto.INT64, [1], [v])
                                         for name, v in (("s", 0), ("e", 1), ("a", 1))])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


@pytest.mark.parametrize("model_bytes, message", [
    (identity(TensorProto.DOUBLE), "ONNXModel takes a model whose input is a tensor(float), this one's is "
                                   "tensor(double)"),
    (empty_output(), "ONNXModel takes a model whose outputs hold 1 value or more, this one's hold 0"),
    # 2^28 floats, 4 bytes each as the runtime returns them and 4 in the result.
    (huge_output(1 << 28), "ONNXModel: the model's outputs are too large: 268435456 values would take 2147483648 "
                           "bytes with their results, more than 1073741824"),
], ids=["an input of doubles", "outputs without values", "outputs of 2 GB"])
def test_models_that_would_fail_every_prediction_or_give_nothing_are_refused(tarvel, model_bytes, message):
    """The runtime refuses the record's floats for an input of doubles at
    every prediction; outputs that hold no value leave every result empty."""
    with pytest.raises(ValueError) as raised:
        build(tarvel, model_bytes, 2)
    assert str(raised.value) == message


SHORT_OF_MEMORY = r"""
import resource
from kolvane_bindings import pellary, tarvel
from model_configs import configs, layout
from onnx_models import onnx_node
from test_onnx import huge_output

model = tarvel.create_model_from_config(configs(onnx_node(huge_output(1 << 22))), layout(["a", "b"]))
r = pellary.InputData()
r.numeric = [0.5, 0.25]
result = model.predict_one(r)
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + (32 << 20), hard))
try:
    result.class_probabilities
except Exception as e:
    print(type(e).__name__, flush=True)
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
values = result.class_probabilities
print(len(values), set(values), flush=True)
"""


def test_reading_an_output_python_has_no_memory_for_raises_memory_error():
    """The 2^22 values of one output, read as a list of Python floats (some
    128 MB), under an address-space limit that leaves 32 MB: MemoryError, and
    once memory is back the same result reads whole."""
    import os
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", SHORT_OF_MEMORY], capture_output=True, text=True, timeout=300,
                          cwd=here)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "MemoryError\n4194304 {0.5}\n", done.stderr[-3000:]
