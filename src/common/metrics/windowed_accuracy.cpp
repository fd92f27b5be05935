#include "common/metrics/windowed_accuracy.hpp"

#include <limits>

namespace ko::algo::metrics {

void WindowedAccuracy::update(float label, const output::Output& output) {
    // The first of equal maxima wins; a NaN never compares greater.
    const auto& p = output.class_probabilities();
    int32_t predicted = 0;
    for (int32_t i = 1; i < p.size(); ++i)
        if (p[i] > p[predicted]) predicted = i;
    if (class_index(label) == predicted) ++correct;
    // Stays at the maximum rather than overflowing (a loaded count may be anything).
    if (count != std::numeric_limits<int32_t>::max()) ++count;
}

float WindowedAccuracy::get() {
    if (count == 0) return 0.0f;
    const float q = static_cast<float>(correct) / static_cast<float>(count);
    count = 0;
    correct = 0;
    return q;
}


}  // namespace ko::algo::metrics
