// The classifier ensembles over scripted members and over Hoeffding trees.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <map>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "algorithms/ensembles/adaboost.hpp"
#include "algorithms/ensembles/lbc.hpp"
#include "algorithms/ensembles/ovr.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "catalogue/model_factory.hpp"
#include "common/drift/adwin.hpp"
#include "config_text.hpp"

namespace {

using ko::testing::layout;
using ko::testing::model_list;

// What the scripted members of one test share: the class and probabilities
// they report, and what they were taught.
struct Script {
    int32_t predicted = 0;
    std::vector<float> probabilities = {0.5f, 0.5f};
    std::vector<float> labels_learned;
};

// A member that reports what its script says and records the labels it
// learns. Clones share the script. Never stored.
class Scripted : public Model {
public:
    explicit Scripted(std::shared_ptr<Script> s, dimensions d = {}) : script(std::move(s)) { dims = d; }
    void predict_one(const input_data&, output::Output& out) override {
        out.clear_class_probabilities();
        for (float p : script->probabilities) out.add_class_probabilities(p);
        out.set_predicted_class(script->predicted);
    }
    void learn_one(const input_data& r) override { script->labels_learned.push_back(r.label); }
    Model* clone() override { return new Scripted(*this); }
    std::string serialize() override { return {}; }
    uint32_t get_struct_pack_id() const override { return 0; }
    bool operator==(const Model& other) const override { return this == &other; }
    void persist_measure(ko::persist::Sizer&) const override {}
    void persist_write(ko::persist::Writer&) const override {}
    void persist_read(ko::persist::Reader&) override {}

