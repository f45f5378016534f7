// Rate-converter timing loop: creation rules, the documented rectangular-pulse
// case, rate tracking off the nominal rate, lock sizing, the BER of noisy RRC
// BPSK from the synthesis engine, whole-input consumption, split invariance,
// reset, the "RSLP"/"RATS" blobs against hostile input, telemetry and recovery
// from non-finite samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ov/ov_status.h"
#include "test_util.h"
#include "wild_sample.h"
#include "ov_tlm/ov_tlm_core.h"
#include "ratesync/ratesync_core.h"
#include "resamp/resamp_core.h"
#include "wfm/wfm_pulse.h"
#include "wfm/wfm_synth.h"

namespace resamp_detail {
int force_kernel_level(int level); // test hook: 0 baseline, 1 AVX2, -1 best
}

namespace {

using ovtest::bytes;
using ovtest::cvec;

bytes state(const ratesync_t* r) { return ovtest::state_of(r, ratesync_state_bytes, ratesync_get_state); }
cvec run(ratesync_t* r, const cvec& x) { return ovtest::outputs_of<ov_cf32>(r, ratesync_steps, x, x.size()); }

// Rectangular BPSK of amplitude amp at sps (possibly fractional) samples per symbol.
cvec rect_bpsk(size_t n_sym, double sps, float amp, uint32_t seed, std::vector<int>* bits = nullptr) {
    const std::vector<int> b = ovtest::random_signs(n_sym + 1, seed);
    const size_t n = static_cast<size_t>(static_cast<double>(n_sym) * sps);
    cvec x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = {amp * static_cast<float>(b[static_cast<size_t>((static_cast<double>(i) + 0.5) / sps)]), 0.0f};
    if (bits)
        *bits = b;
    return x;
}

ratesync_t* iandd(int ted = 0, double sps = 8.0) { return ratesync_create(0, 8, 4, 32, ted, sps, 0.35, 0.01, 0.707); }

} // namespace

TEST(RateSync, CreationRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        int pulse;
        uint64_t span, m, phases;
        int ted;
        double sps, beta, bn, zeta;
    } bad[] = {
        {1, 8, 4, 32, 0, 3.9, 0.35, 0.01, 0.7},  // sps < m
        {1, 8, 4, 32, 0, 8, -0.1, 0.01, 0.7},    {1, 8, 4, 32, 0, 8, 1.1, 0.01, 0.7},
        {1, 0, 4, 32, 0, 8, 0.35, 0.01, 0.7},    {1, 8, 3, 32, 0, 8, 0.35, 0.01, 0.7},
        {1, 8, 0, 32, 0, 8, 0.35, 0.01, 0.7},    {1, 8, 10, 32, 0, 16, 0.35, 0.01, 0.7},
        {1, 8, 4, 3, 0, 8, 0.35, 0.01, 0.7},     {1, 8, 4, 1, 0, 8, 0.35, 0.01, 0.7},
        {1, 8, 4, 32, 0, 8, 0.35, -0.01, 0.7},   {1, 8, 4, 32, 0, 8, 0.35, 0.01, 0.0},
        {2, 8, 4, 32, 0, 8, 0.35, 0.01, 0.7},    {1, 8, 4, 32, 2, 8, 0.35, 0.01, 0.7},
        {1, 8, 4, 32, 0, nan, 0.35, 0.01, 0.7},  {1, 8, 4, 32, 0, 8, nan, 0.01, 0.7},
        {1, 8, 4, 32, 0, 8, 0.35, nan, 0.7},     {1, 8, 4, 32, 0, 8, 0.35, 0.01, nan},
        {1, 8, 4, 32, 0, inf, 0.35, 0.01, 0.7},  {1, 8, 4, 32, 0, 8, 0.35, inf, 0.7},
        {1, 8, 4, 1ull << 40, 0, 8, 0.35, 0.01, 0.7},  // oversized phases
        {1, 512, 4, 65536, 0, 8, 0.35, 0.01, 0.7},     // a bank beyond 256 MiB
        {1, 1ull << 40, 4, 32, 0, 8, 0.35, 0.01, 0.7}, // oversized span
        {1, 8, 4, 32, 0, 1e300, 0.35, 0.01, 0.7},      // oversized sps
    };
    for (const auto& b : bad)
        EXPECT_EQ(ratesync_create(b.pulse, b.span, b.m, b.phases, b.ted, b.sps, b.beta, b.bn, b.zeta), nullptr)
            << b.pulse << " " << b.span << " " << b.m << " " << b.phases << " " << b.ted << " " << b.sps << " "
            << b.beta << " " << b.bn << " " << b.zeta;
    ratesync_t* r = ratesync_create(1, 8, 4, 32, 1, 4.0, 0.35, 0.0, 0.7); // sps = m
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->loop.m_out, 4u);
    EXPECT_NE(r->loop.terminal, nullptr);
    EXPECT_EQ(r->loop.prime_countdown, r->loop.num_taps + 1);
    EXPECT_NEAR(r->loop.ted_norm, 1.0 / 2.6171120840834394, 1e-9); // DTTL, raised cosine 0.35, span 8
    ratesync_destroy(r);
    ratesync_destroy(nullptr);
}

