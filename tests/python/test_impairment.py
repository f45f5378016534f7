"""orvane.impairment: DopplerChannel, against the analytic Doppler law (SciPy's periodogram for
the tones, the integral of d(t) for the carrier phase) and its own one-call output."""
import struct

import numpy as np
import pytest
from scipy import signal

from conftest import call_beside_destroy, check_names, gaussian, raises_exact
from orvane.impairment import DopplerChannel
from orvane import impairment


def run(ch, x, blocks):
    """x through ch in blocks of the given sizes (cycled), each call given its own room."""
    out, i, k = [], 0, 0
    while i < x.size:
        n = blocks[k % len(blocks)]
        out.append(ch.execute(x[i:i + n]))
        i += n
        k += 1
    return np.concatenate(out)


def peak_hz(y, fs):
    f, p = signal.periodogram(y, fs, window="blackmanharris", return_onesided=False)
    k = int(np.argmax(p))
    # Parabolic interpolation on the log power around the peak.
    a, b, c = np.log(p[k - 1]), np.log(p[k]), np.log(p[(k + 1) % p.size])
    return f[k] + 0.5 * (a - c) / (a - 2 * b + c) * (f[1] - f[0])


def n_in_of(ch):
    return struct.unpack_from("<Q", ch.get_state(), 16)[0]


def test_module_and_properties():
    check_names([n for n in dir(impairment) if not n.startswith("_")], ["DopplerChannel"],
                "the list in test_module_and_properties", ordered=False)
    assert DopplerChannel.__module__ == "impairment"
    ch = DopplerChannel()
    assert (ch.fs, ch.carrier_hz, ch.doppler_ppm, ch.doppler_rate_ppm_s, ch.elapsed_s, ch.offset_hz) == \
        (1e6, 0.0, 0.0, 0.0, 0.0, 0.0)
    with pytest.raises(AttributeError):
        ch.fs = 2.0
    assert ch.state_bytes() == 880


@pytest.mark.parametrize("kw, reason", [
    *[(dict(fs=v), "fs must be finite and > 0") for v in (0.0, float("nan"), float("inf"))],
    (dict(doppler_ppm=-1e6), "doppler_ppm must be > -1e6 (a time axis that runs forward)"),
    (dict(doppler_ppm=float("nan")), "doppler_ppm must be finite"), (dict(carrier_hz=float("inf")), "carrier_hz must be finite"),
    (dict(doppler_rate_ppm_s=float("-inf")), "doppler_rate_ppm_s must be finite")])
def test_refused_parameters(kw, reason):
    e = raises_exact(MemoryError, f"{reason} (doppler_channel_create returned NULL)", DopplerChannel, **kw)
    assert isinstance(e, ValueError)


def test_part_example_and_reset():
    ch = DopplerChannel(fs=1e6, carrier_hz=2.5e9, doppler_ppm=20.0)
    y = ch.execute(np.ones(1000, np.complex64))
    assert y.dtype == np.complex64 and y.size == 1000
    assert ch.elapsed_s == pytest.approx(0.001)
    assert round(ch.offset_hz, 1) == 50000.0
    ramp = DopplerChannel(1e6, 1e9, 3.0, 400.0)
    ramp.execute(np.ones(5000, np.complex64))
    assert ramp.offset_hz == pytest.approx(3000.0 + 0.005 * 400 * 1e3)
    ramp.reset()
    assert ramp.elapsed_s == 0.0 and ramp.offset_hz == 3000.0


def test_constant_input_leaves_as_the_doppler_tone():
    fs = 1e6
    ch = DopplerChannel(fs, 2.5e9, 20.0)
    y = ch.execute(np.ones(1 << 17, np.complex64))[64:]
    assert peak_hz(y, fs) == pytest.approx(50000.0, abs=2.0)


def test_carrier_phase_follows_the_integral_of_d_under_a_ramp():
    fs, fc, ppm, rate = 1e6, 2.0e9, -7.0, 3000.0
    ch = DopplerChannel(fs, fc, ppm, rate)
    y = run(ch, np.ones(200_000, np.complex64), [65536])
    t = np.arange(y.size) / fs
    phi = fc * (ppm * t + 0.5 * rate * t * t) * 1e-6
    err = np.angle(y.astype(np.complex128) * np.exp(-2j * np.pi * (phi - np.floor(phi))))
    assert np.max(np.abs(err[50:])) < 1e-4  # past the filter's start-up


def test_tone_is_warped_by_one_plus_d():
    fs, f0 = 1e6, 100e3
    n = 1 << 18
    x = np.exp(2j * np.pi * f0 / fs * np.arange(n)).astype(np.complex64)
    ch = DopplerChannel(fs, 0.0, 1000.0)
    y = ch.execute(x)
    # The resampler takes 1 + d inputs per output: fewer outputs, the tone 0.1 % higher.
    assert abs(y.size - n / 1.001) <= 2
    assert peak_hz(y[64:], fs) == pytest.approx(100.1e3, abs=3.0)


def test_any_split_equals_one_call_and_blobs_continue():
    x = gaussian(150_000, seed=4)
    args = (1e6, 2.2e9, -30.0, -2500.0)
    whole = DopplerChannel(*args).execute(x)
    for blocks in ([1, 7, 65536, 3, 70000], [65535, 2], [999]):
        assert np.array_equal(run(DopplerChannel(*args), x, blocks), whole)
    a = DopplerChannel(*args)
    head = a.execute(x[:77777])
    b = DopplerChannel(*args)
    b.set_state(a.get_state())
    assert b.get_state() == a.get_state()
    assert np.array_equal(np.concatenate([head, b.execute(x[77777:])]), whole)


