#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/neural/core.hpp"
#include "common/model.hpp"
#include "config.pb.h"

// One fully connected layer of a configurable network as it is stored: its
// settings and, between a save and the next load, the archive of its modules
// (linear map "0", activation "1", dropout "2"). A stored layer is a buffer of
// its own, with its own type id.
struct NN_layer {
    int32_t input_size = 0;
    int32_t output_size = 0;
    bool use_bias = false;
    double dropout = 0.0;
    std::string activation;
    std::vector<int32_t> residual_connections;  // layers whose output receives this layer's input
    std::string seq_state;

    KO_PERSIST_RECORD(NN_layer, &NN_layer::input_size, &NN_layer::output_size, &NN_layer::use_bias,
                      &NN_layer::dropout, &NN_layer::activation, &NN_layer::residual_connections,
                      &NN_layer::seq_state);

    ko::neural::LayerSettings settings() const {
        return {input_size, output_size, use_bias, dropout, activation, residual_connections};
    }
};

// A feed-forward network built from a NeuralNetworkConfig: an input dropout,
// then a chain of layers (linear map, activation, dropout) with optional skip
// connections from a layer's input to the output of the same or a later
// layer. Trained one mini-batch per partial_fit, by the named loss and
// optimizer. Stored inside its model; the live modules and the optimizer
// state travel in the string members between serialize_members and
// deserialize_hooks.
class NN {
public:
    // Empty, for the loader: no layers, no optimizer, no loss.
    NN();
    // Throws std::runtime_error, in this order: the input dropout outside
    // [0, 1] (the tensor library's message), then per layer "A layer's input
    // size must match it's previous layer's output size", "Every layer must
    // specify output size", "Input size of layer #I doesn't match output size
    // of layer #J", an unknown activation or a layer dropout outside [0, 1];
    // then "No such loss function: NAME", "No such optimizer: NAME" and the
    // library's refusal of a negative learning rate. A residual index that
    // names no configured layer and a batch_size below 1 are refused
    // (std::invalid_argument). So are, right after the input dropout's check
    // and before any layer is built, settings with which the network could
    // never learn (no layer, an output_size below 1, a dropout of 1 before the
    // last layer or at the input, a learning_rate of 0 or infinity, a class
    // loss over one output, "bce" over several) and sizes beyond the limits:
    // more than 1024 layers, 65,536 outputs in a layer, 4096 skip connections
    // or 2^23 weights and biases, and a batch_size whose training step would
    // hold more than 2^24 values or cost more than 2^29 multiply-adds.
    NN(const config::NeuralNetworkConfig& config, int n_numeric);
    NN(NN&&) noexcept;
    NN& operator=(NN&&) noexcept;
    ~NN();

    // The output for `rows` rows of x (row after row) and its shape.
    std::vector<float> predict(std::span<const float> x, int64_t rows, std::vector<int64_t>& shape);
    // One optimizer step on `rows` rows of x against one target per row;
    // false when the step was skipped for a loss or gradient that is not
    // usable (FeedForward::partial_fit), the network unchanged.
    bool partial_fit(std::span<const float> x, int64_t rows, std::span<const float> y);
    // Dropout on while training, off while predicting.
    void set_dropout_active(bool active);

    // Fills dropout, layer_states and optimizer_state from the live network.
    void serialize_members();
    // Rebuilds the live network from the stored members and empties the
    // state strings. Throws std::runtime_error on a state it cannot use.
    void deserialize_hooks();
    // Refuses stored settings no constructor produces.
    void persist_loaded() const;

    // The width the first layer takes (-1 for a network without layers).
    int32_t input_width() const { return layers.empty() ? -1 : layers.front().input_size; }
    // The width the last layer gives (-1 for a network without layers, whose
    // output is its input).
    int32_t output_width() const { return layers.empty() ? -1 : layers.back().output_size; }
    // Whether the loss takes its targets as class indices ("cross_entropy",
    // "nll") rather than comparing them with the outputs.
    bool takes_classes() const { return loss_function == "cross_entropy" || loss_function == "nll"; }
    // Every parameter, flattened in parameter order.
    std::vector<float> parameters() const;
    // The most records one training step of this network may take.
    int64_t largest_mini_batch() const;
    // Equal settings (learning rate and dropouts within 1e-5) and exactly
    // equal layer parameters, and equal batch sizes.
    bool same_network(const NN& other) const;

