"""orvane.ber: meters end to end against NumPy streams, intervals against SciPy's
gamma quantiles, the module's texts and conventions."""
import math
import textwrap

import numpy as np
import pytest
from scipy import special, stats

from conftest import raises_exact
from orvane import ber

ROT = {2: 0.0, 4: math.pi / 4, 8: 0.0}


def constellation(sym, m, theta=0.0):
    return np.exp(1j * (2 * np.pi * sym / m + ROT[m] + theta)).astype(np.complex64)


def qpsk_capture(n, esn0_db, lag, theta, seed):
    """Gray QPSK at Es/N0, rx[i] = truth[i + lag] rotated by theta (noise only
    where there is no truth)."""
    rng = np.random.default_rng(seed)
    truth = rng.integers(0, 4, n, dtype=np.uint8)
    u = np.arange(n) + lag
    have = (u >= 0) & (u < n)
    sigma = math.sqrt(0.5 / 10 ** (esn0_db / 10))
    rx = np.zeros(n, np.complex64)
    rx[have] = constellation(truth[u[have]], 4, theta)
    rx += (sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    return truth, rx


@pytest.mark.parametrize("d,theta", [(37, 0.5), (-25, -1.2)])
def test_qpsk_alignment_and_rates_hold_theory(d, theta):
    # Delayed by d symbols (rx[i] = truth[i - d]) aligns with lag -d; the default
    # 256-symbol marker at t0 = 1000 repeats every 1024 symbols.
    truth, rx = qpsk_capture(400_000, 10.0, -d, theta, seed=abs(d))
    m = ber.BerMeter()
    m.set_truth(truth)
    assert m.align(rx, t0=1000, period=1024) == 1
    assert m.lag == -d
    assert abs(math.remainder(m.phase - theta, math.pi / 2)) < 0.05
    assert m.align_ok == 1 and m.align_saturated == 0 and m.align_slips == 0
    scored = m.score(rx, 0, len(rx))
    assert scored == m.symbols and scored + m.skipped == len(rx)
    assert m.skipped >= m.align_occurrences * 256
    ser, bitr = m.ser(), m.ber()
    assert ser.lo <= ber.ber_theory_ser(4, 10.0) <= ser.hi
    assert bitr.lo <= ber.ber_theory_ber(4, 10.0) <= bitr.hi


@pytest.mark.parametrize("bad", [np.nan, complex(0, np.inf), -np.inf, 1e30, 3e9j, complex(-2e38, 2e38), 80])
@pytest.mark.parametrize("period", [0, 2048])
def test_one_bad_sample_cannot_defeat_align(bad, period):
    # A NaN or an infinity in a searched span carries no weight and a finite outlier is
    # brought down to about ten times the typical level: the search still finds the lag
    # and phase of the clean capture (within 0.06 rad), ok 1, finite statistics, no slips.
    truth, rx = qpsk_capture(24_000, 8.0, 31, -2.0, seed=58)
    m = ber.BerMeter()
    m.set_truth(truth)
    assert m.align(rx, t0=1000, period=period) == 1
    lag, phase, occ = m.lag, m.phase, m.align_occurrences
    for at in (1000 - 31 + 77, 1000 - 31 + 256 + 120, 1000 - 31 + 5 * 2048 + 3 if period else 1000 - 31 + 255):
        r = rx.copy()
        r[at] = bad
        assert m.align(r, t0=1000, period=period) == 1
        assert (m.lag, m.align_occurrences, m.align_slips) == (lag, occ, 0)
        assert abs(math.remainder(m.phase - phase, 2 * math.pi)) < 0.06
        assert all(map(math.isfinite, (m.align_stat, m.align_margin_db, m.align_runner_db)))


def docstring_code(doc, first_line):
    """The indented block of `doc` that starts with `first_line`."""
    lines = doc.splitlines()
    i = next(k for k, line in enumerate(lines) if line.strip().startswith(first_line))
    block = []
    for line in lines[i:]:
        if line.strip() and not line.startswith("    "):
            break
        block.append(line)
    return textwrap.dedent("\n".join(block))


def test_block_pattern_of_the_docstring_scores_as_one_call():
    # The preallocated buffer of BerMeter's docstring, run as written, counts what one
    # score() of the whole capture counts.
    truth, rx = qpsk_capture(60_000, 7.0, 0, 0.6, seed=3)
    first, blocks = rx[:5000], [rx[a:a + 7000] for a in range(5000, len(rx), 7000)]
    meter, run_length = ber.BerMeter(), len(rx)
    meter.set_truth(truth)
    exec(docstring_code(ber.BerMeter.__doc__, "buf = np.empty("), {"np": np},
         {"meter": meter, "first": first, "blocks": blocks, "run_length": run_length})
    whole = ber.BerMeter()
    whole.set_truth(truth)
    whole.align(rx[:5000])
    whole.score(rx, 0, len(rx))
    assert (meter.symbols, meter.errors, meter.bit_errors, meter.skipped) == \
        (whole.symbols, whole.errors, whole.bit_errors, whole.skipped)
    assert meter.symbols == len(rx) - 256


@pytest.mark.parametrize("fault", ["cycle slip", "lost symbol", "repeated symbol"])
def test_windowed_scoring_of_the_align_docstring_survives_a_slip(fault):
    # One alignment for the whole capture scores everything on one side of a slip (or a
    # lost or repeated symbol) against the wrong rotation (or truth); the windows of
    # align()'s docstring, run as written, confine it to the one window where it happens,
    # and leave that window out when its markers disagree. Markers of 256 every 1000
    # symbols, Es/N0 10 dB.
    rng = np.random.default_rng(0)
    n, period, W = 60_000, 1000, 4000
    truth = rng.integers(0, 4, n + 500, dtype=np.uint8)
    tx = np.exp(1j * (np.pi / 2 * truth + np.pi / 4 + 0.4))
    if fault == "cycle slip":
        tx[23_400:] *= 1j
    elif fault == "lost symbol":
        tx = np.delete(tx, 41_700)
    else:
        tx = np.insert(tx, 22_100, tx[22_100])
    rx = (tx[:n] + math.sqrt(0.05) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(np.complex64)
    whole = ber.BerMeter()
    whole.set_truth(truth)
    assert whole.align(rx, period=period) == 1  # nothing flags the fault
    whole.score(rx, 0, n)
    assert whole.ser().lo > 0.05
    meter = ber.BerMeter()
    exec(docstring_code(ber.BerMeter.align.__doc__, "span = W"), {},
         {"meter": meter, "rx": rx, "truth": truth, "W": W, "period": period})
    # At most one of the 14 windows left out (and, past a lost symbol, a window's first
    # symbol without truth).
    assert meter.symbols >= 13 * (W - 4 * 256 - 1)
    if fault == "cycle slip":  # the markers on both sides of it disagree: its window is left out
        s = meter.ser()
        assert s.lo <= ber.ber_theory_ser(4, 10.0) <= s.hi
    else:  # at worst its window is scored against the wrong truth, and only that window
        assert meter.errors < 0.75 * W + 10 * ber.ber_theory_ser(4, 10.0) * meter.symbols
        assert meter.errors < whole.errors / 5


def test_scoring_a_million_symbols_brackets_theory():
    rng = np.random.default_rng(5)
    n = 1_000_000
    truth = rng.integers(0, 4, n, dtype=np.uint8)
    sigma = math.sqrt(0.5 / 10.0)
    rx = constellation(truth, 4) + (sigma * (rng.standard_normal(n) + 1j * rng.standard_normal(n)))
    rx = rx.astype(np.complex64)
    m = ber.BerMeter(4)
    m.set_truth(truth)
    assert m.align(rx) == 1
    m.score(rx, 0, n)
    assert m.symbols == n - 256
    s, b = m.ser(), m.ber()
    assert s.lo <= 1.565e-3 <= s.hi
    assert b.lo <= 7.83e-4 <= b.hi
    assert b.symbols == 2 * m.symbols


@pytest.mark.parametrize("m", [2, 4, 8])
def test_non_finite_symbols_are_never_correct_decisions(m):
    # A clean, aligned capture with 700 symbols lost to NaN (and a few to
    # infinity) after the marker: every one is a symbol error with all its
    # bits in error, whatever its truth, including truth 0.
    rng = np.random.default_rng(m)
    truth = rng.integers(0, m, 3000, dtype=np.uint8)
    rx = constellation(truth, m)
    meter = ber.BerMeter(m)
    meter.set_truth(truth)
    assert meter.align(rx) == 1 and meter.lag == 0
    rx[1000:1700] = np.nan
    rx[2000:2003] = [complex(np.inf, 0), complex(0, -np.inf), complex(np.inf, np.inf)]
    assert np.count_nonzero(truth[1000:1700] == 0) > 50
    assert meter.score(rx, 0, len(rx)) == 3000 - 256
    bits = {2: 1, 4: 2, 8: 3}[m]
    assert (meter.errors, meter.bit_errors) == (703, 703 * bits)


@pytest.mark.parametrize("m", [2, 4])
def test_points_a_hair_from_a_line_are_decided_by_their_side(m):
    # A clean capture aligns with phase 0 (to within 1e-16); points placed a hair from the
    # decision lines (the axes) count an error exactly when they lie on the wrong side, by the
    # signs of their components: BPSK truth 0 at 1e-9 - 1j and QPSK truth 0 at 1e-8 + 1j are
    # correct decisions.
    rng = np.random.default_rng(58)
    truth = rng.integers(0, m, 3000, dtype=np.uint8)
    rx = constellation(truth, m)
    meter = ber.BerMeter(m)
    meter.set_truth(truth)
    assert meter.align(rx) == 1 and meter.lag == 0 and abs(meter.phase) < 1e-15
    probes = []
    for e in (1e-38, 1e-25, 3e-12, 1e-9, 2e-8, 1e-7, 4e-7):
        for a in (1.0, 7.5, 1e-3):
            probes += [complex(e, a), complex(e, -a), complex(-e, a), complex(-e, -a),
                       complex(a, e), complex(a, -e), complex(-a, e), complex(-a, -e)]
    at = 300 + np.arange(len(probes))
    rx[at] = probes
    z = rx[at]
    if m == 2:
        want = (z.real < 0).astype(np.uint8)
    else:
        want = np.select([(z.real > 0) & (z.imag > 0), (z.real < 0) & (z.imag > 0), (z.real < 0) & (z.imag < 0)],
                         [0, 1, 2], 3).astype(np.uint8)
    truth[at] = want
    meter.set_truth(truth)
    assert meter.score(rx, 0, len(rx)) == 3000 - 256
    assert meter.errors == 0
    truth[at] = (want + 1) % m  # every probe now wrong, each by one sector
    meter.reset()
    meter.set_truth(truth)
    meter.score(rx, 0, len(rx))
    assert meter.errors == len(probes)


@pytest.mark.parametrize("r", [1, 3, 10, 200, 10**4, 10**6, 10**7])
def test_interval_matches_gamma_quantiles(r):
    m = ber.BerMeter()
    N = 10**9
    iv = m.interval(r, N)
    alpha = 1 - 0.99
    assert iv.lo * N == pytest.approx(special.gammaincinv(r, alpha / 2), rel=1e-9)
    assert iv.hi * N == pytest.approx(special.gammainccinv(r, alpha / 2), rel=1e-9)
    assert (iv.errors, iv.symbols, iv.conf) == (r, N, 0.99)


@pytest.mark.parametrize("r,N", [(2**31 - 1, 10**10), (2**31 + 5, 2**33), (4_000_000_000, 10_000_000_000),
                                 (7 * 10**13, 10**15), (2**63 + 2**40, 2**64 - 1)])
@pytest.mark.parametrize("conf", [0.8, 0.95, 0.99])
def test_counts_beyond_int32_keep_their_interval(r, N, conf):
    # Every count the meters hold has its own interval (no cap at 2**31 - 1, which put
    # 4e9 errors in 1e10 at [0.2147, 0.2148] around an estimate of 0.4): from interval(),
    # and from counters restored into either meter through its blob.
    a = 1 - conf
    lo = special.gammaincinv(float(r), a / 2) / float(N)
    hi = special.gammainccinv(float(r), a / 2) / float(N)
    meter = ber.BerMeter(conf=conf)
    frames = ber.FrameMeter(conf=conf)
    blob = bytearray(meter.get_state())
    blob[16:64] = np.array([r, N, r, N, 0, 1], "<u8").tobytes()
    meter.set_state(bytes(blob))
    fblob = bytearray(frames.get_state())
    fblob[16:48] = np.array([N, N - r, 0, r], "<u8").tobytes()  # frames, sync, crc, errors
    frames.set_state(bytes(fblob))
    for iv in (meter.interval(r, N), meter.ser(), meter.ber(), frames.fer(), frames.sync_miss()):
        assert (iv.errors, iv.symbols) == (r, N)
        assert iv.lo == pytest.approx(lo, rel=1e-12) and iv.hi == pytest.approx(hi, rel=1e-12)
        assert iv.lo <= iv.p_hat <= iv.hi


@pytest.mark.parametrize("conf,figure", [(0.9, "0.77"), (0.95, "0.87"), (0.99, "0.965")])
def test_interval_coverage_the_docstrings_give(conf, figure):
    # Exact sums, not simulation. A run that stops at its r-th error (negative binomial
    # trial counts) is covered at least `conf` of the time; a run of a fixed 10**6 trials
    # (binomial error counts) as little as the docstrings say, where it expects 3 to 5.5.
    meter = ber.BerMeter(conf=conf)
    for r in (1, 3, 10, 200):
        g = meter.interval(r, 1)  # lo and hi scale as 1/N
        p = np.logspace(-6, -0.5, 120)
        n_lo, n_hi = np.ceil(g.lo / p), np.floor(g.hi / p)
        cover = stats.nbinom.cdf(n_hi - r, r, p) - stats.nbinom.cdf(n_lo - r - 1, r, p)
        assert cover.min() >= conf - 1e-9
    N, rs = 10**6, np.arange(40)
    ivs = [meter.interval(int(r), N) for r in rs]
    lo, hi = np.array([iv.lo for iv in ivs]), np.array([iv.hi for iv in ivs])
    p = np.arange(0.5, 8, 0.005)[:, None] / N
    cover = (stats.binom.pmf(rs, N, p) * ((lo <= p) & (p <= hi))).sum(axis=1)
    worst = np.argmin(cover)
    assert f"{cover[worst]:.{len(figure) - 2}f}" == figure
    assert 3 <= p[worst, 0] * N <= 5.5
    for doc in (ber.BerMeter.__doc__, ber.FrameMeter.__doc__):
        assert f" {figure} " in doc.replace("\n", " ")


def test_theory_functions_against_scipy():
    for x in [0.1, 1.0, 3.0, 10.0, 40.0]:
        assert ber.ber_theory_ser(2, x) == pytest.approx(stats.norm.sf(math.sqrt(2 * x)), rel=1e-12)
        assert ber.ber_theory_ser(4, x) == pytest.approx(2 * stats.norm.sf(math.sqrt(x)), rel=1e-12)
        assert ber.ber_theory_ber(4, x) == pytest.approx(stats.norm.sf(math.sqrt(x)), rel=1e-12)
    assert ber.ber_esn0_db_for_ser(4, 1e-5) == pytest.approx(12.9029, abs=1e-4)
    assert ber.ber_esn0_db_for_ser(m=2, ser=0.0) == -10.0
    assert ber.ber_evm_scatter_floor_db(4) == pytest.approx(-7.0035, abs=1e-4)
    assert ber.ber_settle_syms(0.01, 0.02) == 1500
    assert ber.ber_settle_syms(bn_timing=1e-300, bn_carrier=0.0) == 2**64 - 1
    assert ber.ber_settle_from(2000) == 2000
    assert ber.ber_settle_from(2000, 2500, 3000) == 3000
    assert ber.ber_lock_symbol([0] * 10) == -1
    flags = np.ones(1000, np.uint8)
    flags[:100] = 0
    assert ber.ber_lock_symbol(flags) == 100
    assert ber.ber_lock_symbol(flags.astype(bool), sustain=200, min_frac=0.9) == 100
    assert ber.ber_evm_db(constellation(np.arange(40) % 4, 4)) == 0.0  # lo = hi = 0
    assert ber.ber_evm_db(constellation(np.arange(40) % 4, 4, 0.3) * 2, 0, 40) < -100


@pytest.mark.parametrize("bad", [complex(np.nan, 0), complex(1, np.nan), complex(np.inf, 0), complex(-np.inf, -np.inf)])
@pytest.mark.parametrize("m", [2, 4, 8])
def test_evm_of_a_window_with_a_non_finite_sample_is_nan(bad, m):
    # One bad sample of 1000 makes the figure NaN, never the -120 dB of a perfect
    # constellation; the same window without it reads what NumPy's model of the
    # self-referenced EVM reads.
    rng = np.random.default_rng(m)
    sym = rng.integers(0, m, 1000)
    rx = constellation(sym, m, 0.4) + (0.2 * (rng.standard_normal(1000) + 1j * rng.standard_normal(1000)))
    rx = rx.astype(np.complex64)
    z = rx[1:].astype(np.complex128)
    w = z * np.exp(-1j * np.angle(np.sum(z ** m)) / m) / np.sqrt(np.mean(np.abs(z) ** 2))
    k = np.trunc(np.angle(w) * m / (2 * np.pi) + np.copysign(0.49999999999999994, np.angle(w)))
    model = 10 * np.log10(np.mean(np.abs(w - np.exp(2j * np.pi * k / m)) ** 2))
    assert ber.ber_evm_db(rx, 1, 1000, m) == pytest.approx(model, abs=1e-9)
    rx[0] = bad
    assert math.isnan(ber.ber_evm_db(rx, 0, 1000, m))
    assert ber.ber_evm_db(rx, 1, 1000, m) == pytest.approx(model, abs=1e-9)


@pytest.mark.parametrize("zeros,lock", [(799, 799), (800, 800), (801, -1)])
def test_lock_on_a_run_that_ends_with_the_flags(zeros, lock):
    # 1000 flags ending in a run of ones: it locks when it is at least `sustain` long.
    flags = np.zeros(1000, np.uint8)
    flags[zeros:] = 1
    assert ber.ber_lock_symbol(flags, sustain=200, min_frac=0.9) == lock


def test_texts_and_conventions():
    # The argument and the limit it broke, then the type's own text.
    text = "m must be 2, 4 or 8 and conf must lie in (0, 1)"
    raises_exact(ValueError, f"m must be 2, 4 or 8, got 3 ({text})", ber.BerMeter, 3)
    raises_exact(ValueError, f"conf must lie in (0, 1), got 1 ({text})", ber.BerMeter, conf=1.0)
    assert ber.BerMeter(conf=0).conf == 0.99
    raises_exact(ValueError, "conf must lie in (0, 1), got -0.1 (conf must lie in (0, 1))", ber.FrameMeter, conf=-0.1)
    m = ber.BerMeter()
    raises_exact(ValueError, "truth[2] is 4, not a symbol index 0 to m - 1 (3) (set_truth failed (rc=-4))",
                 m.set_truth, [0, 1, 4])
    raises_exact(ValueError, "truth must hold at least one symbol (set_truth failed (rc=-4))", m.set_truth,
                 np.zeros(0, np.uint8))
    m.set_truth(np.array([[0, 1], [2, 3]], np.uint8))  # any shape, read flattened
    assert m.score(constellation(np.arange(4) % 4, 4)) == 0  # hi defaults to 0
    s = m.ser()
    assert math.isnan(s.p_hat)
    assert tuple(s)[1:] == (0.0, math.inf, math.inf, 0.99, 0, 0)
    b = m.ber()
    assert type(s) is not type(b)
    assert type(s).__name__ == type(b).__name__ == "BerInterval"
    assert type(s).__module__ == "orvane.ber"
    assert type(m.ser()) is type(s)  # cached per method
    assert isinstance(m.enough, int) and not isinstance(m.enough, bool)
    assert isinstance(m.align_ok, int) and not isinstance(m.align_ok, bool)
    assert m.ser(1, 2, 3) is not None  # positional arguments are ignored
    with pytest.raises(TypeError):
        m.interval(1)
    with pytest.raises(TypeError):
        m.align(np.zeros(4, np.complex128))  # NumPy's own casting refusal
    blob = m.get_state()
    assert len(blob) == m.state_bytes() == 64 and blob[:4] == b"BERM"
    with pytest.raises(ValueError):
        m.set_state(blob[:-1])
    with m:
        pass
    with pytest.raises(RuntimeError, match="^destroyed$"):
        m.errors
    m.destroy()


def test_reset_keeps_the_truth_and_the_alignment():
    # As its docstring says (not "the state just after construction"): the counters go,
    # the truth, lag, phase, align_ok and the marker geometry stay, so the same capture
    # scores the same again without another align().
    truth, rx = qpsk_capture(20_000, 6.0, -12, 1.1, seed=9)
    m = ber.BerMeter(target_errors=50)
    m.set_truth(truth)
    assert m.align(rx, t0=3000, period=5000) == 1
    m.score(rx, 0, len(rx))
    counts = (m.errors, m.symbols, m.bit_errors, m.bits, m.skipped)
    kept = (m.lag, m.phase, m.align_ok, m.align_occurrences, m.align_margin_db)
    m.reset()
    assert (m.errors, m.symbols, m.bit_errors, m.bits, m.skipped, m.enough) == (0, 0, 0, 0, 0, 0)
    assert (m.lag, m.phase, m.align_ok, m.align_occurrences, m.align_margin_db) == kept
    m.score(rx, 0, len(rx))
    assert (m.errors, m.symbols, m.bit_errors, m.bits, m.skipped) == counts
    doc = ber.BerMeter.reset.__doc__
    assert "just after construction" not in doc and "alignment" in doc and "truth" in doc


def test_frame_meter():
    f = ber.FrameMeter(target_errors=2)
    for sync, crc in [(1, 1), (1, 0), (1, -1), (0, 1)]:
        f.add(sync, crc)
    assert (f.frames, f.sync_detected, f.crc_passed, f.errors, f.enough) == (4, 3, 1, 2, 1)
    fer, miss = f.fer(), f.sync_miss()
    assert (fer.errors, fer.symbols, miss.errors) == (2, 4, 1)
    assert type(fer) is not type(miss) and type(fer).__name__ == "BerInterval"
    assert type(fer).__doc__.startswith("Error-rate point estimate")
    g = ber.FrameMeter()
    assert math.isnan(g.fer().p_hat) and g.fer().hi == math.inf
    for _ in range(100):
        g.add(1, 1)
    assert g.sync_miss().hi == pytest.approx(-math.log(1 - 0.99) / 100)
    blob = f.get_state()
    assert len(blob) == 48 and blob[:4] == b"FRMM"
    g.set_state(blob)
    assert (g.frames, g.errors) == (4, 2)
    g.reset()
    assert g.frames == 0
    assert ber.FrameMeter.reset.__doc__.endswith("Clear every counter; the configuration is untouched.")
