// One-dimensional, C-contiguous, writable views of double, float or complex items.
#include "typed_view.hpp"

#include "format_check.hpp"
#include "messages.hpp"

namespace cw {
namespace {

// Acquires a buffer from a Python object and accepts it only if it is one-dimensional, densely
// packed and of the expected item type. acquire asks the exporter with these flags, check_buffer
// tests what came back, and release undoes both, so the pointer and length are set only while a
// checked buffer is held. The writable flag applies to inputs too, so a read-only array is
// refused.
constexpr int view_flags = PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS;

// Everything a buffer must satisfy once the exporter has handed it over.
bool check_buffer(const Py_buffer& buffer, Element element) {
    if (buffer.ndim != 1) {
        PyErr_Format(PyExc_ValueError, msg::wrong_ndim, 1, buffer.ndim);
        return false;
    }
    if (!check_format(buffer.format, element)) return false;

    const std::size_t expected = element_size(element);
    const std::size_t itemsize = static_cast<std::size_t>(buffer.itemsize);
    if (itemsize != expected) {
        PyErr_Format(PyExc_ValueError, msg::item_size_mismatch, itemsize, itemsize > 1 ? "s" : "",
                     element_name(element), expected, expected > 1 ? "s" : "");
        return false;
    }

    // An exporter that honours the contiguous request never fails these.
    if (buffer.len > 0) {
        // A stride matters only between items, so a single item passes with whatever stride it
        // reports; two doubles need a stride of 8.
        if (buffer.shape && buffer.shape[0] > 1 && buffer.strides &&
            buffer.strides[0] != buffer.itemsize) {
            PyErr_SetString(PyExc_ValueError, msg::not_contiguous);
            return false;
        }
        if (!buffer.strides && buffer.suboffsets) {
            PyErr_SetString(PyExc_ValueError, msg::suboffsets_without_strides);
            return false;
        }
        // A suboffset of zero or more means the items sit behind a pointer, which plain indexing
        // cannot follow.
        if (buffer.suboffsets && buffer.suboffsets[0] >= 0) {
            PyErr_Format(PyExc_ValueError, msg::no_direct_access, 0);
            return false;
        }
    }
    return true;
}

}  // namespace

bool TypedView::acquire(PyObject* obj, Element element) {
    release();
    if (obj == Py_None) return true;

    if (PyObject_GetBuffer(obj, &buffer_, view_flags) < 0) return false;
    // Set before the check, so that release gives the buffer back when the check fails.
    held_ = true;
    if (!check_buffer(buffer_, element)) {
        release();
        return false;
    }
    data_ = buffer_.buf;
    // The divisor cannot be zero: check_buffer has matched itemsize to the element's size.
    length_ = buffer_.shape ? buffer_.shape[0] : buffer_.len / buffer_.itemsize;
    return true;
}

void TypedView::release() noexcept {
    if (held_) {
        PyBuffer_Release(&buffer_);
        held_ = false;
    }
    data_ = nullptr;
    length_ = 0;
}

void* TypedView::first_item() {
    if (length_ < 1) {
        PyErr_Format(PyExc_IndexError, msg::out_of_bounds, 0);
        return nullptr;
    }
    return data_;
}

}  // namespace cw
