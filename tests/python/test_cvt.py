"""orvane.cvt: the ten sample converters and the ADC model, against NumPy float32 models of the
quantising and dequantising rules and a Python model of the ADC (dither included), at every
length and alignment, with the one-value step, the flags, the blobs and the error texts."""
import math
import struct

import numpy as np
import pytest

from conftest import check_names, raises_exact
from orvane import cvt

TYPES = ["F32ToI16", "I16ToF32", "I32ToF32", "I8ToF32", "F32ToI16U32", "F32ToI16U64",
         "I16U32ToF32", "I16U64ToF32", "F32ToUQ15", "UQ15ToF32", "ADC"]
# name -> (core prefix, output dtype, stored code from the signed Q15 code)
QUANT = {
    "F32ToI16": ("f32_to_i16", np.int16, lambda c: c.astype(np.int16)),
    "F32ToI16U32": ("f32_to_i16u32", np.uint32, lambda c: (c & 0xFFFF).astype(np.uint32)),
    "F32ToI16U64": ("f32_to_i16u64", np.uint64, lambda c: (c & 0xFFFF).astype(np.uint64)),
    "F32ToUQ15": ("f32_to_uq15", np.uint16, lambda c: ((c + 32768) & 0xFFFF).astype(np.uint16)),
}
# name -> (core prefix, input dtype, default scale, held signed code from the input)
DEQUANT = {
    "I16ToF32": ("i16_to_f32", np.int16, 32768.0, lambda v: v.astype(np.int32)),
    "I16U32ToF32": ("i16u32_to_f32", np.uint32, 32768.0, lambda v: (v & 0xFFFF).astype(np.uint16).view(np.int16)),
    "I16U64ToF32": ("i16u64_to_f32", np.uint64, 32768.0, lambda v: (v & 0xFFFF).astype(np.uint16).view(np.int16)),
    "I32ToF32": ("i32_to_f32", np.int32, 2147483648.0, lambda v: v),
    "I8ToF32": ("i8_to_f32", np.int8, 128.0, lambda v: v.astype(np.int32)),
    "UQ15ToF32": ("uq15_to_f32", np.uint16, 32768.0, lambda v: v.astype(np.int32) - 32768),
}
OUT_C = "out must be a writable ndarray of the output dtype"


# ---- models ----------------------------------------------------------------------------------

def quant_model(x, scale):
    """Signed codes and the clip flag of the quantising rule, in float32 throughout."""
    e = np.float32(scale) * np.asarray(x, np.float32)
    flag = bool(np.any((e > np.float32(32767)) | (e < np.float32(-32768))))
    v = np.where(np.isnan(e), np.float32(-32768), np.clip(e, np.float32(-32768), np.float32(32767)))
    v = v.astype(np.float32)
    code = np.trunc(v + np.copysign(np.float32(0.49999997), v)).astype(np.int32)
    return code, flag


def dequant_model(code, scale):
    return np.float32(code.astype(np.float32)) * (np.float32(1) / np.float32(scale))


class AdcModel:
    """The ADC rule in Python floats (IEEE double): saturation decided on g before converting,
    with the high limit tested as g >= 2^(bits-1) wherever the top code is not a double."""

    def __init__(self, bits=16, dbfs=-10.0, dithering=0):
        self.bits, self.dithering = bits, dithering
        dbfs = float(np.float32(dbfs))
        self.scale = math.exp(dbfs * -0.05 * 2.302585092994046) * 2.0 ** (bits - 1)
        self.hi, self.lo = 2 ** (bits - 1) - 1, -2 ** (bits - 1)
        self.state, self.clipped = 0x12345678, False

    def dither(self):
        m = 0xFFFFFFFF
        s = self.state
        s ^= (s << 13) & m
        s ^= s >> 17
        s ^= (s << 5) & m
        self.state = s

        def i32(v):
            return v - (1 << 32) if v & 0x80000000 else v
        return (float(i32((s * 0x9E3779B1) & m)) + float(i32(s))) * 2.0 ** -32

    def step(self, x):
        g = float(np.float32(x)) * self.scale
        if self.dithering:
            g = self.dither() + g
        over = g >= 2.0 ** (self.bits - 1) if self.bits >= 55 else g > float(self.hi)
        if over:
            self.clipped = True
            return self.hi
        if g < float(self.lo):
            self.clipped = True
            return self.lo
        if math.isnan(g):
            return self.lo
        return int(math.trunc(g + math.copysign(0.49999999999999994, g)))


