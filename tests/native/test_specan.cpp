// Spectrum analyser: plans, tone and noise levels, plans with a CIC flat, quiet
// input read as below a decimation of 8, signals outside the span kept 60 dB
// down, the zero floor, frames from split calls, retune, the "SPAN" blob
// checked whole before restoring (the CIC's gain in its header), and refused
// parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "ov/ov_status.h"
#include "specan/specan_core.h"
#include "test_util.h"
#include "window/window_core.h"

namespace {

using ovtest::cvec;
using fvec = std::vector<float>;
constexpr double kPi = 3.14159265358979323846;
constexpr int kHann = 0, kKaiser = 1;

struct Del {
    void operator()(specan_t* a) const { specan_destroy(a); }
};
using SpecanPtr = std::unique_ptr<specan_t, Del>;

SpecanPtr make(double fs, double span, double rbw, uint64_t navg = 1, int window = kKaiser, double src_center = 0.0,
               double center = 0.0, double offset_db = 0.0, double full_scale = 1.0, uint64_t bits = 0) {
    return SpecanPtr(specan_create(bits, window, navg, fs, span, rbw, src_center, center, offset_db, full_scale));
}

cvec tone(size_t n, double f, double fs, double amp = 1.0, size_t start = 0) {
    cvec x(n);
    // The phase afresh every 256 samples and a turn in double between: long
    // tones for the plans that decimate by thousands, at no cost in precision.
    const double w = 2 * kPi * f / fs;
    const double cw = std::cos(w), sw = std::sin(w);
    for (size_t i0 = 0; i0 < n; i0 += 256) {
        const double ph = w * static_cast<double>(start + i0);
        double re = amp * std::cos(ph), im = amp * std::sin(ph);
        for (size_t i = i0; i < n && i < i0 + 256; ++i) {
            x[i] = {static_cast<float>(re), static_cast<float>(im)};
            const double t = re * cw - im * sw;
            im = re * sw + im * cw;
            re = t;
        }
    }
    return x;
}

// Runs x in one call; the frame, or an empty vector when none was produced.
fvec run(specan_t* a, const cvec& x) {
    fvec out(specan_execute_max_out(a) + x.size());
    const uint64_t m = specan_execute(a, x.data(), x.size(), out.data(), out.size());
    out.resize(m);
    return out;
}

std::vector<uint8_t> blob(const specan_t* a) { return ovtest::state_of(a, specan_state_bytes, specan_get_state); }

// The pending count sits after the two children's blobs, before n * navg slots.
uint64_t pending(const specan_t* a) {
    const auto b = blob(a);
    uint64_t c;
    std::memcpy(&c, b.data() + b.size() - 8 * specan_n(a) * specan_navg(a) - 8, 8);
    return c;
}

size_t argmax(const fvec& v) { return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin()); }

TEST(Specan, PlansFollowSpanAndRbw) {
    struct Case {
        double fs, span, rbw;
        int window;
        double fs_out;
        uint64_t n, display;
    } cases[] = {
        {2.048e6, 200e3, 500, kKaiser, 256000, 512, 801},
        {1.024e6, 200e3, 2e3, kKaiser, 256000, 128, 201},
        {1.024e6, 200e3, 500, kHann, 256000, 512, 801},
        {1e6, 900e3, 1e3, kKaiser, 1e6, 1024, 1601},       // 1.28 span above fs: no decimation
        {256000, 200e3, 127999, kKaiser, 256000, 4, 7},   // just below fs_out / 2
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rbw);
        auto a = make(c.fs, c.span, c.rbw, 1, c.window);
        ASSERT_TRUE(a);
        EXPECT_EQ(specan_fs_out(a.get()), c.fs_out);
        EXPECT_EQ(specan_n(a.get()), c.n);
        EXPECT_EQ(specan_nfft(a.get()), 2 * c.n);
        EXPECT_EQ(specan_display_size(a.get()), c.display);
        EXPECT_EQ(specan_execute_max_out(a.get()), c.display);
        EXPECT_EQ(specan_span(a.get()), c.span);
        EXPECT_EQ(specan_navg(a.get()), 1u);
    }
    // fs_out / rbw a power of two: one bin is the wanted bandwidth, no shaping.
    auto a = make(2.048e6, 200e3, 500);
    EXPECT_EQ(specan_beta(a.get()), 0.0);
    EXPECT_DOUBLE_EQ(specan_rbw(a.get()), 500.0);
    // A Hann window realises its own 1.50294 bins.
    auto h = make(2.048e6, 200e3, 500, 1, kHann);
    EXPECT_EQ(specan_beta(h.get()), 0.0);
    EXPECT_NEAR(specan_rbw(h.get()), 751.47, 0.01);
}

