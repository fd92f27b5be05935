// The contract checks (contract.hpp) over the bandits and the model selections over them.

#include "contract.hpp"

#include "algorithms/naive_bayes/gaussian.hpp"
#include "common/metrics/windowed_accuracy.hpp"
#include "common/metrics/windowed_error.hpp"
#include "algorithms/bandits/bandit.hpp"
#include "algorithms/bandits/banditmodelselection.hpp"
#include "algorithms/bandits/contextualbandit.hpp"
#include "algorithms/bandits/contextualbanditmodelselection.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"

namespace ko::testing {

// ---- bandits ------------------------------------------------------------------------------------

namespace samples {

// Rewards in [0, 1) that favour arm 1 of three, one arm after another.
inline ArmReward arm_reward(std::size_t n_arms, std::size_t i) {
    // The index alone picks the arm, so three arms are played in turn: 0, 1, 2, 0. With one arm
    // the remainder is 0 and the better base of arm 1 is out of reach. n_arms must not be 0, as
    // the remainder would be undefined.
    const auto arm = static_cast<int32_t>(i % n_arms);
    const float base = arm == 1 ? 0.6f : 0.3f;
    // With a fraction in [0, 1), arm 1 pays from 0.6 up to 0.9 and the others from 0.3 up to 0.6,
    // so the best arm is clear-cut. For i = 1 of three arms the reward is 0.6 + 0.3 * 0.618, about
    // 0.785.
    return {arm, base + 0.3f * fraction(0.618f * static_cast<float>(i))};
}

// B must leave values, counts and n_arms open to the lambdas. Each lambda damages one member and
// serializes the result, leaving the other members as they were, so the sizes contradict one
// another.
template <class B>
std::vector<BadState<B>> bandit_bad_states() {
    return {
        {"one value too few",
         [](B& b) {
             // pop_back() needs a vector that is not empty, so a sample variant without arms could
             // not be used here.
             b.values.pop_back();
             return b.serialize();
         }},
        {"one count too many",
         [](B& b) {
             b.counts.push_back(0);
             return b.serialize();
         }},
        {"a negative number of arms",
         [](B& b) {
             b.n_arms = -1;
             return b.serialize();
         }},
    };
}

}  // namespace samples

// make() and record() have to agree on the arm count of a variant: three for 0, one otherwise. A
// reward for arm 2 sent to the one-arm bandit would name an arm it does not have.
template <>
struct Sample<EpsGreedy> {
    static constexpr std::string_view name = "EpsGreedy";
    static constexpr const char* variants[] = {"eps 0.5, 3 arms", "eps 0, 1 arm"};
    // The draws are made repeatable by the srand() call in observe() of Drive<Bandit>.
    static constexpr bool draws_from_c_rand = true;
    static std::unique_ptr<EpsGreedy> make(std::size_t v) {
        return v == 0 ? std::make_unique<EpsGreedy>(0.5f, 3) : std::make_unique<EpsGreedy>(0.0f, 1);
    }
    static ArmReward record(std::size_t v, std::size_t i) { return samples::arm_reward(v == 0 ? 3 : 1, i); }
    // Counting from 0, 25 rewards over three arms give arm 0 nine and the others eight each, so
    // the counts are uneven when the warm-up ends.
    static constexpr std::size_t warm_up = 25;
    static constexpr std::size_t follow_up = 30;
    static constexpr const char* skip_refused = "a bandit takes every reward";
    static std::vector<BadState<EpsGreedy>> bad_states() { return samples::bandit_bad_states<EpsGreedy>(); }
};

template <>
struct Sample<UCB> {
    static constexpr std::string_view name = "UCB";
    static constexpr const char* variants[] = {"3 arms", "1 arm"};
    static std::unique_ptr<UCB> make(std::size_t v) { return std::make_unique<UCB>(v == 0 ? 3 : 1); }
    static ArmReward record(std::size_t v, std::size_t i) { return samples::arm_reward(v == 0 ? 3 : 1, i); }
    static constexpr std::size_t warm_up = 25;
    static constexpr std::size_t follow_up = 30;
    static constexpr const char* skip_refused = "a bandit takes every reward";
    static std::vector<BadState<UCB>> bad_states() { return samples::bandit_bad_states<UCB>(); }
};

template <>
struct Sample<GaussianTS> {
    static constexpr std::string_view name = "GaussianTS";
    static constexpr const char* variants[] = {"3 arms", "1 arm"};
    static std::unique_ptr<GaussianTS> make(std::size_t v) { return std::make_unique<GaussianTS>(v == 0 ? 3 : 1); }
    static ArmReward record(std::size_t v, std::size_t i) { return samples::arm_reward(v == 0 ? 3 : 1, i); }
    static constexpr std::size_t warm_up = 25;
    static constexpr std::size_t follow_up = 30;
    static constexpr const char* skip_refused = "a bandit takes every reward";
    static std::vector<BadState<GaussianTS>> bad_states() {
        // Starts from the shared cases and adds two for the vectors this class holds besides
        // values and counts.
        auto out = samples::bandit_bad_states<GaussianTS>();
        out.push_back({"one mean too few", [](GaussianTS& b) {
                           b.means.pop_back();
                           return b.serialize();
                       }});
        out.push_back({"one spread too many", [](GaussianTS& b) {
                           // One entry too many, so a check that merely asks for enough entries
                           // would miss it.
                           b.m2.push_back(1.0f);
                           return b.serialize();
                       }});
        return out;
    }
};

// The variants are built with as many models as metrics and bandit arms: two of each, two of each,
// then one of each. A new variant has to keep these three numbers equal.
template <>
struct Sample<BanditModelSelection> {
    static constexpr std::string_view name = "BanditModelSelection";
    static constexpr const char* variants[] = {"EpsGreedy over two trees, accuracy",
                                               "UCB over a tree and naive Bayes, MSE",
                                               "GaussianTS over one tree, MAE"};
    static std::unique_ptr<BanditModelSelection> make(std::size_t v) {
        using namespace ko::algo::metrics;
        // The trees differ just in the method string. The other arguments are shared, because the
        // variants learn from the same records.
        auto tree = [](const char* method) {
            return new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 2, 2, 2, "mc", method);
        };
        // Nothing here deletes the raw pointers: they are handed over to the selection. The bandit
        // ends up in a smart pointer, as bad_states() resets it and assigns a unique_ptr to it.
        if (v == 0)
            return std::make_unique<BanditModelSelection>(std::vector<Model*>{tree("gini"), tree("info_gain")},
                                                          new EpsGreedy(0.5f, 2),
                                                          std::vector<Metric*>{new WindowedAccuracy(),
                                                                               new WindowedAccuracy()});
        if (v == 1)
            return std::make_unique<BanditModelSelection>(
                std::vector<Model*>{tree("hellinger"), new GaussianNB(2, 2)}, new UCB(2),
                std::vector<Metric*>{new WindowedMSE(), new WindowedMSE()});
        return std::make_unique<BanditModelSelection>(std::vector<Model*>{tree("gini")}, new GaussianTS(1),
                                                      std::vector<Metric*>{new WindowedMAE()});
    }
    // The variant is ignored, as one kind of record suits them all. The remainder starts the
    // stream over at its end, so more records can be asked for than it holds, provided it is not
    // empty.
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static constexpr std::size_t warm_up = 300;
    static constexpr std::size_t follow_up = 200;
    // A closing false marks records that learning refuses but prediction takes: their values are
    // fine and the label alone is wrong. Labels are 0 and 1 here, so 2.0 is the first one past the
    // classes.
    static std::vector<Refusal> refused(std::size_t) {
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 0.0f)},
            {"no categorical value", samples::labelled({0.1f, 0.2f}, {}, 0.0f)},
            {"a label past the classes", samples::labelled({0.1f, 0.2f}, {0, 0}, 2.0f), false},
            {"a NaN label", samples::labelled({0.1f, 0.2f}, {0, 0}, std::nanf("")), false},
        };
    }
    static std::vector<BadState<BanditModelSelection>> bad_states() {
        return {
            {"no bandit",
             [](BanditModelSelection& m) {
                 m.bandit.reset();
                 return m.serialize();
             }},
            {"a metric missing",
             [](BanditModelSelection& m) {
                 m.metrics.pop_back();
                 return m.serialize();
             }},
            {"a bandit arm too many",
             [](BanditModelSelection& m) {
                 // The mismatch is with the models, for instance three arms over two models.
                 m.bandit->add_arm();
                 return m.serialize();
             }},
            {"a best model past the models",
             [](BanditModelSelection& m) {
                 // Models are counted from 0, so 2 is the first index past a pair of models and
                 // also lies past the single model of the last variant.
                 m.best_model = 2;
                 return m.serialize();
             }},
            {"a negative best model",
             [](BanditModelSelection& m) {
                 m.best_model = -1;
                 return m.serialize();
             }},
            {"no models",
             [](BanditModelSelection& m) {
                 // The parts are emptied together: no models, no metrics, a bandit of 0 arms and a
                 // best index of 0. The sizes still agree, so the lack of models is the fault
                 // under test.
                 m.models.clear();
                 m.metrics.clear();
                 m.bandit = std::make_unique<EpsGreedy>(0.5f, 0);
                 m.best_model = 0;
                 return m.serialize();
             }},
        };
    }
};

