#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/stochastic_gradient_tree/grad_hess_stats.hpp"
#include "common/model.hpp"

// The estimated effect of a split: mean and variance of the change of the
// loss per record (branch penalty included), and the prediction step of each
// branch (keys 0 and 1 for a numeric split, the category values for a
// categorical one).
struct SGTSplitEstimate {
    float loss_mean = 0.0f;
    float loss_var = 0.0f;
    std::map<int64_t, float> branch_delta;

    KO_PERSIST_MEMBERS(&SGTSplitEstimate::loss_mean, &SGTSplitEstimate::loss_var, &SGTSplitEstimate::branch_delta);

    bool operator==(const SGTSplitEstimate& o) const {
        return loss_mean == o.loss_mean && loss_var == o.loss_var && branch_delta == o.branch_delta;
    }
};

// A split, applied at a node or a candidate: one child per value of
// categorical feature `feature`, or two children by `threshold` on numeric
// feature `feature` (a value at or below it goes to the first, any other
// value, NaN included, to the second). `feature` -1 means no split.
struct SGTSplit {
    bool is_categorical = true;
    int32_t feature = -1;
    float threshold = 0.0f;
    SGTSplitEstimate estimate;

    KO_PERSIST_MEMBERS(&SGTSplit::is_categorical, &SGTSplit::feature, &SGTSplit::threshold, &SGTSplit::estimate);

    bool operator==(const SGTSplit& o) const {
        return is_categorical == o.is_categorical && feature == o.feature && threshold == o.threshold &&
               estimate == o.estimate;
    }
};

// One node of a stochastic gradient tree; the node the engine holds is the
// root. A record is routed to one leaf, which adds the gradient and hessian
// of the loss at its raw prediction to its statistics (the leaf's, and per
// value of every feature). Every `grace_period` records the leaf looks for
// the split that most lowers the estimated loss (a penalty of `gamma` per
// branch), tests it with an F-test at level `delta` and splits when the test
// passes and the loss would drop. A new child predicts its parent's raw
// prediction plus the regularised Newton step of its side, -G / (H + lambda).
//
// `Derived` (the concrete class) supplies the loss through
// loss_compute_derivatives and loss_transfer, its output through
// write_output(result), the label it learns through target(label), and its
// stored member list; Derived's destructor dismantles the subtree.
template <class Derived>
class SGTBase : public ko::Persisted<Derived, Model> {
public:
    static constexpr int32_t kMaxFields = 65536;

    // For the loader: every number 0, every container empty.
    SGTBase() = default;
    // With `all_categ` the list is replaced by every categorical feature;
    // otherwise its indices must lie in [0, n_categ).
    SGTBase(int32_t n_numeric, int32_t n_categ, float delta, int32_t grace_period, float lambda, float gamma,
            std::vector<int32_t> categ_features, float init_pred, bool all_categ);
    // A clone is a save and a load: a deep copy of any depth, without recursion.
    SGTBase(const SGTBase&) = delete;
    SGTBase& operator=(const SGTBase&) = delete;

    // Refuses a record with a NaN numeric value (no place among the
    // per-value statistics) before anything changes.
    void learn_prechecked(const input_data& record) override;
    // The shape rule and the label, then no NaN value when learning.
    void check_record_shape(const record_shape& shape, bool learning) const override;
    void predict_prechecked(const input_data& record, output::Output& result) override;

    virtual GradHess loss_compute_derivatives(float y_true, float raw) const = 0;
    virtual float loss_transfer(float raw) const = 0;

    // Applies a numeric split at this leaf.
    void split_numeric(const SGTSplit& s);
    // Appends the child of a category value of this node's categorical split
    // and returns its index.
    std::size_t create_categ_child(int64_t value);

    // Runs on each node once its subtree is read: refuses what learning or
    // prediction could not work with.
    void persist_loaded();

    float delta = 0.0f;
    int32_t grace_period = 0;
    float lambda = 0.0f;
    float gamma = 0.0f;
    int32_t n_categ = 0;
    int32_t n_numeric = 0;
    // Raw prediction, fixed when the node is created.
    float prediction = 0.0f;
    // Categorical features this node may split on.
    std::vector<int32_t> categ_features;
    int32_t n_since_attempt = 0;
    std::vector<std::map<int64_t, GradHessStats>> categ_stats;
    std::vector<std::map<float, GradHessStats>> numeric_stats;
    GradHessStats leaf_stats;
    // Records that reached this node, also after it split.
    int32_t n_seen = 0;
    std::vector<std::unique_ptr<Derived>> children;
    SGTSplit split;
    std::map<int64_t, uint64_t> categ_split_to_child;

private:
    Derived& self() { return static_cast<Derived&>(*this); }
    const Derived& self() const { return static_cast<const Derived&>(*this); }
    void learn_checked(const input_data& record);
    void learn_at_leaf(const input_data& record, float y);
    // False when the attempt was skipped (the test could not be evaluated).
    bool attempt_split();
    // The steps of an attempt. The leaf left as it is: what a split must beat.
    SGTSplit baseline_split(float scale) const;
    // Put the best split on a categorical (numeric) field in place of `best`
    // when its loss is lower; `n` is n_seen as a float.
    void best_categorical_split(SGTSplit& best, float n, float scale) const;
    void best_numeric_split(SGTSplit& best, float n, float scale) const;
    // The p-value of the F-test of the change of the loss `e` against no
    // change; empty while it cannot be evaluated.
    std::optional<double> f_test_p_value(const SGTSplitEstimate& e) const;
    // The regularised Newton step -G / (H + lambda), with the gradients
    // multiplied by `scale`.
    float step(const GradHessStats& s, float scale = 1.0f) const;
    // The power of two a split attempt multiplies the gradients by: 1 for a
    // leaf whose gradients are below 2^16, else one that brings them near 1
    // (the estimates grow as their fourth power, beyond single precision from
    // about 2^32 on). Scaling by a power of two changes no decision.
    float loss_scale() const;
    std::unique_ptr<Derived> make_child(std::vector<int32_t> features, float init_pred) const;
};
