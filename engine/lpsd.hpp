// Spectra on a logarithmic frequency axis (LPSD): for every frequency point its own segment
// length L, bin number m and segment shift, and the windowed DFT at that one frequency of every
// segment, summed as |X|^2 (and conj(X) Y for two signals) in double. Segments are never copied:
// each point forms its table c[l] = w[l] exp(-2 pi i m l / L) a chunk at a time and takes each
// chunk's dot product with every segment of a group where it lies in the signal; the segment's
// trend is taken off afterwards through the table's own sums (sum c, sum c t), exact algebra
// that saves a pass over each segment.
//
// A call sees a stretch of the signal, samples [origin, origin + length) of it: a segment inside
// the stretch is finished there; one that runs over either end leaves its partial dot products
// (an "open" segment) for the caller to add to the other stretches' and close with lpsd_close,
// so a signal in chunks gets the sums of the signal in one piece, and no samples are carried.
#ifndef AVGSPEC_ENGINE_LPSD_HPP
#define AVGSPEC_ENGINE_LPSD_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "isa_dispatch.hpp"
#include "segment_prep.hpp"
#include "thread_pool.hpp"

namespace engine_detail {

// One frequency point: segment k covers [floor(k * shift + 0.5), ... + length) for k < segments.
struct lpsd_point {
    std::size_t length;
    double bin;
    double shift;
    std::size_t segments;
};

inline std::size_t lpsd_segment_start(const lpsd_point& p, std::size_t k) {
    return static_cast<std::size_t>(std::floor(static_cast<double>(k) * p.shift + 0.5));
}

// The segments of a point that a stretch [origin, origin + length) touches, [lo, hi), of which
// [in_lo, in_hi) lie inside it; the others are open. Starts never decrease with k, so each bound
// is a binary search. open_at: where the point's open segments go among the call's.
struct lpsd_range {
    std::size_t lo, in_lo, in_hi, hi;
    std::size_t open_at;
    std::size_t open() const { return (in_lo - lo) + (hi - in_hi); }
};

template <class Pred>
std::size_t first_segment_where(const lpsd_point& p, Pred pred) {
    std::size_t a = 0, b = p.segments;
    while (a < b) {
        const std::size_t k = a + (b - a) / 2;
        if (pred(lpsd_segment_start(p, k))) b = k; else a = k + 1;
    }
    return a;
}

inline lpsd_range lpsd_range_of(const lpsd_point& p, std::size_t origin, std::size_t length) {
    const std::size_t end = origin + length, L = p.length;
    lpsd_range r{};
    r.lo = first_segment_where(p, [&](std::size_t s) { return s + L > origin; });
    r.hi = first_segment_where(p, [&](std::size_t s) { return s >= end; });
    r.in_lo = std::max(r.lo, std::min(r.hi, first_segment_where(p, [&](std::size_t s) { return s >= origin; })));
    r.in_hi = std::max(r.in_lo, std::min(r.hi, first_segment_where(p, [&](std::size_t s) { return s + L > end; })));
    return r;
}

// Every point's range, and the open segments of all of them (the size of lpsd_open's arrays).
inline std::size_t lpsd_ranges(const lpsd_point* pts, std::size_t points, std::size_t origin, std::size_t length,
                               std::vector<lpsd_range>& out) {
    out.resize(points);
    std::size_t open = 0;
    for (std::size_t i = 0; i < points; ++i) {
        out[i] = lpsd_range_of(pts[i], origin, length);
        out[i].open_at = open;
        open += out[i].open();
    }
    return open;
}

// The window of each point: either a cosine sum w[l] = sum_k coef[k] cos(2 pi k l / M), M = L
// (periodic) or L - 1 (symmetric), formed here; or point p's own L values at values + offsets[p].
struct lpsd_window {
    const double* coef = nullptr;
    std::size_t terms = 0;
    bool symmetric = false;
    const double* values = nullptr;
    const std::int64_t* offsets = nullptr;
};

// Where the sums go, rows of `points` values per channel. window_sums: per point sum(w),
// sum(w^2) and then sum_n w[n] w[n + s_i] for the starts s_i of segments i = 1 .. lags (0 once
// s_i >= L, or for a segment the point does not have), for the equivalent degrees of freedom.
struct lpsd_targets {
    double* xx;            // sum |X|^2
    double* yy;            // null, or sum |Y|^2
    double* xy;            // null, or sum conj(X) Y, interleaved
    std::int64_t* counts;  // segments summed
    double* window_sums;   // null, or (points, 2 + lags)
    std::size_t lags;
    double* table_sums = nullptr;  // null, or (points, 4): sum c and sum c t, re and im
};

// The open segments of a call, in point order and then segment order: point index, segment k,
// the samples of it the stretch held, and its partial sums (channels, per) with per = 4 for x
// (sum c_re x, sum c_im x, sum x, sum l x) or 8 for x and then y.
struct lpsd_open {
    std::int64_t* point;
    std::int64_t* segment;
    std::int64_t* covered;
    double* acc;
};

// ---- the coefficient table --------------------------------------------------------------------
// exp(i a l) for l < n in runs of `seed_run`: each run starts from an exact cos/sin of a * l0 and
// multiplies by the exact powers exp(i a j), j < seed_run, so no error is carried from run to run.
constexpr std::size_t seed_run = 256;
constexpr double two_pi = 6.283185307179586476925286766559;

#define AVGSPEC_LPSD_LOOP __attribute__((always_inline)) inline

// Cosine sums of up to this many terms are formed in the kernel.
constexpr std::size_t max_window_terms = 16;

// exp(i a j) for j < n (n <= seed_run), each from its own cos and sin.
inline void phasor_powers(double a, std::size_t n, double* re, double* im) {
    for (std::size_t j = 0; j < n; ++j) {
        re[j] = std::cos(a * static_cast<double>(j));
        im[j] = std::sin(a * static_cast<double>(j));
    }
}

struct lpsd_workspace {
    std::vector<double> powers;  // seed_run cos, then sin, for the point's phasor and per window term
    std::vector<double> acc;     // per segment of a group: re, im, sum, sum l*x (x, then y)
    std::vector<std::ptrdiff_t> start;  // per segment of a group: its start in the stretch
    std::vector<std::size_t> from, to;  // and the part of it [from, to) the stretch holds
};

// The table's sums: for the trend (sum c, sum c t with t = l - (L - 1)/2) and for the scale.
struct table_sums {
    double c0_re, c0_im;
    double c1_re, c1_im;
    double s1, s2;  // sum w, sum w^2
};

template <class F>
AVGSPEC_LPSD_LOOP void lanes_of(double* out, F&& f) {
    for (std::size_t l = 0; l < lanes; ++l) out[l] = f(l);
}

// One point's window, run by run: the caller's values, or the cosine sum formed from exact seeds
// and the powers of each term's angle (kept in the workspace), so no window of L values is stored.
struct window_runs {
    const double* values = nullptr;
    const double* coef = nullptr;
    std::size_t terms = 0;
    double angle[max_window_terms] = {};
    const double* powers = nullptr;
    std::size_t modulus = 1;  // M
    double base = 0;          // 2 pi / M

