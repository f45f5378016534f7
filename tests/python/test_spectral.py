"""orvane.spectral: FFT, FFT2D, Corr, Corr2D, CorrDetector, CorrDetector2D, PSD and the window and
spectrum functions, checked against NumPy, SciPy and a NumPy model of the detectors."""
import gc

import numpy as np
import pytest
from scipy import signal

from conftest import check_names, gaussian, raises_exact
from orvane import spectral as sp

TYPES = ["FFT", "FFT2D", "Corr", "Corr2D", "CorrDetector", "CorrDetector2D", "PSD"]
FUNCTIONS = ["kaiser_enbw", "kaiser_window", "kaiser_beta_for_sidelobe", "hann_window",
             "blackman_harris_window", "magnitude_db_cf32", "magnitude_db_cf64", "find_peaks_f32",
             "obw_from_power", "noise_floor_db"]


def wide(x):
    """References are computed in double (NumPy 2 keeps complex64 in complex64)."""
    return np.asarray(x).astype(np.complex128)


def close(got, want, tol=2e-6):
    """Single-precision agreement relative to the largest reference value."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape
    scale = max(np.abs(want).max(), 1e-30)
    assert np.abs(got - want).max() <= tol * scale


def np_corr(x, ref):
    return np.fft.ifft(np.fft.fft(wide(x)) * np.conj(np.fft.fft(wide(ref))))


def np_corr2(x, ref):
    return np.fft.ifft2(np.fft.fft2(wide(x)) * np.conj(np.fft.fft2(wide(ref))))


# ---- module ------------------------------------------------------------------------------------

def test_module_contents_and_type_order():
    types = [k for k, v in vars(sp).items() if isinstance(v, type)]
    check_names(types, TYPES, "TYPES")  # readied and added in this order
    funcs = [k for k, v in vars(sp).items() if callable(v) and not isinstance(v, type)]
    check_names(funcs, FUNCTIONS, "FUNCTIONS", ordered=False)
    for t in TYPES:
        assert getattr(sp, t).__module__ == "spectral"
        with pytest.raises(TypeError):
            type("Sub", (getattr(sp, t),), {})


def make_all():
    ref = gaussian(8, seed=1)
    return [sp.FFT(8), sp.FFT2D(2, 4), sp.Corr(ref), sp.Corr2D(ref.reshape(2, 4)), sp.CorrDetector(ref),
            sp.CorrDetector2D(ref.reshape(2, 4)), sp.PSD(16)]


def test_destroyed_objects_refuse_everything():
    for obj in make_all():
        names = [m for m in dir(obj) if not m.startswith("__") and m != "destroy"]
        with obj as same:
            assert same is obj
        assert obj.destroy() is None and obj.__exit__(None, None, None) is None
        for m in names:
            with pytest.raises(RuntimeError, match="^destroyed$"):
                attr = getattr(obj, m)
                # Bad arguments too, where the calling convention lets them through.
                try:
                    attr("bad")
                except TypeError:
                    attr()


def test_standard_methods_present():
    for obj in make_all():
        has_state = not isinstance(obj, (sp.FFT, sp.FFT2D))
        assert hasattr(obj, "reset") and obj.reset() is None
        for m in ("state_bytes", "get_state", "set_state"):
            assert hasattr(obj, m) == has_state


# ---- FFT and FFT2D -----------------------------------------------------------------------------

def test_fft_examples():
    f = sp.FFT(n=4, sign=-1)
    assert (f.n, f.sign) == (4, -1)
    np.testing.assert_array_equal(f.execute_cf32(np.array([1, 0, 0, 0], np.complex64)), np.ones(4))
    assert sp.FFT(1024).execute_cf64(np.ones(1024, np.complex128))[0] == 1024

    # 20 samples into an 8-point transform: 8 bins from an array made for 20; an out of 8 is short.
    g = sp.FFT(8)
    x = gaussian(20, seed=2)
    r = g.execute_cf32(x)
    assert r.shape == (8,) and r.dtype == np.complex64
    close(r, np.fft.fft(wide(x[:8])))
    with pytest.raises(ValueError, match=r"^out has 8 elements, need >= 20$"):
        g.execute_cf32(x, out=np.zeros(8, np.complex64))
    out = np.zeros(30, np.complex64)
    v = g.execute_cf32(x, out=out)
    assert v.base is out and v.shape == (8,)

    iq = np.array([32767, 0, 0, 0, 0, 0, 0, 0], np.int16)
    np.testing.assert_allclose(f.execute_ci16(iq), np.full(4, 32767 / 32768), rtol=0, atol=1e-7)
    np.testing.assert_array_equal(f.execute_ci8(np.array([-128, 0] + [0] * 6, np.int8)), -np.ones(4))

    h = sp.FFT2D(ny=4, nx=4)
    np.testing.assert_array_equal(h.execute_cf64(np.r_[1, np.zeros(15)].astype(np.complex128)), np.ones(16))


@pytest.mark.parametrize("n", [1, 7, 8, 16, 24, 1000, 1009, 1024])
def test_fft_matches_numpy(n):
    x = gaussian(n, seed=n)
    xd = wide(x)
    fwd, bwd = sp.FFT(n, sign=-7), sp.FFT(n, sign=0)
    assert bwd.sign == 0
    close(fwd.execute_cf32(x), np.fft.fft(xd))
    close(fwd.execute_cf64(xd), np.fft.fft(xd), 1e-12)
    close(bwd.execute_cf32(x), np.fft.ifft(xd) * n)
    # Copy-then-transform: a short x is zero-extended.
    m = max(n // 2, 1)
    close(fwd.execute_inplace_cf32(x[:m]), np.fft.fft(xd[:m], n))
    close(fwd.execute_inplace_cf64(xd[:m]), np.fft.fft(xd[:m], n), 1e-12)
    for name in ("execute_cf64", "execute_cf32", "execute_inplace_cf64", "execute_inplace_cf32"):
        assert getattr(fwd, name + "_max_out")() == n


def test_fft2d_matches_numpy():
    for ny, nx in ((24, 64), (48, 64), (3, 5)):
        f = sp.FFT2D(ny, nx)
        assert (f.ny, f.nx, f.sign) == (ny, nx, -1)
        x = gaussian(ny * nx, seed=ny)
        xd = wide(x)
        want = np.fft.fft2(xd.reshape(ny, nx)).ravel()
        close(f.execute_cf32(x), want)
        close(f.execute_cf64(x.reshape(ny, nx).astype(np.complex128)), want, 1e-12)
        close(sp.FFT2D(ny, nx, sign=1).execute_cf32(x), np.fft.ifft2(xd.reshape(ny, nx)).ravel() * ny * nx)
        padded = np.r_[xd[:7], np.zeros(ny * nx - 7)].reshape(ny, nx)
        close(f.execute_inplace_cf32(x[:7]), np.fft.fft2(padded).ravel())
        assert f.execute_cf32_max_out() == ny * nx


def test_fft_refusals():
    # The argument and its limit first, then the text a refusal always had; the exception is
    # both that MemoryError and a ValueError.
    for make, text in ((lambda: sp.FFT(0), "n must be >= 1 (fft_create returned NULL)"),
                       (lambda: sp.FFT(2**31), "n must be <= 2**31 - 1 (fft_create returned NULL)"),
                       (lambda: sp.FFT2D(0, 4), "ny and nx must be >= 1 (fft2d_create returned NULL)"),
                       (lambda: sp.FFT2D(2**16, 2**15), "ny * nx must be <= 2**31 - 1 (fft2d_create returned NULL)")):
        assert isinstance(raises_exact(MemoryError, text, make), ValueError)
    raises_exact(ValueError, "n must not be negative, got -8", sp.FFT, -8)
    assert sp.FFT(np.int64(8)).execute_cf32(np.zeros(8, np.complex64)).size == 8
    f, h = sp.FFT(8), sp.FFT2D(2, 4)
    # No execute reads past its input.
    for call in (f.execute_cf32, h.execute_cf32):
        with pytest.raises(ValueError, match=r"^x has 3 elements, need >= 8$"):
            call(np.zeros(3, np.complex64))
    for call in (f.execute_cf64, h.execute_cf64):
        with pytest.raises(ValueError, match=r"^x has 3 elements, need >= 8$"):
            call(np.zeros(3, np.complex128))
    with pytest.raises(ValueError, match=r"^iq has 15 elements, need >= 16$"):
        f.execute_ci16(np.zeros(15, np.int16))
    with pytest.raises(ValueError, match=r"^iq has 3 elements, need >= 16$"):
        f.execute_ci8(np.zeros(3, np.int8))
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
        f.execute_cf32(np.zeros(8, np.complex64), out=np.zeros(8, np.complex128))
    assert not hasattr(f, "execute_ci16_max_out") and not hasattr(f, "state_bytes")


# ---- Corr and Corr2D ---------------------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 7, 8, 1000, 4096])
def test_corr_matches_numpy(n):
    ref, x = gaussian(n, seed=n), gaussian(n, seed=n + 1)
    c = sp.Corr(ref)
    assert (c.n, c.n_out, c.dwell, c.count) == (n, n, 1, 0)
    close(c.execute(x), np_corr(x, ref), 1e-5)


def test_corr_dwell_sums_frames_and_examples():
    n, dwell = 64, 3
    ref = gaussian(n, seed=5)
    frames = [gaussian(n, seed=10 + k) for k in range(dwell)]
    c = sp.Corr(ref, dwell=dwell)
    assert c.execute(frames[0]) is None and c.count == 1
    assert c.execute(frames[1], out=np.zeros(n, np.complex64)) is None and c.count == 2
    close(c.execute(frames[2]), sum(np_corr(f, ref) for f in frames), 1e-5)
    assert c.count == 0

    e = sp.Corr(np.array([1, 0, 0, 0], np.complex64), dwell=2)
    assert e.execute(np.ones(4, np.complex64)) is None and e.count == 1
    np.testing.assert_allclose(e.execute(np.ones(4, np.complex64)), [2, 2, 2, 2], atol=1e-6)

    # A copy delayed by 5 peaks at 5 with magnitude sum |ref|^2.
    r = gaussian(128, seed=6)
    out = sp.Corr(r).execute(np.roll(r, 5))
    assert np.argmax(np.abs(out)) == 5
    assert abs(abs(out[5]) - np.sum(np.abs(r.astype(np.complex128)) ** 2)) < 1e-4 * abs(out[5])


@pytest.mark.parametrize("n, n_out", [(8, 20), (16, 32), (7, 15), (9, 27), (2, 5)])
def test_corr_padding_equals_resample(n, n_out):
    ref, x = gaussian(n, seed=1), gaussian(n, seed=2)
    c = sp.Corr(ref, n_out=n_out)
    assert c.execute_max_out() == n_out
    close(c.execute(x), signal.resample(np_corr(x, ref), n_out), 1e-5)


@pytest.mark.parametrize("ny, nx, ny_out, nx_out", [(4, 6, 7, 9), (3, 5, 6, 10), (4, 4, 8, 8), (2, 6, 5, 6)])
def test_corr2d_padding_equals_resample_x_then_y(ny, nx, ny_out, nx_out):
    ref, x = gaussian(ny * nx, seed=3).reshape(ny, nx), gaussian(ny * nx, seed=4).reshape(ny, nx)
    c = sp.Corr2D(ref, ny_out=ny_out, nx_out=nx_out)
    assert (c.ny, c.nx, c.ny_out, c.nx_out, c.n_out) == (ny, nx, ny_out, nx_out, ny_out * nx_out)
    want = signal.resample(signal.resample(np_corr2(x, ref), nx_out, axis=1), ny_out, axis=0)
    close(c.execute(x), want.ravel(), 1e-5)


def test_corr2d_matches_numpy_and_row_mode():
    for ny, nx in ((3, 5), (4, 6), (1, 8)):
        ref, x = gaussian(ny * nx, seed=7).reshape(ny, nx), gaussian(ny * nx, seed=8)
        close(sp.Corr2D(ref).execute(x), np_corr2(x.reshape(ny, nx), ref).ravel(), 1e-5)

    # Row mode: the 2 x 2 example, and the same with 1e-30 at [1][1] (2-D mode).
    ref = np.zeros((2, 2), np.complex64)
    ref[0, 0] = 1
    tiny = ref.copy()
    tiny[1, 1] = 1e-30
    for r in (ref, tiny):
        c = sp.Corr2D(r, dwell=2)
        assert c.execute(np.ones(4, np.complex64)) is None and c.count == 1
        np.testing.assert_allclose(c.execute(np.ones((2, 2), np.complex64)), [2, 2, 2, 2], atol=1e-6)

    # A reference in row 0 only: each row correlated with it; 2-D mode (forced by 1e-30) agrees.
    ny, nx = 5, 32
    ref = np.zeros((ny, nx), np.complex64)
    ref[0] = gaussian(nx, seed=9)
    x = gaussian(ny * nx, seed=10).reshape(ny, nx)
    want = np.array([np_corr(row, ref[0]) for row in x]).ravel()
    close(sp.Corr2D(ref).execute(x), want, 1e-5)
    forced = ref.copy()
    forced[-1, -1] = 1e-30
    close(sp.Corr2D(forced).execute(x), want, 1e-5)


def test_corr_refusals_and_state():
    ref = gaussian(8, seed=1)
    raises_exact(MemoryError, "n_out must be 0 or >= len(ref) (8) (corr_create returned NULL)", sp.Corr, ref,
                 n_out=7)
    raises_exact(MemoryError, "ref must hold at least one sample (corr_create returned NULL)", sp.Corr,
                 np.zeros(0, np.complex64))
    raises_exact(MemoryError, "ny_out and nx_out must be 0 or at least ref's shape (2, 4) (corr2d_create returned "
                 "NULL)", sp.Corr2D, ref.reshape(2, 4), ny_out=1)
    with pytest.raises(ValueError, match=r"^ref must be a 2-D \(ny, nx\) array$"):
        sp.Corr2D(ref)
    c = sp.Corr(ref, dwell=3)
    with pytest.raises(ValueError, match=r"^x has 7 elements, need >= 8$"):
        c.execute(ref[:7])
    with pytest.raises(ValueError, match=r"^x has 7 elements, need >= 8$"):
        sp.Corr2D(ref.reshape(2, 4)).execute(ref[:7])
    with pytest.raises(ValueError, match=r"^out has 8 elements, need >= 9$"):
        sp.Corr(ref, n_out=9).execute(ref, out=np.zeros(8, np.complex64))

    # A blob taken after two of three frames continues exactly in a fresh correlator.
    frames = [gaussian(8, seed=k) for k in range(3)]
    c.execute(frames[0])
    c.execute(frames[1])
    blob = c.get_state()
    assert len(blob) == c.state_bytes() == 24 + 8 * 8 and blob[:4] == b"CORR"
    d = sp.Corr(ref, dwell=3)
    d.set_state(blob)
    assert d.count == 2
    np.testing.assert_array_equal(c.execute(frames[2]), d.execute(frames[2]))

    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        d.set_state(bytearray(blob))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        d.set_state(blob[:-1])
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        d.set_state(b"XORR" + blob[4:])
    high = blob[:16] + (3).to_bytes(8, "little") + blob[24:]
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        d.set_state(high)  # a count at the dwell would hold the next dump back ~2^64 frames
    assert d.count == 0
    sp.Corr(ref, dwell=0).set_state(high)  # a correlator that never dumps takes any count

    e = sp.Corr2D(ref.reshape(2, 4))
    assert e.get_state()[:4] == b"CR2D"


# ---- CorrDetector and CorrDetector2D: a NumPy model ---------------------------------------------

def model(ref, x, dwell=1, lo=0, hi=2**64 - 1, mode="mean", thr=0.0, shape=None):
    """Consecutive frames, coherent dwell, circular correlation, single-precision magnitudes,
    the four noise rules, the threshold rule. Records as the module returns them (lags only
    for 2-D are split into row and column)."""
    ref = np.asarray(ref, np.complex64).ravel()
    n = ref.size
    lo, hi = min(lo, n - 1), min(hi, n - 1)
    lo, hi = min(lo, hi), max(lo, hi)
    if shape is None:
        spec_ref = np.conj(np.fft.fft(ref))
        corr = lambda acc: np.fft.ifft(acc)  # noqa: E731
        fwd = np.fft.fft
    else:
        spec_ref = np.conj(np.fft.fft2(ref.reshape(shape))).ravel()
        corr = lambda acc: np.fft.ifft2(acc.reshape(shape)).ravel()  # noqa: E731
        fwd = lambda f: np.fft.fft2(f.reshape(shape)).ravel()  # noqa: E731
    out, acc, count = [], np.zeros(n, complex), 0
    for f in range(len(x) // n):
        acc += fwd(x[f * n:(f + 1) * n]) * spec_ref
        count += 1
        if count != dwell:
            continue
        mags = np.abs(corr(acc)).astype(np.float32)
        acc[:], count = 0, 0
        peak = int(np.argmax(mags))
        v = mags[lo:hi + 1]
        noise = {"mean": np.float32(v.sum(dtype=np.float32) / np.float32(len(v))),
                 "median": np.sort(v)[len(v) // 2], "min": v.min(), "max": v.max()}[mode]
        stat = mags[peak] / noise if noise > 0 else 0.0
        if stat > thr or thr == 0.0:
            where = (peak,) if shape is None else divmod(peak, shape[1])
            out.append(where + (float(mags[peak]), float(noise), float(stat)))
    return out


def same_records(got, want, tol=1e-4):
    assert len(got) == len(want)
    for g, w in zip(got, want):
        k = len(g) - 3
        assert g[:k] == w[:k]
        np.testing.assert_allclose(g[k:], w[k:], rtol=tol)


def noisy_stream(ref, frames, seed, amp=4.0):
    n = ref.size
    g = np.random.default_rng(seed)
    x = gaussian(n * frames + n // 3, seed=seed)
    for f in range(0, frames, 2):
        x[f * n:(f + 1) * n] += amp * np.roll(ref.ravel(), g.integers(n))
    return x


@pytest.mark.parametrize("mode", ["mean", "median", "min", "max"])
def test_detector_against_model_and_chunking(mode):
    n = 100
    ref = gaussian(n, seed=1)
    x = noisy_stream(ref, 60, 2)
    thr = 0.5 if mode == "max" else 1.5  # the largest noise value is close to the peak
    kw = dict(dwell=2, noise_lo=90, noise_hi=5, noise_mode=mode, threshold=thr)
    d = sp.CorrDetector(ref, **kw)
    assert (d.noise_lo, d.noise_hi, d.threshold, d.dwell, d.n) == (5, 90, thr, 2, n)
    one = d.push(x)
    assert len(one) > 5
    same_records(one, model(ref, x, 2, 90, 5, mode, thr))
    for lag, *vals in one:
        assert isinstance(lag, int) and all(isinstance(v, float) for v in vals)

    g = np.random.default_rng(3)
    for _ in range(3):
        e = sp.CorrDetector(ref, **kw)
        got, s = [], 0
        while s < len(x):
            k = int(g.integers(0, 3 * n))
            got += e.push(x[s:s + k])
            s += k
        assert got == one  # identical records, to the bit


def test_detector_examples():
    ref = np.zeros(8, np.complex64)
    ref[0] = 1
    d = sp.CorrDetector(ref, dwell=1, noise_lo=1, noise_hi=7, noise_mode="mean", threshold=0.0)
    assert d.last_corr is None
    assert d.push(np.ones(8, np.complex64)) == [(0, 1.0, 1.0, 1.0)]
    assert d.last_corr.shape == (8,)
    e = sp.CorrDetector(ref, noise_lo=1, noise_hi=7)
    assert e.push(np.ones(3, np.complex64)) == [] and e.push(np.ones(3, np.complex64)) == []
    assert e.push(np.ones((1, 2), np.complex64)) == [(0, 1.0, 1.0, 1.0)]

    assert [sp.CorrDetector(gaussian(n, seed=1)).ring_cap for n in (100, 1000, 512)] == [512, 1024, 512]
    w = sp.CorrDetector(ref, noise_lo=9, noise_hi=3)
    assert (w.noise_lo, w.noise_hi) == (3, 7)
    assert sp.CorrDetector(ref).noise_hi == 7

    # With a delta reference the correlation is the frame: the window 1..4 holds 1..4.
    x = np.array([10, 4j, 1, 3j, 2, 0, 0, 0], np.complex64)
    for mode, noise in (("median", 3.0), ("mean", 2.5), ("min", 1.0), ("max", 4.0)):
        (rec,) = sp.CorrDetector(ref, noise_lo=1, noise_hi=4, noise_mode=mode).push(x)
        assert rec[0] == 0 and rec[2] == pytest.approx(noise, rel=1e-6)
    assert sp.noise_floor_db(np.array([1, 2, 3, 4], np.float32)) == 2.5

    # Thresholds: 0 reports every dump (even a statistic of 0); 2.0 needs more than 2.0;
    # a negative threshold reports every dump, NaN none.
    zeros = np.zeros(8, np.complex64)
    assert sp.CorrDetector(ref, noise_lo=1, threshold=0.0).push(zeros) == [(0, 0.0, 0.0, 0.0)]
    assert sp.CorrDetector(ref, noise_lo=1, threshold=2.0).push(zeros) == []
    peak_is_noise = np.array([1, 0, 0, 0, 0, 0, 0, 0], np.complex64)  # max noise: statistic exactly 1
    for thr, k in ((0.999, 1), (1.0, 0), (-1.0, 1), (float("nan"), 0)):
        assert len(sp.CorrDetector(ref, noise_mode="max", threshold=thr).push(peak_is_noise)) == k

    # Dwell 4: three frames report nothing, the fourth completes the dump.
    dw = sp.CorrDetector(ref, dwell=4, noise_lo=1)
    assert dw.push(np.tile(peak_is_noise, 3)) == [] and dw.count == 3
    assert dw.push(peak_is_noise)[0][1] == pytest.approx(4.0)

    with pytest.raises(ValueError, match="^noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", "
                                         "got 'avg'$"):
        sp.CorrDetector(ref, noise_mode="avg")
    raises_exact(MemoryError, "ref must hold at least one sample (detector_create returned NULL)", sp.CorrDetector,
                 np.zeros(0, np.complex64))


def pfa_threshold(mode, n, pfa):
    """The CorrDetector docstring's threshold for a false-alarm probability per dump."""
    import math
    from orvane import detection
    eta = detection.det_threshold(1 - (1 - pfa) ** (1 / n))
    if mode == "mean":
        a = eta / math.sqrt(math.pi / 2 * (1 - eta ** 2 * (4 - math.pi) / (math.pi * (n - 1))))
        return n * a / (n - 1 + a)
    return eta / math.sqrt(2 * math.log(2) * (1 - eta ** 2 / (4 * math.log(2) ** 2 * n)))


