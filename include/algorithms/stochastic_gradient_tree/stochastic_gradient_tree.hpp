#pragma once

#include <cstdint>
#include <vector>

#include "algorithms/stochastic_gradient_tree/sgt_base.hpp"

// The member list both trees store: the node's fields in stored order, then
// the input dimensions.
#define KO_SGT_STORED_MEMBERS(C)                                                                               \
    KO_PERSIST_CLASS(C, &C::delta, &C::grace_period, &C::lambda, &C::gamma, &C::n_categ, &C::n_numeric,        \
                     &C::prediction, &C::categ_features, &C::n_since_attempt, &C::categ_stats, &C::numeric_stats, \
                     &C::leaf_stats, &C::n_seen, &C::children, &C::split, &C::categ_split_to_child, &C::dims)

// Binary classification with the logistic loss: the raw prediction is the
// log-odds of class 1.
class SGTClassifier final : public SGTBase<SGTClassifier> {
public:
    SGTClassifier() = default;
    SGTClassifier(int32_t n_numeric, int32_t n_categ, float delta, int32_t grace_period, float lambda, float gamma,
                  std::vector<int32_t> categ_features, float init_pred, bool all_categ)
        : SGTBase(n_numeric, n_categ, delta, grace_period, lambda, gamma, std::move(categ_features), init_pred,
                  all_categ) {}
    ~SGTClassifier() override;

    KO_SGT_STORED_MEMBERS(SGTClassifier);

    // The label is a class index, 0 or 1 (finite, truncated toward zero).
    void check_label(float label) const override;
    int32_t class_count() const override { return 2; }
    static float target(float label);

    // P = sigmoid(raw); grad = P - y, hess = P (1 - P).
    GradHess loss_compute_derivatives(float y_true, float raw) const override;
    // sigmoid(raw).
    float loss_transfer(float raw) const override;
    // This node's own output: score p, class probabilities [1 - p, p] and the
    // first class of the largest probability.
    void get_probabilities(output::Output& output) const;
    void write_output(output::Output& output) const { get_probabilities(output); }
};

// Regression with the squared loss: the raw prediction is the estimate.
class SGTRegressor final : public SGTBase<SGTRegressor> {
public:
    // Sets the regressor apart from the classifier, whose members are the same.
    static constexpr std::uint32_t persist_type_tag = 1;

    SGTRegressor() = default;
    SGTRegressor(int32_t n_numeric, int32_t n_categ, float delta, int32_t grace_period, float lambda, float gamma,
                 std::vector<int32_t> categ_features, float init_pred, bool all_categ)
        : SGTBase(n_numeric, n_categ, delta, grace_period, lambda, gamma, std::move(categ_features), init_pred,
                  all_categ) {}
    ~SGTRegressor() override;

    KO_SGT_STORED_MEMBERS(SGTRegressor);

    // Labels must be finite: one NaN or infinity would poison the statistics.
    // They must also lie within +-kMaxSquaredLabel: the leaves keep sums of
    // squared gradients in single precision.
    void check_label(float label) const override;
    static float target(float label) { return label; }

    // grad = raw - y, hess = 1.
    GradHess loss_compute_derivatives(float y_true, float raw) const override;
    // The raw prediction itself.
    float loss_transfer(float raw) const override;
    void write_output(output::Output& output) const;
};

extern template class SGTBase<SGTClassifier>;
extern template class SGTBase<SGTRegressor>;
