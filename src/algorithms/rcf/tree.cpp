/*
 * Grows, shrinks and scores a random cut tree: internal nodes split space at one value of one
 * dimension, and leaves refer to points in a PointStore. addPoint descends by the cuts, then
 * climbs with a widening box and draws cuts to find where a new node belongs; deletePoint puts a
 * leaf's sibling in its parent's place; traverse feeds a visitor from the leaf upwards. These
 * methods reuse scratch members such as path, box and descent, so calls on one tree must not
 * overlap. The fault functions compare a tree's links, masses and free nodes with its sample.
 */
#include "algorithms/rcf/tree.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "algorithms/rcf/sampler.hpp"

namespace {

[[noreturn]] void too_large() { throw std::length_error("cannot create std::vector larger than max_size()"); }

std::size_t at(int32_t i) { return static_cast<std::size_t>(i); }

}  // namespace

// ---- BoundingBox ----------------------------------------------------------------------

BoundingBox::BoundingBox(std::span<const float> a, std::span<const float> b) { assign(a, b); }

BoundingBox::BoundingBox(std::vector<float> minValues_, std::vector<float> maxValues_, float rangeSum_)
    : minValues(std::move(minValues_)), maxValues(std::move(maxValues_)), rangeSum(rangeSum_) {}

void BoundingBox::assign(std::span<const float> a, std::span<const float> b) {
    minValues.resize(a.size());
    maxValues.resize(a.size());
    // Works for two points and for the lower and upper corners of a box alike; passing one point
    // twice gives a box of zero width.
    for (std::size_t i = 0; i < a.size(); ++i) {
        minValues[i] = std::min(a[i], b[i]);
        maxValues[i] = std::max(a[i], b[i]);
    }
    // The sum is left to getRangeSum, so a run of additions costs one summation at most.
    rangeSumStale = true;
}

void BoundingBox::addPoint(std::span<const float> point) {
    for (std::size_t i = 0; i < minValues.size(); ++i) {
        minValues[i] = std::min(minValues[i], point[i]);
        maxValues[i] = std::max(maxValues[i], point[i]);
    }
    rangeSumStale = true;
}

void BoundingBox::addBox(std::span<const float> lower, std::span<const float> upper) {
    for (std::size_t i = 0; i < minValues.size(); ++i) {
        minValues[i] = std::min(minValues[i], lower[i]);
        maxValues[i] = std::max(maxValues[i], upper[i]);
    }
    rangeSumStale = true;
}

bool BoundingBox::contains(std::span<const float> point) const {
    // The test is negated so that a NaN coordinate counts as outside.
    for (std::size_t i = 0; i < minValues.size(); ++i)
        if (!(minValues[i] <= point[i] && point[i] <= maxValues[i])) return false;
    return true;
}

float BoundingBox::getRangeSum() const {
    // Although const, this writes the cached sum on the first call after a change, so such a call
    // is not a pure read.
    if (rangeSumStale) {
        rangeSum = 0.0f;
        for (std::size_t i = 0; i < minValues.size(); ++i) rangeSum += maxValues[i] - minValues[i];
        rangeSumStale = false;
    }
    return rangeSum;
}

// ---- NodeStoreLarge ---------------------------------------------------------------------

NodeStoreLarge::NodeStoreLarge(int32_t capacity_, int32_t pointDimensions_, const PointStore* store)
    : pointStore(store), capacity(capacity_), pointDimensions(pointDimensions_) {
    if (capacity < 0 || (capacity > 0 && pointDimensions < 0)) too_large();
    const auto c = static_cast<std::size_t>(capacity);
    cutValue.assign(c, 0.0f);
    cutDimension.assign(c, 0);
    // capacity, one past the last internal node, serves as the link to nothing.
    leftIndex.assign(c, capacity);
    rightIndex.assign(c, capacity);
    mass.assign(c, 0);
    freeNodes = IndexIntervalManager(capacity);
    // -1 marks a node without a box, since a sum of ranges cannot be negative; probabilityOfCut
    // answers 0 for it.
    rangeSums.assign(c, -1.0f);
    // A node owns 2 * d consecutive floats, the lower corner first: with d = 3, node 2 has its
    // lower corner at 12 and its upper at 15.
    boxData.assign(2 * c * static_cast<std::size_t>(pointDimensions), 0.0f);
}

