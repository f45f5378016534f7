"""orvane.measure: ToneMeasure, NPRMeasure, IMDMeasure, their records and the capture planners,
checked against NumPy/SciPy spectra, textbook ADC figures and the worked examples."""
import math
import threading

import numpy as np
import pytest
from scipy import signal

from conftest import check_names
from orvane import measure as ms

TYPES = ["ToneMeasure", "NPRMeasure", "IMDMeasure"]
FUNCTIONS = ["measure_min_samples", "measure_rec_nfft", "measure_proc_gain", "ov_coherent_freq"]


def cosines(n, length, parts):
    t = np.arange(length)
    return sum(a * np.cos(2 * np.pi * c * t / n) for c, a in parts).astype(np.float32)


def ref_spectrum_dbfs(x, n, nfft, beta, full_scale=1.0):
    """Mean Kaiser-windowed, zero-padded power of whole frames, DC-centred, in dBFS."""
    w = signal.windows.kaiser(n, np.float32(beta), sym=True).astype(np.float32).astype(np.float64)
    frames = np.asarray(x, np.float64)[: len(x) // n * n].reshape(-1, n)
    p = np.mean(np.abs(np.fft.fft(frames * w, nfft, axis=1)) ** 2, axis=0)
    p = np.fft.fftshift(p) / w.sum() ** 2
    return 10 * np.log10(p / full_scale ** 2 + 1e-30)


def test_module_surface():
    # The types come first, then the functions, each in their documented order.
    check_names([k for k in vars(ms) if k in TYPES + FUNCTIONS], TYPES + FUNCTIONS, "TYPES + FUNCTIONS")
    assert all(getattr(ms, f).__module__ == ms.__name__ for f in FUNCTIONS)
    assert ms.ToneMeasure.__name__ == "ToneMeasure"
    assert ms.ToneMeasure.__module__ == "measure"
    names = [k for k in vars(ms.ToneMeasure) if not k.startswith("__") or k in ("__enter__", "__exit__")]
    assert names[:9] == ["reset", "analyze", "analyze_complex", "time_stats", "spectrum_dbfs",
                         "spectrum_dbfs_max_out", "destroy", "__enter__", "__exit__"]


def test_tone_plan_and_properties():
    t = ms.ToneMeasure()
    assert (t.n, t.nfft, t.fs) == (8192, 16384, 1.0)
    assert t.bin_hz == 1.0 / 16384
    assert t.proc_gain_db == pytest.approx(10 * math.log10(8192))
    w = signal.windows.kaiser(8192, np.float32(t.beta), sym=True).astype(np.float32).astype(np.float64)
    assert t.enbw == pytest.approx(8192 * np.sum(w ** 2) / np.sum(w) ** 2, rel=1e-9)
    assert t.rbw == pytest.approx(t.enbw * t.fs / t.n)
    b = ms.ToneMeasure(bits=12)
    assert b.beta == pytest.approx(11.4803, abs=1e-4)
    assert (b.lobe_bins, b.spur_guard_bins) == (9, 17)
    # Keywords in the module's order, by position too.
    p = ms.ToneMeasure(4096, 1e6, 5, 2.0, 0, 90.0, 3)
    assert (p.n, p.fs, p.nfft) == (4096, 1e6, 8192)


def test_tone_thd_and_records():
    t = ms.ToneMeasure(n=4096)
    r = t.analyze(cosines(4096, 4096, [(300, 1.0), (600, 0.01)]))
    assert type(r).__name__ == "ToneMetrics"
    assert len(r) == 23 and r.n_fields == 23
    assert r.thd == pytest.approx(-40.0, abs=0.05)
    assert abs(r.fund_dbfs) < 0.1
    assert (r.lobe_bins, t.nfft, t.spur_guard_bins) == (12, 8192, 23)
    assert isinstance(r.worst_spur_is_harm, int) and r.worst_spur_is_harm == 1
    assert isinstance(r.lobe_bins, int) and isinstance(r.n_noise_bins, int)
    assert r.fund_freq == pytest.approx(300 / 4096, abs=1e-5)
    c = t.analyze_complex(np.exp(2j * np.pi * 137 * np.arange(4096) / 4096).astype(np.complex64))
    assert c.fund_freq == pytest.approx(137 / 4096, abs=1e-5)
    # Each analysis caches its own record type of the same name.
    assert type(c) is not type(r) and type(c).__name__ == type(r).__name__
    assert type(t.analyze(np.zeros(4096, np.float32))) is type(r)
    folded = t.analyze(cosines(4096, 4096, [(1365, 1.0), (2730, 0.01)]))
    assert folded.thd < -250
    assert t.analyze(cosines(4096, 4096, [(1000, 1.0), (2000, 0.01)])).thd == pytest.approx(-40.0, abs=0.05)
    short = t.analyze(cosines(4096, 4095, [(300, 1.0)]))
    assert all(v == 0 for v in short)


def test_ideal_adc():
    f = ms.ov_coherent_freq(1e6, 10e3, 4096)
    assert f == 41e6 / 4096
    x = np.round(2047 * np.cos(2 * np.pi * 41 * np.arange(4096) / 4096)).astype(np.float32)
    r = ms.ToneMeasure(n=4096, fs=1e6, bits=12).analyze(x)
    assert r.sinad == pytest.approx(6.02 * 12 + 1.76, abs=0.1)
    assert r.enob == pytest.approx(12.01, abs=0.02)
    assert r.noise_floor_dbfs == pytest.approx(-(r.sinad + r.proc_gain_db), abs=0.2)
    assert r.noise_floor_dbfs == pytest.approx(-110.2, abs=0.2)
    assert ms.ToneMeasure(n=4096, fs=1.024e6).analyze(cosines(4096, 4096, [(200, 1.0)])).enob > 10


def test_time_stats_against_numpy():
    t = ms.ToneMeasure(n=4096, full_scale=2.0)
    x = (0.8 * np.cos(2 * np.pi * 50 * np.arange(4096) / 4096) + 0.1).astype(np.float32)
    s = t.time_stats(x)
    xd = x.astype(np.float64)
    assert type(s).__name__ == "TimeStats"
    assert s.rms == pytest.approx(np.sqrt(np.mean(xd ** 2)), rel=1e-12)
    assert s.dc_offset == pytest.approx(xd.mean(), rel=1e-9)
    assert s.peak == pytest.approx(np.max(np.abs(xd - xd.mean())), rel=1e-9)
    assert s.crest_db == pytest.approx(20 * np.log10(s.peak / xd.std()), rel=1e-6)
    assert s.crest_db == s.papr_db
    assert s.fs_util_pct == pytest.approx(100 * np.max(np.abs(xd)) / 2.0)
    assert all(v == 0 for v in t.time_stats(np.zeros(0, np.float32)))


@pytest.mark.parametrize("cls", [ms.ToneMeasure, ms.NPRMeasure, ms.IMDMeasure])
def test_spectrum_dbfs_against_numpy(cls):
    o = cls(n=1024, fs=1.0, full_scale=2.0)
    x = np.random.default_rng(1).standard_normal(3000).astype(np.float32) * 0.3
    x += cosines(1024, 3000, [(100.3, 1.5)])
    got = o.spectrum_dbfs(x)
    assert got.dtype == np.float32 and got.shape == (o.nfft,) == (o.spectrum_dbfs_max_out(),)
    beta = ms.ToneMeasure(n=1024).beta
    want = ref_spectrum_dbfs(x, 1024, 2048, beta, 2.0)
    assert np.max(np.abs(got - want)) < 2e-3
    out = np.full(4000, 9.0, np.float32)
    view = o.spectrum_dbfs(x, out=out)
    assert np.array_equal(view, got) and out[2048] == 9.0
    assert o.spectrum_dbfs(x[:1000]).shape == (0,)
    with pytest.raises(TypeError, match="out must be a writable, C-contiguous ndarray of the output dtype"):
        o.spectrum_dbfs(x, out=np.zeros(4000))
    with pytest.raises(ValueError, match=r"out has 10 elements, need >= 3000"):
        o.spectrum_dbfs(x, out=np.zeros(10, np.float32))


def test_full_scale_tone_spectrum_peak():
    x = cosines(4096, 4096, [(300, 1.0)])
    assert ms.ToneMeasure(n=4096).spectrum_dbfs(x).max() == pytest.approx(-6.02, abs=0.05)
    two = cosines(4096, 4096, [(200, 0.5), (250, 0.5)])
    assert ms.IMDMeasure(n=4096).spectrum_dbfs(two).max() == pytest.approx(-12.04, abs=0.05)
    noise = (0.3 * np.random.default_rng(2).standard_normal(8192)).astype(np.float32)
    assert np.median(ms.NPRMeasure(n=8192).spectrum_dbfs(noise)) == pytest.approx(-48, abs=1.5)


def notched_multitone(length, seed):
    g = np.random.default_rng(seed)
    f = np.fft.fftfreq(length)
    amp = ((np.abs(f) >= 0.05) & (np.abs(f) <= 0.45)).astype(float)
    amp[(np.abs(f) >= 0.20) & (np.abs(f) <= 0.25)] *= 10 ** (-50 / 20)
    spec = amp * np.exp(2j * np.pi * g.random(length))
    spec[length // 2 + 1:] = np.conj(spec[1:length // 2][::-1])
    x = np.fft.ifft(spec).real
    return (x / np.std(x) * 0.1).astype(np.float32)


def test_npr():
    o = ms.NPRMeasure()
    assert (o.n, o.nfft, o.fs) == (8192, 16384, 1.0)
    x = notched_multitone(32768, 3)
    r = o.analyze(x, 0.05, 0.45, 0.20, 0.25, guard_hz=0.01)
    assert type(r).__name__ == "NPRMetrics"
    assert r.npr_db == pytest.approx(50.0, abs=0.5)
    assert (r.n_notch_bins, r.n_inband_bins) == (492, 5406)
    assert r.notch_psd_dbfs < r.inband_psd_dbfs
    assert r.rbw_hz == pytest.approx(o.rbw)
    r0 = o.analyze(x, active_lo=0.05, active_hi=0.45, notch_lo=0.20, notch_hi=0.25)
    assert r0.n_notch_bins == 774
    narrow = o.analyze(x, 0.05, 0.45, 0.20, 0.21, 0.01)
    assert narrow.n_notch_bins == 0 and narrow.npr_db > 200
    # The means agree with a NumPy average of the same one-sided bins.
    p = 10 ** (ref_spectrum_dbfs(x, 8192, 16384, ms.ToneMeasure().beta) / 10)
    h = 8192
    one = np.concatenate([[p[h]], p[h + 1:] + p[h - 1:0:-1], [p[0]]])
    w = np.arange(h + 1) / 16384
    g = max(0.01, 23 / 16384)
    notch = (w >= 0.20 + g) & (w <= 0.25 - g)
    inb = ~notch & (w >= 0.05) & (w <= 0.45) & ((w < 0.20 - g) | (w > 0.25 + g))
    assert r.npr_db == pytest.approx(10 * np.log10(one[inb].mean() / one[notch].mean()), abs=1e-3)


def test_imd():
    o = ms.IMDMeasure(n=4096)
    x = cosines(4096, 4096, [(200, 0.5), (250, 0.5), (150, 0.005), (300, 0.005), (50, 0.0005)])
    r = o.analyze(x)
    assert type(r).__name__ == "IMDMetrics" and len(r) == 12
    assert (r.f1, r.f2) == (0.048828125, 0.06103515625)
    assert r.p1_dbfs == pytest.approx(-6.02, abs=0.01) and r.p2_dbfs == pytest.approx(-6.02, abs=0.01)
    assert r.imd3_dbc == pytest.approx(-40.0, abs=0.01)
    assert r.imd2_dbc == pytest.approx(-60.0, abs=0.01)
    assert r.toi_dbfs == pytest.approx(13.98, abs=0.01)
    assert r.soi_dbfs == pytest.approx(53.98, abs=0.01)
    assert (r.imd2_freq, r.imd3_lo_freq, r.imd3_hi_freq) == (50 / 4096, 150 / 4096, 300 / 4096)
    assert all(v == 0 for v in o.analyze(x[:100]))


# The separation the analyze docstring states: S = 2h + 1 bins of fs/nfft, h from the planned
# dynamic range. Tones S bins apart are not separated (tone 2 lands just outside the guard),
# S + 1 apart they are; a single tone still gives a computed record.
@pytest.mark.parametrize("kw, dr, s_bins", [({}, 120.0, 23), (dict(n=4096, bits=8), 6.02 * 8 + 13.76, None)])
def test_imd_separable_tones_and_a_single_tone(kw, dr, s_bins):
    from orvane import spectral
    o = ms.IMDMeasure(**kw)
    beta = spectral.kaiser_beta_for_sidelobe(dr)
    s = 2 * math.ceil(o.nfft / o.n * math.sqrt(beta ** 2 / math.pi ** 2 + 1)) + 1
    assert s == (s_bins or s)
    k1 = o.nfft // 8
    pairs = []
    for apart in (s, s + 1):
        r = o.analyze(cosines(o.nfft, 4 * o.n, [(k1, 0.25), (k1 + apart, 0.25)]))
        pairs.append((r.f1 * o.nfft, r.f2 * o.nfft))
    assert pairs[0] != (k1, k1 + s) and pairs[0][1] - pairs[0][0] == s + 1  # tone 2 beside the guard
    assert pairs[1] == (k1, k1 + s + 1)
    one = o.analyze(cosines(o.nfft, 4 * o.n, [(k1, 0.5)]))
    (tone, p_tone), (other, p_other) = sorted([(one.f1 * o.nfft, one.p1_dbfs), (one.f2 * o.nfft, one.p2_dbfs)],
                                             key=lambda f: -f[1])
    assert tone == k1 and abs(other - k1) > s and p_other < p_tone - 60 and one.toi_dbfs != 0


def test_imd_products_and_their_reference():
    # IMD2 is the f2 - f1 product alone; every product is in dBc of the tones' mean power; f2 =
    # 2 f1 puts f2 - f1 on the first tone. Tones at 1001 and 1301 cycles of 8192.
    o = ms.IMDMeasure()
    a = 0.4
    r = o.analyze(cosines(8192, 8192, [(1001, a), (1301, a), (2302, a * 1e-3)]))
    assert r.imd2_dbc < -120  # a -60 dBc f1 + f2 product is not measured
    r = o.analyze(cosines(8192, 8192, [(1001, a), (1301, a), (300, a * 1e-3)]))
    assert r.imd2_dbc == pytest.approx(-60.0, abs=0.01)
    for ratio, want in ((1.0, -60.0), (0.5, -57.96), (0.1, -57.03)):
        r = o.analyze(cosines(8192, 8192, [(1001, a), (1301, a * ratio), (701, a * 1e-3)]))
        assert r.imd3_dbc == pytest.approx(want, abs=0.01)
        assert r.imd3_dbc == pytest.approx(-60.0 - 10 * math.log10((1 + ratio ** 2) / 2), abs=0.01)
    r = o.analyze(cosines(8192, 8192, [(1000, a), (2000, a), (3000, a * 1e-3)]))
    assert r.imd2_dbc == pytest.approx(0.0, abs=0.01) and r.imd3_lo_freq == 0.0
    # 5 cycles apart (within S): neither tone is where it is.
    r = o.analyze(cosines(8192, 8192, [(1000, a), (1005, a)]))
    assert (r.f1 * 8192, r.f2 * 8192) != (1000, 1005)


def test_tone_usable_range_and_the_noise_in_thd():
    # Real captures at the defaults (n 8192, lobe_bins 12, nfft 16384): a -1 dBFS tone, SNR 73 dB.
    o = ms.ToneMeasure(fs=1e6)
    assert (o.lobe_bins, o.nfft) == (12, 16384)
    t = np.arange(8192)
    a = 10 ** (-1 / 20)
    g = np.random.default_rng(4)

    def capture(cycles, phase=0.3, parts=(), snr=73.0):
        x = a * np.cos(2 * np.pi * cycles * t / 8192 + phase)
        for order, dbc in parts:
            x += a * 10 ** (dbc / 20) * np.cos(2 * np.pi * order * cycles * t / 8192 + order)
        return (x + np.sqrt(a * a / 2 / 10 ** (snr / 10)) * g.standard_normal(8192)).astype(np.float32)

    # More than dc_guard + lobe_bins = 12 bins (6 cycles) above DC, at least 6 bins below fs / 2.
    for cycles in (6.25, 7.0, 4092.5, 4093.0):
        r = o.analyze(capture(cycles))
        assert r.fund_freq == pytest.approx(cycles * 1e6 / 8192, abs=1.0) and abs(r.fund_dbfs + 1) < 0.01
    assert o.analyze(capture(6.0)).fund_freq != pytest.approx(6.0 * 1e6 / 8192, abs=10.0)
    r = o.analyze(capture(3.0, parts=((2, -70), (3, -65))))
    assert r.fund_freq == pytest.approx(762.939453125) and r.thd < -80  # truly -63.8
    worst = max(abs(o.analyze(capture(4095.5, phase)).fund_dbfs + 1) for phase in np.linspace(0, 3, 8))
    assert 1.0 < worst < 8.5
    # fs / 3: every harmonic folds onto the fundamental or DC, and THD reads its floor.
    r = o.analyze(capture(8192 / 3, parts=((2, -70), (3, -65))))
    assert r.thd < -290 and abs(r.fund_dbfs + 1) < 0.01
    # The noise in each examined harmonic's lobe counts as distortion: 7 x 25 of 8193 bins.
    for harmonics, want in ((8, 10 * math.log10(1e-7 + 10 ** -4.4 * 175 / 8193)),
                            (2, 10 * math.log10(1e-7 + 10 ** -4.4 * 25 / 8193))):
        m = ms.ToneMeasure(fs=1e6, n_harmonics=harmonics)
        thd = np.mean([10 ** (m.analyze(capture(1000.5, parts=((2, -70),), snr=44.0)).thd / 10) for _ in range(12)])
        assert 10 * math.log10(thd) == pytest.approx(want, abs=1.0)


def test_planning_functions():
    assert ms.measure_rec_nfft(4096, 2) == 8192
    assert ms.measure_rec_nfft(0, 1) == 1
    assert ms.measure_rec_nfft(n=4096, pad=0) == 4096
    assert ms.measure_rec_nfft(2 ** 63 + 1, 1) == 0
    assert ms.measure_proc_gain(8192) == pytest.approx(36.1236, abs=1e-4)
    assert ms.ov_coherent_freq(1e6, 10e3, 4096) == 10009.765625
    assert ms.ov_coherent_freq(1000, 300, 1000) == 301.0
    assert ms.ov_coherent_freq(1, 1e300, 4096) == 4095 / 4096
    assert ms.ov_coherent_freq(1e6, 10e3, 1) == 0.0
    assert ms.ov_coherent_freq(0.0, 10e3, 4096) == 0.0
    assert ms.ov_coherent_freq(fs=1e6, f_target=float("nan"), N=4096) == 0.0
    # The coprime search against a plain reference.
    for fs, f, n in [(1e6, 12345.0, 1000), (48e3, 997.0, 4096), (1.0, 0.3, 360), (1.0, 0.5, 30)]:
        j0 = min(max(math.floor(f / fs * n + 0.5), 1), n - 1)
        cands = [j for d in range(n) for j in (j0 + d, j0 - d) if 0 < j < n]
        j = next(c for c in cands if math.gcd(c, n) == 1)
        assert ms.ov_coherent_freq(fs, f, n) == j * fs / n
    assert ms.measure_min_samples(1e6, 0, 0, 0, 0) == 4571
    assert ms.measure_min_samples(1e6, 0, 0, 0, 1) == 2286
    assert ms.measure_min_samples(fs=1e6, target_rbw=100, bits=12, dynamic_range_db=0, complex_input=0) == 19698
    assert ms.measure_min_samples(0, 100, 0, 0, 0) == 0
    w = signal.windows.kaiser(1024, np.float32(ms.ToneMeasure(bits=12).beta), sym=True).astype(np.float32)
    enbw = 1024 * np.sum(w.astype(float) ** 2) / np.sum(w.astype(float)) ** 2
    assert ms.measure_min_samples(1e6, 100, 12, 0, 0) == math.ceil(enbw * 1e6 / 100)


def test_threads_give_serial_records():
    xa = cosines(4096, 65536, [(300, 1.0), (600, 0.01)])
    xb = cosines(4096, 65536, [(777, 0.5), (1554, 0.001)])
    a, b = ms.ToneMeasure(n=4096), ms.ToneMeasure(n=4096)
    want = (a.analyze(xa), b.analyze(xb))
    got = [None, None]

    def run(i, o, x):
        got[i] = o.analyze(x)

    ts = [threading.Thread(target=run, args=(0, a, xa)), threading.Thread(target=run, args=(1, b, xb))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert tuple(got) == want


@pytest.mark.parametrize("make, text", [
    (lambda: ms.ToneMeasure(n=1), "tonemeas_create returned NULL"),
    (lambda: ms.ToneMeasure(fs=0.0), "tonemeas_create returned NULL"),
    (lambda: ms.ToneMeasure(fs=float("inf")), "tonemeas_create returned NULL"),
    (lambda: ms.ToneMeasure(fs=float("nan")), "tonemeas_create returned NULL"),
    (lambda: ms.ToneMeasure(n=4096, n_harmonics=8193), "tonemeas_create returned NULL"),
    (lambda: ms.ToneMeasure(n_harmonics=2 ** 64 - 1), "tonemeas_create returned NULL"),
    (lambda: ms.NPRMeasure(n=1), "nprmeas_create returned NULL"),
    (lambda: ms.NPRMeasure(fs=-1.0), "nprmeas_create returned NULL"),
    (lambda: ms.IMDMeasure(n=0), "imdmeas_create returned NULL"),
    (lambda: ms.IMDMeasure(fs=float("nan")), "imdmeas_create returned NULL"),
])
def test_refused_creation(make, text):
    with pytest.raises(MemoryError, match=text):
        make()


def test_non_finite_captures_and_destroy():
    x = cosines(1024, 2048, [(100, 1.0)])
    for v in (np.inf, -np.inf, np.nan):
        y = x.copy()
        y[5] = v
        ms.ToneMeasure(n=1024).analyze(y)
        ms.ToneMeasure(n=1024).analyze_complex(y.astype(np.complex64))
        ms.IMDMeasure(n=1024).analyze(y)
        ms.NPRMeasure(n=1024).analyze(y, 0.05, 0.45, 0.2, 0.25)
    for o in (ms.ToneMeasure(n=64), ms.NPRMeasure(n=64), ms.IMDMeasure(n=64)):
        with o:
            o.reset()
        with pytest.raises(RuntimeError, match="destroyed"):
            o.analyze(x) if not isinstance(o, ms.NPRMeasure) else o.analyze(x, 0, 1, 0, 1)
        with pytest.raises(RuntimeError, match="destroyed"):
            o.nfft
        o.destroy()
