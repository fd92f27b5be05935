#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/naive_bayes/class_scores.hpp"
#include "algorithms/naive_bayes/gaussian.hpp"
#include "algorithms/naive_bayes/multinomial.hpp"
#include "catalogue/model_factory.hpp"
#include "config_text.hpp"
#include "output.pb.h"

namespace {

using ko::testing::layout;
using ko::testing::model_list;

constexpr int64_t kHigh = int64_t{1} << 32;  // values that differ only above the low 32 bits share a key

input_data record(std::vector<int64_t> categ, float label = 0.0f) {
    input_data r;
    r.categ = std::move(categ);
    r.label = label;
    return r;
}

std::vector<float> probabilities(Model& m, const input_data& r) {
    output::Output out;
    m.predict_one(r, out);
    EXPECT_EQ(out.score(), out.class_probabilities(out.class_probabilities_size() - 1));
    return {out.class_probabilities().begin(), out.class_probabilities().end()};
}

// ---- normalisation ----------------------------------------------------------------------

TEST(NaiveBayesOutput, NormalisesLogProbabilities) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* what;
        std::vector<float> lp;
        std::vector<float> expected;
        int32_t predicted;
    } cases[] = {
        {"plain", {std::log(0.25f), std::log(0.75f)}, {0.25f, 0.75f}, 1},
        {"every exponential underflows", {-800.0f, -801.0f}, {0.7310586f, 0.2689414f}, 0},
        {"an exponential overflows", {801.0f, 800.0f}, {0.7310586f, 0.2689414f}, 0},
        // e^-95 + e^-96 lies below the smallest normal float, where the sum
        // keeps too few digits for its logarithm.
        {"the sum is subnormal", {-95.0f, -96.0f}, {0.7310586f, 0.2689414f}, 0},
        {"the sum is a few smallest floats", {-102.0f, -102.0f, -102.0f}, {1.0f / 3, 1.0f / 3, 1.0f / 3}, 0},
        {"an impossible class", {-inf, -3.0f}, {0.0f, 1.0f}, 1},
        {"every class impossible", {-inf, -inf, -inf, -inf}, {0.25f, 0.25f, 0.25f, 0.25f}, 0},
        {"a tie goes to the lower class", {-2.0f, -1.0f, -1.0f}, {0.1553624f, 0.4223188f, 0.4223188f}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> lp = c.lp;
        output::Output out;
        out.add_class_probabilities(9.0f);  // replaced, not appended to
        ko::nb::write_prediction(lp, out);
        ASSERT_EQ(out.class_probabilities_size(), static_cast<int>(c.expected.size()));
        for (std::size_t j = 0; j < c.expected.size(); ++j)
            EXPECT_NEAR(out.class_probabilities(static_cast<int>(j)), c.expected[j], 1e-6f) << j;
        EXPECT_EQ(out.predicted_class(), c.predicted);
        EXPECT_EQ(out.score(), out.class_probabilities(out.class_probabilities_size() - 1));
    }
}

TEST(NaiveBayesOutput, NothingLearnedIsUniform) {
    MultinomialNB multinomial(1.0f, 4, 1);
    GaussianNB gaussian(4, 1);
    for (Model* m : std::initializer_list<Model*>{&multinomial, &gaussian}) {
        output::Output out;
        m->predict_one(record({7}), out);
        EXPECT_EQ(std::vector<float>(out.class_probabilities().begin(), out.class_probabilities().end()),
                  std::vector<float>(4, 0.25f));
        EXPECT_EQ(out.predicted_class(), 0);
        EXPECT_EQ(out.score(), 0.25f);
    }
}

// The prior is the class's share of the learned records, whatever the
// record's number of values: a record without values gets the priors alone.
TEST(NaiveBayesOutput, PriorsAreClassShares) {
    MultinomialNB multinomial(1.0f, 3, 0);
    GaussianNB gaussian(3, 0);
    for (Model* m : std::initializer_list<Model*>{&multinomial, &gaussian}) {
        for (float label : {0.0f, 2.0f, 2.0f, 2.0f}) m->learn_one(record({}, label));
        const std::vector<float> p = probabilities(*m, record({}));
        ASSERT_EQ(p.size(), 3u);
        EXPECT_FLOAT_EQ(p[0], 0.25f);
        EXPECT_EQ(p[1], 0.0f);
        EXPECT_FLOAT_EQ(p[2], 0.75f);
    }
}

// ---- multinomial ------------------------------------------------------------------------

