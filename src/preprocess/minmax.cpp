#include "preprocess/minmax.hpp"

#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// A finite value gives a finite one: where single precision overflows (a
// range beyond the float's, or a value far outside a tiny range), the scaled
// value is computed again in double precision from the minimum and maximum
// and held within the float's range.
float scaled(float x, float min, float max, float range) {
    if (range == 0.0f) return 0.0f;
    const float y = (x - min) / range;
    if (std::isfinite(y)) return y;
    const double wide = (static_cast<double>(x) - min) / (static_cast<double>(max) - min);
    if (std::isnan(wide)) return 0.0f;
    return static_cast<float>(std::fmax(-double{FLT_MAX}, std::fmin(double{FLT_MAX}, wide)));
}

std::vector<float> sized(int32_t n, float value) {
    if (n < 0) throw std::length_error("MinMaxScaler: feature count must not be negative, got " + std::to_string(n));
    return std::vector<float>(static_cast<std::size_t>(n), value);
}

}  // namespace

// The running maximum starts at the lowest float, so a feature whose values
// are all negative is scaled against its own maximum.
MinMaxScaler::MinMaxScaler(int32_t n_features)
    : max_values(sized(n_features, -FLT_MAX)), ranges(sized(n_features, 0.0f)), min_values(sized(n_features, FLT_MAX)) {
    input_dims.numeric_count = n_features;
    output_dims.numeric_count = n_features;
}

void MinMaxScaler::learn_one(input_data& record) {
    check_numeric_width(record.numeric.size(), max_values.size());
    for (std::size_t i = 0; i < record.numeric.size(); ++i) {
        float& x = record.numeric[i];
        if (!std::isfinite(x)) continue;  // never enters the statistics; passed on as it is
        float& min = min_values[i];
        float& max = max_values[i];
        float& range = ranges[i];
        bool min_moved = false;
        if (min > x) {
            min = x;
            min_moved = true;
        }
        if (x > max) {
            max = x;
            range = x - min;
        } else if (min_moved) {
            range = max - min;
        }
        x = scaled(x, min, max, range);
    }
}

void MinMaxScaler::transform_one(input_data& record) {
    check_numeric_width(record.numeric.size(), max_values.size());
    for (std::size_t i = 0; i < record.numeric.size(); ++i) {
        float& x = record.numeric[i];
        if (std::isfinite(x)) x = scaled(x, min_values[i], max_values[i], ranges[i]);
    }
}

void MinMaxScaler::check_values(const record_shape& shape, bool learning) const {
    if (learning) refuse_large_values(shape, max_values.size(), kMaxLearnedMagnitude, "MinMaxScaler");
}

void MinMaxScaler::check_input(const record_shape& shape) const {
    PreProcessor::check_input(shape);
    check_numeric_width(shape.numeric, max_values.size());
}

void MinMaxScaler::persist_loaded() const {
    if (ranges.size() != max_values.size() || min_values.size() != max_values.size())
        throw std::runtime_error("invalid MinMaxScaler state: statistics of different lengths");
}
