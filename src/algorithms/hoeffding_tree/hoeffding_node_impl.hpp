/*
 * Grows and walks a tree in which leaves and inner nodes share one type: a node without children
 * is a leaf. Learning follows a record down to a leaf, counting it at each node passed, and hands
 * it to learn_at_leaf; prediction follows the same branches without changing the tree. A split
 * turns a leaf into an inner node by creating its children and then freezing its statistics. The
 * derived class supplies the counting, the leaf learning and the making of children. Restored
 * nodes go through finish_loaded, which checks them and freezes inner nodes again.
 */
#pragma once

// The bodies of HoeffdingNode, instantiated once per concrete tree in its
// source file.

#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "algorithms/hoeffding_tree/hoeffding_node.hpp"

template <class D, class C, class N>
HoeffdingNode<D, C, N>::HoeffdingNode(float delta_, float tau_, int32_t grace_period_, int32_t n_numeric_,
                                      int32_t n_categorical_, std::string leaf_pred_method_,
                                      std::vector<int32_t> categ_features_)
    : categ_features(std::move(categ_features_)),
      delta(delta_),
      tau(tau_),
      grace_period(grace_period_),
      n_categorical(n_categorical_),
      n_numeric(n_numeric_),
      leaf_pred_method(std::move(leaf_pred_method_)) {}

// Has to pass before init_fields, which casts the field counts to size_t, where a negative count
// would become huge. finish_loaded applies the same limits to restored nodes.
template <class D, class C, class N>
void HoeffdingNode<D, C, N>::check_settings(int32_t grace_period, int32_t n_numeric, int32_t n_categorical) {
    if (n_numeric < 0 || n_numeric > kMaxFields)
        throw std::invalid_argument("the numeric field count must be between 0 and " + std::to_string(kMaxFields) +
                                    ", got " + std::to_string(n_numeric));
    if (n_categorical < 0 || n_categorical > kMaxFields)
        throw std::invalid_argument("the categorical field count must be between 0 and " +
                                    std::to_string(kMaxFields) + ", got " + std::to_string(n_categorical));
    if (grace_period < 0)
        throw std::invalid_argument("grace_period must not be negative, got " + std::to_string(grace_period));
}

template <class D, class C, class N>
void HoeffdingNode<D, C, N>::init_fields(bool root) {
    if (root) {
        // A root may split on each categorical field, so its list becomes 0, 1, ..., n_categorical
        // - 1. Other nodes keep the list given to the constructor, once its entries are known to
        // be in range.
        categ_features.resize(static_cast<std::size_t>(n_categorical));
        for (int32_t c = 0; c < n_categorical; ++c) categ_features[static_cast<std::size_t>(c)] = c;
    } else {
        for (const int32_t c : categ_features)
            if (c < 0 || c >= n_categorical)
                throw std::invalid_argument("categorical field " + std::to_string(c) + " is outside [0, " +
                                            std::to_string(n_categorical) + ")");
    }
    // There is a table for each field, even for those missing from categ_features, so that tables
    // can be indexed by field number.
    categ_stats.assign(static_cast<std::size_t>(n_categorical), D::template new_table<C>());
    numeric_stats.assign(static_cast<std::size_t>(n_numeric), D::template new_table<N>());
    dims.numeric_count = n_numeric;
    dims.categ_count = n_categorical;
}

template <class D, class C, class N>
void HoeffdingNode<D, C, N>::check_fields(std::size_t numeric_size, std::size_t categ_size) const {
    // learn_checked and reach read through bare pointers without a bounds test, so the record's
    // sizes need to be settled first.
    require_count(n_numeric, numeric_size, "numeric");
    require_count(n_categorical, categ_size, "categorical");
}

