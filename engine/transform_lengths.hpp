// What a transform length is made of (its largest prime factor), and what that means for the
// transforms: whether a chirp-z transform (chirp_z.hpp) may serve it, at which fast length.
#ifndef AVGSPEC_ENGINE_TRANSFORM_LENGTHS_HPP
#define AVGSPEC_ENGINE_TRANSFORM_LENGTHS_HPP

#include <algorithm>
#include <cstddef>

namespace engine_detail {

inline std::size_t largest_prime_factor(std::size_t n) {
    std::size_t largest = 1;
    for (std::size_t f = 2; f * f <= n; f += (f == 2 ? 1 : 2)) {
        while (n % f == 0) {
            largest = f;
            n /= f;
        }
    }
    return n > 1 ? std::max(largest, n) : largest;
}

// Up to this length a chirp-z transform is considered at all: above it the kernels' plans are
// not kept (plan_cache.hpp), and its buffers (three of m complex values) would outweigh FFTW's.
constexpr std::size_t chirp_z_max_length = std::size_t{1} << 20;
// Below this largest prime factor FFTW's own loops (codelets up to 13, and powers of two) are
// as fast as anything; from it up, FFTW turns to generic or Rader loops, which the chirp-z
// transform beat at some lengths (it is timed against them, see fftw_resources.hpp).
constexpr std::size_t chirp_z_min_factor = 17;

// The length of the convolution for n points, 0 where no chirp-z transform is considered: the
// least power of two times 1, 3, 5, 7, 9, 15 or 25 that holds n + n/2. FFTW's estimated
// complex plans of such lengths ran at the speed per point of the powers of two; those of
// other smooth lengths (powers of 3 above all: 3^8 ran 1.5 times slower per point than 2^13)
// did not.
inline std::size_t chirp_z_length(std::size_t n) {
    if (n > chirp_z_max_length || largest_prime_factor(n) < chirp_z_min_factor) return 0;
    const std::size_t least = n + n / 2;
    std::size_t best = 0;
    for (std::size_t odd : {1, 3, 5, 7, 9, 15, 25}) {
        std::size_t m = odd;
        while (m < least) m *= 2;
        if (best == 0 || m < best) best = m;
    }
    return best;
}

// Whether, planning by estimate, the chirp-z transform of n points is taken over FFTW's. Where
// n's largest prime factor p is large, FFTW's estimated plans run Rader's algorithm at length
// p - 1 (p - 1 itself is seldom smooth), and the chirp-z transform ran 1.5 to 3 times faster
// for odd n = p from 127 to 2^20 (FFTW 3.3.10, both precisions; 65537 = 2^16 + 1 on a par).
// Even lengths and those with more small factors are left to FFTW: its real transform of even
// n is one complex transform of n/2 points, which beat the chirp-z transform at every 2p and
// 4p tried, as it did at 16p and beyond.
constexpr std::size_t chirp_z_estimate_min_factor = 128;

inline bool chirp_z_estimated_faster(std::size_t n) {
    if (n % 2 == 0 || chirp_z_length(n) == 0) return false;
    const std::size_t p = largest_prime_factor(n);
    return p >= chirp_z_estimate_min_factor && n / p < 8;
}

}  // namespace engine_detail

#endif
