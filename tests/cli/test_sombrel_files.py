"""sombrel's scene files and special outputs, run as a user runs them: JSON
scenes in and out, the template, attached and detached BLUE files read with
struct from the header layout, SigMF recordings checked by the `sigmf`
package, and real-time pacing."""
import functools
import hashlib
import json
import struct
import subprocess
import time
import warnings

import numpy as np
import pytest

from conftest import run_sombrel, sombrel_or_skip

SOMBREL = sombrel_or_skip()
DASH = "\u2014"
run = functools.partial(run_sombrel, timeout=120)


def ok(*args, cwd=None):
    rc, out, err = run(*args, cwd=cwd)
    assert (rc, err) == (0, ""), err
    return out


def cf32(path):
    return np.fromfile(path, "<c8")


# ---- JSON scenes -------------------------------------------------------------------

def template():
    return json.loads(ok("json-template"))


def test_template_forms(tmp_path):
    text = ok("json-template").decode()
    assert text.endswith("}\n")
    assert ok("json-template", "-").decode() == text
    ok("json-template", tmp_path / "t.json", "ignored")
    assert (tmp_path / "t.json").read_text() == text
    assert not (tmp_path / "ignored").exists()
    t = json.loads(text)
    assert [list(t)[:3], t["repeat"], t["continuous"], "headroom" in t] == [
        ["version", "repeat", "continuous"], False, False, False]
    a, b, c = t["segments"]
    assert (a["type"], a["freq"], a["snr"], a["num_samples"]) == ("tone", 100000, 20, 10000)
    assert (b["type"], b["modulation"], b["pattern"], b["pulse"], b["rrc_beta"], b["rrc_span"],
            b["num_samples"], b["off_samples"]) == ("bits", "qpsk", "1011000110", "rrc", 0.35, 8, 8000, 2000)
    assert [s["type"] for s in c["sum"]] == ["bpsk", "tone"]
    assert [s["snr"] for s in c["sum"]] == [20, 10] and c["sum"][1]["seed"] == 2
    assert all(x["fs"] == 1e6 for x in (a, b, c))
    # The template played back: three segments of 10000 samples.
    ok("--from-file", tmp_path / "t.json", "-o", tmp_path / "t.cf32")
    assert cf32(tmp_path / "t.cf32").size == 30000


def test_template_errors(tmp_path):
    assert run("json-template", tmp_path / "no" / "t.json") == (
        1, b"", f"error: cannot open {tmp_path / 'no' / 't.json'} for writing\n")
    rc, _, err = run("json-template", "/dev/full")
    assert (rc, err) == (1, "error: cannot write /dev/full\n")


@pytest.mark.parametrize("text", [
    "", "{", "[1]", '{"segments": []}', '{"segments": [{"type": "tone", "sum": [{"type": "tone"}]}]}',
    '{"segments": [{"sum": []}]}', '{"segments": [{"Type": "tone", "num_samples": 5}]}',
    '{"segments": [{"type": "tone", "num_samples": -5}]}',
    '{"segments": [{"type": "tone", "num_samples": 5, "seed": 1e12}]}',
    '{"segments": [{"type": "bpsk", "num_samples": 5, "sps": 1e10}]}',
    '{"segments": [{"type": "tone", "num_samples": 100, "fs": 1e6', '\x00\xff\xfe',
])
def test_bad_scene_files(tmp_path, text):
    p = tmp_path / "s.json"
    p.write_bytes(text.encode("latin-1"))
    rc, out, err = run("--from-file", p, "-o", tmp_path / "x")
    # The fixed line, then one indented line saying what is wrong.
    assert (rc, out) == (1, b"")
    first, reason, rest = err.split("\n")
    assert (first, reason[:2], reason[2:3] != " ", rest) == ("error: could not build the waveform spec", "  ", True, "")


def test_unreadable_scene_file(tmp_path):
    missing = tmp_path / "missing.json"
    assert run("--from-file", missing, "-o", tmp_path / "x") == (1, b"", f"error: could not read {missing}\n")


def scene(*segments, **top):
    return json.dumps({**top, "segments": list(segments)})


def test_scene_options_override(tmp_path):
    p = tmp_path / "s.json"
    p.write_text(scene({"type": "tone", "fs": 1000, "freq": 50, "num_samples": 300}, headroom=6))
    # The scene's headroom applies; --headroom given overrides it; source and
    # segment options of the command line are ignored.
    a = cf32_run(tmp_path, "--from-file", p, "--count", "5", "--type", "noise")
    assert a.size == 300
    np.testing.assert_allclose(np.abs(a), 10 ** (-6 / 20), rtol=1e-6)
    b = cf32_run(tmp_path, "--from-file", p, "--headroom", "0")
    np.testing.assert_allclose(np.abs(b), 1.0, rtol=1e-6)
    n = np.arange(300)
    np.testing.assert_allclose(b, np.exp(2j * np.pi * 50 / 1000 * n), atol=2e-4)


