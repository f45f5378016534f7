// Automatic gain control: the decibel approximations, both processing paths,
// telemetry, the state blob and the settling estimate.
#include <gtest/gtest.h>

#include "test_util.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <array>
#include <algorithm>
#include <string>
#include <vector>

#include "agc/agc_core.h"
#include "ov/ov_status.h"
#include "ov_tlm/ov_tlm_core.h"

namespace agc_detail {
// Test hook: agc_settling_samples with its cap of steps as a parameter.
uint64_t settling_samples_within(double loop_bw, double alpha, double gain_err_db, double tol_db,
                                 uint64_t max_steps);
}

namespace {

using ovtest::cvec;

struct AgcPtr {
    agc_t* p;
    explicit AgcPtr(double ref_db = 0.0, double loop_bw = 0.0025, double alpha = 0.05)
        : p(agc_create(ref_db, loop_bw, alpha)) {}
    ~AgcPtr() { agc_destroy(p); }
    agc_t* operator->() const { return p; }
    operator agc_t*() const { return p; }
};

cvec constant(size_t n, float re, float im = 0.0f) { return cvec(n, ov_cf32{re, im}); }

double power_db(ov_cf32 s) { return 10 * std::log10(double(s.re) * s.re + double(s.im) * s.im); }

std::vector<uint8_t> blob_of(const agc_t* a) { return ovtest::state_of(a, agc_state_bytes, agc_get_state); }

template <class T>
T field_at(const std::vector<uint8_t>& b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

} // namespace

TEST(AgcDb, AmpFollowsTenToTheXOverTwentyAndStaysFiniteAtItsEnds) {
    for (double x = -300; x <= 300; x += 0.37)
        EXPECT_NEAR(agc_db_to_amp(x) / std::pow(10.0, x / 20), 1.0, 1e-3) << x;
    EXPECT_EQ(agc_db_to_amp(0.0), 1.0);
    EXPECT_EQ(static_cast<float>(agc_db_to_amp(120.0)), 999451.5f);
    // Above the range: 2^1023, which single precision turns into infinity.
    EXPECT_EQ(agc_db_to_amp(6200.0), 8.98846567431158e307);
    EXPECT_EQ(static_cast<float>(agc_db_to_amp(1e300)), std::numeric_limits<float>::infinity());
    EXPECT_EQ(agc_db_to_amp(-6200.0), 0.0);
    EXPECT_EQ(agc_db_to_amp(std::nan("")), 0.0);
    EXPECT_EQ(agc_db_to_amp(-std::numeric_limits<double>::infinity()), 0.0);
    // The lower bound itself lands on k = -1024: a tiny positive amplitude,
    // not the garbage a negative exponent field would give.
    const double lo = agc_db_to_amp(-6159.073711285056);
    EXPECT_GT(lo, 5e-309);
    EXPECT_LT(lo, 2e-308);
    const double lo2 = agc_db_to_amp(-6159.0);
    EXPECT_GT(lo2, 0.0);
    EXPECT_TRUE(std::isfinite(agc_db_to_amp(6159.073711285056)));
    // Between the normal range and the bound the result stays monotonic.
    double prev = 0;
    for (double x = -6159.073711285056; x < -6150; x += 0.25) {
        const double v = agc_db_to_amp(x);
        EXPECT_GE(v, prev) << x;
        prev = v;
    }
}

TEST(AgcDb, PowToDbMatchesLog10AndItsFixedEnds) {
    EXPECT_EQ(agc_pow_to_db(0.0), -300.00004019312837);
    EXPECT_EQ(agc_pow_to_db(AGC_POW_MAX), 773.6470888564317);
    EXPECT_EQ(AGC_POW_MAX, std::ldexp(1.0, 257));
    for (double p = 1e-20; p < 1e70; p *= 3.7)
        EXPECT_NEAR(agc_pow_to_db(p), 10 * std::log10(p), 0.01) << p;
}

TEST(AgcDb, ClipFollowsTheLibraryMinAndMaxRules) {
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    const float vals[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -3.0f, 7.0f, inf, -inf, nan};
    for (float v : vals)
        for (float c : {0.0f, 0.5f, 1.0f, 5.0f, inf, nan}) {
            const float want = std::fmin(std::fmax(v, -c), c), got = agc_clip(v, c);
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(got)) << v << " " << c;
            else
                EXPECT_EQ(got, want) << v << " " << c;
        }
}

TEST(AgcCreate, FieldsAfterCreateAndReset) {
    AgcPtr a(3.0, 0.01, 0.2);
    EXPECT_EQ(a->ref_db, 3.0);
    EXPECT_EQ(a->loop_bw, 0.01);
    EXPECT_EQ(a->alpha, 0.2);
    EXPECT_EQ(a->decim, 8u);
    EXPECT_EQ(a->clip_db, 120.0);
    EXPECT_EQ(a->gain_update_period, 1u);
    EXPECT_EQ(a->gain_db, 0.0);
    EXPECT_EQ(a->p_avg, std::exp(3.0 * 0.1 * 2.302585092994046));
    EXPECT_EQ(a->g_last, 1.0);
    EXPECT_EQ(a->update_count, 0u);
    EXPECT_EQ(a->clip_lin, 999451.5f);
    EXPECT_EQ(a->clip_pow, agc_clip_pow(999451.5f));
    EXPECT_EQ(a->tlm, nullptr);
    EXPECT_EQ(agc_get_applied_gain_db(a), 0.0);
    EXPECT_EQ(agc_state_bytes(a), 120u);

    cvec x = constant(100, 0.01f);
    agc_steps(a, x.data(), x.data(), x.size());
    for (int i = 0; i < 3; ++i)
        (void)agc_step(a, ov_cf32{0.01f, 0});
    a->clip_db = 20;
    a->decim = 4;
    agc_reset(a);
    EXPECT_EQ(a->gain_db, 0.0);
    EXPECT_EQ(a->update_count, 0u);
    EXPECT_EQ(a->g_last, 1.0);
    EXPECT_EQ(a->p_avg, std::exp(3.0 * 0.1 * 2.302585092994046));
    EXPECT_EQ(a->clip_lin, static_cast<float>(agc_db_to_amp(20)));
    EXPECT_EQ(a->clip_pow, agc_clip_pow(a->clip_lin));
    EXPECT_EQ(a->decim, 4u);
    EXPECT_EQ(a->clip_db, 20.0);
}

TEST(AgcStep, FirstSamplesOfAFreshLoop) {
    AgcPtr a;
    ov_cf32 y = agc_step(a, ov_cf32{1, 0});
    EXPECT_EQ(y.re, 1.0f);
    EXPECT_EQ(y.im, 0.0f);
    EXPECT_EQ(a->gain_db, 0.0);

    AgcPtr b;
    y = agc_step(b, ov_cf32{4, 0});
    EXPECT_EQ(y.re, 4.0f); // unity gain on the first sample
    EXPECT_EQ(y.im, 0.0f);
    EXPECT_NEAR(b->gain_db, -0.024276, 5e-7);
}

TEST(AgcStep, HoldsTheGainForThePeriodAndUpdatesFromTheNextSample) {
    AgcPtr a;
    a->gain_update_period = 4;
    const cvec x = ovtest::random_cf32(64, 7);
    double g_before = a->g_last;
    for (size_t i = 0; i < x.size(); ++i) {
        const double gain_before = a->gain_db;
        (void)agc_step(a, x[i]);
        if (i % 4 == 0)
            EXPECT_EQ(a->g_last, agc_db_to_amp(gain_before)) << i;
        else
            EXPECT_EQ(a->g_last, g_before) << i;
        EXPECT_EQ(a->gain_db != gain_before, i % 4 == 3) << i;
        g_before = a->g_last;
    }
}

