"""The stream transport against nats-py as the independent client at the other end:
exact header bytes, fragmentation at the server's payload, frames hand-built in Python,
destinations and credentials, JetStream settings, request/reply and hostile input.

The C API is driven through the test-only module `streamcheck` (built with the native
tests, never installed); each test starts its own nats-server."""
import asyncio
import struct
import time

import numpy as np
import pytest

from conftest import SMALL_PAYLOAD, load_test_ext
from nats_server import NatsServer

nats = pytest.importorskip("nats")
sc = load_test_ext("streamcheck")

HDR = struct.Struct("<IIQIIQQddQQQQQ")
MAGIC, VERSION, FRAG = 0x53494753, 0x00010000, 1
CI32, CF64, CF128, CI8, CI16, CF32, TLM16 = range(7)
OK, E_SEND, E_RECV, E_INVALID, E_TIMEOUT, E_NOMEM, E_TOO_LARGE = 0, -2, -3, -4, -5, -6, -7
SMALL = SMALL_PAYLOAD  # the `small` fixture's maximum payload
ROOM_SMALL = SMALL - 96  # whole cf32 samples


def run(coro):
    return asyncio.run(coro)


def header(seq, n, *, type_=CF32, ts=7, flags=0, index=0, count=0, total=0, offset=0, fs=1e6, fc=0.0):
    return HDR.pack(MAGIC, VERSION, 0, type_, flags, seq, ts, fs, fc, n, index, count, total, offset)


