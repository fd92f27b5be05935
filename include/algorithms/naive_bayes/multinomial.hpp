#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/model.hpp"

// Naive Bayes over the record's categorical values with additive smoothing:
// each value counts once per occurrence for the record's class. Values are
// keyed by their low 32 bits alone, so equal values of different fields share
// one count. Reads the label and the categorical values (exactly the built
// count of them); the other lists are not read.
//
// Scores, per class i, with K values in the record and V keys learned:
//     ln(n_i / n) + sum over learned keys of the record
//                   ln((count_i(key) + alpha) / (n_i K + V alpha))
// normalised into probabilities. Before anything is learned every class
// gets 1/n_classes.
class MultinomialNB : public ko::Persisted<MultinomialNB, Model> {
public:
    // For the loader, which fills every stored member.
    MultinomialNB() = default;
    // Refuses (std::invalid_argument) fewer than 1 or more than
    // ko::nb::kMaxClasses classes.
    MultinomialNB(float alpha, int32_t n_classes, int32_t categorical_count);

    void learn_prechecked(const input_data& record) override;
    // score = the last class's probability, class_probabilities, predicted_class.
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // A label whose truncation is a class index.
    void check_label(float label) const override;
    int32_t class_count() const override { return n_classes; }

    KO_PERSIST_CLASS(MultinomialNB, &MultinomialNB::alpha, &MultinomialNB::n_classes, &MultinomialNB::class_counts,
                     &MultinomialNB::category_counts, &MultinomialNB::dims);
    // A class count and a count row per class.
    void persist_loaded() const;

    float alpha = 0.0f;
    int32_t n_classes = 0;
    std::vector<int32_t> class_counts;  // records learned per class
    // Per key, its occurrences per class.
    std::unordered_map<int32_t, std::vector<int32_t>> category_counts;
};
