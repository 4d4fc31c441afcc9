// The check of a buffer's format string against the one element type a typed view accepts.
#ifndef AVGSPEC_CWELCHER_FORMAT_CHECK_HPP
#define AVGSPEC_CWELCHER_FORMAT_CHECK_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "typed_view.hpp"

namespace cw {

// Name of the element type in messages ("double", "float complex", ...) and its size in bytes.
const char* element_name(Element element) noexcept;
std::size_t element_size(Element element) noexcept;

// True when format (the buffer protocol's struct syntax; null means "B") describes exactly one
// floating-point item of the element type's kind and size. Otherwise false with a ValueError
// naming what was found instead.
bool check_format(const char* format, Element element);

}  // namespace cw

#endif
