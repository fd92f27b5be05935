/*
 * Exercises a random cut forest from the bottom up: index intervals, the point store, the weighted
 * sampler, the node store and its boxes, a single tree, and then the whole forest. Lower layers
 * are driven by hand with small numbers whose results can be worked out on paper, while the upper
 * ones are fed streams and then checked for structure. The models draw from std::rand, so a test
 * whose result depends on the draws calls std::srand first; input streams come from separate
 * std::mt19937 generators. Two helpers, every_leaf_routes_to_itself and holds_together, serve as
 * the structural checks after longer runs, and a point passes from store to sampler to tree by its
 * integer index.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algorithms/rcf/rcf.hpp"
#include "common/model.hpp"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

input_data record(std::vector<float> values) {
    input_data r;
    r.numeric = std::move(values);
    return r;
}

// The start value 0.0f keeps the running sum a float; an int 0 would truncate every partial sum.
float sum_of(const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0f); }

// Every leaf of the tree is where its own point's values lead: the cuts and
// the links agree, so deleting a point by its values finds its leaf.
::testing::AssertionResult every_leaf_routes_to_itself(const RandomCutTree& tree) {
    const NodeStoreLarge& ns = tree.nodeStore;
    // A root of -1 is an empty tree, which has no leaf to check.
    if (tree.root == -1) return ::testing::AssertionSuccess();
    // The walk follows the links with its own stack, while getPath below follows the cuts from the
    // root. Comparing the two is the point of the check, so neither may be replaced by the other.
    std::vector<int32_t> stack{tree.root};
    NodeStoreLarge::Path path;
    while (!stack.empty()) {
        const int32_t x = stack.back();
        stack.pop_back();
        if (ns.isInternal(x)) {
            stack.push_back(ns.getLeftIndex(x));
            stack.push_back(ns.getRightIndex(x));
            continue;
        }
        ns.getPath(tree.root, tree.pointStore->getSpan(ns.getPointIndex(x)), path);
        // The last entry of the path is the node where the descent by values ended. Any other node
        // than x means that some cut on the way disagrees with the links.
        if (path.back().first != x)
            return ::testing::AssertionFailure() << "the point of leaf " << x << " routes to " << path.back().first;
    }
    return ::testing::AssertionSuccess();
}

// Fails unless the forest's state holds together as a load requires:
// reference counts are the samplers' references, each tree matches its sampler.
::testing::AssertionResult holds_together(const RandomCutForest& forest) {
    // The check is the one a load runs, and it reports a broken state by throwing. The message of
    // the exception becomes the text of the assertion failure.
    try {
        forest.persist_loaded();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << e.what();
    }
    return ::testing::AssertionSuccess();
}

// ---- point store ------------------------------------------------------------------------

TEST(IndexIntervalManager, HandsOutAndTakesBackIndexesByTheTopInterval) {
    // A script of operations: t = take (the result is checked in order),
    // r N = release N, e N = extend the capacity to N.
    const struct {
        const char* name;
        int32_t capacity;
        std::vector<std::pair<char, int32_t>> script;
        // The indexes that the 't' steps must return, in order; the number beside a 't' is not
        // read.
        std::vector<int32_t> taken;
        // How many separate free intervals are left, which shows whether a release merged or was
        // pushed. In "only the top interval merges", releasing 0 and then 4 gives [0] and [4] on
        // top; 1 touches [0] but not the top, so it is pushed as a third interval. The take
        // returns 1 and two intervals remain.
        int32_t intervals_after;
    } cases[] = {
        {"lowest first", 5, {{'t', 0}, {'t', 0}, {'t', 0}, {'t', 0}, {'t', 0}}, {0, 1, 2, 3, 4}, 0},
        {"a release just below the top extends it downward",
         5,
         {{'t', 0}, {'t', 0}, {'t', 0}, {'t', 0}, {'t', 0}, {'r', 2}, {'r', 1}, {'t', 0}},
         {0, 1, 2, 3, 4, 1},
         1},
        {"a release just above the top extends it upward",
         3,
         {{'t', 0}, {'t', 0}, {'t', 0}, {'r', 0}, {'r', 1}, {'t', 0}, {'t', 0}},
         {0, 1, 2, 0, 1},
         0},
        {"a release apart from the top is pushed on top",
         5,
         {{'t', 0}, {'t', 0}, {'t', 0}, {'t', 0}, {'t', 0}, {'r', 0}, {'r', 1}, {'r', 2}, {'r', 4}, {'t', 0}},
         {0, 1, 2, 3, 4, 4},
         1},
        {"only the top interval merges",
         6,
         {{'t', 0}, {'t', 0}, {'t', 0}, {'t', 0}, {'t', 0}, {'t', 0}, {'r', 0}, {'r', 4}, {'r', 1}, {'t', 0}},
         {0, 1, 2, 3, 4, 5, 1},
         2},
        {"new capacity is handed out next", 2, {{'t', 0}, {'e', 4}, {'t', 0}, {'t', 0}, {'t', 0}}, {0, 2, 3, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager starts with all its indexes free in one interval, and takes come from the
        // low end of the top interval. With capacity 2, one take leaves [1]; extending to 4 pushes
        // [2, 3] on top, so the next takes give 2, 3 and then 1.
        IndexIntervalManager m(c.capacity);
        std::vector<int32_t> taken;
        for (const auto& [op, n] : c.script) {
            if (op == 't') taken.push_back(m.takeIndex());
            if (op == 'r') m.releaseIndex(n);
            if (op == 'e') m.extendCapacity(n);
        }
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(m.intervalCount, c.intervals_after);
        EXPECT_EQ(m.isEmpty(), c.intervals_after == 0);
    }
    // With no capacity there is no interval at all, rather than one of length zero.
    EXPECT_TRUE(IndexIntervalManager(0).isEmpty());
}

TEST(PointStore, GrowsByATenthPlusOneUpToItsCapacity) {
    const struct {
        // A full store of n slots grows to floor(1.1 n) + 1, limited by its capacity: 10 slots
        // become 11 + 1 = 12 on the eleventh add. The added one is what lets a store of 0 slots
        // grow at all.
        int32_t initial, capacity, adds, slots_after, indexes_after;
    } cases[] = {
        {0, 100, 1, 1, 1},   // an empty store grows on its first add
        {8, 100, 9, 9, 9},   // floor(8.8) + 1
        {10, 100, 11, 12, 12},
        {8, 9, 9, 9, 9},  // capped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.initial) + " slots, " + std::to_string(c.adds) + " adds");
        PointStore store(c.initial, 2, c.capacity);
        for (int32_t i = 0; i < c.adds; ++i) {
            // The values encode the index, so reading them back after the growth shows that
            // earlier points were carried over to the larger array.
            const float p[] = {static_cast<float>(i), -static_cast<float>(i)};
            EXPECT_EQ(store.add(p), i);
        }
        EXPECT_EQ(store.storeSlots, c.slots_after);
        // The points lie in one flat array, two floats to a slot here, so its size is the slot
        // count times the dimension.
        EXPECT_EQ(store.store.size(), static_cast<std::size_t>(2 * c.slots_after));
        EXPECT_EQ(store.locationListLength(), c.indexes_after);
        for (int32_t i = 0; i < c.adds; ++i) EXPECT_EQ(store.getSpan(i)[1], -static_cast<float>(i));
        EXPECT_EQ(store.fault(), nullptr);
    }
    // Full of live points at its capacity, a store has no room left.
    PointStore full(2, 1, 2);
    const float p[] = {1.0f};
    // The store does not merge equal points: the same value added twice takes two slots.
    // Recognising duplicates is the work of the tree.
    full.add(p);
    full.add(p);
    EXPECT_THROW(full.add(p), std::length_error);
    EXPECT_THROW(PointStore(-1, 2, 10), std::length_error);
    EXPECT_THROW(PointStore(3, -1, 10), std::length_error);
}

TEST(PointStore, CompactionMovesLivePointsDownInOrder) {
    PointStore store(3, 2, 10);
    const float a[] = {1, 2}, b[] = {3, 4}, c[] = {5, 6}, d[] = {7, 8};
    const int32_t ia = store.add(a), ib = store.add(b), ic = store.add(c);
    // A fresh add carries one reference, so a single decrement frees the point. Its location turns
    // negative, while its values stay in the array until a compaction.
    store.decrementRefCount(ib);
    EXPECT_EQ(store.getLocation(ib), -2);
    // The compaction runs on a copy, so the original keeps its gap for the add further down, which
    // has to compact by itself.
    PointStore compacted = store;
    compacted.compact();
    // Offsets count floats, not points: two live points of two floats end at 4. Point c moves from
    // offset 4 to 2 but keeps its index, so whoever holds that index needs no update.
    EXPECT_EQ(compacted.nextFreeOffset, 4);
    EXPECT_EQ(compacted.getLocation(ia), 0);
    EXPECT_EQ(compacted.getLocation(ic), 2);
    EXPECT_EQ(compacted.getSpan(ic)[0], 5.0f);
    EXPECT_EQ(compacted.getSpan(ic)[1], 6.0f);

    // A full store compacts before it grows: the freed slot and index are reused.
    const int32_t id = store.add(d);
    EXPECT_EQ(id, ib);
    EXPECT_EQ(store.storeSlots, 3);
    EXPECT_EQ(store.getLocation(ic), 2);
    EXPECT_EQ(store.getLocation(id), 4);
    EXPECT_EQ(store.getSpan(id)[1], 8.0f);
    EXPECT_EQ(store.fault(), nullptr);

    // The index -1 stands for none.
    const PointStore before = store;
    store.incrementRefCount(-1);
    store.decrementRefCount(-1);
    EXPECT_TRUE(store == before);
}

// ---- sampler ------------------------------------------------------------------------------

// Puts a point with a chosen weight into the heap.
void put(CompactSampler& s, float weight, int32_t point) {
    s.pendingWeight = weight;
    s.addPoint(point);
}

// Compares entries 1 to size - 1 with their parent at (i - 1) / 2. Equal weights are allowed, and
// slots from size onwards are left out because they are not part of the sample.
bool is_heap(const CompactSampler& s) {
    for (int32_t i = 1; i < s.size; ++i)
        if (s.weights[static_cast<std::size_t>((i - 1) / 2)] < s.weights[static_cast<std::size_t>(i)]) return false;
    return true;
}

TEST(CompactSampler, AcceptsEveryPointWhileItHasRoomAndStartsWithBothOptionalsPresent) {
    CompactSampler s(8, 0.0f, 1.0f);
    ASSERT_TRUE(s.lastEvicted.has_value());
    EXPECT_EQ(*s.lastEvicted, 0);
    ASSERT_TRUE(s.pendingWeight.has_value());
    EXPECT_EQ(*s.pendingWeight, 0.0f);
    std::srand(3);
    for (int32_t i = 0; i < 8; ++i) {
        // The two calls belong together: acceptPoint leaves a pending weight, and addPoint stores
        // the point with it and clears it. With a ratio of 1 the acceptance probability is 1 until
        // the sample is full, so these eight calls cannot refuse, and none of them evicts.
        ASSERT_TRUE(s.acceptPoint(i));
        EXPECT_FALSE(s.lastEvicted.has_value());
        s.addPoint(i);
        EXPECT_FALSE(s.pendingWeight.has_value());
    }
    EXPECT_EQ(s.size, 8);
    EXPECT_TRUE(is_heap(s));
    EXPECT_THROW(CompactSampler(-1, 0.0f, 1.0f), std::length_error);
}

TEST(CompactSampler, AWeightFactorOfZeroOrLessRefusesWithoutADraw) {
    CompactSampler s(4, 0.0f, 1.0f);
    // NaN is in the list because it compares false with everything: a refusal written as factor <=
    // 0 would let it through.
    for (const float factor : {0.0f, -1.0f, kNaN}) {
        std::srand(5);
        // The first number after seeding is remembered and the seed is set again. If the generator
        // still returns that number after acceptPoint, the call drew nothing.
        const int expected = std::rand();
        std::srand(5);
        EXPECT_FALSE(s.acceptPoint(1, factor));
        // The sampler was built with this optional present, so the refusal has to clear it;
        // otherwise a caller would take the old value for an eviction.
        EXPECT_FALSE(s.lastEvicted.has_value());
        EXPECT_EQ(std::rand(), expected) << factor;
    }
}

TEST(CompactSampler, InitialAcceptProbability) {
    const struct {
        // The fill level up to which each point is accepted. Above it the probability falls in a
        // straight line to 0 at a full sample: with ratio 0.5 and 7 of 10 entries it is 1 - (0.7 -
        // 0.5) / (1 - 0.5) = 0.6. A ratio of 1 has no such slope and drops from 1 to 0 when the
        // sample is full.
        float ratio;
        int32_t entries;
        float expected;
    } cases[] = {
        {1.0f, 9, 1.0f}, {1.0f, 10, 0.0f}, {0.5f, 4, 1.0f}, {0.5f, 5, 1.0f}, {0.5f, 7, 0.6f}, {0.5f, 10, 0.0f},
    };
    for (const auto& c : cases) {
        const CompactSampler s(10, 0.0f, c.ratio);
        EXPECT_FLOAT_EQ(s.initialAcceptProbability(c.entries), c.expected) << c.ratio << " " << c.entries;
    }
}

TEST(CompactSampler, KeepsAMaxHeapAndEvictsTheLargestWeightFirst) {
    CompactSampler s(6, 1.0f, 1.0f);
    // The distinct weights fix the eviction order in advance: 9, 8, 7, 5, 3, 1 belong to the
    // points 1, 5, 3, 4, 0, 2.
    const float weights[] = {3, 9, 1, 7, 5, 8};
    for (int32_t i = 0; i < 6; ++i) {
        put(s, weights[i], i);
        EXPECT_TRUE(is_heap(s));
    }
    EXPECT_EQ(s.weights[0], 9.0f);
    EXPECT_EQ(s.pointIndexes[0], 1);
    // Late sequence indexes weigh about -1000: each displaces the current maximum.
    std::srand(9);
    std::vector<int32_t> evicted;
    for (int32_t k = 0; k < 6; ++k) {
        // acceptPoint takes a sequence index, which sets the weight, while addPoint takes a point
        // index, which is what the sample stores. The newcomers weigh far less than the six
        // originals, so none of them is evicted in this loop.
        ASSERT_TRUE(s.acceptPoint(1000 + k));
        evicted.push_back(*s.lastEvicted);
        // acceptPoint has already removed the maximum, so this add fills the freed place and the
        // heap is whole again.
        s.addPoint(100 + k);
        EXPECT_TRUE(is_heap(s));
    }
    EXPECT_EQ(evicted, (std::vector<int32_t>{1, 5, 3, 4, 0, 2}));
    EXPECT_EQ(s.latestSequenceIndex, 1005);
}

TEST(CompactSampler, AWeightEqualToTheMaximumIsRejected) {
    CompactSampler s(1, 0.0f, 1.0f);
    put(s, 0.0f, 7);
    // The weight the next draw gives, found on a copy.
    CompactSampler probe = s;
    std::srand(21);
    // With the same seed, the copy computes the weight that acceptPoint will see. This works
    // because the weight is the first thing acceptPoint draws on a full sample; an extra draw
    // before it would break the test.
    const float w = probe.computeWeight(3, 1.0f);
    // Overwriting the weight in place keeps the heap valid, since the sample has a single entry.
    s.weights[0] = w;
    std::srand(21);
    EXPECT_FALSE(s.acceptPoint(3));
    // The next float above w is the smallest maximum that the new weight is below, so the two
    // halves together pin the comparison as strict.
    s.weights[0] = std::nextafter(w, kInf);
    std::srand(21);
    ASSERT_TRUE(s.acceptPoint(3));
    EXPECT_EQ(s.lastEvicted, 7);
    EXPECT_EQ(s.pendingWeight, w);
}

TEST(CompactSampler, WeightsOfMinusInfinityNeverReachTheTopBeforeAFiniteOne) {
    CompactSampler s(4, 0.0f, 1.0f);
    // The first weight of minus infinity sits at the root, so 3 must rise past it, and the second
    // one must not displace 3. The point index is 0 throughout because only the weights are looked
    // at.
    for (const float w : {-kInf, 3.0f, -kInf, 1.0f}) put(s, w, 0);
    EXPECT_EQ(s.weights[0], 3.0f);
}

TEST(CompactSampler, AnEmptySampleTakesThePointWhenTheDrawFails) {
    // A ratio this negative makes the acceptance probability 0, as a draw
    // rounded to 1.0 would with a ratio of 1.
    CompactSampler s(4, 0.0f, -1e30f);
    ASSERT_EQ(s.initialAcceptProbability(0), 0.0f);
    s.weights[0] = kInf;  // a stale maximum that step 5 would evict
    std::srand(4);
    ASSERT_TRUE(s.acceptPoint(0));
    // Nothing was evicted because the sample holds nothing, whatever weight lies in slot 0.
    // Without the test for emptiness, the stale infinity would be taken for a point in the sample.
    EXPECT_FALSE(s.lastEvicted.has_value());
    s.addPoint(11);
    EXPECT_EQ(s.size, 1);
    // With points in it, the failed draw goes on to the comparison with the
    // maximum, which is evicted although there is room.
    s.weights[0] = kInf;
    ASSERT_TRUE(s.acceptPoint(1));
    EXPECT_EQ(s.lastEvicted, 11);
    // Between acceptPoint and addPoint the sample is one short: the evicted point has gone and the
    // new one has not arrived. The add must follow before the sample is used again.
    EXPECT_EQ(s.size, 0);
    s.addPoint(12);
    EXPECT_EQ(s.size, 1);
}

// ---- node store and boxes ------------------------------------------------------------------

TEST(NodeStoreLarge, NumbersLeavesPastTheInternalNodes) {
    // 255 internal nodes belong to a sample of 256 points. A leaf is numbered point index + 256,
    // so point 0 is node 256 and node 300 is point 44. Number 255 lies between the two ranges and
    // is neither internal nor a leaf.
    const NodeStoreLarge ns(255, 2, nullptr);
    // addLeaf works on a const store, and later tests use it as a plain lookup from a point index
    // to its node number.
    EXPECT_EQ(ns.addLeaf(0), 256);
    EXPECT_EQ(ns.getPointIndex(300), 44);
    EXPECT_TRUE(ns.isInternal(254));
    EXPECT_FALSE(ns.isInternal(255));
    EXPECT_FALSE(ns.isLeaf(255));
    EXPECT_TRUE(ns.isLeaf(256));
    EXPECT_THROW(NodeStoreLarge(-1, 2, nullptr), std::length_error);
}

TEST(NodeStoreLarge, KeepsInternalMassesModuloTheSampleSize) {
    NodeStoreLarge ns(255, 2, nullptr);
    ns.mass[0] = 255;
    ns.increaseMassOfInternalNode(0);
    // The mass is kept modulo 256, so 255 + 1 is stored as 0. An internal node in use has at least
    // two points below it, so 0 is free to mean the full sample, and getMass reads it back as 256.
    EXPECT_EQ(ns.mass[0], 0);
    EXPECT_EQ(ns.getMass(0), 256);
    ns.decreaseMassOfInternalNode(0);
    EXPECT_EQ(ns.mass[0], 255);
    EXPECT_EQ(ns.getMass(0), 255);
}

TEST(NodeStoreLarge, LeafMassesAbove1LiveInTheMap) {
    NodeStoreLarge ns(15, 2, nullptr);
    const int32_t single = ns.addLeaf(3);
    // A leaf with no entry in the map counts as mass 1, so ordinary leaves cost no map storage.
    EXPECT_EQ(ns.getMass(single), 1);
    // The returned mass is what remains; 0 tells the caller that the leaf itself has to go.
    EXPECT_EQ(ns.decreaseLeafMass(single), 0);
    EXPECT_TRUE(ns.leafMass.empty());

    const int32_t triple = ns.addLeaf(5);
    ns.increaseLeafMass(triple);
    ns.increaseLeafMass(triple);
    EXPECT_EQ(ns.getMass(triple), 3);
    EXPECT_EQ(ns.decreaseLeafMass(triple), 2);
    EXPECT_EQ(ns.getMass(triple), 2);
    EXPECT_EQ(ns.decreaseLeafMass(triple), 1);
    // Going from 2 to 1 removes the entry instead of storing a 1, so the map holds just the leaves
    // with duplicates.
    EXPECT_TRUE(ns.leafMass.empty());
    EXPECT_EQ(ns.getMass(triple), 1);
}

TEST(NodeStoreLarge, ProbabilityOfCut) {
    NodeStoreLarge ns(3, 2, nullptr);
    const float lower[] = {0, 0}, upper[] = {1, 1};
    BoundingBox box(lower, upper);
    ns.addBox(0, lower, box);
    ASSERT_EQ(ns.rangeSums[0], 2.0f);
    const struct {
        const char* name;
        // The probability is e / (e + s), where s is the range sum of the box, here 2, and e is
        // how far the point lies outside, added over the dimensions. For (-1, 3) that is e = 1 + 2
        // = 3 and 3 / 5.
        float x, y, expected;
    } cases[] = {
        {"inside", 0.5f, 0.5f, 0.0f},
        {"on the surface", 1.0f, 0.5f, 0.0f},
        {"1 beyond in one dimension", 2.0f, 0.5f, 1.0f / 3.0f},
        {"beyond in both", -1.0f, 3.0f, 3.0f / 5.0f},
    };
    for (const auto& c : cases) {
        const float p[] = {c.x, c.y};
        EXPECT_FLOAT_EQ(ns.probabilityOfCut(0, p), c.expected) << c.name;
    }
    const float far[] = {5, 5};
    // Node 1 was never given a box, so there is nothing to extend and the result is 0 even for a
    // distant point.
    EXPECT_EQ(ns.probabilityOfCut(1, far), 0.0f) << "a free node";
}

TEST(BoundingBox, OfOnePointHasNoRangeAndHoldsOnlyThatPoint) {
    const float p[] = {2.0f, -1.0f};
    BoundingBox box(p, p);
    EXPECT_EQ(box.getRangeSum(), 0.0f);
    EXPECT_TRUE(box.contains(p));
    // One float step away from p is already outside, since the box has no tolerance. The 0.001
    // margin for near duplicates belongs to the tree.
    const float near[] = {2.0f, std::nextafter(-1.0f, 0.0f)};
    EXPECT_FALSE(box.contains(near));
    box.addPoint(near);
    EXPECT_TRUE(box.contains(near));
    EXPECT_GT(box.getRangeSum(), 0.0f);
}

// ---- tree -----------------------------------------------------------------------------------

// A tree of sample size k over a store of 2-d points.
struct TreeFixture {
    // The tree keeps a pointer to the store beside it. The store is declared first, so it is built
    // before the tree and destroyed after it, and copying a fixture would leave the copied tree
    // pointing at the old store.
    explicit TreeFixture(int32_t k = 16, int32_t output_after = -1)
        : store(2 * k, 2, 1000), tree(k, &store, output_after) {}
    int32_t index_of(float x, float y) {
        const float p[] = {x, y};
        return store.add(p);
    }
    // Adds the point to the store and the tree; the index the tree kept.
    int32_t insert(float x, float y) { return tree.addPoint(index_of(x, y)); }
    int32_t free_nodes() const {
        int32_t n = 0;
        const auto& f = tree.nodeStore.freeNodes;
        // Both ends of an interval are inclusive, hence the + 1, and just the first intervalCount
        // entries are read.
        for (int32_t i = 0; i < f.intervalCount; ++i) n += f.intervalEnds[i] - f.intervalStarts[i] + 1;
        return n;
    }

    PointStore store;
    RandomCutTree tree;
};

TEST(RandomCutTree, ANearDuplicateRaisesTheMassOfTheStoredPoint) {
    std::srand(1);
    TreeFixture f;
    f.insert(0, 0);
    const int32_t one = f.insert(1, 1);
    const int32_t nodes = f.free_nodes();
    // Both coordinates differ by about 0.0009, which is within the tolerance, so the tree returns
    // the index it already held. The fixture has put the new point into the store by then; its own
    // index is simply not the one the tree keeps.
    EXPECT_EQ(f.insert(1.0009f, 0.9991f), one);
    // A duplicate adds mass to an existing leaf and therefore needs no new internal node.
    EXPECT_EQ(f.free_nodes(), nodes);
    EXPECT_EQ(f.tree.getMass(), 3);
    EXPECT_EQ(f.tree.nodeStore.getMass(f.tree.nodeStore.addLeaf(one)), 2);

    // Exactly 0.001 apart (as floats) is apart.
    const int32_t apart = f.index_of(0.001f, 0.0f);
    EXPECT_EQ(f.tree.addPoint(apart), apart);
    EXPECT_EQ(f.free_nodes(), nodes - 1);
    EXPECT_EQ(f.tree.getMass(), 4);
    EXPECT_TRUE(every_leaf_routes_to_itself(f.tree));
}

TEST(RandomCutTree, DeletionKeepsHeavyLeavesAndLiftsTheSibling) {
    std::srand(2);
    TreeFixture f;
    const int32_t a = f.insert(0, 0);
    EXPECT_EQ(f.tree.root, f.tree.nodeStore.addLeaf(a));
    EXPECT_EQ(f.insert(0, 0), a);  // mass 2
    EXPECT_EQ(f.tree.deletePoint(a), a);
    EXPECT_EQ(f.tree.root, f.tree.nodeStore.addLeaf(a)) << "a leaf of mass 2 keeps one unit";
    EXPECT_EQ(f.tree.deletePoint(a), a);
    EXPECT_EQ(f.tree.root, -1) << "the last point of a one-leaf tree";
    EXPECT_EQ(f.tree.getMass(), 0);

    const int32_t b = f.insert(0, 0);
    const int32_t c = f.insert(5, 5);
    ASSERT_TRUE(f.tree.nodeStore.isInternal(f.tree.root));
    // A sample of 16 has 15 internal nodes. One leaf needs none, and two leaves take one for the
    // cut between them, so 14 are left.
    EXPECT_EQ(f.free_nodes(), 14);
    EXPECT_EQ(f.tree.deletePoint(b), b);
    EXPECT_EQ(f.tree.root, f.tree.nodeStore.addLeaf(c)) << "the sibling becomes the root";
    EXPECT_EQ(f.free_nodes(), 15) << "the old root's node is free again";
    // A range sum of -1 marks a free node. The old root was node 0 because the lowest free index
    // is handed out first.
    EXPECT_EQ(f.tree.nodeStore.rangeSums[0], -1.0f);
}

TEST(RandomCutTree, IsReadyOnceItsMassReachesOutputAfter) {
    const struct {
        // With output_after at -1 the threshold is a quarter of the sample size, rounded down: 10
        // / 4 and 8 / 4 both give 2. A threshold of 0 makes even an empty tree ready.
        int32_t k, output_after, ready_at;
    } cases[] = {{10, -1, 2}, {8, -1, 2}, {16, 3, 3}, {4, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + ", output_after " + std::to_string(c.output_after));
        std::srand(3);
        TreeFixture f(c.k, c.output_after);
        // Readiness is checked before each insert, so the loop sees every mass from 0 up to the
        // threshold itself. The points lie 1 apart, so none of them merges.
        for (int32_t mass = 0; mass < c.ready_at + 1; ++mass) {
            EXPECT_EQ(f.tree.isOutputReady(), mass >= c.ready_at) << "at mass " << mass;
            f.insert(static_cast<float>(mass), 0.0f);
        }
    }
}

TEST(RandomCutTree, RandomCutsPickDimensionsByRangeAndStayBelowTheUpperEdge) {
    TreeFixture f;
    const float lower[] = {0, 10}, upper[] = {1, 13};  // ranges 1 and 3
    const BoundingBox box(lower, upper);
    const float inside[] = {0.5f, 11.0f};
    const struct {
        float factor;
        int32_t dimension;
        float value;
    } cases[] = {
        {0.0f, 0, 0.0f},
        {0.125f, 0, 0.5f},
        {0.25f, 0, std::nextafter(1.0f, 0.0f)},  // the upper edge itself is never returned
        {0.5f, 1, 11.0f},
        {1.0f, 1, std::nextafter(13.0f, 0.0f)},
    };
    // The factor is scaled by the range sum of 4 and the result is used up dimension by dimension.
    // 0.5 gives 2; the first range takes 1 and the remaining 1 falls in the second, at 10 + 1 =
    // 11. Since values equal to the cut go left, a cut at the upper edge would send everything
    // left, which is why it is moved one float down.
    for (const auto& c : cases) {
        const Cut cut = f.tree.randomCut(c.factor, inside, box);
        EXPECT_EQ(cut.dimension, c.dimension) << c.factor;
        EXPECT_EQ(cut.value, c.value) << c.factor;
    }
    // The box is widened by the point first.
    const float outside[] = {-3.0f, 11.0f};
    const Cut cut = f.tree.randomCut(0.25f, outside, box);
    EXPECT_EQ(cut.dimension, 0);
    EXPECT_EQ(cut.value, -1.25f);  // ranges 4 and 3: r = 1.75 lies in the first, at -3 + 1.75
}

TEST(RandomCutTree, TheFallbackCutSeparatesWhereThePointsDifferMost) {
    const struct {
        std::vector<float> p, q;
        int32_t dimension;
        float value;
    } cases[] = {
        {{0, 5, 1}, {1, 2, 1}, 1, 2.0f},
        {{0, 0}, {2, -2}, 0, 0.0f},  // ties go to the first
        {{7}, {3}, 0, 3.0f},
    };
    // The chosen dimension has the largest absolute difference, and the cut value is the smaller
    // of the two coordinates there. In the first case the differences are 1, 3 and 0, so the cut
    // is 2 in dimension 1: q at 2 goes left and p at 5 goes right.
    for (const auto& c : cases) {
        const Cut cut = RandomCutTree::separatingCut(c.p, c.q);
        EXPECT_EQ(cut.dimension, c.dimension);
        EXPECT_EQ(cut.value, c.value);
        const auto d = static_cast<std::size_t>(cut.dimension);
        EXPECT_NE(NodeStoreLarge::leftOf(cut.value, cut.dimension, c.p),
                  NodeStoreLarge::leftOf(cut.value, cut.dimension, c.q))
            << c.p[d] << " and " << c.q[d] << " on one side";
    }
}

TEST(RandomCutTree, CutsThatRoundStillLeadEveryPointToItsLeaf) {
    // Floats are 1 apart just below 2^24 and 2 apart above it. A cut drawn in
    // the second feature between 2^24 and 2^24 + 2, offset by a range of the
    // first feature above 0.5, rounds to 2^24 - 1: outside both points, so
    // the draw separates nothing. Small samples make such pairs meet often,
    // also with the leaf at the root (k = 2).
    for (const int32_t k : {2, 3, 8}) {
        SCOPED_TRACE("sample size " + std::to_string(k));
        RandomCutForest forest(2, 0.05f, 4, 1, k);
        std::srand(8);
        std::mt19937 rng(8);
        // Four values times two give eight distinct points, all further apart than the duplicate
        // tolerance, so the same close pairs are inserted and deleted again and again.
        const float xs[] = {0.0f, 0.6f, 0.7f, 0.8f};
        for (int i = 0; i < 3000; ++i) {
            const float x = xs[rng() % 4];
            const float y = rng() % 2 == 0 ? 16777216.0f : 16777218.0f;
            forest.learn_one(std::vector<float>{x, y});
            // The walk over all the trees is costly, so it runs on every fiftieth record,
            // beginning with the first.
            if (i % 50 != 0) continue;
            for (const auto& c : forest.components) ASSERT_TRUE(every_leaf_routes_to_itself(*c->tree)) << i;
        }
        EXPECT_TRUE(holds_together(forest));
    }
}

TEST(RandomCutTree, DeletionFollowsTheLinksWhenTheCutsHaveBeenDamaged) {
    RandomCutForest forest(2, 0.05f, 3, -1, 16);
    std::srand(6);
    for (int i = 0; i < 200; ++i) forest.learn_one(std::vector<float>{std::sin(0.3f * i), std::cos(0.7f * i)});
    // Cut values the points no longer agree with, as a damaged state may hold.
    for (auto& c : forest.components)
        for (float& v : c->tree->nodeStore.cutValue) v = -v;
    // The samples of 16 are full by now and must evict to take anything new, so these learns
    // delete points from trees whose cuts no longer lead to them. A deletion that trusted the cuts
    // alone would remove the wrong leaf or find none.
    for (int i = 0; i < 2000; ++i) forest.learn_one(std::vector<float>{std::sin(1.1f * i), std::cos(0.2f * i)});
    // The check covers the reference counts and the match of trees and samplers, not the routing
    // by cuts, which the damage has broken on purpose.
    EXPECT_TRUE(holds_together(forest));
}

// ---- scoring ----------------------------------------------------------------------------------

TEST(RandomCutTree, ScoresARootLeafByItsMass) {
    for (const int32_t m : {1, 2, 7}) {
        SCOPED_TRACE("mass " + std::to_string(m));
        std::srand(1);
        TreeFixture f;
        for (int32_t i = 0; i < m; ++i) f.insert(1.0f, 2.0f);
        // The m equal points share one leaf, so the root is a leaf of mass m and the tree has no
        // cut.
        ASSERT_EQ(f.tree.getMass(), m);
        std::vector<float> fs(2);
        const float unseen[] = {1.0f, 4.0f};
        // An unseen query scores 1 x log2(mass + 1) at the root leaf: a mass of 7 gives log2(8) =
        // 3.
        EXPECT_NEAR(f.tree.traverse(unseen, fs), std::log2(m + 1.0), 1e-5);
        EXPECT_EQ(fs, (std::vector<float>{0.0f, 1.0f})) << "only dimensions that differ carry attribution";
        const float seen[] = {1.0005f, 1.9995f};
        // A query within 0.001 of the leaf in each coordinate counts as seen. It scores 0.5
        // whatever the mass, and its attribution is split evenly because no dimension stands out.
        EXPECT_NEAR(f.tree.traverse(seen, fs), 0.5, 1e-6);
        EXPECT_EQ(fs, (std::vector<float>{0.5f, 0.5f}));
    }
}

TEST(RandomCutTree, AnUnseenQueryIsAttributedByItsDistanceToTheLeafItReaches) {
    std::srand(12);
    TreeFixture f(32);
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < 20; ++i) f.insert(u(rng), u(rng));
    for (int q = 0; q < 20; ++q) {
        const float query[] = {3.0f * u(rng), 3.0f * u(rng)};
        std::vector<int32_t> trail;
        int32_t node = f.tree.root;
        // This repeats the descent by the cuts alone, independently of traverse, to find which
        // leaf the attribution should be measured against.
        while (f.tree.nodeStore.isInternal(node))
            node = f.tree.nodeStore.toLeft(query, node) ? f.tree.nodeStore.getLeftIndex(node)
                                                        : f.tree.nodeStore.getRightIndex(node);
        const auto leaf = f.store.getSpan(f.tree.nodeStore.getPointIndex(node));
        const float dx = std::abs(query[0] - leaf[0]), dy = std::abs(query[1] - leaf[1]);
        std::vector<float> fs(2);
        f.tree.traverse(query, fs);
        // The shares are the absolute differences to that leaf divided by their sum, so together
        // they make 1. They follow from the leaf and not from the boxes passed on the way.
        EXPECT_NEAR(fs[0], dx / (dx + dy), 1e-5);
        EXPECT_NEAR(fs[1], dy / (dx + dy), 1e-5);
    }
}

TEST(RandomCutTree, AQueryInsideItsLeafsParentBoxStopsThere) {
    // C far from A and B: the seed puts A and B under one node below the root.
    std::srand(1);
    TreeFixture f;
    const int32_t a = f.insert(0, 0);
    const int32_t b = f.insert(1, 1);
    const int32_t c = f.insert(10, 10);
    const NodeStoreLarge& ns = f.tree.nodeStore;
    const int32_t root = f.tree.root;
    const bool c_left = ns.getLeftIndex(root) == ns.addLeaf(c);
    // The sequence of std::rand depends on the C library, so the tree may have another shape
    // elsewhere. This stops the test before it checks numbers that hold for just one shape.
    ASSERT_TRUE(c_left || ns.getRightIndex(root) == ns.addLeaf(c)) << "another seed is needed";
    const int32_t ab = c_left ? ns.getRightIndex(root) : ns.getLeftIndex(root);
    ASSERT_TRUE(ns.isInternal(ab));
    EXPECT_EQ(ns.getMass(ab), 2);
    (void)a;
    (void)b;
    // The leaf at depth 2 scores 1/3 unseen; the box [0, 1]^2 of its parent
    // holds the query, so the walk stops: 1/3 x log2(3 + 1).
    const float query[] = {0.5f, 0.5f};
    std::vector<float> fs(2);
    EXPECT_FLOAT_EQ(f.tree.traverse(query, fs), 2.0f / 3.0f);
    // A at (0, 0) and B at (1, 1) are both 0.5 away in each dimension, so the shares are equal
    // whichever leaf the query reaches.
    EXPECT_FLOAT_EQ(fs[0], 0.5f);
    EXPECT_FLOAT_EQ(fs[1], 0.5f);
}

// ---- forest -----------------------------------------------------------------------------------

TEST(RandomCutForest, RefusesSettingsItCannotBeBuiltWith) {
    const struct {
        const char* name;
        int32_t d, trees, k;
    } cases[] = {
        {"no tree", 3, 0, 8},
        {"a negative tree count", 3, -1, 8},
        {"a sample size of 0", 3, 4, 0},
        {"a negative sample size", 3, 4, -3},
        {"no feature", 0, 4, 8},
        {"a negative width", -2, 4, 8},
        {"a store capacity beyond 32 bits", 1, 2, 1 << 30},
        {"store offsets beyond 32 bits", 3000, 1000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The last two cases fail by arithmetic alone: 2 x 2^30 slots exceed the largest int32_t,
        // and so do 3000 x 1000 x 1000 floats as an offset. The check has to come before any
        // allocation of that size.
        EXPECT_THROW(RandomCutForest(c.d, 0.0f, c.trees, -1, c.k), std::invalid_argument);
    }
    try {
        // EXPECT_THROW cannot look at the message, so the exception is caught by hand, and
        // ADD_FAILURE is reached only if the constructor returns.
        RandomCutForest(3, 0.0f, 0, -1, 8);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "RandomCutForest needs at least one tree, number_of_trees is 0");
    }
    const RandomCutForest fits(1, 0.0f, 1, -1, 1);
    // The store needs one slot for each place in the samples and one more for the record being
    // learned, here 1 x 1 + 1.
    EXPECT_EQ(fits.store_capacity, 2);
    EXPECT_EQ(fits.get_dimensions().numeric_count, 1);
}

// The limit counts what a forest holds at most: its trees' arrays from the
// start, and a point store that fills up once the samplers keep distinct
// points (no decay, a stream many times the samples long).
template <class T>
std::size_t bytes_of(const std::vector<T>& v) {
    // Counts the elements in use, not the capacity the vector may have reserved beyond them.
    return v.size() * sizeof(T);
}

// The shared point store is added once and the arrays of trees and samplers per component. The map
// of leaf masses and the objects themselves are left out.
std::size_t bytes_held(const RandomCutForest& forest) {
    const PointStore& store = *forest.point_store;
    std::size_t bytes = bytes_of(store.store) + bytes_of(store.refCount) + bytes_of(store.locationList) +
                        bytes_of(store.indexManager.intervalStarts) + bytes_of(store.indexManager.intervalEnds);
    for (const auto& component : forest.components) {
        const NodeStoreLarge& nodes = component->tree->nodeStore;
        bytes += bytes_of(nodes.cutValue) + bytes_of(nodes.cutDimension) + bytes_of(nodes.leftIndex) +
                 bytes_of(nodes.rightIndex) + bytes_of(nodes.mass) + bytes_of(nodes.rangeSums) +
                 bytes_of(nodes.boxData) + bytes_of(nodes.freeNodes.intervalStarts) +
                 bytes_of(nodes.freeNodes.intervalEnds) + bytes_of(component->sampler->weights) +
                 bytes_of(component->sampler->pointIndexes);
    }
    return bytes;
}

TEST(RandomCutForest, CountsWhatItHoldsOnceItsStoreIsFull) {
    const int32_t d = 20, trees = 8, k = 64;
    RandomCutForest forest(d, 0.0f, trees, -1, k);
    std::srand(5);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    std::vector<float> point(d);
    // This is 10240 records for samples of 64, enough to replace the early points many times over
    // and to grow the store almost to its capacity.
    for (int i = 0; i < 20 * trees * k; ++i) {
        for (float& v : point) v = value(rng);
        forest.learn_one(point);
    }
    // Nearly every sample slot holds a point of its own.
    EXPECT_GE(forest.point_store->storeSlots, 0.95 * forest.store_capacity);
    const double counted = RandomCutForest::counted_bytes(d, trees, k);
    const auto held = static_cast<double>(bytes_held(forest));
    // The count adds a tree's own objects (some 850 bytes) to its arrays.
    EXPECT_LE(held, counted);
    // Both sides matter: a count below what is held would admit forests over the limit, and one
    // far above it would refuse forests that fit.
    EXPECT_GE(held, 0.9 * counted);
    // The configuration that the old count (16 x (fields + 4) a slot) put at
    // 2.15 GB: it holds at most 1.61 GB.
    EXPECT_EQ(RandomCutForest::counted_bytes(508, 64, 4096), 1610680312.0);
    EXPECT_LT(RandomCutForest::counted_bytes(508, 64, 4096), RandomCutForest::kMaxForestBytes);
}

TEST(RandomCutForest, RefusesValuesItCannotOrderAndChangesNothing) {
    RandomCutForest forest(2, 0.0f, 3, -1, 8);
    std::srand(2);
    for (int i = 0; i < 10; ++i) forest.learn_one(record({static_cast<float>(i), 1.0f}));
    // The serialized text serves as a snapshot of the whole state, so a change made before the
    // exception shows up in the comparison.
    const std::string before = forest.serialize();
    for (const float bad : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(forest.learn_one(record({1.0f, bad})), std::invalid_argument);
        // The prechecked path refuses such values as well, so its name does not mean that this
        // check is skipped. The bad value is in the first place here and in the second above, so
        // both positions are covered.
        EXPECT_THROW(forest.learn_prechecked(record({bad, 1.0f})), std::invalid_argument);
        output::Output out;
        EXPECT_THROW(forest.predict_one(record({1.0f, bad}), out), std::invalid_argument);
        EXPECT_EQ(forest.serialize(), before);
    }
    EXPECT_THROW(forest.learn_one(std::vector<float>{1.0f}), std::invalid_argument);
    EXPECT_EQ(forest.serialize(), before);
}

TEST(RandomCutForest, BeforeTheLatchScoresZeroWithEqualAttributions) {
    RandomCutForest forest(4, 0.0f, 2, -1, 8);
    output::Output out;
    forest.predict_one(record({1, 2, 3, 4}), out);
    EXPECT_EQ(out.score(), 0.0f);
    ASSERT_EQ(out.feature_score_size(), 4);
    // With nothing to attribute, each of the four features gets 1 / 4, so the shares still sum to
    // 1.
    for (const float fs : out.feature_score()) EXPECT_EQ(fs, 0.25f);
}

TEST(RandomCutForest, LatchesOnceEveryTreeIsReady) {
    const struct {
        // Trees take every record while they have room, so a tree's mass equals the number of
        // records learned. With a threshold of 0 the trees are ready from the start, but the latch
        // is set during a learn, hence 1.
        int32_t output_after, k, learned_when_ready;
    } cases[] = {{-1, 8, 2}, {0, 8, 1}, {3, 16, 3}, {-1, 20, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE("output_after " + std::to_string(c.output_after) + ", k " + std::to_string(c.k));
        std::srand(5);
        RandomCutForest forest(1, 0.0f, 3, c.output_after, c.k);
        for (int32_t i = 0; i < c.learned_when_ready; ++i) {
            EXPECT_FALSE(forest.output_ready);
            forest.learn_one(record({static_cast<float>(i)}));
        }
        EXPECT_TRUE(forest.output_ready);
        output::Output out;
        forest.predict_one(record({100.0f}), out);
        EXPECT_GT(out.score(), 0.0f);
    }
    // A tree never holds more than k points: such a forest stays silent.
    RandomCutForest silent(1, 0.0f, 2, 9, 8);
    for (int i = 0; i < 50; ++i) silent.learn_one(record({static_cast<float>(i)}));
    EXPECT_FALSE(silent.output_ready);
}

TEST(RandomCutForest, AttributesByTheMeanOfItsTreesAttributions) {
    std::srand(17);
    RandomCutForest forest(3, 0.01f, 5, -1, 32);
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (int i = 0; i < 300; ++i) forest.learn_one(record({n(rng), n(rng), 3.0f * n(rng)}));
    for (int q = 0; q < 20; ++q) {
        const std::vector<float> query{4.0f * n(rng), n(rng), n(rng)};
        std::vector<float> mean(3, 0.0f), one(3);
        float total = 0.0f;
        for (const auto& c : forest.components) {
            total += c->traverse(query, one);
            for (std::size_t i = 0; i < 3; ++i) mean[i] += one[i];
        }
        for (float& m : mean) m /= 5.0f;
        std::vector<float> fs(3);
        // The comparison is exact, so the test adds the tree scores in the order of the
        // components, as floats. Another order could differ in the last bit.
        EXPECT_EQ(forest.predict_one_fs(query, fs), total / 5.0f);
        for (std::size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(fs[i], mean[i]);
        EXPECT_NEAR(sum_of(fs), 1.0f, 1e-5f);
    }
}

TEST(RandomCutForest, AnEmptyTreeAddsNoScoreAndNoAttribution) {
    RandomCutForest forest(2, 0.0f, 2, 0, 4);
    forest.output_ready = true;  // as a loaded state may hold
    // The 9s show that the call overwrites the output even when it has nothing to attribute.
    std::vector<float> fs(2, 9.0f);
    EXPECT_EQ(forest.predict_one_fs(std::vector<float>{1, 2}, fs), 0.0f);
    EXPECT_EQ(fs, (std::vector<float>{0.0f, 0.0f})) << "no tree holds a point";

    // One point in the first tree only, as the update executor would place it.
    const float p[] = {0.0f, 0.0f};
    // An update has a fixed order: initUpdate stores the point and returns its index, and then
    // each tree's result goes to completeUpdate. The second result is made by hand for a tree that
    // kept nothing.
    const int32_t i = forest.coordinator->initUpdate(p);
    forest.coordinator->completeUpdate(forest.components[0]->update(i, 0));
    forest.coordinator->completeUpdate(UpdateResult(-1, i));
    ++forest.coordinator->updateCount;
    ASSERT_TRUE(holds_together(forest));
    const std::vector<float> query{3.0f, 1.0f};
    std::vector<float> first(2);
    const float alone = forest.components[0]->traverse(query, first);
    // The score is averaged over all the trees, so the empty one halves it. The attribution is
    // averaged over the trees that hold a point, so it equals that of the first tree and still
    // sums to 1.
    EXPECT_EQ(forest.predict_one_fs(query, fs), alone / 2.0f);
    EXPECT_EQ(fs, first);
}

TEST(RandomCutForest, ReleasesARecordNoTreeKeptWithinTheSameLearn) {
    RandomCutForest forest(1, 0.0f, 2, -1, 4);
    std::srand(3);
    forest.learn_one(record({1.0f}));
    // Every tree maps the repeat onto the stored point: its own index goes.
    forest.learn_one(record({1.0f}));
    const PointStore& store = *forest.point_store;
    // Two trees hold two references each to the first point, since each sampler counts the repeat
    // as an entry of its own.
    EXPECT_EQ(store.getRefCount(0), 4);
    EXPECT_EQ(store.getRefCount(1), 0);
    EXPECT_EQ(store.getLocation(1), -1);
    for (const auto& c : forest.components) EXPECT_EQ(c->tree->getMass(), 2);
    EXPECT_TRUE(holds_together(forest));
}

// Predict then learn, record by record, with the generator seeded per record.
std::vector<float> next_scores(Model& model, std::mt19937& rng, int n) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> scores;
    for (int i = 0; i < n; ++i) {
        const input_data r = record({g(rng), g(rng), g(rng)});
        output::Output out;
        model.predict_one(r, out);
        scores.push_back(out.score());
        // The models run one after the other but share std::rand. Seeding before each learn gives
        // them the same draws at the same record, so a difference in the scores can come only from
        // their states.
        std::srand(static_cast<unsigned>(i) + 1000u);
        model.learn_one(r);
    }
    return scores;
}

TEST(RandomCutForest, ALoadedCopyAndACloneEqualTheSourceAndScoreTheSameNext100) {
    std::srand(31);
    RandomCutForest source(3, 0.02f, 6, -1, 32);
    std::mt19937 rng(1);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (int i = 0; i < 500; ++i) source.learn_one(record({g(rng), g(rng), g(rng)}));

    // Equality is checked before any scoring, because next_scores also learns and so changes the
    // models it is given.
    const std::unique_ptr<Model> loaded = Model::deserialize(source.serialize());
    const std::unique_ptr<Model> cloned(source.clone());
    EXPECT_TRUE(*loaded == source);
    EXPECT_TRUE(*cloned == source);
    EXPECT_EQ(cloned->get_dimensions().numeric_count, 3);

    // Three generators with one seed give each model the same 100 records; a shared one would hand
    // each model different data.
    std::mt19937 a(77), b(77), c(77);
    const std::vector<float> expected = next_scores(source, a, 100);
    EXPECT_EQ(next_scores(*loaded, b, 100), expected);
    EXPECT_EQ(next_scores(*cloned, c, 100), expected);
    // After 100 further learns the states are still equal, which covers what the scores alone
    // might not show.
    EXPECT_TRUE(*loaded == source);
    // Guards against a test that passes because all the scores are 0, as they are before the
    // latch.
    EXPECT_GT(*std::max_element(expected.begin(), expected.end()), 0.0f);
}

// Returns the share of pairs of one positive and one negative in which the positive scores higher,
// with ties counting half. Both kinds must be present, or the final division is by zero.
double roc_auc(const std::vector<float>& scores, const std::vector<bool>& positive) {
    std::vector<std::size_t> order(scores.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return scores[x] < scores[y]; });
    // Mann-Whitney U with mid-ranks for ties.
    double rank_sum = 0.0, positives = 0.0;
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i;
        while (j < order.size() && scores[order[j]] == scores[order[i]]) ++j;
        // Positions i to j - 1 have the ranks i + 1 to j, and their mean is (i + j + 1) / 2. A tie
        // at positions 2 and 3 has i = 2 and j = 4, so both get 3.5.
        const double mid = (static_cast<double>(i) + static_cast<double>(j) + 1.0) / 2.0;
        for (std::size_t k = i; k < j; ++k)
            if (positive[order[k]]) {
                rank_sum += mid;
                positives += 1.0;
            }
        i = j;
    }
    const double negatives = static_cast<double>(scores.size()) - positives;
    // Subtracting the smallest rank sum that the positives could have leaves the number of pairs
    // they win. With three scores and the highest one positive, that is (3 - 1) / (1 x 2) = 1.
    return (rank_sum - positives * (positives + 1.0) / 2.0) / (positives * negatives);
}

TEST(RandomCutForest, ScoresFarOutliersAboveAGaussianStream) {
    std::srand(2024);
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
    constexpr int kRecords = 5000;
    std::vector<bool> outlier(kRecords, false);
    // 4409 and 4500 share no factor, so the twenty positions are distinct. None lies before record
    // 500, by which time the trees have long passed their threshold of 256 / 4 = 64.
    for (int k = 0; k < 20; ++k) outlier[static_cast<std::size_t>(500 + (k * 4409) % (kRecords - 500))] = true;

    RandomCutForest forest(2, 1.0f / 2560.0f, 50, -1, 256);
    std::vector<float> scores;
    for (int i = 0; i < kRecords; ++i) {
        std::vector<float> p{g(rng), g(rng)};
        if (outlier[static_cast<std::size_t>(i)]) {
            const float a = angle(rng);
            // The outlier lies on a circle of radius 8, in a random direction, so no single
            // feature gives it away.
            p = {8.0f * std::cos(a), 8.0f * std::sin(a)};
        }
        output::Output out;
        // Each record is scored before it is learned; the other order would compare it with
        // itself.
        forest.predict_one(record(p), out);
        scores.push_back(out.score());
        if (forest.output_ready) {
            float sum = 0.0f;
            for (const float fs : out.feature_score()) sum += fs;
            ASSERT_NEAR(sum, 1.0f, 1e-5f) << "record " << i;
        }
        forest.learn_one(record(p));
    }
    const double auc = roc_auc(scores, outlier);
    RecordProperty("roc_auc", std::to_string(auc));
    std::printf("ROC AUC of 20 far outliers in 5000 Gaussian points: %.4f\n", auc);
    EXPECT_GT(auc, 0.99);
    float lowest_outlier = kInf;
    std::vector<float> inliers;
    for (int i = 0; i < kRecords; ++i)
        if (outlier[static_cast<std::size_t>(i)])
            lowest_outlier = std::min(lowest_outlier, scores[static_cast<std::size_t>(i)]);
        else
            inliers.push_back(scores[static_cast<std::size_t>(i)]);
    std::sort(inliers.begin(), inliers.end());
    // There are 4980 inliers, so the index is 4930. Those scored before the latch are 0 and sit at
    // the low end.
    EXPECT_GT(lowest_outlier, inliers[inliers.size() * 99 / 100]) << "every outlier above 99 % of the inliers";
}

TEST(RandomCutForest, ALongStreamKeepsEveryReferenceAccountedFor) {
    std::srand(99);
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 1.0f);
    RandomCutForest forest(3, 0.005f, 8, -1, 64);
    for (int i = 0; i < 100000; ++i) {
        // Every seventh record repeats an earlier value, so leaves gather mass.
        const float x = i % 7 == 0 ? 0.5f : g(rng);
        forest.learn_one(record({x, g(rng), i % 11 == 0 ? 1.0f : g(rng)}));
    }
    EXPECT_EQ(forest.coordinator->updateCount, 100000);
    ASSERT_TRUE(holds_together(forest));
    // Said directly: a live index is one some sampler holds, and only those.
    const PointStore& store = *forest.point_store;
    std::vector<bool> held(static_cast<std::size_t>(store.locationListLength()), false);
    for (const auto& c : forest.components)
        for (const int32_t p : *c->sampler) held[static_cast<std::size_t>(p)] = true;
    // The comparison works both ways: a counted index that no sampler holds is a leak, and a held
    // index without a count could be reused for another point.
    for (int32_t i = 0; i < store.locationListLength(); ++i)
        EXPECT_EQ(store.getRefCount(i) > 0, held[static_cast<std::size_t>(i)]) << i;
    // Even after 100000 records the freed slots are reused, and the store does not outgrow its
    // capacity.
    EXPECT_LE(store.storeSlots, forest.store_capacity);
}

}  // namespace