def test_long_calls_lose_no_input():
    n = 300_000
    x = (np.random.default_rng(6).standard_normal(n) + 0j).astype(np.complex64)
    one = DopplerChannel(1e6, 0.0, -1000.0)
    y = one.execute(x)
    assert abs(y.size - 300_300) <= 2
    assert n_in_of(one) == n
    blk = DopplerChannel(1e6, 0.0, -1000.0)
    assert np.array_equal(run(blk, x, [65536]), y)
    assert n_in_of(blk) == n


def test_out_room_and_conversion():
    ch = DopplerChannel(1e6, 0.0, -1000.0)
    mo = ch.execute_max_out()
    assert mo == int(65536 / (1 - 1e-3)) + 2
    raises_exact(ValueError, f"out has {mo - 1} elements, need >= {mo}", ch.execute, np.ones(10, np.complex64),
                 out=np.zeros(mo - 1, np.complex64))
    # A block longer than one chunk needs every chunk's room.
    raises_exact(ValueError, f"out has {mo} elements, need >= {2 * mo}", ch.execute,
                 np.ones(65537, np.complex64), out=np.zeros(mo, np.complex64))
    out = np.zeros(3 * mo, np.complex64)
    r = ch.execute(np.ones(100, np.complex64), out=out)
    assert r.base is out and 99 <= r.size <= 101
    raises_exact(TypeError, "out must be a writable, C-contiguous ndarray of the output dtype", ch.execute,
                 np.ones(4, np.complex64), out=np.zeros(mo, np.complex128))
    with pytest.raises(TypeError):
        ch.execute(np.ones(4, np.complex128))  # no forced narrowing
    assert ch.execute([1, 1j]).dtype == np.complex64
    assert ch.execute(np.zeros(0, np.complex64)).size == 0


def test_impossible_room_is_a_memory_error():
    ch = DopplerChannel(1e6, 0.0, -1000.0)
    blob = bytearray(ch.get_state())
    struct.pack_into("<Q", blob, 16, 2 ** 64 - 10)  # an input clock at the end of its range
    ch.set_state(bytes(blob))
    with pytest.raises(MemoryError):
        ch.execute(np.ones(65537, np.complex64))


def test_a_ramp_to_zero_stops_at_that_input():
    # d(t) = -0.2 t: 1 + d(t) reaches 0 at t = 5 s, input 5000. The call that
    # gets there stops at it with ValueError; the outputs before it count (and
    # are in `out`); nothing from it on is taken, in that call or any later.
    ch = DopplerChannel(fs=1000.0, carrier_hz=1e9, doppler_rate_ppm_s=-2e5)
    assert ch.execute(np.ones(4000, np.complex64)).size > 4000
    before = ch.elapsed_s
    out = np.zeros(200000, np.complex64)
    with pytest.raises(ValueError) as info:
        ch.execute(np.ones(2000, np.complex64), out=out)
    text = str(info.value)
    assert text.startswith("1 + d(t) = 0 at t = 5 s (input 5000) is below 1e-06: ")
    made = round((ch.elapsed_s - before) * 1000.0)
    assert f"; {made} outputs came before it and nothing after it was taken" in text
    assert made > 30000 and np.all(out[:made] != 0) and np.all(out[made:] == 0)
    assert n_in_of(ch) == 5000
    raises_exact(ValueError, "1 + d(t) = 0 at t = 5 s (input 5000) is below 1e-06: the Doppler ramp has stopped "
                 "the channel's time axis; 0 outputs came before it and nothing after it was taken",
                 ch.execute, np.ones(10, np.complex64))
    assert n_in_of(ch) == 5000
    # Past the zero in one input: the dilation below zero is named.
    ch = DopplerChannel(fs=1000.0, doppler_ppm=-999000.0, doppler_rate_ppm_s=-2e6)
    with pytest.raises(ValueError, match=r"^1 \+ d\(t\) = -0\.001 at t = 0\.001 s \(input 1\) is below"):
        ch.execute(np.ones(100, np.complex64))


def test_refused_blobs_change_nothing():
    ch = DopplerChannel(1e6, 1e9, 5.0, 1.0)
    ch.execute(np.ones(3000, np.complex64))
    good = ch.get_state()
    other = DopplerChannel(1e6, 1e9, 5.0, 1.0)
    other.execute(np.ones(1234, np.complex64))
    keep = other.get_state()
    for off, val in ((0, b"X"), (32, b"X"), (40, b"\x01"), (59, b"\x01")):
        bad = good[:off] + val + good[off + 1:]
        raises_exact(ValueError, "set_state rejected the blob", other.set_state, bad)
        assert other.get_state() == keep
    raises_exact(ValueError, "state blob size mismatch", other.set_state, good[:-1])
    raises_exact(TypeError, "set_state expects bytes", other.set_state, bytearray(good))
    other.destroy()
    raises_exact(RuntimeError, "destroyed", other.execute, "anything")


def test_execute_lets_other_threads_run_and_keeps_its_channel():
    x = np.ones(3_000_000, np.complex64)
    ch = DopplerChannel(1e6, 2.5e9, 20.0)
    # The channel is in use by the unlocked core call: it must not be freed under it. With the
    # lock held for the whole core call this thread would stall for all of it.
    result, gap, span, refused = call_beside_destroy(ch, lambda: ch.execute(x))
    assert gap < 0.5 * span
    assert refused == "destroy refused: a call on this DopplerChannel is still running"
    assert abs(result.size - x.size / (1 + 20e-6)) <= 2
    ch.destroy()
