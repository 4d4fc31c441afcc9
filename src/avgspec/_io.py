"""Signal files for the command-line tool: .npy, .wav and raw binary, read block by block."""

import mmap
import os
import struct

import numpy as np

from ._errors import InputError, UsageError, first_line, warn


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

    @property
    def can_hold_nonfinite(self):
        return self.data.dtype.kind == "f"

    def is_view_of(self, dtype):
        """Whether a block is handed on as a view of the mapped file, not a converted copy."""
        return (self.full_scale is None and self.data.ndim == 1 and isinstance(self.data, np.ndarray)
                and self.data.dtype == dtype)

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


def raw_dtype(text):
    """The numpy type that --dtype names, or UsageError."""
    try:
        dt = np.dtype(text)
    except TypeError:
        raise UsageError(f"--dtype {text!r}: not a numpy type such as int16, <f4 or float64") from None
    if dt.kind not in "iuf":
        raise UsageError(f"--dtype {text}: integer or real floating-point samples only")
    return dt


def open_source(path, dtype=None, allow_truncated=False):
    """Opens `path`: raw samples of `dtype` when given, otherwise by its extension."""
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file")
    if os.path.isdir(path):
        raise InputError(f"{path}: is a directory")
    if dtype is not None:
        return _open_raw(path, raw_dtype(dtype))
    ext = os.path.splitext(path)[1].lower()
    try:
        if ext == ".npy":
            return _open_npy(path)
        if ext == ".wav":
            return _open_wav(path, allow_truncated)
    except OSError as e:
        raise InputError(f"{path}: {e.strerror or first_line(e)}") from None
    raise InputError(f"{path}: unknown format '{ext or path}': "
                     "use a .npy or .wav file, or --dtype for raw samples")


def _check_samples(path, data):
    if not isinstance(data, np.ndarray) and not isinstance(data, _Int24Frames):
        raise InputError(f"{path}: not a single array (an .npz archive?)")
    if data.dtype.kind not in "iuf":
        raise InputError(f"{path}: samples of type {data.dtype} are not supported: "
                         "integer or real floating-point samples are")
    if data.ndim not in (1, 2):
        raise InputError(f"{path}: an array of shape {data.shape}: one signal, or one "
                         "column per channel, is expected")


# ---- .npy ---------------------------------------------------------------------

def _npy_header(path, f):
    """Shape, dtype and data offset of an .npy file, checked against the file's size."""
    fmt = np.lib.format
    if f.read(6) != b"\x93NUMPY":
        raise InputError(f"{path}: not a .npy file: it lacks the .npy signature "
                         "(a text file, or raw samples needing --dtype?)")
    f.seek(0)
    try:
        version = fmt.read_magic(f)
        if version == (1, 0):
            shape, fortran, dtype = fmt.read_array_header_1_0(f)
        elif version in ((2, 0), (3, 0)):
            # 3.0 differs from 2.0 only in allowing UTF-8 field names, which samples lack
            shape, fortran, dtype = fmt.read_array_header_2_0(f)
        else:
            raise ValueError(f"unknown format version {version[0]}.{version[1]}")
    except (ValueError, EOFError, SyntaxError, struct.error) as e:
        raise InputError(f"{path}: not a readable .npy file: damaged header ({first_line(e)})") from None
    if dtype.hasobject:
        raise InputError(f"{path}: holds Python objects, not samples")
    return shape, dtype, f.tell()


def _open_npy(path):
    with open(path, "rb") as f:
        shape, dtype, offset = _npy_header(path, f)
        size = os.fstat(f.fileno()).st_size
    need = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
    have = size - offset
    if have < need:
        raise InputError(f"{path}: truncated: the header announces {need} bytes, "
                         f"the file has {have}")
    try:
        # copy-on-write mapping: nothing is read before it is needed, and the array is
        # writable, as the estimator wants it, without touching the file
        data = np.load(path, mmap_mode="c", allow_pickle=False)
    except (ValueError, OSError, EOFError) as e:
        raise InputError(f"{path}: not a readable .npy file ({first_line(e)})") from None
    _check_samples(path, data)
    return Source(path, data)


# ---- .wav ---------------------------------------------------------------------

_PCM, _FLOAT, _EXTENSIBLE = 1, 3, 0xFFFE


