"""orvane.measure analyses beside scipy.signal.welch plus NumPy metric code doing the same work
(Kaiser window, nperseg 8192, nfft 16384, no overlap, no detrend), and
CarrierAcquisition.steps (sequential, on noise: a test every block) beside the same per-block work
in NumPy (windowed FFT, running mean, FFT circular correlation, np.median)."""
import numpy as np
import scipy.signal

from bench_util import rate, report
from orvane import acquire, measure

N, CAP = 8192, 65536
rng = np.random.default_rng(1)
t = np.arange(CAP)
x = (0.9 * np.cos(2 * np.pi * 1001 * t / N) + 0.01 * np.cos(2 * np.pi * 2002 * t / N)
     + 1e-4 * rng.standard_normal(CAP)).astype(np.float32)
two = (0.5 * np.cos(2 * np.pi * 800 * t / N) + 0.5 * np.cos(2 * np.pi * 1000 * t / N)
       + 1e-4 * rng.standard_normal(CAP)).astype(np.float32)

tone, npr, imd = measure.ToneMeasure(n=N), measure.NPRMeasure(n=N), measure.IMDMeasure(n=N)
win = scipy.signal.windows.kaiser(N, tone.beta, sym=True)


def spectrum(v):
    _, p = scipy.signal.welch(v, window=win, nperseg=N, nfft=2 * N, noverlap=0, detrend=False,
                              scaling="spectrum")
    return p


def np_tone():
    p = spectrum(x)
    L, k = 12, int(np.argmax(p[13:])) + 13
    mask = np.zeros(len(p), bool)
    mask[:13] = True
    mask[k - L:k + L + 1] = True
    pf = p[k - L:k + L + 1].sum()
    h = 0.0
    for m in range(2, 9):
        e = (m * k) % (2 * N)
        e = 2 * N - e if e > N else e
        if not mask[e]:
            lo, hi = max(e - L, 0), min(e + L, N)
            h += p[lo:hi + 1][~mask[lo:hi + 1]].sum()
            mask[lo:hi + 1] = True
    noise = p[~mask].sum()
    guard = np.abs(np.arange(len(p)) - k) > 23
    s = int(np.argmax(np.where(guard, p, -1)))
    return 10 * np.log10(pf / noise), 10 * np.log10(pf / (h + noise)), s


def np_npr():
    p = spectrum(x)
    w = np.arange(len(p)) / (2 * N)
    g = 0.01
    notch = (w >= 0.2 + g) & (w <= 0.25 - g)
    inb = ~notch & (w >= 0.05) & (w <= 0.45) & ((w < 0.2 - g) | (w > 0.25 + g))
    return 10 * np.log10(p[inb].mean() / max(p[notch].mean(), 1e-30))


def np_imd():
    p = spectrum(two)
    a = int(np.argmax(p[24:])) + 24
    q = p.copy()
    q[max(a - 23, 0):a + 24] = -1
    b = int(np.argmax(q[24:])) + 24
    f1, f2 = min(a, b), max(a, b)
    band = [p[max(k - 12, 0):k + 13].sum() for k in (f1, f2, abs(2 * f1 - f2), 2 * f2 - f1, f2 - f1)]
    return band


report("ToneMeasure.analyze 64 Ki, n 8192", "capture", rate(lambda: tone.analyze(x), 1),
       "welch + NumPy metrics", rate(np_tone, 1))
report("NPRMeasure.analyze 64 Ki, n 8192", "capture",
       rate(lambda: npr.analyze(x, 0.05, 0.45, 0.2, 0.25, 0.01), 1), "welch + NumPy metrics", rate(np_npr, 1))
report("IMDMeasure.analyze 64 Ki, n 8192", "capture", rate(lambda: imd.analyze(two), 1),
       "welch + NumPy metrics", rate(np_imd, 1))

# ---- acquisition --------------------------------------------------------------------------------
FS, RS, NB, NFFT = 8000.0, 1000.0, 80, 512
noise = ((rng.standard_normal(NB * 400) + 1j * rng.standard_normal(NB * 400)) / np.sqrt(2)).astype(np.complex64)


def ours_acq():
    o = acquire.CarrierAcquisition(FS, RS, pfa=1e-12, max_n_blocks=10 ** 9)
    o.steps(noise)


hann = np.hanning(NB).astype(np.float32)
i = np.arange(NFFT)
tmpl = (np.sinc((i - NFFT // 2) * FS / (RS * NFFT)) ** 2).astype(np.float32)
T = np.conj(np.fft.fft(tmpl))


def numpy_acq():
    acc = np.zeros(NFFT)
    for b in range(len(noise) // NB):
        acc += np.fft.fftshift(np.abs(np.fft.fft(noise[b * NB:(b + 1) * NB] * hann, NFFT)) ** 2)
        mags = np.abs(np.fft.ifft(np.fft.fft(acc / (b + 1)) * T))
        mags.max() / np.median(mags)


report("CarrierAcquisition.steps sequential, noise", "S", rate(ours_acq, len(noise)),
       "NumPy per-block work", rate(numpy_acq, len(noise)))