    std::shared_ptr<Script> script;
};

std::unique_ptr<Model> scripted(std::shared_ptr<Script> s, dimensions d = {}) {
    return std::make_unique<Scripted>(std::move(s), d);
}

std::shared_ptr<Script> script(int32_t predicted, std::vector<float> probabilities) {
    auto s = std::make_shared<Script>();
    s->predicted = predicted;
    s->probabilities = std::move(probabilities);
    return s;
}

input_data labelled(float label) {
    input_data r;
    r.numeric = {0.1f, 0.2f};
    r.label = label;
    return r;
}

dimensions numeric_width(int32_t n, int32_t c = -1) {
    dimensions d;
    d.numeric_count = n;
    d.categ_count = c;
    return d;
}

std::vector<std::unique_ptr<Model>> two(std::unique_ptr<Model> a, std::unique_ptr<Model> b) {
    std::vector<std::unique_ptr<Model>> out;
    out.push_back(std::move(a));
    out.push_back(std::move(b));
    return out;
}

// ---- boosting -------------------------------------------------------------------------------

TEST(AdaBoost, MemberWeightFollowsItsWeightedError) {
    const struct {
        float wrong, correct, weight;
    } cases[] = {
        {0.0f, 0.0f, 1.0f},                // fresh: e = 1
        {0.0f, 1.0f, 36.841362f},          // e = 1e-16
        {0.0f, 0.5f, 36.148212f},          // e = 2e-16
        {0.0f, 2.0f, 1.0f},                // e below 1e-16
        {1.0f, 3.0f, std::log(3.0f)},      // e = 1/4
        {3.0f, 1.0f, 1.0f},                // e = 3/4 > 0.5
        {1.0f, 1.0f, 0.0f},                // e = 1/2, ln 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.wrong) + " wrong, " + std::to_string(c.correct) + " right");
        EXPECT_FLOAT_EQ(ko::ensembles::boosting_weight(c.wrong, c.correct), c.weight);
    }
}

TEST(AdaBoost, FreshMembersVoteWithWeightOne) {
    HeteroAdaBoostClassifier boost(two(scripted(script(1, {0.2f, 0.8f})), scripted(script(0, {0.6f, 0.4f}))), 2, 1);
    output::Output out;
    boost.predict_one(labelled(0.0f), out);
    ASSERT_EQ(out.class_probabilities_size(), 2);
    EXPECT_NEAR(out.class_probabilities(0), 0.4f, 1e-6f);
    EXPECT_NEAR(out.class_probabilities(1), 0.6f, 1e-6f);
    EXPECT_EQ(out.predicted_class(), 1);
}

// lambda starts at 1 and halves after each fresh member, right or wrong.
TEST(AdaBoost, LambdaPassesFromMemberToMember) {
    for (int32_t predicted : {0, 1}) {
        SCOPED_TRACE(predicted == 0 ? "members right" : "members wrong");
        HeteroAdaBoostClassifier boost(two(scripted(script(predicted, {1, 0})), scripted(script(predicted, {1, 0}))),
                                       2, 3);
        boost.learn_one(labelled(0.0f));
        auto& hit = predicted == 0 ? boost.correct_weight : boost.wrong_weight;
        auto& miss = predicted == 0 ? boost.wrong_weight : boost.correct_weight;
        EXPECT_EQ(hit, (std::vector<float>{1.0f, 0.5f}));
        EXPECT_EQ(miss, (std::vector<float>{0.0f, 0.0f}));
    }
}

// A label of 1.5 names class 1, so the weights count the member right; the
// detector compares the label itself and sees an error. A NaN label names no
// class: wrong for both.
TEST(AdaBoost, LabelsCountByTheirClassForWeightsAndExactlyForTheDetector) {
    const struct {
        float label;
        float wrong, correct, error_seen;
    } cases[] = {{1.5f, 0.0f, 1.0f, 1.0f}, {1.0f, 0.0f, 1.0f, 0.0f}, {std::nanf(""), 1.0f, 0.0f, 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        AdaBoostClassifier boost(1, scripted(script(1, {0, 1})), 2, 5);
        boost.learn_one(labelled(c.label));
        EXPECT_EQ(boost.wrong_weight[0], c.wrong);
        EXPECT_EQ(boost.correct_weight[0], c.correct);
        EXPECT_EQ(boost.drift_detectors[0]->estimation(), c.error_seen);
    }
}

// Members right for a long time and then wrong: the detectors see the error
// rise, and the member with the highest recent error starts over with zero
// sums (its weight is then 1).
TEST(AdaBoost, RisingErrorReplacesAMember) {
    auto s = script(0, {1, 0});
    AdaBoostClassifier boost(3, scripted(s), 2, 11);
    for (int i = 0; i < 300; ++i) boost.learn_one(labelled(0.0f));
    const float settled = boost.correct_weight[0] + boost.wrong_weight[0];
    s->predicted = 1;
    bool replaced = false;
    for (int i = 0; i < 300 && !replaced; ++i) {
        std::vector<float> before(3);
        for (int m = 0; m < 3; ++m) before[m] = boost.correct_weight[m] + boost.wrong_weight[m];
        boost.learn_one(labelled(0.0f));
        for (int m = 0; m < 3; ++m)
            if (boost.correct_weight[m] + boost.wrong_weight[m] < before[m]) replaced = true;
    }
    EXPECT_GT(settled, 100.0f);
    EXPECT_TRUE(replaced);
}

TEST(AdaBoost, NoMemberOrNoMassLeavesZeros) {
    AdaBoostClassifier empty;
    empty.base_model = scripted(script(0, {1, 0}));
    empty.base_drift = std::make_unique<ADWIN>();
    empty.n_classes = 3;
    EXPECT_EQ(empty.predict_one_proba(labelled(0.0f)), (std::vector<float>{0, 0, 0}));

    HeteroAdaBoostClassifier zero(two(scripted(script(0, {0, 0})), scripted(script(0, {0, 0}))), 2, 1);
    output::Output out;
    zero.predict_one(labelled(0.0f), out);
    EXPECT_EQ(std::vector<float>(out.class_probabilities().begin(), out.class_probabilities().end()),
              (std::vector<float>{0, 0}));
    EXPECT_EQ(out.predicted_class(), 0);
}

TEST(AdaBoost, ConstructionRefusesEmptyEnsemblesAndMismatchedMembers) {
    for (int32_t n : {0, -1, ko::ensembles::kMaxMembers + 1})
        EXPECT_THROW(AdaBoostClassifier(n, scripted(script(0, {1, 0})), 2, 1), std::invalid_argument) << n;
    EXPECT_THROW(AdaBoostClassifier(2, scripted(script(0, {1, 0})), -1, 1), std::invalid_argument);
    EXPECT_THROW(HeteroAdaBoostClassifier({}, 2, 1), std::invalid_argument);

    // Neighbours agree when each count is equal or -1 on one side.
    auto s = script(0, {1, 0});
    EXPECT_NO_THROW(HeteroAdaBoostClassifier(two(scripted(s, numeric_width(5)), scripted(s, numeric_width(-1, 3))), 2, 1));
    try {
        HeteroAdaBoostClassifier(two(scripted(s, numeric_width(5)), scripted(s, numeric_width(6))), 2, 1);
        FAIL() << "members of widths 5 and 6 were accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "All models must have the same input dimensions.");
    }
}

// Over real trees: the record is checked as each member sees it, before any
// member learns, and the boosted trees learn the stream.
TEST(AdaBoost, BoostedTreesLearnASeparableStream) {
    AdaBoostClassifier boost(3, std::make_unique<HoeffdingTreeClassifier>(0.01f, 0.05f, 20, 2, 0, 2, "mc", "gini"), 2,
                             1);
    int right = 0;
    for (int i = 0; i < 2000; ++i) {
        input_data r;
        const float x = static_cast<float>((i * 37) % 100) / 100.0f;
        r.numeric = {x, static_cast<float>((i * 11) % 7)};
        r.label = x > 0.5f ? 1.0f : 0.0f;
        output::Output out;
        boost.predict_one(r, out);
        if (i >= 1000 && out.predicted_class() == static_cast<int>(r.label)) ++right;
        boost.learn_one(r);
    }
    EXPECT_GT(right, 950);
    const std::string before = boost.serialize();
    EXPECT_THROW(boost.learn_one(labelled(2.0f)), std::invalid_argument);
    EXPECT_EQ(boost.serialize(), before);
}

TEST(AdaBoost, FactoryBuildsBothFormsAndRefusesEmptyOnes) {
    const std::string tree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
        hoeffding_classifier_config { delta: 0.01 n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })";
    const auto input = layout(R"(numerical: ["a", "b"])");
    auto single = modelFromConfig(std::nullopt,
                                  model_list(R"(model_configs { algorithm: "AdaBoostClassifier"
                                      adaboost_classifier_config { n_models: 4 n_classes: 2 seed: 9 } })" + tree),
                                  input);
    auto* boost = dynamic_cast<AdaBoostClassifier*>(single.get());
    ASSERT_NE(boost, nullptr);
    EXPECT_EQ(boost->models.size(), 4u);
    EXPECT_EQ(boost->get_dimensions().numeric_count, 2);

    auto hetero = modelFromConfig(std::nullopt,
                                  model_list(R"(model_configs { algorithm: "HeteroAdaBoostClassifier"
                                      hetero_adaboost_classifier_config { n_classes: 2 num_children: 2 } })" +
                                             tree + tree),
                                  input);
    ASSERT_NE(dynamic_cast<HeteroAdaBoostClassifier*>(hetero.get()), nullptr);

    EXPECT_THROW(modelFromConfig(std::nullopt, model_list(R"(model_configs { algorithm: "AdaBoostClassifier" })" + tree),
                                 input),
                 std::invalid_argument);
    EXPECT_THROW(modelFromConfig(std::nullopt,
                                 model_list(R"(model_configs { algorithm: "HeteroAdaBoostClassifier" })" + tree), input),
                 std::invalid_argument);
}

// ---- shared steps -----------------------------------------------------------------------------

