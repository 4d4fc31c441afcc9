// CWelcher and CWelcher32: construction, properties, psd, cross and lifetime.
//
// Every entry point is a thin wrapper that adds the traceback entry around an implementation
// which reports the line of its failing statement.
#include "welcher_type.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <cstring>
#include <new>
#include <vector>

#include "ThreadedWelcher.hpp"
#include "WelcherFFTW.hpp"
#include "arguments.hpp"
#include "errors.hpp"
#include "globals.hpp"
#include "messages.hpp"
#include "names.hpp"
#include "numbers.hpp"
#include "pyref.hpp"
#include "typed_view.hpp"

// Records the failing line and leaves the implementation function with its failure value.
#define CW_FAIL            \
    do {                   \
        line = __LINE__;   \
        return {};         \
    } while (0)

namespace cw {
namespace {

// Implements the two Python estimator types, one per sample precision, on top of a C++ engine.
// tp_new picks an engine, checks the arguments, calls setup and, unless the window is "box", hands
// over a normalised window. psd and cross turn their inputs into checked buffers, allocate outputs
// through numpy and run the engine without the interpreter lock but under the object's own lock.
// Failures travel as an empty value plus a line number, which the outer wrapper turns into a
// traceback entry. An object can be used only once constructed is true.
constexpr std::uint64_t max_nft = 2147483647;  // FFTW takes the length as a signed 32-bit int

// ---- what differs between the two types --------------------------------------------------

template <class T> struct Traits;

// The names are returned by functions because their slots are null until module execution fills
// them. sample_type and complex_type are attribute names to look up on numpy, whereas
// default_dtype is the object itself.
template <> struct Traits<double> {
    static constexpr const msg::EntryNames& entry = msg::cwelcher64;
    static PyObject* sample_type() { return names::float64; }
    static PyObject* complex_type() { return names::complex128; }
    static PyObject* default_dtype() { return names::default_dtype64; }
    static PyObject* refusal() { return names::args_only_64_bit; }
    static constexpr bool cast_window = false;
    // No "--" text signature: inspect cannot read the dtype default, which is not a literal.
    static constexpr const char* doc =
        "CWelcher(Nft=None, rbw=None, rate=1, window=\"hann\", step=0.5, threads=1, dtype=numpy.float64)\n\n"
        "Averaged power and cross spectra of float64 signals (Welch's method).\n\n"
        "Parameters\n"
        "----------\n"
        "Nft : int, optional\n"
        "    Segment (transform) length in samples. Defaults to ``int(rate / rbw)``.\n"
        "rbw : float, optional\n"
        "    Resolution bandwidth, used only when `Nft` is None.\n"
        "rate : float, optional\n"
        "    Sample rate. Defaults to 1.\n"
        "window : str or tuple, optional\n"
        "    Window as ``scipy.signal.get_window`` understands it, or \"box\" for none.\n"
        "    It is divided by its mean. Defaults to \"hann\".\n"
        "step : float, optional\n"
        "    Hop between segment starts as a fraction of `Nft`. Defaults to 0.5.\n"
        "threads : int, optional\n"
        "    Number of worker threads. Defaults to 1.\n"
        "dtype : dtype, optional\n"
        "    Must be float64.\n\n"
        "The one-sided density is scaled by 2 / (Navg * Nft * rate); bin 0 is halved.";
};

template <> struct Traits<float> {
    static constexpr const msg::EntryNames& entry = msg::cwelcher32;
    static PyObject* sample_type() { return names::float32; }
    static PyObject* complex_type() { return names::complex64; }
    static PyObject* default_dtype() { return names::default_dtype32; }
    static PyObject* refusal() { return names::args_only_32_bit; }
    // scipy's windows are float64, which a float32 view would not accept, so give_window converts
    // the window after dividing it by its mean.
    static constexpr bool cast_window = true;
    static constexpr const char* doc =
        "CWelcher32(Nft=None, rbw=None, rate=1, window=\"hann\", step=0.5, threads=1, dtype=numpy.float32)\n\n"
        "Averaged power and cross spectra of float32 signals (Welch's method).\n\n"
        "The same as CWelcher, computing in single precision: psd and cross take float32\n"
        "arrays and return float32 (complex64 for the cross spectrum).";
};

// Holds the implementation as static functions, so one body serves both precisions; T selects the
// engine, the numpy names and the element type of the buffers.
template <class T>
struct Estimator {
    using Object = EstimatorObject<T>;
    using Tr = Traits<T>;

    // Valid only for objects of this type or a subclass, which the interpreter checks before it
    // calls a method or getter.
    static Object* self_of(PyObject* obj) { return reinterpret_cast<Object*>(obj); }

