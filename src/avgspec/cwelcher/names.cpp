// The module's fixed Python objects, made once during module execution.
#include "names.hpp"

#include "messages.hpp"
#include "module_state.hpp"

namespace cw::names {

// Fills global slots with Python objects made at import, so that later code can look up names,
// compare and raise without building them again. The slots have static storage and start out null,
// and null means not made yet; the helpers make, intern and message_tuple rely on that to let a
// failed initialisation be repeated. Each step function stops at its first failure and leaves the
// slots filled so far as they are. fetch_builtins needs state::builtins to be set beforehand, and
// raise_fixed needs its class and argument slots filled.
PyObject* Nft;
PyObject* rbw;
PyObject* rate;
PyObject* window;
PyObject* step;
PyObject* threads;
PyObject* dtype;
PyObject* X;
PyObject* Y;
PyObject* numpy;
PyObject* scipy;
PyObject* signal;
PyObject* get_window;
PyObject* mean;
PyObject* astype;
PyObject* ascontiguousarray;
PyObject* zeros;
PyObject* fft;
PyObject* rfftfreq;
PyObject* float64;
PyObject* float32;
PyObject* complex128;
PyObject* complex64;
PyObject* reduce;
PyObject* setstate;
PyObject* test;
PyObject* box;
PyObject* hann;

PyObject* empty_tuple;
PyObject* empty_bytes;
PyObject* empty_string;
PyObject* int_zero;
PyObject* int_one;
PyObject* int_minus_one;
PyObject* float_half;
PyObject* kwnames_dtype;

// Not filled by the functions below: both stay null until other code stores the objects, which has
// to happen before a constructor takes them as its default.
PyObject* default_dtype64;
PyObject* default_dtype32;

// These hold what the builtins module offered when fetch_builtins ran, so they need not be the
// same objects as PyExc_RuntimeError and its kin.
PyObject* RuntimeError;
PyObject* TypeError;
PyObject* ImportError;
PyObject* ValueError;
PyObject* MemoryError;
PyObject* enumerate;
PyObject* range;
PyObject* Ellipsis;
PyObject* id;
PyObject* IndexError;

PyObject* args_only_64_bit;
PyObject* args_only_32_bit;
PyObject* args_nft_out_of_range;
PyObject* args_nstep_too_small;
PyObject* args_window_length;
PyObject* args_output_length;
PyObject* args_output_misaligned;
PyObject* args_no_pickling;
PyObject* args_too_short;
PyObject* args_length_mismatch;
PyObject* args_dtype_differs;
PyObject* args_float_division;
PyObject* args_not_constructed;
PyObject* args_window_unusable;

// The type objects are not filled by the functions below either. The estimators' check_dtype calls
// through numpy_dtype, so that one must be set before the first construction.
PyTypeObject* builtins_type;
PyTypeObject* numpy_dtype;
PyTypeObject* numpy_flatiter;
PyTypeObject* numpy_broadcast;
PyTypeObject* numpy_ndarray;
PyTypeObject* numpy_generic;
PyTypeObject* numpy_number;
PyTypeObject* numpy_integer;
PyTypeObject* numpy_signedinteger;
PyTypeObject* numpy_unsignedinteger;
PyTypeObject* numpy_inexact;
PyTypeObject* numpy_floating;
PyTypeObject* numpy_complexfloating;
PyTypeObject* numpy_flexible;
PyTypeObject* numpy_character;
PyTypeObject* numpy_ufunc;

namespace {

// A retry of a failed initialisation finds the objects of the first attempt and keeps them.
bool make(PyObject** slot, PyObject* made) {
    // A null here comes straight from the failed API call in the argument list; the exception it
    // set stays in place for the caller.
    if (!made) return false;
    if (*slot) {
        // The reference in made is consumed on both paths: kept in the slot, or dropped here
        // because an earlier attempt filled it.
        Py_DECREF(made);
    } else {
        *slot = made;
    }
    return true;
}

// A filled slot is accepted without looking at text, which makes the call repeatable. On failure
// the slot stays null, so the next attempt starts over with this name.
bool intern(PyObject** slot, const char* text) {
    if (*slot) return true;
    PyObject* s = PyUnicode_InternFromString(text);
    // the hash is computed now and cached in the string, so keyword lookups never hash again
    if (!s || PyObject_Hash(s) == -1) {
        // Reached with s null when the string could not be made, and with s set when hashing
        // failed, hence the X form.
        Py_XDECREF(s);
        return false;
    }
    *slot = s;
    return true;
}

// Builds the one-element tuple that raise_fixed passes to the exception class, so the text becomes
// its only argument.
bool message_tuple(PyObject** slot, const char* text) {
    if (*slot) return true;
    PyObject* s = PyUnicode_FromString(text);
    if (!s) return false;
    PyObject* args = PyTuple_Pack(1, s);
    // The tuple holds its own reference to the string, so this one goes whether or not packing
    // worked; make turns a null args into false.
    Py_DECREF(s);
    return make(slot, args);
}

// Also used by create_error_arguments, where the text is an error message and not an interned
// name.
struct Identifier {
    PyObject** slot;
    const char* text;
};

struct Builtin {
    PyObject** slot;
    const char* name;
};

}  // namespace

// The chain stops at the first object that cannot be made. On a repeat the objects are made again
// and make discards the duplicates.
bool create_shared_constants() {
    return make(&empty_tuple, PyTuple_New(0)) && make(&empty_bytes, PyBytes_FromStringAndSize("", 0)) &&
           make(&empty_string, PyUnicode_FromStringAndSize("", 0));
}

bool create_names_and_numbers() {
    const Identifier identifiers[] = {
        {&Nft, "Nft"},
        {&rbw, "rbw"},
        {&rate, "rate"},
        {&window, "window"},
        {&step, "step"},
        {&threads, "threads"},
        {&dtype, "dtype"},
        {&X, "X"},
        {&Y, "Y"},
        {&numpy, "numpy"},
        {&scipy, "scipy"},
        {&signal, "signal"},
        {&get_window, "get_window"},
        {&mean, "mean"},
        {&astype, "astype"},
        {&ascontiguousarray, "ascontiguousarray"},
        {&zeros, "zeros"},
        {&fft, "fft"},
        {&rfftfreq, "rfftfreq"},
        {&float64, "float64"},
        {&float32, "float32"},
        {&complex128, "complex128"},
        {&complex64, "complex64"},
        {&reduce, "__reduce__"},
        {&setstate, "__setstate__"},
        {&test, "__test__"},
        {&box, "box"},
        {&hann, "hann"},
    };
    for (const Identifier& i : identifiers) {
        if (!intern(i.slot, i.text)) return false;
    }
    // PyTuple_Pack needs a real object, so this must follow the loop that interns dtype.
    if (!kwnames_dtype && !make(&kwnames_dtype, PyTuple_Pack(1, dtype))) return false;
    return make(&float_half, PyFloat_FromDouble(0.5)) && make(&int_zero, PyLong_FromLong(0)) &&
           make(&int_one, PyLong_FromLong(1)) && make(&int_minus_one, PyLong_FromLong(-1));
}

bool fetch_builtins() {
    const Builtin wanted[] = {
        {&RuntimeError, "RuntimeError"},
        {&TypeError, "TypeError"},
        {&ImportError, "ImportError"},
        {&ValueError, "ValueError"},
        {&MemoryError, "MemoryError"},
        {&enumerate, "enumerate"},
        {&range, "range"},
        {&Ellipsis, "Ellipsis"},
        {&id, "id"},
        {&IndexError, "IndexError"},
    };
    for (const Builtin& b : wanted) {
        PyObject* name = PyUnicode_InternFromString(b.name);
        if (!name) return false;
        PyObject* value = PyObject_GetAttr(state::builtins, name);
        if (!value) {
            // A missing attribute becomes the NameError that Python code gets for an unknown name;
            // other errors pass through unchanged.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_NameError, msg::name_not_defined, name);
            }
            Py_DECREF(name);
            return false;
        }
        Py_DECREF(name);
        // Unlike make, a repeat replaces the old value with the one just fetched. The slot takes
        // over the reference from PyObject_GetAttr.
        Py_XSETREF(*b.slot, value);
    }
    return true;
}

