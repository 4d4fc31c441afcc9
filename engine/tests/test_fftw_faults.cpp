// Out-of-memory from FFTW's allocator or planner or from operator new, and concurrent planning.
// This program replaces FFTW's allocation and planner entry points and the global operator new
// with wrappers that count what is live, fail on request, and notice two threads inside the
// planner at once.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fftw3.h>

#include <atomic>
#include <complex>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ThreadedWelcher.hpp"
#include "WelcherFFTW.hpp"
#include "oracle.hpp"

namespace hooks {

std::atomic<int> malloc_countdown{0};  // n > 0: the n-th next allocation fails
std::atomic<int> plan_countdown{0};    // n > 0: the n-th next plan fails
std::atomic<int> new_countdown{0};     // n > 0: the n-th next operator new fails
std::atomic<long> live_news{0};
std::atomic<std::size_t> largest_new{0};  // the largest single request since last reset
std::atomic<long> live_buffers{0};
std::atomic<long> live_plans{0};
std::atomic<int> in_planner{0};
std::atomic<int> overlaps{0};
long planner_calls = 0;  // deliberately plain: ThreadSanitizer reports unserialised planner calls

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool fire(std::atomic<int>& countdown) {
    int c = countdown.load();
    while (c > 0)
        if (countdown.compare_exchange_weak(c, c - 1)) return c == 1;
    return false;
}

struct planner_entry {
    planner_entry() {
        if (in_planner.fetch_add(1) != 0) ++overlaps;
        ++planner_calls;
        std::this_thread::yield();
    }
    ~planner_entry() { in_planner.fetch_sub(1); }
};

}  // namespace hooks

extern "C" {

void* fftw_malloc(size_t n) {
    static auto real = hooks::next<void* (*)(size_t)>("fftw_malloc");
    if (hooks::fire(hooks::malloc_countdown)) return nullptr;
    void* p = real(n);
    if (p) ++hooks::live_buffers;
    return p;
}

void fftw_free(void* p) {
    static auto real = hooks::next<void (*)(void*)>("fftw_free");
    if (p) --hooks::live_buffers;
    real(p);
}

fftw_plan fftw_plan_dft_r2c_1d(int n, double* in, fftw_complex* out, unsigned flags) {
    static auto real = hooks::next<fftw_plan (*)(int, double*, fftw_complex*, unsigned)>("fftw_plan_dft_r2c_1d");
    hooks::planner_entry entry;
    if (hooks::fire(hooks::plan_countdown)) return nullptr;
    fftw_plan p = real(n, in, out, flags);
    if (p) ++hooks::live_plans;
    return p;
}

fftwf_plan fftwf_plan_dft_r2c_1d(int n, float* in, fftwf_complex* out, unsigned flags) {
    static auto real = hooks::next<fftwf_plan (*)(int, float*, fftwf_complex*, unsigned)>("fftwf_plan_dft_r2c_1d");
    hooks::planner_entry entry;
    if (hooks::fire(hooks::plan_countdown)) return nullptr;
    fftwf_plan p = real(n, in, out, flags);
    if (p) ++hooks::live_plans;
    return p;
}

void fftw_destroy_plan(fftw_plan p) {
    static auto real = hooks::next<void (*)(fftw_plan)>("fftw_destroy_plan");
    hooks::planner_entry entry;
    if (p) --hooks::live_plans;
    real(p);
}

void fftwf_destroy_plan(fftwf_plan p) {
    static auto real = hooks::next<void (*)(fftwf_plan)>("fftwf_destroy_plan");
    hooks::planner_entry entry;
    if (p) --hooks::live_plans;
    real(p);
}

}  // extern "C"