TEST(AgcStep, ZeroPeriodAndZeroDecimActAsOne) {
    const cvec x = ovtest::random_cf32(200, 3);
    AgcPtr a, b;
    a->gain_update_period = 0;
    b->gain_update_period = 1;
    for (const auto& s : x) {
        const ov_cf32 ya = agc_step(a, s), yb = agc_step(b, s);
        ASSERT_EQ(std::memcmp(&ya, &yb, sizeof ya), 0);
    }
    AgcPtr c, d;
    c->decim = 0;
    d->decim = 1;
    cvec yc(x.size()), yd(x.size());
    agc_steps(c, x.data(), yc.data(), x.size());
    agc_steps(d, x.data(), yd.data(), x.size());
    EXPECT_TRUE(ovtest::same_bits(yc, yd));
    EXPECT_EQ(c->gain_db, d->gain_db);
}

TEST(AgcStep, AlphaOneMakesTheDetectorInstantaneous) {
    AgcPtr a(0.0, 0.01, 1.0);
    const cvec x = ovtest::random_cf32(50, 11);
    for (const auto& s : x) {
        const ov_cf32 y = agc_step(a, s);
        EXPECT_EQ(a->p_avg, double(y.re) * y.re + double(y.im) * y.im);
    }
    // The block path's detector is then the chunk-mean power.
    AgcPtr b(0.0, 0.01, 1.0);
    cvec y(8);
    const cvec x8 = constant(8, 0.5f, 0.25f);
    agc_steps(b, x8.data(), y.data(), 8);
    EXPECT_NEAR(b->p_avg, 0.3125, 1e-7);
}

TEST(AgcStep, ClipsAtTheLevelInForceAfterAnUpdate) {
    AgcPtr a;
    a->clip_db = 0; // clip at amplitude 1
    // The new clip level arrives with the first loop update, i.e. already on
    // this sample's output.
    const ov_cf32 y = agc_step(a, ov_cf32{3, -5});
    EXPECT_EQ(y.re, 1.0f);
    EXPECT_EQ(y.im, -1.0f);
    EXPECT_EQ(a->clip_lin, 1.0f);
    // The detector measured that sample at the level in force before the
    // update it fed; the next sample at the new one. (No loop bandwidth and
    // no smoothing: the gain stays at one and p_avg is the sample's power.)
    AgcPtr b(0.0, 0.0, 1.0);
    b->clip_db = 0;
    (void)agc_step(b, ov_cf32{3, -5});
    EXPECT_EQ(b->p_avg, 34.0);
    (void)agc_step(b, ov_cf32{3, -5});
    EXPECT_EQ(b->p_avg, 2.0);
}

TEST(AgcSteps, PartExampleConvergesToMinusTwelveDb) {
    AgcPtr a;
    cvec x = constant(1000, 4.0f);
    agc_steps(a, x.data(), x.data(), x.size());
    EXPECT_NEAR(a->gain_db, -12.0412, 0.05);
    cvec y = constant(8, 4.0f);
    agc_steps(a, y.data(), y.data(), 8);
    for (const auto& s : y)
        EXPECT_NEAR(double(s.re) * s.re + double(s.im) * s.im, 1.0, 0.005);
}

TEST(AgcSteps, EmptyBlockChangesNothing) {
    AgcPtr a;
    cvec x = constant(21, 2.0f);
    agc_steps(a, x.data(), x.data(), x.size());
    const auto before = blob_of(a);
    agc_steps(a, nullptr, nullptr, 0);
    EXPECT_EQ(blob_of(a), before);
}

TEST(AgcSteps, ShortLastChunkRampsOverItsOwnLength) {
    AgcPtr a(0.0, 0.01, 0.3);
    const cvec x = constant(13, 2.0f);
    cvec y(13);
    agc_steps(a, x.data(), y.data(), 8);
    const double b = a->g_last;
    const double gain = a->gain_db, p = a->p_avg;
    const double t = agc_db_to_amp(gain);
    agc_steps(a, x.data() + 8, y.data() + 8, 5);
    for (int i = 1; i <= 5; ++i) {
        const float g = static_cast<float>(i * ((t - b) * (1.0 / 5)) + b);
        EXPECT_EQ(y[7 + i].re, 2.0f * g) << i;
    }
    EXPECT_EQ(a->g_last, t);
    // Detector and integrator compounded over five samples.
    double E = 0;
    for (int i = 1; i <= 5; ++i) {
        const float g = static_cast<float>(i * ((t - b) * (1.0 / 5)) + b);
        E += double(2.0f * g) * (2.0f * g);
    }
    E /= 5;
    const double w = 1 - std::pow(1 - 0.3, 5), A = 1 - std::pow(1 - 0.04, 5);
    const double Ep = (E - p) * w + p;
    EXPECT_NEAR(a->p_avg, Ep, 1e-6 * Ep);
    EXPECT_NEAR(a->gain_db, (0 - 10 * std::log10(Ep)) * A + gain, 1e-3);

    // One call over 13 samples cuts the same chunks.
    AgcPtr c(0.0, 0.01, 0.3);
    cvec z(13);
    agc_steps(c, x.data(), z.data(), 13);
    EXPECT_TRUE(ovtest::same_bits(y, z));
    EXPECT_EQ(c->gain_db, a->gain_db);
}

TEST(AgcSteps, InPlaceEqualsOutOfPlace) {
    const cvec x = ovtest::random_cf32(1003, 5);
    AgcPtr a, b;
    cvec y(x.size()), z = x;
    agc_steps(a, x.data(), y.data(), x.size());
    agc_steps(b, z.data(), z.data(), z.size());
    EXPECT_TRUE(ovtest::same_bits(y, z));
}

TEST(AgcSteps, OutputAndDetectorSeeTheClippedComponents) {
    AgcPtr a(0.0, 0.0, 1.0);
    a->clip_db = -6.0206; // amplitude 0.5
    const cvec x = constant(8, 2.0f, -2.0f);
    cvec y(8);
    agc_steps(a, x.data(), y.data(), 8);
    for (const auto& s : y) {
        EXPECT_NEAR(s.re, 0.5f, 1e-3);
        EXPECT_NEAR(s.im, -0.5f, 1e-3);
    }
    EXPECT_NEAR(a->p_avg, 0.5, 1e-3);
    // The block path does not store its clip level.
    EXPECT_EQ(a->clip_lin, 999451.5f);
}

TEST(AgcSteps, HugeFiniteSamplesCountAtTheClipPower) {
    // A finite sample that the gain (6 dB) takes past the single-precision
    // range comes out at the clip level on both paths, and the detector takes
    // the power of that output.
    const double clip_pow = 999451.5 * 999451.5;
    AgcPtr a(0.0, 0.01, 1.0);
    a->gain_db = 6.0;
    const cvec x = constant(8, 3e38f, 0);
    cvec y(8);
    agc_steps(a, x.data(), y.data(), 8);
    EXPECT_NEAR(a->p_avg, clip_pow, 1e-6 * clip_pow);
    EXPECT_TRUE(std::isfinite(a->gain_db));
    EXPECT_EQ(y[7].re, 999451.5f);
    AgcPtr b(0.0, 0.01, 1.0);
    b->gain_db = 6.0;
    EXPECT_EQ(agc_step(b, ov_cf32{3e38f, 0}).re, 999451.5f);
    EXPECT_EQ(b->p_avg, clip_pow);
    EXPECT_TRUE(std::isfinite(b->gain_db));
}

