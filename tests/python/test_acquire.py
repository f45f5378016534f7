"""orvane.acquire: CarrierAcquisition, checked against a NumPy model of its per-block work
(windowed FFT, running mean, FFT circular correlation, median, the estimate's spread) and the
worked examples; its estimate against the resolution asked, and a receiver started from it."""
import numpy as np
import pytest
from scipy import signal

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


def model(x, pfa=1e-3, sequential=True, dwell=1, max_blocks=100000):
    """The acquisition in NumPy (double precision): (n_blocks, ready, residual_hz). After the test
    passes, the average goes on until the estimate's spread puts 3.5 standard deviations within
    half a cell, from 64 blocks on."""
    n, nfft = 80, 512
    w = np.hanning(n).astype(np.float32).astype(np.float64)
    i = np.arange(nfft)
    t = (np.sinc((i - nfft // 2) * FS / (RS * nfft)) ** 2).astype(np.float32).astype(np.float64)
    slope, curvature = (np.roll(t, -1) - np.roll(t, 1)) / 2, np.roll(t, -1) - 2 * t + np.roll(t, 1)
    bin_corr = nfft * np.sum(w ** 4) / np.sum(w ** 2) ** 2
    thr_k = 7.9 * np.sqrt(-2 * np.log(pfa)) * np.sqrt(np.sum(t ** 2)) / np.sum(t)
    T = np.conj(np.fft.fft(t))
    acc = np.zeros(nfft)
    nb, detected = 0, False
    for b in range(len(x) // n):
        if nb >= (max_blocks if sequential or detected else dwell):
            break
        frame = x[b * n:(b + 1) * n].astype(np.complex128) * w
        acc += np.fft.fftshift(np.abs(np.fft.fft(frame, nfft)) ** 2)
        nb += 1
        if not detected and not sequential and nb != dwell:
            continue
        p = acc / nb / np.sum(w) ** 2
        c = np.fft.ifft(np.fft.fft(p) * T)
        mags = np.abs(c)
        k = int(np.argmax(mags))
        noise = np.sort(mags)[nfft // 2]
        if not detected and not mags[k] / noise > 1 + thr_k / np.sqrt(nb):
            continue
        detected = True
        a, bb, d = c[(k - 1) % nfft].real, c[k].real, c[(k + 1) % nfft].real
        h = a - 2 * bb + d
        m = k + (0.5 * (a - d) / h if h != 0 else 0.0)
        if m > nfft / 2:
            m -= nfft
        j = (i - k) % nfft
        slope_sq, curv = np.sum((slope[j] * p) ** 2), np.sum(curvature[j] * p)
        half_cell = nfft / (2 * n)
        if nb >= 64 and curv * bb < 0 and 3.5 ** 2 * bin_corr * slope_sq <= nb * curv ** 2 * half_cell ** 2:
            return nb, True, m * FS / nfft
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
    assert ready and whole.residual_hz == pytest.approx(res, abs=1e-3)
    g = np.random.default_rng(9)
    for _ in range(3):
        o = aq.CarrierAcquisition(FS, RS, pfa=1e-9)
        cuts = np.sort(g.integers(0, len(x), 40))
        for part in np.split(x, cuts):
            o.steps(part)
        assert (o.n_blocks, o.ready, o.residual_hz) == (whole.n_blocks, whole.ready, whole.residual_hz)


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
