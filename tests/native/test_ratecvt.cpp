// Rate converter: the planner and its labels, the output bounds, refusals,
// agreement with its stages run by hand, split and push invariance, the
// matched banks, the control port, the AGC with its telemetry, the "RCVT"
// blob (whole-blob check before restore) and allocation-free block runs.
#include <gtest/gtest.h>

#include "test_util.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ov/ov_status.h"
#include "ratecvt/RateConverter_core.h"

// Counts heap allocations so that a test can hold the block runs to none.
#include "alloc_hooks.h"

namespace {

using ovtest::cvec;
using ovtest::random_cf32;
using ovtest::same_bits;

struct RcDel {
    void operator()(RateConverter* rc) const { RateConverter_destroy(rc); }
};
using RcPtr = std::unique_ptr<RateConverter, RcDel>;

struct TlmDel {
    void operator()(ov_tlm* t) const { ov_tlm_destroy(t); }
};
using TlmPtr = std::unique_ptr<ov_tlm, TlmDel>;

RcPtr plain(double rate, int comp = 1) { return RcPtr(RateConverter_create(comp, rate)); }

RcPtr matched(double rate, rc_pulse_t pulse = RC_PULSE_RRC, int comp = 1, double sps = 4.0, uint64_t span = 4,
              uint64_t phases = 32, double beta = 0.35) {
    return RcPtr(RateConverter_create_matched(comp, pulse, span, phases, rate, beta, sps));
}

std::vector<std::string> labels(const RateConverter* rc) {
    std::vector<std::string> v;
    char buf[64];
    for (int i = 0; i < RateConverter_num_stages(rc); ++i) {
        EXPECT_EQ(1, RateConverter_stage_label(rc, i, buf, sizeof buf));
        EXPECT_STREQ(buf, RateConverter_stages_value(rc, i));
        v.emplace_back(buf);
    }
    return v;
}

std::vector<uint8_t> blob_of(const RateConverter* rc) {
    return ovtest::state_of(rc, RateConverter_state_bytes, RateConverter_get_state);
}

// Block run of x in pieces of the given lengths (cycled), with ample room.
cvec run_blocks(RateConverter* rc, const cvec& x, const std::vector<size_t>& pieces, bool ctrl = false,
                double c = 0.0) {
    cvec y;
    size_t i = 0, p = 0;
    const double r = RateConverter_get_rate(rc);
    while (i < x.size()) {
        const size_t n = std::min(pieces[p++ % pieces.size()], x.size() - i);
        cvec out(static_cast<size_t>(std::ceil(n * (r + std::fabs(c)))) + 8);
        const uint64_t m = ctrl ? RateConverter_execute_ctrl(rc, x.data() + i, n, out.data(), out.size(), c)
                                : RateConverter_execute(rc, x.data() + i, n, out.data(), out.size());
        y.insert(y.end(), out.begin(), out.begin() + static_cast<long>(m));
        i += n;
    }
    return y;
}

cvec run_pushes(RateConverter* rc, const cvec& x, double c = 0.0) {
    cvec y;
    ov_cf32 out[8];
    for (const ov_cf32& s : x) {
        const uint64_t m = RateConverter_execute_ctrl_push(rc, out, 8, s, c);
        y.insert(y.end(), out, out + m);
    }
    return y;
}

// A bare CIC as a converter's CIC stage starts: at rest, as after 4R zero
// inputs (the reach of its outputs, in whole outputs: the phase stays 0).
cic_t* cic_at_rest(int64_t R) {
    cic_t* c = cic_create(R);
    const cvec zeros(static_cast<size_t>(4 * R), ov_cf32{0.0f, 0.0f});
    cic_decimate(c, zeros.data(), zeros.size(), nullptr, 0);
    return c;
}

// The outputs of a CIC of R that starts at rest, from their definition: the
// codes trunc(x 2^14) of the input (zero before it), under the four-fold
// length-R boxcar at every R-th input, floor-divided by R^4.
std::vector<float> cic_from_rest(const std::vector<float>& x, int64_t R) {
    std::vector<int64_t> k4(1, 1);
    for (int s = 0; s < 4; ++s) {
        std::vector<int64_t> next(k4.size() + static_cast<size_t>(R) - 1, 0);
        for (size_t i = 0; i < k4.size(); ++i)
            for (int64_t j = 0; j < R; ++j)
                next[i + static_cast<size_t>(j)] += k4[i];
        k4 = next;
    }
    const int64_t R4 = R * R * R * R;
    std::vector<float> y;
    for (int64_t m = R - 1; m < static_cast<int64_t>(x.size()); m += R) {
        int64_t s = 0;
        for (int64_t j = 0; j < static_cast<int64_t>(k4.size()) && j <= m; ++j)
            s += k4[static_cast<size_t>(j)] * static_cast<int64_t>(std::trunc(double{x[static_cast<size_t>(m - j)]} * 16384.0));
        const int64_t q = s >= 0 ? s / R4 : -((-s + R4 - 1) / R4); // floor
        y.push_back(static_cast<float>(q / 16384.0));
    }
    return y;
}

resamp_t* last_resampler(const RateConverter* rc) {
    return static_cast<resamp_t*>(rc->stage[rc->nstages - 1]);
}

// Arm taps of the terminal resampler, read through its own interface: at
// rate 1 the block phase stays where a blob put it, so the impulse response
// is that arm. The converter is reset afterwards.
std::vector<float> arm_taps(RateConverter* rc, uint64_t arm) {
    resamp_t* r = last_resampler(rc);
    const double rate = resamp_get_rate(r);
    const uint64_t P = resamp_get_num_phases(r), T = resamp_get_num_taps(r);
    uint32_t L = 0;
    while ((uint64_t{1} << L) < P)
        ++L;
    resamp_set_rate(r, 1.0);
    resamp_reset(r);
    std::vector<uint8_t> b = ovtest::state_of(r, resamp_state_bytes, resamp_get_state);
    const uint32_t acc = static_cast<uint32_t>(arm << (32 - L));
    std::memcpy(b.data() + 16, &acc, 4);
    EXPECT_EQ(OV_OK, resamp_set_state(r, b.data()));
    cvec x(T + 1, ov_cf32{0, 0}), y(T + 1);
    x[0] = {1, 0};
    EXPECT_EQ(T + 1, resamp_execute(r, x.data(), x.size(), y.data(), y.size()));
    std::vector<float> h(T);
    for (uint64_t k = 0; k < T; ++k)
        h[k] = y[k + 1].re;
    resamp_set_rate(r, rate);
    RateConverter_reset(rc);
    return h;
}

// The RRC pulse, written from its closed form with the two removable
// singularities taken as limits.
double rrc(double t, double b) {
    const double pi = M_PI;
    if (std::fabs(t) < 1e-12)
        return 1 - b + 4 * b / pi;
    if (b > 0 && std::fabs(std::fabs(t) - 1 / (4 * b)) < 1e-12)
        return b / std::sqrt(2.0) * ((1 + 2 / pi) * std::sin(pi / (4 * b)) + (1 - 2 / pi) * std::cos(pi / (4 * b)));
    return (std::sin(pi * t * (1 - b)) + 4 * b * t * std::cos(pi * t * (1 + b))) /
           (pi * t * (1 - (4 * b * t) * (4 * b * t)));
}

} // namespace

