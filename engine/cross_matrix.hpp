// cross_matrix_sum<T>: the unscaled cross-spectral matrix of C channels, every channel
// transformed once per segment, the C(C+1)/2 products summed in double for a block of segments at once.
#ifndef AVGSPEC_ENGINE_CROSS_MATRIX_HPP
#define AVGSPEC_ENGINE_CROSS_MATRIX_HPP

#include <algorithm>
#include <complex>
#include <cstddef>
#include <memory>
#include <vector>

#include "blas_names.hpp"
#include "blas_threads.hpp"
#include "fftw_resources.hpp"
#include "matrix_products.hpp"
#include "plan_cache.hpp"
#include "plan_reserve.hpp"
#include "segment_prep.hpp"
#include "thread_pool.hpp"

namespace engine_detail {

// How the products of one block are summed: Hermitian rank-k updates through BLAS (zherk),
// the engine's own loops straight into the output, or whichever of the two is faster for the
// number of channels.
enum class matrix_method { blas, loops, fastest };

// Up to this many channels the loops are faster than a BLAS call per bin (4 to 8 channels:
// about even; 2 channels: loops 7x; 16: BLAS 3x, on one thread, nperseg 1024).
constexpr std::size_t matrix_loops_channels = 8;

inline matrix_method matrix_method_for(matrix_method asked, std::size_t channels) {
    if (asked != matrix_method::fastest) return asked;
    return channels <= matrix_loops_channels ? matrix_method::loops : matrix_method::blas;
}

// The buffer OpenBLAS maps for each thread that calls it (its BUFFER_SIZE on x86-64, and more
// than on other targets).
constexpr std::size_t blas_thread_buffer = std::size_t{128} << 20;

// Segments transformed before their products are summed: the rank of each bin's update, and
// the number of passes over the output (one a block). The block of transforms, B x C x F
// complex doubles, takes at most the larger of 64 MiB and half the output's size.
constexpr std::size_t matrix_block_segments = 64;
constexpr std::size_t matrix_block_bytes = std::size_t(64) << 20;

// Up to 4 channels on several workers, blocks four times longer: the loops that sum their
// products have no rank to keep, and a block of 64 segments of 2 channels is too little work
// to wake a second worker (2 channels of 2^22 samples, nperseg 1024: 111 to 136 ms on 1 to 15
// workers, 58 ms on 4 with the longer blocks; 4 channels of 2^20: 58 ms on 15, then 19 ms).
// One worker keeps the short blocks, whose transforms are still in the cache when their
// products are summed.
constexpr std::size_t matrix_long_block_channels = 4;

inline std::size_t matrix_block_size(std::size_t channels, std::size_t nout, std::size_t workers = 1) {
    const std::size_t per_segment = channels * nout * sizeof(std::complex<double>);
    const std::size_t most = std::max(matrix_block_bytes, channels * per_segment / 2);
    const bool long_blocks = channels <= matrix_long_block_channels && workers > 1;
    const std::size_t segments = long_blocks ? 4 * matrix_block_segments : matrix_block_segments;
    return std::max<std::size_t>(1, std::min(segments, most / per_segment));
}

// Work of one segment in transformed values: its C transforms, and its C(C+1)/2 products per
// bin, four of which cost about what one transformed value does (nperseg 1024: 5.5 ns a
// transformed value, prepared and converted; 1.3 ns a product through BLAS).
inline std::size_t matrix_segment_work(std::size_t channels, std::size_t nfft) {
    const std::size_t nout = nfft / 2 + 1;
    return channels * nfft + channels * (channels + 1) / 2 * nout / 4;
}

// A worker is woken for each this many transformed values of a block (half a millisecond or
// more): waking a kept thread and warming its caches cost tens of microseconds on a virtual
// machine, and a block's two phases wake the workers twice.
constexpr std::size_t matrix_worker_work = std::size_t{1} << 17;

// The workers a block of `segments` segments keeps busy (one for each `worker_work` of its
// work), at most `asked`.
inline std::size_t matrix_workers(std::size_t channels, std::size_t nfft, std::size_t segments, std::size_t asked,
                                  std::size_t worker_work = matrix_worker_work) {
    const std::size_t work = segments * matrix_segment_work(channels, nfft);
    return std::max<std::size_t>(1, std::min(asked, work / std::max<std::size_t>(1, worker_work)));
}

// The lower triangle made the exact conjugate of the upper one, the diagonal exactly real.
inline void matrix_make_hermitian(std::complex<double>* out, std::size_t channels, std::size_t nout, std::size_t f0,
                                  std::size_t f1) {
    for (std::size_t i = 0; i < channels; ++i) {
        std::complex<double>* d = out + (i * channels + i) * nout;
        for (std::size_t f = f0; f < f1; ++f) d[f] = std::complex<double>(d[f].real(), 0.0);
        for (std::size_t j = i + 1; j < channels; ++j) {
            const std::complex<double>* up = out + (i * channels + j) * nout;
            std::complex<double>* low = out + (j * channels + i) * nout;
            for (std::size_t f = f0; f < f1; ++f) low[f] = std::conj(up[f]);
        }
    }
}

// Each block's two phases (transforms, then products) run on the process's kept threads
// (thread_pool.hpp): started afresh for every block, threads cost more than small blocks take.
// out: (channels, channels, nfft/2 + 1) complex doubles, C-contiguous, Hermitian on entry;
// out[i, j] += conj(X_i) X_j over the segments used (under nan_omit, those finite in every
// channel). Returns the number of segments accumulated. The plan is made with the caller's
// planning flags (FFTW_ESTIMATE unless asked otherwise). `workers` is a ceiling: a block wakes
// one worker for each `worker_work` of its work (matrix_workers), so that more workers never
// cost more than they bring.
template <class T>
std::size_t cross_matrix_sum(const strided_signal<T>& x, const segment_shape<T>& shape, std::size_t step,
                             bool nan_omit, std::size_t workers, std::complex<double>* out,
                             matrix_method method = matrix_method::fastest,
                             unsigned planning_flags = FFTW_ESTIMATE,
                             std::size_t worker_work = matrix_worker_work) {
    const std::size_t channels = x.channels;
    const std::size_t nseg = count_segments(x.length, shape.nperseg, step);
    const std::size_t nout = shape.nfft / 2 + 1;
    if (nseg == 0 || channels == 0) return 0;
    const std::size_t block = std::min(nseg, matrix_block_size(channels, nout, workers));
    // No more workers than a block keeps busy, nor than either phase has work items for.
    workers = std::min(matrix_workers(channels, shape.nfft, block, workers, worker_work), std::max(block * channels, nout));
    method = matrix_method_for(method, channels);
    // Each phase cut into several stretches a worker, taken as workers finish: a worker slowed
    // by the rest of a shared machine takes fewer, instead of the block waiting for it. The
    // bins are cut into stretches of a group or more.
    constexpr std::size_t stretches = 4;
    const std::size_t bin_stretches = std::max<std::size_t>(1, std::min(stretches * workers, nout / matrix_bin_group));

    // Every slot of the block is written before it is read: no need to clear it.
    const fftw_array<std::complex<double>> z(block * channels * nout);
    std::vector<unsigned char> bad(block * channels);
    std::vector<std::size_t> used;
    used.reserve(block);
    using complex_t = typename fftw_traits<T>::complex;
    const shared_r2c_plan<T> kept = r2c_plan_for<T>(shape.nfft, planning_flags);
    const r2c_plan<T>& plan = *kept;
    std::vector<fftw_array<T>> inputs;
    std::vector<fftw_array<complex_t>> outputs;
    for (std::size_t k = 0; k < workers; ++k) {
        inputs.emplace_back(shape.nfft);
        outputs.emplace_back(nout);
    }
    std::vector<matrix_workspace> spaces;
    std::unique_ptr<single_thread_blas> one_thread;
    // OpenBLAS maps a buffer of its own for each thread that calls it and, where the mapping
    // fails (an address-space limit), retries for ever: without room for one per worker the
    // pairs are summed by the loops, whose memory is all taken above.
    if (method == matrix_method::blas && !can_reserve(blas_thread_buffer * workers)) method = matrix_method::loops;
    if (method == matrix_method::blas) {
        one_thread = std::make_unique<single_thread_blas>();
        spaces.reserve(workers);
        for (std::size_t k = 0; k < workers; ++k) spaces.emplace_back(channels, block);
    }
    // last before executing: FFTW aborts when a buffer of its own cannot be had then
    reserve_executions<T>(shape.nfft, workers);

    std::size_t count = 0;
    for (std::size_t s0 = 0; s0 < nseg; s0 += block) {
        const std::size_t nb = std::min(block, nseg - s0);
        pool_for_stretches(nb * channels, stretches * workers, workers, [&](std::size_t, std::size_t first,
                                                                             std::size_t last, std::size_t slot) {
            T* in = inputs[slot].get();
            complex_t* bins_out = outputs[slot].get();
            for (std::size_t item = first; item < last; ++item) {
                const std::size_t b = item / channels, c = item % channels;
                const T* seg = x.channel(c) + static_cast<std::ptrdiff_t>((s0 + b) * step) * x.sample_stride;
                bad[item] = !prepare_segment(in, seg, x.sample_stride, shape) && nan_omit;
                if (bad[item]) continue;
                plan.execute(in, bins_out);
                const T* bins = reinterpret_cast<const T*>(bins_out);
                std::complex<double>* dst = z.get() + item * nout;
                for (std::size_t f = 0; f < nout; ++f)
                    dst[f] = std::complex<double>(static_cast<double>(bins[2 * f]), static_cast<double>(bins[2 * f + 1]));
            }
        });
        used.clear();
        for (std::size_t b = 0; b < nb; ++b) {
            const unsigned char* flags = bad.data() + b * channels;
            if (std::find(flags, flags + channels, 1) == flags + channels) used.push_back(b);
        }
        count += used.size();
        if (used.empty()) continue;
        pool_for_stretches(nout, bin_stretches, workers, [&](std::size_t, std::size_t f0, std::size_t f1,
                                                             std::size_t slot) {
            if (method == matrix_method::loops) {
                matrix_block_loops(reinterpret_cast<const double*>(z.get()), used.data(), used.size(), channels, nout,
                                   f0, f1, reinterpret_cast<double*>(out));
            } else {
                matrix_block_blas(z.get(), used.data(), used.size(), channels, nout, f0, f1, spaces[slot], out);
            }
        });
    }
    pool_for(nout, workers, [&](std::size_t, std::size_t f0, std::size_t f1) {
        matrix_make_hermitian(out, channels, nout, f0, f1);
    });
    return count;
}

}  // namespace engine_detail

#endif
