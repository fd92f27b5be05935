#pragma once

// The streaming scheme that the windowed boosters share (AdaptiveXGBoost and
// AdaptiveLGBM): records are buffered, and whenever the buffer holds a full
// window its rows are trained as one mini-batch. Windows start at the minimum
// and double up to the maximum; a drift or the replacement of the main booster
// resets them. From mini-batch `pre_train_start` on a temporary booster trains
// too, and from mini-batch `max_buffer` on it replaces the main one, on every
// mini-batch (the counter never resets).
//
// Header-only: the functions take the booster class, whose state is that of
// WindowedBooster (windowed_booster.hpp), and call back its train_booster /
// swap_boosters / predict_class.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/drift/adwin.hpp"
#include "common/drift/base_drift.hpp"
#include "common/persist/err_code.hpp"

namespace ko::boosting {

// Limits on the settings, checked at construction and again on load: more
// rounds per mini-batch or classes than this are no streaming workload, and
// they would let a damaged state run for hours.
inline constexpr int32_t kMaxClasses = 1 << 12;
inline constexpr int32_t kMaxTreesPerTrain = 1 << 12;
inline constexpr int32_t kMaxWindow = 1 << 22;
inline constexpr int32_t kMaxFeatures = 1 << 20;

// The detector every booster watches its errors with, when drift detection is on.
inline std::unique_ptr<BaseDrift> default_detector() { return std::make_unique<ADWIN>(0.002f, 32, 5, 5, 10); }

// The settings the two boosters share; refused with std::invalid_argument.
// `min_trees_per_train` is the booster's own floor: a LightGBM booster
// without iterations still predicts, an XGBoost booster without rounds does
// not.
inline void require_settings(const char* who, int32_t n_classes, int32_t n_numeric, int32_t max_window_size,
                             int32_t min_window_size, int32_t max_buffer, int32_t pre_train, int32_t trees_per_train,
                             int32_t min_trees_per_train) {
    const std::string name(who);
    auto refuse = [&](const std::string& what) { throw std::invalid_argument(name + ": " + what); };
    if (n_classes < 2 || n_classes > kMaxClasses)
        refuse("n_classes must be in [2, " + std::to_string(kMaxClasses) + "], got " + std::to_string(n_classes));
    if (n_numeric < 1 || n_numeric > kMaxFeatures)
        refuse("needs between 1 and " + std::to_string(kMaxFeatures) + " numeric features, got " +
               std::to_string(n_numeric));
    const int32_t window = min_window_size > 0 ? min_window_size : max_window_size;
    if (window < 1) refuse("the window must hold at least one record (min_window_size or max_window_size >= 1)");
    if (max_window_size > kMaxWindow || min_window_size > kMaxWindow)
        refuse("windows are at most " + std::to_string(kMaxWindow) + " records");
    if (trees_per_train < min_trees_per_train || trees_per_train > kMaxTreesPerTrain)
        refuse("trees_per_train must be in [" + std::to_string(min_trees_per_train) + ", " +
               std::to_string(kMaxTreesPerTrain) + "], got " + std::to_string(trees_per_train));
    const int64_t start = int64_t{max_buffer} - pre_train;
    if (start < std::numeric_limits<int32_t>::min() || start > std::numeric_limits<int32_t>::max())
        refuse("max_buffer - pre_train is out of range");
}

// A label the boosters can learn: a class number in [0, n_classes).
inline void require_class_label(const char* who, float label, int32_t n_classes) {
    if (!(label >= 0.0f && label < static_cast<float>(n_classes) && label == std::floor(label)))
        throw std::invalid_argument(std::string(who) + " learns class labels 0 to " + std::to_string(n_classes - 1) +
                                    ", got " + std::to_string(label));
}

// Runs the rebuild of a loaded booster: whatever the library or a check
// refuses is a damaged state, reported as the loader's error.
template <class F>
void rebuild_loaded(F&& rebuild) {
    try {
        rebuild();
    } catch (const ko::persist::load_error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        ko::persist::fail(struct_pack::err_code::invalid_buffer);
    }
}

template <class M>
void reset_window_size(M& m) {
    const int32_t w = m.min_window_size > 0 ? m.min_window_size : m.max_window_size;
    m.dynamic_window_size = w;
    m.window_size = w;
}

template <class M>
void adjust_window_size(M& m) {
    if (m.dynamic_window_size < m.max_window_size) {
        // Doubling stays below 2^31: the maximum is at most kMaxWindow.
        m.dynamic_window_size *= 2;
        m.window_size = std::min(m.dynamic_window_size, m.max_window_size);
    }
}

// The stored window state a load must refuse (std::runtime_error), because
// training would never empty the buffer or its rows would not line up.
template <class M>
void check_loaded_window(const M& m, const char* who, int32_t min_trees_per_train) {
    const std::string name(who);
    auto bad = [&](const std::string& what) { throw std::runtime_error("invalid " + name + " state: " + what); };
    if (m.window_size < 1 || m.dynamic_window_size < 1) bad("a window below 1");
    if (m.window_size != std::min(m.dynamic_window_size, m.max_window_size) &&
        m.window_size != m.dynamic_window_size)
        bad("the window differs from min(dynamic window, maximum)");
    if (m.window_size > kMaxWindow || m.max_window_size > kMaxWindow || m.min_window_size > kMaxWindow ||
        m.dynamic_window_size > kMaxWindow)
        bad("a window above the limit");
    if (m.batch_count < 0) bad("a negative batch count");
    if (m.n_classes < 2 || m.n_classes > kMaxClasses) bad("n_classes out of range");
    if (m.trees_per_train < min_trees_per_train || m.trees_per_train > kMaxTreesPerTrain)
        bad("trees_per_train out of range");
    const int32_t width = m.get_dimensions().numeric_count;
    if (width < 1 || width > kMaxFeatures) bad("a numeric width out of range");
    if (m.x_buffer.size() != m.y_buffer.size() * static_cast<std::size_t>(width))
        bad("the buffered rows do not match the buffered labels");
    // Training leaves fewer rows than the window; only a drift, which resets
    // the window and keeps the rows, leaves more, and then fewer than the
    // window before the reset, which was at most the largest window.
    if (m.y_buffer.size() >= static_cast<std::size_t>(m.window_size)) {
        const int32_t reset = m.min_window_size > 0 ? m.min_window_size : m.max_window_size;
        const auto largest = static_cast<std::size_t>(std::max(m.max_window_size, reset));
        if (!m.detect_drift || m.window_size != reset || m.dynamic_window_size != reset ||
            m.y_buffer.size() >= largest)
            bad("a full window left in the buffer");
    }
    for (float y : m.y_buffer)
        if (!(y >= 0.0f && y < static_cast<float>(m.n_classes) && y == std::floor(y))) bad("a buffered label out of range");
    if (m.detect_drift != !m.drift_bytes.empty()) bad("the drift detector does not match detect_drift");
}

// One mini-batch of every buffered row; `batch_count` is already counted.
template <class M>
void train_on_mini_batch(M& m) {
    if (m.batch_count >= m.pre_train_start) m.train_booster(m.temp_booster);
    if (m.batch_count < m.max_buffer) {
        m.train_booster(m.booster);
    } else {
        m.swap_boosters();
        reset_window_size(m);
    }
}

// Drops the first `rows` buffered rows of `width` values each.
template <class M>
void drop_rows(M& m, std::size_t rows, std::size_t width) {
    const std::size_t floats = std::min(m.x_buffer.size(), rows * width);
    m.x_buffer.erase(m.x_buffer.begin(), m.x_buffer.begin() + static_cast<std::ptrdiff_t>(floats));
    m.y_buffer.erase(m.y_buffer.begin(), m.y_buffer.begin() + static_cast<std::ptrdiff_t>(std::min(rows, m.y_buffer.size())));
}

// The streaming step: buffer the record, train every full window, then feed
// the drift detector with this record's error.
//
// A window whose training fails (the library refuses its rows) is dropped:
// its rows leave the buffer, the batch count and the window stay as they
// were, and the error goes on to the caller. The boosters keep what the
// failed training left them; rows the library refuses fail as the mini-batch
// is built, before either booster changes. Kept, the rows would fail again
// with every later record, and the buffer would hold a full window, which no
// working model leaves and a load refuses.
template <class M>
void partial_fit(M& m, const std::vector<float>& features, float label) {
    m.x_buffer.insert(m.x_buffer.end(), features.begin(), features.end());
    m.y_buffer.push_back(label);
    while (m.y_buffer.size() >= static_cast<std::size_t>(m.window_size)) {
        const int32_t batches = m.batch_count;
        // The count stops at its largest value; by then every batch swaps anyway.
        if (m.batch_count < std::numeric_limits<int32_t>::max()) ++m.batch_count;
        try {
            train_on_mini_batch(m);
        } catch (...) {
            m.batch_count = batches;
            drop_rows(m, static_cast<std::size_t>(m.window_size), features.size());
            throw;
        }
        drop_rows(m, static_cast<std::size_t>(m.window_size), features.size());
        adjust_window_size(m);
    }
    if (m.detect_drift && m.drift_detector) {
        const int32_t p = m.predict_class(features);
        m.drift_detector->update(static_cast<float>(p) != label ? 1.0f : 0.0f);
        if (m.drift_detector->drift_detected()) reset_window_size(m);
    }
}

// Index of the first largest value (0 for an empty list).
template <class V>
int32_t first_largest(const std::vector<V>& v) {
    int32_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[static_cast<std::size_t>(best)]) best = static_cast<int32_t>(i);
    return best;
}

}  // namespace ko::boosting
