#include "common/metrics/metric.hpp"

// The registry of metric classes is the catalogue's (src/catalogue).

namespace ko::algo::metrics {

std::unique_ptr<Metric> Metric::clone() const { return deserialize(serialize()); }

void Metric::deserialize_hooks() {}

std::unique_ptr<Metric> Metric::deserialize(const std::string& buffer) { return ko::persist::load<Metric>(buffer); }

std::optional<int32_t> class_index(float label) {
    // Converting a float outside the target range (or NaN) is undefined.
    if (!(label >= -2147483648.0f && label < 2147483648.0f)) return std::nullopt;
    return static_cast<int32_t>(label);
}

}  // namespace ko::algo::metrics