// cc = [2, 1]; counts per key (class 0, class 1): 1 (1, 1), 10 (2, 0),
// 11 (0, 1), 2 (1, 0); V = 4, alpha = 1. With K = 2 the denominators are
// 2 x 2 + 4 = 8 and 1 x 2 + 4 = 6.
TEST(MultinomialNB, ScoresByHand) {
    MultinomialNB m(1.0f, 2, 2);
    m.learn_one(record({1, 10}, 0.0f));
    m.learn_one(record({1, 11}, 1.0f));
    m.learn_one(record({2, 10}, 0.0f));
    EXPECT_EQ(m.class_counts, (std::vector<int32_t>{2, 1}));
    EXPECT_EQ(m.category_counts.size(), 4u);
    EXPECT_EQ(m.category_counts.at(10), (std::vector<int32_t>{2, 0}));

    const struct {
        const char* what;
        std::vector<int64_t> values;
        double p0;
    } cases[] = {
        // (2/3)(2/8)(3/8) against (1/3)(2/6)(1/6)
        {"two learned values", {1, 10}, 54.0 / 70.0},
        // an unseen value adds no term: (2/3)(2/8) against (1/3)(2/6)
        {"an unseen value", {1, 99}, 0.6},
        // the low 32 bits are the key
        {"a value above 32 bits", {1 + kHigh, 10 - 3 * kHigh}, 54.0 / 70.0},
    };
    for (const auto& c : cases) {
        const std::vector<float> p = probabilities(m, record(c.values));
        EXPECT_NEAR(p[0], c.p0, 1e-6) << c.what;
        EXPECT_NEAR(p[1], 1.0 - c.p0, 1e-6) << c.what;
    }
    // Predicting learns nothing, also not the unseen key.
    EXPECT_EQ(m.category_counts.size(), 4u);
}

// 28 values whose best log-likelihood is near -94.5: the exponentials sum to
// a subnormal float, and the probabilities still sum to 1. Class 0 learned
// values 0 to 27, class 1 values 0 to 26 and 99, so V = 29 and both
// denominators are 1 x 28 + 29 = 57: class 1 has one term ln(1/57) where
// class 0 has ln(2/57), and the odds are 2 to 1.
TEST(MultinomialNB, ProbabilitiesSumToOneWhenTheLikelihoodsAreTiny) {
    MultinomialNB m(1.0f, 2, 28);
    std::vector<int64_t> first, second;
    for (int64_t v = 0; v < 28; ++v) first.push_back(v);
    for (int64_t v = 0; v < 27; ++v) second.push_back(v);
    second.push_back(99);
    m.learn_one(record(first, 0.0f));
    m.learn_one(record(second, 1.0f));
    output::Output out;
    m.predict_one(record(first), out);
    ASSERT_EQ(out.class_probabilities_size(), 2);
    const float p0 = out.class_probabilities(0), p1 = out.class_probabilities(1);
    EXPECT_NEAR(p0 + p1, 1.0f, 1e-6f);
    EXPECT_NEAR(p0, 2.0f / 3.0f, 1e-5f);
    EXPECT_NEAR(p1, 1.0f / 3.0f, 1e-5f);
    EXPECT_EQ(out.predicted_class(), 0);
    EXPECT_EQ(out.score(), p1);
}

