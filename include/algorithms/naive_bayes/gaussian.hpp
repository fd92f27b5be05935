#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/model.hpp"

// Naive Bayes over the record's categorical values, keyed like MultinomialNB
// (low 32 bits of a value), with a running (mean, m2) per key and class.
//
// This is NOT a Gaussian likelihood of the feature values. The statistics
// and the score keep the stored layout of this class as it is:
//   - one sample count, n_samples, is shared by every key and class: it
//     starts at 1 and grows by one per learned record, and every update of a
//     (mean, m2) pair divides by it, whatever that pair has seen;
//   - a new key starts every class at mean 0, m2 1;
//   - the density of a key for a class is evaluated at the point 1.0, not
//     at the record's value: exp(-(1 - mean)^2 / (2 var)) / sqrt(6.2832 var)
//     + 1e-9, with var = m2 / (n_samples - 1), and 1e-9 alone while
//     n_samples < 2 or var is 0.
// A sound Gaussian would need per-pair counts, that is, other stored members
// and so another class id; this class keeps its statistics as they are.
//
// Reads the label and the categorical values (exactly the built count of
// them); the other lists are not read. Before anything is learned every class
// gets 1/n_classes.
class GaussianNB : public ko::Persisted<GaussianNB, Model> {
public:
    // For the loader, which fills every stored member.
    GaussianNB() = default;
    // Refuses (std::invalid_argument) fewer than 1 or more than
    // ko::nb::kMaxClasses classes.
    GaussianNB(int32_t n_classes, int32_t categorical_count);

    void learn_prechecked(const input_data& record) override;
    // score = the last class's probability, class_probabilities, predicted_class.
    void predict_prechecked(const input_data& record, output::Output& result) override;
    // A label whose truncation is a class index.
    void check_label(float label) const override;
    int32_t class_count() const override { return n_classes; }

    KO_PERSIST_CLASS(GaussianNB, &GaussianNB::n_classes, &GaussianNB::n_samples, &GaussianNB::class_counts,
                     &GaussianNB::category_stats, &GaussianNB::dims);
    // A class count and a statistics row per class.
    void persist_loaded() const;

    int32_t n_classes = 0;
    int32_t n_samples = 1;              // 1 + records learned, shared by every key and class
    std::vector<int32_t> class_counts;  // records learned per class
    // Per key, (mean, m2) per class.
    std::unordered_map<int32_t, std::vector<std::pair<float, float>>> category_stats;
};
