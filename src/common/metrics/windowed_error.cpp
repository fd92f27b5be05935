#include "common/metrics/windowed_error.hpp"

#include <cmath>
#include <limits>
#include <typeinfo>

namespace ko::algo::metrics {

namespace {

// Stays at the maximum rather than overflowing (a loaded count may be anything).
int32_t next_count(int32_t count) { return count == std::numeric_limits<int32_t>::max() ? count : count + 1; }

}  // namespace

bool WindowedError::operator==(const Metric& other) const {
    // Same class only: the three share these members.
    if (typeid(*this) != typeid(other)) return false;
    const auto& o = static_cast<const WindowedError&>(other);
    return count == o.count && sum == o.sum;
}

float WindowedError::take_mean() {
    if (count == 0) return 0.0f;
    const float q = sum / static_cast<float>(count);
    count = 0;
    sum = 0.0f;
    return q;
}

void WindowedError::add_squared_error(float label, const output::Output& output) {
    const float d = label - output.score();
    sum = static_cast<float>(static_cast<double>(sum) + static_cast<double>(d) * static_cast<double>(d));
    count = next_count(count);
}

std::unique_ptr<Metric> WindowedMAE::clone() const { return std::make_unique<WindowedMAE>(*this); }

void WindowedMAE::update(float label, const output::Output& output) {
    sum += std::fabs(label - output.score());
    count = next_count(count);
}

float WindowedMAE::get() { return take_mean(); }

std::string WindowedMAE::serialize() const { return ko::persist::to_bytes(*this); }

std::unique_ptr<Metric> WindowedMSE::clone() const { return std::make_unique<WindowedMSE>(*this); }

void WindowedMSE::update(float label, const output::Output& output) { add_squared_error(label, output); }

float WindowedMSE::get() { return take_mean(); }

std::string WindowedMSE::serialize() const { return ko::persist::to_bytes(*this); }

std::unique_ptr<Metric> WindowedRMSE::clone() const { return std::make_unique<WindowedRMSE>(*this); }

void WindowedRMSE::update(float label, const output::Output& output) { add_squared_error(label, output); }

float WindowedRMSE::get() {
    if (count == 0) return 0.0f;
    return std::sqrt(take_mean());
}

std::string WindowedRMSE::serialize() const { return ko::persist::to_bytes(*this); }

}  // namespace ko::algo::metrics
