// A move-only owner of an array from FFTW's allocator, so that every buffer handed to FFTW is
// released on every path.
#ifndef AVGSPEC_ENGINE_FFTW_ARRAY_HPP
#define AVGSPEC_ENGINE_FFTW_ARRAY_HPP

#include <cstddef>
#include <utility>

#include "fftw_buffer.hpp"

namespace engine_detail {

// A move-only array of count U from FFTW's allocator; std::bad_alloc when there is no memory.
template <class U>
class fftw_array {
public:
    fftw_array() = default;
    explicit fftw_array(std::size_t count) : data_(fftw_allocate<U>(count)) {}
    ~fftw_array() { fftw_deallocate(data_); }
    fftw_array(fftw_array&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    fftw_array& operator=(fftw_array&& other) noexcept {
        if (this != &other) {
            fftw_deallocate(data_);
            data_ = std::exchange(other.data_, nullptr);
        }
        return *this;
    }
    fftw_array(const fftw_array&) = delete;
    fftw_array& operator=(const fftw_array&) = delete;

    U* get() const noexcept { return data_; }

private:
    U* data_ = nullptr;
};

}  // namespace engine_detail

#endif
