#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/nesting.hpp"
#include "common/persist/err_code.hpp"
#include "common/persist/literal.hpp"
#include "common/persist/traits.hpp"

// The payload rules: how each kind of member is sized, written and read.
// Every length in a buffer has one width (1, 2, 4 or 8 bytes), chosen from the
// largest length in the whole object, so writing is two passes: a sizing pass
// (Sizer) that also finds that largest length, then the Writer into a buffer
// allocated once at the exact size.
namespace ko::persist {

static_assert(std::endian::native == std::endian::little,
              "the stored format is little-endian and is copied as is");

class Sizer {
public:
    void add(std::size_t bytes) { fixed_ += bytes; }
    void length(std::size_t n) {
        ++lengths_;
        if (n > largest_) largest_ = n;
    }
    // 0..3 for 1-, 2-, 4- or 8-byte lengths.
    unsigned width_code() const;
    std::size_t payload_size() const { return fixed_ + lengths_ * (std::size_t{1} << width_code()); }

private:
    std::size_t fixed_ = 0;
    std::size_t lengths_ = 0;
    std::size_t largest_ = 0;
};

class Writer {
public:
    Writer(char* out, unsigned width) : p_(out), width_(width) {}

    void bytes(const void* data, std::size_t n) {
        if (n != 0) std::memcpy(p_, data, n);
        p_ += n;
    }
    template <plain_value T>
    void value(T v) {
        bytes(&v, sizeof v);
    }
    void length(std::size_t n) {
        const std::uint64_t v = n;
        bytes(&v, width_);
    }
    // Hands out the next n bytes for the caller to fill.
    char* take(std::size_t n) {
        char* at = p_;
        p_ += n;
        return at;
    }

private:
    char* p_;
    unsigned width_;
};

// Where each read of a load starts and how many bytes it asks for. The
// damaged-buffer tests load a good buffer once with a trace on, then cut the
// buffer at the edges of what it holds instead of at every byte. A trace
// belongs to one thread (ReadTrace); other loads pay a null test per read.
struct ReadSpan {
    const char* at;
    std::size_t size;
};
namespace detail {
inline thread_local std::vector<ReadSpan>* read_trace = nullptr;
}  // namespace detail

// Records the reads of every load on this thread while it lives.
class ReadTrace {
public:
    ReadTrace() : previous_(detail::read_trace) { detail::read_trace = &spans_; }
    ~ReadTrace() { detail::read_trace = previous_; }
    ReadTrace(const ReadTrace&) = delete;
    ReadTrace& operator=(const ReadTrace&) = delete;
    const std::vector<ReadSpan>& spans() const { return spans_; }

private:
    std::vector<ReadSpan> spans_;
    std::vector<ReadSpan>* previous_;
};

class Reader {
public:
    // Objects nested in objects (a model owning a model owning a model...)
    // beyond this depth make a load fail instead of exhausting the stack. It
    // agrees with the model factory's nesting limit: every tree the factory
    // builds loads, and nothing much deeper does. Trees grown from data
    // (tree_node records) do not count here at all.
    static constexpr unsigned kMaxDepth = ko::kMaxModelNesting * ko::kMaxObjectsPerModelLevel;

    Reader(const char* begin, const char* end, unsigned width)
        : p_(begin), end_(end), width_(width), trace_(detail::read_trace) {}

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    unsigned width() const { return width_; }

    void bytes(void* out, std::size_t n) {
        if (trace_ != nullptr) [[unlikely]]
            trace_->push_back({p_, n});
        if (n > remaining()) fail(struct_pack::err_code::no_buffer_space);
        if (n != 0) std::memcpy(out, p_, n);
        p_ += n;
    }
    template <plain_value T>
    T value() {
        T v;
        bytes(&v, sizeof v);
        return v;
    }
    // A bool or presence byte: anything but 0 or 1 is a damaged buffer.
    bool flag();
    // A length that claims `n` elements of at least `element_min` bytes each
    // must fit in what is left of the buffer.
    std::size_t length(std::size_t element_min);

