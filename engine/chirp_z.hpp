// The real-to-complex DFT of a length with a large prime factor as a convolution (Bluestein's
// chirp-z transform) carried out by complex transforms of a fast length m >= 2n - 1:
//
//   jk = (j^2 + k^2 - (k - j)^2) / 2, so with w_j = exp(-i pi j^2 / n)
//   X_k = w_k * sum_j (x_j w_j) conj(w_(k-j)),
//
// a cyclic convolution of length m once the chirp conj(w) is laid out at both ends. Only the
// bins k <= n/2 are wanted, so k - j runs from -(n-1) to n/2 and m >= n + n/2 keeps them
// apart (not 2n - 1: a quarter less work). FFTW's own
// algorithm for such lengths (Rader's) convolves at length p - 1, which is often no faster a
// length than p: its estimated plans for 4099 or 10007 points run ten times longer than those
// for 12288. Two transforms of m points cost a fixed four to six times one of n smooth points.
#ifndef AVGSPEC_ENGINE_CHIRP_Z_HPP
#define AVGSPEC_ENGINE_CHIRP_Z_HPP

#include <cmath>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fftw_array.hpp"
#include "fftw_planner.hpp"
#include "fftw_traits.hpp"
#include "transform_lengths.hpp"

namespace engine_detail {

// Owns one FFTW plan and destroys it under the planner lock.
template <class T>
class owned_plan {
public:
    using plan = typename fftw_traits<T>::plan;
    owned_plan() = default;
    explicit owned_plan(plan p) noexcept : p_(p) {}
    ~owned_plan() { destroy_plan<T>(p_); }
    owned_plan(const owned_plan&) = delete;
    owned_plan& operator=(const owned_plan&) = delete;
    plan get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Destroys the plan held, then holds p.
    void reset(plan p = nullptr) noexcept {
        destroy_plan<T>(p_);
        p_ = p;
    }

private:
    plan p_ = nullptr;
};

// Scratch arrays of `count` values lent to the executions running at once, the first few kept
// for the next: a plan that threads share cannot own one array per thread. Up to kept_bytes are
// kept; an execution beyond them takes a fresh array (page faults of a few percent of two
// transforms of that size).
template <class U>
class scratch_arrays {
public:
    static constexpr std::size_t kept_bytes = std::size_t{8} << 20;

    explicit scratch_arrays(std::size_t count) : count_(count) {
        keep_ = std::max<std::size_t>(1, std::min<std::size_t>(64, kept_bytes / (count * sizeof(U) + 1)));
        free_.reserve(keep_);  // so that giving back never allocates
    }

    // An array lent until the lease ends; std::bad_alloc when none can be had.
    class lease {
    public:
        lease(const scratch_arrays& from, fftw_array<U>&& a) noexcept : from_(from), a_(std::move(a)) {}
        ~lease() { from_.give_back(std::move(a_)); }
        lease(const lease&) = delete;
        lease& operator=(const lease&) = delete;
        U* get() const noexcept { return a_.get(); }

    private:
        const scratch_arrays& from_;
        fftw_array<U> a_;
    };

    lease take() const {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (!free_.empty()) {
                fftw_array<U> a = std::move(free_.back());
                free_.pop_back();
                return lease(*this, std::move(a));
            }
        }
        return lease(*this, fftw_array<U>(count_));
    }

private:
    void give_back(fftw_array<U>&& a) const noexcept {
        std::lock_guard<std::mutex> lock(m_);
        if (a.get() && free_.size() < keep_) free_.push_back(std::move(a));
    }

    std::size_t count_;
    std::size_t keep_;
    mutable std::mutex m_;
    mutable std::vector<fftw_array<U>> free_;
};

// The transform of n real points through convolutions of m = chirp_z_length(n) points. Its
// complex plans are estimated whatever the caller's planning: they then give the same numbers
// in every process, cost no trial transforms (measured planning counts and saves its real
// plans only), and m is chosen among lengths whose estimated plans are fast. Any thread may
// execute it at once with others; an execution borrows m complex values of scratch.
template <class T>
class chirp_z_r2c {
public:
    using traits = fftw_traits<T>;
    using complex = typename traits::complex;

