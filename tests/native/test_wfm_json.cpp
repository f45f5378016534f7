// JSON scene format: reading scenes into composers, refusals, the writer's
// round trip for every source type, and the template.
#include <gtest/gtest.h>

#include <cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "sombrel.h"
#include "test_util.h"
#include "wfm_compose.h"
#include "wfm_json.h"

namespace {

using ovtest::cvec;

struct Composer {
    wfm_compose* c;
    explicit Composer(const std::string& text) : c(wfm_compose_from_json(text.c_str())) {}
    explicit Composer(wfm_compose* p) : c(p) {}
    ~Composer() { wfm_compose_destroy(c); }
    const wfm_segment_t* segs(uint64_t* n, int32_t* repeat = nullptr, int32_t* cont = nullptr) const {
        return wfm_compose_segments(c, n, repeat, cont);
    }
    cvec take(uint64_t n) {
        cvec out(n);
        out.resize(wfm_compose_execute(c, out.data(), n));
        return out;
    }
    cvec all() {
        cvec out;
        for (;;) {
            cvec b = take(4096);
            out.insert(out.end(), b.begin(), b.end());
            if (b.size() < 4096)
                return out;
        }
    }
    std::string record(double headroom = 0.0) const {
        uint64_t n = 0;
        int32_t rep = 0, cont = 0;
        const wfm_segment_t* s = segs(&n, &rep, &cont);
        char* t = wfm_spec_to_json(s, n, rep, cont, headroom);
        std::string out = t ? t : "";
        std::free(t);
        return out;
    }
};

// The first segment's first source of a one-segment scene.
struct One {
    Composer c;
    explicit One(const std::string& text) : c(text) {}
    const wfm_segment_t& seg() const {
        uint64_t n = 0;
        return c.segs(&n)[0];
    }
    const wfm_source_t& src() const { return seg().sources[0]; }
};

std::string scene(const std::string& segment, const std::string& top = "") {
    return "{" + top + "\"segments\": [" + segment + "]}";
}

TEST(SceneJson, RefusedScenes) {
    const char* cases[] = {
        "",
        "{",
        "[]",
        "{\"segments\": []}",
        "{\"segments\": {}}",
        "{\"Segments\": [{\"type\": \"tone\", \"num_samples\": 10}]}",
        R"({"segments": [{"type": "tone", "sum": [{"type": "tone"}], "num_samples": 10}]})",
        R"({"segments": [{"sum": [], "num_samples": 10}]})",
        R"({"segments": [{"sum": {"type": "tone"}, "num_samples": 10}]})",
        R"({"segments": [{"num_samples": 10}]})",
        R"({"segments": [{"type": "sine", "num_samples": 10}]})",
        R"({"segments": [{"Type": "tone", "num_samples": 10}]})",
        R"({"segments": [{"type": "tone", "num_samples": 10}, {"sum": [{"type": "tone"}, {"freq": 1}]}]})",
        R"({"segments": [{"type": "tone", "num_samples": 10}, 5]})",
        // Numbers that their fields cannot hold.
        R"({"segments": [{"type": "tone", "num_samples": -1}]})",
        R"({"segments": [{"type": "tone", "num_samples": 1e20}]})",
        R"({"segments": [{"type": "tone", "num_samples": 1e999}]})",
        R"({"segments": [{"type": "tone", "num_samples": [10, -5]}]})",
        R"({"segments": [{"type": "tone", "num_samples": 10, "off_samples": 18446744073709551616}]})",
        R"({"segments": [{"type": "tone", "num_samples": 10, "repeats": -2}]})",
        R"({"segments": [{"type": "tone", "num_samples": 10, "seed": -1}]})",
        R"({"segments": [{"type": "tone", "num_samples": 10, "seed": 4294967296}]})",
        R"({"segments": [{"type": "bpsk", "num_samples": 10, "sps": 3e9}]})",
        R"({"segments": [{"type": "bpsk", "num_samples": 10, "sps": -3e9}]})",
        R"({"segments": [{"type": "pn", "num_samples": 10, "pn_poly": -1}]})",
        R"({"segments": [{"type": "tone", "num_samples": 10, "fs": 1e999}]})",
        R"({"segments": [{"type": "tone", "num_samples": 10, "freq": [0, -1e999]}]})",
        R"({"segments": [{"type": "symbols", "num_samples": 10, "symbols": [1, 1e300]}]})",
    };
    for (const char* text : cases) {
        wfm_compose* c = wfm_compose_from_json(text);
        EXPECT_EQ(c, nullptr) << text;
        wfm_compose_destroy(c);
    }
    EXPECT_EQ(wfm_compose_from_json(nullptr), nullptr);
    EXPECT_EQ(wfm_compose_from_file("/nonexistent/scene.json"), nullptr);
}

// A refused scene says which key of which segment (and source of a sum) is
// wrong, and how. A key of the wrong JSON type is refused rather than read as
// absent: "num_samples": "5000" would otherwise play nothing and succeed.
TEST(SceneJson, RefusalsNameSegmentKeyAndReason) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"{", "the scene is not valid JSON (at byte 1)"},
        {"[1]", "the scene must be a JSON object, not an array"},
        {R"({"segments": 5})", "\"segments\" must be an array, not a number"},
        {R"({"segs": []})", "\"segments\" is missing"},
        {R"({"segments": []})", "\"segments\" is empty"},
        {R"({"repeat": 1, "segments": [{"type": "tone"}]})", "\"repeat\" must be true or false, not a number"},
        {R"({"seed_advance": true, "segments": [{"type": "tone"}]})",
         "\"seed_advance\" must be a string, not a boolean"},
        {R"({"headroom": "6", "segments": [{"type": "tone"}]})", "\"headroom\" must be a number, not a string"},
        {R"({"headroom": -400, "segments": [{"type": "tone"}]})",
         "headroom -400 is below -385: its gain is beyond a float"},
        {R"({"segments": [{"type": "tone", "num_samples": 9}, 5]})", "segment 2: must be an object, not a number"},
        {R"({"segments": [{"num_samples": 10}]})", "segment 1: \"type\" is missing"},
        {R"({"segments": [{"type": 3}]})", "segment 1: \"type\" must be a string, not a number"},
        {R"({"segments": [{"type": "sine"}]})",
         "segment 1: type \"sine\" is not one of tone, noise, pn, bpsk, qpsk, chirp, bits, symbols, dsss"},
        // Text from the scene stays on the reason's one line, and short.
        {R"({"segments": [{"type": "bpsk\n"}]})",
         "segment 1: type \"bpsk?\" is not one of tone, noise, pn, bpsk, qpsk, chirp, bits, symbols, dsss"},
        {R"({"segments": [{"type": "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"}]})",
         "segment 1: type \"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqr...\" is not one of tone, noise, pn, bpsk, "
         "qpsk, chirp, bits, symbols, dsss"},
        {R"({"segments": [{"type": "tone", "sum": []}]})", "segment 1: has both \"sum\" and \"type\""},
        {R"({"segments": [{"sum": {}}]})", "segment 1: \"sum\" must be an array, not an object"},
        {R"({"segments": [{"sum": []}]})", "segment 1: \"sum\" is empty"},
        {R"({"segments": [{"sum": [{"type": "tone"}, {"freq": 1}]}]})", "segment 1, source 2: \"type\" is missing"},
        // Keys present with the wrong JSON type.
        {R"({"segments": [{"type": "tone", "num_samples": "5000"}]})",
         "segment 1: \"num_samples\" must be a number or [lo, hi] of two numbers, not a string"},
        {R"({"segments": [{"type": "tone", "num_samples": [1000]}]})",
         "segment 1: \"num_samples\" must be a number or [lo, hi] of two numbers, not that array"},
        {R"({"segments": [{"type": "tone", "num_samples": [1000, "x"]}]})",
         "segment 1: \"num_samples\" must be a number or [lo, hi] of two numbers, not that array"},
        {R"({"segments": [{"type": "tone", "num_samples": [1, 2, 3]}]})",
         "segment 1: \"num_samples\" must be a number or [lo, hi] of two numbers, not that array"},
        {R"({"segments": [{"type": "tone", "freq": true}]})",
         "segment 1: \"freq\" must be a number or [lo, hi] of two numbers, not a boolean"},
        {R"({"segments": [{"type": "tone", "fs": "1e6"}]})", "segment 1: \"fs\" must be a number, not a string"},
        {R"({"segments": [{"type": "tone", "repeats": null}]})", "segment 1: \"repeats\" must be a number, not null"},
        {R"({"segments": [{"type": "tone", "gap_noise": false}]})",
         "segment 1: \"gap_noise\" must be a string, not a boolean"},
        {R"({"segments": [{"type": "tone", "seed": "7"}]})", "segment 1: \"seed\" must be a number, not a string"},
        {R"({"segments": [{"type": "tone", "snr_mode": 2}]})", "segment 1: \"snr_mode\" must be a string, not a number"},
        {R"({"segments": [{"type": "bits", "pattern": 1011}]})", "segment 1: \"pattern\" must be a string, not a number"},
        {R"({"segments": [{"type": "bits", "pattern": "1", "asm": 1}]})",
         "segment 1: \"asm\" must be true or false, not a number"},
        {R"({"segments": [{"type": "bits", "pattern": "1", "randomise": 1}]})",
         "segment 1: \"randomise\" must be a string or a boolean, not a number"},
        {R"({"segments": [{"type": "symbols", "symbols": "1 0"}]})", "segment 1: \"symbols\" must be an array, not a string"},
        {R"({"segments": [{"type": "symbols", "symbols": [1, "a", 0.5, 2]}]})",
         "segment 1: \"symbols\" element 2 must be a number, not a string"},
        {R"({"segments": [{"type": "dsss", "data_code": "11", "symbol_rate": "5"}]})",
         "segment 1: \"symbol_rate\" must be a number, not a string"},
        {R"({"segments": [{"type": "bpsk", "pulse": "rrc", "rrc_span": "8"}]})",
         "segment 1: \"rrc_span\" must be a number, not a string"},
        // Numbers their fields cannot hold, and rates that are not positive.
        {R"({"segments": [{"type": "tone", "num_samples": -5}]})",
         "segment 1: bad value for num_samples: -5 is outside 0..18446744073709551615"},
        {R"({"segments": [{"type": "tone", "seed": 1e12}]})",
         "segment 1: bad value for seed: 1000000000000 is outside 0..4294967295"},
        {R"({"segments": [{"type": "bpsk", "sps": 1e10}]})", "segment 1: bad value for sps: 10000000000 is outside 1..2147483647"},
        {R"({"segments": [{"type": "tone", "fs": 0}]})", "segment 1: fs 0 must be positive"},
        {R"({"segments": [{"type": "tone", "fs": -1e6}]})", "segment 1: fs -1e+06 must be positive"},
        {R"({"segments": [{"type": "tone", "fs": 1e999}]})", "segment 1: fs inf is not a finite number"},
        {R"({"segments": [{"type": "symbols", "symbols": [1, 1e300]}]})",
         "segment 1: \"symbols\" element 2 (1e+300) is not a finite float"},
    };
    for (const auto& c : cases) {
        char why[256] = "unchanged";
        wfm_compose* got = wfm_compose_from_json_why(c.text, why, sizeof why);
        EXPECT_EQ(got, nullptr) << c.text;
        wfm_compose_destroy(got);
        EXPECT_STREQ(why, c.why) << c.text;
    }
    // A missing key keeps its default; a reason is cut to the room given.
    char why[16] = "unchanged";
    Composer ok(wfm_compose_from_json_why(R"({"segments": [{"type": "tone", "num_samples": 5}]})", why, sizeof why));
    ASSERT_NE(ok.c, nullptr);
    EXPECT_STREQ(why, "");
    EXPECT_EQ(wfm_compose_from_json_why(R"({"segments": [{"type": "sine"}]})", why, sizeof why), nullptr);
    EXPECT_STREQ(why, "segment 1: type");
    EXPECT_EQ(wfm_compose_from_json_why(R"({"segments": []})", nullptr, 0), nullptr);
}

