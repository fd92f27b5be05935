// The model factory: one table from algorithm name to the builder of that
// node, collected from the families (collected_rows.hpp). A builder reads its
// own member of the configuration's oneof (an entry that holds none is built
// from the all-default message; one that holds another row's member is
// refused), takes its widths from the layout it was given, and has the
// children that its algorithm's rule names built from the slices of the
// pre-order list. Every entry of the list must become a node: one that no node
// takes is refused once the tree is built.
#include "catalogue/model_factory.hpp"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/bandits/bandit.hpp"
#include "algorithms/bandits/contextualbandit.hpp"
#include "catalogue/families.hpp"
#include "catalogue/nearest_names.hpp"
#include "catalogue/part_factory.hpp"
#include "collected_rows.hpp"
#include "common/family.hpp"
#include "common/metrics/metric.hpp"
#include "common/model.hpp"
#include "common/nesting.hpp"
#include "common/work_per_record.hpp"
#include "factory_support.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/preprocessor.hpp"

namespace {

// Deeper trees are refused (ko::kMaxModelNesting): building, driving and
// destroying a tree all take stack and memory per level.
constexpr size_t kMaxTreeDepth = ko::kMaxModelNesting;
// Multi-child nodes rebuild the entries after a child as its siblings, so a
// list of nested multi-child nodes describes exponentially many models; a
// build stops at this many.
constexpr size_t kMaxModelsBuilt = 100000;

// What one record is expected to cost the models of a tree, in units of work.
constexpr double kMaxWork = ko::kMaxWorkPerRecord;

// One top-level build.
struct Build {
    std::optional<std::string_view> name_space;
    std::span<const config::ModelConfig> list;  // the whole pre-order list
    std::vector<bool> used;                      // per entry of `list`: some node was built from it
    size_t models_built = 0;
    double work = 0.0;  // what one record costs the models built or being built

    // Counts `more` units; refuses a total beyond kMaxWork.
    void add_work(double more) {
        work += more;
        if (!(work <= kMaxWork))
            throw std::invalid_argument(
                "model tree: one record would take more than " + std::to_string(static_cast<long long>(kMaxWork)) +
                " units of work in its models (each expected call of a model counts 1, and 1 more per " +
                std::to_string(static_cast<int>(ko::kValuesPerWorkUnit)) +
                " numeric and categorical values it reads; ensembles, samplers and selections multiply the calls "
                "of the models below them: lower their member counts, w, sampling_rate, desired_dist, n_classes "
                "or the nesting)");
    }
};

// How often one record is expected to reach a node: its calls, and how many
// of them learn.
struct Reach {
    double calls = 1.0;
    double learns = 1.0;

    // A child called `more` times per call of this node, `more_learns` of them learning.
    Reach times(double more, double more_learns) const {
        // NaN counts as 1 (as 0 for the learns).
        return {calls * (more > 1.0 ? more : 1.0), learns * (more_learns > 0.0 ? more_learns : 0.0)};
    }
};

std::unique_ptr<Model> build_node(Build& build, std::span<const config::ModelConfig> configs,
                                  const config::InputConfig& input, size_t depth, Reach reach);

// Own work of a call, at most what one call may add.
double own_units(double units) { return units > 0.0 ? std::min(units, ko::kMaxOwnWorkPerCall) : 0.0; }

// What a builder sees of the call that reached it.
class Node final : public ko::factory::ModelNode {
public:
    Node(Build& build, size_t depth, Reach reach, std::span<const config::ModelConfig> configs,
         const config::InputConfig& input)
        : ModelNode(configs, input), build_(build), depth_(depth), reach_(reach) {}

    std::optional<std::string_view> name_space() const override { return build_.name_space; }

    std::unique_ptr<Model> child(size_t position, const config::InputConfig& layout, double calls,
                                 double learns) const override {
        const auto slice = position < configs.size() ? configs.subspan(position)
                                                     : std::span<const config::ModelConfig>{};
        return build_node(build_, slice, layout, depth_ + 1, reach_.times(calls, learns));
    }
    using ModelNode::child;