TEST(EnsembleSupport, EngineSeedingAndPoissonMeans) {
    // The seed, sign-extended and reduced modulo 2^31 - 1; 0 becomes 1.
    const struct {
        int32_t seed;
        uint64_t first;
    } seeds[] = {{-1, 3u * 16807u}, {0, 16807u}, {1, 16807u}, {2147483647, 16807u}};
    for (const auto& c : seeds) {
        auto engine = ko::ensembles::seeded_engine(c.seed);
        EXPECT_EQ(engine(), c.first) << c.seed;
    }
    auto engine = ko::ensembles::seeded_engine(5);
    for (double mean : {0.0, -1.0, std::nan(""), HUGE_VAL}) EXPECT_EQ(ko::ensembles::poisson(engine, mean), 0) << mean;
    // Means past the cap draw as the cap does: a boosting weight of 1e12
    // asks for no more learns than one of 2^16 (within many deviations).
    for (double mean : {ko::ensembles::kMaxPoissonMean * 2, 1e12, 3e9}) {
        const int k = ko::ensembles::poisson(engine, mean);
        EXPECT_LT(std::abs(k - ko::ensembles::kMaxPoissonMean), 10 * std::sqrt(ko::ensembles::kMaxPoissonMean))
            << mean;
    }
}

TEST(EnsembleSupport, LabelsNameClassesByTruncation) {
    EXPECT_EQ(ko::ensembles::label_class(2.7f), 2);
    EXPECT_EQ(ko::ensembles::label_class(-0.5f), 0);
    EXPECT_EQ(ko::ensembles::label_class(-1.5f), -1);
    for (float bad : {std::nanf(""), INFINITY, -INFINITY, 3e9f, -3e9f})
        EXPECT_FALSE(ko::ensembles::label_class(bad).has_value()) << bad;
}

// ---- bagging --------------------------------------------------------------------------------

std::unique_ptr<LeveragingBaggingClassifier> bagging(std::shared_ptr<Script> s, const char* method, float w = 1.0f,
                                                     int32_t n = 1) {
    return std::make_unique<LeveragingBaggingClassifier>(n, scripted(std::move(s)), 2, w, method, 17);
}

