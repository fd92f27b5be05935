#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Integer helpers for the detectors' counters. Long streams can overflow the
// 32-bit counters that the stored format fixes, so they wrap around the way
// unsigned arithmetic does instead of being undefined; and float-to-int
// conversions saturate instead of being undefined for NaN or huge values.
namespace drift_detail {

inline int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Truncates toward zero; NaN gives 0, values beyond the int32 range clamp.
inline int32_t to_int32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

}  // namespace drift_detail