# The docstring's example (a 255-chip PN code, pfa 1e-2 per dump) and its claims: the threshold
# holds the false alarms on noise alone within 20% of pfa, while det_threshold(pfa) reports
# many times as many. 20000 dumps give about 200 false alarms (7% scatter).
@pytest.mark.parametrize("mode, shown", [("mean", 3.596), ("median", None)])
def test_detector_threshold_for_a_false_alarm_probability(mode, shown):
    from orvane import detection, wfm
    ref = (1 - 2.0 * wfm.PN(seed=1, length=8).generate(255)).astype(np.complex64)
    pfa, dumps = 1e-2, 20000
    threshold = pfa_threshold(mode, 255, pfa)
    if shown:
        assert round(threshold, 3) == shown and f"threshold {shown}" in sp.CorrDetector.__doc__
    noise = gaussian(255 * dumps, seed=21)
    stats = np.array([r[3] for r in sp.CorrDetector(ref, noise_mode=mode).push(noise)])
    assert len(stats) == dumps
    assert 0.8 * pfa <= np.mean(stats > threshold) <= 1.2 * pfa
    assert np.mean(stats > detection.det_threshold(pfa)) > 10 * pfa


def test_push_returns_every_detection():
    ref = np.zeros(16, np.complex64)
    ref[0] = 1
    x = gaussian(16 * 100, seed=4)
    d = sp.CorrDetector(ref)  # threshold 0: one record per frame
    recs = d.push(x)
    assert len(recs) == 100  # not cut at 64
    assert recs == [r for k in range(100) for r in sp.CorrDetector(ref).push(x[16 * k:16 * (k + 1)])]
    assert [r[0] for r in recs] == [int(np.argmax(np.abs(x[16 * k:16 * (k + 1)]))) for k in range(100)]


