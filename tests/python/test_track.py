"""orvane.track: the seven loop types and the three M-PSK receivers: texts, defaults, method
order, argument order reaching the cores, split invariance and mid-stream blobs through Python,
telemetry binding, and noiseless and noisy end-to-end runs of the receivers, on their own signals
and on what the sombrel program renders."""
import gc
import math
import sys
import threading

import numpy as np
import pytest
from scipy.integrate import quad
from scipy.signal import upfirdn
from scipy.special import erfc
from scipy.stats import binom

from conftest import check_names, raises_exact, rrc_reference, run_sombrel, sombrel_binary
from orvane import track, wfm
from orvane.telemetry import MemoryCapture, Telemetry
from orvane.wfm import PN, _SynthEngine

RX_TEXT = ("MpskReceiver: invalid parameter (need m in {2,4,8}, sps >= m_out -- sps > 2*m_out on the "
           "real-input MpskReceiverR, whose cascade runs behind a 2:1 halfband, m_out even in [2, 8], "
           "0 <= rrc_beta <= 1, rrc_span >= 1, num_phases a power of two >= 2, bn >= 0, zeta > 0, "
           "0 < bn_agc_ratio < 1)")
RXR_TEXT = "MpskReceiverR" + RX_TEXT[len("MpskReceiver"):]  # the real-input receiver names itself
LF_TEXT = "bn must be >= 0, zeta > 0 and t > 0, and all three finite"
PULSE_TEXT = "pulse must be one of \"iandd\", \"rrc\", got '%s'"
TED_TEXT = "ted must be one of \"gardner\", \"dttl\", got '%s'"
ORDER_TEXT = "order must be one of \"linear\", \"parabolic\", \"cubic\", got '%s'"
TAIL = ["state_bytes", "get_state", "set_state", "destroy", "__enter__", "__exit__"]


def methods(cls):
    return [k for k, v in cls.__dict__.items() if callable(v) and k not in ("__new__", "__init__")
            and not isinstance(v, type)]


def rrc_taps(sps, span, beta):
    """Unit-energy root-raised-cosine taps over +-span symbols at sps samples per symbol."""
    h = rrc_reference(np.arange(-span * sps, span * sps + 1) / sps, beta)
    return h / np.sqrt(np.sum(h * h))


def psk(m, n, seed):
    g = np.random.default_rng(seed)
    k = g.integers(0, m, n)
    off = np.pi / 4 if m == 4 else 0.0
    return k, np.exp(1j * (2 * np.pi * k / m + off))


def shaped(sym, sps=8, span=8, beta=0.35, stretch=1.0, freq=0.0):
    """RRC at sps, then resampled by `stretch` (linear interpolation over a fine grid is
    enough for a noiseless check) and mixed to `freq` cycles per sample."""
    up = np.zeros(len(sym) * sps, complex)
    up[::sps] = sym
    x = np.convolve(up, rrc_taps(sps, span, beta)) * np.sqrt(sps)
    if stretch != 1.0:
        t = np.arange(0, len(x) - 1, 1 / stretch)
        x = np.interp(t, np.arange(len(x)), x.real) + 1j * np.interp(t, np.arange(len(x)), x.imag)
    return x * np.exp(2j * np.pi * freq * np.arange(len(x)))


def demap(y, m):
    off = np.pi / 4 if m == 4 else 0.0
    return np.round(m * (np.angle(y) - off) / (2 * np.pi)).astype(int) % m


def symbol_errors(out, sent, m, skip):
    """Errors after `skip`, the lag and the M-fold rotation taken from the first 200."""
    got = demap(out, m)
    best = None
    for lag in range(-40, 41):
        for r in range(m):
            e = np.count_nonzero(got[skip:skip + 200] != (sent[skip + lag:skip + lag + 200] + r) % m)
            if best is None or e < best[0]:
                best = (e, lag, r)
    _, lag, r = best
    n = min(len(got) - skip, len(sent) - skip - lag)
    return np.count_nonzero(got[skip:skip + n] != (sent[skip + lag:skip + lag + n] + r) % m), n


# ---- the module ------------------------------------------------------------------------------

def test_module_types_in_order():
    names = ["LoopFilter", "Costas", "Dll", "SymbolSync", "RateSync", "CarrierMpsk", "CarrierNda",
             "MpskReceiver", "BpskReceiver", "MpskReceiverR"]
    check_names([k for k in vars(track) if not k.startswith("_")], names, "names in test_module_types_in_order")
    for n in names:
        cls = getattr(track, n)
        assert (cls.__module__, cls.__name__) == ("track", n)


def test_method_tables_in_order():
    loop = ["steps", "steps_max_out"]
    want = {
        track.LoopFilter: ["step", "steps", "configure", "reset"],
        track.Costas: loop + ["set_telemetry", "configure", "configure_lock", "reset"],
        track.Dll: loop + ["set_telemetry", "configure", "set_rate_aid", "configure_lock", "configure_lock_raw",
                           "reset"],
        track.SymbolSync: loop + ["set_telemetry", "configure", "configure_lock", "configure_lock_raw", "reset"],
        track.RateSync: loop + ["set_telemetry", "configure", "configure_lock_raw", "reset"],
        track.CarrierMpsk: loop + ["configure", "reset"],
        track.CarrierNda: loop + ["set_telemetry", "configure_lock", "reset"],
        track.MpskReceiver: ["set_telemetry", "steps", "steps_max_out", "bits", "bits_max_out", "reset"],
        track.BpskReceiver: ["set_telemetry", "steps", "steps_max_out", "bits", "bits_max_out", "reset"],
        track.MpskReceiverR: ["set_telemetry", "reset", "steps", "steps_max_out", "bits", "bits_max_out"],
    }
    for cls, head in want.items():
        assert methods(cls) == head + TAIL, cls.__name__


# ---- the loop types ----------------------------------------------------------------------------

