// The one exception boundary between the engine and the interpreter, and traceback entries.
#include "errors.hpp"

#include "messages.hpp"
#include "module_state.hpp"
#include "pyref.hpp"

#include <frameobject.h>

#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace cw {

void translate_engine_exception() {
    if (PyErr_Occurred()) return;
    // Derived classes come before their bases; ios_base::failure is a runtime_error.
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, msg::unknown_exception);
    }
}

namespace {

// The exception being raised, taken off the thread while the entry is built.
class SavedException {
public:
#if PY_VERSION_HEX >= 0x030C0000
    SavedException() noexcept : exc_(PyErr_GetRaisedException()) {}
    bool empty() const noexcept { return exc_ == nullptr; }
    // Sets it again, keeping a reference of our own for restore_again().
    void restore() noexcept {
        Py_XINCREF(exc_);
        PyErr_SetRaisedException(exc_);
    }
    void restore_again() noexcept {
        PyErr_SetRaisedException(exc_);
        exc_ = nullptr;
    }
    ~SavedException() { Py_XDECREF(exc_); }

private:
    PyObject* exc_;
#else
    SavedException() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    bool empty() const noexcept { return type_ == nullptr; }
    void restore() noexcept {
        Py_XINCREF(type_);
        Py_XINCREF(value_);
        Py_XINCREF(tb_);
        PyErr_Restore(type_, value_, tb_);
    }
    void restore_again() noexcept {
        PyErr_Restore(type_, value_, tb_);
        type_ = value_ = tb_ = nullptr;
    }
    ~SavedException() {
        Py_XDECREF(type_);
        Py_XDECREF(value_);
        Py_XDECREF(tb_);
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
#endif
    SavedException(const SavedException&) = delete;
    SavedException& operator=(const SavedException&) = delete;
};

// A frame for code that stands at the given line. Up to 3.10 the traceback takes the frame's
// own line number, which we set; from 3.11 the frame is opaque and the traceback reads the line
// from the code object's line table, which for an empty code object is its first line.
PyFrameObject* frame_at_line(PyCodeObject* code, int line) {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, state::module_dict, nullptr);
#if PY_VERSION_HEX < 0x030B0000
    if (frame) frame->f_lineno = line;
#else
    (void)line;
#endif
    return frame;
}

}  // namespace

void add_traceback_entry(const char* function, int line, const char* file) {
    SavedException saved;
    if (saved.empty() || !state::module_dict) {
        saved.restore_again();
        return;
    }
    PyRef code(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, function, line)));
    PyRef frame;
    if (code) frame.reset(reinterpret_cast<PyObject*>(
                  frame_at_line(reinterpret_cast<PyCodeObject*>(code.get()), line)));
    if (!frame) {
        // Out of memory on the way: the entry is left out, the exception stands.
        PyErr_Clear();
        saved.restore_again();
        return;
    }
    saved.restore();
    if (PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) {
        PyErr_Clear();
        saved.restore_again();
    }
}

}  // namespace cw
