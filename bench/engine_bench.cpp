// The engine against the bare loop of its own transforms: the same plan executed Navg times
// on the same buffer is the floor that psd and cross stand on. 2^24 samples of white noise,
// a Hann window, 50% overlap; the threaded estimator at 1, 2 and 4 workers. A summary of the
// ratios follows the table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ThreadedWelcher.hpp"
#include "WelcherFFTW.hpp"

namespace {

// Times an estimator's psd and cross against bare FFTW plan executions and prints the ratios.
// register_all names each benchmark and gives it its sizes; each one builds and configures its
// estimator before the timed loop, so planning, windows and noise stay out of the times. Collector
// sits between the library and the chosen reporter and keeps seconds per iteration under a text
// key. After the run, summary looks those keys up again through name(), so registered names,
// Collector's keys and name() must agree in format.
constexpr std::size_t samples = std::size_t(1) << 24;
const std::size_t nfts[] = {1024, 4096, 65536};
const int worker_counts[] = {1, 2, 4};

template <class T>
const char* type_name() {
    return sizeof(T) == 8 ? "double" : "float";
}

// Both signals are built on the first call for a given T and kept until the program ends, so
// callers can hold the reference; which must be 0 or 1. The draws are made in double and then
// converted, so the float signal is the double one rounded. The seeds differ so that cross gets
// two unrelated signals. The two take 256 MiB for double and 128 MiB for float.
template <class T>
const std::vector<T>& noise(int which) {
    static const std::vector<T> signals[2] = {[] {
        std::vector<T> x(samples);
        std::mt19937_64 gen(1);
        std::normal_distribution<double> d;
        for (auto& v : x) v = T(d(gen));
        return x;
    }(), [] {
        std::vector<T> x(samples);
        std::mt19937_64 gen(2);
        std::normal_distribution<double> d;
        for (auto& v : x) v = T(d(gen));
        return x;
    }()};
    return signals[which];
}

template <class T>
std::vector<T> hann(std::size_t nft) {
    std::vector<T> w(nft);
    const double pi = std::acos(-1.0);
    // Dividing by nft, not nft - 1, gives the periodic form: nft = 4 yields 0, 0.5, 1, 0.5, with
    // no closing zero.
    for (std::size_t j = 0; j < nft; ++j) w[j] = T(0.5 - 0.5 * std::cos(2 * pi * double(j) / double(nft)));
    return w;
}

// setup comes first: set_window is given only a pointer, so the length has to be known by then,
// and a repeated setup drops the window. The hop is half a segment, which segments() assumes too.
template <class T>
void configure(Welcher<T>& e, std::size_t nft) {
    e.setup(nft, nft / 2, 1.0);
    const auto w = hann<T>(nft);
    e.set_window(w.data());
}

// Needs nft <= samples, or the unsigned subtraction wraps. For nft = 65536 it gives (16777216 -
// 65536) / 32768 + 1 = 511.
std::size_t segments(std::size_t nft) { return (samples - nft) / (nft / 2) + 1; }

template <class T>
void bare_psd(benchmark::State& state) {
    const std::size_t nft = std::size_t(state.range(0));
    WelcherFFTW<T> e;
    configure(e, nft);
    std::fill(e.fft_in, e.fft_in + nft, T(1));
    const std::size_t navg = segments(nft);
    // One iteration runs as many transforms as psd has segments, so the two times divide directly.
    // Reading the signal, windowing and summing are not part of it.
    for (auto _ : state) {
        for (std::size_t i = 0; i < navg; ++i) fftw_traits<T>::execute(e.psd_plan);
        benchmark::DoNotOptimize(e.fft_out);
    }
}

template <class T>
void bare_cross(benchmark::State& state) {
    const std::size_t nft = std::size_t(state.range(0));
    WelcherFFTW<T> e;
    configure(e, nft);
    // cross_plan and fft_out2 are used below, so the cross buffers and plan must be set up before
    // the loop.
    e.allocate_cross();
    std::fill(e.fft_in, e.fft_in + nft, T(1));
    const std::size_t navg = segments(nft);
    for (auto _ : state) {
        for (std::size_t i = 0; i < navg; ++i) {
            fftw_traits<T>::execute(e.psd_plan);
            fftw_traits<T>::execute(e.cross_plan);
        }
        benchmark::DoNotOptimize(e.fft_out);
        benchmark::DoNotOptimize(e.fft_out2);
    }
}

// 0 and 1 are different cases: a ThreadedWelcher with one worker still starts and joins a thread
// on every call, and a WelcherFFTW is called directly.
template <class T>
std::unique_ptr<Welcher<T>> make(int workers) {
    if (workers == 0) return std::make_unique<WelcherFFTW<T>>();
    return std::make_unique<ThreadedWelcher<T>>(workers);
}

// range(1): 0 for WelcherFFTW, otherwise the workers of a ThreadedWelcher.
template <class T>
void psd(benchmark::State& state) {
    const std::size_t nft = std::size_t(state.range(0));
    auto e = make<T>(int(state.range(1)));
    configure(*e, nft);
    const auto& x = noise<T>(0);
    std::vector<T> out(e->get_Nout());
    for (auto _ : state) {
        // ThreadedWelcher adds its result to what out already holds, so without the reset the sums
        // would grow from one iteration to the next. Clearing is timed, but touches only Nout
        // values against 2^24 samples.
        std::fill(out.begin(), out.end(), T(0));
        e->psd(x.data(), samples, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

template <class T>
void cross(benchmark::State& state) {
    const std::size_t nft = std::size_t(state.range(0));
    auto e = make<T>(int(state.range(1)));
    configure(*e, nft);
    const auto& x = noise<T>(0);
    const auto& y = noise<T>(1);
    const std::size_t nout = e->get_Nout();
    std::vector<T> pxx(nout), pyy(nout);
    std::vector<std::complex<T>> pxy(nout);
    for (auto _ : state) {
        std::fill(pxx.begin(), pxx.end(), T(0));
        std::fill(pyy.begin(), pyy.end(), T(0));
        std::fill(pxy.begin(), pxy.end(), std::complex<T>(0));
        e->cross(x.data(), y.data(), samples, pxx.data(), pyy.data(), pxy.data());
        benchmark::DoNotOptimize(pxx.data());
    }
}

// One call on exactly one segment: the per-call cost besides the transform.
template <class T>
void psd_one_segment(benchmark::State& state) {
    const std::size_t nft = std::size_t(state.range(0));
    WelcherFFTW<T> e;
    configure(e, nft);
    const auto& x = noise<T>(0);
    std::vector<T> out(e.get_Nout());
    for (auto _ : state) {
        e.psd(x.data(), nft, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}

// Builds the key under which Collector stores a run: name("psd", "double", 1024, 0) is
// "psd<double>/1024/0", and without workers it ends after the size. The test is >= 0 because 0 is
// a real argument, the plain estimator.
std::string name(const char* what, const char* type, std::size_t nft, int workers = -1) {
    std::string n = std::string(what) + "<" + type + ">/" + std::to_string(nft);
    if (workers >= 0) n += "/" + std::to_string(workers);
    return n;
}

template <class T>
void register_all() {
    const std::string t = std::string("<") + type_name<T>() + ">";
    auto* bp = benchmark::RegisterBenchmark(("bare_psd" + t).c_str(), bare_psd<T>);
    auto* p = benchmark::RegisterBenchmark(("psd" + t).c_str(), psd<T>);
    auto* bc = benchmark::RegisterBenchmark(("bare_cross" + t).c_str(), bare_cross<T>);
    auto* c = benchmark::RegisterBenchmark(("cross" + t).c_str(), cross<T>);
    // The same functions as psd and cross above; only the name and a nonzero second argument make
    // them the threaded series.
    auto* tp = benchmark::RegisterBenchmark(("threaded_psd" + t).c_str(), psd<T>);
    auto* tc = benchmark::RegisterBenchmark(("threaded_cross" + t).c_str(), cross<T>);
    for (std::size_t nft : nfts) {
        const auto n = long(nft);
        bp->Arg(n);
        p->Args({n, 0});
        bc->Arg(n);
        c->Args({n, 0});
        for (int w : worker_counts) {
            tp->Args({n, w});
            tc->Args({n, w});
        }
    }
    // Wall time is needed because the transforms of the threaded runs happen on other threads,
    // which the main thread's CPU time does not count.
    for (auto* b : {bp, p, bc, c, tp, tc}) b->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("psd_one_segment" + t).c_str(), psd_one_segment<T>)
        ->Arg(1024)
        ->Unit(benchmark::kMicrosecond);
}

// Passes everything on to the reporter the command line asked for and keeps, for the summary,
// each benchmark's fastest time per iteration over its repetitions, in seconds (the median
// when only aggregates are reported).
class Collector : public benchmark::BenchmarkReporter {
public:
    // Takes ownership of inner, which is deleted with the collector.
    explicit Collector(benchmark::BenchmarkReporter* inner) : inner_(inner) {}
    std::map<std::string, double> seconds;

    bool ReportContext(const Context& context) override {
        // The inner reporter has stream settings of its own, so it gets the collector's before it
        // writes anything.
        inner_->SetOutputStream(&GetOutputStream());
        inner_->SetErrorStream(&GetErrorStream());
        return inner_->ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // A failed run has no usable time, and zero iterations would divide by zero.
            if (r.error_occurred || r.iterations == 0) continue;
            // The accumulated time is in seconds, so this is seconds per iteration whatever unit
            // the benchmark displays.
            const double s = r.real_accumulated_time / double(r.iterations);
            // Built from the function name and arguments alone; the full run name would also carry
            // suffixes such as the one for real time, and name() would not match it.
            const std::string key = r.run_name.function_name + "/" + r.run_name.args;
            if (r.run_type == Run::RT_Iteration) {
                auto it = fastest_.find(key);
                if (it == fastest_.end() || s < it->second) fastest_[key] = s;
            } else if (r.aggregate_name == "median") {
                median_[key] = s;  // all there is when only aggregates are reported
            }
        }
        // The library calls this repeatedly, so the result is rebuilt each time from everything
        // kept so far. Medians go in first and fastest times overwrite them: repetitions of 5.1,
        // 4.9 and 5.0 ms leave 4.9, even if a median of 5.0 was reported too.
        seconds = median_;
        for (const auto& f : fastest_) seconds[f.first] = f.second;
        inner_->ReportRuns(runs);
    }
    void Finalize() override { inner_->Finalize(); }

private:
    std::unique_ptr<benchmark::BenchmarkReporter> inner_;
    std::map<std::string, double> fastest_, median_;
};

void summary(const std::map<std::string, double>& s, std::FILE* to) {
    // A benchmark left out by a filter has no entry; NAN then carries through the division and the
    // cell prints as nan instead of ending the summary.
    auto get = [&](const std::string& n) {
        auto it = s.find(n);
        return it == s.end() ? NAN : it->second;
    };
    std::fprintf(to, "\nratios of times; bare: the same plans executed Navg times (twice that for cross)\n");
    std::fprintf(to, "%-7s %6s  %12s  %14s  %18s  %18s\n", "type", "Nft", "psd / bare", "cross / bare",
                 "psd 1 / 2 workers", "psd 1 / 4 workers");
    for (const char* t : {"double", "float"}) {
        for (std::size_t nft : nfts) {
            // Speed-ups are measured from the threaded estimator with one worker, so the cost of
            // starting a thread is on both sides. With two workers 2.0 would be perfect scaling.
            const double one = get(name("threaded_psd", t, nft, 1));
            std::fprintf(to, "%-7s %6zu  %12.3f  %14.3f  %18.3f  %18.3f\n", t, nft,
                         get(name("psd", t, nft, 0)) / get(name("bare_psd", t, nft)),
                         get(name("cross", t, nft, 0)) / get(name("bare_cross", t, nft)),
                         one / get(name("threaded_psd", t, nft, 2)), one / get(name("threaded_psd", t, nft, 4)));
        }
    }
    std::fprintf(to, "\n%-7s %6s  %18s  %18s  %16s  %16s\n", "type", "Nft", "cross 1 / 2 workers",
                 "cross 1 / 4 workers", "float32 / float64", "(cross)");
    for (const char* t : {"double", "float"}) {
        for (std::size_t nft : nfts) {
            const double one = get(name("threaded_cross", t, nft, 1));
            // The ratio between the types appears in the float rows only; below 1 means float is
            // faster. The temporary strings behind c_str() live until the fprintf call has
            // finished.
            const bool f = t[0] == 'f';
            std::fprintf(to, "%-7s %6zu  %18.3f  %18.3f  %16s  %16s\n", t, nft,
                         one / get(name("threaded_cross", t, nft, 2)), one / get(name("threaded_cross", t, nft, 4)),
                         f ? std::to_string(get(name("psd", "float", nft, 0)) / get(name("psd", "double", nft, 0))).c_str() : "",
                         f ? std::to_string(get(name("cross", "float", nft, 0)) / get(name("cross", "double", nft, 0))).c_str() : "");
        }
    }
    std::fprintf(to, "\npsd on one segment of 1024 samples: %.2f us (double), %.2f us (float)\n",
                 get(name("psd_one_segment", "double", 1024)) * 1e6, get(name("psd_one_segment", "float", 1024)) * 1e6);
}

}  // namespace

// The order matters. The format flag is looked for first, because Initialize removes the flags it
// recognizes from argv. The default reporter is created after Initialize, since it depends on that
// flag, and the benchmarks must be registered before they are run.
int main(int argc, char** argv) {
    bool console = true;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--benchmark_format=", 0) == 0 && std::string(argv[i]) != "--benchmark_format=console")
            console = false;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all<double>();
    register_all<float>();
    Collector collector(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&collector);
    // Keep a machine-readable stdout clean.
    summary(collector.seconds, console ? stdout : stderr);
    benchmark::Shutdown();
    return 0;
}
