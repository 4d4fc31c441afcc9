// BLAS called from the engine's own worker threads must not start threads of its own: with
// OpenBLAS each worker's call would otherwise spread over every core, ten times slower once
// the matrices are large enough for OpenBLAS to thread them.
#ifndef AVGSPEC_ENGINE_BLAS_THREADS_HPP
#define AVGSPEC_ENGINE_BLAS_THREADS_HPP

#include "blas_names.hpp"

#include <mutex>

// OpenBLAS's thread count, weak so that other implementations of BLAS leave them null.
extern "C" {
void avgspec_openblas_set_num_threads(int) __attribute__((weak));
int avgspec_openblas_get_num_threads(void) __attribute__((weak));
}

namespace engine_detail {

// While a guard lives, OpenBLAS runs each call on its calling thread. Kernels running at once
// share the setting; the last one to end restores the count found by the first.
class single_thread_blas {
public:
    single_thread_blas() {
        if (!avgspec_openblas_set_num_threads || !avgspec_openblas_get_num_threads) return;
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().users++ == 0) {
            state().previous = avgspec_openblas_get_num_threads();
            if (state().previous > 1) avgspec_openblas_set_num_threads(1);
        }
    }
    ~single_thread_blas() {
        if (!avgspec_openblas_set_num_threads || !avgspec_openblas_get_num_threads) return;
        std::lock_guard<std::mutex> lock(state().mutex);
        if (--state().users == 0 && state().previous > 1) avgspec_openblas_set_num_threads(state().previous);
    }
    single_thread_blas(const single_thread_blas&) = delete;
    single_thread_blas& operator=(const single_thread_blas&) = delete;

private:
    struct shared {
        std::mutex mutex;
        int users = 0;
        int previous = 1;
    };
    static shared& state() {
        static shared s;
        return s;
    }
};

}  // namespace engine_detail

#endif
