// Segment composer and source-to-engine bridge: block layout, gaps, repeats,
// loops and seed advance, shared noise floors, spans, framing and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ccsds/ccsds_core.h"
#include "test_util.h"
#include "wfm/wfm_synth.h"
#include "wfm_compose.h"
#include "wfm_draw.h"
#include "wfm_synth_bridge.h"

namespace {

using ovtest::cvec;

wfm_source_t src(int32_t type, double snr = 100.0, uint32_t seed = 1) {
    wfm_source_t s;
    std::memset(&s, 0, sizeof s);
    s.type = type;
    s.snr = snr;
    s.seed = seed;
    s.sps = 1;
    s.pn_length = 15;
    s.modulation = 1;
    s.rrc_beta = 0.35;
    s.rrc_span = 8;
    s.acq_reps = 1;
    s.freq = 0.01;
    return s;
}

wfm_segment_t segment(wfm_source_t* sources, uint64_t n, uint64_t count, uint64_t delay = 0,
                      uint64_t off = 0) {
    wfm_segment_t g{};
    g.sources = sources;
    g.n_sources = n;
    g.fs = 1.0;
    g.count = count;
    g.delay = delay;
    g.off = off;
    return g;
}

struct Composer {
    wfm_compose* c;
    Composer(const wfm_segment_t* segs, uint64_t n, int32_t repeat = 0, int32_t seed_adv = 0)
        : c(wfm_compose_create(segs, n, repeat, 0)) {
        wfm_compose_set_seed_advance(c, seed_adv);
    }
    ~Composer() { wfm_compose_destroy(c); }
    cvec take(uint64_t n) {
        cvec out(n);
        out.resize(wfm_compose_execute(c, out.data(), n));
        return out;
    }
};

bool all_zero(const ov_cf32* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i].re != 0.0f || p[i].im != 0.0f)
            return false;
    return true;
}

bool same(const ov_cf32* a, const ov_cf32* b, size_t n) { return std::memcmp(a, b, n * sizeof(ov_cf32)) == 0; }

double power(const ov_cf32* p, size_t n) {
    double acc = 0;
    for (size_t i = 0; i < n; ++i)
        acc += double(p[i].re) * p[i].re + double(p[i].im) * p[i].im;
    return acc / double(n);
}

TEST(SombrelCompose, BlocksOfAFiniteScene) {
    wfm_source_t s = src(wfm_src::tone);
    wfm_segment_t g = segment(&s, 1, 10000);
    Composer c(&g, 1);
    ASSERT_NE(c.c, nullptr);
    cvec block(4096);
    std::vector<uint64_t> got;
    for (int i = 0; i < 4; ++i)
        got.push_back(wfm_compose_execute(c.c, block.data(), block.size()));
    EXPECT_EQ(got, (std::vector<uint64_t>{4096, 4096, 1808, 0}));
}

TEST(SombrelCompose, DelayCountOffLayout) {
    // Noisy tone: the leading gap is the engine's noise alone, then the signal, then the noisy trailing gap.
    wfm_source_t s = src(wfm_src::tone, 10.0, 5);
    wfm_segment_t g = segment(&s, 1, 1000, 100, 50);
    Composer c(&g, 1);
    const cvec out = c.take(5000);
    ASSERT_EQ(out.size(), 1150u);
    wfm_synth_t* ref = wfm_compose_build_synth(&s, 1000, 0, 0, 0, 1.0, s.freq, s.snr, 0);
    ASSERT_NE(ref, nullptr);
    cvec noise(100);
    wfm_synth_noise_steps(ref, noise.data(), noise.size());
    EXPECT_TRUE(same(out.data(), noise.data(), 100));
    wfm_synth_destroy(ref);
    EXPECT_FALSE(all_zero(out.data() + 1100, 50));

    // gap_noise_off: exact zeros around a signal equal to a fresh engine's render.
    g.gap_noise_off = 1;
    Composer z(&g, 1);
    const cvec quiet = z.take(5000);
    ASSERT_EQ(quiet.size(), 1150u);
    EXPECT_TRUE(all_zero(quiet.data(), 100));
    EXPECT_TRUE(all_zero(quiet.data() + 1100, 50));
    ref = wfm_compose_build_synth(&s, 1000, 0, 0, 0, 1.0, s.freq, s.snr, 0);
    cvec sig(1000);
    wfm_synth_steps(ref, sig.data(), sig.size());
    wfm_synth_destroy(ref);
    EXPECT_TRUE(same(quiet.data() + 100, sig.data(), 1000));

    // A clean source has silent gaps even with gap noise on.
    wfm_source_t clean = src(wfm_src::tone);
    wfm_segment_t gc = segment(&clean, 1, 1000, 100, 50);
    Composer cc(&gc, 1);
    const cvec cs = cc.take(5000);
    EXPECT_TRUE(all_zero(cs.data(), 100));
    EXPECT_TRUE(all_zero(cs.data() + 1100, 50));
    EXPECT_FALSE(all_zero(cs.data() + 100, 1000));
}

