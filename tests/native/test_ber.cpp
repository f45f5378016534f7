// BER and frame meters and the error-rate helpers: theory values against SciPy,
// the confidence interval against gamma quantiles, the alignment search on
// synthetic M-PSK streams (lags, rotations, slips, hostile geometry), scoring
// rules and the counter blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "ber/ber_meter_core.h"
#include "ber/ber_theory.h"
#include "ber/frame_meter_core.h"
#include "ov/ov_status.h"
#include "test_util.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

ov_cf32 point(int m, int k, double theta = 0.0, double amp = 1.0) {
    const double a = ovtest::psk_angle(k, m) + theta;
    return {static_cast<float>(amp * std::cos(a)), static_cast<float>(amp * std::sin(a))};
}

// rx[i] = truth[i + lag] rotated by theta, plus complex Gaussian noise of total
// variance 2 sigma^2; indices without truth carry noise only.
std::vector<ov_cf32> stream(const std::vector<uint8_t>& truth, int m, int lag, double theta, double sigma,
                            uint32_t seed, size_t n = 0) {
    if (!n)
        n = truth.size();
    std::mt19937 g(seed);
    std::normal_distribution<double> d(0.0, sigma);
    std::vector<ov_cf32> rx(n);
    for (size_t i = 0; i < n; ++i) {
        const long u = static_cast<long>(i) + lag;
        ov_cf32 s{0.0f, 0.0f};
        if (u >= 0 && u < static_cast<long>(truth.size()))
            s = point(m, truth[u], theta);
        if (sigma > 0) {
            s.re += static_cast<float>(d(g));
            s.im += static_cast<float>(d(g));
        }
        rx[i] = s;
    }
    return rx;
}

struct Meter {
    ber_meter_t* b;
    explicit Meter(int m, uint64_t target = 0, double conf = 0.0) : b(ber_meter_create(m, target, conf)) {}
    ~Meter() { ber_meter_destroy(b); }
};

void expect_failed(const ber_align_t& a) {
    EXPECT_EQ(a.ok, 0);
    EXPECT_EQ(a.lag, 0);
    EXPECT_EQ(a.phase, 0.0);
    EXPECT_EQ(a.stat, 0.0);
    EXPECT_EQ(a.threshold, kInf);
    EXPECT_EQ(a.margin_db, -kInf);
    EXPECT_EQ(a.runner_db, 0.0);
    EXPECT_EQ(a.occurrences, 0u);
    EXPECT_EQ(a.slips, 0u);
    EXPECT_EQ(a.saturated, 0);
}

} // namespace

// ---- theory ----------------------------------------------------------------------------------

TEST(BerTheory, CurvesAgainstScipy) {
    EXPECT_NEAR(ber_qfunc(1.5), 0.06680720126885807, 1e-16);
    EXPECT_NEAR(ber_qfunc(-0.3), 0.6179114221889526, 1e-15);
    EXPECT_NEAR(ber_theory_ser(4, 1.0), 0.31731050786291415, 1e-15); // the union bound, not 0.29214
    EXPECT_EQ(ber_theory_ser(2, 0.0), 0.5);
    EXPECT_EQ(ber_theory_ser(8, 0.0), 0.875);
    EXPECT_EQ(ber_theory_ser(4, 3.0), 2 * ber_qfunc(std::sqrt(3.0)));
    EXPECT_EQ(ber_theory_ber(4, 3.0), ber_qfunc(std::sqrt(3.0)));
    EXPECT_EQ(ber_theory_ber(8, 3.0), ber_theory_ser(8, 3.0) / 3);
    EXPECT_NEAR(ber_theory_ser(4, 10.0), 1.565e-3, 1e-6);
    EXPECT_NEAR(ber_theory_ber(4, 10.0), 7.83e-4, 1e-6);
}

TEST(BerTheory, InverseOfTheSerCurve) {
    struct Case {
        int m;
        double ser, db;
    } cases[] = {{2, 1e-5, 9.5879}, {4, 1e-5, 12.9029}, {8, 1e-5, 18.2358}, {2, 1e-3, 6.7895}};
    for (const auto& c : cases) {
        const double db = ber_esn0_db_for_ser(c.m, c.ser);
        EXPECT_NEAR(db, c.db, 5e-5) << c.m;
        EXPECT_NEAR(ber_theory_ser(c.m, std::pow(10, db / 10)) / c.ser, 1.0, 1e-12);
    }
    for (double ser : {0.0, -1.0, kNaN, 0.9})
        EXPECT_EQ(ber_esn0_db_for_ser(4, ser), -10.0) << ser;
    // The far tail still inverts: Q underflows only beyond the 40 dB end.
    EXPECT_NEAR(ber_theory_ser(2, std::pow(10, ber_esn0_db_for_ser(2, 1e-300) / 10)) / 1e-300, 1.0, 1e-9);
}

TEST(BerTheory, EvmFloorAndMeasurement) {
    EXPECT_NEAR(ber_evm_scatter_floor_db(2), -1.3861, 1e-4);
    EXPECT_NEAR(ber_evm_scatter_floor_db(4), -7.0035, 1e-4);
    EXPECT_NEAR(ber_evm_scatter_floor_db(8), -12.9235, 1e-4);
    EXPECT_EQ(ber_evm_scatter_floor_db(1), ber_evm_scatter_floor_db(2));

    const auto truth = ovtest::random_symbols<uint8_t>(20, 4, 1);
    auto rx = stream(truth, 4, 0, 0.7, 0.0, 0);
    for (auto& z : rx)
        z = {3.5f * z.re, 3.5f * z.im};
    EXPECT_LT(ber_evm_db(rx.data(), 20, 0, 20, 4), -100.0);
    EXPECT_EQ(ber_evm_db(rx.data(), 20, 0, 19, 4), 0.0);
    EXPECT_EQ(ber_evm_db(rx.data(), 20, 5, 3, 4), 0.0);
    EXPECT_EQ(ber_evm_db(nullptr, 20, 0, 20, 4), 0.0);
    std::vector<ov_cf32> zeros(40, ov_cf32{0, 0});
    EXPECT_EQ(ber_evm_db(zeros.data(), 40, 0, 40, 4), 0.0);
    // Noisy QPSK reads near -10 log10(Es/N0) for a high Es/N0.
    const auto t2 = ovtest::random_symbols<uint8_t>(20000, 4, 2);
    const auto noisy = stream(t2, 4, 0, 0.3, std::sqrt(0.5 * 0.01), 3);
    EXPECT_NEAR(ber_evm_db(noisy.data(), noisy.size(), 0, ~0ull, 4), -20.0, 0.2);
}

