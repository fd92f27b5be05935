/*
 * Exercises MinMaxScaler and NormalScaler directly, then PreProcessorModel, which runs a record
 * through a scaler and hands the result to a child model. Scalers rewrite a record's numeric list
 * in place: learn_one updates the statistics first and then scales with them, while transform_one
 * scales by what was learned before. Small builders make records and trained scalers, and fake
 * child models keep the numeric lists that reach them. Refusals are largely tested by comparing
 * serialized bytes from before and after a call, so that a half-finished change shows up as a
 * difference.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/hst/hst.hpp"
#include "common/model.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/normal.hpp"
#include "preprocess/preprocessor.hpp"

namespace {

// NaN compares unequal to itself, so outputs that may hold it are tested with std::isnan or
// same_value and not with EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Fills the numeric list alone; the categorical, text, image, key and label fields keep their
// defaults. The list is taken by value and moved in, so passing a braced list costs no extra copy.
input_data numeric_record(std::vector<float> values) {
    input_data r;
    r.numeric = std::move(values);
    return r;
}

// Learns one value per record on a one-feature scaler; returns the outputs.
std::vector<float> learn_each(PreProcessor& p, const std::vector<float>& values) {
    std::vector<float> out;
    for (float v : values) {
        input_data r = numeric_record({v});
        // The scaled value replaces the input inside r, which is why the output is read back from
        // the record and why a fresh record is built for every value.
        p.learn_one(r);
        out.push_back(r.numeric[0]);
    }
    return out;
}

// One stream for a one-feature scaler. The two lists run in parallel: outputs[i] is what learning
// learned[i] must return, given the values before it.
struct ScalerCase {
    const char* name;
    std::vector<float> learned;
    std::vector<float> outputs;
};

// Learning comes before scaling, so a value is measured against a span that already includes it.
// For 5, 7, 6 the spans are 0, 2 and 2, giving 0, (7-5)/2 = 1 and (6-5)/2 = 0.5. That is also why
// 8 after 0 and 4 gives 1 and not 2: the span has grown to 8 by then.
TEST(MinMaxScaler, LearnsRunningMinAndRangeAndScalesEachValue) {
    const ScalerCase cases[] = {
        {"rising then inside", {5, 7, 6}, {0, 1, 0.5f}},
        // The maximum starts at the lowest float, so negative features scale
        // against their own maximum.
        {"all negative", {-4, -2, -3}, {0, 1, 0.5f}},
        {"zero first", {0, 1}, {0, 1}},
        {"constant feature", {3, 3, 3}, {0, 0, 0}},
        {"new minimum keeps the maximum", {2, 6, 0, 3}, {0, 1, 0, 0.5f}},
        {"above the span", {0, 4, 8}, {0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scaler for every case, since the statistics of an earlier stream would shift the
        // next one.
        MinMaxScaler s(1);
        EXPECT_EQ(learn_each(s, c.learned), c.outputs);
    }
}

TEST(MinMaxScaler, KeepsItsStatisticsPerFeature) {
    MinMaxScaler s(2);
    // The starting bounds are inverted, with the maximum at the lowest float and the minimum at
    // the highest, so the first learned value replaces both. The range starts at 0 and is not
    // derived from these two.
    EXPECT_EQ(s.max_values, std::vector<float>(2, -FLT_MAX));
    EXPECT_EQ(s.min_values, std::vector<float>(2, FLT_MAX));
    EXPECT_EQ(s.ranges, std::vector<float>(2, 0.0f));

    input_data a = numeric_record({-4, 10});
    input_data b = numeric_record({-2, 0});
    s.learn_one(a);
    s.learn_one(b);
    // Feature 0 sees -4 and -2, feature 1 sees 10 and 0. Record b is therefore scaled to (-2+4)/2
    // = 1 and (0-0)/10 = 0, each by its own feature's span.
    EXPECT_EQ(s.max_values, (std::vector<float>{-2, 10}));
    EXPECT_EQ(s.min_values, (std::vector<float>{-4, 0}));
    EXPECT_EQ(s.ranges, (std::vector<float>{2, 10}));
    EXPECT_EQ(b.numeric, (std::vector<float>{1, 0}));

    // transform_one maps by the learned span and changes nothing.
    const std::string before = s.serialize();
    // Transforming does not clamp: -6 lies below the learned minimum -4 and maps to (-6+4)/2 = -1,
    // while 5 maps to 5/10 = 0.5.
    input_data t = numeric_record({-6, 5});
    s.transform_one(t);
    EXPECT_EQ(t.numeric, (std::vector<float>{-1, 0.5f}));
    EXPECT_EQ(s.serialize(), before);
}

// With nothing learned the ranges are still 0. The scaler must return 0 here and not divide by
// that range, nor let the inverted starting bounds reach the output.
TEST(MinMaxScaler, TransformBeforeLearningGivesZeros) {
    MinMaxScaler s(3);
    input_data r = numeric_record({1, -5, 9});
    s.transform_one(r);
    EXPECT_EQ(r.numeric, std::vector<float>(3, 0.0f));
}

// After 1 and 3 the mean is 2 and the sum of squared deviations m2 is 2. The sample variance
// divides by count - 1, so it is 2/1 = 2, and 3 becomes (3-2)/sqrt(2) = 0.7071. Dividing by count
// would give 1 instead.
TEST(NormalScaler, StandardisesByRunningMeanAndSampleDeviation) {
    NormalScaler s(1);
    // The first learned record passes unscaled, the second is already scaled.
    EXPECT_EQ(learn_each(s, {1, 3}), (std::vector<float>{1, 0.70710677f}));
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(s.means, std::vector<float>{2});
    EXPECT_EQ(s.m2, std::vector<float>{2});

    input_data r = numeric_record({3});
    s.transform_one(r);
    EXPECT_FLOAT_EQ(r.numeric[0], 0.70710677f);
    // The count is still 2, so transform_one has used the statistics without counting the record.
    EXPECT_EQ(s.count, 2);
}

TEST(NormalScaler, ConstantFeatureGivesZeroAndEmptyRecordsCount) {
    NormalScaler constant(1);
    // The first 4 passes through because one record has no sample deviation. From the second on
    // the deviation is 0, and the result must be 0 and not a division by zero.
    EXPECT_EQ(learn_each(constant, {4, 4, 4}), (std::vector<float>{4, 0, 0}));

    NormalScaler s(1);
    // The count belongs to the whole scaler and not to a feature, so a record without values still
    // advances it. The next value, 5, then scales to (5-2.5)/sqrt(12.5/1) = 0.7071 where a first
    // record would have passed unscaled.
    input_data empty;
    s.learn_one(empty);  // counted, although it carries no value
    EXPECT_EQ(s.count, 1);
    input_data r = numeric_record({5});
    s.learn_one(r);
    // Treated as the second record: count 2, mean 2.5, M2 12.5, so scaled.
    EXPECT_FLOAT_EQ(r.numeric[0], 0.70710677f);
}

TEST(NormalScaler, PredictionBeforeTwoRecordsIsUnscaled) {
    NormalScaler s(2);
    input_data r = numeric_record({7, -3});
    s.transform_one(r);
    EXPECT_EQ(r.numeric, (std::vector<float>{7, -3}));
    // One learned record makes the count 1, still too few for a sample deviation. The same r can
    // be transformed twice because the first call left it unchanged.
    input_data first = numeric_record({1, 1});
    s.learn_one(first);
    s.transform_one(r);
    EXPECT_EQ(r.numeric, (std::vector<float>{7, -3}));
}

// ---- both scalers --------------------------------------------------------------------------

using ScalerMaker = std::unique_ptr<PreProcessor> (*)(int32_t);

// Lets one test body run over both scaler classes. The name goes into the failure trace and make
// builds a scaler of the given width.
struct ScalerKind {
    const char* name;
    ScalerMaker make;
};

// The lambdas capture nothing, so they convert to the plain function pointers that ScalerMaker
// names. A further scaler class added here runs through the tests that loop over this table, but
// neutral_value and all_finite must learn to handle it first.
const ScalerKind kScalers[] = {
    {"MinMaxScaler", [](int32_t n) -> std::unique_ptr<PreProcessor> { return std::make_unique<MinMaxScaler>(n); }},
    {"NormalScaler", [](int32_t n) -> std::unique_ptr<PreProcessor> { return std::make_unique<NormalScaler>(n); }},
};

// Deterministic: two calls with the same kind give equal scalers, which lets tests treat one as
// the subject and the other as the reference. For min-max the learned spans are -3 to 4, -2 to 8
// and 0.25 to 9.
std::unique_ptr<PreProcessor> trained(const ScalerKind& kind) {
    auto s = kind.make(3);
    const float rows[][3] = {{1, -2, 0.5f}, {4, 8, 0.25f}, {-3, 2, 0.5f}, {2, 2, 9}};
    for (const auto& row : rows) {
        input_data r = numeric_record({row[0], row[1], row[2]});
        s->learn_one(r);
    }
    return s;
}

// A finite value always scales to a finite one, also after values whose span
// or statistics go beyond single precision, and the scaler goes on scaling.
TEST(Scalers, FiniteValuesNearTheFloatsLimitScaleToFiniteValues) {
    // Close to the largest float, about 3.4e38. The distance between 3e38 and -3e38 is 6e38, which
    // single precision cannot hold, so a span computed in float would become infinite.
    const float big = 3e38f;
    const std::vector<std::vector<float>> streams = {
        {big, -big, big, 0.5f},            // a span beyond the float's range
        {0.0f, 1e-30f, 1e30f, -1e30f},     // far outside a tiny span
        {1.0f, 2.0f, big, -big, 1.5f},     // statistics that would overflow
    };
    for (std::size_t s = 0; s < streams.size(); ++s) {
        SCOPED_TRACE(s);
        std::vector<std::unique_ptr<PreProcessor>> scalers;
        scalers.push_back(std::make_unique<MinMaxScaler>(1));
        scalers.push_back(std::make_unique<NormalScaler>(1));
        for (auto& scaler : scalers) {
            for (float x : streams[s]) {
                input_data r;
                r.numeric = {x};
                scaler->learn_one(r);
                EXPECT_TRUE(std::isfinite(r.numeric[0])) << x << " learned";
                // Both scalers are probed after every learned value, not just at the end of the
                // stream. After 0 and 1e-30, for example, the min-max span is 1e-30 and the plain
                // quotient for 3e38 would be 3e68, far beyond a float.
                for (float y : {big, -big, 0.25f, 1e-30f}) {
                    input_data t;
                    t.numeric = {y};
                    scaler->transform_one(t);
                    EXPECT_TRUE(std::isfinite(t.numeric[0])) << y << " after " << x;
                }
            }
        }
    }
}

TEST(Scalers, ShapesFollowTheFeatureCountAndNegativeCountsFail) {
    for (const auto& kind : kScalers) {
        SCOPED_TRACE(kind.name);
        auto s = kind.make(4);
        dimensions expected;
        expected.numeric_count = 4;
        EXPECT_EQ(s->get_input_dimensions(), expected);
        EXPECT_EQ(s->get_output_dimensions(), expected);
        // An explicit width of -1 is an error, although -1 in a shape means an open count. An open
        // scaler comes from the default constructor.
        EXPECT_THROW(kind.make(-1), std::length_error);
    }
}

TEST(Scalers, NarrowRecordsTouchLeadingFeaturesWideRecordsAreRefused) {
    for (const auto& kind : kScalers) {
        SCOPED_TRACE(kind.name);
        // Two equally trained scalers, one given a one-value record and the other a full record
        // that starts with the same value.
        auto narrow = trained(kind);
        auto reference = trained(kind);
        // Only the first feature's statistics move: a full record whose first
        // value matches gives the same first output, later ones differ.
        input_data short_record = numeric_record({6});
        input_data full_record = numeric_record({6, 2, 0.5f});
        narrow->learn_one(short_record);
        reference->learn_one(full_record);
        EXPECT_EQ(short_record.numeric.size(), 1u);
        // For min-max, 6 raises the first maximum from 4 to 6, so both records give (6+3)/9 = 1.
        // For the normal scaler both counts rise to 5.
        EXPECT_EQ(short_record.numeric[0], full_record.numeric[0]);
        input_data probe = numeric_record({1, 1, 1});
        // Copied before either transform, since transform_one overwrites its argument.
        input_data probe_ref = probe;
        narrow->transform_one(probe);
        reference->transform_one(probe_ref);
        // Just the first output is compared: the full record also taught the reference values for
        // features 1 and 2, so those may differ.
        EXPECT_EQ(probe.numeric[0], probe_ref.numeric[0]);

        // A refusal has to come before the first write. The checks below cover both sides, the
        // caller's record and the scaler's stored state.
        const std::string before = narrow->serialize();
        input_data wide = numeric_record({1, 2, 3, 4});
        EXPECT_THROW(narrow->learn_one(wide), std::invalid_argument);
        EXPECT_THROW(narrow->transform_one(wide), std::invalid_argument);
        EXPECT_EQ(wide.numeric, (std::vector<float>{1, 2, 3, 4}));
        EXPECT_EQ(narrow->serialize(), before);
    }
}

TEST(Scalers, EqualityNeedsTheSameClassAndStatistics) {
    // Another class, another width or another statistic never compares
    // equal; a NaN statistic equals the same NaN.
    const MinMaxScaler two(2);
    // The cast to the base class makes this a comparison through the PreProcessor interface, where
    // the classes can differ at run time. Equal width alone must not be enough.
    EXPECT_FALSE(two == static_cast<const PreProcessor&>(NormalScaler(2)));
    EXPECT_FALSE(two == MinMaxScaler(3));
    MinMaxScaler with_nan(1);
    input_data nan = numeric_record({kNaN});
    with_nan.learn_one(nan);
    // Learning a NaN leaves the statistics alone, so the NaN is written into the minimum by hand.
    // A plain float comparison would then report the scaler as unequal even to itself.
    with_nan.min_values[0] = kNaN;
    EXPECT_TRUE(with_nan == with_nan);
    MinMaxScaler other = with_nan;
    other.min_values[0] = 0.0f;
    EXPECT_FALSE(other == with_nan);
}

// Pins the whole stored form byte for byte, so a change in the order or type of the persisted
// members fails here. After learning 5 the minimum and maximum are both 5 and the range is 0,
// which is why one zero stands between two fives.
TEST(Scalers, StoredBytesOfAOneFeatureMinMaxScaler) {
    MinMaxScaler s(1);
    input_data r = numeric_record({5});
    s.learn_one(r);
    const std::string dims_literal = "\xFD\x01\x01\x01\x01\x0B\x0B\x0B\x85\x85\xFF";
    // The explicit length is needed because the bytes contain zeros; built from the literal alone,
    // the string would end at the first one.
    const std::string dims_block("\x01\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x01\x00", 20);
    const std::string five("\x00\x00\xA0\x40", 4);
    const std::string zero(4, '\0');
    const std::string expected = std::string("\x69\xF9\xC0\x62\x04", 5) + "\xFD\x84\x11\x84\x11\x84\x11" + dims_literal +
                                 dims_literal + std::string("\xFF\x00", 2) + "\x01" + five + "\x01" + zero + "\x01" +
                                 five + dims_block + dims_block;
    EXPECT_EQ(s.serialize(), expected);
}

TEST(PreProcessorLoader, RefusesShortBuffersForeignIdsAndMismatchedStatistics) {
    // Turns the outcome of a load into a value: the error code carried by load_error, or ok when
    // the bytes load. Other exception types pass through and fail the test.
    auto code_of = [](const std::string& b) {
        try {
            PreProcessor::deserialize(b);
        } catch (const ko::persist::load_error& e) {
            return e.error();
        }
        return struct_pack::err_code::ok;
    };
    // These are the first three bytes of the valid min-max form above, cut off before the loader
    // has what it needs to choose a class.
    EXPECT_EQ(code_of(std::string("\x69\xF9\xC0", 3)), struct_pack::err_code::no_buffer_space);
    // Well-formed bytes of a model, not of a preprocessor, so the loader must reject the id itself
    // and not just damaged data.
    const std::string hst = HalfSpaceTrees(1, 1, 4, {{0, 1}, {0, 1}}).serialize();
    EXPECT_EQ(code_of(hst), struct_pack::err_code::unknown_type_id);

    // Statistics of different lengths would index past the shorter ones.
    MinMaxScaler s(2);
    s.ranges.pop_back();
    EXPECT_THROW(PreProcessor::deserialize(s.serialize()), ko::persist::load_error);
    // The lengths agree here; the impossible negative count alone must make the load fail.
    NormalScaler n(1);
    n.count = -3;
    EXPECT_THROW(PreProcessor::deserialize(n.serialize()), ko::persist::load_error);
}

// ---- PreProcessorModel ---------------------------------------------------------------------

// A child that records what reaches it and refuses labels other than 0 and 1.
class FakeModel : public Model {
public:
    // dims is inherited from Model, so it is assigned in the body and cannot go into the
    // initializer list. The default argument leaves the shape open, which fits a scaler of any
    // width.
    explicit FakeModel(dimensions d = {}) { dims = d; }
    void predict_one(const input_data& record, output::Output& result) override {
        seen.push_back(record.numeric);
        // A fixed score, so a test can tell that the result came from the child and passed through
        // the wrapper unaltered.
        result.set_score(42.0f);
    }
    void learn_one(const input_data& record) override { seen.push_back(record.numeric); }
    Model* clone() override { return new FakeModel(*this); }
    std::string serialize() override { return ko::persist::to_bytes(*this); }
    // Equality looks at the class alone; neither the shape nor the recorded lists count.
    bool operator==(const Model& other) const override { return dynamic_cast<const FakeModel*>(&other) != nullptr; }
    void check_label(float label) const override {
        // Written as a negated test so that NaN is refused too: both comparisons are false for it,
        // and the negation then throws.
        if (!(label == 0.0f || label == 1.0f)) throw std::invalid_argument("label outside [0, 2)");
    }
    // Only the shape is persisted. The recorded lists are test bookkeeping and do not appear in
    // the serialized bytes.
    KO_PERSIST_CLASS(FakeModel, &FakeModel::dims);

    std::vector<std::vector<float>> seen;
};

dimensions numeric_dims(int32_t n) {
    dimensions d;
    d.numeric_count = n;
    return d;
}

// The tree limits of 0 to 1 per feature match what min-max scaling gives for a learned value. Both
// parts are passed as raw pointers, child first and scaler second, and the callers do not delete
// them.
std::unique_ptr<PreProcessorModel> hst_behind_min_max(int32_t n_features = 3) {
    std::vector<std::pair<float, float>> limits(static_cast<std::size_t>(n_features), {0.0f, 1.0f});
    return std::make_unique<PreProcessorModel>(new HalfSpaceTrees(3, 3, 4, limits), new MinMaxScaler(n_features));
}

// Fills the other fields as well as the numeric ones, so tests using it also show that a model of
// numeric features accepts a record that carries more.
input_data row(float a, float b, float c) {
    input_data r = numeric_record({a, b, c});
    r.categ = {7};
    r.text = {"t"};
    r.key = "k";
    r.label = 1;
    return r;
}

// The shapes must agree where both sides state a count. A count of -1 on either side matches any
// number, while a flag has no open value and must be equal.
TEST(PreProcessorModel, ConstructorChecksThatTheShapesFit) {
    dimensions flag_differs = numeric_dims(3);
    flag_differs.first_flag = true;
    dimensions other_count = numeric_dims(3);
    other_count.text_count = 2;
    const struct {
        const char* name;
        dimensions child;
        // A negative width is a marker of this table for the default-constructed scaler; passing
        // it to the constructor would throw.
        int32_t scaler_width;
        bool fits;
    } cases[] = {
        {"equal counts", numeric_dims(3), 3, true},
        {"child takes any", dimensions{}, 3, true},
        {"scaler gives any", numeric_dims(4), -1, true},
        {"3 outputs, child expects 4", numeric_dims(4), 3, false},
        {"a flag differs", flag_differs, 3, false},
        {"text count beside -1", other_count, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds new parts on each call, because the wrapper is handed the pointers and a part
        // cannot be shared between two attempts.
        auto make = [&] {
            // A default scaler's output count is open (-1).
            auto* scaler = c.scaler_width < 0 ? new MinMaxScaler() : new MinMaxScaler(c.scaler_width);
            return std::make_unique<PreProcessorModel>(new FakeModel(c.child), scaler);
        };
        if (c.fits) {
            EXPECT_NO_THROW(make());
        } else {
            try {
                make();
                // Reached when make() did not throw. It records a failure without throwing, so the
                // handler below cannot swallow it.
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Model's input dimensions and PreProcessor's output dimensions are different.");
            }
        }
    }
    EXPECT_THROW(PreProcessorModel(nullptr, new MinMaxScaler(1)), std::invalid_argument);
    EXPECT_THROW(PreProcessorModel(new FakeModel, nullptr), std::invalid_argument);
}

TEST(PreProcessorModel, ChildSeesTheTransformedCopyAndTheCallersRecordStays) {
    // The plain pointer stays with the test to read what arrived; it is valid while m exists.
    auto* fake = new FakeModel(numeric_dims(2));
    PreProcessorModel m(fake, new MinMaxScaler(2));
    const input_data first = numeric_record({1, 10});
    const input_data second = numeric_record({3, 20});
    m.learn_one(first);
    m.learn_one(second);
    output::Output out;
    m.predict_one(numeric_record({2, 30}), out);
    EXPECT_EQ(out.score(), 42.0f);
    // The two learned records give (0, 0) and (1, 1). The predicted one is scaled by the spans 1
    // to 3 and 10 to 20: (2-1)/2 = 0.5 and (30-10)/10 = 2. Prediction adds nothing to the spans,
    // otherwise the last value would be 1.
    EXPECT_EQ(fake->seen, (std::vector<std::vector<float>>{{0, 0}, {1, 1}, {0.5f, 2}}));
    EXPECT_EQ(first.numeric, (std::vector<float>{1, 10}));
    EXPECT_EQ(second.numeric, (std::vector<float>{3, 20}));
}

TEST(PreProcessorModel, ReportsThePreprocessorsInputShape) {
    auto m = hst_behind_min_max(3);
    EXPECT_EQ(m->get_dimensions(), numeric_dims(3));
    // The child leaves its numeric count open, so the 5 reported below can come from the scaler
    // alone.
    PreProcessorModel open(new FakeModel(numeric_dims(-1)), new MinMaxScaler(5));
    EXPECT_EQ(open.get_dimensions(), numeric_dims(5));
}

TEST(PreProcessorModel, ComparesClassAndPartsNotShapes) {
    auto m = hst_behind_min_max();
    EXPECT_FALSE(*m == static_cast<const Model&>(HalfSpaceTrees(3, 3, 4, {{0, 1}, {0, 1}, {0, 1}})));
    PreProcessorModel normal(new HalfSpaceTrees(3, 3, 4, {{0, 1}, {0, 1}, {0, 1}}), new NormalScaler(3));
    EXPECT_FALSE(*m == normal);
    // Compared in both directions, since each side runs its own scaler's comparison.
    EXPECT_FALSE(normal == *m);
    PreProcessorModel other_child(new HalfSpaceTrees(3, 2, 4, {{0, 1}, {0, 1}, {0, 1}}), new MinMaxScaler(3));
    EXPECT_FALSE(*m == other_child);
    EXPECT_TRUE(*hst_behind_min_max() == *m);
    EXPECT_TRUE(PreProcessorModel() == PreProcessorModel());
    // One side has no parts at all, so the comparison must handle absent parts without reaching
    // through them.
    EXPECT_FALSE(PreProcessorModel() == *m);
}

// A copy clones the preprocessor first, then the child; a preprocessor whose
// clone fails leaves the child uncloned.
TEST(PreProcessorModel, ACopyClonesThePreprocessorBeforeTheChild) {
    // Static because member functions of a local class cannot use the automatic variables of the
    // enclosing function.
    static std::vector<std::string> clones;
    struct LoggedScaler : MinMaxScaler {
        using MinMaxScaler::MinMaxScaler;
        bool fails = false;
        PreProcessor* clone() const override {
            // Logged before the possible throw, so that a failed attempt is recorded as well.
            clones.push_back("preprocessor");
            if (fails) throw std::runtime_error("no copy");
            return MinMaxScaler::clone();
        }
    };
    struct LoggedModel : FakeModel {
        using FakeModel::FakeModel;
        Model* clone() override {
            clones.push_back("model");
            // FakeModel::clone copies into a plain FakeModel, so the copy no longer logs; the list
            // describes cloning the original.
            return FakeModel::clone();
        }
    };
    auto* scaler = new LoggedScaler(2);
    PreProcessorModel m(new LoggedModel(numeric_dims(2)), scaler);
    const std::unique_ptr<Model> copy(m.clone());
    EXPECT_EQ(clones, (std::vector<std::string>{"preprocessor", "model"}));
    clones.clear();
    scaler->fails = true;
    // The delete frees the copy should clone unexpectedly succeed; when it throws there is nothing
    // to delete.
    EXPECT_THROW(delete m.clone(), std::runtime_error);
    EXPECT_EQ(clones, std::vector<std::string>{"preprocessor"});
}

TEST(PreProcessorModel, RefusesBadRecordsAndLabelsBeforeAnyChange) {
    auto m = hst_behind_min_max(3);
    // One good record first, so the snapshot holds real statistics and a later unwanted change has
    // something to alter.
    m->learn_one(row(1, 2, 3));
    const std::string before = m->serialize();
    const struct {
        const char* name;
        input_data record;
        const char* message;
    } cases[] = {
        {"too narrow", numeric_record({1, 2}), "record has 2 numeric values, the model expects 3"},
        {"too wide", numeric_record({1, 2, 3, 4}), "record has 4 numeric values, the model expects 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            m->check_record(c.record, true);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Even unchecked, the parts refuse the record before they change.
        EXPECT_THROW(m->learn_one(c.record), std::invalid_argument);
        output::Output out;
        EXPECT_THROW(m->predict_one(c.record, out), std::invalid_argument);
        // Compared inside the loop, so a change is tied to the case that caused it.
        EXPECT_EQ(m->serialize(), before);
    }
    EXPECT_NO_THROW(m->check_record(row(1, 2, 3), true));

    // The label goes to the child.
    PreProcessorModel classifier(new FakeModel(numeric_dims(1)), new MinMaxScaler(1));
    input_data r = numeric_record({1});
    r.label = 2;
    EXPECT_THROW(classifier.check_record(r, true), std::invalid_argument);
    EXPECT_NO_THROW(classifier.check_record(r, false));
    r.label = 1;
    EXPECT_NO_THROW(classifier.check_record(r, true));

    // A default object that was never loaded refuses use instead of crashing.
    PreProcessorModel empty;
    // The error is runtime_error and not invalid_argument: the fault lies in the model's state,
    // not in the record.
    EXPECT_THROW(empty.learn_one(r), std::runtime_error);
    EXPECT_THROW(empty.check_record(r, false), std::runtime_error);
}

TEST(PreProcessorModel, LoadRefusesPartsThatNoLongerFit) {
    std::string bytes = hst_behind_min_max(3)->serialize();
    // The scaler's output shape sits right before the model's own shape.
    const std::size_t output_count = bytes.size() - 40;
    // Guards the computed offset. If the layout moves, the test stops here and does not patch some
    // unrelated byte.
    ASSERT_EQ(bytes[output_count], '\x03');
    // The scaler now claims 2 outputs in front of a child that expects 3, so loading has to repeat
    // the fit test of the constructor.
    bytes[output_count] = '\x02';
    EXPECT_THROW(Model::deserialize(bytes), ko::persist::load_error);

    // An empty model stores two absent parts and loads back so.
    auto empty = Model::deserialize(PreProcessorModel().serialize());
    EXPECT_TRUE(*empty == PreProcessorModel());
}

// ---- refusal through the whole tree ----------------------------------------------------------

// Two numeric fields and one categorical field, two classes.
HoeffdingTreeClassifier* categorical_tree() {
    return new HoeffdingTreeClassifier(0.01f, 0.05f, 5, 2, 1, 2, "mc", "gini");
}

input_data mixed(std::vector<float> numeric, std::vector<int64_t> categ, float label) {
    input_data r = numeric_record(std::move(numeric));
    r.categ = std::move(categ);
    r.label = label;
    return r;
}

std::unique_ptr<PreProcessorModel> min_max_tree() {
    auto m = std::make_unique<PreProcessorModel>(categorical_tree(), new MinMaxScaler(2));
    // The six records move the numeric values from 0 to 2.5 and from 3 down to -2, cycle through
    // categories 0 to 2 and alternate the labels 0 and 1.
    for (int i = 0; i < 6; ++i) m->learn_one(mixed({0.5f * i, 3.0f - i}, {i % 3}, static_cast<float>(i % 2)));
    return m;
}

// The scaler takes any categorical count, the tree behind it exactly one: a
// record without its categorical value must not reach the scaler either.
TEST(PreProcessorModelRefusal, ARecordTheChildRefusesLeavesTheScalerUntouched) {
    auto m = min_max_tree();
    const std::string before = m->serialize();
    const std::unique_ptr<PreProcessor> scaler_before(m->get_preprocessor()->clone());
    // Both values lie far outside the learned spans, so a scaler that learned before the child
    // refused would visibly widen them.
    const input_data no_category = mixed({100.0f, -100.0f}, {}, 1.0f);
    try {
        m->learn_one(no_category);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "record has 0 categorical values, the model expects 1");
    }
    EXPECT_TRUE(*m->get_preprocessor() == *scaler_before);
    EXPECT_EQ(m->serialize(), before);
    EXPECT_THROW(m->check_record(no_category, true), std::invalid_argument);
    EXPECT_THROW(m->check_record(no_category, false), std::invalid_argument);
    output::Output out;
    // A preset score shows that a refused prediction leaves the caller's result as it was, with no
    // partial answer.
    out.set_score(7.0f);
    EXPECT_THROW(m->predict_one(no_category, out), std::invalid_argument);
    EXPECT_EQ(out.score(), 7.0f);
    EXPECT_EQ(m->serialize(), before);
}

// One model serves all the cases. That works because a refused record must leave it unchanged, and
// the snapshot is taken anew for every case.
TEST(PreProcessorModelRefusal, EveryRefusedShapeOrLabelChangesNothing) {
    auto m = min_max_tree();
    input_data with_other_lists = mixed({1, 2}, {0}, 1);
    with_other_lists.text = {"a", "b"};
    with_other_lists.images = {"x"};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Values far outside the span learned so far: a scaler that learned one
    // would show it in the bytes.
    const struct {
        const char* name;
        input_data record;
        // Separates the two kinds of refusal: a wrong shape is refused for learning and prediction
        // alike, a wrong label for learning alone.
        bool refused_in_prediction;
        const char* message;  // nullptr: accepted
    } cases[] = {
        {"one numeric short", mixed({50}, {0}, 0), true, "record has 1 numeric values, the model expects 2"},
        {"one numeric over", mixed({50, -50, 7}, {0}, 0), true, "record has 3 numeric values, the model expects 2"},
        {"no categorical", mixed({50, -50}, {}, 0), true, "record has 0 categorical values, the model expects 1"},
        {"two categorical", mixed({50, -50}, {0, 1}, 0), true, "record has 2 categorical values, the model expects 1"},
        {"label 2 of 2 classes", mixed({50, -50}, {0}, 2), false, "class label 2 is outside [0, 2)"},
        {"label -1", mixed({50, -50}, {0}, -1), false, "class label -1 is outside [0, 2)"},
        {"NaN label", mixed({50, -50}, {0}, nan), false, "class label nan is outside [0, 2)"},
        {"text and images are open", with_other_lists, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = m->serialize();
        if (c.message == nullptr) {
            EXPECT_NO_THROW(m->check_record(c.record, true));
            m->learn_one(c.record);
            // The counterpart to the unchanged-bytes checks: it shows that the bytes do react to
            // learning. The values 1 and 2 lie inside the learned spans, so here it is the tree
            // behind the scaler that changes.
            EXPECT_NE(m->serialize(), before);
            continue;
        }
        try {
            m->check_record(c.record, true);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_THROW(m->learn_one(c.record), std::invalid_argument);
        output::Output out;
        if (c.refused_in_prediction) {
            EXPECT_THROW(m->check_record(c.record, false), std::invalid_argument);
            EXPECT_THROW(m->predict_one(c.record, out), std::invalid_argument);
        } else {
            // The label is unusable but prediction does not need it, so the call must succeed and
            // still leave the stored bytes alone.
            EXPECT_NO_THROW(m->predict_one(c.record, out));
        }
        EXPECT_EQ(m->serialize(), before);
    }
}

// A child that counts the checks and the records that reach it.
class CountingModel : public Model {
public:
    explicit CountingModel(dimensions d) { dims = d; }
    // Record checks arrive here through check_record. Counting and then calling the base version
    // keeps the real shape rules in force.
    void check_record_shape(const record_shape& shape, bool learning) const override {
        ++checks;
        Model::check_record_shape(shape, learning);
    }
    void learn_one(const input_data& record) override {
        // The checked entry points are a check followed by the prechecked step. A wrapper that
        // called them after its own check would raise the count twice, which is what the chain
        // test detects.
        check_record(record, true);
        learn_prechecked(record);
    }
    void learn_prechecked(const input_data& record) override { seen.push_back(record.numeric); }
    void predict_one(const input_data& record, output::Output& result) override {
        check_record(record, false);
        predict_prechecked(record, result);
    }
    void predict_prechecked(const input_data& record, output::Output& result) override {
        seen.push_back(record.numeric);
        result.set_score(1.0f);
    }
    std::string serialize() override { return ko::persist::to_bytes(*this); }
    bool operator==(const Model& other) const override {
        return dynamic_cast<const CountingModel*>(&other) != nullptr;
    }
    KO_PERSIST_CLASS(CountingModel, &CountingModel::dims);

    // Mutable because the check that increments it is const.
    mutable int checks = 0;
    std::vector<std::vector<float>> seen;
};

// Scalers nested three deep in front of one child.
struct Chain {
    // Must stay declared before root: members are initialized in order of declaration, and the
    // initializer of root uses this pointer.
    CountingModel* child = new CountingModel(numeric_dims(2));
    // Seen from the outside, a record passes a normal scaler, then a min-max scaler, then another
    // normal scaler, and then reaches the child. The last constructor argument at each level is
    // the step applied first.
    std::unique_ptr<PreProcessorModel> root = std::make_unique<PreProcessorModel>(
        new PreProcessorModel(new PreProcessorModel(child, new NormalScaler(2)), new MinMaxScaler(2)),
        new NormalScaler(2));
};

TEST(PreProcessorModelRefusal, ANestedChainChecksEachRecordOnce) {
    Chain chain;
    const input_data r = numeric_record({1, 2});
    chain.root->learn_one(r);
    EXPECT_EQ(chain.child->checks, 1);
    output::Output out;
    chain.root->predict_one(r, out);
    EXPECT_EQ(chain.child->checks, 2);
    // The entry of the Python module: one check, then the unchecked steps.
    chain.root->check_record(r, true);
    chain.root->learn_prechecked(r);
    chain.root->check_record(r, false);
    chain.root->predict_prechecked(r, out);
    // Two more checks for two more records: the prechecked calls added none, and the explicit
    // check passed through all three levels but reached the child once.
    EXPECT_EQ(chain.child->checks, 4);
    EXPECT_EQ(chain.child->seen.size(), 4u);

    const std::string before = chain.root->serialize();
    // The outermost scaler would be the first to change, so the unchanged bytes show that the
    // refusal came before any level learned.
    EXPECT_THROW(chain.root->learn_one(numeric_record({1, 2, 3})), std::invalid_argument);
    EXPECT_EQ(chain.child->seen.size(), 4u);
    EXPECT_EQ(chain.root->serialize(), before);
}

// The hand-run scalers repeat the chain: each level must learn from the output of the one outside
// it, not from the raw record. Another order would build different statistics and different lists.
TEST(PreProcessorModelRefusal, ANestedChainTransformsAsItsLevelsWouldOneByOne) {
    Chain chain;
    NormalScaler outer(2), inner(2);
    MinMaxScaler middle(2);
    const float rows[][2] = {{1, 2}, {4, -2}, {0.5f, 8}, {3, 3}, {-1, 0}};
    std::vector<std::vector<float>> expected;
    for (const auto& row : rows) {
        const input_data r = numeric_record({row[0], row[1]});
        chain.root->learn_one(r);
        // The scalers write into by_hand, while r stays the raw input.
        input_data by_hand = r;
        outer.learn_one(by_hand);
        middle.learn_one(by_hand);
        inner.learn_one(by_hand);
        expected.push_back(by_hand.numeric);
    }
    const input_data probe = numeric_record({2, 1});
    output::Output out;
    chain.root->predict_one(probe, out);
    input_data by_hand = probe;
    outer.transform_one(by_hand);
    middle.transform_one(by_hand);
    inner.transform_one(by_hand);
    expected.push_back(by_hand.numeric);
    // Six lists are compared exactly: five from learning and one from the prediction, in order of
    // arrival.
    EXPECT_EQ(chain.child->seen, expected);
    EXPECT_EQ(probe.numeric, (std::vector<float>{2, 1}));
}

// The leaf learners' own list-taking entry points follow the rule of the
// record check: both refuse exactly the same sizes, with the same words.
TEST(PreProcessorModelRefusal, LeafListChecksAgreeWithTheRecordCheck) {
    // Copies the tree into a local object; the temporary owner deletes the original at the end of
    // the statement.
    HoeffdingTreeClassifier tree = *std::unique_ptr<HoeffdingTreeClassifier>(categorical_tree());
    HalfSpaceTrees hst(2, 2, 4, {{0, 1}, {0, 1}});
    // Returns the refusal text, or an empty string when the call goes through, so acceptance and
    // wording are compared in one step. Exceptions of other types are not caught.
    auto message = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    };
    for (std::size_t n_numeric = 0; n_numeric <= 3; ++n_numeric) {
        for (std::size_t n_categ = 0; n_categ <= 2; ++n_categ) {
            SCOPED_TRACE(std::to_string(n_numeric) + " numeric, " + std::to_string(n_categ) + " categorical");
            // Label 1 is valid for two classes, so a refusal can come from the list sizes alone.
            const input_data r = mixed(std::vector<float>(n_numeric, 0.5f), std::vector<int64_t>(n_categ, 1), 1);
            const std::string expected = message([&] { tree.check_record(r, true); });
            EXPECT_EQ(expected.empty(), n_numeric == 2 && n_categ == 1);
            EXPECT_EQ(message([&] { tree.predict_one_proba(r.numeric, r.categ); }), expected);
            EXPECT_EQ(message([&] { tree.learn_one_with_label(r.numeric, r.categ, 1); }), expected);

            const std::string hst_expected = message([&] { hst.check_record(r, true); });
            // The half-space trees look at the numeric count and accept any number of categorical
            // values, unlike the classifier above.
            EXPECT_EQ(hst_expected.empty(), n_numeric == 2);
            // Sized with the numeric list, so the two lengths vary together.
            std::vector<float> slots(n_numeric, 0.0f);
            EXPECT_EQ(message([&] { hst.predict_one_fs(r.numeric, slots); }), hst_expected);
            // The explicit span selects the list-taking overload and not the one for a whole
            // record.
            EXPECT_EQ(message([&] { hst.learn_one(std::span<const float>(r.numeric)); }), hst_expected);
        }
    }
}

// ---- non-finite values --------------------------------------------------------------------

constexpr float kInf = std::numeric_limits<float>::infinity();

// The value that, learned at feature i, would leave that feature's
// statistics where they are: for MinMax one inside the span, for Normal the
// running mean.
float neutral_value(const PreProcessor& p, std::size_t i) {
    // The minimum lies inside the span by definition, so learning it again moves neither bound.
    if (const auto* m = dynamic_cast<const MinMaxScaler*>(&p)) return m->min_values[i];
    // A value equal to the mean has deviation 0, so it adds nothing to the mean or to m2, though
    // the record still counts. The reference cast throws if a third scaler class is passed in.
    return dynamic_cast<const NormalScaler&>(p).means[i];
}

// Collects the per-feature statistics of either class into one list. The count of the normal
// scaler is left out.
bool all_finite(const PreProcessor& p) {
    std::vector<float> stats;
    if (const auto* m = dynamic_cast<const MinMaxScaler*>(&p)) {
        stats = m->min_values;
        stats.insert(stats.end(), m->max_values.begin(), m->max_values.end());
        stats.insert(stats.end(), m->ranges.begin(), m->ranges.end());
    } else {
        const auto& n = dynamic_cast<const NormalScaler&>(p);
        stats = n.means;
        stats.insert(stats.end(), n.m2.begin(), n.m2.end());
    }
    for (float v : stats)
        if (!std::isfinite(v)) return false;
    return true;
}

// Same value, NaN included.
bool same_value(float a, float b) { return std::isnan(a) ? std::isnan(b) : a == b; }

// A non-finite value learned at one position: that feature's statistics stay
// as a value that moves nothing would leave them, the other features learn
// as usual, and the value itself reaches the child unchanged.
TEST(Scalers, NonFiniteValuesStayOutOfTheStatisticsAndPassThrough) {
    const float bad_values[] = {kNaN, kInf, -kInf};
    for (const auto& kind : kScalers) {
        for (float bad : bad_values) {
            for (std::size_t at = 0; at < 3; ++at) {
                SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(bad) + " at " + std::to_string(at));
                auto scaler = trained(kind);
                auto reference = trained(kind);
                // The 6 exceeds the learned maximum of 4, so when the bad value sits elsewhere the
                // min-max scaler has something real to learn from this record.
                input_data record = numeric_record({6, -1, 0.75f});
                input_data neutral = record;
                record.numeric[at] = bad;
                // Read from the reference before it learns, since the mean it relies on moves with
                // learning.
                neutral.numeric[at] = neutral_value(*reference, at);
                scaler->learn_one(record);
                reference->learn_one(neutral);

                // For the normal scaler this includes the count: a record with a non-finite value
                // is counted like any other.
                EXPECT_TRUE(*scaler == *reference);
                EXPECT_EQ(scaler->serialize(), reference->serialize());
                EXPECT_TRUE(all_finite(*scaler));
                for (std::size_t i = 0; i < 3; ++i)
                    EXPECT_TRUE(same_value(record.numeric[i], i == at ? bad : neutral.numeric[i])) << "output " << i;

                // Transforming: the value passes, the others scale, nothing is learned.
                const std::string before = scaler->serialize();
                input_data probe = numeric_record({2, 2, 2});
                input_data probe_ref = probe;
                probe.numeric[at] = bad;
                scaler->transform_one(probe);
                reference->transform_one(probe_ref);
                for (std::size_t i = 0; i < 3; ++i)
                    EXPECT_TRUE(same_value(probe.numeric[i], i == at ? bad : probe_ref.numeric[i])) << "transformed " << i;
                EXPECT_EQ(scaler->serialize(), before);
            }
        }
    }
}

// Before anything is learned, or on a feature of no spread, a finite value
// maps to 0; a non-finite one still passes as it is (a NaN stays missing).
TEST(Scalers, NonFiniteValuesPassWhereFiniteOnesBecomeZero) {
    MinMaxScaler fresh(3);
    input_data r = numeric_record({kNaN, -kInf, 4});
    fresh.transform_one(r);
    EXPECT_TRUE(std::isnan(r.numeric[0]));
    EXPECT_EQ(r.numeric[1], -kInf);
    EXPECT_EQ(r.numeric[2], 0.0f);

    // Two features wide but fed one-value records: these are allowed and touch the first feature
    // alone, which ends with a deviation of 0.
    NormalScaler constant(2);
    EXPECT_EQ(learn_each(constant, {4, 4, 4}), (std::vector<float>{4, 0, 0}));
    for (float bad : {kNaN, kInf}) {
        input_data p = numeric_record({bad});
        constant.transform_one(p);
        EXPECT_TRUE(same_value(p.numeric[0], bad));
    }
}

// A stream that mixes non-finite values in keeps every statistic finite; for
// MinMax it ends where the same stream ends with each non-finite value
// replaced by a value already learned, which moves no minimum or maximum.
TEST(Scalers, AStreamWithNonFiniteValuesStaysUsable) {
    for (const auto& kind : kScalers) {
        SCOPED_TRACE(kind.name);
        auto scaler = kind.make(2);
        auto replaced = kind.make(2);
        // The values of record 0, and also the lowest that either feature takes. The first
        // replacement happens at record 1, so they are already learned by then.
        const std::vector<float> first = {-3, 0};
        for (int i = 0; i < 40; ++i) {
            const std::vector<float> values = {static_cast<float>(i % 7) - 3.0f, 0.5f * static_cast<float>(i % 5)};
            input_data r = numeric_record(values);
            input_data c = numeric_record(values);
            // Ten of the 40 records are spoiled, alternating between the features: record 1 puts
            // infinity in feature 0, record 5 negative infinity in feature 1, record 9 NaN in
            // feature 0. Over the run both features meet all three kinds.
            if (i % 4 == 1) {
                const std::size_t at = i % 8 == 1 ? 0 : 1;
                r.numeric[at] = i % 3 == 0 ? kNaN : (i % 3 == 1 ? kInf : -kInf);
                c.numeric[at] = first[at];
            }
            scaler->learn_one(r);
            replaced->learn_one(c);
        }
        EXPECT_TRUE(all_finite(*scaler));
        // The comparison is limited to min-max, because a repeated -3 or 0 leaves its bounds alone
        // but would pull the mean of the normal scaler.
        if (dynamic_cast<const MinMaxScaler*>(scaler.get()) != nullptr) {
            EXPECT_TRUE(*scaler == *replaced);
        }
        input_data probe = numeric_record({1, 1});
        scaler->transform_one(probe);
        EXPECT_TRUE(std::isfinite(probe.numeric[0]) && std::isfinite(probe.numeric[1]));
    }
}

}  // namespace
