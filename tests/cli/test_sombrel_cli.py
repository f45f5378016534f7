"""The sombrel program, run as a user runs it: stdout, stderr and exit codes
for the option table, the run checks, outputs and the clipping report, and
the samples it writes read back with NumPy."""
import os
import pty
import subprocess

import numpy as np
import pytest

from conftest import run_sombrel as run, sombrel_or_skip

SOMBREL = sombrel_or_skip()
USAGE = run("--help")[1].decode()
DASH = "\u2014"


def test_usage_text():
    assert USAGE.startswith("sombrel - orvane waveform generator\n")
    for part in ("sombrel [OPTIONS] [--output FILE|-|nats://HOST:PORT/SUBJECT]", "sombrel json-template [FILE]",
                 "WAVEFORM TYPE", "SIGNAL PARAMETERS", "NOISE / SNR", "PULSE SHAPING", "BITS INPUT",
                 "SYMBOLS INPUT", "FRAMING", "CHANNEL CODING", "DSSS BURST", "DSSS CONTINUOUS", "PN SEQUENCE",
                 "AMPLITUDE & CLIPPING", "OUTPUT", "COMPOSITION", "REAL-TIME", "SUBCOMMANDS", "HELP", "EXAMPLES",
                 "-h, --help", "-V, --version"):
        assert part in USAGE, part


