// Windows and spectrum helpers: window shapes against their closed forms and
// published values, ENBW, the sidelobe-to-beta formula, dB magnitudes with
// their floor and NaN rule, peak finding, occupied bandwidth and the median.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "window/window_core.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

using WindowFn = void (*)(float*, uint64_t);
void kaiser6(float* w, uint64_t n) { kaiser_window(w, n, 6.0f); }

std::vector<float> make(WindowFn fn, uint64_t n) {
    std::vector<float> w(n + 1, -7.0f); // one guard value past the end
    fn(w.data(), n);
    EXPECT_EQ(-7.0f, w[n]) << "wrote past n";
    w.pop_back();
    return w;
}

} // namespace

// Four-place values of the 8-point windows (the same as
// scipy.signal.windows.hann / kaiser(8, 6) / blackmanharris with sym=True).
TEST(Window, EightPointValues) {
    const struct {
        const char* name;
        WindowFn fn;
        double v[8];
    } cases[] = {
        {"hann", hann_window, {0.0, 0.1883, 0.6113, 0.9505, 0.9505, 0.6113, 0.1883, 0.0}},
        {"kaiser6", kaiser6, {0.0149, 0.1998, 0.5913, 0.9454, 0.9454, 0.5913, 0.1998, 0.0149}},
        {"blackman-harris",
         blackman_harris_window,
         {0.0001, 0.0334, 0.3328, 0.8894, 0.8894, 0.3328, 0.0334, 0.0001}},
    };
    for (const auto& c : cases) {
        const auto w = make(c.fn, 8);
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(c.v[i], w[i], 5e-5) << c.name << " " << i;
        EXPECT_EQ(1.0f, make(c.fn, 1)[0]) << c.name;
        make(c.fn, 0); // writes nothing
    }
    EXPECT_EQ(0.0f, make(hann_window, 8)[0]);
    EXPECT_EQ(0.0f, make(hann_window, 8)[7]);
}

// Closed forms in double at many lengths: the windows are exact to float
// rounding (Hann to the rounding of its cosine).
TEST(Window, MatchClosedFormsAtManyLengths) {
    for (uint64_t n : {2, 3, 16, 255, 256, 1001, 4096}) {
        const auto hann = make(hann_window, n);
        const auto bh = make(blackman_harris_window, n);
        for (uint64_t k = 0; k < n; ++k) {
            const double a = 2 * kPi * static_cast<double>(k) / static_cast<double>(n - 1);
            EXPECT_NEAR(0.5 - 0.5 * std::cos(a), hann[k], 1.2e-7) << n << " " << k;
            const double b = 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
            EXPECT_NEAR(b, bh[k], 1e-7) << n << " " << k;
        }
        // Kaiser against the library's modified Bessel function where the
        // 40-term series has converged.
        for (float beta : {0.0f, 0.5f, 6.0f, 14.0f, 30.0f}) {
            std::vector<float> w(n);
            kaiser_window(w.data(), n, beta);
            const double i0b = std::cyl_bessel_i(0.0, static_cast<double>(beta));
            for (uint64_t j = 0; j < n; ++j) {
                const double x = 2.0 * static_cast<double>(j) / static_cast<double>(n - 1) - 1.0;
                const double want = std::cyl_bessel_i(0.0, beta * std::sqrt(std::max(0.0, 1 - x * x))) / i0b;
                EXPECT_NEAR(want, w[j], 2e-7 * std::max(1.0, want)) << n << " beta " << beta << " " << j;
            }
        }
    }
}

