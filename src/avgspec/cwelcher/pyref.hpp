// Owning references to Python objects.
//
// PyRef holds one strong reference and drops it in its destructor, so every exit path of a
// function releases its temporaries; release() hands the reference on to the caller.
#ifndef AVGSPEC_CWELCHER_PYREF_HPP
#define AVGSPEC_CWELCHER_PYREF_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace cw {

class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (as returned by most C API calls); null is allowed.
    explicit PyRef(PyObject* steal) noexcept : obj_(steal) {}
    // Adds a reference to a borrowed object.
    static PyRef borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return PyRef(borrowed);
    }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }
    // Gives up ownership without dropping the reference.
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    void reset(PyObject* steal = nullptr) noexcept { PyRef(steal).swap(*this); }
    void swap(PyRef& other) noexcept { std::swap(obj_, other.obj_); }

private:
    PyObject* obj_ = nullptr;
};

}  // namespace cw

#endif