    std::vector<std::unique_ptr<Model>> children(int32_t count, double calls_each, double learns_each) const override {
        if (count < 0)
            throw std::length_error(algorithm() + " num_children must not be negative, got " +
                                    std::to_string(count));
        std::vector<std::unique_ptr<Model>> out;
        // Room for the entries the list has, not for the count it claims: a count
        // past them fails with "empty model config" once the loop gets there.
        out.reserve(std::min(static_cast<size_t>(count), configs.size() - 1));
        for (int32_t i = 0; i < count; ++i)
            out.push_back(child(static_cast<size_t>(i) + 1, input, calls_each, learns_each));
        return out;
    }
    using ModelNode::children;

    // The copies are counted against the build's model budget, and their
    // calls against the calls budget: ensembles of ensembles multiply. A count
    // outside [min_copies, max_copies] is refused by the ensemble's
    // constructor and counted neither way here.
    std::unique_ptr<Model> copied_child(int32_t copies, int32_t min_copies, int32_t max_copies, double calls,
                                        double learns) const override {
        const size_t before = build_.models_built;
        const bool counted = copies >= min_copies && copies <= max_copies;
        std::unique_ptr<Model> model = counted ? child(1, input, calls, learns) : child(1, input, 1.0);
        if (counted) {
            const size_t per_copy = build_.models_built - before;
            build_.models_built += per_copy * static_cast<size_t>(copies);
            if (build_.models_built > kMaxModelsBuilt)
                throw std::invalid_argument("model tree has more than " + std::to_string(kMaxModelsBuilt) +
                                            " models");
        }
        return model;
    }

    // PreProcessorModel adopts both pointers at once, also when its constructor
    // throws; the storage is allocated before the pointers are released, so a
    // failed allocation leaks nothing either.
    std::unique_ptr<Model> behind_min_max(std::unique_ptr<Model> model) const override {
        auto scaler = std::make_unique<MinMaxScaler>(N);
        return std::unique_ptr<Model>(new PreProcessorModel(model.release(), scaler.release()));
    }

    // A name that no row answers is refused here, with all that the part
    // factory would write about it on standard error said in the exception.
    std::unique_ptr<PreProcessor> preprocessor(const config::PreProcessorConfig& settings,
                                               config::InputConfig& layout) const override {
        using ko::catalogue::collect::kPreProcessorRows;
        const std::string& name = settings.preprocessor_name();
        if (std::none_of(kPreProcessorRows.begin(), kPreProcessorRows.end(),
                         [&](const auto& row) { return row.name == name; }))
            throw std::runtime_error(ko::factory::unknown_preprocessor(name));
        std::unique_ptr<PreProcessor> made = createPreProcessorFromConfig(settings, N, I, layout);
        if (!made) throw std::runtime_error(ko::factory::unknown_preprocessor(name));
        return made;
    }

    std::unique_ptr<ko::algo::metrics::Metric> metric(std::string_view name) const override {
        return std::unique_ptr<ko::algo::metrics::Metric>(createMetricFromConfig(name));
    }

    std::unique_ptr<Bandit> bandit(int32_t n_arms, std::string_view name) const override {
        return std::unique_ptr<Bandit>(createBanditFromConfig(n_arms, name));
    }

    std::unique_ptr<ContextualBandit> contextual_bandit(int32_t n_arms, int32_t n_features,
                                                        std::string_view name) const override {
        std::unique_ptr<ContextualBandit> made(createContextualBanditFromConfig(n_arms, n_features, name));
        if (!made) throw std::runtime_error(ko::factory::unknown_contextual_bandit(name));
        return made;
    }

    using ModelNode::copied_child;

