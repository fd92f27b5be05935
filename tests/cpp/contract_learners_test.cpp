// The contract checks (contract.hpp) over the factorization machines, naive Bayes and SNARIMAX.

#include "contract.hpp"

#include "algorithms/factorization_machines/ffm.hpp"
#include "algorithms/naive_bayes/class_scores.hpp"
#include "algorithms/naive_bayes/gaussian.hpp"
#include "algorithms/naive_bayes/multinomial.hpp"
#include "algorithms/snarimax/snarimax.hpp"
#include "preprocess/minmax.hpp"

namespace ko::testing {

namespace samples {

// The two factorization machines learn from the same three features; the
// classifier's labels are 0 and 1, the regressor's their sum plus a product.
template <class M>
struct FactorizationMachine {
    // The strings mirror the choices in make() and width(): index 0 is 3 features with 4 factors,
    // index 1 the same 3 features with 0 factors, index 2 a single feature with 2 factors. Change
    // one of the three places and the others must follow.
    static constexpr const char* variants[] = {"3 features, 4 factors", "3 features, no factor",
                                               "1 feature, 2 factors"};
    // make(), record() and refused() all take the width from here, so a model and its records
    // agree in every variant.
    static std::size_t width(std::size_t variant) { return variant == 2 ? 1 : 3; }
    static std::unique_ptr<M> make(std::size_t variant) {
        const int32_t factors = variant == 0 ? 4 : variant == 1 ? 0 : 2;
        return std::make_unique<M>(static_cast<int32_t>(width(variant)), factors, 0.001f, 0.01f, 0.001f, 0.01f,
                                   0.1f, 0.05f, 5.0f, 1);
    }
    static input_data record(std::size_t variant, std::size_t i) {
        const auto x = static_cast<float>(i);
        // All three values are built first and cut afterwards. The third one cycles through 0,
        // 0.25, 0.5 and 0.75 with i.
        std::vector<float> values = {fraction(0.37f * x), fraction(0.61f * x + 0.2f), static_cast<float>(i % 4) * 0.25f};
        // The cut comes before the label, so the label depends on values the model is given. With
        // one feature, values[0] and values.back() are the same element.
        values.resize(width(variant));
        // The product of the first and last value is a term that weights alone cannot fit; the
        // middle value has no part in the label. For 0.5 and 0.75 the label is 0.5 + 0.75 + 0.75 =
        // 2.0.
        float label = values[0] + values.back() + 2.0f * values[0] * values.back();
        // The comparison is strict: a sum of exactly 1.0 falls in class 0, while the 2.0 of the
        // example above becomes class 1.
        if constexpr (std::is_same_v<M, FFMClassifier>) label = label > 1.0f ? 1.0f : 0.0f;
        return labelled(std::move(values), {static_cast<int64_t>(i % 3)}, label);
    }
    static constexpr std::size_t warm_up = 50;
    static constexpr std::size_t follow_up = 30;
    static std::vector<Refusal> refused(std::size_t variant) {
        // The vectors are sized from the width, so the first case has 4 values for the wide
        // variants and 2 for the narrow one. Both cases carry the label 0, which is valid for the
        // classifier too.
        std::vector<Refusal> out = {
            {"one numeric value more than the width", labelled(std::vector<float>(width(variant) + 1, 0.5f), {}, 0.0f)},
            {"no numeric value", labelled({}, {}, 0.0f)}};
        // These cases apply to the classifier alone, whose labels must be 0 or 1. Their numeric
        // vectors have the right width, so the label is the one thing to object to.
        if constexpr (std::is_same_v<M, FFMClassifier>) {
            out.push_back({"a NaN label", labelled(std::vector<float>(width(variant), 0.5f), {}, std::nanf("")), false});
            out.push_back({"an infinite label", labelled(std::vector<float>(width(variant), 0.5f), {}, -INFINITY),
                           false});
            out.push_back({"a label of 2", labelled(std::vector<float>(width(variant), 0.5f), {}, 2.0f), false});
            out.push_back({"a label of -1", labelled(std::vector<float>(width(variant), 0.5f), {}, -1.0f), false});
        }
        return out;
    }
    // Every entry changes the members of a model and returns its serialized bytes, or edits those
    // bytes directly. The buffer stays readable while its contents contradict each other.
    static std::vector<BadState<M>> bad_states() {
        return {
            {"fewer weights than the width",
             [](M& m) {
                 m.engine.weights.pop_back();
                 return m.serialize();
             }},
            {"latent vectors shorter than n_factors",
             [](M& m) {
                 // Raising the count makes the existing latent vectors one entry too short without
                 // touching them.
                 ++m.engine.n_factors;
                 return m.serialize();
             }},
            {"a numeric count other than the width",
             [](M& m) {
                 // The shape is the last member: its numeric count opens the last 20 bytes.
                 std::string b = m.serialize();
                 // Patching the bytes reaches a count that is not set through a member here. The
                 // value 7 matches neither of the widths in use, 3 and 1, and the index needs a
                 // buffer of at least 20 bytes.
                 b[b.size() - 20] = '\x07';
                 return b;
             }},
        };
    }
};

// Categorical records for the naive Bayes classifiers: values of two fields,
// the label following the first and, for the third class, the second.
inline input_data categorical_record(std::size_t fields, int32_t classes, std::size_t i) {
    // The factor 7 shares no divisor with 5, so a runs through 0, 2, 4, 1, 3 and then repeats.
    const auto a = static_cast<int64_t>((i * 7) % 5);
    // b runs through 10, 13, 12, 11. With periods of 5 and 4, the pair repeats after 20 records.
    const auto b = static_cast<int64_t>((i * 3) % 4) + 10;
    float label = a < 2 ? 0.0f : 1.0f;
    // This overrides the label taken from a. At i = 2, a is 4 and b is 12, so the label is 2 with
    // three classes and 1 with two.
    if (classes > 2 && b == 12) label = 2.0f;
    std::vector<int64_t> values = {a, b};
    // The cut follows the labelling, so with one field the label can depend on a b that the record
    // no longer holds. The value a = 4 then comes with label 2 at i = 2 and label 1 at i = 12,
    // which gives the classes overlapping evidence.
    values.resize(fields);
    return labelled({static_cast<float>(i)}, std::move(values), label);
}

// Holds what the two classifiers share: the stream and the refusals. The specializations below add
// the name, the constructor call and the bad states, which depend on the members of the class.
template <class M>
struct NaiveBayes {
    static constexpr const char* variants[] = {"2 classes, 2 fields", "3 classes, 1 field"};
    static input_data record(std::size_t variant, std::size_t i) {
        return categorical_record(variant == 0 ? 2 : 1, variant == 0 ? 2 : 3, i);
    }
    static constexpr std::size_t warm_up = 40;
    static constexpr std::size_t follow_up = 30;
    static std::vector<Refusal> refused(std::size_t variant) {
        // Labels count from 0, so the number of classes is itself the first label out of range: 2
        // for classes 0 and 1, 3 for classes 0 to 2.
        const float classes = variant == 0 ? 2.0f : 3.0f;
        // Categorical values of the right count for the variant, which leaves the label as the
        // sole fault in the cases that use them.
        const std::vector<int64_t> ok = variant == 0 ? std::vector<int64_t>{1, 10} : std::vector<int64_t>{1};
        return {
            {"one categorical value more than the fields", labelled({}, {1, 10, 11}, 0.0f)},
            {"no categorical value", labelled({}, {}, 0.0f)},
            {"a label one past the classes", labelled({}, ok, classes), false},
            {"a label of -1", labelled({}, ok, -1.0f), false},
            {"a NaN label", labelled({}, ok, std::nanf("")), false},
            {"an infinite label", labelled({}, ok, INFINITY), false},
        };
    }
};

}  // namespace samples

// Passing the class as M selects the classifier branches of the base: labels of 0 or 1, and four
// refusals for bad labels.
template <>
struct Sample<FFMClassifier> : samples::FactorizationMachine<FFMClassifier> {
    static constexpr std::string_view name = "FFMClassifier";
};

// With this M the label stays the raw sum, and refused() holds just the two cases on the numeric
// count.
template <>
struct Sample<FFMRegressor> : samples::FactorizationMachine<FFMRegressor> {
    static constexpr std::string_view name = "FFMRegressor";
};

template <>
struct Sample<MultinomialNB> : samples::NaiveBayes<MultinomialNB> {
    static constexpr std::string_view name = "MultinomialNB";
    static std::unique_ptr<MultinomialNB> make(std::size_t variant) {
        // The last two arguments are the number of classes and the number of fields, in the order
        // of the variant names; record() has to produce matching data.
        return variant == 0 ? std::make_unique<MultinomialNB>(1.0f, 2, 2) : std::make_unique<MultinomialNB>(0.5f, 3, 1);
    }
    static std::vector<BadState<MultinomialNB>> bad_states() {
        return {
            {"no class",
             [](MultinomialNB& m) {
                 // The counts are emptied along with n_classes, so all lengths agree with zero and
                 // the missing classes are the only thing wrong.
                 m.n_classes = 0;
                 m.class_counts.clear();
                 for (auto& [key, counts] : m.category_counts) counts.clear();
                 return m.serialize();
             }},
            {"a class count missing",
             [](MultinomialNB& m) {
                 m.class_counts.pop_back();
                 return m.serialize();
             }},
            {"a count row missing a class",
             [](MultinomialNB& m) {
                 // begin() must point at a row, so the model has to have learned at least one
                 // record before this runs.
                 m.category_counts.begin()->second.pop_back();
                 return m.serialize();
             }},
        };
    }
};

template <>
struct Sample<GaussianNB> : samples::NaiveBayes<GaussianNB> {
    static constexpr std::string_view name = "GaussianNB";
    static std::unique_ptr<GaussianNB> make(std::size_t variant) {
        return variant == 0 ? std::make_unique<GaussianNB>(2, 2) : std::make_unique<GaussianNB>(3, 1);
    }
    static std::vector<BadState<GaussianNB>> bad_states() {
        return {
            {"more classes than can be built",
             [](GaussianNB& m) {
                 // Derived from the constant, so the case stays one past the limit if the limit
                 // changes.
                 m.n_classes = ko::nb::kMaxClasses + 1;
                 return m.serialize();
             }},
            {"a class count missing",
             [](GaussianNB& m) {
                 m.class_counts.pop_back();
                 return m.serialize();
             }},
            {"a statistics row missing a class",
             [](GaussianNB& m) {
                 // As with the multinomial counts, this needs a trained model: an empty map has no
                 // first row to shorten.
                 m.category_stats.begin()->second.pop_back();
                 return m.serialize();
             }},
        };
    }
};


template <>
struct Sample<SNARIMAX> {
    static constexpr std::string_view name = "SNARIMAX";
    static constexpr const char* variants[] = {
        "p 2, d 1, q 1, m 4, sp 1, sd 1, sq 1 over an FFM regressor",
        "horizon 3, d 2 over a scaled FFM regressor",
        "no differencing, p 1"};
    static std::unique_ptr<SNARIMAX> make(std::size_t variant) {
        // The regressor's width is the one exogenous value plus one input per lag: p 2 + q 1 + sp
        // 1 + sq 1 = 5, hence 1 + 5.
        if (variant == 0)
            return std::make_unique<SNARIMAX>(1, 2, 1, 1, 4, 1, 1, 1,
                                              new FFMRegressor(1 + 5, 2, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.05f, 10.0f, 1));
        // Horizon 3, p 1 and d 2. The width of 2 is the exogenous value plus one lag, and the
        // scaler in front must have that same width.
        if (variant == 1)
            return std::make_unique<SNARIMAX>(
                3, 1, 2, 0, 1, 0, 0, 0,
                new PreProcessorModel(new FFMRegressor(2, 1, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.05f, 10.0f, 1),
                                      new MinMaxScaler(2)));
        return std::make_unique<SNARIMAX>(1, 1, 0, 0, 0, 0, 0, 0,
                                          new FFMRegressor(2, 0, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.05f, 10.0f, 1));
    }
    // A season of 4 on a slow trend, with one exogenous value.
    static input_data record(std::size_t, std::size_t i) {
        const float season[] = {0.0f, 1.0f, 0.5f, -0.5f};
        const auto t = static_cast<float>(i);
        // At i = 5 the label is 0.25 + 1.0 = 1.25. The season has the period of m 4 in the first
        // variant, where one plain and one seasonal difference cancel both trend and season.
        return samples::labelled({samples::fraction(0.3f * t)}, {}, 0.05f * t + season[i % 4]);
    }
    static constexpr std::size_t warm_up = 30;
    static constexpr std::size_t follow_up = 20;
    // The variant is ignored because all three models take one exogenous value.
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"two numeric values for one", samples::labelled({0.5f, 0.5f}, {}, 1.0f)},
            {"no numeric value", samples::labelled({}, {}, 1.0f)},
            {"a NaN label", samples::labelled({0.5f}, {}, std::nanf("")), false},
            {"an infinite label", samples::labelled({0.5f}, {}, INFINITY), false},
        };
    }
    static std::vector<BadState<SNARIMAX>> bad_states() {
        return {
            {"no regressor",
             [](SNARIMAX& s) {
                 s.regressor.reset();
                 return s.serialize();
             }},
            {"a horizon of 0",
             [](SNARIMAX& s) {
                 s.horizon = 0;
                 return s.serialize();
             }},
            {"a differenced history shorter than the lags",
             [](SNARIMAX& s) {
                 s.diff_history.pop_back();
                 return s.serialize();
             }},
            {"a label history shorter than the largest lag",
             [](SNARIMAX& s) {
                 s.y_history.pop_back();
                 return s.serialize();
             }},
            {"differencing lags out of order",
             [](SNARIMAX& s) {
                 // Needs at least two coefficients. Both entries keep their values; only their
                 // order is broken.
                 std::swap(s.differencer.coefficients[0], s.differencer.coefficients[1]);
                 return s.serialize();
             }},
            {"seasonal lags with m 0",
             [](SNARIMAX& s) {
                 // The seasonal orders are left as they were, so this contradicts a model that has
                 // some, such as the first variant.
                 s.m = 0;
                 return s.serialize();
             }},
        };
    }
};

namespace {

KO_CONTRACT_CLASSES(Model, MultinomialNB, GaussianNB, FFMRegressor, FFMClassifier, SNARIMAX);

}  // namespace
}  // namespace ko::testing
