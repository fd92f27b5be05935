#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/hoeffding_tree/hoeffding_node.hpp"
#include "algorithms/hoeffding_tree/split.hpp"
#include "algorithms/hoeffding_tree/keyed_rows.hpp"
#include "common/model.hpp"
#include "common/persist/persisted.hpp"

// Running statistics of a set of real labels. Stored as one 12-byte block.
struct AccumulatedLabelInfo {
    int32_t n_samples = 0;
    float sum = 0.0f;
    float sum_sq = 0.0f;

    KO_PERSIST_MEMBERS(&AccumulatedLabelInfo::n_samples, &AccumulatedLabelInfo::sum,
                       &AccumulatedLabelInfo::sum_sq);

    // Floats compare as floats (a NaN never matches).
    bool operator==(const AccumulatedLabelInfo& o) const {
        return n_samples == o.n_samples && sum == o.sum && sum_sq == o.sum_sq;
    }
};

static_assert(sizeof(AccumulatedLabelInfo) == 12 && ko::persist::blockable_v<AccumulatedLabelInfo>);

// The label statistics of one candidate split, one part per branch, in
// ascending key order.
using LabelInfoParts = std::map<int64_t, AccumulatedLabelInfo>;

// Counts wrap instead of overflowing (a stream may outlive 2^31 records).
void insert_label_info(AccumulatedLabelInfo& info, float label);
// Adds (add = true) or removes the statistics of `source` to or from `target`.
void merge_label_info(AccumulatedLabelInfo& target, const AccumulatedLabelInfo& source, bool add);
// The sum of squared deviations from the mean (n_samples times the variance);
// 0 for no labels.
float get_variance(const AccumulatedLabelInfo& info);
// How much splitting the labels into these parts lowers the sum of squared
// deviations: SSD(all parts merged) - sum of SSD(part). Splitting noise into
// parts of any sizes scores about 0.
float variance_reduction_merit(const LabelInfoParts& parts);
// The mean label, 0 for none.
float mean_pred(const AccumulatedLabelInfo& info);

// Per distinct value of a field: the label statistics of the records with
// that value (a one-cell row per value).
template <class Key>
using LabelInfoTable = KeyedRows<Key, AccumulatedLabelInfo>;

namespace ko::persist {

// A per-value table is stored as an ordered value -> statistics map.
template <class Key>
struct stored_as<KeyedRows<Key, AccumulatedLabelInfo>> {
    using type = sorted_pairs<Key, AccumulatedLabelInfo>;
    static auto to_stored(const LabelInfoTable<Key>& table) {
        return make_map_view<Key, AccumulatedLabelInfo>(table.size(), [&table](auto&& f) {
            for (const auto& e : table.ordered()) f(e.key, *table.row(e.index));
        });
    }
    static void from_stored(type&& stored, LabelInfoTable<Key>& table) {
        for (std::size_t i = 0; i < stored.size(); ++i) {
            const Key key = stored[i].first;
            if constexpr (std::is_floating_point_v<Key>)
                if (std::isnan(key)) throw std::runtime_error("NaN value in a value table");
            if (i != 0 && !(stored[i - 1].first < key)) throw std::runtime_error("values out of order");
        }
        table = LabelInfoTable<Key>(1);
        for (const auto& [key, info] : stored) *table.add(key) = info;
    }
};

}  // namespace ko::persist

