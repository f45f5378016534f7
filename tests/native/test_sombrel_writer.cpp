// Sample writer: conversion vectors per sample type and byte order, CSV text,
// gain, peak and clip bookkeeping, and I/O failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include <unistd.h>

#include "wfm_writer_core.h"

namespace {

// Writes samples through a writer on an in-memory stream and returns the bytes.
struct Written {
    std::string bytes;
    uint64_t accepted = 0;
    double peak = 0;
    double clip_fraction = 0;
    int32_t clipped_flag = 0;
    int close_rc = 0;
};

Written write_through(int32_t file_type, int32_t sample_type, int32_t be,
                      const std::vector<ov_cf32>& in, double gain = 1.0, bool track = false) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    Written r;
    wfm_writer* w = wfm_writer_open(f, file_type, sample_type, be, in.size(), 1e6, 0, 0);
    EXPECT_NE(w, nullptr);
    wfm_writer_set_gain(w, gain);
    wfm_writer_track_clipping(w, track ? 1 : 0);
    r.accepted = wfm_writer_write(w, in.data(), in.size());
    r.peak = wfm_writer_peak(w);
    r.clip_fraction = wfm_writer_clip_fraction(w);
    r.clipped_flag = wfm_writer_get_clipped(w);
    r.close_rc = wfm_writer_close(w);
    std::fclose(f);
    r.bytes.assign(buf, len);
    std::free(buf);
    return r;
}

std::string hex(const std::string& s) {
    std::string out;
    char tmp[4];
    for (unsigned char c : s) {
        std::snprintf(tmp, sizeof tmp, "%02X", c);
        out += tmp;
    }
    return out;
}

struct ByteCase {
    const char* what;
    int32_t type;
    int32_t be;
    ov_cf32 sample;
    const char* hex;
};

TEST(SombrelWriter, ConversionVectors) {
    const ByteCase cases[] = {
        // Above full scale saturates; -1 and below give -full scale, never the most negative value.
        {"ci16 saturates", WFM_SAMPLE_CI16, 0, {1.5f, -2.0f}, "FF7F0180"},
        {"ci16 big endian", WFM_SAMPLE_CI16, 1, {1.5f, -2.0f}, "7FFF8001"},
        {"ci16 minus one", WFM_SAMPLE_CI16, 0, {-1.0f, 0.0f}, "01800000"},
        // +-63.5 truncates towards zero; ci8 has no byte order.
        {"ci8 truncates", WFM_SAMPLE_CI8, 0, {0.5f, -0.5f}, "3FC1"},
        {"ci8 ignores endian", WFM_SAMPLE_CI8, 1, {0.5f, -0.5f}, "3FC1"},
        {"ci32 0.3", WFM_SAMPLE_CI32, 0, {0.3f, -1.0f}, "7F666626" "01000080"},
        {"cf32 little endian", WFM_SAMPLE_CF32, 0, {0.5f, -0.5f}, "0000003F000000BF"},
        {"cf32 big endian", WFM_SAMPLE_CF32, 1, {0.5f, -0.5f}, "3F000000BF000000"},
        {"cf64 big endian", WFM_SAMPLE_CF64, 1, {0.5f, -0.5f}, "3FE0000000000000BFE0000000000000"},
        // A NaN component becomes 0 rather than an undefined conversion.
        {"ci16 NaN", WFM_SAMPLE_CI16, 0, {NAN, 1.0f}, "0000FF7F"},
    };
    for (const auto& c : cases) {
        const Written w = write_through(WFM_FILE_RAW, c.type, c.be, {c.sample});
        EXPECT_EQ(hex(w.bytes), c.hex) << c.what;
        EXPECT_EQ(w.accepted, 1u) << c.what;
        EXPECT_EQ(w.close_rc, 0) << c.what;
    }
    // 0.3f widened and scaled: 644245119, bytes 7F 66 66 26.
    EXPECT_EQ(static_cast<int32_t>(static_cast<double>(0.3f) * 2147483647.0), 644245119);
}

