#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "algorithms/hoeffding_tree/merit_parts.hpp"
#include "algorithms/hoeffding_tree/split.hpp"
#include "algorithms/hoeffding_tree/value_table.hpp"
#include "common/model.hpp"

class HoeffdingTreeClassifier;

// The stored member list of one tree node, in stored order. The tree keeps
// its statistics in flat tables rather than in these maps; this struct only
// spells out the stored types, from which the type literal and the class id
// derive. The tree writes and reads that layout itself (persist_write /
// persist_read, and serialize()), so the generic member-wise writer and
// reader of the persistence layer do not apply to it. Every table is stored
// as an ordered map of its non-zero counts.
struct HoeffdingTreeClassifierLayout {
    float delta;
    float tau;
    int32_t grace_period;
    int32_t n_categorical;
    int32_t n_numeric;
    int32_t n_classes;
    std::string leaf_pred_method;
    std::string split_method;
    std::map<int32_t, int32_t> class_counts;
    std::vector<int32_t> categ_features;
    int32_t samples_since_check;
    int32_t first_label;
    bool all_same_label;
    std::vector<std::map<int64_t, std::map<int32_t, int32_t>>> categ_stats;
    std::vector<std::map<float, std::map<int32_t, int32_t>>> numeric_stats;
    int32_t samples_seen;
    Split split;
    std::map<int64_t, int64_t> categ_split_to_child;
    std::vector<HoeffdingTreeClassifier> children;
    dimensions dims;
};

// Incremental decision-tree classifier: leaves keep exact class counts per
// distinct value of every field and split, on a categorical field (one child
// per value) or a numeric threshold (two children), once the Hoeffding bound
// says the best candidate is better than the runner-up. Every node is a whole
// tree; the object the factory returns is the root.
class HoeffdingTreeClassifier : public Model {
public:
    // Beyond these, the per-value class rows or the per-field tables would
    // only exhaust memory.
    static constexpr int32_t kMaxClasses = 4096;
    static constexpr int32_t kMaxFields = 65536;

    // For the loader, which fills every stored member.
    HoeffdingTreeClassifier();
    // `categ_features`, `class_counts` and `root` serve the creation of a
    // child; a root (root = true) may split on every categorical field.
    HoeffdingTreeClassifier(float delta, float tau, int32_t grace_period, int32_t n_numeric, int32_t n_categorical,
                            int32_t n_classes, std::string leaf_pred_method, std::string split_method,
                            std::vector<int32_t> categ_features = {}, const LabelCounts& class_counts = {},
                            bool root = true);

    HoeffdingTreeClassifier(const HoeffdingTreeClassifier&) = default;
    HoeffdingTreeClassifier(HoeffdingTreeClassifier&&) noexcept = default;
    HoeffdingTreeClassifier& operator=(const HoeffdingTreeClassifier&) = default;
    HoeffdingTreeClassifier& operator=(HoeffdingTreeClassifier&&) noexcept = default;

    void predict_one(const input_data& record, output::Output& result) override;
    void learn_one(const input_data& record) override;
    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    Model* clone() override;
    std::string serialize() override;
    uint32_t get_struct_pack_id() const override;
    void deserialize_hooks() override;
    bool operator==(const Model& other) const override;
    void check_label(float label) const override;

    // The stored layout (see above); the trio below writes and reads it.
    static constexpr auto persist_members() {
        using L = HoeffdingTreeClassifierLayout;
        return std::tuple{&L::delta, &L::tau, &L::grace_period, &L::n_categorical, &L::n_numeric, &L::n_classes,
                          &L::leaf_pred_method, &L::split_method, &L::class_counts, &L::categ_features,
                          &L::samples_since_check, &L::first_label, &L::all_same_label, &L::categ_stats,
                          &L::numeric_stats, &L::samples_seen, &L::split, &L::categ_split_to_child, &L::children,
                          &L::dims};
    }
    void persist_measure(ko::persist::Sizer& sizer) const override;
    void persist_write(ko::persist::Writer& writer) const override;
    void persist_read(ko::persist::Reader& reader) override;

    // Learns one record given as its values and class index (checked: the
    // lists must hold exactly the model's field counts, the label must be a
    // class index).
    void learn_one_with_label(std::span<const float> numeric, std::span<const int64_t> categ, int32_t label);
    // The class probabilities (n_classes of them) of the leaf the record
    // reaches; same checks on the lists.
    std::vector<float> predict_one_proba(std::span<const float> numeric, std::span<const int64_t> categ) const;

    // The best threshold of one numeric field of this leaf.
    Split get_optimal_numeric_split(int32_t feature) const;
    // Turn this leaf into an internal node.
    void split_categ(const Split& s);
    void split_numeric(const Split& s);
    // Appends the child of a categorical value not yet split off.
    HoeffdingTreeClassifier& create_categ_child(int64_t value);
    HoeffdingTreeClassifier& get_numeric_child(std::span<const float> numeric);
    const HoeffdingTreeClassifier& get_numeric_child_const(std::span<const float> numeric) const;

    // Equality of the stored state, the whole subtree included
    // (`dimensions` excepted); floats compare as floats.
    bool isSame(const HoeffdingTreeClassifier& other) const;

    // The class counts as a label -> count map (labels with a count only).
    LabelCounts class_count_map() const;

    float delta = 0.0f;
    float tau = 0.0f;
    int32_t grace_period = 0;
    int32_t n_categorical = 0;
    int32_t n_numeric = 0;
    int32_t n_classes = 0;
    std::string leaf_pred_method;
    std::string split_method;
    // Samples of each class that reached this node (inherited ones included),
    // indexed by class.
    std::vector<int32_t> class_counts;
    // Categorical fields this node may still split on.
    std::vector<int32_t> categ_features;
    int32_t samples_since_check = 0;
    int32_t first_label = -1;
    bool all_same_label = true;
    // Per field, per distinct value: class counts (rows of n_classes).
    std::vector<ValueTable<int64_t>> categ_stats;
    std::vector<ValueTable<float>> numeric_stats;
    int32_t samples_seen = 0;
    Split split;
    std::map<int64_t, int64_t> categ_split_to_child;
    std::vector<HoeffdingTreeClassifier> children;

private:
    // The split criterion named by split_method (not stored: bound from the name).
    enum class Criterion : uint8_t { none, gini, info_gain, hellinger };

    // Binds the criterion from split_method; false for an unknown name.
    bool bind_criterion();
    float criterion_range() const;
    float criterion_merit(const ClassCountRows& parts) const;
    template <class Kernel>
    Split scan_numeric(int32_t feature) const;
    void check_fields(std::size_t numeric_size, std::size_t categ_size) const;
    void learn_checked(const float* numeric, const int64_t* categ, int32_t label);
    void learn_at_leaf(const float* numeric, const int64_t* categ, int32_t label);
    void attempt_split();
    // Fills `out` (n_classes floats) with the prediction for the record.
    void predict_into(const float* numeric, const int64_t* categ, float* out) const;
    void release_indexes();
    HoeffdingTreeClassifier make_child(std::vector<int32_t> features, std::vector<int32_t> counts) const;

    void read_node(ko::persist::Reader& reader, const HoeffdingTreeClassifier* parent);
    void check_loaded() const;

    Criterion criterion = Criterion::none;
};

// Class probabilities from label counts: each count over their sum, or
// 1/n_classes each when there is none.
std::vector<float> majority_class_pred(const LabelCounts& counts, int32_t n_classes);