@pytest.mark.parametrize("args, code, out, err", [
    # Help and version win wherever they are, before anything is parsed.
    (["--count", "10", "--help"], 0, USAGE, ""),
    (["--bits", "-h"], 0, USAGE, ""),
    (["--bogus", "-V", "--help"], 0, "sombrel (orvane) 0.43.1\n", ""),
    # Option errors: exit 2.
    (["--bogus"], 2, "", "error: unknown option '--bogus' (try --help)\n"),
    (["--fs"], 2, "", "error: --fs requires a value\n"),
    (["--type"], 2, "", "error: --type requires a value\n"),
    (["--bits"], 2, "", "error: --bits requires a value\n"),
    (["--type", "sine"], 2, "", "error: bad value for --type\n"),
    (["--type", "Tone"], 2, "", "error: bad value for --type\n"),
    (["--randomise", "maybe"], 2, "", "error: bad value for --randomise\n"),
    (["--rrc-beta", "0"], 2, "", "error: --rrc-beta must be in (0, 1]\n"),
    (["--rrc-beta", "1.5"], 2, "", "error: --rrc-beta must be in (0, 1]\n"),
    (["--bits", "1021"], 2, "", "error: --bits expects a 0/1 string\n"),
    (["--bits-hex", "0xG"], 2, "", "error: --bits-hex expects a hex string\n"),
    # Negative counts, non-finite reals and values out of range are refused, not wrapped.
    (["--count", "-5"], 2, "", "error: bad value for --count\n"),
    (["--count", "1e30"], 2, "", "error: bad value for --count\n"),
    (["--delay", "5:-1"], 2, "", "error: bad value for --delay\n"),
    (["--repeats", "-1"], 2, "", "error: bad value for --repeats\n"),
    (["--acq-reps", "-1"], 2, "", "error: bad value for --acq-reps\n"),
    (["--seed", "4294967296"], 2, "", "error: bad value for --seed\n"),
    (["--sps", "-4"], 2, "", "error: bad value for --sps\n"),
    (["--fs", "nan"], 2, "", "error: bad value for --fs\n"),
    (["--freq", "inf"], 2, "", "error: bad value for --freq\n"),
    (["--snr", "10:nan"], 2, "", "error: bad value for --snr\n"),
    (["--headroom", "1e999"], 2, "", "error: bad value for --headroom\n"),
    # Continuous-DSSS checks, in their order.
    (["--symbol-rate", "-5", "--type", "tone"], 2, "",
     "error: --symbol-rate must be positive (it is the continuous-dsss data symbol rate in Hz)\n"),
    (["--symbol-rate", "1000"], 2, "", "error: --symbol-rate is only for --type dsss\n"),
    (["--type", "dsss", "--symbol-rate", "1000", "--sync", "1"], 2, "",
     "error: continuous dsss (--symbol-rate) needs --data-code\n"),
    (["--type", "dsss", "--symbol-rate", "1000", "--data-code", "101", "--acq-code", "11", "--data", "none",
      "--bits", "1"], 2, "", "error: --acq-code/--sync are burst-frame flags, meaningless with --symbol-rate\n"),
    (["--type", "dsss", "--symbol-rate", "1000", "--data-code", "101", "--data", "none", "--bits", "1"], 2, "",
     "error: --data and --bits both set the data; use one\n"),
    (["--data", "none"], 2, "", "error: --data selects the continuous-dsss data source; it needs --symbol-rate\n"),
    (["--type", "tone", "--sync", "101"], 2, "",
     "error: --acq-code/--sync frame a waveform, and a frame needs an explicit payload: use --type bits with "
     "--bits (--modulation bpsk|qpsk), or --type dsss to spread it\n"),
    (["--type", "bits", "--asm"], 2, "",
     "error: a frame needs a payload: --type bits with --acq-code/--sync also needs --bits\n"
     "  the frame was asked for by --asm\n"),
    (["--type", "bits", "--bits", "1", "--rs-depth", "6"], 2, "",
     "error: --rs-depth must be 1, 2, 3, 4, 5 or 8 (CCSDS 131.0-B-3 4.3.5.1)\n"),
    (["--type", "bits", "--bits", "1", "--rs-depth", "1"], 2, "",
     f"error: --rs-depth needs the payload (plus its CRC, if any) to be exactly 223*depth octets {DASH} virtual "
     "fill is not implemented, so a short frame is refused rather than padded\n"),
    (["--type", "bits"], 2, "", "error: --type bits needs its payload: --bits, --bits-hex or --bits-file\n"),
    (["--type", "bits", "--bits", ""], 2, "", "error: --type bits needs its payload: --bits, --bits-hex or --bits-file\n"),
    (["--type", "symbols"], 2, "", "error: --type symbols needs --symbols-file\n"),
    # Sizes that would overflow or cannot be built.
    (["--type", "bpsk", "--pulse", "rrc", "--sps", "100000", "--rrc-span", "100000"], 2, "",
     "error: --pulse rrc filter too long: --sps times --rrc-span must not exceed 524288\n"),
    (["--type", "dsss", "--acq-code", "11", "--acq-reps", "9223372036854775808", "--data-code", "1101",
      "--bits", "1"], 2, "",
     "error: the DSSS burst is too long: its chips (--acq-code times --acq-reps, plus the data code per frame "
     "bit) times --sps must stay below 2^31\n"),
    (["--type", "bits", "--bits", "1", "--acq-code", "1", "--acq-reps", "4294967296"], 2, "",
     "error: the frame is too long: --acq-code times --acq-reps, plus the sync word and the payload, must stay "
     "below 2^31 bits\n"),
    # A repeating scene that can produce no sample, and an engine that cannot be built.
    (["--repeat", "--count", "0"], 1, "", "error: could not build the waveform spec\n"
     "  --repeat with --count 0 and no --off or --delay plays no sample\n"),
    (["--type", "bpsk", "--pn-length", "1"], 1, "", "error: could not build the waveform spec\n"
     "  --pn-length 1 is outside 2..64 (without --pn-poly)\n"),
    # Instances that can play nothing are passed over, however many are asked for.
    (["--count", "0", "--repeats", "18446744073709551615"], 0, "", ""),
    # Outputs that need a path: usage errors.
    (["--file-type", "sigmf"], 2, "", "error: --file-type sigmf needs --output\n"),
    (["--file-type", "blue", "--detached"], 2, "", "error: --detached needs --output\n"),
    # Standard output cannot hold a recording's pair of files.
    (["--file-type", "sigmf", "-o", "-"], 2, "", "error: --file-type sigmf needs --output\n"
     "  - is standard output, which cannot hold the .sigmf-data and .sigmf-meta pair\n"),
    # A stream nobody serves; credentials in the server address are not echoed.
    (["-o", "nats://127.0.0.1:1/iq"], 1, "", "error: cannot open stream sink nats://127.0.0.1:1/iq\n"
     "  connection refused: no server answers at that address\n"),
    (["-o", "nats://user:s3cret@127.0.0.1:1/iq"], 1, "", "error: cannot open stream sink nats://***@127.0.0.1:1/iq\n"
     "  connection refused: no server answers at that address\n"),
    (["-o", "nats://tok@en@127.0.0.1:1/a@b"], 1, "", "error: cannot open stream sink nats://***@127.0.0.1:1/a@b\n"
     "  connection refused: no server answers at that address\n"),
    # Bad input files: exit 1.
    (["--bits-file", "/nonexistent/bits"], 1, "", "error: cannot read --bits-file /nonexistent/bits\n"),
    (["--symbols-file", "/nonexistent/s"], 1, "", "error: --symbols-file /nonexistent/s unreadable or not whole cf32\n"),
])
def test_messages_and_exit_codes(args, code, out, err):
    rc, stdout, stderr = run(*args)
    assert (rc, stdout.decode(), stderr) == (code, out, err)


