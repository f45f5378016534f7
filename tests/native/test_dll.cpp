// Code delay-locked loop: output cadence in both modes, lock sizing, the taps
// against an independent model of the replica, lock timing, pull-in and rate
// tracking, segments mode across data transitions, the noise-tap rule, split
// invariance, reset, the "DLL " blob against hostile input, telemetry and
// recovery from non-finite samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dll/dll_core.h"
#include "lockdet/lockdet_core.h"
#include "ov/ov_status.h"
#include "test_util.h"
#include "ov_tlm/ov_tlm_core.h"

namespace {

using ovtest::bytes;
using ovtest::cvec;

// Maximal-length sequence from a Fibonacci register with taps (deg, t2).
bytes mseq(int deg, int t2) {
    uint32_t s = 1;
    bytes c((1u << deg) - 1);
    for (auto& b : c) {
        b = s & 1;
        const uint32_t fb = ((s >> (deg - 1)) ^ (s >> (t2 - 1))) & 1;
        s = ((s << 1) | fb) & ((1u << deg) - 1);
    }
    return c;
}

// n chips of 0 or 1.
bytes random_code(size_t n, uint32_t seed) { return ovtest::random_symbols<uint8_t>(n, 2, seed); }

double chip(const bytes& c, long long k) {
    const long long l = static_cast<long long>(c.size());
    return (c[static_cast<size_t>(((k % l) + l) % l)] & 1) ? -1.0 : 1.0;
}

// Rectangular chips; sample n sits at code position c0 + (n + 0.5) rate / sps.
// `data` (optional) multiplies by the sign of bit floor((pos + flip) / L).
cvec code_signal(const bytes& c, uint64_t sps, size_t n, double c0, double rate, const std::vector<int>* data = nullptr,
                 double flip = 0.0) {
    cvec x(n);
    const double l = static_cast<double>(c.size());
    for (size_t i = 0; i < n; ++i) {
        const double pos = c0 + (static_cast<double>(i) + 0.5) * rate / static_cast<double>(sps);
        double v = chip(c, static_cast<long long>(std::floor(pos)));
        if (data)
            v *= (*data)[static_cast<size_t>(std::floor((pos + flip) / l))];
        x[i] = {static_cast<float>(v), 0.0f};
    }
    return x;
}

// The replica written independently of the core: chip k is flat over [k+1/4,
// k+3/4] and ramps linearly to its neighbours over the half-chip around k and k+1.
double model_replica(const bytes& c, double cp) {
    const double k = std::floor(cp);
    const double u = cp - k;
    const long long ki = static_cast<long long>(k);
    if (u < 0.25)
        return chip(c, ki - 1) * (1.0 - (u + 0.25) / 0.5) + chip(c, ki) * ((u + 0.25) / 0.5);
    if (u > 0.75)
        return chip(c, ki) * (1.0 - (u - 0.75) / 0.5) + chip(c, ki + 1) * ((u - 0.75) / 0.5);
    return chip(c, ki);
}

ov_cf32 blob_cf32(const bytes& b, size_t off) {
    ov_cf32 v;
    std::memcpy(&v, b.data() + off, 8);
    return v;
}

bytes state(const dll_t* d) { return ovtest::state_of(d, dll_state_bytes, dll_get_state); }
cvec run(dll_t* d, const cvec& x) { return ovtest::outputs_of<ov_cf32>(d, dll_steps, x, x.size()); }

// Signed distance of the loop's code phase from the signal's, in chips (-L/2, L/2].
double code_offset(const dll_t* d, double sig_pos, double l) {
    double e = std::fmod(dll_get_code_phase(d) - sig_pos, l);
    if (e > l / 2)
        e -= l;
    if (e <= -l / 2)
        e += l;
    return e;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kPullEpochs = 700;
constexpr size_t kTrackEpochs = 300; // at bn 0.01
#else
constexpr size_t kPullEpochs = 1500;
constexpr size_t kTrackEpochs = 450;
#endif

} // namespace

TEST(Dll, CreationRefusals) {
    const bytes c = mseq(7, 6);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const uint8_t* code;
        uint64_t len, sps, seg;
        double init, spacing;
    } bad[] = {
        {nullptr, 127, 2, 1, 0.0, 0.5}, {c.data(), 0, 2, 1, 0.0, 0.5},   {c.data(), 127, 2, 0, 0.0, 0.5},
        {c.data(), 127, 2, 255, 0.0, 0.5}, {c.data(), 1, 1, 1, 0.0, 0.5}, {c.data(), 1, 0, 1, 0.0, 0.5},
        {c.data(), 127, 2, 1, 0.0, -0.1}, {c.data(), 127, 2, 1, 0.0, nan}, {c.data(), 127, 2, 1, 0.0, inf},
        {c.data(), 127, 2, 1, -1.0, 0.5}, {c.data(), 127, 2, 1, nan, 0.5}, {c.data(), 127, 2, 1, inf, 0.5},
        {c.data(), 1ull << 40, 1ull << 30, 1, 0.0, 0.5},
    };
    for (const auto& b : bad)
        EXPECT_EQ(dll_create(b.code, b.len, b.sps, b.seg, b.init, 0.01, 0.707, b.spacing), nullptr)
            << b.len << " " << b.sps << " " << b.seg << " " << b.init << " " << b.spacing;
    // segments = sps L is the largest accepted; sps 0 behaves as 1.
    dll_t* d = dll_create(c.data(), 127, 2, 254, 0.0, 0.01, 0.707, 0.5);
    ASSERT_NE(d, nullptr);
    dll_destroy(d);
    dll_t* a = dll_create(c.data(), 127, 0, 1, 0.0, 0.01, 0.707, 0.5);
    dll_t* b = dll_create(c.data(), 127, 1, 1, 0.0, 0.01, 0.707, 0.5);
    const cvec x = code_signal(c, 1, 127 * 6, 0.2, 1.0);
    EXPECT_EQ(state(a), state(b));
    const cvec oa = run(a, x), ob = run(b, x);
    ASSERT_EQ(oa.size(), 5u);
    EXPECT_EQ(0, std::memcmp(oa.data(), ob.data(), oa.size() * sizeof(ov_cf32)));
    dll_destroy(a);
    dll_destroy(b);
    dll_destroy(nullptr);
}

