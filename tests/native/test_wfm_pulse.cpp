// Pulse shaping and spreading: RRC taps against an independent evaluation of
// the textbook response (and liquid-dsp's when the Debian library is present),
// the matched-filter Nyquist property, the polyphase split, DSSS spreading and
// the continuous-DSSS chip stream.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "wfm/wfm_pulse.h"

namespace {

// Textbook RRC response in long double. The removable singularities are not
// taken from closed-form limits but approached numerically from both sides,
// so this shares no special-case constants with the code under test.
long double rrc_ref_raw(long double t, long double beta) {
    const long double pi = 3.14159265358979323846264338327950288L;
    auto general = [&](long double x) {
        return (std::sin(pi * x * (1 - beta)) + 4 * beta * x * std::cos(pi * x * (1 + beta))) /
               (pi * x * (1 - 16 * beta * beta * x * x));
    };
    const long double eps = 1e-7L;
    const bool singular = beta > 0 && std::fabs(std::fabs(t) - 0.25L / beta) < 1e-9L;
    if (std::fabs(t) < 1e-12L || singular)
        return (general(t - eps) + general(t + eps)) / 2;
    return general(t);
}

struct RrcRef {
    std::vector<double> taps; // unit energy
    double factor;            // 1/sqrt of the raw energy
};

RrcRef rrc_ref(int sps, int span, double beta) {
    const int n = 2 * sps * span + 1;
    std::vector<long double> raw(n);
    long double e = 0;
    for (int i = 0; i < n; ++i) {
        raw[i] = rrc_ref_raw(static_cast<long double>(i - sps * span) / sps, beta);
        e += raw[i] * raw[i];
    }
    RrcRef r;
    r.factor = static_cast<double>(1 / std::sqrt(e));
    for (long double v : raw)
        r.taps.push_back(static_cast<double>(v * r.factor));
    return r;
}

struct RrcCase {
    int sps, span;
    double beta;
};

// (4, 4, 0.25) and (4, 4, 0.2) hit t = +-1/(4 beta) exactly on a tap.
const RrcCase kRrcCases[] = {
    {4, 4, 0.25}, {8, 4, 0.35}, {5, 3, 0.5}, {2, 6, 1.0}, {3, 2, 0.0}, {4, 4, 0.2}, {1, 8, 0.3},
};

} // namespace

TEST(RrcTaps, MatchIndependentResponseWithUnitEnergy) {
    for (const auto& c : kRrcCases) {
        SCOPED_TRACE(::testing::Message() << "sps " << c.sps << " span " << c.span << " beta " << c.beta);
        const int n = 2 * c.sps * c.span + 1;
        std::vector<float> h(n + 1, 7.0f); // one sentinel past the end
        const double factor = wfm_rrc_taps(c.sps, c.span, h.data(), c.beta);
        const RrcRef ref = rrc_ref(c.sps, c.span, c.beta);
        EXPECT_NEAR(factor, ref.factor, 1e-9 * ref.factor);
        double energy = 0;
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(std::isfinite(h[i])) << i;
            EXPECT_NEAR(h[i], ref.taps[i], 2e-7) << i;
            EXPECT_LE(std::fabs(h[i]), h[c.sps * c.span]) << "centre tap is the largest";
            energy += double(h[i]) * h[i];
        }
        EXPECT_NEAR(energy, 1.0, 1e-6);
        EXPECT_EQ(h[n], 7.0f);
    }
}

TEST(RrcTaps, SingularPointOfTheQuarterRollOff) {
    // sps 4, beta 0.25: taps 12 and 20 sit at t = -1 and +1, where the general
    // formula divides 0 by 0.
    float h[33];
    wfm_rrc_taps(4, 4, h, 0.25);
    EXPECT_NEAR(h[12], -0.0321255, 2e-7);
    EXPECT_EQ(h[12], h[20]);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(h[i], h[32 - i]) << "symmetric";
}

