#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
};
