// lpsd_sum against the DFT at each point's bin of every detrended, windowed segment in long
// double; the cosine-sum window against its values; threads against one worker; strided
// channels; segments left out under nan_omit; stretches of the signal added up.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <utility>
#include <random>
#include <vector>

#include "lpsd.hpp"
#include "oracle.hpp"

using engine_detail::detrend_kind;
using engine_detail::lpsd_point;
using engine_detail::lpsd_targets;
using engine_detail::lpsd_window;
using engine_detail::strided_signal;

namespace {

// Points with short and long segments (longer than a table chunk), fractional bins and shifts.
std::vector<lpsd_point> test_points() {
    // Each segment fits in the 8000 samples the tests use: the furthest end is 7500, from segment
    // 1 of the 5000-sample point (2500 + 5000). The oracle reads without a bounds check, so a
    // longer point here needs a longer signal.
    return {{64, 3.25, 32.0, 9}, {5000, 1.5, 2500.0, 2}, {300, 17.0, 75.0, 20},
            {2049, 40.7, 1024.5, 3}, {1, 0.0, 1.0, 7}, {10, 4.9, 10.0, 30}};
}

std::vector<double> hann_values(std::size_t L) {
    std::vector<double> w(L);
    const ld two_pi = 2 * std::acos(ld(-1));
    // Dividing by L, not L - 1, makes the window periodic: L = 4 gives 0, 0.5, 1, 0.5. L = 1 gives
    // a single 0, so both window sums of that point are 0 too.
    for (std::size_t l = 0; l < L; ++l) w[l] = double(0.5L - 0.5L * std::cos(two_pi * ld(l) / ld(L)));
    return w;
}

// X of segment k of point p, the trend taken off in long double first.
template <class T>
cld oracle_dft(const T* x, std::ptrdiff_t stride, const lpsd_point& p, std::size_t k, const std::vector<double>& w,
               detrend_kind detrend) {
    const std::size_t L = p.length;
    // The start comes from the engine's own rule, so a fractional shift such as 1024.5 lands on
    // the same sample in the oracle and in the engine.
    const std::size_t s = engine_detail::lpsd_segment_start(p, k);
    std::vector<ld> v(L);
    for (std::size_t l = 0; l < L; ++l) v[l] = ld(x[std::ptrdiff_t(s + l) * stride]);
    if (detrend != detrend_kind::none) {
        ld mean = 0, tx = 0, tt = 0;
        for (ld a : v) mean += a;
        mean /= ld(L);
        for (std::size_t l = 0; l < L; ++l) {
            // Positions are centred to sum to 0, which keeps the slope tx / tt independent of the
            // mean. For L = 4 they are -1.5, -0.5, 0.5, 1.5 and tt is 5.
            const ld t = ld(l) - ld(L - 1) / 2;
            tx += t * v[l];
            tt += t * t;
        }
        // A single sample leaves tt at 0, and the slope is then 0 rather than 0 / 0. Constant
        // detrending also gets slope 0, so the loop below takes off the mean alone.
        const ld b = detrend == detrend_kind::linear && tt > 0 ? tx / tt : 0;
        for (std::size_t l = 0; l < L; ++l) v[l] -= mean + b * (ld(l) - ld(L - 1) / 2);
    }
    const ld two_pi = 2 * std::acos(ld(-1));
    cld sum = 0;
    for (std::size_t l = 0; l < L; ++l) {
        // The bin need not be whole, so the sum is written out directly: bin 3.25 of 64 samples
        // turns the phase by 2 pi * 3.25 / 64 per sample. Phase counts from the segment's own
        // start, not the signal's.
        const ld phase = -two_pi * ld(p.bin) * ld(l) / ld(L);
        sum += v[l] * ld(w[l]) * cld(std::cos(phase), std::sin(phase));
    }
    return sum;
}

template <class T>
struct signal_store {
    std::vector<T> data;
    // Points into data's buffer. Moving the store keeps that buffer, but the view of a copy would
    // still read the original's samples.
    strided_signal<T> view;
};

// Two channels, time strided by 2 (column-major).
template <class T>
signal_store<T> make_signal(std::size_t n, unsigned seed) {
    signal_store<T> s;
    s.data.resize(2 * n);
    std::mt19937 gen(seed);
    std::normal_distribution<double> d(0.0, 1.0);
    // The offset of 3 and the drift give detrending something to remove: over 8000 samples channel
    // 1 climbs by about 16 against noise of deviation 1, channel 0 by about 8.
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t c = 0; c < 2; ++c) s.data[2 * j + c] = T(d(gen) + 3.0 + 0.001 * double(j) * double(c + 1));
    // Neighbouring channels lie 1 element apart and neighbouring samples 2, so sample j of channel
    // c is data[2 * j + c].
    s.view = {s.data.data(), 2, n, 1, 2};
    return s;
}

