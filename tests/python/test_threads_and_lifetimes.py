"""Telemetry lifetimes and calls beside a running call: no sequence of calls, from any number of
threads, may crash the process.

- Ending a Telemetry (destroy(), __exit__, a new __init__) detaches every object still attached to
  it; each keeps working and may attach again. Every instrumented type is found in the modules
  (whatever has set_telemetry) and driven in a subprocess, so a crash fails its case, not the run.
- While a call that released the interpreter lock runs on an object, another thread's calls that
  read or write more than one field of it are refused with "<what> refused: a call on this <Type>
  is still running"; scalar property reads stay allowed. The calls that release the lock are found
  from their docstrings and must all be in RELEASING.
- A Telemetry's context has one writer thread at a time.
"""
import gc
import importlib
import inspect
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from conftest import check_names, gaussian
from orvane import analyzer, detection, impairment, measure, telemetry, track, wfm

MODULES = ("track", "analyzer", "spectral", "measure", "acquire", "wfm", "cvt", "arith", "ber",
           "coding", "telemetry", "source", "detection", "agc", "impairment")

# Values for the constructor arguments that have no default, by parameter name.
REQUIRED_ARGS = {
    "code": [0, 1, 1, 0, 1, 0, 0, 1] * 16,
    "sample_rate_hz": 1e6,
    "symbol_rate_hz": 1e5,
    "fs": 1e6,
    "span": 1e5,
    "rbw": 1e3,
    "marker": [1, 0, 1, 1, 0, 0, 1, 0] * 4,
}
FRAME_FIELDS = ([1, 0] * 8, [1, 1, 1, 0, 0, 1, 0, 1], [0, 1, 1, 0] * 64)


def all_types():
    for m in MODULES:
        mod = importlib.import_module(f"orvane.{m}")
        for name, obj in sorted(vars(mod).items()):
            if isinstance(obj, type):
                yield m, name, obj


def make(cls):
    """An instance with every required constructor argument filled from REQUIRED_ARGS."""
    return cls(**{p.name: REQUIRED_ARGS[p.name] for p in inspect.signature(cls).parameters.values()
                  if p.default is p.empty})


def block_of(obj, method, n):
    """n samples of the dtype `method` takes (complex64, else float32)."""
    for dtype in (np.complex64, np.float32):
        try:
            getattr(obj, method)(np.zeros(16, dtype))
        except TypeError:
            continue
        return gaussian(n, dtype)
    raise AssertionError(f"{type(obj).__name__}.{method} takes neither complex64 nor float32")


INSTRUMENTED = [(m, name) for m, name, cls in all_types() if hasattr(cls, "set_telemetry")]


def test_the_instrumented_types_are_found():
    known = {("agc", "AGC")} | {("track", n) for n in ("Costas", "CarrierNda", "SymbolSync", "RateSync", "Dll",
                                                       "MpskReceiver", "MpskReceiverR", "BpskReceiver")}
    assert known <= set(INSTRUMENTED)


# ---- ending a Telemetry detaches what is attached ----------------------------------------------

def run_ending(module, name, ending):
    """Attach, run, end the Telemetry, run again; the object must keep working, emit nothing into a
    context it no longer belongs to, and attach again. Prints OK at the end."""
    obj = make(getattr(importlib.import_module(f"orvane.{module}"), name))
    x = block_of(obj, "steps", 4096)

    def run():
        for _ in range(30):
            obj.steps(x)

    if ending == "with":
        with telemetry.Telemetry() as t:
            obj.set_telemetry(t, "p", 1)
            run()
            assert t.stats().emitted > 0
    else:
        t = telemetry.Telemetry()
        obj.set_telemetry(t, "p", 1)
        run()
        assert t.stats().emitted > 0
        getattr(t, ending)()
    run()
    if ending == "__init__":
        # The fresh context behind the same Telemetry is not the one the object was attached to.
        assert t.probe_count == 0 and t.avail == 0
    else:
        with pytest.raises(RuntimeError, match="destroyed"):
            t.read()
    again = telemetry.Telemetry()
    obj.set_telemetry(again, "q", 1)
    run()
    assert again.stats().emitted > 0 and all(k.startswith("q.") for k in again.probe_names)
    print("OK")


def in_subprocess(call):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__)] + sys.path))
    code = f"import {__name__.rpartition('.')[2]} as T; T.{call}"
    return subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("module, name", INSTRUMENTED)
