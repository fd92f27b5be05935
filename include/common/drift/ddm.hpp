#pragma once

#include <cstdint>

#include "common/drift/base_drift.hpp"
#include "common/drift/stats.hpp"

// Drift detection method: tracks the error rate p and its binomial deviation
// s, and signals when p + s rises a number of deviations above its minimum.
class DDM : public ko::Persisted<DDM, BaseDrift> {
public:
    explicit DDM(int warm_start = 30, float warning_threshold = 2.0f, float drift_threshold = 3.0f);

    float estimation() const override { return error_rate.mean; }
    void update(float x) override;

    KO_PERSIST_CLASS(DDM, &DDM::warm_start, &DDM::warning_flag, &DDM::drift_threshold, &DDM::drift_flag,
                     &DDM::warning_threshold, &DDM::p_min, &DDM::s_min, &DDM::ps_min, &DDM::error_rate);

    void reset();

    int32_t warm_start;
    bool warning_flag = false;
    float drift_threshold;
    // drift_flag (inherited) is stored here, between the thresholds.
    float warning_threshold;
    float p_min = -1.0f;
    float s_min = -1.0f;
    float ps_min = 1000000000.0f;
    StatsMean error_rate;
};