void* operator new(std::size_t n) {
    if (hooks::fire(hooks::new_countdown)) throw std::bad_alloc();
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    ++hooks::live_news;
    std::size_t seen = hooks::largest_new.load();
    while (n > seen && !hooks::largest_new.compare_exchange_weak(seen, n)) {
    }
    return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept {
    if (p) --hooks::live_news;
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }

namespace {

template <class T>
std::unique_ptr<Welcher<T>> make_estimator(int threads) {
    if (threads == 0) return std::make_unique<WelcherFFTW<T>>();
    return std::make_unique<ThreadedWelcher<T>>(threads);
}

}  // namespace

template <class T>
class OutOfMemory : public ::testing::Test {};
TYPED_TEST_SUITE(OutOfMemory, Precisions);

// Every allocation and plan of setup, set_window and the first cross can fail. Then:
// std::bad_alloc, outputs untouched, nothing leaked or freed twice whether the estimator is
// destroyed at once or set up again and used.
TYPED_TEST(OutOfMemory, FailuresLeaveEstimatorReleasable) {
    using T = TypeParam;
    enum Stage { setup, second_setup, window, cross };
    struct Case { const char* name; int threads; Stage stage; int malloc_at, plan_at; };
    const Case cases[] = {
        {"setup-input-buffer", 0, setup, 1, 0},
        {"setup-output-buffer", 0, setup, 2, 0},
        {"setup-plan", 0, setup, 0, 1},
        {"second-setup-input-buffer", 0, second_setup, 1, 0},
        {"second-setup-plan", 0, second_setup, 0, 1},
        {"window-copy", 0, window, 1, 0},
        {"cross-buffer", 0, cross, 1, 0},
        {"cross-plan", 0, cross, 0, 1},
        {"threaded-setup-worker-1-buffer", 3, setup, 3, 0},
        {"threaded-setup-worker-2-plan", 3, setup, 0, 3},
        {"threaded-window-copy", 3, window, 1, 0},
        {"threaded-cross-worker-1-buffer", 3, cross, 2, 0},
        {"threaded-cross-worker-2-plan", 3, cross, 0, 3},
    };
    const std::size_t nft = 16, nstep = 8, n = 200;
    const auto x = white_noise<T>(n, 61), y = white_noise<T>(n, 62);
    const auto w = hann<T>(nft);
    const std::vector<T> ones(nft, T(1));
    const Spectra want = naive_welch(x.data(), y.data(), n, nft, nstep, 1.0, w.data());
    for (const Case& c : cases) {
        for (bool recover : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (recover ? " then recover" : " then destroy"));
            const long buffers = hooks::live_buffers, plans = hooks::live_plans;
            {
                auto e = make_estimator<T>(c.threads);
                if (c.stage != setup) e->setup(c.stage == second_setup ? 8 : nft, nstep, 1.0);
                std::vector<T> o(9, T(3)), p(9, T(3));
                std::vector<std::complex<T>> z(9, {T(3), T(3)});
                hooks::malloc_countdown = c.malloc_at;
                hooks::plan_countdown = c.plan_at;
                switch (c.stage) {
                    case setup:
                    case second_setup:
                        EXPECT_THROW(e->setup(nft, nstep, 1.0), std::bad_alloc);
                        break;
                    case window: {
                        // the window in place stays, on the workers too
                        hooks::malloc_countdown = 0;
                        e->set_window(w.data());
                        const T* before = e->window;
                        hooks::malloc_countdown = c.malloc_at;
                        EXPECT_THROW(e->set_window(ones.data()), std::bad_alloc);
                        EXPECT_EQ(e->window, before);
                        EXPECT_TRUE(e->owns_window);
                        if (auto* t = dynamic_cast<ThreadedWelcher<T>*>(e.get())) {
                            for (auto* k : t->workers) EXPECT_EQ(k->window, before);
                        }
                        break;
                    }
                    case cross:
                        EXPECT_THROW(e->cross(x.data(), y.data(), n, o.data(), p.data(), z.data()), std::bad_alloc);
                        EXPECT_EQ(o, std::vector<T>(9, T(3)));
                        EXPECT_EQ(p, std::vector<T>(9, T(3)));
                        EXPECT_EQ(z, (std::vector<std::complex<T>>(9, {T(3), T(3)})));
                        break;
                }
                EXPECT_EQ(hooks::malloc_countdown, 0) << "the failure was not reached";
                EXPECT_EQ(hooks::plan_countdown, 0) << "the failure was not reached";
                hooks::malloc_countdown = 0;
                hooks::plan_countdown = 0;
                if (recover) {
                    if (c.stage == setup || c.stage == second_setup) e->setup(nft, nstep, 1.0);
                    if (c.stage != window) e->set_window(w.data());
                    std::fill(o.begin(), o.end(), T(0));
                    std::fill(p.begin(), p.end(), T(0));
                    std::fill(z.begin(), z.end(), std::complex<T>(0));
                    e->cross(x.data(), y.data(), n, o.data(), p.data(), z.data());
                    EXPECT_TRUE(close_to(o.data(), want.pxx));
                    EXPECT_TRUE(close_to(p.data(), want.pyy));
                    EXPECT_TRUE(close_to(z.data(), want.pxy));
                    e->release();
                }
            }
            EXPECT_EQ(hooks::live_buffers, buffers);
            EXPECT_EQ(hooks::live_plans, plans);
        }
    }
}

