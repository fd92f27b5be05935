#pragma once

#include <cstdint>

#include "common/metrics/metric.hpp"

namespace ko::algo::metrics {

// Share of predictions whose most probable class is the label, over the
// updates since the last read; a read restarts the count.
class WindowedAccuracy : public ko::Persisted<WindowedAccuracy, Metric> {
public:
    KO_PERSIST_CLASS(WindowedAccuracy, &WindowedAccuracy::count, &WindowedAccuracy::correct);

    void update(float label, const output::Output& output) override;
    float get() override;

    int32_t count = 0;     // updates since the last read
    uint64_t correct = 0;  // correct predictions since the last read
};

}  // namespace ko::algo::metrics
