// pellary: the two plain data types that cross the engine's boundary, the
// record (InputData) and the prediction result (OutputData). Both are
// registered as global types so that tarvel, loaded into the same
// interpreter, converts its arguments and results through them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/input_data.hpp"
#include "output.pb.h"
#include "bindings/registered.hpp"
#include "bindings/unconstructed.hpp"

namespace py = pybind11;

namespace {

constexpr int64_t kMaxRepeatedSize = std::numeric_limits<int32_t>::max();

input_data random_record() {
    std::random_device device("default");
    std::mt19937 engine(device());
    input_data record;
    record.numeric.reserve(10);
    for (int i = 0; i < 10; ++i) {
        float value = static_cast<float>(engine()) * 0x1p-32f;
        if (value >= 1.0f) value = 0.99999994f;  // the largest float below 1
        record.numeric.push_back(value);
    }
    return record;
}

// The message keeps 32-bit counts: every way a list grows refuses a size past
// the largest one (std::invalid_argument, ValueError in Python) instead of
// overflowing the count and writing past the buffer.

// Grows with zeros or shrinks from the end.
void resize_field(google::protobuf::RepeatedField<float>* field, size_t n) {
    if (n > static_cast<size_t>(kMaxRepeatedSize))
        throw std::invalid_argument("size exceeds the largest list a message can hold (2147483647)");
    field->Resize(static_cast<int>(n), 0.0f);
}

void append_to_field(google::protobuf::RepeatedField<float>* field, float value) {
    if (field->size() >= kMaxRepeatedSize)
        throw std::invalid_argument("the list already holds the most values a message can hold (2147483647)");
    field->Add(value);
}

constexpr char kInputData[] = "InputData";
constexpr char kOutputData[] = "OutputData";

// A list of the result's values as Python floats, built straight from the
// field (no copy of the values beside it): some 32 bytes a value, 4.3 GB for
// the 2^27 values an ONNX output may hold. A list Python finds no memory for
// raises MemoryError, with nothing of it kept.
py::list as_list(const google::protobuf::RepeatedField<float>& field) {
    auto list = py::reinterpret_steal<py::list>(PyList_New(field.size()));
    if (!list) throw py::error_already_set();
    for (int i = 0; i < field.size(); ++i) {
        PyObject* value = PyFloat_FromDouble(field.Get(i));
        if (value == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), i, value);
    }
    return list;
}

// The text of the Python error just raised, which is cleared.
std::string raised_text() {
    py::error_already_set raised;
    return py::str(raised.value()).cast<std::string>();
}

// A str as UTF-8; one that UTF-8 cannot hold (a lone surrogate) is refused
// with ValueError naming the value.
std::string str_utf8(py::handle text, const std::string& what) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::value_error(what + " holds a character that UTF-8 cannot encode: " + raised_text());
    return std::string(data, static_cast<std::size_t>(size));
}

bool is_bytes_like(py::handle item) { return PyBytes_Check(item.ptr()) || PyByteArray_Check(item.ptr()); }

// Text (the text fields, the key, the text output) is read back as str, so
// it goes in only as what can be: a str, or bytes holding valid UTF-8. Bytes
// that are not are refused here with ValueError, rather than stored and then
// failing on every read.
std::string text_value(py::handle item, const std::string& what) {
    if (PyUnicode_Check(item.ptr())) return str_utf8(item, what);
    if (!is_bytes_like(item))
        throw py::type_error(what + " must be str or UTF-8 bytes, not " + Py_TYPE(item.ptr())->tp_name);
    std::string bytes = item.cast<std::string>();
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (decoded == nullptr) throw py::value_error(what + " is not valid UTF-8: " + raised_text());
    Py_DECREF(decoded);
    return bytes;
}

// A list attribute takes any sequence of entries but not a single str or
// bytes value (which Python would otherwise split into characters).
py::sequence entries(py::handle value, const char* what) {
    if (PyUnicode_Check(value.ptr()) || is_bytes_like(value) || !PySequence_Check(value.ptr()))
        throw py::type_error(std::string(what) + ": expected a sequence of entries, not " +
                             Py_TYPE(value.ptr())->tp_name);
    return py::reinterpret_borrow<py::sequence>(value);
}

std::string entry_name(const char* what, std::size_t i) { return std::string(what) + " entry " + std::to_string(i); }

// Image payloads are arbitrary bytes: they go in as bytes (or str, taken as
// UTF-8) and come back as bytes, never decoded as text.
std::string image_bytes(py::handle item, std::size_t i) {
    if (is_bytes_like(item)) return item.cast<std::string>();
    if (PyUnicode_Check(item.ptr())) return str_utf8(item, entry_name("InputData.images", i));
    throw py::type_error(entry_name("InputData.images", i) + " must be bytes, not " + Py_TYPE(item.ptr())->tp_name);
}

