// Stream transport: sample-type and status tables, destinations and URL
// redaction, the checks and reassembly of received signals (hostile input
// included), and the six patterns against a private nats-server, with the
// NATS C client used directly as the independent peer.
#include <gtest/gtest.h>

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nats_server.h"
#include "stream/ov_stream.h"
#include "stream/stream_wire.h"

// The NATS C client (3.4) loses the handle of one of its own threads when a server closes a
// connection just after the client reconnected to it (a refused message it kept through an
// outage): a leak inside the client, which the leak checker would pin on the test that causes it
// on purpose. Only allocations made where the client creates its threads are let through.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:natsThread_Create\n";
}

namespace {

using bytes = std::vector<uint8_t>;
using ov::stream::Reassembler;
using R = Reassembler::Result;
using clk = std::chrono::steady_clock;

// ---- building messages by hand ----------------------------------------------------------------

ov_signal_header_t header(uint32_t type, uint64_t seq, uint64_t n, uint64_t ts = 7) {
    ov_signal_header_t h{};
    h.magic = OV_SIGNAL_MAGIC;
    h.version = OV_SIGNAL_VERSION;
    h.sample_type = type;
    h.seq = seq;
    h.timestamp_ns = ts;
    h.sample_rate = 1e6;
    h.num_samples = n;
    return h;
}

bytes message(const ov_signal_header_t& h, const uint8_t* data, size_t len) {
    bytes m(OV_SIGNAL_HEADER_BYTES + len);
    std::memcpy(m.data(), &h, OV_SIGNAL_HEADER_BYTES);
    if (len)
        std::memcpy(m.data() + OV_SIGNAL_HEADER_BYTES, data, len);
    return m;
}

bytes pattern_bytes(size_t n, uint32_t seed) {
    bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

// The fragments a publisher sends for `frame` (whole samples of `type`) with
// `room` payload bytes per fragment.
std::vector<bytes> fragments(uint32_t type, uint64_t seq, const bytes& frame, uint64_t room, uint64_t ts = 7) {
    const uint32_t size = ov_sample_size(static_cast<int>(type));
    const uint64_t count = (frame.size() + room - 1) / room;
    std::vector<bytes> out;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t off = i * room;
        const uint64_t len = std::min<uint64_t>(room, frame.size() - off);
        ov_signal_header_t h = header(type, seq, len / size, ts);
        h.flags = OV_SIGNAL_FLAG_FRAGMENT;
        h.frag_index = i;
        h.frag_count = count;
        h.total_samples = frame.size() / size;
        h.byte_offset = off;
        out.push_back(message(h, frame.data() + off, len));
    }
    return out;
}

ov_signal_header_t header_of(const bytes& m) {
    ov_signal_header_t h;
    std::memcpy(&h, m.data(), sizeof h);
    return h;
}
void set_header(bytes& m, const ov_signal_header_t& h) { std::memcpy(m.data(), &h, sizeof h); }

constexpr int64_t kSmallPayload = 8192;
constexpr uint64_t kSmallRoom = 8096; // (8192 - 96) in whole cf32 samples

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

ovtest::NatsServerOptions small_payload() {
    ovtest::NatsServerOptions o;
    o.max_payload = kSmallPayload;
    return o;
}

R feed(Reassembler& r, const bytes& m, const char* subj = "iq.x.CF32", int64_t mp = kSmallPayload) {
    return r.feed(subj, m.data(), m.size(), mp);
}

// ---- tables -----------------------------------------------------------------------------------

TEST(StreamTables, StatusTextsSampleSizesAndNames) {
    const struct {
        int code;
        const char* text;
    } texts[] = {{1, "Unknown error"},
                 {0, "Success"},
                 {-1, "Initialization error"},
                 {-2, "Send error"},
                 {-3, "Receive error"},
                 {-4, "Invalid argument"},
                 {-5, "Timeout"},
                 {-6, "Memory allocation error"},
                 {-7, "Frame exceeds transport max_payload"},
                 {-8, "Unknown error"},
                 {3, "Unknown error"}};
    for (const auto& t : texts)
        EXPECT_STREQ(ov_strerror(t.code), t.text) << t.code;
    const struct {
        int type;
        uint32_t size;
        const char* name;
    } types[] = {{0, 8, "CI32"},  {1, 16, "CF64"},  {2, 32, "CF128"},  {3, 2, "CI8"},  {4, 4, "CI16"},
                 {5, 8, "CF32"},  {6, 16, "TLM16"}, {7, 0, "UNKNOWN"}, {-1, 0, "UNKNOWN"}, {1000, 0, "UNKNOWN"}};
    for (const auto& t : types) {
        EXPECT_EQ(ov_sample_size(t.type), t.size) << t.type;
        EXPECT_STREQ(ov_sample_type_str(t.type), t.name) << t.type;
    }
    const uint64_t before = ov_get_timestamp_ns();
    EXPECT_GT(before, 1600000000ull * 1000000000ull); // wall-clock time, not a monotonic count
}

// ---- destinations -----------------------------------------------------------------------------

TEST(StreamUrl, ServerAndNameOrNone) {
    const std::string host500(493, 'h'); // "nats://" + 493 = 500 characters
    const struct {
        std::string url;
        bool ok;
        std::string server, name; // or, when refused, why
    } cases[] = {
        {"nats://H:4222/iq", true, "nats://H:4222", "iq"},
        {"nats://H:4222", true, "nats://H:4222", "default"},
        {"nats://H:4222/", true, "nats://H:4222", "default"},
        {"nats://u:secret@H:4222/iq", true, "nats://u:secret@H:4222", "iq"},
        {"nats://H:4222/A-z_09", true, "nats://H:4222", "A-z_09"},
        {"nats://H:4222/lab.rx1", true, "nats://H:4222", "lab.rx1"}, // names are hierarchical
        {"nats://H:4222/na\xc3\xafve", true, "nats://H:4222", "na\xc3\xafve"},
        {"nats://H:4222/rx\xe2\x80\xa2\xf0\x9f\x93\xa1", true, "nats://H:4222", "rx\xe2\x80\xa2\xf0\x9f\x93\xa1"},
        {"nats://H:4222/a!#$&'()+,-:;<=?@[]^_`{|}~z", true, "nats://H:4222", "a!#$&'()+,-:;<=?@[]^_`{|}~z"},
        {"nats://H:4222/" + std::string(64, 'n'), true, "nats://H:4222", std::string(64, 'n')},
        {"nats://" + std::string(503, 'h'), true, "nats://" + std::string(503, 'h'), "default"}, // 510
        {"nats://" + std::string(504, 'h'), false, "", "server address too long (504 characters or more)"},
        {"nats://" + std::string(504, 'h') + "/iq", false, "", "server address too long (504 characters or more)"},
        {"http://H:4222/iq", false, "", "not a nats:// URL"},
        {"NATS://H:4222/iq", false, "", "not a nats:// URL"},
        {"tls://H:4222/iq", false, "", "not a nats:// URL"},
        {"", false, "", "not a nats:// URL"},
        {"nats://H:4222/" + std::string(65, 'n'), false, "", "stream name refused: longer than 64 bytes"},
        {"nats://H:4222/" + repeat("\xc3\xa9", 32), true, "nats://H:4222", repeat("\xc3\xa9", 32)}, // 64 bytes
        {"nats://H:4222/" + repeat("\xc3\xa9", 33), false, "", "stream name refused: longer than 64 bytes"},
        {"nats://H:4222/a*b", false, "", "stream name refused: '*' at character 2"},
        {"nats://H:4222/*", false, "", "stream name refused: '*' at character 1"},
        {"nats://H:4222/lab.>", false, "", "stream name refused: '>' at character 5"},
        {"nats://H:4222/a b", false, "", "stream name refused: a space at character 2"},
        {"nats://H:4222/a\tb", false, "", "stream name refused: control character 0x09 at character 2"},
        {"nats://H:4222/a\x7f", false, "", "stream name refused: control character 0x7f at character 2"},
        {"nats://H:4222/a\r\nPUB x 1", false, "", "stream name refused: control character 0x0d at character 2"},
        // Unicode's whitespace and control characters as well.
        {"nats://H:4222/\xc3\xa4\xc2\x80", false, "", "stream name refused: control character 0x80 at character 2"},
        {"nats://H:4222/a\xc2\x85" "b", false, "", "stream name refused: whitespace U+0085 at character 2"},
        {"nats://H:4222/a\xc2\xa0" "b", false, "", "stream name refused: whitespace U+00A0 at character 2"},
        {"nats://H:4222/ab\xe2\x80\x8a", false, "", "stream name refused: whitespace U+200A at character 3"},
        {"nats://H:4222/a\xe2\x80\xa8" "b", false, "", "stream name refused: whitespace U+2028 at character 2"},
        {"nats://H:4222/a\xe2\x80\xa9" "b", false, "", "stream name refused: whitespace U+2029 at character 2"},
        {"nats://H:4222/\xe3\x80\x80", false, "", "stream name refused: whitespace U+3000 at character 1"},
        {"nats://H:4222/a\xe2\x80\x8b" "b", true, "nats://H:4222", "a\xe2\x80\x8b" "b"}, // zero width, no space
        {"nats://H:4222/.a", false, "", "stream name refused: an empty token at character 1"},
        {"nats://H:4222/a.", false, "", "stream name refused: an empty token at character 2"},
        {"nats://H:4222/a..b", false, "", "stream name refused: an empty token at character 2"},
        {"nats://H:4222/../x", false, "", "stream name refused: an empty token at character 1"},
        // What one pattern or another cannot carry is refused by all of them.
        {"nats://H:4222/a/b", false, "", "stream name refused: '/' at character 2"},
        {"nats://H:4222/a\\b", false, "", "stream name refused: '\\' at character 2"},
        {"nats://H:4222/rx%7", false, "", "stream name refused: '%' at character 3"},
        {"nats://H:4222/%", false, "", "stream name refused: '%' at character 1"},
        {"nats://H:4222/a\"b", false, "", "stream name refused: '\"' at character 2"},
        {"nats://H:4222/na\xc3\xafve%", false, "", "stream name refused: '%' at character 6"}, // characters, not bytes
        {"nats://H:4222/a\xff", false, "", "stream name refused: a byte that is not UTF-8 (0xff) at character 2"},
        {"nats://H:4222/a\xc3", false, "", "stream name refused: a byte that is not UTF-8 (0xc3) at character 2"},
        {"nats://H:4222/a\x80" "b", false, "", "stream name refused: a byte that is not UTF-8 (0x80) at character 2"},
        {"nats://H:4222/\xc0\xaf", false, "", "stream name refused: a byte that is not UTF-8 (0xc0) at character 1"},
        {"nats://H:4222/\xe0\x80\xaf", false, "", "stream name refused: a byte that is not UTF-8 (0xe0) at character 1"},
        {"nats://H:4222/\xed\xa0\x80", false, "", "stream name refused: a byte that is not UTF-8 (0xed) at character 1"},
        {"nats://H:4222/\xf4\x90\x80\x80", false, "", "stream name refused: a byte that is not UTF-8 (0xf4) at character 1"},
    };
    for (const auto& c : cases) {
        std::string server, name, why;
        EXPECT_EQ(ov::stream::parse_url(c.url.c_str(), &server, &name, &why), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(server, c.server);
            EXPECT_EQ(name, c.name);
        } else {
            EXPECT_EQ(why, c.name) << c.url;
        }
    }
    std::string s, n;
    EXPECT_FALSE(ov::stream::parse_url(nullptr, &s, &n));
    // The public creates refuse the same destinations before connecting anywhere.
    EXPECT_EQ(ov_pub_create(nullptr, OV_SAMPLE_CF32), nullptr);
    EXPECT_EQ(ov_sub_create("nats://127.0.0.1:1/a..b"), nullptr);
    EXPECT_EQ(ov_rep_create("nats://127.0.0.1:1/*"), nullptr);
    EXPECT_EQ(ov_push_create("http://127.0.0.1:1/x", OV_SAMPLE_CF32), nullptr);
    // Only JetStream names map the characters a subject may hold but a name may not.
    EXPECT_EQ(ov::stream::jetstream_name("OV_WORK_", "lab.rx1"), "OV_WORK_lab_rx1");
    EXPECT_EQ(ov::stream::jetstream_name("OV_PULL_", "a-b_c:d"), "OV_PULL_a-b_c:d");
}

TEST(StreamUrl, RedactionHidesUserInfo) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"nats://u:secret@h:4222/iq", "nats://***@h:4222/iq"},
        {"nats://token@h:4222", "nats://***@h:4222"},
        {"nats://u:p@ss@h:4222/iq", "nats://***@h:4222/iq"}, // '@' inside the password
        {"nats://h:4222/iq", "nats://h:4222/iq"},
        {"nats://h:4222/a@b", "nats://h:4222/a@b"}, // '@' after the authority is not user-info
        {"tls://u:pw@h?x=1", "tls://***@h?x=1"},
        {"u:secret@h:4222", "***@h:4222"},
        {"", ""},
    };
    for (const auto& c : cases) {
        char buf[128];
        EXPECT_EQ(ov_url_redact(c.in, buf, sizeof buf), std::strlen(c.out)) << c.in;
        EXPECT_STREQ(buf, c.out);
    }
    char small[8];
    EXPECT_EQ(ov_url_redact("nats://u:secret@h:4222/iq", small, sizeof small), 20u);
    EXPECT_STREQ(small, "nats://");
    EXPECT_EQ(ov_url_redact(nullptr, small, sizeof small), 0u);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(ov_url_redact("nats://u:pw@h", nullptr, 0), 12u);
}

