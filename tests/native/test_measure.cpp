// Tone, NPR and IMD measurements and the capture planners.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "fft/fft_core.h"
#include "measure/measure_core.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// These deleters let unique_ptr release each measurement object through its own destroy function.
struct ToneDel {
    void operator()(tonemeas_t* o) const { tonemeas_destroy(o); }
};
struct NprDel {
    void operator()(nprmeas_t* o) const { nprmeas_destroy(o); }
};
struct ImdDel {
    void operator()(imdmeas_t* o) const { imdmeas_destroy(o); }
};
using Tone = std::unique_ptr<tonemeas_t, ToneDel>;
using Npr = std::unique_ptr<nprmeas_t, NprDel>;
using Imd = std::unique_ptr<imdmeas_t, ImdDel>;

// Sum of a * cos(2 pi c t / n) over (cycles, amplitude) pairs.
std::vector<float> tones(uint64_t len, uint64_t n, std::initializer_list<std::pair<double, double>> parts) {
    // The tone frequency is c cycles over n samples, so when len exceeds n the signal simply
    // continues, for example 8192 samples at n 4096.
    std::vector<float> x(len);
    for (uint64_t t = 0; t < len; ++t) {
        double v = 0.0;
        for (auto [c, a] : parts)
            v += a * std::cos(2.0 * kPi * c * static_cast<double>(t) / static_cast<double>(n));
        x[t] = static_cast<float>(v);
    }
    return x;
}

tone_metrics_t analyze(tonemeas_t* o, const std::vector<float>& x) {
    tone_metrics_t r;
    tonemeas_analyze(&r, o, x.data(), x.size());
    return r;
}

// The callers fill a record with 0xff bytes first, so a true result shows that the analyzer wrote
// zero over every byte.
bool all_zero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

// ---- tone -------------------------------------------------------------------

TEST(ToneMeasure, PlanFollowsDynamicRange) {
    // For n 4096 the plan doubles nfft to 8192, and in both plans the spur guard is 2 × lobe − 1
    // bins (23 for 12, 17 for 9).
    Tone a(tonemeas_create(4096, 8, 0, 0, 1.0, 1.0, 0.0));
    ASSERT_TRUE(a);
    EXPECT_EQ(tonemeas_nfft(a.get()), 8192u);
    EXPECT_EQ(tonemeas_lobe_bins(a.get()), 12u);
    EXPECT_EQ(tonemeas_spur_guard_bins(a.get()), 23u);
    EXPECT_NEAR(tonemeas_beta(a.get()), 15.709, 1e-3);
    // A nonzero third argument (12) gives a smaller beta, which narrows the lobe and the guard.
    Tone b(tonemeas_create(8192, 8, 12, 0, 1.0, 1.0, 0.0));
    ASSERT_TRUE(b);
    EXPECT_EQ(tonemeas_nfft(b.get()), 16384u);
    EXPECT_NEAR(tonemeas_beta(b.get()), 11.4803, 1e-4);
    EXPECT_EQ(tonemeas_lobe_bins(b.get()), 9u);
    EXPECT_EQ(tonemeas_spur_guard_bins(b.get()), 17u);
}

TEST(ToneMeasure, RefusesBadConfiguration) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // Refused here: n of 1, and a rate that is zero, negative, infinite or NaN.
    EXPECT_EQ(tonemeas_create(1, 8, 0, 0, 1.0, 1.0, 0.0), nullptr);
    EXPECT_EQ(tonemeas_create(4096, 8, 0, 0, 0.0, 1.0, 0.0), nullptr);
    EXPECT_EQ(tonemeas_create(4096, 8, 0, 0, -1.0, 1.0, 0.0), nullptr);
    EXPECT_EQ(tonemeas_create(4096, 8, 0, 0, inf, 1.0, 0.0), nullptr);
    EXPECT_EQ(tonemeas_create(4096, 8, 0, 0, nan, 1.0, 0.0), nullptr);
    // Harmonics above nfft are refused; nfft itself is the largest taken.
    EXPECT_EQ(tonemeas_create(4096, 8193, 0, 0, 1.0, 1.0, 0.0), nullptr);
    EXPECT_EQ(tonemeas_create(4096, UINT64_MAX, 0, 0, 1.0, 1.0, 0.0), nullptr);
    // A second argument of 8192, equal to nfft, is the largest one accepted.
    Tone ok(tonemeas_create(4096, 8192, 0, 0, 1.0, 1.0, 0.0));
    EXPECT_TRUE(ok);
    EXPECT_EQ(nprmeas_create(1, 0, 1.0, 1.0, 0.0), nullptr);
    EXPECT_EQ(nprmeas_create(4096, 0, nan, 1.0, 0.0), nullptr);
    EXPECT_EQ(imdmeas_create(4096, 0, 0.0, 1.0, 0.0), nullptr);
    EXPECT_EQ(imdmeas_create(4096, 0, inf, 1.0, 0.0), nullptr);
}

