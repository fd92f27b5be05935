#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/amf/amf_utils.hpp"
#include "common/persist/persist.hpp"

// The nodes of a Mondrian tree. A node keeps the statistics of the records
// that passed through it (class counts, or the running mean of the label), the
// box of the feature values it has seen, its birth time in the Mondrian
// process, its split, and two log-domain weights that drive aggregation.
//
// The two node classes share everything but their statistics: the template
// below holds the common members and operations, the classes add their
// statistics and the steps that read them. A node owns its two children; its
// parent, options and engine pointers never own, are not stored, and are set
// again by the forest after a load.
//
// Trees grow from data and have no depth limit, so no operation here recurses
// over a subtree: copying, comparing, renumbering and destroying use explicit
// stacks.
template <class Derived, class OptsT, class LabelT>
class MondrianNode {
public:
    using Opts = OptsT;
    using Label = LabelT;

    // For the loader, which reads every stored member.
    MondrianNode() = default;
    // A new leaf: empty box, no records, weights 0.
    MondrianNode(const Opts* opts_, AMFEngine* rng_, Derived* parent_, float time_);

    // Per-feature distance of x outside the box, into `e` (n_features
    // entries); returns their sum, added in feature order. A NaN value gives a
    // NaN entry.
    float range_extensions(std::span<const float> x, std::vector<float>& e) const;
    std::vector<float> get_range_extensions(std::span<const float> x) const;

    // The split time of this node for the record (0: no split here), with the
    // unnormalised extensions left in `e`; `sum` receives their sum. The
    // engine is used once when the extensions have a positive finite sum
    // (and, for the classifier, the purity rule lets the node split).
    float split_time(std::span<const float> x, Label y, std::vector<float>& e, float& sum) const;
    // The same as (time, extensions divided by their sum).
    std::pair<float, std::vector<float>> compute_split_time(std::span<const float> x, Label y) const;

    // weight -= step * loss, when aggregating.
    void update_weight(std::span<const float> x, Label y);
    // Absorbs one record: count, box, weight (if asked), statistics.
    void update_downwards(std::span<const float> x, Label y, bool do_update_weight);
    // depth = d + 1, and the whole subtree below renumbered.
    void update_depth(int32_t d);
    // log_weight_tree from this node's weight and its children's values.
    void update_weight_tree();
    // The child on x's side of the split (equal goes left, NaN right).
    Derived* get_correct_child(std::span<const float> x) const;
    // Turns this node into a branch whose children are born at `split_time`; the
    // child opposite the extension carries the node's current content and
    // subtree, the other is a new empty leaf.
    void split(float split_time, SplitInfo info, bool is_right_extension);

    // The stored state of this node alone (children excepted), the options
    // read through both pointers, and whether both have a parent.
    bool same_node(const Derived& other) const;

    // What the walk down a tree reads comes first, close together (the walk
    // is bound by memory latency: one node per level).
    std::array<std::unique_ptr<Derived>, 2> children;  // left, right; both set in a branch
    SplitInfo split_info;
    bool is_leaf = true;
    int32_t n_samples = 0;
    float time = 0.0f;
    float weight = 0.0f;
    float log_weight_tree = 0.0f;
    Derived* parent = nullptr;
    int32_t depth = 0;
    std::vector<std::array<float, 2>> range;  // (min, max) per feature
    const Opts* opts = nullptr;
    AMFEngine* rng = nullptr;

protected:
    // The stored members, children excepted (copies of subtrees are built one
    // node at a time).
    void copy_own_state(const Derived& from);
    // Deep copy of `from`'s subtree below `to`, which holds `from`'s own state.
    static void copy_subtree(const Derived& from, Derived& to);

private:
    Derived& self() { return static_cast<Derived&>(*this); }
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// A node of a classifier tree: class counts.
class MondrianNodeClassifier : public MondrianNode<MondrianNodeClassifier, AMFOptsClassifier, int32_t> {
public:
    using Base = MondrianNode<MondrianNodeClassifier, AMFOptsClassifier, int32_t>;
    using N = MondrianNodeClassifier;

    MondrianNodeClassifier() = default;
    MondrianNodeClassifier(const AMFOptsClassifier* opts_, AMFEngine* rng_, MondrianNodeClassifier* parent_,
                           float time_);
    // Deep copy of the subtree; the copy has no parent, the copied children
    // point to their new parents, options and engine pointers are kept.
    MondrianNodeClassifier(const MondrianNodeClassifier& other);
    MondrianNodeClassifier& operator=(const MondrianNodeClassifier&) = delete;
    ~MondrianNodeClassifier();

    KO_PERSIST_MEMBERS(&N::n_samples, &N::time, &N::is_leaf, &N::range, &N::depth, &N::weight, &N::log_weight_tree,
                       &N::counts, &N::split_info, &N::children);

    // Smoothed frequency of class c: (counts[c] + dirichlet) / (n_classes *
    // dirichlet + n_samples).
    float score(int32_t c) const;
    std::vector<float> predict_one_proba() const;
    // The scores of every class into `out` (n_classes floats).
    void scores_into(float* out) const;
    float loss(std::span<const float> x, int32_t y) const;

    // Whole-subtree equality (the stored state, the options, parent presence).
    bool operator==(const MondrianNodeClassifier& other) const;

    std::vector<int32_t> counts;

private:
    friend Base;
    bool stops_as_pure(int32_t y) const;
    void absorb_label(int32_t y, int32_t n_before);
    void copy_stats(const MondrianNodeClassifier& from) { counts = from.counts; }
    bool same_stats(const MondrianNodeClassifier& o) const { return counts == o.counts; }
    void reset_stats() { counts.assign(static_cast<std::size_t>(opts->n_classes), 0); }
};

// A node of a regressor tree: the running mean of the labels.
class MondrianNodeRegressor : public MondrianNode<MondrianNodeRegressor, AMFOptsRegressor, float> {
public:
    using Base = MondrianNode<MondrianNodeRegressor, AMFOptsRegressor, float>;
    using N = MondrianNodeRegressor;

    MondrianNodeRegressor() = default;
    MondrianNodeRegressor(const AMFOptsRegressor* opts_, AMFEngine* rng_, MondrianNodeRegressor* parent_,
                          float time_);
    MondrianNodeRegressor(const MondrianNodeRegressor& other);
    MondrianNodeRegressor& operator=(const MondrianNodeRegressor&) = delete;
    ~MondrianNodeRegressor();

    KO_PERSIST_MEMBERS(&N::n_samples, &N::time, &N::is_leaf, &N::range, &N::depth, &N::weight, &N::log_weight_tree,
                       &N::mean, &N::split_info, &N::children);

    float predict_one() const { return mean; }
    // 0.5 * (mean - y)^2.
    float loss(std::span<const float> x, float y) const;

    bool operator==(const MondrianNodeRegressor& other) const;

    float mean = 0.0f;

private:
    friend Base;
    bool stops_as_pure(float) const { return false; }
    void absorb_label(float y, int32_t n_before);
    void copy_stats(const MondrianNodeRegressor& from) { mean = from.mean; }
    bool same_stats(const MondrianNodeRegressor& o) const { return mean == o.mean; }
    void reset_stats() { mean = 0.0f; }
};

// `to` takes `from`'s stored state (`time` excepted) and `from`'s two child
// pointers; children `to` had are destroyed and `from` is left without any.
// Neither `to`'s time, parent and options nor the moved children's parent
// pointers change (split() sets those).
void copy_node(MondrianNodeClassifier& from, MondrianNodeClassifier& to);
void copy_node(MondrianNodeRegressor& from, MondrianNodeRegressor& to);
