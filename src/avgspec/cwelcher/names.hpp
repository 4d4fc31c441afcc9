// The Python objects the module makes once at import and keeps for the life of the process:
// interned names, argument tuples of the fixed errors, the constructors' defaults, the cached
// builtins and the imported type objects. Nothing here is created on a call path.
#ifndef AVGSPEC_CWELCHER_NAMES_HPP
#define AVGSPEC_CWELCHER_NAMES_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace cw::names {

// ---- interned identifiers ----------------------------------------------------------------
// keywords of the constructors and of cross, in declaration order
extern PyObject* Nft;
extern PyObject* rbw;
extern PyObject* rate;
extern PyObject* window;
extern PyObject* step;
extern PyObject* threads;
extern PyObject* dtype;
extern PyObject* X;
extern PyObject* Y;
// module globals and attributes
extern PyObject* numpy;
extern PyObject* scipy;
extern PyObject* signal;
extern PyObject* get_window;
extern PyObject* mean;
extern PyObject* astype;
extern PyObject* ascontiguousarray;
extern PyObject* zeros;
extern PyObject* fft;
extern PyObject* rfftfreq;
extern PyObject* float64;
extern PyObject* float32;
extern PyObject* complex128;
extern PyObject* complex64;
extern PyObject* reduce;      // "__reduce__"
extern PyObject* setstate;    // "__setstate__"
extern PyObject* test;        // "__test__"
extern PyObject* box;         // the window value that means no window
extern PyObject* hann;        // default window

// ---- shared constants --------------------------------------------------------------------
extern PyObject* empty_tuple;
extern PyObject* empty_bytes;
extern PyObject* empty_string;
extern PyObject* int_zero;
extern PyObject* int_one;       // also the default of rate and threads
extern PyObject* int_minus_one;
extern PyObject* float_half;    // default of step
extern PyObject* kwnames_dtype; // ("dtype",), for numpy.zeros(n, dtype=...)

// ---- constructor defaults ----------------------------------------------------------------
// numpy.float64 and numpy.float32 as they were when the module was executed.
extern PyObject* default_dtype64;
extern PyObject* default_dtype32;

// ---- cached builtins ---------------------------------------------------------------------
extern PyObject* RuntimeError;
extern PyObject* TypeError;
extern PyObject* ImportError;
extern PyObject* ValueError;
extern PyObject* MemoryError;
extern PyObject* enumerate;
extern PyObject* range;
extern PyObject* Ellipsis;
extern PyObject* id;
extern PyObject* IndexError;

// ---- argument tuples of the fixed errors ---------------------------------------------------
extern PyObject* args_only_64_bit;
extern PyObject* args_only_32_bit;
extern PyObject* args_nft_out_of_range;
extern PyObject* args_nstep_too_small;
extern PyObject* args_window_length;
extern PyObject* args_output_length;
extern PyObject* args_output_misaligned;
extern PyObject* args_no_pickling;
extern PyObject* args_too_short;
extern PyObject* args_length_mismatch;
extern PyObject* args_dtype_differs;
extern PyObject* args_float_division;
extern PyObject* args_not_constructed;
extern PyObject* args_window_unusable;

// ---- imported type objects ---------------------------------------------------------------
extern PyTypeObject* builtins_type;
extern PyTypeObject* numpy_dtype;
extern PyTypeObject* numpy_flatiter;
extern PyTypeObject* numpy_broadcast;
extern PyTypeObject* numpy_ndarray;
extern PyTypeObject* numpy_generic;
extern PyTypeObject* numpy_number;
extern PyTypeObject* numpy_integer;
extern PyTypeObject* numpy_signedinteger;
extern PyTypeObject* numpy_unsignedinteger;
extern PyTypeObject* numpy_inexact;
extern PyTypeObject* numpy_floating;
extern PyTypeObject* numpy_complexfloating;
extern PyTypeObject* numpy_flexible;
extern PyTypeObject* numpy_character;
extern PyTypeObject* numpy_ufunc;

// Steps of module execution; each returns false with an exception set.
bool create_shared_constants();   // empty tuple, bytes and string
bool create_names_and_numbers();  // identifiers, messages and numeric constants
bool fetch_builtins();            // from the builtins module, in a fixed order
bool create_error_arguments();    // one-element tuples of the fixed messages

// Raises exception class `cls` (a cached builtin) with a prepared argument tuple.
void raise_fixed(PyObject* cls, PyObject* args);

}  // namespace cw::names

#endif
