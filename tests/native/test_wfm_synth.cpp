// Synthesis engine: creation and SNR rules, configuration, rendering by block
// and by single steps, state restore, and signal-level properties (noise
// power, matched-filter ISI, bit-error rate).
#include <gtest/gtest.h>

#include "test_util.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "wfm/wfm_pulse.h"
#include "wfm/wfm_synth.h"

namespace {

using ovtest::same_bits;

using Engine = std::unique_ptr<wfm_synth_t, decltype(&wfm_synth_destroy)>;

Engine make(uint32_t type, double snr = 100, int32_t sps = 1, double freq = 0, int32_t mode = WFM_SNR_FS,
            uint32_t seed = 1, uint32_t pn_len = 15, double fs = 1e6, double f_end = 0) {
    return Engine(wfm_synth_create(type, mode, seed, sps, pn_len, 0, fs, freq, snr, f_end, 0), wfm_synth_destroy);
}

std::vector<ov_cf32> render(wfm_synth_t* e, size_t n) {
    std::vector<ov_cf32> v(n);
    wfm_synth_steps(e, v.data(), n);
    return v;
}

std::vector<ov_cf32> step_n(wfm_synth_t* e, size_t n) {
    std::vector<ov_cf32> v(n);
    for (auto& s : v)
        s = wfm_synth_step(e);
    return v;
}


std::vector<float> rrc(int sps, int span, double beta) {
    std::vector<float> t(2 * sps * span + 1);
    wfm_rrc_taps(sps, span, t.data(), beta);
    return t;
}

// Every configuration the tests walk: one per type and pulse path.
struct Config {
    const char* name;
    std::function<Engine()> build;
    bool exact_step;     // symbol imaginary part and noise both zero
    bool raw_cur = false; // sets the held value directly, which reset restores to (1, 0)
};

std::vector<Config> configs() {
    std::vector<Config> c;
    c.push_back({"tone", [] { return make(WFM_SYNTH_TONE, 20, 1, 1234.5); }, true});
    c.push_back({"tone clean", [] { return make(WFM_SYNTH_TONE, 100, 1, -2345.5); }, true});
    c.push_back({"tone scaled", [] {
                     auto e = make(WFM_SYNTH_TONE, 100, 1, 777.0);
                     wfm_synth_set_cur_re(e.get(), -0.5f);
                     return e;
                 }, true, true});
    c.push_back({"noise", [] { return make(WFM_SYNTH_NOISE); }, true});
    c.push_back({"pn", [] { return make(WFM_SYNTH_PN, 100, 3, 1e4); }, true});
    c.push_back({"bpsk rect noise", [] { return make(WFM_SYNTH_BPSK, 10, 4, 2e4, WFM_SNR_EBNO); }, true});
    c.push_back({"bpsk rrc sps8 (interp)", [] {
                     auto e = make(WFM_SYNTH_BPSK, 100, 8, 5e3);
                     auto t = rrc(8, 6, 0.35);
                     EXPECT_EQ(wfm_synth_set_rrc(e.get(), t.data(), t.size()), 0);
                     return e;
                 }, true});
    c.push_back({"bpsk rrc sps5 (fir)", [] {
                     auto e = make(WFM_SYNTH_BPSK, 100, 5, 5e3);
                     auto t = rrc(5, 4, 0.25);
                     EXPECT_EQ(wfm_synth_set_rrc(e.get(), t.data(), t.size()), 0);
                     return e;
                 }, true});
    c.push_back({"qpsk rrc noise", [] {
                     auto e = make(WFM_SYNTH_QPSK, 12, 4, 1e3, WFM_SNR_ESNO);
                     auto t = rrc(4, 4, 0.5);
                     EXPECT_EQ(wfm_synth_set_rrc(e.get(), t.data(), t.size()), 0);
                     return e;
                 }, false});
    c.push_back({"chirp", [] {
                     auto e = make(WFM_SYNTH_CHIRP, 100, 1, -1e5, WFM_SNR_FS, 1, 15, 1e6, 2e5);
                     wfm_synth_set_chirp_span(e.get(), 3000);
                     return e;
                 }, true});
    c.push_back({"bits qpsk", [] {
                     auto e = make(WFM_SYNTH_BITS, 100, 3);
                     const uint8_t p[] = {0, 1, 1, 1, 0, 0, 1, 0, 1};
                     EXPECT_EQ(wfm_synth_set_bits(e.get(), p, sizeof p, 2), 0);
                     return e;
                 }, false});
    c.push_back({"bits ook rrc sps6", [] {
                     auto e = make(WFM_SYNTH_BITS, 100, 6);
                     const uint8_t p[] = {1, 0, 1, 1, 0};
                     EXPECT_EQ(wfm_synth_set_bits(e.get(), p, sizeof p, 0), 0);
                     auto t = rrc(6, 3, 0.3);
                     EXPECT_EQ(wfm_synth_set_rrc(e.get(), t.data(), t.size()), 0);
                     return e;
                 }, true});
    c.push_back({"symbols", [] {
                     auto e = make(WFM_SYNTH_SYMBOLS, 100, 2, 3e3);
                     const ov_cf32 s[] = {{1, 0}, {0, 1}, {-0.5f, 0.25f}};
                     EXPECT_EQ(wfm_synth_set_symbols(e.get(), s, 3), 0);
                     return e;
                 }, false});
    c.push_back({"dsss continuous prbs", [] {
                     auto e = make(WFM_SYNTH_DSSS, 100, 2, 0, WFM_SNR_FS, 5, 7);
                     const uint8_t code[] = {1, 1, 0, 1, 0, 0, 0};
                     EXPECT_EQ(wfm_synth_set_dsss_cont(e.get(), code, 7, WFM_DSSS_DATA_PRBS, nullptr, 0, 2.5), 0);
                     return e;
                 }, true});
    return c;
}

} // namespace