TEST(SceneJson, DefaultsAndTopLevelFlags) {
    One s(scene(R"({"type": "bpsk", "num_samples": 100})", R"("repeat": true, "seed_advance": "all", )"));
    ASSERT_NE(s.c.c, nullptr);
    uint64_t n = 0;
    int32_t rep = 0, cont = 1;
    s.c.segs(&n, &rep, &cont);
    EXPECT_EQ(n, 1u);
    EXPECT_NE(rep, 0);
    EXPECT_EQ(cont, 0);
    const wfm_segment_t& g = s.seg();
    EXPECT_EQ(g.fs, 1.0);
    EXPECT_EQ(g.count, 100u);
    EXPECT_EQ(g.off, 0u);
    EXPECT_EQ(g.delay, 0u);
    EXPECT_EQ(g.repeats, 1u);
    const wfm_source_t& x = s.src();
    EXPECT_EQ(x.seed, 1u);
    EXPECT_EQ(x.sps, 8);
    EXPECT_EQ(x.pn_length, 7);
    EXPECT_EQ(x.snr, 100.0);
    EXPECT_EQ(x.crc, 1);
    EXPECT_EQ(x.acq_reps, 1u);
    EXPECT_EQ(x.modulation, 1);
    EXPECT_EQ(x.pulse, 0);
    // Keys are case-sensitive: "Seed" and "FS" are not "seed" and "fs".
    One k(scene(R"({"type": "tone", "num_samples": 10, "Seed": 9, "FS": 5, "fs": 2})"));
    ASSERT_NE(k.c.c, nullptr);
    EXPECT_EQ(k.src().seed, 1u);
    EXPECT_EQ(k.seg().fs, 2.0);
}

