"""awgn_generate beside NumPy's default_rng().standard_normal filling the same
number of complex64 samples."""
import os
import subprocess

import numpy as np

from bench_util import compare_runs, rate

N = 4096
here = os.path.dirname(os.path.abspath(__file__))
exe = os.path.join(here, "..", "build", "bench", "bench", "bench_lo_awgn")

rng = np.random.default_rng(1)
out = np.empty(2 * N, dtype=np.float32)


def numpy_fill():
    rng.standard_normal(out=out, dtype=np.float32)


compare_runs("awgn_generate (cf32, 4096 blocks)", "S",
             lambda: float(subprocess.check_output([exe, "--awgn-rate"], text=True)),
             "numpy standard_normal float32", lambda: rate(numpy_fill, N))