TEST(RrcTaps, AgreesWithLiquidDsp) {
    void* lib = dlopen("libliquid.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        lib = dlopen("libliquid.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        GTEST_SKIP() << "liquid-dsp is not installed";
    using rrcos_fn = int (*)(unsigned, unsigned, float, float, float*);
    auto rrcos = reinterpret_cast<rrcos_fn>(dlsym(lib, "liquid_firdes_rrcos"));
    ASSERT_NE(rrcos, nullptr);
    for (const auto& c : kRrcCases) {
        if (c.beta <= 0.0)
            continue; // liquid refuses a zero roll-off
        SCOPED_TRACE(::testing::Message() << "sps " << c.sps << " span " << c.span << " beta " << c.beta);
        const int n = 2 * c.sps * c.span + 1;
        std::vector<float> ours(n), theirs(n);
        wfm_rrc_taps(c.sps, c.span, ours.data(), c.beta);
        rrcos(c.sps, c.span, float(c.beta), 0.0f, theirs.data());
        double e = 0;
        for (float v : theirs)
            e += double(v) * v;
        for (int i = 0; i < n; ++i)
            EXPECT_NEAR(ours[i], theirs[i] / std::sqrt(e), 2e-5) << i; // liquid works in float
    }
    dlclose(lib);
}

TEST(RrcTaps, MatchedPairIsNearlyNyquist) {
    // RRC convolved with itself is a raised cosine: 1 at its centre and close
    // to 0 at every other symbol instant (truncation leaves a small residue).
    const struct { int sps, span; double beta, tol; } cases[] = {
        {4, 4, 0.25, 0.005}, {8, 8, 0.35, 0.005}, {5, 6, 0.5, 0.001},
    };
    for (const auto& c : cases) {
        const int n = 2 * c.sps * c.span + 1;
        std::vector<float> h(n);
        wfm_rrc_taps(c.sps, c.span, h.data(), c.beta);
        std::vector<double> rc(2 * n - 1, 0.0);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                rc[i + j] += double(h[i]) * h[j];
        const int centre = n - 1;
        EXPECT_NEAR(rc[centre], 1.0, 1e-6);
        for (int k = c.sps; centre + k < int(rc.size()); k += c.sps) {
            EXPECT_NEAR(rc[centre + k], 0.0, c.tol) << "sps " << c.sps << " lag " << k;
            EXPECT_NEAR(rc[centre - k], rc[centre + k], 1e-7);
        }
    }
}

TEST(RrcTaps, RefusedGeometryWritesNothing) {
    const struct { int sps, span; } cases[] = {{0, 4}, {-1, 4}, {4, -1}};
    for (const auto& c : cases) {
        float h[4] = {5, 5, 5, 5};
        EXPECT_EQ(wfm_rrc_taps(c.sps, c.span, h, 0.25), 0.0);
        wfm_rrc_polyphase_bank(c.sps, c.span, h, 0.25);
        for (float v : h)
            EXPECT_EQ(v, 5.0f) << c.sps << " " << c.span;
    }
    EXPECT_EQ(wfm_rrc_taps(4, 4, nullptr, 0.25), 0.0);
    // Span 0 is a single centre tap of unit energy.
    float one = 0;
    EXPECT_EQ(wfm_rrc_taps(3, 0, &one, 0.5), 1.0 / (1.0 + 0.5 * 0.27323954473516276));
    EXPECT_EQ(one, 1.0f);
}

TEST(PolyphaseBank, SplitsArmMajorAndZeroPadsTheEnds) {
    const float taps[9] = {10, 11, 12, 13, 14, 15, 16, 17, 18};
    float out[13];
    std::fill(std::begin(out), std::end(out), -1.0f);
    wfm_polyphase_bank(taps, 9, 4, 3, out);
    const float want[12] = {10, 14, 18, 11, 15, 0, 12, 16, 0, 13, 17, 0};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(out[i], want[i]) << i;
    EXPECT_EQ(out[12], -1.0f);

    wfm_polyphase_bank(taps, 9, 4, 0, out); // nothing to write
    wfm_polyphase_bank(taps, 9, 0, 3, out);
    EXPECT_EQ(out[0], 10.0f);
}

TEST(PolyphaseBank, RrcBankIsTheScaledTapsSplit) {
    // Power-of-two and other sps; the last arms of sps 3 and 5 are padded.
    const RrcCase cases[] = {{4, 4, 0.25}, {3, 2, 0.5}, {5, 3, 0.35}, {1, 4, 0.3}, {8, 6, 0.2}};
    for (const auto& c : cases) {
        const int n = 2 * c.sps * c.span + 1;
        const int per_arm = 2 * c.span + 1;
        std::vector<float> taps(n);
        wfm_rrc_taps(c.sps, c.span, taps.data(), c.beta);
        const float g = float(std::sqrt(double(c.sps)));
        for (float& v : taps)
            v = v * g;
        std::vector<float> want(c.sps * per_arm);
        wfm_polyphase_bank(taps.data(), n, c.sps, per_arm, want.data());
        std::vector<float> got(c.sps * per_arm + 1, 9.0f);
        wfm_rrc_polyphase_bank(c.sps, c.span, got.data(), c.beta);
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(got[i], want[i]) << "sps " << c.sps << " index " << i;
        EXPECT_EQ(got.back(), 9.0f);
    }
}

TEST(DsssSpread, ChipsFlipTheSymbol) {
    const ov_cf32 syms[2] = {{1, 1}, {0.5f, -2}};
    const uint8_t chips[3] = {0, 1, 3}; // only the low bit counts: 3 acts as 1
    ov_cf32 out[7];
    for (auto& o : out)
        o = {9, 9};
    wfm_dsss_spread(syms, 2, chips, 3, out);
    const ov_cf32 want[6] = {{1, 1}, {-1, -1}, {-1, -1}, {0.5f, -2}, {-0.5f, 2}, {-0.5f, 2}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i].re, want[i].re) << i;
        EXPECT_EQ(out[i].im, want[i].im) << i;
    }
    EXPECT_EQ(out[6].re, 9.0f);

    const uint8_t two[2] = {2, 2}; // low bit 0: not flipped
    wfm_dsss_spread(syms, 1, two, 2, out);
    EXPECT_EQ(out[1].re, 1.0f);
    out[0] = {9, 9};
    wfm_dsss_spread(syms, 0, chips, 3, out);
    wfm_dsss_spread(syms, 2, chips, 0, out);
    EXPECT_EQ(out[0].re, 9.0f);
}

