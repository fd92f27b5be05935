#pragma once

#include <cstdint>
#include <string_view>

// The string hash of Boost 1.84 (boost::hash<std::string>, seed 0 by default).
// Boost changed the algorithm in 1.82, and the installed Boost may be older, so
// we carry our own copy to keep hash values stable across machines.
uint64_t string_hash(std::string_view bytes, uint64_t seed = 0) noexcept;
