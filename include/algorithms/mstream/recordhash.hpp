#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/persist/persist.hpp"

// Decayable count-min counts of whole records. In each row, a record's bucket
// is the sign pattern of `bit_count` random projections of its numeric values
// plus a random linear hash of its categorical values, modulo num_buckets.
struct Recordhash {
    // At most this many projection bits fit in a bucket pattern; more buckets
    // than 2^kMaxBits are refused by the model.
    static constexpr int32_t kMaxBits = 30;

    Recordhash() = default;
    // Projections from a fresh generator (seeded_from_device), then the
    // categorical weights from the C library's generator (ko::c_rand), row by
    // row: 1 .. num_buckets - 1 for all but the last position, which gets
    // 0 .. num_buckets - 1. Sizes are the caller's to check (see MStream).
    Recordhash(int32_t num_rows, int32_t num_buckets, int32_t numeric_count, int32_t categorical_count);

    // ceil(log2(num_buckets)), in double.
    static int32_t bits_for(int32_t num_buckets);

    // The projection bits of the first numeric_count values: bit k is 1 when
    // the k-th projection is 0 or more (NaN included).
    int32_t numerichash(std::span<const float> values, int32_t row) const;
    // The linear hash of the first categorical_count values, in 0 .. num_buckets - 1.
    int32_t categhash(std::span<const int64_t> values, int32_t row) const;
    int32_t bucket(std::span<const float> values, std::span<const int64_t> categories, int32_t row) const;
    void insert(std::span<const float> values, std::span<const int64_t> categories, float weight);
    // The smallest counter of the record over the rows; the largest finite
    // float for a table without rows.
    float get_count(std::span<const float> values, std::span<const int64_t> categories) const;
    void lower(float factor);
    void clear();

    // Every member but bit_count, which follows from num_buckets.
    bool operator==(const Recordhash& other) const;

    int32_t num_rows = 0;
    int32_t num_buckets = 0;
    int32_t numeric_count = 0;
    int32_t categorical_count = 0;
    int32_t bit_count = 0;
    std::vector<std::vector<std::vector<float>>> projections;  // [row][bit][numeric position]
    std::vector<std::vector<int32_t>> categorical_weights;     // [row][categorical position]
    std::vector<std::vector<float>> counts;                    // [row][bucket]

    KO_PERSIST_MEMBERS(&Recordhash::num_rows, &Recordhash::num_buckets, &Recordhash::numeric_count,
                       &Recordhash::categorical_count, &Recordhash::bit_count, &Recordhash::projections,
                       &Recordhash::categorical_weights, &Recordhash::counts);
    // Every list of the declared shape; at least one and at most 2^kMaxBits buckets.
    void persist_loaded() const;
};
