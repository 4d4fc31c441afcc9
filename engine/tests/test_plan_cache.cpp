// The plan cache: one plan per recent length, kept while in use after it leaves the cache,
// and safe to ask from many threads at once.
#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "oracle.hpp"
#include "plan_cache.hpp"

namespace {

template <class T>
class PlanCache : public ::testing::Test {};
TYPED_TEST_SUITE(PlanCache, Precisions);

TYPED_TEST(PlanCache, SharesThePlanOfARecentLength) {
    using T = TypeParam;
    const auto a = engine_detail::r2c_plan_for<T>(96);
    EXPECT_EQ(engine_detail::r2c_plan_for<T>(96), a);
    EXPECT_NE(engine_detail::r2c_plan_for<T>(97), a);
    // Too long to keep: a plan of its own each time.
    const std::size_t long_length = engine_detail::cached_plan_max_length + 2;
    EXPECT_NE(engine_detail::r2c_plan_for<T>(long_length), engine_detail::r2c_plan_for<T>(long_length));
}

TYPED_TEST(PlanCache, KeepsTheLengthsOfACycleThatFitsTheBudget) {
    using T = TypeParam;
    // Many short series of different lengths: each length is planned once, then found.
    std::vector<engine_detail::shared_r2c_plan<T>> first;
    for (std::size_t n = 300; n < 364; ++n) first.push_back(engine_detail::r2c_plan_for<T>(n));
    for (int round = 0; round < 2; ++round)
        for (std::size_t n = 300; n < 364; ++n) EXPECT_EQ(engine_detail::r2c_plan_for<T>(n), first[n - 300]) << n;
}

TYPED_TEST(PlanCache, APlanPushedOutStaysUsableByItsHolder) {
    using T = TypeParam;
    const std::size_t n = 40;
    const auto held = engine_detail::r2c_plan_for<T>(n);
    // Long lengths, more than the budget holds, push it out.
    const std::size_t push = engine_detail::cached_plan_max_length;
    const std::size_t pushes = engine_detail::cached_plan_budget / engine_detail::cached_plan_bytes<T>(push) + 2;
    for (std::size_t k = 0; k < pushes; ++k) engine_detail::r2c_plan_for<T>(push - 1024 * k);
    const auto again = engine_detail::r2c_plan_for<T>(n);
    EXPECT_NE(again, held);
    // Both transform alike: the same estimated plan.
    engine_detail::fftw_array<T> in(n);
    engine_detail::fftw_array<typename fftw_traits<T>::complex> a(n / 2 + 1), b(n / 2 + 1);
    const auto x = white_noise<T>(n, 3);
    for (std::size_t j = 0; j < n; ++j) in.get()[j] = x[j];
    held->execute(in.get(), a.get());
    again->execute(in.get(), b.get());
    const T* pa = reinterpret_cast<const T*>(a.get());
    const T* pb = reinterpret_cast<const T*>(b.get());
    for (std::size_t j = 0; j < n + 2; ++j) EXPECT_EQ(pa[j], pb[j]);
}

TYPED_TEST(PlanCache, ManyThreadsAskAtOnce) {
    using T = TypeParam;
    std::vector<std::thread> threads;
    std::vector<engine_detail::shared_r2c_plan<T>> got(8);
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&got, t] {
            for (std::size_t i = 0; i < 50; ++i) got[t] = engine_detail::r2c_plan_for<T>(200 + (t + i) % 11);
        });
    for (auto& t : threads) t.join();
    for (const auto& p : got) EXPECT_TRUE(p);
}

}  // namespace

namespace {

template <class T>
class PlanCacheMeasured : public ::testing::Test {};
TYPED_TEST_SUITE(PlanCacheMeasured, Precisions);

// An estimated plan kept from before the length was measured gives way to the measured plan.
TYPED_TEST(PlanCacheMeasured, AnEstimateTakesTheMeasuredPlanOfTheLength) {
    using T = TypeParam;
    const std::size_t n = 2 * 3 * 5 * 7 * 4;
    const auto estimated = engine_detail::r2c_plan_for<T>(n);
    const auto measured = engine_detail::r2c_plan_for<T>(n, FFTW_MEASURE);
    EXPECT_NE(estimated, measured);
    EXPECT_EQ(engine_detail::r2c_plan_for<T>(n), measured);
    EXPECT_EQ(engine_detail::r2c_plan_for<T>(n, FFTW_MEASURE), measured);
}

}  // namespace
