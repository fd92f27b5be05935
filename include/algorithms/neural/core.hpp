#pragma once

// The libtorch side of the networks, behind an interface of plain values:
// floats, shapes, names and the byte images of torch archives. Only the
// sources in src/algorithms/neural/core see libtorch; everything else (the
// models, their persistence, the factories) stays free of its headers.
//
// Errors of the tensor library reach the caller as std::runtime_error with
// the library's message (without its backtrace); std::length_error and
// std::invalid_argument pass unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ko::neural {

// Settings of one fully connected layer: linear map, activation, dropout.
struct LayerSettings {
    int32_t input_size = 0;
    int32_t output_size = 0;
    bool use_bias = true;
    double dropout = 0.0;
    std::string activation;
    // Indices of the layers whose output receives this layer's input.
    std::vector<int32_t> residual_connections;
};

// A feed-forward network: an input dropout, then a chain of layers with
// skip connections, a loss and an optimizer over all its parameters.
class FeedForward {
public:
    // An empty network whose input dropout has probability `input_dropout`
    // (the library refuses one outside [0, 1]).
    static std::unique_ptr<FeedForward> create(double input_dropout);
    virtual ~FeedForward() = default;

    // Appends a freshly initialised layer. An activation name outside the
    // table throws std::runtime_error "No such activation: NAME".
    virtual void add_layer(const LayerSettings& settings) = 0;
    // Appends a layer whose parameters come from `image` (the archive
    // layer_image wrote); an image that is not one of a layer of these
    // settings throws std::runtime_error.
    virtual void add_layer(const LayerSettings& settings, const std::string& image) = 0;
    // "No such loss function: NAME" for a name outside the loss table.
    virtual void set_loss(const std::string& name) = 0;
    // "No such optimizer: NAME" for a name outside the optimizer table; the
    // optimizer covers every parameter of the layers added so far.
    virtual void set_optimizer(const std::string& name, double learning_rate) = 0;
    // Restores the optimizer's state (step counts, moments) from `image`.
    virtual void load_optimizer_state(const std::string& image) = 0;

    virtual double input_dropout() const = 0;
    virtual std::string layer_image(std::size_t layer) const = 0;
    virtual std::string optimizer_image() const = 0;
    // Whether the parameters of layer `layer` of both networks are equal in
    // number, shape and value.
    virtual bool same_layer_parameters(std::size_t layer, const FeedForward& other) const = 0;
    // Every parameter of the network, flattened, in parameter order.
    virtual std::vector<float> parameters() const = 0;

    // Switches the dropout modules (the input dropout and each layer's) on
    // for training or off for prediction; nothing else changes mode.
    virtual void set_dropout_active(bool active) = 0;

    // The output for `rows` rows of `x` (row after row); its shape goes to
    // `shape`. Records no gradients.
    virtual std::vector<float> predict(std::span<const float> x, int64_t rows, std::vector<int64_t>& shape) = 0;
    // One optimizer step on the loss of the prediction for `rows` rows of x
    // against one target per row. The step is skipped, the parameters and the
    // optimizer's state left as they were, when the loss is not a finite number
    // or a gradient is not a finite number below 1e19 in magnitude (one that
    // large would overflow Adam's squared moments or the weights); returns
    // whether it was taken.
    virtual bool partial_fit(std::span<const float> x, int64_t rows, std::span<const float> y) = 0;
};

// The online network trained by hedge backpropagation: hidden layers with a
// classification head after each and one weight per head.
class HedgeNet {
public:
    // The first hidden layer is built whatever `layers` is; a negative
    // `layers` throws std::length_error.
    static std::unique_ptr<HedgeNet> create(int32_t features, int32_t layers, int32_t width, int32_t classes);
    // A network of these shapes with the head weights and parameters of the
    // images; images that are not of these shapes throw std::runtime_error.
    static std::unique_ptr<HedgeNet> load(int32_t features, int32_t layers, int32_t width, int32_t classes,
                                          const std::string& alpha_image,
                                          const std::vector<std::string>& hidden_images,
                                          const std::vector<std::string>& head_images);
    virtual ~HedgeNet() = default;

    // A deep copy: nothing shared with this network.
    virtual std::unique_ptr<HedgeNet> clone() const = 0;

    // One training step on one row with class `label` (truncated toward zero).
    // The step is skipped, the network left as it was, when a head's loss is
    // not a finite number (an overflowing forward pass, or the class -100 that
    // the loss ignores), a gradient is not a finite number below 1e19 in
    // magnitude, or a new weight or head weight would not be a finite number;
    // returns whether it was taken.
    virtual bool partial_fit(std::span<const float> x, float label, float b, float n, float alpha_floor) = 0;
    // The head-weighted sum of the heads' logits for each of the `rows` rows
    // of x: `classes` values per row, row after row.
    virtual std::vector<float> scores(std::span<const float> x, int64_t rows) const = 0;

    virtual std::vector<float> alpha() const = 0;
    // Every weight and bias, flattened: the hidden layers', then the heads'.
    virtual std::vector<float> parameters() const = 0;
    virtual std::string alpha_image() const = 0;
    virtual std::size_t hidden_count() const = 0;
    virtual std::size_t head_count() const = 0;
    virtual std::string hidden_image(std::size_t layer) const = 0;
    virtual std::string head_image(std::size_t head) const = 0;
    // Equal head weights, then equal parameters of every layer and head.
    virtual bool same_state(const HedgeNet& other) const = 0;
};

}  // namespace ko::neural
