/*
 * Learns a regression tree one record at a time and predicts the mean label of the node a record
 * reaches. A node sums up labels as a count, a sum and a sum of squares, for itself and per
 * attribute value. Learning at a leaf adds to the per-value tables, and every grace_period records
 * attempt_split weighs the candidate splits on them. value_counts and side_counts read the same
 * tables to give the label statistics of a split's branches. Labels and numeric values must be
 * checked before they reach learn_at_leaf, which adds them as they are.
 */
#include "algorithms/hoeffding_tree/hoeffding_tree_regressor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/diagnostics.hpp"
#include "hoeffding_node_impl.hpp"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The merit of a two-part split, computed as variance_reduction_merit does on
// the map {0: left, 1: right}, without building the map.
float two_part_merit(const AccumulatedLabelInfo& left, const AccumulatedLabelInfo& right) {
    AccumulatedLabelInfo total;
    merge_label_info(total, left, true);
    merge_label_info(total, right, true);
    // For left labels 1, 1 and right labels 5, 5 the total gives 52 - 144/4 = 16 and each side 0,
    // so the merit is 16.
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
    // Keys equal to the threshold count as left, so falling back to `a` still leaves `b` on the
    // right.
    return mid < b ? mid : a;
}

}  // namespace

// ---- label statistics -----------------------------------------------------------

void insert_label_info(AccumulatedLabelInfo& info, float label) {
    // Counted in unsigned arithmetic, where overflow wraps instead of being undefined.
    info.n_samples = static_cast<int32_t>(static_cast<uint32_t>(info.n_samples) + 1u);
    info.sum += label;
    info.sum_sq += label * label;
}

// With add false, source is taken back out, which lets the threshold scan move a value from one
// side to the other without summing again. Counts stay exact, while the float sums are subject to
// rounding.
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

// In double precision where the square of the sum overflows single precision
// (large labels over many records).
float get_variance(const AccumulatedLabelInfo& info) {
    // The result is the sum of squared deviations from the mean, not divided by the count: labels
    // 1 and 3 give 10 - 16/2 = 2. An empty part returns early to avoid 0/0.
    if (info.n_samples == 0) return 0.0f;
    const float narrow = info.sum_sq - info.sum * info.sum / static_cast<float>(info.n_samples);
    // If sum_sq itself has overflowed, double precision cannot bring it back, so the narrow result
    // stands.
    if (std::isfinite(narrow) || !std::isfinite(info.sum_sq)) return narrow;
    const auto sum = static_cast<double>(info.sum);
    return static_cast<float>(static_cast<double>(info.sum_sq) - sum * sum / static_cast<double>(info.n_samples));
}

// The deviations are not divided by the counts, so larger branches weigh more without an explicit
// factor. A single part equals the total and gives merit 0.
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

template class HoeffdingNode<HoeffdingTreeRegressor, LabelInfoTable<int64_t>, LabelInfoTable<float>>;

HoeffdingTreeRegressor::HoeffdingTreeRegressor() = default;

HoeffdingTreeRegressor::HoeffdingTreeRegressor(const HoeffdingTreeRegressor& other) : Persisted(other) {
    ko::persist::copy_stored(other, *this);
}

HoeffdingTreeRegressor& HoeffdingTreeRegressor::operator=(const HoeffdingTreeRegressor& other) {
    // The copy is complete before this object changes, so a throw while copying leaves it intact.
    // The temporary selects move assignment; without one, this operator would call itself
    // endlessly.
    if (this != &other) *this = HoeffdingTreeRegressor(other);
    return *this;
}

HoeffdingTreeRegressor::~HoeffdingTreeRegressor() { ko::persist::dismantle(*this); }

HoeffdingTreeRegressor::HoeffdingTreeRegressor(float delta_, float tau_, int32_t grace_period_, int32_t n_numeric_,
                                               int32_t n_categorical_, std::string leaf_pred_method_,
                                               std::vector<int32_t> categ_features_,
                                               const AccumulatedLabelInfo& label_info_, bool root)
    : Persisted(delta_, tau_, grace_period_, n_numeric_, n_categorical_, std::move(leaf_pred_method_),
                std::move(categ_features_)),
      label_info(label_info_) {
    check_settings(grace_period, n_numeric, n_categorical);
    init_fields(root);
}