TEST(RateConverter, PlannerTable) {
    struct Case {
        double rate;
        int kind; // 0 plain, 1 matched rrc, 2 matched iandd
        int comp;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {0.5, 0, 1, {"HalfbandDecimator"}},
        {0.25, 0, 1, {"HalfbandDecimator", "HalfbandDecimator"}},
        {0.125, 0, 1, {"CIC(8)+FIR"}},
        {0.125, 0, 0, {"CIC(8)"}},
        {1.0 / 4096, 0, 1, {"CIC(2048)+FIR", "Resampler(0.5)"}},
        {0.1, 0, 1, {"CIC(8)+FIR", "Resampler(0.8)"}},
        // 16 is nearer in log2, but would take the stream below the output
        // rate: the CIC stops at 8 and the resampler decimates the rest.
        {1.0 / 12, 0, 0, {"CIC(8)", "Resampler(0.666667)"}},
        {1.0 / 15.99, 0, 1, {"CIC(8)+FIR", "Resampler(0.500313)"}},
        {1.0 / 24, 0, 0, {"CIC(16)", "Resampler(0.666667)"}},
        {1.0 / 16, 0, 0, {"CIC(16)"}},
        {std::ldexp(1.0, -20), 0, 0, {"CIC(2048)", "Resampler(0.00195312)"}},
        {0.3, 0, 1, {"Resampler(0.3)"}},
        {1.5, 0, 1, {"Resampler(1.5)"}},
        {2.0, 0, 1, {"Resampler(2)"}},
        {1.0, 0, 1, {"Resampler(1)"}},
        // Within the power-of-two tolerance but not exactly 1/2: the rest is resampled.
        {0.5 * (1 - 1e-12), 0, 1, {"HalfbandDecimator", "Resampler(1)"}},
        // Either side of that tolerance (1e-9 in log2 of the decimation) ...
        {0.5 / std::exp2(0.5e-9), 0, 1, {"HalfbandDecimator", "Resampler(1)"}},
        {0.5 / std::exp2(2e-9), 0, 1, {"Resampler(0.5)"}},
        // ... and of the one that leaves out a CIC's resampler (1e-6 in rate).
        {(1 + 0.5e-6) / 16, 0, 0, {"CIC(16)"}},
        {(1 - 0.5e-6) / 16, 0, 0, {"CIC(16)"}},
        // A CIC of 16 would end 2e-6 below the output rate, beyond the tolerance.
        {(1 + 2e-6) / 16, 0, 0, {"CIC(8)", "Resampler(0.500001)"}},
        {(1 - 2e-6) / 16, 0, 0, {"CIC(16)", "Resampler(0.999998)"}},
        {1.0 / 2048, 0, 1, {"CIC(2048)+FIR"}}, // the largest CIC, no resampler
        {0.125, 1, 1, {"CIC(8)", "Resampler(1,rrc)"}},
        {0.125, 1, 0, {"CIC(8)", "Resampler(1,rrc)"}},
        {0.25, 2, 1, {"HalfbandDecimator", "HalfbandDecimator", "Resampler(1,iandd)"}},
        {0.5, 1, 1, {"HalfbandDecimator", "Resampler(1,rrc)"}},
        {0.1, 1, 1, {"CIC(8)", "Resampler(0.8,rrc)"}},
        {1.0 / 14, 1, 1, {"CIC(8)", "Resampler(0.571429,rrc)"}},
        {1.0 / 14, 2, 1, {"CIC(8)", "Resampler(0.571429,iandd)"}},
        {(1 + 0.5e-6) / 16, 1, 1, {"CIC(16)", "Resampler(1,rrc)"}},
        {0.3, 2, 1, {"Resampler(0.3,iandd)"}},
        {2.0, 1, 1, {"Resampler(2,rrc)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        RcPtr rc = c.kind == 0 ? plain(c.rate, c.comp)
                               : matched(c.rate, c.kind == 1 ? RC_PULSE_RRC : RC_PULSE_IANDD, c.comp);
        ASSERT_TRUE(rc);
        EXPECT_EQ(c.want, labels(rc.get()));
        EXPECT_EQ(c.rate, RateConverter_get_rate(rc.get()));
        EXPECT_EQ(c.kind == 0 ? RC_PULSE_NONE : (c.kind == 1 ? RC_PULSE_RRC : RC_PULSE_IANDD), rc->pulse);
        const bool ends_resamp = c.want.back().rfind("Resampler", 0) == 0;
        EXPECT_EQ(ends_resamp ? 2 : 0, RateConverter_num_bank_shape(rc.get()));
    }
    RcPtr rc = plain(0.1);
    char buf[64] = "untouched";
    EXPECT_EQ(0, RateConverter_stage_label(rc.get(), 2, buf, sizeof buf));
    EXPECT_EQ(0, RateConverter_stage_label(rc.get(), -1, buf, sizeof buf));
    EXPECT_STREQ("untouched", buf);
    EXPECT_EQ(nullptr, RateConverter_stages_value(rc.get(), 2));
    // A short buffer takes a cut label.
    EXPECT_EQ(1, RateConverter_stage_label(rc.get(), 0, buf, 4));
    EXPECT_STREQ("CIC", buf);
}

// Whatever the rate, a CIC never takes the stream below the output rate (R *
// rate, the output rate over the CIC's, stays at 1 or below, within the
// planner's 1e-6), and it is the largest power of two that does so: a swept
// check of the plan rule, plain and matched, across every decimation the CIC
// covers.
TEST(RateConverter, CicNeverDecimatesBelowTheOutputRate) {
    for (double D = 8.0; D < 8192.0; D *= 1.0237) {
        // And just below the nearest power of two, either side of the tolerance.
        const double p2 = std::exp2(std::round(std::log2(D)));
        for (const double d : {D, p2 * (1 - 2e-6), p2 * (1 - 0.5e-6)}) {
            if (d < 8.0)
                continue; // below 8 a resampler does it all
            SCOPED_TRACE(d);
            const double rate = 1.0 / d;
            for (const bool m : {false, true}) {
                RcPtr rc = m ? matched(rate) : plain(rate);
                ASSERT_TRUE(rc);
                ASSERT_EQ(RC_STAGE_CIC, rc->kind[0]);
                const double R = static_cast<rc_cic_stage_t*>(rc->stage[0])->R;
                EXPECT_LE(R * rate, 1.0 + 1e-6);
                if (R < 2048) {
                    EXPECT_GT(2 * R * rate, 1.0 + 1e-6);
                }
                if (rc->nstages == 2) {
                    EXPECT_EQ(R * rate, resamp_get_rate(last_resampler(rc.get())));
                } else {
                    EXPECT_FALSE(m); // only a plain converter may end in its CIC
                }
            }
        }
    }
}

// The analysis plan (RateConverter_create_analysis): wherever the plain plan
// starts with a CIC, the CIC stops at 4 to 8 times the output rate (or at
// 2048), a half-band follows, then a second half-band for a power of two up
// to 8192 or the resampler; from 8 to 16 half-bands take the CIC's place.
// Elsewhere the plain plan.
TEST(RateConverter, AnalysisPlans) {
    struct Case {
        double rate;
        int comp;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {0.5, 1, {"HalfbandDecimator"}},
        {0.25, 1, {"HalfbandDecimator", "HalfbandDecimator"}},
        {0.2, 1, {"Resampler(0.2)"}},
        {1.5, 1, {"Resampler(1.5)"}},
        {0.125, 1, {"HalfbandDecimator", "HalfbandDecimator", "HalfbandDecimator"}},
        {0.1, 1, {"HalfbandDecimator", "HalfbandDecimator", "Resampler(0.4)"}},
        {1.0 / 15.99, 0, {"HalfbandDecimator", "HalfbandDecimator", "Resampler(0.250156)"}},
        {1.0 / 16, 1, {"CIC(4)+FIR", "HalfbandDecimator", "HalfbandDecimator"}},
        {1.0 / 16, 0, {"CIC(4)", "HalfbandDecimator", "HalfbandDecimator"}},
        {1.0 / 24, 1, {"CIC(4)+FIR", "HalfbandDecimator", "Resampler(0.333333)"}},
        {1.0 / 200, 1, {"CIC(32)+FIR", "HalfbandDecimator", "Resampler(0.32)"}},
        {1.0 / 8192, 1, {"CIC(2048)+FIR", "HalfbandDecimator", "HalfbandDecimator"}},
        {1.0 / 16384, 1, {"CIC(2048)+FIR", "HalfbandDecimator", "Resampler(0.25)"}},
        {std::ldexp(1.0, -20), 0, {"CIC(2048)", "HalfbandDecimator", "Resampler(0.00390625)"}},
        // Within the plain planner's power-of-two tolerance of 8, which plans a
        // CIC there: the resampler takes the rest.
        {(1 + 1e-12) / 8, 1, {"HalfbandDecimator", "HalfbandDecimator", "Resampler(0.5)"}},
        {(1 - 1e-12) / 8, 1, {"HalfbandDecimator", "HalfbandDecimator", "Resampler(0.5)"}},
        {(1 + 1e-12) / 64, 1, {"CIC(8)+FIR", "HalfbandDecimator", "Resampler(0.25)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        RcPtr rc(RateConverter_create_analysis(c.comp, c.rate));
        ASSERT_TRUE(rc);
        EXPECT_EQ(c.want, labels(rc.get()));
        EXPECT_EQ(RC_PULSE_NONE, rc->pulse);
        // set_rate keeps the mode.
        RateConverter_set_rate(rc.get(), 0.5 * c.rate);
        RcPtr again(RateConverter_create_analysis(c.comp, 0.5 * c.rate));
        EXPECT_EQ(labels(again.get()), labels(rc.get()));
    }
    for (double D = 16.0; D < 40000.0; D *= 1.0311) {
        SCOPED_TRACE(D);
        RcPtr rc(RateConverter_create_analysis(1, 1.0 / D));
        ASSERT_EQ(3, rc->nstages);
        ASSERT_EQ(RC_STAGE_CIC, rc->kind[0]);
        const double R = static_cast<rc_cic_stage_t*>(rc->stage[0])->R;
        EXPECT_GE(D / R, 4.0);
        if (R < 2048) {
            EXPECT_LT(D / R, 8.0);
        }
        EXPECT_EQ(RC_STAGE_HALFBAND, rc->kind[1]);
        EXPECT_EQ(1, static_cast<rc_cic_stage_t*>(rc->stage[0])->ranged);
    }
    for (double bad : {0.0, -1.0, std::nan(""), 1e-300, 1e10})
        EXPECT_EQ(nullptr, RateConverter_create_analysis(1, bad)) << bad;
}

TEST(RateConverter, OutputBounds) {
    struct Case {
        double rate;
        uint64_t block, ctrl, push;
    };
    for (const Case c : {Case{0.5, 65538, 0, 3}, Case{2.0, 131074, 131074, 4}, Case{2.5, 163842, 163842, 4},
                         Case{1.0, 65538, 0, 3}, Case{0.1, 65538, 0, 3}}) {
        RcPtr rc = plain(c.rate);
        ASSERT_TRUE(rc);
        EXPECT_EQ(c.block, RateConverter_execute_max_out(rc.get())) << c.rate;
        EXPECT_EQ(c.ctrl, RateConverter_execute_ctrl_max_out(rc.get())) << c.rate;
        EXPECT_EQ(c.push, RateConverter_execute_ctrl_push_max_out(rc.get())) << c.rate;
    }
    // The bounds hold for 65536-sample blocks, block and controlled runs.
    const cvec x = random_cf32(65536, 1);
    for (double rate : {2.5, 1.5, 0.5, 0.3}) {
        RcPtr rc = plain(rate);
        cvec y(2 * 65536 * 3);
        EXPECT_LE(RateConverter_execute(rc.get(), x.data(), x.size(), y.data(), y.size()),
                  RateConverter_execute_max_out(rc.get()));
        RateConverter_reset(rc.get());
        const uint64_t m = RateConverter_execute_ctrl(rc.get(), x.data(), x.size(), y.data(), y.size(), 0.0);
        EXPECT_LE(m, std::max<uint64_t>(x.size(), RateConverter_execute_ctrl_max_out(rc.get())));
    }
}

TEST(RateConverter, Refusals) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // Non-positive, non-finite, and rates whose terminal step cannot exist.
    for (double bad : {0.0, -1.0, nan, inf, -inf, 1e-300, std::ldexp(1.0, -60), 1e10}) {
        EXPECT_EQ(nullptr, RateConverter_create(1, bad)) << bad;
        EXPECT_EQ(nullptr, RateConverter_create_matched(1, RC_PULSE_RRC, 4, 32, bad, 0.35, 4.0)) << bad;
        ov_cf32 x[4] = {}, y[4];
        EXPECT_EQ(0u, RateConverter_convert(1, x, 4, y, 4, bad));
    }
    struct M {
        int pulse;
        uint64_t span, phases;
        double beta, sps;
    };
    for (const M m : {M{RC_PULSE_RRC, 4, 3, 0.35, 4}, M{RC_PULSE_RRC, 4, 1, 0.35, 4}, M{RC_PULSE_RRC, 4, 0, 0.35, 4},
                      M{RC_PULSE_RRC, 4, 1u << 17, 0.35, 4}, M{RC_PULSE_RRC, 4, 32, 1.5, 4},
                      M{RC_PULSE_RRC, 4, 32, -0.1, 4}, M{RC_PULSE_RRC, 4, 32, nan, 4}, M{RC_PULSE_RRC, 0, 32, 0.35, 4},
                      M{RC_PULSE_RRC, 4, 32, 0.35, 0}, M{RC_PULSE_RRC, 4, 32, 0.35, -1},
                      M{RC_PULSE_RRC, 4, 32, 0.35, nan}, M{RC_PULSE_RRC, 4, 32, 0.35, inf},
                      M{RC_PULSE_NONE, 4, 32, 0.35, 4}, M{7, 4, 32, 0.35, 4}, M{-1, 4, 32, 0.35, 4},
                      // Oversized banks: too many taps per arm, or none representable.
                      M{RC_PULSE_RRC, uint64_t{1} << 40, 32, 0.35, 4}, M{RC_PULSE_RRC, 4, 32, 0.35, 1e300},
                      M{RC_PULSE_RRC, 4, 32, 0.35, 1e5}, M{RC_PULSE_IANDD, 1, 32, 0, 65536}})
        EXPECT_EQ(nullptr, RateConverter_create_matched(1, m.pulse, m.span, m.phases, 1.0, m.beta, m.sps))
            << m.pulse << " " << m.span << " " << m.phases << " " << m.beta << " " << m.sps;
    // The largest accepted phase count, and arm length (65536 prototype taps).
    RcPtr many(RateConverter_create_matched(0, RC_PULSE_IANDD, 1, 65536, 1.0, 0, 4));
    ASSERT_TRUE(many);
    EXPECT_EQ(65536u, RateConverter_bank_shape_value(many.get(), 0));
    RcPtr longest(RateConverter_create_matched(0, RC_PULSE_IANDD, 1, 2, 1.0, 0, 65535));
    ASSERT_TRUE(longest);
    EXPECT_EQ(65537u, RateConverter_bank_shape_value(longest.get(), 1));

    // set_rate ignores what creation refuses.
    RcPtr rc = plain(0.1);
    for (double bad : {0.0, -2.0, nan, inf, 1e-300, 1e10})
        RateConverter_set_rate(rc.get(), bad);
    EXPECT_EQ(0.1, RateConverter_get_rate(rc.get()));
    EXPECT_EQ((std::vector<std::string>{"CIC(8)+FIR", "Resampler(0.8)"}), labels(rc.get()));

    // Null objects and empty runs.
    RateConverter_destroy(nullptr);
    RateConverter_reset(nullptr);
    RateConverter_set_rate(nullptr, 0.5);
    ov_cf32 out[4];
    EXPECT_EQ(0u, RateConverter_execute(nullptr, out, 4, out, 4));
    EXPECT_EQ(0u, RateConverter_execute(rc.get(), out, 0, out, 4));
    EXPECT_EQ(0u, RateConverter_execute_ctrl_push(nullptr, out, 4, ov_cf32{1, 0}, 0.0));
    EXPECT_EQ(OV_ERR_INVALID, RateConverter_set_state(nullptr, out));
}

TEST(RateConverter, BankShapeOnlyForAResamplerTail) {
    RcPtr hb = plain(0.25), cic = plain(0.125), rs = plain(0.3);
    EXPECT_EQ(0u, RateConverter_bank_shape_value(hb.get(), 0));
    EXPECT_EQ(0u, RateConverter_bank_shape_value(cic.get(), 1));
    EXPECT_EQ(4096u, RateConverter_bank_shape_value(rs.get(), 0));
    EXPECT_EQ(19u, RateConverter_bank_shape_value(rs.get(), 1));
}

TEST(RateConverter, EqualsItsStagesRunByHand) {
    const cvec x = random_cf32(20000, 2);
    // Half-band then half-band.
    {
        RcPtr rc = plain(0.25);
        hbdecim_t* a = hbdecim_create(19, OV_HB_FIR);
        hbdecim_t* b = hbdecim_create(19, OV_HB_FIR);
        cvec m(10000), want(5000);
        const uint64_t n1 = hbdecim_execute(a, x.data(), x.size(), m.data(), m.size());
        want.resize(hbdecim_execute(b, m.data(), n1, want.data(), want.size()));
        EXPECT_TRUE(same_bits(want, run_blocks(rc.get(), x, {x.size()})));
        EXPECT_NEAR(hbdecim_dc_gain(a) * hbdecim_dc_gain(b), RateConverter_gain(rc.get()), 1e-15);
        hbdecim_destroy(a);
        hbdecim_destroy(b);
    }
    // CIC(8), its compensator, then Resampler(0.8).
    {
        RcPtr rc = plain(0.1);
        cic_t* c = cic_at_rest(8);
        double taps[7];
        ciccompmf(taps, 4, 8, 7);
        float ft[7];
        for (int i = 0; i < 7; ++i)
            ft[i] = static_cast<float>(taps[i]);
        fir_t* f = fir_create_real(ft, 7);
        resamp_t* r = resamp_create(0.8);
        cvec m(2500), want(2500);
        const uint64_t n1 = cic_decimate(c, x.data(), x.size(), m.data(), m.size());
        ASSERT_EQ(n1, fir_execute(f, m.data(), n1, m.data()));
        want.resize(resamp_execute(r, m.data(), n1, want.data(), want.size()));
        EXPECT_TRUE(same_bits(want, run_blocks(rc.get(), x, {x.size()})));
        EXPECT_NEAR(fir_dc_gain(f) * resamp_dc_gain(r), RateConverter_gain(rc.get()), 1e-12);
        cic_destroy(c);
        fir_destroy(f);
        resamp_destroy(r);
    }
    // Clipping reaches the converter's flag; a reset clears it.
    RcPtr rc = plain(0.125);
    EXPECT_EQ(0, RateConverter_get_clipped(rc.get()));
    cvec loud(64, ov_cf32{3.0f, 0.0f}), y(16);
    RateConverter_execute(rc.get(), loud.data(), loud.size(), y.data(), y.size());
    EXPECT_EQ(1, RateConverter_get_clipped(rc.get()));
    RateConverter_reset(rc.get());
    EXPECT_EQ(0, RateConverter_get_clipped(rc.get()));
    EXPECT_EQ(0, RateConverter_get_clipped(plain(0.5).get()));
    RcPtr none = plain(1.5);
    EXPECT_NEAR(resamp_dc_gain(last_resampler(none.get())), RateConverter_gain(none.get()), 0);
}

// A converter's CIC stage starts at rest, as its other stages do: zero in
// gives zero out from the first sample (a bare CIC's zeroed integrators read
// as an input of -2 before the first sample, and its first outputs for zeros
// are -1.84, -0.75, -0.03 at R = 8), and every output is the CIC's mean of
// the input since the start, at creation, after reset and after set_rate,
// block by block or sample by sample, plain or matched.
TEST(RateConverter, CicStageStartsAtRest) {
    const cvec zeros(3 * 8192 + 5, ov_cf32{0.0f, 0.0f});
    auto all_zero = [](const cvec& y) {
        return !y.empty() && std::all_of(y.begin(), y.end(), [](ov_cf32 v) { return v.re == 0.0f && v.im == 0.0f; });
    };
    for (double rate : {0.125, 0.1, 1.0 / 12, 1.0 / 16, 1.0 / 100, 1.0 / 2048, 1.0 / 4096}) {
        SCOPED_TRACE(rate);
        for (int comp : {0, 1}) {
            RcPtr p = plain(rate, comp);
            ASSERT_EQ(RC_STAGE_CIC, p->kind[0]);
            EXPECT_TRUE(all_zero(run_blocks(p.get(), zeros, {zeros.size()})));
            run_blocks(p.get(), random_cf32(999, 6), {999});
            RateConverter_reset(p.get());
            EXPECT_TRUE(all_zero(run_pushes(p.get(), zeros)));
            RateConverter_set_rate(p.get(), rate * 0.75);
            EXPECT_TRUE(all_zero(run_blocks(p.get(), zeros, {zeros.size()})));
        }
        RcPtr m = matched(rate, RC_PULSE_RRC, 1, 2.0);
        ASSERT_TRUE(m);
        EXPECT_TRUE(all_zero(run_pushes(m.get(), zeros)));
    }
    // The outputs from the first on, against their definition: a step of 0.5,
    // then uniform noise in range, I and Q apart.
    for (int64_t R : {8, 64, 2048}) {
        SCOPED_TRACE(R);
        const size_t n = static_cast<size_t>(R) * 24 + 5;
        std::vector<float> xi(n, 0.5f), xq(n);
        const cvec noise = random_cf32(n, 7);
        auto in_range = [](float v) { return std::clamp(0.5f * v, -1.99f, 1.99f); };
        for (size_t i = 0; i < n; ++i) {
            xq[i] = in_range(noise[i].re);
            if (i >= n / 2)
                xi[i] = in_range(noise[i].im);
        }
        cvec x(n);
        for (size_t i = 0; i < n; ++i)
            x[i] = {xi[i], xq[i]};
        RcPtr rc = plain(1.0 / static_cast<double>(R), 0);
        ASSERT_EQ(1, rc->nstages);
        const cvec y = run_blocks(rc.get(), x, {n});
        const std::vector<float> wi = cic_from_rest(xi, R), wq = cic_from_rest(xq, R);
        ASSERT_EQ(wi.size(), y.size());
        for (size_t k = 0; k < y.size(); ++k) {
            ASSERT_EQ(wi[k], y[k].re) << k;
            ASSERT_EQ(wq[k], y[k].im) << k;
        }
        EXPECT_EQ(0.5f, y[4].re); // settled once four outputs have passed
    }
}

TEST(RateConverter, AnySplitGivesTheSameBits) {
    // Blocks longer than the scratch buffers, cut every way, for every kind
    // of plan; matched plans run with control 0.
    const cvec x = random_cf32(30011, 3);
    const std::vector<std::vector<size_t>> splits = {{1}, {7, 1, 300}, {4095, 4097}, {10000}, {65536}};
    std::vector<RcPtr> rcs;
    for (double r : {0.5, 0.25, 0.125, 0.1, 1.0 / 4096, 0.3, 1.5, 2.0, 1.0 / 12})
        rcs.push_back(plain(r));
    rcs.push_back(plain(0.125, 0));
    rcs.push_back(matched(0.125));
    rcs.push_back(matched(0.5, RC_PULSE_IANDD));
    rcs.push_back(matched(0.3));
    rcs.push_back(matched(2.0, RC_PULSE_RRC, 1, 8.0));
    for (auto& rc : rcs) {
        ASSERT_TRUE(rc);
        SCOPED_TRACE(RateConverter_get_rate(rc.get()));
        const cvec whole = run_blocks(rc.get(), x, {x.size()});
        EXPECT_GT(whole.size(), 5u);
        for (const auto& s : splits) {
            RateConverter_reset(rc.get());
            EXPECT_TRUE(same_bits(whole, run_blocks(rc.get(), x, s))) << s[0];
        }
        // The controlled block run splits the same way.
        RateConverter_reset(rc.get());
        const cvec wc = run_blocks(rc.get(), x, {x.size()}, true, 0.01);
        RateConverter_reset(rc.get());
        EXPECT_TRUE(same_bits(wc, run_blocks(rc.get(), x, {7, 1, 300}, true, 0.01)));
        RateConverter_reset(rc.get());
    }
}

// The CIC's range gain beside a model of its rule written on the CIC's
// definition rather than its registers: each input's code is x 2^(17-s)
// rounded to nearest, within [-2^18, 2^18 - 1], at the shift s in force when
// it came; an output is 2^s times the mean, under
// the four-fold length-R boxcar, of the codes in reach, each worth
// 2^(s_then - s) codes at the present shift (a fall keeps their value), those
// before the last rise counting as zero (a rise drops them), rounded once to
// float. The rule: a finite component out of the code range raises the shift
// on the spot to put that component at 2^-4 or less and starts a short window
// of 4 outputs whose peak leaves that sample out; at the end of each window
// (256 outputs, or the short one) the shift falls to the least that puts the
// window's peak at 0.5 or less; after a wild rise (8 or more from above the
// least shift, or any within its short windows) a second short window
// follows, and more while each lowers the shift; it starts at the least
// shift, -108. The input
// walks through noise at unit level, at +32 dB, at -58 dB (a fall), exact
// zeros, one wild sample (and one spread over three inputs, the largest
// second), a burst near the top of the float range, NaN and an
// infinite sample (the only input that clips), and a step back to -100 dB.
TEST(RateConverter, CicRangeGainFollowsItsRule) {
    constexpr int64_t R = 8;
    struct Model {
        std::vector<int64_t> k4;
        struct In {
            int64_t ci, cq;
            int s;
        };
        std::vector<In> in;
        size_t drop = 0; // inputs before this one count as zero
        int s = -108, top = -108;
        uint32_t outs = 0, win = 256;
        bool first = false, tail = false;
        double peak = 0.0;
        Model() : k4(1, 1) {
            for (int st = 0; st < 4; ++st) {
                std::vector<int64_t> next(k4.size() + R - 1, 0);
                for (size_t i = 0; i < k4.size(); ++i)
                    for (int64_t j = 0; j < R; ++j)
                        next[i + static_cast<size_t>(j)] += k4[i];
                k4 = next;
            }
        }
        static int least(double p) {
            if (!(p > 0.0))
                return -108;
            int k = -108;
            while (k < 126 && std::ldexp(p, -k) > 0.5)
                ++k;
            return k;
        }
        float u(float v) const { return v * std::ldexp(1.0f, 17 - s); }
        static bool out_of_range(float v, float u) { return std::isfinite(v) && (u > 262143.0f || u < -262144.0f); }
        static int64_t code(float u) {
            if (std::isnan(u))
                return 0;
            return u > 262143.0f ? 262143 : u < -262144.0f ? -262144 : static_cast<int64_t>(std::nearbyint(double{u}));
        }
        bool push(ov_cf32 x, ov_cf32* y) {
            auto mag = [](float v) { return std::isnan(v) ? 0.0 : std::fabs(double{v}); };
            const double a = std::max(mag(x.re), mag(x.im));
            if (out_of_range(x.re, u(x.re)) || out_of_range(x.im, u(x.im))) {
                const double f = std::max(std::isfinite(x.re) ? mag(x.re) : 0.0, std::isfinite(x.im) ? mag(x.im) : 0.0);
                const int sn = std::min(126, least(f) + 3);
                if (sn > s) {
                    const bool wild = (s > -108 && sn - s >= 8) || (win == 4 && (first || tail));
                    s = sn;
                    drop = in.size();
                    peak = std::isinf(x.re) || std::isinf(x.im) ? INFINITY : 0.0;
                    outs = 0;
                    win = 4;
                    first = wild;
                    tail = false;
                } else {
                    peak = std::max(peak, a);
                }
            } else {
                peak = std::max(peak, a);
            }
            top = std::max(top, s);
            in.push_back({code(u(x.re)), code(u(x.im)), s});
            if (in.size() % R != 0)
                return false;
            int64_t vi = 0, vq = 0;
            const size_t m = in.size() - 1;
            for (size_t j = 0; j < k4.size() && j <= m && m - j >= drop; ++j) {
                const In& c = in[m - j];
                if (c.s - s >= 17) { // a fall that far leaves only zero codes in reach
                    EXPECT_TRUE(c.ci == 0 && c.cq == 0);
                    continue;
                }
                vi += k4[j] * (c.ci << (c.s - s));
                vq += k4[j] * (c.cq << (c.s - s));
            }
            auto out = [&](int64_t v) {
                return static_cast<float>(static_cast<double>(static_cast<float>(v)) * std::ldexp(1.0, -17 - 12) *
                                          std::ldexp(1.0, s));
            };
            *y = {out(vi), out(vq)};
            if (++outs >= win) {
                const bool again = win == 4 && (first || (tail && least(peak) < s));
                first = false;
                tail = again;
                s = std::min(s, least(peak));
                peak = 0.0;
                outs = 0;
                win = again ? 4 : 256;
            }
            return true;
        }
    } model;
    cvec x;
    auto noise = [&](size_t n, float sigma, uint32_t seed) { ovtest::append_noise(x, n, sigma, seed); };
    noise(3000, 0.3f, 1);
    noise(20000, 40.0f, 2);
    noise(20000, 40.0f * 5e-5f, 3);
    const size_t zeros_from = x.size();
    x.resize(x.size() + 5000, ov_cf32{0.0f, 0.0f});
    const size_t zeros_to = x.size();
    noise(3001, 1.0f, 4);
    x.push_back({1e20f, -3.0f}); // one wild sample
    noise(3000, 1.0f, 5);
    x.push_back({1e18f, 0.5f}); // and one a filter ahead handed on: its largest part follows
    x.push_back({1.6e19f, -0.5f});
    x.push_back({-4e18f, 0.0f});
    noise(3000, 1.0f, 10);
    noise(20000, 1e30f, 6);
    x.push_back({std::nanf(""), 1.0f});
    const size_t inf_at = x.size();
    x.push_back({INFINITY, 0.0f});
    noise(4000, 1.0f, 7);
    noise(4000, 1e-5f, 8);

    cvec want;
    int shift_in_zeros = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        ov_cf32 y;
        if (model.push(x[i], &y))
            want.push_back(y);
        if (i + 1 == zeros_to)
            shift_in_zeros = model.s;
    }
    ASSERT_GT(model.top, 100); // the burst took the shift near its top
    ASSERT_EQ(shift_in_zeros, -108);
    ASSERT_LT(model.s, -10); // and the quiet end took it well below 0

    RcPtr rc = plain(1.0 / R, 0); // CIC(8) alone
    ASSERT_EQ(OV_OK, RateConverter_enable_cic_gain(rc.get()));
    EXPECT_TRUE(same_bits(want, run_pushes(rc.get(), x)));
    for (const std::vector<size_t>& split : {std::vector<size_t>{x.size()}, {7, 1, 300}, {4095, 4097}, {2048}}) {
        RateConverter_reset(rc.get());
        EXPECT_TRUE(same_bits(want, run_blocks(rc.get(), x, split))) << split[0];
    }
    // Only the infinite sample clips; without the gain the loud noise does.
    RcPtr bare = plain(1.0 / R, 0);
    RateConverter_reset(rc.get());
    run_pushes(rc.get(), cvec(x.begin(), x.begin() + static_cast<long>(inf_at)));
    EXPECT_EQ(0, RateConverter_get_clipped(rc.get()));
    run_pushes(rc.get(), cvec(x.begin() + static_cast<long>(inf_at), x.end()));
    EXPECT_EQ(1, RateConverter_get_clipped(rc.get()));
    run_pushes(bare.get(), cvec(x.begin() + 3000, x.begin() + static_cast<long>(zeros_from)));
    EXPECT_EQ(1, RateConverter_get_clipped(bare.get()));

    // The gain's state word: 0 fits every converter, anything else only one
    // with the gain on a CIC stage, within its fields.
    RcPtr none = plain(0.5);
    ASSERT_EQ(OV_OK, RateConverter_enable_cic_gain(none.get()));
    for (RateConverter* r : {none.get(), bare.get(), rc.get()})
        EXPECT_EQ(1, RateConverter_cic_gain_state_ok(r, 0));
    EXPECT_EQ(0, RateConverter_cic_gain_state_ok(none.get(), 5));
    EXPECT_EQ(0, RateConverter_cic_gain_state_ok(bare.get(), 5));
    EXPECT_EQ(0u, RateConverter_cic_gain_state(bare.get()));
    // Shift -5, 200 outputs, peak's shift 3; shift 126 in a short window at
    // its third output with an infinite peak; shift 40 in the first short
    // window after a rise.
    for (const uint32_t good : {5u | (200u << 7) | (3u << 15) | (1u << 22), 126u | (3u << 7) | (126u << 15) | (1u << 24),
                                108u | (108u << 15) | (3u << 22), 40u | (1u << 7) | (1u << 24) | (1u << 25),
                                40u | (2u << 7) | (1u << 24) | (1u << 26)}) {
        EXPECT_EQ(1, RateConverter_cic_gain_state_ok(rc.get(), good));
        RateConverter_set_cic_gain_state(rc.get(), good);
        EXPECT_EQ(good, RateConverter_cic_gain_state(rc.get()));
    }
    const uint32_t kept = RateConverter_cic_gain_state(rc.get());
    for (uint32_t bad : {127u, 127u << 15, 109u | (1u << 22), 109u << 15 | (1u << 23), 1u << 22, 1u << 23,
                         4u << 7 | (1u << 24), 1u << 25, 1u << 26, (3u << 25) | (1u << 24), 1u << 27, 1u << 31}) {
        EXPECT_EQ(0, RateConverter_cic_gain_state_ok(rc.get(), bad)) << bad;
        RateConverter_set_cic_gain_state(rc.get(), bad); // ignored
        EXPECT_EQ(kept, RateConverter_cic_gain_state(rc.get())) << bad;
    }
    // A fresh start, after reset as after creation: the least shift, a window begun.
    RateConverter_reset(rc.get());
    EXPECT_EQ(108u | (108u << 15) | (3u << 22), RateConverter_cic_gain_state(rc.get()));
}

// What the gain buys: a tone, alone, at any level from -140 dB to +100 dB of
// unit amplitude comes out at its level with the stage's precision relative
// to it (errors against the CIC's exact response below -90 dB of the tone)
// and no line at 0 Hz (the mean of those errors below -140 dB of the tone),
// where the bare stage loses a tone below about -85 dB and puts the floor of
// its 16-bit output code, a mean of half a step, at 0 Hz.
TEST(RateConverter, CicRangeGainCodesEveryLevelAlike) {
    constexpr int64_t R = 16;
    const size_t n = 64 * 1024;
    const double w = 2 * M_PI * 0.0123456;
    // The CIC's gain at the tone's frequency, from its definition.
    const double h = std::pow(std::sin(w * R / 2) / (R * std::sin(w / 2)), 4);
    // Errors of the outputs from the 17th on (past the first rise and its
    // short window) against the tone through the CIC: largest and mean, in dB
    // of the tone.
    auto errors = [&](const cvec& y, double a) {
        double worst = 0.0, mi = 0.0, mq = 0.0;
        const size_t from = 16;
        for (size_t k = from; k < y.size(); ++k) {
            // Output k sums inputs up to (k + 1) R - 1, centred 2 (R - 1) before that.
            const double ph = w * (static_cast<double>((k + 1) * R - 1) - 2.0 * (R - 1)) + 0.3;
            const double ei = y[k].re - a * h * std::cos(ph), eq = y[k].im - a * h * std::sin(ph);
            worst = std::max(worst, std::hypot(ei, eq));
            mi += ei;
            mq += eq;
        }
        const double cnt = static_cast<double>(y.size() - from);
        return std::make_pair(20 * std::log10(worst / a), 20 * std::log10(std::hypot(mi, mq) / cnt / a + 1e-300));
    };
    for (double db : {-140.0, -121.0, -100.0, -83.0, -40.0, -6.0, 0.0, 3.0, 40.0, 100.0}) {
        SCOPED_TRACE(db);
        const double a = std::pow(10.0, db / 20.0);
        cvec x(n);
        for (size_t i = 0; i < n; ++i) {
            const double ph = w * static_cast<double>(i) + 0.3;
            x[i] = {static_cast<float>(a * std::cos(ph)), static_cast<float>(a * std::sin(ph))};
        }
        RcPtr rc = plain(1.0 / R, 0);
        ASSERT_EQ(OV_OK, RateConverter_enable_cic_gain(rc.get()));
        const cvec y = run_blocks(rc.get(), x, {n});
        ASSERT_EQ(n / R, y.size());
        const auto [worst, mean] = errors(y, a);
        EXPECT_LT(worst, -90.0);
        EXPECT_LT(mean, -140.0);
        if (db == -100.0 || db == -6.0) { // the bare stage, for contrast
            RcPtr bare = plain(1.0 / R, 0);
            const auto [bw, bm] = errors(run_blocks(bare.get(), x, {n}), a);
            EXPECT_GT(db < -90.0 ? bw : bm, db < -90.0 ? -6.0 : -100.0);
        }
    }
}

// One wild sample, of any size, in noise at unit level costs the range-gain
// stage the outputs whose inputs the rise dropped or coded coarsely: from the
// tenth output after the one it reaches on, every output is the one the same
// input gives without it, within a step of the code (the windows then end
// elsewhere, and a shift may sit one lower or higher for a while). The same
// from the fourteenth when a filter ahead hands the sample on over a few
// inputs, the largest 16 times the one that rose (within the rise's
// headroom): the first short window's peak is then as high as the rise, and
// a full window at that shift coded the noise as zero for 256 outputs.
TEST(RateConverter, CicRangeGainForgetsAWildSample) {
    constexpr size_t R = 8;
    cvec x;
    ovtest::append_noise(x, 40000, 1.0f, 9);
    RcPtr clean = plain(1.0 / R, 0);
    ASSERT_EQ(OV_OK, RateConverter_enable_cic_gain(clean.get()));
    const cvec want = run_blocks(clean.get(), x, {x.size()});
    for (const bool filtered : {false, true})
    for (const float v : {30.0f, 3e4f, -1e10f, 1e20f, 1.6e38f}) {
        for (const size_t at : {size_t{12345}, size_t{20002}, size_t{30007}}) {
            if (filtered && v == 30.0f)
                continue; // its parts stay within the range
            SCOPED_TRACE(std::to_string(v) + " at " + std::to_string(at) + (filtered ? " filtered" : ""));
            cvec y = x;
            const size_t reach = filtered ? 13 : 9;
            if (filtered) {
                const float w = v / 16.0f;
                for (const auto& [k, a] : std::vector<std::pair<size_t, float>>{{0, w}, {1, 16 * w}, {2, -5 * w}, {3, 2 * w}, {5, -w}})
                    y[at + k].re = a;
            } else {
                y[at].re = v;
            }
            RcPtr rc = plain(1.0 / R, 0);
            ASSERT_EQ(OV_OK, RateConverter_enable_cic_gain(rc.get()));
            const cvec got = run_blocks(rc.get(), y, {4096});
            ASSERT_EQ(want.size(), got.size());
            size_t first = got.size();
            double worst = 0.0;
            for (size_t k = 0; k < got.size(); ++k) {
                if (first == got.size() && std::memcmp(&got[k], &want[k], sizeof got[k]) != 0)
                    first = k;
                if (k > at / R + reach)
                    worst = std::max(worst, std::hypot(double{got[k].re} - want[k].re, double{got[k].im} - want[k].im));
            }
            EXPECT_EQ(at / R, first);
            EXPECT_LT(worst, std::ldexp(1.0, -12)); // the noise's peaks sit near 4: steps of 2^-14 or 2^-15
            EXPECT_EQ(0, RateConverter_get_clipped(rc.get()));
        }
    }
}

TEST(RateConverter, PushesConcatenateToTheBlockResult) {
    const cvec x = random_cf32(9001, 4);
    // Plain plans without a final resampler run their block form in the
    // push; matched plans run the controlled terminal in both.
    std::vector<RcPtr> same_as_block;
    for (double r : {0.5, 0.25, 0.125, 1.0 / 16})
        same_as_block.push_back(plain(r));
    same_as_block.push_back(plain(0.125, 0));
    same_as_block.push_back(matched(0.125));
    same_as_block.push_back(matched(0.25, RC_PULSE_IANDD));
    same_as_block.push_back(matched(1.5));
    for (auto& rc : same_as_block) {
        SCOPED_TRACE(RateConverter_get_rate(rc.get()));
        const cvec block = run_blocks(rc.get(), x, {x.size()});
        RateConverter_reset(rc.get());
        EXPECT_TRUE(same_bits(block, run_pushes(rc.get(), x)));
    }
    // A plain plan ending in a resampler: the pushes are its controlled run.
    for (double r : {0.1, 0.3, 1.5}) {
        RcPtr rc = plain(r);
        const cvec ctrl = run_blocks(rc.get(), x, {x.size()}, true, 0.02);
        RateConverter_reset(rc.get());
        EXPECT_TRUE(same_bits(ctrl, run_pushes(rc.get(), x, 0.02))) << r;
    }
}

TEST(RateConverter, PushTapReportsTheTerminalInput) {
    RcPtr rc = matched(0.125);
    cic_t* ref = cic_at_rest(8);
    const cvec x = random_cf32(800, 5);
    ov_cf32 out[4], tap;
    int valid = 7, reached = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const uint64_t m = RateConverter_execute_ctrl_push_tap(rc.get(), out, 4, &tap, &valid, x[i], 0.0);
        ov_cf32 want;
        const int has = cic_decimate_push(ref, x[i], &want);
        ASSERT_EQ(has, valid) << i;
        if (!has) {
            ASSERT_EQ(0u, m);
            continue;
        }
        ++reached;
        ASSERT_EQ(want.re, tap.re);
        ASSERT_EQ(want.im, tap.im);
    }
    EXPECT_EQ(100, reached);
    cic_destroy(ref);
    // Room for nothing: no output and no tap.
    valid = 1;
    EXPECT_EQ(0u, RateConverter_execute_ctrl_push_tap(rc.get(), out, 0, &tap, &valid, x[0], 0.0));
    EXPECT_EQ(0, valid);

    // A plain terminal half-band reports the sample reaching it too.
    RcPtr hb = plain(0.5);
    EXPECT_EQ(0u, RateConverter_execute_ctrl_push_tap(hb.get(), out, 4, &tap, &valid, x[0], 0.0));
    EXPECT_EQ(1, valid);
    EXPECT_EQ(x[0].re, tap.re);
}

TEST(RateConverter, ConstantControlSetsTheOutputRate) {
    // Terminal rate 1 (sps 4 at the output of CIC(8)): each terminal input
    // gives 1 + c outputs over a long run.
    for (double c : {0.1, -0.25, 0.0}) {
        RcPtr rc = matched(0.125);
        const cvec x = random_cf32(80000, 6);
        const cvec y = run_pushes(rc.get(), x, c);
        const double terminal_inputs = x.size() / 8.0;
        EXPECT_NEAR((1.0 + c) * terminal_inputs, static_cast<double>(y.size()), 3.0) << c;
        RateConverter_reset(rc.get());
        const cvec yb = run_blocks(rc.get(), x, {x.size()}, true, c);
        EXPECT_TRUE(same_bits(y, yb));
    }
    // The controlled block run stops taking terminal inputs at cap.
    RcPtr rc = matched(1.0);
    const cvec x = random_cf32(1000, 7);
    cvec y(10);
    EXPECT_EQ(10u, RateConverter_execute_ctrl(rc.get(), x.data(), x.size(), y.data(), 10, 0.0));
    EXPECT_LT(resamp_get_ctrl_acc(last_resampler(rc.get())), 1.0);
}

TEST(RateConverter, MatchedBanks) {
    // Integrate-and-dump at h = 4: six taps, arm 0 holds four ones (tau 0.5
    // excluded, -0.5 included), scaled by 1/4.
    RcPtr iad = matched(1.0, RC_PULSE_IANDD, 1, 4.0, 1, 16, 0.0);
    ASSERT_TRUE(iad);
    EXPECT_EQ(16u, RateConverter_bank_shape_value(iad.get(), 0));
    EXPECT_EQ(6u, RateConverter_bank_shape_value(iad.get(), 1));
    EXPECT_EQ((std::vector<float>{0, .25f, .25f, .25f, .25f, 0}), arm_taps(iad.get(), 0));
    EXPECT_EQ(0.0, RateConverter_agc_ref_db(iad.get()));
    EXPECT_EQ(4.0, iad->bank_energy);
    EXPECT_EQ(4.0, RateConverter_get_bank_sps(iad.get()));
    EXPECT_EQ(0, RateConverter_get_narrow_pulse(iad.get()));
    EXPECT_EQ(1, RateConverter_get_narrow_pulse(matched(1.0, RC_PULSE_IANDD, 1, 2.0).get()));
    EXPECT_EQ(0, RateConverter_get_narrow_pulse(matched(1.0, RC_PULSE_RRC, 1, 2.0).get()));

    // RRC, span 4, h 4: 34 taps per arm; 40 with the compensator of a CIC
    // folded in (terminal rate 1 after CIC(8)).
    RcPtr r4 = matched(1.0, RC_PULSE_RRC, 1, 4.0, 4, 32);
    EXPECT_EQ(34u, RateConverter_bank_shape_value(r4.get(), 1));
    RcPtr r4c = matched(0.125, RC_PULSE_RRC, 1, 4.0, 4, 32);
    EXPECT_EQ(40u, RateConverter_bank_shape_value(r4c.get(), 1));
    EXPECT_EQ(4.0, RateConverter_get_bank_sps(r4c.get()));
    RcPtr r4n = matched(0.125, RC_PULSE_RRC, 0, 4.0, 4, 32);
    EXPECT_EQ(34u, RateConverter_bank_shape_value(r4n.get(), 1));
    // The compensator keeps the bank's DC sum (its taps sum to one).
    double s_plain = 0, s_comp = 0;
    for (float v : arm_taps(r4n.get(), 0))
        s_plain += v;
    for (float v : arm_taps(r4c.get(), 0))
        s_comp += v;
    EXPECT_NEAR(s_plain, s_comp, 1e-5);

    // RRC prototype against the closed form, beta 0.35 at h = 7, where the
    // grid meets both special points: arm 0 tap k sits at tau = 4 - k/7.
    RcPtr r7 = matched(1.0, RC_PULSE_RRC, 1, 7.0, 4, 8, 0.35);
    const std::vector<float> a0 = arm_taps(r7.get(), 0);
    ASSERT_EQ(static_cast<size_t>(std::ceil((8 + 1.0 / 7) * 7)) + 1, a0.size());
    double f = 0;
    for (size_t k = 0; k < a0.size(); ++k)
        f += rrc(4 - k / 7.0, 0.35) * rrc(4 - k / 7.0, 0.35);
    EXPECT_NEAR(f, r7->bank_energy, 1e-9);
    for (size_t k = 0; k < a0.size(); ++k)
        EXPECT_NEAR(rrc(4 - k / 7.0, 0.35) / f, a0[k], 2e-7) << k;
    EXPECT_NEAR(1.0956338, a0[28] * r7->bank_energy, 1e-6);            // tau = 0
    EXPECT_NEAR(0.2606035, a0[23] * r7->bank_energy, 1e-6);            // tau = 5/7 = 1/(4 beta)
    EXPECT_NEAR(10 * std::log10(f / 7.0), RateConverter_agc_ref_db(r7.get()), 1e-9);
    // Arm j is the same pulse j / (L h) symbols later.
    const std::vector<float> a3 = arm_taps(r7.get(), 3);
    for (size_t k = 0; k < a3.size(); ++k)
        EXPECT_NEAR(rrc(4 - 3.0 / 56 - k / 7.0, 0.35) / f, a3[k], 2e-7) << k;
}

TEST(RateConverter, AgcStepIsTheSharedInlineStep) {
    RcPtr rc = matched(1.0);
    RcPtr bare = matched(1.0);
    // Refusals leave the converter without (or with its old) AGC.
    EXPECT_EQ(OV_ERR_INVALID, RateConverter_enable_agc(plain(0.5).get(), 0.01, 0.1));
    for (const auto& p : {std::pair{0.0, 0.1}, std::pair{-1.0, 0.1}, std::pair{std::nan(""), 0.1},
                          std::pair{0.01, 1.5}, std::pair{0.01, 0.0}, std::pair{0.01, std::nan("")}})
        EXPECT_EQ(OV_ERR_INVALID, RateConverter_enable_agc(rc.get(), p.first, p.second));
    EXPECT_EQ(nullptr, rc->agc);
    EXPECT_EQ(0.0, RateConverter_agc_gain_db(rc.get()));
    ASSERT_EQ(OV_OK, RateConverter_enable_agc(rc.get(), 0.02, 0.5));
    agc_t* first = rc->agc;
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(uint64_t{AGC_DECIM_DEFAULT}, first->gain_update_period);
    EXPECT_EQ(RateConverter_agc_ref_db(rc.get()), first->ref_db);
    EXPECT_EQ(0.02 / 4.0, first->loop_bw);
    EXPECT_EQ(OV_ERR_INVALID, RateConverter_enable_agc(rc.get(), 0.0, 0.5));
    EXPECT_EQ(first, rc->agc);
    EXPECT_EQ(0.02, rc->agc_bn);
    ASSERT_EQ(OV_OK, RateConverter_enable_agc(rc.get(), 0.01, 0.25));
    EXPECT_EQ(0.01, rc->agc_bn);
    EXPECT_EQ(0.25, rc->agc_alpha);

    // The converter's AGC equals a stand-alone AGC stepped on the terminal
    // input, bit for bit, in output and in its loop state.
    agc_t* ref = agc_create(rc->agc_ref_db, 0.01 / 4.0, 0.25);
    ref->gain_update_period = 8;
    const cvec x = random_cf32(4000, 8);
    ov_cf32 o1[8], o2[8], tap;
    int valid;
    for (size_t i = 0; i < x.size(); ++i) {
        const ov_cf32 s = {x[i].re * 3.0f, x[i].im * 3.0f};
        const uint64_t m1 = RateConverter_execute_ctrl_push_tap(rc.get(), o1, 8, &tap, &valid, s, 0.0);
        const ov_cf32 g = agc_step(ref, s);
        const uint64_t m2 = RateConverter_execute_ctrl_push(bare.get(), o2, 8, g, 0.0);
        ASSERT_EQ(m2, m1);
        ASSERT_TRUE(valid && tap.re == g.re && tap.im == g.im) << i;
        ASSERT_EQ(0, std::memcmp(o1, o2, m1 * sizeof(ov_cf32))) << i;
    }
    EXPECT_EQ(ref->gain_db, rc->agc->gain_db);
    EXPECT_LT(rc->agc->gain_db, -3.0); // the loud input was turned down
    EXPECT_EQ(agc_get_applied_gain_db(ref), RateConverter_agc_gain_db(rc.get()));
    agc_destroy(ref);

    // Reset keeps the AGC, back at its initial loop state.
    RateConverter_reset(rc.get());
    ASSERT_NE(nullptr, rc->agc);
    EXPECT_EQ(0.0, rc->agc->gain_db);
}

TEST(RateConverter, AgcTelemetry) {
    TlmPtr tlm(ov_tlm_create(4096));
    RcPtr rc = matched(0.125);
    ASSERT_EQ(OV_OK, RateConverter_set_telemetry(rc.get(), tlm.get(), nullptr, 1));
    EXPECT_EQ(OV_ERR_INVALID, ov_tlm_probe_id(tlm.get(), "agc.gain_db")); // nothing to register yet
    ASSERT_EQ(OV_OK, RateConverter_enable_agc(rc.get(), 0.01, 0.1));
    const int gain_id = ov_tlm_probe_id(tlm.get(), "agc.gain_db");
    EXPECT_GE(gain_id, 0);
    EXPECT_GE(ov_tlm_probe_id(tlm.get(), "agc.level_db"), 0);
    const cvec x = random_cf32(8000, 9);
    run_blocks(rc.get(), x, {x.size()});
    EXPECT_EQ(125u, ov_tlm_emitted(tlm.get(), gain_id)); // 1000 terminal inputs, one update per 8

    // A refused registration keeps the previous binding, here and in the AGC.
    TlmPtr full(ov_tlm_create(1024));
    for (int i = 0; i < 64; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "p%d", i);
        ASSERT_GE(ov_tlm_probe(full.get(), name, 1), 0);
    }
    EXPECT_EQ(OV_ERR_INVALID, RateConverter_set_telemetry(rc.get(), full.get(), "rx", 2));
    EXPECT_EQ(tlm.get(), rc->tlm);
    EXPECT_STREQ("agc", rc->tlm_prefix);
    EXPECT_EQ(1, rc->tlm_decim);
    EXPECT_EQ(tlm.get(), rc->agc->tlm);

    // A long prefix is cut to 31 characters; the binding carries over to
    // an AGC made later.
    const std::string longp(40, 'q');
    ASSERT_EQ(OV_OK, RateConverter_set_telemetry(rc.get(), tlm.get(), longp.c_str(), 1));
    EXPECT_EQ(std::string(31, 'q'), rc->tlm_prefix);
    ASSERT_EQ(OV_OK, RateConverter_enable_agc(rc.get(), 0.02, 0.1));
    EXPECT_EQ(tlm.get(), rc->agc->tlm);
    // Detaching forgets the context and detaches the AGC.
    EXPECT_EQ(OV_OK, RateConverter_set_telemetry(rc.get(), nullptr, nullptr, 0));
    EXPECT_EQ(nullptr, rc->tlm);
    EXPECT_EQ(nullptr, rc->agc->tlm);
}

