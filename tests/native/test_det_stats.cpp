// Detection statistics: the special functions against SciPy (tables written
// by gen_det_reference.py), the sizing functions on worked examples, the
// searches' results checked against their definitions, and the bounded
// behaviour on unreachable or invalid targets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "det/det_core.h"
#include "det_internal.h"
#include "det_reference.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

::testing::AssertionResult rel_close(double got, double want, double tol) {
    const double err = std::fabs(got - want) / std::fabs(want);
    if (err <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " want " << want << " rel err " << err;
}

} // namespace

TEST(DetSpecial, MarcumQMatchesNoncentralChiSquare) {
    // Reference: scipy.stats.ncx2.sf(b^2, 2m, a^2) (gammaincc for a = 0);
    // 40-digit values where SciPy itself loses digits in the far tail.
    for (const auto& r : detref::kMarcum)
        EXPECT_TRUE(rel_close(marcum_q(r.m, r.a, r.b), r.q, 1e-9))
            << "m=" << r.m << " a=" << r.a << " b=" << r.b << " src=" << r.src;
}

TEST(DetSpecial, IncompleteGammaAndBetaMatchScipy) {
    for (const auto& r : detref::kGammaQ)
        EXPECT_TRUE(rel_close(ov::det::gammaq(r.a, r.x), r.q, 1e-9)) << "a=" << r.a << " x=" << r.x;
    for (const auto& r : detref::kBeta)
        EXPECT_TRUE(rel_close(ov::det::incbeta(r.a, r.b, r.x), r.i, 1e-9))
            << "a=" << r.a << " b=" << r.b << " x=" << r.x;
}

TEST(DetSpecial, MarcumQClosedFormsAndDomain) {
    const struct { int32_t m; double a, b, want; } cases[] = {
        {1, 0.0, 1.0, std::exp(-0.5)},
        {1, 0.0, 2.0, std::exp(-2.0)},
        {2, 0.0, 2.0, 3.0 * std::exp(-2.0)},
        {1, 2.0, 0.0, 1.0},
        {5, 3.0, -1.0, 1.0},
        {1, 50.0, 1.0, 1.0}, // deep in the signal region
    };
    for (const auto& c : cases)
        EXPECT_TRUE(rel_close(marcum_q(c.m, c.a, c.b), c.want, 1e-14)) << c.m << " " << c.a << " " << c.b;
    // Q depends on a only through a^2.
    EXPECT_EQ(marcum_q(3, -2.5, 4.0), marcum_q(3, 2.5, 4.0));
    EXPECT_TRUE(std::isnan(marcum_q(0, 1.0, 1.0)));
    EXPECT_TRUE(std::isnan(marcum_q(1, kNaN, 1.0)));
    EXPECT_TRUE(std::isnan(marcum_q(1, 1.0, kNaN)));
    // Far beyond any window the envelope is Gaussian; the value stays a probability.
    const double big = marcum_q(1, 1e6, 1e6 + 1.0);
    EXPECT_NEAR(big, 0.5 * std::erfc(1.0 / std::sqrt(2.0)), 1e-6);
}

TEST(DetThresholds, MatchScipyQuantiles) {
    // sqrt(chi2.isf(pfa, 2n)) up to 100000 looks and pfa 1e-20.
    for (const auto& r : detref::kThrNoncoh)
        EXPECT_TRUE(rel_close(det_threshold_noncoherent(r.pfa, r.n), r.t, 1e-9)) << r.pfa << " " << r.n;
    for (const auto& r : detref::kThrF)
        EXPECT_TRUE(rel_close(det_threshold_f(r.pfa, r.n), r.t, 1e-9)) << r.pfa << " " << r.n;
    // norm.isf, also below 3e-17 where 1 - (1 - 2p)^2 rounds to 0.
    for (const auto& r : detref::kQInv) {
        if (r.z == 0.0) {
            EXPECT_EQ(det_q_inv(r.p), 0.0);
        } else {
            EXPECT_TRUE(rel_close(det_q_inv(r.p), r.z, 1e-12)) << r.p;
        }
    }
}

