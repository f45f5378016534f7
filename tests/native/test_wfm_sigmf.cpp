// SigMF metadata: data type names, the capture's time and frequency, and the
// annotations of a scene's spans.
#include <gtest/gtest.h>

#include <cJSON.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "wfm_sigmf.h"

namespace {

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

JsonPtr meta(int32_t st, int32_t be, const wfm_segment_t* segs, uint64_t n, double fs, double fc,
             double t, std::string* text = nullptr) {
    char* s = wfm_sigmf_meta_json(st, be, segs, n, fs, fc, t);
    EXPECT_NE(s, nullptr);
    if (!s)
        return JsonPtr(nullptr, cJSON_Delete);
    // The text is copied out before parsing because the buffer is released with std::free two
    // lines later, leaving the parsed tree as the only thing the caller owns.
    if (text)
        *text = s;
    JsonPtr j(cJSON_Parse(s), cJSON_Delete);
    std::free(s);
    return j;
}

// Lookups are case-sensitive, so a key like core:datatype must match its spelling exactly.
const cJSON* at(const cJSON* o, const char* key) { return cJSON_GetObjectItemCaseSensitive(o, key); }
// Records a failure when the key is absent or not a number, but still returns 0.0 so the remaining
// expectations of the test keep running.
double num(const cJSON* o, const char* key) {
    const cJSON* j = at(o, key);
    EXPECT_TRUE(cJSON_IsNumber(j)) << key;
    return j ? j->valuedouble : 0.0;
}
// Returns the marker text for an absent or non-string key, so a comparison fails with a readable
// value instead of touching a null pointer.
std::string str(const cJSON* o, const char* key) {
    const cJSON* j = at(o, key);
    return cJSON_IsString(j) ? j->valuestring : "<missing>";
}

// Value-initialised source: every field not set here is zero, and the defaults of SNR 100, seed 1,
// sps 8 and PN length 7 apply unless a test overrides them.
wfm_source_t source(int32_t type, double freq = 0.0) {
    wfm_source_t s{};
    s.type = type;
    s.freq = freq;
    s.snr = 100.0;
    s.seed = 1;
    s.sps = 8;
    s.pn_length = 7;
    return s;
}

// Value-initialised segment, so repeats, delay and off stay zero unless a test sets them.
wfm_segment_t segment(wfm_source_t* src, uint64_t n, double fs, uint64_t count) {
    wfm_segment_t g{};
    g.sources = src;
    g.n_sources = n;
    g.fs = fs;
    g.count = count;
    return g;
}

// Checks every sample type 0 to 4 in both byte orders; type 4 names ci8 for either order, since
// single bytes carry no endianness.
TEST(SigmfMeta, GlobalAndCapture) {
    const struct {
        int32_t st, be;
        const char* name;
    } types[] = {{0, 0, "cf32_le"}, {0, 1, "cf32_be"}, {1, 0, "cf64_le"}, {1, 1, "cf64_be"},
                 {2, 0, "ci32_le"}, {2, 1, "ci32_be"}, {3, 0, "ci16_le"}, {3, 1, "ci16_be"},
                 {4, 0, "ci8"},     {4, 1, "ci8"}};
    for (const auto& t : types) {
        JsonPtr j = meta(t.st, t.be, nullptr, 0, 1e6, 0.0, 0.0);
        EXPECT_EQ(str(at(j.get(), "global"), "core:datatype"), t.name);
    }
    std::string text;
    JsonPtr j = meta(3, 0, nullptr, 0, 2e6, 1e8, 1.5, &text);
    // Compact output: no newlines or tabs, and no space after a colon or comma.
    EXPECT_EQ(text.find_first_of("\n\t"), std::string::npos) << "compact text";
    EXPECT_EQ(text.find(": "), std::string::npos) << "compact text";
    EXPECT_EQ(text.find(", "), std::string::npos) << "compact text";
    const cJSON* g = at(j.get(), "global");
    std::vector<std::string> keys;
    // Walks the children in order, so the expectation below pins the key order as well as the key
    // set.
    for (const cJSON* e = g->child; e; e = e->next)
        keys.push_back(e->string);
    EXPECT_EQ(keys, (std::vector<std::string>{"core:datatype", "core:sample_rate", "core:version",
                                              "core:description", "core:author"}));
    EXPECT_EQ(num(g, "core:sample_rate"), 2e6);
    EXPECT_EQ(str(g, "core:version"), "1.0.0");
    EXPECT_EQ(str(g, "core:author"), "orvane sombrel");
    const cJSON* cap = cJSON_GetArrayItem(at(j.get(), "captures"), 0);
    EXPECT_EQ(num(cap, "core:sample_start"), 0.0);
    // A start time of 1.5 seconds after the epoch gives a UTC datetime with six fractional digits.
    EXPECT_EQ(str(cap, "core:datetime"), "1970-01-01T00:00:01.500000Z");
    EXPECT_EQ(num(cap, "core:frequency"), 1e8);
    EXPECT_EQ(cJSON_GetArraySize(at(j.get(), "annotations")), 0);

    // Nothing for a zero rate, centre or start time.
    j = meta(0, 0, nullptr, 0, 0.0, 0.0, 0.0);
    EXPECT_EQ(at(at(j.get(), "global"), "core:sample_rate"), nullptr);
    cap = cJSON_GetArrayItem(at(j.get(), "captures"), 0);
    EXPECT_EQ(at(cap, "core:datetime"), nullptr);
    EXPECT_EQ(at(cap, "core:frequency"), nullptr);
    // Sample type 5 lies past the table above, so no metadata text is produced.
    EXPECT_EQ(wfm_sigmf_meta_json(5, 0, nullptr, 0, 1, 0, 0), nullptr);
}

TEST(SigmfMeta, Datetimes) {
    const struct {
        double t;
        const char* text;
    } cases[] = {
        {1.5, "1970-01-01T00:00:01.500000Z"},
        {1700000000.123456789, "2023-11-14T22:13:20.123456Z"},
        {-0.25, "1969-12-31T23:59:59.750000Z"},
        {951782400.000001, "2000-02-29T00:00:00.000000Z"},
    };
    // The cases cover a negative time, which lands in the previous second (-0.25 gives
    // 23:59:59.750000), and the 2000-02-29 leap day, where the extra microsecond does not show in
    // the six digits.
    for (const auto& c : cases) {
        JsonPtr j = meta(0, 0, nullptr, 0, 1.0, 0.0, c.t);
        EXPECT_EQ(str(cJSON_GetArrayItem(at(j.get(), "captures"), 0), "core:datetime"), c.text) << c.t;
    }
    // A time with no calendar form leaves the datetime out, never garbage.
    for (double t : {1e300, -1e300, __builtin_nan(""), __builtin_inf()}) {
        // Huge, NaN and infinite times have no calendar form, so the datetime key must be absent.
        JsonPtr j = meta(0, 0, nullptr, 0, 1.0, 0.0, t);
        EXPECT_EQ(at(cJSON_GetArrayItem(at(j.get(), "captures"), 0), "core:datetime"), nullptr) << t;
    }
}

// With a zero global rate, the rate comes from the segments only when they all agree; a given rate
// wins even over disagreeing segments.
TEST(SigmfMeta, SampleRateOfSegments) {
    wfm_source_t t = source(0);
    wfm_segment_t same[2] = {segment(&t, 1, 5e5, 10), segment(&t, 1, 5e5, 10)};
    wfm_segment_t mixed[2] = {segment(&t, 1, 5e5, 10), segment(&t, 1, 1e6, 10)};
    JsonPtr j = meta(0, 0, same, 2, 0.0, 0.0, 0.0);
    EXPECT_EQ(num(at(j.get(), "global"), "core:sample_rate"), 5e5);
    j = meta(0, 0, mixed, 2, 0.0, 0.0, 0.0);
    EXPECT_EQ(at(at(j.get(), "global"), "core:sample_rate"), nullptr);
    j = meta(0, 0, mixed, 2, 2e6, 0.0, 0.0);
    EXPECT_EQ(num(at(j.get(), "global"), "core:sample_rate"), 2e6) << "a given rate stands";
}

TEST(SigmfMeta, Annotations) {
    wfm_source_t bpsk = source(3, 1000.0);
    bpsk.sps = 4;
    bpsk.snr = 12.5;
    bpsk.snr_mode = 2;
    wfm_source_t chirp = source(5, 5000.0);
    chirp.f_end = -5000.0;
    wfm_source_t tone = source(0, 250.0);
    wfm_source_t pn0 = source(2, 10.0);
    pn0.sps = 0;
    wfm_source_t dsss = source(8);
    dsss.sps = 2;
    dsss.symbol_rate = 1000.0;
    dsss.data_none = 1;
    wfm_source_t pair[2] = {tone, chirp};
    wfm_segment_t segs[4] = {segment(&bpsk, 1, 1e6, 1000), segment(pair, 2, 1e6, 500),
                             segment(&pn0, 1, 1e6, 10), segment(&dsss, 1, 1e6, 20)};
    segs[1].repeats = 3;
    segs[1].delay = 100;
    segs[1].off = 7;
    const double fc = 1e8;
    JsonPtr j = meta(0, 0, segs, 4, 1e6, fc, 0.0);
    const cJSON* ann = at(j.get(), "annotations");
    // One annotation for the BPSK segment, two sources times three repeats for the pair, then one
    // each for the PN and DSSS segments.
    ASSERT_EQ(cJSON_GetArraySize(ann), 1 + 6 + 1 + 1);

    const cJSON* a = cJSON_GetArrayItem(ann, 0);
    EXPECT_EQ(num(a, "core:sample_start"), 0.0);
    EXPECT_EQ(num(a, "core:sample_count"), 1000.0);
    // Width is fs/sps: 1e6/4 = 250000, so the edges sit 125000 either side of fc plus the source
    // frequency.
    EXPECT_EQ(num(a, "core:freq_lower_edge"), 1e8 + 1000 - 125000);
    EXPECT_EQ(num(a, "core:freq_upper_edge"), 1e8 + 1000 + 125000);
    EXPECT_EQ(str(a, "core:label"), "bpsk");
    EXPECT_EQ(num(a, "sombrel:snr"), 12.5);
    // snr_mode 2 is written as the label ebno.
    EXPECT_EQ(str(a, "sombrel:snr_mode"), "ebno");
    EXPECT_EQ(num(a, "sombrel:sps"), 4.0);
    // A zero symbol rate leaves the key out.
    EXPECT_EQ(at(a, "sombrel:symbol_rate"), nullptr);

    // Three instances of two sources: each instance starts 100 + 500 + 7
    // samples after the previous one, its signal 100 samples after its start.
    for (int inst = 0; inst < 3; ++inst) {
        // Instance 2, for example: 1000 + 2 * 607 + 100 = 2314.
        const double start = 1000 + inst * 607 + 100;
        const cJSON* t = cJSON_GetArrayItem(ann, 1 + 2 * inst);
        const cJSON* c = cJSON_GetArrayItem(ann, 2 + 2 * inst);
        EXPECT_EQ(num(t, "core:sample_start"), start);
        EXPECT_EQ(num(c, "core:sample_start"), start);
        EXPECT_EQ(str(t, "core:label"), "tone");
        // A tone has zero width: both edges at fc + 250.
        EXPECT_EQ(num(t, "core:freq_lower_edge"), fc + 250);
        EXPECT_EQ(num(t, "core:freq_upper_edge"), fc + 250);
        EXPECT_EQ(str(c, "core:label"), "chirp");
        // The chirp's edges are ordered low to high whichever of freq and f_end is larger.
        EXPECT_EQ(num(c, "core:freq_lower_edge"), fc - 5000);
        EXPECT_EQ(num(c, "core:freq_upper_edge"), fc + 5000);
    }
    const cJSON* p = cJSON_GetArrayItem(ann, 7);
    // With sps 0 there is no width to derive, so both edges fall on fc + 10.
    EXPECT_EQ(num(p, "core:freq_lower_edge"), fc + 10) << "no symbol rate without sps";
    EXPECT_EQ(num(p, "core:freq_upper_edge"), fc + 10);
    const cJSON* d = cJSON_GetArrayItem(ann, 8);
    EXPECT_EQ(num(d, "sombrel:symbol_rate"), 1000.0);
    EXPECT_EQ(str(d, "sombrel:data"), "none");
    // Width again comes from fs/sps, 1e6/2 = 5e5, not from the 1000 symbol rate: the upper edge is
    // fc + 250000.
    EXPECT_EQ(num(d, "core:freq_upper_edge"), fc + 250000);
    std::vector<std::string> keys;
    for (const cJSON* e = d->child; e; e = e->next)
        keys.push_back(e->string);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "core:sample_start", "core:sample_count", "core:freq_lower_edge",
                        "core:freq_upper_edge", "core:label", "sombrel:snr", "sombrel:snr_mode",
                        "sombrel:sps", "sombrel:seed", "sombrel:pn_length", "sombrel:pn_poly",
                        "sombrel:symbol_rate", "sombrel:data"}));
}