    void enter() {
        if (++depth_ > kMaxDepth) fail(struct_pack::err_code::invalid_buffer);
    }
    void leave() { --depth_; }

private:
    const char* p_;
    const char* end_;
    unsigned width_;
    unsigned depth_ = 0;
    std::vector<ReadSpan>* trace_;
};

namespace detail {

// Checks the bool members inside a raw block that was just copied in.
template <class T>
void check_block_flags(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        unsigned char c;
        std::memcpy(&c, &v, 1);
        if (c > 1) fail(struct_pack::err_code::invalid_buffer);
    } else if constexpr (fixed_array<T>) {
        if constexpr (!std::is_arithmetic_v<array_element_t<T>> ||
                      std::is_same_v<array_element_t<T>, bool>)
            for (const auto& e : v) check_block_flags(e);
    } else if constexpr (pair_value<T>) {
        check_block_flags(v.first);
        check_block_flags(v.second);
    } else if constexpr (record<T>) {
        std::apply([&](auto... mp) { (check_block_flags(v.*mp), ...); }, members_of<T>());
    }
}

// True when a raw block of T has no padding bytes (whose content would
// otherwise leak into the buffer and make equal objects write unequal bytes).
template <class T>
constexpr bool padding_free() {
    if constexpr (!blockable_v<T>) {
        return false;
    } else if constexpr (plain_value<T>) {
        return true;
    } else if constexpr (fixed_array<T>) {
        return padding_free<array_element_t<T>>();
    } else if constexpr (pair_value<T>) {
        return padding_free<typename T::first_type>() && padding_free<typename T::second_type>() &&
               sizeof(T) == sizeof(typename T::first_type) + sizeof(typename T::second_type);
    } else {
        return std::apply(
            [](auto... mp) {
                return ((padding_free<member_type_t<decltype(mp)>>() && ...) &&
                        sizeof(T) == (std::size_t{0} + ... + sizeof(member_type_t<decltype(mp)>)));
            },
            members_of<T>());
    }
}

// Copies the values of a block into `out` (sizeof(T) bytes, already zeroed),
// each at its offset, leaving padding bytes zero.
template <class T>
void copy_block_values(char* out, const T& v) {
    if constexpr (padding_free<T>()) {
        std::memcpy(out, static_cast<const void*>(&v), sizeof(T));
    } else if constexpr (fixed_array<T>) {
        for (std::size_t i = 0; i < array_size_v<T>; ++i) copy_block_values(out + i * sizeof(v[0]), v[i]);
    } else {
        const char* base = reinterpret_cast<const char*>(&v);
        auto one = [&](const auto& m) { copy_block_values(out + (reinterpret_cast<const char*>(&m) - base), m); };
        if constexpr (pair_value<T>) {
            one(v.first);
            one(v.second);
        } else {
            std::apply([&](auto... mp) { (one(v.*mp), ...); }, members_of<T>());
        }
    }
}

template <class T>
constexpr bool may_hold_flags() {
    if constexpr (std::is_same_v<T, bool>) return true;
    else if constexpr (plain_value<T>) return false;
    else return true;  // a record or array: look inside
}

// The fewest payload bytes an element of type T can take.
template <class T>
std::size_t min_size(unsigned width) {
    if constexpr (converted<T>) {
        return min_size<stored_type_t<T>>(width);
    } else if constexpr (blockable_v<T>) {
        return sizeof(T);
    } else if constexpr (string_value<T> || sequence<T> || map_like<T> || set_like<T>) {
        return width;
    } else if constexpr (optional_value<T> || owning_pointer<T>) {
        return 1;
    } else if constexpr (fixed_array<T>) {
        return array_size_v<T> * min_size<array_element_t<T>>(width);
    } else if constexpr (pair_value<T>) {
        return min_size<typename T::first_type>(width) + min_size<typename T::second_type>(width);
    } else if constexpr (record<T>) {
        return std::apply([&](auto... mp) { return (std::size_t{0} + ... + min_size<member_type_t<decltype(mp)>>(width)); },
                          members_of<T>());
    } else {
        return 1;
    }
}

}  // namespace detail

template <class T>
void measure(Sizer& s, const T& v);
template <class T>
void write(Writer& w, const T& v);
template <class T>
void read(Reader& r, T& v);

namespace detail {

// Runs a post-load step; whatever it refuses is refused as a damaged buffer
// (code 4), so that every failed load throws the loader's one error type.
template <class F>
void refuse_as_damaged(F&& step) {
    try {
        step();
    } catch (const load_error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        fail(struct_pack::err_code::invalid_buffer);
    }
}

template <class T>
void run_loaded(T& v) {
    if constexpr (access::has_loaded_hook<T>) refuse_as_damaged([&] { access::loaded(v); });
}

template <class T>
void run_saving(const T& v) {
    if constexpr (access::has_saving_hook<T>) access::saving(v);
}

template <tree_node T>
void measure_tree(Sizer& s, const T& root);
template <tree_node T>
void write_tree(Writer& w, const T& root);
template <tree_node T>
void read_tree(Reader& r, T& root);

}  // namespace detail

