#pragma once

#include <cstdint>
#include <deque>
#include <set>

#include "common/metrics/metric.hpp"

namespace ko::algo::metrics {

// Area under the ROC curve over the most recent `window_size` predictions.
// The oldest pair is dropped once the window holds window_size pairs, before
// the new one is added, so a window of 0 keeps only the latest pair (and
// reads 0).
class WindowedAUC : public ko::Persisted<WindowedAUC, Metric> {
public:
    struct Entry {
        float score;
        int32_t positive;  // 0 or 1
    };
    // By score ascending, and for equal scores non-positive first. NaN scores
    // sort above every number so the order stays strict even for them.
    struct EntryLess {
        bool operator()(const Entry& a, const Entry& b) const;
    };

    WindowedAUC() = default;
    WindowedAUC(int pos_label, unsigned long window_size);

    static constexpr uint32_t persist_type_tag = 6;
    KO_PERSIST_CLASS(WindowedAUC, &WindowedAUC::window_size, &WindowedAUC::positives);

    void update(float label, const output::Output& output) override;
    float get() override;

    void insert(int label, float score);
    // Drops the oldest pair; does nothing on an empty window.
    void removeLast();

    // The window is not stored, so a loaded metric starts empty: its positive
    // count restarts with it. Any window size loads, 0 too (as constructed).
    void persist_loaded();

    int32_t pos_label = 1;
    uint64_t window_size = 1000;
    uint64_t positives = 0;  // positive pairs in the window
    std::deque<Entry> window;  // oldest first
    std::multiset<Entry, EntryLess> sorted_window;

private:
    void add(float score, bool is_positive);
};

}  // namespace ko::algo::metrics
