// Welcher<T>: the interface through which everything outside the engine drives a spectral
// estimator (Welch's method), and the configuration and window every estimator shares.
#ifndef AVGSPEC_ENGINE_WELCHER_HPP
#define AVGSPEC_ENGINE_WELCHER_HPP

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fftw_buffer.hpp"

namespace engine_detail {

// Whole segments of Nft samples, Nstep apart, that fit in N samples; 0 when not even one does.
inline std::size_t segment_count(std::size_t N, std::size_t Nft, std::size_t Nstep) {
    return N < Nft ? 0 : (N - Nft) / Nstep + 1;
}

}  // namespace engine_detail

template <class T>
class Welcher {
public:
    std::size_t Nft = 0;
    std::size_t Nout = 0;
    std::size_t Nstep = 0;
    std::size_t Navg = 0;
    double rate = 1.0;
    T* window = nullptr;
    bool owns_window = false;

    Welcher() = default;
    Welcher(const Welcher&) = delete;
    Welcher& operator=(const Welcher&) = delete;

    virtual ~Welcher() { drop_window(); }

    virtual void release() { drop_window(); }

    virtual void setup(std::size_t Nft_, std::size_t Nstep_, double rate_) {
        Nft = Nft_;
        Nstep = Nstep_;
        rate = rate_;
        Nout = Nft_ / 2 + 1;
        allocate();
    }

    virtual void allocate() = 0;

    virtual void allocate_cross() {}

    virtual std::size_t get_Nft() const { return Nft; }
    virtual std::size_t get_Nout() const { return Nout; }
    virtual std::size_t get_Nstep() const { return Nstep; }
    virtual std::size_t get_Navg() const { return Navg; }
    virtual double get_rate() const { return rate; }

    // Copies Nft values into storage of our own; null leaves the estimator without a window.
    // The copy is made before the old window goes, so w may be that window, and running out
    // of memory leaves the old one in place.
    virtual void set_window(const T* w) {
        if (!w) {
            drop_window();
            return;
        }
        T* copy = engine_detail::fftw_allocate<T>(Nft);
        if (Nft) std::memcpy(copy, w, Nft * sizeof(T));
        drop_window();
        window = copy;
        owns_window = true;
    }

    // Adopts w without copying; its owner keeps it alive while we may read it.
    virtual void use_window(T* w) {
        drop_window();
        window = w;
    }

    virtual void psd(const T* X, std::size_t N, T* out) = 0;

    virtual void cross(const T* X, const T* Y, std::size_t N, T* Pxx, T* Pyy, std::complex<T>* Pxy) = 0;

protected:
    void drop_window() noexcept {
        if (owns_window) engine_detail::fftw_deallocate(window);
        window = nullptr;
        owns_window = false;
    }
};

#endif
