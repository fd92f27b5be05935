#include "algorithms/xgboost/xgboost.hpp"

#include <xgboost/c_api.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "algorithms/boosting/window.hpp"
#include "common/interrupt.hpp"
#include "common/library_steps.hpp"
#include "common/openmp_threads.hpp"
#include "python_host/unlocked_wait.hpp"
#include "stored_image.hpp"

namespace {

constexpr const char* kWho = "AdaptiveXGBoost";
// A booster without rounds has learned no features, and XGBoost refuses to
// predict with it, to save it or to copy it.
constexpr int32_t kMinTreesPerTrain = 1;
// The deepest trees a new model grows. The exact method scans every feature
// of every row once per level, so a round costs up to max_depth passes over
// the mini-batch (the work of a step counts them); boosted trees are shallow
// (6 by default), and no real configuration asks for more than some 20
// levels. A stored state of a deeper model still loads.
constexpr int32_t kMaxDepth = 32;

// What a tree of a new model costs (ko::boosting::TreeCost): a pass over the
// rows per level; a tree of max_depth levels has up to 2^(max_depth + 1) - 1
// nodes. max_depth is refused (std::invalid_argument) outside
// [1, kMaxDepth] before the other settings are looked at, since the work of a
// step counts it.
ko::boosting::TreeCost tree_cost(int32_t max_depth) {
    if (max_depth < 1 || max_depth > kMaxDepth)
        throw std::invalid_argument(std::string(kWho) + ": max_depth must be in [1, " + std::to_string(kMaxDepth) +
                                    "], got " + std::to_string(max_depth));
    return {.levels = max_depth,
            .setup = 0,
            .bins = 0,
            .histograms = false,
            .nodes = (int64_t{2} << max_depth) - 1,
            .path = max_depth};
}

// The booster settings that XGBoost refuses when the first mini-batch trains
// (a negative eta, a depth below 0) or that the exact tree method cannot
// grow (no depth limit); NaN would make every margin NaN. A new model also
// needs a finite eta above 0: with 0 its trees add nothing, and it never
// learns (a stored state may hold 0, and loads). Empty when the settings can
// work.
std::string booster_settings_fault(float learning_rate, int32_t max_depth, bool building) {
    if (building && !(learning_rate > 0.0f && std::isfinite(learning_rate)))
        return "learning_rate must be a finite number above 0, got " + std::to_string(learning_rate);
    if (!(learning_rate >= 0.0f)) return "learning_rate must be 0 or more, got " + std::to_string(learning_rate);
    if (max_depth < 1) return "max_depth must be at least 1, got " + std::to_string(max_depth);
    return {};
}

// The library's thread count for a call that does work. Reading a booster's
// image runs its loops on the OpenMP count of the calling thread, not on the
// booster's "nthread": each such call runs on one thread, like the booster.
struct OneThread : ko::OpenMPThreads {
    OneThread() : ko::OpenMPThreads(1) {}
};

// Every XGBoost call goes through here: a failure throws the library's message.
void check(int rc) {
    if (rc != 0) throw std::runtime_error(std::string("XGBoost: ") + XGBGetLastError());
}

// An owned matrix, freed when the mini-batch is done.
struct Matrix {
    DMatrixHandle handle = nullptr;
    ~Matrix() {
        if (handle != nullptr) XGDMatrixFree(handle);
    }
};

// The booster's serialisation image; empty for no booster.
std::string image_of(void* handle) {
    if (handle == nullptr) return {};
    OneThread one;
    bst_ulong length = 0;
    const char* data = nullptr;
    check(XGBoosterSerializeToBuffer(handle, &length, &data));
    return std::string(data, static_cast<std::size_t>(length));
}

// The settings every booster trains with after its first round: exact trees,
// grown and pruned (a booster that has refreshed trees, or that was loaded,
// would otherwise keep the refresh updater or pick another tree method).
void set_growth(void* handle) {
    check(XGBoosterSetParam(handle, "verbosity", "0"));
    check(XGBoosterSetParam(handle, "process_type", "default"));
    check(XGBoosterSetParam(handle, "tree_method", "exact"));
    check(XGBoosterSetParam(handle, "updater", "grow_colmaker,prune"));
}

// A new booster rebuilt from an image (none for an empty image), without
// its parameters yet.
AdaptiveXGBoost::Booster booster_from(const std::string& image) {
    if (image.empty()) return nullptr;
    OneThread one;
    BoosterHandle handle = nullptr;
    check(XGBoosterCreate(nullptr, 0, &handle));
    AdaptiveXGBoost::Booster owned(handle);
    check(XGBoosterUnserializeFromBuffer(handle, image.data(), static_cast<bst_ulong>(image.size())));
    return owned;
}

int32_t rounds_of(void* handle) {
    if (handle == nullptr) return 0;
    int rounds = 0;
    check(XGBoosterBoostedRounds(handle, &rounds));
    return rounds;
}

}  // namespace