// Zeroed buffers for one call, with the pointers to them in `to`. Spectra and counts are indexed
// channel * points + point, xy holds real and imaginary parts in pairs, and sums has 2 + lags
// values per point. A copy's `to` would still point at the original's buffers.
struct outputs {
    std::vector<double> xx, yy, xy, sums;
    std::vector<std::int64_t> counts;
    lpsd_targets to;
    outputs(std::size_t channels, std::size_t points, std::size_t lags, bool cross)
        : xx(channels * points), yy(cross ? channels * points : 0), xy(cross ? 2 * channels * points : 0),
          sums(points * (2 + lags)), counts(channels * points) {
        // Without a second signal the cross pointers are null, matching the empty yy and xy.
        to = {xx.data(), cross ? yy.data() : nullptr, cross ? xy.data() : nullptr, counts.data(), sums.data(), lags};
    }
};

template <class T>
class LpsdTest : public ::testing::Test {};
TYPED_TEST_SUITE(LpsdTest, Precisions);

TYPED_TEST(LpsdTest, MatchesTheDftOfEverySegment) {
    using T = TypeParam;
    const std::size_t n = 8000;
    const auto sig = make_signal<T>(n, 1);
    const auto pts = test_points();
    // Cosine-sum coefficients: 0.5 - 0.5 cos(2 pi l / L), the same window as hann_values.
    const double hann[2] = {0.5, -0.5};
    for (const detrend_kind detrend : {detrend_kind::none, detrend_kind::constant, detrend_kind::linear}) {
        lpsd_window win;
        win.coef = hann;
        win.terms = 2;
        outputs out(2, pts.size(), 2, true);
        // The signal is passed as its own partner, so yy and the real part of xy can be held to xx
        // exactly instead of within a tolerance.
        engine_detail::lpsd_sum(sig.view, &sig.view, pts.data(), pts.size(), win, detrend, false, 1, out.to);
        for (std::size_t i = 0; i < pts.size(); ++i) {
            const auto w = hann_values(pts[i].length);
            ld s1 = 0, s2 = 0;
            for (double v : w) s1 += v, s2 += ld(v) * v;
            // Two lags make 4 sums per point: the window's sum, then its sum of squares, then the
            // lag values. The absolute 1e-15 matters for L = 1, where the expected sum is 0 and a
            // relative bound alone would allow no rounding.
            EXPECT_NEAR(out.sums[i * 4], double(s1), 1e-12 * double(s1) + 1e-15);
            EXPECT_NEAR(out.sums[i * 4 + 1], double(s2), 1e-12 * double(s2) + 1e-15);
            for (std::size_t c = 0; c < 2; ++c) {
                ld want = 0;
                for (std::size_t k = 0; k < pts[i].segments; ++k)
                    want += std::norm(oracle_dft(sig.view.channel(c), 2, pts[i], k, w, detrend));
                const double got = out.xx[c * pts.size() + i];
                // A point whose detrended segments vanish (L = 1) sums to rounding.
                const double scale = std::max<double>(double(want), 1e-6 * double(pts[i].segments));
                EXPECT_NEAR(got, double(want), tolerance<T>() * scale) << "point " << i << " channel " << c;
                EXPECT_EQ(out.counts[c * pts.size() + i], std::int64_t(pts[i].segments));
                // x against itself: conj(X) X is |X|^2, exactly real
                EXPECT_EQ(out.yy[c * pts.size() + i], got);
                EXPECT_EQ(out.xy[2 * (c * pts.size() + i)], got);
                EXPECT_EQ(out.xy[2 * (c * pts.size() + i) + 1], 0.0);
            }
        }
    }
}

