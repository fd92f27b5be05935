#include "algorithms/neural/nn.hpp"
#include "common/work_per_record.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace {

using ko::persist::fail;
using struct_pack::err_code;

// Labels of the losses that compare them with the outputs stay below this in
// magnitude: the square of the difference of one and a moderate output is
// then a float.
constexpr float kLargestLabel = 1e19f;

std::string label_text(float label) {
    std::ostringstream text;
    text << label;
    return text.str();
}

// Sizes far above any streaming network's, checked before anything is
// allocated. A training step costs about batch_size times the weights in
// multiply-adds and keeps batch_size times the values of every layer for the
// backward pass; both are bounded, so that no call at the limits runs for
// more than about a second on one core or asks for more than a few hundred
// MiB.
constexpr int64_t kMaxLayers = 1024;
constexpr int64_t kMaxWidth = 65536;
constexpr int64_t kMaxBatch = 65536;
constexpr int64_t kMaxSkips = 4096;                 // skip connections of all layers together
constexpr int64_t kMaxWeights = int64_t{1} << 23;   // weights and biases: 32 MiB, 96 MiB with Adam's moments
constexpr int64_t kMaxStepValues = int64_t{1} << 24;  // batch_size x the values of one row in all layers
constexpr int64_t kMaxStepWork = int64_t{1} << 29;    // batch_size x weights

[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument(what); }

std::string range(int64_t low, int64_t high) {
    std::ostringstream text;
    text << '[' << low << ", " << high << ']';
    return text.str();
}

}  // namespace

NN::Sizes NN::sizes_of(const config::NeuralNetworkConfig& config, int n_numeric) {
    Sizes sizes;
    const int L = config.layers_size();
    int64_t in = std::max(n_numeric, 0);
    sizes.values = in;
    for (int i = 0; i < L; ++i) {
        const auto& entry = config.layers(i);
        if (!entry.has_output_size()) break;  // refused by the construction, which names it
        const int64_t out = entry.output_size();
        const bool bias = entry.has_use_bias() ? entry.use_bias() : true;
        sizes.weights += (in + (bias ? 1 : 0)) * out;
        sizes.values += out + in * entry.residual_connections_size();
        sizes.skips += entry.residual_connections_size();
        sizes.outputs = out;
        in = out;
    }
    return sizes;
}

int64_t NN::largest_step(const Sizes& sizes) {
    return std::min({kMaxBatch, kMaxStepValues / std::max<int64_t>(sizes.values, 1),
                     kMaxStepWork / std::max<int64_t>(sizes.weights, 1)});
}

void NN::check_settings(const config::NeuralNetworkConfig& config, int n_numeric) {
    const int L = config.layers_size();
    // Without a layer the network has no weight to learn.
    if (L < 1 || L > kMaxLayers)
        refuse("layers must hold " + range(1, kMaxLayers) + " layers, got " + std::to_string(L));
    for (int i = 0; i < L; ++i) {
        const auto& entry = config.layers(i);
        if (entry.has_output_size() && (entry.output_size() < 1 || entry.output_size() > kMaxWidth))
            refuse("layers[" + std::to_string(i) + "].output_size must be in " + range(1, kMaxWidth) + ", got " +
                   std::to_string(entry.output_size()));
        // A dropout of 1 zeroes every value the layer passes on while training,
        // so nothing before it learns (the last layer's dropout is not used).
        if (i < L - 1 && entry.has_dropout() && entry.dropout() == 1.0f)
            refuse("layers[" + std::to_string(i) + "].dropout must be in [0, 1), got 1");
    }
    const Sizes sizes = sizes_of(config, n_numeric);
    if (sizes.skips > kMaxSkips)
        refuse("layers hold " + std::to_string(sizes.skips) + " residual_connections, more than " +
               std::to_string(kMaxSkips));
    if (sizes.weights > kMaxWeights)
        refuse("layers make " + std::to_string(sizes.weights) + " weights, more than " + std::to_string(kMaxWeights));
    const int64_t batch = config.has_batch_size() ? config.batch_size() : 64;
    const int64_t largest = largest_step(sizes);
    if (batch > largest)
        refuse("batch_size must be in " + range(1, largest) + " for these layers, got " + std::to_string(batch));
    if (config.has_dropout() && config.dropout() == 1.0f) refuse("dropout must be in [0, 1), got 1");
    if (config.has_learning_rate() && (config.learning_rate() == 0.0f || std::isinf(config.learning_rate())))
        refuse("learning_rate must be a finite number above 0, got " + label_text(config.learning_rate()));
    // The class losses need two outputs or more (one class leaves every loss
    // at 0); binary cross-entropy compares one output with the label.
    const std::string loss = config.has_loss_function() ? config.loss_function() : "mse";
    if ((loss == "cross_entropy" || loss == "nll") && sizes.outputs == 1)
        refuse("loss_function " + loss + " needs 2 outputs or more (the last layer's output_size), got 1");
    if (loss == "bce" && sizes.outputs > 1)
        refuse("loss_function bce needs 1 output (the last layer's output_size), got " +
               std::to_string(sizes.outputs));
}

