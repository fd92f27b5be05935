#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <tuple>
#include <typeinfo>

#include "common/persist/traits.hpp"
#include "common/persist/tree.hpp"

// Equality of stored state, derived from the same member lists as the bytes:
// two objects are equal when every stored member is. Floats compare as floats,
// except that a NaN equals a NaN of the same bits (a NaN kept as a missing
// value, in a window or a weight, leaves a model equal to itself, its copy and
// its reload; -0 still equals +0), hash containers by content, owning pointers by presence
// and pointee, objects of a hierarchy through the base's virtual ==, trees of
// any depth without recursion. A member kept in another shape than it is
// stored in compares with its own ==.
namespace ko::persist {

template <class T>
bool stored_equal(const T& a, const T& b);

// Float equality in which a NaN equals the same NaN (the same bits).
template <class F>
    requires std::is_floating_point_v<F>
bool same_float(F a, F b) {
    if (a == b) return true;
    if (!std::isnan(a) || !std::isnan(b)) return false;
    if constexpr (sizeof(F) == sizeof(uint32_t))
        return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
    else if constexpr (sizeof(F) == sizeof(uint64_t))
        return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    else
        return true;
}

namespace detail {

template <class T>
bool members_equal(const T& a, const T& b) {
    return std::apply([&](auto... mp) { return (stored_equal(a.*mp, b.*mp) && ...); }, members_of<T>());
}

// The members of a tree node other than those that hold its children.
template <class T>
bool node_equal(const T& a, const T& b) {
    bool same = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                if constexpr (!tree_traits<T>::slot_members[I]) {
                    constexpr auto mp = std::get<I>(members_of<T>());
                    if (same) same = stored_equal(a.*mp, b.*mp);
                }
            }(),
            ...);
    }(std::make_index_sequence<tree_traits<T>::members>{});
    return same;
}

}  // namespace detail

template <class T>
bool stored_equal(const T& a, const T& b) {
    if constexpr (converted<T>) {
        static_assert(requires { static_cast<bool>(a == b); }, "a type stored in another shape needs its own ==");
        return static_cast<bool>(a == b);
    } else if constexpr (std::is_floating_point_v<T>) {
        return same_float(a, b);
    } else if constexpr (plain_value<T> || string_value<T> || set_like<T>) {
        return a == b;
    } else if constexpr (polymorphic_pointer<T>) {
        if (!a || !b) return !a && !b;
        return *a == *b;
    } else if constexpr (owning_pointer<T>) {
        if (!a || !b) return !a && !b;
        return stored_equal(*a, *b);
    } else if constexpr (tree_node<T>) {
        return same_trees(a, b, [](const T& x, const T& y) { return detail::node_equal(x, y); });
    } else if constexpr (record<T>) {
        return detail::members_equal(a, b);
    } else if constexpr (optional_value<T>) {
        if (!a || !b) return !a && !b;
        return stored_equal(*a, *b);
    } else if constexpr (pair_value<T>) {
        return stored_equal(a.first, b.first) && stored_equal(a.second, b.second);
    } else if constexpr (unordered_container<T>) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a) {
            const auto it = b.find(key);
            if (it == b.end() || !stored_equal(value, it->second)) return false;
        }
        return true;
    } else if constexpr (sequence<T> || map_like<T> || fixed_array<T>) {
        if (std::size(a) != std::size(b)) return false;
        return std::equal(std::begin(a), std::end(a), std::begin(b),
                          [](const auto& x, const auto& y) { return stored_equal(x, y); });
    } else {
        static_assert(sizeof(T) == 0, "no stored equality for this member type");
    }
}

// True when `other` is an object of the same concrete class as `self` whose
// stored members all equal `self`'s.
template <class T, class Base>
bool same_stored_state(const T& self, const Base& other) {
    const auto* same = dynamic_cast<const T*>(&other);
    if (same == nullptr || typeid(other) != typeid(self)) return false;
    return detail::members_equal(self, *same);
}

}  // namespace ko::persist
