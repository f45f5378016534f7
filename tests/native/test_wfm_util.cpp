// Waveform helpers: the symbol maps on every path (vector blocks, scalar tail,
// and buffers that overlap, which must behave as the element-by-element loop),
// CRC-16 against its published check value, and the pulse-response domains.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "wfm/wfm_pulse.h"
#include "wfm/wfm_util.h"

namespace {

// The maps one element at a time, in order, straight from their definition.
void bpsk_ref(const uint8_t* in, size_t n, ov_cf32* out) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = in[i];
        out[i] = {(b & 1) ? -1.0f : 1.0f, 0.0f};
    }
}

void qpsk_ref(const uint8_t* in, size_t n, ov_cf32* out) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t s = in[i];
        out[i] = {static_cast<float>(1 - 2 * (s & 1)) * 0.70710677f,
                  static_cast<float>(1 - 2 * ((s >> 1) & 1)) * 0.70710677f};
    }
}

bool same_bits(const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

using MapFn = void (*)(const uint8_t*, size_t, ov_cf32*);

struct MapCase {
    MapFn fn, ref;
    const char* name;
};

class SymbolMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(SymbolMap, EveryLengthMatchesTheElementLoop) {
    uint32_t x = 12345;
    for (size_t n = 0; n <= 70; ++n) {
        std::vector<uint8_t> in(n);
        for (auto& b : in)
            b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        std::vector<ov_cf32> got(n + 1, ov_cf32{7, 7}), want(n + 1, ov_cf32{7, 7});
        GetParam().fn(in.data(), n, got.data());
        GetParam().ref(in.data(), n, want.data());
        EXPECT_TRUE(same_bits(got.data(), want.data(), (n + 1) * sizeof(ov_cf32))) << n;
    }
}

TEST_P(SymbolMap, OverlappingBuffersBehaveAsTheElementLoop) {
    // The input bytes sit inside the output: in place at the start, and further in, where
    // early outputs overwrite inputs not yet read.
    for (size_t offset : {0u, 3u, 8u, 64u, 100u}) {
        const size_t n = 40;
        std::vector<uint8_t> a(n * sizeof(ov_cf32) + 128), b(a.size());
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = b[i] = static_cast<uint8_t>(i * 37 + 11);
        GetParam().fn(a.data() + offset, n, reinterpret_cast<ov_cf32*>(a.data()));
        // The reference loop on an identical buffer.
        GetParam().ref(b.data() + offset, n, reinterpret_cast<ov_cf32*>(b.data()));
        EXPECT_EQ(a, b) << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Maps, SymbolMap,
                         ::testing::Values(MapCase{bpsk_map, bpsk_ref, "bpsk"},
                                           MapCase{qpsk_map, qpsk_ref, "qpsk"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Crc16, CheckValueAndEdges) {
    const char* text = "123456789";
    std::vector<uint8_t> bits;
    for (const char* p = text; *p; ++p)
        for (int k = 7; k >= 0; --k)
            bits.push_back(static_cast<uint8_t>((*p >> k) & 1));
    EXPECT_EQ(crc16(bits.data(), bits.size()), 0x29B1);
    EXPECT_EQ(crc16(nullptr, 0), 0xFFFF);
    EXPECT_EQ(crc16(nullptr, 10), 0xFFFF);
    const uint8_t odd[] = {3, 2, 255}, plain[] = {1, 0, 1};
    EXPECT_EQ(crc16(odd, 3), crc16(plain, 3));
}

TEST(PulseResponses, DomainAndSizes) {
    const double t[] = {0.0, 0.5, 1.0, 2.5};
    double out[4];
    for (double beta : {-0.01, 1.01, std::nan(""), HUGE_VAL}) {
        rrc_h(t, 4, out, beta);
        for (double v : out)
            EXPECT_EQ(v, 0.0);
        rc_h(t, 4, out, beta);
        for (double v : out)
            EXPECT_EQ(v, 0.0);
    }
    rc_h(t, 4, out, 0.5);
    EXPECT_EQ(out[0], 1.0);
    EXPECT_NEAR(out[2], 0.5 / 2 * std::sin(M_PI / 1.0), 1e-15);  // the limit at 1/(2 beta)
    // Zero or negative sizes write zeros when the count is not negative, nothing otherwise.
    std::vector<float> taps(16, 5.0f);
    rrc_taps(0, 4, taps.data(), 0.35);
    EXPECT_EQ(taps[0], 0.0f);
    EXPECT_EQ(taps[1], 5.0f);
    rrc_taps(-1, -2, taps.data(), 0.35);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(taps[i], 0.0f);
    EXPECT_EQ(taps[5], 5.0f);
    taps.assign(16, 5.0f);
    rrc_taps(-1, 2, taps.data(), 0.35);
    EXPECT_EQ(taps[0], 5.0f);
    // 2 * INT32_MIN * INT32_MIN is 2^63: no buffer holds that many taps, so none are written
    // (and the count must not be formed by overflowing 64 signed bits on the way).
    rrc_taps(INT32_MIN, INT32_MIN, taps.data(), 0.35);
    EXPECT_EQ(taps[0], 5.0f);
    // Spreading: a short code silences the block; sf <= 0 writes nothing.
    const ov_cf32 syms[2] = {{1, 2}, {-3, 4}};
    const uint8_t code[3] = {0, 1, 1};
    std::vector<ov_cf32> sp(8, ov_cf32{9, 9});
    dsss_spread(syms, 2, code, 3, 4, sp.data());
    for (const auto& v : sp)
        EXPECT_TRUE(v.re == 0.0f && v.im == 0.0f);
    sp.assign(8, ov_cf32{9, 9});
    dsss_spread(syms, 2, code, 3, 0, sp.data());
    dsss_spread(syms, 2, code, 3, -2, sp.data());
    EXPECT_EQ(sp[0].re, 9.0f);
    dsss_spread(syms, 2, code, 3, 2, sp.data());
    EXPECT_TRUE(sp[1].re == -1.0f && sp[1].im == -2.0f && sp[2].re == -3.0f);
}

}  // namespace