// ---- checks of whole signals ------------------------------------------------------------------

TEST(StreamWire, WholeSignalMustDescribeItsBytes) {
    const bytes s = pattern_bytes(32, 1);
    EXPECT_TRUE(ov::stream::signal_consistent(header(OV_SAMPLE_CF32, 0, 4), 96 + 32));
    EXPECT_TRUE(ov::stream::signal_consistent(header(OV_SAMPLE_CI8, 0, 16), 96 + 32));
    EXPECT_TRUE(ov::stream::signal_consistent(header(OV_SAMPLE_CF32, 0, 0), 96));
    EXPECT_FALSE(ov::stream::signal_consistent(header(OV_SAMPLE_CF32, 0, 5), 96 + 32)); // count above payload
    EXPECT_FALSE(ov::stream::signal_consistent(header(OV_SAMPLE_CF32, 0, 3), 96 + 32));
    EXPECT_FALSE(ov::stream::signal_consistent(header(7, 0, 4), 96 + 32));            // unknown type
    EXPECT_FALSE(ov::stream::signal_consistent(header(OV_SAMPLE_CF32, 0, 1ull << 61), 96)); // wraps to 0
    ov_signal_header_t h;
    const bytes m = message(header(OV_SAMPLE_CF32, 0, 4), s.data(), s.size());
    EXPECT_TRUE(ov::stream::read_header(m.data(), m.size(), &h));
    EXPECT_FALSE(ov::stream::read_header(m.data(), 95, &h));
    bytes bad = m;
    bad[0] ^= 1;
    EXPECT_FALSE(ov::stream::read_header(bad.data(), bad.size(), &h));
    EXPECT_EQ(ov::stream::fragment_room(1048576, 8), 1048480u);
    EXPECT_EQ(ov::stream::fragment_room(0, 8), 1048480u); // no announced limit: 1 MiB
    EXPECT_EQ(ov::stream::fragment_room(8200, 32), 8096u);
    EXPECT_EQ(ov::stream::fragment_room(100, 8), 0u);
    EXPECT_EQ(ov::stream::fragment_room(8192, 0), 0u);
}

// ---- reassembly -------------------------------------------------------------------------------

TEST(StreamReassembly, JoinsInAnyOrderOnceAndGivesTheWholeFrameHeader) {
    const bytes frame = pattern_bytes(2500 * 8, 2); // 3 fragments at room 8096
    auto frags = fragments(OV_SAMPLE_CF32, 9, frame, kSmallRoom, 1234);
    ASSERT_EQ(frags.size(), 3u);
    Reassembler r;
    EXPECT_EQ(feed(r, frags[2]), R::more);
    EXPECT_EQ(feed(r, frags[0]), R::more);
    EXPECT_EQ(feed(r, frags[2]), R::more); // a duplicate is ignored
    EXPECT_EQ(feed(r, frags[1]), R::complete);
    uint64_t n = 0;
    ov_signal_header_t h;
    uint8_t* buf = r.take(&n, &h);
    ASSERT_NE(buf, nullptr);
    EXPECT_FALSE(r.active());
    ASSERT_EQ(n, frame.size());
    EXPECT_EQ(std::memcmp(buf, frame.data(), n), 0);
    std::free(buf);
    EXPECT_EQ(h.flags, 0u);
    EXPECT_EQ(h.num_samples, 2500u);
    EXPECT_EQ(h.seq, 9u);
    EXPECT_EQ(h.timestamp_ns, 1234u);
    EXPECT_EQ(h.sample_rate, 1e6);
    const uint8_t zeros[32] = {};
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&h) + 64, zeros, 32), 0);

    // 1, 0, 1: one frame, and the late copy of 1 only starts a frame of its own.
    auto two = fragments(OV_SAMPLE_CI16, 3, pattern_bytes(3000 * 4, 3), 8096);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(feed(r, two[1]), R::more);
    EXPECT_EQ(feed(r, two[0]), R::complete);
    std::free(r.take(&n, &h));
    EXPECT_EQ(feed(r, two[1]), R::more);
    EXPECT_TRUE(r.active());
}

TEST(StreamReassembly, FragmentsOfAnotherFrameAreNeverJoined) {
    const bytes frame = pattern_bytes(2500 * 8, 4);
    const auto base = fragments(OV_SAMPLE_CF32, 5, frame, kSmallRoom, 77);
    // Each variant of fragment 1 differs from fragment 0 in one field that names the frame.
    struct Case {
        const char* what;
        const char* subject;
        void (*edit)(ov_signal_header_t&);
    };
    const Case cases[] = {
        {"subject", "iq.y.CF32", [](ov_signal_header_t&) {}},
        {"sequence", "iq.x.CF32", [](ov_signal_header_t& h) { h.seq = 6; }},
        {"timestamp", "iq.x.CF32", [](ov_signal_header_t& h) { h.timestamp_ns = 78; }},
        {"type", "iq.x.CF32", [](ov_signal_header_t& h) { h.sample_type = OV_SAMPLE_CI32; }},
        {"count", "iq.x.CF32", [](ov_signal_header_t& h) { h.frag_count = 4; }},
        {"total", "iq.x.CF32", [](ov_signal_header_t& h) { h.total_samples = 2501; }},
        {"not a fragment", "iq.x.CF32", [](ov_signal_header_t& h) { h.flags = 0; }},
    };
    for (const auto& c : cases) {
        Reassembler r;
        ASSERT_EQ(feed(r, base[0]), R::more) << c.what;
        bytes other = base[1];
        ov_signal_header_t h = header_of(other);
        c.edit(h);
        set_header(other, h);
        EXPECT_EQ(feed(r, other, c.subject), R::foreign) << c.what;
        EXPECT_FALSE(r.active()) << c.what;
    }
    // The message that revealed the loss starts the next frame, which then completes.
    const auto next = fragments(OV_SAMPLE_CF32, 6, frame, kSmallRoom, 78);
    Reassembler r;
    EXPECT_EQ(feed(r, base[0]), R::more);
    EXPECT_EQ(feed(r, base[2]), R::more); // base[1] was lost
    EXPECT_EQ(feed(r, next[0]), R::foreign);
    EXPECT_EQ(feed(r, next[0]), R::more);
    EXPECT_EQ(feed(r, next[1]), R::more);
    EXPECT_EQ(feed(r, next[2]), R::complete);
    uint64_t n = 0;
    ov_signal_header_t h;
    uint8_t* buf = r.take(&n, &h);
    EXPECT_EQ(h.seq, 6u);
    EXPECT_EQ(std::memcmp(buf, frame.data(), frame.size()), 0);
    std::free(buf);
}

// Hostile first fragments: each is refused before anything is allocated (the
// address sanitizer would report the multi-gigabyte requests otherwise).
TEST(StreamReassembly, HostileFragmentsAreRefusedWithoutAllocating) {
    const bytes frame = pattern_bytes(2500 * 8, 5);
    const auto good = fragments(OV_SAMPLE_CF32, 1, frame, kSmallRoom);
    struct Case {
        const char* what;
        int frag; // which good fragment to start from
        void (*edit)(ov_signal_header_t&);
    };
    const Case cases[] = {
        {"count 0", 0, [](ov_signal_header_t& h) { h.frag_count = 0; }},
        {"count 2^63", 0, [](ov_signal_header_t& h) { h.frag_count = 1ull << 63; }},
        {"count 2^63, total 2^63", 0,
         [](ov_signal_header_t& h) { h.frag_count = h.total_samples = 1ull << 63; }},
        {"count above total", 0, [](ov_signal_header_t& h) { h.frag_count = 2501; }},
        {"total near 2^64", 0, [](ov_signal_header_t& h) { h.total_samples = ~0ull - 1; }},
        {"total x size wraps", 0, [](ov_signal_header_t& h) { h.total_samples = (1ull << 61) + 2; }},
        {"offset near 2^64", 2, [](ov_signal_header_t& h) { h.byte_offset = ~0ull - 7; }},
        {"offset beyond the frame", 2, [](ov_signal_header_t& h) { h.byte_offset = 20000; }},
        {"offset inside a sample", 1, [](ov_signal_header_t& h) { h.byte_offset += 4; }},
        {"index beyond count", 0, [](ov_signal_header_t& h) { h.frag_index = 3; }},
        {"index near 2^64", 0, [](ov_signal_header_t& h) { h.frag_index = ~0ull; }},
        {"unknown type", 0, [](ov_signal_header_t& h) { h.sample_type = 7; }},
        {"type 2^31", 0, [](ov_signal_header_t& h) { h.sample_type = 0x80000000u; }},
        {"sample count above the payload", 0, [](ov_signal_header_t& h) { h.num_samples += 1; }},
        {"frame over count x room", 0,
         [](ov_signal_header_t& h) { h.frag_count = 2, h.total_samples = 2 * 1012 + 1; }},
        {"frame over 256 MiB", 0, [](ov_signal_header_t& h) { h.total_samples = (256ull << 20) / 8 + 1; }},
        {"last fragment, offset not a multiple of its index", 2,
         [](ov_signal_header_t& h) { h.byte_offset += 1; }},
    };
    for (const auto& c : cases) {
        Reassembler r;
        bytes m = good[c.frag];
        ov_signal_header_t h = header_of(m);
        c.edit(h);
        set_header(m, h);
        EXPECT_EQ(feed(r, m), R::refused) << c.what;
        EXPECT_FALSE(r.active()) << c.what;
        // A big payload limit does not lift the 256 MiB cap.
        EXPECT_EQ(r.feed("iq.x.CF32", m.data(), m.size(), 1ll << 40), R::refused) << c.what;
    }
    Reassembler r;
    EXPECT_EQ(r.feed("s", good[0].data(), 95, kSmallPayload), R::refused);
    EXPECT_EQ(r.feed("s", nullptr, 0, kSmallPayload), R::refused);
    bytes nomagic = good[0];
    nomagic[3] = 0;
    EXPECT_EQ(feed(r, nomagic), R::refused);
    // A whole signal is not a fragment to start with.
    EXPECT_EQ(feed(r, message(header(OV_SAMPLE_CF32, 0, 0), nullptr, 0)), R::refused);
}

TEST(StreamReassembly, BrokenFragmentOfTheCurrentFrameDropsIt) {
    const bytes frame = pattern_bytes(2500 * 8, 6);
    const auto good = fragments(OV_SAMPLE_CF32, 1, frame, kSmallRoom);
    struct Case {
        const char* what;
        void (*edit)(bytes&);
    };
    const Case cases[] = {
        {"overlapping offset", [](bytes& m) { auto h = header_of(m); h.byte_offset -= 8; set_header(m, h); }},
        {"short payload", [](bytes& m) { m.resize(m.size() - 8); auto h = header_of(m); h.num_samples -= 1; set_header(m, h); }},
        {"sample count lies", [](bytes& m) { auto h = header_of(m); h.num_samples -= 1; set_header(m, h); }},
        {"no magic", [](bytes& m) { m[0] = 0; }},
        {"truncated header", [](bytes& m) { m.erase(m.begin() + 50, m.end()); }},
    };
    for (const auto& c : cases) {
        Reassembler r;
        ASSERT_EQ(feed(r, good[0]), R::more);
        bytes m = good[1];
        c.edit(m);
        EXPECT_EQ(feed(r, m), R::refused) << c.what;
        EXPECT_FALSE(r.active()) << c.what;
    }
}

// ---- against a server -------------------------------------------------------------------------

// The independent end: the NATS C client used directly.
struct Peer {
    explicit Peer(const std::string& url) {
        ok = natsConnection_ConnectTo(&nc, url.c_str()) == NATS_OK;
    }
    ~Peer() {
        natsSubscription_Destroy(sub);
        natsConnection_Destroy(nc);
    }
    bool subscribe(const std::string& subj) {
        return natsConnection_SubscribeSync(&sub, nc, subj.c_str()) == NATS_OK &&
               natsSubscription_SetPendingLimits(sub, -1, -1) == NATS_OK && natsConnection_Flush(nc) == NATS_OK;
    }
    bool publish(const std::string& subj, const bytes& m, const char* reply = nullptr) {
        const natsStatus s = reply ? natsConnection_PublishRequest(nc, subj.c_str(), reply, m.data(), (int)m.size())
                                   : natsConnection_Publish(nc, subj.c_str(), m.data(), (int)m.size());
        return s == NATS_OK;
    }
    bool flush() { return natsConnection_Flush(nc) == NATS_OK; }
    // The next message's bytes (and subject); empty on time-out.
    bytes next(int ms = 2000, std::string* subject = nullptr, std::string* reply = nullptr) {
        natsMsg* m = nullptr;
        if (natsSubscription_NextMsg(&m, sub, ms) != NATS_OK)
            return {};
        const auto* d = reinterpret_cast<const uint8_t*>(natsMsg_GetData(m));
        bytes out(d, d + natsMsg_GetDataLength(m));
        if (subject)
            *subject = natsMsg_GetSubject(m);
        if (reply)
            *reply = natsMsg_GetReply(m) ? natsMsg_GetReply(m) : "";
        natsMsg_Destroy(m);
        return out;
    }
    natsConnection* nc = nullptr;
    natsSubscription* sub = nullptr;
    bool ok = false;
};

