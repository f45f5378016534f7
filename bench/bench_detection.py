"""SyncFinder.find over a long hard-bit stream beside NumPy doing the same search: the +-1
correlation of every window with the marker (np.correlate), the distance d = (N - c) / 2, and the
first offset with min(d, N - d) <= max_errors. The marker sits at the end, so both scan everything."""
import numpy as np

from bench_util import compare
from orvane import detection

rng = np.random.default_rng(3)


def numpy_find(stream_pm, marker_pm, nbits, max_errors):
    c = np.correlate(stream_pm, marker_pm, mode="valid")
    d = (nbits - c) // 2
    hits = np.flatnonzero(np.minimum(d, nbits - d) <= max_errors)
    return int(hits[0]) if hits.size else -1


for nbits, n in ((32, 1 << 22), (64, 1 << 22), (1024, 1 << 18)):
    marker = rng.integers(0, 2, nbits, dtype=np.uint8)
    bits = rng.integers(0, 2, n, dtype=np.uint8)
    bits[-nbits:] = marker
    sf = detection.SyncFinder(marker)
    stream_pm = 1 - 2 * bits.astype(np.int32)
    marker_pm = 1 - 2 * marker.astype(np.int32)
    e = 0
    hit = sf.find(bits, e)
    assert hit.found and hit.offset == numpy_find(stream_pm, marker_pm, nbits, e) == n - nbits
    compare(f"SyncFinder.find, {nbits}-bit marker", "bit", lambda: sf.find(bits, e),
            "numpy correlate + first min(d,N-d)<=e", lambda: numpy_find(stream_pm, marker_pm, nbits, e), n)