// The detector measures what the output carries. With no loop bandwidth (the
// gain stays where it is set) and no smoothing, p_avg after a sample is the
// power the detector took from it: each gained component limited to the clip
// level, on both paths: the per-sample one with and without a hold, the block
// one at decim 1 and 8 in and out of place, the sample in a full chunk or in
// the short last one. At the level, just within it, just beyond it and far
// beyond; a gain that takes a finite sample past the float range; an
// infinite clip level (which keeps the top of the detector range for that
// sample) and a zero one.
TEST(AgcDetector, MeasuresTheClippedComponentsOnBothPaths) {
    struct Row {
        double clip_db, gain_db;
        float value;
    };
    const float one_up = std::nextafter(1.0f, 2.0f), one_down = std::nextafter(1.0f, 0.0f);
    const Row rows[] = {
        {0, 0, 1.0f},     {0, 0, -1.0f},     {0, 0, one_up},       {0, 0, -one_up},
        {0, 0, one_down}, {0, 0, 2.0f},      {-6.0206, 0, -2.0f},  {120, 0, 999451.5f},
        {120, 0, std::nextafter(999451.5f, 1e6f)}, {120, 0, 1e5f}, {120, 0, -3e38f}, {120, 6, 3e38f},
        {1000, 0, 3e38f}, {1000, 6, -3e38f}, {-1000, 0, 0.5f},
    };
    for (const Row& row : rows)
        for (int where : {1, 2, 3}) { // I, Q, both
            SCOPED_TRACE(testing::Message() << "clip " << row.clip_db << " dB, gain " << row.gain_db << " dB, "
                                            << row.value << (where == 1 ? " in I" : where == 2 ? " in Q" : " in both"));
            const ov_cf32 wild{where & 1 ? row.value : 0.0f, where & 2 ? row.value : 0.0f};
            const float c = static_cast<float>(agc_db_to_amp(row.clip_db));
            const double amp = agc_db_to_amp(row.gain_db);
            const float g = static_cast<float>(amp);
            const float mr = std::fmin(std::fabs(wild.re * g), c), mi = std::fmin(std::fabs(wild.im * g), c);
            auto set_up = [&](agc_t* a) {
                a->clip_db = row.clip_db;
                agc_reset(a); // the per-sample path's level too
                a->gain_db = row.gain_db;
                a->g_last = amp; // the block path's ramp starts there
            };
            // Per-sample: double-precision squares of the clipped components.
            const double want_step =
                std::min(static_cast<double>(mr) * mr + static_cast<double>(mi) * mi, AGC_POW_MAX);
            for (uint64_t period : {1u, 3u})
                for (size_t at = 0; at < period; ++at) {
                    AgcPtr a(0.0, 0.0, 1.0);
                    set_up(a);
                    a->gain_update_period = period;
                    for (size_t i = 0; i < at; ++i)
                        (void)agc_step(a, ov_cf32{0, 0});
                    const ov_cf32 y = agc_step(a, wild);
                    EXPECT_EQ(a->p_avg, want_step) << "period " << period << " at " << at;
                    EXPECT_EQ(std::fabs(y.re), mr);
                    EXPECT_EQ(std::fabs(y.im), mi);
                }
            // Block: the chunk's single-precision sum over its length (the
            // other samples are zeros), 13 samples cut 8 + 5 at decim 8.
            for (uint64_t decim : {1u, 8u})
                for (size_t at : {0u, 5u, 12u})
                    for (bool in_place : {false, true}) {
                        AgcPtr a(0.0, 0.0, 1.0);
                        set_up(a);
                        a->decim = decim;
                        const size_t n = decim == 1 ? at + 1 : at < 8 ? 8 : 13, L = decim == 1 ? 1 : at < 8 ? 8 : 5;
                        cvec x(n, ov_cf32{0, 0}), y(n);
                        x[at] = wild;
                        agc_steps(a, x.data(), in_place ? x.data() : y.data(), n);
                        const double want =
                            std::min(static_cast<double>(mr * mr + mi * mi) * (1.0 / static_cast<double>(L)),
                                     AGC_POW_MAX);
                        EXPECT_EQ(a->p_avg, want) << "decim " << decim << " at " << at << (in_place ? " in place" : "");
                        const ov_cf32 out = (in_place ? x : y)[at];
                        EXPECT_EQ(std::fabs(out.re), mr);
                        EXPECT_EQ(std::fabs(out.im), mi);
                    }
        }
}

namespace {
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
// Samples with a NaN or infinite component, with a finite partner or not.
const ov_cf32 kNonFinite[] = {{kNan, 0.5f}, {0.5f, kNan}, {kNan, kNan}, {kInf, 0.5f},  {-kInf, 0.5f},
                              {0.5f, -kInf}, {kInf, -kInf}, {kNan, kInf}, {-kInf, kNan}};

// What one component of a non-finite sample comes out as: a NaN as itself,
// an infinity at the clip level of its sign, a finite one as `finite` (the
// output the loop gives that value on its own).
void expect_passed(float in, float out, float finite, float clip) {
    if (std::isnan(in))
        EXPECT_TRUE(std::isnan(out));
    else if (std::isinf(in))
        EXPECT_EQ(out, in > 0 ? clip : -clip);
    else
        EXPECT_EQ(out, finite);
}
} // namespace

// A NaN or infinite sample carries no level: on the per-sample path it leaves
// the loop exactly as if it had not come, at any point of the gain's hold.
TEST(AgcStep, NonFiniteSamplesPassWithoutTouchingTheLoop) {
    const cvec x = ovtest::random_cf32(40, 21);
    for (uint64_t period : {1u, 3u})
        for (size_t at : {0u, 1u, 2u, 17u})
            for (const ov_cf32 bad : kNonFinite) {
                SCOPED_TRACE(testing::Message() << "period " << period << " at " << at << " (" << bad.re << ", "
                                                << bad.im << ")");
                AgcPtr clean, hit;
                ov_tlm* tc = ov_tlm_create(1024);
                ov_tlm* th = ov_tlm_create(1024);
                ASSERT_EQ(agc_set_telemetry(clean, tc, nullptr, 1), OV_OK);
                ASSERT_EQ(agc_set_telemetry(hit, th, nullptr, 1), OV_OK);
                clean->gain_update_period = hit->gain_update_period = period;
                cvec yc, yh;
                for (size_t i = 0; i < x.size(); ++i) {
                    if (i == at) {
                        agc_t alone = *hit.p; // the finite partner's output, on a copy
                        alone.tlm = nullptr;
                        const ov_cf32 re = agc_step(&alone, ov_cf32{bad.re, 0.0f});
                        alone = *hit.p;
                        alone.tlm = nullptr;
                        const ov_cf32 im = agc_step(&alone, ov_cf32{0.0f, bad.im});
                        const ov_cf32 y = agc_step(hit, bad);
                        expect_passed(bad.re, y.re, re.re, hit->clip_lin);
                        expect_passed(bad.im, y.im, im.im, hit->clip_lin);
                    }
                    yc.push_back(agc_step(clean, x[i]));
                    yh.push_back(agc_step(hit, x[i]));
                }
                EXPECT_TRUE(ovtest::same_bits(yc, yh));
                EXPECT_EQ(blob_of(clean), blob_of(hit));
                EXPECT_EQ(agc_get_applied_gain_db(clean), agc_get_applied_gain_db(hit));
                EXPECT_EQ(ov_tlm_emitted(tc, 0), ov_tlm_emitted(th, 0));
                EXPECT_EQ(ov_tlm_emitted(tc, 1), ov_tlm_emitted(th, 1));
                ov_tlm_destroy(tc);
                ov_tlm_destroy(th);
            }
}

