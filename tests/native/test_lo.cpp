// Local oscillator and its shared sine table.
#include <gtest/gtest.h>

#include "test_util.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "lo/lo_core.h"

namespace {

using ovtest::same_bits;

// Compares floats by their raw bit patterns, read through memcpy, so that checks tell apart values
// that == treats as equal, such as 0.0f and -0.0f.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Asks for n samples with a cap of n, so any short write fails the test here instead of showing up
// later as a length mismatch.
std::vector<ov_cf32> run(lo_t* lo, size_t n) {
    std::vector<ov_cf32> v(n);
    EXPECT_EQ(lo_steps(lo, n, v.data(), n), n);
    return v;
}


} // namespace

// Runs in its own process (one CTest entry per test): the first two
// oscillators of the process are made at the same moment.
TEST(Lo, ConcurrentFirstUseSeesCompleteTable) {
    std::vector<float> seen[2];
    // Each thread's lo_init is among the first oscillator set-ups of the process, so both race to
    // fill the shared table; each copies the table at once to catch a partly written one.
    auto worker = [&](int t) {
        lo_t lo;
        lo_init(&lo, 0.0);
        seen[t].assign(lo_sin_lut, lo_sin_lut + LO_SIN_LUT_SIZE);
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(bits(seen[t][16384]), bits(1.0f));
        EXPECT_EQ(std::memcmp(seen[t].data(), lo_sin_lut, sizeof(float) * LO_SIN_LUT_SIZE), 0);
    }
}

TEST(Lo, TableEntries) {
    lo_t lo;
    lo_init(&lo, 0.0);
    // Pins the exact bits of the angle-step constant, so the sinf calls below use the same float
    // angle the table entries are checked against.
    EXPECT_EQ(bits(9.58738019e-5f), 0x38C90FDBu);
    EXPECT_EQ(lo_sin_lut[0], 0.0f);
    EXPECT_EQ(lo_sin_lut[16384], 1.0f);
    // Entry 32768 is the float sine of a float angle, a tiny negative number rather than an exact
    // zero.
    EXPECT_EQ(lo_sin_lut[32768], -8.742278e-8f);
    for (int i : {1, 100, 12345, 40000, 65535})
        EXPECT_EQ(bits(lo_sin_lut[i]), bits(sinf(float(i) * 9.58738019e-5f))) << i;
    // Independent check: within a few ulps of the exact sine of the float angle.
    for (int i = 1; i < LO_SIN_LUT_SIZE; i += 97)
        EXPECT_NEAR(lo_sin_lut[i], std::sin(double(float(i) * 9.58738019e-5f)), 1e-7) << i;
}

TEST(Lo, FrequencyToIncrement) {
    const double inf = std::numeric_limits<double>::infinity();
    // Frequencies wrap modulo 1 into a 32-bit increment: 0.25 and 1.25 both give 0x40000000, -0.25
    // gives 0xC0000000, and -1e-300 wraps to 0xFFFFFFFF. 0.1 × 2^32 is 429496729.6, and the
    // expected 429496729 shows truncation. Integer, infinite, NaN and huge inputs all give 0.
    const struct { double f; uint32_t inc; } cases[] = {
        {0.25, 0x40000000u},  {-0.25, 0xC0000000u}, {1.25, 0x40000000u},
        {0.0, 0u},            {3.0, 0u},            {-2.0, 0u},
        {-0.5, 0x80000000u},  {0.1, 429496729u},    {-1e-300, 0xFFFFFFFFu},
        {inf, 0u},            {-inf, 0u},           {std::nan(""), 0u},
        {1e300, 0u},
    };
    for (const auto& c : cases) {
        lo_t* lo = lo_create(c.f);
        EXPECT_EQ(lo_get_phase_inc(lo), c.inc) << c.f;
        EXPECT_EQ(lo_freq_to_inc(c.f), c.inc) << c.f;
        // NaN never compares equal, so only the other inputs are checked; they read back as given
        // rather than wrapped.
        if (!std::isnan(c.f)) {
            EXPECT_EQ(lo_get_norm_freq(lo), c.f);
        }
        lo_destroy(lo);
    }
}

