// The BLAS routines the engine calls, under the names of the BLAS it is linked with. Plain CBLAS
// (cblas_zherk, and OpenBLAS's openblas_set_num_threads) unless BLAS_SYMBOL_PREFIX is defined:
// a BLAS built with a symbol prefix, such as the scipy-openblas32 wheel that numpy's family
// shares (its pkg-config file defines BLAS_SYMBOL_PREFIX=scipy_), names every routine with the
// prefix first, scipy_cblas_zherk, so that it can be loaded beside another BLAS without the two
// taking each other's symbols. Its own cblas.h declares the prefixed names, and the types and
// constants (CBLAS_ORDER, CblasColMajor) of plain CBLAS.
#ifndef AVGSPEC_ENGINE_BLAS_NAMES_HPP
#define AVGSPEC_ENGINE_BLAS_NAMES_HPP

#include <cblas.h>

#ifdef BLAS_SYMBOL_PREFIX
#define AVGSPEC_BLAS_JOIN_(prefix, name) prefix##name
#define AVGSPEC_BLAS_JOIN(prefix, name) AVGSPEC_BLAS_JOIN_(prefix, name)
#define AVGSPEC_BLAS_NAME(name) AVGSPEC_BLAS_JOIN(BLAS_SYMBOL_PREFIX, name)
#else
#define AVGSPEC_BLAS_NAME(name) name
#endif

// The routines the engine calls: add a name here before calling it.
#define avgspec_cblas_zherk AVGSPEC_BLAS_NAME(cblas_zherk)
#define avgspec_openblas_set_num_threads AVGSPEC_BLAS_NAME(openblas_set_num_threads)
#define avgspec_openblas_get_num_threads AVGSPEC_BLAS_NAME(openblas_get_num_threads)

#endif