def test_loop_filter():
    f = track.LoopFilter()
    assert (f.bn, f.zeta, f.t) == (0.01, 0.707, 1.0)
    kp, ki = f.kp, f.ki
    assert f.step(1.0) == kp + ki
    assert f.step(1.0) == kp + 2 * ki
    f.integ = 0.125
    assert f.step(0.0) == 0.125
    for kw, reason in (({"bn": -1.0}, "bn must be finite and >= 0"), ({"t": 0.0}, "t must be finite and > 0"),
                       ({"zeta": 0.0}, "zeta must be finite and > 0"), ({"bn": math.nan}, "bn must be finite and >= 0"),
                       ({"t": math.inf}, "t must be finite and > 0")):
        raises_exact(ValueError, f"{reason} ({LF_TEXT})", track.LoopFilter, **kw)
    assert f.configure(-1.0, 0.707, 0.0) is None
    assert f.bn == -1.0 and f.t == 0.0
    g, h = track.LoopFilter(0.02), track.LoopFilter(0.02)
    e = np.random.default_rng(1).standard_normal(50)
    assert np.array_equal(g.steps(e), [h.step(v) for v in e])
    for ro in ("kp", "ki", "bn", "zeta", "t"):
        with pytest.raises(AttributeError):
            setattr(f, ro, 1.0)


def test_word_checks_and_creation_texts():
    raises_exact(ValueError, ORDER_TEXT % "Cubic", track.SymbolSync, order="Cubic")
    raises_exact(ValueError, ORDER_TEXT % "x", track.SymbolSync, order="x", ted="y")
    raises_exact(ValueError, TED_TEXT % "y", track.SymbolSync, ted="y")
    raises_exact(ValueError, PULSE_TEXT % "p", track.RateSync, pulse="p", ted="t")
    raises_exact(ValueError, TED_TEXT % "t", track.RateSync, ted="t")
    rs_text = ("RateSync: invalid parameter (need sps >= m, 0 <= beta <= 1, span >= 1, m even in [2, 8], "
               "num_phases a power of two >= 2, bn >= 0, zeta > 0)")
    # Which constraint failed comes first.
    phases = "num_phases must be a power of two from 2 to 65536"
    for kw, reason in (({"m": 3}, "m must be even, 2 to 8"), ({"sps": 1.0}, "sps must be finite and >= m (2)"),
                       ({"num_phases": 3}, phases), ({"span": 0}, "span must be 1 to 2**20"),
                       ({"span": 2 ** 62}, "span must be 1 to 2**20"), ({"num_phases": 2 ** 62}, phases),
                       ({"beta": math.nan}, "beta must be 0 to 1"), ({"zeta": 0.0}, "zeta must be finite and > 0"),
                       ({"num_phases": 65536, "span": 64, "sps": 8.0},
                        "sps (8), num_phases and span ask for a filter bank over 256 MiB"),
                       ({"sps": 1e9}, "sps (1e+09), num_phases and span ask for a filter bank over 256 MiB")):
        raises_exact(ValueError, f"{reason} ({rs_text})", track.RateSync, **kw)
    # The MemoryError these always raised, now a ValueError as well, naming the argument.
    for make, text in (
            (lambda: track.SymbolSync(sps=0), "sps must be 2 to 2**32 (symsync_create returned NULL)"),
            (lambda: track.CarrierMpsk(m=3), "m must be 2, 4 or 8 (carrier_mpsk_create returned NULL)"),
            (lambda: track.CarrierNda(m=16), "m must be 2, 4 or 8 (carrier_nda_create returned NULL)"),
            (lambda: track.CarrierNda(sps=6), "sps must be a positive multiple of n (4) (carrier_nda_create returned NULL)"),
            (lambda: track.CarrierNda(sps=65 * 8, n=8), "sps must be <= 64 * n (carrier_nda_create returned NULL)"),
            (lambda: track.CarrierNda(n=0), "n must be >= 1 (carrier_nda_create returned NULL)"),
            (lambda: track.Dll([1, 0, 1], segments=2 ** 62),
             "segments must be <= sps * len(code) (6) (dll_create returned NULL)"),
            (lambda: track.Dll([], sps=2), "code must hold at least one chip (dll_create returned NULL)"),
            (lambda: track.Dll([1], sps=1), "sps * len(code) must be >= 2 (dll_create returned NULL)")):
        assert isinstance(raises_exact(MemoryError, text, make), ValueError)
    raises_exact(ValueError, "tsamps must not be negative, got -64", track.Costas, tsamps=-64)
    assert track.Costas(tsamps=np.uint16(32)).steps(np.zeros(64, np.complex64)).size == 2


def test_dll_keeps_its_own_code_and_types_of_properties():
    code = np.array([1, 0, 1, 1], np.uint8)
    d, e = track.Dll(code, sps=4), track.Dll(code.copy(), sps=4)
    code[:] = 0
    x = np.repeat(np.where(np.array([1, 0, 1, 1] * 50) == 1, 1.0, -1.0), 4).astype(np.complex64)
    assert np.array_equal(d.steps(x), e.steps(x))
    assert type(d.segments) is int and type(d.locked) is bool
    n = track.CarrierNda()
    assert (type(n.m), type(n.n), type(n.sps), type(n.locked)) == (int, int, int, bool)
    for o in (track.Costas(), track.SymbolSync(), track.RateSync()):
        assert type(o.locked) is bool
    assert type(track.RateSync().clipped) is bool
    assert type(track.CarrierMpsk().m) is int


def test_steps_room_and_out():
    c = track.Costas()
    x = np.exp(1j * 0.3 * np.ones(640)).astype(np.complex64)
    assert c.steps_max_out() == 0
    assert len(c.steps(x)) <= len(x)
    raises_exact(ValueError, "out has 639 elements, need >= 640", c.steps, x,
                 out=np.zeros(639, np.complex64))
    out = np.zeros(640, np.complex64)
    got = c.steps(x, out=out)
    assert got.base is not None and len(got) == 10


def test_configure_lock_reaches_the_core_in_its_order():
    x = np.exp(1j * 0.2 * np.ones(64 * 40)).astype(np.complex64)
    for make in (track.Costas, lambda: track.CarrierNda(bn=0.01, sps=8, n=4, m=4)):
        o = make()
        # Thresholds first, counts second: -1/-2 with one look locks at once; 5/4 never does.
        o.configure_lock(-1.0, -2.0, 1, 1)
        o.steps(x[:512])
        assert o.locked is True
        p = make()
        p.configure_lock(5.0, 4.0, 1, 1)
        p.steps(x)
        assert p.locked is False
    d = track.Dll([1, 0, 1, 1, 0, 0, 1], sps=2)
    raises_exact(ValueError, "pfa must lie in (0, 1) (configure_lock failed (rc=-4))", d.configure_lock, 2.0, 10)
    assert d.configure_lock(1e-3, 10) is None
    assert d.configure_lock_raw(1.0, 0.5, 10, 0.1, 2, 3) is None
    s = track.SymbolSync()
    raises_exact(ValueError, "pfa and pd must lie in (0, 1), pd above pfa (configure_lock failed (rc=-4))",
                 s.configure_lock, 0.35, 10.0, 2.0, 0.9)


