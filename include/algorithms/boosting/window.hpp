#pragma once

// The streaming scheme that the windowed boosters share (AdaptiveXGBoost and
// AdaptiveLGBM): records are buffered, and whenever the buffer holds a full
// window its rows are trained as one mini-batch. Windows start at the minimum
// and double up to the maximum; a drift or the replacement of the main booster
// resets them. From mini-batch `pre_train_start` on a temporary booster trains
// too, and at mini-batch `max_buffer` it replaces the main one; the count of
// mini-batches then starts again, so the booster that took over goes on
// learning until the next replacement, `max_buffer` mini-batches later.
//
// A learning step is whole or nothing: every window is trained on boosters of
// its own (the model's are only read), and the new boosters, counts and
// buffer are taken over when the whole step has finished. A step stopped
// midway (Ctrl-C, or memory that ran out) leaves the model as it was.
//
// Header-only: the functions take the booster class, whose state is that of
// WindowedBooster (windowed_booster.hpp). It provides
//
//     using Booster = std::unique_ptr<void, ...>;   // an owned library handle
//     struct Prepared;                              // what a new main booster needs to predict
//     Booster trained(void* current, std::span<const float> x, std::span<const float> y) const;
//         // a new booster: `current` (null: none) with the rows of x (one label of y each) learned
//     Booster copied(void* handle) const;           // a new booster equal to `handle`
//     Prepared prepare(void* main) const;           // for a new main booster
//     int32_t predict_class_with(void* main, const Prepared* prepared, const std::vector<float>& x) const;
//     void install(Booster main, Prepared prepared) noexcept;   // the new main booster
//     Booster temp_booster, booster;

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/boosting/settings.hpp"
#include "common/drift/adwin.hpp"
#include "common/drift/base_drift.hpp"
#include "common/persist/err_code.hpp"

namespace ko::boosting {

// The detector every booster watches its errors with, when drift detection is on.
inline std::unique_ptr<BaseDrift> default_detector() { return std::make_unique<ADWIN>(0.002f, 32, 5, 5, 10); }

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

// A booster a step has built, aside from the model: until it is replaced,
// the slot stands for the model's own booster.
template <class Booster>
struct Slot {
    Booster owned;
    bool replaced = false;

