// Sample writer: conversion vectors per sample type and byte order, CSV text,
// gain, peak and clip bookkeeping, and I/O failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