def loop_objects():
    return [
        (lambda: track.Costas(bn=0.02, tsamps=16), 1),
        (lambda: track.Dll(np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8), sps=4), 4),
        (lambda: track.SymbolSync(sps=4), 4),
        (lambda: track.RateSync(sps=8.0, num_phases=64), 8),
        (lambda: track.CarrierMpsk(tsamps=8, m=4), 8),
        (lambda: track.CarrierNda(sps=8, n=4, m=4), 8),
    ]


def check_split_and_blob(make, call, x, block, cut):
    """call(obj, x) on a fresh make() in blocks of `block` gives the one call's output to the bit
    and leaves the same blob; an object's blob saved after x[:cut] continues the run exactly in
    another. Returns the object saved at the cut."""
    whole = make()
    ref = call(whole, x)
    parts = make()
    same_bits = lambda y: y.dtype == ref.dtype and y.shape == ref.shape and y.tobytes() == ref.tobytes()
    assert same_bits(np.concatenate([call(parts, x[a:a + block]) for a in range(0, len(x), block)]))
    assert parts.get_state() == whole.get_state()
    a = make()
    first = call(a, x[:cut])
    b = make()
    b.set_state(a.get_state())
    assert same_bits(np.concatenate([first, call(b, x[cut:])]))
    return a


