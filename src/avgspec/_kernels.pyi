# Types of the nanobind module avgspec._kernels (compiled, so mypy and editors read them from
# here). Each kernel has one overload per sample type; the sums are float64 and complex128 in
# both. `x` and `window` are read only; `out*` are C-contiguous and accumulated into.

from typing import Any, overload

import numpy as np
import numpy.typing as npt

_F64 = npt.NDArray[np.float64]
_F32 = npt.NDArray[np.float32]
_C128 = npt.NDArray[np.complex128]
_Counts = npt.NDArray[np.int64]
_I64 = npt.NDArray[np.int64]

@overload
def psd_sum(x: _F64, window: _F64, step: int, nfft: int, detrend: int, nan_omit: bool,
            workers: int, out: _F64, planning: int = 0) -> _Counts:
    """Add |rfft(window * detrend(segment), nfft)|**2 of every segment of each channel of x to out.

    out: float64 (channels, nfft // 2 + 1), accumulated into. detrend: 0 none, 1 constant,
    2 linear. Under nan_omit a segment holding a non-finite sample is left out. Returns the
    number of segments summed per channel (int64). planning: 0 estimate, 1 measure, 2 patient.
    """
@overload
def psd_sum(x: _F32, window: _F32, step: int, nfft: int, detrend: int, nan_omit: bool,
            workers: int, out: _F64, planning: int = 0) -> _Counts: ...
@overload
def cross_sum(x: _F64, y: _F64, window: _F64, step: int, nfft: int, detrend: int,
              nan_omit: bool, workers: int, out_xy: _C128, out_xx: _F64 | None,
              out_yy: _F64 | None, planning: int = 0) -> _Counts:
    """Add conj(X) * Y of every segment pair of each channel of x and y to out_xy (complex128),
    and |X|**2, |Y|**2 to out_xx, out_yy unless None. Under nan_omit a segment is left out
    when x's or y's samples in it are not all finite. Returns the number of segments summed
    per channel (int64).
    """
@overload
def cross_sum(x: _F32, y: _F32, window: _F32, step: int, nfft: int, detrend: int,
              nan_omit: bool, workers: int, out_xy: _C128, out_xx: _F64 | None,
              out_yy: _F64 | None, planning: int = 0) -> _Counts: ...
@overload
def matrix_sum(x: _F64, window: _F64, step: int, nfft: int, detrend: int, nan_omit: bool,
               workers: int, out: _C128, planning: int = 0) -> int:
    """Add conj(X_i) * X_j of every segment to out[i, j] for every pair of channels of x, each
    channel transformed once per segment; the lower triangle is then made the exact conjugate
    of the upper one and the diagonal exactly real. out: complex128 (channels, channels,
    nfft // 2 + 1), Hermitian on entry, accumulated into. Under nan_omit a segment is left out
    when any channel holds a non-finite sample in it. Returns the number of segments summed.
    planning: 0 estimate, 1 measure, 2 patient.
    """
@overload
def matrix_sum(x: _F32, window: _F32, step: int, nfft: int, detrend: int, nan_omit: bool,
               workers: int, out: _C128, planning: int = 0) -> int: ...
@overload
def lpsd_sum(x: _F64, y: _F64 | None, lengths: _I64, bins: _F64, shifts: _F64, segments: _I64,
             coef: _F64, symmetric: bool, window_values: _F64 | None,
             window_offsets: _I64 | None, detrend: int, nan_omit: bool, workers: int,
             out_xx: _F64, out_yy: _F64 | None, out_xy: _C128 | None, counts: _I64,
             window_sums: _F64) -> None:
    """For every point p (segment length lengths[p], bin number bins[p], segment k starting at
    floor(k * shifts[p] + 0.5) for k < segments[p]) and every channel c of x (and y): the DFT
    at that bin of each detrended, windowed segment, summed as |X|**2 into out_xx[c, p] (and
    |Y|**2 into out_yy, conj(X) * Y into out_xy); counts[c, p] the segments summed (under
    nan_omit one holding a non-finite sample is left out). The window is the cosine sum of
    coef (periodic, or symmetric), or with coef empty point p's values
    window_values[offsets[p]:][:lengths[p]]. window_sums[p] receives sum(w), sum(w**2) and the
    window's products at the starts of segments 1 .. lags. detrend: 0 none, 1 constant,
    2 linear. Outputs are overwritten.
    """
@overload
def lpsd_sum(x: _F32, y: _F32 | None, lengths: _I64, bins: _F64, shifts: _F64, segments: _I64,
             coef: _F64, symmetric: bool, window_values: _F64 | None,
             window_offsets: _I64 | None, detrend: int, nan_omit: bool, workers: int,
             out_xx: _F64, out_yy: _F64 | None, out_xy: _C128 | None, counts: _I64,
             window_sums: _F64) -> None: ...
