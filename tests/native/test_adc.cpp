// ADC model: scale, rounding and saturation at every width, the dither
// sequence and its replay, split invariance, and the "ADC " blob with its
// payload checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "cvt/adc_core.h"
#include "ov/ov_status.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Pairs the handle with adc_destroy, so a converter is still freed when an ASSERT returns early.
struct AdcDeleter {
    void operator()(adc_t* a) const { adc_destroy(a); }
};
using Adc = std::unique_ptr<adc_t, AdcDeleter>;

// adc_create refuses some arguments, as CreateRefusals shows. The Adc then holds null and tests
// false.
Adc make(uint32_t bits, int dithering, float dbfs) { return Adc(adc_create(bits, dithering, dbfs)); }

// Runs one sample through the block call adc_steps, so the single-value cases use the same path as
// long blocks.
int64_t one(adc_t* a, float x) {
    int64_t r;
    adc_steps(a, &x, &r, 1);
    return r;
}

// Samples that exercise the rule at a width: the limits and the floats next
// to them, exact half codes, NaN, infinities, huge values, signed zeros, noise.
std::vector<float> hostile(size_t n, uint32_t bits, double scale, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.2f, 1.2f);
    // top is the input that scales to 2^(bits-1), one past the top code. At 16 bits with scale
    // 32768 it is 1.0.
    const float top = float(std::ldexp(1.0, int(bits) - 1) / scale);
    // The last three entries land on exact half codes: 0.5, -2.5 and the top code plus one half.
    // They make the rounding of ties come up.
    const float specials[] = {1.0f,  -1.0f, std::nextafter(1.0f, 0.0f), -std::nextafter(1.0f, 0.0f), 2.0f, -2.0f,
                              top,   -top,  std::nextafter(top, 0.0f),  std::nextafter(-top, -kInf),  1e30f, -1e30f,
                              kInf,  -kInf, kNaN,                       0.0f,                        -0.0f,
                              float(0.5 / scale), float(-2.5 / scale), float((std::ldexp(1.0, int(bits) - 1) - 0.5) / scale)};
    std::vector<float> v(n);
    for (auto& x : v)
        x = g() % 3 == 0 ? specials[g() % std::size(specials)] : u(g);
    return v;
}

} // namespace

namespace adc_detail {
int force_kernel_level(int level); // test hook: 0 the scalar rule, 1 AVX-512, -1 best
}

// At -10 dBFS the scale is 32768 · 10^(10/20) ≈ 103621.514, so 0.1 scales to about 10362.15 and
// rounds to 10362. The clip limits stay those of 16 bits.
TEST(Adc, ScaleAndRounding) {
    Adc a = make(16, 0, -10.0f);
    ASSERT_TRUE(a);
    EXPECT_NEAR(a->scale, 103621.514368, 1e-6);
    EXPECT_EQ(a->clip_max, 32767);
    EXPECT_EQ(a->clip_min, -32768);
    EXPECT_EQ(one(a.get(), 0.1f), 10362);

    Adc b = make(16, 0, 0.0f);
    EXPECT_EQ(b->scale, 32768.0);
    struct Case {
        float x;
        int64_t code;
        bool flagged;
    };
    // Ties round away from zero: 0.5 → 1, -0.5 → -1, 1.5 → 2. -1.0 gives -32768 exactly and is not
    // flagged, while 1.0 scales to 32768 and saturates with the flag. 32767.4 rounds inside the
    // range yet is flagged, so the flag follows the scaled value passing a limit, not the stored
    // code. NaN gives the bottom code without the flag.
    const Case cases[] = {{0.5f, 16384, false},         {-1.0f, -32768, false},       {1.0f, 32767, true},
                          {0.5f / 32768, 1, false},     {-0.5f / 32768, -1, false},   {1.5f / 32768, 2, false},
                          {-32768.5f / 32768, -32768, true}, {32767.4f / 32768, 32767, true},
                          {1e30f, 32767, true},         {-1e30f, -32768, true},       {kInf, 32767, true},
                          {-kInf, -32768, true},        {kNaN, -32768, false}};
    for (const Case& c : cases) {
        // Reset before each case, so the flag that is read belongs to that sample alone.
        adc_reset(b.get());
        EXPECT_EQ(one(b.get(), c.x), c.code) << c.x;
        EXPECT_EQ(b->clipped, c.flagged ? 1 : 0) << c.x;
    }
}

