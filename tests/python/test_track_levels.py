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
