// Module-global lookups: the module namespace first, then builtins.
#ifndef AVGSPEC_CWELCHER_GLOBALS_HPP
#define AVGSPEC_CWELCHER_GLOBALS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace cw {

// New reference, or null with NameError "name '...' is not defined". Looked up afresh on every
// call, so rebinding avgspec.cwelcher.numpy changes what the estimators call.
PyObject* lookup_global(PyObject* name);

}  // namespace cw

#endif
