// Aligned storage for everything handed to FFTW: always the double-precision library's
// allocator, for both sample types, and a std::bad_alloc instead of a null pointer.
#ifndef AVGSPEC_ENGINE_FFTW_BUFFER_HPP
#define AVGSPEC_ENGINE_FFTW_BUFFER_HPP

#include <cstddef>
#include <new>

#include <fftw3.h>

namespace engine_detail {

// A cache line of slack after every buffer: the buffers of workers that run on different
// threads then never share a line (the allocator aligns their starts to less than a line).
// It also keeps a request from being 0 bytes, so that null means "out of memory" only.
constexpr std::size_t buffer_slack = 64;

template <class U>
U* fftw_allocate(std::size_t count) {
    void* p = fftw_malloc(count * sizeof(U) + buffer_slack);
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