// A record is only read by the model calls that hold it (see calls_reading):
// while one does, changing it raises RuntimeError, except from the user code
// of the model at the root of the call.
input_data& writable(input_data& record) {
    if (!record.reading.may_change())
        throw std::runtime_error("InputData is being read by a model call and cannot be changed until it returns");
    return record;
}

constexpr char kBeyondFloat[] =
    ", beyond the float range: a finite value must lie within [-3.4028235e+38, 3.4028235e+38]";

// The Python value as the error texts show it.
std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }

// A finite number beyond the float range would become inf without a word: it
// is refused (ValueError), naming where it was going. inf and nan are kept.
float as_float(double value, py::handle item, const std::string& what) {
    const auto out = static_cast<float>(value);
    if (std::isinf(out) && std::isfinite(value)) throw py::value_error(what + " is " + shown(item) + kBeyondFloat);
    return out;
}

// A real number (int, float, or anything with __float__ or __index__) as a
// float; TypeError naming `what` for anything else.
float float_value(py::handle item, const std::string& what) {
    if (PyUnicode_Check(item.ptr()) || is_bytes_like(item))
        throw py::type_error(what + " must be a number, not " + Py_TYPE(item.ptr())->tp_name);
    const double value = PyFloat_AsDouble(item.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        const bool too_large = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
        PyErr_Clear();
        if (too_large) throw py::value_error(what + " is " + shown(item) + kBeyondFloat);
        throw py::type_error(what + " must be a number, not " + Py_TYPE(item.ptr())->tp_name);
    }
    return as_float(value, item, what);
}

// An integer (an int, or anything with __index__; not a float) within
// [lowest, highest]; TypeError or ValueError naming `what` otherwise.
int64_t integer_value(py::handle item, const std::string& what, int64_t lowest, int64_t highest, const char* range) {
    if (PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr()))
        throw py::type_error(what + " must be an integer, not " + Py_TYPE(item.ptr())->tp_name);
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || value < lowest || value > highest)
        throw py::value_error(what + " is " + shown(item) + ", outside the " + range + " range [" +
                              std::to_string(lowest) + ", " + std::to_string(highest) + "]");
    return value;
}

// For a sequence that the conversion to numbers refused: which entry is not a
// number, and its type (": entry 1 is a str, not a number"); empty otherwise.
std::string first_non_number(py::handle value) {
    if (PyUnicode_Check(value.ptr()) || is_bytes_like(value) || !PySequence_Check(value.ptr())) return "";
    try {
        const auto seq = py::reinterpret_borrow<py::sequence>(value);
        for (std::size_t i = 0; i < seq.size(); ++i) {
            const py::object item = seq[i];
            if (!py::detail::make_caster<float>().load(item, true))
                return ": entry " + std::to_string(i) + " is a " + Py_TYPE(item.ptr())->tp_name + ", not a number";
        }
    } catch (const py::error_already_set&) {
        // A sequence that fails to give its entries: the type alone is said.
    }
    return "";
}

// InputData.numeric from a list or tuple: one of exact floats (what a caller
// streaming rows passes) is read directly; anything else goes through the
// binding layer's conversion, which takes any sequence of numbers.
std::vector<float> numeric_values(py::handle value) {
    PyObject* const seq = value.ptr();
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        PyObject** const items = PySequence_Fast_ITEMS(seq);
        std::vector<float> out(static_cast<std::size_t>(n));
        Py_ssize_t i = 0;
        for (; i < n && PyFloat_CheckExact(items[i]); ++i) {
            const double x = PyFloat_AS_DOUBLE(items[i]);
            out[static_cast<std::size_t>(i)] = static_cast<float>(x);
            if (std::isinf(out[static_cast<std::size_t>(i)]) && std::isfinite(x)) break;
        }
        if (i == n) return out;
    }
    py::detail::make_caster<std::vector<double>> caster;
    if (!caster.load(value, true))
        throw py::type_error(std::string("InputData.numeric must be a sequence of numbers, not ") +
                             Py_TYPE(seq)->tp_name + first_non_number(value));
    const auto& values = py::detail::cast_op<const std::vector<double>&>(caster);
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = static_cast<float>(values[i]);
        // The entry's name and value are built only for the refusal.
        if (std::isinf(out[i]) && std::isfinite(values[i]))
            as_float(values[i], py::float_(values[i]), entry_name("InputData.numeric", i));
    }
    return out;
}

