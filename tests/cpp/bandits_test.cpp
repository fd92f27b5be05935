// Bandits and the bandit model selection: the reference sequences, the
// choices at the edges, and the selection's behaviour over real learners.
// Persistence, cloning and refused records are the contract suite's.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "algorithms/bandits/bandit.hpp"
#include "algorithms/bandits/banditmodelselection.hpp"
#include "algorithms/bandits/contextualbandit.hpp"
#include "algorithms/bandits/contextualbanditmodelselection.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree_regressor.hpp"
#include "catalogue/model_factory.hpp"
#include "catalogue/part_factory.hpp"
#include "common/metrics/windowed_accuracy.hpp"
#include "common/metrics/windowed_auc.hpp"
#include "common/metrics/windowed_error.hpp"
#include "config_text.hpp"

namespace {

using ko::algo::metrics::Metric;
using ko::algo::metrics::WindowedAccuracy;
using ko::algo::metrics::WindowedMAE;
using ko::testing::layout;
using ko::testing::model_list;

// ---- bandits --------------------------------------------------------------------------------

TEST(EpsGreedy, RunningMeansAndDecayFollowTheReferenceSequence) {
    // The arguments are the starting eps and the number of arms. Updates alone drive the decay
    // checked below: 0.5 / 1.01 = 0.4950495 after the first, and that / 1.02 = 0.4853427 after the
    // second, so the divisor itself grows from one update to the next.
    EpsGreedy b(0.5f, 3);
    b.update(1, 1.0f);
    EXPECT_EQ(b.values, (std::vector<float>{0.0f, 1.0f, 0.0f}));
    EXPECT_EQ(b.counts, (std::vector<int32_t>{0, 1, 0}));
    EXPECT_FLOAT_EQ(b.eps, 0.4950495f);
    b.update(1, 0.0f);
    // The value is a running mean, not a sum: rewards 1.0 and 0.0 on arm 1 give 0.5.
    EXPECT_FLOAT_EQ(b.values[1], 0.5f);
    EXPECT_FLOAT_EQ(b.eps, 0.48534265f);
    // The first reward of an arm becomes its value.
    b.update(2, 0.25f);
    EXPECT_EQ(b.values[2], 0.25f);
    // Means are now 0, 0.5 and 0.25, so arm 1 still leads although arm 2 was rewarded last.
    EXPECT_EQ(b.chooseBest(), 1);
}

// Three bandits that differ in eps alone are drawn side by side: 1 must reach all the arms, 0 must
// keep to the best arm, and NaN must explore like 1 instead of getting stuck on one arm.
TEST(EpsGreedy, ExplorationFollowsEps) {
    // A fixed seed for std::rand keeps the set of explored arms the same from run to run. With 300
    // uniform draws over three arms, missing one of them would be very unlikely anyway, about
    // (2/3)^300 for a given arm.
    std::srand(3);
    std::set<int32_t> explored;
    EpsGreedy always(1.0f, 3), never(0.0f, 3), nan_eps(std::nanf(""), 3);
    // Arm 1 is made the best by writing the values directly. Going through update would also have
    // changed eps, and the test needs it to stay at exactly 1, 0 or NaN.
    always.values = never.values = nan_eps.values = {0.0f, 1.0f, 0.0f};
    std::set<int32_t> explored_nan;
    for (int i = 0; i < 300; ++i) {
        explored.insert(always.chooseAction());
        explored_nan.insert(nan_eps.chooseAction());
        EXPECT_EQ(never.chooseAction(), 1);
    }
    EXPECT_EQ(explored, (std::set<int32_t>{0, 1, 2}));
    EXPECT_EQ(explored_nan, (std::set<int32_t>{0, 1, 2}));
    // With no arm to draw from, even pure exploration must come back with 0.
    EXPECT_EQ(EpsGreedy(1.0f, 0).chooseAction(), 0);
}

TEST(UCB, IndicesAndSums) {
    UCB two(2);
    two.update(0, 1.0f);
    two.update(1, 0.5f);  // indices 2.2837 and 1.7837
    // Both arms have one update, so they share the same exploration bonus of 1.2837 and the
    // indices differ by the rewards alone: 1.0 + 1.2837 against 0.5 + 1.2837.
    EXPECT_EQ(two.chooseAction(), 0);
    EXPECT_EQ(two.chooseBest(), 0);
    // The total counts updates over all arms. The two choices just made have not raised it.
    EXPECT_EQ(two.total_count, 2);

    // Arms 1 and 2 are both left unplayed here. Either one goes ahead of arm 0 whatever arm 0 has
    // earned, and between the two the later index is taken.
    UCB three(3);
    three.update(0, 1.0f);
    three.update(0, 1.0f);
    EXPECT_EQ(three.chooseAction(), 2) << "the last arm never updated";

    // This pins that UCB ranks its best arm by the sum of rewards. By means the answer would be
    // reversed: arm 0 has 1.0 and arm 1 has 1.5.
    UCB sums(2);
    sums.update(0, 1.0f);
    sums.update(0, 1.0f);
    sums.update(1, 1.5f);
    EXPECT_EQ(sums.chooseBest(), 0) << "sum 2.0 beats 1.5";
    // A finite index beats neither an unplayed arm nor an earlier equal one.
    EXPECT_EQ(UCB(0).chooseAction(), 0);
}

// Each arm keeps a running mean and a sum of squared deviations, m2, which starts at 1.0 rather
// than 0, so an arm whose rewards are all alike still has some spread to draw from.
TEST(GaussianTS, WelfordUpdatesAndRepeatableDraws) {
    GaussianTS b(2);
    b.update(0, 0.75f);
    EXPECT_EQ(b.means[0], 0.75f);
    // Welford's step adds (x - old mean) * (x - new mean). For a first reward the new mean is x
    // itself, so the product is 0.75 * 0 and m2 keeps its starting 1.0.
    EXPECT_EQ(b.m2[0], 1.0f);
    b.update(0, 0.75f);
    EXPECT_EQ(b.means[0], 0.75f);
    EXPECT_EQ(b.m2[0], 1.0f);
    b.update(1, 1.0f);
    b.update(1, 0.0f);
    EXPECT_FLOAT_EQ(b.means[1], 0.5f);
    // Reward 1.0 leaves m2 at 1.0. Reward 0.0 then moves the mean from 1.0 to 0.5 and adds (0 -
    // 1.0) * (0 - 0.5) = 0.5, which gives 1.5.
    EXPECT_FLOAT_EQ(b.m2[1], 1.5f);
    // This bandit learns into means and m2. The values vector shared with the other bandits stays
    // at zero, so code that reads values learns nothing about a GaussianTS.
    EXPECT_EQ(b.values, (std::vector<float>{0.0f, 0.0f}));
    // The best arm is read from the means, 0.75 against 0.5, without a random draw.
    EXPECT_EQ(b.chooseBest(), 0);
    // Two calls in a row agree because the draws restart from the same generator state at each
    // choice. The choice therefore changes only when the bandit's own state changes.
    EXPECT_EQ(b.chooseAction(), b.chooseAction());

    // The new arm must enter with the same starting state as the constructor's arms, above all m2
    // = 1.0, and every per-arm vector has to grow together, since they are read by the same index.
    b.add_arm();
    EXPECT_EQ(b.n_arms, 3);
    EXPECT_EQ(b.means.back(), 0.0f);
    EXPECT_EQ(b.m2.back(), 1.0f);
    EXPECT_EQ(b.counts.back(), 0);
    // A NaN reward must not break the choice.
    b.update(2, std::nanf(""));
    // Comparisons with NaN are false, so an arm search that relied on them could end without a
    // winner. The arm returned is left open and just has to be a valid index.
    const int32_t arm = b.chooseAction();
    EXPECT_TRUE(arm >= 0 && arm < 3);
}

// The sequence is fixed, so this cannot fail by chance. The tolerances still suit random samples:
// for n = 20000 the standard error is about 0.007 for the mean and 0.01 for the mean square, which
// puts the bounds at four and five times that.
TEST(GaussianTS, DrawsAreStandardNormal) {
    ko::bandits::NormalDraws draws;
    double sum = 0.0, squares = 0.0;
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double z = draws.next();
        // One infinite or NaN draw would spoil both sums, so the test stops at the draw itself
        // rather than at an unreadable average later.
        ASSERT_TRUE(std::isfinite(z));
        sum += z;
        squares += z * z;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.03);
    EXPECT_NEAR(squares / n, 1.0, 0.05);
    // Each call starts again from the same generator state.
    ko::bandits::NormalDraws again;
    ko::bandits::NormalDraws first;
    EXPECT_EQ(again.next(), first.next());
}

