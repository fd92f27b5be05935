#pragma once

#include <cstdint>

#include "common/metrics/metric.hpp"

namespace ko::algo::metrics {

// The average of a per-update error of the score against the label, over the
// updates since the last read; a read restarts it. The three classes store
// the same members and tell themselves apart by their type tags.
class WindowedError : public Metric {
public:
    int32_t count = 0;  // updates since the last read
    float sum = 0.0f;   // summed errors since the last read

protected:
    // sum / count, then both restart; 0 without updates.
    float take_mean();
    void add_squared_error(float label, const output::Output& output);
};

// Mean absolute error.
class WindowedMAE : public ko::Persisted<WindowedMAE, WindowedError> {
public:
    // The tags set the three apart in stored state (WindowedRMSE keeps none).
    static constexpr uint32_t persist_type_tag = 4;
    KO_PERSIST_CLASS(WindowedMAE, &WindowedMAE::count, &WindowedMAE::sum);

    void update(float label, const output::Output& output) override;
    float get() override;
};

// Mean squared error.
class WindowedMSE : public ko::Persisted<WindowedMSE, WindowedError> {
public:
    static constexpr uint32_t persist_type_tag = 5;
    KO_PERSIST_CLASS(WindowedMSE, &WindowedMSE::count, &WindowedMSE::sum);

    void update(float label, const output::Output& output) override;
    float get() override;
};

// Root of the mean squared error.
class WindowedRMSE : public ko::Persisted<WindowedRMSE, WindowedError> {
public:
    KO_PERSIST_CLASS(WindowedRMSE, &WindowedRMSE::count, &WindowedRMSE::sum);

    void update(float label, const output::Output& output) override;
    float get() override;
};

}  // namespace ko::algo::metrics
