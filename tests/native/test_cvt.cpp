// Sample converters: the quantising and dequantising rules at their edges,
// every vector path against a scalar model at every length and alignment,
// the sticky flag, creation refusals and the blobs with their payload checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "cvt/cvt_core.h"
#include "ov/ov_status.h"

namespace cvt_detail {
int force_kernel_level(int level); // test hook: 0 16-byte loops, 1 AVX2, 2 AVX-512, -1 best
}

namespace {

// Runs `body` once per vector width this processor has, then restores the best.
template <class F>
void at_every_width(F body) {
    const int best = cvt_detail::force_kernel_level(-1);
    for (int level = 0; level <= best; ++level) {
        SCOPED_TRACE(level == 2 ? "AVX-512" : level ? "AVX2" : "SSE2");
        cvt_detail::force_kernel_level(level);
        body();
    }
    cvt_detail::force_kernel_level(-1);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The quantising rule written out independently of the core: clip test on
// e, clamp with fmax's NaN rule, add the largest float below one half with
// v's sign, truncate.
int32_t model_code(float scale, float x, bool* clipped) {
    const float e = scale * x;
    if (e > 32767.0f || e < -32768.0f)
        *clipped = true;
    float v = std::isnan(e) ? -32768.0f : (e < -32768.0f ? -32768.0f : (e > 32767.0f ? 32767.0f : e));
    const float t = v + (std::signbit(v) ? -0.49999997f : 0.49999997f);
    return static_cast<int32_t>(std::trunc(t));
}

// Inputs that exercise the rule: NaN, infinities, exact halves, values
// around both limits, signed zeros and ordinary noise.
// huge_positive false leaves out +inf and 1e30, the values that make the
// unclamped AVX-512 loop hand its block back to the clamped one.
std::vector<float> hostile_inputs(size_t n, uint32_t seed, float scale, bool huge_positive = true) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> u(-1.3f, 1.3f);
    std::uniform_int_distribution<int> k(-32770, 32770);
    const float specials[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1.0f, -1.0f, 0.5f / scale, -0.5f / scale,
                              32767.5f / scale, -32768.5f / scale, 32767.4f / scale, -32768.4f / scale,
                              0.49999997f / scale, 1e30f, -1e30f};
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        switch (g() % 4) {
        case 0:
            do
                v[i] = specials[g() % std::size(specials)];
            while (!huge_positive && v[i] > 1e29f);
            break;
        case 1: v[i] = (static_cast<float>(k(g)) + 0.5f * static_cast<float>(g() % 3)) / scale; break;
        default: v[i] = u(g);
        }
    }
    return v;
}

using Kind = int; // 0 i16, 1 u32, 2 u64, 3 uq15

// Runs one quantiser over in[off .. off+len) of a misaligned buffer and returns
// the stored outputs widened to uint64 plus the flag.
template <class Out, class Create, class Steps>
std::vector<uint64_t> run_quant(Create create, Steps steps, float scale, const float* in, size_t len, size_t off,
                                bool* flag) {
    cvt_quantiser_t* q = create(scale);
    std::vector<Out> buf(len + off + 4, Out(0x5A));
    steps(q, in, buf.data() + off, len);
    // Nothing is written around the block.
    for (size_t i = 0; i < off; ++i)
        EXPECT_EQ(buf[i], Out(0x5A));
    for (size_t i = off + len; i < buf.size(); ++i)
        EXPECT_EQ(buf[i], Out(0x5A));
    std::vector<uint64_t> r(len);
    for (size_t i = 0; i < len; ++i)
        r[i] = static_cast<uint64_t>(buf[off + i]) & (sizeof(Out) == 2 ? 0xFFFFu : ~0ull);
    *flag = q->clipped;
    f32_to_i16_destroy(q);
    return r;
}

uint64_t model_store(Kind k, int32_t c) {
    switch (k) {
    case 0: return static_cast<uint16_t>(c);
    case 3: return static_cast<uint16_t>(c + 32768);
    default: return static_cast<uint32_t>(c) & 0xFFFFu;
    }
}

