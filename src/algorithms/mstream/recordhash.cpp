/*
 * Counts whole records approximately, with one bucket per row for the numeric and categorical
 * values together. The numeric values give a bit pattern from the signs of random projections, the
 * categorical ones a weighted sum modulo num_buckets, and the two are added and wrapped. Inserts
 * and lookups take the same path to a bucket, so the projections and weights must stay unchanged
 * while the counts are in use. A lookup returns the smallest count over the rows, the one least
 * inflated by collisions.
 */
#include "algorithms/mstream/recordhash.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "algorithms/mstream/mersenne_twister.hpp"
#include "common/random.hpp"

Recordhash::Recordhash(int32_t num_rows_, int32_t num_buckets_, int32_t numeric_count_, int32_t categorical_count_)
    : num_rows(num_rows_),
      num_buckets(num_buckets_),
      numeric_count(numeric_count_),
      categorical_count(categorical_count_),
      bit_count(bits_for(num_buckets_)) {
    const auto rows = static_cast<std::size_t>(num_rows);
    const auto bits = static_cast<std::size_t>(std::max(bit_count, 0));
    const auto numeric = static_cast<std::size_t>(numeric_count);
    const auto categorical = static_cast<std::size_t>(categorical_count);

    // The projections come from an engine of their own, while the categorical weights below use
    // the C library's generator. Seeding that generator therefore repeats the weights but not the
    // projections.
    Mt19937 engine = seeded_from_device();
    projections.assign(rows, std::vector<std::vector<float>>(bits, std::vector<float>(numeric)));
    for (auto& row : projections)
        for (auto& bit : row)
            for (float& weight : bit) weight = standard_normal(engine);

    categorical_weights.assign(rows, std::vector<int32_t>(categorical));
    for (auto& row : categorical_weights) {
        // The last weight is drawn apart and may be 0, in which case the last category has no
        // effect in that row. Writing k + 1 < categorical avoids the unsigned wrap that
        // categorical - 1 would have with no categories.
        for (std::size_t k = 0; k + 1 < categorical; ++k) row[k] = ko::c_rand() % (num_buckets - 1) + 1;
        if (categorical > 0) row[categorical - 1] = ko::c_rand() % num_buckets;
    }
    clear();
}

int32_t Recordhash::bits_for(int32_t num_buckets) {
    // Rounding up gives at least as many patterns as buckets: 1000 buckets need 10 bits, or 1024
    // patterns, and one bucket needs none.
    return static_cast<int32_t>(std::ceil(std::log2(static_cast<double>(num_buckets))));
}

// Bit k tells on which side of the k-th random plane the values lie: sums of -0.5, 0 and 2 set
// bits 1 and 2, giving 6. Rounding and overflow aside, scaling all values by one positive factor
// keeps the pattern, so records in the same direction share a bucket.
int32_t Recordhash::numerichash(std::span<const float> values, int32_t row) const {
    const auto& planes = projections[static_cast<std::size_t>(row)];
    uint32_t pattern = 0;
    for (int32_t k = 0; k < bit_count; ++k) {
        const auto& weights = planes[static_cast<std::size_t>(k)];
        float s = 0.0f;
        for (int32_t j = 0; j < numeric_count; ++j) s += weights[static_cast<std::size_t>(j)] * values[static_cast<std::size_t>(j)];
        // Written as a negation so that a sum that is not a number sets the bit, as zero does.
        // Without numeric fields all bits are set.
        if (!(s < 0.0f)) pattern |= uint32_t{1} << k;
    }
    return static_cast<int32_t>(pattern);
}

// c = (weight * value + c) mod num_buckets for each position: the product
// and the sum wrap modulo 2^64, the remainder is taken signed.
int32_t Recordhash::categhash(std::span<const int64_t> values, int32_t row) const {
    const auto& weights = categorical_weights[static_cast<std::size_t>(row)];
    int64_t c = 0;
    for (int32_t k = 0; k < categorical_count; ++k) {
        const uint64_t wrapped = static_cast<uint64_t>(int64_t{weights[static_cast<std::size_t>(k)]}) *
                                     static_cast<uint64_t>(values[static_cast<std::size_t>(k)]) +
                                 static_cast<uint64_t>(c);
        c = static_cast<int64_t>(wrapped) % num_buckets;
    }
    // c may be negative between steps and is corrected once at the end. Weights 3 and 2, values -5
    // and 1 and 10 buckets give -5, then 2 - 5 = -3, then 7.
    if (c < 0) c += num_buckets;
    return static_cast<int32_t>(c);
}

// The last remainder is needed although categhash is already in range: with 1000 buckets, pattern
// 1010 and category part 995 give 2005, so bucket 5.
int32_t Recordhash::bucket(std::span<const float> values, std::span<const int64_t> categories, int32_t row) const {
    // Both parts lie below 2^30, so the sum fits.
    return (numerichash(values, row) + categhash(categories, row)) % num_buckets;
}

void Recordhash::insert(std::span<const float> values, std::span<const int64_t> categories, float weight) {
    for (int32_t row = 0; row < num_rows; ++row)
        counts[static_cast<std::size_t>(row)][static_cast<std::size_t>(bucket(values, categories, row))] += weight;
}

float Recordhash::get_count(std::span<const float> values, std::span<const int64_t> categories) const {
    // With no rows this start value would be returned as the count; MStream requires at least one
    // row.
    float smallest = FLT_MAX;
    for (int32_t row = 0; row < num_rows; ++row)
        smallest = std::min(smallest,
                            counts[static_cast<std::size_t>(row)][static_cast<std::size_t>(bucket(values, categories, row))]);
    return smallest;
}

void Recordhash::lower(float factor) {
    for (auto& row : counts)
        for (float& c : row) c *= factor;
}

void Recordhash::clear() {
    counts.assign(static_cast<std::size_t>(num_rows), std::vector<float>(static_cast<std::size_t>(num_buckets), 0.0f));
}

// bit_count is left out because it follows from num_buckets. The floats are compared exactly, so
// tables built separately with the same sizes will normally differ.
bool Recordhash::operator==(const Recordhash& o) const {
    return num_rows == o.num_rows && num_buckets == o.num_buckets && numeric_count == o.numeric_count &&
           categorical_count == o.categorical_count && projections == o.projections &&
           categorical_weights == o.categorical_weights && counts == o.counts;
}

void Recordhash::persist_loaded() const {
    // The range of num_buckets is tested first, so bits_for gets a positive number and the shifts
    // in numerichash stay within kMaxBits.
    if (num_buckets < 1 || num_buckets > (int32_t{1} << kMaxBits) || num_rows < 0 || numeric_count < 0 ||
        categorical_count < 0 || bit_count != bits_for(num_buckets))
        throw std::runtime_error("invalid record table: sizes out of range");
    const auto rows = static_cast<std::size_t>(num_rows);
    if (projections.size() != rows || categorical_weights.size() != rows || counts.size() != rows)
        throw std::runtime_error("invalid record table: rows do not match");
    for (std::size_t r = 0; r < rows; ++r) {
        // numerichash and categhash index these rows by the stored counts alone, so a shorter row
        // would be read past its end.
        if (projections[r].size() != static_cast<std::size_t>(bit_count) ||
            categorical_weights[r].size() != static_cast<std::size_t>(categorical_count) ||
            counts[r].size() != static_cast<std::size_t>(num_buckets))
            throw std::runtime_error("invalid record table: a row of another shape");
        for (const auto& bit : projections[r])
            if (bit.size() != static_cast<std::size_t>(numeric_count))
                throw std::runtime_error("invalid record table: a projection of another width");
    }
}