TEST(Adc, OneBitGivesMinusOneAndZero) {
    // At one bit the limits are 0 and -1. With dither on, both codes must appear in 1000 samples
    // drawn from -3..3.
    Adc a = make(1, 1, 0.0f);
    std::mt19937 g(3);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    std::vector<float> in(1000);
    for (auto& v : in)
        v = u(g);
    std::vector<int64_t> out(in.size());
    adc_steps(a.get(), in.data(), out.data(), in.size());
    bool seen[2] = {};
    for (int64_t c : out) {
        ASSERT_TRUE(c == -1 || c == 0) << c;
        seen[c + 1] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1]);
}

// Wherever the top code is not a double (55 bits and up) a full-scale input
// saturates with the flag instead of storing one code past the range, and at
// 64 bits nothing outside int64 reaches the conversion.
TEST(Adc, SaturationAtEveryWidth) {
    for (uint32_t bits = 1; bits <= 64; ++bits) {
        Adc a = make(bits, 0, 0.0f);
        ASSERT_TRUE(a) << bits;
        // At 64 bits the shift would overflow, so the int64 limits are written out.
        const int64_t hi = bits == 64 ? INT64_MAX : (int64_t{1} << (bits - 1)) - 1;
        const int64_t lo = bits == 64 ? INT64_MIN : -(int64_t{1} << (bits - 1));
        EXPECT_EQ(a->clip_max, hi);
        EXPECT_EQ(a->clip_min, lo);
        struct Case {
            float x;
            int64_t code;
            bool flagged;
        };
        // -1.0 reaches the bottom code exactly at every width and stays unflagged. 1.0 and
        // everything beyond full scale saturate with the flag.
        const Case cases[] = {{1.0f, hi, true},     {2.0f, hi, true},   {-2.0f, lo, true},  {-1.0f, lo, false},
                              {1e30f, hi, true},    {-1e30f, lo, true}, {kInf, hi, true},   {-kInf, lo, true},
                              {kNaN, lo, false},    {0.0f, 0, false}};
        for (const Case& c : cases) {
            adc_reset(a.get());
            EXPECT_EQ(one(a.get(), c.x), c.code) << "bits " << bits << " x " << c.x;
            EXPECT_EQ(a->clipped, c.flagged ? 1 : 0) << "bits " << bits << " x " << c.x;
        }
        // The largest float below 1.0 lands above the top code (flagged) up to
        // 24 bits; from 25 bits on it is an exact code inside the range.
        adc_reset(a.get());
        const float below = std::nextafter(1.0f, 0.0f);
        // g is exact in double: (1 - 2^-24) · 2^(bits-1). At 24 bits it is 2^23 - 0.5, above the
        // top code 2^23 - 1, so it is flagged and held at hi. At 25 bits it is 2^24 - 1, the top
        // code itself.
        const double g = std::ldexp(double(below), int(bits) - 1);
        const bool flagged = bits < 25;
        EXPECT_EQ(one(a.get(), below), flagged ? hi : static_cast<int64_t>(g)) << bits;
        EXPECT_EQ(a->clipped, flagged ? 1 : 0) << bits;
    }
}

TEST(Adc, DitherSequenceAndReplay) {
    Adc a = make(16, 1, 0.0f);
    // A newly created converter holds this seed as its dither state.
    EXPECT_EQ(a->dither_state, 0x12345678u);
    const uint32_t states[] = {0x87985AA5u, 0x155B24A3u, 0x4820F4C4u, 0x81B3AC98u};
    const double ds[] = {-0.397552, 0.401207, 0.284040, 0.000639};
    for (int k = 0; k < 4; ++k) {
        one(a.get(), 0.0f);
        EXPECT_EQ(a->dither_state, states[k]);
        const uint32_t s = a->dither_state;
        // Each dither value sums two signed 32-bit views of the state and scales them by 2^-32, so
        // it lies in [-1, 1).
        const double d = (double(int32_t(s * 0x9E3779B1u)) + double(int32_t(s))) * std::ldexp(1.0, -32);
        EXPECT_NEAR(d, ds[k], 5e-7);
    }
    // Without dithering the state never moves.
    Adc plain = make(16, 0, 0.0f);
    // Without dithering, a sample leaves the state at its seed.
    one(plain.get(), 0.3f);
    EXPECT_EQ(plain->dither_state, 0x12345678u);

    // Zero input with dither gives codes in {-1, 0, 1}; reset replays them.
    adc_reset(a.get());
    // Zero plus a dither in [-1, 1) rounds to -1, 0 or 1. Reset restores the seed, so the second
    // run must repeat the codes exactly.
    std::vector<float> zeros(5000, 0.0f);
    std::vector<int64_t> r1(zeros.size()), r2(zeros.size());
    adc_steps(a.get(), zeros.data(), r1.data(), zeros.size());
    for (int64_t c : r1)
        ASSERT_TRUE(c >= -1 && c <= 1);
    adc_reset(a.get());
    adc_steps(a.get(), zeros.data(), r2.data(), zeros.size());
    EXPECT_EQ(r1, r2);
}

