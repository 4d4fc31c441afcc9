// The parts of the module avgspec._kernels, one bind function per source file.
#ifndef AVGSPEC_KERNELS_BINDINGS_HPP
#define AVGSPEC_KERNELS_BINDINGS_HPP

#include <nanobind/nanobind.h>

// psd_sum and cross_sum (sums.cpp).
void bind_sums(nanobind::module_& m);

#endif
