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
#include "bindings/stopped_reads.hpp"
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

// Where a value goes, as a refusal names it ("InputData.categ entry 3"):
// built only for the refusal, never for a value that is taken.
struct place {
    static constexpr std::size_t kWhole = static_cast<std::size_t>(-1);
    const char* what;
    std::size_t entry = kWhole;

    std::string name() const {
        return entry == kWhole ? std::string(what) : std::string(what) + " entry " + std::to_string(entry);
    }
};

// A str as UTF-8; one that UTF-8 cannot hold (a lone surrogate) is refused
// with ValueError naming the value.
std::string str_utf8(py::handle text, const place& where) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr)
        throw py::value_error(where.name() + " holds a character that UTF-8 cannot encode: " + raised_text());
    return std::string(data, static_cast<std::size_t>(size));
}

bool is_bytes_like(py::handle item) { return PyBytes_Check(item.ptr()) || PyByteArray_Check(item.ptr()); }

// Text (the text fields, the key, the text output) is read back as str, so
// it goes in only as what can be: a str, or bytes holding valid UTF-8. Bytes
// that are not are refused here with ValueError, rather than stored and then
// failing on every read.
std::string text_value(py::handle item, const place& where) {
    if (PyUnicode_Check(item.ptr())) return str_utf8(item, where);
    if (!is_bytes_like(item))
        throw py::type_error(where.name() + " must be str or UTF-8 bytes, not " + Py_TYPE(item.ptr())->tp_name);
    std::string bytes = item.cast<std::string>();
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (decoded == nullptr) throw py::value_error(where.name() + " is not valid UTF-8: " + raised_text());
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

// Image payloads are arbitrary bytes: they go in as bytes (or str, taken as
// UTF-8) and come back as bytes, never decoded as text.
std::string image_bytes(py::handle item, const place& where) {
    if (is_bytes_like(item)) return item.cast<std::string>();
    if (PyUnicode_Check(item.ptr())) return str_utf8(item, where);
    throw py::type_error(where.name() + " must be bytes, not " + Py_TYPE(item.ptr())->tp_name);
}

// A record is only read by the model calls that hold it (see
// ko::records::calls_reading): while one does, changing it raises
// RuntimeError, except from the user code of the model at the root of the call.
input_data& writable(input_data& record) {
    // A read by a thread stopped for good as the process ends has ended.
    if (!record.reading.may_change()) ko::bindings::forget_stopped_reads();
    if (!record.reading.may_change())
        throw std::runtime_error("InputData is being read by a model call and cannot be changed until it returns");
    return record;
}

constexpr char kBeyondFloat[] =
    ", beyond the float range: a finite value must lie within [-3.4028235e+38, 3.4028235e+38]";

// The Python value as the error texts show it; one that Python does not
// write out (an int of more digits than it converts) is described instead.
std::string shown(py::handle value) {
    PyObject* const text = PyObject_Repr(value.ptr());
    if (text != nullptr) return py::reinterpret_steal<py::str>(text).cast<std::string>();
    PyErr_Clear();
    if (PyLong_Check(value.ptr())) return "an int too long to write out";
    return std::string("a ") + Py_TYPE(value.ptr())->tp_name + " that cannot be written out";
}

[[noreturn]] void beyond_float(py::handle item, const place& where) {
    throw py::value_error(where.name() + " is " + shown(item) + kBeyondFloat);
}

// Whether `item`, which Python converted to the infinity `value`, is that
// infinity itself: a float is, and so is a number that compares equal to it
// (Decimal("Infinity")), but not a finite number past the double range
// (Decimal("1e400")), which the conversion rounded to it.
bool is_infinite(py::handle item, double value) {
    if (PyFloat_Check(item.ptr())) return true;
    const auto infinity = py::reinterpret_steal<py::object>(PyFloat_FromDouble(value));
    if (!infinity) throw py::error_already_set();
    const int equal = PyObject_RichCompareBool(item.ptr(), infinity.ptr(), Py_EQ);
    if (equal < 0) PyErr_Clear();
    return equal == 1;
}

// A finite number beyond the float range would become inf without a word: it
// is refused (ValueError), naming where it was going. inf and nan are kept.
// `value` is what Python made of `item` as a double.
float as_float(double value, py::handle item, const place& where) {
    const auto out = static_cast<float>(value);
    if (std::isinf(out) && (std::isfinite(value) || !is_infinite(item, value))) beyond_float(item, where);
    return out;
}

// A real number (int, float, or anything with __float__ or __index__) as a
// float; TypeError naming the place for anything else.
float float_value(py::handle item, const place& where) {
    if (PyUnicode_Check(item.ptr()) || is_bytes_like(item))
        throw py::type_error(where.name() + " must be a number, not " + Py_TYPE(item.ptr())->tp_name);
    const double value = PyFloat_AsDouble(item.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        const bool too_large = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
        PyErr_Clear();
        if (too_large) beyond_float(item, where);
        throw py::type_error(where.name() + " must be a number, not " + Py_TYPE(item.ptr())->tp_name);
    }
    return as_float(value, item, where);
}

// An integer (an int, or anything with __index__; not a float) within
// [lowest, highest]; TypeError or ValueError naming the place otherwise.
int64_t integer_value(py::handle item, const place& where, int64_t lowest, int64_t highest, const char* range) {
    if (PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr()))
        throw py::type_error(where.name() + " must be an integer, not " + Py_TYPE(item.ptr())->tp_name);
    const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow != 0 || value < lowest || value > highest)
        throw py::value_error(where.name() + " is " + shown(item) + ", outside the " + range + " range [" +
                              std::to_string(lowest) + ", " + std::to_string(highest) + "]");
    return value;
}