void AdaptiveXGBoost::BoosterFree::operator()(void* handle) const {
    if (handle != nullptr) XGBoosterFree(handle);
}

AdaptiveXGBoost::AdaptiveXGBoost(int32_t n_classes_, int32_t n_numeric, float learning_rate_, int32_t max_depth_,
                                 int32_t max_window_size_, int32_t min_window_size_, int32_t max_buffer_,
                                 int32_t pre_train, bool detect_drift_, bool use_updater_, int32_t trees_per_train_,
                                 float percent_update_trees_)
    : Persisted(kWho, n_classes_, n_numeric, learning_rate_, max_depth_, max_window_size_, min_window_size_,
                max_buffer_, pre_train, detect_drift_, use_updater_, trees_per_train_, tree_cost(max_depth_)),
      percent_update_trees(percent_update_trees_) {
    if (const std::string fault = booster_settings_fault(learning_rate, max_depth, true); !fault.empty())
        throw std::invalid_argument(std::string(kWho) + ": " + fault);
    if (!(percent_update_trees >= 0.0f && percent_update_trees <= 1.0f))
        throw std::invalid_argument("AdaptiveXGBoost: percent_update_trees must be in [0, 1], got " +
                                    std::to_string(percent_update_trees));
}

AdaptiveXGBoost::AdaptiveXGBoost(const AdaptiveXGBoost& other)
    : Persisted(other),
      percent_update_trees(other.percent_update_trees),
      booster(reloaded(other.booster.get())),
      temp_booster(reloaded(other.temp_booster.get())) {}

AdaptiveXGBoost::Booster AdaptiveXGBoost::reloaded(void* handle) const { return with_params(booster_from(image_of(handle))); }

// An image carries the trees and the learner's state, but the parameters set
// on a booster are not all in it (the tree updaters come back with their
// defaults): every booster rebuilt from an image gets them again.
AdaptiveXGBoost::Booster AdaptiveXGBoost::with_params(Booster handle) const {
    if (handle) set_booster_params(handle.get());
    return handle;
}

AdaptiveXGBoost::~AdaptiveXGBoost() = default;

void AdaptiveXGBoost::check_record_shape(const record_shape& shape, bool learning) const {
    Model::check_record_shape(shape, learning);
    // A mini-batch with an infinite value is refused by XGBoost when it is
    // built; prediction compares such a value with the split values as it is.
    if (!learning) return;
    refuse_values(shape, shape.numeric, refused_values::infinite, kWho);
    // The library's sums of gradients over a window are single precision.
    refuse_large_values(shape, shape.numeric, kMaxLearnedMagnitude, kWho);
}

void AdaptiveXGBoost::check_label(float label) const { ko::boosting::require_class_label(kWho, label, n_classes); }

void AdaptiveXGBoost::learn_prechecked(const input_data& record) { partial_fit(record.numeric, record.label); }

void AdaptiveXGBoost::predict_prechecked(const input_data& record, output::Output& result) {
    const std::vector<float> margins = predict_one_proba(record.numeric);
    // Margins become probabilities, so that meta-models can average them.
    std::vector<float> p(margins.size(), 0.0f);
    if (booster) {
        float top = margins.empty() ? 0.0f : margins.front();
        for (float m : margins) top = std::max(top, m);
        double total = 0.0;
        for (std::size_t i = 0; i < margins.size(); ++i) total += std::exp(static_cast<double>(margins[i] - top));
        for (std::size_t i = 0; i < margins.size(); ++i)
            p[i] = static_cast<float>(std::exp(static_cast<double>(margins[i] - top)) / total);
    }
    result.set_score(p.size() > 1 ? p[1] : 0.0f);
    result.clear_class_probabilities();
    for (float x : p) result.add_class_probabilities(x);
    result.set_predicted_class(ko::boosting::first_largest(margins));
}

