// The one place where FFTW plans are made and destroyed.
// FFTW's planner, not its execution, must not run on two threads at once, and its planner
// state is process-wide: one mutex serialises every creation and destruction, both precisions.
#ifndef AVGSPEC_ENGINE_FFTW_PLANNER_HPP
#define AVGSPEC_ENGINE_FFTW_PLANNER_HPP

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "fftw_traits.hpp"
#include "plan_reserve.hpp"

namespace engine_detail {

// A child of fork() has only the thread that forked: a planner mutex that another thread held
// at that moment would stay locked there for ever. So fork waits until no plan is being made
// and holds the mutex across it; parent and child each release it.
inline std::mutex& fork_aware_planner_mutex() {
    static std::mutex m;
    static const int registered = pthread_atfork([] { m.lock(); }, [] { m.unlock(); }, [] { m.unlock(); });
    (void)registered;
    return m;
}

// The one mutex of the process. A C++ program gets it inline: the engine stays header-only.
// Where several shared objects of one process plan (the Python modules, each of which keeps its
// own copy of every inline static), they define AVGSPEC_SHARED_PLANNER_MUTEX and link
// engine/planner_lock.cpp's library, which the dynamic loader loads once.
#ifdef AVGSPEC_SHARED_PLANNER_MUTEX
__attribute__((visibility("default"))) std::mutex& planner_mutex();
#else
inline std::mutex& planner_mutex() { return fork_aware_planner_mutex(); }
#endif

// Another library in the process (pyFFTW, for one) may have loaded FFTW's threads library and
// raised the planner's thread count; our plans would then silently become multithreaded.
// While it lives, this guard plans with one thread and restores the previous count after.
// Without fftw_planner_nthreads (FFTW before 3.3.9) the count cannot be read back, and calling
// fftw_plan_with_nthreads before the threads library is initialised wipes every existing plan,
// so then nothing is changed.
template <class T>
class single_thread_planning {
public:
    single_thread_planning() {
        if (!find_entry_points()) return;
        previous_ = get_();
        if (previous_ > 1) set_(1);
    }
    ~single_thread_planning() {
        if (set_ && previous_ > 1) set_(previous_);
    }
    single_thread_planning(const single_thread_planning&) = delete;
    single_thread_planning& operator=(const single_thread_planning&) = delete;

private:
    using set_fn = void (*)(int);
    using get_fn = int (*)();

    bool take(void* set_sym, void* get_sym) {
        if (!set_sym || !get_sym) return false;
        set_ = reinterpret_cast<set_fn>(set_sym);
        get_ = reinterpret_cast<get_fn>(get_sym);
        return true;
    }

    // The global scope first; then the threads libraries where something already loaded them,
    // also privately (Python loads extension modules and what they link with RTLD_LOCAL).
    // A library found that way stays loaded by whoever loaded it, so the handle is closed again.
    bool find_entry_points() {
        using traits = fftw_traits<T>;
        if (take(dlsym(RTLD_DEFAULT, traits::plan_with_nthreads_name), dlsym(RTLD_DEFAULT, traits::planner_nthreads_name)))
            return true;
        for (const char* library : traits::threads_libraries) {
            void* handle = dlopen(library, RTLD_LAZY | RTLD_NOLOAD);
            if (!handle) continue;
            const bool found = take(dlsym(handle, traits::plan_with_nthreads_name), dlsym(handle, traits::planner_nthreads_name));
            dlclose(handle);
            if (found) return true;
        }
        return false;
    }

