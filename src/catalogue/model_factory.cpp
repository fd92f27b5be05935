// The model factory: one ordered table from algorithm name to the builder of
// that node. A builder reads its own member of the configuration's oneof (the
// generated getter yields the all-default message when another member is set),
// takes its widths from the layout it was given, and builds its children from
// the slices of the pre-order list that its algorithm's rule names.
#include "catalogue/model_factory.hpp"

#include <array>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/hst/hst.hpp"
#include "algorithms/mstream/mstream.hpp"
#include "catalogue/families.hpp"
#include "catalogue/part_factory.hpp"
#include "common/metrics/metric.hpp"
#include "common/model.hpp"
#include "factory_support.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/preprocessor.hpp"

using ko::factory::not_available;

namespace {

// Deeper trees are refused: building, driving and destroying a tree all
// recurse once per level.
constexpr size_t kMaxTreeDepth = 1000;
// Multi-child nodes rebuild the entries after a child as its siblings, so a
// list of nested multi-child nodes describes exponentially many models; a
// build stops at this many.
constexpr size_t kMaxModelsBuilt = 100000;

// One top-level build.
struct Build {
    std::optional<std::string_view> name_space;
    size_t models_built = 0;
};

// What a builder sees of the call that reached it.
struct Node {
    Build& build;
    size_t depth;  // 0 for the root
    std::span<const config::ModelConfig> configs;  // never empty: entry 0 is this node
    const config::InputConfig& input;
    int32_t N, C, T, I;  // numerical, categorical, text and image widths of `input`