TEST(WfmSynth, CreationRules) {
    // sps <= 0 becomes 1; cur is (1,0) for tone and chirp only.
    auto e = make(WFM_SYNTH_TONE, 100, -3);
    EXPECT_EQ(e->nsps, 1u);
    EXPECT_EQ(e->cur_re, 1.0f);
    EXPECT_EQ(e->lo, nullptr); // frequency 0: no oscillator
    EXPECT_EQ(e->awgn, nullptr);
    auto b = make(WFM_SYNTH_BPSK, 99.9);
    EXPECT_EQ(b->cur_re, 0.0f);
    EXPECT_NE(b->awgn, nullptr);
    EXPECT_EQ(b->pn->poly, mls_poly(15));
    EXPECT_EQ(b->modulation, 1u);
    auto clean = make(WFM_SYNTH_BPSK, 100);
    EXPECT_EQ(clean->awgn, nullptr);
    auto fs0 = make(WFM_SYNTH_TONE, 100, 1, 1000, WFM_SNR_FS, 1, 15, 0.0);
    EXPECT_EQ(fs0->norm_freq, 0.0);

    // Noise type: unit power, SNR ignored, seed kept.
    auto n = make(WFM_SYNTH_NOISE, 3.0, 1, 0, WFM_SNR_FS, 77);
    EXPECT_EQ(n->awgn->amplitude, 0.70710677f);
    EXPECT_EQ(n->awgn->seed, 77u);
    EXPECT_EQ(n->lo, nullptr);
    EXPECT_EQ(n->pn, nullptr);

    // PN length 7 with poly 0 takes 0x41; length 1 has no mask: fails for the
    // PN-driven types, not for DSSS.
    auto p7 = make(WFM_SYNTH_PN, 100, 1, 0, WFM_SNR_FS, 1, 7);
    EXPECT_EQ(p7->pn->poly, 0x41u);
    for (uint32_t t : {WFM_SYNTH_PN, WFM_SYNTH_BPSK, WFM_SYNTH_QPSK})
        EXPECT_EQ(make(t, 100, 1, 0, WFM_SNR_FS, 1, 1), nullptr) << t;
    auto d1 = make(WFM_SYNTH_DSSS, 100, 1, 0, WFM_SNR_FS, 1, 1);
    ASSERT_NE(d1, nullptr);
    EXPECT_EQ(d1->pn, nullptr);

    // Seed 0: PN seed 1, noise keeps 0. A seed that vanishes in the register's
    // low bits behaves the same (never a stuck register).
    auto z = make(WFM_SYNTH_BPSK, 10, 1, 0, WFM_SNR_FS, 0);
    EXPECT_EQ(z->pn->seed, 1u);
    EXPECT_EQ(z->awgn->seed, 0u);
    for (auto [seed, len] : {std::pair{32768u, 15u}, {128u, 7u}}) {
        auto s = make(WFM_SYNTH_BPSK, 100, 1, 0, WFM_SNR_FS, seed, len);
        EXPECT_EQ(s->pn->seed, 1u) << seed;
        auto v = render(s.get(), 64);
        int neg = 0;
        for (auto x : v)
            neg += x.re < 0;
        EXPECT_GT(neg, 10) << "modulated, not a constant carrier";
    }
}