@pytest.mark.parametrize("make,sps", loop_objects())
def test_loop_types_split_blob_and_recovery(make, sps):
    k, sym = psk(4, 600, 3)
    x = (np.repeat(sym, sps) * np.exp(2j * np.pi * 1e-3 * np.arange(len(sym) * sps))).astype(np.complex64)
    check_split_and_blob(make, lambda o, v: o.steps(v), x, 97, len(x) // 2 + 5)
    # A block of NaN and inf: finite outputs again afterwards.
    bad = x.copy()
    bad[len(x) // 3:len(x) // 3 + 64] = np.array([np.nan, np.inf] * 32, np.complex64)
    r = make()
    out = r.steps(bad)
    assert np.all(np.isfinite(out[-20:]))


def test_loop_telemetry_and_reference():
    t = Telemetry(4096)
    c = track.CarrierNda()
    before = sys.getrefcount(t)
    c.set_telemetry(t, "car")
    assert sys.getrefcount(t) == before + 1
    assert len(t.probe_names) == 4
    c.set_telemetry(None, "car")
    assert sys.getrefcount(t) == before
    for decim in (0, 2 ** 31):
        raises_exact(ValueError, "decim must be 1 to 2**31 - 1 (set_telemetry failed (rc=-4))", c.set_telemetry, t,
                     "x", decim)
    raises_exact(ValueError, "decim must not be negative, got -1", c.set_telemetry, t, "x", -1)


# ---- the receivers ----------------------------------------------------------------------------

def test_receiver_defaults_and_refusals():
    r = track.MpskReceiver()
    assert (r.m, r.sps, r.m_out, r.zeta, r.num_phases, r.lock_thresh, r.bn_agc_ratio) == \
        (4, 8.0, 8, 0.7071067811865476, 64, 0.4999, 0.05)
    assert r.lock_drop_thresh == 0.8 * 0.4999
    assert (r.sync_lock_thresh, r.sync_lock_drop_thresh) == (0.311, 0.311)
    assert r.lock_time == -1 and type(r.locked) is int and r.locked == 0 and type(r.clipped) is int
    assert r.steps_max_out() == 0 and r.bits_max_out() == 0
    assert track.MpskReceiverR().sps == 32.0
    assert [track.MpskReceiverR(sps=s, init_norm_freq=0.2).m_out for s in (8.0, 16.0, 17.0)] == [2, 6, 8]
    phases = "num_phases must be a power of two from 2 to 65536 (0 takes 64)"
    agc_bw = "bn_carrier and bn_timing must be > 0 with the AGC on"
    for kw, reason in (({"m": 3}, "m must be 2, 4 or 8"), ({"bn_agc_ratio": 1.0}, "bn_agc_ratio must lie in (0, 1) (0 takes 0.05)"),
                       ({"num_phases": 48}, phases), ({"m_out": 5}, "m_out must be even, 2 to 8 (0 takes one from sps)"),
                       ({"zeta": math.nan}, "zeta must be finite and > 0 (0 takes 0.707)"), ({"num_phases": 2 ** 62}, phases),
                       ({"rrc_span": 2 ** 31 - 1, "pulse": "rrc"}, "rrc_span must be 1 to 2**20"),
                       ({"bn_carrier": 0.0}, agc_bw), ({"bn_timing": 0.0}, agc_bw),
                       ({"sps": 4.0, "m_out": 8}, "sps must be >= m_out (8)"), ({"sps": 1.5}, "sps must be >= 2"),
                       ({"rrc_beta": 1.5}, "rrc_beta must be 0 to 1"), ({"bn_timing": -0.01, "agc": 0}, "bn_timing must be finite and >= 0"),
                       ({"init_norm_freq": math.inf}, "init_norm_freq must be finite"),
                       ({"sps": 1e9, "pulse": "rrc"}, "sps (1e+09), num_phases and rrc_span ask for a filter bank over 256 MiB"),
                       ({"sps": 2e8}, "sps is too large for the pulse and its span: a matched-filter arm would "
                                      "exceed 65536 taps")):
        raises_exact(ValueError, f"{reason} ({RX_TEXT})", track.MpskReceiver, **kw)
    # The real-input receiver's refusals name it (and its own limit on sps).
    raises_exact(ValueError, f"sps must be > 4 (the real-input receiver runs behind a 2:1 half-band) ({RXR_TEXT})",
                 track.MpskReceiverR, sps=4.0)
    raises_exact(ValueError, f"sps must be > 2 * m_out (8) on the real-input receiver ({RXR_TEXT})",
                 track.MpskReceiverR, sps=8.0, m_out=4)
    raises_exact(ValueError, f"m must be 2, 4 or 8 ({RXR_TEXT})", track.MpskReceiverR, m=16)
    # Without an AGC a zero bandwidth is allowed.
    assert track.MpskReceiver(bn_carrier=0.0, agc=0).agc_gain_db == 0.0
    raises_exact(ValueError, PULSE_TEXT % "RRC", track.MpskReceiver, pulse="RRC")
    raises_exact(ValueError, PULSE_TEXT % "x", track.BpskReceiver, 8000.0, 1000.0, pulse="x")
    with pytest.raises(TypeError):
        track.BpskReceiver(8000.0)
    raises_exact(ValueError, f"carrier_freq_hz must lie within +-sample_rate_hz/2 ({RX_TEXT})", track.BpskReceiver,
                 8000.0, 1000.0, carrier_freq_hz=4000.0)
    raises_exact(ValueError, f"sample_rate_hz must be >= 2 * symbol_rate_hz ({RX_TEXT})", track.BpskReceiver,
                 8000.0, 5000.0)
    b = track.BpskReceiver(8000.0, 1000.0, carrier_freq_hz=80.0)
    assert (b.m, b.sps, b.norm_freq) == (2, 8.0, 0.01)
    rr = track.MpskReceiverR(init_norm_freq=0.2)
    # NumPy's safe rule decides: complex128 and float64 arrays are refused, a list converts.
    with pytest.raises(TypeError):
        rr.steps(np.zeros(64, np.complex128))
    with pytest.raises(TypeError):
        rr.steps(np.zeros(64))
    assert len(rr.steps([0.0] * 64)) == 0


def test_receiver_rectangular_qpsk_case_and_reset():
    k, sym = psk(4, 3000, 1)
    x = np.repeat(sym, 8).astype(np.complex64)
    r = track.MpskReceiver(m=4, sps=8.0, m_out=4, bn_carrier=0.02, agc=0)
    out = r.steps(x)
    assert len(out) == 2998 and r.lock > 0.8 and r.locked == 1 and r.lock_time >= 0
    r.reset()
    assert r.lock_time == -1 and r.locked == 0
    # m 4 demaps pi/4, 3pi/4, -3pi/4, -pi/4 to 00, 10, 11, 01 (held for a settled receiver).
    r2 = track.MpskReceiver(m=4, sps=8.0, m_out=4, bn_carrier=0.0, bn_timing=0.0, agc=0)
    a = np.array([np.pi / 4, 3 * np.pi / 4, -3 * np.pi / 4, -np.pi / 4] * 30)
    bits = r2.bits(np.repeat(np.exp(1j * a), 8).astype(np.complex64))
    pairs = bits.reshape(-1, 2)[10:]
    lut = {(0, 0): 0, (1, 0): 1, (1, 1): 2, (0, 1): 3}
    seq = [lut[tuple(p)] for p in pairs]
    assert all((seq[i + 1] - seq[i]) % 4 == 1 for i in range(len(seq) - 1))


def test_receiver_bits_room():
    # 8-PSK at 2 samples per symbol can yield 1.5 bits per input: room 3 per input.
    r = track.MpskReceiver(m=8, sps=2.0, agc=0)
    k, sym = psk(8, 400, 4)
    x = np.repeat(sym, 2).astype(np.complex64)
    bits = r.bits(x)
    assert len(bits) > len(x)
    raises_exact(ValueError, f"out has {len(x)} elements, need >= {3 * len(x)}",
                 track.MpskReceiver(m=8, sps=2.0, agc=0).bits, x, out=np.zeros(len(x), np.uint8))


def captured_steps(r, x, block=8192):
    """steps over `x` in blocks under a MemoryCapture: the symbols and every probe's records."""
    t = Telemetry()
    r.set_telemetry(t, "rx")
    cap = MemoryCapture(t, block, None)
    out = []
    for a in range(0, len(x), block):
        t.set_now(a)
        out.append(r.steps(x[a:a + block]))
    cap.close()
    assert cap.dropped == 0
    return np.concatenate(out), cap.read_dict()


def assert_flags_stay_set(d, r):
    """Both lock flags stay 1 once set; the first 1 of the carrier's is record number lock_time."""
    for name in ("rx.car.locked", "rx.sync.locked"):
        v = d[name]
        first = int(np.argmax(v == 1))
        assert v[first] == 1 and np.all(v[first:] == 1), (name, np.flatnonzero(np.diff(v))[:6])
        if name == "rx.car.locked":
            assert first == r.lock_time


@pytest.mark.parametrize("agc", [0, 1])
@pytest.mark.parametrize("m", [2, 4])
def test_receiver_noiseless_end_to_end(m, agc):
    k, sym = psk(m, 5000, 10 + m)
    x = shaped(sym, stretch=1.0, freq=0.01).astype(np.complex64)
    r = track.MpskReceiver(m=m, pulse="rrc", bn_carrier=0.002, bn_timing=0.002, init_norm_freq=0.01 - 5e-5,
                           sps=8 * (1 + 2e-4), agc=agc)
    out, d = captured_steps(r, x)
    errors, n = symbol_errors(out, k, m, 2500)
    assert errors == 0 and n > 2300
    assert abs(r.norm_freq - 0.01) < 5e-6
    assert r.locked == 1
    # 13 probes, 15 with the AGC; every per-symbol probe holds one record per symbol.
    assert len(d) == (15 if agc else 13)
    assert all(len(v) == len(out) for name, v in d.items() if ".agc." not in name)
    assert_flags_stay_set(d, r)


def test_receiver_splits_blob_and_recovery():
    k, sym = psk(4, 1500, 5)
    x = shaped(sym, freq=0.002).astype(np.complex64)
    make = lambda: track.MpskReceiver(pulse="rrc", rrc_span=6, num_phases=32, init_norm_freq=0.0025)
    a = check_split_and_blob(make, lambda o, v: o.bits(v), x, 1001, len(x) // 2 + 1)
    raises_exact(ValueError, "set_state rejected the blob", make().set_state,
                 a.get_state()[:16] + b"X" + a.get_state()[17:])
    bad = x.copy()
    bad[4000:4100] = np.array([np.nan, np.inf] * 50, np.complex64)
    r = track.MpskReceiver(pulse="rrc", agc=0, init_norm_freq=0.0025)
    out = r.steps(bad)
    assert np.all(np.isfinite(out[-100:])) and r.locked == 1


NAN, INF = math.nan, math.inf
# One sample of these values (300 times the signal either way, 10^5, the float range either way,
# NaN, both infinities) in I, in Q or in both; the last entry is a run of 100 NaN and infinite
# samples.
WILD = [(v, p) for v in (300.0, -300.0, 1e5, 3e38, -3e38, NAN, INF, -INF) for p in ("I", "Q", "IQ")]
WILD.append((NAN, "run"))


def hit(x, value, place):
    y = x.copy()
    f = y.view(np.float32)
    if place == "run":
        f[:200] = np.resize([NAN, INF, -INF], 200)
    elif y.dtype == np.float32:
        f[0] = value
    else:
        f[0:2] = [value if "I" in place else f[0], value if "Q" in place else f[1]]
    return y


def wild_sample_errors(make, x, sps, sent, m, value, place):
    """From the blob of `make()` run over 2000 symbol periods of `x`, the next 4000 with the wild
    sample first, in eight stretches: each yields its symbols at the symbol rate (within 10 %, the
    whole within 5 %), so no lock flag can stand for a loop that yields nothing; returns the
    symbol errors from 2000 symbols on, after the lag and M-fold rotation, and their count."""
    warm, n = 2000 * sps + 3, 4000 * sps
    w = make()
    n_warm = len(w.steps(x[:warm]))
    r = make()
    r.set_state(w.get_state())
    y = x[warm:warm + n] if value is None else hit(x[warm:warm + n], value, place)
    part = n // 8
    got = [r.steps(y[a:a + part]) for a in range(0, n, part)]
    for k in map(len, got):
        assert 0.9 * part / sps <= k <= 1.1 * part / sps, [len(g) for g in got]
    assert 0.95 * n / sps <= sum(map(len, got)) <= 1.05 * n / sps
    return symbol_errors(np.nan_to_num(np.concatenate(got)), sent[n_warm:], m, 2000)


def noisy_psk(m, n, sps, seed, ebn0_db=10.0, real=False):
    k, sym = psk(m, n, seed)
    x = np.repeat(sym, sps)
    g = np.random.default_rng(seed + 1)
    n0 = sps / (math.log2(m) * 10 ** (ebn0_db / 10))
    if real:
        x = np.sqrt(2) * (x * np.exp(2j * np.pi * 0.23 * np.arange(len(x)))).real
        return k, (x + np.sqrt(n0 / 2) * g.standard_normal(len(x))).astype(np.float32)
    return k, (x + np.sqrt(n0 / 2) * (g.standard_normal(len(x)) + 1j * g.standard_normal(len(x)))).astype(
        np.complex64)


RECEIVERS = [("MpskReceiver", m, agc) for m in (2, 4, 8) for agc in (0, 1)] + \
    [("MpskReceiverR", m, agc) for m in (2, 4, 8) for agc in (0, 1)] + [("BpskReceiver", 2, agc) for agc in (0, 1)]


@pytest.mark.parametrize("kind, m, agc", RECEIVERS)
def test_receivers_keep_going_after_one_wild_sample(kind, m, agc):
    """Unit rectangular M-PSK at Eb/N0 10 dB (the real receiver at 16 samples per symbol on a
    carrier at 0.23 cycles per sample): after any one sample, and after a run of NaN and
    infinities, the symbols keep their rate and the decisions are back within 2000 symbols."""
    real = kind == "MpskReceiverR"
    sps = 16 if real else 8
    make = {"MpskReceiver": lambda: track.MpskReceiver(m=m, sps=8.0, agc=agc),
            "MpskReceiverR": lambda: track.MpskReceiverR(m=m, sps=16.0, agc=agc, init_norm_freq=0.23),
            "BpskReceiver": lambda: track.BpskReceiver(8000.0, 1000.0, agc=agc)}[kind]
    k, x = noisy_psk(m, 6100, sps, 30 + m, real=real)
    clean, _ = wild_sample_errors(make, x, sps, k, m, None, None)
    for value, place in WILD:
        if real and place in ("Q", "IQ"):
            continue
        errors, counted = wild_sample_errors(make, x, sps, k, m, value, place)
        assert counted > 1900 and errors <= clean + 20, (value, place, errors, clean)


def test_ratesync_keeps_going_after_one_wild_sample():
    """RateSync on rectangular unit QPSK at Eb/N0 10 dB (8 samples per symbol, m 4): after any one
    sample, and after a run of NaN and infinities, the symbols keep their rate and the decisions
    are back within 2000 symbols."""
    sps, make = 8, lambda: track.RateSync(sps=8.0, pulse="iandd", m=4, num_phases=64)
    k, x = noisy_psk(4, 6100, 8, 61)
    clean, _ = wild_sample_errors(make, x, sps, k, 4, None, None)
    for value, place in WILD:
        errors, counted = wild_sample_errors(make, x, sps, k, 4, value, place)
        assert counted > 1900 and errors <= clean + 20, (value, place, errors, clean)


def test_symbolsync_keeps_going_after_one_wild_sample():
    """SymbolSync on RRC-shaped unit QPSK at 4 samples per symbol and Es/N0 20 dB: after any one
    sample, and after a run of NaN and infinities, the symbols keep their rate and the decisions
    are back within 2000 symbols; its timing error, normalised by its power average, is back to
    its size within 400 symbols: one sample does not take the loop's gain away."""
    sps, make = 4, lambda: track.SymbolSync(sps=4)
    k, sym = psk(4, 6100, 62)
    g = np.random.default_rng(63)
    x = shaped(sym, sps=4)[8 * 4:]
    x = (x + 0.07 * (g.standard_normal(len(x)) + 1j * g.standard_normal(len(x)))).astype(np.complex64)
    k = k[8:]
    clean, _ = wild_sample_errors(make, x, sps, k, 4, None, None)
    for value, place in WILD:
        errors, counted = wild_sample_errors(make, x, sps, k, 4, value, place)
        assert counted > 1900 and errors <= clean + 20, (value, place, errors, clean)

    def mean_error(value):
        s = make()
        y = x.copy()
        if value is not None:
            y[2000 * sps:] = hit(y[2000 * sps:], value, "I")
        s.steps(y[:2400 * sps])
        e = []
        for a in range(2400 * sps, 2600 * sps, sps):
            s.steps(y[a:a + sps])
            e.append(abs(s.timing_error))
        return np.mean(e)
    base = mean_error(None)
    for value in (300.0, 1e5, 1e19):
        assert mean_error(value) > 0.5 * base, value


def test_real_receiver_matches_complex_differential_bits():
    k, sym = psk(4, 3000, 11)
    xc = shaped(sym).astype(np.complex64)
    x16 = shaped(sym, sps=16)
    xr = (x16 * np.exp(2j * np.pi * 0.23 * np.arange(len(x16)))).real.astype(np.float32)
    bc = track.MpskReceiver(pulse="rrc", differential=1, agc=0).bits(xc)
    br = track.MpskReceiverR(pulse="rrc", sps=16.0, differential=1, agc=0, init_norm_freq=0.23).bits(xr)
    best = min(np.count_nonzero(bc[2000:4000] != br[2000 + 2 * lag:4000 + 2 * lag]) for lag in range(-20, 21))
    assert best == 0


def test_receiver_telemetry():
    for agc, count in ((0, 13), (1, 15)):
        t = Telemetry(1 << 16)
        r = track.MpskReceiver(m=4, sps=8.0, m_out=4, bn_carrier=0.02, agc=agc)
        base = sys.getrefcount(t)
        r.set_telemetry(t, "rx")
        assert len(t.probe_names) == count
        assert sys.getrefcount(t) == base + 1
        raises_exact(ValueError, 'prefix "' + "p" * 24 + '" is too long: probe names are cut to 31 characters, and two '
                     'of this object\'s would both read "' + "p" * 24 + '.sync.l" (set_telemetry failed (rc=-4))',
                     r.set_telemetry, t, "p" * 24)
        assert len(t.probe_names) == count
        k, sym = psk(4, 1500, 2)
        del t
        gc.collect()
        r.steps(np.repeat(sym, 8).astype(np.complex64))
        r.set_telemetry(None, "rx")
    t = Telemetry(1 << 16)
    r = track.MpskReceiver(m=4, sps=8.0, m_out=4, bn_carrier=0.02, agc=0)
    r.set_telemetry(t, "rx")
    r.steps(np.repeat(psk(4, 1500, 2)[1], 8).astype(np.complex64))
    locked = t.read_dict()["rx.car.locked"]
    first = int(np.argmax(locked == 1))
    assert locked[first] == 1 and first == r.lock_time and np.all(locked[first:] == 1)


@pytest.mark.parametrize("method", ["steps", "bits"])
def test_receiver_blocks_release_the_lock(method):
    """Another thread runs during the block: its destroy() finds the call still running."""
    r = track.MpskReceiver(pulse="rrc", agc=0)
    x = np.repeat(psk(4, 200000, 1)[1], 8).astype(np.complex64)
    seen = []
    done = threading.Event()

    def work():
        getattr(r, method)(x)
        done.set()

    th = threading.Thread(target=work)
    th.start()
    while not done.is_set():
        try:
            r.destroy()
        except RuntimeError as e:
            seen.append(str(e))
            break
    th.join()
    assert seen and "still running" in seen[0]


def test_bpsk_ber_at_6db():
    """Noisy RRC BPSK at Eb/N0 6 dB through the receiver, with carrier and clock offsets:
    the bit errors lie in the two-sided 99 % binomial interval of the theory."""
    n = 60000
    k, sym = psk(2, n, 21)
    x = shaped(sym, freq=0.01)
    ebn0 = 10 ** 0.6
    g = np.random.default_rng(22)
    sigma = np.sqrt(8 / ebn0 / 2)  # symbol energy 8: N0 = 8 / (Eb/N0), half per component
    x = (x + sigma * (g.standard_normal(len(x)) + 1j * g.standard_normal(len(x)))).astype(np.complex64)
    r = track.MpskReceiver(m=2, pulse="rrc", bn_carrier=0.002, bn_timing=0.002, init_norm_freq=0.01 - 5e-5,
                           agc=0)
    out = r.steps(x)
    skip = max(r.lock_time, 0) + 5000
    errors, counted = symbol_errors(out, k, 2, skip)
    p = 0.5 * erfc(np.sqrt(ebn0))
    lo, hi = binom.ppf(0.005, counted, p), binom.ppf(0.995, counted, p)
    assert lo <= errors <= hi, (errors, counted, p * counted)


def pb_8psk_gray(ebn0):
    """Bit error probability of coherent Gray-coded 8-PSK in white noise: the phase density of a
    noisy carrier at Es/N0 = 3 Eb/N0 integrated over each decision sector, weighted by the Gray
    distance of that sector's bits."""
    g = 3 * ebn0

    def density(t):
        c = np.cos(t)
        return np.exp(-g) / (2 * np.pi) * (1 + np.sqrt(4 * np.pi * g) * c * np.exp(g * c * c) *
                                           0.5 * erfc(-np.sqrt(g) * c))
    weight = [bin(v ^ (v >> 1)).count("1") for v in range(8)]
    return sum(weight[v] * quad(density, (2 * v - 1) * np.pi / 8, (2 * v + 1) * np.pi / 8, epsabs=1e-13)[0]
               for v in range(1, 8)) / 3


def test_8psk_ber_at_8db():
    """Noisy RRC 8-PSK at Eb/N0 8 dB through the receiver (AGC on), 1e-5 cycles per sample off the
    carrier and built for a 200 ppm faster clock: its bit errors from 3000 symbols after
    lock_time lie in the two-sided 99 % binomial interval of the theory (about 480 expected)."""
    ebn0 = 10 ** 0.8
    p = pb_8psk_gray(ebn0)
    assert p == pytest.approx(2 / 3 * 0.5 * erfc(np.sqrt(3 * ebn0) * np.sin(np.pi / 8)), rel=1e-3)
    k, sym = psk(8, 30000, 32)
    x = shaped(sym, freq=0.01)
    g = np.random.default_rng(33)
    sigma = np.sqrt(8 / (3 * ebn0) / 2)  # symbol energy 8, three bits a symbol
    x = (x + sigma * (g.standard_normal(len(x)) + 1j * g.standard_normal(len(x)))).astype(np.complex64)
    r = track.MpskReceiver(m=8, pulse="rrc", bn_carrier=0.002, bn_timing=0.002, init_norm_freq=0.01 - 1e-5,
                           sps=8 * (1 + 2e-4))
    # The receiver's own bits (least significant first) back to its symbol indices.
    gray = r.bits(x).reshape(-1, 3).astype(int) @ [1, 2, 4]
    got = np.array([v ^ (v >> 1) for v in range(8)]).argsort()[gray]
    skip = r.lock_time + 3000
    best = min((np.count_nonzero(got[skip:skip + 200] != (k[skip + lag:skip + lag + 200] + rot) % 8), lag, rot)
               for lag in range(-40, 41) for rot in range(8))
    _, lag, rot = best
    n = min(len(got) - skip, len(k) - skip - lag)
    a, b = got[skip:skip + n], (k[skip + lag:skip + lag + n] + rot) % 8
    errors = sum(bin(v).count("1") for v in (a ^ (a >> 1)) ^ (b ^ (b >> 1)))
    lo, hi = binom.interval(0.99, 3 * n, p)
    assert n > 24000 and lo <= errors <= hi, (errors, 3 * n, p * 3 * n)


@pytest.mark.parametrize("sps", [64, 100])
def test_qpsk_ber_where_the_converter_plans_a_cic(sps):
    """RRC QPSK at Eb/N0 6 dB and sps 64 (a CIC of 8, then the bank) or 100 (a CIC of 8, then the
    bank decimating by 0.64: a CIC of 16 would drop below the bank's output rate). The CIC
    codes its input in [-2, 2), ahead of the AGC: at unit signal level the noise of the whole band
    alone has an rms of 2.0 to 2.5 per component, and a signal 80 dB below it is a step or two of
    the CIC's own 16-bit code (a BER of 0.06 to 0.5 from -80 dB down). The receiver's power-of-two
    gain around the CIC takes either way, and the input at unit level, 1000 times it and 1e-4
    and 1e-6 times it (-120 dB), unscaled, gives bit errors from symbol 3000 on within 1.6 times
    theory (1.2 times measured over seeds, as at sps 8), with nothing clipped. Only a sample no
    gain brings into range (infinite) sets `clipped`."""
    n = 40000
    k, sym = psk(4, n, 40 + sps)
    x = upfirdn(rrc_taps(sps, 8, 0.35) * np.sqrt(sps), sym, sps)
    ebn0 = 10 ** 0.6
    n0 = sps / (2 * ebn0)  # unit signal power: symbol energy sps, two bits a symbol
    g = np.random.default_rng(41 + sps)
    x = x + np.sqrt(n0 / 2) * (g.standard_normal(len(x)) + 1j * g.standard_normal(len(x)))
    p = 0.5 * erfc(np.sqrt(ebn0))
    for level in (1.0, 1000.0, 1e-4, 1e-6):
        r = track.MpskReceiver(m=4, sps=sps, pulse="rrc")
        got = demap(r.steps((level * x).astype(np.complex64)), 4)
        assert r.clipped == 0
        skip = 3000
        _, lag, rot = min((np.count_nonzero(got[skip:skip + 200] != (k[skip + lag:skip + lag + 200] + rot) % 4),
                           lag, rot) for lag in range(-40, 41) for rot in range(4))
        count = min(len(got) - skip, n - skip - lag)
        a, b = got[skip:skip + count], (k[skip + lag:skip + lag + count] + rot) % 4
        errors = np.count_nonzero(QPSK_BITS[a] != QPSK_BITS[b])
        assert count > 36000 and 0.7 * p * 2 * count < errors < 1.6 * p * 2 * count, (level, errors, 2 * count,
                                                                                       p * 2 * count)
    r.steps(np.array([np.inf], np.complex64))
    assert r.clipped == 1


# ---- end to end from the generator program ------------------------------------------------------

needs_sombrel = pytest.mark.skipif(sombrel_binary() is None, reason="the sombrel program is not built")
PN_PERIOD = 2 ** 15 - 1  # the program's default PN register length is 15
QPSK_BITS = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.uint8)  # the bits of index k, at pi/4 + k pi/2


def rendered(m, ebn0_db, seed, count, tmp_path):
    """`count` samples of RRC BPSK or QPSK at sps 8 on a carrier at 0.01 cycles per sample as the
    program writes them, and the synthesis engine of the same spec, shown to render the file's
    samples and left right after them to stream the rest."""
    kind = "bpsk" if m == 2 else "qpsk"
    path = tmp_path / f"{kind}.cf32"
    args = ["--type", kind, "--sps", 8, "--pulse", "rrc", "--snr", ebn0_db, "--snr-mode", "ebno",
            "--freq", 0.01, "--seed", seed, "--count", count, "-o", path]
    rc, _, err = run_sombrel(*args)
    assert (rc, err) == (0, "")
    written = np.fromfile(path, np.complex64)
    assert written.size == count
    e = _SynthEngine(kind, snr_mode="ebno", fs=1.0, freq=0.01, snr=ebn0_db, seed=seed, sps=8, pn_length=15)
    e.set_rrc(wfm.rrc_taps(0.35, 8, 8))
    np.testing.assert_array_equal(e.steps(count), written)
    return written, e


def sent_indices(m, seed):
    """One period of the transmitted symbols as indices of the receiver's constellation, from the
    PN bits: BPSK sends 1 - 2b; QPSK takes the bits in pairs, the first setting I, the second Q."""
    b = PN(seed=seed, length=15).generate(2 * PN_PERIOD).astype(int)
    if m == 2:
        return b[:PN_PERIOD]
    return np.array([0, 1, 3, 2])[b[0::2] + 2 * b[1::2]]


def received_indices(bits, m):
    return bits.astype(int) if m == 2 else np.array([0, 1, 3, 2])[bits[0::2] + 2 * bits[1::2]]


def align(got, sent, m, start, n=512):
    """The lag and the M-fold rotation taking the sent symbols onto the received ones from
    `start`, from the peak of their complex correlation."""
    z = np.exp(2j * np.pi * got[start:start + n] / m)
    ref = np.exp(2j * np.pi * sent / m)
    idx = np.arange(start, start + n)
    c = [np.vdot(ref[(idx + lag) % PN_PERIOD], z) for lag in range(-64, 65)]
    best = int(np.argmax(np.abs(c)))
    assert abs(c[best]) > 0.5 * n
    return best - 64, int(np.round(np.angle(c[best]) * m / (2 * np.pi))) % m


# (m, Eb/N0 dB, 1/2 erfc(sqrt(Eb/N0)), lock_thresh, seed). QPSK at 4 dB: the mean of cos 4 theta
# there is about 0.44, under the default threshold 0.4999.
BER_POINTS = [
    (2, 4.0, 1.2501e-2, 0.0, 41), (2, 6.0, 2.3883e-3, 0.0, 42), (2, 8.0, 1.9091e-4, 0.0, 43),
    (4, 4.0, 1.2501e-2, 0.3, 44), (4, 6.0, 2.3883e-3, 0.0, 45), (4, 8.0, 1.9091e-4, 0.0, 46),
]


@needs_sombrel
@pytest.mark.parametrize("m, ebn0_db, p, lock_thresh, seed", BER_POINTS,
                         ids=[f"{'bq'[m // 4]}psk-{e:g}dB" for m, e, *_ in BER_POINTS])
def test_receiver_bit_errors_on_the_generators_signal(m, ebn0_db, p, lock_thresh, seed, tmp_path):
    """The program's RRC BPSK and QPSK (the file's head, then the same engine streaming on) into a
    receiver tuned 5e-5 cycles per sample off the carrier and built for a clock 200 ppm fast:
    counted from 5000 symbols after lock_time over about 400 expected errors, the bit errors lie
    in the two-sided 99 % binomial interval of the theory, and the loops' averages over that span
    sit on the carrier and on 8 samples per symbol. The 4 dB runs are captured: the 15 probes,
    and the first 1 among the carrier's lock flags is record number lock_time."""
    assert p == pytest.approx(0.5 * erfc(np.sqrt(10 ** (ebn0_db / 10))), rel=1e-4)
    bps = 1 if m == 2 else 2
    n_bits = int(np.ceil(400 / p))
    block = 8192
    head, engine = rendered(m, ebn0_db, seed, 16 * block, tmp_path)
    r = track.MpskReceiver(m=m, pulse="rrc", bn_carrier=0.002, bn_timing=0.002, init_norm_freq=0.01 - 5e-5,
                           sps=8 * (1 + 2e-4), lock_thresh=lock_thresh)
    assert r.lock_thresh == (lock_thresh or 0.4999)
    captured = ebn0_db == 4.0
    if captured:
        t = Telemetry()
        r.set_telemetry(t, "rx")
        cap = MemoryCapture(t, block, None)
    chunks, ends, freq, rate = [], [], [], []
    n_sym = pos = 0
    while r.lock_time < 0 or n_sym < r.lock_time + 5000 + n_bits // bps + 100:
        x = head[pos:pos + block] if pos < head.size else engine.steps(block)
        if captured:
            t.set_now(pos)
        chunks.append(r.bits(x))
        pos += x.size
        n_sym += chunks[-1].size // bps
        ends.append(n_sym)
        freq.append(r.norm_freq)
        rate.append(r.timing_rate)
        assert pos < 8 * (n_bits // bps + 30000)  # it locks, and one symbol comes per 8 samples
    bits = np.concatenate(chunks)
    got = received_indices(bits, m)
    sent = sent_indices(m, seed)
    skip = r.lock_time + 5000
    lag, rot = align(got, sent, m, skip)
    counted = np.arange(skip, skip + n_bits // bps)
    want = (sent[(counted + lag) % PN_PERIOD] + rot) % m
    if m == 2:
        errors = int(np.count_nonzero(bits[counted] != want))
    else:
        errors = int(np.count_nonzero(bits.reshape(-1, 2)[counted] != QPSK_BITS[want]))
    n = counted.size * bps
    lo, hi = binom.interval(0.99, n, p)
    assert lo <= errors <= hi, (errors, n, lo, hi)
    # The loops, read after every block, averaged over the blocks of the counted span.
    ends = np.array(ends)
    span = slice(int(np.searchsorted(ends, skip)) + 1, int(np.searchsorted(ends, counted[-1])) + 1)
    assert abs(np.mean(freq[span]) - 0.01) < 5e-6
    assert abs(np.mean(rate[span]) - 8.0) < 2e-4
    if captured:
        cap.close()
        assert cap.dropped == 0
        d = cap.read_dict()
        assert len(d) == 15
        locked = d["rx.car.locked"]
        assert locked.size == n_sym
        assert int(np.argmax(locked == 1)) == r.lock_time and locked[r.lock_time] == 1
        assert np.all(locked[:r.lock_time] == 0)
        if m == 4:
            # Why QPSK at 4 dB needs the lower threshold: its lock metric, the mean of cos 4 theta,
            # sits near 0.44.
            assert abs(np.mean(d["rx.lock"][skip:counted[-1]]) - 0.44) < 0.02


@needs_sombrel
@pytest.mark.parametrize("m", [2, 4])
def test_receiver_lock_flags_on_the_generators_noiseless_signal(m, tmp_path):
    """Without noise, the program's signal decodes without an error after lock, and both lock
    flags stay 1 once set. (QPSK from the program's own first sample, while the timing loop still
    acquired, once had its carrier lock declared early, dropped and declared again: the carrier
    detector now waits until the strobes' turn within a symbol is known well enough to rule out
    a false lock.)"""
    x, _ = rendered(m, 100.0, 1, 1 << 16, tmp_path)
    r = track.MpskReceiver(m=m, pulse="rrc", bn_carrier=0.002, bn_timing=0.002, init_norm_freq=0.01 - 5e-5,
                           sps=8 * (1 + 2e-4))
    out, d = captured_steps(r, x)
    assert len(d) == 15
    got = demap(out, m)
    sent = sent_indices(m, 1)
    skip = r.lock_time + 2000
    lag, rot = align(got, sent, m, skip)
    idx = np.arange(skip, len(got))
    assert np.array_equal(got[idx], (sent[(idx + lag) % PN_PERIOD] + rot) % m)
    assert_flags_stay_set(d, r)