// On the block path such samples are left out of their chunk's power, and the
// loop updates as on a chunk of the others; a chunk of nothing else leaves the
// loop as it was. Constant 0.5 samples at unity gain make the power exact, so
// the update can be compared bit for bit with a clean chunk one shorter.
TEST(AgcSteps, NonFiniteSamplesAreLeftOutOfTheChunkPower) {
    for (size_t at : {0u, 3u, 7u})
        for (const ov_cf32 bad : kNonFinite) {
            SCOPED_TRACE(testing::Message() << "at " << at << " (" << bad.re << ", " << bad.im << ")");
            AgcPtr hit(0.0, 0.01, 0.3), shorter(0.0, 0.01, 0.3);
            ov_tlm* t = ov_tlm_create(1024);
            ASSERT_EQ(agc_set_telemetry(hit, t, nullptr, 1), OV_OK);
            shorter->decim = 7;
            cvec x = constant(8, 0.5f, 0.5f), y(8);
            x[at] = bad;
            cvec y7(7);
            const cvec x7 = constant(7, 0.5f, 0.5f);
            agc_steps(hit, x.data(), y.data(), 8);
            agc_steps(shorter, x7.data(), y7.data(), 7);
            EXPECT_EQ(hit->gain_db, shorter->gain_db);
            EXPECT_EQ(hit->p_avg, shorter->p_avg);
            EXPECT_EQ(ov_tlm_emitted(t, 0), 1u);
            for (size_t i = 0; i < 8; ++i)
                if (i != at) {
                    EXPECT_EQ(y[i].re, 0.5f);
                    EXPECT_EQ(y[i].im, 0.5f);
                }
            expect_passed(bad.re, y[at].re, 0.5f, 999451.5f);
            expect_passed(bad.im, y[at].im, 0.5f, 999451.5f);
            // In place (where the input is gone once a chunk is through) alike.
            AgcPtr same(0.0, 0.01, 0.3);
            cvec z = x;
            agc_steps(same, z.data(), z.data(), 8);
            EXPECT_TRUE(ovtest::same_bits(z, y));
            EXPECT_EQ(blob_of(same), blob_of(hit));

            // A chunk of them alone: the loop stays, nothing is reported (the
            // gain still ramps to what the last update commanded).
            const double gain = hit->gain_db, p = hit->p_avg;
            const cvec all(8, bad);
            agc_steps(hit, all.data(), y.data(), 8);
            EXPECT_EQ(hit->gain_db, gain);
            EXPECT_EQ(hit->p_avg, p);
            EXPECT_EQ(hit->g_last, agc_db_to_amp(gain));
            EXPECT_EQ(ov_tlm_emitted(t, 0), 1u);
            for (size_t i = 0; i < 8; ++i) { // the finite partners ride the ramp
                expect_passed(bad.re, y[i].re, y[i].re, 999451.5f);
                expect_passed(bad.im, y[i].im, y[i].im, 999451.5f);
            }
            ov_tlm_destroy(t);
        }
}

namespace {

// Both processing paths written out once more, step by step as stated and
// with none of the core's shortcuts: the AGC must give their bits, whatever
// the settings, the inputs, the block splits and the way the two paths, the
// setters, restores and resets are mixed. The detector measures the clipped
// components; with `clipped_detector` false it measures them unclipped, as
// it once did, which must give the same bits wherever nothing is clipped.
namespace plain {

double db_to_amp(double x) {
    if (x >= -6159.073711285056 && x <= 6159.073711285056) {
        const double m = x * 0.16609640474436813;
        double k = (double)(int)m;
        if (k > m)
            k -= 1;
        const double t = (m - k) * 0.6931471805599453;
        const double p = (((0.041666666666666664 * t + 0.16666666666666666) * t + 0.5) * t + 1) * t + 1;
        return std::ldexp(p, (int)k);
    }
    return x > 6159.073711285056 ? 8.98846567431158e307 : 0.0;
}

double pow_to_db(double p) {
    const double q = p + 1e-30;
    int e;
    const double M = 2 * std::frexp(q, &e); // in [1, 2)
    const double s = (M - 1) / (M + 1);
    return ((s * s * 0.3333333333333333 + 1) * (s * 2.885390081777927) + (e - 1)) * 3.010299956639812;
}

float fmax_(float a, float b) { return (a >= b || b != b) ? a : b; }
float fmin_(float a, float b) { return (a <= b || b != b) ? a : b; }
float clip(float v, float c) { return fmin_(fmax_(v, -c), c); }

double level_of(double p) {
    if (p >= 0 && p <= AGC_POW_MAX)
        return pow_to_db(p);
    return p < 0 ? AGC_LEVEL_LOW : AGC_LEVEL_HIGH;
}

struct Agc {
    double ref_db, loop_bw, alpha;
    uint64_t decim = 8;
    double clip_db = 120;
    uint64_t period = 1;
    double gain_db = 0, p_avg, g_last = 1.0;
    uint64_t update_count = 0;
    float clip_lin = 999451.5f;
    std::vector<float> tlm; // gain_db then level_db per update
    bool clipped_detector = true;
    uint64_t clipped = 0; // finite samples with a component beyond the clip level
    Agc(double r, double bw, double al)
        : ref_db(r), loop_bw(bw), alpha(al), p_avg(std::exp(r * 0.1 * 2.302585092994046)) {}

    void update(double level) {
        tlm.push_back(static_cast<float>(gain_db));
        tlm.push_back(static_cast<float>(level));
    }

    // The component the detector measures.
    float measured(float y, float c) {
        const float yc = clip(y, c);
        if (std::memcmp(&yc, &y, sizeof y) != 0)
            ++clipped;
        return clipped_detector ? yc : y;
    }

    ov_cf32 step(ov_cf32 x) {
        const uint64_t P = period ? period : 1;
        if (update_count == 0)
            g_last = db_to_amp(gain_db);
        const float g = (float)g_last;
        const float yr = g * x.re, yi = g * x.im;
        if (!(std::isfinite(x.re) && std::isfinite(x.im)))
            return ov_cf32{x.re != x.re ? x.re : clip(yr, clip_lin), x.im != x.im ? x.im : clip(yi, clip_lin)};
        // At the clip level in force before this sample's update.
        const float dr = measured(yr, clip_lin), di = measured(yi, clip_lin);
        double v = (double)dr * dr + (double)di * di;
        if (!(v <= AGC_POW_MAX))
            v = AGC_POW_MAX;
        update_count += 1;
        p_avg = alpha >= 1 ? v : (v - p_avg) * alpha + p_avg;
        if (update_count >= P) {
            const double level = alpha >= 1 ? pow_to_db(v) : level_of(p_avg);
            gain_db = ((ref_db - level) * (double)P) * (4 * loop_bw) + gain_db;
            clip_lin = (float)db_to_amp(clip_db);
            update_count = 0;
            update(level);
        }
        return ov_cf32{clip(yr, clip_lin), clip(yi, clip_lin)};
    }