TEST(RateConverter, SetRateReplansAndRemakesTheAgc) {
    RcPtr rc = plain(0.5);
    RateConverter_set_rate(rc.get(), 0.125);
    EXPECT_EQ((std::vector<std::string>{"CIC(8)+FIR"}), labels(rc.get()));
    EXPECT_EQ(0.125, RateConverter_get_rate(rc.get()));
    // The replanned converter runs like a fresh one.
    const cvec x = random_cf32(5000, 10);
    RcPtr fresh = plain(0.125);
    EXPECT_TRUE(same_bits(run_blocks(fresh.get(), x, {x.size()}), run_blocks(rc.get(), x, {x.size()})));

    TlmPtr tlm(ov_tlm_create(1024));
    RcPtr m = matched(0.125);
    ASSERT_EQ(OV_OK, RateConverter_set_telemetry(m.get(), tlm.get(), "rx", 1));
    ASSERT_EQ(OV_OK, RateConverter_enable_agc(m.get(), 0.02, 0.5));
    RateConverter_set_rate(m.get(), 0.1);
    EXPECT_EQ((std::vector<std::string>{"CIC(8)", "Resampler(0.8,rrc)"}), labels(m.get()));
    ASSERT_NE(nullptr, m->agc);
    EXPECT_EQ(5.0, RateConverter_get_bank_sps(m.get()));
    EXPECT_EQ(m->agc_ref_db, m->agc->ref_db);
    EXPECT_EQ(0.02 / 5.0, m->agc->loop_bw);
    EXPECT_EQ(uint64_t{8}, m->agc->gain_update_period);
    EXPECT_EQ(tlm.get(), m->agc->tlm);
}

