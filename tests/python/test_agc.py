"""orvane.agc: AGC and settling_samples, against the examples, a NumPy look at the settled power
and the telemetry context the probes write into."""
import ctypes
import gc
import math
import struct
import sys

import numpy as np
import pytest

from conftest import check_names, raises_exact
from orvane import agc
from orvane.telemetry import Telemetry


def test_module_contents():
    check_names([n for n in dir(agc) if not n.startswith("_")], ["AGC", "settling_samples"],
                "the list in test_module_contents", ordered=False)
    assert agc.AGC.__module__ == "agc" and agc.AGC.__name__ == "AGC"
    with pytest.raises(TypeError):
        type("Sub", (agc.AGC,), {})


def test_defaults_and_setters():
    a = agc.AGC()
    assert (a.ref_db, a.loop_bw, a.alpha, a.decim, a.clip_db, a.gain_update_period) == \
        (0.0, 0.0025, 0.05, 8, 120.0, 1)
    assert a.gain_db == 0.0 and a.applied_gain_db == 0.0
    a.ref_db, a.loop_bw, a.alpha, a.clip_db = -3.0, 0.01, 0.5, 10.0
    a.decim, a.gain_update_period = 2 ** 64 - 1, 0
    assert (a.ref_db, a.loop_bw, a.alpha, a.clip_db, a.decim, a.gain_update_period) == \
        (-3.0, 0.01, 0.5, 10.0, 2 ** 64 - 1, 0)
    for ro in ("gain_db", "applied_gain_db"):
        with pytest.raises(AttributeError):
            setattr(a, ro, 1.0)
    with pytest.raises(TypeError):
        del a.ref_db
    a.destroy()
    raises_exact(RuntimeError, "destroyed", getattr, a, "decim")
    raises_exact(RuntimeError, "destroyed", a.set_telemetry, None)


def test_part_examples():
    a = agc.AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)
    assert a.step(4 + 0j) == 4 + 0j
    assert round(a.gain_db, 6) == -0.024276
    assert agc.AGC().step(1) == 1 + 0j

    a = agc.AGC()
    y = a.steps(np.full(1000, 4, np.complex64))
    assert y.dtype == np.complex64 and y.size == 1000
    assert round(a.gain_db, 1) == -12.0
    nxt = a.steps(np.full(8, 4, np.complex64))
    assert np.allclose(np.abs(nxt) ** 2, 1.0, atol=0.005)
    assert a.applied_gain_db == pytest.approx(a.gain_db, abs=0.05)


def test_steps_conversion_and_out():
    a = agc.AGC()
    assert a.steps([1, 2j, 3]).dtype == np.complex64
    assert a.steps(np.ones(5, np.float32)).size == 5
    # A complex128 or real array is converted to complex64 first (narrowed, not refused): the
    # result is that of its complex64 copy.
    g = np.random.default_rng(5)
    wide = (g.standard_normal(700) + 1j * g.standard_normal(700)) * 1.3
    for x in (wide, wide.real.copy(), (wide.real * 100).astype(np.int64)):
        got = agc.AGC().steps(x)
        assert got.dtype == np.complex64
        np.testing.assert_array_equal(got, agc.AGC().steps(x.astype(np.complex64)))
    # The out buffer is not converted: another dtype keeps its TypeError.
    for x in (np.ones(4, np.complex64), np.ones(4, np.complex128)):
        raises_exact(TypeError, "out must be a writable ndarray of the output dtype", a.steps, x,
                     out=np.ones(4, np.complex128))
    raises_exact(ValueError, "out length 5 != input length 4", a.steps, np.ones(4, np.complex64),
                 out=np.ones(5, np.complex64))
    # In place equals out of place; out itself is returned.
    x = (np.random.default_rng(3).standard_normal(1003) * 0.3).astype(np.complex64)
    ref = agc.AGC().steps(x)
    b = agc.AGC()
    y = x.copy()
    assert b.steps(y, out=y) is y
    assert np.array_equal(y, ref)
    assert agc.AGC().steps(np.zeros(0, np.complex64)).size == 0


NAN, INF = math.nan, math.inf
CLIP = 999451.5  # the default 120 dB clip level in single precision


def passed(bad, out):
    """The output of a NaN or infinite sample: a NaN stays a NaN, an infinity comes out at the
    clip level of its sign; True when every non-finite component of `bad` did so."""
    for b, o in ((bad.real, out.real), (bad.imag, out.imag)):
        if math.isnan(b) and not math.isnan(o):
            return False
        if math.isinf(b) and o != math.copysign(CLIP, b):
            return False
    return True