TEST(SombrelCompose, RepeatsAndSilentSegments) {
    // Three instances: the same signal, fresh noise from the second on.
    wfm_source_t s = src(wfm_src::bpsk, 5.0, 9);
    s.sps = 2;
    wfm_segment_t g = segment(&s, 1, 300);
    g.repeats = 3;
    Composer c(&g, 1);
    const cvec out = c.take(2000);
    ASSERT_EQ(out.size(), 900u);
    EXPECT_FALSE(same(out.data(), out.data() + 300, 300));
    EXPECT_FALSE(same(out.data() + 300, out.data() + 600, 300));
    s.snr = 100.0;
    Composer q(&g, 1);
    const cvec clean = q.take(2000);
    ASSERT_EQ(clean.size(), 900u);
    EXPECT_TRUE(same(clean.data(), clean.data() + 300, 300));
    EXPECT_TRUE(same(clean.data(), clean.data() + 600, 300));

    // repeats 0 plays once; a segment without sources, or with a count of 0, plays delay + off zeros.
    g.repeats = 0;
    Composer once(&g, 1);
    EXPECT_EQ(once.take(2000).size(), 300u);
    wfm_segment_t segs[3] = {segment(nullptr, 0, 500, 7, 3), segment(&s, 1, 0, 4, 6), segment(&s, 1, 10)};
    Composer gaps(segs, 3);
    const cvec gz = gaps.take(100);
    ASSERT_EQ(gz.size(), 10u + 10u + 10u);
    EXPECT_TRUE(all_zero(gz.data(), 20));
    EXPECT_FALSE(all_zero(gz.data() + 20, 10));
}

