// psd_sum and cross_sum against the bare loop of their own plan (executed once per segment, on
// one buffer), one thread; and what handing a stretch to a kept thread costs against starting
// a thread. Best of a few runs, side by side, ratios printed; beside them the preparation of the
// segments and the accumulation of their power, each timed alone, as fractions of the bare loop.
//   kernels_bench [log2 samples = 24] [repeats = 5] [nfft ... = 1024 4096]
//   kernels_bench threads [log2 samples = 26] [repeats = 5] [nfft = 4096]
// The second form sets psd_sum's speed-up over workers beside that of the bare loop run by as
// many threads at once, each on a buffer of its own: what the cores allow the transforms alone.
#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <thread>
#include <string>
#include <vector>

#include "parallel_for.hpp"
#include "plan_cache.hpp"
#include "spectral_sums.hpp"
#include "thread_pool.hpp"

using namespace engine_detail;
using clock_type = std::chrono::steady_clock;

// The kernels' two loops around the transform, each alone over every segment, compiled for each
// instruction set as the kernels' are and run in the version they run: where the time beyond
// the bare loop goes.
#define PARTS_VERSION(attributes, suffix)                                                                   \
    template <class T>                                                                                      \
    __attribute__(attributes) void prepare_all_##suffix(T* in, const T* x, const segment_shape<T>& shape,   \
                                                        std::size_t step, std::size_t nseg) {              \
        for (std::size_t s = 0; s < nseg; ++s) {                                                            \
            prepare_segment(in, x + s * step, 1, shape);                                                    \
            asm volatile("" ::: "memory");                                                                  \
        }                                                                                                   \
    }                                                                                                       \
    template <class T>                                                                                      \
    __attribute__(attributes) void accumulate_all_##suffix(double* acc, const T* bins, std::size_t nbins,   \
                                                           std::size_t nseg) {                              \
        for (std::size_t s = 0; s < nseg; ++s) {                                                            \
            add_power(acc, bins, nbins);                                                                    \
            asm volatile("" ::: "memory");                                                                  \
        }                                                                                                   \
    }
PARTS_VERSION((flatten), baseline)
#if AVGSPEC_ISA_CLONES
PARTS_VERSION((target("avx2"), flatten), avx2)
PARTS_VERSION((target("avx512f"), flatten), avx512)
#endif
#undef PARTS_VERSION

template <class T>
void prepare_all(T* in, const T* x, const segment_shape<T>& shape, std::size_t step, std::size_t nseg) {
#if AVGSPEC_ISA_CLONES
    if (kernel_isa() == isa_level::avx512) return prepare_all_avx512(in, x, shape, step, nseg);
    if (kernel_isa() == isa_level::avx2) return prepare_all_avx2(in, x, shape, step, nseg);
#endif
    prepare_all_baseline(in, x, shape, step, nseg);
}

template <class T>
void accumulate_all(double* acc, const T* bins, std::size_t nbins, std::size_t nseg) {
#if AVGSPEC_ISA_CLONES
    if (kernel_isa() == isa_level::avx512) return accumulate_all_avx512(acc, bins, nbins, nseg);
    if (kernel_isa() == isa_level::avx2) return accumulate_all_avx2(acc, bins, nbins, nseg);
#endif
    accumulate_all_baseline(acc, bins, nbins, nseg);
}

template <class F>
double best_of(int repeats, F&& f) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = clock_type::now();
        f();
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - t0).count());
    }
    return best;
}

template <class T>
void compare(const char* type, std::size_t samples, std::size_t nfft, int detrend, int repeats) {
    std::vector<T> x(samples), w(nfft);
    unsigned s = 1;
    for (auto& v : x) v = static_cast<T>((s = s * 1103515245u + 12345u) >> 8) / T(1 << 24) - T(0.5);
    for (std::size_t j = 0; j < nfft; ++j) w[j] = static_cast<T>(0.5 - 0.5 * std::cos(2 * M_PI * j / nfft));
    const std::size_t step = nfft / 2, nseg = count_segments(samples, nfft, step);
    segment_shape<T> shape(w.data(), nfft, nfft, static_cast<detrend_kind>(detrend));
    strided_signal<T> sig{x.data(), 1, samples, 0, 1};
    std::vector<double> out(nfft / 2 + 1), xy(2 * (nfft / 2 + 1));
    std::int64_t count;
    auto plan = r2c_plan_for<T>(nfft);
    fftw_array<T> in(nfft);
    fftw_array<typename fftw_traits<T>::complex> bins(nfft / 2 + 1), bins2(nfft / 2 + 1);
    for (std::size_t j = 0; j < nfft; ++j) in.get()[j] = x[j];
    // Interleaved, so that a slow spell of the machine falls on all three alike.
    double bare = 1e300, psd = 1e300, cross = 1e300, prepare = 1e300, accumulate = 1e300;
    const T* bin_values = reinterpret_cast<const T*>(bins.get());
    for (int r = 0; r < repeats; ++r) {
        prepare = std::min(prepare, best_of(1, [&] { prepare_all(in.get(), x.data(), shape, step, nseg); }));
        accumulate = std::min(accumulate, best_of(1, [&] { accumulate_all(out.data(), bin_values, nfft / 2 + 1, nseg); }));
        bare = std::min(bare, best_of(1, [&] {
            for (std::size_t i = 0; i < nseg; ++i) plan->execute(in.get(), bins.get());
        }));
        psd = std::min(psd, best_of(1, [&] { psd_sum(sig, shape, step, false, 1, out.data(), &count); }));
        cross = std::min(cross, best_of(1, [&] {
            cross_sum(sig, sig, shape, step, false, 1, xy.data(), nullptr, nullptr, &count);
        }));
    }
    // The same segments from a signal of 2^16 samples that stays in cache, summed again and
    // again: what is left of the difference to the bare loop is the loops' own work, the rest
    // of it above is reading the long signal from memory.
    const std::size_t resident = std::min<std::size_t>(samples, std::size_t{1} << 16);
    strided_signal<T> small{x.data(), 1, resident, 0, 1};
    const std::size_t passes = nseg / std::max<std::size_t>(count_segments(resident, nfft, step), 1);
    double cached = 1e300;
    for (int r = 0; r < repeats; ++r)
        cached = std::min(cached, best_of(1, [&] {
            for (std::size_t p = 0; p < passes; ++p) psd_sum(small, shape, step, false, 1, out.data(), &count);
        }));
    const double cached_bare = bare * static_cast<double>(passes * count_segments(resident, nfft, step)) / nseg;
    std::printf("%-7s nfft %5zu detrend %d: bare %7.1f ms  psd_sum %7.1f ms (%.2fx; %.2fx in cache)  "
                "cross_sum %7.1f ms (%.2fx of 2 bare)  alone: prepare %.2f, accumulate %.2f of bare\n",
                type, nfft, detrend, bare * 1e3, psd * 1e3, psd / bare, cached / cached_bare, cross * 1e3,
                cross / (2 * bare), prepare / bare, accumulate / bare);
}

