#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/rcf/store.hpp"
#include "algorithms/rcf/visitor.hpp"
#include "common/persist/persist.hpp"

// Random cut trees over the shared point store: the axis-aligned box, the
// flat node store of one tree and the tree itself.

// An axis-aligned box: one lower and one upper value per dimension.
class BoundingBox {
public:
    BoundingBox() = default;
    // The box spanned by two points of equal length (one point twice: a box of range 0).
    BoundingBox(std::span<const float> a, std::span<const float> b);
    BoundingBox(std::vector<float> minValues, std::vector<float> maxValues, float rangeSum);

    // Makes this the box spanned by `a` and `b`, reusing its storage.
    void assign(std::span<const float> a, std::span<const float> b);
    // Widen the box; the range sum is then summed from scratch when next asked for.
    void addPoint(std::span<const float> point);
    void addBox(std::span<const float> lower, std::span<const float> upper);
    // Inclusive on both sides.
    bool contains(std::span<const float> point) const;

    float getMinValue(std::size_t i) const { return minValues[i]; }
    float getMaxValue(std::size_t i) const { return maxValues[i]; }
    const std::vector<float>& getMinValues() const { return minValues; }
    const std::vector<float>& getMaxValues() const { return maxValues; }
    std::size_t getDimensions() const { return minValues.size(); }
    // Σ (maxValues[i] - minValues[i]), summed in dimension order.
    float getRangeSum() const;

private:
    std::vector<float> minValues;
    std::vector<float> maxValues;
    mutable float rangeSum = 0.0f;
    mutable bool rangeSumStale = false;
};

struct Cut {
    int32_t dimension = -1;
    float value = 0.0f;
};

// The nodes of one tree of sample size k in flat arrays. Internal nodes are
// numbered 0 .. C - 1 (C = k - 1, the most a tree of k points needs); the
// number C means "none"; a leaf is the point index it holds shifted past
// that range, p + C + 1, and costs nothing unless its point repeats (the
// extra mass then sits in `leafMass`). An internal node's mass is stored
// modulo C + 1, the full count k as 0. Every internal node in use caches a
// box that contains every point below it; boxes only ever widen.
class NodeStoreLarge {
public:
    using Path = std::vector<std::pair<int32_t, int32_t>>;  // (node, its sibling), root first

    NodeStoreLarge() = default;
    // Throws std::length_error for a negative capacity.
    NodeStoreLarge(int32_t capacity, int32_t pointDimensions, const PointStore* store);

    int32_t getLeftIndex(int32_t n) const { return leftIndex[at(n)]; }
    int32_t getRightIndex(int32_t n) const { return rightIndex[at(n)]; }
    int32_t getCutDimension(int32_t n) const { return cutDimension[at(n)]; }
    float getCutValue(int32_t n) const { return cutValue[at(n)]; }
    bool isLeaf(int32_t x) const { return x > capacity; }
    bool isInternal(int32_t x) const { return x >= 0 && x < capacity; }
    int32_t addLeaf(int32_t pointIndex) const { return pointIndex + capacity + 1; }
    int32_t getPointIndex(int32_t leaf) const { return leaf - capacity - 1; }
    int32_t getMass(int32_t x) const;
    int32_t getLeafMass(int32_t leaf) const;
    void increaseLeafMass(int32_t leaf);
    // The leaf's mass after removing one unit: 0 when the leaf must go.
    int32_t decreaseLeafMass(int32_t leaf);
    void increaseMassOfInternalNode(int32_t n);
    void decreaseMassOfInternalNode(int32_t n);
    // P goes left when P[dimension] <= value.
    static bool leftOf(float value, int32_t dimension, std::span<const float> point) {
        return point[static_cast<std::size_t>(dimension)] <= value;
    }
    bool toLeft(std::span<const float> point, int32_t n) const {
        return leftOf(cutValue[at(n)], cutDimension[at(n)], point);
    }
    int32_t getSibling(int32_t x, int32_t parent) const {
        const int32_t left = leftIndex[at(parent)];
        return left == x ? rightIndex[at(parent)] : left;
    }
    void spliceEdge(int32_t parent, int32_t oldChild, int32_t newChild);
    void replaceParentBySibling(int32_t grandParent, int32_t parent, int32_t x) {
        spliceEdge(grandParent, parent, getSibling(x, parent));
    }
    void deleteInternalNode(int32_t n);

    // The path of `point` from `root` down to a leaf: (root, C) first, then
    // (child, its sibling) per level, the leaf and its sibling on top.
    void getPath(int32_t root, std::span<const float> point, Path& path) const;
    // The path from `root` to `leaf` by the tree's links alone, whatever the
    // cuts say; false when the leaf is not in the tree.
    bool findLeaf(int32_t root, int32_t leaf, Path& path) const;
    // A new internal node above `child` with the cut (dimension, value),
    // holding the leaf of `pointIndex` on the side the cut gives `point`; its
    // box is `box` widened by the point. Splices it under the node on top of
    // `path` and updates every ancestor on the path (which it empties).
    int32_t addNode(Path& path, std::span<const float> point, int32_t pointIndex, int32_t child, float cutValue,
                    int32_t cutDimension, BoundingBox& box);
    void addBox(int32_t n, std::span<const float> point, BoundingBox& box);
    void checkContainsAndAddPoint(int32_t n, std::span<const float> point);
    // Pop every entry of the path: one more unit of mass, the box widened by the point.
    void manageAncestorsAdd(Path& path, std::span<const float> point);
    // Pop every entry of the path: one unit of mass less. Boxes stay.
    void manageAncestorsDelete(Path& path);
    // Widens `box` by node x: its point for a leaf, its cached box otherwise.
    void growNodeBox(BoundingBox& box, int32_t x) const;
    // The box of node x (for a leaf, its point twice), into `box`.
    void fillBox(int32_t x, BoundingBox& box) const;
    // The chance that a random cut of node n's box widened by `point`
    // separates the point from the box; 0 inside the box and for a free node.
    float probabilityOfCut(int32_t n, std::span<const float> point) const;
    std::span<const float> lowerCorner(int32_t n) const {
        return {boxData.data() + 2 * static_cast<std::size_t>(pointDimensions) * at(n),
                static_cast<std::size_t>(pointDimensions)};
    }
    std::span<const float> upperCorner(int32_t n) const {
        return {boxData.data() + (2 * at(n) + 1) * static_cast<std::size_t>(pointDimensions),
                static_cast<std::size_t>(pointDimensions)};
    }