TEST(WfmSynth, SnrToNoiseAmplitude) {
    auto amp = [](const Engine& e) { return e->awgn ? e->awgn->amplitude : 0.0f; };
    const double L8 = 10 * std::log10(8.0);
    auto bpsk_auto = make(WFM_SYNTH_BPSK, 10, 8, 0, WFM_SNR_AUTO);
    auto bpsk_ebno = make(WFM_SYNTH_BPSK, 10, 8, 0, WFM_SNR_EBNO);
    auto qpsk_ebno = make(WFM_SYNTH_QPSK, 10, 8, 0, WFM_SNR_EBNO);
    auto tone_auto = make(WFM_SYNTH_TONE, 10, 8, 0, WFM_SNR_AUTO);
    auto esno = make(WFM_SYNTH_TONE, 10, 8, 0, WFM_SNR_ESNO);
    auto odd = make(WFM_SYNTH_BPSK, 10, 8, 0, 7);
    EXPECT_EQ(amp(bpsk_auto), awgn_amplitude_for_snr(float(10 - L8), 1.0f));
    EXPECT_EQ(amp(bpsk_auto), amp(bpsk_ebno));
    EXPECT_EQ(amp(qpsk_ebno), awgn_amplitude_for_snr(float(10 + 3.010299956639812 - L8), 1.0f));
    EXPECT_NEAR(20 * std::log10(amp(bpsk_ebno) / amp(qpsk_ebno)), 3.0103, 1e-4);
    EXPECT_EQ(amp(tone_auto), awgn_amplitude_for_snr(10.0f, 1.0f));
    EXPECT_EQ(amp(esno), amp(bpsk_auto));
    EXPECT_EQ(amp(odd), awgn_amplitude_for_snr(10.0f, 1.0f)); // unknown mode: kept
}

TEST(WfmSynth, MeasuredNoisePowerMatchesSnr) {
    // A tone at frequency 0 (s * c = 1) plus noise over 10^6 samples.
    for (double snr : {0.0, 10.0, 23.0}) {
        auto e = make(WFM_SYNTH_TONE, snr, 1, 0, WFM_SNR_FS, 9);
        auto v = render(e.get(), 1000000);
        double p = 0;
        for (auto s : v)
            p += double(s.re - 1) * (s.re - 1) + double(s.im) * s.im;
        p /= v.size();
        EXPECT_NEAR(-10 * std::log10(p), snr, 0.05) << snr;
    }
}

