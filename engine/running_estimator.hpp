// A running Welch estimator: samples pushed in blocks of any length, the segments that straddle
// two pushes completed from samples held here, sums (or per-bin holds) updated as segments end.
//
// Samples are copied into a buffer of `capacity` samples per channel and summed a buffer at a
// time, so that a push of a few samples costs a copy and a push of many the kernels' time; a
// push longer than the buffer is summed where it lies, only the segments that straddle its
// start going through the buffer. What is summed is exactly what psd_sum, cross_sum and
// cross_matrix_sum (spectral_sums.hpp, cross_matrix.hpp) add for the whole signal at once.
//
// Averages: the mean (unscaled sums and counts), exponential (each segment's periodogram P_n
// weighted by a_n = max(1/n, 1/tau): the plain mean until n reaches tau, then a decay of time
// constant tau segments), max- and min-hold per bin, and the median (every segment's
// periodogram kept, bounded by `median_limit` bytes).
//
// Columns (column_segments = K > 0, mean or median, power or cross): every K segments the
// average so far is handed out as a column and a new one begins, the samples that straddle
// the columns held as for any push. A column's segments are summed in order from zero by one
// worker, whatever the pushes were, so a column has the same bits however the signal arrived;
// whole columns within a push go to the workers one column each.
//
// One mutex guards the state: push, flush and the readers may run on different threads.
#ifndef AVGSPEC_ENGINE_RUNNING_ESTIMATOR_HPP
#define AVGSPEC_ENGINE_RUNNING_ESTIMATOR_HPP

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "cross_matrix.hpp"
#include "spectral_sums.hpp"
#include "zeroed_allocator.hpp"

namespace engine_detail {

enum class estimate_kind : int { power = 0, cross = 1, matrix = 2 };
enum class average_kind : int { mean = 0, exponential = 1, max = 2, min = 3, median = 4 };

namespace running_messages {
inline constexpr const char bad_config[] = "the estimator needs nfft >= nperseg >= 1, step >= 1 and one channel or more";
inline constexpr const char bad_average[] =
    "this average is not available for this estimate (max and min hold power only; the matrix averages the mean)";
inline constexpr const char bad_tau[] = "the exponential average needs a time constant of at least one segment";
inline constexpr const char median_full[] =
    "median averaging keeps every segment's periodogram, and this one would pass the estimator's limit";
inline constexpr const char not_same[] = "only estimators of the same configuration combine";
inline constexpr const char no_merge[] = "exponential averages depend on the order of the segments and do not combine";
inline constexpr const char bad_state[] = "the saved state does not fit this estimator";
inline constexpr const char bad_columns[] =
    "columns average the mean or the median of power or cross estimates, and are not merged or saved";
inline constexpr const char not_matrix[] = "only a matrix estimate hands its sums over";
}  // namespace running_messages

struct running_config {
    std::size_t channels = 1;
    std::size_t nperseg = 0;
    std::size_t nfft = 0;
    std::size_t step = 1;
    detrend_kind detrend = detrend_kind::constant;
    estimate_kind kind = estimate_kind::power;
    average_kind average = average_kind::mean;
    double tau = 1;
    bool nan_omit = false;
    bool auto_spectra = true;  // cross, mean: also sum |X|^2 and |Y|^2
    std::size_t workers = 1;
    unsigned planning_flags = FFTW_ESTIMATE;
    std::size_t capacity = 0;  // samples per channel held before they are summed; 0: chosen here
    std::size_t median_limit = std::size_t{1} << 30;
    std::size_t column_segments = 0;  // a column every this many segments; 0: no columns
};

// Columns handed out by take_columns: `count` of them, each (channels, nbins) of sums (mean)
// or medians, as the estimator's kind has them, and the segments that went into each.
struct running_columns {
    std::size_t count = 0;
    std::vector<double> xx, yy;
    std::vector<std::complex<double>> xy;
    std::vector<std::int64_t> counts;  // (count, channels)
};

// What a reader gets: the sums (or holds, or medians) as the estimator's kind has them, and
// the segments that went into each channel.
struct running_view {
    const double* xx = nullptr;
    const double* yy = nullptr;
    const std::complex<double>* xy = nullptr;  // cross: (channels, nbins); matrix: (channels, channels, nbins)
};

template <class T>
class running_estimator {
public:
    // A worker is woken only for this many transformed values (as the one-shot kernels' callers do).
    static constexpr std::size_t min_worker_values = std::size_t{1} << 17;

    running_estimator(const T* window, const running_config& config)
        : cfg_(checked(config)),
          window_(window, window + config.nperseg),
          shape_(window_.data(), cfg_.nperseg, cfg_.nfft, cfg_.detrend),
          nbins_(cfg_.nfft / 2 + 1) {
        cfg_.capacity = capacity_for(cfg_);
        const std::size_t inputs = cfg_.kind == estimate_kind::cross ? 2 : 1;
        held_.resize(inputs);
        for (auto& h : held_) h = fftw_array<T>(cfg_.channels * cfg_.capacity);
        allocate_sums();
        // planned once, with the caller's effort, and kept while the estimator lives
        plan_ = r2c_plan_for<T>(cfg_.nfft, cfg_.planning_flags);
    }

