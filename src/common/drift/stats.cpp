/*
 * Updates a mean, and optionally a variance, one value at a time without storing the stream.
 */
#include "common/drift/stats.hpp"

#include <cmath>

void StatsMean::update(float x) {
    n += 1.0f;
    mean += (x - mean) * (1.0f / n);
}

void StatsVar::update(float x) {
    mean_stats.n += 1.0f;
    float const old_mean = mean_stats.mean;
    mean_stats.mean = old_mean + (x - old_mean) * (1.0f / mean_stats.n);
    // Uses the deviations from the old and the new mean (Welford's method).
    m2 += (x - mean_stats.mean) * (x - old_mean);
}

float StatsVar::stddev() const {
    float const dof = mean_stats.n - static_cast<float>(ddof);
    return mean_stats.n > static_cast<float>(ddof) ? std::sqrt(m2 / dof) : 0.0f;
}
