#include "algorithms/boosting/settings.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace ko::boosting {

namespace {

// The rows of the window a model starts with and of the largest one.
struct Windows {
    int64_t first = 0;
    int64_t largest = 0;
};

// A number for a message, in 3 significant digits.
std::string rounded(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

class Checks {
public:
    explicit Checks(const char* who) : name_(who) {}

    [[noreturn]] void refuse(const std::string& what) const { throw std::invalid_argument(name_ + ": " + what); }

    // Each setting within its range.
    Windows counts(int32_t n_classes, int32_t n_numeric, int32_t max_window_size, int32_t min_window_size,
                   int32_t max_buffer, int32_t pre_train, int32_t trees_per_train) const {
        if (n_classes < 2 || n_classes > kMaxClasses)
            refuse("n_classes must be in [2, " + std::to_string(kMaxClasses) + "], got " + std::to_string(n_classes));
        if (n_numeric < 1 || n_numeric > kMaxFeatures)
            refuse("needs between 1 and " + std::to_string(kMaxFeatures) + " numeric features, got " +
                   std::to_string(n_numeric));
        const int32_t first = min_window_size > 0 ? min_window_size : max_window_size;
        if (first < 1) refuse("the window must hold at least one record (min_window_size or max_window_size >= 1)");
        if (max_window_size > kMaxWindow || min_window_size > kMaxWindow)
            refuse("windows are at most " + std::to_string(kMaxWindow) + " records");
        if (trees_per_train < kMinTreesPerTrain || trees_per_train > kMaxTreesPerTrain)
            refuse("trees_per_train must be in [" + std::to_string(kMinTreesPerTrain) + ", " +
                   std::to_string(kMaxTreesPerTrain) + "], got " + std::to_string(trees_per_train));
        if (pre_train < 0) refuse("pre_train must be in [0, 2147483647], got " + std::to_string(pre_train));
        const int64_t start = int64_t{max_buffer} - pre_train;
        if (start < std::numeric_limits<int32_t>::min() || start > std::numeric_limits<int32_t>::max())
            refuse("max_buffer - pre_train is out of range");
        return {first, std::max<int64_t>(max_window_size, first)};
    }

    // The values the largest window holds.
    void window_values(int64_t largest, int32_t n_numeric, int32_t n_classes) const {
        const int64_t values = largest * (int64_t{n_numeric} + n_classes);
        if (values > kMaxWindowValues)
            refuse("a window holds its largest size (max_window_size or min_window_size) x (numeric features + "
                   "n_classes) = " + std::to_string(largest) + " x (" + std::to_string(n_numeric) + " + " +
                   std::to_string(n_classes) + ") = " + std::to_string(values) + " values, above the limit of " +
                   std::to_string(kMaxWindowValues) + ": lower max_window_size");
    }

    // The histograms of a mini-batch.
    void histogram_bins(int64_t largest, int32_t n_numeric) const {
        const int64_t rows = std::min(largest, kBinRows);
        const int64_t bins = int64_t{n_numeric} * rows;
        if (bins > kMaxHistogramBins)
            refuse("the histograms of a mini-batch hold numeric features x min(max_window_size, " +
                   std::to_string(kBinRows) + ") = " + std::to_string(n_numeric) + " x " + std::to_string(rows) +
                   " = " + std::to_string(bins) + " bins, above the limit of " + std::to_string(kMaxHistogramBins) +
                   ": lower the numeric features");
    }

    // The nodes a booster may hold: the trees of max(max_buffer + pre_train,
    // 1) mini-batches (the main booster's until its replacement, the
    // temporary one's from its start). Returns the trees.
    int64_t held_nodes(int64_t held_trees, int64_t tree_nodes, int32_t trees_per_train, int32_t n_classes) const {
        // (held_trees < 2^57 and tree_nodes < 2^34: the product is checked in two steps.)
        if (held_trees > kMaxHeldNodes || held_trees * tree_nodes > kMaxHeldNodes)
            refuse("a booster may hold the trees of max(max_buffer + pre_train, 1) mini-batches, " +
                   std::to_string(held_trees) + " trees (trees_per_train " + std::to_string(trees_per_train) +
                   " x n_classes " + std::to_string(n_classes) + " each) of up to " + std::to_string(tree_nodes) +
                   " nodes: " + rounded(static_cast<double>(held_trees) * static_cast<double>(tree_nodes)) +
                   " nodes, above the limit of " + std::to_string(kMaxHeldNodes) +
                   ": lower max_buffer, pre_train or trees_per_train");
        return held_trees * tree_nodes;
    }

private:
    std::string name_;
};

// What one row of a mini-batch of n rows costs one booster, per numeric
// field: its trees, and its share of building the mini-batch.
double row_cost(const TreeCost& cost, int64_t trees, int64_t n) {
    const double rows = static_cast<double>(n);
    return static_cast<double>(trees) * std::max(cost.levels, 1) + cost.setup +
           cost.bins * static_cast<double>(std::min(n, kBinRows)) / rows;
}

}  // namespace

double require_settings(const char* who, int32_t n_classes, int32_t n_numeric, int32_t max_window_size,
                        int32_t min_window_size, int32_t max_buffer, int32_t pre_train, int32_t trees_per_train,
                        TreeCost cost, bool use_updater) {
    const Checks checks(who);
    const Windows windows =
        checks.counts(n_classes, n_numeric, max_window_size, min_window_size, max_buffer, pre_train, trees_per_train);
    checks.window_values(windows.largest, n_numeric, n_classes);
    if (cost.histograms) checks.histogram_bins(windows.largest, n_numeric);
    const int64_t trees = int64_t{trees_per_train} * n_classes;
    const int64_t held_trees = std::max<int64_t>(int64_t{max_buffer} + pre_train, 1) * trees;
    const int64_t tree_nodes = std::max<int64_t>(std::min(cost.nodes, 2 * windows.largest - 1), 1);
    const int64_t nodes = checks.held_nodes(held_trees, tree_nodes, trees_per_train, n_classes);
    // Both boosters train in a mini-batch when the temporary one starts before
    // the main one is replaced.
    const double boosters = pre_train >= 1 && max_buffer >= 2 ? 2.0 : 1.0;
    const double rows = static_cast<double>(windows.first);
    const double training = row_cost(cost, trees, windows.first) * n_numeric;
    // Each mini-batch copies the boosters it trains, and with use_updater
    // walks its rows down all their trees.
    const double copies = static_cast<double>(nodes) / rows;
    const double walks = use_updater ? static_cast<double>(held_trees) * cost.path : 0.0;
    return boosters * (training + copies + walks) / kStepUnitsPerCallUnit;
}

}  // namespace ko::boosting
