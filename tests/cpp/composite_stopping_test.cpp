// Stopping inside composites, the per-member rule: a call ended by Ctrl-C at
// any of its interruption points, or by a member whose call fails, leaves
// every model of the tree that is not a composite (a leaf) exactly as before
// or exactly as after its own call, and every composite's own state
// (weights, rewards, counts, detectors, histories) agreeing with what its
// members did: what it keeps about a member as before until that member's
// turn has ended, as after from then on. Nothing is copied to be put back,
// and the model saves, loads and learns on.
//
// The leaves are probes: each call of a leaf is checked against a twin, a
// copy of the leaf taken as the call begins that makes the same call alone;
// and each point where the call may stop (an interruption point, the start
// of a leaf's call, which may fail) is checked against the rule: a leaf whose
// call is under way equals its twin as before or as after, and each part of
// the composite's own state is as before or as after by the calls of its
// members that had returned.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// The bytes of a copy: saving may drop what a model keeps only while it runs
// (a bandit's precise values), which would change the call.
std::string bytes_of(Model& m) { return std::unique_ptr<Model>(m.clone())->serialize(); }
std::string bytes_of(const PreProcessor& p) { return std::unique_ptr<PreProcessor>(p.clone())->serialize(); }
std::string bytes_of(const BaseDrift& d) { return std::unique_ptr<BaseDrift>(d.clone())->serialize(); }
std::string bytes_of(const Bandit& b) { return b.clone()->serialize(); }
std::string bytes_of(const ContextualBandit& b) { return b.clone()->serialize(); }

std::string raw(const std::vector<float>& values) {
    std::string out(values.size() * sizeof(float), '\0');
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}
template <class Container>
std::string raw_floats(const Container& values) {
    return raw(std::vector<float>(values.begin(), values.end()));
}

// Where a part of a composite's own state takes a member's turn, by the calls
// of the member's leaves that the part follows.
enum class Takes {
    // right after the last of them returns: as before until then, as after
    // from then on (a boosting's weight sums, a detector, a history);
    at_the_end,
    // once all of them have returned, before the next step (a selection's
    // rewards, once every child's prediction is gathered);
    once_all_returned,
    // once the first of them has returned (a sampler's counts, with repeats);
    once_one_returned,
};
enum class Follows { every_call, predictions, learns };

// A part of a composite's own state, and the leaves of the members it is about.
struct Part {
    std::string name;
    std::string state;
    std::vector<const void*> leaves;
    Follows follows = Follows::every_call;
    Takes takes = Takes::at_the_end;
};
using Parts = std::function<std::vector<Part>(Model&)>;

// One call of a leaf during the reference call.
struct LeafCall {
    const void* leaf;
    bool learns;
    std::function<std::string()> bytes;  // the leaf's bytes, while the call is under way
    std::string before;                  // as the call began
    std::string twin;                    // its twin's, after the same call alone
    bool returned = false;
};

// A point where the call may stop, in the reference call.
struct Point {
    int look = 0;  // the interruption point it is, or 0
    int call = 0;  // the leaf call it is the start of, or 0
    std::string tree;
    std::vector<bool> returned;  // which leaf calls had returned
    std::vector<Part> parts;     // the root composite's own state
};

// What the test is doing with the calls it sees: recording the reference
// call (which runs to its end) point by point, or stopping at one point.
struct Watch {
    Model* root = nullptr;  // the tree being recorded
    Parts parts;            // its own state, part by part
    bool alone = false;     // a twin's call: no looks, no counts
    std::vector<LeafCall> calls;
    std::vector<std::size_t> open;  // the leaf calls under way, innermost last
    std::vector<Point> points;
    std::vector<std::string> faults;  // leaves seen out of the rule
    int look_count = 0;
    int call_count = 0;
    int stop_at_look = 0;  // 0: never
    int fail_at_call = 0;  // 0: never
};
Watch watch;

std::string where(const Point& p) {
    return p.look != 0 ? "look " + std::to_string(p.look) : "the start of call " + std::to_string(p.call);
}