TEST(RateSync, RectangularPulsesAtTheNominalRate) {
    ratesync_t* r = iandd();
    // The error scales with the amplitude squared: at +-0.25 the loop pulls in slowly.
    const size_t n_sym = 4000;
    const cvec x = rect_bpsk(n_sym, 8.0, 0.25f, 1);
    // One symbol per input symbol after the start-up.
    cvec out;
    for (size_t s = 0; s < n_sym; ++s) {
        cvec o(8);
        o.resize(ratesync_steps(r, x.data() + 8 * s, 8, o.data(), o.size()));
        if (s >= 10) {
            EXPECT_EQ(o.size(), 1u) << s;
        }
        out.insert(out.end(), o.begin(), o.end());
    }
    EXPECT_GE(out.size(), n_sym - 10);
    EXPECT_NEAR(ratesync_get_rate(r), 8.0, 0.005);
    EXPECT_GT(ratesync_get_lock_stat(r), 0.55);
    EXPECT_EQ(ratesync_get_locked(r), 1);
    EXPECT_EQ(ratesync_get_clipped(r), 0);

    // configure_lock_raw drops the lock and zeroes the statistic at once.
    ratesync_configure_lock_raw(r, 64, 2, 4, 0.5, 0.4);
    EXPECT_EQ(ratesync_get_locked(r), 0);
    EXPECT_EQ(ratesync_get_lock_stat(r), 0.0);
    // ...and declares again after two blocks of 64.
    run(r, cvec(x.begin(), x.begin() + 8 * 130));
    EXPECT_EQ(ratesync_get_locked(r), 1);
    // avgs 0 behaves as 1: a decision every symbol.
    ratesync_configure_lock_raw(r, 0, 1, 1, 0.5, 0.4);
    EXPECT_EQ(r->loop.avgs, 1u);
    run(r, cvec(x.begin(), x.begin() + 8 * 3));
    EXPECT_EQ(ratesync_get_locked(r), 1);

    // Reset: control 0, lock dropped, the same input gives the same symbols.
    ratesync_reset(r);
    EXPECT_EQ(ratesync_get_ctrl(r), 0.0);
    EXPECT_EQ(ratesync_get_locked(r), 0);
    ratesync_t* fresh = iandd();
    const cvec a = run(r, x), b = run(fresh, x);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(ov_cf32)));
    ratesync_destroy(fresh);
    ratesync_destroy(r);
}

TEST(RateSync, TracksAnOffNominalRate) {
    // Rectangular pulses through the integrate-and-dump bank: the matched output
    // is a staircase in the fractional delay (whole taps switch in and out), so the
    // integrator, and with it the instantaneous rate, cycles around the truth.
    for (int ted : {0, 1}) {
        ratesync_t* r = iandd(ted);
        const size_t n_sym = 8000;
        const cvec x = rect_bpsk(n_sym, 8.002, 0.25f, 2);
        double sum = 0.0;
        size_t count = 0, syms = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            ov_cf32 o;
            if (ratesync_steps(r, &x[i], 1, &o, 1) && ++syms > n_sym / 2) {
                sum += ratesync_get_rate(r);
                ++count;
            }
        }
        EXPECT_NEAR(sum / static_cast<double>(count), 8.002, 0.001) << ted;
        EXPECT_NEAR(ratesync_get_rate(r), 8.002, 0.01) << ted;
        EXPECT_NEAR(static_cast<double>(syms), static_cast<double>(n_sym), 10.0);
        EXPECT_EQ(ratesync_get_locked(r), 1);
        ratesync_destroy(r);
    }
    // Raised-cosine input through the RRC bank reads the rate directly.
    ratesync_t* r = ratesync_create(1, 8, 2, 1024, 1, 8.0, 0.35, 0.01, 0.707);
    const size_t n_sym = 6000;
    const std::vector<float> sym = ovtest::random_signs<float>(n_sym, 8);
    const double sps = 8.002;
    cvec x(static_cast<size_t>(n_sym * sps));
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / sps;
        const long k0 = static_cast<long>(t);
        double v = 0.0;
        for (long k = k0 - 10; k <= k0 + 10; ++k) {
            if (k < 0 || k >= static_cast<long>(n_sym))
                continue;
            v += sym[static_cast<size_t>(k)] * ovtest::raised_cosine(t - static_cast<double>(k), 0.35);
        }
        x[i] = {static_cast<float>(v), 0.0f};
    }
    run(r, x);
    EXPECT_NEAR(ratesync_get_rate(r), 8.002, 0.001);
    ratesync_destroy(r);
}

