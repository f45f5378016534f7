import importlib.metadata
import re
import subprocess

import pytest
from conftest import ROOT, installed_mode, sombrel_binary

import orvane


@pytest.mark.skipif(not installed_mode(), reason="build-tree mode")
def test_package_imports_from_installed_location():
    # The tests run against the installed wheel, never the source tree.
    assert "site-packages" in orvane.__file__
    assert orvane.__version__


def test_one_version_for_the_wheel_the_package_and_sombrel():
    if installed_mode():
        wheel = importlib.metadata.version("orvane")
        assert orvane.__version__ == wheel == "0.43.1"
    else:
        wheel = re.search(r"project\(orvane VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text())[1]
    exe = sombrel_binary()
    if exe is None:
        pytest.skip("no sombrel program built")
    out = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=30).stdout
    assert out == f"sombrel (orvane) {wheel}\n"
