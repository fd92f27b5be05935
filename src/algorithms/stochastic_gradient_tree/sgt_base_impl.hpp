/*
 * Grows a decision tree one record at a time from running gradient and hessian statistics, with D
 * supplying the loss, the label handling and the output. A learned record is routed from the root
 * to a leaf, which updates its statistics per field value and, once enough records have arrived,
 * weighs candidate splits against simply staying a leaf. A split stores its per-branch prediction
 * changes, from which the children take their starting predictions. A node without children is a
 * leaf, and both learning and prediction rely on that. The record check must come before learning,
 * because the routing and statistics code indexes the record's fields without checking them again.
 */
#pragma once

// The bodies of SGTBase, instantiated once per concrete tree in
// stochastic_gradient_tree.cpp.

#include <boost/math/distributions/fisher_f.hpp>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "algorithms/stochastic_gradient_tree/sgt_base.hpp"

namespace ko::sgt_detail {

// Both counts may be 0 and may equal max_fields. The constructor and persist_loaded share this
// check, and persist_loaded turns the exception into a bad_state error.
inline void check_counts(int32_t n_numeric, int32_t n_categ, int32_t max_fields) {
    if (n_numeric < 0 || n_numeric > max_fields)
        throw std::invalid_argument("the numeric field count must be between 0 and " + std::to_string(max_fields) +
                                    ", got " + std::to_string(n_numeric));
    if (n_categ < 0 || n_categ > max_fields)
        throw std::invalid_argument("the categorical field count must be between 0 and " +
                                    std::to_string(max_fields) + ", got " + std::to_string(n_categ));
}

// Throws runtime_error, so a bad restored tree can be told apart from bad constructor arguments,
// which raise invalid_argument.
[[noreturn]] inline void bad_state(const std::string& what) {
    throw std::runtime_error("invalid stochastic gradient tree state: " + what);
}

// The smallest positive normal float: keeps a step of empty statistics at 0
// even when lambda is 0.
constexpr float kTiny = 1.1754944e-38f;

}  // namespace ko::sgt_detail

template <class D>
SGTBase<D>::SGTBase(int32_t n_numeric_, int32_t n_categ_, float delta_, int32_t grace_period_, float lambda_,
                    float gamma_, std::vector<int32_t> categ_features_, float init_pred, bool all_categ)
    : delta(delta_),
      grace_period(grace_period_),
      lambda(lambda_),
      gamma(gamma_),
      n_categ(n_categ_),
      n_numeric(n_numeric_),
      prediction(init_pred),
      categ_features(std::move(categ_features_)) {
    // Has to run before the resizes below: a negative count cast to size_t would ask for an
    // enormous vector.
    ko::sgt_detail::check_counts(n_numeric, n_categ, kMaxFields);
    // The list passed in is replaced by every field index, so n_categ = 3 gives {0, 1, 2}.
    if (all_categ) {
        categ_features.resize(static_cast<std::size_t>(n_categ));
        for (int32_t c = 0; c < n_categ; ++c) categ_features[static_cast<std::size_t>(c)] = c;
    } else {
        for (const int32_t c : categ_features)
            if (c < 0 || c >= n_categ)
                throw std::invalid_argument("categorical feature " + std::to_string(c) + " is outside [0, " +
                                            std::to_string(n_categ) + ")");
    }
    // Sized by the field count and not by categ_features, since learn_at_leaf records every field
    // by its index, including those that may no longer be split on.
    categ_stats.resize(static_cast<std::size_t>(n_categ));
    numeric_stats.resize(static_cast<std::size_t>(n_numeric));
    this->dims.numeric_count = n_numeric;
    this->dims.categ_count = n_categ;
}

template <class D>
std::unique_ptr<D> SGTBase<D>::make_child(std::vector<int32_t> features, float init_pred) const {
    // The child gets the same settings but starts with empty statistics. Passing false for
    // all_categ keeps the given feature list, which create_categ_child may have shortened.
    return std::make_unique<D>(n_numeric, n_categ, delta, grace_period, lambda, gamma, std::move(features),
                               init_pred, false);
}

// ---- learning -----------------------------------------------------------------------

