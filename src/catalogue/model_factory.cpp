// The model factory: one ordered table from algorithm name to the builder of
// that node. A builder reads its own member of the configuration's oneof (the
// generated getter yields the all-default message when another member is set),
// takes its widths from the layout it was given, and builds its children from
// the slices of the pre-order list that its algorithm's rule names.
#include "catalogue/model_factory.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/factorization_machines/ffm.hpp"
#include "algorithms/amf/amf.hpp"
#include "algorithms/bandits/banditmodelselection.hpp"
#include "algorithms/bandits/contextualbanditmodelselection.hpp"
#include "algorithms/ensembles/adaboost.hpp"
#include "algorithms/ensembles/lbc.hpp"
#include "algorithms/ensembles/ovr.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree.hpp"
#include "algorithms/hoeffding_tree/hoeffding_tree_regressor.hpp"
#include "algorithms/hst/hst.hpp"
#include "algorithms/stochastic_gradient_tree/stochastic_gradient_tree.hpp"
#include "algorithms/rcf/rcf.hpp"
#include "algorithms/naive_bayes/gaussian.hpp"
#include "algorithms/naive_bayes/multinomial.hpp"
#include "algorithms/snarimax/snarimax.hpp"
#include "algorithms/projections/embedding_model.hpp"
#include "algorithms/projections/random_projection.hpp"
#include "algorithms/samplers/samplers.hpp"
#include "algorithms/mstream/mstream.hpp"
#if KOLVANE_WITH_TORCH
#include "algorithms/neural/nn.hpp"
#include "algorithms/neural/onn.hpp"
#endif
#include "algorithms/remote/grpc_client.hpp"
#include "algorithms/remote/restapiclient.hpp"
#if KOLVANE_WITH_PYTHON_MODELS
#include "algorithms/python_hosted/python_ensemble_model.hpp"
#include "algorithms/python_hosted/python_model.hpp"
#include "common/kolvane_config.hpp"
#endif
#include "catalogue/families.hpp"
#if KOLVANE_WITH_XGBOOST
#include "algorithms/xgboost/xgboost.hpp"
#endif
#if KOLVANE_WITH_LIGHTGBM
#include "algorithms/lgbm/lgbm.hpp"
#endif
#if KOLVANE_WITH_ONNXRUNTIME
#include "algorithms/onnx/onnx.hpp"
#endif
#include "catalogue/part_factory.hpp"
#include "common/metrics/metric.hpp"
#include "common/model.hpp"
#include "factory_support.hpp"
#if KOLVANE_WITH_LLAMA
#include "preprocess/LlamaCpp/clip_embedding.hpp"
#include "preprocess/LlamaCpp/llama_cpp.hpp"
#include "preprocess/LlamaCpp/llama_cpp_text.hpp"
#endif
#include "preprocess/minmax.hpp"
#include "preprocess/preprocessor.hpp"

using ko::factory::not_available;

namespace {

// Deeper trees are refused (ko::kMaxModelNesting): building, driving and
// destroying a tree all take stack and memory per level.
constexpr size_t kMaxTreeDepth = ko::kMaxModelNesting;
// Multi-child nodes rebuild the entries after a child as its siblings, so a
// list of nested multi-child nodes describes exponentially many models; a
// build stops at this many.
constexpr size_t kMaxModelsBuilt = 100000;
// A forecaster's orders and season length are far below this in any real
// series (a season of a year of hours is 8760); larger ones are refused before
// the lag names and histories they ask for are made.
constexpr int64_t kMaxForecasterHistory = int64_t{1} << 16;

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
    // Room for the entries the list has, not for the count it claims: a count
    // past them fails with "empty model config" once the loop gets there.
    children.reserve(std::min(static_cast<size_t>(count), node.configs.size() - 1));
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
    // Refused on the numbers alone, before the limits or the scaler take memory.
    HalfSpaceTrees::check_configuration(c.n_trees(), c.height(), static_cast<std::size_t>(node.N));
    std::vector<std::pair<float, float>> limits(node.N, {0.0f, 1.0f});
    return behind_min_max(node, std::make_unique<HalfSpaceTrees>(c.n_trees(), c.height(), c.window_size(), limits));
}

