"""The binding pattern every extension module shares, driven through the test-only module
`bindcheck` (toy cores bound with native/ext/ov_ext.h; built with the native tests, never
installed): its standard methods, array forms, out= checks, enumerations, properties, records,
capsules and the NumPy import at module initialisation."""
import gc
import os
import subprocess
import sys
import textwrap
import threading
import weakref

import numpy as np
import pytest

from conftest import TEST_EXT_DIR, check_no_growth, full_name, load_test_ext, raises_exact

bindcheck = load_test_ext("bindcheck")

OUT_AB = "out must be a writable, C-contiguous ndarray of the output dtype"
OUT_C = "out must be a writable ndarray of the output dtype"


def magsq(x):
    return (x.real * x.real + x.imag * x.imag).astype(np.float32)


def ramp(n, start=0):
    k = np.arange(start, start + n, dtype=np.float32)
    return (k + 1j * k).astype(np.complex64)


# ---- type objects and the module namespace -------------------------------------------------

def test_types_are_plain_final_and_untracked():
    for cls, name in [(bindcheck.Gen, "bindcheck.Gen"), (bindcheck.Dsp, "bindcheck.Dsp")]:
        obj = cls()
        assert full_name(type(obj)) == name
        assert cls.__bases__ == (object,)
        assert not gc.is_tracked(obj)
        assert not hasattr(obj, "__dict__")
        with pytest.raises(TypeError):
            weakref.ref(obj)
        with pytest.raises(AttributeError):
            obj.extra = 1
        raises_exact(TypeError, f"type '{name}' is not an acceptable base type",
                     type, "Sub", (cls,), {})
        assert cls.__flags__ & ((1 << 10) | (1 << 14)) == 0  # neither BASETYPE nor HAVE_GC
    assert bindcheck.Dsp.__doc__ == "Dsp type.\n"
    assert bindcheck.Gen.__doc__.startswith("A ramp generator.")


def test_module_holds_only_types_and_functions():
    public = {k for k in vars(bindcheck) if not k.startswith("__")}
    assert public == {"Gen", "Dsp", "Acc", "peek", "scale", "scale_named", "scale_bits", "refuse_quietly",
                      "negate", "weighted"}
    assert bindcheck.__name__ == "bindcheck"


def test_standard_docstrings_name_the_type():
    g = bindcheck.Gen
    assert g.__enter__.__doc__ == "Enter a context manager, returning this object."
    assert g.state_bytes.__doc__.splitlines()[0] == "Size in bytes of this object's serialized state."
    assert g.get_state.__doc__.splitlines()[0] == "Serialize this object's mutable state to bytes."
    assert g.set_state.__doc__.splitlines()[0] == "Restore mutable state from a `get_state()` blob."
    for m in (g.destroy, g.__exit__, g.reset, g.get_state, g.set_state):
        assert "Gen" in m.__doc__
    assert "Dsp" in bindcheck.Dsp.destroy.__doc__ and "Gen" not in bindcheck.Dsp.destroy.__doc__


# ---- lifecycle -------------------------------------------------------------------------------

DESTROYED_CALLS = [
    ("run", (), {}), ("run", ("bad",), {"nope": 1}), ("run_max_out", (), {}),
    ("check", ("x",), {}), ("stats", (1, 2), {}), ("reset", (), {}), ("state_bytes", (), {}),
    ("get_state", (), {}), ("set_state", (bytearray(3),), {}),
]
# (The arity of no-argument and one-argument methods is checked by the interpreter's calling
# convention itself, before any method code runs.)


def test_destroy_is_idempotent_and_everything_else_then_refuses():
    g = bindcheck.Gen()
    assert g.destroy() is None
    assert g.destroy() is None
    assert g.__exit__(None, None, None) is None
    assert g.__enter__() is g
    for name, args, kwargs in DESTROYED_CALLS:
        raises_exact(RuntimeError, "destroyed", getattr(g, name), *args, **kwargs)
    for prop in ("gain", "limit", "counter", "_capsule"):
        raises_exact(RuntimeError, "destroyed", getattr, g, prop)
    raises_exact(RuntimeError, "destroyed", setattr, g, "gain", "not a float")
    d = bindcheck.Dsp()
    d.destroy()
    raises_exact(RuntimeError, "destroyed", d.scale, object(), out=5)


def test_with_block_destroys_and_lets_exceptions_through():
    with pytest.raises(KeyError):
        with bindcheck.Gen() as g:
            assert g.run(2).size == 2
            raise KeyError("body")
    raises_exact(RuntimeError, "destroyed", g.run)


def test_object_made_without_init_counts_as_destroyed():
    g = bindcheck.Gen.__new__(bindcheck.Gen)
    raises_exact(RuntimeError, "destroyed", g.run)
    assert g.destroy() is None


