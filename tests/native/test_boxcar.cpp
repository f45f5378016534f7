// Boxcar running mean (against a direct convolution), the clamping init and the
// refusing create, the validated "BOXC" image; the Kaiser design formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "boxcar/boxcar_core.h"
#include "kaiser/kaiser_formulas.h"
#include "ov/ov_status.h"
#include "test_util.h"

TEST(Boxcar, RunningMeanAgainstConvolution) {
    // A window of 4 at gain 1 fed ones shows the ring starting empty: after k ones the mean is k/4
    // (0.25, 0.5, 0.75), then it holds at 1.0 once the window is full.
    boxcar_t* b = boxcar_create(4, 1.0);
    std::vector<ov_cf32> ones(6, ov_cf32{1.0f, 0.0f}), y(6);
    boxcar_steps(b, ones.data(), y.data(), 6);
    const float want[] = {0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(y[i].re, want[i]);
    boxcar_destroy(b);

    std::mt19937 g(3);
    std::normal_distribution<float> nd;
    std::vector<ov_cf32> x(5000);
    for (auto& v : x)
        v = {nd(g), nd(g)};
    // The sizes run from the smallest window to 64, the largest one boxcar_create accepts.
    for (uint64_t n : {1u, 7u, 64u}) {
        boxcar_t* c = boxcar_create(n, 2.5);
        // Output and input are the same array, so each output must be written only after its input
        // sample has been read.
        std::vector<ov_cf32> out = x; // in place
        boxcar_steps(c, out.data(), out.data(), out.size());
        for (size_t i = 0; i < x.size(); ++i) {
            double re = 0, im = 0;
            // k <= i keeps the reference inside the stream, so samples before the start count as
            // zero while the sum is still divided by the full n.
            for (size_t k = 0; k < n && k <= i; ++k) {
                re += x[i - k].re;
                im += x[i - k].im;
            }
            // The reference sums in double; the tolerance leaves room for the object's
            // single-precision running sum over 5000 steps.
            EXPECT_NEAR(out[i].re, re * 2.5 / n, 2e-4) << n << " " << i;
            EXPECT_NEAR(out[i].im, im * 2.5 / n, 2e-4) << n << " " << i;
        }
        boxcar_destroy(c);
    }
}

TEST(Boxcar, CreateInitAndValidatedBlob) {
    // boxcar_create refuses an n outside 1 to 64, while boxcar_init clamps it: 100 becomes 64 and
    // 0 becomes 1.
    EXPECT_EQ(boxcar_create(0, 1.0), nullptr);
    EXPECT_EQ(boxcar_create(65, 1.0), nullptr);
    boxcar_t inl{};
    boxcar_init(&inl, 100, 1.0);
    EXPECT_EQ(inl.n, 64u);
    boxcar_init(&inl, 0, 1.0);
    EXPECT_EQ(inl.n, 1u);

    boxcar_t* b = boxcar_create(5, 0.5);
    std::vector<ov_cf32> x = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}, {13, 14}};
    std::vector<ov_cf32> y(7);
    boxcar_steps(b, x.data(), y.data(), 7);
    std::vector<uint8_t> blob(boxcar_state_bytes(b));
    ASSERT_EQ(blob.size(), 576u);
    boxcar_get_state(b, blob.data());
    // The receiving object starts with a different n and gain, so the checks on n and gain show
    // both are taken from the image.
    boxcar_t* c = boxcar_create(3, 9.0);
    ASSERT_EQ(boxcar_set_state(c, blob.data()), OV_OK);
    EXPECT_EQ(c->n, 5u);
    EXPECT_EQ(c->gain, 0.5);
    // b resumes after 7 samples and c from b's image of that point, so the same next 3 inputs must
    // give identical bytes.
    boxcar_steps(b, x.data(), y.data(), 3);
    std::vector<ov_cf32> z(3);
    boxcar_steps(c, x.data(), z.data(), 3);
    EXPECT_EQ(std::memcmp(y.data(), z.data(), 3 * sizeof(ov_cf32)), 0);

    // Images a boxcar_init could not make are refused whole: n 0 (a modulo by zero),
    // n or idx beyond the ring, idx at n.
    boxcar_get_state(b, blob.data());
    // A copy of the whole struct, so each refused image can be shown to change nothing.
    const boxcar_t keep = *c;
    for (auto [n, idx] : {std::pair<uint64_t, uint64_t>{0, 0}, {65, 0}, {5, 5}, {5, 64}, {1ull << 40, 3}}) {
        std::vector<uint8_t> bad = blob;
        // The image holds n at offset 16 and idx at offset 24; every other byte stays as b wrote
        // it.
        std::memcpy(bad.data() + 16, &n, 8);
        std::memcpy(bad.data() + 24, &idx, 8);
        EXPECT_EQ(boxcar_set_state(c, bad.data()), OV_ERR_INVALID) << n << " " << idx;
        EXPECT_EQ(std::memcmp(c, &keep, sizeof keep), 0);
    }
    // inv_n and scale come from n and the gain, whatever the image says.
    std::vector<uint8_t> forged = blob;
    const double junk = 123.0;
    // Offset 32 is overwritten with junk; with n 5 and gain 0.5 the object still derives inv_n 0.2
    // and scale 0.1.
    std::memcpy(forged.data() + 32, &junk, 8);
    ASSERT_EQ(boxcar_set_state(c, forged.data()), OV_OK);
    EXPECT_EQ(c->inv_n, 0.2);
    EXPECT_EQ(c->scale, static_cast<float>(0.2 * 0.5));
    boxcar_destroy(c);
    boxcar_destroy(b);
}

