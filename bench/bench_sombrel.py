"""sombrel rendering to the null device beside a NumPy/SciPy script that
produces the same signal: a tone converted to ci16, and PN-BPSK with RRC
pulses (sps 4, span 8, roll-off 0.35) plus AWGN as cf32."""
import os
import shutil
import subprocess
import sys
import time

import numpy as np
from scipy import signal

from bench_util import report

here = os.path.dirname(os.path.abspath(__file__))
exe = shutil.which("sombrel", path=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")) \
    or os.path.join(here, "..", "build", "bench", "sombrel")


def sombrel_rate(args, n, reps=3):
    best = 0.0
    for _ in range(reps):
        t0 = time.perf_counter()
        subprocess.run([exe, *args, "--count", str(n), "-o", "/dev/null"], check=True)
        best = max(best, n / (time.perf_counter() - t0))
    return best


def numpy_rate(fn, n, reps=3):
    best = 0.0
    for _ in range(reps):
        t0 = time.perf_counter()
        with open("/dev/null", "wb") as f:
            fn(n, f)
        best = max(best, n / (time.perf_counter() - t0))
    return best


CHUNK = 1 << 20


def numpy_tone_ci16(n, f):
    for start in range(0, n, CHUNK):
        k = np.arange(start, min(n, start + CHUNK), dtype=np.float64)
        x = np.exp(2j * np.pi * 0.01 * k).astype(np.complex64)
        iq = x.view(np.float32)
        out = np.where(iq > 1.0, 32767, np.trunc(np.maximum(iq, -1.0).astype(np.float64) * 32767))
        out.astype("<i2").tofile(f)


def rrc_taps(sps, span, beta):
    t = (np.arange(2 * sps * span + 1) - sps * span) / sps
    h = np.empty_like(t)
    for i, ti in enumerate(t):
        if abs(ti) < 1e-9:
            h[i] = 1 + beta * (4 / np.pi - 1)
        elif abs(abs(ti) - 0.25 / beta) < 1e-9:
            h[i] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta))
                                        + (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
        else:
            h[i] = (np.sin(np.pi * ti * (1 - beta)) + 4 * beta * ti * np.cos(np.pi * ti * (1 + beta))) / (
                (1 - (4 * beta * ti) ** 2) * np.pi * ti)
    return h / np.sqrt(np.sum(h * h)) * np.sqrt(sps)


TAPS = rrc_taps(4, 8, 0.35)


def numpy_bpsk_rrc_awgn(n, f):
    rng = np.random.default_rng(1)
    amp = np.float32(np.sqrt(10 ** (-(10 - 10 * np.log10(4)) / 10) / 2))
    for start in range(0, n, CHUNK):
        m = min(CHUNK, n - start)
        syms = 1.0 - 2.0 * rng.integers(0, 2, m // 4 + 1)
        y = signal.upfirdn(TAPS, syms, up=4)[:m]
        noise = rng.standard_normal(2 * m, dtype=np.float32).view(np.complex64) * amp
        (y.astype(np.complex64) + noise).tofile(f)


N = 50_000_000
report("sombrel tone -> ci16 /dev/null", "S", sombrel_rate(["--type", "tone", "--freq", "0.01",
                                                           "--sample-type", "ci16"], N),
       "numpy exp + int16 tofile", numpy_rate(numpy_tone_ci16, N // 5))
N = 10_000_000
report("sombrel bpsk rrc sps4 span8 + awgn -> cf32", "S",
       sombrel_rate(["--type", "bpsk", "--sps", "4", "--pulse", "rrc", "--snr", "10"], N),
       "scipy upfirdn + numpy noise", numpy_rate(numpy_bpsk_rrc_awgn, N // 5))