def test_detector2d():
    ref = np.zeros((4, 4), np.complex64)
    ref[0, 0] = 1
    d = sp.CorrDetector2D(ref, dwell=1, noise_lo=1, noise_hi=15, noise_mode="mean", threshold=0.0)
    assert (d.ny, d.nx, d.n, d.ring_cap) == (4, 4, 16, 512)
    assert d.push(np.ones((4, 4), np.complex64)) == [(0, 0, 1.0, 1.0, 1.0)]

    g = gaussian(30, seed=5).reshape(6, 5)
    x = np.roll(g, (2, 3), axis=(0, 1)).ravel()
    (rec,) = sp.CorrDetector2D(g, noise_mode="median").push(x)
    assert rec[:2] == (2, 3) and all(isinstance(v, int) for v in rec[:2])

    stream = noisy_stream(g, 30, 6)
    recs = sp.CorrDetector2D(g, dwell=1, noise_lo=3, noise_mode="median", threshold=1.2).push(stream)
    same_records(recs, model(g, stream, 1, 3, 2**64 - 1, "median", 1.2, shape=(6, 5)))
    with pytest.raises(ValueError, match="^ref must be a 2-D array$"):
        sp.CorrDetector2D(ref.ravel())
    raises_exact(MemoryError, "ref must hold at least one row and one column (detector2d_create returned NULL)",
                 sp.CorrDetector2D, np.zeros((0, 4), np.complex64))