// The child starts with its branch's label statistics, so it can predict the branch mean before
// learning any record of its own.
HoeffdingTreeRegressor HoeffdingTreeRegressor::make_child(std::vector<int32_t> features,
                                                          const AccumulatedLabelInfo& info) const {
    HoeffdingTreeRegressor child = blank_child(std::move(features));
    child.label_info = info;
    return child;
}

// ---- learning ---------------------------------------------------------------------

void HoeffdingTreeRegressor::check_label(float label) const {
    // A single NaN or infinity would stay in the running sums for good, so this test comes first.
    if (!std::isfinite(label)) throw std::invalid_argument("the label must be a finite number");
    refuse_large_label(label, kMaxSquaredLabel, "HoeffdingTreeRegressor");
    // The root of sum_sq is at least the largest absolute label summed so far, up to rounding:
    // labels 3 and 4 give 5.
    refuse_label_beyond_learned(label, std::sqrt(static_cast<double>(label_info.sum_sq)), "HoeffdingTreeRegressor");
}

void HoeffdingTreeRegressor::check_record_shape(const record_shape& shape, bool learning) const {
    Model::check_record_shape(shape, learning);
    // The clamp keeps a negative n_numeric from turning into a huge unsigned size.
    if (learning) refuse_values(shape, static_cast<std::size_t>(std::max(n_numeric, 0)), refused_values::nan,
                                "HoeffdingTreeRegressor");
}

namespace {

// NaN compares false with everything, so it would have no place in the value order that the
// threshold scan depends on.
void refuse_nan(const float* numeric, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (std::isnan(numeric[i]))
            throw std::invalid_argument("numeric value " + std::to_string(i) + " is NaN; the tree cannot learn it");
}

}  // namespace

void HoeffdingTreeRegressor::learn_prechecked(const input_data& record) {
    // The record check has refused NaN values (check_record_shape).
    learn_checked(record.numeric.data(), record.categ.data(), record.label);
}

void HoeffdingTreeRegressor::learn_one_with_real_label(std::span<const float> numeric,
                                                       std::span<const int64_t> categ, float label) {
    // The sizes come first because refuse_nan and learn_checked read through bare pointers. All
    // checks precede learning, so a refused record changes nothing.
    check_fields(numeric.size(), categ.size());
    check_label(label);
    refuse_nan(numeric.data(), n_numeric);
    learn_checked(numeric.data(), categ.data(), label);
}

void HoeffdingTreeRegressor::learn_at_leaf(const float* numeric, const int64_t* categ, float label) {
    // c indexes both the record and categ_stats, so fields outside categ_features are neither read
    // nor counted here.
    for (const int32_t c : categ_features)
        insert_label_info(*categ_stats[static_cast<std::size_t>(c)].add(categ[c]), label);
    for (int32_t i = 0; i < n_numeric; ++i)
        insert_label_info(*numeric_stats[static_cast<std::size_t>(i)].add(numeric[i]), label);
    samples_since_check = static_cast<int32_t>(static_cast<uint32_t>(samples_since_check) + 1u);
    if (samples_since_check < grace_period) return;
    attempt_split();
    // Reset whether or not a split was made, so the next attempt waits for another grace_period
    // records. If attempt_split throws, the count stays and the next record tries again.
    samples_since_check = 0;
}

