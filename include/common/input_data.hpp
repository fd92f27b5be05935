#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "python_host/record_reads.hpp"

// One record as it travels through a model tree. Both extension modules share
// this layout and pass records to each other by reference.
struct input_data {
    std::vector<float> numeric;
    std::vector<int64_t> categ;
    std::vector<std::string> text;
    std::vector<std::string> images;  // encoded image file bytes
    int32_t time_tick = 0;
    float label = 0.0f;
    std::string key;
    // Which model calls read the record now. Kept by the bridge to the
    // interpreter (python_host/record_reads.hpp); the record carries it so that
    // both extension modules see it. Not part of the record's value.
    mutable calls_reading reading;
};

// A copy of `record` with `numeric` in place of its numeric values, which are
// not copied. Lists every field: a field added above is added here too.
inline input_data with_numeric(const input_data& record, std::vector<float> numeric) {
    input_data copy;
    copy.numeric = std::move(numeric);
    copy.categ = record.categ;
    copy.text = record.text;
    copy.images = record.images;
    copy.time_tick = record.time_tick;
    copy.label = record.label;
    copy.key = record.key;
    return copy;
}

// Marks `copy`, a record a composite made from its own record for the models
// below it, as read-only to their user code for the rest of its life. The
// composite itself still writes it (a relabelling, the next lags).
inline void lend_to_members(const input_data& copy) { copy.reading.lent = true; }
