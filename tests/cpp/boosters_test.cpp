// The windowed boosters: what is specific to them beyond the contract suite.
// Both boosters share the window scheme, so its cases run over both.

#include <gtest/gtest.h>

#if KOLVANE_WITH_XGBOOST && KOLVANE_WITH_LIGHTGBM

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/lightgbm/lgbm.hpp"
#include "algorithms/xgboost/xgboost.hpp"
#include "catalogue/model_factory.hpp"
#include "common/interrupt.hpp"
#include "common/persist/persist.hpp"
#include "config_text.hpp"
#include "output.pb.h"

namespace {

float fraction(float x) { return x - std::floor(x); }

// Three features; three classes that follow the first two.
input_data row(std::size_t i, int classes = 3) {
    const auto x = static_cast<float>(i);
    const float a = fraction(0.37f * x + 0.05f);
    const float b = fraction(0.71f * x + 0.2f);
    input_data r;
    r.numeric = {a, b, fraction(0.13f * x)};
    r.label = classes == 3 ? (a > 0.6f ? 2.0f : a + b > 0.8f ? 1.0f : 0.0f) : (a + b > 1.0f ? 1.0f : 0.0f);
    return r;
}

struct Settings {
    int32_t n_classes = 3;
    float learning_rate = 0.3f;
    int32_t max_depth = 3;
    int32_t max_window = 16;
    int32_t min_window = 4;
    int32_t max_buffer = 1000;
    int32_t pre_train = 0;
    bool drift = false;
    bool updater = false;
    int32_t trees = 1;
    float percent = 0.0f;
};

template <class B>
std::unique_ptr<B> make(const Settings& s) {
    if constexpr (std::is_same_v<B, AdaptiveXGBoost>)
        return std::make_unique<B>(s.n_classes, 3, s.learning_rate, s.max_depth, s.max_window, s.min_window,
                                   s.max_buffer, s.pre_train, s.drift, s.updater, s.trees, s.percent);
    else
        return std::make_unique<B>(s.n_classes, 3, s.learning_rate, s.max_depth, s.max_window, s.min_window,
                                   s.max_buffer, s.pre_train, s.drift, s.updater, s.trees);
}

std::string outputs(Model& m, std::size_t from, std::size_t n) {
    std::string out;
    for (std::size_t i = from; i < from + n; ++i) {
        output::Output o;
        m.predict_one(row(i), o);
        out += o.SerializeAsString();
    }
    return out;
}

// The fewest rounds per mini-batch a booster takes: without rounds it would
// never learn.
template <class B>
constexpr int32_t kFewestTrees = 1;

template <class B>
class Boosters : public ::testing::Test {};
using BoosterTypes = ::testing::Types<AdaptiveXGBoost, AdaptiveLGBM>;
TYPED_TEST_SUITE(Boosters, BoosterTypes);

// The records after which each mini-batch is trained.
TYPED_TEST(Boosters, WindowsDoubleUpToTheMaximum) {
    const struct {
        int32_t min_window, max_window;
        std::vector<std::size_t> batch_ends;
    } cases[] = {
        {4, 16, {4, 12, 28, 44, 60}},  // windows of 4, 8, 16, 16, 16
        {0, 10, {10, 20, 30, 40}},     // no minimum: every window is the maximum
        {5, 5, {5, 10, 15}},
    };
    for (const auto& c : cases) {
        Settings s;
        s.min_window = c.min_window;
        s.max_window = c.max_window;
        s.trees = kFewestTrees<TypeParam>;
        auto m = make<TypeParam>(s);
        std::vector<std::size_t> ends;
        for (std::size_t i = 0; i < c.batch_ends.back(); ++i) {
            const int32_t before = m->batch_count;
            m->learn_one(row(i));
            if (m->batch_count != before) ends.push_back(i + 1);
        }
        EXPECT_EQ(ends, c.batch_ends) << c.min_window << " to " << c.max_window;
        EXPECT_TRUE(m->y_buffer.empty());
    }
}

// A drift resets the window but not the buffer: the 8 rows that are then
// buffered train as one mini-batch, of which only the new window's 2 rows are
// dropped; the doubled window of 4 trains again on the remaining 6.
TYPED_TEST(Boosters, ADriftLeavesTheBufferedRowsToTheResetWindow) {
    Settings s;
    s.min_window = 2;
    s.max_window = 16;
    s.trees = kFewestTrees<TypeParam>;
    auto m = make<TypeParam>(s);
    for (std::size_t i = 0; i < 7; ++i) {
        const input_data r = row(100 + i);
        m->x_buffer.insert(m->x_buffer.end(), r.numeric.begin(), r.numeric.end());
        m->y_buffer.push_back(r.label);
    }
    m->window_size = 2;  // as a drift leaves it
    m->dynamic_window_size = 2;
    m->learn_one(row(7));
    EXPECT_EQ(m->batch_count, 2);
    EXPECT_EQ(m->y_buffer.size(), 2u);
    EXPECT_EQ(m->x_buffer.size(), 6u);
    EXPECT_EQ(m->window_size, 8);
}

// max_buffer 5, pre_train 2: batches 1-2 train the main booster, 3-4 both,
// 5 the temporary one, which then replaces the main one with a window reset;
// the count of batches starts again, so the booster that took over goes on
// learning, and the next replacement comes 5 batches later.
TYPED_TEST(Boosters, TheTemporaryBoosterTakesOverAtMaxBufferAndGoesOnLearning) {
    Settings s;
    s.min_window = 50;
    s.max_window = 50;
    s.max_buffer = 5;
    s.pre_train = 2;
    s.trees = 1;
    auto m = make<TypeParam>(s);
    std::vector<bool> temp_after_batch;
    std::vector<int32_t> rounds_after_batch, count_after_batch;
    for (std::size_t i = 0; i < 12 * 50; ++i) {
        m->learn_one(row(i));
        if (m->y_buffer.empty()) {
            temp_after_batch.push_back(static_cast<bool>(m->temp_booster));
            rounds_after_batch.push_back(m->boosted_rounds());
            count_after_batch.push_back(m->batch_count);
        }
    }
    EXPECT_EQ(temp_after_batch,
              (std::vector<bool>{false, false, true, true, false, false, false, true, true, false, false, false}));
    EXPECT_EQ(count_after_batch, (std::vector<int32_t>{1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2}));
    // The booster that took over trained batches 3 to 5 and goes on from there.
    EXPECT_EQ(rounds_after_batch, (std::vector<int32_t>{1, 2, 3, 4, 3, 4, 5, 6, 7, 3, 4, 5}));
    EXPECT_EQ(m->window_size, 50);
}

// A state stored while the count of batches never started again holds a count
// past max_buffer: it loads, and the next batch replaces the main booster and
// starts the count again.
TYPED_TEST(Boosters, AStoredCountPastMaxBufferStartsAgainAtTheNextBatch) {
    Settings s;
    s.min_window = 50;
    s.max_window = 50;
    s.max_buffer = 5;
    s.pre_train = 2;
    auto m = make<TypeParam>(s);
    for (std::size_t i = 0; i < 3 * 50; ++i) m->learn_one(row(i));
    m->batch_count = 9;
    std::unique_ptr<Model> loaded = Model::deserialize(m->serialize());
    auto& old = dynamic_cast<TypeParam&>(*loaded);
    for (std::size_t i = 150; i < 200; ++i) old.learn_one(row(i));
    EXPECT_EQ(old.batch_count, 0);
    EXPECT_FALSE(old.temp_booster);
    EXPECT_EQ(old.boosted_rounds(), 2);  // the temporary booster of batches 3 and 4
    for (std::size_t i = 200; i < 250; ++i) old.learn_one(row(i));
    EXPECT_EQ(old.batch_count, 1);
    EXPECT_EQ(old.boosted_rounds(), 3);
}

// A booster that exists goes on boosting: the rounds a mini-batch adds fit
// what the booster still gets wrong, from where it stands and without a
// class prior of their own. Learning the same rows twice, 2 rounds a time,
// gives the booster that learns them once in 4 rounds.
TYPED_TEST(Boosters, AMiniBatchAddsTheNextRoundsOfTheSameModel) {
    Settings s;
    s.min_window = 60;
    s.max_window = 60;
    s.trees = 2;
    auto twice = make<TypeParam>(s);
    s.trees = 4;
    auto once = make<TypeParam>(s);
    for (std::size_t i = 0; i < 60; ++i) {
        twice->learn_one(row(i));
        once->learn_one(row(i));
    }
    for (std::size_t i = 0; i < 60; ++i) twice->learn_one(row(i));
    ASSERT_EQ(twice->boosted_rounds(), 4);
    ASSERT_EQ(once->boosted_rounds(), 4);
    for (std::size_t i = 500; i < 530; ++i) {
        const auto a = twice->predict_one_proba(row(i).numeric);
        const auto b = once->predict_one_proba(row(i).numeric);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-5) << "row " << i << ", class " << k;
    }
}

