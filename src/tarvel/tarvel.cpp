// tarvel: the Python entry module of the engine. It exposes the handle class
// Model and the factory function create_model_from_config. Records and
// results cross as the InputData and OutputData types that pellary registers
// globally, so pellary must be imported before a record reaches a model.
//
// Errors: the binding layer's defaults turn std::runtime_error (and
// ConfigError, and the failed-load error, whose text is "Bad expected
// access") into RuntimeError and std::invalid_argument into ValueError; the
// one translator of our own lets an interrupt through (see check_signals).
//
// A model runs one call at a time. Its calls may come from several Python
// threads, and a model may let the interpreter lock go inside a call (a
// Python member that sleeps or reads a file, a remote client waiting for its
// server), so every method that reaches a model first enters the model's
// gate: a call that finds another thread inside waits for it to leave, with
// the interpreter lock given back meanwhile; a call from the thread already
// inside (user code calling the model it belongs to), or one whose wait would
// close a ring of threads waiting for each other, raises RuntimeError.
// The record of a call is only read: until the call returns, pellary refuses
// to change it (RuntimeError), from another thread or from user code inside.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "catalogue/model_factory.hpp"
#include "common/input_data.hpp"
#include "common/interrupt.hpp"
#include "common/model.hpp"
#include "config.pb.h"
#include "output.pb.h"
#include "../pellary/unconstructed.hpp"
#include "copies.hpp"

namespace py = pybind11;

namespace {

// The parser's status as "<CODE NAME>: <message>". The library's own
// rendering joins the two without a space.
std::string status_text(const google::protobuf::util::Status& status) {
    const std::string rendered = status.ToString();  // "CODE_NAME:message"
    const std::string code = rendered.substr(0, rendered.find(':'));
    return code + ": " + std::string(status.message());
}

// Unknown members are an error and enum names must match exactly. The
// parser's message quotes the text around the fault as it is; bytes there
// that are not UTF-8 are written as \xNN escapes, so that the message reaches
// Python as the RuntimeError of every other parse failure.
template <class Message>
void parse_json(const std::string& json, Message& message, const char* what) {
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    options.case_insensitive_enum_parsing = false;
    const auto status = google::protobuf::util::JsonStringToMessage(json, &message, options);
    if (status.ok()) return;
    const std::string text = std::string("Failed to parse ") + what + " JSON: " + status_text(status);
    const auto readable = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
    if (!readable) throw py::error_already_set();
    throw std::runtime_error(readable.cast<std::string>());
}

std::shared_ptr<Model> create_model_from_config(const std::string& config_json, const std::string& input_config_json) {
    config::ModelConfigList list;
    parse_json(config_json, list, "ModelConfigList");
    const std::vector<config::ModelConfig> configs(list.model_configs().begin(), list.model_configs().end());
    config::InputConfig input;
    parse_json(input_config_json, input, "InputConfig");
    return modelFromConfig(std::nullopt, configs, input);
}

constexpr char kModel[] = "Model";

// The gates of the models that a thread is inside or waiting for, keyed by
// the model's address, and of some models called before. A gate is busy only
// while a call holds or awaits it, and the model outlives that, since each
// of those calls holds a reference to it; a free gate whose model is gone
// serves whatever model takes its address next.
class Gates {
public:
    static constexpr std::size_t kKeptGates = 256;

    // Enters the gate of `model` for this thread, waiting while another
    // thread is inside. Throws std::runtime_error when this thread is inside
    // already, or when the thread inside is itself waiting, directly or down
    // a chain, for a model this thread is inside. Called with the
    // interpreter lock held, which it gives back while it waits.
    void enter(const Model* model) {
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock lock(mutex_);
        Gate& gate = gates_[model];
        if (gate.owner == std::thread::id()) {
            gate.owner = self;
            return;
        }
        if (gate.owner == self)
            throw std::runtime_error(
                "Model called from inside its own call on the same thread: a model runs one call at a time");
        std::thread::id holder = gate.owner;
        for (std::size_t step = 0; step <= waiting_.size(); ++step) {
            const auto awaited = waiting_.find(holder);
            if (awaited == waiting_.end()) break;
            holder = gates_.at(awaited->second).owner;
            if (holder == self)
                throw std::runtime_error(
                    "Model is inside a call on another thread that waits for a model this thread is inside: "
                    "the calls would wait for each other forever");
        }
        ++gate.waiting;
        waiting_[self] = model;
        lock.unlock();
        // The mutex is never held while the interpreter lock is taken: the
        // thread inside may need the interpreter lock to finish its call.
        pybind11::gil_scoped_release unlocked;
        lock.lock();
        gate.free.wait(lock, [&gate] { return gate.owner == std::thread::id(); });
        gate.owner = self;
        --gate.waiting;
        waiting_.erase(self);
        lock.unlock();
    }

