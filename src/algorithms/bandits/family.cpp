#include "algorithms/bandits/family.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/metrics/metric.hpp"

using ko::families::bandits;

namespace {

// Model selection: one child per following entry, each with its own metric,
// built alternately, child first; then the arm chooser over the children.
template <bool contextual>
std::unique_ptr<Model> build_model_selection(const ko::factory::ModelNode& node) {
    const size_t k = node.configs.size() - 1;
    if (k == 0) throw std::runtime_error(node.algorithm() + " must be followed by at least one model");
    if constexpr (contextual) {
        // The bandit's size is known from the list and the layout: refused
        // before any child is built.
        constexpr int64_t most = std::numeric_limits<int32_t>::max();
        const auto arms = static_cast<int32_t>(std::min<size_t>(k, most));
        const auto features = static_cast<int32_t>(std::min<int64_t>(int64_t{node.N} + node.C, most));
        if (const std::string problem = ContextualBandit::size_problem(arms, features); !problem.empty())
            throw std::invalid_argument(node.algorithm() + " (one arm per model, one feature per numerical and "
                                        "categorical field): " + problem);
        // Its bandit's own work for one record: a few passes over the d x d
        // matrix per arm, about 2 ns for each of n_arms * d^2 (a unit, about a
        // microsecond, for every 512 of them).
        const double d = static_cast<double>(arms) + features;
        node.own_work(static_cast<double>(arms) * d * d / 512.0);
    }
    const std::string& metric_name = contextual
                                         ? node.settings().contextual_bandit_model_selection_config().metric_name()
                                         : node.settings().bandit_model_selection_config().metric_name();
    std::vector<std::unique_ptr<Model>> children;
    std::vector<std::unique_ptr<ko::algo::metrics::Metric>> metrics;
    // Each child predicts and learns each learned record.
    for (size_t i = 0; i < k; ++i) {
        children.push_back(node.child(i + 1, node.input, 2.0, 1.0));
        metrics.push_back(node.metric(metric_name));
    }
    ko::factory::require_same_classes(node, children);
    const auto arms = static_cast<int32_t>(k);
    std::vector<Model*> raw_children;
    std::vector<ko::algo::metrics::Metric*> raw_metrics;
    for (size_t i = 0; i < k; ++i) {
        raw_children.push_back(children[i].get());
        raw_metrics.push_back(metrics[i].get());
    }
    std::unique_ptr<Model> selection;
    if constexpr (contextual) {
        const std::string& name = node.settings().contextual_bandit_model_selection_config().contextualbandit();
        // One context feature per numerical and per categorical field.
        std::unique_ptr<ContextualBandit> bandit = node.contextual_bandit(arms, node.N + node.C, name);
        // The selection takes everything over only once it is built.
        selection = std::make_unique<ContextualBanditModelSelection>(raw_children, bandit.get(), raw_metrics);
        (void)bandit.release();
    } else {
        const std::string& name = node.settings().bandit_model_selection_config().bandit();
        std::unique_ptr<Bandit> bandit = node.bandit(arms, name);
        selection = std::make_unique<BanditModelSelection>(raw_children, bandit.get(), raw_metrics);
        (void)bandit.release();
    }
    for (auto& c : children) (void)c.release();
    for (auto& m : metrics) (void)m.release();
    return selection;
}

}  // namespace

std::unique_ptr<Model> bandits::build_selection(const ko::factory::ModelNode& node) {
    return build_model_selection<false>(node);
}

std::unique_ptr<Model> bandits::build_contextual_selection(const ko::factory::ModelNode& node) {
    return build_model_selection<true>(node);
}

Bandit* bandits::build_bandit(int32_t n_arms, std::string_view name) {
    if (name == "EpsGreedy") return new EpsGreedy(0.5f, n_arms);
    if (name == "UCB") return new UCB(n_arms);
    if (name == "GaussianTS") return new GaussianTS(n_arms);
    return nullptr;
}

ContextualBandit* bandits::build_contextual_bandit(int32_t n_arms, int32_t n_features, std::string_view name) {
    if (name == "LinTS") return new LinTS(0.5f, n_arms, n_features);
    if (name == "LinUCB") return new LinUCB(0.5f, n_arms, n_features);
    return nullptr;
}
