/*
 * Gathers absolute or squared errors with their count and turns them into a mean on reading, which
 * also empties the window. MSE and RMSE accumulate alike and differ in the root taken at the end.
 */
#include "common/metrics/windowed_error.hpp"

#include <cmath>
#include <limits>
#include <typeinfo>

namespace ko::algo::metrics {

namespace {

// Stays at the maximum rather than overflowing (a loaded count may be anything).
int32_t next_count(int32_t count) { return count == std::numeric_limits<int32_t>::max() ? count : count + 1; }

}  // namespace

float WindowedError::take_mean() {
    if (count == 0) return 0.0f;
    const float q = sum / static_cast<float>(count);
    count = 0;
    sum = 0.0f;
    return q;
}

// Differences of 3 and 1 leave a sum of 10 and a count of 2: 5 as MSE, about 2.236 as RMSE.
void WindowedError::add_squared_error(float label, const output::Output& output) {
    const float d = label - output.score();
    // Squared in double so the product is not rounded to float before the addition.
    sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(d) * static_cast<double>(d));
    count = next_count(count);
}

void WindowedMAE::update(float label, const output::Output& output) {
    sum += std::fabs(label - output.score());
    count = next_count(count);
}

float WindowedMAE::get() { return take_mean(); }

void WindowedMSE::update(float label, const output::Output& output) { add_squared_error(label, output); }

float WindowedMSE::get() { return take_mean(); }

void WindowedRMSE::update(float label, const output::Output& output) { add_squared_error(label, output); }

float WindowedRMSE::get() {
    if (count == 0) return 0.0f;
    return std::sqrt(take_mean());
}

}  // namespace ko::algo::metrics