template <class D>
void SGTBase<D>::check_record_shape(const record_shape& shape, bool learning) const {
    this->Model::check_record_shape(shape, learning);
    // The checks below apply to learning only, where values become keys of the statistics maps.
    // NaN has no place in their ordering and would spoil the ascending walk in best_numeric_split.
    if (!learning) return;
    const auto width = static_cast<std::size_t>(std::max(n_numeric, 0));
    refuse_values(shape, width, refused_values::nan, "the tree");
    // The split statistics are single-precision sums over the values' range.
    refuse_large_values(shape, width, kMaxLearnedMagnitude, "the tree");
}

template <class D>
void SGTBase<D>::learn_prechecked(const input_data& record) {
    // The record check has refused NaN values (check_record_shape).
    learn_checked(record);
}

template <class D>
void SGTBase<D>::learn_checked(const input_data& record) {
    // The label is converted once, here, so the leaf sees the form that the loss of D expects.
    const float y = D::target(record.label);
    D* node = &self();
    for (;;) {
        // Each node on the path counts the record, inner nodes included. In the leaf this count is
        // the N of the split penalty and of the F test.
        node->n_seen = ko::sgt_detail::wrap_add(node->n_seen, 1);
        if (node->children.empty()) break;
        const SGTSplit& s = node->split;
        if (s.is_categorical) {
            const int64_t value = record.categ[static_cast<std::size_t>(s.feature)];
            const auto it = node->categ_split_to_child.find(value);
            // A category without a branch gets a new child while learning, so the walk can go on.
            // predict_prechecked stops at the parent instead and leaves the tree unchanged.
            const std::size_t index =
                it != node->categ_split_to_child.end() ? it->second : node->create_categ_child(value);
            node = node->children[index].get();
        } else {
            node = node->children[record.numeric[static_cast<std::size_t>(s.feature)] <= s.threshold ? 0 : 1].get();
        }
    }
    node->learn_at_leaf(record, y);
}

template <class D>
void SGTBase<D>::learn_at_leaf(const input_data& record, float y) {
    n_since_attempt = ko::sgt_detail::wrap_add(n_since_attempt, 1);
    // The derivatives are taken at this leaf's fixed prediction, so all its statistics refer to
    // the same point. The prediction is not moved by records; only the children made by a split
    // start from a changed value. The qualified call bypasses virtual dispatch.
    const GradHess gh = self().D::loss_compute_derivatives(y, prediction);
    // The same derivatives go into one entry per field and into leaf_stats. best_numeric_split
    // depends on this when it obtains the right side by subtracting the left from leaf_stats.
    for (std::size_t i = 0; i < categ_stats.size(); ++i) categ_stats[i][record.categ[i]].update(gh);
    for (std::size_t i = 0; i < numeric_stats.size(); ++i) numeric_stats[i][record.numeric[i]].update(gh);
    leaf_stats.update(gh);
    // With a grace period of 200, the 200th record since the last completed attempt triggers the
    // next one.
    if (n_since_attempt < grace_period) return;
    // A skipped attempt keeps the count, so the next record tries again.
    if (attempt_split()) n_since_attempt = 0;
}

template <class D>
float SGTBase<D>::step(const GradHessStats& s, float scale) const {
    // The Newton step -G / (H + lambda) on mean derivatives: a mean gradient of 0.5, a mean
    // hessian of 0.25 and lambda 0.1 give -0.5 / 0.35, about -1.43. Scaling the gradient scales
    // the step by the same factor.
    return -(s.grad_var.mean.mean * scale) / ((ko::sgt_detail::kTiny + s.hess_var.mean.mean) + lambda);
}

template <class D>
float SGTBase<D>::loss_scale() const {
    // The larger of the mean's size and the standard deviation stands for how big the gradients
    // are.
    const float g =
        std::max(std::fabs(leaf_stats.grad_var.mean.mean), std::sqrt(std::fabs(leaf_stats.grad_var.variance())));
    // Ordinary gradients are left alone, and so are sizes that are not finite, for which no useful
    // power of two exists.
    if (!(g > 0x1p16f) || !std::isfinite(g)) return 1.0f;
    // A power of two changes only the exponent, so scaling adds no rounding in the normal range.
    // For g = 100000, ilogb gives 16 and the scale is 2^-16, which brings g to about 1.53.
    return std::ldexp(1.0f, -std::ilogb(g));
}

