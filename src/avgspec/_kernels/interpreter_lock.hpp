// The interpreter lock released around kernel work, in one scope object.
// An interpreter that is finalizing ends a thread that asks for the lock back (pthread_exit,
// which unwinds the C++ stack through noexcept frames and aborts the process), as a daemon
// thread still summing at exit does. Such a thread is parked where it asks instead, as later
// interpreters do themselves; the process is on its way out and ends it.
#ifndef AVGSPEC_KERNELS_INTERPRETER_LOCK_HPP
#define AVGSPEC_KERNELS_INTERPRETER_LOCK_HPP

#include <Python.h>

#include <chrono>
#include <thread>

class interpreter_lock_released {
public:
    interpreter_lock_released() : state_(PyEval_SaveThread()) {}
    ~interpreter_lock_released() {
        // The C call throws nothing else, so "..." catches exactly that unwinding.
        try {
            PyEval_RestoreThread(state_);
        } catch (...) {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    interpreter_lock_released(const interpreter_lock_released&) = delete;
    interpreter_lock_released& operator=(const interpreter_lock_released&) = delete;

private:
    PyThreadState* state_;
};

#endif
