// The products of one block of transforms summed into the cross-spectral matrix: Hermitian
// rank-k updates through BLAS for a group of bins at a time, or the engine's own loops.
//
// The block holds Z[b, c, f] (segment, channel, bin; complex double); the output is
// (C, C, nout) with the bins last, so one bin's C x C products are nout values apart. Summing
// them bin by bin touches a cache line per product; a group of bins is gathered, multiplied
// and added together instead, so that the output is read and written in runs of a group.
#ifndef AVGSPEC_ENGINE_MATRIX_PRODUCTS_HPP
#define AVGSPEC_ENGINE_MATRIX_PRODUCTS_HPP

#include <algorithm>
#include <complex>
#include <cstddef>
#include <vector>

#include "blas_names.hpp"

namespace engine_detail {

// Bins summed together: runs of 8 complex doubles (two cache lines) in the output.
constexpr std::size_t matrix_bin_group = 8;

// One worker's buffers for the BLAS path: the group's gathered transforms (G matrices of
// C x K) and its products (G matrices of C x C).
struct matrix_workspace {
    std::vector<std::complex<double>> gathered;
    std::vector<std::complex<double>> products;

    matrix_workspace(std::size_t channels, std::size_t block)
        : gathered(matrix_bin_group * channels * block), products(matrix_bin_group * channels * channels) {}

    // Bytes a workspace of these sizes takes.
    static std::size_t bytes(std::size_t channels, std::size_t block) {
        return matrix_bin_group * channels * (block + channels) * sizeof(std::complex<double>);
    }
};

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

// The same through BLAS, a group of bins at a time: the used transforms of bin f form the
// C x K matrix A (column-major, A[c, k] = Z[used[k], c, f]); zherk gives A A^H, whose lower
// triangle read by rows is conj(A) A^T, the upper triangle of the wanted sum.
inline void matrix_block_blas(const std::complex<double>* z, const std::size_t* used, std::size_t nused,
                              std::size_t channels, std::size_t nout, std::size_t f0, std::size_t f1,
                              matrix_workspace& work, std::complex<double>* out) {
    const std::size_t C = channels, K = nused, G = matrix_bin_group;
    std::complex<double>* a = work.gathered.data();
    std::complex<double>* p = work.products.data();
    for (std::size_t g0 = f0; g0 < f1; g0 += G) {
        const std::size_t ng = std::min(G, f1 - g0);
        // each (segment, channel) row read once for the group, its bins spread over G matrices
        for (std::size_t u = 0; u < K; ++u)
            for (std::size_t c = 0; c < C; ++c) {
                const std::complex<double>* src = z + (used[u] * C + c) * nout + g0;
                std::complex<double>* dst = a + u * C + c;
                for (std::size_t g = 0; g < ng; ++g) dst[g * C * K] = src[g];
            }
        for (std::size_t g = 0; g < ng; ++g)
            avgspec_cblas_zherk(CblasColMajor, CblasLower, CblasNoTrans, static_cast<int>(C), static_cast<int>(K), 1.0,
                        a + g * C * K, static_cast<int>(C), 0.0, p + g * C * C, static_cast<int>(C));
        for (std::size_t i = 0; i < C; ++i)
            for (std::size_t j = i; j < C; ++j) {
                std::complex<double>* o = out + (i * C + j) * nout + g0;
                const std::complex<double>* q = p + j + i * C;
                for (std::size_t g = 0; g < ng; ++g) o[g] += q[g * C * C];
            }
    }
}

}  // namespace engine_detail

#endif
