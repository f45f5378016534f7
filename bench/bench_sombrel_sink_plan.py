"""The stream sink's conversion and the render plan beside NumPy doing the same work:
 - cf32 to ci16 with a gain in the writer's rule (peak, clip count, full scale above 1,
   otherwise max(v, -1) x 32767 truncated), 4096-sample blocks;
 - a render of two tones with their noise floor (2^20 samples): NumPy sums the two
   cached arrays with their gains and adds default_rng() noise at the floor.
Our figures come from runs of the native benchmark (--conversion, --render),
alternating with NumPy's."""
import os
import subprocess
import sys

import numpy as np

from bench_util import compare_runs, rate

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXE = next((p for p in (os.path.join(ROOT, d, "bench_sombrel_sink_plan")
                        for d in ("build/bench/bench", "build/native/bench")) if os.path.exists(p)), None)
if EXE is None:
    print("bench_sombrel_sink_plan: native benchmark not built", file=sys.stderr)
    sys.exit(0)


def ours(flag):
    return float(subprocess.run([EXE, flag], check=True, capture_output=True, text=True).stdout)


N = 4096
i = np.arange(N, dtype=np.float32)
x = (1.2 * np.exp(1j * 0.0123 * i)).astype(np.complex64)
g = np.float32(0.7)


def numpy_ci16():
    f = x.view(np.float32) * g
    a = np.abs(f)
    a.max()
    np.count_nonzero(a > 1)
    q = np.where(f > 1, 32767.0, np.trunc(np.maximum(f, np.float32(-1)).astype(np.float64) * 32767.0))
    return q.astype(np.int16)


compare_runs("sink conversion cf32 -> ci16, gain, 4096-S blocks", "S", lambda: ours("--conversion"),
             "NumPy, the same rule", lambda: rate(numpy_ci16, N))

M = 1 << 20
n = np.arange(M)
a0 = np.exp(2j * np.pi * 0.01 * n).astype(np.complex64)
a1 = np.exp(2j * np.pi * 0.1 * n).astype(np.complex64)
g0, g1 = np.float32(1.0), np.float32(10 ** (-10 / 20))
p = np.float32(10 ** (-20 / 20) / np.sqrt(2))
rng = np.random.default_rng()


def numpy_render():
    noise = rng.standard_normal(2 * M, dtype=np.float32).view(np.complex64)
    return a0 * g0 + a1 * g1 + noise * p


compare_runs("plan render, two tones + noise floor, 2^20 S", "S", lambda: ours("--render"),
             "NumPy sum + default_rng() noise", lambda: rate(numpy_render, M))
