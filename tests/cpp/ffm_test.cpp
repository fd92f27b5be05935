#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/factorization_machines/ffm.hpp"
#include "catalogue/model_factory.hpp"
#include "config_text.hpp"
#include "output.pb.h"
#include "preprocess/minmax.hpp"
#include "preprocess/preprocessor.hpp"

namespace {

using ko::testing::layout;
using ko::testing::model_list;

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

input_data record(std::vector<float> values, float label = 0.0f) {
    input_data r;
    r.numeric = std::move(values);
    r.label = label;
    return r;
}

// ---- latent initialisation --------------------------------------------------------------

// The first six latent values (0.1 x a standard normal draw): one feature
// with six factors holds them in draw order.
std::vector<float> first_draws(int32_t seed) {
    FFMRegressor_ engine(1, 6, 0, 0, 0, 0, 0, 0, 0, seed);
    return engine.latents.values;
}

TEST(FFMLatents, DrawsOfTheSeedsTable) {
    // Seeds 0 and 2^31 - 1 both start the generator at state 1, like seed 1.
    const std::uint32_t seed_one[] = {0xbcd43fc8, 0x3e2400c7, 0xbe197e5f, 0x3c8f2b6a, 0x3c4366f7, 0xbcf76ada};
    // -1 reads as 2^64 - 1 before the modulus.
    const std::uint32_t seed_minus_one[] = {0xbd99adb7, 0xbe107093, 0x3e2cfb8b, 0x3dd8c963, 0x3c9e137a, 0xbded1d0d};
    const struct {
        int32_t seed;
        const std::uint32_t* expected;
    } cases[] = {{0, seed_one}, {1, seed_one}, {2147483647, seed_one}, {-1, seed_minus_one}};
    for (const auto& c : cases) {
        const std::vector<float> draws = first_draws(c.seed);
        ASSERT_EQ(draws.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i)
            EXPECT_EQ(bits(draws[i]), c.expected[i]) << "seed " << c.seed << ", draw " << i;
    }
}

// The polar method over the minimal-standard generator, as the C++ library
// defines it, gives the same values for any seed.
TEST(FFMLatents, FollowThePolarMethodOverTheMinimalStandardGenerator) {
    for (int32_t seed : {1, 7, 123456789, -5}) {
        std::minstd_rand0 engine(static_cast<std::uint_fast32_t>(static_cast<std::uint64_t>(std::int64_t{seed}) %
                                                                 2147483647u));
        std::normal_distribution<float> normal(0.0f, 0.1f);
        FFMRegressor_ machine(3, 5, 0, 0, 0, 0, 0, 0, 0, seed);
        ASSERT_EQ(machine.latents.values.size(), 45u);
        for (std::size_t i = 0; i < machine.latents.values.size(); ++i)
            ASSERT_EQ(bits(machine.latents.values[i]), bits(normal(engine))) << "seed " << seed << ", value " << i;
    }
}

TEST(FFMLatents, ShapeAndDrawCountFollowTheSettings) {
    FFMClassifier_ a(4, 3, 0, 0, 0, 0, 0, 0, 0, 1), b(4, 3, 0, 0, 0, 0, 0, 0, 0, 1);
    EXPECT_EQ(a.latents.n, 4);
    EXPECT_EQ(a.latents.k, 3);
    EXPECT_EQ(a.latents.values, b.latents.values);  // two machines, same draws

    // Without factors the vectors are empty and no interaction counts.
    FFMRegressor_ flat(4, 0, 0, 0, 0, 0, 0.5f, 0, 0, 1);
    EXPECT_TRUE(flat.latents.values.empty());
    EXPECT_EQ(flat.interactionCoefficient_(1, 0), 0.0f);
    const float x[] = {1, 2, 3, 4};
    EXPECT_EQ(flat.rawDot_(x), 0.5f);
}

// ---- free functions and losses ----------------------------------------------------------

TEST(FFMArithmetic, ClampSignSigmoid) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float v, lo, hi, expected;
    } clamps[] = {{2, -1, 1, 1}, {-2, -1, 1, -1}, {0.5f, -1, 1, 0.5f}, {nan, -1, 1, 1}, {-nan, -1, 1, -1},
                  // a negative bound turns everything into the lower bound, -clip
                  {0.3f, 2, -2, 2}, {-7, 2, -2, 2}};
    for (const auto& c : clamps) EXPECT_EQ(ko::fm::clamp(c.v, c.lo, c.hi), c.expected) << c.v;

    EXPECT_EQ(ko::fm::sign(-0.1f), -1);
    EXPECT_EQ(ko::fm::sign(3.0f), 1);
    EXPECT_EQ(ko::fm::sign(0.0f), 0);
    EXPECT_EQ(ko::fm::sign(-0.0f), 0);
    EXPECT_EQ(ko::fm::sign(nan), 0);

    EXPECT_EQ(ko::fm::sigmoid(-30.5f), 0.0f);
    EXPECT_EQ(ko::fm::sigmoid(30.5f), 1.0f);
    EXPECT_EQ(ko::fm::sigmoid(0.0f), 0.5f);
    EXPECT_FLOAT_EQ(ko::fm::sigmoid(2.0f), 1.0f / (1.0f + std::exp(-2.0f)));
}

