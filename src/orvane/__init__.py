"""orvane: signal processing for sampled radio signals at complex baseband.

The numerical work is done by native extension modules installed as
submodules of this package (``orvane.telemetry``, ``orvane.wfm``, ...).
"""

__version__ = "0.1.0"