def test_ending_the_telemetry_detaches_the_object(module, name):
    endings = ("with", "destroy", "__init__")
    procs = {e: in_subprocess(f"run_ending({module!r}, {name!r}, {e!r})") for e in endings}
    for ending, p in procs.items():
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0 and out.strip() == "OK", f"{name} / {ending}: exit {p.returncode}\n{err}"


@pytest.mark.parametrize("end", ["destroy", "__init__"])
def test_a_capsule_of_an_ended_context_is_refused(end):
    t = telemetry.Telemetry(1)
    t.probe("x")
    cap = t._capsule
    getattr(t, end)()
    c = track.Costas()
    text = "tlm: this capsule's telemetry context has been released"
    with pytest.raises(RuntimeError, match=text):
        c.set_telemetry(cap, "c")
    with pytest.raises(RuntimeError, match=text):
        telemetry.MemoryCapture(cap, 8, None)
    c.steps(gaussian(64, np.complex64))  # nothing was attached


LEAVINGS = {
    "detach": lambda o, t2: o.set_telemetry(None, ""),
    "switch": lambda o, t2: o.set_telemetry(t2, "o"),
    "reinit": lambda o, t2: (o.__init__(tsamps=1), o.set_telemetry(t2, "o")),
    "destroy": lambda o, t2: o.destroy(),
}


@pytest.mark.parametrize("how", [*LEAVINGS, "collected"])
def test_an_object_that_leaves_is_off_the_telemetry(how):
    t, t2 = telemetry.Telemetry(1), telemetry.Telemetry()
    base = sys.getrefcount(t)
    o = track.Costas(tsamps=1)
    o.set_telemetry(t, "o")
    assert sys.getrefcount(t) == base + 1
    if how == "collected":
        del o
        gc.collect()
    else:
        LEAVINGS[how](o, t2)
    assert sys.getrefcount(t) == base
    t.destroy()  # must neither touch a freed object nor detach one that went elsewhere
    if how in ("switch", "reinit"):
        o.steps(cf32(4096))
        assert t2.stats().emitted > 0


def test_a_telemetry_that_dies_first_detaches_its_objects():
    # Attached through an object that does not keep the Telemetry alive.
    class Holder:
        def __init__(self, t):
            self.t = t

        @property
        def _capsule(self):
            return self.t._capsule

    h = Holder(telemetry.Telemetry(1))
    c = track.Costas(tsamps=1)
    c.set_telemetry(h, "c")
    del h.t
    gc.collect()
    c.steps(gaussian(4096, np.complex64))  # the context is gone; the loop no longer writes into it
    c.set_telemetry(None, "")


def test_ending_from_a_conversion_of_the_attached_object():
    # The same thread may end the Telemetry while a call of the attached object converts its input:
    # the call then runs detached.
    t = telemetry.Telemetry()
    c = track.Costas(tsamps=1)
    c.set_telemetry(t, "c")
    x = gaussian(4096, np.complex64)

    class Ending:
        def __array__(self, dtype=None, copy=None):
            t.destroy()
            return x

    assert c.steps(Ending()).size == c.steps(x).size
    with pytest.raises(RuntimeError, match="destroyed"):
        t.read()

    # Attaching it elsewhere from there is refused: the running call claimed its own context.
    t2, t3 = telemetry.Telemetry(), telemetry.Telemetry()
    c.set_telemetry(t2, "c")

    class Moving:
        def __array__(self, dtype=None, copy=None):
            c.set_telemetry(t3, "c")
            return x

    with pytest.raises(RuntimeError, match="set_telemetry refused: a call on this Costas is still running"):
        c.steps(Moving())
    assert t3.probe_count == 0
    c.steps(x)
    assert t2.stats().emitted > 0


# ---- calls beside a running call ---------------------------------------------------------------

def cf32(n):
    return gaussian(n, np.complex64)


def on(make_input, call):
    """A running call on an object: its input is made once (make_input(obj)), so the worker
    thread holds the interpreter lock only between calls."""
    def bind(o):
        x = make_input(o)
        return lambda: call(o, x)
    return bind


def steps_of(dtype, n):
    return on(lambda o: gaussian(n, dtype), lambda o, x: o.steps(x))


def bits_of(dtype, n):
    return on(lambda o: gaussian(n, dtype), lambda o, x: o.bits(x))


