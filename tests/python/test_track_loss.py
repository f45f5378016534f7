"""The receivers' loss against theory on clean signals in white noise, as their docstrings state it:
per pulse, samples per symbol and loop bandwidth, within margins the run's own statistics cannot
cross (about 1000 to 3000 bit errors a case, a few hundredths of a dB of spread)."""
import math

import numpy as np
import pytest
from scipy.special import erfcinv

from conftest import rrc_reference
from orvane import track


def ebn0_of(m, ber):
    """The Eb/N0 (dB) at which coherent Gray-coded M-PSK has bit error rate `ber`: BPSK and QPSK
    exactly, 8-PSK through its two nearest points (within 0.01 dB at these rates)."""
    if m <= 4:
        return 10 * math.log10(erfcinv(2 * ber) ** 2)
    k = math.log2(m)
    return 10 * math.log10((erfcinv(k * ber) / math.sin(math.pi / m)) ** 2 / k)


def signal(kind, pulse, m, n_sym, sps, ebn0_db, seed):
    """Unit M-PSK (rectangular, or RRC of roll-off 0.35 over 8 symbols either side) at a random
    carrier phase with white noise; real input carries it at a quarter of the sample rate."""
    g = np.random.default_rng(seed)
    k = g.integers(0, m, n_sym)
    sym = np.exp(1j * (2 * np.pi * k / m + (np.pi / 4 if m == 4 else 0.0) + g.uniform(0, 2 * np.pi)))
    if pulse == "iandd":
        x = np.repeat(sym, sps)
    else:
        h = rrc_reference(np.arange(-8 * sps, 8 * sps + 1) / sps, 0.35)
        up = np.zeros(n_sym * sps, complex)
        up[::sps] = sym
        x = np.convolve(up, h * np.sqrt(sps / np.sum(h * h)))[:n_sym * sps]
    n0 = sps / (math.log2(m) * 10 ** (ebn0_db / 10))
    if kind == "real":
        x = (x * np.exp(0.5j * np.pi * np.arange(len(x)))).real  # noise N0 / 4 a sample: Es / N0 holds
        return k, (x + np.sqrt(n0 / 4) * g.standard_normal(len(x), np.float32)).astype(np.float32)
    w = g.standard_normal(len(x), np.float32) + 1j * g.standard_normal(len(x), np.float32)
    return k, (x + np.sqrt(n0 / 2) * w).astype(np.complex64)


def bit_errors(out, sent, m, skip):
    """Gray-coded bit errors from `skip` on, at the lag and M-fold rotation that fit the first 500
    symbols; and the bits counted."""
    got = np.round(m * (np.angle(out) - (np.pi / 4 if m == 4 else 0.0)) / (2 * np.pi)).astype(int) % m
    best = min((np.count_nonzero(got[skip:skip + 500] != (sent[skip + lag:skip + lag + 500] + r) % m), lag, r)
               for lag in range(-60, 61) for r in range(m))
    _, lag, r = best
    n = min(len(got) - skip, len(sent) - skip - lag)
    a, b = got[skip:skip + n], (sent[skip + lag:skip + lag + n] + r) % m
    diff = (a ^ (a >> 1)) ^ (b ^ (b >> 1))
    return int(sum(np.count_nonzero(diff & (1 << j)) for j in range(3))), n * int(math.log2(m))


# (receiver, pulse, sps, m, Eb/N0 dB, bandwidth of both loops, symbols, the docstring's loss in dB)
CASES = [
    ("complex", "iandd", 4, 4, 6, 0.01, 350000, (0.1, 0.25)),
    ("complex", "iandd", 4, 2, 6, 0.002, 600000, (0.0, 0.07)),
    ("complex", "iandd", 16, 2, 6, 0.01, 500000, (0.25, 0.35)),
    ("complex", "rrc", 8, 8, 10, 0.01, 300000, (0.1, 0.25)),
    ("real", "iandd", 8, 4, 6, 0.01, 250000, (0.8, 0.95)),
    ("real", "iandd", 16, 4, 6, 0.01, 250000, (0.2, 0.35)),
    ("real", "rrc", 16, 4, 6, 0.01, 200000, (0.1, 0.25)),
]


@pytest.mark.parametrize("kind, pulse, sps, m, ebn0_db, bn, n_sym, stated", CASES)
def test_loss_against_theory_is_as_stated(kind, pulse, sps, m, ebn0_db, bn, n_sym, stated):
    """The loss (the Eb/N0 theory needs for the measured bit error rate, below the one sent) lies
    in the docstring's range, give or take 0.1 dB. The integrate-and-dump bank of 0 or 1 taps lost
    0.75 dB at 4 samples per symbol and 6 dB, and left the real receiver at 8 unable to decode."""
    sent, x = signal(kind, pulse, m, n_sym, sps, ebn0_db, seed=sps * 100 + m)
    make = track.MpskReceiverR if kind == "real" else track.MpskReceiver
    extra = {"init_norm_freq": 0.25} if kind == "real" else {}
    r = make(m=m, sps=sps, pulse=pulse, bn_carrier=bn, bn_timing=bn, **extra)
    errors, bits = bit_errors(r.steps(x), sent, m, 20000)
    assert errors > 500, (errors, bits)
    loss = ebn0_db - ebn0_of(m, errors / bits)
    assert stated[0] - 0.1 < loss < stated[1] + 0.1, (loss, errors, bits)