// Stops the work at interruption point number `stop_at` (counting from 1)
// after `passed` was reset; 0 never stops.
int stop_at = 0;
int passed = 0;
void count_and_stop() {
    if (++passed == stop_at) throw ko::interrupted{};
}

// Installs count_and_stop for the life of the scope.
struct Interrupting {
    Interrupting() { ko::set_interrupt_check(&count_and_stop); }
    ~Interrupting() {
        ko::set_interrupt_check(nullptr);
        stop_at = 0;
    }
};

// A learning step stopped between two rounds (Ctrl-C) leaves the model as it
// was: the same bytes, the same predictions, and the record can be learned
// again, after which the model is the one that learned it in one go. Checked
// at the first, a middle and the last round of each window: with and without
// refreshing (refitting) the trees, with the temporary booster training, at
// the replacement of the main booster, and with drift detection.
TYPED_TEST(Boosters, AnInterruptedStepLeavesTheModelAsItWas) {
    const Interrupting interrupting;
    for (const bool updater : {false, true}) {
        SCOPED_TRACE(updater ? "trees refreshed" : "trees added");
        Settings s;
        s.min_window = 40;
        s.max_window = 40;
        s.trees = 3;
        s.updater = updater;
        s.percent = 1.0f;
        s.max_buffer = 3;  // batch 1 trains the main booster, 2 both, 3 replaces the main one
        s.pre_train = 1;
        s.drift = true;
        auto m = make<TypeParam>(s);
        for (std::size_t i = 0; i < 4 * 40; ++i) {
            const input_data r = row(i);
            if (i % 40 != 39) {
                m->learn_one(r);
                continue;
            }
            SCOPED_TRACE("batch " + std::to_string(i / 40 + 1));
            const std::string before = m->serialize();
            const std::string predictions = outputs(*m, 500, 10);
            std::unique_ptr<Model> whole(m->clone());
            passed = 0;
            whole->learn_one(r);
            const int points = passed;
            ASSERT_GT(points, 2);
            for (const int at : {1, points / 2, points}) {
                SCOPED_TRACE("stopped at point " + std::to_string(at) + " of " + std::to_string(points));
                std::unique_ptr<Model> copy(m->clone());
                passed = 0;
                stop_at = at;
                EXPECT_THROW(copy->learn_one(r), ko::interrupted);
                stop_at = 0;
                EXPECT_EQ(copy->serialize(), before);
                EXPECT_EQ(outputs(*copy, 500, 10), predictions);
                EXPECT_TRUE(*copy == *m);
                copy->learn_one(r);
                EXPECT_EQ(copy->serialize(), whole->serialize());
                EXPECT_EQ(outputs(*copy, 500, 10), outputs(*whole, 500, 10));
            }
            m->learn_one(r);
            EXPECT_EQ(m->serialize(), whole->serialize());
        }
        EXPECT_EQ(m->batch_count, 1);
    }
}

