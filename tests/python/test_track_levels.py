"""orvane.track receivers with the AGC on (the default) at any input level: a loud start, a step in
level mid-stream and a burst after exact zeros, on the generator's own BPSK and QPSK (its
synthesis engine, the samples the program writes), scored as the README scores them (truth from
wfm.PN, ber.BerMeter align and score). The native suite sweeps levels, steps, gaps, M, pulses
and both front ends; these hold the Python surface to the issue's cases and a few between."""
import numpy as np
import pytest

from orvane import ber, track, wfm
from orvane.wfm import PN, _SynthEngine

ACQUIRE = 2500  # symbols the docstrings give every start, step and gap at the default bandwidths


def generated(kind, pulse, sps, seed, freq=0.0, ebn0_db=8.0):
    """The program's BPSK or QPSK at sps samples per symbol (--pulse rect or rrc), Eb/N0 8 dB, on
    a carrier at `freq` cycles per sample: the engine, to be stepped."""
    e = _SynthEngine(kind, snr_mode="ebno", fs=1.0, freq=freq, snr=ebn0_db, seed=seed, sps=sps, pn_length=15)
    if pulse == "rrc":
        e.set_rrc(wfm.rrc_taps(0.35, sps, 8))
    return e


def truth(kind, seed, n):
    """The receiver's indices of the symbols sent, from the PN chips as the README takes them."""
    if kind == "bpsk":
        return PN(seed=seed, length=15).generate(n).astype(np.uint8)
    chips = PN(seed=seed, length=15).generate(2 * n)
    return np.array([0, 3, 1, 2], np.uint8)[2 * chips[0::2] + chips[1::2]]


def ber_from(symbols, sent, m, start):
    """The bit error rate from symbol `start` on, aligned there; None when no alignment is found."""
    meter = ber.BerMeter(m=m)
    meter.set_truth(sent)
    if meter.align(symbols, t0=start, n_marker=256, lag_span=200) != 1:
        return None
    meter.score(symbols, start, len(symbols))
    return meter.ber().p_hat


def receiver(name, m, pulse):
    iandd = "rrc" if pulse == "rrc" else "iandd"
    if name == "MpskReceiverR":
        return track.MpskReceiverR(m=m, sps=16.0, pulse=iandd, init_norm_freq=0.25)
    if name == "BpskReceiver":
        return track.BpskReceiver(1e6, 125e3, pulse=iandd)
    return track.MpskReceiver(m=m, pulse=iandd)


def as_input(name, x):
    # The real receiver takes the real passband: the engine's carrier at fs/4, its real part
    # (which keeps half the noise power of the complex samples but also halves the signal's
    # share that the receiver's half-band keeps: generated 3 dB higher, it meets Eb/N0 8 dB).
    return x.real.astype(np.float32) if name == "MpskReceiverR" else x


def engine_for(name, kind, pulse, seed):
    if name == "MpskReceiverR":
        return generated(kind, pulse, 16, seed, freq=0.25, ebn0_db=8.0 + 10 * np.log10(2))
    return generated(kind, pulse, 8, seed)


def assert_as_good(b, design, what):
    assert design is not None and design < 2e-3, ("the design level itself fails", design)
    assert b is not None and b <= 1.5 * design + 5e-4, (what, b, design)


# (receiver, M, pulse, amplitude): the failing levels (QPSK RRC 25, 300, 1e4; BPSK RRC 30,
# 100; the real receiver 25, 1e4) and some between and beyond (+90 dB of power).
STARTS = [("MpskReceiver", 4, "rrc", 25.0), ("MpskReceiver", 4, "rrc", 300.0), ("MpskReceiver", 4, "rrc", 1e4),
          ("MpskReceiver", 2, "rrc", 30.0), ("MpskReceiver", 2, "rrc", 100.0), ("MpskReceiver", 4, "rect", 3e4),
          ("BpskReceiver", 2, "rrc", 60.0), ("MpskReceiverR", 2, "rect", 25.0), ("MpskReceiverR", 2, "rect", 1e4),
          ("MpskReceiver", 8, "rrc", 20.0)]