TEST(ToneMeasure, ThdOfSecondHarmonic) {
    Tone o(tonemeas_create(4096, 8, 0, 0, 1.0, 1.0, 0.0));
    // A harmonic at 0.01 amplitude is 20·log10(0.01) = −40 dB, which is 1 %.
    const auto r = analyze(o.get(), tones(4096, 4096, {{300, 1.0}, {600, 0.01}}));
    EXPECT_NEAR(r.thd, -40.0, 0.05);
    EXPECT_NEAR(r.thd_pct, 1.0, 0.01);
    EXPECT_LT(std::fabs(r.fund_dbfs), 0.1);
    EXPECT_NEAR(r.fund_freq, 300.0 / 4096, 1e-5);
    EXPECT_NEAR(r.worst_spur_freq, 600.0 / 4096, 1e-5);
    EXPECT_EQ(r.worst_spur_is_harm, 1);
    EXPECT_NEAR(r.worst_spur_dbc, -40.0, 0.05);
    EXPECT_EQ(r.lobe_bins, 12u);
    // With rate 1 the bin width is 1/nfft.
    EXPECT_DOUBLE_EQ(r.bin_hz, 1.0 / 8192);
    // 10·log10(8192/2) = 36.1236, the same figure measure_proc_gain(8192) gives below.
    EXPECT_NEAR(r.proc_gain_db, 36.1236, 1e-4);
    EXPECT_DOUBLE_EQ(r.amp_uncert_db, 0.01);
    EXPECT_DOUBLE_EQ(r.floor_uncert_db, 4.34 / std::sqrt(static_cast<double>(r.n_noise_bins)));
    EXPECT_DOUBLE_EQ(r.thd_n, -r.sinad);
    EXPECT_DOUBLE_EQ(r.sfdr_dbc, -r.worst_spur_dbc);
}

TEST(ToneMeasure, ComplexToneFrequency) {
    Tone o(tonemeas_create(4096, 8, 0, 0, 1.0, 1.0, 0.0));
    std::vector<ov_cf32> x(4096);
    for (int t = 0; t < 4096; ++t) {
        const double ph = 2.0 * kPi * 137.0 * t / 4096.0;
        x[t] = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
    }
    tone_metrics_t r;
    tonemeas_analyze_complex(&r, o.get(), x.data(), x.size());
    EXPECT_NEAR(r.fund_freq, 137.0 / 4096, 1e-5);
    EXPECT_LT(std::fabs(r.fund_dbfs), 0.2);
    // Below DC: the conjugate tone reads a negative frequency.
    for (auto& s : x)
        s.im = -s.im;
    tonemeas_analyze_complex(&r, o.get(), x.data(), x.size());
    EXPECT_NEAR(r.fund_freq, -137.0 / 4096, 1e-5);
}

TEST(ToneMeasure, HarmonicOnTheFundamentalIsSkipped) {
    Tone o(tonemeas_create(4096, 8, 0, 0, 1.0, 1.0, 0.0));
    // 2 x 1365 = 2730 cycles folds to 1366, inside the fundamental's lobe
    // (and so do the higher orders onto masked bins or each other): no
    // harmonic is measured and the 2730-cycle power folds back onto the
    // tone's own lobe.
    const auto folded = analyze(o.get(), tones(4096, 4096, {{1365, 1.0}, {2730, 0.01}}));
    EXPECT_LT(folded.thd, -250.0);
    // At 1000 cycles the harmonic lands at 2000, well clear of the lobe, so the full −40 dB is
    // measured.
    const auto apart = analyze(o.get(), tones(4096, 4096, {{1000, 1.0}, {2000, 0.01}}));
    EXPECT_NEAR(apart.thd, -40.0, 0.05);
}

