#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/owned.hpp"

// Classification of the member types the persisted format knows, and the one
// door (`access`) through which the machinery reaches a class's declaration.
namespace ko::persist {

class Sizer;
class Writer;
class Reader;
template <class Base>
class Registry;

// The two steps a hierarchy's objects may take around the bytes (see
// run_hooks in codec.hpp): before they are written, after they are loaded.
enum class hook_step { saving, loaded };

// Member lists of types we cannot edit (e.g. the shared record input_data):
// specialise with `static constexpr auto get() { return std::tuple{&T::a, ...}; }`.
// KO_PERSIST_EXTERNAL does this.
template <class T>
struct external_members;

// A member type kept in memory in another shape than the one it is stored
// in declares the stored type and the two conversions:
//
//     template <>
//     struct ko::persist::stored_as<FlatTable> {
//         using type = std::map<float, std::map<int32_t, int32_t>>;
//         static type to_stored(const FlatTable& table);
//         static void from_stored(type&& stored, FlatTable& table);  // may refuse by throwing
//     };
//
// The literal, the sizing, the writer and the reader then treat the member as
// its stored type.
template <class T>
struct stored_as;

// A map stored as such, kept as a vector of (key, value) pairs in the order
// they were added (ascending keys when written). The cheap stored type of a
// conversion: no node per entry.
template <class K, class V>
struct sorted_pairs : std::vector<std::pair<K, V>> {
    using key_type = K;
    using mapped_type = V;
    using std::vector<std::pair<K, V>>::vector;

    typename std::vector<std::pair<K, V>>::iterator emplace_hint(typename std::vector<std::pair<K, V>>::iterator,
                                                                 K&& k, V&& v) {
        this->emplace_back(std::move(k), std::move(v));
        return this->end() - 1;
    }
};

// Reaches the (possibly private) declarations that the KO_PERSIST_* macros put
// into a class; those macros befriend this struct.
struct access {
    template <class T>
    static constexpr bool has_own_members = requires { T::persist_members(); };
    template <class T>
    static constexpr bool has_external_members = requires { external_members<T>::get(); };

    template <class T>
    static constexpr auto members() {
        if constexpr (has_own_members<T>)
            return T::persist_members();
        else
            return external_members<T>::get();
    }

    // A hierarchy base: declares the virtual trio and its registry.
    template <class T>
    static constexpr bool is_hierarchy_base = requires {
        typename T::persist_base_type;
        requires std::is_same_v<typename T::persist_base_type, T>;
    };
    template <class T>
    static constexpr bool in_hierarchy = requires { typename T::persist_base_type; };
    template <class T>
    static const Registry<T>& registry() {
        return T::persist_registry();
    }

    template <class T>
    static constexpr bool has_type_tag = requires { T::persist_type_tag; };
    template <class T>
    static constexpr std::uint32_t type_tag() {
        return T::persist_type_tag;
    }

    template <class T>
    static constexpr bool has_loaded_hook = requires(T& t) { t.persist_loaded(); };
    template <class T>
    static void loaded(T& t) {
        t.persist_loaded();
    }

    template <class T>
    static constexpr bool has_saving_hook = requires(const T& t) { t.persist_saving(); };
    template <class T>
    static void saving(const T& t) {
        t.persist_saving();
    }

