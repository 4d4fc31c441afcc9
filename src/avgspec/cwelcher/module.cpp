// avgspec.cwelcher: module creation and execution (multi-phase initialisation).
//
// All state is process-wide: the module lives in the first interpreter that imports it, and a
// second import there hands back the same module object.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// numpy's headers give only the sizes of its type objects; its compiled API is never imported.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

#include <cctype>
#include <cstdint>
#include <cstring>

#include "errors.hpp"
#include "globals.hpp"
#include "messages.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "object_lock.hpp"
#include "pyref.hpp"
#include "welcher_type.hpp"

namespace cw::state {

// Creates the module object once per process and fills it in a fixed order: constants and names
// first, then the two estimator types, numpy's types and the module body, since later steps use
// what earlier ones stored. state::module marks execution as begun or done; it is set early and
// cleared on failure, so that a later import can start over. The dictionary and builtins pointers
// survive a failure and are replaced by the next run.
PyObject* module = nullptr;
PyObject* module_dict = nullptr;
PyObject* builtins = nullptr;

}  // namespace cw::state

namespace cw {
namespace {

// -1 means that no interpreter has been recorded yet. create_module stores the first ID and never
// resets it, so another interpreter is refused even when the first import failed.
std::int64_t interpreter_id = -1;

// ---- module creation -----------------------------------------------------------------------

// module.<to> = spec.<from>; a spec without the attribute is skipped.
bool copy_spec_attribute(PyObject* spec, PyObject* module, const char* from, const char* to,
                         bool skip_none) {
    PyRef value(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        return true;
    }
    // Having __path__ at all marks a module as a package, so a None search list must leave the
    // attribute out rather than store None.
    if (skip_none && value.get() == Py_None) return true;
    return PyObject_SetAttrString(module, to, value.get()) == 0;
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) {
        interpreter_id = current;
        if (current == -1) return nullptr;
    } else if (interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError, msg::interpreter_change);
        return nullptr;
    }
    // A repeated import gets a new reference to the same object, which exec_module then recognises
    // and leaves alone.
    if (state::module) return Py_NewRef(state::module);

    PyRef name(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    PyRef module(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    if (!copy_spec_attribute(spec, module.get(), "loader", "__loader__", false) ||
        !copy_spec_attribute(spec, module.get(), "origin", "__file__", false) ||
        !copy_spec_attribute(spec, module.get(), "parent", "__package__", false) ||
        !copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", true))
        return nullptr;
    return module.release();
}

// ---- module execution ------------------------------------------------------------------------

// Warns when the running interpreter is not the minor version this module was built for.
bool check_version() {
    char built[16];
    PyOS_snprintf(built, sizeof built, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char* running = Py_GetVersion();
    bool same = true;
    // Four characters are enough for "3.10". With "3.9" built and "3.9.18" running, the end of
    // built is met at index 3, where running has a dot, so the versions match.
    for (int i = 0; i < 4; ++i) {
        if (built[i] == '\0') {
            // "3.1" must not pass for "3.10"
            same = !std::isdigit(static_cast<unsigned char>(running[i]));
            break;
        }
        if (running[i] != built[i]) {
            same = false;
            break;
        }
    }
    if (same) return true;
    // Cuts the running version for the message: a second dot or another non-digit stops the copy,
    // so "3.9.18" becomes "3.9". The zero fill ends the string even when four characters are
    // copied.
    char shown[5] = {0};
    bool dot = false;
    for (int i = 0; i < 4 && running[i]; ++i) {
        const char c = running[i];
        if (c == '.' && !dot) {
            dot = true;
        } else if (!std::isdigit(static_cast<unsigned char>(c))) {
            break;
        }
        shown[i] = c;
    }
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, msg::version_mismatch, built, msg::module_name,
                            shown) == 0;
}

bool register_type(PyObject* module, const EstimatorType& t) {
    // Must come first: it prepares the tp_dict that the two entries below are written into.
    if (PyType_Ready(t.type) < 0) return false;
    // Needs a dot in tp_name: "avgspec.cwelcher.CWelcher" gives "CWelcher".
    const char* short_name = std::strrchr(t.type->tp_name, '.') + 1;
    if (PyModule_AddObjectRef(module, short_name, reinterpret_cast<PyObject*>(t.type)) < 0)
        return false;
    // pickle and copy find the refusals through the standard protocol
    PyRef reduce(PyDescr_NewMethod(t.type, t.reduce));
    PyRef setstate(PyDescr_NewMethod(t.type, t.setstate));
    if (!reduce || !setstate || PyDict_SetItem(t.type->tp_dict, names::reduce, reduce.get()) < 0 ||
        PyDict_SetItem(t.type->tp_dict, names::setstate, setstate.get()) < 0) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, msg::pickling_setup, t.type->tp_name);
        return false;
    }
    // Writing to tp_dict directly bypasses the type's own attribute setting, so cached lookups
    // must be dropped by hand or the new methods could be missed.
    PyType_Modified(t.type);
    return true;
}

struct ExpectedType {
    PyTypeObject** slot;
    const char* name;
    Py_ssize_t size;    // instance size in the headers of this build
    bool larger_is_ok;  // types that grow between releases without breaking us
};

bool import_types(PyObject* module, const char* module_name, const ExpectedType* types,
                  std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const ExpectedType& t = types[i];
        PyRef object(PyObject_GetAttrString(module, t.name));
        if (!object) return false;
        if (!PyType_Check(object.get())) {
            PyErr_Format(PyExc_TypeError, msg::not_a_type, module_name, t.name);
            return false;
        }
        const Py_ssize_t size = reinterpret_cast<PyTypeObject*>(object.get())->tp_basicsize;
        // An instance smaller than the headers describe may lack fields this build expects, so it
        // is an error; a larger one is at most a warning, unless a warning filter turns that into
        // an exception.
        if (size < t.size) {
            PyErr_Format(PyExc_ValueError, msg::size_shrunk, module_name, t.name, t.size, size);
            return false;
        }
        if (size > t.size && !t.larger_is_ok &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 0, msg::size_grew, module_name, t.name, t.size,
                             size) < 0)
            return false;
        // The slot gets the new type before the old reference is dropped, so it never points at a
        // released object. There is an old one when an earlier execution failed after filling the
        // slot.
        PyTypeObject* previous = *t.slot;
        *t.slot = reinterpret_cast<PyTypeObject*>(object.release());
        Py_XDECREF(previous);
    }
    return true;
}

