#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "common/persist/traits.hpp"

// Whole-tree operations on records that own children of their own type (see
// `tree_node` in traits.hpp), each with an explicit stack: a tree of any depth
// is visited, compared and destroyed without recursion.
namespace ko::persist {

// Calls f(node) on every node, the root first, each node before its children.
template <tree_node T, class F>
void for_each_node(T& root, F&& f) {
    std::vector<T*> pending{&root};
    while (!pending.empty()) {
        T* n = pending.back();
        pending.pop_back();
        f(*n);
        for_each_slot_member<T>([&](auto mp) {
            using S = subtree_slots<member_type_t<decltype(mp)>, T>;
            auto& slots = (*n).*mp;
            for (std::size_t i = S::count(slots); i-- > 0;)
                if (T* c = S::at(slots, i)) pending.push_back(c);
        });
    }
}

// True when both trees have the same shape and node_equal(a, b) holds for
// every pair of corresponding nodes (which need not look at children).
template <tree_node T, class F>
bool same_trees(const T& a, const T& b, F&& node_equal) {
    std::vector<std::pair<const T*, const T*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        if (!node_equal(*x, *y)) return false;
        bool same = true;
        for_each_slot_member<T>([&](auto mp) {
            using S = subtree_slots<member_type_t<decltype(mp)>, T>;
            const auto& xs = (*x).*mp;
            const auto& ys = (*y).*mp;
            if (!same || S::count(xs) != S::count(ys)) {
                same = false;
                return;
            }
            for (std::size_t i = 0; i < S::count(xs); ++i) {
                const T* cx = S::at(xs, i);
                const T* cy = S::at(ys, i);
                if ((cx == nullptr) != (cy == nullptr)) {
                    same = false;
                    return;
                }
                if (cx != nullptr) pending.emplace_back(cx, cy);
            }
        });
        if (!same) return false;
    }
    return true;
}

template <tree_node T>
constexpr std::size_t first_slot_member() {
    std::size_t i = 0;
    while (!tree_traits<T>::slot_members[i]) ++i;
    return i;
}

// Destroys every descendant of `node` level by level, so that destroying a
// deep tree does not recurse once per level; `node` keeps no children. Call
// it from the node's destructor. Every children member has one type.
template <tree_node T>
void dismantle(T& node) noexcept {
    using M = typename tree_traits<T>::template member_t<first_slot_member<T>()>;
    std::vector<M> pending;
    const auto take = [&](T& n) {
        for_each_slot_member<T>([&](auto mp) {
            static_assert(std::is_same_v<member_type_t<decltype(mp)>, M>,
                          "dismantle needs one type for all children members");
            using S = subtree_slots<M, T>;
            M& slots = n.*mp;
            bool any = false;
            for (std::size_t i = 0; i < S::count(slots) && !any; ++i) any = S::at(slots, i) != nullptr;
            if (!any) return;
            pending.push_back(std::move(slots));
            slots = M{};
        });
    };
    take(node);
    while (!pending.empty()) {
        M level = std::move(pending.back());
        pending.pop_back();
        using S = subtree_slots<M, T>;
        for (std::size_t i = 0; i < S::count(level); ++i)
            if (T* c = S::at(level, i)) take(*c);
        // `level` goes here, its nodes childless.
    }
}

}  // namespace ko::persist