TEST(RateSync, RrcBpskBitErrorRate) {
    // Unit-amplitude RRC BPSK from the synthesis engine (beta 0.35, 8 samples per
    // symbol, Eb/N0 6 dB), its sample rate then raised by 1e-4.
#if defined(__SANITIZE_ADDRESS__)
    const size_t n_bits = 200000;
#else
    const size_t n_bits = 1000000;
#endif
    const size_t skip = 2000, n_sym = skip + n_bits + 100;
    const uint32_t seed = 77, pn_len = 23;
    wfm_synth_t* tx = wfm_synth_create(WFM_SYNTH_BPSK, WFM_SNR_EBNO, seed, 8, pn_len, 0, 0.0, 0.0, 6.0, 0.0, 0);
    ASSERT_NE(tx, nullptr);
    std::vector<float> taps(2 * 8 * 8 + 1);
    wfm_rrc_taps(8, 8, taps.data(), 0.35);
    ASSERT_EQ(wfm_synth_set_rrc(tx, taps.data(), taps.size()), 0);
    cvec x8(n_sym * 8);
    wfm_synth_steps(tx, x8.data(), x8.size());
    wfm_synth_destroy(tx);
    resamp_t* rs = resamp_create(1.0 + 1e-4);
    cvec x(x8.size() + x8.size() / 1000 + 16);
    x.resize(resamp_execute(rs, x8.data(), x8.size(), x.data(), x.size()));
    resamp_destroy(rs);
    x8 = cvec();
    // The transmitted symbols: the same engine unshaped and clean, one sample per symbol.
    wfm_synth_t* ref = wfm_synth_create(WFM_SYNTH_BPSK, WFM_SNR_EBNO, seed, 1, pn_len, 0, 0.0, 0.0, 100.0, 0.0, 0);
    cvec sy(n_sym);
    wfm_synth_steps(ref, sy.data(), sy.size());
    wfm_synth_destroy(ref);

    // Gardner at bn 0.01 loses about 0.25 dB to timing jitter at this Eb/N0
    // (3.0e-3); at bn 0.005, and DTTL at 0.01, the loss is below 0.2 dB.
    struct Case {
        int ted;
        double bn;
    } cases[] = {{0, 0.005}, {1, 0.01}};
    for (const auto& c : cases) {
        ratesync_t* r = ratesync_create(1, 8, 2, 32, c.ted, 8.0, 0.35, c.bn, 0.707);
        ASSERT_NE(r, nullptr);
        const cvec out = run(r, x);
        ratesync_destroy(r);
        ASSERT_GT(out.size(), skip + n_bits - 50);
        // Align the decisions with the transmitted symbols over a stretch after the start-up.
        long best_lag = 0;
        size_t best_err = ~size_t{0};
        for (long lag = -20; lag <= 40; ++lag) {
            size_t err = 0;
            for (size_t j = skip; j < skip + 2000; ++j)
                err += (out[j].re >= 0.0f) != (sy[static_cast<size_t>(static_cast<long>(j) + lag)].re >= 0.0f);
            if (err < best_err) {
                best_err = err;
                best_lag = lag;
            }
        }
        size_t errors = 0, counted = 0;
        for (size_t j = skip; j < out.size() && counted < n_bits; ++j, ++counted) {
            const long k = static_cast<long>(j) + best_lag;
            ASSERT_LT(static_cast<size_t>(k), sy.size());
            errors += (out[j].re >= 0.0f) != (sy[static_cast<size_t>(k)].re >= 0.0f);
        }
        const double ber = static_cast<double>(errors) / static_cast<double>(counted);
        // 0.5 erfc(sqrt(Eb/N0)) at 5.8 dB (scipy.special.erfc): 2.91e-3; at 6 dB the theory is 2.39e-3.
        EXPECT_LE(ber, 2.91e-3) << c.ted << " " << c.bn << ": " << errors << " errors in " << counted;
        EXPECT_GE(counted, n_bits - 100);
    }
}

TEST(RateSync, ConsumesAllInputAndSplitsAreBitExact) {
    std::mt19937 g(6);
    cvec x = rect_bpsk(700, 8.003, 0.25f, 3);
    ovtest::add_noise(x, 0.05f, g);
    for (int ted : {0, 1}) {
        ratesync_t* a = iandd(ted);
        const cvec whole = run(a, x);
        const bytes end = state(a);
        ASSERT_GT(whole.size(), 600u);
        // n = 0 or cap = 0: nothing consumed.
        ov_cf32 o;
        EXPECT_EQ(ratesync_steps(a, x.data(), 0, &o, 1), 0u);
        EXPECT_EQ(ratesync_steps(a, x.data(), x.size(), &o, 0), 0u);
        EXPECT_EQ(state(a), end);

        ratesync_t* b = iandd(ted);
        std::uniform_int_distribution<size_t> len(1, 53);
        const cvec pieces = ovtest::outputs_in_blocks(b, ratesync_steps, x, [&] { return len(g); }, [](size_t n) { return n; });
        ASSERT_EQ(pieces.size(), whole.size());
        EXPECT_EQ(0, std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(ov_cf32)));
        EXPECT_EQ(state(b), end);

        // A small capacity drops symbols but still consumes the whole input.
        ratesync_reset(a);
        cvec few(5);
        EXPECT_EQ(ratesync_steps(a, x.data(), x.size(), few.data(), few.size()), 5u);
        EXPECT_EQ(0, std::memcmp(few.data(), whole.data(), 5 * sizeof(ov_cf32)));
        EXPECT_EQ(state(a), end);

        // A mid-stream blob continues bit for bit in a fresh object and keeps its binding.
        ratesync_reset(a);
        const size_t cut = 2345;
        cvec o1(cut);
        o1.resize(ratesync_steps(a, x.data(), cut, o1.data(), o1.size()));
        const bytes mid = state(a);
        ov_tlm* t = ov_tlm_create(4096);
        ratesync_t* f = iandd(ted);
        ASSERT_EQ(ratesync_set_telemetry(f, t, "f", 1), OV_OK);
        ASSERT_EQ(ratesync_set_state(f, mid.data()), OV_OK);
        EXPECT_EQ(f->loop.tlm, t);
        cvec o2(x.size());
        o2.resize(ratesync_steps(f, x.data() + cut, x.size() - cut, o2.data(), o2.size()));
        o1.insert(o1.end(), o2.begin(), o2.end());
        ASSERT_EQ(o1.size(), whole.size());
        EXPECT_EQ(0, std::memcmp(o1.data(), whole.data(), whole.size() * sizeof(ov_cf32)));
        EXPECT_EQ(state(f), end);
        EXPECT_EQ(ov_tlm_avail(t), 6 * o2.size());
        ratesync_destroy(f);
        ov_tlm_destroy(t);
        ratesync_destroy(a);
        ratesync_destroy(b);
    }
}

