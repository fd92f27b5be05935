#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "preprocess/preprocessor.hpp"

// The three P-square estimators (constant memory: five markers and a count,
// updated sample by sample) of the quartiles of every feature of a
// RobustScaler. The estimators themselves live in robust.cpp, so that the
// headers of the accumulator library stay out of every unit that includes
// this one. Stored as one Boost.Serialization binary archive (a string) of
// the three vectors of estimators, lower quartiles, medians, upper quartiles
// in this order, each through the library's vector and accumulator formats.
class QuartileEstimators {
public:
    enum class Quartile { lower, median, upper };  // 0.25, 0.5, 0.75

    // No features.
    QuartileEstimators();
    // Fresh estimators for `width` features (std::length_error when negative).
    explicit QuartileEstimators(int32_t width);
    // Copies are deep: each copy learns on its own.
    QuartileEstimators(const QuartileEstimators& other);
    QuartileEstimators& operator=(const QuartileEstimators& other);
    QuartileEstimators(QuartileEstimators&& other) noexcept;
    QuartileEstimators& operator=(QuartileEstimators&& other) noexcept;
    ~QuartileEstimators();

    // The number of features: of medians (after drop_last the other two
    // quartiles may count otherwise).
    std::size_t width() const;
    // Feeds x to the three estimators of feature i (i < width()).
    void learn(std::size_t i, float x);
    // The current estimate of one quartile of feature i.
    float estimate(Quartile q, std::size_t i) const;
    // Drops the last estimator of one quartile, which leaves a state that
    // loading refuses; for the checks of the loader.
    void drop_last(Quartile q);

    // The archive; equal states give equal archives.
    std::string archive() const;
    // Replaces the estimators by those of `archive`. Throws std::runtime_error
    // for an archive that is not three such vectors of equal length, or whose
    // estimators could not go on learning.
    void read_archive(const std::string& archive);

    // As many features, and equal archives.
    bool operator==(const QuartileEstimators& other) const;

private:
    struct Estimators;
    // The estimators; none after a move (a moved-from object reads as no
    // features until it is assigned to).
    const Estimators& state() const;

    std::unique_ptr<Estimators> estimators;
};

template <>
struct ko::persist::stored_as<QuartileEstimators> {
    using type = std::string;
    static std::string to_stored(const QuartileEstimators& e) { return e.archive(); }
    static void from_stored(std::string&& stored, QuartileEstimators& e) { e.read_archive(stored); }
};

// Scales each numeric feature by its running median and inter-quartile range:
// x' = (x - median) / (Q3 - Q1), and 0 while Q3 - Q1 is 0. The quantiles are
// tracked online by P-square estimators. Every value is learned before it is
// scaled.
class RobustScaler : public ko::Persisted<RobustScaler, PreProcessor> {
public:
    // For the loader: no features, default shapes.
    RobustScaler() = default;
    // A scaler of `width` numeric features (std::length_error when negative).
    explicit RobustScaler(int32_t width);

    void transform_one(input_data& record) override;
    void learn_one(input_data& record) override;
    // The shape rule, and no more numeric values than the scaler has
    // estimators for (a loaded scaler's shape may leave its width open).
    void check_input(const record_shape& shape) const override;
    // When learning, refuses a value beyond +-kMaxLearnedMagnitude (model.hpp):
    // it would take the statistics out of single precision, or squeeze every
    // later value onto one point.
    void check_values(const record_shape& shape, bool learning) const override;

    // Other preprocessors store one string and the two shapes too; the tag
    // sets this class's stored id apart.
    static constexpr std::uint32_t persist_type_tag = 2;
    KO_PERSIST_CLASS(RobustScaler, &RobustScaler::quartiles, &RobustScaler::input_dims, &RobustScaler::output_dims);

    // The estimates of feature i.
    float lower_quartile(std::size_t i) const;
    float median(std::size_t i) const;
    float upper_quartile(std::size_t i) const;

    QuartileEstimators quartiles;

private:
    float scaled(std::size_t i, float x) const;
};