// The members of a record, in stored order (no block shortcut: used for the
// objects of a hierarchy, which are never raw blocks).
template <class T>
void measure_members(Sizer& s, const T& v) {
    detail::run_saving(v);
    if constexpr (tree_node<T>) detail::measure_tree(s, v);
    else std::apply([&](auto... mp) { (measure(s, v.*mp), ...); }, members_of<T>());
}
template <class T>
void write_members(Writer& w, const T& v) {
    detail::run_saving(v);
    if constexpr (tree_node<T>) detail::write_tree(w, v);
    else std::apply([&](auto... mp) { (write(w, v.*mp), ...); }, members_of<T>());
}
template <class T>
void read_members(Reader& r, T& v) {
    r.enter();
    if constexpr (tree_node<T>) {
        detail::read_tree(r, v);
    } else {
        std::apply([&](auto... mp) { (read(r, v.*mp), ...); }, members_of<T>());
        detail::run_loaded(v);
    }
    r.leave();
}

template <class T>
void measure(Sizer& s, const T& v) {
    if constexpr (converted<T>) {
        measure(s, stored_as<T>::to_stored(v));
    } else if constexpr (view_value<T>) {
        s.length(v.size);
        v.each([&](const auto& k, const auto& m) {
            measure(s, k);
            measure(s, m);
        });
    } else if constexpr (list_view_value<T>) {
        s.length(v.size);
        v.each([&](const auto& e) { measure(s, e); });
    } else if constexpr (span_value<T>) {
        s.length(v.size());
        s.add(v.size_bytes());
    } else if constexpr (blockable_v<T>) {
        s.add(sizeof(T));
    } else if constexpr (string_value<T>) {
        s.length(v.size());
        s.add(v.size());
    } else if constexpr (sequence<T> || set_like<T>) {
        s.length(v.size());
        using E = typename T::value_type;
        if constexpr (blockable_v<E>) s.add(v.size() * sizeof(E));
        else for (const auto& e : v) measure(s, e);
    } else if constexpr (map_like<T>) {
        s.length(v.size());
        for (const auto& [k, m] : v) {
            measure(s, k);
            measure(s, m);
        }
    } else if constexpr (fixed_array<T>) {
        for (const auto& e : v) measure(s, e);
    } else if constexpr (optional_value<T>) {
        s.add(1);
        if (v) measure(s, *v);
    } else if constexpr (polymorphic_pointer<T>) {
        s.add(1);
        if (v) {
            s.add(4);
            access::measure_virtual(s, *v);
        }
    } else if constexpr (owning_pointer<T>) {
        s.add(1);
        if (v) measure(s, *v);
    } else if constexpr (pair_value<T>) {
        measure(s, v.first);
        measure(s, v.second);
    } else {
        static_assert(record<T>, "this member type cannot be persisted");
        measure_members(s, v);
    }
}

template <class T>
void write(Writer& w, const T& v) {
    if constexpr (converted<T>) {
        using Given = decltype(stored_as<T>::to_stored(v));
        static_assert(same_literal<Given, stored_type_t<T>>(),
                      "a conversion must hand the writer its stored type's layout");
        write(w, stored_as<T>::to_stored(v));
    } else if constexpr (view_value<T>) {
        w.length(v.size);
        v.each([&](const auto& k, const auto& m) {
            write(w, k);
            write(w, m);
        });
    } else if constexpr (list_view_value<T>) {
        w.length(v.size);
        v.each([&](const auto& e) { write(w, e); });
    } else if constexpr (span_value<T>) {
        w.length(v.size());
        w.bytes(v.data(), v.size_bytes());
    } else if constexpr (unordered_container<T>) {
        // In key order: equal contents write equal bytes.
        std::vector<const typename T::value_type*> entries;
        entries.reserve(v.size());
        for (const auto& e : v) entries.push_back(&e);
        const auto key = [](const typename T::value_type* e) -> const auto& {
            if constexpr (map_like<T>) return e->first;
            else return *e;
        };
        std::stable_sort(entries.begin(), entries.end(),
                         [&](const auto* a, const auto* b) { return key(a) < key(b); });
        w.length(v.size());
        for (const auto* e : entries) {
            if constexpr (map_like<T>) {
                write(w, e->first);
                write(w, e->second);
            } else {
                write(w, *e);
            }
        }
    } else if constexpr (blockable_v<T>) {
        if constexpr (detail::padding_free<T>()) {
            w.bytes(static_cast<const void*>(&v), sizeof(T));
        } else {
            char* out = w.take(sizeof(T));
            std::memset(out, 0, sizeof(T));
            detail::copy_block_values(out, v);
        }
    } else if constexpr (string_value<T>) {
        w.length(v.size());
        w.bytes(v.data(), v.size());
    } else if constexpr (sequence<T> || set_like<T>) {
        w.length(v.size());
        using E = typename T::value_type;
        if constexpr (blockable_v<E> && detail::padding_free<E>() && detail::is_spec_v<T, std::vector> &&
                      !std::is_same_v<E, bool>)
            w.bytes(v.data(), v.size() * sizeof(E));
        else
            for (const auto& e : v) write(w, static_cast<const E&>(e));
    } else if constexpr (map_like<T>) {
        w.length(v.size());
        for (const auto& [k, m] : v) {
            write(w, k);
            write(w, m);
        }
    } else if constexpr (fixed_array<T>) {
        for (const auto& e : v) write(w, e);
    } else if constexpr (optional_value<T> || (owning_pointer<T> && !polymorphic_pointer<T>)) {
        w.value<std::uint8_t>(v ? 1 : 0);
        if (v) write(w, *v);
    } else if constexpr (polymorphic_pointer<T>) {
        w.value<std::uint8_t>(v ? 1 : 0);
        if (v) {
            w.value<std::uint32_t>(v->get_struct_pack_id());
            access::write_virtual(w, *v);
        }
    } else if constexpr (pair_value<T>) {
        write(w, v.first);
        write(w, v.second);
    } else {
        static_assert(record<T>, "this member type cannot be persisted");
        write_members(w, v);
    }
}