def hostile_f32(n, scale, seed):
    """Random values with NaN, infinities, exact halves and values around both limits."""
    rng = np.random.default_rng(seed)
    specials = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0, 0.5 / scale, -0.5 / scale,
                         32767.5 / scale, -32768.5 / scale, 32767.4 / scale, 1e30, -1e30], np.float32)
    x = rng.uniform(-1.3, 1.3, n).astype(np.float32)
    pick = rng.integers(0, 4, n)
    x[pick == 0] = rng.choice(specials, int(np.sum(pick == 0)))
    halves = (rng.integers(-32770, 32770, n) + 0.5 * rng.integers(0, 3, n)) / scale
    x[pick == 1] = halves[pick == 1].astype(np.float32)
    return x


# ---- module ----------------------------------------------------------------------------------

def test_module_holds_the_eleven_types_in_order():
    check_names([k for k in vars(cvt) if not k.startswith("__")], TYPES, "TYPES")
    for name in TYPES:
        t = getattr(cvt, name)
        assert f"{t.__module__}.{t.__name__}" == f"cvt.{name}"
        with pytest.raises(TypeError):
            type("Sub", (t,), {})
    for name, (prefix, *_rest) in {**QUANT, **DEQUANT}.items():
        assert getattr(cvt, name).__doc__ == f"Create a {prefix} instance."
    assert cvt.ADC.__doc__ == "Create an ADC instance."


def test_methods_properties_and_docstrings():
    for name in QUANT:
        t = getattr(cvt, name)
        assert t.reset.__doc__ == "Clear the sticky clip flag, starting a fresh saturation history."
        assert t.clipped.__doc__ == "True if any sample has been saturated since the last reset()."
        for m in ("state_bytes", "get_state", "set_state", "step", "steps", "destroy", "__enter__", "__exit__"):
            assert hasattr(t, m)
    for name in DEQUANT:
        t = getattr(cvt, name)
        assert t.reset.__doc__ == "No-op reset, provided only for lifecycle symmetry."
        for m in ("state_bytes", "get_state", "set_state", "clipped"):
            assert not hasattr(t, m), (name, m)
    assert cvt.ADC.reset.__doc__ == "Clear the clip flag and re-seed the dither PRNG for a reproducible run."
    assert (cvt.ADC.clipped.__doc__, cvt.ADC.scale.__doc__, cvt.ADC.bits.__doc__) == ("Clipped.", "Scale.", "Bits.")
    q = cvt.F32ToI16()
    with pytest.raises(AttributeError):
        q.clipped = True


# ---- quantisers ------------------------------------------------------------------------------

def test_quantiser_cases():
    q = cvt.F32ToI16()
    out = q.steps([0.5, -1.0, 1.0])
    assert out.dtype == np.int16 and out.tolist() == [16384, -32768, 32767]
    assert q.clipped is True
    q.reset()
    assert q.clipped is False
    cases = [(1.0, 32767, True), (-1.0, -32768, False), (0.5 / 32768, 1, False), (-0.5 / 32768, -1, False),
             (math.nan, -32768, False), (math.inf, 32767, True), (-math.inf, -32768, True),
             (32767.4 / 32768, 32767, True), (0.49999997 / 32768, 0, False)]
    for x, code, flag in cases:
        q.reset()
        assert q.step(x) == code, x
        assert q.clipped is flag, x
    assert cvt.F32ToI16U32().steps([-1.0]).tolist() == [0x8000]
    assert cvt.F32ToI16U64().step(-1.0) == 0x8000
    uq = cvt.F32ToUQ15()
    assert uq.step(0.0) == 32768
    assert uq.steps(np.array([0.0, -1.0, 1.0], np.float32)).tolist() == [32768, 0, 65535]
    # NaN leaves a raised flag raised.
    q.reset()
    q.step(2.0)
    q.step(math.nan)
    assert q.clipped is True


