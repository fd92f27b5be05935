#include "algorithms/hoeffding_tree/hoeffding_tree_regressor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/diagnostics.hpp"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

void check_shape(int32_t grace_period, int32_t n_numeric, int32_t n_categorical) {
    using T = HoeffdingTreeRegressor;
    if (n_numeric < 0 || n_numeric > T::kMaxFields)
        throw std::invalid_argument("the numeric field count must be between 0 and " +
                                    std::to_string(T::kMaxFields) + ", got " + std::to_string(n_numeric));
    if (n_categorical < 0 || n_categorical > T::kMaxFields)
        throw std::invalid_argument("the categorical field count must be between 0 and " +
                                    std::to_string(T::kMaxFields) + ", got " + std::to_string(n_categorical));
    if (grace_period < 0)
        throw std::invalid_argument("grace_period must not be negative, got " + std::to_string(grace_period));
}

[[noreturn]] void bad_state(const std::string& what) {
    throw std::runtime_error("invalid HoeffdingTreeRegressor state: " + what);
}

// The merit of a two-part split, computed as variance_reduction_merit does on
// the map {0: left, 1: right}, without building the map.
float two_part_merit(const AccumulatedLabelInfo& left, const AccumulatedLabelInfo& right) {
    AccumulatedLabelInfo total;
    merge_label_info(total, left, true);
    merge_label_info(total, right, true);
    float merit = get_variance(total);
    merit -= get_variance(left);
    merit -= get_variance(right);
    return merit;
}

// The point between two neighbouring values a < b that separates them: their
// midpoint, or `a` where the midpoint rounds onto `b` (neighbouring floats,
// or a sum beyond the float range), so that no side of a split is empty.
float threshold_between(float a, float b) {
    const float mid = (a + b) * 0.5f;
    return mid < b ? mid : a;
}

}  // namespace

// ---- label statistics -----------------------------------------------------------

void insert_label_info(AccumulatedLabelInfo& info, float label) {
    info.n_samples = static_cast<int32_t>(static_cast<uint32_t>(info.n_samples) + 1u);
    info.sum += label;
    info.sum_sq += label * label;
}

void merge_label_info(AccumulatedLabelInfo& target, const AccumulatedLabelInfo& source, bool add) {
    const auto n = static_cast<uint32_t>(target.n_samples);
    const auto m = static_cast<uint32_t>(source.n_samples);
    if (add) {
        target.n_samples = static_cast<int32_t>(n + m);
        target.sum += source.sum;
        target.sum_sq += source.sum_sq;
    } else {
        target.n_samples = static_cast<int32_t>(n - m);
        target.sum -= source.sum;
        target.sum_sq -= source.sum_sq;
    }
}

float get_variance(const AccumulatedLabelInfo& info) {
    if (info.n_samples == 0) return 0.0f;
    return info.sum_sq - info.sum * info.sum / static_cast<float>(info.n_samples);
}

float variance_reduction_merit(const LabelInfoParts& parts) {
    AccumulatedLabelInfo total;
    for (const auto& [key, part] : parts) merge_label_info(total, part, true);
    float merit = get_variance(total);
    for (const auto& [key, part] : parts) merit -= get_variance(part);
    return merit;
}

float mean_pred(const AccumulatedLabelInfo& info) {
    return info.n_samples == 0 ? 0.0f : info.sum / static_cast<float>(info.n_samples);
}

// ---- construction and copies ------------------------------------------------------

HoeffdingTreeRegressor::HoeffdingTreeRegressor() = default;

HoeffdingTreeRegressor::HoeffdingTreeRegressor(const HoeffdingTreeRegressor& other) : Model(other) {
    ko::persist::copy_stored(other, *this);
}

HoeffdingTreeRegressor& HoeffdingTreeRegressor::operator=(const HoeffdingTreeRegressor& other) {
    if (this != &other) *this = HoeffdingTreeRegressor(other);
    return *this;
}

