// The planner mutex, in a shared library of its own: each extension module that plans carries
// its own copy of every inline static, yet FFTW's planner is one per process, so the mutex that
// guards it must be one per process too. Every module links this library, which the dynamic
// loader loads once.
#include <pthread.h>

#include <mutex>

#include "fftw_planner.hpp"

namespace engine_detail {

// A child of fork() has only the thread that forked: a planner mutex that another thread held
// at that moment would stay locked there for ever. So fork waits until no plan is being made
// and holds the mutex across it; parent and child each release it.
std::mutex& planner_mutex() {
    static std::mutex m;
    static const int registered = pthread_atfork([] { m.lock(); }, [] { m.unlock(); }, [] { m.unlock(); });
    (void)registered;
    return m;
}

}  // namespace engine_detail
