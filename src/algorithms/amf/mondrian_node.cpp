/*
 * Implements the nodes of an online Mondrian tree, for class labels and for real-valued labels. A
 * node keeps the box spanned by the records it absorbed, the time it was born, a log weight and
 * its label statistics. For an arriving record, split_time decides whether the node must split,
 * split puts a new level beneath it, update_downwards absorbs the record, and update_weight_tree
 * then refreshes the weights from the leaf up. The template holds what both kinds share and
 * reaches the label-dependent parts (loss, purity, statistics) through self(). Subtree copies use
 * an explicit stack, so depth does not consume the call stack.
 */
#include "algorithms/amf/mondrian_node.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// max(0, d) that lets a NaN through.
inline float positive_part(float d) { return d < 0.0f ? 0.0f : d; }

}  // namespace

// ---- the shared template ----------------------------------------------------------

template <class D, class O, class L>
MondrianNode<D, O, L>::MondrianNode(const O* opts_, AMFEngine* rng_, D* parent_, float time_)
    : time(time_),
      parent(parent_),
      range(static_cast<std::size_t>(opts_->n_features), std::array<float, 2>{kInf, -kInf}),
      opts(opts_),
      rng(rng_) {}

// Measures per feature how far x lies outside the box and returns the total. With bounds [2, 5], a
// value of 7 extends by 2, a value of 1 by 1, and a value of 4 by 0. The box of a node without
// records is (inf, -inf), so any finite value gives an infinite extension there, which split_time
// refuses. x needs at least as many values as the box has features.
template <class D, class O, class L>
float MondrianNode<D, O, L>::range_extensions(std::span<const float> x, std::vector<float>& e) const {
    const std::size_t n = range.size();
    // The caller's buffer is resized rather than replaced, so a walk down the tree can reuse one
    // allocation.
    e.resize(n);
    float sum = 0.0f;
    for (std::size_t f = 0; f < n; ++f) {
        const float v = x[f];
        const float ext = positive_part(v - range[f][1]) + positive_part(range[f][0] - v);
        e[f] = ext;
        sum += ext;
    }
    return sum;
}

template <class D, class O, class L>
std::vector<float> MondrianNode<D, O, L>::get_range_extensions(std::span<const float> x) const {
    std::vector<float> e;
    range_extensions(x, e);
    return e;
}

// Returns the time at which x splits this node, or 0 for no split. On a positive return, e holds
// the raw extensions and sum their total; the caller divides them to get the probability of each
// feature.
template <class D, class O, class L>
float MondrianNode<D, O, L>::split_time(std::span<const float> x, L y, std::vector<float>& e, float& sum) const {
    sum = 0.0f;
    // Tested before the exponential draw, so a pure node takes nothing from the random engine.
    if (self().stops_as_pure(y)) {
        e.clear();
        return 0.0f;
    }
    sum = range_extensions(x, e);
    // No extension (x inside the box), a NaN value, or a sum that overflowed
    // float (no feature could then be drawn in proportion): no split here.
    if (!(sum > 0.0f) || sum == kInf) return 0.0f;
    // The waiting time has mean 1 / sum, so a record far outside the box tends to split earlier.
    // With a total extension of 4 and a node time of 1.0, the candidate time averages 1.25.
    const float t = exponential(sum, rng) + time;
    if (is_leaf) return t;
    // A branch splits only before its children were born.
    return t < children[0]->time ? t : 0.0f;
}

// Stand-alone form of split_time that returns the extensions already turned into shares. The
// shares have meaning only when the returned time is above 0.
template <class D, class O, class L>
std::pair<float, std::vector<float>> MondrianNode<D, O, L>::compute_split_time(std::span<const float> x,
                                                                                L y) const {
    std::vector<float> e;
    float sum = 0.0f;
    const float t = split_time(x, y, e, sum);
    for (float& v : e) v /= sum;
    return {t, std::move(e)};
}