    // ---- construction --------------------------------------------------------------------

    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
        // Allocating through the requested type gives a Python subclass its own size. From here on
        // owner does the cleaning up on every early return.
        PyRef owner(type->tp_alloc(type, 0));
        if (!owner) {
            add_traceback_entry(Tr::entry.cinit, __LINE__, __FILE__);
            return nullptr;
        }
        Object* self = self_of(owner.get());
        self->engine = nullptr;
        self->rate = 0.0;
        self->constructed = false;
        // tp_alloc returns plain memory, so the C++ lock has to be constructed in place. This and
        // the fields above must be set before anything can fail, because tp_dealloc deletes the
        // engine and destroys the lock for half-built objects too.
        new (&self->lock) ObjectLock();
        int line = 0;
        if (!construct(self, args, kwds, line)) {
            add_traceback_entry(Tr::entry.cinit, line, __FILE__);
            return nullptr;  // owner deletes the half-built object and its engine
        }
        self->constructed = true;
        return owner.release();
    }

    // The text of threads in the refusal: str as is, int and float through str(), anything
    // else through format(threads, "").
    static PyRef threads_text(PyObject* threads) {
        if (PyUnicode_Check(threads)) return PyRef::borrow(threads);
        if (PyLong_Check(threads) || PyFloat_Check(threads)) return PyRef(PyObject_Str(threads));
        return PyRef(PyObject_Format(threads, names::empty_string));
    }

    // Compares by Python equality, so 1, 1.0 and True all pick WelcherFFTW. A larger number picks
    // ThreadedWelcher with its integer part, 4.7 giving 4. A number that is neither, such as 0, -2
    // or nan, is refused with its text in the message.
    static bool create_engine(Object* self, PyObject* threads, int& line) {
        int single = PyObject_RichCompareBool(threads, names::int_one, Py_EQ);
        // A negative result means the comparison raised; without this test it would count as true
        // below.
        if (single < 0) CW_FAIL;
        if (single) {
            if (!engine_call([&] { self->engine = new WelcherFFTW<T>(); })) CW_FAIL;
            return true;
        }
        int several = PyObject_RichCompareBool(threads, names::int_one, Py_GT);
        if (several < 0) CW_FAIL;
        if (several) {
            std::int32_t n = 0;
            if (!to_int32(threads, &n)) CW_FAIL;
            if (!engine_call([&] { self->engine = new ThreadedWelcher<T>(n); })) CW_FAIL;
            return true;
        }
        PyRef text = threads_text(threads);
        if (!text) CW_FAIL;
        // The %U conversion needs a str object, which is why threads goes through threads_text
        // first.
        PyRef message(PyUnicode_FromFormat("%s%U%s", msg::invalid_threads_open, text.get(),
                                           msg::invalid_threads_close));
        if (!message) CW_FAIL;
        PyErr_SetObject(names::RuntimeError, message.get());
        CW_FAIL;
    }

    // Calling numpy.dtype normalises the argument, so "f8", numpy.float64 and a dtype instance
    // compare alike. The dtype class is the one cached in names, while the numpy module is looked
    // up again on each call.
    static bool check_dtype(PyObject* dtype, int& line) {
        PyRef given(PyObject_CallOneArg(reinterpret_cast<PyObject*>(names::numpy_dtype), dtype));
        if (!given) CW_FAIL;
        PyRef numpy(lookup_global(names::numpy));
        if (!numpy) CW_FAIL;
        PyRef wanted(PyObject_GetAttr(numpy.get(), Tr::sample_type()));
        if (!wanted) CW_FAIL;
        int differs = PyObject_RichCompareBool(given.get(), wanted.get(), Py_NE);
        if (differs < 0) CW_FAIL;
        if (differs) {
            names::raise_fixed(names::RuntimeError, Tr::refusal());
            CW_FAIL;
        }
        return true;
    }

    // False means either that the window is not "box" or that the comparison failed, so the caller
    // must look at PyErr_Occurred before using the result.
    static bool is_box(PyObject* window, int& line) {
        if (PyUnicode_Check(window)) {
            int cmp = PyUnicode_Compare(window, names::box);
            // PyUnicode_Compare also returns -1 for a string that sorts before "box", such as
            // "blackman"; only a pending exception makes it an error.
            if (cmp == -1 && PyErr_Occurred()) CW_FAIL;
            return cmp == 0;
        }
        // A tuple such as ("kaiser", 8.0) is compared by Python's own rules, comes out unequal and
        // goes on to get_window.
        int differs = PyObject_RichCompareBool(window, names::box, Py_NE);
        if (differs < 0) CW_FAIL;
        return !differs;
    }

