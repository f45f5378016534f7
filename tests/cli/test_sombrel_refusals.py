"""Runs that cannot render their whole scene are refused, never reported as
success: one table of command-line and JSON-scene cases, each run as the
sombrel program. A refused run exits 1 or 2 with its "error:" line and the
indented line saying what is wrong, and leaves no output behind; an accepted
run writes every sample, all finite."""
import json
import subprocess
import warnings

import numpy as np
import pytest

from conftest import run_sombrel as run, sombrel_or_skip

SOMBREL = sombrel_or_skip()

BUILD = "error: could not build the waveform spec"
FRAME = ("error: --acq-code/--sync frame a waveform, and a frame needs an explicit payload: use --type bits with "
         "--bits (--modulation bpsk|qpsk), or --type dsss to spread it")


def scene(*segments, **top):
    return {"scene": {**top, "segments": list(segments)}}


def tone(n=100, **kw):
    return {"type": "tone", "fs": 1e6, "num_samples": n, **kw}


# (case, exit code, stderr lines); a case is a list of options, or a scene
# given with --from-file.
REFUSED = [
    # Numbers whose effect is not finite: refused as bad values.
    (["--level", "1000"], 2, ["error: bad value for --level"]),
    (["--level", "0:386"], 2, ["error: bad value for --level"]),
    (["--snr", "-1000"], 2, ["error: bad value for --snr"]),
    (["--headroom", "-1000"], 2, ["error: bad value for --headroom"]),
    (["--fs", "-5"], 2, ["error: bad value for --fs"]),
    (["--fs", "0"], 2, ["error: bad value for --fs"]),
    (["--fs", "-1e6", "--file-type", "sigmf"], 2, ["error: bad value for --fs"]),
    # A noise level that only the symbol rate takes beyond a float.
    (["--type", "bpsk", "--sps", "8", "--snr-mode", "esno", "--snr", "-380"], 1,
     [BUILD, "  --snr -380 dB is -389.031 dB over the full band, below -385: its noise power is beyond a float"]),
    # Sources that cannot be built.
    (["--type", "bpsk", "--pn-length", "0"], 1, [BUILD, "  --pn-length 0 is outside 2..64 (without --pn-poly)"]),
    (["--type", "pn", "--pn-length", "65"], 1, [BUILD, "  --pn-length 65 is outside 2..64 (without --pn-poly)"]),
    (["--type", "pn", "--pn-length", "65", "--pn-poly", "3"], 1, [BUILD, "  --pn-length 65 is outside 1..64"]),
    (["--type", "dsss", "--data-code", "1101", "--symbol-rate", "2e6", "--fs", "1e6"], 1,
     [BUILD, "  --symbol-rate 2e+06 is above the chip rate --fs / --sps = 1e+06"]),
    (["--type", "dsss", "--bits", "1011"], 1, [BUILD, "  a dsss burst needs a --data-code"]),
    # Framing asked for by an option the refusal's own text does not name.
    (["--randomise"], 2, [FRAME, "  the frame was asked for by --randomise"]),
    (["--type", "qpsk", "--conv", "--randomize", "legacy"], 2, [FRAME, "  the frame was asked for by --randomise, --conv"]),
    # Scenes: every segment is checked before the first sample, not only the first.
    (scene(tone(), {"type": "bpsk", "pn_length": 0, "num_samples": 1000}), 1,
     [BUILD, "  segment 2: pn_length 0 is outside 2..64 (without a pn_poly)"]),
    (scene(tone(), tone(), {"type": "pn", "pn_length": 65, "num_samples": 10}), 1,
     [BUILD, "  segment 3: pn_length 65 is outside 2..64 (without a pn_poly)"]),
    (scene(tone(), {"type": "dsss", "fs": 1e6, "sps": 1, "data_code": "1101", "symbol_rate": 2e6,
                    "num_samples": 10}), 1,
     [BUILD, "  segment 2: symbol_rate 2e+06 is above the chip rate fs / sps = 1e+06"]),
    (scene(tone(), {"fs": 1e6, "num_samples": 10, "sum": [{"type": "tone"}, {"type": "qpsk", "pn_length": 99}]}),
     1, [BUILD, "  segment 2, source 2: pn_length 99 is outside 2..64 (without a pn_poly)"]),
    # A source that plays no sample is still part of the scene.
    (scene(tone(), {"type": "bpsk", "pn_length": 0}), 1,
     [BUILD, "  segment 2: pn_length 0 is outside 2..64 (without a pn_poly)"]),
    # A scene that can play no sample at all: every "num_samples" left at its
    # default of 0, whatever the repeats.
    (scene({"type": "tone", "fs": 1e6}, {"type": "noise", "fs": 1e6, "repeats": 3}), 1,
     [BUILD, "  the scene can play no sample (every segment's num_samples, off_samples and delay_samples is 0)"]),
    # Keys present with the wrong JSON type.
    (scene(tone(n="5000")), 1,
     [BUILD, '  segment 1: "num_samples" must be a number or [lo, hi] of two numbers, not a string']),
    (scene(tone(), tone(snr="20")), 1,
     [BUILD, '  segment 2: "snr" must be a number or [lo, hi] of two numbers, not a string']),
    (scene(tone(), repeat="yes"), 1, [BUILD, '  "repeat" must be true or false, not a string']),
    # Words that no list of their key holds, named by the key as the command line names its option.
    (scene({"type": "bits", "fs": 1e6, "pattern": "1011", "num_samples": 100, "modulation": "QPSK"}), 1,
     [BUILD, '  segment 1: bad value for modulation: "QPSK" is not one of none, bpsk, qpsk']),
    (scene(tone(), tone(gap_noise="Off")), 1,
     [BUILD, '  segment 2: bad value for gap_noise: "Off" is not one of auto, off']),
    (scene(tone(), repeat=True, seed_advance="all "), 1,
     [BUILD, '  bad value for seed_advance: "all " is not one of none, noise, all']),
    # Numbers not of their key's kind, named by the key as the command line names its option.
    (scene({"type": "bpsk", "fs": 1e6, "sps": 4.5, "num_samples": 100}), 1,
     [BUILD, "  segment 1: bad value for sps: 4.5 is not a whole number"]),
    (scene(tone(), {"type": "bpsk", "fs": 1e6, "num_samples": 100, "pulse": "rrc", "rrc_span": 0}), 1,
     [BUILD, "  segment 2: bad value for rrc_span: 0 is outside 1..2147483647"]),
    (scene(tone(n=-100)), 1, [BUILD, "  segment 1: bad value for num_samples: -100 is outside 0..18446744073709551615"]),
    # Scene numbers whose effect is not finite.
    (scene(tone(level=1000)), 1, [BUILD, "  segment 1: level 1000 dBFS is above 385: its power is beyond a float"]),
    (scene(tone(snr=-1000)), 1,
     [BUILD, "  segment 1: snr -1000 dB is below -385: its noise power is beyond a float"]),
    (scene(tone(), tone(level=300, snr=-90)), 1,
     [BUILD, "  segment 2: level 300 with snr -90 puts the noise at 390 dBFS, above 385: its power is beyond a "
             "float"]),
    (scene(tone(), headroom=-1000), 1, [BUILD, "  headroom -1000 is below -385: its gain is beyond a float"]),
    (scene(tone(fs=-5)), 1, [BUILD, "  segment 1: fs -5 must be positive"]),
    # A level that the sum replaces from its shared floor, ranged or not.
    (scene({"fs": 1e6, "num_samples": 10, "sum": [tone(snr=20), tone(snr=10, level=[0, 6])]}), 1,
     [BUILD, "  segment 1, source 2: level [0, 6] with snr 10: in a sum, a source with an snr takes its level from "
             "the shared noise floor, which only the first such source (or a noise source) sets"]),
    (scene({"fs": 1e6, "num_samples": 10, "sum": [tone(snr=20), tone(snr=[5, 9], level=-1)]}), 1,
     [BUILD, "  segment 1, source 2: level -1 with snr [5, 9]: in a sum, a source with an snr takes its level "
             "from the shared noise floor, which only the first such source (or a noise source) sets"]),
    # A ranged snr in a sum that draws on both sides of 100: in some instances the source would set or
    # take the floor, in others play at its own level (a reference at 120 dB would put the rest 120 dB down).
    (scene({"fs": 1e6, "num_samples": 10, "sum": [tone(snr=[50, 150]), tone(snr=10)]}), 1,
     [BUILD, "  segment 1, source 1: snr [50, 150]: in a sum, a ranged snr must draw either below 100 throughout "
             "(the source plays against the shared noise floor) or from 100 on (no noise, at its own level), not "
             "both"]),
    (scene({"fs": 1e6, "num_samples": 10, "sum": [tone(snr=20), tone(snr=[100, 60])]}), 1,
     [BUILD, "  segment 1, source 2: snr [100, 60]: in a sum, a ranged snr must draw either below 100 throughout "
             "(the source plays against the shared noise floor) or from 100 on (no noise, at its own level), not "
             "both"]),
    # Floors drawn per instance are held finite at their highest.
    (scene({"fs": 1e6, "num_samples": 10, "sum": [tone(snr=[-390, 0]), tone(snr=1)]}), 1,
     [BUILD, "  segment 1, source 1: the sum's noise floor reaches 390 dBFS, above 385: its power is beyond a "
             "float"]),
    (scene({"fs": 1e6, "num_samples": 10, "sum": [tone(snr=-300), tone(snr=[10, 90])]}), 1,
     [BUILD, "  segment 1, source 2: level up to 390 dBFS (with the sum's shared noise floor) is above 385: its "
             "power is beyond a float"]),
    (scene({"fs": 1e6, "num_samples": 10, "sum": [tone(snr=-300), tone(snr=90)]}), 1,
     [BUILD, "  segment 1, source 2: level 390 dBFS (with the sum's shared noise floor) is above 385: its power "
             "is beyond a float"]),
]


