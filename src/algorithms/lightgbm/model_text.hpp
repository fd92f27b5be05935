#pragma once

#include <cstdint>
#include <string_view>

namespace ko::lgbm {

// LightGBM trusts a model text: a child index or a tree size out of range
// reads outside its arrays. A stored text is therefore checked against the
// form LightGBM saves for this model before LightGBM sees it: the header of
// a multiclass model over `width` features with `classes` classes, then one
// block per tree at the offsets its tree_sizes line gives, each a tree of
// numeric splits whose children form one tree, then "end of trees".
//
// Refuses (std::runtime_error "LightGBM model text: ...") a text that is not
// of that form.
void check_model_text(std::string_view text, int32_t classes, int32_t width);

}  // namespace ko::lgbm
