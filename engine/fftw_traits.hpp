// The FFTW calls the engine makes, one set per precision, so the class templates
// carry no per-precision copies of their bodies.
#ifndef AVGSPEC_ENGINE_FFTW_TRAITS_HPP
#define AVGSPEC_ENGINE_FFTW_TRAITS_HPP

#include <fftw3.h>

template <class T>
struct fftw_traits;

template <>
struct fftw_traits<double> {
    using plan = fftw_plan;
    using complex = fftw_complex;
    static plan plan_r2c(int n, double* in, complex* out, unsigned flags) {
        return fftw_plan_dft_r2c_1d(n, in, out, flags);
    }
    // sign: FFTW_FORWARD or FFTW_BACKWARD
    static plan plan_c2c(int n, complex* in, complex* out, int sign, unsigned flags) {
        return fftw_plan_dft_1d(n, in, out, sign, flags);
    }
    static void execute(plan p) { fftw_execute(p); }
    // The plan on other arrays of the same alignment (all of fftw_malloc's are).
    static void execute(plan p, double* in, complex* out) { fftw_execute_dft_r2c(p, in, out); }
    static void execute(plan p, complex* in, complex* out) { fftw_execute_dft(p, in, out); }
    static void destroy(plan p) { fftw_destroy_plan(p); }
    // Entry points of the threads library, looked up at run time because the engine never links
    // it, and the libraries that may hold them (the last for FFTW built with combined threads).
    static constexpr const char plan_with_nthreads_name[] = "fftw_plan_with_nthreads";
    static constexpr const char planner_nthreads_name[] = "fftw_planner_nthreads";
    static constexpr const char* threads_libraries[] = {"libfftw3_threads.so.3", "libfftw3_omp.so.3",
                                                        "libfftw3.so.3", "libfftw3_threads.3.dylib",
                                                        "libfftw3_omp.3.dylib", "libfftw3.3.dylib"};
};

template <>
struct fftw_traits<float> {
    using plan = fftwf_plan;
    using complex = fftwf_complex;
    static plan plan_r2c(int n, float* in, complex* out, unsigned flags) {
        return fftwf_plan_dft_r2c_1d(n, in, out, flags);
    }
    static plan plan_c2c(int n, complex* in, complex* out, int sign, unsigned flags) {
        return fftwf_plan_dft_1d(n, in, out, sign, flags);
    }
    static void execute(plan p) { fftwf_execute(p); }
    static void execute(plan p, float* in, complex* out) { fftwf_execute_dft_r2c(p, in, out); }
    static void execute(plan p, complex* in, complex* out) { fftwf_execute_dft(p, in, out); }
    static void destroy(plan p) { fftwf_destroy_plan(p); }
    static constexpr const char plan_with_nthreads_name[] = "fftwf_plan_with_nthreads";
    static constexpr const char planner_nthreads_name[] = "fftwf_planner_nthreads";
    static constexpr const char* threads_libraries[] = {"libfftw3f_threads.so.3", "libfftw3f_omp.so.3",
                                                        "libfftw3f.so.3", "libfftw3f_threads.3.dylib",
                                                        "libfftw3f_omp.3.dylib", "libfftw3f.3.dylib"};
};

#endif
