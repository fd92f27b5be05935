#include "algorithms/neural/onn.hpp"
#include "common/work_per_record.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using ko::persist::fail;
using struct_pack::err_code;

}  // namespace

// ---- ONN ---------------------------------------------------------------------------------

ONN::ONN() = default;
ONN::~ONN() = default;

namespace {

// Sizes far above any online network's: a few hidden layers of tens to
// hundreds of units. Checked before anything is allocated. One step costs
// about as much as the network has weights (one forward and one backward
// pass over every layer), so their count bounds the cost of every call.
constexpr int kMaxHiddenLayers = 1024;
constexpr int kMaxUnits = 65536;
constexpr double kMaxWeights = 1 << 24;  // 64 MiB of single-precision weights

std::string number(float x) {
    std::ostringstream text;
    text << x;
    return text.str();
}

// The settings with which a network could never learn or predict are
// refused, naming the setting, its value and the values it takes.
void check_settings(int features, int L, int qtd, int classes, float b, float n, float s) {
    auto refuse = [](const std::string& what) { throw std::invalid_argument("ONN: " + what); };
    if (L > kMaxHiddenLayers)
        refuse("maxNumHiddenLayers must be at most " + std::to_string(kMaxHiddenLayers) + ", got " + std::to_string(L));
    if (qtd > kMaxUnits)
        refuse("qtdNeuronHiddenLayer must be at most " + std::to_string(kMaxUnits) + ", got " + std::to_string(qtd));
    if (classes > kMaxUnits)
        refuse("nClasses must be at most " + std::to_string(kMaxUnits) + ", got " + std::to_string(classes));
    // Without a head no call can run; hidden layers without units pass no
    // feature on; one class leaves every loss at 0.
    if (L < 1)
        refuse("maxNumHiddenLayers must be in [1, " + std::to_string(kMaxHiddenLayers) + "], got " + std::to_string(L));
    if (qtd < 1)
        refuse("qtdNeuronHiddenLayer must be in [1, " + std::to_string(kMaxUnits) + "], got " + std::to_string(qtd));
    if (classes < 2)
        refuse("nClasses must be in [2, " + std::to_string(kMaxUnits) + "], got " + std::to_string(classes));
    const double q = qtd, layers = L;
    // Weights and biases: the first hidden layer, the others, the heads.
    const double weights = (std::max(features, 0) + 1) * q + (layers - 1) * (q + 1) * q + layers * (q + 1) * classes;
    if (weights > kMaxWeights)
        refuse("maxNumHiddenLayers, qtdNeuronHiddenLayer and nClasses make " +
               std::to_string(static_cast<int64_t>(weights)) + " weights and biases, more than " +
               std::to_string(static_cast<int64_t>(kMaxWeights)));
    // A step multiplies the head weights by b^loss (NaN for b < 0) and moves
    // the layers by n times their gradients: with no or a backward step the
    // network never learns; a weight floor of s / L that is not a number
    // stops every step.
    if (!(std::isfinite(b) && b >= 0.0f)) refuse("b must be a finite number in [0, inf), got " + number(b));
    if (!(std::isfinite(n) && n > 0.0f)) refuse("n must be a finite number above 0, got " + number(n));
    if (!std::isfinite(s)) refuse("s must be a finite number, got " + number(s));
}

}  // namespace

ONN::ONN(int features_, int L, int qtd, int classes, float b_, float n_, float s)
    : features(features_),
      max_num_hidden_layers(L),
      qtd_neuron_hidden_layer(qtd),
      n_classes(classes),
      b(b_),
      n(n_),
      alpha_floor(s / static_cast<float>(L)) {
    check_settings(features, L, qtd, classes, b, n, s);
    core = ko::neural::HedgeNet::create(features, L, qtd, classes);
}

bool ONN::partial_fit(std::span<const float> x, float label) {
    if (!core) throw std::runtime_error("the network is not built");
    return core->partial_fit(x, label, b, n, alpha_floor);
}

std::vector<float> ONN::scores(std::span<const float> x, int64_t rows) const {
    if (!core) throw std::runtime_error("the network is not built");
    return core->scores(x, rows);
}

std::vector<int64_t> ONN::predict(std::span<const float> x, int64_t rows) const {
    const std::vector<float> s = scores(x, rows);
    const std::size_t width = rows > 0 ? s.size() / static_cast<std::size_t>(rows) : 0;
    std::vector<int64_t> classes;
    for (std::size_t at = 0; width > 0 && at + width <= s.size(); at += width)
        classes.push_back(std::max_element(s.begin() + static_cast<std::ptrdiff_t>(at),
                                           s.begin() + static_cast<std::ptrdiff_t>(at + width)) -
                          (s.begin() + static_cast<std::ptrdiff_t>(at)));
    return classes;
}

std::vector<float> ONN::alpha() const { return core ? core->alpha() : std::vector<float>{}; }