def test_detector_state_blob():
    n = 24
    ref = gaussian(n, seed=7)
    x = noisy_stream(ref, 20, 8)
    kw = dict(dwell=3, noise_lo=2, noise_hi=20, noise_mode="median", threshold=1.2)
    a = sp.CorrDetector(ref, **kw)
    cut = 7 * n + 5  # two frames in the correlator, a partial frame in the ring
    a.push(x[:cut])
    blob = a.get_state()
    assert blob[:4] == b"DET1" and len(blob) == a.state_bytes() == (24 + 8 * n) + 8 * a.ring_cap + 48

    b = sp.CorrDetector(ref, **kw)
    b.set_state(blob)
    assert b.get_state() == blob and b.count == a.count
    # The blob holds no correlation: zeros until the next dump.
    np.testing.assert_array_equal(b.last_corr, np.zeros(n))
    want = a.push(x[cut:])
    assert want and b.push(x[cut:]) == want

    # A buffered count beyond the ring, or a nested count at the dwell: refused, nothing taken.
    before = b.get_state()
    at_b = 16 + 24 + 8 * n
    for bad in (blob[:at_b] + (b.ring_cap + 1).to_bytes(8, "little") + blob[at_b + 8:],
                blob[:32] + (3).to_bytes(8, "little") + blob[40:],
                blob[:16] + b"XORR" + blob[20:]):
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            b.set_state(bad)
        assert b.get_state() == before
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        sp.CorrDetector(gaussian(n + 1, seed=1)).set_state(blob)

    g = gaussian(12, seed=9).reshape(3, 4)
    d2 = sp.CorrDetector2D(g)
    d2.push(gaussian(7, seed=1))
    blob2 = d2.get_state()
    assert blob2[:4] == b"DET2" and len(blob2) == (24 + 8 * 12) + 8 * d2.ring_cap + 56
    e2 = sp.CorrDetector2D(g)
    e2.set_state(blob2)
    y = noisy_stream(g, 5, 2)
    assert e2.push(y) == d2.push(y)


