#pragma once

// Persisted state: every model, preprocessor, detector, bandit and metric
// writes its whole state into one byte string and is rebuilt from it through
// its hierarchy's base class.
//
// A class declares its stored members ONCE, in stored order, as member
// pointers (inherited members may sit anywhere in the list). The type
// literal, the class id, the sizing pass, the writer and the reader all
// derive from that one list. Put the macros in a PUBLIC section.
//
// A member list is frozen once objects of the class are stored: a member
// added, removed, reordered or retyped changes the type literal and so the
// class id, and every stored object of that class (and every model holding
// one) no longer loads. tests/stored_ids.inc pins each class's id.
//
// 1. A hierarchy base (abstract) declares the virtual "size / write / read my
//    members" trio and its registry:
//
//        class BaseDrift {
//        public:
//            KO_PERSIST_BASE(BaseDrift);
//            virtual std::uint32_t get_struct_pack_id() const = 0;
//            static std::unique_ptr<BaseDrift> deserialize(const std::string& buffer) {
//                return ko::persist::load<BaseDrift>(buffer);  // runs deserialize_hooks() too
//            }
//            ...
//        };
//
// 2. Each concrete class of the hierarchy lists its stored members; the macro
//    also overrides the trio and get_struct_pack_id(). Deriving through
//    ko::Persisted (persisted.hpp) gives it clone(), serialize() and a
//    member-wise == (equal.hpp) from the same list:
//
//        class DDM : public ko::Persisted<DDM, BaseDrift> {
//        public:
//            KO_PERSIST_CLASS(DDM, &DDM::warm_start, &DDM::warning_flag, &DDM::stats, ...);
//            ...
//        };
//
//    A class whose member types equal another's sets itself apart with a type
//    tag: `static constexpr std::uint32_t persist_type_tag = 1;` (the literal
//    then closes with 0xFC and the tag instead of 0xFF).
//
// 3. A plain record stored inside others (no hierarchy) only lists members
//    (KO_PERSIST_RECORD also gives it get_struct_pack_id()):
//
//        struct NN_layer {
//            int32_t input_size = 0, output_size = 0;
//            KO_PERSIST_RECORD(NN_layer, &NN_layer::input_size, &NN_layer::output_size);
//        };
//
//    A trivially copyable record made only of plain values (like dimensions)
//    is stored as one raw block of its in-memory size, padding included;
//    KO_PERSIST_RECORD_BY_MEMBER stores such a record member by member
//    instead (no padding bytes, a type literal without the layout). A
//    type that cannot be edited is declared from outside, at global scope:
//    KO_PERSIST_EXTERNAL(input_data, &input_data::numeric, ...);
//
// 4. The registry of a hierarchy, in one .cpp file (class order is free; ids
//    must differ, which is checked while compiling):
//
//        KO_PERSIST_REGISTRY(BaseDrift, ADWIN, DDM, EDDM, FHDDM, HDDM_A, HDDM_W);
//
// 5. Post-load step: a class (or record) may define `void persist_loaded()`;
//    it runs right after that object's members were read (also for objects
//    nested in others). It rejects values that would make later calls crash
//    by throwing (std::runtime_error with a clear message), and may bring
//    derived state in line with what was read.
//
//    Pre-write step: a class (or record) may define `void persist_saving()
//    const`; it runs right before that object's members are sized and again
//    before they are written (also for objects nested in others), so that
//    whoever writes the object writes what its members mean. It brings
//    stored members up to date from state kept elsewhere (e.g. masses that
//    are updated lazily) without changing what the object does; it runs
//    twice per write, so it must be cheap once nothing is left to do. Both
//    hooks may be private (the macros befriend the machinery).
//
// Member kinds: plain values (integers, floats, bool, enums), std::string,
// vector / deque / list, map / unordered_map, set, std::array, std::optional,
// std::pair, records, std::unique_ptr of a record (presence byte, then the
// record) and std::unique_ptr of a hierarchy base (presence byte, id, then the
// concrete class's members). Hash containers are written in key order.
// ko::Owned (common/owned.hpp) is a std::unique_ptr that copies its pointee,
// stored and compared as one: a class that holds its children through it (or
// lists and maps of it) has a deep defaulted copy, and the hierarchy's steps
// around the bytes (6.) reach those children without code of its own.
//
// 6. Steps around the bytes: an object of a hierarchy may override the
//    hierarchy's `serialize_hooks()` (before it is written) and
//    `deserialize_hooks()` (after the root is loaded) for work of its own.
//    The steps of the children it holds run first, in member order
//    (run_hooks below); serialize() and load() run the whole walk.
//
// Records may own records of their own type (tree nodes, through one member:
// see `tree_node` in traits.hpp); such trees are written, read, compared and
// destroyed with explicit stacks (tree.hpp), so any depth works.
//
// A member type kept in memory in another shape than the one it is stored in
// (a flat table stored as a map) declares `ko::persist::stored_as<T>`: the
// stored type and the two conversions (traits.hpp).
//
// Loading failures throw ko::persist::load_error, i.e.
// tl::bad_expected_access<struct_pack::err_code>: 1 buffer too short, 2 id not
// in the registry, 3 type literal differs, 4 a value no writer produces, or a
// state that a post-load step or a stored-as conversion refused.
//
// Robustness tests: tests/cpp/mutation.hpp has
//     ko::testing::expect_mutations_safe(buffer, [](std::string& b) { ...load b, use it... });
// which loads thousands of damaged copies of a valid buffer and requires each
// load to either succeed or throw.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "common/persist/codec.hpp"
#include "common/persist/err_code.hpp"
#include "common/persist/literal.hpp"
#include "common/persist/registry.hpp"
#include "common/persist/traits.hpp"
#include "common/persist/tree.hpp"