struct Msg {
    ~Msg() { ov_msg_free(m); }
    ov_msg* m = nullptr;
    ov_msg** out() {
        ov_msg_free(m);
        m = nullptr;
        return &m;
    }
    bytes data() const {
        const auto* d = static_cast<const uint8_t*>(ov_msg_data(m));
        return bytes(d, d + ov_msg_size(m));
    }
};

template <class T>
bytes as_bytes(const std::vector<T>& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(v.data());
    return bytes(p, p + v.size() * sizeof(T));
}

std::vector<ov_cf32> ramp_cf32(size_t n, float start) {
    std::vector<ov_cf32> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = {start + static_cast<float>(i), -start - static_cast<float>(i)};
    return v;
}

class StreamServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { srv_ = new ovtest::NatsServer(); }
    static void TearDownTestSuite() {
        delete srv_;
        srv_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(srv_->ok()) << srv_->error(); }
    static std::string url(const std::string& name = "") { return srv_->url(name); }
    static ovtest::NatsServer* srv_;
};
ovtest::NatsServer* StreamServer::srv_ = nullptr;

class StreamSmallPayload : public StreamServer {
protected:
    static void SetUpTestSuite() { srv_ = new ovtest::NatsServer(small_payload()); }
};

TEST_F(StreamServer, GoldenHeaderSequenceAndOneShotTimestamp) {
    Peer peer(url());
    ASSERT_TRUE(peer.ok && peer.subscribe("iq.gold.>"));
    ov_ctx* pub = ov_pub_create(url("gold").c_str(), OV_SAMPLE_CF32);
    ASSERT_NE(pub, nullptr);
    const auto s = ramp_cf32(4, 1.0f);
    ov_ctx_set_timestamp_ns(pub, 1000);
    // A refused frame (above 256 MiB, so never read) uses neither the sequence
    // number nor the timestamp.
    EXPECT_EQ(ov_pub_send_cf32(pub, s.data(), (256ull << 20) / 8 + 1, 1e6, 0.0), OV_ERR_FRAME_TOO_LARGE);
    ASSERT_EQ(ov_pub_send_cf32(pub, s.data(), 4, 1e6, 0.0), OV_OK);
    const uint64_t t0 = ov_get_timestamp_ns();
    ASSERT_EQ(ov_pub_send_cf32(pub, s.data(), 4, 1e6, 0.0), OV_OK);
    const uint64_t t1 = ov_get_timestamp_ns();
    EXPECT_EQ(ov_pub_send_cf32(pub, s.data(), 0, 1e6, 0.0), OV_ERR_INVALID);
    EXPECT_EQ(ov_pub_send_cf32(pub, nullptr, 4, 1e6, 0.0), OV_ERR_INVALID);
    EXPECT_EQ(ov_pub_send_cf32(nullptr, s.data(), 4, 1e6, 0.0), OV_ERR_INVALID);
    ASSERT_EQ(ov_pub_send_ci16(pub, reinterpret_cast<const int16_t*>(s.data()), 8, 2e6, 5.0), OV_OK);

    // Little-endian bytes of the header, written out by hand.
    const uint8_t golden[96] = {
        0x53, 0x47, 0x49, 0x53, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,   // magic, version, reserved
        0x05, 0, 0, 0, 0, 0, 0, 0,                                                  // CF32, flags
        0, 0, 0, 0, 0, 0, 0, 0,                                                     // sequence 0
        0xe8, 0x03, 0, 0, 0, 0, 0, 0,                                               // timestamp 1000
        0, 0, 0, 0, 0x80, 0x84, 0x2e, 0x41,                                         // 1e6
        0, 0, 0, 0, 0, 0, 0, 0,                                                     // 0.0
        4, 0, 0, 0, 0, 0, 0, 0,                                                     // 4 samples
    };
    std::string subject;
    bytes m = peer.next(2000, &subject);
    ASSERT_EQ(m.size(), 96u + 32u);
    EXPECT_EQ(subject, "iq.gold.CF32");
    EXPECT_EQ(std::memcmp(m.data(), golden, 96), 0);
    EXPECT_EQ(bytes(m.begin() + 96, m.end()), as_bytes(s));

    m = peer.next();
    ASSERT_EQ(m.size(), 96u + 32u);
    ov_signal_header_t h = header_of(m);
    EXPECT_EQ(h.seq, 1u);
    EXPECT_GE(h.timestamp_ns, t0 - 1000000000ull);
    EXPECT_LE(h.timestamp_ns, t1);
    // The argument failures did not use up a sequence number.
    m = peer.next(2000, &subject);
    ASSERT_EQ(m.size(), 96u + 32u);
    EXPECT_EQ(subject, "iq.gold.CI16");
    h = header_of(m);
    EXPECT_EQ(h.seq, 2u);
    EXPECT_EQ(h.sample_type, (uint32_t)OV_SAMPLE_CI16);
    EXPECT_EQ(h.num_samples, 8u);
    EXPECT_EQ(h.sample_rate, 2e6);
    EXPECT_EQ(h.center_freq, 5.0);
    ov_pub_destroy(pub);
}

// NAME goes into the subjects as it stands; only JetStream names map it.
TEST_F(StreamServer, HierarchicalNameGoesIntoSubjectsAsItStands) {
    Peer peer(url());
    ASSERT_TRUE(peer.ok && peer.subscribe("iq.lab.>"));
    ov_ctx* pub = ov_pub_create(url("lab.rx1").c_str(), OV_SAMPLE_CF32);
    ov_ctx* sub = ov_sub_create(url("lab.rx1").c_str());
    ASSERT_TRUE(pub && sub);
    ov_sub_set_timeout(sub, 2000);
    const auto s = ramp_cf32(4, 1.0f);
    ASSERT_EQ(ov_pub_send_cf32(pub, s.data(), 4, 1.0, 0.0), OV_OK);
    std::string subject;
    EXPECT_EQ(peer.next(2000, &subject).size(), 96u + 32u);
    EXPECT_EQ(subject, "iq.lab.rx1.CF32");
    Msg m;
    ASSERT_EQ(ov_sub_recv(sub, m.out(), nullptr), OV_OK);
    EXPECT_EQ(m.data(), as_bytes(s));
    ov_pub_destroy(pub);
    ov_sub_destroy(sub);

    ov_ctx* push = ov_push_create(url("lab.rx2").c_str(), OV_SAMPLE_CF32);
    ov_ctx* pull = ov_pull_create(url("lab.rx2").c_str());
    ASSERT_TRUE(push && pull);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, peer.nc, nullptr), NATS_OK);
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, js, "OV_WORK_lab_rx2", nullptr, nullptr), NATS_OK);
    ASSERT_EQ(si->Config->SubjectsLen, 1);
    EXPECT_STREQ(si->Config->Subjects[0], "work.lab.rx2.>");
    jsStreamInfo_Destroy(si);
    jsConsumerInfo* ci = nullptr;
    EXPECT_EQ(js_GetConsumerInfo(&ci, js, "OV_WORK_lab_rx2", "OV_PULL_lab_rx2", nullptr, nullptr), NATS_OK);
    jsConsumerInfo_Destroy(ci);
    jsCtx_Destroy(js);
    ov_pull_set_timeout(pull, 2000);
    ASSERT_EQ(ov_push_send_cf32(push, s.data(), 4, 1.0, 0.0), OV_OK);
    ASSERT_EQ(ov_pull_recv(pull, m.out(), nullptr), OV_OK);
    EXPECT_EQ(m.data(), as_bytes(s));
    EXPECT_EQ(ov_msg_ack(m.m), OV_OK);
    // "lab_rx2" maps to the same stream name, whose subjects are not its own.
    EXPECT_EQ(ov_push_create(url("lab_rx2").c_str(), OV_SAMPLE_CF32), nullptr);
    ov_pull_destroy(pull);
    ov_push_destroy(push);
}

TEST_F(StreamServer, LargeFrameFragmentsAtTheServerPayloadAndJoinsAgain) {
    const char* name = "big";
    Peer peer(url());
    ASSERT_TRUE(peer.ok && peer.subscribe("iq.big.>"));
    ov_ctx* sub = ov_sub_create(url(name).c_str());
    ov_ctx* pub = ov_pub_create(url(name).c_str(), OV_SAMPLE_CF32);
    ov_ctx* push = ov_push_create(url(name).c_str(), OV_SAMPLE_CF32);
    ASSERT_TRUE(sub && pub && push);
    ov_sub_set_timeout(sub, 5000);
    const auto frame = ramp_cf32(200000, 0.5f);
    ASSERT_EQ(ov_pub_send_cf32(pub, frame.data(), frame.size(), 1e6, 0.0), OV_OK);

    const bytes a = peer.next(), b = peer.next();
    ASSERT_EQ(a.size(), 96u + 131060u * 8);
    ASSERT_EQ(b.size(), 96u + 68940u * 8);
    const ov_signal_header_t ha = header_of(a), hb = header_of(b);
    EXPECT_EQ(ha.flags, OV_SIGNAL_FLAG_FRAGMENT);
    EXPECT_EQ(ha.num_samples, 131060u);
    EXPECT_EQ(hb.num_samples, 68940u);
    EXPECT_EQ(ha.frag_index, 0u);
    EXPECT_EQ(hb.frag_index, 1u);
    EXPECT_EQ(ha.frag_count, 2u);
    EXPECT_EQ(hb.frag_count, 2u);
    EXPECT_EQ(ha.total_samples, 200000u);
    EXPECT_EQ(hb.total_samples, 200000u);
    EXPECT_EQ(ha.byte_offset, 0u);
    EXPECT_EQ(hb.byte_offset, 1048480u);
    EXPECT_EQ(ha.seq, hb.seq);

    Msg got;
    ov_signal_header_t h;
    ASSERT_EQ(ov_sub_recv(sub, got.out(), &h), OV_OK);
    EXPECT_EQ(ov_msg_num_samples(got.m), 200000u);
    EXPECT_EQ(ov_msg_sample_type(got.m), OV_SAMPLE_CF32);
    EXPECT_EQ(got.data(), as_bytes(frame));
    EXPECT_EQ(h.num_samples, 200000u);
    EXPECT_EQ(h.flags, 0u);
    const uint8_t zeros[32] = {};
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(&h) + 64, zeros, 32), 0);
    EXPECT_EQ(ov_msg_ack(got.m), OV_OK); // a joined frame has nothing to acknowledge

    EXPECT_EQ(ov_push_send_cf32(push, frame.data(), frame.size(), 1e6, 0.0), OV_ERR_FRAME_TOO_LARGE);
    // Above 256 MiB nothing is sent (and the samples are never read).
    EXPECT_EQ(ov_pub_send_cf32(pub, frame.data(), (256ull << 20) / 8 + 1, 1e6, 0.0), OV_ERR_FRAME_TOO_LARGE);
    EXPECT_EQ(ov_pub_send_cf32(pub, frame.data(), ~0ull / 4, 1e6, 0.0), OV_ERR_FRAME_TOO_LARGE);
    ov_pub_destroy(pub);
    ov_push_destroy(push);
    ov_sub_destroy(sub);
}

TEST_F(StreamSmallPayload, LostFragmentCostsItsOwnFrameAndBadInputIsRefused) {
    Peer peer(url());
    ASSERT_TRUE(peer.ok);
    ov_ctx* sub = ov_sub_create(url("loss").c_str());
    ASSERT_NE(sub, nullptr);
    ov_sub_set_timeout(sub, 2000);
    const std::string subj = "iq.loss.CF32";
    std::vector<bytes> frames;
    for (uint64_t k = 0; k < 4; ++k) {
        frames.push_back(pattern_bytes(2500 * 8, 100 + (uint32_t)k));
        auto fr = fragments(OV_SAMPLE_CF32, k, frames.back(), kSmallRoom, 1000 + k);
        for (size_t i = 0; i < fr.size(); ++i) {
            if (k == 1 && i == 1)
                continue; // fragment 1 of frame 1 is lost
            ASSERT_TRUE(peer.publish(subj, fr[i]));
        }
    }
    ASSERT_TRUE(peer.flush());
    Msg m;
    ov_signal_header_t h;
    std::vector<int> results;
    for (int i = 0; i < 4; ++i) {
        const int rc = ov_sub_recv(sub, m.out(), &h);
        results.push_back(rc);
        if (rc == OV_OK) {
            EXPECT_EQ(m.data(), frames[h.seq]) << h.seq;
        }
    }
    EXPECT_EQ(results, (std::vector<int>{OV_OK, OV_ERR_INVALID, OV_OK, OV_OK}));

    // Malformed and hostile messages: each gives -4, and the receiver keeps working.
    const bytes four = pattern_bytes(32, 9);
    std::vector<bytes> bad;
    bad.push_back(bytes(95, 0x53));
    bad.push_back(bytes());
    {
        bytes b = message(header(OV_SAMPLE_CF32, 0, 4), four.data(), 32);
        b[0] = 'X';
        bad.push_back(b);
    }
    bad.push_back(message(header(OV_SAMPLE_CF32, 0, 5), four.data(), 32)); // count above the payload
    bad.push_back(message(header(9, 0, 4), four.data(), 32));              // unknown type
    for (auto edit : {+[](ov_signal_header_t& h) { h.frag_count = 0; },
                      +[](ov_signal_header_t& h) { h.frag_count = 1ull << 63; },
                      +[](ov_signal_header_t& h) { h.total_samples = ~0ull - 3; },
                      +[](ov_signal_header_t& h) { h.byte_offset = ~0ull - 31; }}) {
        ov_signal_header_t fh = header(OV_SAMPLE_CF32, 50, 4);
        fh.flags = OV_SIGNAL_FLAG_FRAGMENT;
        fh.frag_count = 2;
        fh.total_samples = 8;
        edit(fh);
        bad.push_back(message(fh, four.data(), 32));
    }
    const auto last = fragments(OV_SAMPLE_CF32, 99, frames[0], kSmallRoom, 5);
    for (const auto& b : bad)
        ASSERT_TRUE(peer.publish(subj, b));
    for (const auto& f : last)
        ASSERT_TRUE(peer.publish(subj, f));
    ASSERT_TRUE(peer.flush());
    for (size_t i = 0; i < bad.size(); ++i)
        EXPECT_EQ(ov_sub_recv(sub, m.out(), nullptr), OV_ERR_INVALID) << i;
    ASSERT_EQ(ov_sub_recv(sub, m.out(), &h), OV_OK);
    EXPECT_EQ(h.seq, 99u);
    EXPECT_EQ(m.data(), frames[0]);
    ov_sub_destroy(sub);
}