// Reads a polymorphic object: its id, then its members, into a new object of
// the class that its hierarchy's registry names for that id.
template <class Base>
std::unique_ptr<Base> read_polymorphic(Reader& r);

template <class T>
void read(Reader& r, T& v) {
    if constexpr (converted<T>) {
        stored_type_t<T> stored{};
        read(r, stored);
        detail::refuse_as_damaged([&] { stored_as<T>::from_stored(std::move(stored), v); });
    } else if constexpr (std::is_same_v<T, bool>) {
        v = r.flag();
    } else if constexpr (blockable_v<T>) {
        r.bytes(static_cast<void*>(&v), sizeof(T));
        if constexpr (detail::may_hold_flags<T>()) detail::check_block_flags(v);
        detail::run_loaded(v);
    } else if constexpr (string_value<T>) {
        const std::size_t n = r.length(1);
        v.resize(n);
        r.bytes(v.data(), n);
    } else if constexpr (sequence<T>) {
        using E = typename T::value_type;
        const std::size_t n = r.length(detail::min_size<E>(r.width()));
        v.clear();
        if constexpr (blockable_v<E> && detail::is_spec_v<T, std::vector> && !std::is_same_v<E, bool>) {
            v.resize(n);
            r.bytes(v.data(), n * sizeof(E));
            if constexpr (detail::may_hold_flags<E>())
                for (const auto& e : v) detail::check_block_flags(e);
        } else {
            v.resize(n);
            for (auto&& e : v) {
                if constexpr (std::is_same_v<E, bool>) {
                    e = r.flag();  // vector<bool> hands out proxies
                } else {
                    read(r, e);
                }
            }
        }
    } else if constexpr (set_like<T>) {
        using E = typename T::value_type;
        const std::size_t n = r.length(detail::min_size<E>(r.width()));
        v.clear();
        for (std::size_t i = 0; i < n; ++i) {
            E e{};
            read(r, e);
            v.insert(v.end(), std::move(e));
        }
    } else if constexpr (map_like<T>) {
        using K = typename T::key_type;
        using M = typename T::mapped_type;
        const std::size_t n = r.length(detail::min_size<K>(r.width()) + detail::min_size<M>(r.width()));
        v.clear();
        for (std::size_t i = 0; i < n; ++i) {
            K k{};
            M m{};
            read(r, k);
            read(r, m);
            v.emplace_hint(v.end(), std::move(k), std::move(m));
        }
    } else if constexpr (fixed_array<T>) {
        for (auto& e : v) read(r, e);
    } else if constexpr (optional_value<T>) {
        v.reset();
        if (r.flag()) {
            v.emplace();
            read(r, *v);
        }
    } else if constexpr (polymorphic_pointer<T>) {
        v.reset();
        if (r.flag()) v = read_polymorphic<typename T::element_type>(r);
    } else if constexpr (owning_pointer<T>) {
        v.reset();
        if (r.flag()) {
            v = std::make_unique<typename T::element_type>();
            read(r, *v);
        }
    } else if constexpr (pair_value<T>) {
        read(r, v.first);
        read(r, v.second);
    } else {
        static_assert(record<T>, "this member type cannot be persisted");
        read_members(r, v);
    }
}

