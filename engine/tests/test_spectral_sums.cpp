// psd_sum and cross_sum against the textbook DFT in long double of the oracle's prepared
// segments; threads against one worker; non-finite segments under nan_omit.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "oracle.hpp"
#include "spectral_sums.hpp"

using engine_detail::detrend_kind;
using engine_detail::strided_signal;

namespace {

// Signals as stored: channel c, sample j at data[c * cs + j * ss].
template <class T>
struct stored_signal {
    std::vector<T> data;
    std::size_t channels, length;
    std::ptrdiff_t cs, ss;

    strided_signal<T> view() const { return {data.data(), channels, length, cs, ss}; }
    T at(std::size_t c, std::size_t j) const { return data[c * cs + j * ss]; }
    T& at(std::size_t c, std::size_t j) { return data[c * cs + j * ss]; }
};

// Row-major with a gap between channels (time strided by 1), or column-major (time strided by C).
template <class T>
stored_signal<T> make_signal(std::size_t channels, std::size_t length, bool column_major, unsigned seed) {
    stored_signal<T> s;
    s.channels = channels, s.length = length;
    if (column_major)
        s.cs = 1, s.ss = std::ptrdiff_t(channels);
    else
        s.cs = std::ptrdiff_t(length + 3), s.ss = 1;
    s.data = white_noise<T>(channels * (length + 3), seed);
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t j = 0; j < length; ++j) s.at(c, j) = static_cast<T>(s.at(c, j) + 3.0 + 0.1 * double(j));
    return s;
}

// The prepared segment by the normal equations in long double, padded.
template <class T>
std::vector<ld> oracle_segment(const stored_signal<T>& x, std::size_t c, std::size_t first, const std::vector<T>& w,
                               std::size_t nfft, detrend_kind kind) {
    const std::size_t n = w.size();
    ld s = 0, st = 0, stt = 0, sx = 0, stx = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const ld t = ld(j), v = ld(x.at(c, first + j));
        s += 1, st += t, stt += t * t, sx += v, stx += t * v;
    }
    ld a = 0, b = 0;
    if (kind == detrend_kind::constant) a = sx / s;
    if (kind == detrend_kind::linear) {
        const ld det = s * stt - st * st;
        b = det > 0 ? (s * stx - st * sx) / det : 0;
        a = (sx - b * st) / s;
    }
    std::vector<ld> v(nfft, 0);
    for (std::size_t j = 0; j < n; ++j) v[j] = (ld(x.at(c, first + j)) - (a + b * ld(j))) * ld(w[j]);
    return v;
}

// Never zero, unlike Hann's at its ends, so that every sample counts.
template <class T>
std::vector<T> window(std::size_t n) {
    std::vector<T> w(n);
    for (std::size_t j = 0; j < n; ++j) w[j] = static_cast<T>(0.6 - 0.4 * std::cos(6.283185307179586 * double(j) / double(n)));
    return w;
}

bool finite_segment(const std::vector<ld>& v) {
    for (ld a : v)
        if (!std::isfinite(a)) return false;
    return true;
}

struct oracle_sums {
    std::vector<std::vector<ld>> xx, yy;
    std::vector<std::vector<cld>> xy;
    std::vector<std::int64_t> counts;
};

