"""BerMeter.score and BerMeter.align beside NumPy/SciPy doing the same work.

score: 10^6 QPSK symbols decided and counted (np.angle, half-away rounding, a
Gray table, popcounts). align: the default search (lags -200..200, 256-symbol
marker) over a capture holding 100 marker occurrences, the peer correlating each
occurrence with scipy.signal.correlate (FFT method) and summing energies in NumPy."""
import math

import numpy as np
from scipy import signal

from bench_util import compare
from orvane import ber

rng = np.random.default_rng(11)
ROT = math.pi / 4
GRAY = np.array([0, 1, 3, 2], np.uint8)
POP = np.array([0, 1, 1, 2], np.int64)


def capture(n, esn0_db=8.0):
    truth = rng.integers(0, 4, n, dtype=np.uint8)
    sigma = math.sqrt(0.5 / 10 ** (esn0_db / 10))
    rx = np.exp(1j * (np.pi / 2 * truth + ROT)) + sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
    return truth, rx.astype(np.complex64)


def numpy_score(rx, truth, phase):
    x = (np.angle(rx).astype(np.float64) - (ROT + phase)) * (4 / (2 * np.pi))
    r = np.trunc(x + np.copysign(0.49999999999999994, x)).astype(np.int64)
    d = np.mod(r, 4)
    sym_err = np.count_nonzero(d != truth)
    bit_err = int(POP[GRAY[d] ^ GRAY[truth]].sum())
    return sym_err, bit_err


# ---- score ----
n = 1_000_000
truth, rx = capture(n)
m = ber.BerMeter()
m.set_truth(truth)
m.align(rx, t0=n - 300)  # marker at the end, outside nothing that matters here


def ours_score():
    m.reset()
    return m.score(rx, 0, n)


scored = ours_score()  # the 256 marker symbols are skipped
want = numpy_score(rx[: n - 300], truth[: n - 300], m.phase)
assert (m.errors, m.bit_errors) == want, ((m.errors, m.bit_errors), want)
# The peer decides as many symbols as ours scores.
rx_p, truth_p = rx[:scored], truth[:scored]
compare("BerMeter.score, QPSK", "sym", ours_score, "numpy angle/round/gray",
        lambda: numpy_score(rx_p, truth_p, m.phase), scored)

# ---- align ----
P, K, F, NM = 1024, 100, 200, 256
truth, rx = capture(P * K + 2 * F + NM)
lag = -17
rx = np.roll(rx, -lag)  # rx[i] carries truth[i + lag]
t0 = F
table = np.exp(1j * (np.pi / 2 * np.arange(4) + ROT))


def scipy_align():
    E = np.zeros(2 * F + 1)
    for k in range(K):
        base = t0 + k * P
        if base + NM > len(truth) or base + F + NM > len(rx):
            break
        ref = table[truth[base:base + NM]]
        seg = rx[base - F:base + F + NM].astype(np.complex128)
        c = signal.correlate(seg, ref, mode="valid", method="fft")  # index k: lag F - k
        E += np.abs(c) ** 2
    return F - int(np.argmax(E))


mm = ber.BerMeter()
mm.set_truth(truth)
assert mm.align(rx, t0=t0, period=P) == 1 and mm.lag == scipy_align() == lag
compare("BerMeter.align, 401 lags x 100 occurrences", "capture", lambda: mm.align(rx, t0=t0, period=P),
        "scipy.signal.correlate(fft) per occurrence", scipy_align, 1)