// The series stops after 40 terms, and that cap is part of the window: at
// beta 60 the edge value departs from the converged Bessel ratio by ~0.4 %.
TEST(Window, KaiserSeriesCapShowsAtLargeBeta) {
    std::vector<float> w(33);
    kaiser_window(w.data(), w.size(), 60.0f);
    const double exact_edge = 1.0 / std::cyl_bessel_i(0.0, 60.0);
    const double rel = w[0] / exact_edge - 1.0;
    EXPECT_GT(rel, 0.002);
    EXPECT_LT(rel, 0.006);
    EXPECT_EQ(1.0f, w[16]); // centre: the same capped series above and below
    kaiser_window(w.data(), w.size(), 40.0f);
    EXPECT_NEAR(1.0, w[0] / (1.0 / std::cyl_bessel_i(0.0, 40.0)), 1e-6);
}

TEST(Window, EquivalentNoiseBandwidth) {
    EXPECT_NEAR(12.0 / 7.0, kaiser_enbw(make(hann_window, 8).data(), 8), 1e-6);
    for (uint64_t n : {64, 1000}) // symmetric Hann: 1.5 N / (N - 1)
        EXPECT_NEAR(1.5 * n / (n - 1), kaiser_enbw(make(hann_window, n).data(), n), 1e-5) << n;
    const std::vector<float> ones(37, 1.0f);
    EXPECT_EQ(1.0f, kaiser_enbw(ones.data(), ones.size()));
    EXPECT_TRUE(std::isnan(kaiser_enbw(ones.data(), 0)));
    // Blackman-Harris (4-term minimum) is close to 2.0 bins for large N.
    EXPECT_NEAR(2.0044, kaiser_enbw(make(blackman_harris_window, 4096).data(), 4096), 2e-3);
}

TEST(Window, BetaForSidelobe) {
    const struct { double atten, beta; } cases[] = {
        {90.0, 11.977794},
        {60.0, 8.162198}, // 60 is not above 60: the middle formula
        {60.000001, 0.12438 * (60.000001 + 6.3)},
        {30.0, 0.76609 * std::pow(30.0 - 13.26, 0.4) + 0.09834 * (30.0 - 13.26)},
        {13.26, 0.0},
        {10.0, 0.0},
        {-5.0, 0.0},
        {std::nan(""), 0.0},
    };
    for (auto c : cases)
        EXPECT_NEAR(c.beta, kaiser_beta_for_sidelobe(c.atten), 5e-7) << c.atten;
}

TEST(Window, MagnitudeDb) {
    const ov_cf32 x32[] = {{1, 0}, {0.1f, 0}, {0, 0}, {0, -3}, {kNaN, 0}, {3, 4}};
    float out[6];
    magnitude_db_cf32(x32, 6, out, 1e-12f, 0.0f);
    EXPECT_NEAR(0.0f, out[0], 1e-6);
    EXPECT_NEAR(-20.0f, out[1], 1e-5);
    EXPECT_NEAR(-240.0f, out[2], 1e-4);
    EXPECT_NEAR(20 * std::log10(3.0), out[3], 1e-5);
    EXPECT_TRUE(std::isnan(out[4])); // NaN is not hidden by the floor
    EXPECT_NEAR(20 * std::log10(5.0), out[5], 1e-5);
    magnitude_db_cf32(x32, 3, out, 0.0f, 0.0f);
    EXPECT_EQ(-kInf, out[2]);
    magnitude_db_cf32(x32, 1, out, 1e-12f, -3.5f);
    EXPECT_NEAR(-3.5f, out[0], 1e-6);

    const ov_cf64 x64[] = {{1, 0}, {10, 0}, {0, 0}, {std::nan(""), 1}};
    magnitude_db_cf64(x64, 4, out, 1e-12, 1.0f);
    EXPECT_EQ(1.0f, out[0]);
    EXPECT_EQ(21.0f, out[1]);
    EXPECT_NEAR(-239.0f, out[2], 1e-4);
    EXPECT_TRUE(std::isnan(out[3]));
}

namespace {

std::vector<ov_peak_t> peaks(const std::vector<float>& db, uint64_t n_peaks, float min_db) {
    std::vector<ov_peak_t> out(std::min<uint64_t>(n_peaks, db.size()) + 1);
    const uint64_t k = find_peaks_f32(db.data(), db.size(), n_peaks, out.data(), min_db);
    out.resize(k);
    return out;
}

} // namespace