@overload
def lpsd_stretch_sum(x: _F64, y: _F64 | None, origin: int, total: int, lengths: _I64, bins: _F64,
                     shifts: _F64, segments: _I64, coef: _F64, symmetric: bool,
                     window_values: _F64 | None, window_offsets: _I64 | None, detrend: int,
                     nan_omit: bool, workers: int, out_xx: _F64, out_yy: _F64 | None,
                     out_xy: _C128 | None, counts: _I64, window_sums: _F64 | None,
                     table_sums: _F64 | None) -> tuple[_I64, _I64, _I64, _F64]:
    """lpsd_sum over the stretch x (and y) of samples [origin, origin + x.shape[1]) of a signal
    of total samples: a segment inside the stretch is summed as lpsd_sum sums it; one running
    over either end is returned open as (point, segment, covered, acc): its point and segment
    indices, the samples of it the stretch holds and its partial sums acc (open, channels, 4
    or 8 with y), to be added to the same segment's from the other stretches and closed by
    lpsd_close once covered is its length. window_sums as for lpsd_sum, and table_sums
    (points, 4) the table's sums lpsd_close needs, each filled unless None.
    """
@overload
def lpsd_stretch_sum(x: _F32, y: _F32 | None, origin: int, total: int, lengths: _I64, bins: _F64,
                     shifts: _F64, segments: _I64, coef: _F64, symmetric: bool,
                     window_values: _F64 | None, window_offsets: _I64 | None, detrend: int,
                     nan_omit: bool, workers: int, out_xx: _F64, out_yy: _F64 | None,
                     out_xy: _C128 | None, counts: _I64, window_sums: _F64 | None,
                     table_sums: _F64 | None) -> tuple[_I64, _I64, _I64, _F64]: ...
def lpsd_close(detrend: int, nan_omit: bool, point: _I64, acc: _F64, lengths: _I64,
               table_sums: _F64, out_xx: _F64, out_yy: _F64 | None, out_xy: _C128 | None,
               counts: _I64) -> None:
    """The open segments point[i] whose sums acc[i] (channels, 4 or 8) cover the whole
    segment: each finished as lpsd_sum finishes a segment and added to out_xx[c, point[i]]
    (out_yy, out_xy with sums of 8) and counts, which are not overwritten. table_sums as
    lpsd_stretch_sum gave.
    """
def import_wisdom(double_text: str, float_text: str) -> tuple[bool, bool]:
    """Add FFTW wisdom (text, float64 then float32) to the process's; per precision, whether
    FFTW read it."""
def export_wisdom() -> tuple[str, str]:
    """The process's FFTW wisdom as text, float64 then float32."""
def measured_plans() -> int:
    """How many plans so far ran trial transforms, wisdom not holding them."""
def instruction_set() -> str:
    """The instruction set the kernels' loops run with: baseline, avx2 or avx512."""
def prepare_plan(nfft: int, single: bool, planning: int) -> None:
    """Make and keep the plan of nfft points (float32 when single) that kernel calls with this
    planning code use."""
def pool_size() -> int:
    """Threads the kernels keep between calls in this process."""
def close_blas() -> None:
    """Wait for the kernel calls that may be in BLAS; park any that starts later (at exit)."""
def stop_pool() -> None:
    """Join the kept threads; later calls run on their callers alone."""
def scale_rows(rows: _F64, divisors: _F64, scale: float, first: int, last: int,
               pair: int) -> None:
    """rows[c] = rows[c] / divisors[c] * scale, then bins first .. last-1 doubled; in place.
    rows: float64 (C, n) C-contiguous (complex128 rows viewed as float64 with pair=2)."""

_Saved = tuple[npt.NDArray[Any], int, int, _F64, _F64, _C128, _Counts, list[_F64]]

