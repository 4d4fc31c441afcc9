// Transforms of lengths with a large prime factor: the chirp-z transform against the textbook
// DFT and FFTW's own algorithm, which lengths take it, and many threads on one plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <thread>
#include <vector>

#include "fftw_array.hpp"
#include "oracle.hpp"
#include "plan_cache.hpp"

namespace {

using engine_detail::fftw_array;

template <class T>
class ChirpZ : public ::testing::Test {};
TYPED_TEST_SUITE(ChirpZ, Precisions);

template <class T>
using complex_of = typename fftw_traits<T>::complex;

// The n/2 + 1 bins of x by `transform`, as complex long doubles.
template <class T, class Transform>
std::vector<cld> bins_of(const std::vector<T>& x, const Transform& transform) {
    const std::size_t n = x.size();
    fftw_array<T> in(n);
    fftw_array<complex_of<T>> out(n / 2 + 1);
    std::copy(x.begin(), x.end(), in.get());
    transform(in.get(), out.get());
    std::vector<cld> bins(n / 2 + 1);
    for (std::size_t k = 0; k < bins.size(); ++k) bins[k] = cld(out.get()[k][0], out.get()[k][1]);
    return bins;
}

void expect_close(const std::vector<cld>& got, const std::vector<cld>& want, double tolerance) {
    ASSERT_EQ(got.size(), want.size());
    ld largest = 0, error = 0;
    for (std::size_t k = 0; k < want.size(); ++k) {
        largest = std::max(largest, std::abs(want[k]));
        error = std::max(error, std::abs(got[k] - want[k]));
    }
    EXPECT_LE(double(error), tolerance * double(largest));
}

TYPED_TEST(ChirpZ, MatchesTheTextbookDft) {
    using T = TypeParam;
    // a prime just above the least considered, one whose p - 1 is 2^8, a prime about 2^10, an
    // even multiple (taken by measured planning only) and an odd one
    for (std::size_t n : {67, 257, 1031, 2 * 521, 3 * 521}) {
        SCOPED_TRACE(n);
        const auto x = white_noise<T>(n, 7);
        const std::size_t m = engine_detail::chirp_z_length(n);
        ASSERT_GE(m, n + n / 2);
        const engine_detail::chirp_z_r2c<T> chirp(n, m);
        expect_close(bins_of(x, [&](T* in, complex_of<T>* out) { chirp.execute(in, out); }),
                     naive_dft<T>(x.data(), nullptr, n), tolerance<T>());
    }
}

TYPED_TEST(ChirpZ, MatchesFftwAtLongPrimes) {
    using T = TypeParam;
    for (std::size_t n : {131101, 262147}) {
        SCOPED_TRACE(n);
        const auto x = white_noise<T>(n, 8);
        fftw_array<T> scratch(n);
        fftw_array<complex_of<T>> scratch_out(n / 2 + 1);
        auto fftw = engine_detail::make_r2c_plan<T>(n, scratch.get(), scratch_out.get(), FFTW_ESTIMATE);
        const auto want = bins_of(x, [&](T* in, complex_of<T>* out) { fftw_traits<T>::execute(fftw, in, out); });
        engine_detail::destroy_plan<T>(fftw);
        const engine_detail::r2c_plan<T> plan(n);
        EXPECT_TRUE(plan.chirp_z());
        expect_close(bins_of(x, [&](T* in, complex_of<T>* out) { plan.execute(in, out); }), want, tolerance<T>());
    }
}

TYPED_TEST(ChirpZ, EstimatedPlansTakeItForOddLengthsOfALargePrimeFactorOnly) {
    using T = TypeParam;
    for (std::size_t n : {131, 4099, 3 * 1031, 10007})
        EXPECT_TRUE(engine_detail::r2c_plan<T>(n).chirp_z()) << n;
    // no prime factor from 17 up: FFTW's alone (the lengths between are timed)
    for (std::size_t n : {12288, 44100, 16 * 13 * 11, 1 << 20})
        EXPECT_FALSE(engine_detail::r2c_plan<T>(n).chirp_z()) << n;
}

TYPED_TEST(ChirpZ, ThreadsOnOnePlanGiveOneThreadsBits) {
    using T = TypeParam;
    const std::size_t n = 4099;
    const auto plan = engine_detail::r2c_plan_for<T>(n);
    ASSERT_TRUE(plan->chirp_z());
    std::vector<std::vector<T>> inputs;
    for (unsigned s = 0; s < 6; ++s) inputs.push_back(white_noise<T>(n, 20 + s));
    auto run = [&](const std::vector<T>& x) { return bins_of(x, [&](T* in, complex_of<T>* out) { plan->execute(in, out); }); };
    std::vector<std::vector<cld>> alone;
    for (const auto& x : inputs) alone.push_back(run(x));
    std::vector<std::vector<cld>> together(inputs.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < inputs.size(); ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < 20; ++r) together[t] = run(inputs[t]);
        });
    for (auto& t : threads) t.join();
    for (std::size_t t = 0; t < inputs.size(); ++t) EXPECT_EQ(together[t], alone[t]) << t;
}

}  // namespace
