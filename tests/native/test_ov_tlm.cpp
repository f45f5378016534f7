// Telemetry context: registration rules, decimation, the inline and checked
// emits, drops, reads, resize, bounds, statistics and demultiplexing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ov_tlm/ov_tlm_core.h"

namespace {

uint64_t page_records() { return static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / sizeof(ov_tlm_record_t); }

struct Ctx {
    explicit Ctx(uint64_t records = 1024) : p(ov_tlm_create(records)) {}
    ~Ctx() { ov_tlm_destroy(p); }
    ov_tlm* p;
};

// "<stem><i>" without string concatenation (GCC 12 warns spuriously on it).
std::string numbered(const char* stem, int i) {
    char buf[OV_TLM_NAME_MAX];
    std::snprintf(buf, sizeof buf, "%s%d", stem, i);
    return buf;
}

std::vector<ov_tlm_record_t> drain(ov_tlm* t) {
    std::vector<ov_tlm_record_t> out(ov_tlm_avail(t));
    out.resize(ov_tlm_read(t, 0, out.data(), out.size()));
    return out;
}

} // namespace

TEST(Telemetry, CreateRefusesNonPowersOfTwo) {
    const struct { uint64_t req; bool ok; uint64_t cap; } cases[] = {
        {0, false, 0}, {1000, false, 0}, {3, false, 0},
        {1, true, page_records()}, {1024, true, std::max<uint64_t>(1024, page_records())},
        {1u << 20, true, 1u << 20},
    };
    for (const auto& c : cases) {
        ov_tlm* t = ov_tlm_create(c.req);
        EXPECT_EQ(t != nullptr, c.ok) << c.req;
        EXPECT_EQ(ov_tlm_capacity(t), c.cap) << c.req;
        if (t) {
            EXPECT_EQ(ov_tlm_probe_count(t), 0u);
            EXPECT_EQ(t->now, 0u);
            EXPECT_EQ(t->hook, nullptr);
        }
        ov_tlm_destroy(t);
    }
}

TEST(Telemetry, DecimationEmitsEveryDecimThEventStartingWithTheFirst) {
    for (uint32_t decim : {1u, 2u, 4u, 7u, 16u}) {
        Ctx t;
        const int id = ov_tlm_probe(t.p, "sync.e", decim);
        ASSERT_EQ(id, 0);
        std::vector<uint64_t> want;
        for (uint64_t ev = 1; ev <= 40; ++ev) {
            ov_tlm_set_now(t.p, ev);
            ov_tlm_emit(t.p, id, 0.25 * static_cast<double>(ev));
            if ((ev - 1) % decim == 0)
                want.push_back(ev);
        }
        const auto recs = drain(t.p);
        ASSERT_EQ(recs.size(), want.size()) << decim;
        for (size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(recs[i].n, want[i]);
            EXPECT_EQ(recs[i].value, static_cast<float>(0.25 * static_cast<double>(want[i])));
            EXPECT_EQ(recs[i].probe, 0);
            EXPECT_EQ(recs[i].flags, 0);
        }
        EXPECT_EQ(ov_tlm_emitted(t.p, id), want.size());
    }
    // The documented case: decim 4, five events give events 1 and 5 (the first event after
    // registration always emits).
    Ctx t;
    const int id = ov_tlm_probe(t.p, "sync.e", 4);
    for (uint64_t ev = 1; ev <= 5; ++ev) {
        ov_tlm_set_now(t.p, ev);
        ov_tlm_emit(t.p, id, 1.0);
    }
    const auto recs = drain(t.p);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].n, 1u);
    EXPECT_EQ(recs[1].n, 5u);
}