TEST(RateSync, HostileBlobsChangeNothing) {
    ratesync_t* r = iandd();
    const cvec x = rect_bpsk(300, 8.0, 0.25f, 4);
    run(r, x);
    const bytes good = state(r);
    const size_t loop_at = good.size() - 216;
    ASSERT_EQ(0, std::memcmp(good.data() + loop_at, "RSLP", 4));
    ASSERT_EQ(0, std::memcmp(good.data() + loop_at + 152, "LPFL", 4));
    ASSERT_EQ(0, std::memcmp(good.data() + 16, "RCVT", 4));
    auto refused = [&](size_t off, const void* v, size_t n) {
        bytes b = good;
        std::memcpy(b.data() + off, v, n);
        EXPECT_EQ(ratesync_set_state(r, b.data()), OV_ERR_INVALID) << off;
        EXPECT_EQ(state(r), good) << off;
    };
    const uint16_t v1 = 1;
    const double other_bn = 0.02;
    const uint64_t too_long = r->loop.num_taps + 2, too_full = 4;
    refused(0, "RATX", 4);
    refused(4, &v1, 2);
    refused(loop_at, "RSLX", 4);
    refused(loop_at + 4, &v1, 2);
    refused(loop_at + 152, "LPFX", 4);          // nested header after fields that would come first
    refused(loop_at + 152 + 40, &other_bn, 8);  // a filter tuned otherwise
    refused(loop_at + 64, &too_long, 8);        // prime_countdown > num_taps + 1
    refused(loop_at + 80, &too_full, 8);        // ring_fill > m_out/2 + 1
    refused(16 + 16, "XXXX", 4);                // the converter's first stage refuses its part
    // The loop's own blob refuses the same way.
    bytes lb = ovtest::state_of(&r->loop, ratesync_loop_state_bytes, ratesync_loop_get_state);
    const ratesync_loop_t before = r->loop;
    lb[152] = 'X';
    EXPECT_EQ(ratesync_loop_set_state(&r->loop, lb.data()), OV_ERR_INVALID);
    EXPECT_EQ(0, std::memcmp(&before, &r->loop, sizeof before));
    // A blob of an identically built object is taken.
    ratesync_t* o = iandd();
    EXPECT_EQ(ratesync_set_state(o, good.data()), OV_OK);
    EXPECT_EQ(state(o), good);
    ratesync_destroy(o);
    // Random byte mutations: accepted (and then safe to run) or refused, never a partial change.
    const cvec xs(x.begin(), x.begin() + 64);
    ovtest::check_mutated_blobs(
        good, [&] { return ovtest::blob_and_image(state(r), r); },
        [&](const uint8_t* b) { return ratesync_set_state(r, b); }, [&] { run(r, xs); }, 15);
    // The loop's own blob, in the loop alone.
    bytes lg = ovtest::state_of(&r->loop, ratesync_loop_state_bytes, ratesync_loop_get_state);
    ovtest::check_mutated_blobs(
        lg,
        [&] {
            bytes b(lg.size());
            ratesync_loop_get_state(&r->loop, b.data());
            return ovtest::blob_and_image(b, &r->loop);
        },
        [&](const uint8_t* b) { return ratesync_loop_set_state(&r->loop, b); }, [&] { run(r, xs); }, 16);
    ratesync_destroy(r);
}

TEST(RateSync, LoopConfigurationRules) {
    ratesync_loop_t l;
    ratesync_loop_init(&l, 4, 0, 8.0, 0.01, 0.707);
    EXPECT_EQ(l.avgs, 133u);
    EXPECT_EQ(l.ld.up_thresh, 0.311);
    EXPECT_EQ(l.ld.n_down, 8u);
    EXPECT_EQ(l.ted_norm, 1.0);
    EXPECT_EQ(l.terminal, nullptr);
    EXPECT_EQ(l.prime_countdown, 1u);
    ratesync_loop_set_cascade(&l, 10, 0.5);
    EXPECT_EQ(l.prime_countdown, 11u);
    l.lf.integ = 0.25;
    for (auto [bn, zeta] : {std::pair{-0.1, 0.7}, {0.1, 0.0}, {std::nan(""), 0.7}, {0.1, std::nan("")}}) {
        ratesync_loop_configure(&l, bn, zeta);
        EXPECT_EQ(l.bn, 0.01);
        EXPECT_EQ(l.zeta, 0.707);
    }
    ratesync_loop_configure(&l, 0.02, 0.5);
    EXPECT_EQ(l.bn, 0.02);
    EXPECT_EQ(l.lf.integ, 0.25);
    // A cascade-less loop with rate_t 0 never steers.
    ratesync_loop_bind_cascade(&l, nullptr);
    EXPECT_EQ(l.rate_t, 0.0);
    ratesync_loop_t odd;
    ratesync_loop_init(&odd, 5, 0, 8.0, 0.01, 0.707);
    EXPECT_EQ(odd.m_out, 4u);
    ratesync_loop_init(&odd, 0, 0, 8.0, 0.01, 0.707);
    EXPECT_EQ(odd.m_out, 2u);
}

TEST(RateSync, RecoversFromNonFiniteSamples) {
    ratesync_t* r = iandd();
    cvec x = rect_bpsk(2500, 8.0, 0.25f, 5);
    x[8001] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    x[12000] = {std::numeric_limits<float>::infinity(), 0.0f};
    const cvec out = run(r, x);
    EXPECT_TRUE(std::isfinite(ratesync_get_ctrl(r)));
    EXPECT_TRUE(std::isfinite(r->loop.lf.integ));
    EXPECT_NEAR(ratesync_get_rate(r), 8.0, 0.005);
    EXPECT_EQ(ratesync_get_locked(r), 1);
    EXPECT_GT(out.size(), 2400u);
    EXPECT_TRUE(std::isfinite(out.back().re));
    ratesync_destroy(r);
}

