// ThreadedWelcher<T>: spreads the segments of one call over several WelcherFFTW<T> workers,
// one thread per non-empty block of whole segments, and combines their partial averages.
#ifndef AVGSPEC_ENGINE_THREADEDWELCHER_HPP
#define AVGSPEC_ENGINE_THREADEDWELCHER_HPP

#include <complex>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "Welcher.hpp"
#include "WelcherFFTW.hpp"

template <class T>
class ThreadedWelcher : public Welcher<T> {
public:
    std::int32_t nthreads;
    std::vector<WelcherFFTW<T>*> workers;

    // A count below 1 is taken as 1: a call needs at least one worker.
    explicit ThreadedWelcher(std::int32_t nthreads_) : nthreads(nthreads_ < 1 ? 1 : nthreads_) {
        try {
            workers.reserve(static_cast<std::size_t>(nthreads));
            for (std::int32_t i = 0; i < nthreads; ++i) workers.push_back(new WelcherFFTW<T>());
        } catch (...) {
            delete_workers();
            throw;
        }
    }

    // Workers go first; they only borrow the window, which the base destructor then frees.
    ~ThreadedWelcher() override { delete_workers(); }

    void release() override {
        Welcher<T>::release();
        for (auto* w : workers) w->release();
    }

    void allocate() override {
        // A repeated setup drops the window, as it does for a single estimator.
        if (!workers.empty() && workers[0]->fft_in) {
            lend_window(nullptr);
            Welcher<T>::release();
        }
        for (auto* w : workers) w->setup(this->Nft, this->Nstep, this->rate);
    }

    // The workers borrow whatever window the object holds now; no worker runs in between, so
    // none reads the old window after it is freed.
    void set_window(const T* w) override {
        Welcher<T>::set_window(w);
        lend_window(this->window);
    }

    void use_window(T* w) override {
        Welcher<T>::use_window(w);
        lend_window(this->window);
    }

    void psd(const T* X, std::size_t N, T* out) override {
        const std::size_t navg = engine_detail::segment_count(N, this->Nft, this->Nstep);
        this->Navg = navg;
        if (navg == 0) return;
        const std::size_t nout = this->Nout;
        const std::size_t stride = padded(nout);
        std::vector<std::size_t> counts = split(navg);
        std::vector<T> partial(running(counts) * stride);
        reserve_for_workers(counts);
        run(counts, [&](std::size_t k, std::size_t first, std::size_t length) {
            job j{workers[k], X + first * this->Nstep, nullptr, length, &partial[k * stride], nullptr, nullptr};
            return j;
        });
        for (std::size_t k = 0; k < workers.size(); ++k) {
            if (counts[k] == 0) continue;
            const T w = weight(k, navg);
            combine(out, &partial[k * stride], w, nout);
        }
    }

    void cross(const T* X, const T* Y, std::size_t N, T* Pxx, T* Pyy, std::complex<T>* Pxy) override {
        // All planning happens here, on the calling thread, before any worker thread runs.
        for (auto* w : workers) w->allocate_cross();
        const std::size_t navg = engine_detail::segment_count(N, this->Nft, this->Nstep);
        this->Navg = navg;
        if (navg == 0) return;
        const std::size_t nout = this->Nout;
        const std::size_t su = padded(nout), sz = padded(2 * nout), stride = 2 * su + sz;
        std::vector<std::size_t> counts = split(navg);
        std::vector<T> partial(running(counts) * stride);
        reserve_for_workers(counts);
        run(counts, [&](std::size_t k, std::size_t first, std::size_t length) {
            T* base = &partial[k * stride];
            job j{workers[k], X + first * this->Nstep, Y + first * this->Nstep, length, base, base + su, base + 2 * su};
            return j;
        });
        T* pxy = reinterpret_cast<T*>(Pxy);
        for (std::size_t k = 0; k < workers.size(); ++k) {
            if (counts[k] == 0) continue;
            const T w = weight(k, navg);
            const T* base = &partial[k * stride];
            combine(Pxx, base, w, nout);
            combine(Pyy, base + su, w, nout);
            combine(pxy, base + 2 * su, w, 2 * nout);
        }
    }

protected:
    // One worker's share of a call: psd when Y is null, cross otherwise.
    struct job {
        WelcherFFTW<T>* worker;
        const T* X;
        const T* Y;
        std::size_t N;
        T* p0;
        T* p1;
        T* p2;
    };