    // signal.get_window(window, Nft) / numpy.mean(...), in the engine's precision, copied by
    // the engine.
    static bool give_window(Object* self, PyObject* window, int& line) {
        PyRef signal(lookup_global(names::signal));
        if (!signal) CW_FAIL;
        PyRef get_window(PyObject_GetAttr(signal.get(), names::get_window));
        if (!get_window) CW_FAIL;
        // The length comes from the engine, so setup must have run before this; construct
        // therefore leaves the window to the end.
        PyRef nft(PyLong_FromSize_t(self->engine->get_Nft()));
        if (!nft) CW_FAIL;
        PyObject* argv[] = {window, nft.get()};
        PyRef w(PyObject_Vectorcall(get_window.get(), argv, 2, nullptr));
        if (!w) CW_FAIL;
        PyRef numpy(lookup_global(names::numpy));
        if (!numpy) CW_FAIL;
        PyRef mean_function(PyObject_GetAttr(numpy.get(), names::mean));
        if (!mean_function) CW_FAIL;
        PyRef mean(PyObject_CallOneArg(mean_function.get(), w.get()));
        if (!mean) CW_FAIL;
        // This gives the window a mean of 1. For "hann" and Nft = 4 the samples 0, 0.5, 1, 0.5
        // have mean 0.5 and become 0, 1, 2, 1.
        w.reset(PyNumber_TrueDivide(w.get(), mean.get()));
        if (!w) CW_FAIL;
        if (Tr::cast_window) {
            PyRef single(PyObject_GetAttr(numpy.get(), names::float32));
            if (!single) CW_FAIL;
            w.reset(PyObject_CallMethodOneArg(w.get(), names::astype, single.get()));
            if (!w) CW_FAIL;
        }
        // Declared after w, so the buffer is released before the array's own reference is dropped.
        TypedView view;
        if (!view.acquire(w.get(), element_of<T>::value)) CW_FAIL;
        const T* first = static_cast<const T*>(view.first_item());
        if (!first) CW_FAIL;
        // the engine reads exactly Nft samples; a rebound signal module might hand back fewer
        if (static_cast<std::uint64_t>(view.length()) != self->engine->get_Nft()) {
            names::raise_fixed(names::RuntimeError, names::args_window_length);
            CW_FAIL;
        }
        // Tested after the cast, so that a value overflowing to infinity in float32 is caught as
        // well.
        if (!normalisable(first, self->engine->get_Nft())) {
            names::raise_fixed(names::ValueError, names::args_window_unusable);
            CW_FAIL;
        }
        if (!engine_call([&] { self->engine->set_window(first); })) CW_FAIL;
        return true;
    }

    // w is the window divided by its mean. Every value must be finite, and the mean must not
    // be zero to within the rounding of its sum (lobes that cancel, as -cos does): it is when
    // the magnitudes of w, which is the window over its mean, add up to 1/eps or more.
    static bool normalisable(const T* w, std::size_t n) {
        // Summed in double for float windows too, to match the epsilon below.
        double magnitude = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            // A mean of exactly zero shows up here, since numpy's division by default yields inf
            // or nan instead of raising.
            if (!std::isfinite(w[j])) return false;
            magnitude += std::fabs(static_cast<double>(w[j]));
        }
        // A window without negative values has magnitudes adding up to about n, so even the
        // largest Nft gives only about 4.8e-7 here. 1/eps is 2^52, a sum reached only when
        // positive and negative samples cancel almost completely in the mean.
        return magnitude * std::numeric_limits<double>::epsilon() < 1.0;
    }

