// Gaussian noise generator.
#include <gtest/gtest.h>

#include "test_util.h"

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "awgn/awgn_core.h"
#include "awgn_log.h"

namespace {

using ovtest::same_bits;

std::vector<ov_cf32> run(awgn_t* g, size_t n) {
    std::vector<ov_cf32> v(n);
    EXPECT_EQ(awgn_generate(g, n, v.data(), n), n);
    return v;
}


// Independent reference of the seeding and the generator, written from the
// published SplitMix64 and xoshiro256++ definitions.
uint64_t splitmix_mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct RefXoshiro {
    uint64_t s[4];
    explicit RefXoshiro(uint64_t seed) {
        for (int i = 0; i < 4; ++i)
            s[i] = splitmix_mix(seed + (i + 1) * 0x9E3779B97F4A7C15ull);
    }
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next() {
        uint64_t r = rotl(s[0] + s[3], 23) + s[0], t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return r;
    }
};

// The literal per-sample rule from the reference draws: the shared logarithm,
// single-precision radius, and the sine table built like the generator's.
struct RefSamples {
    RefXoshiro x;
    float amp;
    std::vector<float> sin_table = std::vector<float>(65536);
    RefSamples(uint64_t seed, float a) : x(seed), amp(a) {
        for (int i = 1; i < 65536; ++i)
            sin_table[i] = sinf(static_cast<float>(i) * 9.58738019e-5f);
    }
    ov_cf32 next() {
        const int32_t m = static_cast<int32_t>(x.next() >> 40) + 1;
        const uint32_t k = static_cast<uint32_t>(x.next() >> 48);
        const float r = sqrtf(-2.0f * static_cast<float>(ov::awgn_log_u(m))) * amp;
        return {r * sin_table[(k + 16384u) & 0xFFFFu], r * sin_table[k]};
    }
};

} // namespace

namespace awgn_detail {
int force_kernel_level(int level); // test hook: 0 the scalar rule, 1 AVX2, 2 AVX-512, -1 best
}

// Every angle-step body against the literal rule: blocks of every length
// 1..40 written at every offset 0..15 (the vector bodies' remainders and
// unaligned stores), then blocks that straddle the internal 256-sample chunks.
TEST(Awgn, EveryKernelLevelGivesTheRuleBits) {
    const int best = awgn_detail::force_kernel_level(-1);
    for (int level = 0; level <= best; ++level) {
        SCOPED_TRACE(level);
        awgn_detail::force_kernel_level(level);
        for (float amp : {1.0f, 0.3718f}) {
            awgn_t* g = awgn_create(977, amp);
            RefSamples ref(977, amp);
            std::vector<ov_cf32> buf(1200 + 16);
            auto check = [&](size_t len, size_t off) {
                for (auto& c : buf)
                    c = {-7.0f, -7.0f};
                ASSERT_EQ(awgn_generate(g, len, buf.data() + off, len), len);
                for (size_t i = 0; i < buf.size(); ++i) {
                    if (i < off || i >= off + len) {
                        ASSERT_EQ(buf[i].re, -7.0f) << "len " << len << " off " << off << " i " << i;
                        continue;
                    }
                    const ov_cf32 want = ref.next();
                    ASSERT_TRUE(same_bits(std::vector<ov_cf32>{buf[i]}, std::vector<ov_cf32>{want}))
                        << "amp " << amp << " len " << len << " off " << off << " i " << i - off;
                }
            };
            for (size_t len = 1; len <= 40; ++len)
                for (size_t off = 0; off < 16; ++off)
                    check(len, off);
            for (size_t len : {255u, 257u, 1u, 511u, 1200u, 17u, 769u})
                check(len, len % 16);
            awgn_destroy(g);
        }
    }
    awgn_detail::force_kernel_level(-1);
}

