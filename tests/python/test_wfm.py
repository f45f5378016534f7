"""orvane.wfm against the installed package: the synthesis engine one sample and one block at a
time, against the sombrel program and across saved states; the PN and Gold generators; the
waveform helpers against independent references (binascii, NumPy formulas); frames and frame
descriptions with their geometry, CRC and checks."""
import binascii

import numpy as np
import pytest
from conftest import check_names, full_name, raises_exact, rrc_reference, run_sombrel, sombrel_binary

from orvane import wfm
from orvane.wfm import PN, Frame, FrameDesc, Gold, _SynthEngine

BARKER13 = [1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1]
PAYLOAD16 = [1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1]
FRAME_TEXT = ("frame geometry is empty or a field is unbuildable (a literal with no array, or a "
              "generated field with no register width)")


def bits_of(data: bytes):
    return np.unpackbits(np.frombuffer(data, np.uint8))


# =============================================================================================
# Module surface
# =============================================================================================

def test_module_holds_its_types_and_functions_only():
    public = [n for n in dir(wfm) if not n.startswith("__")]
    check_names(public, ["PN", "_SynthEngine", "Gold", "Frame", "FrameDesc", "bpsk_map",
                         "qpsk_map", "wfm_awgn_amplitude", "wfm_ebno_to_snr_db", "mls_poly",
                         "ccsds_asm_bits", "crc16", "rrc_h", "rc_h", "rrc_taps",
                         "dsss_spread"], "the list in test_module_holds_its_types_and_functions_only",
                ordered=False)
    names = {t: full_name(t) for t in (PN, Gold, Frame, FrameDesc)}
    assert names == {PN: "wfm.PN", Gold: "wfm.Gold", Frame: "wfm.Frame",
                     FrameDesc: "wfm.FrameDesc"}
    # The engine carries the generator's name, not the module's.
    assert full_name(_SynthEngine) == "sombrel._SynthEngine"
    for t in (PN, Gold, Frame, FrameDesc, _SynthEngine):
        with pytest.raises(TypeError):
            type("Sub", (t,), {})


def test_engine_method_table_order():
    methods = [n for n, v in _SynthEngine.__dict__.items() if callable(v) and not n.startswith("__")]
    assert methods == ["reset", "step", "steps", "set_rrc", "set_symbols", "set_bits", "set_dsss",
                       "set_dsss_cont", "get_wtype", "get_nsps", "get_sym_pos", "set_wtype",
                       "set_nsps", "set_sym_pos", "get_cur_re", "get_cur_im", "set_cur_re",
                       "set_cur_im", "destroy", "state_bytes", "get_state", "set_state"]


# =============================================================================================
# _SynthEngine
# =============================================================================================

RRC8 = wfm.rrc_taps(0.35, 8, 4)     # power-of-two sps: polyphase interpolator
RRC3 = wfm.rrc_taps(0.35, 3, 4)     # other sps: FIR pulse shaper
SYMS = np.exp(1j * np.arange(7) * 0.9).astype(np.complex64)


def _bits(e):
    e.set_bits([1, 0, 0, 1, 1, 1, 0, 1, 0, 0, 1], 2)


def _bits_rrc(e):
    e.set_bits([1, 0, 1, 1, 0], 1)
    e.set_rrc(RRC8)


def _symbols(e):
    e.set_symbols(SYMS)


def _symbols_fir(e):
    e.set_symbols(SYMS)
    e.set_rrc(RRC3)


def _dsss(e):
    e.set_dsss(acq_code=[1, 1, 0, 1], acq_reps=3, data_code=[1, 0, 0, 1, 0, 1, 1],
               payload=[1, 0, 1, 1], sync=[1, 1, 0], crc=1)


def _dsss_cont(e):
    e.set_dsss_cont([1, 0, 1, 1, 0, 0, 1], 2.5, "prbs")


def _with(taps):
    return lambda e: e.set_rrc(taps)


# (name, constructor keywords, setup, whether the symbols are real). Every configuration runs with
# and without noise.
ENGINES = [
    ("tone", dict(type="tone", freq=12.5e3), None, True),
    ("tone_dc", dict(type="tone"), None, True),
    ("noise", dict(type="noise", seed=11), None, True),
    ("pn", dict(type="pn", freq=-3e3, sps=4), None, True),
    ("bpsk_interp", dict(type="bpsk", freq=7e3, sps=8), _with(RRC8), True),
    ("bpsk_fir", dict(type="bpsk", freq=7e3, sps=3), _with(RRC3), True),
    ("qpsk", dict(type="qpsk", freq=5e3, sps=4, lfsr="fibonacci"), None, False),
    ("qpsk_interp", dict(type="qpsk", sps=8, pn_length=9), _with(RRC8), False),
    ("chirp", dict(type="chirp", freq=1e3, f_end=90e3), None, True),
    ("bits_qpsk", dict(type="bits", freq=2e3, sps=5), _bits, False),
    ("bits_interp", dict(type="bits", sps=8), _bits_rrc, True),
    ("symbols", dict(type="symbols", freq=9e3, sps=2), _symbols, False),
    ("symbols_fir", dict(type="symbols", sps=3), _symbols_fir, False),
    ("dsss_burst", dict(type="dsss", freq=4e3, sps=2), _dsss, True),
    ("dsss_cont", dict(type="dsss", sps=1, pn_length=5), _dsss_cont, True),
]


def make_engine(kw, setup, snr, seed=7):
    kw = dict(kw)
    kw.setdefault("seed", seed)
    e = _SynthEngine(snr=snr, **kw)
    if setup:
        setup(e)
    return e


def assert_same_stream(block, single, exact):
    block = np.asarray(block, np.complex64)
    single = np.asarray(single, np.complex128).astype(np.complex64)
    if exact:
        np.testing.assert_array_equal(single, block)
    else:
        # The one-sample and block orders of the complex product differ in rounding only.
        np.testing.assert_allclose(single, block, rtol=0, atol=1e-6 * max(1.0, np.abs(block).max()))


@pytest.mark.parametrize("snr", [100.0, 6.0], ids=["clean", "noisy"])
@pytest.mark.parametrize("name, kw, setup, real", ENGINES, ids=[e[0] for e in ENGINES])
def test_steps_and_single_steps_give_the_same_stream(name, kw, setup, real, snr):
    n = 1500
    a = make_engine(kw, setup, snr)
    b = make_engine(kw, setup, snr)
    if name == "chirp":
        # A chirp's sweep length is fixed by its first block render; single steps never fix it.
        a.steps(n)
        b.steps(n)
    block = a.steps(n)
    single = [b.step() for _ in range(n)]
    assert_same_stream(block, single, exact=real or snr >= 100.0)
    # Any mixture continues the same stream: 37 single steps, then a block, then single steps.
    mixed = [b.step() for _ in range(37)] + list(b.steps(400)) + [b.step() for _ in range(63)]
    assert_same_stream(a.steps(500), mixed, exact=real or snr >= 100.0)


