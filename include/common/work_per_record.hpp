#pragma once

// The rule every limit of the engine follows. A limit refuses a configuration,
// a record or a state only when building or running it would
//   - exhaust memory: state, buffers or the working set of a single step
//     above a few GB;
//   - overflow a count (a size, an index, a product of sizes); or
//   - through nesting, multiply the expected calls of one record past a bound
//     that no real pipeline nears (below).
// Time is never refused: a long step the user asked for (a booster retraining
// a big window, the split check of a very wide tree) is allowed, its cost is
// documented, and Ctrl-C ends it with the model as it was before the call or
// as after it. Each limit says, where it is defined, which of the three it
// bounds; docs/README.md lists them all with their values.

namespace ko {

// The work one record (a learn_one or a predict_one of the root) is expected
// to cost the models of a tree, in units. Each model counts
// 1 + (N + C) / kValuesPerWorkUnit units (N, C: the numeric and categorical
// widths of the layout it is built for; a call grows with the values it
// reads) for each time one record is expected to reach it: an ensemble of n
// members that each learn a record k times on average counts n * (k + 1)
// calls of each model below it (the learns and a prediction), and nested
// ensembles multiply. Expected means the configured means (a bagging's
// Poisson weight, a sampler's rate and desired shares), not the largest draw
// one record may meet.
//
// What a unit costs, measured inside the composites (bench/work_per_record.py):
// some 0.1 to 1 microsecond of one core for Hoeffding trees and naive Bayes at
// any width (a Hoeffding tree's learn reads a value in some 65 ns, and its
// call costs some 0.3 microseconds beside), 0.5 to 5 for SGT (some 0.3
// microseconds a value), and some 100 to 350 for a small ONN, whose call runs
// its network whatever the width: a network's call grows with its weights
// (kWeightsPerWorkUnit below), which the count of calls does not see. So 2^20 units take at most about a second of the
// ordinary learners; the limit bounds how often one record reaches the
// models, not time.
//
// A model whose own work per call is large (many trees, a wide contextual
// bandit, a booster's training amortised over its window) adds that work in
// units of about a microsecond, counted for the calls that do it (a booster
// trains only when it learns), and at most kMaxOwnWorkPerCall a call: alone,
// no model is refused for its time. The factory refuses a tree beyond
// kMaxWorkPerRecord before building the models below the node that exceeds
// it; a pipeline of ordinary learners stays far below it (three nested
// baggings of 10 members at w 6 make 343,000 calls of the trees below, some
// 413,000 units over three fields).
inline constexpr double kMaxWorkPerRecord = 1 << 20;
inline constexpr double kValuesPerWorkUnit = 16;
inline constexpr double kMaxOwnWorkPerCall = 1 << 18;

// The units one call of a model built for `numeric` and `categorical` values
// is counted, as above.
inline constexpr double call_work(double numeric, double categorical) {
    return 1.0 + (numeric + categorical) / kValuesPerWorkUnit;
}

// The one rule for a long step, in the same units. A step of a model's own
// whose expected work reaches kLongStepWork (a composite's walk over very
// many members, a sampler's many repeats of one record: some milliseconds and
// up) gives the interpreter lock away while it runs, so that the process's
// other Python threads run meanwhile. Stopping needs no such rule: a
// composite looks for Ctrl-C between any two of its members' calls, whatever
// their count.
inline constexpr double kLongStepWork = 1 << 12;
// Whether `calls` calls of a model whose call costs `work_per_call` units
// (Model::work_per_call) make a long step.
inline constexpr bool long_step(double calls, double work_per_call) { return calls * work_per_call >= kLongStepWork; }

// Without the interpreter lock, a look for Ctrl-C takes the lock for a
// moment (a microsecond or more): a long step looks once per kLookWork units
// of its work (some 0.2 to 2 ms), and after every call that costs that much
// alone. With the lock held a look costs a flag's load: it comes after every
// call.
inline constexpr double kLookWork = 2048;
// The calls between two looks of a long step over calls of `work_per_call`
// units each; 1 with the interpreter lock held (`unlocked` false).
inline constexpr long long calls_per_look(bool unlocked, double work_per_call) {
    if (!unlocked || !(work_per_call < kLookWork)) return 1;
    return static_cast<long long>(kLookWork / (work_per_call > 1.0 ? work_per_call : 1.0));
}

// A network's call runs every weight forward, and when it learns backward and
// through its optimizer, whatever the record's width: it counts one unit per
// kWeightsPerWorkUnit weights and biases (a learn of an ONN of 16 hidden
// layers of 1,024 takes some 0.24 s: some 15 ns a weight).
inline constexpr double kWeightsPerWorkUnit = 64;

}  // namespace ko