void record_point(int look, int call) {
    Point p{look, call, bytes_of(*watch.root), {}, watch.parts ? watch.parts(*watch.root) : std::vector<Part>{}};
    for (const LeafCall& c : watch.calls) p.returned.push_back(c.returned);
    for (const std::size_t i : watch.open) {
        const LeafCall& c = watch.calls[i];
        const std::string now = c.bytes();
        if (now != c.before && now != c.twin)
            watch.faults.push_back(where(p) + ": a leaf inside its call " + std::to_string(i + 1) +
                                   " is neither as before it nor as after it");
    }
    watch.points.push_back(std::move(p));
}

void record_or_stop() {
    if (watch.alone) return;
    ++watch.look_count;
    if (watch.root) record_point(watch.look_count, 0);
    if (watch.look_count == watch.stop_at_look) throw ko::interrupted{};
}

// One call of a leaf: `run(leaf, false)` makes it; `run(twin, true)` makes it
// on a copy taken as it begins. It may fail as it begins, before it changes
// anything, as a member that runs user code or waits for a server may.
template <class Leaf, class Copy, class Run>
void leaf_call(Leaf& leaf, bool learns, Copy copy, Run run) {
    if (watch.alone) return run(leaf, false);
    ++watch.call_count;
    if (watch.root) record_point(0, watch.call_count);
    if (watch.call_count == watch.fail_at_call) throw std::runtime_error("the member failed");
    if (!watch.root) return run(leaf, false);

    const void* id = dynamic_cast<const void*>(&leaf);
    LeafCall c{id, learns, [&leaf] { return bytes_of(leaf); }, bytes_of(leaf), {}};
    for (auto it = watch.calls.rbegin(); it != watch.calls.rend(); ++it)
        if (it->leaf == id) {
            if (it->twin != c.before)
                watch.faults.push_back("call " + std::to_string(watch.call_count) +
                                       ": a leaf changed between two of its calls");
            break;
        }
    {
        std::unique_ptr<Leaf> twin = copy(leaf);
        watch.alone = true;
        run(*twin, true);
        watch.alone = false;
        c.twin = bytes_of(*twin);
    }
    const std::size_t index = watch.calls.size();
    watch.calls.push_back(std::move(c));
    watch.open.push_back(index);
    run(leaf, false);
    watch.open.pop_back();
    watch.calls[index].returned = true;
    if (bytes_of(leaf) != watch.calls[index].twin)
        watch.faults.push_back("call " + std::to_string(index + 1) + ": a leaf after its call differs from its twin");
}

// A model that is not a composite, as a probe (stored, copied and loaded as
// the plain model it is).
template <class Plain>
class Probe : public Plain {
public:
    using Plain::Plain;
    Model* clone() override { return new Probe(*this); }
    void learn_prechecked(const input_data& record) override {
        leaf_call(*this, true, copy, [&](Probe& m, bool) { m.Plain::learn_prechecked(record); });
    }
    void predict_prechecked(const input_data& record, output::Output& result) override {
        leaf_call(*this, false, copy, [&](Probe& m, bool alone) {
            output::Output scratch;
            m.Plain::predict_prechecked(record, alone ? scratch : result);
        });
    }

private:
    static std::unique_ptr<Probe> copy(Probe& m) { return std::unique_ptr<Probe>(static_cast<Probe*>(m.clone())); }
};

