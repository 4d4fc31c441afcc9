// Memory that FFTW will ask for while it plans or executes a real-to-complex transform,
// checked for before FFTW asks. FFTW aborts the process (an assertion in its allocator) when
// one of its own allocations fails, so where the need can be foreseen we take that much and
// give it back at once, and refuse with std::bad_alloc when it cannot be had.
//
// The needs, in multiples of n * sizeof(T), are upper bounds of the peak that FFTW 3.3.10's
// FFTW_ESTIMATE planner and its plans' executions allocated for out-of-place r2c plans of
// lengths from 2^10 to 2^28, both precisions: smooth lengths (no prime factor above 1024) at
// most 1.17 to plan, nothing to execute when even and 1.0 when odd; a large prime factor p
// (Rader's algorithm) at most 5.5 to plan and 5.0 to execute, falling towards the smooth
// figures as n / p grows (2p: 5.5 and 2.1, 8p: 2.3 and 0.5, 64p: 1.3 and 0.06).
#ifndef AVGSPEC_ENGINE_PLAN_RESERVE_HPP
#define AVGSPEC_ENGINE_PLAN_RESERVE_HPP

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

#include "transform_lengths.hpp"

namespace engine_detail {

// Bytes for a need of `factor` times n values of T, plus the planner's fixed overhead.
template <class T>
std::size_t need_bytes(double factor, std::size_t n, std::size_t overhead) {
    return static_cast<std::size_t>(factor * static_cast<double>(n) * sizeof(T)) + overhead;
}

// Above this prime factor FFTW turns to Rader's algorithm, whose buffers grow with the factor.
constexpr std::size_t rader_threshold = 1024;
constexpr std::size_t planner_overhead = std::size_t(1) << 20;

template <class T>
std::size_t planner_need(std::size_t n) {
    const std::size_t p = largest_prime_factor(n);
    const double factor = p > rader_threshold ? std::min(6.0, 1.7 + 8.0 * double(p) / double(n)) : 1.3;
    return need_bytes<T>(factor, n, planner_overhead);
}

// 0 when executing needs no buffers of FFTW's own. A chirp-z transform (chirp_z.hpp), where the
// length may take one, borrows m complex values of scratch per execution.
template <class T>
std::size_t execution_need(std::size_t n) {
    const std::size_t p = largest_prime_factor(n);
    const std::size_t m = chirp_z_length(n);
    const std::size_t chirp = m ? 2 * m * sizeof(T) : 0;
    if (p > rader_threshold) return std::max(chirp, need_bytes<T>(std::min(5.5, 1.2 + 8.0 * double(p) / double(n)), n, 0));
    return std::max(chirp, n % 2 ? need_bytes<T>(1.2, n, 0) : 0);
}

// Takes `bytes` from the heap and gives them back; std::bad_alloc when they cannot be had.
// Large requests are mapped without being touched, so this costs address space, not memory.
inline void reserve(std::size_t bytes) {
    if (bytes == 0) return;
    // Called through a volatile pointer: a compiler may drop a malloc whose block is only
    // freed, and the check with it (clang does, at -O1 and above), as if every size could be had.
    void* (*volatile allocate)(std::size_t) = std::malloc;
    void* p = allocate(bytes);
    if (!p) throw std::bad_alloc();
    std::free(p);
}

// Whether `bytes` can be had from the heap now (taken and given back at once).
inline bool can_reserve(std::size_t bytes) noexcept {
    try {
        reserve(bytes);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The memory `executions` executions of a plan of length n at once may ask FFTW for, checked
// before the first: the kernels execute one plan on several threads.
template <class T>
void reserve_executions(std::size_t n, std::size_t executions) {
    const std::size_t one = execution_need<T>(n);
    if (one == 0 || executions == 0) return;
    if (executions > std::numeric_limits<std::size_t>::max() / one) throw std::bad_alloc();
    reserve(one * executions);
}

}  // namespace engine_detail

#endif
