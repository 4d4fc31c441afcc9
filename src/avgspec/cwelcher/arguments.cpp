// Matching of positional and keyword arguments to a fixed parameter list.
#include "arguments.hpp"

#include "messages.hpp"

namespace cw {
namespace {

// The count message; the given count is the number of arguments the list got before it failed.
bool fail_count(const Signature& sig, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, msg::arg_count, sig.function,
                 sig.all_required ? msg::arg_exactly : msg::arg_at_most, sig.count,
                 sig.count == 1 ? "" : "s", given);
    return false;
}

// Borrowed reference to kwds[name], null when absent (and then possibly an error set).
// Parameter names are interned and their hash is cached in the string, so the lookup never hashes.
PyObject* keyword_value(PyObject* kwds, PyObject* name) {
#if PY_VERSION_HEX < 0x030E0000
    Py_hash_t hash = ((PyASCIIObject*)name)->hash;
    if (hash == -1) {
        hash = PyObject_Hash(name);
        if (hash == -1) return nullptr;
    }
    return _PyDict_GetItem_KnownHash(kwds, name, hash);
#else
    return PyDict_GetItemWithError(kwds, name);
#endif
}

bool same_text(PyObject* a, PyObject* b) {
    return PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) && PyUnicode_Compare(a, b) == 0;
}

// Index in [begin, end) of the parameter named key: identity first, then equal text.
Py_ssize_t find_param(const Signature& sig, PyObject* key, Py_ssize_t begin, Py_ssize_t end,
                      bool by_text) {
    for (Py_ssize_t i = begin; i < end; ++i)
        if (sig.params[i] == key) return i;
    if (by_text)
        for (Py_ssize_t i = begin; i < end; ++i)
            if (same_text(sig.params[i], key)) return i;
    return -1;
}

// Called when the keyword dict holds entries that no parameter consumed: the first offending
// key, in the dict's own order, decides the message. A key counts as a parameter's only if the
// lookup above really took its value (a str subclass with its own hash may not be found).
bool fail_extra_keyword(const Signature& sig, PyObject* kwds, Py_ssize_t npos,
                        PyObject* const* values) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwds, &pos, &key, &value)) {
        Py_ssize_t i = find_param(sig, key, npos, sig.count, false);
        if (i >= 0 && values[i] == value) continue;
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, msg::keywords_not_strings, sig.function);
            return false;
        }
        i = find_param(sig, key, npos, sig.count, true);
        if (i >= 0 && values[i] == value) continue;
        if (find_param(sig, key, 0, npos, true) >= 0) {
            PyErr_Format(PyExc_TypeError, msg::keyword_repeated, sig.function, key);
            return false;
        }
        PyErr_Format(PyExc_TypeError, msg::keyword_unexpected, sig.function, key);
        return false;
    }
    // Every key was consumed after all (the dict shrank while we looked): nothing to refuse.
    return true;
}

}  // namespace

bool match_arguments(const Signature& sig, PyObject* args, PyObject* kwds,
                     PyObject* const* defaults, PyObject** values) {
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    if (npos > sig.count) return fail_count(sig, npos);

    const Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    for (Py_ssize_t i = 0; i < npos; ++i) values[i] = PyTuple_GET_ITEM(args, i);

    if (nkw == 0) {
        if (sig.all_required && npos != sig.count) return fail_count(sig, npos);
        for (Py_ssize_t i = npos; i < sig.count; ++i) values[i] = defaults[i];
        return true;
    }

    Py_ssize_t consumed = 0;
    for (Py_ssize_t i = npos; i < sig.count; ++i) {
        PyObject* value = keyword_value(kwds, sig.params[i]);
        if (value) {
            values[i] = value;
            ++consumed;
        } else if (PyErr_Occurred()) {
            return false;
        } else if (sig.all_required) {
            return fail_count(sig, i);
        } else {
            values[i] = defaults[i];
        }
    }
    if (consumed < nkw) return fail_extra_keyword(sig, kwds, npos, values);
    return true;
}

}  // namespace cw
