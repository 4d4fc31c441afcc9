"""Code that uses avgspec as its documentation shows; mypy --strict must accept it."""

import numpy as np
import numpy.typing as npt

import avgspec


def noise_floor(x: npt.NDArray[np.float64], rate: float) -> float:
    w = avgspec.CWelcher(Nft=1024, rate=rate, window="hann", step=0.5, threads=2)
    Pxx: npt.NDArray[np.float64] = w.psd(x)
    f: npt.NDArray[np.float64] = w.f
    segments: int = w.Navg
    assert segments > 0 and len(f) == w.Nout == w.Nft // 2 + 1
    return float(np.mean(Pxx[f > rate / 10]))


def in_chunks(x: npt.NDArray[np.float32]) -> tuple[npt.NDArray[np.float32], int]:
    w32 = avgspec.CWelcher32(rbw=1.0, rate=1000.0, window=("kaiser", 8))
    return avgspec.chunked_psd(w32, np.array_split(x, 4))


def cross(x: npt.NDArray[np.float64], y: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    w = avgspec.CWelcher(256, window="box")
    Pxx, Pyy, Pxy = w.cross(x, y)
    Cxx, Cyy, Cxy, n = avgspec.chunked_cross(w, [(x, y)])
    coherence: npt.NDArray[np.float64] = np.abs(Pxy) ** 2 / (Pxx * Pyy)
    assert n == w.Navg and Cxy.dtype == np.complex128
    return coherence


version: str = avgspec.__version__