constexpr char kNumeric[] = "InputData.numeric";

// For a sequence that the conversion to numbers refused, the entry at fault:
// one past the float range is refused with ValueError, one that is not a
// number with TypeError naming it and its type (": entry 1 is a str, not a
// number"). A sequence that fails to give its entries has its type alone said.
[[noreturn]] void refuse_numbers(py::handle value) {
    std::string which;
    if (!PyUnicode_Check(value.ptr()) && !is_bytes_like(value) && PySequence_Check(value.ptr())) {
        try {
            const auto seq = py::reinterpret_borrow<py::sequence>(value);
            for (std::size_t i = 0; i < seq.size(); ++i) {
                const py::object item = seq[i];
                if (py::detail::make_caster<double>().load(item, true)) continue;
                if (!PyUnicode_Check(item.ptr()) && !is_bytes_like(item)) {
                    const double converted = PyFloat_AsDouble(item.ptr());
                    if (converted == -1.0 && PyErr_Occurred()) {
                        const bool too_large = PyErr_ExceptionMatches(PyExc_OverflowError) != 0;
                        PyErr_Clear();
                        if (too_large) beyond_float(item, {kNumeric, i});
                    }
                }
                which = ": entry " + std::to_string(i) + " is a " + Py_TYPE(item.ptr())->tp_name + ", not a number";
                break;
            }
        } catch (const py::error_already_set&) {
            which.clear();
        }
    }
    throw py::type_error(std::string(kNumeric) + " must be a sequence of numbers, not " +
                         Py_TYPE(value.ptr())->tp_name + which);
}

