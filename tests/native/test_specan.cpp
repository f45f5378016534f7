// Spectrum analyser: plans, tone and noise levels, the CIC droop of plans that
// decimate by 8, the zero floor, frames from split calls, retune, the "SPAN"
// blob checked whole before restoring, and refused parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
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
    for (size_t i = 0; i < n; ++i) {
        const double ph = 2 * kPi * f * static_cast<double>(start + i) / fs;
        x[i] = {static_cast<float>(amp * std::cos(ph)), static_cast<float>(amp * std::sin(ph))};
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

// A plan that decimates by 8 ends in a bare 4-stage CIC: the display shows its
// droop, kept on purpose and documented.
TEST(Specan, CicPlanShowsTheDroop) {
    const double fs = 2.048e6;
    for (double f : {0.0, 20e3, 50e3, -75e3, 100e3, -100e3}) {
        SCOPED_TRACE(f);
        auto a = make(fs, 200e3, 500);
        const fvec d = run(a.get(), tone(8 * 4096, f, fs));
        ASSERT_EQ(d.size(), 801u);
        const double r = f == 0.0 ? 1.0 : std::sin(8 * kPi * f / fs) / (8 * std::sin(kPi * f / fs));
        const double droop = 20 * std::log10(std::pow(r, 4));
        const auto idx = static_cast<size_t>(400 + std::lround(f / 250.0));
        EXPECT_NEAR(d[idx], droop, 0.1);
        if (f == 100e3) {
            EXPECT_EQ(idx, 800u);
            EXPECT_NEAR(droop, -9.07, 0.005);
        }
    }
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
// floor from the first frame on, whatever stages the plan holds, and a tone's
// first frame reads as its later ones.
TEST(Specan, FirstFrameOfEveryPlanHoldsOnlyTheInput) {
    struct Case {
        double fs, span, rbw;
        uint64_t navg;
        int window;
        const char* stages;
    } cases[] = {
        {2.048e6, 200e3, 500, 1, kKaiser, "CIC 8"},
        {2.048e6, 200e3, 300, 16, kKaiser, "CIC 8, Kaiser shaped"},
        {10e6, 100e3, 1e3, 1, kKaiser, "CIC 64 then a resampler"},
        {600e6, 200e3, 2e3, 1, kHann, "CIC 2048 then a resampler"},
        {2.048e6, 200e3, 20e3, 2, kHann, "CIC 8, short segments"},
        {1.024e6, 200e3, 2e3, 1, kKaiser, "two half-bands"},
        {512e3, 200e3, 500, 1, kHann, "one half-band"},
        {1e6, 300e3, 5e3, 1, kKaiser, "resampler"},
        {1e6, 100e3, 64e3, 1, kKaiser, "CIC 8 then a resampler, two-point segments"},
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
    // A tone's first frame against its next ones, on plans whose segments
    // are long beside the filters' own reach.
    const Case long_segments[] = {cases[0], cases[1], {10e6, 100e3, 100, 1, kKaiser, "CIC 64 then a resampler"}};
    for (const auto& c : long_segments) {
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
        EXPECT_NEAR(peaks[0], peaks[1], 0.1);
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