TEST(ToneMeasure, OverlappingLobesAreCountedOnce) {
    // n 64: nfft 128, L = 12 bins, so a 2nd harmonic 20 bins from the
    // fundamental has a lobe overlapping the fundamental's. Every bin belongs
    // to the fundamental, a harmonic or the noise exactly once.
    Tone o(tonemeas_create(64, 2, 0, 0, 1.0, 1.0, 0.0));
    ASSERT_TRUE(o);
    const auto x = tones(64, 64, {{10.0, 1.0}, {20.0, 0.01}});
    const auto r = analyze(o.get(), x);
    std::vector<float> sp(128);
    // Converting back to linear power relative to the fundamental: h = pf × 10^(thd/10) and nf =
    // pf × 10^(−snr/10).
    const double pf = std::pow(10.0, r.fund_dbfs / 10.0);
    const double h = pf * std::pow(10.0, r.thd / 10.0);
    const double nf = pf * std::pow(10.0, -r.snr / 10.0);
    EXPECT_GT(h, 1e-6);
    double total = 0.0;
    ASSERT_EQ(tonemeas_spectrum_dbfs(o.get(), x.data(), x.size(), sp.data(), sp.size()), 128u);
    for (int k = 0; k < 128; ++k)
        total += std::pow(10.0, sp[k] / 10.0) - 1e-30;
    // total is sum P / FS^2 over the two-sided spectrum; pf + h + nf above
    // are relative to Pref = enbw * nfft / n / 2. Only the far sidelobes
    // inside the DC guard belong to none of them.
    const double pref_ratio = tonemeas_enbw(o.get()) * 128.0 / 64.0 / 2.0;
    EXPECT_NEAR((pf + h + nf) * pref_ratio, total, 1e-4 * total);
}

TEST(ToneMeasure, IdealAdcSinad) {
    // 10e3 / 1e6 × 4096 = 40.96 cycles, which is taken as 41 cycles, or 41e6/4096 Hz.
    const double fin = ov_coherent_freq(1e6, 10e3, 4096);
    EXPECT_DOUBLE_EQ(fin, 41e6 / 4096);
    Tone o(tonemeas_create(4096, 8, 12, 0, 1e6, 1.0, 0.0));
    std::vector<float> x(4096);
    for (int t = 0; t < 4096; ++t)
        x[t] = static_cast<float>(std::round(2047.0 * std::cos(2.0 * kPi * 41.0 * t / 4096.0)));
    const auto r = analyze(o.get(), x);
    EXPECT_NEAR(r.sinad, 6.02 * 12 + 1.76, 0.1);
    EXPECT_NEAR(r.enob, 12.01, 0.02);
    // The floor sits the processing gain below the SINAD: −(74.0 + 36.1) ≈ −110.1 dBFS.
    EXPECT_NEAR(r.noise_floor_dbfs, -(r.sinad + r.proc_gain_db), 0.2);
    EXPECT_NEAR(r.noise_floor_dbfs, -110.2, 0.2);
    EXPECT_NEAR(r.fund_freq, fin, 1.0);
}

TEST(ToneMeasure, ShortOrDegenerateCaptureGivesZeros) {
    Tone o(tonemeas_create(4096, 8, 0, 0, 1.0, 1.0, 0.0));
    // One sample short of n is too short to analyze, so the record comes back all zero.
    auto x = tones(4095, 4096, {{300, 1.0}});
    tone_metrics_t r;
    std::memset(&r, 0xff, sizeof r);
    tonemeas_analyze(&r, o.get(), x.data(), x.size());
    EXPECT_TRUE(all_zero(&r, sizeof r));
    std::memset(&r, 0xff, sizeof r);
    tonemeas_analyze(&r, o.get(), nullptr, 0);
    EXPECT_TRUE(all_zero(&r, sizeof r));
    // No bin qualifies as a fundamental: all NaN.
    std::vector<float> nan(4096, std::nanf(""));
    std::memset(&r, 0xff, sizeof r);
    tonemeas_analyze(&r, o.get(), nan.data(), nan.size());
    EXPECT_TRUE(all_zero(&r, sizeof r));
}