TEST(LeveragingBagging, LearningCountsFollowTheMethod) {
    const struct {
        const char* method;
        float w;
        int low, high;  // bounds on one record's count
        double mean_low, mean_high;
    } cases[] = {
        {"wt", 1.0f, 1, 100, 1.8, 2.2},
        {"subag", 1.0f, 0, 1, 0.58, 0.68},  // 1 - e^-1
        {"bag", 6.0f, 0, 100, 5.7, 6.3},
        {"half", 1.0f, 0, 1, 0.4, 0.6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto s = script(0, {1, 0});
        auto bag = bagging(s, c.method, c.w);
        std::size_t total = 0;
        const int n = 2000;
        for (int i = 0; i < n; ++i) {
            const std::size_t before = s->labels_learned.size();
            bag->learn_one(labelled(0.0f));
            const int k = static_cast<int>(s->labels_learned.size() - before);
            ASSERT_GE(k, c.low);
            ASSERT_LE(k, c.high);
            total += static_cast<std::size_t>(k);
        }
        const double mean = static_cast<double>(total) / n;
        EXPECT_GE(mean, c.mean_low);
        EXPECT_LE(mean, c.mean_high);
    }
}

// "me" teaches a member a record exactly when it misclassifies it; 1.5 names
// class 1, while the detector compares the label itself and sees an error.
TEST(LeveragingBagging, MeLearnsMisclassifiedRecordsAndTheDetectorComparesTheLabel) {
    const struct {
        float label;
        std::size_t learned;
        float error_seen;
    } cases[] = {{1.0f, 0, 0.0f}, {0.0f, 1, 1.0f}, {1.5f, 0, 1.0f}, {std::nanf(""), 1, 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto s = script(1, {0, 1});
        auto bag = bagging(s, "me");
        bag->learn_one(labelled(c.label));
        EXPECT_EQ(s->labels_learned.size(), c.learned);
        EXPECT_EQ(bag->drift_detectors[0]->estimation(), c.error_seen);
    }
}

TEST(LeveragingBagging, PredictsTheMeanOfItsMembers) {
    const struct {
        std::vector<float> a, b, mean;
        int32_t predicted;
    } cases[] = {
        {{0.2f, 0.8f}, {0.6f, 0.4f}, {0.4f, 0.6f}, 1},
        {{0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}, 0},
        {{1.0f}, {0.0f}, {0.5f, 0.0f}, 0},  // a missing entry counts as 0
    };
    for (const auto& c : cases) {
        HeteroLeveragingBaggingClassifier bag(two(scripted(script(0, c.a)), scripted(script(0, c.b))), 2, 1.0f, "wt", 1);
        output::Output out;
        bag.predict_one(labelled(0.0f), out);
        ASSERT_EQ(out.class_probabilities_size(), 2);
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(out.class_probabilities(j), c.mean[j], 1e-6f);
        EXPECT_EQ(out.predicted_class(), c.predicted);
    }
    LeveragingBaggingClassifier empty;
    empty.n_classes = 2;
    EXPECT_EQ(empty.predict_one_proba(labelled(0.0f)), (std::vector<float>{0, 0}));
}

// Members right for a while, then wrong: a rising error replaces the member
// whose detector shows the largest error with a fresh clone and detector.
TEST(LeveragingBagging, RisingErrorReplacesTheMostAlarmedMember) {
    auto s = script(0, {1, 0});
    LeveragingBaggingClassifier bag(3, scripted(s), 2, 1.0f, "wt", 5);
    for (int i = 0; i < 300; ++i) bag.learn_one(labelled(0.0f));
    s->predicted = 1;
    const BaseDrift* watched[3] = {bag.drift_detectors[0].get(), bag.drift_detectors[1].get(),
                                   bag.drift_detectors[2].get()};
    int replaced = -1;
    for (int i = 0; i < 300 && replaced < 0; ++i) {
        bag.learn_one(labelled(0.0f));
        for (int m = 0; m < 3; ++m)
            if (bag.drift_detectors[m].get() != watched[m]) replaced = m;
    }
    // All three detectors saw the same stream: the first of equal maxima goes.
    EXPECT_EQ(replaced, 0);
    EXPECT_TRUE(*bag.drift_detectors[0] == *bag.base_drift);
}

TEST(LeveragingBagging, SameSeedTrainsAlike) {
    auto make = [] {
        return LeveragingBaggingClassifier(3, std::make_unique<HoeffdingTreeClassifier>(0.01f, 0.05f, 20, 2, 0, 2, "mc",
                                                                                        "gini"),
                                           2, 3.0f, "bag", 12);
    };
    LeveragingBaggingClassifier a = make(), b = make();
    LeveragingBaggingClassifier other(3, std::make_unique<HoeffdingTreeClassifier>(0.01f, 0.05f, 20, 2, 0, 2, "mc", "gini"),
                                      2, 3.0f, "bag", 13);
    for (int i = 0; i < 500; ++i) {
        input_data r;
        const float x = static_cast<float>((i * 37) % 100) / 100.0f;
        r.numeric = {x, static_cast<float>(i % 7)};
        r.label = x > 0.5f ? 1.0f : 0.0f;
        a.learn_one(r);
        b.learn_one(r);
        other.learn_one(r);
    }
    EXPECT_EQ(a.serialize(), b.serialize());
    other.seed = 12;
    EXPECT_FALSE(a == other);
}

TEST(LeveragingBagging, ConstructionRefusesEmptyEnsemblesAndBadWeights) {
    for (int32_t n : {0, -3, ko::ensembles::kMaxMembers + 1})
        EXPECT_THROW(LeveragingBaggingClassifier(n, scripted(script(0, {1, 0})), 2, 1.0f, "wt", 1),
                     std::invalid_argument);
    // Each member learns each record w times on average: a w above the limit
    // is refused before any member is made.
    const float beyond = std::nextafter(ko::ensembles::kMaxBagWeight, INFINITY);
    for (float w : {0.0f, -1.0f, std::nanf(""), INFINITY, beyond, 1e8f, 3e9f}) {
        EXPECT_THROW(LeveragingBaggingClassifier(2, scripted(script(0, {1, 0})), 2, w, "bag", 1), std::invalid_argument)
            << w;
        EXPECT_THROW(HeteroLeveragingBaggingClassifier(two(scripted(script(0, {1, 0})), scripted(script(0, {1, 0}))),
                                                       2, w, "bag", 1),
                     std::invalid_argument)
            << w;
    }
    EXPECT_NO_THROW(
        LeveragingBaggingClassifier(2, scripted(script(0, {1, 0})), 2, ko::ensembles::kMaxBagWeight, "bag", 1));
    // w is only read by "bag".
    EXPECT_NO_THROW(LeveragingBaggingClassifier(2, scripted(script(0, {1, 0})), 2, 0.0f, "wt", 1));
    EXPECT_NO_THROW(LeveragingBaggingClassifier(2, scripted(script(0, {1, 0})), 2, 1e8f, "wt", 1));
    EXPECT_THROW(HeteroLeveragingBaggingClassifier({}, 2, 1.0f, "wt", 1), std::invalid_argument);
    auto s = script(0, {1, 0});
    EXPECT_NO_THROW(HeteroLeveragingBaggingClassifier(two(scripted(s, numeric_width(5)), scripted(s, numeric_width(-1, 3))),
                                                      2, 1.0f, "wt", 1));
    EXPECT_THROW(HeteroLeveragingBaggingClassifier(two(scripted(s, numeric_width(5)), scripted(s, numeric_width(6))), 2,
                                                   1.0f, "wt", 1),
                 std::invalid_argument);
}

// Settings with which an ensemble would never learn or never predict are
// refused when it is built, naming the setting, the value and what is valid:
// an unknown bagging method ("" included) and a class count below 1. A stored
// state that holds one still loads (an unknown method learns nothing).
TEST(Ensembles, SettingsThatWouldNeverLearnOrPredictAreRefused) {
    const auto member = [] { return scripted(script(0, {1, 0})); };
    const auto hetero_members = [&] { return two(member(), member()); };
    const std::string methods = "must be one of \"bag\", \"me\", \"wt\", \"half\", \"subag\", got ";
    for (const char* method : {"", "BAG", "Bag", "bagging", "wt "}) {
        SCOPED_TRACE(std::string("bagging method \"") + method + "\"");
        const std::string want = methods + "\"" + method + "\"";
        try {
            LeveragingBaggingClassifier(2, member(), 2, 6.0f, method, 1);
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "LeveragingBaggingClassifier bagging_method " + want);
        }
        try {
            HeteroLeveragingBaggingClassifier(hetero_members(), 2, 6.0f, method, 1);
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "HeteroLeveragingBaggingClassifier bagging_method " + want);
        }
    }
    for (const int32_t n : {0, -1, ko::ensembles::kMaxClasses + 1}) {
        SCOPED_TRACE("n_classes " + std::to_string(n));
        const std::string range = " n_classes must be in [1, 65536], got " + std::to_string(n);
        const auto refused = [&](const char* who, auto make) {
            try {
                make();
                ADD_FAILURE() << who << " built";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(e.what(), who + range);
            }
        };
        refused("LeveragingBaggingClassifier", [&] { LeveragingBaggingClassifier(2, member(), n, 1.0f, "wt", 1); });
        refused("HeteroLeveragingBaggingClassifier",
                [&] { HeteroLeveragingBaggingClassifier(hetero_members(), n, 1.0f, "wt", 1); });
        refused("AdaBoostClassifier", [&] { AdaBoostClassifier(2, member(), n, 1); });
        refused("HeteroAdaBoostClassifier", [&] { HeteroAdaBoostClassifier(hetero_members(), n, 1); });
        refused("OVR", [&] { OVR(n, member()); });
    }
    EXPECT_NO_THROW(LeveragingBaggingClassifier(2, member(), 1, 1.0f, "subag", 1));
    // Stored states keep loading: one with an unknown method, one with no class.
    const auto tree = [] { return std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 2, 0, 2, "mc", "gini"); };
    LeveragingBaggingClassifier bag(2, tree(), 2, 6.0f, "bag", 1);
    bag.bagging_method = "Bag";
    bag.n_classes = 0;
    const std::unique_ptr<Model> loaded = Model::deserialize(bag.serialize());
    EXPECT_NO_THROW(loaded->learn_one(labelled(1.0f)));
    AdaBoostClassifier boost(2, tree(), 2, 1);
    boost.n_classes = 0;
    EXPECT_NO_THROW(Model::deserialize(boost.serialize()));
}