TEST_F(StreamServer, ReceiveTimeOuts) {
    ov_ctx* sub = ov_sub_create(url("quiet").c_str());
    ASSERT_NE(sub, nullptr);
    Msg m;
    ov_sub_set_timeout(sub, 0);
    auto t0 = clk::now();
    EXPECT_EQ(ov_sub_recv(sub, m.out(), nullptr), OV_ERR_TIMEOUT);
    EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(500));
    ov_sub_set_timeout(sub, 100);
    t0 = clk::now();
    EXPECT_EQ(ov_sub_recv(sub, m.out(), nullptr), OV_ERR_TIMEOUT);
    EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(90));
    EXPECT_EQ(ov_sub_recv(nullptr, m.out(), nullptr), OV_ERR_INVALID);
    EXPECT_EQ(ov_sub_recv(sub, nullptr, nullptr), OV_ERR_INVALID);
    ov_sub_set_timeout(nullptr, 5); // ignored
    ov_sub_destroy(sub);
    ov_sub_destroy(nullptr);
    ov_msg_free(nullptr);
    EXPECT_EQ(ov_msg_data(nullptr), nullptr);
    EXPECT_EQ(ov_msg_size(nullptr), 0u);
    EXPECT_EQ(ov_msg_num_samples(nullptr), 0u);
    EXPECT_EQ(ov_msg_sample_type(nullptr), 1);
    EXPECT_EQ(ov_msg_ack(nullptr), OV_ERR_INVALID);
    // No server there: nothing is created.
    EXPECT_EQ(ov_pub_create("nats://127.0.0.1:1/x", OV_SAMPLE_CF32), nullptr);
}

TEST_F(StreamServer, RequestReplyRawAndTyped) {
    ov_ctx* rep = ov_rep_create(url("svc").c_str());
    ov_ctx* req = ov_req_create(url("svc").c_str());
    ASSERT_TRUE(rep && req);
    ov_rep_set_timeout(rep, 2000);
    ov_req_set_timeout(req, 2000);
    EXPECT_EQ(ov_rep_send(rep, "x", 1), OV_ERR_SEND); // nothing to answer yet
    EXPECT_EQ(ov_req_send(req, "x", 0), OV_ERR_INVALID);
    EXPECT_EQ(ov_req_send(req, nullptr, 1), OV_ERR_INVALID);

    Msg m;
    uint64_t size = 0;
    ASSERT_EQ(ov_req_send(req, "ping", 4), OV_OK);
    ASSERT_EQ(ov_rep_recv(rep, m.out(), &size), OV_OK);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(ov_msg_size(m.m), 4u);
    EXPECT_EQ(std::memcmp(ov_msg_data(m.m), "ping", 4), 0);
    EXPECT_EQ(ov_msg_sample_type(m.m), 1);
    EXPECT_EQ(ov_msg_num_samples(m.m), 0u);
    ASSERT_EQ(ov_rep_send(rep, "pong!", 5), OV_OK);
    ASSERT_EQ(ov_req_recv(req, m.out(), &size), OV_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(std::memcmp(ov_msg_data(m.m), "pong!", 5), 0);

    const auto s = ramp_cf32(16, 3.0f);
    ov_signal_header_t h;
    ASSERT_EQ(ov_req_send_cf32(req, s.data(), s.size(), 48000.0, 1e9), OV_OK);
    ASSERT_EQ(ov_rep_recv_signal(rep, m.out(), &h), OV_OK);
    EXPECT_EQ(ov_msg_sample_type(m.m), OV_SAMPLE_CF32);
    EXPECT_EQ(ov_msg_num_samples(m.m), 16u);
    EXPECT_EQ(m.data(), as_bytes(s));
    EXPECT_EQ(h.center_freq, 1e9);
    const std::vector<int16_t> reply = {1, -2, 3, -4, 32767, -32768};
    ASSERT_EQ(ov_rep_send_ci16(rep, reply.data(), 3, 1.0, 2.0), OV_OK);
    ASSERT_EQ(ov_req_recv_signal(req, m.out(), &h), OV_OK);
    EXPECT_EQ(ov_msg_sample_type(m.m), OV_SAMPLE_CI16);
    EXPECT_EQ(m.data(), as_bytes(reply));
    EXPECT_EQ(h.seq, 0u); // the responder's own first typed send
    ov_req_destroy(req);
    ov_rep_destroy(rep);
}

// The reply subject of the request, whatever its prefix (a peer may use an
// inbox prefix of its own), and none when a request has none or is dropped.
TEST_F(StreamServer, ResponderAnswersTheRequestsReplySubject) {
    ov_ctx* rep = ov_rep_create(url("guard").c_str());
    ASSERT_NE(rep, nullptr);
    ov_rep_set_timeout(rep, 2000);
    Peer peer(url());
    ASSERT_TRUE(peer.ok && peer.subscribe("my.inbox.>"));
    const bytes ping = {'p'};
    Msg m;
    uint64_t size = 0;
    std::string subject;
    ASSERT_TRUE(peer.publish("guard", ping, "my.inbox.1"));
    ASSERT_TRUE(peer.flush());
    ASSERT_EQ(ov_rep_recv(rep, m.out(), &size), OV_OK);
    ASSERT_EQ(ov_rep_send(rep, "a1", 2), OV_OK);
    EXPECT_EQ(peer.next(2000, &subject), (bytes{'a', '1'}));
    EXPECT_EQ(subject, "my.inbox.1");
    // A request without a reply subject is received, and leaves nothing to answer.
    ASSERT_TRUE(peer.publish("guard", ping));
    ASSERT_TRUE(peer.flush());
    EXPECT_EQ(ov_rep_recv(rep, m.out(), &size), OV_OK);
    EXPECT_EQ(ov_rep_send(rep, "x", 1), OV_ERR_SEND);
    // A malformed request forgets the requester before it, too.
    const auto s = ramp_cf32(2, 0.0f);
    const bytes sig = message(header(OV_SAMPLE_CF32, 0, 2), reinterpret_cast<const uint8_t*>(s.data()), 16);
    ASSERT_TRUE(peer.publish("guard", sig, "my.inbox.2"));
    ASSERT_TRUE(peer.publish("guard", bytes(10, 1), "my.inbox.3"));
    ASSERT_TRUE(peer.flush());
    EXPECT_EQ(ov_rep_recv_signal(rep, m.out(), nullptr), OV_OK);
    EXPECT_EQ(ov_rep_recv_signal(rep, m.out(), nullptr), OV_ERR_INVALID);
    EXPECT_EQ(ov_rep_send_cf32(rep, s.data(), 2, 1.0, 0.0), OV_ERR_SEND);
    EXPECT_TRUE(peer.next(200).empty());
    ov_rep_destroy(rep);
}

// A requester gets the answer to its own request only: a late answer to a
// request that timed out, and the second of two repliers' answers, are never
// handed out as the reply to a later request.
TEST_F(StreamServer, RequesterDiscardsLateAndExtraAnswers) {
    ov_ctx* req = ov_req_create(url("late").c_str());
    ov_ctx* rep = ov_rep_create(url("late").c_str());
    ov_ctx* rep2 = ov_rep_create(url("late").c_str());
    ASSERT_TRUE(req && rep && rep2);
    ov_rep_set_timeout(rep, 2000);
    ov_rep_set_timeout(rep2, 2000);
    Msg m;
    uint64_t size = 0;
    auto reply = [&]() -> std::string {
        const int rc = ov_req_recv(req, m.out(), &size);
        if (rc != OV_OK)
            return "status " + std::to_string(rc);
        return std::string(static_cast<const char*>(ov_msg_data(m.m)), size);
    };
    auto answer = [&](ov_ctx* r, const char* text) {
        Msg q;
        uint64_t n = 0;
        ASSERT_EQ(ov_rep_recv(r, q.out(), &n), OV_OK);
        ASSERT_EQ(ov_rep_send(r, text, std::strlen(text)), OV_OK);
    };
    auto consume = [&](ov_ctx* r) {
        Msg q;
        uint64_t n = 0;
        ASSERT_EQ(ov_rep_recv(r, q.out(), &n), OV_OK);
    };

    // Request 1 times out; its answer comes after it, before request 2's.
    ov_req_set_timeout(req, 300);
    ASSERT_EQ(ov_req_send(req, "q1", 2), OV_OK);
    consume(rep2);
    EXPECT_EQ(reply(), "status -5");
    answer(rep, "a1");
    ASSERT_EQ(ov_req_send(req, "q2", 2), OV_OK);
    consume(rep2);
    EXPECT_EQ(reply(), "status -5"); // a1 is not the answer to q2
    answer(rep, "a2");
    ov_req_set_timeout(req, 2000);
    EXPECT_EQ(reply(), "a2"); // late, but q2 is still the request asked

    // Two repliers answer request 3: the first answer is its reply, the
    // second is discarded, also as request 4's reply.
    ASSERT_EQ(ov_req_send(req, "q3", 2), OV_OK);
    answer(rep, "a3");
    answer(rep2, "b3");
    EXPECT_EQ(reply(), "a3");
    ov_req_set_timeout(req, 300);
    EXPECT_EQ(reply(), "status -5"); // b3 came, and was discarded
    ov_req_set_timeout(req, 2000);
    ASSERT_EQ(ov_req_send(req, "q4", 2), OV_OK);
    consume(rep);
    answer(rep2, "b4");
    EXPECT_EQ(reply(), "b4");
    ov_req_set_timeout(req, 300);
    EXPECT_EQ(reply(), "status -5");
    ov_req_destroy(req);
    ov_rep_destroy(rep);
    ov_rep_destroy(rep2);

    // A replier that breaks a fragmented answer: the message kept from it
    // (the start of another frame) is no answer to the next request either.
    Peer peer(url());
    ASSERT_TRUE(peer.ok && peer.subscribe("frag"));
    req = ov_req_create(url("frag").c_str());
    ASSERT_NE(req, nullptr);
    ov_req_set_timeout(req, 2000);
    ASSERT_EQ(ov_req_send(req, "q1", 2), OV_OK);
    std::string inbox;
    ASSERT_FALSE(peer.next(2000, nullptr, &inbox).empty());
    const bytes frame = pattern_bytes(2500 * 8, 8);
    ASSERT_TRUE(peer.publish(inbox, fragments(OV_SAMPLE_CF32, 1, frame, kSmallRoom)[0]));
    ASSERT_TRUE(peer.publish(inbox, fragments(OV_SAMPLE_CF32, 2, frame, kSmallRoom)[0]));
    ASSERT_TRUE(peer.flush());
    EXPECT_EQ(ov_req_recv_signal(req, m.out(), nullptr), OV_ERR_INVALID);
    ASSERT_EQ(ov_req_send(req, "q2", 2), OV_OK);
    ASSERT_FALSE(peer.next(2000, nullptr, &inbox).empty());
    ASSERT_TRUE(peer.publish(inbox, bytes{'r', '2'}));
    ASSERT_TRUE(peer.flush());
    EXPECT_EQ(reply(), "r2");
    ov_req_destroy(req);
}

// The redelivery after the consumer's 5 s acknowledgement wait is part of
// what is checked, so the test takes that long.
TEST_F(StreamSmallPayload, PushPullWorkQueueRedeliversUnacknowledged) {
    ov_ctx* push = ov_push_create(url("jobs").c_str(), OV_SAMPLE_CF32);
    ASSERT_NE(push, nullptr);
    ov_ctx* pull = ov_pull_create(url("jobs").c_str());
    ASSERT_NE(pull, nullptr);
    ov_pull_set_timeout(pull, 2000);

    // Settings as the server reports them.
    jsCtx* js = nullptr;
    Peer peer(url());
    ASSERT_TRUE(peer.ok);
    ASSERT_EQ(natsConnection_JetStream(&js, peer.nc, nullptr), NATS_OK);
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_GetStreamInfo(&si, js, "OV_WORK_jobs", nullptr, nullptr), NATS_OK);
    EXPECT_EQ(si->Config->Retention, js_WorkQueuePolicy);
    EXPECT_EQ(si->Config->Storage, js_FileStorage);
    EXPECT_EQ(si->Config->Replicas, 1);
    ASSERT_EQ(si->Config->SubjectsLen, 1);
    EXPECT_STREQ(si->Config->Subjects[0], "work.jobs.>");
    jsStreamInfo_Destroy(si);
    jsConsumerInfo* ci = nullptr;
    ASSERT_EQ(js_GetConsumerInfo(&ci, js, "OV_WORK_jobs", "OV_PULL_jobs", nullptr, nullptr), NATS_OK);
    EXPECT_EQ(ci->Config->AckPolicy, js_AckExplicit);
    EXPECT_EQ(ci->Config->AckWait, 5000000000LL);
    EXPECT_EQ(ci->Config->MaxAckPending, 1000);
    jsConsumerInfo_Destroy(ci);
    // A second push context finds the stream that is there.
    ov_ctx* push2 = ov_push_create(url("jobs").c_str(), OV_SAMPLE_CI16);
    EXPECT_NE(push2, nullptr);
    ov_push_destroy(push2);

    const auto a = ramp_cf32(100, 1.0f), b = ramp_cf32(100, 2.0f);
    // Above the payload: refused whole, without using a sequence number (a is 0).
    const auto too_big = ramp_cf32(2000, 0.0f);
    EXPECT_EQ(ov_push_send_cf32(push, too_big.data(), too_big.size(), 1.0, 0.0), OV_ERR_FRAME_TOO_LARGE);
    ASSERT_EQ(ov_push_send_cf32(push, a.data(), a.size(), 1.0, 0.0), OV_OK);
    ASSERT_EQ(ov_push_send_cf32(push, b.data(), b.size(), 1.0, 0.0), OV_OK);
    // Pull hands fragments over one by one, never joined (and never checks them as frames).
    const bytes frame = pattern_bytes(2500 * 8, 7);
    const auto fr = fragments(OV_SAMPLE_CF32, 40, frame, kSmallRoom);
    for (const auto& f : fr)
        ASSERT_TRUE(peer.publish("work.jobs.CF32", f));
    // A message whose sample count does not match its payload.
    const bytes lie = message(header(OV_SAMPLE_CF32, 41, 1000), frame.data(), 8);
    ASSERT_TRUE(peer.publish("work.jobs.CF32", lie));
    ASSERT_TRUE(peer.flush());

    Msg ma, mb, m;
    ov_signal_header_t h;
    ASSERT_EQ(ov_pull_recv(pull, ma.out(), &h), OV_OK); // not acknowledged
    EXPECT_EQ(ma.data(), as_bytes(a));
    EXPECT_EQ(h.seq, 0u);
    ASSERT_EQ(ov_pull_recv(pull, mb.out(), &h), OV_OK);
    EXPECT_EQ(mb.data(), as_bytes(b));
    EXPECT_EQ(ov_msg_ack(mb.m), OV_OK);
    for (size_t i = 0; i < fr.size(); ++i) {
        ASSERT_EQ(ov_pull_recv(pull, m.out(), &h), OV_OK) << i;
        EXPECT_EQ(h.flags, OV_SIGNAL_FLAG_FRAGMENT);
        EXPECT_EQ(h.frag_index, i);
        EXPECT_EQ(ov_msg_size(m.m), fr[i].size() - 96);
        EXPECT_EQ(ov_msg_num_samples(m.m) * 8, fr[i].size() - 96);
        EXPECT_EQ(ov_msg_ack(m.m), OV_OK);
    }
    EXPECT_EQ(ov_pull_recv(pull, m.out(), &h), OV_ERR_INVALID);
    // The unacknowledged message comes back after the 5 s wait; the acknowledged one does not.
    ov_pull_set_timeout(pull, 8000);
    const auto t0 = clk::now();
    ASSERT_EQ(ov_pull_recv(pull, m.out(), &h), OV_OK);
    EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(3000));
    EXPECT_EQ(m.data(), as_bytes(a));
    EXPECT_EQ(ov_msg_ack(m.m), OV_OK);
    // Then only the refused message, which was never acknowledged either.
    ov_pull_set_timeout(pull, 700);
    std::vector<int> rest;
    for (int rc; (rc = ov_pull_recv(pull, m.out(), &h)) != OV_ERR_TIMEOUT && rest.size() < 10;)
        rest.push_back(rc);
    EXPECT_EQ(rest, std::vector<int>{OV_ERR_INVALID});
    jsCtx_Destroy(js);
    ov_pull_destroy(pull);
    ov_push_destroy(push);
}