TEST(ToneMeasure, NonFiniteCapturesFinish) {
    // inf and NaN samples must never reach an undefined conversion (run
    // under the sanitizers); the analysis completes whatever it reads.
    Tone o(tonemeas_create(1024, 1024, 0, 3, 1.0, 1.0, 0.0));
    const float specials[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                              std::nanf(""), 3e38f};
    for (float v : specials) {
        // Each capture is 2n = 2048 samples, and the special value is placed at sample 17.
        auto x = tones(2048, 1024, {{100, 1.0}});
        x[17] = v;
        tone_metrics_t r;
        tonemeas_analyze(&r, o.get(), x.data(), x.size());
        std::vector<ov_cf32> c(2048);
        for (size_t i = 0; i < c.size(); ++i)
            c[i] = {x[i], x[(i + 5) % c.size()]};
        tonemeas_analyze_complex(&r, o.get(), c.data(), c.size());
        time_stats_t ts;
        tonemeas_time_stats(&ts, o.get(), x.data(), x.size());
        std::vector<float> sp(2048);
        EXPECT_EQ(tonemeas_spectrum_dbfs(o.get(), x.data(), x.size(), sp.data(), sp.size()), 2048u);
    }
}

TEST(ToneMeasure, TimeStatsAndSpectrum) {
    Tone o(tonemeas_create(4096, 8, 0, 0, 1.0, 1.0, 0.0));
    const auto x = tones(4096, 4096, {{50, 0.8}});
    time_stats_t s;
    tonemeas_time_stats(&s, o.get(), x.data(), x.size());
    // A sine has a crest factor of √2, which is 3.01 dB, and a peak of 0.8 fills 80 % of full
    // scale.
    EXPECT_NEAR(s.crest_db, 3.01, 0.01);
    EXPECT_EQ(s.crest_db, s.papr_db);
    EXPECT_NEAR(s.fs_util_pct, 80.0, 0.01);
    EXPECT_NEAR(s.dc_offset, 0.0, 1e-6);
    EXPECT_NEAR(s.rms, 0.8 / std::sqrt(2.0), 1e-5);
    // A zero length returns an all-zero record.
    tonemeas_time_stats(&s, o.get(), x.data(), 0);
    EXPECT_TRUE(all_zero(&s, sizeof s));

    const auto fs = tones(4096, 4096, {{300, 1.0}});
    // The buffer is larger than nfft and filled with 7.0, so the check of sp[8192] shows that
    // nothing past nfft bins is written.
    std::vector<float> sp(9000, 7.0f);
    EXPECT_EQ(tonemeas_spectrum_dbfs_max_out(o.get()), 8192u);
    ASSERT_EQ(tonemeas_spectrum_dbfs(o.get(), fs.data(), fs.size(), sp.data(), sp.size()), 8192u);
    float mx = -1e9f;
    for (int i = 0; i < 8192; ++i)
        mx = std::max(mx, sp[i]);
    // A unit tone splits its power between the two sides of the spectrum, so each peak reads
    // 20·log10(0.5) = −6.02 dB.
    EXPECT_NEAR(mx, -6.02, 0.05);
    EXPECT_EQ(sp[8192], 7.0f);
    // The output room caps the count written, and an input of 100 samples, shorter than n, writes
    // nothing.
    EXPECT_EQ(tonemeas_spectrum_dbfs(o.get(), fs.data(), fs.size(), sp.data(), 10), 10u);
    EXPECT_EQ(tonemeas_spectrum_dbfs(o.get(), fs.data(), 100, sp.data(), sp.size()), 0u);
}

TEST(ToneMeasure, ObjectsInThreadsGiveSerialRecords) {
    // Each thread drives its own object, and its record must match the serial record byte for
    // byte.
    Tone a(tonemeas_create(4096, 8, 0, 0, 1.0, 1.0, 0.0)), b(tonemeas_create(4096, 8, 0, 0, 1.0, 1.0, 0.0));
    const auto xa = tones(8192, 4096, {{300, 1.0}, {600, 0.01}});
    const auto xb = tones(8192, 4096, {{777, 0.5}, {1554, 0.001}});
    const auto ra = analyze(a.get(), xa), rb = analyze(b.get(), xb);
    tone_metrics_t ta, tb;
    std::thread t1([&] { tonemeas_analyze(&ta, a.get(), xa.data(), xa.size()); });
    std::thread t2([&] { tonemeas_analyze(&tb, b.get(), xb.data(), xb.size()); });
    t1.join();
    t2.join();
    EXPECT_EQ(std::memcmp(&ra, &ta, sizeof ra), 0);
    EXPECT_EQ(std::memcmp(&rb, &tb, sizeof rb), 0);
}

