/*
 * Scores one query against one tree, starting at a leaf and folding in the boxes above it, and
 * splits the score over the query's dimensions. The order is reset, acceptLeaf, then for each box
 * getProbabilityOfSeparation followed by accept, and getResult last. getProbabilityOfSeparation
 * leaves the per-dimension shares that accept reads, so both calls must concern the same box. Once
 * stopped is set, accept changes nothing more.
 */
#include "algorithms/rcf/visitor.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace {

constexpr double kLn2 = 0.6931471805599453;

// value x logOfMass / ln 2, the product in single precision.
float normalized(float value, float logOfMass) {
    return static_cast<float>(static_cast<double>(logOfMass * value) / kLn2);
}

}  // namespace

float ko::rcf::defaultScoreSeenFunction(float depth, float mass) {
    // The divisor is log2(mass + 1) + depth: mass 1 at depth 2 gives 1 / (1 + 2), about 0.333.
    return static_cast<float>(1.0 / (std::log(static_cast<double>(mass) + 1.0) / kLn2 + static_cast<double>(depth)));
}

float ko::rcf::defaultScoreUnseenFunction(float depth, float) { return 1.0f / (depth + 1.0f); }

// Ranges from near 1 for a light leaf down to 0.5 when the leaf holds the whole tree: 1 of 4 gives
// 0.875.
float ko::rcf::defaultDampFunction(float leafMass, float treeMass) { return 1.0f - leafMass / (treeMass + treeMass); }

float ko::rcf::defaultScalarNormalizerFunction(float value, float treeMass) {
    return normalized(value, std::log(treeMass + 1.0f));
}

void AnomalyScoreVisitor::reset(std::span<const float> query, int32_t rootMass_) {
    const std::size_t d = query.size();
    featureScores.assign(d, 0.0f);
    rootMass = rootMass_;
    stopped = false;
    partialScore = 0.0f;
    queryPoint.assign(query.begin(), query.end());
    insideDimensions.assign(d, 0);
    separationShares.assign(d, 0.0f);
}

float AnomalyScoreVisitor::scoreSeen(int32_t depth, int32_t mass) const {
    return ko::rcf::defaultScoreSeenFunction(static_cast<float>(depth), static_cast<float>(mass));
}

float AnomalyScoreVisitor::scoreUnseen(int32_t depth, int32_t mass) const {
    return ko::rcf::defaultScoreUnseenFunction(static_cast<float>(depth), static_cast<float>(mass));
}

float AnomalyScoreVisitor::damp(int32_t leafMass, int32_t treeMass) const {
    return ko::rcf::defaultDampFunction(static_cast<float>(leafMass), static_cast<float>(treeMass));
}

void AnomalyScoreVisitor::acceptLeaf(std::span<const float> leafPoint, int32_t leafMass, int32_t depth) {
    const std::size_t d = queryPoint.size();
    if (ko::rcf::samePoint(queryPoint, leafPoint.first(d))) {
        // The score is final for a matching leaf, so the boxes above must not alter it.
        stopped = true;
        partialScore = damp(leafMass, rootMass) * scoreSeen(depth, leafMass);
        const auto share = partialScore / static_cast<float>(d);
        std::fill(featureScores.begin(), featureScores.end(), share);
        return;
    }
    partialScore = scoreUnseen(depth, leafMass);
    // Called for the shares and inside flags it stores; the returned probability is not needed
    // here.
    getProbabilityOfSeparation(leafPoint, leafPoint);
    for (std::size_t i = 0; i < d; ++i) featureScores[i] = partialScore * separationShares[i];
}

void AnomalyScoreVisitor::accept(float p, int32_t mass, int32_t depth) {
    if (stopped) return;
    // A box that already holds the query adds nothing, and neither do the larger ones around it.
    if (p <= 0.0f) {
        stopped = true;
        return;
    }
    const float u = scoreUnseen(depth, mass);
    // Blends by p: score 0.25, p 0.4 and u 0.5 give 0.15 + 0.2 = 0.35. The shares sum to p, so
    // featureScores keep adding up to partialScore, apart from rounding.
    partialScore = partialScore * (1.0f - p) + p * u;
    for (std::size_t i = 0; i < featureScores.size(); ++i)
        featureScores[i] = featureScores[i] * (1.0f - p) + separationShares[i] * u;
}

namespace {

// `value` where `mask` is all ones, +0 where it is all zeros: a select that
// does not branch and keeps every bit of the value.
uint32_t masked(float value, uint32_t mask) { return std::bit_cast<uint32_t>(value) & mask; }

uint32_t mask_of(bool b) { return 0u - static_cast<uint32_t>(b); }

}  // namespace

// Returns the part of the widened box's total side length that the query adds. For sides [0,1] and
// [0,2] and query (3,1), the widths become 3 and 2, the gain is 2, and the result is 2 / 5 = 0.4,
// with shares 0.4 and 0.
float AnomalyScoreVisitor::getProbabilityOfSeparation(std::span<const float> lower, std::span<const float> upper) {
    float newSum = 0.0f;
    float gain = 0.0f;
    // Which side of the box the query lies on is a coin toss per dimension,
    // so the three cases are selected by masks rather than branches.
    for (std::size_t i = 0; i < queryPoint.size(); ++i) {
        const float q = queryPoint[i];
        const float lo = lower[i];
        const float hi = upper[i];
        const float old = hi - lo;
        // A dimension once inside stays inside, which relies on each box enclosing the previous
        // one.
        const bool known = insideDimensions[i] != 0;
        const bool above = !known & (q > hi);
        const bool below = !known & !above & (lo > q);
        const bool inside = !(above | below);
        const uint32_t a = mask_of(above), b = mask_of(below), n = mask_of(inside);
        separationShares[i] = std::bit_cast<float>(masked(q - hi, a) | masked(lo - q, b));
        const float widened = std::bit_cast<float>(masked(q - lo, a) | masked(hi - q, b) | masked(old, n));
        newSum += widened;
        gain += std::bit_cast<float>(masked(widened - old, ~n));
        insideDimensions[i] = inside;
    }
    if (newSum > 0.0f)
        for (float& share : separationShares) share /= newSum;
    return gain / newSum;
}

// Scales featureScores in place, so a second call without a reset would scale them twice.
float AnomalyScoreVisitor::getResult() {
    // defaultScalarNormalizerFunction with its logarithm taken once.
    const float logOfMass = std::log(static_cast<float>(rootMass) + 1.0f);
    for (float& fs : featureScores) fs = normalized(fs, logOfMass);
    return normalized(partialScore, logOfMass);
}
