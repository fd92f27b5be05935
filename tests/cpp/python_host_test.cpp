// The interpreter that a program of the engine starts for the engines that run
// Python code.
#include "python_host/interpreter.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <thread>
#include <vector>

namespace py = pybind11;

TEST(PythonHost, StartsOnceAndRunsCodeOnAnyThread) {
    ko::python::ensure_interpreter();
    ASSERT_TRUE(ko::python::interpreter_running());
    // The lock is free after the start: other threads take it and run code,
    // and further calls start nothing.
    std::vector<std::thread> threads;
    std::vector<int> results(4, 0);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([i, &results] {
            ko::python::ensure_interpreter();
            py::gil_scoped_acquire gil;
            results[i] = py::eval(std::to_string(i) + " * 10").cast<int>();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(results, (std::vector<int>{0, 10, 20, 30}));

    py::gil_scoped_acquire gil;
    {
        py::gil_scoped_acquire again;  // re-entrant
        EXPECT_EQ(py::eval("6 * 7").cast<int>(), 42);
    }
    // The interpreter's own installation: its standard library imports.
    py::module_ json = py::module_::import("json");
    EXPECT_EQ(json.attr("dumps")(py::make_tuple(1, "a")).cast<std::string>(), "[1, \"a\"]");
    // A Python error crosses as pybind11's exception, leaving the interpreter usable.
    EXPECT_THROW(py::eval("1 / 0"), py::error_already_set);
    EXPECT_EQ(py::eval("1 + 1").cast<int>(), 2);
}