template <class D, class O, class L>
void MondrianNode<D, O, L>::update_weight(std::span<const float> x, L y) {
    // The weight is a logarithm: subtracting step times the loss multiplies the underlying weight
    // by exp(-step * loss).
    if (opts->use_aggregation) weight -= opts->step * self().loss(x, y);
}

template <class D, class O, class L>
void MondrianNode<D, O, L>::update_downwards(std::span<const float> x, L y, bool do_update_weight) {
    // The count before this record is kept because the regressor's running mean needs it.
    const int32_t n_before = n_samples;
    n_samples = ko::amf::wrapping_increment(n_samples);
    const std::size_t n = range.size();
    for (std::size_t f = 0; f < n; ++f) {
        const float v = x[f];
        auto& r = range[f];
        // Two independent tests, not an else: the first value to reach an empty box (inf, -inf)
        // must set both bounds. A NaN fails both and leaves the box as it was.
        if (v < r[0]) r[0] = v;
        if (v > r[1]) r[1] = v;
    }
    // The loss must come before absorb_label, so that the node is judged by label statistics that
    // do not yet contain y.
    if (do_update_weight) update_weight(x, y);
    self().absorb_label(y, n_before);
}

// Here d is the depth of the parent: this node gets d + 1 and every node below it is renumbered in
// turn. Each stack entry pairs a node with the depth of the node above it.
template <class D, class O, class L>
void MondrianNode<D, O, L>::update_depth(int32_t d) {
    std::vector<std::pair<D*, int32_t>> pending{{&self(), d}};
    while (!pending.empty()) {
        auto [node, above] = pending.back();
        pending.pop_back();
        node->depth = ko::amf::wrapping_increment(above);
        if (!node->is_leaf)
            for (auto& child : node->children)
                if (child) pending.emplace_back(child.get(), node->depth);
    }
}

// For a branch this is log((exp(weight) + exp(left + right)) / 2), computed without leaving the
// log scale. With weight -1 and children summing to -3 it gives about -1.57. Both children must be
// up to date first, hence the walk from leaf to root.
template <class D, class O, class L>
void MondrianNode<D, O, L>::update_weight_tree() {
    if (is_leaf) {
        log_weight_tree = weight;
    } else {
        const float below = children[0]->log_weight_tree + children[1]->log_weight_tree;
        log_weight_tree = log_sum_2_exp(weight, below);
    }
}

// A value equal to the threshold goes left; a NaN fails the comparison and goes right. Valid only
// on a branch.
template <class D, class O, class L>
D* MondrianNode<D, O, L>::get_correct_child(std::span<const float> x) const {
    const float v = x[static_cast<std::size_t>(split_info.feature)];
    return v <= split_info.threshold ? children[0].get() : children[1].get();
}

// Keeps this node in place as the branch and pushes its former content down into one child, the
// carrier; the other child starts empty for the new record. If x lies to the right of the box, say
// 7 against [2, 5] with threshold 6, the left child carries the old content and the right one is
// fresh.
template <class D, class O, class L>
void MondrianNode<D, O, L>::split(float split_time_, SplitInfo info, bool is_right_extension) {
    auto left = std::make_unique<D>(opts, rng, &self(), split_time_);
    auto right = std::make_unique<D>(opts, rng, &self(), split_time_);
    D& carrier = is_right_extension ? *left : *right;
    // The old children are about to move under the carrier, so their parent pointers are
    // redirected while this node still holds them.
    if (!is_leaf)
        for (auto& child : children) child->parent = &carrier;
    // Must run before split_info and children are overwritten, since the carrier needs the old
    // ones. The time is not copied, so both children keep split_time_ as their birth time.
    copy_node(self(), carrier);
    split_info = info;
    children[0] = std::move(left);
    children[1] = std::move(right);
    is_leaf = false;
}

