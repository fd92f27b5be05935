/*
 * These tests work from the bottom up: first the sampling functions, then single nodes, then
 * trees, whole forests, and finally a tree a hundred thousand levels deep. Most expected values
 * are worked out by hand from the counts, means and weights that the records produce. Randomness
 * is held in place by fixed seeds and by copying the engine before a call, so a test can check
 * both the result and how many outputs the call consumed. Nodes and trees hold pointers to an
 * options record and an engine owned by the test, which is why changing an option halfway through
 * a test changes nodes that already exist.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/amf/amf.hpp"
#include "algorithms/amf/amf_utils.hpp"
#include "algorithms/amf/mondrian_node.hpp"
#include "algorithms/amf/mondrian_tree.hpp"
#include "common/model.hpp"
#include "output.pb.h"

// What is specific to the Aggregated Mondrian Forests: the random draws, the
// node and tree rules, the forests' outputs and refusals, and depth. Ids,
// clones, round trips, damaged buffers and refused shapes are the contract
// suite's.
namespace {

// NaN compares unequal to itself, so expectations about it go through std::isnan instead of
// EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

input_data record(std::vector<float> numeric, float label = 0.0f) {
    input_data r;
    r.numeric = std::move(numeric);
    r.label = label;
    return r;
}

// Two clusters in three features; the class says which one.
std::vector<input_data> two_clusters(int n, uint32_t seed = 5) {
    // The same seed gives the same records in every call, so tests can feed identical streams to
    // several forests, or pass another seed to get unseen records from the same two clusters.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.15f);
    std::vector<input_data> out;
    for (int i = 0; i < n; ++i) {
        const float label = static_cast<float>(rng() % 2);
        const float centre = label == 0.0f ? 0.25f : 0.75f;
        // The elements of a braced list are evaluated left to right, so the three noise draws have
        // a fixed order. The third feature is noise around 0 in both clusters and says nothing
        // about the class.
        out.push_back(record({centre + noise(rng), centre + noise(rng), noise(rng)}, label));
    }
    return out;
}

// An engine whose next unit draw satisfies `wanted`.
AMFEngine engine_whose_first_unit(const std::function<bool(float)>& wanted) {
    // The search ends only when some seed satisfies the predicate, so `wanted` must accept a range
    // of [0, 1) that is wide enough to be hit.
    for (uint32_t seed = 1;; ++seed) {
        AMFEngine e(seed);
        // The draw is tried on a copy. The engine returned has not yet produced the value, so the
        // caller's next draw is the one that was checked.
        AMFEngine probe = e;
        if (wanted(ko::amf::unit_of_word(static_cast<uint32_t>(probe())))) return e;
    }
}

// True when `e` stands exactly `n` outputs past `start`.
bool advanced_by(const AMFEngine& e, AMFEngine start, unsigned n) {
    // `start` is passed by value, so skipping ahead leaves the caller's saved engine as it was.
    // Comparing whole engine states catches one draw too many as well as one too few.
    start.discard(n);
    return e == start;
}

// ---- the draws ---------------------------------------------------------------------------

TEST(AMFDraws, LogSumTwoExp) {
    // The function under test is log((e^a + e^b) / 2), a mean and not a plain sum. Equal inputs
    // therefore come back unchanged, and an input of -inf leaves the other one plus log(0.5). For
    // 1 and 2 the result is log((2.718 + 7.389) / 2), about 1.620.
    const struct {
        float a, b, expected;
    } cases[] = {
        {0.0f, 0.0f, 0.0f},
        {1.5f, 1.5f, 1.5f},
        {-3.0f, -3.0f, -3.0f},
        {0.0f, -kInf, std::log(0.5f)},
        {-kInf, 0.0f, std::log(0.5f)},
        {1.0f, 2.0f, std::log((std::exp(1.0f) + std::exp(2.0f)) / 2.0f)},
        {2.0f, 1.0f, std::log((std::exp(1.0f) + std::exp(2.0f)) / 2.0f)},
        {200.0f, 200.0f, 200.0f},  // e^200 overflows a float; the result does not
        {500.0f, -500.0f, 500.0f + std::log(0.5f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + ", " + std::to_string(c.b));
        // The tolerance is absolute up to a magnitude of 1 and relative above it: 1e-5 for an
        // expected 0, but 0.002 for an expected 200, where neighbouring floats lie further apart.
        EXPECT_NEAR(log_sum_2_exp(c.a, c.b), c.expected, 1e-5f * std::max(1.0f, std::abs(c.expected)));
    }
    EXPECT_TRUE(std::isnan(log_sum_2_exp(kNaN, 1.0f)));
    EXPECT_TRUE(std::isnan(log_sum_2_exp(1.0f, kNaN)));
}

// A word maps to word / 2^32 in float, so 0x40000000 = 2^30 gives 0.25. Words near the top would
// round to 1.0, and a unit draw of exactly 1 would break the half-open range that the samplers
// rely on, hence the cap at the largest float below 1.
TEST(AMFDraws, UnitOfAWordStaysBelowOne) {
    const struct {
        uint32_t word;
        float expected;
    } cases[] = {
        {0u, 0.0f},
        {0x80000000u, 0.5f},
        {0x40000000u, 0.25f},
        {0xFFFFFF00u, 0.99999994f},  // exactly 1 - 2^-24
        {0xFFFFFFFFu, 0.99999994f},  // rounds to 2^32 as a float, held below 1
        {0xFFFFFF80u, 0.99999994f},  // a tie that rounds up to 2^32
    };
    for (const auto& c : cases) EXPECT_EQ(ko::amf::unit_of_word(c.word), c.expected) << std::hex << c.word;
}

TEST(AMFDraws, SampleDiscretePicksByTheRunningSum) {
    const auto below_half = [](float u) { return u < 0.5f; };
    const auto from_half = [](float u) { return u >= 0.5f; };
    const auto third_quarter = [](float u) { return u >= 0.5f && u < 0.75f; };
    // Used where the answer must not depend on the draw: any u in [0, 1) has to give the same
    // index.
    const auto any = [](float) { return true; };
    const struct {
        const char* name;
        std::vector<float> p;
        std::function<bool(float)> u;
        int32_t expected;
    } cases[] = {
        {"halves, u below 0.5", {0.5f, 0.5f}, below_half, 0},
        {"halves, u from 0.5", {0.5f, 0.5f}, from_half, 1},
        {"quarters, u in [0.5, 0.75)", {0.25f, 0.25f, 0.25f, 0.25f}, third_quarter, 2},
        {"all weight on the last", {0.0f, 0.0f, 1.0f}, any, 2},
        {"all weight on the first", {1.0f, 0.0f, 0.0f}, below_half, 0},
        // The total stays at or below u: the last index with a positive
        // probability, never one of zero.
        {"short total", {0.2f, 0.3f, 0.0f, 0.0f}, from_half, 1},
        {"nothing positive", {0.0f, 0.0f, 0.0f}, any, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AMFEngine e = engine_whose_first_unit(c.u);
        // Saved before sampling, so that the engine's advance can be measured afterwards.
        const AMFEngine start = e;
        EXPECT_EQ(sample_discrete(c.p, &e), c.expected);
        EXPECT_TRUE(advanced_by(e, start, 1)) << "one engine output per draw";
    }
}

TEST(AMFDraws, ExponentialAndUniformUseOneOutputEach) {
    AMFEngine e(42);
    // Summed in double, because 40000 additions in float would add rounding error to the mean.
    double sum = 0.0;
    constexpr int kDraws = 40000;
    for (int i = 0; i < kDraws; ++i) {
        const AMFEngine before = e;
        const float v = exponential(4.0f, &e);
        ASSERT_TRUE(advanced_by(e, before, 1));
        ASSERT_GE(v, 0.0f);
        ASSERT_TRUE(std::isfinite(v));
        sum += v;
    }
    // An exponential's standard deviation equals its mean, so the average of 40000 draws has a
    // standard error of 0.25 / 200 = 0.00125. The allowed 0.0075 is six times that, wide enough
    // for chance yet narrow enough to show a wrong rate.
    EXPECT_NEAR(sum / kDraws, 0.25, 0.25 * 0.03);  // mean 1/rate

    for (int i = 0; i < 1000; ++i) {
        const AMFEngine before = e;
        const float v = uniform(-2.0f, 3.0f, &e);
        ASSERT_TRUE(advanced_by(e, before, 1));
        ASSERT_GE(v, -2.0f);
        // The upper bound is exclusive, which depends on the unit draw staying below 1.
        ASSERT_LT(v, 3.0f);
    }
}

// ---- nodes ---------------------------------------------------------------------------------

struct NodeFixture : ::testing::Test {
    // Two features and three classes, with a step of 1, a smoothing of 0.5, aggregation on and
    // pure nodes not splitting. Nodes made by leaf() point at this record, so a test that assigns
    // to a field here changes how they behave from then on.
    AMFOptsClassifier opts{2, 3, 1.0f, 0.5f, true, false};
    AMFOptsRegressor ropts{2, 1.0f, 0.5f, true};
    // Shared by the nodes of a test. Reading its state before and after a call shows what the call
    // drew.
    AMFEngine rng{3};

    std::unique_ptr<MondrianNodeClassifier> leaf() {
        return std::make_unique<MondrianNodeClassifier>(&opts, &rng, nullptr, 0.0f);
    }
};

// The empty box is inverted, +inf as its minimum and -inf as its maximum, so taking the minimum
// and maximum with the first value gives a box of exactly that point, with no special case for an
// empty node.
TEST_F(NodeFixture, ANewNodeHasAnEmptyBoxThatItsFirstRecordFills) {
    auto n = leaf();
    ASSERT_EQ(n->range.size(), 2u);
    for (const auto& r : n->range) {
        EXPECT_EQ(r[0], kInf);
        EXPECT_EQ(r[1], -kInf);
    }
    EXPECT_EQ(n->counts, (std::vector<int32_t>{0, 0, 0}));
    const float x[] = {0.3f, -2.0f};
    // The last argument decides whether the aggregation weight is updated. It is false here, so
    // the weight must still be 0 although a record has been counted.
    n->update_downwards(x, 1, false);
    EXPECT_EQ(n->n_samples, 1);
    EXPECT_EQ(n->range[0], (std::array<float, 2>{0.3f, 0.3f}));
    EXPECT_EQ(n->range[1], (std::array<float, 2>{-2.0f, -2.0f}));
    EXPECT_EQ(n->counts, (std::vector<int32_t>{0, 1, 0}));
    EXPECT_EQ(n->weight, 0.0f);

    // A NaN widens nothing.
    const float y[] = {kNaN, 5.0f};
    n->update_downwards(y, 1, false);
    EXPECT_EQ(n->range[0], (std::array<float, 2>{0.3f, 0.3f}));
    // Features are widened independently: the NaN in feature 0 does not stop feature 1 from
    // growing from -2 up to 5.
    EXPECT_EQ(n->range[1], (std::array<float, 2>{-2.0f, 5.0f}));
}

TEST_F(NodeFixture, ScoresLossAndTheWeightUpdate) {
    auto n = leaf();
    const float x[] = {0.0f, 0.0f};
    // Fresh: every class dirichlet / (n_classes * dirichlet).
    for (int32_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(n->score(c), 1.0f / 3.0f);
    // The loss reads the counts before this record and the record count after it.
    n->update_downwards(x, 0, true);
    // Count 0 before the record and one record after it give (0 + 0.5) / (3 * 0.5 + 1) = 0.2. The
    // loss is -log(0.2), about 1.609, so the weight falls to about -1.609. Reading both numbers
    // before the update, or both after it, would give another value.
    EXPECT_FLOAT_EQ(n->weight, -opts.step * -std::log(0.5f / 2.5f));
    n->update_downwards(x, 0, true);
    n->update_downwards(x, 2, true);
    // counts {2, 0, 1}, 3 records: (count + 0.5) / (1.5 + 3)
    EXPECT_FLOAT_EQ(n->score(0), 2.5f / 4.5f);
    EXPECT_FLOAT_EQ(n->score(1), 0.5f / 4.5f);
    EXPECT_FLOAT_EQ(n->loss(x, 1), -std::log(0.5f / 4.5f));

    // Without smoothing an unseen class has score 0 and infinite loss; an
    // empty node has 0/0.
    opts.dirichlet = 0.0f;
    // The node reads the options through its pointer, so its existing counts {2, 0, 1} are now
    // scored without smoothing: 0 / 3 for class 1, and -log(0) is infinite.
    EXPECT_EQ(n->score(1), 0.0f);
    EXPECT_EQ(n->loss(x, 1), kInf);
    EXPECT_TRUE(std::isnan(leaf()->score(0)));

    MondrianNodeRegressor r(&ropts, &rng, nullptr, 0.0f);
    r.update_downwards(x, 3.0f, true);  // loss 0.5 * (0 - 3)^2 with the mean before
    EXPECT_FLOAT_EQ(r.weight, -4.5f);
    r.update_downwards(x, 5.0f, true);  // loss 0.5 * (3 - 5)^2
    EXPECT_FLOAT_EQ(r.weight, -6.5f);
    // The mean of 3 and 5. The next line uses this updated mean: 0.5 * (4 - 1)^2 = 4.5.
    EXPECT_FLOAT_EQ(r.mean, 4.0f);
    EXPECT_FLOAT_EQ(r.loss(x, 1.0f), 4.5f);

    ropts.use_aggregation = false;
    // The flag asks for a weight update, but the option turns it off. Both must be true for the
    // weight to move.
    r.update_downwards(x, 100.0f, true);
    EXPECT_FLOAT_EQ(r.weight, -6.5f) << "no weight update without aggregation";
}

// compute_split_time returns a time and one weight per feature, and a time of 0 means no split.
// The two records span the box [0.5, 1.5] x [0, 0.5] and both carry label 0, so the node is pure
// until another label arrives.
TEST_F(NodeFixture, SplitTimes) {
    auto n = leaf();
    const float inside[] = {0.5f, 0.5f};
    n->update_downwards(std::span<const float>(inside), 0, false);
    const float outside[] = {1.5f, 0.0f};
    n->update_downwards(std::span<const float>(outside), 0, false);

    struct Case {
        const char* name;
        std::vector<float> x;
        int32_t y;
        bool splits;
        unsigned draws;
    };
    const Case cases[] = {
        {"inside the box", {1.0f, 0.25f}, 1, false, 0},
        {"on the box's corner", {1.5f, 0.5f}, 1, false, 0},
        {"a NaN value", {kNaN, 9.0f}, 1, false, 0},
        {"outside, another label", {2.0f, 0.5f}, 1, true, 1},
        {"outside, the only label seen: a pure node does not split", {2.0f, 0.5f}, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AMFEngine start = rng;
        const auto [t, p] = n->compute_split_time(c.x, c.y);
        EXPECT_EQ(t > 0.0f, c.splits) << t;
        // The number of draws is part of what is checked: refusing a split must leave the engine
        // untouched, or every later split of the same seed would change.
        EXPECT_TRUE(advanced_by(rng, start, c.draws));
        if (c.splits) {
            // Extension 0.5 on feature 0 only.
            EXPECT_EQ(p, (std::vector<float>{1.0f, 0.0f}));
        }
    }
    opts.split_pure = true;
    EXPECT_GT(n->compute_split_time(std::vector<float>{2.0f, 0.5f}, 0).first, 0.0f) << "split_pure";

    // A branch returns its split time only before its children's birth.
    n->split(1e-30f, SplitInfo{0, 1.25f}, false);
    EXPECT_EQ(n->compute_split_time(std::vector<float>{-100.0f, 0.5f}, 1).first, 0.0f);
    // Moving the children's birth far into the future lets the same kind of record split above
    // them, and the returned time must lie before that birth.
    n->children[0]->time = n->children[1]->time = 1e30f;
    const float t = n->compute_split_time(std::vector<float>{-100.0f, 0.5f}, 1).first;
    EXPECT_GT(t, 0.0f);
    EXPECT_LT(t, 1e30f);
}

TEST_F(NodeFixture, SplitMovesTheContentToTheSideOppositeTheExtension) {
    // With a right extension the new space opens on the right, so the old content goes to
    // children[0] and children[1] starts empty. A left extension mirrors this.
    for (const bool right : {true, false}) {
        SCOPED_TRACE(right ? "right extension" : "left extension");
        auto n = leaf();
        const float x[] = {0.5f, 0.5f};
        n->update_downwards(x, 2, true);
        n->split(0.75f, SplitInfo{1, 0.6f}, right);
        ASSERT_FALSE(n->is_leaf);
        auto& carrier = *n->children[right ? 0 : 1];
        auto& fresh = *n->children[right ? 1 : 0];
        for (auto* c : {&carrier, &fresh}) {
            EXPECT_EQ(c->parent, n.get());
            EXPECT_EQ(c->time, 0.75f);
            EXPECT_TRUE(c->is_leaf);
        }
        EXPECT_EQ(carrier.n_samples, 1);
        EXPECT_EQ(carrier.counts, (std::vector<int32_t>{0, 0, 1}));
        // The parent keeps its own box and weight after the split; the carrier holds equal copies
        // of them.
        EXPECT_EQ(carrier.range, n->range);
        EXPECT_EQ(carrier.weight, n->weight);
        EXPECT_EQ(fresh.n_samples, 0);
        EXPECT_EQ(fresh.range[0][0], kInf);
        EXPECT_EQ(n->split_info.feature, 1);
        EXPECT_EQ(n->split_info.threshold, 0.6f);

        // Equal goes left; above and NaN go right.
        EXPECT_EQ(n->get_correct_child(std::vector<float>{9.0f, 0.6f}), n->children[0].get());
        EXPECT_EQ(n->get_correct_child(std::vector<float>{9.0f, 0.61f}), n->children[1].get());
        EXPECT_EQ(n->get_correct_child(std::vector<float>{9.0f, kNaN}), n->children[1].get());

        // A split above this subtree hands both children to the new carrier.
        MondrianNodeClassifier* old_left = n->children[0].get();
        MondrianNodeClassifier* old_right = n->children[1].get();
        n->split(0.25f, SplitInfo{0, -1.0f}, right);
        auto& carrier2 = *n->children[right ? 0 : 1];
        EXPECT_EQ(carrier2.children[0].get(), old_left);
        EXPECT_EQ(carrier2.children[1].get(), old_right);
        EXPECT_EQ(old_left->parent, &carrier2);
        EXPECT_EQ(old_right->parent, &carrier2);
        // The carrier also takes over the old split rule. Without it, the subtree would send
        // records to the wrong one of its two children.
        EXPECT_EQ(carrier2.split_info.threshold, 0.6f);
        // The argument is the parent's depth: the carrier takes n->depth + 1 and the renumbering
        // continues below it, so the moved children end at n->depth + 2.
        carrier2.update_depth(n->depth);
        EXPECT_EQ(old_left->depth, n->depth + 2);
    }
}

TEST_F(NodeFixture, ComparisonAndCopies) {
    auto a = leaf();
    a->split(0.5f, SplitInfo{0, kNaN}, true);
    // Copying a node copies its whole subtree. The copy becomes a root without a parent, and its
    // children point back to the copy instead of to the source.
    std::unique_ptr<MondrianNodeClassifier> b(new MondrianNodeClassifier(*a));
    EXPECT_TRUE(*a == *b) << "NaN thresholds on both sides compare equal";
    EXPECT_EQ(b->parent, nullptr);
    EXPECT_EQ(b->children[1]->parent, b.get());
    // A child (with a parent) never equals a root with the same content.
    MondrianNodeClassifier copy_of_child(*a->children[0]);
    EXPECT_FALSE(*a->children[0] == copy_of_child);

    // The change sits one level down, so equality has to look into the children. It also shows
    // that the copy owns its nodes, since `a` keeps its own count.
    b->children[1]->counts[2] = 1;
    EXPECT_FALSE(*a == *b);
    b->children[1]->counts[2] = 0;
    opts.dirichlet = 0.25f;  // both read one options record
    EXPECT_TRUE(*a == *b);
    AMFOptsClassifier other = opts;
    other.step = 2.0f;
    // Until now both trees pointed at one options record and could not differ in it. This gives
    // the copy its own record, with another step.
    b->opts = &other;
    EXPECT_FALSE(*a == *b) << "options compare field by field";
}

// ---- trees ---------------------------------------------------------------------------------

// Structural facts every grown tree keeps: children born together and not
// before their parent, parents and depths in place, and each branch's
// records, counts and box exactly those of its two children.
template <class Node>
void expect_consistent(const Node& root) {
    // The walk uses its own stack instead of recursion, so the depth of the tree does not use up
    // the call stack.
    std::vector<const Node*> pending{&root};
    while (!pending.empty()) {
        const Node* n = pending.back();
        pending.pop_back();
        if (n->is_leaf) {
            // A leaf has nothing below it to mix with, so its subtree weight is its own weight.
            // This is the base from which the branches' values are built.
            EXPECT_EQ(n->log_weight_tree, n->weight);
            continue;
        }
        const Node& l = *n->children[0];
        const Node& r = *n->children[1];
        ASSERT_EQ(l.parent, n);
        ASSERT_EQ(r.parent, n);
        EXPECT_EQ(l.time, r.time);
        EXPECT_GE(l.time, n->time);
        EXPECT_EQ(l.depth, n->depth + 1);
        EXPECT_EQ(r.depth, n->depth + 1);
        EXPECT_EQ(l.n_samples + r.n_samples, n->n_samples);
        // Regressor nodes have no `counts`, so this block is compiled only for node types that do.
        if constexpr (requires { n->counts; }) {
            for (std::size_t c = 0; c < n->counts.size(); ++c) {
                EXPECT_EQ(l.counts[c] + r.counts[c], n->counts[c]);
            }
        }
        for (std::size_t f = 0; f < n->range.size(); ++f) {
            // The inverted infinities of an empty child are neutral here, because the minimum or
            // maximum with them returns the other child's bound.
            EXPECT_EQ(std::min(l.range[f][0], r.range[f][0]), n->range[f][0]);
            EXPECT_EQ(std::max(l.range[f][1], r.range[f][1]), n->range[f][1]);
        }
        if (n->opts->use_aggregation) {
            // Exact equality is expected because the tree computes the same expression on the same
            // floats. A mismatch means that a record changed a node without the weights being
            // refreshed along the path up to the root.
            EXPECT_EQ(n->log_weight_tree, log_sum_2_exp(n->weight, l.log_weight_tree + r.log_weight_tree));
        }
        pending.push_back(&l);
        pending.push_back(&r);
    }
}

TEST(MondrianTree, FirstRecordFillsTheRootAlone) {
    AMFOptsClassifier opts{2, 2, 1.0f, 0.5f, true, false};
    AMFEngine rng(9);
    const AMFEngine start = rng;
    MondrianTreeClassifier tree(&opts, &rng);
    const float x[] = {0.2f, 0.7f};
    tree.learn_one_with_label(x, 1);
    EXPECT_EQ(tree.iteration, 1);
    EXPECT_TRUE(tree.root->is_leaf);
    EXPECT_EQ(tree.root->n_samples, 1);
    EXPECT_EQ(tree.root->counts, (std::vector<int32_t>{0, 1}));
    // The first record is counted but not scored. Scoring it would have left log(0.5 / 2), about
    // -1.386, instead of 0.
    EXPECT_EQ(tree.root->weight, 0.0f);
    EXPECT_EQ(tree.root->log_weight_tree, 0.0f);
    EXPECT_TRUE(rng == start) << "the first record draws nothing";

    // The same record again never splits.
    for (int i = 0; i < 20; ++i) tree.learn_one_with_label(x, i % 2);
    EXPECT_TRUE(tree.root->is_leaf);
    EXPECT_EQ(tree.root->n_samples, 21);
}

TEST(MondrianTree, AnEmptyTreePredictsFromItsRoot) {
    AMFEngine rng(1);
    const struct {
        int32_t classes;
        float dirichlet;
        float expected;
    } cases[] = {{2, 0.5f, 0.5f}, {4, 1.0f, 0.25f}, {3, 0.0f, kNaN}};
    // With no counts, each class scores dirichlet / (classes * dirichlet): 0.5 / 1 = 0.5 for two
    // classes and 1 / 4 = 0.25 for four. With zero smoothing this is 0 / 0, so NaN is expected.
    for (const auto& c : cases) {
        AMFOptsClassifier opts{2, c.classes, 1.0f, c.dirichlet, true, false};
        MondrianTreeClassifier tree(&opts, &rng);
        for (float p : tree.predict_one_proba(std::vector<float>{0.0f, 0.0f})) {
            if (std::isnan(c.expected)) {
                EXPECT_TRUE(std::isnan(p));
            } else {
                EXPECT_FLOAT_EQ(p, c.expected);
            }
        }
    }
    AMFOptsRegressor ropts{2, 1.0f, 0.0f, true};
    MondrianTreeRegressor tree(&ropts, &rng);
    EXPECT_EQ(tree.predict_one(std::vector<float>{5.0f, 5.0f}), 0.0f);
}

TEST(MondrianTree, GrownTreesKeepTheirInvariants) {
    for (const bool aggregation : {true, false}) {
        SCOPED_TRACE(aggregation ? "aggregation" : "no aggregation");
        AMFOptsClassifier opts{3, 2, 1.0f, 0.5f, aggregation, false};
        AMFOptsRegressor ropts{3, 1.0f, 0.5f, aggregation};
        AMFEngine rng(17);
        MondrianTreeClassifier classifier(&opts, &rng);
        MondrianTreeRegressor regressor(&ropts, &rng);
        for (const auto& r : two_clusters(400)) {
            classifier.learn_one_with_label(r.numeric, static_cast<int32_t>(r.label));
            // Adding the first feature makes the target continuous, so the regressor does not see
            // just two distinct values.
            regressor.learn_one_with_real_label(r.numeric, r.label + r.numeric[0]);
        }
        EXPECT_FALSE(classifier.root->is_leaf);
        EXPECT_EQ(classifier.root->n_samples, 400);
        expect_consistent(*classifier.root);
        expect_consistent(*regressor.root);
        if (!aggregation) {
            // Predictions come from the leaf alone, and no weight moves.
            const std::vector<float> x{0.8f, 0.7f, 0.0f};
            // Without aggregation the tree must return the leaf's scores unchanged, so the
            // comparison is exact.
            EXPECT_EQ(classifier.predict_one_proba(x), classifier.get_sample_leaf(x)->predict_one_proba());
            EXPECT_EQ(regressor.predict_one(x), regressor.get_sample_leaf(x)->mean);
            EXPECT_EQ(classifier.root->weight, 0.0f);
        }
    }
}

TEST(MondrianTree, AggregationMixesEachAncestorByItsShare) {
    // A root that has split once: the prediction mixes the leaf's scores with
    // the root's, the root weighing w / 2 with w = exp(weight - log_weight_tree).
    AMFOptsClassifier opts{1, 2, 1.0f, 0.5f, true, false};
    AMFEngine rng(4);
    MondrianTreeClassifier tree(&opts, &rng);
    // The second record repeats the first and stays inside the box. The third lies outside it with
    // a new label, so the root splits there. The root then holds counts {2, 1} and the leaf for
    // 1.0 holds {0, 1}, which score class 1 at 1.5 / 4 = 0.375 and 1.5 / 2 = 0.75.
    for (float v : {0.0f, 0.0f, 1.0f}) tree.learn_one_with_label(std::vector<float>{v}, v > 0.5f ? 1 : 0);
    ASSERT_FALSE(tree.root->is_leaf);
    const auto& root = *tree.root;
    const std::vector<float> x{1.0f};
    const auto* leaf = tree.get_sample_leaf(x);
    ASSERT_EQ(leaf->parent, &root);
    // log_weight_tree is the log of the mean of e^weight and the children's joint weight, so w = 2
    // * e^weight / (e^weight + children). It therefore lies above 0 and at most at 2, and w / 2 is
    // a true share: the prediction for class 1 falls between 0.375 and 0.75.
    const double w = std::exp(root.weight - root.log_weight_tree);
    EXPECT_GT(w, 0.0);
    EXPECT_LE(w, 2.0);
    const auto p = tree.predict_one_proba(x);
    for (int32_t c = 0; c < 2; ++c)
        EXPECT_FLOAT_EQ(p[c], static_cast<float>(leaf->score(c) * (1.0 - w / 2) + root.score(c) * (w / 2)));
}

// ---- forests -------------------------------------------------------------------------------

TEST(AMFForest, OneRecordAddsAFewMegabytesAtMost) {
    // The widest forest the limits allow: 4096 trees over 62 features and 2
    // classes. A second record outside the first one's box splits every
    // tree's leaf, which adds two nodes of 62 ranges to each tree.
    AMFClassifier forest(62, 2, ko::amf::kMaxEstimators, 1.0f, true, 0.5f, true, 1);
    std::vector<float> x(62, 0.0f);
    forest.learn_one_with_label(x, 0);
    // The serialized size stands in for the size of the forest, so the difference measures what
    // one record added.
    const std::size_t before = forest.serialize().size();
    std::fill(x.begin(), x.end(), 1.0f);
    forest.learn_one_with_label(x, 1);
    const std::size_t growth = forest.serialize().size() - before;
    // Each of the 4096 trees gains two nodes with 62 ranges of two 4-byte floats: 4096 * 2 * 62 *
    // 8 = 4,063,232 bytes for the ranges alone. Falling below this would mean that some trees did
    // not split. The upper bound is 6,291,456 bytes.
    EXPECT_GT(growth, std::size_t{ko::amf::kMaxEstimators} * 2 * 62 * 8);
    EXPECT_LT(growth, std::size_t{6} << 20);
}

TEST(AMFForest, ConstructionRefusesWhatCannotWork) {
    // The lambdas fix every setting but the sizes, so each refusal below can only come from a
    // size.
    const auto classifier = [](int32_t features, int32_t classes, int32_t estimators) {
        AMFClassifier f(features, classes, estimators, 1.0f, true, 0.5f, false, 1);
    };
    const auto regressor = [](int32_t features, int32_t estimators) {
        AMFRegressor f(features, estimators, 1.0f, true, 0.5f, 1);
    };
    EXPECT_THROW(classifier(3, 2, 0), std::invalid_argument);
    EXPECT_THROW(classifier(3, 2, -1), std::invalid_argument);
    EXPECT_THROW(classifier(3, 1, 5), std::invalid_argument);
    EXPECT_THROW(classifier(3, 0, 5), std::invalid_argument);
    EXPECT_THROW(classifier(3, -2, 5), std::invalid_argument);
    EXPECT_THROW(classifier(-1, 2, 5), std::invalid_argument);
    EXPECT_THROW(regressor(3, 0), std::invalid_argument);
    EXPECT_THROW(regressor(-1, 3), std::invalid_argument);
    // Zero features and a single tree are the smallest forests allowed.
    EXPECT_NO_THROW(classifier(0, 2, 1));
    EXPECT_NO_THROW(regressor(0, 1));
    // Sizes refused before any tree is made, each naming its setting: more
    // trees than kMaxEstimators, and forests whose nodes would hold more than
    // kMaxForestNodeValues values per record learned.
    const struct {
        int32_t features, classes, estimators;
        const char* text;  // what the message says; the regressor takes no classes
    } sizes[] = {
        {3, 2, INT32_MAX, "n_estimators must be between 1 and 4096, got 2147483647"},
        {3, 2, ko::amf::kMaxEstimators + 1, "n_estimators must be between 1 and 4096, got 4097"},
        {65536, 2, 300, "n_estimators 300 x 65538 values per node (n_features and classes) is 19661400, more than "
                        "262144"},
        {4096, 4096, 33, "n_estimators 33 x 8192 values per node (n_features and classes) is 270336, more "
                         "than 262144"},
        {62, 3, 4096, "n_estimators 4096 x 65 values per node (n_features and classes) is 266240, more than 262144"},
    };
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.text);
        // A try block is used instead of EXPECT_THROW because the message is compared as well. If
        // construction succeeds, the explicit failure inside the block reports it.
        try {
            classifier(c.features, c.classes, c.estimators);
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("AMFClassifier ") + c.text);
        }
    }
    EXPECT_THROW(regressor(3, INT32_MAX), std::invalid_argument);
    EXPECT_THROW(regressor(65536, 257), std::invalid_argument);
    EXPECT_THROW(regressor(4096, 4096), std::invalid_argument);
    EXPECT_NO_THROW(regressor(3, ko::amf::kMaxEstimators));
    // The limit itself is allowed: 4096 trees * 64 features = 262144 values. The classifier case
    // above with 62 features and 3 classes has 65 values per node and is over it.
    EXPECT_NO_THROW(regressor(64, ko::amf::kMaxEstimators));

    // The classifier's smoothing: 0 leaves an empty node at 0/0 and an unseen
    // class with an infinite loss, so it must be positive and finite. The
    // regressor reads no smoothing and takes any.
    for (const float dirichlet : {0.0f, -0.0f, -0.5f, kNaN, kInf, -kInf}) {
        SCOPED_TRACE(dirichlet);
        try {
            AMFClassifier f(3, 2, 2, 1.0f, true, dirichlet, false, 1);
            ADD_FAILURE() << "dirichlet taken";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("dirichlet"), std::string::npos) << e.what();
        }
        EXPECT_NO_THROW(AMFRegressor(3, 2, 1.0f, true, dirichlet, 1));
    }
    // Any positive smoothing is taken, however small; there is no lower limit above 0.
    EXPECT_NO_THROW(AMFClassifier(3, 2, 2, 1.0f, true, 1e-30f, false, 1));
}

TEST(AMFForest, FreshForestsPredictTheirPriors) {
    const struct {
        int32_t classes;
        float dirichlet;
        std::vector<float> probabilities;
    } cases[] = {
        {2, 0.5f, {0.5f, 0.5f}},
        {3, 2.0f, {1.0f / 3, 1.0f / 3, 1.0f / 3}},
    };
    for (const auto& c : cases) {
        AMFClassifier f(2, c.classes, 4, 1.0f, true, c.dirichlet, false, 8);
        output::Output o;
        f.predict_one(record({0.1f, 0.2f}), o);
        ASSERT_EQ(o.class_probabilities_size(), c.classes);
        for (int i = 0; i < c.classes; ++i) EXPECT_FLOAT_EQ(o.class_probabilities(i), c.probabilities[i]);
        // The score is the probability of class 1, also when there are three classes. It is not
        // the probability of the predicted class, which is class 0 here because all classes tie.
        EXPECT_FLOAT_EQ(o.score(), c.probabilities[1]);
        EXPECT_EQ(o.predicted_class(), 0);
    }

    AMFRegressor r(2, 3, 1.0f, true, 0.5f, 8);
    output::Output ro;
    r.predict_one(record({0.1f, 0.2f}), ro);
    EXPECT_EQ(ro.score(), 0.0f);
    EXPECT_EQ(ro.class_probabilities_size(), 0);
}

TEST(AMFForest, ThePredictedClassIsTheFirstMaximum) {
    // Leaf predictions of counts {1, 1, 0} smoothed by 1: {0.4, 0.4, 0.2}.
    AMFClassifier f(1, 3, 2, 1.0f, false, 1.0f, false, 8);
    for (auto& tree : f.trees) {
        // The counts and the record total are set by hand and must agree, since a score divides by
        // the total: (1 + 1) / (3 * 1 + 2) = 0.4 and (0 + 1) / 5 = 0.2.
        tree->root->counts = {1, 1, 0};
        tree->root->n_samples = 2;
    }
    output::Output o;
    // The output arrives already filled, with four probabilities for a three-class forest.
    // Predicting must replace the probabilities and leave the key and the feature scores as they
    // are.
    o.set_key("k");
    o.add_feature_score(7.0f);
    for (float v : {9.0f, 9.0f, 9.0f, 9.0f}) o.add_class_probabilities(v);
    f.predict_one(record({0.0f}), o);
    EXPECT_EQ(o.predicted_class(), 0);
    EXPECT_FLOAT_EQ(o.score(), 0.4f);
    ASSERT_EQ(o.class_probabilities_size(), 3) << "replaced, not appended to";
    EXPECT_FLOAT_EQ(o.class_probabilities(2), 0.2f);
    EXPECT_EQ(o.key(), "k");
    EXPECT_EQ(o.feature_score_size(), 1);

    // The counts still add up to the stored total of 2, so the scores become {0.2, 0.4, 0.4} and
    // the first of the two equal maxima is class 1.
    for (auto& tree : f.trees) tree->root->counts = {0, 1, 1};
    f.predict_one(record({0.0f}), o);
    EXPECT_EQ(o.predicted_class(), 1);
}

TEST(AMFForest, LabelsTruncateToClassIndices) {
    AMFClassifier f(1, 3, 2, 1.0f, true, 0.5f, false, 8);
    // Conversion drops the fraction towards zero: 2.7 becomes class 2, and -0.5 becomes class 0
    // instead of being refused as negative.
    f.learn_one(record({0.0f}, 2.7f));
    f.learn_one(record({0.0f}, -0.5f));
    for (const auto& tree : f.trees) EXPECT_EQ(tree->root->counts, (std::vector<int32_t>{1, 0, 1}));
    // Integer labels must lie in [0, classes), so 3 is the first one too large. The third call
    // fails for its missing feature, not for its label.
    EXPECT_THROW(f.learn_one_with_label(std::vector<float>{0.0f}, 3), std::invalid_argument);
    EXPECT_THROW(f.learn_one_with_label(std::vector<float>{0.0f}, -1), std::invalid_argument);
    EXPECT_THROW(f.learn_one_with_label(std::vector<float>{}, 0), std::invalid_argument);
}

TEST(AMFForest, InfinitiesAreRefusedBeforeAnythingChangesAndNaNsAreTaken) {
    AMFClassifier c(3, 2, 3, 1.0f, true, 0.5f, false, 4);
    AMFRegressor r(3, 3, 1.0f, true, 0.5f, 4);
    for (const auto& rec : two_clusters(80)) {
        c.learn_one(rec);
        r.learn_one(rec);
    }
    for (Model* m : std::initializer_list<Model*>{&c, &r}) {
        // Comparing serialized bytes shows that a refused record left nothing half-updated, for
        // instance a few trees that had already learned it before the infinity was found.
        const std::string before = m->serialize();
        for (float bad : {kInf, -kInf}) {
            const input_data rec = record({0.5f, bad, 0.5f}, 1.0f);
            EXPECT_THROW(m->learn_one(rec), std::invalid_argument);
            // The prechecked entry point refuses infinities as well, so a caller who uses it does
            // not skip this check.
            EXPECT_THROW(m->learn_prechecked(rec), std::invalid_argument);
            output::Output o;
            EXPECT_THROW(m->predict_one(rec, o), std::invalid_argument);
            EXPECT_FALSE(o.has_score()) << "the output is left alone";
        }
        EXPECT_EQ(m->serialize(), before);

        // A NaN is learned (it widens nothing and splits nothing) and predicted.
        output::Output o;
        EXPECT_NO_THROW(m->predict_one(record({kNaN, 0.5f, 0.5f}), o));
        EXPECT_NO_THROW(m->learn_one(record({kNaN, 0.5f, 0.5f}, 1.0f)));
        // Finite values whose distance to the box overflows a float split nothing.
        EXPECT_NO_THROW(m->learn_one(record({3e38f, -3e38f, 0.5f}, 1.0f)));
        // Each of the first two features lies about 3e38 outside the box, which a float can still
        // hold. Together they make 6e38, above the largest float of about 3.4e38, so the total
        // extension becomes infinite.
        EXPECT_NO_THROW(m->learn_one(record({-3e38f, 3e38f, 0.5f}, 0.0f)));
        EXPECT_NO_THROW(m->predict_one(record({-3e38f, 3e38f, 0.5f}), o));
        EXPECT_TRUE(std::isfinite(o.score()));
    }
}

TEST(AMFForest, ValuesAfterTheFeaturesAreIgnored) {
    // Twin forests (one seed) learn one stream, one of them with values
    // appended to every record: they grow alike and predict alike, whatever
    // the appended values are (infinities included: only the features used
    // are checked).
    const struct {
        const char* name;
        std::vector<float> extra;
    } cases[] = {
        {"one value", {7.0f}},
        {"several values", {-1e30f, 0.25f, 3.0f}},
        {"an infinity and a NaN", {kInf, kNaN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes its record by value, so the extra values are appended to a copy and the narrow
        // twin still learns the original.
        const auto widened = [&](input_data r) {
            r.numeric.insert(r.numeric.end(), c.extra.begin(), c.extra.end());
            return r;
        };
        AMFClassifier c3(3, 2, 3, 1.0f, true, 0.5f, false, 9), cw(3, 2, 3, 1.0f, true, 0.5f, false, 9);
        AMFRegressor r3(3, 3, 1.0f, true, 0.5f, 9), rw(3, 3, 1.0f, true, 0.5f, 9);
        for (const auto& rec : two_clusters(120)) {
            c3.learn_one(rec);
            r3.learn_one(rec);
            ASSERT_NO_THROW(cw.learn_one(widened(rec)));
            // The regressor goes through the prechecked entry point and the classifier through the
            // plain one, so both are shown to ignore the extra values.
            ASSERT_NO_THROW(rw.learn_prechecked(widened(rec)));
        }
        EXPECT_TRUE(c3 == cw);
        EXPECT_TRUE(r3 == rw);
        for (const auto& rec : two_clusters(40, 17)) {
            output::Output a, b, ra, rb;
            c3.predict_one(rec, a);
            ASSERT_NO_THROW(c3.predict_one(widened(rec), b));
            ASSERT_EQ(a.SerializeAsString(), b.SerializeAsString());
            r3.predict_one(rec, ra);
            ASSERT_NO_THROW(r3.predict_prechecked(widened(rec), rb));
            ASSERT_EQ(ra.SerializeAsString(), rb.SerializeAsString());
            // The same must hold for the calls that take the bare values instead of a record.
            EXPECT_EQ(c3.predict_one_proba(widened(rec).numeric), c3.predict_one_proba(rec.numeric));
            EXPECT_EQ(r3.predict_one(std::span<const float>(widened(rec).numeric)),
                      r3.predict_one(std::span<const float>(rec.numeric)));
        }
    }
}

TEST(AMFForest, WithoutFeaturesNoTreeSplits) {
    AMFClassifier c(0, 2, 3, 1.0f, true, 0.5f, false, 4);
    AMFRegressor r(0, 3, 1.0f, true, 0.5f, 4);
    for (int i = 0; i < 30; ++i) {
        // Labels are 1 for i = 0, 3, ..., 27, which is 10 of the 30 records.
        c.learn_one(record({}, static_cast<float>(i % 3 == 0)));
        r.learn_one(record({}, static_cast<float>(i)));
    }
    for (const auto& tree : c.trees) EXPECT_TRUE(tree->root->is_leaf);
    output::Output o;
    c.predict_one(record({}), o);
    // All records stay in the root, so class 1 scores (10 + 0.5) / (2 * 0.5 + 30) = 10.5 / 31,
    // about 0.339.
    EXPECT_FLOAT_EQ(o.score(), (10.0f + 0.5f) / (1.0f + 30.0f));
    r.predict_one(record({}), o);
    // The mean of the labels 0 to 29. The tolerance covers rounding in the running mean.
    EXPECT_NEAR(o.score(), 14.5f, 1e-4f);
}

TEST(AMFForest, TheSeedDecidesTheGrowth) {
    const auto grown = [](int64_t seed) {
        auto f = std::make_unique<AMFClassifier>(3, 2, 3, 1.0f, true, 0.5f, false, seed);
        for (const auto& r : two_clusters(200)) f->learn_one(r);
        return f;
    };
    // Each call to grown() builds and trains a separate forest, so equality here means that the
    // whole growth was repeated.
    EXPECT_TRUE(*grown(77) == *grown(77));
    EXPECT_EQ(grown(77)->serialize(), grown(77)->serialize());
    EXPECT_FALSE(*grown(77) == *grown(78));
    // Only the low 32 bits seed the engine.
    EXPECT_TRUE(*grown(77) == *grown(77 + (int64_t{1} << 32)));
}

TEST(AMFForest, ALoadedForestPredictsAsItsSource) {
    // Predictions draw nothing, so a loaded forest predicts exactly as the
    // forest it was saved from, whatever its engine.
    AMFClassifier c(3, 2, 4, 1.0f, true, 0.5f, false, 6);
    AMFRegressor r(3, 4, 1.0f, true, 0.5f, 6);
    for (const auto& rec : two_clusters(300)) {
        c.learn_one(rec);
        r.learn_one(rec);
    }
    for (Model* source : std::initializer_list<Model*>{&c, &r}) {
        // Loading goes through the base class: the bytes alone tell which kind of forest to build.
        auto loaded = Model::deserialize(source->serialize());
        for (const auto& rec : two_clusters(100, 99)) {
            output::Output a, b;
            source->predict_one(rec, a);
            loaded->predict_one(rec, b);
            ASSERT_EQ(a.SerializeAsString(), b.SerializeAsString());
        }
    }
}

TEST(AMFForest, ALoadedForestRestartsItsEngineAtTheStandardSeed) {
    const auto stream = two_clusters(150);
    // 5489 is the default seed of std::mt19937. A forest built with it and not yet trained has its
    // engine where a loaded forest starts, while one built with seed 1 does not.
    for (const int64_t seed : {int64_t{5489}, int64_t{1}}) {
        SCOPED_TRACE(seed);
        AMFRegressor fresh(3, 2, 1.0f, true, 0.5f, seed);
        auto loaded = Model::deserialize(fresh.serialize());
        // The two are equal here even for seed 1, so comparing forests does not compare their
        // engines. The difference can only show once both have learned.
        ASSERT_TRUE(*loaded == fresh);
        for (const auto& r : stream) {
            fresh.learn_one(r);
            loaded->learn_one(r);
        }
        // Only a forest whose engine stood at the standard seed grows alike.
        EXPECT_EQ(*loaded == fresh, seed == 5489);
        EXPECT_EQ(loaded->get_dimensions().numeric_count, 3);
    }
}

// ---- depth ---------------------------------------------------------------------------------

// A spine as deep as `depth`, built by splitting the deepest leaf again and
// again: a tree that data could grow, without the cost of growing it.
void grow_spine(AMFRegressor& forest, int depth) {
    // Only the first tree is built up, so the forest is meant to have a single one.
    auto& tree = *forest.trees[0];
    MondrianNodeRegressor* node = tree.root.get();
    for (int level = 0; level < depth; ++level) {
        const float x[] = {static_cast<float>(level)};
        node->update_downwards(x, static_cast<float>(level % 7), true);
        // Level L splits at time L + 1 and threshold L + 0.5, so birth times rise down the spine
        // as they must. The record at L stays left of the threshold, and the right extension
        // leaves an empty leaf on the right for the next level. Floats hold all these values
        // exactly at the depth used here.
        node->split(static_cast<float>(level + 1), SplitInfo{0, static_cast<float>(level) + 0.5f}, true);
        // Both children are still leaves, so setting their depths takes constant time per level.
        // Renumbering from the root each time would make the build quadratic.
        node->children[0]->update_depth(node->depth);
        node->children[1]->update_depth(node->depth);
        node = node->children[1].get();
    }
    tree.iteration = depth;
    // The weights are refreshed from the bottom up, because each branch's value is computed from
    // those of its children. Starting at the root would read stale ones.
    for (auto* n = node; n != nullptr; n = n->parent) n->update_weight_tree();
}

TEST(AMFDepth, AHundredThousandLevelsSaveLoadCopyCompareLearnAndDestroy) {
    constexpr int kDepth = 100000;
    AMFRegressor forest(1, 1, 1.0f, true, 0.0f, 3);
    grow_spine(forest, kDepth);
    int depth = 0;
    // Counting along the right children confirms the shape before the costly steps run. Each step
    // below has to visit every level, and recursion with one stack frame per level could exhaust
    // the call stack at this depth.
    for (const auto* n = forest.trees[0]->root.get(); !n->is_leaf; n = n->children[1].get()) ++depth;
    ASSERT_EQ(depth, kDepth);

    const std::string bytes = forest.serialize();
    auto loaded = Model::deserialize(bytes);
    EXPECT_EQ(loaded->serialize(), bytes);
    EXPECT_TRUE(*loaded == forest);
    std::unique_ptr<Model> clone(forest.clone());
    EXPECT_TRUE(*clone == forest);

    // Predicting walks down the spine and mixes back up it.
    const input_data far = record({1e9f}, 1.0f);
    output::Output a, b;
    forest.predict_one(far, a);
    clone->predict_one(far, b);
    EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
    // Learning walks the spine (or splits above it and renumbers it all).
    clone->learn_one(far);
    EXPECT_FALSE(*clone == forest);
    // Everything is destroyed here, a hundred thousand levels deep.
}

}  // namespace
