#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "common/persist/eigen.hpp"
#include "preprocess/preprocessor.hpp"

// Replaces a record's numeric values by their projection onto principal
// components learned online. Records are buffered; once more than
// n_features x batch_size values have arrived, the batch is folded into the
// model with one thin singular value decomposition of a stacked matrix (the
// previous components scaled by their singular values, the centred batch and
// a mean-correction row), the past discounted by the forgetting factor.
// Until the first fit every record becomes n_components zeros.
class PCA : public ko::Persisted<PCA, PreProcessor> {
public:
    // One matrix: its entries in column-major order and its shape.
    using EigenMatrixSerialization = ko::persist::EigenMatrixRecord;

    // For the loaders: every number 0, every container empty.
    PCA() = default;
    // Refuses (std::invalid_argument) a negative n_features and an
    // n_components below 0 or above n_features. Input: n_features numeric
    // values; output: n_components.
    PCA(int n_features, long n_components, float forgetting_factor);

    void learn_one(input_data& record) override;
    void transform_one(input_data& record) override;
    // Its components are made from every value of the record.
    record_shape output_shape(const record_shape& in) const override;
    // Learns finite values only.
    void check_values(const record_shape& shape, bool learning) const override;
    // Folds the buffered records into the components.
    void partialFit();
    // Flips each row of Vt (and column of U) so that its largest-magnitude
    // entry is positive; an all-zero row stays zero and zeroes its column.
    static void svdFlip(Eigen::MatrixXf& U, Eigen::MatrixXf& Vt);
    // The distance between the record's centred values and their
    // reconstruction from the components, over n_features; 0 before the
    // first fit. Leaves the centred values in the record.
    float reconstruction_error(input_data& record) const;


    KO_PERSIST_CLASS(PCA, &PCA::forgetting_factor, &PCA::batch_size, &PCA::n_features, &PCA::buffer,
                     &PCA::n_components, &PCA::n_samples_seen, &PCA::mean, &PCA::components,
                     &PCA::singular_values, &PCA::input_dims, &PCA::output_dims);
    // Refuses what the constructor refuses, a batch smaller than the
    // components, and matrices whose shapes disagree with the sizes.
    void persist_loaded() const;

    float forgetting_factor = 0.0f;
    int32_t batch_size = 0;  // n_components + 1
    int32_t n_features = 0;
    std::vector<float> buffer;  // records learned since the last fit, one after the other
    int64_t n_components = 0;
    int64_t n_samples_seen = 0;  // forgetting-weighted records folded in; 0 until the first fit
    ko::persist::StoredEigen<Eigen::RowVectorXf> mean;          // stored as a 1 x n_features matrix
    ko::persist::StoredEigen<Eigen::MatrixXf> components;       // k x n_features, strongest first
    ko::persist::StoredEigen<Eigen::VectorXf> singular_values;  // stored as a k x 1 matrix

private:
    void require_width(std::size_t numeric) const;
};
