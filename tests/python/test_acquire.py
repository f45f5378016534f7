"""orvane.acquire: CarrierAcquisition, checked against a NumPy model of its per-block work
(windowed FFT, running mean, FFT circular correlation, median, the estimate's spread) and the
worked examples; its estimate against the resolution asked, and a receiver started from it."""
import numpy as np
import pytest
from scipy import optimize, signal

from conftest import check_names
from orvane import acquire as aq
from orvane import ber, track, wfm

FS, RS = 8000.0, 1000.0


def bpsk(symbols, carrier_hz, seed, sigma=0.0):
    g = np.random.default_rng(seed)
    s = np.repeat(g.choice([-1.0, 1.0], symbols), 8)
    t = np.arange(len(s))
    x = s * np.exp(2j * np.pi * carrier_hz * t / FS)
    if sigma:
        x = x + sigma * (g.standard_normal(len(s)) + 1j * g.standard_normal(len(s)))
    return x.astype(np.complex64)


def gamma_root(d, upper, odds=23.719):
    """Root of d (x - 1 - ln x) = odds above 1 or below: the Chernoff bound of a Gamma variable
    of shape d over d (SciPy's brentq here, Newton's steps in the object)."""
    f = lambda v: d * (v - 1 - np.log(v)) - odds
    return optimize.brentq(f, 1.0, 1e6, xtol=1e-15) if upper else optimize.brentq(f, 1e-300, 1.0, xtol=1e-300)