TEST(Adc, BlocksEqualOneCallAndSingleSteps) {
    std::mt19937 g(5);
    std::uniform_real_distribution<float> u(-1.2f, 1.2f);
    std::vector<float> in(100000);
    for (auto& v : in)
        v = u(g);
    // A NaN and a huge value sit inside the run, so the split calls must also carry the clip flag.
    in[17] = kNaN;
    in[99] = 1e30f;
    Adc whole = make(12, 1, -3.0f);
    std::vector<int64_t> want(in.size());
    adc_steps(whole.get(), in.data(), want.data(), in.size());

    Adc split = make(12, 1, -3.0f);
    std::vector<int64_t> got(in.size());
    size_t at = 0;
    while (at < in.size()) {
        // Chunk sizes run from 0 to 299, so empty calls occur too. The dither state and the flag
        // must carry across the boundaries just as in one call.
        const size_t n = std::min<size_t>(g() % 300, in.size() - at);
        adc_steps(split.get(), in.data() + at, got.data() + at, n);
        at += n;
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(split->dither_state, whole->dither_state);
    EXPECT_EQ(split->clipped, whole->clipped);

    Adc stepped = make(12, 1, -3.0f);
    // adc_step, one sample per call, must give the same codes as the whole block.
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(adc_step(stepped.get(), in[i]), want[i]) << i;
}

// The block loop against the one-sample rule (adc_step on a copy of the
// converter): codes, flag and dither state, at every width, with and without
// dither, for every length 1..40 at every offset 0..15 and one long block.
TEST(Adc, BlockPathMatchesTheRuleAtEveryWidth) {
    // Level -1 selects the best kernel and returns its level. Each level from scalar up to that
    // one is then tested.
    const int best = adc_detail::force_kernel_level(-1);
    for (int level = 0; level <= best; ++level) {
        SCOPED_TRACE(level ? "AVX-512" : "scalar");
        adc_detail::force_kernel_level(level);
        for (uint32_t bits = 1; bits <= 64; ++bits) {
            for (int dither : {0, 1}) {
                for (float dbfs : {0.0f, -7.5f}) {
                    Adc a = make(bits, dither, dbfs);
                    // 1016 samples leave room for offsets up to 15 under the 1000-sample block.
                    // The seed differs for each width and dither setting.
                    const std::vector<float> src = hostile(1000 + 16, bits, a->scale, bits * 4 + dither);
                    auto check = [&](size_t len, size_t off) {
                        // adc_t is copied by value as the model, so adc_step on the copy advances
                        // its own dither state and flag from where the block starts.
                        adc_t model = *a;
                        // The 0x5A5A sentinel and 16 spare slots reveal any write before off or
                        // after off + len.
                        std::vector<int64_t> out(len + 16, 0x5A5A);
                        adc_steps(a.get(), src.data() + off, out.data() + off, len);
                        for (size_t i = 0; i < len; ++i)
                            ASSERT_EQ(out[off + i], adc_step(&model, src[off + i]))
                                << "bits " << bits << " dither " << dither << " len " << len << " off " << off
                                << " i " << i << " x " << src[off + i];
                        for (size_t i = 0; i < off; ++i)
                            ASSERT_EQ(out[i], 0x5A5A);
                        for (size_t i = off + len; i < out.size(); ++i)
                            ASSERT_EQ(out[i], 0x5A5A);
                        ASSERT_EQ(a->clipped, model.clipped) << "bits " << bits << " len " << len << " off " << off;
                        ASSERT_EQ(a->dither_state, model.dither_state);
                    };
                    for (size_t len = 1; len <= 40; ++len)
                        for (size_t off = 0; off < 16; ++off) {
                            // Reset before each short case, so the block and the model copy both
                            // start from the seed.
                            adc_reset(a.get());
                            check(len, off);
                        }
                    adc_reset(a.get());
                    check(1000, 3);
                    check(1000, 0); // carries on from the state the first left
                }
            }
        }
    }
    // Leave the best kernel selected for later tests.
    adc_detail::force_kernel_level(-1);
}

TEST(Adc, CreateRefusals) {
    // Widths 0 and 65 and a negative dithering are refused. A non-negative dithering such as 7 is
    // accepted at 64 bits.
    EXPECT_FALSE(make(0, 0, 0.0f));
    EXPECT_FALSE(make(65, 0, 0.0f));
    EXPECT_FALSE(make(16, -1, 0.0f));
    EXPECT_TRUE(make(64, 7, 0.0f));
}

TEST(Adc, BlobCarriesTheWholeConverter) {
    Adc a = make(10, 1, -6.0f);
    std::vector<float> in(333, 0.77f);
    std::vector<int64_t> o(in.size());
    adc_steps(a.get(), in.data(), o.data(), in.size());
    // The blob is 64 bytes: the "ADC " tag, the width as a 32-bit word at byte 40, and bytes
    // 53..55 and 60..63 at zero.
    ASSERT_EQ(adc_state_bytes(a.get()), 64u);
    uint8_t blob[64];
    adc_get_state(a.get(), blob);
    EXPECT_EQ(std::memcmp(blob, "ADC ", 4), 0);
    uint32_t bits;
    std::memcpy(&bits, blob + 40, 4);
    EXPECT_EQ(bits, 10u);
    for (int i : {53, 54, 55, 60, 61, 62, 63})
        EXPECT_EQ(blob[i], 0) << i;

    Adc b = make(24, 0, 0.0f);
    // Restoring replaces every field of the 24-bit converter, so the two structs compare equal
    // byte for byte and then give the same codes.
    ASSERT_EQ(adc_set_state(b.get(), blob), 0);
    EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof(adc_t)), 0);
    std::vector<int64_t> oa(in.size()), ob(in.size());
    adc_steps(a.get(), in.data(), oa.data(), in.size());
    adc_steps(b.get(), in.data(), ob.data(), in.size());
    EXPECT_EQ(oa, ob);
}