    window_runs(const lpsd_window& win, std::size_t index, std::size_t L, lpsd_workspace& ws) {
        if (win.values) {
            values = win.values + win.offsets[index];
            return;
        }
        coef = win.coef;
        terms = win.terms;
        const std::size_t M = win.symmetric ? L - 1 : L;
        // a symmetric window of one sample is its constant term, as scipy's is
        if (M == 0) terms = 1;
        modulus = std::max<std::size_t>(M, 1);
        base = two_pi / static_cast<double>(modulus);
        const std::size_t n = std::min(seed_run, L);
        for (std::size_t k = 1; k < terms; ++k) {
            angle[k] = two_pi * static_cast<double>(k) / static_cast<double>(M);
            double* re = ws.powers.data() + 2 * seed_run * k;
            phasor_powers(angle[k], n, re, re + seed_run);
        }
        powers = ws.powers.data();
    }

    // w[l0 .. l0 + n) (n <= seed_run), into out or, for the caller's values, in place.
    AVGSPEC_LPSD_LOOP const double* run(std::size_t l0, std::size_t n, double* __restrict out) const {
        if (values) return values + l0;
        for (std::size_t j = 0; j < n; ++j) out[j] = coef[0];
        for (std::size_t k = 1; k < terms; ++k) {
            // k l0 mod M is exact, so the seed's argument stays below 2 pi
            const double q = static_cast<double>((k * l0) % modulus) * base;
            const double sr = std::cos(q), si = std::sin(q);
            const double* __restrict re = powers + 2 * seed_run * k;
            const double* __restrict im = re + seed_run;
            const double b = coef[k];
            for (std::size_t j = 0; j < n; ++j) out[j] += b * (sr * re[j] - si * im[j]);
        }
        return out;
    }
};


// ---- the coefficient table, a chunk at a time ----------------------------------------------------
// c = w exp(-i theta l) for l in [l0, l0 + n), n a multiple of seed_run but at the end, into
// cr[0 .. n), ci[0 .. n); with `sums`, the table's sums are added to it. A long point's table is
// never stored whole: writing and reading it back would cost more memory traffic than the signal.
constexpr std::size_t table_chunk = 2048;

struct point_phasor {
    double theta;   // 2 pi bin / L
    double bin;
    double length;  // L
    double base;    // 2 pi / L
    const double* re;
    const double* im;
};

AVGSPEC_LPSD_LOOP void build_chunk(const window_runs& wr, const point_phasor& ph, std::size_t L, std::size_t l0,
                                   std::size_t n, double* __restrict cr, double* __restrict ci, table_sums* sums) {
    alignas(64) double wbuf[seed_run];
    double tl[lanes];
    const double h = 0.5 * static_cast<double>(L - 1);
    lane_vector a{}, b{}, at{}, bt{}, s1{}, s2{};
    constexpr double w = static_cast<double>(lanes);
    const lane_vector step = {{w, w, w, w}, {w, w, w, w}};
    for (std::size_t q0 = 0; q0 < n; q0 += seed_run) {
        const std::size_t l = l0 + q0;
        // bin * l reduced modulo L first: the seed's argument stays below 2 pi
        const double cycles = ph.bin * static_cast<double>(l);
        const double q = (cycles - ph.length * std::floor(cycles / ph.length)) * ph.base;
        const double sr = std::cos(q), si = std::sin(q);
        const std::size_t m = std::min(seed_run, n - q0);
        const double* __restrict v = wr.run(l, m, wbuf);
        double* __restrict r = cr + q0;
        double* __restrict i = ci + q0;
        for (std::size_t j = 0; j < m; ++j) {
            r[j] = v[j] * (sr * ph.re[j] - si * ph.im[j]);
            i[j] = -(v[j] * (sr * ph.im[j] + si * ph.re[j]));
        }
        if (!sums) continue;
        lanes_of(tl, [&](std::size_t k) { return static_cast<double>(l + k) - h; });
        lane_vector tv;
        fill(tl, tv);
        std::size_t j = 0;
        for (; j + lanes <= m; j += lanes, tv = tv + step) {
            lane_vector rv, iv, wv;
            fill(r + j, rv);
            fill(i + j, iv);
            fill(v + j, wv);
            a = a + rv;
            b = b + iv;
            at = at + rv * tv;
            bt = bt + iv * tv;
            s1 = s1 + wv;
            s2 = s2 + wv * wv;
        }
        for (; j < m; ++j) {  // only at the end of the table
            const double t = static_cast<double>(l + j) - h;
            sums->c0_re += r[j];
            sums->c0_im += i[j];
            sums->c1_re += r[j] * t;
            sums->c1_im += i[j] * t;
            sums->s1 += v[j];
            sums->s2 += v[j] * v[j];
        }
    }
    if (!sums) return;
    double out[6][lanes];
    spill(a, out[0]);
    spill(b, out[1]);
    spill(at, out[2]);
    spill(bt, out[3]);
    spill(s1, out[4]);
    spill(s2, out[5]);
    sums->c0_re += lane_total(out[0]);
    sums->c0_im += lane_total(out[1]);
    sums->c1_re += lane_total(out[2]);
    sums->c1_im += lane_total(out[3]);
    sums->s1 += lane_total(out[4]);
    sums->s2 += lane_total(out[5]);
}

// sum_l w[l] w[l + s], the window formed run by run at both places.
AVGSPEC_LPSD_LOOP double lag_product(const window_runs& wr, std::size_t L, std::size_t s) {
    if (s >= L) return 0.0;
    const std::size_t n = L - s;
    alignas(64) double ubuf[seed_run], vbuf[seed_run];
    lane_vector acc{};
    double r = 0;
    for (std::size_t l0 = 0; l0 < n; l0 += seed_run) {
        const std::size_t m = std::min(seed_run, n - l0);
        const double* u = wr.run(l0, m, ubuf);
        const double* v = wr.run(l0 + s, m, vbuf);
        std::size_t j = 0;
        for (; j + lanes <= m; j += lanes) {
            lane_vector uv, vv;
            fill(u + j, uv);
            fill(v + j, vv);
            acc = acc + uv * vv;
        }
        for (; j < m; ++j) r += u[j] * v[j];
    }
    double o[lanes];
    spill(acc, o);
    return r + lane_total(o);
}

// ---- the dot products -------------------------------------------------------------------------
// out += (sum c_re x, sum c_im x, sum x, sum l x) over l in [l0, l0 + n), the table's values
// from l0 at cr[0 ..), x[l] at x + at(l - l0).
template <bool Linear, class T, class At>
AVGSPEC_LPSD_LOOP void lpsd_dot(const double* __restrict cr, const double* __restrict ci, const T* x, At at,
                                std::size_t l0, std::size_t n, double* out) {
    lane_vector re{}, im{}, sum{}, lsum{}, idx{};
    if constexpr (Linear) {
        double first[lanes];
        lanes_of(first, [&](std::size_t l) { return static_cast<double>(l0 + l); });
        fill(first, idx);
    }
    constexpr double w = static_cast<double>(lanes);
    const lane_vector step = {{w, w, w, w}, {w, w, w, w}};
    std::size_t j = 0;
    for (; j + lanes <= n; j += lanes) {
        double xs[lanes];
        for (std::size_t l = 0; l < lanes; ++l) xs[l] = static_cast<double>(x[at(j + l)]);
        lane_vector xv, a, b;
        fill(xs, xv);
        fill(cr + j, a);
        fill(ci + j, b);
        re = re + a * xv;
        im = im + b * xv;
        sum = sum + xv;
        if constexpr (Linear) {
            lsum = lsum + idx * xv;
            idx = idx + step;
        }
    }
    double r[lanes], i[lanes], s[lanes], t[lanes];
    spill(re, r);
    spill(im, i);
    spill(sum, s);
    spill(lsum, t);
    double tr = lane_total(r), ti = lane_total(i), ts = lane_total(s), tt = lane_total(t);
    for (; j < n; ++j) {
        const double v = static_cast<double>(x[at(j)]);
        tr += cr[j] * v;
        ti += ci[j] * v;
        ts += v;
        if constexpr (Linear) tt += static_cast<double>(l0 + j) * v;
    }
    out[0] += tr;
    out[1] += ti;
    out[2] += ts;
    out[3] += tt;
}

// X of one segment from its sums: the trend a + b t (t = l - (L - 1)/2) taken off through the
// table's sums, a the mean and b = sum(t x) / sum(t^2).
struct segment_dft {
    double re, im;
    bool finite;
};

AVGSPEC_LPSD_LOOP segment_dft finish_segment(const double* acc, std::size_t L, detrend_kind detrend,
                                             const table_sums& ts, double inv_tt) {
    segment_dft d{acc[0], acc[1], std::isfinite(acc[2])};
    if (detrend == detrend_kind::none) return d;
    const double n = static_cast<double>(L);
    const double mean = acc[2] / n;
    d.re -= mean * ts.c0_re;
    d.im -= mean * ts.c0_im;
    if (detrend == detrend_kind::linear) {
        const double b = (acc[3] - 0.5 * (n - 1) * acc[2]) * inv_tt;
        d.re -= b * ts.c1_re;
        d.im -= b * ts.c1_im;
    }
    return d;
}

// ---- one point, every channel -----------------------------------------------------------------
// The segments are taken in groups, and each group over the table in chunks that stay in the
// first-level cache while every segment of the group (of x, and of y) passes: the table is formed
// once per group, and a group holds at least 64 segments and about 2^16 products per signal.
// Only the table chunks the group's part of the stretch needs are formed, so a stretch much
// shorter than a segment costs its own samples, not the segment's.
struct point_rows {
    double xx = 0, yy = 0, xy_re = 0, xy_im = 0;
    std::int64_t used = 0;
};

// What a point's call shares across channels: the stretch, the point's range in it, and its
// table's sums, formed by the first group that holds a whole segment.
struct point_call {
    std::size_t origin, length;
    lpsd_range range;
    table_sums ts{0, 0, 0, 0, 0, 0};
    bool have_ts = false;
};

// segment k of a finished one-signal or two-signal point, added to the rows
AVGSPEC_LPSD_LOOP void add_segment(point_rows& out, const double* ax, const double* ay, std::size_t L,
                                   detrend_kind detrend, bool nan_omit, const table_sums& ts, double inv_tt) {
    const segment_dft X = finish_segment(ax, L, detrend, ts, inv_tt);
    if (!ay) {
        if (nan_omit && !X.finite) return;
        out.xx += X.re * X.re + X.im * X.im;
        ++out.used;
        return;
    }
    const segment_dft Y = finish_segment(ay, L, detrend, ts, inv_tt);
    if (nan_omit && !(X.finite && Y.finite)) return;
    out.xx += X.re * X.re + X.im * X.im;
    out.yy += Y.re * Y.re + Y.im * Y.im;
    out.xy_re += X.re * Y.re + X.im * Y.im;  // conj(X) Y
    out.xy_im += X.re * Y.im - X.im * Y.re;
    ++out.used;
}

// 1 / sum t^2 of a segment of L samples; one sample has no slope to fit
inline double inverse_tt(std::size_t L) {
    const double n = static_cast<double>(L);
    const double tt = n * (n * n - 1.0) / 12.0;
    return tt > 0 ? 1.0 / tt : 0.0;
}

// `open_acc`: null, or where this channel's open segments' sums go (stride channels * per).
template <bool Linear, class T, class At>
AVGSPEC_LPSD_LOOP point_rows lpsd_channel(const window_runs& wr, const point_phasor& ph, const lpsd_point& p,
                                          const T* x, const T* y, At at, detrend_kind detrend, bool nan_omit,
                                          point_call& call, double* open_acc, std::size_t open_stride,
                                          lpsd_workspace& ws) {
    const std::size_t L = p.length;
    const lpsd_range& rg = call.range;
    const std::size_t group = std::max<std::size_t>(64, (std::size_t{1} << 16) / L);
    const std::size_t per = y ? 8 : 4;
    if (ws.acc.size() < group * per) ws.acc.resize(group * per);
    if (ws.start.size() < group) {
        ws.start.resize(group);
        ws.from.resize(group);
        ws.to.resize(group);
    }
    alignas(64) double cr[table_chunk], ci[table_chunk];
    const double inv_tt = inverse_tt(L);
    const auto held = static_cast<std::ptrdiff_t>(call.length);
    point_rows out;
    for (std::size_t k0 = rg.lo; k0 < rg.hi; k0 += group) {
        const std::size_t nk = std::min(group, rg.hi - k0);
        double* ax = ws.acc.data();
        double* ay = ax + 4 * group;
        std::fill(ws.acc.begin(), ws.acc.begin() + group * per, 0.0);
        std::size_t lo = L, hi = 0;
        bool whole = false;
        for (std::size_t k = 0; k < nk; ++k) {
            const auto r = static_cast<std::ptrdiff_t>(lpsd_segment_start(p, k0 + k)) -
                           static_cast<std::ptrdiff_t>(call.origin);
            ws.start[k] = r;
            ws.from[k] = r < 0 ? static_cast<std::size_t>(-r) : 0;
            ws.to[k] = std::min<std::size_t>(L, static_cast<std::size_t>(held - r));
            lo = std::min(lo, ws.from[k]);
            hi = std::max(hi, ws.to[k]);
            whole = whole || (ws.from[k] == 0 && ws.to[k] == L);
        }
        // a whole segment means every table chunk is formed: the table's sums come with them
        table_sums* sums = whole && !call.have_ts ? &call.ts : nullptr;
        for (std::size_t l0 = lo / table_chunk * table_chunk; l0 < hi; l0 += table_chunk) {
            const std::size_t m = std::min(table_chunk, L - l0);
            // segments cut by both ends of the stretch may leave table chunks no segment reads
            bool read = sums != nullptr;
            for (std::size_t k = 0; k < nk && !read; ++k) read = ws.from[k] < l0 + m && ws.to[k] > l0;
            if (!read) continue;
            build_chunk(wr, ph, L, l0, m, cr, ci, sums);
            for (std::size_t k = 0; k < nk; ++k) {
                const std::size_t a = std::max(l0, ws.from[k]), b = std::min(l0 + m, ws.to[k]);
                if (a >= b) continue;
                const auto s = static_cast<std::size_t>(ws.start[k] + static_cast<std::ptrdiff_t>(a));
                lpsd_dot<Linear>(cr + (a - l0), ci + (a - l0), x + at(s), at, a, b - a, ax + 4 * k);
                if (y) lpsd_dot<Linear>(cr + (a - l0), ci + (a - l0), y + at(s), at, a, b - a, ay + 4 * k);
            }
        }
        if (sums) call.have_ts = true;
        for (std::size_t k = 0; k < nk; ++k) {
            const std::size_t seg = k0 + k;
            if (seg >= rg.in_lo && seg < rg.in_hi) {
                add_segment(out, ax + 4 * k, y ? ay + 4 * k : nullptr, L, detrend, nan_omit, call.ts, inv_tt);
                continue;
            }
            if (!open_acc) continue;
            const std::size_t slot = seg < rg.in_lo ? seg - rg.lo : (rg.in_lo - rg.lo) + (seg - rg.in_hi);
            double* dst = open_acc + slot * open_stride;
            std::copy(ax + 4 * k, ax + 4 * k + 4, dst);
            if (y) std::copy(ay + 4 * k, ay + 4 * k + 4, dst + 4);
        }
    }
    return out;
}

template <class T>
AVGSPEC_LPSD_LOOP void lpsd_point_on(const strided_signal<T>& x, const strided_signal<T>* y, std::size_t origin,
                                     const lpsd_point& p, const lpsd_range& range, std::size_t index,
                                     std::size_t points, const lpsd_window& win, detrend_kind detrend,
                                     bool nan_omit, const lpsd_targets& to, const lpsd_open* open,
                                     lpsd_workspace& ws) {
    const std::size_t L = p.length;
    if (range.lo == range.hi && !to.window_sums && !to.table_sums) {  // the stretch misses the point
        for (std::size_t c = 0; c < x.channels; ++c) {
            const std::size_t at = c * points + index;
            to.xx[at] = 0;
            if (to.yy) to.yy[at] = 0;
            if (to.xy) to.xy[2 * at] = to.xy[2 * at + 1] = 0;
            to.counts[at] = 0;
        }
        return;
    }
    ws.powers.resize(2 * seed_run * std::max<std::size_t>(win.terms, 1));
    const window_runs wr(win, index, L, ws);
    point_phasor ph{two_pi * p.bin / static_cast<double>(L), p.bin, static_cast<double>(L), two_pi / static_cast<double>(L),
                    ws.powers.data(), ws.powers.data() + seed_run};
    phasor_powers(ph.theta, std::min(seed_run, L), ws.powers.data(), ws.powers.data() + seed_run);

    point_call call{origin, x.length, range};
    const bool linear = detrend == detrend_kind::linear;
    const std::size_t per = y ? 8 : 4;
    const std::size_t stride = x.channels * per;
    for (std::size_t c = 0; c < x.channels; ++c) {
        const T* xc = x.channel(c);
        const T* yc = y ? y->channel(c) : nullptr;
        double* acc = open ? open->acc + range.open_at * stride + c * per : nullptr;
        point_rows r;
        if (x.sample_stride == 1 && (!y || y->sample_stride == 1)) {
            r = linear ? lpsd_channel<true>(wr, ph, p, xc, yc, unit_stride{}, detrend, nan_omit, call, acc, stride, ws)
                       : lpsd_channel<false>(wr, ph, p, xc, yc, unit_stride{}, detrend, nan_omit, call, acc, stride, ws);
        } else if (!y || y->sample_stride == x.sample_stride) {
            const any_stride at{x.sample_stride};
            r = linear ? lpsd_channel<true>(wr, ph, p, xc, yc, at, detrend, nan_omit, call, acc, stride, ws)
                       : lpsd_channel<false>(wr, ph, p, xc, yc, at, detrend, nan_omit, call, acc, stride, ws);
        } else {
            throw std::invalid_argument("x and y must have the same sample stride");
        }
        const std::size_t at = c * points + index;
        to.xx[at] = r.xx;
        if (to.yy) to.yy[at] = r.yy;
        if (to.xy) {
            to.xy[2 * at] = r.xy_re;
            to.xy[2 * at + 1] = r.xy_im;
        }
        to.counts[at] = r.used;
    }
    if (open) {
        const auto held = static_cast<std::ptrdiff_t>(x.length);
        for (std::size_t k = range.lo, slot = range.open_at; k < range.hi; ++k) {
            if (k >= range.in_lo && k < range.in_hi) continue;
            const auto r = static_cast<std::ptrdiff_t>(lpsd_segment_start(p, k)) - static_cast<std::ptrdiff_t>(origin);
            const std::ptrdiff_t from = std::max<std::ptrdiff_t>(r, 0), end = std::min<std::ptrdiff_t>(r + L, held);
            open->point[slot] = static_cast<std::int64_t>(index);
            open->segment[slot] = static_cast<std::int64_t>(k);
            open->covered[slot] = end - from;
            ++slot;
        }
    }
    if (!to.window_sums && !to.table_sums) return;
    if (!call.have_ts) {  // no whole segment here (or no channel): the table's sums are still wanted
        alignas(64) double cr[table_chunk], ci[table_chunk];
        for (std::size_t l0 = 0; l0 < L; l0 += table_chunk)
            build_chunk(wr, ph, L, l0, std::min(table_chunk, L - l0), cr, ci, &call.ts);
    }
    if (to.table_sums) {
        double* t = to.table_sums + 4 * index;
        t[0] = call.ts.c0_re;
        t[1] = call.ts.c0_im;
        t[2] = call.ts.c1_re;
        t[3] = call.ts.c1_im;
    }
    if (!to.window_sums) return;
    double* sums = to.window_sums + index * (2 + to.lags);
    sums[0] = call.ts.s1;
    sums[1] = call.ts.s2;
    // only segments that exist enter the degrees of freedom
    for (std::size_t i = 1; i <= to.lags; ++i)
        sums[1 + i] = i < p.segments ? lag_product(wr, L, lpsd_segment_start(p, i)) : 0.0;
}

// One version of a point's work per instruction set (isa_dispatch.hpp), and the dispatcher.
#define AVGSPEC_POINT_PARAMS                                                                               \
    const strided_signal<T>&x, const strided_signal<T>*y, std::size_t origin, const lpsd_point &p,         \
        const lpsd_range &range, std::size_t index, std::size_t points, const lpsd_window &win,            \
        detrend_kind detrend, bool nan_omit, const lpsd_targets &to, const lpsd_open *open, lpsd_workspace &ws
#define AVGSPEC_POINT_ARGS x, y, origin, p, range, index, points, win, detrend, nan_omit, to, open, ws
#define AVGSPEC_LPSD_VERSION(attributes, suffix)                                    \
    template <class T>                                                              \
    __attribute__(attributes) void lpsd_work_##suffix(AVGSPEC_POINT_PARAMS) {      \
        lpsd_point_on(AVGSPEC_POINT_ARGS);                                          \
    }
