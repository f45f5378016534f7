"""orvane: signal processing for sampled radio signals at complex baseband.

The numerical work is done by native extension modules installed as
submodules of this package (``orvane.telemetry``, ``orvane.wfm``, ...).

Refused constructor arguments: in most modules a constructor whose core
refuses an argument raises MemoryError "<core>_create returned NULL" (for
example "carrier_nda_create returned NULL"), the exception that memory running
out raises; read it as "an argument is outside what the type takes, or memory
ran out". It stays MemoryError because callers rely on it. Some types name the
argument in a ValueError instead (track's receivers, RateSync and LoopFilter,
the coding codes, the ber meters, detection.SyncFinder, wfm.Frame). Limits
that the type docstrings leave out:

- track.CarrierNda: sps a multiple of n (4 by default) and at most 64 * n, so
  sps >= 4 at the default n; m 2, 4 or 8.
- coding.ReedSolomon: an even nroots (2 to 64); its ValueError lists the rest.
- cvt.ADC: bits 1 to 64 and dithering >= 0; dbfs sets the input level that
  reaches full scale and dithering adds triangular dither (the cvt module's
  docstring says how). The cvt converters: scale > 0.
- wfm.PN: a non-zero seed and a length of 1 to 64.
"""

from importlib.metadata import PackageNotFoundError as _NotFound
from importlib.metadata import version as _version

try:
    __version__ = _version("orvane")  # the wheel's, which is the CMake project's
except _NotFound:  # a source tree that was never installed
    __version__ = "unknown"