TEST(Specan, KaiserBetaRealisesTheRbw) {
    auto a = make(2.048e6, 200e3, 300);
    ASSERT_TRUE(a);
    EXPECT_EQ(specan_n(a.get()), 1024u);
    const double beta = specan_beta(a.get());
    EXPECT_NEAR(beta, 3.578, 1e-3);
    fvec w(1024);
    kaiser_window(w.data(), w.size(), static_cast<float>(beta));
    EXPECT_NEAR(kaiser_enbw(w.data(), w.size()), 1.2, 2e-6);
    EXPECT_NEAR(specan_rbw(a.get()), 300.0, 1e-3);
}

TEST(Specan, FramesNeedAWholeBlock) {
    auto a = make(2.048e6, 200e3, 500);
    EXPECT_TRUE(run(a.get(), tone(64, 1e3, 2.048e6)).empty());
    EXPECT_EQ(run(a.get(), tone(65536, 1e3, 2.048e6)).size(), 801u);
    auto b = make(1.024e6, 200e3, 2e3);
    EXPECT_EQ(run(b.get(), cvec(4096, ov_cf32{1.0f, 0.0f})).size(), 201u);
    // A short output buffer takes the first values; none at all, no frame written.
    auto c = make(1.024e6, 200e3, 2e3);
    const cvec x = tone(4096, 0.0, 1.024e6);
    fvec out(10, -1.0f);
    EXPECT_EQ(specan_execute(c.get(), x.data(), x.size(), out.data(), 10), 10u);
    EXPECT_EQ(specan_execute(c.get(), x.data(), x.size(), nullptr, 0), 0u);
}

// Half-band plan (fs / fs_out = 4): a full-scale tone at a bin centre reads
// 0 dB at index 400 + f / 250 anywhere in the span, moved by the centres and
// the offset.
TEST(Specan, ToneLevelsOnAHalfbandPlan) {
    const double fs = 1.024e6;
    struct Case {
        double f, src_center, center, offset_db;
    } cases[] = {
        {0, 0, 0, 0},          {25e3, 0, 0, 0},        {-50e3, 0, 0, 0},        {99.75e3, 0, 0, 0},
        {-99.75e3, 0, 0, 0},   {70e3, 0, 0, 0},        {10e3, 1e6, 1.03e6, 0},  {-30e3, 0, -50e3, 7.5},
        {60e3, 2e6, 2.05e6, -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.f);
        auto a = make(fs, 200e3, 500, 1, kKaiser, c.src_center, c.center, c.offset_db);
        ASSERT_TRUE(a);
        const fvec d = run(a.get(), tone(4 * 4096, c.f, fs));
        ASSERT_EQ(d.size(), 801u);
        // Display frequency of the tone: its offset from the display centre.
        const double rel = c.f + c.src_center - c.center;
        const auto idx = static_cast<size_t>(400 + std::lround(rel / 250.0));
        EXPECT_EQ(argmax(d), idx);
        EXPECT_NEAR(d[idx], c.offset_db, 0.05);
    }
}

TEST(Specan, WhiteNoiseReadsItsShareOfTheBand) {
    const double fs = 1.024e6;
    auto a = make(fs, 200e3, 500, 64);
    ASSERT_TRUE(a);
    const uint64_t n = specan_n(a.get());
    std::mt19937 g(11);
    std::normal_distribution<float> nd(0.0f, static_cast<float>(std::sqrt(0.5)));
    cvec x(4 * n * 64 + 4096);
    for (auto& v : x)
        v = {nd(g), nd(g)};
    const fvec d = run(a.get(), x);
    ASSERT_EQ(d.size(), 801u);
    double sum = 0;
    for (size_t i = 200; i <= 600; ++i)
        sum += std::pow(10.0, d[i] / 10.0);
    const double level = 10 * std::log10(sum / 401);
    const double expect = 10 * std::log10(specan_fs_out(a.get()) / (fs * static_cast<double>(n)));
    EXPECT_NEAR(expect, -33.1, 0.02);
    EXPECT_NEAR(level, expect, 0.2);
}

