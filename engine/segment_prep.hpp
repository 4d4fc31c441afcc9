// One segment of a strided signal made ready for the transform: detrended, windowed and
// zero-padded into the FFT input, with a note of whether every sample was finite.
#ifndef AVGSPEC_ENGINE_SEGMENT_PREP_HPP
#define AVGSPEC_ENGINE_SEGMENT_PREP_HPP

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

namespace engine_detail {

// `channels` rows of `length` samples; strides in elements, either may be negative.
template <class T>
struct strided_signal {
    const T* data;
    std::size_t channels;
    std::size_t length;
    std::ptrdiff_t channel_stride;
    std::ptrdiff_t sample_stride;

    const T* channel(std::size_t c) const { return data + static_cast<std::ptrdiff_t>(c) * channel_stride; }
};

enum class detrend_kind : int { none = 0, constant = 1, linear = 2 };

// Segments s = 0, 1, ... cover [s*step, s*step + nperseg) of a signal of n samples.
inline std::size_t count_segments(std::size_t n, std::size_t nperseg, std::size_t step) {
    return n < nperseg ? 0 : (n - nperseg) / step + 1;
}

// What every segment of a call shares. The linear detrend fits a + b*t_j with the centred times
// t_j = j - (nperseg - 1)/2, for which the least-squares a is the mean and b = sum(t x) / sum(t t).
template <class T>
struct segment_shape {
    segment_shape(const T* window_, std::size_t nperseg_, std::size_t nfft_, detrend_kind detrend_)
        : window(window_), nperseg(nperseg_), nfft(nfft_), detrend(detrend_) {
        if (!std::is_same_v<T, double> && detrend != detrend_kind::none)
            wide_window.assign(window, window + nperseg);
        if (detrend != detrend_kind::linear) return;
        times.resize(nperseg);
        double norm = 0;
        for (std::size_t j = 0; j < nperseg; ++j) {
            times[j] = static_cast<double>(j) - 0.5 * static_cast<double>(nperseg - 1);
            norm += times[j] * times[j];
        }
        // One sample has no slope to fit.
        inv_norm = norm > 0 ? 1.0 / norm : 0.0;
    }

    const T* window;
    std::size_t nperseg;
    std::size_t nfft;
    detrend_kind detrend;
    std::vector<double> times;
    double inv_norm = 0;
    // A float window in double for the detrending loops, which form each value in double:
    // converted once here rather than at every sample of every segment.
    std::vector<double> wide_window;

    const double* window_in_double() const {
        if constexpr (std::is_same_v<T, double>) return window;
        return wide_window.data();
    }
};

// The sums over a segment run in `lanes` interleaved partial sums, added in lane order at the
// end: a fixed order that the compiler can still vectorise (a single running sum it may not
// reorder). A non-finite sample shows as x*0, which is NaN for NaN and +-inf and 0 otherwise.
constexpr std::size_t lanes = 8;

// The loops below are inlined into each instruction-set version of the segment loops
// (spectral_sums.hpp): left to the inliner, they stay out of line in the baseline build.
#define AVGSPEC_PREP_LOOP __attribute__((always_inline)) inline

template <class T>
AVGSPEC_PREP_LOOP double lane_total(const T* s) {
    double t = 0;
    for (std::size_t l = 0; l < lanes; ++l) t += s[l];
    return t;
}

struct unit_stride {
    std::ptrdiff_t operator()(std::size_t j) const { return static_cast<std::ptrdiff_t>(j); }
};
struct any_stride {
    std::ptrdiff_t stride;
    std::ptrdiff_t operator()(std::size_t j) const { return static_cast<std::ptrdiff_t>(j) * stride; }
};

// The lanes as two halves of four: gcc keeps them in registers of any instruction set (two
// ymm, four xmm) where it spilled an array of partial sums, or a vector of eight (wider than
// AVX2's registers), to the stack.
using lane_half = double __attribute__((vector_size(lanes / 2 * sizeof(double))));

struct lane_vector {
    lane_half lo, hi;
};

AVGSPEC_PREP_LOOP lane_vector operator+(const lane_vector& a, const lane_vector& b) { return {a.lo + b.lo, a.hi + b.hi}; }
AVGSPEC_PREP_LOOP lane_vector operator*(const lane_vector& a, const lane_vector& b) { return {a.lo * b.lo, a.hi * b.hi}; }
AVGSPEC_PREP_LOOP lane_vector operator*(const lane_vector& a, double b) { return {a.lo * b, a.hi * b}; }

// v = from[0 .. lanes-1], and back.
AVGSPEC_PREP_LOOP void fill(const double* from, lane_vector& v) {
    std::memcpy(&v.lo, from, sizeof v.lo);
    std::memcpy(&v.hi, from + lanes / 2, sizeof v.hi);
}
AVGSPEC_PREP_LOOP void spill(const lane_vector& v, double* to) {
    std::memcpy(to, &v.lo, sizeof v.lo);
    std::memcpy(to + lanes / 2, &v.hi, sizeof v.hi);
}

// v = samples j .. j+lanes-1 in double: two loads where they are contiguous.
template <class T, class At>
AVGSPEC_PREP_LOOP void load_lanes(const T* x, At at, std::size_t j, lane_vector& v) {
    double values[lanes];
    for (std::size_t l = 0; l < lanes; ++l) values[l] = static_cast<double>(x[at(j + l)]);
    fill(values, v);
}
AVGSPEC_PREP_LOOP void load_lanes(const double* x, unit_stride, std::size_t j, lane_vector& v) { fill(x + j, v); }
// Built element by element from float vectors, which gcc turns into one conversion per half.
AVGSPEC_PREP_LOOP void load_lanes(const float* x, unit_stride, std::size_t j, lane_vector& v) {
    typedef float quarter __attribute__((vector_size(lanes / 2 * sizeof(float))));
    quarter a, b;
    std::memcpy(&a, x + j, sizeof a);
    std::memcpy(&b, x + j + lanes / 2, sizeof b);
    v.lo = lane_half{a[0], a[1], a[2], a[3]};
    v.hi = lane_half{b[0], b[1], b[2], b[3]};
}

// Sum of the samples (for the mean) and the finiteness probe.
template <class T, class At>
AVGSPEC_PREP_LOOP void sum_samples(const T* x, At at, std::size_t n, double& sum, double& probe) {
    lane_vector sv = {}, zv = {};
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes) {
        lane_vector v{};
        load_lanes(x, at, j, v);
        sv = sv + v;
        zv = zv + v * 0.0;
    }
    double s[lanes], z[lanes];
    spill(sv, s);
    spill(zv, z);
    for (std::size_t l = 0; j < n; ++j, ++l) {
        const double v = x[at(j)];
        s[l] += v;
        z[l] += v * 0.0;
    }
    sum = lane_total(s);
    probe = lane_total(z);
}

