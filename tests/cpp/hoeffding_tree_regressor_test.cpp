/*
 * Drives the regression tree from the bottom up: first the running label statistics and the merit
 * built on them, then whole trees grown record by record. The helpers build records, fold labels
 * into statistics and read back a prediction, so a test can compare a mean or a child's statistics
 * with values worked out by hand. Small trees use a short grace period, the third constructor
 * argument, so that the split check falls on a chosen record. Streams come from fixed seeds and
 * repeat exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/hoeffding_tree/hoeffding_tree_regressor.hpp"
#include "common/diagnostics.hpp"

namespace {

using HTR = HoeffdingTreeRegressor;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

input_data record(std::vector<float> numeric, std::vector<int64_t> categ, float label) {
    input_data r;
    r.numeric = std::move(numeric);
    r.categ = std::move(categ);
    r.label = label;
    return r;
}

// Starts from a fresh output at each call, so a score left by an earlier prediction cannot satisfy
// the check. A regressor must set a score and leave the class probabilities empty.
float predict(HTR& t, const input_data& r) {
    output::Output out;
    t.predict_one(r, out);
    EXPECT_TRUE(out.has_score());
    EXPECT_EQ(out.class_probabilities_size(), 0);
    return out.score();
}

AccumulatedLabelInfo info_of(std::initializer_list<float> labels) {
    AccumulatedLabelInfo info;
    for (const float y : labels) insert_label_info(info, y);
    return info;
}

// Labels 0 and 1 by the sign of x0 (plus a little of x1), with categories that
// tell nothing.
std::vector<input_data> step_stream(int n, uint32_t seed = 3) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<input_data> out;
    for (int i = 0; i < n; ++i) {
        // Rounding to steps of 0.02 makes values of x0 repeat, so the tree has to gather several
        // labels under one value; x1 stays practically continuous.
        const float x0 = std::round(u(rng) * 50.0f) / 50.0f;
        const float x1 = u(rng);
        // The label is about 5 where x0 exceeds 0.1 and about 1 elsewhere, shifted by at most 0.1
        // through x1. The category is drawn independently of both.
        out.push_back(record({x0, x1}, {static_cast<int64_t>(rng() % 2)}, (x0 > 0.1f ? 5.0f : 1.0f) + 0.1f * x1));
    }
    return out;
}

// ---- label statistics ----------------------------------------------------------------

TEST(LabelStatistics, InsertMergeVarianceMean) {
    const AccumulatedLabelInfo abc = info_of({1.0f, 2.0f, 3.0f});
    // The three fields are the count, the sum and the sum of squares: 1 + 4 + 9 = 14.
    EXPECT_EQ(abc, (AccumulatedLabelInfo{3, 6.0f, 14.0f}));
    EXPECT_FLOAT_EQ(get_variance(abc), 2.0f);  // a sum of squared deviations: 14 - 36/3
    EXPECT_FLOAT_EQ(mean_pred(abc), 2.0f);
    // With no labels the mean would be 0/0, so empty statistics must give 0 rather than NaN.
    EXPECT_EQ(mean_pred(AccumulatedLabelInfo{}), 0.0f);
    EXPECT_EQ(get_variance(AccumulatedLabelInfo{}), 0.0f);

    AccumulatedLabelInfo sum = abc;
    merge_label_info(sum, info_of({4.0f}), true);
    EXPECT_EQ(sum, (AccumulatedLabelInfo{4, 10.0f, 30.0f}));
    // Passing false takes the other statistics out again. These small whole numbers are exact in
    // float, so the result can be compared for equality.
    merge_label_info(sum, info_of({4.0f}), false);
    EXPECT_EQ(sum, abc);
}

// The merit is the squared deviation of the pooled labels minus that left inside the parts. For
// the unbalanced noise the pool gives 16 - 64/8 = 8 and the parts give 2 and 6, so nothing is
// gained.
TEST(LabelStatistics, VarianceReductionIsTheDropOfTheSquaredDeviations) {
    const struct {
        const char* what;
        LabelInfoParts parts;
        float merit;
    } cases[] = {
        {"one part", {{0, info_of({1.0f, 2.0f, 3.0f})}}, 0.0f},
        // total {1,1,3,3}: SSD 4; each part is pure.
        {"two pure parts", {{0, info_of({1.0f, 1.0f})}, {1, info_of({3.0f, 3.0f})}}, 4.0f},
        // Parts with the same mean explain nothing, whatever their sizes.
        {"balanced noise", {{0, info_of({0.0f, 2.0f})}, {1, info_of({0.0f, 2.0f})}}, 0.0f},
        {"unbalanced noise", {{0, info_of({0.0f, 2.0f})}, {1, info_of({0.0f, 2.0f, 0.0f, 2.0f, 0.0f, 2.0f})}}, 0.0f},
        // total {0,0,6}: SSD 24; parts {0,0} and {6}: 0.
        {"three parts", {{-5, info_of({0.0f})}, {2, info_of({0.0f})}, {9, info_of({6.0f})}}, 24.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(variance_reduction_merit(c.parts), c.merit, 1e-5f) << c.what;
}

TEST(LabelStatistics, VarianceOfSumsWhoseSquareOverflowsIsTakenInDoublePrecision) {
    // 2^20 labels of 2^46: the square of the sum, 2^132, is beyond the float.
    const AccumulatedLabelInfo large{1 << 20, 0x1p66f, 0x1p113f};
    // 2^113 - 2^132 / 2^20 = 2^112. The terms are powers of two, so the result is exact; squaring
    // the sum in float would give infinity instead.
    EXPECT_EQ(get_variance(large), 0x1p112f);
}

// ---- construction, prediction, learning ---------------------------------------------------

TEST(HoeffdingTreeRegressor, ConstructionSetsShapeAndFields) {
    const HTR t(0.01f, 0.05f, 20, 3, 2, "mean");
    EXPECT_EQ(t.categ_features, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(t.numeric_stats.size(), 3u);
    EXPECT_EQ(t.categ_stats.size(), 2u);
    EXPECT_TRUE(t.reserved_method.empty());
    EXPECT_EQ(t.split.threshold, 0.0f);
    // A feature of -1 marks a node that has not split yet.
    EXPECT_EQ(t.split.feature, -1);
    EXPECT_EQ(t.get_dimensions().numeric_count, 3);
    EXPECT_EQ(t.get_dimensions().categ_count, 2);

    const HTR child(0.01f, 0.05f, 20, 3, 2, "mean", {1}, AccumulatedLabelInfo{2, 3.0f, 5.0f}, false);
    EXPECT_EQ(child.categ_features, (std::vector<int32_t>{1}));
    EXPECT_EQ(child.label_info, (AccumulatedLabelInfo{2, 3.0f, 5.0f}));

    EXPECT_THROW(HTR(0.01f, 0.05f, 20, -1, 0, "mean"), std::invalid_argument);
    // Field index 3 does not exist in a tree with one categorical field.
    EXPECT_THROW(HTR(0.01f, 0.05f, 20, 1, 1, "mean", {3}, {}, false), std::invalid_argument);
}

// With delta 0 the bound, sqrt(ln(1/delta) / 2n), is infinite, so neither the lead of the best
// candidate nor tau can pass it. The root stays a leaf and predicts the mean of the whole stream.
TEST(HoeffdingTreeRegressor, EmptyTreePredictsZeroAndDeltaZeroNeverSplits) {
    HTR t(0.0f, 0.05f, 5, 2, 1, "mean");
    EXPECT_EQ(predict(t, record({0.0f, 0.0f}, {0}, 0.0f)), 0.0f);
    float sum = 0.0f;
    int n = 0;
    for (const auto& r : step_stream(300)) {
        t.learn_one(r);
        sum += r.label;
        ++n;
    }
    EXPECT_TRUE(t.children.empty());
    EXPECT_NEAR(predict(t, record({0.5f, 0.0f}, {0}, 0.0f)), sum / static_cast<float>(n), 1e-3f);
}

TEST(HoeffdingTreeRegressor, ThresholdIsTheMidpointAndRoutesTiesLeft) {
    // A grace period of 4 puts the check on the last record. The bound is then sqrt(ln 2 / 8),
    // about 0.29, well above tau, so the split has to be won on merit.
    HTR t(0.5f, 0.05f, 4, 1, 0, "mean");
    for (const float x : {1.0f, 2.0f, 1.0f, 2.0f}) t.learn_one(record({x}, {}, x == 1.0f ? 0.0f : 10.0f));
    ASSERT_EQ(t.children.size(), 2u);
    EXPECT_FALSE(t.split.is_categorical);
    EXPECT_EQ(t.split.threshold, 1.5f);
    // Children take over the label statistics of their side: two labels of 0 on the left, two of
    // 10 on the right, hence sum 20 and squares 200.
    EXPECT_EQ(t.children[0].label_info, (AccumulatedLabelInfo{2, 0.0f, 0.0f}));
    EXPECT_EQ(t.children[1].label_info, (AccumulatedLabelInfo{2, 20.0f, 200.0f}));
    EXPECT_EQ(predict(t, record({1.5f}, {}, 0.0f)), 0.0f);
    EXPECT_EQ(predict(t, record({1.6f}, {}, 0.0f)), 10.0f);
    EXPECT_EQ(predict(t, record({kNaN}, {}, 0.0f)), 10.0f);  // NaN goes right
}

TEST(HoeffdingTreeRegressor, NeighbouringFloatsSplitWithNoEmptySide) {
    // The midpoint of two neighbouring floats rounds onto the upper one.
    const float a = 1.0f;
    const float b = std::nextafter(a, 2.0f);
    HTR t(0.5f, 0.05f, 4, 1, 0, "mean");
    for (const float x : {a, b, a, b}) t.learn_one(record({x}, {}, x == a ? 0.0f : 10.0f));
    ASSERT_EQ(t.children.size(), 2u);
    // No float lies between a and b, so the threshold must equal one of them. As ties go left,
    // only a parts the pair; b would send both values left and leave the right child empty.
    EXPECT_EQ(t.children[0].label_info.n_samples, 2);
    EXPECT_EQ(t.children[1].label_info.n_samples, 2);
    EXPECT_EQ(predict(t, record({b}, {}, 0.0f)), 10.0f);
}

TEST(HoeffdingTreeRegressor, LearnsAStepAndEveryNodeCountsItsLabels) {
    HTR t(0.01f, 0.05f, 50, 2, 1, "mean");
    for (const auto& r : step_stream(2000)) t.learn_one(r);
    ASSERT_FALSE(t.children.empty());
    EXPECT_FALSE(t.split.is_categorical);
    EXPECT_EQ(t.split.feature, 0);
    // The step lies between the grid values 0.10 and 0.12, whose midpoint is 0.11. The tolerance
    // allows for a split made before both neighbours were seen.
    EXPECT_NEAR(t.split.threshold, 0.1f, 0.05f);
    EXPECT_EQ(t.label_info.n_samples, 2000);
    // Children start with the labels their parent had already counted and later records pass
    // through to one of them, so together they match the root.
    EXPECT_EQ(t.children[0].label_info.n_samples + t.children[1].label_info.n_samples, 2000);
    EXPECT_NEAR(predict(t, record({-0.5f, 0.0f}, {0}, 0.0f)), 1.0f, 0.1f);
    EXPECT_NEAR(predict(t, record({0.7f, 0.0f}, {1}, 0.0f)), 5.0f, 0.1f);
}

// Labels near 5e12 grow the tree labels near 5 grow: its sums are the same
// multiples of a power of two, so every split and every mean is.
TEST(HoeffdingTreeRegressor, LabelsScaledByAPowerOfTwoGrowTheSameTree) {
    HTR plain(0.01f, 0.05f, 50, 2, 1, "mean");
    HTR scaled(0.01f, 0.05f, 50, 2, 1, "mean");
    // Taken by value because the label is rescaled after the plain tree has learned it.
    for (auto r : step_stream(2000)) {
        plain.learn_one(r);
        // Multiplying by 2^40 changes only the exponent, so no rounding differs between the trees.
        // Merits grow by 2^80, which cancels in the ratio of two merits.
        r.label *= 0x1p40f;
        scaled.learn_one(r);
    }
    ASSERT_FALSE(plain.children.empty());
    ASSERT_EQ(scaled.children.size(), plain.children.size());
    EXPECT_EQ(scaled.split.threshold, plain.split.threshold);
    for (const auto& r : step_stream(50, 9)) EXPECT_EQ(predict(scaled, r), 0x1p40f * predict(plain, r));
}

TEST(HoeffdingTreeRegressor, EqualLabelsSplitOnlyWhenTauExceedsTheBound) {
    // Every merit is 0: the ratio test is 0/0 and fails; tau decides.
    for (const float tau : {0.05f, 0.99f}) {
        // Ten records with a grace period of 10 give exactly one check, so the outcome depends on
        // tau alone.
        HTR t(0.5f, tau, 10, 2, 0, "mean");
        for (int i = 0; i < 10; ++i)
            t.learn_one(record({static_cast<float>(i % 3), static_cast<float>(i)}, {}, 0.0f));
        // epsilon = sqrt(ln 2 / 20) ~ 0.19
        EXPECT_EQ(t.children.empty(), tau < 0.19f) << tau;
        if (!t.children.empty()) {
            EXPECT_EQ(t.split.feature, 1) << "the last candidate wins ties";
        }
    }
}

// Values 0, 1 and 2 come twice each with labels 0, 10 and 20. The split node's own mean is
// therefore 60 / 6 = 10, which is what an unknown value gets at prediction.
TEST(HoeffdingTreeRegressor, CategoricalSplitAndValuesFirstSeenLater) {
    HTR t(0.5f, 0.05f, 6, 0, 1, "mean");
    for (int i = 0; i < 6; ++i) {
        const int64_t c = i % 3;
        t.learn_one(record({}, {c}, static_cast<float>(10 * c)));
    }
    ASSERT_EQ(t.children.size(), 3u);
    EXPECT_TRUE(t.split.is_categorical);
    EXPECT_EQ(t.categ_split_to_child, (std::map<int64_t, int64_t>{{0, 0}, {1, 1}, {2, 2}}));
    // The field just split on is constant within a child, so it is dropped from the child's
    // candidates.
    EXPECT_TRUE(t.children[1].categ_features.empty());
    EXPECT_EQ(t.children[2].label_info, (AccumulatedLabelInfo{2, 40.0f, 800.0f}));

    // At prediction an unknown value stops at the split node; at learning it grows a child.
    EXPECT_FLOAT_EQ(predict(t, record({}, {7}, 0.0f)), 10.0f);
    // The new child is appended at index 3 and starts empty, so its statistics hold this one label
    // and its mean is 3.
    t.learn_one(record({}, {7}, 3.0f));
    ASSERT_EQ(t.children.size(), 4u);
    EXPECT_EQ(t.categ_split_to_child.at(7), 3);
    EXPECT_EQ(t.children[3].label_info, (AccumulatedLabelInfo{1, 3.0f, 9.0f}));
    EXPECT_FLOAT_EQ(predict(t, record({}, {7}, 0.0f)), 3.0f);
}

TEST(HoeffdingTreeRegressor, UnknownLeafMethodFailsOnlyAtPrediction) {
    std::vector<std::string> lines;
    // The sink is shared by the whole process and this one writes to a local vector, so the
    // previous sink has to be put back before the test returns.
    const auto previous = ko::diag::set_sink([&](ko::diag::Channel ch, std::string_view text) {
        EXPECT_EQ(ch, ko::diag::Channel::out);
        lines.emplace_back(text);
    });
    HTR t(0.5f, 0.05f, 5, 2, 1, "mc");
    for (const auto& r : step_stream(20)) t.learn_one(r);
    output::Output out;
    EXPECT_THROW(t.predict_one(record({0.0f, 0.0f}, {0}, 0.0f), out), std::runtime_error);
    EXPECT_FALSE(out.has_score());
    ko::diag::set_sink(previous);
    EXPECT_EQ(lines, std::vector<std::string>{"Unknown leaf prediction method: mc"});
}

TEST(HoeffdingTreeRegressor, NaNValuesAreRefusedAtLearningOnly) {
    HTR t(0.5f, 0.05f, 10, 2, 1, "mean");
    for (const auto& r : step_stream(30)) t.learn_one(r);
    const std::string before = t.serialize();
    // The first value is valid and only the second is NaN, so the unchanged bytes below show that
    // the record was refused before its first field was counted.
    EXPECT_THROW(t.learn_one(record({0.2f, kNaN}, {0}, 1.0f)), std::invalid_argument);
    EXPECT_THROW(t.learn_one_with_real_label(std::vector<float>{kNaN, 0.0f}, std::vector<int64_t>{0}, 1.0f),
                 std::invalid_argument);
    EXPECT_THROW(t.learn_one_with_real_label(std::vector<float>{0.0f}, std::vector<int64_t>{0}, 1.0f),
                 std::invalid_argument);
    EXPECT_EQ(t.serialize(), before);
    EXPECT_TRUE(std::isfinite(predict(t, record({kNaN, kNaN}, {0}, 0.0f))));
}

TEST(HoeffdingTreeRegressor, EqualityLooksIntoEveryChildAndCopiesAreDeep) {
    HTR t(0.01f, 0.05f, 50, 2, 1, "mean");
    for (const auto& r : step_stream(2000)) t.learn_one(r);
    ASSERT_FALSE(t.children.empty());
    HTR copy(t);
    EXPECT_TRUE(copy == t);
    EXPECT_EQ(copy.get_dimensions(), t.get_dimensions());
    // Changes one child of the copy only. If the copy shared its children with the original, the
    // two would still compare equal.
    insert_label_info(copy.children.back().label_info, 1.0f);
    EXPECT_FALSE(copy == t);
    copy = t;
    copy.reserved_method = "x";
    EXPECT_FALSE(copy == t);
}

TEST(HoeffdingTreeRegressor, DeepTreesLearnCopyCompareAndDie) {
    // A strictly increasing feature with labels that jump at every new value
    // grows one level per split check.
    HTR t(0.9f, 0.9f, 2, 1, 0, "mean");
    for (int i = 0; i < 6000; ++i) t.learn_one(record({static_cast<float>(i)}, {}, static_cast<float>(i % 2 * 100)));
    int depth = 0;
    // Values keep rising and larger values go right, so the chain of splits runs through the last
    // child.
    for (const HTR* n = &t; !n->children.empty(); n = &n->children.back()) ++depth;
    EXPECT_GT(depth, 1000);
    // Cloning, comparing, saving and loading, and the destructors at the end of the test must all
    // cope with a chain over a thousand levels deep.
    std::unique_ptr<Model> clone(t.clone());
    EXPECT_TRUE(*clone == t);
    EXPECT_TRUE(*Model::deserialize(t.serialize()) == t);
}

}  // namespace
