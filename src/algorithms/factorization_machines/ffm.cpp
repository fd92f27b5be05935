/*
 * Gives each feature a separate latent vector for every other feature and weighs a pair (i, j) by
 * the dot product of vector (i, j) with vector (j, i). BaseFM runs scoring and learning and calls
 * back here for pair coefficients, weight gradients and latent updates, while the regressor and
 * classifier engines supply the loss gradient. The model classes around the engines turn a score
 * into an output and refuse labels outside their range. Gradients that overflow float are taken
 * again in double.
 */
#include "algorithms/factorization_machines/ffm.hpp"

#include <Eigen/Core>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// ---- the field-aware engine -------------------------------------------------------------

FFM::FFM(int32_t n_features, int32_t n_factors_, float l1_weight_, float l2_weight_, float l1_latent_,
         float l2_latent_, float intercept_, float intercept_lr_, float clip_gradient_, int32_t seed_)
    : BaseFM(n_factors_, l1_weight_, l2_weight_, l1_latent_, l2_latent_, intercept_, intercept_lr_, clip_gradient_,
             seed_) {
    // Negative sizes are refused before the casts to size_t below, which would turn them into huge
    // counts.
    if (n_features < 0 || n_factors_ < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    const std::int64_t pairs = std::int64_t{n_features} * n_features;
    // Dividing the limit avoids a product that could overflow 64 bits, and gives the same answer.
    // With a limit of 100 and 3 factors, 33 pairs pass (99 values) and 34 are refused (102).
    if (n_factors_ > 0 && pairs > kMaxBuildLatentValues / n_factors_)
        throw std::invalid_argument("FFM: " + std::to_string(n_features) + " features with " +
                                    std::to_string(n_factors_) + " factors need more than " +
                                    std::to_string(kMaxBuildLatentValues) + " latent values");
    weights.assign(static_cast<std::size_t>(n_features), 0.0f);
    weight_gradients.assign(static_cast<std::size_t>(n_features), 0.0f);
    initLatents_(n_features);
}

void FFM::initLatents_(int32_t n) {
    latents.reset(n, n_factors);
    if (n <= 0) return;
    ko::fm::NormalSource normal(seed);
    // Values are drawn in storage order, including the vectors (i, i) that no pair uses, so
    // skipping those would shift the later draws. The scale gives a standard deviation of 0.1, and
    // adding 0.0f turns a negative zero into a plain one.
    for (float& v : latents.values) v = 0.1f * normal.next() + 0.0f;
}

float FFM::interactionCoefficient_(std::size_t i, std::size_t j) const {
    const auto k = static_cast<Eigen::Index>(latents.k);
    const Eigen::Map<const Eigen::VectorXf> a(latents.at(i, j), k);
    const Eigen::Map<const Eigen::VectorXf> b(latents.at(j, i), k);
    return a.dot(b);
}

// The same product as interactionCoefficient_, summed in double for wideRawDot_, which runs when
// the float score is not finite.
double FFM::wideInteractionCoefficient_(std::size_t i, std::size_t j) const {
    const float* a = latents.at(i, j);
    const float* b = latents.at(j, i);
    double sum = 0.0;
    for (std::size_t f = 0; f < static_cast<std::size_t>(latents.k); ++f) sum += static_cast<double>(a[f]) * b[f];
    return sum;
}

// Fills weight_gradients and leaves the weights alone; learnOne_ applies the step afterwards. With
// w 0.5, l2_weight 0.2, l1_weight 0.1, g 2 and x 1 the gradient is 0.1 + 0.1 + 2 = 2.2. A weight
// of 0 has sign 0 and so gets no l1 push.
void FFM::calculateWeightsGradients_(std::span<const float> x, float g) {
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const float w = weights[i];
        const auto s = static_cast<float>(ko::fm::sign(w));
        const float gradient = l2_weight * w + (s * l1_weight + g * x[i]);
        weight_gradients[i] =
            std::isfinite(gradient)
                ? gradient
                : ko::fm::saturated(static_cast<double>(l2_weight) * w +
                                    (static_cast<double>(s) * l1_weight + static_cast<double>(g) * x[i]));
    }
}

