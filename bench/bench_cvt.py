"""orvane.cvt converters at 4096 samples and the ADC at 10^6 samples beside NumPy doing the same
conversion: the quantising rule in float32 (clip test, clamp, add 0.49999997 with the sign,
truncate), the dequantising multiply, and the ADC's steps in float64 with the dither drawn from
two random() arrays."""
import numpy as np

from bench_util import compare
from orvane import cvt

rng = np.random.default_rng(7)
N = 4096
x = rng.uniform(-1.1, 1.1, N).astype(np.float32)


def np_f32_to_i16(x, scale=np.float32(32768)):
    e = x * scale
    clipped = bool(np.any((e > 32767) | (e < -32768)))
    v = np.clip(e, np.float32(-32768), np.float32(32767))
    return np.trunc(v + np.copysign(np.float32(0.49999997), v)).astype(np.int16), clipped


q = cvt.F32ToI16()
assert np.array_equal(q.steps(x), np_f32_to_i16(x)[0])
compare(f"F32ToI16.steps, {N} samples", "S", lambda: q.steps(x),
        "numpy float32 rule", lambda: np_f32_to_i16(x), N)
for name, dtype, scale in (("I16ToF32", np.int16, 32768.0), ("I8ToF32", np.int8, 128.0),
                           ("I32ToF32", np.int32, 2147483648.0)):
    info = np.iinfo(dtype)
    c = rng.integers(info.min, info.max, N, dtype=dtype, endpoint=True)
    d = getattr(cvt, name)(scale)
    iscale = np.float32(1) / np.float32(scale)

    def model():
        return c.astype(np.float32) * iscale
    assert d.steps(c).tobytes() == model().tobytes()
    compare(f"{name}.steps, {N} samples", "S", lambda: d.steps(c),
            "numpy astype(float32) * iscale", model, N)

M = 1_000_000
xa = rng.uniform(-0.5, 0.5, M).astype(np.float32)
adc = cvt.ADC(16, 0.0, 0)


def np_adc(x, dither):
    g = x.astype(np.float64) * 32768.0
    if dither:
        g = (rng.random(x.size) - rng.random(x.size)) + g
    clipped = bool(np.any(g > 32767) | np.any(g < -32768))
    r = np.trunc(g + np.copysign(0.49999999999999994, g))
    return np.where(np.isnan(g), -32768, np.clip(r, -32768, 32767)).astype(np.int64), clipped


assert np.array_equal(adc.steps(xa), np_adc(xa, False)[0])
compare(f"ADC(16).steps, {M} samples, no dither", "S", lambda: adc.steps(xa),
        "numpy float64 steps", lambda: np_adc(xa, False), M)
adc_d = cvt.ADC(16, 0.0, 1)
compare(f"ADC(16).steps, {M} samples, TPDF dither", "S", lambda: adc_d.steps(xa),
        "numpy float64, two random() draws", lambda: np_adc(xa, True), M)
