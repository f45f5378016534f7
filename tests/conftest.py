"""Shared by the Python and command-line tests."""
import inspect
import os
import pathlib
import shutil
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]

# OV_BUILD_TREE=build/native runs the Python and command-line tests against a CMake build tree
# (its python/ package, its sombrel and its test-only modules) instead of the installed wheel.
BUILD_TREE = os.environ.get("OV_BUILD_TREE")
if BUILD_TREE:
    BUILD_TREE = pathlib.Path(BUILD_TREE).resolve()
    if not (BUILD_TREE / "python" / "orvane" / "__init__.py").exists():
        raise RuntimeError(f"OV_BUILD_TREE={BUILD_TREE} holds no built package (python/orvane)")
    sys.path.insert(0, str(BUILD_TREE / "python"))
    os.environ.setdefault("OV_TEST_EXT_DIR", str(BUILD_TREE / "python_test"))


def installed_mode():
    """True when the tests run against the installed wheel, False in build-tree mode."""
    return not BUILD_TREE


NEW_TYPE_HINT = ("\"Where a new type goes\" in native/ext/ov_ext.h says where a new type's binding goes and "
                 "which other tests list it.")


def check_names(found, listed, listing, ordered=True, hint=NEW_TYPE_HINT):
    """Checks the names a module (or a table) holds, `found`, against the test's own list of the
    documented ones, `listed`, named `listing` in the calling test. On a difference the test fails
    with what to change in that list and where: each name to add (after which one), each name
    the module lacks, or the order the module has; then `hint`. ordered=False compares the
    names as sets."""
    found, listed = list(found), list(listed)
    if found == listed or not ordered and sorted(found, key=repr) == sorted(listed, key=repr):
        return
    call = inspect.stack()[1]
    path = pathlib.Path(call.filename)
    where = f"{path.relative_to(ROOT) if path.is_relative_to(ROOT) else path}:{call.lineno}"
    lines = [f"{listing} (checked at {where}) is not what the module holds:"]
    for i, name in enumerate(found):
        if name not in listed:
            after = next((p for p in reversed(found[:i]) if p in listed), None)
            place = "" if not ordered else f" after {after!r}" if after is not None else " first"
            lines.append(f"  add {name!r} to {listing}{place}")
    for name in listed:
        if name not in found:
            lines.append(f"  {name!r} is in {listing} but not in the module: a binding is missing, or "
                         f"take it out of {listing}")
    if len(lines) == 1:
        lines.append(f"  put {listing} in the module's order: {found!r}")
    lines.append(hint)
    pytest.fail("\n".join(lines), pytrace=False)


def sombrel_binary():
    """The sombrel program of the build tree in build-tree mode; otherwise the one installed
    beside this interpreter (or on PATH), else the one in the native build tree; None when
    none exists."""
    if BUILD_TREE:
        local = BUILD_TREE / "sombrel"
        return str(local) if local.exists() else None
    found = shutil.which("sombrel", path=os.path.dirname(sys.executable) + os.pathsep +
                         os.environ.get("PATH", ""))
    if found:
        return found
    local = ROOT / "build" / "native" / "sombrel"
    return str(local) if local.exists() else None


def call_beside_destroy(obj, call):
    """Runs call() on another thread and, 20 ms into it, tries obj.destroy() from this one, which
    keeps taking time stamps meanwhile. Returns (result, longest gap between stamps, the call's
    duration, the RuntimeError text of the refused destroy or False if it was not refused): a call
    that releases the interpreter lock leaves gaps far shorter than itself, and one that keeps its
    object busy refuses the destroy."""
    go, done = threading.Event(), threading.Event()
    span, result = [], []

    def work():
        go.wait()
        try:
            t0 = time.perf_counter()
            result.append(call())
            span.append(time.perf_counter() - t0)
        finally:
            done.set()

    th = threading.Thread(target=work)
    th.start()
    stamps = [time.perf_counter()]
    go.set()
    refused = None
    while not done.is_set():
        stamps.append(time.perf_counter())
        if refused is None and stamps[-1] - stamps[0] > 0.02:
            try:
                obj.destroy()
                refused = False
            except RuntimeError as e:
                refused = str(e)
    stamps.append(time.perf_counter())
    th.join()
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    return result[0], max(gaps), span[0], refused