def test_unknown_keys_are_reported_and_ignored(tmp_path):
    # Each key the format does not have gets one line naming where it is, and
    # the run goes on as if it were absent: "levl" leaves the tone at its
    # default level, 0 dBFS.
    tone = {"type": "tone", "fs": 1e6, "freq": 1e4, "num_samples": 100}
    typos = scene(tone, dict(tone, levl=-20), {"fs": 1e6, "num_samples": 50, "rpeats": 2,
                                               "sum": [dict(tone, lvl=1, **{"": 0})]}, repaet=True)
    clean = scene(tone, tone, {"fs": 1e6, "num_samples": 50, "sum": [tone]})
    (tmp_path / "typos.json").write_text(typos)
    (tmp_path / "clean.json").write_text(clean)
    rc, _, err = run("--from-file", tmp_path / "typos.json", "-o", tmp_path / "a.cf32")
    assert rc == 0
    assert err == ('warning: unknown key "repaet" (ignored)\n'
                   'warning: segment 2: unknown key "levl" (ignored)\n'
                   'warning: segment 3: unknown key "rpeats" (ignored)\n'
                   'warning: segment 3, source 1: unknown key "lvl" (ignored)\n'
                   'warning: segment 3, source 1: unknown key "" (ignored)\n')
    a = cf32(tmp_path / "a.cf32")
    assert a.size == 250
    np.testing.assert_allclose(np.abs(a[100:200]), 1.0, atol=1e-3)
    assert a.tobytes() == cf32_run(tmp_path, "--from-file", tmp_path / "clean.json").tobytes()


def cf32_run(tmp_path, *args):
    out = tmp_path / "out.cf32"
    ok(*args, "-o", out)
    return cf32(out)


SOURCES = [
    {"type": "tone", "freq": [1000, 9000], "snr": 20, "num_samples": 3000, "repeats": 2, "delay_samples": 17},
    {"type": "noise", "level": -6, "num_samples": 2000, "seed": 3},
    {"type": "pn", "sps": 4, "pn_length": 9, "lfsr": "fibonacci", "snr": 15, "num_samples": 2000},
    {"type": "bpsk", "sps": 4, "snr": 8, "snr_mode": "ebno", "pulse": "rrc", "num_samples": 2500},
    {"type": "qpsk", "freq": 1e5, "sps": 8, "snr": 12, "snr_mode": "esno", "num_samples": 2000},
    {"type": "chirp", "freq": -2e5, "f_end": 2e5, "snr": 30, "num_samples": 4000},
    {"type": "bits", "sps": 2, "pattern": "10110011", "acq_code": "1010", "acq_reps": 3, "sync": "11100010",
     "crc": "none", "asm": True, "num_samples": 900},
    {"type": "symbols", "sps": 4, "symbols": [0.7, 0.7, -0.7, 0.7], "snr": 30, "num_samples": 600},
    {"type": "dsss", "sps": 2, "acq_code": "1100", "data_code": "1101001", "sync": "1011", "payload": "10011"},
    {"type": "dsss", "sps": 2, "data_code": "1101001", "symbol_rate": 5000, "data": "none", "num_samples": 3000},
    {"fs": 1e6, "num_samples": 3000, "sum": [{"type": "bpsk", "sps": 8, "snr": 20},
                                             {"type": "tone", "freq": 2e5, "snr": 10, "seed": 2}]},
    {"fs": 1e6, "num_samples": 3000, "repeats": 2, "sum": [{"type": "bpsk", "sps": 8, "snr": [5, 25], "level": [-3, 0]},
                                                           {"type": "qpsk", "snr": [0, 9], "snr_mode": "esno", "seed": 2}]},
]


@pytest.mark.parametrize("segment", SOURCES, ids=lambda s: s.get("type", "sum"))
def test_record_reads_back_the_same_samples(tmp_path, segment):
    p = tmp_path / "s.json"
    p.write_text(scene({"fs": 1e6, **segment}))
    rec = tmp_path / "rec.json"
    a = cf32_run(tmp_path, "--from-file", p, "--record", rec, "--headroom", "2")
    text = rec.read_text()
    assert text.endswith("\n")
    r = json.loads(text)
    assert r["headroom"] == 2 and r["version"] == 1
    b = cf32_run(tmp_path, "--from-file", rec)
    assert a.size > 0
    assert a.tobytes() == b.tobytes()