TYPED_TEST(Boosters, AFreshModelPredictsZeros) {
    auto m = make<TypeParam>(Settings{});
    output::Output o;
    m->predict_one(row(0), o);
    EXPECT_EQ(o.score(), 0.0f);
    EXPECT_EQ(o.class_probabilities_size(), 3);
    for (float p : o.class_probabilities()) EXPECT_EQ(p, 0.0f);
    EXPECT_EQ(o.predicted_class(), 0);
}

// Probabilities that meta-models can average: they sum to 1, the score is
// class 1's and the class is the most probable one.
TYPED_TEST(Boosters, PredictionsAreProbabilities) {
    Settings s;
    s.min_window = 60;
    s.max_window = 60;
    s.trees = 5;
    auto m = make<TypeParam>(s);
    for (std::size_t i = 0; i < 120; ++i) m->learn_one(row(i));
    for (std::size_t i = 200; i < 220; ++i) {
        output::Output o;
        m->predict_one(row(i), o);
        ASSERT_EQ(o.class_probabilities_size(), 3);
        const auto& p = o.class_probabilities();
        EXPECT_NEAR(std::accumulate(p.begin(), p.end(), 0.0f), 1.0f, 1e-5f);
        EXPECT_EQ(o.score(), p[1]);
        const auto best = std::max_element(p.begin(), p.end()) - p.begin();
        EXPECT_NEAR(p[o.predicted_class()], p[static_cast<int>(best)], 1e-6f);
    }
}

TYPED_TEST(Boosters, SettingsThatCannotWorkAreRefused) {
    const auto refused = [](auto edit) {
        Settings s;
        edit(s);
        return [s] { make<TypeParam>(s); };
    };
    EXPECT_THROW(refused([](Settings& s) { s.n_classes = 1; })(), std::invalid_argument);
    EXPECT_THROW(refused([](Settings& s) { s.n_classes = 0; })(), std::invalid_argument);
    EXPECT_THROW(refused([](Settings& s) { s.min_window = 0, s.max_window = 0; })(), std::invalid_argument);
    EXPECT_THROW(refused([](Settings& s) { s.min_window = -3, s.max_window = -1; })(), std::invalid_argument);
    EXPECT_THROW(refused([](Settings& s) { s.trees = -1; })(), std::invalid_argument);
    EXPECT_NO_THROW(refused([](Settings& s) { s.min_window = 0, s.max_window = 1; })());
    if constexpr (std::is_same_v<TypeParam, AdaptiveXGBoost>) {
        EXPECT_THROW(refused([](Settings& s) { s.percent = 1.5f; })(), std::invalid_argument);
        EXPECT_THROW(refused([](Settings& s) { s.percent = -0.1f; })(), std::invalid_argument);
    }
}