// The same and sum(t_j x_j) for the slope.
template <class T, class At>
AVGSPEC_PREP_LOOP void sum_moments(const T* x, At at, const double* __restrict t, std::size_t n, double& sum,
                                   double& tsum, double& probe) {
    lane_vector sv = {}, mv = {}, zv = {};
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes) {
        lane_vector v{}, tv{};
        load_lanes(x, at, j, v);
        load_lanes(t, unit_stride{}, j, tv);
        sv = sv + v;
        mv = mv + tv * v;
        zv = zv + v * 0.0;
    }
    double s[lanes], m[lanes], z[lanes];
    spill(sv, s);
    spill(mv, m);
    spill(zv, z);
    for (std::size_t l = 0; j < n; ++j, ++l) {
        const double v = x[at(j)];
        s[l] += v;
        m[l] += t[j] * v;
        z[l] += v * 0.0;
    }
    sum = lane_total(s);
    tsum = lane_total(m);
    probe = lane_total(z);
}

// in[j] = x[j] * w[j] in T, probing as it goes (nothing else reads the samples). For float
// samples the product formed in float has the bits of the product formed in double and rounded
// to float (a product of two floats is exact in double), and a float vector holds twice as many
// values with no conversions on the way.
template <class T, class At>
AVGSPEC_PREP_LOOP double window_only(T* __restrict in, const T* x, At at, const T* __restrict w, std::size_t n) {
    T z[lanes] = {};
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes)
        for (std::size_t l = 0; l < lanes; ++l) {
            const T v = x[at(j + l)];
            in[j + l] = v * w[j + l];
            z[l] += v * T(0);
        }
    for (std::size_t l = 0; j < n; ++j, ++l) {
        const T v = x[at(j)];
        in[j] = v * w[j];
        z[l] += v * T(0);
    }
    return lane_total(z);
}

template <class T, class At>
AVGSPEC_PREP_LOOP bool prepare_segment_at(T* __restrict in, const T* x, At at, const segment_shape<T>& shape) {
    const std::size_t n = shape.nperseg;
    const T* __restrict w = shape.window;
    double probe = 0;
    switch (shape.detrend) {
        case detrend_kind::none:
            probe = window_only(in, x, at, w, n);
            break;
        case detrend_kind::constant: {
            double sum;
            sum_samples(x, at, n, sum, probe);
            const double mean = sum / static_cast<double>(n);
            const double* __restrict wd = shape.window_in_double();
            for (std::size_t j = 0; j < n; ++j) in[j] = static_cast<T>((static_cast<double>(x[at(j)]) - mean) * wd[j]);
            break;
        }
        case detrend_kind::linear: {
            double sum, tsum;
            const double* __restrict t = shape.times.data();
            sum_moments(x, at, t, n, sum, tsum, probe);
            const double mean = sum / static_cast<double>(n);
            const double slope = tsum * shape.inv_norm;
            const double* __restrict wd = shape.window_in_double();
            for (std::size_t j = 0; j < n; ++j)
                in[j] = static_cast<T>((static_cast<double>(x[at(j)]) - (mean + slope * t[j])) * wd[j]);
            break;
        }
    }
    for (std::size_t j = n; j < shape.nfft; ++j) in[j] = T(0);
    return probe == 0.0;
}

// Reads shape.nperseg samples x[0], x[stride], ... and writes shape.nfft values to in:
//   in[j] = T((x[j] - trend[j]) * w[j])  for j < nperseg, formed in double and rounded once,
//   in[j] = 0                             for nperseg <= j < nfft,
// with trend the segment's mean (constant), its least-squares line (linear) or 0 (none).
// Returns whether every sample read was finite.
template <class T>
AVGSPEC_PREP_LOOP bool prepare_segment(T* __restrict in, const T* x, std::ptrdiff_t stride, const segment_shape<T>& shape) {
    if (stride == 1) return prepare_segment_at(in, x, unit_stride{}, shape);
    return prepare_segment_at(in, x, any_stride{stride}, shape);
}

}  // namespace engine_detail

#endif