int32_t NodeStoreLarge::getMass(int32_t x) const {
    if (isLeaf(x)) return getLeafMass(x);
    // Masses are kept modulo capacity + 1, and a node in use has at least two points below it, so
    // 0 can only mean a full tree: with capacity 255, a mass of 256 is stored as 0.
    const int32_t m = mass[at(x)];
    return m == 0 ? capacity + 1 : m;
}

int32_t NodeStoreLarge::getLeafMass(int32_t leaf) const {
    // leafMass records just the copies beyond the first: no entry means mass 1, an entry of 2
    // means mass 3. The early return spares the lookup while there are no duplicates.
    if (leafMass.empty()) return 1;
    const auto it = leafMass.find(getPointIndex(leaf));
    return it == leafMass.end() ? 1 : it->second + 1;
}

void NodeStoreLarge::increaseLeafMass(int32_t leaf) { ++leafMass[getPointIndex(leaf)]; }

// Returns the number of extra copies before the call. A result of 1 means the entry is gone but
// one copy remains; 0 means the leaf held its last copy and the caller has to unlink it.
int32_t NodeStoreLarge::decreaseLeafMass(int32_t leaf) {
    const auto it = leafMass.find(getPointIndex(leaf));
    if (it == leafMass.end()) return 0;
    const int32_t v = it->second;
    if (v > 1)
        it->second = v - 1;
    else
        leafMass.erase(it);
    return v;
}

void NodeStoreLarge::increaseMassOfInternalNode(int32_t n) {
    // The full mass wraps to 0, which getMass turns back into capacity + 1.
    mass[at(n)] = static_cast<int32_t>((int64_t{mass[at(n)]} + 1) % (int64_t{capacity} + 1));
}

void NodeStoreLarge::decreaseMassOfInternalNode(int32_t n) {
    // Adding capacity subtracts 1 modulo capacity + 1 without going negative: with capacity 255, a
    // stored 0, meaning 256, becomes 255.
    mass[at(n)] = static_cast<int32_t>((int64_t{mass[at(n)]} + capacity) % (int64_t{capacity} + 1));
}

void NodeStoreLarge::spliceEdge(int32_t parent, int32_t oldChild, int32_t newChild) {
    // When oldChild hangs on neither side, the links stay as they are.
    if (leftIndex[at(parent)] == oldChild)
        leftIndex[at(parent)] = newChild;
    else if (rightIndex[at(parent)] == oldChild)
        rightIndex[at(parent)] = newChild;
}

void NodeStoreLarge::deleteInternalNode(int32_t n) {
    // The node must already be cut off from the tree, because its number becomes available to the
    // next addNode. Its cut, mass and box stay behind and are overwritten on reuse.
    leftIndex[at(n)] = capacity;
    rightIndex[at(n)] = capacity;
    rangeSums[at(n)] = -1.0f;
    freeNodes.releaseIndex(n);
}

void NodeStoreLarge::getPath(int32_t root, std::span<const float> point, Path& path) const {
    path.clear();
    // Entries pair a node with its sibling, root first and leaf last; the root has no sibling and
    // gets capacity. Callers climb by popping from the back.
    path.emplace_back(root, capacity);
    int32_t node = root;
    while (isInternal(node)) {
        const int32_t left = leftIndex[at(node)];
        const int32_t right = rightIndex[at(node)];
        // Selected, not branched on: the way down is unpredictable.
        const bool goLeft = toLeft(point, node);
        const int32_t next = goLeft ? left : right;
        path.emplace_back(next, goLeft ? right : left);
        node = next;
    }
}