def test_engine_defaults_and_block_sizes():
    e = _SynthEngine()
    assert e.step() == 1 + 0j
    empty = e.steps(0)
    assert empty.dtype == np.complex64 and empty.shape == (0,)
    one = e.steps()
    assert one.dtype == np.complex64 and one.shape == (1,) and one[0] == 1
    with pytest.raises(ValueError):
        e.steps(-1)
    assert (e.get_wtype(), e.get_nsps(), e.get_sym_pos()) == (0, 8, 0)
    assert (e.get_cur_re(), e.get_cur_im()) == (1.0, 0.0)


def test_seed_uses_its_low_32_bits():
    a = _SynthEngine("noise", seed=5).steps(256)
    b = _SynthEngine("noise", seed=2**32 + 5).steps(256)
    c = _SynthEngine("noise", seed=6).steps(256)
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)


def test_chirp_single_steps_stay_a_tone_until_a_block_fixes_the_sweep():
    e = _SynthEngine("chirp", freq=0.0, f_end=100e3)
    assert all(e.step() == 1 + 0j for _ in range(50))
    ref = _SynthEngine("chirp", freq=0.0, f_end=100e3)
    e.reset()
    np.testing.assert_array_equal(e.steps(1000), ref.steps(1000))
    # The sweep length is now 1000 on both; single steps continue the sweep.
    single = [e.step() for _ in range(300)]
    assert_same_stream(ref.steps(300), single, exact=True)
    # The instantaneous frequency of the continued sweep is the end frequency (it holds there).
    phase = np.unwrap(np.angle(np.asarray(single)))
    assert np.allclose(np.diff(phase) * 1e6 / (2 * np.pi), 100e3, rtol=1e-3)


def test_pn_driven_engines_follow_the_pn_generator():
    e = _SynthEngine("bpsk", sps=1, seed=1, pn_length=7)
    chips = PN(seed=1, length=7).generate(200)
    np.testing.assert_array_equal(e.steps(200), (1 - 2 * chips.astype(np.float32)).astype(np.complex64))
    # qpsk: the first chip of each pair sets I, the second Q.
    q = _SynthEngine("qpsk", sps=1, seed=1, pn_length=7).steps(100)
    pairs = PN(seed=1, length=7).generate(200).reshape(-1, 2)
    np.testing.assert_array_equal(q, wfm.qpsk_map(pairs[:, 0] + 2 * pairs[:, 1]))


ENGINE_WORD_ERRORS = [
    (dict(type="sine"), 'type must be one of "tone", "noise", "pn", "bpsk", "qpsk", "chirp", '
                        '"bits", "symbols", "dsss", got \'sine\''),
    (dict(type="Tone"), 'type must be one of "tone", "noise", "pn", "bpsk", "qpsk", "chirp", '
                        '"bits", "symbols", "dsss", got \'Tone\''),
    (dict(snr_mode="snr"), 'snr_mode must be one of "auto", "fs", "ebno", "esno", got \'snr\''),
    (dict(lfsr="gold"), 'lfsr must be "galois" or "fibonacci", got \'gold\''),
    # Words are translated in the order type, snr_mode, lfsr.
    (dict(type="x", snr_mode="y", lfsr="z"), 'type must be one of "tone", "noise", "pn", "bpsk", '
                                             '"qpsk", "chirp", "bits", "symbols", "dsss", got \'x\''),
    (dict(snr_mode="y", lfsr="z"), 'snr_mode must be one of "auto", "fs", "ebno", "esno", got \'y\''),
]


@pytest.mark.parametrize("kw, text", ENGINE_WORD_ERRORS)
def test_engine_word_errors(kw, text):
    raises_exact(ValueError, text, _SynthEngine, **kw)


def test_engine_refusals_without_effect():
    bits_text = "set_bits: empty pattern, modulation not in 0..2, or not a bits synth"
    e = _SynthEngine("bits", sps=2)
    e.set_bits([1, 0, 1], 1)
    before = e.get_state()
    raises_exact(ValueError, bits_text, e.set_bits, [1, 0], 3)
    raises_exact(ValueError, bits_text, e.set_bits, [], 1)
    raises_exact(ValueError, bits_text, _SynthEngine().set_bits, [1, 0], 1)
    with pytest.raises(TypeError):
        e.set_bits(np.array([1.0, 0.0]))  # float64 is not cast to uint8
    assert e.get_state() == before

    raises_exact(ValueError, "set_symbols: empty stream or not a symbols synth",
                 _SynthEngine("tone").set_symbols, [1 + 1j])
    raises_exact(ValueError, "set_symbols: empty stream or not a symbols synth",
                 _SynthEngine("symbols").set_symbols, [])
    raises_exact(ValueError, "set_rrc: empty taps or alloc failed",
                 _SynthEngine("bpsk").set_rrc, [])
    dsss_text = ("set_dsss: invalid burst geometry (frame bits need a data code; burst must be "
                 "non-empty), or not a dsss synth")
    raises_exact(ValueError, dsss_text, _SynthEngine("dsss").set_dsss)
    raises_exact(ValueError, dsss_text, _SynthEngine("dsss").set_dsss, payload=[1, 0])
    raises_exact(ValueError, dsss_text, _SynthEngine("bits").set_dsss, data_code=[1, 0],
                 payload=[1])
    cont_text = ("set_dsss_cont: invalid geometry (need a code, chips_per_symbol >= 1, a payload "
                 "for data='bits', a valid pn_length for data='prbs'), or not a dsss synth")
    raises_exact(ValueError, cont_text, _SynthEngine("dsss").set_dsss_cont, [1, 0], 0.5)
    raises_exact(ValueError, cont_text, _SynthEngine("dsss").set_dsss_cont, [1, 0], 2.0, "bits")
    raises_exact(ValueError, cont_text, _SynthEngine("tone").set_dsss_cont, [1, 0], 2.0)


def test_engine_setter_conversions():
    # A tone ignores pulse shaping: nothing changes.
    t = _SynthEngine("tone", freq=1e3)
    ref = _SynthEngine("tone", freq=1e3)
    assert t.set_rrc(RRC8) is None
    np.testing.assert_array_equal(t.steps(100), ref.steps(100))
    # set_symbols narrows complex128 (and integers) to complex64 instead of refusing.
    s = _SynthEngine("symbols", sps=1)
    s.set_symbols(np.array([1 + 2j, 3 - 4j, 5]))
    np.testing.assert_array_equal(s.steps(3), np.array([1 + 2j, 3 - 4j, 5], np.complex64))
    # A payload decides the data by itself; the data word is then not looked at.
    d = _SynthEngine("dsss", sps=1)
    assert d.set_dsss_cont([1, 0, 1, 1], 4.0, "bogus", [1, 0]) is None
    raises_exact(ValueError, "set_dsss_cont: data must be 'none', 'prbs', or 'bits'",
                 d.set_dsss_cont, [1, 0, 1, 1], 4.0, "bogus")
    # Raw fields are written as given.
    e = _SynthEngine("bpsk", sps=4)
    e.set_sym_pos(-3)
    assert e.get_sym_pos() == 2**32 - 3
    e.set_cur_re(0.25)
    e.set_cur_im(-2.0)
    e.set_wtype(6)
    assert (e.get_cur_re(), e.get_cur_im(), e.get_wtype()) == (0.25, -2.0, 6)


