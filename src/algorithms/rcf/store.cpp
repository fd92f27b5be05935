/*
 * Stores point coordinates in one flat float array of equal slots and hands out indexes that stay
 * valid while the slots move. add appends at nextFreeOffset; when the end is reached it first
 * packs the live points together and enlarges the array only if that freed nothing. locationList
 * maps an index to its slot and refCount counts its holders; dropping the last reference returns
 * the index to the interval manager, which keeps free indexes as a stack of ranges. fault checks
 * that these tables agree.
 */
#include "algorithms/rcf/store.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

[[noreturn]] void too_large() { throw std::length_error("cannot create std::vector larger than max_size()"); }

// The next size of a growing array: 10 % more, plus one, at most `limit`.
int32_t grown(int32_t size, int32_t limit) {
    // Computed in double, so that a size near the int32_t limit cannot overflow. A size of 25
    // gives 28, and 0 gives 1, so an empty array can grow too.
    const double next = std::floor(1.1 * static_cast<double>(size)) + 1.0;
    return next >= static_cast<double>(limit) ? limit : static_cast<int32_t>(next);
}

}  // namespace

// ---- IndexIntervalManager -----------------------------------------------------------

IndexIntervalManager::IndexIntervalManager(int32_t capacity_) : capacity(capacity_) {
    // Both ends of an interval are inclusive, so a capacity of 0 must push nothing: the range 0 to
    // -1 would count as a free one.
    if (capacity > 0) push(0, capacity - 1);
}

// Takes the lowest index of the top interval, so 3..5 yields 3 and becomes 4..5; an interval of
// one index is popped. The caller must make sure that an interval exists.
int32_t IndexIntervalManager::takeIndex() {
    const auto top = static_cast<std::size_t>(intervalCount - 1);
    const int32_t start = intervalStarts[top];
    if (start == intervalEnds[top])
        --intervalCount;
    else
        intervalStarts[top] = start + 1;
    return start;
}

void IndexIntervalManager::releaseIndex(int32_t index) {
    if (intervalCount > 0) {
        const auto top = static_cast<std::size_t>(intervalCount - 1);
        // Only the top interval is tried for a merge. With 4..7 on top, 3 makes it 3..7, 8 makes
        // it 4..8, and 2 becomes an interval of its own. The sums are 64-bit so that the largest
        // index cannot overflow.
        if (int64_t{index} + 1 == intervalStarts[top]) {
            intervalStarts[top] = index;
            return;
        }
        if (index == int64_t{intervalEnds[top]} + 1) {
            intervalEnds[top] = index;
            return;
        }
    }
    push(index, index);
}

void IndexIntervalManager::extendCapacity(int32_t newCapacity) {
    push(capacity, newCapacity - 1);
    capacity = newCapacity;
}

void IndexIntervalManager::push(int32_t start, int32_t end) {
    const auto at = static_cast<std::size_t>(intervalCount);
    // Popped intervals leave their entries behind for reuse, so the arrays grow only when the
    // count has reached their length.
    if (at == intervalStarts.size()) {
        intervalStarts.push_back(0);
        intervalEnds.push_back(0);
    }
    intervalStarts[at] = start;
    intervalEnds[at] = end;
    ++intervalCount;
}

// ---- PointStore ----------------------------------------------------------------------

PointStore::PointStore(int32_t initialSize, int32_t pointDimensions_, int32_t capacity_)
    : pointDimensions(pointDimensions_), capacity(capacity_), storeSlots(initialSize) {
    // Checked before the casts to size_t below, which would turn a negative number into a huge
    // length.
    if (initialSize < 0 || (initialSize > 0 && pointDimensions < 0)) too_large();
    refCount.assign(static_cast<std::size_t>(initialSize), 0);
    indexManager = IndexIntervalManager(initialSize);
    store.assign(static_cast<std::size_t>(initialSize) * static_cast<std::size_t>(pointDimensions), 0.0f);
    locationList.assign(static_cast<std::size_t>(initialSize), -1);
}

int32_t PointStore::add(std::span<const float> point) {
    ++addCount;
    const int64_t d = pointDimensions;
    // A slot must fit in full: with 4 slots of 3 values, 9 is the last usable offset.
    if (nextFreeOffset > (int64_t{storeSlots} - 1) * d) {
        // Slots of released points lie scattered among live ones, where appending cannot reach
        // them until they are packed.
        compact();
        if (nextFreeOffset > (int64_t{storeSlots} - 1) * d) resizeStore();
        // Only a store smaller than the points its trees hold gets here.
        if (nextFreeOffset > (int64_t{storeSlots} - 1) * d) throw std::length_error("the point store is full");
    }
    // Taken after room is assured, so that a full array throws before an index has left the free
    // list.
    const int32_t index = takeIndex();
    locationList[static_cast<std::size_t>(index)] = static_cast<int32_t>(nextFreeOffset / d);
    std::copy_n(point.data(), pointDimensions, store.data() + nextFreeOffset);
    nextFreeOffset += pointDimensions;
    // The new point starts with one reference, which belongs to the caller and has to be given
    // back through decrementRefCount.
    refCount[static_cast<std::size_t>(index)] = 1;
    return index;
}

