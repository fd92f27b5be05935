#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "algorithms/hoeffding_tree/count_storage.hpp"
#include "algorithms/hoeffding_tree/hoeffding_node.hpp"
#include "algorithms/hoeffding_tree/merit_parts.hpp"
#include "algorithms/hoeffding_tree/split.hpp"
#include "algorithms/hoeffding_tree/value_table.hpp"
#include "common/model.hpp"
#include "common/persist/persisted.hpp"

// Incremental decision-tree classifier: leaves keep exact class counts per
// distinct value of every field and split, on a categorical field (one child
// per value) or a numeric threshold (two children), once the Hoeffding bound
// says the best candidate is better than the runner-up. Every node is a whole
// tree; the object the factory returns is the root.
class HoeffdingTreeClassifier
    : public ko::Persisted<HoeffdingTreeClassifier,
                           HoeffdingNode<HoeffdingTreeClassifier, ValueTable<int64_t>, ValueTable<float>>> {
public:
    using Node = HoeffdingNode<HoeffdingTreeClassifier, ValueTable<int64_t>, ValueTable<float>>;
    // Beyond these, the class rows (a node's counts, the sums of the split
    // check) or the per-field tables would only exhaust memory.
    static constexpr int32_t kMaxClasses = ko::persist::kMaxStoredClasses;
    static constexpr const char* kStateName = "HoeffdingTreeClassifier";

    // For the loader, which fills every stored member.
    HoeffdingTreeClassifier();
    // `categ_features`, `class_counts` and `root` serve the creation of a
    // child; a root (root = true) may split on every categorical field.
    HoeffdingTreeClassifier(float delta, float tau, int32_t grace_period, int32_t n_numeric, int32_t n_categorical,
                            int32_t n_classes, std::string leaf_pred_method, std::string split_method,
                            std::vector<int32_t> categ_features = {}, const LabelCounts& class_counts = {},
                            bool root = true);

    // Copies go through the stored state, so a tree of any depth copies
    // without recursion; so do destruction, comparison and the hooks.
    HoeffdingTreeClassifier(const HoeffdingTreeClassifier& other);
    HoeffdingTreeClassifier(HoeffdingTreeClassifier&&) noexcept = default;
    HoeffdingTreeClassifier& operator=(const HoeffdingTreeClassifier& other);
    HoeffdingTreeClassifier& operator=(HoeffdingTreeClassifier&&) noexcept = default;
    ~HoeffdingTreeClassifier() override;

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    void deserialize_hooks() override;
    void check_label(float label) const override;
    int32_t class_count() const override { return n_classes; }

    // Every node is stored in place in its parent's `children`. Class counts
    // and per-value tables are stored as label -> count maps of their
    // non-zero counts (count_storage.hpp).
    KO_PERSIST_CLASS(HoeffdingTreeClassifier, &HoeffdingTreeClassifier::delta, &HoeffdingTreeClassifier::tau,
                     &HoeffdingTreeClassifier::grace_period, &HoeffdingTreeClassifier::n_categorical,
                     &HoeffdingTreeClassifier::n_numeric, &HoeffdingTreeClassifier::n_classes,
                     &HoeffdingTreeClassifier::leaf_pred_method, &HoeffdingTreeClassifier::split_method,
                     &HoeffdingTreeClassifier::class_counts, &HoeffdingTreeClassifier::categ_features,
                     &HoeffdingTreeClassifier::samples_since_check, &HoeffdingTreeClassifier::first_label,
                     &HoeffdingTreeClassifier::all_same_label, &HoeffdingTreeClassifier::categ_stats,
                     &HoeffdingTreeClassifier::numeric_stats, &HoeffdingTreeClassifier::samples_seen,
                     &HoeffdingTreeClassifier::split, &HoeffdingTreeClassifier::categ_split_to_child,
                     &HoeffdingTreeClassifier::children, &HoeffdingTreeClassifier::dims);
    // Runs on each node once its subtree is read: refuses what learning or
    // prediction could not work with, and widens the rows to the class count.
    void persist_loaded();

    // Learns one record given as its values and class index (checked: the
    // lists must hold exactly the model's field counts, the label must be a
    // class index).
    void learn_one_with_label(std::span<const float> numeric, std::span<const int64_t> categ, int32_t label);
    // The class probabilities (n_classes of them) of the leaf the record
    // reaches; same checks on the lists.
    std::vector<float> predict_one_proba(std::span<const float> numeric, std::span<const int64_t> categ) const;

    // The best threshold of one numeric field of this leaf.
    Split get_optimal_numeric_split(int32_t feature) const;

    // The split check on this leaf as it stands: whether the Hoeffding bound
    // lets the best candidate split it and, when it does, that candidate
    // (otherwise `best` may be any candidate: the check leaves out the fields
    // it can prove do not matter).
    struct SplitDecision {
        bool splits = false;
        Split best;
    };
    SplitDecision split_decision() const;

    // The class counts as a label -> count map (labels with a count only).
    LabelCounts class_count_map() const;

    // Samples of each class that reached this node (inherited ones included),
    // indexed by class; as wide as the largest label counted.
    ClassCounts class_counts;
    // Counters saturate at INT32_MAX.
    int32_t samples_seen = 0;
    int32_t first_label = -1;
    bool all_same_label = true;
    int32_t n_classes = 0;
    std::string split_method;

private:
    friend Node;
    using Counts = ClassCounts;

    // The split criterion named by split_method, and whether leaf_pred_method
    // names a method (not stored: bound from the names).
    enum class Criterion : uint8_t { none, gini, info_gain, hellinger };

    // Binds both from the names; false for an unknown split method (an
    // unknown leaf method is reported at the first prediction that needs it).
    bool bind_methods();
    float criterion_range() const;
    template <class Kernel, int Width>
    SplitDecision decide(float epsilon) const;
    void count_on_path(int32_t label);
    void learn_at_leaf(const float* numeric, const int64_t* categ, int32_t label);
    // learn_checked, where a long split check may stop on Ctrl-C: a check over
    // many fields, in the model of the host's call, runs with the record's
    // leaf and the counts of its path set aside, put back when it stops.
    void learn_stoppably(const float* numeric, const int64_t* categ, int32_t label);
    void attempt_split();
    // Fills `out` (n_classes floats) with the prediction for the record.
    void predict_into(const float* numeric, const int64_t* categ, float* out) const;
    template <class Table>
    static Table new_table() { return Table(); }
    ClassCounts value_counts(int64_t value) const;
    std::array<ClassCounts, 2> side_counts(const Split& s) const;
    HoeffdingTreeClassifier make_child(std::vector<int32_t> features, ClassCounts counts) const;

    Criterion criterion = Criterion::none;
    bool majority_leaf = false;
};

// Class probabilities from label counts: each count over their sum, or
// 1/n_classes each when there is none.
std::vector<float> majority_class_pred(const LabelCounts& counts, int32_t n_classes);