HoeffdingTreeRegressor::~HoeffdingTreeRegressor() { ko::persist::dismantle(*this); }

HoeffdingTreeRegressor::HoeffdingTreeRegressor(float delta_, float tau_, int32_t grace_period_, int32_t n_numeric_,
                                               int32_t n_categorical_, std::string leaf_pred_method_,
                                               std::vector<int32_t> categ_features_,
                                               const AccumulatedLabelInfo& label_info_, bool root)
    : delta(delta_),
      tau(tau_),
      grace_period(grace_period_),
      n_categorical(n_categorical_),
      n_numeric(n_numeric_),
      leaf_pred_method(std::move(leaf_pred_method_)),
      categ_features(std::move(categ_features_)),
      label_info(label_info_) {
    check_shape(grace_period, n_numeric, n_categorical);
    if (root) {
        categ_features.resize(static_cast<std::size_t>(n_categorical));
        for (int32_t c = 0; c < n_categorical; ++c) categ_features[static_cast<std::size_t>(c)] = c;
    } else {
        for (const int32_t c : categ_features)
            if (c < 0 || c >= n_categorical)
                throw std::invalid_argument("categorical field " + std::to_string(c) + " is outside [0, " +
                                            std::to_string(n_categorical) + ")");
    }
    categ_stats.assign(static_cast<std::size_t>(n_categorical), LabelInfoTable<int64_t>(1));
    numeric_stats.assign(static_cast<std::size_t>(n_numeric), LabelInfoTable<float>(1));
    dims.numeric_count = n_numeric;
    dims.categ_count = n_categorical;
}

HoeffdingTreeRegressor HoeffdingTreeRegressor::make_child(std::vector<int32_t> features,
                                                          const AccumulatedLabelInfo& info) const {
    HoeffdingTreeRegressor child;
    child.delta = delta;
    child.tau = tau;
    child.grace_period = grace_period;
    child.n_categorical = n_categorical;
    child.n_numeric = n_numeric;
    child.leaf_pred_method = leaf_pred_method;
    child.categ_features = std::move(features);
    child.label_info = info;
    child.categ_stats.assign(static_cast<std::size_t>(n_categorical), LabelInfoTable<int64_t>(1));
    child.numeric_stats.assign(static_cast<std::size_t>(n_numeric), LabelInfoTable<float>(1));
    child.dims.numeric_count = n_numeric;
    child.dims.categ_count = n_categorical;
    return child;
}

Model* HoeffdingTreeRegressor::clone() { return new HoeffdingTreeRegressor(*this); }

// ---- learning ---------------------------------------------------------------------

void HoeffdingTreeRegressor::check_label(float label) const {
    if (!std::isfinite(label)) throw std::invalid_argument("the label must be a finite number");
}

void HoeffdingTreeRegressor::check_record_shape(const record_shape& shape, bool learning) const {
    Model::check_record_shape(shape, learning);
    if (learning) refuse_values(shape, static_cast<std::size_t>(std::max(n_numeric, 0)), refused_values::nan,
                                "HoeffdingTreeRegressor");
}

// The same rule as the record check (model.hpp): exactly the field counts.
void HoeffdingTreeRegressor::check_fields(std::size_t numeric_size, std::size_t categ_size) const {
    require_count(n_numeric, numeric_size, "numeric");
    require_count(n_categorical, categ_size, "categorical");
}

namespace {

void refuse_nan(const float* numeric, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (std::isnan(numeric[i]))
            throw std::invalid_argument("numeric value " + std::to_string(i) + " is NaN; the tree cannot learn it");
}

}  // namespace

void HoeffdingTreeRegressor::learn_one(const input_data& record) {
    check_record(record, true);
    learn_prechecked(record);
}

void HoeffdingTreeRegressor::learn_prechecked(const input_data& record) {
    // The record check has refused NaN values (check_record_shape).
    learn_checked(record.numeric.data(), record.categ.data(), record.label);
}

