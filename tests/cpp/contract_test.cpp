// The stored-id table, and the guarantee that every registered class of
// every hierarchy is checked by the contract (contract.hpp) in one of the
// family groups' units.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "catalogue/classes.hpp"
#include "contract_samples.hpp"

namespace ko::testing {
namespace {

using ko::algo::metrics::Metric;

// Compares the registry of one hierarchy with checked_classes, which the group units fill at
// start-up, so those units must be linked into the same program. ADD_FAILURE does not stop the
// loop, and one run therefore reports all unchecked classes.
template <class Base>
void expect_every_class_checked(std::string_view hierarchy) {
    for (const auto& entry : ko::persist::access::registry<Base>().entries()) {
        if (checked_classes().count({hierarchy, entry.id}) != 0) continue;
        // The name serves the message only. An id without a row in the table keeps this
        // placeholder.
        std::string_view name = "(not in kStoredIds)";
        for (const auto& row : kStoredIds)
            if (row.hierarchy == hierarchy && row.id == entry.id) name = row.name;
        ADD_FAILURE() << hierarchy << " class " << name << " is registered but has no contract sample: give it one "
                      << "in its family group's contract_<group>_test.cpp and list it there";
    }
}

// Each string must be the hierarchy name used in checked_classes and kStoredIds; with another
// spelling no lookup would match and each class of that hierarchy would be reported. A new
// hierarchy needs a line here and in the test of the table below.
TEST(ContractSamples, EveryRegisteredClassIsChecked) {
    expect_every_class_checked<Model>("Model");
    expect_every_class_checked<PreProcessor>("PreProcessor");
    expect_every_class_checked<Metric>("Metric");
    expect_every_class_checked<BaseDrift>("BaseDrift");
    expect_every_class_checked<Bandit>("Bandit");
    expect_every_class_checked<ContextualBandit>("ContextualBandit");
}

// ---- the table itself -----------------------------------------------------------------------

template <class Base, class List>
void expect_registry_in_table(std::string_view hierarchy) {
    // The messages below give only an id or a count, so the trace adds the hierarchy they belong
    // to.
    SCOPED_TRACE(hierarchy);
    const auto entries = ko::persist::access::registry<Base>().entries();
    // Catches a catalogue class that did not register, which the loop over the registered entries
    // could not notice.
    EXPECT_EQ(entries.size(), List::size);
    for (const auto& entry : entries) {
        const bool listed = std::any_of(std::begin(kStoredIds), std::end(kStoredIds), [&](const StoredId& row) {
            return row.hierarchy == hierarchy && row.id == entry.id;
        });
        EXPECT_TRUE(listed) << std::hex << "registered id 0x" << entry.id << " has no row";
    }
}

// The check runs from the registry to the table: an entry needs a row, but a row needs no entry
// here.
TEST(StoredIds, EveryRegisteredClassHasARow) {
    expect_registry_in_table<Model, ko::catalogue::ModelClasses>("Model");
    expect_registry_in_table<PreProcessor, ko::catalogue::PreProcessorClasses>("PreProcessor");
    expect_registry_in_table<Metric, ko::catalogue::MetricClasses>("Metric");
    expect_registry_in_table<BaseDrift, ko::catalogue::DriftClasses>("BaseDrift");
    expect_registry_in_table<Bandit, ko::catalogue::BanditClasses>("Bandit");
    expect_registry_in_table<ContextualBandit, ko::catalogue::ContextualBanditClasses>("ContextualBandit");
}

TEST(StoredIds, RowsOfAHierarchyHaveDistinctNamesAndIds) {
    for (const auto& a : kStoredIds) {
        // Stored ids are even: 6 would pass and 7 would fail.
        EXPECT_EQ(a.id & 1u, 0u) << a.name;
        for (const auto& b : kStoredIds) {
            // A row is told from its duplicates by address, not by content, so two identical rows
            // still clash. Rows of different hierarchies may share a name or an id.
            if (&a == &b || a.hierarchy != b.hierarchy) continue;
            EXPECT_NE(a.name, b.name);
            EXPECT_NE(a.id, b.id) << a.name << " and " << b.name;
        }
    }
}

}  // namespace
}  // namespace ko::testing
