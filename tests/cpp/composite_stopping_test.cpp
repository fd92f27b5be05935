// Ctrl-C inside composites: every composite class, over a child that stops
// while it waits (at its prediction, as a remote child waits for its
// server) and one that stops while it learns, is left exactly as before the
// call by a stop at any of the call's interruption points; and a long step of
// a composite's own (a sampler's repeats) stops between two steps.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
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
#include "algorithms/projections/embedding_model.hpp"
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

// A child that reaches an interruption point in its learn_one or in its
// predict_one, as a remote child waits for its server there. Clones share
// the count of learns, as the copies of a Python member share its user
// object. Never stored: it adds nothing to its parent's bytes.
class Stopper : public Model {
public:
    enum class Where { learning, predicting };
    Stopper(Where w, std::shared_ptr<int> learned) : where(w), learns(std::move(learned)) {}
    void predict_one(const input_data&, output::Output& out) override {
        if (where == Where::predicting) ko::interruption_point();
        out.clear_class_probabilities();
        out.add_class_probabilities(0.5f);
        out.add_class_probabilities(0.5f);
        out.set_predicted_class(0);
        out.set_score(0.5f);
        out.clear_embeddings();
        out.add_embeddings(0.25f);
        out.add_embeddings(0.75f);
    }
    void learn_one(const input_data&) override {
        ++*learns;
        if (where == Where::learning) ko::interruption_point();
    }
    bool can_stop_midway() const override { return true; }
    Model* clone() override { return new Stopper(*this); }
    std::string serialize() override { return {}; }
    uint32_t get_struct_pack_id() const override { return 0; }
    bool operator==(const Model& other) const override { return this == &other; }
    void persist_measure(ko::persist::Sizer&) const override {}
    void persist_write(ko::persist::Writer&) const override {}
    void persist_read(ko::persist::Reader&) override {}

    Where where;
    std::shared_ptr<int> learns;
};

// The host's check: throws at its look number `stop_at` (from 1 after
// `looks` was reset); 0 never stops.
int stop_at = 0;
int looks = 0;
void count_and_stop() {
    if (++looks == stop_at) throw ko::interrupted{};
}

class CheckInstalled {
public:
    CheckInstalled() { ko::set_interrupt_check(&count_and_stop); }
    ~CheckInstalled() { ko::set_interrupt_check(nullptr); }
};

input_data record(int i) {
    input_data r;
    r.numeric = {static_cast<float>(i % 5) / 5.0f, static_cast<float>(i % 3) / 3.0f};
    r.label = static_cast<float>(i % 2);
    return r;
}

Model* tree() { return new HoeffdingTreeClassifier(0.5f, 1.0f, 2, 2, 0, 2, "mc", "gini"); }
Model* scaled(Model* model, int32_t width = 2) { return new PreProcessorModel(model, new MinMaxScaler(width)); }

std::vector<std::unique_ptr<Model>> owned(std::vector<Model*> models) {
    std::vector<std::unique_ptr<Model>> out;
    for (Model* m : models) out.emplace_back(m);
    return out;
}

// A composite of one class over `child` (a fresh child each call), with
// engine models beside or in front of it wherever the class takes them, so
// that their state shows in the composite's bytes.
struct Composite {
    const std::type_info& type;
    std::function<std::unique_ptr<Model>(const std::function<Model*()>& child)> make;
};

