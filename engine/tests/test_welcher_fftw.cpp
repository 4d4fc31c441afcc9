// The single-threaded estimator: configuration, windows, psd and cross against hand-worked
// fixtures, the exact order of the arithmetic, and the textbook DFT.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <limits>
#include <vector>

#include "WelcherFFTW.hpp"
#include "oracle.hpp"

template <class T>
class SingleEstimator : public ::testing::Test {};
TYPED_TEST_SUITE(SingleEstimator, Precisions);

TYPED_TEST(SingleEstimator, FreshEstimatorHoldsNothing) {
    WelcherFFTW<TypeParam> e;
    Welcher<TypeParam>& w = e;
    EXPECT_EQ(w.get_Nft(), 0u);
    EXPECT_EQ(w.get_Nout(), 0u);
    EXPECT_EQ(w.get_Nstep(), 0u);
    EXPECT_EQ(w.get_Navg(), 0u);
    EXPECT_EQ(w.get_rate(), 1.0);
    EXPECT_EQ(e.window, nullptr);
    EXPECT_FALSE(e.owns_window);
    EXPECT_EQ(e.psd_plan, nullptr);
    EXPECT_EQ(e.fft_in, nullptr);
}

TYPED_TEST(SingleEstimator, SetupSizesBuffersAndPlans) {
    struct Case { std::size_t nft, nstep; double rate; std::size_t nout; };
    for (const Case& c : {Case{1024, 512, 2.0, 513}, Case{1025, 512, 2.0, 513}, Case{2, 1, 1.0, 2},
                          Case{1, 1, 1.0, 1}, Case{7, 3, 5.0, 4}}) {
        SCOPED_TRACE(c.nft);
        WelcherFFTW<TypeParam> e;
        e.setup(c.nft, c.nstep, c.rate);
        EXPECT_EQ(e.get_Nft(), c.nft);
        EXPECT_EQ(e.get_Nout(), c.nout);
        EXPECT_EQ(e.get_Nstep(), c.nstep);
        EXPECT_EQ(e.get_rate(), c.rate);
        EXPECT_NE(e.fft_in, nullptr);
        EXPECT_NE(e.fft_out, nullptr);
        EXPECT_NE(e.psd_plan, nullptr);
        EXPECT_EQ(e.fft_out2, nullptr);
        EXPECT_EQ(e.cross_plan, nullptr);
    }
}

