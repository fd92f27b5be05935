/*
 * Standardises each numeric feature of a stream to its distance from the running mean in standard
 * deviations. Learning updates the mean and M2, the sum of squared deviations, in one pass and
 * then hands the same record to the transform, so a record is scaled by statistics that already
 * include it. The record count is shared by all features, and values are rewritten in place.
 */
#include "preprocess/normal.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

NormalScaler::NormalScaler(int32_t n_features) {
    if (n_features < 0)
        throw std::length_error("NormalScaler: feature count must not be negative, got " + std::to_string(n_features));
    means.assign(static_cast<std::size_t>(n_features), 0.0f);
    m2.assign(static_cast<std::size_t>(n_features), 0.0f);
    input_dims.numeric_count = n_features;
    output_dims.numeric_count = n_features;
}

void NormalScaler::learn_one(input_data& record) {
    check_numeric_width(record.numeric.size(), means.size());
    // Saturates rather than overflowing; by then one more record changes nothing.
    if (count < std::numeric_limits<int32_t>::max()) ++count;
    const float n = static_cast<float>(count);
    for (std::size_t i = 0; i < record.numeric.size(); ++i) {
        const float x = record.numeric[i];
        if (!std::isfinite(x)) continue;  // the feature's mean and M2 stay as they are
        // Welford's update: d is taken before the mean moves, and the sum uses the distances from
        // both the old and the new mean. For 2 and then 4, d = 2, the mean goes from 2 to 3 and M2
        // grows by (4 - 3) * 2 = 2.
        const float d = x - means[i];
        const float mean = means[i] + d / n;
        const float sum = m2[i] + (x - mean) * d;
        // A value whose statistics would leave single precision (values near
        // the float's limit) does not enter them either.
        if (!std::isfinite(mean) || !std::isfinite(sum)) continue;
        means[i] = mean;
        m2[i] = sum;
    }
    transform_one(record);
}

void NormalScaler::transform_one(input_data& record) {
    check_numeric_width(record.numeric.size(), means.size());
    // The sample variance divides by count - 1, which is 0 after one record, so values pass
    // unscaled until a second record has been learned.
    if (count <= 1) return;
    const float dof = static_cast<float>(count - 1);
    for (std::size_t i = 0; i < record.numeric.size(); ++i) {
        float& x = record.numeric[i];
        if (!std::isfinite(x)) continue;
        const float s = std::sqrt(m2[i] / dof);
        // A feature that has hardly varied leaves no usable deviation to divide by and gives 0.
        if (std::fabs(static_cast<double>(s)) < 1e-16) {
            x = 0.0f;
            continue;
        }
        const float y = (x - means[i]) / s;
        // Held within the float's range where single precision overflows.
        x = std::isfinite(y) ? y
                             : static_cast<float>(std::fmax(-double{FLT_MAX},
                                                            std::fmin(double{FLT_MAX},
                                                                      (static_cast<double>(x) - means[i]) / s)));
    }
}

void NormalScaler::check_values(const record_shape& shape, bool learning) const {
    if (learning) refuse_large_values(shape, means.size(), kMaxLearnedMagnitude, "NormalScaler");
}

void NormalScaler::check_input(const record_shape& shape) const {
    PreProcessor::check_input(shape);
    check_numeric_width(shape.numeric, means.size());
}

void NormalScaler::persist_loaded() const {
    if (count < 0) throw std::runtime_error("invalid NormalScaler state: negative record count");
    if (m2.size() != means.size()) throw std::runtime_error("invalid NormalScaler state: statistics of different lengths");
}
