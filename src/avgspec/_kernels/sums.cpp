// psd_sum and cross_sum over float32 and float64 signals: checked sizes, then the engine's
// kernel with the interpreter lock released.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <complex>
#include <cstdint>
#include <stdexcept>

#include "arrays.hpp"
#include "bindings.hpp"
#include "interpreter_lock.hpp"
#include "messages.hpp"
#include "spectral_sums.hpp"

namespace nb = nanobind;
using namespace kernel_args;

namespace {

constexpr const char psd_sum_doc[] =
    "Add |rfft(window * detrend(segment), nfft)|**2 of every segment of each channel of x to out.\n\n"
    "out: float64 (channels, nfft // 2 + 1), accumulated into. detrend: 0 none, 1 constant, 2 linear.\n"
    "Under nan_omit a segment holding a non-finite sample is left out. Returns the number of segments\n"
    "summed per channel (int64). planning: 0 estimate (default), 1 measure, 2 patient.";

constexpr const char cross_sum_doc[] =
    "Add conj(X) * Y of every segment pair of each channel of x and y to out_xy (complex128), and\n"
    "|X|**2, |Y|**2 to out_xx, out_yy unless None. Under nan_omit a segment is left out when x's or\n"
    "y's samples in it are not all finite. Returns the number of segments summed per channel (int64).\n"
    "planning: 0 estimate (default), 1 measure, 2 patient.";

template <class T>
counts_array psd_sum(const signal_array<T>& x, const window_array<T>& window, std::int64_t step, std::int64_t nfft,
                     std::int64_t detrend, bool nan_omit, std::int64_t workers, const real_sums& out,
                     std::int64_t planning) {
    const unsigned flags = planning_flags_of(planning);
    const auto shape = shape_of(window, nfft, detrend);
    const std::size_t hop = step_of(step);
    const std::size_t threads = workers_of(workers);
    const auto signal = signal_of(x);
    check_sums_shape(out, signal.channels, shape.nfft);
    counts_array counts = new_counts(signal.channels);
    {
        interpreter_lock_released unlocked;
        engine_detail::psd_sum(signal, shape, hop, nan_omit, threads, out.data(), counts.data(), flags);
    }
    return counts;
}

template <class T>
counts_array cross_sum(const signal_array<T>& x, const signal_array<T>& y, const window_array<T>& window,
                       std::int64_t step, std::int64_t nfft, std::int64_t detrend, bool nan_omit, std::int64_t workers,
                       const complex_sums& out_xy, const real_sums& out_xx, const real_sums& out_yy,
                       std::int64_t planning) {
    const unsigned flags = planning_flags_of(planning);
    const auto shape = shape_of(window, nfft, detrend);
    const std::size_t hop = step_of(step);
    const std::size_t threads = workers_of(workers);
    const auto xs = signal_of(x);
    const auto ys = signal_of(y);
    if (xs.channels != ys.channels || xs.length != ys.length) throw std::invalid_argument(kernel_messages::shape_mismatch);
    check_sums_shape(out_xy, xs.channels, shape.nfft);
    if (out_xx.is_valid()) check_sums_shape(out_xx, xs.channels, shape.nfft);
    if (out_yy.is_valid()) check_sums_shape(out_yy, xs.channels, shape.nfft);
    counts_array counts = new_counts(xs.channels);
    {
        interpreter_lock_released unlocked;
        engine_detail::cross_sum(xs, ys, shape, hop, nan_omit, threads, reinterpret_cast<double*>(out_xy.data()),
                                 out_xx.is_valid() ? out_xx.data() : nullptr,
                                 out_yy.is_valid() ? out_yy.data() : nullptr, counts.data(), flags);
    }
    return counts;
}

template <class T>
void bind_precision(nb::module_& m) {
    m.def("psd_sum", &psd_sum<T>, nb::arg("x").noconvert(), nb::arg("window").noconvert(), nb::arg("step"),
          nb::arg("nfft"), nb::arg("detrend"), nb::arg("nan_omit"), nb::arg("workers"), nb::arg("out").noconvert(),
          nb::arg("planning") = 0, psd_sum_doc);
    m.def("cross_sum", &cross_sum<T>, nb::arg("x").noconvert(), nb::arg("y").noconvert(),
          nb::arg("window").noconvert(), nb::arg("step"), nb::arg("nfft"), nb::arg("detrend"), nb::arg("nan_omit"),
          nb::arg("workers"), nb::arg("out_xy").noconvert(), nb::arg("out_xx").noconvert().none(),
          nb::arg("out_yy").noconvert().none(), nb::arg("planning") = 0, cross_sum_doc);
}

}  // namespace

void bind_sums(nb::module_& m) {
    bind_precision<double>(m);
    bind_precision<float>(m);
}