@pytest.mark.parametrize("name, m, pulse, level", STARTS, ids=[f"{n}-m{m}-{p}-{a:g}" for n, m, p, a in STARTS])
def test_loud_start_reaches_the_design_level_errors(name, m, pulse, level):
    """Input `level` times the design amplitude from the first sample: from ACQUIRE symbols on the
    bit errors are those of the same samples at the design level (the timing loop held while the
    AGC brings the level down, where it used to run off the clock for good)."""
    kind = "bpsk" if m == 2 else ("qpsk" if m == 4 else None)
    if kind is None:  # 8-PSK: the engine's own symbols are BPSK or QPSK; take random points
        g = np.random.default_rng(5)
        sent = g.integers(0, 8, 12000).astype(np.uint8)
        up = np.zeros(12000 * 8, complex)
        up[::8] = np.exp(2j * np.pi * sent / 8)
        h = wfm.rrc_taps(0.35, 8, 8).astype(float)
        x = np.convolve(up, h * np.sqrt(8))[:12000 * 8]
        x = (x + np.sqrt(8 / (2 * 3 * 10 ** 1.2)) * (g.standard_normal(x.size) + 1j * g.standard_normal(x.size)))
        x = x.astype(np.complex64)
    else:
        sps = 16 if name == "MpskReceiverR" else 8
        x = as_input(name, engine_for(name, kind, pulse, 7).steps(12000 * sps))
        sent = truth(kind, 7, 12100)
    at_design = receiver(name, m, pulse)
    design = ber_from(at_design.steps(x), sent, m, ACQUIRE)
    r = receiver(name, m, pulse)
    loud = r.steps((x * np.float32(level)).astype(x.dtype))
    assert_as_good(ber_from(loud, sent, m, ACQUIRE), design, f"start at x{level:g}")
    # and the AGC has taken the level out
    assert r.agc_gain_db == pytest.approx(at_design.agc_gain_db - 20 * np.log10(level), abs=1.0)


@pytest.mark.parametrize("factor", [100.0, 30.0, 0.03])
def test_step_in_level_mid_stream(factor):
    """QPSK RRC at the design level, then `factor` times it from symbol 8000 on (x30 and x100
    left the receiver lost for good): the errors from ACQUIRE symbols after the step are those of
    the samples without it."""
    x = generated("qpsk", "rrc", 8, 11).steps(20000 * 8)
    sent = truth("qpsk", 11, 20100)
    design = ber_from(track.MpskReceiver(pulse="rrc").steps(x), sent, 4, 8000 + ACQUIRE)
    r = track.MpskReceiver(pulse="rrc")
    before = r.steps(x[:8000 * 8])
    after = r.steps((x[8000 * 8:] * np.float32(factor)).astype(np.complex64))
    got = np.concatenate([before, after])
    assert_as_good(ber_from(got, sent, 4, before.size + ACQUIRE), design, f"step x{factor:g}")


@pytest.mark.parametrize("name, m, pulse, gap", [("MpskReceiver", 4, "rrc", 2000), ("MpskReceiver", 2, "rect", 8000),
                                                 ("MpskReceiverR", 4, "rrc", 2000)])
def test_burst_after_exact_zeros(name, m, pulse, gap):
    """A burst, `gap` symbols of exact zeros, then the stream goes on: the AGC holds its gain
    through the silence (it climbed +47 dB over 8000 symbols and the next burst was lost), and
    the burst after it decodes as the stream does without the gap."""
    kind = "bpsk" if m == 2 else "qpsk"
    sps = 16 if name == "MpskReceiverR" else 8
    e = engine_for(name, kind, pulse, 13)
    first = as_input(name, e.steps(4000 * sps))
    second = as_input(name, e.steps(12000 * sps))
    sent = truth(kind, 13, 16100)[4000:]
    design = ber_from(receiver(name, m, pulse).steps(np.concatenate([first, second])), truth(kind, 13, 16100), m,
                      4000 + ACQUIRE)
    r = receiver(name, m, pulse)
    r.steps(first)
    gain = r.agc_gain_db
    r.steps(np.zeros(gap * sps, first.dtype))
    assert r.agc_gain_db == pytest.approx(gain, abs=1.0)
    assert_as_good(ber_from(r.steps(second), sent, m, ACQUIRE), design, f"after {gap} symbols of zeros")


