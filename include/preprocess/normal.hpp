#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "preprocess/preprocessor.hpp"

// Standardises each numeric feature by its running mean and sample standard
// deviation (Welford's method). Records pass unscaled until two have been
// learned; a feature with no spread maps to 0.
//
// A non-finite value (NaN, +inf, -inf) is passed on unchanged, learning or
// transforming, and leaves its feature's mean and M2 as they were. The record
// still counts (one count serves every feature), so for that feature the
// skipped value weighs as one more value at the running mean: the spread
// shrinks a little, and nothing turns NaN or infinite.
class NormalScaler : public ko::Persisted<NormalScaler, PreProcessor> {
public:
    // For the loader: no features, default shapes.
    NormalScaler() = default;
    // A scaler of the first `n_features` numeric values (std::length_error
    // when negative); input and output numeric counts are `n_features`.
    explicit NormalScaler(int32_t n_features);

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

    KO_PERSIST_CLASS(NormalScaler, &NormalScaler::count, &NormalScaler::means, &NormalScaler::m2,
                     &NormalScaler::input_dims, &NormalScaler::output_dims);
    // A non-negative count and statistics that cover the same features.
    void persist_loaded() const;

    // Records learned, those without numeric values too.
    int32_t count = 0;
    std::vector<float> means;
    std::vector<float> m2;  // sum of squared deviations from the mean
};