TEST(RateConverter, BlobContinuesMidStream) {
    const cvec x = random_cf32(20000, 11);
    struct Make {
        RcPtr (*make)();
        uint64_t size; // 0: not checked
    };
    const Make makes[] = {
        {[] { return plain(0.125); }, 16 + 149 + 64},
        {[] { return plain(0.25); }, 16 + 2 * 1068},
        {[] { return plain(0.1); }, 0},
        {[] { return plain(1.5); }, 0},
        {[] { return matched(0.5, RC_PULSE_IANDD); }, 0},
        {[] {
             RcPtr rc = matched(0.125);
             EXPECT_EQ(OV_OK, RateConverter_enable_agc(rc.get(), 0.05, 0.3));
             return rc;
         },
         0},
    };
    for (const Make& mk : makes) {
        RcPtr a = mk.make(), b = mk.make();
        SCOPED_TRACE(RateConverter_get_rate(a.get()));
        if (mk.size) {
            EXPECT_EQ(mk.size, RateConverter_state_bytes(a.get()));
        }
        const cvec head(x.begin(), x.begin() + 7777), tail(x.begin() + 7777, x.end());
        run_blocks(a.get(), head, {head.size()});
        const std::vector<uint8_t> blob = blob_of(a.get());
        EXPECT_EQ(0, std::memcmp(blob.data(), "RCVT", 4));
        ASSERT_EQ(OV_OK, RateConverter_set_state(b.get(), blob.data()));
        EXPECT_EQ(blob, blob_of(b.get()));
        EXPECT_TRUE(same_bits(run_blocks(a.get(), tail, {tail.size()}), run_blocks(b.get(), tail, {999})));
    }
    // The AGC's blob is part of it: a converter without an AGC refuses.
    RcPtr with = matched(0.125), without = matched(0.125);
    ASSERT_EQ(OV_OK, RateConverter_enable_agc(with.get(), 0.05, 0.3));
    EXPECT_EQ(RateConverter_state_bytes(without.get()) + 120, RateConverter_state_bytes(with.get()));
    EXPECT_EQ(OV_ERR_INVALID, RateConverter_set_state(without.get(), blob_of(with.get()).data()));
}