TEST(FFMArithmetic, LossGradients) {
    const FFMClassifier_ classifier;
    const struct {
        float y, y_hat, expected;
    } logistic[] = {
        {1, 18.5f, 0},     // z = 18.5: nothing to learn
        {1, -18.5f, -1},   // z = -18.5: -y exactly
        {0, 18.5f, 1},     // label 0 acts as -1: z = -18.5
        {0, -18.5f, 0},    // z = 18.5
        {1e-7f, -18.5f, 0},  // within 1e-6 of 0: -1
        {0.5f, 40.0f, 0},  // a label of 0.5 is used as it is: z = 20
        {1, 0, -0.5f},
        {0, 0, 0.5f},
    };
    for (const auto& c : logistic)
        EXPECT_EQ(classifier.lossGradient_(c.y, c.y_hat), c.expected) << c.y << " " << c.y_hat;
    EXPECT_FLOAT_EQ(classifier.lossGradient_(0.5f, 2.0f), static_cast<float>(-0.5 / (std::exp(1.0) + 1.0)));

    const FFMRegressor_ regressor;
    EXPECT_EQ(regressor.lossGradient_(1.0f, 4.0f), 6.0f);
    EXPECT_EQ(regressor.lossGradient_(4.0f, 1.0f), -6.0f);
}

// ---- learning steps ---------------------------------------------------------------------

// One feature, so no interaction: every number of the step by hand.
TEST(FFMLearning, OneStepByHand) {
    FFMRegressor_ m(1, 2, 0, 0, 0, 0, 0.0f, 0.5f, 10.0f, 1);
    const float x[] = {1.0f};
    m.learnOne_(x, 1.0f);                      // y_hat 0, g = 2 (0 - 1) = -2
    EXPECT_EQ(m.intercept, 1.0f);              // 0 - 0.5 x -2
    EXPECT_EQ(m.weight_gradients[0], -2.0f);   // 0 + (0 + -2 x 1)
    EXPECT_FLOAT_EQ(m.weights[0], 0.02f);      // 0 - 0.01 x -2
    EXPECT_FLOAT_EQ(m.predict_one(x), 1.02f);
}

// Two features, one factor each way: the pair's coefficient is the product
// of the two vectors, and each vector moves by the other's value.
TEST(FFMLearning, InteractionAndLatentStepByHand) {
    FFMRegressor_ m(2, 1, 0, 0, 0, 0, 0.0f, 0.0f, 10.0f, 1);
    *m.latents.at(0, 1) = 0.5f;   // feature 0 against field 1
    *m.latents.at(1, 0) = 0.25f;  // feature 1 against field 0
    const float x[] = {1.0f, 1.0f};
    EXPECT_EQ(m.interactionCoefficient_(1, 0), 0.125f);
    EXPECT_EQ(m.rawDot_(x), 0.125f);
    m.learnOne_(x, 0.0f);  // g = 0.25, c = x1 x0 g = 0.25
    EXPECT_FLOAT_EQ(*m.latents.at(0, 1), 0.5f - 0.01f * 0.25f * 0.25f);
    EXPECT_FLOAT_EQ(*m.latents.at(1, 0), 0.25f - 0.01f * 0.5f * 0.25f);
    EXPECT_EQ(m.intercept, 0.0f);  // intercept_lr 0
}