namespace ko::sgt_detail {

// The split of an attempt made with the gradients multiplied by `scale`, at
// the gradients' own scale.
inline void unscale(SGTSplit& s, float scale) {
    if (scale == 1.0f) return;
    // Steps grow linearly with the gradients, loss changes with their square and the variance of
    // the loss with the fourth power, hence one, two and four factors. Working in double keeps the
    // intermediate products from overflowing single precision.
    const double inverse = 1.0 / static_cast<double>(scale);
    for (auto& entry : s.estimate.branch_delta) entry.second = to_float(entry.second * inverse);
    s.estimate.loss_mean = to_float(s.estimate.loss_mean * inverse * inverse);
    s.estimate.loss_var = to_float(s.estimate.loss_var * (inverse * inverse) * (inverse * inverse));
}

}  // namespace ko::sgt_detail

template <class D>
bool SGTBase<D>::attempt_split() {
    // Starts from the no-split baseline and lets each candidate replace it only with a strictly
    // lower loss, so a tie keeps the earlier one. Returns true when the test could be evaluated,
    // even if no split followed, and the caller then restarts the grace period.
    const float N = static_cast<float>(n_seen);
    const float scale = loss_scale();
    SGTSplit best = baseline_split(scale);
    best_categorical_split(best, N, scale);
    best_numeric_split(best, N, scale);
    // The test can run on scaled estimates: N * mean^2 / variance has the fourth power of the
    // scale above and below, so it cancels.
    const std::optional<double> p = f_test_p_value(best.estimate);
    if (!p) return false;
    // All three must hold: a real field won, the p-value lies below delta, and the loss actually
    // falls. The F statistic squares the mean, so it cannot tell a gain from a loss by itself.
    if (best.feature != -1 && static_cast<double>(delta) > *p && best.estimate.loss_mean < 0.0f) {
        // Must precede the creation of children, whose starting predictions add the branch deltas
        // at the gradients' own scale.
        ko::sgt_detail::unscale(best, scale);
        if (best.is_categorical) {
            // The split is stored first because create_categ_child reads its feature and deltas
            // from the node.
            split = std::move(best);
            // Children are indexed in ascending value order.
            for (const auto& entry : categ_stats[static_cast<std::size_t>(split.feature)])
                create_categ_child(entry.first);
        } else {
            split_numeric(best);
        }
    }
    return true;
}

template <class D>
SGTSplit SGTBase<D>::baseline_split(float scale) const {
    // The loss change if this leaf took one step as a whole. A split has to beat this, not merely
    // 0, and feature -1 marks that none did.
    const Var v = leaf_stats.delta_loss_mean_var(step(leaf_stats, scale), scale);
    SGTSplit baseline;
    baseline.is_categorical = true;
    baseline.feature = -1;
    baseline.threshold = -1.0f;
    baseline.estimate.loss_mean = v.mean.mean;
    baseline.estimate.loss_var = v.variance();
    return baseline;
}

// One branch per value seen, each with its own penalty.
template <class D>
void SGTBase<D>::best_categorical_split(SGTSplit& best, float N, float scale) const {
    for (const int32_t f : categ_features) {
        const auto& values = categ_stats[static_cast<std::size_t>(f)];
        // A field with a single value seen would send every record to one branch.
        if (values.size() < 2) continue;
        SGTSplit candidate;
        candidate.is_categorical = true;
        candidate.feature = f;
        candidate.threshold = -1.0f;
        Var total;
        for (const auto& [value, stats] : values) {
            const float u = step(stats, scale);
            // Each branch takes its own best step, and the changes are merged into one mean and
            // variance over all the leaf's records.
            total += stats.delta_loss_mean_var(u, scale);
            candidate.estimate.branch_delta.emplace_hint(candidate.estimate.branch_delta.end(), value, u);
        }
        // The penalty is spread over the records: 3 values, gamma 1 and N = 200 add 0.015. Gamma
        // takes the square of the scale, as the loss change does, so scaling does not shift the
        // balance between them.
        candidate.estimate.loss_mean =
            (static_cast<float>(values.size()) * (gamma * (scale * scale))) / N + total.mean.mean;
        candidate.estimate.loss_var = total.variance();
        if (candidate.estimate.loss_mean < best.estimate.loss_mean) best = std::move(candidate);
    }
}

