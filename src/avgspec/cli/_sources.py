"""The tool's sources: .npy, WAV (8/16/24/32-bit integers, 32/64-bit floats), raw samples
with --dtype, zarr stores, and FLAC/OGG through the soundfile package when it is installed.

Every source answers `read(start, stop, channels, dtype)` with the samples of those channels
as an array (channels, stop - start) of `dtype`, integer samples as fractions of full scale;
nothing is read before it is asked for, and a source pickles as the arguments that reopen
it, so that a dask worker reads its own blocks.
"""

import mmap
import os
import struct

import numpy as np

from ._errors import STORE_CHANGED, InputError, UsageError, first_line, warn


class Source:
    """Samples of one file, memory-mapped where the format allows.

    `data` has shape (N,) or (N, channels), or is anything sliced like it along its first
    axis; `rate` is the header's sample rate or None; `full_scale` is set for integer WAV
    samples, which are read as fractions of full scale. `reopen` holds the arguments of
    `open_source` that give this source again.
    """

    def __init__(self, path, data, rate=None, full_scale=None, offset=0.0, unit=None):
        self.path = path
        self.data = data
        self.rate = rate
        self.full_scale = full_scale
        self.offset = offset
        self.unit = unit
        self.reopen = (path,)
        # the files of a zarr store as they were before it was opened (None: not watched)
        self.store_state = None

    def __reduce__(self):
        # a mapped file travels as its name, never as its pages
        return (_reopened, self.reopen)

    @property
    def dtype(self):
        return self.data.dtype

    def label(self, channel):
        return self.path if self.channels == 1 else f"{self.path} channel {channel}"

    def read(self, start, stop, channels, dtype):
        """Samples [start, stop) of `channels` as an array (len(channels), n) of `dtype`: a
        view of the mapped file where it holds exactly that, otherwise a converted copy."""
        block = self.data[start:stop]
        if block.ndim == 1:
            block = block[None, :]
        else:
            block = block.T[list(channels)] if list(channels) != list(range(self.channels)) \
                else block.T
        if self.full_scale is not None:
            # integer PCM: fractions of full scale, unsigned 8-bit centred on 128
            out = block.astype(dtype)
            if self.offset:
                out -= dtype.type(self.offset)
            out /= dtype.type(self.full_scale)
            return out
        return np.asarray(block, dtype=dtype)

    def done_with(self, start, stop):
        """The samples before `stop` will not be read again: their pages may go."""
        row = self.data.itemsize * self.channels
        self._drop_pages(start * row, stop * row)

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

    def check_unchanged(self):
        """InputError when the store's files changed since it was opened: blocks read before
        and after a writer's change would be mixed in one result."""
        if self.store_state is None:
            return
        from .._dask import _listed, store_changes

        changed = store_changes(self.reopen[0], self.store_state)
        if changed:
            raise InputError(STORE_CHANGED.format(path=self.path, files=_listed(changed)))

    def check_channel(self, channel):
        if not 0 <= channel < self.channels:
            allowed = "0" if self.channels == 1 else f"0 to {self.channels - 1}"
            s = "" if self.channels == 1 else "s"
            raise InputError(f"{self.path} has {self.channels} channel{s}: "
                             f"--channel must be {allowed}, not {channel}")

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


AUDIO = (".flac", ".ogg", ".oga")
_ZARR_MARKERS = (".zarray", ".zgroup", "zarr.json")


def is_zarr_store(path):
    """True when `path` is a directory holding zarr metadata."""
    return os.path.isdir(path) and any(
        os.path.exists(os.path.join(path, m)) for m in _ZARR_MARKERS)


def check_kind(path, dtype=None, array=None, axis=None):
    """Refuses, before anything is read, the options the kind of source `path` names does
    not take (UsageError)."""
    zarr_store = is_zarr_store(path)
    ext = os.path.splitext(path)[1].lower()
    if array is not None and not zarr_store:
        raise UsageError(f"--array {array}: {path} is not a zarr store")
    if axis is not None and not (zarr_store or (ext == ".npy" and dtype is None)):
        raise UsageError(f"--axis {axis}: {path} is not an .npy file or a zarr store")
    if dtype is not None:
        if zarr_store:
            raise UsageError(f"--dtype {dtype}: {path} is a zarr store, which knows its type")
        raw_dtype(dtype)