// The latents carry 2 x l2 on their penalty, the weights l2 alone; L1 adds
// the sign. With clip 0 the loss moves nothing, so only the penalties act.
TEST(FFMLearning, ClipZeroKeepsTheInterceptWhilePenaltiesShrink) {
    FFMRegressor_ m(2, 1, 0.5f, 1.0f, 0.25f, 1.0f, 0.75f, 1.0f, 0.0f, 1);
    m.weights = {2.0f, -4.0f};
    *m.latents.at(0, 1) = 1.0f;
    *m.latents.at(1, 0) = -2.0f;
    const float diagonal = *m.latents.at(0, 0);
    const float x[] = {3.0f, 5.0f};
    m.learnOne_(x, 100.0f);
    EXPECT_EQ(m.intercept, 0.75f);
    EXPECT_EQ(m.weight_gradients, (std::vector<float>{1.0f * 2.0f + 0.5f, 1.0f * -4.0f - 0.5f}));
    EXPECT_FLOAT_EQ(m.weights[0], 2.0f - 0.01f * 2.5f);
    EXPECT_FLOAT_EQ(m.weights[1], -4.0f + 0.01f * 4.5f);
    EXPECT_FLOAT_EQ(*m.latents.at(0, 1), 1.0f - 0.01f * (0.25f + 2.0f * 1.0f));
    EXPECT_FLOAT_EQ(*m.latents.at(1, 0), -2.0f - 0.01f * (-0.25f - 4.0f));
    EXPECT_EQ(*m.latents.at(0, 0), diagonal);  // the diagonal never moves
}

TEST(FFMLearning, NoFeatureLearnsTheInterceptAlone) {
    FFMRegressor_ m(0, 4, 0, 0, 0, 0, 1.0f, 0.25f, 10.0f, 1);
    EXPECT_TRUE(m.latents.values.empty());
    m.learnOne_({}, 3.0f);  // g = 2 (1 - 3) = -4
    EXPECT_EQ(m.intercept, 2.0f);
    EXPECT_EQ(m.predict_one({}), 2.0f);
}

TEST(FFMLearning, TheClassifierMovesTowardsItsLabels) {
    FFMClassifier m(2, 2, 0, 0, 0, 0, 0.0f, 0.1f, 1.0f, 1);
    const auto up = record({0.2f, 0.9f}, 1.0f);
    const auto down = record({0.8f, 0.1f}, 0.0f);
    const float p_up = m.predict_one(up.numeric), p_down = m.predict_one(down.numeric);
    for (int i = 0; i < 50; ++i) {
        m.learn_one(up);
        m.learn_one(down);
    }
    EXPECT_GT(m.predict_one(up.numeric), p_up);
    EXPECT_LT(m.predict_one(down.numeric), p_down);
    EXPECT_GT(m.predict_one(up.numeric), 0.5f);
    EXPECT_LT(m.predict_one(down.numeric), 0.5f);
}

// ---- the models -------------------------------------------------------------------------

TEST(FFMModels, FirstPredictionOfZerosIsTheIntercept) {
    FFMRegressor regressor(3, 4, 0, 0, 0, 0, 0.75f, 0, 0, 1);
    output::Output out;
    regressor.predict_one(record({0, 0, 0}), out);
    EXPECT_EQ(out.score(), 0.75f);
    EXPECT_EQ(out.class_probabilities_size(), 0);
    EXPECT_FALSE(out.has_predicted_class());

    FFMClassifier classifier(3, 4, 0, 0, 0, 0, 0.0f, 0, 0, 1);
    output::Output probs;
    probs.add_class_probabilities(0.3f);  // replaced, not appended to
    probs.add_class_probabilities(0.3f);
    probs.add_class_probabilities(0.4f);
    classifier.predict_one(record({0, 0, 0}), probs);
    EXPECT_EQ(probs.score(), 0.5f);
    ASSERT_EQ(probs.class_probabilities_size(), 2);
    EXPECT_EQ(probs.class_probabilities(0), 0.5f);
    EXPECT_EQ(probs.class_probabilities(1), 0.5f);
    EXPECT_EQ(probs.predicted_class(), 0);  // p = 0.5 is not above 1 - p

    FFMClassifier positive(1, 0, 0, 0, 0, 0, 2.0f, 0, 0, 1);
    output::Output p;
    positive.predict_one(record({0}), p);
    EXPECT_FLOAT_EQ(p.score(), ko::fm::sigmoid(2.0f));
    EXPECT_FLOAT_EQ(p.class_probabilities(0), 1.0f - p.score());
    EXPECT_EQ(p.predicted_class(), 1);
}