// ---- NPR --------------------------------------------------------------------

// Random-phase multitone, flat over [0.05, 0.45] with a notch `depth_db` down
// over [0.20, 0.25], made by an inverse DFT of len bins.
std::vector<float> notched_noise(size_t len, double depth_db, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<double> ph(0.0, 2.0 * kPi);
    std::vector<std::complex<double>> X(len);
    // A 50 dB notch scales the amplitude by 10^(−50/20) ≈ 0.00316.
    const double notch = std::pow(10.0, -depth_db / 20.0);
    // Only bins 1 to len/2 − 1 are filled, so DC and the upper half stay zero, and the real part
    // of the inverse transform is the multitone.
    for (size_t k = 1; k < len / 2; ++k) {
        const double f = static_cast<double>(k) / static_cast<double>(len);
        double a = (f >= 0.05 && f <= 0.45) ? 1.0 : 0.0;
        if (f >= 0.20 && f <= 0.25)
            a *= notch;
        X[k] = std::polar(a, ph(g));
    }
    // Real signal: the real part of the inverse transform of the positive
    // bins (the same multitone NumPy's ifft gives, up to scale).
    fft_t* inv = fft_create(len, 1, 1);
    std::vector<ov_cf64> in(len), res(len);
    for (size_t k = 0; k < len; ++k)
        in[k] = {X[k].real(), X[k].imag()};
    fft_execute_cf64(inv, in.data(), len, res.data(), len);
    fft_destroy(inv);
    std::vector<double> x(len);
    for (size_t t = 0; t < len; ++t)
        x[t] = res[t].re;
    std::vector<float> out(len);
    for (size_t t = 0; t < len; ++t)
        out[t] = static_cast<float>(x[t] * 0.01);
    return out;
}

TEST(NprMeasure, NotchDepthAndBinCounts) {
    // For n 8192 the plan doubles nfft to 16384.
    Npr o(nprmeas_create(8192, 0, 1.0, 1.0, 0.0));
    ASSERT_TRUE(o);
    EXPECT_EQ(nprmeas_nfft(o.get()), 16384u);
    const auto x = notched_noise(32768, 50.0, 1);
    npr_metrics_t r;
    nprmeas_analyze(&r, o.get(), x.data(), x.size(), 0.05, 0.45, 0.20, 0.25, 0.01);
    EXPECT_NEAR(r.npr_db, 50.0, 0.5);
    // The notch spans 0.05 × 16384 = 819.2 bins, and removing 0.01 × 16384 = 163.84 bins at each
    // edge leaves about 492.
    EXPECT_EQ(r.n_notch_bins, 492u);
    EXPECT_EQ(r.n_inband_bins, 5406u);
    EXPECT_LT(r.notch_psd_dbfs, r.inband_psd_dbfs);
    EXPECT_DOUBLE_EQ(r.rbw_hz, nprmeas_enbw(o.get()) / 8192.0);
    // guard_hz 0 still keeps the window's 2h+1 = 23 bins at each edge
    // (inclusive edges).
    nprmeas_analyze(&r, o.get(), x.data(), x.size(), 0.05, 0.45, 0.20, 0.25, 0.0);
    // Without a guard, only the window's 23 bins per edge come off, which is about 819 − 46 bins.
    EXPECT_EQ(r.n_notch_bins, 774u);
    // A notch narrower than twice the guard has no bins: floored at 1e-30.
    nprmeas_analyze(&r, o.get(), x.data(), x.size(), 0.05, 0.45, 0.20, 0.21, 0.01);
    EXPECT_EQ(r.n_notch_bins, 0u);
    EXPECT_GT(r.npr_db, 200.0);
    std::memset(&r, 0xff, sizeof r);
    // 100 samples is less than n, so the record comes back all zero.
    nprmeas_analyze(&r, o.get(), x.data(), 100, 0.05, 0.45, 0.20, 0.25, 0.01);
    EXPECT_TRUE(all_zero(&r, sizeof r));
}