namespace ko::persist {

namespace detail {

// Writes the frame of a root buffer (type code, metainfo, literal, 0x00) into
// `out` and returns a writer placed at the payload.
Writer start_root(char* out, std::uint32_t id, unsigned width_code, std::span<const std::uint8_t> literal);

// The class id at the head of a root buffer (bit 0 cleared); fails with code 1
// when the buffer is shorter than 4 bytes.
std::uint32_t root_id(std::string_view buffer);

// Checks the rest of the frame against `literal` and returns a reader placed
// at the payload.
Reader open_root(std::string_view buffer, std::span<const std::uint8_t> literal);

// Refuses storage of another size than the image measured
// (std::invalid_argument).
void require_image_size(std::size_t measured, std::size_t given);

// The literal of the class registered under `id` in Base's hierarchy; a class
// missing from the registry is a programming error (std::logic_error).
template <class Base>
std::span<const std::uint8_t> registered_literal(std::uint32_t id) {
    const auto* entry = access::registry<Base>().find(id);
    if (entry == nullptr) throw std::logic_error("class id " + std::to_string(id) + " is not in its registry");
    return entry->literal;
}

}  // namespace detail

// The root buffer of an object, measured first and written afterwards into
// storage of exactly that size that the caller provides (memory another
// runtime owns, for one: the Python binding writes into a `bytes` object).
// `T` is the object's concrete class, or the base of its hierarchy, whose
// concrete class is then found through the object's get_struct_pack_id() and
// the registry; both write the same bytes. The object must not change between
// measuring and writing. to_bytes() is this pair over a std::string.
template <class T>
class RootImage {
public:
    explicit RootImage(const T& object) : object_(object) {
        if constexpr (access::is_hierarchy_base<T>) {
            id_ = object.get_struct_pack_id();
            literal_ = detail::registered_literal<T>(id_);
            access::measure_virtual(sizer_, object);
        } else {
            id_ = class_id_v<T>;
            literal_ = type_literal_v<T>;
            measure(sizer_, object);
        }
    }

    // Bytes of the whole buffer: frame and payload.
    std::size_t size() const { return 4 + 1 + literal_.size() + 1 + sizer_.payload_size(); }