TEST(ContDsss, DataIndexIsTruncatedProductWithTheReciprocal) {
    const uint8_t code[3] = {0, 1, 1};
    const uint8_t data[2] = {0, 1};
    uint8_t out[11];
    ASSERT_EQ(wfm_cont_dsss_chips(code, 3, data, 2, 10, out, 2.5), 10u);
    // data bit for chip i is data[floor(i/2.5) mod 2]: 0 0 0 1 1 0 0 0 1 1
    const uint8_t want[10] = {0, 1, 1, 1, 0, 1, 0, 1, 0, 1};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(out[i], want[i]) << i;

    // The index is i * (1/cps), not i / cps: with cps 49, chip 49 still
    // reads data bit 0 because 49 * (1/49) is just below 1.
    std::vector<uint8_t> c1(1, 0), big(100);
    ASSERT_EQ(wfm_cont_dsss_chips(c1.data(), 1, data, 2, 100, big.data(), 49.0), 100u);
    EXPECT_EQ(big[49], 0);
    EXPECT_EQ(big[50], 1);

    // A vanishing cps saturates the index instead of overflowing it.
    EXPECT_EQ(wfm_cont_dsss_chips(code, 3, data, 2, 4, out, 1e-300), 4u);
    EXPECT_EQ(out[0], 0); // chip 0 always reads data[0]
}

TEST(ContDsss, RefusalsWriteNothing) {
    const uint8_t code[2] = {1, 0}, data[2] = {1, 1};
    const struct { const uint8_t* code; uint64_t code_len; const uint8_t* data; uint64_t data_len; uint64_t n; double cps; } cases[] = {
        {nullptr, 2, data, 2, 4, 2.0}, {code, 0, data, 2, 4, 2.0}, {code, 2, nullptr, 2, 4, 2.0},
        {code, 2, data, 0, 4, 2.0},    {code, 2, data, 2, 0, 2.0}, {code, 2, data, 2, 4, 0.0},
        {code, 2, data, 2, 4, -1.0},   {code, 2, data, 2, 4, std::nan("")},
    };
    for (const auto& c : cases) {
        uint8_t out[4] = {7, 7, 7, 7};
        EXPECT_EQ(wfm_cont_dsss_chips(c.code, c.code_len, c.data, c.data_len, c.n, out, c.cps), 0u);
        for (uint8_t v : out)
            EXPECT_EQ(v, 7);
    }
}