TEST(SigmfMeta, NumbersReadBackEqual) {
    // The library's printer cuts some values to 15 digits although they differ
    // from that text in the last bit; the metadata must read back equal.
    const double fs = 1e6 + 1.0 / 3.0, fc = std::nextafter(2.4e9, 0.0), f = std::nextafter(0.1, 1.0);
    wfm_source_t bpsk = source(3, f);
    bpsk.sps = 3;
    bpsk.snr = 2.0 / 3.0;
    wfm_segment_t g = segment(&bpsk, 1, fs, 100);
    JsonPtr j = meta(0, 0, &g, 1, fs, fc, 0.0);
    EXPECT_EQ(num(at(j.get(), "global"), "core:sample_rate"), fs);
    EXPECT_EQ(num(cJSON_GetArrayItem(at(j.get(), "captures"), 0), "core:frequency"), fc);
    const cJSON* a = cJSON_GetArrayItem(at(j.get(), "annotations"), 0);
    // Edges are compared exactly, so they must be computed as f + fc minus or plus fs/sps/2 with
    // sps 3 and printed at full precision.
    EXPECT_EQ(num(a, "core:freq_lower_edge"), f + fc - fs / 3 / 2.0);
    EXPECT_EQ(num(a, "core:freq_upper_edge"), f + fc + fs / 3 / 2.0);
    EXPECT_EQ(num(a, "sombrel:snr"), 2.0 / 3.0);
}