// The object, its list of workers or any worker cannot be allocated: std::bad_alloc, and
// whatever was made is released.
TYPED_TEST(OutOfMemory, ThreadedConstructionFailureReleasesWorkers) {
    using T = TypeParam;
    for (int fail_at : {1, 2, 3, 5}) {
        SCOPED_TRACE(fail_at);
        const long news = hooks::live_news;
        hooks::new_countdown = fail_at;
        Welcher<T>* e = nullptr;
        try {
            e = new ThreadedWelcher<T>(4);
        } catch (const std::bad_alloc&) {
        }
        const int left = hooks::new_countdown.exchange(0);
        EXPECT_EQ(left, 0) << "the failure was not reached";
        EXPECT_EQ(e, nullptr);
        delete e;
        EXPECT_EQ(hooks::live_news, news);
    }
}

namespace {

const std::size_t planning_nfts[] = {16, 64, 256};
const std::size_t planning_n = 2048;

// Inputs and expected spectra of one precision for the concurrent planning test.
template <class T>
struct PlanningInputs {
    std::vector<T> x = white_noise<T>(planning_n, 71), y = white_noise<T>(planning_n, 72);
    std::vector<Spectra> want;
    PlanningInputs() {
        for (std::size_t nft : planning_nfts)
            want.push_back(naive_welch(x.data(), y.data(), planning_n, nft, nft / 2, 1.0, hann<T>(nft).data()));
    }
};

// Rounds of make, configure, psd, first cross, second setup and destroy; returns the number
// of wrong results.
template <class T>
int planning_rounds(const PlanningInputs<T>& in, int id, int rounds) {
    int wrong = 0;
    const std::size_t n = planning_n;
    for (int r = 0; r < rounds; ++r) {
        const std::size_t which = std::size_t(id + r) % 3;
        const std::size_t nft = planning_nfts[which];
        auto e = make_estimator<T>((id + r) % 2 ? 2 : 0);
        e->setup(nft, nft / 2, 1.0);
        e->set_window(hann<T>(nft).data());
        const std::size_t nout = e->get_Nout();
        std::vector<T> o(nout), p(nout), q(nout);
        std::vector<std::complex<T>> z(nout);
        e->psd(in.x.data(), n, o.data());
        e->cross(in.x.data(), in.y.data(), n, p.data(), q.data(), z.data());
        const Spectra& want = in.want[which];
        if (!close_to(o.data(), want.pxx) || !close_to(p.data(), want.pxx) || !close_to(q.data(), want.pyy) ||
            !close_to(z.data(), want.pxy))
            ++wrong;
        if (r % 3 == 0) e->setup(nft * 2, nft, 1.0);  // plans destroyed and made again
    }
    return wrong;
}

}  // namespace

// Estimators of both precisions made, used (first cross included, which plans without the
// interpreter lock in the extension) and destroyed on several threads at once: the planner is
// never entered twice at the same time, and every result is right.
// Partial buffers are made for the workers that get segments only: one segment on many
// workers needs one worker's buffers, not a set for every worker.
TYPED_TEST(OutOfMemory, ScratchOnlyForWorkersThatRun) {
    using T = TypeParam;
    constexpr std::size_t nft = 4096, nout = nft / 2 + 1;
    ThreadedWelcher<T> e(64);
    e.setup(nft, nft / 2, 1.0);
    std::vector<T> x(nft + nft / 2, T(1)), pxx(nout), pyy(nout);
    std::vector<std::complex<T>> pxy(nout);
    // one segment, then two: one and two workers run
    for (std::size_t segments : {1, 2}) {
        const std::size_t n = nft + (segments - 1) * (nft / 2);
        hooks::largest_new = 0;
        e.psd(x.data(), n, pxx.data());
        EXPECT_LE(hooks::largest_new.load(), segments * (nout + 32) * sizeof(T)) << segments;
        hooks::largest_new = 0;
        e.cross(x.data(), x.data(), n, pxx.data(), pyy.data(), pxy.data());
        EXPECT_LE(hooks::largest_new.load(), segments * 4 * (nout + 32) * sizeof(T)) << segments;
        EXPECT_EQ(e.get_Navg(), segments);
    }
}

TEST(ConcurrentPlanning, EstimatorsOnManyThreads) {
    const PlanningInputs<double> in_d;
    const PlanningInputs<float> in_f;
    const long buffers = hooks::live_buffers, plans = hooks::live_plans;
    const long calls = hooks::planner_calls;
    const int callers = 6;
    std::vector<int> wrong(callers, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i)
        threads.emplace_back([&, i] { wrong[i] = i % 2 ? planning_rounds(in_f, i, 8) : planning_rounds(in_d, i, 8); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(callers, 0));
    EXPECT_EQ(hooks::overlaps, 0);
    EXPECT_GT(hooks::planner_calls, calls);
    EXPECT_EQ(hooks::live_buffers, buffers);
    EXPECT_EQ(hooks::live_plans, plans);
}