template <class D, class C, class N>
template <class Label>
void HoeffdingNode<D, C, N>::learn_checked(const float* numeric, const int64_t* categ, Label label) {
    // Every node on the record's path counts it; only the leaf keeps
    // per-value statistics.
    D* node = &self();
    for (;;) {
        // Counting comes before the leaf test, so the leaf counts the record too.
        node->count_on_path(label);
        if (node->children.empty()) break;
        if (node->split.is_categorical) {
            const int64_t value = categ[node->split.feature];
            const auto it = node->categ_split_to_child.find(value);
            // A value without a child gets one on the spot. The walk goes on from the returned
            // reference, because adding a child may move its siblings in memory.
            node = it != node->categ_split_to_child.end() ? &node->children[static_cast<std::size_t>(it->second)]
                                                          : &node->create_categ_child(value);
        } else {
            // A value equal to the threshold goes left. reach and get_numeric_child_const use the
            // same comparison; if they differed, records would be learned in one leaf and
            // predicted from another.
            node = &node->children[numeric[node->split.feature] <= node->split.threshold ? 0 : 1];
        }
    }
    node->learn_at_leaf(numeric, categ, label);
}

template <class D, class C, class N>
const D& HoeffdingNode<D, C, N>::reach(const float* numeric, const int64_t* categ) const {
    const D* node = &self();
    while (!node->children.empty()) {
        if (node->split.is_categorical) {
            const auto it = node->categ_split_to_child.find(categ[node->split.feature]);
            // A const walk cannot create a child, so a category without one ends the walk at this
            // inner node. Its path counts were kept up by learn_checked, which is why the caller
            // can still get an answer from it.
            if (it == node->categ_split_to_child.end()) break;
            node = &node->children[static_cast<std::size_t>(it->second)];
        } else {
            node = &node->children[numeric[node->split.feature] <= node->split.threshold ? 0 : 1];
        }
    }
    return *node;
}

// ---- growing ----------------------------------------------------------------

template <class D, class C, class N>
D HoeffdingNode<D, C, N>::blank_child(std::vector<int32_t> features) const {
    // The child inherits the settings and field counts but not the statistics: its tables start
    // new.
    D child;
    child.delta = delta;
    child.tau = tau;
    child.grace_period = grace_period;
    child.n_categorical = n_categorical;
    child.n_numeric = n_numeric;
    child.leaf_pred_method = leaf_pred_method;
    child.categ_features = std::move(features);
    child.categ_stats.assign(static_cast<std::size_t>(n_categorical), D::template new_table<C>());
    child.numeric_stats.assign(static_cast<std::size_t>(n_numeric), D::template new_table<N>());
    child.dims.numeric_count = n_numeric;
    child.dims.categ_count = n_categorical;
    return child;
}

template <class D, class C, class N>
void HoeffdingNode<D, C, N>::split_categ(const Split& s) {
    // Splitting twice would append new children behind the old ones and overwrite the split that
    // leads to them.
    if (!children.empty()) throw std::invalid_argument("the node is already split");
    if (!s.is_categorical || s.feature < 0 || s.feature >= n_categorical)
        throw std::invalid_argument("not a categorical split of this node");
    // Set before the children are made, because create_categ_child checks split and reads its
    // field.
    split = s;
    // Children are indexed in value order.
    categ_stats[static_cast<std::size_t>(s.feature)].each_value(
        [&](int64_t value, const auto&) { create_categ_child(value); });
    // Frozen only after the loop above has finished walking this field's table.
    freeze_stats();
}

// Serves both split_categ, for values already seen, and learn_checked, for values that turn up
// after the split. A value that has a child gets that child back, so no value is given two.
template <class D, class C, class N>
D& HoeffdingNode<D, C, N>::create_categ_child(int64_t value) {
    if (!split.is_categorical || split.feature < 0 || split.feature >= n_categorical)
        throw std::invalid_argument("the node is not split on a categorical field");
    if (const auto it = categ_split_to_child.find(value); it != categ_split_to_child.end())
        return children[static_cast<std::size_t>(it->second)];

    // The split field is left out, so a path splits on a categorical field at most once: from
    // fields 0, 1 and 2, a split on 1 leaves the child 0 and 2.
    std::vector<int32_t> features;
    features.reserve(categ_features.size());
    for (const int32_t c : categ_features)
        if (c != split.feature) features.push_back(c);
    children.push_back(self().make_child(std::move(features), self().value_counts(value)));
    // The index is recorded after the push, so if making the child throws, the map holds no entry
    // for a child that does not exist. The reference returned below is valid only until children
    // grows again.
    categ_split_to_child[value] = static_cast<int64_t>(children.size() - 1);
    return children.back();
}

