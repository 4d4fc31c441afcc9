// Every fixed text the module shows: error messages, format strings and qualified names.
// The Python string objects made from them at import live in names.hpp.
#ifndef AVGSPEC_CWELCHER_MESSAGES_HPP
#define AVGSPEC_CWELCHER_MESSAGES_HPP

namespace cw::msg {

// ---- module initialisation -------------------------------------------------------------
inline constexpr const char module_name[] = "avgspec.cwelcher";
// Serves as m_name in the module definition; the dotted module_name above is the key in the table
// of loaded modules and the name shown in the version warning.
inline constexpr const char module_short_name[] = "cwelcher";
// Has two uses in module.cpp: the function name of the traceback entry for a failed import, and
// the whole text of the ImportError when a step failed without setting an exception.
inline constexpr const char init_function[] = "init avgspec.cwelcher";
inline constexpr const char interpreter_change[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
inline constexpr const char reinitialisation[] =
    "Module 'cwelcher' has already been imported. Re-initialisation is not supported.";
// Filled in the order built version, module name, running version, so a module built for 3.9 and
// run under 3.12 shows 3.9 first and 3.12 last.
inline constexpr const char version_mismatch[] =
    "compiletime version %s of module '%.100s' does not match runtime version %s";
// %U takes a Python str object, not a C string, so callers must pass the name object itself.
inline constexpr const char name_not_defined[] = "name '%U' is not defined";
inline constexpr const char pickling_setup[] = "Unable to initialize pickling for %s";
inline constexpr const char not_a_type[] = "%.200s.%.200s is not a type object";
// Takes module name, type name, expected size and found size, the sizes as Py_ssize_t to fit %zd.
// This text goes with a ValueError that stops the import, whereas size_grew, with the same
// argument order, goes with a warning.
inline constexpr const char size_shrunk[] =
    "%.200s.%.200s size changed, may indicate binary incompatibility. "
    "Expected %zd from C header, got %zd from PyObject";
inline constexpr const char size_grew[] =
    "%s.%s size changed, may indicate binary incompatibility. "
    "Expected %zd from C header, got %zd from PyObject";
inline constexpr const char cannot_import_name[] = "cannot import name %S";

// ---- argument matching -------------------------------------------------------------------
inline constexpr const char arg_count[] = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
// Goes into the %.8s of arg_count, which cuts anything longer than eight characters; this and
// arg_exactly have seven. With "exactly", 2, "s" and 1 the result reads "takes exactly 2
// positional arguments (1 given)".
inline constexpr const char arg_at_most[] = "at most";
inline constexpr const char arg_exactly[] = "exactly";
inline constexpr const char keywords_not_strings[] = "%.200s() keywords must be strings";
inline constexpr const char keyword_repeated[] = "%s() got multiple values for keyword argument '%U'";
inline constexpr const char keyword_unexpected[] = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char cinit_function[] = "__cinit__";
inline constexpr const char cross_function[] = "cross";

// ---- number conversion -------------------------------------------------------------------
inline constexpr const char integer_required[] = "an integer is required";
inline constexpr const char int_returned_subclass[] =
    "__int__ returned non-int (type %.200s).  The ability to return an instance of a strict "
    "subclass of int is deprecated, and may be removed in a future version of Python.";
// The %.4s fields keep four characters at most: "int" passes whole and gives "__int__ returned
// non-int", but a longer word such as "index" would be cut to "inde".
inline constexpr const char int_returned_non_int[] = "__%.4s__ returned non-%.4s (type %.200s)";
inline constexpr const char negative_to_unsigned[] = "can't convert negative value to uint64_t";
inline constexpr const char int32_overflow[] = "Python int too large to convert to C int";

// ---- typed views -------------------------------------------------------------------------
inline constexpr const char wrong_ndim[] = "Buffer has wrong number of dimensions (expected %d, got %d)";
// The first and third %s are the quotes around the expected name, passed apart so that the word
// end can stand bare: "expected 'double' but got 'float'" against "expected end but got 'double'".
// The found item brings its own quotes.
inline constexpr const char dtype_mismatch[] = "Buffer dtype mismatch, expected %s%s%s but got %s";
inline constexpr const char big_endian[] = "Big-endian buffer not supported on little-endian compiler";
// %c takes an int holding a code point, and a negative one is refused, so format_check.cpp widens
// the byte through unsigned char first.
inline constexpr const char unknown_format_char[] =
    "Does not understand character buffer dtype format string ('%c')";
// Used when Z is not followed by f, d or g; the character shown is the Z, not the one after it.
inline constexpr const char unexpected_format_char[] = "Unexpected format string character: '%c'";
inline constexpr const char no_standard_long_double[] =
    "Python does not define a standard format string size for long double ('g')..";
inline constexpr const char item_size_mismatch[] =
    "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)";
inline constexpr const char not_contiguous[] = "Buffer and memoryview are not contiguous in the same dimension.";
inline constexpr const char suboffsets_without_strides[] = "Buffer exposes suboffsets but no strides";
inline constexpr const char no_direct_access[] = "Buffer not compatible with direct access in dimension %d.";
inline constexpr const char out_of_bounds[] = "Out of bounds on buffer access (axis %d)";
// malformed format strings
inline constexpr const char format_unexpected_end[] =
    "Unexpected end of buffer dtype format string, expected '%c'";
// The number comes from max_struct_depth, so 64 nested structs are read and the 65th gives this
// message.
inline constexpr const char format_too_deep[] = "Buffer format nests structs more than %d deep";
inline constexpr const char format_struct_brace[] =
    "Expected '{' after 'T' in buffer dtype format string, got '%c'";
// Also reached by an empty or unfinished shape: "()" and "(2,)" both report ')' as the character
// found.
inline constexpr const char format_shape_number[] =
    "Expected a number in sub-array shape of buffer dtype format string, got '%c'";
// For "(2 3)" the blank after 2 is skipped and this reports '3'.
inline constexpr const char format_shape_separator[] =
    "Expected ',' or ')' in sub-array shape of buffer dtype format string, got '%c'";

// ---- engine exceptions -------------------------------------------------------------------
inline constexpr const char unknown_exception[] = "Unknown exception";

// ---- estimator types ---------------------------------------------------------------------
inline constexpr const char invalid_threads_open[] = "Invalid number of threads (";
inline constexpr const char invalid_threads_close[] = ")";
inline constexpr const char only_64_bit[] = "This Welcher only supports 64 bit floats";
inline constexpr const char only_32_bit[] = "This Welcher only supports 32 bit floats";
inline constexpr const char nft_out_of_range[] = "Nft must be between 1 and 2147483647";
inline constexpr const char nstep_too_small[] = "Nstep must be at least 1";
inline constexpr const char float_division[] = "float division";
inline constexpr const char no_pickling[] = "no default __reduce__ due to non-trivial __cinit__";
inline constexpr const char too_short[] = "array not long enough for 1 fft";
inline constexpr const char length_mismatch[] = "can only do cross correlation on same length arrays";
inline constexpr const char dtype_differs[] = "dtypes must be the same";
inline constexpr const char window_length[] = "the window does not hold Nft samples";
inline constexpr const char output_length[] = "numpy.zeros did not give an array of Nout values";
inline constexpr const char output_misaligned[] = "numpy.zeros did not give an aligned array";
inline constexpr const char not_constructed[] = "the estimator was not constructed";
inline constexpr const char window_unusable[] =
    "the window cannot be divided by its mean: its mean is zero or it holds a value that is not finite";

// Qualified names of the entry points, as they appear in traceback entries.
struct EntryNames {
    const char* type;   // full name of the type
    const char* cinit;
    const char* psd;
    const char* cross;
    const char* Nft;
    const char* Nout;
    const char* Nstep;
    const char* Navg;
    const char* rate;
    const char* f;
    const char* is_complex;
    const char* reduce;
    const char* setstate;
};

// The strings are matched to the fields by position only. As the fields are all const char*, a
// swapped or missing entry still compiles and then puts a wrong name, or null, into a field.
// Change the order or number of fields in EntryNames and in both tables together.
inline constexpr EntryNames cwelcher64{
    "avgspec.cwelcher.CWelcher",
    "avgspec.cwelcher.CWelcher.__cinit__",
    "avgspec.cwelcher.CWelcher.psd",
    "avgspec.cwelcher.CWelcher.cross",
    "avgspec.cwelcher.CWelcher.Nft.__get__",
    "avgspec.cwelcher.CWelcher.Nout.__get__",
    "avgspec.cwelcher.CWelcher.Nstep.__get__",
    "avgspec.cwelcher.CWelcher.Navg.__get__",
    "avgspec.cwelcher.CWelcher.rate.__get__",
    "avgspec.cwelcher.CWelcher.f.__get__",
    "avgspec.cwelcher.CWelcher.is_complex.__get__",
    "avgspec.cwelcher.CWelcher.__reduce__",
    "avgspec.cwelcher.CWelcher.__setstate__",
};
inline constexpr EntryNames cwelcher32{
    "avgspec.cwelcher.CWelcher32",
    "avgspec.cwelcher.CWelcher32.__cinit__",
    "avgspec.cwelcher.CWelcher32.psd",
    "avgspec.cwelcher.CWelcher32.cross",
    "avgspec.cwelcher.CWelcher32.Nft.__get__",
    "avgspec.cwelcher.CWelcher32.Nout.__get__",
    "avgspec.cwelcher.CWelcher32.Nstep.__get__",
    "avgspec.cwelcher.CWelcher32.Navg.__get__",
    "avgspec.cwelcher.CWelcher32.rate.__get__",
    "avgspec.cwelcher.CWelcher32.f.__get__",
    "avgspec.cwelcher.CWelcher32.is_complex.__get__",
    "avgspec.cwelcher.CWelcher32.__reduce__",
    "avgspec.cwelcher.CWelcher32.__setstate__",
};

}  // namespace cw::msg

#endif