def test_record_of_the_command_line(tmp_path):
    rec = tmp_path / "rec.json"
    a = cf32_run(tmp_path, "--type", "bpsk", "--sps", "4", "--fs", "1e6", "--count", "5000", "--snr", "10",
                 "--seed", "9", "--record", rec)
    seg = json.loads(rec.read_text())["segments"][0]
    assert (seg["type"], seg["sps"], seg["seed"], seg["num_samples"], seg["pn_length"]) == ("bpsk", 4, 9, 5000, 15)
    assert a.tobytes() == cf32_run(tmp_path, "--from-file", rec).tobytes()


def head(args, n_samples):
    """The first n_samples cf32 samples a looping run writes to standard output."""
    proc = subprocess.Popen([SOMBREL, *map(str, args)], stdout=subprocess.PIPE)
    try:
        data = proc.stdout.read(8 * n_samples)
    finally:
        proc.kill()
        proc.wait()
    return np.frombuffer(data, "<c8")


@pytest.mark.parametrize("advance", ["noise", "all"])
def test_record_of_a_run_with_seed_advance_replays_every_loop(tmp_path, advance):
    # The loops after the first differ by the seed advance: a record without it
    # would replay loop 0 again from sample 1000 on.
    rec = tmp_path / "rec.json"
    args = ["--type", "bpsk", "--sps", "2", "--snr", "10", "--count", "1000", "--repeat"]
    a = head([*args, "--seed-advance", advance, "--record", rec], 4000)
    assert json.loads(rec.read_text())["seed_advance"] == advance
    assert a[1000:2000].tobytes() != a[:1000].tobytes()
    assert head(["--from-file", rec], 4000).tobytes() == a.tobytes()
    # A scene file's own mode is recorded too, and a run without one writes no key.
    again = tmp_path / "again.json"
    head(["--from-file", rec, "--record", again], 10)
    assert json.loads(again.read_text())["seed_advance"] == advance
    head([*args, "--record", again], 10)
    assert "seed_advance" not in json.loads(again.read_text())


def test_record_failure_is_an_error(tmp_path):
    rc, _, err = run("--count", "10", "--record", tmp_path / "no" / "r.json", "-o", tmp_path / "x")
    assert (rc, err) == (1, f"error: cannot write {tmp_path / 'no' / 'r.json'}\n")
    rc, _, err = run("--count", "10", "--record", "/dev/full", "-o", tmp_path / "x")
    assert (rc, err) == (1, "error: cannot write /dev/full\n")


def test_scene_repeat_from_file(tmp_path):
    # A repeating scene loops until stopped: read the first two loops from a pipe.
    p = tmp_path / "s.json"
    p.write_text(scene({"type": "tone", "freq": 0.01, "num_samples": 1000}, repeat=True))
    proc = subprocess.Popen([SOMBREL, "--from-file", str(p)], stdout=subprocess.PIPE)
    data = proc.stdout.read(2000 * 8)
    proc.kill()
    proc.wait()
    x = np.frombuffer(data, "<c8")
    assert x.size == 2000 and x[:1000].tobytes() == x[1000:].tobytes()


def strongest_hz(x, fs):
    return float(np.fft.fftfreq(len(x), 1 / fs)[np.argmax(np.abs(np.fft.fft(x)))])


# What `sombrel --help` and the README say of ranged fields: each instance and each loop draws
# afresh, so --seed-advance none repeats a loop exactly only without them, and SigMF annotations
# carry the range's lower bound, not the draws.
def test_ranged_fields_in_loops_and_sigmf_annotations(tmp_path):
    loops = {}
    for freq in ("3000", "1000:9000"):
        proc = subprocess.Popen([SOMBREL, "--fs", "1e5", "--freq", freq, "--count", "1000", "--repeat",
                                 "--seed-advance", "none"], stdout=subprocess.PIPE)
        loops[freq] = np.frombuffer(proc.stdout.read(3000 * 8), "<c8").reshape(3, 1000)
        proc.kill()
        proc.wait()
    assert loops["3000"][0].tobytes() == loops["3000"][1].tobytes() == loops["3000"][2].tobytes()
    assert len({strongest_hz(x, 1e5) for x in loops["1000:9000"]}) == 3
    ok("--fs", "1e5", "--freq", "1000:9000", "--snr", "10:30", "--count", "1000", "--repeats", "3",
       "--file-type", "sigmf", "-o", tmp_path / "r")
    ann = json.loads((tmp_path / "r.sigmf-meta").read_text())["annotations"]
    assert [(a["core:freq_lower_edge"], a["sombrel:snr"]) for a in ann] == [(1000, 10)] * 3
    drawn = [strongest_hz(x, 1e5) for x in cf32(tmp_path / "r.sigmf-data").reshape(3, 1000)]
    assert len(set(drawn)) == 3 and all(1000 < f < 9000 for f in drawn)