def invoke(case, tmp_path, *extra):
    if isinstance(case, dict):
        p = tmp_path / "scene.json"
        p.write_text(json.dumps(case["scene"]))
        case = ["--from-file", p]
    return run(*case, *extra)


@pytest.mark.parametrize("case, code, lines", REFUSED, ids=range(len(REFUSED)))
def test_refused(tmp_path, case, code, lines):
    out = tmp_path / "out"
    rc, stdout, err = invoke(case, tmp_path, "-o", out)
    assert (rc, stdout, err) == (code, b"", "".join(line + "\n" for line in lines))
    assert not any(p.name.startswith("out") for p in tmp_path.iterdir())


def test_cannot_open_output_says_where_and_why(tmp_path):
    (tmp_path / "dir").mkdir()
    for path, reason in [(tmp_path / "missing" / "x", "No such file or directory"),
                         (tmp_path / "dir", "Is a directory")]:
        assert run("-o", path) == (1, b"", f"error: cannot open output\n  {path}: {reason}\n")


# Every file type gives the reason on the indented line; the first line names
# the output ("output") or the file derived from the base name.
@pytest.mark.parametrize("args, suffix, first", [
    (["--file-type", "raw"], "", "output"),
    (["--file-type", "csv"], "", "output"),
    (["--file-type", "blue"], "", "output"),
    (["--file-type", "blue", "--detached"], ".det", None),
    (["--file-type", "sigmf"], ".sigmf-data", None),
])
def test_cannot_open_output_gives_the_reason_for_every_file_type(tmp_path, args, suffix, first):
    (tmp_path / "dir.det").mkdir()
    (tmp_path / "dir.sigmf-data").mkdir()
    (tmp_path / "dir").mkdir()
    for base, reason in [(tmp_path / "missing" / "a", "No such file or directory"),
                         (tmp_path / "dir", "Is a directory")]:
        path = f"{base}{suffix}"
        head = f"error: cannot open {first or path}\n"
        assert run("--count", "8", *args, "-o", base) == (1, b"", f"{head}  {path}: {reason}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir", "dir.det", "dir.sigmf-data"]


