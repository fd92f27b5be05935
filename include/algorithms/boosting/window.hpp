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
#include <cstdio>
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

// Limits on what the settings add up to, checked at construction only (a
// stored state keeps loading: its buffer is as large as its bytes, and its
// settings were accepted when it was built).
//
// The values a mini-batch holds: the buffer keeps up to a largest window of
// rows of the numeric features, and the libraries hold them again (XGBoost
// twice, as 8-byte entries by row and by column) with the margins and
// gradients of every class for every row, some 20 bytes per value in all:
// 2^24 values make some 64 MiB of buffer and a few hundred MiB while a
// mini-batch trains.
inline constexpr int64_t kMaxWindowValues = int64_t{1} << 24;
// The work of one learning step, in units of some 10 to 40 ns on one core.
// A step trains one or more mini-batches (mini_batches_of_one_step), each on
// one or two boosters; a booster trains trees_per_train x n_classes trees on
// it (a round grows a tree per class) and costs, for each numeric feature,
// what its TreeCost counts. A step at the limit takes a few seconds.
inline constexpr int64_t kMaxStepWork = int64_t{1} << 27;

// What a booster costs per numeric feature of a mini-batch of n rows: per
// tree, n x levels units; for building the mini-batch, n x setup + bins x
// min(n, kBinRows) units. XGBoost's exact method passes over every row once
// per level (levels = max_depth) and builds its matrix for next to nothing.
// LightGBM grows a tree of at most 31 leaves from histograms, about one pass
// over the rows (levels 1), but bins every value first (setup 12) and finds
// each feature's bins, up to 255 a feature, from its distinct values (bins
// 40: a mini-batch of a few hundred rows costs it some 0.1 to 0.5 ms per
// feature).
//
// A booster that grows its trees from histograms (`histograms`: LightGBM)
// keeps one of up to 255 bins per feature for each of 31 leaves, 16 bytes a
// bin, in each of the two boosters a mini-batch builds on its dataset: some
// 1 KB per bin, bounded apart (kMaxHistogramBins).
//
// A booster keeps the trees of every mini-batch until it is replaced: each
// mini-batch copies it before training, and with use_updater walks every row
// of the mini-batch down each of its trees (refreshing or refitting them),
// `path` nodes deep at most. A tree has at most `nodes` nodes (and at most
// one leaf per row).
struct TreeCost {
    int32_t levels = 1;
    int32_t setup = 0;
    int32_t bins = 0;
    bool histograms = false;
    int64_t nodes = 1;
    int32_t path = 1;
};
// The nodes of the trees a booster may hold before its replacement: some
// 8 million, a few hundred MB in the libraries.
inline constexpr int64_t kMaxHeldNodes = int64_t{1} << 23;
inline constexpr int64_t kBinRows = 256;
// numeric features x min(largest window, kBinRows): some 256 MiB of histograms.
inline constexpr int64_t kMaxHistogramBins = int64_t{1} << 18;

// The rows of each mini-batch one learning step can train. The buffer holds
// at most a largest window when a record arrives; a step right after the
// window restarted (a drift, or a replacement of the main booster midway
// through a step) trains every buffered row as one mini-batch, drops a window
// of rows, and trains the rest again while a window's worth is left, the
// window doubling each time: up to some log2(max / min) + 1 mini-batches.
inline std::vector<int64_t> mini_batches_of_one_step(int32_t max_window_size, int32_t min_window_size) {
    const int64_t first = min_window_size > 0 ? min_window_size : max_window_size;
    int64_t left = std::max<int64_t>(max_window_size, first);
    std::vector<int64_t> batches;
    int64_t dynamic = first;
    int64_t window = first;
    while (window >= 1 && left >= window) {
        batches.push_back(left);
        left -= window;
        if (dynamic < max_window_size) {
            dynamic *= 2;
            window = std::min<int64_t>(dynamic, max_window_size);
        }
    }
    return batches;
}

// The detector every booster watches its errors with, when drift detection is on.
inline std::unique_ptr<BaseDrift> default_detector() { return std::make_unique<ADWIN>(0.002f, 32, 5, 5, 10); }

