"""Fixed cost of binding calls before and after the bindings became rows: Telemetry.emit, the
det_pd module function (positional and by keyword) and LockDet.step, each against the same call
on the modules as they were bound by hand, measured side by side in one run.

The hand-bound modules are those of commit 69ca3de. Build them once and point OV_BENCH_BASELINE at
them (without it only this build's figures are printed):

    git archive 69ca3de | tar -x -C /tmp/ov-base
    cmake -S /tmp/ov-base -B /tmp/ov-base/build -G Ninja -DPython_EXECUTABLE=$(which python) \\
          -DOV_BUILD_TESTS=OFF -DOV_BUILD_SOMBREL=OFF
    cmake --build /tmp/ov-base/build --target ext_detection ext_telemetry
    OV_BENCH_BASELINE=/tmp/ov-base/build/python/orvane python bench_binding.py
"""
import glob
import importlib.machinery
import importlib.util
import os

from bench_util import compare, rate
from orvane import detection, telemetry

CALLS = 256


def load_baseline(name):
    base = os.environ.get("OV_BENCH_BASELINE")
    if not base:
        return None
    paths = glob.glob(os.path.join(base, f"{name}.*.so"))
    if not paths:
        raise SystemExit(f"no {name} module in {base}")
    # The init function is PyInit_<last name component>: a distinct package name keeps both
    # builds importable side by side.
    loader = importlib.machinery.ExtensionFileLoader(f"ov_baseline.{name}", paths[0])
    spec = importlib.util.spec_from_file_location(f"ov_baseline.{name}", paths[0], loader=loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def workloads(det, tlm):
    t = tlm.Telemetry(1 << 16)
    pid = t.probe("bench.x")
    ld = det.LockDet(1.0, 0.5, 2, 2)
    pd = det.det_pd

    def emits():
        for _ in range(CALLS):
            t.emit(pid, 0.5)
        t.read()

    def pd_positional():
        for _ in range(CALLS):
            pd(1.5, 16, 3.0)

    def pd_keywords():
        for _ in range(CALLS):
            pd(snr=1.5, dwell=16, threshold=3.0)

    def steps():
        for _ in range(CALLS):
            ld.step(0.75)

    return [("Telemetry.emit from Python", emits), ("det_pd(snr, dwell, threshold)", pd_positional),
            ("det_pd by keyword", pd_keywords), ("LockDet.step", steps)]


after = workloads(detection, telemetry)
old_det, old_tlm = load_baseline("detection"), load_baseline("telemetry")
before = workloads(old_det, old_tlm) if old_det else None
for i, (what, fn) in enumerate(after):
    if before is None:
        print(f"{what:<44} {rate(fn, CALLS):10.3g} call/s (set OV_BENCH_BASELINE for the comparison)")
        continue
    compare(what, "call", fn, "same call, hand-bound (69ca3de)", before[i][1], CALLS)