// Plans that start with a CIC (fs / fs_out of 8 or more) are flat across the
// span, as the plans below 8 are: the CIC stops at 4 to 8 times fs_out with its
// compensator, and half-bands or the resampler do the rest. A full-scale tone
// at a bin centre reads 0 dB within 0.03 dB from the centre to the span's
// edge (it read the CIC's droop, -9.07 dB at the edge of D = 8, before).
TEST(Specan, CicPlansAreFlatAcrossTheSpan) {
    for (double D : {8.0, 10.0, 16.0, 24.0, 100.0, 4096.0, 10000.0}) {
        SCOPED_TRACE(D);
        const double fs = 256e3 * D;
        for (double f : {0.0, 20e3, 50e3, -75e3, 99.5e3, -99.5e3}) {
            if (D > 1000 && (f == 20e3 || f == 50e3))
                continue; // the long runs at the centre and the edges only
            SCOPED_TRACE(f);
            auto a = make(fs, 200e3, 500);
            const auto len = static_cast<size_t>(std::ceil(D * 3 * 512)); // the frame is then past the start-up
            const fvec d = run(a.get(), tone(len, f, fs));
            ASSERT_EQ(d.size(), 801u);
            const auto idx = static_cast<size_t>(400 + std::lround(f / 250.0));
            EXPECT_EQ(argmax(d), idx);
            EXPECT_NEAR(d[idx], 0.0, 0.03);
        }
    }
}

// The frame of the last of three calls, each about a block long (past the
// down-converter's start-up, which the first frame holds).
fvec later_frame(double fs, double span, double rbw, uint64_t navg, int window, const cvec& x) {
    auto a = make(fs, span, rbw, navg, window);
    const size_t third = x.size() / 3;
    run(a.get(), cvec(x.begin(), x.begin() + static_cast<long>(third)));
    run(a.get(), cvec(x.begin() + static_cast<long>(third), x.begin() + static_cast<long>(2 * third)));
    return run(a.get(), cvec(x.begin() + static_cast<long>(2 * third), x.end()));
}

// Quiet input reads at plans with a CIC as it reads below 8, where nothing
// codes it: the CIC's range gain raises it into the code range as it lowers
// loud input. Tones at -90 and -110 dBFS (read -200, gone, at D = 16 before),
// white noise of -90 dBFS in all (its floor read 18 to 28 dB high), and the
// 0 Hz point beside a -20 dBFS tone (-87 dB, the 16-bit output's floor bias,
// where D = 4 reads the window's own leakage): at the figures the issue gives
// (128 kHz out, span 100 kHz, RBW 975 Hz) and beside them.
TEST(Specan, QuietInputReadsAsBelowEight) {
    struct Plan {
        double span, rbw;
        int window;
    };
    for (const Plan p : {Plan{100e3, 975, kKaiser}, Plan{90e3, 1200, kKaiser}, Plan{100e3, 700, kHann}}) {
        SCOPED_TRACE(p.rbw);
        const double fs_out = 1.28 * p.span;
        auto frame_at = [&](double D, uint64_t navg, const std::function<cvec(size_t, double)>& make_x) {
            const double fs = fs_out * D;
            auto probe = make(fs, p.span, p.rbw, navg, p.window);
            const auto block = static_cast<size_t>(std::ceil(static_cast<double>(specan_n(probe.get()) * navg) * D));
            return later_frame(fs, p.span, p.rbw, navg, p.window, make_x(3 * (block + block / 8), fs));
        };
        for (const double level : {-90.0, -110.0, -20.0}) {
            SCOPED_TRACE(level);
            const double amp = std::pow(10.0, level / 20.0);
            auto x_of = [&](size_t n, double fs) { return tone(n, 20.1e3, fs, amp); };
            const fvec ref = frame_at(4.0, 2, x_of);
            const size_t peak = argmax(ref), dc = ref.size() / 2;
            EXPECT_NEAR(ref[peak], level, 0.3); // a tone between bins
            for (double D : {16.0, 50.0, 200.0, 4096.0}) {
                SCOPED_TRACE(D);
                const fvec d = frame_at(D, 2, x_of);
                ASSERT_EQ(d.size(), ref.size());
                EXPECT_EQ(argmax(d), peak);
                EXPECT_NEAR(d[peak], ref[peak], 0.03);
                if (level == -20.0) { // the 0 Hz point: as below 8 (leakage), no line of its own
                    EXPECT_LT(d[dc], std::max(ref[dc] + 3.0f, -130.0f));
                }
            }
        }
        std::mt19937 g(23);
        auto noise = [&](size_t n, double) {
            std::normal_distribution<float> nd(0.0f, static_cast<float>(std::pow(10.0, -90.0 / 20.0) / std::sqrt(2.0)));
            cvec x(n);
            for (auto& v : x)
                v = {nd(g), nd(g)};
            return x;
        };
        auto floor_db = [](const fvec& d) {
            double s = 0;
            for (size_t i = d.size() / 4; i < 3 * d.size() / 4; ++i)
                s += std::pow(10.0, d[i] / 10.0);
            return 10 * std::log10(s / static_cast<double>(d.size() / 2));
        };
        for (double D : {4.0, 16.0, 200.0}) {
            SCOPED_TRACE(D);
            // Noise of -90 dBFS in all: per point its share of the RBW in fs.
            auto probe = make(fs_out * D, p.span, p.rbw, 64, p.window);
            const double want = -90.0 + 10 * std::log10(specan_rbw(probe.get()) / (fs_out * D));
            EXPECT_NEAR(floor_db(frame_at(D, 64, noise)), want, 0.25);
        }
    }
}