    running_estimator(const running_estimator&) = delete;
    running_estimator& operator=(const running_estimator&) = delete;

    const running_config& config() const { return cfg_; }
    std::size_t nbins() const { return nbins_; }
    const std::vector<T>& window() const { return window_; }

    // Appends `x` (and, for cross estimates, `y`: the same channels and length) to the signal.
    void push(const strided_signal<T>& x, const strided_signal<T>* y) {
        std::lock_guard<std::mutex> guard(mutex_);
        revive();
        const std::size_t L = x.length;
        if (cfg_.average == average_kind::median) {
            // refused before anything changes: the segments this push completes, all kept
            const std::size_t skipped = held_count_ == 0 ? std::min(skip_, L) : 0;
            check_median_room(cfg_.channels * count_segments(held_count_ + L - skipped, cfg_.nperseg, cfg_.step) *
                              row_width());
        }
        std::size_t i = 0;
        while (i < L) {
            if (held_count_ == 0 && skip_ > 0) {
                const std::size_t d = std::min(skip_, L - i);
                skip_ -= d;
                i += d;
                continue;
            }
            if (L - i >= cfg_.capacity) {
                if (held_count_ > 0) {
                    i = bridge(x, y, i);
                    continue;
                }
                // The rest's whole segments are summed where they lie.
                const std::size_t nseg = count_segments(L - i, cfg_.nperseg, cfg_.step);
                sum_segments(offset(x, i), y ? offset(*y, i) : strided_signal<T>{}, nseg);
                const std::size_t advance = nseg * cfg_.step;
                if (advance > L - i) {
                    skip_ = advance - (L - i);
                    i = L;
                } else {
                    i += advance;
                }
                continue;
            }
            const std::size_t m = std::min(cfg_.capacity - held_count_, L - i);
            copy_in(x, 0, i, m);
            if (y) copy_in(*y, 1, i, m);
            held_count_ += m;
            i += m;
            if (held_count_ == cfg_.capacity) flush_locked();
        }
    }

    // A push that fits in the buffer and completes no segment, taken at once if no other thread
    // holds the state: a copy, for which the caller need not give anything up. Returns false,
    // having done nothing, otherwise.
    bool try_append(const strided_signal<T>& x, const strided_signal<T>* y) {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || taken_ || skip_ > 0 || held_count_ + x.length >= cfg_.capacity) return false;
        if (cfg_.average == average_kind::median) return false;  // push checks the median's room
        copy_in(x, 0, 0, x.length);
        if (y) copy_in(*y, 1, 0, x.length);
        held_count_ += x.length;
        return true;
    }

    // Sums every whole segment of the samples held.
    void flush() {
        std::lock_guard<std::mutex> guard(mutex_);
        revive();
        flush_locked();
    }

    // Calls read(view, counts) with the state flushed, under the lock; medians are formed first.
    template <class Read>
    void read(Read&& read_state) {
        std::lock_guard<std::mutex> guard(mutex_);
        revive();
        flush_locked();
        if (cfg_.average == average_kind::median) {
            form_medians();
            read_state(running_view{med_xx_.data(), med_yy_.data(), med_xy_.data()}, counts_.data());
            return;
        }
        read_state(running_view{xx_.data(), yy_.data(), xy_.data()}, counts_.data());
    }

    std::int64_t total_count() {
        std::lock_guard<std::mutex> guard(mutex_);
        revive();
        flush_locked();
        std::int64_t most = 0;
        for (auto c : counts_) most = std::max(most, c);
        return most;
    }

    // The columns completed since the last call, the samples held summed first; they are the
    // caller's from here on.
    running_columns take_columns() {
        std::lock_guard<std::mutex> guard(mutex_);
        flush_locked();
        running_columns out = std::move(done_);
        done_ = running_columns{};
        return out;
    }

