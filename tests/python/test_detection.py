"""orvane.detection: LockDet, SyncFinder with SyncHit, and the detection-statistics functions,
checked against SciPy and a NumPy model of the search."""
import inspect
import math

import numpy as np
import pytest
from numpy.lib.stride_tricks import sliding_window_view
from scipy import stats

from conftest import raises_exact
from orvane import detection as det

ASM = np.unpackbits(np.array([0x1A, 0xCF, 0xFC, 0x1D], np.uint8))


# ---- module ------------------------------------------------------------------------------------

def test_module_contents():
    assert det.__doc__.startswith("Detection primitives: a portable lock detector (LockDet) applying level "
                                  "and time hysteresis to any scalar lock metric.")
    assert det.LockDet.__name__ == "LockDet" and det.LockDet.__module__ == "detection"
    assert det.SyncFinder.__module__ == "detection"
    with pytest.raises(TypeError):
        type("Sub", (det.LockDet,), {})


# ---- LockDet -----------------------------------------------------------------------------------

def test_lockdet_sequence_and_properties():
    d = det.LockDet(up_thresh=1.5, down_thresh=1.2, n_up=2, n_down=3)
    assert [d.step(x) for x in (2.0, 2.0, 1.3, 1.0, 1.0, 1.0)] == [0, 1, 1, 1, 1, 0]
    assert d.locked is False and d.cnt == 0
    assert (d.up_thresh, d.down_thresh, d.n_up, d.n_down) == (1.5, 1.2, 2, 3)

    # A threshold written between looks takes effect at once and touches nothing else.
    d = det.LockDet()
    d.up_thresh = 3.0
    assert d.step(2.0) == 0 and d.step(4.0) == 1 and d.locked is True
    d.down_thresh = -1.0
    assert d.step(-2.0) == 0
    with pytest.raises(AttributeError):
        d.locked = True
    with pytest.raises(AttributeError):
        d.cnt = 3
    with pytest.raises(TypeError):
        del d.up_thresh
    with pytest.raises(TypeError):
        d.step("1.0")
    with pytest.raises(TypeError):
        d.step(x=1.0)


def test_lockdet_counts_pass_through_k_format():
    # A count of 0 becomes 1 in the core; one the core's 32 bits cannot hold, or a negative one,
    # is refused by name rather than wrapped into another count. NumPy's integers are counts too.
    assert det.LockDet(n_up=0, n_down=0).n_up == 1
    raises_exact(ValueError, "n_up must be <= 4294967295, got 4294967299", det.LockDet, n_up=2**32 + 3)
    raises_exact(ValueError, "n_down must not be negative, got -1", det.LockDet, n_down=-1)
    d = det.LockDet(n_up=np.uint64(2**32 - 1), n_down=np.int8(3))
    assert (d.n_up, d.n_down) == (2**32 - 1, 3)
    d.configure(up_thresh=0.5, down_thresh=0.25, n_up=0, n_down=5)
    assert (d.up_thresh, d.n_up, d.n_down) == (0.5, 1, 5)
    with pytest.raises(TypeError):
        d.configure(0.5, 0.25, 1)  # all four are required


def test_lockdet_steps_forms():
    d = det.LockDet()
    r = d.steps(np.zeros(4))
    assert r.dtype == np.int32 and r.tolist() == [0, 0, 0, 0]

    x = np.array([2.0, 2.0, 1.3, np.nan, 1.0, 1.0, 1.0, np.inf, -np.inf, 0.0])
    a = det.LockDet(1.5, 1.2, 2, 3)
    b = det.LockDet(1.5, 1.2, 2, 3)
    ref = [b.step(v) for v in x]
    assert a.steps(x.astype(np.float32)).tolist() == ref  # float32 converted to float64
    out = np.full(len(x), -1, np.int32)
    c = det.LockDet(1.5, 1.2, 2, 3)
    assert c.steps(x.reshape(2, 5), out=out) is out and out.tolist() == ref

    with pytest.raises(TypeError, match="out must be a writable ndarray of the output dtype"):
        c.steps(x, out=np.zeros(len(x), np.int64))
    with pytest.raises(ValueError, match=r"out length 3 != input length 10"):
        c.steps(x, out=np.zeros(3, np.int32))


