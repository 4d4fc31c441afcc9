// Aligned storage for everything handed to FFTW: always the double-precision library's
// allocator, for both sample types, and a std::bad_alloc instead of a null pointer.
#ifndef AVGSPEC_ENGINE_FFTW_BUFFER_HPP
#define AVGSPEC_ENGINE_FFTW_BUFFER_HPP

#include <cstddef>
#include <new>

#include <fftw3.h>

namespace engine_detail {

template <class U>
U* fftw_allocate(std::size_t count) {
    // Never ask for 0 bytes: a null answer must mean "out of memory" and nothing else.
    const std::size_t bytes = count ? count * sizeof(U) : 1;
    void* p = fftw_malloc(bytes);
    if (!p) throw std::bad_alloc();
    return static_cast<U*>(p);
}

// Frees p when present and leaves it null, so no path frees it twice.
template <class U>
void fftw_deallocate(U*& p) noexcept {
    if (p) fftw_free(p);
    p = nullptr;
}

}  // namespace engine_detail

#endif
