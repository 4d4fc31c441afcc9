// Every fixed message of avgspec._kernels.
#ifndef AVGSPEC_KERNELS_MESSAGES_HPP
#define AVGSPEC_KERNELS_MESSAGES_HPP

namespace kernel_messages {

inline constexpr const char empty_window[] = "window must hold at least one sample";
inline constexpr const char short_nfft[] = "nfft must be at least the window's length";
inline constexpr const char large_nfft[] = "nfft is too large for the transform";
inline constexpr const char bad_step[] = "step must be at least 1";
inline constexpr const char bad_detrend[] = "detrend must be 0 (none), 1 (constant) or 2 (linear)";
inline constexpr const char bad_workers[] = "workers must be at least 1";
inline constexpr const char shape_mismatch[] = "x and y must have the same shape";
inline constexpr const char misaligned[] = "arrays must be aligned to their item size";
inline constexpr const char bad_planning[] = "planning must be 0 (estimate), 1 (measure) or 2 (patient)";
inline constexpr const char out_shape[] = "outputs must have the shape (channels, nfft // 2 + 1)";
inline constexpr const char bad_bins[] = "the bins to double must lie within the rows";
inline constexpr const char bad_channels[] = "channels must be at least 1";
inline constexpr const char bad_estimate_kind[] = "kind must be 0 (power), 1 (cross) or 2 (matrix)";
inline constexpr const char bad_average_mode[] = "average must be 0 (mean), 1 (exponential), 2 (max), 3 (min) or 4 (median)";
inline constexpr const char bad_capacity[] = "capacity and median_limit must not be negative";
inline constexpr const char bad_column_segments[] = "columns must not be negative (0: no columns)";
inline constexpr const char push_channels[] = "the block's channels differ from the estimator's";
inline constexpr const char push_forwards[] = "push_samples takes samples in memory order (a positive stride)";
inline constexpr const char push_inputs[] = "a cross estimate takes x and y, the others x alone";
inline constexpr const char lpsd_points[] = "lengths, bins, shifts and segments must hold one value per point";
inline constexpr const char lpsd_point_range[] =
    "every point needs a length and a segment count of at least 1, a finite bin and shift >= 0, and segments inside the signal";
inline constexpr const char lpsd_window[] = "give either up to 16 window coefficients or window values with one offset per point";
inline constexpr const char lpsd_strides[] = "x and y must have the same sample stride";
inline constexpr const char lpsd_window_range[] = "a point's window values run past the end of the values";
inline constexpr const char lpsd_stretch[] = "the stretch [origin, origin + length) must lie in the signal's total samples";
inline constexpr const char lpsd_close_shape[] =
    "acc must have the shape (entries, channels, 4, or 8 with y), point one index below the points per entry, table_sums (points, 4)";
inline constexpr const char lpsd_out_shape[] = "outputs must have the shape (channels, points); window_sums (points, 2 + lags); table_sums (points, 4)";
inline constexpr const char matrix_out_shape[] = "out must have the shape (channels, channels, nfft // 2 + 1)";
inline constexpr const char bad_order[] = "order must be 0 (one-sided), 1 (two-sided) or 2 (centred)";
inline constexpr const char bad_average[] = "average must be at least 1";
inline constexpr const char bad_shift[] = "shift must be at least 0 and less than nfft";
inline constexpr const char bin_scale_length[] = "bin_scale must hold nfft // 2 + 1 values";
inline constexpr const char columns_shape[] = "outputs must have the shape (channels, columns, bins)";
inline constexpr const char bad_kind[] = "kind must be 1 (power) or 2 (magnitude)";
inline constexpr const char bad_average_kind[] = "only power columns average segments";

}  // namespace kernel_messages

#endif
