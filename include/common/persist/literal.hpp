#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/persist/md5.hpp"
#include "common/persist/traits.hpp"

// The type literal: a byte string that spells out a class's stored member
// types. It heads every root buffer (so a reader can tell whether the buffer
// was written for this very class) and its MD5 gives the class id.
namespace ko::persist {

namespace code {
inline constexpr std::uint8_t int32 = 0x01;
inline constexpr std::uint8_t uint32 = 0x02;
inline constexpr std::uint8_t int64 = 0x03;
inline constexpr std::uint8_t uint64 = 0x04;
inline constexpr std::uint8_t int8 = 0x05;
inline constexpr std::uint8_t uint8 = 0x06;
inline constexpr std::uint8_t int16 = 0x07;
inline constexpr std::uint8_t uint16 = 0x08;
inline constexpr std::uint8_t int128 = 0x09;
inline constexpr std::uint8_t uint128 = 0x0A;
inline constexpr std::uint8_t boolean = 0x0B;
inline constexpr std::uint8_t char8 = 0x0C;
inline constexpr std::uint8_t char16 = 0x0D;
inline constexpr std::uint8_t char32 = 0x0E;
inline constexpr std::uint8_t wide_char = 0x0F;
inline constexpr std::uint8_t float32 = 0x11;
inline constexpr std::uint8_t float64 = 0x12;
inline constexpr std::uint8_t float128 = 0x13;
inline constexpr std::uint8_t string = 0x80;
inline constexpr std::uint8_t array = 0x81;
inline constexpr std::uint8_t map = 0x82;
inline constexpr std::uint8_t set = 0x83;
inline constexpr std::uint8_t sequence = 0x84;
inline constexpr std::uint8_t optional = 0x85;  // also a non-polymorphic owning pointer
inline constexpr std::uint8_t polymorphic = 0x89;
inline constexpr std::uint8_t polymorphic_any = 0xFA;  // follows `polymorphic`: any class of the hierarchy
inline constexpr std::uint8_t back_reference = 0xFB;   // a record type that encloses this point
inline constexpr std::uint8_t end_with_tag = 0xFC;
inline constexpr std::uint8_t record_begin = 0xFD;
inline constexpr std::uint8_t record_end = 0xFF;
}  // namespace code

namespace detail {

inline constexpr std::size_t kMaxLiteral = 4096;

struct literal_builder {
    std::uint8_t data[kMaxLiteral] = {};
    std::size_t size = 0;

