// Down-converters: plans and output counts, the mixing convention, tones moved to
// zero frequency, the real-input path, split invariance, push against block,
// output bounds, and the "DDC_"/"DDCR" blobs checked whole before restoring.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "ddc/ddc_core.h"
#include "ov/ov_status.h"
#include "test_util.h"

namespace {

using ovtest::cvec;

cvec tone(size_t n, double f, double amp = 1.0) {
    cvec x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = {static_cast<float>(amp * std::cos(2 * M_PI * f * i)), static_cast<float>(amp * std::sin(2 * M_PI * f * i))};
    return x;
}

cvec noise(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, 0.3f);
    cvec x(n);
    for (auto& v : x)
        v = {nd(g), nd(g)};
    return x;
}

// Bitwise equality of the first na samples of a and the first nb of b. The counts must match, and
// memcmp compares raw float bits, so results that are equal in value but differ in bits fail. That
// is the point for the split and restore checks.
bool same(const cvec& a, size_t na, const cvec& b, size_t nb) {
    return na == nb && std::memcmp(a.data(), b.data(), na * sizeof(ov_cf32)) == 0;
}

// Owns a ddc_t handle and destroys it when it leaves scope, so a failed ASSERT that returns early
// from a test does not leak the converter. Ddcr does the same for the real-input ddcr_t.
struct Ddc {
    ddc_t* d;
    explicit Ddc(ddc_t* p) : d(p) {}
    ~Ddc() { ddc_destroy(d); }
};
struct Ddcr {
    ddcr_t* d;
    explicit Ddcr(ddcr_t* p) : d(p) {}
    ~Ddcr() { ddcr_destroy(d); }
};

} // namespace

TEST(Ddc, CreationRefusalsAndPlans) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A zero, negative or NaN rate is refused with nullptr rather than producing a plan.
    EXPECT_EQ(ddc_create(0.0, 0.0), nullptr);
    EXPECT_EQ(ddc_create(0.0, -1.0), nullptr);
    EXPECT_EQ(ddc_create(0.0, nan), nullptr);
    // A matched converter needs a pulse shape, so RC_PULSE_NONE is refused even though every other
    // argument is valid.
    EXPECT_EQ(ddc_create_matched(RC_PULSE_NONE, 4, 32, 0.0, 0.5, 0.35, 4.0), nullptr);
    EXPECT_EQ(ddc_create_matched(RC_PULSE_RRC, 4, 32, 0.0, nan, 0.35, 4.0), nullptr);
    // The real-input form refuses rate 0.5 here, while ddcr_create(0.0, 0.25) succeeds further
    // down. In the same way, ddcr_create_matched refuses rate 0.6 but accepts 0.125 in later
    // tests.
    EXPECT_EQ(ddcr_create(0.0, 0.5), nullptr);
    EXPECT_EQ(ddcr_create(0.0, 0.0), nullptr);
    EXPECT_EQ(ddcr_create(0.0, nan), nullptr);
    EXPECT_EQ(ddcr_create_matched(RC_PULSE_NONE, 4, 32, 0.0, 0.25, 0.35, 4.0), nullptr);
    EXPECT_EQ(ddcr_create_matched(RC_PULSE_RRC, 4, 32, 0.0, 0.6, 0.35, 4.0), nullptr);

    Ddc q(ddc_create(0.0, 0.25));
    ASSERT_NE(q.d, nullptr);
    // Rate 0.25 is planned as two stages, and a 1000-sample block yields exactly 1000 * 0.25 = 250
    // outputs, with no transient loss.
    EXPECT_EQ(RateConverter_num_stages(q.d->rc), 2);
    const cvec x = noise(1000, 1);
    cvec y(1000);
    EXPECT_EQ(ddc_execute(q.d, x.data(), x.size(), y.data(), y.size()), 250u);
    EXPECT_EQ(ddc_get_rate(q.d), 0.25);

    Ddcr r(ddcr_create(0.0, 0.25));
    ASSERT_NE(r.d, nullptr);
    // The real path spends a factor of 2 before the converter, so the converter runs at 0.5 and
    // 0.5 * 0.5 gives the reported overall 0.25.
    EXPECT_EQ(RateConverter_get_rate(r.d->rc), 0.5);
    EXPECT_EQ(ddcr_get_rate(r.d), 0.25);

    // With an I&D pulse at 1 sample per symbol, the converter reports a narrow pulse.
    Ddc nar(ddc_create_matched(RC_PULSE_IANDD, 1, 32, 0.0, 1.0, 0.0, 2.0));
    ASSERT_NE(nar.d, nullptr);
    EXPECT_EQ(ddc_get_narrow_pulse(nar.d), 1);

    // The spectrum display's converter: a compensated CIC to 4 times the
    // output rate, then two half-bands, at D = 16.
    EXPECT_EQ(ddc_create_analysis(0.0, 0.0), nullptr);
    EXPECT_EQ(ddc_create_analysis(0.0, nan), nullptr);
    // Traced for D = 16: the CIC stage decimates by 4 (to 4 times the output rate), and each
    // half-band halves, so 4 * 2 * 2 = 16. That makes three stages, the first labelled
    // "CIC(4)+FIR", and 1000 inputs give 1000 / 16 = 62 outputs in integer division.
    Ddc an(ddc_create_analysis(0.1, 1.0 / 16));
    ASSERT_NE(an.d, nullptr);
    EXPECT_EQ(RateConverter_num_stages(an.d->rc), 3);
    EXPECT_STREQ(RateConverter_stages_value(an.d->rc, 0), "CIC(4)+FIR");
    EXPECT_EQ(ddc_get_norm_freq(an.d), 0.1);
    EXPECT_EQ(ddc_execute(an.d, x.data(), x.size(), y.data(), y.size()), 1000u / 16);
}