TEST(SombrelCompose, LoopsAndSeedAdvance) {
    // PN-BPSK with noise, 700 samples per loop, rendered over three loops in odd blocks.
    auto loops = [](double snr, int32_t mode) {
        static wfm_source_t s;
        s = src(wfm_src::bpsk, snr, 21);
        s.sps = 3;
        wfm_segment_t g = segment(&s, 1, 600, 40, 60);
        Composer c(&g, 1, 1, mode);
        cvec all;
        while (all.size() < 2100) {
            cvec b = c.take(333);
            EXPECT_EQ(b.size(), 333u); // a repeating scene never ends
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    };
    const cvec none = loops(10, WFM_SEED_ADVANCE_NONE);
    EXPECT_TRUE(same(none.data(), none.data() + 700, 700));
    EXPECT_TRUE(same(none.data(), none.data() + 1400, 700));
    // noise: only the noise changes per loop; the clean signal repeats exactly.
    const cvec noisy = loops(10, WFM_SEED_ADVANCE_NOISE);
    EXPECT_TRUE(same(noisy.data(), none.data(), 700));
    EXPECT_FALSE(same(noisy.data(), noisy.data() + 700, 700));
    const cvec clean_noise = loops(100, WFM_SEED_ADVANCE_NOISE);
    EXPECT_TRUE(same(clean_noise.data(), clean_noise.data() + 700, 700));
    // all: the codes change too.
    const cvec clean_all = loops(100, WFM_SEED_ADVANCE_ALL);
    EXPECT_TRUE(same(clean_all.data(), clean_noise.data(), 700));
    EXPECT_FALSE(same(clean_all.data() + 40, clean_all.data() + 740, 600));
}

TEST(SombrelCompose, SharedNoiseFloorOfASum) {
    // Two tones with SNRs 20 and 10 dB at level 0: the second is rewritten to -10 dBFS and a
    // noise source at the -20 dBFS floor is appended; the gaps carry that floor alone.
    wfm_source_t s[2] = {src(wfm_src::tone, 20, 3), src(wfm_src::tone, 10, 4)};
    s[1].freq = 0.13;
    wfm_segment_t g = segment(s, 2, 20000, 20000, 0);
    Composer c(&g, 1);
    ASSERT_NE(c.c, nullptr);
    uint64_t n = 0;
    const wfm_segment_t* segs = wfm_compose_segments(c.c, &n, nullptr, nullptr);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(segs[0].n_sources, 3u);
    EXPECT_EQ(segs[0].sources[1].level, -10.0);
    EXPECT_EQ(segs[0].sources[2].type, wfm_src::noise);
    EXPECT_EQ(segs[0].sources[2].level, -20.0);
    const cvec out = c.take(50000);
    ASSERT_EQ(out.size(), 40000u);
    EXPECT_NEAR(power(out.data(), 20000), 0.01, 0.0005);
    // Signal part: 1 + 0.1 for the tones plus 0.01 of noise.
    EXPECT_NEAR(power(out.data() + 20000, 20000), 1.11, 0.01);

    s[1].level = -3.0;
    EXPECT_EQ(wfm_compose_create(&g, 1, 0, 0), nullptr);
}

// A sum whose floor is drawn per instance: every instance draws the ranged
// SNR as one source would, and its floor follows the draw.
TEST(SombrelCompose, RangedSnrOfASumIsDrawnPerInstance) {
    wfm_source_t s[2] = {src(wfm_src::tone, 10, 3), src(wfm_src::tone, 100, 4)};
    s[0].rangemask = WFM_RANGE_SNR;
    s[0].snr_hi = 30;
    s[1].freq = 0.13;
    const uint64_t gap = 20000, count = 100;
    wfm_segment_t g = segment(s, 2, count, gap, 0);
    g.repeats = 4;
    Composer c(&g, 1);
    ASSERT_NE(c.c, nullptr);
    const cvec out = c.take(4 * (gap + count) + 1);
    ASSERT_EQ(out.size(), 4 * (gap + count));
    for (uint64_t i = 0; i < 4; ++i) {
        // The leading gap carries the floor alone: 0 dBFS less the drawn SNR.
        const double snr = wfm_draw_range(3, 0, i, 0, 0, WFM_RANGE_SNR, 10, 30);
        EXPECT_NEAR(10 * std::log10(power(out.data() + i * (gap + count), gap)), -snr, 0.1) << i;
    }
    // The scene is kept as given, range and all.
    const wfm_segment_t* segs = wfm_compose_segments(c.c, nullptr, nullptr, nullptr);
    EXPECT_EQ(segs[0].n_sources, 2u);
    EXPECT_EQ(segs[0].sources[0].rangemask, WFM_RANGE_SNR);
    EXPECT_EQ(segs[0].sources[0].snr, 10);
}

// The level of the source that sets a sum's floor, ranged, is drawn per
// instance as on one source; the floor and the level of every source that
// takes it follow the draw: an explicit noise source at [-40, -20] dBFS, or a
// reference at [-12, -2] dBFS and 20 dB, with a tone at 10 dB above the floor.
TEST(SombrelCompose, RangedLevelOfTheFloorsSetterIsDrawnPerInstance) {
    const uint64_t gap = 20000, count = 20000;
    for (int which : {0, 1}) {
        wfm_source_t s[2] = {which == 0 ? src(wfm_src::noise, 100, 3) : src(wfm_src::tone, 20, 3),
                             src(wfm_src::tone, 10, 4)};
        s[0].rangemask = WFM_RANGE_LEVEL;
        s[0].level = which == 0 ? -40 : -12;
        s[0].level_hi = which == 0 ? -20 : -2;
        s[0].freq = 0.31;
        s[1].freq = 0.13;
        wfm_segment_t g = segment(s, 2, count, gap, 0);
        g.repeats = 4;
        Composer c(&g, 1);
        ASSERT_NE(c.c, nullptr);
        const cvec out = c.take(4 * (gap + count) + 1);
        ASSERT_EQ(out.size(), 4 * (gap + count));
        std::vector<double> floors;
        for (uint64_t i = 0; i < 4; ++i) {
            const double level = wfm_draw_range(3, 0, i, 0, 0, WFM_RANGE_LEVEL, s[0].level, s[0].level_hi);
            const double floor_db = which == 0 ? level : level - 20;
            const ov_cf32* inst = out.data() + i * (gap + count);
            // The gap holds the floor alone; the signal part adds the tone 10 dB
            // above it (and the reference at its drawn level).
            EXPECT_NEAR(10 * std::log10(power(inst, gap)), floor_db, 0.1) << which << " " << i;
            const double want = std::pow(10, floor_db / 10) * (1 + 10) + (which == 1 ? std::pow(10, level / 10) : 0);
            EXPECT_NEAR(10 * std::log10(power(inst + gap, count)), 10 * std::log10(want), 0.1) << which << " " << i;
            floors.push_back(floor_db);
        }
        EXPECT_GT(*std::max_element(floors.begin(), floors.end()) - *std::min_element(floors.begin(), floors.end()),
                  3.0);
    }
}

// Resolving a sum per instance and resolving it once play the same samples
// when the draws are the values: a range from 10 to 10 draws 10 exactly.
TEST(SombrelCompose, SumResolvedPerInstancePlaysAsResolvedOnce) {
    auto sum = [](bool ranged, int which) {
        wfm_source_t s[3] = {src(wfm_src::bpsk, 10, 3), src(wfm_src::qpsk, 12, 4), src(wfm_src::tone, 100, 5)};
        s[0].sps = 4;
        s[0].snr_mode = wfm_src::snr_esno;
        s[0].level = -2;
        s[1].sps = 2;
        s[1].snr_mode = wfm_src::snr_ebno;
        s[2].level = -6;
        if (which == 1) {  // an explicit noise source sets the floor
            s[2] = src(wfm_src::noise, 100, 6);
            s[2].level = -25;
        }
        if (ranged) {
            wfm_source_t& r = which == 1 ? s[2] : s[0];
            r.rangemask |= WFM_RANGE_LEVEL;
            r.level_hi = r.level;
            s[1].rangemask |= WFM_RANGE_SNR;
            s[1].snr_hi = s[1].snr;
        }
        wfm_segment_t g = segment(s, 3, 3000, 500, 200);
        g.repeats = 3;
        Composer c(&g, 1, 1, WFM_SEED_ADVANCE_NOISE);
        return c.take(2 * 3 * 3700 + 100);
    };
    for (int which : {0, 1}) {
        const cvec once = sum(false, which), each = sum(true, which);
        ASSERT_EQ(once.size(), each.size());
        EXPECT_TRUE(same(once.data(), each.data(), once.size())) << which;
    }
}

TEST(SombrelCompose, Spans) {
    wfm_source_t s = src(wfm_src::tone);
    wfm_segment_t segs[2] = {segment(&s, 1, 100, 10, 5), segment(&s, 1, 1000, 0, 0)};
    segs[0].repeats = 2;
    segs[1].rangemask = WFM_RANGE_COUNT | WFM_RANGE_DELAY;
    segs[1].count_hi = 2000;
    segs[1].delay_hi = 100;
    segs[1].repeats = 3;
    EXPECT_EQ(wfm_compose_spans(segs, 2, nullptr, 0), 5u);
    wfm_span_t sp[8];
    ASSERT_EQ(wfm_compose_spans(segs, 2, sp, 8), 5u);
    uint64_t start = 0;
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(sp[k].start, start) << k;
        start += sp[k].delay + sp[k].count + sp[k].off;
    }
    EXPECT_EQ(sp[1].segment, 0u);
    EXPECT_EQ(sp[1].instance, 1u);
    EXPECT_EQ(sp[2].count, wfm_draw_samples(1, 0, 0, 1, WFM_RANGE_COUNT, 1000, 2000));
    // The spans lay out the composer's finite output exactly.
    Composer c(segs, 2);
    EXPECT_EQ(c.take(100000).size(), start);
    // Reversed bounds draw between them, and the composer plays exactly what the spans say.
    segs[1].count = 2000;
    segs[1].count_hi = 1000;
    segs[1].delay = 100;
    segs[1].delay_hi = 0;
    uint64_t played = 0;
    ASSERT_EQ(wfm_compose_spans(segs, 2, sp, 8), 5u);
    for (int k = 2; k < 5; ++k) {
        EXPECT_GE(sp[k].count, 1000u);
        EXPECT_LE(sp[k].count, 2000u);
        EXPECT_LE(sp[k].delay, 100u);
    }
    played = sp[4].start + sp[4].delay + sp[4].count + sp[4].off;
    Composer rev(segs, 2);
    EXPECT_EQ(rev.take(100000).size(), played);
    EXPECT_EQ(wfm_compose_execute(rev.c, nullptr, 0), 0u);
    // A huge repeat count is counted, not walked.
    segs[0].repeats = UINT64_MAX - 10;
    EXPECT_EQ(wfm_compose_spans(segs, 1, sp, 2), UINT64_MAX - 10);
}

