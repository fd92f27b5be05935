#pragma once

// Small ONNX models for the tests, written with the onnx package's helpers in
// the process's interpreter:
//
//     linear(batch)        x [batch, 4] -> y [batch, 1] = x . (1, 2, -1, 0.5) + 0.25;
//                          a batch of -1 declares a symbolic dimension "N"
//     classifier()         x [1, 4] -> label [1] (int64, the argmax), probabilities [1, 3] (softmax of x W)
//     network(batch, classes)  x [batch, 4] -> 48 tanh units -> y [batch, 1] (classes 0), or label [batch]
//                          and probabilities [batch, classes]
//     two_inputs()         a [1, 2], b [1, 2] -> a + b
//     typed(kind)          x [1, 4] -> x cast to kind ("double", "int32", "uint8", "bool", "string", "float16")
//     wide(n)              x [-1, 2] -> y [-1, 2] = 2x, declared with n outputs of it
//     short_outputs()      x [1, 4] -> y declared [4] but holding only the positive values of x
//     sequence_output()    x [1, 4] -> a sequence of one tensor

#include <pybind11/embed.h>
#include <pybind11/pybind11.h>

#include <string>

#include "python_host/interpreter.hpp"

namespace ko::testing {

inline constexpr const char* kOnnxBuilders = R"PY(
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def _bytes(nodes, inputs, outputs, inits=(), check=True):
    graph = helper.make_graph(nodes, "g", inputs, outputs, list(inits))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    if check:
        onnx.checker.check_model(model)
    return model.SerializeToString()


def _x(shape):
    return helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)


def linear(batch):
    b = "N" if batch < 0 else batch
    w = numpy_helper.from_array(np.array([[1.0], [2.0], [-1.0], [0.5]], dtype=np.float32), "w")
    c = numpy_helper.from_array(np.array([0.25], dtype=np.float32), "c")
    return _bytes([helper.make_node("MatMul", ["x", "w"], ["xw"]), helper.make_node("Add", ["xw", "c"], ["y"])],
                  [_x([b, 4])], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [b, 1])], [w, c])


def classifier():
    w = numpy_helper.from_array(np.array([[1, 0, -1], [0, 1, 0], [-1, 0, 1], [0.5, 0.5, 0.5]], dtype=np.float32), "w")
    return _bytes([helper.make_node("MatMul", ["x", "w"], ["logits"]),
                   helper.make_node("Softmax", ["logits"], ["probabilities"], axis=1),
                   helper.make_node("ArgMax", ["logits"], ["label"], axis=1, keepdims=0)],
                  [_x([1, 4])],
                  [helper.make_tensor_value_info("label", TensorProto.INT64, [1]),
                   helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [1, 3])], [w])


def network(batch, classes):
    """x [batch, 4] -> 48 tanh units -> y [batch, 1], or label [1] and probabilities [1, classes]."""
    b = "N" if batch < 0 else batch
    width = max(classes, 1)

    # Fixed weights that look drawn (numpy.random is not imported: it pulls in
    # OpenSSL, whose start-up allocations the leak checker would report).
    def weights(n, scale, phase):
        return (scale * np.sin(np.arange(n) * 2.399963 + phase)).astype(np.float32)

    inits = [numpy_helper.from_array(weights(4 * 48, 0.7, 0.1).reshape(4, 48), "w1"),
             numpy_helper.from_array(weights(48, 0.1, 0.7), "b1"),
             numpy_helper.from_array(weights(48 * width, 0.7, 1.3).reshape(48, width), "w2")]
    nodes = [helper.make_node("MatMul", ["x", "w1"], ["h0"]), helper.make_node("Add", ["h0", "b1"], ["h1"]),
             helper.make_node("Tanh", ["h1"], ["h"]), helper.make_node("MatMul", ["h", "w2"], ["out"])]
    if classes == 0:
        nodes[-1] = helper.make_node("MatMul", ["h", "w2"], ["y"])
        return _bytes(nodes, [_x([b, 4])], [helper.make_tensor_value_info("y", TensorProto.FLOAT, [b, 1])], inits)
    nodes += [helper.make_node("Softmax", ["out"], ["probabilities"], axis=1),
              helper.make_node("ArgMax", ["out"], ["label"], axis=1, keepdims=0)]
    return _bytes(nodes, [_x([b, 4])],
                  [helper.make_tensor_value_info("label", TensorProto.INT64, [b]),
                   helper.make_tensor_value_info("probabilities", TensorProto.FLOAT, [b, classes])], inits)


def two_inputs():
    a = helper.make_tensor_value_info("a", TensorProto.FLOAT, [1, 2])
    b = helper.make_tensor_value_info("b", TensorProto.FLOAT, [1, 2])
    return _bytes([helper.make_node("Add", ["a", "b"], ["y"])], [a, b],
                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])])


_TYPES = {"double": TensorProto.DOUBLE, "int32": TensorProto.INT32, "uint8": TensorProto.UINT8,
          "bool": TensorProto.BOOL, "string": TensorProto.STRING, "float16": TensorProto.FLOAT16,
          "int64": TensorProto.INT64}


def typed(kind):
    t = _TYPES[kind]
    return _bytes([helper.make_node("Cast", ["x"], ["y"], to=t)], [_x([1, 4])],
                  [helper.make_tensor_value_info("y", t, [1, 4])])


def wide(n):
    two = numpy_helper.from_array(np.array([2.0], dtype=np.float32), "two")
    nodes = [helper.make_node("Mul", ["x", "two"], ["y0"])]
    nodes += [helper.make_node("Identity", ["y0"], ["y%d" % k]) for k in range(1, n)]
    return _bytes(nodes, [_x([-1, 2])],
                  [helper.make_tensor_value_info("y%d" % k, TensorProto.FLOAT, [-1, 2]) for k in range(n)], [two])


def short_outputs():
    zero = numpy_helper.from_array(np.array([0.0], dtype=np.float32), "zero")
    flat = numpy_helper.from_array(np.array([-1], dtype=np.int64), "flat")
    return _bytes([helper.make_node("Greater", ["x", "zero"], ["positive"]),
                   helper.make_node("Reshape", ["positive", "flat"], ["mask"]),
                   helper.make_node("Compress", ["x", "mask"], ["y"])], [_x([1, 4])],
                  [helper.make_tensor_value_info("y", TensorProto.FLOAT, [4])], [zero, flat])


def sequence_output():
    seq = helper.make_tensor_sequence_value_info("s", TensorProto.FLOAT, [1, 4])
    return _bytes([helper.make_node("SequenceConstruct", ["x"], ["s"])], [_x([1, 4])], [seq])
)PY";

// The bytes of the model that `call` (one of the builders above) returns.
inline std::string onnx_model(const std::string& call) {
    ko::python::ensure_interpreter();
    pybind11::gil_scoped_acquire gil;
    // Kept for the life of the process: the interpreter is never finalised.
    static pybind11::dict* builders = [] {
        auto* ns = new pybind11::dict();
        (*ns)["__builtins__"] = pybind11::module_::import("builtins");
        pybind11::exec(kOnnxBuilders, *ns);
        return ns;
    }();
    return pybind11::eval(call, *builders).cast<std::string>();
}

}  // namespace ko::testing
