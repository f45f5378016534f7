"""orvane.analyzer: Specan's plans against SciPy's Kaiser and Hann windows, display levels of tones
and noise against their analytic values (flat at every decimation, quiet input as loud), signals
outside the span kept down, frames from split calls, retune, the state triple, out= handling,
refusals and the unlocked execute."""
import struct

import numpy as np
import pytest
from scipy import signal
from scipy.signal import windows

from conftest import call_beside_destroy, check_names, raises_exact
from orvane import analyzer
from orvane.analyzer import Specan


def enbw(w):
    w = np.asarray(w, np.float64)
    return w.size * np.sum(w * w) / np.sum(w) ** 2


def tone(n, f, fs, amp=1.0, start=0):
    t = np.arange(start, start + n, dtype=np.float64)
    return (amp * np.exp(2j * np.pi * f * t / fs)).astype(np.complex64)


def pending_of(a):
    blob = a.get_state()
    return struct.unpack_from("<Q", blob, len(blob) - 8 * a.n * a.navg - 8)[0]


def test_module_surface_and_defaults():
    check_names([n for n in dir(analyzer) if not n.startswith("_")], ["Specan"],
                "the list in test_module_surface_and_defaults", ordered=False)
    assert Specan.__module__ == "analyzer"
    methods = [m for m in Specan.__dict__ if not m.startswith("_") or m in ("__enter__", "__exit__")]
    assert methods[:10] == ["execute", "execute_max_out", "retune", "reset", "state_bytes", "get_state",
                            "set_state", "destroy", "__enter__", "__exit__"]
    props = [p for p in Specan.__dict__ if isinstance(Specan.__dict__[p], type(Specan.fs_out))]
    assert props == ["fs_out", "span", "rbw", "center", "beta", "n", "nfft", "navg", "display_size"]
    a = Specan(2.048e6, 200e3, 500)
    assert (a.fs_out, a.n, a.nfft, a.beta, a.display_size, a.navg, a.center, a.span) == \
        (256000.0, 512, 1024, 0.0, 801, 1, 0.0, 200e3)
    assert a.execute_max_out() == 801
    with pytest.raises(AttributeError):
        a.center = 1.0
    # Keywords and positions agree; the defaults are the documented ones.
    b = Specan(rbw=500, span=200e3, fs=2.048e6, src_center=0.0, center=0.0, offset_db=0.0, full_scale=1.0,
               bits=0, window="kaiser", navg=1)
    assert b.get_state() == a.get_state()
    assert "CIC" in Specan.__doc__ and "flat within" in Specan.__doc__


@pytest.mark.parametrize("fs, span, rbw, fs_out, n, size, samples", [
    (2.048e6, 200e3, 500, 256000.0, 512, 801, 65536),
    (1.024e6, 200e3, 2e3, 256000.0, 128, 201, 4096),
    (1e6, 900e3, 1e3, 1e6, 1024, 1601, 1024),   # 1.28 span above fs: fs_out = fs
])
def test_plans(fs, span, rbw, fs_out, n, size, samples):
    a = Specan(fs, span, rbw)
    assert (a.fs_out, a.n, a.nfft, a.display_size) == (fs_out, n, 2 * n, size)
    assert a.execute(np.ones(64, np.complex64)) is None
    d = a.execute(np.ones(samples, np.complex64))
    assert d.dtype == np.float32 and d.shape == (size,)


def test_kaiser_beta_and_realised_rbw_against_scipy():
    a = Specan(2.048e6, 200e3, 300)
    assert a.n == 1024
    assert a.beta == pytest.approx(3.578, abs=1e-3)
    assert enbw(windows.kaiser(1024, a.beta, sym=True)) == pytest.approx(1.2, rel=2e-6)
    assert a.rbw == pytest.approx(300.0, rel=2e-6)
    h = Specan(2.048e6, 200e3, 500, window="hann")
    assert h.beta == 0.0
    assert enbw(windows.hann(512, sym=True)) == pytest.approx(1.50294, abs=1e-5)
    assert h.rbw == pytest.approx(enbw(windows.hann(512, sym=True)) * 500, rel=1e-6)
    assert h.rbw == pytest.approx(751.47, abs=0.01)


