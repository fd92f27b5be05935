#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/p_square_quantile.hpp>
#include <boost/accumulators/framework/features.hpp>

#include "preprocess/preprocessor.hpp"

// A P-square estimator of one quantile of a stream of floats: constant memory
// (five markers and a count), updated sample by sample.
using QuantileEstimator =
    boost::accumulators::accumulator_set<float,
                                         boost::accumulators::features<boost::accumulators::tag::p_square_quantile>>;

// The three quantile estimators of every feature of a RobustScaler. Stored as
// one Boost.Serialization binary archive (a string) of the three vectors, in
// this order, each through the library's vector and accumulator formats.
struct QuartileEstimators {
    std::vector<QuantileEstimator> lower_quartiles;  // 0.25
    std::vector<QuantileEstimator> medians;          // 0.5
    std::vector<QuantileEstimator> upper_quartiles;  // 0.75

    // The archive; equal states give equal archives.
    std::string archive() const;
    // Replaces the estimators by those of `archive`. Throws std::runtime_error
    // for an archive that is not three such vectors of equal length, or whose
    // estimators could not go on learning.
    void read_archive(const std::string& archive);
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
class RobustScaler : public PreProcessor {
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
    PreProcessor* clone() const override;
    // Equal estimator states (the archives compare equal); the shapes are not compared.
    bool operator==(const PreProcessor& other) const override;
    std::string serialize() override;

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