// Booster settings that would let the first full window wedge the model (the
// library refuses them, or its booster cannot predict, save or copy): refused
// at construction, naming the setting. The others learn, predict, save, load
// and copy.
TYPED_TEST(Boosters, BoosterSettingsThatWouldWedgeItAreRefusedByName) {
    constexpr bool xgb = std::is_same_v<TypeParam, AdaptiveXGBoost>;
    const struct {
        const char* what;
        void (*edit)(Settings&);
        const char* setting;  // named by the refusal; nullptr: accepted
    } cases[] = {
        {"no rounds", [](Settings& s) { s.trees = 0; }, "trees_per_train must be in [1, 4096], got 0"},
        {"a rate of 0", [](Settings& s) { s.learning_rate = 0.0f; },
         "learning_rate must be a finite number above 0, got 0"},
        {"a negative rate", [](Settings& s) { s.learning_rate = -0.1f; }, "learning_rate"},
        {"a NaN rate", [](Settings& s) { s.learning_rate = std::nanf(""); }, "learning_rate"},
        {"an infinite rate", [](Settings& s) { s.learning_rate = std::numeric_limits<float>::infinity(); },
         "learning_rate must be a finite number above 0, got inf"},
        {"a negative pre_train", [](Settings& s) { s.pre_train = -1; }, "pre_train must be in [0, 2147483647], got -1"},
        {"no max_buffer: the booster of the last batch", [](Settings& s) { s.max_buffer = 0; }, nullptr},
        {"a depth of 0", [](Settings& s) { s.max_depth = 0; }, xgb ? "max_depth" : nullptr},
        {"a depth of -1", [](Settings& s) { s.max_depth = -1; }, xgb ? "max_depth" : nullptr},
        {"one round, a small rate, depth 1",
         [](Settings& s) { s.trees = 1, s.learning_rate = 1e-6f, s.max_depth = 1; }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;
        s.min_window = 8;
        s.max_window = 8;
        s.drift = true;  // learning predicts too
        c.edit(s);
        if (c.setting != nullptr) {
            try {
                make<TypeParam>(s);
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find(c.setting), std::string::npos) << e.what();
            }
            continue;
        }
        auto m = make<TypeParam>(s);
        for (std::size_t i = 0; i < 40; ++i) ASSERT_NO_THROW(m->learn_one(row(i))) << i;
        EXPECT_EQ(m->batch_count, s.max_buffer > 5 ? 5 : 0);
        EXPECT_GT(m->boosted_rounds(), 0);
        output::Output o;
        ASSERT_NO_THROW(m->predict_one(row(3), o));
        std::unique_ptr<Model> loaded = Model::deserialize(m->serialize());
        std::unique_ptr<Model> copy(m->clone());
        EXPECT_TRUE(*loaded == *m);
        EXPECT_TRUE(*copy == *m);
        EXPECT_EQ(outputs(*loaded, 500, 5), outputs(*m, 500, 5));
    }
}

// What the settings add up to in memory is bounded at construction: the values
// a window holds (largest window x (features + classes) <= 2^24), the nodes
// a booster may hold (<= 2^23) and LightGBM's histograms (numeric features x
// min(largest window, 256) <= 2^21 bins). Each product just past its limit is
// refused naming it, and just within it builds. The time of a learning step
// is not refused: steps of minutes build.
TYPED_TEST(Boosters, WhatOneStepMayHoldIsBounded) {
    constexpr bool xgb = std::is_same_v<TypeParam, AdaptiveXGBoost>;
    struct Case {
        const char* what;
        int32_t fields, classes, depth, max_window, min_window, max_buffer, pre_train, trees;
        const char* refusal;  // nullptr: builds
        bool updater = false;
    };
    const char* const values = "values, above the limit of 16777216";
    const char* const bins = "bins, above the limit of 2097152";
    const char* const nodes = "nodes, above the limit of 8388608";
    std::vector<Case> cases = {
        // 2^20 rows x (1 feature + 15 classes) = 2^24 values.
        {"values at the limit", 1, 15, 1, 1 << 20, 0, 1000, 0, 1, nullptr},
        {"one row more to hold", 1, 15, 1, (1 << 20) + 1, 0, 1000, 0, 1, values},
        {"a larger first window", 1, 15, 1, 1 << 19, (1 << 20) + 1, 1000, 0, 1, values},
        {"one class more to hold", 1, 16, 1, 1 << 20, 0, 1000, 0, 1, values},
        // Long steps: a window of 10,000 x 500 fields x 100 trees, on both
        // boosters, restarting from 1 row.
        {"a long step", 500, 2, 10, 10000, 1, 5, 2, 100, nullptr, true},
        {"a window of 2^16 x 64 fields x 4096 trees", 64, 2, 1, 1 << 16, 0, 1, 0, 4096, nullptr},
    };
    if constexpr (xgb) {
        cases.insert(cases.end(), {
            {"depth 32", 4, 2, 32, 1000, 0, 100, 0, 10, nullptr},
            {"depth 32, held ten times as long", 4, 2, 32, 1000, 0, 1000, 0, 10, nodes},
            // A booster holds max_buffer x trees x classes trees of 127 nodes at depth 6.
            {"held nodes at the limit", 4, 2, 6, 1000, 0, 33026, 0, 1, nullptr, true},
            {"a mini-batch more held", 4, 2, 6, 1000, 0, 33027, 0, 1, nodes},
            {"depth 33", 4, 2, 33, 1000, 0, 1000, 0, 10, "max_depth must be in [1, 32], got 33"},
            {"depth 2^31 - 1", 4, 2, std::numeric_limits<int32_t>::max(), 1000, 0, 1000, 0, 10,
             "max_depth must be in [1, 32]"},
        });
    } else {
        cases.insert(cases.end(), {
            // A tree has 31 leaves at most, whatever the depth.
            {"any depth", 64, 2, std::numeric_limits<int32_t>::max(), 130432, 0, 1000, 0, 2, nullptr},
            // Histograms: numeric features x min(max_window_size, 256) <= 2^21 bins.
            {"histograms at the limit", 8192, 2, 6, 256, 0, 1000, 0, 1, nullptr},
            {"histograms of one feature more", 8193, 2, 6, 256, 0, 1000, 0, 1, bins},
            {"1100 fields over a window of 10,000", 1100, 2, 6, 10000, 0, 5, 0, 10, nullptr},
            {"few rows, many features", 32768, 2, 6, 64, 0, 1000, 0, 1, nullptr},
            {"few rows, one feature more", 32769, 2, 6, 64, 0, 1000, 0, 1, bins},
            // Trees of 61 nodes.
            {"held nodes at the limit", 4, 2, 6, 1000, 0, 68759, 0, 1, nullptr, true},
            {"a mini-batch more held", 4, 2, 6, 1000, 0, 68760, 0, 1, nodes},
        });
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto build = [&] {
            if constexpr (xgb)
                return std::make_unique<TypeParam>(c.classes, c.fields, 0.3f, c.depth, c.max_window, c.min_window,
                                                   c.max_buffer, c.pre_train, false, c.updater, c.trees, 0.5f);
            else
                return std::make_unique<TypeParam>(c.classes, c.fields, 0.3f, c.depth, c.max_window, c.min_window,
                                                   c.max_buffer, c.pre_train, false, c.updater, c.trees);
        };
        if (c.refusal == nullptr) {
            EXPECT_NO_THROW(build());
            continue;
        }
        try {
            build();
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(xgb ? "AdaptiveXGBoost: " : "AdaptiveLGBM: ", 0), 0u) << e.what();
        }
    }
}

