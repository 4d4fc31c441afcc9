// A small library over the extension's boundary, loaded by test_boundary.py through
// ctypes.PyDLL: every row of the exception table can be thrown here, and typed views can be
// taken of an exporter that ignores the layout it is asked for, which the estimators
// themselves cannot be made to meet.
#include "errors.hpp"
#include "module_state.hpp"
#include "typed_view.hpp"

#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace cw::state {
PyObject* module = nullptr;
PyObject* module_dict = nullptr;
PyObject* builtins = nullptr;
}  // namespace cw::state

namespace {

struct NotAnException {};

[[noreturn]] void throw_named(const std::string& kind, const char* what) {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "bad_cast") throw std::bad_cast();
    if (kind == "bad_typeid") throw std::bad_typeid();
    if (kind == "domain_error") throw std::domain_error(what);
    if (kind == "invalid_argument") throw std::invalid_argument(what);
    if (kind == "ios_base::failure") throw std::ios_base::failure(what);
    if (kind == "out_of_range") throw std::out_of_range(what);
    if (kind == "length_error") throw std::length_error(what);
    if (kind == "overflow_error") throw std::overflow_error(what);
    if (kind == "range_error") throw std::range_error(what);
    if (kind == "underflow_error") throw std::underflow_error(what);
    if (kind == "runtime_error") throw std::runtime_error(what);
    if (kind == "int") throw 7;
    throw NotAnException();
}

}  // namespace

extern "C" {

// Throws the named exception through engine_call and returns its result as a Python bool, or
// null when a Python exception is set (pending: a KeyError set before the throw).
PyObject* probe_engine_call(const char* kind, const char* what, int pending) {
    if (pending) PyErr_SetString(PyExc_KeyError, "pending");
    const bool ok = cw::engine_call([&] { throw_named(kind, what); });
    if (ok) Py_RETURN_TRUE;
    return nullptr;
}

// The same, thrown while the interpreter lock is released.
PyObject* probe_engine_call_without_gil(const char* kind, const char* what) {
    const bool ok = cw::engine_call_without_gil([&] { throw_named(kind, what); });
    if (ok) Py_RETURN_TRUE;
    return nullptr;
}

// Raises ValueError("probe") carrying one entry made by add_traceback_entry with globals.
PyObject* probe_traceback(PyObject* globals, const char* function, int line, const char* file) {
    cw::state::module_dict = globals;
    PyErr_SetString(PyExc_ValueError, "probe");
    cw::add_traceback_entry(function, line, file);
    cw::state::module_dict = nullptr;
    return nullptr;
}

// ---- an exporter that hands out the layout it was built with, whatever the request ----------

struct Layout {
    PyObject_HEAD
    double data[4];
    Py_ssize_t shape;
    Py_ssize_t stride;
    Py_ssize_t suboffset;
    int with_strides;
    int with_suboffsets;
};

int outstanding = 0;  // buffers handed out and not yet released, over all exporters

int layout_getbuffer(PyObject* obj, Py_buffer* view, int) {
    Layout* self = reinterpret_cast<Layout*>(obj);
    view->buf = self->data;
    view->obj = Py_NewRef(obj);
    view->len = self->shape * static_cast<Py_ssize_t>(sizeof(double));
    view->itemsize = sizeof(double);
    view->readonly = 0;
    view->ndim = 1;
    view->format = const_cast<char*>("d");
    view->shape = &self->shape;
    view->strides = self->with_strides ? &self->stride : nullptr;
    view->suboffsets = self->with_suboffsets ? &self->suboffset : nullptr;
    view->internal = nullptr;
    ++outstanding;
    return 0;
}

void layout_releasebuffer(PyObject*, Py_buffer*) { --outstanding; }

PyType_Slot layout_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(layout_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(layout_releasebuffer)},
    {0, nullptr},
};
PyType_Spec layout_spec = {"boundary_probe.Layout", sizeof(Layout), 0, Py_TPFLAGS_DEFAULT,
                           layout_slots};

// Takes a double view of such an exporter and returns its length, or null with the view's
// exception.
PyObject* probe_view(Py_ssize_t shape, Py_ssize_t stride, int with_strides, Py_ssize_t suboffset,
                     int with_suboffsets) {
    static PyObject* type = PyType_FromSpec(&layout_spec);
    if (!type) return nullptr;
    PyObject* obj = PyObject_CallNoArgs(type);
    if (!obj) return nullptr;
    Layout* self = reinterpret_cast<Layout*>(obj);
    self->shape = shape;
    self->stride = stride;
    self->with_strides = with_strides;
    self->suboffset = suboffset;
    self->with_suboffsets = with_suboffsets;
    Py_ssize_t length = -1;
    {
        cw::TypedView view;
        if (view.acquire(obj, cw::Element::Double)) length = view.length();
    }
    Py_DECREF(obj);
    if (length < 0) return nullptr;
    return PyLong_FromSsize_t(length);
}

int probe_outstanding() { return outstanding; }

}  // extern "C"