// Lengths 1..40 by default; `lens` for longer blocks, whose output start
// (which the dequantisers align to) moves against the input's.
void check_quantisers(const std::vector<size_t>& lens = {}, bool huge_positive = true) {
    std::vector<size_t> all(40);
    for (size_t k = 0; k < all.size(); ++k)
        all[k] = k + 1;
    const std::vector<size_t>& use = lens.empty() ? all : lens;
    const size_t max_len = *std::max_element(use.begin(), use.end());
    for (float scale : {32768.0f, 1000.0f}) {
        const std::vector<float> src = hostile_inputs(max_len + 16, 11, scale, huge_positive);
        for (size_t len : use) {
            for (size_t off = 0; off < 16; ++off) {
                const float* in = src.data() + (lens.empty() ? off : (off * 7) % 16);
                bool want_flag = false;
                std::vector<int32_t> codes(len);
                for (size_t i = 0; i < len; ++i)
                    codes[i] = model_code(scale, in[i], &want_flag);
                for (Kind k = 0; k < 4; ++k) {
                    bool flag = false;
                    std::vector<uint64_t> got;
                    switch (k) {
                    case 0: got = run_quant<int16_t>(f32_to_i16_create, f32_to_i16_steps, scale, in, len, off, &flag); break;
                    case 1: got = run_quant<uint32_t>(f32_to_i16u32_create, f32_to_i16u32_steps, scale, in, len, off, &flag); break;
                    case 2: got = run_quant<uint64_t>(f32_to_i16u64_create, f32_to_i16u64_steps, scale, in, len, off, &flag); break;
                    default: got = run_quant<uint16_t>(f32_to_uq15_create, f32_to_uq15_steps, scale, in, len, off, &flag);
                    }
                    for (size_t i = 0; i < len; ++i)
                        ASSERT_EQ(got[i], model_store(k, codes[i]))
                            << "kind " << k << " len " << len << " off " << off << " i " << i << " x " << in[i];
                    ASSERT_EQ(flag, want_flag) << "kind " << k << " len " << len << " off " << off;
                }
            }
        }
    }
}

template <class In, class Create, class Steps, class Held>
void check_dequant(Create create, Steps steps, Held held, float scale, uint32_t seed,
                   const std::vector<size_t>& lens) {
    const size_t max_len = *std::max_element(lens.begin(), lens.end());
    std::mt19937_64 g(seed);
    std::vector<In> src(max_len + 16);
    for (auto& v : src)
        v = static_cast<In>(g());
    src[3] = static_cast<In>(0x8000); // the most negative Q15 code (or UQ15's zero)
    src[5] = static_cast<In>(0x7FFF);
    cvt_dequantiser_t* d = create(scale);
    const float iscale = 1.0f / scale;
    for (size_t len : lens) {
        for (size_t off = 0; off < 16; ++off) {
            const size_t ioff = max_len > 40 ? (off * 7) % 16 : off;
            std::vector<float> out(len + 16, 123.0f);
            steps(d, src.data() + ioff, out.data() + off, len);
            for (size_t i = 0; i < len; ++i) {
                const float want = static_cast<float>(held(src[ioff + i])) * iscale;
                ASSERT_EQ(std::memcmp(&out[off + i], &want, 4), 0) << "len " << len << " off " << off << " i " << i;
            }
            for (size_t i = 0; i < off; ++i)
                ASSERT_EQ(out[i], 123.0f);
            for (size_t i = off + len; i < out.size(); ++i)
                ASSERT_EQ(out[i], 123.0f);
        }
    }
    i16_to_f32_destroy(d);
}