std::unique_ptr<Model> build_random_cut_forest(const Node& node) {
    const config::RCFConfig& c = node.settings().rcf_config();
    return std::make_unique<RandomCutForest>(node.N, c.time_decay(), c.number_of_trees(), c.output_after(),
                                             c.sample_size());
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

std::unique_ptr<Model> build_hoeffding_tree_regressor(const Node& node) {
    const config::HoeffdingRegressorConfig& c = node.settings().hoeffding_regressor_config();
    // The leaf method is looked at by the first prediction.
    return std::make_unique<HoeffdingTreeRegressor>(c.delta(), c.tau(), c.grace_period(), node.N, node.C,
                                                    c.leaf_pred_method());
}

// Stochastic gradient trees sit behind a min-max scaler; every categorical
// field may be split on and the root's raw prediction starts at 0.
template <class Tree, class Config>
std::unique_ptr<Model> build_sgt(const Node& node, const Config& c) {
    return behind_min_max(node, std::make_unique<Tree>(node.N, node.C, c.delta(), c.grace_period(), c.lambda(),
                                                       c.gamma(), std::vector<int32_t>{}, 0.0f, true));
}

std::unique_ptr<Model> build_sgt_classifier(const Node& node) {
    return build_sgt<SGTClassifier>(node, node.settings().sgt_classifier_config());
}

std::unique_ptr<Model> build_sgt_regressor(const Node& node) {
    return build_sgt<SGTRegressor>(node, node.settings().sgt_regressor_config());
}

// The factorization machines' latents are always drawn with seed 1.
template <class Machine, class Config>
std::unique_ptr<Model> build_factorization_machine(const Node& node, const Config& c) {
    return behind_min_max(node, std::make_unique<Machine>(node.N, c.n_factors(), c.l1_weight(), c.l2_weight(),
                                                          c.l1_latent(), c.l2_latent(), c.intercept(),
                                                          c.intercept_lr(), c.clip_gradient(), 1));
}

std::unique_ptr<Model> build_ffm_classifier(const Node& node) {
    return build_factorization_machine<FFMClassifier>(node, node.settings().ffm_classifier_config());
}

std::unique_ptr<Model> build_ffm_regressor(const Node& node) {
    return build_factorization_machine<FFMRegressor>(node, node.settings().ffm_regressor_config());
}

std::unique_ptr<Model> build_multinomial_nb(const Node& node) {
    const config::MultinomialConfig& c = node.settings().multinomial_config();
    return std::make_unique<MultinomialNB>(c.alpha(), c.n_classes(), node.C);
}

std::unique_ptr<Model> build_gaussian_nb(const Node& node) {
    return std::make_unique<GaussianNB>(node.settings().gaussian_config().n_classes(), node.C);
}

// The forests' engines are seeded from the steady clock, read once per build:
// two forests built from one configuration grow differently.
int64_t clock_seed() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::unique_ptr<Model> build_amf_classifier(const Node& node) {
    const config::AMFClassifierConfig& c = node.settings().amf_classifier_config();
    return std::make_unique<AMFClassifier>(node.N, c.n_classes(), c.n_estimators(), c.step(), c.use_aggregation(),
                                           c.dirichlet(), c.split_pure(), clock_seed());
}

std::unique_ptr<Model> build_amf_regressor(const Node& node) {
    const config::AMFRegressorConfig& c = node.settings().amf_regressor_config();
    return std::make_unique<AMFRegressor>(node.N, c.n_estimators(), c.step(), c.use_aggregation(), c.dirichlet(),
                                          clock_seed());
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

// The forecaster keeps histories of max(m*sp, p), max(m*sq, q) and d + m*sd
// values and feeds its regressor p + sp + q + sq lag features, one name each
// in the widened layout. All of them are checked before any is allocated.
void check_forecaster_orders(const config::SNARIMAXConfig& c) {
    const std::pair<const char*, int32_t> orders[] = {{"p", c.p()},   {"d", c.d()},   {"q", c.q()},
                                                      {"sp", c.sp()}, {"sd", c.sd()}, {"sq", c.sq()}};
    for (const auto& [name, value] : orders)
        if (value < 0)
            throw std::invalid_argument(std::string("SNARIMAX ") + name + " must not be negative, got " +
                                        std::to_string(value));
    if (c.m() < 0 && (c.sp() > 0 || c.sd() > 0 || c.sq() > 0))
        throw std::invalid_argument("SNARIMAX m must not be negative with a seasonal order, got " +
                                    std::to_string(c.m()));
    // In 64 bits none of these can overflow, and none is negative now.
    const int64_t m = c.m();
    const std::pair<const char*, int64_t> sizes[] = {
        {"p + sp + q + sq lag features", int64_t{c.p()} + c.sp() + c.q() + c.sq()},
        {"max(m*sp, p) past differenced values", std::max(m * c.sp(), int64_t{c.p()})},
        {"max(m*sq, q) past errors", std::max(m * c.sq(), int64_t{c.q()})},
        {"d + m*sd past labels", c.d() + m * c.sd()},
    };
    for (const auto& [what, size] : sizes)
        if (size > kMaxForecasterHistory)
            throw std::invalid_argument("SNARIMAX needs " + std::string(what) + " (" + std::to_string(size) +
                                        "), the most it takes is " + std::to_string(kMaxForecasterHistory));
}

std::unique_ptr<Model> build_snarimax(const Node& node) {
    if (node.configs.size() == 1) throw std::runtime_error("SNARIMAX must be followed by a regressor model");
    const config::SNARIMAXConfig& c = node.settings().snarimax_config();
    check_forecaster_orders(c);
    config::InputConfig widened = node.input;
    append_lag_names(widened, int64_t{c.p()} + c.sp() + c.q() + c.sq());
    std::unique_ptr<Model> regressor = build_child(node, 1, widened);
    return std::make_unique<SNARIMAX>(c.horizon(), c.p(), c.d(), c.q(), c.m(), c.sp(), c.sd(), c.sq(),
                                      regressor.release());
}

// Model selection: one child per following entry, each with its own metric,
// built alternately, child first; then the arm chooser over the children.
template <bool contextual>
std::unique_ptr<Model> build_model_selection(const Node& node) {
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
    }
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
        std::unique_ptr<ContextualBandit> bandit(createContextualBanditFromConfig(arms, node.N + node.C, name));
        if (bandit == nullptr) throw std::runtime_error("invalid contextual bandit: " + name);
        // The selection takes everything over only once it is built.
        selection = std::make_unique<ContextualBanditModelSelection>(raw_children, bandit.get(), raw_metrics);
        (void)bandit.release();
    } else {
        std::unique_ptr<Bandit> bandit(
            createBanditFromConfig(arms, node.settings().bandit_model_selection_config().bandit()));
        selection = std::make_unique<BanditModelSelection>(raw_children, bandit.get(), raw_metrics);
        (void)bandit.release();
    }
    for (auto& c : children) (void)c.release();
    for (auto& m : metrics) (void)m.release();
    return selection;
}