    void own_work(double units) const override { build_.add_work(reach_.calls * own_units(units)); }
    void own_learning_work(double units) const override { build_.add_work(reach_.learns * own_units(units)); }

private:
    Build& build_;
    size_t depth_;  // 0 for the root
    Reach reach_;   // how often one record is expected to reach this node
};

using ko::catalogue::collect::kModelRows;

constexpr auto kAlgorithmNames = [] {
    std::array<std::string_view, kModelRows.size()> names{};
    for (std::size_t i = 0; i < kModelRows.size(); ++i) names[i] = kModelRows[i].name;
    return names;
}();

// An entry holds the settings of its own row, or none (the row then reads the
// all-default message). Settings under another row's key would be dropped
// without a word, so the entry is refused, naming the key it carries.
void require_own_settings(const config::ModelConfig& entry, config::ModelConfig::ModelConfigCase own) {
    const config::ModelConfig::ModelConfigCase held = entry.model_config_case();
    if (held == config::ModelConfig::MODEL_CONFIG_NOT_SET || held == own) return;
    const google::protobuf::Descriptor* fields = config::ModelConfig::descriptor();
    throw std::invalid_argument(entry.algorithm() + " reads its settings from " +
                                fields->FindFieldByNumber(own)->json_name() + ", but the entry carries " +
                                fields->FindFieldByNumber(held)->json_name());
}

std::unique_ptr<Model> build_node(Build& build, std::span<const config::ModelConfig> configs,
                                  const config::InputConfig& input, size_t depth, Reach reach) {
    if (configs.empty()) throw std::runtime_error("empty model config");
    if (depth >= kMaxTreeDepth)
        throw std::invalid_argument("model tree nested deeper than " + std::to_string(kMaxTreeDepth) + " levels");
    if (++build.models_built > kMaxModelsBuilt)
        throw std::invalid_argument("model tree has more than " + std::to_string(kMaxModelsBuilt) + " models");
    build.used[static_cast<size_t>(configs.data() - build.list.data())] = true;
    const Node node(build, depth, reach, configs, input);
    build.add_work(reach.calls * ko::call_work(node.N, node.C));
    for (const auto& row : kModelRows) {
        if (row.name != node.algorithm()) continue;
        ko::factory::require_built(row.family, row.name);
        require_own_settings(node.settings(), row.settings);
        return row.build(node);
    }
    if (node.algorithm().empty()) throw std::runtime_error("invalid algorithm: the entry has no \"algorithm\"");
    throw std::runtime_error("invalid algorithm: " + node.algorithm() +
                             ko::catalogue::names_hint(node.algorithm(), kAlgorithmNames, "algorithm"));
}

// Refuses a list with an entry that no node of the built tree took: it would
// otherwise be dropped without a word.
void require_all_used(const Build& build) {
    const auto unused = std::find(build.used.begin(), build.used.end(), false);
    if (unused == build.used.end()) return;
    const auto index = static_cast<size_t>(unused - build.used.begin());
    const std::string& algorithm = build.list[index].algorithm();
    throw std::invalid_argument(
        "model config entry " + std::to_string(index) + " (" +
        (algorithm.empty() ? std::string("with no \"algorithm\"") : "\"" + algorithm + "\"") +
        ") is not used by the model tree: the first entry is the root, and a node takes its child i (counting "
        "from 0) from the entry i + 1 places after its own, so a child with children of its own reads the entries "
        "of its later siblings; the tree was complete without this entry: remove it, or place it after a composite "
        "that takes it as a child");
}

constexpr auto kModelRowFamilies = ko::catalogue::collect::families_of(kModelRows);

}  // namespace

std::span<const ko::catalogue::RowFamily> ko::catalogue::model_rows() { return kModelRowFamilies; }

std::unique_ptr<Model> modelFromConfig(std::optional<std::string_view> name_space,
                                       std::span<const config::ModelConfig> configs,
                                       const config::InputConfig& input) {
    Build build{name_space, configs, std::vector<bool>(configs.size(), false)};
    std::unique_ptr<Model> root = build_node(build, configs, input, 0, Reach{});
    require_all_used(build);
    return root;
}
