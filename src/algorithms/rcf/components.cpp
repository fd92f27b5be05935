/*
 * Carries one point through the trees of a forest, for learning and for scoring. An update
 * registers the point with the coordinator, offers its index to each component in turn, and
 * reports back which index each tree kept and which it evicted, so that references in the shared
 * store can follow. A traversal adds up the scores of the non-empty trees.
 */
#include "algorithms/rcf/components.hpp"

#include <algorithm>

Component::Component(std::unique_ptr<CompactSampler> sampler_, std::unique_ptr<RandomCutTree> tree_)
    : tree(std::move(tree_)), sampler(std::move(sampler_)) {}

UpdateResult Component::update(int32_t pointIndex, int64_t sequenceIndex) {
    if (!sampler->acceptPoint(sequenceIndex)) return {};
    int32_t evicted = -1;
    // The evicted point leaves the tree before the new one enters, so a full tree does not exceed
    // its size.
    if (sampler->lastEvicted) {
        evicted = *sampler->lastEvicted;
        tree->deletePoint(evicted);
    }
    const int32_t kept = tree->addPoint(pointIndex);
    // The sampler stores the index the tree returned, which need not be the one offered, so both
    // name the same point.
    sampler->addPoint(kept);
    return {kept, evicted};
}

void SequentialForestUpdateExecutor::update(std::span<const float> point, int64_t sequenceIndex) {
    const int32_t index = coordinator->initUpdate(point);
    if (index != -1) {
        for (Component* component : components) coordinator->completeUpdate(component->update(index, sequenceIndex));
        // The executor's own reference: a point no tree kept goes at once.
        coordinator->completeUpdate(UpdateResult(-1, index));
    }
    ++coordinator->updateCount;
}

float SequentialForestTraversalExecutor::traverseForest(std::span<const float> point,
                                                        std::span<float> featureScores) const {
    std::fill(featureScores.begin(), featureScores.end(), 0.0f);
    // Scratch space shared by calls on this executor, so traversals of one executor must not
    // overlap.
    treeScores.resize(featureScores.size());
    float score = 0.0f;
    int32_t scored = 0;
    for (const Component* component : components) {
        // An empty tree adds 0 and no attribution.
        if (component->tree->root == -1) continue;
        score += component->traverse(point, treeScores);
        for (std::size_t i = 0; i < featureScores.size(); ++i) featureScores[i] += treeScores[i];
        ++scored;
    }
    // Attributions become a mean while the score stays a sum: trees scoring 1.0 and 2.0 beside an
    // empty one return 3.0, with attributions halved.
    if (scored > 0)
        for (float& fs : featureScores) fs /= static_cast<float>(scored);
    return score;
}