// InputData.categ from any sequence of integers.
std::vector<int64_t> categ_values(py::handle value) {
    std::vector<int64_t> out;
    std::size_t i = 0;
    for (py::handle item : entries(value, "InputData.categ"))
        out.push_back(integer_value(item, entry_name("InputData.categ", i++), std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::max(), "64-bit"));
    return out;
}

}  // namespace

PYBIND11_MODULE(pellary, m) {
    // The methods take their own object through the kept class record
    // (bindings/registered.hpp).
    using RecordRef = ko::bindings::registered_ref<input_data>;
    using ResultRef = ko::bindings::registered_ref<output::Output>;
    py::class_<input_data>(m, "InputData")
        .def(py::init<>())
        .def_static("random", &random_record)
        .def_property(
            "numeric", [](RecordRef self) { return self->numeric; },
            [](RecordRef self, py::handle value) {
                std::vector<float> numeric = numeric_values(value);
                writable(*self).numeric = std::move(numeric);
            })
        .def_property(
            "categ", [](RecordRef self) { return self->categ; },
            [](RecordRef self, py::handle value) {
                std::vector<int64_t> categ = categ_values(value);
                writable(*self).categ = std::move(categ);
            })
        .def_property(
            "text", [](RecordRef self) { return self->text; },
            [](RecordRef self, py::handle value) {
                std::vector<std::string> text;
                std::size_t i = 0;
                for (py::object item : entries(value, "InputData.text"))
                    text.push_back(text_value(item, entry_name("InputData.text", i++)));
                writable(*self).text = std::move(text);
            })
        .def_property(
            "images",
            [](RecordRef self) {
                py::list out(self->images.size());
                for (size_t i = 0; i < self->images.size(); ++i)
                    out[i] = py::bytes(self->images[i]);
                return out;
            },
            [](RecordRef self, py::handle value) {
                std::vector<std::string> images;
                std::size_t i = 0;
                for (py::object item : entries(value, "InputData.images"))
                    images.push_back(image_bytes(item, i++));
                writable(*self).images = std::move(images);
            })
        .def_property(
            "time_tick", [](RecordRef self) { return self->time_tick; },
            [](RecordRef self, py::handle value) {
                const auto tick = static_cast<int32_t>(integer_value(value, "InputData.time_tick",
                                                                     std::numeric_limits<int32_t>::min(),
                                                                     std::numeric_limits<int32_t>::max(), "32-bit"));
                writable(*self).time_tick = tick;
            })
        .def_property(
            "label", [](RecordRef self) { return self->label; },
            [](RecordRef self, py::handle value) {
                const float label = float_value(value, "InputData.label");
                writable(*self).label = label;
            })
        .def_property(
            "key", [](RecordRef self) { return self->key; },
            [](RecordRef self, py::handle value) { writable(*self).key = text_value(value, "InputData.key"); });

    py::class_<output::Output>(m, "OutputData")
        .def(py::init<>())
        .def_static("random",
                    [] {
                        output::Output result;
                        result.set_score(0.5f);
                        result.set_predicted_class(0);
                        return result;
                    })
        .def("set_score", [](ResultRef self, float v) { self->set_score(v); })
        .def("score", [](ResultRef self) { return self->score(); })
        .def("set_predicted_class", [](ResultRef self, int32_t v) { self->set_predicted_class(v); })
        .def("predicted_class", [](ResultRef self) { return self->predicted_class(); })
        .def_property_readonly("feature_scores",
                               [](ResultRef self) { return as_list(self->feature_score()); })
        .def("append_feature_score",
             [](ResultRef self, float v) { append_to_field(self->mutable_feature_score(), v); })
        .def("resize_feature_scores",
             [](ResultRef self, size_t n) { resize_field(self->mutable_feature_score(), n); })
        .def_property_readonly("class_probabilities",
                               [](ResultRef self) { return as_list(self->class_probabilities()); })
        .def("append_class_probability",
             [](ResultRef self, float v) { append_to_field(self->mutable_class_probabilities(), v); })
        .def("resize_class_probabilities",
             [](ResultRef self, size_t n) { resize_field(self->mutable_class_probabilities(), n); })
        .def("text_output", [](ResultRef self) { return self->text_output(); })
        .def("set_text_output",
             [](ResultRef self, py::handle v) {
                 self->set_text_output(text_value(v, "OutputData.text_output"));
             })
        .def_property_readonly("embeddings",
                               [](ResultRef self) { return as_list(self->embeddings()); })
        .def("append_embedding", [](ResultRef self, float v) { append_to_field(self->mutable_embeddings(), v); })
        .def("resize_embeddings",
             [](ResultRef self, size_t n) { resize_field(self->mutable_embeddings(), n); });

    ko::bindings::refuse_unconstructed_instances<input_data, kInputData>();
    ko::bindings::refuse_unconstructed_instances<output::Output, kOutputData>();
}