// A tone outside the span stays 60 dB or more below its own level at every
// plan, as at the half-band plans (it stood 25 dB down at D = 8, 16 and 64,
// 42 dB at 200, where the CIC took the whole decimation or most of it): a
// -6 dBFS tone from just outside the display's edge to 4.5 output rates and
// the mirror, and across the whole input band more coarsely.
TEST(Specan, SignalsOutsideTheSpanStay60dBDown) {
    const double fs_out = 128e3, span = 100e3, rbw = 975;
    for (double D : {8.0, 12.0, 16.0, 64.0, 200.0, 4096.0}) {
        SCOPED_TRACE(D);
        const double fs = fs_out * D;
        auto probe = make(fs, span, rbw);
        const auto len = static_cast<size_t>(std::ceil(static_cast<double>(specan_n(probe.get())) * D * 1.1)) + 512;
        std::vector<double> fs_list;
        const int steps = D > 1000 ? 20 : 60;
        for (int k = 0; k <= steps; ++k) // the worst lies near 78.7 kHz, the last half-band's edge
            fs_list.push_back(53e3 + (4.5 * fs_out - 53e3) * k / steps);
        for (double f = 76e3; f < 82e3; f += 500.0)
            fs_list.push_back(f);
        for (int k = 1; k <= 12; ++k)
            if (0.5 * fs * k / 12.0 - 1e3 > 53e3)
                fs_list.push_back(0.5 * fs * k / 12.0 - 1e3);
        float worst = -300.0f;
        double at = 0.0;
        for (double f : fs_list)
            for (double sign : {1.0, -1.0}) {
                auto a = make(fs, span, rbw);
                const fvec d = run(a.get(), tone(len, sign * f, fs, 0.5));
                const float top = *std::max_element(d.begin(), d.end()) + 6.0206f;
                if (top > worst) {
                    worst = top;
                    at = sign * f;
                }
            }
        EXPECT_LE(worst, -60.0f) << "at " << at;
    }
}

// The CIC's range gain is state the converter's blob does not hold: it rides
// in the SPAN header's last word (0 at plans without a CIC), so a blob taken
// while the gain is up, down, in a short window after a rise or in exact
// zeros gives the same next frames; a word no converter of this plan takes
// is refused with nothing changed.
TEST(Specan, BlobCarriesTheCicGain) {
    const double fs = 128e3 * 16;
    cvec x = tone(20000, 20.1e3, fs, 1e-5);
    const cvec loud = tone(20000, -31e3, fs, 0.7);
    x.insert(x.end(), loud.begin(), loud.end());
    x.resize(x.size() + 9000, ov_cf32{0.0f, 0.0f});
    for (size_t cut : {size_t{7001}, size_t{20003}, size_t{21009}, size_t{45000}}) {
        SCOPED_TRACE(cut);
        auto a = make(fs, 100e3, 975, 2);
        run(a.get(), cvec(x.begin(), x.begin() + static_cast<long>(cut)));
        const auto st = blob(a.get());
        uint32_t word;
        std::memcpy(&word, st.data() + 12, 4);
        EXPECT_NE(0u, word);
        auto b = make(fs, 100e3, 975, 2);
        ASSERT_EQ(specan_set_state(b.get(), st.data()), OV_OK);
        EXPECT_EQ(blob(b.get()), st);
        cvec more(x.begin() + static_cast<long>(cut), x.end());
        more.insert(more.end(), x.begin(), x.end());
        const fvec fa = run(a.get(), more), fb = run(b.get(), more);
        ASSERT_FALSE(fa.empty());
        ASSERT_EQ(fa.size(), fb.size());
        EXPECT_EQ(std::memcmp(fa.data(), fb.data(), fa.size() * sizeof(float)), 0);
        EXPECT_EQ(blob(a.get()), blob(b.get()));
        for (uint32_t bad : {127u, 1u << 22, 1u << 25}) {
            auto c = st;
            std::memcpy(c.data() + 12, &bad, 4);
            const auto keep = blob(b.get());
            EXPECT_EQ(specan_set_state(b.get(), c.data()), OV_ERR_INVALID);
            EXPECT_EQ(blob(b.get()), keep);
        }
    }
    // Without a CIC the word is 0, and only 0 is taken.
    auto h = make(1.024e6, 200e3, 2e3);
    run(h.get(), tone(3000, 1e3, 1.024e6));
    auto st = blob(h.get());
    uint32_t word;
    std::memcpy(&word, st.data() + 12, 4);
    EXPECT_EQ(0u, word);
    const uint32_t some = 5;
    std::memcpy(st.data() + 12, &some, 4);
    EXPECT_EQ(specan_set_state(h.get(), st.data()), OV_ERR_INVALID);
}