// A NaN or infinite sample in the window makes the EVM NaN, never the -120 dB of a perfect
// constellation (which only an error of exactly 0 reads); outside the window it changes
// nothing. 8-PSK samples near the float32 limit, whose eighth powers overflow, read what the
// same samples read at unit scale.
TEST(BerTheory, EvmOfNonFiniteAndHugeSamples) {
    // 6000 symbols: at 2^127 their eighth powers add up past the largest double.
    const auto truth = ovtest::random_symbols<uint8_t>(6000, 8, 7);
    const auto rx = stream(truth, 8, 0, 0.2, 0.03, 8);
    const double clean = ber_evm_db(rx.data(), rx.size(), 0, rx.size(), 8);
    ASSERT_TRUE(clean < -20.0 && clean > -40.0) << clean;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (ov_cf32 bad : {ov_cf32{nan, 0.0f}, ov_cf32{0.5f, nan}, ov_cf32{inf, 0.0f}, ov_cf32{-inf, inf},
                        ov_cf32{0.0f, -inf}}) {
        for (size_t at : {size_t{0}, size_t{517}, size_t{5999}}) {
            auto r = rx;
            r[at] = bad;
            EXPECT_TRUE(std::isnan(ber_evm_db(r.data(), r.size(), 0, r.size(), 8))) << at;
            // Left out of the window, it is not read.
            const uint64_t lo = at == 0 ? 1 : 0, hi = at == 0 ? r.size() : at;
            EXPECT_EQ(ber_evm_db(r.data(), r.size(), lo, hi, 8), ber_evm_db(rx.data(), rx.size(), lo, hi, 8));
        }
    }
    auto huge = rx;
    for (auto& z : huge)
        z = {z.re * 0x1p127f, z.im * 0x1p127f};
    EXPECT_NEAR(ber_evm_db(huge.data(), huge.size(), 0, huge.size(), 8), clean, 1e-9);
    const std::vector<ov_cf32> exact(40, ov_cf32{1.0f, 0.0f});
    EXPECT_EQ(ber_evm_db(exact.data(), exact.size(), 0, exact.size(), 2), -120.0);
}

TEST(BerTheory, SettlingAndLockOnset) {
    EXPECT_EQ(ber_settle_syms(0.01, 0.02), 1500u);
    EXPECT_EQ(ber_settle_syms(0.0, 0.0), 0u);
    EXPECT_EQ(ber_settle_syms(-1.0, kNaN), 0u);
    EXPECT_EQ(ber_settle_syms(1e-300, 0.0), UINT64_MAX);

    std::vector<uint8_t> f(1000, 1);
    EXPECT_EQ(ber_lock_symbol(f.data(), f.size(), 200, 0.9), 0);
    std::fill(f.begin(), f.begin() + 100, 0);
    EXPECT_EQ(ber_lock_symbol(f.data(), f.size(), 200, 0.9), 100);
    EXPECT_EQ(ber_lock_symbol(f.data(), f.size(), 0, kNaN), 100); // the defaults
    std::fill(f.begin(), f.begin() + 850, 0);
    EXPECT_EQ(ber_lock_symbol(f.data(), f.size(), 200, 0.9), -1);
    std::vector<uint8_t> zeros(10, 0);
    EXPECT_EQ(ber_lock_symbol(zeros.data(), zeros.size(), 200, 0.9), -1);
    EXPECT_EQ(ber_lock_symbol(nullptr, 10, 200, 0.9), -1);
    // A sustained run that is followed by too many dropouts does not count.
    std::vector<uint8_t> g(1000, 0);
    std::fill(g.begin(), g.begin() + 300, 1);
    EXPECT_EQ(ber_lock_symbol(g.data(), g.size(), 200, 0.9), -1);
    EXPECT_EQ(ber_lock_symbol(g.data(), g.size(), 200, 0.25), 0);

    EXPECT_EQ(ber_settle_from(2000, -1, -1), 2000u);
    EXPECT_EQ(ber_settle_from(2000, 2500, 3000), 3000u);
    EXPECT_EQ(ber_settle_from(2000, 0, 2100), 2100u);
}

// The run that locks may end with the flags: starting exactly `sustain` symbols before the end it
// counts, one symbol later it is too short and there is no lock at all.
TEST(BerTheory, LockOnARunThatEndsWithTheFlags) {
    const struct {
        uint64_t zeros, ones, sustain;
        int lock;
    } cases[] = {
        {799, 201, 200, 799}, {800, 200, 200, 800}, {801, 199, 200, -1},
        {990, 10, 10, 990},   {991, 9, 10, -1},     {0, 200, 200, 0},   {0, 199, 200, -1},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> f(c.zeros, 0);
        f.resize(c.zeros + c.ones, 1);
        EXPECT_EQ(ber_lock_symbol(f.data(), f.size(), c.sustain, 0.9), c.lock)
            << c.zeros << " zeros, " << c.ones << " ones, sustain " << c.sustain;
    }
}

TEST(BerTheory, ConfidenceAgainstGammaQuantiles) {
    // lo*N and hi*N at conf 0.99 are scipy.special.gammaincinv(r, 0.005) and
    // gammainccinv(r, 0.005).
    struct Case {
        uint64_t r;
        double lo, hi;
    } cases[] = {
        {1, 0.005012541823544282, 5.298317366548037},
        {10, 3.716922131467118, 19.998423156469325},
        {200, 165.4513751718253, 238.30321337023167},
        {1000, 920.4240461633592, 1083.3321501957791},
        {100000, 99187.32963316483, 100816.42696055658},
        {1000000, 997426.0490212408, 1002577.707576092},
        {10000000, 9991856.390844088, 10008147.365753606},
    };
    const uint64_t N = 100000000;
    for (const auto& c : cases) {
        ber_interval_t iv;
        ber_confidence(c.r, N, 0.99, &iv);
        EXPECT_NEAR(iv.lo * N / c.lo, 1.0, 1e-9) << c.r;
        EXPECT_NEAR(iv.hi * N / c.hi, 1.0, 1e-9) << c.r;
        EXPECT_EQ(iv.rel, 1.0 / std::sqrt(static_cast<double>(c.r)));
        EXPECT_EQ(iv.errors, c.r);
        EXPECT_EQ(iv.symbols, N);
    }
    ber_interval_t iv;
    ber_confidence(1, 10, 0.99, &iv);
    EXPECT_NEAR(iv.lo, 0.00050125418, 1e-11);
    EXPECT_NEAR(iv.hi, 0.52983174, 1e-8);
    EXPECT_EQ(iv.p_hat, 0.1);
    ber_confidence(5, 11, 0.99, &iv);
    EXPECT_EQ(iv.p_hat, 0.4);
    ber_confidence(0, 0, 0.99, &iv);
    EXPECT_TRUE(std::isnan(iv.p_hat));
    EXPECT_EQ(iv.lo, 0.0);
    EXPECT_EQ(iv.hi, kInf);
    EXPECT_EQ(iv.rel, kInf);
    ber_confidence(0, 1000, 0.95, &iv);
    EXPECT_EQ(iv.p_hat, 0.0);
    EXPECT_NEAR(iv.hi, -std::log(0.05) / 1000, 1e-15);
    EXPECT_EQ(iv.rel, kInf);
    for (double conf : {1.5, 0.0, -0.2, kNaN}) {
        ber_confidence(3, 100, conf, &iv);
        EXPECT_EQ(iv.conf, 0.99) << conf;
    }
}