TEST(DetThresholds, WorkedValuesAndNeutralResults) {
    EXPECT_TRUE(rel_close(det_threshold(1e-6), 5.256521769756932, 1e-15));
    EXPECT_TRUE(rel_close(det_threshold_power(1e-6), 13.815510557964274, 1e-15));
    EXPECT_EQ(det_threshold_noncoherent(1e-3, 1), det_threshold(1e-3));
    EXPECT_EQ(det_threshold_noncoherent(1e-3, -5), det_threshold(1e-3));
    EXPECT_TRUE(rel_close(det_threshold_f(1e-3, 2), 999.0, 1e-12));
    for (double p : {0.0, 1.0, -0.5, 2.0, kNaN})
        EXPECT_EQ(det_q_inv(p), 0.0) << p;
    EXPECT_EQ(det_q_inv(0.5), 0.0);
    for (auto [pfa, n] : {std::pair{0.0, 4}, {1.0, 4}, {kNaN, 4}, {1e-3, 0}})
        EXPECT_EQ(det_threshold_f(pfa, n), 0.0) << pfa << " " << n;
}

TEST(DetProbabilities, CoherentAndPowerDetectors) {
    const double eta = det_threshold(1e-6);
    EXPECT_TRUE(rel_close(det_pd(1.613, 8, eta), 0.9000125772757515, 1e-9));
    EXPECT_TRUE(rel_close(det_pd(0.0, 8, eta), 1e-6, 1e-12)); // no signal: pd is pfa
    EXPECT_TRUE(rel_close(det_pd_power(0.25, 84, det_threshold_power(1e-6)), det_pd(0.5, 84, eta), 1e-12));
    // One non-coherent look is the coherent detector.
    for (int32_t n_coh : {1, 8, 100})
        EXPECT_EQ(det_pd_noncoherent(0.7, n_coh, 1, eta), det_pd(0.7, n_coh, eta));
}

TEST(DetSizing, DwellAndSnr) {
    EXPECT_EQ(det_dwell(0.5, 0.9, 1e-6, 256), 84);
    EXPECT_EQ(det_dwell_power(0.25, 0.9, 1e-6, 256), 84);
    EXPECT_EQ(det_dwell(0.5, 0.9, 1e-6, 83), -1);
    EXPECT_EQ(det_dwell(0.5, 0.9, 1e-6, 0), -1);
    EXPECT_EQ(det_dwell(0.5, kNaN, 1e-6, 256), -1);

    const double s = det_snr(8, 0.9, 1e-6);
    EXPECT_TRUE(rel_close(s, 1.6129819569820496, 1e-9));
    EXPECT_NEAR(det_pd(s, 8, det_threshold(1e-6)), 0.9, 1e-9);
    EXPECT_TRUE(rel_close(det_snr_power(8, 0.9, 1e-6), 2.6017107935496426, 1e-9));
}

TEST(DetSizing, LongDwellsAreTheSmallestThatReachTheTarget) {
    // Past the dwells tried one by one the search bisects; the answer must
    // still be the first dwell that reaches pd_min.
    const double eta = det_threshold(1e-6);
    for (double snr : {0.05, 0.01, 0.001}) {
        const int32_t d = det_dwell(snr, 0.9, 1e-6, INT32_MAX);
        ASSERT_GT(d, 4096) << snr;
        EXPECT_GE(det_pd(snr, d, eta), 0.9) << snr;
        EXPECT_LT(det_pd(snr, d - 1, eta), 0.9) << snr;
    }
}

TEST(DetSizing, UnreachableTargetsEndWithFailure) {
    // Each of these would run without end (or for two billion evaluations)
    // as a plain search; they must come back with the failure result.
    EXPECT_EQ(det_dwell(0.0, 0.9, 1e-6, INT32_MAX), -1);
    EXPECT_EQ(det_dwell_power(1e-9, 0.9, 1e-6, INT32_MAX), -1);
    EXPECT_EQ(det_snr(8, 1.5, 1e-6), kInf);
    EXPECT_EQ(det_snr(0, 0.9, 1e-6), kInf);
    EXPECT_EQ(det_snr_power(8, 1.5, 1e-6), kInf);
    EXPECT_TRUE(std::isnan(det_snr(8, kNaN, 1e-6)));
    EXPECT_EQ(det_n_noncoh(0.001, 16, 0.9, 1e-6, 100000), -1);
    EXPECT_EQ(det_n_noncoh(2.0, 16, 0.9, 1e-3, 0), -1);
}

