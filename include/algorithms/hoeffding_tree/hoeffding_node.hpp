#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "algorithms/hoeffding_tree/split.hpp"
#include "common/model.hpp"

// One node of a Hoeffding tree; the node the engine holds is the root. What
// both trees share: the settings, the categorical fields a node may still
// split on, per-value statistics of every field at a leaf, the split and the
// children (stored in place), and the plumbing around them: routing a record
// down, growing children, and checking a loaded node.
//
// `Derived` (the concrete tree) supplies, besides its stored member list
// (which places the members below wherever its stored order puts them):
// - `Counts`, the statistics a node keeps of every record on its path;
// - count_on_path(label) and learn_at_leaf(numeric, categ, label);
// - value_counts(value): the counts of a categorical split's value, from the
//   split field's statistics; side_counts(split): those of both sides of a
//   numeric split;
// - make_child(features, counts), built on blank_child(features);
// - new_table<Table>(): an empty statistics table;
// - kStateName, the class name its load errors carry.
// Derived's destructor dismantles the subtree (ko::persist::dismantle).
template <class Derived, class CategTable, class NumericTable>
class HoeffdingNode : public Model {
public:
    static constexpr int32_t kMaxFields = 65536;

    // Turn this leaf into an internal node.
    void split_categ(const Split& s);
    void split_numeric(const Split& s);
    // Appends the child of a categorical value not yet split off.
    Derived& create_categ_child(int64_t value);
    Derived& get_numeric_child(std::span<const float> numeric);
    const Derived& get_numeric_child_const(std::span<const float> numeric) const;

    // Laid out with what every record reads on its way down first.
    std::vector<Derived> children;
    Split split;
    int32_t samples_since_check = 0;
    std::map<int64_t, int64_t> categ_split_to_child;
    // Categorical fields this node may still split on.
    std::vector<int32_t> categ_features;
    // Per field, per distinct value: the statistics of the records with that
    // value (leaves only update them).
    std::vector<CategTable> categ_stats;
    std::vector<NumericTable> numeric_stats;
    float delta = 0.0f;
    float tau = 0.0f;
    int32_t grace_period = 0;
    int32_t n_categorical = 0;
    int32_t n_numeric = 0;
    std::string leaf_pred_method;

protected:
    HoeffdingNode() = default;
    HoeffdingNode(float delta, float tau, int32_t grace_period, int32_t n_numeric, int32_t n_categorical,
                  std::string leaf_pred_method, std::vector<int32_t> categ_features);
    // Copies the model part only: Derived's copy constructor fills the
    // stored state through the bytes (no recursion, whatever the depth).
    HoeffdingNode(const HoeffdingNode& other) : Model(other) {}
    HoeffdingNode(HoeffdingNode&&) noexcept = default;
    HoeffdingNode& operator=(const HoeffdingNode&) = delete;
    HoeffdingNode& operator=(HoeffdingNode&&) noexcept = default;

    Derived& self() { return static_cast<Derived&>(*this); }
    const Derived& self() const { return static_cast<const Derived&>(*this); }

    // Refuses (std::invalid_argument) field counts or a grace period that
    // learning could not work with.
    static void check_settings(int32_t grace_period, int32_t n_numeric, int32_t n_categorical);
    // For a new node after check_settings: every categorical field for a
    // root, else the given ones checked; empty statistics for every field;
    // the dimensions.
    void init_fields(bool root);
    // The same rule as the record check (model.hpp): exactly the field counts.
    void check_fields(std::size_t numeric_size, std::size_t categ_size) const;
    // Counts the record on every node of its path (count_on_path) and lets
    // the leaf learn it.
    template <class Label>
    void learn_checked(const float* numeric, const int64_t* categ, Label label);
    // The node whose prediction a record takes: its leaf, or the node that has
    // no child for the record's value of its categorical split.
    const Derived& reach(const float* numeric, const int64_t* categ) const;
    // A child with this node's settings, the given fields and empty statistics.
    Derived blank_child(std::vector<int32_t> features) const;
    // Once split, a node's statistics are only read: writing, comparing, and
    // looking up the statistics of a new categorical value.
    void freeze_stats();
    // What learning and prediction rely on in a loaded node: the settings,
    // the fields and statistics agree with the counts and with the shape
    // records are checked against, children share the counts, and every
    // split routes to an existing child. Then freezes a split node's statistics.
    void finish_loaded();
    [[noreturn]] static void bad_state(const std::string& what);
};
