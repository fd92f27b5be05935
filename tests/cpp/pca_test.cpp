// Incremental PCA: when fits happen, what they hold, agreement with a
// decomposition of all the data, and the sign convention.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include <Eigen/SVD>

#include "preprocess/pca.hpp"

namespace {

input_data values(std::vector<float> v) {
    input_data r;
    r.numeric = std::move(v);
    return r;
}

// Records spread unevenly over three directions.
std::vector<float> sample(std::size_t i, std::size_t n) {
    const auto x = static_cast<float>(i);
    const float a = std::sin(1.3f * x), b = std::cos(0.7f * x + 0.3f), c = std::sin(2.9f * x + 1.0f);
    std::vector<float> v = {3.0f * a + 0.5f * b + 1.0f, 2.0f * a - b + 0.2f * c, 0.3f * c - 4.0f, a + b + c};
    v.resize(n);
    return v;
}

TEST(PCA, BeforeTheFirstFitEveryRecordBecomesZeros) {
    PCA p(3, 2, 1.0f);
    input_data r = values({1, 2, 3});
    p.transform_one(r);
    EXPECT_EQ(r.numeric, (std::vector<float>{0, 0}));
    input_data kept = values({1, 2, 3});
    EXPECT_EQ(p.reconstruction_error(kept), 0.0f);
    EXPECT_EQ(kept.numeric, (std::vector<float>{1, 2, 3}));
}

TEST(PCA, FitsOnceTheBufferHoldsMoreThanABatch) {
    PCA p(3, 2, 1.0f);
    std::vector<std::vector<float>> seen;
    for (std::size_t i = 0; i < 3; ++i) {
        seen.push_back(sample(i, 3));
        input_data r = values(seen.back());
        p.learn_one(r);
        EXPECT_EQ(r.numeric, (std::vector<float>{0, 0}));
    }
    EXPECT_EQ(p.n_samples_seen, 0);
    EXPECT_EQ(p.buffer.size(), 9u);
    seen.push_back(sample(3, 3));
    input_data fourth = values(seen.back());
    p.learn_one(fourth);
    EXPECT_EQ(p.n_samples_seen, 4);
    EXPECT_TRUE(p.buffer.empty());
    for (int j = 0; j < 3; ++j) {
        const float mean = (seen[0][j] + seen[1][j] + seen[2][j] + seen[3][j]) / 4.0f;
        EXPECT_NEAR(p.mean.value[j], mean, 1e-5) << j;
    }
    // The fourth record is projected with the new components.
    ASSERT_EQ(fourth.numeric.size(), 2u);
    EXPECT_NE(fourth.numeric, (std::vector<float>{0, 0}));
}

// With every component kept and no forgetting, folding batches in gives the
// decomposition of all the records at once: the stacked scaled components
// keep the old subspace, and the mean correction uses rows x N / (N + rows)
// as a real number (2.5 for two batches of five).
TEST(PCA, FoldedBatchesAgreeWithOneDecompositionOfEverything) {
    const struct {
        int n;
        long k;
        std::size_t records;
    } cases[] = {{3, 3, 10}, {4, 4, 18}, {2, 2, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        PCA p(c.n, c.k, 1.0f);
        Eigen::MatrixXd all(static_cast<Eigen::Index>(c.records), c.n);
        for (std::size_t i = 0; i < c.records; ++i) {
            const auto v = sample(i, static_cast<std::size_t>(c.n));
            for (int j = 0; j < c.n; ++j) all(static_cast<Eigen::Index>(i), j) = v[static_cast<std::size_t>(j)];
            input_data r = values(v);
            p.learn_one(r);
        }
        ASSERT_TRUE(p.buffer.empty()) << "the stream ends on a fit";
        ASSERT_EQ(p.n_samples_seen, static_cast<int64_t>(c.records));
        Eigen::MatrixXd centred = all.rowwise() - all.colwise().mean();
        // The two-sided Jacobi SVD: exact to double precision on these small
        // matrices, and far lighter to compile than the divide-and-conquer one.
        Eigen::JacobiSVD<Eigen::MatrixXd> svd(centred, Eigen::ComputeThinU | Eigen::ComputeThinV);
        for (Eigen::Index i = 0; i < c.k; ++i) {
            EXPECT_NEAR(p.singular_values.value[i], svd.singularValues()[i], 2e-3 * svd.singularValues()[0]) << i;
            // Same axis, up to the sign convention.
            const double alignment =
                std::fabs(svd.matrixV().col(i).dot(p.components.value.row(i).cast<double>().transpose()));
            EXPECT_NEAR(alignment, 1.0, 1e-3) << i;
        }
    }
}

TEST(PCA, ComponentsHaveTheirLargestEntryPositive) {
    PCA p(4, 2, 0.9f);
    for (std::size_t i = 0; i < 25; ++i) {
        input_data r = values(sample(i, 4));
        p.learn_one(r);
    }
    ASSERT_EQ(p.components.value.rows(), 2);
    for (Eigen::Index i = 0; i < 2; ++i) {
        Eigen::Index at = 0;
        p.components.value.row(i).cwiseAbs().maxCoeff(&at);
        EXPECT_GT(p.components.value(i, at), 0.0f);
    }
    Eigen::MatrixXf U = Eigen::MatrixXf::Ones(2, 2);
    Eigen::MatrixXf Vt(2, 3);
    Vt << 0.5f, -0.9f, 0.1f, 0.0f, 0.0f, 0.0f;
    PCA::svdFlip(U, Vt);
    EXPECT_EQ(Vt.row(0), (Eigen::RowVector3f(-0.5f, 0.9f, -0.1f)));
    EXPECT_EQ(U.col(0), (Eigen::Vector2f(-1.0f, -1.0f)));
    EXPECT_EQ(U.col(1), (Eigen::Vector2f(0.0f, 0.0f)));  // an all-zero row zeroes its column
}

TEST(PCA, NoComponentsAndRefusals) {
    PCA none(3, 0, 1.0f);
    for (std::size_t i = 0; i < 5; ++i) {
        input_data r = values(sample(i, 3));
        none.learn_one(r);
        EXPECT_TRUE(r.numeric.empty());
    }
    EXPECT_EQ(none.n_samples_seen, 4);  // every second record fits; the mean is still learned

    EXPECT_THROW(PCA(3, 4, 1.0f), std::invalid_argument);
    EXPECT_THROW(PCA(3, -1, 1.0f), std::invalid_argument);
    EXPECT_THROW(PCA(-2, 0, 1.0f), std::invalid_argument);
    EXPECT_THROW(PCA(3, 1, NAN), std::invalid_argument);

    PCA p(3, 1, 1.0f);
    const std::string before = p.serialize();
    for (const std::vector<float>& bad : {std::vector<float>{1, 2}, {1, 2, 3, 4}, {1, NAN, 3}, {INFINITY, 0, 0}}) {
        input_data r = values(bad);
        EXPECT_THROW(p.learn_one(r), std::invalid_argument);
    }
    EXPECT_EQ(p.serialize(), before);
}

TEST(PCA, ReconstructionErrorOfARecordOnTheComponents) {
    PCA p(3, 3, 1.0f);
    for (std::size_t i = 0; i < 10; ++i) {
        input_data r = values(sample(i, 3));
        p.learn_one(r);
    }
    // Every component kept: any record is reconstructed exactly.
    input_data r = values({0.3f, -1.0f, 2.0f});
    EXPECT_NEAR(p.reconstruction_error(r), 0.0f, 1e-5);
    EXPECT_NEAR(r.numeric[0], 0.3f - p.mean.value[0], 1e-6) << "the record keeps its centred values";
}

TEST(PCA, StoredMatricesHaveTheirOwnRecordId) {
    EXPECT_EQ(ko::persist::class_id<PCA::EigenMatrixSerialization>(), 0x43aa09f6u);
}

}  // namespace