@pytest.mark.parametrize("f, src_center, center, offset_db", [
    (0.0, 0.0, 0.0, 0.0), (25e3, 0.0, 0.0, 0.0), (-99.75e3, 0.0, 0.0, 0.0), (99.75e3, 0.0, 0.0, 0.0),
    (-60e3, 1e9, 1e9 - 20e3, 0.0), (30e3, 0.0, 40e3, 6.25),
])
def test_tone_levels_on_a_halfband_plan(f, src_center, center, offset_db):
    fs = 1.024e6
    a = Specan(fs, 200e3, 500, src_center=src_center, center=center, offset_db=offset_db)
    d = a.execute(tone(16384, f, fs))
    idx = 400 + round((f + src_center - center) / 250)
    assert int(np.argmax(d)) == idx
    assert d[idx] == pytest.approx(offset_db, abs=0.05)


def test_white_noise_level():
    fs = 1.024e6
    a = Specan(fs, 200e3, 500, navg=64)
    rng = np.random.default_rng(7)
    x = ((rng.standard_normal(4 * a.n * 64 + 4096) + 1j * rng.standard_normal(4 * a.n * 64 + 4096))
         / np.sqrt(2)).astype(np.complex64)
    d = a.execute(x)
    mid = d[200:601].astype(np.float64)
    level = 10 * np.log10(np.mean(10 ** (mid / 10)))
    assert 10 * np.log10(a.fs_out / (fs * a.n)) == pytest.approx(-33.1, abs=0.02)
    assert level == pytest.approx(10 * np.log10(a.fs_out / (fs * a.n)), abs=0.2)


@pytest.mark.parametrize("f", [30e3, 50e3, -80e3, 99.5e3])
def test_no_droop_where_the_plan_holds_a_cic(f):
    # fs / fs_out = 16: a CIC of 4 with its compensator, then two half-bands. A full-scale tone
    # reads 0 dB across the span (a CIC that took the whole decimation read -9.07 dB at the edge).
    fs = 4.096e6
    a = Specan(fs, 200e3, 500)
    d = a.execute(tone(3 * 16 * 512, f, fs))
    idx = 400 + round(f / 250)
    assert np.argmax(d) == idx
    assert d[idx] == pytest.approx(0.0, abs=0.03)


@pytest.mark.parametrize("decimation", [8, 10, 12, 15.9, 16, 24, 32, 40, 100, 1000])
def test_tones_across_the_span_at_any_decimation(decimation):
    # fs / fs_out from 8 to 1000, powers of two and not: a 0 dBFS tone anywhere in the span reads
    # 0 dB within 0.03 dB, as below 8. The tone is the frame's largest point, and with a Hann
    # window nothing further than 40 points (20 bins) from it comes within 60 dB: no image of it
    # lands in the span.
    span = 100e3
    fs = decimation * 1.28 * span
    a = Specan(fs, span, 800.0, window="hann")
    assert (a.fs_out, a.nfft, a.display_size) == (128e3, 512, 401)
    for frac in (-0.49, 0.1, 0.25, 0.4, 0.49, 0.5):
        a.reset()
        f = frac * span
        d = a.execute(tone(int(np.ceil(3 * a.n * decimation)), f, fs)).astype(np.float64)
        idx = 200 + round(f / 250)
        assert np.argmax(d) == idx, frac
        assert d[idx] == pytest.approx(0.0, abs=0.03), frac
        far = np.r_[d[:max(idx - 40, 0)], d[idx + 41:]]
        assert far.max() < d[idx] - 60, frac


