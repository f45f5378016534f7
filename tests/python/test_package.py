import importlib
import importlib.metadata
import re

import pytest
from conftest import ROOT, installed_mode, run_sombrel, sombrel_binary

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
    if sombrel_binary() is None:
        pytest.skip("no sombrel program built")
    out = run_sombrel("--version", timeout=30)[1].decode()
    assert out == f"sombrel (orvane) {wheel}\n"


MODULES = ("track", "analyzer", "spectral", "measure", "acquire", "wfm", "cvt", "arith", "ber",
           "coding", "telemetry", "source", "detection", "agc", "impairment")


@pytest.mark.parametrize("module", MODULES)
def test_type_objects_are_named_after_their_types(module):
    # Each type's static type object in native/ext/<module>_ext.cpp is <Type>ObjType; the two
    # accumulators and the synthesis engine leave out the "Obj".
    mod = importlib.import_module(f"orvane.{module}")
    plain = {"AccQ15", "AccQ8", "_SynthEngine"}
    want = {f"{n}Type" if n in plain else f"{n}ObjType" for n, o in vars(mod).items() if isinstance(o, type)}
    src = (ROOT / "native" / "ext" / f"{module}_ext.cpp").read_text()
    assert set(re.findall(r"^PyTypeObject (\w+) =", src, re.M)) == want