class RunningEstimator64:
    """Welch sums over float64 samples pushed in blocks (see avgspec._running)."""
    def __init__(self, window: _F64, channels: int, nfft: int, step: int, detrend: int,
                 kind: int, average: int, tau: float, nan_omit: bool, workers: int,
                 planning: int = 0, capacity: int = 0, median_limit: int = ...,
                 auto_spectra: bool = True, columns: int = 0) -> None: ...
    def push(self, x: _F64, y: _F64 | None = None) -> None: ...
    def push_samples(self, x: _F64) -> None: ...
    def flush(self) -> None: ...
    def read(self) -> tuple[_F64 | None, _F64 | None, _C128 | None, _Counts]: ...
    def take_columns(self) -> tuple[_F64 | None, _F64 | None, _C128 | None, _Counts]: ...
    def take_matrix(self) -> tuple[_C128, int]: ...
    def reset(self) -> None: ...
    def merge(self, other: RunningEstimator64) -> None: ...
    def save(self) -> _Saved: ...
    def restore(self, held: npt.NDArray[Any], held_count: int, skip: int, xx: _F64, yy: _F64,
                xy: _C128, counts: _Counts, store: list[_F64]) -> None: ...
    @property
    def count(self) -> int: ...
    @property
    def held(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    @property
    def nbins(self) -> int: ...
    @property
    def column_fill(self) -> int: ...

class RunningEstimator32:
    """Welch sums over float32 samples pushed in blocks (sums in float64)."""
    def __init__(self, window: _F32, channels: int, nfft: int, step: int, detrend: int,
                 kind: int, average: int, tau: float, nan_omit: bool, workers: int,
                 planning: int = 0, capacity: int = 0, median_limit: int = ...,
                 auto_spectra: bool = True, columns: int = 0) -> None: ...
    def push(self, x: _F32, y: _F32 | None = None) -> None: ...
    def push_samples(self, x: _F32) -> None: ...
    def flush(self) -> None: ...
    def read(self) -> tuple[_F64 | None, _F64 | None, _C128 | None, _Counts]: ...
    def take_columns(self) -> tuple[_F64 | None, _F64 | None, _C128 | None, _Counts]: ...
    def take_matrix(self) -> tuple[_C128, int]: ...
    def reset(self) -> None: ...
    def merge(self, other: RunningEstimator32) -> None: ...
    def save(self) -> _Saved: ...
    def restore(self, held: npt.NDArray[Any], held_count: int, skip: int, xx: _F64, yy: _F64,
                xy: _C128, counts: _Counts, store: list[_F64]) -> None: ...
    @property
    def count(self) -> int: ...
    @property
    def held(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    @property
    def nbins(self) -> int: ...
    @property
    def column_fill(self) -> int: ...
@overload
def spectrogram_columns(x: _F64, window: _F64, step: int, nfft: int, detrend: int, average: int,
                        shift: int, order: int, kind: int, bin_scale: _F64, workers: int,
                        out: _F64, planning: int = 0) -> int:
    """Write one column per `average` consecutive segments of each channel of x into out
    (channels, columns, bins; any strides): kind 1 power (the segments' |X|**2 summed),
    2 magnitude |X| (average 1), each bin times bin_scale[k] (nfft // 2 + 1 factors).
    order: 0 one-sided, 1 two-sided, 2 centred; shift rotates the prepared segment left
    before its transform. Returns the number of columns. out is float32 for float32 x.
    """
@overload
def spectrogram_columns(x: _F32, window: _F32, step: int, nfft: int, detrend: int, average: int,
                        shift: int, order: int, kind: int, bin_scale: _F64, workers: int,
                        out: _F32, planning: int = 0) -> int: ...
@overload
def stft_columns(x: _F64, window: _F64, step: int, nfft: int, detrend: int, shift: int,
                 order: int, bin_scale: _F64, workers: int, out: _C128,
                 planning: int = 0) -> int:
    """Write the transform of every segment of each channel of x, bin k times bin_scale[k],
    into out (channels, columns, bins, complex; any strides). Returns the number of columns.
    """
@overload
def stft_columns(x: _F32, window: _F32, step: int, nfft: int, detrend: int, shift: int,
                 order: int, bin_scale: _F64, workers: int, out: npt.NDArray[np.complex64],
                 planning: int = 0) -> int: ...
@overload
def cross_columns(x: _F64, y: _F64, window: _F64, step: int, nfft: int, detrend: int,
                  average: int, shift: int, order: int, bin_scale: _F64, workers: int,
                  out_xy: _C128, out_xx: _F64 | None, out_yy: _F64 | None,
                  planning: int = 0) -> int:
    """Write one column per `average` consecutive segment pairs of each channel of x and y:
    the sum of conj(X) * Y into out_xy, of |X|**2 and |Y|**2 into out_xx and out_yy unless
    None, each bin times bin_scale[k]. Returns the number of columns.
    """
@overload
def cross_columns(x: _F32, y: _F32, window: _F32, step: int, nfft: int, detrend: int,
                  average: int, shift: int, order: int, bin_scale: _F64, workers: int,
                  out_xy: npt.NDArray[np.complex64], out_xx: _F32 | None,
                  out_yy: _F32 | None, planning: int = 0) -> int: ...