// ---- IMD --------------------------------------------------------------------

TEST(ImdMeasure, TwoToneProducts) {
    Imd o(imdmeas_create(4096, 0, 1.0, 1.0, 0.0));
    ASSERT_TRUE(o);
    // The third-order products sit at 2·200 − 250 = 150 and 2·250 − 200 = 300 cycles with
    // amplitude 0.005 (−40 dBc), and the second-order product sits at 250 − 200 = 50 with 0.0005
    // (−60 dBc).
    const auto x = tones(4096, 4096, {{200, 0.5}, {250, 0.5}, {150, 0.005}, {300, 0.005}, {50, 0.0005}});
    imd_metrics_t r;
    imdmeas_analyze(&r, o.get(), x.data(), x.size());
    EXPECT_DOUBLE_EQ(r.f1, 0.048828125);
    EXPECT_DOUBLE_EQ(r.f2, 0.06103515625);
    EXPECT_NEAR(r.p1_dbfs, -6.02, 0.01);
    EXPECT_NEAR(r.p2_dbfs, -6.02, 0.01);
    EXPECT_NEAR(r.imd3_dbc, -40.0, 0.01);
    EXPECT_NEAR(r.imd2_dbc, -60.0, 0.01);
    // The mean tone power is −6.02 dBFS, so TOI = −6.02 + 40/2 = 13.98 and SOI = −6.02 + 60 =
    // 53.98.
    EXPECT_NEAR(r.toi_dbfs, 13.98, 0.01);
    EXPECT_NEAR(r.soi_dbfs, 53.98, 0.01);
    const double p = 10.0 * std::log10((std::pow(10.0, r.p1_dbfs / 10) + std::pow(10.0, r.p2_dbfs / 10)) / 2);
    EXPECT_NEAR(r.toi_dbfs, p + std::fabs(r.imd3_dbc) / 2, 1e-9);
    EXPECT_NEAR(r.soi_dbfs, p + std::fabs(r.imd2_dbc), 1e-9);
    EXPECT_DOUBLE_EQ(r.imd2_freq, 50.0 / 4096);
    EXPECT_DOUBLE_EQ(r.imd3_lo_freq, 150.0 / 4096);
    EXPECT_DOUBLE_EQ(r.imd3_hi_freq, 300.0 / 4096);

    // One tone alone: tone B is the strongest bin outside its guard; the
    // record is computed, not zeroed.
    const auto one = tones(4096, 4096, {{200, 0.5}});
    imdmeas_analyze(&r, o.get(), one.data(), one.size());
    // Either slot may hold the 200-cycle tone, so the check accepts it from f1 or f2.
    EXPECT_DOUBLE_EQ(r.f1 == 0.048828125 ? r.f1 : r.f2, 0.048828125);
    EXPECT_NE(r.rbw_hz, 0.0);
    std::memset(&r, 0xff, sizeof r);
    // 4000 samples is below n, so the record comes back all zero.
    imdmeas_analyze(&r, o.get(), one.data(), 4000);
    EXPECT_TRUE(all_zero(&r, sizeof r));

    std::vector<float> sp(8192);
    ASSERT_EQ(imdmeas_spectrum_dbfs(o.get(), x.data(), x.size(), sp.data(), sp.size()), 8192u);
    // A tone of amplitude 0.5 peaks at 20·log10(0.25) = −12.04 dB on each side.
    EXPECT_NEAR(*std::max_element(sp.begin(), sp.end()), -12.04, 0.05);
    auto bad = x;
    bad[3] = std::numeric_limits<float>::infinity();
    // An infinite sample and then a NaN sample must each still let the analysis finish.
    imdmeas_analyze(&r, o.get(), bad.data(), bad.size());
    bad[3] = std::nanf("");
    imdmeas_analyze(&r, o.get(), bad.data(), bad.size());
}

// ---- planning ---------------------------------------------------------------

