// lpsd_sum and lpsd_stretch_sum over float32 and float64 signals, and lpsd_close: every frequency
// point's parameters and the outputs' shapes checked, then the engine's LPSD kernel with the
// interpreter lock released. lpsd_sum is the stretch of the whole signal.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <vector>

#include "arrays.hpp"
#include "bindings.hpp"
#include "interpreter_lock.hpp"
#include "lpsd.hpp"
#include "messages.hpp"

namespace nb = nanobind;
using namespace kernel_args;

namespace {

using int_points = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using real_points = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using counts_out = nb::ndarray<std::int64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using int_rows = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<1>>;
using open_sums = nb::ndarray<nb::numpy, double, nb::ndim<3>>;
using open_in = nb::ndarray<const double, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
using table_out = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using table_in = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

constexpr const char lpsd_sum_doc[] =
    "For every point p (segment length lengths[p], bin number bins[p], segment k starting at\n"
    "floor(k * shifts[p] + 0.5) for k < segments[p]) and every channel c of x (and y): the DFT at\n"
    "that bin of each detrended, windowed segment, summed as |X|**2 into out_xx[c, p] (and |Y|**2 into\n"
    "out_yy, conj(X) * Y into out_xy unless None); counts[c, p] the segments summed (under nan_omit\n"
    "one holding a non-finite sample is left out). The window is the cosine sum of coef (periodic,\n"
    "or symmetric), or with coef empty point p's values window_values[offsets[p]:][:lengths[p]].\n"
    "window_sums[p] receives sum(w), sum(w**2) and the window's products at the starts of segments\n"
    "1 .. lags. detrend: 0 none, 1 constant, 2 linear. Outputs are overwritten.";

constexpr const char lpsd_stretch_doc[] =
    "lpsd_sum over the stretch x (and y) of samples [origin, origin + x.shape[1]) of a signal of\n"
    "total samples: a segment inside the stretch is summed as lpsd_sum sums it; one running over\n"
    "either end is returned open as (point, segment, covered, acc): its point and segment\n"
    "indices, the samples of it the stretch holds and its partial sums acc (open, channels, 4 or\n"
    "8 with y), to be added to the same segment's from the other stretches and closed by\n"
    "lpsd_close once covered is its length. window_sums as for lpsd_sum, and table_sums (points,\n"
    "4) the table's sums lpsd_close needs, each filled unless None.";

constexpr const char lpsd_close_doc[] =
    "The open segments point[i] whose sums acc[i] (channels, 4 or 8) cover the whole segment:\n"
    "each finished as lpsd_sum finishes a segment and added to out_xx[c, point[i]] (out_yy, out_xy\n"
    "with sums of 8) and counts, which are not overwritten. table_sums as lpsd_stretch_sum gave.";

// A new numpy array of the given shape, owned by Python.
template <class Array, class T>
Array new_array(std::initializer_list<std::size_t> shape) {
    std::size_t n = 1;
    for (std::size_t d : shape) n *= d;
    std::unique_ptr<T[]> data(new T[n > 0 ? n : 1]());
    nb::capsule owner(data.get(), [](void* p) noexcept { delete[] static_cast<T*>(p); });
    T* raw = data.release();
    return Array(raw, shape.size(), shape.begin(), owner);
}

std::vector<engine_detail::lpsd_point> points_of(const int_points& lengths, const real_points& bins,
                                                 const real_points& shifts, const int_points& segments,
                                                 std::size_t length) {
    const std::size_t n = lengths.shape(0);
    if (bins.shape(0) != n || shifts.shape(0) != n || segments.shape(0) != n)
        throw std::invalid_argument(kernel_messages::lpsd_points);
    std::vector<engine_detail::lpsd_point> pts(n);
    for (std::size_t p = 0; p < n; ++p) {
        const std::int64_t L = lengths.data()[p], K = segments.data()[p];
        const double m = bins.data()[p], s = shifts.data()[p];
        if (L < 1 || K < 1 || !std::isfinite(m) || !std::isfinite(s) || s < 0 ||
            static_cast<std::uint64_t>(L) > length)
            throw std::invalid_argument(kernel_messages::lpsd_point_range);
        pts[p] = {static_cast<std::size_t>(L), m, s, static_cast<std::size_t>(K)};
        const double last = std::floor(static_cast<double>(K - 1) * s + 0.5);
        if (last > static_cast<double>(length - pts[p].length))
            throw std::invalid_argument(kernel_messages::lpsd_point_range);
    }
    return pts;
}

engine_detail::lpsd_window window_of(const real_points& coef, bool symmetric, const real_points* values,
                                     const int_points* offsets, const std::vector<engine_detail::lpsd_point>& pts) {
    engine_detail::lpsd_window win;
    if (coef.shape(0) > 0) {
        if (values || offsets || coef.shape(0) > engine_detail::max_window_terms)
            throw std::invalid_argument(kernel_messages::lpsd_window);
        win.coef = coef.data();
        win.terms = coef.shape(0);
        win.symmetric = symmetric;
        return win;
    }
    if (!values || !offsets || offsets->shape(0) != pts.size()) throw std::invalid_argument(kernel_messages::lpsd_window);
    const std::size_t total = values->shape(0);
    for (std::size_t p = 0; p < pts.size(); ++p) {
        const std::int64_t at = offsets->data()[p];
        if (at < 0 || static_cast<std::uint64_t>(at) > total || total - static_cast<std::size_t>(at) < pts[p].length)
            throw std::invalid_argument(kernel_messages::lpsd_window_range);
    }
    win.values = values->data();
    win.offsets = offsets->data();
    return win;
}

template <class Out>
void check_point_rows(const Out& out, std::size_t channels, std::size_t points) {
    check_aligned(out.data());
    if (out.shape(0) != channels || out.shape(1) != points) throw std::invalid_argument(kernel_messages::lpsd_out_shape);
}

template <class T>
nb::tuple lpsd_stretch_sum(const signal_array<T>& x, const signal_array<T>& y, std::int64_t origin,
                           std::int64_t total, const int_points& lengths, const real_points& bins,
                           const real_points& shifts, const int_points& segments, const real_points& coef,
                           bool symmetric, const real_points& window_values, const int_points& window_offsets,
                           std::int64_t detrend, bool nan_omit, std::int64_t workers, const real_sums& out_xx,
                           const real_sums& out_yy, const complex_sums& out_xy, const counts_out& counts,
                           const real_sums& window_sums, const table_out& table_sums) {
    if (detrend < 0 || detrend > 2) throw std::invalid_argument(kernel_messages::bad_detrend);
    const std::size_t threads = workers_of(workers);
    const auto xs = signal_of(x);
    engine_detail::strided_signal<T> ys{};
    const bool two = y.is_valid();
    if (two) {
        ys = signal_of(y);
        if (ys.channels != xs.channels || ys.length != xs.length) throw std::invalid_argument(kernel_messages::shape_mismatch);
        if (ys.sample_stride != xs.sample_stride) throw std::invalid_argument(kernel_messages::lpsd_strides);
    }
    if (out_yy.is_valid() != two || out_xy.is_valid() != two)
        throw std::invalid_argument(kernel_messages::lpsd_out_shape);
    if (origin < 0 || total < 0 || static_cast<std::uint64_t>(origin) > static_cast<std::uint64_t>(total) ||
        xs.length > static_cast<std::uint64_t>(total - origin))
        throw std::invalid_argument(kernel_messages::lpsd_stretch);
    const auto pts = points_of(lengths, bins, shifts, segments, static_cast<std::size_t>(total));
    const auto win = window_of(coef, symmetric, window_values.is_valid() ? &window_values : nullptr,
                               window_offsets.is_valid() ? &window_offsets : nullptr, pts);
    const std::size_t n = pts.size();
    check_point_rows(out_xx, xs.channels, n);
    check_point_rows(counts, xs.channels, n);
    if (two) {
        check_point_rows(out_yy, xs.channels, n);
        check_point_rows(out_xy, xs.channels, n);
    }
    const bool with_window = window_sums.is_valid(), with_table = table_sums.is_valid();
    if (with_window) {
        check_aligned(window_sums.data());
        if (window_sums.shape(0) != n || window_sums.shape(1) < 2) throw std::invalid_argument(kernel_messages::lpsd_out_shape);
    }
    if (with_table) {
        check_aligned(table_sums.data());
        if (table_sums.shape(0) != n || table_sums.shape(1) != 4) throw std::invalid_argument(kernel_messages::lpsd_out_shape);
    }
    const engine_detail::lpsd_targets to{out_xx.data(), two ? out_yy.data() : nullptr,
                                         two ? reinterpret_cast<double*>(out_xy.data()) : nullptr, counts.data(),
                                         with_window ? window_sums.data() : nullptr,
                                         with_window ? window_sums.shape(1) - 2 : 0,
                                         with_table ? table_sums.data() : nullptr};
    std::vector<engine_detail::lpsd_range> ranges;
    const std::size_t open = engine_detail::lpsd_ranges(pts.data(), n, static_cast<std::size_t>(origin), xs.length, ranges);
    const std::size_t per = two ? 8 : 4;
    auto point = new_array<int_rows, std::int64_t>({open});
    auto segment = new_array<int_rows, std::int64_t>({open});
    auto covered = new_array<int_rows, std::int64_t>({open});
    auto acc = new_array<open_sums, double>({open, xs.channels, per});
    const engine_detail::lpsd_open rows{point.data(), segment.data(), covered.data(), acc.data()};
    {
        interpreter_lock_released unlocked;
        engine_detail::lpsd_stretch_sum(xs, two ? &ys : nullptr, static_cast<std::size_t>(origin), pts.data(),
                                        ranges.data(), n, win, static_cast<engine_detail::detrend_kind>(detrend),
                                        nan_omit, threads, to, &rows);
    }
    return nb::make_tuple(point, segment, covered, acc);
}

template <class T>
void lpsd_sum(const signal_array<T>& x, const signal_array<T>& y, const int_points& lengths,
              const real_points& bins, const real_points& shifts, const int_points& segments, const real_points& coef,
              bool symmetric, const real_points& window_values, const int_points& window_offsets,
              std::int64_t detrend, bool nan_omit, std::int64_t workers, const real_sums& out_xx,
              const real_sums& out_yy, const complex_sums& out_xy, const counts_out& counts,
              const real_sums& window_sums) {
    if (!window_sums.is_valid()) throw std::invalid_argument(kernel_messages::lpsd_out_shape);
    lpsd_stretch_sum<T>(x, y, 0, static_cast<std::int64_t>(x.shape(1)), lengths, bins, shifts, segments, coef,
                        symmetric, window_values, window_offsets, detrend, nan_omit, workers, out_xx, out_yy, out_xy,
                        counts, window_sums, table_out());
}

void lpsd_close(std::int64_t detrend, bool nan_omit, const int_points& point, const open_in& acc,
                const int_points& lengths, const table_in& table_sums, const real_sums& out_xx,
                const real_sums& out_yy, const complex_sums& out_xy, const counts_out& counts) {
    if (detrend < 0 || detrend > 2) throw std::invalid_argument(kernel_messages::bad_detrend);
    const std::size_t n = lengths.shape(0), entries = point.shape(0), channels = out_xx.shape(0);
    const bool two = out_yy.is_valid();
    if (out_xy.is_valid() != two || acc.shape(0) != entries || acc.shape(1) != channels ||
        acc.shape(2) != (two ? 8u : 4u) || table_sums.shape(0) != n || table_sums.shape(1) != 4)
        throw std::invalid_argument(kernel_messages::lpsd_close_shape);
    check_point_rows(out_xx, channels, n);
    check_point_rows(counts, channels, n);
    if (two) {
        check_point_rows(out_yy, channels, n);
        check_point_rows(out_xy, channels, n);
    }
    std::vector<engine_detail::lpsd_point> pts(n);
    for (std::size_t p = 0; p < n; ++p) {
        if (lengths.data()[p] < 1) throw std::invalid_argument(kernel_messages::lpsd_point_range);
        pts[p] = {static_cast<std::size_t>(lengths.data()[p]), 0.0, 0.0, 1};
    }
    for (std::size_t i = 0; i < entries; ++i)
        if (point.data()[i] < 0 || static_cast<std::uint64_t>(point.data()[i]) >= n)
            throw std::invalid_argument(kernel_messages::lpsd_close_shape);
    const engine_detail::lpsd_targets to{out_xx.data(), two ? out_yy.data() : nullptr,
                                         two ? reinterpret_cast<double*>(out_xy.data()) : nullptr, counts.data(),
                                         nullptr, 0};
    engine_detail::lpsd_close(point.data(), acc.data(), entries, channels, two, pts.data(), n, table_sums.data(),
                              static_cast<engine_detail::detrend_kind>(detrend), nan_omit, to);
}

template <class T>
void bind_precision(nb::module_& m) {
    m.def("lpsd_sum", &lpsd_sum<T>, nb::arg("x").noconvert(), nb::arg("y").noconvert().none(),
          nb::arg("lengths").noconvert(), nb::arg("bins").noconvert(), nb::arg("shifts").noconvert(),
          nb::arg("segments").noconvert(), nb::arg("coef").noconvert(), nb::arg("symmetric"),
          nb::arg("window_values").noconvert().none(), nb::arg("window_offsets").noconvert().none(),
          nb::arg("detrend"), nb::arg("nan_omit"), nb::arg("workers"), nb::arg("out_xx").noconvert(),
          nb::arg("out_yy").noconvert().none(), nb::arg("out_xy").noconvert().none(), nb::arg("counts").noconvert(),
          nb::arg("window_sums").noconvert(), lpsd_sum_doc);
    m.def("lpsd_stretch_sum", &lpsd_stretch_sum<T>, nb::arg("x").noconvert(), nb::arg("y").noconvert().none(),
          nb::arg("origin"), nb::arg("total"), nb::arg("lengths").noconvert(), nb::arg("bins").noconvert(),
          nb::arg("shifts").noconvert(), nb::arg("segments").noconvert(), nb::arg("coef").noconvert(),
          nb::arg("symmetric"), nb::arg("window_values").noconvert().none(),
          nb::arg("window_offsets").noconvert().none(), nb::arg("detrend"), nb::arg("nan_omit"), nb::arg("workers"),
          nb::arg("out_xx").noconvert(), nb::arg("out_yy").noconvert().none(), nb::arg("out_xy").noconvert().none(),
          nb::arg("counts").noconvert(), nb::arg("window_sums").noconvert().none(),
          nb::arg("table_sums").noconvert().none(), lpsd_stretch_doc);
}

}  // namespace

void bind_lpsd(nb::module_& m) {
    bind_precision<double>(m);
    bind_precision<float>(m);
    m.def("lpsd_close", &lpsd_close, nb::arg("detrend"), nb::arg("nan_omit"), nb::arg("point").noconvert(),
          nb::arg("acc").noconvert(), nb::arg("lengths").noconvert(), nb::arg("table_sums").noconvert(),
          nb::arg("out_xx").noconvert(), nb::arg("out_yy").noconvert().none(), nb::arg("out_xy").noconvert().none(),
          nb::arg("counts").noconvert(), lpsd_close_doc);
}
