// WelcherFFTW<T>: the single-threaded estimator on FFTW's real-to-complex transform:
// averaged power spectra (psd) and, with a second output and plan made on first use, cross spectra.
#ifndef AVGSPEC_ENGINE_WELCHERFFTW_HPP
#define AVGSPEC_ENGINE_WELCHERFFTW_HPP

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstring>
#include <vector>

#include "Welcher.hpp"
#include "fftw_buffer.hpp"
#include "fftw_planner.hpp"
#include "fftw_traits.hpp"
#include "plan_reserve.hpp"

namespace engine_detail {

// The three per-segment loops, written over plain restrict pointers so they vectorise.
// Every operation is in T and in the order given (no fused multiply-add: -ffp-contract=off).

template <class T>
inline void window_product(T* __restrict in, const T* __restrict x, const T* __restrict w, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) in[j] = w[j] * x[j];
}

// out[k] = (re*re + im*im)*s + out[k]; bins are interleaved (re, im) pairs.
template <class T>
inline void accumulate_power(T* __restrict out, const T* __restrict bins, T s, std::size_t nout) {
    for (std::size_t k = 0; k < nout; ++k) {
        const T re = bins[2 * k];
        const T im = bins[2 * k + 1];
        out[k] = (re * re + im * im) * s + out[k];
    }
}

// Both powers and X times the conjugate of Y, bin by bin.
template <class T>
inline void accumulate_cross(T* __restrict pxx, T* __restrict pyy, T* __restrict pxy,
                             const T* __restrict xb, const T* __restrict yb, T s, std::size_t nout) {
    for (std::size_t k = 0; k < nout; ++k) {
        const T xr = xb[2 * k], xi = xb[2 * k + 1];
        const T yr = yb[2 * k], yi = yb[2 * k + 1];
        pxx[k] = (xr * xr + xi * xi) * s + pxx[k];
        pyy[k] = (yr * yr + yi * yi) * s + pyy[k];
        pxy[2 * k] = (xi * yi + xr * yr) * s + pxy[2 * k];
        pxy[2 * k + 1] = (xi * yr - yi * xr) * s + pxy[2 * k + 1];
    }
}

// A running sum in float drops the terms that fall below half an ulp of it (past about 2^24
// of them). Single precision therefore sums at most this many segments in T and adds the
// blocks in double; calls of up to one block compute exactly as one long run would. 0: one
// block, whatever the count.
template <class T>
struct summation_block {
    static constexpr std::size_t value = 0;
};
template <>
struct summation_block<float> {
    static constexpr std::size_t value = std::size_t(1) << 12;
};

// One-sided density scale 2 / (Navg * Nft * rate), formed in double and rounded to T once.
template <class T>
inline T density_scale(std::size_t navg, std::size_t nft, double rate) {
    return static_cast<T>(2.0 / (static_cast<double>(navg * nft) * rate));
}

}  // namespace engine_detail

template <class T>
class WelcherFFTW : public Welcher<T> {
public:
    using traits = fftw_traits<T>;
    using plan_type = typename traits::plan;
    using complex_type = typename traits::complex;

    plan_type psd_plan = nullptr;
    plan_type cross_plan = nullptr;
    T* fft_in = nullptr;
    complex_type* fft_out = nullptr;
    complex_type* fft_out2 = nullptr;

    WelcherFFTW() = default;

    ~WelcherFFTW() override { WelcherFFTW::release(); }

    void release() override {
        Welcher<T>::release();
        engine_detail::destroy_plan<T>(psd_plan);
        engine_detail::destroy_plan<T>(cross_plan);
        engine_detail::fftw_deallocate(fft_in);
        engine_detail::fftw_deallocate(fft_out);
        engine_detail::fftw_deallocate(fft_out2);
        std::vector<double>().swap(block_totals);
    }

    // Each field is set only once its resource exists, so a std::bad_alloc part way leaves
    // an object that release and the destructor clean up.
    void allocate() override {
        if (fft_in || fft_out || fft_out2 || psd_plan || cross_plan) this->release();
        fft_in = engine_detail::fftw_allocate<T>(this->Nft);
        fft_out = engine_detail::fftw_allocate<complex_type>(this->Nout);
        psd_plan = engine_detail::make_r2c_plan<T>(this->Nft, fft_in, fft_out);
    }

    void allocate_cross() override {
        if (cross_plan) return;
        if (!fft_out2) fft_out2 = engine_detail::fftw_allocate<complex_type>(this->Nout);
        cross_plan = engine_detail::make_r2c_plan<T>(this->Nft, fft_in, fft_out2);
    }

