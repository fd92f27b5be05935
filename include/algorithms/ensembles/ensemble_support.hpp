#pragma once

// Steps shared by the classifier ensembles (one-vs-rest, bagging, boosting).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "common/drift/base_drift.hpp"
#include "common/model.hpp"
#include "common/owned.hpp"
#include "output.pb.h"

namespace ko::ensembles {

// An ensemble's members and their detectors: copied with the ensemble.
using Members = std::vector<ko::Owned<Model>>;
using Detectors = std::vector<ko::Owned<BaseDrift>>;

// Most members an ensemble builds from one base model: each is a full copy,
// so a count near 2^31 from a configuration would exhaust memory first.
inline constexpr int32_t kMaxMembers = 1 << 14;

// The largest Poisson weight w of bagging method "bag": each member learns a
// record w times on average (w = 6 is usual), so every member would learn
// every record a thousand times over at this limit.
inline constexpr float kMaxBagWeight = 1024.0f;

// Refuses (std::invalid_argument) a member count outside [1, kMaxMembers].
void require_member_count(int32_t n_models, const char* who);

// Longest probability vector an ensemble builds or accepts from a stored state.
inline constexpr int32_t kMaxClasses = 1 << 16;

// A Poisson draw's mean is capped at kMaxPoissonMean, so an ensemble member
// learns one record about this many times at most.
inline constexpr double kMaxPoissonMean = 1024.0;

// The largest mean of a boosting member's draw: a record that earlier members
// missed weighs lambda, which grows by about 1/(2e) per miss (e the member's
// weighted error), but a member learns it Poisson(min(lambda, this)) times.
// Its weight sums still grow by lambda itself.
inline constexpr double kMaxBoostingMean = 256.0;

// The ensembles' generator: minimal standard (16807, modulus 2^31 - 1), seeded
// from the seed sign-extended to 64 bits, reduced, 0 becoming 1. Its state is
// not stored: a loaded ensemble starts from state 1.
using Engine = std::minstd_rand0;
Engine seeded_engine(int32_t seed);

// The largest mean a Poisson draw is made with (above): whatever the weights
// say, a member learns one record about this many times at most. It bounds
// what one record costs: a boosting weight grows by 1/(2e) after each member
// that misses a record (e its weighted error), so a hard record reaches any
// bound after a few members, and nested ensembles multiply the learns.

// A Poisson draw with the given mean, capped at kMaxPoissonMean; 0 when the
// mean is not finite or not above 0.
int poisson(Engine& engine, double mean);

// The class a label names (truncated toward zero); none for a NaN, infinite or
// out-of-int32-range label.
std::optional<int32_t> label_class(float label);

// Refuses (std::invalid_argument) a label that names no class.
void require_class_label(float label, const char* who);

// Refuses (std::invalid_argument) a class count outside [1, kMaxClasses]:
// with no class, an ensemble has nothing to predict. (A stored state may hold
// 0, and loads.)
void require_class_count(int32_t n_classes, const char* who);

// Index of the first largest entry (a NaN never wins); 0 for fewer than two.
int32_t first_max(const std::vector<float>& values);

// Entry j of a child's class probabilities; 0 when the child gave fewer.
inline float probability_or_zero(const output::Output& out, int j) {
    return j < out.class_probabilities_size() ? out.class_probabilities(j) : 0.0f;
}

// The class probabilities and predicted class of a vector, the earlier entries
// replaced.
void write_probabilities(const std::vector<float>& p, output::Output& out);

// An ensemble's vote: write_probabilities, and `score` = the probability of
// class 1 (0 with fewer than two classes), as the base classifiers write it.
void write_vote(const std::vector<float>& p, output::Output& out);

// Each member agrees with the next on the input dimensions; otherwise
// std::invalid_argument "All models must have the same input dimensions.".
// A null member is refused too.
void require_neighbours_agree(const Members& members);
// The same rule, as a test (false also for a null member).
bool neighbours_agree(const Members& members);

// The detector every self-renewing ensemble starts from.
std::unique_ptr<BaseDrift> default_detector();

// Index of the detector with the largest estimation, the first of equal maxima.
std::size_t most_alarmed(const Detectors& detectors);

// ---- ensembles that renew their members -----------------------------------------
// n copies of a prototype model, each watched by a copy of a prototype detector;
// the member whose detector is most alarmed is replaced by fresh copies.
// n fresh copies of each prototype, appended.
void fill_watched(Members& models, Detectors& detectors, Model& base, const BaseDrift& drift, int32_t n);

// Replaces the most alarmed member and its detector by fresh copies of the
// prototypes; returns its index.
std::size_t renew_most_alarmed(Members& models, Detectors& detectors, Model& base, const BaseDrift& drift);

// A loaded renewing ensemble holds one detector per member, both prototypes,
// and no null member or detector; otherwise std::runtime_error
// "invalid WHO state: ...".
void check_watched_loaded(const Members& models, const Detectors& detectors, const Model* base,
                          const BaseDrift* drift, const char* who);

// The input dimensions of the first member, or the fallback when there is none.
dimensions front_dimensions(const Members& models, const dimensions& fallback);

}  // namespace ko::ensembles