TEST(SombrelWriter, PeakAndClipBookkeeping) {
    // Integer type with tracking: both components of (1.5, -2.0) clip.
    Written w = write_through(WFM_FILE_RAW, WFM_SAMPLE_CI16, 0, {{1.5f, -2.0f}}, 1.0, true);
    EXPECT_EQ(w.peak, 2.0);
    EXPECT_EQ(w.clip_fraction, 1.0);
    EXPECT_EQ(w.clipped_flag, 1);
    // Float types keep the peak but never count clips, even with tracking on.
    w = write_through(WFM_FILE_RAW, WFM_SAMPLE_CF32, 0, {{1.5f, -2.0f}}, 1.0, true);
    EXPECT_EQ(w.peak, 2.0);
    EXPECT_EQ(w.clip_fraction, 0.0);
    EXPECT_EQ(w.clipped_flag, 0);
    // 100 samples with 5 clipped components: 5 / 200.
    std::vector<ov_cf32> v(100, ov_cf32{0.25f, -0.25f});
    for (int i = 0; i < 5; ++i)
        v[i * 7].re = 1.25f;
    w = write_through(WFM_FILE_RAW, WFM_SAMPLE_CI8, 0, v, 1.0, true);
    EXPECT_DOUBLE_EQ(w.clip_fraction, 0.025);
    // Exactly full scale is not clipped, in the vector loops as in the scalar
    // tail: 37 samples are 74 components, whole vectors and a remainder.
    w = write_through(WFM_FILE_RAW, WFM_SAMPLE_CI16, 0, std::vector<ov_cf32>(37, ov_cf32{1.0f, -1.0f}), 1.0, true);
    EXPECT_EQ(w.clipped_flag, 0);
    EXPECT_EQ(w.clip_fraction, 0.0);
    EXPECT_EQ(w.peak, 1.0);
    EXPECT_EQ(hex(w.bytes), [] {
        std::string h;
        for (int i = 0; i < 37; ++i)
            h += "FF7F0180";
        return h;
    }());
    // ... and the next float up is, wherever it sits.
    for (size_t at : {0u, 5u, 36u}) {
        std::vector<ov_cf32> v(37, ov_cf32{1.0f, -1.0f});
        v[at].im = -std::nextafter(1.0f, 2.0f);
        w = write_through(WFM_FILE_RAW, WFM_SAMPLE_CI16, 0, v, 1.0, true);
        EXPECT_EQ(w.clipped_flag, 1) << at;
        EXPECT_DOUBLE_EQ(w.clip_fraction, 1.0 / 74) << at;
    }
    // The gain is applied before everything else, in single precision.
    const double g = std::exp(6.0 * -0.05 * 2.302585092994046);
    EXPECT_EQ(static_cast<float>(g), 0.5011872053146362f);
    w = write_through(WFM_FILE_RAW, WFM_SAMPLE_CF32, 0, {{1.0f, 0.0f}}, g);
    float got;
    std::memcpy(&got, w.bytes.data(), 4);
    EXPECT_EQ(got, 0.5011872053146362f);
    EXPECT_EQ(w.peak, static_cast<double>(0.5011872053146362f));
}

// The writer's rule written out plainly, one component at a time: the gain in
// single precision, |v| raising the peak (a NaN never does) and, for integer
// types, counting when above 1; then the value itself (float types), or
// clamped to [-1, 1] with NaN as 0, times full scale in double precision and
// truncated; bytes reversed for big endian.
struct Reference {
    std::vector<uint8_t> bytes;
    float peak;
    uint64_t clipped = 0;
};

Reference reference_rule(const ov_cf32* x, size_t n, float gain, int32_t type, bool be, float peak) {
    const size_t elem = WFM_SAMPLE_ELEM[type];
    Reference r{std::vector<uint8_t>(2 * n * elem), peak};
    const float* c = reinterpret_cast<const float*>(x); // two packed floats per sample
    for (size_t i = 0; i < 2 * n; ++i) {
        const float v = c[i] * gain;
        const float a = std::fabs(v);
        if (a > r.peak)
            r.peak = a;
        uint8_t b[8];
        if (type == WFM_SAMPLE_CF32) {
            std::memcpy(b, &v, 4);
        } else if (type == WFM_SAMPLE_CF64) {
            const double d = v;
            std::memcpy(b, &d, 8);
        } else {
            r.clipped += a > 1.0f;
            const float k = std::isnan(v) ? 0.0f : (v > 1.0f ? 1.0f : (v < -1.0f ? -1.0f : v));
            const int32_t q = static_cast<int32_t>(static_cast<double>(k) * WFM_SAMPLE_SCALE[type]);
            const int16_t q16 = static_cast<int16_t>(q);
            const int8_t q8 = static_cast<int8_t>(q);
            std::memcpy(b, elem == 4 ? static_cast<const void*>(&q) : elem == 2 ? static_cast<const void*>(&q16) : &q8,
                        elem);
        }
        if (be)
            std::reverse(b, b + elem);
        std::memcpy(r.bytes.data() + i * elem, b, elem);
    }
    return r;
}