    constexpr void put(std::uint8_t c) {
        if (size == kMaxLiteral) throw "type literal too long";
        data[size++] = c;
    }
    // Small numbers (array sizes, alignments, type tags) take one byte.
    constexpr void put_number(std::size_t n) {
        if (n > 125) throw "number too large for a one-byte literal";
        put(static_cast<std::uint8_t>(0x81 + n));
    }
};

// How many levels lie between the innermost open level and the open type T
// (0: T is the innermost), or -1 when T is not open. `Open` lists the
// composite types being spelled, outermost first.
template <class T, class... Open>
constexpr int open_distance() {
    constexpr bool same[] = {std::is_same_v<T, Open>..., false};
    for (int i = static_cast<int>(sizeof...(Open)) - 1; i >= 0; --i)
        if (same[i]) return static_cast<int>(sizeof...(Open)) - 1 - i;
    return -1;
}

template <class T>
constexpr std::uint8_t plain_code() {
    if constexpr (std::is_enum_v<T>) {
        return plain_code<std::underlying_type_t<T>>();
    } else if constexpr (std::is_same_v<T, bool>) {
        return code::boolean;
    } else if constexpr (std::is_same_v<T, char> || std::is_same_v<T, char8_t>) {
        return code::char8;
    } else if constexpr (std::is_same_v<T, char16_t>) {
        return code::char16;
    } else if constexpr (std::is_same_v<T, char32_t>) {
        return code::char32;
    } else if constexpr (std::is_same_v<T, wchar_t>) {
        return code::wide_char;
    } else if constexpr (std::is_floating_point_v<T>) {
        if constexpr (sizeof(T) == 4) return code::float32;
        else if constexpr (sizeof(T) == 8) return code::float64;
        else return code::float128;
    } else if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return code::int8;
        else if constexpr (sizeof(T) == 2) return code::int16;
        else if constexpr (sizeof(T) == 4) return code::int32;
        else if constexpr (sizeof(T) == 8) return code::int64;
        else return code::int128;
    } else {
        if constexpr (sizeof(T) == 1) return code::uint8;
        else if constexpr (sizeof(T) == 2) return code::uint16;
        else if constexpr (sizeof(T) == 4) return code::uint32;
        else if constexpr (sizeof(T) == 8) return code::uint64;
        else return code::uint128;
    }
}

template <class T, class... Open>
constexpr void put_type(literal_builder& b);

template <class T, class... Open, class... P>
constexpr void put_member_types(literal_builder& b, const std::tuple<P...>*) {
    (put_type<member_type_t<P>, Open...>(b), ...);
}

template <class T, class... Open>
constexpr void put_record(literal_builder& b) {
    {
        static_assert(sizeof...(Open) < 64, "records nested too deeply");
        b.put(code::record_begin);
        if constexpr (pair_value<T>) {
            put_type<std::remove_cv_t<typename T::first_type>, Open..., T>(b);
            put_type<std::remove_cv_t<typename T::second_type>, Open..., T>(b);
        } else {
            using list = decltype(members_of<T>());
            put_member_types<T, Open..., T>(b, static_cast<const list*>(nullptr));
        }
        if constexpr (block_record<T>) {
            // A raw block depends on its layout as well as on its members.
            b.put_number(alignof(T));
            b.put_number(alignof(T));
        }
        if constexpr (access::has_type_tag<T>) {
            b.put(code::end_with_tag);
            b.put_number(access::type_tag<T>());
        } else {
            b.put(code::record_end);
        }
    }
}

// Every composite type being spelled (record, pair, container, array,
// optional, pointer) is one open level. A type that encloses itself (a tree
// node owning its children, by value or through pointers) names the enclosing
// occurrence instead of spelling it again: the back reference, then its level
// counted from the innermost open one, less one (a type cannot directly
// enclose itself). So a node's own pointer member, std::unique_ptr<Node>
// inside a list of std::unique_ptr<Node>, refers to the pointer type two levels
// out, while a list of pointers to the node type inside the node refers to the
// node three levels out, after the pointer's optional code.
template <class T, class... Open>
constexpr void put_type(literal_builder& b) {
    if constexpr (converted<T>) {
        put_type<stored_type_t<T>, Open...>(b);
    } else if constexpr (detail::is_spec_v<T, ko::Owned>) {
        // Spelled as the unique_ptr it is stored as, back references included.
        put_type<std::unique_ptr<typename T::element_type>, Open...>(b);
    } else if constexpr (plain_value<T>) {
        b.put(plain_code<T>());
    } else if constexpr (string_value<T>) {
        b.put(code::string);
        b.put(code::char8);
    } else if constexpr (open_distance<T, Open...>() >= 0) {
        static_assert(open_distance<T, Open...>() >= 1, "a type cannot directly enclose itself");
        b.put(code::back_reference);
        b.put_number(open_distance<T, Open...>() - 1);
    } else if constexpr (sequence<T> || list_view_value<T> || span_value<T>) {
        b.put(code::sequence);
        put_type<typename T::value_type, Open..., T>(b);
    } else if constexpr (map_like<T> || view_value<T>) {
        b.put(code::map);
        put_type<typename T::key_type, Open..., T>(b);
        put_type<typename T::mapped_type, Open..., T>(b);
    } else if constexpr (set_like<T>) {
        b.put(code::set);
        put_type<typename T::key_type, Open..., T>(b);
    } else if constexpr (fixed_array<T>) {
        b.put(code::array);
        put_type<array_element_t<T>, Open..., T>(b);
        b.put_number(array_size_v<T>);
    } else if constexpr (optional_value<T>) {
        b.put(code::optional);
        put_type<typename T::value_type, Open..., T>(b);
    } else if constexpr (polymorphic_pointer<T>) {
        b.put(code::polymorphic);
        b.put(code::polymorphic_any);
    } else if constexpr (owning_pointer<T>) {
        b.put(code::optional);
        put_type<typename T::element_type, Open..., T>(b);
    } else if constexpr (record<T> || pair_value<T>) {
        put_record<T, Open...>(b);
    } else {
        static_assert(sizeof(T) == 0, "this member type cannot be persisted");
    }
}

template <class T>
constexpr literal_builder build_literal() {
    literal_builder b;
    put_type<T>(b);
    return b;
}

template <class T>
constexpr auto make_literal() {
    constexpr literal_builder b = build_literal<T>();
    std::array<std::uint8_t, b.size> out{};
    for (std::size_t i = 0; i < b.size; ++i) out[i] = b.data[i];
    return out;
}

}  // namespace detail

// The type literal of T, without the 0x00 that follows it in a buffer.
template <class T>
inline constexpr auto type_literal_v = detail::make_literal<T>();

template <class T>
constexpr std::span<const std::uint8_t> type_literal() {
    return type_literal_v<T>;
}

// First four bytes of the MD5 of a literal, big-endian, bit 0 cleared.
constexpr std::uint32_t id_of_literal(std::span<const std::uint8_t> literal) {
    const auto d = md5(literal.data(), literal.size());
    const std::uint32_t word = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                               (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
    return word & ~std::uint32_t{1};
}

template <class A, class B>
constexpr bool same_literal() {
    constexpr auto a = type_literal_v<A>;
    constexpr auto b = type_literal_v<B>;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The class id (`get_struct_pack_id()`) of T.
template <class T>
inline constexpr std::uint32_t class_id_v = id_of_literal(type_literal_v<T>);

template <class T>
constexpr std::uint32_t class_id() {
    return class_id_v<T>;
}

}  // namespace ko::persist