TEST(Window, FindPeaks) {
    // Parabolic interpolation of a symmetric peak: exactly at its bin.
    std::vector<float> db(32, -60.0f);
    db[7] = -15.0f;
    db[8] = -10.0f;
    db[9] = -15.0f;
    auto p = peaks(db, 2, -30.0f);
    ASSERT_EQ(1u, p.size());
    EXPECT_FLOAT_EQ(-0.25f, p[0].freq_norm);
    EXPECT_FLOAT_EQ(-10.0f, p[0].level);

    // Asymmetric peak against the textbook parabola p = (a - g) / (2 (a - 2b + g)),
    // level b - (a - g) p / 4; bin n/2 is frequency 0.
    std::vector<float> d2(64, -80.0f);
    d2[32] = -3.0f, d2[31] = -9.0f, d2[33] = -5.0f;
    p = peaks(d2, 4, -50.0f);
    ASSERT_EQ(1u, p.size());
    const double a = -9, b = -3, g = -5, off = 0.5 * (a - g) / (a - 2 * b + g);
    EXPECT_NEAR(off / 64, p[0].freq_norm, 1e-7);
    EXPECT_NEAR(b - 0.25 * (a - g) * off, p[0].level, 1e-5);

    // Flat top: one peak from the left bin, half a bin to its right.
    std::vector<float> flat(16, -40.0f);
    flat[4] = flat[5] = -6.0f;
    p = peaks(flat, 5, -30.0f);
    ASSERT_EQ(1u, p.size());
    EXPECT_FLOAT_EQ((4 - 8 + 0.5f) / 16.0f, p[0].freq_norm);

    // Several peaks: highest first, at most n_peaks, only above min_db; bin 1
    // maps to (1 - n/2) / n.
    std::vector<float> many(40, -100.0f);
    const int bins[] = {1, 5, 12, 20, 27, 38};
    const float lv[] = {-10, -30, -5, -70, -20, -1};
    for (int i = 0; i < 6; ++i)
        many[bins[i]] = lv[i];
    p = peaks(many, 3, -50.0f);
    ASSERT_EQ(3u, p.size());
    EXPECT_FLOAT_EQ(-1.0f, p[0].level);
    EXPECT_FLOAT_EQ(-5.0f, p[1].level);
    EXPECT_FLOAT_EQ(-10.0f, p[2].level);
    EXPECT_FLOAT_EQ((1 - 20) / 40.0f, p[2].freq_norm);
    p = peaks(many, UINT64_MAX, -50.0f);
    ASSERT_EQ(5u, p.size());
    EXPECT_FLOAT_EQ(-20.0f, p[3].level);
    EXPECT_FLOAT_EQ(-30.0f, p[4].level);
    EXPECT_FLOAT_EQ((5 - 20) / 40.0f, p[4].freq_norm);
    EXPECT_EQ(3u, peaks(many, 10, -15.0f).size());
    // The end bins are never peaks.
    std::vector<float> ends(10, -100.0f);
    ends[0] = ends[9] = 0.0f;
    EXPECT_EQ(0u, peaks(ends, 4, -200.0f).size());

    // NaN never qualifies; an infinite neighbour still gives a finite record.
    std::vector<float> odd(12, -50.0f);
    odd[3] = kNaN;
    odd[4] = -10.0f; // left neighbour NaN: not a peak
    odd[8] = -20.0f;
    odd[9] = -kInf;
    p = peaks(odd, 4, -40.0f);
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ(-20.0f, p[0].level);
    EXPECT_TRUE(std::isfinite(p[0].freq_norm));
    EXPECT_GE(p[0].freq_norm, (8 - 6 - 0.5f) / 12.0f);
    EXPECT_LE(p[0].freq_norm, (8 - 6 + 0.5f) / 12.0f);

    EXPECT_EQ(0u, find_peaks_f32(db.data(), 2, 4, p.data(), -100.0f));
    EXPECT_EQ(0u, find_peaks_f32(db.data(), db.size(), 0, p.data(), -100.0f));
}

