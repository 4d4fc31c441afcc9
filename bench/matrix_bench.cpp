// cross_matrix_sum through BLAS against the engine's own loops, at the benchmark's two shapes
// (scaled down in samples) and one, four and eight workers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "cross_matrix.hpp"

// Times cross_matrix_sum on white noise, once per matrix method, with input, window and output
// made before the timed loop. The arguments are C, N and the worker count. Each shape has C * N =
// 2^22 input values, so differences between shapes come from the C * C growth of the output.
static void matrix(benchmark::State& state, engine_detail::matrix_method method) {
    const std::size_t C = state.range(0), N = state.range(1), workers = state.range(2), n = 1024;
    std::mt19937 gen(1);
    std::normal_distribution<double> d;
    std::vector<double> x(C * N), w(n);
    for (auto& v : x) v = d(gen);
    for (std::size_t j = 0; j < n; ++j) w[j] = 0.5 - 0.5 * std::cos(2 * M_PI * double(j) / double(n));
    std::vector<std::complex<double>> out(C * C * (n / 2 + 1));
    // Channels lie one after another in x, N values apart, with samples adjacent.
    const engine_detail::strided_signal<double> signal{x.data(), C, N, std::ptrdiff_t(N), 1};
    const engine_detail::segment_shape<double> shape(w.data(), n, n, engine_detail::detrend_kind::constant);
    for (auto _ : state) {
        engine_detail::cross_matrix_sum(signal, shape, n / 2, false, workers, out.data(), method);
        benchmark::DoNotOptimize(out.data());
    }
}

// Starts with an arrow to chain onto BENCHMARK_CAPTURE; sharing it gives both methods identical
// rows.
#define SHAPES ->Args({4, 1 << 20, 1})->Args({4, 1 << 20, 4})->Args({16, 1 << 18, 1})->Args({16, 1 << 18, 4})->Args({64, 1 << 16, 1})->Args({64, 1 << 16, 4})->Args({64, 1 << 16, 8})->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK_CAPTURE(matrix, blas, engine_detail::matrix_method::blas) SHAPES;
BENCHMARK_CAPTURE(matrix, loops, engine_detail::matrix_method::loops) SHAPES;
BENCHMARK_MAIN();