    // The order of steps matters twice. The engine must exist before setup and setup must precede
    // the window, and when several arguments are bad, the first check in the sequence decides
    // which error is raised. What was built before a failure is left for tp_new's owner to clean
    // up.
    static bool construct(Object* self, PyObject* args, PyObject* kwds, int& line) {
        // params, defaults and the unpacking of v run in parallel: a new argument needs the same
        // position in all three, and the count 7 in the signature and in v must follow.
        PyObject* const params[] = {names::Nft,  names::rbw,     names::rate, names::window,
                                    names::step, names::threads, names::dtype};
        PyObject* const defaults[] = {Py_None,           Py_None,        names::int_one,
                                      names::hann,       names::float_half, names::int_one,
                                      Tr::default_dtype()};
        const Signature signature{msg::cinit_function, params, 7, false};
        PyObject* v[7];
        if (!match_arguments(signature, args, kwds, defaults, v)) CW_FAIL;
        PyObject *Nft = v[0], *rbw = v[1], *rate = v[2], *window = v[3], *step = v[4],
                 *threads = v[5], *dtype = v[6];

        if (!create_engine(self, threads, line)) return false;
        if (!check_dtype(dtype, line)) return false;

        self->rate = PyFloat_AsDouble(rate);
        // -1.0 is both the error value of PyFloat_AsDouble and a possible rate, so only a pending
        // exception counts as failure.
        if (self->rate == -1.0 && PyErr_Occurred()) CW_FAIL;

        PyRef nft;
        // Nft wins when both it and rbw are given. With rate = 1000 and rbw = 3 the ratio 333.33
        // truncates to 333. With both None, dividing a number by None raises TypeError.
        if (Nft == Py_None) {
            PyRef ratio(PyNumber_TrueDivide(rate, rbw));
            if (!ratio) CW_FAIL;
            nft.reset(PyNumber_Long(ratio.get()));
        } else {
            nft.reset(PyNumber_Long(Nft));
        }
        if (!nft) CW_FAIL;
        // The hop truncates as well: 333 * 0.5 = 166.5 gives 166. Nft = 1 with step 0.5 gives 0,
        // which is refused below. A step above 1 is accepted and leaves samples between segments
        // unused.
        PyRef hop(PyNumber_Multiply(nft.get(), step));
        if (!hop) CW_FAIL;
        PyRef nstep(PyNumber_Long(hop.get()));
        if (!nstep) CW_FAIL;

        std::uint64_t n_ft = 0, n_step = 0;
        // Negative values and values beyond 64 bits already fail here with OverflowError, before
        // the range tests below.
        if (!to_uint64(nft.get(), &n_ft)) CW_FAIL;
        if (!to_uint64(nstep.get(), &n_step)) CW_FAIL;
        // the engine transforms at most 2^31 - 1 samples and divides by the hop
        if (n_ft < 1 || n_ft > max_nft) {
            names::raise_fixed(names::RuntimeError, names::args_nft_out_of_range);
            CW_FAIL;
        }
        if (n_step < 1) {
            names::raise_fixed(names::RuntimeError, names::args_nstep_too_small);
            CW_FAIL;
        }
        double engine_rate = PyFloat_AsDouble(rate);
        if (engine_rate == -1.0 && PyErr_Occurred()) CW_FAIL;
        if (!engine_call([&] { self->engine->setup(n_ft, n_step, engine_rate); })) CW_FAIL;

        int box = is_box(window, line);
        if (PyErr_Occurred()) return false;
        // For "box" set_window is not called, and the engine stays as setup left it.
        if (box) return true;
        return give_window(self, window, line);
    }

    // Also runs for objects whose construction failed, where engine may still be null; deleting
    // null does nothing. Destroying the lock takes it off the list that the fork handlers walk, so
    // it must come before the memory is freed.
    static void tp_dealloc(PyObject* obj) {
        Object* self = self_of(obj);
        delete self->engine;  // plans and buffers, through the virtual destructor
        self->engine = nullptr;
        self->lock.~ObjectLock();
        Py_TYPE(obj)->tp_free(obj);
    }

    // ---- properties ------------------------------------------------------------------------

    // Every entry point but the pickling refusals asks this first.
    static bool usable(Object* self, const char* where) {
        // The flag is set only after construct has succeeded, so past this test engine is not null
        // and has been set up.
        if (self->constructed) return true;
        names::raise_fixed(names::RuntimeError, names::args_not_constructed);
        add_traceback_entry(where, __LINE__, __FILE__);
        return false;
    }

    // A null result is passed on once the traceback entry is added, so the getters can return it
    // directly.
    static PyObject* count(std::size_t value, const char* where) {
        PyObject* result = PyLong_FromSize_t(value);
        if (!result) add_traceback_entry(where, __LINE__, __FILE__);
        return result;
    }

