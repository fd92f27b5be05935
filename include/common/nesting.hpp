#pragma once

namespace ko {

// Model trees nest at most this many levels, one per node on the way from the
// root to the deepest model (a preprocessor in front of a preprocessor in
// front of a model is three). The factory refuses deeper configurations and
// the loader deeper states. Building, driving, copying and destroying a tree
// cost stack and memory per level; no configuration a person writes comes
// near the limit.
inline constexpr unsigned kMaxModelNesting = 64;

// The work one record (a learn_one or a predict_one of the root) may cost the
// models of a tree, in units of about a microsecond: each model counts
// 1 + (N + C) / kValuesPerCallUnit units (N, C: the numeric and categorical
// widths of the layout it is built for; a tree learner's call grows with the
// values it reads) for each time one call of the root calls it. An ensemble
// of n members that each learn a record about k times thus counts n * (k + 1)
// calls of each model below it, and nested ensembles multiply. A model whose
// own work per call is large (a wide contextual bandit) adds that work in the
// same units. The factory refuses a tree beyond the limit before building the
// models below the node that exceeds it, so that no single call of ordinary
// learners takes more than about a second.
inline constexpr double kMaxCallsPerRecord = 1 << 20;
inline constexpr double kValuesPerCallUnit = 128;

// Each model level nests a few stored objects at most (the model, a record
// holding its child, ...): the loader's budget for objects nested in objects.
inline constexpr unsigned kMaxObjectsPerModelLevel = 8;

}  // namespace ko
