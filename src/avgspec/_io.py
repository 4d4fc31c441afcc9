"""Signal files for the command-line tool: .npy, .wav and raw binary, read block by block."""

import mmap
import os
import sys
import warnings

import numpy as np


class InputError(Exception):
    """A problem with the user's input, reported as one line."""


class Source:
    """Samples of one file, memory-mapped where the format allows.

    `data` has shape (N,) or (N, channels); `rate` is the header's sample rate or None;
    `full_scale` is set for integer WAV samples, which are read as fractions of full scale.
    """

    def __init__(self, path, data, rate=None, full_scale=None, offset=0.0, unit=None):
        self.path = path
        self.data = data
        self.rate = rate
        self.full_scale = full_scale
        self.offset = offset
        self.unit = unit

    @property
    def length(self):
        return int(self.data.shape[0])

    @property
    def channels(self):
        return 1 if self.data.ndim == 1 else int(self.data.shape[1])

    def check_channel(self, channel):
        if not 0 <= channel < self.channels:
            allowed = "0" if self.channels == 1 else f"0 to {self.channels - 1}"
            s = "" if self.channels == 1 else "s"
            raise InputError(f"{self.path} has {self.channels} channel{s}: "
                             f"--channel must be {allowed}, not {channel}")

    def blocks(self, channel, size, dtype):
        """Yields the samples of one channel in blocks of at most `size`."""
        row = self.data.itemsize * self.channels
        for start in range(0, self.length, size):
            block = self.data[start:start + size]
            if self.data.ndim == 2:
                block = block[:, channel]
            if self.full_scale is not None:
                # integer PCM: fractions of full scale, unsigned 8-bit centred on 128
                block = (block.astype(dtype) - dtype.type(self.offset)) / dtype.type(self.full_scale)
            yield block
            del block
            self._drop_pages(start * row, min(start + size, self.length) * row)

    def _drop_pages(self, lo, hi):
        """Lets the kernel take back the mapped pages of bytes [lo, hi) of the samples, which
        are used; they would be read from the file again if touched, so the resident memory
        stays at about one block however long the file is."""
        mm = getattr(self.data, "_mmap", None)
        if mm is None or not hasattr(mmap, "MADV_DONTNEED"):
            return
        # a memmap maps from the allocation boundary below its offset into the file
        lead = getattr(self.data, "offset", 0) % mmap.ALLOCATIONGRANULARITY
        first = (lo + lead) // mmap.PAGESIZE * mmap.PAGESIZE
        last = (hi + lead) // mmap.PAGESIZE * mmap.PAGESIZE
        if last > first:
            try:
                mm.madvise(mmap.MADV_DONTNEED, first, last - first)
            except (OSError, ValueError):
                pass


def open_source(path, dtype=None):
    """Opens `path`: raw samples of `dtype` when given, otherwise by its extension."""
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file")
    if os.path.isdir(path):
        raise InputError(f"{path}: is a directory")
    if dtype is not None:
        return _open_raw(path, dtype)
    ext = os.path.splitext(path)[1].lower()
    if ext == ".npy":
        return _open_npy(path)
    if ext == ".wav":
        return _open_wav(path)
    raise InputError(f"{path}: unknown format '{ext or path}': "
                     "use a .npy or .wav file, or --dtype for raw samples")


def _check_samples(path, data):
    if not isinstance(data, np.ndarray):
        raise InputError(f"{path}: not a single array (an .npz archive?)")
    if data.dtype.kind not in "iuf":
        raise InputError(f"{path}: samples of type {data.dtype} are not supported: "
                         "integer or real floating-point samples are")
    if data.ndim not in (1, 2):
        raise InputError(f"{path}: an array of shape {data.shape}: one signal, or one "
                         "column per channel, is expected")


def _open_npy(path):
    try:
        # copy-on-write mapping: nothing is read before it is needed, and the array is
        # writable, as the estimator wants it, without touching the file
        data = np.load(path, mmap_mode="c", allow_pickle=False)
    except (ValueError, OSError, EOFError) as e:
        raise InputError(f"{path}: not a readable .npy file ({_first_line(e)})") from None
    _check_samples(path, data)
    return Source(path, data)


def _open_wav(path):
    from scipy.io import wavfile

    notes = []
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", wavfile.WavFileWarning)
            try:
                rate, data = wavfile.read(path, mmap=True)
            except ValueError as e:
                if "mmap" not in str(e):
                    raise
                # 24-bit and other odd sample sizes cannot be mapped: read them whole
                rate, data = wavfile.read(path, mmap=False)
        notes = [str(w.message) for w in caught]
    except Exception as e:  # scipy's reader fails in many ways on a damaged header
        raise InputError(f"{path}: not a readable WAV file ({_first_line(e)})") from None
    for note in notes:
        warn(f"{path}: {_first_line(note)}")
    _check_samples(path, data)
    full_scale, offset = None, 0.0
    if data.dtype == np.uint8:
        full_scale, offset = 128.0, 128.0
    elif data.dtype.kind == "i":
        # scipy returns integer samples left-justified in their container
        full_scale, offset = float(2 ** (8 * data.dtype.itemsize - 1)), 0.0
    return Source(path, data, rate=rate, full_scale=full_scale, offset=offset, unit="FS")


def _open_raw(path, dtype):
    try:
        dt = np.dtype(dtype)
    except TypeError:
        raise InputError(f"--dtype {dtype!r}: not a numpy type such as int16, <f4 or float64") from None
    if dt.kind not in "iuf":
        raise InputError(f"--dtype {dtype}: integer or real floating-point samples only")
    size = os.path.getsize(path)
    if size % dt.itemsize:
        raise InputError(f"{path}: {size} bytes is not a whole number of {dt} samples "
                         f"({dt.itemsize} bytes each)")
    if size == 0:
        return Source(path, np.empty(0, dt))
    try:
        data = np.memmap(path, dtype=dt, mode="c")
    except (ValueError, OSError) as e:
        raise InputError(f"{path}: cannot map the file ({_first_line(e)})") from None
    return Source(path, data)


def _first_line(e):
    text = str(e).strip()
    return text.splitlines()[0] if text else type(e).__name__


def warn(message):
    print(f"avgspec: note: {message}", file=sys.stderr)
