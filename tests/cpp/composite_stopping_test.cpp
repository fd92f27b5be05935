// Stopping inside composites, the per-member rule: a call ended by Ctrl-C at
// any of its interruption points, or by a member whose call fails, leaves the
// whole tree exactly as it stood at that point of a call that ran to its end:
// every member as before or as after each of its own calls, and every
// composite's own state (weights, rewards, counts, detectors, histories)
// agreeing with what its members did. Nothing is copied to be put back, and
// the model saves, loads and learns on.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_set>
#include <vector>

#include "algorithms/bandits/bandit.hpp"
#include "algorithms/bandits/banditmodelselection.hpp"
#include "algorithms/bandits/contextualbandit.hpp"
#include "algorithms/bandits/contextualbanditmodelselection.hpp"
#include "algorithms/ensembles/adaboost.hpp"
#include "algorithms/ensembles/lbc.hpp"
#include "algorithms/ensembles/ovr.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree_regressor.hpp"
#include "algorithms/projections/embedding_model.hpp"
#include "algorithms/projections/random_projection.hpp"
#include "algorithms/samplers/samplers.hpp"
#include "algorithms/snarimax/snarimax.hpp"
#include "catalogue/classes.hpp"
#include "common/interrupt.hpp"
#include "common/metrics/windowed_accuracy.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/preprocessor.hpp"