TEST(Dll, OneOutputPerPeriodOrSegment) {
    const bytes c = mseq(7, 6);
    for (uint64_t S : {1u, 4u}) {
        dll_t* d = dll_create(c.data(), 127, 4, S, 0.0, 0.0, 0.707, 0.5); // bn 0: nominal rate throughout
        const size_t epochs = 10;
        const cvec x = code_signal(c, 4, epochs * 4 * 127 + 1, 0.0, 1.0);
        EXPECT_EQ(run(d, x).size(), epochs * S) << S;
        EXPECT_EQ(dll_get_code_rate(d), 1.0);
        dll_destroy(d);
    }
}

TEST(Dll, LockSizing) {
    const bytes c = mseq(7, 6);
    dll_t* d = dll_create(c.data(), 127, 2, 1, 0.0, 0.01, 0.707, 0.5);
    // Defaults are dll_configure_lock(20, 1e-3, 0). Threshold: sqrt(2 *
    // scipy.special.gammainccinv(20, 1e-3)) = 8.567494 (Q_20(0, eta) = 1e-3).
    EXPECT_NEAR(d->ld.up_thresh, 8.567494, 2e-6);
    EXPECT_EQ(d->ld.down_thresh, d->ld.up_thresh);
    EXPECT_NEAR(d->alpha, 2.0 / 2048.0, 1e-15);
    EXPECT_EQ(d->ld.n_up, 2u);
    EXPECT_EQ(d->ld.n_down, 2u);
    EXPECT_EQ(d->avgs, 20u);
    for (double pfa : {0.0, 1.0, -0.5, std::nan("")})
        EXPECT_EQ(dll_configure_lock(d, 20, pfa, 0.0), OV_ERR_INVALID) << pfa;
    EXPECT_EQ(dll_configure_lock(d, 0, 1e-3, 0.0), OV_OK);
    EXPECT_EQ(d->avgs, 1u);
    dll_configure_lock_raw(d, 0, 1, 1, 2.0, 1.0, 0.5);
    EXPECT_EQ(d->avgs, 1u);
    EXPECT_EQ(dll_lookback_segments(20, 3.0), 2u);
    EXPECT_EQ(dll_lookback_segments(0, 3.0), 1u);
    EXPECT_EQ(dll_lookback_segments(12, 100.0), 1u); // nearest divisor is 12 itself
    EXPECT_EQ(dll_lookback_segments(12, 0.0), 12u);  // target 0: divisor 1
    dll_destroy(d);
}

TEST(Dll, TapsMatchAnIndependentReplicaModel) {
    const bytes c = mseq(7, 6);
    const uint64_t sps = 3, L = 127;
    const double init = 5.37, spacing = 0.5, delay = 5.21;
    dll_t* d = dll_create(c.data(), L, sps, 1, init, 0.0, 0.707, spacing);
    const cvec x = code_signal(c, sps, 2 * sps * L, delay, 1.0);
    // Model: the NCO positions (a 32-bit accumulator, mid-sample position) and the
    // four correlations in double.
    const uint32_t inc = d->inc;
    uint32_t phase = d->phase;
    double P = 0, E = 0, Lt = 0;
    const size_t half = sps * L / 2;
    bytes mid_blob;
    cvec out;
    double E_half = 0, L_half = 0;
    size_t i = 0;
    for (; i < x.size(); ++i) {
        const uint32_t old = phase;
        const double pos = static_cast<double>(static_cast<uint32_t>(phase + (inc >> 1))) / 4294967296.0 * L;
        P += model_replica(c, pos) * x[i].re;
        E += model_replica(c, std::fmod(pos + spacing, static_cast<double>(L))) * x[i].re;
        Lt += model_replica(c, std::fmod(pos - spacing + L, static_cast<double>(L))) * x[i].re;
        phase += inc;
        ov_cf32 o;
        if (dll_steps(d, &x[i], 1, &o, 1))
            out.push_back(o);
        if (i + 1 == half) {
            E_half = E;
            L_half = Lt;
            mid_blob = state(d);
        }
        if (phase < old)
            break;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].re, P / static_cast<double>(sps * L), 2e-6);
    EXPECT_EQ(out[0].im, 0.0f);
    EXPECT_GT(std::fabs(P / (sps * L)), 0.1); // a fractional delay near the prompt: a partial correlation
    EXPECT_NEAR(blob_cf32(mid_blob, 200).re, E_half, 1e-4 * std::fabs(E_half) + 1e-3);
    EXPECT_NEAR(blob_cf32(mid_blob, 216).re, L_half, 1e-4 * std::fabs(L_half) + 1e-3);
    EXPECT_NE(E_half, L_half);
    dll_destroy(d);
}

