#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "common/drift/base_drift.hpp"

// One row of ADWIN's exponential histogram: up to `max_size` (+1 while an
// insertion is being merged) buckets, each summarising 2^row values. Entry 0
// is the oldest bucket.
struct Bucket {
    explicit Bucket(int max_size);

    void insert_data(float total, float variance);
    void compress(int n);  // drops the n oldest entries
    void remove() { compress(1); }
    void clear_at(int i);
    float get_total_at(int i) const { return totals[i]; }
    float get_variance_at(int i) const { return variances[i]; }

    int32_t max_size;
    int32_t count = 0;
    std::vector<float> totals;
    std::vector<float> variances;
};

// Adaptive windowing: keeps a window of recent values as an exponential
// histogram and drops its oldest part whenever the means of an older and a
// newer sub-window differ by more than a Hoeffding-style bound.
class ADWIN : public ko::Persisted<ADWIN, BaseDrift> {
public:
    // Refuses clock < 1 and max_buckets outside [1, kMaxBuckets].
    explicit ADWIN(float delta = 0.002f, int clock = 32, int max_buckets = 5,
                   int min_window_length = 5, int grace_period = 10);

    static constexpr int kMaxBuckets = 1 << 16;

    bool drift_detected() const override { return change_detected; }
    float estimation() const override;
    void update(float x) override;
    // The settings and the counters of the window's progress only: two
    // detectors at the same point of their streams are equal whatever values
    // their windows hold (the histogram is not stored).
    bool operator==(BaseDrift const& other) const override;

    KO_PERSIST_CLASS(ADWIN, &ADWIN::delta, &ADWIN::clock, &ADWIN::max_buckets, &ADWIN::min_window_length,
                     &ADWIN::grace_period, &ADWIN::change_detected, &ADWIN::n_detections, &ADWIN::total,
                     &ADWIN::variance, &ADWIN::width, &ADWIN::n_buckets, &ADWIN::tick, &ADWIN::total_width,
                     &ADWIN::max_n_buckets);
    // The histogram is not stored: a loaded detector starts with one empty
    // row sized for the loaded max_buckets. Rejects unusable settings.
    void persist_loaded();

    void reset();
    void insert_element(float value, float variance);
    void compress_buckets();
    bool detect_change();
    bool evaluate_cut(float w0, float w1, float delta_mean, float delta) const;
    void delete_element();
    static int32_t calculate_bucket_size(int row);

    // Settings.
    float delta;
    int32_t clock;
    int32_t max_buckets;
    int32_t min_window_length;
    int32_t grace_period;
    // Window statistics.
    bool change_detected = false;
    int32_t n_detections = 0;
    float total = 0.0f;
    float variance = 0.0f;
    int32_t width = 0;
    int32_t n_buckets = 0;
    int32_t tick = 0;
    int32_t total_width = 0;
    int32_t max_n_buckets = 0;
    // Row i holds buckets of 2^i values; row 0 the newest. Not persisted.
    std::deque<Bucket> bucket_rows;
};