// Values at every edge of the rule: NaN of either sign (and a signalling
// one), infinities, signed zeros, subnormals, the clip edges and their
// neighbours, half-steps of the integer scales, and the float extremes.
std::vector<float> awkward_values() {
    std::vector<float> v = {NAN, -NAN, std::numeric_limits<float>::signaling_NaN(), INFINITY, -INFINITY, 0.0f, -0.0f, 1.0f, -1.0f,
                            std::nextafter(1.0f, 2.0f), std::nextafter(1.0f, 0.0f), -std::nextafter(1.0f, 2.0f),
                            -std::nextafter(1.0f, 0.0f), 0.5f, -0.5f, 1e-45f, -1e-45f, FLT_MIN, FLT_MAX, -FLT_MAX,
                            0.3f, -0.7f, 2.0f, -2.0f, 1.4285715f, -1.4285715f, 0.70000005f};
    for (double full : {127.0, 32767.0, 2147483647.0})
        for (double k : {0.5, 1.5, 63.5, full - 0.5})
            for (float s : {1.0f, -1.0f})
                v.push_back(s * static_cast<float>(k / full));
    return v;
}

TEST(SombrelWriter, FusedConversionMatchesScalarRule) {
    const std::vector<float> pool = awkward_values();
    const float gains[] = {1.0f, 0.7f, 2.0f, -1.0f, 0.0f, INFINITY, 0.5011872f};
    const int best = wfm_convert_test_level(-1);
    uint32_t lcg = 12345;
    auto next = [&] {
        lcg = lcg * 1664525u + 1013904223u;
        return lcg >> 8;
    };
    // Every kernel this processor has, each finishing with the scalar loop:
    // every length of 0..40 samples (whole vectors and every tail) at a few
    // offsets of input and output, awkward values in every lane.
    for (int level = 0; level <= best; ++level) {
        wfm_convert_test_level(level);
        for (int32_t type = 0; type < WFM_SAMPLE_TYPES; ++type) {
            const size_t bps = WFM_SAMPLE_BPS[type];
            for (int be = 0; be < 2; ++be)
                for (float gain : gains)
                    for (size_t n = 0; n <= 40; ++n)
                        for (size_t off = 0; off < 4; ++off) {
                            std::vector<ov_cf32> x(n + off);
                            for (auto& s : x) {
                                const uint32_t r = next();
                                // Mostly awkward values, some ordinary ones between them.
                                s.re = r % 3 ? pool[r % pool.size()] : (r % 3001) / 1000.0f - 1.5f;
                                s.im = (r >> 12) % 3 ? pool[(r >> 4) % pool.size()] : ((r >> 4) % 3001) / 1000.0f - 1.5f;
                            }
                            const float peak0 = off == 3 ? 0.8f : 0.0f;
                            const Reference ref = reference_rule(x.data() + off, n, gain, type, be, peak0);
                            std::vector<uint8_t> out(off + n * bps + 16, 0xA5);
                            float peak = peak0;
                            uint64_t clipped = 7;
                            wfm_convert_samples(x.data() + off, n, gain, type, be, out.data() + off, &peak, &clipped);
                            const std::vector<uint8_t> got(out.begin() + off, out.begin() + off + n * bps);
                            const auto what = ::testing::Message() << "level " << level << " type " << type << " be "
                                                                   << be << " gain " << gain << " n " << n << " off "
                                                                   << off;
                            ASSERT_EQ(got, ref.bytes) << what;
                            ASSERT_EQ(std::memcmp(&peak, &ref.peak, 4), 0) << what << " peak " << peak;
                            ASSERT_EQ(clipped, 7 + ref.clipped) << what;
                            ASSERT_TRUE(std::all_of(out.begin(), out.begin() + off, [](uint8_t b) { return b == 0xA5; }));
                            ASSERT_TRUE(std::all_of(out.end() - 16, out.end(), [](uint8_t b) { return b == 0xA5; }));
                            // The peak alone, and with the copy that the stream sink
                            // sends for cf32 at gain 1: the caller's bits, NaN payloads too.
                            if (type == WFM_SAMPLE_CF32 && gain == 1.0f && !be) {
                                float alone = peak0;
                                wfm_peak_samples(x.data() + off, n, nullptr, &alone);
                                ASSERT_EQ(std::memcmp(&alone, &ref.peak, 4), 0) << what << " peak alone " << alone;
                                std::vector<uint8_t> copy(off + n * bps + 16, 0xA5);
                                alone = peak0;
                                wfm_peak_samples(x.data() + off, n, copy.data() + off, &alone);
                                ASSERT_EQ(std::memcmp(&alone, &ref.peak, 4), 0) << what << " peak with copy";
                                if (n) {
                                    ASSERT_EQ(std::memcmp(copy.data() + off, x.data() + off, n * bps), 0) << what;
                                }
                                ASSERT_TRUE(std::all_of(copy.begin(), copy.begin() + off, [](uint8_t b) { return b == 0xA5; }));
                                ASSERT_TRUE(std::all_of(copy.end() - 16, copy.end(), [](uint8_t b) { return b == 0xA5; }));
                            }
                        }
        }
        // A long block: many vectors with their lane counts, and the writer
        // (which shares the code) giving the same bytes and figures.
        std::vector<ov_cf32> x(5003);
        for (auto& s : x) {
            const uint32_t r = next();
            s = {pool[r % pool.size()], (r % 4001) / 1000.0f - 2.0f};
        }
        float alone = 0.0f;
        wfm_peak_samples(x.data(), x.size(), nullptr, &alone);
        EXPECT_EQ(alone, reference_rule(x.data(), x.size(), 1.0f, WFM_SAMPLE_CF32, false, 0.0f).peak) << level;
        for (int32_t type = 0; type < WFM_SAMPLE_TYPES; ++type)
            for (int be = 0; be < 2; ++be) {
                const Reference ref = reference_rule(x.data(), x.size(), 0.7f, type, be, 0.0f);
                const Written w = write_through(WFM_FILE_RAW, type, be, x, 0.7f, true);
                EXPECT_EQ(w.bytes, std::string(ref.bytes.begin(), ref.bytes.end())) << level << " " << type;
                EXPECT_EQ(w.peak, static_cast<double>(ref.peak)) << level << " " << type;
                EXPECT_EQ(w.clip_fraction, static_cast<double>(ref.clipped) / (2.0 * x.size())) << level << " " << type;
            }
    }
    wfm_convert_test_level(-1);
}