TEST(FFMModels, RefuseConfigurationsThatCannotBeBuilt) {
    EXPECT_THROW(FFMRegressor(-1, 2, 0, 0, 0, 0, 0, 0, 0, 1), std::length_error);
    EXPECT_THROW(FFMClassifier(3, -2, 0, 0, 0, 0, 0, 0, 0, 1), std::length_error);
    // 2^14 features with 2^4 factors need 2^32 latent values.
    EXPECT_THROW(FFMRegressor(1 << 14, 16, 0, 0, 0, 0, 0, 0, 0, 1), std::invalid_argument);
    // A build makes at most 2^25 latent values (2048 features of 8 factors):
    // each record learned updates them all.
    try {
        FFMRegressor(2049, 8, 0, 0, 0, 0, 0, 0, 1, 1);
        ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "FFM: 2049 features with 8 factors need more than 33554432 latent values");
    }
}

// The span entry points check the width the record check does.
TEST(FFMModels, SpanEntriesRefuseOtherWidths) {
    FFMRegressor m(3, 2, 0, 0, 0, 0, 0, 0.1f, 1.0f, 1);
    const float two[] = {1, 2};
    EXPECT_THROW(m.predict_one(two), std::invalid_argument);
    EXPECT_THROW(m.engine.learn_one_with_real_label(two, 1.0f), std::invalid_argument);
    const std::string before = m.serialize();
    EXPECT_THROW(m.learn_one(record({1, 2, 3, 4}, 1.0f)), std::invalid_argument);
    EXPECT_EQ(m.serialize(), before);
}

TEST(FFMModels, EqualityFollowsTheState) {
    FFMClassifier a(2, 2, 0, 0, 0, 0, 0, 0.1f, 1, 1);
    FFMRegressor b(2, 2, 0, 0, 0, 0, 0, 0.1f, 1, 1);
    const Model &ma = a, &mb = b;
    EXPECT_FALSE(ma == mb);  // same arguments, other class
    EXPECT_FALSE(mb == ma);

    a.engine.weights[1] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(a == a);  // a stored NaN equals the same NaN
    FFMClassifier copy(a);
    EXPECT_TRUE(copy == a);
    copy.engine.weights[1] = 0.5f;
    EXPECT_FALSE(copy == a);
}

// ---- values near the float's limit and values that are not numbers ----------------------

// Where single precision overflows, the sum is taken again in double
// precision and held within the float's range; otherwise it is the float's.
TEST(FFMArithmetic, OverflowsAreTakenInDoubleAndHeld) {
    FFMRegressor_ m(2, 1, 0, 0, 0, 0, 0.0f, 0.5f, 10.0f, 1);
    *m.latents.at(0, 1) = 0.5f;
    *m.latents.at(1, 0) = 0.25f;  // the pair's coefficient is 0.125
    const struct {
        std::vector<float> weights, x;
        float expected;
    } scores[] = {
        {{0, 0}, {1e20f, 1e20f}, FLT_MAX},    // 0.125e40
        {{0, 0}, {1e20f, -1e20f}, -FLT_MAX},  // -0.125e40
        {{1, 1}, {3e38f, 3e30f}, FLT_MAX},    // the interaction overflows
        {{1, 1}, {3e18f, 3e18f}, (0.0f + (3e18f + 3e18f)) + (0.125f * 3e18f) * 3e18f},  // within the float
    };
    for (const auto& c : scores) {
        m.weights = c.weights;
        EXPECT_EQ(m.rawDot_(c.x), c.expected) << c.x[0] << ", " << c.x[1];
    }

    EXPECT_EQ(ko::fm::stepped(1.0f, 0.5f, 2.0f), 0.0f);
    EXPECT_EQ(ko::fm::stepped(-3e38f, 1.0f, 3e38f), -FLT_MAX);
    EXPECT_EQ(ko::fm::stepped(3e38f, 1.0f, -3e38f), FLT_MAX);
    EXPECT_EQ(ko::fm::saturated(1e300), FLT_MAX);
    EXPECT_TRUE(std::isnan(ko::fm::saturated(std::nan(""))));
}