TEST(SombrelCompose, RefusedAndSilentScenes) {
    wfm_source_t s = src(wfm_src::tone);
    // A looping scene that can never write a sample is refused rather than spinning.
    wfm_segment_t empty = segment(&s, 1, 0);
    EXPECT_EQ(wfm_compose_create(&empty, 1, 1, 0), nullptr);
    EXPECT_EQ(wfm_compose_create(&empty, 1, 0, 1), nullptr);
    wfm_segment_t gap_only = segment(nullptr, 0, 1000);
    EXPECT_EQ(wfm_compose_create(&gap_only, 1, 1, 0), nullptr);
    // ... but a finite one just ends, and a gap is something to play.
    {
        Composer c(&empty, 1);
        ASSERT_NE(c.c, nullptr);
        EXPECT_EQ(c.take(10).size(), 0u);
        wfm_segment_t g = segment(&s, 1, 0, 0, 5);
        Composer r(&g, 1, 1);
        ASSERT_NE(r.c, nullptr);
        EXPECT_EQ(r.take(64).size(), 64u);
    }
    // An engine that cannot be built plays its instance as silence, and is counted.
    wfm_source_t bad = src(wfm_src::bpsk);
    bad.pn_length = 1;
    wfm_segment_t g = segment(&bad, 1, 100, 3, 4);
    {
        Composer c(&g, 1);
        ASSERT_NE(c.c, nullptr);
        EXPECT_EQ(wfm_compose_failed_instances(c.c), 1u);
        const cvec out = c.take(1000);
        EXPECT_EQ(out.size(), 7u);
        EXPECT_TRUE(all_zero(out.data(), out.size()));
        // Looping over failed instances keeps playing their gaps ...
        Composer r(&g, 1, 1);
        ASSERT_NE(r.c, nullptr);
        EXPECT_EQ(r.take(1000).size(), 1000u);
        // ... and ends the scene instead of spinning when a whole pass wrote nothing.
        wfm_segment_t g0 = segment(&bad, 1, 100);
        Composer r0(&g0, 1, 1);
        ASSERT_NE(r0.c, nullptr);
        EXPECT_EQ(r0.take(1000).size(), 0u);
    }
    // RRC sizes beyond the bound refuse the scene; sps 0 keeps rectangular pulses.
    wfm_source_t rrc = src(wfm_src::bpsk);
    rrc.pulse = 1;
    rrc.sps = 100000;
    rrc.rrc_span = 100000;
    wfm_segment_t gr = segment(&rrc, 1, 100);
    EXPECT_EQ(wfm_compose_create(&gr, 1, 0, 0), nullptr);
    rrc.sps = 0;
    Composer c0(&gr, 1);
    EXPECT_NE(c0.c, nullptr);
    EXPECT_EQ(wfm_compose_create(nullptr, 1, 0, 0), nullptr);
    EXPECT_EQ(wfm_compose_create(&gr, 0, 0, 0), nullptr);
    EXPECT_EQ(wfm_compose_execute(nullptr, nullptr, 10), 0u);
    wfm_compose_destroy(nullptr);
}