TEST(RateConverter, HostileBlobsChangeNothing) {
    const cvec x = random_cf32(3001, 12);
    RcPtr rc = matched(0.1); // CIC(8) (phase 1 after 3001 inputs), resampler
    ASSERT_EQ(OV_OK, RateConverter_enable_agc(rc.get(), 0.05, 0.3));
    run_blocks(rc.get(), x, {x.size()});
    const std::vector<uint8_t> before = blob_of(rc.get());
    RcPtr other = matched(0.1);
    ASSERT_EQ(OV_OK, RateConverter_enable_agc(other.get(), 0.05, 0.3));
    const std::vector<uint8_t> good = blob_of(other.get()); // a fresh state: differs from rc's
    ASSERT_NE(good, before);

    const size_t cic = 16, rsmp = cic + 149, agc = rsmp + resamp_state_bytes(last_resampler(rc.get()));
    ASSERT_EQ(agc + 120, good.size());
    auto refused = [&](std::vector<uint8_t> bad, const char* what) {
        EXPECT_EQ(OV_ERR_INVALID, RateConverter_set_state(rc.get(), bad.data())) << what;
        EXPECT_EQ(before, blob_of(rc.get())) << what;
    };
    auto patch = [&](size_t off, const void* v, size_t n) {
        std::vector<uint8_t> b = good;
        std::memcpy(b.data() + off, v, n);
        return b;
    };
    const uint32_t eight = 8, big = 0xFFFFFFFFu;
    const uint64_t far = uint64_t{1} << 40;
    refused(patch(0, "RCVX", 4), "outer tag");
    refused(patch(cic, "CICX", 4), "CIC tag");
    refused(patch(cic + 4, "\x01\x00", 2), "CIC version");
    refused(patch(cic + 144, &eight, 4), "CIC phase = R");
    refused(patch(cic + 144, &big, 4), "CIC phase huge");
    refused(patch(rsmp, "RSMQ", 4), "resampler tag");
    refused(patch(rsmp + 20, &far, 8), "resampler ring position");
    refused(patch(agc, "AGCX", 4), "AGC tag");
    refused(patch(agc + 8, &big, 4), "AGC size");
    EXPECT_EQ(OV_ERR_INVALID, RateConverter_set_state(rc.get(), nullptr));
    EXPECT_EQ(OV_OK, RateConverter_set_state(rc.get(), good.data()));
    EXPECT_EQ(good, blob_of(rc.get()));

    // Plain 1/8 and 1/16 converters have blobs of one size: the phase
    // decides, as the CIC itself would.
    RcPtr c8 = plain(0.125, 0), c16 = plain(1.0 / 16, 0);
    ASSERT_EQ(RateConverter_state_bytes(c8.get()), RateConverter_state_bytes(c16.get()));
    cvec y(4);
    RateConverter_execute(c16.get(), x.data(), 5, y.data(), 4);
    EXPECT_EQ(OV_OK, RateConverter_set_state(c8.get(), blob_of(c16.get()).data()));
    RateConverter_execute(c16.get(), x.data(), 5, y.data(), 4); // phase 10
    EXPECT_EQ(OV_ERR_INVALID, RateConverter_set_state(c8.get(), blob_of(c16.get()).data()));
}