    set_fn set_ = nullptr;
    get_fn get_ = nullptr;
    int previous_ = 1;
};

// The planning effort of plans made without an explicit one (the estimators'): the process's
// choice in the environment variable AVGSPEC_PLANNING ("measure" or "patient"), FFTW_ESTIMATE
// otherwise. The environment, because the modules that plan share no other state of their own.
inline unsigned process_planning_flags() {
    const char* chosen = std::getenv("AVGSPEC_PLANNING");
    if (!chosen) return FFTW_ESTIMATE;
    if (std::strcmp(chosen, "measure") == 0) return FFTW_MEASURE;
    if (std::strcmp(chosen, "patient") == 0) return FFTW_PATIENT;
    return FFTW_ESTIMATE;
}

// How long FFTW may spend choosing one measured or patient plan, in seconds, before it takes
// the best found so far: the process's choice in AVGSPEC_PLANNING_TIME_LIMIT (a positive
// number; "inf" for none), default_planning_time_limit otherwise. Patient planning of a
// million points would otherwise run for many minutes.
constexpr double default_planning_time_limit = 10.0;

inline double process_planning_time_limit() {
    const char* chosen = std::getenv("AVGSPEC_PLANNING_TIME_LIMIT");
    if (!chosen) return default_planning_time_limit;
    char* end = nullptr;
    const double seconds = std::strtod(chosen, &end);
    if (end == chosen || *end != '\0' || !(seconds > 0)) return default_planning_time_limit;
    return seconds;
}

template <class T>
void set_planning_time_limit(double seconds);
template <>
inline void set_planning_time_limit<double>(double seconds) {
    fftw_set_timelimit(seconds);
}
template <>
inline void set_planning_time_limit<float>(double seconds) {
    fftwf_set_timelimit(seconds);
}

// Plans that ran trial transforms because no wisdom held them; a caller that saves wisdom
// writes it again only when this has grown.
inline std::atomic<unsigned long>& measured_plan_count() {
    static std::atomic<unsigned long> count{0};
    return count;
}

// A plan made by plan_with(flags) under the planner lock, `need` bytes checked for first, since
// FFTW aborts when it runs out. Anything but FFTW_ESTIMATE runs trial transforms on the arrays
// planned on unless wisdom holds the plan already: they must be scratch arrays.
template <class T, class Planner>
typename fftw_traits<T>::plan make_plan(std::size_t need, unsigned flags, const Planner& plan_with) {
    std::lock_guard<std::mutex> lock(planner_mutex());
    reserve(need);
    single_thread_planning<T> one_thread;
    typename fftw_traits<T>::plan p = nullptr;
    if (!(flags & FFTW_ESTIMATE)) {
        p = plan_with(flags | FFTW_WISDOM_ONLY);
        if (!p) {
            measured_plan_count().fetch_add(1, std::memory_order_relaxed);
            // planner state like the rest, so set under the lock, for every plan (another
            // library in the process may have set its own)
            const double limit = process_planning_time_limit();
            set_planning_time_limit<T>(std::isfinite(limit) ? limit : FFTW_NO_TIMELIMIT);
        }
    }
    if (!p) p = plan_with(flags);
    if (!p) throw std::bad_alloc();
    return p;
}

// The measured (or patient) plan that wisdom already holds, null when it holds none: a plan
// that costs no trial transforms, for callers that would otherwise estimate.
template <class T, class Planner>
typename fftw_traits<T>::plan plan_from_wisdom(std::size_t need, const Planner& plan_with) {
    std::lock_guard<std::mutex> lock(planner_mutex());
    reserve(need);
    single_thread_planning<T> one_thread;
    return plan_with(FFTW_MEASURE | FFTW_WISDOM_ONLY);
}

// An out-of-place real-to-complex plan of length n with the given planning flags (see make_plan).
template <class T>
typename fftw_traits<T>::plan make_r2c_plan(std::size_t n, T* in, typename fftw_traits<T>::complex* out,
                                            unsigned flags) {
    return make_plan<T>(planner_need<T>(n), flags, [&](unsigned f) {
        return fftw_traits<T>::plan_r2c(static_cast<int>(n), in, out, f);
    });
}

// The same with the process's planning effort (FFTW_ESTIMATE unless chosen otherwise).
template <class T>
typename fftw_traits<T>::plan make_r2c_plan(std::size_t n, T* in, typename fftw_traits<T>::complex* out) {
    return make_r2c_plan<T>(n, in, out, process_planning_flags());
}

// Destroys p when present and leaves it null.
template <class T>
void destroy_plan(typename fftw_traits<T>::plan& p) noexcept {
    if (!p) return;
    std::lock_guard<std::mutex> lock(planner_mutex());
    fftw_traits<T>::destroy(p);
    p = nullptr;
}

}  // namespace engine_detail

#endif