// Compares this node alone, without its children. Options are compared by content and the parent
// only by whether there is one, so nodes of two separate trees can be equal.
template <class D, class O, class L>
bool MondrianNode<D, O, L>::same_node(const D& o) const {
    // NaN thresholds count as equal; otherwise a node holding one would differ from its own copy.
    const auto same_threshold = split_info.threshold == o.split_info.threshold ||
                                (std::isnan(split_info.threshold) && std::isnan(o.split_info.threshold));
    const bool same_options = opts != nullptr && o.opts != nullptr && *opts == *o.opts;
    return n_samples == o.n_samples && time == o.time && is_leaf == o.is_leaf && depth == o.depth &&
           weight == o.weight && log_weight_tree == o.log_weight_tree && self().same_stats(o) &&
           range == o.range &&  // the bounds compare as floats
           split_info.feature == o.split_info.feature && same_threshold && same_options &&
           (parent == nullptr) == (o.parent == nullptr);
}

// Copies all but the links to parent and children, which copy_subtree sets. The options and the
// engine are shared with the source, not duplicated.
template <class D, class O, class L>
void MondrianNode<D, O, L>::copy_own_state(const D& from) {
    n_samples = from.n_samples;
    time = from.time;
    is_leaf = from.is_leaf;
    range = from.range;
    depth = from.depth;
    weight = from.weight;
    log_weight_tree = from.log_weight_tree;
    split_info = from.split_info;
    opts = from.opts;
    rng = from.rng;
    self().copy_stats(from);
}

// Rebuilds the descendants of from under to; the state of to itself must be copied separately.
template <class D, class O, class L>
void MondrianNode<D, O, L>::copy_subtree(const D& from, D& to) {
    std::vector<std::pair<const D*, D*>> pending{{&from, &to}};
    while (!pending.empty()) {
        auto [src, dst] = pending.back();
        pending.pop_back();
        for (std::size_t i = 0; i < 2; ++i) {
            if (!src->children[i]) continue;
            auto child = std::make_unique<D>();
            child->copy_own_state(*src->children[i]);
            child->parent = dst;
            // The raw pointer is taken before child is moved from. It stays valid, because the
            // move changes the owner and not the node's address.
            pending.emplace_back(src->children[i].get(), child.get());
            dst->children[i] = std::move(child);
        }
    }
}

namespace {

// copy_node without the statistics.
template <class D>
void move_node(D& from, D& to) {
    // The time, parent, options and engine of `to` are left as they are.
    to.is_leaf = from.is_leaf;
    to.depth = from.depth;
    to.n_samples = from.n_samples;
    to.weight = from.weight;
    to.log_weight_tree = from.log_weight_tree;
    to.split_info = from.split_info;
    to.range = from.range;
    // `to`'s old children (if any) go here, level by level.
    D old_children_holder;
    old_children_holder.children = std::move(to.children);
    // The moved children still point to their old parent; split has corrected that beforehand.
    to.children = std::move(from.children);
    from.children = {};
}

}  // namespace

// The template's members are defined in this source file, so the two node types used elsewhere
// must be instantiated here.
template class MondrianNode<MondrianNodeClassifier, AMFOptsClassifier, int32_t>;
template class MondrianNode<MondrianNodeRegressor, AMFOptsRegressor, float>;

// ---- classifier nodes -----------------------------------------------------------------

MondrianNodeClassifier::MondrianNodeClassifier(const AMFOptsClassifier* opts_, AMFEngine* rng_,
                                               MondrianNodeClassifier* parent_, float time_)
    : Base(opts_, rng_, parent_, time_) {
    reset_stats();
}

MondrianNodeClassifier::MondrianNodeClassifier(const MondrianNodeClassifier& other) : Base() {
    copy_own_state(other);
    copy_subtree(other, *this);
}

MondrianNodeClassifier::~MondrianNodeClassifier() { ko::persist::dismantle(*this); }

// Smoothed class frequency: with 3 of 4 records in class c, two classes and dirichlet 0.5, it is
// 3.5 / 5 = 0.7.
float MondrianNodeClassifier::score(int32_t c) const {
    const float d = opts->dirichlet;
    return (static_cast<float>(counts[static_cast<std::size_t>(c)]) + d) /
           (static_cast<float>(opts->n_classes) * d + static_cast<float>(n_samples));
}