def test_create_failure_and_refused_reinit_keep_the_old_core():
    e = raises_exact(MemoryError, "gen_create returned NULL", bindcheck.Gen, limit=0)
    assert type(e) is MemoryError  # no reason recorded: memory ran out
    g = bindcheck.Gen(gain=2.0)
    g.run(5)
    for bad in ({"limit": 0}, {"mode": "sideways"}, {"gain": "x"}):
        with pytest.raises((MemoryError, ValueError, TypeError)):
            g.__init__(**bad)
        assert g.counter == 5 and g.gain == 2.0
    g.__init__(gain=3.0)
    assert g.counter == 0 and g.gain == 3.0


def test_a_refused_argument_is_named_before_the_specified_text():
    e = raises_exact(ValueError, "max_out must be <= 2**40 (gen_create returned NULL)", bindcheck.Gen,
                     max_out=2 ** 41)
    # One class in every module, both a ValueError and the MemoryError the text always raised.
    assert isinstance(e, MemoryError) and full_name(type(e)) == "orvane.ArgumentError"
    import orvane
    from orvane import wfm
    with pytest.raises(orvane.ArgumentError) as info:
        wfm.PN()
    assert type(info.value) is type(e) is orvane.ArgumentError
    assert issubclass(orvane.ArgumentError, ValueError) and issubclass(orvane.ArgumentError, MemoryError)
    # A reason is this call's own: one recorded earlier and never reported says nothing later.
    assert bindcheck.refuse_quietly(-1) == -1
    assert type(raises_exact(MemoryError, "gen_create returned NULL", bindcheck.Gen, limit=0)) is MemoryError
    g = bindcheck.Gen()
    assert bindcheck.refuse_quietly(-1) == -1
    raises_exact(ValueError, "check failed (rc=-4)", g.check, -4)
    raises_exact(ValueError, "rc -5 asks for a reason (check failed (rc=-5))", g.check, -5)
    raises_exact(ValueError, "check failed (rc=-4)", g.check, -4)

    # Nor one recorded by Python code that the constructor's own conversions ran.
    class QuietlyRefusing:
        def __index__(self):
            bindcheck.refuse_quietly(-1)
            return 0

    for make, kw, text in ((bindcheck.Gen, "limit", "gen_create"), (bindcheck.Acc, "window", "acc_create")):
        e = raises_exact(MemoryError, f"{text} returned NULL", make, **{kw: QuietlyRefusing()})
        assert type(e) is MemoryError


INDEX_CASES = [  # (value, error text or None) for an unsigned count called `limit`
    (7, None), (np.uint64(7), None), (np.int8(7), None), (True, None), (2 ** 64 - 1, None),
    (-1, "limit must not be negative, got -1"), (np.int64(-3), "limit must not be negative, got -3"),
    (2 ** 64, "limit must be <= 18446744073709551615, got 18446744073709551616"),
    (-2 ** 70, "limit must not be negative, got -1180591620717411303424"),
]


@pytest.mark.parametrize("value, error", INDEX_CASES)
def test_unsigned_counts_take_index_and_refuse_what_they_cannot_hold(value, error):
    # Refused by name as a ValueError that is also the MemoryError a constructor refusing the
    # wrapped value raised before.
    g = bindcheck.Gen()
    for setter in (lambda v: setattr(g, "limit", v), lambda v: bindcheck.Gen(limit=v)):
        if error is None:
            setter(value)
        else:
            e = raises_exact(ValueError, error, setter, value)
            assert isinstance(e, MemoryError) and full_name(type(e)) == "orvane.ArgumentError"
    if error is None:
        assert g.limit == int(value)
    for bad in (1.0, "1", None):
        with pytest.raises(TypeError):
            g.limit = bad


# ---- state triple ----------------------------------------------------------------------------

def test_set_state_checks_in_order_and_leaves_state_alone():
    g = bindcheck.Gen()
    g.run(7)
    blob = g.get_state()
    assert isinstance(blob, bytes) and len(blob) == g.state_bytes() == 24
    raises_exact(TypeError, "set_state expects bytes", g.set_state, bytearray(blob))
    raises_exact(TypeError, "set_state expects bytes", g.set_state, memoryview(blob))
    raises_exact(TypeError, "set_state expects bytes", g.set_state, bytearray(3))
    raises_exact(ValueError, "state blob size mismatch", g.set_state, blob[:-1])
    raises_exact(ValueError, "state blob size mismatch", g.set_state, blob + b"\0")
    wrong_tag = b"XEN_" + blob[4:]
    raises_exact(ValueError, "set_state rejected the blob", g.set_state, wrong_tag)
    assert g.get_state() == blob

    class Blob(bytes):
        pass

    other = bindcheck.Gen()
    assert other.set_state(Blob(blob)) is None
    np.testing.assert_array_equal(other.run(4), g.run(4))
    g.reset()
    assert g.counter == 0


# ---- form (a): generator ---------------------------------------------------------------------