TEST(SceneJson, RangesAndBitStrings) {
    const struct {
        const char* value;
        uint32_t bit;
        uint64_t lo, hi;
    } counts[] = {
        {"[1000, 2000]", 0x10, 1000, 2000},
        {"1234.0", 0, 1234, 0},
        {"[1.5e3, 2e3]", 0x10, 1500, 2000},
    };
    for (const auto& c : counts) {
        One s(scene(std::string(R"({"type": "tone", "off_samples": 5, "num_samples": )") + c.value + "}"));
        ASSERT_NE(s.c.c, nullptr) << c.value;
        EXPECT_EQ(s.seg().rangemask & 0x10, c.bit) << c.value;
        EXPECT_EQ(s.seg().count, c.lo) << c.value;
        EXPECT_EQ(s.seg().count_hi, c.hi) << c.value;
    }
    One r(scene(R"({"type": "chirp", "num_samples": 10, "freq": [-5, 5], "f_end": [1, 2],
                   "snr": [10, 20], "level": [-3, -1], "delay_samples": [0, 100]})"));
    ASSERT_NE(r.c.c, nullptr);
    EXPECT_EQ(r.src().rangemask, 0xFu);
    EXPECT_EQ(r.src().freq_hi, 5.0);
    EXPECT_EQ(r.src().level, -3.0);
    EXPECT_EQ(r.seg().rangemask, 0x40u);
    EXPECT_EQ(r.seg().delay_hi, 100u);

    One b(scene(R"({"type": "bits", "num_samples": 64, "pattern": "1 0 1x1"})"));
    ASSERT_NE(b.c.c, nullptr);
    ASSERT_EQ(b.src().n_bits, 4u);
    EXPECT_EQ(std::vector<uint8_t>(b.src().bits, b.src().bits + 4), (std::vector<uint8_t>{1, 0, 1, 1}));
    One sy(scene(R"({"type": "symbols", "num_samples": 8, "symbols": [1, 0, 0, 1, 5]})"));
    ASSERT_NE(sy.c.c, nullptr);
    ASSERT_EQ(sy.src().n_symbols, 2u);
    EXPECT_EQ(sy.src().symbols[1].im, 1.0f);
    // "pattern" is a dsss payload only when "payload" is absent.
    One d(scene(R"({"type": "dsss", "num_samples": 10, "pattern": "11", "payload": "0",
                   "data_code": "1101", "sync": "10"})"));
    ASSERT_NE(d.c.c, nullptr);
    EXPECT_EQ(d.src().n_bits, 1u);
    One d2(scene(R"({"type": "dsss", "num_samples": 10, "pattern": "11", "data_code": "1101",
                    "sync": "10"})"));
    ASSERT_NE(d2.c.c, nullptr);
    EXPECT_EQ(d2.src().n_bits, 2u);
}

TEST(SceneJson, WordKeys) {
    const struct {
        const char* keys;
        int32_t wfm_source_t::*field;
        int32_t value;
    } cases[] = {
        {R"("snr_mode": "ebno")", &wfm_source_t::snr_mode, 2},
        {R"("lfsr": "fibonacci")", &wfm_source_t::lfsr, 1},
        {R"("lfsr": "galois")", &wfm_source_t::lfsr, 0},
        {R"("modulation": "qpsk")", &wfm_source_t::modulation, 2},
        {R"("modulation": "none")", &wfm_source_t::modulation, 0},
        {R"("crc": "none")", &wfm_source_t::crc, 0},
        {R"("crc": "crc16")", &wfm_source_t::crc, 1},
        {R"("randomise": "legacy")", &wfm_source_t::randomise, 2},
        {R"("randomise": "off")", &wfm_source_t::randomise, 0},
        {R"("randomise": true)", &wfm_source_t::randomise, 1},
        {R"("randomise": false)", &wfm_source_t::randomise, 0},
        {R"("pulse": "rrc")", &wfm_source_t::pulse, 1},
        {R"("pulse": "rect")", &wfm_source_t::pulse, 0},
        {R"("asm": true)", &wfm_source_t::asm_, 1},
        {R"("background": true)", &wfm_source_t::background, 1},
    };
    for (const auto& c : cases) {
        One s(scene(std::string(R"({"type": "bits", "num_samples": 100, "pattern": "1011", )") + c.keys + "}"));
        ASSERT_NE(s.c.c, nullptr) << c.keys;
        EXPECT_EQ(s.src().*c.field, c.value) << c.keys;
    }
    One g(scene(R"({"type": "tone", "num_samples": 10, "gap_noise": "off"})"));
    EXPECT_EQ(g.seg().gap_noise_off, 1);
    One g2(scene(R"({"type": "tone", "num_samples": 10, "gap_noise": "auto"})"));
    EXPECT_EQ(g2.seg().gap_noise_off, 0);
    One d(scene(R"({"type": "dsss", "num_samples": 10, "data_code": "1101", "symbol_rate": 0.1, "data": "none"})"));
    ASSERT_NE(d.c.c, nullptr);
    EXPECT_EQ(d.src().data_none, 1);
    One d2(scene(R"({"type": "dsss", "num_samples": 10, "data_code": "1101", "symbol_rate": 0.1, "data": "prbs"})"));
    ASSERT_NE(d2.c.c, nullptr);
    EXPECT_EQ(d2.src().data_none, 0);
}

