#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/factorization_machines/ffm.hpp"
#include "algorithms/snarimax/snarimax.hpp"
#include "catalogue/model_factory.hpp"
#include "config_text.hpp"
#include "output.pb.h"
#include "preprocess/minmax.hpp"
#include "preprocess/preprocessor.hpp"

namespace {

using ko::testing::layout;
using ko::testing::model_list;
using Coefficients = std::vector<std::pair<int32_t, int32_t>>;

input_data record(std::vector<float> numeric, float label = 0.0f) {
    input_data r;
    r.numeric = std::move(numeric);
    r.label = label;
    return r;
}

// A regressor that always answers `c` and never moves: no factor, and a
// gradient clipped to 0.
Model* constant(int32_t width, float c) { return new FFMRegressor(width, 0, 0, 0, 0, 0, c, 0, 0, 1); }

// A child that keeps every record it is given and answers a fixed score.
class Recorder : public Model {
public:
    struct Call {
        bool learned;
        std::vector<float> numeric;
        float label;
    };
    Recorder(int32_t width, float answer) : answer(answer) { dims.numeric_count = width; }
    void predict_one(const input_data& r, output::Output& out) override {
        calls.push_back({false, r.numeric, r.label});
        out.set_score(answer);
    }
    void learn_one(const input_data& r) override { calls.push_back({true, r.numeric, r.label}); }
    std::string serialize() override { return ko::persist::to_bytes(*this); }
    bool operator==(const Model& other) const override { return this == &other; }
    KO_PERSIST_CLASS(Recorder, &Recorder::dims);

