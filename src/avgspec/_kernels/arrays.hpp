// The array types the kernels take and the checks every kernel makes before it reads them:
// Python has validated the arguments; these only refuse what would read or write out of bounds.
#ifndef AVGSPEC_KERNELS_ARRAYS_HPP
#define AVGSPEC_KERNELS_ARRAYS_HPP

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <climits>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "messages.hpp"
#include "segment_prep.hpp"

namespace kernel_args {

namespace nb = nanobind;

// Channels by time, any strides.
template <class T>
using signal_array = nb::ndarray<const T, nb::ndim<2>, nb::device::cpu>;
template <class T>
using window_array = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using real_sums = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using complex_sums = nb::ndarray<std::complex<double>, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using counts_array = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;

// numpy can make views at any byte offset; reading those as T would be undefined.
template <class T>
void check_aligned(const T* p) {
    if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) != 0) throw std::invalid_argument(kernel_messages::misaligned);
}

template <class T>
engine_detail::strided_signal<T> signal_of(const signal_array<T>& x) {
    check_aligned(x.data());
    return {x.data(), x.shape(0), x.shape(1), static_cast<std::ptrdiff_t>(x.stride(0)),
            static_cast<std::ptrdiff_t>(x.stride(1))};
}

// The segment layout from the window, nfft and the detrend code.
template <class T>
engine_detail::segment_shape<T> shape_of(const window_array<T>& window, std::int64_t nfft, std::int64_t detrend) {
    check_aligned(window.data());
    const std::size_t nperseg = window.shape(0);
    if (nperseg == 0) throw std::invalid_argument(kernel_messages::empty_window);
    if (nfft < 0 || static_cast<std::size_t>(nfft) < nperseg) throw std::invalid_argument(kernel_messages::short_nfft);
    if (nfft > INT_MAX) throw std::invalid_argument(kernel_messages::large_nfft);
    if (detrend < 0 || detrend > 2) throw std::invalid_argument(kernel_messages::bad_detrend);
    return {window.data(), nperseg, static_cast<std::size_t>(nfft), static_cast<engine_detail::detrend_kind>(detrend)};
}

inline std::size_t step_of(std::int64_t step) {
    if (step < 1) throw std::invalid_argument(kernel_messages::bad_step);
    return static_cast<std::size_t>(step);
}

inline std::size_t workers_of(std::int64_t workers) {
    if (workers < 1) throw std::invalid_argument(kernel_messages::bad_workers);
    return static_cast<std::size_t>(workers);
}

template <class Sums>
void check_sums_shape(const Sums& out, std::size_t channels, std::size_t nfft) {
    check_aligned(out.data());
    if (out.shape(0) != channels || out.shape(1) != nfft / 2 + 1) throw std::invalid_argument(kernel_messages::out_shape);
}

// A new int64 numpy array of n zeros, owned by Python.
inline counts_array new_counts(std::size_t n) {
    std::unique_ptr<std::int64_t[]> data(new std::int64_t[n > 0 ? n : 1]());
    nb::capsule owner(data.get(), [](void* p) noexcept { delete[] static_cast<std::int64_t*>(p); });
    std::int64_t* raw = data.release();
    return counts_array(raw, {n}, owner);
}

}  // namespace kernel_args

#endif
