#include "algorithms/rcf/visitor.hpp"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kLn2 = 0.6931471805599453;

// value x logOfMass / ln 2, the product in single precision.
float normalized(float value, float logOfMass) {
    return static_cast<float>(static_cast<double>(logOfMass * value) / kLn2);
}

}  // namespace

float ko::rcf::defaultScoreSeenFunction(float depth, float mass) {
    return static_cast<float>(1.0 / (std::log(static_cast<double>(mass) + 1.0) / kLn2 + static_cast<double>(depth)));
}

float ko::rcf::defaultScoreUnseenFunction(float depth, float) { return 1.0f / (depth + 1.0f); }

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
    insideDimensions.assign(d, false);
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
        stopped = true;
        partialScore = damp(leafMass, rootMass) * scoreSeen(depth, leafMass);
        const auto share = partialScore / static_cast<float>(d);
        std::fill(featureScores.begin(), featureScores.end(), share);
        return;
    }
    partialScore = scoreUnseen(depth, leafMass);
    getProbabilityOfSeparation(leafPoint, leafPoint);
    for (std::size_t i = 0; i < d; ++i) featureScores[i] = partialScore * separationShares[i];
}

void AnomalyScoreVisitor::accept(float p, int32_t mass, int32_t depth) {
    if (stopped) return;
    if (p <= 0.0f) {
        stopped = true;
        return;
    }
    const float u = scoreUnseen(depth, mass);
    partialScore = partialScore * (1.0f - p) + p * u;
    for (std::size_t i = 0; i < featureScores.size(); ++i)
        featureScores[i] = featureScores[i] * (1.0f - p) + separationShares[i] * u;
}

float AnomalyScoreVisitor::getProbabilityOfSeparation(std::span<const float> lower, std::span<const float> upper) {
    std::fill(separationShares.begin(), separationShares.end(), 0.0f);
    float newSum = 0.0f;
    float gain = 0.0f;
    for (std::size_t i = 0; i < queryPoint.size(); ++i) {
        const float q = queryPoint[i];
        const float lo = lower[i];
        const float hi = upper[i];
        const float old = hi - lo;
        if (insideDimensions[i]) {
            newSum += old;
        } else if (q > hi) {
            separationShares[i] += q - hi;
            const float widened = q - lo;
            newSum += widened;
            gain += widened - old;
        } else if (lo > q) {
            separationShares[i] += lo - q;
            const float widened = hi - q;
            newSum += widened;
            gain += widened - old;
        } else {
            insideDimensions[i] = true;
            newSum += old;
        }
    }
    if (newSum > 0.0f)
        for (float& share : separationShares) share /= newSum;
    return gain / newSum;
}

float AnomalyScoreVisitor::getResult() {
    // defaultScalarNormalizerFunction with its logarithm taken once.
    const float logOfMass = std::log(static_cast<float>(rootMass) + 1.0f);
    for (float& fs : featureScores) fs = normalized(fs, logOfMass);
    return normalized(partialScore, logOfMass);
}