# Every numeric option with words that are not wholly a number of its kind,
# or a number outside what the option can mean; both sides of a range.
NOT_NUMBERS = ["", "abc", "1x", "x1", "1 2", "0x10", "1e", "--", "1..2", "+-1", "nan", "inf", "1e999"]
BAD_NUMBERS = {
    "--rrc-beta": NOT_NUMBERS + ["0.3x"],
    "--rrc-span": NOT_NUMBERS + ["0", "-8", "8.5", "8.0", "1e1", "2147483648"],
    "--acq-reps": NOT_NUMBERS + ["-1", "2.5", "1e3", "18446744073709551616"],
    "--rs-depth": NOT_NUMBERS + ["-1", "1.0", "4294967296"],
    "--symbol-rate": NOT_NUMBERS + ["1e3k", "1kHz"],
    "--fs": NOT_NUMBERS + ["1MHz", "0", "-1e6", "1e6.5"],
    "--freq": NOT_NUMBERS + ["0.1x", "5:abc", "abc:5", ":5", "1:2:3", "5:1e"],
    "--f-end": NOT_NUMBERS + ["1e", "0.1:x"],
    "--fc": NOT_NUMBERS + ["1e9Hz"],
    "--snr": NOT_NUMBERS + ["10dB", "5:abc", "abc:5", ":5", "5:-1000", "-1000:5"],
    "--seed": NOT_NUMBERS + ["-1", "1.5", "1e3", "4294967296"],
    "--sps": NOT_NUMBERS + ["0", "-4", "4.5", "4.0", "1e1", "2147483648"],
    "--pn-length": NOT_NUMBERS + ["7a", "7.0", "-7"],
    "--pn-poly": NOT_NUMBERS + ["0x9", "9.0", "-9"],
    "--count": NOT_NUMBERS + ["100.5", "-5", "1e30", "1e2:abc", "abc:100", ":100", "10:20.5", "10:-1"],
    "--off": NOT_NUMBERS + ["1:2:3", "2.5", "3:1e99"],
    "--repeats": NOT_NUMBERS + ["2.0", "-1", "1e2"],
    "--delay": NOT_NUMBERS + ["5.5", "5:-1", "-5:5"],
    "--level": NOT_NUMBERS + ["3dB", "0:386", "1000:0", "-3:x"],
    "--headroom": NOT_NUMBERS + ["6dB", "-1000"],
}


@pytest.mark.parametrize("option, word", [(o, w) for o, words in BAD_NUMBERS.items() for w in words])
def test_numbers_that_are_not_wholly_numbers_are_refused(option, word):
    assert run(option, word, "--count", "4") == (2, b"", f"error: bad value for {option}\n")


# Forms of one number give the same samples (as they always did), so a valid
# command line plays what it played.
@pytest.mark.parametrize("forms", [
    [["--count", "1000"], ["--count", "1e3"], ["--count", "1000.0"], ["--count", "+1000"], ["--count", "1000:"],
     ["--count", " 1000 "]],
    [["--seed", "5"], ["--seed", "+5"], ["--seed", "005"]],
    [["--sps", "4"], ["--sps", "+4"], ["--sps", "04"]],
    [["--snr", "5"], ["--snr", "5.0"], ["--snr", "+5"], ["--snr", "5e0"], ["--snr", "5:"], ["--snr", ".5e1"]],
    [["--fs", "1000000", "--freq", "1000"], ["--fs", "1e6", "--freq", "1E3"], ["--fs", "1e+6", "--freq", "1000."]],
    [["--freq", "0.1:0.2"], ["--freq", ".1:.2"], ["--freq", "1e-1:2e-1"]],
])
def test_forms_of_one_number(forms):
    base = ["--type", "bpsk", "--sps", "2", "--snr", "10", "--repeats", "3", "--count", "300", "--seed", "3"]
    outs = [run(*base, *f) for f in forms]
    assert outs[0][0] == 0 and len(outs[0][1]) > 0
    assert all(o == outs[0] for o in outs[1:]), forms