TYPED_TEST(LpsdTest, WindowValuesGiveTheCosineSum) {
    using T = TypeParam;
    const auto sig = make_signal<T>(8000, 2);
    const auto pts = test_points();
    std::vector<double> values;
    std::vector<std::int64_t> offsets;
    for (const auto& p : pts) {
        // Each point's window starts where the previous one ended: lengths 64, 5000, 300, 2049, 1,
        // 10 give offsets 0, 64, 5064, 5364, 7413, 7414. The offset must be taken before the
        // values are appended.
        offsets.push_back(std::int64_t(values.size()));
        const auto w = hann_values(p.length);
        values.insert(values.end(), w.begin(), w.end());
    }
    const double hann[2] = {0.5, -0.5};
    lpsd_window formed, given;
    formed.coef = hann;
    formed.terms = 2;
    given.values = values.data();
    given.offsets = offsets.data();
    outputs a(2, pts.size(), 1, false), b(2, pts.size(), 1, false);
    // The cast gives the absent second signal a typed null pointer, from which a template can
    // still deduce T.
    engine_detail::lpsd_sum(sig.view, static_cast<const strided_signal<T>*>(nullptr), pts.data(), pts.size(), formed,
                            detrend_kind::constant, false, 1, a.to);
    engine_detail::lpsd_sum(sig.view, static_cast<const strided_signal<T>*>(nullptr), pts.data(), pts.size(), given,
                            detrend_kind::constant, false, 1, b.to);
    // Both runs read the same samples and differ only in where the window comes from, so the bound
    // is tight for float too. Below 1.0 it becomes absolute.
    for (std::size_t i = 0; i < a.xx.size(); ++i) EXPECT_NEAR(a.xx[i], b.xx[i], 1e-12 * std::max(1.0, b.xx[i]));
    for (std::size_t i = 0; i < a.sums.size(); ++i) EXPECT_NEAR(a.sums[i], b.sums[i], 1e-11 * std::max(1.0, b.sums[i]));
}

TYPED_TEST(LpsdTest, ThreadsGiveOneWorkersBits) {
    using T = TypeParam;
    const auto sig = make_signal<T>(8000, 3);
    const auto pts = test_points();
    // Three terms, 0.42 - 0.5 cos + 0.08 cos of the doubled angle, which is 0 at l = 0 (0.42 - 0.5
    // + 0.08).
    const double blackman[3] = {0.42, -0.5, 0.08};
    lpsd_window win;
    win.coef = blackman;
    win.terms = 3;
    outputs one(2, pts.size(), 3, true);
    engine_detail::lpsd_sum(sig.view, &sig.view, pts.data(), pts.size(), win, detrend_kind::linear, false, 1, one.to);
    // Seven workers outnumber the six points, so a split that hands out whole points would leave
    // one idle.
    for (std::size_t threads : {2u, 3u, 7u}) {
        outputs many(2, pts.size(), 3, true);
        engine_detail::lpsd_sum(sig.view, &sig.view, pts.data(), pts.size(), win, detrend_kind::linear, false, threads,
                                many.to);
        // Vectors compare element by element with ==, so sums must not depend on how the work was
        // divided; another order of addition could already change the last bit.
        EXPECT_EQ(one.xx, many.xx);
        EXPECT_EQ(one.xy, many.xy);
        EXPECT_EQ(one.sums, many.sums);
        EXPECT_EQ(one.counts, many.counts);
    }
}

TYPED_TEST(LpsdTest, NanOmitLeavesOutTheSegmentsHoldingIt) {
    using T = TypeParam;
    auto sig = make_signal<T>(8000, 4);
    sig.data[2 * 100 + 1] = std::numeric_limits<T>::quiet_NaN();  // channel 1, sample 100
    // Starts are 32 apart: segment 2 covers 64 to 127 and segment 3 covers 96 to 159, while
    // segment 1 ends at 95 and segment 4 begins at 128.
    const std::vector<lpsd_point> pts = {{64, 3.25, 32.0, 9}};     // segments 2 and 3 hold sample 100
    const double hann[2] = {0.5, -0.5};
    lpsd_window win;
    win.coef = hann;
    win.terms = 2;
    outputs keep(2, 1, 0, false), omit(2, 1, 0, false);
    engine_detail::lpsd_sum(sig.view, static_cast<const strided_signal<T>*>(nullptr), pts.data(), 1, win,
                            detrend_kind::constant, false, 1, keep.to);
    engine_detail::lpsd_sum(sig.view, static_cast<const strided_signal<T>*>(nullptr), pts.data(), 1, win,
                            detrend_kind::constant, true, 1, omit.to);
    EXPECT_TRUE(std::isnan(keep.xx[1]));
    // Omission is per channel: channel 0 keeps its 9 segments although channel 1 loses two at the
    // same positions.
    EXPECT_EQ(omit.counts[0], 9);
    EXPECT_EQ(omit.counts[1], 7);
    const auto w = hann_values(64);
    ld want = 0;
    for (std::size_t k : {0u, 1u, 4u, 5u, 6u, 7u, 8u})
        want += std::norm(oracle_dft(sig.view.channel(1), 2, pts[0], k, w, detrend_kind::constant));
    EXPECT_NEAR(omit.xx[1], double(want), tolerance<T>() * double(want));
}

