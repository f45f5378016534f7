"""sombrel --output nats://HOST:PORT/NAME against a private nats-server, with nats-py
as the subscriber: the frames rebuilt from their fragments are the bytes the same run
writes to a little-endian raw file, the clipping report is the file's, and failures
(unreachable server, bad NAME, a server killed mid-run) exit 1 with an "error: " line
and no password shown."""
import asyncio
import re
import struct
import subprocess
import time

import numpy as np
import pytest

from conftest import run_sombrel, sombrel_or_skip
from nats_server import NatsServer

nats = pytest.importorskip("nats")
SOMBREL = sombrel_or_skip()

HDR = struct.Struct("<IIQIIQQddQQQQQ")
SIZES = {"cf32": 8, "cf64": 16, "ci32": 8, "ci16": 4, "ci8": 2}
WIRE = {"cf32": 5, "cf64": 1, "ci32": 0, "ci16": 4, "ci8": 3}
FS, FC = 2.5e6, 1.2e9
# Levels that clip the integer types, over three blocks and a short one.
SCENE = ["--type", "tone", "--freq", "0.01", "--count", "13000", "--level", "2", "--fs", str(FS),
         "--fc", str(FC), "--headroom", "1", "--clip-report"]


def run(*args, timeout=60):
    rc, _, err = run_sombrel(*args, timeout=timeout)
    return rc, err


async def streamed(address, name, args, *, during=None, **connect):
    """Runs sombrel with args while a nats-py subscriber (connected with the given
    options) takes iq.NAME.>; returns the exit code, standard error and the messages
    (subject, header fields, data)."""
    nc = await nats.connect(address, **connect)
    sub = await nc.subscribe(f"iq.{name}.>", pending_bytes_limit=1 << 30, pending_msgs_limit=1 << 20)
    await nc.flush()
    proc = await asyncio.create_subprocess_exec(SOMBREL, *map(str, args), stdout=subprocess.DEVNULL,
                                                stderr=subprocess.PIPE)
    if during:
        await during()
    _, err = await asyncio.wait_for(proc.communicate(), 60)
    msgs = []
    while True:
        try:
            m = await sub.next_msg(timeout=0.5)
        except nats.errors.TimeoutError:
            break
        msgs.append((m.subject, HDR.unpack_from(m.data), m.data[96:]))
    await nc.close()
    return proc.returncode, err.decode(), msgs


def frames(msgs, size):
    """Frames by sequence number, joined from fragments by their byte offsets."""
    out = {}
    for _, h, data in msgs:
        magic, version, _, _, flags, seq, _, fs, fc, n, index, count, total, offset = h
        assert (magic, version) == (0x53494753, 0x00010000)
        assert (fs, fc) == (FS, FC)
        assert len(data) == n * size
        if flags & 1:
            buf = out.setdefault(seq, bytearray(total * size))
            buf[offset:offset + len(data)] = data
        else:
            assert seq not in out
            out[seq] = bytearray(data)
    return out