// Error counts beyond 2^31 - 1 keep their own interval: the limits are the gamma quantiles of
// the whole count (SciPy's at conf 0.99), the estimate lies inside them up to the largest
// count, and going from 2^31 - 1 to 2^31 errors moves each limit by the quantile's slope,
// 1 + z / (2 sqrt r), not by nothing (a cap) nor by a jump.
TEST(BerTheory, ConfidenceBeyondTwoToThe31Errors) {
    struct Case {
        uint64_t r;
        double lo, hi;
    } cases[] = {
        {2147483648u, 2147364283.5013046, 2147603016.255293},
        {3000000000u, 2999858917.896916, 3000141085.859682},
        {4000000000u, 3999837092.129039, 4000162911.6275587},
        {1000000000000u, 999997424172.5747, 1000002575831.1819},
        {9223372036854775808u, 9.223372029031981e+18, 9.22337204467757e+18},
    };
    for (const auto& c : cases) {
        for (uint64_t N : {c.r, 10000000000u, 18446744073709551615u}) {
            if (N < c.r)
                continue;
            ber_interval_t iv;
            ber_confidence(c.r, N, 0.99, &iv);
            const double n = static_cast<double>(N);
            EXPECT_NEAR(iv.lo * n / c.lo, 1.0, 1e-12) << c.r << " " << N;
            EXPECT_NEAR(iv.hi * n / c.hi, 1.0, 1e-12) << c.r << " " << N;
            EXPECT_TRUE(iv.lo <= iv.p_hat && iv.p_hat <= iv.hi) << c.r << " " << N;
            EXPECT_EQ(iv.errors, c.r);
        }
    }
    // conf and the normal quantile of 1 - (1 - conf)/2 (scipy.special.ndtri).
    const std::pair<double, double> levels[] = {
        {0.5, 0.6744897501960817}, {0.9, 1.6448536269514729}, {0.99, 2.5758293035489004}, {0.999999, 4.8916384756929325}};
    for (const auto& [conf, zq] : levels) {
        ber_interval_t below, above;
        const uint64_t N = 1ull << 40;
        ber_confidence(2147483647u, N, conf, &below);
        ber_confidence(2147483648u, N, conf, &above);
        const double slope_hi = 1.0 + zq / (2.0 * std::sqrt(2147483648.0));
        const double slope_lo = 1.0 - zq / (2.0 * std::sqrt(2147483648.0));
        const double n = static_cast<double>(N);
        EXPECT_NEAR((above.hi - below.hi) * n, slope_hi, 1e-5) << conf;
        EXPECT_NEAR((above.lo - below.lo) * n, slope_lo, 1e-5) << conf;
    }
    ber_interval_t top;
    ber_confidence(~0ull, ~0ull, 0.99, &top);
    EXPECT_TRUE(top.lo <= top.p_hat && top.p_hat <= top.hi);
    EXPECT_LT(top.hi, 1.0 + 1e-8);
}

// ---- alignment search ----------------------------------------------------------------------

TEST(BerAlign, CleanStreamAlignsAndScoresWithoutErrors) {
    const auto truth = ovtest::random_symbols<uint8_t>(4000, 4, 7);
    const auto rx = stream(truth, 4, 0, 0.0, 0.0, 0);
    Meter m(4);
    ASSERT_EQ(ber_meter_set_truth(m.b, truth.data(), truth.size()), OV_OK);
    EXPECT_EQ(ber_meter_align(m.b, rx.data(), rx.size(), 0, 0, 0, 0, 0.0), 1);
    EXPECT_EQ(ber_meter_get_lag(m.b), 0);
    EXPECT_NEAR(ber_meter_get_phase(m.b), 0.0, 1e-6);
    EXPECT_EQ(ber_meter_get_align_occurrences(m.b), 1u);
    EXPECT_EQ(ber_meter_score(m.b, rx.data(), rx.size(), 0, rx.size()), 4000u - 256u);
    EXPECT_EQ(ber_meter_get_errors(m.b), 0u);
    EXPECT_EQ(ber_meter_get_bit_errors(m.b), 0u);
    EXPECT_EQ(ber_meter_get_skipped(m.b), 256u);
    EXPECT_EQ(ber_meter_get_bits(m.b), 2 * (4000u - 256u));
}

TEST(BerAlign, DelayAdvanceAndRotationForEachOrder) {
    struct Case {
        int m, lag;
        double theta;
    } cases[] = {{4, -17, 0.4}, {4, 23, -2.0}, {2, 5, 0.2}, {8, -150, 0.1}, {2, 0, 3.0}};
    for (const auto& c : cases) {
        const auto truth = ovtest::random_symbols<uint8_t>(3000, c.m, 11);
        const auto rx = stream(truth, c.m, c.lag, c.theta, 0.1, 12);
        Meter m(c.m);
        ASSERT_EQ(ber_meter_set_truth(m.b, truth.data(), truth.size()), OV_OK);
        EXPECT_EQ(ber_meter_align(m.b, rx.data(), rx.size(), 400, 0, 0, 0, 0.0), 1) << c.m << " " << c.lag;
        EXPECT_EQ(ber_meter_get_lag(m.b), c.lag);
        // The rotation is known only modulo the constellation's symmetry.
        const double sector = 2 * M_PI / c.m;
        double d = std::remainder(ber_meter_get_phase(m.b) - c.theta, sector);
        EXPECT_NEAR(d, 0.0, 0.02);
        ber_meter_score(m.b, rx.data(), rx.size(), 0, rx.size());
        EXPECT_EQ(ber_meter_get_errors(m.b), 0u);
    }
}

TEST(BerAlign, SaturatedPeakIsNotOk) {
    const auto truth = ovtest::random_symbols<uint8_t>(3000, 4, 21);
    const auto rx = stream(truth, 4, 30, 0.0, 0.05, 22);
    const ber_align_t a = ber_align_detect(rx.data(), rx.size(), truth.data(), truth.size(), 4, 500, 0, 0, 30, 0);
    EXPECT_EQ(a.lag, 30);
    EXPECT_EQ(a.saturated, 1);
    EXPECT_GE(a.stat, a.threshold);
    EXPECT_EQ(a.ok, 0);
}

TEST(BerAlign, RefusedGeometryGivesTheFailureRecord) {
    const auto truth = ovtest::random_symbols<uint8_t>(1000, 4, 31);
    const auto rx = stream(truth, 4, 0, 0.0, 0.0, 0);
    auto run = [&](uint64_t t0, uint64_t n_marker, uint64_t period, int32_t span) {
        return ber_align_detect(rx.data(), rx.size(), truth.data(), truth.size(), 4, t0, n_marker, period, span, 0);
    };
    expect_failed(run(0, 0, 0, 3));                  // at most 7 lags: fewer than 8 noise lags
    expect_failed(run(0, 5, 0, 0));                  // marker shorter than 8
    expect_failed(run(800, 0, 0, 0));                // 800 + 256 beyond the truth
    expect_failed(run(UINT64_MAX - 99, 0, 0, 0));    // would wrap to just inside
    expect_failed(run(100, UINT64_MAX - 50, 0, 0));  // likewise through the marker length
    // A period of 2^64 - 1 never repeats: the single-occurrence search.
    EXPECT_EQ(run(0, 64, UINT64_MAX, 0).stat, run(0, 64, 0, 0).stat);
    expect_failed(ber_align_detect(nullptr, 10, truth.data(), truth.size(), 4, 0, 0, 0, 0, 0));
    expect_failed(ber_align_detect(rx.data(), rx.size(), nullptr, 10, 4, 0, 0, 0, 0, 0));
    // A false-alarm probability outside (0, 1) behaves as 1e-6.
    const double want = run(100, 0, 0, 0).threshold;
    for (double pfa : {0.0, -1.0, 1.0, kNaN})
        EXPECT_EQ(run(100, 0, 0, 0).threshold, ber_align_detect(rx.data(), rx.size(), truth.data(), truth.size(), 4,
                                                                100, 0, 0, 0, pfa)
                                                   .threshold);
    EXPECT_EQ(want, ber_align_detect(rx.data(), rx.size(), truth.data(), truth.size(), 4, 100, 0, 0, 0, 1e-6).threshold);
}