TEST(Kaiser, BetaAndTapCounts) {
    EXPECT_NEAR(kaiser_beta(60), 5.65326, 5e-6);
    // For 30 dB the value is 0.5842·(30−21)^0.4 + 0.07886·(30−21), since 0.07886·9 = 0.70974.
    EXPECT_DOUBLE_EQ(kaiser_beta(30), 0.5842 * std::pow(9.0, 0.4) + 0.70974);
    // Below 21 dB the beta is exactly zero.
    EXPECT_EQ(kaiser_beta(20), 0.0);
    EXPECT_NEAR(kaiser_beta(80), 7.85726, 5e-6); // scipy.signal.kaiser_beta
    EXPECT_EQ(kaiser_num_taps(4096, 60, 0.4, 0.6), 19u);
    EXPECT_EQ(kaiser_num_taps(32, 60, 0.2, 0.3), 37u);
    EXPECT_EQ(kaiser_num_taps(1, 80, 0.1, 0.15), 102u);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Zero is the refusal value: a non-positive first argument, an empty or inverted band, or a
    // NaN attenuation all give it.
    EXPECT_EQ(kaiser_num_taps(0, 60, 0.2, 0.3), 0u);
    EXPECT_EQ(kaiser_num_taps(-4, 60, 0.2, 0.3), 0u);
    EXPECT_EQ(kaiser_num_taps(4, 60, 0.3, 0.3), 0u);
    EXPECT_EQ(kaiser_num_taps(4, 60, 0.3, 0.2), 0u);
    EXPECT_EQ(kaiser_num_taps(4, nan, 0.2, 0.3), 0u);
    EXPECT_EQ(kaiser_num_taps(4, 60, 0.0, 1e-300), 0u); // beyond 2^63
    EXPECT_EQ(kaiser_num_taps(4, 2, 0.2, 0.3), 0u);      // N below 1
}

TEST(Boxcar, ResetRunsLikeAFreshObject) {
    const std::vector<ov_cf32> warm = ovtest::random_cf32(45, 1), x = ovtest::random_cf32(200, 2);
    for (uint64_t n : {1u, 7u, 64u}) {
        SCOPED_TRACE(n);
        ovtest::check_reset_like_fresh(
            [&] { return ovtest::own(boxcar_create(n, 0.5), boxcar_destroy); },
            [&](boxcar_t* b) {
                std::vector<ov_cf32> y(warm.size());
                // 45 samples leave the ring's index mid-way for n 7 and 64.
                boxcar_steps(b, warm.data(), y.data(), warm.size()); // the ring part way round
            },
            boxcar_reset,
            [&](boxcar_t* b) {
                std::vector<ov_cf32> y(x.size());
                boxcar_steps(b, x.data(), y.data(), y.size());
                std::vector<uint8_t> rec;
                ovtest::put_bytes(rec, y.data(), y.size());
                // The record joins the outputs with the state image, so a reset object must match
                // a fresh one in both.
                const auto blob = ovtest::state_of(b, boxcar_state_bytes, boxcar_get_state);
                rec.insert(rec.end(), blob.begin(), blob.end());
                return rec;
            });
    }
}
