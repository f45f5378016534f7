"""sombrel rendering beside a NumPy/SciPy script that produces the same
signal: a tone converted to ci16, and PN-BPSK with RRC pulses (sps 4, span 8,
roll-off 0.35) plus AWGN as cf32 written to a file in /dev/shm.

Both sides render the same full N and both are timed as whole processes
(interpreter start-up and imports included for the script, as sombrel's own
start-up is), alternately; the script's filter runs in float32 and carries
its state from chunk to chunk. The in-process figure beside it times the same
work without process start-up: the script's render function, and the
orvane.wfm engine behind sombrel from Python."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy import signal

from bench_util import compare_runs

here = os.path.dirname(os.path.abspath(__file__))
exe = shutil.which("sombrel", path=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")) \
    or os.path.join(here, "..", "build", "bench", "sombrel")
shm = "/dev/shm" if os.path.isdir("/dev/shm") else tempfile.gettempdir()

CHUNK = 1 << 20


def numpy_tone_ci16(n, f):
    for start in range(0, n, CHUNK):
        k = np.arange(start, min(n, start + CHUNK), dtype=np.float64)
        x = np.exp(2j * np.pi * 0.01 * k).astype(np.complex64)
        iq = x.view(np.float32)
        out = np.where(iq > 1.0, 32767, np.trunc(np.maximum(iq, -1.0).astype(np.float64) * 32767))
        out.astype("<i2").tofile(f)


def rrc_taps(sps, span, beta):
    t = (np.arange(2 * sps * span + 1) - sps * span) / sps
    h = np.empty_like(t)
    for i, ti in enumerate(t):
        if abs(ti) < 1e-9:
            h[i] = 1 + beta * (4 / np.pi - 1)
        elif abs(abs(ti) - 0.25 / beta) < 1e-9:
            h[i] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta))
                                        + (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
        else:
            h[i] = (np.sin(np.pi * ti * (1 - beta)) + 4 * beta * ti * np.cos(np.pi * ti * (1 + beta))) / (
                (1 - (4 * beta * ti) ** 2) * np.pi * ti)
    return h / np.sqrt(np.sum(h * h)) * np.sqrt(sps)


SPS, SPAN = 4, 8
TAPS32 = rrc_taps(SPS, SPAN, 0.35).astype(np.float32)
HIST = 2 * SPAN  # symbols a new output still depends on


def numpy_bpsk_rrc_awgn(n, f):
    """float32 throughout; the filter continues across chunks (the last HIST
    symbols are fed again, and their outputs are already written)."""
    rng = np.random.default_rng(1)
    amp = np.float32(np.sqrt(10 ** (-(10 - 10 * np.log10(SPS)) / 10) / 2))
    hist = np.zeros(HIST, np.float32)
    done = 0
    while done < n:
        m = min(CHUNK, n - done)  # CHUNK is a multiple of SPS
        syms = (1 - 2 * rng.integers(0, 2, (m + SPS - 1) // SPS, dtype=np.int8)).astype(np.float32)
        x = np.concatenate((hist, syms))
        y = signal.upfirdn(TAPS32, x, up=SPS)[HIST * SPS:HIST * SPS + m]
        hist = x[-HIST:]
        noise = rng.standard_normal(2 * m, dtype=np.float32).view(np.complex64) * amp
        (y.astype(np.complex64) + noise).tofile(f)
        done += m


def orvane_bpsk_rrc_awgn(n, f):
    from orvane import wfm
    e = wfm._SynthEngine("bpsk", fs=1e6, snr=10.0, sps=SPS, seed=1)
    e.set_rrc(wfm.rrc_taps(0.35, SPS, SPAN))
    for start in range(0, n, CHUNK):
        e.steps(min(CHUNK, n - start)).tofile(f)


def whole_process(argv):
    t0 = time.perf_counter()
    subprocess.run(argv, check=True)
    return time.perf_counter() - t0


def in_process(fn, n, path):
    t0 = time.perf_counter()
    with open(path, "wb") as f:
        fn(n, f)
    return time.perf_counter() - t0


def run(what, peer, sombrel_args, fn_name, n, ours_fn=None):
    out = os.path.join(shm, f"bench_sombrel_{os.getpid()}.out")
    script = [sys.executable, "-c",
              f"import sys; sys.path.insert(0, {here!r}); import bench_sombrel as b; "
              f"f = open({out!r}, 'wb'); b.{fn_name}({n}, f); f.close()"]
    try:
        compare_runs(f"{what} (process)", "S",
                     lambda: n / whole_process([exe, *sombrel_args, "--count", str(n), "-o", out]),
                     f"{peer} (process)", lambda: n / whole_process(script), rounds=3)
        if ours_fn is not None:
            compare_runs(f"{what} (in-process)", "S", lambda: n / in_process(ours_fn, n, out),
                         f"{peer} (in-process)", lambda: n / in_process(globals()[fn_name], n, out), rounds=3)
    finally:
        if os.path.exists(out):
            os.unlink(out)


if __name__ == "__main__":
    run("sombrel tone -> ci16", "numpy exp + int16 tofile",
        ["--type", "tone", "--freq", "0.01", "--sample-type", "ci16"], "numpy_tone_ci16", 1 << 24)
    run("sombrel bpsk rrc sps4 span8 + awgn -> cf32", "scipy upfirdn f32 + numpy noise",
        ["--type", "bpsk", "--sps", "4", "--pulse", "rrc", "--snr", "10"], "numpy_bpsk_rrc_awgn", 1 << 24,
        ours_fn=orvane_bpsk_rrc_awgn)