// A configuration that leaves the setting out gives 0, which is refused by
// the factory with its name.
TEST(BoosterFactory, SettingsLeftOutThatCannotWorkAreRefusedByName) {
    const config::InputConfig input = ko::testing::layout(R"(numerical: ["a", "b", "c"])");
    const struct {
        const char* config;
        const char* setting;
    } cases[] = {
        {R"(model_configs { algorithm: "AdaptiveXGBoost" adaptive_xgboost_config { n_classes: 2 learning_rate: 0.3
             max_depth: 3 max_window_size: 8 } })",
         "trees_per_train"},
        {R"(model_configs { algorithm: "AdaptiveXGBoost" adaptive_xgboost_config { n_classes: 2 learning_rate: 0.3
             max_window_size: 8 trees_per_train: 1 } })",
         "max_depth"},
        {R"(model_configs { algorithm: "AdaptiveLGBM" adaptive_lgbm_config { n_classes: 2 max_depth: 3
             max_window_size: 8 trees_per_train: 1 } })",
         "learning_rate"},
        {R"(model_configs { algorithm: "AdaptiveXGBoost" adaptive_xgboost_config { n_classes: 2 max_depth: 3
             max_window_size: 8 trees_per_train: 1 } })",
         "learning_rate must be a finite number above 0, got 0"},
        {R"(model_configs { algorithm: "AdaptiveLGBM" adaptive_lgbm_config { n_classes: 2 learning_rate: 0.3
             max_window_size: 8 } })",
         "trees_per_train must be in [1, 4096], got 0"},
    };
    for (const auto& c : cases) {
        try {
            modelFromConfig(std::nullopt, ko::testing::model_list(c.config), input);
            ADD_FAILURE() << "accepted: " << c.config;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.setting), std::string::npos) << e.what();
        }
    }
}

// A drift resets the window and keeps the buffered rows, so a model saved
// right after one may hold a full window or more: it loads back equal, and
// its copies train the buffered rows with the next record exactly like it.
TYPED_TEST(Boosters, AStateLeftByADriftSavesAndLoadsBack) {
    Settings s;
    s.min_window = 32;  // LightGBM's leaves want 20 rows
    s.max_window = 128;
    s.drift = true;
    s.trees = 2;
    auto m = make<TypeParam>(s);
    // The classes shift by one every 200 records.
    std::size_t i = 0;
    const auto next = [&i] {
        input_data r = row(i);
        r.label = std::fmod(r.label + static_cast<float>(i / 200 % 3), 3.0f);
        ++i;
        return r;
    };
    while (i < 4000 && m->y_buffer.size() < static_cast<std::size_t>(m->window_size)) m->learn_one(next());
    ASSERT_GE(m->y_buffer.size(), static_cast<std::size_t>(m->window_size)) << "no drift left a full window";
    EXPECT_EQ(m->window_size, 32);

    const std::string bytes = m->serialize();
    std::unique_ptr<Model> loaded;
    ASSERT_NO_THROW(loaded = Model::deserialize(bytes));
    std::unique_ptr<Model> copy(m->clone());
    EXPECT_TRUE(*loaded == *m);
    EXPECT_TRUE(*copy == *m);
    EXPECT_EQ(loaded->serialize(), bytes);

    const input_data r = next();
    const int32_t batches = m->batch_count;
    for (Model* each : {static_cast<Model*>(m.get()), loaded.get(), copy.get()}) each->learn_one(r);
    EXPECT_GT(m->batch_count, batches);
    for (Model* other : {loaded.get(), copy.get()}) {
        const auto& o = dynamic_cast<const TypeParam&>(*other);
        EXPECT_EQ(o.batch_count, m->batch_count);
        EXPECT_EQ(o.window_size, m->window_size);
        EXPECT_EQ(o.y_buffer, m->y_buffer);
        EXPECT_EQ(o.x_buffer, m->x_buffer);
        EXPECT_EQ(outputs(*other, 500, 20), outputs(*m, 500, 20));
    }
}