def test_generator_sizes_from_max_out_and_shrinks():
    # (max_out, limit, count) -> values written; the capacity the core saw
    cases = [
        (8, 100, 3, 3, 8),      # count below max_out: allocated at max_out, shrunk
        (8, 2, 3, 2, 8),        # core writes fewer than asked
        (0, 100, 5, 5, 5),      # no max_out figure: count
        (4, 100, 10, 10, 10),   # count above max_out: count
        (8, 100, 0, 0, 8),
    ]
    for max_out, limit, count, n, cap in cases:
        g = bindcheck.Gen(max_out=max_out, limit=limit)
        r = g.run(count)
        assert r.dtype == np.complex64 and r.ndim == 1 and r.size == n
        assert r.flags.owndata and r.flags.c_contiguous
        assert g.last_cap == cap
        np.testing.assert_array_equal(r, ramp(n))
    assert bindcheck.Gen().run().size == 1


def test_generator_out_is_used_whole_and_answered_with_a_view():
    g = bindcheck.Gen(max_out=8)
    out = np.full(20, 99, np.complex64)
    r = g.run(3, out=out)
    assert g.last_cap == 20
    assert r.base is out and np.shares_memory(r, out) and r.size == 3
    np.testing.assert_array_equal(out[:3], ramp(3))
    assert (out[3:] == 99).all()

    class Sub(np.ndarray):
        pass

    sub = np.zeros(8, np.complex64).view(Sub)
    v = g.run(2, out=sub)
    assert type(v) is np.ndarray and np.shares_memory(v, sub) and v.size == 2


def test_generator_negative_count():
    # Refused by name, with or without `out` (whose need would read 2**64 - 1), as other counts are.
    g = bindcheck.Gen(max_out=4)
    for kw in ({}, {"out": np.zeros(20, np.complex64)}):
        e = raises_exact(ValueError, "count must not be negative, got -1", g.run, -1, **kw)
        assert full_name(type(e)) == "orvane.ArgumentError"
    assert g.counter == 0


def test_negative_counts_of_the_generators_are_named():
    from orvane import source, spectral, wfm
    frame = wfm.Frame([1, 0], [1, 1, 0], [0, 1])
    unbuilt = wfm.FrameDesc(np.empty(0, np.uint8), np.empty(0, np.uint8), np.empty(0, np.uint8))
    for call, name in ((source.AWGN().generate, "count"), (source.LO().steps, "count"),
                       (source.NCO().steps_u32, "count"), (source.NCO().steps_u32_ovf, "count"),
                       (spectral.PSD().psd_db, "count"), (wfm.PN(seed=1, length=7).generate, "count"),
                       (frame.bits, "count"), (unbuilt.bits, "count"), (wfm._SynthEngine().steps, "n")):
        for v in (-1, np.int64(-3)):
            raises_exact(ValueError, f"{name} must not be negative, got {int(v)}", call, v)


def bad_outs(n, dtype):
    buf = np.zeros(2 * n + 1, dtype)
    readonly = np.zeros(n, dtype)
    readonly.flags.writeable = False
    return {
        "list": [0j] * n,
        "float64": np.zeros(n, np.float64),
        "complex128": np.zeros(n, np.complex128),
        "readonly": readonly,
        "strided": buf[: 2 * n : 2],
        "fortran": np.zeros((n, 2), dtype, order="F"),
        "byteswapped": np.zeros(n, np.dtype(dtype).newbyteorder()),
    }


def misaligned(n, dtype):
    """A writable, C-contiguous array of n elements whose data is not aligned for dtype."""
    a = np.empty(n * np.dtype(dtype).itemsize + 1, np.uint8)[1:].view(dtype)
    assert not a.flags.aligned and a.flags.writeable and a.flags.c_contiguous
    return a


@pytest.mark.parametrize("case", list(bad_outs(16, np.complex64)))
def test_bad_out_refused_in_all_three_forms(case):
    n = 16
    out = bad_outs(n, np.complex64)[case]
    g = bindcheck.Gen(max_out=4)
    d = bindcheck.Dsp()
    x = ramp(n)
    raises_exact(TypeError, OUT_AB, g.run, 4, out=out)
    raises_exact(TypeError, OUT_AB, d.decimate, x, out=out)
    raises_exact(TypeError, OUT_C, d.scale, x, out=out)
    assert g.counter == 0


def test_misaligned_out_is_written_through_an_aligned_scratch():
    g = bindcheck.Gen(max_out=4)
    d = bindcheck.Dsp(factor=2.0)
    x = ramp(16)
    out = misaligned(16, np.complex64)
    r = g.run(5, out=out)
    assert np.shares_memory(r, out) and r.size == 5
    np.testing.assert_array_equal(out[:5], ramp(5))
    assert g.last_cap == 16  # the whole of out is the capacity, as for an aligned out
    out = misaligned(16, np.complex64)
    v = d.decimate(x, out=out)
    assert np.shares_memory(v, out) and v.size == 8
    np.testing.assert_array_equal(v, x[::2])
    out = misaligned(16, np.complex64)
    assert d.scale(x, out=out) is out
    np.testing.assert_array_equal(out, 2 * x)
    fout = misaligned(16, np.float32)
    assert d.magsq(x, out=fout) is fout
    np.testing.assert_array_equal(fout, magsq(x))
    # The input may be the very bytes of the misaligned out: it is read before out is written.
    buf = misaligned(16, np.complex64)
    buf[:] = x
    assert d.scale(buf, out=buf) is buf
    np.testing.assert_array_equal(buf, 2 * x)
    a = bindcheck.Acc(decay=0.0, gain=3.0)
    dout = misaligned(6, np.float64)
    assert a.steps(np.arange(6.0), out=dout) is dout
    np.testing.assert_array_equal(dout, 3 * np.arange(6.0))