    // Segments in the column being summed.
    std::size_t column_fill() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return in_column_;
    }

    std::size_t held() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return held_count_;
    }

    void reset() {
        std::lock_guard<std::mutex> guard(mutex_);
        held_count_ = 0;
        skip_ = 0;
        taken_ = false;
        allocate_sums();
        in_column_ = 0;
        done_ = running_columns{};
    }

    // A matrix estimate's read() and reset() at once, its sums moved out rather than copied (a
    // pass over C x C x nbins values less for a caller's last read); the empty sums that follow
    // are made when the estimator is next used. Returns the segments summed.
    std::int64_t take_matrix(zeroed_vector<std::complex<double>>& sums) {
        if (cfg_.kind != estimate_kind::matrix) throw std::invalid_argument(running_messages::not_matrix);
        std::lock_guard<std::mutex> guard(mutex_);
        revive();
        flush_locked();
        const std::int64_t count = counts_[0];
        sums.clear();
        sums.swap(xy_);
        held_count_ = 0;
        skip_ = 0;
        taken_ = true;
        return count;
    }

    // This estimator's sums joined by those of `other`, which saw the segments that follow;
    // the samples held (and any to skip) become other's, so that pushing goes on after it.
    void merge(running_estimator& other) {
        if (&other == this) throw std::invalid_argument(running_messages::not_same);
        if (!same_config(other)) throw std::invalid_argument(running_messages::not_same);
        if (cfg_.column_segments) throw std::invalid_argument(running_messages::bad_columns);
        if (cfg_.average == average_kind::exponential) throw std::invalid_argument(running_messages::no_merge);
        std::scoped_lock both(mutex_, other.mutex_);
        revive();
        other.revive();
        flush_locked();
        other.flush_locked();
        switch (cfg_.average) {
            case average_kind::mean:
                add_all(xx_, other.xx_);
                add_all(yy_, other.yy_);
                add_all(xy_, other.xy_);
                break;
            case average_kind::max:
            case average_kind::min: {
                const bool take_max = cfg_.average == average_kind::max;
                for (std::size_t c = 0; c < cfg_.channels; ++c) {
                    if (other.counts_[c] == 0) continue;
                    double* a = xx_.data() + c * nbins_;
                    const double* b = other.xx_.data() + c * nbins_;
                    for (std::size_t k = 0; k < nbins_; ++k)
                        a[k] = counts_[c] == 0 ? b[k] : hold(a[k], b[k], take_max);
                }
                break;
            }
            case average_kind::median: {
                const std::size_t width = row_width();
                std::vector<double> row(width);
                for (std::size_t c = 0; c < cfg_.channels; ++c) {
                    check_median_room(other.store_[c].size());
                    const auto n = static_cast<std::size_t>(other.counts_[c]);
                    const auto base = static_cast<std::size_t>(counts_[c]);
                    for (std::size_t r = 0; r < n; ++r) {
                        for (std::size_t j = 0; j < width; ++j) row[j] = other.stored(c, r, j);
                        store_row(c, base + r, row.data());
                    }
                }
                break;
            }
            case average_kind::exponential: break;
        }
        for (std::size_t c = 0; c < cfg_.channels; ++c) counts_[c] += other.counts_[c];
        for (std::size_t s = 0; s < held_.size(); ++s)
            std::memcpy(held_[s].get(), other.held_[s].get(), sizeof(T) * cfg_.channels * cfg_.capacity);
        held_count_ = other.held_count_;
        skip_ = other.skip_;
    }

    // ---- the state as plain arrays, for saving and restoring ----
    struct saved_state {
        std::vector<T> held;  // inputs x channels x held samples
        std::size_t held_count = 0;
        std::size_t skip = 0;
        std::vector<double> xx, yy;
        std::vector<std::complex<double>> xy;
        std::vector<std::int64_t> counts;
        std::vector<std::vector<double>> store;
    };

    saved_state save() {
        std::lock_guard<std::mutex> guard(mutex_);
        if (cfg_.column_segments) throw std::invalid_argument(running_messages::bad_columns);
        revive();
        saved_state s;
        s.held_count = held_count_;
        s.skip = skip_;
        for (const auto& h : held_)
            for (std::size_t c = 0; c < cfg_.channels; ++c)
                s.held.insert(s.held.end(), h.get() + c * cfg_.capacity, h.get() + c * cfg_.capacity + held_count_);
        s.xx = xx_;
        s.yy = yy_;
        s.xy.assign(xy_.begin(), xy_.end());
        s.counts = counts_;
        s.store = store_;
        return s;
    }

    void restore(const saved_state& s) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (cfg_.column_segments) throw std::invalid_argument(running_messages::bad_columns);
        revive();
        if (s.held_count > cfg_.capacity || s.held.size() != held_.size() * cfg_.channels * s.held_count ||
            s.xx.size() != xx_.size() || s.yy.size() != yy_.size() || s.xy.size() != xy_.size() ||
            s.counts.size() != counts_.size() || s.store.size() != store_.size())
            throw std::invalid_argument(running_messages::bad_state);
        std::size_t at = 0;
        for (auto& h : held_)
            for (std::size_t c = 0; c < cfg_.channels; ++c, at += s.held_count)
                std::copy(s.held.begin() + at, s.held.begin() + at + s.held_count, h.get() + c * cfg_.capacity);
        held_count_ = s.held_count;
        skip_ = s.skip;
        xx_ = s.xx;
        yy_ = s.yy;
        xy_.assign(s.xy.begin(), s.xy.end());
        counts_ = s.counts;
        store_ = s.store;
    }