TEST(Ddc, MixingConventionAndToneToZeroFrequency) {
    // The push-tap reports the mixer value applied at each input index m. With norm_freq -0.1 it
    // must be exp(-j 2 pi 0.1 m), so the multiplier is exp(+j 2 pi norm_freq m).
    Ddc d(ddc_create_matched(RC_PULSE_RRC, 4, 32, -0.1, 0.5, 0.35, 4.0));
    ASSERT_NE(d.d, nullptr);
    ov_cf32 out[4], mixv;
    int valid = 0;
    for (int m = 0; m < 50; ++m) {
        // Each single complex push reports valid = 1, because every complex input passes the
        // mixer.
        ddc_execute_ctrl_push_tap(d.d, out, 4, &mixv, &valid, ov_cf32{1.0f, 0.0f}, 0.0, 0.0);
        ASSERT_EQ(valid, 1);
        EXPECT_NEAR(mixv.re, std::cos(-2 * M_PI * 0.1 * m), 2e-4) << m;
        EXPECT_NEAR(mixv.im, std::sin(-2 * M_PI * 0.1 * m), 2e-4) << m;
    }

    // A tone at +0.07 with norm_freq -0.07 leaves at zero frequency with the
    // converter's DC gain.
    for (double rate : {0.25, 0.125, 0.3}) {
        // Each rate is checked over 40000 samples. Only the second half of the output is examined,
        // so the filters' start-up transient is skipped. The sample at n/2 serves as the reference
        // that all later outputs must stay within 0.3% of the gain from, which means a constant at
        // zero frequency.
        Ddc t(ddc_create(-0.07, rate));
        const cvec x = tone(40000, 0.07);
        cvec y(ddc_execute_max_out(t.d, x.size()));
        const size_t n = ddc_execute(t.d, x.data(), x.size(), y.data(), y.size());
        const double g = RateConverter_gain(t.d->rc);
        const std::complex<double> ref(y[n / 2].re, y[n / 2].im);
        // The magnitude must equal the converter's DC gain within 0.2%, so the mixer itself adds
        // no loss.
        EXPECT_NEAR(std::abs(ref), g, 2e-3 * g) << rate;
        for (size_t i = n / 2; i < n; ++i) {
            const std::complex<double> v(y[i].re, y[i].im);
            EXPECT_LT(std::abs(v - ref), 3e-3 * g) << rate << " " << i;
        }
    }
}

