// Sample clock: sample-time rounding, pacing against absolute deadlines,
// lateness and resync, epoch tracking.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "timing/timing_core.h"

namespace {

// A clock with a zero epoch, so stamp_at(k) is ns(k) itself.
ov_sample_clock at_zero(double fs) {
    ov_sample_clock c;
    ov_sample_clock_init(&c, 0, fs);
    // Init takes the epoch from the real-time clock, so it has to be overwritten after init, not
    // before.
    c.t0_real_ns = 0;
    return c;
}

} // namespace

TEST(SampleClock, SampleTimeRoundsInExtendedPrecision) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each expected value is k * 1e9 / fs rounded to the nearest nanosecond, and a zero, negative
    // or NaN rate gives 0. The 2^33 case needs more than a double's 53-bit mantissa, since its
    // result is above 2^53 and a double product would lose the last digits.
    const struct { double fs; uint64_t k; uint64_t ns; } cases[] = {
        {3.0, 1, 333333333},
        {3.0, 2, 666666667},                  // rounds half up
        {1e6, 4096, 4096000},
        {1000.0, 100, 100000000},
        {48000.0, 1, 20833},                  // 20833.33..
        {2.0, 3, 1500000000},
        {7.0, 1ull << 33, 1227133513142857143}, // 2^33 * 1e9 / 7 = ...142.857
        {44100.0, 123456789012, 2799473673741497},
        {0.0, 12345, 0},
        {-5.0, 12345, 0},
        {nan, 12345, 0},
        {1e-300, 1ull << 40, UINT64_MAX},     // past 64 bits: saturates
    };
    // Each case gets its own zero-epoch clock, so only the rate and the index decide the stamp.
    for (const auto& c : cases) {
        const ov_sample_clock clk = at_zero(c.fs);
        EXPECT_EQ(ov_sample_clock_stamp_at(&clk, c.k), c.ns) << "fs " << c.fs << " k " << c.k;
    }
    ov_sample_clock clk = at_zero(3.0);
    clk.t0_real_ns = 1000;
    // With one sample counted, stamp() is the epoch plus the time of sample n: 1000 + 1e9/3,
    // rounded to 333333333.
    clk.n = 1;
    EXPECT_EQ(ov_sample_clock_stamp(&clk), 1000u + 333333333u);
}

TEST(SampleClock, InitCreateResetAndStats) {
    const uint64_t before_mono = ov_mono_ns(), before_real = ov_real_ns();
    ov_sample_clock* c = ov_sample_clock_create(1, 2e6);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->fs, 2e6);
    EXPECT_EQ(c->resync, 1u);
    EXPECT_GE(c->t0_mono_ns, before_mono);
    EXPECT_GE(c->t0_real_ns, before_real);
    EXPECT_LE(c->t0_mono_ns, ov_mono_ns());
    // The counters are set by hand so that stats has non-zero values to copy and reset has
    // something to clear.
    c->n = 5;
    c->late = 6;
    c->max_late_ns = 7;
    c->tracked = 1;
    ov_sample_clock copy{};
    ov_sample_clock_stats(c, &copy);
    EXPECT_EQ(copy.n, 5u);
    EXPECT_EQ(copy.late, 6u);
    EXPECT_EQ(copy.max_late_ns, 7u);
    EXPECT_EQ(copy.t0_real_ns, c->t0_real_ns);
    // Reset zeroes the counters and the tracking flag but keeps the resync choice and the rate.
    ov_sample_clock_reset(c);
    EXPECT_EQ(c->n, 0u);
    EXPECT_EQ(c->late, 0u);
    EXPECT_EQ(c->max_late_ns, 0u);
    EXPECT_EQ(c->tracked, 0u);
    EXPECT_EQ(c->resync, 1u);
    EXPECT_EQ(c->fs, 2e6);
    ov_sample_clock_destroy(c);
    ov_sample_clock_destroy(nullptr);
}

TEST(SampleClock, PacingSleepsToAbsoluteDeadlines) {
    ov_sample_clock c;
    ov_sample_clock_init(&c, 0, 1e6);
    const uint64_t t0 = c.t0_mono_ns;
    for (int i = 1; i <= 3; ++i) {
        // At 1 MHz each 4096-sample block lasts 4.096 ms, so the deadline after block i is t0 +
        // 4096000 * i. The return value is in seconds, as the bound on ahead shows.
        const double ahead = ov_sample_clock_pace(&c, 4096);
        const uint64_t deadline = t0 + 4096000ull * i;
        EXPECT_EQ(c.n, 4096u * i);
        EXPECT_GE(ov_mono_ns(), deadline); // early or late, never returns before the deadline
        EXPECT_LE(ahead, 4096e-6 * i);
        EXPECT_EQ(c.t0_mono_ns, t0); // no resync: the schedule never moves
    }
}

