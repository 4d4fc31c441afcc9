// cross_matrix_sum against a textbook DFT in long double, channel by channel and pair by pair,
// through BLAS and through the engine's loops, on one and several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "cross_matrix.hpp"
#include "spectral_sums.hpp"

namespace {

using Precisions = ::testing::Types<float, double>;
using ld = long double;
using cld = std::complex<long double>;
using engine_detail::detrend_kind;
using engine_detail::matrix_method;

// The engine's call on a layout of the test's own, every worker asked for woken however small
// the work (the real callers' blocks wake fewer).
template <class T>
std::size_t matrix_sum(const T* x, std::size_t C, std::size_t N, std::ptrdiff_t cs, std::ptrdiff_t ts, const std::vector<T>& w,
                       std::size_t step, std::size_t nfft, detrend_kind detrend, bool nan_omit, std::size_t workers,
                       std::complex<double>* out, matrix_method method = matrix_method::blas) {
    const engine_detail::strided_signal<T> signal{x, C, N, cs, ts};
    const engine_detail::segment_shape<T> shape(w.data(), w.size(), nfft, detrend);
    return engine_detail::cross_matrix_sum(signal, shape, step, nan_omit, workers, out, method, FFTW_ESTIMATE, 1);
}

template <class T>
constexpr double tolerance() {
    return sizeof(T) == 4 ? 2e-5 : 1e-12;
}

// The segment detrended, windowed and zero-padded in long double, then its first nfft/2+1 bins.
template <class T>
std::vector<cld> oracle_bins(const T* x, std::ptrdiff_t stride, const std::vector<T>& w, std::size_t nfft,
                             detrend_kind detrend) {
    const std::size_t n = w.size();
    std::vector<ld> v(n);
    for (std::size_t j = 0; j < n; ++j) v[j] = ld(x[static_cast<std::ptrdiff_t>(j) * stride]);
    if (detrend != detrend_kind::none) {
        ld mean = 0, tm = ld(n - 1) / 2, num = 0, den = 0;
        for (ld s : v) mean += s;
        mean /= ld(n);
        for (std::size_t j = 0; j < n; ++j) {
            num += (ld(j) - tm) * (v[j] - mean);
            den += (ld(j) - tm) * (ld(j) - tm);
        }
        const ld slope = detrend == detrend_kind::linear && den > 0 ? num / den : 0;
        for (std::size_t j = 0; j < n; ++j) v[j] -= mean + slope * (ld(j) - tm);
    }
    const ld two_pi = 2 * std::acos(ld(-1));
    std::vector<cld> bins(nfft / 2 + 1);
    for (std::size_t k = 0; k < bins.size(); ++k)
        for (std::size_t j = 0; j < n; ++j) {
            const ld phase = -two_pi * ld((j * k) % nfft) / ld(nfft);
            bins[k] += v[j] * ld(w[j]) * cld(std::cos(phase), std::sin(phase));
        }
    return bins;
}

struct Layout {
    std::size_t channels, samples;
    std::ptrdiff_t channel_stride, sample_stride;
};

// The expected sum over segments whose samples are all finite in every channel.
template <class T>
std::vector<cld> oracle_matrix(const std::vector<T>& x, const Layout& L, const std::vector<T>& w, std::size_t step,
                               std::size_t nfft, detrend_kind detrend, std::size_t& count) {
    const std::size_t C = L.channels, F = nfft / 2 + 1, n = w.size();
    std::vector<cld> m(C * C * F);
    count = 0;
    for (std::size_t s = 0; L.samples >= n && s <= (L.samples - n) / step; ++s) {
        bool finite = true;
        std::vector<std::vector<cld>> bins;
        for (std::size_t c = 0; c < C; ++c) {
            const T* seg = x.data() + static_cast<std::ptrdiff_t>(c) * L.channel_stride +
                           static_cast<std::ptrdiff_t>(s * step) * L.sample_stride;
            for (std::size_t j = 0; j < n; ++j) finite = finite && std::isfinite(seg[static_cast<std::ptrdiff_t>(j) * L.sample_stride]);
            bins.push_back(oracle_bins(seg, L.sample_stride, w, nfft, detrend));
        }
        if (!finite) continue;
        ++count;
        for (std::size_t i = 0; i < C; ++i)
            for (std::size_t j = 0; j < C; ++j)
                for (std::size_t f = 0; f < F; ++f) m[(i * C + j) * F + f] += std::conj(bins[i][f]) * bins[j][f];
    }
    return m;
}

template <class T>
std::vector<T> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> d(0.0, 1.0);
    std::vector<T> v(n);
    for (auto& s : v) s = static_cast<T>(d(gen) + 0.5);
    return v;
}

template <class T>
std::vector<T> hann(std::size_t n) {
    std::vector<T> w(n);
    for (std::size_t j = 0; j < n; ++j) w[j] = static_cast<T>(0.5 - 0.5 * std::cos(2 * M_PI * double(j) / double(n)));
    return w;
}

