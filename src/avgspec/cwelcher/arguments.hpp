// Matching of positional and keyword arguments to a fixed parameter list.
#ifndef AVGSPEC_CWELCHER_ARGUMENTS_HPP
#define AVGSPEC_CWELCHER_ARGUMENTS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace cw {

// A parameter list: either all parameters optional (the constructors) or all required (cross).
struct Signature {
    const char* function;      // name shown in messages: "__cinit__", "cross"
    PyObject* const* params;   // interned parameter names, in declaration order (live forever)
    Py_ssize_t count;
    bool all_required;
};

// Fills values[0 .. sig.count) with borrowed references: the argument given for each parameter,
// or defaults[i] (ignored, and may be null, when all parameters are required).
// Returns false with a TypeError set when the arguments do not fit the list.
bool match_arguments(const Signature& sig, PyObject* args, PyObject* kwds,
                     PyObject* const* defaults, PyObject** values);

}  // namespace cw

#endif