@pytest.mark.parametrize("name", list(QUANT))
def test_quantisers_match_model_every_length_and_offset(name):
    prefix, dtype, store = QUANT[name]
    for scale in (32768.0, 1000.0):
        src = hostile_f32(56, scale, seed=len(name))
        for length in range(1, 41):
            for off in range(16):
                x = src[off:off + length]
                code, flag = quant_model(x, scale)
                q = getattr(cvt, name)(scale)
                buf = np.full(length + 24, 0x5A, dtype)
                out = q.steps(x, out=buf[off:off + length])
                np.testing.assert_array_equal(out, store(code), err_msg=f"{name} {length} {off}")
                assert q.clipped is flag
                assert np.all(buf[:off] == 0x5A) and np.all(buf[off + length:] == 0x5A)
                # One value at a time: the same codes and the same flag.
                q1 = getattr(cvt, name)(scale)
                assert [q1.step(float(v)) for v in x] == store(code).tolist()
                assert q1.clipped is flag


def test_quantiser_blob_carries_scale_and_flag():
    a = cvt.F32ToI16(1000.0)
    a.step(40.0)
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 24 and blob[:4] == b"F216"
    assert struct.unpack_from("<fB3x", blob, 16) == (1000.0, 1)
    b = cvt.F32ToI16()
    b.set_state(blob)
    assert b.clipped is True
    assert b.step(0.0105) == 11  # 10.5 at scale 1000, not 344 at 32768
    for name, tag in (("F32ToI16U32", b"FU32"), ("F32ToI16U64", b"FU64"), ("F32ToUQ15", b"FU15")):
        blob = getattr(cvt, name)(77.0).get_state()
        assert blob[:4] == tag
        raises_exact(ValueError, "set_state rejected the blob", cvt.F32ToI16().set_state, blob)


@pytest.mark.parametrize("payload", [
    struct.pack("<fB3x", 0.0, 0), struct.pack("<fB3x", -1.0, 0), struct.pack("<fB3x", 5.0, 2),
    struct.pack("<fBBxx", 5.0, 0, 1), struct.pack("<fBxxB", 5.0, 1, 0x80)])
def test_hostile_quantiser_blobs_change_nothing(payload):
    q = cvt.F32ToUQ15(64.0)
    good = q.get_state()
    raises_exact(ValueError, "set_state rejected the blob", q.set_state, good[:16] + payload)
    assert q.get_state() == good and q.step(0.5) == 32768 + 32


def test_nan_scale_is_accepted():
    q = cvt.F32ToI16(math.nan)
    assert q.step(0.25) == -32768 and q.clipped is False
    assert math.isnan(cvt.I16ToF32(math.nan).step(3))
    nan_blob = cvt.F32ToI16(1.0).get_state()[:16] + struct.pack("<fB3x", math.nan, 0)
    q2 = cvt.F32ToI16()
    q2.set_state(nan_blob)
    assert q2.step(1.0) == -32768


# ---- dequantisers ----------------------------------------------------------------------------

def test_dequantiser_cases():
    assert cvt.I16U32ToF32().steps(np.array([0xABCD8000, 0x8000], np.uint32)).tolist() == [-1.0, -1.0]
    assert cvt.I16U32ToF32().step(0xABCD8000) == -1.0
    assert cvt.UQ15ToF32().step(0) == -1.0 and cvt.UQ15ToF32().step(32768) == 0.0
    assert cvt.I16ToF32().step(65535) == -1 / 32768
    assert cvt.I8ToF32().step(128) == -1.0
    assert cvt.I32ToF32().step(-2**31) == -1.0
    # A code given as a NumPy integer is taken as NumPy's own functions take it.
    assert cvt.I16U32ToF32().step(np.uint32(0xABCD8000)) == cvt.I16U64ToF32().step(np.uint64(0x8000)) == -1.0
    assert cvt.UQ15ToF32().step(np.uint16(32768)) == 0.0 and cvt.I8ToF32().step(np.int8(-128)) == -1.0
    # An int32 beyond 2^24 is rounded to float before the multiply.
    assert cvt.I32ToF32(1.0).steps(np.array([16777217], np.int32)).tolist() == [16777216.0]


@pytest.mark.parametrize("name", list(DEQUANT))
def test_dequantisers_match_model_every_length_and_offset(name):
    prefix, dtype, default_scale, held = DEQUANT[name]
    rng = np.random.default_rng(len(name))
    info = np.iinfo(dtype)
    src = rng.integers(info.min, info.max, 56, dtype=dtype, endpoint=True)
    src[3], src[5] = info.min, info.max
    for scale in (default_scale, 3.0):
        d = getattr(cvt, name)(scale)
        for length in range(1, 41):
            for off in range(16):
                x = src[off:off + length]
                want = dequant_model(held(x), scale)
                buf = np.full(length + 24, 123.0, np.float32)
                out = d.steps(x, out=buf[off:off + length])
                assert out.tobytes() == want.tobytes(), (name, length, off)
                assert np.all(buf[:off] == 123.0) and np.all(buf[off + length:] == 123.0)
        single = [d.step(int(v)) for v in src[:40]]
        assert np.array(single, np.float32).tobytes() == dequant_model(held(src[:40]), scale).tobytes()