    // Nft, Nout and Nstep are read without the object's lock: they follow from setup, which is
    // called only during construction.
    static PyObject* get_Nft(PyObject* obj, void*) {
        if (!usable(self_of(obj), Tr::entry.Nft)) return nullptr;
        return count(self_of(obj)->engine->get_Nft(), Tr::entry.Nft);
    }
    static PyObject* get_Nout(PyObject* obj, void*) {
        if (!usable(self_of(obj), Tr::entry.Nout)) return nullptr;
        return count(self_of(obj)->engine->get_Nout(), Tr::entry.Nout);
    }
    static PyObject* get_Nstep(PyObject* obj, void*) {
        if (!usable(self_of(obj), Tr::entry.Nstep)) return nullptr;
        return count(self_of(obj)->engine->get_Nstep(), Tr::entry.Nstep);
    }
    static PyObject* get_Navg(PyObject* obj, void*) {
        Object* self = self_of(obj);
        if (!usable(self, Tr::entry.Navg)) return nullptr;
        // a psd running on another thread writes the count: read it under the object's lock
        std::size_t navg = 0;
        // The uncontended path keeps the interpreter lock. When a computation holds the object's
        // lock, the wait happens in a call that gives up the interpreter lock, so other Python
        // threads can run meanwhile.
        if (self->lock.try_lock()) {
            navg = self->engine->get_Navg();
            self->lock.unlock();
        } else if (!engine_call_without_gil([&] {
                       std::lock_guard<ObjectLock> held(self->lock);
                       navg = self->engine->get_Navg();
                   })) {
            add_traceback_entry(Tr::entry.Navg, __LINE__, __FILE__);
            return nullptr;
        }
        return count(navg, Tr::entry.Navg);
    }
    static PyObject* get_rate(PyObject* obj, void*) {
        if (!usable(self_of(obj), Tr::entry.rate)) return nullptr;
        PyObject* result = PyFloat_FromDouble(self_of(obj)->engine->get_rate());
        if (!result) add_traceback_entry(Tr::entry.rate, __LINE__, __FILE__);
        return result;
    }

    // numpy.fft.rfftfreq(Nft, 1.0 / rate)
    static PyRef frequencies(Object* self, int& line) {
        // Floating-point division by zero in C++ would quietly give infinity, so the Python
        // exception is raised by hand.
        if (self->rate == 0.0) {
            names::raise_fixed(PyExc_ZeroDivisionError, names::args_float_division);
            CW_FAIL;
        }
        PyRef nft(PyLong_FromSize_t(self->engine->get_Nft()));
        if (!nft) CW_FAIL;
        // For Nft = 8 and rate = 1000 the spacing is 0.001 and the result is 0, 125, 250, 375,
        // 500: five values, one for each output bin.
        PyRef spacing(PyFloat_FromDouble(1.0 / self->rate));
        if (!spacing) CW_FAIL;
        PyRef numpy(lookup_global(names::numpy));
        if (!numpy) CW_FAIL;
        PyRef fft(PyObject_GetAttr(numpy.get(), names::fft));
        if (!fft) CW_FAIL;
        PyRef rfftfreq(PyObject_GetAttr(fft.get(), names::rfftfreq));
        if (!rfftfreq) CW_FAIL;
        PyObject* argv[] = {nft.get(), spacing.get()};
        PyRef f(PyObject_Vectorcall(rfftfreq.get(), argv, 2, nullptr));
        if (!f) CW_FAIL;
        return f;
    }

    static PyObject* get_f(PyObject* obj, void*) {
        if (!usable(self_of(obj), Tr::entry.f)) return nullptr;
        int line = 0;
        PyRef f = frequencies(self_of(obj), line);
        if (!f) add_traceback_entry(Tr::entry.f, line, __FILE__);
        return f.release();
    }

    static PyObject* get_is_complex(PyObject* obj, void*) {
        if (!usable(self_of(obj), Tr::entry.is_complex)) return nullptr;
        Py_RETURN_FALSE;
    }

    // ---- psd and cross ---------------------------------------------------------------------

    // numpy.zeros(Nout, dtype=numpy.<type>)
    static PyRef zeros(Object* self, PyObject* numpy, PyObject* type_name, int& line) {
        PyRef zeros_function(PyObject_GetAttr(numpy, names::zeros));
        if (!zeros_function) CW_FAIL;
        PyRef nout(PyLong_FromSize_t(self->engine->get_Nout()));
        if (!nout) CW_FAIL;
        PyRef type(PyObject_GetAttr(numpy, type_name));
        if (!type) CW_FAIL;
        PyObject* argv[] = {nout.get(), type.get()};
        // The count 1 covers nout only; the second entry of argv is paired with the name in
        // kwnames_dtype and arrives as dtype=.
        PyRef out(PyObject_Vectorcall(zeros_function.get(), argv, 1, names::kwnames_dtype));
        if (!out) CW_FAIL;
        return out;
    }

    // numpy returns the array itself when it is already contiguous, so such input is not copied.
    // The dtype is not converted: an array of another sample type gets through here and is refused
    // later by TypedView::acquire.
    static PyRef contiguous(PyObject* numpy, PyObject* array, int& line) {
        PyRef function(PyObject_GetAttr(numpy, names::ascontiguousarray));
        if (!function) CW_FAIL;
        PyRef result(PyObject_CallOneArg(function.get(), array));
        if (!result) CW_FAIL;
        return result;
    }

