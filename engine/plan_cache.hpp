// The real-to-complex plans of the lengths last asked for, kept for later calls up to a budget of
// memory: a kernel call that sums a short block would otherwise spend more time planning than
// transforming, and a workload cycling through many short lengths would plan on every call.
#ifndef AVGSPEC_ENGINE_PLAN_CACHE_HPP
#define AVGSPEC_ENGINE_PLAN_CACHE_HPP

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "fftw_resources.hpp"

namespace engine_detail {

// Longer plans cost little to make next to their transforms and much memory to keep.
constexpr std::size_t cached_plan_max_length = std::size_t{1} << 20;
// What the kept plans of one precision may hold, by cached_plan_bytes: two of the longest
// estimated plans, or thousands of short ones.
constexpr std::size_t cached_plan_budget = std::size_t{64} << 20;

// What a plan of length n is taken to hold: FFTW's twiddles and the scratch of its prime-length
// algorithms grow with n (a few values per point), beside a fixed cost of its solver records;
// where a chirp-z transform may serve the length, its chirp, its filter, two complex plans of
// m points and the scratch it keeps (chirp_z.hpp), counted whichever transform was chosen.
template <class T>
std::size_t cached_plan_bytes(std::size_t n) {
    const std::size_t m = chirp_z_length(n);
    return 4 * sizeof(T) * n + (std::size_t{16} << 10) + (m ? 2 * sizeof(T) * (n + 4 * m) : 0);
}

template <class T>
using shared_r2c_plan = std::shared_ptr<const r2c_plan<T>>;

// A plan of length n made with the planning flags, shared by every caller that asks for the
// same while it is among those last asked for that fit in cached_plan_budget (the newest is
// kept even when it alone is over). FFTW_ESTIMATE plans the same way every time, so a kept plan
// gives the same numbers as a new one; a measured plan is kept at any length, since making it again costs trial transforms (or at least a look into the wisdom).
// Planning runs outside the cache's lock (the planner's own lock serialises it); a plan leaves
// the cache by its last user.
template <class T>
shared_r2c_plan<T> r2c_plan_for(std::size_t n, unsigned flags) {
    if (n > cached_plan_max_length && (flags & FFTW_ESTIMATE))
        return std::make_shared<const r2c_plan<T>>(n, flags);
    struct entry {
        std::size_t n;
        unsigned flags;
        shared_r2c_plan<T> plan;
    };
    struct cache {
        std::mutex m;
        std::vector<entry> recent;  // least recently asked for first
        std::size_t bytes = 0;      // cached_plan_bytes of those in recent
    };
    // Never destroyed: a thread still summing while the process exits may yet ask for a plan.
    static cache* const c = new cache;
    // An estimate asked for takes a measured plan of the length where one is kept: its wisdom
    // is the process's too (the estimated plan made now would take it), and an estimated plan
    // kept from before the length was measured would otherwise be found first.
    auto find = [&]() -> shared_r2c_plan<T> {
        auto found = c->recent.end();
        for (auto it = c->recent.begin(); it != c->recent.end(); ++it) {
            if (it->n != n) continue;
            if (it->flags == flags) found = it;
            if ((flags & FFTW_ESTIMATE) && !(it->flags & FFTW_ESTIMATE)) {
                found = it;
                break;
            }
        }
        if (found == c->recent.end()) return nullptr;
        std::rotate(found, found + 1, c->recent.end());
        return c->recent.back().plan;
    };
    {
        std::lock_guard<std::mutex> lock(c->m);
        if (auto found = find()) return found;
    }
    auto plan = std::make_shared<const r2c_plan<T>>(n, flags);
    // Released after the lock, by whoever holds them last.
    shared_r2c_plan<T> unused;
    std::vector<shared_r2c_plan<T>> dropped;
    std::lock_guard<std::mutex> lock(c->m);
    if (auto found = find()) {
        unused = std::move(plan);
        return found;
    }
    // The least recently asked for leave until the new one fits.
    const std::size_t cost = cached_plan_bytes<T>(n);
    std::size_t evicted = 0, kept_bytes = c->bytes;
    while (evicted < c->recent.size() && kept_bytes + cost > cached_plan_budget)
        kept_bytes -= cached_plan_bytes<T>(c->recent[evicted++].n);
    // Reserved before anything leaves, so that a failed allocation changes nothing.
    dropped.reserve(evicted);
    c->recent.reserve(c->recent.size() - evicted + 1);
    for (std::size_t k = 0; k < evicted; ++k) dropped.push_back(std::move(c->recent[k].plan));
    c->recent.erase(c->recent.begin(), c->recent.begin() + static_cast<std::ptrdiff_t>(evicted));
    c->recent.push_back({n, flags, plan});
    c->bytes = kept_bytes + cost;
    return plan;
}

// An estimated plan of length n.
template <class T>
shared_r2c_plan<T> r2c_plan_for(std::size_t n) {
    return r2c_plan_for<T>(n, FFTW_ESTIMATE);
}

}  // namespace engine_detail

#endif
