"""orvane: signal processing for sampled radio signals at complex baseband.

The numerical work is done by native extension modules installed as
submodules of this package (``orvane.telemetry``, ``orvane.wfm``, ...).
"""

from importlib.metadata import PackageNotFoundError as _NotFound
from importlib.metadata import version as _version

try:
    __version__ = _version("orvane")  # the wheel's, which is the CMake project's
except _NotFound:  # a source tree that was never installed
    __version__ = "unknown"
