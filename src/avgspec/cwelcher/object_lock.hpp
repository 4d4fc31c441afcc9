// The lock that serialises psd and cross on one estimator object, safe across fork().
// A child of fork() has only the thread that forked; a lock that another thread held then
// (a psd running without the interpreter lock) would never be released there. Every lock is
// listed, and in the child each one found held is made anew: the engine it guards holds only
// scratch between calls (buffers, the segment count), and fork waits for any plan being made,
// so the next call there computes as usual.
#ifndef AVGSPEC_CWELCHER_OBJECT_LOCK_HPP
#define AVGSPEC_CWELCHER_OBJECT_LOCK_HPP

#include <mutex>

namespace cw {

class ObjectLock {
public:
    ObjectLock() noexcept;
    ~ObjectLock();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

    // Called by the child of fork(), with only the forking thread running.
    void renew_if_held() noexcept;

private:
    std::mutex mutex_;
    ObjectLock* prev_ = nullptr;
    ObjectLock* next_ = nullptr;
    friend struct LockList;
};

// Installs the fork handlers once; later calls do nothing. Returns false with errno set
// when the system refuses them.
bool install_fork_handlers() noexcept;

}  // namespace cw

#endif