template <class D, class C, class N>
void HoeffdingNode<D, C, N>::split_numeric(const Split& s) {
    if (!children.empty()) throw std::invalid_argument("the node is already split");
    if (s.is_categorical || s.feature < 0 || s.feature >= n_numeric)
        throw std::invalid_argument("not a numeric split of this node");
    split = s;
    auto sides = self().side_counts(s);
    children.reserve(2);
    // Position decides the branch: the first side must hold the counts at or below the threshold,
    // since the walks take child 0 for those. Children keep the full categorical list, as a
    // numeric split uses up none of it.
    for (auto& side : sides) children.push_back(self().make_child(categ_features, std::move(side)));
    freeze_stats();
}

template <class D, class C, class N>
void HoeffdingNode<D, C, N>::freeze_stats() {
    for (auto& t : numeric_stats) t.freeze();
    for (auto& t : categ_stats) t.freeze();
}

template <class D, class C, class N>
D& HoeffdingNode<D, C, N>::get_numeric_child(std::span<const float> numeric) {
    // Casting const away is allowed because this method runs on a non-const node, which owns the
    // child.
    return const_cast<D&>(get_numeric_child_const(numeric));
}

template <class D, class C, class N>
const D& HoeffdingNode<D, C, N>::get_numeric_child_const(std::span<const float> numeric) const {
    if (children.size() != 2 || split.is_categorical)
        throw std::invalid_argument("the node is not split on a numeric field");
    // Only the split field has to be present; a split on field 2 needs at least 3 values.
    if (numeric.size() <= static_cast<std::size_t>(split.feature))
        throw std::invalid_argument("record has " + std::to_string(numeric.size()) +
                                    " numeric values, the split needs " + std::to_string(split.feature + 1));
    // A NaN goes right.
    return children[numeric[static_cast<std::size_t>(split.feature)] <= split.threshold ? 0 : 1];
}

// ---- loading ------------------------------------------------------------------

template <class D, class C, class N>
void HoeffdingNode<D, C, N>::bad_state(const std::string& what) {
    // Throws without exception, so the checks in finish_loaded need no return after a failure and
    // later ones can rely on earlier ones.
    throw std::runtime_error(std::string("invalid ") + D::kStateName + " state: " + what);
}

template <class D, class C, class N>
void HoeffdingNode<D, C, N>::finish_loaded() {
    try {
        // Runs first because the size comparisons below cast these counts to size_t. The argument
        // error is turned into a state error, since the fault lies in the stored data and not in a
        // caller's settings.
        check_settings(grace_period, n_numeric, n_categorical);
    } catch (const std::invalid_argument& e) {
        bad_state(e.what());
    }
    for (const int32_t c : categ_features)
        if (c < 0 || c >= n_categorical) bad_state("categorical field index out of range");
    if (categ_stats.size() != static_cast<std::size_t>(n_categorical))
        bad_state("categorical statistics do not match the field count");
    if (numeric_stats.size() != static_cast<std::size_t>(n_numeric))
        bad_state("numeric statistics do not match the field count");
    if (dims.numeric_count != n_numeric || dims.categ_count != n_categorical)
        bad_state("the input dimensions do not match the field counts");
    // A record's sizes are checked against one node and then used all the way down, so a child may
    // not differ in its field counts.
    for (const auto& child : children)
        if (child.n_numeric != n_numeric || child.n_categorical != n_categorical)
            bad_state("a child's field counts differ from its parent's");
    // A leaf is done here and keeps its tables unfrozen, as it goes on learning.
    if (children.empty()) return;
    if (split.is_categorical) {
        if (split.feature < 0 || split.feature >= n_categorical) bad_state("categorical split field out of range");
        // The walks index children with these numbers directly, so each one must point at an
        // existing child.
        for (const auto& [value, index] : categ_split_to_child)
            if (index < 0 || index >= static_cast<int64_t>(children.size()))
                bad_state("categorical split refers to a missing child");
    } else {
        if (split.feature < 0 || split.feature >= n_numeric) bad_state("numeric split field out of range");
        if (children.size() != 2) bad_state("a numeric split needs exactly two children");
    }
    // Puts a restored inner node in the same state as one that has just been split.
    freeze_stats();
}
