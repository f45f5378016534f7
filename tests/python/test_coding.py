"""orvane.coding: the convolutional encoder and Viterbi decoder against a direct
convolution and each other, Reed-Solomon against the reedsolo package, both
decoders against libfec's on noisy frames and on words beyond correction, the
module's own block form, and its texts."""
import ctypes
import math

import numpy as np
import pytest
import reedsolo

from conftest import check_names
from orvane import coding

K7 = [0o171, 0o133]
CONV_TEXT = ("ConvEncoder: not a usable code (need 1 to 6 non-zero polynomials, each under 2**k, "
             "and 2 <= k <= 9)")
VIT_TEXT = ("Viterbi: not a usable code (need 1 to 6 non-zero polynomials, each under 2**k, "
            "2 <= k <= 9, and 1 <= depth <= 2**(29 - k))")
RS_TEXT = ("ReedSolomon: not a usable code \u2014 need an even nroots in 2..64 leaving at least one "
           "information symbol, 2 <= symbol_bits <= 8, a PRIMITIVE field_poly, and a root_stride "
           "coprime with 2**symbol_bits - 1")
OUT_TEXT = "out must be a writable, C-contiguous ndarray of the output dtype"
CW_TEXT = "codeword must be a writable, C-contiguous ndarray of the output dtype"


def convolve(poly, k, invert, bits):
    """Output j at time t: parity of the polynomial's taps over the last k
    inputs (bit k-1 taps the current one), complemented by invert bit j."""
    padded = np.concatenate([np.zeros(k - 1, np.uint8), bits])
    out = np.empty((len(bits), len(poly)), np.uint8)
    for j, p in enumerate(poly):
        taps = np.array([(p >> (k - 1 - d)) & 1 for d in range(k)], np.uint8)
        for t in range(len(bits)):
            window = padded[t + k - 1 - np.arange(k)]
            out[t, j] = (int(np.sum(window & taps)) & 1) ^ ((invert >> j) & 1)
    return out.reshape(-1)


def soft(symbols, a=1.0):
    return np.where(symbols == 0, a, -a).astype(np.float32)


# ---- ConvEncoder ----------------------------------------------------------------------------

def test_encoder_matches_convolution_and_carries_its_register():
    rng = np.random.default_rng(1)
    bits = rng.integers(0, 2, 300, dtype=np.uint8)
    for poly, k, invert in [(K7, 7, 0), (K7, 7, 2), ([0o13, 0o15, 0o17], 4, 5), ([3, 1], 2, 0)]:
        enc = coding.ConvEncoder(poly, k=k, invert=invert)
        whole = enc.encode(bits)
        assert whole.dtype == np.uint8 and whole.shape == (len(bits) * len(poly),)
        np.testing.assert_array_equal(whole, convolve(poly, k, invert, bits))
        enc.reset()
        parts = np.concatenate([enc.encode(bits[:7]), enc.encode(bits[7:100]), enc.encode(bits[100:])])
        np.testing.assert_array_equal(parts, whole)


def test_encoder_impulse_and_sizes():
    enc = coding.ConvEncoder(np.array(K7, np.uint32))
    assert len(enc.encode(np.zeros(8, np.uint8))) == 16
    enc.reset()
    impulse = np.array([1, 0, 0, 0, 0, 0, 0], np.uint8)
    assert "".join(map(str, enc.encode(impulse))) == "11101111000111"
    inv = coding.ConvEncoder(K7, invert=2)
    assert "".join(map(str, inv.encode(impulse))) == "10111010010010"
    assert enc.encode_max_out(8) == 16 and enc.encode_max_out(0) == 0
    with pytest.raises(ValueError):
        enc.encode_max_out(-1)
    with pytest.raises(TypeError):
        enc.encode_max_out(n_in=3)


# (arguments, the argument named and its limit): the same for ConvEncoder and Viterbi.
CODE_REFUSALS = [
    (([],), "poly must hold 1 to 6 polynomials"), (([1, 2, 3, 4, 5, 6, 7],), "poly must hold 1 to 6 polynomials"),
    (([0o171, 0],), "poly[1] must be non-zero and under 2**k (128)"),
    ((K7, 6), "poly[0] must be non-zero and under 2**k (64)"), ((K7, 10), "k must be 2 to 9"),
    ((K7, 1), "k must be 2 to 9"), (([1 << 7],), "poly[0] must be non-zero and under 2**k (128)"),
]


