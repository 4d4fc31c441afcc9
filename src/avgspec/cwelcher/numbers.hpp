// Conversion of Python numbers to the engine's integers.
#ifndef AVGSPEC_CWELCHER_NUMBERS_HPP
#define AVGSPEC_CWELCHER_NUMBERS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace cw {

// int (or subclass) directly; anything else through its type's __int__ (floats truncate).
// Return false with an exception set on failure.
bool to_int32(PyObject* obj, std::int32_t* out);
bool to_uint64(PyObject* obj, std::uint64_t* out);

}  // namespace cw

#endif
