// Loop filter: gains against the textbook bilinear form and the worked values,
// the one-step order, configure/reset, the block form and the "LPFL" blob.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "loop_filter/loop_filter_core.h"
#include "ov/ov_status.h"
#include "test_util.h"

namespace {
// The NaN and infinity constants feed the refusal table in CreationRefusals, one bad argument per
// row.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
} // namespace

TEST(LoopFilter, GainsFollowTheBilinearMapping) {
    struct Case {
        double bn, zeta, kp, ki;
    } cases[] = {{0.01, 0.707, 0.0263109, 0.000350882}, {0.05, 0.707, 0.124728, 0.00831690}};
    for (const auto& c : cases) {
        loop_filter_t* f = loop_filter_create(c.bn, c.zeta, 1.0);
        ASSERT_NE(f, nullptr);
        // The stored gains carry about six significant figures, so kp is allowed a relative error
        // of 5e-6 and ki the same.
        EXPECT_NEAR(f->kp, c.kp, 5e-7 * c.kp * 10);
        EXPECT_NEAR(f->ki, c.ki, 5e-6 * c.ki);
        // K1 = 4 zeta th / (1 + 2 zeta th + th^2), K2 = 4 th^2 / (...), th = Bn / (zeta + 1/(4 zeta))
        const double th = c.bn / (c.zeta + 1.0 / (4.0 * c.zeta));
        const double den = 1.0 + 2.0 * c.zeta * th + th * th;
        EXPECT_NEAR(f->kp, 4.0 * c.zeta * th / den, 1e-15);
        EXPECT_NEAR(f->ki, 4.0 * th * th / den, 1e-15);
        loop_filter_destroy(f);
    }
    // The expected value is twice th for bn 0.01 and zeta 0.707 (2 × 0.0094286 ≈ 0.018857).
    EXPECT_NEAR(loop_filter_wn(0.01, 0.707), 0.0188571, 1e-7);
    loop_filter_t* f = loop_filter_create(0.02, 0.707, 1.0);
    // From a zero integrator, an error of 1 gives kp + ki (about 0.05331 for bn 0.02), and the
    // integrator then holds ki (about 0.001385).
    const double u = loop_filter_step(f, 1.0);
    EXPECT_NEAR(u, 0.05331, 1e-5);
    EXPECT_NEAR(f->integ, 0.001385, 1e-6);
    EXPECT_EQ(u, f->kp + f->ki); // the integrator already holds this step
    loop_filter_destroy(f);
}

// Each row makes exactly one argument bad: a negative bn, a zero or negative zeta, a zero t, or a
// NaN or infinity in any position.
TEST(LoopFilter, CreationRefusals) {
    for (auto [bn, zeta, t] : {std::tuple{-0.1, 0.7, 1.0}, {0.1, 0.0, 1.0}, {0.1, 0.7, 0.0}, {kNaN, 0.7, 1.0},
                               {0.1, kNaN, 1.0}, {0.1, 0.7, kNaN}, {kInf, 0.7, 1.0}, {0.1, kInf, 1.0},
                               {0.1, 0.7, kInf}, {0.1, -1.0, 1.0}})
        EXPECT_EQ(loop_filter_create(bn, zeta, t), nullptr) << bn << " " << zeta << " " << t;
    loop_filter_t* f = loop_filter_create(0.0, 0.7, 1.0); // bn 0 is accepted: zero gains
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kp, 0.0);
    EXPECT_EQ(f->ki, 0.0);
    // With both gains zero, any error gives zero output and leaves the integrator unchanged.
    EXPECT_EQ(loop_filter_step(f, 5.0), 0.0);
    loop_filter_destroy(f);
    loop_filter_t z{};
    loop_filter_init(&z, 0.0, 0.0, 1.0); // no validation here: d = 4, zero gains
    EXPECT_EQ(z.kp, 0.0);
    EXPECT_EQ(z.ki, 0.0);
}