TEST(SombrelWriter, CsvMatchesPrintf) {
    // Ties at the ninth decimal, subnormals, signed zero, the 2^32 boundary and non-finite values.
    const std::vector<ov_cf32> v = {{0.25f, -1.0f},         {1e-7f, 3.0f},          {-0.123456789f, 1e30f},
                                    {0, -0.0f},             {0x1p-31f, -0x1p-31f},  {0x1p-30f, 5e-10f},
                                    {1e-45f, -1e-45f},      {4294967040.0f, 0x1p32f}, {INFINITY, NAN},
                                    {-1.5e-9f, 2.5e-9f},    {0.0000000015f, 123456.789f}};
    struct {
        int32_t type;
        const char* fmt;
    } forms[] = {{WFM_SAMPLE_CF32, "%0.9f,%0.9f\n"}, {WFM_SAMPLE_CF64, "%0.17g,%0.17g\n"}};
    for (const auto& f : forms) {
        const Written w = write_through(WFM_FILE_CSV, f.type, 1, v);
        std::string expect;
        char line[256];
        for (const auto& s : v) {
            std::snprintf(line, sizeof line, f.fmt, double(s.re), double(s.im));
            expect += line;
        }
        EXPECT_EQ(w.bytes, expect) << f.fmt;
        EXPECT_EQ(w.accepted, v.size());
    }
    EXPECT_EQ(write_through(WFM_FILE_CSV, WFM_SAMPLE_CF32, 0, {{0.25f, -1.0f}}).bytes,
              "0.250000000,-1.000000000\n");
    // Integer types print the converted integers; byte order is ignored.
    EXPECT_EQ(write_through(WFM_FILE_CSV, WFM_SAMPLE_CI16, 1, {{1.5f, -0.5f}}).bytes, "32767,-16383\n");
}