// The bagging and boosting ensembles write as `score` their vote's
// probability of class 1, as the base classifiers do, so that the metrics
// that read the score (WindowedAUC, the errors) tell them apart.
TEST(Ensembles, ScoreIsTheVotesProbabilityOfClassOne) {
    const auto members = [] { return two(scripted(script(1, {0.2f, 0.8f})), scripted(script(0, {0.6f, 0.4f}))); };
    const auto score_of = [](Model& m) {
        output::Output out;
        m.predict_one(labelled(0.0f), out);
        EXPECT_EQ(out.class_probabilities_size(), 2);
        return std::pair{out.score(), out.class_probabilities_size() > 1 ? out.class_probabilities(1) : -1.0f};
    };
    HeteroLeveragingBaggingClassifier bag(members(), 2, 1.0f, "wt", 1);
    HeteroAdaBoostClassifier boost(members(), 2, 1);
    LeveragingBaggingClassifier copies(2, scripted(script(1, {0.3f, 0.7f})), 2, 1.0f, "wt", 1);
    AdaBoostClassifier boosted_copies(2, scripted(script(1, {0.3f, 0.7f})), 2, 1);
    for (Model* m : std::initializer_list<Model*>{&bag, &boost, &copies, &boosted_copies}) {
        SCOPED_TRACE(typeid(*m).name());
        const auto [score, p1] = score_of(*m);
        EXPECT_GT(score, 0.5f);
        EXPECT_EQ(score, p1);
    }
    // One class: no class 1, score 0.
    HeteroLeveragingBaggingClassifier one(members(), 1, 1.0f, "wt", 1);
    output::Output out;
    one.predict_one(labelled(0.0f), out);
    EXPECT_EQ(out.score(), 0.0f);
}

TEST(LeveragingBagging, FactoryBuildsBothFormsAndRefusesEmptyOnes) {
    const std::string tree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
        hoeffding_classifier_config { delta: 0.01 n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })";
    const auto input = layout(R"(numerical: ["a", "b"])");
    auto single = modelFromConfig(
        std::nullopt,
        model_list(R"(model_configs { algorithm: "LeveragingBaggingClassifier"
            leveraging_bagging_classifier_config { n_models: 5 n_classes: 2 w: 6 bagging_method: "bag" seed: 1 } })" +
                   tree),
        input);
    auto* bag = dynamic_cast<LeveragingBaggingClassifier*>(single.get());
    ASSERT_NE(bag, nullptr);
    EXPECT_EQ(bag->models.size(), 5u);
    EXPECT_EQ(bag->get_dimensions().numeric_count, 2);
    auto hetero = modelFromConfig(
        std::nullopt,
        model_list(R"(model_configs { algorithm: "HeteroLeveragingBaggingClassifier"
            hetero_leveraging_bagging_classifier_config { n_classes: 2 bagging_method: "me" num_children: 2 } })" +
                   tree + tree),
        input);
    ASSERT_NE(dynamic_cast<HeteroLeveragingBaggingClassifier*>(hetero.get()), nullptr);
    const std::string refused[] = {
        R"(model_configs { algorithm: "LeveragingBaggingClassifier" })" + tree,
        R"(model_configs { algorithm: "LeveragingBaggingClassifier"
            leveraging_bagging_classifier_config { n_models: 2 bagging_method: "bag" } })" + tree,
        R"(model_configs { algorithm: "HeteroLeveragingBaggingClassifier" })" + tree,
    };
    for (const auto& text : refused)
        EXPECT_THROW(modelFromConfig(std::nullopt, model_list(text), input), std::invalid_argument) << text;
}

// ---- one-vs-rest ----------------------------------------------------------------------------

std::vector<float> probabilities(const output::Output& out) {
    return {out.class_probabilities().begin(), out.class_probabilities().end()};
}