    void steps(const ov_cf32* x, ov_cf32* y, size_t n) {
        if (n == 0)
            return;
        const uint64_t e = decim ? decim : 1;
        double b = g_last;
        const float lim = (float)db_to_amp(clip_db);
        for (size_t done = 0; done < n;) {
            const uint64_t L = std::min<uint64_t>(e, n - done);
            const double t = db_to_amp(gain_db);
            const double step = (t - b) * (1.0 / (double)L);
            // Power over the finite samples, summed in single precision in
            // any order the core likes: here in lanes as the core does.
            float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0}, sparse = 0;
            uint64_t counted = 0;
            bool all_finite = true;
            for (uint64_t i = 0; i < L; ++i)
                all_finite = all_finite && std::isfinite(x[done + i].re) && std::isfinite(x[done + i].im);
            for (uint64_t i = 0; i < L; ++i) {
                const float g = (float)((double)(i + 1) * step + b);
                const ov_cf32 s = x[done + i];
                const float yr = s.re * g, yi = s.im * g;
                const bool finite = std::isfinite(s.re) && std::isfinite(s.im);
                const float dr = finite ? measured(yr, lim) : 0, di = finite ? measured(yi, lim) : 0;
                if (all_finite) {
                    acc[(2 * i) % 8] += dr * dr;
                    acc[(2 * i + 1) % 8] += di * di;
                } else if (finite) {
                    sparse += dr * dr + di * di;
                }
                counted += std::isfinite(s.re) && std::isfinite(s.im);
                y[done + i] = ov_cf32{s.re != s.re ? s.re : clip(yr, lim), s.im != s.im ? s.im : clip(yi, lim)};
            }
            b = t;
            done += L;
            if (counted == 0)
                continue;
            const float sum =
                all_finite ? ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7])) : sparse;
            double E = (double)sum * (1.0 / (double)counted);
            if (E < 0)
                E = 0;
            else if (!(E <= AGC_POW_MAX))
                E = AGC_POW_MAX;
            double w = alpha, A = 4 * loop_bw;
            if (counted > 1) {
                const double Ld = (double)counted;
                w = alpha <= 0 ? 0 : alpha >= 1 ? 1 : -std::expm1(Ld * std::log1p(-alpha));
                A = 4 * loop_bw <= 0 ? 0 : loop_bw >= 0.25 ? 1 : -std::expm1(Ld * std::log1p(-4 * loop_bw));
            }
            double level;
            if (w >= 1) {
                p_avg = E;
                level = pow_to_db(E);
            } else {
                p_avg = (E - p_avg) * w + p_avg;
                level = level_of(p_avg);
            }
            gain_db = (ref_db - level) * A + gain_db;
            update(level);
        }
        g_last = b;
    }
};

// Everything a blob holds, and the telemetry, the same on both sides.
void expect_same(const Agc& m, const agc_t* a, ov_tlm* tlm, size_t* read) {
    const auto b = blob_of(a);
    ASSERT_EQ(field_at<double>(b, 16), m.ref_db);
    ASSERT_EQ(std::memcmp(b.data() + 64, &m.gain_db, 8), 0) << m.gain_db << " vs " << a->gain_db;
    ASSERT_EQ(std::memcmp(b.data() + 72, &m.p_avg, 8), 0) << m.p_avg << " vs " << a->p_avg;
    ASSERT_EQ(std::memcmp(b.data() + 80, &m.g_last, 8), 0) << m.g_last << " vs " << a->g_last;
    ASSERT_EQ(field_at<uint64_t>(b, 88), m.update_count);
    ASSERT_EQ(std::memcmp(b.data() + 96, &m.clip_lin, 4), 0);
    ASSERT_EQ(a->clip_pow, agc_clip_pow(a->clip_lin)); // the bound the per-sample path tests against
    std::vector<ov_tlm_record_t> rec(ov_tlm_read_max_out(tlm));
    const uint64_t got = ov_tlm_read(tlm, 0, rec.data(), rec.size());
    ASSERT_LE(*read + got, m.tlm.size());
    for (uint64_t i = 0; i < got; ++i)
        ASSERT_EQ(std::memcmp(&rec[i].value, &m.tlm[*read + i], 4), 0) << "record " << *read + i;
    *read += got;
    ASSERT_EQ(*read, m.tlm.size());
}

// A sample at `amp` with, now and then, one of the values a loop must pass
// through unharmed: NaN, infinities, signed zeros, the float range's ends.
ov_cf32 wild_sample(std::mt19937& r, float amp) {
    std::normal_distribution<float> nd;
    ov_cf32 s{nd(r) * amp, nd(r) * amp};
    const float specials[] = {std::nanf(""), -std::nanf("7"), kInf, -kInf, 0.0f, -0.0f, 3e38f, -3e38f, 1e-45f, 1e30f};
    if (r() % 64 == 0)
        s.re = specials[r() % 10];
    if (r() % 64 == 0)
        s.im = specials[r() % 10];
    return s;
}

} // namespace plain
} // namespace

// Long mixed runs against the plain rule: per-sample steps and blocks of
// every length (every decim, and the one-update-per-sample paths in both),
// level jumps across the whole range, settings changed between calls,
// restores and resets, and the core's caches spoiled on purpose.
TEST(AgcBits, BothPathsGiveThePlainRulesBits) {
    struct Setting {
        double ref_db, loop_bw, alpha, clip_db;
        uint64_t period, decim;
    };
    const Setting settings[] = {
        {0.0, 0.0025, 0.05, 120, 1, 1},   {-20.0, 0.01, 0.3, 120, 1, 8},  {10.0, 0.0025, 1.0, 120, 1, 1},
        {0.0, 0.25, 0.05, 120, 1, 1},     {3.0, 0.4, 1.5, 20, 1, 1},      {0.0, 1e-6, 0.001, 120, 0, 0},
        {-3.0, 0.02, 0.05, 0.0, 1, 1},    {0.0, 0.0025, 0.0, -300, 1, 1}, {0.0, 0.0025, 0.05, 120, 3, 3},
        {0.0, 0.005, 0.2, 40, 8, 64},     {0.0, -0.01, 0.05, 120, 1, 1},  {0.0, 0.0025, 0.05, 5000, 2, 2},
        // Clip levels of zero: every output is a signed zero, and which one
        // is fixed by the order of the maximum and the minimum.
        {0.0, 0.0025, 0.05, -1000, 1, 1}, {0.0, 0.01, 1.0, std::nan(""), 1, 1},
    };
    uint32_t seed = 1;
    for (const Setting& st : settings) {
        SCOPED_TRACE(testing::Message() << "ref " << st.ref_db << " bw " << st.loop_bw << " alpha " << st.alpha
                                        << " clip " << st.clip_db << " period " << st.period << " decim " << st.decim);
        std::mt19937 r(seed++);
        plain::Agc m(st.ref_db, st.loop_bw, st.alpha);
        AgcPtr a(st.ref_db, st.loop_bw, st.alpha);
        ov_tlm* tlm = ov_tlm_create(1 << 16);
        ASSERT_EQ(agc_set_telemetry(a, tlm, nullptr, 1), OV_OK);
        size_t read = 0;
        m.clip_db = a->clip_db = st.clip_db;
        m.period = a->gain_update_period = st.period;
        m.decim = a->decim = st.decim;
        float amp = 0.3f;
        for (int op = 0; op < 400; ++op) {
            SCOPED_TRACE(op);
            if (r() % 9 == 0) // a jump in level, up to 300 dB either way
                amp = std::pow(10.0f, (static_cast<float>(r() % 600) - 300) / 20);
            if (r() % 8 == 0)
                amp = 0.0f; // silence: the detector decays and the gain climbs
            switch (r() % 12) {
            case 0: { // a setting changes between calls
                const double v = static_cast<double>(r() % 200) - 100;
                switch (r() % 5) {
                case 0: m.clip_db = a->clip_db = (r() % 4) ? v : -1000; break;
                case 1: m.ref_db = a->ref_db = v / 10; break;
                case 2: m.alpha = a->alpha = (r() % 3) ? 0.05 : 1.0; break;
                case 3: m.period = a->gain_update_period = r() % 3; break;
                default: m.decim = a->decim = r() % 3; break;
                }
                break;
            }
            case 1: { // restore: the loop from the model, into the live object
                auto b = blob_of(a);
                std::memcpy(b.data() + 64, &m.gain_db, 8);
                if (r() % 2) { // a gain far from where the caches last were
                    m.gain_db += static_cast<double>(r() % 100) - 50;
                    std::memcpy(b.data() + 64, &m.gain_db, 8);
                }
                if (r() % 3 == 0) { // a per-sample clip level no clip_db gives, until the next update
                    m.clip_lin = std::array<float, 5>{-1.0f, -0.0f, kNan, kInf, 1e-3f}[r() % 5];
                    std::memcpy(b.data() + 96, &m.clip_lin, 4);
                }
                ASSERT_EQ(agc_set_state(a, b.data()), OV_OK);
                break;
            }
            case 2: // the caches spoiled: they may only cost time
                a->amp_next = std::array<double, 6>{0.0, -1.0, std::nan(""), 1e300, 5e-324, 1e-3}[r() % 6];
                a->log2_next = static_cast<double>(r() % 2000) - 1000;
                break;
            case 3:
                if (r() % 4 == 0) {
                    agc_reset(a);
                    m.gain_db = 0;
                    m.update_count = 0;
                    m.g_last = 1.0;
                    m.clip_lin = (float)plain::db_to_amp(m.clip_db);
                    m.p_avg = std::exp(m.ref_db * 0.1 * 2.302585092994046);
                }
                break;
            case 4:
            case 5:
            case 6: { // a block of any length
                const size_t n = std::array<size_t, 6>{1, 2, 3, 7, 64, 517}[r() % 6];
                cvec x(n), y(n), z(n);
                for (auto& s : x)
                    s = plain::wild_sample(r, amp);
                agc_steps(a, x.data(), y.data(), n);
                m.steps(x.data(), z.data(), n);
                ASSERT_TRUE(ovtest::same_bits(y, z));
                break;
            }
            default: // a run of single samples
                for (int i = 0; i < 40; ++i) {
                    const ov_cf32 s = plain::wild_sample(r, amp);
                    const ov_cf32 y = agc_step(a, s), z = m.step(s);
                    ASSERT_EQ(std::memcmp(&y, &z, sizeof y), 0) << i << ": " << s.re << " " << s.im;
                }
            }
            expect_same(m, a, tlm, &read);
        }
        ov_tlm_destroy(tlm);
    }
}