// Searches the links without looking at cuts, so it may visit all internal nodes, where getPath
// follows a single branch. The resulting path has the same form as getPath's.
bool NodeStoreLarge::findLeaf(int32_t root, int32_t leaf, Path& path) const {
    path.clear();
    if (root == leaf) {
        path.emplace_back(root, capacity);
        return true;
    }
    // Links lead downwards only, so parents are noted on the way in order to rebuild the path
    // afterwards.
    std::vector<int32_t> parentOf(at(capacity), capacity);
    std::vector<int32_t> pending{root};
    int32_t leafParent = capacity;
    while (!pending.empty() && leafParent == capacity) {
        const int32_t n = pending.back();
        pending.pop_back();
        if (!isInternal(n)) continue;
        for (const int32_t child : {leftIndex[at(n)], rightIndex[at(n)]}) {
            if (child == leaf) {
                leafParent = n;
                // This leaves the inner loop; the outer one stops because leafParent is now set.
                break;
            }
            if (isInternal(child)) {
                parentOf[at(child)] = n;
                pending.push_back(child);
            }
        }
    }
    if (leafParent == capacity) return false;
    // Up from the leaf to the root, then reversed.
    std::vector<int32_t> chain{leaf};
    // The root has no recorded parent, so reaching it ends the chain.
    for (int32_t n = leafParent; n != capacity; n = n == root ? capacity : parentOf[at(n)]) chain.push_back(n);
    path.emplace_back(root, capacity);
    // chain runs from leaf to root, so the parent of entry i is entry i + 1. The root was emitted
    // above, hence the start one below the end.
    for (std::size_t i = chain.size() - 1; i-- > 0;) path.emplace_back(chain[i], getSibling(chain[i], chain[i + 1]));
    return true;
}

// Hangs a new internal node where child was, with child on one side and the new leaf on the other.
// path must end at child's parent; an empty path means that child was the root, and the caller
// then has to set the new root. box comes in as the box of child alone.
int32_t NodeStoreLarge::addNode(Path& path, std::span<const float> point, int32_t pointIndex, int32_t child,
                                float value, int32_t dimension, BoundingBox& box) {
    const int32_t n = freeNodes.takeIndex();
    cutValue[at(n)] = value;
    cutDimension[at(n)] = dimension;
    // The side follows from the point's own coordinate, so that a later descent with the same
    // point turns towards its leaf.
    if (leftOf(value, dimension, point)) {
        leftIndex[at(n)] = addLeaf(pointIndex);
        rightIndex[at(n)] = child;
    } else {
        rightIndex[at(n)] = addLeaf(pointIndex);
        leftIndex[at(n)] = child;
    }
    // getMass gives the unwrapped mass of child, so the sum has to be wrapped again before it is
    // stored.
    mass[at(n)] = static_cast<int32_t>((int64_t{getMass(child)} + 1) % (int64_t{capacity} + 1));
    addBox(n, point, box);
    if (!path.empty()) {
        // Must precede manageAncestorsAdd, which empties the path.
        spliceEdge(path.back().first, child, n);
        manageAncestorsAdd(path, point);
    }
    return n;
}

void NodeStoreLarge::addBox(int32_t n, std::span<const float> point, BoundingBox& box) {
    // Widens the caller's box as well, which afterwards describes the new node rather than its old
    // child.
    box.addPoint(point);
    const auto d = static_cast<std::size_t>(pointDimensions);
    float* lower = boxData.data() + 2 * d * at(n);
    std::copy(box.getMinValues().begin(), box.getMinValues().end(), lower);
    std::copy(box.getMaxValues().begin(), box.getMaxValues().end(), lower + d);
    rangeSums[at(n)] = box.getRangeSum();
}

void NodeStoreLarge::checkContainsAndAddPoint(int32_t n, std::span<const float> point) {
    const auto d = static_cast<std::size_t>(pointDimensions);
    float* lower = boxData.data() + 2 * d * at(n);
    float* upper = lower + d;
    float sum = 0.0f;
    // Widens the stored box in place and sums the ranges in the same pass, so that corners and sum
    // cannot drift apart.
    for (std::size_t i = 0; i < d; ++i) {
        lower[i] = std::min(lower[i], point[i]);
        upper[i] = std::max(upper[i], point[i]);
        sum += upper[i] - lower[i];
    }
    rangeSums[at(n)] = sum;
}