AVGSPEC_LPSD_VERSION((flatten), baseline)
#if AVGSPEC_ISA_CLONES
AVGSPEC_LPSD_VERSION((target("avx2"), flatten), avx2)
AVGSPEC_LPSD_VERSION((target("avx512f"), flatten), avx512)
#endif

template <class T>
void lpsd_one_point(AVGSPEC_POINT_PARAMS) {
#if AVGSPEC_ISA_CLONES
    switch (kernel_isa()) {
        case isa_level::avx512: return lpsd_work_avx512(AVGSPEC_POINT_ARGS);
        case isa_level::avx2: return lpsd_work_avx2(AVGSPEC_POINT_ARGS);
        default: break;
    }
#endif
    lpsd_work_baseline(AVGSPEC_POINT_ARGS);
}
#undef AVGSPEC_LPSD_LOOP
#undef AVGSPEC_LPSD_VERSION
#undef AVGSPEC_POINT_PARAMS
#undef AVGSPEC_POINT_ARGS

// Every point of `pts` over the stretch x of samples [origin, origin + x.length), spread over up
// to `threads` threads of the process's pool, which claim them one at a time (points differ in
// cost). `ranges` from lpsd_ranges for this stretch; the open segments go to `open` (null: they
// are left out). Memory per thread: a few kilobytes and the accumulators of one group of segments.
template <class T>
void lpsd_stretch_sum(const strided_signal<T>& x, const strided_signal<T>* y, std::size_t origin,
                      const lpsd_point* pts, const lpsd_range* ranges, std::size_t points, const lpsd_window& win,
                      detrend_kind detrend, bool nan_omit, std::size_t threads, const lpsd_targets& to,
                      const lpsd_open* open) {
    threads = std::max<std::size_t>(1, std::min(threads, points));
    std::vector<lpsd_workspace> spaces(threads);
    pool_for_stretches(points, points, threads, [&](std::size_t, std::size_t begin, std::size_t end, std::size_t slot) {
        for (std::size_t i = begin; i < end; ++i)
            lpsd_one_point(x, y, origin, pts[i], ranges[i], i, points, win, detrend, nan_omit, to, open, spaces[slot]);
    });
}

