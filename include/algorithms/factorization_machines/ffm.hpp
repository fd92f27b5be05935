#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "algorithms/factorization_machines/basefm.hpp"
#include "common/model.hpp"

// The field-aware factorization machine: a latent vector per (feature,
// field) pair, every feature its own field. Pair (i, j) interacts through
// the vector i keeps for j and the one j keeps for i.
class FFM : public BaseFM {
public:
    FFM() = default;
    // Weights and their gradients start at zero; the latents are drawn from
    // N(0, 0.1^2) with `seed` (NormalSource), in the order feature, field,
    // factor. Refuses (std::length_error) a negative n_features or n_factors
    // and (std::invalid_argument) more than kMaxBuildLatentValues latent values.
    FFM(int32_t n_features, int32_t n_factors, float l1_weight, float l2_weight, float l1_latent, float l2_latent,
        float intercept, float intercept_lr, float clip_gradient, int32_t seed);

    void initLatents_(int32_t n_features) final;
    void calculateWeightsGradients_(std::span<const float> x, float g) final;
    void updateLatents_(std::span<const float> x, float g) final;
    float interactionCoefficient_(std::size_t i, std::size_t j) const final;
    double wideInteractionCoefficient_(std::size_t i, std::size_t j) const final;
};

// Logistic loss on labels -1 / +1; a label within 1e-6 of 0 counts as -1.
class FFMClassifier_ final : public FFM {
public:
    static constexpr const char* model_name = "FFMClassifier";
    using FFM::FFM;
    float lossGradient_(float y, float y_hat) const override;
    // The probability of the positive class; x must hold n_features() values.
    float predict_one(std::span<const float> x) const { return ko::fm::sigmoid(rawDot_(x)); }
};

// Squared loss.
class FFMRegressor_ final : public FFM {
public:
    static constexpr const char* model_name = "FFMRegressor";
    using FFM::FFM;
    float lossGradient_(float y, float y_hat) const override;
    float predict_one(std::span<const float> x) const { return rawDot_(x); }
};

// What the two factorization-machine models share: a Model around one engine
// that reads the record's numeric values (exactly n_features of them) and its
// label; the other lists are not read. A NaN or infinite numeric value is
// refused: it has no place in a score that is a sum of products of values.
// Finite values are all taken, those near the float's limit included (see
// BaseFM).
template <class Derived, class Engine>
class FactorizationMachine : public ko::Persisted<Derived, Model> {
public:
    FactorizationMachine() = default;
    FactorizationMachine(int32_t n_features, int32_t n_factors, float l1_weight, float l2_weight, float l1_latent,
                         float l2_latent, float intercept, float intercept_lr, float clip_gradient, int32_t seed)
        : engine(n_features, n_factors, l1_weight, l2_weight, l1_latent, l2_latent, intercept, intercept_lr,
                 clip_gradient, seed) {
        this->dims.numeric_count = n_features;
    }

    using ko::Persisted<Derived, Model>::predict_one;
    void learn_prechecked(const input_data& record) override { engine.learnOne_(record.numeric, record.label); }
    // The engine's prediction for `values` (n_features of them).
    float predict_one(std::span<const float> values) const {
        engine.check_width(values.size());
        return engine.predict_one(values);
    }
    // The record's numeric values against the engine's width, whatever the
    // shape a loaded model reports, and all of them finite.
    void check_record_shape(const record_shape& shape, bool learning) const override {
        this->Model::check_record_shape(shape, learning);
        engine.check_width(shape.numeric);
        refuse_values(shape, engine.n_features(), refused_values::not_finite, Engine::model_name);
    }

    Engine engine;

protected:
    // The shape must describe the engine's width.
    void check_loaded_shape() const;
};

class FFMClassifier;
class FFMRegressor;

// Binary classifier: the probability p of class 1 is the sigmoid of the raw
// score. Labels are 0 and 1; a label whose truncation is one of them is
// taken as it is (0.5 learns as 0.5), and one within 1e-6 of 0 as -1.
class FFMClassifier final : public FactorizationMachine<FFMClassifier, FFMClassifier_> {
public:
    // Sets it apart from FFMRegressor, whose stored members are the same.
    static constexpr std::uint32_t persist_type_tag = 1;

    FFMClassifier() = default;
    using FactorizationMachine::FactorizationMachine;

    using FactorizationMachine::predict_one;
    // score = p, class_probabilities = [1 - p, p], predicted_class 1 when p > 1 - p.
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // Refuses labels outside (-1, 2): NaN, infinite, or truncated to no class.
    void check_label(float label) const override;
    int32_t class_count() const override { return 2; }

    KO_PERSIST_CLASS(FFMClassifier, &FFMClassifier::engine, &FFMClassifier::dims);
    void persist_loaded() const { check_loaded_shape(); }
};

// Regressor: the score is the raw score. A label that is not a finite number
// is refused; any finite label is taken, its step clipped as every step is.
class FFMRegressor final : public FactorizationMachine<FFMRegressor, FFMRegressor_> {
public:
    FFMRegressor() = default;
    using FactorizationMachine::FactorizationMachine;

    using FactorizationMachine::predict_one;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    void check_label(float label) const override;

    KO_PERSIST_CLASS(FFMRegressor, &FFMRegressor::engine, &FFMRegressor::dims);
    void persist_loaded() const { check_loaded_shape(); }
};

extern template class FactorizationMachine<FFMClassifier, FFMClassifier_>;
extern template class FactorizationMachine<FFMRegressor, FFMRegressor_>;
