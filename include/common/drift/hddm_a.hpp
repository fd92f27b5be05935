#pragma once

#include "common/drift/base_drift.hpp"
#include "common/drift/stats.hpp"

// Hoeffding drift detection with running averages: compares the mean of the
// whole stream with the mean up to the cut point of lowest upper bound (and,
// two-sided, highest lower bound).
class HDDM_A : public ko::Persisted<HDDM_A, BaseDrift> {
public:
    explicit HDDM_A(float drift_confidence = 0.001f, float warning_confidence = 0.005f,
                    bool two_sided_test = false);

    float estimation() const override { return stats_total.mean; }
    void update(float x) override;

    KO_PERSIST_CLASS(HDDM_A, &HDDM_A::drift_confidence, &HDDM_A::warning_flag, &HDDM_A::drift_flag,
                     &HDDM_A::stats_min, &HDDM_A::stats_max, &HDDM_A::stats_total, &HDDM_A::warning_confidence,
                     &HDDM_A::two_sided_test);

    void reset();
    float hoeffding_bound(float n) const;
    bool mean_inc(float confidence) const;
    bool mean_dec(float confidence) const;

    float drift_confidence;
    bool warning_flag = false;
    // drift_flag (inherited) is stored here.
    StatsMean stats_min;
    StatsMean stats_max;
    StatsMean stats_total;
    float warning_confidence;
    bool two_sided_test;
};