// The checked composer builds every source of every segment once before the
// first sample: a source that cannot be built refuses the scene wherever it
// sits, with a reason in the JSON scene's keys or the command line's options.
TEST(SombrelCompose, CheckedCreationRefusesEverySourceThatCannotBeBuilt) {
    static uint8_t code[3] = {1, 1, 0}, pattern[4] = {1, 0, 1, 1};
    struct Case {
        const char* what;
        void (*edit)(wfm_source_t&);
        const char* json; // reason with the source in the second segment
        const char* cli;  // reason for the same source alone on the command line
    } cases[] = {
        {"pn length 0", [](wfm_source_t& x) { x.type = wfm_src::bpsk; x.pn_length = 0; },
         "segment 2: pn_length 0 is outside 2..64 (without a pn_poly)",
         "--pn-length 0 is outside 2..64 (without --pn-poly)"},
        {"pn length 65", [](wfm_source_t& x) { x.type = wfm_src::pn; x.pn_length = 65; },
         "segment 2: pn_length 65 is outside 2..64 (without a pn_poly)", nullptr},
        {"pn length 1 with a polynomial builds", [](wfm_source_t& x) { x.type = wfm_src::qpsk; x.pn_length = 1;
             x.pn_poly = 1; }, nullptr, nullptr},
        {"symbol rate above the chip rate", [](wfm_source_t& x) { x.type = wfm_src::dsss; x.data_code = code;
             x.n_data_code = 3; x.symbol_rate = 2e6; x.sps = 1; },
         "segment 2: symbol_rate 2e+06 is above the chip rate fs / sps = 1e+06",
         "--symbol-rate 2e+06 is above the chip rate --fs / --sps = 1e+06"},
        {"continuous dsss at sps 0", [](wfm_source_t& x) { x.type = wfm_src::dsss; x.data_code = code;
             x.n_data_code = 3; x.symbol_rate = 1e3; x.sps = 0; },
         "segment 2: sps 0 must be at least 1 for continuous dsss", nullptr},
        {"continuous dsss without a code", [](wfm_source_t& x) { x.type = wfm_src::dsss; x.symbol_rate = 1e3;
             x.data_none = 1; },
         "segment 2: a continuous dsss source (symbol_rate) needs a data_code", nullptr},
        {"burst without a code", [](wfm_source_t& x) { x.type = wfm_src::dsss; x.bits = pattern; x.n_bits = 4; },
         "segment 2: a dsss burst needs a data_code", "a dsss burst needs a --data-code"},
        {"rrc roll-off outside 0..1", [](wfm_source_t& x) { x.type = wfm_src::bpsk; x.pulse = 1; x.rrc_beta = 5; },
         "segment 2: rrc_beta 5 is outside 0..1", nullptr},
        {"rrc too long on a tone", [](wfm_source_t& x) { x.pulse = 1; x.sps = 100000; x.rrc_span = 100000; },
         "segment 2: sps 100000 times rrc_span 100000 is above 524288", nullptr},
        {"level beyond a float", [](wfm_source_t& x) { x.level = 1000; },
         "segment 2: level 1000 dBFS is above 385: its power is beyond a float",
         "--level 1000 dBFS is above 385: its power is beyond a float"},
        {"ranged level beyond a float", [](wfm_source_t& x) { x.level_hi = 386; x.rangemask = WFM_RANGE_LEVEL; },
         "segment 2: level 386 dBFS is above 385: its power is beyond a float", nullptr},
        {"level at the limit builds", [](wfm_source_t& x) { x.level = 385; }, nullptr, nullptr},
        {"snr beyond a float", [](wfm_source_t& x) { x.snr = -400; },
         "segment 2: snr -400 dB is below -385: its noise power is beyond a float", nullptr},
        // Es/N0 -380 over 8 samples per symbol is -389 dB over the full band.
        {"snr over the band beyond a float", [](wfm_source_t& x) { x.type = wfm_src::bpsk; x.sps = 8; x.snr = -380;
             x.snr_mode = wfm_src::snr_esno; },
         "segment 2: snr -380 dB is -389.031 dB over the full band, below -385: its noise power is beyond a float",
         nullptr},
        {"snr at the limit builds", [](wfm_source_t& x) { x.snr = -385; }, nullptr, nullptr},
        {"noise at the level beyond a float", [](wfm_source_t& x) { x.level = 300; x.snr = -90; },
         "segment 2: level 300 with snr -90 puts the noise at 390 dBFS, above 385: its power is beyond a float",
         nullptr},
        {"frame on a tone", [](wfm_source_t& x) { x.randomise = 1; },
         "segment 2: \"randomise\" asks for a frame, which only a bits source with a \"pattern\" carries", nullptr},
    };
    for (const Case& c : cases) {
        wfm_source_t first = src(wfm_src::tone), s = src(wfm_src::tone);
        c.edit(s);
        wfm_segment_t segs[2] = {segment(&first, 1, 100), segment(&s, 1, 1000)};
        segs[0].fs = segs[1].fs = 1e6;
        char why[256] = "unchanged";
        wfm_compose* got = wfm_compose_create_checked(segs, 2, 0, 0, WFM_NAMES_JSON, why, sizeof why);
        if (c.json) {
            EXPECT_EQ(got, nullptr) << c.what;
            EXPECT_STREQ(why, c.json) << c.what;
        } else {
            EXPECT_NE(got, nullptr) << c.what << ": " << why;
        }
        wfm_compose_destroy(got);
        if (c.cli) {
            got = wfm_compose_create_checked(&segs[1], 1, 0, 0, WFM_NAMES_CLI, why, sizeof why);
            EXPECT_EQ(got, nullptr) << c.what;
            EXPECT_STREQ(why, c.cli) << c.what;
            wfm_compose_destroy(got);
        }
    }

    // In a sum the source is named, and the shared floor is checked where it lands.
    wfm_source_t sum[2] = {src(wfm_src::tone, -300.0), src(wfm_src::tone, 90.0)};
    wfm_segment_t g = segment(sum, 2, 100);
    char why[256];
    EXPECT_EQ(wfm_compose_create_checked(&g, 1, 0, 0, WFM_NAMES_JSON, why, sizeof why), nullptr);
    EXPECT_STREQ(why, "segment 1, source 2: level 390 dBFS (with the sum's shared noise floor) is above 385: "
                      "its power is beyond a float");
    sum[1].snr = 20.0;
    sum[1].level = -3.0;
    EXPECT_EQ(wfm_compose_create_checked(&g, 1, 0, 0, WFM_NAMES_JSON, why, sizeof why), nullptr);
    EXPECT_STREQ(why, "segment 1, source 2: level -3 with snr 20: in a sum, a source with an snr takes its level "
                      "from the shared noise floor, which only the first such source (or a noise source) sets");
    // A chirp whose sweep per sample is beyond a double would play NaN.
    wfm_source_t ch = src(wfm_src::chirp);
    ch.freq = 1e308;
    ch.f_end = -1e308;
    wfm_segment_t gc = segment(&ch, 1, 100);
    EXPECT_EQ(wfm_compose_create_checked(&gc, 1, 0, 0, WFM_NAMES_CLI, why, sizeof why), nullptr);
    EXPECT_STREQ(why, "--freq 1e+308 and --f-end -1e+308 sweep too far for --fs 1");
    gc.fs = 1e6;
    Composer fine(&gc, 1);
    EXPECT_NE(fine.c, nullptr);
    // A looping scene that plays nothing.
    wfm_source_t t = src(wfm_src::tone);
    wfm_segment_t empty = segment(&t, 1, 0);
    EXPECT_EQ(wfm_compose_create_checked(&empty, 1, 1, 0, WFM_NAMES_CLI, why, sizeof why), nullptr);
    EXPECT_STREQ(why, "--repeat with --count 0 and no --off or --delay plays no sample");
    EXPECT_EQ(wfm_compose_create_checked(&empty, 1, 0, 1, WFM_NAMES_JSON, why, sizeof why), nullptr);
    EXPECT_STREQ(why, "the scene is continuous but can play no sample (every segment's num_samples, off_samples "
                      "and delay_samples is 0)");
    // A source whose count is 0 is still checked: the scene holds it.
    wfm_source_t bad = src(wfm_src::bpsk);
    bad.pn_length = 1;
    wfm_segment_t silent = segment(&bad, 1, 0, 0, 5);
    EXPECT_EQ(wfm_compose_create_checked(&silent, 1, 0, 0, WFM_NAMES_JSON, nullptr, 0), nullptr);
    // The unchecked composer keeps playing such a source's instances as counted silent gaps.
    Composer lenient(&silent, 1);
    EXPECT_NE(lenient.c, nullptr);
}

