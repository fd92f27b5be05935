#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/persist/codec.hpp"
#include "common/persist/literal.hpp"

// The classes of one polymorphic hierarchy, by id: a table sorted at compile
// time from the hierarchy's class list and searched by bisection.
namespace ko::persist {

template <class Base>
class Registry {
public:
    struct Entry {
        std::uint32_t id;
        std::span<const std::uint8_t> literal;
        std::unique_ptr<Base> (*make)();  // a default-constructed object of the class
    };

    constexpr explicit Registry(std::span<const Entry> sorted) : entries_(sorted) {}

    // The entry of `id`, or nullptr when no class of the hierarchy has it.
    const Entry* find(std::uint32_t id) const {
        const auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                                         [](const Entry& e, std::uint32_t v) { return e.id < v; });
        return it != entries_.end() && it->id == id ? &*it : nullptr;
    }

    // Sorted by id.
    std::span<const Entry> entries() const { return entries_; }

private:
    std::span<const Entry> entries_;
};

// The concrete classes of one hierarchy, as a type; the catalogue names one
// such list per hierarchy, and the registry and the tests derive from it.
template <class... Classes>
struct class_list {
    static constexpr std::size_t size = sizeof...(Classes);
};

template <class Base, class... Classes>
constexpr auto make_registry_table() {
    static_assert((std::is_base_of_v<Base, Classes> && ...), "a registered class must derive from the base");
    static_assert((std::is_default_constructible_v<Classes> && ...),
                  "loading default-constructs a class before it reads the members");
    using Entry = typename Registry<Base>::Entry;
    std::array<Entry, sizeof...(Classes)> table{
        Entry{class_id_v<Classes>, type_literal_v<Classes>,
              +[]() -> std::unique_ptr<Base> { return std::make_unique<Classes>(); }}...};
    std::sort(table.begin(), table.end(), [](const Entry& a, const Entry& b) { return a.id < b.id; });
    for (std::size_t i = 1; i < table.size(); ++i)
        if (table[i - 1].id == table[i].id) throw "two classes of one hierarchy share an id: give one a type tag";
    return table;
}

template <class Base, class... Classes>
constexpr auto make_registry_table(class_list<Classes...>) {
    return make_registry_table<Base, Classes...>();
}

template <class Base>
std::unique_ptr<Base> read_polymorphic(Reader& r) {
    const auto id = r.value<std::uint32_t>();
    const auto* entry = access::registry<Base>().find(id);
    if (entry == nullptr) fail(struct_pack::err_code::unknown_type_id);
    std::unique_ptr<Base> object = entry->make();
    access::read_virtual(r, *object);
    return object;
}

}  // namespace ko::persist