# For dsss --snr is per data symbol (a data-code period), so the chip Es/N0 is 10*log10 of the
# code length lower; mode fs is the full band.
@pytest.mark.parametrize("code", ["1011000", "101100111100010", "1010111011000111110011010010000"])
def test_dsss_snr_is_per_data_symbol(tmp_path, code):
    scene = ["--type", "dsss", "--data-code", code, "--sync", "1110010", "--bits", "1011001110001111",
             "--sps", "4"]
    ok(*scene, "-o", tmp_path / "clean.cf32")
    signal = np.mean(np.abs(cf32(tmp_path / "clean.cf32")) ** 2)
    for mode, per in [("esno", 4 * len(code)), ("fs", 1)]:
        ok(*scene, "--snr", "20", "--snr-mode", mode, "-o", tmp_path / "noisy.cf32")
        noise = np.mean(np.abs(cf32(tmp_path / "noisy.cf32") - cf32(tmp_path / "clean.cf32")) ** 2)
        assert 10 * np.log10(signal / noise * per) == pytest.approx(20, abs=0.3)


# For bits, --snr-mode ebno counts every bit sent, so with coding Eb is per channel bit: the Es/N0
# of each BPSK channel bit is --snr whatever the code adds (what --help and the README say).
@pytest.mark.parametrize("coding", [["--conv"], ["--rs-depth", "1"], ["--asm", "--rs-depth", "1", "--randomise",
                                                                     "--conv"]])
def test_ebno_with_coding_is_per_channel_bit(tmp_path, coding):
    payload = tmp_path / "payload.txt"
    payload.write_text("".join(map(str, np.random.default_rng(4).integers(0, 2, 1768))))  # + CRC: 223 octets
    scene = ["--type", "bits", "--bits-file", payload, *coding, "--sps", "4", "--count", str(4 * 8288)]
    ok(*scene, "-o", tmp_path / "clean.cf32")
    ok(*scene, "--snr", "2", "--snr-mode", "ebno", "-o", tmp_path / "noisy.cf32")
    clean = cf32(tmp_path / "clean.cf32")
    noise = np.mean(np.abs(cf32(tmp_path / "noisy.cf32") - clean) ** 2)
    assert 10 * np.log10(np.mean(np.abs(clean) ** 2) / noise * 4) == pytest.approx(2, abs=0.1)


# ---- BLUE -------------------------------------------------------------------------------

def hcb(b, be=False):
    """The header control block's fields, read from the published layout."""
    e = ">" if be else "<"
    f = lambda fmt, off: struct.unpack_from(e + fmt, b, off)[0]
    return {"version": b[0:4], "head_rep": b[4:8], "data_rep": b[8:12], "detached": f("i", 12),
            "ext_start": f("i", 24), "ext_size": f("i", 28), "data_start": f("d", 32), "data_size": f("d", 40),
            "type": f("i", 48), "format": b[52:54], "timecode": f("d", 56), "keylength": f("i", 160),
            "keywords": b[164:164 + max(f("i", 160), 0)], "xstart": f("d", 256), "xdelta": f("d", 264),
            "xunits": f("i", 272)}


def test_attached_blue_ci16(tmp_path):
    out = tmp_path / "x.blue"
    ok("--fs", "1e6", "--count", "1000", "--sample-type", "ci16", "--file-type", "blue", "--freq", "1000", "-o", out)
    b = out.read_bytes()
    assert len(b) == 512 + 4000
    assert hcb(b) == {"version": b"BLUE", "head_rep": b"EEEI", "data_rep": b"EEEI", "detached": 0, "ext_start": 0,
                      "ext_size": 0, "data_start": 512.0, "data_size": 4000.0, "type": 1000, "format": b"CI",
                      "timecode": 0.0, "keylength": 0, "keywords": b"", "xstart": 0.0, "xdelta": 1e-6, "xunits": 1}
    # Every byte of the header, against a digest computed from the layout.
    assert hashlib.sha256(b[:512]).hexdigest() == "59edc72fcbe7172160901019cc4a539c68fdba15b265c7dce50d301ce8ec0be8"
    raw = tmp_path / "x.ci16"
    ok("--fs", "1e6", "--count", "1000", "--sample-type", "ci16", "--freq", "1000", "-o", raw)
    assert b[512:] == raw.read_bytes()