// Small inputs whose spectra are worked out by hand (no window, rate 1 unless given).
TYPED_TEST(SingleEstimator, HandWorkedSpectra) {
    using T = TypeParam;
    struct Case {
        const char* name;
        std::vector<T> x;
        std::size_t nft, nstep;
        double rate;
        std::size_t navg;
        std::vector<T> out;
    };
    const std::vector<Case> cases = {
        // s = 0.25, each segment adds 4 to bin 0, halved at the end.
        {"eight-ones", {1, 1, 1, 1, 1, 1, 1, 1}, 4, 4, 1.0, 2, {4, 0, 0}},
        // The Nyquist bin keeps the factor 2.
        {"nyquist", {1, -1, 1, -1}, 4, 4, 1.0, 1, {0, 0, 8}},
        {"fifth-sample-unused", {1, 1, 1, 1, 100}, 4, 2, 1.0, 1, {4, 0, 0}},
        {"two-overlapping", {1, 1, 1, 1, 1, 1}, 4, 2, 1.0, 2, {4, 0, 0}},
        // Nft 1: one bin, halved: 9 * 2 / 1 / 2.
        {"single-bin", {3}, 1, 1, 1.0, 1, {9}},
        {"rate-scales", {1, 1, 1, 1, 1, 1, 1, 1}, 4, 4, 4.0, 2, {1, 0, 0}},
        // Samples between segments are skipped: [1 1] [. .] [1 1].
        {"gaps", {1, 1, 50, 50, 1, 1}, 2, 4, 1.0, 2, {2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WelcherFFTW<T> e;
        e.setup(c.nft, c.nstep, c.rate);
        std::vector<T> out(e.get_Nout(), T(0));
        e.psd(c.x.data(), c.x.size(), out.data());
        EXPECT_EQ(e.get_Navg(), c.navg);
        EXPECT_EQ(out, c.out);
    }
}

TYPED_TEST(SingleEstimator, HandWorkedCrossFixesConjugation) {
    using T = TypeParam;
    const std::vector<T> x = {0, 1, 0, -1}, y = {1, 0, -1, 0};
    WelcherFFTW<T> e;
    e.setup(4, 4, 1.0);
    std::vector<T> pxx(3), pyy(3);
    std::vector<std::complex<T>> pxy(3);
    e.cross(x.data(), y.data(), 4, pxx.data(), pyy.data(), pxy.data());
    EXPECT_EQ(e.get_Navg(), 1u);
    EXPECT_EQ(pxx, (std::vector<T>{0, 2, 0}));
    EXPECT_EQ(pyy, (std::vector<T>{0, 2, 0}));
    EXPECT_EQ(pxy, (std::vector<std::complex<T>>{{0, 0}, {0, -2}, {0, 0}}));
}

// Outputs are added into: a non-zero bin 0 on entry is halved with the rest, and a second
// call halves the first call's bin 0 again.
TYPED_TEST(SingleEstimator, AddsIntoOutputs) {
    using T = TypeParam;
    const std::vector<T> x(8, T(1));
    WelcherFFTW<T> e;
    e.setup(4, 4, 1.0);
    std::vector<T> out = {1, 1, 1};
    e.psd(x.data(), 8, out.data());
    EXPECT_EQ(out, (std::vector<T>{4.5, 1, 1}));
    std::fill(out.begin(), out.end(), T(0));
    e.psd(x.data(), 8, out.data());
    e.psd(x.data(), 8, out.data());
    EXPECT_EQ(out, (std::vector<T>{6, 0, 0}));
}

// With Nft 2 the transform is exact (x0 + x1, x0 - x1), so every rounding comes from the
// accumulation: square, square, sum, times s, plus the old value, in T, with s rounded from
// double once; bin 0 halved at the end.
TYPED_TEST(SingleEstimator, ArithmeticOrderIsExact) {
    using T = TypeParam;
    struct Case { std::size_t nstep, n; double rate; bool windowed; };
    for (const Case& c : {Case{1, 37, 0.1, false}, Case{2, 40, 3.0, true}, Case{3, 31, 1e-3, true},
                          Case{1, 2, 7.0, false}}) {
        SCOPED_TRACE(c.n);
        const auto x = white_noise<T>(c.n, 11), y = white_noise<T>(c.n, 12);
        const std::vector<T> win = {T(0.3), T(1.7)};
        const T* w = c.windowed ? win.data() : nullptr;
        const std::size_t navg = (c.n - 2) / c.nstep + 1;
        const T s = static_cast<T>(2.0 / (double(navg * 2) * c.rate));
        std::vector<T> exx(2, T(0)), eyy(2, T(0)), exy(4, T(0));
        for (std::size_t i = 0; i < navg; ++i) {
            const T* a = &x[i * c.nstep];
            const T* b = &y[i * c.nstep];
            const T a0 = w ? w[0] * a[0] : a[0], a1 = w ? w[1] * a[1] : a[1];
            const T b0 = w ? w[0] * b[0] : b[0], b1 = w ? w[1] * b[1] : b[1];
            const T xr[2] = {a0 + a1, a0 - a1}, yr[2] = {b0 + b1, b0 - b1};
            const T zero = 0;
            for (int k = 0; k < 2; ++k) {
                exx[k] = (xr[k] * xr[k] + zero * zero) * s + exx[k];
                eyy[k] = (yr[k] * yr[k] + zero * zero) * s + eyy[k];
                exy[2 * k] = (zero * zero + xr[k] * yr[k]) * s + exy[2 * k];
                exy[2 * k + 1] = (zero * yr[k] - zero * xr[k]) * s + exy[2 * k + 1];
            }
        }
        exx[0] = exx[0] * T(0.5);
        eyy[0] = eyy[0] * T(0.5);
        exy[0] = exy[0] * T(0.5);
        exy[1] = exy[1] * T(0.5);

        WelcherFFTW<T> e;
        e.setup(2, c.nstep, c.rate);
        e.set_window(w);
        std::vector<T> out(2, T(0)), pxx(2, T(0)), pyy(2, T(0));
        std::vector<std::complex<T>> pxy(2);
        e.psd(x.data(), c.n, out.data());
        EXPECT_EQ(out, exx);
        e.cross(x.data(), y.data(), c.n, pxx.data(), pyy.data(), pxy.data());
        EXPECT_EQ(pxx, exx);
        EXPECT_EQ(pyy, eyy);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(pxy[k].real(), exy[2 * k]);
            EXPECT_EQ(pxy[k].imag(), exy[2 * k + 1]);
        }
    }
}

// Past one summation block, single precision sums each block of segments in T from zero and
// adds the blocks in double; a call of at most one block is one running sum in T, and double
// precision always is. Nft 2 makes every transform exact: a0 + a1 and a0 - a1.
TYPED_TEST(SingleEstimator, SummationBlocksAreExact) {
    using T = TypeParam;
    const std::size_t block = engine_detail::summation_block<T>::value;
    const std::size_t blocks = block ? block : std::size_t(1) << 16;
    for (std::size_t navg : {blocks - 1, blocks, blocks + 1, 2 * blocks + 3}) {
        SCOPED_TRACE(navg);
        const std::size_t n = navg + 1;
        const auto x = white_noise<T>(n, 21), y = white_noise<T>(n, 22);
        const T s = static_cast<T>(2.0 / (double(navg * 2) * 1.0));
        std::vector<double> txx(2, 0.0), tyy(2, 0.0), txy(4, 0.0);
        std::vector<T> exx(2, T(0)), eyy(2, T(0)), exy(4, T(0));
        for (std::size_t i = 0; i < navg; ++i) {
            if (block && navg > block && i % block == 0) {
                exx.assign(2, T(0)), eyy.assign(2, T(0)), exy.assign(4, T(0));
            }
            const T xr[2] = {x[i] + x[i + 1], x[i] - x[i + 1]}, yr[2] = {y[i] + y[i + 1], y[i] - y[i + 1]};
            const T zero = 0;
            for (int k = 0; k < 2; ++k) {
                exx[k] = (xr[k] * xr[k] + zero * zero) * s + exx[k];
                eyy[k] = (yr[k] * yr[k] + zero * zero) * s + eyy[k];
                exy[2 * k] = (zero * zero + xr[k] * yr[k]) * s + exy[2 * k];
                exy[2 * k + 1] = (zero * yr[k] - zero * xr[k]) * s + exy[2 * k + 1];
            }
            if (block && navg > block && (i % block == block - 1 || i == navg - 1)) {
                for (int k = 0; k < 2; ++k) txx[k] += exx[k], tyy[k] += eyy[k];
                for (int k = 0; k < 4; ++k) txy[k] += exy[k];
            }
        }
        if (block && navg > block) {
            for (int k = 0; k < 2; ++k) exx[k] = T(txx[k]), eyy[k] = T(tyy[k]);
            for (int k = 0; k < 4; ++k) exy[k] = T(txy[k]);
        }
        exx[0] = exx[0] * T(0.5);
        eyy[0] = eyy[0] * T(0.5);
        exy[0] = exy[0] * T(0.5);
        exy[1] = exy[1] * T(0.5);

        WelcherFFTW<T> e;
        e.setup(2, 1, 1.0);
        std::vector<T> out(2, T(0)), pxx(2, T(0)), pyy(2, T(0));
        std::vector<std::complex<T>> pxy(2);
        e.psd(x.data(), n, out.data());
        EXPECT_EQ(out, exx);
        e.cross(x.data(), y.data(), n, pxx.data(), pyy.data(), pxy.data());
        EXPECT_EQ(pxx, exx);
        EXPECT_EQ(pyy, eyy);
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(pxy[k].real(), exy[2 * k]);
            EXPECT_EQ(pxy[k].imag(), exy[2 * k + 1]);
        }
    }
}