// Both gradients of a pair are taken before either of its vectors moves; no
// two pairs share a vector, so moving pair by pair equals moving all at once.
// A gradient that overflows single precision is taken again in double
// precision, the pair's factor x_i x_j g with it, and held within the float's
// range.
void FFM::updateLatents_(std::span<const float> x, float g) {
    const auto k = static_cast<std::size_t>(latents.k);
    // With zero factors the model is purely linear and has no latents to move.
    if (k == 0) return;
    std::vector<float> scratch(2 * k);
    float* g_ij = scratch.data();
    float* g_ji = scratch.data() + k;
    // The latent penalty enters the gradient as 2 * l2_latent * v, whereas the weight penalty
    // enters as l2_weight * w without the 2.
    const double l2 = 2.0 * static_cast<double>(l2_latent);
    // Gradient of one latent value: its own penalties plus the partner's value times c. With own
    // 0.1, other 0.3, c 2, l1_latent 0.01 and l2_latent 0.05 it is 0.01 + 0.6 + 0.01 = 0.62.
    auto gradient = [&](float own, float other, float c, double wide_c) {
        const auto s = static_cast<float>(ko::fm::sign(own));
        const auto narrow = static_cast<float>(s * l1_latent + other * c + l2 * static_cast<double>(own));
        if (std::isfinite(narrow)) return narrow;
        return ko::fm::saturated(static_cast<double>(s) * l1_latent + static_cast<double>(other) * wide_c +
                                 l2 * static_cast<double>(own));
    };
    for (std::size_t i = 1; i < x.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const float c = (x[i] * x[j]) * g;
            const double wide_c = static_cast<double>(x[i]) * static_cast<double>(x[j]) * static_cast<double>(g);
            float* v_ij = latents.at(i, j);
            float* v_ji = latents.at(j, i);
            for (std::size_t f = 0; f < k; ++f) {
                g_ij[f] = gradient(v_ij[f], v_ji[f], c, wide_c);
                g_ji[f] = gradient(v_ji[f], v_ij[f], c, wide_c);
            }
            optimizerStep_({v_ij, k}, {g_ij, k}, kLearningRate);
            optimizerStep_({v_ji, k}, {g_ji, k}, kLearningRate);
        }
    }
}

// ---- losses -----------------------------------------------------------------------------

float FFMRegressor_::lossGradient_(float y, float y_hat) const { return 2.0f * (y_hat - y); }

// Margins beyond 18 either way need no exponential.
float FFMClassifier_::lossGradient_(float y, float y_hat) const {
    // The loss works on labels -1 and 1, so label 0 becomes -1. For y 1 the gradient is -0.5 at a
    // score of 0 and about -0.12 at a score of 2, fading as the score agrees more strongly with
    // the label.
    if (std::fabs(static_cast<double>(y)) < 1e-6) y = -1.0f;
    const float z = y * y_hat;
    if (z > 18.0f) return 0.0f;
    if (z < -18.0f) return -y;
    return static_cast<float>(-static_cast<double>(y) / (static_cast<double>(std::exp(z)) + 1.0));
}

// ---- models -----------------------------------------------------------------------------

template <class Derived, class Engine>
void FactorizationMachine<Derived, Engine>::check_loaded_shape() const {
    // The engine indexes its weights by the record's numeric values, so the width that dims
    // announces has to be the engine's own.
    if (this->dims.numeric_count != static_cast<int64_t>(engine.n_features()))
        throw std::runtime_error("invalid factorization machine state: the numeric count is not the width");
}

// The template's body above is visible only in this source file, so both models are instantiated
// here.
template class FactorizationMachine<FFMClassifier, FFMClassifier_>;
template class FactorizationMachine<FFMRegressor, FFMRegressor_>;

void FFMClassifier::predict_prechecked(const input_data& record, output::Output& result) {
    const float p = engine.predict_one(record.numeric);
    const float q = 1.0f - p;
    result.set_score(p);
    auto* probabilities = result.mutable_class_probabilities();
    probabilities->Clear();
    probabilities->Add(q);
    probabilities->Add(p);
    // A tie at 0.5 goes to class 0.
    result.set_predicted_class(p > q ? 1 : 0);
}

void FFMClassifier::check_label(float label) const {
    // Accepts the values that truncate toward zero to 0 or 1, so -0.5 and 1.9 pass. NaN fails both
    // comparisons and is refused.
    if (label > -1.0f && label < 2.0f) return;
    std::ostringstream text;
    text << label;
    throw std::invalid_argument("class label " + text.str() + " is outside [0, 2)");
}

void FFMRegressor::predict_prechecked(const input_data& record, output::Output& result) {
    result.set_score(engine.predict_one(record.numeric));
}

void FFMRegressor::check_label(float label) const {
    if (std::isfinite(label)) return;
    std::ostringstream text;
    text << label;
    throw std::invalid_argument("FFMRegressor: label " + text.str() + " is not a finite number");
}