TEST(OneVsRest, PredictionsNormaliseTheClassModelsAndNeutralShares) {
    const float third = static_cast<float>(1.0 / 3.0);
    const struct {
        const char* what;
        std::map<int32_t, std::vector<float>> models;  // class -> its model's probabilities
        std::vector<float> expected;
        int32_t predicted;
    } cases[] = {
        {"no class model", {}, {third, third, third}, 0},
        {"classes 0 and 2 at 0.8 and 0.4", {{0, {0.2f, 0.8f}}, {2, {0.6f, 0.4f}}}, {0.5217391f, 0.2173913f, 0.26086956f}, 0},
        {"every class at 0: no division", {{0, {1, 0}}, {1, {1, 0}}, {2, {1, 0}}}, {0, 0, 0}, 0},
        {"classes outside the range take no part",
         {{-1, {0, 1}}, {1, {0.1f, 0.9f}}, {7, {0, 1}}},
         {third / (0.9f + 2 * third), 0.9f / (0.9f + 2 * third), third / (0.9f + 2 * third)},
         1},
        {"a model without a positive entry counts 0", {{0, {1.0f}}, {1, {0, 1}}, {2, {0, 1}}}, {0, 0.5f, 0.5f}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OVR ovr(3, scripted(script(0, {0.5f, 0.5f})));
        for (const auto& [k, p] : c.models) ovr.classifiers[k] = scripted(script(0, p));
        output::Output out;
        ovr.predict_one(labelled(0.0f), out);
        const std::vector<float> got = probabilities(out);
        ASSERT_EQ(got.size(), 3u);
        for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(got[j], c.expected[j], 1e-6f) << j;
        EXPECT_FLOAT_EQ(out.score(), got[2]);
        EXPECT_EQ(out.predicted_class(), c.predicted);
    }
}

TEST(OneVsRest, EachClassModelLearnsItsOwnClassAgainstTheRest) {
    auto s = script(0, {1, 0});
    OVR ovr(3, scripted(s));
    ovr.learn_one(labelled(2.7f));
    ASSERT_EQ(ovr.classifiers.size(), 1u);
    ASSERT_TRUE(ovr.classifiers.contains(2));
    EXPECT_EQ(s->labels_learned, (std::vector<float>{1.0f}));
    ovr.learn_one(labelled(0.0f));
    ASSERT_EQ(ovr.classifiers.size(), 2u);
    // In ascending class order: class 0 learns 1, then class 2 learns 0.
    EXPECT_EQ(s->labels_learned, (std::vector<float>{1.0f, 1.0f, 0.0f}));
}

TEST(OneVsRest, RefusesLabelsThatNameNoClassAndPredictionsWithoutClasses) {
    auto s = script(0, {1, 0});
    OVR ovr(3, scripted(s));
    for (float bad : {std::nanf(""), INFINITY, 1e10f}) {
        EXPECT_THROW(ovr.learn_one(labelled(bad)), std::invalid_argument) << bad;
        EXPECT_TRUE(ovr.classifiers.empty());
        EXPECT_TRUE(s->labels_learned.empty());
    }
    // With no class there is nothing to predict: refused when built, and a
    // stored one (which loads) refuses predictions.
    EXPECT_THROW(OVR(0, scripted(s)), std::invalid_argument);
    OVR none(1, scripted(s));
    none.n_classes = 0;
    none.learn_one(labelled(1.0f));
    EXPECT_TRUE(none.classifiers.empty()) << "no class to model";
    OVR stored(1, std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 2, 0, 2, "mc", "gini"));
    stored.n_classes = 0;
    const std::unique_ptr<Model> loaded = Model::deserialize(stored.serialize());
    output::Output out;
    EXPECT_THROW(loaded->predict_one(labelled(0.0f), out), std::invalid_argument);
    EXPECT_THROW(OVR(-1, scripted(s)), std::invalid_argument);
    EXPECT_THROW(OVR(2, nullptr), std::invalid_argument);
}

// Over real trees: class models compare class by class, and a record the
// trees refuse leaves every class model untouched.
// A label outside [0, n_classes) is taken as a negative example for every
// class model, and gets no model of its own: an OVR never holds more than
// n_classes class models, nested ones included.
TEST(OneVsRest, LabelsOutsideTheClassesMakeNoModel) {
    auto s = script(0, {1, 0});
    OVR ovr(2, scripted(s));
    ovr.learn_one(labelled(1.5f));
    std::vector<float> learned = {1.0f};
    for (float label : {2.0f, 7.0f, -1.0f, -1.5f, 1e9f}) {
        SCOPED_TRACE(label);
        ovr.learn_one(labelled(label));
        learned.push_back(0.0f);
        EXPECT_EQ(ovr.classifiers.size(), 1u);
        EXPECT_EQ(s->labels_learned, learned);
    }
    for (float label : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 3e38f})
        EXPECT_THROW(ovr.learn_one(labelled(label)), std::invalid_argument) << label;
    // -0.5 truncates to class 0.
    ovr.learn_one(labelled(-0.5f));
    EXPECT_EQ(ovr.classifiers.size(), 2u);

    // Each level sees the label its parent gives it: 1 for its own class, 0
    // for the others; an inner OVR of one class makes no model for label 1.
    OVR outer(2, std::make_unique<OVR>(1, scripted(s)));
    outer.learn_one(labelled(0.0f));
    outer.learn_one(labelled(1.0f));
    ASSERT_EQ(outer.classifiers.size(), 2u);
    for (const auto& [k, m] : outer.classifiers) EXPECT_LE(static_cast<const OVR&>(*m).classifiers.size(), 1u);
}

TEST(OneVsRest, TreesPerClassCompareByClass) {
    auto tree = [] { return std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 2, 0, 2, "mc", "gini"); };
    OVR a(3, tree()), b(3, tree());
    auto record = [](float x, float label) {
        input_data r;
        r.numeric = {x, 1.0f - x};
        r.label = label;
        return r;
    };
    a.learn_one(record(0.1f, 0));
    a.learn_one(record(0.9f, 2));
    b.learn_one(record(0.9f, 2));
    b.learn_one(record(0.1f, 0));
    // Class 2's model saw (0.9, 1) then (0.1, 0) in a, the reverse in b.
    EXPECT_FALSE(a == b);
    // Class models made in different orders compare by class.
    OVR c(3, tree()), d(3, tree());
    c.classifiers[2] = tree();
    c.classifiers[0] = tree();
    d.classifiers[0] = tree();
    d.classifiers[2] = tree();
    EXPECT_TRUE(c == d);
    d.classifiers[1] = tree();
    EXPECT_FALSE(c == d);

    const std::string before = c.serialize();
    input_data narrow;
    narrow.numeric = {0.5f};
    narrow.label = 1.0f;
    EXPECT_THROW(c.learn_one(narrow), std::invalid_argument);
    EXPECT_EQ(c.serialize(), before);
}

TEST(OneVsRest, FactoryBuildsItOverItsChild) {
    const std::string tree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
        hoeffding_classifier_config { delta: 0.01 n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })";
    const auto input = layout(R"(numerical: ["a", "b"])");
    auto built = modelFromConfig(
        std::nullopt, model_list(R"(model_configs { algorithm: "OVR" ovr_model_selection_config { n_classes: 4 } })" + tree),
        input);
    auto* ovr = dynamic_cast<OVR*>(built.get());
    ASSERT_NE(ovr, nullptr);
    EXPECT_EQ(ovr->n_classes, 4);
    EXPECT_EQ(ovr->get_dimensions().numeric_count, 2);
    EXPECT_THROW(modelFromConfig(std::nullopt,
                                 model_list(R"(model_configs { algorithm: "OVR" ovr_model_selection_config { n_classes: -1 } })" +
                                            tree),
                                 input),
                 std::invalid_argument);
}