struct WelchCase {
    const char* name;
    std::size_t nft, nstep, n;
    double rate;
    bool hann;
};
const WelchCase welch_cases[] = {
    {"hann-64-half", 64, 32, 1000, 1.0, true},
    {"box-63-odd", 63, 20, 500, 2.5, false},
    {"hann-16-gaps", 16, 40, 300, 1.0, true},
    {"hann-128-one-segment", 128, 128, 128, 1e3, true},
    {"box-2-step-1", 2, 1, 9, 1.0, false},
};

TYPED_TEST(SingleEstimator, MatchesTextbookDft) {
    using T = TypeParam;
    for (const WelchCase& c : welch_cases) {
        SCOPED_TRACE(c.name);
        const auto x = white_noise<T>(c.n, 1), y = white_noise<T>(c.n, 2);
        const auto w = hann<T>(c.nft);
        const T* win = c.hann ? w.data() : nullptr;
        const Spectra want = naive_welch(x.data(), y.data(), c.n, c.nft, c.nstep, c.rate, win);

        WelcherFFTW<T> e;
        e.setup(c.nft, c.nstep, c.rate);
        e.set_window(win);
        std::vector<T> out(e.get_Nout()), pxx(e.get_Nout()), pyy(e.get_Nout());
        std::vector<std::complex<T>> pxy(e.get_Nout());
        e.psd(x.data(), c.n, out.data());
        EXPECT_EQ(e.get_Navg(), want.navg);
        EXPECT_TRUE(close_to(out.data(), want.pxx));
        e.cross(x.data(), y.data(), c.n, pxx.data(), pyy.data(), pxy.data());
        EXPECT_EQ(e.get_Navg(), want.navg);
        EXPECT_TRUE(close_to(pxx.data(), want.pxx));
        EXPECT_TRUE(close_to(pyy.data(), want.pyy));
        EXPECT_TRUE(close_to(pxy.data(), want.pxy));
    }
}