// ---- NN ----------------------------------------------------------------------------------

NN::NN() = default;
NN::NN(NN&&) noexcept = default;
NN& NN::operator=(NN&&) noexcept = default;
NN::~NN() = default;

NN::NN(const config::NeuralNetworkConfig& config, int n_numeric) {
    core = ko::neural::FeedForward::create(config.has_dropout() ? config.dropout() : 0.0);
    check_settings(config, n_numeric);
    const int L = config.layers_size();
    int32_t in = n_numeric;
    for (int i = 0; i < L; ++i) {
        const auto& entry = config.layers(i);
        if (i > 0 && entry.has_input_size() && entry.input_size() != in)
            throw std::runtime_error("A layer's input size must match it's previous layer's output size");
        if (!entry.has_output_size()) throw std::runtime_error("Every layer must specify output size");
        NN_layer layer;
        layer.input_size = in;
        layer.output_size = entry.output_size();
        layer.use_bias = entry.has_use_bias() ? entry.use_bias() : true;
        layer.activation = entry.has_activation() ? entry.activation() : "none";
        layer.dropout = i == L - 1 ? 0.0 : (entry.has_dropout() ? static_cast<double>(entry.dropout()) : 0.0);
        for (const int32_t j : entry.residual_connections()) {
            if (j < 0 || j >= L)
                throw std::invalid_argument("Residual connection of layer #" + std::to_string(i) +
                                            " names no layer: #" + std::to_string(j));
            if (config.layers(j).output_size() != in)
                throw std::runtime_error("Input size of layer #" + std::to_string(i) +
                                         " doesn't match output size of layer #" + std::to_string(j));
            layer.residual_connections.push_back(j);
        }
        core->add_layer(layer.settings());
        in = layer.output_size;
        layers.push_back(std::move(layer));
    }
    loss_function = config.has_loss_function() ? config.loss_function() : "mse";
    core->set_loss(loss_function);
    learning_rate = config.has_learning_rate() ? static_cast<double>(config.learning_rate()) : 0.01;
    optimizer = config.has_optimizer() ? config.optimizer() : "sgd";
    batch_size = config.has_batch_size() ? config.batch_size() : 64;
    // A mini-batch of fewer than one record would never fill.
    if (batch_size < 1)
        throw std::invalid_argument("batch_size must be at least 1, got " + std::to_string(batch_size));
    core->set_optimizer(optimizer, learning_rate);
    dropout = core->input_dropout();
}

std::vector<float> NN::predict(std::span<const float> x, int64_t rows, std::vector<int64_t>& shape) {
    if (!core) throw std::runtime_error("the network is not built");
    return core->predict(x, rows, shape);
}

bool NN::partial_fit(std::span<const float> x, int64_t rows, std::span<const float> y) {
    if (!core) throw std::runtime_error("the network is not built");
    return core->partial_fit(x, rows, y);
}

void NN::set_dropout_active(bool active) {
    if (core) core->set_dropout_active(active);
}

void NN::serialize_members() {
    if (!core) return;  // an unloaded network keeps what it holds
    dropout = core->input_dropout();
    layer_states.clear();
    for (std::size_t i = 0; i < layers.size(); ++i) {
        NN_layer stored = layers[i];
        stored.seq_state = core->layer_image(i);
        layer_states.push_back(ko::persist::to_bytes(stored));
    }
    optimizer_state = core->optimizer_image();
}

