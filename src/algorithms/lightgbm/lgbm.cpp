#include "algorithms/lightgbm/lgbm.hpp"

#include <LightGBM/c_api.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "algorithms/boosting/window.hpp"
#include "common/interrupt.hpp"
#include "common/library_steps.hpp"
#include "python_host/unlocked_wait.hpp"
#include "model_text.hpp"

namespace {

constexpr const char* kWho = "AdaptiveLGBM";
// A booster without iterations predicts the same for every record: a new
// model must add some (ko::boosting::require_settings), but a stored state of
// a model built without loads.
constexpr int32_t kLoadedMinTreesPerTrain = 0;
constexpr int64_t kFirstSaveBuffer = 1 << 20;
// What a booster costs (ko::boosting::TreeCost), whatever max_depth says: a
// tree has at most 31 leaves (LightGBM's default num_leaves), and building
// the dataset of a mini-batch costs more per value than a tree, and its
// histograms hold some 1 KB per bin. max_depth
// itself is LightGBM's (0 or below: no limit) and changes neither the work
// nor the memory.
// A tree of 31 leaves has 61 nodes; a refit walks a row down one in some
// 60 ns (measured over 2000 rows and 658 trees), counted as 4 units.
constexpr ko::boosting::TreeCost kTreeCost{
    .levels = 1, .setup = 12, .bins = 40, .histograms = true, .nodes = 61, .path = 4};

// Every LightGBM call goes through here: a failure throws the library's message.
void check(int rc) {
    if (rc != 0) throw std::runtime_error(std::string("LightGBM: ") + LGBM_GetLastError());
}

// The mini-batch as a LightGBM dataset, freed when the batch is done.
struct Dataset {
    DatasetHandle handle = nullptr;
    Dataset(std::span<const float> x, std::span<const float> y) {
        const auto nrow = static_cast<int32_t>(y.size());
        const auto ncol = static_cast<int32_t>(x.size() / y.size());
        check(LGBM_DatasetCreateFromMat(x.data(), C_API_DTYPE_FLOAT32, nrow, ncol, 1, "verbosity=-1", nullptr,
                                        &handle));
        check(LGBM_DatasetSetField(handle, "label", y.data(), nrow, C_API_DTYPE_FLOAT32));
    }
    // Boosters created on it from now on start from these raw scores, class
    // by class (the scores of every row for class 0, then for class 1, ...),
    // instead of the class averages.
    void start_from(const std::vector<double>& scores) {
        check(LGBM_DatasetSetField(handle, "init_score", scores.data(), static_cast<int>(scores.size()),
                                   C_API_DTYPE_FLOAT64));
    }
    Dataset(const Dataset&) = delete;
    Dataset& operator=(const Dataset&) = delete;
    ~Dataset() {
        if (handle != nullptr) LGBM_DatasetFree(handle);
    }
};

AdaptiveLGBM::Booster create_booster(const Dataset& data, const std::string& params) {
    BoosterHandle handle = nullptr;
    check(LGBM_BoosterCreate(data.handle, params.c_str(), &handle));
    return AdaptiveLGBM::Booster(handle);
}

// Ctrl-C stops it between two rounds when `model` is the one called.
void update(void* handle, int32_t iterations, const Model* model) {
    for (int32_t i = 0; i < iterations; ++i) {
        ko::interruption_point(model);
        int finished = 0;
        check(LGBM_BoosterUpdateOneIter(handle, &finished));
    }
}

int32_t iterations_of(void* handle) {
    if (handle == nullptr) return 0;
    int it = 0;
    check(LGBM_BoosterGetCurrentIteration(handle, &it));
    return it;
}

AdaptiveLGBM::Booster booster_from(const std::string& text) {
    if (text.empty()) return nullptr;
    int iterations = 0;
    BoosterHandle handle = nullptr;
    check(LGBM_BoosterLoadModelFromString(text.c_str(), &iterations, &handle));
    return AdaptiveLGBM::Booster(handle);
}

// A booster as its model text loads: a tree without splits that LightGBM
// grew keeps statistics its model text drops, so that it would save
// otherwise until it has been through the text once; and it holds nothing of
// the training state or data it was grown with.
AdaptiveLGBM::Booster loaded_form(void* handle) {
    return booster_from(AdaptiveLGBM::serializeBooster(handle));
}

// Rows a prediction over the mini-batch passes down the trees between two
// looks for Ctrl-C: some 1 million row-tree walks, tens of milliseconds.
constexpr int64_t kWalksPerSlice = int64_t{1} << 20;

// Passes the rows of x down `handle`'s `trees` trees for what it predicts
// (`type`, `per_row` values a row) slice by slice, so that Ctrl-C stops a
// long pass when `model` is the one called; take(first, rows, values) gets
// the values of each slice's rows, row-major.
template <class Take>
void predict_slices(void* handle, int type, std::span<const float> x, std::size_t nrow, std::size_t per_row,
                    int64_t trees, const Model* model, Take&& take) {
    const std::size_t ncol = x.size() / nrow;
    const std::size_t slice =
        std::min(nrow, static_cast<std::size_t>(std::max<int64_t>(1, kWalksPerSlice / std::max<int64_t>(trees, 1))));
    std::vector<double> values(slice * per_row);
    for (std::size_t first = 0; first < nrow; first += slice) {
        ko::interruption_point(model);
        const std::size_t rows = std::min(slice, nrow - first);
        int64_t length = 0;
        check(LGBM_BoosterPredictForMat(handle, x.data() + first * ncol, C_API_DTYPE_FLOAT32,
                                        static_cast<int32_t>(rows), static_cast<int32_t>(ncol), 1, type, 0, 0, "",
                                        &length, values.data()));
        take(first, rows, values.data());
    }
}

// The raw scores `handle` gives the rows of x, class by class (the scores of
// every row for class 0, then for class 1, ...), as a dataset's init_score
// takes them.
std::vector<double> raw_scores(void* handle, std::span<const float> x, std::size_t nrow, std::size_t classes,
                               int64_t trees, const Model* model) {
    std::vector<double> scores(nrow * classes);
    predict_slices(handle, C_API_PREDICT_RAW_SCORE, x, nrow, classes, trees, model,
                   [&](std::size_t first, std::size_t rows, const double* values) {
                       for (std::size_t row = 0; row < rows; ++row)
                           for (std::size_t k = 0; k < classes; ++k)
                               scores[k * nrow + first + row] = values[row * classes + k];
                   });
    return scores;
}

// Refits the leaf values of `refit`, which holds the trees of `current`, to
// the rows of x, and returns the raw scores the refit trees give those rows,
// as raw_scores() would. Each row's leaf in every tree is found once, by
// `current` (a refit changes leaf values, not the leaves a row falls in), and
// kept as LightGBM's refit takes it, one int32 a row and tree; the scores are
// the sums of the refit values of those leaves, in the order LightGBM adds
// them (tree by tree from 0.0, each to its class), so they are the same.
std::vector<double> refit_scores(void* refit, void* current, std::span<const float> x, std::size_t nrow,
                                 std::size_t classes, int64_t trees, const Model* model) {
    const auto ntrees = static_cast<std::size_t>(trees);
    std::vector<int32_t> leaves(nrow * ntrees);
    // The largest leaf index each tree gives a row.
    std::vector<int32_t> largest(ntrees, 0);
    predict_slices(current, C_API_PREDICT_LEAF_INDEX, x, nrow, ntrees, trees, model,
                   [&](std::size_t first, std::size_t rows, const double* values) {
                       for (std::size_t row = 0; row < rows; ++row) {
                           int32_t* out = leaves.data() + (first + row) * ntrees;
                           const double* in = values + row * ntrees;
                           for (std::size_t t = 0; t < ntrees; ++t) {
                               out[t] = static_cast<int32_t>(in[t]);
                               largest[t] = std::max(largest[t], out[t]);
                           }
                       }
                   });
    ko::interruption_point(model);
    // (LightGBM refuses a matrix of another tree count.)
    check(LGBM_BoosterRefit(refit, leaves.data(), static_cast<int32_t>(nrow), static_cast<int32_t>(trees)));
    // The refit value of every leaf a row fell in: tree t's leaves from first[t].
    std::vector<std::size_t> first(ntrees + 1, 0);
    for (std::size_t t = 0; t < ntrees; ++t) first[t + 1] = first[t] + static_cast<std::size_t>(largest[t]) + 1;
    std::vector<double> value(first[ntrees]);
    for (std::size_t t = 0; t < ntrees; ++t)
        for (int32_t leaf = 0; leaf <= largest[t]; ++leaf)
            check(LGBM_BoosterGetLeafValue(refit, static_cast<int>(t), leaf,
                                           &value[first[t] + static_cast<std::size_t>(leaf)]));
    std::vector<double> scores(nrow * classes, 0.0);
    const std::size_t slice = std::max<std::size_t>(1, static_cast<std::size_t>(kWalksPerSlice) / ntrees);
    for (std::size_t row = 0; row < nrow; ++row) {
        if (row % slice == 0) ko::interruption_point(model);
        const int32_t* leaf = leaves.data() + row * ntrees;
        for (std::size_t t = 0; t < ntrees; ++t)
            scores[(t % classes) * nrow + row] += value[first[t] + static_cast<std::size_t>(leaf[t])];
    }
    return scores;
}

// The shortest text that reads back to the same float (0.1 gives 0.1, 1 gives 1).
std::string shortest(float x) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
    return std::string(buffer, end);
}

