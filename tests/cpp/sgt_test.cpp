/*
 * Checks the running gradient and Hessian statistics first, then the regression and classification
 * trees that learn from gradients. The statistics tests compare merging and removing with learning
 * the values directly or with results worked by hand. The tree tests feed records through
 * learn_one, then look both at the answers of predict_one and at public members such as split,
 * children and the counters. A tree starts as a leaf and splits only after enough records, so the
 * learning tests must feed a stream before they look at children.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/stochastic_gradient_tree/stochastic_gradient_tree.hpp"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

input_data record(std::vector<float> numeric, std::vector<int64_t> categ, float label) {
    input_data r;
    r.numeric = std::move(numeric);
    r.categ = std::move(categ);
    r.label = label;
    return r;
}

// The last three arguments are an empty list of categorical features, a starting prediction of 0
// and the flag that puts every categorical feature in use whatever the list holds.
template <class Tree>
std::unique_ptr<Tree> tree(float delta, int32_t grace, float lambda, float gamma, int32_t n_numeric = 1,
                           int32_t n_categ = 0) {
    return std::make_unique<Tree>(n_numeric, n_categ, delta, grace, lambda, gamma, std::vector<int32_t>{}, 0.0f, true);
}

output::Output predict(Model& m, const input_data& r) {
    output::Output out;
    m.predict_one(r, out);
    return out;
}

Var var_of(std::initializer_list<float> xs) {
    Var v;
    for (const float x : xs) v.update(x);
    return v;
}

GradHessStats stats_of(std::initializer_list<GradHess> ghs) {
    GradHessStats s;
    for (const auto& gh : ghs) s.update(gh);
    return s;
}

// ---- statistics -----------------------------------------------------------------------

TEST(GradHessStatistics, MeanAndVar) {
    Mean m;
    for (const float x : {1.0f, 2.0f, 6.0f}) m.update(x);
    // (1 + 2 + 6) / 3 is 3. Merging one value of 7 gives 16 / 4 = 4, and taking it out gives (16 -
    // 7) / 3 = 3 again; these small whole numbers come out exactly, so plain equality holds.
    EXPECT_EQ(m, (Mean{3, 3.0f}));
    Mean merged = m;
    merged += Mean{1, 7.0f};
    EXPECT_EQ(merged, (Mean{4, 4.0f}));
    merged -= Mean{1, 7.0f};
    EXPECT_EQ(merged, m);
    Mean emptied = m;
    emptied -= Mean{5, 1.0f};  // removing at least as many values as there are
    EXPECT_EQ(emptied, (Mean{0, 0.0f}));

    const Var v = var_of({1.0f, 2.0f, 6.0f});
    EXPECT_EQ(v.n, 3);
    EXPECT_FLOAT_EQ(v.mean.mean, 3.0f);
    // The squared distances from the mean 3 are 4, 1 and 9, in sum 14; the sample variance divides
    // by n - 1 = 2. With fewer than two values that divisor is not positive, and the variance is
    // 0.
    EXPECT_FLOAT_EQ(v.m2, 14.0f);
    EXPECT_FLOAT_EQ(v.variance(), 7.0f);
    EXPECT_EQ(var_of({5.0f}).variance(), 0.0f);
    EXPECT_EQ(Var{}.variance(), 0.0f);

    // Merging equals learning both series; into an empty one it copies.
    const Var w = var_of({4.0f, -1.0f});
    const Var both = v + w;
    const Var direct = var_of({1.0f, 2.0f, 6.0f, 4.0f, -1.0f});
    EXPECT_EQ(both.n, 5);
    EXPECT_FLOAT_EQ(both.mean.mean, direct.mean.mean);
    EXPECT_FLOAT_EQ(both.m2, direct.m2);
    EXPECT_EQ(Var{} + v, v);
    Var back = both;
    back -= w;
    EXPECT_EQ(back.n, v.n);
    EXPECT_NEAR(back.mean.mean, v.mean.mean, 1e-5f);
    EXPECT_NEAR(back.m2, v.m2, 1e-4f);
}

TEST(GradHessStatistics, CovEdgeCases) {
    Cov first;
    first.update(3.0f, 5.0f);
    EXPECT_EQ(first.cov, 0.0f) << "one pair has no covariance";

    Cov c;
    // The means are 2 and 13/3; the products of the deviations add up to 7/3 + 0 + 8/3 = 5, and 5
    // / (3 - 1) is 2.5.
    for (const auto& [x, y] : std::vector<std::pair<float, float>>{{1, 2}, {2, 4}, {3, 7}}) c.update(x, y);
    EXPECT_FLOAT_EQ(c.cov, 2.5f);  // sample covariance of x = 1,2,3 and y = 2,4,7

    Cov merged;
    merged += first;
    EXPECT_EQ(merged.n, 1);
    EXPECT_EQ(merged.cov, 0.0f) << "at most one pair keeps cov";
    merged += c;
    Cov direct;
    for (const auto& [x, y] : std::vector<std::pair<float, float>>{{3, 5}, {1, 2}, {2, 4}, {3, 7}}) direct.update(x, y);
    EXPECT_NEAR(merged.cov, direct.cov, 1e-5f);
    merged -= first;
    EXPECT_NEAR(merged.cov, c.cov, 1e-5f);

    Cov single = first;
    single -= c;
    EXPECT_EQ(single, first) << "at most one pair: nothing changes";
    EXPECT_EQ(single.mean_x.n, 1);
    Cov two;
    two.update(1.0f, 1.0f);
    two.update(2.0f, 3.0f);
    two -= first;
    EXPECT_EQ(two.n, 1);
    EXPECT_EQ(two.cov, 0.0f) << "leaving at most one pair zeroes cov";
}

TEST(GradHessStatistics, CovOfLargeGroupsMergesAndRemovesWithoutWrapping) {
    // Two groups of 50,000 pairs, one all at (0, 0), one all at (1, 1): their
    // counts multiply to 2.5e9, beyond 32 bits. Merged, the covariance is
    // (1 x 1 x 2.5e9 / 100,000) / 99,999; taking the second group out again
    // leaves a group without covariance.
    const Cov zeros{50000, Mean{50000, 0.0f}, Mean{50000, 0.0f}, 0.0f};
    // The fields are the count, the means of x and y, and cov. The count is also held in both
    // means, and all three have to agree.
    const Cov ones{50000, Mean{50000, 1.0f}, Mean{50000, 1.0f}, 0.0f};
    Cov merged = zeros;
    merged += ones;
    EXPECT_EQ(merged.n, 100000);
    EXPECT_NEAR(merged.cov, 25000.0 / 99999.0, 1e-5);
    merged -= ones;
    EXPECT_EQ(merged.n, 50000);
    // The whole covariance came from the distance between the groups, so the removal subtracts two
    // nearly equal amounts and needs a wider tolerance.
    EXPECT_NEAR(merged.cov, 0.0f, 1e-3f);
}

TEST(GradHessStatistics, DeltaLossMeanVar) {
    // For a step u the change in loss of one record is g u + h u^2 / 2. The mean is therefore G u
    // + H u^2 / 2, with the mean gradient G and mean Hessian H, and the variance is vg u^2 + vh
    // u^4 / 4 + c u^3. For the covariance case at u = 1 that is 2 + 0.5 - 2 = 0.5.
    const struct {
        const char* what;
        GradHessStats stats;
        float u;
        int32_t n;
        float mean;
        float variance;
    } cases[] = {
        {"empty", {}, 0.7f, 0, 0.0f, 0.0f},
        {"one record", stats_of({{-1.0f, 0.5f}}), 2.0f, 1, -2.0f + 0.5f * 0.5f * 4.0f, 0.0f},
        {"no step", stats_of({{-1.0f, 0.5f}, {2.0f, 0.25f}}), 0.0f, 2, 0.0f, 0.0f},
        // G = 1, H = 1, vg = 2, vh = 0, c = 0: mean = u + u^2/2, s = 2u^2.
        {"two records", stats_of({{0.0f, 1.0f}, {2.0f, 1.0f}}), 0.5f, 2, 0.625f, 0.5f},
        // vg = 2, vh = 2, c = -2 at u = 1: s = 0.5 + 2 - 2.
        {"the covariance counts", stats_of({{0.0f, 2.0f}, {2.0f, 0.0f}}), 1.0f, 2, 1.5f, 0.5f},
        // Statistics that learning keeps never estimate a negative variance; ones
        // left by removals may: vg = 2, vh = 0, c = -1 at u = 3 gives 18 - 27.
        {"clamped at 0",
         GradHessStats{Var{2, Mean{2, 1.0f}, 2.0f}, Var{2, Mean{2, 1.0f}, 0.0f},
                       Cov{2, Mean{2, 1.0f}, Mean{2, 1.0f}, -1.0f}},
         3.0f, 2, 7.5f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Var v = c.stats.delta_loss_mean_var(c.u);
        EXPECT_EQ(v.n, c.n);
        EXPECT_EQ(v.mean.n, c.n);
        EXPECT_FLOAT_EQ(v.mean.mean, c.mean);
        EXPECT_NEAR(v.variance(), c.variance, 1e-5f);
    }
}

TEST(GradHessStatistics, RemovingWhatWasMergedGivesItBack) {
    const GradHessStats a = stats_of({{0.1f, 0.2f}, {-0.3f, 0.25f}, {0.9f, 0.1f}});
    const GradHessStats b = stats_of({{0.5f, 0.2f}, {-0.7f, 0.21f}});
    GradHessStats ab = a;
    ab += b;
    const GradHessStats back = ab - b;
    EXPECT_EQ(back.grad_var.n, 3);
    EXPECT_NEAR(back.grad_var.mean.mean, a.grad_var.mean.mean, 1e-6f);
    EXPECT_NEAR(back.grad_var.m2, a.grad_var.m2, 1e-5f);
    EXPECT_NEAR(back.hess_var.m2, a.hess_var.m2, 1e-5f);
    EXPECT_NEAR(back.grad_hess_cov.cov, a.grad_hess_cov.cov, 1e-5f);
}

// ---- losses and outputs --------------------------------------------------------------------

TEST(StochasticGradientTree, FreshTreesAndLosses) {
    auto c = tree<SGTClassifier>(0.1f, 10, 0.1f, 0.0f);
    output::Output out;
    // Three leftover probabilities, one more than the classifier writes: predict_one has to
    // replace the list, not append to it or overwrite only part of it.
    out.add_class_probabilities(0.3f);
    out.add_class_probabilities(0.3f);
    out.add_class_probabilities(0.4f);
    c->predict_one(record({0.2f}, {}, 0.0f), out);
    EXPECT_EQ(out.score(), 0.5f);
    ASSERT_EQ(out.class_probabilities_size(), 2);
    EXPECT_EQ(out.class_probabilities(0), 0.5f);
    EXPECT_EQ(out.class_probabilities(1), 0.5f);
    EXPECT_EQ(out.predicted_class(), 0) << "a tie goes to class 0";

    // The arguments are the label, then the raw prediction. With p = 0.5 the gradient is p - y =
    // -0.5 and the Hessian p (1 - p) = 0.25; the regressor below gives prediction - label = 1 - 3
    // = -2 with a Hessian of 1.
    const GradHess gh = c->loss_compute_derivatives(1.0f, 0.0f);
    EXPECT_EQ(gh.grad, -0.5f);
    EXPECT_EQ(gh.hess, 0.25f);
    EXPECT_FLOAT_EQ(c->loss_transfer(2.0f), 1.0f / (1.0f + std::exp(-2.0f)));

    auto r = tree<SGTRegressor>(0.1f, 10, 0.1f, 0.0f);
    const auto rout = predict(*r, record({0.2f}, {}, 3.0f));
    EXPECT_EQ(rout.score(), 0.0f);
    EXPECT_EQ(rout.class_probabilities_size(), 0);
    EXPECT_FALSE(rout.has_predicted_class());
    const GradHess rg = r->loss_compute_derivatives(3.0f, 1.0f);
    EXPECT_EQ(rg.grad, -2.0f);
    EXPECT_EQ(rg.hess, 1.0f);
    EXPECT_EQ(r->loss_transfer(-4.5f), -4.5f);
}

TEST(StochasticGradientTree, ConstructionAndClonesKeepTheShape) {
    // With the flag false the list is kept as given, order included; with true the list is ignored
    // and all indices are used.
    const SGTRegressor listed(2, 3, 0.1f, 10, 0.1f, 0.0f, {2, 0}, 1.5f, false);
    EXPECT_EQ(listed.categ_features, (std::vector<int32_t>{2, 0}));
    EXPECT_EQ(listed.prediction, 1.5f);
    SGTRegressor all(2, 3, 0.1f, 10, 0.1f, 0.0f, {2, 0}, 0.0f, true);
    EXPECT_EQ(all.categ_features, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(all.split, (SGTSplit{true, -1, 0.0f, {}}));
    EXPECT_THROW(SGTRegressor(2, 3, 0.1f, 10, 0.1f, 0.0f, {3}, 0.0f, false), std::invalid_argument);
    EXPECT_THROW(SGTRegressor(-1, 0, 0.1f, 10, 0.1f, 0.0f, {}, 0.0f, true), std::invalid_argument);

    std::unique_ptr<Model> copy(all.clone());
    EXPECT_EQ(copy->get_dimensions(), all.get_dimensions());
    EXPECT_EQ(copy->get_dimensions().numeric_count, 2);
    EXPECT_EQ(copy->get_dimensions().categ_count, 3);
}

// ---- learning -------------------------------------------------------------------------------

// y = 4 when x > 0.5, else 0 (x on a grid of 0.05).
std::vector<input_data> step_stream(int n, uint32_t seed = 11) {
    // mt19937 yields the same numbers on every platform for one seed, and the plain remainder
    // keeps that, which the standard distributions do not promise.
    std::mt19937 rng(seed);
    std::vector<input_data> out;
    for (int i = 0; i < n; ++i) {
        const float x = static_cast<float>(rng() % 21) * 0.05f;
        out.push_back(record({x}, {}, x > 0.5f ? 4.0f : 0.0f));
    }
    return out;
}

TEST(StochasticGradientTree, RegressorSplitsANumericStepAndRoutes) {
    auto t = tree<SGTRegressor>(0.01f, 50, 0.0f, 0.0f);
    for (const auto& r : step_stream(200)) t->learn_one(r);
    ASSERT_EQ(t->children.size(), 2u);
    EXPECT_FALSE(t->split.is_categorical);
    EXPECT_EQ(t->split.feature, 0);
    // Halfway between the neighbouring grid points 0.5, labelled 0, and 0.55, labelled 4.
    EXPECT_FLOAT_EQ(t->split.threshold, 0.525f);
    EXPECT_LT(t->split.estimate.loss_mean, 0.0f);
    // The children start one Newton step away from the root's prediction 0.
    EXPECT_NEAR(t->children[0]->prediction, 0.0f, 1e-5f);
    // For squared loss the step is minus the gradient sum over the Hessian sum plus lambda; from
    // prediction 0 and with lambda 0 it is the mean label of the side, 0 or 4.
    EXPECT_NEAR(t->children[1]->prediction, 4.0f, 1e-5f);
    EXPECT_EQ(t->prediction, 0.0f) << "a node's own prediction never moves";
    EXPECT_EQ(t->n_seen, 200);
    EXPECT_NEAR(predict(*t, record({0.525f}, {}, 0.0f)).score(), 0.0f, 1e-5f) << "the threshold goes first";
    EXPECT_NEAR(predict(*t, record({kNaN}, {}, 0.0f)).score(), 4.0f, 1e-5f) << "NaN goes second";
}

// Labels near 2^42 grow the tree that labels near 4 grow: an attempt takes its
// estimates (which grow as the fourth power of the gradients, far beyond single
// precision here) at a power-of-two scale, which changes no decision.
TEST(StochasticGradientTree, LabelsScaledByAPowerOfTwoGrowTheSameTree) {
    auto plain = tree<SGTRegressor>(0.01f, 50, 0.1f, 0.0f);
    auto scaled = tree<SGTRegressor>(0.01f, 50, 0.1f, 0.0f);
    // The record is copied because its label is scaled in place after the plain tree has learned
    // it. Multiplying by 2^40 changes only the exponent, so the label stays exact and the
    // predictions can be compared with plain equality.
    for (auto r : step_stream(500)) {
        plain->learn_one(r);
        r.label *= 0x1p40f;
        scaled->learn_one(r);
    }
    ASSERT_EQ(plain->children.size(), 2u);
    ASSERT_EQ(scaled->children.size(), 2u);
    EXPECT_EQ(scaled->split.threshold, plain->split.threshold);
    for (const float x : {0.1f, 0.9f})
        EXPECT_EQ(predict(*scaled, record({x}, {}, 0.0f)).score(),
                  0x1p40f * predict(*plain, record({x}, {}, 0.0f)).score()) << x;
}

TEST(StochasticGradientTree, DeltaZeroNeverSplits) {
    // The same stream splits a tree with delta 0.01 within 200 records; here 500 records and a
    // shorter grace period must leave the root a leaf that still answers 0.
    auto t = tree<SGTRegressor>(0.0f, 20, 0.0f, 0.0f);
    for (const auto& r : step_stream(500)) t->learn_one(r);
    EXPECT_TRUE(t->children.empty());
    EXPECT_EQ(predict(*t, record({0.9f}, {}, 0.0f)).score(), 0.0f);
}

TEST(StochasticGradientTree, TinyGracePeriodsSkipTheUntestableAttemptAndGoOn) {
    for (const int32_t grace : {-3, 0, 1}) {
        auto t = tree<SGTRegressor>(0.05f, grace, 0.0f, 0.0f);
        t->learn_one(record({0.0f}, {}, 0.0f));
        EXPECT_EQ(t->n_since_attempt, 1) << "one record: no test, the count stays";
        for (const auto& r : step_stream(100)) t->learn_one(r);
        EXPECT_FALSE(t->children.empty()) << grace;
        // Every leaf below learns its first record without failing either.
        EXPECT_NO_THROW(t->learn_one(record({0.9f}, {}, 4.0f)));
    }
}

TEST(StochasticGradientTree, ClassifierSplitsACategoryAndGrowsChildrenForNewValues) {
    auto t = tree<SGTClassifier>(0.01f, 40, 0.1f, 0.0f, 1, 2);
    std::mt19937 rng(5);
    for (int i = 0; i < 200; ++i) {
        const auto c = static_cast<int64_t>(rng() % 3);
        // Only the second categorical feature decides the label: the first is random and the
        // numeric value constant. c is drawn in a statement of its own before the other draw,
        // which fixes the order of the two.
        t->learn_one(record({0.5f}, {static_cast<int64_t>(rng() % 2), c}, c == 1 ? 1.0f : 0.0f));
    }
    ASSERT_FALSE(t->children.empty());
    ASSERT_TRUE(t->split.is_categorical);
    EXPECT_EQ(t->split.feature, 1);
    EXPECT_EQ(t->categ_split_to_child, (std::map<int64_t, uint64_t>{{0, 0}, {1, 1}, {2, 2}}));
    // Below the split each child holds one value of feature 1, which can no longer separate
    // anything there, so only feature 0 is left.
    for (const auto& child : t->children) EXPECT_EQ(child->categ_features, std::vector<int32_t>{0});
    EXPECT_EQ(predict(*t, record({0.5f}, {0, 1}, 0.0f)).predicted_class(), 1);
    EXPECT_EQ(predict(*t, record({0.5f}, {0, 2}, 0.0f)).predicted_class(), 0);

    // A value without a child: prediction answers with the node's own output,
    // learning adds a child that starts from the node's prediction.
    EXPECT_EQ(predict(*t, record({0.5f}, {0, 9}, 0.0f)).score(), 0.5f);
    EXPECT_EQ(t->children.size(), 3u);
    // The new child goes to the end of the list, at index 3, and the record that created it is
    // also the first one it learns.
    t->learn_one(record({0.5f}, {0, 9}, 1.0f));
    ASSERT_EQ(t->children.size(), 4u);
    EXPECT_EQ(t->categ_split_to_child.at(9), 3u);
    EXPECT_EQ(t->split.estimate.branch_delta.at(9), 0.0f);
    EXPECT_EQ(t->children[3]->prediction, t->prediction);
    EXPECT_EQ(t->children[3]->n_seen, 1);
}

TEST(StochasticGradientTree, RefusesNaNValuesAtLearningOnly) {
    auto t = tree<SGTRegressor>(0.01f, 50, 0.0f, 0.0f, 2);
    for (int i = 0; i < 60; ++i) t->learn_one(record({0.1f * static_cast<float>(i % 7), 1.0f}, {}, 1.0f));
    const std::string before = t->serialize();
    // The first value is valid and the second is not: the whole record must be checked before any
    // statistics change, or the serialised state would differ.
    EXPECT_THROW(t->learn_one(record({0.5f, kNaN}, {}, 1.0f)), std::invalid_argument);
    EXPECT_EQ(t->serialize(), before);
    EXPECT_NO_THROW(predict(*t, record({kNaN, kNaN}, {}, 0.0f)));
}

TEST(StochasticGradientTree, EqualityCoversTheSplitAndTheCounters) {
    auto a = tree<SGTRegressor>(0.01f, 50, 0.0f, 0.0f);
    auto b = tree<SGTRegressor>(0.01f, 50, 0.0f, 0.0f);
    for (const auto& r : step_stream(200)) {
        a->learn_one(r);
        b->learn_one(r);
    }
    EXPECT_TRUE(*a == *b);
    // Each call clones a afresh, so one change cannot hide another. The tree must have split
    // before this, because one of the changes reaches into children[1].
    const auto differs = [&](auto&& change) {
        std::unique_ptr<Model> copy(a->clone());
        change(static_cast<SGTRegressor&>(*copy));
        return !(*copy == *a);
    };
    EXPECT_TRUE(differs([](SGTRegressor& t) { t.n_seen += 1; }));
    EXPECT_TRUE(differs([](SGTRegressor& t) { t.leaf_stats.update({1.0f, 1.0f}); }));
    EXPECT_TRUE(differs([](SGTRegressor& t) { t.split.threshold += 0.01f; }));
    // An entry of 0 under a new key still counts as a difference: the keys are compared, not just
    // the amounts.
    EXPECT_TRUE(differs([](SGTRegressor& t) { t.split.estimate.branch_delta[5] = 0.0f; }));
    EXPECT_TRUE(differs([](SGTRegressor& t) { t.categ_split_to_child[1] = 0; }));
    EXPECT_TRUE(differs([](SGTRegressor& t) { t.children[1]->n_since_attempt += 1; }));

    // Same members, other classes.
    auto c = tree<SGTClassifier>(0.01f, 50, 0.0f, 0.0f);
    auto r = tree<SGTRegressor>(0.01f, 50, 0.0f, 0.0f);
    EXPECT_FALSE(*c == *r);
    EXPECT_FALSE(*r == *c);
}

TEST(StochasticGradientTree, DeepTreesLearnCopyCompareAndDie) {
    // A value that keeps growing, a label that flips with it: each new right
    // leaf splits again.
    auto t = tree<SGTRegressor>(0.5f, 4, 0.0f, 0.0f);
    // The label runs 0, 0, 10, 10 and so on. Every value exceeds all earlier ones, so it lies
    // above the thresholds learned so far and goes to the last leaf, which makes the tree a chain.
    for (int i = 0; i < 10000; ++i)
        t->learn_one(record({static_cast<float>(i)}, {}, static_cast<float>((i / 2) % 2) * 10.0f));
    int depth = 0;
    for (const SGTRegressor* n = t.get(); !n->children.empty(); n = n->children.back().get()) ++depth;
    EXPECT_GT(depth, 1000);
    // With over a thousand levels, a nested call per level would use a lot of stack; cloning,
    // comparing, serialising and the destruction at the end of the test all have to cope with the
    // full depth.
    std::unique_ptr<Model> clone(t->clone());
    EXPECT_TRUE(*clone == *t);
    EXPECT_TRUE(*Model::deserialize(t->serialize()) == *t);
}

}  // namespace
