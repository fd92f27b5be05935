#pragma once

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "preprocess/preprocessor.hpp"

// One single-precision Eigen matrix (or vector) that is stored as a string
// holding one complete root buffer of EigenMatrixRecord; the conversion
// below writes and checks it.
template <class M>
struct StoredEigen {
    M value;
    bool operator==(const StoredEigen& o) const {
        return value.rows() == o.value.rows() && value.cols() == o.value.cols() && value == o.value;
    }
};

// One matrix as stored: its entries in column-major order and its shape.
struct EigenMatrixRecord {
    std::vector<float> data;
    int64_t rows = 0;
    int64_t cols = 0;
    KO_PERSIST_MEMBERS(&EigenMatrixRecord::data, &EigenMatrixRecord::rows, &EigenMatrixRecord::cols);
};

namespace ko::persist {

// A matrix as one EigenMatrixRecord root buffer inside a string; the
// loaded record must hold rows x cols entries, and a vector must have its
// one dimension (rows 1 for a row vector, cols 1 for a column vector).
template <class M>
struct stored_as<StoredEigen<M>> {
    using type = std::string;
    static std::string to_stored(const StoredEigen<M>& m) {
        EigenMatrixRecord record;
        record.data.assign(m.value.data(), m.value.data() + m.value.size());
        record.rows = m.value.rows();
        record.cols = m.value.cols();
        return to_bytes(record);
    }
    static void from_stored(std::string&& stored, StoredEigen<M>& m) {
        EigenMatrixRecord record;
        load_into(stored, record);
        constexpr int64_t largest = std::numeric_limits<int32_t>::max();
        if (record.rows < 0 || record.cols < 0 || record.rows > largest || record.cols > largest ||
            (record.rows != 0 && record.cols > static_cast<int64_t>(record.data.size()) / record.rows) ||
            static_cast<std::size_t>(record.rows * record.cols) != record.data.size())
            throw std::runtime_error("invalid PCA state: a matrix whose entries do not fill its shape");
        if constexpr (M::RowsAtCompileTime == 1) {
            if (record.rows != 1) throw std::runtime_error("invalid PCA state: a row vector of several rows");
        } else if constexpr (M::ColsAtCompileTime == 1) {
            if (record.cols != 1) throw std::runtime_error("invalid PCA state: a column vector of several columns");
        }
        m.value = Eigen::Map<const M>(record.data.data(), record.rows, record.cols);
    }
};

}  // namespace ko::persist

// Replaces a record's numeric values by their projection onto principal
// components learned online. Records are buffered; once more than
// n_features x batch_size values have arrived, the batch is folded into the
// model with one thin singular value decomposition of a stacked matrix (the
// previous components scaled by their singular values, the centred batch and
// a mean-correction row), the past discounted by the forgetting factor.
// Until the first fit every record becomes n_components zeros.
class PCA : public PreProcessor {
public:
    // One matrix: its entries in column-major order and its shape.
    using EigenMatrixSerialization = EigenMatrixRecord;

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

    PreProcessor* clone() const override;
    bool operator==(const PreProcessor& other) const override;
    std::string serialize() override;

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
    StoredEigen<Eigen::RowVectorXf> mean;          // stored as a 1 x n_features matrix
    StoredEigen<Eigen::MatrixXf> components;       // k x n_features, strongest first
    StoredEigen<Eigen::VectorXf> singular_values;  // stored as a k x 1 matrix

private:
    void require_width(std::size_t numeric) const;
};