#ifdef OV_TEST_COUNT_ALLOCS
TEST(RateConverter, BlockRunsAndPushesDoNotAllocate) {
    const cvec x = random_cf32(50000, 13);
    cvec y(200000);
    const long at_start = g_allocs.load();
    std::vector<RcPtr> rcs;
    for (double r : {0.5, 0.25, 0.125, 0.1, 1.0 / 4096, 0.3, 2.0})
        rcs.push_back(plain(r));
    rcs.push_back(matched(0.125));
    ASSERT_EQ(OV_OK, RateConverter_enable_agc(rcs.back().get(), 0.05, 0.3));
    rcs.push_back(matched(1.0 / 16));
    ASSERT_EQ(OV_OK, RateConverter_enable_cic_gain(rcs.back().get()));
    for (double r : {0.125, 0.1, 1.0 / 16, 1.0 / 200, 1.0 / 20000})
        rcs.push_back(RcPtr(RateConverter_create_analysis(1, r)));
    ASSERT_GT(g_allocs.load(), at_start); // the counter sees the creations
    for (auto& rc : rcs) {
        const long before = g_allocs.load();
        RateConverter_execute(rc.get(), x.data(), x.size(), y.data(), y.size());
        RateConverter_execute_ctrl(rc.get(), x.data(), x.size(), y.data(), y.size(), 0.001);
        for (size_t i = 0; i < 100; ++i)
            RateConverter_execute_ctrl_push(rc.get(), y.data(), 8, x[i], 0.0);
        EXPECT_EQ(before, g_allocs.load()) << RateConverter_get_rate(rc.get());
    }
}
#endif

