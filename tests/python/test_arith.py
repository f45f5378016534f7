"""orvane.arith: the fourteen fixed-point functions against a NumPy int64 model (np.clip) on
random and extreme vectors of every length 1..40 at offsets 0..15 with shifts -3..70, and the
AccQ15 and AccQ8 accumulators with their blobs and argument codes."""
import struct

import numpy as np
import pytest

from conftest import check_names, raises_exact
from orvane import arith

FUNCS = ["add_q15", "sub_q15", "mul_q15", "dot_q15", "shl_q15", "shr_q15", "add_q8", "sub_q8", "mul_q8",
         "dot_q8", "shl_q8", "shr_q8", "shl_i64", "shr_i64"]


# ---- the model -------------------------------------------------------------------------------

class Model:
    def __init__(self, dtype, frac):
        self.dtype, self.f = dtype, frac
        info = np.iinfo(dtype)
        self.lo, self.hi = int(info.min), int(info.max)

    def wide(self, x):
        return np.asarray(x).astype(np.int64)

    def add(self, a, b):
        return np.clip(self.wide(a) + self.wide(b), self.lo, self.hi).astype(self.dtype)

    def sub(self, a, b):
        return np.clip(self.wide(a) - self.wide(b), self.lo, self.hi).astype(self.dtype)

    def mul(self, a, b):
        p = self.wide(a) * self.wide(b)
        return np.clip((p + (1 << (self.f - 1))) >> self.f, self.lo, self.hi).astype(self.dtype)

    def dot(self, a, b):
        s = int(np.sum(self.wide(a) * self.wide(b)))
        return s if self.dtype == np.int16 else ((s + 2**31) % 2**32) - 2**31

    def shl(self, x, s):
        x = self.wide(x)
        if s <= 0:
            return x.astype(self.dtype)
        if s > self.f:
            return np.where(x > 0, self.hi, np.where(x < 0, self.lo, 0)).astype(self.dtype)
        return np.clip(x * (1 << s), self.lo, self.hi).astype(self.dtype)

    def shr(self, x, s):
        x = self.wide(x)
        if s <= 0:
            return x.astype(self.dtype)
        if s > self.f:
            return np.where(x < 0, -1, 0).astype(self.dtype)
        return ((x + (1 << (s - 1))) >> s).astype(self.dtype)


def shl64(x, s):
    if s <= 0:
        return np.asarray(x, np.int64)
    if s >= 63:
        return np.zeros(len(x), np.int64)
    return np.array([((int(v) << s) + 2**63) % 2**64 - 2**63 for v in x], np.int64)


def shr64(x, s):
    if s <= 0:
        return np.asarray(x, np.int64)
    if s >= 63:
        return np.where(np.asarray(x) < 0, -1, 0).astype(np.int64)
    return np.array([(int(v) + (1 << (s - 1))) >> s for v in x], np.int64)  # exact, floor


Q15, Q8 = Model(np.int16, 15), Model(np.int8, 7)


def patterns(dtype, n, seed):
    info = np.iinfo(dtype)
    rng = np.random.default_rng(seed)
    alt = np.where(np.arange(n) % 2 == 1, info.max, info.min).astype(dtype)
    return [rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True),
            np.full(n, info.min, dtype), np.full(n, info.max, dtype), alt]


# ---- kernels against the model ---------------------------------------------------------------