# Every method that releases the interpreter lock: an object, and the call keeping it busy.
RELEASING = {
    ("track", "Costas", "steps"): (lambda: track.Costas(tsamps=1), steps_of(np.complex64, 1 << 17)),
    ("track", "Dll", "steps"): (lambda: make(track.Dll), steps_of(np.complex64, 1 << 17)),
    ("track", "SymbolSync", "steps"): (track.SymbolSync, steps_of(np.complex64, 1 << 17)),
    ("track", "RateSync", "steps"): (track.RateSync, steps_of(np.complex64, 1 << 17)),
    ("track", "CarrierMpsk", "steps"): (track.CarrierMpsk, steps_of(np.complex64, 1 << 17)),
    ("track", "CarrierNda", "steps"): (track.CarrierNda, steps_of(np.complex64, 1 << 17)),
    ("track", "MpskReceiver", "steps"): (track.MpskReceiver, steps_of(np.complex64, 1 << 16)),
    ("track", "MpskReceiver", "bits"): (track.MpskReceiver, bits_of(np.complex64, 1 << 16)),
    ("track", "BpskReceiver", "steps"): (lambda: make(track.BpskReceiver), steps_of(np.complex64, 1 << 16)),
    ("track", "BpskReceiver", "bits"): (lambda: make(track.BpskReceiver), bits_of(np.complex64, 1 << 16)),
    ("track", "MpskReceiverR", "steps"): (track.MpskReceiverR, steps_of(np.float32, 1 << 16)),
    ("track", "MpskReceiverR", "bits"): (track.MpskReceiverR, bits_of(np.float32, 1 << 16)),
    ("analyzer", "Specan", "execute"): (lambda: analyzer.Specan(1e6, 1e5, 1e3),
                                        on(lambda o: cf32(300000), lambda o, x: o.execute(x))),
    ("impairment", "DopplerChannel", "execute"): (lambda: impairment.DopplerChannel(doppler_ppm=30.0),
                                                  on(lambda o: cf32(1 << 17), lambda o, x: o.execute(x))),
    ("measure", "ToneMeasure", "analyze"): (lambda: measure.ToneMeasure(n=1 << 16),
                                            on(lambda o: gaussian(1 << 16, np.float32), lambda o, x: o.analyze(x))),
    ("measure", "ToneMeasure", "analyze_complex"): (lambda: measure.ToneMeasure(n=1 << 16),
                                                    on(lambda o: cf32(1 << 16),
                                                       lambda o, x: o.analyze_complex(x))),
    ("measure", "NPRMeasure", "analyze"): (lambda: measure.NPRMeasure(n=1 << 16),
                                           on(lambda o: gaussian(1 << 16, np.float32),
                                              lambda o, x: o.analyze(x, 0.05, 0.45, 0.2, 0.25))),
    ("measure", "IMDMeasure", "analyze"): (lambda: measure.IMDMeasure(n=1 << 16),
                                           on(lambda o: gaussian(1 << 16, np.float32), lambda o, x: o.analyze(x))),
    ("detection", "SyncFinder", "find"): (lambda: make(detection.SyncFinder),
                                          on(lambda o: np.zeros(1 << 22, np.uint8), lambda o, x: o.find(x))),
    ("wfm", "Frame", "bits"): (lambda: wfm.Frame(*FRAME_FIELDS), on(lambda o: 4000, lambda o, n: o.bits(n))),
    ("wfm", "Frame", "check"): (lambda: wfm.Frame(*FRAME_FIELDS),
                                on(lambda o: o.bits(1), lambda o, x: o.check(x))),
    ("wfm", "FrameDesc", "bits"): (lambda: wfm.FrameDesc(*FRAME_FIELDS), on(lambda o: 4000, lambda o, n: o.bits(n))),
    ("wfm", "FrameDesc", "check"): (lambda: wfm.FrameDesc(*FRAME_FIELDS),
                                    on(lambda o: o.bits(1), lambda o, x: o.check(x))),
}

# Calls that only read their object: other threads' reads may run beside them.
READS_ONLY = {("detection", "SyncFinder", "find"), ("wfm", "Frame", "check"), ("wfm", "FrameDesc", "check")}


def test_every_call_that_releases_the_lock_is_listed():
    found = {(m, name, meth) for m, name, cls in all_types() for meth, v in vars(cls).items()
             if "interpreter lock" in " ".join((getattr(v, "__doc__", None) or "").split())}
    check_names(found, RELEASING, "RELEASING", ordered=False,
                hint="A call that releases the interpreter lock needs a row in RELEASING: a maker for its "
                     "object and the call, as the rows beside it have.")