TEST(WfmSynth, ConfigurationRules) {
    auto tone = make(WFM_SYNTH_TONE);
    const uint8_t pat[] = {1, 0};
    EXPECT_EQ(wfm_synth_set_bits(tone.get(), pat, 2, 0), 0);
    EXPECT_EQ(tone->bits, nullptr);
    float taps[3] = {1, 1, 1};
    EXPECT_EQ(wfm_synth_set_rrc(tone.get(), taps, 3), 0);
    EXPECT_EQ(tone->fir, nullptr);

    auto bits = make(WFM_SYNTH_BITS, 100, 2);
    EXPECT_EQ(wfm_synth_set_bits(bits.get(), pat, 2, 4), -1);
    EXPECT_EQ(wfm_synth_set_bits(bits.get(), nullptr, 2, 0), -1);
    EXPECT_EQ(wfm_synth_set_bits(bits.get(), pat, 0, 0), -1);
    const uint8_t many[] = {0, 7, 0, 255};
    EXPECT_EQ(wfm_synth_set_bits(bits.get(), many, 4, 3), 0);
    EXPECT_EQ(bits->bits[1], 1);
    EXPECT_EQ(bits->bits[3], 1);
    EXPECT_EQ(wfm_synth_set_rrc(bits.get(), nullptr, 3), -1);
    EXPECT_EQ(wfm_synth_set_rrc(bits.get(), taps, 0), -1);

    // sps 1 (a power of two): a one-arm interpolator.
    auto one = make(WFM_SYNTH_BPSK, 100, 1);
    EXPECT_EQ(wfm_synth_set_rrc(one.get(), taps, 3), 0);
    ASSERT_NE(one->resamp, nullptr);
    EXPECT_EQ(resamp_get_num_phases(one->resamp), 1u);
    EXPECT_EQ(one->fir, nullptr);
    // sps 3: a FIR, replacing the interpolator where one existed.
    auto three = make(WFM_SYNTH_BPSK, 100, 3);
    EXPECT_EQ(wfm_synth_set_rrc(three.get(), taps, 3), 0);
    EXPECT_NE(three->fir, nullptr);
    EXPECT_EQ(three->resamp, nullptr);

    auto sym = make(WFM_SYNTH_SYMBOLS);
    EXPECT_EQ(wfm_synth_set_symbols(sym.get(), nullptr, 1), -1);

    auto dsss = make(WFM_SYNTH_DSSS, 100, 1, 0, WFM_SNR_FS, 1, 1); // no PN
    const uint8_t code[] = {1, 0, 1};
    EXPECT_EQ(wfm_synth_set_dsss_cont(dsss.get(), code, 3, WFM_DSSS_DATA_PRBS, nullptr, 0, 2), -1);
    EXPECT_EQ(wfm_synth_set_dsss_cont(dsss.get(), code, 3, WFM_DSSS_DATA_BITS, nullptr, 0, 2), -1);
    EXPECT_EQ(wfm_synth_set_dsss_cont(dsss.get(), code, 3, 3, nullptr, 0, 2), -1);
    EXPECT_EQ(wfm_synth_set_dsss_cont(dsss.get(), code, 3, WFM_DSSS_DATA_NONE, nullptr, 0, 0.5), -1);
    EXPECT_EQ(wfm_synth_set_dsss_cont(dsss.get(), code, 0, WFM_DSSS_DATA_NONE, nullptr, 0, 2), -1);
    EXPECT_EQ(wfm_synth_set_dsss_cont(dsss.get(), code, 3, WFM_DSSS_DATA_NONE, nullptr, 0, 2), 0);
    EXPECT_EQ(wfm_synth_set_dsss(dsss.get(), nullptr, 0, 0, code, 3, nullptr, 0, nullptr, 0, 0), -1);

    auto chirp = make(WFM_SYNTH_CHIRP, 100, 1, 0, WFM_SNR_FS, 1, 15, 1e6, 1e5);
    wfm_synth_set_chirp_span(chirp.get(), 0);
    EXPECT_EQ(chirp->chirp_span, 0u);
    wfm_synth_set_chirp_span(chirp.get(), 100);
    wfm_synth_set_chirp_span(chirp.get(), 200);
    EXPECT_EQ(chirp->chirp_span, 100u);
}

