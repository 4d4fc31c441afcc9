// Conversion of Python numbers to the engine's integers.
#include "numbers.hpp"

#include "messages.hpp"
#include "pyref.hpp"

#include <limits>

namespace cw {
namespace {

// An int, or a new reference to what the type's __int__ slot made of obj. __index__ is
// deliberately not consulted: a float must truncate, and only __int__ says how.
PyRef as_int(PyObject* obj) {
    if (PyLong_Check(obj)) return PyRef::borrow(obj);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!nb || !nb->nb_int) {
        PyErr_SetString(PyExc_TypeError, msg::integer_required);
        return PyRef();
    }
    PyRef result(nb->nb_int(obj));
    if (!result || PyLong_CheckExact(result.get())) return result;
    if (PyLong_Check(result.get())) {
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1, msg::int_returned_subclass,
                             Py_TYPE(result.get())->tp_name) < 0)
            return PyRef();
        return result;
    }
    PyErr_Format(PyExc_TypeError, msg::int_returned_non_int, "int", "int",
                 Py_TYPE(result.get())->tp_name);
    return PyRef();
}

}  // namespace

bool to_int32(PyObject* obj, std::int32_t* out) {
    PyRef value = as_int(obj);
    if (!value) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, msg::int32_overflow);
        return false;
    }
    *out = static_cast<std::int32_t>(v);
    return true;
}

bool to_uint64(PyObject* obj, std::uint64_t* out) {
    PyRef value = as_int(obj);
    if (!value) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && v < 0)) {
        PyErr_SetString(PyExc_OverflowError, msg::negative_to_unsigned);
        return false;
    }
    if (overflow == 0) {
        *out = static_cast<std::uint64_t>(v);
        return true;
    }
    // Above the signed range: the interpreter's own conversion, with its message beyond 2**64 - 1.
    const unsigned long long u = PyLong_AsUnsignedLongLong(value.get());
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *out = static_cast<std::uint64_t>(u);
    return true;
}

}  // namespace cw
