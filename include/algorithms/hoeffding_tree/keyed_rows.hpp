#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <vector>

// Statistics of one field in one tree leaf: for every distinct value of the
// field, a row of `width` cells (the regression tree keeps one cell of label
// statistics per value). Behaves like an ordered map value -> row, but stores the rows in
// one contiguous array in arrival order and finds them by hashing, so that
// learning one record costs a hash probe and, for a new value, an amortised
// append. The ascending key order that the split search needs is built
// lazily: only the values added since the last request are sorted and merged.
//
// Keys compare with ==, as in an ordered map: 0.0 and -0.0 are one value
// (the first one seen is kept). NaN keys must not be added.
template <class Key, class Cell = std::int32_t>
class KeyedRows {
    static_assert(std::is_arithmetic_v<Key>);

public:
    KeyedRows() = default;
    explicit KeyedRows(int32_t width) : width_(width) {}

    int32_t width() const { return width_; }
    std::size_t size() const { return keys_.size(); }
    bool empty() const { return keys_.empty(); }

    // The row of `key`, appended with value-initialised cells when absent.
    // The pointer is valid until the next add().
    Cell* add(Key key) {
        if ((keys_.size() + 1) * 2 > slots_.size())
            rehash(std::max<std::size_t>(16, std::bit_ceil((keys_.size() + 1) * 2)));
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(key);; i = (i + 1) & mask) {
            const std::uint32_t s = slots_[i];
            if (s == 0) {
                slots_[i] = static_cast<std::uint32_t>(keys_.size() + 1);
                keys_.push_back(key);
                cells_.resize(cells_.size() + static_cast<std::size_t>(width_));
                return cells_.data() + cells_.size() - width_;
            }
            if (keys_[s - 1] == key) return row_ptr(s - 1);
        }
    }

    // The row of `key`, or nullptr.
    const Cell* find(Key key) const {
        if (slots_.empty()) {  // index released: search the ordered entries
            const auto entries = ordered();
            const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                             [](const Entry& e, Key k) { return e.key < k; });
            return it != entries.end() && it->key == key ? row(it->index) : nullptr;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = home(key);; i = (i + 1) & mask) {
            const std::uint32_t s = slots_[i];
            if (s == 0) return nullptr;
            if (keys_[s - 1] == key) return row(s - 1);
        }
    }

    // Entry `i`, in arrival order.
    Key key(std::size_t i) const { return keys_[i]; }
    const Cell* row(std::size_t i) const { return cells_.data() + i * static_cast<std::size_t>(width_); }
    Cell* row_ptr(std::size_t i) { return cells_.data() + i * static_cast<std::size_t>(width_); }

    struct Entry {
        Key key;
        std::uint32_t index;  // arrival position: row(index)
    };

    // The entries in ascending key order.
    std::span<const Entry> ordered() const {
        const std::size_t old = order_.size();
        if (old == keys_.size()) return order_;
        // Sort what arrived since the last call, then merge it in from the back.
        fresh_.clear();
        for (std::size_t i = old; i < keys_.size(); ++i)
            fresh_.push_back(Entry{keys_[i], static_cast<std::uint32_t>(i)});
        std::sort(fresh_.begin(), fresh_.end(), [](const Entry& x, const Entry& y) { return x.key < y.key; });
        order_.resize(keys_.size());
        std::size_t i = old, j = fresh_.size(), k = order_.size();
        while (j > 0) {
            // Branch-free: which side is larger is a coin toss for fresh values.
            const bool from_old = i > 0 && fresh_[j - 1].key < order_[i - 1].key;
            order_[--k] = from_old ? order_[i - 1] : fresh_[j - 1];
            i -= from_old;
            j -= !from_old;
        }
        return order_;
    }

    // Calls f(key, row) for each key, ascending.
    template <class F>
    void each_value(F&& f) const {
        for (const auto& e : ordered()) f(e.key, row(e.index));
    }

    // For a table that will see no more add() calls (a leaf's statistics once
    // it has split): drops the hash index and the sorting scratch, about half
    // of what the table holds besides its rows. Lookups still work, by bisection.
    void freeze() {
        ordered();
        std::vector<std::uint32_t>().swap(slots_);
        std::vector<Entry>().swap(fresh_);
    }

    // Same keys (compared with ==) holding equal rows.
    bool operator==(const KeyedRows& other) const {
        if (size() != other.size() || width_ != other.width_) return false;
        const auto a = ordered();
        const auto b = other.ordered();
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!(a[i].key == b[i].key)) return false;
            if (!std::equal(row(a[i].index), row(a[i].index) + width_, other.row(b[i].index))) return false;
        }
        return true;
    }

private:
    std::size_t home(Key key) const {
        std::uint64_t bits;
        if constexpr (std::is_floating_point_v<Key>) {
            if (key == 0) key = 0;  // -0.0 and 0.0 are one key
            if constexpr (sizeof(Key) == 4) bits = std::bit_cast<std::uint32_t>(key);
            else bits = std::bit_cast<std::uint64_t>(key);
        } else {
            bits = static_cast<std::uint64_t>(key);
        }
        // Fibonacci hashing: the top bits of the product index the table.
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - std::countr_zero(slots_.size())));
    }

    void rehash(std::size_t capacity) {
        slots_.assign(capacity, 0);
        const std::size_t mask = capacity - 1;
        for (std::size_t e = 0; e < keys_.size(); ++e) {
            std::size_t i = home(keys_[e]);
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = static_cast<std::uint32_t>(e + 1);
        }
    }

    int32_t width_ = 0;
    std::vector<Key> keys_;
    std::vector<Cell> cells_;
    std::vector<std::uint32_t> slots_;  // open addressing: entry index + 1, 0 = free
    mutable std::vector<Entry> order_;  // sorted; covers the first order_.size() arrivals
    mutable std::vector<Entry> fresh_;  // scratch of ordered()
};