TEST(Dll, CleanAlignedCodeLocksAtEpoch40) {
    const bytes c = mseq(7, 6);
    dll_t* d = dll_create(c.data(), 127, 2, 1, 0.0, 0.01, 0.707, 0.5);
    const cvec x = code_signal(c, 2, 254 * 45, 0.0, 1.0);
    int lock_epoch = -1, epoch = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        ov_cf32 o;
        if (dll_steps(d, &x[i], 1, &o, 1)) {
            ++epoch;
            EXPECT_NEAR(o.re, 1.0f, 0.02f);
            if (lock_epoch < 0 && dll_get_locked(d))
                lock_epoch = epoch;
        }
    }
    EXPECT_EQ(lock_epoch, 40); // two decisions of 20 looks, both above the threshold
    EXPECT_GT(dll_get_lock_stat(d), 50.0);
    dll_destroy(d);
}

TEST(Dll, PullsInAndTracksTheCodeRate) {
    const bytes c = mseq(10, 7);
    const double L = 1023;
    const uint64_t sps = 4;
    // 0.3 chip off, the code 1e-5 fast.
    {
        dll_t* d = dll_create(c.data(), 1023, sps, 1, 0.0, 0.01, 0.707, 0.5);
        const size_t n = kPullEpochs * sps * 1023;
        const double rate = 1.0 + 1e-5;
        const cvec x = code_signal(c, sps, n, 0.3, rate);
        const cvec out = run(d, x);
        ASSERT_GE(out.size(), kPullEpochs - 1);
        const double sig_end = 0.3 + static_cast<double>(n) * rate / sps;
        EXPECT_LT(std::fabs(code_offset(d, sig_end, L)), 0.05);
        EXPECT_NEAR(dll_get_code_rate(d), rate, 2e-6);
        EXPECT_GT(out.back().re, 0.85f); // 0.875 is the replica's peak against rectangular chips
        EXPECT_TRUE(dll_get_locked(d));
        dll_destroy(d);
    }
    // A rate aid of 1e-4 holds a code 1e-4 fast from the start.
    {
        dll_t* d = dll_create(c.data(), 1023, sps, 1, 0.0, 0.01, 0.707, 0.5);
        dll_set_rate_aid(d, 1e-4);
        const size_t epochs = 200, n = epochs * sps * 1023;
        const double rate = 1.0 + 1e-4;
        const cvec x = code_signal(c, sps, n, 0.0, rate);
        double worst = 0;
        size_t i = 0;
        for (size_t e = 0; e < epochs - 1; ++e) {
            const size_t chunk = sps * 1023;
            cvec out(2);
            dll_steps(d, x.data() + i, chunk, out.data(), out.size());
            i += chunk;
            const double off = std::fabs(code_offset(d, static_cast<double>(i) * rate / sps, L));
            if (e >= 2) // the aid acts from the second epoch's increment on
                worst = std::max(worst, off);
        }
        EXPECT_LT(worst, 0.15);
        EXPECT_LT(std::fabs(code_offset(d, static_cast<double>(i) * rate / sps, L)), 0.05);
        EXPECT_NEAR(dll_get_code_rate(d), 1.0, 2e-6); // the aid carries the offset, not the integrator
        dll_destroy(d);
    }
}

// Both modes run the same loop on one code period per epoch, so they pull in
// the same code-phase offsets and track the same chip-rate offsets; with
// segments the data flips mid-epoch, which the lookback window rides out.
TEST(Dll, EveryModeTracksTheSameOffsets) {
    const bytes c = mseq(10, 7);
    const double L = 1023;
    const uint64_t sps = 4;
    struct Case {
        double c0, rate_off, bn;
        size_t epochs;
    };
    const size_t slow = kTrackEpochs;
    for (const Case k : {Case{0.3, 1e-5, 0.01, slow}, Case{-0.45, 1e-5, 0.01, slow}, Case{0.3, 3e-4, 0.1, 200},
                         Case{-0.45, 3e-4, 0.1, 200}})
        for (uint64_t S : {1u, 2u, 4u}) {
            SCOPED_TRACE(testing::Message() << "S " << S << " offset " << k.c0 << " rate " << k.rate_off);
            const std::vector<int> data = ovtest::random_signs(k.epochs + 2, static_cast<uint32_t>(S));
            const size_t n = k.epochs * sps * 1023;
            const double rate = 1.0 + k.rate_off;
            // One segment has no look-back across a data transition: its signal carries none.
            const cvec x = code_signal(c, sps, n, k.c0, rate, S > 1 ? &data : nullptr, L / 2 - k.c0);
            dll_t* d = dll_create(c.data(), 1023, sps, S, 0.0, k.bn, 0.707, 0.5);
            const cvec out = run(d, x);
            ASSERT_GE(out.size(), (k.epochs - 1) * S);
            EXPECT_LT(std::fabs(code_offset(d, k.c0 + static_cast<double>(n) * rate / sps, L)), 0.02);
            EXPECT_NEAR(dll_get_code_rate(d), rate, 2e-6);
            EXPECT_TRUE(dll_get_locked(d));
            for (size_t i = out.size() - S; i < out.size(); ++i)
                EXPECT_GT(std::fabs(out[i].re), 0.85f) << i;
            dll_destroy(d);
        }
}

