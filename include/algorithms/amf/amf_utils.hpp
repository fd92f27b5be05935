#pragma once

#include <cstdint>
#include <random>
#include <span>

#include "common/persist/persist.hpp"

// What the nodes, trees and forests of the Aggregated Mondrian Forest share:
// the forest's options, the description of a split, and the random draws.
// All arithmetic is single precision unless a function says otherwise.

// The one engine of a forest; every tree and node draws from it through a
// pointer. A default-constructed engine starts at the standard seed 5489.
using AMFEngine = std::mt19937;

// The options of a classifier forest; every tree and node reads them through
// a pointer. Stored as one raw 20-byte block (18 bytes of fields, 2 of padding
// that the writer zeroes).
struct AMFOptsClassifier {
    int32_t n_features = 0;  // features are read from positions 0 .. n_features-1
    int32_t n_classes = 0;   // labels are 0 .. n_classes-1
    float step = 0.0f;       // learning rate of the node weights
    float dirichlet = 0.0f;  // additive smoothing of the class frequencies
    bool use_aggregation = false;
    bool split_pure = false;  // when false, a node whose records all carry the incoming label does not split

    KO_PERSIST_MEMBERS(&AMFOptsClassifier::n_features, &AMFOptsClassifier::n_classes, &AMFOptsClassifier::step,
                       &AMFOptsClassifier::dirichlet, &AMFOptsClassifier::use_aggregation,
                       &AMFOptsClassifier::split_pure);

    // Field by field; floats compare as floats.
    bool operator==(const AMFOptsClassifier&) const = default;
};

// The options of a regressor forest; 16 bytes (13 of fields). `dirichlet` is
// kept and compared; no regression computation reads it.
struct AMFOptsRegressor {
    int32_t n_features = 0;
    float step = 0.0f;
    float dirichlet = 0.0f;
    bool use_aggregation = false;

    KO_PERSIST_MEMBERS(&AMFOptsRegressor::n_features, &AMFOptsRegressor::step, &AMFOptsRegressor::dirichlet,
                       &AMFOptsRegressor::use_aggregation);

    bool operator==(const AMFOptsRegressor&) const = default;
};

// The split of a branch: values at or below `threshold` of feature `feature`
// go left. A node that never split keeps feature -1 and threshold 0.
struct SplitInfo {
    int32_t feature = -1;
    float threshold = 0.0f;

    KO_PERSIST_MEMBERS(&SplitInfo::feature, &SplitInfo::threshold);
};

static_assert(sizeof(AMFOptsClassifier) == 20 && ko::persist::blockable_v<AMFOptsClassifier>);
static_assert(sizeof(AMFOptsRegressor) == 16 && ko::persist::blockable_v<AMFOptsRegressor>);
static_assert(sizeof(SplitInfo) == 8 && ko::persist::blockable_v<SplitInfo>);

namespace ko::amf {

// Increments a stored 32-bit counter; it wraps at the top instead of
// overflowing (a loaded counter may already sit there).
inline int32_t wrapping_increment(int32_t n) {
    return static_cast<int32_t>(static_cast<uint32_t>(n) + 1u);
}

// The unit value of one engine word: the word as a float times 2^-32, held
// below 1 (a word near 2^32 rounds up to 2^32 as a float, and then gives
// 1 - 2^-24 instead).
float unit_of_word(uint32_t word);

}  // namespace ko::amf

// ln((e^a + e^b) / 2) without overflow. With a NaN argument the first one
// leads.
float log_sum_2_exp(float a, float b);

// An exponential variate of mean 1/rate (rate > 0): -ln(1 - u) / rate for one
// unit draw u. Uses one engine output.
float exponential(float rate, AMFEngine* engine);

// A value in [a, b) for a <= b: (b - a) * u + a for one unit draw u. Uses one
// engine output.
float uniform(float a, float b, AMFEngine* engine);

// An index drawn with the given probabilities: one unit draw u, then the
// first index whose running float sum exceeds u. When rounding leaves the
// total at or below u, the last index with a positive probability (the last
// index when none is positive; 0 for an empty list). Uses one engine output.
int32_t sample_discrete(std::span<const float> probabilities, AMFEngine* engine);