// The comparisons go through references to the base class, so that the run-time types decide:
// bandits of different classes with the same arm count must be unequal.
TEST(Bandits, EqualityCloneAndMisuse) {
    EpsGreedy e(0.5f, 2);
    UCB u(2);
    GaussianTS g(2);
    const Bandit& be = e;
    const Bandit& bu = u;
    const Bandit& bg = g;
    EXPECT_FALSE(be == bu);
    EXPECT_FALSE(bu == bg);
    EXPECT_FALSE(bg == be);
    EXPECT_TRUE(*g.clone() == bg);
    EpsGreedy with_nan(0.5f, 2);
    // Comparing floats with == would make this bandit unequal to its own copy, since NaN is not
    // equal to NaN. The comparison has to look past that for clones and reloaded states to match.
    with_nan.values[0] = std::nanf("");
    EXPECT_TRUE(*with_nan.clone() == with_nan) << "a stored NaN equals the same NaN";
    for (Bandit* b : std::vector<Bandit*>{&e, &u, &g}) {
        // With two arms the valid indices are 0 and 1, so 2 is the first one past the end. Each
        // class has to check the range itself or share the check, and none may write outside its
        // vectors.
        EXPECT_THROW(b->update(2, 1.0f), std::out_of_range);
        EXPECT_THROW(b->update(-1, 1.0f), std::out_of_range);
    }
    EXPECT_EQ(EpsGreedy(0.5f, 1).chooseBest(), 0);
    EXPECT_EQ(UCB(1).chooseBest(), 0);
    EXPECT_EQ(GaussianTS(1).chooseBest(), 0);
    // A negative arm count gives std::length_error here, while the contextual bandits refuse one
    // with std::invalid_argument. Callers that catch by type must keep the two apart.
    EXPECT_THROW(UCB(-1), std::length_error);
    EXPECT_THROW(GaussianTS(-2), std::length_error);
}

TEST(Bandits, FactoryNames) {
    // The factory returns an owning raw pointer, so the test puts it into a unique_ptr at once.
    // The first argument is the number of arms, and EpsGreedy starts with an eps of 0.5 that no
    // caller chooses.
    std::unique_ptr<Bandit> e(createBanditFromConfig(4, "EpsGreedy"));
    auto* eps = dynamic_cast<EpsGreedy*>(e.get());
    ASSERT_NE(eps, nullptr);
    EXPECT_EQ(eps->eps, 0.5f);
    EXPECT_EQ(eps->n_arms, 4);
    std::unique_ptr<Bandit> u(createBanditFromConfig(2, "UCB"));
    EXPECT_NE(dynamic_cast<UCB*>(u.get()), nullptr);
    std::unique_ptr<Bandit> g(createBanditFromConfig(3, "GaussianTS"));
    ASSERT_NE(dynamic_cast<GaussianTS*>(g.get()), nullptr);
    EXPECT_EQ(g->n_arms, 3);
}

// ---- the selection --------------------------------------------------------------------------

// A child that answers fixed class probabilities and score and logs each call.
class Scripted : public Model {
public:
    Scripted() = default;
    Scripted(std::vector<float> p, float s, std::string name, std::vector<std::string>* log, dimensions d = {})
        : probabilities(std::move(p)), score(s), tag(std::move(name)), log_(log) {
        // The selection's constructor compares the children's dimensions, so the test sets them
        // through the base class member. Left at the default, they are the same for all the
        // scripted children and pass that check.
        dims = d;
    }
    // Probabilities are appended to whatever the output already holds, so each prediction needs a
    // fresh Output. The record is ignored, which makes the answer depend on the constructor's
    // values and on later writes to score.
    void predict_one(const input_data&, output::Output& o) override {
        if (log_) log_->push_back("predict " + tag);
        for (float x : probabilities) o.add_class_probabilities(x);
        o.set_score(score);
    }
    void learn_one(const input_data&) override {
        // This counter is the child's whole learned state. It is stored and compared, so a
        // selection that skips a child or trains it twice can be told from one that does not.
        ++learned;
        if (log_) log_->push_back("learn " + tag);
    }
    std::string serialize() override { return ko::persist::to_bytes(*this); }
    // Tag and log take no part: they serve the test's bookkeeping and are not stored either, so
    // two children that answer and have learned alike are equal whatever they are called.
    bool operator==(const Model& other) const override {
        const auto* o = dynamic_cast<const Scripted*>(&other);
        return o && o->probabilities == probabilities && o->score == score && o->learned == learned;
    }
    KO_PERSIST_CLASS(Scripted, &Scripted::probabilities, &Scripted::score, &Scripted::learned);

    std::vector<float> probabilities;
    float score = 0.0f;
    int32_t learned = 0;
    std::string tag;

private:
    // Not owned. The log vector must outlive the child, and null turns logging off.
    std::vector<std::string>* log_ = nullptr;
};

// One numeric value of 0.5 that the scripted children ignore. Where a test uses this helper, the
// label is what decides the rewards.
input_data record(float label) {
    input_data r;
    r.numeric = {0.5f};
    r.label = label;
    return r;
}

// The flag offers a second way for two dimensions to differ while their numeric counts agree.
dimensions numeric(int32_t n, bool first_flag = false) {
    dimensions d;
    d.numeric_count = n;
    d.first_flag = first_flag;
    return d;
}

TEST(BanditModelSelection, ConstructionChecksNeighboursOnlyAndTakesNothingOnRefusal) {
    // Each case lists the dimensions of the children in order. In the first, -1 is compatible with
    // either neighbour, and because 3 and 5 are never compared with each other the list passes.
    struct Case {
        const char* what;
        std::vector<dimensions> dims;
        bool accepted;
    };
    const Case cases[] = {
        {"3, -1, 5: only neighbours are compared", {numeric(3), numeric(-1), numeric(5)}, true},
        {"3 beside 5", {numeric(3), numeric(5)}, false},
        {"one flag differs", {numeric(2), numeric(2, true)}, false},
        {"one child", {numeric(7)}, true},
    };
    for (const Case& c : cases) {
        // Ownership stays in these unique_ptrs while the selection receives plain pointers. That
        // way either outcome of the constructor can be tested without a leak or a double delete.
        std::vector<std::unique_ptr<Model>> children;
        std::vector<std::unique_ptr<Metric>> metrics;
        std::vector<Model*> raw;
        std::vector<Metric*> raw_metrics;
        for (const dimensions& d : c.dims) {
            children.push_back(std::make_unique<Scripted>(std::vector<float>{1.0f}, 0.0f, "x", nullptr, d));
            metrics.push_back(std::make_unique<WindowedAccuracy>());
            raw.push_back(children.back().get());
            raw_metrics.push_back(metrics.back().get());
        }
        auto bandit = std::make_unique<UCB>(static_cast<int32_t>(c.dims.size()));
        if (c.accepted) {
            // Once construction succeeds the selection owns children, metrics and bandit. The
            // unique_ptrs must then let go, as the next two loops do, or everything would be
            // deleted twice at the end of the block.
            BanditModelSelection s(raw, bandit.release(), raw_metrics);
            for (auto& m : children) (void)m.release();
            for (auto& m : metrics) (void)m.release();
            EXPECT_EQ(s.get_dimensions(), c.dims[0]) << c.what;
        } else {
            try {
                // The bandit is passed with get() here, not release(): a refusing constructor must
                // leave it alone, and the unique_ptr then frees it.
                BanditModelSelection s(raw, bandit.get(), raw_metrics);
                ADD_FAILURE() << c.what;
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "All models must have the same input dimensions.") << c.what;
            }
            // The caller still owns everything: the unique_ptrs free it.
        }
    }
    // No child, no bandit, a bandit with another arm count, too few metrics.
    Scripted a({1.0f}, 0.0f, "a", nullptr);
    WindowedAccuracy m;
    // The child, the metric and both bandits live on the stack. A constructor that took ownership
    // before its checks, and deleted its arguments when it threw, would crash here.
    UCB one(1), two(2);
    EXPECT_THROW(BanditModelSelection({}, &one, {}), std::invalid_argument);
    EXPECT_THROW(BanditModelSelection({&a}, nullptr, {&m}), std::invalid_argument);
    EXPECT_THROW(BanditModelSelection({&a}, &two, {&m}), std::invalid_argument);
    EXPECT_THROW(BanditModelSelection({&a}, &one, {}), std::invalid_argument);
}