@pytest.mark.parametrize("bad", [complex(NAN, 0.5), complex(0.5, NAN), complex(NAN, NAN), complex(INF, 0.5),
                                 complex(0.5, -INF), complex(-INF, INF), complex(NAN, -INF)])
def test_non_finite_samples_leave_the_loop_alone(bad):
    """Per sample, a NaN or infinite sample leaves the loop as if it had not come, whatever the
    hold; a block of them moves neither the gain nor the power estimate."""
    x = (np.random.default_rng(8).standard_normal(300) * 2).astype(np.complex64)
    for period in (1, 4):
        clean, hit = agc.AGC(), agc.AGC()
        clean.gain_update_period = hit.gain_update_period = period
        yc = np.array([clean.step(v) for v in x], np.complex64)
        yh = []
        for i, v in enumerate(x):
            if i in (150, 151):
                assert passed(bad, hit.step(bad))
            yh.append(hit.step(v))
        assert np.array_equal(np.array(yh, np.complex64).view(np.uint64), yc.view(np.uint64))
        assert hit.get_state() == clean.get_state()
    b = agc.AGC()
    b.steps(x)
    gain, state = b.gain_db, b.get_state()
    y = b.steps(np.full(24, bad, np.complex64))
    assert all(passed(bad, v) for v in y)
    assert b.gain_db == gain and b.get_state()[72:80] == state[72:80]  # p_avg


@pytest.mark.parametrize("path, every", [("step", 1), ("step", 8), ("steps", 1), ("steps", 8)])
def test_a_huge_sample_counts_at_the_clip_level(path, every):
    """The detector measures the clipped output: one finite sample far beyond the clip level (up
    to the float range, in I, Q or both) leaves the loop exactly as one just beyond it does, and
    the gain is back with a clean run's within 3000 samples."""
    x = (np.random.default_rng(9).standard_normal(4000) * 0.5).astype(np.complex64)

    def run(value, at=200):
        a = agc.AGC()
        a.gain_update_period = a.decim = every
        y = x.copy()
        if value is not None:
            y[at] = value
        if path == "step":
            out = np.array([a.step(v) for v in y], np.complex64)
        else:
            out = np.concatenate([a.steps(y[:at + 1]), a.steps(y[at + 1:])])
        return a, out

    clean, _ = run(None)
    for huge, beyond in ((3e38, 2e6), (complex(0, -3e38), complex(0, -2e6)), (complex(3e38, 3e38), complex(2e6, 2e6)),
                         (complex(1e30, -0.5), complex(2e6, -0.5))):
        hit, y = run(huge)
        near, _ = run(beyond)
        assert hit.get_state() == near.get_state(), huge
        assert abs(y[200].real) in (0.0, CLIP) and abs(y[200].imag) <= CLIP
        assert abs(hit.gain_db - clean.gain_db) < 0.1, (huge, hit.gain_db, clean.gain_db)


@pytest.mark.parametrize("in_db", [-60, -30, 0, 30, 60])
def test_constant_inputs_settle_to_the_reference(in_db):
    ref_db = -3.0
    amp = 10 ** (in_db / 20)
    s = complex(np.complex64(amp * (0.6 + 0.8j)))
    a = agc.AGC(ref_db, 0.01, 0.05)
    for _ in range(6000):
        y = a.step(s)
    assert abs(10 * math.log10(abs(y) ** 2) - ref_db) < 0.05
    b = agc.AGC(ref_db, 0.01, 0.05)
    out = b.steps(np.full(6000, s, np.complex64))
    assert abs(10 * math.log10(abs(complex(out[-1])) ** 2) - ref_db) < 0.05


def test_telemetry_probes_records_and_reference():
    t = Telemetry(4096)
    a = agc.AGC()
    before = sys.getrefcount(t)
    assert a.set_telemetry(t, "agc") is None
    assert list(t.probe_names) == ["agc.gain_db", "agc.level_db"]
    assert sys.getrefcount(t) == before + 1
    a.steps(np.full(4096, 0.5, np.complex64))
    assert t.emitted(0) == 512 and t.emitted(1) == 512
    assert a.gain_db == pytest.approx(6.0206, abs=0.01)
    d = t.read_dict()
    assert d["agc.gain_db"].size == 512 and d["agc.gain_db"][-1] == np.float32(a.gain_db)
    assert abs(d["agc.level_db"][-1]) < 0.01

    # A restore keeps the attachment.
    other = agc.AGC(1.0, 0.02, 0.5)
    a.set_state(other.get_state())
    assert a.ref_db == 1.0
    a.step(1)
    assert t.emitted(0) == 513

    # Dropping the last name of the Telemetry leaves the context alive while attached.
    del t
    gc.collect()
    a.steps(np.ones(64, np.complex64))
    a.set_telemetry(None, "agc")
    a.step(1)

    t2 = Telemetry(1)
    base = sys.getrefcount(t2)
    a.set_telemetry(t2._capsule, "rx", decim=2)
    assert list(t2.probe_names) == ["rx.gain_db", "rx.level_db"]
    a.set_telemetry(None, "x")
    assert sys.getrefcount(t2) == base


