"""orvane.track lock flags that tell the truth: the code loop never reads locked on a correlation
sidelobe, the Costas loop and the receivers never on a false frequency; and the receivers'
documented figures: the carrier offset they pull in at the default bandwidth (beyond it,
init_norm_freq), and the Es/N0 from which the default lock threshold reads locked."""
import numpy as np
import pytest

from conftest import rrc_reference
from orvane import ber, track


def psk_signal(m, n, sps=8, pulse="rrc", esn0_db=None, freq=0.0, seed=1):
    """M-PSK symbol indices and samples: unit symbol energy, rectangular or RRC (0.35, 8 symbols
    either side) pulses at sps, turning at `freq` cycles per sample, complex noise at Es/N0."""
    g = np.random.default_rng(seed)
    k = g.integers(0, m, n)
    a = np.exp(1j * (2 * np.pi * k / m + (np.pi / 4 if m == 4 else 0.0)))
    if pulse == "rrc":
        h = rrc_reference(np.arange(-8 * sps, 8 * sps + 1) / sps, 0.35)
        up = np.zeros(n * sps, complex)
        up[::sps] = a
        s = np.convolve(up, h / np.sqrt(np.sum(h * h)))[:n * sps]
    else:
        s = np.repeat(a, sps) / np.sqrt(sps)
    x = s * np.exp(1j * (2 * np.pi * freq * np.arange(s.size) + 0.4))
    if esn0_db is not None:
        x = x + np.sqrt(0.5 / 10 ** (esn0_db / 10)) * (g.standard_normal(x.size) + 1j * g.standard_normal(x.size))
    return k, x.astype(np.complex64)


def flags(loop, x, block):
    """Runs x through loop block by block; the lock flag after each block."""
    out = []
    for i in range(0, len(x), block):
        loop.steps(x[i:i + block])
        out.append(bool(loop.locked))
    return np.array(out)


# (code seed, start in chips): random 127-chip codes whose sidelobes near the peak stand out.
@pytest.mark.parametrize("seed, start, pulls_in", [(3, 1.0, True), (3, 1.5, False), (3, -2.0, False),
                                                   (5, 1.0, True), (5, 1.5, False), (5, -1.75, False)])
def test_dll_never_reads_locked_on_a_sidelobe(seed, start, pulls_in):
    """A clean code at sps 4: started within about 1.5 chips the loop pulls in and locks; started
    beyond, it settles on a sidelobe (the prompt a fifth of the peak's or less) and never reads
    locked, though its lock statistic stands well above the noise-only threshold 8.57."""
    L, sps = 127, 4
    code = np.random.default_rng(seed).integers(0, 2, L).astype(np.uint8)
    x = np.tile(np.repeat(1 - 2.0 * code, sps), 300).astype(np.complex64)
    d = track.Dll(code, sps=sps, init_chip=start % L)
    seen = flags(d, x, sps * L)
    off = (d.code_phase + L / 2) % L - L / 2
    prompt = abs(d.steps(x[:sps * L])[0])
    if pulls_in:
        assert abs(off) < 0.05 and prompt > 0.85 and seen[-1]
    else:
        assert abs(off) > 1.4 and prompt < 0.2 and d.lock_stat > 8.57
        assert not seen.any()


@pytest.mark.parametrize("freq, ebn0_db, pulls_in", [(0.006, None, False), (0.005, 6.0, False),
                                                     (0.002, 6.0, True)])
def test_costas_never_reads_locked_on_a_false_frequency(freq, ebn0_db, pulls_in):
    """Costas(bn=0.05, tsamps=64, bn_fll=0.005) on BPSK: from beyond about a quarter of the symbol
    rate (1/256 cycle per sample) it settles 1/128 cycle per sample off, where its bits come out
    half wrong; it must never read locked there. From 0.002 it locks with the bits right."""
    T, n = 64, 5000
    g = np.random.default_rng(7)
    bits = g.integers(0, 2, n)
    x = np.repeat(1 - 2.0 * bits, T) * np.exp(1j * (2 * np.pi * freq * np.arange(n * T) + 0.3))
    if ebn0_db is not None:
        x = x + np.sqrt(T / (2 * 10 ** (ebn0_db / 10))) * (g.standard_normal(x.size) + 1j * g.standard_normal(x.size))
    c = track.Costas(bn=0.05, tsamps=T, bn_fll=0.005)
    seen = []
    prompts = []
    for i in range(0, x.size, 16 * T):
        prompts.append(c.steps(x[i:i + 16 * T].astype(np.complex64)))
        seen.append(c.locked)
    decided = (np.concatenate(prompts).real < 0)[-2000:]
    wrong = np.mean(decided != bits[n - 2000:])
    wrong = min(wrong, 1 - wrong)
    if pulls_in:
        assert abs(c.norm_freq - freq) < 1e-4 and wrong < 0.01 and seen[-1]
    else:
        assert abs(abs(c.norm_freq - freq) - 1 / 128) < 2e-4 and wrong > 0.4
        assert not any(seen)


