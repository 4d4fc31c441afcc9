// Process-wide state of the module, made once by module execution and kept for the life of the
// process (the module lives in one interpreter only).
#ifndef AVGSPEC_CWELCHER_MODULE_STATE_HPP
#define AVGSPEC_CWELCHER_MODULE_STATE_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace cw::state {

extern PyObject* module;       // the one module object; null until execution, and after a failure
extern PyObject* module_dict;  // its namespace: globals of traceback frames and global lookups
extern PyObject* builtins;     // the builtins module

}  // namespace cw::state

#endif