@pytest.mark.parametrize("stype", list(SIZES))
def test_frames_are_the_files_bytes(small, tmp_path, stype):
    raw = tmp_path / "run.raw"
    rc, file_err = run(*SCENE, "--sample-type", stype, "--endian", "le", "--output", raw)
    assert rc == 0, file_err
    rc, err, msgs = asyncio.run(streamed(small.address, "gen", [*SCENE, "--sample-type", stype,
                                                                "--output", small.url("gen")]))
    assert rc == 0, err
    # The same clipping report as the file's.
    assert err == file_err
    assert all(s == f"iq.gen.{stype.upper()}" for s, _, _ in msgs)
    assert {h[3] for _, h, _ in msgs} == {WIRE[stype]}
    # Every 4096-sample block fragments under a payload of 8192 bytes.
    assert all(h[4] & 1 for _, h, _ in msgs if h[5] < 3)
    got = frames(msgs, SIZES[stype])
    assert sorted(got) == list(range(4))
    assert [len(got[k]) // SIZES[stype] for k in range(4)] == [4096, 4096, 4096, 712]
    assert b"".join(got[k] for k in range(4)) == raw.read_bytes()


def test_clipping_report_of_the_sink(small):
    # Magnitude 0.5 as cf32: -6.0 dBFS.
    rc, err, _ = asyncio.run(streamed(small.address, "half", [
        "--type", "tone", "--count", "5000", "--level", "-6.020599913279624", "--clip-report",
        "--output", small.url("half")]))
    assert (rc, err) == (0, "sombrel: peak -6.0 dBFS \u2014 no clipping\n")
    rc, err, _ = asyncio.run(streamed(small.address, "clip", [
        "--type", "tone", "--count", "5000", "--level", "6", "--sample-type", "ci16", "--clip-report",
        "--clip-error", "--output", small.url("clip")]))
    assert rc == 1
    assert "ci16 output clipped" in err and "clipped " in err


@pytest.mark.parametrize("url,why", [
    ("nats://u:secret@127.0.0.1:1/gen", "connection refused: no server answers at that address"),
    ("nats://127.0.0.1:1/gen", "connection refused: no server answers at that address"),
    ("nats://u:secret@{addr}/bad..name", "stream name refused: an empty token at character 4"),
    ("nats://{addr}/a*b", "stream name refused: '*' at character 2"),
    ("nats://{addr}/lab rx1", "stream name refused: a space at character 4"),
    ("nats://{addr}/", None),               # NAME would default: accepted
])
def test_refused_destinations(small, url, why):
    url = url.format(addr=small.address[len("nats://"):])
    rc, err = run("--type", "tone", "--count", "100", "--output", url)
    if why is None:
        assert (rc, err) == (0, "")
        return
    assert rc == 1
    shown = url.replace("u:secret@", "***@")
    assert err == f"error: cannot open stream sink {shown}\n  {why}\n"


def test_hierarchical_name(small):
    rc, err, msgs = asyncio.run(streamed(small.address, "lab.rx1", [
        "--type", "tone", "--count", "100", "--fs", str(FS), "--fc", str(FC), "--output", small.url("lab.rx1")]))
    assert (rc, err) == (0, "")
    assert [s for s, _, _ in msgs] == ["iq.lab.rx1.CF32"]


def test_wrong_password_is_not_shown():
    with NatsServer(user="u", password="right") as srv:
        hostport = srv.address[len("nats://"):]
        rc, err = run("--type", "tone", "--count", "100", "--output", f"nats://u:secret@{hostport}/gen")
        assert rc == 1 and "secret" not in err
        assert err == f"error: cannot open stream sink nats://***@{hostport}/gen\n" \
                      "  the server refused the credentials\n"
        rc, err = run("--type", "tone", "--count", "100", "--output", f"nats://u:right@{hostport}/gen")
        assert (rc, err) == (0, "")


def test_server_killed_mid_run():
    """The server goes 0.6 s into a 2 s real-time run and stays away: the client keeps
    frames in its 8 MiB reconnect buffer until it fills, then sends fail. The count in
    the message holds both, so it is the blocks the subscriber never saw (give or take
    the frame or two in flight when the server died)."""
    srv = NatsServer()
    try:
        async def kill_soon():
            await asyncio.sleep(0.6)
            srv.kill()
        rc, err, msgs = asyncio.run(streamed(srv.address, "gone", [
            "--type", "tone", "--count", "2000000", "--fs", "1e6", "--realtime",
            "--output", srv.url("gone")], during=kill_soon))
    finally:
        srv.close()
    assert rc == 1
    m = re.search(r"error: (\d+) of (\d+) blocks were not published\n", err)
    assert m, err
    unpublished, blocks = int(m.group(1)), int(m.group(2))
    assert blocks == -(-2000000 // 4096)
    seen = {h[5] for _, h, _ in msgs}
    assert seen == set(range(len(seen)))  # the first frames, none missing
    missed = blocks - len(seen)
    assert missed > 300  # the reconnect buffer alone holds about 255 blocks
    assert missed - 3 <= unpublished <= missed + 1, (unpublished, missed)


def test_server_back_with_a_smaller_payload():
    """The server goes 0.5 s into a 2 s real-time run of ci8 blocks (8 KiB and the header)
    and comes back 0.7 s later with a maximum payload of 4 KiB. It refuses the blocks the
    client kept through the outage, and those count as not published; the blocks after
    go out in fragments. The subscriber reconnects at once, so what it missed is what the
    count says (give or take the frames in flight)."""
    srv = NatsServer()
    try:
        async def outage():
            await asyncio.sleep(0.5)
            srv.kill()
            await asyncio.sleep(0.7)
            srv.restart(max_payload=4096)
        rc, err, msgs = asyncio.run(streamed(srv.address, "shrink", [
            "--type", "tone", "--count", "2000000", "--fs", "1e6", "--sample-type", "ci8", "--realtime",
            "--output", srv.url("shrink")], during=outage, reconnect_time_wait=0.01,
            max_reconnect_attempts=-1))
    finally:
        srv.close()
    assert rc == 1
    m = re.search(r"error: (\d+) of (\d+) blocks were not published\n", err)
    assert m, err
    unpublished, blocks = int(m.group(1)), int(m.group(2))
    assert blocks == -(-2000000 // 4096)
    seqs = {h[5] for _, h, _ in msgs}
    fragmented = {h[5] for _, h, _ in msgs if h[4] & 1}
    whole = seqs - fragmented - {blocks - 1}  # the short last block fits whole
    assert fragmented and min(fragmented) > max(whole)  # after the return, in fragments
    missed = blocks - len(seqs)
    assert missed > 100  # about 0.7 s of blocks were kept and refused
    assert missed - 5 <= unpublished <= missed + 1, (unpublished, missed)


def test_realtime_pacing(small):
    start = time.monotonic()
    rc, err, msgs = asyncio.run(streamed(small.address, "paced", [
        "--type", "tone", "--count", "40960", "--fs", "100000", "--realtime", "--output",
        small.url("paced")]))
    assert rc == 0, err
    assert time.monotonic() - start >= 0.35
    assert len(frames_any(msgs)) == 10


def frames_any(msgs):
    return {h[5] for _, h, _ in msgs}