def csv_samples(*args):
    rc, out, err = run("--file-type", "csv", *args)
    assert (rc, err) == (0, "")
    rows = np.loadtxt(out.decode().splitlines(), delimiter=",", ndmin=2)
    return rows[:, 0] + 1j * rows[:, 1]


@pytest.mark.parametrize("args, expect", [
    # Whitespace inside a 0/1 string is skipped; on/off keying shows the bits.
    (["--bits", "1 0\t1\n1"], [1, 0, 1, 1]),
    (["--bits-hex", "b2"], [1, 0, 1, 1, 0, 0, 1, 0]),
    (["--bits-hex", "B2"], [1, 0, 1, 1, 0, 0, 1, 0]),
    # A later option of the same target replaces the earlier one.
    (["--bits", "1111", "--bits-hex", "8"], [1, 0, 0, 0]),
])
def test_bit_strings(args, expect):
    got = csv_samples("--type", "bits", "--modulation", "none", "--count", str(len(expect)), *args)
    assert got.real.tolist() == expect


def test_bits_file(tmp_path):
    f = tmp_path / "bits.txt"
    f.write_text("1 1\n0 1\r\n")
    got = csv_samples("--type", "bits", "--modulation", "none", "--count", "4", "--bits-file", str(f))
    assert got.real.tolist() == [1, 1, 0, 1]
    f.write_text("1 2")
    assert run("--type", "bits", "--bits-file", str(f)) == (2, b"", "error: --bits-file expects a 0/1 string\n")


def test_symbols_file(tmp_path):
    f = tmp_path / "s.cf32"
    f.write_bytes(np.zeros(3, "<f4").tobytes())
    assert run("--type", "symbols", "--symbols-file", str(f)) == (
        1, b"", f"error: --symbols-file {f} unreadable or not whole cf32\n")
    syms = np.array([0.5 - 0.25j, -1 + 1j], "<c8")
    f.write_bytes(syms.tobytes())
    got = csv_samples("--type", "symbols", "--count", "5", "--symbols-file", str(f))
    np.testing.assert_array_equal(got, np.tile(syms, 3)[:5])


def test_output_last_and_dash_mean_standard_output(tmp_path):
    assert run("--count", "4", "-o")[:2] == (0, np.ones(4, "<c8").tobytes())
    assert run("--count", "4", "--output", "-")[:2] == (0, np.ones(4, "<c8").tobytes())
    out = tmp_path / "x.cf32"
    assert run("--count", "4", "-o", str(out)) == (0, b"", "")
    assert out.read_bytes() == np.ones(4, "<c8").tobytes()
    missing = tmp_path / "missing" / "x"
    assert run("-o", str(missing)) == (1, b"", f"error: cannot open output\n  {missing}: No such file or directory\n")


@pytest.mark.parametrize("args, nbytes", [
    (["--count", "100:"], 800),                      # a colon and nothing after it is a plain value
    (["--count", "100:200", "--count", "50"], 400),  # a later plain value clears the range
    (["--count", "100:200", "--seed", "1"], 8 * 130),  # drawn from the seed (draw vector)
    (["--count", "10", "--delay", "3", "--off", "4", "--repeats", "2"], 8 * 34),
])
def test_counts_and_ranges(args, nbytes):
    rc, out, err = run(*args)
    assert (rc, len(out), err) == (0, nbytes, "")


