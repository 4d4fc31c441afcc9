// The real-to-complex plans of the last few lengths, kept for later calls: a kernel call that
// sums a short block would otherwise spend more time planning than transforming.
#ifndef AVGSPEC_ENGINE_PLAN_CACHE_HPP
#define AVGSPEC_ENGINE_PLAN_CACHE_HPP

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "fftw_resources.hpp"

namespace engine_detail {

// Longer plans cost little to make next to their transforms and much memory to keep.
constexpr std::size_t cached_plan_max_length = std::size_t{1} << 20;
constexpr std::size_t cached_plan_count = 8;

template <class T>
using shared_r2c_plan = std::shared_ptr<const r2c_plan<T>>;

// A plan of length n, shared by every caller that asks for n while it is among the last
// cached_plan_count lengths asked for. FFTW_ESTIMATE plans the same way every time, so a kept
// plan gives the same numbers as a new one. Planning runs outside the cache's lock (the
// planner's own lock serialises it); a plan leaves the cache by its last user.
template <class T>
shared_r2c_plan<T> r2c_plan_for(std::size_t n) {
    if (n > cached_plan_max_length) return std::make_shared<const r2c_plan<T>>(n);
    struct entry {
        std::size_t n;
        shared_r2c_plan<T> plan;
    };
    struct cache {
        std::mutex m;
        std::vector<entry> recent;  // least recently asked for first
    };
    // Never destroyed: a thread still summing while the process exits may yet ask for a plan.
    static cache* const c = [] {
        auto* made = new cache;
        made->recent.reserve(cached_plan_count);
        return made;
    }();
    auto find = [&]() -> shared_r2c_plan<T> {
        for (auto it = c->recent.begin(); it != c->recent.end(); ++it)
            if (it->n == n) {
                std::rotate(it, it + 1, c->recent.end());
                return c->recent.back().plan;
            }
        return nullptr;
    };
    {
        std::lock_guard<std::mutex> lock(c->m);
        if (auto found = find()) return found;
    }
    auto plan = std::make_shared<const r2c_plan<T>>(n);
    shared_r2c_plan<T> dropped;  // released after the lock, by whoever holds it last
    std::lock_guard<std::mutex> lock(c->m);
    if (auto found = find()) {
        dropped = std::move(plan);
        return found;
    }
    if (c->recent.size() == cached_plan_count) {
        dropped = std::move(c->recent.front().plan);
        c->recent.erase(c->recent.begin());
    }
    c->recent.push_back({n, plan});
    return plan;
}

}  // namespace engine_detail

#endif