@pytest.mark.parametrize("args, reason", CODE_REFUSALS)
def test_encoder_refusals(args, reason):
    with pytest.raises(ValueError) as e:
        coding.ConvEncoder(*args)
    assert str(e.value) == f"{reason} ({CONV_TEXT})"
    with pytest.raises(ValueError) as e:
        coding.Viterbi(*args)
    assert str(e.value) == f"{reason} ({VIT_TEXT})"


def test_encoder_out_argument():
    enc = coding.ConvEncoder(K7)
    bits = np.ones(5, np.uint8)
    with pytest.raises(TypeError) as e:
        enc.encode(bits, out=np.zeros(10, np.float32))
    assert str(e.value) == OUT_TEXT
    with pytest.raises(TypeError):
        enc.encode(bits, out=np.zeros(20, np.uint8)[::2])
    with pytest.raises(ValueError) as e:
        enc.encode(bits, out=np.zeros(9, np.uint8))
    assert str(e.value) == "out has 9 elements, need >= 10"
    out = np.full(12, 7, np.uint8)
    r = enc.encode(bits, out=out)
    assert r.base is out and len(r) == 10
    np.testing.assert_array_equal(out[10:], [7, 7])
    ref = coding.ConvEncoder(K7).encode(bits)
    np.testing.assert_array_equal(r, ref)
    assert len(enc.encode(np.zeros(0, np.uint8))) == 0


def test_encoder_state_triple():
    bits = np.random.default_rng(2).integers(0, 2, 100, dtype=np.uint8)
    a = coding.ConvEncoder(K7, invert=2)
    a.encode(bits[:33])
    blob = a.get_state()
    assert a.state_bytes() == len(blob) == 56 and blob[:4] == b"CVEN"
    b = coding.ConvEncoder(K7, invert=2)
    b.set_state(blob)
    np.testing.assert_array_equal(b.encode(bits[33:]), a.encode(bits[33:]))
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        coding.ConvEncoder([0o23, 0o35], k=5, invert=2).set_state(blob)
    bad = bytearray(blob)
    bad[16:20] = (1 << 6).to_bytes(4, "little")
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        b.set_state(bytes(bad))


# ---- Viterbi --------------------------------------------------------------------------------

def test_viterbi_decodes_clean_blocks_in_any_even_chunking():
    rng = np.random.default_rng(3)
    bits = rng.integers(0, 2, 2000, dtype=np.uint8)
    llr = soft(coding.ConvEncoder(K7).encode(bits), 8.0)
    dec = coding.Viterbi(K7)
    got = dec.decode(llr)
    assert got.dtype == np.uint8
    np.testing.assert_array_equal(got, bits[:-34])
    for step in (2, 6, 70, 1002):
        dec.reset()
        parts = [dec.decode(llr[i:i + step]) for i in range(0, len(llr), step)]
        np.testing.assert_array_equal(np.concatenate(parts), bits[:-34])
    dec.reset()
    np.testing.assert_array_equal(dec.decode(llr * np.float32(0.01)), bits[:-34])


def test_viterbi_fill_and_refusals():
    bits = np.random.default_rng(4).integers(0, 2, 200, dtype=np.uint8)
    llr = soft(coding.ConvEncoder(K7).encode(bits), 8.0)
    dec = coding.Viterbi(K7, depth=35)
    assert dec.decode_max_out(70) == 1 and dec.decode_max_out(68) == 0
    fresh = dec.get_state()
    r = dec.decode(llr[:71])  # not a multiple of n: empty, nothing changed
    assert r.dtype == np.uint8 and len(r) == 0
    assert dec.get_state() == fresh
    r = dec.decode(llr[:68])  # 34 branches consumed, nothing emitted
    assert len(r) == 0 and dec.get_state() != fresh
    np.testing.assert_array_equal(dec.decode(llr[68:70]), bits[:1])
    assert dec.decode_max_out(130) == 65
    with pytest.raises(ValueError):
        dec.decode_max_out(-2)
    # With out: exactly max_out needed; a refused call is an empty view.
    out = np.zeros(3, np.uint8)
    v = dec.decode(llr[70:71], out=out)
    assert len(v) == 0 and v.base is out
    with pytest.raises(ValueError, match=r"out has 0 elements, need >= 1"):
        dec.decode(llr[70:72], out=np.zeros(0, np.uint8))
    v = dec.decode(llr[70:72], out=out)
    assert v.base is out and list(v) == [bits[1]]


