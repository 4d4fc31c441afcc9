// The owning handle of a real-to-complex transform of a given length (and, through
// fftw_array.hpp, of FFTW's aligned arrays), so that every buffer and plan of a kernel call is
// released on every path.
#ifndef AVGSPEC_ENGINE_FFTW_RESOURCES_HPP
#define AVGSPEC_ENGINE_FFTW_RESOURCES_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "chirp_z.hpp"
#include "fftw_array.hpp"
#include "fftw_buffer.hpp"
#include "fftw_planner.hpp"
#include "fftw_traits.hpp"

namespace engine_detail {

// An out-of-place real-to-complex transform of length n that any thread may execute on its own
// fftw_malloc'ed arrays: an FFTW plan (FFTW's new-array execute needs only the planned
// alignment, which every fftw_malloc array has) or, for lengths with a large prime factor, a
// chirp-z transform (chirp_z.hpp) where that is faster. The arrays planned on are scratch: a
// measured plan overwrites them with its trial transforms.
//
// By estimate (the default), odd lengths of a large prime factor take the chirp-z transform
// outright (chirp_z_estimated_faster), so they give the same numbers in every process; other
// lengths that a chirp-z transform may serve (a prime factor from 17 up) time it against FFTW's
// plan once and keep the faster. An FFTW plan is the measured one where wisdom already holds it
// (it costs no trial transforms), the estimated one otherwise. Measured or patient planning
// times both candidates, FFTW's measured, once and keeps the faster.
template <class T>
class r2c_plan {
public:
    using traits = fftw_traits<T>;
    using complex = typename traits::complex;

    explicit r2c_plan(std::size_t n, unsigned flags = FFTW_ESTIMATE) {
        const std::size_t m = chirp_z_length(n);
        if (flags & FFTW_ESTIMATE) {
            if (chirp_z_estimated_faster(n)) {
                chirp_ = std::make_unique<const chirp_z_r2c<T>>(n, m);
                return;
            }
            plan_.reset(fftw_plan_for(n, flags, true));
            if (m) keep_the_faster(n, m);
            return;
        }
        plan_.reset(fftw_plan_for(n, flags, false));
        if (m) keep_the_faster(n, m);
    }
    r2c_plan(const r2c_plan&) = delete;
    r2c_plan& operator=(const r2c_plan&) = delete;

    // std::bad_alloc (a chirp-z transform's scratch) is the only exception.
    void execute(T* in, complex* out) const {
        if (chirp_)
            chirp_->execute(in, out);
        else
            traits::execute(plan_.get(), in, out);
    }

    // Whether the transform runs as a chirp-z transform (for tests and benchmarks).
    bool chirp_z() const noexcept { return chirp_ != nullptr; }

private:
    // by_wisdom: a measured plan from wisdom where it holds one, before planning with flags
    static typename traits::plan fftw_plan_for(std::size_t n, unsigned flags, bool by_wisdom) {
        fftw_array<T> in(n);
        fftw_array<complex> out(n / 2 + 1);
        auto plan_with = [&](unsigned f) { return traits::plan_r2c(static_cast<int>(n), in.get(), out.get(), f); };
        typename traits::plan p = by_wisdom ? plan_from_wisdom<T>(planner_need<T>(n), plan_with) : nullptr;
        return p ? p : make_plan<T>(planner_need<T>(n), flags, plan_with);
    }

    // The best of a few rounds of each, alternated, so that a burst of load elsewhere on the
    // machine hits both; each round runs for about a millisecond.
    void keep_the_faster(std::size_t n, std::size_t m) {
        auto chirp = std::make_unique<const chirp_z_r2c<T>>(n, m);
        fftw_array<T> in(n);
        fftw_array<complex> out(n / 2 + 1);
        for (std::size_t j = 0; j < n; ++j) in.get()[j] = static_cast<T>(j % 7) - T(3);
        const std::size_t reps = std::max<std::size_t>(1, (std::size_t{1} << 16) / n);
        auto round = [&](auto&& run) {
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t r = 0; r < reps; ++r) run();
            return std::chrono::steady_clock::now() - start;
        };
        auto best_fftw = std::chrono::steady_clock::duration::max(), best_chirp = best_fftw;
        for (int k = 0; k < 3; ++k) {
            best_fftw = std::min(best_fftw, round([&] { traits::execute(plan_.get(), in.get(), out.get()); }));
            best_chirp = std::min(best_chirp, round([&] { chirp->execute(in.get(), out.get()); }));
        }
        if (best_chirp < best_fftw) {
            chirp_ = std::move(chirp);
            plan_.reset();
        }
    }

    owned_plan<T> plan_;
    std::unique_ptr<const chirp_z_r2c<T>> chirp_;
};

}  // namespace engine_detail

#endif