TEST(Adc, HostileBlobsChangeNothing) {
    Adc src = make(16, 1, -10.0f);
    uint8_t good[64];
    adc_get_state(src.get(), good);
    auto patch = [&](size_t at, const void* v, size_t n) {
        std::vector<uint8_t> b(good, good + 64);
        std::memcpy(&b[at], v, n);
        return b;
    };
    const uint32_t b0 = 0, b65 = 65, b8 = 8;
    // These values are one past 16 bits' top code and one above its bottom code: limits that no
    // longer match the width.
    const int64_t hi_off = 32768, lo_off = -32767;
    const int32_t neg = -1;
    const uint8_t two = 2, one_byte = 1;
    const std::vector<std::vector<uint8_t>> bad = {
        patch(40, &b0, 4),      patch(40, &b65, 4),     patch(40, &b8, 4), // limits no longer those of the width
        patch(24, &hi_off, 8),  patch(32, &lo_off, 8),  patch(48, &neg, 4),
        patch(52, &two, 1),     patch(53, &one_byte, 1), patch(55, &one_byte, 1),
        patch(60, &one_byte, 1), patch(63, &one_byte, 1), patch(0, "ADC_", 4),
        patch(4, &two, 1),      patch(6, &two, 1),      patch(8, &b65, 4)};
    // Each patched blob must be refused, with dst, an 8-bit converter, left byte for byte as it
    // was.
    Adc dst = make(8, 0, 0.0f);
    adc_t before = *dst;
    for (size_t k = 0; k < bad.size(); ++k) {
        EXPECT_EQ(adc_set_state(dst.get(), bad[k].data()), OV_ERR_INVALID) << k;
        EXPECT_EQ(std::memcmp(&before, dst.get(), sizeof(adc_t)), 0) << k;
    }
    // A width with its own limits is a valid converter and is taken over.
    std::vector<uint8_t> w8 = patch(40, &b8, 4);
    const int64_t hi8 = 127, lo8 = -128;
    std::memcpy(&w8[24], &hi8, 8);
    std::memcpy(&w8[32], &lo8, 8);
    EXPECT_EQ(adc_set_state(dst.get(), w8.data()), 0);
    EXPECT_EQ(dst->bits, 8u);
    EXPECT_EQ(dst->dithering, 1);
}