def test_out_too_small_or_of_another_length():
    g = bindcheck.Gen(max_out=8)
    d = bindcheck.Dsp(max_out=0)
    raises_exact(ValueError, "out has 7 elements, need >= 8", g.run, 3, out=np.zeros(7, np.complex64))
    raises_exact(ValueError, "out has 9 elements, need >= 10", g.run, 10, out=np.zeros(9, np.complex64))
    raises_exact(ValueError, "out has 5 elements, need >= 6", d.decimate, ramp(6),
                 out=np.zeros(5, np.complex64))
    raises_exact(ValueError, "out length 5 != input length 6", d.scale, ramp(6),
                 out=np.zeros(5, np.complex64))
    raises_exact(ValueError, "out length 7 != input length 6", d.magsq, ramp(6),
                 out=np.zeros(7, np.float32))
    assert g.counter == 0


# ---- forms (b) and (c) -----------------------------------------------------------------------

def test_bounded_block_sizes_and_views():
    d = bindcheck.Dsp(max_out=32)
    x = ramp(10)
    r = d.decimate(x)
    np.testing.assert_array_equal(r, x[::2])
    assert r.flags.owndata
    out = np.zeros(40, np.complex64)
    v = d.decimate(x, out=out)
    assert v.base is out and v.size == 5
    np.testing.assert_array_equal(out[:5], x[::2])
    raises_exact(ValueError, "out has 31 elements, need >= 32", d.decimate, x,
                 out=np.zeros(31, np.complex64))


def test_same_length_returns_out_itself():
    d = bindcheck.Dsp(factor=2.0)
    x = ramp(6)
    out = np.zeros(6, np.complex64)
    assert d.scale(x, out=out) is out
    np.testing.assert_array_equal(out, 2 * x)
    fout = np.zeros(6, np.float32)
    assert d.magsq(x, out=fout) is fout
    np.testing.assert_array_equal(fout, magsq(x))


def test_inputs_are_flattened_and_converted_by_numpys_safe_rule():
    d = bindcheck.Dsp(factor=1.0)
    x2 = ramp(12).reshape(3, 4)
    r = d.scale(x2)
    assert r.shape == (12,)
    np.testing.assert_array_equal(r, x2.ravel())
    np.testing.assert_array_equal(d.decimate(x2.T), x2.T.ravel()[::2])  # Fortran input: copied
    np.testing.assert_array_equal(d.scale([1, 2j, 3.5]), np.array([1, 2j, 3.5], np.complex64))
    np.testing.assert_array_equal(d.scale(ramp(8)[::2]), ramp(8)[::2])
    np.testing.assert_array_equal(d.scale(ramp(4).astype(">c8")), ramp(4))
    for refused in (np.zeros(4, np.complex128), np.zeros(4, np.float64)):
        with pytest.raises(TypeError):
            d.scale(refused)
    assert d.scale(np.zeros(0, np.complex64)).size == 0


def test_output_sharing_the_input_buffer_reads_the_original_input():
    d = bindcheck.Dsp()
    buf = ramp(8, start=1)
    x = buf.copy()
    want = magsq(x)
    # out is the second half of the very bytes being read: writes land ahead of the reads.
    out = buf.view(np.float32)[8:16]
    assert d.magsq(buf, out=out) is out
    np.testing.assert_array_equal(out, want)


def test_multi_output_tuple():
    d = bindcheck.Dsp(max_out=16)
    x = ramp(5)
    dec, mag = d.both(x)
    np.testing.assert_array_equal(dec, x[::2])
    np.testing.assert_array_equal(mag, magsq(x))


def test_released_interpreter_lock_keeps_results_per_thread():
    d = bindcheck.Dsp(factor=3.0)
    x = ramp(1 << 16)
    results = [None] * 4

    def work(i):
        results[i] = d.scale(x)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, 3 * x)


# ---- enumerations, properties, status, records, capsules ------------------------------------

@pytest.mark.parametrize("word", ["UP", "Up", "up ", "", "downward"])
def test_enumeration_words_are_exact(word):
    raises_exact(ValueError, f"mode must be one of \"up\", \"down\", got '{word}'",
                 bindcheck.Gen, mode=word)


def test_enumeration_values_follow_word_order():
    assert bindcheck.Gen(mode="up").run(3)[2] == 2 + 2j
    assert bindcheck.Gen(mode="down").run(3)[2] == 2 - 2j
    with pytest.raises(TypeError):
        bindcheck.Gen(mode=None)