def test_last_corr_view_lifetime():
    ref = np.zeros(8, np.complex64)
    ref[0] = 1
    d = sp.CorrDetector(ref)
    assert d.last_corr is None
    d.push(np.arange(8, dtype=np.complex64))
    v = d.last_corr
    assert v.base is d and v.dtype == np.complex64 and v.shape == (8,)
    assert v.flags.writeable and v.flags.c_contiguous
    np.testing.assert_allclose(v, np.arange(8), atol=1e-5)
    # The next dump shows through the same view.
    d.push(np.full(8, 2, np.complex64))
    np.testing.assert_allclose(v, np.full(8, 2), atol=1e-5)
    v[0] = 99  # writeable: the detector's own buffer
    assert d.last_corr[0] == 99

    # destroy(): the view keeps the last values it showed, never freed memory.
    d.destroy()
    gc.collect()
    np.testing.assert_allclose(v[1:], np.full(7, 2), atol=1e-5)
    # A second __init__ on the same object: a fresh buffer, the old view still valid.
    d.__init__(ref)
    w_before = d.last_corr
    assert w_before is None
    d.push(np.full(8, 5, np.complex64))
    w = d.last_corr
    np.testing.assert_allclose(w, np.full(8, 5), atol=1e-5)
    np.testing.assert_allclose(v[1:], np.full(7, 2), atol=1e-5)
    d.__init__(ref)
    d.push(np.full(8, 7, np.complex64))
    d.__init__(ref, dwell=2)
    gc.collect()
    np.testing.assert_allclose(w, np.full(8, 5), atol=1e-5)  # the buffer it viewed, kept
    # A refused re-init keeps the current detector.
    with pytest.raises(MemoryError):
        d.__init__(np.zeros(0, np.complex64))
    assert d.dwell == 2
    del v, w
    gc.collect()

    g = np.zeros((2, 4), np.complex64)
    g[0, 0] = 1
    d2 = sp.CorrDetector2D(g)
    d2.push(np.ones(8, np.complex64))
    v2 = d2.last_corr
    assert v2.base is d2 and v2.shape == (8,)
    d2.destroy()
    np.testing.assert_allclose(v2, np.ones(8), atol=1e-5)


