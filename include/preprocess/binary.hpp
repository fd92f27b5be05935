#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "preprocess/category_codes.hpp"

// Columns per text field of the binary encoder for k declared categories:
// ceil(ln((k + 1) / 0.6931471805599453)), the division before the logarithm,
// in double; 0 when that is not positive (k below 0). The factory widens the
// record layout by exactly this many columns and the encoder emits exactly
// this many, so both take it from here.
int64_t binary_encoder_bits(int64_t categories);

// The code of each text field's category (1, 2, 3, ... in the order first
// learned; 0 when unknown), written in binary over b = binary_encoder_bits(k)
// columns, the least significant bit last.
//
// The width rule is not ceil(log2(k + 1)): for some k it gives fewer bits
// than the codes need (k = 3 gives 2 bits, yet code 4 needs 3), so higher
// codes lose their top bits and alias lower ones (code 4 reads as 0, like an
// unknown category; code 5 as 1). The rule stays: it fixes how many columns
// the factory adds for a field, and every stored child model behind a Binary
// encoder was built for that width.
class Binary : public ko::Persisted<Binary, CategoryCodeEncoder> {
public:
    Binary() = default;
    Binary(const std::vector<int32_t>& text_categories, int32_t numeric_count, int32_t text_count);

    KO_PERSIST_CLASS(Binary, &Binary::text_categories, &Binary::category_codes, &Binary::input_dims,
                     &Binary::output_dims);
    void persist_loaded() const;

protected:
    int32_t first_code() const override { return 1; }
    std::size_t field_width(std::size_t field) const override;
    bool width_from_categories() const override { return true; }
    void encode(std::size_t field, const std::string& category, float* out) const override;
};
