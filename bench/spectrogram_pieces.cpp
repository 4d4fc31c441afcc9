// Where a spectrogram's time goes: the column kernel (spectrogram_columns, power, one worker)
// on 2^24 float64 samples against its pieces (preparing the segments, transforming them one
// at a time) and against FFTW's batched transforms (fftw_plan_many_dft_r2c over a block of
// segments, into a block or straight into the output's columns with a stride).
//
//   spectrogram_pieces [nperseg ...]     (default 256 4096; hop nperseg - nperseg/8)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "spectrogram.hpp"

using namespace engine_detail;

namespace {

// Splits the time of spectrogram_columns into parts by timing each part alone over the same number
// of segments. run builds one signal, window and plan, then prints a row per variant: the full
// kernel, preparation, transforms one by one, batched transforms and a plain fill of the output.
// best_of keeps the fastest repeat, which drops passes slowed by other load or cold memory. main
// repeats all of it for estimated and for measured plans.
template <class F>
double best_of(F&& f, int repeat = 5) {
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void run(std::size_t nperseg, unsigned flags) {
    const std::size_t n = std::size_t{1} << 24, step = nperseg - nperseg / 8, nfft = nperseg, nbins = nfft / 2 + 1;
    std::vector<double> x(n), w(nperseg), scale(nbins, 1.0);
    std::uint64_t s = 1;
    for (auto& v : x) {
        // A 64-bit generator that relies on unsigned wrap-around. The top 53 bits fill a double's
        // precision exactly, and scaling by 2^-53 and subtracting 0.5 puts the values in [-0.5,
        // 0.5).
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        v = static_cast<double>(s >> 11) * 0x1p-53 - 0.5;
    }
    for (std::size_t j = 0; j < nperseg; ++j) w[j] = 0.5 - 0.5 * std::cos(2 * M_PI * double(j) / double(nperseg));
    const segment_shape<double> shape(w.data(), nperseg, nfft, detrend_kind::constant);
    const std::size_t nseg = count_segments(n, nperseg, step);
    const column_layout layout{step, 1, 0, bin_order::onesided, scale.data()};
    const strided_signal<double> sig{x.data(), 1, n, static_cast<std::ptrdiff_t>(n), 1};
    fftw_array<double> out(nseg * nbins);
    // Neighbouring segments are 1 apart and neighbouring bins nseg apart, so bin k of segment g
    // lands at k * nseg + g.
    const column_target<double> target{out.get(), 0, 1, static_cast<std::ptrdiff_t>(nseg)};
    auto plan = r2c_plan_for<double>(nfft, flags);
    fftw_array<double> in(nfft);
    fftw_array<fftw_complex> bins(nbins);
    const char* how = flags == FFTW_ESTIMATE ? "estimate" : "measure";
    auto row = [&](const char* what, double t) {
        std::printf("%5zu %-8s %-44s %8.1f ms\n", nperseg, how, what, 1e3 * t);
    };
    row("column kernel (power, written in place)", best_of([&] {
            spectrogram_columns(sig, shape, layout, column_kind::power, 1, target, flags);
        }));
    row("prepare every segment", best_of([&] {
            for (std::size_t g = 0; g < nseg; ++g) prepare_segment(in.get(), x.data() + g * step, 1, shape);
        }));
    row("prepare and transform, one at a time", best_of([&] {
            for (std::size_t g = 0; g < nseg; ++g) {
                prepare_segment(in.get(), x.data() + g * step, 1, shape);
                plan->execute(in.get(), bins.get());
            }
        }));
    // Runs on whatever the row above left in the input buffer, so no signal is read. Preparation
    // alone plus this should come near the combined row; a gap points to memory or cache effects.
    row("transform only, one at a time", best_of([&] {
            for (std::size_t g = 0; g < nseg; ++g) plan->execute(in.get(), bins.get());
        }));
    int len = static_cast<int>(nfft);
    for (int block : {16, 64}) {
        fftw_array<double> bin(block * nfft);
        fftw_array<fftw_complex> bout(block * nbins);
        std::fill(bin.get(), bin.get() + block * nfft, 0.25);
        // Inputs lie back to back, len apart, and each segment's nbins outputs are contiguous, so
        // a later copy would still be needed to reach the output's layout.
        fftw_plan contiguous = fftw_plan_many_dft_r2c(1, &len, block, bin.get(), nullptr, 1, len, bout.get(), nullptr,
                                                      1, static_cast<int>(nbins), flags);
        // bin k of segment g at k * block + g: the output's layout, time fastest
        fftw_plan strided = fftw_plan_many_dft_r2c(1, &len, block, bin.get(), nullptr, 1, len, bout.get(), nullptr,
                                                   block, 1, flags);
        char what[64];
        std::snprintf(what, sizeof what, "transform only, blocks of %d (many)", block);
        row(what, best_of([&] {
                // Every pass transforms the same block again. Segments that do not fill a last
                // block are skipped: with nseg = 100 and blocks of 16, six blocks run and 4
                // segments are left out, so the row is very slightly favoured.
                for (std::size_t g = 0; g + block <= nseg; g += block) fftw_execute(contiguous);
            }));
        std::snprintf(what, sizeof what, "transform only, blocks of %d, strided output", block);
        row(what, best_of([&] {
                for (std::size_t g = 0; g + block <= nseg; g += block) fftw_execute(strided);
            }));
        // The plans refer to bin and bout, which are freed at the end of this loop pass, and the
        // next block size needs plans of its own.
        fftw_destroy_plan(contiguous);
        fftw_destroy_plan(strided);
    }
    // A floor for any variant that fills the whole output: the cost of storing nseg * nbins
    // doubles with no computation.
    row("writing the output once (memset)", best_of([&] { std::fill(out.get(), out.get() + nseg * nbins, 0.0); }));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> lengths;
    for (int a = 1; a < argc; ++a) lengths.push_back(static_cast<std::size_t>(std::atol(argv[a])));
    if (lengths.empty()) lengths = {256, 4096};
    // Estimated plans go first for all lengths. FFTW remembers measured plans within the process
    // and may reuse them for later estimate requests, which would blur the comparison in the other
    // order.
    for (unsigned flags : {unsigned(FFTW_ESTIMATE), unsigned(FFTW_MEASURE)})
        for (std::size_t n : lengths) run(n, flags);
}
