// A process in which FFTW's threads library is loaded and another library has raised the
// planner's thread count: the engine still plans single-threaded and restores the count.
#include <gtest/gtest.h>

#include <fftw3.h>

#include <cstdlib>
#include <string>

#include "ThreadedWelcher.hpp"
#include "WelcherFFTW.hpp"

namespace {

template <class T>
struct planner_threads;

template <>
struct planner_threads<double> {
    static void init() { fftw_init_threads(); }
    static void set(int n) { fftw_plan_with_nthreads(n); }
    static int get() { return fftw_planner_nthreads(); }
    static std::string describe(fftw_plan p) {
        char* s = fftw_sprint_plan(p);
        std::string d(s);
        std::free(s);
        return d;
    }
};

template <>
struct planner_threads<float> {
    static void init() { fftwf_init_threads(); }
    static void set(int n) { fftwf_plan_with_nthreads(n); }
    static int get() { return fftwf_planner_nthreads(); }
    static std::string describe(fftwf_plan p) {
        char* s = fftwf_sprint_plan(p);
        std::string d(s);
        std::free(s);
        return d;
    }
};

// FFTW names its multithreaded solvers "...-thr-...".
bool threaded_plan(const std::string& description) { return description.find("-thr-") != std::string::npos; }

}  // namespace

template <class T>
class RaisedPlannerThreads : public ::testing::Test {};
using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(RaisedPlannerThreads, Precisions);

TYPED_TEST(RaisedPlannerThreads, EnginePlansWithOneThread) {
    using T = TypeParam;
    using P = planner_threads<T>;
    const std::size_t nft = 65536;
    P::init();
    P::set(4);

    // The check can see a threaded plan: made with the raised count, this one is.
    WelcherFFTW<T> probe;
    probe.setup(nft, nft / 2, 1.0);
    auto direct = fftw_traits<T>::plan_r2c(int(nft), probe.fft_in, probe.fft_out, FFTW_ESTIMATE);
    ASSERT_NE(direct, nullptr);
    EXPECT_TRUE(threaded_plan(P::describe(direct)));
    fftw_traits<T>::destroy(direct);

    WelcherFFTW<T> single;
    single.setup(nft, nft / 2, 1.0);
    single.allocate_cross();
    EXPECT_FALSE(threaded_plan(P::describe(single.psd_plan)));
    EXPECT_FALSE(threaded_plan(P::describe(single.cross_plan)));
    EXPECT_FALSE(threaded_plan(P::describe(probe.psd_plan)));

    ThreadedWelcher<T> threaded(2);
    threaded.setup(nft, nft / 2, 1.0);
    for (auto* w : threaded.workers) EXPECT_FALSE(threaded_plan(P::describe(w->psd_plan)));

    EXPECT_EQ(P::get(), 4);
    P::set(1);
}
