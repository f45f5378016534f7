// Trace accumulator and PSD estimator: averaging rules, framing, agreement
// with scipy.signal.welch (reference vectors from gen_psd_reference.py),
// full-scale calibration, band/noise/SNR/SFDR/OBW readouts on synthetic
// signals, bin rounding and clamping, refusals, and state blobs.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "psd/psd_core.h"
#include "window/window_core.h"

#include "psd_reference.inc"

namespace {

constexpr double kPi = 3.14159265358979323846;

// One deleter type serves both owners through overloads, so PsdPtr and AccPtr share it.
struct PsdDel {
    void operator()(psd_t* p) const { psd_destroy(p); }
    void operator()(acc_trace_t* a) const { acc_trace_destroy(a); }
};
using PsdPtr = std::unique_ptr<psd_t, PsdDel>;
using AccPtr = std::unique_ptr<acc_trace_t, PsdDel>;

// Defaults are a Hann window, beta 0, pad 1, full scale 1, bits 0 (no override) and mean
// averaging.
PsdPtr make_psd(uint64_t n, double fs = 1.0, psd_window_t win = PSD_WINDOW_HANN, float beta = 0.0f,
                uint64_t pad = 1, double full_scale = 1.0, uint64_t bits = 0,
                acc_trace_mode_t mode = ACC_TRACE_MEAN, double alpha = 0.0) {
    return PsdPtr(psd_create(n, fs, win, beta, pad, full_scale, bits, mode, alpha));
}

template <class Fn>
std::vector<float> readout(psd_t* p, Fn fn, uint64_t size) {
    // The −1234 fill marks entries a readout did not write. The vector is then cut to the count
    // returned, which is 0 before any frame.
    std::vector<float> out(size, -1234.0f);
    out.resize(fn(p, 0, out.data(), out.size()));
    return out;
}

// Both helpers read the full length reported by the matching max_out query.
std::vector<float> twosided(psd_t* p) { return readout(p, psd_power_twosided, psd_power_twosided_max_out(p)); }
std::vector<float> db(psd_t* p) { return readout(p, psd_psd_db, psd_psd_db_max_out(p)); }

// A complex exponential amp·e^{i(2πfm + phase)}, whose power falls in a single bin when f is a
// multiple of 1/n.
std::vector<ov_cf32> tone(uint64_t len, double cycles_per_sample, double amp, double phase = 0.0) {
    std::vector<ov_cf32> x(len);
    for (uint64_t m = 0; m < len; ++m) {
        const double a = 2 * kPi * cycles_per_sample * static_cast<double>(m) + phase;
        x[m] = {static_cast<float>(amp * std::cos(a)), static_cast<float>(amp * std::sin(a))};
    }
    return x;
}

// Complex white Gaussian noise of total variance var (var / 2 per part).
void add_noise(std::vector<ov_cf32>& x, double var, unsigned seed) {
    // Fixed seeds keep each noise vector, and so each tolerance check, reproducible.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> nd(0.0, std::sqrt(var / 2));
    for (auto& v : x) {
        v.re += static_cast<float>(nd(rng));
        v.im += static_cast<float>(nd(rng));
    }
}

// The PSD blob has a 16-byte header and nests the trace blob at byte 16. That blob's own 16-byte
// header ends at 32, where the 8-byte frame count starts; memcpy reads it in host byte order.
uint64_t frame_count(const psd_t* p) {
    std::vector<uint8_t> blob(psd_state_bytes(p));
    psd_get_state(p, blob.data());
    uint64_t count;
    std::memcpy(&count, blob.data() + 32, 8); // nested "ATRC" payload
    return count;
}

} // namespace

// ---- trace accumulator --------------------------------------------------------