TEST(SombrelCompose, SilentSegmentsWithHugeRepeatCountsAreNotWalked) {
    // Every instance of these segments is empty (a count of 0 or no sources, and no gaps), so
    // however many instances they ask for they play nothing, and the scene must get past them
    // at once: walking 2^64 - 1 empty instances one by one would never return.
    wfm_source_t s = src(wfm_src::tone);
    wfm_segment_t segs[3] = {segment(&s, 1, 0), segment(nullptr, 0, 500), segment(&s, 1, 10)};
    segs[0].repeats = UINT64_MAX;
    segs[1].repeats = UINT64_MAX - 1;
    {
        Composer finite(segs, 3);
        ASSERT_NE(finite.c, nullptr);
        EXPECT_EQ(finite.take(100).size(), 10u);
        EXPECT_EQ(finite.take(100).size(), 0u);
    }
    {
        // Looping: the two silent segments are crossed on every pass.
        Composer looping(segs, 3, 1);
        ASSERT_NE(looping.c, nullptr);
        const cvec out = looping.take(35);
        ASSERT_EQ(out.size(), 35u);
        EXPECT_TRUE(same(out.data(), out.data() + 10, 10));
        EXPECT_TRUE(same(out.data(), out.data() + 20, 10));
    }
    {
        // A finite scene made only of such segments ends at once.
        Composer nothing(segs, 2);
        ASSERT_NE(nothing.c, nullptr);
        EXPECT_EQ(nothing.take(100).size(), 0u);
    }
}

