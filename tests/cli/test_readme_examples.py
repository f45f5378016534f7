"""The README's examples run as written, as a user would run them: in README order, in one
directory that starts empty, every Python block with this interpreter and every shell block made of
sombrel commands, with the package and sombrel under test (the build tree's with OV_BUILD_TREE,
else the installed ones). The stream subscriber talks to a real nats-server whose small maximum
payload splits every frame into fragments, and once more to one that takes frames whole. Beyond
running, what the examples print must hold: the measured bit error rate agrees with theory, the
spectrum's band sits where the recording says, the subscriber rebuilt the file's samples. The file
reader is also run over every file type, sample type and byte order sombrel writes."""
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import BUILD_TREE, ROOT, sombrel_or_skip
from nats_server import NatsServer

pytest.importorskip("nats")
pytest.importorskip("matplotlib")
SOMBREL = sombrel_or_skip()

FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)


def readme_blocks():
    """(heading, language, code, line) of every fenced block of README.md, in order."""
    text = (ROOT / "README.md").read_text()
    blocks = []
    for m in FENCE.finditer(text):
        before = text[:m.start()]
        heading = re.findall(r"^## (.+)$", before, re.M)
        blocks.append((heading[-1] if heading else "", m.group(1), m.group(2), before.count("\n") + 1))
    return blocks


def is_sombrel_command(code):
    """A shell block whose every command (continuation lines joined) runs sombrel."""
    commands = [c.strip() for c in code.replace("\\\n", " ").splitlines() if c.strip()]
    return bool(commands) and all(c.split()[0] == "sombrel" for c in commands)


def runnable():
    return [b for b in readme_blocks() if b[1] == "python" or (b[1] == "sh" and is_sombrel_command(b[2]))]


def environment(nats_url):
    env = dict(os.environ, NATS_URL=nats_url, MPLBACKEND="Agg")
    env["PATH"] = os.path.dirname(SOMBREL) + os.pathsep + env.get("PATH", "")
    if BUILD_TREE:
        env["PYTHONPATH"] = str(BUILD_TREE / "python") + os.pathsep + env.get("PYTHONPATH", "")
    return env


