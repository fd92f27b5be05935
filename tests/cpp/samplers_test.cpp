/*
 * Checks three samplers that wrap a child model and decide, from class counts and a desired class
 * mix, how often the child learns a record. Many cases put a counting child inside, set
 * class_counts and pivot by hand, pass one labelled record to learn_one, and compare what the
 * child learned with a draw from a second generator in the same state. The under-sampler draws
 * from the C library's rand, so its tests call srand first; the others use their own engine
 * member. Further tests cover refused settings and labels, stored and cloned state, and building
 * from configuration text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/samplers/samplers.hpp"
#include "catalogue/model_factory.hpp"
#include "config_text.hpp"
#include "output.pb.h"

namespace {

using ko::testing::layout;
using ko::testing::model_list;
using Engine = ClassificationSampler::Engine;

input_data labelled(float label, std::vector<float> numeric = {0.25f, 0.75f}) {
    input_data r;
    r.numeric = std::move(numeric);
    r.label = label;
    return r;
}

// A child that counts what it learns and answers a fixed score.
class Counter : public Model {
public:
    Counter() = default;
    void predict_one(const input_data&, output::Output& out) override {
        out.set_score(0.625f);
        out.add_embeddings(4.0f);
    }
    void learn_one(const input_data& r) override {
        ++learned;
        labels.push_back(r.label);
    }
    std::string serialize() override { return ko::persist::to_bytes(*this); }
    // Equality is identity here, so a copy of a Counter compares unequal to its source. Tests that
    // compare whole samplers need a child with value equality, such as the Hoeffding tree.
    bool operator==(const Model& other) const override { return this == &other; }
    Model* clone() override { return new Counter(*this); }
    KO_PERSIST_CLASS(Counter, &Counter::dims);

    int learned = 0;
    std::vector<float> labels;
};

template <class T>
std::unique_ptr<T> over_counter(std::vector<float> desired, int32_t seed = 1) {
    const auto n = static_cast<int32_t>(desired.size());
    return std::make_unique<T>(new Counter(), n, desired, seed);
}

// The cast to a reference throws std::bad_cast when the child is not a Counter, so a wrong set-up
// fails the test instead of reading another type.
const Counter& counter_of(const ClassificationSampler& s) { return dynamic_cast<const Counter&>(*s.child); }

// What a Poisson draw of mean m gives from a generator in the given state.
long long expected_draw(Engine& engine, double m) {
    // The engine is taken by reference and moves on with the draw. A distribution may hold values
    // back between calls, so a new one per call makes the result depend on the engine's state and
    // m alone.
    std::poisson_distribution<long long> draw(m);
    return draw(engine);
}

// ---- construction --------------------------------------------------------------------------

TEST(SamplerConstruction, RefusesUnusableSettings) {
    struct Case {
        const char* what;
        int32_t n_classes;
        std::vector<float> desired;
        bool child;
    };
    const Case cases[] = {
        {"no child", 2, {0.5f, 0.5f}, false},
        {"a short distribution", 3, {0.5f, 0.5f}, true},
        {"a long distribution", 1, {0.5f, 0.5f}, true},
        {"a negative share", 2, {1.5f, -0.5f}, true},
        {"a NaN share", 2, {std::nanf(""), 0.5f}, true},
        {"an infinite share", 2, {INFINITY, 0.5f}, true},
        {"negative n_classes", -1, {}, true},
        // Every label would be refused, or no record ever learned.
        {"no class", 0, {}, true},
        {"no share above 0", 2, {0.0f, 0.0f}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto make = [&] { return new Counter(); };
        EXPECT_THROW(RandomUnderSampler(c.child ? make() : nullptr, c.n_classes, c.desired, 1), std::invalid_argument);
        EXPECT_THROW(RandomOverSampler(c.child ? make() : nullptr, c.n_classes, c.desired, 1), std::invalid_argument);
        EXPECT_THROW(RandomSampler(c.child ? make() : nullptr, c.n_classes, c.desired, 1, 1.0f),
                     std::invalid_argument);
    }
}

// With a sampling rate that is not a finite number above 0, the plain
// sampler's child would learn nothing (a Poisson count of mean 0): refused,
// naming the setting and its value. The pivot samplers do not read it.
TEST(SamplerConstruction, RefusesASamplingRateWithWhichTheChildNeverLearns) {
    const std::vector<float> even{0.5f, 0.5f};
    const struct {
        float rate;
        const char* shown;
    } cases[] = {{0.0f, "0"}, {-0.5f, "-0.5"}, {std::nanf(""), "nan"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        try {
            RandomSampler(new Counter(), 2, even, 1, c.rate);
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), std::string("RandomSampler sampling_rate must be a finite number above 0, got ") +
                                    c.shown);
        }
    }
    EXPECT_NO_THROW(RandomSampler(new Counter(), 2, even, 1, 1e-6f));
    // A stored state with a zero rate or a distribution of zeros still loads.
    RandomSampler stored(new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 2, 0, 2, "mc", "gini"), 2, even, 1, 1.0f);
    // Writing the members directly goes around the constructor's checks and gives a state that
    // could not be built. Loading must therefore not apply those checks.
    stored.sampling_rate = 0.0f;
    stored.desired_dist = {0.0f, 0.0f};
    EXPECT_TRUE(*Model::deserialize(stored.serialize()) == stored);
    // The factory: the plain sampler with sampling_rate left out is refused; the
    // pivot samplers do not read it.
    const auto input = layout(R"(numerical: ["a", "b"])");
    const std::string tree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
        hoeffding_classifier_config { delta: 0.01 n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })";
    // The settings go into random_sampler_config as text, so a case can leave a field out. An
    // absent number reads as 0, which is how sampling_rate and n_classes come to be refused below.
    const auto build = [&](const std::string& settings) {
        return modelFromConfig(
            std::nullopt, model_list(R"(model_configs { algorithm: "RandomSampler" random_sampler_config { )" +
                                     settings + " } }" + tree),
            input);
    };
    EXPECT_THROW(build(R"(n_classes: 2 desired_dist: [0.5, 0.5])"), std::invalid_argument);
    EXPECT_THROW(build(R"(n_classes: 2 desired_dist: [0.5, 0.5] sampling_rate: -1)"), std::invalid_argument);
    EXPECT_NO_THROW(build(R"(n_classes: 2 desired_dist: [0.5, 0.5] sampling_method: "over")"));
    EXPECT_NO_THROW(build(R"(n_classes: 2 desired_dist: [0.5, 0.5] sampling_method: "under")"));
    try {
        build(R"(desired_dist: [0.5, 0.5] sampling_method: "over")");
        ADD_FAILURE() << "n_classes 0 built";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "RandomSampler n_classes must be at least 1, got 0");
    }
    EXPECT_THROW(build(R"(n_classes: 2 desired_dist: [0, 0] sampling_method: "over")"), std::invalid_argument);
}

TEST(SamplerConstruction, StartsWithZeroCountsAndNoPivot) {
    RandomOverSampler s(new Counter(), 3, std::vector<float>{0.2f, 0.3f, 0.5f}, 7);
    EXPECT_EQ(s.class_counts, (std::vector<float>{0, 0, 0}));
    // -1 stands for no pivot, as 0 is a valid class.
    EXPECT_EQ(s.pivot, -1);
    RandomSampler r(new Counter(), 2, std::vector<float>{0.5f, 0.5f}, 7, 0.3f);
    EXPECT_EQ(r.n_samples, 0);
}

// Seeds follow the minimal-standard rule: modulo 2^31 - 1 over 64 bits, 0 becoming 1.
TEST(SamplerConstruction, SeedsItsGeneratorFromTheSeed) {
    const std::vector<float> even{0.5f, 0.5f};
    for (const int32_t seed : {0, 1, 5, -3, 2147483647}) {
        SCOPED_TRACE(seed);
        RandomSampler s(new Counter(), 2, even, seed, 1.0f);
        // Widening to 64 bits first makes -3 wrap to 2^64 - 3. As 2^64 leaves 4 modulo 2^31 - 1,
        // the state is 4 - 3 = 1. Seeds 0 and 2147483647 leave 0 and are raised to 1, so four of
        // the five seeds start alike and 5 alone differs.
        std::uint64_t state = static_cast<std::uint64_t>(static_cast<int64_t>(seed)) % 2147483647u;
        if (state == 0) state = 1;
        // Calling the engine gives its first output, the state times 16807 modulo 2^31 - 1: 16807
        // for state 1 and 84035 for state 5. The product stays under 2^46, so 64 bits hold it.
        EXPECT_EQ(s.engine(), state * 16807u % 2147483647u);
    }
}

// ---- labels --------------------------------------------------------------------------------

TEST(SamplerRecords, RefusesLabelsThatAreNoClassBeforeCounting) {
    auto s = std::make_unique<RandomSampler>(new Counter(), 2, std::vector<float>{0.5f, 0.5f}, 1, 1.0f);
    // 2 is the first number past the last class. 3e9 and -3e9 are finite but outside int32_t,
    // where the conversion from float would be undefined, so the range has to be checked before
    // the cast.
    for (const float label : {2.0f, -1.0f, std::nanf(""), INFINITY, -INFINITY, 3e9f, -3e9f}) {
        SCOPED_TRACE(label);
        EXPECT_THROW(s->learn_one(labelled(label)), std::invalid_argument);
    }
    EXPECT_EQ(s->class_counts, (std::vector<float>{0, 0}));
    EXPECT_EQ(s->n_samples, 0);
    // Truncation toward zero: 1.9 is class 1, -0.5 is class 0.
    s->learn_one(labelled(1.9f));
    s->learn_one(labelled(-0.5f));
    EXPECT_EQ(s->class_counts, (std::vector<float>{1, 1}));
    // Prediction takes any label.
    output::Output out;
    EXPECT_NO_THROW(s->predict_one(labelled(7.0f), out));
}

TEST(SamplerRecords, RefusesWhatTheChildRefusesBeforeCounting) {
    // The label is a valid class; it is the tree that refuses the record, for its single feature.
    // The child's check has to run before class_counts and pivot change, or a refused record would
    // skew later ratios.
    RandomUnderSampler s(new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 2, 0, 2, "mc", "gini"), 2,
                         std::vector<float>{0.5f, 0.5f}, 1);
    EXPECT_THROW(s.learn_one(labelled(0.0f, {1.0f})), std::invalid_argument);
    EXPECT_EQ(s.class_counts, (std::vector<float>{0, 0}));
    EXPECT_EQ(s.pivot, -1);
}

TEST(SamplerRecords, PredictionIsTheChildsOwn) {
    auto s = over_counter<RandomUnderSampler>({0.5f, 0.5f});
    output::Output out;
    out.set_predicted_class(3);
    s->predict_one(labelled(0.0f), out);
    output::Output expected;
    expected.set_predicted_class(3);
    Counter().predict_one(labelled(0.0f), expected);
    EXPECT_EQ(out.SerializeAsString(), expected.SerializeAsString());
    EXPECT_EQ(s->get_dimensions(), Counter().get_dimensions());
}

// ---- the under-sampler -----------------------------------------------------------------------

TEST(RandomUnderSampler, FirstRecordBecomesThePivotAndIsLearned) {
    for (const float label : {0.0f, 1.0f, 2.0f}) {
        auto s = over_counter<RandomUnderSampler>({0.2f, 0.3f, 0.5f});
        // A first record is its own pivot, so the ratio is desired[c] / (1 * desired[c] / 1) = 1,
        // and the draw, being below 1, accepts it. The fixed srand keeps the draw repeatable.
        std::srand(1);
        s->learn_one(labelled(label));
        EXPECT_EQ(s->pivot, static_cast<int32_t>(label));
        EXPECT_EQ(counter_of(*s).learned, 1);
    }
}

TEST(RandomUnderSampler, PassesEveryRecordOfASingleClassStream) {
    auto s = over_counter<RandomUnderSampler>({0.5f, 0.5f});
    for (int i = 0; i < 50; ++i) s->learn_one(labelled(0.0f));
    EXPECT_EQ(counter_of(*s).learned, 50);
    EXPECT_EQ(s->pivot, 0);
}

// Acceptance ratio r = desired[c] / (seen[c] * desired[p] / seen[p]), against
// one draw of the C library's generator.
TEST(RandomUnderSampler, AcceptsWithTheRatioAgainstTheCGenerator) {
    // seen holds the counts before the record, while r uses them after it. In the first case class
    // 0 goes from 8 to 9, and r = 0.5 / (9 * 0.5 / 1) = 1/9. In the second, class 1 goes from 3 to
    // 4 and the pivot gives 0.5 / 2 = 0.25, so r = 0.3 / (4 * 0.25) = 0.3.
    struct Case {
        const char* what;
        std::vector<float> desired;
        std::vector<float> seen;  // before the record
        int32_t pivot;
        float label;
        double r;
        // The pivot here is the class with the smallest seen-to-desired ratio, again after
        // counting: {5, 1} becomes {5, 2}, the ratios are 10 and 4, and class 1 takes over from
        // class 0.
        int32_t pivot_after;
    };
    const Case cases[] = {
        {"counts 9 and 1 after a class-0 record", {0.5f, 0.5f}, {8, 1}, 1, 0.0f, 1.0 / 9.0, 1},
        {"a third class, pivot kept", {0.2f, 0.3f, 0.5f}, {10, 3, 2}, 2, 1.0f, 0.3 / (4 * 0.25), 2},
        {"the record's class becomes the pivot", {0.5f, 0.5f}, {5, 1}, 0, 1.0f, 1.0, 1},
        {"equal ratios: the first class wins", {0.5f, 0.5f}, {2, 1}, -1, 1.0f, 1.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int passed = 0;
        const int trials = 9000;
        for (int t = 0; t < trials; ++t) {
            auto s = over_counter<RandomUnderSampler>(c.desired);
            s->class_counts = c.seen;
            s->pivot = c.pivot;
            // srand runs twice with the same value: the first call lets the test take the number
            // the sampler is about to draw, the second rewinds the generator so that learn_one
            // gets that same number. Another rand call ahead of the sampler's draw would break the
            // match. Dividing by 2^31 puts the number in [0, 1) where RAND_MAX is 2^31 - 1.
            std::srand(static_cast<unsigned>(t) + 1u);
            const bool expected = static_cast<double>(std::rand()) / 2147483648.0 < c.r;
            std::srand(static_cast<unsigned>(t) + 1u);
            s->learn_one(labelled(c.label));
            ASSERT_EQ(s->pivot, c.pivot_after);
            ASSERT_EQ(counter_of(*s).learned == 1, expected) << "trial " << t;
            passed += counter_of(*s).learned;
        }
        // With 9000 trials the standard error at r = 0.3 is sqrt(0.3 * 0.7 / 9000), about 0.005,
        // so 0.015 allows roughly three of them.
        EXPECT_NEAR(static_cast<double>(passed) / trials, std::min(c.r, 1.0), 0.015);
    }
}

// ---- the over-sampler and the rate sampler ---------------------------------------------------

// The pivot is the class with the largest seen-to-desired ratio (among those
// with a desired share); its records pass once, and a record of any other
// class is learned Poisson((seen[p] / desired[p]) * desired[c] / seen[c])
// times, a mean of at least 1, capped at kMaxMean.
TEST(RandomOverSampler, RepeatsAPoissonCountOfTheRatio) {
    // Counts include the record itself when the mean is formed. The rare class goes from 1 to 2,
    // so its mean is (8 / 0.5) * 0.5 / 2 = 4; with three classes, class 2 goes from 2 to 3 and
    // gets (10 / 0.2) * 0.5 / 3, about 8.3.
    struct Case {
        const char* what;
        std::vector<float> desired;
        std::vector<float> seen;  // before the record
        int32_t pivot;
        float label;
        double mean;  // -1: learned exactly once, as the pivot's class; 0: never learned
        int32_t pivot_after;
    };
    const Case cases[] = {
        {"the first record makes its class the pivot", {0.2f, 0.3f, 0.5f}, {0, 0, 0}, -1, 1.0f, -1, 1},
        {"a record that makes its class the pivot", {0.5f, 0.5f}, {8, 1}, 1, 0.0f, -1, 0},
        {"the rare class repeated", {0.5f, 0.5f}, {8, 1}, 0, 1.0f, (8.0 / 0.5) * 0.5 / 2.0, 0},
        {"three classes", {0.2f, 0.3f, 0.5f}, {10, 3, 2}, 0, 2.0f, (10.0 / 0.2) * 0.5 / 3.0, 0},
        {"a class without a desired share is dropped, and never the pivot", {0.5f, 0.5f, 0.0f}, {4, 2, 5}, 0, 2.0f,
         0.0, 0},
        {"a mean past the cap", {0.5f, 0.5f}, {1e7f, 0}, 0, 1.0f, ClassificationSampler::kMaxMean, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const int32_t seed : {1, 42, 977}) {
            auto s = over_counter<RandomOverSampler>(c.desired, seed);
            s->class_counts = c.seen;
            s->pivot = c.pivot;
            // The mirror starts from the same seed as the sampler's engine, so the first draw of
            // both agrees as long as learn_one takes nothing from its engine beforehand.
            Engine mirror(static_cast<std::uint64_t>(seed));
            s->learn_one(labelled(c.label));
            EXPECT_EQ(s->pivot, c.pivot_after);
            // The mean goes through float because the draw depends on the exact mean and is
            // compared without tolerance. The pivot's record and the zero mean have fixed counts,
            // 1 and 0, and leave the mirror alone.
            const long long k = c.mean < 0   ? 1
                                : c.mean > 0 ? expected_draw(mirror, static_cast<double>(static_cast<float>(c.mean)))
                                             : 0;
            EXPECT_EQ(counter_of(*s).learned, k) << "seed " << seed;
            if (c.mean > 1.5) {
                EXPECT_GT(k, 1) << "seed " << seed;
            }
        }
    }
}

// 1000 records, one in ten positive, a 50/50 target: every negative passes
// once and each positive is repeated about (9 j) / (j + 1) times, so the child
// learns about as many positives as negatives.
TEST(RandomOverSampler, OverSamplesTheRareClassTowardTheTarget) {
    auto s = over_counter<RandomOverSampler>({0.5f, 0.5f}, 8);
    // The positive with index j, counted from 0, finds 9j negatives ahead of it: the second has
    // mean 9 / 2 = 4.5, and later means approach 9. They add up to 900 - 9 * (1 + 1/2 + ... +
    // 1/100), about 853, plus the first positive, learned once.
    for (int i = 0; i < 1000; ++i) s->learn_one(labelled(i % 10 == 0 ? 1.0f : 0.0f));
    const auto& labels = counter_of(*s).labels;
    const auto positives = std::count(labels.begin(), labels.end(), 1.0f);
    const auto negatives = std::count(labels.begin(), labels.end(), 0.0f);
    EXPECT_EQ(negatives, 900);
    // The sum of the means is about 854.
    EXPECT_GT(positives, 760);
    // A Poisson total near 854 has a standard deviation of about 29, so both bounds lie a little
    // over three deviations away.
    EXPECT_LT(positives, 950);
}

// Rare positives (fraud, faults) and a 50/50 target: the child learns about as
// many positives as negatives, also at 1 in 1000 and 1 in 10,000.
TEST(RandomOverSampler, ReachesTheBalanceAskedForRareClasses) {
    for (const int every : {1000, 10000}) {
        SCOPED_TRACE(every);
        auto s = over_counter<RandomOverSampler>({0.5f, 0.5f}, 8);
        // Starting at 1 puts each positive at the end of its block. After k blocks of 1000 there
        // are 999k negatives and k positives, a mean of 999 each time, so 20 positives bring about
        // 19,980 copies against 19,980 negatives. A cap on the mean far below 9999 would spoil the
        // second round.
        for (int i = 1; i <= 20 * every; ++i) s->learn_one(labelled(i % every == 0 ? 1.0f : 0.0f));
        const auto& labels = counter_of(*s).labels;
        const auto positives = static_cast<double>(std::count(labels.begin(), labels.end(), 1.0f));
        const auto negatives = static_cast<double>(std::count(labels.begin(), labels.end(), 0.0f));
        EXPECT_NEAR(positives / negatives, 1.0, 0.1);
    }
}

TEST(RandomOverSampler, RecordsOfThePivotAreLearnedOnce) {
    auto s = over_counter<RandomOverSampler>({0.5f, 0.5f});
    s->class_counts = {1, 4};
    s->pivot = 0;
    s->learn_one(labelled(0.0f));
    EXPECT_EQ(counter_of(*s).learned, 1);
    EXPECT_EQ(s->class_counts, (std::vector<float>{2, 4}));
}

TEST(RandomSampler, DrawsWithTheRateTimesDesiredOverSeenShare) {
    struct Case {
        const char* what;
        std::vector<float> desired;
        float rate;
        std::vector<float> seen;
        // samples has to equal the sum of seen, as the seen share is the class count over
        // n_samples, both after counting. Seen {9, 0} with a class-1 record gives a share of 1/10
        // and a mean of 0.5 / 0.1 = 5; {1, 8} at rate 0.5 gives 0.25 / 0.9, about 0.28.
        int32_t samples;
        float label;
        double mean;
    };
    const Case cases[] = {
        {"rate 1 at exactly the desired share: mean 1", {0.5f, 0.5f}, 1.0f, {1, 0}, 1, 1.0f, 1.0},
        {"a rare class drawn more", {0.5f, 0.5f}, 1.0f, {9, 0}, 9, 1.0f, 0.5 / (1.0 / 10.0)},
        {"a frequent class drawn less", {0.5f, 0.5f}, 0.5f, {1, 8}, 9, 1.0f, 0.25 / (9.0 / 10.0)},
        {"a zero desired share", {0.0f, 1.0f}, 1.0f, {1, 1}, 2, 0.0f, 0.0},
        {"a mean past the cap", {0.5f, 0.5f}, 1.0f, {1e7f, 0}, 10000000, 1.0f, ClassificationSampler::kMaxMean},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const int32_t seed : {1, 42, 977}) {
            RandomSampler s(new Counter(), 2, c.desired, seed, c.rate);
            s.class_counts = c.seen;
            s.n_samples = c.samples;
            Engine mirror(static_cast<std::uint64_t>(seed));
            s.learn_one(labelled(c.label));
            EXPECT_EQ(s.n_samples, c.samples + 1);
            const long long k = c.mean > 0 ? expected_draw(mirror, static_cast<double>(static_cast<float>(c.mean))) : 0;
            EXPECT_EQ(counter_of(s).learned, k) << "seed " << seed;
        }
    }
}

TEST(RandomSampler, RepeatsTowardTheDesiredMix) {
    // Nine records of class 0 for one of class 1; desired half and half.
    RandomSampler s(new Counter(), 2, std::vector<float>{0.5f, 0.5f}, 3, 1.0f);
    // Class 0 has a share of 0.9 and a mean near 0.56, class 1 a share of 0.1 and a mean near 5,
    // so 4500 and 500 records both turn into about 2500.
    for (int i = 0; i < 5000; ++i) s.learn_one(labelled(i % 10 == 0 ? 1.0f : 0.0f));
    const auto& labels = counter_of(s).labels;
    const auto ones = static_cast<double>(std::count(labels.begin(), labels.end(), 1.0f));
    EXPECT_NEAR(ones / static_cast<double>(labels.size()), 0.5, 0.05);
}

// ---- state ---------------------------------------------------------------------------------

// A loaded sampler draws as if seeded with 1; a clone goes on from its source's state.
TEST(SamplerState, LoadedDrawsFromStateOneCloneFromItsSource) {
    auto make = [] {
        return std::make_unique<RandomSampler>(new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 2, 0, 2, "mc", "gini"), 2,
                                               std::vector<float>{0.5f, 0.5f}, 12345, 3.0f);
    };
    auto source = make();
    for (int i = 0; i < 20; ++i) source->learn_one(labelled(static_cast<float>(i % 3 == 0)));
    const auto loaded = Model::deserialize(source->serialize());
    const auto& as_sampler = dynamic_cast<const RandomSampler&>(*loaded);
    EXPECT_TRUE(*loaded == *source);
    EXPECT_EQ(Engine(as_sampler.engine), Engine(1));
    std::unique_ptr<Model> copy(source->clone());
    EXPECT_EQ(dynamic_cast<const RandomSampler&>(*copy).engine, source->engine);
}

TEST(SamplerState, EqualityLooksAtEveryStoredSetting) {
    const std::vector<float> even{0.5f, 0.5f};
    RandomSampler r1(new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 2, 0, 2, "mc", "gini"), 2, even, 1, 1.0f);
    RandomSampler r2(new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 2, 0, 2, "mc", "gini"), 2, even, 1, 1.0f);
    EXPECT_TRUE(r1 == r2);
    r2.sampling_rate = 0.5f;
    EXPECT_FALSE(r1 == r2);
    // The rate goes back to its first value so that the seed is the sole difference in the next
    // check.
    r2.sampling_rate = 1.0f;
    r2.seed = 2;
    EXPECT_FALSE(r1 == r2);
    // The under- and over-samplers hold the same members but never compare equal.
    RandomUnderSampler u(new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 2, 0, 2, "mc", "gini"), 2, even, 1);
    RandomOverSampler o(new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 2, 0, 2, "mc", "gini"), 2, even, 1);
    EXPECT_FALSE(static_cast<const Model&>(u) == o);
    EXPECT_FALSE(static_cast<const Model&>(o) == u);
    EXPECT_NE(u.get_struct_pack_id(), o.get_struct_pack_id());
}

// ---- the factory ---------------------------------------------------------------------------

TEST(SamplerFactory, TheMethodChoosesTheClass) {
    const auto input = layout(R"(numerical: ["a", "b"])");
    const std::string tree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
        hoeffding_classifier_config { delta: 0.01 n_classes: 3 split_method: "gini" leaf_pred_method: "mc" } })";
    // desired_dist has four entries for three classes: the factory passes on the first three and
    // the 9 is dropped. The constructor itself refuses a list longer than n_classes.
    const auto build = [&](const std::string& method) {
        return modelFromConfig(std::nullopt,
                               model_list(R"(model_configs { algorithm: "RandomSampler" random_sampler_config {
                   n_classes: 3 desired_dist: [0.2, 0.3, 0.5, 9] sampling_method: ")" +
                                          method + R"(" sampling_rate: 0.7 seed: 4 } })" + tree),
                               input);
    };
    const auto under = build("under");
    const auto* u = dynamic_cast<const RandomUnderSampler*>(under.get());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->desired_dist, (std::vector<float>{0.2f, 0.3f, 0.5f}));
    EXPECT_EQ(u->seed, 4);
    EXPECT_NE(dynamic_cast<const HoeffdingTreeClassifier*>(u->child.get()), nullptr);
    EXPECT_EQ(under->get_dimensions().numeric_count, 2);
    EXPECT_NE(dynamic_cast<const RandomOverSampler*>(build("over").get()), nullptr);
    // The method is matched with its case, so "Under" does not give the under-sampler. These
    // texts, the empty one included, lead to the plain sampler instead of an error.
    for (const std::string other : {"", "Under", "rate"}) {
        const auto made = build(other);
        const auto* r = dynamic_cast<const RandomSampler*>(made.get());
        ASSERT_NE(r, nullptr) << other;
        EXPECT_FLOAT_EQ(r->sampling_rate, 0.7f);
    }
    // A negative share is refused like a short list.
    EXPECT_THROW(modelFromConfig(std::nullopt,
                                 model_list(R"(model_configs { algorithm: "RandomSampler" random_sampler_config {
                   n_classes: 2 desired_dist: [0.5, -0.5] sampling_method: "over" } })" + tree),
                                 input),
                 std::invalid_argument);
    // Extra shares are cut, but missing ones are not filled in, so two shares for three classes
    // are refused.
    EXPECT_THROW(modelFromConfig(std::nullopt,
                                 model_list(R"(model_configs { algorithm: "RandomSampler" random_sampler_config {
                   n_classes: 3 desired_dist: [0.5, 0.5] sampling_method: "under" } })" + tree),
                                 input),
                 std::invalid_argument);
}

}  // namespace