def test_properties_convert_with_their_format_code():
    g = bindcheck.Gen()
    g.gain = 3
    assert g.gain == 3.0 and isinstance(g.gain, float)
    g.limit = 5
    assert g.limit == 5
    for prop, value in [("gain", "x"), ("limit", 1.5)]:
        with pytest.raises(TypeError):
            setattr(g, prop, value)
    raises_exact(TypeError, "cannot delete property 'gain'", delattr, g, "gain")
    with pytest.raises(AttributeError):
        g.counter = 1
    with pytest.raises(AttributeError):
        del g.counter
    assert g.gain == 3.0 and g.limit == 5


def test_status_errors():
    g = bindcheck.Gen()
    assert g.check(0) is None
    raises_exact(ValueError, "check failed (rc=-4)", g.check, -4)
    raises_exact(ValueError, "check failed (rc=-6)", g.check, -6)


def test_records_are_named_struct_sequences_with_signed_and_unsigned_fields():
    g = bindcheck.Gen(gain=0.5)
    g.run(3)
    rec = g.stats("ignored", 1)
    rtype = type(rec)
    assert f"{rtype.__module__}.{rtype.__name__}" == "orvane.bindcheck.GenStats"
    assert rtype.n_sequence_fields == rtype.n_fields == 3
    assert tuple(rec) == (3, 0.5, -3)
    assert (rec.counter, rec.gain, rec.delta) == (3, 0.5, -3)
    assert type(bindcheck.Gen().stats()) is rtype  # cached
    assert rtype.counter.__doc__ == "values produced so far (unsigned)"


def test_capsules_carry_a_borrowed_pointer():
    g = bindcheck.Gen()
    g.run(4)
    c1, c2 = g._capsule, g._capsule
    assert c1 is not c2 and type(c1).__name__ == "PyCapsule"
    assert "orvane.bindcheck.gen" in repr(c1)
    assert bindcheck.peek(c1) == 4
    assert bindcheck.peek(g) == 4
    assert bindcheck.peek(None) == -1

    class Holder:
        _capsule = c1

    assert bindcheck.peek(Holder()) == 4
    with pytest.raises(AttributeError):
        bindcheck.peek(object())
    import datetime  # any capsule of another name

    with pytest.raises(ValueError, match="incorrect name"):
        bindcheck.peek(datetime.datetime_CAPI)


# ---- reference counts ------------------------------------------------------------------------

def test_no_reference_or_memory_growth_over_repeated_calls():
    g = bindcheck.Gen(max_out=8)
    d = bindcheck.Dsp(max_out=8)
    x = ramp(64)
    out = np.zeros(64, np.complex64)
    fout = np.zeros(64, np.float32)
    blob = g.get_state()
    bad_out = np.zeros(4, np.float64)

    def round_():
        g.run(3)
        g.run(3, out=out)
        d.decimate(x)
        d.decimate(x, out=out)
        d.scale(x, out=out)
        d.magsq(x, out=fout)
        d.both(x)
        g.set_state(blob)
        g.get_state()
        g.stats()
        bindcheck.peek(g)
        for fn in (lambda: g.run(3, out=bad_out), lambda: d.scale(x, out=bad_out),
                   lambda: g.set_state(blob[:-1]), lambda: bindcheck.Gen(mode="x"),
                   lambda: d.scale(np.zeros(3, np.complex128))):
            try:
                fn()
            except (TypeError, ValueError):
                pass

    check_no_growth(round_, [x, out, fout, blob, bad_out, g, d], 3000)


# ---- NumPy import at module initialisation ---------------------------------------------------

def run_fresh(code):
    env = dict(os.environ, PYTHONPATH=TEST_EXT_DIR)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=60)


IMPORT_CASES = [
    # (what replaces numpy._core._multiarray_umath, expected cause on stderr)
    ("types.ModuleType('fake')", "AttributeError"),
    ("_with(types.ModuleType('fake'), _ARRAY_API=5)", "RuntimeError: _ARRAY_API is not PyCapsule object"),
]


@pytest.mark.parametrize("fake,cause", IMPORT_CASES)
def test_broken_numpy_gives_the_import_error_after_printing_the_cause(fake, cause):
    r = run_fresh(f"""
        import sys, types
        import numpy
        def _with(m, **kw):
            for k, v in kw.items():
                setattr(m, k, v)
            return m
        sys.modules['numpy._core._multiarray_umath'] = {fake}
        try:
            import bindcheck
        except ImportError as e:
            print('IMPORT-ERROR', e)
    """)
    assert "IMPORT-ERROR numpy._core.multiarray failed to import" in r.stdout, r.stderr
    assert cause in r.stderr