def test_attached_blue_centre_frequency_big_endian(tmp_path):
    out = tmp_path / "x.blue"
    ok("--fs", "1e6", "--count", "1000", "--fc", "2.4e9", "--file-type", "blue", "--endian", "be", "-o", out)
    b = out.read_bytes()
    h = hcb(b, be=True)
    assert (h["head_rep"], h["data_rep"], h["format"], h["data_size"]) == (b"IEEE", b"IEEE", b"CF", 8000.0)
    assert (h["keylength"], h["keywords"]) == (16, b"FREQ=2400000000\x00")
    # 1000 cf32 samples end at 8512; the extended header starts at 8704.
    assert (h["ext_start"], h["ext_size"]) == (17, 24)
    assert b[8512:8704] == bytes(192)
    assert b[8704:] == bytes.fromhex("00000018 0010 04 44 41e1e1a300000000 46524551 00000000".replace(" ", ""))
    assert np.frombuffer(b[512:8512], ">c8").astype("<c8").tobytes() == cf32_run(
        tmp_path, "--fs", "1e6", "--count", "1000").tobytes()


@pytest.mark.parametrize("args", [
    ["--count", "1000"],
    ["--type", "qpsk", "--sps", "4", "--snr", "10", "--count", "300", "--repeats", "4", "--off", "5:50",
     "--delay", "0:9", "--sample-type", "ci16", "--endian", "be", "--headroom", "10"],
    ["--type", "dsss", "--data-code", "1101", "--bits", "101", "--sps", "2", "--sample-type", "ci8"],
    ["--count", "0", "--off", "7", "--repeats", "3"],
    "scene",
])
def test_blue_to_a_pipe_holds_its_data_size(tmp_path, args):
    # A pipe cannot be rewound to complete the header at the end, so the data
    # size goes in at the start: the length of a finite scene is known then.
    if args == "scene":
        p = tmp_path / "s.json"
        p.write_text(scene({"type": "tone", "fs": 1e6, "num_samples": 5000, "off_samples": [0, 300], "repeats": 3},
                           {"fs": 1e6, "num_samples": 700, "sum": [{"type": "bpsk", "snr": 10}, {"type": "noise"}]},
                           {"type": "tone", "fs": 1e6, "num_samples": 0, "delay_samples": 9}))
        args = ["--from-file", p]
    piped = ok(*args, "--file-type", "blue")
    h = hcb(piped, be="be" in args)
    assert h["data_start"] == 512 and h["data_size"] == len(piped) - 512 > 0
    # The header is what a file gets once it is complete (no --fc: no extended keywords).
    out = tmp_path / "x.blue"
    ok(*args, "--file-type", "blue", "-o", out)
    assert out.read_bytes() == piped
    # With --fc the file gains extended keywords at its end; the pipe's data size still covers its samples.
    piped = ok(*args, "--file-type", "blue", "--fc", "1e9")
    assert hcb(piped, be="be" in args)["data_size"] == len(piped) - 512


def test_blue_of_a_looping_scene_to_a_pipe_has_no_data_size():
    proc = subprocess.Popen([SOMBREL, "--count", "100", "--repeat", "--file-type", "blue"], stdout=subprocess.PIPE)
    try:
        head = proc.stdout.read(512 + 8000)
    finally:
        proc.kill()
        proc.wait()
    assert hcb(head)["data_size"] == 0.0 and len(head) == 8512


MIXED = "sombrel: warning: the segments play at different sample rates (segment 1 at 1e+06 Hz, segment 2 at 4e+06 Hz"


@pytest.mark.parametrize("args, said", [
    (["--file-type", "sigmf"], "); 1e+06 Hz is taken for every sample by the SigMF metadata\n"),
    (["--file-type", "blue"], "); 1e+06 Hz is taken for every sample by the BLUE header\n"),
    (["--file-type", "blue", "--detached", "--realtime"], "); 1e+06 Hz is taken for every sample by the BLUE header\n"),
    (["--file-type", "csv", "--realtime"], "); 1e+06 Hz is taken for every sample by the real-time pacing\n"),
    (["--file-type", "blue", "--realtime-resync"],
     "); 1e+06 Hz is taken for every sample by the BLUE header and the real-time pacing\n"),
    (["--file-type", "raw"], None),
    (["--file-type", "csv"], None),
])
def test_mixed_sample_rates_are_said(tmp_path, args, said):
    # A file or a pace of one rate cannot follow segments at several: the
    # first segment's rate is taken, and the run says so, naming the segments.
    tone = {"type": "tone", "num_samples": 100}
    p = tmp_path / "s.json"
    for more, extra in [([], ""), ([dict(tone, fs=1e6), dict(tone, fs=2e6), dict(tone, fs=3e6)],
                                  ", and 2 more segments not at 1e+06 Hz")]:
        p.write_text(scene(dict(tone, fs=1e6), dict(tone, fs=4e6), *more))
        rc, _, err = run("--from-file", p, *args, "-o", tmp_path / "x")
        # (A paced run may also report an underrun after it.)
        assert rc == 0 and (err.startswith(MIXED + extra + said) if said else "different sample rates" not in err)
    # One rate throughout: nothing to say.
    p.write_text(scene(dict(tone, fs=4e6), dict(tone, fs=4e6)))
    rc, _, err = run("--from-file", p, *args, "-o", tmp_path / "x")
    assert rc == 0 and "different sample rates" not in err