// The lock sizing's threshold is the noise-only one times the square root of the code's
// sidelobe ratio: the largest squared periodic autocorrelation off the peak over its mean at the
// noise tap's offsets g .. L-g-1, here worked out directly. An m-sequence keeps the plain one.
TEST(Dll, LockThresholdCoversTheCodesSidelobes) {
    auto ratio = [](const bytes& c, size_t g) {
        const size_t l = c.size();
        double mx = 0, sum = 0;
        for (size_t m = 1; m < l; ++m) {
            double a = 0;
            for (size_t i = 0; i < l; ++i)
                a += chip(c, static_cast<long long>(i)) * chip(c, static_cast<long long>(i + m));
            mx = std::max(mx, a * a);
            if (m >= g && m < l - g)
                sum += a * a;
        }
        return std::max(1.0, mx / std::max(1.0, sum / static_cast<double>(l - 2 * g)));
    };
    const double plain = 8.567494;
    struct Case {
        bytes code;
        double spacing;
    };
    const Case cases[] = {{mseq(7, 6), 0.5}, {mseq(10, 7), 0.5}, {random_code(127, 3), 0.5},
                          {random_code(1000, 4), 0.5}, {random_code(127, 5), 1.5}, {bytes{0, 1, 0, 1, 1}, 0.5},
                          {bytes(31, 1), 0.5}};
    for (const Case& k : cases) {
        const size_t l = k.code.size();
        SCOPED_TRACE(testing::Message() << "L " << l << " spacing " << k.spacing);
        dll_t* d = dll_create(k.code.data(), l, 2, 1, 0.0, 0.01, 0.707, k.spacing);
        const size_t g = static_cast<size_t>(std::floor(k.spacing + 2.0 + 0.999));
        const double want = 2 * g >= l ? 1.0 : ratio(k.code, g);
        EXPECT_EQ(d->sidelobe_ratio, want);
        EXPECT_NEAR(d->ld.up_thresh, plain * std::sqrt(want), 2e-6 * std::sqrt(want));
        EXPECT_EQ(d->ld.down_thresh, d->ld.up_thresh);
        dll_destroy(d);
    }
}

// Started beyond its pull-in range (about 1.5 chips, the discriminator's reach) the loop settles
// on a sidelobe of the code's correlation, steady from epoch to epoch, where the prompt stands
// well above the noise tap's average of the sidelobes: the flag must never read locked there.
// Started within it, the loop pulls in and locks.
TEST(Dll, NeverReadsLockedOnASidelobe) {
    struct Case {
        bytes code;
        uint32_t seed;
        double start, sigma; // start: the loop's code phase against the signal's, chips
        bool pulls_in;
    };
    // Codes (of the ones random_code draws) with sidelobes that stand out near the peak.
    const bytes r0 = random_code(127, 6), r1 = random_code(127, 14), r2 = random_code(255, 11);
    const Case cases[] = {
        {r0, 1, 1.5, 0.0, false},   {r0, 2, -1.75, 0.0, false}, {r0, 3, 2.5, 0.3, false},
        {r1, 4, 1.5, 0.0, false},   {r1, 5, -2.0, 0.5, false},  {r2, 6, 1.75, 0.0, false},
        {r2, 7, -1.75, 0.3, false}, {r0, 8, 1.0, 0.0, true},    {r1, 9, -1.0, 0.5, true},
        {r2, 10, 1.25, 0.0, true},
    };
    const uint64_t sps = 4;
    for (const Case& k : cases) {
        const double l = static_cast<double>(k.code.size());
        SCOPED_TRACE(testing::Message() << "L " << l << " start " << k.start << " sigma " << k.sigma);
        const size_t epochs = 300;
        cvec x = code_signal(k.code, sps, epochs * sps * k.code.size(), 0.0, 1.0);
        std::mt19937 g(k.seed);
        if (k.sigma > 0)
            ovtest::add_noise(x, static_cast<float>(k.sigma), g);
        dll_t* d = dll_create(k.code.data(), k.code.size(), sps, 1, std::fmod(k.start + l, l), 0.01, 0.707, 0.5);
        const size_t epoch = sps * k.code.size();
        bool ever = false;
        lockdet_t plain{};
        lockdet_init(&plain, 8.567494, 8.567494, 2, 2);
        int plain_ever = 0;
        double stat = 0.0;
        for (size_t e = 0; e < epochs; ++e) {
            cvec out(1);
            dll_steps(d, x.data() + e * epoch, epoch, out.data(), 1);
            ever = ever || dll_get_locked(d);
            if (dll_get_lock_stat(d) != stat) { // a decision: what the noise-only threshold said
                stat = dll_get_lock_stat(d);
                plain_ever |= lockdet_step(&plain, stat);
            }
        }
        const double off = code_offset(d, static_cast<double>(epochs * epoch) / sps, l);
        if (k.pulls_in) {
            EXPECT_LT(std::fabs(off), 0.05);
            EXPECT_TRUE(dll_get_locked(d));
        } else {
            EXPECT_GT(std::fabs(off), 1.4); // on a sidelobe ...
            EXPECT_EQ(plain_ever, 1);       // ... that the noise-only threshold takes for the code
            EXPECT_FALSE(ever);
        }
        dll_destroy(d);
    }
}