def test_numpy_import_falls_back_to_the_old_module_path():
    # The new path is made to fail with ModuleNotFoundError; the old path then serves the real
    # array API (NumPy 2's own numpy.core shim deliberately refuses to hand it out).
    r = run_fresh("""
        import sys, types
        import numpy
        try:
            from numpy._core import _multiarray_umath as real
        except ImportError:
            from numpy.core import _multiarray_umath as real
        old = types.ModuleType('numpy.core._multiarray_umath')
        old._ARRAY_API = real._ARRAY_API
        sys.modules['numpy.core._multiarray_umath'] = old
        sys.modules['numpy._core._multiarray_umath'] = None
        import bindcheck
        print('OK', bindcheck.Gen(max_out=2).run(2).tolist())
    """)
    assert "OK [0j, (1+1j)]" in r.stdout, r.stderr


def test_no_numpy_at_all():
    r = run_fresh("""
        import sys
        sys.modules['numpy'] = None
        try:
            import bindcheck
        except ImportError as e:
            print('IMPORT-ERROR', e)
    """)
    assert "IMPORT-ERROR numpy._core.multiarray failed to import" in r.stdout, r.stderr
    assert "ModuleNotFoundError" in r.stderr


# ---- set_telemetry: the capsule of another module --------------------------------------------

def test_set_telemetry_attaches_through_the_capsule():
    from orvane.telemetry import Telemetry

    t = Telemetry(1)
    g = bindcheck.Gen()
    assert g.set_telemetry(t, "gen") is None
    g.run(3)
    assert t.read_dict()["gen.count"].tolist() == [0.0, 1.0, 2.0]
    g.set_telemetry(t._capsule, prefix="gen", decim=2)  # same probe, retuned
    g.run(4)
    assert t.read_dict()["gen.count"].tolist() == [3.0, 5.0]
    g.set_telemetry(None, "gen")
    g.run(2)
    assert t.avail == 0
    raises_exact(ValueError, "decim must be >= 1 (set_telemetry failed (rc=-4))", g.set_telemetry, t, "gen", 0)
    # A decimation the core's int cannot hold is refused, never wrapped to a small one.
    for decim in (2**32 + 1, 2**31):
        raises_exact(ValueError, "decim must be 1 to 2**31 - 1 (set_telemetry failed (rc=-4))", g.set_telemetry, t,
                     "gen", decim)
    raises_exact(ValueError, "decim must not be negative, got -1", g.set_telemetry, t, "gen", -1)
    with pytest.raises(AttributeError):
        g.set_telemetry(5, "gen")
    with pytest.raises(ValueError, match="incorrect name"):
        g.set_telemetry(g._capsule, "gen")
    with pytest.raises(TypeError):
        g.set_telemetry(t, None)
    g.destroy()
    raises_exact(RuntimeError, "destroyed", g.set_telemetry, "anything")


def test_an_attached_context_stays_alive_with_its_user():
    from orvane.telemetry import Telemetry

    released = []

    class Holder:
        def __init__(self):
            self.t = Telemetry(1)

        @property
        def _capsule(self):
            return self.t._capsule

        def __del__(self):
            released.append(self.t.read_dict())

    g = bindcheck.Gen()
    g.set_telemetry(Holder(), "tmp")
    gc.collect()
    g.run(3)  # the context behind the temporary holder is still alive
    assert released == []
    g.set_telemetry(None, "tmp")
    assert [d["tmp.count"].tolist() for d in released] == [[0.0, 1.0, 2.0]]

    def capsule_only():
        return Telemetry(1)._capsule  # the capsule itself keeps its Telemetry alive

    g.set_telemetry(capsule_only(), "c")
    gc.collect()
    g.run(2)
    g.destroy()


# ---- signature-derived rows, array rows and packs (bindcheck.Acc) -----------------------------

def acc_ref(xs, gain=1.0, decay=0.5, sign=1.0, y=0.0):
    out = []
    for x in xs:
        y = decay * y + gain * sign * x
        out.append(y)
    return out


def test_rows_and_packs_keep_the_table_order():
    names = [k for k, v in vars(bindcheck.Acc).items() if callable(v) and not k.startswith("__") or
             k in ("__enter__", "__exit__")]
    assert names == ["step", "steps", "decimate", "impulse", "configure", "set_mode", "hold",
                     "hold_row", "reset", "state_bytes", "get_state", "set_state", "destroy", "__enter__",
                     "__exit__"]
    assert bindcheck.Acc.__doc__ == "A leaky accumulator."
    assert bindcheck.Acc.__text_signature__ == '(gain=1.0, decay=0.5, window=4, mode="add")'
    assert bindcheck.Acc.configure.__text_signature__ == "($self, /, gain, decay=0.5, window=4)"
    assert "Acc" in bindcheck.Acc.destroy.__doc__