    float answer;
    std::vector<Call> calls;
};

float forecast(SNARIMAX& s, const input_data& r) {
    output::Output out;
    s.predict_one(r, out);
    return out.score();
}

// ---- differencing -----------------------------------------------------------------------

TEST(SNARIMAXDifferencing, CoefficientsOfTheProductPolynomial) {
    const struct {
        int32_t d, m, sd;
        Coefficients expected;
    } cases[] = {
        {0, 1, 0, {{0, 1}}},
        {1, 1, 0, {{0, 1}, {1, -1}}},
        {2, 1, 0, {{0, 1}, {1, -2}, {2, 1}}},
        {0, 7, 1, {{0, 1}, {7, -1}}},
        {1, 12, 1, {{0, 1}, {1, -1}, {12, -1}, {13, 1}}},
        {2, 2, 1, {{0, 1}, {1, -2}, {3, 2}, {4, -1}}},  // the zero at lag 2 is dropped
        {1, 1, 1, {{0, 1}, {1, -2}, {2, 1}}},
        {0, 3, 2, {{0, 1}, {3, -2}, {6, 1}}},
    };
    for (const auto& c : cases) {
        const Differencer differencer(c.d, c.m, c.sd);
        EXPECT_EQ(Coefficients(differencer.coefficients.begin(), differencer.coefficients.end()), c.expected)
            << "d " << c.d << ", m " << c.m << ", sd " << c.sd;
    }
}

// C(40, 19) and C(40, 20) do not fit in 32 bits: they wrap.
TEST(SNARIMAXDifferencing, LargeOrdersWrapTo32Bits) {
    const Differencer differencer(40, 1, 0);
    ASSERT_EQ(differencer.coefficients.size(), 41u);
    EXPECT_EQ(differencer.coefficients[19].second, 1861577776);  // -C(40, 19) mod 2^32
    EXPECT_EQ(differencer.coefficients[20].second, 407575348);   //  C(40, 20) mod 2^32
    EXPECT_EQ(differencer.coefficients[39].second, -40);
    EXPECT_EQ(differencer.largest_lag(), 40);
}

// ---- lag features and histories ---------------------------------------------------------

TEST(SNARIMAXLags, ChildFeatureOrder) {
    // N = 3, p = 2, sp = 1, q = 1, sq = 0, m = 4: [x0, x1, x2, D0, D1, D3, E0].
    SNARIMAX s(1, 2, 0, 1, 4, 1, 0, 0, constant(7, 0.0f));
    const std::deque<float> diff = {10, 11, 12, 13, 14}, errors = {20, 21};
    EXPECT_EQ(s.addLagFeatures({1, 2, 3}, diff, errors), (std::vector<float>{1, 2, 3, 10, 11, 13, 20}));

    // Seasonal lags by count: sp = 2 and sq = 2 with m = 3 read D2, D5, E2, E5.
    SNARIMAX seasonal(1, 1, 0, 0, 3, 2, 0, 2, constant(5, 0.0f));
    const std::deque<float> d6 = {0, 1, 2, 3, 4, 5}, e6 = {10, 11, 12, 13, 14, 15};
    EXPECT_EQ(seasonal.addLagFeatures({}, d6, e6), (std::vector<float>{0, 2, 5, 12, 15}));
}

// The child learns from the record's values and the lags as they stood
// before the call, on the differenced label; its error on that label joins
// the error history.
TEST(SNARIMAXLags, TheChildSeesLagsAndTheDifferencedLabel) {
    auto* child = new Recorder(3 + 4, 0.5f);
    SNARIMAX s(1, 2, 1, 1, 4, 1, 0, 0, child);  // L = 1
    float y = 0.0f;
    for (int t = 0; t < 12; ++t) {
        const auto r = record({static_cast<float>(t), 1, 2}, y);
        const std::vector<float> expected = s.addLagFeatures(r.numeric, s.diff_history, s.error_history);
        const float previous = s.y_history[0];
        const std::size_t before = child->calls.size();
        s.learn_one(r);
        if (t == 0) {
            EXPECT_EQ(child->calls.size(), before) << "the warm-up call";
        } else {
            ASSERT_EQ(child->calls.size(), before + 2);
            EXPECT_FALSE(child->calls[before].learned);
            EXPECT_TRUE(child->calls[before + 1].learned);
            EXPECT_EQ(child->calls[before + 1].numeric, expected);
            EXPECT_EQ(child->calls[before + 1].label, y - previous);
            EXPECT_EQ(s.diff_history[0], y - previous);
            EXPECT_EQ(s.error_history[0], y - previous - 0.5f);
        }
        EXPECT_EQ(s.y_history[0], y);
        y += static_cast<float>(t * t % 7);
    }
}

TEST(SNARIMAXLags, WarmUpTakesTheLargestLag) {
    auto* child = new Recorder(0, 0.0f);
    SNARIMAX s(1, 0, 1, 0, 12, 0, 1, 0, child);  // {0: 1, 1: -1, 12: -1, 13: 1}
    for (int t = 0; t < 13; ++t) s.learn_one(record({}, static_cast<float>(t * t)));
    EXPECT_TRUE(child->calls.empty());
    EXPECT_EQ(s.warmup_count, 13);
    s.learn_one(record({}, 169.0f));
    ASSERT_EQ(child->calls.size(), 2u);
    EXPECT_EQ(child->calls[1].label, 169.0f - 144.0f - 1.0f + 0.0f);
}

// Every history keeps the entries the forecast reads, however long the stream.
TEST(SNARIMAXLags, HistoriesKeepTheirLengths) {
    SNARIMAX s(2, 2, 1, 1, 4, 1, 1, 2, constant(1 + 6, 0.25f));
    const auto lengths = [&] {
        return std::vector<std::size_t>{s.y_history.size(), s.diff_history.size(), s.error_history.size()};
    };
    const std::vector<std::size_t> expected = {1 + 4, 4, 8};  // d + m sd, max(m sp, p), max(m sq, q)
    EXPECT_EQ(lengths(), expected);
    for (int t = 0; t < 200; ++t) s.learn_one(record({0.5f}, static_cast<float>(t % 9)));
    EXPECT_EQ(lengths(), expected);
}

// ---- forecasts --------------------------------------------------------------------------

TEST(SNARIMAXForecast, UndoesTheDifferencingStepByStep) {
    const struct {
        const char* what;
        int32_t horizon, d;
        float c;
        std::vector<float> labels;
        float expected;
    } cases[] = {
        {"no differencing: the child's answer", 1, 0, 2.5f, {1, 4}, 2.5f},
        {"d 1: the answer on top of the last label", 1, 1, 2.5f, {1, 4}, 6.5f},
        {"d 1, three steps", 3, 1, 2.5f, {1, 4}, 4.0f + 3 * 2.5f},
        {"d 2: a straight line goes on", 1, 2, 0.0f, {0, 1, 3}, 5.0f},
        {"d 2, two steps", 2, 2, 0.0f, {0, 1, 3}, 7.0f},
    };
    for (const auto& c : cases) {
        SNARIMAX s(c.horizon, 0, c.d, 0, 1, 0, 0, 0, constant(1, c.c));
        for (float y : c.labels) s.learn_one(record({0.5f}, y));
        const std::string state = s.serialize();
        EXPECT_EQ(forecast(s, record({0.5f})), c.expected) << c.what;
        EXPECT_EQ(forecast(s, record({0.5f})), c.expected) << c.what << ", again";
        EXPECT_EQ(s.serialize(), state) << c.what << ": a forecast changes nothing";
    }
}

// Future errors count as zero and the child's own answers become the lags of
// the next step.
TEST(SNARIMAXForecast, LaterStepsFeedTheAnswersBack) {
    auto* child = new Recorder(1 + 3, 1.5f);
    SNARIMAX s(3, 2, 0, 1, 1, 0, 0, 0, child);
    for (float y : {1.0f, 2.0f, 4.0f}) s.learn_one(record({9.0f}, y));
    const float e0 = s.error_history[0];
    child->calls.clear();
    EXPECT_EQ(forecast(s, record({9.0f})), 1.5f);
    ASSERT_EQ(child->calls.size(), 3u);
    EXPECT_EQ(child->calls[0].numeric, (std::vector<float>{9, 4, 2, e0}));
    EXPECT_EQ(child->calls[1].numeric, (std::vector<float>{9, 1.5f, 4, 0}));
    EXPECT_EQ(child->calls[2].numeric, (std::vector<float>{9, 1.5f, 1.5f, 0}));
}

// On a seasonal series with a trend, differencing by 1 and by the season
// leaves little for the child, and the forecast beats the last value.
TEST(SNARIMAXForecast, BeatsTheLastValueOnASeasonalSeriesWithTrend) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 0.5f);
    auto* child = new PreProcessorModel(new FFMRegressor(2, 0, 0, 0, 0, 0, 0, 0.01f, 10.0f, 1), new MinMaxScaler(2));
    SNARIMAX s(1, 2, 1, 0, 12, 0, 1, 0, child);
    double forecast_error = 0.0, naive_error = 0.0;
    float last = 0.0f;
    const double pi = std::acos(-1.0);
    for (int t = 0; t < 2000; ++t) {
        const auto y = static_cast<float>(0.05 * t + 10.0 * std::sin(2.0 * pi * t / 12.0)) + noise(rng);
        if (t >= 100) {
            forecast_error += std::fabs(forecast(s, record({})) - y);
            naive_error += std::fabs(last - y);
        }
        s.learn_one(record({}, y));
        last = y;
    }
    EXPECT_LT(forecast_error, 0.5 * naive_error) << "MAE " << forecast_error / 1900 << " against " << naive_error / 1900;
}