void HoeffdingTreeRegressor::learn_one_with_real_label(std::span<const float> numeric,
                                                       std::span<const int64_t> categ, float label) {
    check_fields(numeric.size(), categ.size());
    check_label(label);
    refuse_nan(numeric.data(), n_numeric);
    learn_checked(numeric.data(), categ.data(), label);
}

void HoeffdingTreeRegressor::learn_checked(const float* numeric, const int64_t* categ, float label) {
    // Every node on the record's path counts the label; only the leaf keeps
    // per-value statistics.
    HoeffdingTreeRegressor* node = this;
    for (;;) {
        insert_label_info(node->label_info, label);
        if (node->children.empty()) break;
        if (node->split.is_categorical) {
            const int64_t value = categ[node->split.feature];
            const auto it = node->categ_split_to_child.find(value);
            node = it != node->categ_split_to_child.end() ? &node->children[static_cast<std::size_t>(it->second)]
                                                          : &node->create_categ_child(value);
        } else {
            node = &node->children[numeric[node->split.feature] <= node->split.threshold ? 0 : 1];
        }
    }
    node->learn_at_leaf(numeric, categ, label);
}

void HoeffdingTreeRegressor::learn_at_leaf(const float* numeric, const int64_t* categ, float label) {
    for (const int32_t c : categ_features)
        insert_label_info(*categ_stats[static_cast<std::size_t>(c)].add(categ[c]), label);
    for (int32_t i = 0; i < n_numeric; ++i)
        insert_label_info(*numeric_stats[static_cast<std::size_t>(i)].add(numeric[i]), label);
    samples_since_check = static_cast<int32_t>(static_cast<uint32_t>(samples_since_check) + 1u);
    if (samples_since_check < grace_period) return;
    attempt_split();
    samples_since_check = 0;
}

void HoeffdingTreeRegressor::attempt_split() {
    // n counts the samples the node inherited at creation as well.
    const float n = static_cast<float>(label_info.n_samples);
    const float epsilon = std::sqrt(std::log(1.0f / delta) / (2.0f * n));

    Split best(true, -1, -1.0f, variance_reduction_merit(LabelInfoParts{{0, label_info}}));
    float second = -kInf;
    // Later candidates win ties; a NaN merit takes no part.
    auto consider = [&](const Split& candidate) {
        if (std::isnan(candidate.merit)) return;
        if (candidate.merit >= best.merit) {
            second = best.merit;
            best = candidate;
        } else {
            second = std::max(second, candidate.merit);
        }
    };

    LabelInfoParts parts;
    for (const int32_t c : categ_features) {
        const auto& table = categ_stats[static_cast<std::size_t>(c)];
        if (table.size() < 2) continue;
        parts.clear();
        for (const auto& e : table.ordered()) parts.emplace_hint(parts.end(), e.key, *table.row(e.index));
        consider(Split(true, c, -1.0f, variance_reduction_merit(parts)));
    }
    for (int32_t i = 0; i < n_numeric; ++i) {
        if (numeric_stats[static_cast<std::size_t>(i)].size() < 2) continue;
        consider(get_optimal_numeric_split(i));
    }

    const float ratio = second / best.merit;  // NaN fails the test
    if (best.feature != -1 && (1.0f - ratio > epsilon || tau > epsilon)) {
        if (best.is_categorical)
            split_categ(best);
        else
            split_numeric(best);
    }
}