// A per-sample clip level restored from a blob, one clip_db did not give,
// holds for the measurement of the next sample only: that sample's update
// takes clip_db's level up again and its output is clipped at it, with
// telemetry attached or not (the update on a guessed gain included).
TEST(AgcBits, RestoredClipLevelGivesWayAtTheNextUpdate) {
    for (const bool telemetry : {false, true}) {
        for (const float restored : {kInf, 4.0f, 0.5f}) {
            SCOPED_TRACE(testing::Message() << "telemetry " << telemetry << " restored clip level " << restored);
            plain::Agc m(0.0, 0.0025, 0.05);
            AgcPtr a(0.0, 0.0025, 0.05);
            ov_tlm* tlm = ov_tlm_create(1 << 12);
            if (telemetry) {
                ASSERT_EQ(agc_set_telemetry(a, tlm, nullptr, 1), OV_OK);
            }
            m.clip_db = a->clip_db = 0; // a clip level of 1
            std::mt19937 r(5);
            std::normal_distribution<float> nd;
            auto same = [&](ov_cf32 s) {
                const ov_cf32 y = agc_step(a, s), z = m.step(s);
                ASSERT_EQ(std::memcmp(&y, &z, sizeof y), 0) << s.re << " " << s.im << ": " << y.re << " vs " << z.re;
            };
            for (int i = 0; i < 64; ++i) // the gain settles near +7 dB
                ASSERT_NO_FATAL_FAILURE(same(ov_cf32{nd(r) * 0.3f, nd(r) * 0.3f}));
            auto b = blob_of(a);
            m.clip_lin = restored;
            std::memcpy(b.data() + 96, &restored, 4);
            ASSERT_EQ(agc_set_state(a, b.data()), OV_OK);
            // Components near 1.4 after the gain: within the restored level
            // of 4 or more, beyond clip_db's 1.
            ASSERT_NO_FATAL_FAILURE(same(ov_cf32{0.6f, -0.6f}));
            EXPECT_EQ(a->clip_lin, 1.0f);
            for (int i = 0; i < 16; ++i)
                ASSERT_NO_FATAL_FAILURE(same(ov_cf32{nd(r) * 0.6f, nd(r) * 0.6f}));
            EXPECT_EQ(a->clip_pow, 1.0);
            ov_tlm_destroy(tlm);
        }
    }
}

// Where no component goes beyond the clip level, the detector gives the bits
// it gave when it measured the components unclipped: runs on both paths at
// every period and decim, in and out of place, with NaN and infinities, and
// with components that together exceed the clip power while none exceeds
// the level (the sum of a chunk, or both parts of a QPSK sample of 0.75 at a
// clip level of 1), where the core measures the long way round.
TEST(AgcBits, RunsWithinTheClipLevelKeepTheUnclippedDetectorsBits) {
    struct Setting {
        double ref_db, loop_bw, alpha, clip_db;
        uint64_t period, decim;
        float amp, jump_db; // QPSK parts at amp, level jumps up to jump_db either way
    };
    const Setting settings[] = {
        {0.0, 0.0025, 0.05, 120, 1, 1, 0.7f, 40}, {-20.0, 0.01, 0.3, 120, 3, 8, 0.1f, 40},
        {-3.0, 0.02, 1.0, 120, 8, 64, 0.7f, 40},  {0.51, 0.002, 0.05, 0, 1, 1, 0.75f, 0},
        {0.51, 0.01, 1.0, 0, 2, 3, 0.75f, 0},     {-14.0, 0.002, 0.05, 0, 1, 64, 0.14f, 0.5f},
    };
    uint32_t seed = 100;
    for (const Setting& st : settings) {
        SCOPED_TRACE(testing::Message() << "ref " << st.ref_db << " alpha " << st.alpha << " clip " << st.clip_db
                                        << " period " << st.period << " decim " << st.decim);
        std::mt19937 r(seed++);
        std::normal_distribution<float> nd(0.0f, 0.02f);
        plain::Agc m(st.ref_db, st.loop_bw, st.alpha);
        m.clipped_detector = false;
        AgcPtr a(st.ref_db, st.loop_bw, st.alpha);
        ov_tlm* tlm = ov_tlm_create(1 << 16);
        ASSERT_EQ(agc_set_telemetry(a, tlm, nullptr, 1), OV_OK);
        size_t read = 0;
        m.clip_db = a->clip_db = st.clip_db;
        m.period = a->gain_update_period = st.period;
        m.decim = a->decim = st.decim;
        agc_reset(a);
        m.clip_lin = a->clip_lin;
        float amp = st.amp;
        auto sample = [&] {
            ov_cf32 s{(r() & 1 ? amp : -amp) * (1 + nd(r)), (r() & 1 ? amp : -amp) * (1 + nd(r))};
            if (r() % 97 == 0) // the non-finite samples the loop passes by
                s.re = std::array<float, 3>{kNan, kInf, -kInf}[r() % 3];
            return s;
        };
        for (int op = 0; op < 300; ++op) {
            SCOPED_TRACE(op);
            if (r() % 16 == 0)
                amp = st.amp * std::pow(10.0f, st.jump_db * (static_cast<float>(r() % 201) - 100) / 2000);
            if (r() % 2) {
                const size_t n = std::array<size_t, 6>{1, 2, 3, 7, 64, 517}[r() % 6];
                cvec x(n), y(n), z(n);
                for (auto& s : x)
                    s = sample();
                m.steps(x.data(), z.data(), n);
                if (r() % 2) {
                    agc_steps(a, x.data(), y.data(), n);
                } else {
                    y = x;
                    agc_steps(a, y.data(), y.data(), n);
                }
                ASSERT_TRUE(ovtest::same_bits(y, z));
            } else {
                for (int i = 0; i < 40; ++i) {
                    const ov_cf32 s = sample();
                    const ov_cf32 y = agc_step(a, s), z = m.step(s);
                    ASSERT_EQ(std::memcmp(&y, &z, sizeof y), 0) << i;
                }
            }
            expect_same(m, a, tlm, &read);
        }
        // Otherwise the run says nothing about the unclipped rule.
        EXPECT_EQ(m.clipped, 0u);
        ov_tlm_destroy(tlm);
    }
}