// Incremental regression tree: leaves keep the label statistics of every
// distinct value of every field, split by variance reduction once the
// Hoeffding bound says the best candidate beats the runner-up, and predict
// the mean label of the leaf a record reaches. Every node is a whole tree;
// the object the factory returns is the root.
class HoeffdingTreeRegressor
    : public ko::Persisted<HoeffdingTreeRegressor,
                           HoeffdingNode<HoeffdingTreeRegressor, LabelInfoTable<int64_t>, LabelInfoTable<float>>> {
public:
    using Node = HoeffdingNode<HoeffdingTreeRegressor, LabelInfoTable<int64_t>, LabelInfoTable<float>>;
    static constexpr const char* kStateName = "HoeffdingTreeRegressor";

    // For the loader, which fills every stored member.
    HoeffdingTreeRegressor();
    // `categ_features`, `label_info` and `root` serve the creation of a
    // child; a root (root = true) may split on every categorical field. The
    // leaf method is looked at only when a prediction reaches a leaf.
    HoeffdingTreeRegressor(float delta, float tau, int32_t grace_period, int32_t n_numeric, int32_t n_categorical,
                           std::string leaf_pred_method, std::vector<int32_t> categ_features = {},
                           const AccumulatedLabelInfo& label_info = {}, bool root = true);

    // Copies go through the stored state, so a tree of any depth copies
    // without recursion; so do destruction and comparison.
    HoeffdingTreeRegressor(const HoeffdingTreeRegressor& other);
    HoeffdingTreeRegressor(HoeffdingTreeRegressor&&) noexcept = default;
    HoeffdingTreeRegressor& operator=(const HoeffdingTreeRegressor& other);
    HoeffdingTreeRegressor& operator=(HoeffdingTreeRegressor&&) noexcept = default;
    ~HoeffdingTreeRegressor() override;

    using Persisted::predict_one;
    // Refuses a record with a NaN numeric value (no place in the per-value
    // tables) before anything changes.
    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // Labels must be finite: one NaN or infinity would poison every mean on its
    // path. They must also lie within +-kMaxSquaredLabel (the leaves keep
    // single-precision sums of the labels and of their squares; a split's
    // statistics are taken in double precision where single precision
    // overflows), and within 2^24 times the root of the sum of squares of the
    // labels learned (the root's: refuse_label_beyond_learned).
    void check_label(float label) const override;
    // The shape rule and the label, then no NaN value when learning.
    void check_record_shape(const record_shape& shape, bool learning) const override;

    // Every node is stored in place in its parent's `children`; per-value
    // tables are stored as value -> statistics maps.
    KO_PERSIST_CLASS(HoeffdingTreeRegressor, &HoeffdingTreeRegressor::delta, &HoeffdingTreeRegressor::tau,
                     &HoeffdingTreeRegressor::grace_period, &HoeffdingTreeRegressor::n_categorical,
                     &HoeffdingTreeRegressor::n_numeric, &HoeffdingTreeRegressor::leaf_pred_method,
                     &HoeffdingTreeRegressor::reserved_method, &HoeffdingTreeRegressor::categ_features,
                     &HoeffdingTreeRegressor::samples_since_check, &HoeffdingTreeRegressor::label_info,
                     &HoeffdingTreeRegressor::categ_stats, &HoeffdingTreeRegressor::numeric_stats,
                     &HoeffdingTreeRegressor::split, &HoeffdingTreeRegressor::categ_split_to_child,
                     &HoeffdingTreeRegressor::children, &HoeffdingTreeRegressor::dims);
    // Runs on each node once its subtree is read: refuses what learning or
    // prediction could not work with.
    void persist_loaded() { finish_loaded(); }

    // Learns one record given as its values and label (checked like a record).
    void learn_one_with_real_label(std::span<const float> numeric, std::span<const int64_t> categ, float label);
    // The prediction for the record's values (same checks on the lists).
    float predict_one(std::span<const float> numeric, std::span<const int64_t> categ) const;

    // The best threshold of one numeric field of this leaf.
    Split get_optimal_numeric_split(int32_t feature) const;

    // Stored, copied and compared; nothing sets or reads it.
    std::string reserved_method;
    // Every label that reached this node, plus those it inherited at creation.
    AccumulatedLabelInfo label_info;

private:
    friend Node;

    void count_on_path(float label) { insert_label_info(label_info, label); }
    void learn_at_leaf(const float* numeric, const int64_t* categ, float label);
    void attempt_split();
    float predict_values(const float* numeric, const int64_t* categ) const;
    // Tables of one statistics cell per value.
    template <class Table>
    static Table new_table() { return Table(1); }
    AccumulatedLabelInfo value_counts(int64_t value) const;
    std::array<AccumulatedLabelInfo, 2> side_counts(const Split& s) const;
    HoeffdingTreeRegressor make_child(std::vector<int32_t> features, const AccumulatedLabelInfo& info) const;
};