TEST(Lo, QuarterRateSequenceAndPhase) {
    lo_t* lo = lo_create(0.25);
    auto v = run(lo, 4);
    const float expect[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(v[i].re, expect[i][0], 1e-7);
        EXPECT_NEAR(v[i].im, expect[i][1], 1e-7);
    }
    EXPECT_EQ(v[0].re, 1.0f);
    EXPECT_EQ(v[0].im, 0.0f);
    lo_reset(lo);
    run(lo, 2);
    // After the reset, two steps of 0x40000000 reach 0x80000000, which is 2147483648.
    EXPECT_EQ(lo_get_phase(lo), 2147483648u);

    // 1.25 steps like 0.25 but reads back as given.
    lo_t* l2 = lo_create(1.25);
    lo_reset(lo);
    EXPECT_TRUE(same_bits(run(lo, 64), run(l2, 64)));
    EXPECT_EQ(lo_get_norm_freq(l2), 1.25);
    lo_destroy(l2);

    // Integer frequency: constant 1 + 0j.
    lo_set_norm_freq(lo, 7.0);
    lo_set_phase(lo, 0);
    for (auto s : run(lo, 10)) {
        EXPECT_EQ(s.re, 1.0f);
        EXPECT_EQ(s.im, 0.0f);
    }
    lo_destroy(lo);
}

TEST(Lo, CapSplitAndStateRestore) {
    const double f = 0.0123456789;
    lo_t* whole = lo_create(f);
    auto ref = run(whole, 5000);

    lo_t* split = lo_create(f);
    std::vector<ov_cf32> got;
    // The sizes add up to 5000 and include an empty call; splitting the run must leave the output
    // bit-identical.
    for (size_t n : {1, 7, 0, 1000, 333, 3659}) {
        auto part = run(split, n);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(same_bits(got, ref));

    // cap below n: writes cap, advances cap increments.
    lo_t* capped = lo_create(f);
    std::vector<ov_cf32> buf(100);
    EXPECT_EQ(lo_steps(capped, 100, buf.data(), 30), 30u);
    // The phase starts at 0 after lo_create, so exactly 30 increments show that only cap samples
    // were stepped.
    EXPECT_EQ(lo_get_phase(capped), 30u * lo_get_phase_inc(capped));

    // Mid-stream blob into an oscillator of another frequency: only the phase
    // travels, so give it the same frequency to continue the stream.
    std::vector<uint8_t> blob(lo_state_bytes(capped));
    ASSERT_EQ(blob.size(), 20u);
    lo_get_state(capped, blob.data());
    lo_t* other = lo_create(0.3);
    ASSERT_EQ(lo_set_state(other, blob.data()), 0);
    EXPECT_EQ(lo_get_phase(other), lo_get_phase(capped));
    lo_set_norm_freq(other, f);
    auto rest = run(other, 4970);
    EXPECT_TRUE(same_bits(std::vector<ov_cf32>(ref.begin() + 30, ref.end()), rest));

    // Rejections leave the phase alone.
    const uint32_t before = lo_get_phase(other);
    // A flipped bit in any of these bytes must be refused with -4. Bytes 7 and 13, changed below,
    // are not examined.
    for (int byte : {0, 4, 6, 8}) {
        auto bad = blob;
        bad[byte] ^= 1;
        EXPECT_EQ(lo_set_state(other, bad.data()), -4) << byte;
    }
    EXPECT_EQ(lo_get_phase(other), before);
    auto loose = blob;
    loose[7] = 9;
    loose[13] = 9;
    EXPECT_EQ(lo_set_state(other, loose.data()), 0);

    lo_destroy(whole);
    lo_destroy(split);
    lo_destroy(capped);
    lo_destroy(other);
}

TEST(Lo, ControlledSteps) {
    lo_t* a = lo_create(0.01);
    lo_t* b = lo_create(0.01);
    std::vector<double> zero(256, 0.0);
    std::vector<ov_cf32> x(256);
    // A zero control input must match plain stepping in both the samples and the final phase.
    EXPECT_EQ(lo_steps_ctrl(a, zero.data(), 256, x.data(), 256), 256u);
    EXPECT_TRUE(same_bits(x, run(b, 256)));
    EXPECT_EQ(lo_get_phase(a), lo_get_phase(b));

    const double half = -0.5;
    const uint32_t p0 = lo_get_phase(a);
    // A control value of -0.5 adds half a turn (0x80000000) to this one step on top of the usual
    // increment, and it leaves the stored frequency unchanged.
    lo_steps_ctrl(a, &half, 1, x.data(), 1);
    EXPECT_EQ(lo_get_phase(a), p0 + lo_get_phase_inc(a) + 0x80000000u);
    EXPECT_EQ(lo_get_norm_freq(a), 0.01);
    EXPECT_EQ(lo_steps_max_out(a), 65536u);
    EXPECT_EQ(lo_steps_ctrl_max_out(a), 65536u);
    lo_destroy(a);
    lo_destroy(b);
}