// The whole signal in one stretch: every segment inside it.
template <class T>
void lpsd_sum(const strided_signal<T>& x, const strided_signal<T>* y, const lpsd_point* pts, std::size_t points,
              const lpsd_window& win, detrend_kind detrend, bool nan_omit, std::size_t threads,
              const lpsd_targets& to) {
    std::vector<lpsd_range> ranges;
    lpsd_ranges(pts, points, 0, x.length, ranges);
    lpsd_stretch_sum(x, y, 0, pts, ranges.data(), points, win, detrend, nan_omit, threads, to, nullptr);
}

// Open segments made whole: entry i, of point[i] with the sums acc[i] (channels, per) added
// over every stretch, finished as lpsd_sum finishes a segment and added to the rows of `to`
// (xx, yy, xy and counts; not overwritten). table_sums (points, 4) as lpsd_stretch_sum gives them.
inline void lpsd_close(const std::int64_t* point, const double* acc, std::size_t entries, std::size_t channels,
                       bool two, const lpsd_point* pts, std::size_t points, const double* table,
                       detrend_kind detrend, bool nan_omit, const lpsd_targets& to) {
    const std::size_t per = two ? 8 : 4;
    for (std::size_t i = 0; i < entries; ++i) {
        const auto p = static_cast<std::size_t>(point[i]);
        const double* t = table + 4 * p;
        const table_sums ts{t[0], t[1], t[2], t[3], 0, 0};
        const double inv_tt = inverse_tt(pts[p].length);
        for (std::size_t c = 0; c < channels; ++c) {
            const double* a = acc + (i * channels + c) * per;
            point_rows r;
            add_segment(r, a, two ? a + 4 : nullptr, pts[p].length, detrend, nan_omit, ts, inv_tt);
            const std::size_t at = c * points + p;
            to.xx[at] += r.xx;
            if (to.yy) to.yy[at] += r.yy;
            if (to.xy) {
                to.xy[2 * at] += r.xy_re;
                to.xy[2 * at + 1] += r.xy_im;
            }
            to.counts[at] += r.used;
        }
    }
}

}  // namespace engine_detail

#endif
