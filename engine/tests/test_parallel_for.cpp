// parallel_for: every item once in contiguous stretches, the first on the calling thread,
// workers' exceptions rethrown after the join, and stretches whose thread failed to start
// run on the calling thread with every started thread joined.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "parallel_for.hpp"

using engine_detail::parallel_for;

namespace {

// The expected number of stretches is also the expected number of calls to the body.
struct split_case {
    std::size_t items, workers, stretches;
};

TEST(ParallelFor, CoversEveryItemOnceInContiguousStretches) {
    // Zero items make no call, zero workers count as one, and 8 workers for 3 items make only 3
    // stretches. Ten items over 4 workers split as 3, 3, 2, 2.
    const split_case cases[] = {{0, 4, 0}, {1, 4, 1}, {7, 1, 1}, {7, 3, 3}, {8, 4, 4}, {10, 4, 4}, {3, 8, 3}, {5, 0, 1}};
    for (const auto& c : cases) {
        // Atomic, so that an item wrongly given to two threads shows up as a count of 2 and not as
        // a data race.
        std::vector<std::atomic<int>> seen(c.items);
        std::vector<std::size_t> begins(c.stretches, 0), ends(c.stretches, 0);
        std::atomic<std::size_t> calls{0};
        const auto caller = std::this_thread::get_id();
        std::thread::id first_thread;
        parallel_for(c.items, c.workers, [&](std::size_t k, std::size_t begin, std::size_t end) {
            ++calls;
            // Each stretch writes only its own slot k, which needs no lock; the caller reads the
            // slots after parallel_for has returned.
            begins[k] = begin, ends[k] = end;
            if (k == 0) first_thread = std::this_thread::get_id();
            for (std::size_t i = begin; i < end; ++i) ++seen[i];
        });
        EXPECT_EQ(calls.load(), c.stretches) << c.items << " items, " << c.workers << " workers";
        for (std::size_t i = 0; i < c.items; ++i) EXPECT_EQ(seen[i].load(), 1) << "item " << i;
        for (std::size_t k = 0; k < c.stretches; ++k) {
            // Starting at 0 and at each previous end rules out gaps and overlaps between
            // stretches.
            EXPECT_EQ(begins[k], k == 0 ? 0 : ends[k - 1]);
            EXPECT_LT(begins[k], ends[k]);
            // Lengths differ by one at most, the longer ones first.
            EXPECT_LE(ends[0] - begins[0], ends[k] - begins[k] + 1);
            if (k > 0) {
                EXPECT_LE(ends[k] - begins[k], ends[k - 1] - begins[k - 1]);
            }
        }
        if (c.stretches > 0) {
            EXPECT_EQ(first_thread, caller);
        }
    }
}

TEST(ParallelFor, RethrowsTheFirstFailingStretchAfterAllFinish) {
    std::atomic<int> finished{0};
    try {
        // Stretch 2 must win over stretch 3 whichever throws first in time. A logic_error is not a
        // runtime_error, so the wrong choice would escape the catch below and fail the test.
        parallel_for(40, 4, [&](std::size_t k, std::size_t, std::size_t) {
            if (k == 2) throw std::runtime_error("two");
            if (k == 3) throw std::logic_error("three");
            // The delay lets the throws come well before stretches 0 and 1 finish, so a count of 2
            // shows that the rethrow waited for them.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++finished;
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "two");
    }
    EXPECT_EQ(finished.load(), 2);
}

// Starts threads until the n-th start, which fails as an exhausted system would.
struct failing_start {
    int fail_at;
    // Counters are reached through pointers, so copies of this object share them and the const
    // call operator can still change them.
    int* starts;
    std::atomic<int>* live;
    template <class Task>
    std::thread operator()(Task&& task) const {
        // Throws before live is raised, so a failed start leaves nothing to count down.
        if (++*starts == fail_at) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++*live;
        return std::thread([task, live = live] {
            task();
            // Keeps the thread alive after its task, so that one left unjoined would still be
            // counted in live.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            --*live;
        });
    }
};

TEST(ParallelFor, AStretchWhoseThreadFailsToStartRunsOnTheCallingThread) {
    // Five stretches need four starts, since stretch 0 runs on the caller: these are the first, a
    // middle and the last start.
    for (int fail_at : {1, 2, 4}) {
        int starts = 0;
        std::atomic<int> live{0};
        std::vector<std::atomic<int>> seen(50);
        std::vector<std::thread::id> ran_on(5);
        std::mutex m;
        parallel_for(
            50, 5,
            [&](std::size_t k, std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) ++seen[i];
                std::lock_guard<std::mutex> lock(m);
                ran_on[k] = std::this_thread::get_id();
            },
            failing_start{fail_at, &starts, &live});
        // Every thread started was joined: none still runs.
        EXPECT_EQ(live.load(), 0) << "failure at start " << fail_at;
        for (auto& s : seen) EXPECT_EQ(s.load(), 1);
        // Start n belongs to stretch n, so the failed start's number is also the index of the
        // stretch the caller must take over.
        EXPECT_EQ(ran_on[std::size_t(fail_at)], std::this_thread::get_id());
        EXPECT_EQ(ran_on[0], std::this_thread::get_id());
    }
}

}  // namespace