// Ensembles of ensembles multiply their members; the copies count against the
// build's budget, before they are made.
TEST(EnsembleFactory, CopiedMembersCountAgainstTheModelBudget) {
    const std::string tree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
        hoeffding_classifier_config { delta: 0.01 n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })";
    // 400 x 400 trees, each called twice per record at most (a draw of 0 or 1
    // learns and a prediction): within the calls budget, beyond the models one.
    const std::string bag = R"(model_configs { algorithm: "LeveragingBaggingClassifier"
        leveraging_bagging_classifier_config { n_models: 400 n_classes: 2 bagging_method: "subag" } })";
    const auto input = layout(R"(numerical: ["a", "b"])");
    try {
        modelFromConfig(std::nullopt, model_list(bag + bag + tree), input);
        FAIL() << "160000 trees were built";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "model tree has more than 100000 models");
    }
    EXPECT_NO_THROW(modelFromConfig(std::nullopt, model_list(R"(model_configs { algorithm: "AdaBoostClassifier"
        adaboost_classifier_config { n_models: 50 n_classes: 2 } })" + tree), input));
}

// One-vs-rest makes its class models as labels arrive: each level counts its
// prototype and n_classes copies of its child, so nested ones stay within the
// budget however many labels come.
TEST(EnsembleFactory, OneVsRestCountsItsClassModelsAgainstTheModelBudget) {
    const std::string tree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
        hoeffding_classifier_config { delta: 0.01 n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })";
    const std::string ovr = R"(model_configs { algorithm: "OVR" ovr_model_selection_config { n_classes: 2 } })";
    const auto input = layout(R"(numerical: ["a", "b"])");
    auto nested = [&](int levels) {
        std::string list;
        for (int i = 0; i < levels; ++i) list += ovr;
        return modelFromConfig(std::nullopt, model_list(list + tree), input);
    };
    // Level d holds up to (3^(d+1) - 1) / 2 models: 88573 for 10, 265720 for
    // 11. Thirty levels would also call the innermost models 2^30 times per
    // record, and are refused for that first.
    EXPECT_NO_THROW(nested(10));
    for (int levels : {11, 30}) {
        try {
            nested(levels);
            FAIL() << levels << " levels were built";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(),
                         levels == 11
                             ? "model tree has more than 100000 models"
                             : "model tree: one record would take more than 1048576 units of work in its models (each "
                               "expected call of a model counts 1, and 1 more per 16 numeric and categorical values it "
                               "reads; ensembles, samplers and selections multiply the calls of the models below them: "
                               "lower their member counts, w, sampling_rate, desired_dist, n_classes or the nesting)");
        }
    }
    const std::string wide =
        R"(model_configs { algorithm: "OVR" ovr_model_selection_config { n_classes: 65536 } })";
    EXPECT_THROW(modelFromConfig(std::nullopt, model_list(wide + wide + tree), input), std::invalid_argument);
    EXPECT_NO_THROW(modelFromConfig(std::nullopt, model_list(wide + tree), input));
}

// Leaves whose one call costs far more than its width says count that work
// too (a forest walks every tree, a factorization machine every latent), and
// a forecaster asks its regressor once per step of its horizon.
TEST(EnsembleFactory, CostlyLeavesAndForecastsCountTheirWork) {
    const std::string tree = R"(model_configs { algorithm: "HoeffdingTreeRegressor"
        hoeffding_regressor_config { delta: 0.01 leaf_pred_method: "mean" } })";
    const auto bag = [](int n, const std::string& child) {
        return std::string(R"(model_configs { algorithm: "LeveragingBaggingClassifier"
            leveraging_bagging_classifier_config { n_classes: 2 n_models: )") +
               std::to_string(n) + R"( bagging_method: "bag" w: 6 } })" + child;
    };
    const auto amf = [](int trees) {
        return R"(model_configs { algorithm: "AMFClassifier" amf_classifier_config { n_classes: 2 n_estimators: )" +
               std::to_string(trees) + " step: 1 dirichlet: 0.5 } }";
    };
    const std::string ffm = R"(model_configs { algorithm: "FFMClassifier" ffm_classifier_config {
        n_factors: 8 clip_gradient: 1 } })";
    const auto forecast = [](int horizon, const std::string& child) {
        return R"(model_configs { algorithm: "SNARIMAX" snarimax_config { horizon: )" + std::to_string(horizon) +
               " p: 1 } }" + child;
    };
    const auto fields = [](int n) {
        std::string names = "\"a\"";
        for (int i = 1; i < n; ++i) names += ", \"f" + std::to_string(i) + "\"";
        return layout("numerical: [" + names + "]");
    };
    const struct {
        const char* what;
        std::string list;
        int width;
        bool built;
    } cases[] = {
        {"a forest of 4096 trees", amf(4096), 2, true},
        {"2000 bagged forests of 4096 trees", bag(2000, amf(4096)), 2, false},
        {"a machine over 200 fields", ffm, 200, true},
        {"two levels of ten bagged machines over 200 fields", bag(10, bag(10, ffm)), 200, false},
        {"a forecast of 1000 steps", forecast(1000, tree), 2, true},
        {"a forecast of 60000 steps over 100 bagged trees", forecast(60000, bag(100, tree)), 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.built)
            EXPECT_NO_THROW(modelFromConfig(std::nullopt, model_list(c.list), fields(c.width)));
        else
            EXPECT_THROW(modelFromConfig(std::nullopt, model_list(c.list), fields(c.width)), std::invalid_argument);
    }
}

