// pellary: the two plain data types that cross the engine's boundary, the
// record (InputData) and the prediction result (OutputData). Both are
// registered as global types so that tarvel, loaded into the same
// interpreter, converts its arguments and results through them.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/input_data.hpp"
#include "output.pb.h"
#include "unconstructed.hpp"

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

std::vector<float> to_vector(const google::protobuf::RepeatedField<float>& field) {
    return {field.begin(), field.end()};
}

// Image payloads are arbitrary bytes: they go in as bytes (or str, taken as
// UTF-8) and come back as bytes, never decoded as text.
std::string image_bytes(py::handle item) {
    if (PyBytes_Check(item.ptr()) || PyByteArray_Check(item.ptr()) || PyUnicode_Check(item.ptr()))
        return item.cast<std::string>();
    throw py::type_error("images: each entry must be bytes");
}

}  // namespace

PYBIND11_MODULE(pellary, m) {
    py::class_<input_data>(m, "InputData")
        .def(py::init<>())
        .def_static("random", &random_record)
        .def_readwrite("numeric", &input_data::numeric)
        .def_readwrite("categ", &input_data::categ)
        .def_readwrite("text", &input_data::text)
        .def_property(
            "images",
            [](const input_data& self) {
                py::list out(self.images.size());
                for (size_t i = 0; i < self.images.size(); ++i)
                    out[i] = py::bytes(self.images[i]);
                return out;
            },
            [](input_data& self, const py::sequence& value) {
                if (py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value))
                    throw py::type_error("images: expected a sequence of bytes, not a single value");
                std::vector<std::string> images;
                images.reserve(py::len(value));
                for (py::handle item : value) images.push_back(image_bytes(item));
                self.images = std::move(images);
            })
        .def_readwrite("time_tick", &input_data::time_tick)
        .def_readwrite("label", &input_data::label)
        .def_readwrite("key", &input_data::key);

    py::class_<output::Output>(m, "OutputData")
        .def(py::init<>())
        .def_static("random",
                    [] {
                        output::Output result;
                        result.set_score(0.5f);
                        result.set_predicted_class(0);
                        return result;
                    })
        .def("set_score", [](output::Output& self, float v) { self.set_score(v); })
        .def("score", [](const output::Output& self) { return self.score(); })
        .def("set_predicted_class", [](output::Output& self, int32_t v) { self.set_predicted_class(v); })
        .def("predicted_class", [](const output::Output& self) { return self.predicted_class(); })
        .def_property_readonly("feature_scores",
                               [](const output::Output& self) { return to_vector(self.feature_score()); })
        .def("append_feature_score",
             [](output::Output& self, float v) { append_to_field(self.mutable_feature_score(), v); })
        .def("resize_feature_scores",
             [](output::Output& self, size_t n) { resize_field(self.mutable_feature_score(), n); })
        .def_property_readonly("class_probabilities",
                               [](const output::Output& self) { return to_vector(self.class_probabilities()); })
        .def("append_class_probability",
             [](output::Output& self, float v) { append_to_field(self.mutable_class_probabilities(), v); })
        .def("resize_class_probabilities",
             [](output::Output& self, size_t n) { resize_field(self.mutable_class_probabilities(), n); })
        .def("text_output", [](const output::Output& self) { return self.text_output(); })
        .def("set_text_output", [](output::Output& self, const std::string& v) { self.set_text_output(v); })
        .def_property_readonly("embeddings",
                               [](const output::Output& self) { return to_vector(self.embeddings()); })
        .def("append_embedding", [](output::Output& self, float v) { append_to_field(self.mutable_embeddings(), v); })
        .def("resize_embeddings",
             [](output::Output& self, size_t n) { resize_field(self.mutable_embeddings(), n); });

    ko::bindings::refuse_unconstructed_instances<input_data, kInputData>();
    ko::bindings::refuse_unconstructed_instances<output::Output, kOutputData>();
}