// A word that no list of its key holds is refused, named by its key, as the
// command line refuses it: read as the default it played something else.
TEST(SceneJson, WordsNoListHoldsAreRefused) {
    const struct {
        const char* segment;
        const char* top;
        const char* why;
    } cases[] = {
        {R"({"type": "bits", "pattern": "1", "num_samples": 9, "modulation": "QPSK"})", "",
         "segment 1: bad value for modulation: \"QPSK\" is not one of none, bpsk, qpsk"},
        {R"({"type": "bits", "pattern": "1", "num_samples": 9, "modulation": "8psk"})", "",
         "segment 1: bad value for modulation: \"8psk\" is not one of none, bpsk, qpsk"},
        {R"({"type": "bpsk", "num_samples": 9, "pulse": "RRC"})", "",
         "segment 1: bad value for pulse: \"RRC\" is not one of rect, rrc"},
        {R"({"type": "tone", "num_samples": 9, "snr_mode": "EsNo"})", "",
         "segment 1: bad value for snr_mode: \"EsNo\" is not one of auto, fs, ebno, esno"},
        {R"({"type": "tone", "num_samples": 9, "gap_noise": "Off"})", "",
         "segment 1: bad value for gap_noise: \"Off\" is not one of auto, off"},
        {R"({"type": "pn", "num_samples": 9, "lfsr": "Fibonacci"})", "",
         "segment 1: bad value for lfsr: \"Fibonacci\" is not one of galois, fibonacci"},
        {R"({"type": "bits", "pattern": "1", "sync": "1", "num_samples": 9, "crc": "CRC16"})", "",
         "segment 1: bad value for crc: \"CRC16\" is not one of none, crc16"},
        {R"({"type": "bits", "pattern": "1", "num_samples": 9, "randomise": "CCSDS"})", "",
         "segment 1: bad value for randomise: \"CCSDS\" is not one of off, ccsds, legacy"},
        {R"({"type": "dsss", "data_code": "11", "symbol_rate": 0.1, "num_samples": 9, "data": "None"})", "",
         "segment 1: bad value for data: \"None\" is not one of prbs, none"},
        {R"({"type": "tone", "num_samples": 9})", R"("repeat": true, "seed_advance": "Noise", )",
         "bad value for seed_advance: \"Noise\" is not one of none, noise, all"},
        {R"({"type": "tone", "num_samples": 9}, {"fs": 1, "num_samples": 9, "sum": [{"type": "tone"},
            {"type": "tone", "snr_mode": "full"}]})", "",
         "segment 2, source 2: bad value for snr_mode: \"full\" is not one of auto, fs, ebno, esno"},
    };
    for (const auto& c : cases) {
        char why[256] = "unchanged";
        wfm_compose* got = wfm_compose_from_json_why(scene(c.segment, c.top).c_str(), why, sizeof why);
        EXPECT_EQ(got, nullptr) << c.segment;
        wfm_compose_destroy(got);
        EXPECT_STREQ(why, c.why) << c.segment;
    }
}