bool import_type_objects() {
    PyRef builtins(PyImport_ImportModule("builtins"));
    if (!builtins) return false;
    const ExpectedType from_builtins[] = {
        {&names::builtins_type, "type", sizeof(PyHeapTypeObject), false},
    };
    if (!import_types(builtins.get(), "builtins", from_builtins, 1)) return false;

    PyRef numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return false;
    // The rows that may grow are those measured against a numpy struct; the scalar bases are
    // measured against a bare PyObject, and extra size there gives a warning.
    const ExpectedType from_numpy[] = {
        {&names::numpy_dtype, "dtype", sizeof(PyArray_Descr), true},
        {&names::numpy_flatiter, "flatiter", sizeof(PyArrayIterObject), true},
        {&names::numpy_broadcast, "broadcast", sizeof(PyArrayMultiIterObject), true},
        {&names::numpy_ndarray, "ndarray", sizeof(PyArrayObject_fields), true},
        {&names::numpy_generic, "generic", sizeof(PyObject), false},
        {&names::numpy_number, "number", sizeof(PyObject), false},
        {&names::numpy_integer, "integer", sizeof(PyObject), false},
        {&names::numpy_signedinteger, "signedinteger", sizeof(PyObject), false},
        {&names::numpy_unsignedinteger, "unsignedinteger", sizeof(PyObject), false},
        {&names::numpy_inexact, "inexact", sizeof(PyObject), false},
        {&names::numpy_floating, "floating", sizeof(PyObject), false},
        {&names::numpy_complexfloating, "complexfloating", sizeof(PyObject), false},
        {&names::numpy_flexible, "flexible", sizeof(PyObject), false},
        {&names::numpy_character, "character", sizeof(PyObject), false},
        {&names::numpy_ufunc, "ufunc", sizeof(PyUFuncObject), true},
    };
    return import_types(numpy.get(), "numpy", from_numpy, sizeof from_numpy / sizeof from_numpy[0]);
}

// A null value counts as failure, with the exception left by whatever made it, so callers can pass
// a result unchecked.
bool set_global(PyObject* name, PyObject* value) {
    return value && PyDict_SetItem(state::module_dict, name, value) == 0;
}

