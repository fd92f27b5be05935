// tarvel: the Python entry module of the engine.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(tarvel, m) {
}