// The settings the two boosters share; refused with std::invalid_argument.
// A booster without rounds never learns (and an XGBoost booster without
// rounds cannot even predict); a negative pre_train would start the
// temporary booster after the replacement, which would then put no booster
// in the main one's place. (Stored states are checked with a floor of 0
// trees per mini-batch, which LightGBM states built before may hold.)
inline constexpr int32_t kMinTreesPerTrain = 1;

// `cost` is what the booster's trees cost (TreeCost; levels 1 to 32).
// use_updater adds the walks of a mini-batch's rows down the held trees.
// Returns the units of work the costliest learning step of these settings
// may take.
inline double require_settings(const char* who, int32_t n_classes, int32_t n_numeric, int32_t max_window_size,
                             int32_t min_window_size, int32_t max_buffer, int32_t pre_train, int32_t trees_per_train,
                             TreeCost cost, bool use_updater) {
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
    if (trees_per_train < kMinTreesPerTrain || trees_per_train > kMaxTreesPerTrain)
        refuse("trees_per_train must be in [" + std::to_string(kMinTreesPerTrain) + ", " +
               std::to_string(kMaxTreesPerTrain) + "], got " + std::to_string(trees_per_train));
    if (pre_train < 0) refuse("pre_train must be in [0, 2147483647], got " + std::to_string(pre_train));
    const int64_t start = int64_t{max_buffer} - pre_train;
    if (start < std::numeric_limits<int32_t>::min() || start > std::numeric_limits<int32_t>::max())
        refuse("max_buffer - pre_train is out of range");
    const int64_t largest = std::max(max_window_size, window);
    const int64_t values = largest * (int64_t{n_numeric} + n_classes);
    if (values > kMaxWindowValues)
        refuse("a window holds its largest size (max_window_size or min_window_size) x (numeric features + "
               "n_classes) = " + std::to_string(largest) + " x (" + std::to_string(n_numeric) + " + " +
               std::to_string(n_classes) + ") = " + std::to_string(values) + " values, above the limit of " +
               std::to_string(kMaxWindowValues) + ": lower max_window_size");
    if (cost.histograms) {
        const int64_t rows = std::min(largest, kBinRows);
        const int64_t bins = int64_t{n_numeric} * rows;
        if (bins > kMaxHistogramBins)
            refuse("the histograms of a mini-batch hold numeric features x min(max_window_size, " +
                   std::to_string(kBinRows) + ") = " + std::to_string(n_numeric) + " x " + std::to_string(rows) +
                   " = " + std::to_string(bins) + " bins, above the limit of " + std::to_string(kMaxHistogramBins) +
                   ": lower the numeric features");
    }
    // Both boosters train in a mini-batch when the temporary one starts before
    // the main one is replaced.
    const int64_t boosters = pre_train >= 1 && max_buffer >= 2 ? 2 : 1;
    const std::vector<int64_t> batches = mini_batches_of_one_step(max_window_size, min_window_size);
    // Per numeric feature and booster: a mini-batch of at most 2^22 rows costs
    // below 2^52 units (trees at most 2^24, levels 32), and a step trains at
    // most 23 of them.
    const int64_t trees = int64_t{trees_per_train} * n_classes;
    int64_t per_feature = 0;
    int64_t rows = 0;
    for (int64_t n : batches) {
        rows += n;
        per_feature += n * (trees * std::max(cost.levels, 1) + cost.setup) + cost.bins * std::min(n, kBinRows);
    }
    // The trees a booster may hold: those of max(max_buffer + pre_train, 1)
    // mini-batches (the main booster's until its replacement, the temporary
    // one's from its start).
    const int64_t held_trees = std::max<int64_t>(int64_t{max_buffer} + pre_train, 1) * trees;
    const int64_t tree_nodes = std::max<int64_t>(std::min(cost.nodes, 2 * largest - 1), 1);
    // (held_trees < 2^57 and tree_nodes < 2^34: the product is checked in two steps.)
    if (held_trees > kMaxHeldNodes || held_trees * tree_nodes > kMaxHeldNodes) {
        char nodes[32];
        std::snprintf(nodes, sizeof nodes, "%.3g", static_cast<double>(held_trees) * static_cast<double>(tree_nodes));
        refuse("a booster may hold the trees of max(max_buffer + pre_train, 1) mini-batches, " +
               std::to_string(held_trees) + " trees (trees_per_train " + std::to_string(trees_per_train) +
               " x n_classes " + std::to_string(n_classes) + " each) of up to " + std::to_string(tree_nodes) +
               " nodes: " + nodes + " nodes, above the limit of " + std::to_string(kMaxHeldNodes) +
               ": lower max_buffer, pre_train or trees_per_train");
    }
    const int64_t held_nodes = held_trees * tree_nodes;
    const double training = static_cast<double>(per_feature) * static_cast<double>(n_numeric * boosters);
    if (per_feature > kMaxStepWork / (int64_t{n_numeric} * boosters)) {
        char work[32];
        std::snprintf(work, sizeof work, "%.3g", training);
        refuse("one learning step may train " + std::to_string(rows) + " rows in " + std::to_string(batches.size()) +
               " mini-batches (max_window_size " + std::to_string(max_window_size) + ", min_window_size " +
               std::to_string(min_window_size) + ") of " + std::to_string(n_numeric) + " numeric features on " +
               std::to_string(boosters) + " boosters of trees_per_train " + std::to_string(trees_per_train) +
               " x n_classes " + std::to_string(n_classes) + " trees" +
               (cost.levels > 1 ? " of max_depth " + std::to_string(cost.levels) : std::string()) + ": " + work +
               " units of work, above the limit of " + std::to_string(kMaxStepWork) +
               ": lower these settings (with pre_train 0 a mini-batch trains one booster)");
    }
    // Besides the training, each mini-batch copies the boosters it trains,
    // and with use_updater walks its rows down all their trees: counted apart,
    // against the same limit.
    const double walks = use_updater ? static_cast<double>(rows) * static_cast<double>(held_trees) * cost.path : 0.0;
    const double upkeep =
        static_cast<double>(boosters) * (static_cast<double>(batches.size()) * static_cast<double>(held_nodes) + walks);
    if (upkeep > static_cast<double>(kMaxStepWork)) {
        char work[32];
        std::snprintf(work, sizeof work, "%.3g", upkeep);
        refuse("one learning step may copy " + std::to_string(boosters) + " boosters of up to " +
               std::to_string(held_trees) + " trees (max(max_buffer + pre_train, 1) mini-batches of trees_per_train " +
               std::to_string(trees_per_train) + " x n_classes " + std::to_string(n_classes) + ") " +
               std::to_string(batches.size()) + " times" +
               (use_updater ? " and walk its " + std::to_string(rows) + " rows down all their trees (use_updater)"
                            : std::string()) +
               ": " + work + " units of work, above the limit of " + std::to_string(kMaxStepWork) +
               ": lower max_buffer, pre_train or trees_per_train");
    }
    return training + upkeep;
}

