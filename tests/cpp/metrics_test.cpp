/*
 * Tests the windowed metrics through the calls their owners make: update() with a label and a
 * model output, get(), and the stored form. Accuracy and the averaged errors restart when read,
 * while AUC keeps its window, so the tests read twice to tell the two apart. Tables of small cases
 * give expected values that can be worked out by hand, and NaN, out-of-range labels and windows of
 * size 0 cover the edges. Several tests look at public members to check the state behind a result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/metrics/metric.hpp"
#include "common/metrics/windowed_accuracy.hpp"
#include "common/metrics/windowed_auc.hpp"
#include "common/metrics/windowed_error.hpp"
#include "hex_bytes.hpp"
#include "mutation.hpp"

namespace {

using namespace ko::algo::metrics;

using ko::testing::hex;

// The error and AUC tests feed the metrics with this; no class probabilities are set.
output::Output scored(float score) {
    output::Output o;
    o.set_score(score);
    return o;
}

// The position in the list is the class number.
output::Output probabilities(std::initializer_list<float> p) {
    output::Output o;
    for (float v : p) o.add_class_probabilities(v);
    return o;
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares as owners do, through the base.
bool equal(const Metric& a, const Metric& b) { return a == b; }

// ---- stored form ---------------------------------------------------------------------

struct StoredCase {
    // make returns a new metric on each call, so no case sees another's state; bytes is the
    // expected serialize() result as spaced hex pairs.
    const char* name;
    std::function<std::unique_ptr<Metric>()> make;
    const char* bytes;
};

const StoredCase kStored[] = {
    {"WindowedAccuracy",
     [] {
         // Set directly and to different values, so that swapping the two members would change the
         // bytes.
         auto m = std::make_unique<WindowedAccuracy>();
         m->count = 3;
         m->correct = 2;
         return m;
     },
     "91 48 03 f9 04 fd 01 04 ff 00 03 00 00 00 02 00 00 00 00 00 00 00"},
    {"WindowedMAE",
     [] {
         // One error of |1 - 2.5| = 1.5.
         auto m = std::make_unique<WindowedMAE>();
         m->update(1.0f, scored(2.5f));
         return m;
     },
     "11 77 d9 3c 04 fd 01 11 fc 85 00 01 00 00 00 00 00 c0 3f"},
    {"WindowedMSE",
     [] {
         // One squared error of (3 - 1)^2 = 4.
         auto m = std::make_unique<WindowedMSE>();
         m->update(3.0f, scored(1.0f));
         return m;
     },
     "4d 66 54 7d 04 fd 01 11 fc 86 00 01 00 00 00 00 00 80 40"},
    {"WindowedRMSE", [] { return std::make_unique<WindowedRMSE>(); },
     "11 4c 22 4e 04 fd 01 11 ff 00 00 00 00 00 00 00 00 00"},
    {"WindowedAUC", [] { return std::make_unique<WindowedAUC>(); },
     "4f 8b 01 89 04 fd 04 04 fc 87 00 e8 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
};

// A round trip alone would not notice a changed member order or width, since writer and reader
// would change together; the fixed bytes do.
TEST(MetricStored, BytesAreExact) {
    for (const auto& c : kStored) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(c.make()->serialize()), c.bytes);
    }
}

// The window's pairs do not survive storing, so the count of positives has to start at 0 too. Had
// the 3 been carried over, it would no longer match the two pairs added below, whose one positive
// outranks the one negative for an area of 1.
TEST(MetricStored, LoadedAUCStartsWithAnEmptyConsistentWindow) {
    WindowedAUC m;
    for (float s : {0.9f, 0.8f, 0.7f}) m.update(1.0f, scored(s));
    auto back = Metric::deserialize(m.serialize());
    auto& auc = dynamic_cast<WindowedAUC&>(*back);
    EXPECT_EQ(auc.positives, 0u);
    EXPECT_EQ(auc.window_size, 1000u);
    auc.update(1.0f, scored(0.9f));
    auc.update(0.0f, scored(0.1f));
    EXPECT_FLOAT_EQ(auc.get(), 1.0f);
}


// ---- accuracy ----------------------------------------------------------------------

TEST(WindowedAccuracy, ComparesTheFirstLargestProbabilityWithTheTruncatedLabel) {
    // For {0.2, 0.5, 0.5} the predicted class is 1, the first of the tied entries: label 1.0 is a
    // hit, while 2.9 becomes 2 and misses. Converting NaN or 3e9 to a 32-bit integer is undefined
    // in C++, so such labels have to come out as plain misses.
    const struct {
        const char* name;
        std::initializer_list<float> probabilities;
        float label;
        bool correct;
    } cases[] = {
        {"tie: the first maximum wins", {0.2f, 0.5f, 0.5f}, 1.0f, true},
        {"label truncated to 2", {0.2f, 0.5f, 0.5f}, 2.9f, false},
        {"negative label truncated toward zero", {0.7f, 0.3f}, -0.5f, true},
        {"empty list predicts class 0", {}, 0.0f, true},
        {"one entry predicts class 0", {0.1f}, 0.0f, true},
        {"NaN entry never becomes the maximum", {0.1f, kNaN, 0.3f}, 2.0f, true},
        {"NaN label is no class", {1.0f}, kNaN, false},
        {"label beyond the 32-bit range", {1.0f}, 3e9f, false},
        {"label below the 32-bit range", {1.0f}, -3e9f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowedAccuracy m;
        output::Output o;
        for (float p : c.probabilities) o.add_class_probabilities(p);
        m.update(c.label, o);
        // A label that can match no class still counts as an observation and lowers the share.
        EXPECT_EQ(m.count, 1);
        EXPECT_EQ(m.correct, c.correct ? 1u : 0u);
    }
}

TEST(WindowedAccuracy, ReadReturnsTheShareAndRestarts) {
    WindowedAccuracy m;
    // Nothing seen yet gives 0, not the NaN of 0 / 0.
    EXPECT_EQ(m.get(), 0.0f);
    m.update(1.0f, probabilities({0.2f, 0.5f, 0.5f}));
    m.update(2.9f, probabilities({0.2f, 0.5f, 0.5f}));
    // One hit in two gives 0.5. That read clears the counts, so the next one returns 0.
    EXPECT_EQ(m.get(), 0.5f);
    EXPECT_EQ(m.get(), 0.0f);
    EXPECT_EQ(m.count, 0);
}

// ---- averaged errors ----------------------------------------------------------------

TEST(WindowedError, AveragesTheErrorsSinceTheLastRead) {
    // MAE: (|0 - 1| + |3 - 0|) / 2 = 2, where signed errors would partly cancel to 1. MSE: (9 +
    // 16) / 2 = 12.5, and RMSE takes the root of that mean, about 3.54.
    const struct {
        const char* name;
        std::function<std::unique_ptr<Metric>()> make;
        std::vector<std::pair<float, float>> label_score;
        float expected;
    } cases[] = {
        {"MAE of -1 and 3", [] { return std::make_unique<WindowedMAE>(); }, {{0.0f, 1.0f}, {3.0f, 0.0f}}, 2.0f},
        {"MSE of 3 and 4", [] { return std::make_unique<WindowedMSE>(); }, {{3.0f, 0.0f}, {0.0f, 4.0f}}, 12.5f},
        {"RMSE of 3 and 4", [] { return std::make_unique<WindowedRMSE>(); }, {{3.0f, 0.0f}, {0.0f, 4.0f}},
         std::sqrt(12.5f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = c.make();
        EXPECT_EQ(m->get(), 0.0f);
        for (auto [label, score] : c.label_score) m->update(label, scored(score));
        EXPECT_FLOAT_EQ(m->get(), c.expected);
        EXPECT_EQ(m->get(), 0.0f);
    }
}

TEST(WindowedError, EqualityNeedsTheSameClassAndMembers) {
    WindowedMSE mse;
    WindowedRMSE rmse;
    // Both are new and empty, so only the class can tell them apart.
    EXPECT_FALSE(equal(mse, rmse));
    EXPECT_FALSE(equal(rmse, WindowedAccuracy()));
    WindowedMSE other;
    EXPECT_TRUE(equal(mse, other));
    other.update(1.0f, scored(0.0f));
    EXPECT_FALSE(equal(mse, other));
    // A stored NaN equals the same NaN, and nothing else.
    mse.sum = kNaN;
    // Comparing the floats with == would fail here, as NaN is unequal to itself even within one
    // object.
    EXPECT_TRUE(equal(mse, mse));
    WindowedMSE number;
    number.sum = 1.0f;
    EXPECT_FALSE(equal(mse, number));
}

// ---- AUC ----------------------------------------------------------------------------------

TEST(WindowedAUC, AreaUnderTheCurveOfTheWindow) {
    // The area is the share of positive-negative pairs in which the positive scores higher, a tie
    // counting one half. In "ranked pairs" 0.9 beats both negatives and 0.7 beats only 0.1: 3 of
    // 4. In "ties among several" each positive ties with 0.5 and beats 0.2: 2 * 1.5 / 4 = 0.75.
    // With one class missing there are no pairs, and the result is 0.
    const struct {
        const char* name;
        std::vector<std::pair<float, float>> score_label;
        float expected;
    } cases[] = {
        {"ranked pairs", {{0.9f, 1}, {0.8f, 0}, {0.7f, 1}, {0.1f, 0}}, 0.75f},
        {"tie counts one half", {{0.5f, 1}, {0.5f, 0}}, 0.5f},
        {"ties among several", {{0.5f, 1}, {0.5f, 1}, {0.5f, 0}, {0.2f, 0}}, 0.75f},
        {"only positives", {{0.9f, 1}, {0.1f, 1}}, 0.0f},
        {"only negatives", {{0.9f, 0}, {0.1f, 0}}, 0.0f},
        {"1.7 is positive, 0.9 negative", {{0.9f, 1.7f}, {0.1f, 0.9f}}, 1.0f},
        {"NaN label is negative", {{0.9f, 1}, {0.1f, kNaN}}, 1.0f},
        {"empty", {}, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowedAUC m;
        for (auto [score, label] : c.score_label) m.update(label, scored(score));
        EXPECT_FLOAT_EQ(m.get(), c.expected);
        EXPECT_FLOAT_EQ(m.get(), c.expected);  // reading changes nothing
    }
}

TEST(WindowedAUC, KeepsOnlyTheLastWindowSizePairs) {
    WindowedAUC m;
    m.update(1.0f, scored(0.0f));  // a positive ranked last; gone after 1000 more
    // Adds 500 positives at score 1 and 500 negatives at score 0. The first positive ties with
    // those negatives, so if it stayed the area would be about 0.999 instead of 1.
    for (int i = 0; i < 1000; ++i) m.update(static_cast<float>(i % 2), scored(static_cast<float>(i % 2)));
    EXPECT_EQ(m.window.size(), 1000u);
    EXPECT_EQ(m.sorted_window.size(), 1000u);
    // Would be 501 if dropping the first pair did not lower the count.
    EXPECT_EQ(m.positives, 500u);
    EXPECT_FLOAT_EQ(m.get(), 1.0f);
}

TEST(WindowedAUC, NaNScoresKeepTheWindowsInStep) {
    WindowedAUC m(1, 3);
    // Every third score is NaN, which has no place in a sorted order, so finding the pair to drop
    // is the hard part. The last three scores are 4.25, NaN and 4.75, so a NaN is still in the
    // window when it is read.
    for (int i = 0; i < 20; ++i) m.update(static_cast<float>(i % 2), scored(i % 3 == 0 ? kNaN : 0.25f * i));
    EXPECT_EQ(m.window.size(), 3u);
    EXPECT_EQ(m.sorted_window.size(), 3u);
    const float auc = m.get();
    // The value with a NaN in the window is left open; only a number outside 0 to 1 fails.
    EXPECT_TRUE(std::isnan(auc) || (auc >= 0.0f && auc <= 1.0f));
}

TEST(WindowedAUC, ZeroWindowNeverDropsFromAnEmptyWindow) {
    WindowedAUC m(1, 0);
    for (int i = 0; i < 3; ++i) m.update(1.0f, scored(0.5f));
    // The newest pair stays even with size 0, and each update replaces the one before.
    EXPECT_EQ(m.window.size(), 1u);
    EXPECT_EQ(m.positives, 1u);
}

TEST(WindowedAUC, EqualityLooksAtWindowSizeAndPositivesOnly) {
    WindowedAUC a, b;
    a.update(1.0f, scored(0.9f));
    b.update(1.0f, scored(0.1f));
    b.pos_label = 7;
    // The scores and pos_label differ, but both have window size 1000 and one positive.
    EXPECT_TRUE(equal(a, b));
    EXPECT_FALSE(equal(a, WindowedAUC(1, 10)));
    EXPECT_FALSE(equal(a, WindowedAccuracy()));
    // Unlike a stored and loaded metric, a clone keeps the pairs in both windows.
    auto copy = a.clone();
    auto& c = dynamic_cast<WindowedAUC&>(*copy);
    EXPECT_EQ(c.window.size(), 1u);
    EXPECT_EQ(c.sorted_window.size(), 1u);
}

// What the constructor takes also loads: a window of 0 keeps the latest pair.
TEST(WindowedAUC, ZeroWindowLoadsAndGoesOn) {
    WindowedAUC m(1, 0);
    const std::string fresh = m.serialize();
    auto back = Metric::deserialize(fresh);
    EXPECT_TRUE(equal(*back, m));
    EXPECT_EQ(back->serialize(), fresh);
    auto& auc = dynamic_cast<WindowedAUC&>(*back);
    EXPECT_EQ(auc.window_size, 0u);
    for (float s : {0.9f, 0.1f, 0.7f}) {
        auc.update(1.0f, scored(s));
        auc.update(0.0f, scored(s));
        EXPECT_EQ(auc.window.size(), 1u);
        EXPECT_EQ(auc.sorted_window.size(), 1u);
        // The one pair left is of a single class, so the area is 0 after each round.
        EXPECT_EQ(auc.get(), 0.0f);
    }
    auto again = Metric::deserialize(auc.serialize());
    EXPECT_EQ(dynamic_cast<WindowedAUC&>(*again).window_size, 0u);
    // Whatever bytes the callback is handed, a metric that loads from them must also take updates,
    // be read, and write a form that loads again.
    ko::testing::expect_mutations_safe(fresh, [](std::string& b) {
        auto loaded = Metric::deserialize(b);
        // Labels alternate and the scores repeat seven values from 0 to 0.6, so ties and both
        // classes occur.
        for (int i = 0; i < 30; ++i)
            loaded->update(static_cast<float>(i % 2), scored(0.1f * static_cast<float>(i % 7)));
        (void)loaded->get();
        Metric::deserialize(loaded->serialize());
    }, 1500);
}

}  // namespace
