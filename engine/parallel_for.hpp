// Work items (segments, channels) split into contiguous stretches over a few threads, the
// calling thread taking the first stretch itself.
#ifndef AVGSPEC_ENGINE_PARALLEL_FOR_HPP
#define AVGSPEC_ENGINE_PARALLEL_FOR_HPP

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace engine_detail {

struct stretch {
    std::size_t begin;
    std::size_t end;
};

// Stretch k of `items` cut into `parts`; the first items % parts stretches are one longer.
inline stretch stretch_of(std::size_t items, std::size_t parts, std::size_t k) {
    const std::size_t q = items / parts, r = items % parts;
    const std::size_t begin = k * q + std::min(k, r);
    return {begin, begin + q + (k < r ? 1 : 0)};
}

// How many stretches parallel_for makes: never an empty one.
inline std::size_t stretch_count(std::size_t items, std::size_t workers) {
    return std::min(items, std::max<std::size_t>(workers, 1));
}

struct start_std_thread {
    template <class Task>
    std::thread operator()(Task&& task) const {
        return std::thread(std::forward<Task>(task));
    }
};

// Calls body(k, begin, end) once for every stretch k < stretch_count(items, workers), stretch 0
// on the calling thread and each other one on a thread of its own. A stretch whose thread
// cannot be started runs on the calling thread after its own, so a call never ends half done
// for want of a thread. Every thread started is joined before this returns or throws; the
// first exception of a body, in stretch order, is rethrown after the join. Tests pass their
// own `start` to make a start fail.
template <class Body, class Start = start_std_thread>
void parallel_for(std::size_t items, std::size_t workers, Body&& body, Start&& start = Start{}) {
    const std::size_t parts = stretch_count(items, workers);
    if (parts == 0) return;
    if (parts == 1) {
        body(std::size_t{0}, std::size_t{0}, items);
        return;
    }
    std::vector<std::exception_ptr> errors(parts);
    std::vector<std::thread> threads;
    std::vector<std::size_t> inline_parts;
    threads.reserve(parts - 1);
    inline_parts.reserve(parts - 1);
    auto run = [&body, &errors, items, parts](std::size_t k) noexcept {
        try {
            const stretch s = stretch_of(items, parts, k);
            body(k, s.begin, s.end);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    for (std::size_t k = 1; k < parts; ++k) {
        try {
            threads.push_back(start([&run, k] { run(k); }));
        } catch (...) {
            inline_parts.push_back(k);
        }
    }
    run(0);
    for (std::size_t k : inline_parts) run(k);
    for (auto& t : threads)
        if (t.joinable()) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace engine_detail

#endif