TEST_F(StreamServer, SlowConsumerIsReportedOnceNotBuffered) {
    ov_ctx* sub = ov_sub_create(url("flood").c_str());
    ASSERT_NE(sub, nullptr);
    ov_ctx* pub = ov_pub_create(url("flood").c_str(), OV_SAMPLE_CI8);
    ASSERT_NE(pub, nullptr);
    const int8_t one[2] = {1, 2};
    // More messages than the subscription may hold, without receiving any.
    for (int i = 0; i < 70000; ++i)
        ASSERT_EQ(ov_pub_send_ci8(pub, one, 1, 1.0, 0.0), OV_OK);
    ov_pub_destroy(pub); // flushes
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ov_sub_set_timeout(sub, 1000);
    Msg m;
    EXPECT_EQ(ov_sub_recv(sub, m.out(), nullptr), OV_ERR_RECV);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(ov_sub_recv(sub, m.out(), nullptr), OV_OK) << i;
    ov_sub_destroy(sub);
}

TEST(StreamCredentials, UserInfoReachesTheServerAndNothingElse) {
    ovtest::NatsServerOptions auth;
    auth.user = "u";
    auth.password = "secret";
    ovtest::NatsServer srv(auth);
    ASSERT_TRUE(srv.ok()) << srv.error();
    const std::string hostport = "127.0.0.1:" + std::to_string(srv.port());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ov_ctx* anon = ov_sub_create(("nats://" + hostport + "/iq").c_str());
    ov_ctx* wrong = ov_sub_create(("nats://u:wrong@" + hostport + "/iq").c_str());
    ov_ctx* sub = ov_sub_create(("nats://u:secret@" + hostport + "/iq").c_str());
    ov_ctx* pub = ov_pub_create(("nats://u:secret@" + hostport + "/iq").c_str(), OV_SAMPLE_CF32);
    int rc = -100;
    Msg m;
    if (sub && pub) {
        ov_sub_set_timeout(sub, 2000);
        const auto s = ramp_cf32(8, 0.0f);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ov_pub_send_cf32(pub, s.data(), s.size(), 1.0, 0.0);
        rc = ov_sub_recv(sub, m.out(), nullptr);
    }
    ov_pub_destroy(pub);
    ov_sub_destroy(sub);
    const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(anon, nullptr);
    EXPECT_EQ(wrong, nullptr);
    EXPECT_NE(sub, nullptr);
    EXPECT_NE(pub, nullptr);
    EXPECT_EQ(rc, OV_OK);
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
}

// Kill the server mid-stream and start it again on the same port and store:
// the contexts carry on, nothing blocks past its time-out, frames arrive
// intact or give -4, and every acknowledged push is pulled afterwards. Most
// of its time is the push during the outage waiting out its 5 s for an
// acknowledgement.
TEST(StreamFault, ServerKilledAndRestarted) {
    ovtest::NatsServer srv(small_payload());
    ASSERT_TRUE(srv.ok()) << srv.error();
    ov_ctx* pub = ov_pub_create(srv.url("fault").c_str(), OV_SAMPLE_CF32);
    ov_ctx* sub = ov_sub_create(srv.url("fault").c_str());
    ov_ctx* push = ov_push_create(srv.url("faultq").c_str(), OV_SAMPLE_CF32);
    ov_ctx* pull = ov_pull_create(srv.url("faultq").c_str());
    ASSERT_TRUE(pub && sub && push && pull);
    ov_sub_set_timeout(sub, 300);
    ov_pull_set_timeout(pull, 2000);

    // Frame k holds the ramp starting at k; 4096 cf32 samples go out as 5 fragments.
    auto send = [&](int k) { return ov_pub_send_cf32(pub, ramp_cf32(4096, (float)k).data(), 4096, 1.0, 0.0); };
    int intact = 0, refused = 0, other = 0, corrupt = 0;
    auto drain = [&](int limit) {
        Msg m;
        ov_signal_header_t h;
        for (int i = 0; i < limit; ++i) {
            const int rc = ov_sub_recv(sub, m.out(), &h);
            if (rc == OV_ERR_TIMEOUT)
                return;
            if (rc == OV_OK) {
                const auto* s = static_cast<const ov_cf32*>(ov_msg_data(m.m));
                const bool ok = ov_msg_num_samples(m.m) == 4096 && ov_msg_size(m.m) == 4096 * 8 &&
                                m.data() == as_bytes(ramp_cf32(4096, s[0].re));
                ++(ok ? intact : corrupt);
            } else if (rc == OV_ERR_INVALID) {
                ++refused;
            } else {
                ++other;
            }
        }
    };
    const auto a = ramp_cf32(64, 0.0f);
    int acked = 0;
    for (int k = 0; k < 20; ++k) {
        ASSERT_EQ(send(k), OV_OK);
        ASSERT_EQ(ov_push_send_cf32(push, a.data(), a.size(), 1.0, (double)k), OV_OK);
        ++acked;
    }
    drain(40);
    EXPECT_EQ(intact, 20);
    EXPECT_EQ(refused + other + corrupt, 0);
    // One pushed frame is pulled now and acknowledged during the outage.
    std::vector<bool> seen(20, false);
    Msg held;
    ov_signal_header_t hh;
    ASSERT_EQ(ov_pull_recv(pull, held.out(), &hh), OV_OK);
    seen[(int)hh.center_freq] = true;

    srv.kill();
    const auto t0 = clk::now();
    for (int k = 20; k < 30; ++k)
        send(k); // buffered for the reconnect, or refused; never blocking
    drain(40);   // time-outs, not a hang
    int held_ack = OV_OK;
    std::thread acker([&] { held_ack = ov_msg_ack(held.m); });
    const int pr = ov_push_send_cf32(push, a.data(), a.size(), 1.0, -1.0);
    acker.join();
    EXPECT_NE(pr, OV_OK);
    EXPECT_EQ(held_ack, OV_ERR_SEND); // no server to confirm it
    EXPECT_LT(clk::now() - t0, std::chrono::seconds(15));

    ASSERT_TRUE(srv.restart()) << srv.error();
    // Pushes succeed again once the client has reconnected.
    const auto until = clk::now() + std::chrono::seconds(15);
    int rc = OV_ERR_SEND;
    while (clk::now() < until && (rc = ov_push_send_cf32(push, a.data(), a.size(), 1.0, 100.0)) != OV_OK)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(rc, OV_OK);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(ov_push_send_cf32(push, a.data(), a.size(), 1.0, 101.0 + k), OV_OK);
    // Both clients are back once a frame gets through (one buffered during the outage, or a probe).
    for (int i = 0, got = intact; i < 50 && intact == got; ++i) {
        send(1000 + i);
        drain(1);
    }
    drain(40); // the rest of whatever the outage buffered
    const int before = intact;
    for (int k = 30; k < 50; ++k)
        ASSERT_EQ(send(k), OV_OK);
    drain(60);
    EXPECT_EQ(intact - before, 20);
    EXPECT_EQ(corrupt, 0);
    EXPECT_EQ(other, 0);
    EXPECT_LE(refused, 10); // only frames sent during the outage can have been cut

    // Every push acknowledged before the kill is pulled after it (pulling
    // stops there rather than wait out the time-out behind the last frame).
    Msg m;
    ov_signal_header_t h;
    for (int i = 0; i < 40 && std::count(seen.begin(), seen.end(), true) < acked; ++i) {
        if (ov_pull_recv(pull, m.out(), &h) != OV_OK)
            break;
        ov_msg_ack(m.m);
        if (h.center_freq >= 0 && h.center_freq < 20)
            seen[(int)h.center_freq] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), acked);
    ov_pub_destroy(pub);
    ov_sub_destroy(sub);
    ov_push_destroy(push);
    ov_pull_destroy(pull);
}

// A work queue through an outage longer than the 5 s acknowledgement wait. The
// producer pushes each frame until it is acknowledged, so the first frame is
// sent again while the client still holds the copy that "failed"; a consumer
// waits for ever from before the kill. Each frame is stored and delivered
// once, with its own sequence number, and the waiting consumer is receiving
// again within a few seconds of the server's return. The outage has to
// outlast that wait, so the test takes about 8 s.
TEST(StreamFault, WorkQueueRetriesAndWaitingConsumerThroughAnOutage) {
    ovtest::NatsServer srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    ov_ctx* push = ov_push_create(srv.url("outq").c_str(), OV_SAMPLE_CF32);
    ov_ctx* pull = ov_pull_create(srv.url("outq").c_str()); // waits for ever
    ASSERT_TRUE(push && pull);
    constexpr int kFrames = 4;
    // Shared with the consumer, which outlives the test if it never wakes.
    struct Rx {
        std::atomic<int> done{0};
        int copies[kFrames] = {};
        int other = 0;
        uint64_t seq[kFrames] = {};
        clk::time_point first{};
    };
    auto rx = std::make_shared<Rx>();
    std::thread consumer([rx, pull] {
        for (int i = 0; i < kFrames; ++i) {
            ov_msg* m = nullptr;
            ov_signal_header_t h;
            if (ov_pull_recv(pull, &m, &h) == OV_OK) {
                if (i == 0)
                    rx->first = clk::now();
                const int k = static_cast<int>(h.center_freq); // the frame's own number
                if (k >= 0 && k < kFrames) {
                    ++rx->copies[k];
                    rx->seq[k] = h.seq;
                } else {
                    ++rx->other;
                }
                ov_msg_ack(m);
            }
            ov_msg_free(m);
            rx->done.fetch_add(1);
        }
    });

    srv.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the client has seen it go
    clk::time_point back{};
    std::thread restarter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(6500));
        EXPECT_TRUE(srv.restart()) << srv.error();
        back = clk::now();
    });
    int attempts[kFrames] = {};
    for (int k = 0; k < kFrames; ++k) {
        const auto s = ramp_cf32(64, static_cast<float>(k));
        int rc;
        do
            rc = ov_push_send_cf32(push, s.data(), s.size(), 1.0, static_cast<double>(k));
        while (++attempts[k] < 6 && rc == OV_ERR_SEND);
        EXPECT_EQ(rc, OV_OK) << k;
    }
    restarter.join();
    EXPECT_GE(attempts[0], 2); // the outage outlasted the acknowledgement wait

    const auto until = clk::now() + std::chrono::seconds(20);
    while (rx->done.load() < kFrames && clk::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (rx->done.load() < kFrames) {
        ADD_FAILURE() << "a consumer waiting for ever did not resume after the restart";
        consumer.detach(); // still inside ov_pull_recv: its context is left to it
        ov_push_destroy(push);
        return;
    }
    consumer.join();
    EXPECT_LT(rx->first - back, std::chrono::seconds(5));
    for (int k = 0; k < kFrames; ++k) {
        EXPECT_EQ(rx->copies[k], 1) << k;
        EXPECT_EQ(rx->seq[k], static_cast<uint64_t>(k)) << k; // a retry keeps its frame's number
    }
    EXPECT_EQ(rx->other, 0);
    // No second copy is waiting either.
    ov_pull_set_timeout(pull, 1500);
    Msg m;
    EXPECT_EQ(ov_pull_recv(pull, m.out(), nullptr), OV_ERR_TIMEOUT);
    ov_pull_destroy(pull);
    ov_push_destroy(push);
}

} // namespace