def last_frame(a, x, calls=3):
    """The frame of the last of `calls` equal calls (past the down-converter's start-up)."""
    k = len(x) // calls
    frames = [a.execute(x[i * k:(i + 1) * k]) for i in range(calls)]
    return frames[-1]


@pytest.mark.parametrize("level_db", [-20, -90, -110, -123])
@pytest.mark.parametrize("decimation", [16, 37.5, 200, 4096])
def test_quiet_tones_read_as_below_eight(level_db, decimation):
    # The plan (128 kHz out, span 100 kHz, RBW 975 Hz): a quiet tone at a decimation that
    # starts with a CIC reads as at 4, where nothing codes it (at 16 and 200 it read -200, gone,
    # from -90 dBFS down), and the 0 Hz point beside it holds no line of its own.
    span, rbw, f = 100e3, 975.0, 20.1e3
    amp = 10 ** (level_db / 20)
    frames = {}
    for dd in (4, decimation):
        fs = 1.28 * span * dd
        a = Specan(fs, span, rbw, navg=2)
        frames[dd] = last_frame(a, tone(int(3.3 * a.n * 2 * dd), f, fs, amp=amp)).astype(np.float64)
    ref, got = frames[4], frames[decimation]
    peak, dc = int(np.argmax(ref)), ref.size // 2
    assert int(np.argmax(got)) == peak
    assert got[peak] == pytest.approx(ref[peak], abs=0.03)
    assert ref[peak] == pytest.approx(level_db, abs=0.3)
    assert got[dc] < max(ref[dc] + 3, -130)