def test_lockdet_state_and_lifecycle():
    d = det.LockDet(1.0, 0.5, 3, 2)
    d.step(2.0)
    blob = d.get_state()
    assert d.state_bytes() == 48 and len(blob) == 48 and blob[:4] == b"LKDT"
    e = det.LockDet()
    e.set_state(blob)
    assert (e.up_thresh, e.down_thresh, e.n_up, e.n_down, e.cnt) == (1.0, 0.5, 3, 2, 1)
    assert [e.step(v) for v in (2.0, 2.0, 0.0)] == [d.step(v) for v in (2.0, 2.0, 0.0)]

    with pytest.raises(TypeError, match="set_state expects bytes"):
        e.set_state(bytearray(blob))
    with pytest.raises(ValueError, match="state blob size mismatch"):
        e.set_state(blob[:-1])
    before = e.get_state()
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        e.set_state(b"XXXX" + blob[4:])
    assert e.get_state() == before
    e.reset()
    assert e.locked is False and e.cnt == 0 and e.n_up == 3

    with det.LockDet() as f:
        pass
    assert f.destroy() is None and f.__exit__() is None
    for call in (lambda: f.step(1.0), lambda: f.steps("bad"), lambda: f.up_thresh, lambda: f.get_state()):
        with pytest.raises(RuntimeError, match="destroyed"):
            call()


# ---- SyncFinder --------------------------------------------------------------------------------

def model_find(marker, bits, e):
    """First offset with min(d, N - d) <= e; the NumPy correlation form of the search."""
    marker = np.asarray(marker, np.uint8) & 1
    bits = np.asarray(bits, np.uint8) & 1
    n = marker.size
    if bits.size < n:
        return (0, 0, 0, 0)
    d = (sliding_window_view(bits, n) != marker).sum(axis=1)
    best = np.minimum(d, n - d)
    hits = np.flatnonzero(best <= e)
    if hits.size == 0:
        return (0, 0, 0, 0)
    i = int(hits[0])
    return (1, i, int(n - d[i] < d[i]), int(best[i]))


def test_syncfinder_worked_examples():
    s = det.SyncFinder(ASM)
    assert s.nbits == 32
    bits = np.concatenate([np.zeros(96, np.uint8), ASM, np.zeros(20, np.uint8)])
    hit = s.find(bits)
    assert tuple(hit) == (1, 96, 0, 0)
    assert type(hit).__name__ == "SyncHit" and type(hit).__module__ == "orvane.detection"
    assert (hit.found, hit.offset, hit.inverted, hit.errors) == (1, 96, 0, 0)
    assert s.max_errors_for(96, 1e-3) == 3
    assert s.max_errors_for(window_bits=100000, pfa=1e-3) == 0
    assert s.max_errors_for(96, 0.0) == -1
    assert round(s.pfa(0) * 2**32) == 2 and round(s.pfa(max_errors=1) * 2**32) == 66

    m8 = np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8)
    stream = np.concatenate([np.zeros(20, np.uint8), 1 - m8, np.zeros(5, np.uint8)])
    assert tuple(det.SyncFinder(m8).find(stream, max_errors=1)) == (1, 20, 1, 0)
    assert tuple(det.SyncFinder(m8).find(stream[:25])) == (0, 0, 0, 0)


