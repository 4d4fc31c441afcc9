// matrix_sum over float32 and float64 signals: checked sizes, then the engine's many-channel
// kernel with the interpreter lock released.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <complex>
#include <cstdint>
#include <stdexcept>

#include "arrays.hpp"
#include "blas_guard.hpp"
#include "bindings.hpp"
#include "cross_matrix.hpp"
#include "interpreter_lock.hpp"
#include "messages.hpp"

namespace nb = nanobind;
using namespace kernel_args;

namespace {

using matrix_sums = nb::ndarray<std::complex<double>, nb::ndim<3>, nb::c_contig, nb::device::cpu>;

constexpr const char matrix_sum_doc[] =
    "Add conj(X_i) * X_j of every segment to out[i, j] for every pair of channels of x, each channel\n"
    "transformed once per segment; the lower triangle is then made the exact conjugate of the upper\n"
    "one and the diagonal exactly real. out: complex128 (channels, channels, nfft // 2 + 1), Hermitian\n"
    "on entry, accumulated into. Under nan_omit a segment is left out when any channel holds a\n"
    "non-finite sample in it. Returns the number of segments summed. planning: 0 estimate (default),\n"
    "1 measure, 2 patient.";

template <class T>
std::int64_t matrix_sum(const signal_array<T>& x, const window_array<T>& window, std::int64_t step, std::int64_t nfft,
                        std::int64_t detrend, bool nan_omit, std::int64_t workers, const matrix_sums& out,
                        std::int64_t planning) {
    const unsigned flags = planning_flags_of(planning);
    const auto shape = shape_of(window, nfft, detrend);
    const std::size_t hop = step_of(step);
    const std::size_t threads = workers_of(workers);
    const auto signal = signal_of(x);
    check_aligned(out.data());
    if (out.shape(0) != signal.channels || out.shape(1) != signal.channels || out.shape(2) != shape.nfft / 2 + 1)
        throw std::invalid_argument(kernel_messages::matrix_out_shape);
    std::size_t count;
    {
        interpreter_lock_released unlocked;
        blas_guard::call in_flight;
        count = engine_detail::cross_matrix_sum(signal, shape, hop, nan_omit, threads, out.data(),
                                                engine_detail::matrix_method::fastest, flags);
    }
    return static_cast<std::int64_t>(count);
}

template <class T>
void bind_precision(nb::module_& m) {
    m.def("matrix_sum", &matrix_sum<T>, nb::arg("x").noconvert(), nb::arg("window").noconvert(), nb::arg("step"),
          nb::arg("nfft"), nb::arg("detrend"), nb::arg("nan_omit"), nb::arg("workers"), nb::arg("out").noconvert(),
          nb::arg("planning") = 0, matrix_sum_doc);
}

}  // namespace

void bind_matrix(nb::module_& m) {
    bind_precision<double>(m);
    bind_precision<float>(m);
}