// ---- labels far out ---------------------------------------------------------------------

bool same_value(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Any finite label is taken. A differenced label, an error or a forecast
// that overflows single precision is taken in double precision and held
// within the float's range; an error against an answer that is not a number
// counts as 0; a lag feature is held within 1e30.
TEST(SNARIMAXBadValues, OverflowingSumsAreHeldAndLagFeaturesLimited) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        float answer;
        std::vector<float> labels;
        std::vector<float> features;  // of the child's last learned record: x, D0, E0
        float label, diff, error;     // its label, the newest differenced label and error
        float forecast;
    } cases[] = {
        {"labels far apart", 0.5f, {0, 3e38f, -3e38f}, {9, 1e30f, 1e30f}, -FLT_MAX, -FLT_MAX, -FLT_MAX, 0.5f - 3e38f},
        {"a forecast beyond the float", 3e38f, {0, 3e38f}, {9, 0, 0}, 3e38f, 3e38f, 0, FLT_MAX},
        {"an answer that is not a number", nan, {0, 1, 2}, {9, 1, 0}, 1, 1, 0, nan},
        {"an infinite answer", INFINITY, {0, 1, 2}, {9, 1, -1e30f}, 1, 1, -FLT_MAX, INFINITY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto* child = new Recorder(1 + 2, c.answer);
        SNARIMAX s(1, 1, 1, 1, 1, 0, 0, 0, child);  // d 1, p 1, q 1
        for (float y : c.labels) s.learn_one(record({9}, y));
        ASSERT_TRUE(child->calls.back().learned);
        EXPECT_EQ(child->calls.back().numeric, c.features);
        EXPECT_EQ(child->calls.back().label, c.label);
        EXPECT_EQ(s.diff_history[0], c.diff);
        EXPECT_EQ(s.error_history[0], c.error);
        const float f = forecast(s, record({9}));
        EXPECT_TRUE(same_value(f, c.forecast)) << f;
    }
}