// One sample of any value into a running synchroniser (rectangular unit QPSK
// at Eb/N0 10 dB, 8 samples per symbol, 4 outputs per symbol), for both
// detectors, in a narrow loop and in a wider one whose proportional step alone
// would take the terminal stage's rate below zero: symbols keep coming at the
// symbol rate, and within 2000 symbols the decisions are as good as without
// it. Each case starts from the blob of a synchroniser run for 2000 symbols.
TEST(RateSync, OneWildSampleStopsNothing) {
    const size_t n_sym = 6100;
    std::mt19937 g(77);
    std::vector<int> si(n_sym), sq(n_sym);
    for (size_t k = 0; k < n_sym; ++k) {
        si[k] = (g() & 1) ? 1 : -1;
        sq[k] = (g() & 1) ? 1 : -1;
    }
    std::normal_distribution<float> noise(0.0f, static_cast<float>(std::sqrt(8.0 / (2 * 10.0) / 2)));
    cvec x(n_sym * 8);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = {static_cast<float>(si[i / 8] * M_SQRT1_2) + noise(g), static_cast<float>(sq[i / 8] * M_SQRT1_2) + noise(g)};
    const size_t warm = 2000 * 8 + 3, n = 4000 * 8;
    for (int ted : {0, 1})
        for (double bn : {0.01, 0.03}) {
            SCOPED_TRACE(testing::Message() << "ted " << ted << " bn " << bn);
            auto make = [&] { return ratesync_create(0, 8, 4, 64, ted, 8.0, 0.35, bn, 0.707); };
            ratesync_t* r = make();
            cvec out(warm);
            const size_t n_warm = ratesync_steps(r, x.data(), warm, out.data(), out.size());
            const bytes blob = state(r);
            ratesync_destroy(r);
            auto run_on = [&](const wild::Case* hit) {
                ratesync_t* q = make();
                EXPECT_EQ(ratesync_set_state(q, blob.data()), OV_OK);
                cvec tail(x.begin() + static_cast<long>(warm), x.begin() + static_cast<long>(warm + n));
                if (hit)
                    wild::put(tail[0], *hit);
                cvec got, buf(n / 8);
                wild::check_cadence(n, 8.0, [&](size_t at, size_t len) {
                    const size_t k = ratesync_steps(q, tail.data() + at, len, buf.data(), len);
                    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(k));
                    return k;
                });
                ratesync_destroy(q);
                return wild::quadrant_errors(got, si, sq, n_warm);
            };
            const size_t clean = run_on(nullptr);
            EXPECT_LT(clean, 10u);
            for (const wild::Case& c : wild::cases(1.0f)) {
                SCOPED_TRACE(wild::describe(c));
                EXPECT_LE(run_on(&c), clean + 20);
            }
        }
}

// The steps are the converter's pushes and the loop's strobes through the
// public one-sample functions, and the build for the processor (AVX2 where it
// has it) gives the baseline build's bits: matched banks at one output per
// input (outputs formed in pairs), below it and above it, awkward samples
// included.
TEST(RateSync, StepsAreThePushesAndStrobesOnEveryBuild) {
    struct Case {
        int pulse;
        uint64_t m;
        double sps;
    } cases[] = {{1, 2, 2.0}, {1, 2, 2.0 * 1.0003}, {0, 4, 8.0}, {1, 2, 5.37}, {1, 2, 3.1}, {0, 2, 1.9 * 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sps);
        cvec x = rect_bpsk(700, c.sps * 1.0007, 0.3f, 9);
        x[500] = {std::numeric_limits<float>::quiet_NaN(), 0.5f};
        x[900] = {std::numeric_limits<float>::infinity(), -0.0f};
        x[901] = {-0.0f, -0.0f};
        x[1200] = {3e38f, -3e38f};
        auto make = [&] { return ratesync_create(c.pulse, 6, c.m, 64, 0, c.sps, 0.35, 0.02, 0.707); };
        ratesync_t* by_push = make();
        ASSERT_NE(by_push, nullptr);
        cvec want;
        for (const ov_cf32& v : x) {
            ov_cf32 buf[4], sym, last{0.0f, 0.0f};
            const uint64_t k = RateConverter_execute_ctrl_push(by_push->rc, buf, 4, v, by_push->loop.ctrl);
            bool have = false;
            for (uint64_t j = 0; j < k; ++j)
                if (ratesync_loop_strobe(&by_push->loop, buf[j], &sym)) {
                    last = sym;
                    have = true;
                }
            if (have)
                want.push_back(last);
        }
        EXPECT_GT(want.size(), 150u);
        const int best = resamp_detail::force_kernel_level(-1);
        for (int level = 0; level <= best; ++level) {
            resamp_detail::force_kernel_level(level);
            ratesync_t* r = make();
            EXPECT_TRUE(ovtest::same_bits(run(r, x), want)) << "level " << level;
            EXPECT_EQ(state(r), state(by_push)) << "level " << level;
            ratesync_destroy(r);
        }
        resamp_detail::force_kernel_level(-1);
        ratesync_destroy(by_push);
    }
}

// The block loop works the rate out once per block; with telemetry bound it
// must still give every symbol's record the rate of that symbol's update.
TEST(RateSync, StepsGiveThePushesRecordsWithTelemetry) {
    cvec x = rect_bpsk(600, 2.0 * 1.0011, 0.3f, 4);
    x[400] = {std::numeric_limits<float>::quiet_NaN(), 0.5f};
    auto records = [](ov_tlm* t) {
        std::vector<ov_tlm_record_t> recs(ov_tlm_avail(t));
        recs.resize(ov_tlm_read(t, 0, recs.data(), recs.size()));
        std::vector<std::pair<uint16_t, uint32_t>> v;
        for (const auto& r : recs) {
            uint32_t b;
            std::memcpy(&b, &r.value, sizeof b);
            v.emplace_back(r.probe, b);
        }
        return v;
    };
    auto make = [] { return ratesync_create(1, 6, 2, 64, 0, 2.0, 0.35, 0.05, 0.707); };
    ratesync_t* by_push = make();
    ratesync_t* r = make();
    ov_tlm* tp = ov_tlm_create(1 << 16);
    ov_tlm* tr = ov_tlm_create(1 << 16);
    ASSERT_EQ(ratesync_set_telemetry(by_push, tp, nullptr, 1), OV_OK);
    ASSERT_EQ(ratesync_set_telemetry(r, tr, nullptr, 1), OV_OK);
    for (const ov_cf32& v : x) {
        ov_cf32 buf[4], sym;
        const uint64_t k = RateConverter_execute_ctrl_push(by_push->rc, buf, 4, v, by_push->loop.ctrl);
        bool have = false;
        for (uint64_t j = 0; j < k; ++j)
            have = ratesync_loop_strobe(&by_push->loop, buf[j], &sym) || have;
        if (have)
            ratesync_loop_tlm_flush(&by_push->loop);
    }
    run(r, x);
    const auto want = records(tp);
    EXPECT_GT(want.size(), 6u * 300u);
    EXPECT_EQ(records(tr), want);
    EXPECT_EQ(state(r), state(by_push));
    ratesync_destroy(r);
    ratesync_destroy(by_push);
    ov_tlm_destroy(tr);
    ov_tlm_destroy(tp);
}