// The bare loop over nseg segments shared out to `threads` threads started for it.
template <class T>
void bare_on_threads(const r2c_plan<T>& plan, std::size_t nfft, std::size_t nseg, std::size_t threads) {
    std::vector<std::thread> running;
    for (std::size_t k = 0; k < threads; ++k)
        running.emplace_back([&, k] {
            fftw_array<T> in(nfft), out_real(nfft + 2);
            for (std::size_t j = 0; j < nfft; ++j) in.get()[j] = static_cast<T>(j % 7);
            auto* out = reinterpret_cast<typename fftw_traits<T>::complex*>(out_real.get());
            const stretch s = stretch_of(nseg, threads, k);
            for (std::size_t i = s.begin; i < s.end; ++i) plan.execute(in.get(), out);
        });
    for (auto& t : running) t.join();
}

void compare_threads(std::size_t samples, std::size_t nfft, int repeats) {
    std::vector<double> x(samples), w(nfft);
    unsigned s = 1;
    for (auto& v : x) v = static_cast<double>((s = s * 1103515245u + 12345u) >> 8) / double(1 << 24) - 0.5;
    for (std::size_t j = 0; j < nfft; ++j) w[j] = 0.5 - 0.5 * std::cos(2 * M_PI * j / nfft);
    const std::size_t step = nfft / 2, nseg = count_segments(samples, nfft, step);
    segment_shape<double> shape(w.data(), nfft, nfft, detrend_kind::constant);
    strided_signal<double> sig{x.data(), 1, samples, 0, 1};
    std::vector<double> out(nfft / 2 + 1);
    std::int64_t count;
    auto plan = r2c_plan_for<double>(nfft);
    cpu_set_t allowed;
    const std::size_t most = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    std::printf("float64 nfft %zu, 2^%d samples, constant detrend: speed-up over one thread\n", nfft,
                static_cast<int>(std::log2(static_cast<double>(samples))));
    double bare_one = 0, psd_one = 0;
    for (std::size_t threads = 1; threads <= most; ++threads) {
        double bare = 1e300, psd = 1e300;
        for (int r = 0; r < repeats; ++r) {
            bare = std::min(bare, best_of(1, [&] { bare_on_threads(*plan, nfft, nseg, threads); }));
            psd = std::min(psd, best_of(1, [&] { psd_sum(sig, shape, step, false, threads, out.data(), &count); }));
        }
        if (threads == 1) bare_one = bare, psd_one = psd;
        std::printf("threads %2zu: bare loop %7.1f ms (%.2fx)  psd_sum %7.1f ms (%.2fx)\n", threads, bare * 1e3,
                    bare_one / bare, psd * 1e3, psd_one / psd);
    }
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "threads") {
        compare_threads(std::size_t{1} << (argc > 2 ? std::atoi(argv[2]) : 26), argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 4096,
                        argc > 3 ? std::atoi(argv[3]) : 5);
        stop_process_pool();
        return 0;
    }
    const std::size_t samples = std::size_t{1} << (argc > 1 ? std::atoi(argv[1]) : 24);
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<std::size_t> sizes = {1024, 4096};
    if (argc > 3) sizes.clear();
    for (int a = 3; a < argc; ++a) sizes.push_back(std::strtoul(argv[a], nullptr, 10));
    for (std::size_t nfft : sizes)
        for (int detrend : {0, 1}) {
            compare<double>("float64", samples, nfft, detrend, repeats);
            compare<float>("float32", samples, nfft, detrend, repeats);
        }
    // Two stretches of nothing: the cost of the hand-over alone.
    const int calls = 2000;
    volatile int sink = 0;
    auto nothing = [&](std::size_t, std::size_t, std::size_t) { sink = sink + 1; };
    const double started = best_of(3, [&] { for (int i = 0; i < calls; ++i) parallel_for(2, 2, nothing); }) / calls;
    pool_for(2, 2, nothing);
    const double kept = best_of(3, [&] { for (int i = 0; i < calls; ++i) pool_for(2, 2, nothing); }) / calls;
    std::printf("a call of two empty stretches: a started thread %.1f us, a kept thread %.1f us\n", started * 1e6,
                kept * 1e6);
    stop_process_pool();
}