// One bad sample cannot defeat the search. A NaN or infinite sample carries no weight, and a
// finite outlier (1e30, or a float's largest) is brought down to about ten times the typical
// level, so neither sets the lag or phase alone: single marker or repeating, inside a marker
// span, inside a searched stretch between markers, or at the slip check's occurrence, the
// record is the clean capture's lag, a phase within 0.06 rad of its phase, ok 1, finite
// statistics and no slips. Outside every searched stretch the sample changes no bit.
TEST(BerAlign, OneBadSampleCannotDefeatTheSearch) {
    const int m = 4;
    const double theta = 0.7;
    const auto truth = ovtest::random_symbols<uint8_t>(12000, m, 58);
    const auto clean = stream(truth, m, -23, theta, 0.2, 59);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Geometry {
        uint64_t t0, period;
    } geometries[] = {{3000, 0}, {500, 1500}};
    for (const Geometry& g : geometries) {
        const auto run = [&](const std::vector<ov_cf32>& rx) {
            return ber_align_detect(rx.data(), rx.size(), truth.data(), truth.size(), m, g.t0, 0, g.period, 0, 0.0);
        };
        const ber_align_t want = run(clean);
        ASSERT_EQ(want.ok, 1);
        ASSERT_EQ(want.lag, -23);
        ASSERT_EQ(want.slips, 0u);
        // Marker occurrence k of the capture starts at rx index t0 + k period + 23.
        const size_t first = g.t0 + 23;
        // An outlier at the angle of a slip from the capture's phase: taken at its weight it
        // would set the phase a quarter turn away, and count every other occurrence a slip.
        const float a = static_cast<float>(want.phase + M_PI / 4 + M_PI / 2 + 0.2);
        const ov_cf32 bad[] = {{nan, 0.0f},
                               {0.25f, nan},
                               {inf, 1.0f},
                               {-inf, -inf},
                               {1e30f * std::cos(a), 1e30f * std::sin(a)},
                               {3.4e38f, -3.4e38f},
                               {300.0f * std::cos(a), 300.0f * std::sin(a)}};
        for (const ov_cf32& z : bad) {
            // In the first marker span, in the stretch searched around the second (or the
            // only) one but past its span, and in the last occurrence's span.
            const size_t last = g.period ? first + 6 * g.period : first;
            for (size_t at : {first + 100, first + 256 + 150, last + 7}) {
                auto rx = clean;
                rx[at] = z;
                const ber_align_t got = run(rx);
                SCOPED_TRACE(::testing::Message() << "period " << g.period << " at " << at << " (" << z.re << ", "
                                                  << z.im << ")");
                EXPECT_EQ(got.ok, 1);
                EXPECT_EQ(got.lag, want.lag);
                EXPECT_NEAR(std::remainder(got.phase - want.phase, 2 * M_PI), 0.0, 0.06);
                EXPECT_EQ(got.slips, 0u);
                EXPECT_EQ(got.occurrences, want.occurrences);
                EXPECT_TRUE(std::isfinite(got.stat) && std::isfinite(got.margin_db) && std::isfinite(got.runner_db));
            }
        }
        // Far from every searched stretch: not one bit moves.
        auto rx = clean;
        rx[first + 256 + 400 + (g.period ? 300 : 3000)] = {nan, nan};
        const ber_align_t got = run(rx);
        EXPECT_EQ(std::tie(got.lag, got.phase, got.stat, got.threshold, got.margin_db, got.runner_db, got.occurrences,
                           got.slips, got.saturated, got.ok),
                  std::tie(want.lag, want.phase, want.stat, want.threshold, want.margin_db, want.runner_db,
                           want.occurrences, want.slips, want.saturated, want.ok))
            << g.period;
    }
}

// Repeated markers with a phase jump after occurrence `jump_at`: every occurrence
// combined after the jump is one slip. With a positive lag, occurrence 0 lies before
// the capture, so the combined occurrences start at 1.
TEST(BerAlign, SlipsCountTheCombinedOccurrences) {
    const int m = 4;
    const uint64_t P = 1024, n_marker = 64;
    for (int lag : {-40, 0, 150}) {
        const auto truth = ovtest::random_symbols<uint8_t>(12000, m, 41);
        auto rx = stream(truth, m, lag, 0.0, 0.05, 42, 11000);
        const size_t jump = 6000;
        for (size_t i = jump; i < rx.size(); ++i) {
            const std::complex<float> z(rx[i].re, rx[i].im);
            const auto r = z * std::polar(1.0f, static_cast<float>(M_PI / 2 + 0.3));
            rx[i] = {r.real(), r.imag()};
        }
        Meter mt(m);
        ASSERT_EQ(ber_meter_set_truth(mt.b, truth.data(), truth.size()), OV_OK);
        ber_meter_align(mt.b, rx.data(), rx.size(), 100, n_marker, P, 0, 0.0);
        EXPECT_EQ(ber_meter_get_lag(mt.b), lag);
        const uint64_t K = ber_meter_get_align_occurrences(mt.b);
        // Occurrence k's rx span starts at 100 + k P - lag.
        uint64_t after = 0, first = lag > 100 ? 1 : 0;
        for (uint64_t k = first; k < first + K; ++k)
            after += 100 + k * P - static_cast<uint64_t>(lag) >= jump;
        ASSERT_GT(after, 0u);
        ASSERT_LT(after, K);
        // The strongest occurrence sets the phase; whichever side it is on, the
        // other side's occurrences are the slips.
        const uint64_t slips = ber_meter_get_align_slips(mt.b);
        EXPECT_TRUE(slips == after || slips == K - after) << lag << " " << slips << " " << after << " " << K;

        // Scoring skips every combined occurrence's marker symbols, and only those.
        ber_meter_reset(mt.b);
        const uint64_t scored = ber_meter_score(mt.b, rx.data(), rx.size(), 0, rx.size());
        uint64_t want_skip = 0;
        for (size_t i = 0; i < rx.size(); ++i) {
            const long u = static_cast<long>(i) + lag;
            if (u < 0 || u >= static_cast<long>(truth.size())) {
                ++want_skip;
                continue;
            }
            if (u >= 100) {
                const uint64_t j = u - 100;
                if (j / P < first + K && j % P < n_marker)
                    ++want_skip;
            }
        }
        EXPECT_EQ(ber_meter_get_skipped(mt.b), want_skip) << lag;
        EXPECT_EQ(scored + want_skip, rx.size());
    }
}