@pytest.mark.parametrize("m, pulse", [(2, "iandd"), (4, "rrc"), (8, "rrc"), (8, "iandd")])
def test_receiver_never_reads_locked_a_multiple_of_1_over_m_off(m, pulse):
    """Started at 1/M cycle per symbol off the carrier the receiver's carrier loop settles there,
    where the M-th power reads as locked and every symbol is wrong: the flag must stay 0."""
    k, x = psk_signal(m, 6000, pulse=pulse, freq=1.0 / (m * 8), seed=m)
    r = track.MpskReceiver(m=m, sps=8, pulse=pulse)
    seen = flags(r, x, 800)
    assert abs((r.norm_freq * m * 8) % 1.0 - 1.0) < 0.02 or (r.norm_freq * m * 8) % 1.0 < 0.02
    assert r.lock > 0.5 and not seen.any() and r.lock_time == -1


# (m, pulse, just inside, just outside), in cycles per symbol: the docstrings' pull-in figures
# at the default bn_carrier, within 10,000 symbols.
PULL_IN = [(2, "rrc", 0.012, 0.0165), (4, "rrc", 0.0058, 0.008), (8, "rrc", 0.0028, 0.004),
           (2, "iandd", 0.040, 0.058), (4, "iandd", 0.019, 0.028), (8, "iandd", 0.0088, 0.0135)]


@pytest.mark.parametrize("m, pulse, inside, outside", PULL_IN)
def test_receiver_pulls_in_what_its_docstring_states(m, pulse, inside, outside):
    """An offset just inside the stated range is pulled in and locked within 10,000 symbols; one
    just outside is not, and is with init_norm_freq set to an estimate within the range."""
    sps = 8

    def run(f, init=0.0):
        _, x = psk_signal(m, 12000, pulse=pulse, esn0_db=30.0, freq=f / sps, seed=11)
        r = track.MpskReceiver(m=m, sps=sps, pulse=pulse, init_norm_freq=init / sps)
        r.steps(x)
        return 0 <= r.lock_time <= 10000 and abs(r.norm_freq - f / sps) < 2e-4 / sps

    for sign in (1, -1):
        assert run(sign * inside)
        assert not run(sign * outside)
        assert run(sign * outside, init=sign * (outside - 0.5 * inside))


# (m, Es/N0 from which the default threshold reads locked, with RRC pulses).
LOCK_FROM = [(2, 4.5), (4, 10.0), (8, 16.0)]


@pytest.mark.parametrize("m, esn0_db", LOCK_FROM)
def test_receiver_reads_locked_from_the_stated_esn0(m, esn0_db):
    """From the stated Es/N0 the default lock_thresh (0.4999) sets the flag within 1,000 symbols
    and holds it; there the lock average stands near E[cos M theta] of the symbols' noise."""
    _, x = psk_signal(m, 20000, esn0_db=esn0_db, seed=20 + m)
    r = track.MpskReceiver(m=m, sps=8, pulse="rrc")
    seen = flags(r, x, 800)
    assert 0 <= r.lock_time < 1000 and seen[np.argmax(seen):].all()
    g = np.random.default_rng(0)
    z = (g.standard_normal(200000) + 1j * g.standard_normal(200000)) / np.sqrt(2 * 10 ** (esn0_db / 10))
    assert r.lock == pytest.approx(np.mean(np.cos(m * np.angle(1 + z))), abs=0.1)


def test_eight_psk_at_10_db_demodulates_while_the_flag_reads_0():
    """8-PSK at Es/N0 10 dB, below the stated 15 dB: the bits are right (near theory from symbol
    3,000 on) while the default threshold leaves the flag at 0; a threshold under the lock
    average (but not under 0.4, where noise alone sets it) is not the way either: the average
    is about 0.2 there."""
    k, x = psk_signal(8, 15000, esn0_db=10.0, seed=5)
    r = track.MpskReceiver(m=8, sps=8, pulse="rrc")
    y, lock = [], []
    for i in range(0, len(x), 800):
        y.append(r.steps(x[i:i + 800]))
        lock.append(r.lock)
    y = np.concatenate(y)
    meter = ber.BerMeter(m=8)
    meter.set_truth(k.astype(np.uint8))
    assert meter.align(y, t0=3000, n_marker=256, lag_span=200) == 1
    meter.score(y, 3000, len(y))
    theory = ber.ber_theory_ber(8, 10 ** (10.0 / 10))
    assert meter.ber().p_hat < 1.4 * theory
    assert r.locked == 0 and np.mean(lock[30:]) < 0.3