// Over factorization machines, with and without a scaler in front: labels
// near the float's limit every seventh record leave every forecast finite,
// and the state saves and loads back.
TEST(SNARIMAXBadValues, LabelsNearTheFloatsLimitLeaveForecastsFinite) {
    const float far[] = {3e38f, -3e38f, FLT_MAX, 1e30f, -FLT_MAX, 1e6f, -100.0f};
    std::vector<std::unique_ptr<SNARIMAX>> models;
    models.push_back(std::make_unique<SNARIMAX>(2, 2, 1, 2, 4, 1, 1, 1,
                                                new FFMRegressor(1 + 6, 2, 0, 0, 0, 0, 0, 0.05f, 10.0f, 1)));
    models.push_back(std::make_unique<SNARIMAX>(
        3, 1, 2, 1, 1, 0, 0, 0,
        new PreProcessorModel(new FFMRegressor(1 + 2, 1, 0, 0, 0, 0, 0, 0.05f, 10.0f, 1), new MinMaxScaler(1 + 2))));
    const float season[] = {0.0f, 1.0f, 0.5f, -0.5f};
    for (std::size_t i = 0; i < models.size(); ++i) {
        SNARIMAX& s = *models[i];
        for (int t = 0; t < 300; ++t) {
            const auto x = static_cast<float>(t % 10) * 0.1f;
            const float y = t % 7 == 6 ? far[(t / 7) % 7] : 0.05f * static_cast<float>(t) + season[t % 4];
            ASSERT_NO_THROW(s.learn_one(record({x}, y))) << "model " << i << ", record " << t;
            const float f = forecast(s, record({x}));
            ASSERT_TRUE(std::isfinite(f)) << "model " << i << ", after record " << t << ": " << f;
        }
        const std::string saved = s.serialize();
        const std::unique_ptr<Model> loaded = Model::deserialize(saved);
        EXPECT_TRUE(*loaded == s) << "model " << i;
        EXPECT_EQ(loaded->serialize(), saved) << "model " << i;
    }
}

// ---- construction, shape, loading -------------------------------------------------------

TEST(SNARIMAXConstruction, RefusesSettingsThatCannotWork) {
    const struct {
        const char* what;
        int32_t horizon, p, d, q, m, sp, sd, sq;
    } refused[] = {
        {"m 0 with sp", 1, 0, 0, 0, 0, 1, 0, 0},
        {"m 0 with sd", 1, 0, 0, 0, 0, 0, 1, 0},
        {"m 0 with sq", 1, 0, 0, 0, 0, 0, 0, 1},
        {"m -3 with sd", 1, 0, 0, 0, -3, 0, 1, 0},
        {"negative p", 1, -1, 0, 0, 1, 0, 0, 0},
        {"negative d", 1, 0, -1, 0, 1, 0, 0, 0},
        {"negative q", 1, 0, 0, -2, 1, 0, 0, 0},
        {"negative sp", 1, 0, 0, 0, 1, -1, 0, 0},
        {"negative sd", 1, 0, 0, 0, 1, 0, -1, 0},
        {"negative sq", 1, 0, 0, 0, 1, 0, 0, -1},
        {"horizon 0", 0, 0, 0, 0, 1, 0, 0, 0},
        {"horizon -1", -1, 0, 0, 0, 1, 0, 0, 0},
        {"horizon beyond the limit", SNARIMAX::kMaxHorizon + 1, 0, 0, 0, 1, 0, 0, 0},
        {"a season beyond the histories", 1, 0, 0, 0, 1 << 20, 2, 0, 0},
        {"d beyond the limit", 1, 0, 5000, 0, 1, 0, 0, 0},
    };
    for (const auto& c : refused)
        EXPECT_THROW(SNARIMAX(c.horizon, c.p, c.d, c.q, c.m, c.sp, c.sd, c.sq, constant(8, 0.0f)),
                     std::invalid_argument)
            << c.what;
    EXPECT_THROW(SNARIMAX(1, 0, 0, 0, 1, 0, 0, 0, nullptr), std::invalid_argument) << "no regressor";
    EXPECT_THROW(SNARIMAX(1, 2, 0, 2, 1, 0, 0, 0, constant(3, 0.0f)), std::invalid_argument)
        << "a regressor narrower than the lags";

    // Without a seasonal order, m is not read.
    for (int32_t m : {0, -5}) {
        SNARIMAX s(1, 1, 1, 1, m, 0, 0, 0, constant(2, 1.0f));
        for (float y : {1.0f, 2.0f, 3.0f}) s.learn_one(record({}, y));
        EXPECT_EQ(forecast(s, record({})), 4.0f);
    }
}

