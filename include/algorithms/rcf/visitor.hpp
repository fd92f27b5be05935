#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

// Scoring one point in one random cut tree. The query is routed to the leaf
// it would reach; the visitor is then shown the leaf and each ancestor,
// bottom-up. A query that coincides with the leaf's point scores by that
// leaf's depth and mass; otherwise each ancestor mixes in the score of an
// unseen point at its depth, weighted by the chance that a random cut of its
// box widened by the query separates the query. The visitor also builds one
// attribution value per feature.

namespace ko::rcf {

// 1 / (log2(mass + 1) + depth), in double precision.
float defaultScoreSeenFunction(float depth, float mass);
// 1 / (depth + 1); the mass does not enter.
float defaultScoreUnseenFunction(float depth, float mass);
// 1 - leafMass / (2 treeMass).
float defaultDampFunction(float leafMass, float treeMass);
// value x log2(treeMass + 1).
float defaultScalarNormalizerFunction(float value, float treeMass);

// Coordinates closer than this in every dimension are the same point.
inline constexpr float kSameness = 0.001f;

inline bool samePoint(std::span<const float> a, std::span<const float> b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(std::abs(a[i] - b[i]) < kSameness)) return false;
    return true;
}

}  // namespace ko::rcf

class AnomalyScoreVisitor {
public:
    AnomalyScoreVisitor() = default;
    AnomalyScoreVisitor(std::span<const float> queryPoint, int32_t rootMass) { reset(queryPoint, rootMass); }

    // Starts over for a new query, keeping the storage.
    void reset(std::span<const float> queryPoint, int32_t rootMass);
    // The leaf the query reached, at `depth` (the root's depth is 0).
    void acceptLeaf(std::span<const float> leafPoint, int32_t leafMass, int32_t depth);
    // An ancestor of mass `mass` at `depth`; `probabilityOfSeparation` is that
    // of the query from the ancestor's box (0 when the box holds the query).
    void accept(float probabilityOfSeparation, int32_t mass, int32_t depth);
    // Once stopped, further visits change nothing.
    bool isStopped() const { return stopped; }
    // Finishes: the tree's score; the attribution is normalised by the tree's mass.
    float getResult();
    // Each dimension's share of the widening a box needs to take the query in;
    // marks the dimensions where the box holds the query as inside. Returns
    // the gain of range relative to the widened range.
    float getProbabilityOfSeparation(std::span<const float> lower, std::span<const float> upper);

    std::span<const float> getFeatureScores() const { return featureScores; }

    float scoreSeen(int32_t depth, int32_t mass) const;
    float scoreUnseen(int32_t depth, int32_t mass) const;
    float damp(int32_t leafMass, int32_t treeMass) const;

private:
    std::vector<float> featureScores;
    int32_t rootMass = 0;
    bool stopped = false;
    float partialScore = 0.0f;
    std::vector<float> queryPoint;
    std::vector<uint8_t> insideDimensions;  // as flags
    std::vector<float> separationShares;
};