// Two branches, at the middle between two neighbouring values seen.
template <class D>
void SGTBase<D>::best_numeric_split(SGTSplit& best, float N, float scale) const {
    // Sweeps the values in ascending order, moving one value's statistics at a time to the left
    // side. The values 1, 2 and 4 give two candidate thresholds, 1.5 and 3.
    for (int32_t f = 0; f < n_numeric; ++f) {
        const auto& values = numeric_stats[static_cast<std::size_t>(f)];
        if (values.size() < 2) continue;
        // The best position by the change of the loss alone; the penalty of
        // its two branches is added once, at the end.
        float best_mean = std::numeric_limits<float>::infinity();
        float best_var = 0.0f;
        float best_threshold = -1.0f;
        float best_left = 0.0f, best_right = 0.0f;
        GradHessStats left;
        for (auto it = values.begin(); it != values.end(); ++it) {
            left += it->second;
            const auto next = std::next(it);
            if (next == values.end()) break;  // the left side is never the whole leaf
            const float u_left = step(left, scale);
            // Gives the right side without a second pass over the values.
            const GradHessStats right = leaf_stats - left;
            const float u_right = step(right, scale);
            const Var change = left.delta_loss_mean_var(u_left, scale) + right.delta_loss_mean_var(u_right, scale);
            // Strict, so the lowest of equally good thresholds stays. A NaN change fails the
            // comparison and is passed over.
            if (change.mean.mean < best_mean) {
                best_mean = change.mean.mean;
                best_var = change.variance();
                best_threshold = (it->first + next->first) * 0.5f;
                best_left = u_left;
                best_right = u_right;
            }
        }
        // If no position was accepted, best_mean is still infinity and the field cannot win. With
        // gamma 1 and N = 200 the penalty is 0.01.
        const float loss_mean = (2.0f * (gamma * (scale * scale))) / N + best_mean;
        if (loss_mean < best.estimate.loss_mean) {
            best.is_categorical = false;
            best.feature = f;
            best.threshold = best_threshold;
            best.estimate.loss_mean = loss_mean;
            best.estimate.loss_var = best_var;
            // Branch 0 is the side at or below the threshold, matching the child index chosen when
            // a record is routed.
            best.estimate.branch_delta = {{0, best_left}, {1, best_right}};
        }
    }
}