std::unique_ptr<Model> build_random_projection(const Node& node) {
    const config::RandomProjectionEmbeddingConfig& c = node.settings().random_projection_config();
    const std::string& type = c.type_embedding();
    if (type == "Gaussian") return std::make_unique<GaussianRandomProjection>(c.n_embeddings());
    if (type == "Sparse") return std::make_unique<SparseRandomProjection>(c.n_embeddings(), 0.1f);
    throw std::runtime_error("invalid algorithm");
}

#if KOLVANE_WITH_LLAMA
std::unique_ptr<Model> build_llama_embedding(const Node& node) {
    const config::LLAMAEmbeddingModelConfig& c = node.settings().llama_embedding_config();
    const std::string model_id = ko::factory::text_model_or_default(c.gguf_model_id(), "LLAMAEmbedding");
    return std::make_unique<LlamaEmbedding>(model_id, c.max_tokens_per_input(), node.T);
}

// No default model is put in place of an empty id.
std::unique_ptr<Model> build_llama_text(const Node& node) {
    return std::make_unique<LlamaText>(node.settings().llama_text_config().gguf_model_id());
}

std::unique_ptr<Model> build_clip_embedding(const Node& node) {
    return std::make_unique<ClipEmbedding>(node.settings().clip_embedding_config().gguf_model_id());
}
#else
std::unique_ptr<Model> build_llama_embedding(const Node& node) { not_available(node.algorithm()); }
std::unique_ptr<Model> build_llama_text(const Node& node) { not_available(node.algorithm()); }
std::unique_ptr<Model> build_clip_embedding(const Node& node) { not_available(node.algorithm()); }
#endif

