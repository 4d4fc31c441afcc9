// The one exception boundary between the engine and the interpreter, and traceback entries.
#ifndef AVGSPEC_CWELCHER_ERRORS_HPP
#define AVGSPEC_CWELCHER_ERRORS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace cw {

// Call inside a catch handler: sets the Python exception that matches the C++ one being
// handled (MemoryError for std::bad_alloc, ...), unless a Python exception is already set.
void translate_engine_exception();

// Adds one traceback entry (function name, source line, file name) to the exception being
// raised. Never raises; if memory runs out the entry is left out.
void add_traceback_entry(const char* function, int line, const char* file);

// Runs f under the interpreter lock; a C++ exception becomes a Python exception.
template <class F>
bool engine_call(F&& f) noexcept {
    try {
        std::forward<F>(f)();
        return true;
    } catch (...) {
        translate_engine_exception();
        return false;
    }
}

// Takes the interpreter lock back after engine work. An interpreter that is finalizing ends a
// thread that asks for the lock (pthread_exit, which unwinds the C++ stack). That unwinding
// would run our destructors without the lock (reference counts, buffer releases) and abort in
// the noexcept frames, so such a thread is parked here instead, as later interpreters do
// themselves; the process is on its way out and ends it.
// The C call throws nothing else, so "..." catches exactly that unwinding (and binds no
// reference to its exception object, which has none).
inline void take_interpreter_lock_back(PyThreadState* state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

// Runs f with the interpreter lock released; nothing inside f may touch Python objects.
// A C++ exception is carried out of the released stretch and translated once the lock is
// held again.
template <class F>
bool engine_call_without_gil(F&& f) noexcept {
    std::exception_ptr failure;
    PyThreadState* state = PyEval_SaveThread();
    try {
        std::forward<F>(f)();
    } catch (...) {
        failure = std::current_exception();
    }
    take_interpreter_lock_back(state);
    if (!failure) return true;
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        translate_engine_exception();
    }
    return false;
}

}  // namespace cw

#endif