def test_raw_setters_never_break_stepping():
    # nsps 0 is accepted, but pulse shaping it cannot split is refused, not divided by zero.
    e = _SynthEngine("bpsk", sps=4)
    e.set_nsps(0)
    assert e.get_nsps() == 0
    raises_exact(ValueError, "set_rrc: empty taps or alloc failed", e.set_rrc, RRC8)
    assert e.steps(64).shape == (64,)
    # Types without a defined source hold the current symbol; a PN type without a generator too.
    for wtype in (9, 200, 2**31 - 1):
        x = _SynthEngine("tone")
        x.set_wtype(wtype)
        assert np.all(x.steps(10) == 1) and x.step() == 1
    y = _SynthEngine("bits")
    y.set_wtype(4)  # qpsk, but no PN generator
    assert np.all(np.isfinite(y.steps(50))) and np.isfinite(y.step())


def test_dsss_burst_sizes_that_overflow_are_refused():
    e = _SynthEngine("dsss", sps=1)
    text = ("set_dsss: invalid burst geometry (frame bits need a data code; burst must be "
            "non-empty), or not a dsss synth")
    # 4 * (2**62 + 1) wraps to 4 in 64 bits.
    raises_exact(ValueError, text, e.set_dsss, acq_code=[1, 0, 1, 1], acq_reps=2**62 + 1,
                 data_code=[1, 0], payload=[1, 0])
    # Large but representable: no memory for it, refused the same way.
    raises_exact(ValueError, text, e.set_dsss, acq_code=[1, 0, 1, 1], acq_reps=2**61,
                 data_code=[1, 0], payload=[1, 0])
    # A negative repetition count is no acquisition at all.
    e.set_dsss(acq_code=[1, 1], acq_reps=-5, data_code=[1, 0], payload=[1])
    ref = _SynthEngine("dsss", sps=1)
    ref.set_dsss(data_code=[1, 0], payload=[1])
    np.testing.assert_array_equal(e.steps(100), ref.steps(100))


@pytest.mark.parametrize("snr", [100.0, 3.0], ids=["clean", "noisy"])
@pytest.mark.parametrize("name, kw, setup, real", ENGINES, ids=[e[0] for e in ENGINES])
def test_state_continues_exactly_in_a_fresh_engine(name, kw, setup, real, snr):
    a = make_engine(kw, setup, snr)
    a.steps(777)
    a.step()
    blob = a.get_state()
    assert len(blob) == a.state_bytes()
    b = make_engine(kw, setup, snr)
    if name == "chirp":
        b.steps(777)  # the sweep length is configuration, not state: fix it the same way first
    b.set_state(blob)
    np.testing.assert_array_equal(b.steps(1000), a.steps(1000))
    assert b.step() == a.step()


def test_blobs_of_other_engines_are_refused_without_effect():
    long_bits = _SynthEngine("bits", sps=1)
    long_bits.set_bits((np.arange(100) % 2).astype(np.uint8), 1)
    long_bits.steps(57)
    blob = long_bits.get_state()
    short = _SynthEngine("bits", sps=1)
    short.set_bits([1, 0, 1, 1, 0, 0, 0, 1, 1, 0], 1)
    short.steps(3)
    before = short.get_state()
    # Same size, but the bit position lies past this engine's pattern.
    assert len(blob) == short.state_bytes()
    raises_exact(ValueError, "set_state rejected the blob", short.set_state, blob)
    assert short.get_state() == before
    # Another set of sub-objects: another size.
    noisy = _SynthEngine("bits", sps=1, snr=10.0)
    raises_exact(ValueError, "state blob size mismatch", noisy.set_state, blob)
    raises_exact(ValueError, "state blob size mismatch", short.set_state, before[:-1])
    raises_exact(TypeError, "set_state expects bytes", short.set_state, bytearray(before))
    bad_tag = b"XXXX" + before[4:]
    raises_exact(ValueError, "set_state rejected the blob", short.set_state, bad_tag)
    # FIR-shaped and interpolating engines nest different blobs at the same place.
    fir = _SynthEngine("bpsk", sps=3)
    fir.set_rrc(np.ones(8, np.float32))
    interp = _SynthEngine("bpsk", sps=4)
    interp.set_rrc(np.ones(8, np.float32))
    with pytest.raises(ValueError):
        interp.set_state(fir.get_state())
    assert short.get_state() == before


def test_destroyed_engine():
    e = _SynthEngine("bpsk")
    assert e.destroy() is None and e.destroy() is None
    assert e.__exit__(None, None, None) is None
    for call in (lambda: e.step(), lambda: e.steps("bad"), lambda: e.set_bits(1.5, "x"),
                 lambda: e.set_state(42), lambda: e.get_wtype(), lambda: e.set_dsss(bogus=1),
                 lambda: e.reset()):
        raises_exact(RuntimeError, "destroyed", call)
    with _SynthEngine() as f:
        assert f.step() == 1
    raises_exact(RuntimeError, "destroyed", f.step)


# ---- the same samples as the generator program ------------------------------------------------