    void psd(const T* X, std::size_t N, T* out) override {
        const std::size_t navg = engine_detail::segment_count(N, this->Nft, this->Nstep);
        this->Navg = navg;
        if (navg == 0) return;
        engine_detail::reserve(engine_detail::execution_need<T>(this->Nft));
        const T s = engine_detail::density_scale<T>(navg, this->Nft, this->rate);
        T* outputs[] = {out};
        const std::size_t sizes[] = {this->Nout};
        in_blocks(navg, outputs, sizes, [&](std::size_t first, std::size_t count) {
            psd_segments(X, first, count, out, s);
        });
        out[0] = out[0] * T(0.5);
    }

    void cross(const T* X, const T* Y, std::size_t N, T* Pxx, T* Pyy, std::complex<T>* Pxy) override {
        // Made before anything else, so they exist even after a call that averages nothing.
        if (!cross_plan) this->allocate_cross();
        const std::size_t navg = engine_detail::segment_count(N, this->Nft, this->Nstep);
        this->Navg = navg;
        if (navg == 0) return;
        engine_detail::reserve(engine_detail::execution_need<T>(this->Nft));
        const T s = engine_detail::density_scale<T>(navg, this->Nft, this->rate);
        T* pxy = reinterpret_cast<T*>(Pxy);
        T* outputs[] = {Pxx, Pyy, pxy};
        const std::size_t sizes[] = {this->Nout, this->Nout, 2 * this->Nout};
        in_blocks(navg, outputs, sizes, [&](std::size_t first, std::size_t count) {
            cross_segments(X, Y, first, count, Pxx, Pyy, pxy, s);
        });
        Pxx[0] = Pxx[0] * T(0.5);
        Pyy[0] = Pyy[0] * T(0.5);
        pxy[0] = pxy[0] * T(0.5);
        pxy[1] = pxy[1] * T(0.5);
    }

private:
    // Sums of the blocks, in double: filled only by calls longer than one summation block.
    std::vector<double> block_totals;

    void psd_segments(const T* X, std::size_t first, std::size_t count, T* out, T s) {
        const T* bins = reinterpret_cast<const T*>(fft_out);
        for (std::size_t i = first; i < first + count; ++i) {
            load_segment(X + i * this->Nstep);
            traits::execute(psd_plan);
            engine_detail::accumulate_power(out, bins, s, this->Nout);
        }
    }

    void cross_segments(const T* X, const T* Y, std::size_t first, std::size_t count, T* Pxx,
                        T* Pyy, T* pxy, T s) {
        const T* xbins = reinterpret_cast<const T*>(fft_out);
        const T* ybins = reinterpret_cast<const T*>(fft_out2);
        for (std::size_t i = first; i < first + count; ++i) {
            load_segment(X + i * this->Nstep);
            traits::execute(psd_plan);
            load_segment(Y + i * this->Nstep);
            traits::execute(cross_plan);
            engine_detail::accumulate_cross(Pxx, Pyy, pxy, xbins, ybins, s, this->Nout);
        }
    }

    // Runs sum(first, count) over all navg segments. Within one summation block it adds into
    // the outputs directly; beyond, each block is summed in T from zeros in the outputs and
    // added into double totals, which start from what the outputs held and end in them.
    template <std::size_t K, class Sum>
    void in_blocks(std::size_t navg, T* (&outputs)[K], const std::size_t (&sizes)[K], Sum sum) {
        const std::size_t block = engine_detail::summation_block<T>::value;
        if (block == 0 || navg <= block) {
            sum(0, navg);
            return;
        }
        std::size_t total = 0;
        for (std::size_t n : sizes) total += n;
        block_totals.resize(total);
        double* totals = block_totals.data();
        for (std::size_t o = 0, at = 0; o < K; at += sizes[o], ++o)
            for (std::size_t k = 0; k < sizes[o]; ++k) totals[at + k] = outputs[o][k];
        for (std::size_t first = 0; first < navg; first += block) {
            for (std::size_t o = 0; o < K; ++o) std::fill(outputs[o], outputs[o] + sizes[o], T(0));
            sum(first, std::min(block, navg - first));
            for (std::size_t o = 0, at = 0; o < K; at += sizes[o], ++o)
                for (std::size_t k = 0; k < sizes[o]; ++k) totals[at + k] += outputs[o][k];
        }
        for (std::size_t o = 0, at = 0; o < K; at += sizes[o], ++o)
            for (std::size_t k = 0; k < sizes[o]; ++k) outputs[o][k] = static_cast<T>(totals[at + k]);
    }

    void load_segment(const T* segment) {
        if (this->window)
            engine_detail::window_product(fft_in, segment, this->window, this->Nft);
        else
            std::memcpy(fft_in, segment, this->Nft * sizeof(T));
    }
};

#endif