TEST(Specan, ZeroInputReadsTheFloor) {
    for (double fs : {2.048e6, 1.024e6}) {
        auto a = make(fs, 200e3, 300, 2, kKaiser, 0, 10e3, 3.5);
        const fvec d = run(a.get(), cvec(16 * 4096));
        ASSERT_EQ(d.size(), specan_display_size(a.get()));
        for (float v : d)
            ASSERT_EQ(v, -200.0f + 3.5f);
    }
}

// The first frame after creation or reset holds only what came in: every
// stage of the down-converter starts from the state a zero input leaves (the
// CIC included, whose codes put a zero input at mid-scale), so zeros read the
// floor from the first frame on, whatever stages the plan holds. A tone's
// first frame holds the filters' start-up, as documented: at most 0.3 dB low
// at n 512 under a rectangular window, 0.02 dB averaged over 16 segments or
// at n 2048, and the next frames agree.
TEST(Specan, FirstFrameOfEveryPlanHoldsOnlyTheInput) {
    struct Case {
        double fs, span, rbw;
        uint64_t navg;
        int window;
        const char* stages;
    } cases[] = {
        {2.048e6, 200e3, 500, 1, kKaiser, "three half-bands"},
        {2.048e6, 200e3, 300, 16, kKaiser, "three half-bands, Kaiser shaped"},
        {10e6, 100e3, 1e3, 1, kKaiser, "CIC 16, a half-band, a resampler"},
        {600e6, 200e3, 2e3, 1, kHann, "CIC 512, a half-band, a resampler"},
        {4.096e6, 200e3, 500, 1, kKaiser, "CIC 4, two half-bands"},
        {2.048e6, 200e3, 20e3, 2, kHann, "three half-bands, short segments"},
        {1.024e6, 200e3, 2e3, 1, kKaiser, "two half-bands"},
        {512e3, 200e3, 500, 1, kHann, "one half-band"},
        {1e6, 300e3, 5e3, 1, kKaiser, "resampler"},
        {1e6, 100e3, 64e3, 1, kKaiser, "resampler, two-point segments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stages);
        auto a = make(c.fs, c.span, c.rbw, c.navg, c.window, 0, 0, 4.0);
        ASSERT_TRUE(a);
        const auto block = static_cast<size_t>(
            std::ceil(static_cast<double>(specan_n(a.get()) * c.navg) * c.fs / specan_fs_out(a.get())));
        for (int pass = 0; pass < 2; ++pass) { // then the same after a reset
            // Between one and two blocks: the frame is the first decimated samples.
            const fvec d = run(a.get(), cvec(block + block / 2));
            ASSERT_EQ(d.size(), specan_display_size(a.get()));
            for (float v : d)
                ASSERT_EQ(v, -200.0f + 4.0f);
            run(a.get(), tone(block, 0.3 * c.span, c.fs));
            specan_reset(a.get());
        }
    }
    // A tone's first frame against its next ones.
    struct Long {
        Case c;
        double start_up_db;
    };
    const Long long_segments[] = {{cases[0], 0.3},
                                  {cases[1], 0.02},
                                  {cases[4], 0.3},
                                  {{10e6, 100e3, 60, 1, kKaiser, "CIC 16, a half-band, a resampler"}, 0.02}};
    for (const auto& [c, start_up_db] : long_segments) {
        SCOPED_TRACE(c.stages);
        auto a = make(c.fs, c.span, c.rbw, c.navg, c.window);
        const auto block = static_cast<size_t>(
            std::ceil(static_cast<double>(specan_n(a.get()) * c.navg) * c.fs / specan_fs_out(a.get())));
        std::vector<float> peaks;
        for (size_t k = 0; k < 3; ++k) {
            const size_t len = block + block / 2;
            const fvec d = run(a.get(), tone(len, 0.2 * c.span, c.fs, 0.5, k * len));
            ASSERT_EQ(d.size(), specan_display_size(a.get()));
            peaks.push_back(*std::max_element(d.begin(), d.end()));
        }
        EXPECT_LE(peaks[0], peaks[1] + 0.005);
        EXPECT_GE(peaks[0], peaks[1] - start_up_db);
        EXPECT_NEAR(peaks[1], peaks[2], 0.01);
    }
}

// rbw = fs_out / 2 plans two-point segments under a flat Kaiser window: the
// display is the whole spectrum, five values whose ends are the one bin at
// +-fs_out / 2. A DC input fills the centre bin and, through the zero padding,
// half of each neighbour.
TEST(Specan, TwoPointSegmentsShowTheWholeBand) {
    auto a = make(1e6, 100e3, 64e3);
    ASSERT_TRUE(a);
    EXPECT_EQ(specan_n(a.get()), 2u);
    EXPECT_EQ(specan_nfft(a.get()), 4u);
    EXPECT_EQ(specan_display_size(a.get()), 5u);
    EXPECT_EQ(specan_beta(a.get()), 0.0);
    EXPECT_DOUBLE_EQ(specan_rbw(a.get()), 64e3);
    const fvec d = run(a.get(), cvec(400, ov_cf32{0.5f, 0.0f}));
    ASSERT_EQ(d.size(), 5u);
    EXPECT_NEAR(d[2], 20 * std::log10(0.5), 0.02);
    EXPECT_NEAR(d[1], d[2] - 3.0103f, 0.02);
    EXPECT_EQ(d[1], d[3]);
    EXPECT_LT(d[0], -100.0f);
    EXPECT_EQ(d[0], d[4]);
}

// fs / fs_out = 4, so 4 n navg inputs are n navg decimated samples.
TEST(Specan, OneCallFramesTheNewestBlock) {
    const double fs = 1.024e6;
    const uint64_t navg = 3;
    std::mt19937 g(5);
    std::normal_distribution<float> nd(0.0f, 0.3f);
    auto a = make(fs, 200e3, 2e3, navg);
    auto b = make(fs, 200e3, 2e3, navg);
    const uint64_t block = specan_n(a.get()) * navg, in_block = 4 * block;
    cvec x(3 * in_block);
    for (auto& v : x)
        v = {nd(g), nd(g)};
    const fvec one = run(a.get(), x);
    ASSERT_EQ(one.size(), 201u);
    EXPECT_EQ(pending(a.get()), 0u);
    fvec last;
    for (int k = 0; k < 3; ++k) {
        last = run(b.get(), cvec(x.begin() + k * in_block, x.begin() + (k + 1) * in_block));
        ASSERT_EQ(last.size(), 201u);
    }
    EXPECT_EQ(std::memcmp(one.data(), last.data(), one.size() * sizeof(float)), 0);
    EXPECT_EQ(blob(a.get()), blob(b.get()));

    // One decimated sample short of a block stays pending; the next completes it.
    auto c = make(fs, 200e3, 2e3, navg);
    EXPECT_TRUE(run(c.get(), cvec(x.begin(), x.begin() + in_block - 4)).empty());
    EXPECT_EQ(pending(c.get()), block - 1);
    const fvec f = run(c.get(), cvec(x.begin() + in_block - 4, x.begin() + in_block));
    EXPECT_EQ(f.size(), 201u);
    EXPECT_EQ(pending(c.get()), 0u);
}

TEST(Specan, RetuneDropsPendingAndMovesTheDisplay) {
    const double fs = 1.024e6;
    auto a = make(fs, 200e3, 500);
    const fvec before = run(a.get(), tone(4096, 50e3, fs));
    ASSERT_EQ(before.size(), 801u);
    EXPECT_EQ(argmax(before), 600u);
    // Half a block pending, then retune: those samples are gone.
    EXPECT_TRUE(run(a.get(), tone(1024, 50e3, fs, 1.0, 4096)).empty());
    EXPECT_EQ(pending(a.get()), 256u);
    specan_retune(a.get(), 50e3);
    EXPECT_EQ(specan_center(a.get()), 50e3);
    EXPECT_EQ(pending(a.get()), 0u);
    EXPECT_TRUE(run(a.get(), tone(1024, 50e3, fs, 1.0, 5120)).empty());
    EXPECT_EQ(pending(a.get()), 256u);
    const fvec after = run(a.get(), tone(4096, 50e3, fs, 1.0, 6144));
    ASSERT_EQ(after.size(), 801u);
    EXPECT_EQ(argmax(after), 400u);
    EXPECT_NEAR(after[400], 0.0, 0.05);

    // Reset: the same as a fresh analyser at the new centre's creation state.
    specan_reset(a.get());
    auto fresh = make(fs, 200e3, 500, 1, kKaiser, 0, 50e3);
    const cvec x = tone(4096, 30e3, fs);
    const fvec r1 = run(a.get(), x), r2 = run(fresh.get(), x);
    ASSERT_EQ(r1.size(), r2.size());
    EXPECT_EQ(std::memcmp(r1.data(), r2.data(), r1.size() * sizeof(float)), 0);
}

TEST(Specan, BlobWithPendingSamplesGivesTheSameNextFrame) {
    for (double fs : {2.048e6, 1.024e6}) {
        SCOPED_TRACE(fs);
        auto a = make(fs, 200e3, 300, 2, kKaiser, 0, 5e3);
        std::mt19937 g(3);
        std::normal_distribution<float> nd(0.0f, 0.3f);
        cvec x(20000);
        for (auto& v : x)
            v = {nd(g), nd(g)};
        run(a.get(), x);
        ASSERT_GT(pending(a.get()), 0u);
        const auto st = blob(a.get());
        // The unused slots read zero.
        const uint64_t slots = specan_n(a.get()) * 2;
        const uint64_t p = pending(a.get());
        for (size_t i = st.size() - 8 * (slots - p); i < st.size(); ++i)
            ASSERT_EQ(st[i], 0);
        auto b = make(fs, 200e3, 300, 2, kKaiser, 0, 5e3);
        ASSERT_EQ(specan_set_state(b.get(), st.data()), OV_OK);
        EXPECT_EQ(blob(b.get()), st);
        const fvec fa = run(a.get(), x), fb = run(b.get(), x);
        ASSERT_FALSE(fa.empty());
        ASSERT_EQ(fa.size(), fb.size());
        EXPECT_EQ(std::memcmp(fa.data(), fb.data(), fa.size() * sizeof(float)), 0);
    }
}

TEST(Specan, BadBlobsChangeNothing) {
    const double fs = 1.024e6;
    auto a = make(fs, 200e3, 2e3, 2);
    auto other = make(fs, 200e3, 2e3, 2);
    run(a.get(), tone(1000, 20e3, fs));
    run(other.get(), tone(3000, -40e3, fs));
    const auto keep = blob(a.get());
    const auto good = blob(other.get());
    const uint64_t ddc_off = 16;
    uint32_t ddc_size;
    std::memcpy(&ddc_size, good.data() + ddc_off + 8, 4);
    const uint64_t psd_off = ddc_off + ddc_size;
    const uint64_t count_off = good.size() - 8 * specan_n(a.get()) * 2 - 8;

    auto corrupt = [&](auto edit) {
        auto b = good;
        edit(b);
        return b;
    };
    const uint64_t too_many = specan_n(a.get()) * 2 + 1;
    const std::vector<std::vector<uint8_t>> bad = {
        corrupt([&](auto& b) { std::memcpy(b.data() + count_off, &too_many, 8); }),
        corrupt([&](auto& b) { b[psd_off] = 'X'; }),             // the PSD refuses after the converter took its blob
        corrupt([&](auto& b) { b[psd_off + 16] = 'X'; }),        // the PSD's own accumulator
        corrupt([&](auto& b) { b[ddc_off + 16] ^= 1; }),         // the converter's rate
        corrupt([&](auto& b) { b[0] = 'X'; }),
    };
    for (const auto& b : bad) {
        EXPECT_EQ(specan_set_state(a.get(), b.data()), OV_ERR_INVALID);
        EXPECT_EQ(blob(a.get()), keep);
    }
    // A blob of another configuration (another navg, another RBW) is refused too.
    std::vector<SpecanPtr> others;
    others.push_back(make(fs, 200e3, 2e3, 3));
    others.push_back(make(fs, 200e3, 1e3, 2));
    others.push_back(make(2.048e6, 200e3, 2e3, 2));
    for (const auto& o : others) {
        EXPECT_EQ(specan_set_state(a.get(), blob(o.get()).data()), OV_ERR_INVALID);
        EXPECT_EQ(blob(a.get()), keep);
    }
    EXPECT_EQ(specan_set_state(a.get(), good.data()), OV_OK);
    EXPECT_EQ(blob(a.get()), good);
}

TEST(Specan, RefusedParameters) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        uint64_t navg;
        double fs, span, rbw;
        int window;
    } cases[] = {
        {0, 1e6, 1e5, 1e3, kKaiser},
        {1, 0, 1e5, 1e3, kKaiser},      {1, -1e6, 1e5, 1e3, kKaiser},  {1, nan, 1e5, 1e3, kKaiser},
        {1, inf, 1e5, 1e3, kKaiser},    {1, 1e6, 0, 1e3, kKaiser},     {1, 1e6, -1, 1e3, kKaiser},
        {1, 1e6, nan, 1e3, kKaiser},    {1, 1e6, inf, 1e3, kKaiser},   {1, 1e6, 1e5, 0, kKaiser},
        {1, 1e6, 1e5, -5, kKaiser},     {1, 1e6, 1e5, nan, kKaiser},   {1, 1e6, 1e5, inf, kKaiser},
        {1, 1e6, 1e5, 1e-300, kKaiser}, {1, 1e300, 1e300, 1e-300, kKaiser},
        // Two-point segments that cannot show a spectrum: a Hann window (all
        // zeros), a Kaiser window asked for more than one bin.
        {1, 256000, 200e3, 128000, kHann}, {1, 256000, 200e3, 128001, kKaiser},
        {1, 256000, 200e3, 256000, kKaiser}, {1, 1e6, 100e3, 1e6, kKaiser},
        {uint64_t{1} << 62, 2.048e6, 200e3, 500, kKaiser},                      // n navg wraps
        {uint64_t{1} << 60, 2.048e6, 200e3, 500, kKaiser},                      // 8 n navg wraps
        {UINT64_MAX, 2.048e6, 200e3, 500, kKaiser},
        {1, 1e6, 1e5, 1e3, 2},          {1, 1e6, 1e5, 1e3, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rbw);
        EXPECT_FALSE(make(c.fs, c.span, c.rbw, c.navg, c.window));
    }
    // The PSD's own refusals (full scale) come through.
    EXPECT_FALSE(make(1e6, 1e5, 1e3, 1, kKaiser, 0, 0, 0, 0.0));
    // A large but representable navg plans without allocating its block.
    auto big = make(2.048e6, 200e3, 500, uint64_t{1} << 40);
    ASSERT_TRUE(big);
    EXPECT_TRUE(run(big.get(), cvec(4096)).empty());
    specan_destroy(nullptr);
}