#ifdef OV_TEST_COUNT_ALLOCS
TEST(RateConverter, CreationUnderAllocationFailureLeaksNothing) {
    // Fail the first, second, ... allocation of each creation until it
    // succeeds: every failure is a null with nothing left allocated.
    struct Maker {
        const char* what;
        void* (*make)();
        void (*destroy)(void*);
    };
    const Maker makers[] = {
        {"hbdecim", [] { return static_cast<void*>(hbdecim_create(19, OV_HB_FIR)); },
         [](void* p) { hbdecim_destroy(static_cast<hbdecim_t*>(p)); }},
        {"hbdecim_r2c", [] { return static_cast<void*>(hbdecim_r2c_create(19, s_hb_fir)); },
         [](void* p) { hbdecim_r2c_destroy(static_cast<hbdecim_r2c_t*>(p)); }},
        {"cic", [] { return static_cast<void*>(cic_create(8)); }, [](void* p) { cic_destroy(static_cast<cic_t*>(p)); }},
        {"plain 1/4096", [] { return static_cast<void*>(RateConverter_create(1, 1.0 / 4096)); },
         [](void* p) { RateConverter_destroy(static_cast<RateConverter*>(p)); }},
        {"plain 0.25", [] { return static_cast<void*>(RateConverter_create(1, 0.25)); },
         [](void* p) { RateConverter_destroy(static_cast<RateConverter*>(p)); }},
        {"matched 1/10", [] {
             return static_cast<void*>(RateConverter_create_matched(1, RC_PULSE_RRC, 4, 32, 0.1, 0.35, 4.0));
         },
         [](void* p) { RateConverter_destroy(static_cast<RateConverter*>(p)); }},
        {"analysis 1/200", [] { return static_cast<void*>(RateConverter_create_analysis(1, 1.0 / 200)); },
         [](void* p) { RateConverter_destroy(static_cast<RateConverter*>(p)); }},
    };
    for (const Maker& m : makers) {
        SCOPED_TRACE(m.what);
        bool made = false;
        for (long k = 1; k < 40 && !made; ++k) {
            const long live = g_live.load();
            g_fail_in = k;
            void* p = m.make();
            g_fail_in = 0;
            // (A core may get by without an optional buffer: the resampler's
            // tap-major copy of a small bank.)
            if (p) {
                m.destroy(p);
                made = true;
            }
            EXPECT_EQ(live, g_live.load()) << k;
        }
        EXPECT_TRUE(made);
    }

    // A failing enable_agc keeps the AGC in place; a failing rebuild leaves
    // no stages and nothing leaked, and a later set_rate recovers.
    RcPtr rc = matched(0.125);
    ASSERT_EQ(OV_OK, RateConverter_enable_agc(rc.get(), 0.05, 0.3));
    agc_t* kept = rc->agc;
    g_fail_in = 1;
    EXPECT_EQ(OV_ERR_INVALID, RateConverter_enable_agc(rc.get(), 0.01, 0.1));
    g_fail_in = 0;
    EXPECT_EQ(kept, rc->agc);
    EXPECT_EQ(0.05, rc->agc_bn);
    const long live = g_live.load();
    g_fail_in = 2;
    RateConverter_set_rate(rc.get(), 0.1);
    g_fail_in = 0;
    EXPECT_EQ(0, RateConverter_num_stages(rc.get()));
    EXPECT_EQ(nullptr, rc->agc);
    EXPECT_LE(g_live.load(), live);
    cvec y(8);
    const cvec x = random_cf32(64, 1);
    EXPECT_EQ(0u, RateConverter_execute(rc.get(), x.data(), x.size(), y.data(), y.size()));
    EXPECT_EQ(OV_ERR_INVALID, RateConverter_enable_agc(rc.get(), 0.05, 0.3));
    RateConverter_set_rate(rc.get(), 0.1);
    EXPECT_EQ(2, RateConverter_num_stages(rc.get()));
    EXPECT_EQ(OV_OK, RateConverter_enable_agc(rc.get(), 0.05, 0.3));
}
#endif