Split HoeffdingTreeRegressor::get_optimal_numeric_split(int32_t feature) const {
    if (feature < 0 || feature >= n_numeric)
        throw std::invalid_argument("numeric field " + std::to_string(feature) + " is outside [0, " +
                                    std::to_string(n_numeric) + ")");
    const auto& table = numeric_stats[static_cast<std::size_t>(feature)];
    const auto entries = table.ordered();
    AccumulatedLabelInfo left, right;
    for (const auto& e : entries) merge_label_info(right, *table.row(e.index), true);
    float best_merit = -kInf;
    float threshold = -1.0f;
    for (std::size_t j = 0; j < entries.size(); ++j) {
        const AccumulatedLabelInfo& info = *table.row(entries[j].index);
        merge_label_info(left, info, true);
        merge_label_info(right, info, false);
        if (j + 1 == entries.size()) break;
        const float m = two_part_merit(left, right);
        if (m >= best_merit) {
            best_merit = m;
            threshold = threshold_between(entries[j].key, entries[j + 1].key);
        }
    }
    return Split(false, feature, threshold, best_merit);
}

// ---- growing ----------------------------------------------------------------------

void HoeffdingTreeRegressor::split_categ(const Split& s) {
    if (!children.empty()) throw std::invalid_argument("the node is already split");
    if (!s.is_categorical || s.feature < 0 || s.feature >= n_categorical)
        throw std::invalid_argument("not a categorical split of this node");
    split = s;
    // Children are indexed in value order.
    const auto& table = categ_stats[static_cast<std::size_t>(s.feature)];
    for (const auto& e : table.ordered()) create_categ_child(e.key);
    release_indexes();
}

HoeffdingTreeRegressor& HoeffdingTreeRegressor::create_categ_child(int64_t value) {
    if (!split.is_categorical || split.feature < 0 || split.feature >= n_categorical)
        throw std::invalid_argument("the node is not split on a categorical field");
    if (const auto it = categ_split_to_child.find(value); it != categ_split_to_child.end())
        return children[static_cast<std::size_t>(it->second)];

    std::vector<int32_t> features;
    features.reserve(categ_features.size());
    for (const int32_t c : categ_features)
        if (c != split.feature) features.push_back(c);
    AccumulatedLabelInfo info;
    if (const AccumulatedLabelInfo* seen = categ_stats[static_cast<std::size_t>(split.feature)].find(value))
        info = *seen;
    children.push_back(make_child(std::move(features), info));
    categ_split_to_child[value] = static_cast<int64_t>(children.size() - 1);
    return children.back();
}

void HoeffdingTreeRegressor::split_numeric(const Split& s) {
    if (!children.empty()) throw std::invalid_argument("the node is already split");
    if (s.is_categorical || s.feature < 0 || s.feature >= n_numeric)
        throw std::invalid_argument("not a numeric split of this node");
    split = s;
    AccumulatedLabelInfo left, right;
    const auto& table = numeric_stats[static_cast<std::size_t>(s.feature)];
    for (const auto& e : table.ordered())
        merge_label_info(e.key <= s.threshold ? left : right, *table.row(e.index), true);
    children.reserve(2);
    children.push_back(make_child(categ_features, left));
    children.push_back(make_child(categ_features, right));
    release_indexes();
}

void HoeffdingTreeRegressor::release_indexes() {
    // Once split, a node's statistics are only read: writing, comparing, and
    // looking up the statistics of a new categorical value.
    for (auto& t : numeric_stats) t.release_index();
    for (auto& t : categ_stats) t.release_index();
}

HoeffdingTreeRegressor& HoeffdingTreeRegressor::get_numeric_child(std::span<const float> numeric) {
    return const_cast<HoeffdingTreeRegressor&>(get_numeric_child_const(numeric));
}

const HoeffdingTreeRegressor& HoeffdingTreeRegressor::get_numeric_child_const(std::span<const float> numeric) const {
    if (children.size() != 2 || split.is_categorical)
        throw std::invalid_argument("the node is not split on a numeric field");
    if (numeric.size() <= static_cast<std::size_t>(split.feature))
        throw std::invalid_argument("record has " + std::to_string(numeric.size()) +
                                    " numeric values, the split needs " + std::to_string(split.feature + 1));
    // A NaN goes right.
    return children[numeric[static_cast<std::size_t>(split.feature)] <= split.threshold ? 0 : 1];
}