// Constant inputs across 120 dB settle, on both paths, to the reference
// output power.
TEST(AgcLoop, ConstantInputsSettleToTheReference) {
    const double ref_db = -3.0;
    for (double in_db = -60; in_db <= 60; in_db += 15) {
        const float amp = static_cast<float>(std::pow(10.0, in_db / 20));
        for (uint64_t period : {1u, 8u}) {
            AgcPtr a(ref_db, 0.01, 0.05);
            a->gain_update_period = period;
            ov_cf32 y{};
            for (int i = 0; i < 6000; ++i)
                y = agc_step(a, ov_cf32{amp * 0.6f, amp * 0.8f});
            EXPECT_NEAR(power_db(y), ref_db, 0.05) << in_db << " period " << period;
        }
        for (uint64_t decim : {1u, 8u, 64u}) {
            AgcPtr a(ref_db, 0.01, 0.05);
            a->decim = decim;
            cvec x = constant(6000, amp * 0.6f, amp * 0.8f);
            agc_steps(a, x.data(), x.data(), x.size());
            EXPECT_NEAR(power_db(x.back()), ref_db, 0.05) << in_db << " decim " << decim;
        }
    }
}

TEST(AgcTelemetry, ProbesNamesRecordsAndSettledLevel) {
    ov_tlm* tlm = ov_tlm_create(4096);
    ASSERT_NE(tlm, nullptr);
    AgcPtr a;
    ASSERT_EQ(agc_set_telemetry(a, tlm, nullptr, 1), OV_OK);
    EXPECT_STREQ(ov_tlm_probe_name(tlm, 0), "agc.gain_db");
    EXPECT_STREQ(ov_tlm_probe_name(tlm, 1), "agc.level_db");
    EXPECT_EQ(a->gain_probe, 0);
    EXPECT_EQ(a->level_probe, 1);

    cvec x = constant(4096, 0.5f);
    agc_steps(a, x.data(), x.data(), x.size());
    EXPECT_EQ(ov_tlm_emitted(tlm, 0), 512u);
    EXPECT_EQ(ov_tlm_emitted(tlm, 1), 512u);
    EXPECT_NEAR(a->gain_db, 6.0206, 0.01);
    std::vector<ov_tlm_record_t> rec(ov_tlm_read_max_out(tlm));
    const uint64_t n = ov_tlm_read(tlm, 0, rec.data(), rec.size());
    ASSERT_EQ(n, 1024u);
    // gain then level, once per chunk.
    EXPECT_EQ(rec[0].probe, 0);
    EXPECT_EQ(rec[1].probe, 1);
    EXPECT_EQ(rec[n - 2].value, static_cast<float>(a->gain_db));
    EXPECT_NEAR(rec[n - 1].value, 0.0, 0.01);

    // A restored blob keeps the live attachment.
    AgcPtr other(1.0, 0.02, 0.5);
    other->decim = 3;
    ASSERT_EQ(agc_set_state(a, blob_of(other).data()), OV_OK);
    EXPECT_EQ(a->tlm, tlm);
    EXPECT_EQ(a->level_probe, 1);
    EXPECT_EQ(a->ref_db, 1.0);
    EXPECT_EQ(a->decim, 3u);
    (void)agc_step(a, ov_cf32{1, 0});
    EXPECT_EQ(ov_tlm_emitted(tlm, 0), 513u);

    // Registering again yields the same ids; a custom prefix is cut to 31 bytes.
    AgcPtr b;
    ASSERT_EQ(agc_set_telemetry(b, tlm, "agc", 1), OV_OK);
    EXPECT_EQ(b->gain_probe, 0);
    const std::string long_prefix(40, 'p');
    ASSERT_EQ(agc_set_telemetry(b, tlm, long_prefix.c_str(), 2), OV_OK);
    EXPECT_EQ(std::string(ov_tlm_probe_name(tlm, 2)), std::string(31, 'p'));
    // Both names cut to the same 31 bytes: one probe.
    EXPECT_EQ(b->gain_probe, b->level_probe);

    // Detaching leaves the ids alone and emits nothing more.
    ASSERT_EQ(agc_set_telemetry(a, nullptr, "x", 1), OV_OK);
    EXPECT_EQ(a->tlm, nullptr);
    EXPECT_EQ(a->gain_probe, 0);
    (void)agc_step(a, ov_cf32{1, 0});
    EXPECT_EQ(ov_tlm_emitted(tlm, 0), 513u);
    ov_tlm_destroy(tlm);
}

TEST(AgcTelemetry, RefusalKeepsThePreviousAttachment) {
    ov_tlm* first = ov_tlm_create(1024);
    ov_tlm* full = ov_tlm_create(1024);
    AgcPtr a;
    ASSERT_EQ(agc_set_telemetry(a, first, "rx", 4), OV_OK);
    for (int i = 0; i < 63; ++i)
        ASSERT_GE(ov_tlm_probe(full, ("p" + std::to_string(i)).c_str(), 1), 0);
    // Room for the gain probe only: it stays registered, the call fails.
    EXPECT_EQ(agc_set_telemetry(a, full, "rx", 1), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_probe_id(full, "rx.gain_db"), 63);
    EXPECT_EQ(a->tlm, first);
    EXPECT_EQ(a->gain_probe, 0);
    EXPECT_EQ(a->level_probe, 1);
    // A decimation below 1 would wrap inside the context: refused.
    EXPECT_EQ(agc_set_telemetry(a, full, "rx", 0), OV_ERR_INVALID);
    EXPECT_EQ(agc_set_telemetry(a, full, "rx", -1), OV_ERR_INVALID);
    EXPECT_EQ(a->tlm, first);
    ov_tlm_destroy(first);
    ov_tlm_destroy(full);
}