// Frames on either side of the server's maximum payload, as the wire carries them: header and
// samples up to exactly the payload go as one whole signal, one sample more as fragments of the
// most whole samples that fit, the last one short; the same at two fragments' worth. CF32 and
// CI8 (8 and 2 bytes a sample); the subscriber joins every frame back.
TEST_F(StreamSmallPayload, FramesAtThePayloadEdgeGoWholeOrInFragments) {
    struct Case {
        int type;
        uint64_t samples;
        std::vector<uint64_t> messages; // samples in each message on the wire
    } cases[] = {
        {OV_SAMPLE_CF32, 1011, {1011}},        {OV_SAMPLE_CF32, 1012, {1012}},
        {OV_SAMPLE_CF32, 1013, {1012, 1}},     {OV_SAMPLE_CF32, 2024, {1012, 1012}},
        {OV_SAMPLE_CF32, 2025, {1012, 1012, 1}}, {OV_SAMPLE_CI8, 4047, {4047}},
        {OV_SAMPLE_CI8, 4048, {4048}},         {OV_SAMPLE_CI8, 4049, {4048, 1}},
    };
    Peer peer(url());
    ASSERT_TRUE(peer.ok && peer.subscribe("iq.edge.>"));
    ov_ctx* cf = ov_pub_create(url("edge").c_str(), OV_SAMPLE_CF32);
    ov_ctx* c8 = ov_pub_create(url("edge").c_str(), OV_SAMPLE_CI8);
    ov_ctx* sub = ov_sub_create(url("edge").c_str());
    ASSERT_TRUE(cf && c8 && sub);
    ov_sub_set_timeout(sub, 5000);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << ov_sample_type_str(c.type) << " " << c.samples);
        const uint64_t size = c.type == OV_SAMPLE_CF32 ? 8 : 2;
        const bytes frame = pattern_bytes(c.samples * size, static_cast<uint32_t>(c.samples));
        const int rc = c.type == OV_SAMPLE_CF32
                           ? ov_pub_send_cf32(cf, reinterpret_cast<const ov_cf32*>(frame.data()), c.samples, 1.0, 0.0)
                           : ov_pub_send_ci8(c8, reinterpret_cast<const int8_t*>(frame.data()), c.samples, 1.0, 0.0);
        ASSERT_EQ(rc, OV_OK);
        uint64_t offset = 0;
        for (size_t i = 0; i < c.messages.size(); ++i) {
            const bytes m = peer.next();
            ASSERT_EQ(m.size(), OV_SIGNAL_HEADER_BYTES + c.messages[i] * size) << "message " << i;
            ASSERT_LE(m.size(), static_cast<size_t>(kSmallPayload));
            const ov_signal_header_t h = header_of(m);
            EXPECT_EQ(h.num_samples, c.messages[i]);
            if (c.messages.size() == 1) {
                EXPECT_EQ(h.flags, 0u);
                EXPECT_EQ(h.frag_count, 0u);
            } else {
                EXPECT_EQ(h.flags, OV_SIGNAL_FLAG_FRAGMENT);
                EXPECT_EQ(h.frag_index, i);
                EXPECT_EQ(h.frag_count, c.messages.size());
                EXPECT_EQ(h.total_samples, c.samples);
                EXPECT_EQ(h.byte_offset, offset);
            }
            EXPECT_TRUE(std::equal(m.begin() + OV_SIGNAL_HEADER_BYTES, m.end(), frame.begin() + offset));
            offset += c.messages[i] * size;
        }
        Msg got;
        ASSERT_EQ(ov_sub_recv(sub, got.out(), nullptr), OV_OK);
        EXPECT_EQ(ov_msg_sample_type(got.m), c.type);
        EXPECT_EQ(got.data(), frame);
    }
    EXPECT_TRUE(peer.next(100).empty()); // nothing more on the wire
    ov_sub_destroy(sub);
    ov_pub_destroy(cf);
    ov_pub_destroy(c8);
}

namespace {

// What the server holds to its maximum payload for a push, worked out here from the wire (and
// checked against a running nats-server, which refuses one byte more with "Maximum Payload
// Violation"): the client sends the message id in a header block ahead of the message,
// "NATS/1.0\r\n" (10 bytes), "Nats-Msg-Id: " (13), the id NAME.<32 hex digits>.<sequence
// number>, "\r\n" and the empty line "\r\n" (4), so 61 + NAME + the sequence number's digits
// bytes ahead of the 96-byte header and the samples. At 1 MiB with NAME "a": 63 bytes at
// sequence 0 and 64 at 10, so 524208 CI8 samples fill 1048575 and 1048576 bytes and one more
// sample is 1048577 and 1048578; with a 64-byte NAME 126 and 127 bytes: 524177 samples fill
// 1048576 and 1048577. The CI32 row is the report's: NAME "default", 131051 samples 1048573
// bytes, 131052 samples 1048581.
TEST_F(StreamServer, PushAtThePayloadEdgeGoesOrIsRefusedBeforeUsingASequenceNumber) {
    const struct Case {
        std::string name;
        int type;
        uint64_t before;  // frames pushed first, so the edge frame has this sequence number
        uint64_t largest; // samples of the largest frame that goes; one more is refused
        uint64_t total;   // what the server counts for it
    } cases[] = {
        {"a", OV_SAMPLE_CI8, 0, 524208, 1048575},
        {"b", OV_SAMPLE_CI8, 10, 524208, 1048576},
        {std::string(OV_STREAM_NAME_MAX, 'c'), OV_SAMPLE_CI8, 0, 524177, 1048576},
        {std::string(OV_STREAM_NAME_MAX, 'd'), OV_SAMPLE_CI8, 10, 524176, 1048575},
        {"default", OV_SAMPLE_CI32, 0, 131051, 1048573},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "NAME of " << c.name.size() << " bytes, " << ov_sample_type_str(c.type)
                                          << ", sequence " << c.before);
        const uint64_t size = ov_sample_size(c.type);
        const uint64_t digits = std::to_string(c.before).size();
        ASSERT_EQ(61 + c.name.size() + digits + 96 + c.largest * size, c.total); // the table adds up
        ov_ctx* push = ov_push_create(url(c.name).c_str(), c.type);
        ov_ctx* pull = ov_pull_create(url(c.name).c_str());
        ASSERT_TRUE(push && pull);
        ov_pull_set_timeout(pull, 5000);
        auto send = [&](const bytes& b, uint64_t n) {
            return c.type == OV_SAMPLE_CI8
                       ? ov_push_send_ci8(push, reinterpret_cast<const int8_t*>(b.data()), n, 1.0, 0.0)
                       : ov_push_send_ci32(push, reinterpret_cast<const int32_t*>(b.data()), n, 1.0, 0.0);
        };
        const bytes one = pattern_bytes(size, 1);
        for (uint64_t k = 0; k < c.before; ++k)
            ASSERT_EQ(send(one, 1), OV_OK);
        const bytes frame = pattern_bytes((c.largest + 1) * size, static_cast<uint32_t>(c.total));
        EXPECT_EQ(send(frame, c.largest), OV_OK);
        // Refused whatever the number of tries, never a send error to retry.
        EXPECT_EQ(send(frame, c.largest + 1), OV_ERR_FRAME_TOO_LARGE);
        EXPECT_EQ(send(frame, c.largest + 1), OV_ERR_FRAME_TOO_LARGE);
        ASSERT_EQ(send(one, 1), OV_OK);

        Msg m;
        ov_signal_header_t h;
        for (uint64_t k = 0; k <= c.before + 1; ++k) {
            ASSERT_EQ(ov_pull_recv(pull, m.out(), &h), OV_OK) << k;
            EXPECT_EQ(h.seq, k); // the refused frames used no sequence number
            if (k == c.before) {
                EXPECT_EQ(h.num_samples, c.largest);
                EXPECT_TRUE(m.data() == bytes(frame.begin(), frame.end() - static_cast<ptrdiff_t>(size)));
            } else {
                EXPECT_EQ(h.num_samples, 1u);
            }
            EXPECT_EQ(ov_msg_ack(m.m), OV_OK);
        }
        ov_pull_destroy(pull);
        ov_push_destroy(push);
    }
}

// Publish, request and reply put no header block in front of a message: the 96-byte header and
// the samples (or the raw bytes) are all the server counts, up to exactly its maximum payload.
// A publisher fragments one sample beyond it, whatever the length of its NAME; request and
// reply refuse it before anything is sent (the raw sends through the client's own refusal), and
// the refused frames use no sequence number.
TEST_F(StreamSmallPayload, PublishRequestAndReplyAtThePayloadEdge) {
    constexpr uint64_t kWhole = (kSmallPayload - 96) / 2; // CI8 samples filling the payload exactly
    Peer peer(url());
    ASSERT_TRUE(peer.ok && peer.subscribe("iq.>"));
    const bytes frame = pattern_bytes((kWhole + 1) * 2, 5);
    const auto* iq = reinterpret_cast<const int8_t*>(frame.data());
    const bytes raw = pattern_bytes(kSmallPayload + 1, 6);
    for (const std::string& name : {std::string("p"), std::string(OV_STREAM_NAME_MAX, 'P')}) {
        SCOPED_TRACE(::testing::Message() << "NAME of " << name.size() << " bytes");
        ov_ctx* pub = ov_pub_create(url(name).c_str(), OV_SAMPLE_CI8);
        ASSERT_NE(pub, nullptr);
        ASSERT_EQ(ov_pub_send_ci8(pub, iq, kWhole, 1.0, 0.0), OV_OK);
        ASSERT_EQ(ov_pub_send_ci8(pub, iq, kWhole + 1, 1.0, 0.0), OV_OK);
        std::string subj;
        const bytes whole = peer.next(2000, &subj);
        EXPECT_EQ(subj, "iq." + name + ".CI8");
        ASSERT_EQ(whole.size(), static_cast<size_t>(kSmallPayload));
        EXPECT_EQ(header_of(whole).flags, 0u);
        const bytes f0 = peer.next(), f1 = peer.next();
        ASSERT_EQ(f0.size(), static_cast<size_t>(kSmallPayload));
        ASSERT_EQ(f1.size(), 96u + 2);
        EXPECT_EQ(header_of(f0).frag_count, 2u);
        EXPECT_EQ(header_of(f1).seq, 1u);
        ov_pub_destroy(pub);
    }

    ov_ctx* rep = ov_rep_create(url("edgesvc").c_str());
    ov_ctx* req = ov_req_create(url("edgesvc").c_str());
    ASSERT_TRUE(rep && req);
    ov_rep_set_timeout(rep, 2000);
    ov_req_set_timeout(req, 2000);
    Msg m;
    ov_signal_header_t h;
    uint64_t size = 0;
    EXPECT_EQ(ov_req_send_ci8(req, iq, kWhole + 1, 1.0, 0.0), OV_ERR_FRAME_TOO_LARGE);
    EXPECT_EQ(ov_req_send(req, raw.data(), kSmallPayload + 1), OV_ERR_FRAME_TOO_LARGE);
    ASSERT_EQ(ov_req_send_ci8(req, iq, kWhole, 1.0, 0.0), OV_OK);
    ASSERT_EQ(ov_rep_recv_signal(rep, m.out(), &h), OV_OK);
    EXPECT_EQ(h.seq, 0u);
    EXPECT_EQ(m.data(), bytes(frame.begin(), frame.begin() + kWhole * 2));
    EXPECT_EQ(ov_rep_send_ci8(rep, iq, kWhole + 1, 1.0, 0.0), OV_ERR_FRAME_TOO_LARGE);
    EXPECT_EQ(ov_rep_send(rep, raw.data(), kSmallPayload + 1), OV_ERR_FRAME_TOO_LARGE);
    ASSERT_EQ(ov_rep_send_ci8(rep, iq, kWhole, 1.0, 0.0), OV_OK);
    ASSERT_EQ(ov_req_recv_signal(req, m.out(), &h), OV_OK);
    EXPECT_EQ(h.seq, 0u);
    EXPECT_EQ(ov_msg_num_samples(m.m), kWhole);
    ASSERT_EQ(ov_req_send(req, raw.data(), kSmallPayload), OV_OK);
    ASSERT_EQ(ov_rep_recv(rep, m.out(), &size), OV_OK);
    EXPECT_EQ(size, static_cast<uint64_t>(kSmallPayload));
    ASSERT_EQ(ov_rep_send(rep, raw.data(), kSmallPayload), OV_OK);
    ASSERT_EQ(ov_req_recv(req, m.out(), &size), OV_OK);
    EXPECT_EQ(size, static_cast<uint64_t>(kSmallPayload));
    ASSERT_EQ(ov_req_send_ci8(req, iq, 1, 1.0, 0.0), OV_OK);
    ASSERT_EQ(ov_rep_recv_signal(rep, m.out(), &h), OV_OK);
    EXPECT_EQ(h.seq, 1u);
    ov_req_destroy(req);
    ov_rep_destroy(rep);
}

} // namespace