void expect_hermitian(const std::vector<std::complex<double>>& out, std::size_t C, std::size_t F) {
    for (std::size_t i = 0; i < C; ++i)
        for (std::size_t j = 0; j < C; ++j)
            for (std::size_t f = 0; f < F; ++f) {
                const auto a = out[(i * C + j) * F + f], b = out[(j * C + i) * F + f];
                ASSERT_EQ(a.real(), b.real());
                ASSERT_EQ(a.imag(), -b.imag());
                if (i == j) {
                    ASSERT_EQ(a.imag(), 0.0);
                }
            }
}

template <class T>
void expect_near_oracle(const std::vector<std::complex<double>>& out, const std::vector<cld>& want) {
    ld peak = 0;
    for (const auto& v : want) peak = std::max(peak, std::abs(v));
    for (std::size_t k = 0; k < want.size(); ++k) {
        ASSERT_NEAR(out[k].real(), double(want[k].real()), tolerance<T>() * double(peak)) << "at " << k;
        ASSERT_NEAR(out[k].imag(), double(want[k].imag()), tolerance<T>() * double(peak)) << "at " << k;
    }
}

struct Case {
    std::size_t channels, samples, nperseg, step, nfft;
    detrend_kind detrend;
    std::size_t workers;
    bool time_major;  // samples of all channels interleaved, as a (N, C) array read along axis 0
};

const Case cases[] = {
    {1, 64, 16, 8, 16, detrend_kind::constant, 1, false},
    {3, 200, 32, 16, 32, detrend_kind::none, 1, false},
    {4, 301, 31, 10, 40, detrend_kind::linear, 3, false},
    {5, 500, 24, 24, 24, detrend_kind::constant, 4, true},
    {7, 2000, 16, 5, 16, detrend_kind::constant, 5, false},  // more segments than one block
    {3, 3000, 16, 10, 16, detrend_kind::constant, 2, false},  // than one of few channels' longer blocks
    {2, 10, 16, 8, 16, detrend_kind::constant, 2, false},    // no whole segment
    // more channels than the loops serve fastest; bins split over workers mid-group
    {11, 700, 40, 13, 50, detrend_kind::linear, 3, false},
};

template <class T>
class CrossMatrix : public ::testing::Test {};
TYPED_TEST_SUITE(CrossMatrix, Precisions);

TYPED_TEST(CrossMatrix, MatchesTheOracleAndIsHermitian) {
    using T = TypeParam;
    for (const Case& c : cases) {
        for (matrix_method method : {matrix_method::blas, matrix_method::loops, matrix_method::fastest}) {
            SCOPED_TRACE(testing::Message() << "C=" << c.channels << " N=" << c.samples << " nperseg=" << c.nperseg
                                            << " workers=" << c.workers << " method=" << int(method));
            const Layout L = c.time_major ? Layout{c.channels, c.samples, 1, std::ptrdiff_t(c.channels)}
                                          : Layout{c.channels, c.samples, std::ptrdiff_t(c.samples), 1};
            const auto x = noise<T>(c.channels * c.samples, 7);
            const auto w = hann<T>(c.nperseg);
            const std::size_t F = c.nfft / 2 + 1;
            std::vector<std::complex<double>> out(c.channels * c.channels * F);
            const std::size_t got = matrix_sum<T>(x.data(), L.channels, L.samples, L.channel_stride,
                                                         L.sample_stride, w, c.step, c.nfft,
                                                         c.detrend, false, c.workers, out.data(), method);
            std::size_t count;
            const auto want = oracle_matrix(x, L, w, c.step, c.nfft, c.detrend, count);
            EXPECT_EQ(got, count);
            expect_near_oracle<T>(out, want);
            expect_hermitian(out, c.channels, F);
        }
    }
}

// Each block wakes no more workers than asked, at least one, and never fewer for more work:
// more channels, more segments or longer transforms.
TEST(MatrixWorkers, GrowWithTheWorkUpToTheCeiling) {
    for (std::size_t asked : {1, 4, 15}) {
        for (std::size_t nfft : {16, 1024, 65536}) {
            std::size_t last_segments = 0;
            for (std::size_t segments : {1, 8, 64}) {
                std::size_t last_channels = 0;
                for (std::size_t C = 1; C <= 128; ++C) {
                    const std::size_t w = engine_detail::matrix_workers(C, nfft, segments, asked);
                    ASSERT_GE(w, 1u);
                    ASSERT_LE(w, asked);
                    ASSERT_GE(w, last_channels) << C << " channels";
                    last_channels = w;
                }
                ASSERT_GE(last_channels, last_segments) << segments << " segments";
                last_segments = last_channels;
            }
        }
    }
    // the smallest work wakes no second worker; a large block every one asked for
    EXPECT_EQ(engine_detail::matrix_workers(2, 256, 64, 15), 1u);
    EXPECT_EQ(engine_detail::matrix_workers(128, 1024, 64, 15), 15u);
}

