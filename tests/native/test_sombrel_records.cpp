// Scene records: the full-band SNR rule, the engine SNR of a source, the
// shared noise floor, deep copies, and the reproducible draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "wfm_draw.h"
#include "wfm_resolve.h"

namespace {

wfm_source_t source(int32_t type, double snr, double level = 0.0, int32_t mode = 0, int32_t sps = 1) {
    wfm_source_t s;
    std::memset(&s, 0, sizeof s);
    s.type = type;
    s.snr = snr;
    s.level = level;
    s.snr_mode = mode;
    s.sps = sps;
    return s;
}

// SplitMix64 reference (the public-domain next() from state k).
uint64_t splitmix64(uint64_t k) {
    uint64_t z = k + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

TEST(SombrelDraws, Vectors) {
    EXPECT_EQ(splitmix64(0), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(splitmix64(1234567), 6457827717110365317ull);
    struct {
        uint32_t seed, loop;
        uint64_t inst, seg, src;
        double lo, hi, expect;
    } ranges[] = {
        {1, 0, 0, 0, 0, 0, 1, 0.9236296382695208},
        {1, 0, 1, 0, 0, 0, 1, 0.3396377244768184},
        {1, 0, 0, 0, 1, 0, 1, 0.30035838956440597},
        {1, 1, 0, 0, 0, 0, 1, 0.5161853788411014},
        {42, 0, 0, 0, 0, 9000, 14000, 9513.292660825557},
    };
    for (const auto& c : ranges)
        EXPECT_EQ(wfm_draw_range(c.seed, c.loop, c.inst, c.seg, c.src, 1, c.lo, c.hi), c.expect);
    struct {
        uint32_t seed, loop;
        uint64_t inst, seg;
        uint32_t field;
        uint64_t lo, hi, expect;
    } samples[] = {
        {1, 0, 0, 0, 16, 1000, 2000, 1303}, {1, 0, 1, 0, 16, 1000, 2000, 1901},
        {1, 0, 0, 0, 32, 0, 100, 39},       {7, 3, 2, 1, 64, 0, 100, 12},
        {5, 0, 0, 0, 16, 500, 500, 500},
        // Bounds that round to 2^64 as doubles saturate instead of overflowing.
        {5, 0, 0, 0, 16, UINT64_MAX, UINT64_MAX, UINT64_MAX},
    };
    for (const auto& c : samples)
        EXPECT_EQ(wfm_draw_samples(c.seed, c.loop, c.inst, c.seg, c.field, c.lo, c.hi), c.expect);
    // Draws differ by segment, stay put across calls, and reversed bounds draw in (hi, lo].
    EXPECT_NE(wfm_draw_range(9, 0, 0, 0, 0, 1, 0, 1), wfm_draw_range(9, 0, 0, 1, 0, 1, 0, 1));
    EXPECT_EQ(wfm_draw_range(9, 0, 0, 0, 0, 1, 0, 1), wfm_draw_range(9, 0, 0, 0, 0, 1, 0, 1));
    const double rev = wfm_draw_range(1, 0, 0, 0, 0, 1, 14000, 9000);
    EXPECT_GT(rev, 9000);
    EXPECT_LE(rev, 14000);
}

TEST(SombrelSnr, FullBandRule) {
    using namespace wfm_src;
    struct {
        int32_t mode, type, sps;
        uint64_t code;
        double spsd, snr, expect;
    } cases[] = {
        {snr_esno, bpsk, 4, 0, 0, 10, 3.979400086720376},
        {snr_ebno, qpsk, 4, 0, 0, 10, 6.989700043360188},
        {snr_auto, tone, 4, 0, 0, 10, 10},
        {snr_auto, bpsk, 4, 0, 0, 10, 3.979400086720376},
        {snr_fs, qpsk, 8, 0, 0, 10, 10},
        {snr_ebno, bits, 4, 0, 0, 10, 3.979400086720376},
        {7, bpsk, 4, 0, 0, 10, 10},
        // dsss: samples per data symbol, else sps x code length, else sps.
        {snr_esno, dsss, 4, 0, 1000, 20, -10},
        {snr_esno, dsss, 2, 5, 0, 20, 10},
        {snr_auto, dsss, 0, 0, 0, 20, 20},
        {snr_esno, bpsk, -3, 0, 0, 10, 10},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(wfm_snr_over_fs(c.mode, c.type, c.sps, c.code, c.spsd, c.snr), c.expect, 1e-12)
            << c.mode << " " << c.type;

    // Only dsss below 100 dB is converted here, and then handed on in mode fs.
    wfm_source_t s = source(dsss, 20, 0, snr_esno, 4);
    s.symbol_rate = 1000;
    int32_t mode = -1;
    EXPECT_NEAR(wfm_source_create_snr(&s, &mode, 1e6, 20), -10, 1e-12);
    EXPECT_EQ(mode, snr_fs);
    EXPECT_EQ(wfm_source_create_snr(&s, &mode, 1e6, 100), 100);
    EXPECT_EQ(mode, snr_esno);
    s = source(bpsk, 10, 0, snr_ebno, 4);
    EXPECT_EQ(wfm_source_create_snr(&s, &mode, 1e6, 10), 10);
    EXPECT_EQ(mode, snr_ebno);
}

struct Segment {
    wfm_segment_t seg{};
    explicit Segment(std::initializer_list<wfm_source_t> src) {
        seg.n_sources = src.size();
        seg.sources = static_cast<wfm_source_t*>(std::calloc(src.size(), sizeof(wfm_source_t)));
        std::copy(src.begin(), src.end(), seg.sources);
        seg.fs = 1e6;
    }
    ~Segment() { wfm_segment_release(&seg); }
};

TEST(SombrelSnr, SharedNoiseFloor) {
    using namespace wfm_src;
    {
        // Two tones: the first is the reference; a noise source at its floor is appended.
        wfm_source_t a = source(tone, 20), b = source(tone, 10);
        a.seed = 77;
        a.rangemask = WFM_RANGE_FREQ;
        a.freq_hi = 0.2;
        Segment s({a, b});
        EXPECT_EQ(wfm_resolve_per_instance(&s.seg), 0);
        ASSERT_EQ(wfm_resolve_noise(&s.seg, 1), 0);
        ASSERT_EQ(s.seg.n_sources, 3u);
        EXPECT_EQ(s.seg.sources[0].level, 0);
        EXPECT_EQ(s.seg.sources[1].level, -10);
        EXPECT_EQ(s.seg.sources[0].snr, 100);
        EXPECT_EQ(s.seg.sources[1].snr, 100);
        EXPECT_EQ(s.seg.sources[0].rangemask, WFM_RANGE_FREQ);
        EXPECT_EQ(s.seg.sources[1].rangemask, 0u);
        const wfm_source_t& n = s.seg.sources[2];
        EXPECT_EQ(n.type, noise);
        EXPECT_EQ(n.seed, 77u);
        EXPECT_EQ(n.level, -20);
        EXPECT_EQ(n.snr, 0);
        EXPECT_EQ(n.bits, nullptr);
    }
    {
        // A floor that changes per instance (a ranged SNR on a source that
        // takes it, a ranged level on the source that sets it) is left as
        // given, range bits and all: the composer draws and resolves it.
        wfm_source_t ranged_snr = source(tone, 10), ranged_level = source(tone, 20, -3), noise_level = source(noise, 0);
        ranged_snr.rangemask = WFM_RANGE_SNR;
        ranged_snr.snr_hi = 30;
        ranged_level.rangemask = WFM_RANGE_LEVEL;
        ranged_level.level_hi = 0;
        noise_level.rangemask = WFM_RANGE_LEVEL;
        noise_level.level = -40;
        noise_level.level_hi = -20;
        const std::initializer_list<wfm_source_t> sums[] = {
            {source(tone, 20), ranged_snr}, {ranged_snr, source(tone, 20)}, {ranged_level, source(tone, 10)},
            {noise_level, source(tone, 10)}, {source(noise, 0, -30), ranged_snr}};
        for (const auto& sources : sums) {
            Segment s(sources);
            EXPECT_EQ(wfm_resolve_per_instance(&s.seg), 1);
            ASSERT_EQ(wfm_resolve_noise(&s.seg, 1), 0);
            ASSERT_EQ(s.seg.n_sources, sources.size());
            EXPECT_EQ(std::memcmp(s.seg.sources, sources.begin(), sources.size() * sizeof(wfm_source_t)), 0);
        }
        // Ranged fields that set nothing keep the sum resolved once.
        wfm_source_t clean = source(tone, 100), freq = source(tone, 10);
        clean.rangemask = WFM_RANGE_LEVEL | WFM_RANGE_SNR;
        clean.level_hi = -6;
        clean.snr_hi = 120;
        freq.rangemask = WFM_RANGE_FREQ;
        Segment s({source(tone, 20), clean, freq});
        EXPECT_EQ(wfm_resolve_per_instance(&s.seg), 0);
        noise_level.rangemask = WFM_RANGE_LEVEL;
        Segment quiet({noise_level, clean});  // no source takes the floor
        EXPECT_EQ(wfm_resolve_per_instance(&quiet.seg), 0);
    }
    {
        // A level that the sum replaces, ranged or not, is refused.
        wfm_source_t b = source(tone, 10);
        b.rangemask = WFM_RANGE_LEVEL;
        b.level_hi = 6;
        Segment s({source(tone, 20), b});
        EXPECT_EQ(wfm_resolve_noise_conflict(&s.seg), 1u);
        EXPECT_EQ(wfm_resolve_per_instance(&s.seg), 0);
        EXPECT_EQ(wfm_resolve_noise(&s.seg, 1), -1);
    }
    {
        // A ranged SNR that draws on both sides of 100 would switch a source
        // between taking (or setting) the floor and playing at its own level
        // from one instance to the next: refused, in either order of its
        // bounds. Ranges wholly below 100, or wholly from 100 on, are taken.
        auto ranged = [](double lo, double hi) {
            wfm_source_t t = source(tone, lo);
            t.rangemask = WFM_RANGE_SNR;
            t.snr_hi = hi;
            return t;
        };
        const double refused[][2] = {{50, 150}, {150, 50}, {100, 50}, {99, 101}};
        for (const auto& r : refused)
            for (int at : {0, 1}) {
                Segment s(at == 0 ? std::initializer_list<wfm_source_t>{ranged(r[0], r[1]), source(tone, 10)}
                                  : std::initializer_list<wfm_source_t>{source(tone, 20), ranged(r[0], r[1])});
                EXPECT_EQ(wfm_resolve_snr_straddle(&s.seg), uint64_t(at)) << r[0] << " " << r[1];
                EXPECT_EQ(wfm_resolve_per_instance(&s.seg), 0);
                EXPECT_EQ(wfm_resolve_noise(&s.seg, 1), -1);
                EXPECT_EQ(s.seg.n_sources, 2u);
            }
        const double taken[][2] = {{50, 100}, {100, 150}, {150, 100}, {10, 30}};
        for (const auto& r : taken) {
            Segment s({source(tone, 20), ranged(r[0], r[1])});
            EXPECT_EQ(wfm_resolve_snr_straddle(&s.seg), 2u);
            EXPECT_EQ(wfm_resolve_noise(&s.seg, 1), 0);
        }
        // A noise source's SNR sets nothing; one source alone draws as it likes.
        wfm_source_t n = ranged(50, 150);
        n.type = noise;
        Segment with_noise({n, source(tone, 10)}), alone({ranged(50, 150)});
        EXPECT_EQ(wfm_resolve_snr_straddle(&with_noise.seg), 2u);
        EXPECT_EQ(wfm_resolve_noise(&with_noise.seg, 1), 0);
        EXPECT_EQ(wfm_resolve_snr_straddle(&alone.seg), 1u);
        EXPECT_EQ(wfm_resolve_noise(&alone.seg, 1), 0);
    }
    {
        // Every source plays its SNR in its own mode against the floor: QPSK
        // at Es/N0 12 dB and 4 samples per symbol sits 12 - 6.02 dB above it,
        // at Eb/N0 12 dB 3.01 dB higher; continuous DSSS at 1000 data symbols
        // per second of 1e6 samples at Es/N0 20 dB 30 dB lower; a tone in auto
        // mode at its plain ratio.
        wfm_source_t dsss = source(wfm_src::dsss, 20, 0, snr_esno, 4);
        dsss.symbol_rate = 1000;
        Segment s({source(tone, 20), source(qpsk, 12, 0, snr_esno, 4), source(qpsk, 12, 0, snr_ebno, 4), dsss,
                   source(tone, 5, 0, snr_auto, 4)});
        ASSERT_EQ(wfm_resolve_noise(&s.seg, 1), 0);
        ASSERT_EQ(s.seg.n_sources, 6u);
        EXPECT_NEAR(s.seg.sources[1].level, -20 + 12 - 6.020599913279624, 1e-12);
        EXPECT_NEAR(s.seg.sources[2].level, -20 + 12 + 3.010299956639812 - 6.020599913279624, 1e-12);
        EXPECT_NEAR(s.seg.sources[3].level, -20 + 20 - 30, 1e-12);
        EXPECT_EQ(s.seg.sources[4].level, -15);
        EXPECT_EQ(wfm_sum_level(&s.seg.sources[1], 1e6, -20, 12), s.seg.sources[1].level);
    }
    {
        // A second signal source with an SNR must sit at level 0.
        Segment s({source(tone, 20), source(tone, 10, -3)});
        EXPECT_EQ(wfm_resolve_noise(&s.seg, 1), -1);
        EXPECT_EQ(s.seg.n_sources, 2u);
        EXPECT_EQ(s.seg.sources[0].snr, 20); // refused segments are left as they were
    }
    {
        // An explicit noise source sets the floor; nothing is appended.
        Segment s({source(noise, 0, -30), source(tone, 15), source(tone, 25)});
        ASSERT_EQ(wfm_resolve_noise(&s.seg, 1), 0);
        ASSERT_EQ(s.seg.n_sources, 3u);
        EXPECT_EQ(s.seg.sources[1].level, -15);
        EXPECT_EQ(s.seg.sources[2].level, -5);
        EXPECT_EQ(s.seg.sources[0].level, -30);
    }
    {
        // The reference's own mode: bpsk at Es/N0 10 dB with 4 samples per symbol.
        Segment s({source(bpsk, 10, -6, snr_esno, 4), source(tone, 100, -3)});
        ASSERT_EQ(wfm_resolve_noise(&s.seg, 1), 0);
        ASSERT_EQ(s.seg.n_sources, 3u);
        EXPECT_NEAR(s.seg.sources[2].level, -6 - 3.979400086720376, 1e-12);
        EXPECT_EQ(s.seg.sources[1].level, -3); // no SNR: untouched
    }
    {
        // One source keeps its own noise; no SNR anywhere changes nothing.
        Segment one({source(tone, 10)}), clean({source(tone, 100), source(tone, 100, -3)});
        ASSERT_EQ(wfm_resolve_noise(&one.seg, 1), 0);
        ASSERT_EQ(wfm_resolve_noise(&clean.seg, 1), 0);
        EXPECT_EQ(one.seg.sources[0].snr, 10);
        EXPECT_EQ(clean.seg.n_sources, 2u);
    }
}

TEST(SombrelRecords, DeepCopy) {
    wfm_source_t s = source(wfm_src::bits, 100);
    uint8_t bits[3] = {1, 0, 1};
    ov_cf32 syms[2] = {{1, 0}, {0, 1}};
    s.bits = bits;
    s.n_bits = 3;
    s.symbols = syms;
    s.n_symbols = 2;
    s.n_sync = 5; // a count without an array copies as empty
    wfm_segment_t seg{};
    seg.sources = &s;
    seg.n_sources = 1;
    wfm_segment_t* copy = wfm_segments_copy(&seg, 1);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy[0].sources, &s);
    EXPECT_NE(copy[0].sources[0].bits, bits);
    EXPECT_EQ(std::memcmp(copy[0].sources[0].bits, bits, 3), 0);
    EXPECT_EQ(std::memcmp(copy[0].sources[0].symbols, syms, sizeof syms), 0);
    EXPECT_EQ(copy[0].sources[0].n_sync, 0u);
    wfm_segments_free(copy, 1);
    EXPECT_EQ(wfm_segments_copy(&seg, 0), nullptr);
}

} // namespace
