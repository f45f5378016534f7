"""Shared by the Python and command-line tests."""
import functools
import importlib
import inspect
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time
import tracemalloc

import numpy as np
import pytest

from nats_server import NatsServer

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


# The test-only extension modules (toy cores and C-API drivers built with the native tests, never
# installed).
TEST_EXT_DIR = os.environ.get("OV_TEST_EXT_DIR") or str(ROOT / "build" / "native" / "python_test")


def load_test_ext(name):
    """Imports the test-only module `name` from TEST_EXT_DIR: scripts/build makes them, so a
    missing one is a failure, not a skip."""
    if TEST_EXT_DIR not in sys.path:
        sys.path.insert(0, TEST_EXT_DIR)
    return importlib.import_module(name)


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


def raises_exact(exc, text, fn, *args, **kwargs):
    """fn(*args, **kwargs) must raise `exc` (or a subclass of it) whose message is exactly `text`;
    returns the exception. A KeyError's message is its argument (its str() adds quotes)."""
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    e = info.value
    got = (e.args[0] if e.args else "") if isinstance(e, KeyError) else str(e)
    assert got == text, got
    return e


def full_name(cls):
    """A type's name as its module reports it: "module.Qualified"."""
    return f"{cls.__module__}.{cls.__qualname__}"


def gaussian(n, dtype=np.complex64, seed=1):
    """n standard normal samples from default_rng(seed) as `dtype`; a complex one draws all n
    real parts, then all n imaginary parts (each of unit variance)."""
    g = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "c":
        return (g.standard_normal(n) + 1j * g.standard_normal(n)).astype(dtype)
    return g.standard_normal(n).astype(dtype)


def rrc_reference(t, beta):
    """The textbook root-raised-cosine response (unit symbol period), limits taken apart."""
    t = np.asarray(t, float)
    out = np.empty_like(t)
    for i, x in enumerate(t):
        if abs(x) < 1e-9:
            out[i] = 1 - beta + 4 * beta / np.pi
        elif beta > 0 and abs(abs(x) - 1 / (4 * beta)) < 1e-9:
            out[i] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta)) +
                                          (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
        else:
            out[i] = ((np.sin(np.pi * x * (1 - beta)) + 4 * beta * x * np.cos(np.pi * x * (1 + beta)))
                      / (np.pi * x * (1 - (4 * beta * x) ** 2)))
    return out


def check_no_growth(round_, watched, rounds):
    """Runs round_() once to settle caches, then `rounds` more times: the reference counts of the
    objects in `watched` must be as they were after the first, and the memory Python allocated
    meanwhile must grow by less than 64 KiB (a leak per call would grow it by rounds times its
    size)."""
    round_()
    before = [sys.getrefcount(o) for o in watched]
    tracemalloc.start()
    round_()
    base, _ = tracemalloc.get_traced_memory()
    for _ in range(rounds):
        round_()
    grown, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert [sys.getrefcount(o) for o in watched] == before
    assert grown - base < 64 * 1024


@functools.cache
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


def sombrel_or_skip():
    """The sombrel program (see sombrel_binary); skips the calling module when none is built."""
    found = sombrel_binary()
    if found is None:
        pytest.skip("sombrel is not built", allow_module_level=True)
    return found


def run_sombrel(*args, cwd=None, timeout=60, stdout=subprocess.PIPE):
    """Runs sombrel with `args` (each made a string) and returns (exit code, standard output as
    bytes, standard error as text); `stdout` may name a file to write to instead."""
    p = subprocess.run([sombrel_binary(), *map(str, args)], stdout=stdout, stderr=subprocess.PIPE,
                       timeout=timeout, cwd=cwd)
    return p.returncode, p.stdout, p.stderr.decode()


# A maximum payload small enough that the stream splits every frame of a few thousand samples into
# fragments.
SMALL_PAYLOAD = 8192


@pytest.fixture(scope="module")
def srv():
    """A private nats-server with JetStream, shared by the tests of a module."""
    with NatsServer() as s:
        yield s


@pytest.fixture(scope="module")
def small():
    """A private nats-server whose maximum payload is SMALL_PAYLOAD, shared by the tests of a module."""
    with NatsServer(max_payload=SMALL_PAYLOAD) as s:
        yield s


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