namespace {

// ---- frames of several subjects ------------------------------------------------------------------

using ov::stream::Joiner;

// A subscriber on a parent name hears several publishers at once: each subject's frame is joined on
// its own, whatever the interleaving.
TEST(StreamJoiner, SubjectsJoinSideBySide) {
    const bytes a = pattern_bytes(2500 * 8, 21), b = pattern_bytes(3000 * 8, 22);
    // Both publishers number their frames from 0 and may stamp the same time.
    const auto fa = fragments(OV_SAMPLE_CF32, 0, a, kSmallRoom), fb = fragments(OV_SAMPLE_CF32, 0, b, kSmallRoom);
    ASSERT_EQ(fa.size(), 3u);
    ASSERT_EQ(fb.size(), 3u);
    Joiner j;
    const char* ra = "iq.lab.rx1.CF32";
    const char* rb = "iq.lab.rx2.CF32";
    auto in = [&](const char* subj, const bytes& m) { return j.feed(subj, m.data(), m.size(), kSmallPayload); };
    auto out = [&](const bytes& want) {
        uint64_t n = 0;
        ov_signal_header_t h;
        uint8_t* buf = j.take(&n, &h);
        const bool same = buf && n == want.size() && std::memcmp(buf, want.data(), n) == 0;
        std::free(buf);
        return same;
    };
    EXPECT_EQ(in(ra, fa[0]), R::more);
    EXPECT_EQ(in(rb, fb[0]), R::more);
    EXPECT_EQ(in(ra, fa[1]), R::more);
    EXPECT_EQ(in(rb, fb[2]), R::more);
    EXPECT_EQ(j.frames(), 2u);
    EXPECT_EQ(in(ra, fa[2]), R::complete);
    EXPECT_TRUE(out(a));
    EXPECT_TRUE(j.active(rb));
    EXPECT_FALSE(j.active(ra));
    EXPECT_EQ(in(rb, fb[1]), R::complete);
    EXPECT_TRUE(out(b));
    EXPECT_EQ(j.frames(), 0u);
    // A late copy of a fragment of a frame delivered is ignored: it starts no frame.
    EXPECT_EQ(in(ra, fa[1]), R::more);
    EXPECT_EQ(in(rb, fb[0]), R::more);
    EXPECT_EQ(j.frames(), 0u);

    // Two publishers of one NAME and type share a subject: a fragment of the other's frame breaks the
    // partial frame and starts its own, so overlapping fragmented frames are lost on both sides.
    const auto mine = fragments(OV_SAMPLE_CF32, 1, a, kSmallRoom, 8);
    const auto other = fragments(OV_SAMPLE_CF32, 1, b, kSmallRoom, 9); // same sequence, another timestamp
    EXPECT_EQ(in(ra, mine[0]), R::more);
    EXPECT_EQ(in(ra, other[0]), R::foreign);
    EXPECT_EQ(in(ra, other[0]), R::more);
    EXPECT_EQ(in(ra, mine[1]), R::foreign);
    EXPECT_EQ(j.frames(), 0u);
    j.reset();
}

// At most 16 partial frames: a frame of a 17th subject drops the one heard from least recently,
// which is reported once (foreign), and the message that needed its room then starts its own.
TEST(StreamJoiner, PartialFramesAreBoundedByCountAndBytes) {
    const bytes frame = pattern_bytes(2500 * 8, 23);
    const auto f = fragments(OV_SAMPLE_CF32, 4, frame, kSmallRoom);
    Joiner j;
    std::vector<std::string> subj;
    for (size_t i = 0; i <= Joiner::kMaxFrames; ++i)
        subj.push_back("iq.lab.rx" + std::to_string(i) + ".CF32");
    for (size_t i = 0; i < Joiner::kMaxFrames; ++i)
        ASSERT_EQ(j.feed(subj[i], f[0].data(), f[0].size(), kSmallPayload), R::more) << i;
    // rx0 is heard from again, so rx1 is now the least recent.
    ASSERT_EQ(j.feed(subj[0], f[1].data(), f[1].size(), kSmallPayload), R::more);
    const std::string& last = subj[Joiner::kMaxFrames];
    EXPECT_EQ(j.feed(last, f[0].data(), f[0].size(), kSmallPayload), R::foreign);
    EXPECT_FALSE(j.active(subj[1]));
    EXPECT_EQ(j.frames(), Joiner::kMaxFrames - 1);
    EXPECT_EQ(j.feed(last, f[0].data(), f[0].size(), kSmallPayload), R::more);
    EXPECT_EQ(j.frames(), Joiner::kMaxFrames);
    // A message that starts no frame never costs another subject its frame.
    bytes junk = f[0];
    junk[0] = 0;
    EXPECT_EQ(j.feed("iq.lab.junk.CF32", junk.data(), junk.size(), kSmallPayload), R::refused);
    EXPECT_EQ(j.frames(), Joiner::kMaxFrames);
    // rx0 still completes.
    EXPECT_EQ(j.feed(subj[0], f[2].data(), f[2].size(), kSmallPayload), R::complete);
    uint64_t n = 0;
    ov_signal_header_t h;
    uint8_t* buf = j.take(&n, &h);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::memcmp(buf, frame.data(), n), 0);
    std::free(buf);
    j.reset();
    EXPECT_EQ(j.frames(), 0u);

    // Bytes: three frames of 200 MiB claim more than the 512 MiB held at most. Only their first
    // fragments are written, so little of that memory is ever touched.
    const uint64_t total = (200ull << 20) / 8;
    const int64_t payload = 1 << 20;
    const uint64_t room = ov::stream::fragment_room(payload, 8);
    for (int i = 0; i < 3; ++i) {
        ov_signal_header_t fh = header(OV_SAMPLE_CF32, 7, room / 8);
        fh.flags = OV_SIGNAL_FLAG_FRAGMENT;
        fh.frag_count = (total * 8 + room - 1) / room;
        fh.total_samples = total;
        const bytes m = message(fh, pattern_bytes(room, 24).data(), room);
        const std::string s = "iq.big" + std::to_string(i) + ".CF32";
        if (i < 2) {
            EXPECT_EQ(j.feed(s, m.data(), m.size(), payload), R::more) << i;
        } else {
            EXPECT_EQ(j.feed(s, m.data(), m.size(), payload), R::foreign);
            EXPECT_FALSE(j.active("iq.big0.CF32"));
            EXPECT_EQ(j.feed(s, m.data(), m.size(), payload), R::more);
        }
    }
    EXPECT_EQ(j.frames(), 2u);
}

// ---- names every pattern can carry ---------------------------------------------------------------

// One rule for every pattern: a NAME that one of them cannot carry is refused by all six creates,
// and a NAME they take works in each (this server, 2.9, formats JetStream names into acknowledgement
// subjects, keeps streams under their names and reads them from JSON the client writes unescaped).
TEST_F(StreamServer, EveryPatternTakesTheSameNames) {
    const std::string taken[] = {
        "a!#$&'()+,-:;<=?@[]^_`{|}~z",                      // every printable ASCII character taken
        "l\xc3\xa4" "b.rx\xe2\x80\xa2" "1.\xf0\x9f\x93\xa1", // UTF-8 of two, three and four bytes
    };
    const auto s = ramp_cf32(4, 1.0f);
    for (const std::string& name : taken) {
        SCOPED_TRACE(name);
        ov_ctx* pub = ov_pub_create(url(name).c_str(), OV_SAMPLE_CF32);
        ov_ctx* sub = ov_sub_create(url(name).c_str());
        ov_ctx* push = ov_push_create(url(name).c_str(), OV_SAMPLE_CF32);
        ov_ctx* pull = ov_pull_create(url(name).c_str());
        ov_ctx* req = ov_req_create(url(name).c_str());
        ov_ctx* rep = ov_rep_create(url(name).c_str());
        ASSERT_TRUE(pub && sub && push && pull && req && rep);
        for (ov_ctx* c : {sub, pull, req, rep})
            ov_sub_set_timeout(c, 2000);
        Msg m;
        uint64_t size = 0;
        ASSERT_EQ(ov_pub_send_cf32(pub, s.data(), 4, 1.0, 0.0), OV_OK);
        ASSERT_EQ(ov_sub_recv(sub, m.out(), nullptr), OV_OK);
        EXPECT_EQ(m.data(), as_bytes(s));
        ASSERT_EQ(ov_push_send_cf32(push, s.data(), 4, 1.0, 0.0), OV_OK);
        ASSERT_EQ(ov_pull_recv(pull, m.out(), nullptr), OV_OK);
        EXPECT_EQ(m.data(), as_bytes(s));
        EXPECT_EQ(ov_msg_ack(m.m), OV_OK); // the acknowledgement subject holds the consumer's name
        ASSERT_EQ(ov_req_send(req, "q", 1), OV_OK);
        ASSERT_EQ(ov_rep_recv(rep, m.out(), &size), OV_OK);
        ASSERT_EQ(ov_rep_send(rep, "a", 1), OV_OK);
        ASSERT_EQ(ov_req_recv(req, m.out(), &size), OV_OK);
        ov_pub_destroy(pub);
        ov_sub_destroy(sub);
        ov_push_destroy(push);
        ov_pull_destroy(pull);
        ov_req_destroy(req);
        ov_rep_destroy(rep);
    }
    // U+2028: the server's JSON escapes it, and the client reads the stream's name back as other
    // bytes, so a pull context could never find the stream a push context made.
    const std::string refused[] = {"rx%7", "rx%", "%d", "a\"b", "a/b", "a\\b", "a\xff" "b", "a*", "lab.>", "a b",
                                   "a\xe2\x80\xa8" "b"};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        const std::string u = url(name);
        EXPECT_EQ(ov_pub_create(u.c_str(), OV_SAMPLE_CF32), nullptr);
        EXPECT_EQ(ov_sub_create(u.c_str()), nullptr);
        EXPECT_EQ(ov_push_create(u.c_str(), OV_SAMPLE_CF32), nullptr);
        EXPECT_EQ(ov_pull_create(u.c_str()), nullptr);
        EXPECT_EQ(ov_req_create(u.c_str()), nullptr);
        EXPECT_EQ(ov_rep_create(u.c_str()), nullptr);
    }
}

// ---- subscribers -------------------------------------------------------------------------------------

// A subscriber on "lab" hears the fragmented frames of "lab.rx1" and "lab.rx2" interleaved: first in a
// fixed order sent by hand, then from two publishers sending at once. Every frame arrives whole.
TEST_F(StreamSmallPayload, SubscriberOnAParentNameJoinsEachPublishersFrames) {
    ov_ctx* sub = ov_sub_create(url("lab").c_str());
    ASSERT_NE(sub, nullptr);
    ov_sub_set_timeout(sub, 5000);
    Peer peer(url());
    ASSERT_TRUE(peer.ok);
    const bytes a = pattern_bytes(2500 * 8, 31), b = pattern_bytes(2400 * 8, 32);
    const auto fa = fragments(OV_SAMPLE_CF32, 0, a, kSmallRoom), fb = fragments(OV_SAMPLE_CF32, 0, b, kSmallRoom);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer.publish("iq.lab.rx1.CF32", fa[i]));
        ASSERT_TRUE(peer.publish("iq.lab.rx2.CF32", fb[i]));
    }
    ASSERT_TRUE(peer.flush());
    Msg m;
    ASSERT_EQ(ov_sub_recv(sub, m.out(), nullptr), OV_OK);
    EXPECT_EQ(m.data(), a);
    ASSERT_EQ(ov_sub_recv(sub, m.out(), nullptr), OV_OK);
    EXPECT_EQ(m.data(), b);

    constexpr int kFrames = 150;
    auto publisher = [&](const char* name, float base, int* rc) {
        ov_ctx* pub = ov_pub_create(url(name).c_str(), OV_SAMPLE_CF32);
        *rc = pub ? OV_OK : OV_ERR_INIT;
        for (int k = 0; k < kFrames && *rc == OV_OK; ++k)
            *rc = ov_pub_send_cf32(pub, ramp_cf32(2500, base + k).data(), 2500, 1.0, base);
        if (pub && ov_pub_flush(pub, 5000) != OV_OK)
            *rc = OV_ERR_SEND;
        ov_pub_destroy(pub);
    };
    int rc1 = 0, rc2 = 0;
    std::thread t1(publisher, "lab.rx1", 0.0f, &rc1), t2(publisher, "lab.rx2", 100000.0f, &rc2);
    int got[2] = {0, 0}, bad = 0;
    for (int i = 0; i < 2 * kFrames; ++i) {
        ov_signal_header_t h;
        if (ov_sub_recv(sub, m.out(), &h) != OV_OK) {
            ++bad;
            continue;
        }
        const auto* x = static_cast<const ov_cf32*>(ov_msg_data(m.m));
        const bool ok = ov_msg_num_samples(m.m) == 2500 && m.data() == as_bytes(ramp_cf32(2500, x[0].re));
        bad += !ok;
        ++got[h.center_freq > 0];
    }
    t1.join();
    t2.join();
    EXPECT_EQ(rc1, OV_OK);
    EXPECT_EQ(rc2, OV_OK);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(got[0], kFrames);
    EXPECT_EQ(got[1], kFrames);
    ov_sub_destroy(sub);
}