template <class T>
oracle_sums oracle(const stored_signal<T>& x, const stored_signal<T>& y, const std::vector<T>& w, std::size_t step,
                   std::size_t nfft, detrend_kind kind, bool nan_omit) {
    const std::size_t nbins = nfft / 2 + 1;
    const std::size_t nseg = engine_detail::count_segments(x.length, w.size(), step);
    oracle_sums r;
    r.xx.assign(x.channels, std::vector<ld>(nbins, 0));
    r.yy = r.xx;
    r.xy.assign(x.channels, std::vector<cld>(nbins, 0));
    r.counts.assign(x.channels, 0);
    for (std::size_t c = 0; c < x.channels; ++c)
        for (std::size_t s = 0; s < nseg; ++s) {
            const auto a = oracle_segment(x, c, s * step, w, nfft, kind);
            const auto b = oracle_segment(y, c, s * step, w, nfft, kind);
            if (nan_omit && !(finite_segment(a) && finite_segment(b))) continue;
            const auto A = naive_dft<ld>(a.data(), nullptr, nfft);
            const auto B = naive_dft<ld>(b.data(), nullptr, nfft);
            for (std::size_t k = 0; k < nbins; ++k) {
                r.xx[c][k] += std::norm(A[k]);
                r.yy[c][k] += std::norm(B[k]);
                r.xy[c][k] += std::conj(A[k]) * B[k];
            }
            ++r.counts[c];
        }
    return r;
}

struct sums_case {
    std::size_t channels, length, nperseg, nfft, step;
    detrend_kind kind;
    bool column_major;
};

// Odd and even nperseg, padding, overlap and gaps between segments, a signal shorter than one
// segment, one exact segment.
const sums_case sums_cases[] = {
    {2, 40, 7, 7, 3, detrend_kind::constant, false},  {3, 40, 8, 8, 4, detrend_kind::linear, true},
    {1, 41, 7, 12, 2, detrend_kind::none, false},     {2, 50, 8, 13, 11, detrend_kind::linear, false},
    {4, 33, 5, 16, 5, detrend_kind::constant, true},  {2, 6, 7, 8, 1, detrend_kind::constant, false},
    {1, 16, 16, 16, 1, detrend_kind::linear, false},  {3, 64, 1, 1, 1, detrend_kind::none, true},
};

template <class T>
class SpectralSums : public ::testing::Test {};
TYPED_TEST_SUITE(SpectralSums, Precisions);

// Starting from ones, to see that the kernels add to what is there.
constexpr double start_value = 1.0;

template <class T>
void expect_psd_matches(const sums_case& c, std::size_t workers, bool nan_omit, const stored_signal<T>& x) {
    const std::size_t nbins = c.nfft / 2 + 1;
    const std::vector<T> w = window<T>(c.nperseg);
    const engine_detail::segment_shape<T> shape(w.data(), c.nperseg, c.nfft, c.kind);
    std::vector<double> out(c.channels * nbins, start_value);
    std::vector<std::int64_t> counts(c.channels, -1);
    engine_detail::psd_sum(x.view(), shape, c.step, nan_omit, workers, out.data(), counts.data());
    const auto want = oracle(x, x, w, c.step, c.nfft, c.kind, nan_omit);
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
        EXPECT_EQ(counts[ch], want.counts[ch]) << "channel " << ch;
        std::vector<ld> expected = want.xx[ch];
        for (auto& v : expected) v += start_value;
        EXPECT_TRUE(close_within(out.data() + ch * nbins, expected, tolerance<T>())) << "channel " << ch << " workers " << workers;
    }
}

TYPED_TEST(SpectralSums, PsdMatchesTheOracle) {
    using T = TypeParam;
    for (const auto& c : sums_cases)
        for (std::size_t workers : {1, 2, 5}) {
            SCOPED_TRACE(::testing::Message() << "nperseg " << c.nperseg << " nfft " << c.nfft << " step " << c.step);
            expect_psd_matches<T>(c, workers, false, make_signal<T>(c.channels, c.length, c.column_major, 3));
        }
}

