"""fft_execute_cf32 beside numpy.fft.fft, and psd_accumulate beside
scipy.signal.welch, on the same complex64 samples (figures from the native
bench_fft program); then the spectral module from Python: FFT.execute_cf32
beside numpy.fft.fft, Corr.execute beside the same frames through scipy.fft,
and CorrDetector.push beside the same detector written in NumPy."""
import os
import subprocess

import numpy as np
import scipy.fft
import scipy.signal

from bench_util import compare, compare_runs, rate

here = os.path.dirname(os.path.abspath(__file__))
exe = os.path.join(here, "..", "build", "bench", "bench", "bench_fft")


def ours(flag):
    return float(subprocess.check_output([exe, flag], text=True))


N = 4096
rng = np.random.default_rng(1)
x = (rng.standard_normal(N) + 1j * rng.standard_normal(N)).astype(np.complex64)
compare_runs("fft_execute_cf32 n=4096", "S", lambda: ours("--fft-rate"), "numpy.fft.fft complex64",
             lambda: rate(lambda: np.fft.fft(x), N))

STREAM = 1 << 20
s = (rng.standard_normal(STREAM) + 1j * rng.standard_normal(STREAM)).astype(np.complex64)


def welch():
    scipy.signal.welch(s, window="hann", nperseg=N, noverlap=0, detrend=False, return_onesided=False,
                       scaling="spectrum")


compare_runs("psd_accumulate cf32 hann nfft=4096", "S", lambda: ours("--psd-rate"), "scipy.signal.welch (no overlap)",
             lambda: rate(welch, STREAM))

# ---- the spectral module from Python --------------------------------------------------------
from orvane import spectral  # noqa: E402

out = np.empty(N, np.complex64)
f = spectral.FFT(N)
compare("FFT.execute_cf32 n=4096 (Python, out=)", "S", lambda: f.execute_cf32(x, out=out),
        "numpy.fft.fft complex64", lambda: np.fft.fft(x), N)

FRAMES = 64
frames = (rng.standard_normal((FRAMES, N)) + 1j * rng.standard_normal((FRAMES, N))).astype(np.complex64)
ref = frames[0].copy()
ref_spec = np.conj(scipy.fft.fft(ref))


def scipy_corr(dwell):
    acc = np.zeros(N, np.complex64)
    for k in range(FRAMES):
        acc += scipy.fft.fft(frames[k]) * ref_spec
        if (k + 1) % dwell == 0:
            scipy.fft.ifft(acc)
            acc[:] = 0


for dwell in (1, 16):
    c = spectral.Corr(ref, dwell=dwell)
    cout = np.empty(N, np.complex64)

    def ours_corr(c=c, cout=cout):
        for k in range(FRAMES):
            c.execute(frames[k], out=cout)

    compare(f"Corr.execute n=4096 dwell={dwell}", "S", ours_corr,
            "scipy.fft fft*conj(R), ifft per dump", lambda d=dwell: scipy_corr(d), FRAMES * N)


class NumpyDetector:
    """The same detector in NumPy: consecutive frames, circular correlation, median noise."""

    def __init__(self, ref, lo, hi):
        self.n = ref.size
        self.spec = np.conj(np.fft.fft(ref))
        self.lo, self.hi = lo, hi
        self.buf = np.zeros(0, np.complex64)

    def push(self, x):
        buf = np.concatenate((self.buf, x))
        n, out = self.n, []
        whole = len(buf) // n
        for k in range(whole):
            c = np.fft.ifft(np.fft.fft(buf[k * n:(k + 1) * n]) * self.spec)
            mags = np.abs(c).astype(np.float32)
            peak = int(np.argmax(mags))
            v = mags[self.lo:self.hi + 1]
            noise = np.partition(v, len(v) // 2)[len(v) // 2]
            stat = mags[peak] / noise if noise > 0 else 0.0
            if stat > 6.0:
                out.append((peak, float(mags[peak]), float(noise), float(stat)))
        self.buf = buf[whole * n:]
        return out


DN = 1024
stream = (rng.standard_normal(DN * 100) + 1j * rng.standard_normal(DN * 100)).astype(np.complex64)
dref = stream[:DN].copy()
for chunk in (100, 10000):
    pieces = [stream[i:i + chunk] for i in range(0, len(stream), chunk)]

    def ours_det(pieces=pieces):
        d = spectral.CorrDetector(dref, noise_lo=1, noise_mode="median", threshold=6.0)
        for p in pieces:
            d.push(p)

    def numpy_det(pieces=pieces):
        d = NumpyDetector(dref, 1, DN - 1)
        for p in pieces:
            d.push(p)

    compare(f"CorrDetector.push n=1024 median chunk={chunk}", "S", ours_det,
            "NumPy detector (np.partition)", numpy_det, len(stream), rounds=5)
