// A small library over the extension's exception boundary, loaded by test_boundary.py through
// ctypes.PyDLL: every row of the exception table can be thrown here, which the estimators
// themselves cannot be made to do.
#include "errors.hpp"
#include "module_state.hpp"

#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace cw::state {
PyObject* module = nullptr;
PyObject* module_dict = nullptr;
PyObject* builtins = nullptr;
}  // namespace cw::state

namespace {

struct NotAnException {};

[[noreturn]] void throw_named(const std::string& kind, const char* what) {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "bad_cast") throw std::bad_cast();
    if (kind == "bad_typeid") throw std::bad_typeid();
    if (kind == "domain_error") throw std::domain_error(what);
    if (kind == "invalid_argument") throw std::invalid_argument(what);
    if (kind == "ios_base::failure") throw std::ios_base::failure(what);
    if (kind == "out_of_range") throw std::out_of_range(what);
    if (kind == "length_error") throw std::length_error(what);
    if (kind == "overflow_error") throw std::overflow_error(what);
    if (kind == "range_error") throw std::range_error(what);
    if (kind == "underflow_error") throw std::underflow_error(what);
    if (kind == "runtime_error") throw std::runtime_error(what);
    if (kind == "int") throw 7;
    throw NotAnException();
}

}  // namespace

extern "C" {

// Throws the named exception through engine_call and returns its result as a Python bool, or
// null when a Python exception is set (pending: a KeyError set before the throw).
PyObject* probe_engine_call(const char* kind, const char* what, int pending) {
    if (pending) PyErr_SetString(PyExc_KeyError, "pending");
    const bool ok = cw::engine_call([&] { throw_named(kind, what); });
    if (ok) Py_RETURN_TRUE;
    return nullptr;
}

// The same, thrown while the interpreter lock is released.
PyObject* probe_engine_call_without_gil(const char* kind, const char* what) {
    const bool ok = cw::engine_call_without_gil([&] { throw_named(kind, what); });
    if (ok) Py_RETURN_TRUE;
    return nullptr;
}

// Raises ValueError("probe") carrying one entry made by add_traceback_entry with globals.
PyObject* probe_traceback(PyObject* globals, const char* function, int line, const char* file) {
    cw::state::module_dict = globals;
    PyErr_SetString(PyExc_ValueError, "probe");
    cw::add_traceback_entry(function, line, file);
    cw::state::module_dict = nullptr;
    return nullptr;
}

}  // extern "C"