    static void run_job(const job& j) {
        if (j.Y)
            j.worker->cross(j.X, j.Y, j.N, j.p0, j.p1, reinterpret_cast<std::complex<T>*>(j.p2));
        else
            j.worker->psd(j.X, j.N, j.p0);
    }

    // Starts the thread for one job. Tests override it to make a thread start fail.
    virtual std::thread start_thread(const job& j, std::exception_ptr& error) {
        return std::thread([j, &error] {
            try {
                run_job(j);
            } catch (...) {
                error = std::current_exception();
            }
        });
    }

private:
    // Worker 0 takes the remainder; the others take Navg / nthreads each.
    std::vector<std::size_t> split(std::size_t navg) const {
        const std::size_t n = workers.size();
        const std::size_t q = navg / n;
        std::vector<std::size_t> counts(n, q);
        counts[0] = navg - (n - 1) * q;
        return counts;
    }

    // Workers with segments come first (only worker 0 has any when there are fewer segments
    // than workers), so partial buffers are needed for this many leading workers only.
    static std::size_t running(const std::vector<std::size_t>& counts) {
        std::size_t n = 0;
        while (n < counts.size() && counts[n] > 0) ++n;
        return n;
    }

    // The workers' transforms run at once, each with the buffers FFTW takes while executing.
    void reserve_for_workers(const std::vector<std::size_t>& counts) const {
        engine_detail::reserve(running(counts) * engine_detail::execution_need<T>(this->Nft));
    }

    // Starts one thread per worker with segments, then joins them in start order. Whatever
    // fails, every thread started is joined before the failure goes on, and the caller's
    // outputs have not been touched yet.
    template <class MakeJob>
    void run(const std::vector<std::size_t>& counts, MakeJob make_job) {
        const std::size_t n = workers.size();
        std::vector<std::exception_ptr> errors(n);
        std::vector<std::thread> threads;
        threads.reserve(n);
        try {
            std::size_t first = 0;
            for (std::size_t k = 0; k < n; ++k) {
                if (counts[k] == 0) continue;
                const std::size_t length = (counts[k] - 1) * this->Nstep + this->Nft;
                threads.push_back(start_thread(make_job(k, first, length), errors[k]));
                first += counts[k];
            }
        } catch (...) {
            join_all(threads);
            throw;
        }
        join_all(threads);
        for (auto& e : errors)
            if (e) std::rethrow_exception(e);
    }

    static void join_all(std::vector<std::thread>& threads) noexcept {
        for (auto& t : threads)
            if (t.joinable()) t.join();
    }

    // The worker's share of all segments, divided in double, rounded to T once.
    T weight(std::size_t k, std::size_t navg) const {
        return static_cast<T>(static_cast<double>(workers[k]->get_Navg()) / static_cast<double>(navg));
    }

    static void combine(T* __restrict out, const T* __restrict part, T w, std::size_t n) {
        for (std::size_t j = 0; j < n; ++j) out[j] = w * part[j] + out[j];
    }

    // Partial buffers are spaced so that no two workers write the same cache line.
    static std::size_t padded(std::size_t n) {
        constexpr std::size_t line = 64 / sizeof(T);
        return (n + line - 1) / line * line + line;
    }

    void lend_window(T* w) {
        for (auto* worker : workers) worker->use_window(w);
    }

    void delete_workers() noexcept {
        for (auto* w : workers) delete w;
        workers.clear();
    }
};

#endif