TEST(WfmSynth, WaveformShapes) {
    // Tone at 0 Hz without noise: 1 + 0j; a held amplitude scales it.
    auto t = make(WFM_SYNTH_TONE);
    for (auto s : render(t.get(), 5000))
        ASSERT_TRUE(s.re == 1.0f && s.im == 0.0f);
    auto t2 = make(WFM_SYNTH_TONE, 100, 1, 2.5e5);
    wfm_synth_set_cur_re(t2.get(), 0.5f);
    wfm_synth_set_cur_im(t2.get(), 0.5f);
    auto v = render(t2.get(), 2);
    EXPECT_FLOAT_EQ(v[1].re, -0.5f); // (0.5 + 0.5j) * j
    EXPECT_FLOAT_EQ(v[1].im, 0.5f);

    // Bits 1,0 on/off keyed at 2 samples per symbol.
    auto b = make(WFM_SYNTH_BITS, 100, 2);
    const uint8_t p[] = {1, 0};
    wfm_synth_set_bits(b.get(), p, 2, 0);
    const float want[] = {1, 1, 0, 0, 1, 1, 0, 0};
    auto bv = render(b.get(), 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bv[i].re, want[i]) << i;

    // Gray-coded PSK: QPSK pattern 0,1 is the point at 3*pi/4; modulation 1
    // maps bit 1 to (-1, sin pi).
    auto q = make(WFM_SYNTH_BITS);
    const uint8_t p01[] = {0, 1};
    wfm_synth_set_bits(q.get(), p01, 2, 2);
    auto qv = render(q.get(), 1);
    EXPECT_EQ(qv[0].re, float(std::cos(3 * M_PI / 4)));
    EXPECT_EQ(qv[0].im, float(std::sin(3 * M_PI / 4)));
    auto m1 = make(WFM_SYNTH_BITS);
    const uint8_t one[] = {1};
    wfm_synth_set_bits(m1.get(), one, 1, 1);
    auto mv = render(m1.get(), 1);
    EXPECT_EQ(mv[0].re, -1.0f);
    EXPECT_EQ(mv[0].im, 1.2246469e-16f);
    // 8-PSK: the Gray order visits the eight phases. All eight codes, so that
    // the top bit's part of the decode is exercised too, and both components.
    auto m3 = make(WFM_SYNTH_BITS);
    std::vector<uint8_t> p8;
    for (int k = 0; k < 8; ++k) {
        const int gray = k ^ (k >> 1); // 000 001 011 010 110 111 101 100
        for (int b = 2; b >= 0; --b)
            p8.push_back(static_cast<uint8_t>((gray >> b) & 1));
    }
    ASSERT_EQ(wfm_synth_set_bits(m3.get(), p8.data(), p8.size(), 3), 0);
    auto v8 = render(m3.get(), 8);
    for (int k = 0; k < 8; ++k) {
        const double angle = (k * (2.0 * M_PI)) / 8.0;
        EXPECT_EQ(v8[k].re, float(std::cos(angle))) << k;
        EXPECT_EQ(v8[k].im, float(std::sin(angle))) << k;
    }

    // Continuous DSSS, cps 2.5, data bits: the data bit changes after chips
    // 0-2, 3-4, 5-7, 8-9.
    auto d = make(WFM_SYNTH_DSSS);
    const uint8_t code[] = {0};
    const uint8_t data[] = {0, 1, 0, 1};
    ASSERT_EQ(wfm_synth_set_dsss_cont(d.get(), code, 1, WFM_DSSS_DATA_BITS, data, 4, 2.5), 0);
    auto dv = render(d.get(), 10);
    const float dw[] = {1, 1, 1, -1, -1, 1, 1, 1, -1, -1};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(dv[i].re, dw[i]) << i;

    // A PN engine with an interpolator has drawn symbols for the start-up run
    // by its first output: at one sample per symbol, two chips rather than one.
    auto pr = make(WFM_SYNTH_PN, 100, 1);
    auto taps = rrc(1, 4, 0.5);
    wfm_synth_set_rrc(pr.get(), taps.data(), taps.size());
    render(pr.get(), 1);
    pn_t* ref = pn_create(mls_poly(15), 1, 15, 0);
    uint8_t c[2];
    pn_generate(ref, 2, c, 2);
    EXPECT_EQ(pr->pn->reg, ref->reg);
    pn_destroy(ref);
}

TEST(WfmSynth, ChirpSweepsOverFirstCallAndHolds) {
    const double f0 = -0.1, f1 = 0.2;
    auto e = make(WFM_SYNTH_CHIRP, 100, 1, f0 * 1e6, WFM_SNR_FS, 1, 15, 1e6, f1 * 1e6);
    auto v = render(e.get(), 1000);
    EXPECT_EQ(e->chirp_span, 1000u);
    auto w = render(e.get(), 500);
    // Closed form of the phase (cycles): n f0 + slope n (n-1)/2 within the
    // sweep; afterwards the frequency stays at f1.
    const double slope = (f1 - f0) / 1000;
    auto phase_at = [&](double n) {
        return n <= 1000 ? n * f0 + slope * n * (n - 1) / 2
                         : 1000 * f0 + slope * 1000 * 999 / 2 + (n - 1000) * f1;
    };
    for (int n : {0, 1, 17, 500, 999}) {
        const double ph = 2 * M_PI * phase_at(n);
        EXPECT_NEAR(v[n].re, std::cos(ph), 2e-4) << n;
        EXPECT_NEAR(v[n].im, std::sin(ph), 2e-4) << n;
    }
    for (int n : {1001, 1200, 1499}) {
        const double ph = 2 * M_PI * phase_at(n);
        EXPECT_NEAR(w[n - 1000].re, std::cos(ph), 2e-4) << n;
    }
}