TEST(Dll, NoiseTapRuleAndResetRepeat) {
    const bytes c = mseq(7, 6);
    const uint64_t L = 127;
    dll_t* d = dll_create(c.data(), L, 2, 1, 0.0, 0.02, 0.707, 0.5);
    // First placement: one xorshift32 step from L ^ 0x2545F491, g = floor(2.5 + 0.999) = 3.
    uint32_t r = static_cast<uint32_t>(L) ^ 0x2545F491u;
    r ^= r << 13;
    r ^= r >> 17;
    r ^= r << 5;
    EXPECT_EQ(d->noise_offset, static_cast<double>(3 + r % (L - 6)));
    std::mt19937 g(3);
    cvec x = code_signal(c, 2, 254 * 60, 0.4, 1.0 + 2e-5);
    ovtest::add_noise(x, 0.5f, g);
    std::vector<double> offsets;
    cvec first;
    for (size_t i = 0; i < x.size(); ++i) {
        ov_cf32 o;
        if (dll_steps(d, &x[i], 1, &o, 1)) {
            first.push_back(o);
            offsets.push_back(d->noise_offset);
        }
    }
    for (double o : offsets) {
        EXPECT_GE(o, 3.0);
        EXPECT_LE(o, static_cast<double>(L - 3));
    }
    dll_reset(d);
    EXPECT_EQ(d->noise_offset, static_cast<double>(3 + r % (L - 6)));
    const cvec second = run(d, x);
    ASSERT_EQ(first.size(), second.size());
    EXPECT_EQ(0, std::memcmp(first.data(), second.data(), first.size() * sizeof(ov_cf32)));
    // A code of 2g chips or fewer puts the noise tap on the prompt.
    const bytes shortc = {0, 1, 1, 0, 1, 0};
    dll_t* s = dll_create(shortc.data(), 6, 4, 1, 0.0, 0.01, 0.707, 0.5);
    EXPECT_EQ(s->noise_offset, 0.0);
    dll_destroy(s);
    dll_destroy(d);
}

TEST(Dll, SegmentsFollowDataAcrossTransitions) {
    const size_t L = 1020;
    const uint64_t sps = 2, S = 4;
    const bytes c = random_code(L, 11);
    const size_t epochs = 40;
    const std::vector<int> data = ovtest::random_signs(epochs + 2, 5);
    // Bits change at chip 510 of every epoch: the boundary between segments 1 and 2.
    const double flip = static_cast<double>(L) / 2;
    const cvec x = code_signal(c, sps, epochs * sps * L, 0.0, 1.0, &data, flip);
    dll_t* d = dll_create(c.data(), L, sps, S, 0.0, 0.01, 0.707, 0.5);
    const cvec out = run(d, x);
    ASSERT_EQ(out.size(), epochs * S);
    for (size_t e = 2; e < epochs; ++e) {
        for (size_t k = 0; k < S; ++k) {
            const int bit = data[(e * L + k * L / S + flip) / L];
            EXPECT_NEAR(out[e * S + k].re, static_cast<float>(bit), 0.05f) << e << " " << k;
        }
    }
    EXPECT_LT(std::fabs(dll_get_last_error(d)), 0.05);
    dll_destroy(d);
}

