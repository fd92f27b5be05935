#pragma once

// Instances made with __new__ whose __init__ never ran (a Python caller can
// always write Type.__new__(Type)) hold no C++ object. On such an instance's
// first use the binding layer would allocate the object's memory and hand it
// over unconstructed; the allocator installed here refuses instead, so every
// use raises TypeError and the instance stays empty. Only that path allocates
// through it: __init__ and results returned from C++ construct their objects
// themselves. Used by both extension modules.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <typeinfo>

namespace ko::bindings {

template <const char* type_name>
void* refuse_unconstructed(std::size_t) {
    throw pybind11::type_error(std::string(type_name) +
                               " object was made with __new__ and never initialised; it holds nothing to use");
}

// Call once the class of T is registered.
template <class T, const char* type_name>
void refuse_unconstructed_instances() {
    pybind11::detail::get_type_info(typeid(T))->operator_new = &refuse_unconstructed<type_name>;
}

}  // namespace ko::bindings