TEST(SigmfMeta, SegmentWithoutItsSourceArrayIsAGap) {
    // A record whose source array is absent is a gap, as the composer and the
    // span table take it, whatever its source count says: no annotation, and
    // no reach into the missing array.
    wfm_source_t tone = source(0, 250.0);
    wfm_segment_t segs[2] = {segment(nullptr, 2, 1e6, 300), segment(&tone, 1, 1e6, 40)};
    JsonPtr j = meta(0, 0, segs, 2, 1e6, 0.0, 0.0);
    const cJSON* ann = at(j.get(), "annotations");
    ASSERT_EQ(cJSON_GetArraySize(ann), 1);
    EXPECT_EQ(str(cJSON_GetArrayItem(ann, 0), "core:label"), "tone");
    // The tone's annotation starts at 0 even after the 300-count gap record.
    EXPECT_EQ(num(cJSON_GetArrayItem(ann, 0), "core:sample_start"), 0.0);
}

// A trailing .sigmf-data in the last path component is replaced; any other name, including a bare
// sigmf-data or that suffix inside a directory name, gets .sigmf-meta appended.
TEST(SigmfMeta, MetadataPath) {
    const struct {
        const char* data;
        const char* meta;
    } cases[] = {
        {"rec.sigmf-data", "rec.sigmf-meta"},
        {"/a.b/c.sigmf-data", "/a.b/c.sigmf-meta"},
        {"x.sigmf-data", "x.sigmf-meta"},
        {".sigmf-data", ".sigmf-meta"},
        {"sigmf-data", "sigmf-data.sigmf-meta"},
        {"dir.sigmf-data/x", "dir.sigmf-data/x.sigmf-meta"},
        {"rec.cf32", "rec.cf32.sigmf-meta"},
        {"rec", "rec.sigmf-meta"},
    };
    char out[1024];
    for (const auto& c : cases) {
        ASSERT_EQ(wfm_sigmf_meta_path(c.data, out, sizeof out), 0) << c.data;
        EXPECT_STREQ(out, c.meta);
    }
    // A path that does not fit fails instead of naming another file.
    const std::string long_path(1012, 'p');
    EXPECT_EQ(wfm_sigmf_meta_path(long_path.c_str(), out, sizeof out), 0);
    EXPECT_EQ(wfm_sigmf_meta_path((long_path + "q").c_str(), out, sizeof out), -1);
    // rec.sigmf-meta needs 15 bytes with its terminator, more than the 8 given.
    EXPECT_EQ(wfm_sigmf_meta_path("rec", out, 8), -1);
    // Both an open that fails and a write that fails (writing to /dev/full reports no space) must
    // return -1.
    EXPECT_EQ(wfm_sigmf_write_meta("/nonexistent-dir/x.sigmf-meta", 0, 0, nullptr, 0, 1, 0, 0), -1);
    EXPECT_EQ(wfm_sigmf_write_meta("/dev/full", 0, 0, nullptr, 0, 1, 0, 0), -1);
}

} // namespace
