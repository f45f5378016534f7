"""orvane: signal processing for sampled radio signals at complex baseband.

The numerical work is done by native extension modules installed as
submodules of this package (``orvane.telemetry``, ``orvane.wfm``, ...).

Refused arguments: a constructor that refuses an argument names it and the
limit it broke, then gives the text the type always gave, for example
"rbw must be finite and > 0 (specan_create returned NULL)" or
"m must be 2, 4 or 8 (MpskReceiver: invalid parameter (need ...))". It raises
orvane.ArgumentError, a class that is both a ValueError (what a refused
argument is) and a MemoryError (what "<core>_create returned NULL" raised
before it named the argument, so callers that catch that keep working). A
plain MemoryError "<core>_create returned NULL" means memory really ran out. A
method whose core refuses says why before its own text ("decim must be 1 to
2**31 - 1 (set_telemetry failed (rc=-4))").

Integer arguments take Python ints and NumPy's integer scalars alike. A count,
size, index or limit refuses a negative value, or one wider than the core
takes, with orvane.ArgumentError naming it ("navg must not be negative, got
-1"); a seed, feedback mask, phase word or code is a bit pattern, taken modulo
2**64 (2**32 for a 32-bit phase). Limits that the type docstrings leave out:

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


class ArgumentError(ValueError, MemoryError):
    """An argument outside what a call takes. The message names the argument and the limit
    it broke, then, for a constructor, the text the type gives for a refusal. Both a
    ValueError and, for callers that catch what such a constructor raised before it named
    the argument ("<core>_create returned NULL"), a MemoryError; memory that really ran out
    raises a plain MemoryError."""