// The parameter text of every booster of a model.
std::string params_for(float learning_rate, int32_t max_depth, int32_t n_classes) {
    return "app=multiclass learning_rate=" + shortest(learning_rate) + " metric=multi_logloss max_depth=" +
           std::to_string(max_depth) + " num_class=" + std::to_string(n_classes) + " num_threads=1 verbosity=-1";
}

}  // namespace

void AdaptiveLGBM::BoosterFree::operator()(void* handle) const {
    if (handle != nullptr) LGBM_BoosterFree(handle);
}

void AdaptiveLGBM::FastConfigFree::operator()(void* handle) const {
    if (handle != nullptr) LGBM_FastConfigFree(handle);
}

std::string AdaptiveLGBM::serializeBooster(void* handle) {
    if (handle == nullptr) return {};
    std::string text(static_cast<std::size_t>(kFirstSaveBuffer), '\0');
    int64_t length = 0;
    check(LGBM_BoosterSaveModelToString(handle, 0, 0, 0, kFirstSaveBuffer, &length, text.data()));
    if (length > kFirstSaveBuffer) {
        text.assign(static_cast<std::size_t>(length), '\0');
        check(LGBM_BoosterSaveModelToString(handle, 0, 0, 0, length, &length, text.data()));
    }
    // The length counts the closing zero.
    text.resize(static_cast<std::size_t>(length > 0 ? length - 1 : 0));
    return text;
}