void NodeStoreLarge::manageAncestorsAdd(Path& path, std::span<const float> point) {
    // Consumes the path. The entries must be internal nodes, so callers pop the leaf first; mass
    // and box are updated for the nodes the new point now lies under.
    while (!path.empty()) {
        const int32_t n = path.back().first;
        path.pop_back();
        increaseMassOfInternalNode(n);
        checkContainsAndAddPoint(n, point);
    }
}

void NodeStoreLarge::manageAncestorsDelete(Path& path) {
    // Consumes the path, from which the leaf and a parent about to be released must already be
    // gone.
    while (!path.empty()) {
        decreaseMassOfInternalNode(path.back().first);
        path.pop_back();
    }
}

void NodeStoreLarge::growNodeBox(BoundingBox& box, int32_t x) const {
    // Boxes are stored for internal nodes alone, so a leaf contributes the coordinates of its
    // point.
    if (isLeaf(x))
        box.addPoint(pointStore->getSpan(getPointIndex(x)));
    else
        box.addBox(lowerCorner(x), upperCorner(x));
}

void NodeStoreLarge::fillBox(int32_t x, BoundingBox& box) const {
    if (isLeaf(x)) {
        const auto point = pointStore->getSpan(getPointIndex(x));
        box.assign(point, point);
    } else {
        box.assign(lowerCorner(x), upperCorner(x));
    }
}

// The share of the widened box's range sum that the point itself adds. For a box of 0..2 in two
// dimensions and the point (3, 1), s = 1 and r = 4, giving 0.2.
float NodeStoreLarge::probabilityOfCut(int32_t n, std::span<const float> point) const {
    const float r = rangeSums[at(n)];
    if (r == -1.0f) return 0.0f;
    const auto lower = lowerCorner(n);
    const auto upper = upperCorner(n);
    float s = 0.0f;
    for (std::size_t i = 0; i < lower.size(); ++i)
        s += std::max(lower[i] - point[i], 0.0f) + std::max(point[i] - upper[i], 0.0f);
    // A point within the box adds nothing. Returning here also avoids 0 / 0 for a box of zero
    // width.
    if (s == 0.0f) return 0.0f;
    return s / (r + s);
}

// ---- RandomCutTree ----------------------------------------------------------------------

RandomCutTree::RandomCutTree(int32_t k, const PointStore* store, int32_t outputAfter_)
    : pointStore(store),
      nodeStore(k - 1, store->pointDimensions, store),
      capacity(k),
      outputAfter(outputAfter_ == -1 ? k / 4 : outputAfter_),
      dimension(store->pointDimensions) {}

Cut RandomCutTree::randomCut(float factor, std::span<const float> point, const BoundingBox& b) {
    bool holdsPoint = false;
    return randomCut(factor, point, b, holdsPoint);
}

// Draws a cut of the box widened by the point: a dimension is chosen in proportion to its range,
// and factor also fixes the place within it. With ranges 2 and 6 and factor 0.5, r = 4 falls in
// dimension 1, 2 above its lower end. At least one dimension is required.
Cut RandomCutTree::randomCut(float factor, std::span<const float> point, const BoundingBox& b, bool& holdsPoint) {
    const std::size_t d = b.getDimensions();
    cumulative.resize(d);
    float sum = 0.0f;
    bool inside = true;
    for (std::size_t i = 0; i < d; ++i) {
        const float p = point[i];
        const float boxMin = b.getMinValue(i);
        const float boxMax = b.getMaxValue(i);
        // Plain & evaluates both comparisons, which keeps branches out of the loop.
        inside &= (boxMin <= p) & (p <= boxMax);
        const float lo = std::min(p, boxMin);
        const float hi = std::max(p, boxMax);
        sum = (hi - lo) + sum;
        cumulative[i] = sum;
    }
    // Taken from the box before widening, so it tells whether the point was already covered.
    holdsPoint = inside;
    const float r = factor * cumulative[d - 1];
    // The first dimension whose cumulative range is not below r (a binary
    // search that selects instead of branching), the last when there is none.
    const float* base = cumulative.data();
    // With sums 1, 3 and 6 and r = 2, base moves past 1 and stays at 3, which selects dimension 1.
    for (std::size_t n = d; n > 1;) {
        const std::size_t half = n / 2;
        base += static_cast<std::size_t>(base[half - 1] < r) * half;
        n -= half;
    }
    const std::size_t dim = std::min(static_cast<std::size_t>(base - cumulative.data()) + (*base < r ? 1 : 0), d - 1);
    const float lo = std::min(point[dim], b.getMinValue(dim));
    const float hi = std::max(point[dim], b.getMaxValue(dim));
    // Subtracting the ranges of the earlier dimensions leaves the distance from lo within this
    // one.
    float value = dim == 0 ? r + lo : (r + lo) - cumulative[dim - 1];
    // Values up to the cut go left, so a cut at hi would leave nothing on the right. A factor of 1
    // or rounding can lead here, and the cut then moves to the next float below.
    if (value >= hi) value = std::nextafter(hi, lo - 1.0f);
    return {static_cast<int32_t>(dim), value};
}