def test_viterbi_depth_one_and_nan():
    bits = np.random.default_rng(5).integers(0, 2, 300, dtype=np.uint8)
    llr = soft(coding.ConvEncoder(K7).encode(bits), 4.0)
    np.testing.assert_array_equal(coding.Viterbi(K7, depth=1).decode(llr), bits)
    llr[37] = np.nan  # an erasure, not a poisoned decoder
    np.testing.assert_array_equal(coding.Viterbi(K7).decode(llr), bits[:-34])


@pytest.mark.parametrize("kwargs", [
    dict(poly=K7, depth=0), dict(poly=K7, depth=2**62), dict(poly=K7, depth=2**64 - 1),
    dict(poly=K7, depth=10**7), dict(poly=K7, depth=2**22 + 1), dict(poly=[0o561, 0o753], k=9, depth=2**20 + 1),
])
def test_viterbi_refusals(kwargs):
    with pytest.raises(ValueError) as e:
        coding.Viterbi(**kwargs)
    assert str(e.value) == VIT_TEXT


def test_viterbi_deepest_depth_the_text_names():
    # 2**(29 - k): the largest depth the refusal's text allows is taken.
    assert coding.Viterbi(K7, depth=2**22).state_bytes() == 80 + 64 * (2**22 + 4)
    assert coding.Viterbi([0o23, 0o35], k=5, depth=2**24).decode_max_out(2 * 2**24) == 1


def test_viterbi_state_triple():
    rng = np.random.default_rng(6)
    bits = rng.integers(0, 2, 1000, dtype=np.uint8)
    llr = soft(coding.ConvEncoder(K7, invert=2).encode(bits)) + rng.normal(0, 0.7, 2000).astype(np.float32)
    a = coding.Viterbi(K7, invert=2, depth=40)
    a.decode(llr[:500])
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 80 + 64 * (40 + 4) and blob[:4] == b"VTRB"
    b = coding.Viterbi(K7, invert=2, depth=40)
    b.set_state(blob)
    np.testing.assert_array_equal(b.decode(llr[500:]), a.decode(llr[500:]))
    with pytest.raises(ValueError, match="state blob size mismatch"):
        coding.Viterbi(K7, invert=2, depth=41).set_state(blob)
    bad = bytearray(blob)
    bad[24:32] = (40).to_bytes(8, "little")  # pos = depth
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        b.set_state(bytes(bad))
    bad = bytearray(blob)
    bad[80:84] = np.float32(np.inf).tobytes()
    with pytest.raises(ValueError, match="set_state rejected the blob"):
        b.set_state(bytes(bad))


def test_viterbi_corrects_noise_better_than_hard_decisions():
    rng = np.random.default_rng(7)
    bits = rng.integers(0, 2, 20000, dtype=np.uint8)
    sigma = np.sqrt(1 / (2 * 0.5 * 10 ** 0.4))  # Eb/N0 4 dB at rate 1/2
    rx = soft(coding.ConvEncoder(K7).encode(bits)) + rng.normal(0, sigma, 40000).astype(np.float32)
    got = coding.Viterbi(K7).decode(rx)
    assert np.count_nonzero(got != bits[:-34]) <= 5
    assert np.count_nonzero((rx < 0) != coding.ConvEncoder(K7).encode(bits)) > 200