    const PointStore* pointStore = nullptr;  // the forest's; not stored
    int32_t capacity = 0;
    int32_t pointDimensions = 0;
    std::vector<float> cutValue;
    std::vector<int32_t> cutDimension;
    std::vector<int32_t> leftIndex;
    std::vector<int32_t> rightIndex;
    std::vector<int32_t> mass;  // modulo capacity + 1
    IndexIntervalManager freeNodes;
    std::vector<float> rangeSums;  // -1 for a node without a box (free)
    std::vector<float> boxData;    // per node: lower corner, then upper corner
    std::unordered_map<int32_t, int32_t> leafMass;  // point index -> mass - 1, for masses above 1

    KO_PERSIST_MEMBERS(&NodeStoreLarge::capacity, &NodeStoreLarge::pointDimensions, &NodeStoreLarge::cutValue,
                       &NodeStoreLarge::cutDimension, &NodeStoreLarge::leftIndex, &NodeStoreLarge::rightIndex,
                       &NodeStoreLarge::mass, &NodeStoreLarge::freeNodes, &NodeStoreLarge::rangeSums,
                       &NodeStoreLarge::boxData, &NodeStoreLarge::leafMass);

private:
    static std::size_t at(int32_t n) { return static_cast<std::size_t>(n); }
};

// A tree of the points its sampler keeps, split by random cuts. An insertion
// walks from the new point's would-be leaf towards the root, draws a cut per
// level over the box of that level's subtree widened by the point, and splits
// at the highest level whose cut separates the point from the subtree. A
// point within 0.001 of a stored one in every coordinate is not stored again:
// that leaf's mass grows instead.
class RandomCutTree {
public:
    RandomCutTree() = default;
    // outputAfter -1 stands for k / 4. Throws std::length_error for k < 1.
    RandomCutTree(int32_t k, const PointStore* store, int32_t outputAfter);
    RandomCutTree(const RandomCutTree& other) = default;
    RandomCutTree& operator=(const RandomCutTree& other) = default;

    // The point index the tree holds the point under: `pointIndex`, or the
    // index of the near-duplicate already stored.
    int32_t addPoint(int32_t pointIndex);
    // Removes one unit of the point; returns the point index of its leaf.
    int32_t deletePoint(int32_t pointIndex);
    Cut randomCut(float factor, std::span<const float> point, const BoundingBox& box);
    // The cut an insertion falls back on when the draw at the leaf's level
    // does not separate the new point p from the leaf's point q: in the
    // dimension where they differ most (the first on ties), at the lower of
    // the two values, so that p and q go to different sides.
    static Cut separatingCut(std::span<const float> p, std::span<const float> q);
    int32_t getMass() const { return root == -1 ? 0 : nodeStore.getMass(root); }
    bool isOutputReady() const { return getMass() >= outputAfter; }
    // The anomaly score of `point` in this tree; `featureScores` (one slot
    // per value) receives its attribution normalised to sum 1. An empty tree
    // scores 0 and leaves `featureScores` alone.
    float traverse(std::span<const float> point, std::span<float> featureScores) const;

    void setPointStore(const PointStore* store) {
        pointStore = store;
        nodeStore.pointStore = store;
    }

    // Whether the stored tree holds together with the multiset of point
    // indexes its sampler keeps (`sample`): links form one tree of distinct
    // leaves, every leaf's mass is the number of times the sample holds its
    // point, internal masses and free nodes match, and cut dimensions lie
    // within the width. Point indexes must be below `indexes`. Returns what
    // is wrong, or nullptr.
    const char* fault(int32_t k, int32_t outputAfter, int32_t d, int32_t indexes, std::span<const int32_t> sample) const;

    const PointStore* pointStore = nullptr;  // the forest's; not stored
    NodeStoreLarge nodeStore;
    int32_t capacity = 0;
    int32_t outputAfter = 0;
    int32_t dimension = 0;
    int32_t root = -1;

    KO_PERSIST_MEMBERS(&RandomCutTree::nodeStore, &RandomCutTree::capacity, &RandomCutTree::outputAfter,
                       &RandomCutTree::dimension, &RandomCutTree::root);

private:
    // randomCut, also telling whether `box` holds `point`.
    Cut randomCut(float factor, std::span<const float> point, const BoundingBox& box, bool& holdsPoint);

    // Working storage of insertion and scoring, kept between calls.
    NodeStoreLarge::Path path;
    NodeStoreLarge::Path pending;
    BoundingBox box;
    BoundingBox savedBox;
    std::vector<float> cumulative;
    mutable std::vector<int32_t> descent;
    mutable AnomalyScoreVisitor visitor;
};