TEST(BanditModelSelection, EveryChildPredictsThenEveryChildLearns) {
    std::vector<std::string> log;
    BanditModelSelection s({new Scripted({0.9f, 0.1f}, 0.0f, "a", &log), new Scripted({0.1f, 0.9f}, 0.0f, "b", &log)},
                           new UCB(2), {new WindowedAccuracy(), new WindowedAccuracy()});
    // Rewards have to come from predictions made before the record is learned, or a child would be
    // scored on an answer it has just been told. Hence both predictions come before the first
    // learn in the log.
    s.learn_one(record(1.0f));
    EXPECT_EQ(log, (std::vector<std::string>{"predict a", "predict b", "learn a", "learn b"}));
    // Accuracy rewards the right child with 1, the other with 0.
    const auto* ucb = dynamic_cast<const UCB*>(s.bandit.get());
    ASSERT_NE(ucb, nullptr);
    // With label 1, child a answers class 0 and earns 0, while child b answers class 1 and earns
    // 1. UCB adds up rewards, so one record is enough to make b the best.
    EXPECT_EQ(ucb->values, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(s.best_model, 1);
    output::Output o;
    log.clear();
    s.predict_one(record(0.0f), o);
    // Predicting asks the best child alone. Learning is the step that runs every child.
    EXPECT_EQ(log, std::vector<std::string>{"predict b"});
}

TEST(BanditModelSelection, ChildZeroAnswersFirstAndASingleChildDoesEverything) {
    std::vector<std::string> log;
    BanditModelSelection s({new Scripted({0.2f, 0.8f}, 0.0f, "only", &log)}, new GaussianTS(1),
                           {new WindowedAccuracy()});
    output::Output o;
    // Nothing has been learned yet, so the starting choice, child 0, answers.
    s.predict_one(record(0.0f), o);
    EXPECT_EQ(log, std::vector<std::string>{"predict only"});
    // The labels alternate between 0 and 1, so the single child is wrong on some records. It must
    // go on learning and stay the best even so.
    for (int i = 0; i < 5; ++i) s.learn_one(record(static_cast<float>(i % 2)));
    EXPECT_EQ(dynamic_cast<const Scripted&>(*s.models[0]).learned, 5);
    EXPECT_EQ(s.best_model, 0);
}

TEST(BanditModelSelection, ErrorMetricsRewardTheSmallerError) {
    // Child 1 is exact; child 0 misses by 3. With reward sums (UCB's best),
    // the exact child must be chosen.
    for (const char* metric : {"WindowedMAE", "WindowedMSE", "WindowedRMSE"}) {
        BanditModelSelection s({new Scripted({}, 5.0f, "off", nullptr), new Scripted({}, 2.0f, "exact", nullptr)},
                               createBanditFromConfig(2, "UCB"),
                               {createMetricFromConfig(metric), createMetricFromConfig(metric)});
        // Child 1's error is 0, so its reward sum stays at 0, while child 0's sum can only fall.
        // Adding the errors without negating them would reverse the ranking and choose child 0.
        for (int i = 0; i < 10; ++i) s.learn_one(record(2.0f));
        EXPECT_EQ(s.best_model, 1) << metric;
        output::Output o;
        s.predict_one(record(2.0f), o);
        EXPECT_EQ(o.score(), 2.0f) << metric;
    }
}

// The reward of a metric's value: as read for the accuracy and the AUC, and
// -error for the errors, so that a smaller error earns more; an error past
// the float range or NaN counts as the largest float.
TEST(BanditModelSelection, RewardsAreTheNegatedError) {
    using ko::bandits::reward_of;
    const WindowedAccuracy accuracy;
    const ko::algo::metrics::WindowedAUC auc;
    const WindowedMAE mae;
    const ko::algo::metrics::WindowedMSE mse;
    const ko::algo::metrics::WindowedRMSE rmse;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The lowest finite float is the worst reward there is. A reward of minus infinity or NaN
    // would stay in a bandit's sum or mean for good, and no later reward could bring the arm back.
    const float floor = -std::numeric_limits<float>::max();
    EXPECT_EQ(reward_of(accuracy, 0.75f), 0.75f);
    EXPECT_EQ(reward_of(auc, 0.5f), 0.5f);
    // An accuracy that is NaN counts as 0, the lowest accuracy, whereas a NaN error counts as the
    // largest error. Both readings put the arm last without passing the NaN on.
    EXPECT_EQ(reward_of(accuracy, nan), 0.0f);
    for (const Metric* error : std::initializer_list<const Metric*>{&mae, &mse, &rmse}) {
        // Negating 0.0 gives -0.0, which compares equal to 0.0, so a perfect child gets the
        // highest reward an error metric can give.
        EXPECT_EQ(reward_of(*error, 0.0f), 0.0f);
        EXPECT_EQ(reward_of(*error, 3.0f), -3.0f);
        EXPECT_GT(reward_of(*error, 0.5f), reward_of(*error, 0.6f));
        // 3e38 is still below the largest float, about 3.4e38, so errors this large must keep
        // their order. The floor starts beyond them.
        EXPECT_GT(reward_of(*error, 1e30f), reward_of(*error, 3e38f));
        for (float worst : {std::numeric_limits<float>::max(), inf, nan}) EXPECT_EQ(reward_of(*error, worst), floor);
    }
}

// A child exact on 9 records of 10 and off by 100 on the tenth (MAE 10, MSE
// 1000) against a child always off by 5 (MAE 5, MSE 25): the selection
// answers with the second, by either metric and with every bandit. Also after
// a far-out label that the second misses by 5 more than the first (10^6 and
// 10^6 + 5): its squared error sets it back by 10^7, made up after some 1000
// rounds of ten records, which a float sum of 10^12 would keep nothing of.
TEST(BanditModelSelection, AnswersWithTheChildOfTheSmallerNamedError) {
    for (const char* bandit : {"EpsGreedy", "UCB", "GaussianTS"})
        for (const char* metric : {"WindowedMAE", "WindowedMSE"})
            for (const bool far_out : {false, true}) {
                SCOPED_TRACE(std::string(bandit) + " " + metric + (far_out ? " after a far-out label" : ""));
                // The selection owns this child, but the raw pointer stays valid as long as the
                // selection lives, so the loop can change the child's answer between records.
                auto* spiky = new Scripted({}, 0.0f, "spiky", nullptr);
                BanditModelSelection s({spiky, new Scripted({}, 5.0f, "steady", nullptr)},
                                       createBanditFromConfig(2, bandit),
                                       {createMetricFromConfig(metric), createMetricFromConfig(metric)});
                // Both children miss by about 10^6, so a squared error is about 10^12. Floats near
                // 10^12 lie 65536 apart, so adding 25 or even 10000 to such a float sum would be
                // rounded away and the later records would count for nothing.
                if (far_out) s.learn_one(record(-1e6f));
                // In ten records the spiky child collects squared errors of 100^2 = 10000 and the
                // steady one 10 * 25 = 250, a gain of 9750 for the steady child. Its setback of
                // 10^7 is thus made up after about 1026 rounds, and 1200 leaves a margin.
                for (int round = 0; round < (far_out ? 1200 : 20); ++round)
                    for (int i = 0; i < 10; ++i) {
                        // The spiky child predicts the label, but 100 on the tenth record.
                        spiky->score = i == 9 ? 100.0f : 0.0f;
                        s.learn_one(record(0.0f));
                    }
                EXPECT_EQ(s.best_model, 1);
            }
}

// A two-class stream the trees learn well and a constant guess does not.
std::vector<input_data> stream(int n) {
    std::vector<input_data> out;
    uint32_t state = 12345;
    auto next = [&] {
        // The unsigned state wraps modulo 2^32 by definition, so the stream is the same on every
        // platform. Shifting by 8 keeps the upper 24 bits, which a float holds exactly, and
        // dividing by 2^24 gives a value from 0 up to but not including 1.
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;
    };
    for (int i = 0; i < n; ++i) {
        input_data r;
        const float x0 = next(), x1 = next();
        r.numeric = {x0, x1};
        // The border is a slanted line through both features, so a tree has to approximate it in
        // steps. About 55% of the records fall in class 1, which is what a constant guess could
        // get right.
        r.label = (x0 + 0.3f * x1 > 0.6f) ? 1.0f : 0.0f;
        out.push_back(r);
    }
    return out;
}

TEST(BanditModelSelection, FactoryBuildsASelectionOverRealLearners) {
    const std::string children = R"(
        model_configs { algorithm: "HoeffdingTreeClassifier"
                        hoeffding_classifier_config { delta: 0.01 tau: 0.05 n_classes: 2 split_method: "info_gain" leaf_pred_method: "mc"
                                                      grace_period: 50 } }
        model_configs { algorithm: "GaussianNB" gaussian_config { n_classes: 2 } }
        model_configs { algorithm: "HoeffdingTreeClassifier"
                        hoeffding_classifier_config { delta: 0.01 tau: 0.05 n_classes: 2 split_method: "gini" leaf_pred_method: "mc" } })";
    const config::InputConfig input = layout(R"(numerical: ["a", "b"])");
    for (const char* bandit : {"EpsGreedy", "UCB", "GaussianTS"}) {
        SCOPED_TRACE(bandit);
        // EpsGreedy explores at random, so std::rand is seeded for each bandit. The runs then
        // repeat and do not depend on the order of the list.
        std::srand(1);
        std::unique_ptr<Model> root = modelFromConfig(
            std::nullopt,
            model_list(std::string(R"(model_configs { algorithm: "BanditModelSelection"
                bandit_model_selection_config { bandit: ")") + bandit + R"(" metric_name: "WindowedAccuracy" } })" +
                       children),
            input);
        auto* s = dynamic_cast<BanditModelSelection*>(root.get());
        ASSERT_NE(s, nullptr);
        // The configuration list is flat: the first entry is the selection and the three that
        // follow become its children. The number of arms comes from that count, not from a field
        // of its own.
        ASSERT_EQ(s->models.size(), 3u);
        EXPECT_EQ(s->bandit->n_arms, 3);
        const auto data = stream(3000);
        int right = 0, seen = 0;
        for (std::size_t i = 0; i < data.size(); ++i) {
            // Each record is predicted first and learned afterwards, so the score covers unseen
            // records throughout. The first 1000 are for learning alone, which leaves 2000 to be
            // counted.
            if (i >= 1000) {
                output::Output o;
                root->predict_one(data[i], o);
                const auto& p = o.class_probabilities();
                // A child may answer with fewer than two probabilities, so the size is checked
                // before the indices are used. Such an answer and a tie both count as class 0.
                const int predicted = p.size() >= 2 && p[1] > p[0] ? 1 : 0;
                right += predicted == static_cast<int>(data[i].label);
                ++seen;
            }
            root->learn_one(data[i]);
        }
        // The bound of 0.8 lies well above the 55% of a constant guess, so passing it means the
        // answers came from children that had learned.
        EXPECT_GT(static_cast<double>(right) / seen, 0.8);
        // The whole tree round-trips as one byte string.
        const std::string bytes = root->serialize();
        const std::unique_ptr<Model> loaded = Model::deserialize(bytes);
        EXPECT_TRUE(*loaded == *root);
        // Writing the loaded tree again must give the same bytes. This also catches differences in
        // stored state that the equality operator might not look at.
        EXPECT_EQ(loaded->serialize(), bytes);
    }
}