def open_source(path, dtype=None, allow_truncated=False, array=None, axis=None, watch=True):
    """Opens `path`: raw samples of `dtype` when given, a zarr store, otherwise by its
    extension. `axis` is the time axis of an .npy file or zarr array. With `watch` a zarr
    store's files are recorded first, for `Source.check_unchanged`."""
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file")
    check_kind(path, dtype, array, axis)
    if is_zarr_store(path):
        src = _open_zarr(path, array, axis or 0, watch)
    elif os.path.isdir(path):
        raise InputError(f"{path}: is a directory")
    elif dtype is not None:
        src = _open_raw(path, raw_dtype(dtype))
    else:
        ext = os.path.splitext(path)[1].lower()
        try:
            if ext == ".npy":
                src = _open_npy(path, axis or 0)
            elif ext == ".wav":
                src = _open_wav(path, allow_truncated)
            elif ext in AUDIO:
                src = _open_audio(path)
            else:
                raise InputError(f"{path}: unknown format '{ext or path}': use a .npy, .wav, "
                                 ".flac or .ogg file, a zarr store, or --dtype for raw samples")
        except OSError as e:
            raise InputError(f"{path}: {e.strerror or first_line(e)}") from None
    # by its absolute name: a worker of a cluster may run in another directory
    src.reopen = (os.path.abspath(path), dtype, allow_truncated, array, axis)
    return src


def _reopened(*reopen):
    # a worker's copy does not watch the store: the process that gathers the result does
    return open_source(*reopen, watch=False)


def _check_samples(path, data):
    if not isinstance(data, (np.ndarray, _Int24Frames, _TimeFirst)):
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


def _open_npy(path, axis=0):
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
    if not -data.ndim <= axis < data.ndim:
        raise UsageError(f"--axis {axis}: {path} holds an array of {data.ndim} axes")
    if axis % data.ndim:
        data = data.T  # time first, as the reader slices it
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


# ---- zarr ---------------------------------------------------------------------------------

class _TimeFirst:
    """An array-like (a zarr array) sliced along its time axis, as (frames, channels)."""

    def __init__(self, arr, axis):
        self.arr, self.axis = arr, axis % max(arr.ndim, 1)
        shape = list(arr.shape)
        frames = shape.pop(self.axis)
        self.shape = (frames, *shape)
        self.ndim = arr.ndim
        self.dtype = np.dtype(arr.dtype)
        self.itemsize = self.dtype.itemsize

    def __getitem__(self, key):
        index = [slice(None)] * self.arr.ndim
        index[self.axis] = key
        return np.moveaxis(np.asarray(self.arr[tuple(index)]), self.axis, 0)


def _open_zarr(path, component, axis, watch):
    try:
        import zarr
    except ImportError:
        raise UsageError(f"{path} is a zarr store, which needs zarr: pip install 'avgspec[dask]' "
                         "(or pip install zarr)") from None
    from .._dask import zarr_store_state

    # before the metadata is read: a writer's change from here on is seen
    state = zarr_store_state(path) if watch else None
    try:
        node = zarr.open(path, mode="r")
    except Exception as e:
        raise InputError(f"{path}: cannot open the store: {first_line(e)}") from None
    if isinstance(node, zarr.Group):
        names = sorted(name for name, _ in node.arrays())
        if component is None:
            if len(names) != 1:
                raise UsageError(f"{path} holds the arrays {names or 'none'}: choose one with --array")
            component = names[0]
        elif component not in names:
            raise UsageError(f"--array {component}: {path} holds {names}")
        arr = node[component]
    elif component is not None:
        raise UsageError("--array is for a zarr group, and this store is one array")
    else:
        arr = node
    if np.dtype(arr.dtype).kind not in "iuf" or arr.ndim not in (1, 2):
        raise InputError(f"{path}: the array holds {arr.dtype} of shape {arr.shape}: real "
                         "samples of one or two axes (time and channels) are expected")
    if not -arr.ndim <= axis < arr.ndim:
        raise UsageError(f"--axis {axis}: the array has {arr.ndim} axes")
    attrs = dict(arr.attrs)
    rate = attrs.get("fs", attrs.get("rate"))
    src = Source(path, _TimeFirst(arr, axis), rate=None if rate is None else float(rate))
    src.chunk = int(arr.chunks[axis % arr.ndim])
    src.store_state = state
    return src


# ---- FLAC, OGG and the other formats of libsndfile ------------------------------------------

class _SoundFrames:
    """A sound file's frames as fractions of full scale, decoded only as they are sliced."""

    dtype = np.dtype(np.float64)
    itemsize = 8

    def __init__(self, path, frames, channels):
        self.path, self.frames, self.nch = path, frames, channels
        self.shape = (frames, channels) if channels > 1 else (frames,)
        self.ndim = len(self.shape)

    def __getitem__(self, key):
        import soundfile

        start, stop, _ = key.indices(self.frames)
        with soundfile.SoundFile(self.path) as f:
            f.seek(start)
            out = f.read(max(stop - start, 0), dtype="float64", always_2d=True)
        return out if self.ndim == 2 else out[:, 0]


def _open_audio(path):
    try:
        import soundfile
    except ImportError:
        raise UsageError(f"{path}: reading {os.path.splitext(path)[1]} files needs the soundfile "
                         "package: pip install 'avgspec[audio]' (or pip install soundfile)") from None
    try:
        info = soundfile.info(path)
    except Exception as e:
        raise InputError(f"{path}: not a readable sound file ({first_line(e)})") from None
    return Source(path, _SoundFrames(path, int(info.frames), int(info.channels)),
                  rate=float(info.samplerate), unit="FS")