TEST(LoopFilter, ConfigureResetBlockAndBlob) {
    loop_filter_t* f = loop_filter_create(0.05, 0.707, 1.0);
    // With no feedback, each step adds ki × 0.3 to the integrator, so after ten steps it holds 10
    // × 0.3 × ki.
    for (int i = 0; i < 10; ++i)
        loop_filter_step(f, 0.3); // open loop: the control ramps
    const double integ = f->integ;
    EXPECT_NEAR(integ, 10 * 0.3 * f->ki, 1e-15);
    // Retuning keeps the integrator as it is and takes the new t, as the two checks below show.
    loop_filter_configure(f, 0.01, 1.0, 2.0);
    EXPECT_EQ(f->integ, integ);
    EXPECT_EQ(f->t, 2.0);
    // The snapshot lets the checks below confirm that reset clears only the integrator: the 16
    // bytes from kp and the 24 bytes from bn must come through unchanged.
    const loop_filter_t before = *f;
    loop_filter_reset(f);
    EXPECT_EQ(f->integ, 0.0);
    EXPECT_EQ(std::memcmp(&f->kp, &before.kp, 16), 0);
    EXPECT_EQ(std::memcmp(&f->bn, &before.bn, 24), 0);

    std::vector<double> e = {0.1, -0.4, 2.0, 0.0, -1e-3, 7.0};
    // The copy is stepped one sample at a time and serves as the reference for the block call on
    // the same starting state.
    loop_filter_t one = *f;
    std::vector<double> want;
    for (double v : e)
        want.push_back(loop_filter_step(&one, v));
    std::vector<double> inplace = e;
    // Input and output share one buffer here, and the results must equal the per-step outputs
    // exactly.
    loop_filter_steps(f, inplace.data(), inplace.data(), inplace.size());
    EXPECT_EQ(inplace, want);
    // A zero-length block with a null output is accepted.
    loop_filter_steps(f, e.data(), nullptr, 0);

    // The blob is 64 bytes long, starts with the "LPFL" tag and holds the integrator at byte
    // offset 32.
    std::vector<uint8_t> blob(loop_filter_state_bytes(f));
    ASSERT_EQ(blob.size(), 64u);
    EXPECT_EQ(loop_filter_get_state(f, blob.data()), 64u);
    EXPECT_EQ(std::memcmp(blob.data(), "LPFL", 4), 0);
    double stored;
    std::memcpy(&stored, blob.data() + 32, 8);
    EXPECT_EQ(stored, f->integ);
    // g starts with different settings, so after the restore the whole-struct comparison shows
    // that every field came from the blob.
    loop_filter_t* g = loop_filter_create(0.3, 2.0, 5.0);
    ASSERT_EQ(loop_filter_set_state(g, blob.data()), OV_OK);
    EXPECT_EQ(std::memcmp(g, f, sizeof *f), 0); // settings and gains come along
    // After byte 8 of the blob is altered, the restore is refused and g stays exactly as the
    // previous restore left it.
    blob[8] = 65;
    EXPECT_EQ(loop_filter_set_state(g, blob.data()), OV_ERR_INVALID);
    EXPECT_EQ(std::memcmp(g, f, sizeof *f), 0);
    loop_filter_destroy(g);
    loop_filter_destroy(f);
    // Destroying a null pointer must be accepted.
    loop_filter_destroy(nullptr);
}

TEST(LoopFilter, MutatedBlobsChangeNothing) {
    loop_filter_t* f = loop_filter_create(0.02, 0.707, 1.0);
    std::vector<double> e(64), out(64);
    for (size_t i = 0; i < e.size(); ++i)
        e[i] = std::sin(0.3 * static_cast<double>(i));
    // Running 64 samples of a sine leaves a nonzero integrator, so the blob the mutations start
    // from is not a fresh state.
    loop_filter_steps(f, e.data(), out.data(), e.size());
    auto state = [&] { return ovtest::state_of(f, loop_filter_state_bytes, loop_filter_get_state); };
    // The helper receives the running state, a getter for blob and image, the restore call, a run
    // over the same input, and seed 11.
    ovtest::check_mutated_blobs(
        state(), [&] { return ovtest::blob_and_image(state(), f); },
        [&](const uint8_t* b) { return loop_filter_set_state(f, b); },
        [&] { loop_filter_steps(f, e.data(), out.data(), e.size()); }, 11);
    loop_filter_destroy(f);
}