std::unique_ptr<Model> build_embedding_model(const Node& node) {
    std::unique_ptr<Model> embedder = build_child(node, 1);
    std::unique_ptr<Model> model = build_child(node, 2);
    // EmbeddingModel adopts both pointers at once, also when its constructor throws.
    return std::unique_ptr<Model>(new EmbeddingModel(embedder.release(), model.release()));
}

// The child of an ensemble that makes up to `copies` copies of it (and keeps
// one more as its prototype), with the copies counted against the build's
// model budget: ensembles of ensembles multiply. One-vs-rest makes its copies
// later, one per class as labels arrive, and is counted for all n_classes of
// them now. A count outside [min_copies, max_copies] is refused by the
// ensemble's constructor and not counted here.
std::unique_ptr<Model> build_copied_child(const Node& node, int32_t copies, int32_t min_copies, int32_t max_copies) {
    const size_t before = node.build.models_built;
    std::unique_ptr<Model> child = build_child(node, 1);
    if (copies >= min_copies && copies <= max_copies) {
        const size_t per_copy = node.build.models_built - before;
        node.build.models_built += per_copy * static_cast<size_t>(copies);
        if (node.build.models_built > kMaxModelsBuilt)
            throw std::invalid_argument("model tree has more than " + std::to_string(kMaxModelsBuilt) + " models");
    }
    return child;
}

std::unique_ptr<Model> build_copied_child(const Node& node, int32_t n_models) {
    return build_copied_child(node, n_models, 1, ko::ensembles::kMaxMembers);
}

// Nodes with exactly one child, from the next entry. The child is built first;
// the ensembles then refuse their own settings (no members, say).
std::unique_ptr<Model> build_single_child_ensemble(const Node& node) {
    if (node.algorithm() == "AdaBoostClassifier") {
        const config::AdaBoostClassifierConfig& c = node.settings().adaboost_classifier_config();
        std::unique_ptr<Model> child = build_copied_child(node, c.n_models());
        return std::make_unique<AdaBoostClassifier>(c.n_models(), std::move(child), c.n_classes(), c.seed());
    }
    if (node.algorithm() == "LeveragingBaggingClassifier") {
        const config::LeveragingBaggingClassifierConfig& c = node.settings().leveraging_bagging_classifier_config();
        std::unique_ptr<Model> child = build_copied_child(node, c.n_models());
        return std::make_unique<LeveragingBaggingClassifier>(c.n_models(), std::move(child), c.n_classes(), c.w(),
                                                             c.bagging_method(), c.seed());
    }
    // OVR
    const config::OVRConfig& c = node.settings().ovr_model_selection_config();
    std::unique_ptr<Model> child = build_copied_child(node, c.n_classes(), 0, ko::ensembles::kMaxClasses);
    return std::make_unique<OVR>(c.n_classes(), std::move(child));
}

std::unique_ptr<Model> build_hetero_leveraging_bagging(const Node& node) {
    const auto& c = node.settings().hetero_leveraging_bagging_classifier_config();
    std::vector<std::unique_ptr<Model>> children = build_children(node, c.num_children());
    return std::make_unique<HeteroLeveragingBaggingClassifier>(std::move(children), c.n_classes(), c.w(),
                                                               c.bagging_method(), c.seed());
}