def beside(run, attempt, tries=30, until_refused=False):
    """Runs run() over and over on another thread and attempt() `tries` times on this one
    meanwhile. Returns the outcomes: None for a call that went through, else its RuntimeError
    text. The running call holds the interpreter lock only between its own calls, so nearly every
    attempt meets it; on a loaded machine a short call may still let every one of them through,
    so with until_refused the attempts go on (up to 20 s) until one meets it."""
    started, stop = threading.Event(), threading.Event()
    failed = []

    def work():
        try:
            run()
            started.set()
            while not stop.is_set():
                run()
        except BaseException as e:  # noqa: BLE001 - reported below
            failed.append(e)
            started.set()

    th = threading.Thread(target=work)
    th.start()
    started.wait()
    outcomes = []
    try:
        deadline = time.monotonic() + 20
        while len(outcomes) < tries or (until_refused and outcomes.count(None) == len(outcomes)
                                        and time.monotonic() < deadline):
            try:
                attempt()
                outcomes.append(None)
            except RuntimeError as e:
                outcomes.append(str(e))
    finally:
        stop.set()
        th.join()
    assert not failed, failed
    return outcomes


def assert_refused(outcomes, what, name):
    refused = [o for o in outcomes if o is not None]
    assert refused, f"{what} was never refused beside the running call"
    assert set(refused) == {f"{what} refused: a call on this {name} is still running"}


def writable_property(obj):
    for p, d in vars(type(obj)).items():
        if type(d).__name__ == "getset_descriptor" and not p.startswith("_"):
            try:
                setattr(obj, p, getattr(obj, p))
            except AttributeError:
                continue
            return p
    return None


def kinds_of(key):
    m, name, _ = key
    cls = getattr(importlib.import_module(f"orvane.{m}"), name)
    kinds = []
    if hasattr(cls, "set_telemetry"):
        kinds.append("detach")
    if hasattr(cls, "get_state"):
        kinds.append("state")
    if hasattr(cls, "reset"):
        kinds.append("reset")
    kinds.append("setter")
    return kinds


BESIDE_CASES = [pytest.param(key, kind, id=f"{key[1]}.{key[2]}-{kind}")
                for key in RELEASING for kind in kinds_of(key)]


@pytest.mark.parametrize("key, kind", BESIDE_CASES)
def test_calls_beside_a_running_call_are_refused(key, kind):
    make_obj, bind = RELEASING[key]
    obj = make_obj()
    run = bind(obj)
    name = key[1]
    if kind == "detach":
        def attempt():
            t = telemetry.Telemetry()
            obj.set_telemetry(t, "c")
            obj.set_telemetry(None, "")
            del t
        outcomes = beside(run, attempt, until_refused=True)
        assert_refused(outcomes, "set_telemetry", name)
    elif kind == "state":
        blob = obj.get_state()
        for what, attempt in (("get_state", obj.get_state), ("state_bytes", obj.state_bytes),
                              ("set_state", lambda: obj.set_state(blob))):
            assert_refused(beside(run, attempt, tries=10, until_refused=True), what, name)
    elif kind == "reset":
        assert_refused(beside(run, obj.reset, until_refused=True), "reset", name)
    else:
        prop = writable_property(obj)
        if prop is None:
            # Nothing to set: a second call of the same kind stands in for a write.
            if key in READS_ONLY:
                assert beside(run, run, tries=5) == [None] * 5  # reads run beside reads
            else:
                assert_refused(beside(run, run, tries=5, until_refused=True), key[2], name)
            return
        value = getattr(obj, prop)
        assert_refused(beside(run, lambda: setattr(obj, prop, value), until_refused=True),
                       f"setting {prop}", name)
        # A scalar property read sees an old or a new value: it stays allowed.
        assert beside(run, lambda: getattr(obj, prop)) == [None] * 30
    # Once the call is back, everything goes through again.
    if kind == "reset":
        obj.reset()
    run()
    obj.destroy()


def reinit_args(obj, converting):
    """Constructor arguments for a new __init__ of obj, one of them an object whose conversion
    runs `converting()` and then gives the value (through __index__, __float__ or __array__)."""
    cls = type(obj)
    args = FRAME_FIELDS if cls in (wfm.Frame, wfm.FrameDesc) else ()
    kw, converted = {}, False
    for p in list(inspect.signature(cls).parameters.values())[len(args):]:
        value = p.default if p.default is not p.empty else REQUIRED_ARGS[p.name]
        if converted or not isinstance(value, (int, float, list)) or isinstance(value, bool):
            if p.default is p.empty:
                kw[p.name] = value
            continue

        class Converting:
            def __index__(self, value=value):
                converting()
                return value

            def __float__(self, value=value):
                converting()
                return float(value)

            def __array__(self, dtype=None, copy=None, value=value):
                converting()
                return np.array(value, dtype=dtype)

        kw[p.name], converted = Converting(), True
    assert converted, f"{cls.__name__}: no argument to convert"
    return args, kw


