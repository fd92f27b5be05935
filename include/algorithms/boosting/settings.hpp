#pragma once

// The settings the windowed boosters share (AdaptiveXGBoost, AdaptiveLGBM),
// and what they are bounded by. The limits follow the engine's rule
// (common/work_per_record.hpp): they refuse what would exhaust memory or
// overflow a count, never a long step. A learning step may take minutes if
// the settings ask for it (a window of 100,000 rows of 1,000 fields with 100
// trees): its cost is documented, and Ctrl-C ends it between two rounds with
// the model as it was.

#include <cstdint>

namespace ko::boosting {

// Counts, checked at construction and again on load: past these a count
// would overflow the sizes computed from it, or no memory would hold it.
inline constexpr int32_t kMaxClasses = 1 << 12;
inline constexpr int32_t kMaxTreesPerTrain = 1 << 12;
inline constexpr int32_t kMaxWindow = 1 << 22;
inline constexpr int32_t kMaxFeatures = 1 << 20;
// A booster without rounds never learns (and an XGBoost booster without
// rounds cannot even predict). Stored states are checked with a floor of 0
// trees per mini-batch, which LightGBM states built before may hold.
inline constexpr int32_t kMinTreesPerTrain = 1;

// Memory, checked at construction only (a stored state keeps loading: its
// buffer is as large as its bytes, and its settings were accepted when it
// was built).
//
// The values a window holds, largest window x (numeric fields + n_classes):
// the buffer keeps the rows, and the libraries hold them again (XGBoost
// twice, as 8-byte entries by row and by column) with the margins and
// gradients of every class for every row, some 20 bytes per value in all:
// 2^24 values make 64 MiB of buffer and some 350 MB while a mini-batch trains.
inline constexpr int64_t kMaxWindowValues = int64_t{1} << 24;
// The nodes of the trees a booster may hold before its replacement, some
// 100 bytes each in the libraries and again in each copy a mini-batch makes:
// 2^23 nodes make about 1 GB.
inline constexpr int64_t kMaxHeldNodes = int64_t{1} << 23;
// A booster that grows its trees from histograms (LightGBM) keeps, in each of
// the two boosters a mini-batch builds on its dataset, one histogram of up
// to 255 bins per numeric field for each of 31 leaves, 16 bytes a bin: some
// 1 KB per bin of numeric fields x min(largest window, kBinRows) (a field has
// no more bins than distinct values). 2^21 bins make about 2 GB.
inline constexpr int64_t kBinRows = 256;
inline constexpr int64_t kMaxHistogramBins = int64_t{1} << 21;

// What a booster's trees cost, per numeric field of a mini-batch of n rows:
// per tree, n x levels units of some 10 to 40 ns; for building the
// mini-batch, n x setup + bins x min(n, kBinRows) units. XGBoost's exact
// method passes over every row once per level (levels = max_depth) and builds
// its matrix for next to nothing. LightGBM grows a tree of at most 31 leaves
// from histograms, about one pass over the rows (levels 1), but bins every
// value first (setup 12) and finds each field's bins from its distinct values
// (bins 40). A tree has at most `nodes` nodes (and at most one leaf per row);
// use_updater walks every row of a mini-batch down each held tree, `path`
// units a walk.
struct TreeCost {
    int32_t levels = 1;
    int32_t setup = 0;
    int32_t bins = 0;
    bool histograms = false;
    int64_t nodes = 1;
    int32_t path = 1;
};

// The units of a booster's work (TreeCost) that make one unit of a record's
// work (ko::kMaxWorkPerRecord, about a microsecond).
inline constexpr double kStepUnitsPerCallUnit = 256.0;

// Checks the settings the two boosters share (std::invalid_argument naming
// the booster `who`, the setting and what to lower) and returns what one
// learned record costs, in the units of ko::kMaxWorkPerRecord: the training
// of a window amortised over the rows that fill it (the first, smallest
// window, whose rows pay the most), with the boosters' copies and, with
// use_updater, the walks down the held trees. `cost` is what the booster's
// trees cost (levels 1 to 32).
double require_settings(const char* who, int32_t n_classes, int32_t n_numeric, int32_t max_window_size,
                        int32_t min_window_size, int32_t max_buffer, int32_t pre_train, int32_t trees_per_train,
                        TreeCost cost, bool use_updater);

}  // namespace ko::boosting