    const config::ModelConfig& settings() const { return configs.front(); }
    const std::string& algorithm() const { return settings().algorithm(); }
};

std::unique_ptr<Model> build_node(Build& build, std::span<const config::ModelConfig> configs,
                                  const config::InputConfig& input, size_t depth);

// ---- shared steps ---------------------------------------------------------------

// The model described by the list from `position` on, built for `layout`. A
// position at or past the end gives an empty slice and so "empty model config".
std::unique_ptr<Model> build_child(const Node& node, size_t position, const config::InputConfig& layout) {
    const auto slice = position < node.configs.size() ? node.configs.subspan(position)
                                                      : std::span<const config::ModelConfig>{};
    return build_node(node.build, slice, layout, node.depth + 1);
}

std::unique_ptr<Model> build_child(const Node& node, size_t position) {
    return build_child(node, position, node.input);
}

// Children 0..count-1 of a multi-child node, child i from position i + 1.
std::vector<std::unique_ptr<Model>> build_children(const Node& node, int32_t count) {
    if (count < 0)
        throw std::length_error(node.algorithm() + " num_children must not be negative, got " +
                                std::to_string(count));
    std::vector<std::unique_ptr<Model>> children;
    children.reserve(count);
    for (int32_t i = 0; i < count; ++i) children.push_back(build_child(node, static_cast<size_t>(i) + 1));
    return children;
}

// A preprocessor in front of a model. PreProcessorModel adopts both pointers
// at once, also when its constructor throws; the storage is allocated before
// the pointers are released, so a failed allocation leaks nothing either.
std::unique_ptr<Model> behind(std::unique_ptr<PreProcessor> preprocessor, std::unique_ptr<Model> model) {
    return std::unique_ptr<Model>(new PreProcessorModel(model.release(), preprocessor.release()));
}

// Models that expect their numerical features in [0, 1] get a scaler of the
// whole numerical width in front of them.
std::unique_ptr<Model> behind_min_max(const Node& node, std::unique_ptr<Model> model) {
    return behind(std::make_unique<MinMaxScaler>(node.N), std::move(model));
}

// ---- rows whose logic goes beyond one constructor call ------------------------------

std::unique_ptr<Model> build_half_space_trees(const Node& node) {
    const config::HSTConfig& c = node.settings().hst_config();
    std::vector<std::pair<float, float>> limits(node.N, {0.0f, 1.0f});
    return behind_min_max(node, std::make_unique<HalfSpaceTrees>(c.n_trees(), c.height(), c.window_size(), limits));
}

std::unique_ptr<Model> build_mstream(const Node& node) {
    const config::MStreamConfig& c = node.settings().mstream_config();
    return std::make_unique<MStream>(c.num_rows(), c.num_buckets(), c.factor(), node.N, node.C);
}

std::unique_ptr<Model> build_hoeffding_tree_classifier(const Node& node) {
    const config::HoeffdingClassifierConfig& c = node.settings().hoeffding_classifier_config();
    // An unknown split method is refused by the tree itself.
    return std::make_unique<HoeffdingTreeClassifier>(c.delta(), c.tau(), c.grace_period(), node.N, node.C,
                                                     c.n_classes(), c.leaf_pred_method(), c.split_method());
}

std::unique_ptr<Model> build_preprocessor_node(const Node& node) {
    if (node.configs.size() == 1) throw std::runtime_error("PreProcessor must be followed by a model");
    const config::PreProcessorConfig& c = node.settings().preprocessor_config();
    config::InputConfig widened = node.input;
    std::unique_ptr<PreProcessor> preprocessor = createPreProcessorFromConfig(c, node.N, node.I, widened);
    if (!preprocessor) throw std::runtime_error("invalid preprocessor: " + c.preprocessor_name());
    std::unique_ptr<Model> child = build_child(node, 1, widened);
    return behind(std::move(preprocessor), std::move(child));
}

std::unique_ptr<Model> build_snarimax(const Node& node) {
    if (node.configs.size() == 1) throw std::runtime_error("SNARIMAX must be followed by a regressor model");
    const config::SNARIMAXConfig& c = node.settings().snarimax_config();
    config::InputConfig widened = node.input;
    append_lag_names(widened, int64_t{c.p()} + c.sp() + c.q() + c.sq());
    std::unique_ptr<Model> regressor = build_child(node, 1, widened);
    // SNARIMAX(horizon, p, d, q, m, sp, sd, sq, regressor)
    not_available(node.algorithm());
}

// Model selection: one child per following entry, each with its own metric,
// built alternately, child first; then the arm chooser over the children.
template <bool contextual>
std::unique_ptr<Model> build_model_selection(const Node& node) {
    const size_t k = node.configs.size() - 1;
    if (k == 0) throw std::runtime_error(node.algorithm() + " must be followed by at least one model");
    const std::string& metric_name = contextual
                                         ? node.settings().contextual_bandit_model_selection_config().metric_name()
                                         : node.settings().bandit_model_selection_config().metric_name();
    std::vector<std::unique_ptr<Model>> children;
    std::vector<std::unique_ptr<ko::algo::metrics::Metric>> metrics;
    for (size_t i = 0; i < k; ++i) {
        children.push_back(build_child(node, i + 1));
        metrics.emplace_back(createMetricFromConfig(metric_name));
    }
    const auto arms = static_cast<int32_t>(k);
    if constexpr (contextual) {
        const std::string& name = node.settings().contextual_bandit_model_selection_config().contextualbandit();
        // One context feature per numerical and per categorical field.
        ContextualBandit* bandit = createContextualBanditFromConfig(arms, node.N + node.C, name);
        if (bandit == nullptr) throw std::runtime_error("invalid contextual bandit: " + name);
    } else {
        // The bandit classes arrive with the model-selection nodes; until then
        // the factory call below throws for every name.
        createBanditFromConfig(arms, node.settings().bandit_model_selection_config().bandit());
    }
    not_available(node.algorithm());
}

std::unique_ptr<Model> build_random_projection(const Node& node) {
    const std::string& type = node.settings().random_projection_config().type_embedding();
    // GaussianRandomProjection(n_embeddings) / SparseRandomProjection(n_embeddings, 0.1)
    if (type == "Gaussian" || type == "Sparse") not_available(node.algorithm());
    throw std::runtime_error("invalid algorithm");
}

std::unique_ptr<Model> build_llama_embedding(const Node& node) {
    const config::LLAMAEmbeddingModelConfig& c = node.settings().llama_embedding_config();
    [[maybe_unused]] const std::string model_id =
        ko::factory::text_model_or_default(c.gguf_model_id(), "LLAMAEmbedding");
    // LlamaEmbedding(model_id, max_tokens_per_input, T)
    not_available(node.algorithm());
}

std::unique_ptr<Model> build_embedding_model(const Node& node) {
    std::unique_ptr<Model> embedder = build_child(node, 1);
    std::unique_ptr<Model> model = build_child(node, 2);
    not_available(node.algorithm());
}

// Nodes with exactly one child, from the next entry.
std::unique_ptr<Model> build_single_child_ensemble(const Node& node) {
    std::unique_ptr<Model> child = build_child(node, 1);
    // OVR(n_classes, child); LeveragingBaggingClassifier(n_models, child, n_classes, w, bagging_method, seed);
    // AdaBoostClassifier(n_models, child, n_classes, seed)
    not_available(node.algorithm());
}

std::unique_ptr<Model> build_hetero_leveraging_bagging(const Node& node) {
    const auto& c = node.settings().hetero_leveraging_bagging_classifier_config();
    std::vector<std::unique_ptr<Model>> children = build_children(node, c.num_children());
    not_available(node.algorithm());
}

std::unique_ptr<Model> build_hetero_adaboost(const Node& node) {
    const auto& c = node.settings().hetero_adaboost_classifier_config();
    std::vector<std::unique_ptr<Model>> children = build_children(node, c.num_children());
    not_available(node.algorithm());
}

std::unique_ptr<Model> build_random_sampler(const Node& node) {
    const config::RandomSamplerConfig& c = node.settings().random_sampler_config();
    if (c.n_classes() < 0)
        throw std::length_error("RandomSampler n_classes must not be negative, got " + std::to_string(c.n_classes()));
    if (c.desired_dist_size() < c.n_classes())
        throw std::invalid_argument("RandomSampler desired_dist needs one entry per class (" +
                                    std::to_string(c.n_classes()) + "), got " +
                                    std::to_string(c.desired_dist_size()));
    std::unique_ptr<Model> child = build_child(node, 1);
    // Entries past n_classes are ignored.
    std::vector<float> distribution(c.desired_dist().begin(), c.desired_dist().begin() + c.n_classes());
    // "under": RandomUnderSampler, "over": RandomOverSampler, else RandomSampler (+ sampling_rate)
    not_available(node.algorithm());
}

std::unique_ptr<Model> build_python_model(const Node& node) {
    const config::PythonConfig& c = node.settings().python_config();
    if (c.code().empty() || c.class_name().empty()) {
        if (!node.build.name_space)
            throw std::runtime_error(
                "PythonModel code and class_name must be provided in the config or namespace must be specified");
        // PythonModel(N, namespace, module, class, data_dir, venv)
    }
    // PythonModel(code, class)
    not_available(node.algorithm());
}

std::unique_ptr<Model> build_python_ensemble(const Node& node) {
    if (node.configs.size() < 2) throw std::runtime_error("PythonEnsembleModel must have at least one base model");
    const config::PythonEnsembleConfig& c = node.settings().python_ensemble_config();
    std::vector<std::shared_ptr<Model>> children;
    for (size_t position = 1; position < node.configs.size(); ++position)
        children.push_back(build_child(node, position));
    if (c.code().empty() || c.class_name().empty()) {
        if (!node.build.name_space)
            throw std::runtime_error(
                "PythonEnsembleModel code and class_name must be provided in the config or namespace must be "
                "specified");
        // PythonEnsembleModel(children, namespace, module, class, data_dir, venv)
    }
    // PythonEnsembleModel(code, class, children)
    not_available(node.algorithm());
}

std::unique_ptr<Model> build_onnx(const Node& node) {
    const config::ONNXConfig& c = node.settings().onnx_config();
    // ONNXModel::fromModelData(model_data), else ONNXModel::fromModelName(model_save_name) with a namespace
    if (!c.model_data().empty() || node.build.name_space) not_available(node.algorithm());
    throw std::runtime_error("ONNX model data must be provided in the config or namespace must be specified");
}

std::unique_ptr<Model> unavailable(const Node& node) { not_available(node.algorithm()); }

using Builder = std::unique_ptr<Model> (*)(const Node&);

using F = ko::catalogue::Family;

// One row per algorithm name: the family of its class and its builder.
struct Row {
    std::string_view algorithm;
    F family;
    Builder build;
};

// In order of comparison; the first equal name wins.
constexpr Row kAlgorithms[] = {
    {"MStream", F::mstream, build_mstream},
    {"HST", F::hst, build_half_space_trees},
    {"RCF", F::rcf, unavailable},  // RandomCutForest(N, time_decay, number_of_trees, output_after, sample_size)
    {"OVR", F::ensembles, build_single_child_ensemble},
    {"BanditModelSelection", F::ensembles, build_model_selection<false>},
    {"ContextualBanditModelSelection", F::ensembles, build_model_selection<true>},
    {"RandomProjectionEmbedding", F::ensembles, build_random_projection},
    {"RestAPIClient", F::remote, unavailable},  // (server_url, max_retries, connection_timeout, max_request_time)
    {"LlamaText", F::llama, unavailable},       // LlamaText(gguf_model_id)
    {"ClipEmbedding", F::llama, unavailable},   // ClipEmbedding(gguf_model_id)
    {"LLAMAEmbedding", F::llama, build_llama_embedding},
    {"EmbeddingModel", F::ensembles, build_embedding_model},
    {"MultinomialNB", F::naive_bayes, unavailable},  // MultinomialNB(alpha, n_classes, C)
    {"GaussianNB", F::naive_bayes, unavailable},     // GaussianNB(n_classes, C)
    {"HoeffdingTreeClassifier", F::hoeffding_tree, build_hoeffding_tree_classifier},
    {"HoeffdingTreeRegressor", F::hoeffding_tree, unavailable},  // (delta, tau, grace_period, N, C, leaf_pred_method)
    // (N, n_classes, n_estimators, step, use_aggregation, dirichlet, split_pure, seed)
    {"AMFClassifier", F::amf, unavailable},
    {"AMFRegressor", F::amf, unavailable},  // (N, n_estimators, step, use_aggregation, dirichlet, seed)
    // behind_min_max(FFMClassifier(N, n_factors, l1.., l2.., intercept.., clip, 1))
    {"FFMClassifier", F::factorization_machines, unavailable},
    {"FFMRegressor", F::factorization_machines, unavailable},  // behind_min_max(FFMRegressor(same))
    {"SNARIMAX", F::snarimax, build_snarimax},
    {"ONN", F::neural, unavailable},  // ONNModel(N, onn_config)
    {"PreProcessor", F::preprocess, build_preprocessor_node},
    {"Python", F::python_hosted, build_python_model},
    {"PythonEnsembleModel", F::python_hosted, build_python_ensemble},
    {"NeuralNetwork", F::neural, unavailable},  // NNModel(nn_config, N)
    {"ONNX", F::onnx, build_onnx},
    {"LeveragingBaggingClassifier", F::ensembles, build_single_child_ensemble},
    {"HeteroLeveragingBaggingClassifier", F::ensembles, build_hetero_leveraging_bagging},
    {"AdaBoostClassifier", F::ensembles, build_single_child_ensemble},
    {"HeteroAdaBoostClassifier", F::ensembles, build_hetero_adaboost},
    // behind_min_max(SGTClassifier(N, C, delta, grace_period, lambda, gamma, {}, 0.0, true))
    {"SGTClassifier", F::stochastic_gradient_tree, unavailable},
    {"SGTRegressor", F::stochastic_gradient_tree, unavailable},  // behind_min_max(SGTRegressor(same))
    {"RandomSampler", F::ensembles, build_random_sampler},
    {"AdaptiveXGBoost", F::xgboost, unavailable},  // (n_classes, N, learning_rate, ..., percent_update_trees)
    {"AdaptiveLGBM", F::lightgbm, unavailable},    // (n_classes, N, learning_rate, max_depth, ..., trees_per_train)
    {"GRPCClient", F::remote, unavailable},  // (server_url, max_retries, connection_timeout, max_request_time)
};

std::unique_ptr<Model> build_node(Build& build, std::span<const config::ModelConfig> configs,
                                  const config::InputConfig& input, size_t depth) {
    if (configs.empty()) throw std::runtime_error("empty model config");
    if (depth >= kMaxTreeDepth)
        throw std::invalid_argument("model tree nested deeper than " + std::to_string(kMaxTreeDepth) + " levels");
    if (++build.models_built > kMaxModelsBuilt)
        throw std::invalid_argument("model tree has more than " + std::to_string(kMaxModelsBuilt) + " models");
    const Node node{build,
                    depth,
                    configs,
                    input,
                    input.numerical_size(),
                    input.categorical_size(),
                    input.textual_size(),
                    input.imaginal_size()};
    for (const Row& row : kAlgorithms) {
        if (row.algorithm != node.algorithm()) continue;
        ko::factory::require_built(row.family, row.algorithm);
        return row.build(node);
    }
    throw std::runtime_error("invalid algorithm");
}

constexpr auto kAlgorithmFamilies = [] {
    std::array<ko::catalogue::RowFamily, std::size(kAlgorithms)> rows{};
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = {kAlgorithms[i].algorithm, kAlgorithms[i].family};
    return rows;
}();

}  // namespace

std::span<const ko::catalogue::RowFamily> ko::catalogue::model_rows() { return kAlgorithmFamilies; }

std::unique_ptr<Model> modelFromConfig(std::optional<std::string_view> name_space,
                                       std::span<const config::ModelConfig> configs,
                                       const config::InputConfig& input) {
    Build build{name_space};
    return build_node(build, configs, input, 0);
}
