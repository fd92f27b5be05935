#pragma once

// Arguments and results of the classes the two modules register, converted
// without the binding layer's lookup of the class on every call.
//
// The binding layer finds the Python class of a C++ type anew for each
// conversion: it hashes the type's name in the module's table and then in the
// interpreter's, and compares names on a hit. For a record that crosses three
// times per predict and learn, that costs more than most models' own work.
// Here the class is looked up until it is found and then kept: its record
// lives as long as the class, which its module keeps for the life of the
// interpreter. The conversions are otherwise the binding layer's own, so the
// signatures, the refusals (a wrong type, None, an instance never
// initialised) and their TypeErrors are the same as for T& and
// std::unique_ptr<T>.
#include <pybind11/pybind11.h>

#include <memory>
#include <typeinfo>
#include <utility>

namespace ko::bindings {

// The binding layer's record of T's registered class, or null while no module
// has registered T yet (pellary not imported), in which case the next call
// looks again. Called with the interpreter lock held.
template <class T>
const pybind11::detail::type_info* registered_type() {
    static const pybind11::detail::type_info* found = nullptr;
    if (!found) found = pybind11::detail::get_type_info(typeid(T));
    return found;
}

// An argument converted as T& is: the T held by a Python object of T's class
// or of a subclass.
template <class T>
class registered_ref {
public:
    explicit registered_ref(T& value) : value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

private:
    T* value_;
};

// A result converted as std::unique_ptr<T> is: Python owns the T from then on.
template <class T>
struct new_instance {
    std::unique_ptr<T> value;
};

}  // namespace ko::bindings

namespace pybind11::detail {

template <class T>
class type_caster<ko::bindings::registered_ref<T>> {
public:
    static constexpr auto name = const_name<T>();

    bool load(handle src, bool convert) {
        type_caster_generic caster(ko::bindings::registered_type<T>());
        if (!caster.load(src, convert)) return false;
        value_ = static_cast<T*>(caster.value);
        return true;
    }

    // None loads as no object; the reference is then refused as the binding
    // layer refuses it (the next overload is tried, then TypeError).
    operator ko::bindings::registered_ref<T>() const {
        if (value_ == nullptr) throw reference_cast_error();
        return ko::bindings::registered_ref<T>(*value_);
    }

    template <class>
    using cast_op_type = ko::bindings::registered_ref<T>;

private:
    T* value_ = nullptr;
};

template <class T>
class type_caster<ko::bindings::new_instance<T>> {
public:
    static constexpr auto name = const_name<T>();

    static handle cast(ko::bindings::new_instance<T>&& result, return_value_policy policy, handle parent) {
        std::unique_ptr<T> held = std::move(result.value);
        const type_info* type = ko::bindings::registered_type<T>();
        if (type == nullptr || held == nullptr)
            return move_only_holder_caster<T, std::unique_ptr<T>>::cast(std::move(held), policy, parent);
        // The new Python object takes the holder over.
        return type_caster_generic::cast(held.get(), return_value_policy::take_ownership, handle(), type, nullptr,
                                         nullptr, std::addressof(held));
    }
};

}  // namespace pybind11::detail