TEST(WfmSynth, BlocksStepsAndSplitsAgree) {
    for (const auto& cfg : configs()) {
        SCOPED_TRACE(cfg.name);
        const size_t n = 4288; // crosses the 2048-sample blocks and 64-output pieces
        auto a = cfg.build();
        ASSERT_NE(a, nullptr);
        auto whole = render(a.get(), n);

        // Any split of blocks gives identical bits.
        auto b = cfg.build();
        std::vector<ov_cf32> parts;
        for (size_t k : {1, 63, 64, 65, 2047, 2048}) {
            auto p = render(b.get(), k);
            parts.insert(parts.end(), p.begin(), p.end());
        }
        ASSERT_EQ(parts.size(), n);
        EXPECT_TRUE(same_bits(parts, whole));

        // Single steps: equal values where the formula orders cannot differ,
        // single-precision rounding otherwise. (A chirp sets its span from the
        // first block; the configs set it explicitly.)
        auto c = cfg.build();
        auto st = step_n(c.get(), n);
        for (size_t i = 0; i < n; ++i) {
            if (cfg.exact_step) {
                ASSERT_EQ(st[i].re, whole[i].re) << i;
                ASSERT_EQ(st[i].im, whole[i].im) << i;
            } else {
                const float tol = 4e-7f * (1 + std::fabs(whole[i].re) + std::fabs(whole[i].im));
                ASSERT_NEAR(st[i].re, whole[i].re, tol) << i;
                ASSERT_NEAR(st[i].im, whole[i].im, tol) << i;
            }
        }
        // Mixed: a block after steps continues the stream.
        auto m = cfg.build();
        step_n(m.get(), 100);
        auto rest = render(m.get(), n - 100);
        for (size_t i = 0; i < rest.size(); ++i)
            ASSERT_EQ(rest[i].re, whole[i + 100].re) << i;
    }
}

TEST(WfmSynth, ResetReplaysAndStateRestoresEveryType) {
    for (const auto& cfg : configs()) {
        SCOPED_TRACE(cfg.name);
        auto a = cfg.build();
        auto first = render(a.get(), 3000);
        wfm_synth_reset(a.get());
        if (!cfg.raw_cur) {
            EXPECT_TRUE(same_bits(render(a.get(), 3000), first));
        }

        // Mid-stream blob into a fresh engine of the same configuration.
        wfm_synth_reset(a.get());
        render(a.get(), 1234);
        std::vector<uint8_t> blob = ovtest::state_of(a.get(), wfm_synth_state_bytes, wfm_synth_get_state);
        EXPECT_EQ(std::memcmp(blob.data(), "WFMS\x02\x00\x01", 7), 0);
        auto b = cfg.build();
        ASSERT_EQ(wfm_synth_set_state(b.get(), blob.data()), 0);
        EXPECT_TRUE(same_bits(render(b.get(), 2000), render(a.get(), 2000)));
    }
}

TEST(WfmSynth, HostileBlobsAreRefusedWithoutChange) {
    auto noisy = make(WFM_SYNTH_BPSK, 10, 2, 1e4);
    auto quiet = make(WFM_SYNTH_BPSK, 100, 2, 1e4);
    render(noisy.get(), 100);
    std::vector<uint8_t> blob = ovtest::state_of(noisy.get(), wfm_synth_state_bytes, wfm_synth_get_state);
    // Another configuration (no noise generator): refused by size or presence.
    std::vector<uint8_t> qb = ovtest::state_of(quiet.get(), wfm_synth_state_bytes, wfm_synth_get_state);
    EXPECT_EQ(wfm_synth_set_state(quiet.get(), blob.data()), -4);

    // Same size, presence byte 81 flipped, or a child's tag broken: refused,
    // and the engine continues exactly as before.
    auto twin = make(WFM_SYNTH_BPSK, 10, 2, 1e4);
    render(twin.get(), 100);
    const struct { size_t byte; uint8_t value; } cases[] = {
        {81, 0},       // noise generator present here, absent in the blob
        {82, 0},       // PN likewise
        {83, 'X'},     // the oscillator child's tag
        {83 + 20, 'X'}, // the noise child's tag
        {16, 7},       // sym_pos beyond the samples per symbol
    };
    for (const auto& c : cases) {
        auto bad = blob;
        bad[c.byte] = c.value;
        EXPECT_EQ(wfm_synth_set_state(noisy.get(), bad.data()), -4) << c.byte;
    }
    EXPECT_TRUE(same_bits(render(noisy.get(), 500), render(twin.get(), 500)));

    // A bits index past this engine's pattern is refused.
    auto bits = make(WFM_SYNTH_BITS);
    const uint8_t p[] = {1, 0, 1};
    wfm_synth_set_bits(bits.get(), p, 3, 0);
    std::vector<uint8_t> bb = ovtest::state_of(bits.get(), wfm_synth_state_bytes, wfm_synth_get_state);
    uint64_t pos = 3;
    std::memcpy(bb.data() + 28, &pos, 8);
    EXPECT_EQ(wfm_synth_set_state(bits.get(), bb.data()), -4);

    // The interpolator's own blob names a window outside its ring: the
    // refusal comes from the child, after the engine's header and the child's
    // header passed, and must still change nothing.
    auto shaped = [] {
        auto e = make(WFM_SYNTH_BPSK, 10, 4, 1e4);
        auto t = rrc(4, 3, 0.35);
        EXPECT_EQ(wfm_synth_set_rrc(e.get(), t.data(), t.size()), 0);
        render(e.get(), 77);
        return e;
    };
    auto a = shaped(), b = shaped();
    std::vector<uint8_t> sb = ovtest::state_of(a.get(), wfm_synth_state_bytes, wfm_synth_get_state);
    ASSERT_EQ(std::memcmp(sb.data() + 83, "RSMP", 4), 0);
    render(a.get(), 33); // the blob now differs from the engine's state
    render(b.get(), 33);
    const uint64_t far = uint64_t{1} << 40;
    std::memcpy(sb.data() + 83 + 20, &far, 8); // the ring position
    EXPECT_EQ(wfm_synth_set_state(a.get(), sb.data()), -4);
    EXPECT_TRUE(same_bits(render(a.get(), 400), render(b.get(), 400)));
}