@pytest.mark.parametrize("two_d", [False, True])
def test_detector_destroy_refused_while_push_converts(two_d):
    ref = np.zeros(8, np.complex64)
    ref[0] = 1
    d = sp.CorrDetector2D(ref.reshape(2, 4)) if two_d else sp.CorrDetector(ref)
    name = type(d).__name__
    refusals = []

    class Sneaky:
        # push() converts its input while the detector is busy: destroying it from here must be
        # refused rather than free the core under the running push.
        def __array__(self, dtype=None, copy=None):
            for call in (d.destroy, lambda: d.__exit__(None, None, None)):
                try:
                    call()
                except RuntimeError as e:
                    refusals.append(str(e))
            return np.ones(16, np.complex64)

    assert len(d.push(Sneaky())) == 2
    assert refusals == [f"destroy refused: a call on this {name} is still running",
                        f"__exit__ refused: a call on this {name} is still running"]
    assert d.destroy() is None and d.destroy() is None


# ---- PSD ---------------------------------------------------------------------------------------

def test_psd_examples_and_properties():
    with pytest.raises(ValueError, match="^window must be one of \"hann\", \"kaiser\", \"blackman-harris\", "
                                         "got 'flat'$"):
        sp.PSD(64, window="flat")
    with pytest.raises(ValueError, match="^mode must be one of \"mean\", \"exp\", \"maxhold\", \"minhold\", "
                                         "got 'avg'$"):
        sp.PSD(64, mode="avg")
    for bad, reason in ((dict(n=1), "n must be >= 2"), (dict(fs=0.0), "fs must be > 0"),
                        (dict(n=1024, pad=2**54), "n * pad must be <= 2**30"),
                        (dict(n=3, pad=2**62), "n * pad must be <= 2**30"),
                        (dict(bits=2**64 - 1), "bits must be <= 1024 (full scale 2**(bits-1))"),
                        (dict(bits=1025), "bits must be <= 1024 (full scale 2**(bits-1))"),
                        (dict(full_scale=-1.0), "full_scale must be finite and > 0")):
        raises_exact(MemoryError, f"{reason} (psd_create returned NULL)", sp.PSD, **bad)

    p = sp.PSD(n=64)
    assert p.psd_db() is None and p.power_twosided() is None and p.power_onesided() is None
    assert p.psd_dbhz() is None
    e = p.band_power(np.array([-0.5, 0.5]))
    assert e.shape == (0,) and e.dtype == np.float32
    assert p.total_band_power([-0.5, 0.5]) == -200.0
    assert (p.occupied_bw(0.99), p.noise_floor(), p.snr(-0.1, 0.1), p.sfdr(-100.0)) == (0.0, 0.0, 0.0, 0.0)
    tone = np.exp(2j * np.pi * 8 * np.arange(64) / 64).astype(np.complex64)
    for _ in range(4):
        assert p.accumulate(tone) is None
    assert p.count == 4
    db = p.psd_db()
    assert db.dtype == np.float32 and db.shape == (64,) and np.argmax(db) == 40

    q = sp.PSD(bits=12)
    assert q.full_scale == 2048.0 and q.bits == 12
    r = sp.PSD(n=1000, fs=2e3, window="kaiser", beta=6.0, pad=2, mode="maxhold")
    assert (r.n, r.nfft, r.fs, r.mode, r.count) == (1000, 2048, 2e3, 2, 0)
    assert r.rbw == pytest.approx(r.enbw * 2e3 / 1000)
    assert (r.psd_db_max_out(), r.psd_dbhz_max_out(), r.power_twosided_max_out(),
            r.power_onesided_max_out(), r.band_power_max_out()) == (2048, 2048, 2048, 1025, 0)


