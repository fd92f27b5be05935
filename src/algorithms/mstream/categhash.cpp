/*
 * Counts integer values approximately in a grid of buckets, where each row hashes with its own
 * multiplier and offset. A value adds its weight to one bucket per row, and a lookup takes the
 * smallest of those same buckets, so with non-negative weights a collision can raise an estimate
 * but not lower it. The multipliers and offsets decide the buckets, so stored counts have meaning
 * only together with them.
 */
#include "algorithms/mstream/categhash.hpp"

#include <algorithm>
#include <cfloat>
#include <stdexcept>

#include "common/random.hpp"

Categhash::Categhash(int32_t num_rows_, int32_t num_buckets_) : num_rows(num_rows_), num_buckets(num_buckets_) {
    multipliers.resize(static_cast<std::size_t>(num_rows));
    offsets.resize(static_cast<std::size_t>(num_rows));
    for (int32_t row = 0; row < num_rows; ++row) {
        // num_buckets must be at least 2 here, or the remainder divides by zero. A multiplier of 0
        // would put all values of a row in one bucket; the + 1 avoids it for non-negative draws.
        multipliers[static_cast<std::size_t>(row)] = ko::c_rand() % (num_buckets - 1) + 1;
        offsets[static_cast<std::size_t>(row)] = ko::c_rand() % num_buckets;
    }
    clear();
}

int32_t Categhash::hash(int64_t value, int32_t row) const {
    const auto i = static_cast<std::size_t>(row);
    const uint64_t wrapped = static_cast<uint64_t>(int64_t{multipliers[i]}) * static_cast<uint64_t>(value) +
                             static_cast<uint64_t>(int64_t{offsets[i]});
    int64_t b = static_cast<int64_t>(wrapped) % num_buckets;
    // The remainder takes the sign of the product: multiplier 3, offset 1, value -4 and 10 buckets
    // give -11, then -1, then bucket 9.
    if (b < 0) b += num_buckets;
    return static_cast<int32_t>(b);
}

void Categhash::insert(int64_t value, float weight) {
    for (int32_t row = 0; row < num_rows; ++row)
        counts[static_cast<std::size_t>(row)][static_cast<std::size_t>(hash(value, row))] += weight;
}

float Categhash::get_count(int64_t value) const {
    float smallest = FLT_MAX;
    for (int32_t row = 0; row < num_rows; ++row)
        smallest = std::min(smallest, counts[static_cast<std::size_t>(row)][static_cast<std::size_t>(hash(value, row))]);
    return smallest;
}

void Categhash::lower(float factor) {
    for (auto& row : counts)
        for (float& c : row) c *= factor;
}

void Categhash::clear() {
    counts.assign(static_cast<std::size_t>(num_rows), std::vector<float>(static_cast<std::size_t>(num_buckets), 0.0f));
}

void Categhash::persist_loaded() const {
    const auto rows = static_cast<std::size_t>(num_rows);
    if (num_rows < 0 || num_buckets < 1 || multipliers.size() != rows || offsets.size() != rows ||
        counts.size() != rows)
        throw std::runtime_error("invalid categorical table: rows or buckets do not match");
    for (const auto& row : counts)
        if (row.size() != static_cast<std::size_t>(num_buckets))
            throw std::runtime_error("invalid categorical table: a row of another width");
}