TEST(WfmSynth, SwitchedTypeWithoutGeneratorIsSafe) {
    auto tone = make(WFM_SYNTH_TONE, 100, 2);
    for (uint32_t t : std::initializer_list<uint32_t>{WFM_SYNTH_PN, WFM_SYNTH_BPSK, WFM_SYNTH_QPSK, WFM_SYNTH_BITS, WFM_SYNTH_SYMBOLS,
                       WFM_SYNTH_DSSS, WFM_SYNTH_NOISE, 99u}) {
        wfm_synth_set_wtype(tone.get(), t);
        auto v = render(tone.get(), 300);
        step_n(tone.get(), 5);
        for (auto s : v)
            ASSERT_TRUE(std::isfinite(s.re) && std::isfinite(s.im)) << t;
    }
    // Samples per symbol written as 0 through the raw setter: pulse shaping
    // is refused (it would split the taps into no arms) and the engine keeps
    // rendering as before.
    auto shaped = make(WFM_SYNTH_BPSK, 100, 4);
    wfm_synth_set_nsps(shaped.get(), 0);
    const auto t = rrc(4, 2, 0.5);
    EXPECT_EQ(wfm_synth_set_rrc(shaped.get(), t.data(), t.size()), -1);
    EXPECT_EQ(shaped->resamp, nullptr);
    EXPECT_EQ(shaped->fir, nullptr);
    for (auto s : render(shaped.get(), 50))
        ASSERT_TRUE(std::isfinite(s.re) && std::isfinite(s.im));

    ov_cf32 z[3];
    wfm_synth_noise_steps(tone.get(), z, 3);
    EXPECT_EQ(z[2].re, 0.0f);
    wfm_synth_noise_steps(nullptr, z, 3);
    wfm_synth_reseed_noise(nullptr, 4);
}

TEST(WfmSynth, ZeroSamplesPerSymbolRefusesPulseShaping) {
    // The raw setter takes 0; the taps cannot be split into zero arms, so they are refused
    // rather than divided by zero, and rendering goes on unshaped.
    auto e = make(WFM_SYNTH_BPSK, 100, 4);
    wfm_synth_set_nsps(e.get(), 0);
    const float taps[5] = {0.1f, 0.5f, 1.0f, 0.5f, 0.1f};
    EXPECT_EQ(wfm_synth_set_rrc(e.get(), taps, 5), -1);
    EXPECT_EQ(e->resamp, nullptr);
    EXPECT_EQ(e->fir, nullptr);
    auto v = render(e.get(), 64);
    step_n(e.get(), 5);
    for (auto s : v)
        ASSERT_TRUE(std::isfinite(s.re) && std::isfinite(s.im));
}

TEST(WfmSynth, NoiseStepsMatchTheEnginesNoise) {
    auto e = make(WFM_SYNTH_TONE, 6, 1, 0, WFM_SNR_FS, 21);
    std::vector<ov_cf32> n(5000);
    wfm_synth_noise_steps(e.get(), n.data(), n.size());
    awgn_t* ref = awgn_create(21, awgn_amplitude_for_snr(6.0f, 1.0f));
    std::vector<ov_cf32> r(5000);
    awgn_generate(ref, r.size(), r.data(), r.size());
    EXPECT_TRUE(same_bits(n, r));
    wfm_synth_reseed_noise(e.get(), 21);
    awgn_reset(ref);
    std::vector<ov_cf32> n2(10);
    wfm_synth_noise_steps(e.get(), n2.data(), 10);
    awgn_generate(ref, 10, r.data(), 10);
    EXPECT_EQ(std::memcmp(n2.data(), r.data(), 10 * sizeof(ov_cf32)), 0);
    awgn_destroy(ref);
}

