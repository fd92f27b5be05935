#pragma once

#include <cstdint>
#include <string_view>

namespace ko::xgb {

// An XGBoost image is UBJSON (the configuration, then the model). XGBoost
// trusts it: a string length past the end, or a child index out of range,
// reads outside the buffer or a tree. A stored image is therefore read here
// first, within its bounds, and its model checked against this booster's
// shape: every "num_class" is the model's class count, every "num_feature"
// its width, each tree's child lists form a tree whose splits are numeric,
// on features within the width, and every tree belongs to a class.
//
// Refuses (std::runtime_error "XGBoost image: ...") an image that is not
// such a model of `classes` classes over `width` features.
void check_image(std::string_view image, int32_t classes, int32_t width);

}  // namespace ko::xgb
