// Owning handles for FFTW's aligned arrays and for a real-to-complex plan of a given length,
// so that every buffer and plan of a kernel call is released on every path.
#ifndef AVGSPEC_ENGINE_FFTW_RESOURCES_HPP
#define AVGSPEC_ENGINE_FFTW_RESOURCES_HPP

#include <cstddef>
#include <utility>

#include "fftw_buffer.hpp"
#include "fftw_planner.hpp"
#include "fftw_traits.hpp"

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

// An out-of-place real-to-complex plan of length n that any thread may execute on its own
// fftw_malloc'ed arrays: FFTW's new-array execute needs only the planned alignment, which every
// fftw_malloc array has. The arrays it was planned on are scratch (FFTW_ESTIMATE never writes them).
template <class T>
class r2c_plan {
public:
    using traits = fftw_traits<T>;
    using complex = typename traits::complex;

    explicit r2c_plan(std::size_t n) {
        fftw_array<T> in(n);
        fftw_array<complex> out(n / 2 + 1);
        plan_ = make_r2c_plan<T>(n, in.get(), out.get());
    }
    ~r2c_plan() { destroy_plan<T>(plan_); }
    r2c_plan(const r2c_plan&) = delete;
    r2c_plan& operator=(const r2c_plan&) = delete;

    void execute(T* in, complex* out) const noexcept { traits::execute(plan_, in, out); }

private:
    typename traits::plan plan_ = nullptr;
};

}  // namespace engine_detail

#endif