@pytest.mark.parametrize("suffix,model", [("q15", Q15), ("q8", Q8)])
def test_binary_kernels_every_length_and_offset(suffix, model):
    pa, pb = patterns(model.dtype, 56, 1), patterns(model.dtype, 60, 2)
    for a_src in pa:
        for b_src in pb:
            for length in range(1, 41):
                for off in range(16):
                    a = a_src[off:off + length]
                    b = b_src[(off * 7) % 16:][:length + (3 if (length + off) % 3 else -(length // 2))]
                    n = min(len(a), len(b))
                    for op in ("add", "sub", "mul"):
                        got = getattr(arith, f"{op}_{suffix}")(a, b)
                        assert got.dtype == model.dtype and len(got) == length
                        want = np.zeros(length, model.dtype)
                        want[:n] = getattr(model, op)(a[:n], b[:n])
                        assert np.array_equal(got, want), (op, suffix, length, off)
                    assert getattr(arith, f"dot_{suffix}")(a, b) == model.dot(a[:n], b[:n])


@pytest.mark.parametrize("suffix,model", [("q15", Q15), ("q8", Q8)])
def test_shift_kernels_every_length_offset_and_shift(suffix, model):
    shl, shr = getattr(arith, f"shl_{suffix}"), getattr(arith, f"shr_{suffix}")
    for src in patterns(model.dtype, 56, 3):
        for s in range(-3, 71):
            want_l, want_r = model.shl(src, s), model.shr(src, s)
            got_l = [shl(src[off:off + length], s) for length in range(1, 41) for off in range(16)]
            got_r = [shr(src[off:off + length], s) for length in range(1, 41) for off in range(16)]
            exp_l = [want_l[off:off + length] for length in range(1, 41) for off in range(16)]
            exp_r = [want_r[off:off + length] for length in range(1, 41) for off in range(16)]
            assert np.array_equal(np.concatenate(got_l), np.concatenate(exp_l)), (suffix, "shl", s)
            assert np.array_equal(np.concatenate(got_r), np.concatenate(exp_r)), (suffix, "shr", s)


def test_i64_shifts_every_length_offset_and_shift():
    rng = np.random.default_rng(4)
    edges = np.array([2**63 - 1, -2**63, 2**63 - 2, -2**63 + 1, -1, 0, 1, 3, -3, 2**62 - 1], np.int64)
    for src in (rng.integers(-2**63, 2**63 - 1, 56, dtype=np.int64, endpoint=True), np.resize(edges, 56)):
        for s in range(-3, 71):
            want_l, want_r = shl64(src, s), shr64(src, s)
            got_l = [arith.shl_i64(src[off:off + length], s) for length in range(1, 41) for off in range(16)]
            got_r = [arith.shr_i64(src[off:off + length], s) for length in range(1, 41) for off in range(16)]
            exp_l = [want_l[off:off + length] for length in range(1, 41) for off in range(16)]
            exp_r = [want_r[off:off + length] for length in range(1, 41) for off in range(16)]
            assert np.array_equal(np.concatenate(got_l), np.concatenate(exp_l)), ("shl_i64", s)
            assert np.array_equal(np.concatenate(got_r), np.concatenate(exp_r)), ("shr_i64", s)


# ---- worked examples -------------------------------------------------------------------------

def i16(*v):
    return np.array(v, np.int16)


def i8(*v):
    return np.array(v, np.int8)


def test_examples():
    r = arith.add_q15([100, 20000, -20000], [50, 20000, -20000])
    assert r.dtype == np.int16 and r.tolist() == [150, 32767, -32768]
    assert arith.add_q15(i16(100, 200, 300), i16(7)).tolist() == [107, 0, 0]
    assert arith.sub_q15(a=i16(100, 0, -32768), b=i16(50, 0, 10)).tolist() == [50, 0, -32768]
    assert arith.mul_q15(i16(16384, 16384, 32767, -32768), i16(16384, -16384, 32767, -32768)).tolist() == \
        [8192, -8192, 32766, 32767]
    assert arith.dot_q15(i16(100, 200, 300), i16(1, 2, 3)) == 1400
    assert arith.dot_q15(np.full(40, -32768, np.int16), np.full(40, -32768, np.int16)) == 40 * 2**30
    assert arith.shr_i64([arith.dot_q15(i16(16384, 16384), i16(16384, 16384))], 15).tolist() == [16384]
    assert arith.shl_q15(i16(8192, 16384, 20000), 1).tolist() == [16384, 32767, 32767]
    assert arith.shl_q15(i16(5, 0, -5), 16).tolist() == [32767, 0, -32768]
    assert arith.shl_q15(a=i16(5, 0, -5), n=-3).tolist() == [5, 0, -5]
    assert arith.shr_q15(i16(100, 101, 102, -100, -102), 2).tolist() == [25, 25, 26, -25, -25]
    assert arith.mul_q8(i8(64, 64, -64, -128), i8(64, -64, 64, -128)).tolist() == [32, -32, -32, 127]
    assert arith.dot_q8(i8(10, 20, 30), i8(1, 2, 3)) == 140
    assert arith.dot_q8(np.full(2**18 + 1, -128, np.int8), np.full(2**18 + 1, -128, np.int8)) == 16384
    assert arith.shr_q8(i8(10, 11, 12, -10), 2).tolist() == [3, 3, 3, -2]
    assert arith.shl_i64([100, 200, -200], 3).tolist() == [800, 1600, -1600]
    assert arith.shl_i64([100, 200, -200], 63).tolist() == [0, 0, 0]
    assert arith.shr_i64([2**63 - 1], 1).tolist() == [2**62]
    assert arith.shr_i64([-7], 100).tolist() == [-1]
    assert arith.add_q8(i8(), i8(1)).tolist() == [] and arith.dot_q15(i16(), i16()) == 0


def test_function_errors():
    with pytest.raises(TypeError):
        arith.add_q15(np.array([1.5, 2.0]), i16(1, 2))  # NumPy's safe rule
    with pytest.raises(TypeError):
        arith.shl_q15(np.array([1, 2], np.int32), 1)
    with pytest.raises(OverflowError):
        arith.shr_q15(i16(1), 2**31)
    with pytest.raises(TypeError):
        arith.add_q15(i16(1), i16(1), out=np.zeros(1, np.int16))
    assert arith.shr_i64(np.array([[4, 8], [12, 16]], np.int64), 2).tolist() == [1, 2, 3, 4]


def test_module_contents():
    names = [k for k in vars(arith) if not k.startswith("__")]
    check_names(names, FUNCS + ["AccQ15", "AccQ8"], "FUNCS (functions) or the types in test_module_contents",
                ordered=False)
    assert names.index("AccQ15") < names.index("AccQ8")
    assert f"{arith.AccQ15.__module__}.{arith.AccQ15.__name__}" == "arith.AccQ15"
    with pytest.raises(TypeError):
        type("Sub", (arith.AccQ8,), {})


# ---- accumulators ----------------------------------------------------------------------------

def test_acc_q15():
    a = arith.AccQ15(5)
    assert a.steps(i16(100, 50)) is None
    assert a.get() == 155
    a.reset()
    assert a.get_acc() == 0
    a.madd(i16(16384, 16384), i16(16384, 16384))
    assert a.get() == 2**29
    a.madd(i16(1, 2, 3), i16(10, 20, 30, 40, 50))
    assert a.dump() == 2**29 + 140 and a.get() == 0
    b = arith.AccQ15()
    b.step(100)
    b.step(50)
    b.step(65535)  # low 16 bits: -1
    assert b.get() == 149
    b.set_acc(-2**63)
    assert b.get_acc() == -2**63
    with pytest.raises(OverflowError):
        b.set_acc(2**63)
    with pytest.raises(OverflowError):
        arith.AccQ15(2**63)
    with pytest.raises(OverflowError):
        b.step(2**31)
    with pytest.raises(TypeError):
        b.steps(i16(1), out=None)
    with pytest.raises(TypeError):
        b.steps(np.array([1.0]))


def test_acc_q8():
    a = arith.AccQ8()
    a.set_acc(2147483647)
    a.steps(i8(1))
    assert a.get() == -2147483648
    a.reset()
    a.step(200)  # -56 as int8
    assert a.get() == -56
    a.madd(i8(-128, 5), i8(-128))
    assert a.get() == 16384 - 56
    assert a.dump() == 16384 - 56 and a.get() == 0
    assert arith.AccQ8(2**32 + 7).get() == 7  # "l": the low 32 bits
    assert arith.AccQ8(-1).get() == -1
    a.set_acc(2**32 - 1)
    assert a.get() == -1
    with pytest.raises(OverflowError):
        a.set_acc(2**63)
    rng = np.random.default_rng(6)
    x = rng.integers(-128, 128, 100_000, dtype=np.int8)
    a.reset()
    a.steps(x)
    a.madd(x, x[::-1].copy())
    s = int(np.sum(x.astype(np.int64))) + int(np.sum(x.astype(np.int64) * x[::-1].astype(np.int64)))
    assert a.get() == ((s + 2**31) % 2**32) - 2**31


def test_acc_blobs():
    a = arith.AccQ15(-123456789012345)
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 24 and blob[:4] == b"AC15"
    assert struct.unpack_from("<q", blob, 16)[0] == -123456789012345
    b = arith.AccQ15()
    b.set_state(blob)
    assert b.get() == -123456789012345
    q8 = arith.AccQ8(-99)
    blob8 = q8.get_state()
    assert len(blob8) == q8.state_bytes() == 20 and blob8[:4] == b"ACC8"
    c = arith.AccQ8()
    c.set_state(blob8)
    assert c.get() == -99
    raises_exact(ValueError, "set_state rejected the blob", c.set_state, b"AC15" + blob8[4:])
    raises_exact(ValueError, "state blob size mismatch", c.set_state, blob)
    raises_exact(TypeError, "set_state expects bytes", c.set_state, bytearray(blob8))
    assert c.get() == -99
    with arith.AccQ8() as d:
        pass
    raises_exact(RuntimeError, "destroyed", d.get)
    raises_exact(RuntimeError, "destroyed", d.madd, "x")