def test_step_argument_codes():
    # "i": range-checked to int.
    with pytest.raises(OverflowError):
        cvt.I16ToF32().step(2**31)
    with pytest.raises(OverflowError):
        cvt.I8ToF32().step(-2**31 - 1)
    assert cvt.I8ToF32().step(256 + 64) == 0.5
    # "l": range-checked to a C long, then the low 32 bits.
    assert cvt.I32ToF32().step(2**32 + 2**30) == 0.5
    with pytest.raises(OverflowError):
        cvt.I32ToF32().step(2**63)
    # "k", "K", "I": low bits kept without an overflow check.
    assert cvt.I16U32ToF32().step(2**40 + 0x4000) == 0.5
    assert cvt.I16U64ToF32().step(2**70 + 0xC000) == -0.5
    assert cvt.I16U64ToF32().step(-1) == -1 / 32768
    assert cvt.UQ15ToF32().step(2**40 + 0xC000) == 0.5
    assert cvt.UQ15ToF32().step(-1) == 32767 / 32768
    with pytest.raises(TypeError):
        cvt.I16ToF32().step(1.5)
    with pytest.raises(TypeError):
        cvt.F32ToI16().step("0.5")
    with pytest.raises(TypeError):
        cvt.F32ToI16().step(x=0.5)


# ---- ADC -------------------------------------------------------------------------------------

def test_adc_defaults_and_cases():
    a = cvt.ADC()
    assert a.bits == 16 and a.scale == pytest.approx(103621.514368, abs=1e-6)
    assert a.step(0.1) == 10362 and a.clipped is False
    b = cvt.ADC(16, 0.0)
    assert b.scale == 32768.0
    assert b.steps([0.5, -1.0]).tolist() == [16384, -32768] and b.clipped is False
    assert b.step(1.0) == 32767 and b.clipped is True
    b.reset()
    assert b.clipped is False
    assert b.step(math.nan) == -32768 and b.clipped is False
    assert b.step(1e30) == 32767 and b.clipped is True
    one = cvt.ADC(bits=1, dbfs=0.0, dithering=1)
    assert set(one.steps(np.linspace(-3, 3, 1001, dtype=np.float32)).tolist()) == {-1, 0}


@pytest.mark.parametrize("bits", [54, 55, 63, 64])
def test_adc_wide_full_scale_saturates_with_the_flag(bits):
    hi, lo = 2 ** (bits - 1) - 1, -2 ** (bits - 1)
    a = cvt.ADC(bits, 0.0)
    for x, code, flag in [(1.0, hi, True), (2.0, hi, True), (-2.0, lo, True), (-1.0, lo, False),
                          (1e30, hi, True), (math.nan, lo, False)]:
        a.reset()
        assert a.step(x) == code, (bits, x)
        assert a.clipped is flag, (bits, x)
    a.reset()
    assert a.steps(np.array([1.0], np.float32)).tolist() == [hi] and a.clipped is True


def test_adc_dither_sequence_and_replay():
    m = AdcModel(16, 0.0, 1)
    states, ds = [], []
    for _ in range(4):
        ds.append(m.dither())
        states.append(m.state)
    assert states == [0x87985AA5, 0x155B24A3, 0x4820F4C4, 0x81B3AC98]
    assert ds == pytest.approx([-0.397552, 0.401207, 0.284040, 0.000639], abs=5e-7)
    a = cvt.ADC(16, 0.0, 1)
    z = a.steps(np.zeros(5000, np.float32))
    assert set(z.tolist()) <= {-1, 0, 1}
    a.reset()
    assert np.array_equal(a.steps(np.zeros(5000, np.float32)), z)