TEST(Awgn, ConcurrentFirstUse) {
    std::vector<ov_cf32> out[2];
    auto worker = [&](int t) {
        awgn_t* g = awgn_create(42, 1.0f);
        out[t] = run(g, 70000); // every table entry is likely touched
        awgn_destroy(g);
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_TRUE(same_bits(out[0], out[1]));
    awgn_t* g = awgn_create(42, 1.0f);
    EXPECT_TRUE(same_bits(out[0], run(g, 70000)));
    awgn_destroy(g);
}

TEST(Awgn, SeedingAndFirstDraws) {
    EXPECT_EQ(splitmix_mix(0x9E3779B97F4A7C15ull), 0xE220A8397B1DCDAFull);
    RefXoshiro x0(0);
    EXPECT_EQ(x0.next(), 0x53175D61490B23DFull);
    EXPECT_EQ(x0.next(), 0x61DA6F3DC380D507ull);

    const uint64_t seed = 12345;
    awgn_t* g = awgn_create(seed, 0.5f);
    RefXoshiro ref(seed);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(g->s[i], ref.s[i]);
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(g->lanes[i][k], splitmix_mix(seed + (k + i + 1) * 0x9E3779B97F4A7C15ull));

    // The first samples against Box-Muller in double precision from the
    // reference draws: equal to single-precision rounding.
    auto v = run(g, 1000);
    for (int i = 0; i < 1000; ++i) {
        const uint64_t a = ref.next(), b = ref.next();
        const double u = double((a >> 40) + 1) / 16777216.0;
        const double r = std::sqrt(-2.0 * std::log(u)) * 0.5;
        const double th = double((b >> 48)) * (2 * M_PI / 65536);
        EXPECT_NEAR(v[i].re, r * std::cos(th), 2e-6 * (1 + r)) << i;
        EXPECT_NEAR(v[i].im, r * std::sin(th), 2e-6 * (1 + r)) << i;
    }
    // Golden bits of the first samples of seed 12345 (regression guard for
    // the exact single-precision formula).
    awgn_reset(g);
    auto first = run(g, 3);
    const uint32_t golden[6] = {0x3E1BAB99u, 0x3F05C4FAu, 0x3F002932u, 0x3F7D9500u,
                                0xBDFE9D9Du, 0xBF4DFB07u};
    for (int i = 0; i < 3; ++i) {
        uint32_t re, im;
        std::memcpy(&re, &first[i].re, 4);
        std::memcpy(&im, &first[i].im, 4);
        EXPECT_EQ(re, golden[2 * i]) << i;
        EXPECT_EQ(im, golden[2 * i + 1]) << i;
    }
    awgn_destroy(g);
}

TEST(Awgn, ReplayReseedSplitAndState) {
    awgn_t* a = awgn_create(7, 1.0f);
    awgn_t* b = awgn_create(7, 1.0f);
    auto ref = run(a, 4096);
    std::vector<ov_cf32> got;
    for (size_t n : {1, 100, 0, 2000, 1995}) {
        auto p = run(b, n);
        got.insert(got.end(), p.begin(), p.end());
    }
    EXPECT_TRUE(same_bits(got, ref));

    awgn_reset(a);
    EXPECT_TRUE(same_bits(run(a, 4096), ref));
    awgn_reseed(a, 7);
    EXPECT_TRUE(same_bits(run(a, 4096), ref));

    // A blob after k samples continues the stream in a generator of another
    // seed, which keeps its own seed for a later reset.
    awgn_reset(a);
    run(a, 1000);
    std::vector<uint8_t> blob(awgn_state_bytes(a));
    ASSERT_EQ(blob.size(), 304u);
    awgn_get_state(a, blob.data());
    EXPECT_EQ(std::memcmp(blob.data(), "AWGN\x01\x00\x01\x00\x30\x01\x00\x00\0\0\0\0", 16), 0);
    awgn_t* c = awgn_create(99, 1.0f);
    auto own = run(c, 10);
    ASSERT_EQ(awgn_set_state(c, blob.data()), 0);
    EXPECT_TRUE(same_bits(run(c, 3096), std::vector<ov_cf32>(ref.begin() + 1000, ref.end())));
    awgn_reset(c);
    EXPECT_TRUE(same_bits(run(c, 10), own));

    // A rejected blob leaves the generator as it was.
    awgn_t* d = awgn_create(5, 1.0f);
    awgn_t* e = awgn_create(5, 1.0f);
    blob[4] = 2;
    EXPECT_EQ(awgn_set_state(d, blob.data()), -4);
    EXPECT_TRUE(same_bits(run(d, 50), run(e, 50)));

    // cap below n
    std::vector<ov_cf32> buf(10);
    EXPECT_EQ(awgn_generate(d, 10, buf.data(), 4), 4u);
    for (awgn_t* g : {a, b, c, d, e})
        awgn_destroy(g);
}

TEST(Awgn, AmplitudeAndStatistics) {
    awgn_t* g = awgn_create(3, 0.0f);
    auto z = run(g, 100);
    for (auto s : z) {
        EXPECT_EQ(s.re, 0.0f);
        EXPECT_EQ(s.im, 0.0f);
    }
    // The state advanced even at amplitude 0.
    awgn_t* h = awgn_create(3, 2.0f);
    run(h, 100);
    awgn_set_amplitude(g, 2.0f);
    EXPECT_EQ(awgn_get_amplitude(g), 2.0f);
    EXPECT_TRUE(same_bits(run(g, 100), run(h, 100)));

    // Moments over 2^20 samples: per-component variance amp^2, zero mean,
    // uncorrelated I and Q.
    awgn_set_amplitude(g, 0.5f);
    const size_t n = 1 << 20;
    auto v = run(g, n);
    double mi = 0, mq = 0, pi = 0, pq = 0, iq = 0;
    for (auto s : v) {
        mi += s.re, mq += s.im, pi += double(s.re) * s.re, pq += double(s.im) * s.im;
        iq += double(s.re) * s.im;
    }
    EXPECT_NEAR(mi / n, 0.0, 0.003);
    EXPECT_NEAR(mq / n, 0.0, 0.003);
    EXPECT_NEAR(pi / n, 0.25, 0.0025);
    EXPECT_NEAR(pq / n, 0.25, 0.0025);
    EXPECT_NEAR(iq / n, 0.0, 0.0025);
    awgn_destroy(g);
    awgn_destroy(h);

    EXPECT_EQ(awgn_amplitude_for_snr(0.0f, 1.0f), 0.70710677f);
    EXPECT_NEAR(awgn_amplitude_for_snr(20.0f, 2.0f), std::sqrt(0.01 * 1.0), 1e-7);

    std::vector<ov_cf32> one(16);
    EXPECT_EQ(awgn(7, 16, one.data(), 1.0f), 0);
    awgn_t* r = awgn_create(7, 1.0f);
    EXPECT_TRUE(same_bits(one, run(r, 16)));
    awgn_destroy(r);
}

TEST(Awgn, LargestDrawGivesZeroRadius) {
    // Steer the generator so the radius draw has its top 24 bits all ones:
    // u = 1 and the sample is exactly zero. Search a few seeds for such a draw
    // would take ~2^24 draws; instead set the state so next() is known.
    awgn_t* g = awgn_create(0, 1.0f);
    // next() = rotl(s0 + s3, 23) + s0; with s0 = 0 and s3 = rotr(~0, 23) the
    // result is all ones.
    g->s[0] = 0;
    g->s[1] = 0x1234;
    g->s[2] = 0x5678;
    g->s[3] = (~0ull >> 23) | (~0ull << 41);
    ov_cf32 s;
    awgn_generate(g, 1, &s, 1);
    EXPECT_EQ(s.re, 0.0f);
    EXPECT_EQ(s.im, 0.0f);
    awgn_destroy(g);
}

TEST(Awgn, RadiusLogIsCorrectlyRoundedForEveryDraw) {
    // All 2^24 possible uniform draws: the double evaluation rounds to the
    // same float as the correctly rounded logarithm.
    long mismatches = 0;
    for (uint32_t m = 1; m <= (1u << 24); ++m) {
        const float ours = static_cast<float>(ov::awgn_log_u(static_cast<int32_t>(m)));
        const float ref = static_cast<float>(std::log(static_cast<double>(m) * 0x1p-24));
        mismatches += ours != ref;
    }
    EXPECT_EQ(mismatches, 0);
}
