"""orvane.arith kernels and AccQ15.madd beside the NumPy int32/int64 model of the same rule
(widen, operate, np.clip, narrow), at 4096 and 16 Mi elements."""
import numpy as np

from bench_util import compare
from orvane import arith

rng = np.random.default_rng(5)


def models(a, b, a8, b8, w):
    return {
        "add_q15": (lambda: arith.add_q15(a, b),
                    lambda: np.clip(a.astype(np.int32) + b, -32768, 32767).astype(np.int16)),
        "mul_q15": (lambda: arith.mul_q15(a, b),
                    lambda: np.clip((a.astype(np.int32) * b + 16384) >> 15, -32768, 32767).astype(np.int16)),
        "dot_q15": (lambda: arith.dot_q15(a, b), lambda: int(np.dot(a.astype(np.int64), b.astype(np.int64)))),
        "shr_q15 by 3": (lambda: arith.shr_q15(a, 3), lambda: ((a.astype(np.int32) + 4) >> 3).astype(np.int16)),
        "add_q8": (lambda: arith.add_q8(a8, b8),
                   lambda: np.clip(a8.astype(np.int32) + b8, -128, 127).astype(np.int8)),
        "mul_q8": (lambda: arith.mul_q8(a8, b8),
                   lambda: np.clip((a8.astype(np.int32) * b8 + 64) >> 7, -128, 127).astype(np.int8)),
        "shr_i64 by 15": (lambda: arith.shr_i64(w, 15), lambda: (w + (1 << 14)) >> 15),
    }


for n in (4096, 16 << 20):
    a = rng.integers(-32768, 32768, n, dtype=np.int16)
    b = rng.integers(-32768, 32768, n, dtype=np.int16)
    a8 = rng.integers(-128, 128, n, dtype=np.int8)
    b8 = rng.integers(-128, 128, n, dtype=np.int8)
    w = rng.integers(-2**40, 2**40, n, dtype=np.int64)
    for name, (ours, model) in models(a, b, a8, b8, w).items():
        r_ours, r_np = ours(), model()
        assert (r_ours == r_np) if np.isscalar(r_np) else np.array_equal(r_ours, r_np), name
        compare(f"arith.{name}, {n} elements", "el", ours,
                "numpy int32/int64 model", model, n)
    acc = arith.AccQ15()
    box = [0]

    def np_madd():
        box[0] += int(np.dot(a.astype(np.int64), b.astype(np.int64)))
    compare(f"AccQ15.madd, {n} elements", "el", lambda: acc.madd(a, b),
            "numpy int64 dot", np_madd, n)
