"""Single precision over many segments: sums of blocks of segments are added in double, so
nothing is lost when a float running sum would drop the terms below half an ulp of it."""

import numpy as np
import pytest

from avgspec.cwelcher import CWelcher32

NFT = 16


def box_psd_oracle(x, nft):
    """One-sided density, hop 1, no window, in float64 numpy, a million segments at a time."""
    x = x.astype(np.float64)
    navg = len(x) - nft + 1
    total = np.zeros(nft // 2 + 1)
    view = np.lib.stride_tricks.sliding_window_view(x, nft)
    for lo in range(0, navg, 1 << 20):
        total += (np.abs(np.fft.rfft(view[lo:lo + (1 << 20)], axis=1)) ** 2).sum(axis=0)
    total *= 2.0 / (navg * nft)
    total[0] *= 0.5
    return total


@pytest.mark.parametrize("threads", [1, 3])
def test_sixteen_million_segments_in_float32(threads):
    # ones plus a little noise, 2^24 samples: 16.8 million segments, about 5 million per worker
    x = (1 + 0.1 * np.random.default_rng(7).standard_normal(1 << 24)).astype(np.float32)
    got = CWelcher32(Nft=NFT, step=1 / NFT, window="box", threads=threads).psd(x)
    np.testing.assert_allclose(got, box_psd_oracle(x, NFT), rtol=1e-5)
