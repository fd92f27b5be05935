#pragma once

#include "common/drift/base_drift.hpp"
#include "common/drift/sample_info.hpp"

// Hoeffding drift detection with weighted averages: compares exponentially
// weighted moving averages before and after the best cut points with a
// McDiarmid bound.
class HDDM_W : public ko::Persisted<HDDM_W, BaseDrift> {
public:
    explicit HDDM_W(float drift_confidence = 0.001f, float warning_confidence = 0.005f,
                    float lambda = 0.05f, bool two_sided_test = false);

    float estimation() const override { return total_sample.ewma; }
    void update(float x) override;
    // All stored members but warning_flag, which the next update sets anew.
    bool operator==(BaseDrift const& other) const override;

    KO_PERSIST_CLASS(HDDM_W, &HDDM_W::drift_confidence, &HDDM_W::warning_flag, &HDDM_W::two_sided_test,
                     &HDDM_W::drift_flag, &HDDM_W::warning_confidence, &HDDM_W::incr_cutpoint,
                     &HDDM_W::decr_cutpoint, &HDDM_W::lambda, &HDDM_W::total_sample, &HDDM_W::decr_sample1,
                     &HDDM_W::decr_sample2, &HDDM_W::incr_sample1, &HDDM_W::incr_sample2);

    void reset();
    static float mcdiarmid_bound(float weight_sq_sum, float confidence);
    static bool has_mean_changed(SampleInfo const& first, SampleInfo const& second, float confidence);
    bool mean_inc(float confidence) const;
    bool mean_dec(float confidence) const;

    float drift_confidence;
    bool warning_flag = false;
    bool two_sided_test;
    // drift_flag (inherited) is stored here.
    float warning_confidence;
    float incr_cutpoint = 1000000000.0f;
    float decr_cutpoint = -1000000000.0f;
    float lambda;
    SampleInfo total_sample;
    SampleInfo decr_sample1;
    SampleInfo decr_sample2;
    SampleInfo incr_sample1;
    SampleInfo incr_sample2;
};