TEST(AccTrace, AveragingRules) {
    // Column means are (1+3+8+0)/4 = 3 and (5+1+2+4)/4 = 3. The third column holds a NaN.
    const float frames[4][3] = {{1, 5, 2}, {3, 1, NAN}, {8, 2, 7}, {0, 4, 6}};
    const struct {
        acc_trace_mode_t mode;
        double alpha;
        float want[3];
    } cases[] = {
        {ACC_TRACE_MEAN, 0.0, {3.0f, 3.0f, NAN}}, // a NaN stays in the mean
        {ACC_TRACE_EXP, 1.0, {0, 4, 6}},          // alpha >= 1: last frame only
        {ACC_TRACE_EXP, 2.5, {0, 4, 6}},
        {ACC_TRACE_MAXHOLD, 0.0, {8, 5, 7}}, // a NaN in a new frame is never taken
        {ACC_TRACE_MINHOLD, 0.0, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        AccPtr a(acc_trace_create(3, c.mode, c.alpha));
        ASSERT_TRUE(a);
        float out[3];
        // Before any frame the value reads 0 entries, even with room for 3.
        EXPECT_EQ(0u, acc_trace_value(a.get(), 3, out, 3)); // nothing folded yet
        for (const auto& f : frames)
            acc_trace_accumulate(a.get(), f, 3);
        // A cap of 10 above n still returns only n values.
        ASSERT_EQ(3u, acc_trace_value(a.get(), 0, out, 10));
        for (int j = 0; j < 3; ++j) {
            if (std::isnan(c.want[j]))
                EXPECT_TRUE(std::isnan(out[j])) << c.mode << " " << j;
            else
                EXPECT_FLOAT_EQ(c.want[j], out[j]) << c.mode << " " << j;
        }
    }
}

// Exponential averaging with alpha 0.1 closes 10 % of the gap per frame.
TEST(AccTrace, ExponentialStepResponse) {
    AccPtr a(acc_trace_create(2, ACC_TRACE_EXP, 0.1));
    const float zero[2] = {0, 0}, step[2] = {10, 10};
    // The first frame of zeros seeds the average, so the step response starts from 0.
    acc_trace_accumulate(a.get(), zero, 2);
    double want = 0.0;
    for (int k = 0; k < 20; ++k) {
        acc_trace_accumulate(a.get(), step, 2);
        // Tracks y += 0.1(10 − y) in double; after 20 frames this reaches 10(1 − 0.9^20) ≈ 8.78.
        want += (10.0 - want) * 0.1;
        float out[2];
        acc_trace_value(a.get(), 0, out, 2);
        EXPECT_FLOAT_EQ(static_cast<float>(want), out[1]) << k;
    }
    EXPECT_NEAR(10.0 * (1 - std::pow(0.9, 20)), want, 1e-12);
}

TEST(AccTrace, ShortFrameIgnoredAndMeanIsExact) {
    AccPtr a(acc_trace_create(4, ACC_TRACE_MEAN, 0));
    const float f[4] = {1, 2, 3, 4};
    acc_trace_accumulate(a.get(), f, 3); // shorter than n: ignored
    float out[4];
    EXPECT_EQ(0u, acc_trace_value(a.get(), 0, out, 4));
    std::mt19937 rng(1);
    std::vector<double> sum(4, 0.0);
    for (int k = 0; k < 1000; ++k) {
        float g[4];
        for (int j = 0; j < 4; ++j) {
            // Values are multiples of 1/7 up to about 142.7, which float cannot hold exactly, so
            // the mean is checked against a double sum within 1e-4.
            g[j] = static_cast<float>(rng() % 1000) / 7.0f;
            sum[j] += g[j];
        }
        acc_trace_accumulate(a.get(), g, 4);
    }
    // A cap of 2 limits the readout to the first two of four values.
    EXPECT_EQ(2u, acc_trace_value(a.get(), 0, out, 2));
    EXPECT_NEAR(sum[0] / 1000, out[0], 1e-4);
    EXPECT_NEAR(sum[1] / 1000, out[1], 1e-4);
}

TEST(AccTrace, RefusalsAndBlob) {
    EXPECT_EQ(nullptr, acc_trace_create(0, ACC_TRACE_MEAN, 0));
    EXPECT_EQ(nullptr, acc_trace_create(4, static_cast<acc_trace_mode_t>(4), 0));
    // A quarter of UINT64_MAX values cannot be sized, so create refuses it.
    EXPECT_EQ(nullptr, acc_trace_create(UINT64_MAX / 4, ACC_TRACE_MEAN, 0));
    acc_trace_destroy(nullptr);

    AccPtr a(acc_trace_create(5, ACC_TRACE_MEAN, 0)), b(acc_trace_create(5, ACC_TRACE_MEAN, 0));
    EXPECT_EQ(5u, acc_trace_value_max_out(a.get()));
    // 64 bytes = 16-byte header + 8-byte frame count + 8 bytes for each of the 5 values.
    EXPECT_EQ(64u, acc_trace_state_bytes(a.get()));
    const float f1[5] = {1, 2, 3, 4, 5}, f2[5] = {0.5f, 7, 1, 9, 2};
    acc_trace_accumulate(a.get(), f1, 5);
    acc_trace_accumulate(a.get(), f2, 5);
    std::vector<uint8_t> blob(64);
    acc_trace_get_state(a.get(), blob.data());
    // The first 12 header bytes are fixed for a 5-value mean trace: tag, version fields, and from
    // byte 8 the blob size.
    EXPECT_EQ(0, std::memcmp(blob.data(), "ATRC\x01\x00\x01\x00\x40\x00\x00\x00", 12));
    ASSERT_EQ(0, acc_trace_set_state(b.get(), blob.data()));
    acc_trace_accumulate(a.get(), f1, 5);
    acc_trace_accumulate(b.get(), f1, 5);
    float oa[5], ob[5];
    acc_trace_value(a.get(), 0, oa, 5);
    acc_trace_value(b.get(), 0, ob, 5);
    EXPECT_EQ(0, std::memcmp(oa, ob, sizeof oa)); // third frame weighted 1/3 in both

    AccPtr c(acc_trace_create(6, ACC_TRACE_MEAN, 0));
    // A 6-value accumulator expects 72 bytes, so a 64-byte blob is refused.
    EXPECT_EQ(-4, acc_trace_set_state(c.get(), blob.data())); // another n: size differs
    blob[0] = 'X';
    EXPECT_EQ(-4, acc_trace_set_state(b.get(), blob.data()));
    acc_trace_value(b.get(), 0, ob, 5);
    EXPECT_EQ(0, std::memcmp(oa, ob, sizeof oa)); // unchanged by the rejection
    acc_trace_reset(b.get());
    // After reset the trace holds no frames and reads nothing.
    EXPECT_EQ(0u, acc_trace_value(b.get(), 0, ob, 5));
}

// ---- PSD: agreement with scipy.signal.welch -----------------------------------

TEST(Psd, MatchesWelch) {
    // Each reference case supplies the input, window, padding, and scipy's power and density
    // arrays, plus an optional one-sided array.
    for (const auto& c : kWelchCases) {
        const double fs_full = 1.0;
        PsdPtr p = make_psd(c.n, c.fs, static_cast<psd_window_t>(c.window), c.beta, c.pad, fs_full);
        ASSERT_TRUE(p) << c.name;
        ASSERT_EQ(c.nfft, psd_power_twosided_max_out(p.get())) << c.name;
        const uint64_t frames = c.complex_input
                                    ? psd_accumulate(p.get(), reinterpret_cast<const ov_cf32*>(c.x), c.len)
                                    : psd_accumulate_real(p.get(), c.x, c.len);
        // Frames do not overlap and leftover samples are dropped, so len / n frames are folded.
        EXPECT_EQ(c.len / c.n, frames) << c.name;
        const auto two = twosided(p.get());
        ASSERT_EQ(c.nfft, two.size());
        double peak = 0;
        for (uint64_t k = 0; k < c.nfft; ++k)
            peak = std::max(peak, c.power[k]);
        for (uint64_t k = 0; k < c.nfft; ++k)
            EXPECT_NEAR(c.power[k], two[k], 2e-6 * c.power[k] + 2e-7 * peak) << c.name << " bin " << k;

        // dB per hertz is welch's density relative to full scale^2.
        const auto dbhz = readout(p.get(), psd_psd_dbhz, c.nfft);
        for (uint64_t k = 0; k < c.nfft; ++k) {
            // Bins far below the peak are skipped, since the logarithm magnifies their rounding.
            if (c.power[k] > 1e-6 * peak) {
                EXPECT_NEAR(10 * std::log10(c.dens[k]), dbhz[k], 1e-4) << c.name << " bin " << k;
            }
        }

        if (c.onesided) {
            const auto one = readout(p.get(), psd_power_onesided, psd_power_onesided_max_out(p.get()));
            ASSERT_EQ(c.nfft / 2 + 1, one.size());
            for (uint64_t k = 0; k <= c.nfft / 2; ++k)
                EXPECT_NEAR(c.onesided[k], one[k], 2e-6 * c.onesided[k] + 2e-7 * peak) << c.name << " bin " << k;
        }
    }
}

// ---- PSD: calibration and layout ------------------------------------------------

// A bin-centred complex tone of amplitude A reads A^2 at bin nfft/2 + k, and
// 0 dB when A is the full scale.
TEST(Psd, ToneCalibration) {
    const struct { psd_window_t win; float beta; double amp, full_scale; uint64_t bits; } cases[] = {
        {PSD_WINDOW_HANN, 0, 1.0, 1.0, 0},
        {PSD_WINDOW_KAISER, 9.0f, 0.25, 1.0, 0},
        {PSD_WINDOW_BLACKMAN_HARRIS, 0, 2048.0, 7.0, 12}, // bits 12: full scale 2048
        {PSD_WINDOW_HANN, 0, 0.5, 0.5, 0},
    };
    for (const auto& c : cases) {
        PsdPtr p = make_psd(64, 1.0, c.win, c.beta, 1, c.full_scale, c.bits);
        ASSERT_TRUE(p);
        // 8/64 cycles per sample is bin 8 above DC, and with DC at nfft/2 = 32 the tone lands at
        // index 40; 4 × 64 samples fold 4 frames.
        const auto x = tone(4 * 64, 8.0 / 64, c.amp);
        EXPECT_EQ(4u, psd_accumulate(p.get(), x.data(), x.size()));
        EXPECT_EQ(4u, frame_count(p.get()));
        const auto d = db(p.get());
        const auto t = twosided(p.get());
        uint64_t arg = 0;
        for (uint64_t k = 1; k < d.size(); ++k)
            if (d[k] > d[arg])
                arg = k;
        EXPECT_EQ(40u, arg);
        // bits 12 sets the full scale to 2^11 = 2048, whatever full_scale says. For amplitude 0.25
        // on scale 1 the level is 20 log10 0.25 ≈ −12.04 dB.
        const double fs_eff = c.bits ? 2048.0 : c.full_scale;
        EXPECT_NEAR(20 * std::log10(c.amp / fs_eff), d[40], 1e-4);
        // Power reads A² whatever the window, for example 2048² in the Blackman-Harris case.
        EXPECT_NEAR(c.amp * c.amp, t[40], 2e-6 * c.amp * c.amp);
    }
}

// One-sided layout for nfft = 8: (P4, P5 + P3, P6 + P2, P7 + P1, P0) / S1^2.
TEST(Psd, OneSidedLayout) {
    PsdPtr p = make_psd(8);
    const auto x = tone(8, 0.2, 1.0);
    auto y = x;
    add_noise(y, 0.3, 5);
    psd_accumulate(p.get(), y.data(), 8);
    const auto t = twosided(p.get());
    // Index 0 of the two-sided array is −fs/2 and index 4 is DC. One-sided bin k therefore sums
    // indices 4 + k and 4 − k, and the last bin is index 0 alone.
    const auto one = readout(p.get(), psd_power_onesided, 5);
    ASSERT_EQ(5u, one.size());
    const double want[5] = {t[4], double(t[5]) + t[3], double(t[6]) + t[2], double(t[7]) + t[1], t[0]};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(want[i], one[i], 1e-6 * want[i]) << i;
    std::vector<float> three(5, -9.0f);
    // A cap of 3 writes three bins and stops, leaving the sentinels in place.
    EXPECT_EQ(3u, psd_power_onesided(p.get(), 0, three.data(), 3));
    EXPECT_EQ(-9.0f, three[3]);
    EXPECT_EQ(-9.0f, three[4]); // never the Nyquist value
}

TEST(Psd, FramingAndCreationSizes) {
    // nfft is the smallest power of two at or above n × pad, with pad 0 acting as 1. So 1000 →
    // 1024, 64 × 4 = 256, 5 × 3 = 15 → 16, and 1024 × 1024 = 2^20.
    const struct { uint64_t n, pad, nfft; } sizes[] = {
        {1000, 1, 1024}, {64, 4, 256}, {64, 0, 64}, {2, 1, 2}, {3, 1, 4}, {5, 3, 16}, {1024, 1024, 1u << 20}};
    for (auto s : sizes) {
        PsdPtr p = make_psd(s.n, 1.0, PSD_WINDOW_HANN, 0, s.pad);
        ASSERT_TRUE(p) << s.n << " " << s.pad;
        EXPECT_EQ(s.nfft, psd_psd_db_max_out(p.get()));
        EXPECT_EQ(s.nfft, psd_psd_dbhz_max_out(p.get()));
        EXPECT_EQ(s.nfft / 2 + 1, psd_power_onesided_max_out(p.get()));
        // Band power has no fixed output count, so its max_out is 0.
        EXPECT_EQ(0u, psd_band_power_max_out(p.get()));
        // Blob size is 16 outer header + 16 trace header + 8 count + 8 bytes per bin.
        EXPECT_EQ(40 + 8 * s.nfft, psd_state_bytes(p.get()));
    }
    // 2.5 frames fold two; the half frame is dropped, not carried over.
    PsdPtr a = make_psd(16), b = make_psd(16);
    auto x = tone(40, 0.1, 1.0);
    add_noise(x, 0.1, 9);
    // 40 samples at n 16 fold two frames, the same as the first 32 alone, so both traces match
    // exactly.
    EXPECT_EQ(2u, psd_accumulate(a.get(), x.data(), 40));
    EXPECT_EQ(2u, psd_accumulate(b.get(), x.data(), 32));
    EXPECT_EQ(2u, frame_count(a.get()));
    auto ta = twosided(a.get()), tb = twosided(b.get());
    EXPECT_EQ(ta, tb);
    EXPECT_EQ(0u, psd_accumulate(a.get(), x.data(), 15)); // shorter than n: nothing
    EXPECT_EQ(ta, twosided(a.get()));
    EXPECT_EQ(2u, frame_count(a.get()));
    std::vector<float> re(33, 0.25f);
    // 33 real samples fold two more frames, giving 4 in total.
    EXPECT_EQ(2u, psd_accumulate_real(a.get(), re.data(), re.size()));
    EXPECT_EQ(4u, frame_count(a.get()));
    psd_reset(a.get());
    EXPECT_EQ(0u, frame_count(a.get()));
    EXPECT_TRUE(twosided(a.get()).empty());
}

// Bad parameters and sizes that would overflow are refused.
TEST(Psd, Refusals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* what;
        uint64_t n;
        double fs;
        int window;
        uint64_t pad;
        double full_scale;
        uint64_t bits;
        int mode;
        bool ok;
    } cases[] = {
        {"n=1", 1, 1, 0, 1, 1, 0, 0, false},
        {"n=0", 0, 1, 0, 1, 1, 0, 0, false},
        {"fs=0", 64, 0, 0, 1, 1, 0, 0, false},
        {"fs<0", 64, -5, 0, 1, 1, 0, 0, false},
        {"fs NaN accepted", 64, nan, 0, 1, 1, 0, 0, true},
        {"window 3", 64, 1, 3, 1, 1, 0, 0, false},
        {"full scale 0", 64, 1, 0, 1, 0, 0, 0, false},
        {"full scale <0", 64, 1, 0, 1, -1, 0, 0, false},
        {"bits override a bad full scale", 64, 1, 0, 1, -1, 16, 0, true},
        {"mode 4", 64, 1, 0, 1, 1, 0, 4, false},
        {"n*pad wraps to 0", 1024, 1, 0, 1ull << 54, 1, 0, 0, false},
        {"no power of two above", 3, 1, 0, 1ull << 62, 1, 0, 0, false},
        {"n*pad wraps", UINT64_MAX, 1, 0, 2, 1, 0, 0, false},
        {"nfft too large", 1ull << 30, 1, 0, 2, 1, 0, 0, false},
        {"bits huge: an infinite full scale", 64, 1, 0, 1, 1, UINT64_MAX, 0, false},
        {"bits 1025: an infinite full scale", 64, 1, 0, 1, 1, 1025, 0, false},
        {"bits 1024: the largest finite full scale", 64, 1, 0, 1, 1, 1024, 0, true},
        {"infinite full scale", 64, 1, 0, 1, HUGE_VAL, 0, 0, false},
    };
    // "n*pad wraps to 0" is 1024 × 2^54 = 2^64. "No power of two above" is 3 × 2^62, whose next
    // power 2^64 does not fit. "nfft too large" is 2^31. Bits 1025 give 2^1024, infinite in
    // double, while bits 1024 give the finite 2^1023.
    for (const auto& c : cases) {
        psd_t* p = psd_create(c.n, c.fs, static_cast<psd_window_t>(c.window), 0, c.pad, c.full_scale, c.bits,
                              static_cast<acc_trace_mode_t>(c.mode), 0);
        EXPECT_EQ(c.ok, p != nullptr) << c.what;
        // psd_destroy is handed null by every refused case and accepts it.
        psd_destroy(p);
    }
    psd_destroy(nullptr);
}