std::vector<float> ONN::parameters() const { return core ? core->parameters() : std::vector<float>{}; }

void ONN::save_state() {
    if (!core) return;
    alpha_state = core->alpha_image();
    hidden_layers_state.clear();
    for (std::size_t i = 0; i < core->hidden_count(); ++i) hidden_layers_state.push_back(core->hidden_image(i));
    output_layers_state.clear();
    for (std::size_t i = 0; i < core->head_count(); ++i) output_layers_state.push_back(core->head_image(i));
}

void ONN::load_state() {
    // Short layer images are refused before the tensor library reads any.
    if (max_num_hidden_layers < 0 || features < 0 || qtd_neuron_hidden_layer < 0 || n_classes < 0)
        fail(err_code::invalid_buffer);
    const std::size_t hidden = static_cast<std::size_t>(max_num_hidden_layers > 0 ? max_num_hidden_layers : 1);
    if (hidden_layers_state.size() != hidden ||
        output_layers_state.size() != static_cast<std::size_t>(max_num_hidden_layers))
        fail(err_code::invalid_buffer);
    try {
        core = ko::neural::HedgeNet::load(features, max_num_hidden_layers, qtd_neuron_hidden_layer, n_classes,
                                          alpha_state, hidden_layers_state, output_layers_state);
    } catch (const std::exception&) {
        fail(err_code::invalid_buffer);
    }
    alpha_state.clear();
    hidden_layers_state.clear();
    output_layers_state.clear();
}

bool ONN::same_network(const ONN& other) const {
    if (features != other.features || max_num_hidden_layers != other.max_num_hidden_layers ||
        qtd_neuron_hidden_layer != other.qtd_neuron_hidden_layer || n_classes != other.n_classes)
        return false;
    if (!(b == other.b) || !(n == other.n) || !(alpha_floor == other.alpha_floor)) return false;
    if (!core || !other.core) return !core && !other.core;
    return core->same_state(*other.core);
}

// ---- ONNModel ------------------------------------------------------------------------------

ONNModel::ONNModel(const int& n_numeric, const config::ONNConfig& config)
    : network(n_numeric, config.max_num_hidden_layers(), config.qtd_neuron_hidden_layer(), config.n_classes(),
              config.has_b() ? config.b() : 0.99f, config.has_n() ? config.n() : 0.01f,
              config.has_s() ? config.s() : 0.2f) {
    dims.numeric_count = n_numeric;
}

void ONNModel::check_record_shape(const record_shape& shape, bool learning) const {
    require_shape(get_dimensions(), shape);
    refuse_values(shape, shape.numeric, refused_values::not_finite, "ONNModel");
    if (learning) check_label(shape.label);
}

void ONNModel::check_label(float label) const {
    // Labels become class indices by truncation toward zero.
    if (label > -1.0f && label < static_cast<float>(network.n_classes)) return;
    std::ostringstream text;
    text << "ONNModel: class label " << label << " is outside [0, " << std::max(network.n_classes, 0) << ")";
    throw std::invalid_argument(text.str());
}

double ONNModel::work_per_call() const {
    // Hidden layer 1 over the features, each later one over the one before,
    // and a head of n_classes over each hidden layer.
    const double f = network.features, h = network.qtd_neuron_hidden_layer, l = network.max_num_hidden_layers;
    const double weights = (f + 1) * h + std::max(l - 1, 0.0) * (h + 1) * h + l * (h + 1) * network.n_classes;
    return 1.0 + weights / ko::kWeightsPerWorkUnit;
}

void ONNModel::learn_prechecked(const input_data& record) {
    // A skipped step (a loss, gradient or weight out of range) leaves the network as it was.
    (void)network.partial_fit(record.numeric, record.label);
}

void ONNModel::predict_prechecked(const input_data& record, output::Output& result) {
    const std::vector<float> logits = network.scores(record.numeric, 1);
    if (logits.empty()) throw std::runtime_error("ONN: the network scores no class");
    const auto best = std::max_element(logits.begin(), logits.end()) - logits.begin();
    // The class probabilities are the softmax of the same weighted logits.
    const double top = logits[static_cast<std::size_t>(best)];
    std::vector<double> e(logits.size());
    double total = 0.0;
    for (std::size_t i = 0; i < logits.size(); ++i) total += e[i] = std::exp(static_cast<double>(logits[i]) - top);
    result.set_score(static_cast<float>(best));
    result.set_predicted_class(static_cast<int32_t>(best));
    result.clear_class_probabilities();
    for (const double v : e) result.add_class_probabilities(static_cast<float>(v / total));
}

void ONNModel::deserialize_hooks() {
    network.load_state();
    if (dims.numeric_count != -1 && dims.numeric_count != network.features) fail(err_code::invalid_buffer);
}

bool ONNModel::operator==(const Model& other) const {
    const auto* that = dynamic_cast<const ONNModel*>(&other);
    return that != nullptr && network.same_network(that->network);
}