// Cuts at the smaller coordinate of the widest gap, which sends that point left and the other
// right. For (1, 5) and (2, 9) the cut is dimension 1 at 5. The points must differ, otherwise no
// cut divides them.
Cut RandomCutTree::separatingCut(std::span<const float> p, std::span<const float> q) {
    std::size_t widest = 0;
    float widestGap = -1.0f;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const float gap = std::abs(p[i] - q[i]);
        if (gap > widestGap) {
            widest = i;
            widestGap = gap;
        }
    }
    return {static_cast<int32_t>(widest), std::min(p[widest], q[widest])};
}

// Returns the index the tree now holds for the point: its own, or that of an equal point already
// present. In the second case the given index does not enter the tree, which matters to whoever
// counts references.
int32_t RandomCutTree::addPoint(int32_t pointIndex) {
    if (root == -1) {
        root = nodeStore.addLeaf(pointIndex);
        return pointIndex;
    }
    const auto point = pointStore->getSpan(pointIndex);
    nodeStore.getPath(root, point, path);
    int32_t node = path.back().first;
    int32_t sibling = path.back().second;
    // From here on path holds the ancestors of node alone, with its parent at the back; parent is
    // -1 at the root.
    path.pop_back();
    int32_t parent = path.empty() ? -1 : path.back().first;
    const int32_t leafPoint = nodeStore.getPointIndex(node);
    const auto leafValues = pointStore->getSpan(leafPoint);

    // A duplicate gets no leaf of its own, as no cut could separate it from its equal; the mass of
    // the leaf and of its ancestors grows instead.
    if (ko::rcf::samePoint(point, leafValues)) {
        nodeStore.increaseLeafMass(node);
        nodeStore.manageAncestorsAdd(path, point);
        return leafPoint;
    }

    // During the climb box covers the points below node without the new one, starting from the
    // single point of the leaf.
    box.assign(leafValues, leafValues);
    int32_t savedNode = node;
    int32_t savedParent = parent;
    Cut savedCut;
    pending.clear();
    // Climbs from the leaf and draws one cut per level. The highest level whose cut separates the
    // point from the box wins, so a later success replaces an earlier one.
    for (bool atLeaf = true;; atLeaf = false) {
        bool boxHoldsPoint = false;
        Cut cut = randomCut(ko::rcf::draw(), point, box, boxHoldsPoint);
        const auto cd = static_cast<std::size_t>(cut.dimension);
        // The point must lie on one side and the box entirely on the other. With a box of 2..4 and
        // a point at 7, a cut at 5 separates them and one at 3 does not. Equality goes left, hence
        // the strict test against the minimum.
        bool separates = (point[cd] <= cut.value && cut.value < box.getMinValue(cd)) ||
                         (point[cd] > cut.value && cut.value >= box.getMaxValue(cd));
        if (!separates && atLeaf) {
            // The draw missed the gap between the two points (a draw of 0, or rounding).
            cut = separatingCut(point, leafValues);
            // Guarantees a saved cut from the first round, so savedNode and savedBox are set
            // whatever happens higher up.
            separates = true;
        }
        if (separates) {
            savedNode = node;
            savedParent = parent;
            savedCut = cut;
            // Copied because box goes on growing, while addNode needs the box as it was at this
            // level.
            savedBox = box;
            pending.clear();
        } else {
            // These nodes have been popped from path but will be ancestors of the new node if no
            // higher cut succeeds.
            pending.emplace_back(node, sibling);
        }
        // Once the box holds the point, the larger boxes above hold it too, so no cut up there
        // could separate it.
        if (parent == -1 || boxHoldsPoint) break;
        // Adding the sibling turns the box of node into that of its parent, which becomes node in
        // the next lines.
        nodeStore.growNodeBox(box, sibling);
        node = path.back().first;
        sibling = path.back().second;
        path.pop_back();
        parent = path.empty() ? -1 : path.back().first;
    }
    if (savedParent != -1) {
        // The node pushed last is the highest, so popping puts them back from top to bottom and
        // path ends at savedParent again.
        while (!pending.empty()) {
            path.push_back(pending.back());
            pending.pop_back();
        }
    }
    const int32_t n =
        nodeStore.addNode(path, point, pointIndex, savedNode, savedCut.value, savedCut.dimension, savedBox);
    // Without a parent there was no link for addNode to redirect, so the root is replaced here.
    if (savedParent == -1) root = n;
    return pointIndex;
}