// Gives the same values as score for all classes, computing the denominator once. out needs room
// for one float per class.
void MondrianNodeClassifier::scores_into(float* out) const {
    const float d = opts->dirichlet;
    const float denominator = static_cast<float>(opts->n_classes) * d + static_cast<float>(n_samples);
    const std::size_t n = counts.size();
    for (std::size_t c = 0; c < n; ++c) out[c] = (static_cast<float>(counts[c]) + d) / denominator;
}

std::vector<float> MondrianNodeClassifier::predict_one_proba() const {
    std::vector<float> p(counts.size());
    scores_into(p.data());
    return p;
}

// Log loss. A dirichlet above 0 keeps the score of an unseen class above 0, and so the loss
// finite.
float MondrianNodeClassifier::loss(std::span<const float>, int32_t y) const { return -std::log(score(y)); }

// With split_pure off, a node whose records all carry label y does not split for another y. Five
// records of class 1 stop a sixth of class 1 but not one of class 0.
bool MondrianNodeClassifier::stops_as_pure(int32_t y) const {
    return !opts->split_pure && n_samples == counts[static_cast<std::size_t>(y)];
}

void MondrianNodeClassifier::absorb_label(int32_t y, int32_t) {
    auto& c = counts[static_cast<std::size_t>(y)];
    c = ko::amf::wrapping_increment(c);
}

bool MondrianNodeClassifier::operator==(const MondrianNodeClassifier& other) const {
    return ko::persist::same_trees(*this, other,
                                   [](const N& a, const N& b) { return a.same_node(b); });
}

// The counts are copied, but the children are moved: from is left without any.
void copy_node(MondrianNodeClassifier& from, MondrianNodeClassifier& to) {
    move_node(from, to);
    to.counts = from.counts;
}

// ---- regressor nodes ------------------------------------------------------------------

MondrianNodeRegressor::MondrianNodeRegressor(const AMFOptsRegressor* opts_, AMFEngine* rng_,
                                             MondrianNodeRegressor* parent_, float time_)
    : Base(opts_, rng_, parent_, time_) {}

MondrianNodeRegressor::MondrianNodeRegressor(const MondrianNodeRegressor& other) : Base() {
    copy_own_state(other);
    copy_subtree(other, *this);
}

MondrianNodeRegressor::~MondrianNodeRegressor() { ko::persist::dismantle(*this); }

namespace {

constexpr float kMaxLoss = 1e30f;

}  // namespace

// Capped at kMaxLoss: a label far from the node's mean costs the node's
// weight a bounded amount, so that the weights stay finite.
float MondrianNodeRegressor::loss(std::span<const float>, float y) const {
    const float d = mean - y;
    const float l = 0.5f * d * d;
    // Written so that a NaN loss, which fails the comparison, also becomes kMaxLoss.
    return l <= kMaxLoss ? l : kMaxLoss;
}

// In double precision where single precision overflows (labels near the
// float's limit).
void MondrianNodeRegressor::absorb_label(float y, int32_t n_before) {
    const auto n = static_cast<float>(n_before);
    // Running mean: three labels with mean 2 and a new label 6 give 12 / 4 = 3.
    const float next = (n * mean + y) / (n + 1.0f);
    mean = std::isfinite(next) ? next
                               : static_cast<float>((static_cast<double>(n_before) * mean + y) /
                                                    (static_cast<double>(n_before) + 1.0));
}

bool MondrianNodeRegressor::operator==(const MondrianNodeRegressor& other) const {
    return ko::persist::same_trees(*this, other,
                                   [](const N& a, const N& b) { return a.same_node(b); });
}

void copy_node(MondrianNodeRegressor& from, MondrianNodeRegressor& to) {
    move_node(from, to);
    to.mean = from.mean;
}