TEST(Dll, SplitsBlobsAndResetAreBitExact) {
    const size_t L = 255;
    const bytes c = random_code(L, 2);
    for (uint64_t S : {1u, 5u}) {
        std::mt19937 g(9);
        cvec x = code_signal(c, 3, 3 * L * 12 + 100, 1.3, 1.0 - 3e-5);
        ovtest::add_noise(x, 0.7f, g);
        dll_t* a = dll_create(c.data(), L, 3, S, 0.0, 0.03, 0.707, 0.5);
        const cvec whole = run(a, x);
        const bytes end_a = state(a);
        ASSERT_EQ(end_a.size(), 480 + (S >= 2 ? 48 * S : 0));

        // Random splits.
        dll_t* b = dll_create(c.data(), L, 3, S, 0.0, 0.03, 0.707, 0.5);
        std::uniform_int_distribution<size_t> len(0, 700);
        const cvec pieces = ovtest::outputs_in_blocks(b, dll_steps, x, [&] { return len(g); }, [](size_t n) { return n; });
        ASSERT_EQ(pieces.size(), whole.size());
        EXPECT_EQ(0, std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(ov_cf32)));
        EXPECT_EQ(state(b), end_a);

        // A mid-stream blob continues bit for bit in a fresh object, keeping its telemetry binding.
        dll_reset(b);
        const size_t cut = 3 * L * 7 + 311;
        cvec o1(cut);
        o1.resize(dll_steps(b, x.data(), cut, o1.data(), o1.size()));
        const bytes mid = state(b);
        ov_tlm* t = ov_tlm_create(1024);
        dll_t* f = dll_create(c.data(), L, 3, S, 0.0, 0.03, 0.707, 0.5);
        ASSERT_EQ(dll_set_telemetry(f, t, "f", 1), OV_OK);
        ASSERT_EQ(dll_set_state(f, mid.data()), OV_OK);
        EXPECT_EQ(f->tlm, t);
        cvec o2(x.size() - cut);
        o2.resize(dll_steps(f, x.data() + cut, x.size() - cut, o2.data(), o2.size()));
        o1.insert(o1.end(), o2.begin(), o2.end());
        ASSERT_EQ(o1.size(), whole.size());
        EXPECT_EQ(0, std::memcmp(o1.data(), whole.data(), whole.size() * sizeof(ov_cf32)));
        EXPECT_GT(ov_tlm_avail(t), 0u);
        dll_destroy(f);
        ov_tlm_destroy(t);

        // Output capacity drops prompts but consumes everything.
        dll_reset(a);
        cvec few(2);
        EXPECT_EQ(dll_steps(a, x.data(), x.size(), few.data(), few.size()), 2u);
        EXPECT_EQ(state(a), end_a);
        dll_destroy(a);
        dll_destroy(b);
    }
}

TEST(Dll, HostileBlobsChangeNothing) {
    const bytes c = random_code(255, 4);
    dll_t* d = dll_create(c.data(), 255, 2, 3, 0.0, 0.02, 0.707, 0.5);
    const cvec x = code_signal(c, 2, 2000, 0.7, 1.0);
    run(d, x);
    const bytes good = state(d);
    auto refused = [&](const bytes& b) {
        EXPECT_EQ(dll_set_state(d, b.data()), OV_ERR_INVALID);
        EXPECT_EQ(state(d), good);
    };
    auto patched = [&](size_t off, const void* v, size_t n) {
        bytes b = good;
        std::memcpy(b.data() + off, v, n);
        return b;
    };
    const uint16_t v6 = 6;
    const uint64_t other_l = 511, other_sps = 4, other_s = 2, idx3 = 3;
    const double nan = std::nan("");
    refused(patched(0, "DLLX", 4));
    refused(patched(4, &v6, 2));
    refused(patched(96, &other_l, 8));   // a longer code would be read past the owned copy
    refused(patched(104, &other_sps, 8));
    refused(patched(232, &other_s, 8));  // a forged segment count would index past the partials
    refused(patched(256, &idx3, 8));     // seg_index >= S
    refused(patched(144, &nan, 8));      // spacing
    refused(patched(336, &nan, 8));      // noise_offset
    refused(patched(176, &nan, 8));      // init_chip
    // Values derived from the configuration: k1 with its top byte flipped (the
    // loop then ran to infinite outputs), the others off by a little.
    bytes flipped = good;
    flipped[127] ^= 0xFF;
    refused(flipped);
    for (size_t off : {72u, 112u, 120u, 128u, 136u, 240u, 248u, 344u, 16u, 24u}) {
        double v;
        std::memcpy(&v, good.data() + off, 8);
        v = std::nextafter(v, 1e300);
        refused(patched(off, &v, 8));
    }
    const double bn2 = 0.03; // a bandwidth its filter's gains were not derived from
    refused(patched(184, &bn2, 8));
    // A blob of another object of the same kind and configuration restores.
    dll_t* e = dll_create(c.data(), 255, 2, 3, 0.0, 0.02, 0.707, 0.5);
    EXPECT_EQ(dll_set_state(e, good.data()), OV_OK);
    EXPECT_EQ(state(e), good);
    // The header's byte 7 and bytes 12..15 are not examined.
    bytes loose = good;
    loose[7] = 9;
    loose[13] = 1;
    EXPECT_EQ(dll_set_state(e, loose.data()), OV_OK);
    // An S = 1 object of another code length has the same size and is refused by the length.
    dll_t* one_a = dll_create(c.data(), 255, 2, 1, 0.0, 0.02, 0.707, 0.5);
    dll_t* one_b = dll_create(c.data(), 127, 2, 1, 0.0, 0.02, 0.707, 0.5);
    const bytes ba = state(one_a);
    EXPECT_EQ(dll_set_state(one_b, ba.data()), OV_ERR_INVALID);
    dll_destroy(one_a);
    dll_destroy(one_b);
    dll_destroy(e);
    // Random byte mutations: accepted (and then safe to run) or refused, never a partial change.
    const cvec xs(x.begin(), x.begin() + 64);
    ovtest::check_mutated_blobs(
        good, [&] { return ovtest::blob_and_image(state(d), d); },
        [&](const uint8_t* b) { return dll_set_state(d, b); }, [&] { run(d, xs); }, 13);
    dll_destroy(d);
}

