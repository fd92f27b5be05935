/*
 * Encodes a text category as the binary digits of its learned code, one feature per digit, with
 * the field's configured category count setting the number of digits.
 */
#include "preprocess/binary.hpp"

#include <cmath>

int64_t binary_encoder_bits(int64_t categories) {
    if (categories < 0) return 0;  // the logarithm of a non-positive count is not a width
    const double bits = std::ceil(std::log((static_cast<double>(categories) + 1.0) / 0.6931471805599453));
    return bits > 0 ? static_cast<int64_t>(bits) : 0;
}

Binary::Binary(const std::vector<int32_t>& text_categories_, int32_t numeric_count, int32_t text_count)
    : Persisted(text_categories_, numeric_count, text_count) {
    check_configuration();
}

std::size_t Binary::field_width(std::size_t field) const {
    return static_cast<std::size_t>(binary_encoder_bits(text_categories[field]));
}

// Bits above the b-th are dropped (see the class comment).
void Binary::encode(std::size_t field, const std::string& category, float* out) const {
    const std::optional<int32_t> known = code_of(field, category);
    // For an unknown category `out` keeps whatever the caller put there.
    if (!known) return;
    const auto code = static_cast<uint32_t>(*known);
    const std::size_t b = field_width(field);
    // The highest bit comes first: code 6 in 3 bits gives 1, 1, 0. Shifting a 32-bit value by 32
    // or more is undefined, hence the second bound.
    for (std::size_t bit = 0; bit < b && bit < 32; ++bit) out[b - 1 - bit] = static_cast<float>((code >> bit) & 1u);
}

void Binary::persist_loaded() const { check_loaded(category_codes.size(), "Binary"); }