// A capture advanced past t0 (rx[i] = truth[i + 120], markers of 64 every 500
// from t0 = 0): occurrence 0 lies before the capture, so the alignment combines
// occurrences 1 to 5. Scoring skips the markers of all five, 2560 symbols
// scored; counting the combined occurrences from 0 (j / P < 5) would score
// occurrence 5's marker as data, 2624. The slip check walks the same five: a
// phase jump on occurrence 5 alone is one slip.
TEST(BerAlign, AdvancedCaptureSkipsAndChecksEveryCombinedMarker) {
    const int m = 4;
    const auto truth = ovtest::random_symbols<uint8_t>(3000, m, 61);
    auto rx = stream(truth, m, 120, 0.0, 0.05, 62);
    Meter mt(m);
    ASSERT_EQ(ber_meter_set_truth(mt.b, truth.data(), truth.size()), OV_OK);
    ASSERT_EQ(ber_meter_align(mt.b, rx.data(), rx.size(), 0, 64, 500, 0, 0.0), 1);
    EXPECT_EQ(ber_meter_get_lag(mt.b), 120);
    EXPECT_EQ(ber_meter_get_align_occurrences(mt.b), 5u);
    EXPECT_EQ(ber_meter_get_align_slips(mt.b), 0u);
    EXPECT_EQ(ber_meter_score(mt.b, rx.data(), rx.size(), 0, rx.size()), 2560u);
    EXPECT_EQ(ber_meter_get_skipped(mt.b), 120u + 5 * 64);
    EXPECT_EQ(ber_meter_get_errors(mt.b), 0u);
    // Occurrence 5 (truth 2500..2563) sits at rx 2380..2443: all marker.
    EXPECT_EQ(ber_meter_score(mt.b, rx.data(), rx.size(), 2380, 2444), 0u);

    for (size_t i = 2380; i < 2444; ++i) {
        const auto r = std::complex<float>(rx[i].re, rx[i].im) * std::polar(0.9f, static_cast<float>(M_PI / 2));
        rx[i] = {r.real(), r.imag()};
    }
    ASSERT_EQ(ber_meter_align(mt.b, rx.data(), rx.size(), 0, 64, 500, 0, 0.0), 1);
    EXPECT_EQ(ber_meter_get_align_occurrences(mt.b), 5u);
    EXPECT_EQ(ber_meter_get_align_slips(mt.b), 1u);
}

TEST(BerAlign, ConcurrentSearchesGetTheSerialResults) {
    const auto truth = ovtest::random_symbols<uint8_t>(6000, 4, 51);
    const auto rx1 = stream(truth, 4, -12, 0.3, 0.3, 52);
    const auto rx2 = stream(truth, 4, 40, -1.0, 0.3, 53);
    auto run = [&](const std::vector<ov_cf32>& rx) {
        return ber_align_detect(rx.data(), rx.size(), truth.data(), truth.size(), 4, 300, 128, 1024, 200, 0);
    };
    const ber_align_t s1 = run(rx1), s2 = run(rx2);
    ber_align_t c1[8], c2[8];
    std::thread a([&] {
        for (auto& r : c1)
            r = run(rx1);
    });
    std::thread b([&] {
        for (auto& r : c2)
            r = run(rx2);
    });
    a.join();
    b.join();
    auto same = [](const ber_align_t& a, const ber_align_t& b) {
        return a.lag == b.lag && a.phase == b.phase && a.stat == b.stat && a.threshold == b.threshold &&
               a.runner_db == b.runner_db && a.occurrences == b.occurrences && a.slips == b.slips && a.ok == b.ok;
    };
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(same(c1[i], s1));
        EXPECT_TRUE(same(c2[i], s2));
    }
}

// ---- scoring and counters ------------------------------------------------------------------

TEST(BerMeter, EightPskGrayBitsAndWindows) {
    Meter m(8);
    const std::vector<uint8_t> truth(16, 4);
    ASSERT_EQ(ber_meter_set_truth(m.b, truth.data(), truth.size()), OV_OK);
    // No marker in play: put the single occurrence beyond the scored range.
    ber_align_t a{};
    ber_meter_set_align(m.b, 15, 8, 0, a);
    std::vector<ov_cf32> rx = {point(8, 3), point(8, 0), point(8, 4)};
    EXPECT_EQ(ber_meter_score(m.b, rx.data(), 1, 0, 1), 1u);
    EXPECT_EQ(ber_meter_get_errors(m.b), 1u);
    EXPECT_EQ(ber_meter_get_bit_errors(m.b), 1u); // Gray 2 against 6
    EXPECT_EQ(ber_meter_score(m.b, rx.data() + 1, 1, 0, 5), 1u);
    EXPECT_EQ(ber_meter_get_bit_errors(m.b), 3u); // Gray 0 against 6
    EXPECT_EQ(ber_meter_score(m.b, rx.data(), 3, 0, 0), 0u); // hi 0 scores nothing
    EXPECT_EQ(ber_meter_score(m.b, rx.data(), 3, 2, 100), 1u); // hi clamps to the length
    EXPECT_EQ(ber_meter_get_errors(m.b), 2u);
    EXPECT_EQ(ber_meter_get_bits(m.b), 9u);
    EXPECT_EQ(ber_meter_score(m.b, nullptr, 3, 0, 3), 0u);

    // reset keeps truth and alignment; the blob carries counters only, into any m.
    std::vector<uint8_t> blob = ovtest::state_of(m.b, ber_meter_state_bytes, ber_meter_get_state);
    EXPECT_EQ(std::memcmp(blob.data(), "BERM", 4), 0);
    uint64_t windows;
    std::memcpy(&windows, blob.data() + 56, 8);
    EXPECT_EQ(windows, 3u);
    ber_meter_reset(m.b);
    EXPECT_EQ(ber_meter_get_errors(m.b), 0u);
    EXPECT_EQ(ber_meter_score(m.b, rx.data(), 1, 0, 1), 1u);
    Meter q(2);
    ASSERT_EQ(ber_meter_set_state(q.b, blob.data()), OV_OK);
    EXPECT_EQ(ber_meter_get_errors(q.b), 2u);
    EXPECT_EQ(ber_meter_get_bit_errors(q.b), 3u);
    EXPECT_EQ(ber_meter_get_m(q.b), 2);
    blob[0] = 'X';
    EXPECT_EQ(ber_meter_set_state(q.b, blob.data()), OV_ERR_INVALID);
    EXPECT_EQ(ber_meter_get_errors(q.b), 2u);
}

