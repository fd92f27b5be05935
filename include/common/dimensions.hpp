#pragma once

#include <cstdint>

#include "common/persist/persist.hpp"

// The shape of a record that a model (or a preprocessor, on each side) works
// on. A count of -1 accepts any number of entries. The three flags are carried,
// stored and compared but nothing sets them away from their defaults yet.
struct dimensions {
    int32_t numeric_count = -1;
    int32_t categ_count = -1;
    int32_t text_count = -1;
    int32_t image_count = -1;
    bool first_flag = false;
    bool second_flag = false;
    bool third_flag = true;

    KO_PERSIST_MEMBERS(&dimensions::numeric_count, &dimensions::categ_count, &dimensions::text_count,
                       &dimensions::image_count, &dimensions::first_flag, &dimensions::second_flag,
                       &dimensions::third_flag);

    // Shapes fit when every count is equal or -1 on either side and the flags
    // are equal. Not transitive: a -1 count fits two shapes that do not fit
    // each other.
    bool matches(const dimensions& other) const {
        auto fit = [](int32_t a, int32_t b) { return a == -1 || b == -1 || a == b; };
        return fit(numeric_count, other.numeric_count) && fit(categ_count, other.categ_count) &&
               fit(text_count, other.text_count) && fit(image_count, other.image_count) &&
               first_flag == other.first_flag && second_flag == other.second_flag && third_flag == other.third_flag;
    }

    bool operator==(const dimensions&) const = default;
};

// Stored as one raw 20-byte block: four counts, three flags, one padding byte.
static_assert(sizeof(dimensions) == 20 && ko::persist::blockable_v<dimensions>);