    // The engine must never read or write past a view: its length decides N, and the outputs
    // must hold exactly Nout values.
    static bool outputs_fit(Object* self, const TypedView& view, int& line) {
        if (static_cast<std::uint64_t>(view.length()) != self->engine->get_Nout()) {
            names::raise_fixed(names::RuntimeError, names::args_output_length);
            CW_FAIL;
        }
        // A misaligned output is refused, not copied as an input would be. The complex output is
        // tested against alignof(T) too, since std::complex<T> is two T side by side.
        if (!is_aligned(view.data())) {
            names::raise_fixed(names::RuntimeError, names::args_output_misaligned);
            CW_FAIL;
        }
        return true;
    }

    // Where alignof(T) is 8, address 4096 passes and 4100 fails with a remainder of 4.
    static bool is_aligned(const void* p) {
        return reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0;
    }

    // A contiguous array need not be aligned (numpy.frombuffer at an odd offset, samples of a
    // WAV file mapped in place), and the engine's vectorised loops assume aligned items: such
    // samples are read from an aligned copy instead. Aligned input is used in place.
    static bool aligned_samples(const TypedView& view, std::vector<T>& copy, const T*& samples,
                                int& line) {
        // samples ends up pointing into the view or into copy, so both must outlive the engine
        // call; that is why the caller owns the vector.
        if (is_aligned(view.data())) {
            samples = static_cast<const T*>(view.data());
            return true;
        }
        const std::size_t n = static_cast<std::size_t>(view.length());
        // resize can throw when memory runs out, so it runs under engine_call and a false return
        // is reported like any other failure.
        if (!engine_call([&] { copy.resize(n); })) CW_FAIL;
        // Copied as bytes, since reading a T through a misaligned pointer is undefined behaviour.
        std::memcpy(copy.data(), view.data(), n * sizeof(T));
        samples = copy.data();
        return true;
    }

    // Exactly Nft samples are enough, for they make one segment: with Nft = 256, 255 samples are
    // refused and 256 pass.
    static bool long_enough(Object* self, std::uint64_t n, int& line) {
        if (n < self->engine->get_Nft()) {
            names::raise_fixed(names::RuntimeError, names::args_too_short);
            CW_FAIL;
        }
        return true;
    }

    static PyRef psd_impl(Object* self, PyObject* X, int& line) {
        // Measured on X itself first, so that short input is refused before numpy makes any array.
        Py_ssize_t length = PyObject_Length(X);
        if (length < 0) CW_FAIL;
        if (!long_enough(self, static_cast<std::uint64_t>(length), line)) return {};
        PyRef numpy(lookup_global(names::numpy));
        if (!numpy) CW_FAIL;
        PyRef x = contiguous(numpy.get(), X, line);
        if (!x) return {};
        PyRef out = zeros(self, numpy.get(), Tr::sample_type(), line);
        if (!out) return {};

        // Declared after x and out, so the views are released before those references are dropped.
        // While they are held, the raw pointers stay valid even with the interpreter lock given
        // up.
        TypedView xv, ov;
        if (!xv.acquire(x.get(), element_of<T>::value)) CW_FAIL;
        if (!ov.acquire(out.get(), element_of<T>::value)) CW_FAIL;
        const std::size_t N = static_cast<std::size_t>(xv.length());
        // Tested again on the view, since N is what the engine will read and the len of X need not
        // agree with it.
        if (!long_enough(self, N, line)) return {};
        if (!outputs_fit(self, ov, line)) return {};

        std::vector<T> x_copy;
        const T* xs = nullptr;
        if (!aligned_samples(xv, x_copy, xs, line)) return {};
        T* os = static_cast<T*>(ov.data());
        Welcher<T>* engine = self->engine;
        // The object's lock is taken inside the call and dropped before it ends, so no thread
        // waits for it while holding the interpreter lock. psd and cross on one object thus run
        // one at a time, while different objects can run in parallel. The lambda may use only the
        // raw pointers prepared above, not Python objects.
        if (!engine_call_without_gil([&] {
                std::lock_guard<ObjectLock> held(self->lock);
                engine->psd(xs, N, os);
            }))
            CW_FAIL;
        return out;
    }

    // release turns an empty result into nullptr, which together with the pending exception is how
    // the interpreter sees a failure.
    static PyObject* psd(PyObject* obj, PyObject* X) {
        if (!usable(self_of(obj), Tr::entry.psd)) return nullptr;
        int line = 0;
        PyRef out = psd_impl(self_of(obj), X, line);
        if (!out) add_traceback_entry(Tr::entry.psd, line, __FILE__);
        return out.release();
    }