AdaptiveLGBM::AdaptiveLGBM(int32_t n_classes_, int32_t n_numeric, float learning_rate_, int32_t max_depth_,
                           int32_t max_window_size_, int32_t min_window_size_, int32_t max_buffer_, int32_t pre_train,
                           bool detect_drift_, bool use_updater_, int32_t trees_per_train_)
    : Persisted(kWho, n_classes_, n_numeric, learning_rate_, max_depth_, max_window_size_, min_window_size_,
                max_buffer_, pre_train, detect_drift_, use_updater_, trees_per_train_, kTreeCost) {
    // LightGBM refuses every booster of a rate of 0 or below when it is
    // created; an infinite rate would make every probability NaN.
    if (!(learning_rate > 0.0f && std::isfinite(learning_rate)))
        throw std::invalid_argument("AdaptiveLGBM: learning_rate must be a finite number above 0, got " +
                                    std::to_string(learning_rate));
    booster_params = params_for(learning_rate, max_depth, n_classes);
}

AdaptiveLGBM::AdaptiveLGBM(const AdaptiveLGBM& other)
    : Persisted(other),
      booster_params(other.booster_params),
      booster(copied(other.booster.get())),
      temp_booster(copied(other.temp_booster.get())) {
    build_fast_config();
}

AdaptiveLGBM::~AdaptiveLGBM() = default;

void AdaptiveLGBM::build_fast_config() {
    fast_config.reset();
    fast_config = prepare(booster.get());
}

AdaptiveLGBM::Prepared AdaptiveLGBM::prepare(void* main) const {
    if (main == nullptr) return nullptr;
    FastConfigHandle handle = nullptr;
    check(LGBM_BoosterPredictForMatSingleRowFastInit(main, C_API_PREDICT_NORMAL, 0, 0, C_API_DTYPE_FLOAT32,
                                                     dims.numeric_count, "", &handle));
    return FastConfig(handle);
}

void AdaptiveLGBM::install(Booster main, Prepared prepared) noexcept {
    fast_config = std::move(prepared);
    booster = std::move(main);
}

AdaptiveLGBM::Booster AdaptiveLGBM::copied(void* handle) const { return booster_from(serializeBooster(handle)); }

void AdaptiveLGBM::check_record_shape(const record_shape& shape, bool learning) const {
    Model::check_record_shape(shape, learning);
    // The bins of a window span its values' range in single precision.
    if (learning) refuse_large_values(shape, shape.numeric, kMaxLearnedMagnitude, kWho);
}

void AdaptiveLGBM::check_label(float label) const { ko::boosting::require_class_label(kWho, label, n_classes); }

void AdaptiveLGBM::learn_prechecked(const input_data& record) { partial_fit(record.numeric, record.label); }

void AdaptiveLGBM::predict_prechecked(const input_data& record, output::Output& result) {
    const std::vector<double> p = predict_one_proba(record.numeric);
    result.set_score(p.size() > 1 ? static_cast<float>(p[1]) : 0.0f);
    result.clear_class_probabilities();
    for (double x : p) result.add_class_probabilities(static_cast<float>(x));
    result.set_predicted_class(ko::boosting::first_largest(p));
}