// Reset versus a fresh converter over plans with every stage kind: half-bands, a compensated CIC
// (clipping in the warm-up), the resampler on its plain and controlled phases and its push, a
// matched bank with its AGC, an integrate-and-dump bank.
TEST(RateConverter, ResetRunsLikeAFreshObject) {
    const cvec x = random_cf32(5000, 81), warm_in = random_cf32(3001, 82);
    struct Case {
        const char* what;
        RateConverter* (*make)();
        bool agc;
    } cases[] = {
        {"half-bands", [] { return RateConverter_create(0, 0.25); }, false},
        {"compensated CIC and resampler", [] { return RateConverter_create(1, 1.0 / 40); }, false},
        {"CIC without compensation", [] { return RateConverter_create(0, 1.0 / 64); }, false},
        {"resampler up", [] { return RateConverter_create(0, 1.7); }, false},
        {"matched RRC with AGC", [] { return RateConverter_create_matched(1, RC_PULSE_RRC, 4, 32, 0.125, 0.35, 4.0); },
         true},
        {"matched I&D", [] { return RateConverter_create_matched(1, RC_PULSE_IANDD, 1, 32, 0.3, 0.0, 2.0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ovtest::check_reset_like_fresh(
            [&] {
                auto rc = ovtest::own(c.make(), RateConverter_destroy);
                if (rc && c.agc) {
                    EXPECT_EQ(RateConverter_enable_agc(rc.get(), 0.01, 0.01), OV_OK);
                }
                return rc;
            },
            [&](RateConverter* rc) {
                cvec in = warm_in, y(8192);
                for (size_t i = 0; i < in.size(); i += 97)
                    in[i] = {2.5f, -3.0f}; // beyond the CIC's input range
                RateConverter_execute(rc, in.data(), 1001, y.data(), y.size());
                RateConverter_execute_ctrl(rc, in.data() + 1001, 1500, y.data(), y.size(), 0.01);
                for (size_t i = 2501; i < in.size(); ++i)
                    RateConverter_execute_ctrl_push(rc, y.data(), y.size(), in[i], -0.02);
            },
            RateConverter_reset,
            [&](RateConverter* rc) {
                std::vector<uint8_t> rec;
                const int clipped0 = RateConverter_get_clipped(rc);
                ovtest::put_bytes(rec, &clipped0);
                cvec y(16384);
                size_t n = RateConverter_execute(rc, x.data(), 2000, y.data(), y.size());
                ovtest::put_bytes(rec, y.data(), n);
                n = RateConverter_execute_ctrl(rc, x.data() + 2000, 2000, y.data(), y.size(), 0.0);
                ovtest::put_bytes(rec, y.data(), n);
                for (size_t i = 4000; i < x.size(); ++i) {
                    n = RateConverter_execute_ctrl_push(rc, y.data(), y.size(), x[i], 0.0);
                    ovtest::put_bytes(rec, y.data(), n);
                }
                const double g = RateConverter_agc_gain_db(rc);
                ovtest::put_bytes(rec, &g);
                const auto blob = ovtest::state_of(rc, RateConverter_state_bytes, RateConverter_get_state);
                rec.insert(rec.end(), blob.begin(), blob.end());
                return rec;
            });
    }
}
