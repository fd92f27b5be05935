#pragma once

#include <cstdint>
#include <vector>

#include "common/persist/persist.hpp"

// Decayable counts of one numeric feature: the value is discretised into one
// of `num_buckets` buckets (values in [0, 1) spread over all but the last
// bucket, exactly 1 takes the last, other values wrap around). Only row 0 is
// used; the model builds every table with one row.
struct Numerichash {
    Numerichash() = default;
    // Sizes are the caller's to check (see MStream).
    Numerichash(int32_t num_rows, int32_t num_buckets);

    // The bucket of `value`, in 0 .. num_buckets - 1. Non-finite values go to
    // bucket 0.
    int32_t hash(float value) const;
    void insert(float value, float weight);
    float get_count(float value) const;
    // Multiplies every counter by `factor`.
    void lower(float factor);
    // num_rows x num_buckets zeros.
    void clear();

    bool operator==(const Numerichash&) const = default;

    int32_t num_rows = 0;
    int32_t num_buckets = 0;
    std::vector<std::vector<float>> counts;

    KO_PERSIST_MEMBERS(&Numerichash::num_rows, &Numerichash::num_buckets, &Numerichash::counts);
    // Counters of the declared shape, at least one row, at least one bucket.
    void persist_loaded() const;
};