void check_dequantisers(const std::vector<size_t>& lens) {
    for (float scale : {32768.0f, 3.0f}) {
        check_dequant<int16_t>(i16_to_f32_create, i16_to_f32_steps, [](int16_t v) { return int32_t(v); }, scale, 1,
                               lens);
        check_dequant<uint32_t>(i16u32_to_f32_create, i16u32_to_f32_steps,
                                [](uint32_t v) { return int32_t(int16_t(uint16_t(v))); }, scale, 2, lens);
        check_dequant<uint64_t>(i16u64_to_f32_create, i16u64_to_f32_steps,
                                [](uint64_t v) { return int32_t(int16_t(uint16_t(v))); }, scale, 3, lens);
        check_dequant<int32_t>(i32_to_f32_create, i32_to_f32_steps, [](int32_t v) { return v; }, scale, 4, lens);
        check_dequant<int8_t>(i8_to_f32_create, i8_to_f32_steps, [](int8_t v) { return int32_t(v); }, scale, 5,
                              lens);
        check_dequant<uint16_t>(uq15_to_f32_create, uq15_to_f32_steps, [](uint16_t v) { return int32_t(v) - 32768; },
                                scale, 6, lens);
    }
}

std::vector<size_t> one_to_forty() {
    std::vector<size_t> v(40);
    for (size_t k = 0; k < v.size(); ++k)
        v[k] = k + 1;
    return v;
}

// Blocks long enough for the aligned head, every wide loop and the tails.
const std::vector<size_t> kLongLens = {127, 128, 129, 160, 191, 255, 333};

} // namespace

TEST(Cvt, QuantiserEdgeCases) {
    cvt_quantiser_t* q = f32_to_i16_create(32768.0f);
    ASSERT_NE(q, nullptr);
    struct Case {
        float x;
        int16_t code;
        bool flagged;
    };
    const Case cases[] = {{1.0f, 32767, true},        {-1.0f, -32768, false},       {0.5f / 32768, 1, false},
                          {-0.5f / 32768, -1, false}, {kNaN, -32768, false},        {kInf, 32767, true},
                          {-kInf, -32768, true},      {32767.4f / 32768, 32767, true}, {0.49999997f / 32768, 0, false},
                          {1.5f / 32768, 2, false},   {-2.5f / 32768, -3, false}};
    for (const Case& c : cases) {
        f32_to_i16_reset(q);
        int16_t out = 0;
        f32_to_i16_steps(q, &c.x, &out, 1);
        EXPECT_EQ(out, c.code) << c.x;
        EXPECT_EQ(q->clipped, c.flagged ? 1 : 0) << c.x;
    }
    // NaN leaves a raised flag raised; the flag stays until reset.
    const float two[] = {2.0f, kNaN};
    int16_t o2[2];
    f32_to_i16_reset(q);
    f32_to_i16_steps(q, two, o2, 2);
    EXPECT_EQ(q->clipped, 1);
    f32_to_i16_steps(q, two + 1, o2, 1);
    EXPECT_EQ(q->clipped, 1);
    f32_to_i16_reset(q);
    EXPECT_EQ(q->clipped, 0);
    f32_to_i16_destroy(q);

    cvt_quantiser_t* u32 = f32_to_i16u32_create(32768.0f);
    cvt_quantiser_t* uq = f32_to_uq15_create(32768.0f);
    cvt_quantiser_t* u64 = f32_to_i16u64_create(32768.0f);
    const float m1 = -1.0f;
    uint32_t w32;
    uint64_t w64;
    f32_to_i16u32_steps(u32, &m1, &w32, 1);
    f32_to_i16u64_steps(u64, &m1, &w64, 1);
    EXPECT_EQ(w32, 0x00008000u);
    EXPECT_EQ(w64, 0x8000u);
    const float xs[] = {0.0f, -1.0f, 1.0f};
    uint16_t w16[3];
    f32_to_uq15_steps(uq, xs, w16, 3);
    EXPECT_EQ(w16[0], 32768);
    EXPECT_EQ(w16[1], 0);
    EXPECT_EQ(w16[2], 65535);
    f32_to_i16u32_destroy(u32);
    f32_to_i16u64_destroy(u64);
    f32_to_uq15_destroy(uq);
}

