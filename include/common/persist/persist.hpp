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
//    also overrides the trio and get_struct_pack_id():
//
//        class DDM : public BaseDrift {
//        public:
//            KO_PERSIST_CLASS(DDM, &DDM::warm_start, &DDM::warning_flag, &DDM::stats, ...);
//            std::string serialize() override { return ko::persist::to_bytes(*this); }
//            ...
//        };
//
//    A class whose member types equal another's sets itself apart with a type
//    tag: `static constexpr std::uint32_t persist_type_tag = 1;` (the literal
//    then closes with 0xFC and the tag instead of 0xFF).
//
// 3. A plain record stored inside others (no hierarchy) only lists members:
//
//        struct StatsMean {
//            float n = 0, mean = 0;
//            KO_PERSIST_MEMBERS(&StatsMean::n, &StatsMean::mean);
//            virtual std::uint32_t get_struct_pack_id() const { return ko::persist::class_id<StatsMean>(); }
//        };
//
//    A trivially copyable record made only of plain values (like dimensions)
//    is stored as one raw block of its in-memory size, padding included. A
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
// Member kinds: plain values (integers, floats, bool, enums), std::string,
// vector / deque / list, map / unordered_map, set, std::array, std::optional,
// std::pair, records, std::unique_ptr of a record (presence byte, then the
// record) and std::unique_ptr of a hierarchy base (presence byte, id, then the
// concrete class's members). Hash containers are written in key order.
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

#include <cstdint>
#include <memory>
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

// Writes the frame of a root buffer (type code, metainfo, literal, 0x00) and
// returns a writer placed at the payload. `out` must already have its size.
Writer start_root(std::string& out, std::uint32_t id, unsigned width_code,
                  std::span<const std::uint8_t> literal);

// The class id at the head of a root buffer (bit 0 cleared); fails with code 1
// when the buffer is shorter than 4 bytes.
std::uint32_t root_id(std::string_view buffer);

// Checks the rest of the frame against `literal` and returns a reader placed
// at the payload.
Reader open_root(std::string_view buffer, std::span<const std::uint8_t> literal);

// One allocation of the whole root buffer of class T, whose payload `sizer`
// has measured; `fill` writes the payload.
template <class T, class Fill>
std::string root_buffer(const Sizer& sizer, Fill&& fill) {
    constexpr auto& literal = type_literal_v<T>;
    std::string out(4 + 1 + literal.size() + 1 + sizer.payload_size(), '\0');
    Writer w = start_root(out, class_id_v<T>, sizer.width_code(), literal);
    fill(w);
    return out;
}

}  // namespace detail

// The root buffer of `object`, whose static type is its concrete class.
template <class T>
std::string to_bytes(const T& object) {
    Sizer sizer;
    measure(sizer, object);
    return detail::root_buffer<T>(sizer, [&](Writer& w) { write(w, object); });
}

// Rebuilds an object of whichever class of Base's hierarchy `buffer` holds,
// then runs its deserialize_hooks() (when Base has them).
template <class Base>
std::unique_ptr<Base> load(std::string_view buffer) {
    const auto* entry = access::registry<Base>().find(detail::root_id(buffer));
    if (entry == nullptr) fail(struct_pack::err_code::unknown_type_id);
    std::unique_ptr<Base> object = entry->make();
    Reader r = detail::open_root(buffer, entry->literal);
    access::read_virtual(r, *object);
    if constexpr (requires { object->deserialize_hooks(); }) object->deserialize_hooks();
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

#define KO_PERSIST_BASE(Base)                                                 \
    using persist_base_type = Base;                                           \
    friend struct ::ko::persist::access;                                      \
    virtual void persist_measure(::ko::persist::Sizer& sizer) const = 0;      \
    virtual void persist_write(::ko::persist::Writer& writer) const = 0;      \
    virtual void persist_read(::ko::persist::Reader& reader) = 0;             \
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
