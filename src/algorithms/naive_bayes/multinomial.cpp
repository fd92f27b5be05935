/*
 * Classifies records by counting how often each categorical value occurred with each class.
 * Learning raises the class count and then one cell in each value's row, creating a row of zeros
 * for a new value. Prediction turns the counts into smoothed log ratios, adds them per class, then
 * adds the log prior and passes the scores to write_prediction. The smoothing depends on the
 * number of distinct values learned so far, so the denominators are worked out anew for each
 * prediction.
 */
#include "algorithms/naive_bayes/multinomial.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "algorithms/naive_bayes/class_scores.hpp"

MultinomialNB::MultinomialNB(float alpha_, int32_t n_classes_, int32_t categorical_count)
    : alpha(alpha_), n_classes(n_classes_) {
    ko::nb::check_classes("MultinomialNB", n_classes_);
    ko::nb::check_growth("MultinomialNB", n_classes_, categorical_count, sizeof(int32_t));
    class_counts.assign(static_cast<std::size_t>(n_classes_), 0);
    dims.categ_count = categorical_count;
}

void MultinomialNB::check_label(float label) const { ko::nb::check_label(label, n_classes); }

void MultinomialNB::learn_prechecked(const input_data& record) {
    const std::size_t c = ko::nb::class_of(record.label);
    ko::nb::count_up(class_counts[c]);
    for (int64_t value : record.categ) {
        auto [entry, added] = category_counts.try_emplace(ko::nb::key_of(value));
        if (added) entry->second.assign(static_cast<std::size_t>(n_classes), 0);
        ko::nb::count_up(entry->second[c]);
    }
}

void MultinomialNB::predict_prechecked(const input_data& record, output::Output& result) {
    const std::uint64_t total = ko::nb::total_count(class_counts);
    if (total == 0) return ko::nb::write_uniform(n_classes, result);
    const std::size_t n = class_counts.size();
    // K is the length of the record being predicted, and values without a row count towards it
    // too.
    const std::uint64_t K = record.categ.size();
    const float smoothing = static_cast<float>(category_counts.size()) * alpha;  // V alpha
    // lp holds S, the sum of the terms, until the prior is added.
    std::vector<float> lp(n, 0.0f), denominators(n);
    // The product is taken in 64 bits before it is narrowed to float. With alpha 1, five known
    // values, K = 2 and a class seen 3 times, the denominator is 3 * 2 + 5 = 11; a value counted
    // twice in that class then adds log(3 / 11), about -1.30.
    for (std::size_t i = 0; i < n; ++i)
        denominators[i] = static_cast<float>(std::uint64_t{ko::nb::count_of(class_counts[i])} * K) + smoothing;
    if (!category_counts.empty()) {
        for (int64_t value : record.categ) {
            const auto entry = category_counts.find(ko::nb::key_of(value));
            if (entry == category_counts.end()) continue;
            const std::vector<int32_t>& counts = entry->second;
            for (std::size_t i = 0; i < n; ++i) {
                const float numerator = static_cast<float>(ko::nb::count_of(counts[i])) + alpha;
                lp[i] = std::log(numerator / denominators[i]) + lp[i];
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) lp[i] = ko::nb::log_prior(class_counts[i], total) + lp[i];
    ko::nb::write_prediction(lp, result);
}

void MultinomialNB::persist_loaded() const {
    if (n_classes < 1 || n_classes > ko::nb::kMaxClasses)
        throw std::runtime_error("invalid MultinomialNB state: n_classes out of range");
    // Learning and prediction index the rows by class unchecked, so a shorter row must be refused
    // here.
    const auto n = static_cast<std::size_t>(n_classes);
    if (class_counts.size() != n) throw std::runtime_error("invalid MultinomialNB state: class counts not n_classes");
    for (const auto& [key, counts] : category_counts)
        if (counts.size() != n) throw std::runtime_error("invalid MultinomialNB state: a count row not n_classes");
}
