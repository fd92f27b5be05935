#include "python_common.hpp"

#include <cxxabi.h>

#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "common/kolvane_config.hpp"
#include "data_store/pg_store.hpp"
#include "python_host/record_reads.hpp"
#include "python_host/take_back.hpp"

namespace ko::python_hosted {

py::dict caller_globals() {
    if (PyObject* globals = PyEval_GetGlobals()) return py::reinterpret_borrow<py::dict>(globals);
    return py::module_::import("__main__").attr("__dict__");
}

py::object find_class(const std::string& namespace_name, const std::string& module_name,
                      const std::string& class_name, const std::string& venv_name, const char* who) {
    if (!module_name.empty()) return py::module_::import(module_name.c_str()).attr(class_name.c_str());
    std::string image;
    {
        PostgresStore store(KolvaneConfig::get_instance().postgres_url);
        const auto object = store.get_python_object(namespace_name, venv_name, class_name);
        if (!object) throw std::runtime_error("Python object not found in DB");
        if (object->type != PythonObjectType::Class)
            throw std::runtime_error(std::string(who) + " only supports class inputs from DB");
        image = object->object;
    }
    return py::module_::import("cloudpickle").attr("loads")(py::bytes(image));
}

void call_init_imports(const py::object& object, bool announce) {
    if (!py::hasattr(object, "init_imports")) return;
    if (announce) std::cout << "Calling init_imports" << std::endl;
    object.attr("init_imports")();
}

void keep_attribute(KeptObject& into, const py::object& object, const char* name) {
    py::object attribute = object.attr(name);
    into.adopt(attribute.release().ptr());
}

bool python_equal(PyObject* a, PyObject* b) {
    if (!a || !b) return a == b;
    const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal == 1;
}

std::string bytes_of(const py::object& image) {
    if (!PyBytes_Check(image.ptr()))
        throw py::type_error("Object of type '" + std::string(Py_TYPE(image.ptr())->tp_name) +
                             "' is not an instance of 'bytes'");
    return image.cast<std::string>();
}

namespace {

// One engine object lent to user code for one call, as the Python object of
// its registered type (InputData, OutputData) that refers to it.
template <class T>
class Loan {
public:
    explicit Loan(T& value)
        : wrapper_(py::cast(&value, py::return_value_policy::reference)),
          // The binding layer hands back the Python object an address already
          // has, one more reference to it; a wrapper it makes now is held by
          // this loan alone.
          made_(Py_REFCNT(wrapper_.ptr()) == 1) {}

    py::handle get() const { return wrapper_; }

    // After the call. A wrapper made here and still held by someone else
    // gets its own copy; the loan lets go of it.
    void end() {
        if (made_ && Py_REFCNT(wrapper_.ptr()) > 1) own_a_copy();
        wrapper_ = py::object();
    }

private:
    // Turns the wrapper into one that owns a copy of the object, exactly as
    // the binding layer builds a wrapper it owns: the value pointer moved to
    // the copy, a unique_ptr holder (the holder of both classes) constructed
    // over it, and the instance registered under the copy's address instead
    // of the engine's, so the engine's address is free again for the wrapper
    // of whatever is put there next.
    void own_a_copy() {
        namespace detail = py::detail;
        auto* instance = reinterpret_cast<detail::instance*>(wrapper_.ptr());
        const detail::type_info* type = detail::get_type_info(typeid(T));
        detail::value_and_holder held = instance->get_value_and_holder(type);
        auto copy = std::make_unique<T>(*held.template value_ptr<T>());
        detail::deregister_instance(instance, held.value_ptr(), type);
        held.value_ptr() = copy.get();
        new (std::addressof(held.template holder<std::unique_ptr<T>>())) std::unique_ptr<T>(std::move(copy));
        held.set_holder_constructed();
        instance->owned = true;
        detail::register_instance(instance, held.value_ptr(), type);
    }

    py::object wrapper_;
    bool made_;
};

// Ends every loan, also when ending an earlier one fails (only a copy that
// cannot be allocated can); the first failure is rethrown.
template <class... Loans>
void end_all(Loans&... loans) {
    std::exception_ptr failure;
    auto end = [&failure](auto& loan) {
        try {
            loan.end();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    };
    (end(loans), ...);
    if (failure) std::rethrow_exception(failure);
}

// Calls user code, which may give the interpreter lock away and take it back
// (a sleep, a socket). Taking it back while the interpreter shuts down ends a
// daemon thread: it stops here for good, before the loans and the lock's
// scope clean up without the lock (python_host/take_back.hpp).
template <class... Loans>
void call_with(PyObject* method, Loans&... loans) {
    try {
        PyObject* returned = nullptr;
        try {
            returned = PyObject_CallFunctionObjArgs(method, loans.get().ptr()..., nullptr);
        } catch (abi::__forced_unwind&) {
            ko::python::stop_for_good();
        }
        if (returned == nullptr) throw py::error_already_set();
        Py_DECREF(returned);
    } catch (...) {
        end_all(loans...);
        throw;
    }
    end_all(loans...);
}

}  // namespace

// The record is lent to be read: user code may change it during the call only
// when `model` is the root of the call (see calls_reading), and a wrapper it
// keeps owns a copy it may change.
void call_with_record(PyObject* method, const void* model, const input_data& record) {
    ko::records::user_code_reading reading(record, model);
    Loan<input_data> lent_record(const_cast<input_data&>(record));
    call_with(method, lent_record);
}

void call_with_record(PyObject* method, const void* model, const input_data& record, output::Output& result) {
    ko::records::user_code_reading reading(record, model);
    Loan<input_data> lent_record(const_cast<input_data&>(record));
    Loan<output::Output> lent_result(result);
    call_with(method, lent_record, lent_result);
}

}  // namespace ko::python_hosted