// ---- contextual bandits and their selection -----------------------------------------------------

namespace samples {

// Two features, then a one-hot block of the arms; arm 1 pays more when the
// first feature is large.
inline ContextStep context_step(int32_t n_arms, int32_t n_features, std::size_t i) {
    // Take 3 arms, 2 features and i = 7, with fraction() as the part after the point. The features
    // are 0.59 and 0.88, and the rows end in 1 0 0, 0 1 0 and 0 0 1. The arm is 7 % 3 = 1 and 0.59
    // is above 0.5, so the reward is 1.0. At i = 4 the arm is 1 again, but the feature is 0.48 and
    // the reward 0.2.
    ContextStep s;
    const auto t = static_cast<float>(i);
    std::vector<float> base;
    for (int32_t f = 0; f < n_features; ++f) base.push_back(fraction(0.37f * t + 0.29f * static_cast<float>(f)));
    // Appends the zeros of the one-hot block. The loop below pushes copies and sets the 1 in the
    // copy, so base stays clean for the next arm.
    base.resize(static_cast<std::size_t>(n_features + n_arms), 0.0f);
    for (int32_t a = 0; a < n_arms; ++a) {
        s.contexts.push_back(base);
        s.contexts.back()[static_cast<std::size_t>(n_features + a)] = 1.0f;
    }
    s.arm = n_arms > 0 ? static_cast<int32_t>(i % static_cast<std::size_t>(n_arms)) : 0;
    // The feature count is tested before base[0] is read: without features that entry would belong
    // to the one-hot block, or not exist at all.
    s.reward = (s.arm == 1 && n_features > 0 && base[0] > 0.5f) ? 1.0f : 0.2f;
    return s;
}

template <class B>
struct ContextualBanditSample {
    static constexpr const char* variants[] = {"3 arms, 2 features", "1 arm, no features"};
    static constexpr const char* skip_refused = "the contexts are checked by the selection's records";
    static std::unique_ptr<B> make(std::size_t v) {
        // In the second variant the context is the one-hot block alone, a single 1.0, and the
        // reward stays at 0.2.
        return v == 0 ? std::make_unique<B>(0.5f, 3, 2) : std::make_unique<B>(1.0f, 1, 0);
    }
    static ContextStep record(std::size_t v, std::size_t i) {
        return v == 0 ? context_step(3, 2, i) : context_step(1, 0, i);
    }
    static constexpr std::size_t warm_up = 20;
    static constexpr std::size_t follow_up = 20;
    static std::vector<BadState<B>> bad_states() {
        return {
            {"one arm more than the matrices have",
             [](B& b) {
                 b.n_arms += 1;
                 return b.serialize();
             }},
            {"a vector one entry short",
             [](B& b) {
                 // conservativeResize() keeps the entries that remain, which Eigen's resize() does
                 // not promise, so the length is the one thing changed.
                 b.b.conservativeResize(b.b.size() - 1);
                 return b.serialize();
             }},
            {"a matrix one column short",
             [](B& b) {
                 b.A_inv.conservativeResize(b.A_inv.rows(), b.A_inv.cols() - 1);
                 return b.serialize();
             }},
            {"a negative feature count",
             [](B& b) {
                 // Zero features is a legal setup, as the second variant shows, so the count has
                 // to go below 0.
                 b.n_features = -1;
                 return b.serialize();
             }},
        };
    }
};

}  // namespace samples

