#include "algorithms/onnx/onnx.hpp"

#include <Python.h>
// GCC sees numpy's array header through a PyObject and warns of a read past it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <pybind11/numpy.h>
#pragma GCC diagnostic pop
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/diagnostics.hpp"
#include "common/kolvane_config.hpp"
#include "common/persist/err_code.hpp"
#include "data_store/obj_store.hpp"
#include "python_host/interpreter.hpp"

namespace py = pybind11;

// Hidden like the pybind11 types it holds.
struct __attribute__((visibility("hidden"))) ONNXModel::Runtime {
    py::object session;
    py::object input_name;    // str
    py::object output_names;  // list of str
    py::object run;           // the session's bound run method
    std::vector<py::ssize_t> shape;
};

namespace {

constexpr const char* kBucket = "model-store";
// The largest element count of the input tensor (laid over the record's
// values: a count) or of all outputs together.
constexpr int64_t kMaxCount = std::numeric_limits<int32_t>::max();
// Memory: what one prediction's outputs hold, all together: each value as
// the runtime returns it (its element's bytes) and as a float of the result.
// 2^30 bytes take 2^27 float values, and a prediction at the limit peaks at
// some 1.6 GB (measured: the runtime's own buffers come on top). Read from
// Python, the result's values become a list of floats, some 40 bytes a value
// more (5.1 GB at the limit), or MemoryError when Python finds no memory for
// them (src/pellary/pellary.cpp).
constexpr int64_t kMaxOutputBytes = int64_t{1} << 30;
constexpr int64_t kResultBytesPerValue = sizeof(float);

// True when Python objects may be released now: an interpreter runs and is
// not shutting down.
bool python_alive() { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

// Element j of an output array as a float (integers converted, doubles
// rounded; other element types give 0).
float element_as_float(const py::array& a, py::ssize_t j) {
    const py::dtype dt = a.dtype();
    const char kind = dt.kind();
    const py::ssize_t size = dt.itemsize();
    const char* p = static_cast<const char*>(a.data()) + j * size;
    auto read = [p]<class V>(V) {
        V v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<float>(v);
    };
    if (kind == 'f') {
        if (size == 4) return read(float{});
        if (size == 8) return read(double{});
        return 0.0f;
    }
    if (kind == 'i') {
        switch (size) {
            case 1: return read(int8_t{});
            case 2: return read(int16_t{});
            case 4: return read(int32_t{});
            case 8: return read(int64_t{});
        }
        return 0.0f;
    }
    if (kind == 'u') {
        switch (size) {
            case 1: return read(uint8_t{});
            case 2: return read(uint16_t{});
            case 4: return read(uint32_t{});
            case 8: return read(uint64_t{});
        }
    }
    return 0.0f;
}

// A declared dimension: an int, or a symbolic name / None (counted as -1).
int64_t declared_dim(const py::handle& d) {
    if (py::isinstance<py::int_>(d)) return d.cast<int64_t>();
    return -1;
}

// Runs `call`, a call into ONNX Runtime made under the interpreter lock.
// The runtime raises exception classes of its own (InvalidProtobuf, Fail,
// InvalidArgument, ...), which a caller of the engine could not catch as the
// engine's errors: they leave as std::runtime_error (RuntimeError in Python)
// carrying the class name and the runtime's text. MemoryError, and what is
// not an Exception at all (KeyboardInterrupt), go on unchanged.
template <class Call>
decltype(auto) in_runtime(Call&& call) {
    try {
        return call();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception)) throw;
        const auto name = py::str(e.type().attr("__name__"));
        const auto text = py::str(e.value());
        auto utf8 = [](const py::str& s) {
            return py::bytes(s.attr("encode")("utf-8", "backslashreplace")).cast<std::string>();
        };
        throw std::runtime_error("ONNXModel: " + utf8(name) + ": " + utf8(text));
    }
}

bool is_tensor(const py::handle& node_arg) {
    return py::str(node_arg.attr("type")).cast<std::string>().rfind("tensor(", 0) == 0;
}

// The bytes of one element of a tensor of this type ("tensor(float)"); 8 for
// an element type of no fixed size.
int64_t element_bytes(const py::handle& node_arg) {
    const std::string type = py::str(node_arg.attr("type")).cast<std::string>();
    for (const auto& [name, bytes] : {std::pair<const char*, int64_t>{"tensor(bool)", 1}, {"tensor(int8)", 1},
                                      {"tensor(uint8)", 1}, {"tensor(int16)", 2}, {"tensor(uint16)", 2},
                                      {"tensor(float16)", 2}, {"tensor(bfloat16)", 2}, {"tensor(float)", 4},
                                      {"tensor(int32)", 4}, {"tensor(uint32)", 4}})
        if (type == name) return bytes;
    return 8;
}

}  // namespace

ONNXModel::ONNXModel() = default;

