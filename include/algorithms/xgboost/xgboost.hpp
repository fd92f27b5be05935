#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/boosting/windowed_booster.hpp"
#include "common/model.hpp"

// A streaming multiclass classifier over XGBoost boosters, trained on windows
// of buffered records (see algorithms/boosting/window.hpp for the window scheme).
//
// Boosters use objective multi:softmax, eta, max_depth and num_class from the
// settings, one thread, the exact tree method and the updater
// "grow_colmaker,prune". With `use_updater`, each mini-batch first refreshes
// the statistics of the first rows x percent_update_trees rounds of the
// booster, then adds trees_per_train rounds. Each mini-batch trains a copy of
// the booster, which takes its place when the learning step has finished.
//
// Features may be NaN (missing), in training as in prediction. An infinite
// feature is refused (std::invalid_argument) by learning, before anything
// changes: XGBoost trains on no infinite value, and taking one in another
// form (as missing, or clipped to the largest float) would learn a record the
// caller did not give. Prediction takes it: an infinity compares as beyond
// every split value. Labels are class numbers in [0, n_classes). Every
// XGBoost call is checked; a failure throws std::runtime_error with the
// library's message (a window that fails to train is dropped, see
// algorithms/boosting/window.hpp).
class AdaptiveXGBoost : public ko::Persisted<AdaptiveXGBoost, ko::boosting::WindowedBooster> {
public:
    AdaptiveXGBoost() = default;
    // Refuses (std::invalid_argument) fewer than 2 classes, a window below 1,
    // no numeric feature, a learning_rate that is not a finite number above 0,
    // a max_depth outside [1, 32], fewer than 1 tree per mini-batch, a
    // negative pre_train, a percent_update_trees outside [0, 1] and settings
    // beyond the limits of algorithms/boosting/settings.hpp (on their own and
    // what they add up to).
    AdaptiveXGBoost(int32_t n_classes, int32_t n_numeric, float learning_rate, int32_t max_depth,
                    int32_t max_window_size, int32_t min_window_size, int32_t max_buffer, int32_t pre_train,
                    bool detect_drift, bool use_updater, int32_t trees_per_train, float percent_update_trees);
    // The settings and window, with boosters of their own rebuilt from the
    // images of other's.
    AdaptiveXGBoost(const AdaptiveXGBoost& other);
    AdaptiveXGBoost& operator=(const AdaptiveXGBoost&) = delete;
    ~AdaptiveXGBoost() override;

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    void serialize_hooks() override;
    void deserialize_hooks() override;
    // The boosters live in library handles that the stored images mirror only
    // while saving: they are compared through images of their current state,
    // the rest as WindowedBooster::same_window says.
    bool operator==(const Model& other) const override;
    void check_record_shape(const record_shape& shape, bool learning) const override;
    void check_label(float label) const override;

    void partial_fit(const std::vector<float>& features, float label);
    // The booster's raw per-class margins (n_classes zeros without a booster).
    std::vector<float> predict_one_proba(const std::vector<float>& features) const;
    // Rounds boosted by the main booster (0 when absent).
    int32_t boosted_rounds() const;
    // The main booster's trees as text (empty without a booster).
    std::string dump_trees() const;

    KO_PERSIST_CLASS(AdaptiveXGBoost, &AdaptiveXGBoost::learning_rate, &AdaptiveXGBoost::max_depth,
                     &AdaptiveXGBoost::max_window_size, &AdaptiveXGBoost::min_window_size,
                     &AdaptiveXGBoost::drift_bytes, &AdaptiveXGBoost::x_buffer, &AdaptiveXGBoost::y_buffer,
                     &AdaptiveXGBoost::max_buffer, &AdaptiveXGBoost::batch_count, &AdaptiveXGBoost::n_classes,
                     &AdaptiveXGBoost::detect_drift, &AdaptiveXGBoost::use_updater,
                     &AdaptiveXGBoost::trees_per_train, &AdaptiveXGBoost::percent_update_trees,
                     &AdaptiveXGBoost::pre_train_start, &AdaptiveXGBoost::dynamic_window_size,
                     &AdaptiveXGBoost::window_size, &AdaptiveXGBoost::booster_bytes,
                     &AdaptiveXGBoost::temp_booster_bytes, &AdaptiveXGBoost::dims);
    void persist_loaded() const;

    // An owned XGBoost booster handle.
    struct BoosterFree {
        void operator()(void* handle) const;
    };
    using Booster = std::unique_ptr<void, BoosterFree>;

    // The window scheme's steps (algorithms/boosting/window.hpp). A booster
    // predicts straight from its handle: it needs nothing prepared.
    struct Prepared {};
    Booster trained(void* current, std::span<const float> x, std::span<const float> y) const;
    Booster copied(void* handle) const { return reloaded(handle); }
    Prepared prepare(void*) const { return {}; }
    int32_t predict_class_with(void* main, const Prepared*, const std::vector<float>& features) const;
    void install(Booster main, Prepared) noexcept { booster = std::move(main); }

    float percent_update_trees = 0.0f;
    // The boosters' images, filled while saving and emptied by the next load.
    std::string booster_bytes;
    std::string temp_booster_bytes;

    Booster booster;
    Booster temp_booster;

private:
    void set_booster_params(void* handle) const;
    Booster with_params(Booster handle) const;
    Booster reloaded(void* handle) const;
    std::vector<float> margins(void* handle, const std::vector<float>& features) const;
};