template <>
struct Sample<LinUCB> : samples::ContextualBanditSample<LinUCB> {
    static constexpr std::string_view name = "LinUCB";
};

template <>
struct Sample<LinTS> : samples::ContextualBanditSample<LinTS> {
    static constexpr std::string_view name = "LinTS";
};

template <>
struct Sample<ContextualBanditModelSelection> {
    static constexpr std::string_view name = "ContextualBanditModelSelection";
    static constexpr const char* variants[] = {"LinUCB over two trees, accuracy",
                                               "LinTS over a tree and naive Bayes, MAE"};
    // The bandit gets one arm per model and a feature count of 4, which matches the two numeric
    // and two categorical values of a record.
    static std::unique_ptr<ContextualBanditModelSelection> make(std::size_t v) {
        using namespace ko::algo::metrics;
        auto tree = [](const char* method) {
            return new HoeffdingTreeClassifier(0.5f, 1.0f, 10, 2, 2, 2, "mc", method);
        };
        if (v == 0)
            return std::make_unique<ContextualBanditModelSelection>(
                std::vector<Model*>{tree("gini"), tree("info_gain")}, new LinUCB(0.5f, 2, 4),
                std::vector<Metric*>{new WindowedAccuracy(), new WindowedAccuracy()});
        return std::make_unique<ContextualBanditModelSelection>(
            std::vector<Model*>{tree("hellinger"), new GaussianNB(2, 2)}, new LinTS(0.5f, 2, 4),
            std::vector<Metric*>{new WindowedMAE(), new WindowedMAE()});
    }
    static input_data record(std::size_t, std::size_t i) {
        return samples::mixed_stream()[i % samples::mixed_stream().size()];
    }
    static constexpr std::size_t warm_up = 300;
    static constexpr std::size_t follow_up = 200;
    static std::vector<Refusal> refused(std::size_t) {
        // Three numeric values and one categorical add up to four, the bandit's feature count, so
        // a check of the total would let them through; the two kinds have to be counted apart.
        return {
            {"one of two numeric values", samples::labelled({0.1f}, {0, 0}, 0.0f)},
            {"no categorical value", samples::labelled({0.1f, 0.2f}, {}, 0.0f)},
            {"three numeric values and one categorical", samples::labelled({0.1f, 0.2f, 0.3f}, {0}, 0.0f)},
            {"a label past the classes", samples::labelled({0.1f, 0.2f}, {0, 0}, 2.0f), false},
            // The trees would take them as missing; the bandit cannot learn them.
            {"a NaN value", samples::labelled({std::nanf(""), 0.2f}, {0, 0}, 0.0f)},
            {"an infinite value", samples::labelled({0.1f, -INFINITY}, {0, 0}, 0.0f)},
        };
    }
    static std::vector<BadState<ContextualBanditModelSelection>> bad_states() {
        return {
            {"a metric missing",
             [](ContextualBanditModelSelection& m) {
                 m.metrics.pop_back();
                 return m.serialize();
             }},
            {"a bandit arm too many",
             [](ContextualBanditModelSelection& m) {
                 // The feature count stays at 4, so the arm count is what disagrees with the two
                 // models.
                 m.bandit = std::make_unique<LinUCB>(0.5f, 3, 4);
                 return m.serialize();
             }},
            {"no models",
             [](ContextualBanditModelSelection& m) {
                 m.models.clear();
                 m.metrics.clear();
                 m.bandit.reset();
                 return m.serialize();
             }},
        };
    }
};