    double learning_rate = 0.0;
    double dropout = 0.0;  // the input dropout's probability
    std::string optimizer;
    std::string loss_function;
    std::vector<std::string> layer_states;  // one stored NN_layer per layer
    std::string optimizer_state;
    int32_t batch_size = 0;

    KO_PERSIST_MEMBERS(&NN::learning_rate, &NN::dropout, &NN::optimizer, &NN::loss_function, &NN::layer_states,
                       &NN::optimizer_state, &NN::batch_size);

    // The layers' settings (their seq_state stays empty here).
    std::vector<NN_layer> layers;

private:
    // What a configuration asks of a training step: its weights and biases,
    // the values one row makes in all layers (with the input and the skip
    // connections' sums), the skip connections, and the last layer's width.
    struct Sizes {
        int64_t weights = 0;
        int64_t values = 0;
        int64_t skips = 0;
        int64_t outputs = 0;
    };
    static Sizes sizes_of(const config::NeuralNetworkConfig& config, int n_numeric);
    // The most rows a step over a network of these sizes may take.
    static int64_t largest_step(const Sizes& sizes);
    static void check_settings(const config::NeuralNetworkConfig& config, int n_numeric);

    std::unique_ptr<ko::neural::FeedForward> core;
};

// A Model over an NN: labelled records are buffered and the network trains
// once on each full mini-batch of batch_size records; a prediction runs the
// network on one record's numeric values with its dropouts off. Only the
// numeric values and the label of a record are read; pending records are
// stored whole with the model.
//
// Values. A NaN or an infinite numeric value is refused, for learning and for
// prediction: it would make every output NaN, and a step on it every weight.
// Finite values are taken whatever their size; one so large that the forward
// pass overflows makes the outputs for that record infinite or NaN, and the
// step on its mini-batch is skipped (NN::partial_fit), so the network never
// keeps a weight that is not a finite number.
//
// Labels. With "cross_entropy" and "nll" a label is a class index after
// truncation toward zero and must name one of the network's outputs: it lies
// in (-1, outputs), where outputs is the last layer's width (the input width
// without layers). With the other losses it is compared with the outputs and
// must be a finite number below 1e19 in magnitude, so that its squared error
// is a float. Other labels are refused before anything is buffered.
class NNModel : public ko::Persisted<NNModel, Model> {
public:
    // For the loader.
    NNModel() = default;
    // Throws as NN's constructor does.
    NNModel(const config::NeuralNetworkConfig& config, int n_numeric);

    // The shape rule, then the value and (when learning) the label rules above.
    void check_record_shape(const record_shape& shape, bool learning) const override;
    void check_label(float label) const override;

    // A record the check refuses is refused (std::invalid_argument) before it
    // is buffered (learn_one). When a training step fails, the mini-batch is
    // dropped and the error rethrown; a skipped step drops it as well.
    void learn_prechecked(const input_data& record) override;
    // One training step on these records as one mini-batch; the pending
    // records are neither read nor changed. Refuses (std::invalid_argument)
    // the whole mini-batch, before any step, when the check refuses one of
    // its records or when they are more than largest_mini_batch().
    void learn_many(const std::vector<input_data>& records) override;
    // `score` is the network's output for a single output; for more outputs,
    // `class_probabilities` are the outputs, `score` the last of them and
    // `predicted_class` the index of the first largest.
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // The number of outputs when it is more than one (its predictions then
    // give class probabilities); ko::kNoClasses for a single output.
    int32_t class_count() const override;
    // Its layers' weights and biases over ko::kWeightsPerWorkUnit.
    double work_per_call() const override;
    void serialize_hooks() override { network.serialize_members(); }
    void deserialize_hooks() override;
    // False against another class. The live network is compared
    // (NN::same_network), which the stored members hold only while saving;
    // pending records, skip connections, the optimizer state and the
    // dimensions are not compared.
    bool operator==(const Model& other) const override;

    KO_PERSIST_CLASS(NNModel, &NNModel::network, &NNModel::batch_buffer, &NNModel::dims);
    void persist_loaded() const;

    NN network;
    std::vector<input_data> batch_buffer;  // records since the last training step

private:
    void train_on(const std::vector<input_data>& records);
    // The number of outputs: the last layer's width, or the input width of a
    // network without layers (-1 when that is not known either).
    int64_t output_count() const;
};
