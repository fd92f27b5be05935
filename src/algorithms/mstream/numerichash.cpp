#include "algorithms/mstream/numerichash.hpp"

#include <cmath>
#include <stdexcept>

Numerichash::Numerichash(int32_t num_rows_, int32_t num_buckets_) : num_rows(num_rows_), num_buckets(num_buckets_) {
    clear();
}

// The product is taken in single precision, as the buckets have always been
// drawn; only a product that overflows a float is redone in double. The wrap
// is a floating remainder, so no value is ever converted to an integer it
// does not fit.
int32_t Numerichash::hash(float value) const {
    const float scaled = static_cast<float>(num_buckets - 1) * value;
    const double v = std::isfinite(scaled) ? scaled : static_cast<double>(num_buckets - 1) * value;
    if (!std::isfinite(v)) return 0;
    double b = std::fmod(std::floor(v), static_cast<double>(num_buckets));
    if (b < 0) b += num_buckets;
    return static_cast<int32_t>(b);
}

void Numerichash::insert(float value, float weight) { counts[0][static_cast<std::size_t>(hash(value))] += weight; }

float Numerichash::get_count(float value) const { return counts[0][static_cast<std::size_t>(hash(value))]; }

void Numerichash::lower(float factor) {
    for (auto& row : counts)
        for (float& c : row) c *= factor;
}

void Numerichash::clear() {
    counts.assign(static_cast<std::size_t>(num_rows), std::vector<float>(static_cast<std::size_t>(num_buckets), 0.0f));
}

void Numerichash::persist_loaded() const {
    if (num_rows < 1 || num_buckets < 1 || counts.size() != static_cast<std::size_t>(num_rows))
        throw std::runtime_error("invalid numeric table: rows or buckets do not match");
    for (const auto& row : counts)
        if (row.size() != static_cast<std::size_t>(num_buckets))
            throw std::runtime_error("invalid numeric table: a row of another width");
}