TEST(SombrelWriter, CsvMatchesPrintfOverManyValues) {
    // Random magnitudes across the float range, both formats.
    std::vector<ov_cf32> v;
    uint32_t x = 12345;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1664525u + 1013904223u;
        float a;
        uint32_t bits = (x & 0x807FFFFFu) | (((x >> 23) % 140 + 60) << 23);
        std::memcpy(&a, &bits, 4);
        v.push_back({a, -a * 0.37f});
    }
    // Dyadic fractions: many land exactly half-way at the ninth decimal (ties go to even).
    for (int i = 0; i < 4000; ++i)
        v.push_back({std::ldexp(float(i), -24), std::ldexp(float(2 * i + 1), -11 - i % 20)});
    for (int32_t type : {WFM_SAMPLE_CF32, WFM_SAMPLE_CF64}) {
        const Written w = write_through(WFM_FILE_CSV, type, 0, v);
        std::string expect;
        char line[256];
        for (const auto& s : v) {
            std::snprintf(line, sizeof line, type == WFM_SAMPLE_CF32 ? "%0.9f,%0.9f\n" : "%0.17g,%0.17g\n",
                          double(s.re), double(s.im));
            expect += line;
        }
        EXPECT_EQ(w.bytes, expect);
    }
}

TEST(SombrelWriter, RefusalsAndFailures) {
    EXPECT_EQ(wfm_writer_open(nullptr, 0, 0, 0, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(wfm_writer_open(stdout, 4, 0, 0, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(wfm_writer_open(stdout, 0, 5, 0, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(wfm_writer_write(nullptr, nullptr, 0), 0u);
    EXPECT_EQ(wfm_writer_close(nullptr), 0);
    EXPECT_EQ(wfm_writer_peak(nullptr), 0.0);
    EXPECT_EQ(wfm_writer_clip_fraction(nullptr), 0.0);
    EXPECT_EQ(wfm_writer_get_peak_dbfs(nullptr), -INFINITY);
    // A sigmf writer needs the .sigmf-data suffix: its metadata path is made from it.
    EXPECT_EQ(wfm_writer_create("/tmp/x.cf32", WFM_FILE_SIGMF, 0, 0, 0, 0, 0, 0, 0, 0), nullptr);

    // A full device: the write comes back short (or the close fails) instead of passing silently.
    wfm_writer* w = wfm_writer_create("/dev/full", WFM_FILE_RAW, WFM_SAMPLE_CF32, 0, 0, 0, 0, 0, 6.0, 0);
    ASSERT_NE(w, nullptr);
    std::vector<ov_cf32> v(8192, ov_cf32{0.5f, 0.5f});
    const uint64_t put = wfm_writer_write(w, v.data(), v.size());
    const int rc = wfm_writer_close(w);
    EXPECT_TRUE(put < v.size() || rc == -1);
    EXPECT_EQ(rc, -1);

    // A created writer applies the headroom and owns its file.
    char path[] = "/tmp/sombrel_writer_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    w = wfm_writer_create(path, WFM_FILE_RAW, WFM_SAMPLE_CF32, 0, 0, 0, 0, 0, 6.0, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(wfm_writer_write(w, v.data(), 2), 2u);
    EXPECT_NEAR(wfm_writer_get_peak_dbfs(w), 20 * std::log10(0.5 * 0.5011872), 1e-5);
    EXPECT_EQ(wfm_writer_close(w), 0);
    FILE* f = std::fopen(path, "rb");
    float first;
    ASSERT_EQ(std::fread(&first, 4, 1, f), 1u);
    std::fclose(f);
    std::remove(path);
    EXPECT_EQ(first, 0.5f * static_cast<float>(std::pow(10.0, -6.0 / 20.0)));
}

} // namespace
