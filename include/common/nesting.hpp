#pragma once

namespace ko {

// Model trees nest at most this many levels, one per node on the way from the
// root to the deepest model (a preprocessor in front of a preprocessor in
// front of a model is three). The factory refuses deeper configurations and
// the loader deeper states. Building, driving, copying and destroying a tree
// cost stack and memory per level; no configuration a person writes comes
// near the limit.
inline constexpr unsigned kMaxModelNesting = 64;

// One record (a learn_one or a predict_one of the root) may reach the models
// of a tree at most this many times in all: each model counts once for each
// time one call of the root calls it, so an ensemble of n members that each
// learn a record about k times counts n * (k + 1) for each model below it, and
// nested ensembles multiply. A model whose own work per call is large (a
// wide contextual bandit) counts that work in the same units, each about one
// call of an ordinary learner (a microsecond or so). The factory refuses a
// tree beyond it before building the models below the node that exceeds it,
// so that no single call takes more than about a second.
inline constexpr double kMaxCallsPerRecord = 1 << 20;

// Each model level nests a few stored objects at most (the model, a record
// holding its child, ...): the loader's budget for objects nested in objects.
inline constexpr unsigned kMaxObjectsPerModelLevel = 8;

}  // namespace ko