TEST(AgcState, BlobLayoutRoundTripAndRefusals) {
    AgcPtr a(-2.5, 0.004, 0.125);
    a->decim = 16;
    a->clip_db = 40;
    a->gain_update_period = 5;
    const cvec x = ovtest::random_cf32(37, 9);
    for (const auto& s : x)
        (void)agc_step(a, s);
    const auto b = blob_of(a);
    ASSERT_EQ(b.size(), 120u);
    EXPECT_EQ(std::memcmp(b.data(), "AGC ", 4), 0);
    EXPECT_EQ(field_at<uint16_t>(b, 4), 3);
    EXPECT_EQ(b[6], 1);
    EXPECT_EQ(b[7], 0);
    EXPECT_EQ(field_at<uint32_t>(b, 8), 120u);
    EXPECT_EQ(field_at<uint32_t>(b, 12), 0u);
    EXPECT_EQ(field_at<double>(b, 16), -2.5);
    EXPECT_EQ(field_at<double>(b, 24), 0.004);
    EXPECT_EQ(field_at<double>(b, 32), 0.125);
    EXPECT_EQ(field_at<uint64_t>(b, 40), 16u);
    EXPECT_EQ(field_at<double>(b, 48), 40.0);
    EXPECT_EQ(field_at<uint64_t>(b, 56), 5u);
    EXPECT_EQ(field_at<double>(b, 64), a->gain_db);
    EXPECT_EQ(field_at<double>(b, 72), a->p_avg);
    EXPECT_EQ(field_at<double>(b, 80), a->g_last);
    EXPECT_EQ(field_at<uint64_t>(b, 88), 37u % 5u);
    EXPECT_EQ(field_at<float>(b, 96), a->clip_lin);
    for (size_t i = 100; i < 120; ++i)
        EXPECT_EQ(b[i], 0) << i;

    // A fresh AGC restored from the blob continues bit for bit.
    AgcPtr c;
    ASSERT_EQ(agc_set_state(c, b.data()), OV_OK);
    EXPECT_EQ(blob_of(c), b);
    const cvec more = ovtest::random_cf32(50, 10);
    for (const auto& s : more) {
        const ov_cf32 ya = agc_step(a, s), yc = agc_step(c, s);
        ASSERT_EQ(std::memcmp(&ya, &yc, sizeof ya), 0);
    }
    cvec ya(200), yc(200);
    const cvec blk = ovtest::random_cf32(200, 12);
    agc_steps(a, blk.data(), ya.data(), 200);
    agc_steps(c, blk.data(), yc.data(), 200);
    EXPECT_TRUE(ovtest::same_bits(ya, yc));

    // Wrong tag, version, format byte or size field: refused, nothing changed.
    const auto keep = blob_of(c);
    struct Corrupt {
        size_t off;
        uint8_t val;
    };
    for (Corrupt k : {Corrupt{0, 'X'}, Corrupt{3, '_'}, Corrupt{4, 2}, Corrupt{6, 0}, Corrupt{8, 119}}) {
        auto bad = b;
        bad[k.off] = k.val;
        EXPECT_EQ(agc_set_state(c, bad.data()), OV_ERR_INVALID) << k.off;
        EXPECT_EQ(blob_of(c), keep);
    }
    EXPECT_EQ(agc_set_state(c, nullptr), OV_ERR_INVALID);
}

TEST(AgcState, AppliedGainReadout) {
    AgcPtr a;
    auto b = blob_of(a);
    struct Case {
        double g, db;
    };
    for (Case k : {Case{10.0, 20.0}, Case{0.5, 20 * std::log10(0.5)},
                   Case{std::numeric_limits<double>::infinity(), 6165.094311198335}, Case{0.0, -6153.053111371775},
                   Case{-1.0, -6153.053111371775}, Case{std::nan(""), -6153.053111371775},
                   Case{DBL_MIN, 20 * std::log10(DBL_MIN)}, Case{DBL_MAX, 20 * std::log10(DBL_MAX)}}) {
        std::memcpy(b.data() + 80, &k.g, 8);
        ASSERT_EQ(agc_set_state(a, b.data()), OV_OK);
        EXPECT_EQ(agc_get_applied_gain_db(a), k.db) << k.g;
    }
}

TEST(AgcSettling, RegressionValuesArgumentRulesAndReplay) {
    EXPECT_EQ(agc_settling_samples(0.0025, 0.05, 10, 0.5), 271u);
    EXPECT_EQ(agc_settling_samples(0.0025, 0.05, -10, 0.5), 237u);
    EXPECT_EQ(agc_settling_samples(0.01, 1.0, 20, 0.1), 129u);
    EXPECT_EQ(settling_samples(0.01, 1.0, 20, 0.1), 129u);
    EXPECT_EQ(agc_settling_samples(0.01, 0.5, 0.0, 0.1), 1u);
    EXPECT_EQ(agc_settling_samples(0.01, 0.5, -0.1, 0.1), 1u);
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    struct Bad {
        double bw, alpha, err, tol;
    };
    for (Bad k : {Bad{0.0, 0.5, 10, 0.1}, Bad{-1, 0.5, 10, 0.1}, Bad{0.01, 0.0, 10, 0.1}, Bad{0.01, 1.5, 10, 0.1},
                  Bad{0.01, 0.5, 10, 0.0}, Bad{0.01, 0.5, inf, 0.1}, Bad{0.01, 0.5, -inf, 0.1},
                  Bad{0.01, 0.5, nan, 0.1}, Bad{nan, 0.5, 10, 0.1}, Bad{0.01, nan, 10, 0.1},
                  Bad{0.01, 0.5, 10, nan}})
        EXPECT_EQ(agc_settling_samples(k.bw, k.alpha, k.err, k.tol), 0u) << k.bw << " " << k.alpha;

    // Replaying the estimate's input through the per-sample step first meets
    // the tolerance at the returned sample.
    for (double err : {-30.0, -6.0, 12.0, 40.0}) {
        const uint64_t k = agc_settling_samples(0.005, 0.1, err, 0.25);
        ASSERT_GT(k, 1u) << err;
        AgcPtr a(0.0, 0.005, 0.1);
        const double amp = std::pow(10.0, -err / 20);
        const ov_cf32 x{static_cast<float>(amp) * 0.8f, static_cast<float>(amp) * 0.6f};
        uint64_t first = 0;
        for (uint64_t i = 1; i <= k && !first; ++i) {
            (void)agc_step(a, x);
            if (std::fabs(a->gain_db - err) <= 0.25)
                first = i;
        }
        EXPECT_EQ(first, k) << err;
    }
}

TEST(AgcSettling, TinyBandwidthEndsWithinTheStepCap) {
    // 16/loop_bw would be 1.6e13 steps or overflow the count: the estimate
    // gives up at its cap instead. agc_settling_samples is the estimate with
    // a cap of 10^8 steps (seconds of loop steps); here it runs with smaller
    // caps, and a loop that settles within its cap is still found.
    EXPECT_EQ(agc_detail::settling_samples_within(1e-300, 0.5, 10, 0.1, 10000), 0u);
    EXPECT_EQ(agc_detail::settling_samples_within(0.0025, 0.05, 10, 0.5, 300), 271u);
    EXPECT_EQ(agc_detail::settling_samples_within(0.0025, 0.05, 10, 0.5, 200), 0u);
}

// Reset versus a fresh AGC on both paths: the per-sample step part way through its gain-update
// period, the block path part way through a chunk, the loop moved and clipping.
TEST(AgcState, ResetRunsLikeAFreshObject) {
    const cvec warm = ovtest::random_cf32(1003, 61), x = ovtest::random_cf32(3000, 62);
    ovtest::check_reset_like_fresh(
        [] {
            auto a = ovtest::own(agc_create(-6.0, 0.01, 0.05), agc_destroy);
            a->gain_update_period = 8;
            a->decim = 16;
            a->clip_db = 3.0;
            agc_reset(a.get()); // a new clip level reaches the per-sample path at reset
            return a;
        },
        [&](agc_t* a) {
            cvec y(warm.size());
            agc_steps(a, warm.data(), y.data(), 500);
            for (size_t i = 500; i < warm.size(); ++i)
                agc_step(a, {4.0f * warm[i].re, 4.0f * warm[i].im});
            ASSERT_NE(a->update_count, 0u);
        },
        agc_reset,
        [&](agc_t* a) {
            std::vector<uint8_t> rec = blob_of(a);
            cvec y(x.size());
            for (size_t i = 0; i < 1000; ++i)
                y[i] = agc_step(a, x[i]);
            agc_steps(a, x.data() + 1000, y.data() + 1000, x.size() - 1000);
            ovtest::put_bytes(rec, y.data(), y.size());
            const auto end = blob_of(a);
            rec.insert(rec.end(), end.begin(), end.end());
            return rec;
        });
}