// bits replaces the full scale by 2^(bits - 1), whatever full_scale says.
TEST(Psd, BitsSetTheFullScale) {
    // Amplitude 32768 at 4/64 cycles per sample lands at index 32 + 4 = 36. With bits 16 the full
    // scale is 2^15 = 32768, so the peak reads 0 dB.
    const auto x = tone(64, 4.0 / 64, 32768.0);
    for (double fsc : {1.0, 12345.0}) {
        PsdPtr p = make_psd(64, 1.0, PSD_WINDOW_HANN, 0, 1, fsc, 16);
        psd_accumulate(p.get(), x.data(), 64);
        EXPECT_NEAR(0.0, db(p.get())[36], 1e-4);
    }
    PsdPtr q = make_psd(64, 1.0, PSD_WINDOW_HANN, 0, 1, 32768.0, 0);
    psd_accumulate(q.get(), x.data(), 64);
    EXPECT_NEAR(0.0, db(q.get())[36], 1e-4);
    PsdPtr r = make_psd(64, 1.0, PSD_WINDOW_HANN, 0, 1, 5.0, 16);
    // The query reports the full scale derived from bits, not the 5.0 passed in.
    EXPECT_EQ(32768.0, psd_full_scale(r.get()));
    EXPECT_EQ(16u, psd_bits(r.get()));
    // The temporary PsdPtr lives until the end of the full expression, so the query runs on a live
    // estimator.
    EXPECT_EQ(5.0, psd_full_scale(make_psd(64, 1.0, PSD_WINDOW_HANN, 0, 1, 5.0, 0).get()));
}