TEST(BerMeter, CreationTruthAndStopCondition) {
    EXPECT_EQ(ber_meter_create(3, 0, 0.0), nullptr);
    EXPECT_EQ(ber_meter_create(4, 0, 1.0), nullptr);
    EXPECT_EQ(ber_meter_create(4, 0, -0.1), nullptr);
    Meter m(4, 0, kNaN);
    EXPECT_EQ(ber_meter_get_conf(m.b), 0.99);
    EXPECT_EQ(ber_meter_get_target_errors(m.b), 200u);
    const ber_interval_t s = ber_meter_ser(m.b);
    EXPECT_TRUE(std::isnan(s.p_hat));
    EXPECT_EQ(s.hi, kInf);

    const std::vector<uint8_t> good = {0, 1, 2, 3}, bad = {0, 4};
    EXPECT_EQ(ber_meter_set_truth(m.b, nullptr, 4), OV_ERR_INVALID);
    EXPECT_EQ(ber_meter_set_truth(m.b, good.data(), 0), OV_ERR_INVALID);
    EXPECT_EQ(ber_meter_score(m.b, nullptr, 0, 0, 0), 0u);
    ASSERT_EQ(ber_meter_set_truth(m.b, good.data(), good.size()), OV_OK);
    EXPECT_EQ(ber_meter_set_truth(m.b, bad.data(), bad.size()), OV_ERR_INVALID);
    // The old truth is still installed: four symbols to score against.
    const std::vector<ov_cf32> rx = {point(4, 1), point(4, 1), point(4, 1), point(4, 1)};
    ber_meter_set_align(m.b, 4, 8, 0, ber_align_t{});
    EXPECT_EQ(ber_meter_score(m.b, rx.data(), 4, 0, 4), 4u);
    EXPECT_EQ(ber_meter_get_errors(m.b), 3u);

    Meter t(2, 3);
    const std::vector<uint8_t> ones(10, 1);
    ASSERT_EQ(ber_meter_set_truth(t.b, ones.data(), ones.size()), OV_OK);
    ber_meter_set_align(t.b, 10, 8, 0, ber_align_t{});
    const std::vector<ov_cf32> zeros(2, point(2, 0));
    ber_meter_score(t.b, zeros.data(), 2, 0, 2);
    EXPECT_EQ(ber_meter_get_enough(t.b), 0);
    ber_meter_score(t.b, zeros.data(), 1, 0, 1);
    EXPECT_EQ(ber_meter_get_enough(t.b), 1);
}

// The decisions equal the written rule x = (atan2 - rot - phase) m / 2 pi (in double
// precision) rounded half away from zero, also next to the decision boundaries, for
// zeros and signed zeros; a NaN or infinite component is a symbol error with all its
// bits in error, never the decision the rounding rule would make.
TEST(BerMeter, DecisionsFollowTheExactRule) {
    for (int m : {2, 4, 8}) {
        const double phase = 0.3 - 0.1 * m;
        std::mt19937 g(static_cast<uint32_t>(m));
        std::normal_distribution<float> nd;
        std::vector<ov_cf32> rx;
        for (int i = 0; i < 3000; ++i)
            rx.push_back({nd(g), nd(g)});
        for (int k = -m; k <= m; ++k)
            for (double eps : {0.0, 1e-12, -1e-12, 1e-7, -1e-7, 3e-6, -3e-6}) {
                const double a = ovtest::psk_rotation(m) + phase + (k + 0.5) * 2 * M_PI / m + eps;
                rx.push_back({static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))});
            }
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        for (ov_cf32 z : {ov_cf32{0.0f, 0.0f}, ov_cf32{-0.0f, 0.0f}, ov_cf32{-1.0f, -0.0f}, ov_cf32{-1.0f, 0.0f},
                          ov_cf32{nan, 1.0f}, ov_cf32{1.0f, nan}, ov_cf32{nan, nan}, ov_cf32{inf, 0.0f},
                          ov_cf32{-inf, -inf}, ov_cf32{0.5f, -inf}, ov_cf32{1e-30f, -1e-30f}, ov_cf32{3e38f, 3e38f}})
            for (int rep = 0; rep < 3 * m; ++rep) // against several (random) truth values
                rx.push_back(z);
        const auto truth = ovtest::random_symbols<uint8_t>(rx.size(), m, 99);
        uint64_t want_err = 0, want_bits = 0;
        const int bps = m == 2 ? 1 : m == 4 ? 2 : 3;
        for (size_t i = 0; i < rx.size(); ++i) {
            if (!std::isfinite(rx[i].re) || !std::isfinite(rx[i].im)) {
                ++want_err;
                want_bits += bps;
                continue;
            }
            const double x = (std::atan2(static_cast<double>(rx[i].im), static_cast<double>(rx[i].re)) -
                              (ovtest::psk_rotation(m) + phase)) *
                             m / (2 * M_PI);
            const double h = std::copysign(0.49999999999999994, x);
            const int64_t r = std::isnan(x) ? 0 : static_cast<int64_t>(x + h);
            const unsigned d = static_cast<unsigned>(((r % m) + m) % m), t = truth[i];
            want_err += d != t;
            want_bits += __builtin_popcount(((d ^ (d >> 1)) ^ (t ^ (t >> 1))) & ((1u << bps) - 1));
        }
        Meter mt(m);
        ASSERT_EQ(ber_meter_set_truth(mt.b, truth.data(), truth.size()), OV_OK);
        ber_align_t a{};
        a.phase = phase;
        ber_meter_set_align(mt.b, truth.size(), 8, 0, a);
        EXPECT_EQ(ber_meter_score(mt.b, rx.data(), rx.size(), 0, rx.size()), rx.size());
        EXPECT_EQ(ber_meter_get_errors(mt.b), want_err) << m;
        EXPECT_EQ(ber_meter_get_bit_errors(mt.b), want_bits) << m;
    }
}

// Scores rx (truth all `t`) under an alignment of phase `phase` and returns the decisions
// as errors: symbol i is decided t exactly when it counts no error.
std::vector<int> decided_right(int m, double phase, const std::vector<ov_cf32>& rx, uint8_t t) {
    std::vector<int> right;
    for (const ov_cf32& z : rx) {
        Meter mt(m);
        const uint8_t truth[1] = {t};
        EXPECT_EQ(ber_meter_set_truth(mt.b, truth, 1), OV_OK);
        ber_align_t a{};
        a.phase = phase;
        ber_meter_set_align(mt.b, 1, 8, 0, a); // the marker lies past the truth: nothing skipped
        EXPECT_EQ(ber_meter_score(mt.b, &z, 1, 0, 1), 1u);
        right.push_back(ber_meter_get_errors(mt.b) == 0);
    }
    return right;
}

