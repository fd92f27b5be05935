#pragma once

#include <cstdint>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "preprocess/text_encoder.hpp"

// The running mean of the labels learned with each text field's category
// (0 for unknown categories).
class Target : public ko::Persisted<Target, TextEncoder> {
public:
    Target() = default;
    Target(const std::vector<int32_t>& text_categories, int32_t numeric_count, int32_t text_count);


    KO_PERSIST_CLASS(Target, &Target::text_categories, &Target::target_stats, &Target::input_dims,
                     &Target::output_dims);
    void persist_loaded() const;

    // Per category: the mean label and the number of labels.
    std::vector<std::unordered_map<std::string, std::pair<float, int32_t>>> target_stats;

protected:
    void learn_category(std::size_t field, const std::string& category, float label) override;
    void encode(std::size_t field, const std::string& category, float* out) const override;
};