TEST(Psd, ReadoutsBeforeTheFirstFrame) {
    PsdPtr p = make_psd(32);
    std::vector<float> out(64);
    EXPECT_EQ(0u, psd_power_twosided(p.get(), 32, out.data(), out.size()));
    EXPECT_EQ(0u, psd_power_onesided(p.get(), 32, out.data(), out.size()));
    EXPECT_EQ(0u, psd_psd_db(p.get(), 32, out.data(), out.size()));
    EXPECT_EQ(0u, psd_psd_dbhz(p.get(), 32, out.data(), out.size()));
    const double band[2] = {-0.1, 0.1};
    EXPECT_EQ(0u, psd_band_power(p.get(), band, 2, out.data(), 1));
    // Before any frame, total band power reports −200 dB, and the other scalar readouts report 0.
    EXPECT_EQ(-200.0, psd_total_band_power(p.get(), band, 2));
    EXPECT_EQ(0.0, psd_occupied_bw(p.get(), 0.99));
    EXPECT_EQ(0.0, psd_noise_floor(p.get()));
    EXPECT_EQ(0.0, psd_snr(p.get(), -0.1, 0.1));
    EXPECT_EQ(0.0, psd_sfdr(p.get(), -100.0f));
}

// ---- PSD: readouts on synthetic signals ------------------------------------------