TEST(RateSync, TelemetryBindingRules) {
    ratesync_t* r = iandd();
    ov_tlm* t = ov_tlm_create(4096);
    EXPECT_EQ(ratesync_set_telemetry(r, t, nullptr, 1), OV_OK);
    for (const char* n : {"sync.e", "sync.ctrl", "sync.rate", "sync.lock", "sync.locked", "sync.mu"})
        EXPECT_GE(ov_tlm_probe_id(t, n), 0) << n;
    const uint64_t before = ov_tlm_probe_count(t);
    EXPECT_EQ(ratesync_set_telemetry(r, t, std::string(26, 'z').c_str(), 1), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_probe_count(t), before);
    EXPECT_EQ(r->loop.tlm, t);
    EXPECT_EQ(ratesync_set_telemetry(r, t, "x", 0), OV_ERR_INVALID);
    run(r, rect_bpsk(50, 8.0, 0.25f, 6));
    EXPECT_GT(ov_tlm_avail(t), 0u);
    EXPECT_EQ(ov_tlm_avail(t) % 6, 0u);
    EXPECT_EQ(ratesync_set_telemetry(r, nullptr, nullptr, 1), OV_OK);
    EXPECT_EQ(r->loop.tlm, nullptr);
    ov_tlm_destroy(t);
    ratesync_destroy(r);
}

namespace {

// The strobe procedure written out plainly from its description: ring shift, prime countdown,
// strobe counting, the half-symbol-back test, seeding, Gardner or DTTL error, PI update with the
// control scaled to the terminal stage, the tracked rate within its limits, then the lock
// signal summed over exactly `avgs` strobes and one detector look per block. The loop's bounds:
// an error beyond 16 is taken as 16 for the proportional step and leaves the integrator alone;
// the integrator and the control factor stay within [-1/3, 1].
struct StrobeModel {
    uint64_t m_out;
    int ted;
    double sps, kp, ki, integ = 0.0, rate_t, ted_norm = 1.0;
    double ctrl = 0.0, timing_error = 0.0, rate;
    bool primed = false;
    uint64_t prime_countdown, strobe_count = 0, ring_fill = 0, lock_count = 0, avgs;
    ov_cf32 ring[5] = {}, prev = {0.0f, 0.0f};
    double lock_sum = 0.0, lock_stat = 0.0;
    lockdet_t ld{};

    StrobeModel(uint64_t m, int ted_, double sps_, double bn, double zeta, uint64_t taps, double rt, uint64_t avgs_,
                uint32_t n_up, uint32_t n_down, double up, double down)
        : m_out(m), ted(ted_), sps(sps_), rate_t(rt), rate(sps_), prime_countdown(taps + 1), avgs(avgs_) {
        loop_filter_t lf{};
        loop_filter_init(&lf, bn, zeta, 1.0);
        kp = lf.kp;
        ki = lf.ki;
        lockdet_init(&ld, up, down, n_up, n_down);
    }
    static double d(float v) { return v >= 0.0f ? 1.0 : -1.0; }