def test_psd_accumulate_drops_each_calls_remainder():
    # The README's exception to "split into blocks, same result": each call folds its own whole
    # frames. 8192 samples in one call make 8 frames of 1024; split at 1500, 1 + 6.
    x = gaussian(8192, seed=3)
    real = x.real.copy()
    whole, split, whole_r, split_r = sp.PSD(), sp.PSD(), sp.PSD(), sp.PSD()
    whole.accumulate(x)
    whole_r.accumulate_real(real)
    split.accumulate(x[:1500])
    split.accumulate(x[1500:])
    split_r.accumulate_real(real[:1500])
    split_r.accumulate_real(real[1500:])
    assert (whole.count, split.count, whole_r.count, split_r.count) == (8, 7, 8, 7)
    assert not np.array_equal(whole.power_twosided(), split.power_twosided())
    assert "dropped" in sp.PSD.accumulate.__doc__ and "dropped" in sp.PSD.accumulate_real.__doc__


def test_psd_against_welch_and_readout_shapes():
    n, nfft = 128, 256
    x = gaussian(n * 6, seed=11)
    p = sp.PSD(n=n, fs=4.0, pad=2)
    p.accumulate(x)
    _, want = signal.welch(x, fs=4.0, window="hann", nperseg=n, noverlap=0, nfft=nfft, detrend=False,
                           return_onesided=False, scaling="spectrum")
    # scipy's periodic Hann differs from the symmetric one: compare with the same window.
    _, want = signal.welch(x, fs=4.0, window=signal.windows.hann(n, sym=True), nperseg=n, noverlap=0,
                           nfft=nfft, detrend=False, return_onesided=False, scaling="spectrum")
    close(p.power_twosided(), np.fft.fftshift(want), 1e-5)
    # count only sizes the result: all nfft values whatever it says.
    assert p.power_twosided(count=3).shape == (nfft,)
    assert p.power_twosided(count=nfft + 10).shape == (nfft,)
    out = np.zeros(nfft + 1, np.float32)
    v = p.psd_db(out=out)
    assert v.base is out and v.shape == (nfft,)
    with pytest.raises(ValueError, match=f"^out has {nfft - 1} elements, need >= {nfft}$"):
        p.psd_db(out=np.zeros(nfft - 1, np.float32))
    # band_power: the result holds len(bands) values, floor(len/2) are returned.
    bp = p.band_power(np.array([-2.0, 2.0, 0.0, 0.5, 9.0]))
    assert bp.shape == (2,)
    with pytest.raises(ValueError, match="^out has 4 elements, need >= 5$"):
        p.band_power(np.array([-2.0, 2.0, 0.0, 0.5, 9.0]), out=np.zeros(4, np.float32))
    # Non-finite band edges read -200 dB, SNR 0; NaN or negative fractions give 0 Hz.
    nan, inf = float("nan"), float("inf")
    np.testing.assert_array_equal(p.band_power([nan, 1.0, 0.0, nan]), [-200.0, -200.0])
    assert p.band_power([-inf, inf])[0] == pytest.approx(p.band_power([-2.0, 2.0])[0])
    assert p.snr(nan, 1.0) == 0.0
    assert p.occupied_bw(nan) == 0.0 and p.occupied_bw(-1.0) == 0.0
    assert sp.obw_from_power(np.ones(8), 8.0, nan) == 0.0
    assert sp.obw_from_power(np.ones(8), 8.0, -3.0) == 0.0

    blob = p.get_state()
    assert blob[:4] == b"PSD " and len(blob) == 40 + 8 * nfft
    fresh = sp.PSD(n=n, fs=4.0, pad=2)
    fresh.set_state(blob)
    np.testing.assert_array_equal(fresh.psd_db(), p.psd_db())
    p.accumulate_real(np.ones(n, np.float32))
    assert p.count == 7
    p.reset()
    assert p.count == 0 and p.psd_db() is None