    template <class T>
    static void measure_virtual(Sizer& s, const T& t) {
        t.persist_measure(s);
    }
    template <class T>
    static void write_virtual(Writer& w, const T& t) {
        t.persist_write(w);
    }
    template <class T>
    static void read_virtual(Reader& r, T& t) {
        t.persist_read(r);
    }
    template <class T>
    static void hooks_virtual(T& t, hook_step step) {
        t.persist_hooks(step);
    }
};

namespace detail {

template <class T, template <class...> class Tmpl>
struct is_spec : std::false_type {};
template <template <class...> class Tmpl, class... A>
struct is_spec<Tmpl<A...>, Tmpl> : std::true_type {};
template <class T, template <class...> class Tmpl>
inline constexpr bool is_spec_v = is_spec<T, Tmpl>::value;

template <class T>
struct std_array : std::false_type {};
template <class E, std::size_t N>
struct std_array<std::array<E, N>> : std::true_type {
    using element = E;
    static constexpr std::size_t size = N;
};

template <class P>
struct member_pointer;
template <class M, class C>
struct member_pointer<M C::*> {
    using type = M;
};

}  // namespace detail

template <class T>
concept converted = requires { typename stored_as<T>::type; };

// What a conversion may hand the writer instead of building its stored type:
// `size` entries that `each(f)` passes to f(key, value) in stored order. It is
// written exactly as a map of K to V would be (V may be a view in turn).
template <class K, class V, class Each>
struct map_view {
    using key_type = K;
    using mapped_type = V;
    std::size_t size;
    Each each;
};

template <class K, class V, class Each>
map_view<K, V, Each> make_map_view(std::size_t size, Each each) {
    return {size, std::move(each)};
}

// The same for a list: `size` elements that `each(f)` passes to f in stored
// order, each written exactly as a value of E would be (a view or a span in
// turn, so that nested lists are written without being built).
template <class E, class Each>
struct list_view {
    using value_type = E;
    std::size_t size;
    Each each;
};

template <class E, class Each>
list_view<E, Each> make_list_view(std::size_t size, Each each) {
    return {size, std::move(each)};
}

template <class T>
using stored_type_t = typename stored_as<T>::type;

template <class T>
concept plain_value = std::is_arithmetic_v<T> || std::is_enum_v<T>;

template <class T>
concept record = access::has_own_members<T> || access::has_external_members<T>;

template <class T>
concept string_value = std::is_same_v<T, std::string>;

template <class T>
concept sequence = detail::is_spec_v<T, std::vector> || detail::is_spec_v<T, std::deque> ||
                   detail::is_spec_v<T, std::list>;

template <class T>
concept map_like = detail::is_spec_v<T, std::map> || detail::is_spec_v<T, std::unordered_map> ||
                   detail::is_spec_v<T, sorted_pairs> ||
                   detail::is_spec_v<T, std::multimap> ||
                   detail::is_spec_v<T, std::unordered_multimap>;

template <class T>
concept set_like = detail::is_spec_v<T, std::set> || detail::is_spec_v<T, std::unordered_set> ||
                   detail::is_spec_v<T, std::multiset> ||
                   detail::is_spec_v<T, std::unordered_multiset>;

// Hash containers have no order of their own: they are written in key order,
// so that equal contents always write equal bytes.
template <class T>
concept unordered_container =
    detail::is_spec_v<T, std::unordered_map> || detail::is_spec_v<T, std::unordered_multimap> ||
    detail::is_spec_v<T, std::unordered_set> || detail::is_spec_v<T, std::unordered_multiset>;

template <class T>
concept view_value = detail::is_spec_v<T, map_view>;

template <class T>
concept list_view_value = detail::is_spec_v<T, list_view>;

namespace detail {
template <class T>
struct is_span : std::false_type {};
template <class E, std::size_t N>
struct is_span<std::span<E, N>> : std::true_type {};
}  // namespace detail

// A span of plain values, written as a list of them (what a conversion may
// hand the writer instead of a vector it would have to copy).
template <class T>
concept span_value = detail::is_span<T>::value && std::is_arithmetic_v<typename T::value_type>;

template <class T>
concept fixed_array = detail::std_array<T>::value || std::is_bounded_array_v<T>;

template <class T>
concept optional_value = detail::is_spec_v<T, std::optional>;

template <class T>
concept pair_value = detail::is_spec_v<T, std::pair>;

// std::unique_ptr, or ko::Owned (a unique_ptr that copies its pointee), which
// is stored, compared and read exactly as one.
template <class T>
concept owning_pointer = detail::is_spec_v<T, std::unique_ptr> || detail::is_spec_v<T, ko::Owned>;

// An owning pointer to the base of a polymorphic hierarchy: written with the
// concrete class's id and loaded through the base's registry.
template <class T>
concept polymorphic_pointer =
    owning_pointer<T> && access::is_hierarchy_base<typename T::element_type>;

template <fixed_array T>
using array_element_t = std::remove_cvref_t<decltype(std::declval<T&>()[0])>;
template <fixed_array T>
inline constexpr std::size_t array_size_v = sizeof(T) / sizeof(array_element_t<T>);

// The member pointers of a record, in stored order.
template <record T>
constexpr auto members_of() {
    return access::members<T>();
}

template <class P>
using member_type_t = typename detail::member_pointer<std::remove_cv_t<P>>::type;

// Types stored as one raw block of their in-memory size, padding included:
// plain values, and trivially copyable records whose member list (in memory
// order) covers the whole record and holds only such types. A record that
// leaves a member out is written member by member.
template <class T>
struct blockable;

template <class T>
inline constexpr bool blockable_v = blockable<T>::value;

// The size a struct of these member types would have, laid out in this order
// with natural alignment. Equal to sizeof(T) when the list covers T's whole
// layout, which tells a complete list from one that leaves members out.
template <class... M>
constexpr std::size_t natural_size() {
    std::size_t size = 0;
    std::size_t align = 1;
    ((size = (size + alignof(M) - 1) / alignof(M) * alignof(M) + sizeof(M),
      align = alignof(M) > align ? alignof(M) : align),
     ...);
    return (size + align - 1) / align * align;
}

template <class T, class Tuple>
struct all_members_blockable;
template <class T, class... P>
struct all_members_blockable<T, std::tuple<P...>>
    : std::bool_constant<(blockable_v<member_type_t<P>> && ...) &&
                         natural_size<member_type_t<P>...>() == sizeof(T)> {};

template <class T>
struct blockable : std::false_type {};
template <plain_value T>
struct blockable<T> : std::true_type {};
template <fixed_array T>
struct blockable<T> : blockable<array_element_t<T>> {};
// A record declared with KO_PERSIST_RECORD_BY_MEMBER keeps its members apart
// even where it could be one block.
template <class T>
concept stored_by_member = requires { requires T::persist_by_member; };
template <record T>
    requires(std::is_trivially_copyable_v<T> && !stored_by_member<T>)
struct blockable<T> : all_members_blockable<T, decltype(members_of<T>())> {};
// A pair of plain values is laid out like a two-member struct.
template <class A, class B>
struct blockable<std::pair<A, B>> : std::bool_constant<blockable_v<A> && blockable_v<B>> {};

template <class T>
concept block_record = (record<T> || detail::is_spec_v<T, std::pair>) && blockable_v<T>;

}  // namespace ko::persist