TEST(Dll, RecoversFromNonFiniteSamples) {
    const bytes c = mseq(7, 6);
    for (uint64_t S : {1u, 2u}) {
        dll_t* d = dll_create(c.data(), 127, 2, S, 0.0, 0.02, 0.707, 0.5);
        cvec x = code_signal(c, 2, 254 * 80, 0.0, 1.0);
        x[254 * 10 + 17] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
        x[254 * 11 + 3] = {std::numeric_limits<float>::infinity(), 0.0f};
        const cvec out = run(d, x);
        EXPECT_TRUE(std::isfinite(d->lf.integ));
        EXPECT_TRUE(std::isfinite(dll_get_noise_est(d)));
        EXPECT_TRUE(std::isfinite(dll_get_lock_stat(d)));
        EXPECT_NEAR(out.back().re, 1.0f, 0.05f);
        EXPECT_TRUE(dll_get_locked(d)) << S;
        dll_destroy(d);
    }
}

TEST(Dll, TelemetryBindingRules) {
    const bytes c = mseq(7, 6);
    dll_t* d = dll_create(c.data(), 127, 2, 1, 0.0, 0.02, 0.707, 0.5);
    ov_tlm* t = ov_tlm_create(4096);
    EXPECT_EQ(dll_set_telemetry(d, t, nullptr, 1), OV_OK);
    EXPECT_GE(ov_tlm_probe_id(t, "code.e"), 0);
    EXPECT_GE(ov_tlm_probe_id(t, "code.locked"), 0);
    EXPECT_EQ(dll_set_telemetry(d, t, "x", 0), OV_ERR_INVALID);
    // A 26-character prefix cuts "<p>.lock" and "<p>.locked" to the same name.
    const std::string longp(26, 'p');
    const uint64_t before = ov_tlm_probe_count(t);
    EXPECT_EQ(dll_set_telemetry(d, t, longp.c_str(), 1), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_probe_count(t), before);
    EXPECT_EQ(d->tlm, t);
    const cvec x = code_signal(c, 2, 254 * 3 + 1, 0.0, 1.0); // three epochs (the nominal step rounds down)
    run(d, x);
    EXPECT_EQ(ov_tlm_avail(t), 3u * 4u);
    EXPECT_EQ(dll_set_telemetry(d, nullptr, nullptr, 1), OV_OK);
    run(d, x);
    EXPECT_EQ(ov_tlm_avail(t), 3u * 4u);
    ov_tlm_destroy(t);
    dll_destroy(d);
}

TEST(Dll, InitOnCallerMemory) {
    const bytes c = mseq(7, 6);
    dll_t m;
    dll_init(&m, c.data(), 127, 2, 0.0, 0.02, 0.707, 0.5);
    EXPECT_EQ(m.owns_code, 0);
    EXPECT_EQ(m.segments, 1u);
    dll_t* d = dll_create(c.data(), 127, 2, 1, 0.0, 0.02, 0.707, 0.5);
    const cvec x = code_signal(c, 2, 254 * 5, 0.3, 1.0);
    const cvec a = run(&m, x), b = run(d, x);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(ov_cf32)));
    dll_destroy(&m); // caller memory: nothing is freed
    dll_destroy(d);
}

// The error output stays within [-1, 1] at every epoch, also when the loop starts one chip or
// more off the peak, where the early or late power dwarfs the prompt's; in both modes, and the
// bound is reached (so the run goes through the clamp), on a noisy code.
TEST(Dll, ErrorStaysWithinItsBoundsOffThePeak) {
    const bytes c = mseq(7, 6);
    std::mt19937 g(5);
    cvec x = code_signal(c, 4, 508 * 40, 0.0, 1.0);
    ovtest::add_noise(x, 0.3f, g);
    for (uint64_t segments : {1u, 4u}) {
        for (double off : {1.0, 126.0, 1.5, 124.75, 3.0, 40.0}) { // 126 and 124.75: late by 1 and 2.25
            SCOPED_TRACE(::testing::Message() << "segments " << segments << " off " << off);
            auto d = ovtest::own(dll_create(c.data(), 127, 4, segments, off, 0.05, 0.707, 0.5), dll_destroy);
            ASSERT_TRUE(d);
            double extreme = 0.0;
            for (size_t i = 0; i < x.size(); ++i) {
                ov_cf32 o[4];
                if (!dll_steps(d.get(), &x[i], 1, o, 4))
                    continue;
                const double e = dll_get_last_error(d.get());
                ASSERT_GE(e, -1.0) << i;
                ASSERT_LE(e, 1.0) << i;
                extreme = std::max(extreme, std::fabs(e));
            }
            if (off <= 1.5 || off >= 126.0) { // about a chip off the peak, early or late: the bound itself
                EXPECT_EQ(extreme, 1.0);
            }
        }
    }
}

