#pragma once

#include <cstdint>

#include "common/drift/base_drift.hpp"
#include "common/drift/stats.hpp"

// Early drift detection method: watches the distance (in instances) between
// consecutive errors and signals when its mean plus two deviations falls well
// below the largest value seen.
class EDDM : public ko::Persisted<EDDM, BaseDrift> {
public:
    explicit EDDM(int warm_start = 30, float alpha = 0.95f, float beta = 0.9f);

    float estimation() const override { return distance_stats.mean_stats.mean; }
    void update(float x) override;
    // All stored members but n_instances: two detectors that saw the same
    // errors at the same distances are the same detector.
    bool operator==(BaseDrift const& other) const override;

    KO_PERSIST_CLASS(EDDM, &EDDM::warm_start, &EDDM::warning_flag, &EDDM::beta, &EDDM::drift_flag, &EDDM::alpha,
                     &EDDM::n_instances, &EDDM::n_errors, &EDDM::last_error_position, &EDDM::m_max,
                     &EDDM::distance_stats);

    void reset();

    int32_t warm_start;
    bool warning_flag = false;
    float beta;
    // drift_flag (inherited) is stored here, between beta and alpha.
    float alpha;
    int32_t n_instances = 0;
    int32_t n_errors = 0;
    int32_t last_error_position = 0;
    float m_max = -1.0f;
    StatsVar distance_stats;
};