// Tone in white noise: band power, noise floor and SNR within 0.1 dB of the
// values set.
TEST(Psd, ToneInNoiseReadouts) {
    const uint64_t n = 1024, frames = 200;
    const double fs = 1.0e6, sigma2 = 1e-4, amp = 0.1, fsc = 1.0;
    // Bin 100 of 1024 at 1 MHz puts the tone at 97,656.25 Hz.
    auto x = tone(n * frames, 100.0 / n, amp, 0.3);
    add_noise(x, sigma2, 42);
    PsdPtr p = make_psd(n, fs, PSD_WINDOW_HANN, 0, 1, fsc);
    psd_accumulate(p.get(), x.data(), x.size());

    std::vector<float> w(n);
    hann_window(w.data(), n);
    // The Hann window's equivalent noise bandwidth, about 1.5 bins, scales white noise per bin to
    // σ² × enbw / n relative to full scale.
    const double enbw = kaiser_enbw(w.data(), n);
    const double noise_bin_db = 10 * std::log10(sigma2 * enbw / n); // per bin, relative to full scale
    // Total power is 1e-4 + 1e-2 = 0.0101, about −19.96 dB.
    const double total_db = 10 * std::log10(sigma2 + amp * amp);

    const double all[2] = {-fs / 2, fs / 2};
    float bp;
    ASSERT_EQ(1u, psd_band_power(p.get(), all, 2, &bp, 1));
    EXPECT_NEAR(total_db, bp, 0.1);
    // Total band power over the full span must agree with the single-band readout.
    EXPECT_NEAR(total_db, psd_total_band_power(p.get(), all, 2), 0.1);
    EXPECT_NEAR(noise_bin_db, psd_noise_floor(p.get()), 0.1);
    const double f0 = 100.0 * fs / n;
    // SNR is the tone level, 20 log10 0.1 = −20 dB, minus the per-bin noise floor.
    EXPECT_NEAR(20 * std::log10(amp) - noise_bin_db, psd_snr(p.get(), f0 - 5e3, f0 + 5e3), 0.1);
    // Noise only, away from the tone: noise power of that share of the band.
    const double quiet[2] = {-fs / 2, -fs / 4};
    psd_band_power(p.get(), quiet, 2, &bp, 1);
    // This band covers a quarter of the span and holds no tone, so it carries σ²/4, about −46.02
    // dB.
    EXPECT_NEAR(10 * std::log10(sigma2 / 4), bp, 0.1);
    // dB per hertz of the noise: sigma^2 / fs.
    const auto dbhz = readout(p.get(), psd_psd_dbhz, n);
    double mean_lin = 0;
    // The first n/4 indices are the same −fs/2 to −fs/4 band. Averaging in linear power before
    // converting is compared against σ²/fs = 1e-10, that is −100 dB/Hz.
    for (uint64_t k = 0; k < n / 4; ++k)
        mean_lin += std::pow(10.0, dbhz[k] / 10) / (n / 4);
    EXPECT_NEAR(10 * std::log10(sigma2 / fs), 10 * std::log10(mean_lin), 0.1);
}