void AdaptiveXGBoost::partial_fit(const std::vector<float>& features, float label) {
    // Training a window may take minutes: the process's other Python threads
    // run meanwhile (the model's gate keeps other calls of it out), and
    // Ctrl-C still stops it between two rounds. As the program ends, the
    // step stops between two rounds for good (common/library_steps.hpp).
    std::optional<ko::python::UnlockedWait> unlocked;
    std::optional<ko::library_step> in_library;
    if (next_record_trains()) {
        unlocked.emplace();
        in_library.emplace();
    }
    ko::boosting::partial_fit(*this, features, label);
}

std::vector<float> AdaptiveXGBoost::predict_one_proba(const std::vector<float>& features) const {
    return margins(booster.get(), features);
}

std::vector<float> AdaptiveXGBoost::margins(void* handle, const std::vector<float>& features) const {
    std::vector<float> out(static_cast<std::size_t>(n_classes), 0.0f);
    if (handle == nullptr) return out;
    OneThread one;
    const std::string values = "{\"data\": [" + std::to_string(reinterpret_cast<std::uintptr_t>(features.data())) +
                               ", true], \"shape\": [1, " + std::to_string(features.size()) +
                               "], \"typestr\": \"<f4\", \"version\": 3}";
    static constexpr const char* kConfig =
        "{\"type\": 1, \"iteration_begin\": 0, \"iteration_end\": 0, \"strict_shape\": true, \"cache_id\": 0, "
        "\"missing\": NaN}";
    const bst_ulong* shape = nullptr;
    bst_ulong dimension = 0;
    const float* result = nullptr;
    check(XGBoosterPredictFromDense(handle, values.c_str(), kConfig, nullptr, &shape, &dimension, &result));
    bst_ulong count = dimension == 0 ? 0 : 1;
    for (bst_ulong i = 0; i < dimension; ++i) count *= shape[i];
    if (count < static_cast<bst_ulong>(n_classes))
        throw std::runtime_error("AdaptiveXGBoost: the booster gives " + std::to_string(count) +
                                 " margins for " + std::to_string(n_classes) + " classes");
    std::copy(result, result + n_classes, out.begin());
    return out;
}

int32_t AdaptiveXGBoost::predict_class_with(void* main, const Prepared*, const std::vector<float>& features) const {
    if (main == nullptr) return 0;
    return ko::boosting::first_largest(margins(main, features));
}

int32_t AdaptiveXGBoost::boosted_rounds() const { return rounds_of(booster.get()); }

std::string AdaptiveXGBoost::dump_trees() const {
    if (!booster) return {};
    OneThread one;
    bst_ulong count = 0;
    const char** trees = nullptr;
    check(XGBoosterDumpModelEx(booster.get(), "", 0, "text", &count, &trees));
    std::string out;
    for (bst_ulong i = 0; i < count; ++i) out += std::string("booster[") + std::to_string(i) + "]:\n" + trees[i];
    return out;
}

void AdaptiveXGBoost::set_booster_params(void* handle) const {
    char eta[64];
    std::snprintf(eta, sizeof eta, "%f", static_cast<double>(learning_rate));
    check(XGBoosterSetParam(handle, "objective", "multi:softmax"));
    check(XGBoosterSetParam(handle, "eta", eta));
    check(XGBoosterSetParam(handle, "eval_metric", "mlogloss"));
    check(XGBoosterSetParam(handle, "max_depth", std::to_string(max_depth).c_str()));
    check(XGBoosterSetParam(handle, "num_class", std::to_string(n_classes).c_str()));
    check(XGBoosterSetParam(handle, "nthread", "1"));
    set_growth(handle);
}