// A point within a hair of a decision line is decided by the side of the line it lies on.
// With phase 0 the BPSK line and the QPSK lines are the axes, so the signs of the components
// decide, down to a component of 1e-38 (single-precision atan2 put points within about
// 1e-7 rad of the line on the wrong side: BPSK truth 0 at 1e-9 - 1j, QPSK truth 0 at
// 1e-8 + 1j). So with a phase of whole quarter turns (the points turned with it), also
// when it carries the 1e-16 of rounding an alignment leaves. At any other phase, and for
// 8-PSK, the side comes from a long double model of the line, for points scattered within
// 2e-6 rad of every line.
TEST(BerMeter, DecisionsNextToALineFollowItsSide) {
    const double tiny[] = {1e-38, 1e-30, 1e-20, 1e-12, 1e-9, 1e-8, 3e-8, 1e-7, 3e-7};
    const std::pair<int, double> turns[] = {{0, 0.0}, {0, 1.4e-16}, {0, -3e-16}, {1, 0.0},
                                            {2, 4e-16}, {-2, -2e-16}, {-1, 1e-16}};
    const auto turned = [](std::vector<ov_cf32> v, int quarters) {
        for (ov_cf32& z : v)
            for (int k = 0; k < (quarters + 4) % 4; ++k)
                z = {-z.im, z.re};
        return v;
    };
    for (double e : tiny) {
        for (const auto& [quarters, rounding] : turns) {
            const float f = static_cast<float>(e);
            SCOPED_TRACE(::testing::Message() << e << " turned " << quarters << " + " << rounding);
            const double phase = quarters * M_PI_2 + rounding;
            if (quarters % 2 == 0) { // BPSK: the sign of the real part; truth 0 right, 1 left
                const std::vector<ov_cf32> right_half = {{f, -1.0f}, {f, 1.0f}, {f, -3e20f}, {f, 1e-20f}};
                const std::vector<ov_cf32> left_half = {{-f, -1.0f}, {-f, 1.0f}, {-f, 3e20f}, {-f, -1e-20f}};
                EXPECT_EQ(decided_right(2, phase, turned(right_half, quarters), 0), std::vector<int>(4, 1));
                EXPECT_EQ(decided_right(2, phase, turned(left_half, quarters), 1), std::vector<int>(4, 1));
            }
            // QPSK: the quadrant; truth 0 to 3 at 45, 135, 225, 315 degrees (before turning).
            const ov_cf32 q[4][2] = {{{f, 1.0f}, {1.0f, f}},
                                     {{-f, 1.0f}, {-1.0f, f}},
                                     {{-f, -1.0f}, {-1.0f, -f}},
                                     {{f, -1.0f}, {1.0f, -f}}};
            for (uint8_t t = 0; t < 4; ++t)
                EXPECT_EQ(decided_right(4, phase, turned({q[t][0], q[t][1]}, quarters), t), std::vector<int>(2, 1))
                    << int{t};
        }
    }
    std::mt19937 g(58);
    std::uniform_real_distribution<double> off(-2e-6, 2e-6);
    for (int m : {2, 4, 8}) {
        for (double phase : {0.0, 1.4e-16, 0.3, -2.5, 3.1}) {
            std::vector<ov_cf32> rx;
            std::vector<uint8_t> want;
            for (int k = 0; k < m; ++k) {
                const long double line = static_cast<long double>(ovtest::psk_rotation(m)) + phase +
                                         (k + 0.5L) * 2.0L * 3.14159265358979323846264338327950288L / m;
                const long double c = std::cos(line), s = std::sin(line);
                for (int rep = 0; rep < 200; ++rep) {
                    const double a = static_cast<double>(line) + off(g);
                    const ov_cf32 z{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
                    const long double side = z.im * c - z.re * s; // > 0: past the line, sector k + 1
                    if (std::fabs(side) < 1e-15L)
                        continue; // closer than the line itself is known
                    rx.push_back(z);
                    want.push_back(static_cast<uint8_t>(side > 0 ? (k + 1) % m : k));
                }
            }
            Meter mt(m);
            ASSERT_EQ(ber_meter_set_truth(mt.b, want.data(), want.size()), OV_OK);
            ber_align_t a{};
            a.phase = phase;
            ber_meter_set_align(mt.b, want.size(), 8, 0, a);
            EXPECT_EQ(ber_meter_score(mt.b, rx.data(), rx.size(), 0, rx.size()), rx.size());
            EXPECT_EQ(ber_meter_get_errors(mt.b), 0u) << m << " " << phase;
        }
    }
}

// Which symbols scoring skips, at the edges of every rule: the marker occurrences the alignment
// combined (one fewer, as many as, more than the capture holds), a marker length longer than the
// period (one occurrence only), the end of the truth, and a lag. 96 clean QPSK symbols of truth,
// markers of 8 every 32 from t0 = 0.
TEST(BerMeter, SkippedSymbolsAtEveryEdge) {
    struct Case {
        uint64_t occurrences, period, n_rx;
        int32_t lag;
        uint64_t skipped, symbols;
    } cases[] = {
        {0, 32, 96, 0, 0, 96},  {1, 32, 96, 0, 8, 88},  {2, 32, 96, 0, 16, 80}, {3, 32, 96, 0, 24, 72},
        {4, 32, 96, 0, 24, 72}, // no fourth occurrence in the capture
        {2, 8, 96, 0, 16, 80},  // period equal to the marker length: markers back to back
        {2, 7, 96, 0, 8, 88},   // period below the marker length: one occurrence
        {2, 0, 96, 0, 8, 88},   // no period: one occurrence
        {1, 32, 100, 0, 12, 88}, // four symbols past the end of the truth
        // rx[i] carries truth[i + 3]: occurrence 0 starts before rx, so the one combined is
        // occurrence 1; the five symbols of occurrence 0 inside rx, occurrence 1 and the last
        // three (no truth) are skipped.
        {1, 32, 96, 3, 5 + 8 + 3, 80},
        {1, 32, 96, -5, 5 + 8, 83}, // rx[i] carries truth[i - 5]: the first five have none
    };
    const std::vector<uint8_t> truth = ovtest::random_symbols<uint8_t>(96, 4, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "K " << c.occurrences << " P " << c.period << " n " << c.n_rx << " lag "
                                          << c.lag);
        std::vector<ov_cf32> rx(c.n_rx, point(4, 0));
        for (size_t i = 0; i < rx.size(); ++i) {
            const int64_t u = static_cast<int64_t>(i) + c.lag;
            if (u >= 0 && u < 96)
                rx[i] = point(4, truth[static_cast<size_t>(u)]);
        }
        Meter mt(4);
        ASSERT_EQ(ber_meter_set_truth(mt.b, truth.data(), truth.size()), OV_OK);
        ber_align_t a{};
        a.lag = c.lag;
        a.occurrences = c.occurrences;
        ber_meter_set_align(mt.b, 0, 8, c.period, a);
        EXPECT_EQ(ber_meter_score(mt.b, rx.data(), rx.size(), 0, rx.size()), c.symbols);
        EXPECT_EQ(ber_meter_get_skipped(mt.b), c.skipped);
        EXPECT_EQ(ber_meter_get_symbols(mt.b), c.symbols);
        EXPECT_EQ(ber_meter_get_errors(mt.b), 0u);
    }
}