void NN::persist_loaded() const {
    if (!(learning_rate >= 0.0) || !std::isfinite(learning_rate)) fail(err_code::invalid_buffer);
    if (!(dropout >= 0.0 && dropout <= 1.0)) fail(err_code::invalid_buffer);
}

void NN::deserialize_hooks() {
    auto built = ko::neural::FeedForward::create(dropout);
    std::vector<NN_layer> loaded;
    const std::size_t L = layer_states.size();
    for (std::size_t i = 0; i < L; ++i) {
        NN_layer layer;
        ko::persist::load_into(layer_states[i], layer);
        // Settings no constructor writes: a chain that does not join up, a
        // dropout outside [0, 1], a skip connection to a missing layer.
        if (layer.input_size < 0 || layer.output_size < 0) fail(err_code::invalid_buffer);
        if (i > 0 && layer.input_size != loaded.back().output_size) fail(err_code::invalid_buffer);
        if (!(layer.dropout >= 0.0 && layer.dropout <= 1.0)) fail(err_code::invalid_buffer);
        for (const int32_t j : layer.residual_connections)
            if (j < 0 || static_cast<std::size_t>(j) >= L) fail(err_code::invalid_buffer);
        built->add_layer(layer.settings(), layer.seq_state);
        layer.seq_state.clear();
        loaded.push_back(std::move(layer));
    }
    for (std::size_t i = 0; i < L; ++i)
        for (const int32_t j : loaded[i].residual_connections)
            if (loaded[static_cast<std::size_t>(j)].output_size != loaded[i].input_size)
                fail(err_code::invalid_buffer);
    built->set_optimizer(optimizer, learning_rate);
    built->load_optimizer_state(optimizer_state);
    built->set_loss(loss_function);
    layer_states.clear();
    optimizer_state.clear();
    layers = std::move(loaded);
    core = std::move(built);
}

int64_t NN::largest_mini_batch() const {
    Sizes sizes;
    sizes.values = layers.empty() ? 0 : layers.front().input_size;
    for (const NN_layer& layer : layers) {
        sizes.weights += (int64_t{layer.input_size} + (layer.use_bias ? 1 : 0)) * layer.output_size;
        sizes.values += layer.output_size + int64_t{layer.input_size} * static_cast<int64_t>(layer.residual_connections.size());
    }
    return largest_step(sizes);
}

std::vector<float> NN::parameters() const { return core ? core->parameters() : std::vector<float>{}; }

bool NN::same_network(const NN& other) const {
    if (std::abs(learning_rate - other.learning_rate) > 1e-5) return false;
    if (optimizer != other.optimizer || loss_function != other.loss_function) return false;
    const double mine = core ? core->input_dropout() : dropout;
    const double theirs = other.core ? other.core->input_dropout() : other.dropout;
    if (std::abs(mine - theirs) > 1e-5) return false;
    if (layers.size() != other.layers.size()) return false;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const NN_layer& a = layers[i];
        const NN_layer& b = other.layers[i];
        if (a.input_size != b.input_size || a.output_size != b.output_size || a.use_bias != b.use_bias ||
            a.dropout != b.dropout || a.activation != b.activation)
            return false;
        if (!core || !other.core || !core->same_layer_parameters(i, *other.core)) return false;
    }
    return batch_size == other.batch_size;
}

// ---- NNModel -------------------------------------------------------------------------------

NNModel::NNModel(const config::NeuralNetworkConfig& config, int n_numeric) : network(config, n_numeric) {
    dims.numeric_count = n_numeric;
}

int64_t NNModel::output_count() const {
    return network.layers.empty() ? dims.numeric_count : network.output_width();
}

int32_t NNModel::class_count() const {
    const int64_t outputs = output_count();
    return outputs > 1 ? static_cast<int32_t>(std::min<int64_t>(outputs, std::numeric_limits<int32_t>::max()))
                       : ko::kNoClasses;
}

void NNModel::check_record_shape(const record_shape& shape, bool learning) const {
    require_shape(get_dimensions(), shape);
    refuse_values(shape, shape.numeric, refused_values::not_finite, "NNModel");
    if (learning) check_label(shape.label);
}

