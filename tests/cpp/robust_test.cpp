// The robust scaler: quantile estimates, scaling, and what equality compares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "preprocess/robust.hpp"

namespace {

input_data values(std::vector<float> v) {
    input_data r;
    r.numeric = std::move(v);
    return r;
}

// The 2001 values are 0 to 2000, so the true quartiles are 500, 1000 and 1500, and 1250 should
// scale to (1250 - 1000) / 1000 = 0.25. The fixed shuffle seed keeps the arrival order, and with
// it the streaming estimates, the same from run to run with one standard library.
TEST(RobustScaler, QuantilesOfAShuffledRange) {
    std::vector<float> stream(2001);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<float>(i);
    std::shuffle(stream.begin(), stream.end(), std::mt19937(3));
    RobustScaler s(1);
    for (float x : stream) {
        input_data r = values({x});
        s.learn_one(r);
    }
    EXPECT_NEAR(s.lower_quartile(0), 500.0f, 20.0f);
    EXPECT_NEAR(s.median(0), 1000.0f, 20.0f);
    EXPECT_NEAR(s.upper_quartile(0), 1500.0f, 20.0f);
    const float iqr = s.upper_quartile(0) - s.lower_quartile(0);
    input_data r = values({1250.0f});
    s.transform_one(r);
    // This comparison uses the scaler's own estimates and so checks the formula tightly; the next
    // one allows for the estimates being a little off.
    EXPECT_FLOAT_EQ(r.numeric[0], (1250.0f - s.median(0)) / iqr);
    EXPECT_NEAR(r.numeric[0], 0.25f, 0.03f);
}

TEST(RobustScaler, ZeroUntilTheQuartilesPartAndForConstantFeatures) {
    RobustScaler s(2);
    input_data fresh = values({5.0f, -3.0f});
    s.transform_one(fresh);
    EXPECT_EQ(fresh.numeric, (std::vector<float>{0.0f, 0.0f}));
    // Five samples only fill the markers: Q1 = Q3 on every feature.
    for (int i = 0; i < 5; ++i) {
        // learn_one rewrites the record it is given: the values 0, 1, 4, 9, 16 differ, yet come
        // back as 0 because the quartiles still coincide.
        input_data r = values({static_cast<float>(i * i), 7.0f});
        s.learn_one(r);
        EXPECT_EQ(r.numeric, (std::vector<float>{0.0f, 0.0f})) << i;
    }
    for (int i = 5; i < 40; ++i) {
        input_data r = values({static_cast<float>(i % 9), 7.0f});
        s.learn_one(r);
        EXPECT_EQ(r.numeric[1], 0.0f);  // constant: iqr stays 0
    }
    EXPECT_NE(s.upper_quartile(0) - s.lower_quartile(0), 0.0f);
}

TEST(RobustScaler, NaNSpreadsThroughTheFormula) {
    RobustScaler s(1);
    // Eight samples go past the five that only fill the markers, so the quartiles can part and the
    // scaler applies its formula instead of answering 0.
    for (float x : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f}) {
        input_data r = values({x});
        s.learn_one(r);
    }
    input_data r = values({NAN});
    s.transform_one(r);
    EXPECT_TRUE(std::isnan(r.numeric[0]));
}

TEST(RobustScaler, EqualityComparesTheEstimators) {
    RobustScaler a(2), b(2);
    EXPECT_TRUE(a == b);
    for (int i = 0; i < 12; ++i) {
        // Two separate records are needed because learn_one changes its argument in place; a
        // shared one would hand b the values a had already scaled.
        input_data ra = values({static_cast<float>(i), 1.0f});
        input_data rb = values({static_cast<float>(i), 1.0f});
        a.learn_one(ra);
        b.learn_one(rb);
    }
    EXPECT_TRUE(a == b);
    input_data more = values({100.0f, 1.0f});
    b.learn_one(more);
    EXPECT_FALSE(a == b) << "scalers of one width that learned different values";
    EXPECT_FALSE(RobustScaler(2) == RobustScaler(3));
}

TEST(RobustScaler, CopiedEstimatorsLearnOnTheirOwn) {
    QuartileEstimators a(2);
    // Even values go to feature 0 and odd ones to feature 1, six samples for each, one more than
    // filling the markers takes.
    for (int i = 0; i < 12; ++i) a.learn(static_cast<std::size_t>(i % 2), static_cast<float>(i));
    QuartileEstimators b(a);
    EXPECT_TRUE(a == b);
    EXPECT_EQ(b.archive(), a.archive());
    b.learn(0, 100.0f);
    EXPECT_FALSE(a == b) << "a copy shares no estimator with its source";
    QuartileEstimators c;
    EXPECT_EQ(c.width(), 0u);
    c = a;
    EXPECT_TRUE(c == a);
    const auto median = QuartileEstimators::Quartile::median;
    EXPECT_FLOAT_EQ(c.estimate(median, 1), a.estimate(median, 1));
    QuartileEstimators moved(std::move(c));
    EXPECT_TRUE(moved == a);
    EXPECT_EQ(c.width(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from object reads as no features
    EXPECT_TRUE(c == QuartileEstimators());
    c = moved;
    EXPECT_TRUE(c == a);
}

TEST(RobustScaler, RefusesWiderRecordsAndANegativeWidth) {
    RobustScaler s(2);
    input_data wide = values({1.0f, 2.0f, 3.0f});
    EXPECT_THROW(s.learn_one(wide), std::invalid_argument);
    // The refusal must come before the in-place scaling starts, so that the caller's record is
    // still as it was.
    EXPECT_EQ(wide.numeric, (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_THROW(RobustScaler(-1), std::length_error);
}

}  // namespace