// The units of the work per record of a model tree (ko::kMaxCallsPerRecord,
// about a microsecond each) that a booster's costliest learning step counts
// as: one per kStepUnitsPerCallUnit units of the step (some 2.5 to 10 us), so
// that a booster at the step's limit fits a tree alone (2^19 units).
inline constexpr double kStepUnitsPerCallUnit = 256.0;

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
// model untouched, and the record can be learned again.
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
    m.x_buffer.insert(m.x_buffer.end(), features.begin(), features.end());
    try {
        m.y_buffer.push_back(label);
        const std::size_t rows = m.y_buffer.size();
        while (rows - s.trained_rows >= static_cast<std::size_t>(s.window_size)) {
            const int32_t batches = s.batch_count;
            // The count stops at its largest value (a state stored before the
            // count restarted at each replacement may hold any count).
            if (s.batch_count < std::numeric_limits<int32_t>::max()) ++s.batch_count;
            const std::span<const float> x(m.x_buffer.data() + s.trained_rows * width, (rows - s.trained_rows) * width);
            const std::span<const float> y(m.y_buffer.data() + s.trained_rows, rows - s.trained_rows);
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
        m.x_buffer.resize(x_before);
        m.y_buffer.resize(y_before);
        throw;
    }
    // Taken over: nothing below fails, but the detector's update.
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