// A polling subscriber (time-out 0) keeps the frame it is joining across its time-outs: the fragments
// come one at a time with polls between them, and the frame arrives whole. A mismatch still drops it.
TEST_F(StreamSmallPayload, PollingSubscriberKeepsAPartialFrameAcrossTimeOuts) {
    ov_ctx* sub = ov_sub_create(url("poll").c_str());
    ASSERT_NE(sub, nullptr);
    ov_sub_set_timeout(sub, 0);
    Peer peer(url());
    ASSERT_TRUE(peer.ok);
    const bytes frame = pattern_bytes(5000 * 8, 33); // 5 fragments
    const auto f = fragments(OV_SAMPLE_CF32, 3, frame, kSmallRoom);
    ASSERT_EQ(f.size(), 5u);
    Msg m;
    auto poll = [&](int tries) {
        int rc = OV_ERR_TIMEOUT;
        for (int i = 0; i < tries && rc == OV_ERR_TIMEOUT; ++i)
            rc = ov_sub_recv(sub, m.out(), nullptr);
        return rc;
    };
    for (size_t i = 0; i < f.size(); ++i) {
        ASSERT_TRUE(peer.publish("iq.poll.CF32", f[i]) && peer.flush());
        if (i + 1 < f.size()) {
            // Polls until the fragment has been taken (then nothing waits: more polls time out).
            ASSERT_EQ(poll(3), OV_ERR_TIMEOUT) << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ASSERT_EQ(poll(3), OV_ERR_TIMEOUT) << i;
        }
    }
    ASSERT_EQ(poll(2000), OV_OK);
    EXPECT_EQ(m.data(), frame);

    // A fragment of another frame still costs the partial frame (-4) and then starts its own.
    const auto broken = fragments(OV_SAMPLE_CF32, 5, frame, kSmallRoom);
    const auto next = fragments(OV_SAMPLE_CF32, 4, frame, kSmallRoom);
    ASSERT_TRUE(peer.publish("iq.poll.CF32", broken[0]) && peer.flush());
    EXPECT_EQ(poll(50), OV_ERR_TIMEOUT);
    for (const auto& x : next)
        ASSERT_TRUE(peer.publish("iq.poll.CF32", x));
    ASSERT_TRUE(peer.flush());
    EXPECT_EQ(poll(2000), OV_ERR_INVALID);
    ov_signal_header_t h;
    int rc = OV_ERR_TIMEOUT;
    for (int i = 0; i < 2000 && rc == OV_ERR_TIMEOUT; ++i)
        rc = ov_sub_recv(sub, m.out(), &h);
    ASSERT_EQ(rc, OV_OK);
    EXPECT_EQ(h.seq, 4u);
    EXPECT_EQ(m.data(), frame);
    ov_sub_destroy(sub);
}

} // namespace

namespace {

// ---- outages -----------------------------------------------------------------------------------------

// Waits up to `ms` for done() to hold, polling every 10 ms.
template <class F>
bool within(int ms, F done) {
    const auto until = clk::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (clk::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

double seconds_since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// A partition: the server is stopped (SIGSTOP), the connection stays up and nothing is answered.
// The requester's time-out bounds the whole send, the flush that hands the request over included,
// and so does the responder's; both go on once the server runs again.
TEST(StreamFault, RequestAndReplyUnderAPartitionReturnWithinTheirTimeOut) {
    ovtest::NatsServer srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    ov_ctx* req = ov_req_create(srv.url("part").c_str());
    ov_ctx* rep = ov_rep_create(srv.url("part").c_str());
    ASSERT_TRUE(req && rep);
    ov_req_set_timeout(req, 700);
    ov_rep_set_timeout(rep, 2000);
    Msg m;
    uint64_t size = 0;
    ASSERT_EQ(ov_req_send(req, "q0", 2), OV_OK);
    ASSERT_EQ(ov_rep_recv(rep, m.out(), &size), OV_OK);
    ov_rep_set_timeout(rep, 500);

    srv.freeze();
    auto t0 = clk::now();
    EXPECT_EQ(ov_req_send(req, "q1", 2), OV_ERR_SEND);
    EXPECT_GE(seconds_since(t0), 0.6);
    EXPECT_LT(seconds_since(t0), 2.0);
    t0 = clk::now();
    EXPECT_EQ(ov_rep_send(rep, "a0", 2), OV_ERR_SEND);
    EXPECT_LT(seconds_since(t0), 2.0);
    t0 = clk::now();
    EXPECT_EQ(ov_req_recv(req, m.out(), &size), OV_ERR_TIMEOUT);
    EXPECT_LT(seconds_since(t0), 2.0);
    srv.thaw();

    // The request and answer held up by the partition arrive late, and are no answer to what the
    // requester asks next.
    ov_req_set_timeout(req, 3000);
    ov_rep_set_timeout(rep, 3000);
    ASSERT_EQ(ov_rep_recv(rep, m.out(), &size), OV_OK); // q1, late
    ASSERT_EQ(ov_req_send(req, "q2", 2), OV_OK);
    ASSERT_EQ(ov_rep_recv(rep, m.out(), &size), OV_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(ov_msg_data(m.m)), size), "q2");
    ASSERT_EQ(ov_rep_send(rep, "a2", 2), OV_OK);
    ASSERT_EQ(ov_req_recv(req, m.out(), &size), OV_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(ov_msg_data(m.m)), size), "a2");
    ov_req_destroy(req);
    ov_rep_destroy(rep);
}

// A server that comes back on an empty store has neither the work stream nor the durable consumer.
// The push context that was there creates the stream again on its next push, and a consumer already
// waiting (for ever) binds its consumer anew and receives within about a second of the stream's
// return (2 s allowed), also when it found the stream missing first (the push comes 2.5 s after the
// server): while its consumer is missing it asks every second.
TEST(StreamFault, WorkQueueComesBackAfterTheServerLosesItsStore) {
    ovtest::NatsServer srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    ov_ctx* push = ov_push_create(srv.url("store").c_str(), OV_SAMPLE_CF32);
    ov_ctx* pull = ov_pull_create(srv.url("store").c_str());
    ASSERT_TRUE(push && pull);
    const auto s = ramp_cf32(16, 1.0f);
    ASSERT_EQ(ov_push_send_cf32(push, s.data(), s.size(), 1.0, 0.0), OV_OK);
    Msg first;
    ov_pull_set_timeout(pull, 2000);
    ASSERT_EQ(ov_pull_recv(pull, first.out(), nullptr), OV_OK);
    ASSERT_EQ(ov_msg_ack(first.m), OV_OK);

    struct Rx {
        std::atomic<bool> done{false};
        int rc = -100;
        double center = -1;
        clk::time_point at{};
    };
    auto rx = std::make_shared<Rx>();
    ov_pull_set_timeout(pull, -1);
    std::thread consumer([rx, pull] {
        ov_msg* m = nullptr;
        ov_signal_header_t h;
        rx->rc = ov_pull_recv(pull, &m, &h);
        if (rx->rc == OV_OK) {
            rx->center = h.center_freq;
            ov_msg_ack(m);
        }
        ov_msg_free(m);
        rx->at = clk::now();
        rx->done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the consumer is waiting
    ASSERT_TRUE(srv.restart_empty()) << srv.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // the consumer asks, and finds nothing
    EXPECT_FALSE(rx->done.load());
    // The first push after the reconnect creates the stream again.
    int rc = OV_ERR_SEND;
    ASSERT_TRUE(within(10000, [&] { return (rc = ov_push_send_cf32(push, s.data(), s.size(), 1.0, 7.0)) == OV_OK; }))
        << rc;
    const auto pushed = clk::now();
    if (!within(6000, [&] { return rx->done.load(); })) {
        ADD_FAILURE() << "the waiting consumer did not come back";
        consumer.detach(); // still inside ov_pull_recv: its context is left to it
        ov_push_destroy(push);
        return;
    }
    consumer.join();
    EXPECT_EQ(rx->rc, OV_OK);
    EXPECT_EQ(rx->center, 7.0);
    EXPECT_LT(std::chrono::duration<double>(rx->at - pushed).count(), 2.0);

    // Both are JetStream's own again, with their settings.
    Peer peer(srv.url());
    ASSERT_TRUE(peer.ok);
    jsCtx* js = nullptr;
    ASSERT_EQ(natsConnection_JetStream(&js, peer.nc, nullptr), NATS_OK);
    jsConsumerInfo* ci = nullptr;
    ASSERT_EQ(js_GetConsumerInfo(&ci, js, "OV_WORK_store", "OV_PULL_store", nullptr, nullptr), NATS_OK);
    EXPECT_EQ(ci->Config->AckPolicy, js_AckExplicit);
    EXPECT_EQ(ci->Config->AckWait, 5000000000LL);
    EXPECT_EQ(ci->Config->MaxAckPending, 1000);
    jsConsumerInfo_Destroy(ci);
    jsCtx_Destroy(js);
    ov_pull_destroy(pull);
    ov_push_destroy(push);
}

// A server that comes back with a smaller maximum payload refuses what the publisher's client kept
// through the outage: it takes the kept messages in order, closes the connection at the first one
// above its limit and drops the rest. Those frames count as lost (the flush says so once), and the
// publisher goes on, fragmenting at the new limit. With few frames kept the client gives the
// connection up for good (the context connects again); with many it reconnects by itself.
class StreamRefusedAfterReconnect : public ::testing::TestWithParam<int> {};

TEST_P(StreamRefusedAfterReconnect, KeptFramesCountAsLost) {
    const int kept = GetParam();
    ovtest::NatsServer srv;
    ASSERT_TRUE(srv.ok()) << srv.error();
    ov_ctx* pub = ov_pub_create(srv.url("shrink").c_str(), OV_SAMPLE_CF32);
    ASSERT_NE(pub, nullptr);
    const auto x = ramp_cf32(4096, 0.0f); // 32 KiB: one message at 1 MiB
    ASSERT_EQ(ov_pub_send_cf32(pub, x.data(), x.size(), 1.0, 0.0), OV_OK);
    ASSERT_EQ(ov_pub_flush(pub, 2000), OV_OK);
    srv.kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the client has seen it go
    for (int k = 0; k < kept; ++k)
        ASSERT_EQ(ov_pub_send_cf32(pub, x.data(), x.size(), 1.0, 1.0), OV_OK) << k;
    EXPECT_EQ(ov::stream::pub_kept(pub), static_cast<uint64_t>(kept));
    ASSERT_TRUE(srv.restart_with_max_payload(kSmallPayload)) << srv.error();
    ov_ctx* sub = ov_sub_create(srv.url("shrink").c_str());
    ASSERT_NE(sub, nullptr);
    ov_sub_set_timeout(sub, 300);
    // Flushes find the loss and report it once; then the publisher is back.
    std::vector<int> results;
    ASSERT_TRUE(within(10000, [&] {
        results.push_back(ov_pub_flush(pub, 200));
        return ov::stream::pub_lost(pub) > 0 && results.back() == OV_OK;
    })) << ov::stream::pub_lost(pub) << " lost; flushes gave " << testing::PrintToString(results);
    EXPECT_EQ(ov::stream::pub_lost(pub), static_cast<uint64_t>(kept));
    EXPECT_EQ(ov::stream::pub_lost_samples(pub), static_cast<uint64_t>(kept) * x.size());
    EXPECT_EQ(ov::stream::pub_kept(pub), 0u);
    EXPECT_EQ(std::count(results.begin(), results.end(), OV_OK), 1) << "reported once";
    // Frames now go out in fragments of the new limit and arrive whole.
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(ov_pub_send_cf32(pub, x.data(), x.size(), 1.0, 10.0 + k), OV_OK);
    EXPECT_EQ(ov_pub_flush(pub, 2000), OV_OK);
    for (int k = 0; k < 3; ++k) {
        Msg m;
        ov_signal_header_t h;
        ASSERT_EQ(ov_sub_recv(sub, m.out(), &h), OV_OK) << k;
        EXPECT_EQ(h.center_freq, 10.0 + k);
        EXPECT_EQ(m.data(), as_bytes(x));
    }
    Msg m;
    EXPECT_EQ(ov_sub_recv(sub, m.out(), nullptr), OV_ERR_TIMEOUT); // none of the refused ones
    EXPECT_EQ(ov::stream::pub_lost(pub), static_cast<uint64_t>(kept));
    const auto t0 = clk::now();
    ov_pub_destroy(pub);
    EXPECT_LT(seconds_since(t0), 5.0);
    ov_sub_destroy(sub);
}

INSTANTIATE_TEST_SUITE_P(Kept, StreamRefusedAfterReconnect, ::testing::Values(10, 200));

} // namespace