AdaptiveXGBoost::Booster AdaptiveXGBoost::trained(void* current, std::span<const float> x,
                                                   std::span<const float> y) const {
    OneThread one;
    const auto nrow = static_cast<bst_ulong>(y.size());
    const auto ncol = static_cast<bst_ulong>(x.size() / y.size());
    Matrix matrix;
    // Missing values are NaN, as in prediction; one thread, like the booster.
    check(XGDMatrixCreateFromMat_omp(x.data(), nrow, ncol, std::numeric_limits<float>::quiet_NaN(), &matrix.handle,
                                     1));
    check(XGDMatrixSetFloatInfo(matrix.handle, "label", y.data(), nrow));
    if (current == nullptr) {
        BoosterHandle created = nullptr;
        check(XGBoosterCreate(&matrix.handle, 1, &created));
        Booster fresh(created);
        set_booster_params(created);
        for (int32_t i = 0; i < trees_per_train; ++i) {
            ko::interruption_point(this);
            check(XGBoosterUpdateOneIter(created, i, matrix.handle));
        }
        return fresh;
    }
    // A copy learns; the booster it came from stays as it is.
    Booster handle = reloaded(current);
    int32_t extra = 0;
    if (use_updater) {
        const int32_t rounds = rounds_of(handle.get());
        const auto k = static_cast<int32_t>(static_cast<float>(rounds) * percent_update_trees);
        check(XGBoosterSetParam(handle.get(), "process_type", "update"));
        check(XGBoosterSetParam(handle.get(), "updater", "refresh"));
        for (int32_t i = 0; i < k; ++i) {
            ko::interruption_point(this);
            check(XGBoosterUpdateOneIter(handle.get(), i, matrix.handle));
        }
        // The refreshed booster, reloaded from its own image: the update queue
        // and the round count of the refresh are left behind, the trees stay.
        handle = reloaded(handle.get());
        extra = rounds - rounds_of(handle.get());
    }
    const int32_t rounds = trees_per_train + std::max(extra, 0);
    for (int32_t i = 0; i < rounds; ++i) {
        ko::interruption_point(this);
        check(XGBoosterUpdateOneIter(handle.get(), i, matrix.handle));
    }
    return handle;
}

void AdaptiveXGBoost::serialize_hooks() {
    booster_bytes = image_of(booster.get());
    temp_booster_bytes = image_of(temp_booster.get());
    drift_bytes = drift_detector ? drift_detector->serialize() : std::string();
}

void AdaptiveXGBoost::persist_loaded() const {
    ko::boosting::check_loaded_window(*this, kWho, kMinTreesPerTrain);
    if (const std::string fault = booster_settings_fault(learning_rate, max_depth, false); !fault.empty())
        throw std::runtime_error("invalid AdaptiveXGBoost state: " + fault);
    if (!(percent_update_trees >= 0.0f && percent_update_trees <= 1.0f))
        throw std::runtime_error("invalid AdaptiveXGBoost state: percent_update_trees outside [0, 1]");
}

void AdaptiveXGBoost::deserialize_hooks() {
    // A stored image the library refuses is a damaged state.
    ko::boosting::rebuild_loaded([&] {
        if (!drift_bytes.empty()) drift_detector = BaseDrift::deserialize(drift_bytes);
        drift_bytes.clear();
        for (const std::string* image : {&booster_bytes, &temp_booster_bytes})
            if (!image->empty()) ko::xgb::check_image(*image, n_classes, dims.numeric_count);
        booster = with_params(booster_from(booster_bytes));
        temp_booster = with_params(booster_from(temp_booster_bytes));
        booster_bytes.clear();
        temp_booster_bytes.clear();
        for (void* handle : {booster.get(), temp_booster.get()}) {
            if (handle == nullptr) continue;
            bst_ulong features = 0;
            check(XGBoosterGetNumFeature(handle, &features));
            if (features != static_cast<bst_ulong>(dims.numeric_count))
                throw std::runtime_error("a booster of another width");
        }
    });
}

bool AdaptiveXGBoost::operator==(const Model& other) const {
    if (typeid(other) != typeid(*this)) return false;
    const auto* o = static_cast<const AdaptiveXGBoost*>(&other);
    return same_window(*o) && percent_update_trees == o->percent_update_trees &&
           image_of(booster.get()) == image_of(o->booster.get()) &&
           image_of(temp_booster.get()) == image_of(o->temp_booster.get());
}
