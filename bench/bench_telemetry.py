"""Fixed cost of binding calls, measured on the telemetry module, beside NumPy's own fixed costs:
one emit against a one-element ufunc call with out=, an empty read() (record array allocated and
shrunk) against creating the same empty record array, and a memory capture draining at block
boundaries against the same emits with no capture."""
import numpy as np

from bench_util import compare
from orvane.telemetry import MemoryCapture, Telemetry

CALLS = 256
t = Telemetry(1 << 16)
pid = t.probe("bench.x")
one = np.zeros(1, np.float64)
one_out = np.zeros(1, np.float64)


def emits():
    for _ in range(CALLS):
        t.emit(pid, 0.5)
    t.read()


def ufunc_calls():
    for _ in range(CALLS):
        np.negative(one, out=one_out)


compare("Telemetry.emit from Python", "call", emits, "numpy ufunc, 1 element, out=", ufunc_calls, CALLS)

record = np.dtype([("n", "<u8"), ("value", "<f4"), ("probe", "<u2"), ("flags", "<u2")])


def empty_reads():
    for _ in range(CALLS):
        t.read()


def empty_arrays():
    for _ in range(CALLS):
        np.empty(0, record)


compare("Telemetry.read, empty ring", "call", empty_reads, "numpy empty record array", empty_arrays, CALLS)

BLOCKS, SAMPLES = 64, 64
cap_ctx = Telemetry(1)
cid = cap_ctx.probe("c")


def run(with_capture):
    cap = MemoryCapture(cap_ctx, SAMPLES, None) if with_capture else None
    for b in range(BLOCKS):
        cap_ctx.set_now(b * SAMPLES)
        for _ in range(SAMPLES):
            cap_ctx.emit(cid, 1.0)
    if cap is not None:
        cap.close()
        cap.destroy()
    else:
        cap_ctx.read()


compare("emits with a MemoryCapture draining", "rec", lambda: run(True), "same emits, no capture",
        lambda: run(False), BLOCKS * SAMPLES)
