"""fft_execute_cf32 beside numpy.fft.fft, and psd_accumulate beside
scipy.signal.welch, on the same complex64 samples. Our figures come from the
native bench_fft program (the spectral module binds them later)."""
import os
import subprocess

import numpy as np
import scipy.signal

from bench_util import rate, report

here = os.path.dirname(os.path.abspath(__file__))
exe = os.path.join(here, "..", "build", "bench", "bench", "bench_fft")


def ours(flag):
    return float(subprocess.check_output([exe, flag], text=True))


N = 4096
rng = np.random.default_rng(1)
x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
report("fft_execute_cf32 n=4096", "S", ours("--fft-rate"), "numpy.fft.fft complex64", rate(lambda: np.fft.fft(x), N))

STREAM = 1 << 20
s = (rng.standard_normal(STREAM) + 1j * rng.standard_normal(STREAM)).astype(np.complex64)


def welch():
    scipy.signal.welch(s, window="hann", nperseg=N, noverlap=0, detrend=False, return_onesided=False,
                       scaling="spectrum")


report("psd_accumulate cf32 hann nfft=4096", "S", ours("--psd-rate"), "scipy.signal.welch (no overlap)",
       rate(welch, STREAM))