namespace {

using ko::algo::metrics::Metric;
using ko::algo::metrics::WindowedAccuracy;

// What the test is doing with the calls it sees: recording the tree at each
// point (the reference call, which runs to its end), or stopping at one.
struct Watch {
    Model* root = nullptr;           // the tree being recorded
    std::vector<std::string> looks;  // its bytes at each interruption point
    std::vector<std::string> calls;  // its bytes as each member call begins
    int look_count = 0;
    int call_count = 0;
    int stop_at_look = 0;  // 0: never
    int fail_at_call = 0;  // 0: never
};
Watch watch;

void record_or_stop() {
    ++watch.look_count;
    // A copy's bytes: saving may drop what a model keeps only while it runs (a
    // bandit's precise values), which would change the call recorded.
    if (watch.root) watch.looks.push_back(std::unique_ptr<Model>(watch.root->clone())->serialize());
    if (watch.look_count == watch.stop_at_look) throw ko::interrupted{};
}

// A tree (a classifier or a regressor) whose learn_one and predict_one fail
// at the test's chosen call, before they change anything, as a member that
// runs user code or waits for a server may; it is stored, copied and loaded
// as the plain tree it is.
template <class Tree>
class Failing : public Tree {
public:
    using Tree::Tree;
    Model* clone() override { return new Failing(*this); }
    void learn_prechecked(const input_data& record) override {
        begin_call();
        Tree::learn_prechecked(record);
    }
    void predict_prechecked(const input_data& record, output::Output& result) override {
        begin_call();
        Tree::predict_prechecked(record, result);
    }

private:
    static void begin_call() {
        ++watch.call_count;
        if (watch.root) watch.calls.push_back(std::unique_ptr<Model>(watch.root->clone())->serialize());
        if (watch.call_count == watch.fail_at_call) throw std::runtime_error("the member failed");
    }
};

class CheckInstalled {
public:
    CheckInstalled() { ko::set_interrupt_check(&record_or_stop); }
    ~CheckInstalled() {
        ko::set_interrupt_check(nullptr);
        watch = Watch{};
    }
};

input_data record(int i) {
    input_data r;
    r.numeric = {static_cast<float>(i % 5) / 5.0f, static_cast<float>(i % 3) / 3.0f};
    r.label = static_cast<float>(i % 2);
    return r;
}

Model* tree() { return new HoeffdingTreeClassifier(0.5f, 1.0f, 2, 2, 0, 2, "mc", "gini"); }
Model* failing_tree() { return new Failing<HoeffdingTreeClassifier>(0.5f, 1.0f, 2, 2, 0, 2, "mc", "gini"); }
Model* scaled(Model* model, int32_t width = 2) { return new PreProcessorModel(model, new MinMaxScaler(width)); }

std::vector<std::unique_ptr<Model>> owned(std::vector<Model*> models) {
    std::vector<std::unique_ptr<Model>> out;
    for (Model* m : models) out.emplace_back(m);
    return out;
}

// A composite of one class, with a failing tree among its members (behind a
// scaler where the class takes one child), and engine models beside or in
// front of it wherever the class takes them, so that every kind of state
// shows in its bytes.
struct Composite {
    const std::type_info& type;
    std::function<std::unique_ptr<Model>()> make;
};

const std::vector<Composite>& composites() {
    using Children = std::vector<Model*>;
    static const std::vector<Composite> all = {
        {typeid(PreProcessorModel), [] { return std::unique_ptr<Model>(scaled(failing_tree())); }},
        {typeid(OVR), [] { return std::make_unique<OVR>(2, std::unique_ptr<Model>(scaled(failing_tree()))); }},
        {typeid(AdaBoostClassifier),
         [] { return std::make_unique<AdaBoostClassifier>(3, std::unique_ptr<Model>(scaled(failing_tree())), 2, 1); }},
        {typeid(HeteroAdaBoostClassifier),
         [] { return std::make_unique<HeteroAdaBoostClassifier>(owned({tree(), failing_tree(), tree()}), 2, 1); }},
        {typeid(LeveragingBaggingClassifier),
         [] {
             return std::make_unique<LeveragingBaggingClassifier>(3, std::unique_ptr<Model>(scaled(failing_tree())), 2,
                                                                  3.0f, "bag", 1);
         }},
        {typeid(HeteroLeveragingBaggingClassifier),
         [] {
             return std::make_unique<HeteroLeveragingBaggingClassifier>(owned({tree(), failing_tree(), tree()}), 2,
                                                                        3.0f, "wt", 1);
         }},
        {typeid(BanditModelSelection),
         [] {
             return std::make_unique<BanditModelSelection>(
                 Children{tree(), failing_tree(), tree()}, new EpsGreedy(0.5f, 3),
                 std::vector<Metric*>{new WindowedAccuracy(), new WindowedAccuracy(), new WindowedAccuracy()});
         }},
        {typeid(ContextualBanditModelSelection),
         [] {
             return std::make_unique<ContextualBanditModelSelection>(
                 Children{tree(), failing_tree()}, new LinUCB(0.5f, 2, 2),
                 std::vector<Metric*>{new WindowedAccuracy(), new WindowedAccuracy()});
         }},
        {typeid(RandomUnderSampler),
         [] {
             return std::make_unique<RandomUnderSampler>(scaled(failing_tree()), 2, std::vector<float>{0.5f, 0.5f}, 1);
         }},
        {typeid(RandomOverSampler),
         [] {
             return std::make_unique<RandomOverSampler>(scaled(failing_tree()), 2, std::vector<float>{0.5f, 0.5f}, 1);
         }},
        {typeid(RandomSampler),
         [] {
             return std::make_unique<RandomSampler>(scaled(failing_tree()), 2, std::vector<float>{0.5f, 0.5f}, 1,
                                                    2.0f);
         }},
        {typeid(SNARIMAX),
         [] {
             return std::make_unique<SNARIMAX>(
                 1, 1, 1, 1, 1, 0, 0, 0,
                 scaled(new Failing<HoeffdingTreeRegressor>(0.5f, 0.05f, 2, 4, 0, "mean"), 4));
         }},
        {typeid(EmbeddingModel),
         [] { return std::make_unique<EmbeddingModel>(new GaussianRandomProjection(2), scaled(failing_tree())); }},
    };
    return all;
}

// Whether class T holds models among its stored members: a composite.
template <class T>
constexpr bool is_composite() {
    return std::apply([](auto... mp) { return (ko::detail::holds_models<ko::persist::member_type_t<decltype(mp)>>() || ...); },
                      ko::persist::members_of<T>());
}

template <class... T>
std::vector<const std::type_info*> composite_classes(ko::persist::class_list<T...>) {
    std::vector<const std::type_info*> out;
    ((is_composite<T>() ? out.push_back(&typeid(T)) : void()), ...);
    return out;
}

TEST(CompositeStopping, EveryCompositeClassIsEnrolled) {
    std::unordered_set<std::type_index> enrolled;
    for (const Composite& c : composites()) enrolled.insert(c.type);
    const auto classes = composite_classes(ko::catalogue::ModelClasses{});
    EXPECT_EQ(classes.size(), enrolled.size());
    for (const std::type_info* type : classes)
        EXPECT_TRUE(enrolled.count(*type)) << type->name() << " holds models: enrol it here";
}

// The model saves, loads (as the plain models it holds) and learns on.
void expect_goes_on(Model& model) {
    const std::unique_ptr<Model> loaded = Model::deserialize(model.serialize());
    EXPECT_EQ(loaded->serialize(), model.serialize());
    loaded->learn_one(record(13));
    model.learn_one(record(13));
    output::Output out;
    model.predict_one(record(14), out);
}

// For every composite: the tree at each interruption point and at the start
// of each member call of one learn_one that runs to its end; then, for each
// of them in turn, a copy of the tree stopped there (Ctrl-C at the look, or
// the member's call failing) is left with exactly those bytes.
TEST(CompositeStopping, AStopAnywhereLeavesTheTreeAsAtThatPoint) {
    for (const Composite& c : composites()) {
        SCOPED_TRACE(c.type.name());
        std::unique_ptr<Model> model = c.make();
        for (int i = 0; i < 12; ++i) model->learn_one(record(i));
        const std::string before = model->serialize();
        const CheckInstalled check;

        std::unique_ptr<Model> reference(model->clone());
        watch.root = reference.get();
        std::srand(5);
        reference->learn_one(record(12));
        watch.root = nullptr;
        const std::vector<std::string> looks = watch.looks, calls = watch.calls;
        const std::string after = reference->serialize();
        // Every composite but the under-sampler (which may drop the record)
        // has its member learn the record.
        if (c.type != typeid(RandomUnderSampler)) {
            EXPECT_FALSE(calls.empty());
        }

        const auto stopped = [&](int look, int call, const std::string& expected, const char* what, int at) {
            std::unique_ptr<Model> copy(model->clone());
            watch.look_count = watch.call_count = 0;
            watch.stop_at_look = look;
            watch.fail_at_call = call;
            std::srand(5);
            bool raised = false;
            try {
                copy->learn_one(record(12));
            } catch (const ko::interrupted&) {
                raised = look != 0;
            } catch (const std::runtime_error&) {
                raised = call != 0;
            }
            watch.stop_at_look = watch.fail_at_call = 0;
            EXPECT_TRUE(raised) << what << " " << at;
            EXPECT_TRUE(copy->serialize() == expected) << "stopped at " << what << " " << at;
            expect_goes_on(*copy);
        };
        for (std::size_t i = 0; i < looks.size(); ++i) stopped(static_cast<int>(i) + 1, 0, looks[i], "look", i + 1);
        for (std::size_t i = 0; i < calls.size(); ++i) stopped(0, static_cast<int>(i) + 1, calls[i], "call", i + 1);
        EXPECT_NE(after, before);
    }
}

// A forecaster whose regressor fails as it learns keeps its histories as
// before the record: they take it only once the regressor has learned it.
TEST(CompositeStopping, AFailedLearnLeavesTheForecastersHistoriesAsBefore) {
    SNARIMAX model(1, 1, 1, 1, 1, 0, 0, 0, new Failing<HoeffdingTreeRegressor>(0.5f, 0.05f, 2, 4, 0, "mean"));
    for (int i = 0; i < 12; ++i) model.learn_one(record(i));
    const std::string before = model.serialize();
    const CheckInstalled check;
    watch.call_count = 0;
    watch.fail_at_call = 2;  // its prediction, then its learn
    EXPECT_THROW(model.learn_one(record(12)), std::runtime_error);
    watch.fail_at_call = 0;
    EXPECT_EQ(model.serialize(), before);
    model.learn_one(record(12));
    EXPECT_NE(model.serialize(), before);
}

// Ctrl-C is looked for between any two members' calls, whatever their count
// and whatever they are: one look after each learn of each member.
TEST(CompositeStopping, ItLooksBetweenEveryTwoMemberCalls) {
    const auto trees = [](int n) {
        std::vector<Model*> out;
        for (int i = 0; i < n; ++i) out.push_back(failing_tree());
        return out;
    };
    const CheckInstalled check;
    const auto count = [&](Model& model) {
        for (int i = 0; i < 12; ++i) model.learn_one(record(i));
        watch = Watch{};
        model.learn_one(record(12));
        return std::pair{watch.look_count, watch.call_count};
    };
    {
        HeteroLeveragingBaggingClassifier bagging(owned(trees(8)), 2, 1.0f, "wt", 1);
        const auto [looks, calls] = count(bagging);
        EXPECT_EQ(looks, calls);  // "wt": every member learns, nobody predicts
    }
    {
        std::vector<Metric*> metrics;
        for (int i = 0; i < 8; ++i) metrics.push_back(new WindowedAccuracy());
        BanditModelSelection selection(trees(8), new EpsGreedy(0.5f, 8), metrics);
        const auto [looks, calls] = count(selection);
        EXPECT_EQ(looks, calls);  // a look after each prediction and each learn
    }
    {
        HeteroAdaBoostClassifier boosting(owned(trees(8)), 2, 1);
        const auto [looks, calls] = count(boosting);
        EXPECT_EQ(looks, calls);  // after each learn, and after each member's turn
    }
}

// A very wide Hoeffding tree behind a scaler: its split check may stop as it
// does alone (nothing in front holds its looks off), the scaler then as after
// the record and the tree as before it.
TEST(CompositeStopping, AWideTreesSplitCheckStopsBehindAScaler) {
    constexpr int kFields = 4096;
    const auto wide = [](int i) {
        input_data r;
        r.numeric.resize(kFields);
        for (int k = 0; k < kFields; ++k) r.numeric[static_cast<std::size_t>(k)] = static_cast<float>((i * 7 + k) % 11);
        r.label = static_cast<float>(i % 2);
        return r;
    };
    HoeffdingTreeClassifier tree(0.01f, 0.05f, 10, kFields, 0, 2, "mc", "gini");
    MinMaxScaler scaler(kFields);
    PreProcessorModel model(new HoeffdingTreeClassifier(tree), new MinMaxScaler(scaler));
    for (int i = 0; i < 9; ++i) {
        model.learn_one(wide(i));
        input_data scaled_record = wide(i);
        scaler.learn_one(scaled_record);
        tree.learn_one(scaled_record);
    }
    const input_data tenth = wide(9);  // brings the leaf to its check
    input_data scaled_tenth = tenth;
    scaler.learn_one(scaled_tenth);
    const CheckInstalled check;
    watch.stop_at_look = 1;
    EXPECT_THROW(model.learn_one(tenth), ko::interrupted);
    watch.stop_at_look = 0;
    EXPECT_EQ(model.serialize(), PreProcessorModel(new HoeffdingTreeClassifier(tree), new MinMaxScaler(scaler)).serialize());
    model.learn_one(tenth);
    EXPECT_GT(watch.look_count, 1);
}

// A record of a rare class is learned thousands of times by the over-sampler
// (2,000 negatives before it, through a bagging of trees). Ctrl-C ends the
// repeats between two of them: the tree is as after the repeats that
// finished, and the sampler learns on.
TEST(CompositeStopping, TheOverSamplersRepeatsStopBetweenTwo) {
    RandomOverSampler sampler(
        new LeveragingBaggingClassifier(3, std::unique_ptr<Model>(tree()), 2, 1.0f, "bag", 1), 2,
        std::vector<float>{0.5f, 0.5f}, 1);
    input_data negative = record(0);
    negative.label = 0.0f;
    for (int i = 0; i < 2000; ++i) sampler.learn_one(negative);
    input_data positive = record(1);
    positive.label = 1.0f;
    const CheckInstalled check;
    std::unique_ptr<Model> reference(sampler.clone());
    watch.root = reference.get();
    reference->learn_one(positive);
    watch.root = nullptr;
    const std::vector<std::string> looks = watch.looks;
    ASSERT_GT(looks.size(), 1000u);
    for (const int at : {1, 10, 500}) {
        std::unique_ptr<Model> copy(sampler.clone());
        watch = Watch{};
        watch.stop_at_look = at;
        EXPECT_THROW(copy->learn_one(positive), ko::interrupted) << "at " << at;
        EXPECT_EQ(copy->serialize(), looks[static_cast<std::size_t>(at) - 1]) << "at " << at;
        watch.stop_at_look = 0;
        copy->learn_one(positive);
    }
}

}  // namespace