// A second call adds to the first: partial sums over disjoint blocks of a signal add up.
TYPED_TEST(CrossMatrix, AccumulatesIntoTheOutput) {
    using T = TypeParam;
    const std::size_t C = 3, N = 400, n = 32, F = n / 2 + 1;
    const auto x = noise<T>(C * N, 3);
    const auto w = hann<T>(n);
    std::vector<std::complex<double>> once(C * C * F), twice(C * C * F);
    matrix_sum<T>(x.data(), C, N, N, 1, w, 16, n, detrend_kind::constant, false, 2, once.data());
    for (int k = 0; k < 2; ++k)
        matrix_sum<T>(x.data(), C, N, N, 1, w, 16, n, detrend_kind::constant, false, 2, twice.data());
    for (std::size_t k = 0; k < once.size(); ++k) EXPECT_EQ(twice[k], once[k] + once[k]);
}

// Under nan_omit a gap in any one channel drops the segment for every pair, wherever it falls.
TYPED_TEST(CrossMatrix, OmitsSegmentsWithAGapInAnyChannel) {
    using T = TypeParam;
    const std::size_t C = 4, N = 600, n = 40, step = 20, F = n / 2 + 1;
    auto x = noise<T>(C * N, 11);
    x[1 * N + 0] = std::numeric_limits<T>::quiet_NaN();   // first sample of the first segment
    x[2 * N + 250] = std::numeric_limits<T>::infinity();  // in the overlap of two segments
    x[3 * N + 599] = -std::numeric_limits<T>::infinity(); // last sample, in the last segment
    const auto w = hann<T>(n);
    for (std::size_t workers : {1, 3}) {
        for (matrix_method method : {matrix_method::blas, matrix_method::loops}) {
            std::vector<std::complex<double>> out(C * C * F);
            const std::size_t got = matrix_sum<T>(x.data(), C, N, N, 1, w, step, n,
                                                         detrend_kind::constant, true, workers, out.data(), method);
            std::size_t count;
            const auto want = oracle_matrix(x, Layout{C, N, std::ptrdiff_t(N), 1}, w, step, n,
                                            detrend_kind::constant, count);
            EXPECT_EQ(count, (N - n) / step + 1 - 4);
            EXPECT_EQ(got, count);
            expect_near_oracle<T>(out, want);
            expect_hermitian(out, C, F);
        }
    }
}

// Without nan_omit a gap reaches every pair that involves its channel, and no other.
TYPED_TEST(CrossMatrix, PropagatesAGapToItsChannelsPairsOnly) {
    using T = TypeParam;
    const std::size_t C = 3, N = 200, n = 32, F = n / 2 + 1;
    auto x = noise<T>(C * N, 5);
    x[1 * N + 40] = std::numeric_limits<T>::quiet_NaN();
    const auto w = hann<T>(n);
    std::vector<std::complex<double>> out(C * C * F);
    EXPECT_EQ(matrix_sum<T>(x.data(), C, N, N, 1, w, 16, n, detrend_kind::none, false, 2, out.data()),
              (N - n) / 16 + 1);
    for (std::size_t i = 0; i < C; ++i)
        for (std::size_t j = 0; j < C; ++j)
            EXPECT_EQ(std::isnan(out[(i * C + j) * F + 3].real()), i == 1 || j == 1) << i << "," << j;
}

// The diagonal is what psd_sum gives for each channel, and the pair (i, j) what cross_sum gives
// for x = channel i, y = channel j.
TYPED_TEST(CrossMatrix, AgreesWithThePowerAndCrossKernels) {
    using T = TypeParam;
    const std::size_t C = 3, N = 700, n = 48, step = 20, F = n / 2 + 1;
    const auto x = noise<T>(C * N, 13);
    const auto w = hann<T>(n);
    const engine_detail::segment_shape<T> shape(w.data(), n, n, detrend_kind::linear);
    std::vector<std::complex<double>> out(C * C * F);
    matrix_sum<T>(x.data(), C, N, N, 1, w, step, n, detrend_kind::linear, false, 2, out.data());
    std::vector<double> power(C * F);
    std::vector<std::int64_t> counts(C);
    engine_detail::psd_sum(engine_detail::strided_signal<T>{x.data(), C, N, std::ptrdiff_t(N), 1}, shape, step, false,
                           1, power.data(), counts.data());
    const double tol = tolerance<T>() * *std::max_element(power.begin(), power.end());
    for (std::size_t i = 0; i < C; ++i)
        for (std::size_t j = 0; j < C; ++j) {
            // Pair (i, j) as x = channel i, y = channel j, one channel each.
            std::vector<std::complex<double>> xy(F);
            std::int64_t count = 0;
            engine_detail::cross_sum(engine_detail::strided_signal<T>{x.data() + i * N, 1, N, std::ptrdiff_t(N), 1},
                                     engine_detail::strided_signal<T>{x.data() + j * N, 1, N, std::ptrdiff_t(N), 1},
                                     shape, step, false, 1, reinterpret_cast<double*>(xy.data()), nullptr, nullptr,
                                     &count);
            for (std::size_t f = 0; f < F; ++f) {
                const auto got = out[(i * C + j) * F + f];
                ASSERT_NEAR(got.real(), xy[f].real(), tol);
                ASSERT_NEAR(got.imag(), xy[f].imag(), tol);
                if (i == j) {
                    ASSERT_NEAR(got.real(), power[i * F + f], tol);
                }
            }
        }
}

}  // namespace