void AdaptiveLGBM::partial_fit(const std::vector<float>& features, float label) {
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

std::vector<double> AdaptiveLGBM::predict_one_proba(const std::vector<float>& features) const {
    return probabilities(fast_config.get(), features);
}

std::vector<double> AdaptiveLGBM::probabilities(void* fast, const std::vector<float>& features) const {
    std::vector<double> out(static_cast<std::size_t>(n_classes), 0.0);
    if (fast == nullptr) return out;
    int64_t length = 0;
    check(LGBM_BoosterPredictForMatSingleRowFast(fast, features.data(), &length, out.data()));
    return out;
}

int32_t AdaptiveLGBM::predict_class_with(void* main, const Prepared* prepared,
                                         const std::vector<float>& features) const {
    if (main == nullptr) return 0;
    return ko::boosting::first_largest(probabilities(prepared ? prepared->get() : fast_config.get(), features));
}

int32_t AdaptiveLGBM::boosted_rounds() const { return iterations_of(booster.get()); }

AdaptiveLGBM::Booster AdaptiveLGBM::trained(void* current, std::span<const float> x,
                                             std::span<const float> y) const {
    Dataset data(x, y);
    const std::size_t nrow = y.size();
    if (current == nullptr) {
        Booster fresh = create_booster(data, booster_params);
        update(fresh.get(), trees_per_train, this);
        return loaded_form(fresh.get());
    }
    // The booster the new iterations go on from: `current` (which stays as
    // it is), or with use_updater a copy of it on this batch's data whose
    // leaf values are refit to the batch.
    void* base = current;
    Booster refit;
    int32_t extra = 0;
    const int32_t it = iterations_of(current);
    const int64_t trees = int64_t{n_classes} * it;
    const auto classes = static_cast<std::size_t>(n_classes);
    // The new iterations fit what the base booster still gets wrong on this
    // batch: they are trained from its raw scores, as the next iterations of
    // the same model (and so without a prior of their own).
    std::vector<double> scores;
    if (use_updater && it > 0) {
        refit = create_booster(data, booster_params);
        check(LGBM_BoosterMerge(refit.get(), current));
        scores = refit_scores(refit.get(), current, x, nrow, classes, trees, this);
        extra = it - iterations_of(refit.get());
        base = refit.get();
    } else {
        scores = raw_scores(base, x, nrow, classes, trees, this);
    }
    data.start_from(scores);
    Booster fresh = create_booster(data, booster_params);
    update(fresh.get(), trees_per_train + std::max(extra, 0), this);
    // The base booster's trees, already in their loaded form, are copied in
    // front of the new ones: only the new trees go through model text.
    Booster next = loaded_form(fresh.get());
    check(LGBM_BoosterMerge(next.get(), base));
    return next;
}

void AdaptiveLGBM::serialize_hooks() {
    booster_model = serializeBooster(booster.get());
    temp_booster_model = serializeBooster(temp_booster.get());
    drift_bytes = drift_detector ? drift_detector->serialize() : std::string();
}

void AdaptiveLGBM::persist_loaded() const {
    ko::boosting::check_loaded_window(*this, kWho, kLoadedMinTreesPerTrain);
    if (!(learning_rate > 0.0f)) throw std::runtime_error("invalid AdaptiveLGBM state: learning_rate not above 0");
    // The boosters it creates must have the model's classes, or predictions
    // would not fit their n_classes values.
    if (booster_params != params_for(learning_rate, max_depth, n_classes))
        throw std::runtime_error("invalid AdaptiveLGBM state: booster_params differ from the model's settings");
}

void AdaptiveLGBM::deserialize_hooks() {
    // A stored model the library refuses is a damaged state.
    ko::boosting::rebuild_loaded([&] {
        if (!drift_bytes.empty()) drift_detector = BaseDrift::deserialize(drift_bytes);
        drift_bytes.clear();
        fast_config.reset();
        for (const std::string* text : {&booster_model, &temp_booster_model})
            if (!text->empty()) ko::lgbm::check_model_text(*text, n_classes, dims.numeric_count);
        booster = booster_from(booster_model);
        temp_booster = booster_from(temp_booster_model);
        booster_model.clear();
        temp_booster_model.clear();
        for (void* handle : {booster.get(), temp_booster.get()}) {
            if (handle == nullptr) continue;
            int classes = 0;
            int features = 0;
            check(LGBM_BoosterGetNumClasses(handle, &classes));
            check(LGBM_BoosterGetNumFeature(handle, &features));
            if (classes != n_classes || features != dims.numeric_count)
                throw std::runtime_error("a booster of another shape");
        }
        build_fast_config();
    });
}

bool AdaptiveLGBM::operator==(const Model& other) const {
    if (typeid(other) != typeid(*this)) return false;
    const auto* o = static_cast<const AdaptiveLGBM*>(&other);
    return same_window(*o) && booster_params == o->booster_params &&
           serializeBooster(booster.get()) == serializeBooster(o->booster.get()) &&
           serializeBooster(temp_booster.get()) == serializeBooster(o->temp_booster.get());
}
