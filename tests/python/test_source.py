"""orvane.source: NCO, LO and AWGN, checked against NumPy models of the phase words and
SciPy's normality test."""
import numpy as np
import pytest
from scipy import stats

from conftest import check_names, raises_exact
from orvane import source

Q = 1 << 30  # a quarter cycle


def incs(f):
    """The increment rule over an array of frequencies, as uint64."""
    f = np.asarray(f, np.float64)
    with np.errstate(invalid="ignore"):
        fr = f - np.floor(f)
        a = np.where(np.isfinite(f) & (fr * 4294967296.0 > 0), fr * 4294967296.0, 0.0)
    return np.where(fr >= 1.0, np.uint64(0xFFFFFFFF), a.astype(np.uint64))


def inc_of(f):
    return int(incs([f])[0])


def test_module_contents():
    check_names([n for n in dir(source) if not n.startswith("_")], ["AWGN", "LO", "NCO"],
                "the list in test_module_contents", ordered=False)
    for t, name in ((source.NCO, "NCO"), (source.LO, "LO"), (source.AWGN, "AWGN")):
        assert t.__module__ == "source" and t.__name__ == name
        with pytest.raises(TypeError):
            type("Sub", (t,), {})


# ---- NCO ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("f, inc", [(0.25, Q), (-0.25, 3 * Q), (1.25, Q), (0.5, 2 * Q), (float("nan"), 0),
                                    (float("inf"), 0), (float("-inf"), 0), (-1e-300, 0xFFFFFFFF)])
def test_increment_table(f, inc):
    assert source.NCO(f).phase_inc == inc
    assert source.LO(norm_freq=f).phase_inc == inc


def test_nco_tables():
    n = source.NCO(0.25)
    out = n.steps_u32(4)
    assert out.dtype == np.uint32 and out.tolist() == [0, Q, 2 * Q, 3 * Q]
    assert n.phase == 0 and n.phase_inc == Q
    assert source.NCO(0.25, 4).steps_u32_scaled(4).tolist() == [0, 1, 2, 3]

    ph, fl = source.NCO(0.5).steps_u32_ovf(4)
    assert ph.dtype == np.uint32 and fl.dtype == np.uint8
    assert ph.tolist() == [0, 2 * Q, 0, 2 * Q] and fl.tolist() == [0, 1, 0, 1]

    zeros = np.zeros(4)
    assert source.NCO(0.25).steps_u32_ovf_ctrl(ctrl=zeros)[1].tolist() == [0, 0, 0, 1]
    assert source.NCO(1.25).steps_u32_ovf_ctrl(zeros)[1].tolist() == [1, 1, 1, 1]
    ph_c, fl_c = source.NCO(-0.25).steps_u32_ovf_ctrl(ctrl=zeros)
    ph_p, fl_p = source.NCO(-0.25).steps_u32_ovf(4)
    assert ph_c.tolist() == ph_p.tolist() == [0, 3 * Q, 2 * Q, Q]
    assert fl_c.tolist() == [1, 0, 0, 0] and fl_p.tolist() == [0, 1, 1, 1]

    n = source.NCO(0.0, nmax=4)
    assert n.steps_u32_ctrl([0.25] * 4).tolist() == [0, Q, 2 * Q, 3 * Q]
    assert n.norm_freq == 0.0 and n.phase_inc == 0
    n.reset()
    assert n.steps_u32_scaled_ctrl(np.full(4, 0.25)).tolist() == [0, 1, 2, 3]


def test_nco_steppers_match_a_uint64_model():
    rng = np.random.default_rng(5)
    count = 70000
    for trial in range(5):
        f = float(rng.uniform(-3, 3))
        nmax = 0 if trial == 0 else int(rng.integers(1, 2 ** 32))
        ph0 = int(rng.integers(0, 2 ** 32))
        ctrl = rng.uniform(-0.8, 0.8, count)
        inc = np.uint64(inc_of(f))
        ph = (np.uint64(ph0) + inc * np.arange(count + 1, dtype=np.uint64)) & np.uint64(0xFFFFFFFF)
        cinc = incs(ctrl)
        cph = np.empty(count + 1, np.uint64)
        cph[0] = ph0
        cph[1:] = (np.uint64(ph0) + np.cumsum(inc + cinc, dtype=np.uint64)) & np.uint64(0xFFFFFFFF)

        def scaled(p):
            return ((p[:-1] * np.uint64(nmax)) >> np.uint64(32)) if nmax else p[:-1]

        s = ctrl + f
        cross = np.where(s > 0, (cph[1:] < cph[:-1]) | (s >= 1),
                         np.where(s < 0, (cph[1:] > cph[:-1]) | (s <= -1), False))

        def fresh():
            n = source.NCO(f, nmax)
            n.phase = ph0
            return n

        assert np.array_equal(fresh().steps_u32(count), ph[:-1])
        assert np.array_equal(fresh().steps_u32_scaled(count), scaled(ph))
        p, fl = fresh().steps_u32_ovf(count)
        assert np.array_equal(p, ph[:-1]) and np.array_equal(fl, ph[1:] < ph[:-1])
        n = fresh()
        assert np.array_equal(n.steps_u32_ctrl(ctrl), cph[:-1]) and n.phase == cph[-1]
        assert np.array_equal(fresh().steps_u32_scaled_ctrl(ctrl), scaled(cph))
        p, fl = fresh().steps_u32_ovf_ctrl(ctrl=ctrl)
        assert np.array_equal(p, cph[:-1]) and np.array_equal(fl, cross)