    void* get(const Booster& model_side) const { return replaced ? owned.get() : model_side.get(); }
    void replace(Booster b) noexcept {
        owned = std::move(b);
        replaced = true;
    }
};

// A learning step's state, built aside and taken over at its end.
template <class M>
struct Step {
    Slot<typename M::Booster> main, temp;
    int32_t batch_count = 0;
    int32_t dynamic_window_size = 0;
    int32_t window_size = 0;
    std::size_t trained_rows = 0;  // rows that leave the buffer at the end
};

// One mini-batch of the rows x and y; the step's batch count is already
// counted. The model's boosters and the step's are only read: the new ones
// replace the step's when all of them are built.
template <class M>
void train_on_mini_batch(const M& m, Step<M>& s, std::span<const float> x, std::span<const float> y) {
    using Booster = typename M::Booster;
    Slot<Booster> main, temp;
    if (s.batch_count >= m.pre_train_start) temp.replace(m.trained(s.temp.get(m.temp_booster), x, y));
    if (s.batch_count < m.max_buffer) {
        main.replace(m.trained(s.main.get(m.booster), x, y));
    } else {
        // The temporary booster takes over, and the count starts again.
        if (!temp.replaced && !s.temp.replaced) temp.replace(m.copied(m.temp_booster.get()));
        main.replace(std::move(temp.replaced ? temp.owned : s.temp.owned));
        temp.replace(nullptr);
        s.batch_count = 0;
        const int32_t w = m.min_window_size > 0 ? m.min_window_size : m.max_window_size;
        s.dynamic_window_size = w;
        s.window_size = w;
    }
    if (temp.replaced) s.temp = std::move(temp);
    if (main.replaced) s.main = std::move(main);
}

// Drops the first `rows` buffered rows of `width` values each.
template <class M>
void drop_rows(M& m, std::size_t rows, std::size_t width) noexcept {
    const std::size_t floats = std::min(m.x_buffer.size(), rows * width);
    m.x_buffer.erase(m.x_buffer.begin(), m.x_buffer.begin() + static_cast<std::ptrdiff_t>(floats));
    m.y_buffer.erase(m.y_buffer.begin(), m.y_buffer.begin() + static_cast<std::ptrdiff_t>(std::min(rows, m.y_buffer.size())));
}

// The streaming step: buffer the record, train every full window, then feed
// the drift detector with this record's error (predicted by the boosters the
// step leaves).
//
// The step is built aside (Step) and taken over at the end, so that one
// stopped midway leaves the model as it was: Ctrl-C between two rounds
// (ko::interrupted) or memory that ran out (std::bad_alloc) rethrow with the
// model untouched, and the record can be learned again. A record that trains
// a window is buffered aside too, with a copy of the buffer (once a window):
// a thread stopped for good between two rounds as the process ends
// (common/stopped_threads.hpp) does not unwind, and must leave the model as
// it was without anything put back.
//
// A window the library refuses to train is dropped instead: its rows leave
// the buffer, the batch count and the window stay as they were, what the
// windows before it built is kept, and the error goes on to the caller. Kept,
// the rows would fail again with every later record, and the buffer would
// hold a full window, which no working model leaves and a load refuses.
template <class M>
void partial_fit(M& m, const std::vector<float>& features, float label) {
    const std::size_t width = features.size();
    const std::size_t x_before = m.x_buffer.size(), y_before = m.y_buffer.size();
    Step<M> s;
    s.batch_count = m.batch_count;
    s.dynamic_window_size = m.dynamic_window_size;
    s.window_size = m.window_size;
    std::exception_ptr refused;
    std::optional<typename M::Prepared> prepared;
    int32_t predicted = 0;
    // The buffer with the record: the model's own when no window trains
    // (nothing stops then), otherwise a copy.
    const bool aside = m.next_record_trains();
    std::vector<float> x_aside, y_aside;
    if (aside) {
        x_aside.reserve(x_before + width);
        x_aside.assign(m.x_buffer.begin(), m.x_buffer.end());
        y_aside.reserve(y_before + 1);
        y_aside.assign(m.y_buffer.begin(), m.y_buffer.end());
    }
    std::vector<float>& xs = aside ? x_aside : m.x_buffer;
    std::vector<float>& ys = aside ? y_aside : m.y_buffer;
    xs.insert(xs.end(), features.begin(), features.end());
    try {
        ys.push_back(label);
        const std::size_t rows = ys.size();
        while (rows - s.trained_rows >= static_cast<std::size_t>(s.window_size)) {
            const int32_t batches = s.batch_count;
            // The count stops at its largest value (a state stored before the
            // count restarted at each replacement may hold any count).
            if (s.batch_count < std::numeric_limits<int32_t>::max()) ++s.batch_count;
            const std::span<const float> x(xs.data() + s.trained_rows * width, (rows - s.trained_rows) * width);
            const std::span<const float> y(ys.data() + s.trained_rows, rows - s.trained_rows);
            try {
                train_on_mini_batch(m, s, x, y);
            } catch (const std::bad_alloc&) {
                throw;
            } catch (const std::exception&) {
                s.batch_count = batches;
                s.trained_rows = std::min(rows, s.trained_rows + static_cast<std::size_t>(s.window_size));
                refused = std::current_exception();
                break;
            }
            // The window as the training left it (a replacement resets it).
            s.trained_rows = std::min(rows, s.trained_rows + static_cast<std::size_t>(s.window_size));
            if (s.dynamic_window_size < m.max_window_size) {
                // Doubling stays below 2^31: the maximum is at most kMaxWindow.
                s.dynamic_window_size *= 2;
                s.window_size = std::min(s.dynamic_window_size, m.max_window_size);
            }
        }
        if (s.main.replaced) prepared.emplace(m.prepare(s.main.owned.get()));
        if (!refused && m.detect_drift && m.drift_detector)
            predicted = m.predict_class_with(s.main.get(m.booster), s.main.replaced ? &*prepared : nullptr, features);
    } catch (...) {
        xs.resize(x_before);
        ys.resize(y_before);
        throw;
    }
    // Taken over: nothing below fails, but the detector's update.
    if (aside) {
        m.x_buffer.swap(x_aside);
        m.y_buffer.swap(y_aside);
    }
    if (s.temp.replaced) m.temp_booster = std::move(s.temp.owned);
    if (s.main.replaced) m.install(std::move(s.main.owned), std::move(*prepared));
    m.batch_count = s.batch_count;
    m.dynamic_window_size = s.dynamic_window_size;
    m.window_size = s.window_size;
    drop_rows(m, s.trained_rows, width);
    if (refused) std::rethrow_exception(refused);
    if (m.detect_drift && m.drift_detector) {
        m.drift_detector->update(static_cast<float>(predicted) != label ? 1.0f : 0.0f);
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