std::unique_ptr<Model> build_hetero_adaboost(const Node& node) {
    const auto& c = node.settings().hetero_adaboost_classifier_config();
    std::vector<std::unique_ptr<Model>> children = build_children(node, c.num_children());
    return std::make_unique<HeteroAdaBoostClassifier>(std::move(children), c.n_classes(), c.seed());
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
    // The samplers adopt the child also when their constructor throws.
    const std::string& method = c.sampling_method();
    if (method == "under")
        return std::unique_ptr<Model>(new RandomUnderSampler(child.release(), c.n_classes(), distribution, c.seed()));
    if (method == "over")
        return std::unique_ptr<Model>(new RandomOverSampler(child.release(), c.n_classes(), distribution, c.seed()));
    return std::unique_ptr<Model>(
        new RandomSampler(child.release(), c.n_classes(), distribution, c.seed(), c.sampling_rate()));
}

std::unique_ptr<Model> build_python_model(const Node& node) {
    const config::PythonConfig& c = node.settings().python_config();
    if (c.code().empty() || c.class_name().empty()) {
        if (!node.build.name_space)
            throw std::runtime_error(
                "PythonModel code and class_name must be provided in the config or namespace must be specified");
#if KOLVANE_WITH_PYTHON_MODELS
        return std::make_unique<PythonModel>(node.N, std::string(*node.build.name_space), c.module_name(),
                                             c.class_name(), KolvaneConfig::get_instance().data_dir, c.venv_name());
#endif
    }
#if KOLVANE_WITH_PYTHON_MODELS
    return std::make_unique<PythonModel>(c.code(), c.class_name());
#else
    not_available(node.algorithm());
#endif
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
#if KOLVANE_WITH_PYTHON_MODELS
        return std::make_unique<PythonEnsembleModel>(children, std::string(*node.build.name_space), c.module_name(),
                                                     c.class_name(), KolvaneConfig::get_instance().data_dir,
                                                     c.venv_name());
#endif
    }
#if KOLVANE_WITH_PYTHON_MODELS
    return std::make_unique<PythonEnsembleModel>(c.code(), c.class_name(), children);
#else
    not_available(node.algorithm());
#endif
}

std::unique_ptr<Model> build_onnx(const Node& node) {
    const config::ONNXConfig& c = node.settings().onnx_config();
#if KOLVANE_WITH_ONNXRUNTIME
    if (!c.model_data().empty()) return std::unique_ptr<Model>(ONNXModel::fromModelData(c.model_data()));
    if (node.build.name_space) return std::unique_ptr<Model>(ONNXModel::fromModelName(c.model_save_name()));
#else
    if (!c.model_data().empty() || node.build.name_space) not_available(node.algorithm());
#endif
    throw std::runtime_error("ONNX model data must be provided in the config or namespace must be specified");
}

std::unique_ptr<Model> build_adaptive_xgboost(const Node& node) {
#if KOLVANE_WITH_XGBOOST
    const config::AdaptiveXGBoostConfig& c = node.settings().adaptive_xgboost_config();
    return std::make_unique<AdaptiveXGBoost>(c.n_classes(), node.N, c.learning_rate(), c.max_depth(),
                                             c.max_window_size(), c.min_window_size(), c.max_buffer(), c.pre_train(),
                                             c.detect_drift(), c.use_updater(), c.trees_per_train(),
                                             c.percent_update_trees());
#else
    not_available(node.algorithm());
#endif
}

std::unique_ptr<Model> build_adaptive_lgbm(const Node& node) {
#if KOLVANE_WITH_LIGHTGBM
    const config::AdaptiveLGBMConfig& c = node.settings().adaptive_lgbm_config();
    return std::make_unique<AdaptiveLGBM>(c.n_classes(), node.N, c.learning_rate(), c.max_depth(),
                                          c.max_window_size(), c.min_window_size(), c.max_buffer(), c.pre_train(),
                                          c.detect_drift(), c.use_updater(), c.trees_per_train());
#else
    not_available(node.algorithm());
#endif
}

