/*
 * Tracks the running mean of an error signal and its binomial deviation, remembers the point where
 * their sum was lowest, and flags a warning or drift once the sum rises far enough above it.
 */
#include "common/drift/ddm.hpp"

#include <cmath>

#include "int_math.hpp"

DDM::DDM(int warm_start_, float warning_threshold_, float drift_threshold_)
    : warm_start(warm_start_), drift_threshold(drift_threshold_), warning_threshold(warning_threshold_) {
    reset();
}

void DDM::reset() {
    error_rate = StatsMean{};
    p_min = -1.0f;
    s_min = -1.0f;
    ps_min = 1000000000.0f;
    drift_flag = false;
    warning_flag = false;
}

void DDM::update(float x) {
    if (drift_flag) reset();
    error_rate.update(x);

    float const p = error_rate.mean;
    int32_t const k = drift_detail::to_int32(error_rate.n);
    // Values outside [0, 1] give a NaN deviation, which none of the tests below pass.
    float const s = static_cast<float>(std::sqrt(static_cast<double>(p) * (1.0 - p) / k));
    if (k <= warm_start) return;

    if (p + s <= ps_min) {
        p_min = p;
        s_min = s;
        ps_min = p + s;
    }
    warning_flag = p + s > p_min + warning_threshold * s_min;
    // With p_min 0.1, s_min 0.02 and drift_threshold 3, drift starts above 0.16. It replaces the
    // warning.
    if (p + s > p_min + drift_threshold * s_min) {
        drift_flag = true;
        warning_flag = false;
    }
}

