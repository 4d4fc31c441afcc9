// One-dimensional, C-contiguous, writable views of double, float or complex items over any
// object that exports a buffer. The engine gets the view's data pointer and length for the
// duration of one call; the buffer stays acquired until the view is released or destroyed.
#ifndef AVGSPEC_CWELCHER_TYPED_VIEW_HPP
#define AVGSPEC_CWELCHER_TYPED_VIEW_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <complex>

namespace cw {

enum class Element { Double, Float, ComplexDouble, ComplexFloat };

template <class T> struct element_of;
template <> struct element_of<double> { static constexpr Element value = Element::Double; };
template <> struct element_of<float> { static constexpr Element value = Element::Float; };
template <> struct element_of<std::complex<double>> { static constexpr Element value = Element::ComplexDouble; };
template <> struct element_of<std::complex<float>> { static constexpr Element value = Element::ComplexFloat; };

class TypedView {
public:
    TypedView() noexcept = default;
    TypedView(const TypedView&) = delete;
    TypedView& operator=(const TypedView&) = delete;
    ~TypedView() { release(); }

    // None gives the empty view. Otherwise requests a writable, formatted, C-contiguous buffer
    // and checks dimensions, format, item size and strides, in that order. Returns false with
    // the exporter's exception or a ValueError set; the view then holds nothing.
    bool acquire(PyObject* obj, Element element);
    // Releases the buffer and drops the exporter; safe to call twice.
    void release() noexcept;

    void* data() const noexcept { return data_; }
    Py_ssize_t length() const noexcept { return length_; }
    // Address of item 0, or null with IndexError "Out of bounds on buffer access (axis 0)" when
    // the view is empty.
    void* first_item();

private:
    Py_buffer buffer_{};
    bool held_ = false;
    void* data_ = nullptr;
    Py_ssize_t length_ = 0;
};

}  // namespace cw

#endif