    // Fills `out`, which must hold exactly size() bytes (std::invalid_argument
    // otherwise, before anything is written).
    void write_to(std::span<char> out) const {
        detail::require_image_size(size(), out.size());
        Writer w = detail::start_root(out.data(), id_, sizer_.width_code(), literal_);
        if constexpr (access::is_hierarchy_base<T>)
            access::write_virtual(w, object_);
        else
            write(w, object_);
    }

private:
    const T& object_;
    Sizer sizer_;
    std::uint32_t id_ = 0;
    std::span<const std::uint8_t> literal_;
};

// The root buffer of `object` (see RootImage for T).
template <class T>
std::string to_bytes(const T& object) {
    const RootImage<T> image(object);
    std::string out(image.size(), '\0');
    image.write_to(out);
    return out;
}

// ---- the steps around the bytes ------------------------------------------------------
//
// An object of a hierarchy may have a step of its own to take before it is
// written (`serialize_hooks()`: moving state the writer cannot see into stored
// members) and after it is loaded (`deserialize_hooks()`: rebuilding runtime
// state from them). run_hooks takes the step for an object and everything it
// owns: first for each child, the objects of a hierarchy that its stored
// members hold (through owning pointers, or lists, maps or arrays of them), in
// member order, each with its own children first; then the object's own step.
// So a parent's own step finds its children saved or loaded, and a class that
// owns children writes no step for them. The walk goes as deep as the tree of
// objects, which the nesting limits bound; trees grown from data hold no
// objects of a hierarchy.
namespace detail {

template <class M>
constexpr bool holds_children() {
    if constexpr (converted<M>) return false;
    else if constexpr (polymorphic_pointer<M>) return true;
    else if constexpr (sequence<M>) return holds_children<typename M::value_type>();
    else if constexpr (fixed_array<M>) return holds_children<array_element_t<M>>();
    else if constexpr (map_like<M>) return holds_children<typename M::mapped_type>();
    else return false;
}

template <class M>
void child_hooks(M& m, hook_step step) {
    if constexpr (!holds_children<M>()) {
        return;
    } else if constexpr (polymorphic_pointer<M>) {
        if (m) access::hooks_virtual(*m, step);
    } else if constexpr (map_like<M>) {
        for (auto& entry : m) child_hooks(entry.second, step);
    } else {
        for (auto& e : m) child_hooks(e, step);
    }
}

}  // namespace detail

// The object's own step alone (what an object without a member list takes).
template <class T>
void run_own_hook(T& object, hook_step step) {
    if (step == hook_step::saving) {
        if constexpr (requires { object.serialize_hooks(); }) object.serialize_hooks();
    } else {
        if constexpr (requires { object.deserialize_hooks(); }) object.deserialize_hooks();
    }
}

template <class T>
void run_hooks(T& object, hook_step step) {
    std::apply([&](auto... mp) { (detail::child_hooks(object.*mp, step), ...); }, members_of<T>());
    run_own_hook(object, step);
}

// Rebuilds an object of whichever class of Base's hierarchy `buffer` holds,
// then runs the steps after loading for it and its children (run_hooks).
template <class Base>
std::unique_ptr<Base> load(std::string_view buffer) {
    const auto* entry = access::registry<Base>().find(detail::root_id(buffer));
    if (entry == nullptr) fail(struct_pack::err_code::unknown_type_id);
    std::unique_ptr<Base> object = entry->make();
    Reader r = detail::open_root(buffer, entry->literal);
    access::read_virtual(r, *object);
    access::hooks_virtual(*object, hook_step::loaded);
    return object;
}

// Reads a root buffer written for class T into `object` (no hooks run).
template <class T>
void load_into(std::string_view buffer, T& object) {
    if (detail::root_id(buffer) != class_id_v<T>) fail(struct_pack::err_code::unknown_type_id);
    Reader r = detail::open_root(buffer, type_literal_v<T>);
    read(r, object);
}

// Makes `to` hold the stored state of `from` (same class), as a save and a
// load would: a deep copy of any depth that needs no copy code of its own.
template <class T>
void copy_stored(const T& from, T& to) {
    load_into(to_bytes(from), to);
}

}  // namespace ko::persist

