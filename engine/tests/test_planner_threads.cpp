// A process in which FFTW's threads library is loaded and another library has raised the
// planner's thread count: the engine still plans single-threaded and restores the count.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fftw3.h>

#include <cstdlib>
#include <string>

#include "ThreadedWelcher.hpp"
#include "WelcherFFTW.hpp"

namespace {

// FFTW's threads library either linked into this program, or loaded privately at run time as
// Python loads an extension module's libraries (pyFFTW's, say): then it is not in the global
// scope, and only a search of the loaded libraries finds it.
#ifdef AVGSPEC_THREADS_LIBRARIES_LOADED_PRIVATELY
template <class F>
F entry(const char* library, const char* name) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    return handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
}
#define THREADS_ENTRY(library, function) entry<decltype(&function)>(library, #function)
#define RaisedPlannerThreads RaisedPlannerThreadsPrivately
constexpr bool privately = true;
#else
#define THREADS_ENTRY(library, function) (&function)
constexpr bool privately = false;
#endif

template <class T>
struct planner_threads;

template <>
struct planner_threads<double> {
    static constexpr const char* library = "libfftw3_threads.so.3";
    static constexpr const char* setter = "fftw_plan_with_nthreads";
    static inline auto init = THREADS_ENTRY(library, fftw_init_threads);
    static inline auto set = THREADS_ENTRY(library, fftw_plan_with_nthreads);
    static inline auto get = THREADS_ENTRY(library, fftw_planner_nthreads);
    static std::string describe(fftw_plan p) {
        char* s = fftw_sprint_plan(p);
        std::string d(s);
        std::free(s);
        return d;
    }
};

template <>
struct planner_threads<float> {
    static constexpr const char* library = "libfftw3f_threads.so.3";
    static constexpr const char* setter = "fftwf_plan_with_nthreads";
    static inline auto init = THREADS_ENTRY(library, fftwf_init_threads);
    static inline auto set = THREADS_ENTRY(library, fftwf_plan_with_nthreads);
    static inline auto get = THREADS_ENTRY(library, fftwf_planner_nthreads);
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
    ASSERT_NE(P::init, nullptr) << "cannot load " << P::library;
    ASSERT_NE(P::set, nullptr);
    ASSERT_NE(P::get, nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, P::setter) == nullptr, privately);
    ASSERT_TRUE(P::init());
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
