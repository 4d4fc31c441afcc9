// The list of estimator locks, and the fork handlers that keep it and them usable in a child.
#include "object_lock.hpp"

#include <pthread.h>

#include <new>

namespace cw {

// Objects are made and destroyed under the interpreter lock, but fork() may come from a thread
// without it: the list has a mutex of its own, which fork holds across.
struct LockList {
    static std::mutex& guard() {
        static std::mutex m;
        return m;
    }
    static ObjectLock*& head() {
        static ObjectLock* first = nullptr;
        return first;
    }

    static void add(ObjectLock* l) {
        std::lock_guard<std::mutex> held(guard());
        l->next_ = head();
        if (head()) head()->prev_ = l;
        head() = l;
    }

    static void remove(ObjectLock* l) {
        std::lock_guard<std::mutex> held(guard());
        if (l->prev_) l->prev_->next_ = l->next_;
        else head() = l->next_;
        if (l->next_) l->next_->prev_ = l->prev_;
    }

    static void before_fork() { guard().lock(); }
    static void in_parent() { guard().unlock(); }
    static void in_child() {
        for (ObjectLock* l = head(); l; l = l->next_) l->renew_if_held();
        guard().unlock();
    }
};

ObjectLock::ObjectLock() noexcept { LockList::add(this); }

ObjectLock::~ObjectLock() { LockList::remove(this); }

void ObjectLock::renew_if_held() noexcept {
    if (mutex_.try_lock()) {
        mutex_.unlock();
        return;
    }
    // Its owner is not in this process: nobody will unlock it, so it is made afresh in place.
    new (&mutex_) std::mutex();
}

bool install_fork_handlers() noexcept {
    static const int status = pthread_atfork(LockList::before_fork, LockList::in_parent, LockList::in_child);
    return status == 0;
}

}  // namespace cw