def test_constructor_row_takes_keywords_defaults_and_words():
    a = bindcheck.Acc()
    assert a.gain == 1.0 and a.step(2.0) == 2.0 and a.step(0.0) == 1.0
    b = bindcheck.Acc(2.0, 0.25, 2, "sub")
    np.testing.assert_array_equal(b.steps([1.0, 1.0, 1.0]), acc_ref([1, 1, 1], 2.0, 0.25, -1.0))
    raises_exact(MemoryError, "acc_create returned NULL", bindcheck.Acc, window=0)
    raises_exact(ValueError, "mode must be one of \"add\", \"sub\", got 'Add'", bindcheck.Acc,
                 mode="Add")
    with pytest.raises(TypeError):
        bindcheck.Acc(mode=1)
    with pytest.raises(TypeError):
        bindcheck.Acc(1.0, 0.5, 4, "add", 5)
    b.__init__(gain=1.0)  # re-init with a fresh core
    assert b.n == 0 and b.gain == 1.0


def test_method_rows_convert_like_the_interpreters_parser():
    a = bindcheck.Acc(decay=0.0)
    assert a.step(3) == 3.0 and a.step(2.5) == 2.5
    raises_exact(TypeError, "must be real number, not str", a.step, "x")
    raises_exact(TypeError, "Acc.step() takes no keyword arguments", a.step, x=1.0)
    a.configure(2.0)  # decay and window from the docstring's defaults
    a.reset()
    assert (a.gain, a.step(1.0), a.step(0.0)) == (2.0, 2.0, 1.0)
    a.configure(gain=1.0, window=3)
    a.configure(1.0, 0.0, window=2)
    a.configure(1.0, decay=0.0)

    class F(float):  # not an exact float: goes through the generic parser, same value
        pass

    a.configure(F(4.0))
    assert a.gain == 4.0
    for args, kwargs, exc in [(("x",), {}, TypeError), ((), {}, TypeError),
                              ((1.0,), {"gain": 2.0}, TypeError), ((1.0,), {"wind": 2}, TypeError),
                              ((1.0, 0.5, 2, 9), {}, TypeError), ((1.0, 0.5, 2.5), {}, TypeError)]:
        with pytest.raises(exc):
            a.configure(*args, **kwargs)
    assert a.gain == 4.0


def test_function_rows_format_codes():
    s = bindcheck.scale
    assert s(1.5, 2, 1, 2) == 1.5 * 2 + 1 + 2 + 0 + 16
    assert s(1.0, 1.0, 0, 0, l=5, q=1, neg=True) == -7.0
    assert s(x=1.0, k=0.5, i=-2, u=3) == 0.5 - 2 + 3 + 16
    # 'k' and 'K' are counts: what the core's width cannot hold, or a negative, is refused by name;
    # a bit pattern ('B') is taken modulo 2**width. Every integer takes NumPy's scalars.
    raises_exact(ValueError, "u must be <= 4294967295, got 4294967303", s, 1.0, 1.0, 0, 2 ** 32 + 7)
    raises_exact(ValueError, "q must not be negative, got -1", s, 1.0, 1.0, 0, 0, q=-1)
    b = bindcheck.scale_bits
    assert b(1.0, 1.0, 0, 2 ** 32 + 7, q=2 ** 64 + 1) == 1 + 7 + 1
    assert b(0.0, 0.0, 0, -1, q=np.int64(-1)) == float(2 ** 32 - 1) + float(2 ** 64 - 1)
    assert s(np.float64(1.0), np.float32(2.0), np.int16(-3), np.uint64(4), l=np.int8(5),
             q=np.uint8(6)) == 2 - 3 + 4 + 5 + 6
    raises_exact(OverflowError, "signed integer is greater than maximum", s, 1.0, 1.0, 2 ** 31, 0)
    with pytest.raises(OverflowError):
        s(1.0, 1.0, 0, 0, l=2 ** 63)
    with pytest.raises(TypeError):
        s(1.0, 1.0, 0.5, 0)
    assert s(1.0, 1.0, 0, 0, neg=[1]) == -17.0  # 'p': truth value of any object
    k32 = np.float32(0.1)
    assert s(1.0, 0.1, 0, 0, q=0) == pytest.approx(float(k32))  # 'f' rounds to float32
    assert s(1.0, 0.1, 0, 0, q=0) == 1.0 * float(k32)


def test_array_arguments_in_signature_rows():
    w = bindcheck.weighted
    assert w([1.0, 2.0, 3.0]) == 6.5  # w=None passes (NULL, 0)
    assert w(np.arange(3.0), 2.0, np.array([3, 2, 1], np.int32)) == (0 + 2 + 2) * 2.0
    assert w(x=[[1, 2], [3, 4]], w=[1, 1, 1, 0]) == 6.0  # flattened; NumPy's safe rule
    assert w([], w=[]) == 0.0
    with pytest.raises(TypeError):
        w(np.zeros(2, np.complex128))  # no unsafe cast
    with pytest.raises(TypeError):
        w([1.0], w=np.zeros(1, np.float64))  # float64 -> int32 is not safe
    # A required array takes None as NumPy converts it (a float64 NaN), never as an empty array.
    assert np.isnan(w(None))
    assert w.__text_signature__ == "(x, scale=1.0, w=None)"