    static PyRef cross_impl(Object* self, PyObject* args, PyObject* kwds, int& line) {
        PyObject* const params[] = {names::X, names::Y};
        const Signature signature{msg::cross_function, params, 2, true};
        PyObject* v[2];
        if (!match_arguments(signature, args, kwds, nullptr, v)) CW_FAIL;
        PyObject *X = v[0], *Y = v[1];

        Py_ssize_t x_length = PyObject_Length(X);
        if (x_length < 0) CW_FAIL;
        Py_ssize_t y_length = PyObject_Length(Y);
        if (y_length < 0) CW_FAIL;
        if (x_length != y_length) {
            names::raise_fixed(names::RuntimeError, names::args_length_mismatch);
            CW_FAIL;
        }
        // Both inputs need a dtype attribute, so a plain list of floats, which CWelcher's psd
        // accepts, raises AttributeError here. Two arrays with the same but wrong dtype pass this
        // test and fail when the views are acquired.
        PyRef x_dtype(PyObject_GetAttr(X, names::dtype));
        if (!x_dtype) CW_FAIL;
        PyRef y_dtype(PyObject_GetAttr(Y, names::dtype));
        if (!y_dtype) CW_FAIL;
        int differs = PyObject_RichCompareBool(x_dtype.get(), y_dtype.get(), Py_NE);
        if (differs < 0) CW_FAIL;
        if (differs) {
            names::raise_fixed(names::RuntimeError, names::args_dtype_differs);
            CW_FAIL;
        }

        PyRef numpy(lookup_global(names::numpy));
        if (!numpy) CW_FAIL;
        PyRef x = contiguous(numpy.get(), X, line);
        if (!x) return {};
        PyRef y = contiguous(numpy.get(), Y, line);
        if (!y) return {};
        // Measured after the conversion here; the equal lengths of X and Y were established above.
        Py_ssize_t length = PyObject_Length(x.get());
        if (length < 0) CW_FAIL;
        if (!long_enough(self, static_cast<std::uint64_t>(length), line)) return {};

        PyRef pxx = zeros(self, numpy.get(), Tr::sample_type(), line);
        if (!pxx) return {};
        PyRef pyy = zeros(self, numpy.get(), Tr::sample_type(), line);
        if (!pyy) return {};
        PyRef pxy = zeros(self, numpy.get(), Tr::complex_type(), line);
        if (!pxy) return {};

        TypedView xv, yv, pxxv, pyyv, pxyv;
        if (!xv.acquire(x.get(), element_of<T>::value)) CW_FAIL;
        if (!yv.acquire(y.get(), element_of<T>::value)) CW_FAIL;
        if (!pxxv.acquire(pxx.get(), element_of<T>::value)) CW_FAIL;
        if (!pyyv.acquire(pyy.get(), element_of<T>::value)) CW_FAIL;
        if (!pxyv.acquire(pxy.get(), element_of<std::complex<T>>::value)) CW_FAIL;
        // The engine gets a single N for both inputs, so the lengths are compared again on the
        // views it will really read.
        if (xv.length() != yv.length()) {
            names::raise_fixed(names::RuntimeError, names::args_length_mismatch);
            CW_FAIL;
        }
        const std::size_t N = static_cast<std::size_t>(xv.length());
        if (!long_enough(self, N, line)) return {};
        if (!outputs_fit(self, pxxv, line) || !outputs_fit(self, pyyv, line) ||
            !outputs_fit(self, pxyv, line))
            return {};

        // Each input has its own copy buffer, as one may be aligned and the other not; an aligned
        // input leaves its vector empty.
        std::vector<T> x_copy, y_copy;
        const T *xs = nullptr, *ys = nullptr;
        if (!aligned_samples(xv, x_copy, xs, line) || !aligned_samples(yv, y_copy, ys, line))
            return {};
        T* pxxs = static_cast<T*>(pxxv.data());
        T* pyys = static_cast<T*>(pyyv.data());
        std::complex<T>* pxys = static_cast<std::complex<T>*>(pxyv.data());
        Welcher<T>* engine = self->engine;
        if (!engine_call_without_gil([&] {
                std::lock_guard<ObjectLock> held(self->lock);
                engine->cross(xs, ys, N, pxxs, pyys, pxys);
            }))
            CW_FAIL;
        // The tuple takes its own references to the three arrays, and the PyRefs drop theirs on
        // return.
        PyRef result(PyTuple_Pack(3, pxx.get(), pyy.get(), pxy.get()));
        if (!result) CW_FAIL;
        return result;
    }