int32_t PointStore::takeIndex() {
    if (indexManager.isEmpty()) {
        // Indexes run out independently of slots, and their tables grow separately. Below
        // capacity, grown yields at least one new index.
        if (indexManager.getCapacity() >= capacity) throw std::length_error("the point store has no free index");
        const int32_t n = grown(indexManager.getCapacity(), capacity);
        indexManager.extendCapacity(n);
        refCount.resize(static_cast<std::size_t>(n), 0);
        locationList.resize(static_cast<std::size_t>(n), -1);
    }
    return indexManager.takeIndex();
}

void PointStore::resizeStore() {
    const int32_t n = grown(storeSlots, capacity);
    // At full capacity grown returns the present size and nothing happens; add then reports the
    // store as full. Growing may reallocate, which invalidates pointers into store.
    if (n > storeSlots) {
        store.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(pointDimensions), 0.0f);
        storeSlots = n;
    }
}

void PointStore::compact() {
    // Live points sit in distinct slots, so walking the slots in order visits
    // them by ascending offset.
    slotOwner.assign(static_cast<std::size_t>(storeSlots), -1);
    for (std::size_t i = 0; i < locationList.size(); ++i) {
        const int32_t slot = locationList[i];
        if (slot >= 0 && slot < storeSlots) slotOwner[static_cast<std::size_t>(slot)] = static_cast<int32_t>(i);
    }
    const auto d = static_cast<std::size_t>(pointDimensions);
    int32_t fresh = 0;
    for (int32_t slot = 0; slot < storeSlots; ++slot) {
        const int32_t owner = slotOwner[static_cast<std::size_t>(slot)];
        if (owner < 0) continue;
        // fresh is at most slot, and a point that lived at fresh has already been moved, so no
        // live values are overwritten. Live slots 0, 2 and 3 become 0, 1 and 2.
        if (fresh < slot)
            std::memmove(store.data() + static_cast<std::size_t>(fresh) * d,
                         store.data() + static_cast<std::size_t>(slot) * d, d * sizeof(float));
        // Just the slot changes, so indexes held elsewhere still name the same points.
        locationList[static_cast<std::size_t>(owner)] = fresh;
        ++fresh;
    }
    nextFreeOffset = static_cast<int32_t>(int64_t{fresh} * pointDimensions);
}

void PointStore::incrementRefCount(int32_t index) {
    // -1 stands for no point, here and in decrementRefCount, so a caller can pass on the result of
    // deleting from an empty tree.
    if (index == -1) return;
    ++refCount[static_cast<std::size_t>(index)];
}

void PointStore::decrementRefCount(int32_t index) {
    if (index == -1) return;
    auto& count = refCount[static_cast<std::size_t>(index)];
    // The last reference frees the index and forgets the slot; the coordinates stay in the array
    // until something overwrites them.
    if (count == 1) {
        indexManager.releaseIndex(index);
        locationList[static_cast<std::size_t>(index)] = -1;
    }
    --count;
}

bool PointStore::operator==(const PointStore& o) const {
    // Compares the layout as well: equal points in different slots make two stores unequal.
    // slotOwner is left out, as compact refills it before use.
    return pointDimensions == o.pointDimensions && addCount == o.addCount && capacity == o.capacity &&
           storeSlots == o.storeSlots && nextFreeOffset == o.nextFreeOffset && refCount == o.refCount &&
           indexManager == o.indexManager && locationList == o.locationList && store == o.store;
}

const char* PointStore::fault() const {
    const int64_t d = pointDimensions;
    // Has to come first, since the checks below divide by d and index by these sizes.
    if (d < 1 || capacity < 0 || storeSlots < 0 || storeSlots > capacity || addCount < 0)
        return "sizes out of range";
    if (static_cast<int64_t>(store.size()) != int64_t{storeSlots} * d) return "an array of another size than its slots";
    if (nextFreeOffset < 0 || nextFreeOffset > int64_t{storeSlots} * d || nextFreeOffset % d != 0)
        return "a next free offset outside the array or between slots";
    const std::size_t indexes = refCount.size();
    if (locationList.size() != indexes || indexManager.capacity < 0 ||
        static_cast<std::size_t>(indexManager.capacity) != indexes || indexManager.capacity > capacity)
        return "index tables of different lengths";
    // Slots below this bound may be holes left by released points, so the live points can be fewer
    // than usedSlots.
    const auto usedSlots = static_cast<std::size_t>(nextFreeOffset / d);
    std::vector<bool> taken(usedSlots, false);
    for (std::size_t i = 0; i < indexes; ++i) {
        const int32_t count = refCount[i];
        const int32_t slot = locationList[i];
        if (count < 0) return "a negative reference count";
        if (count == 0) {
            if (slot != -1) return "a released point with a slot";
            continue;
        }
        if (slot < 0 || static_cast<std::size_t>(slot) >= usedSlots) return "a live point without a slot in use";
        if (taken[static_cast<std::size_t>(slot)]) return "two live points in one slot";
        taken[static_cast<std::size_t>(slot)] = true;
    }
    if (!indexManager.frees_exactly([&](int32_t i) { return refCount[static_cast<std::size_t>(i)] == 0; }))
        return "free indexes that are not those without references";
    return nullptr;
}