# ---- functions ---------------------------------------------------------------------------------

def test_windows_fill_in_place():
    for fn, ref in ((sp.hann_window, signal.windows.hann(33, sym=True)),
                    (sp.blackman_harris_window, signal.windows.blackmanharris(33, sym=True))):
        w = np.zeros(33, np.float32)
        assert fn(w) is None
        np.testing.assert_allclose(w, ref, atol=1e-6)
        for bad in (np.zeros(8), np.zeros(8, np.float32)[::2], [0.0] * 8,
                    np.zeros(8, np.float32).reshape(2, 4).T):
            with pytest.raises(TypeError, match="^w must be a writable, C-contiguous ndarray of the output "
                                                "dtype$"):
                fn(bad)
    # A writable, contiguous but misaligned w is filled (through a scratch); a
    # byte-swapped one is not the output dtype.
    raw = np.zeros(33 * 4 + 1, np.uint8)
    odd = raw[1:].view(np.float32)
    assert sp.hann_window(odd) is None
    np.testing.assert_allclose(odd, signal.windows.hann(33, sym=True), atol=1e-6)
    with pytest.raises(TypeError, match="^w must be"):
        sp.hann_window(np.zeros(8, np.dtype(np.float32).newbyteorder()))
    w = np.zeros(8, np.float32)
    assert sp.kaiser_window(w, 6.0) is None
    np.testing.assert_allclose(w, np.kaiser(8, 6.0), atol=1e-6)
    ro = np.zeros(8, np.float32)
    ro.flags.writeable = False
    with pytest.raises(TypeError):
        sp.kaiser_window(ro, 1.0)
    assert sp.kaiser_enbw(np.hanning(8)) == pytest.approx(12 / 7, abs=1e-4)  # float64 taken
    assert sp.kaiser_enbw(w=np.ones(4, np.float32)) == 1.0
    assert sp.kaiser_beta_for_sidelobe(90.0) == pytest.approx(11.977794, abs=1e-6)
    assert sp.kaiser_beta_for_sidelobe(atten_db=13.26) == 0.0


def test_spectrum_helpers():
    x = gaussian(50, seed=12)
    x[3] = 0
    db = sp.magnitude_db_cf32(x, 1e-12, 3.0)
    assert db.dtype == np.float32 and db.shape == (50,)
    np.testing.assert_allclose(db, 20 * np.log10(np.maximum(np.abs(x), 1e-12)) + 3.0, atol=1e-4)
    x64 = x.astype(np.complex128)
    np.testing.assert_allclose(sp.magnitude_db_cf64(x64, lin_floor=1e-12, offset_db=-1.0),
                               20 * np.log10(np.maximum(np.abs(x64), 1e-12)) - 1.0, atol=1e-5)

    spec = np.full(32, -60.0, np.float32)
    spec[7:10] = (-15, -10, -15)
    assert sp.find_peaks_f32(spec, 2, -30.0) == [(-0.25, -10.0)]
    spec[20] = -5
    peaks = sp.find_peaks_f32(db=spec, n_peaks=5, min_db=-30.0)
    assert [p[1] for p in peaks] == sorted((p[1] for p in peaks), reverse=True) and len(peaks) == 2
    assert sp.find_peaks_f32(spec, 0, -30.0) == []
    with pytest.raises(MemoryError):
        sp.find_peaks_f32(spec, 2**64 - 1, -30.0)
    with pytest.raises(MemoryError):
        sp.find_peaks_f32(spec, -1, -30.0)  # "K" wraps -1 to 2^64 - 1

    pwr = np.zeros(100)
    pwr[40:60] = 1.0
    assert sp.obw_from_power(pwr, 100.0, 0.9) == pytest.approx(19.0, abs=1.01)
    assert sp.noise_floor_db(np.array([5, 1, 4, 2, 3], np.float32)) == 3.0
    assert sp.noise_floor_db(np.zeros(0, np.float32)) == 0.0