// One record is expected to cost the models of a tree at most 2^20 units of
// work, a call of a model counting 1 + (its numeric and categorical values) /
// 128: ensembles, samplers and selections say how often one call of theirs is
// expected to call a child (members x the mean of their draws, plus their
// predictions; a sampler's rate and desired shares), the
// factory multiplies these down the tree and refuses the tree before it builds
// the models below the node that exceeds the limit.
TEST(EnsembleFactory, OneRecordsCallsAreBoundedDownTheTree) {
    const std::string tree = R"(model_configs { algorithm: "HoeffdingTreeClassifier"
        hoeffding_classifier_config { delta: 0.01 n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })";
    const std::string unknown = R"(model_configs { algorithm: "not reached" })";
    const auto bag = [](int n, const char* method, float w) {
        return std::string(R"(model_configs { algorithm: "LeveragingBaggingClassifier"
            leveraging_bagging_classifier_config { n_classes: 2 n_models: )") +
               std::to_string(n) + " bagging_method: \"" + method + "\" w: " + std::to_string(w) + " } }";
    };
    const auto boost = [](int n) {
        return R"(model_configs { algorithm: "AdaBoostClassifier" adaboost_classifier_config { n_classes: 2 n_models: )" +
               std::to_string(n) + " } }";
    };
    const auto sampler = [](const char* method, const char* desired, float rate) {
        return std::string(R"(model_configs { algorithm: "RandomSampler" random_sampler_config {
            n_classes: 2 desired_dist: )") + desired + " sampling_method: \"" + method + "\" sampling_rate: " +
               std::to_string(rate) + " } }";
    };
    const std::string over = sampler("over", "[0.5, 0.5]", 1.0f);
    const auto ovr = [](int n) {
        return R"(model_configs { algorithm: "OVR" ovr_model_selection_config { n_classes: )" + std::to_string(n) +
               " } }";
    };
    const auto repeated = [](const std::string& node, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += node;
        return out;
    };
    const struct {
        const char* what;
        std::string list;
        bool built;
        int width = 2;  // numerical fields of the layout
    } cases[] = {
        {"bagging with w 1024 (1025 calls per member)", bag(1, "bag", 1024) + tree, true},
        {"two levels of it: 1025^2 calls", repeated(bag(1, "bag", 1024), 2) + tree, false},
        {"three levels of it", repeated(bag(1, "bag", 1024), 3) + tree, false},
        {"three levels of ten members with w 6: 70^3", repeated(bag(10, "bag", 6), 3) + tree, true},
        {"four of them: 70^4", repeated(bag(10, "bag", 6), 4) + tree, false},
        {"four levels of five members \"me\": 15^4", repeated(bag(5, "me", 0), 4) + tree, true},
        {"boosting of 16384 members (2 calls each: a learn on average, and a prediction)", boost(16384) + tree, true},
        {"boosting in boosting of 100 members each", repeated(boost(100), 2) + tree, true},
        {"three levels of it: 200^3", repeated(boost(100), 3) + tree, false},
        {"an over-sampler to 50/50 (2 learns on average) in front of boosting", over + boost(25) + tree, true},
        {"an over-sampler in front of bagging in front of boosting", over + bag(10, "bag", 6) + boost(10) + tree,
         true},
        {"an over-sampler to 999/1 in front of them: 1000 learns", sampler("over", "[0.999, 0.001]", 1.0f) +
         bag(10, "bag", 6) + boost(10) + tree, false},
        {"a sampler at rate 1 in front of bagging", sampler("plain", "[0.5, 0.5]", 1.0f) + bag(25, "bag", 6) + tree,
         true},
        {"a sampler at rate 1000 in front of bagging in front of boosting", sampler("plain", "[0.5, 0.5]", 1000.0f) +
         bag(10, "bag", 6) + boost(10) + tree, false},
        {"one-vs-rest of 65536 classes", ovr(65536) + tree, true},
        {"one-vs-rest of one-vs-rest", ovr(65536) + ovr(65536) + tree, false},
        // A call of a model that reads 1280 values counts 81 units: 70^3 x 81
        // is too much.
        {"three levels of ten members with w 6 over 1280 values", repeated(bag(10, "bag", 6), 3) + tree, false,
         1280},
        {"two of them over 1280 values", repeated(bag(10, "bag", 6), 2) + tree, true, 1280},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string names = "\"a\"";
        for (int i = 1; i < c.width; ++i) names += ", \"f" + std::to_string(i) + "\"";
        const auto input = layout("numerical: [" + names + "]");
        if (c.built) {
            EXPECT_NO_THROW(modelFromConfig(std::nullopt, model_list(c.list), input));
            continue;
        }
        // Refused before the models below are built: an unknown algorithm in
        // place of the tree is never reached.
        std::string list = c.list;
        list.replace(list.rfind(tree), tree.size(), unknown);
        try {
            modelFromConfig(std::nullopt, model_list(list), input);
            ADD_FAILURE() << "built";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("one record would take more than 1048576 units of work"),
                      std::string::npos)
                << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

}  // namespace

// A clone of a loaded ensemble equals it, the stored input shape included: the
// images below hold a shape other than the one the constructors leave.
TEST(Ensembles, CloneOfALoadedEnsembleEqualsIt) {
    const auto tree = [] { return std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 10, 3, 2, 2, "mc", "gini"); };
    std::vector<std::unique_ptr<Model>> ensembles;
    ensembles.push_back(std::make_unique<AdaBoostClassifier>(3, tree(), 2, 1));
    ensembles.push_back(std::make_unique<HeteroAdaBoostClassifier>(two(tree(), tree()), 2, 1));
    ensembles.push_back(std::make_unique<LeveragingBaggingClassifier>(3, tree(), 2, 6.0f, "bag", 1));
    ensembles.push_back(std::make_unique<HeteroLeveragingBaggingClassifier>(two(tree(), tree()), 2, 6.0f, "bag", 1));
    ensembles.push_back(std::make_unique<OVR>(2, tree()));
    for (const auto& ensemble : ensembles) {
        SCOPED_TRACE(typeid(*ensemble).name());
        // The shape is each class's last stored member, 20 bytes, its numeric
        // count first.
        std::string image = ensemble->serialize();
        const int32_t width = 7;
        std::memcpy(image.data() + image.size() - 20, &width, sizeof width);
        const std::unique_ptr<Model> loaded = Model::deserialize(image);
        ASSERT_EQ(loaded->serialize(), image);
        const std::unique_ptr<Model> copy(loaded->clone());
        EXPECT_TRUE(*copy == *loaded);
        EXPECT_EQ(copy->serialize(), image);
    }
}