TEST(Telemetry, ReRegistrationKeepsIdAndCountAndReprimes) {
    Ctx t;
    ASSERT_EQ(ov_tlm_probe(t.p, "a", 1), 0);
    ASSERT_EQ(ov_tlm_probe(t.p, "b", 3), 1);
    ov_tlm_emit(t.p, 1, 1.0); // emits (primed)
    ov_tlm_emit(t.p, 1, 1.0); // phase 1 of 3
    EXPECT_EQ(ov_tlm_emitted(t.p, 1), 1u);
    EXPECT_EQ(ov_tlm_probe(t.p, "b", 2), 1);
    EXPECT_EQ(t.p->probes[1].decim, 2u);
    ov_tlm_emit(t.p, 1, 1.0); // re-primed: emits at once
    ov_tlm_emit(t.p, 1, 1.0);
    ov_tlm_emit(t.p, 1, 1.0);
    EXPECT_EQ(ov_tlm_emitted(t.p, 1), 3u);
    EXPECT_EQ(ov_tlm_probe_count(t.p), 2u);

    EXPECT_EQ(ov_tlm_set_decim(t.p, "a", 5), 0);
    EXPECT_EQ(t.p->probes[0].decim, 5u);
    EXPECT_EQ(ov_tlm_set_decim(t.p, "a", 0), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_set_decim(t.p, "zz", 2), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_probe_id(t.p, "b"), 1);
    EXPECT_EQ(ov_tlm_probe_id(t.p, "B"), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_probe_id(t.p, nullptr), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_probe_id(nullptr, "b"), OV_ERR_INVALID);
    EXPECT_STREQ(ov_tlm_probe_name(t.p, 1), "b");
    EXPECT_EQ(ov_tlm_probe_name(t.p, 2), nullptr);
    EXPECT_EQ(ov_tlm_probe_id_at(t.p, 1), 1);
    EXPECT_EQ(ov_tlm_probe_id_at(t.p, 2), OV_ERR_INVALID);
}

TEST(Telemetry, RegistrationLimits) {
    Ctx t;
    const std::string n31(31, 'x'), n32(32, 'y');
    EXPECT_EQ(ov_tlm_probe(t.p, n32.c_str(), 1), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_probe(t.p, "p", 0), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_probe(t.p, nullptr, 1), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_probe(nullptr, "p", 1), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_probe(t.p, n31.c_str(), 1), 0);
    for (int i = 1; i < 64; ++i)
        ASSERT_EQ(ov_tlm_probe(t.p, numbered("p", i).c_str(), 1), i);
    EXPECT_EQ(ov_tlm_probe(t.p, "p64", 1), OV_ERR_INVALID) << "a 65th name";
    EXPECT_EQ(ov_tlm_probe(t.p, "p7", 9), 7) << "an existing name is still retuned";
    EXPECT_EQ(ov_tlm_probe_count(t.p), 64u);
}

TEST(Telemetry, AttachmentNamesAndRefusals) {
    const struct { const char* prefix; const char* suffix; const char* name; } cases[] = {
        {"agc", "gain_db", "agc.gain_db"},
        {"a_rather_long_prefix_for_x", "error", "a_rather_long_prefix_for_x.erro"}, // cut to 31
        {"0123456789012345678901234567890123", "e", "0123456789012345678901234567890"},
        // A two-byte character straddling the cut is dropped whole.
        {"abcdefghijklmnopqrstuvwxyz0123", "\xc3\xa9", "abcdefghijklmnopqrstuvwxyz0123."},
        {"abcdefghijklmnopqrstuvwxyz01", "\xc3\xa9", "abcdefghijklmnopqrstuvwxyz01.\xc3\xa9"},
    };
    for (const auto& c : cases) {
        char name[OV_TLM_NAME_MAX];
        ov::tlm_probe_name(name, c.prefix, c.suffix);
        EXPECT_STREQ(name, c.name);
    }

    Ctx t;
    const char* const sfx[] = {"e", "lock"};
    int ids[2] = {-9, -9};
    EXPECT_EQ(ov::tlm_attach(t.p, nullptr, "sync", sfx, 2, 2, ids), 0);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 1);
    EXPECT_STREQ(ov_tlm_probe_name(t.p, 1), "sync.lock");
    for (int i = 2; i < 63; ++i)
        ov_tlm_probe(t.p, numbered("f", i).c_str(), 1);
    int ids2[2] = {-9, -9};
    EXPECT_EQ(ov::tlm_attach(t.p, "rx", "sync", sfx, 2, 1, ids2), OV_ERR_INVALID);
    EXPECT_EQ(ids2[0], -9) << "a refused attachment stores no id";
    EXPECT_EQ(ov_tlm_probe_id(t.p, "rx.e"), 63) << "probes already registered stay";
}