// An exact float or int as a double, without running Python code; false
// for anything else and for an int past the double range.
bool plain_number(PyObject* item, double& out) {
    if (PyFloat_CheckExact(item)) {
        out = PyFloat_AS_DOUBLE(item);
        return true;
    }
    if (!PyLong_CheckExact(item)) return false;
    out = PyLong_AsDouble(item);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// InputData.numeric from a list or tuple: one of exact floats and ints (what
// a caller streaming rows passes) is read directly; anything else goes
// through the binding layer's conversion, which takes any sequence of numbers.
std::vector<float> numeric_values(py::handle value) {
    PyObject* const seq = value.ptr();
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        PyObject** const items = PySequence_Fast_ITEMS(seq);
        std::vector<float> out(static_cast<std::size_t>(n));
        Py_ssize_t i = 0;
        for (double x = 0.0; i < n && plain_number(items[i], x); ++i) {
            out[static_cast<std::size_t>(i)] = static_cast<float>(x);
            if (std::isinf(out[static_cast<std::size_t>(i)]) && std::isfinite(x)) break;
        }
        if (i == n) return out;
    }
    py::detail::make_caster<std::vector<double>> caster;
    if (!caster.load(value, true)) refuse_numbers(value);
    const auto& values = py::detail::cast_op<const std::vector<double>&>(caster);
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        out[i] = static_cast<float>(values[i]);
        // Only an infinity is looked at again: the entry it came from, its
        // name and its text are taken for a refusal alone.
        if (std::isinf(out[i])) {
            const auto item = py::reinterpret_steal<py::object>(PySequence_GetItem(seq, static_cast<Py_ssize_t>(i)));
            if (!item) throw py::error_already_set();
            as_float(values[i], item, {kNumeric, i});
        }
    }
    return out;
}

constexpr char kCateg[] = "InputData.categ";

int64_t categ_value(py::handle item, std::size_t i) {
    return integer_value(item, {kCateg, i}, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                         "64-bit");
}

// InputData.categ from any sequence of integers: a list or tuple of exact
// ints within the 64-bit range (what a caller streaming rows passes) is read
// directly; anything else entry by entry, each refusal naming its entry.
std::vector<int64_t> categ_values(py::handle value) {
    const py::sequence seq = entries(value, kCateg);
    if (PyList_CheckExact(seq.ptr()) || PyTuple_CheckExact(seq.ptr())) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
        PyObject** const items = PySequence_Fast_ITEMS(seq.ptr());
        std::vector<int64_t> out(static_cast<std::size_t>(n));
        Py_ssize_t i = 0;
        for (; i < n && PyLong_CheckExact(items[i]); ++i) {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(items[i], &overflow);
            if (overflow != 0) break;
            out[static_cast<std::size_t>(i)] = v;
        }
        if (i == n) return out;
        // Otherwise the whole list is read again below: reading the other
        // entries may run Python code (__index__), which may change it.
    }
    std::vector<int64_t> out;
    std::size_t i = 0;
    for (py::handle item : seq) out.push_back(categ_value(item, i++));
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
                    text.push_back(text_value(item, {"InputData.text", i++}));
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
                    images.push_back(image_bytes(item, {"InputData.images", i++}));
                writable(*self).images = std::move(images);
            })
        .def_property(
            "time_tick", [](RecordRef self) { return self->time_tick; },
            [](RecordRef self, py::handle value) {
                const auto tick = static_cast<int32_t>(integer_value(value, {"InputData.time_tick"},
                                                                     std::numeric_limits<int32_t>::min(),
                                                                     std::numeric_limits<int32_t>::max(), "32-bit"));
                writable(*self).time_tick = tick;
            })
        .def_property(
            "label", [](RecordRef self) { return self->label; },
            [](RecordRef self, py::handle value) {
                const float label = float_value(value, {"InputData.label"});
                writable(*self).label = label;
            })
        .def_property(
            "key", [](RecordRef self) { return self->key; },
            [](RecordRef self, py::handle value) { writable(*self).key = text_value(value, {"InputData.key"}); });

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
                 self->set_text_output(text_value(v, {"OutputData.text_output"}));
             })
        .def_property_readonly("embeddings",
                               [](ResultRef self) { return as_list(self->embeddings()); })
        .def("append_embedding", [](ResultRef self, float v) { append_to_field(self->mutable_embeddings(), v); })
        .def("resize_embeddings",
             [](ResultRef self, size_t n) { resize_field(self->mutable_embeddings(), n); });

    ko::bindings::refuse_unconstructed_instances<input_data, kInputData>();
    ko::bindings::refuse_unconstructed_instances<output::Output, kOutputData>();
}
