// running_estimator against the one-shot sums: pushes of random lengths (single samples, pieces
// shorter than a segment, pieces longer than the buffer) give what psd_sum, cross_sum and
// cross_matrix_sum give on the whole signal; hops longer than a segment; the smallest buffer;
// merge, save/restore and reset; the holds against a loop over every segment's own sums, the
// median against sorting; a reader thread beside a pushing one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "oracle.hpp"
#include "running_estimator.hpp"

using engine_detail::average_kind;
using engine_detail::detrend_kind;
using engine_detail::estimate_kind;
using engine_detail::running_config;
using engine_detail::running_estimator;
using engine_detail::running_view;
using engine_detail::strided_signal;

namespace {

// Keeps T out of deduction at a parameter that may be passed nullptr.
template <class U>
struct as_is {
    using type = U;
};
// Naming a member of as_is<U> is a context the compiler does not deduce from, so T comes from the
// other arguments alone. With a plain strided_signal<T>* parameter, a call that passes nullptr
// would fail to deduce T.
template <class U>
using as_is_t = typename as_is<U>::type;

// Channels of `length` samples, row-major (time strided by 1) or column-major (by channels).
template <class T>
struct signal_store {
    // Sample j of channel c is data[c * length + j] in row-major order and data[j * channels + c]
    // in column-major order; piece and at both rely on this, so a change of layout has to be made
    // in both.
    std::vector<T> data;
    std::size_t channels, length;
    bool column_major;

