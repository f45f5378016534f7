import importlib.metadata
import subprocess

import pytest
from conftest import sombrel_binary

import orvane


def test_package_imports_from_installed_location():
    # The tests run against the installed wheel, never the source tree.
    assert "site-packages" in orvane.__file__
    assert orvane.__version__


def test_one_version_for_the_wheel_the_package_and_sombrel():
    wheel = importlib.metadata.version("orvane")
    assert orvane.__version__ == wheel == "0.43.1"
    exe = sombrel_binary()
    if exe is None:
        pytest.skip("no sombrel program built")
    out = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=30).stdout
    assert out == f"sombrel (orvane) {wheel}\n"