def test_symbols_file_that_is_not_finite(tmp_path):
    f = tmp_path / "s.cf32"
    f.write_bytes(np.array([1, 0, np.nan, 1], "<f4").tobytes())
    assert run("--type", "symbols", "--symbols-file", f, "-o", tmp_path / "x") == (
        2, b"", f"error: bad value for --symbols-file\n  {f}: sample 2 is not a finite number\n")
    assert not (tmp_path / "x").exists()


# (case, samples written); extreme values that stay finite are accepted.
ACCEPTED = [
    (["--level", "385", "--count", "5000"], 5000),
    (["--level", "-1e300"], 1024),
    (["--snr", "-385", "--count", "5000"], 5000),
    (["--headroom", "-385", "--level", "-385"], 1024),
    (["--headroom", "1e300"], 1024),
    (["--fs", "1e-300", "--freq", "1e-301", "--type", "chirp", "--f-end", "-1e-301"], 1024),
    (["--type", "pn", "--pn-length", "1", "--pn-poly", "1", "--count", "100"], 100),
    (["--type", "dsss", "--data-code", "1101", "--symbol-rate", "250e3", "--fs", "1e6"], 1024),
    # A gap alone is a sample to play.
    (scene({"type": "tone", "fs": 1e6, "off_samples": 30}), 30),
    (scene(tone(level=385), tone(snr=-385), tone(level=300, snr=-85),
           {"type": "bpsk", "fs": 1e6, "pn_length": 64, "num_samples": 3000},
           {"fs": 1e6, "num_samples": 2000, "sum": [tone(snr=-100), tone(snr=20, freq=1e5)]}), 5300),
]