const std::vector<Composite>& composites() {
    using Children = std::vector<Model*>;
    static const std::vector<Composite> all = {
        {typeid(PreProcessorModel), [](auto& child) { return std::make_unique<PreProcessorModel>(child(), new MinMaxScaler(2)); }},
        {typeid(OVR), [](auto& child) { return std::make_unique<OVR>(2, std::unique_ptr<Model>(scaled(child()))); }},
        {typeid(AdaBoostClassifier),
         [](auto& child) { return std::make_unique<AdaBoostClassifier>(3, std::unique_ptr<Model>(scaled(child())), 2, 1); }},
        {typeid(HeteroAdaBoostClassifier),
         [](auto& child) { return std::make_unique<HeteroAdaBoostClassifier>(owned({tree(), child(), tree()}), 2, 1); }},
        {typeid(LeveragingBaggingClassifier),
         [](auto& child) {
             return std::make_unique<LeveragingBaggingClassifier>(3, std::unique_ptr<Model>(scaled(child())), 2, 6.0f,
                                                                  "bag", 1);
         }},
        {typeid(HeteroLeveragingBaggingClassifier),
         [](auto& child) {
             return std::make_unique<HeteroLeveragingBaggingClassifier>(owned({tree(), child(), tree()}), 2, 6.0f,
                                                                        "wt", 1);
         }},
        {typeid(BanditModelSelection),
         [](auto& child) {
             return std::make_unique<BanditModelSelection>(Children{tree(), child()}, new EpsGreedy(0.5f, 2),
                                                           std::vector<Metric*>{new WindowedAccuracy(),
                                                                                new WindowedAccuracy()});
         }},
        {typeid(ContextualBanditModelSelection),
         [](auto& child) {
             return std::make_unique<ContextualBanditModelSelection>(
                 Children{tree(), child()}, new LinUCB(0.5f, 2, 2),
                 std::vector<Metric*>{new WindowedAccuracy(), new WindowedAccuracy()});
         }},
        {typeid(RandomUnderSampler),
         [](auto& child) { return std::make_unique<RandomUnderSampler>(scaled(child()), 2, std::vector<float>{0.5f, 0.5f}, 1); }},
        {typeid(RandomOverSampler),
         [](auto& child) { return std::make_unique<RandomOverSampler>(scaled(child()), 2, std::vector<float>{0.5f, 0.5f}, 1); }},
        {typeid(RandomSampler),
         [](auto& child) {
             return std::make_unique<RandomSampler>(scaled(child()), 2, std::vector<float>{0.5f, 0.5f}, 1, 2.0f);
         }},
        {typeid(SNARIMAX), [](auto& child) { return std::make_unique<SNARIMAX>(1, 1, 1, 1, 1, 0, 0, 0, scaled(child(), 4)); }},
        {typeid(EmbeddingModel),
         [](auto& child) { return std::make_unique<EmbeddingModel>(child(), scaled(child())); }},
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

// For every composite and both children: at each interruption point of one
// learn_one in turn, a stop leaves the composite's bytes as before the call;
// the call that no stop reaches finishes.
TEST(CompositeStopping, AStopAnywhereLeavesEveryCompositeAsBefore) {
    for (const Composite& c : composites()) {
        for (const Stopper::Where where : {Stopper::Where::learning, Stopper::Where::predicting}) {
            SCOPED_TRACE(std::string(c.type.name()) + (where == Stopper::Where::learning ? " learning" : " predicting"));
            auto learns = std::make_shared<int>(0);
            const std::function<Model*()> child = [&] { return new Stopper(where, learns); };
            std::unique_ptr<Model> model = c.make(child);
            for (int i = 0; i < 12; ++i) model->learn_one(record(i));
            const std::string before = model->serialize();
            const CheckInstalled check;
            int stops = 0;
            for (stop_at = 1;; ++stop_at) {
                ASSERT_LT(stop_at, 10000) << "the call never finished";
                looks = 0;
                try {
                    model->learn_one(record(12));
                } catch (const ko::interrupted&) {
                    ++stops;
                    ASSERT_EQ(model->serialize(), before) << "stopped at look " << stop_at;
                    continue;
                }
                break;
            }
            stop_at = 0;
            EXPECT_EQ(stops, looks) << "a look that did not stop";
            // Every composite but the under-sampler (which may drop the
            // record) has its child learn it; few predict while they learn.
            if (where == Stopper::Where::learning && c.type != typeid(RandomUnderSampler)) EXPECT_GT(stops, 0);
        }
    }
}

// A record of a rare class is learned thousands of times by the over-sampler
// (20,000 negatives before it: some 20,000 repeats through a bagging of
// trees). Ctrl-C ends the repeats between two of them, and the sampler and
// its whole tree are as before the call.
TEST(CompositeStopping, TheOverSamplersRepeatsStop) {
    RandomOverSampler sampler(
        new LeveragingBaggingClassifier(3, std::unique_ptr<Model>(tree()), 2, 1.0f, "bag", 1), 2,
        std::vector<float>{0.5f, 0.5f}, 1);
    input_data negative = record(0);
    negative.label = 0.0f;
    for (int i = 0; i < 2000; ++i) sampler.learn_one(negative);
    input_data positive = record(1);
    positive.label = 1.0f;
    const std::string before = sampler.serialize();
    const CheckInstalled check;
    for (const int at : {1, 10, 500}) {
        looks = 0;
        stop_at = at;
        EXPECT_THROW(sampler.learn_one(positive), ko::interrupted) << "at " << at;
        EXPECT_EQ(sampler.serialize(), before) << "at " << at;
    }
    stop_at = 0;
    looks = 0;
    sampler.learn_one(positive);
    EXPECT_GT(looks, 500);
    EXPECT_NE(sampler.serialize(), before);
}

}  // namespace
