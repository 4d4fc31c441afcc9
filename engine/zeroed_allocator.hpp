// zeroed_vector<T>: a std::vector whose n value-initialised elements cost no pass over them.
// Its memory comes from calloc, which hands large blocks over as fresh pages the system has
// already cleared, and value-initialisation leaves calloc's zeros as they are: the pages are
// first touched by whoever writes the values (a matrix of 128 channels and 2049 bins, 537 MB,
// took 0.6 s to clear on one thread before any segment was summed).
//
// Only for types whose value-initialised state is all zero bytes (double, std::complex), and
// only for vectors made at their size: an element added within the capacity after a shrink
// would keep the value it had.
#ifndef AVGSPEC_ENGINE_ZEROED_ALLOCATOR_HPP
#define AVGSPEC_ENGINE_ZEROED_ALLOCATOR_HPP

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace engine_detail {

template <class T>
struct zeroed_allocator {
    static_assert(std::is_trivially_copyable_v<T>, "zeros are the value of trivially copyable types only");
    using value_type = T;

    zeroed_allocator() noexcept = default;
    template <class U>
    zeroed_allocator(const zeroed_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        void* p = std::calloc(n == 0 ? 1 : n, sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }

    // value-initialisation: calloc's zeros are the value
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U>
    bool operator==(const zeroed_allocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const zeroed_allocator<U>&) const noexcept { return false; }
};

template <class T>
using zeroed_vector = std::vector<T, zeroed_allocator<T>>;

}  // namespace engine_detail

#endif