TEST(Cvt, DequantiserEdgeCases) {
    cvt_dequantiser_t* d = i16u32_to_f32_create(32768.0f);
    const uint32_t w[] = {0xABCD8000u, 0x00008000u, 0xFFFF7FFFu, 0x12340000u};
    float y[4];
    i16u32_to_f32_steps(d, w, y, 4);
    EXPECT_EQ(y[0], -1.0f);
    EXPECT_EQ(y[1], -1.0f);
    EXPECT_EQ(y[2], 32767.0f / 32768.0f);
    EXPECT_EQ(y[3], 0.0f);
    i16u32_to_f32_destroy(d);

    d = uq15_to_f32_create(32768.0f);
    const uint16_t u[] = {0, 32768, 65535};
    uq15_to_f32_steps(d, u, y, 3);
    EXPECT_EQ(y[0], -1.0f);
    EXPECT_EQ(y[1], 0.0f);
    EXPECT_EQ(y[2], 32767.0f / 32768.0f);
    uq15_to_f32_destroy(d);

    // An int32 beyond 2^24 is rounded to float before the multiply.
    d = i32_to_f32_create(1.0f);
    const int32_t big[] = {16777217, INT32_MAX, INT32_MIN};
    i32_to_f32_steps(d, big, y, 3);
    EXPECT_EQ(y[0], 16777216.0f);
    EXPECT_EQ(y[1], 2147483648.0f);
    EXPECT_EQ(y[2], -2147483648.0f);
    i32_to_f32_destroy(d);

    d = i8_to_f32_create(128.0f);
    const int8_t b[] = {-128, 127, 0};
    i8_to_f32_steps(d, b, y, 3);
    EXPECT_EQ(y[0], -1.0f);
    EXPECT_EQ(y[1], 127.0f / 128.0f);
    i8_to_f32_destroy(d);

    // A NaN scale is accepted and makes every output NaN.
    d = i16_to_f32_create(kNaN);
    ASSERT_NE(d, nullptr);
    std::vector<int16_t> in(19, 7);
    std::vector<float> out(19);
    i16_to_f32_steps(d, in.data(), out.data(), in.size());
    for (float v : out)
        EXPECT_TRUE(std::isnan(v));
    i16_to_f32_destroy(d);
}

TEST(Cvt, CreateRefusesNonPositiveScale) {
    for (float s : {0.0f, -0.0f, -1.0f, -kInf}) {
        EXPECT_EQ(f32_to_i16_create(s), nullptr);
        EXPECT_EQ(f32_to_i16u32_create(s), nullptr);
        EXPECT_EQ(f32_to_i16u64_create(s), nullptr);
        EXPECT_EQ(f32_to_uq15_create(s), nullptr);
        EXPECT_EQ(i16_to_f32_create(s), nullptr);
        EXPECT_EQ(i16u32_to_f32_create(s), nullptr);
        EXPECT_EQ(i16u64_to_f32_create(s), nullptr);
        EXPECT_EQ(i32_to_f32_create(s), nullptr);
        EXPECT_EQ(i8_to_f32_create(s), nullptr);
        EXPECT_EQ(uq15_to_f32_create(s), nullptr);
    }
    cvt_quantiser_t* q = f32_to_uq15_create(kNaN);
    ASSERT_NE(q, nullptr);
    const float x = 0.25f;
    uint16_t o;
    f32_to_uq15_steps(q, &x, &o, 1);
    EXPECT_EQ(o, 0); // NaN e: code -32768, offset binary 0
    EXPECT_EQ(q->clipped, 0);
    f32_to_uq15_destroy(q);
}

// Every quantiser's block path equals the scalar model, codes and flag, for
// every length 1..40 at every start offset 0..15 of input and output.
TEST(Cvt, QuantisersMatchModelEveryLengthAndOffset) {
    at_every_width([] { check_quantisers(); });
}

TEST(Cvt, DequantisersMatchModelEveryLengthAndOffset) {
    at_every_width([] { check_dequantisers(one_to_forty()); });
}

// Longer blocks at every output alignment: the dequantisers' scalar head up to
// a cache line, and the quantisers' unclamped AVX-512 loop both when it keeps
// its block and when a huge positive value sends the block back.
TEST(Cvt, LongBlocksMatchModelAtEveryAlignment) {
    at_every_width([] {
        check_dequantisers(kLongLens);
        check_quantisers(kLongLens, true);
        check_quantisers(kLongLens, false);
    });
}