def test_positional_only_and_keyword_only_rows():
    s = bindcheck.scale_named
    assert s(1.0, 1.0, 0, 0) == -(1 + 0 - 3)
    assert s(1.0, 1.0, i=0, u=0, l=0, neg=False) == 1.0
    raises_exact(TypeError, "scale_named() takes at most 4 positional arguments (5 given)",
                 s, 1.0, 1.0, 0, 0, 7)
    with pytest.raises(TypeError, match="scale_named"):
        s(x=1.0, k=1.0, i=0, u=0)


def test_array_rows_follow_the_three_forms():
    a = bindcheck.Acc(gain=1.0, decay=0.5, window=3)
    x = np.arange(1.0, 10.0)
    want = acc_ref(x)
    r = a.decimate(x)
    np.testing.assert_array_equal(r, want[2::3])
    assert r.flags.owndata and r.size == 3
    out = np.zeros(12, np.float64)
    a.reset()
    v = a.decimate(x, out=out)
    assert v.base is out and v.size == 3
    np.testing.assert_array_equal(v, want[2::3])
    raises_exact(ValueError, "out has 8 elements, need >= 9", a.decimate, x, out=np.zeros(8))
    raises_exact(TypeError, OUT_AB, a.decimate, x, out=np.zeros(4, np.float32))
    a.reset()
    np.testing.assert_array_equal(a.steps(x), want)
    raises_exact(TypeError, OUT_C, a.steps, x, out=np.zeros(9, np.int64))
    raises_exact(ValueError, "out length 3 != input length 9", a.steps, x, out=np.zeros(3))
    g = bindcheck.Acc(decay=0.5)
    np.testing.assert_array_equal(g.impulse(), [1.0])
    g.reset()
    np.testing.assert_array_equal(g.impulse(count=3), [1.0, 0.5, 0.25])
    raises_exact(ValueError, "count must not be negative, got -1", g.impulse, -1)
    np.testing.assert_array_equal(bindcheck.negate([1, 2.5]), [-1.0, -2.5])
    np.testing.assert_array_equal(bindcheck.negate(x=[[1, 2], [3, 4]]), [-1, -2, -3, -4])


def test_status_rows_and_enumeration_arguments():
    a = bindcheck.Acc()
    assert a.set_mode("sub") is None
    assert a.step(1.0) == -1.0
    raises_exact(ValueError, "set_mode failed (rc=-5)", a.set_mode, mode="add")
    raises_exact(ValueError, "mode must be one of \"add\", \"sub\", got 'up'", a.set_mode, "up")
    a.destroy()
    raises_exact(RuntimeError, "destroyed", a.set_mode, 5)
    raises_exact(RuntimeError, "destroyed", a.configure)
    raises_exact(RuntimeError, "destroyed", a.steps, object(), out=3)


# ---- busy objects: a call in progress keeps its core ------------------------------------------

@pytest.mark.parametrize("method", ["hold", "hold_row"])
def test_destroy_during_an_unlocked_call_is_refused(method):
    a = bindcheck.Acc()
    a.step(2.0)
    started = threading.Event()
    result = []

    def work():
        started.set()
        result.append(getattr(a, method)(300.0))

    t = threading.Thread(target=work)
    t.start()
    started.wait()
    # The worker sleeps without the interpreter lock inside hold(): everything that would free
    # the core under it is refused, the rest of the object stays usable.
    text = "{} refused: a call on this Acc is still running"
    refused = 0
    for _ in range(3):
        if not t.is_alive():
            break
        for what, fn in [("destroy", a.destroy), ("__exit__", lambda: a.__exit__(None, None, None)),
                         ("__init__", lambda: a.__init__(gain=5.0))]:
            try:
                fn()
            except RuntimeError as e:
                assert str(e) == text.format(what)
                refused += 1
    t.join()
    assert refused > 0
    assert result == [2.0] and a.gain == 1.0
    assert a.destroy() is None
    raises_exact(RuntimeError, "destroyed", a.step, 1.0)


def test_destroy_from_inside_a_conversion_is_refused():
    a = bindcheck.Acc(decay=0.0)

    class Sneaky:
        def __array__(self, dtype=None, copy=None):
            a.destroy()
            return np.ones(3)

    class SneakyFloat:
        def __float__(self):
            a.destroy()
            return 1.0

    raises_exact(RuntimeError, "destroy refused: a call on this Acc is still running",
                 a.steps, Sneaky())
    with pytest.raises(RuntimeError, match="destroy refused"):
        a.gain = SneakyFloat()
    np.testing.assert_array_equal(a.steps([1.0]), [1.0])
    a.destroy()


def test_rows_that_disagree_with_their_core_fail_the_import():
    r = run_fresh("""
        try:
            import badrows
        except SystemError as e:
            print('SYSTEM-ERROR', e)
    """)
    out = r.stdout
    assert "SYSTEM-ERROR badrows: malformed binding rows:" in out, r.stderr
    for text in ("two: the docstring lists 1 arguments, the core call takes 2",
                 "one: the default of a (1.5) does not fit its format code",
                 "word: the default of w (a) does not fit its format code",
                 "named: the docstring names other"):
        assert text in out, out
