#pragma once

// Every persisted class of every hierarchy, one list per hierarchy. The
// registries that loading searches and the contract tests both derive from
// these lists, so a class joins the engine by joining its list here.

#include "algorithms/factorization_machines/ffm.hpp"
#include "algorithms/amf/amf.hpp"
#include "algorithms/bandits/bandit.hpp"
#include "algorithms/bandits/banditmodelselection.hpp"
#include "algorithms/bandits/contextualbandit.hpp"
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
#include "algorithms/remote/grpc_client.hpp"
#include "algorithms/remote/restapiclient.hpp"
#include "common/drift/adwin.hpp"
#include "common/drift/ddm.hpp"
#include "common/drift/eddm.hpp"
#include "common/drift/fhddm.hpp"
#include "common/drift/hddm_a.hpp"
#include "common/drift/hddm_w.hpp"
#include "common/metrics/windowed_accuracy.hpp"
#include "common/metrics/windowed_auc.hpp"
#include "common/metrics/windowed_error.hpp"
#include "common/persist/registry.hpp"
#include "preprocess/binary.hpp"
#include "preprocess/frequency.hpp"
#include "preprocess/image.hpp"
#include "preprocess/label.hpp"
#include "preprocess/minmax.hpp"
#include "preprocess/normal.hpp"
#include "preprocess/onehot.hpp"
#include "preprocess/pca.hpp"
#include "preprocess/preprocessor.hpp"
#include "preprocess/robust.hpp"
#include "preprocess/target.hpp"

// The classes of families behind an engine option, listed when the option is
// on (the catalogue and the programs that link it see each option as 0 or 1).
#if KOLVANE_WITH_XGBOOST
#include "algorithms/xgboost/xgboost.hpp"
#define KOLVANE_XGBOOST_MODELS , AdaptiveXGBoost
#else
#define KOLVANE_XGBOOST_MODELS
#endif
#if KOLVANE_WITH_LIGHTGBM
#include "algorithms/lgbm/lgbm.hpp"
#define KOLVANE_LIGHTGBM_MODELS , AdaptiveLGBM
#else
#define KOLVANE_LIGHTGBM_MODELS
#endif
#if KOLVANE_WITH_TORCH
#include "algorithms/neural/nn.hpp"
#include "algorithms/neural/onn.hpp"
#define KOLVANE_NEURAL_MODELS , ONNModel, NNModel
#else
#define KOLVANE_NEURAL_MODELS
#endif
#if KOLVANE_WITH_PYTHON_MODELS
#include "algorithms/python_hosted/python_ensemble_model.hpp"
#include "algorithms/python_hosted/python_model.hpp"
#define KOLVANE_PYTHON_MODELS , PythonModel, PythonEnsembleModel
#else
#define KOLVANE_PYTHON_MODELS
#endif
#if KOLVANE_WITH_LLAMA
#include "preprocess/LlamaCpp/clip_embedding.hpp"
#include "preprocess/LlamaCpp/llama_cpp.hpp"
#include "preprocess/LlamaCpp/llama_cpp_text.hpp"
#define KOLVANE_LLAMA_MODEL_CLASSES , LlamaEmbedding, LlamaText, ClipEmbedding
#define KOLVANE_LLAMA_PREPROCESSOR_CLASSES , LlamaPreprocessor, LlamaTextPreprocess, ClipEmbeddingPreprocessor
#else
#define KOLVANE_LLAMA_MODEL_CLASSES
#define KOLVANE_LLAMA_PREPROCESSOR_CLASSES
#endif
#if KOLVANE_WITH_ONNXRUNTIME
#include "algorithms/onnx/onnx.hpp"
#define KOLVANE_ONNX_MODELS , ONNXModel
#else
#define KOLVANE_ONNX_MODELS
#endif

namespace ko::catalogue {

// In the order of the stored-id table.
using ModelClasses =
    ko::persist::class_list<HalfSpaceTrees, HoeffdingTreeClassifier, HoeffdingTreeRegressor, AMFClassifier,
                            AMFRegressor, RandomCutForest, MultinomialNB, GaussianNB, FFMRegressor, FFMClassifier,
                            MStream, SNARIMAX, SGTClassifier, SGTRegressor, BanditModelSelection, PreProcessorModel,
                            ContextualBanditModelSelection, AdaBoostClassifier, HeteroAdaBoostClassifier,
                            LeveragingBaggingClassifier, HeteroLeveragingBaggingClassifier, OVR, RandomUnderSampler,
                            RandomOverSampler, RandomSampler, EmbeddingModel, GaussianRandomProjection,
                            SparseRandomProjection, RestAPIClient, GRPCClient KOLVANE_XGBOOST_MODELS KOLVANE_LIGHTGBM_MODELS
                                KOLVANE_NEURAL_MODELS KOLVANE_LLAMA_MODEL_CLASSES
                                KOLVANE_PYTHON_MODELS KOLVANE_ONNX_MODELS>;

using PreProcessorClasses = ko::persist::class_list<Binary, Frequency, MinMaxScaler, NormalScaler, RobustScaler, Target,
                                                    Label, OneHot, PCA, ImageToNumeric KOLVANE_LLAMA_PREPROCESSOR_CLASSES>;

using MetricClasses =
    ko::persist::class_list<ko::algo::metrics::WindowedAccuracy, ko::algo::metrics::WindowedRMSE,
                            ko::algo::metrics::WindowedMAE, ko::algo::metrics::WindowedMSE,
                            ko::algo::metrics::WindowedAUC>;

using DriftClasses = ko::persist::class_list<ADWIN, DDM, EDDM, FHDDM, HDDM_A, HDDM_W>;

using BanditClasses = ko::persist::class_list<EpsGreedy, GaussianTS, UCB>;

using ContextualBanditClasses = ko::persist::class_list<LinTS, LinUCB>;

}  // namespace ko::catalogue