// The wide loops' clip test at its edges: one value in a block of zeros, at
// every position, flags exactly as the rule does (32767 and -32768 are codes,
// the next floats beyond them clip; 2^31 and above go back to the clamped loop).
TEST(Cvt, ClipEdgesInsideLongBlocks) {
    const float edges[] = {32767.0f, -32768.0f, std::nextafter(32767.0f, kInf), std::nextafter(-32768.0f, -kInf),
                           32767.5f, -32768.5f, 2147483520.0f, 2147483648.0f, -2147483648.0f, -3e9f, kNaN};
    at_every_width([&] {
        for (float e : edges) {
            for (size_t pos = 0; pos < 96; ++pos) {
                std::vector<float> x(96, 0.0f);
                x[pos] = e / 32768.0f; // exact: a power of two
                bool want_flag = false;
                const int32_t want = model_code(32768.0f, x[pos], &want_flag);
                cvt_quantiser_t* q = f32_to_i16_create(32768.0f);
                cvt_quantiser_t* u = f32_to_uq15_create(32768.0f);
                std::vector<int16_t> o(96);
                std::vector<uint16_t> ou(96);
                f32_to_i16_steps(q, x.data(), o.data(), x.size());
                f32_to_uq15_steps(u, x.data(), ou.data(), x.size());
                ASSERT_EQ(o[pos], want) << e << " at " << pos;
                ASSERT_EQ(ou[pos], static_cast<uint16_t>(want + 32768)) << e << " at " << pos;
                ASSERT_EQ(q->clipped, want_flag ? 1 : 0) << e << " at " << pos;
                ASSERT_EQ(u->clipped, want_flag ? 1 : 0) << e << " at " << pos;
                for (size_t i = 0; i < x.size(); ++i) {
                    if (i != pos) {
                        ASSERT_EQ(o[i], 0);
                    }
                }
                f32_to_i16_destroy(q);
                f32_to_uq15_destroy(u);
            }
        }
    });
}

// A quantiser may write its int16 codes over its own float input: each block
// is read before it is stored, also where a huge value would otherwise send
// the block back for a second reading.
TEST(Cvt, QuantiserInPlace) {
    at_every_width([] {
        for (bool huge : {false, true}) {
            std::vector<float> src = hostile_inputs(300, 5, 32768.0f, huge);
            src[250] = huge ? kInf : 0.25f;
            bool want_flag = false;
            std::vector<int16_t> want(src.size());
            for (size_t i = 0; i < src.size(); ++i)
                want[i] = static_cast<int16_t>(model_code(32768.0f, src[i], &want_flag));
            cvt_quantiser_t* q = f32_to_i16_create(32768.0f);
            std::vector<float> buf = src;
            f32_to_i16_steps(q, buf.data(), reinterpret_cast<int16_t*>(buf.data()), buf.size());
            ASSERT_EQ(std::memcmp(buf.data(), want.data(), want.size() * 2), 0) << "huge " << huge;
            EXPECT_EQ(q->clipped, want_flag ? 1 : 0);
            f32_to_i16_destroy(q);
        }
    });
}