TEST(MultinomialNB, AValueTwiceCountsTwice) {
    MultinomialNB m(1.0f, 2, 3);
    m.learn_one(record({5, 5, 6}, 1.0f));
    EXPECT_EQ(m.category_counts.at(5), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(m.category_counts.at(6), (std::vector<int32_t>{0, 1}));
}

// ---- Gaussian ---------------------------------------------------------------------------

TEST(GaussianNB, StatisticsShareOneSampleCount) {
    GaussianNB m(2, 1);
    m.learn_one(record({3}, 0.0f));  // n_samples 2: mean 3 / 2, m2 (3 - 1.5) x 3 + 1
    EXPECT_EQ(m.n_samples, 2);
    ASSERT_EQ(m.category_stats.at(3).size(), 2u);
    EXPECT_EQ(m.category_stats.at(3)[0], std::make_pair(1.5f, 5.5f));
    EXPECT_EQ(m.category_stats.at(3)[1], std::make_pair(0.0f, 1.0f));  // the other class keeps its start

    m.learn_one(record({3}, 1.0f));  // n_samples 3: mean 3 / 3, m2 (3 - 1) x 3 + 1
    EXPECT_EQ(m.category_stats.at(3)[1], std::make_pair(1.0f, 7.0f));
    EXPECT_EQ(m.category_stats.at(3)[0], std::make_pair(1.5f, 5.5f));

    // Values sharing a key still bring their own observations.
    m.learn_one(record({3 + kHigh}, 1.0f));
    EXPECT_GT(m.category_stats.at(3)[1].first, 1e8f);
    EXPECT_EQ(m.category_stats.size(), 1u);
}

// The density is taken at 1.0 with var = m2 / (n_samples - 1), whatever the
// record's value.
TEST(GaussianNB, ScoresTheDensityAtOne) {
    GaussianNB m(2, 1);
    m.learn_one(record({3}, 0.0f));
    m.learn_one(record({3}, 1.0f));  // class 0: (1.5, 5.5), class 1: (1, 7); n_samples 3
    auto density = [](double mean, double m2) {
        const double var = m2 / 2.0;
        return std::exp((1.0 - mean) * (1.0 - mean) / (-2.0 * var)) / std::sqrt(6.2832 * var) + 1e-9;
    };
    const double d0 = density(1.5, 5.5), d1 = density(1.0, 7.0);
    for (int64_t value : {int64_t{3}, 3 + kHigh}) {
        const std::vector<float> p = probabilities(m, record({value}));
        EXPECT_NEAR(p[0], d0 / (d0 + d1), 1e-6) << value;
    }
    // An unseen value: the priors alone.
    EXPECT_EQ(probabilities(m, record({4})), (std::vector<float>{0.5f, 0.5f}));
}

TEST(GaussianNB, BeforeTwoSamplesEveryDensityIsTheFloor) {
    GaussianNB m(2, 1);
    m.n_samples = 1;
    m.class_counts = {1, 1};
    m.category_stats[9] = {{9.0f, 4.0f}, {-3.0f, 2.0f}};
    const std::vector<float> p = probabilities(m, record({9}));
    EXPECT_EQ(p[0], p[1]);
    EXPECT_NEAR(p[0], 0.5f, 1e-6f);
    m.n_samples = 2;
    m.category_stats[9][1].second = 0.0f;  // var 0: the floor for class 1 alone
    EXPECT_GT(probabilities(m, record({9}))[0], 0.99f);
}

// ---- both -------------------------------------------------------------------------------

TEST(NaiveBayes, RefusesClassCountsThatCannotWork) {
    for (int32_t classes : {0, -1, ko::nb::kMaxClasses + 1}) {
        EXPECT_THROW(MultinomialNB(1.0f, classes, 1), std::invalid_argument) << classes;
        EXPECT_THROW(GaussianNB(classes, 1), std::invalid_argument) << classes;
    }
}

// Each categorical value not seen before adds a row of one count per class
// (4 bytes in MultinomialNB, 8 in GaussianNB) and some 64 bytes: one record
// may add at most 2^26 bytes, its categorical fields x that row.
TEST(NaiveBayes, BoundWhatOneRecordMayAdd) {
    const struct {
        bool multinomial;
        int32_t classes, fields;
        bool built;
    } cases[] = {
        {true, 65536, 255, true},  {true, 65536, 256, false},  {true, 2, 4096, true},    {true, 4096, 4000, true},
        {false, 65536, 127, true}, {false, 65536, 128, false}, {false, 4096, 2000, true}, {false, 4096, 4096, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.classes) + " classes, " + std::to_string(c.fields) + " fields");
        const auto build = [&] {
            if (c.multinomial)
                MultinomialNB(1.0f, c.classes, c.fields);
            else
                GaussianNB(c.classes, c.fields);
        };
        if (c.built)
            EXPECT_NO_THROW(build());
        else
            EXPECT_THROW(build(), std::invalid_argument);
    }
}

// Labels become classes by truncation toward zero.
TEST(NaiveBayes, LabelsTruncateToTheirClass) {
    MultinomialNB m(1.0f, 2, 0);
    for (float label : {-0.5f, 0.0f, 0.99f, 1.0f, 1.5f}) m.learn_one(record({}, label));
    EXPECT_EQ(m.class_counts, (std::vector<int32_t>{3, 2}));
    EXPECT_THROW(m.learn_one(record({}, 2.0f)), std::invalid_argument);
    EXPECT_THROW(m.learn_one(record({}, -1.0f)), std::invalid_argument);
}

// Counts wrap at 2^32 instead of overflowing: past 2^31 - 1 they read as
// unsigned.
TEST(NaiveBayes, CountsWrapAsUnsigned) {
    MultinomialNB m(1.0f, 2, 0);
    m.class_counts = {std::numeric_limits<int32_t>::max(), 1 << 20};
    m.learn_one(record({}, 0.0f));
    EXPECT_EQ(m.class_counts[0], std::numeric_limits<int32_t>::min());
    const std::vector<float> p = probabilities(m, record({}));  // 2^31 against 2^20
    EXPECT_FLOAT_EQ(p[0], 2048.0f / 2049.0f);
    EXPECT_FLOAT_EQ(p[1], 1.0f / 2049.0f);
}

TEST(NaiveBayes, FactoryBuildsThemBareOverTheCategoricalFields) {
    const auto input = layout(R"(numerical: ["x"] categorical: ["a", "b"])");
    const struct {
        const char* text;
        int32_t classes;
    } rows[] = {
        {R"(model_configs { algorithm: "MultinomialNB" multinomial_config { n_classes: 3 alpha: 0.5 } })", 3},
        {R"(model_configs { algorithm: "GaussianNB" gaussian_config { n_classes: 2 } })", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        std::unique_ptr<Model> m = modelFromConfig(std::nullopt, model_list(row.text), input);
        const dimensions shape = m->get_dimensions();
        EXPECT_EQ(shape.categ_count, 2);
        EXPECT_EQ(shape.numeric_count, -1);
        EXPECT_EQ(probabilities(*m, record({1, 2})).size(), static_cast<std::size_t>(row.classes));
        EXPECT_THROW(m->learn_one(record({1}, 0.0f)), std::invalid_argument);
    }
    EXPECT_THROW(modelFromConfig(std::nullopt, model_list(R"(model_configs { algorithm: "GaussianNB" })"), input),
                 std::invalid_argument);
}

}  // namespace
