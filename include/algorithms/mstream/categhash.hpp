#pragma once

#include <cstdint>
#include <vector>

#include "common/persist/persist.hpp"

// Decayable count-min counts of one categorical feature: each row hashes the
// value with its own random linear function; a lookup takes the smallest of
// the value's counters over the rows.
struct Categhash {
    Categhash() = default;
    // Draws each row's multiplier (1 .. num_buckets - 1) and offset
    // (0 .. num_buckets - 1) from the C library's generator (ko::c_rand),
    // row by row. Needs num_buckets >= 2 when num_rows >= 1 (see MStream).
    Categhash(int32_t num_rows, int32_t num_buckets);

    // (multiplier * value + offset) mod num_buckets: the product and the sum
    // wrap modulo 2^64, the remainder is taken signed and made non-negative.
    int32_t hash(int64_t value, int32_t row) const;
    void insert(int64_t value, float weight);
    // The smallest counter of the value over the rows; the largest finite
    // float for a table without rows.
    float get_count(int64_t value) const;
    void lower(float factor);
    void clear();

    bool operator==(const Categhash&) const = default;

    int32_t num_rows = 0;
    int32_t num_buckets = 0;
    std::vector<int32_t> multipliers;
    std::vector<int32_t> offsets;
    std::vector<std::vector<float>> counts;

    KO_PERSIST_MEMBERS(&Categhash::num_rows, &Categhash::num_buckets, &Categhash::multipliers, &Categhash::offsets,
                       &Categhash::counts);
    // Parameters and counters of the declared shape, at least one bucket.
    void persist_loaded() const;
};