TEST(DetSizing, NonCoherentLookCount) {
    auto reaches = [](double snr, int32_t n_coh, int32_t n) {
        return det_pd_noncoherent(snr, n_coh, n, det_threshold_noncoherent(1e-3, n)) >= 0.9;
    };
    EXPECT_EQ(det_n_noncoh(2.0, 16, 0.9, 1e-3, 64), 1);
    // One look falls short, two reach: with three allowed the answer is 2
    // (stopping the bisection early would return the untested 1).
    ASSERT_FALSE(reaches(1.3166, 4, 1));
    ASSERT_TRUE(reaches(1.3166, 4, 2));
    EXPECT_EQ(det_n_noncoh(1.3166, 4, 0.9, 1e-3, 3), 2);
    // Every limit at or above the answer gives the same answer; below it, -1.
    for (int32_t max_n = 1; max_n <= 12; ++max_n)
        EXPECT_EQ(det_n_noncoh(1.0, 4, 0.9, 1e-3, max_n), max_n < 5 ? -1 : 5) << max_n;
    // Up to the 100000 looks the acquisition search allows.
    const int32_t n = det_n_noncoh(0.05, 16, 0.9, 1e-6, 100000);
    ASSERT_GT(n, 1);
    auto reaches6 = [](int32_t k) {
        return det_pd_noncoherent(0.05, 16, k, det_threshold_noncoherent(1e-6, k)) >= 0.9;
    };
    EXPECT_TRUE(reaches6(n));
    EXPECT_FALSE(reaches6(n - 1));
}

TEST(DetSizing, GaussianStatistic) {
    EXPECT_EQ(det_dwell_gauss(0.4, 0.5, 0.99, 1e-5), 136);
    EXPECT_EQ(det_dwell_gauss(0.8, 0.5, 0.99, 1e-5), 34);
    EXPECT_TRUE(rel_close(det_threshold_gauss(0.4, 0.99, 1e-5), 0.2588218092997955, 1e-12));
    // Far-tail pfa: finite, and no NaN reaches the integer conversion.
    EXPECT_GT(det_dwell_gauss(0.4, 0.5, 0.99, 1e-300), 136);
    EXPECT_EQ(det_dwell_gauss(1e-300, 1e300, 0.99, 1e-5), INT32_MAX);
    const struct { double mean, var, pd, pfa; } invalid[] = {
        {0.0, 0.5, 0.99, 1e-5}, {0.4, 0.0, 0.99, 1e-5}, {0.4, 0.5, 1.0, 1e-5}, {0.4, 0.5, 0.99, 0.0},
        {0.4, 0.5, 1e-5, 0.99}, {kNaN, 0.5, 0.99, 1e-5}, {0.4, 0.5, kNaN, 1e-5},
    };
    for (const auto& c : invalid) {
        EXPECT_EQ(det_dwell_gauss(c.mean, c.var, c.pd, c.pfa), -1) << c.mean << " " << c.var << " " << c.pd;
        if (c.var > 0.0) {
            EXPECT_EQ(det_threshold_gauss(c.mean, c.pd, c.pfa), 0.0) << c.mean << " " << c.pd;
        }
    }
}

TEST(DetSizing, VerificationAndSmoothing) {
    const struct { double p_look, p_target; int32_t want; } counts[] = {
        {1e-3, 1e-6, 2}, {1e-3, 1e-9, 3}, {0.5, 1e-3, 10}, {1e-3, 0.5, 1},
        {0.0, 1e-6, 1}, {-1.0, 1e-6, 1},
        {1.0, 1e-6, INT32_MAX}, {0.5, 0.0, INT32_MAX}, {0.5, -1.0, INT32_MAX},
        {1.0 - 1e-15, 1e-300, INT32_MAX}, // 6.9e17 looks: saturated, not undefined
        {kNaN, 0.5, INT32_MAX}, {0.5, kNaN, INT32_MAX},
    };
    for (const auto& c : counts)
        EXPECT_EQ(det_verify_count(c.p_look, c.p_target), c.want) << c.p_look << " " << c.p_target;

    EXPECT_EQ(det_verify_delay(1.0, 8), 8.0);
    EXPECT_TRUE(rel_close(det_verify_delay(0.5, 2), 6.0, 1e-15));
    EXPECT_TRUE(rel_close(det_verify_delay(0.9, 8), 13.230573125418768, 1e-13));
    EXPECT_EQ(det_verify_delay(0.9, 0), det_verify_delay(0.9, 1));
    EXPECT_EQ(det_verify_delay(0.0, 4), kInf);

    EXPECT_EQ(det_ema_alpha(0.0, 0.0), 1.0);
    EXPECT_EQ(det_ema_alpha(10.0, 3.0), 1.0);
    EXPECT_TRUE(rel_close(1.0 / det_ema_alpha(0.0, 20.0), 50.5, 1e-13));
}