// SFDR of two tones is their level difference.
TEST(Psd, SfdrOfTwoTones) {
    const uint64_t n = 512;
    for (double diff_db : {12.0, 37.5}) {
        // The main tone sits at +60 bins with unit amplitude.
        auto x = tone(n * 4, 60.0 / n, 1.0);
        // The second tone sits at −140 bins, with its amplitude lowered so that its peak is
        // diff_db below the first.
        const auto y = tone(n * 4, -140.0 / n, std::pow(10.0, -diff_db / 20), 1.0);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = {x[i].re + y[i].re, x[i].im + y[i].im};
        add_noise(x, 1e-9, 3);
        // Blackman-Harris sidelobes fall far below both tones, so leakage does not set the SFDR.
        PsdPtr p = make_psd(n, 1.0, PSD_WINDOW_BLACKMAN_HARRIS);
        psd_accumulate(p.get(), x.data(), x.size());
        EXPECT_NEAR(diff_db, psd_sfdr(p.get(), -120.0f), 0.02);
        // With a threshold halfway to the second tone, only one peak exceeds it and SFDR reads 0.
        EXPECT_EQ(0.0, psd_sfdr(p.get(), static_cast<float>(-diff_db / 2))); // one peak only
    }
}

// Occupied bandwidth of a rectangular band of 120 bins: tones on every bin
// centre with fresh random phases in each frame.
TEST(Psd, OccupiedBandwidthOfARectangularBand) {
    const uint64_t n = 1024, frames = 32;
    const int k1 = -70, k2 = 49;
    const double fs = 1.0e6;
    // Zero-filled so that every tone below is added in.
    std::vector<ov_cf32> x(n * frames, ov_cf32{0, 0});
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> ph(0, 2 * kPi);
    for (uint64_t f = 0; f < frames; ++f)
        for (int k = k1; k <= k2; ++k) {
            const double p0 = ph(rng);
            for (uint64_t m = 0; m < n; ++m) {
                // k/n cycles per sample puts each tone on bin centre k. With DC at index 512, the
                // band spans indices 442 to 561.
                const double a = 2 * kPi * k * static_cast<double>(m) / n + p0;
                x[f * n + m].re += static_cast<float>(0.01 * std::cos(a));
                x[f * n + m].im += static_cast<float>(0.01 * std::sin(a));
            }
        }
    PsdPtr p = make_psd(n, fs, PSD_WINDOW_HANN);
    psd_accumulate(p.get(), x.data(), x.size());
    const double bin = fs / n;
    // 120 bins of 976.5625 Hz give 117,187.5 Hz, with just over one bin of error allowed.
    EXPECT_NEAR((k2 - k1 + 1) * bin, psd_occupied_bw(p.get(), 0.99), 1.01 * bin);
    // A NaN power fraction yields 0.
    EXPECT_EQ(0.0, psd_occupied_bw(p.get(), std::nan("")));
}