// Removes one copy of the point and returns the index its leaf held, or -1 when the tree is empty.
int32_t RandomCutTree::deletePoint(int32_t pointIndex) {
    if (root == -1) return -1;
    const int32_t wanted = nodeStore.addLeaf(pointIndex);
    nodeStore.getPath(root, pointStore->getSpan(pointIndex), path);
    // The cuts lead every stored point to its own leaf; should they not (a
    // value the cuts cannot order), follow the links instead, so that the
    // tree always lets go of the very point its sampler evicted.
    if (path.back().first != wanted && !nodeStore.findLeaf(root, wanted, path))
        throw std::logic_error("RandomCutTree: the evicted point is not in the tree");
    const int32_t leaf = path.back().first;
    const int32_t sibling = path.back().second;
    path.pop_back();
    const int32_t found = nodeStore.getPointIndex(leaf);
    // Other copies remain, so the leaf stays and only the masses above it go down.
    if (nodeStore.decreaseLeafMass(leaf) > 0) {
        nodeStore.manageAncestorsDelete(path);
        return found;
    }
    if (path.empty()) {
        // The leaf was the root, so the tree is empty now.
        root = -1;
        return found;
    }
    const int32_t parent = path.back().first;
    path.pop_back();
    if (path.empty()) {
        // The removed leaf hung directly below the root, so its sibling, leaf or subtree, becomes
        // the tree.
        root = sibling;
    } else {
        // The grandparent takes over the sibling. Parent has been popped, so only the nodes that
        // remain above lose mass.
        nodeStore.replaceParentBySibling(path.back().first, parent, leaf);
        nodeStore.manageAncestorsDelete(path);
    }
    // Comes after the relinking, when nothing in the tree refers to parent any more.
    nodeStore.deleteInternalNode(parent);
    return found;
}