// A number is read as its key's kind, as the command line reads the option:
// a whole number however JSON writes it (4, 4.0 and 4e0 are one number to a
// JSON reader), and nothing else. A fraction, a negative count or a zero
// where at least 1 is needed is refused by its key's name instead of being
// cut or played as something else ("rrc_span": 0 played a rectangular pulse).
TEST(SceneJson, NumbersOfTheirKeysKind) {
    const std::string rs_pattern(1784, '1'); // 223 octets without a CRC
    const struct {
        std::string segment;
        uint64_t wfm_source_t::*u64;
        int32_t wfm_source_t::*i32;
        uint32_t wfm_source_t::*u32;
        uint64_t wfm_segment_t::*seg;
        uint64_t want;
    } taken[] = {
        {R"({"type": "bpsk", "num_samples": 9, "sps": 4.0})", nullptr, &wfm_source_t::sps, nullptr, nullptr, 4},
        {R"({"type": "bpsk", "num_samples": 9, "sps": 4e0})", nullptr, &wfm_source_t::sps, nullptr, nullptr, 4},
        {R"({"type": "bpsk", "num_samples": 9, "sps": 2147483647})", nullptr, &wfm_source_t::sps, nullptr, nullptr,
         2147483647},
        // A recorded sum's shared noise source: no symbols, its "sps" written as 0.
        {R"({"type": "noise", "num_samples": 9, "sps": 0})", nullptr, &wfm_source_t::sps, nullptr, nullptr, 0},
        {R"({"type": "bpsk", "num_samples": 9, "pulse": "rrc", "rrc_span": 6.0})", nullptr, &wfm_source_t::rrc_span,
         nullptr, nullptr, 6},
        {R"({"type": "tone", "num_samples": 9, "pn_length": 0})", nullptr, &wfm_source_t::pn_length, nullptr, nullptr,
         0},
        {R"({"type": "pn", "num_samples": 9, "pn_length": 9.0})", nullptr, &wfm_source_t::pn_length, nullptr, nullptr,
         9},
        {R"({"type": "tone", "num_samples": 9, "seed": 7.0})", nullptr, nullptr, &wfm_source_t::seed, nullptr, 7},
        {R"({"type": "tone", "num_samples": 9, "seed": 4294967295})", nullptr, nullptr, &wfm_source_t::seed, nullptr,
         4294967295u},
        {R"({"type": "tone", "num_samples": 9, "seed": -0.0})", nullptr, nullptr, &wfm_source_t::seed, nullptr, 0},
        {R"({"type": "pn", "num_samples": 9, "pn_length": 10, "pn_poly": 9.6e1})", &wfm_source_t::pn_poly, nullptr,
         nullptr, nullptr, 96},
        {R"({"type": "bits", "num_samples": 9, "pattern": "1", "acq_code": "10", "acq_reps": 3.0})",
         &wfm_source_t::acq_reps, nullptr, nullptr, nullptr, 3},
        {R"({"type": "bits", "num_samples": 9, "crc": "none", "rs_depth": 1.0, "pattern": ")" + rs_pattern + "\"}",
         nullptr, nullptr, &wfm_source_t::rs_depth, nullptr, 1},
        {R"({"type": "tone", "num_samples": 2e3})", nullptr, nullptr, nullptr, &wfm_segment_t::count, 2000},
        {R"({"type": "tone", "num_samples": 9, "off_samples": 1.0e2})", nullptr, nullptr, nullptr,
         &wfm_segment_t::off, 100},
        {R"({"type": "tone", "num_samples": 9, "delay_samples": [5.0, 9]})", nullptr, nullptr, nullptr,
         &wfm_segment_t::delay_hi, 9},
        {R"({"type": "tone", "num_samples": 9, "repeats": 3.0})", nullptr, nullptr, nullptr, &wfm_segment_t::repeats,
         3},
        {R"({"type": "tone", "num_samples": 9, "repeats": 0})", nullptr, nullptr, nullptr, &wfm_segment_t::repeats, 0},
    };
    for (const auto& c : taken) {
        One s(scene(c.segment));
        ASSERT_NE(s.c.c, nullptr) << c.segment;
        const uint64_t got = c.u64   ? s.src().*c.u64
                             : c.i32 ? static_cast<uint64_t>(s.src().*c.i32)
                             : c.u32 ? s.src().*c.u32
                                     : s.seg().*c.seg;
        EXPECT_EQ(got, c.want) << c.segment;
    }
    // A whole number written as a real plays the same bytes as written in digits.
    One a(scene(R"({"type": "qpsk", "sps": 4, "pulse": "rrc", "rrc_span": 3, "seed": 5, "num_samples": 700})"));
    One b(scene(R"({"type": "qpsk", "sps": 4.0, "pulse": "rrc", "rrc_span": 3e0, "seed": 5.0, "num_samples": 7e2})"));
    const cvec x = a.c.all(), y = b.c.all();
    ASSERT_EQ(x.size(), 700u);
    ASSERT_EQ(x.size(), y.size());
    EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(ov_cf32)), 0);

    const struct {
        const char* segment;
        const char* why;
    } refused[] = {
        {R"({"type": "bpsk", "num_samples": 9, "sps": 4.5})", "segment 1: bad value for sps: 4.5 is not a whole number"},
        {R"({"type": "bpsk", "num_samples": 9, "sps": 1.0000000000000002})",
         "segment 1: bad value for sps: 1.0000000000000002 is not a whole number"},
        {R"({"type": "bpsk", "num_samples": 9, "sps": 0})", "segment 1: bad value for sps: 0 is outside 1..2147483647"},
        {R"({"type": "tone", "num_samples": 9, "sps": 0})", "segment 1: bad value for sps: 0 is outside 1..2147483647"},
        {R"({"type": "bpsk", "num_samples": 9, "sps": -4})", "segment 1: bad value for sps: -4 is outside 1..2147483647"},
        {R"({"type": "bpsk", "num_samples": 9, "sps": 2147483648})",
         "segment 1: bad value for sps: 2147483648 is outside 1..2147483647"},
        {R"({"type": "noise", "num_samples": 9, "sps": -1})", "segment 1: bad value for sps: -1 is outside 0..2147483647"},
        {R"({"type": "bpsk", "num_samples": 9, "pulse": "rrc", "rrc_span": 0})",
         "segment 1: bad value for rrc_span: 0 is outside 1..2147483647"},
        {R"({"type": "bpsk", "num_samples": 9, "pulse": "rrc", "rrc_span": 2.5})",
         "segment 1: bad value for rrc_span: 2.5 is not a whole number"},
        {R"({"type": "tone", "num_samples": 9, "pn_length": -1})",
         "segment 1: bad value for pn_length: -1 is outside 0..2147483647"},
        {R"({"type": "pn", "num_samples": 9, "pn_length": 9.5})",
         "segment 1: bad value for pn_length: 9.5 is not a whole number"},
        {R"({"type": "pn", "num_samples": 9, "pn_poly": 0.1})", "segment 1: bad value for pn_poly: 0.1 is not a whole number"},
        {R"({"type": "pn", "num_samples": 9, "pn_poly": 1e20})",
         "segment 1: bad value for pn_poly: 1e+20 is outside 0..18446744073709551615"},
        {R"({"type": "tone", "num_samples": 9, "seed": 7.5})", "segment 1: bad value for seed: 7.5 is not a whole number"},
        {R"({"type": "tone", "num_samples": 9, "seed": -1})", "segment 1: bad value for seed: -1 is outside 0..4294967295"},
        {R"({"type": "tone", "num_samples": 9, "seed": 4294967296})",
         "segment 1: bad value for seed: 4294967296 is outside 0..4294967295"},
        {R"({"type": "bits", "num_samples": 9, "pattern": "1", "acq_code": "10", "acq_reps": 1.5})",
         "segment 1: bad value for acq_reps: 1.5 is not a whole number"},
        {R"({"type": "bits", "num_samples": 9, "pattern": "1", "rs_depth": -1})",
         "segment 1: bad value for rs_depth: -1 is outside 0..4294967295"},
        {R"({"type": "tone", "num_samples": 100.5})", "segment 1: bad value for num_samples: 100.5 is not a whole number"},
        {R"({"type": "tone", "num_samples": [100, 200.5]})",
         "segment 1: bad value for num_samples: 200.5 is not a whole number"},
        {R"({"type": "tone", "num_samples": 1e999})", "segment 1: bad value for num_samples: inf is not a finite number"},
        {R"({"type": "tone", "num_samples": 9, "off_samples": -1})",
         "segment 1: bad value for off_samples: -1 is outside 0..18446744073709551615"},
        {R"({"type": "tone", "num_samples": 9, "delay_samples": [0.5, 9]})",
         "segment 1: bad value for delay_samples: 0.5 is not a whole number"},
        {R"({"type": "tone", "num_samples": 9, "repeats": 2.5})", "segment 1: bad value for repeats: 2.5 is not a whole number"},
        {R"({"type": "tone", "num_samples": 9, "repeats": -1})",
         "segment 1: bad value for repeats: -1 is outside 0..18446744073709551615"},
        {R"({"fs": 1, "num_samples": 9, "sum": [{"type": "tone"}, {"type": "bpsk", "sps": 1.5}]})",
         "segment 1, source 2: bad value for sps: 1.5 is not a whole number"},
        // A continuous dsss symbol rate, as --symbol-rate: positive (0 or below played a burst).
        {R"({"type": "dsss", "num_samples": 9, "data_code": "1101", "acq_code": "1", "symbol_rate": 0})",
         "segment 1: symbol_rate 0 must be positive"},
        {R"({"type": "dsss", "num_samples": 9, "data_code": "1101", "acq_code": "1", "symbol_rate": -1e3})",
         "segment 1: symbol_rate -1000 must be positive"},
    };
    for (const auto& c : refused) {
        char why[256] = "unchanged";
        wfm_compose* got = wfm_compose_from_json_why(scene(c.segment).c_str(), why, sizeof why);
        EXPECT_EQ(got, nullptr) << c.segment;
        wfm_compose_destroy(got);
        EXPECT_STREQ(why, c.why) << c.segment;
    }
}