@pytest.mark.parametrize("case, n", ACCEPTED, ids=range(len(ACCEPTED)))
def test_accepted_write_every_sample_finite(tmp_path, case, n):
    out = tmp_path / "out.cf32"
    rc, _, err = invoke(case, tmp_path, "-o", out)
    assert (rc, err) == (0, "")
    x = np.fromfile(out, "<c8")
    assert x.size == n
    assert np.isfinite(x.view("<f4")).all()


def test_the_clipping_remedy_is_a_headroom_that_is_accepted(tmp_path):
    for level, headroom in [("380", "0"), ("385", "-385"), ("2.5", "-385")]:
        rc, _, err = run("--level", level, "--headroom", headroom, "--sample-type", "ci16", "-o", tmp_path / "x")
        assert rc == 0 and "output clipped" in err
        remedy = err.split("remedy: --headroom ")[1].split(",")[0]
        rc, _, err = run("--level", level, "--headroom", remedy, "--sample-type", "ci16", "--clip-report",
                         "-o", tmp_path / "x")
        assert rc == 0 and "no clipping" in err, (level, headroom, remedy, err)


def test_sources_within_range_that_sum_beyond_it_fail(tmp_path):
    # Each tone and the gain are finite; their sum at that gain is not.
    s = scene({"fs": 1e6, "num_samples": 100, "sum": [tone(level=385), tone(level=385, seed=2)]}, headroom=-385)
    rc, _, err = invoke(s, tmp_path, "-o", tmp_path / "x")
    assert (rc, err) == (1, "error: the output holds samples beyond the range of a float\n"
                            "  lower the sources' levels or raise --headroom\n")


sigmf = pytest.importorskip("sigmf")
from sigmf import sigmffile  # noqa: E402


def test_sigmf_declares_its_extension(tmp_path):
    rc, _, err = run("--type", "bpsk", "--sps", "4", "--fs", "1e6", "--count", "4000", "--file-type", "sigmf",
                     "-o", tmp_path / "rec")
    assert (rc, err) == (0, "")
    meta = json.loads((tmp_path / "rec.sigmf-meta").read_text())
    assert list(meta["global"])[-1] == "core:extensions"
    assert meta["global"]["core:extensions"] == [{"name": "sombrel", "version": "0.43.1", "optional": True}]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        f = sigmffile.fromfile(str(tmp_path / "rec.sigmf-meta"))
        f.validate()
    assert f.read_samples().size == 4000


def test_an_engine_that_fails_mid_run_ends_it_with_an_error(tmp_path):
    # Four framed sources of 16 Mbit each: built one at a time before the run
    # they fit, but the run holds all four of the sum's engines at once. Under
    # a range of address-space limits a run either succeeds whole or fails
    # with exit 1, before it starts or when the sum's instance comes; some
    # limits reach the failure mid-run.
    import resource

    src = {"type": "bits", "pattern": "1", "acq_code": "10", "acq_reps": 8_000_000, "crc": "none"}
    p = tmp_path / "s.json"
    p.write_text(json.dumps({"segments": [tone(), {"fs": 1e6, "num_samples": 100,
                                                   "sum": [dict(src, seed=i + 1) for i in range(4)]}]}))
    out = tmp_path / "out.cf32"

    def limited(mib):
        def pre():
            resource.setrlimit(resource.RLIMIT_AS, (mib << 20, mib << 20))
        r = subprocess.run([SOMBREL, "--from-file", str(p), "-o", str(out)], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=60, preexec_fn=pre)
        return r.returncode, r.stderr.decode()

    if limited(4096)[0] != 0:
        pytest.skip("this build does not run under an address-space limit (sanitizers)")
    seen = set()
    for mib in range(20, 1000, 10):
        if "whole" in seen:
            break  # larger limits only succeed too
        rc, err = limited(mib)
        if rc == 0:
            assert err == "" and out.stat().st_size == 200 * 8
            seen.add("whole")
        elif err.startswith(BUILD + "\n"):
            assert rc == 1
            seen.add("refused")
        else:
            assert rc == 1 and err.startswith(
                "error: a source's engine could not be built during the run (out of memory)\n"
                "  the output stops after "), err
            assert out.stat().st_size <= 100 * 8
            seen.add("mid-run")
    assert "mid-run" in seen and "whole" in seen, seen