TYPED_TEST(SpectralSums, CrossMatchesTheOracle) {
    using T = TypeParam;
    for (const auto& c : sums_cases)
        for (std::size_t workers : {1, 3}) {
            SCOPED_TRACE(::testing::Message() << "nperseg " << c.nperseg << " nfft " << c.nfft << " step " << c.step);
            const std::size_t nbins = c.nfft / 2 + 1;
            const auto x = make_signal<T>(c.channels, c.length, c.column_major, 4);
            const auto y = make_signal<T>(c.channels, c.length, !c.column_major, 5);
            const std::vector<T> w = window<T>(c.nperseg);
            const engine_detail::segment_shape<T> shape(w.data(), c.nperseg, c.nfft, c.kind);
            std::vector<std::complex<double>> xy(c.channels * nbins, start_value);
            std::vector<double> xx(c.channels * nbins, start_value), yy = xx;
            std::vector<std::int64_t> counts(c.channels, -1);
            engine_detail::cross_sum(x.view(), y.view(), shape, c.step, false, workers,
                                     reinterpret_cast<double*>(xy.data()), xx.data(), yy.data(), counts.data());
            const auto want = oracle(x, y, w, c.step, c.nfft, c.kind, false);
            for (std::size_t ch = 0; ch < c.channels; ++ch) {
                EXPECT_EQ(counts[ch], want.counts[ch]);
                auto wxy = want.xy[ch];
                auto wxx = want.xx[ch], wyy = want.yy[ch];
                for (auto& v : wxy) v += start_value;
                for (auto& v : wxx) v += start_value;
                for (auto& v : wyy) v += start_value;
                EXPECT_TRUE(close_within(xy.data() + ch * nbins, wxy, tolerance<T>())) << "channel " << ch;
                EXPECT_TRUE(close_within(xx.data() + ch * nbins, wxx, tolerance<T>())) << "channel " << ch;
                EXPECT_TRUE(close_within(yy.data() + ch * nbins, wyy, tolerance<T>())) << "channel " << ch;
            }
            // Without the power outputs the cross sums are the same.
            std::vector<std::complex<double>> only(c.channels * nbins, start_value);
            engine_detail::cross_sum(x.view(), y.view(), shape, c.step, false, workers,
                                     reinterpret_cast<double*>(only.data()), nullptr, nullptr, counts.data());
            EXPECT_EQ(only, xy);
        }
}

TYPED_TEST(SpectralSums, ThreadsGiveTheSingleWorkersSums) {
    using T = TypeParam;
    // 3 channels of 23 segments: channels to threads up to 3 workers (the same rows exactly),
    // segments to threads beyond, in stretches that do and do not divide 23, and more workers
    // than segments.
    const std::size_t channels = 3, nperseg = 16, step = 5, length = 126;
    const auto x = make_signal<T>(channels, length, true, 8);
    const auto y = make_signal<T>(channels, length, false, 9);
    const std::vector<T> w = window<T>(nperseg);
    const engine_detail::segment_shape<T> shape(w.data(), nperseg, 20, detrend_kind::linear);
    const std::size_t nbins = 11, n = channels * nbins;
    auto run = [&](std::size_t workers, std::vector<double>& psd, std::vector<double>& xy, std::vector<double>& xx) {
        psd.assign(n, 0), xy.assign(2 * n, 0), xx.assign(n, 0);
        std::vector<std::int64_t> counts(channels), cross_counts(channels);
        engine_detail::psd_sum(x.view(), shape, step, false, workers, psd.data(), counts.data());
        engine_detail::cross_sum(x.view(), y.view(), shape, step, false, workers, xy.data(), xx.data(), nullptr,
                                 cross_counts.data());
        for (std::size_t c = 0; c < channels; ++c) {
            EXPECT_EQ(counts[c], 23);
            EXPECT_EQ(cross_counts[c], 23);
        }
    };
    std::vector<double> psd1, xy1, xx1;
    run(1, psd1, xy1, xx1);
    EXPECT_EQ(psd1, xx1);
    for (std::size_t workers : {2, 3, 4, 5, 7, 23, 30}) {
        std::vector<double> psd, xy, xx;
        run(workers, psd, xy, xx);
        if (workers <= channels) {
            EXPECT_EQ(psd, psd1) << workers << " workers";
            EXPECT_EQ(xy, xy1) << workers << " workers";
        } else {
            // Only the grouping of the double sums differs.
            for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(psd[j], psd1[j], 1e-13 * psd1[j]) << workers << " at " << j;
            for (std::size_t j = 0; j < 2 * n; ++j) EXPECT_NEAR(xy[j], xy1[j], 1e-13 * psd1[j / 2]) << workers;
        }
        EXPECT_EQ(psd, xx) << workers << " workers";
    }
}

