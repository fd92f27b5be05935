/*
 * Keeps a bounded random sample of point indexes, favouring recent and heavily weighted points, as
 * a binary max-heap whose largest weight is the next to leave. acceptPoint draws a weight for a
 * candidate, decides, evicts where needed and leaves the weight pending; addPoint must follow an
 * acceptance to store the index under that weight. weights and pointIndexes run in parallel, and
 * only their first size entries are in use.
 */
#include "algorithms/rcf/sampler.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/random.hpp"

// Float keeps 24 significant bits, so a raw value just below 2^31, such as 2147483647, rounds up
// and gives exactly 1.0f.
float ko::rcf::draw() { return static_cast<float>(ko::c_rand()) * 0x1p-31f; }

CompactSampler::CompactSampler(int32_t capacity_, float timeDecay_, float initialAcceptRatio_)
    : capacity(capacity_),
      timeDecay(timeDecay_),
      initialAcceptRatio(initialAcceptRatio_),
      lastEvicted(0),
      pendingWeight(0.0f) {
    if (capacity < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    weights.assign(static_cast<std::size_t>(capacity), 0.0f);
    pointIndexes.assign(static_cast<std::size_t>(capacity), 0);
}

float CompactSampler::computeWeight(int64_t sequenceIndex, float weightFactor) {
    // A zero is drawn again, because its logarithm would make the weight infinite.
    float u = ko::rcf::draw();
    while (u == 0.0f) u = ko::rcf::draw();
    if (sequenceIndex > latestSequenceIndex) latestSequenceIndex = sequenceIndex;
    // The difference through double is exact for any index a stream reaches
    // (below 2^53) and cannot overflow.
    const auto age = static_cast<float>(static_cast<double>(decayOrigin) - static_cast<double>(sequenceIndex));
    // Newer points get smaller weights and so stay longer: with origin and offset 0, timeDecay
    // 0.01, factor 1 and u = 0.5, index 0 gives about -0.37 and index 100 about -1.37.
    return age * timeDecay - decayOffset + std::log(-std::log(u) / weightFactor);
}

float CompactSampler::initialAcceptProbability(int32_t entries) const {
    // With capacity 256 and ratio 0.125, acceptance is certain below 32 entries, then falls
    // linearly: 0.5 at 144 entries, 0 at 256.
    if (static_cast<float>(capacity) * initialAcceptRatio > static_cast<float>(entries)) return 1.0f;
    if (initialAcceptRatio >= 1.0f) return 0.0f;
    const double r = initialAcceptRatio;
    return static_cast<float>(1.0 - (static_cast<double>(entries) / static_cast<double>(capacity) - r) / (1.0 - r));
}

bool CompactSampler::acceptPoint(int64_t sequenceIndex, float weightFactor) {
    lastEvicted.reset();
    // Written as a negation so that NaN is refused as well, before a random number is used.
    if (!(weightFactor > 0.0f)) return false;
    const float weight = computeWeight(sequenceIndex, weightFactor);
    if (size < capacity) {
        const float r = ko::rcf::draw();
        // An empty sample has nothing to evict, so it takes the point even
        // when the draw failed.
        if (initialAcceptProbability(size) > r || size == 0) {
            pendingWeight = weight;
            return true;
        }
    }
    // A partly filled sample whose draw failed gets here too; the point can still enter by
    // displacing the heaviest entry.
    if (weights[0] > weight) {
        pendingWeight = weight;
        evictMax();
        return true;
    }
    return false;
}

void CompactSampler::evictMax() {
    lastEvicted = pointIndexes[0];
    --size;
    weights[0] = weights[static_cast<std::size_t>(size)];
    pointIndexes[0] = pointIndexes[static_cast<std::size_t>(size)];
    swapDown(0);
}

void CompactSampler::swapDown(int32_t position) {
    int32_t a = position;
    for (;;) {
        const int32_t left = 2 * a + 1;
        if (left >= size) return;
        const int32_t right = left + 1;
        const int32_t c = right < size && weights[static_cast<std::size_t>(right)] > weights[static_cast<std::size_t>(left)]
                              ? right
                              : left;
        if (weights[static_cast<std::size_t>(a)] >= weights[static_cast<std::size_t>(c)]) return;
        swapWeights(a, c);
        a = c;
    }
}

void CompactSampler::swapWeights(int32_t a, int32_t b) {
    std::swap(weights[static_cast<std::size_t>(a)], weights[static_cast<std::size_t>(b)]);
    std::swap(pointIndexes[static_cast<std::size_t>(a)], pointIndexes[static_cast<std::size_t>(b)]);
}

void CompactSampler::addPoint(int32_t pointIndex) {
    if (capacity == 0 || size >= capacity) return;
    // A caller pairs every accepted point with one addPoint, so a weight is pending.
    const float weight = pendingWeight.value_or(0.0f);
    // The new entry rises from the end: 0.8 added to 0.9, 0.5, 0.7 passes 0.5 and stops below 0.9.
    int32_t i = size;
    weights[static_cast<std::size_t>(i)] = weight;
    pointIndexes[static_cast<std::size_t>(i)] = pointIndex;
    ++size;
    while (i > 0) {
        const int32_t q = (i - 1) / 2;
        if (weights[static_cast<std::size_t>(q)] >= weights[static_cast<std::size_t>(i)]) break;
        swapWeights(i, q);
        if (q == 0) break;
        i = q;
    }
    pendingWeight.reset();
}

bool CompactSampler::coherent() const {
    return capacity >= 0 && size >= 0 && size <= capacity && weights.size() == static_cast<std::size_t>(capacity) &&
           pointIndexes.size() == static_cast<std::size_t>(capacity);
}
