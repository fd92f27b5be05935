#include "preprocess/target.hpp"

#include <cmath>
#include <limits>

Target::Target(const std::vector<int32_t>& text_categories_, int32_t numeric_count, int32_t text_count)
    : Persisted(text_categories_, numeric_count, text_count), target_stats(text_categories.size()) {
    check_configuration();
}

// mean <- (c x mean + y) / (c + 1), in float.
// A label that is not a finite number teaches nothing: the means stay as they are.
void Target::learn_category(std::size_t field, const std::string& category, float label) {
    if (!std::isfinite(label)) return;
    auto& stats = target_stats[field];
    const auto it = stats.find(category);
    if (it == stats.end()) {
        stats.emplace(category, std::pair<float, int32_t>{label, 1});
        return;
    }
    auto& [mean, count] = it->second;
    if (count == std::numeric_limits<int32_t>::max()) return;  // by then one more label changes nothing
    const auto c = static_cast<float>(count);
    mean = (c * mean + label) / (c + 1.0f);
    ++count;
}

// The mean itself, not a whole number of it.
void Target::encode(std::size_t field, const std::string& category, float* out) const {
    const auto& stats = target_stats[field];
    const auto it = stats.find(category);
    if (it != stats.end()) *out = it->second.first;
}

void Target::persist_loaded() const { check_loaded(target_stats.size(), "Target"); }