// The lock statistic is formed from exactly `avgs` looks, one per epoch: it changes on every
// avgs-th epoch only, to sqrt(2 sum |p|^2 / noise estimate) over that block's prompts.
// Configuring the detector part way through a block starts the next block afresh.
TEST(Dll, LockStatisticIsFormedOnEveryBlock) {
    const bytes c = mseq(7, 6);
    std::mt19937 g(6);
    cvec x = code_signal(c, 2, 254 * 40, 0.0, 1.0);
    ovtest::add_noise(x, 0.5f, g);
    for (uint64_t avgs : {1u, 2u, 5u}) {
        SCOPED_TRACE(avgs);
        auto d = ovtest::own(dll_create(c.data(), 127, 2, 1, 0.0, 0.01, 0.707, 0.5), dll_destroy);
        dll_configure_lock_raw(d.get(), avgs, 2, 2, 8.5, 8.5, 0.01);
        std::vector<double> power;
        double last = dll_get_lock_stat(d.get());
        size_t start = 0; // the epoch the current run of blocks began at
        for (size_t i = 0; i < x.size(); ++i) {
            ov_cf32 p;
            if (!dll_steps(d.get(), &x[i], 1, &p, 1))
                continue;
            power.push_back(static_cast<double>(p.re) * p.re + static_cast<double>(p.im) * p.im);
            if (power.size() == 17) {
                dll_configure_lock_raw(d.get(), avgs, 2, 2, 8.5, 8.5, 0.01);
                start = power.size();
                last = dll_get_lock_stat(d.get());
                ASSERT_EQ(last, 0.0);
                continue;
            }
            if ((power.size() - start) % avgs == 0) {
                double sum = 0.0;
                for (size_t k = power.size() - avgs; k < power.size(); ++k)
                    sum += power[k];
                const double want = std::sqrt(2.0 * sum / std::max(dll_get_noise_est(d.get()), 1e-12));
                ASSERT_NEAR(dll_get_lock_stat(d.get()), want, 1e-12 * want) << power.size();
                last = dll_get_lock_stat(d.get());
            } else {
                ASSERT_EQ(dll_get_lock_stat(d.get()), last) << power.size();
            }
        }
        EXPECT_EQ(power.size(), 40u);
    }
}

namespace {

// Per input that ended an epoch: the outputs and the loop's readings after them.
bytes dll_record(dll_t* d, const cvec& x, size_t from, size_t to) {
    bytes rec;
    for (size_t i = from; i < to; ++i) {
        ov_cf32 o[8];
        const size_t k = dll_steps(d, &x[i], 1, o, 8);
        if (!k)
            continue;
        const double v[] = {dll_get_last_error(d), dll_get_code_rate(d), dll_get_code_phase(d), dll_get_lock_stat(d),
                            dll_get_noise_est(d)};
        const int locked = dll_get_locked(d);
        ovtest::put_bytes(rec, o, k);
        ovtest::put_bytes(rec, v, 5);
        ovtest::put_bytes(rec, &locked);
    }
    return rec;
}

} // namespace

// Blobs saved a few epochs before the lock, on it and part way through the drop's run of misses
// (the code gone, noise alone) restore into a fresh loop that finishes the run exactly; reset
// runs like a fresh loop from one locked and part way into a drop. Both modes.
TEST(Dll, RestoresAroundLockAndDropAndResetsLikeFresh) {
    const bytes c = mseq(7, 6);
    cvec x = code_signal(c, 2, 254 * 30, 0.0, 1.0);
    ovtest::append_noise(x, 254 * 30, 0.7f, 7);
    for (uint64_t segments : {1u, 2u}) {
        SCOPED_TRACE(segments);
        auto make = [&] {
            auto d = ovtest::own(dll_create(c.data(), 127, 2, segments, 0.3, 0.01, 0.707, 0.5), dll_destroy);
            dll_configure_lock_raw(d.get(), 3, 2, 3, 8.5, 8.5, 0.01);
            return d;
        };
        auto probe = make();
        ovtest::LockChanges ch;
        for (size_t i = 0; i < x.size(); ++i) {
            ov_cf32 o[4];
            dll_steps(probe.get(), &x[i], 1, o, 4);
            ch.see(i + 1, dll_get_locked(probe.get()), probe->ld.cnt);
        }
        ASSERT_TRUE(ch.all());
        std::vector<size_t> cuts = ch.cuts({0, 3, 254 + 7, 3 * 254});
        cuts.push_back(1);
        ovtest::check_restore_at_cuts(
            make, [&](dll_t* d, size_t from, size_t to) { return dll_record(d, x, from, to); }, state, dll_set_state,
            x.size(), cuts);

        const cvec warm(x.begin(), x.begin() + static_cast<long>(ch.missing) + 5);
        ovtest::check_reset_like_fresh(
            make, [&](dll_t* d) { run(d, warm); }, dll_reset,
            [&](dll_t* d) {
                // Readings, the run, the final blob (the segment arrays a reset leaves in the
                // blob are never read before the first epoch rewrites them).
                const double v[] = {dll_get_last_error(d), dll_get_code_rate(d), dll_get_code_phase(d),
                                    dll_get_lock_stat(d), dll_get_noise_est(d)};
                bytes rec;
                ovtest::put_bytes(rec, v, 5);
                const bytes r = dll_record(d, x, 0, x.size());
                rec.insert(rec.end(), r.begin(), r.end());
                const bytes end = state(d);
                rec.insert(rec.end(), end.begin(), end.end());
                return rec;
            });
    }
}
