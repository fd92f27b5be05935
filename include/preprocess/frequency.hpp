#pragma once

#include <cstdint>
#include <unordered_map>
#include <string>
#include <vector>

#include "preprocess/text_encoder.hpp"

// The share of each text field's learned records that held the record's
// category (0 before the field learned anything, and for unknown categories).
// Transforming only looks categories up: it never changes the state.
class Frequency : public ko::Persisted<Frequency, TextEncoder> {
public:
    Frequency() = default;
    Frequency(const std::vector<int32_t>& text_categories, int32_t numeric_count, int32_t text_count);


    KO_PERSIST_CLASS(Frequency, &Frequency::text_categories, &Frequency::category_counts, &Frequency::field_totals,
                     &Frequency::input_dims, &Frequency::output_dims);
    void persist_loaded() const;

    std::vector<std::unordered_map<std::string, int32_t>> category_counts;
    std::vector<int32_t> field_totals;  // records learned per text field

protected:
    void learn_category(std::size_t field, const std::string& category, float label) override;
    void encode(std::size_t field, const std::string& category, float* out) const override;
};