    bool push(ov_cf32 y) {
        const uint64_t half = m_out / 2;
        for (uint64_t k = std::min(ring_fill, half); k >= 1; --k)
            ring[k] = ring[k - 1];
        ring[0] = y;
        if (ring_fill <= half)
            ring_fill += 1;
        if (prime_countdown > 0) {
            --prime_countdown;
            return false;
        }
        const uint64_t k = strobe_count++;
        if (k % m_out != 0 || ring_fill <= half)
            return false;
        if (!primed) {
            primed = true;
            prev = y;
            return false;
        }
        const ov_cf32 g = ring[half];
        const double e = ted == 1 ? ted_norm * (g.re * (d(y.re) - d(prev.re)) + g.im * (d(y.im) - d(prev.im)))
                                  : ted_norm * static_cast<double>((y.re - prev.re) * g.re + (y.im - prev.im) * g.im);
        const double eb = std::min(std::max(e, -16.0), 16.0);
        if (eb == e)
            integ = std::min(std::max(integ + ki * e, -1.0 / 3.0), 1.0);
        ctrl = std::min(std::max(kp * eb + integ, -1.0 / 3.0), 1.0) * rate_t;
        timing_error = eb;
        const double q = sps / (1.0 + integ);
        rate = std::isnan(q) ? 0.5 * sps : std::min(std::max(q, 0.5 * sps), 1.5 * sps);
        const float py = y.re * y.re + y.im * y.im, pg = g.re * g.re + g.im * g.im;
        lock_sum += 2.0 * (static_cast<double>(py) - pg) / (static_cast<double>(py) + pg + 1e-12);
        if (++lock_count >= avgs) {
            lock_stat = lock_sum / static_cast<double>(avgs);
            lockdet_step(&ld, lock_stat);
            lock_sum = 0.0;
            lock_count = 0;
        }
        prev = y;
        return true;
    }
};

// Terminal outputs in four stretches: strong on-time strobes of random sign over weak gates
// (the loop locks); strobes alternating in sign with each gate of the sign of the strobe before
// it (every error negative: the tracked rate runs to its upper limit); weak alternating strobes
// with strong gates of the other sign (errors positive: the rate runs to its lower limit, and
// the lock signal near -2 drops the lock); then, without noise, strobes of +-2 with gates of 4
// and 8 and the floats just above, errors of exactly 16 and just beyond for either detector.
cvec strobe_inputs(uint64_t taps, uint64_t m_out, size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.0f, 0.05f);
    const float edges[] = {4.0f, std::nextafter(4.0f, 5.0f), 8.0f, std::nextafter(8.0f, 9.0f)};
    cvec y(n);
    float last = 1.0f; // sign of the last on-time output
    size_t gates = 0;
    for (size_t i = 0; i < n; ++i) {
        const bool on_time = i > taps && (i - taps - 1) % m_out == 0;
        const int stretch = i < 3 * n / 10 ? 0 : (i < 55 * n / 100 ? 1 : (i < 85 * n / 100 ? 2 : 3));
        float v;
        if (on_time) {
            const float sign = stretch == 0 ? ((g() & 1) ? 1.0f : -1.0f) : -last;
            v = sign * (stretch == 2 ? 0.2f : (stretch == 3 ? 2.0f : 1.5f));
            last = sign;
        } else if (stretch == 3) {
            v = edges[gates++ / m_out % 4] * last;
        } else {
            v = stretch == 0 ? ((g() & 1) ? 0.2f : -0.2f) : (stretch == 1 ? 0.6f * last : -1.5f * last);
        }
        y[i] = stretch == 3 ? ov_cf32{v, 0.0f} : ov_cf32{v + nd(g), nd(g)};
    }
    return y;
}

} // namespace

// The exported strobe against the plain model, output by output, for both detectors and every
// even m_out: return values, symbols, control, error, rate, the strobe and prime counters, the
// block sums of the lock signal and the detector's run through lock and drop, both limits of the
// rate and errors on and just beyond their bound.
TEST(RateSync, StrobesFollowThePlainModel) {
    // No taps: the first strobes come before the ring holds half a symbol.
    struct Case {
        int ted;
        uint64_t m_out, taps;
    };
    std::vector<Case> cases;
    for (int ted : {0, 1})
        for (uint64_t m_out : {2u, 4u, 6u, 8u})
            for (uint64_t taps : {0u, 5u})
                cases.push_back({ted, m_out, taps});
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ted " << c.ted << " m_out " << c.m_out << " taps " << c.taps);
        const uint64_t avgs = 5;
        ratesync_loop_t l;
        ratesync_loop_init(&l, c.m_out, c.ted, 8.0, 0.2, 0.7);
        ratesync_loop_set_cascade(&l, c.taps, 0.5);
        ratesync_loop_configure_lock_raw(&l, avgs, 2, 3, 0.5, 0.4);
        StrobeModel mo(c.m_out, c.ted, 8.0, 0.2, 0.7, c.taps, 0.5, avgs, 2, 3, 0.5, 0.4);
        const cvec y = strobe_inputs(c.taps, c.m_out, 400 * c.m_out, 7 + static_cast<uint32_t>(c.m_out));
        bool locked = false, dropped = false, low = false, high = false, at_bound = false, beyond = false;
        float prev_re = 0.0f;
        for (size_t i = 0; i < y.size(); ++i) {
            ov_cf32 sym{9.0f, 9.0f};
            const int got = ratesync_loop_strobe(&l, y[i], &sym);
            ASSERT_EQ(got, mo.push(y[i]) ? 1 : 0) << i;
            if (got) {
                ASSERT_EQ(std::memcmp(&sym, &y[i], sizeof sym), 0) << i;
            }
            ASSERT_EQ(l.ctrl, mo.ctrl) << i;
            ASSERT_EQ(l.timing_error, mo.timing_error) << i;
            ASSERT_EQ(l.rate, mo.rate) << i;
            ASSERT_EQ(l.lf.integ, mo.integ) << i;
            ASSERT_EQ(l.strobe_count, mo.strobe_count) << i;
            ASSERT_EQ(l.prime_countdown, mo.prime_countdown) << i;
            ASSERT_EQ(l.ring_fill, mo.ring_fill) << i;
            ASSERT_EQ(l.primed != 0, mo.primed) << i;
            ASSERT_EQ(l.lock_count, mo.lock_count) << i;
            ASSERT_EQ(l.lock_sum, mo.lock_sum) << i;
            ASSERT_EQ(l.lock_stat, mo.lock_stat) << i;
            ASSERT_EQ(l.ld.cnt, mo.ld.cnt) << i;
            ASSERT_EQ(l.ld.locked, mo.ld.locked) << i;
            locked |= mo.ld.locked != 0;
            dropped |= locked && !mo.ld.locked;
            low |= mo.integ == 1.0; // the integrator held at its bounds: rates 4 and 12
            high |= mo.integ == -1.0 / 3.0;
            if (got) {
                const double raw = c.ted == 1 ? 2.0 * std::fabs(mo.ring[c.m_out / 2].re)
                                              : std::fabs((y[i].re - prev_re) * mo.ring[c.m_out / 2].re);
                at_bound |= raw == 16.0;
                beyond |= raw > 16.0 && raw < 16.00001;
                prev_re = y[i].re;
            }
        }
        EXPECT_TRUE(locked && dropped);
        EXPECT_TRUE(low && high);
        EXPECT_TRUE(at_bound && beyond);
    }
}