def test_mixed_sample_rates_on_a_stream_are_said(tmp_path):
    p = tmp_path / "s.json"
    p.write_text(scene({"type": "tone", "fs": 1e6, "num_samples": 10}, {"type": "tone", "fs": 4e6, "num_samples": 10}))
    rc, _, err = run("--from-file", p, "-o", "nats://127.0.0.1:1/iq")
    assert rc == 1 and err.startswith(MIXED + "); 1e+06 Hz is taken for every sample by the stream's frames\n"
                                      "error: cannot open stream sink")


def test_detached_blue_pair(tmp_path):
    out = tmp_path / "x"
    start = time.monotonic()
    # --realtime does not pace the detached form: 5 s of samples at 1 kHz.
    ok("--fs", "1000", "--count", "5000", "--sample-type", "ci8", "--fc", "1e8", "--file-type", "blue",
       "--detached", "--realtime", "-o", out)
    assert time.monotonic() - start < 4
    det, hdr = (tmp_path / "x.det").read_bytes(), (tmp_path / "x.hdr").read_bytes()
    assert len(det) == 10000 and len(hdr) == 512
    h = hcb(hdr)
    assert (h["detached"], h["data_start"], h["data_size"], h["format"], h["timecode"], h["xdelta"]) == (
        1, 0.0, 10000.0, b"CB", 0.0, 1e-3)
    assert (h["ext_start"], h["ext_size"], h["keywords"]) == (0, 0, b"FREQ=100000000\x00")
    assert not out.exists()


@pytest.mark.parametrize("extra, err", [
    (["--continuous"], "error: --detached requires finite output (not --continuous)\n"),
    (["--repeat"], "error: --detached requires finite output (not --repeat)\n"),
])
def test_detached_refuses_endless_scenes(tmp_path, extra, err):
    assert run("--file-type", "blue", "--detached", *extra, "-o", tmp_path / "x") == (2, b"", err)
    assert not (tmp_path / "x.det").exists()


def test_derived_paths(tmp_path):
    long = str(tmp_path / ("p" * (1020 - len(str(tmp_path)))))
    assert run("--file-type", "blue", "--detached", "-o", long) == (2, b"", "error: output path too long\n")
    assert run("--file-type", "sigmf", "-o", long) == (2, b"", "error: output path too long\n")
    missing = tmp_path / "no" / "x"
    assert run("--file-type", "blue", "--detached", "-o", missing) == (
        1, b"", f"error: cannot open {missing}.det\n  {missing}.det: No such file or directory\n")
    # "-" is a file name here.
    ok("--count", "3", "--file-type", "blue", "--detached", "-o", "-", cwd=tmp_path)
    assert (tmp_path / "-.det").stat().st_size == 24 and (tmp_path / "-.hdr").stat().st_size == 512


# ---- SigMF ------------------------------------------------------------------------------

sigmf = pytest.importorskip("sigmf")
from sigmf import sigmffile  # noqa: E402


