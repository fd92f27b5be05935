#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/persist/persist.hpp"

// The shared point store of the random cut forest: every point that any tree
// holds is kept once, in a flat float array, under a small integer index with
// a reference count. Trees and samplers refer to points by index only.

// Free indexes 0 .. capacity - 1, kept as a stack of closed, non-empty
// intervals [start, end]. Indexes come out lowest-first from the interval on
// top; a released index merges with the top interval when it touches it, and
// is pushed as an interval of its own otherwise.
class IndexIntervalManager {
public:
    IndexIntervalManager() = default;
    // One interval [0, capacity - 1]; none for capacity 0.
    explicit IndexIntervalManager(int32_t capacity);

    bool isEmpty() const { return intervalCount == 0; }
    int32_t getCapacity() const { return capacity; }
    // The lowest index of the top interval. Not on an empty manager.
    int32_t takeIndex();
    void releaseIndex(int32_t index);
    // Pushes [capacity, newCapacity - 1] on top, so the new indexes go out next.
    void extendCapacity(int32_t newCapacity);

    // Both vectors whole, stale entries beyond intervalCount included.
    bool operator==(const IndexIntervalManager&) const = default;

    // Whether the intervals in use are well formed and free exactly the
    // indexes i < capacity for which is_free(i) holds, each once.
    template <class IsFree>
    bool frees_exactly(IsFree&& is_free) const;

    int32_t capacity = 0;
    std::vector<int32_t> intervalStarts;  // entries at and beyond intervalCount are stale
    std::vector<int32_t> intervalEnds;
    int32_t intervalCount = 0;

    KO_PERSIST_MEMBERS(&IndexIntervalManager::capacity, &IndexIntervalManager::intervalStarts,
                       &IndexIntervalManager::intervalEnds, &IndexIntervalManager::intervalCount);

private:
    void push(int32_t start, int32_t end);
};

// Fixed-width points under reference-counted indexes. The float array is
// compacted in place before it grows; the array and the index space both grow
// by 10 % at a time, up to `capacity`.
class PointStore {
public:
    PointStore() = default;
    // Throws std::length_error for a negative initialSize, and for a negative
    // width with a positive initialSize.
    PointStore(int32_t initialSize, int32_t pointDimensions, int32_t capacity);

    // Stores the first pointDimensions values of `point` under a new index
    // with reference count 1. The caller keeps the index space from running
    // out (the forest sizes `capacity` for that).
    int32_t add(std::span<const float> point);
    // Index -1 is ignored by both. The last reference released frees the index.
    void incrementRefCount(int32_t index);
    void decrementRefCount(int32_t index);
    // The point's values; valid until the next add.
    std::span<const float> getSpan(int32_t index) const {
        const auto offset = static_cast<std::size_t>(locationList[static_cast<std::size_t>(index)]) *
                            static_cast<std::size_t>(pointDimensions);
        return {store.data() + offset, static_cast<std::size_t>(pointDimensions)};
    }
    // Float offset of a point in `store`; negative for a released index.
    int64_t getLocation(int32_t index) const {
        return int64_t{locationList[static_cast<std::size_t>(index)]} * pointDimensions;
    }
    void setLocation(int32_t index, int64_t offset) {
        locationList[static_cast<std::size_t>(index)] = static_cast<int32_t>(offset / pointDimensions);
    }
    int32_t locationListLength() const { return static_cast<int32_t>(locationList.size()); }
    int32_t getRefCount(int32_t index) const { return refCount[static_cast<std::size_t>(index)]; }

    // Packs the live points to the front of `store`, keeping their order.
    void compact();

    // Every stored member; store values by float equality, so a NaN never
    // compares equal.
    bool operator==(const PointStore& other) const;

    // What keeps the stored members from holding together, or nullptr: sizes,
    // offsets inside the array, live points in distinct slots below
    // nextFreeOffset, and the free indexes exactly those with no reference.
    const char* fault() const;

    int32_t pointDimensions = 0;
    int64_t addCount = 0;
    int32_t capacity = 0;        // most indexes and slots the store may ever have
    int32_t storeSlots = 0;      // point slots allocated in `store`
    int32_t nextFreeOffset = 0;  // float offset of the next point; all free from here on
    std::vector<int32_t> refCount;
    IndexIntervalManager indexManager;
    std::vector<float> store;
    std::vector<int32_t> locationList;  // slot per index, -1 for a free index

    KO_PERSIST_MEMBERS(&PointStore::pointDimensions, &PointStore::addCount, &PointStore::capacity,
                       &PointStore::storeSlots, &PointStore::nextFreeOffset, &PointStore::refCount,
                       &PointStore::indexManager, &PointStore::store, &PointStore::locationList);

private:
    int32_t takeIndex();
    void resizeStore();
    std::vector<int32_t> slotOwner;  // scratch of compact(): the index in each slot
};

// Two point indexes, -1 for none: the point a tree kept and the one it let go.
class UpdateResult {
public:
    UpdateResult() = default;
    UpdateResult(int32_t added, int32_t deleted) : addedPoint(added), deletedPoint(deleted) {}
    int32_t getAddedPoint() const { return addedPoint; }
    int32_t getDeletedPoint() const { return deletedPoint; }

private:
    int32_t addedPoint = -1;
    int32_t deletedPoint = -1;
};

// How the forest's update executor reaches the store: adds each record, then
// applies each tree's reference changes. `updateCount` is the sequence index
// of the next record.
class PointStoreCoordinator {
public:
    PointStoreCoordinator() = default;
    explicit PointStoreCoordinator(PointStore* store) : pointStore(store) {}

    int32_t initUpdate(std::span<const float> point) { return pointStore->add(point); }
    void completeUpdate(const UpdateResult& result) {
        pointStore->incrementRefCount(result.getAddedPoint());
        pointStore->decrementRefCount(result.getDeletedPoint());
    }

    int64_t updateCount = 0;
    PointStore* pointStore = nullptr;  // the forest's; not stored

    KO_PERSIST_MEMBERS(&PointStoreCoordinator::updateCount);
};

// ---- template bodies --------------------------------------------------------------

template <class IsFree>
bool IndexIntervalManager::frees_exactly(IsFree&& is_free) const {
    if (capacity < 0 || intervalCount < 0 || intervalStarts.size() != intervalEnds.size() ||
        static_cast<std::size_t>(intervalCount) > intervalStarts.size())
        return false;
    std::vector<bool> freed(static_cast<std::size_t>(capacity), false);
    int64_t count = 0;
    for (int32_t k = 0; k < intervalCount; ++k) {
        const int32_t s = intervalStarts[static_cast<std::size_t>(k)];
        const int32_t e = intervalEnds[static_cast<std::size_t>(k)];
        if (s < 0 || s > e || e >= capacity) return false;
        for (int32_t i = s; i <= e; ++i) {
            if (freed[static_cast<std::size_t>(i)]) return false;
            freed[static_cast<std::size_t>(i)] = true;
        }
        count += int64_t{e} - s + 1;
    }
    for (int32_t i = 0; i < capacity; ++i)
        if (freed[static_cast<std::size_t>(i)] != static_cast<bool>(is_free(i))) return false;
    return count <= capacity;
}