// The length of a finite scene, known before its first sample, is what the
// composer then plays.
TEST(SombrelCompose, TotalSamplesOfAFiniteScene) {
    auto played = [](wfm_compose* c) {
        uint64_t n = 0;
        cvec buf(4096);
        for (uint64_t got; (got = wfm_compose_execute(c, buf.data(), buf.size())) > 0;)
            n += got;
        return n;
    };
    wfm_source_t s = src(wfm_src::tone, 20.0);
    wfm_source_t two[2] = {src(wfm_src::tone, 20.0), src(wfm_src::tone, 10.0, 2)};
    wfm_segment_t segs[6] = {segment(&s, 1, 300, 7, 11), segment(&s, 1, 200), segment(nullptr, 0, 500, 3, 4),
                             segment(two, 2, 100), segment(&s, 1, 0, 5, 6), segment(&s, 1, 250)};
    segs[0].repeats = 3;
    segs[1].rangemask = WFM_RANGE_COUNT | WFM_RANGE_OFF | WFM_RANGE_DELAY;
    segs[1].count_hi = 900;
    segs[1].off_hi = 40;
    segs[1].delay = 10;
    segs[1].delay_hi = 0;  // reversed: drawn in (0, 10]
    segs[1].repeats = 5;
    segs[2].repeats = 2;   // no sources: the gaps alone
    segs[4].repeats = 4;   // a count of 0: the gaps alone
    segs[5].rangemask = WFM_RANGE_COUNT;
    segs[5].count_hi = 1;  // a reversed range reaching down to 0
    segs[5].repeats = 9;
    Composer c(segs, 6);
    ASSERT_NE(c.c, nullptr);
    uint64_t total = 0;
    ASSERT_EQ(wfm_compose_total_samples(c.c, &total), 0);
    EXPECT_EQ(total, played(c.c));
    EXPECT_GT(total, 3u * 318 + 2 * 7 + 100 + 4 * 11);

    // Looping scenes have no length; nor has one beyond 64 bits.
    Composer looping(segs, 1, 1);
    EXPECT_EQ(wfm_compose_total_samples(looping.c, &total), -1);
    wfm_segment_t huge = segment(&s, 1, UINT64_MAX / 2);
    huge.repeats = 3;
    Composer big(&huge, 1);
    ASSERT_NE(big.c, nullptr);
    EXPECT_EQ(wfm_compose_total_samples(big.c, &total), -1);
    // Ranged fields over more instances than are worth drawing ahead of the run.
    wfm_segment_t many = segment(&s, 1, 1);
    many.rangemask = WFM_RANGE_OFF;
    many.off_hi = 3;
    many.repeats = uint64_t{1} << 30;
    Composer drawn(&many, 1);
    ASSERT_NE(drawn.c, nullptr);
    EXPECT_EQ(wfm_compose_total_samples(drawn.c, &total), -1);
    EXPECT_EQ(wfm_compose_total_samples(nullptr, &total), -1);
}

TEST(SombrelCompose, DerivedDsssBurstCount) {
    uint8_t acq[4] = {1, 1, 0, 1}, code[3] = {1, 0, 0}, payload[5] = {1, 0, 1, 1, 0};
    wfm_source_t s = src(wfm_src::dsss);
    s.acq_code = acq;
    s.n_acq_code = 4;
    s.acq_reps = 2;
    s.data_code = code;
    s.n_data_code = 3;
    s.bits = payload;
    s.n_bits = 5;
    s.crc = 1;
    s.sps = 4;
    wfm_segment_t g = segment(&s, 1, 7);
    g.rangemask = WFM_RANGE_COUNT;
    g.count_hi = 99;
    Composer c(&g, 1);
    ASSERT_NE(c.c, nullptr);
    const wfm_segment_t* segs = wfm_compose_segments(c.c, nullptr, nullptr, nullptr);
    // (4 x 2 + 3 x (5 + 16)) chips x 4 samples per chip.
    EXPECT_EQ(segs[0].count, (8u + 3u * 21u) * 4u);
    EXPECT_EQ(segs[0].rangemask & WFM_RANGE_COUNT, 0u);
    EXPECT_EQ(segs[0].count_hi, 0u);
    EXPECT_EQ(c.take(10000).size(), 284u);
}

// ---- bridge ---------------------------------------------------------------------