TEST(Window, OccupiedBandwidth) {
    std::vector<double> one(100, 0.0);
    one[40] = 5.0;
    EXPECT_DOUBLE_EQ(1000.0 / 100, obw_from_power(one.data(), 100, 1000.0, 0.99));
    const std::vector<double> flat(200, 1.0);
    // 99 % of a flat spectrum: from the bin where the running sum reaches
    // 0.5 % (1 - 0.99 rounds up, so bin 1) to the one reaching 99.5 % (bin 198).
    EXPECT_DOUBLE_EQ(1000.0 * 198 / 200, obw_from_power(flat.data(), 200, 1000.0, 0.99));
    EXPECT_DOUBLE_EQ(0.0, obw_from_power(flat.data(), 0, 1000.0, 0.99));
    const std::vector<double> zero(10, 0.0);
    EXPECT_DOUBLE_EQ(0.0, obw_from_power(zero.data(), 10, 1000.0, 0.99));

    // Rectangular band of 20 bins inside 100: 99 % sits in those 20 bins.
    std::vector<double> band(100, 0.0);
    for (int i = 30; i < 50; ++i)
        band[i] = 2.0;
    EXPECT_DOUBLE_EQ(20 * 48000.0 / 100, obw_from_power(band.data(), 100, 48000.0, 0.99));

    // No bandwidth rather than an undefined start: NaN fraction, NaN power,
    // and fractions whose lower threshold is never reached.
    std::vector<double> nanp(flat);
    nanp[7] = std::nan("");
    EXPECT_DOUBLE_EQ(0.0, obw_from_power(flat.data(), 200, 1000.0, std::nan("")));
    EXPECT_DOUBLE_EQ(0.0, obw_from_power(nanp.data(), 200, 1000.0, 0.99));
    EXPECT_DOUBLE_EQ(0.0, obw_from_power(flat.data(), 200, 1000.0, -1.5));
    EXPECT_DOUBLE_EQ(0.0, obw_from_power(flat.data(), 200, 1000.0, -0.5));
    EXPECT_DOUBLE_EQ(1000.0, obw_from_power(flat.data(), 200, 1000.0, 2.0)); // whole span
}

TEST(Window, NoiseFloorIsTheMedian) {
    const float a[] = {3, 1, 2};
    const float b[] = {4, 1, 3, 2};
    EXPECT_DOUBLE_EQ(2.0, noise_floor_db(a, 3));
    EXPECT_DOUBLE_EQ(2.5, noise_floor_db(b, 4));
    EXPECT_DOUBLE_EQ(0.0, noise_floor_db(a, 0));
    const float with_nan[] = {kNaN, 1, 2}; // NaN sorts last
    EXPECT_DOUBLE_EQ(2.0, noise_floor_db(with_nan, 3));
    const float all_nan[] = {kNaN, kNaN, kNaN, kNaN, 5, 1};
    EXPECT_TRUE(std::isnan(noise_floor_db(all_nan, 6)));

    // Against a full sort on random data, odd and even sizes.
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(-90.0f, 6.0f);
    for (uint64_t n : {1, 2, 5, 6, 1023, 1024}) {
        std::vector<float> v(n);
        for (auto& x : v)
            x = nd(rng);
        const auto keep = v;
        std::vector<float> s(v);
        std::sort(s.begin(), s.end());
        const double want = n % 2 ? s[n / 2] : (static_cast<double>(s[n / 2]) + s[n / 2 - 1]) * 0.5;
        EXPECT_DOUBLE_EQ(want, noise_floor_db(v.data(), n)) << n;
        EXPECT_EQ(keep, v); // input untouched
    }
}
