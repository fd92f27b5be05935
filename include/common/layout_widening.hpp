#pragma once

// Widening of a record layout by the names of the features that a node adds in
// front of its child. Only the count of names matters downstream; the names
// follow one fixed pattern so that layouts stay readable.

#include <cstdint>
#include <span>

#include "config.pb.h"

// Widening past this many numerical fields is refused (std::invalid_argument):
// every name is materialised in the layout, and the counts are 32-bit.
inline constexpr int64_t kMaxNumericalFields = int64_t{1} << 24;

// Appends, for each source field i (in order) with features_per_field[i] = n,
// the names "i_0" .. "i_(n-1)". A count of 0 or less adds nothing.
void append_field_feature_names(config::InputConfig& layout, std::span<const int64_t> features_per_field);

// Appends "0", "1", ... "count-1" (the lag features of a forecaster).
void append_lag_names(config::InputConfig& layout, int64_t count);