TEST(BanditModelSelection, FactoryRefusesUnknownBanditsAndMetrics) {
    const std::string child = R"(model_configs { algorithm: "GaussianNB" gaussian_config { n_classes: 2 } })";
    const config::InputConfig input = layout(R"(numerical: ["a"])");
    try {
        // Names are matched with their case, so "ucb" is not "UCB". The message is compared in
        // full because it tells the user which names are accepted.
        modelFromConfig(std::nullopt,
                        model_list(R"(model_configs { algorithm: "BanditModelSelection"
                            bandit_model_selection_config { bandit: "ucb" metric_name: "WindowedMAE" } })" + child),
                        input);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "invalid bandit: ucb (BanditModelSelection's bandit takes \"EpsGreedy\", \"UCB\" or \"GaussianTS\")");
    }
    // Here the bandit is valid and the metric name is not. The test leaves the exception type open
    // and just demands that nothing is built.
    EXPECT_ANY_THROW(modelFromConfig(std::nullopt,
                                     model_list(R"(model_configs { algorithm: "BanditModelSelection"
                            bandit_model_selection_config { bandit: "UCB" metric_name: "F1" } })" + child),
                                     input));
}

// ---- contextual bandits ---------------------------------------------------------------------

std::vector<float> unit(int n, int k) {
    // k must lie in 0 to n - 1, since the index is not checked.
    std::vector<float> x(static_cast<std::size_t>(n), 0.0f);
    x[static_cast<std::size_t>(k)] = 1.0f;
    return x;
}

TEST(ContextualBandits, OneUpdateWithAUnitVector) {
    for (int arm : {0, 2}) {  // the arm index plays no part
        // The arguments are alpha, the number of arms and the number of features. A context then
        // has 2 + 3 = 5 values: the features first, then one position per arm, so position 3
        // belongs to arm 1.
        LinUCB b(0.5f, 3, 2);
        b.update(arm, unit(5, 3), 1.0f);
        Eigen::VectorXf expected_b = Eigen::VectorXf::Zero(5);
        expected_b[3] = 1.0f;
        Eigen::MatrixXf expected_a = Eigen::MatrixXf::Identity(5, 5);
        // The inverse matrix is updated in place. For a unit vector x and the identity, the step
        // subtracts 1 * 1 / (1 + 1) = 0.5 at position (3, 3) and leaves the rest alone. Reward
        // times x gives the single 1 in b.
        expected_a(3, 3) = 0.5f;
        EXPECT_EQ(b.b, expected_b);
        EXPECT_EQ(b.A_inv, expected_a);
    }
}