def model(x, pfa=1e-3, sequential=True, dwell=1, max_blocks=100000, fs=FS, rs=RS, n=80, nfft=512):
    """The acquisition in NumPy (double precision): (n_blocks, ready, residual_hz). After the test
    passes, the average goes on until the estimate's spread puts 3.5 standard deviations within
    half a cell, from 64 blocks on counted from the detecting block; the blocks before it count
    only for the spectrum's floor. A block whose windowed power steps beyond the Chernoff bounds of
    steady noise, or after a detection the carrier's level halving or its pull shifting over
    several blocks (cumulative log-likelihood ratios past 23.719), starts the average again; no
    estimate is reported while either ratio stands above 3 (odds of 20 to 1 that the carrier moved)."""
    w = np.hanning(n).astype(np.float32).astype(np.float64)
    i = np.arange(nfft)
    t = (np.sinc((i - nfft // 2) * fs / (rs * nfft)) ** 2).astype(np.float32).astype(np.float64)
    slope, curvature = (np.roll(t, -1) - np.roll(t, 1)) / 2, np.roll(t, -1) - 2 * t + np.roll(t, 1)
    bin_corr = nfft * np.sum(w ** 4) / np.sum(w ** 2) ** 2
    dof_lo, dof_hi = np.sum(w ** 2) ** 2 / np.sum(w ** 4), np.sum(w ** 2) / np.max(w ** 2)
    far_up, far_down = gamma_root(dof_hi, True), 1 / gamma_root(dof_lo, False)
    thr_k = 7.9 * np.sqrt(-2 * np.log(pfa)) * np.sqrt(np.sum(t ** 2)) / np.sum(t)
    T = np.conj(np.fft.fft(t))
    scale = np.sum(w) ** 2

    def weigh(p, k):
        tk, sk = np.roll(t, k), np.roll(slope, k)
        level, pull = tk @ p, sk @ p
        return level, pull, level ** 2 / (bin_corr * np.sum((tk * p) ** 2)), bin_corr * np.sum((sk * p) ** 2)

    acc, k_avg, nb = np.zeros(nfft), 0, 0
    detected, before, left, moved, lag = False, 0, 0.0, 0.0, 0
    for b in range(len(x) // n):
        if nb >= (max_blocks if sequential or detected else dwell):
            break
        frame = x[b * n:(b + 1) * n].astype(np.complex128)
        spec = np.fft.fftshift(np.abs(np.fft.fft(frame * w, nfft)) ** 2)
        level = np.sum(w ** 2 * np.abs(frame) ** 2) * nfft / scale
        was = weigh(acc / k_avg / scale, lag) if detected else None
        acc += spec
        k_avg += 1
        nb += 1
        if k_avg >= 2:
            p, m = acc / k_avg / scale, k_avg - 1
            ratio = level * m / (k_avg * np.sum(p) - level)
            stepped = not (1 / far_down <= ratio <= far_up) and (
                ratio > far_up / gamma_root(m * dof_lo, False) or ratio < 1 / (gamma_root(m * dof_hi, True) * far_down))
            if not stepped and detected:
                now = weigh(p, lag)
                own_level, own_pull = k_avg * now[0] - m * was[0], k_avg * now[1] - m * was[1]
                left = max(0.0, left + was[2] * (np.log(2) - own_level / was[0]))
                z = (own_pull - was[1]) / np.sqrt(was[3])
                up, down = max(0.0, max(moved, 0) + z - 0.5), max(0.0, max(-moved, 0) - z - 0.5)
                moved = up if up >= down else -down
                stepped = left > 23.719 or abs(moved) > 23.719 + np.log(2)
            if stepped:
                acc, k_avg = spec.copy(), 1
                detected, before, left, moved = False, 0, 0.0, 0.0
        if not detected and not sequential and nb != dwell:
            continue
        p = acc / k_avg / scale
        c = np.fft.ifft(np.fft.fft(p) * T)
        mags = np.abs(c)
        k = int(np.argmax(mags))
        noise = np.sort(mags)[nfft // 2]
        if not detected and not mags[k] / noise > 1 + thr_k / np.sqrt(k_avg):
            continue
        if not detected:
            detected, before = True, k_avg - 1
        lag = k
        a, bb, d = c[(k - 1) % nfft].real, c[k].real, c[(k + 1) % nfft].real
        h = a - 2 * bb + d
        m = k + (0.5 * (a - d) / h if h != 0 else 0.0)
        if m > nfft / 2:
            m -= nfft
        if k_avg - before < 64:
            continue
        j = (i - k) % nfft
        curv = np.sum(curvature[j] * p)
        floor = p.min() if before else 0.0
        var = (np.sum(slope[j] ** 2 * floor * (2 * p - floor)) / k_avg
               + np.sum((slope[j] * (p - floor)) ** 2) / (k_avg - before))
        half_cell = nfft / (2 * n)
        if left > 3.0 or abs(moved) > 3.0 + np.log(2):
            continue
        if curv * bb < 0 and 3.5 ** 2 * bin_corr * var <= curv ** 2 * half_cell ** 2:
            return nb, True, m * fs / nfft
    return nb, False, 0.0


def test_surface_and_planning():
    check_names([k for k in vars(aq) if not k.startswith("_")], ["CarrierAcquisition"],
                "the list in test_surface_and_planning")
    o = aq.CarrierAcquisition(FS, RS)
    assert (o.nfft, o.dwell_target, o.max_n_blocks, o.n_blocks) == (512, 1, 100000, 0)
    assert o.ready is False and o.residual_hz == 0.0
    names = [k for k in vars(aq.CarrierAcquisition) if not k.startswith("__") or k in ("__enter__", "__exit__")]
    assert names[:8] == ["steps", "reset", "state_bytes", "get_state", "set_state", "destroy", "__enter__",
                         "__exit__"]
    assert aq.CarrierAcquisition(FS, RS, max_n_blocks=0).max_n_blocks == 1
    assert aq.CarrierAcquisition(FS, RS, psd_template=np.ones(512, np.float32)).nfft == 512
    assert aq.CarrierAcquisition(FS, RS, psd_template=np.zeros(0, np.float32)).nfft == 512
    for word in ("hann", "kaiser", "blackman-harris"):
        aq.CarrierAcquisition(FS, RS, window=word, beta=6.0)
    with pytest.raises(ValueError, match='window must be one of "hann", "kaiser", "blackman-harris"'):
        aq.CarrierAcquisition(FS, RS, window="flat")


def test_carry_and_reset():
    o = aq.CarrierAcquisition(FS, RS)
    assert o.steps(np.zeros(2048, np.complex64)) is None
    assert o.n_blocks == 25 and not o.ready
    o.steps(np.zeros(31, np.complex64))
    assert o.n_blocks == 25
    o.steps(np.zeros(1, np.complex64))  # 48 carried + 32 = one block
    assert o.n_blocks == 26
    o.reset()
    assert o.n_blocks == 0


def test_example_stream_and_model():
    x = bpsk(4000, 123.0, 2)
    o = aq.CarrierAcquisition(FS, RS, psd_template=np.zeros(0, np.float32))
    o.steps(x)
    assert o.ready is True
    assert round(o.residual_hz) == 123
    nb, ready, res = model(x)
    assert (o.n_blocks, o.ready) == (nb, ready)
    assert o.residual_hz == pytest.approx(res, abs=1e-3)
    before = (o.n_blocks, o.residual_hz)
    o.steps(x)
    assert (o.n_blocks, o.residual_hz) == before


@pytest.mark.parametrize("bad", [np.nan, 1e20, -np.inf])
def test_a_block_that_cannot_be_averaged_is_left_out(bad):
    # One block of 80 such samples before the example stream: acquisition goes
    # on as if it had not come, and n_blocks counts only averaged blocks.
    x = bpsk(4000, 123.0, 2)
    ref = aq.CarrierAcquisition(FS, RS)
    ref.steps(x)
    o = aq.CarrierAcquisition(FS, RS)
    o.steps(np.full(80, bad, np.complex64))
    assert o.n_blocks == 0 and not o.ready
    o.steps(x)
    assert o.ready is True and round(o.residual_hz) == 123
    assert (o.n_blocks, o.residual_hz) == (ref.n_blocks, ref.residual_hz)
    assert "left out" in aq.CarrierAcquisition.__doc__


@pytest.mark.parametrize("carrier", [123.0, -200.0])
def test_single_test_at_dwell_target(carrier):
    for seed in range(10):
        o = aq.CarrierAcquisition(FS, RS, sequential=False, design_snr=0.1)
        d = o.dwell_target
        assert d == 48
        x = bpsk(4000, carrier, seed)
        o.steps(x[:(d - 1) * 80])
        assert not o.ready and o.n_blocks == d - 1
        o.steps(x[(d - 1) * 80:])
        # The test at the dwell target passed; the average went on until the estimate was good.
        assert o.ready and o.n_blocks > d
        assert o.residual_hz == pytest.approx(carrier, abs=0.5)
        nb, ready, res = model(x, sequential=False, dwell=d)
        # Single against double precision: far below the 15.6 Hz bin.
        assert (o.n_blocks, ready) == (nb, True) and o.residual_hz == pytest.approx(res, abs=0.01)


def test_missed_test_is_final():
    o = aq.CarrierAcquisition(FS, RS, sequential=False, design_snr=0.1)
    o.steps(np.zeros(80 * 60, np.complex64))
    assert o.n_blocks == 48 and not o.ready
    o.steps(bpsk(4000, 123.0, 1))
    assert o.n_blocks == 48 and not o.ready


def test_chunking_and_noise_against_model():
    x = bpsk(8000, -77.0, 5, sigma=1.5)
    whole = aq.CarrierAcquisition(FS, RS, pfa=1e-9)
    whole.steps(x)
    nb, ready, res = model(x, pfa=1e-9)
    assert (whole.n_blocks, whole.ready) == (nb, ready)
    # Single against double precision: far below the 15.6 Hz bin.
    assert ready and whole.residual_hz == pytest.approx(res, abs=0.01)
    g = np.random.default_rng(9)
    for _ in range(3):
        o = aq.CarrierAcquisition(FS, RS, pfa=1e-9)
        cuts = np.sort(g.integers(0, len(x), 40))
        for part in np.split(x, cuts):
            o.steps(part)
        assert (o.n_blocks, o.ready, o.residual_hz) == (whole.n_blocks, whole.ready, whole.residual_hz)
    # Cut anywhere before the estimate, the state is the one call's, blob and all: the carry's
    # slots past the samples it holds read zero, not what an earlier block left there.
    head = x[:80 * 30 + 37]
    one = aq.CarrierAcquisition(FS, RS, pfa=1e-9)
    one.steps(head)
    for _ in range(3):
        o = aq.CarrierAcquisition(FS, RS, pfa=1e-9)
        for part in np.split(head, np.sort(g.integers(0, len(head), 12))):
            o.steps(part)
        assert not o.ready and o.get_state() == one.get_state()


def test_state_blob():
    x = bpsk(4000, 123.0, 4)
    ref = aq.CarrierAcquisition(FS, RS, sequential=False, design_snr=0.1)
    ref.steps(x)
    a = aq.CarrierAcquisition(FS, RS, sequential=False, design_snr=0.1)
    a.steps(x[:1234])
    blob = a.get_state()
    assert len(blob) == a.state_bytes() and bytes(blob[:4]) == b"CAQR"
    b = aq.CarrierAcquisition(FS, RS, sequential=False, design_snr=0.1)
    b.set_state(blob)
    b.steps(x[1234:])
    assert (b.n_blocks, b.ready, b.residual_hz) == (ref.n_blocks, ref.ready, ref.residual_hz)

    c = aq.CarrierAcquisition(FS, RS, sequential=False, design_snr=0.1)
    c.steps(x[:500])
    keep = bytes(c.get_state())
    raw = bytearray(blob)
    for off, val in ((16, 1024), (24, 2), (32, 7), (64, 81)):
        bad = bytearray(raw)
        bad[off:off + 8] = val.to_bytes(8, "little")
        with pytest.raises(Exception):
            c.set_state(bytes(bad))
        assert bytes(c.get_state()) == keep
    for other in (aq.CarrierAcquisition(FS, RS, zero_pad=8), aq.CarrierAcquisition(FS, RS, max_n_blocks=3)):
        with pytest.raises(Exception):
            other.set_state(bytes(blob))


@pytest.mark.parametrize("kw", [
    dict(pfa=0.0), dict(pfa=1.0), dict(pfa=float("nan")), dict(pd=0.0), dict(pd=1.0), dict(pd=float("nan")),
    dict(design_snr=-1.0), dict(zero_pad=0), dict(zero_pad=2 ** 60), dict(resolution_hz=1e-300),
    dict(psd_template=np.ones(511, np.float32)),
])
def test_refused_creation(kw):
    with pytest.raises(MemoryError, match="carrier_acq_create returned NULL"):
        aq.CarrierAcquisition(FS, RS, **kw)


def test_destroyed():
    o = aq.CarrierAcquisition(FS, RS)
    with o:
        pass
    for call in (lambda: o.steps(np.zeros(80, np.complex64)), lambda: o.ready, lambda: o.get_state(),
                 lambda: o.reset()):
        with pytest.raises(RuntimeError, match="destroyed"):
            call()


# ---- the estimate against the resolution, and a receiver started from it ----------------------------
# QPSK and BPSK at 8 samples per symbol, 125 ksymbol/s, 1 MHz: rectangular or root-raised-cosine
# symbols (roll-off 0.35, 8 symbols either side), Es/N0 in dB or None for a clean signal.
QFS, QRS, SPS = 1e6, 125e3, 8


def baseband(m, pulse, symbols, seed, esn0_db=None):
    """(samples, symbol indices): point k at angle 2 pi k / m + pi/4 for m 4, as BerMeter numbers them."""
    g = np.random.default_rng(seed)
    k = g.integers(0, m, symbols)
    a = np.exp(1j * (2 * np.pi * k / m + (np.pi / 4 if m == 4 else 0.0)))
    if pulse == "rect":
        s = np.repeat(a, SPS)
    else:
        up = np.zeros(symbols * SPS, complex)
        up[::SPS] = a
        s = signal.fftconvolve(up, wfm.rrc_taps(0.35, SPS, 8).astype(np.float64))[:len(up)] * np.sqrt(SPS)
    if esn0_db is not None:
        sigma = np.sqrt(SPS * np.mean(np.abs(s) ** 2) / 10 ** (esn0_db / 10) / 2)
        s = s + sigma * (g.standard_normal(len(s)) + 1j * g.standard_normal(len(s)))
    return s, k


def on_carrier(s, carrier_hz):
    return (s * np.exp(2j * np.pi * ((carrier_hz / QFS * np.arange(len(s))) % 1.0))).astype(np.complex64)


@pytest.mark.parametrize("m, pulse, resolution, esn0_db, symbols, carriers", [
    (4, "rect", 0.0, None, 3000, (-61234.5, -3000.0, 0.0, 17777.0, 44321.25)),
    (4, "rrc", 0.0, None, 3000, (-38001.0, 2500.0, 29000.75)),
    (2, "rect", 0.0, None, 3000, (-12345.0, 41000.5)),
    (4, "rrc", 0.0, 3.0, 8000, (-20500.0, 9876.5)),
    (4, "rect", 5e3, None, 12000, (-7000.0, 23456.0)),
    (4, "rrc", 5e3, 6.0, 20000, (15000.5,)),
    (2, "rrc", 31.25e3, 0.0, 4000, (-4321.0, 30000.0)),
])
def test_estimate_within_half_a_cell(m, pulse, resolution, esn0_db, symbols, carriers):
    # A clean QPSK carrier passes the test on its first block, whose spectrum can put the peak up
    # to 20 cells off at 1 kHz; the report waits for an estimate good to half a cell at every
    # resolution. 3.5 standard deviations fit in half a cell: about 0.12 cell RMS, and 0.5 was
    # not reached in thousands of runs, so these margins hold for any seed.
    cell = QFS / round(QFS / (resolution or QRS / 10))
    s, _ = baseband(m, pulse, symbols, 11, esn0_db)
    for f in carriers:
        o = aq.CarrierAcquisition(QFS, QRS, resolution_hz=resolution)
        o.steps(on_carrier(s, f))
        assert o.ready, f
        assert abs(o.residual_hz - f) < cell / 2, (f, o.residual_hz, o.n_blocks)
        assert o.n_blocks >= 64
        if m == 2 and esn0_db is None:  # symmetric about the carrier: exact
            assert o.residual_hz == pytest.approx(f, abs=1e-3 * cell)


def test_more_signal_takes_fewer_blocks_to_the_same_accuracy(seed=5):
    # Es/N0 buys blocks, not accuracy: the blocks fall from 0 dB to a clean signal (the
    # docstring's table: about 72, 24 and 14 times Rs / r for RRC), every estimate within half a
    # cell.
    medians = []
    for esn0_db in (0.0, 6.0, None):
        s, _ = baseband(4, "rrc", 16000, seed, esn0_db)
        blocks = []
        for f in (-15000.0, -2500.5, 8000.0, 21000.0):
            o = aq.CarrierAcquisition(QFS, QRS)
            o.steps(on_carrier(s, f))
            assert o.ready and abs(o.residual_hz - f) < 12.5e3 / 2
            blocks.append(o.n_blocks)
        medians.append(np.median(blocks))
    assert medians[0] > 2 * medians[1] and medians[1] > 1.3 * medians[2]


def test_noisy_bpsk_reads_the_carrier_not_an_early_peak():
    # 0.5 per component on the example stream: the test passes on the first block or two, when
    # the spectrum's peak could lie several cells off (seed 6 read 544 Hz for 123 Hz).
    for seed in range(10):
        o = aq.CarrierAcquisition(FS, RS)
        o.steps(bpsk(4000, 123.0, seed, sigma=0.5))
        assert o.ready and abs(o.residual_hz - 123.0) < 50.0, (seed, o.residual_hz)


# ---- what came before the signal ---------------------------------------------------------------
# Rectangular QPSK (BPSK where the estimate must be exact from the start) at 8 samples per symbol,
# 1 MHz, 125 ksymbol/s, default cells of 12.5 kHz (80-sample blocks); noise at Es/N0 in dB.
CELL = QFS / 80


def burst(symbols, carrier_hz, seed, esn0_db=None, m=4):
    return on_carrier(baseband(m, "rect", symbols, seed, esn0_db)[0], carrier_hz)


def noise_like(blocks, esn0_db, seed):
    """80-sample blocks of the noise `burst` carries at esn0_db."""
    g = np.random.default_rng(seed)
    sigma = np.sqrt(SPS / 10 ** (esn0_db / 10) / 2)
    return (sigma * (g.standard_normal(80 * blocks) + 1j * g.standard_normal(80 * blocks))).astype(np.complex64)


def acquired(*parts, **kw):
    o = aq.CarrierAcquisition(QFS, QRS, **kw)
    for part in parts:
        o.steps(part)
    return o


def blob_ready_field(o):
    return int.from_bytes(bytes(o.get_state()[48:56]), "little")


def carrier_of(seed):
    return float(np.random.default_rng(1000 + seed).uniform(-300e3, 300e3))


@pytest.mark.parametrize("before, esn0_db", [(1, None), (100, None), (137, 20.0), (100, 6.0)])
def test_a_burst_after_silence_is_acquired_as_from_a_cold_start(before, esn0_db):
    # Zero blocks before a burst once counted towards the 64 blocks and the estimate's spread: the
    # burst was reported after a block or two of it, up to 2.3 cells off. Its first block now
    # starts the average and the search again, so the run from there is the burst's own.
    for seed in range(3):
        f = carrier_of(seed)
        x = burst(3000, f, seed, esn0_db)
        cold = acquired(x)
        o = acquired(np.zeros(80 * before, np.complex64), x)
        assert cold.ready and abs(cold.residual_hz - f) < CELL / 2
        assert (o.ready, o.n_blocks - before, o.residual_hz) == (True, cold.n_blocks, cold.residual_hz)
    # Silence that ends mid-block: the block it ends in is the average's first.
    f = carrier_of(7)
    o = acquired(np.zeros(80 * before + 37, np.complex64), burst(3000, f, 7, esn0_db))
    assert o.ready and abs(o.residual_hz - f) < CELL / 2 and o.n_blocks >= before + 64


def test_a_burst_after_noise():
    # 150 blocks of noise, then a burst in the same noise. At Es/N0 20 dB its first block steps
    # the level far above the noise's, and the run from there is the burst's own (two blocks of
    # signal once sufficed, 2 cells off). At 10 dB its level is 2.25 times the noise's, too
    # little to tell from the noise's own spread block by block: the noise stays in the average,
    # the test passes once the burst shows, and the burst's evidence counts from that block, the
    # noise only for the spectrum's floor (its report came some 85 blocks into the burst, half
    # what a cold start on it takes; at 11 dB 1 run in 60 read 0.56 cells off).
    for seed in range(3):
        f = carrier_of(seed)
        x = burst(3000, f, seed + 1, 20.0)
        cold = acquired(x)
        o = acquired(noise_like(150, 20.0, seed), x)
        assert (o.ready, o.n_blocks - 150, o.residual_hz) == (True, cold.n_blocks, cold.residual_hz)
    for seed in range(4):
        f = carrier_of(seed)
        x = burst(3000, f, seed + 1, 10.0)
        o = acquired(noise_like(150, 10.0, seed))
        detected_at = None
        for b in range(len(x) // 80):
            o.steps(x[80 * b:80 * (b + 1)])
            if detected_at is None and blob_ready_field(o) >= 2:
                detected_at = o.n_blocks
                # Every block before the detecting one counts only for the floor.
                assert blob_ready_field(o) == 2 + o.n_blocks - 1
            if o.ready:
                break
        assert o.ready and abs(o.residual_hz - f) < CELL / 2, (seed, (o.residual_hz - f) / CELL)
        assert o.n_blocks >= detected_at + 63


def test_a_shorter_burst_before_the_signal():
    for seed in range(3):
        f, other = carrier_of(seed), carrier_of(seed + 50)
        x = burst(3000, f, seed + 1, 10.0)
        # 40 blocks at another carrier, then silence: each step starts the average again, and the
        # signal is acquired as from a cold start.
        cold = acquired(x)
        o = acquired(burst(400, other, seed + 2, 10.0), np.zeros(80 * 100, np.complex64), x)
        assert (o.ready, o.n_blocks - 140, o.residual_hz) == (True, cold.n_blocks, cold.residual_hz)
    for seed in (0, 3, 9, 10, 12):
        # The same with noise between, its level hardly below the bursts' (2.25 times): the
        # carrier's own level, watched from its detection, falls to the noise's, and the average
        # starts again a few blocks into the gap (11 seeds in 40 read up to 1.24 cells off).
        f, other = carrier_of(seed), float(np.random.default_rng(2000 + seed).uniform(-300e3, 300e3))
        o = acquired(burst(400, other, seed + 2, 10.0), noise_like(100, 10.0, seed + 3), burst(3000, f, seed + 1, 10.0))
        assert o.ready and abs(o.residual_hz - f) < CELL / 2, (seed, (o.residual_hz - f) / CELL)
    for seed in range(3):
        # 40 blocks 5 cells away, the signal right after them: the carrier's pull on the
        # correlation peak shifts block after block, and the average starts again (every run read
        # 0.6 to 1.3 cells off, between the two).
        f = carrier_of(seed)
        o = acquired(burst(400, f + 5 * CELL, seed + 2), burst(2000, f, seed + 1))
        assert o.ready and abs(o.residual_hz - f) < CELL / 2, (seed, (o.residual_hz - f) / CELL)


def test_a_carrier_that_takes_another_place_as_the_64_blocks_end():
    # At cells of Rs / 4 (32-sample blocks) a clear carrier is detected on its first block and
    # reported on its 64th. When another carrier takes its place a few blocks before that, the
    # watches need some 20 blocks to start the average again, and the report once came in
    # between, at the old carrier (6 and 9 cells off here, every seed). No estimate is reported
    # while a watch leans towards a change: the new carrier is acquired as from a cold start.
    r = 31.25e3
    for seed in range(3):
        f = carrier_of(seed)
        for cells, blocks, esn0_db in ((6, 55, None), (9, 58, 10.0)):
            old = burst(4 * blocks, f - np.sign(f) * cells * r, seed + 100, esn0_db)
            o = acquired(old, burst(2000, f, seed + 1, esn0_db), resolution_hz=r)
            assert o.ready and abs(o.residual_hz - f) < r / 2, (seed, cells, (o.residual_hz - f) / r)
            assert o.n_blocks >= blocks + 64


def test_a_carrier_that_leaves_before_its_estimate_starts_the_search_again():
    # 30 blocks at Es/N0 10 dB, detected on the first, then noise 2.25 times weaker: the blob's
    # ready field goes from 2 (a detection on the average's first block) back to 0 (searching).
    f = carrier_of(4)
    o = acquired(burst(300, f, 5, 10.0))
    assert blob_ready_field(o) == 2 and not o.ready
    gap = noise_like(40, 10.0, 6)
    for b in range(40):
        o.steps(gap[80 * b:80 * (b + 1)])
        if blob_ready_field(o) == 0:
            break
    assert blob_ready_field(o) == 0 and 3 <= b < 20, b
    assert not o.ready and o.n_blocks == 31 + b


def test_the_64_block_minimum():
    # Clean BPSK at cells of Rs / 4 (32-sample blocks): symmetric about the carrier, its estimate
    # is good from the start and the spread allows it at once; the report waits for exactly 64
    # blocks holding the signal. From a cold start, after 100 zero blocks, and in single-test
    # mode from the block of the one test (dwell_target 23: 63 blocks after it).
    for seed in (0, 3, 5):
        f = carrier_of(seed)
        x = burst(1000, f, seed, m=2)
        cases = [(acquired(resolution_hz=31.25e3), [], 64),
                 (acquired(resolution_hz=31.25e3), [np.zeros(3200, np.complex64)], 164),
                 (acquired(resolution_hz=31.25e3, sequential=False, design_snr=0.2), [], 86)]
        for o, first, blocks in cases:
            for part in first:
                o.steps(part)
            before = o.n_blocks
            o.steps(x[:32 * (blocks - 1 - before)])
            assert not o.ready and o.n_blocks == blocks - 1
            o.steps(x[32 * (blocks - 1 - before):])
            assert o.ready and o.n_blocks == blocks, (seed, blocks, o.n_blocks)
            assert o.residual_hz == pytest.approx(f, abs=1e-3 * 31.25e3)
        assert cases[2][0].dwell_target == 23


def test_blobs_of_a_detection():
    f = carrier_of(1)
    x = burst(3000, f, 2, 11.0)
    ref = acquired(noise_like(20, 11.0, 3), x)
    assert ref.ready
    a = acquired(noise_like(20, 11.0, 3), x[:80 * 30])
    blob = bytearray(a.get_state())
    j = blob_ready_field(a) - 2
    assert j >= 20
    b = acquired()
    b.set_state(bytes(blob))
    b.steps(x[80 * 30:])
    assert (b.n_blocks, b.ready, b.residual_hz) == (ref.n_blocks, ref.ready, ref.residual_hz)
    # A detection made before the average's first block, or watches out of their range, are refused.
    keep = bytes(b.get_state())
    for off, raw in ((48, (2 + 51).to_bytes(8, "little")), (56, np.float32([np.nan, 0]).tobytes()),
                     (56, np.float32([-1, 0]).tobytes()), (56, np.float32([24, 0]).tobytes()),
                     (56, np.float32([0, -25]).tobytes())):
        bad = bytearray(blob)
        bad[off:off + 8] = raw
        with pytest.raises(Exception):
            b.set_state(bytes(bad))
        assert bytes(b.get_state()) == keep
    # A blob from before the detecting block and the watches were kept (2, then 0.0) loads as a
    # detection on the average's first block, unwatched.
    old = bytearray(blob)
    old[48:64] = (2).to_bytes(8, "little") + bytes(8)
    c = acquired()
    c.set_state(bytes(old))
    assert blob_ready_field(c) == 2 and not c.ready and c.n_blocks == a.n_blocks
    c.steps(x[80 * 30:])
    assert c.ready and abs(c.residual_hz - f) < CELL / 2


@pytest.mark.parametrize("m, pulse, esn0_db, symbols, carriers", [
    (4, "rrc", 10.0, 300000, (-41234.5, 7321.0, 58765.25)),
    (4, "rect", None, 200000, (-23000.0,)),
])
def test_receiver_demodulates_from_the_estimate(m, pulse, esn0_db, symbols, carriers):
    # A 1 kHz cell (85 bins of 244 Hz at nfft 4096): the receiver's carrier loop pulls in some
    # 500-900 Hz, so it locks only when the estimate is within about half a cell. The receiver
    # then takes the samples after those the acquisition used, and its symbols are scored
    # against the truth.
    s, k = baseband(m, pulse, symbols, 3, esn0_db)
    for f in carriers:
        x = on_carrier(s, f)
        o = aq.CarrierAcquisition(QFS, QRS, resolution_hz=1e3)
        o.steps(x)
        assert o.ready and abs(o.residual_hz - f) < 500.0, (f, o.residual_hz)
        start = o.n_blocks * 1000
        assert start + 80000 <= len(x)
        rx = track.MpskReceiver(m=m, sps=SPS, pulse="iandd" if pulse == "rect" else "rrc",
                                init_norm_freq=o.residual_hz / QFS)
        symbols = rx.steps(x[start:start + 80000])
        meter = ber.BerMeter(m=m)
        meter.set_truth(k[start // SPS:].astype(np.uint8))
        settle = 2000
        assert meter.align(symbols, t0=settle, n_marker=256, lag_span=200) == 1, f
        meter.score(symbols, settle, len(symbols))
        assert meter.symbols > 7000
        theory = 0.0 if esn0_db is None else ber.ber_theory_ber(m, 10 ** (esn0_db / 10))
        assert meter.ber().p_hat <= 3 * theory + 1e-4, (f, meter.ber().p_hat, theory)
