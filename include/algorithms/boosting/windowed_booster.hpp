#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "algorithms/boosting/window.hpp"
#include "common/drift/base_drift.hpp"
#include "common/model.hpp"
#include "common/owned.hpp"
#include "common/persist/equal.hpp"

namespace ko::boosting {

// The state and settings of the window scheme (window.hpp) that every
// windowed booster keeps, and its drift detector. A booster derives from it
// (through ko::Persisted) and lists these members among its own, each in its
// own stored order, with `dims` last:
//
//     class AdaptiveXGBoost : public ko::Persisted<AdaptiveXGBoost, ko::boosting::WindowedBooster> {
//         KO_PERSIST_CLASS(AdaptiveXGBoost, &AdaptiveXGBoost::learning_rate, ..., &AdaptiveXGBoost::dims);
//     };
//
// The copy is the member-wise one: the detector is cloned. The booster
// handles, and the images that hold them while saving, are the derived
// class's.
class WindowedBooster : public Model {
public:
    // A learn that fills the window trains it, a long step that Ctrl-C ends
    // between two rounds, the booster then as before the learn, wherever it
    // sits in a tree.

    float learning_rate = 0.0f;
    int32_t max_depth = 0;
    int32_t max_window_size = 0;
    int32_t min_window_size = 0;
    // The detector's image, filled while saving and emptied by the next load.
    std::string drift_bytes;
    // The buffered rows (dims.numeric_count values each) and their labels.
    std::vector<float> x_buffer;
    std::vector<float> y_buffer;
    int32_t max_buffer = 0;
    int32_t batch_count = 0;
    int32_t n_classes = 0;
    bool detect_drift = false;
    bool use_updater = false;
    int32_t trees_per_train = 0;
    int32_t pre_train_start = 0;
    int32_t dynamic_window_size = 0;
    int32_t window_size = 0;

    // What one learned record costs, amortised over the windows, in the
    // units of ko::kMaxWorkPerRecord (require_settings); not stored, and 0
    // after a load.
    double learn_work = 0.0;

    // Present exactly when detect_drift is (outside a load).
    ko::Owned<BaseDrift> drift_detector;

    // Whether learning one more record fills the window and so trains it.
    bool next_record_trains() const { return y_buffer.size() + 1 >= static_cast<std::size_t>(window_size); }
    int32_t class_count() const override { return n_classes; }

protected:
    WindowedBooster() = default;
    // Checks the shared settings (require_settings, with the booster's name
    // `who` and what its trees cost), then starts the window at its first
    // size and the detector when detect_drift.
    WindowedBooster(const char* who, int32_t n_classes_, int32_t n_numeric,
                    float learning_rate_, int32_t max_depth_, int32_t max_window_size_, int32_t min_window_size_,
                    int32_t max_buffer_, int32_t pre_train, bool detect_drift_, bool use_updater_,
                    int32_t trees_per_train_, TreeCost cost)
        : learning_rate(learning_rate_),
          max_depth(max_depth_),
          max_window_size(max_window_size_),
          min_window_size(min_window_size_),
          max_buffer(max_buffer_),
          n_classes(n_classes_),
          detect_drift(detect_drift_),
          use_updater(use_updater_),
          trees_per_train(trees_per_train_) {
        learn_work = require_settings(who, n_classes, n_numeric, max_window_size, min_window_size, max_buffer,
                                     pre_train, trees_per_train, cost, use_updater);
        dims.numeric_count = n_numeric;
        pre_train_start = max_buffer - pre_train;
        reset_window_size(*this);
        if (detect_drift) drift_detector = default_detector();
    }

    // Equal settings, window and buffered rows (floats as floats) and equal
    // detectors; the detector's image, which only saving fills, is left out.
    bool same_window(const WindowedBooster& o) const {
        static constexpr auto compared =
            std::tuple{&WindowedBooster::learning_rate,   &WindowedBooster::max_depth,
                       &WindowedBooster::max_window_size, &WindowedBooster::min_window_size,
                       &WindowedBooster::x_buffer,        &WindowedBooster::y_buffer,
                       &WindowedBooster::max_buffer,      &WindowedBooster::batch_count,
                       &WindowedBooster::n_classes,       &WindowedBooster::detect_drift,
                       &WindowedBooster::use_updater,     &WindowedBooster::trees_per_train,
                       &WindowedBooster::pre_train_start, &WindowedBooster::dynamic_window_size,
                       &WindowedBooster::window_size,     &WindowedBooster::drift_detector};
        return std::apply([&](auto... mp) { return (ko::persist::stored_equal(this->*mp, o.*mp) && ...); },
                          compared);
    }
};

}  // namespace ko::boosting
