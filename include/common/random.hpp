#pragma once

#include <cstdlib>

// Where an algorithm draws from the C library's generator, it goes through
// this one function, so that a test can seed it (std::srand) and replay a
// stream exactly.
namespace ko {

inline int c_rand() { return std::rand(); }

// The largest value c_rand() returns.
inline constexpr int kCRandMax = RAND_MAX;

}  // namespace ko
