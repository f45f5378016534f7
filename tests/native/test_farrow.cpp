// Farrow interpolator: delays of the linear form, exact reproduction of cubics by
// the cubic form (against a Lagrange evaluation), capacity, blob.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "farrow/farrow_core.h"
#include "ov/ov_status.h"

TEST(Farrow, LinearDelaysByTwoMinusMu) {
    std::vector<ov_cf32> x(20);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = {static_cast<float>(i + 1), -static_cast<float>(2 * i)};
    for (double mu : {0.0, 1.0}) {
        farrow_t* f = farrow_create(0);
        std::vector<ov_cf32> y(x.size());
        ASSERT_EQ(farrow_delay(f, x.data(), x.size(), y.data(), y.size(), mu), x.size());
        // Mu 0 lands on x[i - 2] and mu 1 on x[i - 1], a delay of 2 - mu samples; earlier outputs
        // read the history the object starts with, so the loop skips them.
        const size_t delay = mu == 0.0 ? 2 : 1;
        for (size_t i = delay; i < x.size(); ++i) {
            EXPECT_EQ(y[i].re, x[i - delay].re);
            EXPECT_EQ(y[i].im, x[i - delay].im);
        }
        farrow_destroy(f);
    }
    // The reported group delay equals the mu 0 delay of 2 samples.
    EXPECT_EQ(farrow_get_group_delay(), 2u);
    EXPECT_EQ(farrow_delay_max_out(), 0u);
}

// A cubic sequence is reproduced at every fractional point, as a Lagrange
// polynomial through the four history samples gives it; parabolic and linear
// forms are exact on lines.
TEST(Farrow, CubicReproducesCubics) {
    auto p = [](double t) { return 0.02 * t * t * t - 0.3 * t * t + 1.5 * t - 2.0; };
    std::vector<ov_cf32> x(12);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = {static_cast<float>(p(i)), static_cast<float>(-p(i) / 2)};
    for (double mu : {0.0, 0.125, 0.37, 0.5, 0.9, 1.0}) {
        farrow_t* f = farrow_create(2);
        std::vector<ov_cf32> y(x.size());
        farrow_delay(f, x.data(), x.size(), y.data(), y.size(), mu);
        // From i = 3 on, all four history samples come from x rather than from the starting
        // history.
        for (size_t i = 3; i < x.size(); ++i) {
            // b = x[i-2], c = x[i-1]: the point lies at t = i - 2 + mu
            const double want = p(static_cast<double>(i) - 2.0 + static_cast<float>(mu));
            // The relative tolerance has an absolute floor of 2e-5, which matters where p crosses
            // zero.
            EXPECT_NEAR(y[i].re, want, 2e-5 * (1 + std::fabs(want))) << mu << " " << i;
            EXPECT_NEAR(y[i].im, -want / 2, 2e-5 * (1 + std::fabs(want))) << mu << " " << i;
        }
        farrow_destroy(f);
    }
    for (int order : {0, 1}) {
        farrow_t* f = farrow_create(order);
        std::vector<ov_cf32> line(10), y(10);
        for (size_t i = 0; i < line.size(); ++i)
            line[i] = {0.5f * static_cast<float>(i), 1.0f};
        farrow_delay(f, line.data(), line.size(), y.data(), y.size(), 0.25);
        // For i = 3 the expected value is 0.5 * 1.25 = 0.625.
        for (size_t i = 3; i < line.size(); ++i)
            EXPECT_FLOAT_EQ(y[i].re, 0.5f * (static_cast<float>(i) - 2.0f + 0.25f));
        farrow_destroy(f);
    }
}

TEST(Farrow, CapacityResetAndBlob) {
    std::vector<ov_cf32> x = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}};
    farrow_t* f = farrow_create(2);
    std::vector<ov_cf32> y(6);
    // Cap 3 stops after three inputs, so the newest history slot holds x[2] = 3.
    EXPECT_EQ(farrow_delay(f, x.data(), 6, y.data(), 3, 0.3), 3u); // only cap inputs consumed
    EXPECT_EQ(f->hist[3].re, 3.0f);
    std::vector<uint8_t> blob(farrow_state_bytes(f));
    ASSERT_EQ(blob.size(), 52u);
    farrow_get_state(f, blob.data());
    int32_t order;
    // The 52-byte blob keeps the order as an int32 at byte 48.
    std::memcpy(&order, blob.data() + 48, 4);
    EXPECT_EQ(order, 2);
    // G starts at order 0, so loading the blob must also carry over order 2.
    farrow_t* g = farrow_create(0);
    ASSERT_EQ(farrow_set_state(g, blob.data()), OV_OK);
    EXPECT_EQ(g->order, 2);
    std::vector<ov_cf32> a(3), b(3);
    // Both objects continue with x[3..5] and must give identical bits.
    farrow_delay(f, x.data() + 3, 3, a.data(), 3, 0.3);
    farrow_delay(g, x.data() + 3, 3, b.data(), 3, 0.3);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(ov_cf32) * 3), 0);
    blob[0] = 'X';
    EXPECT_EQ(farrow_set_state(g, blob.data()), OV_ERR_INVALID);
    // Reset clears the history but keeps the order that the blob set.
    farrow_reset(g);
    EXPECT_EQ(g->hist[3].re, 0.0f);
    EXPECT_EQ(g->order, 2);
    farrow_destroy(g);
    farrow_destroy(f);
}
