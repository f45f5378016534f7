"""orvane.acquire: CarrierAcquisition, checked against a NumPy model of its per-block work
(windowed FFT, running mean, FFT circular correlation, median) and the worked examples."""
import numpy as np
import pytest

from conftest import check_names
from orvane import acquire as aq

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
    """The acquisition in NumPy (double precision): (n_blocks, ready, residual_hz)."""
    n, nfft = 80, 512
    w = np.hanning(n).astype(np.float32).astype(np.float64)
    i = np.arange(nfft)
    t = (np.sinc((i - nfft // 2) * FS / (RS * nfft)) ** 2).astype(np.float32).astype(np.float64)
    thr_k = 7.9 * np.sqrt(-2 * np.log(pfa)) * np.sqrt(np.sum(t ** 2)) / np.sum(t)
    T = np.conj(np.fft.fft(t))
    acc = np.zeros(nfft)
    limit = max_blocks if sequential else dwell
    nb = 0
    for b in range(min(len(x) // n, limit)):
        frame = x[b * n:(b + 1) * n].astype(np.complex128) * w
        acc += np.fft.fftshift(np.abs(np.fft.fft(frame, nfft)) ** 2)
        nb += 1
        if not sequential and nb != dwell:
            continue
        p = acc / nb / np.sum(w) ** 2
        c = np.fft.ifft(np.fft.fft(p) * T)
        mags = np.abs(c)
        k = int(np.argmax(mags))
        noise = np.sort(mags)[nfft // 2]
        if mags[k] / noise > 1 + thr_k / np.sqrt(nb):
            a, bb, d = c[(k - 1) % nfft].real, c[k].real, c[(k + 1) % nfft].real
            h = a - 2 * bb + d
            m = k + (0.5 * (a - d) / h if h != 0 else 0.0)
            if m > nfft / 2:
                m -= nfft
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
        assert o.ready and o.n_blocks == d
        assert o.residual_hz == pytest.approx(carrier, abs=0.5)
        nb, ready, res = model(x, sequential=False, dwell=d)
        # Single against double precision: far below the 15.6 Hz bin.
        assert ready and o.residual_hz == pytest.approx(res, abs=0.01)


def test_missed_test_is_final():
    o = aq.CarrierAcquisition(FS, RS, sequential=False, design_snr=0.1)
    o.steps(np.zeros(80 * 60, np.complex64))
    assert o.n_blocks == 48 and not o.ready
    o.steps(bpsk(4000, 123.0, 1))
    assert o.n_blocks == 48 and not o.ready


def test_chunking_and_noise_against_model():
    x = bpsk(2000, -77.0, 5, sigma=3.0)
    whole = aq.CarrierAcquisition(FS, RS, pfa=1e-9)
    whole.steps(x)
    nb, ready, res = model(x, pfa=1e-9)
    assert (whole.n_blocks, whole.ready) == (nb, ready)
    if ready:
        assert whole.residual_hz == pytest.approx(res, abs=1e-3)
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