void NNModel::check_label(float label) const {
    if (network.takes_classes()) {
        const int64_t classes = output_count();
        if (label > -1.0f && label < static_cast<float>(classes)) return;
        throw std::invalid_argument("NNModel: class label " + label_text(label) + " is outside [0, " +
                                    std::to_string(std::max<int64_t>(classes, 0)) + ")");
    }
    if (std::abs(label) < kLargestLabel) return;  // false for NaN
    throw std::invalid_argument("NNModel: the label must be a finite number below 1e19 in magnitude, got " +
                                label_text(label));
}

double NNModel::work_per_call() const {
    double weights = 0.0;
    for (const NN_layer& layer : network.layers)
        weights += (static_cast<double>(layer.input_size) + 1.0) * static_cast<double>(layer.output_size);
    return 1.0 + weights / ko::kWeightsPerWorkUnit;
}

void NNModel::learn_prechecked(const input_data& record) {
    batch_buffer.push_back(record);
    // A stored batch size below 1 trains record by record.
    const std::size_t full = static_cast<std::size_t>(std::max<int32_t>(network.batch_size, 1));
    if (batch_buffer.size() < full) return;
    std::vector<input_data> batch = std::move(batch_buffer);
    batch_buffer.clear();
    // A failing step drops its mini-batch: it must not be kept, grown and saved.
    learn_many(batch);
}

void NNModel::learn_many(const std::vector<input_data>& records) {
    if (records.empty()) return;
    // One step on more records than the limits let a mini-batch hold would
    // cost more than the network allows.
    if (const int64_t largest = network.largest_mini_batch(); static_cast<int64_t>(records.size()) > largest)
        throw std::invalid_argument("NNModel: one step takes at most " + std::to_string(largest) + " records, got " +
                                    std::to_string(records.size()));
    const std::size_t width = records.front().numeric.size();
    for (const input_data& r : records) {
        if (r.numeric.size() != width)
            throw std::invalid_argument("the records of a mini-batch have different numbers of numeric values");
        check_record(r, true);
    }
    train_on(records);
}

void NNModel::train_on(const std::vector<input_data>& records) {
    const std::size_t width = records.front().numeric.size();
    std::vector<float> x;
    x.reserve(records.size() * width);
    std::vector<float> y;
    y.reserve(records.size());
    for (const input_data& r : records) {
        x.insert(x.end(), r.numeric.begin(), r.numeric.end());
        y.push_back(r.label);
    }
    network.set_dropout_active(true);
    // A skipped step (a loss or gradient out of range) leaves the network as it was.
    (void)network.partial_fit(x, static_cast<int64_t>(records.size()), y);
}

void NNModel::predict_prechecked(const input_data& record, output::Output& result) {
    network.set_dropout_active(false);
    std::vector<int64_t> shape;
    const std::vector<float> p = network.predict(record.numeric, 1, shape);
    if (p.empty()) return;  // a network without outputs says nothing
    if (p.size() == 1) {
        result.set_score(p.front());
        return;
    }
    result.clear_class_probabilities();
    for (const float v : p) result.add_class_probabilities(v);
    result.set_score(p.back());
    result.set_predicted_class(static_cast<int32_t>(std::max_element(p.begin(), p.end()) - p.begin()));
}

void NNModel::persist_loaded() const {
    // The width comes from the model's dimensions; the network checks its own.
    if (dims.numeric_count < -1) fail(err_code::invalid_buffer);
}

void NNModel::deserialize_hooks() {
    try {
        network.deserialize_hooks();
    } catch (const ko::persist::load_error&) {
        throw;
    } catch (const std::exception&) {
        // A stored network the tensor library or the tables cannot take.
        fail(err_code::invalid_buffer);
    }
    // The network's input width must be the width the model accepts.
    const int32_t width = network.input_width();
    if (width >= 0 && dims.numeric_count != width) fail(err_code::invalid_buffer);
}

bool NNModel::operator==(const Model& other) const {
    const auto* that = dynamic_cast<const NNModel*>(&other);
    return that != nullptr && network.same_network(that->network);
}