TEST(ContextualBandits, FreshBanditsTieOnArmZero) {
    LinUCB ucb(0.5f, 3, 2);
    LinTS ts(0.5f, 3, 2);
    std::vector<std::vector<float>> contexts;
    for (int a = 0; a < 3; ++a) {
        std::vector<float> x = {0.3f, 0.7f, 0.0f, 0.0f, 0.0f};
        // The two features are shared by all contexts and the 1 marks the arm. All three vectors
        // have the same length and the fresh matrix is the identity, so no arm can be ahead.
        x[static_cast<std::size_t>(2 + a)] = 1.0f;
        contexts.push_back(x);
    }
    EXPECT_EQ(ucb.chooseBest(contexts), 0);
    EXPECT_EQ(ucb.chooseAction(contexts), 0);
    EXPECT_EQ(ts.chooseBest(contexts), 0);
    EXPECT_EQ(ts.chooseAction(contexts), ts.chooseAction(contexts)) << "each call draws the same values";
    // The arm that earned rewards in its context becomes the best.
    for (int i = 0; i < 5; ++i) ucb.update(1, contexts[1], 1.0f);
    // Five updates with x = (0.3, 0.7, 0, 1, 0) and reward 1 make A_inv times b equal to 5x / (1 +
    // 5 * 1.58), about 0.56x. Arm 1's estimate is then about 0.89. The other arms share the two
    // features with it and reach about 0.33.
    EXPECT_EQ(ucb.chooseBest(contexts), 1);
}

TEST(ContextualBandits, ContextsOfAnotherLengthAreRefused) {
    LinUCB ucb(0.5f, 2, 1);
    LinTS ts(0.5f, 2, 1);
    // Two arms and one feature require two contexts of three values each. Here the second one is a
    // value short, which must be noticed although the first is well formed.
    const std::vector<std::vector<float>> short_one = {{1.0f, 1.0f, 0.0f}, {1.0f, 0.0f}};
    const std::vector<std::vector<float>> too_few = {{1.0f, 1.0f, 0.0f}};
    for (ContextualBandit* b : std::vector<ContextualBandit*>{&ucb, &ts}) {
        EXPECT_THROW(b->chooseAction(short_one), std::invalid_argument);
        EXPECT_THROW(b->chooseBest(short_one), std::invalid_argument);
        EXPECT_THROW(b->chooseAction(too_few), std::invalid_argument);
        // The arm index is valid and the context has one value too many. It must be refused before
        // it reaches the matrix product, whose sizes would no longer match.
        EXPECT_THROW(b->update(0, {1.0f, 1.0f, 0.0f, 0.0f}, 1.0f), std::invalid_argument);
    }
    EXPECT_THROW(LinUCB(0.5f, -1, 0), std::invalid_argument);
}

// The matrix holds d x d values and a choice costs about n_arms * d^2
// operations: both are checked before the matrix is made.
TEST(ContextualBandits, SizesAreRefusedBeforeTheMatrixIsMade) {
    const struct {
        int32_t arms, features;
        const char* problem;  // empty: accepted
    } cases[] = {
        {2, 30000, "a contextual bandit of 2 arms over 30000 features has contexts of 30002 values, more than 4096"},
        {1, 4096, "a contextual bandit of 1 arms over 4096 features has contexts of 4097 values, more than 4096"},
        {300, 3000,
         "a contextual bandit of 300 arms over 3000 features needs 3267000000 operations per choice "
         "(arms x values^2), more than 268435456"},
        {17, 4079, "a contextual bandit of 17 arms over 4079 features needs 285212672 operations per choice "
                   "(arms x values^2), more than 268435456"},
        {2, std::numeric_limits<int32_t>::max(), nullptr},
        {16, 4080, ""},  // 16 * 4096^2 = 2^28
        {1, 4095, ""},
        {0, 0, ""},
    };
    // The width, arms + features, is limited to 4096 and the cost, arms * width^2, to 2^28. With
    // 17 arms and 4079 features the width is exactly 4096 and passes, while the cost of 17 * 2^24
    // does not. With 300 arms the cost of 3267000000 is already too large for a signed 32-bit
    // integer.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.arms) + " arms, " + std::to_string(c.features) + " features");
        const std::string problem = ContextualBandit::size_problem(c.arms, c.features);
        // A null text marks the row whose arms and features add up to more than an int32_t can
        // hold. Its wording is not compared.
        if (c.problem != nullptr) {
            EXPECT_EQ(problem, c.problem);
        }
        // Accepted sizes end here and are not built: a 4096 x 4096 float matrix would take 64 MiB.
        // The refused ones are built below, which is cheap as long as the check comes before the
        // allocation, since 30002 x 30002 floats need about 3.6 GB.
        if (problem.empty()) continue;
        EXPECT_THROW(LinUCB(0.5f, c.arms, c.features), std::invalid_argument);
        EXPECT_THROW(LinTS(0.5f, c.arms, c.features), std::invalid_argument);
    }
}

// LinTS's stored state as plain members: each matrix is a string holding one
// matrix record image.
struct LinTSImage {
    // The members and their order have to follow the state LinTS stores, because the test compares
    // the two byte strings directly.
    int32_t n_arms = 0;
    int32_t n_features = 0;
    float alpha = 0.0f;
    std::string A_inv;
    std::string b;
    static constexpr std::uint32_t persist_type_tag = 1;
    KO_PERSIST_MEMBERS(&LinTSImage::n_arms, &LinTSImage::n_features, &LinTSImage::alpha, &LinTSImage::A_inv,
                       &LinTSImage::b);
};

TEST(ContextualBandits, MatricesTravelAsRecordImagesInStrings) {
    LinTS b(0.5f, 2, 1);
    // Two updates with different features, arms and rewards fill the matrix and the vector with
    // uneven values, so swapped or missing entries would show in the bytes.
    b.update(0, {0.5f, 1.0f, 0.0f}, 0.7f);
    b.update(1, {0.25f, 0.0f, 1.0f}, 0.1f);
    using Record = ContextualBandit::EigenMatrixSerialization;
    EXPECT_EQ(ko::persist::class_id<Record>(), 0x43aa09f6u);
    // The nine values are copied straight from Eigen's storage, which is in column order by
    // default. The dimensions 3 x 3 follow from one feature and two arms, and b travels as a
    // matrix with a single column.
    const Record a{{b.A_inv.data(), b.A_inv.data() + 9}, 3, 3};
    const Record v{{b.b.data(), b.b.data() + 3}, 3, 1};
    LinTSImage image{2, 1, 0.5f, ko::persist::to_bytes(a), ko::persist::to_bytes(v)};
    EXPECT_EQ(ko::persist::to_bytes(image), b.serialize());
    EXPECT_TRUE(ContextualBandit::deserialize(b.serialize())->same_members(b));
    // A stored entry count that disagrees with rows x cols is refused.
    image.A_inv = ko::persist::to_bytes(Record{{1.0f, 2.0f, 3.0f}, 2, 2});
    // The record claims 2 x 2 but holds three entries. The image's other parts are still the valid
    // ones from above, so the refusal can come from this mismatch alone, and it must come before a
    // matrix is filled from too few values.
    EXPECT_THROW(ContextualBandit::deserialize(ko::persist::to_bytes(image)), ko::persist::load_error);
}

TEST(ContextualBandits, FactoryNames) {
    std::unique_ptr<ContextualBandit> ts(createContextualBanditFromConfig(3, 4, "LinTS"));
    ASSERT_NE(dynamic_cast<LinTS*>(ts.get()), nullptr);
    // The factory takes arms, then features, then the name, and sets alpha to 0.5 itself. Three
    // arms and four features give a matrix of seven rows.
    EXPECT_EQ((std::tuple{ts->alpha, ts->n_arms, ts->n_features, ts->A_inv.rows()}), (std::tuple{0.5f, 3, 4, 7}));
    std::unique_ptr<ContextualBandit> ucb(createContextualBanditFromConfig(2, 0, "LinUCB"));
    ASSERT_NE(dynamic_cast<LinUCB*>(ucb.get()), nullptr);
    // An unknown name yields null here, not an exception, so a caller has to check the result
    // before using it. The letter case counts.
    EXPECT_EQ(createContextualBanditFromConfig(2, 0, "LinucB"), nullptr);
}