// Every source type: the scene recorded from the composer and read back
// renders exactly the same samples, and recording it again gives the same text.
TEST(SceneJson, RecordRoundTripEveryType) {
    const char* segments[] = {
        R"({"type": "tone", "fs": 1e6, "freq": [1000, 9000], "snr": 20, "num_samples": 3000,
            "off_samples": [10, 90], "delay_samples": 40, "repeats": 2, "seed": 7})",
        R"({"type": "noise", "fs": 1e6, "level": -6, "num_samples": 2000, "seed": 3})",
        R"({"type": "pn", "fs": 1e6, "sps": 4, "pn_length": 9, "lfsr": "fibonacci", "snr": 15,
            "num_samples": 2000})",
        R"({"type": "bpsk", "fs": 1e6, "sps": 4, "snr": 8, "snr_mode": "ebno", "pulse": "rrc",
            "rrc_beta": 0.25, "rrc_span": 6, "num_samples": 2500, "gap_noise": "off", "off_samples": 100})",
        R"({"type": "qpsk", "fs": 2e6, "freq": 1e5, "sps": 8, "snr": 12, "snr_mode": "esno",
            "num_samples": 2000, "level": [-6, -2]})",
        R"({"type": "chirp", "fs": 1e6, "freq": -2e5, "f_end": 2e5, "snr": 30, "num_samples": 4000})",
        R"({"type": "bits", "fs": 1e6, "sps": 4, "modulation": "qpsk", "pattern": "1011001110001011",
            "snr": 25, "num_samples": 1500})",
        R"({"type": "bits", "fs": 1e6, "sps": 2, "modulation": "bpsk", "pattern": "10110011",
            "acq_code": "1010", "acq_reps": 3, "sync": "11100010", "crc": "none", "snr": 40,
            "num_samples": 800})",
        R"({"type": "bits", "fs": 1e6, "sps": 2, "pattern": "1011001110001011", "asm": true,
            "randomise": "ccsds", "conv": true, "snr": 40, "num_samples": 800})",
        R"({"type": "symbols", "fs": 1e6, "sps": 4, "symbols": [0.7, 0.7, -0.7, 0.7, 0.25, -1],
            "snr": 30, "num_samples": 600})",
        R"({"type": "dsss", "fs": 1e6, "sps": 2, "acq_code": "1100", "acq_reps": 2,
            "data_code": "1101001", "sync": "1011", "payload": "10011", "crc": "none", "snr": 10})",
        R"({"type": "dsss", "fs": 1e6, "sps": 2, "data_code": "1101001", "symbol_rate": 5000,
            "payload": "1001", "snr": 5, "snr_mode": "esno", "num_samples": 3000})",
        R"({"type": "dsss", "fs": 1e6, "sps": 2, "data_code": "1101001", "symbol_rate": 5000,
            "data": "none", "num_samples": 3000})",
        R"({"fs": 1e6, "num_samples": 3000, "delay_samples": 50, "sum": [
              {"type": "bpsk", "sps": 8, "snr": 20, "pulse": "rrc"},
              {"type": "tone", "freq": 2e5, "snr": 10, "seed": 2},
              {"type": "tone", "freq": -1e5, "level": -3, "background": true}]})",
        // Sums whose floor is drawn per instance, and one whose other source has a mode of its own.
        R"({"fs": 1e6, "num_samples": 2000, "repeats": 3, "sum": [
              {"type": "tone", "freq": 1e5, "snr": [10, 30], "level": [-6, 0]},
              {"type": "qpsk", "sps": 4, "snr": [0, 20], "snr_mode": "esno", "seed": 2}]})",
        R"({"fs": 1e6, "num_samples": 2000, "repeats": 2, "sum": [
              {"type": "noise", "level": [-30, -20]}, {"type": "tone", "freq": 1e5, "snr": 15}]})",
        R"({"fs": 1e6, "num_samples": 2000, "sum": [{"type": "tone", "freq": 1e5, "snr": 20},
              {"type": "dsss", "sps": 2, "data_code": "1101001", "symbol_rate": 5000, "snr": 0,
               "snr_mode": "esno", "seed": 9}]})",
    };
    for (const char* seg : segments) {
        Composer a(scene(seg));
        ASSERT_NE(a.c, nullptr) << seg;
        const std::string rec = a.record(3.5);
        ASSERT_FALSE(rec.empty()) << seg;
        EXPECT_EQ(wfm_spec_headroom(rec.c_str()), 3.5);
        Composer b(rec);
        ASSERT_NE(b.c, nullptr) << rec;
        EXPECT_EQ(b.record(3.5), rec) << "recording the read-back scene changes it";
        const cvec x = a.all(), y = b.all();
        ASSERT_GT(x.size(), 0u) << seg;
        ASSERT_EQ(x.size(), y.size()) << seg;
        EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(ov_cf32)), 0) << rec;
    }
}