TEST(MeasurePlan, RecNfftAndProcGain) {
    EXPECT_EQ(measure_rec_nfft(4096, 2), 8192u);
    EXPECT_EQ(measure_rec_nfft(0, 1), 1u);
    EXPECT_EQ(measure_rec_nfft(4096, 0), 4096u);
    // 4097 goes up to the next power of two, 8192, while 2^63 is kept as it is.
    EXPECT_EQ(measure_rec_nfft(4097, 1), 8192u);
    EXPECT_EQ(measure_rec_nfft(uint64_t{1} << 63, 1), uint64_t{1} << 63);
    // When the result would pass 2^63, whether from a large n or from a large product, the
    // function returns 0.
    EXPECT_EQ(measure_rec_nfft((uint64_t{1} << 63) + 1, 1), 0u);
    EXPECT_EQ(measure_rec_nfft(uint64_t{1} << 40, uint64_t{1} << 30), 0u);
    EXPECT_NEAR(measure_proc_gain(8192), 36.1236, 1e-4);
}

TEST(MeasurePlan, CoherentFrequency) {
    // 41 cycles at 1e6 over 4096 samples is 41e6 / 4096 = 10009.765625.
    EXPECT_DOUBLE_EQ(ov_coherent_freq(1e6, 10e3, 4096), 10009.765625);
    // 300 cycles itself is not taken, and of the equally close 299 and 301 the upward one is
    // chosen.
    EXPECT_DOUBLE_EQ(ov_coherent_freq(1000, 300, 1000), 301.0); // upward candidate wins the tie
    EXPECT_DOUBLE_EQ(ov_coherent_freq(1000, 0, 1000), 1.0);
    // Frequencies beyond either end are clamped to 4095 or to 1 cycle of the 4096.
    EXPECT_DOUBLE_EQ(ov_coherent_freq(1, 1e300, 4096), 4095.0 / 4096);
    EXPECT_DOUBLE_EQ(ov_coherent_freq(1, -1e300, 4096), 1.0 / 4096);
    EXPECT_DOUBLE_EQ(ov_coherent_freq(1, std::numeric_limits<double>::infinity(), 4096), 4095.0 / 4096);
    // A length of 1 returns 0, and so does a rate that is zero, NaN or infinite, or a NaN
    // frequency.
    EXPECT_EQ(ov_coherent_freq(1e6, 10e3, 1), 0.0);
    EXPECT_EQ(ov_coherent_freq(0, 10e3, 4096), 0.0);
    EXPECT_EQ(ov_coherent_freq(std::nan(""), 10e3, 4096), 0.0);
    EXPECT_EQ(ov_coherent_freq(1e6, std::nan(""), 4096), 0.0);
    EXPECT_EQ(ov_coherent_freq(std::numeric_limits<double>::infinity(), 10e3, 4096), 0.0);
    // Huge N: the clamp and the search stay in range.
    const double f = ov_coherent_freq(1.0, 0.5, UINT64_MAX);
    EXPECT_GT(f, 0.49);
    EXPECT_LT(f, 0.51);
}

TEST(MeasurePlan, MinSamples) {
    EXPECT_EQ(measure_min_samples(1e6, 0, 0, 0, 0), 4571u);
    // Setting the last argument to 1 roughly halves the count: 4571 / 2 rounds up to 2286.
    EXPECT_EQ(measure_min_samples(1e6, 0, 0, 0, 1), 2286u);
    EXPECT_EQ(measure_min_samples(1e6, 100, 12, 0, 0), 19698u);
    // A negative second argument gives the same count as zero.
    EXPECT_EQ(measure_min_samples(1e6, -5, 0, 0, 0), 4571u);
    // A zero, NaN or infinite rate, or a NaN or vanishingly small second argument, each returns 0.
    EXPECT_EQ(measure_min_samples(0, 100, 0, 0, 0), 0u);
    EXPECT_EQ(measure_min_samples(std::nan(""), 100, 0, 0, 0), 0u);
    EXPECT_EQ(measure_min_samples(1e6, std::nan(""), 0, 0, 0), 0u);
    EXPECT_EQ(measure_min_samples(1e6, 1e-300, 0, 0, 0), 0u);
    EXPECT_EQ(measure_min_samples(std::numeric_limits<double>::infinity(), 100, 0, 0, 0), 0u);
}

} // namespace