    void leave(const Model* model) noexcept {
        std::lock_guard lock(mutex_);
        Gate& gate = gates_.find(model)->second;
        gate.owner = std::thread::id();
        if (gate.waiting > 0) {
            gate.free.notify_one();
            return;
        }
        // A free gate is kept for the model's next call (one per call would
        // cost an allocation); past kKeptGates of them, the free ones go.
        if (gates_.size() > kKeptGates)
            std::erase_if(gates_, [](const auto& entry) {
                return entry.second.owner == std::thread::id() && entry.second.waiting == 0;
            });
    }

private:
    struct Gate {
        std::thread::id owner;  // none while the gate is free
        int waiting = 0;        // threads waiting for it
        std::condition_variable free;
    };

    std::mutex mutex_;
    std::unordered_map<const Model*, Gate> gates_;
    // The model each waiting thread waits for.
    std::unordered_map<std::thread::id, const Model*> waiting_;
};

Gates& gates() {
    // Never destroyed: a thread may still leave a gate while the process ends.
    static Gates* all = new Gates();
    return *all;
}

// Inside one model, or two (a comparison), for the life of the scope. Two
// gates are entered in address order, so that two comparisons of the same pair
// from two threads never wait for each other.
class Inside {
public:
    explicit Inside(const Model& model) : Inside(&model, nullptr) {}
    Inside(const Model& a, const Model& b)
        : Inside(std::min(&a, &b, std::less<const Model*>()),
                 &a == &b ? nullptr : std::max(&a, &b, std::less<const Model*>())) {}
    ~Inside() {
        if (second_) gates().leave(second_);
        gates().leave(first_);
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    Inside(const Model* first, const Model* second) : first_(first) {
        gates().enter(first_);
        if (second) {
            try {
                gates().enter(second);
            } catch (...) {
                gates().leave(first_);
                throw;
            }
        }
        second_ = second;
    }

    const Model* first_;
    const Model* second_ = nullptr;
};

// Long native work checks between its steps whether to stop. With the
// interpreter lock held (never in a stretch that gave it back), a pending
// signal runs its Python handler now; when the handler raises (Ctrl-C's
// KeyboardInterrupt), the work stops there and the exception reaches the
// caller as raised.
void check_signals() {
    if (PyGILState_Check() && PyErr_CheckSignals() != 0) throw ko::interrupted{};
}

}  // namespace

PYBIND11_MODULE(tarvel, m) {
    ko::set_interrupt_check(&check_signals);
    py::register_exception_translator([](std::exception_ptr raised) {
        try {
            if (raised) std::rethrow_exception(raised);
        } catch (const ko::interrupted&) {
            // The handler's exception is still set.
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        }
    });

    py::class_<Model, std::shared_ptr<Model>>(m, "Model")
        // The record is checked once, here, for the whole tree (a refused
        // record raises ValueError and changes nothing); the model then runs
        // without checking it again.
        .def(
            "predict_one",
            [](Model& self, const input_data& record) {
                Inside inside(self);
                record_reading reading(record, &self);
                self.check_record(record, false);
                // Predicted straight into the object Python gets back.
                auto result = std::make_unique<output::Output>();
                self.predict_prechecked(record, *result);
                return result;
            },
            py::arg("record"))
        .def(
            "learn_one",
            [](Model& self, const input_data& record) {
                Inside inside(self);
                record_reading reading(record, &self);
                self.check_record(record, true);
                self.learn_prechecked(record);
            },
            py::arg("record"))
        // The state is arbitrary bytes (it starts with a binary type id),
        // measured first and then written straight into the bytes object.
        .def("serialize",
             [](Model& self) {
                 Inside inside(self);
                 const auto image = self.measure_state();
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
            [](const Model& self, const Model& other) {
                Inside inside(self, other);
                return self == other;
            },
            py::arg("other"))
        .def("__repr__", [](const Model&) { return "<Model instance>"; });

    ko::bindings::refuse_unconstructed_instances<Model, kModel>();
    ko::bindings::refuse_copies<Model>(m.attr("Model"));

    m.def("create_model_from_config", &create_model_from_config, py::arg("config_json"),
          py::arg("input_config_json"));
}
