// Test helpers: an independent Welch average by the textbook DFT in long double, inputs,
// and the comparison with a tolerance per precision.
#ifndef AVGSPEC_ENGINE_TESTS_ORACLE_HPP
#define AVGSPEC_ENGINE_TESTS_ORACLE_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <random>
#include <vector>

using Precisions = ::testing::Types<float, double>;

// Error allowed, relative to the largest value of the expected spectrum.
template <class T>
constexpr double tolerance() {
    return sizeof(T) == 4 ? 2e-5 : 1e-12;
}

using ld = long double;
using cld = std::complex<long double>;

// One-sided spectra averaged over whole segments, bin 0 halved once; nullptr means no window.
struct Spectra {
    std::vector<ld> pxx, pyy;
    std::vector<cld> pxy;
    std::size_t navg = 0;
};

// Direct summation, quadratic in nft, over nft samples of x and as many of w unless w is null. The
// result is unscaled and stops at nft / 2, because the remaining bins of a real input are
// conjugates of these.
template <class T>
std::vector<cld> naive_dft(const T* x, const T* w, std::size_t nft) {
    const std::size_t nout = nft / 2 + 1;
    std::vector<cld> bins(nout);
    const ld two_pi = 2 * std::acos(ld(-1));
    for (std::size_t k = 0; k < nout; ++k) {
        cld sum = 0;
        for (std::size_t j = 0; j < nft; ++j) {
            const ld v = ld(x[j]) * (w ? ld(w[j]) : ld(1));
            // Reducing j * k in integers keeps the angle within one turn, so no accuracy is lost
            // to large arguments: with nft 16, j 5 and k 7, 35 becomes 3.
            const ld phase = -two_pi * ld((j * k) % nft) / ld(nft);
            sum += v * cld(std::cos(phase), std::sin(phase));
        }
        bins[k] = sum;
    }
    return bins;
}

template <class T>
Spectra naive_welch(const T* x, const T* y, std::size_t n, std::size_t nft, std::size_t nstep, double rate,
                    const T* w) {
    Spectra r;
    const std::size_t nout = nft / 2 + 1;
    r.pxx.assign(nout, 0);
    r.pyy.assign(nout, 0);
    r.pxy.assign(nout, 0);
    // The comparison comes first because n - nft is unsigned and would wrap. With n 200, nft 16
    // and nstep 8 this gives 184 / 8 + 1 = 24; leftover samples at the end are ignored.
    r.navg = n < nft ? 0 : (n - nft) / nstep + 1;
    for (std::size_t i = 0; i < r.navg; ++i) {
        auto a = naive_dft(x + i * nstep, w, nft);
        auto b = naive_dft(y + i * nstep, w, nft);
        for (std::size_t k = 0; k < nout; ++k) {
            r.pxx[k] += std::norm(a[k]);
            r.pyy[k] += std::norm(b[k]);
            // The conjugate falls on y, so exchanging x and y conjugates pxy.
            r.pxy[k] += a[k] * std::conj(b[k]);
        }
    }
    // With no whole segment the spectra stay at nout zeros, and the division by navg below is
    // avoided.
    if (r.navg == 0) return r;
    // The 2 folds in the negative frequencies. The window's power is not divided out, so doubling
    // w makes every spectrum four times larger.
    const ld s = ld(2) / (ld(r.navg) * ld(nft) * ld(rate));
    for (std::size_t k = 0; k < nout; ++k) {
        // Bin 0 has no negative-frequency partner, so the half cancels the 2 in s.
        const ld h = k == 0 ? ld(0.5) : ld(1);
        r.pxx[k] *= s * h;
        r.pyy[k] *= s * h;
        r.pxy[k] *= s * h;
    }
    return r;
}

template <class T>
std::vector<T> white_noise(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<T> x(n);
    for (auto& v : x) v = static_cast<T>(dist(gen));
    return x;
}

template <class T>
std::vector<T> hann(std::size_t nft) {
    std::vector<T> w(nft);
    const double pi = std::acos(-1.0);
    // Dividing by nft rather than nft - 1 makes the window periodic: nft 4 gives 0, 0.5, 1, 0.5.
    for (std::size_t j = 0; j < nft; ++j) w[j] = static_cast<T>(0.5 - 0.5 * std::cos(2 * pi * double(j) / double(nft)));
    return w;
}

// Largest |got - want| against tol times the largest |want|.
template <class G, class Want>
::testing::AssertionResult close_within(const G* got, const std::vector<Want>& want, double tol) {
    ld scale = 0, worst = 0;
    std::size_t at = 0;
    for (const auto& v : want) scale = std::max<ld>(scale, std::abs(v));
    for (std::size_t k = 0; k < want.size(); ++k) {
        const ld d = std::abs(Want(got[k]) - want[k]);
        if (d > worst) worst = d, at = k;
    }
    // An all-zero want makes the bound zero, so an exact match passes only because equality is
    // accepted.
    if (worst <= ld(tol) * scale) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "bin " << at << " is off by " << double(worst) << " (scale "
                                         << double(scale) << ")";
}

template <class T>
::testing::AssertionResult close_to(const T* got, const std::vector<ld>& want) {
    return close_within(got, want, tolerance<T>());
}

template <class T>
::testing::AssertionResult close_to(const std::complex<T>* got, const std::vector<cld>& want) {
    std::vector<cld> g(want.size());
    for (std::size_t k = 0; k < want.size(); ++k) g[k] = cld(got[k].real(), got[k].imag());
    // The bound still follows T, the precision under test, although g is already long double.
    return close_within(g.data(), want, tolerance<T>());
}

// Same spectra from two estimators of T (threaded against single), to rounding.
template <class T>
::testing::AssertionResult close_to(const T* got, const std::vector<T>& want) {
    std::vector<ld> w(want.begin(), want.end());
    return close_within(got, w, tolerance<T>());
}

#endif