ONNXModel::ONNXModel(const std::string& source, bool is_model_data) {
    try {
        if (is_model_data) {
            model_data = source;
            create_session(model_data);
            initializeSessionInfo();
        } else {
            model_save_name = source;
            initializeEverything();
        }
    } catch (...) {
        release_runtime();
        throw;
    }
}

ONNXModel::ONNXModel(const ONNXModel& other)
    : ONNXModel(other.model_data.empty() ? other.model_save_name : other.model_data, !other.model_data.empty()) {}

ONNXModel* ONNXModel::fromModelData(const std::string& model_data) {
    auto built = std::make_unique<ONNXModel>(model_data, true);
    built->refuse_unusable();
    return built.release();
}

ONNXModel* ONNXModel::fromModelName(const std::string& model_save_name) {
    auto built = std::make_unique<ONNXModel>(model_save_name, false);
    built->refuse_unusable();
    return built.release();
}

void ONNXModel::refuse_unusable() const {
    // The record's values are handed over as floats: the runtime refuses
    // them for an input of any other element type, at every prediction.
    if (input_type != "tensor(float)")
        throw std::invalid_argument("ONNXModel takes a model whose input is a tensor(float), this one's is " +
                                    input_type);
    // Outputs that hold no value leave every result empty.
    if (output_size < 1)
        throw std::invalid_argument("ONNXModel takes a model whose outputs hold 1 value or more, this one's hold " +
                                    std::to_string(output_size));
}

ONNXModel::~ONNXModel() { release_runtime(); }

void ONNXModel::release_runtime() noexcept {
    if (runtime == nullptr) return;
    if (python_alive()) {
        py::gil_scoped_acquire gil;
        delete runtime;
    } else {
        // Without a working interpreter the references are let go of, not released.
        runtime->session.release();
        runtime->input_name.release();
        runtime->output_names.release();
        runtime->run.release();
        delete runtime;
    }
    runtime = nullptr;
}

void ONNXModel::create_session(const std::string& bytes) {
    ko::python::ensure_interpreter();
    py::gil_scoped_acquire gil;
    py::object session = in_runtime([&] {
        py::module_ ort = py::module_::import("onnxruntime");
        py::list providers;
        providers.append("CPUExecutionProvider");
        // One thread per run, in the caller's thread, like the other engines;
        // the runtime's own lines only for errors (its failures raise anyway).
        py::object options = ort.attr("SessionOptions")();
        options.attr("intra_op_num_threads") = 1;
        options.attr("inter_op_num_threads") = 1;
        options.attr("log_severity_level") = 3;
        return ort.attr("InferenceSession")(py::bytes(bytes), py::arg("sess_options") = options,
                                            py::arg("providers") = providers, py::arg("enable_fallback") = 0);
    });
    if (runtime == nullptr) runtime = new Runtime();
    runtime->session = std::move(session);
}

void ONNXModel::initializeEverything() {
    if (!model_data.empty()) {
        create_session(model_data);
        initializeSessionInfo();
        return;
    }
    KolvaneConfig& config = KolvaneConfig::get_instance();
    ObjectStoreConfig store_config;
    store_config.access_key = config.s3_access_key_id;
    store_config.use_ssl = config.s3_use_ssl;
    store_config.secret_key = config.s3_secret_access_key;
    store_config.endpoint = config.s3_endpoint;
    auto store = std::make_shared<const ObjectStore>(store_config);
    std::ostringstream bytes;
    const absl::Status status = store->get_object(kBucket, "onnx/" + model_save_name, bytes);
    if (!status.ok()) ko::diag::line(ko::diag::Channel::err, "Model doesn't exist " + model_save_name);
    create_session(bytes.str());
    initializeSessionInfo();
}