// Stretches of every kind (one sample, shorter than a segment, across a table chunk) whose open
// segments are added up and closed give the sums of the whole signal in one stretch.
TYPED_TEST(LpsdTest, StretchesAddUpToTheWholeSignal) {
    using T = TypeParam;
    const std::size_t n = 8000;
    const auto sig = make_signal<T>(n, 5);
    const auto pts = test_points();
    const std::size_t J = pts.size();
    const double hann[2] = {0.5, -0.5};
    lpsd_window win;
    win.coef = hann;
    win.terms = 2;
    outputs whole(2, J, 0, true);
    engine_detail::lpsd_sum(sig.view, &sig.view, pts.data(), J, win, detrend_kind::linear, false, 1, whole.to);

    outputs parts(2, J, 0, true);
    std::vector<double> table(4 * J);
    // Keyed by point and segment: the samples covered so far, and the 16 running sums (8 for each
    // of 2 channels).
    std::map<std::pair<std::int64_t, std::int64_t>, std::pair<std::int64_t, std::vector<double>>> open;
    const std::size_t cuts[] = {0, 1, 2, 37, 2048, 2049, 2100, 5000, 7999, 8000};
    for (std::size_t s = 0; s + 1 < std::size(cuts); ++s) {
        const std::size_t a = cuts[s], len = cuts[s + 1] - a;
        strided_signal<T> view = sig.view;
        // The view starts at sample a, while a itself is passed on to the engine so that segments
        // keep their places in the whole signal.
        view.data += std::ptrdiff_t(a) * view.sample_stride;
        view.length = len;
        std::vector<engine_detail::lpsd_range> ranges;
        const std::size_t m = engine_detail::lpsd_ranges(pts.data(), J, a, len, ranges);
        std::vector<std::int64_t> point(m), segment(m), covered(m);
        std::vector<double> acc(m * 2 * 8);
        // Borrows the four vectors above, which must outlive the call; m, from lpsd_ranges, sizes
        // them at one row per open segment.
        const engine_detail::lpsd_open rows{point.data(), segment.data(), covered.data(), acc.data()};
        outputs out(2, J, 0, true);
        out.to.window_sums = nullptr;
        // The table, 4 values per point, is requested from the first stretch only and handed to
        // lpsd_close at the end.
        out.to.table_sums = s == 0 ? table.data() : nullptr;
        engine_detail::lpsd_stretch_sum(view, &view, a, pts.data(), ranges.data(), J, win, detrend_kind::linear,
                                        false, 2, out.to, &rows);
        for (std::size_t i = 0; i < 2 * J; ++i) {
            parts.xx[i] += out.xx[i];
            parts.yy[i] += out.yy[i];
            parts.xy[2 * i] += out.xy[2 * i];
            parts.xy[2 * i + 1] += out.xy[2 * i + 1];
            parts.counts[i] += out.counts[i];
        }
        for (std::size_t i = 0; i < m; ++i) {
            auto& e = open[{point[i], segment[i]}];
            e.first += covered[i];
            // A new entry grows to 16 zeros; on later stretches the resize changes nothing and the
            // sums carry on.
            e.second.resize(16);
            for (std::size_t j = 0; j < 16; ++j) e.second[j] += acc[i * 16 + j];
        }
    }
    std::vector<std::int64_t> closing;
    std::vector<double> sums;
    for (const auto& [key, e] : open) {
        // A segment may close only when its pieces add up to its length. Segment 0 of the
        // 5000-sample point spans seven stretches: 1 + 1 + 35 + 2011 + 1 + 51 + 2900 = 5000.
        ASSERT_EQ(e.first, std::int64_t(pts[std::size_t(key.first)].length));
        closing.push_back(key.first);
        sums.insert(sums.end(), e.second.begin(), e.second.end());
    }
    // parts already holds the totals from the stretches, so the closed segments have to be added
    // to them, not written over them. Row i of sums belongs to closing[i], both filled in map
    // order.
    engine_detail::lpsd_close(closing.data(), sums.data(), closing.size(), 2, true, pts.data(), J, table.data(),
                              detrend_kind::linear, false, parts.to);
    EXPECT_EQ(parts.counts, whole.counts);
    for (std::size_t i = 0; i < 2 * J; ++i) {
        EXPECT_NEAR(parts.xx[i], whole.xx[i], 1e-12 * whole.xx[i]) << i;
        EXPECT_NEAR(parts.yy[i], whole.yy[i], 1e-12 * whole.yy[i]) << i;
        EXPECT_NEAR(parts.xy[2 * i], whole.xy[2 * i], 1e-12 * whole.xx[i]) << i;
    }
}

}  // namespace