TEST(SampleClock, ZeroRateNeverSleepsAndCountsEveryBlockLate) {
    ov_sample_clock c;
    // With a zero rate every sample time is 0, so every deadline is t0 itself, which has already
    // passed by the time pace runs.
    ov_sample_clock_init(&c, 0, 0.0);
    const uint64_t t0 = c.t0_mono_ns;
    for (int i = 1; i <= 4; ++i) {
        const uint64_t before = ov_mono_ns();
        const double ahead = ov_sample_clock_pace(&c, 1000000);
        const uint64_t after = ov_mono_ns();
        EXPECT_LE(ahead, 0.0);
        EXPECT_EQ(c.late, static_cast<uint64_t>(i));
        // Lateness is read inside pace, so max_late_ns falls between the before and after readings
        // minus t0.
        EXPECT_GE(c.max_late_ns, before - t0);
        EXPECT_LE(c.max_late_ns, after - t0);
        EXPECT_LT(after - before, 100000000u) << "a zero rate must not sleep";
    }
}

TEST(SampleClock, LateBlocksResyncOrCatchUp) {
    const uint64_t behind = 50000000; // the schedule started 50 ms ago
    for (int resync : {0, 1}) {
        ov_sample_clock c;
        ov_sample_clock_init(&c, resync, 1000.0);
        // Moving the start back 50 ms puts the first deadline, 10 samples at 1 kHz or t0 + 10 ms,
        // about 40 ms in the past.
        c.t0_mono_ns -= behind;
        const uint64_t t0 = c.t0_mono_ns;
        const uint64_t before = ov_mono_ns();
        ov_sample_clock_pace(&c, 10); // deadline t0 + 10 ms: 40 ms late
        const uint64_t after = ov_mono_ns();
        EXPECT_EQ(c.late, 1u);
        EXPECT_GE(c.max_late_ns, before - (t0 + 10000000));
        EXPECT_LE(c.max_late_ns, after - (t0 + 10000000));
        if (resync) {
            // The next deadline is one block after the late point.
            EXPECT_EQ(c.t0_mono_ns, t0 + c.max_late_ns);
            EXPECT_GE(c.t0_mono_ns + 10000000, before);
            EXPECT_LE(c.t0_mono_ns + 10000000, after);
            // After the resync, the second deadline t0 + 20 ms is about 10 ms ahead, so pace
            // sleeps and the late count stays at 1.
            ov_sample_clock_pace(&c, 10);
            EXPECT_GE(ov_mono_ns(), c.t0_mono_ns + 20000000);
            EXPECT_EQ(c.late, 1u);
        } else {
            // The next blocks go back to back until the schedule is met again.
            EXPECT_EQ(c.t0_mono_ns, t0);
            // Without a resync, the second deadline t0 + 20 ms is still about 30 ms past, so pace
            // returns a negative lead and counts a second late block.
            EXPECT_LT(ov_sample_clock_pace(&c, 10), 0.0);
            EXPECT_EQ(c.late, 2u);
        }
    }
}

TEST(SampleClock, ExplicitResyncMovesStartByLateness) {
    ov_sample_clock c;
    ov_sample_clock_init(&c, 0, 1000.0);
    c.n = 100; // deadline t0 + 100 ms
    c.t0_mono_ns -= 1000000000;
    const uint64_t before = ov_mono_ns();
    // The deadline for n = 100 at 1 kHz is t0 + 100 ms, about 900 ms late here; resync shifts t0
    // so that this deadline lands at the moment of the call.
    ov_sample_clock_resync(&c);
    const uint64_t after = ov_mono_ns();
    EXPECT_GE(c.t0_mono_ns + 100000000, before);
    EXPECT_LE(c.t0_mono_ns + 100000000, after);
    // A schedule that is ahead is left alone.
    const uint64_t t0 = c.t0_mono_ns = ov_mono_ns() + 1000000000;
    ov_sample_clock_resync(&c);
    EXPECT_EQ(c.t0_mono_ns, t0);
}

TEST(SampleClock, TrackingAnchorsAndReanchors) {
    ov_sample_clock c;
    ov_sample_clock_init(&c, 0, 1000.0);
    // An anchor sets the epoch to t minus the time of the index, for example 1000000000 - 100 *
    // 1000000 = 900000000. A call stays within tolerance when |t - (epoch + time of index)| <=
    // tol, with the bound inclusive as the last step shows. An index below n is ignored.
    const struct { uint64_t t, index, tol; int result; uint64_t epoch, n; } steps[] = {
        {1000000000, 100, 0, 1, 900000000, 100},        // first call anchors
        {1100500000, 200, 1000000, 0, 900000000, 200},  // 0.5 ms off, within tolerance: n moves
        {1000000000, 150, 0, 0, 900000000, 200},        // older index: nothing changes
        {1105000000, 300, 1000000, 1, 805000000, 300},  // 5 ms off: re-anchored
        {1104000000, 300, 1000000, 0, 805000000, 300},  // exactly at the tolerance
    };
    for (const auto& s : steps) {
        EXPECT_EQ(ov_sample_clock_track(&c, s.t, s.index, s.tol), s.result) << s.index;
        EXPECT_EQ(c.t0_real_ns, s.epoch) << s.index;
        EXPECT_EQ(c.n, s.n) << s.index;
        EXPECT_EQ(c.tracked, 1u);
    }
    // Stamps use the re-anchored epoch: 805000000 plus 1300 samples at 1 ms each.
    EXPECT_EQ(ov_sample_clock_stamp_at(&c, 1300), 805000000u + 1300000000u);
}
