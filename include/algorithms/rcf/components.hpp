#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "algorithms/rcf/sampler.hpp"
#include "algorithms/rcf/store.hpp"
#include "algorithms/rcf/tree.hpp"
#include "common/persist/persist.hpp"

// One tree of the forest with its sampler, and the two executors that run an
// update or a scoring pass over all of them in order (the order matters: all
// draws come from one process-wide sequence).
class Component {
public:
    Component() = default;
    // Takes ownership of both.
    Component(std::unique_ptr<CompactSampler> sampler, std::unique_ptr<RandomCutTree> tree);

    // Offers the point to the sampler; when it is accepted, the tree lets go
    // of the evicted point (if any) first, then takes the new one. Returns
    // the index the tree kept and the one it let go (-1 for none).
    UpdateResult update(int32_t pointIndex, int64_t sequenceIndex);
    bool isOutputReady() const { return tree->isOutputReady(); }
    float traverse(std::span<const float> point, std::span<float> featureScores) const {
        return tree->traverse(point, featureScores);
    }

    std::unique_ptr<RandomCutTree> tree;
    std::unique_ptr<CompactSampler> sampler;

    KO_PERSIST_MEMBERS(&Component::tree, &Component::sampler);
};

// Runs one update over the components: adds the point to the store, offers
// it to each component in order and applies the reference changes; a point
// that no tree kept leaves the store again at once.
class SequentialForestUpdateExecutor {
public:
    explicit SequentialForestUpdateExecutor(PointStoreCoordinator* coordinator) : coordinator(coordinator) {}

    void addComponent(Component* component) { components.push_back(component); }
    void update(std::span<const float> point, int64_t sequenceIndex);
    // The sequence index is the coordinator's update count.
    void update(std::span<const float> point) { update(point, coordinator->updateCount); }

    std::vector<Component*> components;  // the forest's
    PointStoreCoordinator* coordinator;  // the forest's
};

// Scores a point over the components: the sum of the tree scores, and the
// mean of the attributions of the trees that hold points (zeros when none).
class SequentialForestTraversalExecutor {
public:
    void addComponent(const Component* component) { components.push_back(component); }
    float traverseForest(std::span<const float> point, std::span<float> featureScores) const;

    std::vector<const Component*> components;  // the forest's

private:
    mutable std::vector<float> treeScores;
};