def psk_capture(m, n, sps, esn0_db, seed, pulse="rrc", freq=0.0, neighbour=None):
    """Unit-power M-PSK (RRC 0.35 over 8 symbols either side from wfm.rrc_taps, or rectangular) at
    a carrier `freq` cycles per sample with complex noise at Es/N0, plus an optional neighbour
    (kind "tone" or "qpsk", offset in symbol rates, dB above the wanted signal); the symbols sent."""
    g = np.random.default_rng(seed)
    k = g.integers(0, m, n)
    a = np.exp(1j * (2 * np.pi * k / m + (np.pi / 4 if m == 4 else 0.0)))
    h = wfm.rrc_taps(0.35, sps, 8).astype(float)

    def shaped(sym):
        if pulse != "rrc":
            return np.repeat(sym, sps)
        up = np.zeros(sym.size * sps, complex)
        up[::sps] = sym
        return np.convolve(up, h * np.sqrt(sps / np.sum(h * h)))[:sym.size * sps]

    t = np.arange(n * sps)
    x = shaped(a) * np.exp(1j * (2 * np.pi * freq * t + 0.4))
    x += np.sqrt(sps / 10 ** (esn0_db / 10) / 2) * (g.standard_normal(x.size) + 1j * g.standard_normal(x.size))
    if neighbour is not None:
        kind, off_rs, db = neighbour
        f = freq + off_rs / sps
        if kind == "tone":
            x += 10 ** (db / 20) * np.exp(1j * (2 * np.pi * f * t + 0.3))
        else:
            other = np.exp(1j * (np.pi / 4 + np.pi / 2 * g.integers(0, 4, n)))
            x += 10 ** (db / 20) * shaped(other) * np.exp(1j * 2 * np.pi * f * t)
    return k, x.astype(np.complex64)


def ser_best(out, sent, m, skip):
    """Symbol error rate from `skip` on, at the lag and M-fold rotation that fit 500 symbols there."""
    got = np.round(m * (np.angle(out) - (np.pi / 4 if m == 4 else 0.0)) / (2 * np.pi)).astype(int) % m
    _, lag, r = min((np.count_nonzero(got[skip:skip + 500] != (sent[skip + lag:skip + lag + 500] + r) % m), lag, r)
                    for lag in range(-60, 61) for r in range(m))
    n = min(len(got) - skip, len(sent) - skip - lag)
    return np.count_nonzero(got[skip:skip + n] != (sent[skip + lag:skip + lag + n] + r) % m) / n


# (m, pulse, sps, neighbour (kind, symbol rates off, dB above)): QPSK at sps 8 with a tone 2 Rs off at
# +30 dB, one 1 Rs off at +40 dB and a QPSK signal 1.4 Rs off at +30 dB, all of which left the default
# receiver (AGC on) never locked; BPSK and 8-PSK, rectangular pulses (their filter's nulls) and sps 64.
NEIGHBOURS = [(4, "rrc", 8, ("tone", 2.0, 30.0)), (4, "rrc", 8, ("tone", 1.0, 40.0)),
              (4, "rrc", 8, ("qpsk", 1.4, 30.0)), (2, "rrc", 8, ("tone", -3.5, 35.0)),
              (8, "rrc", 8, ("tone", 2.0, 25.0)), (4, "iandd", 8, ("tone", 3.0, 30.0)),
              (4, "rrc", 64, ("tone", 1.0, 20.0))]