TEST(Telemetry, CheckedAndInlineEmitBounds) {
    Ctx t;
    ASSERT_EQ(ov_tlm_probe(t.p, "a", 1), 0);
    EXPECT_EQ(ov_tlm_emit_checked(t.p, 1, 2.0), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_emit_checked(t.p, -1, 2.0), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_emit_checked(nullptr, 0, 2.0), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_avail(t.p), 0u);
    ov_tlm_emit(t.p, 1, 2.0);  // unregistered slot below 64: written
    ov_tlm_emit(t.p, 64, 2.0); // beyond the table: ignored
    ov_tlm_emit(t.p, -1, 2.0);
    ov_tlm_emit(nullptr, 0, 2.0);
    EXPECT_EQ(ov_tlm_emit_checked(t.p, 0, 1e300), 0); // narrowed to float
    const auto recs = drain(t.p);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].probe, 1);
    EXPECT_EQ(recs[1].probe, 0);
    EXPECT_EQ(recs[1].value, static_cast<float>(1e300));
}

TEST(Telemetry, FullRingDropsAndDoesNotCountEmitted) {
    ov_tlm* t = ov_tlm_create(1);
    ASSERT_NE(t, nullptr);
    const uint64_t cap = ov_tlm_capacity(t);
    ASSERT_EQ(ov_tlm_probe(t, "p", 1), 0);
    for (uint64_t i = 0; i < cap + 1; ++i)
        ov_tlm_emit(t, 0, 1.0);
    EXPECT_EQ(ov_tlm_dropped(t), 1u);
    EXPECT_EQ(ov_tlm_emitted(t, 0), cap);
    EXPECT_EQ(ov_tlm_emit_checked(t, 0, 1.0), 0) << "a drop is not an error";
    const ov_tlm_stats_t s = ov_tlm_stats(t);
    EXPECT_EQ(s.dropped, 2u);
    EXPECT_EQ(s.emitted, cap);
    EXPECT_EQ(s.capacity, cap);
    EXPECT_EQ(s.probes, 1u);
    const ov_tlm_stats_t z = ov_tlm_stats(nullptr);
    EXPECT_EQ(z.dropped + z.emitted + z.capacity + z.probes, 0u);
    ov_tlm_destroy(t);
}

TEST(Telemetry, ReadResizeAndBound) {
    Ctx t(1);
    ASSERT_EQ(ov_tlm_probe(t.p, "a", 1), 0);
    for (uint64_t i = 0; i < 25; ++i) {
        ov_tlm_set_now(t.p, i);
        ov_tlm_emit(t.p, 0, 0.0);
    }
    ov_tlm_record_t out[10];
    EXPECT_EQ(ov_tlm_read(t.p, 0, out, 10), 10u);
    EXPECT_EQ(ov_tlm_avail(t.p), 15u);
    EXPECT_EQ(ov_tlm_read_max_out(t.p), 15u);
    EXPECT_EQ(ov_tlm_read(t.p, 0, nullptr, 10), 0u);
    EXPECT_EQ(ov_tlm_read(nullptr, 0, out, 10), 0u);

    // Fill to a drop, then grow: the drop count is kept, unread records move.
    const uint64_t cap = ov_tlm_capacity(t.p);
    for (uint64_t i = 25; i < cap + 13; ++i) {
        ov_tlm_set_now(t.p, i);
        ov_tlm_emit(t.p, 0, 0.0);
    }
    EXPECT_EQ(ov_tlm_dropped(t.p), 3u);
    EXPECT_EQ(ov_tlm_resize(t.p, cap), 0);
    EXPECT_EQ(ov_tlm_resize(t.p, 3), 0);
    EXPECT_EQ(ov_tlm_capacity(t.p), cap) << "never shrinks";
    EXPECT_EQ(ov_tlm_resize(t.p, 4 * cap - 5), 0);
    EXPECT_EQ(ov_tlm_capacity(t.p), 4 * cap);
    EXPECT_EQ(ov_tlm_dropped(t.p), 3u);
    EXPECT_EQ(ov_tlm_emitted(t.p, 0), cap + 10);
    const auto recs = drain(t.p);
    ASSERT_EQ(recs.size(), cap);
    for (uint64_t i = 0; i < cap; ++i)
        ASSERT_EQ(recs[i].n, 10 + i);
    EXPECT_EQ(ov_tlm_resize(t.p, 1ull << 63 | 1), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_capacity(t.p), 4 * cap);
    EXPECT_EQ(ov_tlm_resize(nullptr, 8), OV_ERR_INVALID);
    if (page_records() <= 1024) {
        Ctx u(1);
        EXPECT_EQ(ov_tlm_resize(u.p, 1000), 0);
        EXPECT_EQ(ov_tlm_capacity(u.p), 1024u);
    }

    Ctx b;
    EXPECT_EQ(ov_tlm_block_bound(b.p, 4096), 0u) << "no probes";
    for (const char* n : {"x", "y", "z"})
        ov_tlm_probe(b.p, n, 1);
    EXPECT_EQ(ov_tlm_block_bound(b.p, 4096), 12288u);
    EXPECT_EQ(ov_tlm_block_bound(b.p, 0), 0u);
    EXPECT_EQ(ov_tlm_block_bound(b.p, 1ull << 63), UINT64_MAX);
    EXPECT_EQ(ov_tlm_block_bound(nullptr, 4096), 0u);
}