// Reset zeroes every counter (windows included) and keeps the truth and the alignment: a used
// and reset meter scores like one given the same truth and alignment afresh; the same for the
// frame meter.
TEST(BerMeter, ResetRunsLikeAFreshObject) {
    const std::vector<uint8_t> truth = ovtest::random_symbols<uint8_t>(400, 4, 6);
    const std::vector<ov_cf32> rx = stream(truth, 4, 0, 0.0, 0.5, 7);
    ber_align_t a{};
    a.occurrences = 2;
    ovtest::check_reset_like_fresh(
        [&] {
            auto b = ovtest::own(ber_meter_create(4, 5, 0.9), ber_meter_destroy);
            EXPECT_EQ(ber_meter_set_truth(b.get(), truth.data(), truth.size()), OV_OK);
            ber_meter_set_align(b.get(), 10, 16, 100, a);
            return b;
        },
        [&](ber_meter_t* b) {
            ber_meter_score(b, rx.data(), rx.size(), 0, 150);
            ber_meter_score(b, rx.data(), rx.size(), 150, 300);
        },
        ber_meter_reset,
        [&](ber_meter_t* b) {
            std::vector<uint8_t> rec;
            const uint64_t before = ber_meter_get_errors(b);
            ovtest::put_bytes(rec, &before);
            ber_meter_score(b, rx.data(), rx.size(), 100, 400);
            const ber_interval_t s = ber_meter_ser(b), e = ber_meter_ber(b);
            const int enough = ber_meter_get_enough(b);
            ovtest::put_bytes(rec, &s.p_hat);
            ovtest::put_bytes(rec, &s.hi);
            ovtest::put_bytes(rec, &e.p_hat);
            ovtest::put_bytes(rec, &enough);
            const uint64_t skipped = ber_meter_get_skipped(b);
            ovtest::put_bytes(rec, &skipped);
            const auto blob = ovtest::state_of(b, ber_meter_state_bytes, ber_meter_get_state);
            rec.insert(rec.end(), blob.begin(), blob.end());
            return rec;
        });
    ovtest::check_reset_like_fresh(
        [] { return ovtest::own(frame_meter_create(3, 0.9), frame_meter_destroy); },
        [](frame_meter_t* f) {
            for (int i = 0; i < 7; ++i)
                frame_meter_add(f, i % 3 != 0, i % 2);
        },
        frame_meter_reset,
        [](frame_meter_t* f) {
            for (int i = 0; i < 5; ++i)
                frame_meter_add(f, i != 2, i < 3);
            std::vector<uint8_t> rec;
            const ber_interval_t fer = frame_meter_fer(f), miss = frame_meter_sync_miss(f);
            const int enough = frame_meter_get_enough(f);
            ovtest::put_bytes(rec, &fer.p_hat);
            ovtest::put_bytes(rec, &miss.p_hat);
            ovtest::put_bytes(rec, &enough);
            const auto blob = ovtest::state_of(f, frame_meter_state_bytes, frame_meter_get_state);
            rec.insert(rec.end(), blob.begin(), blob.end());
            return rec;
        });
}

// A blob saved between any two scoring windows, before and after the error target is reached,
// restores into a meter given the same truth and alignment that finishes the run exactly.
TEST(BerMeter, RestoresBetweenWindows) {
    const std::vector<uint8_t> truth = ovtest::random_symbols<uint8_t>(600, 8, 8);
    const std::vector<ov_cf32> rx = stream(truth, 8, 0, 0.0, 0.25, 9);
    ber_align_t a{};
    a.occurrences = 1;
    auto make = [&] {
        auto b = ovtest::own(ber_meter_create(8, 20, 0.95), ber_meter_destroy);
        EXPECT_EQ(ber_meter_set_truth(b.get(), truth.data(), truth.size()), OV_OK);
        ber_meter_set_align(b.get(), 0, 32, 200, a);
        return b;
    };
    // Windows of 50 symbols; the readings after each.
    auto record = [&](ber_meter_t* b, size_t from, size_t to) {
        std::vector<uint8_t> rec;
        for (size_t lo = from; lo < to; lo += 50) {
            ber_meter_score(b, rx.data(), rx.size(), lo, lo + 50);
            const uint64_t v[] = {ber_meter_get_errors(b), ber_meter_get_symbols(b), ber_meter_get_bit_errors(b),
                                  ber_meter_get_skipped(b)};
            const int enough = ber_meter_get_enough(b);
            const double p = ber_meter_ser(b).hi;
            ovtest::put_bytes(rec, v, 4);
            ovtest::put_bytes(rec, &enough);
            ovtest::put_bytes(rec, &p);
        }
        return rec;
    };
    auto probe = make();
    record(probe.get(), 0, rx.size());
    ASSERT_TRUE(ber_meter_get_enough(probe.get()));
    ovtest::check_restore_at_cuts(
        make, record, [](const ber_meter_t* b) { return ovtest::state_of(b, ber_meter_state_bytes, ber_meter_get_state); },
        ber_meter_set_state, rx.size(), {0, 50, 250, 400, 550});
}

// ---- frame meter ---------------------------------------------------------------------------

TEST(FrameMeter, OutcomesIntervalsAndBlob) {
    struct Case {
        int sync, crc;
        uint64_t sync_detected, crc_passed, errors;
    } cases[] = {{1, 1, 1, 1, 0}, {1, 0, 1, 0, 1}, {1, -1, 1, 0, 0}, {0, 1, 0, 0, 1}, {1, 7, 1, 1, 0}, {1, -3, 1, 0, 0}};
    for (const auto& c : cases) {
        frame_meter_t* f = frame_meter_create(0, 0.0);
        frame_meter_add(f, c.sync, c.crc);
        EXPECT_EQ(frame_meter_get_frames(f), 1u);
        EXPECT_EQ(frame_meter_get_sync_detected(f), c.sync_detected);
        EXPECT_EQ(frame_meter_get_crc_passed(f), c.crc_passed);
        EXPECT_EQ(frame_meter_get_errors(f), c.errors);
        frame_meter_destroy(f);
    }
    EXPECT_EQ(frame_meter_create(0, 1.0), nullptr);
    EXPECT_EQ(frame_meter_create(0, -0.5), nullptr);

    frame_meter_t* f = frame_meter_create(3, 0.0);
    const ber_interval_t empty = frame_meter_fer(f);
    EXPECT_TRUE(std::isnan(empty.p_hat));
    EXPECT_EQ(empty.lo, 0.0);
    EXPECT_EQ(empty.hi, kInf);
    for (int i = 0; i < 100; ++i)
        frame_meter_add(f, 1, 1);
    const ber_interval_t miss = frame_meter_sync_miss(f);
    EXPECT_EQ(miss.errors, 0u);
    EXPECT_NEAR(miss.hi, -std::log(1 - 0.99) / 100, 1e-15);
    frame_meter_add(f, 0, 0);
    frame_meter_add(f, 1, 0);
    EXPECT_EQ(frame_meter_get_enough(f), 0);
    frame_meter_add(f, 0, 1);
    EXPECT_EQ(frame_meter_get_enough(f), 1);

    std::vector<uint8_t> blob(frame_meter_state_bytes(f));
    ASSERT_EQ(blob.size(), 48u);
    frame_meter_get_state(f, blob.data());
    frame_meter_t* g = frame_meter_create(0, 0.5);
    ASSERT_EQ(frame_meter_set_state(g, blob.data()), OV_OK);
    EXPECT_EQ(frame_meter_get_frames(g), 103u);
    EXPECT_EQ(frame_meter_get_errors(g), 3u);
    EXPECT_EQ(frame_meter_fer(g).conf, 0.5);
    blob[4] = 2; // another version
    EXPECT_EQ(frame_meter_set_state(g, blob.data()), OV_ERR_INVALID);
    frame_meter_reset(g);
    EXPECT_EQ(frame_meter_get_frames(g), 0u);
    frame_meter_reset(nullptr);
    frame_meter_add(nullptr, 1, 1);
    frame_meter_destroy(g);
    frame_meter_destroy(f);
}
