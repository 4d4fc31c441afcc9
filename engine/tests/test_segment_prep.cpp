// Segment preparation against a long-double oracle: the three detrends, the window, the zero
// padding, strided reads, and the finiteness flag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "oracle.hpp"
#include "segment_prep.hpp"

using engine_detail::detrend_kind;

namespace {

// (x - trend) * w with the trend fitted by the normal equations on times 0..n-1.
template <class T>
std::vector<ld> oracle_prepared(const std::vector<T>& x, std::size_t stride, const std::vector<T>& w, std::size_t nfft,
                                detrend_kind kind) {
    const std::size_t n = w.size();
    ld s = 0, st = 0, stt = 0, sx = 0, stx = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const ld t = ld(j), v = ld(x[j * stride]);
        s += 1, st += t, stt += t * t, sx += v, stx += t * v;
    }
    ld a = 0, b = 0;
    if (kind == detrend_kind::constant) a = sx / s;
    if (kind == detrend_kind::linear) {
        const ld det = s * stt - st * st;
        b = det > 0 ? (s * stx - st * sx) / det : 0;
        a = (sx - b * st) / s;
    }
    std::vector<ld> out(nfft, 0);
    for (std::size_t j = 0; j < n; ++j) out[j] = (ld(x[j * stride]) - (a + b * ld(j))) * ld(w[j]);
    return out;
}

struct prep_case {
    std::size_t nperseg, nfft, stride;
    detrend_kind kind;
};

const prep_case prep_cases[] = {
    {1, 1, 1, detrend_kind::none},      {1, 4, 2, detrend_kind::constant}, {1, 2, 1, detrend_kind::linear},
    {2, 2, 1, detrend_kind::linear},    {7, 7, 1, detrend_kind::none},     {7, 12, 3, detrend_kind::constant},
    {8, 8, 1, detrend_kind::linear},    {13, 16, 3, detrend_kind::linear}, {64, 100, 1, detrend_kind::constant},
    {257, 300, 5, detrend_kind::linear}, {256, 256, 1, detrend_kind::linear},
};

template <class T>
class SegmentPrep : public ::testing::Test {};
TYPED_TEST_SUITE(SegmentPrep, Precisions);

TYPED_TEST(SegmentPrep, MatchesTheOracleForEachDetrend) {
    using T = TypeParam;
    for (const auto& c : prep_cases) {
        // An offset and a slope far above the noise: what the detrend removes must be gone.
        std::vector<T> x = white_noise<T>(c.nperseg * c.stride, 11);
        for (std::size_t j = 0; j < x.size(); ++j) x[j] = static_cast<T>(x[j] + 40.0 + 0.75 * double(j));
        const std::vector<T> w = hann<T>(c.nperseg);
        const engine_detail::segment_shape<T> shape(w.data(), c.nperseg, c.nfft, c.kind);
        std::vector<T> in(c.nfft, T(-1));
        EXPECT_TRUE(engine_detail::prepare_segment(in.data(), x.data(), std::ptrdiff_t(c.stride), shape));
        const std::vector<ld> want = oracle_prepared(x, c.stride, w, c.nfft, c.kind);
        // The prepared value is rounded once to T; everything before it is in double.
        ld scale = 0;
        for (ld v : want) scale = std::max(scale, std::abs(v));
        const ld tol = (sizeof(T) == 4 ? 1e-6L : 1e-13L) * std::max(scale, ld(1));
        for (std::size_t j = 0; j < c.nfft; ++j) {
            if (j >= c.nperseg) {
                EXPECT_EQ(in[j], T(0)) << "padding at " << j;
                continue;
            }
            EXPECT_NEAR(double(in[j]), double(want[j]), double(tol))
                << "nperseg " << c.nperseg << " detrend " << int(c.kind) << " at " << j;
        }
    }
}

TYPED_TEST(SegmentPrep, FlagsNonFiniteSamplesInEveryMode) {
    using T = TypeParam;
    const T bad[] = {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                     -std::numeric_limits<T>::infinity()};
    const std::size_t n = 21, stride = 2;
    const std::vector<T> w = hann<T>(n);
    for (auto kind : {detrend_kind::none, detrend_kind::constant, detrend_kind::linear}) {
        const engine_detail::segment_shape<T> shape(w.data(), n, n + 3, kind);
        std::vector<T> in(n + 3);
        for (T b : bad)
            for (std::size_t at : {std::size_t{0}, std::size_t{9}, n - 1}) {
                std::vector<T> x = white_noise<T>(n * stride, 5);
                x[at * stride] = b;
                EXPECT_FALSE(engine_detail::prepare_segment(in.data(), x.data(), std::ptrdiff_t(stride), shape))
                    << "detrend " << int(kind) << " sample " << at;
                // A bad value between the samples read is not in the segment.
                x[at * stride] = 0;
                x[at * stride + 1] = b;
                EXPECT_TRUE(engine_detail::prepare_segment(in.data(), x.data(), std::ptrdiff_t(stride), shape));
            }
        // The largest finite values are finite, even where their sum overflows.
        std::vector<T> x(n * stride, std::numeric_limits<T>::max());
        EXPECT_TRUE(engine_detail::prepare_segment(in.data(), x.data(), std::ptrdiff_t(stride), shape));
    }
}

TEST(SegmentCount, WholeSegmentsOnly) {
    using engine_detail::count_segments;
    EXPECT_EQ(count_segments(0, 1, 1), 0u);
    EXPECT_EQ(count_segments(7, 8, 1), 0u);
    EXPECT_EQ(count_segments(8, 8, 3), 1u);
    EXPECT_EQ(count_segments(10, 8, 3), 1u);
    EXPECT_EQ(count_segments(11, 8, 3), 2u);
    EXPECT_EQ(count_segments(40, 7, 3), 12u);
}

}  // namespace
