#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "algorithms/boosting/windowed_booster.hpp"
#include "common/model.hpp"

// A streaming multiclass classifier over LightGBM boosters, trained on windows
// of buffered records (the scheme of AdaptiveXGBoost, algorithms/boosting/window.hpp).
//
// Every booster is created with `booster_params` (multiclass, learning rate,
// maximum depth, class count, one thread, quiet). A booster that exists goes
// on boosting as LightGBM's continued training does: its trees_per_train new
// iterations are trained by a second booster on the mini-batch, starting from
// the raw scores the booster gives its rows (so they fit what it still gets
// wrong, with no class prior of their own), and the booster's trees are then
// merged in front of them. With `use_updater` its leaf values are first refit
// on the mini-batch (its leaf predictions on the batch, a new booster on the
// batch's data with its trees merged in, refit), and the new iterations go on
// from the refit booster's scores. That works alike for trained, loaded and
// cloned boosters, since no booster outlives the data it was created on in
// use. The booster the mini-batch leaves takes the old one's place when the
// learning step has finished; the old one is only read.
//
// A kept booster holds its trees as its model text loads them (only the new
// trees of a mini-batch go through model text once; the old ones are copied
// tree by tree), so that it saves, predicts and goes on exactly like its
// saved and loaded copy.
//
// Prediction goes through LightGBM's single-row fast path, set up for each
// new main booster. Labels are class numbers in [0, n_classes). Every
// LightGBM call is checked; a failure throws std::runtime_error with the
// library's message.
class AdaptiveLGBM : public ko::Persisted<AdaptiveLGBM, ko::boosting::WindowedBooster> {
public:
    AdaptiveLGBM() = default;
    // Refuses (std::invalid_argument) fewer than 2 classes, a window below 1,
    // no numeric feature, a learning_rate that is not a finite number above 0,
    // fewer than 1 tree per mini-batch, a negative pre_train and settings
    // beyond the limits of algorithms/boosting/settings.hpp (on their own and
    // what they add up to).
    AdaptiveLGBM(int32_t n_classes, int32_t n_numeric, float learning_rate, int32_t max_depth,
                    int32_t max_window_size, int32_t min_window_size, int32_t max_buffer, int32_t pre_train,
                    bool detect_drift, bool use_updater, int32_t trees_per_train);
    // The settings and window, with boosters of their own rebuilt from the
    // model texts of other's.
    AdaptiveLGBM(const AdaptiveLGBM& other);
    AdaptiveLGBM& operator=(const AdaptiveLGBM&) = delete;
    ~AdaptiveLGBM() override;

    void learn_prechecked(const input_data& record) override;
    void predict_prechecked(const input_data& record, output::Output& result) override;
    void serialize_hooks() override;
    void deserialize_hooks() override;
    // The boosters live in library handles that the stored model texts mirror
    // only while saving: they are compared through texts of their current
    // state, the rest as WindowedBooster::same_window says.
    bool operator==(const Model& other) const override;
    // When learning, refuses values beyond +-kMaxLearnedMagnitude (model.hpp).
    void check_record_shape(const record_shape& shape, bool learning) const override;
    void check_label(float label) const override;

    void partial_fit(const std::vector<float>& features, float label);
    // The class probabilities (n_classes zeros without a booster).
    std::vector<double> predict_one_proba(const std::vector<float>& features) const;
    // Iterations of the main booster (0 when absent).
    int32_t boosted_rounds() const;
    // The model text of a booster (empty for none).
    static std::string serializeBooster(void* handle);

    KO_PERSIST_CLASS(AdaptiveLGBM, &AdaptiveLGBM::learning_rate, &AdaptiveLGBM::max_depth,
                     &AdaptiveLGBM::max_window_size, &AdaptiveLGBM::min_window_size,
                     &AdaptiveLGBM::drift_bytes, &AdaptiveLGBM::x_buffer, &AdaptiveLGBM::y_buffer,
                     &AdaptiveLGBM::max_buffer, &AdaptiveLGBM::batch_count, &AdaptiveLGBM::n_classes,
                     &AdaptiveLGBM::detect_drift, &AdaptiveLGBM::use_updater,
                     &AdaptiveLGBM::trees_per_train,
                     &AdaptiveLGBM::pre_train_start, &AdaptiveLGBM::dynamic_window_size,
                     &AdaptiveLGBM::window_size, &AdaptiveLGBM::booster_params,
                     &AdaptiveLGBM::booster_model, &AdaptiveLGBM::temp_booster_model, &AdaptiveLGBM::dims);
    void persist_loaded() const;

    // An owned LightGBM booster handle.
    struct BoosterFree {
        void operator()(void* handle) const;
    };
    using Booster = std::unique_ptr<void, BoosterFree>;

    // The main booster's single-row prediction set-up; null without a booster.
    struct FastConfigFree {
        void operator()(void* handle) const;
    };
    using FastConfig = std::unique_ptr<void, FastConfigFree>;

    // The window scheme's steps (algorithms/boosting/window.hpp). A new main
    // booster comes with its single-row prediction set-up.
    using Prepared = FastConfig;
    Booster trained(void* current, std::span<const float> x, std::span<const float> y) const;
    Booster copied(void* handle) const;
    Prepared prepare(void* main) const;
    int32_t predict_class_with(void* main, const Prepared* prepared, const std::vector<float>& features) const;
    void install(Booster main, Prepared prepared) noexcept;

    // The parameter text every booster is created with.
    std::string booster_params;
    // The boosters' model texts, filled while saving and emptied by the next load.
    std::string booster_model;
    std::string temp_booster_model;

    Booster booster;
    Booster temp_booster;
    FastConfig fast_config;

private:
    void build_fast_config();
    std::vector<double> probabilities(void* fast, const std::vector<float>& features) const;
};