TEST(SNARIMAXConstruction, ReportsTheChildsShapeWithoutTheLags) {
    SNARIMAX s(1, 2, 0, 1, 4, 1, 0, 0, constant(3 + 4, 0.0f));
    EXPECT_EQ(s.get_dimensions().numeric_count, 3);
    EXPECT_THROW(s.learn_one(record({1, 2, 3, 4, 5, 6, 7}, 1.0f)), std::invalid_argument);
    s.learn_one(record({1, 2, 3}, 1.0f));

    auto* open = new Recorder(-1, 0.0f);
    SNARIMAX any(1, 2, 0, 0, 1, 0, 0, 0, open);
    EXPECT_EQ(any.get_dimensions().numeric_count, -1);
}

TEST(SNARIMAXConstruction, FactoryBuildsTheChildForTheWidenedLayout) {
    const auto input = layout(R"(numerical: ["x", "y"])");
    const auto configs = model_list(R"(
        model_configs { algorithm: "PreProcessor" preprocessor_config { preprocessor_name: "MinMax" } }
        model_configs { algorithm: "SNARIMAX" snarimax_config { horizon: 2 p: 2 d: 1 q: 1 m: 3 sp: 1 } }
        model_configs { algorithm: "FFMRegressor" ffm_regressor_config { n_factors: 2 intercept_lr: 0.01 clip_gradient: 1 } })");
    std::unique_ptr<Model> root = modelFromConfig(std::nullopt, configs, input);
    EXPECT_EQ(root->get_dimensions().numeric_count, 2);
    const auto& wrapper = dynamic_cast<const PreProcessorModel&>(*root);
    const auto& forecaster = dynamic_cast<const SNARIMAX&>(*wrapper.child());
    EXPECT_EQ(forecaster.child()->get_dimensions().numeric_count, 2 + 4);
    for (int t = 0; t < 30; ++t) root->learn_one(record({static_cast<float>(t % 5), 1.0f}, static_cast<float>(t)));
    output::Output out;
    root->predict_one(record({1.0f, 1.0f}), out);
    EXPECT_TRUE(std::isfinite(out.score()));
    EXPECT_THROW(root->learn_one(record({1.0f, 1.0f, 1.0f}, 0.0f)), std::invalid_argument);


    // The forecaster's own settings are refused after its child is built.
    const auto no_horizon = model_list(R"(
        model_configs { algorithm: "SNARIMAX" snarimax_config { p: 1 } }
        model_configs { algorithm: "FFMRegressor" })");
    EXPECT_THROW(modelFromConfig(std::nullopt, no_horizon, input), std::invalid_argument);
}

// A loaded model is the saved one: longer histories than the forecast reads
// stay until the next learn trims them.
TEST(SNARIMAXConstruction, LoadingKeepsHistoriesAsStored) {
    SNARIMAX s(1, 1, 1, 0, 1, 0, 0, 0, constant(1, 0.5f));
    for (float y : {1.0f, 2.0f, 3.0f}) s.learn_one(record({}, y));
    s.y_history.push_back(-7.0f);
    s.diff_history.push_back(-8.0f);
    s.error_history.push_back(-9.0f);
    auto loaded = Model::deserialize(s.serialize());
    EXPECT_TRUE(*loaded == s);
    auto& copy = dynamic_cast<SNARIMAX&>(*loaded);
    EXPECT_EQ(copy.y_history.size(), 2u);
    EXPECT_EQ(forecast(copy, record({})), forecast(s, record({})));
    copy.learn_one(record({}, 4.0f));
    s.learn_one(record({}, 4.0f));
    EXPECT_EQ(copy.y_history.size(), 1u);
    EXPECT_EQ(copy.diff_history.size(), 1u);
    EXPECT_EQ(copy.error_history.size(), 0u);
    EXPECT_TRUE(copy == s);
}

}  // namespace