void ONNXModel::initializeSessionInfo() {
    py::gil_scoped_acquire gil;
    py::object session = runtime->session;
    py::list inputs = session.attr("get_inputs")();
    py::list outputs = session.attr("get_outputs")();
    if (py::len(inputs) != 1)
        throw std::invalid_argument("ONNXModel takes a model with exactly one input, this one has " +
                                    std::to_string(py::len(inputs)));
    for (const py::handle& input : inputs) {
        if (!is_tensor(input)) throw std::invalid_argument("ONNXModel takes a model whose input is a tensor");
        input_names.push_back(input.attr("name").cast<std::string>());
        input_type = py::str(input.attr("type")).cast<std::string>();
        input_shape.clear();
        for (const py::handle& d : input.attr("shape")) input_shape.push_back(declared_dim(d));
    }
    int64_t elements = 1;
    for (int64_t& d : input_shape) {
        if (d < 0) d = 1;
        elements *= d;
        if (elements > kMaxCount) throw std::invalid_argument("ONNXModel: the model's input is too large");
    }
    int64_t total = 0;
    double bytes = 0.0;
    std::vector<int64_t> counts;
    for (const py::handle& output : outputs) {
        if (!is_tensor(output)) throw std::invalid_argument("ONNXModel takes a model whose outputs are tensors");
        output_names.push_back(output.attr("name").cast<std::string>());
        int64_t product = 1;
        for (const py::handle& d : output.attr("shape")) {
            const int64_t v = declared_dim(d);
            if (v >= 0) product *= v;
            if (product > kMaxCount) throw std::invalid_argument("ONNXModel: the model's outputs are too large");
        }
        total += product;
        counts.push_back(product);
        if (total > kMaxCount) throw std::invalid_argument("ONNXModel: the model's outputs are too large");
        bytes += static_cast<double>(product) * static_cast<double>(element_bytes(output) + kResultBytesPerValue);
    }
    if (bytes > static_cast<double>(kMaxOutputBytes))
        throw std::invalid_argument("ONNXModel: the model's outputs are too large: " + std::to_string(total) +
                                    " values would take " + std::to_string(static_cast<long long>(bytes)) +
                                    " bytes with their results, more than " + std::to_string(kMaxOutputBytes));
    output_size += static_cast<int32_t>(total);
    if (counts.size() == 2 && counts.front() == 1)
        class_values = static_cast<int32_t>(counts.back());
    else
        class_values = total > 1 ? static_cast<int32_t>(total) : 0;

    runtime->input_name = py::str(input_names.front());
    py::list names;
    for (const std::string& name : output_names) names.append(name);
    runtime->output_names = names;
    runtime->run = session.attr("run");
    runtime->shape.assign(input_shape.begin(), input_shape.end());
}

std::size_t ONNXModel::input_count() const {
    std::size_t n = 1;
    for (int64_t d : input_shape) n *= static_cast<std::size_t>(d);
    return n;
}

void ONNXModel::check_record_shape(const record_shape& shape, bool learning) const {
    if (runtime == nullptr) throw std::runtime_error("ONNXModel has no session");
    require_count(static_cast<int32_t>(input_count()), shape.numeric, "numeric");
    Model::check_record_shape(shape, learning);
}

void ONNXModel::predict_prechecked(const input_data& record, output::Output& result) {
    if (runtime == nullptr) throw std::runtime_error("ONNXModel has no session");
    // The input tensor is laid over the record's values as they are now: a
    // record of another width would be read past its end (whatever checked
    // it before may have seen it before something in front changed it).
    require_count(static_cast<int32_t>(input_count()), record.numeric.size(), "numeric");
    py::gil_scoped_acquire gil;
    // The record's values, borrowed (no copy): the runtime only reads its
    // inputs, and the array does not outlive this call.
    std::vector<py::ssize_t> strides(runtime->shape.size());
    py::ssize_t step = sizeof(float);
    for (std::size_t k = strides.size(); k-- > 0;) {
        strides[k] = step;
        step *= runtime->shape[k];
    }
    py::array input(py::dtype::of<float>(), runtime->shape, strides, const_cast<float*>(record.numeric.data()),
                    py::none());
    py::dict feed;
    feed[runtime->input_name] = input;
    // The run may raise anything (a KeyboardInterrupt that was pending, an
    // error of the runtime), and so may the reading of its outputs: the
    // answer is put together aside and goes into `result` only whole.
    py::list values = in_runtime([&] { return runtime->run(runtime->output_names, feed); });

    output::Output answer = result;
    const int32_t T = output_size;
    for (const py::handle& value : values) {
        py::array a = py::array::ensure(value, py::array::c_style);
        if (!a) throw std::runtime_error("ONNXModel: an output that is not a tensor");
        const py::ssize_t n = a.size();
        for (py::ssize_t j = 0; j < n; ++j) {
            const float v = element_as_float(a, j);
            if (T > 1)
                answer.add_class_probabilities(v);
            else if (T == 1)
                answer.set_score(v);
        }
    }
    if (T > 1 && answer.class_probabilities_size() >= T) answer.set_score(answer.class_probabilities(T - 1));
    result.Swap(&answer);
}

void ONNXModel::class_answer(output::Output& answer) const {
    if (class_values < 1) return;
    auto* p = answer.mutable_class_probabilities();
    if (p->size() > class_values) p->erase(p->begin(), p->begin() + (p->size() - class_values));
    // The first largest; a NaN never wins.
    int best = 0;
    for (int j = 1; j < p->size(); ++j)
        if (p->Get(j) > p->Get(best) || (std::isnan(p->Get(best)) && !std::isnan(p->Get(j)))) best = j;
    answer.set_predicted_class(best);
}

void ONNXModel::persist_loaded() const {
    if (model_data.empty() && model_save_name.empty())
        throw std::runtime_error("invalid ONNXModel state: neither model bytes nor a model name");
}

void ONNXModel::deserialize_hooks() {
    // A stored model that cannot be set up again is a failed load; the cause
    // goes to standard error.
    try {
        initializeEverything();
    } catch (const ko::persist::load_error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        ko::diag::line(ko::diag::Channel::err, std::string("ONNXModel: cannot set up the stored model: ") + e.what());
        ko::persist::fail(struct_pack::err_code::invalid_buffer);
    }
}