// Pxx and Pyy are exactly what psd gives; cross(X, X) has a real Pxy equal to Pxx; swapping
// the inputs conjugates Pxy.
TYPED_TEST(SingleEstimator, CrossAgreesWithPsdExactly) {
    using T = TypeParam;
    const std::size_t nft = 32, n = 400;
    const auto x = white_noise<T>(n, 5), y = white_noise<T>(n, 6);
    const auto w = hann<T>(nft);
    WelcherFFTW<T> e;
    e.setup(nft, 12, 3.0);
    e.set_window(w.data());
    const std::size_t nout = e.get_Nout();
    std::vector<T> px(nout), py(nout);
    e.psd(x.data(), n, px.data());
    e.psd(y.data(), n, py.data());

    std::vector<T> pxx(nout), pyy(nout), qxx(nout), qyy(nout), sxx(nout), syy(nout);
    std::vector<std::complex<T>> pxy(nout), qxy(nout), sxy(nout);
    e.cross(x.data(), y.data(), n, pxx.data(), pyy.data(), pxy.data());
    e.cross(y.data(), x.data(), n, qxx.data(), qyy.data(), qxy.data());
    e.cross(x.data(), x.data(), n, sxx.data(), syy.data(), sxy.data());
    EXPECT_EQ(pxx, px);
    EXPECT_EQ(pyy, py);
    EXPECT_EQ(qxx, py);
    EXPECT_EQ(qyy, px);
    EXPECT_EQ(sxx, px);
    EXPECT_EQ(syy, px);
    for (std::size_t k = 0; k < nout; ++k) {
        EXPECT_EQ(qxy[k], std::conj(pxy[k])) << k;
        EXPECT_EQ(sxy[k].real(), px[k]) << k;
        EXPECT_EQ(sxy[k].imag(), T(0)) << k;
    }
}

// The cross resources are made by the first cross, even one that averages nothing, and
// leave psd as it was.
TYPED_TEST(SingleEstimator, CrossResourcesAreMadeOnFirstUse) {
    using T = TypeParam;
    const std::size_t nft = 16, n = 100;
    const auto x = white_noise<T>(n, 3);
    WelcherFFTW<T> fresh, e;
    fresh.setup(nft, 8, 1.0);
    e.setup(nft, 8, 1.0);
    EXPECT_EQ(e.fft_out2, nullptr);
    std::vector<T> a(9, T(-1)), b(9, T(-2));
    std::vector<std::complex<T>> c(9, {T(-3), T(-4)});
    const auto a0 = a, b0 = b;
    const auto c0 = c;
    e.cross(x.data(), x.data(), nft - 1, a.data(), b.data(), c.data());
    EXPECT_NE(e.fft_out2, nullptr);
    EXPECT_NE(e.cross_plan, nullptr);
    EXPECT_EQ(e.get_Navg(), 0u);
    EXPECT_EQ(a, a0);
    EXPECT_EQ(b, b0);
    EXPECT_EQ(c, c0);

    std::vector<T> want(9), got(9);
    fresh.psd(x.data(), n, want.data());
    e.psd(x.data(), n, got.data());
    EXPECT_EQ(got, want);
}

// Fewer samples than one segment: Navg 0 and the outputs untouched (bin 0 not halved).
TYPED_TEST(SingleEstimator, InputShorterThanOneSegment) {
    using T = TypeParam;
    const std::vector<T> x(8, T(1));
    WelcherFFTW<T> e;
    e.setup(8, 4, 1.0);
    std::vector<T> out(5, T(0));
    e.psd(x.data(), 8, out.data());
    ASSERT_EQ(e.get_Navg(), 1u);
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
        SCOPED_TRACE(n);
        std::vector<T> o = {1, 2, 3, 4, 5}, p = o, q = o;
        std::vector<std::complex<T>> z(5, {T(1), T(1)});
        e.psd(x.data(), n, o.data());
        EXPECT_EQ(e.get_Navg(), 0u);
        EXPECT_EQ(o, p);
        e.cross(x.data(), x.data(), n, p.data(), q.data(), z.data());
        EXPECT_EQ(e.get_Navg(), 0u);
        EXPECT_EQ(p, o);
        EXPECT_EQ(q, o);
        EXPECT_EQ(z, (std::vector<std::complex<T>>(5, {T(1), T(1)})));
    }
}