// The writer's key order and the keys it leaves out, read with cJSON itself.
TEST(SceneJson, WriterKeysInOrder) {
    auto keys = [](const cJSON* o) {
        std::vector<std::string> k;
        for (const cJSON* e = o->child; e; e = e->next)
            k.push_back(e->string);
        return k;
    };
    using K = std::vector<std::string>;
    Composer a(scene(R"({"type": "chirp", "fs": 1e6, "f_end": 5, "num_samples": 10, "repeats": 2,
                         "delay_samples": 3, "gap_noise": "off", "level": -1, "pulse": "rrc", "sps": 2})"));
    ASSERT_NE(a.c, nullptr);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(a.record().c_str()), cJSON_Delete);
    ASSERT_TRUE(doc);
    EXPECT_EQ(keys(doc.get()), (K{"version", "repeat", "continuous", "segments"}));
    const cJSON* seg = cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "segments"), 0);
    EXPECT_EQ(keys(seg), (K{"type", "fs", "freq", "f_end", "snr", "snr_mode", "seed", "sps", "pn_length",
                            "pn_poly", "lfsr", "num_samples", "off_samples", "repeats", "delay_samples",
                            "gap_noise", "level", "pulse", "rrc_beta", "rrc_span"}));

    Composer s(scene(R"({"fs": 1e6, "num_samples": 10, "sum": [{"type": "tone"},
                         {"type": "bits", "pattern": "10", "sync": "1100", "asm": true}]})"));
    ASSERT_NE(s.c, nullptr);
    doc.reset(cJSON_Parse(s.record().c_str()));
    seg = cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "segments"), 0);
    EXPECT_EQ(keys(seg), (K{"fs", "num_samples", "off_samples", "sum"}));
    const cJSON* sum = cJSON_GetObjectItem(seg, "sum");
    EXPECT_EQ(keys(cJSON_GetArrayItem(sum, 0)),
              (K{"type", "freq", "snr", "snr_mode", "seed", "sps", "pn_length", "pn_poly", "lfsr"}));
    // A framed bits source keeps its sync word and CRC choice.
    EXPECT_EQ(keys(cJSON_GetArrayItem(sum, 1)),
              (K{"type", "freq", "snr", "snr_mode", "seed", "sps", "pn_length", "pn_poly", "lfsr",
                 "modulation", "asm", "pattern", "acq_reps", "sync", "crc"}));

    // A segment without sources is written with an empty sum.
    wfm_segment_t empty{};
    empty.fs = 1.0;
    empty.count = 5;
    char* t = wfm_spec_to_json(&empty, 1, 1, 0, 0.0);
    ASSERT_NE(t, nullptr);
    doc.reset(cJSON_Parse(t));
    std::free(t);
    seg = cJSON_GetArrayItem(cJSON_GetObjectItem(doc.get(), "segments"), 0);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(seg, "sum")), 0);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(doc.get(), "repeat")));

    // The seed advance of a run is written after "continuous", as its word.
    for (int32_t mode : {WFM_SEED_ADVANCE_NOISE, WFM_SEED_ADVANCE_ALL}) {
        t = wfm_spec_to_json_advance(&empty, 1, 1, 0, mode, 2.0);
        ASSERT_NE(t, nullptr);
        doc.reset(cJSON_Parse(t));
        std::free(t);
        EXPECT_EQ(keys(doc.get()), (K{"version", "repeat", "continuous", "seed_advance", "headroom", "segments"}));
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(doc.get(), "seed_advance")),
                     mode == WFM_SEED_ADVANCE_ALL ? "all" : "noise");
    }
}

TEST(SceneJson, TemplateReadsBack) {
    char* t = wfm_spec_template_json();
    ASSERT_NE(t, nullptr);
    Composer c{std::string(t)};
    std::free(t);
    ASSERT_NE(c.c, nullptr);
    uint64_t n = 0;
    const wfm_segment_t* s = c.segs(&n);
    ASSERT_EQ(n, 3u);
    for (uint64_t i = 0; i < n; ++i) {
        EXPECT_EQ(s[i].fs, 1e6);
        EXPECT_EQ(s[i].count + s[i].off + s[i].delay, 10000u) << i;
    }
    EXPECT_EQ(s[1].sources[0].n_bits, 10u);
    EXPECT_EQ(s[1].sources[0].modulation, 2);
    // The sum got its shared noise floor: bpsk, tone and the appended noise.
    ASSERT_EQ(s[2].n_sources, 3u);
    EXPECT_NEAR(s[2].sources[2].level, -10.969100130080564, 1e-12);
    EXPECT_NEAR(s[2].sources[1].level, -0.9691001300805642, 1e-12);
    EXPECT_EQ(c.all().size(), 30000u);
}

TEST(SceneJson, Headroom) {
    EXPECT_EQ(wfm_spec_headroom(R"({"headroom": 6.5, "segments": []})"), 6.5);
    EXPECT_EQ(wfm_spec_headroom(R"({"segments": []})"), 0.0);
    EXPECT_EQ(wfm_spec_headroom(R"({"headroom": "6"})"), 0.0);
    EXPECT_EQ(wfm_spec_headroom(R"({"Headroom": 6})"), 0.0);
    EXPECT_EQ(wfm_spec_headroom(R"({"headroom": 1e999})"), 0.0);
    EXPECT_EQ(wfm_spec_headroom("{ not json"), 0.0);
    EXPECT_EQ(wfm_spec_headroom(nullptr), 0.0);
}

TEST(SceneJson, ParseSourceObject) {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> o(
        cJSON_Parse(R"({"type": "dsss", "acq_code": "10", "data_code": "111", "seed": 4})"), cJSON_Delete);
    wfm_source_t s;
    ASSERT_EQ(parse_source_obj(o.get(), &s), 0);
    EXPECT_EQ(s.type, 8);
    EXPECT_EQ(s.n_acq_code, 2u);
    EXPECT_EQ(s.n_data_code, 3u);
    EXPECT_EQ(s.seed, 4u);
    wfm_source_release(&s);
    o.reset(cJSON_Parse(R"({"type": "dsss", "acq_code": "10", "seed": 1e10})"));
    EXPECT_EQ(parse_source_obj(o.get(), &s), -1);
    EXPECT_EQ(s.acq_code, nullptr) << "a refused source holds no arrays";
    EXPECT_EQ(parse_source_obj(nullptr, &s), -1);
    EXPECT_EQ(parse_source_obj(o.get(), nullptr), -1);
}