TEST(ContextualBanditModelSelection, ContextsAreTheRecordThenTheArm) {
    ContextualBanditModelSelection s(
        {new Scripted({1.0f}, 0.0f, "a", nullptr), new Scripted({1.0f}, 0.0f, "b", nullptr),
         new Scripted({1.0f}, 0.0f, "c", nullptr)},
        new LinUCB(0.5f, 3, 3), {new WindowedAccuracy(), new WindowedAccuracy(), new WindowedAccuracy()});
    // Two numeric values and one categorical one make the three features the bandit was built for.
    // The categorical value enters the context as a plain number, after the numeric ones.
    input_data r;
    r.numeric = {0.5f, 2.0f};
    r.categ = {3};
    // The caller provides one vector per arm, and buildContext fills them.
    std::vector<std::vector<float>> contexts(3);
    s.buildContext(contexts, r);
    EXPECT_EQ(contexts[0], (std::vector<float>{0.5f, 2.0f, 3.0f, 1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(contexts[1], (std::vector<float>{0.5f, 2.0f, 3.0f, 0.0f, 1.0f, 0.0f}));
    EXPECT_EQ(contexts[2], (std::vector<float>{0.5f, 2.0f, 3.0f, 0.0f, 0.0f, 1.0f}));
    // A record of another width is refused before anything learns.
    input_data wide = r;
    // Four features and three arms would make contexts of seven values for a bandit of six.
    // Prediction has to refuse the record just as learning does.
    wide.numeric.push_back(1.0f);
    EXPECT_THROW(s.learn_one(wide), std::invalid_argument);
    output::Output o;
    EXPECT_THROW(s.predict_one(wide, o), std::invalid_argument);
}

TEST(ContextualBanditModelSelection, PureOneHotContextsAndChildZeroFirst) {
    std::vector<std::string> log;
    ContextualBanditModelSelection s({new Scripted({0.9f, 0.1f}, 0.0f, "a", &log),
                                      new Scripted({0.1f, 0.9f}, 0.0f, "b", &log)},
                                     new LinUCB(0.5f, 2, 0), {new WindowedAccuracy(), new WindowedAccuracy()});
    // With zero features a context is nothing but the arm's marker. The arms then share no
    // coordinate, so a reward for one of them leaves the estimates of the others unchanged.
    input_data empty;
    std::vector<std::vector<float>> contexts(2);
    s.buildContext(contexts, empty);
    EXPECT_EQ(contexts[0], (std::vector<float>{1.0f, 0.0f}));
    output::Output o;
    s.predict_one(empty, o);
    EXPECT_EQ(log, std::vector<std::string>{"predict a"});
    // Child b is always right: it becomes the one that answers.
    input_data one;
    one.label = 1.0f;
    // Child a answers class 0 for each of these records and child b class 1, so with label 1 all
    // the rewards go to b.
    for (int i = 0; i < 5; ++i) s.learn_one(one);
    log.clear();
    s.predict_one(empty, o);
    EXPECT_EQ(log, std::vector<std::string>{"predict b"});
}

// A child whose predictions carry its label before its class probabilities,
// which its class answer drops (an exported classifier's).
class Labelled : public Scripted {
public:
    using Scripted::Scripted;
    // Needs at least three entries, because after the first is erased the two that remain are read
    // by index. A tie between them gives class 0.
    void class_answer(output::Output& answer) const override {
        answer.mutable_class_probabilities()->erase(answer.mutable_class_probabilities()->begin());
        answer.set_predicted_class(answer.class_probabilities(1) > answer.class_probabilities(0) ? 1 : 0);
    }
};

// Each arm's reward reads its class answer, and the selection passes on the
// class answer of the arm that answered: here the second arm, right on class 1
// once its label is dropped (read as it is, it names class 0).
TEST(ModelSelection, ReadsAndPassesOnTheClassAnswerOfTheArmThatAnswered) {
    for (const bool contextual : {false, true}) {
        SCOPED_TRACE(contextual ? "ContextualBanditModelSelection" : "BanditModelSelection");
        std::vector<std::string> log;
        // Read raw, the second arm's largest entry is the 1.0 at index 0, so it would look like a
        // vote for class 0 and be wrong each time, just like the plain arm. Dropping that entry
        // leaves 0.1 and 0.9, a vote for class 1.
        std::vector<Model*> arms = {new Scripted({0.9f, 0.1f}, 0.0f, "plain", &log),
                                    new Labelled({1.0f, 0.1f, 0.9f}, 0.0f, "labelled", &log)};
        std::vector<Metric*> metrics = {new WindowedAccuracy(), new WindowedAccuracy()};
        std::unique_ptr<Model> s;
        if (contextual)
            s = std::make_unique<ContextualBanditModelSelection>(arms, new LinUCB(0.5f, 2, 0), metrics);
        else
            s = std::make_unique<BanditModelSelection>(arms, createBanditFromConfig(2, "UCB"), metrics);
        input_data one;
        one.label = 1.0f;
        for (int i = 0; i < 6; ++i) s->learn_one(one);
        log.clear();
        output::Output o;
        s->predict_one(input_data{}, o);
        EXPECT_EQ(log, std::vector<std::string>{"predict labelled"});
        // Prediction hands over the arm's raw output with all three values. Turning it into a
        // class answer is a separate step, and it has to follow the prediction so that the
        // selection knows whose rule to apply.
        EXPECT_EQ(o.class_probabilities_size(), 3);
        s->class_answer(o);
        EXPECT_EQ(std::vector<float>(o.class_probabilities().begin(), o.class_probabilities().end()),
                  (std::vector<float>{0.1f, 0.9f}));
        EXPECT_EQ(o.predicted_class(), 1);
    }
}

TEST(ContextualBanditModelSelection, RefusalsAndComparisons) {
    Scripted a({1.0f}, 0.0f, "a", nullptr);
    WindowedAccuracy m;
    EXPECT_THROW(ContextualBanditModelSelection({&a}, nullptr, {&m}), std::invalid_argument);
    // A bandit for two arms does not fit a single model. The objects are on the stack again, so
    // the refusing constructor must not have taken them over.
    LinUCB two(0.5f, 2, 0);
    EXPECT_THROW(ContextualBanditModelSelection({&a}, &two, {&m}), std::invalid_argument);

    // Equal members compare equal whatever the bandits' classes.
    auto make = [](ContextualBandit* bandit) {
        // The selection is returned directly from the expression, so it is built in the caller's
        // variable and neither copied nor moved.
        return ContextualBanditModelSelection({new Scripted({1.0f}, 0.0f, "x", nullptr)}, bandit,
                                              {new WindowedAccuracy()});
    };
    ContextualBanditModelSelection ucb = make(new LinUCB(0.5f, 1, 1));
    ContextualBanditModelSelection ts = make(new LinTS(0.5f, 1, 1));
    EXPECT_TRUE(ucb == ts);
    // One update changes the matrix and the vector, and the selections must then differ. The
    // context holds one feature and the marker of the single arm.
    ts.bandit->update(0, {1.0f, 1.0f}, 1.0f);
    EXPECT_FALSE(ucb == ts);

    // A state without a bandit throws at learn and predict.
    ContextualBanditModelSelection loaded;
    // A default-constructed selection has no bandit. Giving it a child and a metric makes sure the
    // exceptions below come from the missing bandit and not from empty lists.
    loaded.models.emplace_back(new Scripted({1.0f}, 0.0f, "x", nullptr));
    loaded.metrics.emplace_back(new WindowedAccuracy());
    output::Output o;
    EXPECT_THROW(loaded.learn_one(input_data{}), std::runtime_error);
    EXPECT_THROW(loaded.predict_one(input_data{}, o), std::runtime_error);
}

TEST(ContextualBanditModelSelection, FactoryBuildsOverRealLearners) {
    const std::string children = R"(
        model_configs { algorithm: "HoeffdingTreeClassifier"
                        hoeffding_classifier_config { delta: 0.01 tau: 0.05 n_classes: 2 split_method: "info_gain"
                                                      leaf_pred_method: "mc" grace_period: 50 } }
        model_configs { algorithm: "GaussianNB" gaussian_config { n_classes: 2 } })";
    const config::InputConfig input = layout(R"(numerical: ["a", "b"])");
    for (const char* bandit : {"LinUCB", "LinTS"}) {
        SCOPED_TRACE(bandit);
        std::unique_ptr<Model> root = modelFromConfig(
            std::nullopt,
            model_list(std::string(R"(model_configs { algorithm: "ContextualBanditModelSelection"
                contextual_bandit_model_selection_config { contextualbandit: ")") +
                       bandit + R"(" metric_name: "WindowedAccuracy" } })" + children),
            input);
        auto* s = dynamic_cast<ContextualBanditModelSelection*>(root.get());
        ASSERT_NE(s, nullptr);
        // Two children and two numerical fields give contexts of four values. Neither number is
        // written in the selection's configuration: both follow from the list and the layout.
        EXPECT_EQ(s->bandit->dimension(), 4);
        const auto data = stream(2000);
        int right = 0, seen = 0;
        for (std::size_t i = 0; i < data.size(); ++i) {
            // As with the plain bandits, a record is predicted before it is learned, and here the
            // last 1000 of 2000 are counted.
            if (i >= 1000) {
                output::Output o;
                root->predict_one(data[i], o);
                const auto& p = o.class_probabilities();
                right += (p.size() >= 2 && p[1] > p[0] ? 1 : 0) == static_cast<int>(data[i].label);
                ++seen;
            }
            root->learn_one(data[i]);
        }
        EXPECT_GT(static_cast<double>(right) / seen, 0.8);
        const std::string bytes = root->serialize();
        const std::unique_ptr<Model> loaded = Model::deserialize(bytes);
        EXPECT_TRUE(*loaded == *root);
        EXPECT_EQ(loaded->serialize(), bytes);
    }
    // "UCB" names a plain bandit and not a contextual one. The factory's null for an unknown name
    // must end in an exception here rather than in a selection without a bandit.
    EXPECT_ANY_THROW(modelFromConfig(std::nullopt,
                                     model_list(R"(model_configs { algorithm: "ContextualBanditModelSelection"
                contextual_bandit_model_selection_config { contextualbandit: "UCB" metric_name: "WindowedMAE" } })" +
                                                children),
                                     input));
}