TEST(Telemetry, SetNowRunsTheHookBeforeStoringTheIndex) {
    Ctx t;
    struct Seen { ov_tlm* ctx; std::vector<uint64_t> nows; } seen{t.p, {}};
    t.p->hook_ctx = &seen;
    t.p->hook = [](void* p) {
        auto* s = static_cast<Seen*>(p);
        s->nows.push_back(s->ctx->now);
        return -2; // ignored
    };
    ov_tlm_set_now(t.p, 10);
    ov_tlm_set_now(t.p, 20);
    EXPECT_EQ(seen.nows, (std::vector<uint64_t>{0, 10}));
    EXPECT_EQ(t.p->now, 20u);
    ov_tlm_set_now(nullptr, 5);
}

TEST(Telemetry, Demultiplexing) {
    const ov_tlm_record_t recs[] = {
        {1, 1.5f, 0, 0}, {2, 2.5f, 2, 0}, {3, 3.5f, 0, 0}, {4, 4.5f, 1, 0},
        {5, 5.5f, 0, 0}, {6, 6.5f, 70, 0}, {7, 7.5f, 2, 0},
    };
    uint64_t counts[3] = {9, 9, 9};
    ov_tlm_demux_counts(recs, 7, counts, 2);
    EXPECT_EQ(counts[0], 3u);
    EXPECT_EQ(counts[1], 1u);
    EXPECT_EQ(counts[2], 9u) << "only n_counts entries are touched";
    ov_tlm_demux_counts(recs, 7, nullptr, 2);

    float v0[2] = {}, v2[5] = {};
    uint64_t i0[2] = {}, i1[5] = {};
    float* values[3] = {v0, nullptr, v2};
    uint64_t* indices[3] = {i0, i1, nullptr};
    const uint64_t caps[3] = {2, 5, 5};
    ov_tlm_demux(recs, 7, values, indices, caps, 3);
    EXPECT_EQ(v0[0], 1.5f);
    EXPECT_EQ(v0[1], 3.5f) << "probe 0 stops at its cap";
    EXPECT_EQ(i0[1], 3u);
    EXPECT_EQ(i1[0], 4u);
    EXPECT_EQ(v2[0], 2.5f);
    EXPECT_EQ(v2[1], 7.5f);
    ov_tlm_demux(recs, 7, values, indices, nullptr, 3); // no caps: nothing
}

TEST(Telemetry, ConcurrentReaderSeesOrderedRecordsAndEveryLossCounted) {
    Ctx t(1);
    ASSERT_EQ(ov_tlm_probe(t.p, "p", 1), 0);
    constexpr uint64_t kTotal = 1000000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (uint64_t i = 0; i < kTotal; ++i) {
            ov_tlm_set_now(t.p, i);
            ov_tlm_emit(t.p, 0, static_cast<double>(i & 0xFFFF));
        }
        done = true;
    });
    std::vector<ov_tlm_record_t> buf(100);
    uint64_t got = 0;
    bool ordered = true, first = true;
    uint64_t last = 0;
    for (bool finished = false; !finished;) {
        finished = done.load();
        for (uint64_t m; (m = ov_tlm_read(t.p, 0, buf.data(), buf.size())) != 0;) {
            for (uint64_t k = 0; k < m; ++k) {
                ordered &= (first || buf[k].n > last) && buf[k].value == static_cast<float>(buf[k].n & 0xFFFF);
                first = false;
                last = buf[k].n;
            }
            got += m;
        }
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(got, ov_tlm_emitted(t.p, 0));
    EXPECT_GT(got, 0u);
    EXPECT_EQ(got + ov_tlm_dropped(t.p), kTotal);
}