def test_set_telemetry_refusals():
    t = Telemetry(1)
    a = agc.AGC()
    a.set_telemetry(t, "ok")
    # A decimation the core's int cannot hold is refused, not wrapped onto a small one.
    for decim in (2 ** 31, 2 ** 32 + 1, 0):
        raises_exact(ValueError, "decim must be 1 to 2**31 - 1 (set_telemetry failed (rc=-4))", a.set_telemetry, t,
                     "agc", decim)
    raises_exact(ValueError, "decim must not be negative, got -1", a.set_telemetry, t, "agc", -1)
    assert list(t.probe_names) == ["ok.gain_db", "ok.level_db"]
    for i in range(61):
        t.probe(f"p{i}")
    raises_exact(ValueError, "the probe table is full (64 probes) (set_telemetry failed (rc=-4))", a.set_telemetry,
                 t, "full")
    assert t.probe_id("full.gain_db") == 63
    with pytest.raises(TypeError):
        a.set_telemetry(t)  # prefix is required
    with pytest.raises(AttributeError):
        a.set_telemetry(object(), "agc")
    with pytest.raises(ValueError):
        a.set_telemetry(_other_capsule(), "agc")  # a capsule of another name


def _other_capsule():
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p)
    return new(id(_other_capsule), b"other.name", None)


def test_state_blob_layout():
    a = agc.AGC(-2.5, 0.004, 0.125)
    a.decim, a.clip_db, a.gain_update_period = 16, 40.0, 5
    for v in np.random.default_rng(9).standard_normal(37):
        a.step(complex(v, -v))
    b = a.get_state()
    assert a.state_bytes() == len(b) == 120
    tag, ver, fmt, pad, size, pad2 = struct.unpack_from("<4sHBBII", b)
    assert (tag, ver, fmt, pad, size, pad2) == (b"AGC ", 3, 1, 0, 120, 0)
    fields = struct.unpack_from("<dddQdQdddQfI", b, 16)
    assert fields[:6] == (-2.5, 0.004, 0.125, 16, 40.0, 5)
    assert fields[6] == a.gain_db and fields[9] == 37 % 5 and fields[11] == 0
    assert b[104:] == bytes(16)
    c = agc.AGC()
    c.set_state(b)
    assert c.get_state() == b
    x = np.random.default_rng(10).standard_normal(64).astype(np.complex64)
    assert np.array_equal(a.steps(x), c.steps(x))
    raises_exact(ValueError, "set_state rejected the blob", c.set_state, b"AGC_" + b[4:])
    raises_exact(ValueError, "set_state rejected the blob", c.set_state, b[:4] + b"\x02" + b[5:])
    raises_exact(ValueError, "state blob size mismatch", c.set_state, b + b"\0")
    assert c.get_state() == a.get_state()
    c.reset()
    assert c.gain_db == 0.0 and c.applied_gain_db == 0.0 and c.decim == 16


def test_settling_samples():
    assert agc.settling_samples(loop_bw=0.01, alpha=0.5, gain_err_db=0.0, tol_db=0.1) == 1
    assert agc.settling_samples(0.0, 0.5, 10.0, 0.1) == 0
    assert agc.settling_samples(0.0025, 0.05, 10, 0.5) == 271
    assert agc.settling_samples(0.0025, 0.05, -10, 0.5) == 237
    for bad in ((0.01, 0.0, 10, 0.1), (0.01, 1.5, 10, 0.1), (0.01, 0.5, 10, 0.0), (0.01, 0.5, math.inf, 0.1),
                (0.01, 0.5, math.nan, 0.1), (-1.0, 0.5, 10, 0.1)):
        assert agc.settling_samples(*bad) == 0
    with pytest.raises(TypeError):
        agc.settling_samples(0.01, 0.5, 1.0)
    # Replaying the estimate's input through AGC.step first meets the tolerance there.
    for err in (-20.0, 15.0):
        k = agc.settling_samples(0.005, 0.1, err, 0.25)
        a = agc.AGC(0.0, 0.005, 0.1)
        amp = 10 ** (-err / 20)
        x = complex(np.float32(amp) * np.float32(0.8), np.float32(amp) * np.float32(0.6))
        first = next(i for i in range(1, k + 1) if (a.step(x), abs(a.gain_db - err) <= 0.25)[1])
        assert first == k
