// The estimator types CWelcher (float64 samples) and CWelcher32 (float32 samples): one class
// template over the sample type, each object owning one engine estimator.
#ifndef AVGSPEC_CWELCHER_WELCHER_TYPE_HPP
#define AVGSPEC_CWELCHER_WELCHER_TYPE_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <mutex>

#include "Welcher.hpp"
#include "object_lock.hpp"

namespace cw {

template <class T>
struct EstimatorObject {
    PyObject_HEAD
    Welcher<T>* engine;  // owned; null only while the constructor runs
    double rate;         // the constructor's rate, read by the property f
    // Set by the last step of a construction that succeeded. The object is visible before
    // (gc.get_objects() from a callback) and after a failure (a subclass's __del__), with an
    // engine that may be null, not set up, or without its window: nothing may use it then.
    bool constructed;
    // Serialises psd and cross on this object: the engine works in its own buffers. Always
    // taken with the interpreter lock released, so a waiting thread never blocks the others.
    ObjectLock lock;
};

// What module execution needs of each type: the type object (not yet ready) and the two
// pickling refusals it stores in the type's dictionary.
struct EstimatorType {
    PyTypeObject* type;
    PyMethodDef* reduce;
    PyMethodDef* setstate;
};

template <class T>
EstimatorType estimator_type();

extern template EstimatorType estimator_type<double>();
extern template EstimatorType estimator_type<float>();

}  // namespace cw

#endif