def test_nco_sizes_and_out_rules():
    n = source.NCO(0.1)
    for m in ("steps_u32_max_out", "steps_u32_scaled_max_out", "steps_u32_ctrl_max_out",
              "steps_u32_scaled_ctrl_max_out"):
        assert getattr(n, m)() == 65536
    assert not hasattr(n, "steps_u32_ovf_max_out")
    # The tuple methods compare sizes unsigned: a negative count is refused, not read as 65536.
    with pytest.raises(ValueError):
        n.steps_u32_ovf(-1)
    with pytest.raises(ValueError):
        n.steps_u32(-1)
    with pytest.raises(TypeError):
        n.steps_u32_ovf(count=3)  # positional only
    assert [a.size for a in n.steps_u32_ovf()] == [1, 1]

    out = np.zeros(70000, np.uint32)
    raises_exact(ValueError, "out has 65535 elements, need >= 65536", n.steps_u32_ctrl, [0.1] * 4,
                 out=np.zeros(65535, np.uint32))
    raises_exact(ValueError, "out has 65536 elements, need >= 70000", n.steps_u32_ctrl, np.zeros(70000),
                 out=out[:65536])
    r = n.steps_u32_ctrl([0.0] * 4, out=out)
    assert r.size == 4 and r.base is out and np.shares_memory(r, out)
    raises_exact(TypeError, "out must be a writable, C-contiguous ndarray of the output dtype",
                 n.steps_u32, 4, out=np.zeros(65536, np.int64))
    # ctrl takes NumPy's default (safe) conversion: integers yes, complex no.
    assert n.steps_u32_ctrl(np.zeros(3, np.int32)).size == 3
    with pytest.raises(TypeError):
        n.steps_u32_ctrl(np.zeros(3, np.complex128))


def test_nco_properties_and_state():
    n = source.NCO(0.3, 12)
    n.phase = 2 ** 32 + 5
    assert n.phase == 5
    n.phase = np.int64(-1)  # a phase word: any integer, NumPy's too, modulo 2**32
    assert n.phase == 2 ** 32 - 1
    with pytest.raises(ValueError):
        source.NCO(0.3, nmax=-12)  # nmax is a count
    n.phase = 5
    n.steps_u32(7)
    blob = n.get_state()
    assert n.state_bytes() == len(blob) == 20 and blob[:4] == b"NCO_"
    m = source.NCO(0.3, 12)
    m.set_state(blob)
    assert np.array_equal(m.steps_u32_scaled(9), n.steps_u32_scaled(9))
    before = m.phase
    m.norm_freq = -0.25
    assert m.phase == before and m.phase_inc == 3 * Q and m.norm_freq == -0.25
    with pytest.raises(AttributeError):
        m.phase_inc = 1
    raises_exact(TypeError, "set_state expects bytes", m.set_state, bytearray(blob))
    raises_exact(ValueError, "state blob size mismatch", m.set_state, blob[:-1])
    raises_exact(ValueError, "set_state rejected the blob", m.set_state, b"XCO_" + blob[4:])
    m.destroy()
    m.destroy()
    raises_exact(RuntimeError, "destroyed", m.steps_u32_ovf, "not a count")


# ---- LO ----------------------------------------------------------------------------------------

def test_lo_phasors_follow_the_phase():
    lo = source.LO(0.123456)
    ph = (np.arange(100000, dtype=np.uint64) * np.uint64(lo.phase_inc)) & np.uint64(0xFFFFFFFF)
    y = lo.steps(100000)
    assert y.dtype == np.complex64
    assert np.max(np.abs(y - np.exp(2j * np.pi * ph / 2 ** 32))) < 2e-4
    assert lo.steps_max_out() == lo.steps_ctrl_max_out() == 65536

    # Control steps: the phases an NCO takes under the same controls.
    ctrl = np.random.default_rng(1).uniform(-0.5, 0.5, 5000)
    lo, nco = source.LO(0.01), source.NCO(0.01)
    want = np.exp(2j * np.pi * nco.steps_u32_ctrl(ctrl) / 2 ** 32)
    assert np.max(np.abs(lo.steps_ctrl(ctrl) - want)) < 2e-4
    assert lo.phase == nco.phase
    lo.phase = 2 ** 32 + 5
    assert lo.phase == 5
    blob = lo.get_state()
    assert len(blob) == lo.state_bytes() == 20 and blob[:4] == b"LO__"
    lo.reset()
    assert lo.phase == 0 and lo.norm_freq == 0.01


# ---- AWGN --------------------------------------------------------------------------------------

def test_awgn_seed_reseed_reset_and_state():
    a = source.AWGN(seed=42)
    b = source.AWGN(seed=7, amplitude=1.0)
    b.generate(10)
    b.reseed(42)
    assert np.array_equal(a.generate(4), b.generate(4))
    with pytest.raises(TypeError):
        b.reseed()
    first = source.AWGN(3, 0.5).generate(100)
    g = source.AWGN(3, 0.5)
    g.generate(37)
    g.reset()
    assert np.array_equal(g.generate(100), first)
    blob = g.get_state()
    assert len(blob) == g.state_bytes() == 304 and blob[:4] == b"AWGN"
    h = source.AWGN(99, 0.5)
    h.set_state(blob)
    assert np.array_equal(h.generate(50), g.generate(50))
    g.amplitude = 0.1
    assert g.amplitude == np.float32(0.1)
    assert g.generate_max_out() == 65536


def test_awgn_statistics():
    amp = 0.7
    x = source.AWGN(seed=2024, amplitude=amp).generate(1_000_000)
    assert x.dtype == np.complex64 and x.size == 1_000_000
    for comp in (x.real, x.imag):
        assert stats.kstest(comp / amp, "norm").pvalue > 1e-3
        assert abs(np.var(comp) / amp ** 2 - 1) < 0.01
    assert abs(np.corrcoef(x.real, x.imag)[0, 1]) < 0.005