SOMBREL_CASES = [
    # (command-line source options, engine keywords, setup)
    (["--type", "tone", "--fs", "48000", "--freq", "1500"], dict(type="tone", fs=48000, freq=1500),
     None),
    (["--type", "noise", "--seed", "9"], dict(type="noise", seed=9), None),
    (["--type", "bpsk", "--sps", "4", "--pulse", "rrc", "--fs", "48000", "--freq", "1000",
      "--seed", "5"], dict(type="bpsk", fs=48000, freq=1000, seed=5, sps=4, pn_length=15),
     lambda e: e.set_rrc(wfm.rrc_taps(0.35, 4, 8))),
    (["--type", "qpsk", "--sps", "3", "--pulse", "rrc", "--rrc-beta", "0.5", "--rrc-span", "5",
      "--pn-length", "9", "--lfsr", "fibonacci", "--freq", "-20000", "--fs", "1e6"],
     dict(type="qpsk", fs=1e6, freq=-20000, sps=3, pn_length=9, lfsr="fibonacci"),
     lambda e: e.set_rrc(wfm.rrc_taps(0.5, 3, 5))),
    (["--type", "chirp", "--fs", "1e6", "--freq", "-1e5", "--f-end", "2e5"],
     dict(type="chirp", fs=1e6, freq=-1e5, f_end=2e5), None),
    (["--type", "bits", "--bits", "1101001110", "--modulation", "qpsk", "--sps", "2",
      "--fs", "1e6", "--freq", "3e3"], dict(type="bits", fs=1e6, freq=3e3, sps=2, pn_length=15),
     lambda e: e.set_bits([1, 1, 0, 1, 0, 0, 1, 1, 1, 0], 2)),
    (["--type", "symbols", "--symbols-file", "{symbols}", "--sps", "3", "--pulse", "rrc",
      "--freq", "5e3", "--fs", "1e6"], dict(type="symbols", fs=1e6, freq=5e3, sps=3, pn_length=15),
     lambda e: (e.set_symbols(SYMS), e.set_rrc(wfm.rrc_taps(0.35, 3, 8)))),
    # A burst's length is derived from its frame: (4 * 3 + 7 * (3 + 4 + 16)) chips of 2 samples.
    (["--type", "dsss", "--acq-code", "1101", "--acq-reps", "3", "--data-code", "1001011",
      "--sync", "110", "--bits", "1011", "--sps", "2", "--fs", "1e6", "--freq", "2e3"],
     dict(type="dsss", fs=1e6, freq=2e3, sps=2, pn_length=15),
     lambda e: e.set_dsss(acq_code=[1, 1, 0, 1], acq_reps=3, data_code=[1, 0, 0, 1, 0, 1, 1],
                          sync=[1, 1, 0], payload=[1, 0, 1, 1], crc=1)),
]


@pytest.mark.parametrize("opts, kw, setup", SOMBREL_CASES, ids=lambda v: v[1] if isinstance(v, list) else None)
def test_engine_renders_what_sombrel_writes(opts, kw, setup, tmp_path):
    if sombrel_binary() is None:
        pytest.skip("the sombrel program is not built")
    count = 10000  # several of sombrel's 4096-sample blocks
    path = tmp_path / "out.cf32"
    SYMS.tofile(tmp_path / "syms.cf32")
    opts = [o.replace("{symbols}", str(tmp_path / "syms.cf32")) for o in opts]
    rc, _, err = run_sombrel(*opts, "--count", count, "-o", path)
    assert rc == 0, err
    written = np.fromfile(path, np.complex64)
    assert written.size == (346 if kw["type"] == "dsss" else count)
    e = _SynthEngine(**kw)
    if setup:
        setup(e)
    np.testing.assert_array_equal(written, e.steps(written.size))


# =============================================================================================
# PN and Gold
# =============================================================================================

def chips(text):
    return np.array([int(c) for c in text], np.uint8)


def test_pn_and_gold_reference_sequences():
    pn = PN(seed=1, length=7)
    first = pn.generate(20)
    assert first.dtype == np.uint8
    np.testing.assert_array_equal(first, chips("11111110101010011001"))
    pn.reset()
    seq = pn.generate(3 * 127)
    np.testing.assert_array_equal(seq[:127], seq[127:254])
    assert all(not np.array_equal(seq[:127], seq[p:p + 127]) for p in range(1, 127))
    assert seq[:127].sum() == 64
    fib = PN(seed=1, length=7, lfsr="fibonacci")
    np.testing.assert_array_equal(fib.generate(20), chips("10000001000001100001"))
    # The poly default is the maximal-length mask; an explicit one is used as given.
    np.testing.assert_array_equal(PN(0x41, 1, 7).generate(300), PN(seed=1, length=7).generate(300))

    g = Gold()
    np.testing.assert_array_equal(g.generate(15), chips("010001011101111"))
    g.reset()
    code = g.generate(2046)
    np.testing.assert_array_equal(code[:1023], code[1023:])


def test_gold_default_registers_are_a_preferred_pair():
    # A Gold code made from a preferred pair of 10-bit registers has a three-valued periodic
    # autocorrelation off its peak: {-65, -1, 63}.
    c = 1.0 - 2.0 * Gold().generate(1023)
    spec = np.fft.fft(c)
    acf = np.rint(np.fft.ifft(spec * np.conj(spec)).real).astype(int)
    assert acf[0] == 1023
    assert set(acf[1:]) <= {-65, -1, 63}


def test_mls_poly_table():
    assert wfm.mls_poly(7) == 0x41
    assert wfm.mls_poly(64) == 0x800000000000000D
    assert wfm.mls_poly(np.uint8(7)) == 0x41
    for n in (0, 1, 65, 2**31, 2**32 - 1):
        assert wfm.mls_poly(n) == 0
    # A length the core's 32 bits cannot hold is refused, never read as another length.
    raises_exact(ValueError, "n must be <= 4294967295, got 4294967303", wfm.mls_poly, 2**32 + 7)
    for n in range(2, 65):
        assert wfm.mls_poly(n) >> (n - 1) == 1, n  # bit n-1 set, nothing above