float RandomCutTree::traverse(std::span<const float> point, std::span<float> featureScores) const {
    // An empty tree scores 0 and leaves featureScores untouched.
    if (root == -1) return 0.0f;
    visitor.reset(point, getMass());
    descent.clear();
    int32_t node = root;
    while (nodeStore.isInternal(node)) {
        // Remembers the way down, because nodes have no link to their parent. The position in
        // descent equals the depth, with the root at 0.
        descent.push_back(node);
        node = nodeStore.toLeft(point, node) ? nodeStore.getLeftIndex(node) : nodeStore.getRightIndex(node);
    }
    visitor.acceptLeaf(pointStore->getSpan(nodeStore.getPointIndex(node)), nodeStore.getLeafMass(node),
                       static_cast<int32_t>(descent.size()));
    // Goes from the leaf's parent towards the root and ends early when the visitor needs no more
    // nodes.
    for (std::size_t depth = descent.size(); depth-- > 0 && !visitor.isStopped();) {
        const int32_t n = descent[depth];
        visitor.accept(nodeStore.probabilityOfCut(n, point), nodeStore.getMass(n), static_cast<int32_t>(depth));
    }
    const float score = visitor.getResult();
    // An empty span means that the caller wants the score alone.
    if (!featureScores.empty()) {
        const auto scores = visitor.getFeatureScores();
        float sum = 0.0f;
        for (std::size_t i = 0; i < featureScores.size(); ++i) {
            featureScores[i] = scores[i];
            sum += scores[i];
        }
        if (sum != 0.0f) {
            // Turns the scores into shares that add up to about 1: scores of 1 and 3 become 0.25
            // and 0.75.
            for (float& fs : featureScores) fs /= sum;
        } else {
            // With nothing to divide, the dimensions share evenly, 0.25 each for four of them.
            const auto even = static_cast<float>(1.0 / static_cast<double>(featureScores.size()));
            std::fill(featureScores.begin(), featureScores.end(), even);
        }
    }
    return score;
}

namespace {

constexpr const char* kLeafFault = "a leaf whose mass is not the number of times its sampler holds its point";

// The settings and the node arrays' lengths of a stored tree against the forest's.
const char* settings_fault(const RandomCutTree& tree, int32_t k, int32_t outputAfter, int32_t d) {
    const NodeStoreLarge& ns = tree.nodeStore;
    // k is tested first, because k - 1 is cast to an unsigned length below.
    if (k < 1 || tree.capacity != k || tree.outputAfter != outputAfter || tree.dimension != d ||
        ns.capacity != k - 1 || ns.pointDimensions != d)
        return "settings that differ from the forest's";
    const auto cs = static_cast<std::size_t>(k - 1);
    if (ns.cutValue.size() != cs || ns.cutDimension.size() != cs || ns.leftIndex.size() != cs ||
        ns.rightIndex.size() != cs || ns.mass.size() != cs || ns.rangeSums.size() != cs ||
        ns.boxData.size() != 2 * cs * static_cast<std::size_t>(d))
        return "node arrays of the wrong length";
    return nullptr;
}

// How many times the sample holds each point; each leaf takes its point's
// count away, so that a second leaf of the same point finds nothing.
class SampleCounts {
public:
    SampleCounts(const NodeStoreLarge& ns, int32_t k, int32_t indexes) : ns_(ns), k_(k), indexes_(indexes) {}