// The module body: import numpy; from scipy import signal; the dtype defaults; __test__ = {}.
bool run_body() {
    PyRef numpy(PyImport_ImportModuleLevelObject(names::numpy, state::module_dict, nullptr, nullptr, 0));
    if (!set_global(names::numpy, numpy.get())) return false;

    // The non-empty fromlist has the import system load the submodule too, so the attribute read
    // below finds it even if scipy itself had not loaded it.
    PyRef fromlist(PyTuple_Pack(1, names::signal));
    if (!fromlist) return false;
    PyRef scipy(PyImport_ImportModuleLevelObject(names::scipy, state::module_dict, nullptr,
                                                 fromlist.get(), 0));
    if (!scipy) return false;
    PyRef signal(PyObject_GetAttr(scipy.get(), names::signal));
    if (!signal) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, msg::cannot_import_name, names::signal);
        return false;
    }
    if (!set_global(names::signal, signal.get())) return false;

    PyObject** defaults[] = {&names::default_dtype64, &names::default_dtype32};
    PyObject* attributes[] = {names::float64, names::float32};
    for (int i = 0; i < 2; ++i) {
        PyRef module(lookup_global(names::numpy));
        if (!module) return false;
        PyObject* value = PyObject_GetAttr(module.get(), attributes[i]);
        if (!value) return false;
        Py_XSETREF(*defaults[i], value);
    }
    PyRef test(PyDict_New());
    return set_global(names::test, test.get());
}

// Failure of module execution; `line` is where it failed. A later import starts over.
int fail_execution(int line) {
    // A stored module means that the failure came after the version check and shared constants: it
    // is released, so the next exec_module runs every step again. Before that point it is enough
    // that some exception is set.
    if (state::module) {
        if (state::module_dict) add_traceback_entry(msg::init_function, line, __FILE__);
        Py_CLEAR(state::module);
    } else if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError, msg::init_function);
    }
    return -1;
}

// A macro, not a function, so that __LINE__ is the line of the failing step and the return leaves
// exec_module. The do-while makes it one statement, usable after an if.
#define CW_STEP(ok)                                   \
    do {                                              \
        if (!(ok)) return fail_execution(__LINE__);   \
    } while (0)

int exec_module(PyObject* module) {
    if (state::module) {
        if (state::module == module) return 0;
        // the module already initialised stays as it is
        PyErr_SetString(PyExc_RuntimeError, msg::reinitialisation);
        return -1;
    }
    CW_STEP(check_version());

    CW_STEP(names::create_shared_constants());
    state::module = Py_NewRef(module);
    PyObject* dict = PyModule_GetDict(module);  // borrowed; never fails for a module
    Py_XSETREF(state::module_dict, Py_NewRef(dict));
    PyObject* builtins = PyImport_ImportModule("builtins");
    CW_STEP(builtins);
    Py_XSETREF(state::builtins, builtins);
    CW_STEP(PyModule_AddObjectRef(module, "__builtins__", state::builtins) == 0);

    // Must precede register_type and run_body, which use the name objects as dictionary keys.
    CW_STEP(names::create_names_and_numbers());

    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyRef full_name(PyUnicode_FromString(msg::module_name));
    CW_STEP(full_name);
    PyObject* present = PyDict_GetItemWithError(modules, full_name.get());
    CW_STEP(present || !PyErr_Occurred());
    // An entry already there is kept; the module adds itself only when nothing is listed under its
    // full name.
    if (!present) CW_STEP(PyDict_SetItem(modules, full_name.get(), module) == 0);

    if (!install_fork_handlers()) {
        PyErr_NoMemory();
        return fail_execution(__LINE__);
    }
    CW_STEP(names::fetch_builtins());
    CW_STEP(names::create_error_arguments());
    CW_STEP(register_type(module, estimator_type<double>()));
    CW_STEP(register_type(module, estimator_type<float>()));
    CW_STEP(import_type_objects());
    CW_STEP(run_body());
    return 0;
}

#undef CW_STEP

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    msg::module_short_name,  // m_name
    nullptr,                 // m_doc: __doc__ is None
    0,                       // m_size: no per-module state
    nullptr,                 // m_methods
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace cw

// The import system finds this function by name, PyInit_ plus the last part of the module name. It
// returns the definition, not a module; the create and exec slots do the work afterwards.
PyMODINIT_FUNC PyInit_cwelcher(void) {
    return PyModuleDef_Init(&cw::module_def);
}