namespace {

template <>
struct Drive<Bandit> {
    static constexpr std::string_view hierarchy = "Bandit";
    using Item = ArmReward;
    static std::unique_ptr<Bandit> load(const std::string& b) { return Bandit::deserialize(b); }
    static std::unique_ptr<Bandit> copy(Bandit& b) { return b.clone(); }
    static std::string save(Bandit& b) { return b.serialize(); }
    static void learn(Bandit& b, const Item& r) { b.update(r.arm, r.reward); }
    // Both choices; the C library's generator is seeded alike for each copy.
    static std::string observe(Bandit& b, const Item&, std::size_t step) {
        std::srand(static_cast<unsigned>(step) + 11u);
        // Separate statements fix the order of the two calls. Inside one + expression the compiler
        // could choose it, and copies seeded alike might then draw in a different order.
        const int32_t action = b.chooseAction();
        const int32_t best = b.chooseBest();
        return std::to_string(action) + "/" + std::to_string(best);
    }
    static std::string shape(const Bandit&) { return {}; }
};

template <>
struct Drive<ContextualBandit> {
    static constexpr std::string_view hierarchy = "ContextualBandit";
    using Item = ContextStep;
    static std::unique_ptr<ContextualBandit> load(const std::string& b) { return ContextualBandit::deserialize(b); }
    static std::unique_ptr<ContextualBandit> copy(ContextualBandit& b) { return b.clone(); }
    static std::string save(ContextualBandit& b) { return b.serialize(); }
    static void learn(ContextualBandit& b, const Item& s) {
        // Learns from the row of the played arm and ignores the rest. The arm must index a row of
        // contexts, which context_step() ensures when there is at least one arm.
        b.update(s.arm, s.contexts[static_cast<std::size_t>(s.arm)], s.reward);
    }
    static std::string observe(ContextualBandit& b, const Item& s, std::size_t) {
        return std::to_string(b.chooseAction(s.contexts)) + "/" + std::to_string(b.chooseBest(s.contexts));
    }
    static std::string shape(const ContextualBandit&) { return {}; }
};

// The Sample and Drive specialisations have to be declared before anything instantiates them, so
// these lines stay last.
KO_CONTRACT_CLASSES(Model, BanditModelSelection, ContextualBanditModelSelection);
KO_CONTRACT_CLASSES(Bandit, EpsGreedy, GaussianTS, UCB);
KO_CONTRACT_CLASSES(ContextualBandit, LinTS, LinUCB);

}  // namespace
}  // namespace ko::testing