def run_block(block, workdir, scripts, env):
    heading, lang, code, line = block
    if lang == "python":
        script = scripts / f"readme_line_{line}.py"
        script.write_text(code)
        argv = [sys.executable, str(script)]
    else:
        argv = ["bash", "-euo", "pipefail", "-c", code]
    r = subprocess.run(argv, cwd=workdir, env=env, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, f"README line {line} ({heading}) failed:\n{r.stdout}\n{r.stderr}"
    return r.stdout


def output_of(outputs, heading, marker):
    """What the block under `heading` whose code holds `marker` printed."""
    found = [out for (h, _, code, _), out in outputs if h == heading and marker in code]
    assert len(found) == 1, (heading, marker)
    return found[0]


def block_of(heading, marker):
    """The one runnable block under `heading` whose code holds `marker`."""
    found = [b for b in runnable() if b[0] == heading and marker in b[2]]
    assert len(found) == 1, (heading, marker)
    return found[0]


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    """Every runnable block in README order in one empty directory; [(block, stdout)]."""
    workdir = tmp_path_factory.mktemp("readme")
    scripts = tmp_path_factory.mktemp("readme_scripts")
    with NatsServer(max_payload=8192) as srv:
        env = environment(srv.url())
        outputs = [(b, run_block(b, workdir, scripts, env)) for b in runnable()]
    return workdir, outputs


def test_the_walkthrough_is_found():
    headings = {b[0] for b in runnable()}
    for heading in ("From a scene to a bit error rate", "Which bits each waveform sends",
                    "The stream wire format"):
        assert heading in headings, heading


def test_ber_walkthrough_agrees_with_theory(session):
    out = output_of(session[1], "From a scene to a bit error rate", "BerMeter")
    m = re.search(r"(\d+) symbols scored\nBER (\S+) \(99% interval (\S+) to (\S+)\); theory (\S+)\n"
                  r"implementation loss (\S+) dB", out)
    assert m, out
    symbols, (measured, lo, hi, theory, loss) = int(m[1]), map(float, m.groups()[1:])
    # A mismatched pulse, a wrong labelling of the truth or a lost alignment all land far off.
    assert lo <= theory <= hi, out
    assert 0.8 * theory < measured < 1.3 * theory and -0.3 < loss < 0.4, out
    # It stopped where `enough` rose, well before the capture's 47,728 symbols from the settling on.
    assert 30000 < symbols < 46000, out


def receiver_loss_db(workdir, ebn0_db, seeds, **bandwidths):
    """Eb/N0 more than theory needs for the BER MpskReceiver makes of the walkthrough's signal
    (QPSK, RRC 0.35, 4 samples per symbol), the errors of 300,000 symbols per seed together."""
    from orvane import ber, track, wfm
    errors = bits = 0
    for seed in seeds:
        path = workdir / f"loss_{seed}"
        subprocess.run([SOMBREL, "--type", "qpsk", "--fs", "1e6", "--sps", "4", "--pulse", "rrc", "--rrc-beta",
                        "0.35", "--snr", str(ebn0_db), "--snr-mode", "ebno", "--seed", str(seed), "--count",
                        "1200000", "-o", path], check=True)
        x = np.fromfile(path, "<c8")
        chips = wfm.PN(poly=0, seed=seed, length=15).generate(2 * (len(x) // 4 + 100))
        meter = ber.BerMeter(m=4)
        meter.set_truth(np.array([0, 3, 1, 2], np.uint8)[2 * chips[0::2] + chips[1::2]])
        symbols = track.MpskReceiver(m=4, sps=4, pulse="rrc", **bandwidths).steps(x)
        settle = 2 * ber.ber_settle_syms(bandwidths.get("bn_timing", 0.01), bandwidths.get("bn_carrier", 0.01))
        assert meter.align(symbols, t0=settle, n_marker=256) == 1
        meter.score(symbols, settle, len(symbols))
        errors, bits = errors + meter.bit_errors, bits + meter.bits
    # QPSK's BER is Q(sqrt(Es/N0)), so theory's SER function at twice the BER inverts it.
    return ebn0_db + 10 * np.log10(2) - ber.ber_esn0_db_for_ser(4, 2 * errors / bits)


@pytest.mark.parametrize("ebn0_db", [4, 6])
def test_receiver_loss_stated_beside_the_walkthrough(tmp_path, ebn0_db):
    """What the README says the receiver costs, over a few seeds: 0.16-0.18 dB at the default loop
    bandwidths (per seed 0.12-0.22), 0.02-0.04 dB with both loops at 0.002."""
    default = receiver_loss_db(tmp_path, ebn0_db, (1, 2, 3))
    narrow = receiver_loss_db(tmp_path, ebn0_db, (1, 2, 3), bn_carrier=0.002, bn_timing=0.002)
    assert 0.08 < default < 0.3 and -0.05 < narrow < 0.1 and default - narrow > 0.07, (default, narrow)


def test_spectrum_plot_shows_the_recorded_band(session):
    workdir, outputs = session
    out = output_of(outputs, "From a scene to a bit error rate", "matplotlib")
    m = re.search(r"half-power band (\S+) to (\S+) kHz; recorded (\S+) to (\S+) kHz", out)
    assert m, out
    lo, hi, rec_lo, rec_hi = map(float, m.groups())
    assert abs(lo - rec_lo) < 6 and abs(hi - rec_hi) < 6, out
    png = (workdir / "qpsk_spectrum.png").read_bytes()
    assert png.startswith(b"\x89PNG\r\n\x1a\n") and len(png) > 10000


def test_regenerated_frame_is_what_sombrel_sends(session):
    out = output_of(session[1], "Which bits each waveform sends", "FrameDesc")
    assert "4144-bit coded frame, sent twice: identical" in out


def test_subscriber_rebuilds_fragmented_frames(session):
    out = output_of(session[1], "The stream wire format", "FIELDS = ")
    assert "iq.demo.CI16 frame 0: 4096 samples in 3 fragments" in out, out
    assert "0 frames lost\n" in out, out
    assert "20000 samples, identical to the file" in out, out


def test_subscriber_takes_whole_frames(tmp_path):
    block = block_of("The stream wire format", "FIELDS = ")
    with NatsServer() as srv:
        out = run_block(block, tmp_path, tmp_path, environment(srv.url()))
    assert "iq.demo.CI16 frame 0: 4096 samples\n" in out, out
    assert "0 frames lost\n" in out, out
    assert "20000 samples, identical to the file" in out, out


def test_slow_subscriber_sees_drops_as_gaps(session):
    out = output_of(session[1], "The stream wire format", "slow_subscriber")
    got = {room: tuple(map(int, m)) for room, *m in
           re.findall(r"^(.+): (\d+) of 40 frames came, (\d+) skipped in the sequence, (\d+) messages dropped$",
                      out, re.M)}
    assert set(got) == {"room for 4 messages", "the default room"}, out
    seen, skipped, drops = got["room for 4 messages"]
    # Every frame skipped in the sequence was dropped, and nats-py said so; only the drops at the
    # very end leave no gap.
    assert skipped > 0 and drops >= skipped and seen + skipped <= 40, out
    assert got["the default room"] == (40, 0, 0), out


def test_8psk_through_the_receiver_agrees_with_theory(session):
    out = output_of(session[1], "8-PSK and other constellations", "MpskReceiver(m=8")
    m = re.search(r"BER (\S+) over (\d+) bits; theory (\S+)\nimplementation loss (\S+) dB", out)
    assert m, out
    measured, bits, theory, loss = float(m[1]), int(m[2]), float(m[3]), float(m[4])
    # A wrong Es/N0 (ebno taken as per bit), a mislabelled truth or a lost lock land far off.
    assert bits > 150000 and -0.3 < loss < 1.0, out
    assert 0.7 * theory < measured < 2.5 * theory, out


def test_far_carrier_from_int16_samples(session):
    out = output_of(session[1], "A carrier far off, in int16 samples", "CarrierAcquisition")
    m = re.search(r"mean \|x\|\^2 (\d+) dB above unit power\ncarrier (\S+) kHz after (\d+) blocks \((\d+) samples\)\n"
                  r"AGC gain (\S+) dB, carrier (\S+) kHz, locked (\d)\nBER (\S+) over (\d+) bits; theory (\S+)", out)
    assert m, out
    level, estimate, blocks, gain, tracked = int(m[1]), float(m[2]), int(m[3]), float(m[5]), float(m[6])
    locked, measured, bits, theory = int(m[7]), float(m[8]), int(m[9]), float(m[10])
    # The estimate within half a 3 kHz cell and the receiver on the carrier: an estimate handed
    # over in the wrong unit or sign, or the AGC left at its start, loses the carrier or the bits.
    assert level == 80 and 1000 < blocks < 2000 and abs(estimate - 23.4) < 1.5, out
    assert abs(gain + 79.5) < 1 and abs(tracked - 23.4) < 0.05 and locked == 1, out
    assert bits > 200000 and 0.7 * theory < measured < 2 * theory, out


def test_ccsds_link_delivers_every_frame(session):
    out = output_of(session[1], "A CCSDS link, from samples back to frames", "FrameMeter")
    m = re.search(r"(\d+) frames: (\d+) synchronised, (\d+) delivered, (\d+) octets corrected", out)
    assert m, out
    frames, synced, delivered, corrected = map(int, m.groups())
    # A wrong basis map, randomiser or code makes every CRC fail; no correction at all would leave
    # the Reed-Solomon step untried.
    assert frames >= 8 and synced == delivered == frames and corrected > 0, out


FULL_SCALE = {"cf32": 1, "cf64": 1, "ci32": 2147483647, "ci16": 32767, "ci8": 127}


@pytest.mark.parametrize("sample_type", list(FULL_SCALE))
def test_file_reader_reads_every_file_type_and_byte_order(sample_type, tmp_path, monkeypatch):
    """read_sombrel as the README defines it, against the same scene at full precision."""
    heading, _, code, line = block_of("Reading sombrel's files back", "def read_sombrel")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("PATH", os.path.dirname(SOMBREL) + os.pathsep + os.environ.get("PATH", ""))
    names = {"__name__": "readme"}
    exec(compile(code, f"README.md line {line}", "exec"), names)  # runs its own example too
    read = names["read_sombrel"]

    def render(*options):
        subprocess.run([SOMBREL, "--type", "qpsk", "--sps", "4", "--snr", "20", "--count", "1000",
                        "--headroom", "6", "--fc", "1e9", "--sample-type", sample_type, *options], check=True)

    render("--sample-type", "cf64", "-o", "ref.cf64")
    ref = np.fromfile("ref.cf64", "<c16")
    files = [("csv", "le", ["--file-type", "csv", "-o", "x.csv"], "x.csv")]
    for endian in ("le", "be"):
        e = ["--endian", endian]
        files += [("raw", endian, [*e, "-o", "x.raw"], "x.raw"),
                  ("blue", endian, [*e, "--file-type", "blue", "-o", "x.blue"], "x.blue"),
                  ("blue", endian, [*e, "--file-type", "blue", "--detached", "-o", "d"], "d.hdr"),
                  ("sigmf", endian, [*e, "--file-type", "sigmf", "-o", "s"], "s.sigmf-meta")]
    # Integer types truncate each component toward zero: within one step of full scale.
    tol = 1e-7 if sample_type == "cf32" else 0.0 if sample_type == "cf64" else 1 / FULL_SCALE[sample_type]
    for file_type, endian, options, path in files:
        render(*options)
        x = read(path, file_type, sample_type, endian)
        assert len(x) == len(ref), (file_type, endian, path)
        err = max(np.max(np.abs(x.real - ref.real)), np.max(np.abs(x.imag - ref.imag)))
        assert err <= tol, (file_type, endian, path, err)


def test_cf32_csv_reads_back_within_its_nine_decimals(tmp_path):
    """What the reading-back section says of cf32 CSV: within 5e-10 of the float32 written, and only
    components below about 0.016 in magnitude (whose float32 steps are finer) may come back as
    another float32."""
    scene = [SOMBREL, "--type", "noise", "--seed", "3", "--count", "5000", "--sample-type", "cf32"]
    subprocess.run([*scene, "-o", str(tmp_path / "x.cf32")], check=True)
    subprocess.run([*scene, "--file-type", "csv", "-o", str(tmp_path / "x.csv")], check=True)
    raw = np.fromfile(tmp_path / "x.cf32", "<f4")
    text = np.loadtxt(tmp_path / "x.csv", delimiter=",").ravel()
    assert np.max(np.abs(text - raw)) <= 5e-10
    differ = text.astype(np.float32) != raw
    assert 0 < np.count_nonzero(differ) < 100 and np.abs(raw[differ]).max() < 0.016


def readme_c_build_line(program):
    """The README's command line that builds its C program, with the paths from the repository's
    root to the tree under test, building `program` instead."""
    from conftest import TEST_EXT_DIR
    blocks = {lang: code for h, lang, code, _ in readme_blocks() if h == "A C program on the stream API"}
    library = (BUILD_TREE or pathlib.Path(TEST_EXT_DIR).parent) / "liborvane_stream.a"
    line = [c for c in blocks["sh"].splitlines() if c.strip()][0]
    line = line.replace("-I native/inc", f"-I {ROOT / 'native' / 'inc'}")
    line = line.replace("build/native/liborvane_stream.a", str(library))
    return line.replace("push_pull", program)


def test_c_program_on_the_telemetry_sink_builds_with_the_readme_line(tmp_path):
    """The README's line also builds a program on the other half of the library, the telemetry sink
    (its headers need the Linux calls strict C11 hides), and one record goes through."""
    (tmp_path / "tlm_sink.c").write_text("""\
#include <stdio.h>
#include <stdlib.h>

#include "stream/ov_stream.h"
#include "stream/ov_tlm_sink.h"

int main(void) {
    char url[600];
    snprintf(url, sizeof url, "%s/tlm", getenv("NATS_URL"));
    ov_tlm* t = ov_tlm_create(256);
    ov_tlm_sink* sink = ov_tlm_sink_open(url);
    if (!t || !sink)
        return 1;
    ov_tlm_emit(t, ov_tlm_probe(t, "x", 1), 0.5);
    printf("%d\\n", (int)ov_tlm_sink_pump(sink, t));
    ov_tlm_sink_close(sink);
    ov_tlm_destroy(t);
    return 0;
}
""")
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", readme_c_build_line("tlm_sink")], cwd=tmp_path,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    with NatsServer() as srv:
        r = subprocess.run(["./tlm_sink"], cwd=tmp_path, env=dict(os.environ, NATS_URL=srv.url()),
                           capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (0, "1\n"), r.stdout + r.stderr


def test_c_program_builds_and_runs_as_written(tmp_path):
    """The C program beside the stream section, built with the README's own command line against
    the tree's liborvane_stream.a and the installed NATS C client, prints what the README says
    against a server at the default maximum payload."""
    from conftest import TEST_EXT_DIR
    heading = "A C program on the stream API"
    blocks = {lang: code for h, lang, code, _ in readme_blocks() if h == heading}
    assert set(blocks) == {"c", "sh", "text"}, blocks.keys()
    library = (BUILD_TREE or pathlib.Path(TEST_EXT_DIR).parent) / "liborvane_stream.a"
    assert library.exists(), f"{library} is missing: scripts/build (or the native_tests target) makes it"
    (tmp_path / "push_pull.c").write_text(blocks["c"])
    commands = [c for c in blocks["sh"].splitlines() if c.strip()]
    assert commands[0].startswith("cc ") and commands[1:] == ["./push_pull"], commands
    # The line as written, its paths from the repository's root to the tree under test.
    build = commands[0].replace("-I native/inc", f"-I {ROOT / 'native' / 'inc'}")
    build = build.replace("build/native/liborvane_stream.a", str(library))
    assert build != commands[0] and "liborvane_stream.a" in build
    r = subprocess.run(["bash", "-euo", "pipefail", "-c", build], cwd=tmp_path, capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stderr == "", r.stderr  # no warning either
    with NatsServer() as srv:
        r = subprocess.run(["./push_pull"], cwd=tmp_path, env=dict(os.environ, NATS_URL=srv.url()),
                           capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout == blocks["text"], r.stdout