def test_randomise_forms():
    payload = "".join("01"[(i * 7 + i // 5) % 2] for i in range(1784))
    frame = ["--type", "bits", "--bits", payload, "--crc", "none", "--rs-depth", "1", "--count", "2072"]
    bare = run(*frame, "--randomise", "--asm")
    assert bare[0] == 0 and len(bare[1]) == 8 * 2072
    # The bare form is ccsds and does not swallow the option after it; legacy is another sequence.
    assert run(*frame, "--randomize", "ccsds", "--asm") == bare
    assert run(*frame, "--asm", "--randomise", "legacy")[1] != bare[1]
    assert run(*frame, "--randomise")[1] != bare[1]


def run_on_terminal(*args):
    master, slave = pty.openpty()
    try:
        p = subprocess.run([SOMBREL, *args], stdout=slave, stderr=subprocess.PIPE, timeout=60)
    finally:
        os.close(slave)
        chunks = []
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            chunks.append(data)
        os.close(master)
    return p.returncode, b"".join(chunks), p.stderr.decode()


def test_terminal_refusal():
    refusal = (f"error: refusing to write binary IQ to a terminal {DASH} pass --output FILE "
               "(or redirect/pipe stdout)\n\n")
    assert run_on_terminal("--count", "4") == (1, b"", refusal + USAGE)
    assert run_on_terminal("--count", "4", "-o", "-") == (1, b"", refusal + USAGE)
    rc, out, err = run_on_terminal("--count", "2", "--file-type", "csv")
    assert (rc, err) == (0, "")
    assert out.replace(b"\r\n", b"\n") == b"1.000000000,0.000000000\n" * 2


@pytest.mark.parametrize("args, code, err", [
    (["--sample-type", "ci16", "--level", "2.5"], 0,
     f"sombrel: warning: ci16 output clipped {DASH} peak is +2.5 dB over full scale.\n"
     "  remedy: --headroom 3, or --sample-type cf32.\n"),
    (["--sample-type", "ci8", "--level", "2.5", "--clip-error"], 1,
     f"sombrel: warning: ci8 output clipped {DASH} peak is +2.5 dB over full scale.\n"
     "  remedy: --headroom 3, or --sample-type cf32.\n"),
    (["--sample-type", "ci32", "--level", "3.5", "--headroom", "1", "--clip-report"], 0,
     f"sombrel: warning: ci32 output clipped {DASH} peak is +2.5 dB over full scale.\n"
     "  remedy: --headroom 4, or --sample-type cf32.\n  clipped 50.00% of I/Q components\n"),
    # Float types never clip; exactly full scale is not clipping.
    (["--sample-type", "cf64", "--level", "6", "--clip-report", "--clip-error"], 0,
     f"sombrel: peak 6.0 dBFS {DASH} no clipping\n"),
    (["--sample-type", "ci16", "--clip-report", "--clip-error"], 0, f"sombrel: peak 0.0 dBFS {DASH} no clipping\n"),
    (["--sample-type", "ci16", "--level", "-1000", "--clip-report"], 0,
     f"sombrel: peak -120.0 dBFS {DASH} no clipping\n"),
])
def test_clipping_report(args, code, err):
    rc, _, stderr = run("--count", "64", "-o", "/dev/null", *args)
    assert (rc, stderr) == (code, err)


@pytest.mark.parametrize("args", [["--count", "100000"], ["--count", "3"], ["--count", "3", "--file-type", "csv"]])
def test_full_device_is_a_failure(args):
    rc, out, err = run(*args, "-o", "/dev/full")
    assert rc == 1
    assert err.startswith("error: ") and "No space left on device" in err


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--version"], ["json-template"], ["--count", "3"],
                                  ["--count", "3", "--file-type", "csv"]])
def test_full_standard_output_is_a_failure(args):
    # Texts and samples that standard output did not take are a failure, not a silent exit 0.
    with open("/dev/full", "wb") as full:
        rc, _, err = run(*args, stdout=full)
    assert rc == 1
    assert err.startswith("error: ")


def test_samples_read_back_in_every_type(tmp_path):
    scene = ["--type", "tone", "--freq", "0.0123", "--level", "-1", "--count", "5000", "--seed", "3"]
    ref_path = tmp_path / "ref.cf32"
    assert run(*scene, "-o", str(ref_path)) == (0, b"", "")
    ref = np.fromfile(ref_path, "<c8")
    assert ref.size == 5000
    # The tone itself: level -1 dBFS at 0.0123 cycles per sample (table oscillator accuracy).
    n = np.arange(5000)
    np.testing.assert_allclose(ref, 10 ** (-1 / 20) * np.exp(2j * np.pi * 0.0123 * n), atol=2e-4)
    iq = ref.view("<f4")
    forms = [
        ("cf32", "be", ">f4", iq),
        ("cf64", "le", "<f8", iq.astype(np.float64)),
        ("ci32", "be", ">i4", np.trunc(iq.astype(np.float64) * 2147483647)),
        ("ci16", "le", "<i2", np.trunc(iq.astype(np.float64) * 32767)),
        ("ci16", "be", ">i2", np.trunc(iq.astype(np.float64) * 32767)),
        ("ci8", "be", "i1", np.trunc(iq.astype(np.float64) * 127)),
    ]
    for stype, endian, dtype, expect in forms:
        path = tmp_path / f"x.{stype}.{endian}"
        assert run(*scene, "--sample-type", stype, "--endian", endian, "-o", str(path)) == (0, b"", ""), stype
        np.testing.assert_array_equal(np.fromfile(path, dtype), expect, err_msg=f"{stype} {endian}")
    csv = tmp_path / "x.csv"
    assert run(*scene, "--file-type", "csv", "-o", str(csv)) == (0, b"", "")
    np.testing.assert_array_equal(np.loadtxt(csv, delimiter=",", dtype=np.float64),
                                  np.round(iq.astype(np.float64), 9).reshape(-1, 2))


def rrc(beta, sps, span):
    """Textbook root-raised-cosine taps, unit energy, t in symbol periods."""
    t = np.arange(-sps * span, sps * span + 1) / sps
    h = np.empty(t.size)
    for i, x in enumerate(t):
        if abs(x) < 1e-9:
            h[i] = 1 - beta + 4 * beta / np.pi
        elif abs(abs(x) - 1 / (4 * beta)) < 1e-9:
            a = np.pi / (4 * beta)
            h[i] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(a) + (1 - 2 / np.pi) * np.cos(a))
        else:
            h[i] = (np.sin(np.pi * x * (1 - beta)) + 4 * beta * x * np.cos(np.pi * x * (1 + beta))) / (
                np.pi * x * (1 - (4 * beta * x) ** 2))
    return h / np.sqrt(np.sum(h ** 2))


