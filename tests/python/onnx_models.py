"""Small ONNX models written with the onnx package's helpers, for the tests and the bench."""
import base64

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def _bytes(nodes, inputs, outputs, inits=()):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def _x(shape):
    return helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)


def linear(width, batch=1, sigmoid=False, seed=3):
    """x [batch, width] -> y [batch, 1] = x . w + 0.25 (through a sigmoid if asked); w drawn from `seed`.
    A batch of -1 declares a symbolic dimension."""
    b = "N" if batch < 0 else batch
    w = np.random.default_rng(seed).normal(0, 1, (width, 1)).astype(np.float32)
    nodes = [helper.make_node("MatMul", ["x", "w"], ["xw"]),
             helper.make_node("Add", ["xw", "c"], ["z" if sigmoid else "y"])]
    if sigmoid:
        nodes.append(helper.make_node("Sigmoid", ["z"], ["y"]))
    inits = [numpy_helper.from_array(w, "w"), numpy_helper.from_array(np.array([0.25], np.float32), "c")]
    return _bytes(nodes, [_x([b, width])], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [b, 1])], inits)


def classifier(width, classes, hidden=16, seed=5):
    """x [1, width] -> tanh layer -> label [1] (int64) and probabilities [1, classes]."""
    rng = np.random.default_rng(seed)
    inits = [numpy_helper.from_array(rng.normal(0, 1, (width, hidden)).astype(np.float32), "w1"),
             numpy_helper.from_array(rng.normal(0, 1, (hidden, classes)).astype(np.float32), "w2")]
    nodes = [helper.make_node("MatMul", ["x", "w1"], ["h0"]), helper.make_node("Tanh", ["h0"], ["h"]),
             helper.make_node("MatMul", ["h", "w2"], ["logits"]),
             helper.make_node("Softmax", ["logits"], ["probabilities"], axis=1),
             helper.make_node("ArgMax", ["logits"], ["label"], axis=1, keepdims=0)]
    return _bytes(nodes, [_x([1, width])],
                  [helper.make_tensor_value_info("label", TensorProto.INT64, [1]),
                   helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, classes])], inits)


def two_inputs():
    a = helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, 2])
    b = helper.make_tensor_value_info("b", TensorProto.FLOAT, [1, 2])
    return _bytes([helper.make_node("Add", ["a", "b"], ["y"])], [a, b],
                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])])


def onnx_node(model_bytes):
    """The model-list entry of an ONNX model given by its bytes."""
    return {"algorithm": "ONNX", "onnxConfig": {"modelData": base64.b64encode(model_bytes).decode()}}
