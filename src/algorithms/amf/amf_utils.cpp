#include "algorithms/amf/amf_utils.hpp"

#include <cmath>

float ko::amf::unit_of_word(uint32_t word) {
    const float u = static_cast<float>(word) * 0x1p-32f;
    return u < 1.0f ? u : 0x1.fffffep-1f;  // 1 - 2^-24
}

namespace {

float unit_draw(AMFEngine* engine) { return ko::amf::unit_of_word(static_cast<uint32_t>((*engine)())); }

}  // namespace

float log_sum_2_exp(float a, float b) {
    const bool b_leads = b > a;
    const float m = b_leads ? b : a;
    const float n = b_leads ? a : b;
    return m + std::log((std::exp(n - m) + 1.0f) * 0.5f);
}

float exponential(float rate, AMFEngine* engine) { return -std::log(1.0f - unit_draw(engine)) / rate; }

float uniform(float a, float b, AMFEngine* engine) { return (b - a) * unit_draw(engine) + a; }

int32_t sample_discrete(std::span<const float> probabilities, AMFEngine* engine) {
    const float u = uniform(0.0f, 1.0f, engine);
    float sum = 0.0f;
    const auto n = static_cast<int32_t>(probabilities.size());
    for (int32_t i = 0; i < n; ++i) {
        sum += probabilities[static_cast<std::size_t>(i)];
        if (sum > u) return i;
    }
    // Rounding left the total at or below u: the last index that can be drawn
    // at all, so that the chosen feature does extend the box.
    for (int32_t i = n; i-- > 0;)
        if (probabilities[static_cast<std::size_t>(i)] > 0.0f) return i;
    return n > 0 ? n - 1 : 0;
}
