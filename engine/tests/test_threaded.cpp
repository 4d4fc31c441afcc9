// The threaded estimator: the split of the segments over the workers, agreement with the
// single estimator, windows shared with the workers, and calls whose threads fail to start.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <complex>
#include <cstdint>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ThreadedWelcher.hpp"
#include "WelcherFFTW.hpp"
#include "oracle.hpp"

namespace {

// Records every thread start (block start and length) and can make the k-th start fail, or
// leave the jobs unrun.
template <class T>
class WatchedWelcher : public ThreadedWelcher<T> {
public:
    using base = ThreadedWelcher<T>;
    using typename base::job;
    using base::base;

    struct start { std::ptrdiff_t offset; std::size_t length; };
    const T* origin = nullptr;
    std::vector<start> starts;
    int fail_at = 0;  // 1-based start that throws; 0 for none
    bool bad_alloc = false;
    bool run_jobs = true;

protected:
    std::thread start_thread(const job& j, std::exception_ptr& error) override {
        starts.push_back({j.X - origin, j.N});
        if (fail_at == int(starts.size())) {
            if (bad_alloc) throw std::bad_alloc();
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        if (!run_jobs) return std::thread();
        return base::start_thread(j, error);
    }
};

template <class T>
struct Run {
    std::vector<T> pxx, pyy;
    std::vector<std::complex<T>> pxy;
};

template <class T>
Run<T> run_psd(Welcher<T>& e, const std::vector<T>& x, std::size_t n) {
    Run<T> r;
    r.pxx.assign(e.get_Nout(), T(0));
    e.psd(x.data(), n, r.pxx.data());
    return r;
}

template <class T>
Run<T> run_cross(Welcher<T>& e, const std::vector<T>& x, const std::vector<T>& y, std::size_t n) {
    Run<T> r;
    r.pxx.assign(e.get_Nout(), T(0));
    r.pyy.assign(e.get_Nout(), T(0));
    r.pxy.assign(e.get_Nout(), std::complex<T>(0));
    e.cross(x.data(), y.data(), n, r.pxx.data(), r.pyy.data(), r.pxy.data());
    return r;
}

template <class T>
std::vector<T> interleaved(const std::vector<std::complex<T>>& z) {
    std::vector<T> v;
    for (const auto& c : z) v.push_back(c.real()), v.push_back(c.imag());
    return v;
}

}  // namespace

template <class T>
class Threaded : public ::testing::Test {};
TYPED_TEST_SUITE(Threaded, Precisions);

TYPED_TEST(Threaded, ConstructionMakesWorkersOnly) {
    ThreadedWelcher<TypeParam> e(3);
    EXPECT_EQ(e.nthreads, 3);
    ASSERT_EQ(e.workers.size(), 3u);
    for (auto* w : e.workers) EXPECT_EQ(w->fft_in, nullptr);
    e.setup(16, 8, 2.0);
    EXPECT_EQ(e.get_Nout(), 9u);
    for (auto* w : e.workers) {
        EXPECT_EQ(w->get_Nft(), 16u);
        EXPECT_EQ(w->get_Nstep(), 8u);
        EXPECT_EQ(w->get_rate(), 2.0);
        EXPECT_NE(w->psd_plan, nullptr);
    }
}

// Worker 0 takes the remainder; blocks hold whole segments and start where a single pass
// would; samples after the last segment are not read.
TYPED_TEST(Threaded, SplitsSegmentsIntoBlocks) {
    using T = TypeParam;
    struct Case {
        std::size_t n;
        std::vector<std::ptrdiff_t> offsets;
        std::vector<std::size_t> lengths, counts;
    };
    const auto x = white_noise<T>(50, 3);
    WatchedWelcher<T> e(4);
    e.setup(8, 4, 1.0);
    e.origin = x.data();
    for (const Case& c : {Case{48, {0, 20, 28, 36}, {24, 12, 12, 12}, {5, 2, 2, 2}},
                          Case{50, {0, 20, 28, 36}, {24, 12, 12, 12}, {5, 2, 2, 2}},
                          // fewer segments than workers: worker 0 takes them all, the others
                          // are not called and keep their counts
                          Case{16, {0}, {16}, {3, 2, 2, 2}},
                          Case{8, {0}, {8}, {1, 2, 2, 2}},
                          Case{40, {0, 12, 20, 28}, {16, 12, 12, 12}, {3, 2, 2, 2}},
                          // a multiple of the workers: equal shares
                          Case{36, {0, 8, 16, 24}, {12, 12, 12, 12}, {2, 2, 2, 2}}}) {
        SCOPED_TRACE(c.n);
        e.starts.clear();
        const auto got = run_psd<T>(e, x, c.n);
        EXPECT_EQ(e.get_Navg(), (c.n - 8) / 4 + 1);
        ASSERT_EQ(e.starts.size(), c.offsets.size());
        for (std::size_t i = 0; i < c.offsets.size(); ++i) {
            EXPECT_EQ(e.starts[i].offset, c.offsets[i]);
            EXPECT_EQ(e.starts[i].length, c.lengths[i]);
        }
        for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(e.workers[k]->get_Navg(), c.counts[k]);
        EXPECT_TRUE(close_to(got.pxx.data(), naive_welch(x.data(), x.data(), c.n, 8, 4, 1.0, (T*)nullptr).pxx));
    }
}

// Counts beyond 32 bits split without truncation. The jobs are not run: only the split is
// looked at, over address space that is reserved and never touched.
TYPED_TEST(Threaded, SplitsCountsBeyond32Bits) {
    using T = TypeParam;
    const std::size_t n = (std::size_t(1) << 32) + 3;
    void* p = mmap(nullptr, n * sizeof(T), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve " << n * sizeof(T) << " bytes of address space";
    const T* x = static_cast<const T*>(p);
    WatchedWelcher<T> e(2);
    e.setup(1, 1, 1.0);
    e.origin = x;
    e.run_jobs = false;
    std::vector<T> out = {T(0)};
    e.psd(x, n, out.data());
    munmap(p, n * sizeof(T));
    EXPECT_EQ(e.get_Navg(), n);
    ASSERT_EQ(e.starts.size(), 2u);
    const std::size_t q = n / 2;
    EXPECT_EQ(e.starts[0].offset, 0);
    EXPECT_EQ(e.starts[0].length, n - q);
    EXPECT_EQ(e.starts[1].offset, std::ptrdiff_t(n - q));
    EXPECT_EQ(e.starts[1].length, q);
}

// Same spectra as one WelcherFFTW for thread counts that do and do not divide the segments.
TYPED_TEST(Threaded, AgreesWithSingleEstimator) {
    using T = TypeParam;
    struct Case { const char* name; std::size_t nft, nstep, n; bool hann; };
    const Case cases[] = {
        {"hann-64-half-37-segments", 64, 32, 36 * 32 + 64, true},
        {"box-30-gaps", 30, 45, 1000, false},
        {"hann-16-one-segment", 16, 8, 16, true},
        {"hann-9-step-1-odd", 9, 1, 211, true},
    };
    for (const Case& c : cases) {
        const auto x = white_noise<T>(c.n, 21), y = white_noise<T>(c.n, 22);
        const auto w = hann<T>(c.nft);
        WelcherFFTW<T> single;
        single.setup(c.nft, c.nstep, 5.0);
        if (c.hann) single.set_window(w.data());
        const auto want_psd = run_psd<T>(single, x, c.n);
        const auto want = run_cross<T>(single, x, y, c.n);
        for (std::int32_t threads : {1, 2, 3, 4, 7}) {
            SCOPED_TRACE(std::string(c.name) + " threads " + std::to_string(threads));
            ThreadedWelcher<T> e(threads);
            e.setup(c.nft, c.nstep, 5.0);
            if (c.hann) e.set_window(w.data());
            const auto got_psd = run_psd<T>(e, x, c.n);
            EXPECT_EQ(e.get_Navg(), single.get_Navg());
            EXPECT_TRUE(close_to(got_psd.pxx.data(), want_psd.pxx));
            const auto got = run_cross<T>(e, x, y, c.n);
            EXPECT_EQ(e.get_Navg(), single.get_Navg());
            EXPECT_TRUE(close_to(got.pxx.data(), want.pxx));
            EXPECT_TRUE(close_to(got.pyy.data(), want.pyy));
            EXPECT_TRUE(close_to(interleaved(got.pxy).data(), interleaved(want.pxy)));
        }
    }
}

// The partial averages are weighted into what the outputs hold: a second call adds.
TYPED_TEST(Threaded, AddsIntoOutputs) {
    using T = TypeParam;
    const std::vector<T> x(8, T(1));
    ThreadedWelcher<T> e(2);
    e.setup(4, 4, 1.0);
    std::vector<T> out(3, T(0));
    e.psd(x.data(), 8, out.data());
    EXPECT_EQ(out, (std::vector<T>{4, 0, 0}));
    e.psd(x.data(), 8, out.data());
    EXPECT_EQ(out, (std::vector<T>{8, 0, 0}));
}

TYPED_TEST(Threaded, WorkersBorrowTheOneWindow) {
    using T = TypeParam;
    const std::size_t nft = 16, n = 200;
    const auto x = white_noise<T>(n, 31);
    std::vector<T> w = hann<T>(nft), v(nft, T(0.5));
    ThreadedWelcher<T> e(3);
    e.setup(nft, 8, 1.0);

    e.set_window(w.data());
    EXPECT_TRUE(e.owns_window);
    EXPECT_NE(e.window, w.data());
    for (auto* k : e.workers) {
        EXPECT_EQ(k->window, e.window);
        EXPECT_FALSE(k->owns_window);
    }
    EXPECT_TRUE(close_to(run_psd<T>(e, x, n).pxx.data(), naive_welch(x.data(), x.data(), n, nft, 8, 1.0, w.data()).pxx));

    // Adopting a window frees our copy, so every worker must be handed the new pointer.
    e.use_window(v.data());
    EXPECT_FALSE(e.owns_window);
    for (auto* k : e.workers) {
        EXPECT_EQ(k->window, v.data());
        EXPECT_FALSE(k->owns_window);
    }
    EXPECT_TRUE(close_to(run_psd<T>(e, x, n).pxx.data(), naive_welch(x.data(), x.data(), n, nft, 8, 1.0, v.data()).pxx));

    e.set_window(w.data());
    e.set_window(nullptr);
    EXPECT_EQ(e.window, nullptr);
    for (auto* k : e.workers) EXPECT_EQ(k->window, nullptr);
    EXPECT_TRUE(close_to(run_psd<T>(e, x, n).pxx.data(), naive_welch(x.data(), x.data(), n, nft, 8, 1.0, (T*)nullptr).pxx));

    // A second setup drops the window on the object and its workers alike.
    e.set_window(w.data());
    e.setup(8, 4, 1.0);
    EXPECT_EQ(e.window, nullptr);
    for (auto* k : e.workers) EXPECT_EQ(k->window, nullptr);

    e.release();
    for (auto* k : e.workers) EXPECT_EQ(k->fft_in, nullptr);
    EXPECT_EQ(e.workers.size(), 3u);
}

// Too short for one segment: Navg 0, outputs untouched, no thread started; cross still gives
// every worker its cross resources.
TYPED_TEST(Threaded, InputShorterThanOneSegment) {
    using T = TypeParam;
    const std::vector<T> x(8, T(1));
    WatchedWelcher<T> e(3);
    e.setup(8, 2, 1.0);
    e.origin = x.data();
    std::vector<T> o = {1, 2, 3, 4, 5}, p = o, q = o;
    std::vector<std::complex<T>> z(5, {T(1), T(-1)});
    const auto o0 = o;
    const auto z0 = z;
    run_psd<T>(e, x, 8);
    ASSERT_EQ(e.get_Navg(), 1u);
    e.starts.clear();
    e.psd(x.data(), 7, o.data());
    EXPECT_EQ(e.get_Navg(), 0u);
    e.cross(x.data(), x.data(), 0, p.data(), q.data(), z.data());
    EXPECT_EQ(e.get_Navg(), 0u);
    EXPECT_TRUE(e.starts.empty());
    EXPECT_EQ(o, o0);
    EXPECT_EQ(p, o0);
    EXPECT_EQ(q, o0);
    EXPECT_EQ(z, z0);
    for (auto* k : e.workers) EXPECT_NE(k->cross_plan, nullptr);
}

// A thread that cannot start, first or later: every thread already started is joined, the
// failure reaches the caller, the outputs are untouched, and the estimator stays usable.
TYPED_TEST(Threaded, FailedThreadStartLeavesOutputsUntouched) {
    using T = TypeParam;
    const std::size_t nft = 32, n = 20 * 16 + 32;
    const auto x = white_noise<T>(n, 41), y = white_noise<T>(n, 42);
    WelcherFFTW<T> single;
    single.setup(nft, 16, 1.0);
    const auto want = run_cross<T>(single, x, y, n);
    for (bool bad_alloc : {false, true}) {
        for (int fail_at : {1, 2, 4}) {
            SCOPED_TRACE(std::string(bad_alloc ? "bad_alloc" : "system_error") + " at start " + std::to_string(fail_at));
            WatchedWelcher<T> e(4);
            e.setup(nft, 16, 1.0);
            e.origin = x.data();
            e.bad_alloc = bad_alloc;
            e.fail_at = fail_at;
            std::vector<T> o(17, T(7)), p(17, T(7)), q(17, T(7));
            std::vector<std::complex<T>> z(17, {T(7), T(7)});
            if (bad_alloc) {
                EXPECT_THROW(e.psd(x.data(), n, o.data()), std::bad_alloc);
                e.starts.clear();
                EXPECT_THROW(e.cross(x.data(), y.data(), n, p.data(), q.data(), z.data()), std::bad_alloc);
            } else {
                try {
                    e.psd(x.data(), n, o.data());
                    ADD_FAILURE() << "psd did not throw";
                } catch (const std::system_error& err) {
                    EXPECT_EQ(err.code(), std::errc::resource_unavailable_try_again);
                }
                e.starts.clear();
                EXPECT_THROW(e.cross(x.data(), y.data(), n, p.data(), q.data(), z.data()), std::system_error);
            }
            EXPECT_EQ(e.starts.size(), std::size_t(fail_at));
            EXPECT_EQ(o, std::vector<T>(17, T(7)));
            EXPECT_EQ(p, std::vector<T>(17, T(7)));
            EXPECT_EQ(q, std::vector<T>(17, T(7)));
            EXPECT_EQ(z, (std::vector<std::complex<T>>(17, {T(7), T(7)})));

            e.fail_at = 0;
            const auto got = run_cross<T>(e, x, y, n);
            EXPECT_TRUE(close_to(got.pxx.data(), want.pxx));
            EXPECT_TRUE(close_to(interleaved(got.pxy).data(), interleaved(want.pxy)));
        }
    }
}

// Several estimators computing at once on their own threads, each with its own workers.
TYPED_TEST(Threaded, IndependentEstimatorsRunConcurrently) {
    using T = TypeParam;
    const std::size_t nft = 64, n = 4000;
    const auto x = white_noise<T>(n, 51), y = white_noise<T>(n, 52);
    const auto w = hann<T>(nft);
    WelcherFFTW<T> single;
    single.setup(nft, 32, 1.0);
    single.set_window(w.data());
    const auto want = run_cross<T>(single, x, y, n);
    std::vector<ThreadedWelcher<T>*> estimators;
    for (int i = 0; i < 4; ++i) {
        estimators.push_back(new ThreadedWelcher<T>(3));
        estimators.back()->setup(nft, 32, 1.0);
        estimators.back()->set_window(w.data());
    }
    std::vector<Run<T>> got(estimators.size());
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < estimators.size(); ++i)
        callers.emplace_back([&, i] { got[i] = run_cross<T>(*estimators[i], x, y, n); });
    for (auto& t : callers) t.join();
    for (std::size_t i = 0; i < estimators.size(); ++i) {
        EXPECT_TRUE(close_to(got[i].pxx.data(), want.pxx));
        EXPECT_TRUE(close_to(got[i].pyy.data(), want.pyy));
        EXPECT_TRUE(close_to(interleaved(got[i].pxy).data(), interleaved(want.pxy)));
        delete estimators[i];
    }
}