// ---- trees: the same rules, walked with an explicit stack ---------------------------
//
// A node's members are taken in order; a member that owns children gives its
// length (for a list) and, per slot, a presence byte (for pointers) followed
// by the child node in place: exactly what the member-wise rules give, with
// one stack frame per level on the heap instead of the C stack.
namespace detail {

// Walks the tree under `root` member by member; the visitor sizes, writes or
// reads each member (`member`), each children member (`open_slots`, which
// returns the slot count, and `slot`, which returns the child to enter or
// nullptr) and finishes each node once its members are done (`close`).
template <class T, class Node, class Visitor>
void walk_tree(Node& root, Visitor& visitor) {
    constexpr std::size_t kNotOpen = ~std::size_t{0};
    struct Frame {
        Node* node;
        std::size_t member;
        std::size_t slot;
        std::size_t count;
    };
    std::vector<Frame> stack{Frame{&root, 0, kNotOpen, 0}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.member == tree_traits<T>::members) {
            visitor.close(*f.node);
            stack.pop_back();
            continue;
        }
        Node* child = nullptr;
        with_member<T>(f.member, [&](auto index) {
            constexpr auto mp = std::get<decltype(index)::value>(members_of<T>());
            using M = member_type_t<decltype(mp)>;
            auto& m = (*f.node).*mp;
            if constexpr (subtree_slots<M, T>::value) {
                using S = subtree_slots<M, T>;
                if (f.slot == kNotOpen) {
                    f.count = visitor.template open_slots<S>(m);
                    f.slot = 0;
                }
                if (f.slot < f.count) {
                    child = visitor.template slot<S>(m, f.slot++);
                } else {
                    ++f.member;
                    f.slot = kNotOpen;
                }
            } else {
                visitor.member(m);
                ++f.member;
            }
        });
        if (child != nullptr) stack.push_back(Frame{child, 0, kNotOpen, 0});
    }
}

template <class T>
struct tree_sizer {
    Sizer& s;
    template <class M>
    void member(const M& m) {
        measure(s, m);
    }
    template <class S, class M>
    std::size_t open_slots(const M& m) {
        if constexpr (S::counted) s.length(S::count(m));
        return S::count(m);
    }
    template <class S, class M>
    const T* slot(const M& m, std::size_t i) {
        if constexpr (S::flagged) s.add(1);
        return S::at(m, i);
    }
    void close(const T&) {}
};

template <class T>
struct tree_writer {
    Writer& w;
    template <class M>
    void member(const M& m) {
        write(w, m);
    }
    template <class S, class M>
    std::size_t open_slots(const M& m) {
        if constexpr (S::counted) w.length(S::count(m));
        return S::count(m);
    }
    template <class S, class M>
    const T* slot(const M& m, std::size_t i) {
        const T* child = S::at(m, i);
        if constexpr (S::flagged) w.value<std::uint8_t>(child != nullptr ? 1 : 0);
        return child;
    }
    void close(const T&) {}
};

// Each node's post-load step runs once its whole subtree has been read.
// Every level takes bytes of the buffer, so the heap the stack takes is
// bounded by the buffer's size.
template <class T>
struct tree_reader {
    Reader& r;
    template <class M>
    void member(M& m) {
        read(r, m);
    }
    template <class S, class M>
    std::size_t open_slots(M& m) {
        if constexpr (S::counted) {
            const std::size_t n = r.length(min_size<typename M::value_type>(r.width()));
            S::resize(m, n);
            return n;
        } else {
            S::clear(m);
            return S::fixed_count;
        }
    }
    template <class S, class M>
    T* slot(M& m, std::size_t i) {
        if constexpr (S::flagged) return r.flag() ? S::make(m, i) : nullptr;
        else return S::make(m, i);
    }
    void close(T& n) { run_loaded(n); }
};

template <tree_node T>
void measure_tree(Sizer& s, const T& root) {
    tree_sizer<T> visitor{s};
    walk_tree<T, const T>(root, visitor);
}

template <tree_node T>
void write_tree(Writer& w, const T& root) {
    tree_writer<T> visitor{w};
    walk_tree<T, const T>(root, visitor);
}

template <tree_node T>
void read_tree(Reader& r, T& root) {
    tree_reader<T> visitor{r};
    walk_tree<T, T>(root, visitor);
}

}  // namespace detail

}  // namespace ko::persist