@pytest.mark.parametrize("decimation", [16, 200])
def test_quiet_noise_reads_its_share_of_the_band(decimation):
    # White noise of -90 dBFS in all: each point reads its share of the RBW in fs (the floor read
    # -105 at D 16 and 28 dB high at 200, the truncating code's own noise and lines).
    span, rbw = 100e3, 975.0
    fs = 1.28 * span * decimation
    a = Specan(fs, span, rbw, navg=64)
    rng = np.random.default_rng(5)
    m = int(3.3 * a.n * 64 * decimation)
    x = (10 ** (-90 / 20) / np.sqrt(2) * (rng.standard_normal(m) + 1j * rng.standard_normal(m))).astype(np.complex64)
    d = last_frame(a, x).astype(np.float64)
    mid = d[d.size // 4:3 * d.size // 4]
    level = 10 * np.log10(np.mean(10 ** (mid / 10)))
    assert level == pytest.approx(-90 + 10 * np.log10(a.rbw / fs), abs=0.25)


@pytest.mark.parametrize("decimation", [8, 16, 64, 200])
def test_signals_outside_the_span_stay_60_db_down(decimation):
    # A -6 dBFS tone from just outside the display's edge out to 4.5 output rates and the mirror:
    # the display's highest point stays 60 dB below the tone, as at the half-band plans (it stood
    # 25 dB down at 8, 16 and 64 and 42 dB at 200).
    span, rbw = 100e3, 975.0
    fs_out = 1.28 * span
    fs = fs_out * decimation
    worst = -300.0
    for f in np.r_[np.linspace(53e3, 4.5 * fs_out, 45), np.arange(76e3, 82e3, 700.0)]:
        for sign in (1, -1):
            a = Specan(fs, span, rbw)
            d = a.execute(tone(int(1.2 * a.n * decimation) + 512, sign * f, fs, amp=0.5))
            worst = max(worst, float(d.max()) + 6.0206)
    assert worst <= -60.0


def test_zero_input_reads_the_floor_plus_offset():
    a = Specan(2.048e6, 200e3, 300, offset_db=2.5, navg=2)
    d = a.execute(np.zeros(65536, np.complex64))
    assert np.all(d == np.float32(-197.5))


@pytest.mark.parametrize("rbw, navg", [(500, 1), (300, 16)])
def test_first_frame_of_zeros_reads_the_floor(rbw, navg):
    # A plan that decimates by 8 (three half-bands), fed just over one block: the
    # frame holds the very first decimated samples.
    a = Specan(2.048e6, 200e3, rbw, navg=navg, offset_db=-1.5)
    d = a.execute(np.zeros(8 * a.n * navg + 512, np.complex64))
    assert np.all(d == np.float32(-201.5))
    a.execute(tone(8 * a.n * navg, 40e3, 2.048e6))
    a.reset()
    assert np.all(a.execute(np.zeros(8 * a.n * navg + 512, np.complex64)) == np.float32(-201.5))


def test_first_frame_after_creation_and_after_a_retune():
    # The docstring's bounds at n = 64 under the rectangular window (rbw = fs_out / 64) on the
    # three half-bands of D 8: a tone reads up to 2.5 dB low in the first frame after creation and
    # up to 3.4 dB low in the first after a retune (the input mixed at the old centre leaves the
    # filters in it); the frames after them read it as a steady run does.
    fs, span = 8 * 128e3, 100e3
    worst = {"create": 0.0, "retune": 0.0}
    for f in (-44e3, -30e3, 13364.0, 40e3):
        for kind in worst:
            a = Specan(fs, span, 128e3 / 64)
            assert (a.n, a.beta) == (64, 0.0)
            x = tone(16 * 512, f, fs, amp=0.5)
            if kind == "retune":
                a.execute(x[:512])
                a.retune(5e3)
                x = x[512:]
            frames = [d for d in (a.execute(x[k:k + 256]) for k in range(0, len(x), 256)) if d is not None]
            at = int(np.argmin(np.abs(a.center + (np.arange(a.display_size) - a.display_size // 2) * 1e3 - f)))
            first, later = frames[0][at], [d[at] for d in frames[1:]]
            assert max(later) - min(later) < 0.01
            worst[kind] = max(worst[kind], later[-1] - first)
    assert 2.4 < worst["create"] <= 2.55 and 3.3 < worst["retune"] <= 3.45, worst


def test_a_weak_tone_beside_a_strong_one_under_the_rectangular_window():
    # fs_out / rbw a power of two: beta 0. A -60 dBc tone 11 points (5.5 bins of fs_out / n) from
    # a 0 dBFS one reads the strong tone's sidelobe, up to -25 dBc as the strong tone moves
    # within a bin; 11 bins away up to -32.5 dBc. rbw 1.9 times fs_out / n reads it as it is.
    fs, span = 1.024e6, 200e3
    for rbw, points, low, high in ((500, 11, -25.5, -24.0), (500, 22, -33.5, -32.0), (950, 11, -60.5, -59.5)):
        worst = -300.0
        for frac in np.linspace(0, 1, 21):
            a = Specan(fs, span, rbw)
            f1 = 20e3 + frac * a.fs_out / a.n
            f2 = f1 + points * a.fs_out / a.nfft
            x = tone(8192, f1, fs) + tone(8192, f2, fs, amp=1e-3)
            d = a.execute(x)
            at = int(np.argmin(np.abs(a.center + (np.arange(a.display_size) - a.display_size // 2) * 250.0 - f2)))
            worst = max(worst, float(d[at] - d.max()))
        assert low < worst < high, (rbw, points, worst)


@pytest.mark.parametrize("fs, rbw, decimation", [(2.048e6, 500, 8), (1.024e6, 300, 4)])
def test_noise_floor_against_scipy_welch(fs, rbw, decimation):
    # White complex noise through a decimating plan (three half-bands, or two
    # with a Kaiser-shaped window): at the centre, where the
    # decimator is flat, the analyser's bins read what Welch's method reads
    # on the input itself at the same resolution and window.
    navg = 256
    a = Specan(fs, 200e3, rbw, navg=navg)
    assert fs / a.fs_out == decimation
    n, n_in = a.n, a.n * decimation
    rng = np.random.default_rng(17)
    m = n_in * navg + 64 * decimation
    x = (0.1 * (rng.standard_normal(m) + 1j * rng.standard_normal(m))).astype(np.complex64)
    d = a.execute(x)
    window = ("kaiser", a.beta) if a.beta > 0 else "boxcar"
    _, p = signal.welch(x.astype(np.complex128), fs, window=window, nperseg=n_in, noverlap=0, nfft=2 * n_in,
                        return_onesided=False, scaling="spectrum", detrend=False)
    p = np.fft.fftshift(p)
    centre = d.size // 2
    ours = 10 * np.log10(np.mean(10 ** (d[centre - 40:centre + 41].astype(np.float64) / 10)))
    ref = 10 * np.log10(np.mean(p[n_in - 40:n_in + 41]))
    assert ours == pytest.approx(ref, abs=0.2)
    assert ref == pytest.approx(10 * np.log10(0.02 * a.rbw / fs), abs=0.2)


def test_two_point_segments():
    # rbw = fs_out / 2 with a flat Kaiser window: n = 2 and the display is the
    # whole spectrum, whose two ends are the one bin at +-fs_out / 2.
    a = Specan(1e6, 100e3, 64e3)
    assert (a.n, a.nfft, a.display_size, a.beta, a.rbw) == (2, 4, 5, 0.0, 64e3)
    d = a.execute(np.full(400, 0.5, np.complex64))
    assert d[2] == pytest.approx(20 * np.log10(0.5), abs=0.02)
    assert d[1] == d[3] == pytest.approx(d[2] - 3.0103, abs=0.02)
    assert d[0] == d[4] and d[0] < -100
    fs_out = "fs_out = min(1.28 span, fs)"
    for kw, reason in ((dict(window="hann"), f"rbw must be < fs_out / 2 (64000 Hz, {fs_out}) with the hann window"),
                       (dict(rbw=64001.0), f"rbw must be <= fs_out / 2 (64000 Hz, {fs_out})")):
        args = dict(fs=1e6, span=100e3, rbw=64e3)
        args.update(kw)
        raises_exact(MemoryError, f"{reason} (specan_create returned NULL)", Specan, **args)


def test_one_call_frames_the_newest_block_and_pending_samples():
    fs, navg = 1.024e6, 3
    rng = np.random.default_rng(1)
    a, b, c = (Specan(fs, 200e3, 2e3, navg=navg) for _ in range(3))
    block = a.n * navg
    x = (0.3 * (rng.standard_normal(12 * block) + 1j * rng.standard_normal(12 * block))).astype(np.complex64)
    one = a.execute(x)
    assert pending_of(a) == 0
    for k in range(3):
        last = b.execute(x[4 * block * k:4 * block * (k + 1)])
    assert one.tobytes() == last.tobytes()
    # Cut at odd points, the stream leaves the one call's state too, blob and all: a half-band's
    # sample that waited for its pair reads zero once it has been used.
    d = Specan(fs, 200e3, 2e3, navg=navg)
    for part in np.split(x, [1001, 2047, 3333]):
        last = d.execute(part)
    assert last.tobytes() == one.tobytes() and d.get_state() == a.get_state()
    # One decimated sample short of a block stays pending and gives None.
    assert c.execute(x[:4 * block - 4]) is None
    assert pending_of(c) == block - 1
    assert c.execute(x[4 * block - 4:4 * block]).shape == (201,)


def test_retune_keeps_only_later_samples():
    fs = 1.024e6
    a = Specan(fs, 200e3, 500)
    assert int(np.argmax(a.execute(tone(4096, 50e3, fs)))) == 600
    assert a.execute(tone(1024, 50e3, fs, start=4096)) is None
    assert a.retune(50e3) is None
    assert a.retune(center=50e3) is None
    assert a.center == 50e3 and pending_of(a) == 0
    d = a.execute(tone(4096, 50e3, fs, start=5120))
    assert int(np.argmax(d)) == 400 and d[400] == pytest.approx(0.0, abs=0.05)


def test_state_triple_with_pending_samples():
    fs = 2.048e6
    kw = dict(center=5e3, navg=2)
    a = Specan(fs, 200e3, 300, **kw)
    rng = np.random.default_rng(3)
    x = (0.3 * (rng.standard_normal(20000) + 1j * rng.standard_normal(20000))).astype(np.complex64)
    a.execute(x)
    assert pending_of(a) > 0
    blob = a.get_state()
    assert isinstance(blob, bytes) and len(blob) == a.state_bytes() and blob[:4] == b"SPAN"
    b = Specan(fs, 200e3, 300, **kw)
    assert b.set_state(blob) is None
    fa, fb = a.execute(x), b.execute(x)
    assert fa is not None and fa.tobytes() == fb.tobytes()
    a.reset()
    assert pending_of(a) == 0 and a.get_state() == Specan(fs, 200e3, 300, **kw).get_state()


def test_refused_blobs_change_nothing():
    fs = 1.024e6
    a = Specan(fs, 200e3, 2e3, navg=2)
    a.execute(tone(1000, 20e3, fs))
    keep = a.get_state()
    other = Specan(fs, 200e3, 2e3, navg=2)
    other.execute(tone(3000, -40e3, fs))
    good = bytearray(other.get_state())
    ddc_size = struct.unpack_from("<I", good, 16 + 8)[0]
    psd_off = 16 + ddc_size
    count_off = len(good) - 8 * a.n * 2 - 8
    too_many = bytearray(good)
    struct.pack_into("<Q", too_many, count_off, a.n * 2 + 1)
    bad_psd = bytearray(good)
    bad_psd[psd_off] = ord("X")
    bad_rate = bytearray(good)
    bad_rate[16 + 16] ^= 1
    for bad in (too_many, bad_psd, bad_rate):
        raises_exact(ValueError, "set_state rejected the blob", a.set_state, bytes(bad))
        assert a.get_state() == keep
    raises_exact(ValueError, "state blob size mismatch", a.set_state, Specan(fs, 200e3, 2e3, navg=3).get_state())
    raises_exact(TypeError, "set_state expects bytes", a.set_state, good)
    assert a.get_state() == keep


def test_out_argument():
    fs = 1.024e6
    a = Specan(fs, 200e3, 2e3)
    x = tone(4096, 10e3, fs)
    out = np.full(4096, 7.0, np.float32)
    assert a.execute(x[:100], out=out) is None
    assert np.all(out == 7.0)  # no frame: untouched
    r = a.execute(x, out=out)
    assert r.base is out or r.base is out.base
    assert r.shape == (201,) and np.shares_memory(r, out)
    assert np.all(out[201:] == 7.0)
    ref = Specan(fs, 200e3, 2e3)
    ref.execute(x[:100])
    np.testing.assert_array_equal(r, ref.execute(x))
    text = "out must be a writable, C-contiguous ndarray of the output dtype"
    raises_exact(TypeError, text, a.execute, x, out=np.zeros(4096, np.float64))
    raises_exact(TypeError, text, a.execute, x, out=np.zeros(8192, np.float32)[::2])
    ro = np.zeros(4096, np.float32)
    ro.flags.writeable = False
    raises_exact(TypeError, text, a.execute, x, out=ro)
    raises_exact(ValueError, "out has 4095 elements, need >= 4096", a.execute, x, out=np.zeros(4095, np.float32))
    raises_exact(ValueError, "out has 200 elements, need >= 201", a.execute, x[:10], out=np.zeros(200, np.float32))


FS_OUT = "fs_out = min(1.28 span, fs)"
REFUSED = [  # (keywords over fs 2.048e6, span 200e3, rbw 500; the argument named and its limit)
    (dict(navg=0), "navg must be >= 1"),
    *[(dict(fs=v), "fs must be finite and > 0") for v in (0.0, -1.0, float("nan"), float("inf"))],
    *[(dict(fs=v), f"fs must be <= 2**44 fs_out (4.5036e+18 Hz, {FS_OUT})") for v in (4.6e18, 1e300)],
    *[(dict(span=v), "span must be finite and > 0") for v in (0.0, float("nan"), float("inf"))],
    *[(dict(rbw=v), "rbw must be finite and > 0") for v in (0.0, -3.0, float("nan"), float("inf"))],
    (dict(rbw=1e-300), f"rbw must be >= fs_out / 2**29 (0.000476837 Hz, {FS_OUT})"),
    (dict(rbw=128001.0), f"rbw must be <= fs_out / 2 (128000 Hz, {FS_OUT})"),
    (dict(rbw=128000.0, window="hann"), f"rbw must be < fs_out / 2 (128000 Hz, {FS_OUT}) with the hann window"),
    (dict(rbw=1e6), f"rbw must be <= fs_out / 2 (128000 Hz, {FS_OUT})"),
    (dict(navg=2 ** 62), "navg * n (512) must fit the state blob"),
    (dict(navg=2 ** 64 - 1), "navg * n (512) must fit the state blob"),
    (dict(full_scale=0.0), "full_scale must be finite and > 0"),
    (dict(bits=1025), "bits must be <= 1024 (full scale 2**(bits-1))"),
]


@pytest.mark.parametrize("kw, reason", REFUSED)
def test_refused_parameters(kw, reason):
    # The argument and the limit it broke come first, then the text a refusal always had; the
    # exception is both the MemoryError that text raised and a ValueError.
    args = dict(fs=2.048e6, span=200e3, rbw=500.0)
    args.update(kw)
    e = raises_exact(MemoryError, f"{reason} (specan_create returned NULL)", Specan, **args)
    assert isinstance(e, ValueError)


def test_the_largest_decimation_is_taken():
    # fs / fs_out up to 2**44: the down-converter's last phase step is still a whole one.
    a = Specan(256e3 * 2.0 ** 44, 200e3, 500.0)
    assert a.fs_out == 256e3 and a.execute(np.ones(1 << 16, np.complex64)) is None


def test_counts_take_numpy_integers_and_refuse_negatives():
    a = Specan(np.float64(2.048e6), 200e3, 500, bits=np.uint8(12), navg=np.int64(2))
    assert a.navg == 2
    for kw in (dict(navg=-1), dict(bits=-12)):
        name = next(iter(kw))
        raises_exact(ValueError, f"{name} must not be negative, got {kw[name]}", Specan, 2.048e6, 200e3, 500, **kw)


def test_bad_words_and_destroyed_objects():
    raises_exact(ValueError, "window must be one of \"hann\", \"kaiser\", got 'blackman-harris'", Specan, 2.048e6,
                 200e3, 500, window="blackman-harris")
    with pytest.raises(TypeError):
        Specan(2.048e6, 200e3)
    a = Specan(2.048e6, 200e3, 500)
    with a as same:
        assert same is a
    for name in ("execute", "execute_max_out", "retune", "reset", "state_bytes", "get_state", "set_state"):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            try:
                getattr(a, name)("bad")
            except TypeError:  # a method without arguments is refused by the interpreter first
                getattr(a, name)()
    for prop in ("fs_out", "span", "rbw", "center", "beta", "n", "nfft", "navg", "display_size"):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(a, prop)
    assert a.destroy() is None


def test_execute_releases_the_lock_and_keeps_its_analyser():
    fs = 2.048e6
    x = tone(16_000_000, 20e3, fs)
    a = Specan(fs, 200e3, 500)
    result, gap, span, refused = call_beside_destroy(a, lambda: a.execute(x))
    assert gap < 0.5 * span
    assert refused == "destroy refused: a call on this Specan is still running"
    assert result.shape == (801,)
    a.destroy()