// Counts beyond 32 bits are neither truncated nor wrapped.
TEST(SegmentCount, WideCounts) {
    using engine_detail::segment_count;
    const std::size_t big = std::size_t(1) << 40;
    EXPECT_EQ(segment_count(big + 5, 1, 1), big + 5);
    EXPECT_EQ(segment_count((std::size_t(1) << 32) + 1, 2, 1), std::size_t(1) << 32);
    EXPECT_EQ(segment_count(std::numeric_limits<std::size_t>::max(), 1, 1), std::numeric_limits<std::size_t>::max());
    EXPECT_EQ(segment_count(3, 4, 1), 0u);
    EXPECT_EQ(segment_count(0, 1, 1), 0u);
}

TYPED_TEST(SingleEstimator, WindowOwnership) {
    using T = TypeParam;
    const std::size_t nft = 8, n = 32;
    const auto x = white_noise<T>(n, 9);
    std::vector<T> w = hann<T>(nft), v(nft, T(2));
    auto run = [&](WelcherFFTW<T>& e) {
        std::vector<T> out(e.get_Nout());
        e.psd(x.data(), n, out.data());
        return out;
    };
    WelcherFFTW<T> e;
    e.setup(nft, 4, 1.0);
    const auto plain = run(e);

    e.set_window(w.data());
    EXPECT_TRUE(e.owns_window);
    EXPECT_NE(e.window, w.data());
    const auto with_w = run(e);
    w[3] = T(100);  // our copy does not follow the caller's array
    EXPECT_EQ(run(e), with_w);

    e.set_window(v.data());  // the first copy is freed, the second owned
    EXPECT_TRUE(e.owns_window);
    const auto with_v = run(e);
    e.set_window(e.window);  // a copy of the window in place
    EXPECT_EQ(run(e), with_v);

    e.use_window(w.data());  // the owned copy is freed, the caller's array borrowed
    EXPECT_EQ(e.window, w.data());
    EXPECT_FALSE(e.owns_window);
    const auto borrowed = run(e);
    w[3] = T(0.25);
    EXPECT_NE(run(e), borrowed);  // a borrowed window is read where it lives

    e.set_window(v.data());  // replaces the borrowed one without freeing it
    EXPECT_TRUE(e.owns_window);
    EXPECT_EQ(run(e), with_v);

    e.set_window(nullptr);
    EXPECT_EQ(e.window, nullptr);
    EXPECT_FALSE(e.owns_window);
    EXPECT_EQ(run(e), plain);

    e.use_window(w.data());
    e.release();  // forgets the borrowed window without freeing it
    EXPECT_EQ(e.window, nullptr);
    EXPECT_EQ(e.fft_in, nullptr);
    EXPECT_EQ(e.psd_plan, nullptr);
    EXPECT_EQ(e.get_Nft(), nft);
    e.release();
    e.use_window(w.data());  // destruction leaves it alone too
}

TYPED_TEST(SingleEstimator, WindowOfOnesIsNoWindow) {
    using T = TypeParam;
    const auto x = white_noise<T>(200, 4);
    const std::vector<T> ones(20, T(1));
    WelcherFFTW<T> a, b;
    a.setup(20, 7, 2.0);
    b.setup(20, 7, 2.0);
    b.set_window(ones.data());
    std::vector<T> pa(11), pb(11);
    a.psd(x.data(), x.size(), pa.data());
    b.psd(x.data(), x.size(), pb.data());
    EXPECT_EQ(pa, pb);
}

// A second setup releases everything, window and cross resources included, and works at
// the new size.
TYPED_TEST(SingleEstimator, SecondSetupStartsAfresh) {
    using T = TypeParam;
    const std::size_t n = 300;
    const auto x = white_noise<T>(n, 8);
    const auto w = hann<T>(8);
    WelcherFFTW<T> e;
    e.setup(8, 4, 1.0);
    e.set_window(w.data());
    std::vector<T> a(5), b(5);
    std::vector<std::complex<T>> c(5);
    e.cross(x.data(), x.data(), n, a.data(), b.data(), c.data());
    e.setup(24, 10, 2.0);
    EXPECT_EQ(e.window, nullptr);
    EXPECT_FALSE(e.owns_window);
    EXPECT_EQ(e.fft_out2, nullptr);
    EXPECT_EQ(e.cross_plan, nullptr);
    EXPECT_EQ(e.get_Nout(), 13u);
    std::vector<T> out(13);
    e.psd(x.data(), n, out.data());
    EXPECT_TRUE(close_to(out.data(), naive_welch<T>(x.data(), x.data(), n, 24, 10, 2.0, nullptr).pxx));
}
