#pragma once

#include <cstdint>
#include <deque>

#include "common/drift/base_drift.hpp"

// Fast Hoeffding drift detection: compares the mean of a sliding window (and
// optionally of a shorter one) with the highest mean seen so far.
class FHDDM : public ko::Persisted<FHDDM, BaseDrift> {
public:
    // short_window_size -1 switches the short window off; with 0 its test
    // never fires. Refuses window_size < 1 and short_window_size < -1.
    explicit FHDDM(int window_size = 100, float confidence = 1e-7f, int short_window_size = -1);

    float estimation() const override { return mu_max; }
    void update(float x) override;

    KO_PERSIST_CLASS(FHDDM, &FHDDM::epsilon, &FHDDM::epsilon_short, &FHDDM::window_size, &FHDDM::confidence,
                     &FHDDM::window, &FHDDM::drift_flag, &FHDDM::short_window_size, &FHDDM::mu_max,
                     &FHDDM::mu_max_short, &FHDDM::window_sum);
    // Rejects sizes the constructor refuses, and a window that could never
    // again reach window_size values (it would grow without end).
    void persist_loaded();

    void reset();

    float epsilon = 0.0f;
    float epsilon_short = 0.0f;
    int32_t window_size;
    float confidence;
    std::deque<float> window;  // oldest first
    // drift_flag (inherited) is stored here, after the window.
    int32_t short_window_size;
    float mu_max = 0.0f;
    float mu_max_short = 0.0f;
    float window_sum = 0.0f;
};
