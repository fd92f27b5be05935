#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/persist/persist.hpp"

namespace ko::rcf {

// A draw of the C library's generator as a float in [0, 1]: rand() x 2^-31 in
// single precision, so the largest draws round to exactly 1.0.
float draw();

}  // namespace ko::rcf

// The sample of one tree: a weighted reservoir of at most `capacity` point
// indexes. Every arriving point draws a random weight that shifts down by
// `timeDecay` per sequence step, and the sample keeps the smallest weights,
// so a positive decay favours recent points (0 gives a uniform reservoir).
// The weights form a max-heap, position 0 holding the largest.
//
// The sampler decides; its caller removes the evicted point from the tree,
// inserts the new one and then tells the sampler (addPoint) the index the
// tree stored it under. The same index may appear several times in the heap.
class CompactSampler {
public:
    // For the loader, which fills every member.
    CompactSampler() = default;
    // Throws std::length_error for a negative capacity.
    CompactSampler(int32_t capacity, float timeDecay, float initialAcceptRatio);

    // Whether the point of this sequence index enters the sample. On true,
    // pendingWeight holds its weight and lastEvicted the point it displaced,
    // if any. While the sample has room the point is accepted outright (an
    // empty sample accepts every point); once full, it must weigh strictly
    // less than the current maximum, which it evicts.
    bool acceptPoint(int64_t sequenceIndex, float weightFactor = 1.0f);
    // Inserts the accepted point under the index the tree stored.
    void addPoint(int32_t pointIndex);
    float computeWeight(int64_t sequenceIndex, float weightFactor);
    float initialAcceptProbability(int32_t entries) const;

    int32_t getCapacity() const { return capacity; }
    // The point indexes in the heap, in heap order.
    const int32_t* begin() const { return pointIndexes.data(); }
    const int32_t* end() const { return pointIndexes.data() + size; }

    // Every member, stale heap positions included; floats by float equality.
    bool operator==(const CompactSampler&) const = default;

    // Whether the sizes hold together: heap vectors of `capacity` entries
    // and a size within them.
    bool coherent() const;

    int32_t capacity = 256;
    float timeDecay = 0.0f;
    float initialAcceptRatio = 1.0f;
    int32_t size = 0;
    int64_t decayOrigin = 0;          // the decay is measured from here; no operation moves it
    int64_t latestSequenceIndex = 0;  // largest sequence index weighed so far
    float decayOffset = 0.0f;         // subtracted from every weight; no operation changes it
    std::optional<int32_t> lastEvicted;
    std::optional<float> pendingWeight;
    std::vector<float> weights;         // heap in 0 .. size - 1, stale beyond
    std::vector<int32_t> pointIndexes;  // the point of each heap position

    KO_PERSIST_MEMBERS(&CompactSampler::capacity, &CompactSampler::timeDecay, &CompactSampler::initialAcceptRatio,
                       &CompactSampler::size, &CompactSampler::decayOrigin, &CompactSampler::latestSequenceIndex,
                       &CompactSampler::decayOffset, &CompactSampler::lastEvicted, &CompactSampler::pendingWeight,
                       &CompactSampler::weights, &CompactSampler::pointIndexes);

private:
    void evictMax();
    void swapDown(int32_t position);
    void swapWeights(int32_t a, int32_t b);
};
