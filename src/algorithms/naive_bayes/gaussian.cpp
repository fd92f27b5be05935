/*
 * Classifies records by their categorical values, holding for each value a row with one (mean, m2)
 * pair per class. Learning raises the class count and the shared sample count first and then folds
 * each value into its own row, because the divisor is the count after the raise. Prediction uses a
 * value only to find its row, sums the log densities of that row, adds each class's log prior and
 * passes the scores to write_prediction. Both paths index by class without a bounds check, so they
 * rely on a checked label and on rows of exactly n_classes entries.
 */
#include "algorithms/naive_bayes/gaussian.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "algorithms/naive_bayes/class_scores.hpp"

GaussianNB::GaussianNB(int32_t n_classes_, int32_t categorical_count) : n_classes(n_classes_), n_samples(1) {
    // The checks stand before the allocation: a negative n_classes_ cast to size_t would ask for
    // an enormous vector.
    ko::nb::check_classes("GaussianNB", n_classes_);
    ko::nb::check_growth("GaussianNB", n_classes_, categorical_count, sizeof(std::pair<float, float>));
    class_counts.assign(static_cast<std::size_t>(n_classes_), 0);
    dims.categ_count = categorical_count;
}

void GaussianNB::check_label(float label) const { ko::nb::check_label(label, n_classes); }

// Only the record's class moves in each key's row, by the shared count.
void GaussianNB::learn_prechecked(const input_data& record) {
    const std::size_t c = ko::nb::class_of(record.label);
    ko::nb::count_up(class_counts[c]);
    ko::nb::count_up(n_samples);
    const auto n = static_cast<float>(ko::nb::count_of(n_samples));
    for (int64_t value : record.categ) {
        auto [entry, added] = category_stats.try_emplace(ko::nb::key_of(value));
        if (added) entry->second.assign(static_cast<std::size_t>(n_classes), {0.0f, 1.0f});
        // With n = 2, a fresh pair (0, 1) and the value 3: d = 3, the mean becomes 1.5 and m2
        // becomes (3 - 1.5) * 3 + 1 = 5.5. m2 needs both the old and the new mean, so the mean is
        // stored last.
        auto& [mean, m2] = entry->second[c];
        const auto x = static_cast<float>(value);
        const float d = x - mean;
        const float next_mean = d / n + mean;
        m2 = (x - next_mean) * d + m2;
        mean = next_mean;
    }
}

namespace {

constexpr double kFloor = 1e-9;

// The density of (mean, m2) at the point 1.0, in the precision of each step.
double density_at_one(float mean, float m2, std::uint32_t n_samples) {
    // With one sample the divisor below would be zero, and with none the unsigned subtraction
    // would wrap.
    if (n_samples < 2) return kFloor;
    const float var = m2 / static_cast<float>(n_samples - 1);
    if (var == 0.0f) return kFloor;
    const float distance = (1.0f - mean) * (1.0f - mean);
    const double e = std::exp(static_cast<double>(distance / (-2.0f * var)));
    const float quotient = static_cast<float>(e / static_cast<double>(std::sqrt(6.2832f * var)));
    // The added floor keeps the logarithm finite when the exponential underflows to zero.
    return static_cast<double>(quotient) + kFloor;
}

}  // namespace

void GaussianNB::predict_prechecked(const input_data& record, output::Output& result) {
    const std::uint64_t total = ko::nb::total_count(class_counts);
    if (total == 0) return ko::nb::write_uniform(n_classes, result);
    const std::size_t n = class_counts.size();
    const std::uint32_t samples = ko::nb::count_of(n_samples);
    // lp holds S, the sum of the log densities, until the prior is added.
    std::vector<float> lp(n, 0.0f);
    if (!category_stats.empty()) {
        for (int64_t value : record.categ) {
            const auto entry = category_stats.find(ko::nb::key_of(value));
            // A value never learned adds nothing to any class, and find, unlike try_emplace,
            // leaves the table as it was.
            if (entry == category_stats.end()) continue;
            for (std::size_t i = 0; i < n; ++i) {
                const auto [mean, m2] = entry->second[i];
                lp[i] = static_cast<float>(static_cast<double>(lp[i]) + std::log(density_at_one(mean, m2, samples)));
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) lp[i] = ko::nb::log_prior(class_counts[i], total) + lp[i];
    ko::nb::write_prediction(lp, result);
}

void GaussianNB::persist_loaded() const {
    if (n_classes < 1 || n_classes > ko::nb::kMaxClasses)
        throw std::runtime_error("invalid GaussianNB state: n_classes out of range");
    const auto n = static_cast<std::size_t>(n_classes);
    if (class_counts.size() != n) throw std::runtime_error("invalid GaussianNB state: class counts not n_classes");
    for (const auto& [key, stats] : category_stats)
        if (stats.size() != n) throw std::runtime_error("invalid GaussianNB state: a statistics row not n_classes");
}
