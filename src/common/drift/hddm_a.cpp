/*
 * Detects a change in a stream's mean by comparing the mean of everything seen with the mean of a
 * prefix that ended at a cut point. stats_min holds the prefix with the lowest upper bound and
 * serves the test for an increase; stats_max mirrors it for a decrease. Both are copies of
 * stats_total taken at the cut, so their n shows where it was.
 */
#include "common/drift/hddm_a.hpp"

#include <cmath>

HDDM_A::HDDM_A(float drift_confidence_, float warning_confidence_, bool two_sided_test_)
    : drift_confidence(drift_confidence_), warning_confidence(warning_confidence_), two_sided_test(two_sided_test_) {
    reset();
}

void HDDM_A::reset() {
    stats_min = StatsMean{};
    stats_max = StatsMean{};
    stats_total = StatsMean{};
    warning_flag = false;
}

float HDDM_A::hoeffding_bound(float n) const {
    return static_cast<float>(
        std::sqrt(1.0 / static_cast<double>(2.0f * n) * std::log(1.0 / static_cast<double>(drift_confidence))));
}

namespace {

// Whether `later` - `earlier` (means of the whole stream and of its prefix up
// to a cut point) reaches the Hoeffding bound for the two sample sizes.
bool prefix_differs(StatsMean const& cut, StatsMean const& total, float later_minus_earlier, float confidence) {
    // With no values after the cut there is nothing to compare.
    if (cut.n == total.n) return false;
    float const ratio = (total.n - cut.n) / cut.n;
    // This equals 1 / cut.n - 1 / total.n. For 50 of 100 values it is 0.01, and confidence 0.001
    // then gives an epsilon of about 0.19.
    float const m = static_cast<float>(static_cast<double>(ratio) * (1.0 / static_cast<double>(total.n)));
    float const epsilon =
        static_cast<float>(std::sqrt(static_cast<double>(m) * std::log(2.0 / static_cast<double>(confidence)) / 2.0));
    return later_minus_earlier >= epsilon;
}

}  // namespace

bool HDDM_A::mean_inc(float confidence) const {
    return prefix_differs(stats_min, stats_total, stats_total.mean - stats_min.mean, confidence);
}

bool HDDM_A::mean_dec(float confidence) const {
    return prefix_differs(stats_max, stats_total, stats_max.mean - stats_total.mean, confidence);
}

void HDDM_A::update(float x) {
    if (drift_flag) {
        drift_flag = false;
        reset();
    }
    stats_total.update(x);
    if (stats_min.n == 0.0f) stats_min = stats_total;
    if (stats_max.n == 0.0f) stats_max = stats_total;

    float const e = hoeffding_bound(stats_total.n);
    // On a tie the cut moves forward to the newer prefix.
    if (stats_min.mean + hoeffding_bound(stats_min.n) >= stats_total.mean + e) stats_min = stats_total;
    if (stats_total.mean - e >= stats_max.mean - hoeffding_bound(stats_max.n)) stats_max = stats_total;

    if (mean_inc(drift_confidence)) {
        warning_flag = false;
        drift_flag = true;
    } else {
        warning_flag = mean_inc(warning_confidence);
        drift_flag = false;
    }
    // The decrease test can only raise flags, so it never hides what the increase test found.
    if (two_sided_test) {
        if (mean_dec(drift_confidence))
            drift_flag = true;
        else if (mean_dec(warning_confidence))
            warning_flag = true;
    }
}
