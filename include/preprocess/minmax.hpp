#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "preprocess/preprocessor.hpp"

// Maps each numeric feature by its running minimum and range, so values
// inside the span learned so far land in [0, 1]. Features whose range is
// still 0 (or NaN) map to 0. A non-finite value (NaN, +inf, -inf) is left
// out of the statistics when learning and passed on unchanged, learning or
// transforming: a model behind the scaler sees a NaN as a missing value.
class MinMaxScaler : public ko::Persisted<MinMaxScaler, PreProcessor> {
public:
    // For the loader: no features, default shapes.
    MinMaxScaler() = default;
    // A scaler of the first `n_features` numeric values (std::length_error
    // when negative); input and output numeric counts are `n_features`.
    explicit MinMaxScaler(int32_t n_features);

    void transform_one(input_data& record) override;
    void learn_one(input_data& record) override;
    // The shape rule against the input shape, and no more numeric values
    // than the scaler keeps statistics for (a loaded scaler's shape may
    // leave its width open).
    void check_input(const record_shape& shape) const override;
    // When learning, refuses a value beyond +-kMaxLearnedMagnitude (model.hpp):
    // it would take the statistics out of single precision, or squeeze every
    // later value onto one point.
    void check_values(const record_shape& shape, bool learning) const override;

    KO_PERSIST_CLASS(MinMaxScaler, &MinMaxScaler::max_values, &MinMaxScaler::ranges, &MinMaxScaler::min_values,
                     &MinMaxScaler::input_dims, &MinMaxScaler::output_dims);
    // The three statistics must cover the same features.
    void persist_loaded() const;

    std::vector<float> max_values;
    std::vector<float> ranges;  // max - min, kept as a member of its own
    std::vector<float> min_values;
};