// Band edges: lround on the absolute bin argument, halves away from zero,
// clamping of bands that overlap the span, rejection of bands outside it.
TEST(Psd, BandEdgesRoundAndClamp) {
    // nfft = 64 and fs = 64 Hz: one bin per hertz, DC at bin 32.
    PsdPtr p = make_psd(64, 64.0);
    std::vector<ov_cf32> x(64);
    for (uint64_t m = 0; m < 64; ++m) // distinct power in every bin
        x[m] = {static_cast<float>(std::cos(0.37 * m * m)), static_cast<float>(std::sin(0.11 * m * m * m))};
    psd_accumulate(p.get(), x.data(), x.size());
    // Each call asks for one band and expects one dB value back; the starting 1.0 would show if
    // nothing were written.
    auto band = [&](double lo, double hi) {
        const double b[2] = {lo, hi};
        float out = 1.0f;
        EXPECT_EQ(1u, psd_band_power(p.get(), b, 2, &out, 1));
        return out;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Absolute argument 2.5 (-29.5 Hz) rounds to bin 3, like -29 Hz.
    EXPECT_EQ(band(-29, -29), band(-29.5, -29.5));
    EXPECT_NE(band(-30, -30), band(-29.5, -29.5));
    // Just below the half rounds down.
    EXPECT_EQ(band(-30, -30), band(-29.50000001, -29.50000001));
    // Order of the edges is free.
    EXPECT_EQ(band(-10, 5), band(5, -10));
    // Starting below -fs/2 but overlapping: clamped to bin 0, not rejected.
    EXPECT_EQ(band(-32, -20), band(-40, -20));
    EXPECT_EQ(band(-32, -20), band(-inf, -20));
    EXPECT_EQ(band(10, 31), band(10, 1e300));
    EXPECT_EQ(band(-32, 31), band(-inf, inf));
    // Wholly outside: -200. Absolute -2.5 rounds to -3 (below the span).
    EXPECT_EQ(-200.0f, band(-34.5, -34.5));
    EXPECT_EQ(-200.0f, band(40, 50));
    EXPECT_EQ(-200.0f, band(-50, -40));
    EXPECT_EQ(-200.0f, band(nan, 3));
    EXPECT_EQ(-200.0f, band(3, nan));
    // SNR over an unusable band is 0, not −200.
    EXPECT_EQ(0.0, psd_snr(p.get(), nan, 1.0));
    EXPECT_EQ(0.0, psd_snr(p.get(), 40.0, 50.0));
    // Several bands; an odd count ignores the last value; cap limits the count.
    const double bands[5] = {-10, -5, 0, 4, 99};
    float out[3] = {7, 7, 7};
    // Five values form two pairs, and the trailing 99 is ignored. With cap 3 only two outputs are
    // written, so out[2] keeps its 7.
    EXPECT_EQ(2u, psd_band_power(p.get(), bands, 5, out, 3));
    EXPECT_EQ(band(-10, -5), out[0]);
    EXPECT_EQ(band(0, 4), out[1]);
    EXPECT_EQ(7.0f, out[2]);
    EXPECT_EQ(1u, psd_band_power(p.get(), bands, 5, out, 1));
    // Total band power sums the pairs in linear power and converts that sum to dB.
    const double lin = std::pow(10.0, band(-10, -5) / 10.0) + std::pow(10.0, band(0, 4) / 10.0);
    EXPECT_NEAR(10 * std::log10(lin), psd_total_band_power(p.get(), bands, 5), 1e-5);
    EXPECT_EQ(psd_total_band_power(p.get(), bands, 4), psd_total_band_power(p.get(), bands, 5));
    EXPECT_EQ(-200.0, psd_total_band_power(p.get(), bands, 1));
    const double outside[4] = {40, 50, nan, 0};
    // Both pairs here are unusable, one lying outside the span and one having a NaN edge, so the
    // total falls to −200.
    EXPECT_EQ(-200.0, psd_total_band_power(p.get(), outside, 4));
}

// ---- PSD: state blobs --------------------------------------------------------------

// A blob taken mid-average and restored into a fresh estimator reproduces the
// next frames exactly, in every averaging mode.
TEST(Psd, BlobRestoreContinuesExactly) {
    // Modes 0 to 3 are the averaging modes create accepts; mode 4 is refused in
    // AccTrace.RefusalsAndBlob.
    for (int mode = 0; mode < 4; ++mode) {
        auto x = tone(256 * 7, 0.123, 0.8);
        add_noise(x, 0.01, 77 + mode);
        const auto m = static_cast<acc_trace_mode_t>(mode);
        // Pad 2 gives nfft 512, so the blob is 40 + 8 × 512 = 4136 bytes. Alpha 0.2 matters only
        // in exponential mode.
        PsdPtr a = make_psd(256, 1e3, PSD_WINDOW_KAISER, 7.0f, 2, 1.0, 0, m, 0.2);
        // Three frames go in before the snapshot, and four more after it into both estimators.
        psd_accumulate(a.get(), x.data(), 256 * 3);
        std::vector<uint8_t> blob(psd_state_bytes(a.get()));
        ASSERT_EQ(40u + 8 * 512, blob.size());
        psd_get_state(a.get(), blob.data());
        // The outer header is tagged "PSD ", and the nested trace blob starts at byte 16 with its
        // own tag.
        EXPECT_EQ(0, std::memcmp(blob.data(), "PSD \x01\x00\x01\x00", 8));
        EXPECT_EQ(0, std::memcmp(blob.data() + 16, "ATRC\x01\x00\x01\x00", 8));

        PsdPtr b = make_psd(256, 1e3, PSD_WINDOW_KAISER, 7.0f, 2, 1.0, 0, m, 0.2);
        ASSERT_EQ(0, psd_set_state(b.get(), blob.data()));
        EXPECT_EQ(3u, frame_count(b.get()));
        psd_accumulate(a.get(), x.data() + 256 * 3, 256 * 4);
        psd_accumulate(b.get(), x.data() + 256 * 3, 256 * 4);
        const auto ta = twosided(a.get()), tb = twosided(b.get());
        ASSERT_EQ(ta.size(), tb.size());
        // memcmp demands bit-identical traces, not merely close ones.
        EXPECT_EQ(0, std::memcmp(ta.data(), tb.data(), ta.size() * sizeof(float))) << mode;
        std::vector<uint8_t> ba(blob.size()), bb(blob.size());
        psd_get_state(a.get(), ba.data());
        psd_get_state(b.get(), bb.data());
        EXPECT_EQ(ba, bb) << mode;
    }
}

TEST(Psd, BlobRejections) {
    PsdPtr a = make_psd(1024);
    auto x = tone(2048, 0.2, 1.0);
    // 2048 samples fold two frames of 1024.
    psd_accumulate(a.get(), x.data(), x.size());
    std::vector<uint8_t> blob(psd_state_bytes(a.get()));
    // 40 + 8 × 1024 = 8232 bytes.
    ASSERT_EQ(8232u, blob.size());
    psd_get_state(a.get(), blob.data());

    // Same nfft, another window: accepted.
    PsdPtr other_window = make_psd(1000, 1.0, PSD_WINDOW_BLACKMAN_HARRIS);
    // n = 1000 also rounds up to nfft 1024, so the blob is accepted although the window differs.
    EXPECT_EQ(0, psd_set_state(other_window.get(), blob.data()));
    // Another nfft: refused.
    PsdPtr other_nfft = make_psd(512);
    // An nfft of 512 expects a blob of another size, so this one is refused with −4.
    EXPECT_EQ(-4, psd_set_state(other_nfft.get(), blob.data()));

    PsdPtr b = make_psd(1024);
    const auto y = tone(1024, -0.1, 0.5);
    psd_accumulate(b.get(), y.data(), y.size());
    const auto before = twosided(b.get());
    const struct { size_t at; uint8_t value; } corruptions[] = {
        {0, 'X'},   // outer tag
        {4, 2},     // outer version
        {6, 0},     // outer format byte
        {8, 0x29},  // outer size
        {16, 'X'},  // nested tag
        {20, 9},    // nested version
        {24, 0x00}, // nested size
    };
    // Each copy changes one header byte as labelled and is tried on b, which already holds its own
    // trace.
    for (auto c : corruptions) {
        auto bad = blob;
        bad[c.at] = c.value;
        EXPECT_EQ(-4, psd_set_state(b.get(), bad.data())) << c.at;
        // Each refusal must leave b's trace exactly as it was.
        EXPECT_EQ(before, twosided(b.get())) << c.at; // nothing changed
    }
    auto loose = blob; // bytes 7 and 12..15 are not examined
    loose[7] = 0xAA;
    loose[13] = 0x55;
    EXPECT_EQ(0, psd_set_state(b.get(), loose.data()));
}
