#pragma once

namespace ko {

// Model trees nest at most this many levels, one per node on the way from the
// root to the deepest model (a preprocessor in front of a preprocessor in
// front of a model is three). The factory refuses deeper configurations and
// the loader deeper states. Building, driving, copying and destroying a tree
// cost stack and memory per level; no configuration a person writes comes
// near the limit.
inline constexpr unsigned kMaxModelNesting = 64;

// Each model level nests a few stored objects at most (the model, a record
// holding its child, ...): the loader's budget for objects nested in objects.
inline constexpr unsigned kMaxObjectsPerModelLevel = 8;

}  // namespace ko