// The bandit's size follows from the list and the layout; a selection too
// wide for it is refused before any child is built (an unknown algorithm
// among the children is not even reached).
TEST(ContextualBanditModelSelection, FactoryRefusesTooWideSelectionsBeforeTheChildren) {
    std::string fields;
    // Together with "last", added below, this makes 30001 numerical fields.
    for (int i = 0; i < 30000; ++i) fields += "\"f" + std::to_string(i) + "\", ";
    const config::InputConfig wide = layout("numerical: [" + fields + "\"last\"]");
    const std::string selection = R"(model_configs { algorithm: "ContextualBanditModelSelection"
        contextual_bandit_model_selection_config { contextualbandit: "LinUCB" metric_name: "WindowedAccuracy" } })";
    const std::string unknown = R"(model_configs { algorithm: "unknown" })";
    try {
        // The two unknown children still count as two arms, which gives contexts of 30001 + 2 =
        // 30003 values. If the children were built first, the error would be about the unknown
        // algorithm instead of the width.
        modelFromConfig(std::nullopt, model_list(selection + unknown + unknown), wide);
        FAIL() << "built";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "ContextualBanditModelSelection (one arm per model, one feature per numerical and categorical "
                     "field): a contextual bandit of 2 arms over 30001 features has contexts of 30003 values, "
                     "more than 4096");
    }
}

// ---- model selection over a weak and a good child, in either order -----------------------

// x0, x1 uniform in [0, 1); the class is 1 for x0 in (0.25, 0.75), a band a
// tree learns with two splits and a constant guess gets half right; the
// regression target is 10 in the band, 0 outside, plus x1.
struct Band {
    // The seed. Equal seeds give equal streams, and each record moves the state on by two steps.
    uint32_t state;
    bool regression;
    input_data next() {
        input_data r;
        // The two values are drawn in this order. Swapping them would change every stream and the
        // results measured from it.
        const float x0 = uniform(), x1 = uniform();
        r.numeric = {x0, x1};
        const bool in_band = x0 > 0.25f && x0 < 0.75f;
        // The added x1 is a part of the target that splits on x0 cannot explain, so even a tree
        // that finds the band keeps a small error.
        r.label = regression ? (in_band ? 10.0f : 0.0f) + x1 : (in_band ? 1.0f : 0.0f);
        return r;
    }
    // The same generator as in stream(): the upper 24 bits of a 32-bit state, scaled to the range
    // from 0 up to but not including 1.
    float uniform() {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 16777216.0f;
    }
};

// A tree that learns the band (grace period 30) and one that never splits in
// this stream (grace period 10^6): the latter predicts the majority class, or
// the mean.
Model* good_child(bool regression) {
    // Each call allocates a fresh, untrained tree that the caller must own.
    if (regression) return new HoeffdingTreeRegressor(1e-3f, 0.05f, 20, 2, 0, "mean");
    return new HoeffdingTreeClassifier(1e-3f, 0.05f, 30, 2, 0, 2, "mc", "gini");
}
Model* weak_child(bool regression) {
    // The arguments match good_child's except for the grace period, so a difference between the
    // two comes from splitting or not splitting. No test here feeds as many as 1000000 records.
    if (regression) return new HoeffdingTreeRegressor(1e-3f, 0.05f, 1000000, 2, 0, "mean");
    return new HoeffdingTreeClassifier(1e-3f, 0.05f, 1000000, 2, 0, 2, "mc", "gini");
}

// Trained on 2000 records, then its accuracy (classification) or mean
// absolute error (regression) over 1000 records it never learned.
double held_out(Model& model, bool regression) {
    // Different seeds keep the test records apart from the training ones. The model is trained in
    // place, so each measurement needs a fresh one.
    Band train{7, regression}, test{99, regression};
    for (int i = 0; i < 2000; ++i) model.learn_one(train.next());
    double total = 0.0;
    for (int i = 0; i < 1000; ++i) {
        const input_data r = test.next();
        output::Output o;
        model.predict_one(r, o);
        // The result changes direction with the task: for regression a smaller value is better,
        // for classification a larger one. Callers have to compare accordingly.
        total += regression ? std::fabs(o.score() - r.label) : (o.predicted_class() == r.label ? 1.0 : 0.0);
    }
    return total / 1000.0;
}

