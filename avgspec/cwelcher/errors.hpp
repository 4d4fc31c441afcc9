// The one exception boundary between the engine and the interpreter, and traceback entries.
#ifndef AVGSPEC_CWELCHER_ERRORS_HPP
#define AVGSPEC_CWELCHER_ERRORS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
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

// Releases the interpreter lock for the life of the scope; nothing that touches Python objects
// may run inside it.
class GilReleased {
public:
    GilReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~GilReleased() { PyEval_RestoreThread(state_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

private:
    PyThreadState* state_;
};

// Runs f with the interpreter lock released. A C++ exception is carried out of the released
// scope and translated once the lock is held again.
template <class F>
bool engine_call_without_gil(F&& f) noexcept {
    std::exception_ptr failure;
    {
        GilReleased released;
        try {
            std::forward<F>(f)();
        } catch (...) {
            failure = std::current_exception();
        }
    }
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