def test_carrier_nda_drops_a_lock_the_carrier_moves_onto_a_false_frequency():
    """CarrierNda locked on a QPSK carrier; the carrier then jumps by a quarter cycle per sample, a
    false lock where the 4th power reads as locked. The flag must drop and stay down."""
    m, sps = 4, 8
    k, x = psk_signal(m, 3000, sps=sps, pulse="iandd", esn0_db=20.0, seed=3)
    n = x.size // 2
    x = x * np.exp(2j * np.pi * np.where(np.arange(x.size) < n, 0.0, 0.25 * (np.arange(x.size) - n)))
    c = track.CarrierNda(sps=sps, n=4, m=m, init_norm_freq=0.0)
    seen = flags(c, x.astype(np.complex64), 400)
    half = len(seen) // 2
    assert seen[half - 3:half].all()  # locked on the carrier
    assert c.lock > 0.5 and not seen[half + 4:].any()


def hostile_stream(n=24000, seed=9):
    """What leaves a loop's guards busy: a clean QPSK carrier, a loud stretch, noise alone, near-
    silence, a carrier 1/4 cycle per symbol off, and one wild sample."""
    _, a = psk_signal(4, n // 8, esn0_db=20.0, freq=0.0005, seed=seed)
    _, b = psk_signal(4, n // 8, esn0_db=20.0, freq=1.0 / 32, seed=seed + 1)
    g = np.random.default_rng(seed)
    w = (g.standard_normal(n // 4) + 1j * g.standard_normal(n // 4)).astype(np.complex64)
    x = np.concatenate([a, 1e4 * a[:n // 8], w, 1e-7 * w, b]).astype(np.complex64)
    x[n // 3] = 3e4
    return x


# Every loop type and receiver, built twice with the same arguments.
RESETTABLE = [
    ("Costas", lambda: track.Costas(bn=0.05, tsamps=8, bn_fll=0.005)),
    ("CarrierNda", lambda: track.CarrierNda(sps=8, n=4, m=4)),
    ("CarrierMpsk", lambda: track.CarrierMpsk(tsamps=8, m=4, bn_fll=0.005)),
    ("SymbolSync", lambda: track.SymbolSync(sps=8)),
    ("RateSync", lambda: track.RateSync(sps=8.0, m=4)),
    ("Dll", lambda: track.Dll(np.random.default_rng(1).integers(0, 2, 127).astype(np.uint8), sps=2)),
    ("MpskReceiver", lambda: track.MpskReceiver(pulse="rrc")),
    ("MpskReceiver-sps64", lambda: track.MpskReceiver(pulse="rrc", sps=64.0)),
    ("BpskReceiver", lambda: track.BpskReceiver(1e6, 125e3, pulse="rrc")),
    ("MpskReceiverR", lambda: track.MpskReceiverR(sps=16.0, init_norm_freq=0.25)),
]


@pytest.mark.parametrize("name, make", RESETTABLE, ids=[n for n, _ in RESETTABLE])
def test_reset_clears_every_guard(name, make):
    """reset after a stream that leaves every guard busy (lock and the false-frequency tests, the
    timing hold, the resting integrators, the AGC's bound, the CIC's range gain) gives the object
    a fresh one has, to the byte, and the same output and flags after it: a reset loop reads
    locked only where a fresh one does (on a false frequency, nowhere)."""
    x = hostile_stream()
    if name == "MpskReceiverR":
        x = (x * np.exp(0.5j * np.pi * np.arange(x.size))).real.astype(np.float32)
    fresh, used = make(), make()
    used.steps(x)
    used.reset()
    assert bytes(used.get_state()) == bytes(fresh.get_state())
    follow = x[::-1].copy()
    for i in range(0, follow.size, 3000):
        assert np.array_equal(used.steps(follow[i:i + 3000]), fresh.steps(follow[i:i + 3000]), equal_nan=True)
        if hasattr(fresh, "locked"):
            assert used.locked == fresh.locked