@pytest.mark.parametrize("sps", [1, 2, 3, 4, 5, 8, 16])
def test_rrc_output_is_the_zero_state_convolution_at_every_sps(sps):
    # What --help says: symbol k peaks at sample (k + span) * sps, the filter starting empty,
    # whether or not sps is a power of two.
    bits = "1101000111010"
    span, beta, n = 4, 0.25, 60 * sps
    rc, out, err = run("--type", "bits", "--bits", bits, "--sps", str(sps), "--pulse", "rrc", "--rrc-beta",
                       str(beta), "--rrc-span", str(span), "--count", str(n))
    assert (rc, err) == (0, "")
    x = np.frombuffer(out, "<c8")
    symbols = 1 - 2 * np.array([int(b) for b in bits * (n // len(bits) + 1)], float)
    up = np.zeros(symbols.size * sps)
    up[::sps] = symbols
    want = np.convolve(up, rrc(beta, sps, span) * np.sqrt(sps))[:n]
    np.testing.assert_allclose(x.real, want, atol=2e-6)
    assert np.abs(x.imag).max() < 1e-6


def test_bpsk_burst_of_the_usage_text(tmp_path):
    out = tmp_path / "bpsk.cf32"
    args = ["--type", "bpsk", "--sps", "4", "--pulse", "rrc", "--rrc-beta", "0.35", "--snr", "10",
            "--snr-mode", "ebno", "--count", "16384", "--sample-type", "cf32", "-o", str(out)]
    assert run(*args) == (0, b"", "")
    x = np.fromfile(out, "<c8")
    assert x.size == 16384
    # Unit signal power plus noise at Es/N0 10 dB over 4 samples per symbol: 1 + 10^(-(10 - 6.02)/10).
    assert abs(np.mean(np.abs(x[1000:]) ** 2) - (1 + 10 ** (-(10 - 10 * np.log10(4)) / 10))) < 0.08
    # Rendering is reproducible from the seed.
    again = tmp_path / "again.cf32"
    assert run(*args[:-1], str(again)) == (0, b"", "")
    assert out.read_bytes() == again.read_bytes()