@pytest.mark.parametrize("scale", [1.0, 1e-4])
def test_viterbi_sure_symbols_help_like_confident_ones(scale):
    # 2 % of the soft symbols replaced by their correct sign at confidence x20,
    # x1e8 and infinity, at Eb/N0 2 dB, beside soft symbols of size 1 and 1e-4:
    # each decodes as well as x20 (an infinity once wiped every state's history
    # and cost tens of thousands of errors; a sure symbol counted as 65536 did
    # the same beside symbols of 1e-4).
    rng = np.random.default_rng(8)
    bits = rng.integers(0, 2, 40000, dtype=np.uint8)
    sym = coding.ConvEncoder(K7).encode(bits)
    sigma = np.sqrt(1 / (2 * 0.5 * 10 ** 0.2))
    rx = ((soft(sym) + rng.normal(0, sigma, sym.size)) * scale).astype(np.float32)
    sure = rng.random(sym.size) < 0.02
    errors = {}
    for mult in (20.0 * scale, 1e8, np.inf):
        x = rx.copy()
        x[sure] = soft(sym[sure], mult)
        errors[mult] = np.count_nonzero(coding.Viterbi(K7).decode(x) != bits[:-34])
    assert errors[20.0 * scale] < 200
    assert errors[1e8] <= errors[20.0 * scale] + 3 and errors[np.inf] == errors[1e8]


# ---- ReedSolomon ----------------------------------------------------------------------------

def test_reed_solomon_figures_and_generator():
    rs = coding.ReedSolomon(32)
    assert (rs.n, rs.k, rs.e, rs.nroots, rs.symbol_bits) == (255, 223, 16, 32, 8)
    assert rs.encode_max_out(0) == 255 and rs.syndromes_max_out(7) == 32
    with pytest.raises(ValueError):
        rs.syndromes_max_out(-1)
    g = np.zeros(33, np.uint8)
    assert rs.generator(g) == 33 and g[32] == 1
    assert rs.generator(np.zeros(32, np.uint8)) == 0
    with pytest.raises(TypeError, match=OUT_TEXT):
        rs.generator(np.zeros(33, np.int16))
    with pytest.raises(AttributeError):
        rs.n = 3
    assert not hasattr(rs, "reset") and not hasattr(rs, "get_state")
    # g(x) vanishes at the roots alpha^1..alpha^32: its codeword of data
    # (0, ..., 0, 1) has the generator's coefficients as parity.
    data = np.zeros(223, np.uint8)
    data[-1] = 1
    cw = rs.encode(data)
    np.testing.assert_array_equal(cw[223:], g[31::-1])


def gf_pow_alpha(e, prim, J):
    """alpha**e in GF(2**J) with field polynomial prim (x**J term included)."""
    x = 1
    for _ in range(e):
        x <<= 1
        if x >> J:
            x ^= prim
    return x