    chirp_z_r2c(std::size_t n, std::size_t m)
        : n_(n), m_(m), chirp_(n), filter_(m), scratch_(m) {
        // j^2 mod 2n, stepped in integers: w_j repeats with period 2n in j^2, and the angle
        // pi (j^2 mod 2n) / n stays below 2 pi, where cos and sin are accurate to an ulp
        std::uint64_t q = 0;
        const std::uint64_t period = 2 * static_cast<std::uint64_t>(n);
        for (std::size_t j = 0; j < n; ++j) {
            const double angle = M_PI * static_cast<double>(q) / static_cast<double>(n);
            chirp_.get()[j][0] = static_cast<T>(std::cos(angle));
            chirp_.get()[j][1] = static_cast<T>(-std::sin(angle));
            q = (q + 2 * static_cast<std::uint64_t>(j) + 1) % period;
        }
        // planned in place on the filter's array
        const std::size_t need = planner_need<T>(2 * m);
        const int size = static_cast<int>(m);
        complex* f = filter_.get();
        forward_.reset(make_plan<T>(need, FFTW_ESTIMATE, [&](unsigned fl) {
            return traits::plan_c2c(size, f, f, FFTW_FORWARD, fl);
        }));
        backward_.reset(make_plan<T>(need, FFTW_ESTIMATE, [&](unsigned fl) {
            return traits::plan_c2c(size, f, f, FFTW_BACKWARD, fl);
        }));
        // conj(w_i) at i = 0..n/2 and at m - i for i = 1..n-1 (the lags -i); its transform over
        // m, the 1/m of the inverse transform folded in
        for (std::size_t j = 0; j < m; ++j) f[j][0] = f[j][1] = 0;
        for (std::size_t j = 0; j < n; ++j) {
            const T re = chirp_.get()[j][0], im = -chirp_.get()[j][1];
            if (j <= n / 2) f[j][0] = re, f[j][1] = im;
            if (j > 0) f[m - j][0] = re, f[m - j][1] = im;
        }
        traits::execute(forward_.get(), f, f);
        const T scale = static_cast<T>(1.0 / static_cast<double>(m));
        for (std::size_t k = 0; k < m; ++k) {
            f[k][0] = f[k][0] * scale;
            f[k][1] = f[k][1] * scale;
        }
    }

    std::size_t size() const noexcept { return n_; }
    std::size_t convolution_size() const noexcept { return m_; }

    // out[k], k <= n / 2: the DFT of in's n values. std::bad_alloc when no scratch can be had.
    // Never inlined into the kernels' loops, which are compiled once per instruction set: this
    // is compiled once, so its products round alike under every one (each product written as a sum, which no vectoriser fuses).
    __attribute__((noinline)) void execute(const T* __restrict in, complex* __restrict out) const {
        const auto lent = scratch_.take();
        complex* __restrict s = lent.get();
        const complex* __restrict w = chirp_.get();
        const complex* __restrict f = filter_.get();
        for (std::size_t j = 0; j < n_; ++j) {
            s[j][0] = in[j] * w[j][0];
            s[j][1] = in[j] * w[j][1];
        }
        for (std::size_t j = n_; j < m_; ++j) s[j][0] = s[j][1] = 0;
        traits::execute(forward_.get(), s, s);
        for (std::size_t k = 0; k < m_; ++k) {
            const T sr = s[k][0], si = s[k][1];
            s[k][0] = sr * f[k][0] + (-si) * f[k][1];
            s[k][1] = sr * f[k][1] + si * f[k][0];
        }
        traits::execute(backward_.get(), s, s);
        for (std::size_t k = 0; k <= n_ / 2; ++k) {
            const T sr = s[k][0], si = s[k][1];
            out[k][0] = sr * w[k][0] + (-si) * w[k][1];
            out[k][1] = sr * w[k][1] + si * w[k][0];
        }
    }

private:
    std::size_t n_, m_;
    fftw_array<complex> chirp_;   // w_j, j < n
    fftw_array<complex> filter_;  // the transform of the laid-out conj(w), over m
    owned_plan<T> forward_, backward_;
    scratch_arrays<complex> scratch_;
};

}  // namespace engine_detail

#endif