def test_syncfinder_matches_numpy_model():
    rng = np.random.default_rng(5)
    for n in (1, 7, 16, 17, 32, 64, 65, 100):
        marker = rng.integers(0, 2, n, dtype=np.uint8)
        s = det.SyncFinder(marker.reshape(1, -1))  # any shape: the total length counts
        for trial in range(4):
            bits = rng.integers(0, 2, 400, dtype=np.uint8)
            at = int(rng.integers(0, 400 - n))
            bits[at:at + n] = marker ^ (trial & 1)
            flips = rng.choice(n, size=min(trial, n), replace=False)
            bits[at + flips] ^= 1
            bits |= rng.integers(0, 128, 400, dtype=np.uint8) << 1  # only the LSB counts
            for e in (0, 1, 2, n // 4):
                assert tuple(s.find(bits, e)) == model_find(marker, bits, e), (n, trial, e)


def test_syncfinder_arguments():
    with pytest.raises(ValueError, match="SyncFinder: the marker must be a non-empty array of 0/1 bits, "
                                         "one per element"):
        det.SyncFinder(np.array([], np.uint8))
    s = det.SyncFinder([1, 0, 1, 1])
    assert s.find([0, 0, 1, 0, 1, 1]).offset == 2
    # max_errors is a 32-bit count: what it cannot hold is refused, never a tolerance of 0.
    # (distance 2 at a tie)
    raises_exact(ValueError, "max_errors must be <= 4294967295, got 4294967296", s.find, [0, 1, 1, 1],
                 max_errors=2**32)
    raises_exact(ValueError, "max_errors must not be negative, got -1", s.find, [0, 1, 1, 1], max_errors=-1)
    assert s.find([0, 1, 1, 1], max_errors=1).found == 0
    assert tuple(s.find([0, 1, 1, 1], max_errors=np.int64(2))) == (1, 0, 0, 2)
    with pytest.raises(TypeError):
        s.find(np.zeros(8, np.float64))  # no unsafe cast of the stream
    assert not hasattr(s, "reset") and not hasattr(s, "get_state")
    s.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        s.nbits
    with pytest.raises(RuntimeError, match="destroyed"):
        s.find(ASM)


def test_lockdet_steps_out_misaligned_accepted_byteswapped_refused():
    x = np.array([2.0, 2.0, 0.0, 0.0, 0.0])
    out = np.empty(5 * 4 + 1, np.uint8)[1:].view(np.int32)
    assert not out.flags.aligned
    assert det.LockDet(1.5, 1.2, 2, 3).steps(x, out=out) is out
    np.testing.assert_array_equal(out, det.LockDet(1.5, 1.2, 2, 3).steps(x))
    with pytest.raises(TypeError, match="out must be a writable ndarray of the output dtype"):
        det.LockDet().steps(x, out=np.zeros(5, np.dtype(np.int32).newbyteorder()))


def test_destroy_during_find_in_another_thread_is_refused():
    # find() searches without the interpreter lock; a destroy() from another thread meanwhile must
    # be refused rather than free the marker tables under the running search.
    import threading

    rng = np.random.default_rng(7)
    marker = rng.integers(0, 2, 32, dtype=np.uint8)
    bits = np.zeros(1 << 24, np.uint8)  # no marker until the very end: the whole stream is scanned
    bits[-32:] = marker
    s = det.SyncFinder(marker)
    started = threading.Event()
    hits, refusals = [], []

    def search():
        started.set()
        for _ in range(4):
            try:
                hits.append(s.find(bits))
            except RuntimeError as e:  # destroyed between two searches
                assert str(e) == "destroyed"
                return

    t = threading.Thread(target=search)
    t.start()
    started.wait()
    while t.is_alive():
        try:
            s.destroy()
        except RuntimeError as e:
            refusals.append(str(e))
            continue
        break  # destroyed between two searches: the next find() says so
    t.join()
    assert refusals and set(refusals) == {"destroy refused: a call on this SyncFinder is still running"}
    for hit in hits:
        assert tuple(hit) == (1, len(bits) - 32, 0, 0)
    s.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        s.find(bits)


# ---- functions ---------------------------------------------------------------------------------

def test_function_keywords_in_order():
    expected = {
        "marcum_q": ["m", "a", "b"],
        "det_threshold": ["pfa"],
        "det_pd": ["snr", "dwell", "threshold"],
        "det_dwell": ["snr", "pd_min", "pfa", "max_dwell"],
        "det_snr": ["dwell", "pd_min", "pfa"],
        "det_threshold_noncoherent": ["pfa", "n_noncoh"],
        "det_q_inv": ["p"],
        "det_dwell_gauss": ["mean", "var", "pd", "pfa"],
        "det_threshold_gauss": ["mean", "pd", "pfa"],
        "det_ema_alpha": ["snr_in_db", "snr_out_db"],
        "det_verify_count": ["p_look", "p_target"],
        "det_verify_delay": ["p_look", "n"],
        "det_threshold_f": ["pfa", "n"],
        "det_pd_noncoherent": ["snr", "n_coh", "n_noncoh", "threshold"],
        "det_n_noncoh": ["snr", "n_coh", "pd_min", "pfa", "max_n_noncoh"],
        "det_threshold_power": ["pfa"],
        "det_pd_power": ["snr_power", "dwell", "power_threshold"],
        "det_dwell_power": ["snr_power", "pd_min", "pfa", "max_dwell"],
        "det_snr_power": ["dwell", "pd_min", "pfa"],
    }
    for name, kws in expected.items():
        assert list(inspect.signature(getattr(det, name)).parameters) == kws, name


def test_functions_against_scipy():
    for m, a, b in [(1, 2.0, 1.0), (4, 3.0, 5.0), (16, 10.0, 14.0), (1000, 20.0, 50.0)]:
        want = stats.ncx2.sf(b * b, 2 * m, a * a)
        assert det.marcum_q(m=m, a=a, b=b) == pytest.approx(want, rel=1e-9)
    for pfa, n in [(1e-3, 4), (1e-6, 100), (1e-20, 100000)]:
        assert det.det_threshold_noncoherent(pfa=pfa, n_noncoh=n) == pytest.approx(
            math.sqrt(stats.chi2.isf(pfa, 2 * n)), rel=1e-9)
    for p in (0.3, 5e-6, 1e-20, 1e-300, 0.99):
        assert det.det_q_inv(p) == pytest.approx(stats.norm.isf(p), rel=1e-12)
    for pfa, n in [(1e-3, 4), (1e-3, 64)]:
        assert det.det_threshold_f(pfa, n) == pytest.approx(stats.f.isf(pfa, n, n), rel=1e-9)
    eta = det.det_threshold(1e-6)
    assert det.det_pd(snr=1.613, dwell=8, threshold=eta) == pytest.approx(
        stats.ncx2.sf(eta**2, 2, 16 * 1.613**2), rel=1e-9)
    assert det.det_pd_noncoherent(0.05, 16, 30000, det.det_threshold_noncoherent(1e-3, 30000)) == \
        pytest.approx(stats.ncx2.sf(det.det_threshold_noncoherent(1e-3, 30000)**2, 60000,
                                    2 * 16 * 30000 * 0.05**2), rel=1e-9)


def test_amplitude_snr_against_monte_carlo():
    # "snr" is the signal's amplitude over the RMS of the complex noise, sqrt(E|n|^2): the coherent
    # sum of dwell samples over sqrt(dwell E|n|^2 / 2) beats det_threshold(pfa) with det_pd; the
    # power detector's |sum|^2 / (dwell E|n|^2) beats -ln pfa with det_pd_power at snr**2.
    g = np.random.default_rng(5)
    snr, dwell, pfa, trials = 0.3, 20, 1e-3, 40000
    noise = (g.standard_normal((trials, dwell)) + 1j * g.standard_normal((trials, dwell))) * np.sqrt(0.5) * 2.0
    s = np.abs((snr * 2.0 * np.exp(0.7j) + noise).sum(axis=1))
    pd, pd_power = det.det_pd(snr, dwell, det.det_threshold(pfa)), det.det_pd_power(snr ** 2, dwell, -math.log(pfa))
    tol = 4 * math.sqrt(pd * (1 - pd) / trials)
    assert np.mean(s / math.sqrt(dwell * 4.0 / 2) > det.det_threshold(pfa)) == pytest.approx(pd, abs=tol)
    assert np.mean(s ** 2 / (dwell * 4.0) > -math.log(pfa)) == pytest.approx(pd_power, abs=tol)
    assert pd == pytest.approx(0.0515, abs=5e-4)


def test_function_results_pass_through():
    assert det.det_dwell(snr=0.5, pd_min=0.9, pfa=1e-6, max_dwell=256) == 84
    assert det.det_dwell_power(0.25, 0.9, 1e-6, 256) == 84
    assert det.det_snr(8, 0.9, 1e-6) == pytest.approx(1.612982, rel=1e-6)
    assert det.det_snr_power(8, 1.5, 1e-6) == math.inf  # unreachable target: bounded, not a hang
    assert det.det_n_noncoh(2.0, 16, 0.9, 1e-3, 64) == 1
    assert det.det_dwell_gauss(0.4, 0.5, 0.99, 1e-5) == 136
    qa, qd = stats.norm.isf(1e-5), stats.norm.isf(0.99)
    assert det.det_threshold_gauss(0.4, 0.99, 1e-5) == pytest.approx(0.4 * qa / (qa - qd), rel=1e-12)
    assert 1 / det.det_ema_alpha(0, 20) == pytest.approx(50.5)
    assert det.det_verify_count(1e-3, 1e-9) == 3
    assert det.det_verify_delay(0.5, 2) == pytest.approx(6.0)
    assert det.det_threshold_power(1e-6) == pytest.approx(13.815510557964274)
    assert det.det_pd_power(0.0, 10, det.det_threshold_power(1e-3)) == pytest.approx(1e-3)
    # Invalid input gives the core's neutral value, never an exception.
    assert det.det_dwell_gauss(0.0, 0.5, 0.99, 1e-5) == -1
    assert det.det_q_inv(0.0) == 0.0
    assert det.det_threshold_f(2.0, 4) == 0.0
    assert det.det_dwell(0.5, 0.9, 1e-6, 0) == -1
    assert math.isnan(det.marcum_q(0, 1.0, 1.0))
    # "i" arguments are range-checked by the interpreter.
    with pytest.raises(OverflowError):
        det.det_pd(1.0, 2**40, 1.0)
    with pytest.raises(TypeError):
        det.det_threshold()