TYPED_TEST(SpectralSums, NanOmitSkipsAndCountsNonFiniteSegments) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
    // 12 segments of 7 samples every 3: sample 20 lies in segments 5 and 6, sample 0 in segment 0
    // only, sample 38 in the last segment only; a bad sample in one channel leaves the others.
    const sums_case c{3, 40, 7, 8, 3, detrend_kind::constant, true};
    for (std::size_t workers : {1, 2, 4}) {
        auto x = make_signal<T>(c.channels, c.length, c.column_major, 6);
        x.at(0, 20) = nan;
        x.at(1, 0) = inf;
        x.at(1, c.length - 2) = -inf;
        expect_psd_matches<T>(c, workers, true, x);
        std::vector<double> out(c.channels * 5, 0);
        std::vector<std::int64_t> counts(c.channels);
        const std::vector<T> w = window<T>(c.nperseg);
        const engine_detail::segment_shape<T> shape(w.data(), c.nperseg, c.nfft, c.kind);
        engine_detail::psd_sum(x.view(), shape, c.step, true, workers, out.data(), counts.data());
        EXPECT_EQ(counts, (std::vector<std::int64_t>{10, 10, 12}));
        // Without nan_omit they propagate.
        engine_detail::psd_sum(x.view(), shape, c.step, false, workers, out.data(), counts.data());
        EXPECT_EQ(counts, (std::vector<std::int64_t>{12, 12, 12}));
        EXPECT_TRUE(std::isnan(out[0]));
        EXPECT_FALSE(std::isnan(out[2 * 5]));
    }
}

TYPED_TEST(SpectralSums, CrossNanOmitSkipsWhenEitherSignalIsBad) {
    using T = TypeParam;
    const sums_case c{2, 40, 8, 8, 4, detrend_kind::linear, false};
    const std::size_t nbins = 5;
    for (std::size_t workers : {1, 3}) {
        auto x = make_signal<T>(c.channels, c.length, false, 1);
        auto y = make_signal<T>(c.channels, c.length, true, 2);
        x.at(0, 3) = std::numeric_limits<T>::quiet_NaN();                   // segment 0
        y.at(0, 39) = std::numeric_limits<T>::infinity();                   // segment 8
        y.at(1, 17) = std::numeric_limits<T>::quiet_NaN();                  // segments 3 and 4
        const std::vector<T> w = window<T>(c.nperseg);
        const engine_detail::segment_shape<T> shape(w.data(), c.nperseg, c.nfft, c.kind);
        std::vector<std::complex<double>> xy(c.channels * nbins);
        std::vector<double> xx(c.channels * nbins), yy = xx;
        std::vector<std::int64_t> counts(c.channels);
        engine_detail::cross_sum(x.view(), y.view(), shape, c.step, true, workers,
                                 reinterpret_cast<double*>(xy.data()), xx.data(), yy.data(), counts.data());
        EXPECT_EQ(counts, (std::vector<std::int64_t>{7, 7}));
        const auto want = oracle(x, y, w, c.step, c.nfft, c.kind, true);
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            EXPECT_TRUE(close_within(xy.data() + ch * nbins, want.xy[ch], tolerance<T>()));
            EXPECT_TRUE(close_within(xx.data() + ch * nbins, want.xx[ch], tolerance<T>()));
            EXPECT_TRUE(close_within(yy.data() + ch * nbins, want.yy[ch], tolerance<T>()));
        }
    }
}

}  // namespace
