#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algorithms/neural/core.hpp"
#include "common/model.hpp"
#include "common/owned.hpp"
#include "config.pb.h"

// A feed-forward classifier that learns one record at a time by hedge
// backpropagation: L hidden layers (ReLU), a classification head after each,
// and a weight per head (alpha). A step moves every head along its own loss,
// the hidden layers along the alpha-weighted gradients of the heads at or
// above them, then re-weights the heads by b^loss with a floor of s / L and
// renormalises. A prediction is the arg-max of the alpha-weighted sum of all
// heads' logits.
//
// The live layers sit in the tensor library; the stored state carries the
// settings and, between a save and the next load, the images of alpha and of
// every layer and head.
class ONN {
public:
    // Empty, for the loader.
    ONN();
    // Refuses (std::invalid_argument, naming the setting, its value and its
    // range) settings with which the network could never learn: no hidden
    // layer, hidden layers without units, fewer than 2 classes, a b that is
    // negative or not finite, an n that is not a finite number above 0, an s
    // that is not finite; and sizes beyond the limits: more than 1024 hidden
    // layers, 65,536 units or classes, or 2^24 weights and biases in all.
    ONN(int features, int max_num_hidden_layers, int qtd_neuron_hidden_layer, int n_classes, float b, float n,
        float s);
    // A deep copy: the network is cloned.
    ONN(const ONN& other) = default;
    ~ONN();

    // One step on one row (features values) with the class `label`, truncated
    // toward zero. The tensor library's errors (a class out of range, no
    // heads) leave the network unchanged, and so does a step skipped for a
    // loss, gradient or new weight that is not usable (HedgeNet::partial_fit);
    // returns whether the step was taken.
    bool partial_fit(std::span<const float> x, float label);
    // The head-weighted sum of the heads' logits of each of `rows` rows
    // (n_classes values per row, row after row).
    std::vector<float> scores(std::span<const float> x, int64_t rows) const;
    // The class of each of `rows` rows: the first largest of its scores.
    std::vector<int64_t> predict(std::span<const float> x, int64_t rows) const;
    std::vector<float> alpha() const;
    // Every weight and bias, flattened: the hidden layers', then the heads'.
    std::vector<float> parameters() const;

    // Fill and read the state strings (see ONNModel's hooks).
    void save_state();
    void load_state();
    bool same_network(const ONN& other) const;

    int32_t features = 0;
    int32_t max_num_hidden_layers = 0;
    int32_t qtd_neuron_hidden_layer = 0;
    int32_t n_classes = 0;
    float b = 0.0f;
    float n = 0.0f;
    float alpha_floor = 0.0f;
    std::string alpha_state;
    std::vector<std::string> hidden_layers_state;
    std::vector<std::string> output_layers_state;

    KO_PERSIST_MEMBERS(&ONN::features, &ONN::max_num_hidden_layers, &ONN::qtd_neuron_hidden_layer, &ONN::n_classes,
                       &ONN::b, &ONN::n, &ONN::alpha_floor, &ONN::alpha_state, &ONN::hidden_layers_state,
                       &ONN::output_layers_state);

private:
    ko::Owned<ko::neural::HedgeNet> core;
};

// A Model over an ONN: each record's numeric values are one row, its label
// the class. A prediction gives the predicted class as `predicted_class` and,
// as a number, as `score`; `class_probabilities` are the softmax of the
// head-weighted logits the class is the largest of.
//
// A NaN or an infinite numeric value is refused, for learning and for
// prediction; so is a label that names no class: one outside (-1, n_classes),
// the labels that truncate toward zero to a class index. Finite values are
// taken whatever their size: a step they would spoil is skipped.
class ONNModel : public ko::Persisted<ONNModel, Model> {
public:
    // For the loader.
    ONNModel() = default;
    // Unset fields: L, width and classes 0 (refused: they must be set), b 0.99,
    // n 0.01, s 0.2.
    ONNModel(const int& n_numeric, const config::ONNConfig& config);
    // A deep copy of the network, the same dimensions.
    ONNModel(const ONNModel& other) = default;
    ONNModel& operator=(const ONNModel&) = delete;

    // The shape rule, then the value and (when learning) the label rules above.
    void check_record_shape(const record_shape& shape, bool learning) const override;
    void check_label(float label) const override;
    int32_t class_count() const override { return network.n_classes; }

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // Its weights and biases over ko::kWeightsPerWorkUnit.
    double work_per_call() const override;
    void serialize_hooks() override { network.save_state(); }
    void deserialize_hooks() override;
    // False against another class. The live network is compared
    // (ONN::same_network), which the state strings hold only while saving;
    // dimensions and state strings are not compared.
    bool operator==(const Model& other) const override;

    KO_PERSIST_CLASS(ONNModel, &ONNModel::network, &ONNModel::dims);

    ONN network;
};