TEST(SceneJson, WriterRefusesIntegersThatAJsonNumberCannotCarry) {
    // Numbers travel as doubles: an integer above 2^53 may come back as a
    // neighbour (another PN polynomial, another sample count), so a scene
    // holding one is not written rather than written so that it plays
    // something else when read back.
    wfm_source_t s{};
    s.type = 2;
    s.snr = 100.0;
    s.sps = 1;
    s.pn_length = 60;
    wfm_segment_t g{};
    g.sources = &s;
    g.n_sources = 1;
    g.fs = 1.0;
    g.count = 10;
    const uint64_t kExact = uint64_t{1} << 53;
    struct Case {
        uint64_t wfm_source_t::*src_field;
        uint64_t wfm_segment_t::*seg_field;
    };
    const Case cases[] = {
        {&wfm_source_t::pn_poly, nullptr},
        {nullptr, &wfm_segment_t::count},    {nullptr, &wfm_segment_t::off},
        {nullptr, &wfm_segment_t::delay},    {nullptr, &wfm_segment_t::repeats},
        {nullptr, &wfm_segment_t::count_hi}, {nullptr, &wfm_segment_t::off_hi},
        {nullptr, &wfm_segment_t::delay_hi},
    };
    for (const Case& c : cases) {
        for (uint64_t v : {kExact - 1, kExact, kExact + 1, UINT64_MAX}) {
            wfm_source_t sv = s;
            wfm_segment_t gv = g;
            gv.sources = &sv;
            gv.rangemask = WFM_RANGE_COUNT | WFM_RANGE_OFF | WFM_RANGE_DELAY;
            if (c.src_field)
                sv.*c.src_field = v;
            else
                gv.*c.seg_field = v;
            char* t = wfm_spec_to_json(&gv, 1, 0, 0, 0.0);
            const size_t at = static_cast<size_t>(&c - cases);
            if (v > kExact) {
                EXPECT_EQ(t, nullptr) << at << " " << v;
            } else {
                EXPECT_NE(t, nullptr) << at << " " << v;
            }
            std::free(t);
        }
    }
    // A polynomial that fits reads back as itself.
    s.pn_poly = kExact - 1;
    char* t = wfm_spec_to_json(&g, 1, 0, 0, 0.0);
    ASSERT_NE(t, nullptr);
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(t), cJSON_Delete);
    std::free(t);
    wfm_source_t back;
    ASSERT_EQ(parse_source_obj(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(j.get(), "segments"), 0),
                               &back),
              0);
    EXPECT_EQ(back.pn_poly, kExact - 1);
    wfm_source_release(&back);
}

TEST(SceneJson, WrittenRealsReadBackEqual) {
    // Values the library's own printer would cut to 15 digits although they
    // differ from that text in the last bit (it compares with a tolerance):
    // a recorded scene must read back as the scene it was.
    const double awkward[] = {std::nextafter(0.1, 1.0), std::nextafter(-10.969100130080564, 0.0),
                              2.0 / 3.0, 1e6 + 1.0 / 3.0, 123456.78901234567, 1e300, 5e-324};
    for (double v : awkward) {
        wfm_source_t s{};
        s.type = 5; // chirp: freq and f_end are both written
        s.freq = v;
        s.f_end = -v;
        s.snr = v;
        s.level = v;
        s.sps = 1;
        s.pulse = 1;
        s.rrc_beta = v;
        s.rrc_span = 8;
        s.rangemask = 0;
        wfm_segment_t g{};
        g.sources = &s;
        g.n_sources = 1;
        g.fs = v;
        g.count = 10;
        char* t = wfm_spec_to_json(&g, 1, 0, 0, v);
        ASSERT_NE(t, nullptr) << v;
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(t), cJSON_Delete);
        std::free(t);
        ASSERT_NE(j, nullptr) << v;
        const cJSON* seg = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(j.get(), "segments"), 0);
        for (const char* key : {"fs", "freq", "f_end", "snr", "level", "rrc_beta"}) {
            const cJSON* n = cJSON_GetObjectItemCaseSensitive(seg, key);
            ASSERT_TRUE(cJSON_IsNumber(n)) << key;
            EXPECT_EQ(n->valuedouble, std::string(key) == "f_end" ? -v : v) << key << " " << v;
        }
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(j.get(), "headroom")->valuedouble, v);
        // Ranged values too.
        s.rangemask = WFM_RANGE_FREQ;
        s.freq_hi = -v;
        t = wfm_spec_to_json(&g, 1, 0, 0, 0.0);
        ASSERT_NE(t, nullptr);
        j.reset(cJSON_Parse(t));
        std::free(t);
        seg = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(j.get(), "segments"), 0);
        const cJSON* r = cJSON_GetObjectItemCaseSensitive(seg, "freq");
        ASSERT_EQ(cJSON_GetArraySize(r), 2);
        EXPECT_EQ(cJSON_GetArrayItem(r, 0)->valuedouble, v);
        EXPECT_EQ(cJSON_GetArrayItem(r, 1)->valuedouble, -v);
    }
    // Integers keep their plain form.
    char* t = wfm_spec_template_json();
    ASSERT_NE(t, nullptr);
    EXPECT_NE(std::string(t).find("\"fs\":\t1000000,"), std::string::npos) << t;
    EXPECT_NE(std::string(t).find("\"rrc_beta\":\t0.35,"), std::string::npos) << t;
    std::free(t);
}

TEST(SceneJson, WriterTakesASegmentWithoutItsSourceArrayAsAGap) {
    // As the composer and the span table take it: an empty "sum", whatever the
    // record's source count says, and no reach into the missing array.
    for (uint64_t n : {1u, 3u}) {
        wfm_segment_t g{};
        g.n_sources = n;
        g.fs = 1e3;
        g.count = 5;
        char* t = wfm_spec_to_json(&g, 1, 0, 0, 0.0);
        ASSERT_NE(t, nullptr) << n;
        std::unique_ptr<cJSON, decltype(&cJSON_Delete)> j(cJSON_Parse(t), cJSON_Delete);
        std::free(t);
        const cJSON* seg = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(j.get(), "segments"), 0);
        const cJSON* sum = cJSON_GetObjectItemCaseSensitive(seg, "sum");
        ASSERT_TRUE(cJSON_IsArray(sum)) << n;
        EXPECT_EQ(cJSON_GetArraySize(sum), 0) << n;
        EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(seg, "type"), nullptr) << n;
    }
}

TEST(SceneJson, SceneFilesAreReadWhole) {
    char dir[] = "/tmp/scene_files_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/s.json";
    const std::string text = scene(R"({"type": "tone", "num_samples": 7})");
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(std::fclose(f), 0);
    uint64_t size = 0;
    char* got = slurp_file(path.c_str(), &size);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), text);
    EXPECT_EQ(size, text.size());
    std::free(got);
    Composer c(wfm_compose_from_file(path.c_str()));
    EXPECT_EQ(c.all().size(), 7u);
    // Only a regular file has a size to read: a directory (whose end offset
    // some file systems report as 2^63 - 1) and a device are refused without
    // asking for a buffer of that size.
    for (const char* p : {static_cast<const char*>(dir), "/dev/null", "/nonexistent/s.json"}) {
        EXPECT_EQ(slurp_file(p, &size), nullptr) << p;
        EXPECT_EQ(wfm_compose_from_file(p), nullptr) << p;
    }
    EXPECT_EQ(slurp_file(nullptr, nullptr), nullptr);
    std::remove(path.c_str());
    rmdir(dir);
}

} // namespace