// The loss gradient is clamped before any parameter moves; a clip that is
// NaN makes a NaN gradient, taken as 0, and one that is infinite lets an
// overflowing gradient through at the float's limit.
TEST(FFMLearning, TheClippedGradientIsAlwaysANumberWithinTheFloatsRange) {
    const float x[] = {1.0f};
    const struct {
        const char* what;
        float clip, y, g;
    } cases[] = {
        {"clip 10, a label far out", 10.0f, 3e38f, -10.0f},  // 2 (0 - 3e38) overflows to -inf
        {"clip NaN: no loss step", std::numeric_limits<float>::quiet_NaN(), 3.0f, 0.0f},
        {"clip inf, a label far out", INFINITY, 3e38f, -FLT_MAX},
        {"clip inf, a label far out below", INFINITY, -3e38f, FLT_MAX},
    };
    for (const auto& c : cases) {
        FFMRegressor_ m(1, 2, 0, 0, 0, 0, 0.0f, 0.5f, c.clip, 1);
        m.learnOne_(x, c.y);
        EXPECT_EQ(m.intercept, 0.0f - 0.5f * c.g) << c.what;
        EXPECT_EQ(m.weight_gradients[0], c.g) << c.what;
        EXPECT_EQ(m.weights[0], 0.0f - 0.01f * c.g) << c.what;
        EXPECT_TRUE(std::isfinite(m.predict_one(x))) << c.what;
    }
}

template <class M>
std::unique_ptr<M> small_machine() {
    return std::make_unique<M>(3, 4, 0.001f, 0.01f, 0.001f, 0.01f, 0.1f, 0.05f, 5.0f, 1);
}

// A NaN or an infinity among the values, or a regressor's label that is not
// a number, is refused before anything changes, also behind the scaler the
// factory puts in front.
TEST(FFMBadValues, NotFiniteValuesAndLabelsAreRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* what;
        input_data r;
        bool predicted;  // only learning reads the label
    } cases[] = {
        {"NaN first", record({nan, 0.5f, 0.5f}, 1.0f), false},
        {"+inf last", record({0.5f, 0.5f, INFINITY}, 1.0f), false},
        {"-inf amid", record({0.5f, -INFINITY, 0.5f}, 1.0f), false},
        {"a NaN label", record({0.5f, 0.5f, 0.5f}, nan), true},
        {"an infinite label", record({0.5f, 0.5f, 0.5f}, -INFINITY), true},
    };
    const auto configs = model_list(R"(model_configs { algorithm: "FFMRegressor"
                                       ffm_regressor_config { n_factors: 2 intercept_lr: 0.1 clip_gradient: 2 } })");
    std::vector<std::unique_ptr<Model>> models;
    models.push_back(small_machine<FFMClassifier>());
    models.push_back(small_machine<FFMRegressor>());
    models.push_back(modelFromConfig(std::nullopt, configs, layout(R"(numerical: ["a", "b", "c"])")));
    const char* names[] = {"classifier", "regressor", "scaled regressor"};
    for (std::size_t i = 0; i < models.size(); ++i) {
        Model& m = *models[i];
        m.learn_one(record({0.2f, 0.4f, 0.6f}, 1.0f));
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(names[i]) + ", " + c.what);
            const std::string before = m.serialize();
            EXPECT_THROW(m.learn_one(c.r), std::invalid_argument);
            output::Output out;
            if (c.predicted) {
                EXPECT_NO_THROW(m.predict_one(c.r, out));
            } else {
                EXPECT_THROW(m.predict_one(c.r, out), std::invalid_argument);
            }
            EXPECT_EQ(m.serialize(), before);
        }
    }
}

bool all_finite(const BaseFM& e) {
    auto finite = [](const std::vector<float>& v) {
        return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
    };
    return std::isfinite(e.intercept) && finite(e.weights) && finite(e.weight_gradients) && finite(e.latents.values);
}