@pytest.mark.parametrize("stype, endian, np_type", [
    ("cf32", "le", "<c8"), ("cf64", "be", ">c16"), ("ci32", "le", "<i4"), ("ci16", "be", ">i2"), ("ci8", "le", "i1"),
])
def test_sigmf_recording_validates_and_reads_back(tmp_path, stype, endian, np_type):
    p = tmp_path / "s.json"
    p.write_text(scene({"fs": 1e6, "type": "bpsk", "sps": 4, "freq": 1000, "snr": 20, "num_samples": 3000,
                        "repeats": 2, "delay_samples": 100},
                       {"fs": 1e6, "num_samples": 2000, "sum": [{"type": "chirp", "freq": 5000, "f_end": -5000},
                                                                 {"type": "tone", "freq": 2e5, "snr": 10}]},
                       headroom=12))
    ok("--from-file", p, "--sample-type", stype, "--endian", endian, "--fc", "1e8", "--file-type", "sigmf",
       "-o", tmp_path / "rec")
    meta_text = (tmp_path / "rec.sigmf-meta").read_text()
    assert not meta_text.endswith("\n")
    # The package validates the recording. The one thing it notes is that the
    # program's own "sombrel:" keys are not declared in "core:extensions",
    # which it announces will become a validation error in a later release.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        f = sigmffile.fromfile(str(tmp_path / "rec.sigmf-meta"), autoscale=False)
        f.validate()
    assert all("undeclared extensions in use: sombrel" in str(w.message) for w in caught), caught
    # It reads samples back as complex64, integers unscaled.
    data = np.fromfile(tmp_path / "rec.sigmf-data", np_type)
    if data.dtype.kind == "i":
        data = data[0::2].astype(np.float32) + 1j * data[1::2].astype(np.float32)
    got = f.read_samples()
    assert got.size == 2 * (100 + 3000) + 2000
    np.testing.assert_array_equal(got, data.astype(np.complex64))
    meta = json.loads(meta_text)
    g = meta["global"]
    assert (g["core:datatype"], g["core:sample_rate"]) == (
        stype if stype == "ci8" else f"{stype}_{endian}", 1e6)
    assert meta["captures"] == [{"core:sample_start": 0, "core:frequency": 1e8}]
    ann = meta["annotations"]
    assert [(a["core:label"], a["core:sample_start"], a["core:sample_count"]) for a in ann] == [
        ("bpsk", 100, 3000), ("bpsk", 3200, 3000), ("chirp", 6200, 2000), ("tone", 6200, 2000),
        ("noise", 6200, 2000)]
    assert (ann[0]["core:freq_lower_edge"], ann[0]["core:freq_upper_edge"]) == (1e8 + 1000 - 125000,
                                                                                1e8 + 1000 + 125000)
    assert (ann[2]["core:freq_lower_edge"], ann[2]["core:freq_upper_edge"]) == (1e8 - 5000, 1e8 + 5000)
    # The sum's shared noise floor appears as its own annotated source.
    assert [a["core:label"] for a in ann[2:]] == ["chirp", "tone", "noise"]


# ---- sums --------------------------------------------------------------------------------

def tone_power(x, f, fs, *others):
    """Power of the tone at f in x, fitted jointly with tones at the other frequencies, and the
    power of what the fit leaves."""
    n = np.arange(x.size)
    a = np.stack([np.exp(2j * np.pi * g / fs * n) for g in (f, *others)], 1)
    coef = np.linalg.lstsq(a, x.astype(complex), rcond=None)[0]
    return abs(coef[0]) ** 2, np.mean(abs(x - a @ coef) ** 2)


def test_each_source_of_a_sum_plays_its_snr_in_its_own_mode(tmp_path):
    # A tone at 20 dB sets the floor; QPSK at Es/N0 12 dB (4 samples per symbol) beside it plays
    # Es/N0 12 dB against that floor, as it would alone. The gap before the signal holds the floor.
    fs, gap, count = 1e6, 50000, 200000
    p = tmp_path / "s.json"
    p.write_text(scene({"fs": fs, "num_samples": count, "delay_samples": gap, "sum": [
        {"type": "tone", "freq": 2.5e5, "snr": 20},
        {"type": "qpsk", "sps": 4, "snr": 12, "snr_mode": "esno", "seed": 2}]}))
    ok("--from-file", p, "--file-type", "sigmf", "-o", tmp_path / "rec")
    x = np.fromfile(tmp_path / "rec.sigmf-data", "<c8")
    noise = np.mean(abs(x[:gap]) ** 2)
    tone, rest = tone_power(x[gap:], 2.5e5, fs)
    assert abs(10 * np.log10(tone / noise) - 20) < 0.1
    esn0 = 10 * np.log10((rest - noise) * 4 / noise)
    assert abs(esn0 - 12) < 0.15, esn0
    # The annotations carry what was asked and played, with the floor as a source of its own.
    ann = json.loads((tmp_path / "rec.sigmf-meta").read_text())["annotations"]
    assert [(a["core:label"], a["sombrel:snr"], a["sombrel:snr_mode"]) for a in ann] == [
        ("tone", 20, "auto"), ("qpsk", 12, "esno"), ("noise", 0, "auto")]