TEST(Cvt, BlobCarriesScaleAndFlag) {
    cvt_quantiser_t* a = f32_to_i16_create(1000.0f);
    cvt_quantiser_t* b = f32_to_i16_create(32768.0f);
    const float x = 40.0f; // 40000 at scale 1000: clipped
    int16_t o;
    f32_to_i16_steps(a, &x, &o, 1);
    ASSERT_EQ(f32_to_i16_state_bytes(a), 24u);
    uint8_t blob[24];
    f32_to_i16_get_state(a, blob);
    EXPECT_EQ(std::memcmp(blob, "F216", 4), 0);
    EXPECT_EQ(blob[20], 1);
    EXPECT_EQ(blob[21] | blob[22] | blob[23], 0);
    ASSERT_EQ(f32_to_i16_set_state(b, blob), 0);
    EXPECT_EQ(b->scale, 1000.0f);
    EXPECT_EQ(b->clipped, 1);
    const float y = 0.0105f;
    f32_to_i16_steps(b, &y, &o, 1);
    EXPECT_EQ(o, 11); // 10.5 -> 11 at scale 1000, not 344 at 32768
    f32_to_i16_destroy(a);
    f32_to_i16_destroy(b);

    // Each quantiser checks its own tag.
    struct Q {
        const char* tag;
        cvt_quantiser_t* (*create)(float);
        void (*get)(const cvt_quantiser_t*, void*);
        int (*set)(cvt_quantiser_t*, const void*);
    };
    const Q qs[] = {{"F216", f32_to_i16_create, f32_to_i16_get_state, f32_to_i16_set_state},
                    {"FU32", f32_to_i16u32_create, f32_to_i16u32_get_state, f32_to_i16u32_set_state},
                    {"FU64", f32_to_i16u64_create, f32_to_i16u64_get_state, f32_to_i16u64_set_state},
                    {"FU15", f32_to_uq15_create, f32_to_uq15_get_state, f32_to_uq15_set_state}};
    for (const Q& from : qs) {
        cvt_quantiser_t* src = from.create(77.0f);
        uint8_t good[24];
        from.get(src, good);
        EXPECT_EQ(std::memcmp(good, from.tag, 4), 0);
        for (const Q& to : qs) {
            cvt_quantiser_t* dst = to.create(5.0f);
            EXPECT_EQ(to.set(dst, good), &from == &to ? 0 : OV_ERR_INVALID) << from.tag << " -> " << to.tag;
            f32_to_i16_destroy(dst);
        }
        f32_to_i16_destroy(src);
    }
}

TEST(Cvt, HostileQuantiserBlobsChangeNothing) {
    cvt_quantiser_t* src = f32_to_i16u32_create(64.0f);
    uint8_t good[24];
    f32_to_i16u32_get_state(src, good);
    auto with_scale = [&](float s) {
        std::vector<uint8_t> b(good, good + 24);
        std::memcpy(&b[16], &s, 4);
        return b;
    };
    auto with_byte = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> b(good, good + 24);
        b[at] = v;
        return b;
    };
    const std::vector<std::vector<uint8_t>> bad = {
        with_scale(0.0f), with_scale(-1.0f), with_scale(-kInf), with_byte(20, 2), with_byte(21, 1),
        with_byte(23, 0x80), with_byte(0, 'X'), with_byte(4, 2), with_byte(6, 0), with_byte(8, 25)};
    cvt_quantiser_t* dst = f32_to_i16u32_create(9.0f);
    for (const auto& b : bad) {
        EXPECT_EQ(f32_to_i16u32_set_state(dst, b.data()), OV_ERR_INVALID);
        EXPECT_EQ(dst->scale, 9.0f);
        EXPECT_EQ(dst->clipped, 0);
    }
    // What _create accepts, a blob may carry: NaN scale; header bytes 7 and 12..15 are not examined.
    auto ok = with_scale(kNaN);
    EXPECT_EQ(f32_to_i16u32_set_state(dst, ok.data()), 0);
    EXPECT_TRUE(std::isnan(dst->scale));
    ok = with_byte(7, 9);
    ok[13] = 1;
    EXPECT_EQ(f32_to_i16u32_set_state(dst, ok.data()), 0);
    EXPECT_EQ(dst->scale, 64.0f);
    f32_to_i16u32_destroy(src);
    f32_to_i16u32_destroy(dst);
}

TEST(Cvt, ZeroCountWritesNothing) {
    cvt_quantiser_t* q = f32_to_i16_create(32768.0f);
    const float x = 5.0f;
    int16_t o = 99;
    f32_to_i16_steps(q, &x, &o, 0);
    EXPECT_EQ(o, 99);
    EXPECT_EQ(q->clipped, 0);
    f32_to_i16_destroy(q);
    cvt_dequantiser_t* d = i8_to_f32_create(128.0f);
    float y = 7.0f;
    i8_to_f32_steps(d, nullptr, &y, 0);
    EXPECT_EQ(y, 7.0f);
    i8_to_f32_destroy(d);
}