TEST(WfmSynth, MatchedFilterShowsNoIntersymbolInterference) {
    for (int sps : {8, 5}) { // interpolator path and zero-stuffed FIR path
        SCOPED_TRACE(sps);
        const int span = 10;
        auto e = make(WFM_SYNTH_BPSK, 100, sps);
        auto taps = rrc(sps, span, 0.35);
        ASSERT_EQ(wfm_synth_set_rrc(e.get(), taps.data(), taps.size()), 0);
        const int nsym = 600;
        auto y = render(e.get(), size_t(nsym) * sps + 4 * span * sps);
        // Transmitted symbols: the same PN the engine draws.
        pn_t* pn = pn_create(mls_poly(15), 1, 15, 0);
        std::vector<uint8_t> chips(nsym + 64);
        pn_generate(pn, chips.size(), chips.data(), chips.size());
        pn_destroy(pn);
        // Matched filter.
        std::vector<double> z(y.size(), 0.0);
        for (size_t i = 0; i < y.size(); ++i)
            for (size_t k = 0; k < taps.size() && k <= i; ++k)
                z[i] += taps[k] * y[i - k].re;
        // Find the symbol timing and the symbol offset (the interpolator's
        // start-up run consumes a few symbols) by correlation.
        double best = 0;
        int best_off = 0, best_skip = 0;
        for (int skip = 0; skip < 8; ++skip)
            for (int off = 0; off < 4 * span * sps; ++off) {
                double acc = 0;
                for (int k = 0; k < 200; ++k)
                    acc += z[off + size_t(k) * sps] * (chips[k + skip] ? -1.0 : 1.0);
                if (std::fabs(acc) > best)
                    best = std::fabs(acc), best_off = off, best_skip = skip;
            }
        double gain = 0;
        const int first = 2 * span, last = nsym - 2 * span;
        for (int k = first; k < last; ++k)
            gain += z[best_off + size_t(k) * sps] * (chips[k + best_skip] ? -1.0 : 1.0);
        gain /= (last - first);
        double worst = 0;
        for (int k = first; k < last; ++k) {
            const double a = chips[k + best_skip] ? -1.0 : 1.0;
            worst = std::max(worst, std::fabs(z[best_off + size_t(k) * sps] / gain - a));
        }
        // Unit-energy pulse carrying sqrt(sps): the matched peak is sqrt(sps).
        EXPECT_NEAR(gain, std::sqrt(double(sps)), 0.01 * std::sqrt(double(sps)));
        EXPECT_LT(worst, 0.02);
    }
}

TEST(WfmSynth, BitErrorRateMatchesTheoryAt6dB) {
    // Rectangular BPSK at Eb/N0 = 6 dB, integrated and dumped over each symbol.
    const int sps = 4;
    const size_t nbits = 1200000;
    auto rx = make(WFM_SYNTH_BPSK, 6.0, sps, 0, WFM_SNR_EBNO, 4242);
    auto tx = make(WFM_SYNTH_BPSK, 100, sps, 0, WFM_SNR_EBNO, 4242);
    std::vector<ov_cf32> y(1 << 16), s(1 << 16);
    size_t errors = 0, counted = 0;
    for (; counted < nbits; counted += y.size() / sps) {
        wfm_synth_steps(rx.get(), y.data(), y.size());
        wfm_synth_steps(tx.get(), s.data(), s.size());
        for (size_t k = 0; k < y.size() / sps; ++k) {
            double acc = 0;
            for (int j = 0; j < sps; ++j)
                acc += y[k * sps + j].re;
            errors += (acc < 0) != (s[k * sps].re < 0);
        }
    }
    const double n = double(counted);
    const double ber = errors / n, p = 0.5 * std::erfc(std::sqrt(std::pow(10.0, 0.6)));
    EXPECT_NEAR(p, 2.388e-3, 1e-6);
    EXPECT_NEAR(ber, p, 2.576 * std::sqrt(p * (1 - p) / n));
}