// A preprocessor as a probe: its learn is a call of a leaf.
template <class Plain>
class ProbedPreprocessor : public Plain {
public:
    using Plain::Plain;
    PreProcessor* clone() const override { return new ProbedPreprocessor(*this); }
    void learn_one(input_data& record) override {
        leaf_call(*this, true, copy, [&](ProbedPreprocessor& p, bool alone) {
            input_data seen = record;  // the twin takes the record as it came
            p.Plain::learn_one(alone ? seen : record);
        });
    }

private:
    static std::unique_ptr<ProbedPreprocessor> copy(ProbedPreprocessor& p) {
        return std::unique_ptr<ProbedPreprocessor>(static_cast<ProbedPreprocessor*>(p.clone()));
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

// The records a composite learns before the call that is stopped.
constexpr int kWarmUp = 24;

// A record beyond what the warm-up spanned in both values (a scaler in front
// learns new bounds for each); after this warm-up, the selection's bandit
// changes its best child on it.
input_data far_record() {
    input_data r = record(kWarmUp);
    r.numeric = {1.5f, -0.5f};
    return r;
}

Model* tree() { return new Probe<HoeffdingTreeClassifier>(0.5f, 1.0f, 2, 2, 0, 2, "mc", "gini"); }
Model* scaled(Model* model, int32_t width = 2) {
    return new PreProcessorModel(model, new ProbedPreprocessor<MinMaxScaler>(width));
}

std::vector<std::unique_ptr<Model>> owned(std::vector<Model*> models) {
    std::vector<std::unique_ptr<Model>> out;
    for (Model* m : models) out.emplace_back(m);
    return out;
}

// The leaves of a member: itself, or those of the chain it is.
std::vector<const void*> leaves_of(const Model* m) {
    std::vector<const void*> out;
    if (const auto* chain = dynamic_cast<const PreProcessorModel*>(m)) {
        out.push_back(dynamic_cast<const void*>(chain->get_preprocessor()));
        for (const void* leaf : leaves_of(chain->child())) out.push_back(leaf);
    } else if (const auto* embedding = dynamic_cast<const EmbeddingModel*>(m)) {
        out = leaves_of(embedding->embedding_model.get());
        for (const void* leaf : leaves_of(embedding->model.get())) out.push_back(leaf);
    } else {
        out.push_back(dynamic_cast<const void*>(m));
    }
    return out;
}
template <class Members>
std::vector<const void*> leaves_of_all(const Members& members) {
    std::vector<const void*> out;
    for (const auto& m : members)
        for (const void* leaf : leaves_of(m.get())) out.push_back(leaf);
    return out;
}

// ---- what each composite keeps about its members -------------------------------------------

// A boosting's weight sums of member i, and its detector when it has them.
template <class Boosting>
std::vector<Part> boosting_parts(Model& m) {
    auto& b = static_cast<Boosting&>(m);
    std::vector<Part> out;
    for (std::size_t i = 0; i < b.models.size(); ++i) {
        std::string state = raw({b.wrong_weight[i], b.correct_weight[i]});
        if (i < b.drift_detectors.size()) state += bytes_of(*b.drift_detectors[i]);
        out.push_back({"the weight sums and detector of member " + std::to_string(i), state,
                       leaves_of(b.models[i].get())});
    }
    return out;
}

std::vector<Part> bagging_parts(Model& m) {
    auto& b = static_cast<LeveragingBaggingClassifier&>(m);
    std::vector<Part> out;
    for (std::size_t i = 0; i < b.models.size(); ++i)
        out.push_back({"the detector of member " + std::to_string(i), bytes_of(*b.drift_detectors[i]),
                       leaves_of(b.models[i].get())});
    return out;
}

// A selection's rewards take every child's prediction once all are gathered;
// its choice of the best child, every child's learn.
template <class Selection>
std::vector<Part> selection_parts(Model& m) {
    auto& s = static_cast<Selection&>(m);
    std::string rewards = bytes_of(*s.bandit);
    for (const auto& metric : s.metrics) rewards += metric->serialize();
    std::vector<Part> out{
        {"the rewards", rewards, leaves_of_all(s.models), Follows::predictions, Takes::once_all_returned}};
    if constexpr (requires { s.best_model; })
        out.push_back({"the best child", std::to_string(s.best_model), leaves_of_all(s.models), Follows::learns,
                       Takes::once_all_returned});
    return out;
}

template <class Sampler>
std::vector<Part> sampler_parts(Model& m) {
    auto& s = static_cast<Sampler&>(m);
    std::string counts = raw(s.class_counts);
    if constexpr (requires { s.pivot; }) counts += std::to_string(s.pivot);
    if constexpr (requires { s.n_samples; }) counts += std::to_string(s.n_samples);
    return {{"the class counts", counts, leaves_of(s.child.get()), Follows::learns, Takes::once_one_returned}};
}

std::vector<Part> forecaster_parts(Model& m) {
    auto& f = static_cast<SNARIMAX&>(m);
    return {{"the histories",
             raw_floats(f.y_history) + raw_floats(f.diff_history) + raw_floats(f.error_history) +
                 std::to_string(f.warmup_count),
             leaves_of(f.regressor.get())}};
}

// A composite of one class, with probes for leaves (behind a scaler where the
// class takes one child), and engine models beside or in front of them
// wherever the class takes them, so that every kind of state shows in its
// bytes; and the parts of its own state, by member.
struct Composite {
    const std::type_info& type;
    std::function<std::unique_ptr<Model>()> make;
    Parts parts;
};

const std::vector<Composite>& composites() {
    using Children = std::vector<Model*>;
    static const std::vector<Composite> all = {
        {typeid(PreProcessorModel), [] { return std::unique_ptr<Model>(scaled(tree())); }, nullptr},
        {typeid(OVR), [] { return std::make_unique<OVR>(2, std::unique_ptr<Model>(scaled(tree()))); }, nullptr},
        {typeid(AdaBoostClassifier),
         [] { return std::make_unique<AdaBoostClassifier>(3, std::unique_ptr<Model>(scaled(tree())), 2, 1); },
         boosting_parts<AdaBoostClassifier>},
        {typeid(HeteroAdaBoostClassifier),
         [] { return std::make_unique<HeteroAdaBoostClassifier>(owned({tree(), scaled(tree()), tree()}), 2, 1); },
         boosting_parts<HeteroAdaBoostClassifier>},
        {typeid(LeveragingBaggingClassifier),
         [] {
             return std::make_unique<LeveragingBaggingClassifier>(3, std::unique_ptr<Model>(scaled(tree())), 2, 3.0f,
                                                                  "bag", 1);
         },
         bagging_parts},
        {typeid(HeteroLeveragingBaggingClassifier),
         [] {
             return std::make_unique<HeteroLeveragingBaggingClassifier>(owned({tree(), scaled(tree()), tree()}), 2,
                                                                        3.0f, "wt", 1);
         },
         nullptr},
        {typeid(BanditModelSelection),
         [] {
             return std::make_unique<BanditModelSelection>(
                 Children{tree(), scaled(tree()), tree()}, new EpsGreedy(0.5f, 3),
                 std::vector<Metric*>{new WindowedAccuracy(), new WindowedAccuracy(), new WindowedAccuracy()});
         },
         selection_parts<BanditModelSelection>},
        {typeid(ContextualBanditModelSelection),
         [] {
             return std::make_unique<ContextualBanditModelSelection>(
                 Children{tree(), scaled(tree())}, new LinUCB(0.5f, 2, 2),
                 std::vector<Metric*>{new WindowedAccuracy(), new WindowedAccuracy()});
         },
         selection_parts<ContextualBanditModelSelection>},
        {typeid(RandomUnderSampler),
         [] { return std::make_unique<RandomUnderSampler>(scaled(tree()), 2, std::vector<float>{0.5f, 0.5f}, 1); },
         sampler_parts<RandomUnderSampler>},
        {typeid(RandomOverSampler),
         [] { return std::make_unique<RandomOverSampler>(scaled(tree()), 2, std::vector<float>{0.5f, 0.5f}, 1); },
         sampler_parts<RandomOverSampler>},
        {typeid(RandomSampler),
         [] {
             return std::make_unique<RandomSampler>(scaled(tree()), 2, std::vector<float>{0.5f, 0.5f}, 1, 2.0f);
         },
         sampler_parts<RandomSampler>},
        {typeid(SNARIMAX),
         [] {
             return std::make_unique<SNARIMAX>(1, 1, 1, 1, 1, 0, 0, 0,
                                               scaled(new Probe<HoeffdingTreeRegressor>(0.5f, 0.05f, 2, 4, 0, "mean"), 4));
         },
         forecaster_parts},
        {typeid(EmbeddingModel),
         [] {
             return std::make_unique<EmbeddingModel>(new Probe<GaussianRandomProjection>(2), scaled(tree()));
         },
         nullptr},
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

// Each part of a composite's own state, at each point of the reference call,
// as before or as after by the calls of its members that had returned.
void expect_parts_agree(const std::vector<Part>& before, const std::vector<Part>& after) {
    for (const Point& p : watch.points) {
        ASSERT_EQ(p.parts.size(), before.size());
        for (std::size_t k = 0; k < p.parts.size(); ++k) {
            const Part& part = p.parts[k];
            std::size_t total = 0, done = 0;
            for (std::size_t i = 0; i < watch.calls.size(); ++i) {
                const LeafCall& c = watch.calls[i];
                if (std::find(part.leaves.begin(), part.leaves.end(), c.leaf) == part.leaves.end()) continue;
                if ((part.follows == Follows::learns && !c.learns) ||
                    (part.follows == Follows::predictions && c.learns))
                    continue;
                ++total;
                if (i < p.returned.size() && p.returned[i]) ++done;
            }
            const bool as_before = part.state == before[k].state;
            const bool as_after = part.state == after[k].state;
            bool agrees = as_before || as_after;
            if (total == 0) {
                // Nothing of the member's was called: the composite's own step.
            } else if (done == 0) {
                agrees = as_before;
            } else if (done == total) {
                agrees = part.takes == Takes::at_the_end ? as_after : agrees;
            } else if (part.takes != Takes::once_one_returned) {
                agrees = as_before;
            }
            EXPECT_TRUE(agrees) << "at " << where(p) << ", " << part.name << " is "
                                << (as_before ? "as before" : as_after ? "as after" : "neither as before nor as after")
                                << " the call, with " << done << " of its members' " << total
                                << " calls returned";
        }
    }
}

// For every composite: one learn_one that runs to its end, recorded at each
// point where it may stop (each interruption point, the start of each call of
// a leaf), is held to the rule there; then, for each point in turn, a copy of
// the tree stopped there (Ctrl-C at the look, or the leaf's call failing) is
// left with exactly the bytes of that point, and goes on.
TEST(CompositeStopping, AStopAnywhereLeavesEachMemberAsBeforeOrAfterAndTheCompositeAgreeing) {
    for (const Composite& c : composites()) {
        SCOPED_TRACE(c.type.name());
        std::unique_ptr<Model> model = c.make();
        std::srand(1);
        for (int i = 0; i < kWarmUp; ++i) model->learn_one(record(i));
        const std::string before = model->serialize();
        const CheckInstalled check;

        std::unique_ptr<Model> reference(model->clone());
        const std::vector<Part> parts_before = c.parts ? c.parts(*reference) : std::vector<Part>{};
        watch.look_count = watch.call_count = 0;
        watch.root = reference.get();
        watch.parts = c.parts;
        std::srand(5);
        reference->learn_one(far_record());
        watch.root = nullptr;
        const std::vector<Part> parts_after = c.parts ? c.parts(*reference) : std::vector<Part>{};
        const std::string after = reference->serialize();

        // Every composite has its members learn this record, and each leaf's
        // call goes as its twin's.
        bool learned = false;
        for (const LeafCall& call : watch.calls) learned = learned || call.learns;
        EXPECT_TRUE(learned);
        EXPECT_EQ(watch.faults, std::vector<std::string>{});
        // Each part takes the record, so that as before and as after differ.
        for (std::size_t k = 0; k < parts_after.size(); ++k)
            EXPECT_NE(parts_after[k].state, parts_before[k].state) << parts_after[k].name << " keeps its state";
        expect_parts_agree(parts_before, parts_after);

        const std::vector<Point> points = watch.points;
        for (const Point& p : points) {
            std::unique_ptr<Model> copy(model->clone());
            watch.look_count = watch.call_count = 0;
            watch.stop_at_look = p.look;
            watch.fail_at_call = p.call;
            std::srand(5);
            bool raised = false;
            try {
                copy->learn_one(far_record());
            } catch (const ko::interrupted&) {
                raised = p.look != 0;
            } catch (const std::runtime_error&) {
                raised = p.call != 0;
            }
            watch.stop_at_look = watch.fail_at_call = 0;
            EXPECT_TRUE(raised) << where(p);
            EXPECT_TRUE(copy->serialize() == p.tree) << "stopped at " << where(p);
            expect_goes_on(*copy);
        }
        EXPECT_NE(after, before);
    }
}

// A forecaster whose regressor fails as it learns keeps its histories as
// before the record: they take it only once the regressor has learned it.
TEST(CompositeStopping, AFailedLearnLeavesTheForecastersHistoriesAsBefore) {
    SNARIMAX model(1, 1, 1, 1, 1, 0, 0, 0, new Probe<HoeffdingTreeRegressor>(0.5f, 0.05f, 2, 4, 0, "mean"));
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
        for (int i = 0; i < n; ++i) out.push_back(tree());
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
        new LeveragingBaggingClassifier(
            3, std::make_unique<HoeffdingTreeClassifier>(0.5f, 1.0f, 2, 2, 0, 2, "mc", "gini"), 2, 1.0f, "bag", 1),
        2,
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
    std::vector<std::string> looks;
    for (const Point& p : watch.points) looks.push_back(p.tree);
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