bool create_error_arguments() {
    const Identifier messages[] = {
        {&args_only_64_bit, msg::only_64_bit},
        {&args_only_32_bit, msg::only_32_bit},
        {&args_nft_out_of_range, msg::nft_out_of_range},
        {&args_nstep_too_small, msg::nstep_too_small},
        {&args_window_length, msg::window_length},
        {&args_output_length, msg::output_length},
        {&args_output_misaligned, msg::output_misaligned},
        {&args_no_pickling, msg::no_pickling},
        {&args_too_short, msg::too_short},
        {&args_length_mismatch, msg::length_mismatch},
        {&args_dtype_differs, msg::dtype_differs},
        {&args_float_division, msg::float_division},
        {&args_not_constructed, msg::not_constructed},
        {&args_window_unusable, msg::window_unusable},
    };
    for (const Identifier& m : messages) {
        if (!message_tuple(m.slot, m.text)) return false;
    }
    return true;
}

// Makes a new exception instance on each call, so no traceback carries over from an earlier raise;
// only the argument tuple is shared.
void raise_fixed(PyObject* cls, PyObject* args) {
    PyObject* exc = PyObject_Call(cls, args, nullptr);
    if (!exc) return;  // the failure to make the exception is what the caller sees
    // The class is read from the instance, since what the call returned decides what is raised.
    // PyErr_SetObject takes its own references, so exc is dropped afterwards.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

}  // namespace cw::names