@pytest.mark.parametrize("nsym,fcr,prim,J,stride", [
    (32, 1, 0x11D, 8, 1), (16, 0, 0x11D, 8, 1), (10, 3, 0x12B, 8, 1), (32, 112, 0x187, 8, 11), (4, 1, 0x13, 4, 1),
])
def test_reed_solomon_equals_reedsolo(nsym, fcr, prim, J, stride):
    # reedsolo's generator alpha**stride: its logarithms change base, the roots
    # alpha**(stride*(fcr+i)) are ours.
    rs = coding.ReedSolomon(nsym, J, prim & ~(1 << J), fcr, stride)
    n = 2 ** J - 1
    ref = reedsolo.RSCodec(nsym=nsym, nsize=n, fcr=fcr, prim=prim, generator=gf_pow_alpha(stride, prim, J), c_exp=J)
    rng = np.random.default_rng(nsym + fcr)
    for _ in range(4):
        data = rng.integers(0, 2 ** J, n - nsym, dtype=np.uint8)
        cw = rs.encode(data)
        assert bytes(cw) == bytes(ref.encode(bytes(data)))
        assert rs.codeword_ok(cw) == 1
        np.testing.assert_array_equal(rs.syndromes(cw), np.zeros(nsym, np.uint8))
        bad = cw.copy()
        where = rng.choice(n, nsym // 2, replace=False)
        bad[where] ^= rng.integers(1, 2 ** J, nsym // 2, dtype=np.uint8)
        assert rs.codeword_ok(bad) == 0
        assert rs.decode(bad) == nsym // 2
        np.testing.assert_array_equal(bad, cw)


def test_reed_solomon_decode_in_place_and_refusals():
    rs = coding.ReedSolomon(nroots=32)
    rng = np.random.default_rng(8)
    cw = rs.encode(rng.integers(0, 256, 223, dtype=np.uint8))
    assert len(rs.encode(np.zeros(222, np.uint8))) == 0
    assert rs.encode(np.zeros(222, np.uint8)).dtype == np.uint8
    word = cw.copy()
    word[rng.choice(255, 17, replace=False)] ^= 0x5A
    received = word.copy()
    assert rs.decode(word) == -1
    np.testing.assert_array_equal(word, received)
    assert rs.decode(np.zeros(254, np.uint8)) == -2
    assert len(rs.syndromes(np.zeros(254, np.uint8))) == 0
    assert rs.codeword_ok(list(cw)) == 1 and rs.codeword_ok(cw[:254]) == 0
    for bad in (bytes(cw), list(cw), cw.astype(np.int8), np.concatenate([cw, cw])[::2]):
        with pytest.raises(TypeError) as e:
            rs.decode(bad)
        assert str(e.value) == CW_TEXT
    ro = cw.copy()
    ro.flags.writeable = False
    with pytest.raises(TypeError, match=CW_TEXT):
        rs.decode(ro)
    # A 2-D C-contiguous array is one codeword of its total size.
    two_d = cw.copy().reshape(5, 51)
    two_d[0, 3] ^= 1
    assert rs.decode(two_d) == 1
    np.testing.assert_array_equal(two_d.reshape(-1), cw)
    # encode with out: a view of out; a refusal is an empty view
    out = np.zeros(256, np.uint8)
    v = rs.encode(cw[:223], out=out)
    assert v.base is out and len(v) == 255
    np.testing.assert_array_equal(v, cw)
    with pytest.raises(ValueError, match=r"out has 254 elements, need >= 255"):
        rs.encode(cw[:223], out=np.zeros(254, np.uint8))
    assert len(rs.encode(cw[:200], out=out)) == 0


@pytest.mark.parametrize("at, byte", [(0, 0x35), (6, 0x10), (10, 0xFF), (13, 0x1F), (14, 0x80)])
def test_reed_solomon_symbols_outside_the_field(at, byte):
    # A byte at or above 2**symbol_bits names no symbol: every method refuses it as it refuses a
    # wrong length (empty arrays, a view of nothing in `out`, 0, -2), never taking it modulo 2**J.
    rs = coding.ReedSolomon(4, symbol_bits=4, field_poly=3)
    data = np.arange(11, dtype=np.uint8)
    cw = rs.encode(data)
    word = cw.copy()
    word[at] = byte
    if at < rs.k:
        assert rs.encode(word[:rs.k]).size == 0
        out = np.full(15, 0xEE, np.uint8)
        assert rs.encode(word[:rs.k], out=out).size == 0
        assert (out == 0xEE).all()
    assert rs.syndromes(word).size == 0 and rs.syndromes(word).dtype == np.uint8
    out = np.full(4, 0xEE, np.uint8)
    assert rs.syndromes(word, out=out).size == 0 and (out == 0xEE).all()
    assert rs.codeword_ok(word) == 0
    before = word.copy()
    assert rs.decode(word) == -2
    np.testing.assert_array_equal(word, before)
    # The largest symbol of the field is an ordinary one.
    top = data.copy()
    top[at % rs.k] = 15
    assert rs.codeword_ok(rs.encode(top)) == 1 and not rs.syndromes(rs.encode(top)).any()


NOT_PRIMITIVE = "field_poly must be primitive: x**symbol_bits + field_poly does not generate the field"


@pytest.mark.parametrize("args, reason", [
    *[((n,), "nroots must be even, 2 to 64") for n in (0, 1, 3, 66)], ((32, 9), "symbol_bits must be 2 to 8"),
    ((32, 8, 28), "field_poly must be odd and under 2**symbol_bits (256)"), ((32, 8, 0x1B), NOT_PRIMITIVE),
    ((4, 4, 0xB), NOT_PRIMITIVE), ((32, 8, 29, 1, 3), "root_stride must be coprime with 2**symbol_bits - 1 (255)"),
    ((32, 8, 0x1001D), "field_poly must be odd and under 2**symbol_bits (256)"),
    ((16, 4, 3), "nroots must be even, 2 to 14"),
])
def test_reed_solomon_refusals(args, reason):
    with pytest.raises(ValueError) as e:
        coding.ReedSolomon(*args)
    assert str(e.value) == f"{reason} ({RS_TEXT})"


def test_constructors_take_numpy_integers_and_refuse_negative_counts():
    rs = coding.ReedSolomon(np.int64(32), symbol_bits=np.uint8(8), field_poly=np.int32(29))
    assert rs.encode(np.zeros(223, np.uint8)).size == 255
    assert coding.ConvEncoder(K7, k=np.int16(7), invert=np.uint8(2)).encode(np.ones(1, np.uint8)).size == 2
    with pytest.raises(ValueError) as e:
        coding.ReedSolomon(-2)
    assert str(e.value) == "nroots must not be negative, got -2"


def test_module_contents_and_destroy():
    check_names([n for n in dir(coding) if not n.startswith("__")], ["ConvEncoder", "ReedSolomon", "Viterbi"],
                "the list in test_module_contents_and_destroy", ordered=False)
    assert coding.Viterbi.__name__ == "Viterbi" and coding.ConvEncoder.__module__ == "coding"
    with coding.ReedSolomon(4, 4, 3) as rs:
        assert rs.n == 15
    with pytest.raises(RuntimeError, match="destroyed"):
        rs.n
    dec = coding.Viterbi(K7)
    dec.destroy()
    dec.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        dec.decode(np.zeros(2, np.float32))


# ---- against libfec (the Debian build, through ctypes) ---------------------------------------

def load_libfec():
    try:
        fec = ctypes.CDLL("libfec.so.0")
    except OSError:
        pytest.skip("libfec.so.0 is not installed")
    fec.create_viterbi27.restype = ctypes.c_void_p
    fec.create_viterbi27.argtypes = [ctypes.c_int]
    fec.init_viterbi27.argtypes = [ctypes.c_void_p, ctypes.c_int]
    fec.update_viterbi27_blk.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    fec.chainback_viterbi27.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint]
    fec.delete_viterbi27.argtypes = [ctypes.c_void_p]
    fec.set_viterbi27_polynomial.argtypes = [ctypes.POINTER(ctypes.c_int)]
    for name in ("decode_rs_8", "decode_rs_ccsds"):
        getattr(fec, name).argtypes = [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    fec.init_rs_char.restype = ctypes.c_void_p
    fec.init_rs_char.argtypes = [ctypes.c_int] * 6
    fec.encode_rs_char.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
    fec.decode_rs_char.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
    fec.free_rs_char.argtypes = [ctypes.c_void_p]
    return fec


def test_viterbi_decodes_noisy_frames_as_libfec_does():
    # Terminated frames of 2048 bits (and the 6-bit zero tail) of the K = 7
    # code, BPSK over AWGN, soft symbols quantised to libfec's 8 bits (0 a sure
    # 0, 255 a sure 1) and the same values given to ours as LLRs 127.5 - q.
    # Both trace back over the whole frame: libfec's chainback from state 0,
    # ours with a depth beyond the frame and a flush of sure zeros. Both make
    # the maximum-likelihood decisions, wrong ones included.
    fec = load_libfec()
    # libfec numbers the taps from the newest bit: 0o171 and 0o133 reversed.
    fec.set_viterbi27_polynomial((ctypes.c_int * 2)(0x4F, 0x6D))
    n = 2048
    vp = fec.create_viterbi27(n)
    assert vp
    rng = np.random.default_rng(3)
    depth = n + 6 + 1
    try:
        for ebn0_db, frames in [(3.0, 12), (4.0, 4), (6.0, 2)]:
            sigma = np.sqrt(1 / 10 ** (ebn0_db / 10))  # rate 1/2: Es/N0 = Eb/N0 / 2
            wrong = 0
            for _ in range(frames):
                bits = np.concatenate([rng.integers(0, 2, n, dtype=np.uint8), np.zeros(6, np.uint8)])
                sym = coding.ConvEncoder(K7).encode(bits)
                y = 1.0 - 2.0 * sym + sigma * rng.standard_normal(sym.size)
                q = np.clip(np.floor(127.5 - 40 * y + 0.5), 0, 255).astype(np.uint8)
                fec.init_viterbi27(vp, 0)
                fec.update_viterbi27_blk(vp, q.tobytes(), n + 6)
                packed = ctypes.create_string_buffer(n // 8)
                fec.chainback_viterbi27(vp, packed, n, 0)
                theirs = np.unpackbits(np.frombuffer(packed.raw, np.uint8))
                llr = np.concatenate([127.5 - q.astype(np.float32), np.full(2 * (depth - 1), 127.5, np.float32)])
                ours = coding.Viterbi(K7, depth=depth).decode(llr)
                assert ours.size == n + 6 and not ours[n:].any()
                np.testing.assert_array_equal(ours[:n], theirs)
                wrong += int(np.count_nonzero(theirs != bits[:n]))
            if ebn0_db == 3.0:
                assert wrong > 0  # the frames hold decoding errors both make alike
    finally:
        fec.delete_viterbi27(vp)


@pytest.mark.parametrize("basis", ["conventional", "dual"])
def test_reed_solomon_against_libfec_up_to_two_errors_beyond_its_reach(basis):
    # The CCSDS (255, 223) code in the conventional basis is libfec's
    # decode_rs_8; decode_rs_ccsds takes the same words in the dual basis
    # (libfec's own tables convert). Random patterns of 0 to e + 2 symbol
    # errors: both correct up to e alike; beyond, both refuse alike, and a
    # success is never reported on a word that is not the codeword sent.
    fec = load_libfec()
    to_dual = np.frombuffer((ctypes.c_ubyte * 256).in_dll(fec, "Taltab"), np.uint8)
    to_conv = np.frombuffer((ctypes.c_ubyte * 256).in_dll(fec, "Tal1tab"), np.uint8)
    np.testing.assert_array_equal(to_conv[to_dual], np.arange(256))
    rs = coding.ReedSolomon(32, 8, 0x87, 112, 11)
    e = rs.e
    rng = np.random.default_rng(29 if basis == "dual" else 28)
    for errs in range(e + 3):
        for _ in range(12):
            sent = rs.encode(rng.integers(0, 256, rs.k, dtype=np.uint8))
            word = sent.copy()
            where = rng.choice(rs.n, errs, replace=False)
            word[where] ^= rng.integers(1, 256, errs, dtype=np.uint8)
            received = word.copy()
            ours = rs.decode(word)
            if basis == "dual":
                buf = ctypes.create_string_buffer(to_dual[received].tobytes(), rs.n)
                theirs = fec.decode_rs_ccsds(buf, None, 0, 0)
                their_word = to_conv[np.frombuffer(buf.raw, np.uint8)]
            else:
                buf = ctypes.create_string_buffer(received.tobytes(), rs.n)
                theirs = fec.decode_rs_8(buf, None, 0, 0)
                their_word = np.frombuffer(buf.raw, np.uint8)
            assert (ours < 0) == (theirs < 0), (errs, ours, theirs)
            if errs <= e:
                assert ours == theirs == errs
                np.testing.assert_array_equal(word, sent)
            if ours >= 0:
                assert ours == theirs and rs.codeword_ok(word) == 1
                np.testing.assert_array_equal(word, their_word)
                np.testing.assert_array_equal(word, sent)
            else:
                np.testing.assert_array_equal(word, received)


def primitive_field_polys(J):
    """The field polynomials (without x**J) whose x generates GF(2**J)."""
    n, found = 2 ** J - 1, []
    for p in range(1, 2 ** J, 2):
        x, order = 1, 0
        while True:
            x = (x << 1) ^ ((p | 1 << J) if x & 1 << (J - 1) else 0)
            order += 1
            if x == 1 or order > n:
                break
        if order == n:
            found.append(p)
    return found


def test_reed_solomon_decodes_as_libfec_generic_codec_within_its_reach():
    # Random codes over GF(4) to GF(256) (any primitive polynomial, first root and stride)
    # against libfec's init_rs_char codec, 0 to e + 3 errors: the same parity, the same
    # verdict and the same word, except where libfec's decoder goes past the code's reach.
    # It takes any locator whose roots it finds, so in small fields it sometimes returns
    # the codeword e + 1 symbols away; the decoder here never corrects more than e (such a
    # word is uncorrectable, left as received), as RS(7, 3) over GF(8) shows below.
    fec = load_libfec()
    rng = np.random.default_rng(60)
    polys = {J: primitive_field_polys(J) for J in range(2, 9)}
    beyond = 0
    for _ in range(60):
        J = int(rng.integers(2, 9))
        n = 2 ** J - 1
        nroots = 2 * int(rng.integers(1, min(64, n - 1) // 2 + 1))
        fp, fcr = int(rng.choice(polys[J])), int(rng.integers(0, n))
        stride = int(rng.choice([s for s in range(1, n + 1) if math.gcd(s, n) == 1]))
        rs = coding.ReedSolomon(nroots, J, fp, fcr, stride)
        theirs = fec.init_rs_char(J, fp | 1 << J, fcr, stride, nroots, 0)
        assert theirs
        try:
            for _ in range(25):
                data = rng.integers(0, n + 1, rs.k, dtype=np.uint8)
                parity = ctypes.create_string_buffer(nroots)
                fec.encode_rs_char(theirs, data.tobytes(), parity)
                sent = rs.encode(data)
                assert sent.tobytes() == data.tobytes() + parity.raw
                errs = int(rng.integers(0, min(rs.e + 3, n) + 1))
                received = sent.copy()
                where = rng.choice(n, errs, replace=False)
                received[where] ^= rng.integers(1, n + 1, errs, dtype=np.uint8)
                word = received.copy()
                ours = rs.decode(word)
                buf = ctypes.create_string_buffer(received.tobytes(), n)
                r = fec.decode_rs_char(theirs, buf, None, 0)
                their_word = np.frombuffer(buf.raw[:n], np.uint8)
                if r > rs.e:
                    beyond += 1
                    assert ours == -1 and rs.codeword_ok(their_word) == 1
                    assert np.count_nonzero(their_word != received) == r
                else:
                    assert ours == max(r, -1)
                    np.testing.assert_array_equal(word, their_word)
                if ours < 0:
                    np.testing.assert_array_equal(word, received)
        finally:
            fec.free_rs_char(theirs)
    assert beyond <= 5
    # RS(7, 3) over GF(8), x^3 + x + 1: this word lies 3 symbols from a codeword and
    # further from every other; libfec corrects those 3, the code's reach is 2.
    rs = coding.ReedSolomon(4, 3, 3, 1, 1)
    received = np.array([6, 0, 7, 2, 5, 1, 2], np.uint8)
    theirs = fec.init_rs_char(3, 0b1011, 1, 1, 4, 0)
    try:
        buf = ctypes.create_string_buffer(received.tobytes(), 7)
        assert fec.decode_rs_char(theirs, buf, None, 0) == 3
    finally:
        fec.free_rs_char(theirs)
    assert rs.codeword_ok(np.frombuffer(buf.raw[:7], np.uint8)) == 1
    word = received.copy()
    assert rs.decode(word) == -1
    np.testing.assert_array_equal(word, received)


def test_decoding_in_blocks_with_the_odd_soft_symbol_carried():
    # A block that is not whole branches is refused whole (empty, nothing consumed); carrying the
    # odd symbol into the next block gives the bits of one call, as the README shows.
    bits = np.random.default_rng(8).integers(0, 2, 700, dtype=np.uint8)
    sym = soft(coding.ConvEncoder(K7, invert=2).encode(bits), 2.0)
    whole = coding.Viterbi(K7, invert=2).decode(sym)
    dec = coding.Viterbi(K7, invert=2)
    assert dec.decode(sym[:101]).size == 0
    carry, parts = np.empty(0, np.float32), []
    for block in np.array_split(sym, 9):  # odd lengths among them
        s = np.concatenate([carry, block])
        parts.append(dec.decode(s[:len(s) // 2 * 2]))
        carry = s[len(s) // 2 * 2:]
    np.testing.assert_array_equal(np.concatenate(parts), whole)