// Every child learns every record, so the selection ends with the better
// child whatever the order of the children, for each bandit and each
// contextual bandit, rewarded by an accuracy or by an error.
TEST(ModelSelection, PicksTheBetterChildWhateverTheOrder) {
    for (const bool regression : {false, true}) {
        const char* metric = regression ? "WindowedMAE" : "WindowedAccuracy";
        std::unique_ptr<Model> good(good_child(regression)), weak(weak_child(regression));
        const double best = held_out(*good, regression);
        const double worst = held_out(*weak, regression);
        // The two children differ plainly, so that picking the weak one shows.
        if (regression) {
            // A constant guess near 5.5 misses both levels by about 5, while a tree that separates
            // the band is left with the spread of x1, about 0.25 around its mean. A factor of 10
            // lies safely between the two.
            ASSERT_GT(worst, 10.0 * best);
        } else {
            // The band covers half of the range of x0, so the majority class is right about half
            // the time, far more than 0.3 below a tree that has learned the band.
            ASSERT_LT(worst, best - 0.3);
        }
        for (const char* bandit : {"EpsGreedy", "UCB", "GaussianTS", "LinUCB", "LinTS"}) {
            for (const bool good_first : {false, true}) {
                SCOPED_TRACE(std::string(bandit) + ", " + metric + (good_first ? ", [good, weak]" : ", [weak, good]"));
                // Children, metrics and bandit are made anew for each combination, since training
                // changes them and the selection takes them over.
                std::vector<Model*> children = {weak_child(regression), good_child(regression)};
                if (good_first) std::swap(children[0], children[1]);
                std::vector<Metric*> metrics = {createMetricFromConfig(metric), createMetricFromConfig(metric)};
                std::unique_ptr<Model> selection;
                // The names beginning with "Lin" are the contextual bandits. They need a number of
                // features as well, here two for x0 and x1.
                if (std::string(bandit).starts_with("Lin"))
                    selection = std::make_unique<ContextualBanditModelSelection>(
                        children, createContextualBanditFromConfig(2, 2, bandit), metrics);
                else
                    selection = std::make_unique<BanditModelSelection>(children, createBanditFromConfig(2, bandit),
                                                                       metrics);
                const double got = held_out(*selection, regression);
                if (regression) {
                    // The selection may lag behind the good child while it still makes up its
                    // mind, so a small margin is allowed. It is far too small to let the weak
                    // child's tenfold error pass.
                    EXPECT_LT(got, 1.25 * best + 0.02) << "the good child alone: " << best;
                } else {
                    // The margin of 0.03 equals 30 of the 1000 held-out records.
                    EXPECT_GT(got, best - 0.03) << "the good child alone: " << best;
                }
            }
        }
    }
}

// ---- bad values and the contextual bandit ----------------------------------------------------

bool finite_matrices(const ContextualBandit& b) { return b.A_inv.allFinite() && b.b.allFinite(); }

// Every finite context and reward, however large or small, leaves the
// matrices finite; a NaN or infinite one is refused before any change.
TEST(ContextualBandits, MatricesStayFiniteForEveryFiniteContextAndReward) {
    // Squares are what make these values dangerous: the square of the largest float overflows in
    // float arithmetic, and that of the smallest one underflows to zero.
    const float big = std::numeric_limits<float>::max();
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (const bool ts : {false, true}) {
        std::unique_ptr<ContextualBandit> b;
        if (ts) {
            b = std::make_unique<LinTS>(0.5f, 2, 2);
        } else {
            b = std::make_unique<LinUCB>(0.5f, 2, 2);
        }
        const std::vector<std::vector<float>> contexts = {
            {3e38f, 1.0f, 1.0f, 0.0f}, {-big, big, 0.0f, 1.0f}, {tiny, -tiny, 1.0f, 0.0f},
            {1e19f, 0.5f, 0.0f, 1.0f}, {0.25f, 0.75f, 1.0f, 0.0f}};
        // The updates build on one another, so each context also meets a matrix already shaped by
        // extreme ones. Three rounds of five contexts and five rewards make 75 updates per bandit.
        for (int round = 0; round < 3; ++round)
            for (const auto& x : contexts)
                for (const float reward : {1.0f, -big, big, 0.0f, 1e-30f}) {
                    b->update(0, x, reward);
                    // Checked after each update, so that a failure names the context and reward
                    // that caused it.
                    ASSERT_TRUE(finite_matrices(*b)) << "after a context of " << x[0] << ", reward " << reward;
                    EXPECT_GE(b->chooseBest(contexts), 0);
                    EXPECT_GE(b->chooseAction(contexts), 0);
                }
        // The serialized bytes serve as a snapshot: any change made before a refusal, even to a
        // single entry, would show in the comparison below.
        const std::string before = b->serialize();
        for (const float bad : {nan, inf, -inf}) {
            // The bad value sits first in the context, then in the reward, with everything else
            // valid. Both inputs need their own check, because either one would spread into the
            // stored state.
            EXPECT_THROW(b->update(0, {bad, 1.0f, 1.0f, 0.0f}, 1.0f), std::invalid_argument);
            EXPECT_THROW(b->update(0, {0.5f, 1.0f, 1.0f, 0.0f}, bad), std::invalid_argument);
        }
        EXPECT_EQ(b->serialize(), before);
    }
}

// One record with a NaN, an infinity or a value near the float's limit among
// its numeric values: the selection refuses what its bandit cannot learn
// (NaN, the infinities, and a NaN or infinite label) before anything changes,
// takes the rest, and goes on choosing the good child for every later record.
// The weak child comes first, so that a choice made by chance (or by a NaN
// score, which never wins) falls on it.
TEST(ContextualBanditModelSelection, OneBadValueNeitherPoisonsNorSpoilsTheBandit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The flag says which side of the line a case falls on: values that are not finite are
    // refused, whether in a feature or in the label, and finite ones are accepted however large.
    const struct {
        const char* what;
        float value;
        float label;
        bool refused;
    } cases[] = {
        {"a NaN value", nan, 0.0f, true},        {"+inf", inf, 0.0f, true},
        {"-inf", -inf, 0.0f, true},              {"a NaN label", 0.5f, nan, true},
        {"an infinite label", 0.5f, inf, true},  {"3e38", 3e38f, 0.0f, false},
        {"-3e38", -3e38f, 0.0f, false},          {"1e19", 1e19f, 0.0f, false},
        {"the largest float", std::numeric_limits<float>::max(), 1.0f, false},
    };
    for (const char* name : {"LinUCB", "LinTS"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + ", " + c.what);
            ContextualBanditModelSelection s({weak_child(false), good_child(false)},
                                             createContextualBanditFromConfig(2, 2, name),
                                             {new WindowedAccuracy(), new WindowedAccuracy()});
            Band stream{3, false};
            // The selection has already learned from 500 records when the bad one arrives, so
            // there is real state that it could damage.
            for (int i = 0; i < 500; ++i) s.learn_one(stream.next());
            input_data bad;
            bad.numeric = {c.value, 0.5f};
            bad.label = c.label;
            const std::string before = s.serialize();
            if (c.refused) {
                EXPECT_THROW(s.learn_one(bad), std::invalid_argument);
                // The bytes cover the children and the metrics as well as the bandit. The check
                // therefore has to come before the first child learns, or a child would be one
                // record ahead of the others.
                EXPECT_EQ(s.serialize(), before);
            } else {
                s.learn_one(bad);
            }
            ASSERT_TRUE(finite_matrices(*s.bandit));
            // The same stream goes on, so the selection sees normal records after the bad one and
            // must still learn from them.
            for (int i = 0; i < 500; ++i) s.learn_one(stream.next());
            ASSERT_TRUE(finite_matrices(*s.bandit));
            int good = 0;
            for (int i = 0; i < 50; ++i) {
                std::vector<std::vector<float>> contexts(2);
                s.buildContext(contexts, stream.next());
                // The bandit is asked directly with the contexts the selection would use, and
                // nothing is learned in between. Index 1 is the good child, and one wrong choice
                // in the 50 fails the test.
                good += s.bandit->chooseBest(contexts) == 1 ? 1 : 0;
            }
            EXPECT_EQ(good, 50);
        }
    }
    // A prediction cannot be scored either.
    ContextualBanditModelSelection s({weak_child(false), good_child(false)},
                                     createContextualBanditFromConfig(2, 2, "LinUCB"),
                                     {new WindowedAccuracy(), new WindowedAccuracy()});
    input_data r;
    // NaN is now in the second feature and there is no learning at all. A fresh bandit must refuse
    // such a context too, rather than answer with child 0.
    r.numeric = {0.5f, nan};
    output::Output o;
    EXPECT_THROW(s.predict_one(r, o), std::invalid_argument);
}

}  // namespace