@pytest.mark.parametrize("key", RELEASING, ids=[f"{k[1]}.{k[2]}" for k in RELEASING])
def test_a_new_init_waits_for_a_call_started_while_its_arguments_converted(key):
    # __init__ converts its arguments (which may run Python code, and let another thread start a
    # call that then runs without the interpreter lock) before it replaces the core: the core in
    # use must stay until that call is back.
    make_obj, bind = RELEASING[key]
    obj = make_obj()
    run = bind(obj)
    name = key[1]
    deadline = time.monotonic() + 20
    while True:
        go, stop, failed = threading.Event(), threading.Event(), []

        def work():
            go.wait()
            try:
                while not stop.is_set():  # between its calls it holds the lock only briefly
                    run()
            except BaseException as e:  # noqa: BLE001 - reported below
                failed.append(e)

        def start_the_calls():
            go.set()
            time.sleep(0.002)  # the worker takes the interpreter lock and starts calling

        args, kw = reinit_args(obj, start_the_calls)
        th = threading.Thread(target=work)
        th.start()
        try:
            obj.__init__(*args, **kw)
            refused = None
        except RuntimeError as e:
            refused = str(e)
        finally:
            go.set()
            stop.set()
            th.join()
        assert not failed, failed
        if refused is not None:
            assert refused == f"__init__ refused: a call on this {name} is still running"
            break
        assert time.monotonic() < deadline, "__init__ was never refused beside the calls it let start"
    run()  # the object still works, and with the call back a new __init__ goes through
    args, kw = reinit_args(obj, lambda: None)
    obj.__init__(*args, **kw)
    run()
    obj.destroy()


@pytest.mark.parametrize("end", ["destroy", "__exit__", "__init__"])
def test_ending_a_telemetry_beside_an_attached_call_is_refused(end):
    t = telemetry.Telemetry()
    c = track.Costas(tsamps=1)
    c.set_telemetry(t, "c")
    args = (None, None, None) if end == "__exit__" else ()
    outcomes = beside(steps_of(np.complex64, 1 << 17)(c), lambda: getattr(t, end)(*args),
                      until_refused=True)
    assert_refused(outcomes, end, "Telemetry")
    assert t.stats().emitted > 0  # nothing was freed or detached
    getattr(t, end)(*args)
    c.steps(cf32(64))


def test_a_context_has_one_writer_thread():
    t = telemetry.Telemetry()
    a, b = track.Costas(tsamps=1), track.Costas(tsamps=1)
    a.set_telemetry(t, "a")
    b.set_telemetry(t, "b")
    probe = t.probe("mine")
    x = cf32(64)
    run = steps_of(np.complex64, 1 << 17)(a)
    refusal = "{} refused: a call on this {} is still running"
    for what, attempt, holder in [
        ("steps", lambda: b.steps(x), "Costas's Telemetry"),
        ("emit", lambda: t.emit(probe, 1.0), "Telemetry"),
        ("set_now", lambda: t.set_now(0), "Telemetry"),
        ("__init__", lambda: telemetry.MemoryCapture(t, 1 << 17, None), "MemoryCapture's Telemetry"),
    ]:
        refused = {o for o in beside(run, attempt, tries=10, until_refused=True) if o is not None}
        assert refused == {refusal.format(what, holder)}
    # The ring's reader and the counters work beside the writer.
    got = []
    assert beside(run, lambda: got.append(t.read().size)) == [None] * 30
    assert sum(got) > 0
    b.steps(x)
    t.emit(probe, 1.0)


def test_a_capture_dropped_beside_a_writer_is_closed_after_it():
    # Deallocation cannot be refused: the capture stays open (closing drains the ring and may grow
    # it, under the writer) until the writer's call is back.
    t = telemetry.Telemetry()
    a = track.Costas(tsamps=1)
    a.set_telemetry(t, "a")
    run = steps_of(np.complex64, 1 << 17)(a)
    seen = []
    for i in range(3):
        caps = [telemetry.MemoryCapture(t, 1 << 17, None)]
        track.Costas().set_telemetry(t, f"late{i}")  # the capture has to grow the ring at its close

        def drop_and_read():
            caps.clear()
            t.read()

        seen += beside(run, drop_and_read, tries=1)
        t.read()  # closed once the call was back
        if seen[-1] is not None:
            break
    assert seen[-1] is not None and seen[-1].startswith("read: a capture is open on this context")
    t.destroy()
