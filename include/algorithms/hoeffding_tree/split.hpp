#pragma once

#include <cstdint>
#include <limits>

#include "common/persist/persist.hpp"

// The split of a tree node, or one candidate for it: a categorical field
// (one branch per value) or a numeric threshold (values at or below it go
// left). Shared by both Hoeffding trees.
struct Split {
    bool is_categorical = true;
    // The block is stored raw, padding included; naming the padding keeps it
    // zero, so equal splits always write equal bytes.
    std::uint8_t padding_[3] = {};
    int32_t feature = -1;  // index in the record's categorical or numeric list; -1 = no split
    float threshold = 0.0f;
    float merit = std::numeric_limits<float>::min();

    Split() = default;
    Split(bool is_categorical_, int32_t feature_, float threshold_, float merit_)
        : is_categorical(is_categorical_), feature(feature_), threshold(threshold_), merit(merit_) {}

    KO_PERSIST_MEMBERS(&Split::is_categorical, &Split::feature, &Split::threshold, &Split::merit);

    // A loaded block may carry anything in its padding.
    void persist_loaded() { padding_[0] = padding_[1] = padding_[2] = 0; }

    // Field-wise; floats compare as floats (a NaN never matches).
    bool operator==(const Split& other) const {
        return is_categorical == other.is_categorical && feature == other.feature &&
               threshold == other.threshold && merit == other.merit;
    }
};

static_assert(sizeof(Split) == 16 && ko::persist::blockable_v<Split>);