// ---- trees -----------------------------------------------------------------------
//
// A record that owns records of its own type (a tree node owning its children)
// is walked with an explicit stack by every operation of this layer, so that a
// tree of any depth is written, read, compared, visited and destroyed without
// recursion. Its member list holds exactly one member that owns the children,
// in one of these shapes: std::vector<T>, std::vector<std::unique_ptr<T>>,
// std::unique_ptr<T>, std::array<std::unique_ptr<T>, N>.
namespace ko::persist {

template <class M, class T>
struct subtree_slots {
    static constexpr bool value = false;
};

// Children held by value: a length, then each child.
template <class T, class A>
struct subtree_slots<std::vector<T, A>, T> {
    using M = std::vector<T, A>;
    static constexpr bool value = true;
    static constexpr bool counted = true;   // a length precedes the slots
    static constexpr bool flagged = false;  // no presence byte per slot
    static std::size_t count(const M& m) { return m.size(); }
    static const T* at(const M& m, std::size_t i) { return &m[i]; }
    static T* at(M& m, std::size_t i) { return &m[i]; }
    static void resize(M& m, std::size_t n) {
        m.clear();
        m.resize(n);
    }
    static T* make(M& m, std::size_t i) { return &m[i]; }
};

// Children held by owning pointers: a length, then a presence byte per slot.
template <class T, class D, class A>
struct subtree_slots<std::vector<std::unique_ptr<T, D>, A>, T> {
    using M = std::vector<std::unique_ptr<T, D>, A>;
    static constexpr bool value = true;
    static constexpr bool counted = true;
    static constexpr bool flagged = true;
    static std::size_t count(const M& m) { return m.size(); }
    static const T* at(const M& m, std::size_t i) { return m[i].get(); }
    static T* at(M& m, std::size_t i) { return m[i].get(); }
    static void resize(M& m, std::size_t n) {
        m.clear();
        m.resize(n);
    }
    static T* make(M& m, std::size_t i) {
        m[i] = std::make_unique<T>();
        return m[i].get();
    }
};

// One optional child.
template <class T, class D>
struct subtree_slots<std::unique_ptr<T, D>, T> {
    using M = std::unique_ptr<T, D>;
    static constexpr bool value = true;
    static constexpr bool counted = false;
    static constexpr bool flagged = true;
    static constexpr std::size_t fixed_count = 1;
    static std::size_t count(const M&) { return 1; }
    static void clear(M& m) { m.reset(); }
    static const T* at(const M& m, std::size_t) { return m.get(); }
    static T* at(M& m, std::size_t) { return m.get(); }
    static T* make(M& m, std::size_t) {
        m = std::make_unique<T>();
        return m.get();
    }
};

// A fixed number of optional children.
template <class T, class D, std::size_t N>
struct subtree_slots<std::array<std::unique_ptr<T, D>, N>, T> {
    using M = std::array<std::unique_ptr<T, D>, N>;
    static constexpr bool value = true;
    static constexpr bool counted = false;
    static constexpr bool flagged = true;
    static constexpr std::size_t fixed_count = N;
    static std::size_t count(const M&) { return N; }
    static void clear(M& m) {
        for (auto& p : m) p.reset();
    }
    static const T* at(const M& m, std::size_t i) { return m[i].get(); }
    static T* at(M& m, std::size_t i) { return m[i].get(); }
    static T* make(M& m, std::size_t i) {
        m[i] = std::make_unique<T>();
        return m[i].get();
    }
};

template <class T>
struct tree_traits {
    using list = decltype(members_of<T>());
    static constexpr std::size_t members = std::tuple_size_v<list>;
    template <std::size_t I>
    using member_t = member_type_t<std::tuple_element_t<I, list>>;
    // Which members own children of type T.
    static constexpr auto slot_members = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<bool, members>{subtree_slots<member_t<I>, T>::value...};
    }(std::make_index_sequence<members>{});
    static constexpr bool any_slots = [] {
        for (bool b : slot_members)
            if (b) return true;
        return false;
    }();
};

// A record that owns children of its own type, through one or more members.
template <class T>
concept tree_node = record<T> && tree_traits<T>::any_slots;

// Calls f(std::integral_constant<std::size_t, I>{}) for the member at runtime
// position `i`.
template <class T, class F>
void with_member(std::size_t i, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((i == I ? (f(std::integral_constant<std::size_t, I>{}), 0) : 0), ...);
    }(std::make_index_sequence<tree_traits<T>::members>{});
}

// Calls f(member pointer) for each member of T that owns children.
template <tree_node T, class F>
void for_each_slot_member(F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                if constexpr (tree_traits<T>::slot_members[I]) f(std::get<I>(members_of<T>()));
            }(),
            ...);
    }(std::make_index_sequence<tree_traits<T>::members>{});
}

}  // namespace ko::persist