TEST(Ddc, RealInputToneAndPushValidity) {
    // A cos(2 pi (0.25 + delta) m) leaves as a complex tone of amplitude A at 4 delta
    // cycles per output sample.
    const double A = 0.8, delta = 0.01;
    // The expected frequency follows from the rate. An offset of delta = 0.01 cycles per input
    // sample, at rate 0.25, becomes 0.01 / 0.25 = 0.04 cycles per output sample. The amplitude is
    // checked as A times the gain.
    Ddcr d(ddcr_create(0.0, 0.25));
    std::vector<float> x(80000);
    for (size_t m = 0; m < x.size(); ++m)
        x[m] = static_cast<float>(A * std::cos(2 * M_PI * (0.25 + delta) * m));
    cvec y(x.size());
    const size_t n = ddcr_execute(d.d, x.data(), x.size(), y.data(), y.size());
    // 80000 real inputs at rate 0.25 should give about 20000 outputs, within 2.
    ASSERT_NEAR(static_cast<double>(n), x.size() * 0.25, 2);
    const double g = RateConverter_gain(d.d->rc);
    double f_sum = 0;
    size_t cnt = 0;
    for (size_t i = n / 2; i + 1 < n; ++i) {
        const std::complex<double> a(y[i].re, y[i].im), b(y[i + 1].re, y[i + 1].im);
        EXPECT_NEAR(std::abs(a), A * g, 0.01 * A);
        // arg(b * conj(a)) is the phase step between consecutive outputs. Dividing by 2 pi gives
        // cycles per sample, and the mean over the second half must be 4 * delta = 0.04.
        f_sum += std::arg(b * std::conj(a)) / (2 * M_PI);
        ++cnt;
    }
    EXPECT_NEAR(f_sum / cnt, 4 * delta, 1e-6);

    // Real samples are pushed one at a time into a matched converter at rate 0.125. Even-index
    // pushes report neither a mixer value nor a tap, and odd-index pushes report a mixer value. So
    // the mixer runs once per pair of real inputs.
    Ddcr p(ddcr_create_matched(RC_PULSE_RRC, 4, 32, 0.0, 0.125, 0.35, 4.0));
    ASSERT_NE(p.d, nullptr);
    ov_cf32 out[4], mixv, tap;
    int mv = -1, tv = -1;
    for (int i = 0; i < 40; ++i) {
        ddcr_execute_ctrl_push_tap2(p.d, out, 4, &mixv, &mv, &tap, x[i], 0.0, 0.0, &tv);
        if (i % 2 == 0) {
            EXPECT_EQ(mv, 0) << i;
            EXPECT_EQ(tv, 0) << i;
        } else {
            EXPECT_EQ(mv, 1) << i;
        }
    }
}

TEST(Ddc, AnySplitAndPushesGiveTheBlockBits) {
    const cvec x = noise(30000, 7);
    // Rate 1.7 covers upsampling through the resampler. Block lengths are drawn from 0 to 8999, so
    // empty calls are included, and capacity is the controlled bound plus 4.
    for (double rate : {0.25, 0.125, 0.3, 1.7}) {
        Ddc a(ddc_create(0.013, rate)), b(ddc_create(0.013, rate));
        cvec whole(ddc_execute_max_out(a.d, x.size()));
        const size_t nw = ddc_execute_ctrl(a.d, x.data(), x.size(), whole.data(), whole.size(), 0.0, 0.002);
        std::mt19937 g(3);
        const cvec parts = ovtest::outputs_in_blocks(
            b.d,
            [](ddc_t* d, const ov_cf32* in, size_t n, ov_cf32* out, size_t cap) {
                return ddc_execute_ctrl(d, in, n, out, cap, 0.0, 0.002);
            },
            x, [&] { return g() % 9000; }, [&](size_t n) { return ddc_execute_ctrl_max_out(b.d, n) + 4; });
        // Any split must reproduce the single-block output bit for bit, count included.
        EXPECT_TRUE(same(parts, parts.size(), whole, nw)) << rate;
    }
    // Matched: one sample at a time through the push equals the controlled block.
    Ddc m1(ddc_create_matched(RC_PULSE_RRC, 4, 32, 0.01, 0.5, 0.35, 4.0));
    Ddc m2(ddc_create_matched(RC_PULSE_RRC, 4, 32, 0.01, 0.5, 0.35, 4.0));
    cvec blk(x.size());
    const size_t nb = ddc_execute_ctrl(m1.d, x.data(), x.size(), blk.data(), blk.size(), 0.0, 0.0);
    cvec pushed;
    for (const auto& v : x) {
        ov_cf32 o[4];
        // Four output slots per pushed sample are enough at rate 0.5. The outputs of all pushes
        // are concatenated and compared with the controlled block.
        const size_t k = ddc_execute_ctrl_push(m2.d, o, 4, v, 0.0, 0.0);
        pushed.insert(pushed.end(), o, o + k);
    }
    EXPECT_TRUE(same(pushed, pushed.size(), blk, nb));

    // The real-input path, including odd splits through the half-band.
    std::vector<float> r(20001);
    std::mt19937 g(5);
    std::normal_distribution<float> nd;
    for (auto& v : r)
        v = nd(g);
    Ddcr ra(ddcr_create(0.02, 0.1)), rb(ddcr_create(0.02, 0.1));
    cvec rw(r.size());
    const size_t nrw = ddcr_execute(ra.d, r.data(), r.size(), rw.data(), rw.size());
    const cvec rp = ovtest::outputs_in_blocks(rb.d, ddcr_execute, r, [&] { return g() % 7001; },
                                              [](size_t n) { return n + 4; });
    EXPECT_TRUE(same(rp, rp.size(), rw, nrw));
}

