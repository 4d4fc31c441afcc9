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
#include "plan_cache.hpp"
#include "plan_reserve.hpp"
#include "segment_prep.hpp"
#include "thread_pool.hpp"

namespace engine_detail {

// How the products of one block are summed: a Hermitian rank-k update per bin through BLAS
// (zherk), or the engine's own loops straight into the output.
enum class matrix_method { blas, loops };

// The buffer OpenBLAS maps for each thread that calls it (its BUFFER_SIZE on x86-64, and more
// than on other targets).
constexpr std::size_t blas_thread_buffer = std::size_t{128} << 20;

// Segments transformed before their products are summed; the block of transforms,
// B x C x F complex doubles, is capped so that many channels do not need more than this.
constexpr std::size_t matrix_block_segments = 64;
constexpr std::size_t matrix_block_bytes = std::size_t(64) << 20;

inline std::size_t matrix_block_size(std::size_t channels, std::size_t nout) {
    const std::size_t per_segment = channels * nout * sizeof(std::complex<double>);
    return std::max<std::size_t>(1, std::min(matrix_block_segments, matrix_block_bytes / per_segment));
}

// The block's products summed into out by plain loops, for the bins [f0, f1):
// out[i, j, f] += conj(Z[b, i, f]) * Z[b, j, f] over the used segments b, for i <= j.
// Tiles of bins keep the two rows being multiplied in the first-level cache.
inline void matrix_block_loops(const double* z, const std::size_t* used, std::size_t nused, std::size_t channels,
                               std::size_t nout, std::size_t f0, std::size_t f1, double* out) {
    constexpr std::size_t tile = 32;
    const std::size_t row = 2 * nout;
    for (std::size_t t0 = f0; t0 < f1; t0 += tile) {
        const std::size_t t1 = std::min(f1, t0 + tile);
        for (std::size_t i = 0; i < channels; ++i) {
            for (std::size_t j = i; j < channels; ++j) {
                double* __restrict o = out + (i * channels + j) * row;
                for (std::size_t u = 0; u < nused; ++u) {
                    const double* __restrict a = z + (used[u] * channels + i) * row;
                    const double* __restrict b = z + (used[u] * channels + j) * row;
                    if (i == j) {
                        for (std::size_t f = t0; f < t1; ++f)
                            o[2 * f] += a[2 * f] * a[2 * f] + a[2 * f + 1] * a[2 * f + 1];
                        continue;
                    }
                    for (std::size_t f = t0; f < t1; ++f) {
                        const double ar = a[2 * f], ai = a[2 * f + 1];
                        const double br = b[2 * f], bi = b[2 * f + 1];
                        o[2 * f] += ar * br + ai * bi;
                        o[2 * f + 1] += ar * bi - ai * br;
                    }
                }
            }
        }
    }
}

// The same through BLAS, bin by bin: the used transforms of bin f form the C x K matrix A
// (column-major, A[c, k] = Z[k, c, f]); zherk gives A A^H, whose lower triangle read by rows
// is conj(A) A^T, the upper triangle of the wanted sum.
inline void matrix_block_blas(const std::complex<double>* z, const std::size_t* used, std::size_t nused,
                              std::size_t channels, std::size_t nout, std::size_t f0, std::size_t f1,
                              std::complex<double>* a, std::complex<double>* product, std::complex<double>* out) {
    const int n = static_cast<int>(channels);
    const int k = static_cast<int>(nused);
    for (std::size_t f = f0; f < f1; ++f) {
        for (std::size_t u = 0; u < nused; ++u) {
            const std::complex<double>* seg = z + used[u] * channels * nout + f;
            std::complex<double>* col = a + u * channels;
            for (std::size_t c = 0; c < channels; ++c) col[c] = seg[c * nout];
        }
        avgspec_cblas_zherk(CblasColMajor, CblasLower, CblasNoTrans, n, k, 1.0, a, n, 0.0, product, n);
        for (std::size_t i = 0; i < channels; ++i)
            for (std::size_t j = i; j < channels; ++j) out[(i * channels + j) * nout + f] += product[j + i * channels];
    }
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
// planning flags (FFTW_ESTIMATE unless asked otherwise).
template <class T>
std::size_t cross_matrix_sum(const strided_signal<T>& x, const segment_shape<T>& shape, std::size_t step,
                             bool nan_omit, std::size_t workers, std::complex<double>* out,
                             matrix_method method = matrix_method::blas,
                             unsigned planning_flags = FFTW_ESTIMATE) {
    const std::size_t channels = x.channels;
    const std::size_t nseg = count_segments(x.length, shape.nperseg, step);
    const std::size_t nout = shape.nfft / 2 + 1;
    if (nseg == 0 || channels == 0) return 0;
    const std::size_t block = std::min(nseg, matrix_block_size(channels, nout));
    // No more workspaces than either phase has work items for.
    workers = std::max<std::size_t>(1, std::min(workers, std::max(block * channels, nout)));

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
    std::vector<std::complex<double>> gathered, products;
    std::unique_ptr<single_thread_blas> one_thread;
    // OpenBLAS maps a buffer of its own for each thread that calls it and, where the mapping
    // fails (an address-space limit), retries for ever: without room for one per worker the
    // pairs are summed by the loops, whose memory is all taken above.
    if (method == matrix_method::blas && !can_reserve(blas_thread_buffer * workers)) method = matrix_method::loops;
    if (method == matrix_method::blas) {
        one_thread = std::make_unique<single_thread_blas>();
        gathered.resize(workers * channels * block);
        products.resize(workers * channels * channels);
    }
    // last before executing: FFTW aborts when a buffer of its own cannot be had then
    reserve_executions<T>(shape.nfft, workers);

    std::size_t count = 0;
    for (std::size_t s0 = 0; s0 < nseg; s0 += block) {
        const std::size_t nb = std::min(block, nseg - s0);
        pool_for(nb * channels, workers, [&](std::size_t part, std::size_t first, std::size_t last) {
            T* in = inputs[part].get();
            complex_t* bins_out = outputs[part].get();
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
        pool_for(nout, workers, [&](std::size_t part, std::size_t f0, std::size_t f1) {
            if (method == matrix_method::loops) {
                matrix_block_loops(reinterpret_cast<const double*>(z.get()), used.data(), used.size(), channels, nout,
                                   f0, f1, reinterpret_cast<double*>(out));
            } else {
                matrix_block_blas(z.get(), used.data(), used.size(), channels, nout, f0, f1,
                                  gathered.data() + part * channels * block,
                                  products.data() + part * channels * channels, out);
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
