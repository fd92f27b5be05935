#include "algorithms/naive_bayes/class_scores.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ko::nb {

void check_classes(const char* model, int32_t n_classes) {
    if (n_classes < 1 || n_classes > kMaxClasses)
        throw std::invalid_argument(std::string(model) + ": n_classes must lie in [1, " +
                                    std::to_string(kMaxClasses) + "], got " + std::to_string(n_classes));
}

void check_growth(const char* model, int32_t n_classes, int32_t categorical_count, int64_t bytes_per_class) {
    const int64_t per_code = int64_t{n_classes} * bytes_per_class + kBytesPerCode;
    const int64_t bytes = std::max<int64_t>(categorical_count, 0) * per_code;
    if (bytes > kMaxBytesPerRecord)
        throw std::invalid_argument(std::string(model) + ": one record of " + std::to_string(categorical_count) +
                                    " categorical values, each new, would add " + std::to_string(categorical_count) +
                                    " x (n_classes " + std::to_string(n_classes) + " x " +
                                    std::to_string(bytes_per_class) + " + " + std::to_string(kBytesPerCode) +
                                    ") = " + std::to_string(bytes) + " bytes, more than " +
                                    std::to_string(kMaxBytesPerRecord) +
                                    ": lower n_classes or the categorical fields");
}

void check_label(float label, int32_t n_classes) {
    if (label > -1.0f && label < static_cast<float>(n_classes)) return;
    std::ostringstream text;
    text << label;
    throw std::invalid_argument("class label " + text.str() + " is outside [0, " + std::to_string(n_classes) + ")");
}

std::uint64_t total_count(std::span<const int32_t> class_counts) {
    std::uint64_t total = 0;
    for (int32_t c : class_counts) total += count_of(c);
    return total;
}

float log_prior(int32_t count, std::uint64_t total) {
    return static_cast<float>(std::log(static_cast<double>(count_of(count)) / static_cast<double>(total)));
}

namespace {

// s = sum of e^lp_j, the exponentials and each sum in double precision, s
// kept in single precision between terms.
float exp_sum(std::span<const float> lp) {
    float s = 0.0f;
    for (float x : lp) s = static_cast<float>(static_cast<double>(s) + std::exp(static_cast<double>(x)));
    return s;
}

}  // namespace

void write_prediction(std::span<float> lp, output::Output& result) {
    float s = exp_sum(lp);
    if (s == 0.0f || std::isinf(s) || std::fpclassify(s) == FP_SUBNORMAL) {
        // Every exponential underflowed, or one overflowed, or the sum is so
        // small that single precision keeps only a few of its digits (ln s
        // would then be off, and the probabilities would not sum to 1): the
        // same arithmetic relative to the largest lp. Classes at an infinite
        // largest lp share the mass.
        float top = -INFINITY;
        for (float x : lp)
            if (x > top) top = x;
        for (float& x : lp) x = x == top ? 0.0f : x - top;
        s = exp_sum(lp);
    }
    const float log_s = std::log(s);
    auto* probabilities = result.mutable_class_probabilities();
    probabilities->Clear();
    probabilities->Reserve(static_cast<int>(lp.size()));
    std::size_t best = 0;
    float best_p = 0.0f;
    for (std::size_t j = 0; j < lp.size(); ++j) {
        const float p = std::exp(lp[j] - log_s);
        probabilities->Add(p);
        if (j == 0 || p > best_p) {
            if (j != 0) best = j;
            best_p = p;
        }
    }
    result.set_score(probabilities->Get(probabilities->size() - 1));
    result.set_predicted_class(static_cast<int32_t>(best));
}

void write_uniform(int32_t n_classes, output::Output& result) {
    const float p = 1.0f / static_cast<float>(n_classes);
    auto* probabilities = result.mutable_class_probabilities();
    probabilities->Clear();
    for (int32_t j = 0; j < n_classes; ++j) probabilities->Add(p);
    result.set_score(p);
    result.set_predicted_class(0);
}

}  // namespace ko::nb