#define KO_PERSIST_MEMBERS(...)                   \
    friend struct ::ko::persist::access;          \
    static constexpr auto persist_members() {     \
        return std::tuple{__VA_ARGS__};           \
    }                                             \
    static_assert(true, "")

// A plain record stored inside others that also answers for its own class id.
#define KO_PERSIST_RECORD(Class, ...)                                         \
    KO_PERSIST_MEMBERS(__VA_ARGS__);                                          \
    std::uint32_t get_struct_pack_id() const {                                \
        return ::ko::persist::class_id<Class>();                              \
    }                                                                         \
    static_assert(true, "")

// The same, stored member by member even where one raw block would do.
#define KO_PERSIST_RECORD_BY_MEMBER(Class, ...)                               \
    KO_PERSIST_RECORD(Class, __VA_ARGS__);                                    \
    static constexpr bool persist_by_member = true

#define KO_PERSIST_BASE(Base)                                                 \
    using persist_base_type = Base;                                           \
    friend struct ::ko::persist::access;                                      \
    virtual void persist_measure(::ko::persist::Sizer& sizer) const = 0;      \
    virtual void persist_write(::ko::persist::Writer& writer) const = 0;      \
    virtual void persist_read(::ko::persist::Reader& reader) = 0;             \
    /* The steps around the bytes for the object and its children. */         \
    virtual void persist_hooks(::ko::persist::hook_step step) {               \
        ::ko::persist::run_own_hook(*this, step);                             \
    }                                                                         \
    static const ::ko::persist::Registry<Base>& persist_registry()

#define KO_PERSIST_CLASS(Class, ...)                                          \
    KO_PERSIST_MEMBERS(__VA_ARGS__);                                          \
    void persist_measure(::ko::persist::Sizer& sizer) const override {        \
        ::ko::persist::measure_members(sizer, *this);                         \
    }                                                                         \
    void persist_write(::ko::persist::Writer& writer) const override {        \
        ::ko::persist::write_members(writer, *this);                          \
    }                                                                         \
    void persist_read(::ko::persist::Reader& reader) override {               \
        ::ko::persist::read_members(reader, *this);                           \
    }                                                                         \
    void persist_hooks(::ko::persist::hook_step step) override {              \
        ::ko::persist::run_hooks(*this, step);                                \
    }                                                                         \
    std::uint32_t get_struct_pack_id() const override {                       \
        return ::ko::persist::class_id<Class>();                              \
    }                                                                         \
    static_assert(true, "")

#define KO_PERSIST_REGISTRY(Base, ...)                                                  \
    const ::ko::persist::Registry<Base>& Base::persist_registry() {                     \
        static constexpr auto table =                                                   \
            ::ko::persist::make_registry_table<Base __VA_OPT__(, ) __VA_ARGS__>();      \
        static constexpr ::ko::persist::Registry<Base> registry{table};                 \
        return registry;                                                                \
    }                                                                                   \
    static_assert(true, "")

// The registry of a hierarchy from a class_list type.
#define KO_PERSIST_REGISTRY_OF(Base, List)                                                \
    const ::ko::persist::Registry<Base>& Base::persist_registry() {                     \
        static constexpr auto table = ::ko::persist::make_registry_table<Base>(List{}); \
        static constexpr ::ko::persist::Registry<Base> registry{table};                 \
        return registry;                                                                \
    }                                                                                   \
    static_assert(true, "")

#define KO_PERSIST_EXTERNAL(Type, ...)                        \
    template <>                                               \
    struct ko::persist::external_members<Type> {              \
        static constexpr auto get() {                         \
            return std::tuple{__VA_ARGS__};                   \
        }                                                     \
    }