void HoeffdingTreeRegressor::attempt_split() {
    // n counts the samples the node inherited at creation as well.
    const float n = static_cast<float>(label_info.n_samples);
    // The Hoeffding bound for a quantity of range 1, here a ratio of merits. With delta 0.01 and n
    // 200 it is sqrt(4.605 / 400), about 0.107, and it shrinks as n grows.
    const float epsilon = std::sqrt(std::log(1.0f / delta) / (2.0f * n));

    // Not splitting is the first candidate, marked by feature -1, with merit 0 for finite
    // statistics. A real split must at least equal it.
    Split best(true, -1, -1.0f, variance_reduction_merit(LabelInfoParts{{0, label_info}}));
    float second = -kInf;
    // Later candidates win ties; a NaN merit takes no part.
    auto consider = [&](const Split& candidate) {
        if (std::isnan(candidate.merit)) return;
        if (candidate.merit >= best.merit) {
            // The first real winner pushes the merit of not splitting into second, so a lone
            // useful candidate has ratio 0.
            second = best.merit;
            best = candidate;
        } else {
            second = std::max(second, candidate.merit);
        }
    };

    LabelInfoParts parts;
    for (const int32_t c : categ_features) {
        const auto& table = categ_stats[static_cast<std::size_t>(c)];
        // A field with a single value would send every record to one branch.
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
    // With merits 16 and 12 the gap is 1 - 0.75 = 0.25, which passes an epsilon of 0.107. Near
    // ties may never pass that way, so tau lets the best one through once epsilon has shrunk below
    // it.
    if (best.feature != -1 && (1.0f - ratio > epsilon || tau > epsilon)) {
        if (best.is_categorical)
            split_categ(best);
        else
            split_numeric(best);
    }
}

// Scans the distinct values in ascending order, moving each from right to left and scoring the gap
// after it. Values 1, 2, 3 with labels 1, 1, 5 score about 2.67 after 1 and 10.67 after 2, so the
// threshold is 2.5. With fewer than two values the merit stays at minus infinity.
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
        // After the last value the right side is empty, so there is no gap to score.
        if (j + 1 == entries.size()) break;
        const float m = two_part_merit(left, right);
        // Ties go to the larger threshold, and a NaN merit fails the comparison.
        if (m >= best_merit) {
            best_merit = m;
            threshold = threshold_between(entries[j].key, entries[j + 1].key);
        }
    }
    return Split(false, feature, threshold, best_merit);
}

// ---- growing ----------------------------------------------------------------------

AccumulatedLabelInfo HoeffdingTreeRegressor::value_counts(int64_t value) const {
    const AccumulatedLabelInfo* seen = categ_stats[static_cast<std::size_t>(split.feature)].find(value);
    return seen != nullptr ? *seen : AccumulatedLabelInfo{};
}

std::array<AccumulatedLabelInfo, 2> HoeffdingTreeRegressor::side_counts(const Split& s) const {
    std::array<AccumulatedLabelInfo, 2> sides;
    const auto& table = numeric_stats[static_cast<std::size_t>(s.feature)];
    // A key equal to the threshold goes to side 0, matching the scan, where the left side includes
    // the value just passed.
    for (const auto& e : table.ordered()) merge_label_info(sides[e.key <= s.threshold ? 0 : 1], *table.row(e.index), true);
    return sides;
}

// ---- prediction -------------------------------------------------------------------

float HoeffdingTreeRegressor::predict_values(const float* numeric, const int64_t* categ) const {
    const HoeffdingTreeRegressor* node = &reach(numeric, categ);
    // A node with no child for the record's value predicts its own mean.
    if (node->children.empty() && node->leaf_pred_method != "mean") {
        ko::diag::line(ko::diag::Channel::out, "Unknown leaf prediction method: " + node->leaf_pred_method);
        throw std::runtime_error("Unknown leaf prediction method: " + node->leaf_pred_method);
    }
    return mean_pred(node->label_info);
}

float HoeffdingTreeRegressor::predict_one(std::span<const float> numeric, std::span<const int64_t> categ) const {
    // predict_values takes bare pointers and cannot check lengths itself.
    check_fields(numeric.size(), categ.size());
    return predict_values(numeric.data(), categ.data());
}

// Does no field check of its own, so the record's sizes must have been checked before the call.
void HoeffdingTreeRegressor::predict_prechecked(const input_data& record, output::Output& result) {
    result.set_score(predict_values(record.numeric.data(), record.categ.data()));
}