@pytest.mark.parametrize("m, pulse, sps, neighbour", NEIGHBOURS,
                         ids=[f"m{m}-{p}-sps{s}-{n[0]}{n[1]:+g}Rs+{n[2]:g}dB" for m, p, s, n in NEIGHBOURS])
def test_a_neighbour_the_matched_filter_rejects(m, pulse, sps, neighbour):
    """A strong signal outside the matched filter holds the AGC, which brought the wanted one to the
    timing loop 30 dB down (SER 0.74, never locked). With the AGC on it now costs no more than with
    the AGC off at unit level (within 1.5 times), whatever the capture's level."""
    esn0 = {2: 7.0, 4: 10.0, 8: 16.0}[m]
    n = 12000 if sps == 8 else 3000
    sent, x = psk_capture(m, n, sps, esn0, 40 + m, pulse=pulse, neighbour=neighbour)
    skip = 2500 if sps == 8 else 1000
    off = ser_best(track.MpskReceiver(m=m, sps=float(sps), pulse=pulse, agc=0).steps(x), sent, m, skip)
    assert off < 0.02
    for scale in (1.0, 0.01, 1000.0):
        on = track.MpskReceiver(m=m, sps=float(sps), pulse=pulse).steps((x * np.float32(scale)).astype(np.complex64))
        assert ser_best(on, sent, m, skip) <= 1.5 * off + 3.0 / n, (scale, off)


def test_a_burst_after_200000_symbols_of_noise():
    """QPSK RRC: after 200,000 symbols of noise alone the carrier integrator had walked up to 0.019
    cycle per symbol off (the pull-in is 0.0065) and the burst that followed was never acquired.
    The integrators now rest on noise: the seed frequency and the nominal clock are where they were,
    and a burst half the pull-in off is acquired as by a fresh receiver."""
    sps, esn0 = 8, 12.0
    g = np.random.default_rng(5)
    r = track.MpskReceiver(pulse="rrc")
    for _ in range(4):
        w = np.sqrt(sps / 10 ** (esn0 / 10) / 2) * (g.standard_normal(400000) + 1j * g.standard_normal(400000))
        r.steps(w.astype(np.complex64))
    assert abs(r.norm_freq) * sps < 0.0007
    assert r.timing_rate == pytest.approx(8.0, rel=1e-3)
    sent, x = psk_capture(4, 6000, sps, esn0, 6, freq=0.5 * 0.0065 / sps)
    fresh = ser_best(track.MpskReceiver(pulse="rrc").steps(x), sent, 4, 2500)
    assert fresh < 1e-3
    assert ser_best(r.steps(x), sent, 4, 2500) <= 1.5 * fresh + 5e-4


@pytest.mark.parametrize("rms", [1e-7, 1e-30])
def test_a_burst_after_near_silence(rms):
    """Noise far below any signal (not exact zeros) raised the AGC gain without limit (+140 dB at
    rms 1e-7, +600 dB at 1e-30), and the burst after it was right only after 2,500 to 4,000
    symbols. The gain now stops 130 dB above the AGC's reference, and a burst at unit level or
    +90 dB is right within the 2,500 symbols the docstrings state."""
    g = np.random.default_rng(7)
    sent, x = psk_capture(4, 6000, 8, 12.0, 8)
    fresh = ser_best(track.MpskReceiver(pulse="rrc").steps(x), sent, 4, 2500)
    for db in (0.0, 90.0):
        r = track.MpskReceiver(pulse="rrc")
        r.steps((rms * (g.standard_normal(48000) + 1j * g.standard_normal(48000))).astype(np.complex64))
        assert 100.0 < r.agc_gain_db <= 130.0 + 1.0
        out = r.steps((x * np.float32(10 ** (db / 20))).astype(np.complex64))
        assert ser_best(out, sent, 4, 2500) <= 1.5 * fresh + 5e-4, db