TEST(Ddc, OutputBounds) {
    Ddc up(ddc_create(0.0, 2.0)), down(ddc_create(0.0, 0.5));
    // At rate 2, 1000 inputs are bounded by 2 * 1000 + 2 = 2002 for both the plain and the
    // controlled call. At rate 0.5 the block bound is 1000 and a single push is bounded by 3. At
    // rate 2.5 a single push is bounded by 4.
    EXPECT_EQ(ddc_execute_max_out(up.d, 1000), 2002u);
    EXPECT_EQ(ddc_execute_ctrl_max_out(up.d, 1000), 2002u);
    EXPECT_EQ(ddc_execute_max_out(down.d, 1000), 1000u);
    EXPECT_EQ(ddc_execute_ctrl_push_max_out(down.d), 3u);
    Ddc up25(ddc_create(0.0, 2.5));
    EXPECT_EQ(ddc_execute_ctrl_push_max_out(up25.d), 4u);
    // A rate-2 block fills its bound's worth, none lost.
    const cvec x = noise(1000, 2);
    cvec y(ddc_execute_max_out(up.d, x.size()));
    const size_t n = ddc_execute(up.d, x.data(), x.size(), y.data(), y.size());
    // The bound is tight: a rate-2 block of 1000 must yield at least 1990 of the 2002 outputs it
    // allows.
    EXPECT_GE(n, 1990u);
    EXPECT_LE(n, y.size());
    Ddcr r(ddcr_create(0.0, 0.25));
    EXPECT_EQ(ddcr_execute_max_out(r.d), 0u);
    // A single real-input push at rate 0.25 is bounded by 3 outputs.
    EXPECT_EQ(ddcr_execute_ctrl_push_max_out(r.d), 3u);
}