TEST(Specan, FullScaleAndBitsSetTheReference) {
    const double fs = 1.024e6;
    auto a = make(fs, 200e3, 500, 1, kKaiser, 0, 0, 0, 0.5);
    auto b = make(fs, 200e3, 500, 1, kKaiser, 0, 0, 0, 1.0, 2);  // 2^(2-1) = 2
    const fvec da = run(a.get(), tone(4096, 25e3, fs, 0.5));
    const fvec db = run(b.get(), tone(4096, 25e3, fs, 0.5));
    EXPECT_NEAR(da[500], 0.0, 0.05);
    EXPECT_NEAR(db[500], 20 * std::log10(0.25), 0.05);
}

} // namespace

// Reset versus a fresh analyser on a CIC plan averaging several segments and on a half-band
// plan: the warm-up leaves frames behind and samples pending; the reset one's blob, its next
// frames and its final blob equal a fresh one's.
TEST(Specan, ResetRunsLikeAFreshObject) {
    struct Case {
        double fs, span, rbw;
        uint64_t navg;
    } cases[] = {{2.048e6, 200e3, 300, 4}, {1.024e6, 200e3, 2e3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fs);
        const cvec warm = ovtest::random_cf32(30001, 3), x = tone(60000, 0.21 * c.span, c.fs, 0.7);
        ovtest::check_reset_like_fresh(
            [&] { return ovtest::own(make(c.fs, c.span, c.rbw, c.navg).release(), specan_destroy); },
            [&](specan_t* a) {
                run(a, warm);
                ASSERT_GT(pending(a), 0u);
            },
            specan_reset,
            [&](specan_t* a) {
                std::vector<uint8_t> rec = blob(a);
                for (size_t at = 0; at < x.size(); at += 7001) {
                    const fvec d = run(a, cvec(x.begin() + at, x.begin() + std::min(x.size(), at + 7001)));
                    ovtest::put_bytes(rec, d.data(), d.size());
                }
                const auto end = blob(a);
                rec.insert(rec.end(), end.begin(), end.end());
                return rec;
            });
    }
}
