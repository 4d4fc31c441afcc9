"""Transform lengths whose transforms run much slower than their neighbours', and the warning
that names a fast length nearby.

A length with a large prime factor p is transformed by Rader's algorithm (at length p - 1) or
by a chirp-z convolution at a fast length of at least 1.5 times its own: either way several
times the work of a length of small factors a few percent away (4099 took ten times as long
as 4116, 10007 eight times as long as 10080).
"""

import functools

from scipy import fft as sp_fft  # type: ignore[import-untyped]

# A prime factor above this makes a length slow; below it, FFTW's loops for small factors and
# its generic ones keep pace with the neighbours.
SLOW_PRIME_FACTOR = 100
# Shorter transforms cost less than the call around them: no warning.
SLOW_MIN_LENGTH = 256

MSG_SLOW_LENGTH = ("the transform length {0} has the prime factor {1}, which makes each transform "
                   "several times slower than at a nearby length of small factors such as {2} "
                   "(scipy.fft.next_fast_len({0})): give nperseg={2}, or nfft={2} to zero-pad "
                   "the segments")


class SlowLengthWarning(UserWarning):
    """The segment or transform length asked for transforms much slower than its neighbours."""


def largest_prime_factor(n: int) -> int:
    """The largest prime factor of ``n >= 2`` (1 for 1)."""
    largest, f = 1, 2
    while f * f <= n:
        while n % f == 0:
            largest, n = f, n // f
        f += 1 if f == 2 else 2
    return max(largest, n) if n > 1 else largest


@functools.lru_cache(maxsize=256)
def slow_length_message(nfft: int) -> "str | None":
    """`MSG_SLOW_LENGTH` filled in for `nfft`, or None when its transform is not slow."""
    if nfft < SLOW_MIN_LENGTH:
        return None
    p = largest_prime_factor(nfft)
    if p <= SLOW_PRIME_FACTOR:
        return None
    return MSG_SLOW_LENGTH.format(nfft, p, sp_fft.next_fast_len(nfft, real=True))


