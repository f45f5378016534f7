"""orvane.wfm beside NumPy (and binascii for the CRC) doing the same work: engine renders, the
single-sample step, symbol maps, CRC-16, the RRC response and frame copies."""
import binascii

import numpy as np

from bench_util import compare
from orvane import wfm

N = 4096

# Tone at a carrier: the engine's oscillator against np.exp of the phase ramp.
tone = wfm._SynthEngine("tone", fs=1e6, freq=12345.0)
n = np.arange(N)
f = 12345.0 / 1e6
compare("_SynthEngine.steps tone (4096)", "S", lambda: tone.steps(N),
        "numpy exp(1j*2pi*f*n) complex64", lambda: np.exp(2j * np.pi * f * n).astype(np.complex64), N)

# BPSK with RRC pulse shaping (sps 8, span 4) and noise.
bpsk = wfm._SynthEngine("bpsk", fs=1e6, freq=1e4, snr=10.0, sps=8, seed=3)
bpsk.set_rrc(wfm.rrc_taps(0.35, 8, 4))
chips = (np.random.default_rng(0).integers(0, 2, N // 8) * -2 + 1).astype(np.float32)
up = np.zeros(N, np.complex64)
taps = wfm.rrc_taps(0.35, 8, 4)
rng = np.random.default_rng(1)


def numpy_bpsk():
    up[::8] = chips
    s = np.convolve(up, taps, mode="same")
    s *= np.exp(2j * np.pi * 0.01 * n)
    s += (rng.standard_normal(N, np.float32) + 1j * rng.standard_normal(N, np.float32)) * 0.1
    return s.astype(np.complex64)


compare("_SynthEngine.steps bpsk+rrc+noise (4096)", "S", lambda: bpsk.steps(N),
        "numpy zero-stuff+convolve+mix+noise", numpy_bpsk, N)

step = tone.step
compare("_SynthEngine.step (one sample per call)", "call", lambda: [step() for _ in range(1000)],
        "python complex(1.0, 0.0) per call", lambda: [complex(1.0, 0.0) for _ in range(1000)], 1000)

bits = np.random.default_rng(2).integers(0, 256, 1 << 16, dtype=np.uint8)
compare("bpsk_map (65536)", "sym", lambda: wfm.bpsk_map(bits),
        "numpy (1-2*(b&1)).astype(complex64)", lambda: (1 - 2 * (bits & 1).astype(np.float32)).astype(np.complex64), bits.size)
k = np.float32(0.70710677)


def numpy_qpsk():
    out = np.empty(bits.size, np.complex64)
    out.real = (1 - 2 * (bits & 1).astype(np.float32)) * k
    out.imag = (1 - 2 * ((bits >> 1) & 1).astype(np.float32)) * k
    return out


compare("qpsk_map (65536)", "sym", lambda: wfm.qpsk_map(bits),
        "numpy sign select", numpy_qpsk, bits.size)

data = bits[:1024].tobytes()
unpacked = np.unpackbits(bits[:1024])
compare("crc16 (8192 bits)", "bit", lambda: wfm.crc16(unpacked),
        "binascii.crc_hqx on packed bytes", lambda: binascii.crc_hqx(data, 0xFFFF), unpacked.size)

t = np.linspace(-8, 8, 1 << 16) + 1e-3
beta = 0.35


def numpy_rrc():
    return (np.sin(np.pi * t * (1 - beta)) + 4 * beta * t * np.cos(np.pi * t * (1 + beta))) / (
        np.pi * t * (1 - (4 * beta * t) ** 2))


compare("rrc_h (65536 points)", "pt", lambda: wfm.rrc_h(t, beta),
        "numpy vectorised formula", numpy_rrc, t.size)

frame = wfm.Frame([], [1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1], [], payload_kind="pn", payload_nbits=1024,
                  payload_reg_bits=10, crc="crc16")
once = frame.bits()
compare("Frame.bits(256 frames of 1053 bits)", "bit", lambda: frame.bits(256),
        "numpy tile", lambda: np.tile(once, 256), 256 * frame.nbits)