    // What is wrong with the sample, or nullptr.
    const char* count(std::span<const int32_t> sample) {
        for (const int32_t p : sample) {
            if (p < 0 || p >= indexes_) return "a sampled point index outside the store";
            // An index that occurs several times in the sample is counted each time, matching the
            // mass of a leaf with duplicates.
            ++held_[p];
        }
        return nullptr;
    }
    // The mass of leaf x: 1 and its leafMass entry; -1 when that is not the
    // number of times the sample holds its point.
    int64_t take_leaf(int32_t x) {
        const int32_t p = ns_.getPointIndex(x);
        if (p < 0 || p >= indexes_) return -1;
        int64_t m = 1;
        if (const auto it = ns_.leafMass.find(p); it != ns_.leafMass.end()) {
            // A leaf's mass is at most k, so its extra copies lie between 1 and k - 1; for k = 256
            // an entry of 255 is the largest.
            if (it->second < 1 || it->second >= k_) return -1;
            m += it->second;
            ++extra_masses_;
        }
        const auto h = held_.find(p);
        if (h == held_.end() || h->second != m) return -1;
        held_.erase(h);
        return m;
    }
    bool all_taken() const { return held_.empty(); }
    // Whether every leafMass entry was met at a leaf.
    bool every_extra_mass_taken() const { return extra_masses_ == ns_.leafMass.size(); }

private:
    const NodeStoreLarge& ns_;
    int32_t k_, indexes_;
    std::unordered_map<int32_t, int32_t> held_;
    std::size_t extra_masses_ = 0;  // leafMass entries met at leaves
};

// The internal nodes below the internal `root` into `order`, each before its
// children, each marked in `used`; or what is wrong with the links.
const char* walk_internal(const NodeStoreLarge& ns, int32_t root, int32_t d, std::vector<int32_t>& order,
                          std::vector<bool>& used) {
    if (!ns.isInternal(root)) return "a root that is no node";
    std::vector<int32_t> stack{root};
    // Nodes are marked when they are pushed, not when popped, so a second link to a waiting node
    // is noticed. This also ends the walk when the links form a cycle.
    used[at(root)] = true;
    while (!stack.empty()) {
        const int32_t n = stack.back();
        stack.pop_back();
        order.push_back(n);
        if (ns.cutDimension[at(n)] < 0 || ns.cutDimension[at(n)] >= d) return "a cut dimension beyond the width";
        for (const int32_t child : {ns.leftIndex[at(n)], ns.rightIndex[at(n)]}) {
            if (ns.isInternal(child)) {
                if (used[at(child)]) return "a node reached twice";
                used[at(child)] = true;
                stack.push_back(child);
            } else if (!ns.isLeaf(child)) {
                return "a child that is no node";
            }
        }
    }
    return nullptr;
}

// Each internal node's mass against the masses below it, bottom-up over
// `order` (as walk_internal gives it), the leaves' taken from `counts`.
const char* masses_fault(const NodeStoreLarge& ns, int32_t k, const std::vector<int32_t>& order,
                         SampleCounts& counts) {
    std::vector<int64_t> massOf(static_cast<std::size_t>(k - 1), 0);
    // Walking the order backwards meets children before their parent, so massOf is filled in by
    // the time it is read.
    for (std::size_t i = order.size(); i-- > 0;) {
        const int32_t n = order[i];
        int64_t total = 0;
        for (const int32_t child : {ns.leftIndex[at(n)], ns.rightIndex[at(n)]}) {
            const int64_t m = ns.isInternal(child) ? massOf[at(child)] : counts.take_leaf(child);
            if (m < 0) return kLeafFault;
            total += m;
        }
        // Stored masses are modulo k, so a full tree of 256 must show 0. Without the bound on
        // total, 257 would pass as 1.
        if (total > k || ns.mass[at(n)] != total % k) return "an internal mass that is not the mass below it";
        massOf[at(n)] = total;
    }
    return nullptr;
}

}  // namespace

const char* RandomCutTree::fault(int32_t k, int32_t wantedOutputAfter, int32_t d, int32_t indexes,
                                std::span<const int32_t> sample) const {
    // Comes first because the later checks index arrays whose lengths it confirms.
    if (const char* wrong = settings_fault(*this, k, wantedOutputAfter, d)) return wrong;
    const NodeStoreLarge& ns = nodeStore;
    SampleCounts counts(ns, k, indexes);
    if (const char* wrong = counts.count(sample)) return wrong;
    if (root == -1) {
        if (!counts.all_taken() || !ns.leafMass.empty()) return "an empty tree with sampled points";
        return ns.freeNodes.frees_exactly([](int32_t) { return true; }) ? nullptr : "free nodes that are not all nodes";
    }
    // Stays all false when the root is a leaf, in which case the last check requires all internal
    // nodes to be free.
    std::vector<bool> used(static_cast<std::size_t>(k - 1), false);
    if (ns.isLeaf(root)) {
        if (counts.take_leaf(root) < 0) return kLeafFault;
    } else {
        std::vector<int32_t> order;  // internal nodes, each before its children
        if (const char* wrong = walk_internal(ns, root, d, order, used)) return wrong;
        if (const char* wrong = masses_fault(ns, k, order, counts)) return wrong;
    }
    // Taking a leaf removes its point's count, so what remains here was sampled but not found in
    // the tree.
    if (!counts.all_taken()) return "a sampled point that is in no leaf";
    if (!counts.every_extra_mass_taken()) return "a leaf mass entry for a point that is in no leaf";
    return ns.freeNodes.frees_exactly([&](int32_t i) { return !used[at(i)]; })
               ? nullptr
               : "free nodes that are not the unused ones";
}
