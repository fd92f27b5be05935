/*
 * Projects numeric features onto principal components that are refitted batch by batch, without
 * keeping past records. Learning appends each record to a buffer, refits once the buffer is over
 * its limit, then replaces the record by its projection. A refit combines the buffered rows with
 * the previous components, singular values and mean, which stand in for the earlier batches. Until
 * the first successful fit the projection is all zeros. Loaded state is checked for the size
 * relations that the fit and the projection rely on.
 */
#include "preprocess/pca.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/SVD>

PCA::PCA(int n_features_, long n_components_, float forgetting_factor_)
    : forgetting_factor(forgetting_factor_), n_features(n_features_), n_components(n_components_) {
    if (n_features < 0)
        throw std::invalid_argument("PCA needs a feature count of 0 or more, got " + std::to_string(n_features));
    if (!std::isfinite(forgetting_factor))
        throw std::invalid_argument("PCA needs a finite forgetting factor");
    if (n_components < 0 || n_components > n_features)
        throw std::invalid_argument("PCA needs 0 to n_features (" + std::to_string(n_features) +
                                    ") components, got " + std::to_string(n_components));
    batch_size = static_cast<int32_t>(n_components + 1);
    mean.value = Eigen::RowVectorXf::Zero(n_features);
    input_dims.numeric_count = n_features;
    output_dims.numeric_count = static_cast<int32_t>(n_components);
}

void PCA::require_width(std::size_t numeric) const {
    if (numeric != static_cast<std::size_t>(n_features))
        throw std::invalid_argument("record has " + std::to_string(numeric) + " numeric values, the PCA expects " +
                                    std::to_string(n_features));
}

// A non-finite value would poison every later fit (and the decomposition
// does not converge on one), so such records are refused before anything changes.
void PCA::learn_one(input_data& record) {
    check_input(record_shape::of(record));
    require_width(record.numeric.size());
    for (float x : record.numeric)
        if (!std::isfinite(x)) throw std::invalid_argument("PCA learns finite values only");
    buffer.insert(buffer.end(), record.numeric.begin(), record.numeric.end());
    // The test is strict, so a fit waits for one record more than batch_size: with 3 features and
    // 2 components batch_size is 3, 9 buffered values still wait, and the fourth record's 12 start
    // the fit. With no features the fit would divide by 0 when it counts its rows.
    if (n_features > 0 && static_cast<int64_t>(buffer.size()) > int64_t{n_features} * batch_size) partialFit();
    transform_one(record);
}

record_shape PCA::output_shape(const record_shape& in) const {
    record_shape out = PreProcessor::output_shape(in);
    // Projected values are new ones even when the width stays the same, a case in which the base
    // class keeps the incoming description of the values.
    out.values = in.made_values();
    return out;
}

void PCA::check_values(const record_shape& shape, bool learning) const {
    if (learning) refuse_values(shape, shape.numeric, refused_values::not_finite, "PCA");
}

// Always exactly n_components values: components a damaged state lacks give 0.
void PCA::transform_one(input_data& record) {
    check_input(record_shape::of(record));
    require_width(record.numeric.size());
    std::vector<float> projected(static_cast<std::size_t>(n_components), 0.0f);
    if (n_samples_seen != 0) {
        const Eigen::Map<const Eigen::RowVectorXf> x(record.numeric.data(), n_features);
        const Eigen::RowVectorXf centred = x - mean.value;
        const Eigen::Index k = std::min<Eigen::Index>(components.value.rows(), n_components);
        for (Eigen::Index c = 0; c < k; ++c) projected[static_cast<std::size_t>(c)] = centred.dot(components.value.row(c));
    }
    record.numeric = std::move(projected);
}