std::unique_ptr<Model> build_rest_client(const Node& node) {
    const config::RestAPIClientConfig& c = node.settings().rest_api_client_config();
    return std::make_unique<RestAPIClient>(c.server_url(), c.max_retries(), c.connection_timeout(),
                                           c.max_request_time());
}

std::unique_ptr<Model> build_grpc_client(const Node& node) {
    const config::GRPCClientConfig& c = node.settings().grpc_client_config();
    return std::make_unique<GRPCClient>(c.server_url(), c.max_retries(), c.connection_timeout(),
                                        c.max_request_time());
}

std::unique_ptr<Model> build_onn([[maybe_unused]] const Node& node) {
#if KOLVANE_WITH_TORCH
    return std::make_unique<ONNModel>(node.N, node.settings().onn_config());
#else
    not_available(node.algorithm());
#endif
}

std::unique_ptr<Model> build_neural_network([[maybe_unused]] const Node& node) {
#if KOLVANE_WITH_TORCH
    return std::make_unique<NNModel>(config::NeuralNetworkConfig(node.settings().nn_config()), node.N);
#else
    not_available(node.algorithm());
#endif
}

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
    {"RCF", F::rcf, build_random_cut_forest},
    {"OVR", F::ensembles, build_single_child_ensemble},
    {"BanditModelSelection", F::ensembles, build_model_selection<false>},
    {"ContextualBanditModelSelection", F::ensembles, build_model_selection<true>},
    {"RandomProjectionEmbedding", F::ensembles, build_random_projection},
    {"RestAPIClient", F::remote, build_rest_client},
    {"LlamaText", F::llama, build_llama_text},
    {"ClipEmbedding", F::llama, build_clip_embedding},
    {"LLAMAEmbedding", F::llama, build_llama_embedding},
    {"EmbeddingModel", F::ensembles, build_embedding_model},
    {"MultinomialNB", F::naive_bayes, build_multinomial_nb},
    {"GaussianNB", F::naive_bayes, build_gaussian_nb},
    {"HoeffdingTreeClassifier", F::hoeffding_tree, build_hoeffding_tree_classifier},
    {"HoeffdingTreeRegressor", F::hoeffding_tree, build_hoeffding_tree_regressor},
    {"AMFClassifier", F::amf, build_amf_classifier},
    {"AMFRegressor", F::amf, build_amf_regressor},
    {"FFMClassifier", F::factorization_machines, build_ffm_classifier},
    {"FFMRegressor", F::factorization_machines, build_ffm_regressor},
    {"SNARIMAX", F::snarimax, build_snarimax},
    {"ONN", F::neural, build_onn},
    {"PreProcessor", F::preprocess, build_preprocessor_node},
    {"Python", F::python_hosted, build_python_model},
    {"PythonEnsembleModel", F::python_hosted, build_python_ensemble},
    {"NeuralNetwork", F::neural, build_neural_network},
    {"ONNX", F::onnx, build_onnx},
    {"LeveragingBaggingClassifier", F::ensembles, build_single_child_ensemble},
    {"HeteroLeveragingBaggingClassifier", F::ensembles, build_hetero_leveraging_bagging},
    {"AdaBoostClassifier", F::ensembles, build_single_child_ensemble},
    {"HeteroAdaBoostClassifier", F::ensembles, build_hetero_adaboost},
    {"SGTClassifier", F::stochastic_gradient_tree, build_sgt_classifier},
    {"SGTRegressor", F::stochastic_gradient_tree, build_sgt_regressor},
    {"RandomSampler", F::ensembles, build_random_sampler},
    {"AdaptiveXGBoost", F::xgboost, build_adaptive_xgboost},
    {"AdaptiveLGBM", F::lightgbm, build_adaptive_lgbm},
    {"GRPCClient", F::remote, build_grpc_client},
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
