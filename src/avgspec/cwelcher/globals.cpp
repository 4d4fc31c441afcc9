// Module-global lookups: the module namespace first, then builtins.
#include "globals.hpp"

#include "messages.hpp"
#include "module_state.hpp"

namespace cw {

// Tries the module dictionary, then the attributes of builtins, and sets NameError when both miss.
// Only a plain miss moves on; another error returns null at once. A state pointer that is still
// null just skips its step.
PyObject* lookup_global(PyObject* name) {
    if (state::module_dict) {
        PyObject* value = PyDict_GetItemWithError(state::module_dict, name);
        if (value) {
            Py_INCREF(value);
            return value;
        }
        if (PyErr_Occurred()) return nullptr;
    }
    if (state::builtins) {
        PyObject* value = PyObject_GetAttr(state::builtins, name);
        if (value) return value;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, msg::name_not_defined, name);
    return nullptr;
}

}  // namespace cw