def fragments(seq, frame, room, *, type_=CF32, ts=7):
    size = sc.sample_size(type_)
    count = -(-len(frame) // room)
    out = []
    for i in range(count):
        part = frame[i * room:(i + 1) * room]
        out.append(header(seq, len(part) // size, type_=type_, ts=ts, flags=FRAG, index=i, count=count,
                          total=len(frame) // size, offset=i * room) + part)
    return out


def cf32(n, start=0.0):
    k = np.arange(n, dtype=np.float32) + np.float32(start)
    return (k - 1j * k).astype(np.complex64)


class Ctx:
    """A transport context that is destroyed on leaving the block."""

    def __init__(self, kind, url, type_=CF32, timeout=None):
        self.c = sc.create(kind, url, type_)
        assert self.c is not None, (kind, sc.redact(url))
        if timeout is not None:
            sc.set_timeout(self.c, timeout)

    def __enter__(self):
        return self.c

    def __exit__(self, *exc):
        sc.destroy(self.c)


async def call(fn, *args):
    """A blocking transport call off the event loop, so nats-py keeps running."""
    return await asyncio.to_thread(fn, *args)


# ---- tables ------------------------------------------------------------------------------

def test_tables():
    assert sc.strerror(3) == "Unknown error"
    assert sc.strerror(-7) == "Frame exceeds transport max_payload"
    assert sc.sample_size(2) == 32
    assert sc.sample_type_str(7) == "UNKNOWN"
    assert [sc.sample_type_str(t) for t in range(7)] == ["CI32", "CF64", "CF128", "CI8", "CI16", "CF32",
                                                         "TLM16"]


# ---- publish/subscribe -------------------------------------------------------------------

def test_golden_header_sequence_and_timestamp(srv):
    async def main():
        nc = await nats.connect(srv.address)
        sub = await nc.subscribe("iq.gold.>")
        await nc.flush()
        s = cf32(4, 1.0)
        with Ctx("pub", srv.url("gold")) as pub:
            sc.set_timestamp(pub, 1000)
            assert sc.send(pub, CF32, s.tobytes(), 4, 1e6, 0.0) == OK
            t0 = time.time_ns()
            assert sc.send(pub, CF32, s.tobytes(), 4, 1e6, 0.0) == OK
            t1 = time.time_ns()
            assert sc.send(pub, CF32, s.tobytes(), 0, 1e6, 0.0) == E_INVALID
            assert sc.send(pub, CF32, s.tobytes(), 4, 1e6, 0.0) == OK
        first = await sub.next_msg(timeout=2)
        assert first.subject == "iq.gold.CF32"
        assert first.data == struct.pack('<IIQIIQQddQQQQQ', 0x53494753, 0x00010000, 0, 5, 0, 0, 1000, 1e6,
                                         0.0, 4, 0, 0, 0, 0) + s.tobytes()
        second = HDR.unpack((await sub.next_msg(timeout=2)).data[:96])
        assert second[5] == 1 and t0 - 10**9 <= second[6] <= t1
        third = HDR.unpack((await sub.next_msg(timeout=2)).data[:96])
        assert third[5] == 2  # n = 0 used no sequence number
        await nc.close()
    run(main())


def test_fragmentation_at_one_mebibyte(srv):
    async def main():
        nc = await nats.connect(srv.address)
        sub = await nc.subscribe("iq.big.>")
        await nc.flush()
        frame = cf32(200000, 0.25)
        with Ctx("sub", srv.url("big"), timeout=5000) as rx, Ctx("pub", srv.url("big")) as pub, \
                Ctx("push", srv.url("big")) as push:
            assert sc.send(pub, CF32, frame.tobytes(), 200000, 1e6, 0.0) == OK
            rc, hdr, type_, n, data, _ = await call(sc.recv, rx)
            assert sc.send(push, CF32, frame.tobytes(), 200000, 1e6, 0.0) == E_TOO_LARGE
        a, b = await sub.next_msg(timeout=2), await sub.next_msg(timeout=2)
        ha, hb = HDR.unpack(a.data[:96]), HDR.unpack(b.data[:96])
        assert (ha[9], hb[9]) == (131060, 68940)
        assert (ha[13], hb[13]) == (0, 1048480)
        assert ha[4] == hb[4] == FRAG and ha[11] == hb[11] == 2 and ha[12] == hb[12] == 200000
        assert a.data[96:] + b.data[96:] == frame.tobytes()
        assert rc == OK and type_ == CF32 and n == 200000
        assert data == frame.tobytes()
        assert hdr[64:96] == bytes(32) and HDR.unpack(hdr)[9] == 200000 and HDR.unpack(hdr)[4] == 0
        await nc.close()
    run(main())


def test_hand_built_fragments_lost_fragment_and_pull(small):
    frames = [np.random.default_rng(k).integers(0, 256, 2500 * 8, dtype=np.uint8).tobytes() for k in range(4)]

    async def main():
        nc = await nats.connect(small.address)
        with Ctx("sub", small.url("hand"), timeout=1000) as rx:
            f = fragments(5, frames[0], ROOM_SMALL)
            assert len(f) == 3
            two = fragments(6, frames[1][:2 * ROOM_SMALL - 8], ROOM_SMALL)
            # 1, 0, 1: one frame; the late copy of a fragment of a frame delivered is ignored.
            for m in (two[1], two[0], two[1]):
                await nc.publish("iq.hand.CF32", m)
            await nc.flush()
            rc, hdr, _, n, data, _ = await call(sc.recv, rx)
            assert rc == OK and data == frames[1][:2 * ROOM_SMALL - 8] and HDR.unpack(hdr)[5] == 6
            assert (await call(sc.recv, rx))[0] == E_TIMEOUT
            # A fragment of another sequence breaks the frame once, and starts its own, which
            # waits across the time-out for the fragments still to come.
            await nc.publish("iq.hand.CF32", f[0])
            await nc.publish("iq.hand.CF32", fragments(8, frames[0], ROOM_SMALL)[1])
            await nc.flush()
            assert (await call(sc.recv, rx))[0] == E_INVALID
            assert (await call(sc.recv, rx))[0] == E_TIMEOUT
            # None comes: the next frame reports it lost. Frame 1 loses a fragment: it alone gives
            # -4 too, and the others arrive intact.
            for k, fr in enumerate(frames):
                for i, m in enumerate(fragments(100 + k, fr, ROOM_SMALL, ts=k)):
                    if (k, i) != (1, 2):
                        await nc.publish("iq.hand.CF32", m)
            await nc.flush()
            got = [await call(sc.recv, rx) for _ in range(5)]
            assert [g[0] for g in got] == [E_INVALID, OK, E_INVALID, OK, OK]
            assert [g[4] for g in got if g[0] == OK] == [frames[0], frames[2], frames[3]]

        # Pull hands fragments over unjoined.
        with Ctx("push", small.url("handq")), Ctx("pull", small.url("handq"), timeout=2000) as pull:
            f = fragments(9, frames[2], ROOM_SMALL)
            for m in f:
                await nc.publish("work.handq.CF32", m)
            await nc.flush()
            for i, m in enumerate(f):
                rc, hdr, type_, n, data, ack = await call(sc.recv, pull, True)
                assert rc == OK and ack == OK
                h = HDR.unpack(hdr)
                assert (h[4], h[10], h[11]) == (FRAG, i, 3)
                assert data == m[96:] and n * 8 == len(data)
        await nc.close()
    run(main())


def test_subscriber_on_a_parent_joins_each_publishers_frames(small):
    """nats-py publishes the fragments of two frames on lab.rx1 and lab.rx2 interleaved; the C
    subscriber on lab joins both. Two publishers on one subject break each other's frames."""
    a, b = (np.random.default_rng(k).integers(0, 256, 2500 * 8, dtype=np.uint8).tobytes() for k in (1, 2))

    async def main():
        nc = await nats.connect(small.address)
        with Ctx("sub", small.url("lab"), timeout=2000) as rx:
            for fa, fb in zip(fragments(0, a, ROOM_SMALL), fragments(0, b, ROOM_SMALL)):
                await nc.publish("iq.lab.rx1.CF32", fa)
                await nc.publish("iq.lab.rx2.CF32", fb)
            await nc.flush()
            got = [await call(sc.recv, rx) for _ in range(2)]
            assert [(g[0], g[4]) for g in got] == [(OK, a), (OK, b)]
            # The same interleaving on one subject (two publishers of one NAME): both frames lost.
            for fa, fb in zip(fragments(0, a, ROOM_SMALL, ts=1), fragments(0, b, ROOM_SMALL, ts=2)):
                await nc.publish("iq.lab.rx1.CF32", fa)
                await nc.publish("iq.lab.rx1.CF32", fb)
            await nc.flush()
            results = []
            while (rc := (await call(sc.recv, rx))[0]) != E_TIMEOUT and len(results) < 10:
                results.append(rc)
            assert results and set(results) == {E_INVALID}
        await nc.close()
    run(main())


def test_polling_subscriber_joins_a_frame_across_time_outs(small):
    """A C subscriber polling with time-out 0 while nats-py sends a frame's fragments 30 ms
    apart: the time-outs between them do not cost the frame."""
    frame = np.random.default_rng(3).integers(0, 256, 5000 * 8, dtype=np.uint8).tobytes()

    async def main():
        nc = await nats.connect(small.address)
        with Ctx("sub", small.url("poll"), timeout=0) as rx:
            timeouts = 0
            for m in fragments(9, frame, ROOM_SMALL):
                await nc.publish("iq.poll.CF32", m)
                await nc.flush()
                await asyncio.sleep(0.03)
                while (got := sc.recv(rx))[0] == E_TIMEOUT and timeouts < 10000:
                    timeouts += 1
                    await asyncio.sleep(0.002)
                    if timeouts % 10 == 0:
                        break
                if got[0] == OK:
                    break
            while got[0] == E_TIMEOUT and timeouts < 10000:
                timeouts += 1
                got = sc.recv(rx)
            assert got[0] == OK and got[4] == frame and HDR.unpack(got[1])[5] == 9
            assert timeouts >= 4  # a time-out came between the fragments
        await nc.close()
    run(main())


def test_work_queue_after_the_server_lost_its_store():
    """The server comes back without its store: the C push context creates the stream again and
    the C pull context binds its consumer anew, as nats-py sees them, and the frame gets through."""
    with NatsServer() as srv:
        async def main():
            v = cf32(16, 2.0).tobytes()
            with Ctx("push", srv.url("lost")) as push, Ctx("pull", srv.url("lost"), timeout=4000) as pull:
                assert sc.send(push, CF32, v, 16, 1.0, 0.0) == OK
                assert (await call(sc.recv, pull, True))[0] == OK
                srv.restart(empty=True)
                deadline = time.monotonic() + 10
                while sc.send(push, CF32, v, 16, 1.0, 1.0) != OK and time.monotonic() < deadline:
                    await asyncio.sleep(0.1)
                nc = await nats.connect(srv.address)
                js = nc.jetstream()
                si = await js.stream_info("OV_WORK_lost")
                assert value(si.config.retention) == "workqueue" and si.config.subjects == ["work.lost.>"]
                rc, hdr, _, _, data, ack = await call(sc.recv, pull, True)
                assert (rc, data, ack) == (OK, v, OK) and HDR.unpack(hdr)[8] == 1.0
                ci = await js.consumer_info("OV_WORK_lost", "OV_PULL_lost")
                assert value(ci.config.ack_policy) == "explicit" and ci.config.max_ack_pending == 1000
                await nc.close()
        run(main())


def test_bad_input_from_the_network(small):
    four = cf32(4).tobytes()

    def frag(**kw):
        base = dict(flags=FRAG, index=0, count=2, total=8, offset=0)
        base.update(kw)
        return header(77, 4, **base) + four

    bad = [
        b"", b"SGIS", bytes(95),
        b"XXXX" + header(0, 4)[4:] + four,          # no magic
        header(0, 5) + four,                        # sample count above the payload
        header(0, 2**61) + bytes(0),                # count x size wraps to the payload size
        header(0, 4, type_=7) + four,               # unknown type
        frag(count=0), frag(count=2**63), frag(count=2**64 - 1, total=2**64 - 1),
        frag(total=2**64 - 2), frag(offset=2**64 - 32, index=1), frag(index=2**64 - 1),
        frag(total=(256 << 20) // 8 + 1, count=2**20),  # above the 256 MiB cap
        frag(total=2 * 1012 + 1),                   # more than two fragments can carry
    ]

    async def main():
        nc = await nats.connect(small.address)
        with Ctx("sub", small.url("bad"), timeout=1000) as rx:
            for m in bad:
                await nc.publish("iq.bad.CF32", m)
            good = header(1, 4) + four
            await nc.publish("iq.bad.CF32", good)
            await nc.flush()
            results = [(await call(sc.recv, rx))[0] for _ in bad]
            assert results == [E_INVALID] * len(bad)
            rc, _, _, n, data, _ = await call(sc.recv, rx)
            assert rc == OK and n == 4 and data == four
        await nc.close()
    run(main())


# ---- destinations and credentials --------------------------------------------------------

@pytest.mark.parametrize("suffix,subject", [("/iq", "iq.iq.CF32"), ("", "iq.default.CF32"),
                                            ("/", "iq.default.CF32"), ("/lab.rx1", "iq.lab.rx1.CF32")])
def test_url_names(srv, suffix, subject):
    async def main():
        nc = await nats.connect(srv.address)
        sub = await nc.subscribe("iq.>")
        await nc.flush()
        with Ctx("pub", srv.address + suffix) as pub:
            assert sc.send(pub, CF32, cf32(1).tobytes(), 1, 1.0, 0.0) == OK
        assert (await sub.next_msg(timeout=2)).subject == subject
        await nc.close()
    run(main())


@pytest.mark.parametrize("url", [
    "http://127.0.0.1:4222/iq", "nats:/127.0.0.1/iq", "nats://" + "h" * 504, "nats://" + "h" * 504 + "/iq",
    "nats://127.0.0.1:4222/a..b", "nats://127.0.0.1:4222/*", "nats://127.0.0.1:4222/a b",
    "nats://127.0.0.1:4222/../x", "nats://127.0.0.1:4222/" + "n" * 65, "nats://127.0.0.1:4222/>",
    "nats://127.0.0.1:4222/lab.", "nats://127.0.0.1:4222/lab.*", "nats://127.0.0.1:4222/a\x01b",
    # what one pattern or another cannot carry: refused by all of them
    "nats://127.0.0.1:4222/rx%7", "nats://127.0.0.1:4222/a%", 'nats://127.0.0.1:4222/a"b',
    "nats://127.0.0.1:4222/a/b", "nats://127.0.0.1:4222/a\\b",
])
def test_refused_destinations(url):
    for kind in ("pub", "sub", "push", "pull", "req", "rep"):
        assert sc.create(kind, url, CF32) is None


def test_a_name_with_every_character_taken_works_in_every_pattern(srv):
    """Seen from nats-py: the subjects and JetStream names a NAME of every printable character
    the rule takes (and a UTF-8 token) become, and a frame through each pattern."""
    name = "a!#$&'()+,-:;<=?@[]^_`{|}~z.m\u00e4\u00df"
    mapped = name.replace(".", "_")

    async def main():
        nc = await nats.connect(srv.address)
        sub = await nc.subscribe(f"iq.{name}.>")
        await nc.flush()
        v = cf32(8, 1.0).tobytes()
        with Ctx("pub", srv.url(name)) as pub, Ctx("push", srv.url(name)) as push, \
                Ctx("pull", srv.url(name), timeout=2000) as pull:
            assert sc.send(pub, CF32, v, 8, 1.0, 0.0) == OK
            assert (await sub.next_msg(timeout=2)).subject == f"iq.{name}.CF32"
            assert sc.send(push, CF32, v, 8, 1.0, 0.0) == OK
            js = nc.jetstream()
            assert (await js.stream_info("OV_WORK_" + mapped)).config.subjects == [f"work.{name}.>"]
            assert (await js.consumer_info("OV_WORK_" + mapped, "OV_PULL_" + mapped)).num_pending == 1
            rc, _, _, n, data, ack = await call(sc.recv, pull, True)
            assert (rc, n, data, ack) == (OK, 8, v, OK)
            assert (await js.consumer_info("OV_WORK_" + mapped, "OV_PULL_" + mapped)).num_ack_pending == 0
        with Ctx("rep", srv.url(name), timeout=3000) as rep:
            fut = asyncio.ensure_future(nc.request(name, b"ping", timeout=3))
            assert await call(sc.recv_raw, rep) == (OK, b"ping")
            assert sc.send_raw(rep, b"pong") == OK
            assert (await fut).data == b"pong"
        await nc.close()
    run(main())


def test_credentials_reach_the_server_only(capfd):
    with NatsServer(user="u", password="secret") as srv:
        hostport = srv.address[len("nats://"):]
        good = f"nats://u:secret@{hostport}/cred"
        assert sc.create("pub", f"nats://u:wrong@{hostport}/cred", CF32) is None
        assert sc.create("sub", f"nats://{hostport}/cred") is None

        async def main():
            nc = await nats.connect(srv.address, user="u", password="secret")
            sub = await nc.subscribe("iq.cred.>")
            await nc.flush()
            with Ctx("pub", good) as pub, Ctx("sub", good, timeout=2000) as rx:
                assert sc.send(pub, CF32, cf32(8).tobytes(), 8, 1.0, 0.0) == OK
                assert (await call(sc.recv, rx))[0] == OK
            assert (await sub.next_msg(timeout=2)).subject == "iq.cred.CF32"
            await nc.close()
        run(main())
        assert sc.redact(good) == f"nats://***@{hostport}/cred"
    out, err = capfd.readouterr()
    assert "secret" not in out + err


# ---- work queue ----------------------------------------------------------------------------

def value(v):
    """An enumeration's wire text (nats-py gives enums or plain strings, by field and version)."""
    return getattr(v, "value", v)


def test_jetstream_settings_read_back(small):
    async def main():
        with Ctx("push", small.url("cfg")) as push, Ctx("pull", small.url("cfg"), timeout=2000) as pull:
            nc = await nats.connect(small.address)
            js = nc.jetstream()
            si = await js.stream_info("OV_WORK_cfg")
            assert value(si.config.retention) == "workqueue"
            assert value(si.config.storage) == "file"
            assert si.config.num_replicas == 1
            assert si.config.subjects == ["work.cfg.>"]
            ci = await js.consumer_info("OV_WORK_cfg", "OV_PULL_cfg")
            assert value(ci.config.ack_policy) == "explicit"
            assert ci.config.ack_wait == 5.0
            assert ci.config.max_ack_pending == 1000
            assert ci.config.durable_name == "OV_PULL_cfg"
            v = cf32(64, 3.0)
            assert sc.send(push, CF32, v.tobytes(), 64, 1.0, 2.0) == OK
            # nats-py sees the pushed message on the work subject.
            m = await js.get_msg("OV_WORK_cfg", subject="work.cfg.CF32", seq=1)
            assert m.data == HDR.pack(MAGIC, VERSION, 0, CF32, 0, 0, HDR.unpack(m.data[:96])[6], 1.0, 2.0,
                                      64, 0, 0, 0, 0) + v.tobytes()
            rc, _, type_, n, data, ack = await call(sc.recv, pull, True)
            assert (rc, type_, n, data, ack) == (OK, CF32, 64, v.tobytes(), OK)
            await nc.close()
    run(main())


# ---- request/reply -------------------------------------------------------------------------

def test_request_reply_with_nats_py(srv):
    async def main():
        nc = await nats.connect(srv.address)
        with Ctx("rep", srv.url("svc"), timeout=3000) as rep:
            assert sc.send_raw(rep, b"early") == E_SEND
            # nats-py asks, the C responder answers raw and typed.
            fut = asyncio.ensure_future(nc.request("svc", b"ping", timeout=3))
            rc, data = await call(sc.recv_raw, rep)
            assert (rc, data) == (OK, b"ping")
            assert sc.send_raw(rep, b"pong") == OK
            assert (await fut).data == b"pong"
            sig = header(3, 2, type_=CI16) + struct.pack("<4h", 1, -1, 2, -2)
            fut = asyncio.ensure_future(nc.request("svc", sig, timeout=3))
            rc, hdr, type_, n, data, _ = await call(sc.recv, rep)
            assert (rc, type_, n) == (OK, CI16, 2) and hdr == sig[:96]
            reply = cf32(3, 9.0)
            assert sc.send(rep, CF32, reply.tobytes(), 3, 5.0, 6.0) == OK
            r = (await fut).data
            assert HDR.unpack(r[:96])[3] == CF32 and r[96:] == reply.tobytes()

        # The C requester against a nats-py responder.
        async def responder(msg):
            await msg.respond(b"echo:" + msg.data[:4])
        await nc.subscribe("svc2", cb=responder)
        await nc.flush()
        with Ctx("req", srv.url("svc2"), timeout=3000) as req:
            assert sc.send_raw(req, b"abcd") == OK
            assert await call(sc.recv_raw, req) == (OK, b"echo:abcd")
            sc.set_timeout(req, 0)
            t0 = time.monotonic()
            assert (await call(sc.recv_raw, req))[0] == E_TIMEOUT
            assert time.monotonic() - t0 < 0.5
        await nc.close()
    run(main())


def test_responder_answers_any_inbox_prefix(srv):
    async def main():
        # A peer with an inbox prefix of its own is answered like any other.
        nc = await nats.connect(srv.address, inbox_prefix=b"LAB_INBOX")
        with Ctx("rep", srv.url("guard"), timeout=2000) as rep:
            fut = asyncio.ensure_future(nc.request("guard", b"ok", timeout=3))
            assert await call(sc.recv_raw, rep) == (OK, b"ok")
            assert sc.send_raw(rep, b"answer") == OK
            got = await fut
            assert got.data == b"answer" and got.subject.startswith("LAB_INBOX.")
            # A message without a reply subject leaves nothing to answer.
            await nc.publish("guard", b"none")
            await nc.flush()
            assert await call(sc.recv_raw, rep) == (OK, b"none")
            assert sc.send_raw(rep, b"answer") == E_SEND
        await nc.close()
    run(main())