    static PyObject* cross(PyObject* obj, PyObject* args, PyObject* kwds) {
        if (!usable(self_of(obj), Tr::entry.cross)) return nullptr;
        int line = 0;
        PyRef result = cross_impl(self_of(obj), args, kwds, line);
        if (!result) add_traceback_entry(Tr::entry.cross, line, __FILE__);
        return result.release();
    }

    // ---- pickling refusal ------------------------------------------------------------------

    static PyObject* reduce(PyObject*, PyObject*) {
        // Works without the usable test because no field of the object is touched; setstate does
        // the same.
        names::raise_fixed(names::TypeError, names::args_no_pickling);
        add_traceback_entry(Tr::entry.reduce, __LINE__, __FILE__);
        return nullptr;
    }

    static PyObject* setstate(PyObject*, PyObject*) {
        names::raise_fixed(names::TypeError, names::args_no_pickling);
        add_traceback_entry(Tr::entry.setstate, __LINE__, __FILE__);
        return nullptr;
    }

    // ---- the type object -------------------------------------------------------------------

    static inline PyGetSetDef getset[] = {
        {"Nft", get_Nft, nullptr, "Segment (transform) length in samples.", nullptr},
        {"Nout", get_Nout, nullptr, "Number of frequency bins, Nft // 2 + 1.", nullptr},
        {"Nstep", get_Nstep, nullptr, "Hop between segment starts, in samples.", nullptr},
        {"Navg", get_Navg, nullptr, "Segments averaged by the last psd or cross call.", nullptr},
        {"rate", get_rate, nullptr, "Sample rate.", nullptr},
        {"f", get_f, nullptr, "Frequencies of the bins: numpy.fft.rfftfreq(Nft, 1 / rate).", nullptr},
        {"is_complex", get_is_complex, nullptr, "Always False: the input is real.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };

    // The flags tell the interpreter how to call each function: psd takes two arguments, cross
    // three, although both are stored as PyCFunction. A changed signature therefore needs changed
    // flags, and the casts keep the compiler from noticing a mismatch.
    static inline PyMethodDef methods[] = {
        {"psd", reinterpret_cast<PyCFunction>(psd), METH_O,
         "psd(X)\n--\n\n"
         "Averaged one-sided power spectral density of X over all whole segments.\n\n"
         "X must convert to a one-dimensional C-contiguous writable array of the sample type\n"
         "with at least Nft samples. Returns an array of Nout values; Navg reports the count."},
        {"cross", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cross)),
         METH_VARARGS | METH_KEYWORDS,
         "cross(X, Y)\n--\n\n"
         "Power spectral densities of X and Y and their cross spectrum X * conj(Y).\n\n"
         "X and Y must have the same length and dtype. Returns the tuple (Pxx, Pyy, Pxy)."},
        {nullptr, nullptr, 0, nullptr},
    };

    // Stored in the type's dictionary by module execution, not through tp_methods.
    static inline PyMethodDef reduce_method = {"__reduce__", reduce, METH_NOARGS, nullptr};
    static inline PyMethodDef setstate_method = {"__setstate__", setstate, METH_O, nullptr};

    // Only the header is initialised here. The remaining fields are zero until prepared runs, and
    // a null tp_name is how it knows that they are.
    static inline PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};

    // Fills the type on the first call and leaves it untouched afterwards, since module execution
    // may have added to it by then. No tp_init is set: arguments are handled in tp_new alone, so
    // calling __init__ again does not reconfigure the engine. PyType_Ready is left to the caller.
    static EstimatorType prepared() {
        if (!type.tp_name) {
            type.tp_name = Tr::entry.type;
            type.tp_basicsize = sizeof(Object);
            type.tp_itemsize = 0;
            type.tp_dealloc = tp_dealloc;
            type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
            type.tp_doc = Tr::doc;
            type.tp_methods = methods;
            type.tp_getset = getset;
            type.tp_new = tp_new;
        }
        return EstimatorType{&type, &reduce_method, &setstate_method};
    }
};

}  // namespace

// The result points at static data, so repeated calls for the same T give the same type and method
// definitions.
template <class T>
EstimatorType estimator_type() {
    return Estimator<T>::prepared();
}

// The template's body is visible only here, so the types used elsewhere must be instantiated
// explicitly. Another T would also need its own Traits and element_of.
template EstimatorType estimator_type<double>();
template EstimatorType estimator_type<float>();

}  // namespace cw
