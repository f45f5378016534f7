"""NCO steppers at 65536 samples a call beside NumPy computing the same words and flags in uint64
arithmetic (the phase ramp, the scaled map (ph * nmax) >> 32 and the wrap flag ph_next < ph)."""
import numpy as np

from bench_util import compare
from orvane import source

N = 65536
F, NMAX = 0.0123456, 1000
MASK = np.uint64(0xFFFFFFFF)


class NumpyNco:
    def __init__(self, f, nmax):
        self.inc = np.uint64(int((f - np.floor(f)) * 2 ** 32))
        self.nmax = np.uint64(nmax)
        self.phase = np.uint64(0)
        self.ramp = np.arange(N + 1, dtype=np.uint64)

    def _phases(self):
        ph = (self.phase + self.inc * self.ramp) & MASK
        self.phase = ph[-1]
        return ph

    def steps_u32(self):
        return self._phases()[:-1].astype(np.uint32)

    def steps_u32_scaled(self):
        return ((self._phases()[:-1] * self.nmax) >> np.uint64(32)).astype(np.uint32)

    def steps_u32_ovf(self):
        ph = self._phases()
        return ph[:-1].astype(np.uint32), (ph[1:] < ph[:-1]).astype(np.uint8)


ref, nco = NumpyNco(F, NMAX), source.NCO(F, NMAX)
assert np.array_equal(ref.steps_u32(), nco.steps_u32(N))
assert np.array_equal(ref.steps_u32_scaled(), nco.steps_u32_scaled(N))
a, b = ref.steps_u32_ovf(), nco.steps_u32_ovf(N)
assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])

out = np.empty(N, np.uint32)
for name in ("steps_u32", "steps_u32_scaled"):
    compare(f"NCO.{name}, {N} per call", "S", lambda: getattr(nco, name)(N, out=out), "numpy uint64 model",
            getattr(ref, name), N)
compare(f"NCO.steps_u32_ovf, {N} per call", "S", lambda: nco.steps_u32_ovf(N), "numpy uint64 model",
        ref.steps_u32_ovf, N)