// Finite values are all taken, however far out: a stream with a record near
// the float's limit every fifth one leaves every parameter and every
// prediction finite, and the state saves and loads back.
template <class M>
void expect_far_values_taken() {
    const bool classifier = std::is_same_v<M, FFMClassifier>;
    const std::vector<input_data> far = {
        record({3e38f, 3e38f, 3e38f}, 1.0f),
        record({-3e38f, 0.5f, 0.25f}, 0.0f),
        record({1e30f, 0.5f, FLT_MAX}, 1.0f),
        record({0.5f, -FLT_MAX, 3e38f}, classifier ? 0.0f : 3e38f),
        record({0.1f, 0.2f, 0.3f}, classifier ? 1.0f : -3e38f),
        record({0.3f, 0.2f, 0.1f}, classifier ? 0.0f : 1e30f),
    };
    auto m = small_machine<M>();
    for (int t = 0; t < 300; ++t) {
        const auto x = static_cast<float>(t % 10) * 0.1f;
        const input_data r = t % 5 == 4 ? far[static_cast<std::size_t>(t / 5) % far.size()]
                                        : record({x, 1.0f - x, 0.5f}, classifier ? (x > 0.5f ? 1.0f : 0.0f) : 2.0f * x);
        ASSERT_NO_THROW(m->learn_one(r)) << t;
        ASSERT_TRUE(all_finite(m->engine)) << "after record " << t;
        for (const auto& probe : {r, record({0.5f, 0.5f, 0.5f})}) {
            output::Output out;
            m->predict_one(probe, out);
            ASSERT_TRUE(std::isfinite(out.score())) << "after record " << t;
        }
    }
    const std::string saved = m->serialize();
    const std::unique_ptr<Model> loaded = Model::deserialize(saved);
    EXPECT_TRUE(*loaded == *m);
    EXPECT_EQ(loaded->serialize(), saved);
}

TEST(FFMBadValues, ValuesNearTheFloatsLimitLeaveTheClassifierFinite) { expect_far_values_taken<FFMClassifier>(); }

TEST(FFMBadValues, ValuesAndLabelsNearTheFloatsLimitLeaveTheRegressorFinite) {
    expect_far_values_taken<FFMRegressor>();
}

// ---- factory rows -----------------------------------------------------------------------

const BaseFM* engine_of(const Model* m) {
    if (const auto* c = dynamic_cast<const FFMClassifier*>(m)) return &c->engine;
    if (const auto* r = dynamic_cast<const FFMRegressor*>(m)) return &r->engine;
    return nullptr;
}

TEST(FFMModels, FactoryPutsAScalerInFrontAndSeedsWithOne) {
    const auto input = layout(R"(numerical: ["a", "b", "c"])");
    for (const char* algorithm : {"FFMClassifier", "FFMRegressor"}) {
        SCOPED_TRACE(algorithm);
        const std::string member =
            std::string(algorithm) == "FFMClassifier" ? "ffm_classifier_config" : "ffm_regressor_config";
        const auto configs = model_list("model_configs { algorithm: \"" + std::string(algorithm) + "\" " + member +
                                        " { n_factors: 3 intercept: 0.5 intercept_lr: 0.1 clip_gradient: 2 } }");
        std::unique_ptr<Model> root = modelFromConfig(std::nullopt, configs, input);
        const auto* wrapper = dynamic_cast<const PreProcessorModel*>(root.get());
        ASSERT_NE(wrapper, nullptr);
        EXPECT_NE(dynamic_cast<const MinMaxScaler*>(wrapper->get_preprocessor()), nullptr);
        EXPECT_EQ(root->get_dimensions().numeric_count, 3);
        const bool classifier = std::string(algorithm) == "FFMClassifier";
        EXPECT_EQ(dynamic_cast<const FFMClassifier*>(wrapper->child()) != nullptr, classifier);
        const BaseFM* engine = engine_of(wrapper->child());
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->seed, 1);
        EXPECT_EQ(engine->intercept, 0.5f);
        EXPECT_EQ(engine->latents.values, FFMRegressor_(3, 3, 0, 0, 0, 0, 0, 0, 0, 1).latents.values);
    }
}

}  // namespace