void PCA::partialFit() {
    const Eigen::Index n = n_features;
    const auto rows = static_cast<Eigen::Index>(buffer.size() / static_cast<std::size_t>(n));
    const float N = static_cast<float>(n_samples_seen);
    const float f = forgetting_factor;

    // Row i of X is the i-th buffered record.
    Eigen::MatrixXf X = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
        buffer.data(), rows, n);
    // The stored mean counts as N * f records. With N = 4, f = 0.5 and 4 new rows it weighs 2
    // against their 4, and total is 6.
    const Eigen::RowVectorXf old = (mean.value * f) * N;
    const Eigen::RowVectorXf sums = X.colwise().sum();
    const float total = N * f + static_cast<float>(rows);
    const Eigen::RowVectorXf new_mean = (old + sums) / total;

    Eigen::MatrixXf stacked;
    if (n_samples_seen == 0) {
        X.rowwise() -= new_mean;
        stacked = std::move(X);
    } else {
        const Eigen::RowVectorXf batch_mean = sums / static_cast<float>(rows);
        X.rowwise() -= batch_mean;
        // The weight of the mean correction, from the stored count.
        const double seen = static_cast<double>(n_samples_seen);
        // The extra row carries the shift between the stored mean and the batch mean, which would
        // be lost because each part is centred on its own mean. With 4 records seen and 4 new
        // rows, q is 4 * 4 / 8 = 2 and the weight is about 1.414.
        const double q = static_cast<double>(rows) * seen / (seen + static_cast<double>(rows));
        const auto w = static_cast<float>(std::sqrt(q));
        const Eigen::RowVectorXf correction = (mean.value - batch_mean) * w;
        const Eigen::VectorXf scaled_values = singular_values.value * f;
        // The previous components, each scaled by its singular value, keep
        // the whole subspace learned so far.
        const Eigen::Index k = components.value.rows();
        stacked.resize(k + rows + 1, n);
        stacked.topRows(k) = scaled_values.asDiagonal() * components.value;
        stacked.middleRows(k, rows) = X;
        stacked.bottomRows(1) = correction;
    }

    // A batch whose sums or decomposition go beyond single precision (values
    // near the float's limit) cannot be fitted: it is dropped and the fitted
    // state stays as it was, so that later batches fit again.
    if (!stacked.allFinite() || !new_mean.allFinite()) {
        buffer.clear();
        return;
    }
    Eigen::BDCSVD<Eigen::MatrixXf> svd(stacked, Eigen::ComputeThinU | Eigen::ComputeThinV);
    Eigen::MatrixXf U = svd.matrixU();
    Eigen::MatrixXf Vt = svd.matrixV().transpose();
    svdFlip(U, Vt);

    const Eigen::Index k = std::min<Eigen::Index>(n_components, Vt.rows());
    if (!Vt.topRows(k).allFinite() || !svd.singularValues().head(k).allFinite()) {
        buffer.clear();
        return;
    }
    // The fitted state is replaced only here, after both finite checks, so the mean, components
    // and singular values come from the same fit. The discounted total, cut to a whole number, is
    // the next fit's N: 7.6 is stored as 7.
    n_samples_seen = static_cast<int64_t>(total);
    components.value = Vt.topRows(k);
    singular_values.value = svd.singularValues().head(k);
    mean.value = new_mean;
    buffer.clear();
}

// A decomposition fixes each component only up to its sign, so a refit could otherwise reverse a
// projected feature. Each row of Vt is turned so that its largest entry by magnitude is positive,
// the first one winning a tie: (0.6, -0.8) becomes (-0.6, 0.8). The matching column of U turns
// with it, which keeps their product.
void PCA::svdFlip(Eigen::MatrixXf& U, Eigen::MatrixXf& Vt) {
    for (Eigen::Index i = 0; i < U.cols() && i < Vt.rows(); ++i) {
        Eigen::Index strongest = 0;
        float largest = -1.0f;
        for (Eigen::Index j = 0; j < Vt.cols(); ++j) {
            const float magnitude = std::fabs(Vt(i, j));
            if (magnitude > largest) {
                largest = magnitude;
                strongest = j;
            }
        }
        const float v = Vt.cols() > 0 ? Vt(i, strongest) : 0.0f;
        const float sign = v > 0.0f ? 1.0f : v < 0.0f ? -1.0f : 0.0f;
        U.col(i) *= sign;
        Vt.row(i) *= sign;
    }
}

// Projects the centred record onto the components and back, then divides the length of the
// difference by the feature count. For centred values (3, 4) and the single component (1, 0), the
// way back gives (3, 0), the difference has length 4 and the result is 2.
float PCA::reconstruction_error(input_data& record) const {
    if (n_samples_seen == 0) return 0.0f;
    require_width(record.numeric.size());
    Eigen::Map<Eigen::RowVectorXf> x(record.numeric.data(), n_features);
    // x maps the record's own storage, so the record is left centred.
    x -= mean.value;
    const Eigen::RowVectorXf p = x * components.value.transpose();
    const Eigen::RowVectorXf r = p * components.value;
    const Eigen::RowVectorXf d = r - x;
    return std::sqrt(d.squaredNorm()) / static_cast<float>(n_features);
}

// Shapes first: every size below is then bounded by the stored mean.
void PCA::persist_loaded() const {
    auto refuse = [](const std::string& why) { throw std::runtime_error("invalid PCA state: " + why); };
    if (n_features < 0 || n_components < 0 || n_components > n_features) refuse("components out of range");
    // A batch must hold more rows than components, or a fit would keep fewer.
    if (batch_size < n_components) refuse("a batch smaller than the components");
    if (n_samples_seen < 0) refuse("a negative sample count");
    if (mean.value.size() != n_features) refuse("a mean of another width");
    const auto& C = components.value;
    const bool unfitted_shape = C.rows() == 0 && C.cols() == 0;
    // A 0 by 0 matrix is the state before the first fit. Fewer rows than n_components are accepted
    // because transform_one fills the rest with 0.
    if (C.rows() > n_components || (!unfitted_shape && C.cols() != n_features)) refuse("components of another shape");
    if (singular_values.value.size() != C.rows()) refuse("singular values for another number of components");
    if (!std::isfinite(forgetting_factor)) refuse("a forgetting factor that is not finite");
    for (float x : buffer)
        if (!std::isfinite(x)) refuse("a buffered value that is not finite");
    if (!mean.value.allFinite() || !C.allFinite() || !singular_values.value.allFinite())
        refuse("a matrix entry that is not finite");
}