private:
    static running_config checked(const running_config& c) {
        if (c.nperseg < 1 || c.nfft < c.nperseg || c.step < 1 || c.channels < 1)
            throw std::invalid_argument(running_messages::bad_config);
        const bool power = c.kind == estimate_kind::power;
        if ((c.average == average_kind::max || c.average == average_kind::min) && !power)
            throw std::invalid_argument(running_messages::bad_average);
        if (c.kind == estimate_kind::matrix && c.average != average_kind::mean)
            throw std::invalid_argument(running_messages::bad_average);
        if (c.average == average_kind::exponential && !(c.tau >= 1))
            throw std::invalid_argument(running_messages::bad_tau);
        if (c.column_segments && (c.kind == estimate_kind::matrix ||
                                  (c.average != average_kind::mean && c.average != average_kind::median)))
            throw std::invalid_argument(running_messages::bad_columns);
        running_config out = c;
        out.workers = std::max<std::size_t>(1, c.workers);
        return out;
    }

    // Enough segments per buffer that summing it keeps the workers busy, at least two segments'
    // worth beyond one (a push straddling the buffer's end is bridged through it), and no more
    // than 64 MiB of samples.
    static std::size_t capacity_for(const running_config& c) {
        const std::size_t inputs = c.kind == estimate_kind::cross ? 2 : 1;
        std::size_t floor = 2 * c.nperseg + c.step;
        if (c.capacity >= floor) return c.capacity;
        const std::size_t per_segment = c.nfft * c.channels * inputs;
        std::size_t segments = std::max<std::size_t>(8, (c.workers * min_worker_values * 2 + per_segment - 1) / per_segment);
        std::size_t cap = c.nperseg + c.step * segments;
        const std::size_t most = (std::size_t{64} << 20) / (sizeof(T) * c.channels * inputs);
        cap = std::min(cap, std::max(most, floor));
        return std::max(cap, floor);
    }

    bool same_config(const running_estimator& o) const {
        const running_config &a = cfg_, &b = o.cfg_;
        return a.channels == b.channels && a.nperseg == b.nperseg && a.nfft == b.nfft && a.step == b.step &&
               a.detrend == b.detrend && a.kind == b.kind && a.average == b.average && a.nan_omit == b.nan_omit &&
               a.auto_spectra == b.auto_spectra && a.tau == b.tau && a.column_segments == b.column_segments &&
               a.capacity == b.capacity && window_ == o.window_;
    }

    // After take_matrix: the sums of an estimator that has seen nothing.
    void revive() {
        if (!taken_) return;
        allocate_sums();
        taken_ = false;
    }

    void allocate_sums() {
        const std::size_t C = cfg_.channels;
        counts_.assign(C, 0);
        xx_.clear();
        yy_.clear();
        xy_.clear();
        store_.clear();
        switch (cfg_.kind) {
            case estimate_kind::power: xx_.assign(C * nbins_, 0.0); break;
            case estimate_kind::cross:
                xx_.assign(C * nbins_, 0.0);
                yy_.assign(C * nbins_, 0.0);
                xy_ = zeroed_vector<std::complex<double>>(C * nbins_);
                break;
            // made at its size, its pages cleared by the system as the first block writes them
            case estimate_kind::matrix: xy_ = zeroed_vector<std::complex<double>>(C * C * nbins_); break;
        }
        if (cfg_.average == average_kind::median) store_.assign(C, {});
    }

    static strided_signal<T> offset(const strided_signal<T>& s, std::size_t i) {
        return {s.data + static_cast<std::ptrdiff_t>(i) * s.sample_stride, s.channels, s.length - i, s.channel_stride,
                s.sample_stride};
    }

    strided_signal<T> held_signal(std::size_t input, std::size_t length) const {
        return {held_[input].get(), cfg_.channels, length, static_cast<std::ptrdiff_t>(cfg_.capacity), 1};
    }

    void copy_in(const strided_signal<T>& s, std::size_t input, std::size_t from, std::size_t m) {
        T* dst0 = held_[input].get() + held_count_;
        for (std::size_t c = 0; c < cfg_.channels; ++c) {
            const T* src = s.channel(c) + static_cast<std::ptrdiff_t>(from) * s.sample_stride;
            T* dst = dst0 + c * cfg_.capacity;
            if (s.sample_stride == 1) {
                std::memcpy(dst, src, m * sizeof(T));
            } else {
                for (std::size_t j = 0; j < m; ++j) dst[j] = src[static_cast<std::ptrdiff_t>(j) * s.sample_stride];
            }
        }
    }

    void flush_locked() {
        const std::size_t nseg = count_segments(held_count_, cfg_.nperseg, cfg_.step);
        if (nseg == 0) return;
        sum_segments(held_signal(0, held_count_), held_.size() > 1 ? held_signal(1, held_count_) : strided_signal<T>{},
                     nseg);
        discard_held(nseg);
    }

    // Drops the samples before the start of segment `nseg` of the buffer.
    void discard_held(std::size_t nseg) {
        const std::size_t advance = nseg * cfg_.step;
        if (advance >= held_count_) {
            skip_ += advance - held_count_;
            held_count_ = 0;
            return;
        }
        const std::size_t keep = held_count_ - advance;
        for (auto& h : held_)
            for (std::size_t c = 0; c < cfg_.channels; ++c) {
                T* row = h.get() + c * cfg_.capacity;
                std::memmove(row, row + advance, keep * sizeof(T));
            }
        held_count_ = keep;
    }

    // A push longer than the buffer meets samples held (at most capacity - 1): their whole
    // segments are summed, then those that start in what is left are completed from the head
    // of the push (need < nperseg <= capacity - h samples of it, which it has). Returns where in
    // the push to go on: the next segment's start, after which nothing is held.
    std::size_t bridge(const strided_signal<T>& x, const strided_signal<T>* y, std::size_t i) {
        const std::size_t L = x.length;
        flush_locked();
        if (held_count_ == 0) return i;
        // The h samples held (fewer than a segment) end where the push begins; ceil(h / step)
        // segments start in them, the last ending `need` samples into the push.
        const std::size_t h = held_count_;
        const std::size_t starts = (h + cfg_.step - 1) / cfg_.step;
        const std::size_t need = (starts - 1) * cfg_.step + cfg_.nperseg - h;
        copy_in(x, 0, i, need);
        if (y) copy_in(*y, 1, i, need);
        held_count_ += need;
        flush_locked();
        held_count_ = 0;
        skip_ = 0;
        const std::size_t next = i - h + starts * cfg_.step;
        if (next > L) {
            skip_ = next - L;
            return L;
        }
        return next;
    }

    // ---- summing ----
    std::size_t workers_for(std::size_t nseg) const {
        const std::size_t inputs = cfg_.kind == estimate_kind::cross ? 2 : 1;
        const std::size_t values = nseg * cfg_.channels * cfg_.nfft * inputs;
        return std::max<std::size_t>(1, std::min(cfg_.workers, values / min_worker_values));
    }

    void sum_segments(const strided_signal<T>& x, const strided_signal<T>& y, std::size_t nseg) {
        const std::size_t length = (nseg - 1) * cfg_.step + cfg_.nperseg;
        strided_signal<T> xs = x, ys = y;
        xs.length = length;
        ys.length = length;
        const std::size_t workers = workers_for(nseg);
        if (cfg_.column_segments) {
            sum_columns(xs, ys, nseg, workers);
            return;
        }
        if (cfg_.average != average_kind::mean) {
            per_segment(xs, ys, nseg, workers);
            return;
        }
        switch (cfg_.kind) {
            case estimate_kind::power: {
                scratch_counts_.assign(cfg_.channels, 0);
                psd_sum(xs, shape_, cfg_.step, cfg_.nan_omit, workers, xx_.data(), scratch_counts_.data(),
                        cfg_.planning_flags);
                for (std::size_t c = 0; c < cfg_.channels; ++c) counts_[c] += scratch_counts_[c];
                break;
            }
            case estimate_kind::cross: {
                scratch_counts_.assign(cfg_.channels, 0);
                cross_sum(xs, ys, shape_, cfg_.step, cfg_.nan_omit, workers, reinterpret_cast<double*>(xy_.data()),
                          cfg_.auto_spectra ? xx_.data() : nullptr, cfg_.auto_spectra ? yy_.data() : nullptr,
                          scratch_counts_.data(), cfg_.planning_flags);
                for (std::size_t c = 0; c < cfg_.channels; ++c) counts_[c] += scratch_counts_[c];
                break;
            }
            case estimate_kind::matrix: {
                // the kernel wakes as many of the workers as each block's transforms and
                // products keep busy, which the products dominate from some tens of channels
                const auto used = static_cast<std::int64_t>(cross_matrix_sum(xs, shape_, cfg_.step, cfg_.nan_omit,
                                                                             cfg_.workers, xy_.data(),
                                                                             matrix_method::fastest, cfg_.planning_flags));
                for (auto& c : counts_) c += used;
                break;
            }
        }
    }

    // ---- columns ----
    // Segments 0 .. nseg-1 of x (and y) in order: first those that complete the open column,
    // then whole columns, then the start of the next.
    void sum_columns(const strided_signal<T>& x, const strided_signal<T>& y, std::size_t nseg, std::size_t workers) {
        const std::size_t K = cfg_.column_segments;
        std::size_t s = 0;
        while (s < nseg) {
            const std::size_t whole = in_column_ == 0 ? (nseg - s) / K : 0;
            if (whole > 0 && cfg_.average == average_kind::mean) {
                whole_columns(offset(x, s * cfg_.step), y.data ? offset(y, s * cfg_.step) : y, whole, workers);
                s += whole * K;
                continue;
            }
            const std::size_t m = std::min(nseg - s, K - in_column_);
            open_column(offset(x, s * cfg_.step), y.data ? offset(y, s * cfg_.step) : y, m, workers);
            in_column_ += m;
            s += m;
            if (in_column_ == K) close_column();
        }
    }

    // Adds m segments to the open column: the mean's sums (a channel per worker), or the
    // median's rows.
    void open_column(const strided_signal<T>& x, const strided_signal<T>& y, std::size_t m, std::size_t workers) {
        if (cfg_.average == average_kind::median) {
            per_segment(x, y, m, workers);
            return;
        }
        const std::size_t C = cfg_.channels, parts = stretch_count(C, workers);
        if (workspaces_.size() < parts) workspaces_ = make_workspaces<T>(parts, cfg_.nfft, inputs(), 0);
        scratch_counts_.assign(C, 0);
        pool_for(C, parts, [&](std::size_t k, std::size_t first, std::size_t last) {
            for (std::size_t c = first; c < last; ++c)
                scratch_counts_[c] = static_cast<std::int64_t>(
                    column_segments_into(workspaces_[k], x, y, c, 0, m, sums_of(xx_, yy_, xy_, c)));
        });
        for (std::size_t c = 0; c < C; ++c) counts_[c] += scratch_counts_[c];
    }

    // `whole` columns of the mean summed in place at the end of the columns done, a column
    // of a channel per work item.
    void whole_columns(const strided_signal<T>& x, const strided_signal<T>& y, std::size_t whole, std::size_t workers) {
        const std::size_t K = cfg_.column_segments, C = cfg_.channels, base = done_.count;
        grow_done(base + whole);
        const std::size_t items = whole * C, parts = stretch_count(items, workers);
        if (workspaces_.size() < parts) workspaces_ = make_workspaces<T>(parts, cfg_.nfft, inputs(), 0);
        pool_for(items, parts, [&](std::size_t k, std::size_t first, std::size_t last) {
            for (std::size_t item = first; item < last; ++item) {
                const std::size_t q = item / C, c = item % C, at = (base + q) * C + c;
                done_.counts[at] = static_cast<std::int64_t>(column_segments_into(
                    workspaces_[k], x, y, c, q * K, K, sums_of(done_.xx, done_.yy, done_.xy, at)));
            }
        });
    }

    // Segments first .. first+m-1 of channel c added to `to`; returns how many were used.
    std::size_t column_segments_into(sum_workspace<T>& ws, const strided_signal<T>& x, const strided_signal<T>& y,
                                     std::size_t c, std::size_t first, std::size_t m, sum_targets to) const {
        const stretch segments{first, first + m};
        if (cfg_.kind == estimate_kind::cross)
            return cross_segments(*plan_, ws, x.channel(c), x.sample_stride, y.channel(c), y.sample_stride, shape_,
                                  cfg_.step, segments, cfg_.nan_omit, to);
        return psd_segments(*plan_, ws, x.channel(c), x.sample_stride, shape_, cfg_.step, segments, cfg_.nan_omit, to.xx);
    }

    // Row `at` (a channel's nbins) of each array the kind sums.
    template <class CrossSums>
    sum_targets sums_of(std::vector<double>& xx, std::vector<double>& yy, CrossSums& xy, std::size_t at) const {
        if (cfg_.kind != estimate_kind::cross) return {xx.data() + at * nbins_, nullptr, nullptr};
        return {cfg_.auto_spectra ? xx.data() + at * nbins_ : nullptr, cfg_.auto_spectra ? yy.data() + at * nbins_ : nullptr,
                reinterpret_cast<double*>(xy.data() + at * nbins_)};
    }

    std::size_t inputs() const { return cfg_.kind == estimate_kind::cross ? 2 : 1; }

    // Room for `count` columns in done_, the new ones zero.
    void grow_done(std::size_t count) {
        const std::size_t C = cfg_.channels;
        done_.xx.resize(count * C * nbins_, 0.0);
        if (cfg_.kind == estimate_kind::cross) {
            done_.yy.resize(count * C * nbins_, 0.0);
            done_.xy.resize(count * C * nbins_, 0.0);
        }
        done_.counts.resize(count * C, 0);
        done_.count = count;
    }

    // The open column, full, joins the columns done (its medians formed first); a new one opens.
    void close_column() {
        const std::size_t C = cfg_.channels, at = done_.count * C * nbins_;
        grow_done(done_.count + 1);
        const bool median = cfg_.average == average_kind::median;
        if (median) form_medians();
        const auto& xx = median ? med_xx_ : xx_;
        std::copy(xx.begin(), xx.end(), done_.xx.begin() + static_cast<std::ptrdiff_t>(at));
        if (cfg_.kind == estimate_kind::cross) {
            const auto& yy = median ? med_yy_ : yy_;
            const std::complex<double>* xy = median ? med_xy_.data() : xy_.data();
            std::copy(yy.begin(), yy.end(), done_.yy.begin() + static_cast<std::ptrdiff_t>(at));
            std::copy(xy, xy + C * nbins_, done_.xy.begin() + static_cast<std::ptrdiff_t>(at));
        }
        std::copy(counts_.begin(), counts_.end(), done_.counts.end() - static_cast<std::ptrdiff_t>(C));
        allocate_sums();
        in_column_ = 0;
    }

    // Every segment's own periodogram (or cross terms) in a row, the rows made by the workers,
    // then folded into the holds in segment order.
    void per_segment(const strided_signal<T>& x, const strided_signal<T>& y, std::size_t nseg, std::size_t workers) {
        const bool cross = cfg_.kind == estimate_kind::cross;
        const std::size_t width = cross ? 4 * nbins_ : nbins_;  // xx, yy, then xy interleaved
        const std::size_t C = cfg_.channels;
        if (workspaces_.size() < workers) workspaces_ = make_workspaces<T>(workers, cfg_.nfft, cross ? 2 : 1, 0);
        const std::size_t batch = std::min<std::size_t>(nseg, std::max<std::size_t>(4 * workers, 16));
        rows_.resize(batch * C * width);
        used_.resize(batch * C);
        if (cfg_.average == average_kind::median) {
            check_median_room(C * nseg * width);
            // one allocation for the push's rows, not a doubling per few segments
            const std::size_t more = (nseg + tile) * width;
            for (auto& rows : store_)
                if (rows.capacity() < rows.size() + more) rows.reserve(std::max(rows.size() + more, 2 * rows.capacity()));
        }
        for (std::size_t s0 = 0; s0 < nseg; s0 += batch) {
            const std::size_t nb = std::min(batch, nseg - s0);
            pool_for(nb * C, workers, [&](std::size_t k, std::size_t first, std::size_t last) {
                for (std::size_t item = first; item < last; ++item) {
                    const std::size_t b = item / C, c = item % C;
                    double* row = rows_.data() + item * width;
                    std::fill(row, row + width, 0.0);
                    const stretch one{s0 + b, s0 + b + 1};
                    if (cross) {
                        used_[item] = cross_segments(*plan_, workspaces_[k], x.channel(c), x.sample_stride, y.channel(c),
                                                     y.sample_stride, shape_, cfg_.step, one, cfg_.nan_omit,
                                                     sum_targets{row, row + nbins_, row + 2 * nbins_});
                    } else {
                        used_[item] = psd_segments(*plan_, workspaces_[k], x.channel(c), x.sample_stride, shape_,
                                                   cfg_.step, one, cfg_.nan_omit, row);
                    }
                }
            });
            for (std::size_t b = 0; b < nb; ++b)
                for (std::size_t c = 0; c < C; ++c) {
                    const std::size_t item = b * C + c;
                    if (used_[item]) fold(c, rows_.data() + item * width);
                }
        }
    }

    static double hold(double a, double b, bool take_max) {
        // NaN wins, as it does in numpy's maximum and minimum
        if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
        return take_max ? std::max(a, b) : std::min(a, b);
    }

    void fold(std::size_t c, const double* row) {
        const std::int64_t n = ++counts_[c];
        switch (cfg_.average) {
            case average_kind::exponential: {
                const double a = std::max(1.0 / static_cast<double>(n), 1.0 / cfg_.tau);
                decay(xx_.data() + c * nbins_, row, nbins_, a);
                if (cfg_.kind == estimate_kind::cross) {
                    decay(yy_.data() + c * nbins_, row + nbins_, nbins_, a);
                    decay(reinterpret_cast<double*>(xy_.data() + c * nbins_), row + 2 * nbins_, 2 * nbins_, a);
                }
                break;
            }
            case average_kind::max:
            case average_kind::min: {
                double* h = xx_.data() + c * nbins_;
                const bool take_max = cfg_.average == average_kind::max;
                if (n == 1) {
                    std::copy(row, row + nbins_, h);
                } else {
                    for (std::size_t k = 0; k < nbins_; ++k) h[k] = hold(h[k], row[k], take_max);
                }
                break;
            }
            case average_kind::median: store_row(c, static_cast<std::size_t>(n) - 1, row); break;
            case average_kind::mean: break;
        }
    }

    // state = state + a * (row - state)
    static void decay(double* state, const double* row, std::size_t n, double a) {
        for (std::size_t k = 0; k < n; ++k) state[k] = state[k] + a * (row[k] - state[k]);
    }

    void check_median_room(std::size_t more_values) const {
        std::size_t kept = 0;
        for (const auto& s : store_) kept += s.size();
        if ((kept + more_values) * sizeof(double) > cfg_.median_limit)
            throw std::length_error(running_messages::median_full);
    }

    // The median over the segments of every bin of every row kind, numpy's way (the mean of the
    // two middle values of an even count; NaN where any value is NaN).
    void form_medians() {
        const bool cross = cfg_.kind == estimate_kind::cross;
        const std::size_t width = cross ? 4 * nbins_ : nbins_;
        const std::size_t C = cfg_.channels;
        med_xx_.assign(C * nbins_, 0.0);
        if (cross) {
            med_yy_.assign(C * nbins_, 0.0);
            med_xy_.assign(C * nbins_, 0.0);
        }
        const std::size_t items = C * width;
        const std::size_t kept = store_.empty() ? 0 : store_[0].size();
        const std::size_t workers =
            std::max<std::size_t>(1, std::min(cfg_.workers, kept * C / min_worker_values));
        std::vector<std::vector<double>> columns(workers);
        pool_for(items, workers, [&](std::size_t k, std::size_t first, std::size_t last) {
            std::vector<double>& col = columns[k];
            for (std::size_t item = first; item < last; ++item) {
                const std::size_t c = item / width, j = item % width;
                const auto n = static_cast<std::size_t>(counts_[c]);
                col.resize(n);
                // a bin's values lie in runs of one tile each
                const double* st = store_[c].data();
                for (std::size_t t0 = 0; t0 < n; t0 += tile) {
                    const double* run = st + t0 * width + j * tile;
                    std::copy(run, run + std::min(tile, n - t0), col.data() + t0);
                }
                put_median(c, j, median_of(col.data(), n));
            }
        });
    }

    // The median's store: per channel, tiles of `tile` segments, each tile bin-major (a bin's
    // values of the tile's segments side by side), so that the medians read runs, not strides.
    static constexpr std::size_t tile = 64;

    std::size_t row_width() const { return cfg_.kind == estimate_kind::cross ? 4 * nbins_ : nbins_; }

    void store_row(std::size_t c, std::size_t s, const double* row) {
        const std::size_t width = row_width();
        std::vector<double>& st = store_[c];
        const std::size_t t = s / tile, r = s % tile;
        if (st.size() < (t + 1) * tile * width) st.resize((t + 1) * tile * width);
        double* base = st.data() + t * tile * width + r;
        for (std::size_t j = 0; j < width; ++j) base[j * tile] = row[j];
    }

    double stored(std::size_t c, std::size_t s, std::size_t j) const {
        const std::size_t width = row_width();
        return store_[c][(s / tile) * tile * width + j * tile + s % tile];
    }

    // numpy's median of n values, reordering them: the mean of the two middle values of an
    // even count, NaN when any value is NaN or there is none.
    static double median_of(double* v, std::size_t n) {
        for (std::size_t s = 0; s < n; ++s)
            if (std::isnan(v[s])) return std::numeric_limits<double>::quiet_NaN();
        if (n == 0) return std::numeric_limits<double>::quiet_NaN();
        double* mid = v + n / 2;
        std::nth_element(v, mid, v + n);
        double m = *mid;
        if (n % 2 == 0) m = (*std::max_element(v, mid) + m) / 2;
        return m;
    }

    void put_median(std::size_t c, std::size_t j, double m) {
        if (j < nbins_) {
            med_xx_[c * nbins_ + j] = m;
        } else if (j < 2 * nbins_) {
            med_yy_[c * nbins_ + j - nbins_] = m;
        } else {
            reinterpret_cast<double*>(med_xy_.data())[c * 2 * nbins_ + (j - 2 * nbins_)] = m;
        }
    }

    template <class V>
    static void add_all(V& a, const V& b) {
        for (std::size_t k = 0; k < a.size(); ++k) a[k] = a[k] + b[k];
    }

    running_config cfg_;
    std::vector<T> window_;
    segment_shape<T> shape_;
    std::size_t nbins_;

    mutable std::mutex mutex_;
    std::vector<fftw_array<T>> held_;  // per input: channels x capacity
    std::size_t held_count_ = 0;
    std::size_t skip_ = 0;  // samples to drop before the next segment (a hop longer than a segment)
    bool taken_ = false;    // the sums were moved out by take_matrix and are made again when needed

    std::vector<double> xx_, yy_;
    zeroed_vector<std::complex<double>> xy_;
    std::vector<std::int64_t> counts_;
    std::vector<std::vector<double>> store_;  // median: per channel, tiles of segments (store_row)
    std::vector<double> med_xx_, med_yy_;
    std::vector<std::complex<double>> med_xy_;

    // buffers of the per-segment averages and of the mean's counts, kept between pushes
    shared_r2c_plan<T> plan_;
    std::vector<sum_workspace<T>> workspaces_;
    std::vector<double> rows_;
    std::vector<std::size_t> used_;
    std::vector<std::int64_t> scratch_counts_;

    // columns: segments in the open column, and the columns done but not yet taken
    std::size_t in_column_ = 0;
    running_columns done_;
};

}  // namespace engine_detail

#endif
