// The record's list setters, counted rather than timed: a list of values that
// are all taken costs a fixed number of allocations, whatever its length (no
// per-entry text is made for a refusal that does not come).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "python_bindings.hpp"

namespace py = pybind11;

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// Not inlined: the compiler would take free() for a mismatch with new.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The allocations of `record.<attribute> = <values>`, the values made by the
// Python expression `values` beforehand.
long allocations_of_setting(const char* attribute, const char* values) {
    ko::testing::load_binding_modules();
    py::gil_scoped_acquire gil;
    py::object record = py::module_::import("kolvane_bindings.pellary").attr("InputData")();
    py::object list = py::eval(values);
    record.attr(attribute) = list;  // the attribute's storage, once
    allocations = 0;
    counting = true;
    record.attr(attribute) = list;
    counting = false;
    return allocations.load();
}

TEST(RecordValues, AListOfTakenValuesCostsAFewAllocationsWhateverItsLength) {
    struct Case {
        const char* attribute;
        const char* values;
    };
    for (const Case& c : {Case{"categ", "list(range(1000))"}, Case{"categ", "tuple(range(-500, 500))"},
                          Case{"categ", "[True, 1, 2] * 300"}, Case{"categ", "[2**62] * 1000"},
                          Case{"numeric", "[float(i) for i in range(1000)]"}, Case{"numeric", "list(range(1000))"},
                          Case{"numeric", "[1.0, 2] * 500"}, Case{"numeric", "[float('inf')] * 1000"},
                          Case{"label", "1e30"}, Case{"time_tick", "7"}}) {
        // The list itself (and the conversion's own list of doubles), a few
        // for the growth of a list read one entry at a time: 16 covers ten
        // doublings.
        EXPECT_LE(allocations_of_setting(c.attribute, c.values), 16) << c.attribute << " = " << c.values;
    }
}

}  // namespace