def test_adc_matches_the_model_in_any_split():
    rng = np.random.default_rng(17)
    x = rng.uniform(-1.3, 1.3, 100_000).astype(np.float32)
    x[rng.integers(0, x.size, 50)] = np.nan
    m = AdcModel(12, -3.0, 1)
    want = np.array([m.step(v) for v in x], np.int64)
    a = cvt.ADC(12, -3.0, 1)
    got, at = [], 0
    while at < x.size:
        n = int(rng.integers(0, 700))
        got.append(a.steps(x[at:at + n]))
        at += n
    assert np.array_equal(np.concatenate(got), want)
    assert a.clipped is m.clipped
    s = cvt.ADC(12, -3.0, 1)
    assert [s.step(float(v)) for v in x[:20000]] == want[:20000].tolist()


def test_adc_blob_round_trip_and_hostile_blobs():
    a = cvt.ADC(10, -6.0, 1)
    a.steps(np.full(333, 0.77, np.float32))
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 64 and blob[:4] == b"ADC "
    b = cvt.ADC(24, 0.0, 0)
    b.set_state(blob)
    assert (b.bits, b.scale, b.clipped) == (a.bits, a.scale, a.clipped)
    x = np.linspace(-1, 1, 999, dtype=np.float32)
    assert np.array_equal(a.steps(x), b.steps(x))

    good = cvt.ADC().get_state()

    def patched(offset, fmt, *v):
        raw = bytearray(good)
        struct.pack_into(fmt, raw, offset, *v)
        return bytes(raw)
    hostile = [patched(40, "<I", 0), patched(40, "<I", 65), patched(40, "<I", 8),
               patched(24, "<q", 32768), patched(32, "<q", -32767), patched(48, "<i", -1),
               patched(52, "<B", 2), patched(53, "<B", 1), patched(60, "<B", 1)]
    c = cvt.ADC(8, 0.0, 0)
    before = c.get_state()
    for h in hostile:
        raises_exact(ValueError, "set_state rejected the blob", c.set_state, h)
        assert c.get_state() == before
    eight = patched(40, "<Iq", 8, 0)[:24] + struct.pack("<qq", 127, -128) + good[40:]
    eight = eight[:40] + struct.pack("<I", 8) + eight[44:]
    c.set_state(eight)
    assert c.bits == 8


# ---- the binding pattern's errors ------------------------------------------------------------

@pytest.mark.parametrize("name", TYPES[:-1])
def test_refused_scale(name):
    prefix = (QUANT.get(name) or DEQUANT.get(name))[0]
    for scale in (0.0, -1.0):
        e = raises_exact(MemoryError, f"scale must be > 0 ({prefix}_create returned NULL)", getattr(cvt, name), scale)
        assert isinstance(e, ValueError)


def test_refused_adc():
    for kw, reason in (({"bits": 0}, "bits must be 1 to 64"), ({"bits": 65}, "bits must be 1 to 64"),
                       ({"bits": -1}, "bits must be 1 to 64"), ({"dithering": -1}, "dithering must be >= 0")):
        raises_exact(MemoryError, f"{reason} (adc_create returned NULL)", cvt.ADC, **kw)
    with pytest.raises(OverflowError):
        cvt.ADC(bits=2**40)


def test_out_and_destroyed():
    q = cvt.F32ToI16()
    raises_exact(TypeError, OUT_C, q.steps, [1.0], out=np.zeros(1, np.int32))
    raises_exact(TypeError, OUT_C, q.steps, [1.0, 2.0], out=np.zeros(4, np.int16)[::2])
    raises_exact(ValueError, "out length 2 != input length 3", q.steps, [1.0, 2.0, 3.0], out=np.zeros(2, np.int16))
    out = np.zeros(3, np.int16)
    assert q.steps(np.zeros(3, np.float32), out=out) is out
    with pytest.raises(TypeError):
        q.steps(np.zeros(3, np.float64))  # NumPy's safe rule: no float64 -> float32
    assert q.steps(np.zeros((2, 3), np.float32)).shape == (6,)
    raises_exact(TypeError, "set_state expects bytes", q.set_state, bytearray(q.get_state()))
    raises_exact(ValueError, "state blob size mismatch", q.set_state, q.get_state()[:-1])
    with cvt.ADC() as a:
        pass
    assert a.destroy() is None
    for call in (lambda: a.step(0.0), lambda: a.steps("bad"), lambda: a.clipped, a.get_state):
        raises_exact(RuntimeError, "destroyed", call)
    d = cvt.I8ToF32()
    d.destroy()
    raises_exact(RuntimeError, "destroyed", d.reset)