class _Int24Frames:
    """24-bit samples, read from the file only as they are sliced and returned left-justified
    in int32 like the other integer formats: a slice costs its own size, never the file's."""

    dtype = np.dtype(np.int32)
    itemsize = 3

    def __init__(self, path, offset, frames, channels, big_endian):
        self.path, self.offset, self.frames, self.nch = path, offset, frames, channels
        self.big_endian = big_endian
        self.shape = (frames, channels) if channels > 1 else (frames,)
        self.ndim = len(self.shape)

    def __getitem__(self, key):
        start, stop, _ = key.indices(self.frames)
        n = max(stop - start, 0) * self.nch
        with open(self.path, "rb") as f:
            f.seek(self.offset + 3 * start * self.nch)
            raw = f.read(3 * n)
        b = np.frombuffer(raw, np.uint8)[: len(raw) // 3 * 3].reshape(-1, 3)
        if self.big_endian:
            b = b[:, ::-1]
        word = np.zeros((len(b), 4), np.uint8)
        word[:, 1:] = b  # the low byte stays zero: the sample fills the top 24 bits
        out = word.view("<i4").reshape(-1)
        return out.reshape(-1, self.nch) if self.ndim == 2 else out


def _chunks(f, size, big_endian):
    """Yields (id, body offset, announced size) of the RIFF chunks after the WAVE tag."""
    u32 = ">I" if big_endian else "<I"
    pos = 12
    while pos + 8 <= size:
        f.seek(pos)
        head = f.read(8)
        cid, n = head[:4], struct.unpack(u32, head[4:])[0]
        yield cid, pos + 8, n
        pos += 8 + n + (n & 1)


def _open_wav(path, allow_truncated):
    def bad(what):
        return InputError(f"{path}: not a readable WAV file: {what}")

    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        head = f.read(12)
        if len(head) < 12:
            raise bad(f"truncated: {size} bytes, less than a WAV header")
        if head[:4] not in (b"RIFF", b"RIFX", b"RF64") or head[8:12] != b"WAVE":
            raise bad(f"it starts with {head[:4]!r}, not RIFF ... WAVE")
        big = head[:4] == b"RIFX"
        end = ">" if big else "<"
        fmt = data = big_data = None
        for cid, body, n in _chunks(f, size, big):
            if cid == b"ds64" and n >= 16:
                f.seek(body)
                big_data = struct.unpack("<QQ", f.read(16))[1]
            elif cid == b"fmt ":
                if n < 16:
                    raise bad(f"the fmt chunk has {n} bytes, at least 16 are needed")
                f.seek(body)
                raw = f.read(min(n, 40))
                if len(raw) < 16:
                    raise bad(f"truncated: the fmt chunk announces {n} bytes, the file has "
                              f"{size - body}")
                fmt = struct.unpack(end + "HHIIHH", raw[:16])
                if fmt[0] == _EXTENSIBLE and len(raw) >= 26:
                    fmt = (struct.unpack(end + "H", raw[24:26])[0],) + fmt[1:]
            elif cid == b"data":
                if head[:4] == b"RF64" and n == 0xFFFFFFFF and big_data is not None:
                    n = big_data
                data = (body, n)
                break
    if fmt is None:
        raise bad("no fmt chunk describing the samples")
    tag, channels, rate, _, align, bits = fmt
    if data is None:
        raise bad("no data chunk: the file holds no samples")
    if channels == 0:
        raise bad("the header gives 0 channels")
    if align == 0 or align % channels:
        raise bad(f"a frame of {align} bytes does not hold {channels} channels")
    width = align // channels
    kinds = {(_PCM, 1): "u1", (_PCM, 2): "i2", (_PCM, 3): "i3", (_PCM, 4): "i4", (_PCM, 8): "i8",
             (_FLOAT, 4): "f4", (_FLOAT, 8): "f8"}
    kind = kinds.get((tag, width))
    if kind is None:
        what = {_PCM: "integer", _FLOAT: "floating-point"}.get(tag)
        raise bad(f"{width * 8}-bit {what} samples are not supported" if what else
                  f"samples of format code {tag} (compressed?) are not supported: "
                  "integer PCM and floating-point samples are")
    offset, announced = data
    have = size - offset
    if announced > have:
        frames = have // align
        if not allow_truncated:
            raise InputError(f"{path}: damaged: truncated: the data chunk announces {announced} "
                             f"bytes, the file has {have} ({frames} whole frames): "
                             "--allow-truncated uses what is there")
        warn(f"{path}: truncated: using the {frames} whole frames there "
             f"of the {announced // align} the header announces")
    else:
        frames = announced // align
    shape = (frames, channels) if channels > 1 else (frames,)
    if kind == "i3":
        samples = _Int24Frames(path, offset, frames, channels, big)
    elif frames == 0:
        samples = np.empty(shape, end + kind)
    else:
        samples = np.memmap(path, dtype=end + kind, mode="c", offset=offset, shape=shape)
    full_scale, zero = None, 0.0
    if kind == "u1":
        full_scale, zero = 128.0, 128.0
    elif kind[0] == "i":
        # integer samples are left-justified in their container
        full_scale = float(2 ** (8 * samples.dtype.itemsize - 1))
    return Source(path, samples, rate=rate, full_scale=full_scale, offset=zero, unit="FS")


# ---- raw samples ----------------------------------------------------------------

def _open_raw(path, dt):
    size = os.path.getsize(path)
    if size % dt.itemsize:
        raise InputError(f"{path}: {size} bytes is not a whole number of {dt} samples "
                         f"({dt.itemsize} bytes each)")
    if size == 0:
        return Source(path, np.empty(0, dt))
    try:
        data = np.memmap(path, dtype=dt, mode="c")
    except (ValueError, OSError) as e:
        raise InputError(f"{path}: cannot map the file ({first_line(e)})") from None
    return Source(path, data)