    // Samples [a, b) of every channel as the estimator takes them.
    strided_signal<T> piece(std::size_t a, std::size_t b) const {
        // The last two values are the step from channel to channel and the step from sample to
        // sample. With 2 channels of 10 samples, piece(3, 5) starts channel 1 at data[13] in
        // row-major order (3 + 10) and at data[7] in column-major order (3 * 2 + 1). The result
        // points into data, so the store must outlive it and must not be resized meanwhile.
        if (column_major)
            return {data.data() + a * channels, channels, b - a, 1, std::ptrdiff_t(channels)};
        return {data.data() + a, channels, b - a, std::ptrdiff_t(length), 1};
    }
    strided_signal<T> whole() const { return piece(0, length); }
    T& at(std::size_t c, std::size_t j) { return column_major ? data[j * channels + c] : data[c * length + j]; }
};

// The offset of 1.5 gives the noise a clear mean, so that a constant or linear detrend changes the
// sums and a wrong detrend shows up.
template <class T>
signal_store<T> make_signal(std::size_t channels, std::size_t length, bool column_major, unsigned seed) {
    signal_store<T> s{white_noise<T>(channels * length, seed), channels, length, column_major};
    for (std::size_t k = 0; k < s.data.size(); ++k) s.data[k] = static_cast<T>(s.data[k] + 1.5);
    return s;
}

// Never zero, so that every sample of a segment counts.
template <class T>
std::vector<T> window(std::size_t n) {
    std::vector<T> w(n);
    // Dividing by n and not n - 1 makes one full period: the values run from 0.2 at j = 0 up to
    // 1.0 at j = n / 2. For n = 8 that is w[0] = 0.2 and w[4] = 1.0; for n = 1 the only value is
    // 0.2.
    for (std::size_t j = 0; j < n; ++j) w[j] = static_cast<T>(0.6 - 0.4 * std::cos(6.283185307179586 * double(j) / double(n)));
    return w;
}

// Arrays that a kind does not produce stay empty: power fills xx only, cross fills xx, yy and xy
// with C * nb values each, and matrix fills xy only, with C * C * nb values. same_sums compares
// the sizes, so read_all and one_shot must agree on this.
struct sums {
    std::vector<double> xx, yy;
    std::vector<std::complex<double>> xy;
    std::vector<std::int64_t> counts;
};

// Copies everything inside the callback, so the result stays valid when later pushes change the
// estimator's own arrays.
template <class T>
sums read_all(running_estimator<T>& est) {
    sums s;
    const std::size_t C = est.config().channels, nb = est.nbins();
    const auto kind = est.config().kind;
    est.read([&](const running_view& v, const std::int64_t* counts) {
        if (kind != estimate_kind::matrix) s.xx.assign(v.xx, v.xx + C * nb);
        if (kind == estimate_kind::cross) {
            s.yy.assign(v.yy, v.yy + C * nb);
            s.xy.assign(v.xy, v.xy + C * nb);
        }
        if (kind == estimate_kind::matrix) s.xy.assign(v.xy, v.xy + C * C * nb);
        // There is one count for each channel, for the matrix too; one_shot repeats its single
        // matrix count to match.
        s.counts.assign(counts, counts + C);
    });
    return s;
}

// The one-shot sums of the kernels over `x` (and `y`) whole.
template <class T>
sums one_shot(const running_config& cfg, const std::vector<T>& w, const strided_signal<T>& x,
              const as_is_t<strided_signal<T>>* y) {
    const engine_detail::segment_shape<T> shape(w.data(), cfg.nperseg, cfg.nfft, cfg.detrend);
    // Bins of a real transform: nfft 12 gives 7 and nfft 5 gives 3, by integer division.
    const std::size_t C = x.channels, nb = cfg.nfft / 2 + 1;
    sums s;
    // The kernels get bare pointers, so each array must have its full size before the call; it is
    // also set to zero here.
    s.counts.assign(C, 0);
    switch (cfg.kind) {
        case estimate_kind::power:
            s.xx.assign(C * nb, 0.0);
            engine_detail::psd_sum(x, shape, cfg.step, cfg.nan_omit, 1, s.xx.data(), s.counts.data());
            break;
        case estimate_kind::cross:
            s.xx.assign(C * nb, 0.0);
            s.yy.assign(C * nb, 0.0);
            s.xy.assign(C * nb, 0.0);
            // std::complex<double> is laid out as a real and an imaginary double next to each
            // other, which makes this cast to double* valid. y is dereferenced in this case alone,
            // so the other kinds may pass nullptr.
            engine_detail::cross_sum(x, *y, shape, cfg.step, cfg.nan_omit, 1, reinterpret_cast<double*>(s.xy.data()),
                                     s.xx.data(), s.yy.data(), s.counts.data());
            break;
        case estimate_kind::matrix: {
            s.xy.assign(C * C * nb, 0.0);
            // The matrix kernel returns one number of segments for all channels together; it is
            // copied into each channel's count so that it compares equal to what read_all
            // collects.
            const auto used = engine_detail::cross_matrix_sum(x, shape, cfg.step, cfg.nan_omit, 1, s.xy.data());
            s.counts.assign(C, static_cast<std::int64_t>(used));
            break;
        }
    }
    return s;
}

// Counts must match exactly, while the sums may differ within the tolerance of T, the sample type,
// even though they are held as double. The first comparison that fails is the one returned.
template <class T>
::testing::AssertionResult same_sums(const sums& got, const sums& want) {
    if (got.counts != want.counts) return ::testing::AssertionFailure() << "segment counts differ";
    const std::vector<ld> xx(want.xx.begin(), want.xx.end()), yy(want.yy.begin(), want.yy.end());
    std::vector<cld> xy;
    for (const auto& v : want.xy) xy.emplace_back(v.real(), v.imag());
    // close_within takes the computed values as a bare pointer and cannot know their length, so
    // the sizes have to be compared before it is called.
    if (got.xx.size() != xx.size() || got.yy.size() != yy.size() || got.xy.size() != xy.size())
        return ::testing::AssertionFailure() << "sizes differ";
    auto r = close_within(got.xx.data(), xx, tolerance<T>());
    if (r) r = close_within(got.yy.data(), yy, tolerance<T>());
    if (r) r = close_within(got.xy.data(), xy, tolerance<T>());
    return r;
}

// Cuts [0, n) into pieces: single samples, pieces shorter than a segment, about a buffer, and
// longer than the buffer, in random order.
std::vector<std::size_t> random_edges(std::size_t n, std::size_t nperseg, std::size_t capacity, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(0, 5);
    // The list starts at 0 and ends at n, so neighbouring edges cover [0, n) with no hole and no
    // overlap. For n = 0 it is just {0}, which push_pieces treats as no piece at all.
    std::vector<std::size_t> edges{0};
    while (edges.back() < n) {
        std::size_t len = 1;
        // Draws 4 and 5 both fall to the default, so about a third of the pieces are 1 to 3 *
        // nperseg samples long.
        switch (pick(gen)) {
            case 0: len = 1; break;
            case 1: len = 1 + gen() % nperseg; break;
            case 2: len = capacity - 1 + gen() % 3; break;  // just shorter, equal, just longer
            // Gives capacity + 1 to 3 * capacity samples, so such a piece does not fit the buffer
            // even when that is empty.
            case 3: len = capacity + 1 + gen() % (2 * capacity); break;
            default: len = 1 + gen() % (3 * nperseg); break;
        }
        // The last piece is cut short at n: with n = 200, a last edge of 190 and a drawn length of
        // 20, the new edge is 200 and the loop ends.
        edges.push_back(std::min(n, edges.back() + len));
    }
    return edges;
}

// Pieces [edges[k], edges[k + 1]) for k in [first, last); `append`: each offered to try_append
// first, as the bindings do, and pushed only when it declines.
template <class T>
void push_pieces(running_estimator<T>& est, const signal_store<T>& x, const as_is_t<signal_store<T>>* y,
                 const std::vector<std::size_t>& edges, std::size_t first = 0, std::size_t last = SIZE_MAX,
                 bool append = false) {
    // The test is written as k + 1 < size because size - 1 would wrap round for an empty list.
    // first and last count pieces, not samples, so two calls that meet at the same index push each
    // piece once.
    for (std::size_t k = first; k + 1 < edges.size() && k < last; ++k) {
        const auto xs = x.piece(edges[k], edges[k + 1]);
        if (y) {
            const auto ys = y->piece(edges[k], edges[k + 1]);
            // The same piece goes to push after try_append declines, so a declined call must not
            // have stored part of it, or those samples would count twice. With append false,
            // try_append is not called.
            if (!(append && est.try_append(xs, &ys))) est.push(xs, &ys);
        } else {
            if (!(append && est.try_append(xs, nullptr))) est.push(xs, nullptr);
        }
    }
}

// The rows of run_cases fill these fields by position. Swapping two neighbours of the same type,
// such as nfft and step, still compiles but changes what the cases test.
struct run_case {
    estimate_kind kind;
    std::size_t channels, nperseg, nfft, step;
    detrend_kind detrend;
    bool smallest_buffer, column_major;
    std::size_t workers;
};

// Overlapping, adjacent and gapped segments (a hop longer than a segment), padding, odd
// lengths, one-sample segments, the smallest buffer and the estimator's own.
const run_case run_cases[] = {
    {estimate_kind::power, 2, 16, 16, 8, detrend_kind::constant, true, false, 1},
    {estimate_kind::power, 3, 7, 12, 3, detrend_kind::linear, true, true, 3},
    {estimate_kind::power, 1, 8, 8, 13, detrend_kind::none, true, false, 1},
    {estimate_kind::power, 2, 5, 5, 21, detrend_kind::linear, true, true, 2},
    {estimate_kind::power, 2, 1, 1, 1, detrend_kind::none, true, false, 1},
    {estimate_kind::power, 2, 32, 32, 16, detrend_kind::constant, false, false, 4},
    {estimate_kind::cross, 2, 16, 20, 4, detrend_kind::constant, true, false, 1},
    {estimate_kind::cross, 1, 9, 9, 11, detrend_kind::linear, true, true, 2},
    {estimate_kind::cross, 3, 12, 12, 12, detrend_kind::none, false, false, 3},
    {estimate_kind::matrix, 3, 16, 16, 8, detrend_kind::constant, true, false, 1},
    {estimate_kind::matrix, 4, 10, 14, 15, detrend_kind::linear, true, true, 2},
    {estimate_kind::matrix, 2, 16, 16, 4, detrend_kind::none, false, false, 1},
};

running_config config_of(const run_case& c, average_kind average = average_kind::mean) {
    running_config cfg;
    cfg.kind = c.kind;
    cfg.channels = c.channels;
    cfg.nperseg = c.nperseg;
    cfg.nfft = c.nfft;
    cfg.step = c.step;
    cfg.detrend = c.detrend;
    cfg.average = average;
    cfg.workers = c.workers;
    // For nperseg 16 and step 8 the smallest buffer is 40 samples. A capacity of 0 leaves the
    // choice to the estimator, so the tests read the real value back from est.config().
    cfg.capacity = c.smallest_buffer ? 2 * c.nperseg + c.step : 0;
    return cfg;
}

std::string name_of(const run_case& c) {
    return ::testing::PrintToString(int(c.kind)) + " C" + std::to_string(c.channels) + " nperseg " +
           std::to_string(c.nperseg) + " nfft " + std::to_string(c.nfft) + " step " + std::to_string(c.step);
}

// The fixture has no state; it only carries the sample type, and each typed test below runs once
// for each type in Precisions.
template <class T>
class RunningEstimator : public ::testing::Test {};
TYPED_TEST_SUITE(RunningEstimator, Precisions);

TYPED_TEST(RunningEstimator, PushesOfAnyLengthGiveTheOneShotSums) {
    using T = TypeParam;
    for (const auto& c : run_cases) {
        SCOPED_TRACE(name_of(c));
        const auto cfg = config_of(c);
        const auto w = window<T>(c.nperseg);
        running_estimator<T> est(w.data(), cfg);
        const std::size_t cap = est.config().capacity;
        if (c.smallest_buffer) {
            EXPECT_EQ(cap, 2 * c.nperseg + c.step);
        }
        // The signal is longer than the buffer in both cases, so the buffer has to be emptied and
        // reused along the way. For nperseg 16 and step 8, 4 * 40 + 3 = 163, so 200 is taken.
        const std::size_t n = c.smallest_buffer ? std::max<std::size_t>(4 * cap + 3, 200) : 2 * cap + 3 * c.nperseg;
        const auto x = make_signal<T>(c.channels, n, c.column_major, 1);
        // y has the opposite layout to x, so a cross estimate must follow the strides of each
        // signal separately. It is built for every kind but handed over for cross only.
        const auto y = make_signal<T>(c.channels, n, !c.column_major, 2);
        const bool cross = c.kind == estimate_kind::cross;
        for (unsigned seed : {1u, 2u, 3u}) {
            // One estimator serves all seeds, so anything that reset() leaves behind would spoil
            // the sums of the next round.
            est.reset();
            // Seed 1 uses push alone; seeds 2 and 3 offer each piece to try_append first, so both
            // ways in are held to the same sums.
            push_pieces(est, x, cross ? &y : nullptr, random_edges(n, c.nperseg, cap, seed), 0, SIZE_MAX, seed != 1);
            const auto yw = y.whole();
            EXPECT_TRUE(same_sums<T>(read_all(est), one_shot(cfg, w, x.whole(), cross ? &yw : nullptr)))
                << "seed " << seed;
        }
        // Every prefix: one sample at a time, read after each (reading sums what is held).
        est.reset();
        // Long enough for several segments: nperseg 16 and step 8 give 65 samples and 7 segments.
        // The first nperseg - 1 prefixes hold no whole segment, and both sides must agree on that
        // as well.
        const std::size_t m = std::min<std::size_t>(n, 3 * c.nperseg + 2 * c.step + 1);
        for (std::size_t j = 0; j < m; ++j) {
            push_pieces(est, x, cross ? &y : nullptr, {j, j + 1});
            // Reading after each sample also checks that a read does not disturb the samples held
            // for later segments; otherwise the following prefixes would differ.
            const auto got = read_all(est);
            const auto yj = y.piece(0, j + 1);
            const auto want = one_shot(cfg, w, x.piece(0, j + 1), cross ? &yj : nullptr);
            ASSERT_TRUE(same_sums<T>(got, want)) << "after " << j + 1 << " samples";
        }
    }
}

// Columns of K segments: each column taken equals the one-shot sums of its own samples, and
// has the same bits whatever the pushes were (its segments summed in order from zero).
TYPED_TEST(RunningEstimator, ColumnsOfKSegmentsAreTheOneShotSumsOfTheirSamples) {
    using T = TypeParam;
    for (const auto& c : run_cases) {
        // the smallest buffers: pushes longer than the buffer are among the random pieces
        if (c.kind == estimate_kind::matrix || !c.smallest_buffer) continue;
        for (std::size_t K : {std::size_t{1}, std::size_t{3}}) {
            SCOPED_TRACE(name_of(c) + " K " + std::to_string(K));
            auto cfg = config_of(c);
            cfg.column_segments = K;
            const auto w = window<T>(c.nperseg);
            running_estimator<T> est(w.data(), cfg);
            const std::size_t cap = est.config().capacity;
            const std::size_t n = std::max<std::size_t>(4 * cap + 3, 200);
            const auto x = make_signal<T>(c.channels, n, c.column_major, 1);
            const auto y = make_signal<T>(c.channels, n, !c.column_major, 2);
            const bool cross = c.kind == estimate_kind::cross;
            // Kept outside the seed loop, since the columns of the second cutting are compared
            // with those of the first.
            std::vector<double> first_xx;
            for (unsigned seed : {1u, 2u}) {
                est.reset();
                engine_detail::running_columns all;
                const auto edges = random_edges(n, c.nperseg, cap, seed);
                for (std::size_t k = 0; k + 1 < edges.size(); ++k) {
                    push_pieces(est, x, cross ? &y : nullptr, edges, k, k + 1);
                    // Each take returns the columns completed since the last one, so joining the
                    // takes in order gives the columns of the whole signal. If a column were
                    // returned twice or lost, the total count below would be wrong.
                    auto got = est.take_columns();
                    all.count += got.count;
                    all.xx.insert(all.xx.end(), got.xx.begin(), got.xx.end());
                    all.yy.insert(all.yy.end(), got.yy.begin(), got.yy.end());
                    all.xy.insert(all.xy.end(), got.xy.begin(), got.xy.end());
                    all.counts.insert(all.counts.end(), got.counts.begin(), got.counts.end());
                }
                const std::size_t nseg = engine_detail::count_segments(n, c.nperseg, c.step);
                // Only full columns are handed out, and the rest stays as the fill of the open
                // one. With nperseg 7, step 3 and n = 200 there are 65 segments, so K = 3 gives 21
                // columns and a fill of 2.
                ASSERT_EQ(all.count, nseg / K);
                EXPECT_EQ(est.column_fill(), nseg % K);
                const std::size_t C = c.channels, nb = est.nbins();
                for (std::size_t q = 0; q < all.count; ++q) {
                    // Column q holds segments q * K to q * K + K - 1, and its samples end where
                    // the last of them ends. For K = 3, step 8 and nperseg 16, column 1 has
                    // segments starting at 24, 32 and 40, so a = 24 and b = 56.
                    const std::size_t a = q * K * c.step, b = a + (K - 1) * c.step + c.nperseg;
                    const auto yq = y.piece(a, b);
                    const auto want = one_shot(cfg, w, x.piece(a, b), cross ? &yq : nullptr);
                    // column q's rows of the arrays its kind has
                    auto rows = [&](const auto& v, std::size_t width) {
                        using V = std::decay_t<decltype(v)>;
                        // An array the kind does not have stays empty and is not sliced, so its
                        // size agrees with the one from one_shot.
                        return v.empty() ? V() : V(v.begin() + q * width, v.begin() + (q + 1) * width);
                    };
                    sums got{rows(all.xx, C * nb), rows(all.yy, C * nb), rows(all.xy, C * nb), rows(all.counts, C)};
                    ASSERT_TRUE(same_sums<T>(got, want)) << "seed " << seed << " column " << q;
                }
                // Compared with exact equality, because a floating-point sum depends on the order
                // of its additions and a tolerance would hide a different order. Seed 1 must stay
                // first in the list, as it supplies the reference.
                if (seed == 1) first_xx = all.xx;
                else EXPECT_EQ(all.xx, first_xx) << "the bits of a column depend on the pushes";
            }
        }
    }
}

// Sums made without a clearing pass still start at zero where the memory held other values
// before (a block freed and handed out again, small or large).
TEST(ZeroedVector, StartsAtZeroOnReusedMemory) {
    // The two sizes are 1600 bytes and 16 MiB, which allocators commonly serve in different ways.
    for (std::size_t n : {std::size_t{100}, std::size_t{1} << 20}) {
        {
            // The inner block frees this vector before the next one is made, which lets the
            // allocator hand the same memory out again with the old values still in it.
            engine_detail::zeroed_vector<std::complex<double>> dirty(n);
            std::fill(dirty.begin(), dirty.end(), std::complex<double>(1.5, -2.5));
        }
        const engine_detail::zeroed_vector<std::complex<double>> fresh(n);
        for (const auto& v : fresh) ASSERT_EQ(v, std::complex<double>(0.0, 0.0));
    }
}

// take_matrix hands over what read gives and leaves the estimator as reset() does: samples
// held before it are forgotten, and the next pushes sum from nothing. Other kinds refuse it.
TYPED_TEST(RunningEstimator, TakenMatrixIsTheReadOneAndLeavesTheEstimatorEmpty) {
    using T = TypeParam;
    for (const auto& c : run_cases) {
        SCOPED_TRACE(name_of(c));
        const auto cfg = config_of(c);
        const auto w = window<T>(c.nperseg);
        running_estimator<T> est(w.data(), cfg);
        engine_detail::zeroed_vector<std::complex<double>> taken;
        // Reads taken when it is called, so it shows the latest take. The counts are copied from
        // the expected side, because the count is checked on its own through the return value of
        // take_matrix.
        const auto as_sums = [&](const sums& want) {
            return sums{{}, {}, std::vector<std::complex<double>>(taken.begin(), taken.end()), want.counts};
        };
        if (c.kind != estimate_kind::matrix) {
            EXPECT_THROW(est.take_matrix(taken), std::invalid_argument);
            continue;
        }
        const std::size_t n = 5 * c.nperseg + 3;
        const auto x = make_signal<T>(c.channels, n, c.column_major, 1);
        const auto want = one_shot(cfg, w, x.whole(), nullptr);
        // Two pieces, so the matrix is built up over more than one push before it is taken.
        push_pieces(est, x, nullptr, {0, n / 3, n});
        EXPECT_EQ(est.take_matrix(taken), want.counts[0]);
        EXPECT_TRUE(same_sums<T>(as_sums(want), want));
        EXPECT_EQ(est.held(), 0u);
        EXPECT_EQ(est.total_count(), 0);
        // a tail held at the take is not joined to what follows
        push_pieces(est, x, nullptr, {0, n});
        EXPECT_TRUE(same_sums<T>(read_all(est), want));
        // Empties the estimator again, so the push that follows starts from nothing.
        est.take_matrix(taken);
        push_pieces(est, x, nullptr, {0, n});
        // taken still holds the matrix of the previous take here; if the new one were added to it
        // and did not replace it, the values would be doubled.
        EXPECT_EQ(est.take_matrix(taken), want.counts[0]);
        EXPECT_TRUE(same_sums<T>(as_sums(want), want));
    }
}

// Under nan_omit the segments that hold a non-finite sample are left out of their channel (of
// every channel for the matrix), as the one-shot sums leave them out.
TYPED_TEST(RunningEstimator, OmittedSegmentsAsTheOneShotSumsOmitThem) {
    using T = TypeParam;
    for (const auto& c : run_cases) {
        if (c.nperseg < 2) continue;
        SCOPED_TRACE(name_of(c));
        auto cfg = config_of(c);
        cfg.nan_omit = true;
        const auto w = window<T>(c.nperseg);
        const bool cross = c.kind == estimate_kind::cross;
        auto x = make_signal<T>(c.channels, 500, c.column_major, 20);
        auto y = make_signal<T>(c.channels, 500, !c.column_major, 21);
        // Both kinds of non-finite value are planted. With nperseg 16 and step 8, sample 37 lies
        // in the segments starting at 24 and 32, so channel 0 loses two. With nperseg 8 and step
        // 13 it falls in the gap between 34 and 38, and no segment may be dropped for it.
        x.at(0, 37) = std::numeric_limits<T>::quiet_NaN();
        x.at(c.channels - 1, 301) = std::numeric_limits<T>::infinity();
        y.at(0, 420) = std::numeric_limits<T>::quiet_NaN();
        running_estimator<T> est(w.data(), cfg);
        push_pieces(est, x, cross ? &y : nullptr, random_edges(500, c.nperseg, est.config().capacity, 22));
        const auto yw = y.whole();
        const auto want = one_shot(cfg, w, x.whole(), cross ? &yw : nullptr);
        const auto got = read_all(est);
        // same_sums checks the counts too but reports only that they differ; this line prints the
        // values.
        EXPECT_EQ(got.counts, want.counts);
        EXPECT_TRUE(same_sums<T>(got, want));
    }
}

// Pushes that end inside the gap between two segments, and one push far longer than the gap.
TYPED_TEST(RunningEstimator, HopsLongerThanASegmentSkipTheGapAcrossPushes) {
    using T = TypeParam;
    running_config cfg;
    cfg.nperseg = 6;
    cfg.nfft = 8;
    cfg.step = 17;
    cfg.channels = 2;
    cfg.capacity = 2 * 6 + 17;
    const auto w = window<T>(cfg.nperseg);
    const auto x = make_signal<T>(2, 1000, false, 3);
    // With these settings the segments cover samples 0 to 5, 17 to 22, 34 to 39 and so on. An
    // estimator has to remember between pushes how much of a gap is still to be skipped, or the
    // next segment would start at the wrong sample.
    const std::vector<std::size_t> cuts[] = {
        {0, 6, 7, 17, 22, 23, 40, 1000},         // ends at a segment's end, inside gaps, at a start
        {0, 3, 3 + 29, 3 + 29 + 30, 500, 1000},  // pushes just longer than the buffer from inside a segment
        {0, 10, 1000},                            // one push after the gap began
    };
    for (const auto& edges : cuts) {
        running_estimator<T> est(w.data(), cfg);
        push_pieces(est, x, nullptr, edges);
        EXPECT_TRUE(same_sums<T>(read_all(est), one_shot(cfg, w, x.whole(), nullptr)));
        // the next segment starts at 17 * 59 = 1003: three samples to skip, then six held
        EXPECT_EQ(est.held(), 0u);
    }
}

TYPED_TEST(RunningEstimator, MergedStretchesEqualTheWhole) {
    using T = TypeParam;
    for (const auto& c : run_cases) {
        SCOPED_TRACE(name_of(c));
        for (auto average : {average_kind::mean, average_kind::max, average_kind::median}) {
            // The holds and the median are run for the power kind only; cross and matrix are
            // merged as means.
            if (average != average_kind::mean && c.kind != estimate_kind::power) continue;
            const auto cfg = config_of(c, average);
            const auto w = window<T>(c.nperseg);
            const bool cross = c.kind == estimate_kind::cross;
            const auto x = make_signal<T>(c.channels, 600, c.column_major, 4);
            const auto y = make_signal<T>(c.channels, 600, !c.column_major, 5);
            running_estimator<T> a(w.data(), cfg), b(w.data(), cfg), whole(w.data(), cfg);
            // a: segments 0..k-1, ending anywhere before segment k's end; b: from segment k's start
            const std::size_t k = 7, end_a = (k - 1) * c.step + c.nperseg + (c.step - 1) / 2;
            // With step 8 and nperseg 16, a gets samples 0 to 66: enough for segments 0 to 6, but
            // short of the 72 that segment 7 needs. b starts at 56, so samples 56 to 66 reach
            // both, and the unfinished tail of a must not be counted in the merged result.
            push_pieces(a, x, cross ? &y : nullptr, random_edges(end_a, c.nperseg, a.config().capacity, 6));
            std::vector<std::size_t> edges_b = random_edges(600 - k * c.step, c.nperseg, b.config().capacity, 7);
            // The edges were drawn from 0, and this moves them to where segment k starts in the
            // full signal.
            for (auto& e : edges_b) e += k * c.step;
            push_pieces(b, x, cross ? &y : nullptr, edges_b, 0, edges_b.size() / 2);
            // The merge comes in the middle of b's stretch. a must take over the samples b still
            // holds as well as its results, because the pushes that follow continue where b
            // stopped.
            a.merge(b);
            push_pieces(a, x, cross ? &y : nullptr, edges_b, edges_b.size() / 2);
            push_pieces(whole, x, cross ? &y : nullptr, {0, 600});
            const auto got = read_all(a), want = read_all(whole);
            EXPECT_TRUE(same_sums<T>(got, want)) << "average " << int(average);
        }
    }
}

TYPED_TEST(RunningEstimator, SavedAndRestoredGoesOnAsIfNeverStopped) {
    using T = TypeParam;
    for (const auto& c : run_cases) {
        SCOPED_TRACE(name_of(c));
        for (auto average : {average_kind::mean, average_kind::exponential, average_kind::median}) {
            if (average != average_kind::mean && c.kind == estimate_kind::matrix) continue;
            auto cfg = config_of(c, average);
            cfg.tau = 3;
            const auto w = window<T>(c.nperseg);
            const bool cross = c.kind == estimate_kind::cross;
            const auto x = make_signal<T>(c.channels, 500, c.column_major, 8);
            const auto y = make_signal<T>(c.channels, 500, !c.column_major, 9);
            running_estimator<T> plain(w.data(), cfg), stopped(w.data(), cfg), restored(w.data(), cfg);
            const auto edges = random_edges(500, c.nperseg, plain.config().capacity, 10);
            push_pieces(plain, x, cross ? &y : nullptr, edges);
            push_pieces(stopped, x, cross ? &y : nullptr, edges, 0, edges.size() / 2);
            push_pieces(restored, x, cross ? &y : nullptr, {0, 3});  // overwritten by the restore
            // The state is taken between two pushes, in general with an unfinished segment held,
            // and the remaining pieces go to the restored estimator only.
            restored.restore(stopped.save());
            push_pieces(restored, x, cross ? &y : nullptr, edges, edges.size() / 2);
            const auto got = read_all(restored), want = read_all(plain);
            // Both estimators see the same pieces in the same order, so the results must be equal
            // to the last bit and no tolerance is allowed.
            EXPECT_EQ(got.counts, want.counts);
            EXPECT_EQ(got.xx, want.xx);
            EXPECT_EQ(got.yy, want.yy);
            EXPECT_EQ(got.xy, want.xy);
        }
    }
}

// Every segment's own sums, from the one-shot kernel over that segment alone.
template <class T>
std::vector<sums> segment_sums(const running_config& cfg, const std::vector<T>& w, const signal_store<T>& x,
                               const as_is_t<signal_store<T>>* y) {
    std::vector<sums> out;
    const std::size_t nseg = engine_detail::count_segments(x.length, cfg.nperseg, cfg.step);
    for (std::size_t s = 0; s < nseg; ++s) {
        const auto xs = x.piece(s * cfg.step, s * cfg.step + cfg.nperseg);
        if (y) {
            const auto ys = y->piece(s * cfg.step, s * cfg.step + cfg.nperseg);
            out.push_back(one_shot(cfg, w, xs, &ys));
        } else {
            out.push_back(one_shot(cfg, w, xs, nullptr));
        }
    }
    return out;
}

TYPED_TEST(RunningEstimator, HoldsAndExponentialAgainstALoopOverSegments) {
    using T = TypeParam;
    for (const auto& c : run_cases) {
        if (c.kind == estimate_kind::matrix) continue;
        SCOPED_TRACE(name_of(c));
        const bool cross = c.kind == estimate_kind::cross;
        const auto x = make_signal<T>(c.channels, 400, c.column_major, 11);
        const auto y = make_signal<T>(c.channels, 400, !c.column_major, 12);
        const auto w = window<T>(c.nperseg);
        const auto rows = segment_sums(config_of(c), w, x, cross ? &y : nullptr);
        for (auto average : {average_kind::exponential, average_kind::max, average_kind::min}) {
            if (cross && average != average_kind::exponential) continue;
            // With tau 1 the weight is 1 at each step and the result is the last segment; with 1e6
            // it stays 1 / n for these short signals and gives the plain mean. With 2.5 it is 1/2
            // for the second segment and 0.4 from the third on.
            for (double tau : {1.0, 2.5, 1e6}) {
                // The holds do not use tau, so they run for one value only.
                if (average != average_kind::exponential && tau != 1.0) continue;
                auto cfg = config_of(c, average);
                cfg.tau = tau;
                running_estimator<T> est(w.data(), cfg);
                push_pieces(est, x, cross ? &y : nullptr, random_edges(400, c.nperseg, est.config().capacity, 13));
                // The first segment is taken as it is, so the loop starts with the second, n = 2.
                sums want = rows[0];
                for (std::size_t n = 2; n <= rows.size(); ++n) {
                    const sums& r = rows[n - 1];
                    const double a = std::max(1.0 / double(n), 1.0 / tau);
                    for (std::size_t k = 0; k < want.xx.size(); ++k) {
                        if (average == average_kind::max) want.xx[k] = std::max(want.xx[k], r.xx[k]);
                        if (average == average_kind::min) want.xx[k] = std::min(want.xx[k], r.xx[k]);
                        if (average == average_kind::exponential) want.xx[k] += a * (r.xx[k] - want.xx[k]);
                    }
                    // yy and xy have values only for the cross kind, which runs here with the
                    // exponential average alone, so no test of the mode is needed.
                    for (std::size_t k = 0; k < want.yy.size(); ++k) want.yy[k] += a * (r.yy[k] - want.yy[k]);
                    for (std::size_t k = 0; k < want.xy.size(); ++k) want.xy[k] += a * (r.xy[k] - want.xy[k]);
                }
                // per channel, the segments seen
                want.counts.assign(c.channels, std::int64_t(rows.size()));
                EXPECT_TRUE(same_sums<T>(read_all(est), want)) << "average " << int(average) << " tau " << tau;
            }
        }
    }
}

// numpy's median: the middle value, or the mean of the two middle values of an even count.
double sorted_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

TYPED_TEST(RunningEstimator, MedianAgainstSorting) {
    using T = TypeParam;
    for (const auto& c : run_cases) {
        if (c.kind == estimate_kind::matrix) continue;
        SCOPED_TRACE(name_of(c));
        const bool cross = c.kind == estimate_kind::cross;
        // One more step of samples adds exactly one segment and so flips the parity: with nperseg
        // 16 and step 8, 300 samples give 36 segments and 308 give 37. Both branches of
        // sorted_median are used.
        for (std::size_t n : {std::size_t(300), std::size_t(300) + c.step}) {  // an odd and an even count, or so
            const auto x = make_signal<T>(c.channels, n, c.column_major, 14);
            const auto y = make_signal<T>(c.channels, n, !c.column_major, 15);
            const auto w = window<T>(c.nperseg);
            const auto rows = segment_sums(config_of(c), w, x, cross ? &y : nullptr);
            running_estimator<T> est(w.data(), config_of(c, average_kind::median));
            push_pieces(est, x, cross ? &y : nullptr, random_edges(n, c.nperseg, est.config().capacity, 16));
            sums want = rows[0];
            // Collects one number from each segment, chosen by get, and returns their median; it
            // is called once for each bin of each channel.
            auto median_of = [&](auto get) {
                std::vector<double> v;
                for (const auto& r : rows) v.push_back(get(r));
                return sorted_median(v);
            };
            for (std::size_t k = 0; k < want.xx.size(); ++k) want.xx[k] = median_of([&](const sums& r) { return r.xx[k]; });
            for (std::size_t k = 0; k < want.yy.size(); ++k) want.yy[k] = median_of([&](const sums& r) { return r.yy[k]; });
            // The real and imaginary parts get separate medians, so the result need not be the
            // value of one segment: 1+9i, 2+1i and 3+5i give 2+5i.
            for (std::size_t k = 0; k < want.xy.size(); ++k)
                want.xy[k] = {median_of([&](const sums& r) { return r.xy[k].real(); }),
                              median_of([&](const sums& r) { return r.xy[k].imag(); })};
            want.counts.assign(c.channels, std::int64_t(rows.size()));
            EXPECT_TRUE(same_sums<T>(read_all(est), want)) << rows.size() << " segments";
        }
    }
}

TYPED_TEST(RunningEstimator, RefusesWhatItCannotDo) {
    using T = TypeParam;
    const auto w = window<T>(8);
    running_config cfg;
    cfg.nperseg = 8;
    cfg.nfft = 8;
    cfg.step = 4;
    // Each call changes a copy of the valid cfg, so a refusal can only come from the setting named
    // in the lambda.
    auto with = [&](auto change) {
        running_config c = cfg;
        change(c);
        return c;
    };
    // A transform of 7 points cannot hold a segment of 8 samples.
    EXPECT_THROW(running_estimator<T>(w.data(), with([](running_config& c) { c.nfft = 7; })), std::invalid_argument);
    EXPECT_THROW(running_estimator<T>(w.data(), with([](running_config& c) { c.step = 0; })), std::invalid_argument);
    EXPECT_THROW(running_estimator<T>(w.data(), with([](running_config& c) { c.channels = 0; })), std::invalid_argument);
    EXPECT_THROW(running_estimator<T>(w.data(), with([](running_config& c) {
                     c.kind = estimate_kind::cross;
                     c.average = average_kind::max;
                 })),
                 std::invalid_argument);
    EXPECT_THROW(running_estimator<T>(w.data(), with([](running_config& c) {
                     c.kind = estimate_kind::matrix;
                     c.average = average_kind::median;
                 })),
                 std::invalid_argument);
    // A tau of 0.5 would mean a weight of 1 / tau = 2, which steps past the new value and does not
    // average.
    EXPECT_THROW(running_estimator<T>(w.data(), with([](running_config& c) {
                     c.average = average_kind::exponential;
                     c.tau = 0.5;
                 })),
                 std::invalid_argument);

    const auto x = make_signal<T>(1, 100, false, 17);
    running_estimator<T> a(w.data(), cfg), other(w.data(), with([](running_config& c) { c.step = 3; }));
    a.push(x.whole(), nullptr);
    // Taken before the refused merges and restores, and compared at the end: a call that throws
    // must leave the estimator as it was.
    const auto before = read_all(a);
    EXPECT_THROW(a.merge(other), std::invalid_argument);
    // Merging with itself is refused too, although the configurations are equal.
    EXPECT_THROW(a.merge(a), std::invalid_argument);
    auto exp_cfg = with([](running_config& c) { c.average = average_kind::exponential; });
    running_estimator<T> e1(w.data(), exp_cfg), e2(w.data(), exp_cfg);
    // Exponential averages are refused even with equal settings and no samples pushed.
    EXPECT_THROW(e1.merge(e2), std::invalid_argument);
    // Each broken state starts from a fresh save and is wrong in one point: first an array one
    // value short, then more held samples than the buffer has room for.
    auto bad = a.save();
    bad.xx.pop_back();
    EXPECT_THROW(a.restore(bad), std::invalid_argument);
    bad = a.save();
    bad.held_count = a.config().capacity + 1;
    EXPECT_THROW(a.restore(bad), std::invalid_argument);
    const auto after = read_all(a);
    EXPECT_EQ(after.xx, before.xx);
    EXPECT_EQ(after.counts, before.counts);

    // the median's store beyond its limit: a clear refusal
    auto median_cfg = with([](running_config& c) {
        c.average = average_kind::median;
        c.median_limit = 5 * 5 * sizeof(double);  // five segments of five bins
    });
    running_estimator<T> m(w.data(), median_cfg);
    // 24 samples with nperseg 8 and step 4 give segments starting at 0, 4, 8, 12 and 16, which
    // fill the limit exactly and must still be accepted.
    m.push(x.piece(0, 8 + 4 * 4), nullptr);
    EXPECT_EQ(m.total_count(), 5);
    // Four more samples complete a sixth segment. Both calls are in the block because push may
    // just hold the samples until flush sums them, so the error may come from either.
    EXPECT_THROW(
        {
            m.push(x.piece(24, 28), nullptr);
            m.flush();
        },
        std::length_error);
}

// A reader beside a pushing thread sees the sums of the first n segments with their count n,
// the same n in every channel, never going back (under TSan: no race on the state).
TYPED_TEST(RunningEstimator, AReaderThreadSeesWholeSegmentsOnly) {
    using T = TypeParam;
    running_config cfg;
    cfg.channels = 2;
    cfg.nperseg = 16;
    cfg.nfft = 16;
    cfg.step = 8;
    cfg.capacity = 2 * 16 + 8 * 3;
    const auto w = window<T>(cfg.nperseg);
    // 2408 samples with nperseg 16 and step 8 make exactly 300 segments.
    const auto x = make_signal<T>(2, 8 * 300 + 8, false, 18);
    const auto rows = segment_sums(cfg, w, x, nullptr);
    // prefix[n]: the sums of segments 0..n-1
    std::vector<std::vector<ld>> prefix(rows.size() + 1, std::vector<ld>(rows[0].xx.size(), 0));
    // prefix[0] stays all zero and serves reads that come before the first segment is summed.
    for (std::size_t n = 1; n <= rows.size(); ++n)
        for (std::size_t k = 0; k < prefix[n].size(); ++k) prefix[n][k] = prefix[n - 1][k] + ld(rows[n - 1].xx[k]);
    running_estimator<T> est(w.data(), cfg);
    const auto edges = random_edges(x.length, cfg.nperseg, cfg.capacity, 19);
    std::atomic<bool> done{false};
    // The thread works on the locals by reference, so it has to be joined before they go out of
    // scope.
    std::thread pusher([&] {
        push_pieces(est, x, nullptr, edges, 0, SIZE_MAX, true);
        done = true;
    });
    std::int64_t last = 0;
    std::size_t reads = 0, bad = 0;
    while (true) {
        // The flag must be loaded before the read. If it is set, all pushes are over and the read
        // that follows covers the whole signal; loaded after the read, it could end the loop on a
        // result that is still short, and the last check would fail.
        const bool finished = done;
        const auto s = read_all(est);
        ++reads;
        // The order of the tests matters: last starts at 0, so a negative count is caught before
        // it could index prefix. Failures are counted and not asserted, because an ASSERT would
        // return while the thread is still joinable, and its destructor would end the program.
        if (s.counts[0] != s.counts[1] || s.counts[0] < last ||
            !close_within(s.xx.data(), prefix[std::size_t(s.counts[0])], tolerance<T>()))
            ++bad;
        last = s.counts[0];
        if (finished) break;
    }
    pusher.join();
    EXPECT_EQ(bad, 0u) << "of " << reads << " reads";
    EXPECT_EQ(last, std::int64_t(rows.size()));
}

}  // namespace