// With 1 and n_seen - 1 degrees of freedom. Not evaluated with too few
// records, statistics gone NaN, or the distribution overflowing.
template <class D>
std::optional<double> SGTBase<D>::f_test_p_value(const SGTSplitEstimate& e) const {
    // One record would leave 0 degrees of freedom in the denominator.
    if (n_seen <= 1) return std::nullopt;
    const float N = static_cast<float>(n_seen);
    // N = 200, a mean change of -0.1 and a variance of 0.25 give F = 8 and a p-value near 0.005.
    // Without a positive variance F is set to 1, which avoids the division.
    const float F = e.loss_var > 0.0f ? (N * (e.loss_mean * e.loss_mean)) / e.loss_var : 1.0f;
    if (!(F >= 0.0f)) return std::nullopt;
    // An infinite statistic is the limit of strong evidence, so the p-value is 0 without asking
    // the distribution.
    if (std::isinf(F)) return 0.0;
    try {
        const boost::math::fisher_f_distribution<double> dist(1.0, static_cast<double>(n_seen) - 1.0);
        return 1.0 - boost::math::cdf(dist, static_cast<double>(F));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template <class D>
void SGTBase<D>::split_numeric(const SGTSplit& s) {
    if (!children.empty()) throw std::invalid_argument("the node is already split");
    if (s.is_categorical || s.feature < 0 || s.feature >= n_numeric)
        throw std::invalid_argument("not a numeric split of this node");
    // Both predictions are computed before the node changes, because at() throws when a branch is
    // missing.
    const float first = s.estimate.branch_delta.at(0) + prediction;
    const float second = prediction + s.estimate.branch_delta.at(1);
    split = s;
    children.reserve(2);
    // Both children keep the full categorical list, and the numeric field may be split again
    // further down.
    children.push_back(make_child(categ_features, first));
    children.push_back(make_child(categ_features, second));
}

template <class D>
std::size_t SGTBase<D>::create_categ_child(int64_t value) {
    // Guards the branch lookup below, whose keys are field values only for a categorical split.
    if (!split.is_categorical || split.feature < 0 || split.feature >= n_categ)
        throw std::invalid_argument("the node is not split on a categorical feature");
    // A value that already has a child keeps it, so asking twice gives the same index.
    if (const auto it = categ_split_to_child.find(value); it != categ_split_to_child.end()) return it->second;
    std::vector<int32_t> features;
    features.reserve(categ_features.size());
    // Below this branch the field has just one value, so it is dropped from the child's
    // candidates.
    for (const int32_t c : categ_features)
        if (c != split.feature) features.push_back(c);
    // A value first seen after the split starts from this node's prediction.
    const float init_pred = prediction + split.estimate.branch_delta[value];
    children.push_back(make_child(std::move(features), init_pred));
    const std::size_t index = children.size() - 1;
    // Recorded only once the child exists, so every stored index refers to an entry of children.
    categ_split_to_child[value] = index;
    return index;
}

// ---- prediction ---------------------------------------------------------------------

template <class D>
void SGTBase<D>::predict_prechecked(const input_data& record, output::Output& result) {
    const D* node = &self();
    // Follows the same routing as learn_checked but creates nothing. A NaN here would fail the <=
    // comparison and go to child 1.
    while (!node->children.empty()) {
        const SGTSplit& s = node->split;
        if (s.is_categorical) {
            const auto it = node->categ_split_to_child.find(record.categ[static_cast<std::size_t>(s.feature)]);
            if (it == node->categ_split_to_child.end()) break;  // no child for this value: the node answers
            node = node->children[it->second].get();
        } else {
            node = node->children[record.numeric[static_cast<std::size_t>(s.feature)] <= s.threshold ? 0 : 1].get();
        }
    }
    node->write_output(result);
}

// ---- copies, comparison, persistence ---------------------------------------------------

template <class D>
void SGTBase<D>::persist_loaded() {
    using ko::sgt_detail::bad_state;
    // Verifies what the other methods assume without checking, since a restored tree has not
    // passed through the constructor's checks.
    try {
        ko::sgt_detail::check_counts(n_numeric, n_categ, kMaxFields);
    } catch (const std::invalid_argument& e) {
        bad_state(e.what());
    }
    if (this->dims.numeric_count != n_numeric || this->dims.categ_count != n_categ)
        bad_state("the input dimensions do not match the field counts");
    for (const int32_t c : categ_features)
        if (c < 0 || c >= n_categ) bad_state("categorical feature index out of range");
    if (categ_stats.size() != static_cast<std::size_t>(n_categ))
        bad_state("categorical statistics do not match the field count");
    if (numeric_stats.size() != static_cast<std::size_t>(n_numeric))
        bad_state("numeric statistics do not match the field count");
    // A NaN key would break the ordering of the map that best_numeric_split walks.
    for (const auto& values : numeric_stats)
        for (const auto& entry : values)
            if (std::isnan(entry.first)) bad_state("NaN value among the numeric statistics");
    // Routing dereferences children directly and uses one record for the whole path, so each child
    // must exist and expect the same fields.
    for (const auto& child : children) {
        if (!child) bad_state("a missing child");
        if (child->n_numeric != n_numeric || child->n_categ != n_categ)
            bad_state("a child's field counts differ from its parent's");
    }
    // A leaf does not use its split, so the split is checked only for nodes with children.
    if (children.empty()) return;
    if (split.is_categorical) {
        if (split.feature < 0 || split.feature >= n_categ) bad_state("categorical split feature out of range");
        for (const auto& [value, index] : categ_split_to_child)
            if (index >= children.size()) bad_state("categorical split refers to a missing child");
    } else {
        // Routing picks child 0 or 1 without a bounds check, which is why exactly two are
        // required.
        if (split.feature < 0 || split.feature >= n_numeric) bad_state("numeric split feature out of range");
        if (children.size() != 2) bad_state("a numeric split needs exactly two children");
    }
}
