"""orvane.telemetry end to end: the context, its probes and ring, and the two capture kinds,
checked against the installed package (file captures are read back with NumPy and json alone)."""
import gc
import json
import os
from pathlib import Path

import numpy as np
import pytest
from conftest import check_names, check_no_growth, full_name, installed_mode, raises_exact

from orvane import telemetry
from orvane.telemetry import Capture, MemoryCapture, Telemetry

PAGE_RECORDS = max(1, os.sysconf("SC_PAGESIZE") // 16)
RING_TEXT = ("ring_records must be a power of two (one below the page minimum, 256 records on 4 KiB pages, is "
             "raised to it); read the granted size back from Telemetry.capacity")
PROBE_TEXT = "probe: name is NULL or too long, decim is 0, or the table is full"
OPEN_TEXT = ("capture could not be opened: attach every probe BEFORE opening (the ring is sized "
             "from the probe table, so no probes means no bound), pass a non-zero block_samples, "
             "use a context with no capture already open, and \u2014 for the file flavour \u2014 "
             "a writable path")
HOLE_TEXT = ("the capture has a hole: records were dropped, which the block bound makes "
             "impossible unless a step ran longer than block_samples or no boundary was reached "
             "at all \u2014 see Capture.dropped")
TLM_NONE_TEXT = ("tlm is required and cannot be None; pass the orvane.telemetry.ov_tlm capsule "
                 "or an object exposing it as ._capsule")
RECORD_DTYPE = np.dtype({"names": ["n", "value", "probe", "flags"],
                         "formats": ["<u8", "<f4", "<u2", "<u2"],
                         "offsets": [0, 8, 12, 14], "itemsize": 16})


def drive(tlm, ids, blocks, block_samples, start=0):
    """Pipeline stand-in: set_now at the top of each block, then one emit per probe per sample."""
    for b in range(blocks):
        tlm.set_now(start + b * block_samples)
        for s in range(block_samples):
            for k, pid in enumerate(ids):
                tlm.emit(pid, (b * block_samples + s) * 0.25 + k)


# ---- module and types ------------------------------------------------------------------------

def test_module_namespace_and_names():
    assert telemetry.__name__ == "orvane.telemetry"
    if installed_mode():
        assert "site-packages" in telemetry.__file__
    public = [k for k in vars(telemetry) if not k.startswith("__")]
    check_names(public, ["Capture", "MemoryCapture", "Telemetry"], "the list in test_module_namespace_and_names",
                ordered=False)
    assert full_name(Telemetry) == "telemetry.Telemetry"
    assert full_name(MemoryCapture) == "telemetry.MemoryCapture"
    assert full_name(Capture) == "telemetry.Capture"
    t = Telemetry()
    assert full_name(type(t.stats())) == "orvane.telemetry.TelemetryStats"
    assert "orvane.telemetry.ov_tlm" in repr(t._capsule)
    assert t._capsule is not t._capsule
    for cls in (Telemetry, MemoryCapture, Capture):
        with pytest.raises(TypeError, match="not an acceptable base type"):
            type("Sub", (cls,), {})


# ---- Telemetry -------------------------------------------------------------------------------

@pytest.mark.parametrize("ring,capacity", [
    ((), 16384), ((1,), PAGE_RECORDS), ((PAGE_RECORDS * 4,), PAGE_RECORDS * 4), ((2 ** 20,), 2 ** 20),
])
def test_ring_sizes(ring, capacity):
    t = Telemetry(*ring)
    assert t.capacity == capacity and t.avail == 0 and t.dropped == 0 and t.probe_count == 0


@pytest.mark.parametrize("ring, reason", [
    *[(r, f"ring_records {r} is not a power of two") for r in (0, 1000, 3, 2 ** 63 + 1)],
    (2 ** 58, "ring_records must be at most 2**57"),
])
def test_ring_size_refusals(ring, reason):
    raises_exact(ValueError, f"{reason} ({RING_TEXT})", Telemetry, ring)
    raises_exact(ValueError, "ring_records must not be negative, got -256", Telemetry, -256)
    assert Telemetry(np.int64(16)).capacity == PAGE_RECORDS


def test_probe_registry():
    t = Telemetry(1)
    assert t.probe("a" * 31) == 0
    raises_exact(ValueError, f"a probe name holds at most 31 characters ({PROBE_TEXT} (rc=-4))", t.probe, "b" * 32)
    raises_exact(ValueError, f"decim must be >= 1 ({PROBE_TEXT} (rc=-4))", t.probe, "c", 0)
    assert t.probe("sync.e", decim=4) == 1
    assert t.probe("sync.e") == 1  # retuned, same id
    assert t.probe_id("sync.e") == 1
    raises_exact(KeyError, "no probe by that name (rc=-4)", t.probe_id, "nope")
    raises_exact(ValueError, 'no probe is named "nope" (set_decim failed (rc=-4))', t.set_decim, "nope", 2)
    raises_exact(ValueError, "decim must be >= 1 (set_decim failed (rc=-4))", t.set_decim, "sync.e", 0)
    assert t.set_decim("sync.e", 3) is None
    for i in range(62):
        t.probe(f"p{i}")
    raises_exact(ValueError, f"the probe table is full (64 probes) ({PROBE_TEXT} (rc=-4))", t.probe, "one too many")
    assert t.probe_count == 64
    names = t.probe_names
    assert list(names) == ["a" * 31, "sync.e"] + [f"p{i}" for i in range(62)]
    assert list(names.values()) == list(range(64))


def test_read_drains_in_order_with_the_record_layout():
    t = Telemetry(1)
    pid = t.probe("x")
    t.set_now(7)
    t.emit(pid, 0.5)
    for v in range(1, 5):
        t.emit(pid, v)
    assert t.avail == 5
    first = t.read(2)
    assert first.dtype == RECORD_DTYPE and first.ndim == 1
    assert first[0].tolist() == (7, 0.5, pid, 0)
    assert t.read().size == 3
    assert t.read().size == 0
    assert t.avail == 0


def test_emit_checks_and_decimation():
    t = Telemetry(1)
    e = t.probe("sync.e", 4)
    lock = t.probe("sync.lock")
    raises_exact(ValueError, "id 2 names no probe: ids are 0 to 1 (emit failed (rc=-4))", t.emit, 2, 1.0)
    raises_exact(ValueError, "id -1 names no probe: ids are 0 to 1 (emit failed (rc=-4))", t.emit, -1, 1.0)
    raises_exact(ValueError, "id 0 names no probe: none is registered (emit failed (rc=-4))", Telemetry().emit, 0,
                 1.0)
    # An id beyond 32 bits names no probe: refused, not wrapped onto probe 0 or 1.
    raises_exact(ValueError, f"id {2 ** 32 + e} names no probe (emit failed (rc=-4))", t.emit, 2 ** 32 + e, 1.0)
    for event in range(1, 6):
        t.set_now(event)
        t.emit(e, event)
    recs = t.read()
    assert recs["n"].tolist() == [1, 5] and recs["value"].tolist() == [1.0, 5.0]
    assert t.emitted(e) == 2 and t.emitted(lock) == 0 and t.emitted(99) == 0


def test_read_dict_lists_every_probe():
    t = Telemetry(1)
    e = t.probe("sync.e")
    t.probe("sync.lock")
    for i in range(3):
        t.set_now(10 + i)
        t.emit(e, i / 2)
    d = t.read_dict(index=True)
    assert list(d) == ["sync.e", "sync.lock"]
    idx, vals = d["sync.e"]
    assert idx.dtype == np.uint64 and vals.dtype == np.float32
    assert idx.tolist() == [10, 11, 12] and vals.tolist() == [0.0, 0.5, 1.0]
    assert d["sync.lock"][0].size == 0 and d["sync.lock"][1].dtype == np.float32
    t.emit(e, 9)
    plain = t.read_dict()
    assert plain["sync.e"].tolist() == [9.0] and plain["sync.lock"].dtype == np.float32
    assert [v.size for v in t.read_dict().values()] == [0, 0]


def test_overrun_counts_drops_not_emits():
    t = Telemetry(1)
    pid = t.probe("x")
    for i in range(PAGE_RECORDS + 44):
        t.emit(pid, i)
    s = t.stats("ignored")
    assert (s.dropped, s.emitted, s.capacity, s.probes) == (44, PAGE_RECORDS, PAGE_RECORDS, 1)
    assert t.dropped == 44 and t.avail == PAGE_RECORDS
    assert all(isinstance(v, int) for v in s)


# ---- captures --------------------------------------------------------------------------------

def test_file_and_memory_captures_of_the_same_run_agree(tmp_path):
    path = tmp_path / "run.tlm"
    tf, tm = Telemetry(1), Telemetry(1)
    for t in (tf, tm):
        t.probe('a"b')
        t.probe("c")
    fc = Capture(tf, 64, str(path), None)
    mc = MemoryCapture(tm, 64, None)
    for t in (tf, tm):
        drive(t, [0, 1], blocks=50, block_samples=64)
    assert fc.close() is None and mc.close() is None
    meta = json.loads(Path(str(path) + "-meta").read_text())
    dtype = np.dtype([tuple(p) for p in meta["dtype"]])
    assert dtype.itemsize == 16
    on_disk = np.fromfile(path, dtype=dtype)
    in_memory = mc.records()
    assert meta["records"] == len(on_disk) == len(in_memory) == fc.count == mc.count == 6400
    assert path.stat().st_size == 16 * meta["records"]
    assert on_disk.tobytes() == in_memory.tobytes()
    assert meta["probes"] == {'a"b': 0, "c": 1}
    assert meta["dropped"] == 0 and meta["block_samples"] == 64
    assert "fs" not in meta and "epoch_real_ns" not in meta
    by_probe = mc.read_dict(index=True)
    assert by_probe["c"][1].tolist() == (np.arange(3200, dtype=np.float32) * 0.25 + 1).tolist()
    assert fc.dropped == mc.dropped == 0


def test_path_forms_and_sidecar(tmp_path):
    for path in (tmp_path / "p1", os.fsencode(tmp_path / "p2"), str(tmp_path / "p3")):
        t = Telemetry(1)
        t.probe("x")
        cap = Capture(t, 256, path, None)
        t.set_now(0)
        t.emit(0, 1.0)
        cap.close()
        cap.destroy()
        name = os.fsdecode(path)
        assert os.path.getsize(name) == 16
        assert json.loads(Path(name + "-meta").read_text())["records"] == 1


def test_memory_capture_records_before_close_are_the_handed_out_ones():
    t = Telemetry(1)
    t.probe("x")
    mc = MemoryCapture(t, 8, None)
    drive(t, [0], blocks=3, block_samples=8)
    early = mc.records()
    assert len(early) <= mc.count == 16
    mc.close()
    assert len(mc.records()) == mc.count == 24
    assert len(mc.records(5)) == 5
    np.testing.assert_array_equal(mc.records(5), mc.records()[:5])
    assert mc.read_dict(3)["x"].tolist() == [0.0, 0.25, 0.5]


def test_a_hole_is_reported_by_every_close_and_by_destroy():
    t = Telemetry(4096)
    t.probe("x")
    mc = MemoryCapture(t, 8, None)
    for i in range(20000):
        t.emit(0, i)
    raises_exact(ValueError, HOLE_TEXT + " (rc=-4)", mc.close)
    raises_exact(ValueError, HOLE_TEXT + " (rc=-4)", mc.close)
    assert mc.dropped == 20000 - t.capacity
    assert mc.count == t.capacity
    raises_exact(ValueError, HOLE_TEXT, mc.destroy)
    assert mc.destroy() is None
    raises_exact(RuntimeError, "destroyed", mc.close)


def test_with_block_closes_and_keeps_the_capture_readable():
    t = Telemetry(1)
    t.probe("x")
    with MemoryCapture(t, 4, None) as mc:
        drive(t, [0], blocks=2, block_samples=4)
    assert mc.count == 8 and len(mc.records()) == 8
    assert mc.__exit__(None, None, None) is None  # closed: the verdict again (0)
    mc.destroy()
    assert mc.__exit__(None, None, None) is None
    raises_exact(RuntimeError, "destroyed", mc.records)
    raises_exact(RuntimeError, "destroyed", getattr, mc, "count")


@pytest.mark.parametrize("kind", ["memory", "file"])
def test_capture_argument_refusals(kind, tmp_path):
    t = Telemetry(1)
    t.probe("x")
    path = str(tmp_path / "f")

    def make(tlm, block=8, clock=None, where=path):
        return (MemoryCapture(tlm, block, clock) if kind == "memory"
                else Capture(tlm, block, where, clock))

    raises_exact(TypeError, TLM_NONE_TEXT, make, None)
    raises_exact(TypeError, "tlm must be the orvane.telemetry.ov_tlm capsule or an object "
                 "exposing it as ._capsule, not int", make, 5)
    raises_exact(TypeError, "clock must be the orvane.wfm.ov_sample_clock capsule or an object "
                 "exposing it as ._capsule, not str", make, t, clock="now")
    with pytest.raises(ValueError, match="incorrect name"):
        make(t, clock=t._capsule)
    import datetime

    with pytest.raises(ValueError, match="incorrect name"):
        make(datetime.datetime_CAPI)
    with pytest.raises(TypeError):
        MemoryCapture(t, 8)  # every argument is required
    # Which condition failed comes first.
    raises_exact(ValueError, f"block_samples must be >= 1 ({OPEN_TEXT})", make, t, 0)
    raises_exact(ValueError, "block_samples must not be negative, got -8", make, t, -8)
    raises_exact(ValueError, f"this Telemetry has no probe yet: attach every probe before opening ({OPEN_TEXT})",
                 make, Telemetry(1))
    if kind == "file":
        where = str(tmp_path / "no" / "dir" / "f")
        raises_exact(ValueError, f'path "{where}" cannot be written: No such file or directory ({OPEN_TEXT})', make, t,
                     where=where)
    first = make(t)
    raises_exact(ValueError, f"this Telemetry already has a capture open ({OPEN_TEXT})", make, t)
    first.close()
    second = make(t._capsule)  # open again once the first is closed
    second.close()


def test_reinit_replaces_the_capture():
    t = Telemetry(1)
    t.probe("x")
    mc = MemoryCapture(t, 8, None)
    drive(t, [0], blocks=2, block_samples=8)
    mc.__init__(t, 4, None)  # the old capture is released before the new one opens
    assert mc.count == 0
    drive(t, [0], blocks=1, block_samples=4)
    mc.close()
    assert mc.count == 4


def test_the_ring_has_one_reader_while_a_capture_is_open():
    t = Telemetry(1)
    t.probe("x")
    mc = MemoryCapture(t, 8, None)
    t.emit(0, 1.0)
    for call in (t.read, t.read_dict, t.destroy, t.__init__):
        with pytest.raises(RuntimeError, match="capture is open"):
            call()
    with pytest.raises(RuntimeError, match="capture is open"):
        t.__exit__(None, None, None)
    mc.close()
    assert mc.count == 1 and t.read().size == 0
    t.destroy()


def test_a_capture_keeps_a_temporary_context_alive():
    def capsule_of_a_temporary():
        t = Telemetry(1)
        t.probe("kept")
        return t._capsule

    mc = MemoryCapture(capsule_of_a_temporary(), 8, None)
    gc.collect()
    mc.close()
    assert list(mc.read_dict()) == ["kept"]

    t = Telemetry(1)
    t.probe("y")
    mc = MemoryCapture(t._capsule, 8, None)
    mc.close()
    t.destroy()
    raises_exact(RuntimeError, "read_dict: no context", mc.read_dict)
    assert mc.records().size == 0


def test_destroyed_telemetry_refuses_everything_else():
    t = Telemetry(1)
    t.probe("x")
    assert t.destroy() is None and t.destroy() is None
    assert t.__exit__(None, None, None) is None
    assert t.__enter__() is t
    calls = [(t.read, ()), (t.read_dict, ("bad",)), (t.probe, (None,)), (t.probe_id, ()),
             (t.set_decim, ()), (t.emit, ("x", "y")), (t.set_now, ()), (t.emitted, (0,)),
             (t.stats, ())]
    for fn, args in calls:
        raises_exact(RuntimeError, "destroyed", fn, *args)
    for prop in ("probe_names", "capacity", "dropped", "probe_count", "avail", "_capsule"):
        raises_exact(RuntimeError, "destroyed", getattr, t, prop)
    raises_exact(TypeError, TLM_NONE_TEXT, MemoryCapture, None, 8, None)
    with pytest.raises(RuntimeError, match="destroyed"):
        MemoryCapture(t, 8, None)  # asking a destroyed Telemetry for its capsule


def test_no_reference_or_memory_growth_over_repeated_calls(tmp_path):
    t = Telemetry(1)
    e = t.probe("e")
    t.probe("f")
    clock = None

    def round_():
        t.set_now(3)
        t.emit(e, 1.0)
        t.read()
        t.emit(e, 2.0)
        t.read_dict(index=True)
        t.stats()
        t.probe_names
        t._capsule
        t.probe_id("e")
        t.emitted(e)
        for fn in (lambda: t.probe_id("zz"), lambda: t.emit(9, 0.0), lambda: t.probe("q" * 40)):
            try:
                fn()
            except (KeyError, ValueError):
                pass
        mc = MemoryCapture(t, 4, clock)
        t.set_now(0)
        t.emit(e, 3.0)
        mc.close()
        mc.records()
        mc.read_dict()
        mc.destroy()

    check_no_growth(round_, [t, MemoryCapture, Telemetry], 2000)