// ---- prediction -------------------------------------------------------------------

float HoeffdingTreeRegressor::predict_values(const float* numeric, const int64_t* categ) const {
    const HoeffdingTreeRegressor* node = this;
    while (!node->children.empty()) {
        if (node->split.is_categorical) {
            const auto it = node->categ_split_to_child.find(categ[node->split.feature]);
            // A value this node has no child for: its own mean.
            if (it == node->categ_split_to_child.end()) return mean_pred(node->label_info);
            node = &node->children[static_cast<std::size_t>(it->second)];
        } else {
            node = &node->children[numeric[node->split.feature] <= node->split.threshold ? 0 : 1];
        }
    }
    if (node->leaf_pred_method != "mean") {
        ko::diag::line(ko::diag::Channel::out, "Unknown leaf prediction method: " + node->leaf_pred_method);
        throw std::runtime_error("Unknown leaf prediction method: " + node->leaf_pred_method);
    }
    return mean_pred(node->label_info);
}

float HoeffdingTreeRegressor::predict_one(std::span<const float> numeric, std::span<const int64_t> categ) const {
    check_fields(numeric.size(), categ.size());
    return predict_values(numeric.data(), categ.data());
}

void HoeffdingTreeRegressor::predict_one(const input_data& record, output::Output& result) {
    check_record(record, false);
    predict_prechecked(record, result);
}

void HoeffdingTreeRegressor::predict_prechecked(const input_data& record, output::Output& result) {
    result.set_score(predict_values(record.numeric.data(), record.categ.data()));
}

// ---- comparison and persistence ------------------------------------------------------

bool HoeffdingTreeRegressor::operator==(const Model& other) const {
    const auto* o = dynamic_cast<const HoeffdingTreeRegressor*>(&other);
    return o != nullptr && isSame(*o);
}

bool HoeffdingTreeRegressor::isSame(const HoeffdingTreeRegressor& o) const {
    return ko::persist::same_trees(*this, o, [](const HoeffdingTreeRegressor& a, const HoeffdingTreeRegressor& b) {
        return a.same_node(b);
    });
}

bool HoeffdingTreeRegressor::same_node(const HoeffdingTreeRegressor& o) const {
    return delta == o.delta && tau == o.tau && grace_period == o.grace_period && n_categorical == o.n_categorical &&
           n_numeric == o.n_numeric && leaf_pred_method == o.leaf_pred_method &&
           reserved_method == o.reserved_method && categ_features == o.categ_features &&
           samples_since_check == o.samples_since_check && label_info == o.label_info &&
           categ_stats == o.categ_stats && numeric_stats == o.numeric_stats && split == o.split &&
           categ_split_to_child == o.categ_split_to_child;
}

std::string HoeffdingTreeRegressor::serialize() {
    serialize_hooks();
    return ko::persist::to_bytes(*this);
}

// What learning and prediction rely on: the field counts agree with the
// statistics and with the shape that records are checked against, and every
// split routes to an existing child.
void HoeffdingTreeRegressor::persist_loaded() {
    try {
        check_shape(grace_period, n_numeric, n_categorical);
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
    for (const auto& child : children)
        if (child.n_numeric != n_numeric || child.n_categorical != n_categorical)
            bad_state("a child's field counts differ from its parent's");
    if (children.empty()) return;
    if (split.is_categorical) {
        if (split.feature < 0 || split.feature >= n_categorical) bad_state("categorical split field out of range");
        for (const auto& [value, index] : categ_split_to_child)
            if (index < 0 || index >= static_cast<int64_t>(children.size()))
                bad_state("categorical split refers to a missing child");
    } else {
        if (split.feature < 0 || split.feature >= n_numeric) bad_state("numeric split field out of range");
        if (children.size() != 2) bad_state("a numeric split needs exactly two children");
    }
    release_indexes();
}
