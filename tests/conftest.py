"""Shared by the Python and command-line tests."""
import os
import pathlib
import shutil
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]


def sombrel_binary():
    """The sombrel program installed beside this interpreter (or on PATH), else
    the one in the native build tree; None when neither exists."""
    found = shutil.which("sombrel", path=os.path.dirname(sys.executable) + os.pathsep +
                         os.environ.get("PATH", ""))
    if found:
        return found
    local = ROOT / "build" / "native" / "sombrel"
    return str(local) if local.exists() else None