// Loaded and cloned copies of boosters over 64 KiB (stored container lengths
// take 4 bytes then) equal their source and go on exactly like it.
TYPED_TEST(Boosters, LargeBoostersRoundTripAndCloneAndGoOnAlike) {
    Settings s;
    s.min_window = 100;
    s.max_window = 100;
    s.trees = 40;
    s.max_depth = 5;
    s.max_buffer = 10;
    s.updater = true;
    s.percent = 0.5f;
    auto m = make<TypeParam>(s);
    for (std::size_t i = 0; i < 230; ++i) m->learn_one(row(i));
    const std::string bytes = m->serialize();
    ASSERT_GT(bytes.size(), 65536u);
    std::unique_ptr<Model> loaded = Model::deserialize(bytes);
    std::unique_ptr<Model> copy(m->clone());
    for (Model* other : {loaded.get(), copy.get()}) {
        EXPECT_TRUE(*other == *m);
        EXPECT_EQ(outputs(*other, 500, 20), outputs(*m, 500, 20));
    }
    // One more mini-batch, which updates the existing trees first.
    for (std::size_t i = 230; i < 330; ++i)
        for (Model* each : {static_cast<Model*>(m.get()), loaded.get(), copy.get()}) each->learn_one(row(i));
    EXPECT_EQ(outputs(*loaded, 500, 20), outputs(*m, 500, 20));
    EXPECT_EQ(outputs(*copy, 500, 20), outputs(*m, 500, 20));
    EXPECT_EQ(loaded->serialize(), m->serialize());
}

// Refreshing 0.5 of 5 rounds refreshes two of them and then adds the new
// rounds: the booster grows by trees_per_train rounds per mini-batch, and the
// trees it adds still split.
TEST(AdaptiveXGBoost, RefreshingKeepsTheRoundsAndAddsNewTrees) {
    Settings s;
    s.min_window = 80;
    s.max_window = 80;
    s.trees = 5;
    s.updater = true;
    s.percent = 0.5f;
    auto m = make<AdaptiveXGBoost>(s);
    std::vector<int32_t> rounds;
    for (std::size_t i = 0; i < 3 * 80; ++i) {
        m->learn_one(row(i));
        if (m->y_buffer.empty()) rounds.push_back(m->boosted_rounds());
    }
    EXPECT_EQ(rounds, (std::vector<int32_t>{5, 10, 15}));
    const std::string trees = m->dump_trees();
    EXPECT_NE(trees.find("booster[44]"), std::string::npos) << "3 classes x 15 rounds";
    EXPECT_NE(trees.find("[f0<"), std::string::npos) << trees.substr(0, 400);
    // The refreshed booster keeps learning with the model's settings: depth 3.
    EXPECT_EQ(trees.find("\t\t\t\t"), std::string::npos) << "a node below depth 3";
}

// The same without refreshing, for comparison: refreshing changes the trees.
TEST(AdaptiveXGBoost, RefreshingChangesTheExistingTrees) {
    Settings s;
    s.min_window = 80;
    s.max_window = 80;
    s.trees = 3;
    s.percent = 1.0f;
    auto plain = make<AdaptiveXGBoost>(s);
    s.updater = true;
    auto refreshed = make<AdaptiveXGBoost>(s);
    for (std::size_t i = 0; i < 160; ++i) {
        plain->learn_one(row(i));
        refreshed->learn_one(row(i));
    }
    EXPECT_EQ(plain->boosted_rounds(), refreshed->boosted_rounds());
    EXPECT_NE(outputs(*plain, 300, 30), outputs(*refreshed, 300, 30));
}

// Missing values are NaN, in training as in prediction.
TEST(AdaptiveXGBoost, NaNFeaturesAreMissingValues) {
    Settings s;
    s.min_window = 40;
    s.max_window = 40;
    s.trees = 3;
    auto m = make<AdaptiveXGBoost>(s);
    for (std::size_t i = 0; i < 80; ++i) {
        input_data r = row(i);
        if (i % 4 == 0) r.numeric[0] = std::nanf("");
        m->learn_one(r);
    }
    input_data r = row(3);
    r.numeric[0] = std::nanf("");
    output::Output o;
    m->predict_one(r, o);
    EXPECT_TRUE(std::isfinite(o.score()));
}