@pytest.mark.parametrize("n", range(2, 17))
def test_mls_poly_gives_maximal_length_registers(n):
    period = 2**n - 1
    pn = PN(seed=1, length=n)

    def register():
        return np.frombuffer(pn.get_state()[16:24], "<u8")[0]

    seed = register()
    seq = pn.generate(period)
    assert register() == seed  # back at the seed after one period
    assert seq.sum() == 2**(n - 1)
    # No shorter period: for each prime factor q of the period, (period / q) steps do not return.
    m, q, factors = period, 2, set()
    while q * q <= m:
        while m % q == 0:
            factors.add(q)
            m //= q
        q += 1
    if m > 1:
        factors.add(m)
    for q in factors:
        pn.reset()
        pn.generate(period // q)
        assert register() != seed


def test_generator_refusals_and_forms():
    # Its own defaults are refused, saying why; the exception is both the MemoryError the text
    # always raised and a ValueError.
    e = raises_exact(MemoryError, "seed must be non-zero and length 1 to 64 (pn_create returned NULL)", PN)
    assert isinstance(e, ValueError)
    raises_exact(MemoryError, "seed must be non-zero (pn_create returned NULL)", PN, length=7)
    raises_exact(MemoryError, "length must be 1 to 64 (pn_create returned NULL)", PN, seed=1, length=65)
    raises_exact(MemoryError, "seed_a and seed_b must be non-zero (gold_create returned NULL)", Gold, seed_a=0)
    raises_exact(MemoryError, "length must be 1 to 64 (gold_create returned NULL)", Gold, length=0)
    raises_exact(ValueError, "length must not be negative, got -7", PN, seed=1, length=-7)
    # Seeds and feedback masks are bit patterns: any integer, NumPy's too, taken modulo 2**64.
    assert PN(seed=-1, length=7).generate(20).tolist() == PN(seed=2**64 - 1, length=7).generate(20).tolist()
    assert PN(seed=np.uint64(5), poly=np.int64(0x41), length=np.int8(7)).generate(9).tolist() == \
        PN(seed=5, poly=0x41, length=7).generate(9).tolist()
    raises_exact(ValueError, 'lfsr must be one of "galois", "fibonacci", got \'Galois\'',
                 PN, seed=1, length=7, lfsr="Galois")
    pn = PN(seed=1, length=7)
    assert pn.generate_max_out() == 0 and pn.state_bytes() == 24 and Gold().state_bytes() == 32
    out = np.full(30, 9, np.uint8)
    view = pn.generate(20, out=out)
    assert view.base is out and view.shape == (20,) and np.all(out[20:] == 9)
    np.testing.assert_array_equal(view, chips("11111110101010011001"))
    raises_exact(ValueError, "out has 10 elements, need >= 11", pn.generate, 11,
                 out=np.zeros(10, np.uint8))
    raises_exact(TypeError, "out must be a writable, C-contiguous ndarray of the output dtype",
                 pn.generate, 4, out=np.zeros(4, np.int8))
    assert pn.generate(0).shape == (0,)


@pytest.mark.parametrize("make", [lambda: PN(seed=0x5A5, length=23, lfsr="fibonacci"),
                                  lambda: PN(seed=3, length=64),
                                  lambda: Gold(),
                                  lambda: Gold(0x204, 1, 0x3A6, 0x155, 10)])
def test_generator_state_continues_in_a_fresh_object(make):
    a = make()
    a.generate(1234)
    blob = a.get_state()
    b = make()
    b.set_state(blob)
    np.testing.assert_array_equal(b.generate(5000), a.generate(5000))
    raises_exact(ValueError, "set_state rejected the blob", b.set_state, b"ZZZZ" + blob[4:])


def test_destroyed_generators():
    for g in (PN(seed=1, length=5), Gold()):
        g.destroy()
        g.destroy()
        for call in (g.reset, lambda: g.generate("x"), g.get_state, g.generate_max_out):
            raises_exact(RuntimeError, "destroyed", call)


# =============================================================================================
# Waveform helpers
# =============================================================================================

def test_crc16_matches_binascii():
    rng = np.random.default_rng(1)
    cases = [b"123456789", b"", b"\x00", b"\xff" * 7] + \
            [rng.integers(0, 256, n, dtype=np.uint8).tobytes() for n in (1, 2, 31, 300)]
    for data in cases:
        assert wfm.crc16(bits_of(data)) == binascii.crc_hqx(data, 0xFFFF), data
    assert wfm.crc16(bits_of(b"123456789")) == 0x29B1
    assert wfm.crc16([]) == 0xFFFF
    # Only bit 0 of each element counts.
    assert wfm.crc16([2, 0, 5]) == wfm.crc16([0, 0, 1])
    # Any bit count, against the register written out bit by bit.
    for n in list(range(0, 41)) + [1001]:
        b = rng.integers(0, 256, n, dtype=np.uint8)
        reg = 0xFFFF
        for x in b & 1:
            fb = ((reg >> 15) ^ int(x)) & 1
            reg = ((reg << 1) ^ (0x1021 if fb else 0)) & 0xFFFF
        assert wfm.crc16(b) == reg, n
    with pytest.raises(TypeError):
        wfm.crc16(np.array([1.0, 0.0]))


def test_symbol_maps():
    np.testing.assert_array_equal(wfm.bpsk_map([0, 1, 0, 1]), [1, -1, 1, -1])
    assert wfm.bpsk_map([0, 1]).dtype == np.complex64
    k = np.float32(0.70710677)
    np.testing.assert_array_equal(wfm.qpsk_map([0, 1, 2, 3]),
                                  np.array([k + 1j * k, -k + 1j * k, k - 1j * k, -k - 1j * k],
                                           np.complex64))
    np.testing.assert_array_equal(wfm.qpsk_map([4]), wfm.qpsk_map([0]))
    # Every length around the vector block sizes, against a plain NumPy mapping.
    rng = np.random.default_rng(2)
    for n in list(range(0, 41)) + [1000, 1003]:
        b = rng.integers(0, 256, n, dtype=np.uint8)
        bp = wfm.bpsk_map(b)
        np.testing.assert_array_equal(bp, (1 - 2 * (b & 1).astype(np.float32)).astype(np.complex64))
        assert not np.signbit(bp.imag).any()
        q = wfm.qpsk_map(b)
        np.testing.assert_array_equal(q.real, (1 - 2 * (b & 1).astype(np.float32)) * k)
        np.testing.assert_array_equal(q.imag, (1 - 2 * ((b >> 1) & 1).astype(np.float32)) * k)
    # A strided input is read as its values.
    b = rng.integers(0, 4, 64, dtype=np.uint8)
    np.testing.assert_array_equal(wfm.qpsk_map(b[::2]), wfm.qpsk_map(b[::2].copy()))


@pytest.mark.parametrize("beta", [0.0, 0.2, 0.35, 0.5, 1.0])
def test_rrc_h_against_the_textbook_formula(beta):
    t = np.concatenate([np.linspace(-6, 6, 481), [1e-12, -1e-12]])
    if beta > 0:
        t = np.concatenate([t, [1 / (4 * beta), -1 / (4 * beta)]])
    h = wfm.rrc_h(t, beta)
    assert h.dtype == np.float64 and h.shape == t.shape
    np.testing.assert_allclose(h, rrc_reference(t, beta), rtol=1e-12, atol=1e-14)
    assert h[np.argmin(np.abs(t))] == pytest.approx(1 + beta * (4 / np.pi - 1), abs=1e-15)


def test_rrc_h_singular_points_and_domain():
    assert wfm.rrc_h([0.0], 0.35)[0] == pytest.approx(1.0956338, abs=1e-7)
    s = 1 / 1.4
    at, near = wfm.rrc_h([s, s + 1e-7], 0.35)
    assert at == pytest.approx(0.2606035, abs=1e-7) and near == pytest.approx(0.2606033, abs=1e-7)
    for beta in (1.5, -0.1, float("nan"), float("inf")):
        np.testing.assert_array_equal(wfm.rrc_h([0.0, 0.3, 2.0], beta), [0.0, 0.0, 0.0])
        np.testing.assert_array_equal(wfm.rc_h([0.0, 0.3, 2.0], beta), [0.0, 0.0, 0.0])
    assert wfm.rrc_h([], 0.3).shape == (0,)


@pytest.mark.parametrize("beta", [0.0, 0.25, 0.35, 0.6, 1.0])
def test_rc_h(beta):
    t = np.linspace(-5, 5, 401)
    regular = np.ones(t.shape, bool) if beta == 0 else np.abs(np.abs(t) - 1 / (2 * beta)) > 1e-6
    with np.errstate(divide="ignore", invalid="ignore"):
        ref = np.sinc(t) * np.cos(np.pi * beta * t) / (1 - (2 * beta * t) ** 2)
    h = wfm.rc_h(t, beta)
    np.testing.assert_allclose(h[regular], ref[regular], rtol=1e-9, atol=1e-12)
    # Peak 1 at t = 0 and zero crossings at the other integers (Nyquist).
    assert wfm.rc_h([0.0], beta)[0] == 1.0
    ints = np.array([k for k in range(-5, 6) if k != 0 and (beta == 0 or abs(abs(k) - 1 / (2 * beta)) > 1e-6)], float)
    np.testing.assert_allclose(wfm.rc_h(ints, beta), 0.0, atol=1e-15)
    if beta > 0:
        edge = 1 / (2 * beta)
        lim, near = wfm.rc_h([edge, edge + 1e-6], beta)
        assert lim == pytest.approx(beta / 2 * np.sin(np.pi / (2 * beta)), abs=1e-15)
        assert near == pytest.approx(lim, abs=1e-5)


@pytest.mark.parametrize("beta, sps, span", [(0.35, 8, 4), (0.25, 4, 4), (0.5, 3, 6), (0.0, 2, 3),
                                             (1.0, 5, 2)])
def test_rrc_taps_are_rrc_h_sampled_and_normalised(beta, sps, span):
    taps = wfm.rrc_taps(beta, sps, span)
    assert taps.dtype == np.float32 and taps.shape == (2 * sps * span + 1,)
    t = (np.arange(taps.size) - sps * span) / sps
    h = wfm.rrc_h(t, beta)
    np.testing.assert_allclose(taps, h / np.sqrt(np.sum(h * h)), rtol=2e-7, atol=1e-8)
    assert np.sum(taps.astype(float) ** 2) == pytest.approx(1.0, abs=1e-6)
    assert np.argmax(taps) == sps * span
    np.testing.assert_array_equal(taps, taps[::-1])


def test_rrc_taps_sizes():
    np.testing.assert_array_equal(wfm.rrc_taps(0.35, 0, 4), np.zeros(1, np.float32))
    np.testing.assert_array_equal(wfm.rrc_taps(0.35, 4, 0), np.zeros(1, np.float32))
    np.testing.assert_array_equal(wfm.rrc_taps(0.35, -2, -3), np.zeros(13, np.float32))
    with pytest.raises(ValueError):
        wfm.rrc_taps(0.35, -2, 3)  # negative count, refused by NumPy
    # 2 * 2**30 * 2 + 1 would wrap to 1 in 32 bits.
    raises_exact(ValueError, "rrc_taps: 2*sps*span + 1 = 4294967297 taps is more than 2147483647",
                 wfm.rrc_taps, 0.35, 2**30, 2)
    # Two negative extremes: 2**63 + 1 taps, a count even 64 signed bits cannot hold.
    raises_exact(ValueError,
                 "rrc_taps: 2*sps*span + 1 = 9223372036854775809 taps is more than 2147483647",
                 wfm.rrc_taps, 0.35, -2**31, -2**31)
    with pytest.raises(ValueError):
        wfm.rrc_taps(0.35, 2**31 - 1, 2**31 - 1)
    with pytest.raises(OverflowError):
        wfm.rrc_taps(0.35, 2**31, 1)


def test_dsss_spread():
    rng = np.random.default_rng(3)
    syms = (rng.standard_normal(9) + 1j * rng.standard_normal(9)).astype(np.complex64)
    code = rng.integers(0, 4, 20, dtype=np.uint8)
    for sf in (1, 7, 20):
        ref = np.kron(syms, 1 - 2 * (code[:sf] & 1).astype(np.float32)).astype(np.complex64)
        np.testing.assert_array_equal(wfm.dsss_spread(syms, code, sf), ref)
    np.testing.assert_array_equal(wfm.dsss_spread(syms, code, 21), np.zeros(9 * 21, np.complex64))
    assert wfm.dsss_spread(syms, code, 0).shape == (0,)
    assert wfm.dsss_spread([], code, 5).shape == (0,)
    np.testing.assert_array_equal(wfm.dsss_spread([1 + 1j], [0, 1], 2), [1 + 1j, -1 - 1j])


def test_marker_and_snr_conversions():
    np.testing.assert_array_equal(wfm.ccsds_asm_bits(), bits_of(bytes.fromhex("1ACFFC1D")))
    assert wfm.ccsds_asm_bits().dtype == np.uint8
    assert wfm.wfm_ebno_to_snr_db(10, 2, 8) == pytest.approx(3.9794, abs=1e-4)
    f32 = np.float32
    expect = f32(f32(10) + f32(10) * np.log10(f32(2))) - f32(10) * np.log10(f32(8))
    assert wfm.wfm_ebno_to_snr_db(10, 2, 8) == pytest.approx(float(expect), abs=2e-6)
    assert wfm.wfm_awgn_amplitude(0, 1) == pytest.approx(np.sqrt(0.5), rel=1e-7)
    for snr, p in [(0.0, 1.0), (10.0, 2.0), (-3.0, 0.5), (40.0, 1e-3)]:
        assert wfm.wfm_awgn_amplitude(snr, p) == pytest.approx(np.sqrt(10 ** (-snr / 10) * p / 2), rel=1e-6)
    # A noise engine (unit total power) has the deviation of 0 dB below unit power per component.
    noise = _SynthEngine("noise", seed=4).steps(200000)
    assert noise.real.std() == pytest.approx(wfm.wfm_awgn_amplitude(0, 1), rel=0.01)


# =============================================================================================
# Frames
# =============================================================================================

def barker_frame(cls=Frame, **kw):
    return cls([], BARKER13, PAYLOAD16, **kw)


def test_frame_geometry_and_bits():
    f = barker_frame(crc="crc16")
    assert f.nbits == 45 and f.n_fields() == 4 and f.n_stages() == 1
    lay = f.layout()
    assert type(lay).__module__ == "orvane.wfm" and type(lay).__name__ == "FrameLayout"
    assert tuple(lay) == (0, 0, 0, 13, 13, 16, 29, 16, 45)
    bits = f.bits()
    assert bits.dtype == np.uint8 and bits.shape == (45,)
    np.testing.assert_array_equal(bits[:29], BARKER13 + PAYLOAD16)
    # The CRC-16 covers the payload, MSB first.
    crc = int("".join(map(str, bits[29:])), 2)
    assert crc == binascii.crc_hqx(np.packbits(PAYLOAD16).tobytes(), 0xFFFF)
    assert f.crc_ok(bits) == 1
    np.testing.assert_array_equal(f.bits(3), np.tile(bits, 3))
    assert f.bits_max_out(3) == 135 and f.bits(0).shape == (0,)
    # A preamble repeated, then no CRC.
    g = Frame([1, 0], BARKER13, PAYLOAD16, preamble_reps=3)
    assert tuple(g.layout()) == (0, 6, 6, 13, 19, 16, 35, 0, 35)
    np.testing.assert_array_equal(g.bits()[:6], [1, 0, 1, 0, 1, 0])
    assert g.crc_ok(g.bits()) == -1


def test_frame_generated_fields_match_the_generators():
    f = Frame([], BARKER13, [], payload_kind="pn", payload_nbits=1024, payload_reg_bits=10,
              crc="crc16")
    assert f.nbits == 1053
    bits = f.bits()
    # Seed 0 acts as 1, poly 0 as the maximal-length mask.
    np.testing.assert_array_equal(bits[13:1037], PN(seed=1, length=10).generate(1024))
    assert f.crc_ok(bits) == 1
    gold = Frame([], [], [], payload_kind="gold", payload_nbits=100, payload_reg_bits=10,
                 payload_taps_a=934, payload_seed_a=350, payload_taps_b=567, payload_seed_b=73)
    np.testing.assert_array_equal(gold.bits(), Gold().generate(100))
    dotted = Frame([], [1, 1], [], preamble_kind="dotted", preamble_nbits=5, preamble_reps=2)
    np.testing.assert_array_equal(dotted.bits(), [1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 1])


def test_frame_desc_geometry_crc_and_check():
    d = barker_frame(FrameDesc, crc="crc16")
    assert d.n_fields() == 4 and d.nbits == 0
    assert d.bits().shape == (0,)
    assert d.crc_ok([0] * 10) == -1
    assert tuple(d.check([0] * 45)) == (0,) * 7
    assert d.field_off(2) == 0
    d.build()
    assert d.nbits == 45 and d.n_stages() == 1
    assert [d.field_off(i) for i in range(4)] == [0, 0, 13, 29]
    assert [d.field_bits(i) for i in range(4)] == [0, 13, 16, 16]
    assert (d.stage_first(0), d.stage_bits(0)) == (13, 32)
    assert d.field_off(4) == 0 and d.field_bits(2**64 - 1) == 0 and d.stage_bits(1) == 0
    assert tuple(d.layout()) == (0,) * 9  # the named view belongs to Frame
    two = d.bits(2)
    assert two.shape == (90,)
    rx = two[:45].copy()
    chk = d.check(rx)
    np.testing.assert_array_equal(rx, two[45:])  # check works on its own copy
    assert type(chk).__name__ == "FrameCheck" and type(chk).__module__ == "orvane.wfm"
    assert (chk.passed, chk.stages, chk.checked, chk.units, chk.ok, chk.corrected,
            chk.symbols) == (1, 1, 1, 1, 1, 0, 0)
    rx[d.field_off(2)] ^= 1
    assert d.crc_ok(rx) == 0 and d.check(rx).passed == 0 and d.check(rx).ok == 0
    assert d.crc_ok(rx[:44]) == -1 and tuple(d.check(rx[:44])) == (0,) * 7
    plain = barker_frame(FrameDesc)
    plain.build()
    assert tuple(plain.check(plain.bits())) == (0,) * 7


def test_frame_bits_out_forms():
    f = barker_frame(crc="crc16")
    out = np.zeros(90, np.uint8)
    view = f.bits(2, out=out)
    assert view.base is out and view.shape == (90,)
    np.testing.assert_array_equal(out, np.tile(f.bits(), 2))
    raises_exact(ValueError, "out has 89 elements, need >= 90", f.bits, 2, out=np.zeros(89, np.uint8))
    raises_exact(TypeError, "out must be a writable, C-contiguous ndarray of the output dtype",
                 f.bits, 1, out=np.zeros(45, np.int64))
    big = np.full(100, 7, np.uint8)
    assert f.bits(1, out=big).shape == (45,) and np.all(big[45:] == 7)
    with pytest.raises(ValueError):
        f.bits(-1)
    with pytest.raises(OverflowError):
        f.bits(2**62)
    with pytest.raises(OverflowError):
        f.bits_max_out(2**62)
    with pytest.raises(ValueError):
        f.bits_max_out(-1)
    # A product that fills 64 bits exactly is a count, not an overflow.
    three = Frame([], [1, 1, 0], [])
    assert three.bits_max_out((2**64 - 1) // 3) == 2**64 - 1


def test_frame_description_building():
    d = FrameDesc([], [], [])
    raises_exact(ValueError, "the description holds no bits (build failed (rc=-1))", d.build)
    assert (d.n_fields(), d.n_stages()) == (0, 0)
    data = np.random.default_rng(5).integers(0, 2, 223 * 8, dtype=np.uint8)
    assert d.add_field(wfm.ccsds_asm_bits()) == 0
    assert d.add_field(data) == 1
    assert d.add_field([], derived_by=1, derived_bits=256) == 2
    assert d.add_stage(kind=1, first_field=1, n_fields=2, depth=1) == 0
    assert d.add_stage(kind=2, first_field=1, n_fields=2) == 1
    d.build()
    assert (d.stage_first(0), d.stage_bits(0), d.nbits) == (32, 2040, 2072)
    assert d.add_field([1]) == -1 and d.add_stage(0) == -1
    raises_exact(ValueError, "the frame is already built (build failed (rc=-1))", d.build)
    cadu = d.bits()
    np.testing.assert_array_equal(cadu[:32], wfm.ccsds_asm_bits())
    chk = d.check(cadu)
    # Both stages are undone: the randomiser reports its one unit as good, RS its codeword.
    assert (chk.passed, chk.checked, chk.units, chk.ok, chk.corrected) == (1, 2, 2, 2, 0)
    # A few channel errors in the codeword: corrected, still passed.
    rx = cadu.copy()
    rx[[40, 41, 500, 1999]] ^= 1
    chk = d.check(rx)
    assert (chk.passed, chk.units, chk.ok, chk.corrected, chk.symbols) == (1, 2, 2, 1, 3)
    np.testing.assert_array_equal(rx[[40, 41]], 1 - cadu[[40, 41]])  # untouched


def test_frame_description_limits_and_refusals():
    f = barker_frame(crc="crc16")
    assert f.add_field([1, 0]) == -1 and f.add_stage(0, 1, 1) == -1
    raises_exact(ValueError, "the frame is already built (build failed (rc=-1))", f.build)
    d = FrameDesc([], [], [])
    assert [d.add_field([1, 0, 1]) for _ in range(9)] == list(range(8)) + [-1]
    assert [d.add_stage(2, 0, 1) for _ in range(7)] == list(range(6)) + [-1]
    # A stage whose kind has no kernel is refused at build, and the object stays open.
    e = FrameDesc([], [], [])
    e.add_field([1, 0, 1, 1])
    e.add_stage(kind=17, first_field=0, n_fields=1)
    raises_exact(ValueError, "stage 0: no kernel for its kind 17 (build failed (rc=-1))", e.build)
    assert e.nbits == 0 and e.field_bits(0) == 0 and e.bits().shape == (0,)
    # A generated field without a register width cannot be built.
    g = FrameDesc([], [], [])
    g.add_field([], kind=1, gen_len=10)
    raises_exact(ValueError, "field 0: a generated field needs reg_bits, its register length 1 to 64 (build failed "
                 "(rc=-1))", g.build)
    assert g.add_field([1]) == 1  # still open after the refusal
    raises_exact(ValueError, FRAME_TEXT, Frame, [], [], [])
    raises_exact(ValueError, FRAME_TEXT + ': payload_kind "pn" needs payload_reg_bits, its register length 1 to 64 '
                 "(got 0)", Frame, [], [], [], payload_kind="pn", payload_nbits=8)
    raises_exact(ValueError, FRAME_TEXT, Frame, [1], [], [])  # a preamble needs reps


def test_frame_sizes_that_overflow_are_refused():
    d = FrameDesc([], [], [])
    # 3 * ((2**64 + 2) / 3) wraps to 2 in 64 bits.
    assert d.add_field([1, 0, 1], reps=6148914691236517206) == 0
    raises_exact(ValueError, "field 0: its bits times reps overflow 64 bits (build failed (rc=-1))", d.build)
    e = FrameDesc([], [], [])
    e.add_field([], kind=1, gen_len=2**63, reg_bits=7)
    e.add_field([], kind=3, gen_len=2**63)
    raises_exact(ValueError, "the frame's bits overflow 64 bits (build failed (rc=-1))", e.build)
    # Representable but far beyond memory: refused the same way, not attempted.
    h = FrameDesc([], [], [])
    h.add_field([1, 0], reps=2**60)
    raises_exact(ValueError, "build failed (rc=-1)", h.build)
    raises_exact(ValueError, FRAME_TEXT, Frame, [1, 0, 1], [1], [], preamble_reps=6148914691236517206)
    raises_exact(ValueError, FRAME_TEXT, Frame, [], [], [], sync_kind="dotted", sync_nbits=2**64 - 1)


# The field without a usable register width is named by the keyword to set, and setting it builds.
@pytest.mark.parametrize("field, kw, width", [
    ("preamble", dict(preamble_kind="pn", preamble_nbits=5, preamble_reps=2), 0),
    ("sync", dict(sync_kind="gold", sync_nbits=8, sync_reg_bits=65), 65),
    ("payload", dict(payload_kind="pn", payload_nbits=20, sync_kind="gold", sync_nbits=8, sync_reg_bits=3), 0),
])
def test_frame_refusal_names_the_register_keyword(field, kw, width):
    kind = kw[f"{field}_kind"]
    raises_exact(ValueError, f'{FRAME_TEXT}: {field}_kind "{kind}" needs {field}_reg_bits, its register length '
                 f"1 to 64 (got {width})", Frame, [], [1], [1], **kw)
    assert Frame([], [1], [1], **{**kw, f"{field}_reg_bits": 7}).nbits > 2


@pytest.mark.parametrize("cls", [Frame, FrameDesc])
def test_frame_signature_is_the_constructor(cls):
    import inspect
    params = inspect.signature(cls).parameters
    fields = [f"{f}_{k}" for f in ("preamble", "sync", "payload")
              for k in ("kind", "nbits", "reps", "poly", "seed", "reg_bits", "lfsr", "taps_a", "seed_a", "taps_b",
                        "seed_b") if f == "preamble" or k != "reps"]
    assert list(params) == ["preamble", "sync", "payload", *fields, "crc"]
    # Every keyword by name at its documented default builds the same frame as none given.
    defaults = {name: p.default for name, p in params.items() if p.default is not inspect.Parameter.empty}
    assert len(defaults) == 32
    a, b = cls([], BARKER13, PAYLOAD16, **defaults), cls([], BARKER13, PAYLOAD16)
    assert a.n_fields() == b.n_fields() and (cls is FrameDesc or np.array_equal(a.bits(), b.bits()))


FRAME_WORD_ERRORS = [
    (dict(preamble_kind="barker"),
     'preamble_kind must be one of "literal", "pn", "gold", "dotted", got \'barker\''),
    (dict(sync_lfsr="fib"), 'sync_lfsr must be one of "galois", "fibonacci", got \'fib\''),
    (dict(payload_kind="PN"),
     'payload_kind must be one of "literal", "pn", "gold", "dotted", got \'PN\''),
    (dict(crc="crc32"), 'crc must be one of "none", "crc16", got \'crc32\''),
    # Words come before the arrays and in the order preamble, sync, payload, crc.
    (dict(payload_lfsr="x", crc="y", sync_kind="z"),
     'sync_kind must be one of "literal", "pn", "gold", "dotted", got \'z\''),
]


@pytest.mark.parametrize("cls", [Frame, FrameDesc])
@pytest.mark.parametrize("kw, text", FRAME_WORD_ERRORS)
def test_frame_word_errors(cls, kw, text):
    raises_exact(ValueError, text, cls, np.array([1.5]), None, "bad", **kw)


def test_frame_arrays_and_destroy():
    with pytest.raises(TypeError):
        Frame([], np.array([1.0, 0.0]), PAYLOAD16)  # float64 is not cast
    # Literal bits are copied: the caller may change or drop its arrays.
    sync = np.array(BARKER13, np.uint8)
    d = FrameDesc([], sync, PAYLOAD16, crc="crc16")
    lit = np.array([1, 1, 0], np.uint8)
    assert d.add_field(lit) == 4
    sync[:] = 0
    lit[:] = 0
    d.build()
    np.testing.assert_array_equal(d.bits()[:13], BARKER13)
    np.testing.assert_array_equal(d.bits()[45:], [1, 1, 0])
    # A description that started empty: added fields reuse the named fields' index range.
    e = FrameDesc([1, 1], [], [], preamble_reps=0)
    assert e.n_fields() == 0
    assert e.add_field([0, 1, 1]) == 0
    e.build()
    np.testing.assert_array_equal(e.bits(), [0, 1, 1])
    for obj in (d, e):
        obj.destroy()
        obj.destroy()
        for call in (obj.bits, obj.layout, obj.build, lambda: obj.check(1.5), lambda: obj.nbits,
                     lambda: obj.field_off("x")):
            raises_exact(RuntimeError, "destroyed", call)
    with barker_frame() as f:
        assert f.nbits == 29
    raises_exact(RuntimeError, "destroyed", f.bits)