TEST(SombrelBridge, FrameChecksInOrder) {
    static uint8_t bits1768[1768], bits1784[1784], sync[8] = {1, 0, 1};
    struct Case {
        const char* what;
        int32_t type;
        uint8_t* bits;
        uint64_t n_bits;
        uint32_t rs;
        int32_t crc;
        bool with_sync;
        const char* text; // prefix of the expected text, or nullptr
    } cases[] = {
        {"crc alone does not frame", wfm_src::bits, bits1768, 10, 0, 1, false, nullptr},
        {"tone with sync", wfm_src::tone, nullptr, 0, 0, 1, true, "--acq-code/--sync frame a waveform"},
        {"dsss with sync", wfm_src::dsss, nullptr, 0, 0, 1, true, nullptr},
        {"bits without payload", wfm_src::bits, nullptr, 0, 0, 1, true, "a frame needs a payload"},
        {"rs depth 6", wfm_src::bits, bits1784, 1784, 6, 0, false, "--rs-depth must be 1, 2, 3, 4, 5 or 8"},
        {"rs with crc fits", wfm_src::bits, bits1768, 1768, 1, 1, false, nullptr},
        {"rs with crc too long", wfm_src::bits, bits1784, 1784, 1, 1, false,
         "--rs-depth needs the payload (plus its CRC, if any) to be exactly 223*depth octets \u2014"},
        {"rs without crc", wfm_src::bits, bits1784, 1784, 1, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        wfm_source_t s = src(c.type);
        s.bits = c.bits;
        s.n_bits = c.n_bits;
        s.rs_depth = c.rs;
        s.crc = c.crc;
        if (c.with_sync) {
            s.sync = sync;
            s.n_sync = 3;
        }
        const char* e = wfm_source_frame_error(&s);
        if (!c.text)
            EXPECT_EQ(e, nullptr) << c.what;
        else
            EXPECT_TRUE(e && std::string(e).rfind(c.text, 0) == 0) << c.what << ": " << (e ? e : "none");
    }
    wfm_source_t plain = src(wfm_src::bits);
    EXPECT_EQ(wfm_source_has_frame(&plain), 0);
    EXPECT_EQ(wfm_source_has_frame(nullptr), 0);
    plain.acq_code = sync;
    plain.n_acq_code = 3;
    plain.acq_reps = 0; // a preamble of no repetitions does not frame
    EXPECT_EQ(wfm_source_has_frame(&plain), 0);
    plain.conv = 1;
    EXPECT_EQ(wfm_source_has_frame(&plain), 1);
}

TEST(SombrelBridge, CodedFrameEqualsCcsdsEncode) {
    // ASM, RS depth 1, randomiser and convolutional code over a 223-octet payload.
    std::vector<uint8_t> tf(223), bits(1784);
    for (size_t i = 0; i < tf.size(); ++i)
        tf[i] = static_cast<uint8_t>(i * 37 + 11);
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = (tf[i / 8] >> (7 - i % 8)) & 1;
    wfm_source_t s = src(wfm_src::bits);
    s.bits = bits.data();
    s.n_bits = bits.size();
    s.crc = 0;
    s.asm_ = 1;
    s.rs_depth = 1;
    s.randomise = 1;
    s.conv = 1;
    wfm_synth_t* e = wfm_source_to_synth(&s, 1e6);
    ASSERT_NE(e, nullptr);
    ccsds_tm_frame_t p{1, 1, 1, 1};
    std::vector<uint8_t> ref(4144);
    ASSERT_EQ(ccsds_tm_frame_encode(&p, nullptr, tf.data(), tf.size(), ref.data(), ref.size()), 4144u);
    ASSERT_EQ(e->bits_len, 4144u);
    EXPECT_EQ(std::memcmp(e->bits, ref.data(), ref.size()), 0);
    wfm_synth_destroy(e);

    // Unframed, the payload is used as it is.
    s.asm_ = s.randomise = s.conv = 0;
    s.rs_depth = 0;
    s.crc = 1;
    e = wfm_source_to_synth(&s, 1e6);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->bits_len, bits.size());
    EXPECT_EQ(std::memcmp(e->bits, bits.data(), bits.size()), 0);
    wfm_synth_destroy(e);
}

TEST(SombrelBridge, DsssAndRefusals) {
    uint8_t code[5] = {1, 0, 1, 1, 0};
    wfm_source_t s = src(wfm_src::dsss);
    s.data_code = code;
    s.n_data_code = 5;
    s.symbol_rate = 1000;
    s.sps = 4;
    wfm_synth_t* e = wfm_source_to_synth(&s, 1e6);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->cps, 250.0);
    EXPECT_EQ(e->data_type, uint32_t(WFM_DSSS_DATA_PRBS));
    wfm_synth_destroy(e);

    struct {
        const char* what;
        void (*edit)(wfm_source_t&);
    } refusals[] = {
        {"continuous without code", [](wfm_source_t& x) { x.n_data_code = 0; x.data_code = nullptr; }},
        {"burst without chips", [](wfm_source_t& x) { x.symbol_rate = 0; x.n_data_code = 0; x.data_code = nullptr; }},
        {"bits without payload", [](wfm_source_t& x) { x.type = wfm_src::bits; }},
        {"symbols without symbols", [](wfm_source_t& x) { x.type = wfm_src::symbols; }},
        {"rrc with sps 0", [](wfm_source_t& x) { x.pulse = 1; x.sps = 0; }},
        {"rrc with span 0", [](wfm_source_t& x) { x.pulse = 1; x.rrc_span = 0; }},
        {"rrc too long", [](wfm_source_t& x) { x.pulse = 1; x.sps = 65536; x.rrc_span = 32768; }},
        {"tone with sync", [](wfm_source_t& x) { x.type = wfm_src::tone; x.n_sync = 2; x.sync = x.data_code; }},
        {"burst too long", [](wfm_source_t& x) {
             x.symbol_rate = 0; x.acq_code = x.data_code; x.n_acq_code = 2; x.acq_reps = (1ull << 63) + 1; }},
    };
    for (const auto& r : refusals) {
        wfm_source_t t = s;
        r.edit(t);
        EXPECT_EQ(wfm_source_to_synth(&t, 1e6), nullptr) << r.what;
    }
    EXPECT_EQ(wfm_source_to_synth(nullptr, 1e6), nullptr);

    // RRC installed on a shaped type with sps 4, span 8.
    wfm_source_t b = src(wfm_src::bpsk);
    b.pulse = 1;
    b.sps = 4;
    EXPECT_EQ(wfm_source_rrc_taps(&b), 65u);
    e = wfm_source_to_synth(&b, 1e6);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->resamp != nullptr || e->fir != nullptr);
    wfm_synth_destroy(e);
}

} // namespace
