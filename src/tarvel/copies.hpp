#pragma once

// A model holds native state that Python's pickling and copying cannot reach:
// pickle.dumps, copy.copy and copy.deepcopy of a Model raise TypeError saying
// what to do instead.
#include <pybind11/pybind11.h>

#include <memory>

namespace ko::bindings {

inline constexpr char kModelCopyRefusal[] =
    "a Model cannot be pickled or copied: save its state with serialize(), and make a copy by building the model "
    "again with create_model_from_config";

// Call once the class of T is registered.
template <class T>
void refuse_copies(pybind11::handle registered) {
    auto model_class = pybind11::reinterpret_borrow<pybind11::class_<T, std::shared_ptr<T>>>(registered);
    auto refuse = [](pybind11::args, pybind11::kwargs) -> pybind11::object {
        throw pybind11::type_error(kModelCopyRefusal);
    };
    for (const char* name : {"__reduce_ex__", "__reduce__", "__copy__", "__deepcopy__"}) model_class.def(name, refuse);
}

}  // namespace ko::bindings