TEST(Ddc, BlobsContinueExactlyAndRefusalsChangeNothing) {
    const cvec x = noise(20000, 9);
    for (int matched = 0; matched < 2; ++matched) {
        auto make = [&] {
            return matched ? ddc_create_matched(RC_PULSE_RRC, 4, 32, 0.01, 0.125, 0.35, 4.0) : ddc_create(0.01, 0.125);
        };
        Ddc a(make()), b(make());
        cvec y(x.size());
        // Running 7777 samples leaves every stage mid-stream before the state is captured. The
        // blob opens with the "DDC_" tag.
        ddc_execute(a.d, x.data(), 7777, y.data(), y.size());
        std::vector<uint8_t> blob = ovtest::state_of(a.d, ddc_state_bytes, ddc_get_state);
        ASSERT_EQ(std::memcmp(blob.data(), "DDC_", 4), 0);
        // The blob restored into an identically built twin must make both continue with identical
        // bits over the remaining 12223 samples.
        ASSERT_EQ(ddc_set_state(b.d, blob.data()), OV_OK);
        cvec ya(x.size()), yb(x.size());
        const size_t na = ddc_execute(a.d, x.data() + 7777, x.size() - 7777, ya.data(), ya.size());
        const size_t nb = ddc_execute(b.d, x.data() + 7777, x.size() - 7777, yb.data(), yb.size());
        EXPECT_TRUE(same(ya, na, yb, nb)) << matched;

        // ddc_run: a refused blob returns 0 without running.
        std::vector<uint8_t> bad = blob;
        // Corrupting only the tag makes ddc_run return 0 outputs for a 100-sample input.
        bad[0] = 'X';
        EXPECT_EQ(ddc_run(b.d, bad.data(), nullptr, x.data(), 100, yb.data(), yb.size()), 0u);
    }

    // Another rate: refused, nothing changed (same sizes: both plan one resampler).
    Ddc p(ddc_create(0.0, 0.3)), q(ddc_create(0.0, 0.31));
    ASSERT_EQ(ddc_state_bytes(p.d), ddc_state_bytes(q.d));
    cvec y(x.size());
    ddc_execute(p.d, x.data(), 5000, y.data(), y.size());
    std::vector<uint8_t> pb(ddc_state_bytes(p.d)), qb(ddc_state_bytes(q.d)), qa(ddc_state_bytes(q.d));
    ddc_get_state(p.d, pb.data());
    ddc_get_state(q.d, qb.data());
    EXPECT_EQ(ddc_set_state(q.d, pb.data()), OV_ERR_INVALID);
    ddc_get_state(q.d, qa.data());
    EXPECT_EQ(qa, qb);

    // The real-input form: a converter part that refuses undoes the half-band part.
    std::vector<float> r(9000);
    for (size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<float>(std::sin(0.3 * i));
    Ddcr ra(ddcr_create(0.02, 0.125)), rb(ddcr_create(0.02, 0.125));
    cvec ry(r.size());
    // 4001 is odd, so the real half-band holds a pending input when the state is captured.
    ddcr_execute(ra.d, r.data(), 4001, ry.data(), ry.size());
    std::vector<uint8_t> rblob = ovtest::state_of(ra.d, ddcr_state_bytes, ddcr_get_state);
    std::vector<uint8_t> before(ddcr_state_bytes(rb.d)), after(ddcr_state_bytes(rb.d));
    ddcr_get_state(rb.d, before.data());
    std::vector<uint8_t> broken = rblob;
    // The converter part starts after the 24-byte header, the half-band state and the LO state.
    // Corrupting its first byte makes the restore fail after the earlier parts were read, and rb
    // must still equal its state from before the call. The intact blob then restores, and both
    // objects must continue identically.
    const size_t rc_at = 24 + hbdecim_r2c_state_bytes(rb.d->hb) + lo_state_bytes(rb.d->lo);
    broken[rc_at] = 'Z';
    EXPECT_EQ(ddcr_set_state(rb.d, broken.data()), OV_ERR_INVALID);
    ddcr_get_state(rb.d, after.data());
    EXPECT_EQ(after, before);
    ASSERT_EQ(ddcr_set_state(rb.d, rblob.data()), OV_OK);
    cvec o1(r.size()), o2(r.size());
    const size_t n1 = ddcr_execute(ra.d, r.data() + 4001, r.size() - 4001, o1.data(), o1.size());
    const size_t n2 = ddcr_execute(rb.d, r.data() + 4001, r.size() - 4001, o2.data(), o2.size());
    EXPECT_TRUE(same(o1, n1, o2, n2));
}

// Reset versus a fresh object over plans with every stage kind (half-bands, CIC, the resampler
// on its plain and its controlled phase, a matched bank with its AGC) for both input forms. The
// warm-up leaves the LO off phase, the real half-band with a pending input and its output sign
// mid-cycle, and the AGC away from its start.
TEST(Ddc, ResetRunsLikeAFreshObject) {
    using ovtest::own;
    // Each case is built, warmed, reset, and then recorded. The recording must match what a fresh
    // object records from the same input, including the AGC gain and the full state blob, so
    // hidden state that reset misses also shows up.
    const cvec x = noise(6001, 21), warm_in = noise(3001, 22);
    struct ComplexCase {
        const char* what;
        ddc_t* (*make)();
        bool agc;
    };
    const ComplexCase complex_cases[] = {
        {"half-bands", [] { return ddc_create(0.013, 0.25); }, false},
        {"CIC and resampler", [] { return ddc_create(-0.021, 1.0 / 40); }, false},
        {"resampler up", [] { return ddc_create(0.04, 1.7); }, false},
        {"matched with AGC", [] { return ddc_create_matched(RC_PULSE_RRC, 4, 32, 0.01, 0.125, 0.35, 4.0); }, true},
        {"matched I&D", [] { return ddc_create_matched(RC_PULSE_IANDD, 1, 32, -0.02, 0.3, 0.0, 2.0); }, false},
    };
    for (const auto& c : complex_cases) {
        SCOPED_TRACE(c.what);
        ovtest::check_reset_like_fresh(
            [&] {
                auto d = own(c.make(), ddc_destroy);
                if (d && c.agc) {
                    // The AGC is enabled before warming, so reset has to return its gain to the
                    // starting value.
                    EXPECT_EQ(RateConverter_enable_agc(d->rc, 0.01, 0.01), OV_OK);
                }
                return d;
            },
            [&](ddc_t* d) {
                // The warm-up does a plain run of 1001 samples and then a controlled run with
                // non-zero arguments. This moves both the plain and the controlled phase of the
                // terminal stage away from their start.
                cvec y(ddc_execute_ctrl_max_out(d, warm_in.size()) + 4);
                ddc_execute(d, warm_in.data(), 1001, y.data(), y.size());
                ddc_execute_ctrl(d, warm_in.data() + 1001, warm_in.size() - 1001, y.data(), y.size(), 0.01, 0.003);
            },
            ddc_reset,
            [&](ddc_t* d) {
                std::vector<uint8_t> rec;
                // Both of the terminal stage's phases: the plain run's and the controlled run's.
                cvec y(ddc_execute_max_out(d, x.size()) + 4);
                size_t n = ddc_execute(d, x.data(), 3000, y.data(), y.size());
                ovtest::put_bytes(rec, y.data(), n);
                n = ddc_execute_ctrl(d, x.data() + 3000, x.size() - 3000, y.data(), y.size(), 0.0, 0.0);
                ovtest::put_bytes(rec, y.data(), n);
                // The AGC gain and the state blob are appended after the output samples, so a
                // difference in either makes the records differ.
                const double g = RateConverter_agc_gain_db(d->rc);
                ovtest::put_bytes(rec, &g);
                const auto blob = ovtest::state_of(d, ddc_state_bytes, ddc_get_state);
                rec.insert(rec.end(), blob.begin(), blob.end());
                return rec;
            });
    }

    // The real warm-up length 3003 is odd, so one half-band input is left pending before the
    // reset.
    std::vector<float> r(6001), r_warm(3003); // an odd number of half-band outputs, one pending
    std::mt19937 g(23);
    std::normal_distribution<float> nd;
    for (auto& v : r)
        v = nd(g);
    for (auto& v : r_warm)
        v = nd(g);
    struct RealCase {
        const char* what;
        ddcr_t* (*make)();
        bool agc;
    };
    const RealCase real_cases[] = {
        {"plain", [] { return ddcr_create(0.02, 0.1); }, false},
        {"plain CIC", [] { return ddcr_create(-0.01, 1.0 / 64); }, false},
        {"matched with AGC", [] { return ddcr_create_matched(RC_PULSE_RRC, 4, 32, 0.01, 0.125, 0.35, 4.0); }, true},
    };
    for (const auto& c : real_cases) {
        SCOPED_TRACE(c.what);
        ovtest::check_reset_like_fresh(
            [&] {
                auto d = own(c.make(), ddcr_destroy);
                if (d && c.agc) {
                    EXPECT_EQ(RateConverter_enable_agc(d->rc, 0.01, 0.01), OV_OK);
                }
                return d;
            },
            [&](ddcr_t* d) {
                // The capacity equals the input length, which is ample since every real case here
                // decimates.
                cvec y(r_warm.size());
                ddcr_execute_ctrl(d, r_warm.data(), r_warm.size(), y.data(), y.size(), 0.01, 0.003);
            },
            ddcr_reset,
            [&](ddcr_t* d) {
                std::vector<uint8_t> rec;
                cvec y(r.size());
                const size_t n = ddcr_execute(d, r.data(), r.size(), y.data(), y.size());
                ovtest::put_bytes(rec, y.data(), n);
                const double gdb = RateConverter_agc_gain_db(d->rc);
                ovtest::put_bytes(rec, &gdb);
                const auto blob = ovtest::state_of(d, ddcr_state_bytes, ddcr_get_state);
                rec.insert(rec.end(), blob.begin(), blob.end());
                return rec;
            });
    }
}
