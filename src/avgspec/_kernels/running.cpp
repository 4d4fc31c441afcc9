// The running estimator (running_estimator.hpp) over float32 and float64 samples: pushes and
// reads with the interpreter lock released, the state as numpy arrays for saving.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "blas_guard.hpp"
#include "bindings.hpp"
#include "interpreter_lock.hpp"
#include "messages.hpp"
#include "running_estimator.hpp"

namespace nb = nanobind;
using namespace kernel_args;

namespace {

template <class U>
using owned_array = nb::ndarray<nb::numpy, U>;

// A numpy array that takes over `values`, shaped `shape`.
template <class U, class A>
owned_array<U> array_of(std::vector<U, A>&& values, std::vector<std::size_t> shape) {
    auto* held = new std::vector<U, A>(std::move(values));
    nb::capsule owner(held, [](void* p) noexcept { delete static_cast<std::vector<U, A>*>(p); });
    return owned_array<U>(held->data(), shape.size(), shape.data(), owner);
}

constexpr const char class_doc[] =
    "Welch sums over samples pushed in blocks: the segments that straddle pushes are completed\n"
    "from samples held here. kind: 0 power, 1 cross (pushes of x and y), 2 matrix. average: 0 mean,\n"
    "1 exponential (tau segments), 2 max, 3 min, 4 median. detrend: 0 none, 1 constant, 2 linear.\n"
    "planning: 0 estimate, 1 measure, 2 patient. columns: K > 0 hands out a column every K segments\n"
    "(mean or median, power or cross) through take_columns.";

template <class T>
using estimator = engine_detail::running_estimator<T>;

template <class T>
void construct(estimator<T>* self, const window_array<T>& window, std::int64_t channels, std::int64_t nfft,
               std::int64_t step, std::int64_t detrend, std::int64_t kind, std::int64_t average, double tau,
               bool nan_omit, std::int64_t workers, std::int64_t planning, std::int64_t capacity,
               std::int64_t median_limit, bool auto_spectra, std::int64_t columns) {
    const auto shape = shape_of(window, nfft, detrend);
    if (channels < 1) throw std::invalid_argument(kernel_messages::bad_channels);
    if (kind < 0 || kind > 2) throw std::invalid_argument(kernel_messages::bad_estimate_kind);
    if (average < 0 || average > 4) throw std::invalid_argument(kernel_messages::bad_average_mode);
    if (capacity < 0 || median_limit < 0) throw std::invalid_argument(kernel_messages::bad_capacity);
    if (columns < 0) throw std::invalid_argument(kernel_messages::bad_column_segments);
    engine_detail::running_config cfg;
    cfg.channels = static_cast<std::size_t>(channels);
    cfg.nperseg = shape.nperseg;
    cfg.nfft = shape.nfft;
    cfg.step = step_of(step);
    cfg.detrend = shape.detrend;
    cfg.kind = static_cast<engine_detail::estimate_kind>(kind);
    cfg.average = static_cast<engine_detail::average_kind>(average);
    cfg.tau = tau;
    cfg.nan_omit = nan_omit;
    cfg.auto_spectra = auto_spectra;
    cfg.workers = workers_of(workers);
    cfg.planning_flags = planning_flags_of(planning);
    cfg.capacity = static_cast<std::size_t>(capacity);
    cfg.median_limit = static_cast<std::size_t>(median_limit);
    cfg.column_segments = static_cast<std::size_t>(columns);
    new (self) estimator<T>(window.data(), cfg);
}

template <class T>
void check_block(const estimator<T>& self, const engine_detail::strided_signal<T>& s) {
    if (s.channels != self.config().channels) throw std::invalid_argument(kernel_messages::push_channels);
}

template <class T>
void push(estimator<T>& self, const signal_array<T>& x, std::optional<signal_array<T>> y) {
    const bool cross = self.config().kind == engine_detail::estimate_kind::cross;
    if (cross != y.has_value()) throw std::invalid_argument(kernel_messages::push_inputs);
    const auto xs = signal_of(x);
    check_block(self, xs);
    if (!y) {
        if (self.try_append(xs, nullptr)) return;
        interpreter_lock_released unlocked;
        blas_guard::call in_flight;
        self.push(xs, nullptr);
        return;
    }
    const auto ys = signal_of(*y);
    if (ys.channels != xs.channels || ys.length != xs.length) throw std::invalid_argument(kernel_messages::shape_mismatch);
    if (self.try_append(xs, &ys)) return;
    interpreter_lock_released unlocked;
    blas_guard::call in_flight;
    self.push(xs, &ys);
}

// One channel's samples, one axis: the common case of an acquisition loop, without a view.
template <class T>
void push_samples(estimator<T>& self, const nb::ndarray<const T, nb::ndim<1>, nb::device::cpu>& x) {
    if (self.config().kind == engine_detail::estimate_kind::cross || self.config().channels != 1)
        throw std::invalid_argument(kernel_messages::push_inputs);
    check_aligned(x.data());
    // a reversed view is the caller's to copy: the segments are read forwards
    if (x.shape(0) > 1 && x.stride(0) <= 0) throw std::invalid_argument(kernel_messages::push_forwards);
    const engine_detail::strided_signal<T> xs{x.data(), 1, x.shape(0), 0, static_cast<std::ptrdiff_t>(x.stride(0))};
    if (self.try_append(xs, nullptr)) return;
    interpreter_lock_released unlocked;
    blas_guard::call in_flight;
    self.push(xs, nullptr);
}

// (xx, yy, xy, counts): the sums, holds or medians as copies, None where the kind has none.
template <class T>
nb::tuple read(estimator<T>& self) {
    std::vector<double> xx, yy;
    std::vector<std::complex<double>> xy;
    std::vector<std::int64_t> counts;
    const std::size_t C = self.config().channels, nbins = self.nbins();
    const auto kind = self.config().kind;
    const bool automatic = self.config().auto_spectra || self.config().average != engine_detail::average_kind::mean;
    {
        interpreter_lock_released unlocked;
        blas_guard::call in_flight;
        self.read([&](const engine_detail::running_view& v, const std::int64_t* n) {
            if (kind != engine_detail::estimate_kind::matrix) xx.assign(v.xx, v.xx + C * nbins);
            if (kind == engine_detail::estimate_kind::cross && !automatic) xx.clear();
            if (kind == engine_detail::estimate_kind::cross && automatic) {
                yy.assign(v.yy, v.yy + C * nbins);
            }
            if (kind == engine_detail::estimate_kind::cross) xy.assign(v.xy, v.xy + C * nbins);
            if (kind == engine_detail::estimate_kind::matrix) xy.assign(v.xy, v.xy + C * C * nbins);
            counts.assign(n, n + C);
        });
    }
    nb::object oxx = nb::none(), oyy = nb::none(), oxy = nb::none();
    if (!xx.empty()) oxx = nb::cast(array_of(std::move(xx), {C, nbins}));
    if (!yy.empty()) oyy = nb::cast(array_of(std::move(yy), {C, nbins}));
    if (kind == engine_detail::estimate_kind::cross) oxy = nb::cast(array_of(std::move(xy), {C, nbins}));
    if (kind == engine_detail::estimate_kind::matrix) oxy = nb::cast(array_of(std::move(xy), {C, C, nbins}));
    return nb::make_tuple(oxx, oyy, oxy, nb::cast(array_of(std::move(counts), {C})));
}

// (xx, yy, xy, counts) of the columns completed since the last call: (columns, channels, nbins)
// each, None where the kind has none, and counts (columns, channels).
template <class T>
nb::tuple take_columns(estimator<T>& self) {
    engine_detail::running_columns done;
    {
        interpreter_lock_released unlocked;
        blas_guard::call in_flight;
        done = self.take_columns();
    }
    const std::size_t n = done.count, C = self.config().channels, nbins = self.nbins();
    const bool cross = self.config().kind == engine_detail::estimate_kind::cross;
    const bool automatic = !cross || self.config().auto_spectra || self.config().average != engine_detail::average_kind::mean;
    nb::object oxx = nb::none(), oyy = nb::none(), oxy = nb::none();
    if (automatic) oxx = nb::cast(array_of(std::move(done.xx), {n, C, nbins}));
    if (cross && automatic) oyy = nb::cast(array_of(std::move(done.yy), {n, C, nbins}));
    if (cross) oxy = nb::cast(array_of(std::move(done.xy), {n, C, nbins}));
    return nb::make_tuple(oxx, oyy, oxy, nb::cast(array_of(std::move(done.counts), {n, C})));
}

// (matrix, count): a matrix estimate's sums moved out, the estimator left empty (read, then reset).
template <class T>
nb::tuple take_matrix(estimator<T>& self) {
    engine_detail::zeroed_vector<std::complex<double>> xy;
    std::int64_t count;
    const std::size_t C = self.config().channels, nbins = self.nbins();
    {
        interpreter_lock_released unlocked;
        blas_guard::call in_flight;
        count = self.take_matrix(xy);
    }
    return nb::make_tuple(array_of(std::move(xy), {C, C, nbins}), count);
}

template <class T>
nb::tuple save(estimator<T>& self) {
    typename estimator<T>::saved_state s;
    {
        interpreter_lock_released unlocked;
        s = self.save();
    }
    nb::list store;
    for (auto& rows : s.store) {
        const std::size_t n = rows.size();
        store.append(array_of(std::move(rows), {n}));
    }
    const std::size_t nheld = s.held.size();
    const std::size_t nxx = s.xx.size(), nyy = s.yy.size(), nxy = s.xy.size(), nc = s.counts.size();
    return nb::make_tuple(array_of(std::move(s.held), {nheld}), s.held_count, s.skip, array_of(std::move(s.xx), {nxx}),
                          array_of(std::move(s.yy), {nyy}), array_of(std::move(s.xy), {nxy}),
                          array_of(std::move(s.counts), {nc}), store);
}

template <class U>
std::vector<U> vector_of(const nb::ndarray<const U, nb::ndim<1>, nb::c_contig, nb::device::cpu>& a) {
    return std::vector<U>(a.data(), a.data() + a.shape(0));
}

template <class T>
void restore(estimator<T>& self, const nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>& held,
             std::size_t held_count, std::size_t skip,
             const nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>& xx,
             const nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>& yy,
             const nb::ndarray<const std::complex<double>, nb::ndim<1>, nb::c_contig, nb::device::cpu>& xy,
             const nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>& counts,
             const std::vector<nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>& store) {
    typename estimator<T>::saved_state s;
    s.held = vector_of(held);
    s.held_count = held_count;
    s.skip = skip;
    s.xx = vector_of(xx);
    s.yy = vector_of(yy);
    s.xy = vector_of(xy);
    s.counts = vector_of(counts);
    for (const auto& rows : store) s.store.push_back(vector_of(rows));
    interpreter_lock_released unlocked;
    self.restore(s);
}

template <class T>
void bind_precision(nb::module_& m, const char* name) {
    nb::class_<estimator<T>>(m, name, class_doc)
        .def("__init__", &construct<T>, nb::arg("window").noconvert(), nb::arg("channels"), nb::arg("nfft"),
             nb::arg("step"), nb::arg("detrend"), nb::arg("kind"), nb::arg("average"), nb::arg("tau"),
             nb::arg("nan_omit"), nb::arg("workers"), nb::arg("planning") = 0, nb::arg("capacity") = 0,
             nb::arg("median_limit") = std::int64_t{1} << 30, nb::arg("auto_spectra") = true,
             nb::arg("columns") = 0)
        .def("push", &push<T>, nb::arg("x").noconvert(), nb::arg("y").noconvert().none() = nb::none(),
             "Append x (channels, n) (and y, for cross estimates) to the signal.")
        .def("push_samples", &push_samples<T>, nb::arg("x").noconvert(),
             "Append the samples x (n,) of a one-channel power estimate.")
        .def("flush", [](estimator<T>& self) {
            interpreter_lock_released unlocked;
            blas_guard::call in_flight;
            self.flush();
        }, "Sum every whole segment of the samples held.")
        .def("read", &read<T>, "(xx, yy, xy, counts) as copies: sums (mean), holds (exp, max, min) or medians.")
        .def("take_columns", &take_columns<T>,
             "(xx, yy, xy, counts) of the columns completed since the last call (columns mode): sums (mean)\n"
             "or medians, (columns, channels, nbins) each; counts (columns, channels).")
        .def("take_matrix", &take_matrix<T>,
             "(xy, count) of a matrix estimate, its sums handed over rather than copied; the estimator\n"
             "is left as after reset().")
        .def("reset", [](estimator<T>& self) {
            interpreter_lock_released unlocked;
            self.reset();
        }, "Forget every sample and sum.")
        .def("merge", [](estimator<T>& self, estimator<T>& other) {
            interpreter_lock_released unlocked;
            blas_guard::call in_flight;
            self.merge(other);
        }, nb::arg("other"), "Add the sums of an estimator that saw the segments after this one's.")
        .def("save", &save<T>, "The state as (held, held_count, skip, xx, yy, xy, counts, store).")
        .def("restore", &restore<T>, nb::arg("held").noconvert(), nb::arg("held_count"), nb::arg("skip"),
             nb::arg("xx").noconvert(), nb::arg("yy").noconvert(), nb::arg("xy").noconvert(),
             nb::arg("counts").noconvert(), nb::arg("store"), "Put back a state from save().")
        .def_prop_ro("count", [](estimator<T>& self) {
            interpreter_lock_released unlocked;
            return self.total_count();
        }, "Segments summed so far (the most of any channel).")
        .def_prop_ro("held", &estimator<T>::held, "Samples held per channel, not yet summed.")
        .def_prop_ro("capacity", [](const estimator<T>& self) { return self.config().capacity; },
                     "Samples per channel held before they are summed.")
        .def_prop_ro("nbins", &estimator<T>::nbins)
        .def_prop_ro("column_fill", &estimator<T>::column_fill, "Segments in the column being summed (columns mode).");
}

}  // namespace

void bind_running(nb::module_& m) {
    bind_precision<double>(m, "RunningEstimator64");
    bind_precision<float>(m, "RunningEstimator32");
}