// An infinite feature is refused by learning before anything changes, and
// taken by prediction, where it compares as beyond every split value: it
// predicts as the largest (or lowest) float does.
TEST(AdaptiveXGBoost, InfiniteFeaturesAreRefusedByLearningAndTakenByPrediction) {
    Settings s;
    s.min_window = 40;
    s.max_window = 40;
    s.trees = 3;
    s.drift = true;
    auto m = make<AdaptiveXGBoost>(s);
    for (std::size_t i = 0; i < 90; ++i) m->learn_one(row(i));
    ASSERT_EQ(m->y_buffer.size(), 10u);
    const std::string before = m->serialize();
    const float inf = std::numeric_limits<float>::infinity();
    const float largest = std::numeric_limits<float>::max();
    for (const float x : {inf, -inf}) {
        for (const std::size_t at : {0u, 1u, 2u}) {
            SCOPED_TRACE(std::to_string(x) + " at " + std::to_string(at));
            input_data bad = row(7);
            bad.numeric[at] = x;
            EXPECT_THROW(m->check_record(bad, true), std::invalid_argument);
            EXPECT_NO_THROW(m->check_record(bad, false));
            try {
                m->learn_one(bad);
                ADD_FAILURE() << "learned";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find("AdaptiveXGBoost"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find("position " + std::to_string(at)), std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(m->serialize(), before);
            output::Output o, clipped;
            m->predict_one(bad, o);
            input_data same = bad;
            same.numeric[at] = x > 0 ? largest : -largest;
            m->predict_one(same, clipped);
            EXPECT_EQ(o.SerializeAsString(), clipped.SerializeAsString());
            for (float p : o.class_probabilities()) EXPECT_TRUE(std::isfinite(p));
            EXPECT_EQ(m->serialize(), before);
        }
    }
    // Values near the float's limit are refused when learning (their trees
    // would split every later value onto one side for good); values up to
    // 2^64 and NaN are learned.
    input_data far = row(8);
    far.numeric = {3e38f, -3e38f, std::nanf("")};
    EXPECT_THROW(m->learn_one(far), std::invalid_argument);
    EXPECT_EQ(m->serialize(), before);
    EXPECT_NO_THROW(m->check_record(far, false));
    far.numeric = {0x1p64f, -0x1p64f, std::nanf("")};
    EXPECT_NO_THROW(m->learn_one(far));
    for (std::size_t i = 90; i < 200; ++i) ASSERT_NO_THROW(m->learn_one(row(i))) << i;
    EXPECT_EQ(m->batch_count, 5);
}

// A window the library refuses to train (its rows reach the booster past the
// entry check, here by partial_fit, or from a stored buffer) fails that
// record with the library's error and is dropped; the model is then as if
// those rows had never come: equal to a twin that did not see them, it saves
// and loads back and learns on alike, with a refreshing booster, with a
// temporary booster that is due to take over, and with drift detection.
TEST(AdaptiveXGBoost, AWindowThatFailsToTrainIsDroppedAndLearningGoesOn) {
    const struct {
        const char* what;
        void (*edit)(Settings&);
    } cases[] = {
        {"plain", [](Settings&) {}},
        {"refreshing", [](Settings& s) { s.updater = true, s.percent = 0.5f, s.trees = 2; }},
        {"swap due", [](Settings& s) { s.max_buffer = 3, s.pre_train = 1; }},
        {"drift", [](Settings& s) { s.drift = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings s;  // windows of 4, 8, then 16
        c.edit(s);
        auto failing = make<AdaptiveXGBoost>(s);
        auto twin = make<AdaptiveXGBoost>(s);
        for (std::size_t i = 0; i < 12; ++i) {
            failing->learn_one(row(i));
            twin->learn_one(row(i));
        }
        ASSERT_TRUE(failing->y_buffer.empty());
        ASSERT_EQ(failing->window_size, 16);
        // Fifteen rows buffered, one of them infinite, stored and loaded back.
        for (std::size_t i = 12; i < 27; ++i) {
            input_data r = row(i);
            if (i == 20) r.numeric[1] = std::numeric_limits<float>::infinity();
            failing->partial_fit(r.numeric, r.label);
        }
        std::unique_ptr<Model> loaded = Model::deserialize(failing->serialize());
        auto& m = dynamic_cast<AdaptiveXGBoost&>(*loaded);
        const input_data last = row(27);
        try {
            m.learn_one(last);
            ADD_FAILURE() << "the window trained";
        } catch (const std::invalid_argument& e) {
            ADD_FAILURE() << "refused: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("XGBoost"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(m.y_buffer.empty());
        EXPECT_TRUE(m.x_buffer.empty());
        // The detector has seen the buffered records (and lost its window to
        // the load); the twin takes it over, so that the rest must match.
        if (s.drift) twin->drift_detector.reset(m.drift_detector->clone());
        EXPECT_TRUE(m == *twin);
        EXPECT_EQ(m.serialize(), twin->serialize());
        std::unique_ptr<Model> again = Model::deserialize(m.serialize());
        EXPECT_TRUE(*again == m);
        for (std::size_t i = 100; i < 300; ++i) {
            ASSERT_NO_THROW(m.learn_one(row(i))) << i;
            ASSERT_NO_THROW(again->learn_one(row(i))) << i;
            twin->learn_one(row(i));
        }
        EXPECT_TRUE(m == *twin);
        EXPECT_TRUE(*again == *twin);
        EXPECT_EQ(outputs(m, 400, 20), outputs(*twin, 400, 20));
    }
}

// Refit through a booster on the batch's data: trained, loaded and cloned
// boosters refit alike, and the refit changes their leaf values (the
// sanitizer build checks that no freed dataset is read).
TEST(AdaptiveLGBM, RefitWorksForTrainedLoadedAndClonedBoosters) {
    Settings s;
    s.min_window = 80;
    s.max_window = 80;
    s.trees = 4;
    auto plain = make<AdaptiveLGBM>(s);
    s.updater = true;
    auto refit = make<AdaptiveLGBM>(s);
    for (std::size_t i = 0; i < 80; ++i) {
        plain->learn_one(row(i));
        refit->learn_one(row(i));
    }
    std::unique_ptr<Model> loaded = Model::deserialize(refit->serialize());
    std::unique_ptr<Model> copy(refit->clone());
    for (std::size_t i = 80; i < 240; ++i) {
        plain->learn_one(row(i));
        for (Model* each : {static_cast<Model*>(refit.get()), loaded.get(), copy.get()}) each->learn_one(row(i));
    }
    EXPECT_EQ(refit->boosted_rounds(), 12);
    EXPECT_EQ(plain->boosted_rounds(), 12);
    EXPECT_NE(outputs(*plain, 300, 30), outputs(*refit, 300, 30));
    EXPECT_EQ(outputs(*loaded, 300, 30), outputs(*refit, 300, 30));
    EXPECT_EQ(outputs(*copy, 300, 30), outputs(*refit, 300, 30));
}

// LightGBM reads a model text's lines up to each '=' without a bound and
// ends lines at carriage returns too: a stored text with a tree line without
// '=' (past the last tree, nothing may hold one), a carriage return, a NUL or
// a line starting "Tree=" inside the header is refused before LightGBM reads it.
TEST(AdaptiveLGBM, StoredModelTextsLightGBMWouldMisreadAreRefused) {
    Settings s;
    s.min_window = 40;
    s.max_window = 40;
    s.trees = 2;
    auto m = make<AdaptiveLGBM>(s);
    for (std::size_t i = 0; i < 40; ++i) m->learn_one(row(i));
    m->serialize_hooks();
    const std::string text = m->booster_model;
    const std::size_t last_shrinkage = text.rfind("shrinkage=");
    const std::size_t version = text.find("version=");
    ASSERT_NE(last_shrinkage, std::string::npos);
    ASSERT_NE(version, std::string::npos);
    const struct {
        const char* what;
        std::string damaged;
    } cases[] = {
        {"a tree line without '='", std::string(text).replace(last_shrinkage + 9, 1, " ")},
        {"a carriage return", std::string(text).replace(version + 8, 1, "\r")},
        {"a NUL", std::string(text).replace(version + 8, 1, std::string(1, '\0'))},
        {"a tree in the header", std::string(text).replace(version, 8, "Tree=99\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.damaged, text);
        m->booster_model = c.damaged;
        try {
            Model::deserialize(ko::persist::to_bytes(*m));
            ADD_FAILURE() << "loaded";
        } catch (const ko::persist::load_error& e) {
            EXPECT_EQ(e.error(), struct_pack::err_code::invalid_buffer);
        }
    }
    m->booster_model = text;
    EXPECT_NO_THROW(Model::deserialize(ko::persist::to_bytes(*m)));
}

TEST(AdaptiveLGBM, ParametersWriteTheLearningRateInItsShortestForm) {
    EXPECT_EQ(AdaptiveLGBM(3, 2, 0.1f, 4, 10, 5, 10, 2, false, false, 1).booster_params,
              "app=multiclass learning_rate=0.1 metric=multi_logloss max_depth=4 num_class=3 num_threads=1 "
              "verbosity=-1");
    EXPECT_EQ(AdaptiveLGBM(2, 2, 1.0f, -1, 10, 5, 10, 2, false, false, 1).booster_params,
              "app=multiclass learning_rate=1 metric=multi_logloss max_depth=-1 num_class=2 num_threads=1 "
              "verbosity=-1");
}

// A model text over 1 MiB is saved whole, through the second save call.
TEST(AdaptiveLGBM, ModelTextsOverOneMebibyteAreSavedWhole) {
    Settings s;
    s.min_window = 400;
    s.max_window = 400;
    s.trees = 250;
    s.max_depth = 8;
    s.max_buffer = 10;
    s.learning_rate = 0.05f;
    auto m = make<AdaptiveLGBM>(s);
    for (std::size_t i = 0; i < 400; ++i) m->learn_one(row(i));
    const std::string text = AdaptiveLGBM::serializeBooster(m->booster.get());
    ASSERT_GT(text.size(), std::size_t{1} << 20);
    EXPECT_EQ(text.substr(text.size() - 40).find('\0'), std::string::npos);
    std::unique_ptr<Model> loaded = Model::deserialize(m->serialize());
    EXPECT_TRUE(*loaded == *m);
    EXPECT_EQ(outputs(*loaded, 500, 10), outputs(*m, 500, 10));
}

}  // namespace

#endif
