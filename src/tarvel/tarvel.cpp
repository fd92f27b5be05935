// tarvel: the Python entry module of the engine. It exposes the handle class
// Model and the factory function create_model_from_config. Records and
// results cross as the InputData and OutputData types that pellary registers
// globally, so pellary must be imported before a record reaches a model.
//
// Errors: the binding layer's defaults turn std::runtime_error (and
// ConfigError, and the failed-load error, whose text is "Bad expected
// access") into RuntimeError and std::invalid_argument into ValueError; the
// one translator of our own lets an interrupt through (see call_gate.hpp).
//
// Every method that reaches a model first enters the model's gate
// (call_gate.hpp). The record of a call is only read: until the call returns,
// pellary refuses to change it (RuntimeError), from another thread or from
// user code inside.
#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include "catalogue/model_factory.hpp"
#include "catalogue/unknown_members.hpp"
#include "common/input_data.hpp"
#include "common/interrupt.hpp"
#include "common/model.hpp"
#include "config.pb.h"
#include "output.pb.h"
#include "python_host/record_reads.hpp"
#include "bindings/registered.hpp"
#include "bindings/unconstructed.hpp"
#include "call_gate.hpp"
#include "copies.hpp"
#include "lists_in_lists.hpp"

namespace py = pybind11;

namespace {

// The parser's status as "<CODE NAME>: <message>". The library's own
// rendering joins the two without a space.
std::string status_text(const google::protobuf::util::Status& status) {
    const std::string rendered = status.ToString();  // "CODE_NAME:message"
    const std::string code = rendered.substr(0, rendered.find(':'));
    return code + ": " + std::string(status.message());
}

// A text with a list directly inside a list is refused before the parser
// reads it (lists_in_lists.hpp). Unknown members are an error and enum names
// must match exactly. The parser's message quotes the text around the fault as it is; bytes there
// that are not UTF-8 are written as \xNN escapes, so that the message reaches
// Python as the RuntimeError of every other parse failure. A `hint`, if
// given, adds its words on the text after the parser's message.
template <class Message>
void parse_json(const std::string& json, Message& message, const char* what,
                std::string (*hint)(const std::string&) = nullptr) {
    std::string text = std::string("Failed to parse ") + what + " JSON: ";
    if (const std::string nested = ko::bindings::list_in_list(json); !nested.empty()) {
        // Refused as the parser refuses a value of the wrong type.
        text += "INVALID_ARGUMENT: " + nested +
                " is a list: a list field holds single values (a name is a string, a number a number), "
                "not lists of them";
    } else {
        google::protobuf::util::JsonParseOptions options;
        options.ignore_unknown_fields = false;
        options.case_insensitive_enum_parsing = false;
        const auto status = google::protobuf::util::JsonStringToMessage(json, &message, options);
        if (status.ok()) return;
        text += status_text(status);
        if (const std::string more = hint ? hint(json) : std::string(); !more.empty()) text += " " + more;
    }
    const auto readable = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
    if (!readable) throw py::error_already_set();
    throw std::runtime_error(readable.cast<std::string>());
}

// A model entry, or a list of them, given without the wrapper of the model
// list is said to be one; anything else gets no word.
std::string wrapper_hint(const std::string& json) {
    google::protobuf::Value value;
    if (!google::protobuf::util::JsonStringToMessage(json, &value).ok()) return "";
    bool unwrapped = value.has_list_value();
    if (value.has_struct_value()) {
        const auto& fields = value.struct_value().fields();
        unwrapped = fields.count("algorithm") != 0 && fields.count("modelConfigs") == 0 &&
                    fields.count("model_configs") == 0;
    }
    return unwrapped ? "(the entries of a model list go inside its \"modelConfigs\": {\"modelConfigs\": [{...}, ...]})"
                     : "";
}

// After the words on a missing wrapper, or else, the fields near the members
// that name none.
std::string model_list_hint(const std::string& json) {
    if (std::string wrapper = wrapper_hint(json); !wrapper.empty()) return wrapper;
    return ko::catalogue::unknown_members_hint(json, *config::ModelConfigList::descriptor());
}

std::string input_hint(const std::string& json) {
    return ko::catalogue::unknown_members_hint(json, *config::InputConfig::descriptor());
}

std::shared_ptr<Model> create_model_from_config(const std::string& config_json, const std::string& input_config_json) {
    config::ModelConfigList list;
    parse_json(config_json, list, "ModelConfigList", &model_list_hint);
    const std::vector<config::ModelConfig> configs(list.model_configs().begin(), list.model_configs().end());
    config::InputConfig input;
    parse_json(input_config_json, input, "InputConfig", &input_hint);
    return modelFromConfig(std::nullopt, configs, input);
}

constexpr char kModel[] = "Model";

}  // namespace

PYBIND11_MODULE(tarvel, m) {
    ko::bindings::install_call_gates();
    m.def("_signal_looks_taking_the_lock", &ko::bindings::signal_looks_taking_the_lock,
          "How many times a thread that had given the interpreter lock away took it back to look at the "
          "pending signals (a diagnostic)");
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const ko::interrupted&) {
            // The handler's exception is still set.
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });

    // The methods take and return the registered classes through the kept
    // class records (bindings/registered.hpp).
    using ko::bindings::model_call;
    using ko::bindings::new_instance;
    using ModelRef = ko::bindings::registered_ref<Model>;
    using RecordRef = ko::bindings::registered_ref<input_data>;
    py::class_<Model, std::shared_ptr<Model>>(m, "Model")
        // The record is checked once, here, for the whole tree (a refused
        // record raises ValueError and changes nothing); the model then runs
        // without checking it again.
        .def(
            "predict_one",
            [](ModelRef self, RecordRef record) {
                model_call call(*self);
                ko::records::record_reading reading(*record, &*self);
                self->check_record(*record, false);
                // Predicted straight into the object Python gets back.
                new_instance<output::Output> result{std::make_unique<output::Output>()};
                self->predict_prechecked(*record, *result.value);
                return result;
            },
            py::arg("record"))
        .def(
            "learn_one",
            [](ModelRef self, RecordRef record) {
                model_call call(*self);
                ko::records::record_reading reading(*record, &*self);
                self->check_record(*record, true);
                self->learn_prechecked(*record);
            },
            py::arg("record"))
        // The state is arbitrary bytes (it starts with a binary type id),
        // measured first and then written straight into the bytes object.
        .def("serialize",
             [](ModelRef self) {
                 model_call call(*self);
                 const auto image = self->measure_state();
                 auto out = py::reinterpret_steal<py::bytes>(
                     PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(image.size())));
                 if (!out) throw py::error_already_set();
                 image.write_to({PyBytes_AS_STRING(out.ptr()), image.size()});
                 return out;
             })
        // Not an operator binding: comparing with anything but a Model raises
        // TypeError instead of returning NotImplemented.
        .def(
            "__eq__",
            [](ModelRef self, ModelRef other) {
                model_call call(*self, *other);
                return *self == *other;
            },
            py::arg("other"))
        .def("__repr__", [](ModelRef) { return "<Model instance>"; });

    ko::bindings::refuse_unconstructed_instances<Model, kModel>();
    ko::bindings::refuse_copies<Model>(m.attr("Model"));

    m.def("create_model_from_config", &create_model_from_config, py::arg("config_json"),
          py::arg("input_config_json"));
}