// The lock statistic is the mean of exactly `avgs` lock signals: it changes on every avgs-th
// strobe and only then, for block lengths either side of a few strobes. Configuring the
// detector part way through a block starts the next block afresh.
TEST(RateSync, LockStatisticIsTheMeanOfEachBlock) {
    const uint64_t m_out = 4, taps = 3;
    for (uint64_t avgs : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE(avgs);
        ratesync_loop_t l;
        ratesync_loop_init(&l, m_out, 0, 8.0, 0.0, 0.7); // bn 0: the loop holds still
        ratesync_loop_set_cascade(&l, taps, 0.5);
        ratesync_loop_configure_lock_raw(&l, avgs, 1, 1, 10.0, -10.0);
        // On-time strobes of magnitude 1 + k/10 (k counting strobes), gates of magnitude 0.5:
        // the lock signal differs from strobe to strobe.
        std::vector<double> signals;
        size_t strobes = 0;
        double last = 0.0;
        size_t start = 0; // the strobe the current run of blocks began after
        for (size_t i = 0; strobes < 6 * avgs + 2 && i < 100 * avgs * m_out; ++i) {
            const bool on_time = i > taps && (i - taps - 1) % m_out == 0;
            const float a = on_time ? 1.0f + 0.1f * static_cast<float>(signals.size()) : 0.5f;
            ov_cf32 sym;
            if (!ratesync_loop_strobe(&l, {a, 0.0f}, &sym))
                continue;
            const float py = a * a, pg = 0.25f;
            signals.push_back(2.0 * (static_cast<double>(py) - pg) / (static_cast<double>(py) + pg + 1e-12));
            ++strobes;
            if (strobes == 2 * avgs + 1) {
                ratesync_loop_configure_lock_raw(&l, avgs, 1, 1, 10.0, -10.0);
                start = strobes;
                last = l.lock_stat;
                ASSERT_EQ(last, 0.0);
                continue;
            }
            if ((strobes - start) % avgs == 0) {
                double sum = 0.0;
                for (size_t j = signals.size() - avgs; j < signals.size(); ++j)
                    sum += signals[j];
                ASSERT_EQ(l.lock_stat, sum / static_cast<double>(avgs)) << "strobe " << strobes;
                ASSERT_NE(l.lock_stat, last);
                last = l.lock_stat;
            } else {
                ASSERT_EQ(l.lock_stat, last) << "strobe " << strobes;
            }
        }
        ASSERT_EQ(strobes, 6 * avgs + 2);
    }
}

namespace {

// Rectangular BPSK, then noise alone: the timing loop locks, then drops.
cvec lock_then_noise(size_t syms, size_t noise_syms, uint32_t seed) {
    cvec x = rect_bpsk(syms, 8.0, 0.5f, seed);
    ovtest::append_noise(x, noise_syms * 8, 0.3f, seed + 1);
    return x;
}

ratesync_t* short_blocks() {
    ratesync_t* r = iandd();
    ratesync_configure_lock_raw(r, 20, 2, 3, 0.311, 0.311);
    return r;
}

// Per input that produced a symbol: the symbol and the loop's readings after it.
bytes sync_record(ratesync_t* r, const cvec& x, size_t from, size_t to) {
    bytes rec;
    for (size_t i = from; i < to; ++i) {
        ov_cf32 sym;
        if (!ratesync_steps(r, &x[i], 1, &sym, 1))
            continue;
        const double v[] = {ratesync_get_timing_error(r), ratesync_get_rate(r), ratesync_get_ctrl(r),
                            ratesync_get_lock_stat(r)};
        const int locked = ratesync_get_locked(r);
        ovtest::put_bytes(rec, &sym);
        ovtest::put_bytes(rec, v, 4);
        ovtest::put_bytes(rec, &locked);
    }
    return rec;
}

} // namespace

// Blobs saved a few symbols before the lock, on it, and part way through the drop's run of
// misses restore into a fresh loop that finishes the run exactly; reset runs like a fresh loop
// from a warm-up that leaves it locked and part way into a drop.
TEST(RateSync, RestoresAroundLockAndDropAndResetsLikeFresh) {
    const cvec x = lock_then_noise(400, 300, 51);
    auto make = [] { return ovtest::own(short_blocks(), ratesync_destroy); };
    auto probe = make();
    ovtest::LockChanges ch;
    for (size_t i = 0; i < x.size(); ++i) {
        ov_cf32 sym;
        ratesync_steps(probe.get(), &x[i], 1, &sym, 1);
        ch.see(i + 1, ratesync_get_locked(probe.get()), probe->loop.ld.cnt);
    }
    ASSERT_TRUE(ch.all());
    // A block is 20 symbols of 8 inputs: cuts a few symbols and a block before each change.
    const std::vector<size_t> cuts = ch.cuts({0, 5, 3 * 8, 20 * 8 + 4});
    ovtest::check_restore_at_cuts(
        make, [&](ratesync_t* r, size_t from, size_t to) { return sync_record(r, x, from, to); }, state,
        ratesync_set_state, x.size(), cuts);

    // Five symbols past the first counted miss, so the lock statistic's block is part way
    // through its sum too (a miss is counted as a block closes, with the sum emptied).
    const cvec warm(x.begin(), x.begin() + static_cast<long>(ch.missing) + 5 * 8);
    ovtest::check_reset_like_fresh(
        make,
        [&](ratesync_t* r) {
            run(r, warm);
            // locked, part way into a drop run and into a block of the statistic
            ASSERT_TRUE(ratesync_get_locked(r) && r->loop.ld.cnt > 0 && r->loop.lock_count != 0);
        },
        ratesync_reset,
        [&](ratesync_t* r) {
            bytes rec = state(r);
            const bytes run_rec = sync_record(r, x, 0, x.size());
            rec.insert(rec.end(), run_rec.begin(), run_rec.end());
            return rec;
        });
}
