// road_floor: a bench-only extension module whose model-shaped object does no
// work. bench/road.py drives it exactly as it drives a model, so its time per
// record is what three Python calls of those shapes cost by themselves:
//
//   predict_one(record)   the record converted by reference, a new empty
//                         OutputData made and handed back (a model's
//                         predict_one returns a new one too);
//   .predicted_class()    pellary's own getter on that result;
//   learn_one(record)     the record converted by reference, nothing done.
//
// The records and results are pellary's types (global pybind11 types), so
// pellary must be imported first.
#include <pybind11/pybind11.h>

#include <memory>

#include "common/input_data.hpp"
#include "output.pb.h"

namespace py = pybind11;

namespace {

struct Floor {};

}  // namespace

PYBIND11_MODULE(road_floor, m) {
    py::class_<Floor>(m, "Floor")
        .def(py::init<>())
        .def(
            "predict_one", [](Floor&, const input_data&) { return std::make_unique<output::Output>(); },
            py::arg("record"))
        .def("learn_one", [](Floor&, const input_data&) {}, py::arg("record"));
}