def test_ranged_snrs_of_a_sum_are_drawn_per_instance(tmp_path):
    # The reference's ranged SNR plays the draws one source plays; a second source's ranged SNR
    # is drawn per instance too.
    fs, n = 1e6, 20000
    p = tmp_path / "s.json"
    one = {"type": "tone", "freq": 1e5, "snr": [10, 30], "num_samples": n, "repeats": 3}
    p.write_text(scene(dict(one, fs=fs)))
    alone = cf32_run(tmp_path, "--from-file", p)
    p.write_text(scene({"fs": fs, "num_samples": n, "repeats": 3, "sum": [
        {k: v for k, v in one.items() if k not in ("num_samples", "repeats")},
        {"type": "tone", "freq": -2e5, "snr": [0, 20], "seed": 2}]}))
    rec = tmp_path / "rec.json"
    both = cf32_run(tmp_path, "--from-file", p, "--record", rec)
    first, second = [], []
    for i in range(3):
        a, b = alone[i * n:(i + 1) * n], both[i * n:(i + 1) * n]
        t, rest = tone_power(a, 1e5, fs)
        t1, r1 = tone_power(b, 1e5, fs, -2e5)
        t2, _ = tone_power(b, -2e5, fs, 1e5)
        assert abs(10 * np.log10(t1 / r1) - 10 * np.log10(t / rest)) < 0.1
        first.append(10 * np.log10(t1 / r1))
        second.append(10 * np.log10(t2 / r1))
    assert max(first) - min(first) > 3 and max(second) - min(second) > 3, (first, second)
    assert all(10 - 0.2 < v < 30 + 0.2 for v in first) and all(-0.2 < v < 20 + 0.2 for v in second)
    # The record keeps the ranges and replays the same samples.
    assert json.loads(rec.read_text())["segments"][0]["sum"][1]["snr"] == [0, 20]
    assert cf32_run(tmp_path, "--from-file", rec).tobytes() == both.tobytes()
    # The annotations: each source's lower bound, as for one source, and the floor the sum played.
    ok("--from-file", p, "--file-type", "sigmf", "-o", tmp_path / "rec")
    assert (tmp_path / "rec.sigmf-data").read_bytes() == both.tobytes()
    ann = json.loads((tmp_path / "rec.sigmf-meta").read_text())["annotations"]
    assert [(a["core:label"], a["sombrel:snr"], a["sombrel:seed"]) for a in ann] == [
        ("tone", 10, 1), ("tone", 0, 2), ("noise", 0, 1)] * 3


def test_a_scene_tone_at_esno_counts_the_default_sps(tmp_path):
    # As --help and the README say: a scene's "sps" is 8 unless given, and esno and ebno take it
    # for a tone too, so the noise is 10 log10 8 = 9.03 dB above auto's.
    p = tmp_path / "s.json"
    noise = {}
    for mode, sps in [("auto", 8), ("esno", 8), ("ebno", 8), ("esno", 1)]:
        p.write_text(scene({"type": "tone", "fs": 1e6, "num_samples": 200000, "snr": 10, "snr_mode": mode,
                            **({} if sps == 8 else {"sps": sps})}))
        noise[mode, sps] = 10 * np.log10(np.mean(abs(cf32_run(tmp_path, "--from-file", p) - 1) ** 2))
    assert abs(noise["auto", 8] + 10) < 0.05
    for key in [("esno", 8), ("ebno", 8)]:
        assert abs(noise[key] - noise["auto", 8] - 9.031) < 0.05, noise
    assert abs(noise["esno", 1] - noise["auto", 8]) < 0.05


def test_sigmf_refusals_and_clip_error(tmp_path):
    assert run("--file-type", "sigmf", "--continuous", "-o", tmp_path / "x") == (
        2, b"", "error: --file-type sigmf requires finite output (not --continuous)\n")
    assert run("--file-type", "sigmf", "--repeat", "-o", tmp_path / "x") == (
        2, b"", "error: --file-type sigmf requires finite output (not --repeat)\n")
    rc, _, err = run("--file-type", "sigmf", "--sample-type", "ci16", "--clip-error", "--headroom", "-6",
                     "-o", tmp_path / "c")
    assert rc == 1 and "output clipped" in err
    assert (tmp_path / "c.sigmf-data").exists() and not (tmp_path / "c.sigmf-meta").exists()
    # A metadata file that cannot be written is an error.
    (tmp_path / "m.sigmf-meta").mkdir()
    rc, _, err = run("--file-type", "sigmf", "--count", "4", "-o", tmp_path / "m")
    assert (rc, err) == (1, f"error: cannot write {tmp_path / 'm'}.sigmf-meta\n")


# ---- real time -------------------------------------------------------------------------

def test_realtime_paces_to_the_sample_rate(tmp_path):
    # Half a second of samples in blocks of 4096 (41 ms each at 100 kHz).
    start = time.monotonic()
    rc, _, err = run("--fs", "1e5", "--count", "50000", "--realtime", "-o", tmp_path / "x")
    took = time.monotonic() - start
    assert (rc, err) == (0, "")
    assert 0.45 <= took < 1.5
    assert (tmp_path / "x").stat().st_size == 400000


def test_underrun_report(tmp_path):
    # A sample rate no renderer can keep up with: every block is late.
    rc, _, err = run("--fs", "1e10", "--count", "100000", "--realtime-resync", "-o", tmp_path / "x")
    assert rc == 0
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("sombrel: ") and f" underrun(s) {DASH} worst " in lines[0]
    count = int(lines[0].split()[1])
    assert 1 <= count <= 25
    assert lines[0].endswith(" ms behind real time")
