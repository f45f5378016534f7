// Costas loop: prompts and lock timing on a clean carrier, frequency tracking of
// noisy BPSK with and without the FLL assist, split invariance, the "CSTS" image,
// telemetry binding rules and recovery from non-finite samples.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "costas/costas_core.h"
#include "ov/ov_status.h"
#include "ov_tlm/ov_tlm_core.h"
#include "test_util.h"

namespace {

using ovtest::cvec;

// BPSK, tsamps samples per symbol, rotating at `freq` cycles per sample, with
// complex noise at Eb/N0 (dB) for unit symbol energy per sample sum.
cvec bpsk(size_t n_sym, uint64_t tsamps, double freq, double ebn0_db, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> nd;
    // Per-sample noise variance so that Eb/N0 holds for a tsamps-sample symbol of unit amplitude.
    const double sigma = std::sqrt(static_cast<double>(tsamps) / (2.0 * std::pow(10.0, ebn0_db / 10.0)) / tsamps);
    cvec x(n_sym * tsamps);
    double ph = 0.3;
    for (size_t s = 0; s < n_sym; ++s) {
        const double d = (g() & 1) ? 1.0 : -1.0;
        for (uint64_t k = 0; k < tsamps; ++k) {
            const size_t i = s * tsamps + k;
            x[i] = {static_cast<float>(d * std::cos(ph) + sigma * nd(g)),
                    static_cast<float>(d * std::sin(ph) + sigma * nd(g))};
            ph += 2 * M_PI * freq;
        }
    }
    return x;
}

struct Trace {
    cvec prompts;
    std::vector<double> freq;   // oscillator frequency after each dump
    std::vector<double> metric; // lock metric after each dump
    int lock_dump = -1;         // first dump (1-based) with the detector locked
};

Trace run(costas_t* c, const cvec& x) {
    Trace r;
    for (size_t i = 0; i < x.size(); ++i) {
        ov_cf32 p;
        if (costas_steps(c, &x[i], 1, &p, 1)) {
            r.prompts.push_back(p);
            r.freq.push_back(costas_get_norm_freq(c));
            r.metric.push_back(costas_get_lock_metric(c));
            if (r.lock_dump < 0 && costas_get_locked(c))
                r.lock_dump = static_cast<int>(r.prompts.size());
        }
    }
    return r;
}

} // namespace

TEST(Costas, CleanCarrierPromptsAndLockTiming) {
    costas_t* c = costas_create(16, 0.05, 0.707, 0.0, 0.0);
    const cvec x(16 * 40, ov_cf32{1.0f, 0.0f});
    const Trace r = run(c, x);
    ASSERT_EQ(r.prompts.size(), 40u);
    for (const auto& p : r.prompts) {
        EXPECT_EQ(p.re, 1.0f);
        EXPECT_EQ(p.im, 0.0f);
    }
    EXPECT_EQ(r.lock_dump, 26); // EMA above 0.85 from dump 19, then 8 consecutive looks
    costas_destroy(c);

    // tsamps 0 behaves as 1: every sample is a dump.
    costas_t* d = costas_create(0, 0.05, 0.707, 0.0, 0.0);
    cvec out(5);
    EXPECT_EQ(costas_steps(d, x.data(), 5, out.data(), 5), 5u);
    costas_destroy(d);
}

TEST(Costas, TracksNoisyBpskFrequency) {
    const double offset = 3e-3;
    const cvec x = bpsk(6000, 16, offset, 10.0, 7);
    int lock_pll = -1;
    for (double bn_fll : {0.0, 0.01}) {
        costas_t* c = costas_create(16, 0.05, 0.707, 0.0, bn_fll);
        const Trace r = run(c, x);
        ASSERT_GT(r.lock_dump, 0) << bn_fll;
        EXPECT_TRUE(costas_get_locked(c));
        double mean = 0;
        for (size_t i = r.freq.size() - 500; i < r.freq.size(); ++i)
            mean += r.freq[i];
        EXPECT_NEAR(mean / 500, offset, 1e-5) << bn_fll;
        if (bn_fll == 0.0)
            lock_pll = r.lock_dump;
        else
            EXPECT_LT(r.lock_dump, lock_pll);
        costas_destroy(c);
    }
}

// Started outside its pull-in range the loop settles half the symbol rate off the carrier, where
// each prompt lands on the real axis again (the lock metric passes its threshold) and the bits
// come out half wrong: the flag must never read locked there. Started inside, it locks.
TEST(Costas, NeverReadsLockedOnAFalseFrequency) {
    struct Case {
        uint64_t tsamps;
        double bn_fll, cycles_per_symbol, ebn0_db; // ebn0 above 90: no noise
        bool pulls_in;
    };
    const Case cases[] = {
        {64, 0.005, 0.384, 99.0, false}, // 0.006 cycles per sample
        {64, 0.005, 0.256, 6.0, false},  // 0.004
        {64, 0.005, 0.350, 10.0, false},
        {16, 0.0, 0.45, 99.0, false},
        {15, 0.0, 0.40, 8.0, false},
        {64, 0.005, 0.128, 6.0, true},
        {16, 0.0, 0.05, 99.0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "tsamps " << k.tsamps << " start " << k.cycles_per_symbol << " cycles/symbol, "
                                        << k.ebn0_db << " dB");
        const double ts = static_cast<double>(k.tsamps), f0 = k.cycles_per_symbol / ts;
        // bpsk() scales its noise for a unit sample, not a unit symbol: Eb/N0 is its figure plus 10 log10 tsamps.
        const cvec x = bpsk(6000, k.tsamps, f0, k.ebn0_db - 10.0 * std::log10(ts), 21);
        costas_t* c = costas_create(k.tsamps, 0.05, 0.707, 0.0, k.bn_fll);
        const Trace r = run(c, x);
        if (k.pulls_in) {
            EXPECT_NEAR(costas_get_norm_freq(c), f0, 5e-3 / ts);
            EXPECT_GT(r.lock_dump, 0);
            EXPECT_TRUE(costas_get_locked(c));
        } else {
            // Half a cycle per symbol off, either side, with a metric on which the detector's
            // rule alone would declare lock.
            const double off = (costas_get_norm_freq(c) - f0) * ts;
            EXPECT_NEAR(std::fabs(off), 0.5, 0.02) << off;
            lockdet_t rule{};
            lockdet_init(&rule, 0.85, 0.78, 8, 32);
            int declared = 0;
            for (double m : r.metric)
                declared |= lockdet_step(&rule, m);
            EXPECT_EQ(declared, 1);
            EXPECT_EQ(r.lock_dump, -1);
        }
        costas_destroy(c);
    }
}

TEST(Costas, AnySplitGivesTheSameBitsAndCapacityOnlyLimitsWrites) {
    const cvec x = bpsk(300, 16, 2e-3, 8.0, 11);
    costas_t* a = costas_create(16, 0.05, 0.707, 0.001, 0.01);
    costas_t* b = costas_create(16, 0.05, 0.707, 0.001, 0.01);
    cvec whole(400);
    const size_t nw = costas_steps(a, x.data(), x.size(), whole.data(), whole.size());
    EXPECT_EQ(nw, 300u);
    std::mt19937 g(1);
    // Blocks of 0 to 39 samples: empty ones and partial dumps.
    const cvec parts = ovtest::outputs_in_blocks(b, costas_steps, x, [&] { return g() % 40; },
                                                 [](size_t n) { return n / 16 + 2; });
    ASSERT_EQ(parts.size(), nw);
    EXPECT_EQ(std::memcmp(parts.data(), whole.data(), nw * sizeof(ov_cf32)), 0);
    EXPECT_EQ(std::memcmp(a, b, offsetof(costas_t, tlm)), 0);

    // A capacity below the dump count still runs every dump.
    costas_t* c = costas_create(16, 0.05, 0.707, 0.001, 0.01);
    cvec few(3);
    EXPECT_EQ(costas_steps(c, x.data(), x.size(), few.data(), 3), 3u);
    EXPECT_EQ(std::memcmp(a, c, offsetof(costas_t, tlm)), 0);
    EXPECT_EQ(std::memcmp(few.data(), whole.data(), 3 * sizeof(ov_cf32)), 0);
    costas_destroy(a);
    costas_destroy(b);
    costas_destroy(c);
}

TEST(Costas, ConfigureResetAndFrequencies) {
    costas_t* c = costas_create(16, 0.05, 0.707, 0.01, 0.0);
    EXPECT_NEAR(costas_get_norm_freq(c), 0.01, 1e-15);
    EXPECT_NEAR(c->lf.integ, 2 * M_PI * 0.01 * 16, 1e-15);
    costas_configure(c, 0.02, 1.0);
    EXPECT_EQ(costas_get_bn(c), 0.02);
    EXPECT_NEAR(costas_get_norm_freq(c), 0.01, 1e-15);
    costas_set_bn(c, 0.03);
    EXPECT_EQ(c->zeta, 1.0);
    costas_set_bn_fll(c, 0.02);
    EXPECT_EQ(c->fll_gain, 0.08);
    const cvec x = bpsk(20, 16, 0.01, 10.0, 2);
    cvec out(20);
    costas_steps(c, x.data(), x.size(), out.data(), out.size());
    EXPECT_NE(costas_get_last_error(c), 0.0);
    EXPECT_NEAR(costas_get_nco_freq(c),
                costas_get_norm_freq(c) + c->lf.kp * costas_get_last_error(c) / (2 * M_PI * 16), 1e-15);
    costas_set_norm_freq(c, -0.02);
    EXPECT_NEAR(costas_get_norm_freq(c), -0.02, 1e-15);
    EXPECT_EQ(c->lo.phase, 0u);
    EXPECT_EQ(c->count, 0u);
    EXPECT_EQ(costas_get_lock_metric(c), 0.0);
    costas_configure_lock(c, 2, 3, 0.5, 0.4);
    EXPECT_EQ(c->ld.n_up, 2u);
    EXPECT_EQ(c->ld.up_thresh, 0.5);
    costas_destroy(c);
}

TEST(Costas, BlobImageAndTelemetryBinding) {
    ov_tlm* tlm = ov_tlm_create(1024);
    costas_t* c = costas_create(16, 0.05, 0.707, 0.002, 0.01);
    ASSERT_EQ(costas_set_telemetry(c, tlm, nullptr, 1), OV_OK);
    EXPECT_GE(ov_tlm_probe_id(tlm, "car.lock"), 0);
    EXPECT_GE(ov_tlm_probe_id(tlm, "car.locked"), 0);
    const cvec x = bpsk(50, 16, 2e-3, 10.0, 4);
    cvec out(60);
    costas_steps(c, x.data(), x.size() - 5, out.data(), out.size()); // a partial dump pending
    EXPECT_EQ(ov_tlm_emitted(tlm, ov_tlm_probe_id(tlm, "car.e")), 49u);

    std::vector<uint8_t> blob(costas_state_bytes(c));
    ASSERT_EQ(blob.size(), 232u);
    costas_get_state(c, blob.data());
    double lm;
    std::memcpy(&lm, blob.data() + 160, 8);
    EXPECT_EQ(lm, c->lock_metric);
    double up;
    uint32_t n_down;
    std::memcpy(&up, blob.data() + 168, 8);
    std::memcpy(&n_down, blob.data() + 188, 4);
    EXPECT_EQ(up, 0.85);
    EXPECT_EQ(n_down, 32u);
    // Where the binding's zeros were: the half-dump accumulator and the turn average.
    EXPECT_EQ(std::memcmp(blob.data() + 208, &c->acc_half, 8), 0);
    EXPECT_EQ(std::memcmp(blob.data() + 216, &c->turn_re, 8), 0);
    EXPECT_EQ(std::memcmp(blob.data() + 224, &c->turn_im, 8), 0);
    EXPECT_GT(c->turn_re, 0.0);

    // A fresh, detached loop continues exactly; its own binding is kept.
    costas_t* d = costas_create(4, 0.5, 2.0, 0.0, 0.0);
    ASSERT_EQ(costas_set_state(d, blob.data()), OV_OK);
    EXPECT_EQ(d->tlm, nullptr);
    cvec a(5), b(5);
    const size_t na = costas_steps(c, x.data() + x.size() - 5, 5, a.data(), 5);
    const size_t nb = costas_steps(d, x.data() + x.size() - 5, 5, b.data(), 5);
    ASSERT_EQ(na, 1u);
    ASSERT_EQ(nb, 1u);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(ov_cf32)), 0);
    // Restoring into the attached loop keeps its binding.
    ASSERT_EQ(costas_set_state(c, blob.data()), OV_OK);
    EXPECT_EQ(c->tlm, tlm);

    // Refusals change nothing: a wrong header, a tsamps of 0, a non-finite turn average.
    const costas_t keep = *d;
    std::vector<uint8_t> bad = blob;
    std::memset(bad.data() + 80, 0, 8);
    EXPECT_EQ(costas_set_state(d, bad.data()), OV_ERR_INVALID);
    bad = blob;
    bad[4] = 2;
    EXPECT_EQ(costas_set_state(d, bad.data()), OV_ERR_INVALID);
    for (size_t off : {208u, 216u, 224u}) {
        bad = blob;
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const float nanf = std::numeric_limits<float>::quiet_NaN();
        if (off == 208)
            std::memcpy(bad.data() + off, &nanf, 4);
        else
            std::memcpy(bad.data() + off, &nan, 8);
        EXPECT_EQ(costas_set_state(d, bad.data()), OV_ERR_INVALID) << off;
    }
    EXPECT_EQ(std::memcmp(d, &keep, sizeof keep), 0);
    // A blob with zeros there (as written before the turn average existed) restores: the
    // average starts afresh, and a held lock lasts through the dumps it takes to build up.
    std::vector<uint8_t> older = blob;
    std::memset(older.data() + 208, 0, 24);
    costas_t* e = costas_create(16, 0.05, 0.707, 0.002, 0.01);
    ASSERT_EQ(costas_set_state(e, older.data()), OV_OK);
    EXPECT_EQ(e->turn_re, 0.0);
    EXPECT_EQ(costas_get_locked(e), costas_get_locked(c));
    costas_destroy(e);

    // Names cut to 31 characters: a 26-character prefix makes ".lock" and ".locked"
    // the same name. Refused before anything registers; the binding stays.
    const std::string longp(26, 'p');
    const uint64_t probes = ov_tlm_probe_count(tlm);
    EXPECT_EQ(costas_set_telemetry(c, tlm, longp.c_str(), 1), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_probe_count(tlm), probes);
    EXPECT_EQ(c->tlm, tlm);
    EXPECT_EQ(costas_set_telemetry(c, tlm, "rx", 0), OV_ERR_INVALID);
    EXPECT_EQ(costas_set_telemetry(c, nullptr, nullptr, 1), OV_OK);
    EXPECT_EQ(c->tlm, nullptr);
    costas_destroy(d);
    costas_destroy(c);
    ov_tlm_destroy(tlm);
}

TEST(Costas, RecoversAfterNonFiniteSamples) {
    const double offset = 1e-3;
    cvec x = bpsk(3000, 16, offset, 12.0, 5);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (size_t i = 16000; i < 16000 + 160; ++i)
        x[i] = (i % 3) ? ov_cf32{nan, 0.0f} : ov_cf32{inf, -inf};
    costas_t* c = costas_create(16, 0.05, 0.707, 0.0, 0.0);
    const Trace r = run(c, x);
    EXPECT_TRUE(std::isfinite(c->lf.integ));
    EXPECT_TRUE(std::isfinite(c->lock_metric));
    EXPECT_TRUE(costas_get_locked(c));
    EXPECT_NEAR(costas_get_norm_freq(c), offset, 2e-4);
    const ov_cf32 last = r.prompts.back();
    EXPECT_TRUE(std::isfinite(last.re) && std::isfinite(last.im));
    costas_destroy(c);
}

TEST(Costas, MutatedBlobsChangeNothing) {
    ov_tlm* tlm = ov_tlm_create(1 << 12);
    costas_t* c = costas_create(4, 0.02, 0.707, 1e-3, 0.01);
    ASSERT_EQ(costas_set_telemetry(c, tlm, nullptr, 1), OV_OK);
    const cvec x = bpsk(200, 4, 2e-3, 8.0, 12);
    cvec out(x.size());
    costas_steps(c, x.data(), x.size() - 3, out.data(), out.size());
    auto state = [&] { return ovtest::state_of(c, costas_state_bytes, costas_get_state); };
    ovtest::check_mutated_blobs(
        state(), [&] { return ovtest::blob_and_image(state(), c); },
        [&](const uint8_t* b) { return costas_set_state(c, b); },
        [&] { costas_steps(c, x.data(), 64, out.data(), out.size()); }, 12);
    costas_destroy(c);
    ov_tlm_destroy(tlm);
}

namespace {

// The loop's dump written out plainly from its description: discriminator, FLL term on the
// previous prompt, integrator, oscillator frequency and phase step, then the lock metric, the
// average turn from the first half of a dump to the second, and one look of the detector on
// the updated metric (a miss whenever that turn leaves +-45 degrees).
struct CostasModel {
    ovtest::IanddModel fe;
    double kp, ki, integ, fll_gain;
    ov_cf32 prev{0.0f, 0.0f};
    bool have_prev = false;
    double lock_metric = 0.0, last_error = 0.0, freq;
    ov_cf32 first_half{0.0f, 0.0f};
    double turn_re = 0.0, turn_im = 0.0;
    lockdet_t ld{};

    CostasModel(uint64_t tsamps, double bn, double zeta, double f0, double bn_fll) : fll_gain(4.0 * bn_fll), freq(f0) {
        loop_filter_t lf{};
        loop_filter_init(&lf, bn, zeta, 1.0);
        kp = lf.kp;
        ki = lf.ki;
        fe.tsamps = tsamps;
        fe.inc = lo_freq_to_inc(f0);
        integ = 2 * M_PI * f0 * static_cast<double>(tsamps);
        lockdet_init(&ld, 0.85, 0.78, 8, 32);
    }
    static float d(float v) { return v >= 0.0f ? 1.0f : -1.0f; }

    bool push(ov_cf32 x, ov_cf32* out) {
        ov_cf32 P;
        if (!fe.push(x, &P)) {
            if (fe.count == fe.tsamps / 2)
                first_half = {fe.acc_re, fe.acc_im};
            return false;
        }
        const float mag = std::sqrt(P.re * P.re + P.im * P.im) + 1e-12f;
        const double e = static_cast<double>(d(P.re) * P.im / mag);
        last_error = e;
        double u = integ;
        if (fll_gain > 0.0 && have_prev) {
            const double pmag = std::sqrt(prev.re * prev.re + prev.im * prev.im) + 1e-12f;
            const double cross = static_cast<double>(prev.re) * P.im - static_cast<double>(prev.im) * P.re;
            u += fll_gain * d(P.re) * d(prev.re) * cross / (pmag * static_cast<double>(mag));
        }
        prev = P;
        have_prev = true;
        integ = ki * e + u;
        freq = integ / static_cast<double>(fe.tsamps) / (2 * M_PI);
        fe.steer(freq, kp * e / (2 * M_PI));
        lock_metric += 0.1 * (std::fabs(P.re) / mag - lock_metric);
        const std::complex<double> h1(first_half.re, first_half.im);
        const std::complex<double> turn = (std::complex<double>(P.re, P.im) - h1) * std::conj(h1);
        turn_re += 0.1 * (turn.real() - turn_re);
        turn_im += 0.1 * (turn.imag() - turn_im);
        const bool still = turn_re > std::fabs(turn_im);
        lockdet_step(&ld, still ? lock_metric : -std::numeric_limits<double>::infinity());
        const float ts = static_cast<float>(fe.tsamps);
        *out = {P.re / ts, P.im / ts};
        return true;
    }
};

// BPSK with a carrier offset, then noise alone: the loop acquires, locks, and drops.
cvec lock_then_drop(uint64_t tsamps, size_t locked_syms, size_t noise_syms, uint32_t seed) {
    cvec x = bpsk(locked_syms, tsamps, 1.5e-3, 12.0, seed);
    ovtest::append_noise(x, noise_syms * tsamps, 1.0f, seed + 1);
    return x;
}

// Per dump: the prompt, then the readings after it.
std::vector<uint8_t> dump_record(costas_t* c, const cvec& x, size_t from, size_t to) {
    std::vector<uint8_t> rec;
    for (size_t i = from; i < to; ++i) {
        ov_cf32 p;
        if (costas_steps(c, &x[i], 1, &p, 1)) {
            const int locked = costas_get_locked(c);
            const double m = costas_get_lock_metric(c), f = costas_get_norm_freq(c);
            ovtest::put_bytes(rec, &p);
            ovtest::put_bytes(rec, &locked);
            ovtest::put_bytes(rec, &m);
            ovtest::put_bytes(rec, &f);
        }
    }
    return rec;
}

} // namespace

// The loop against the plain model, dump by dump, through acquisition with the FLL assist, lock
// and the drop on noise: prompts, error, lock metric and decision, frequencies and phase.
TEST(Costas, DumpsFollowThePlainModel) {
    const uint64_t ts = 8;
    const cvec x = lock_then_drop(ts, 260, 120, 31);
    for (double bn_fll : {0.0, 0.02}) {
        SCOPED_TRACE(bn_fll);
        auto c = ovtest::own(costas_create(ts, 0.05, 0.707, 1e-3, bn_fll), costas_destroy);
        CostasModel m(ts, 0.05, 0.707, 1e-3, bn_fll);
        size_t dumps = 0;
        ovtest::LockChanges ch;
        for (const ov_cf32& v : x) {
            ov_cf32 got, want;
            const bool g = costas_steps(c.get(), &v, 1, &got, 1) == 1, w = m.push(v, &want);
            ASSERT_EQ(g, w);
            if (!g)
                continue;
            ++dumps;
            ASSERT_EQ(got.re, want.re) << "dump " << dumps;
            ASSERT_EQ(got.im, want.im) << "dump " << dumps;
            ASSERT_EQ(costas_get_last_error(c.get()), m.last_error) << "dump " << dumps;
            ASSERT_EQ(costas_get_lock_metric(c.get()), m.lock_metric) << "dump " << dumps;
            ASSERT_EQ(costas_get_locked(c.get()), static_cast<int>(m.ld.locked)) << "dump " << dumps;
            ASSERT_EQ(c->ld.cnt, m.ld.cnt) << "dump " << dumps;
            ASSERT_EQ(costas_get_norm_freq(c.get()), m.freq) << "dump " << dumps;
            ASSERT_EQ(c->lo.phase, m.fe.phase) << "dump " << dumps;
            ASSERT_EQ(costas_get_nco_freq(c.get()), m.freq + m.kp * m.last_error / (2 * M_PI * ts));
            ch.see(dumps, m.ld.locked, m.ld.cnt);
        }
        EXPECT_GT(ch.lock, 0u);
        EXPECT_GT(ch.drop, 260u);
    }
}

TEST(Costas, ResetRunsLikeAFreshObject) {
    const uint64_t ts = 8;
    const cvec warm = lock_then_drop(ts, 200, 20, 32); // locked, part way into a drop run
    const cvec x = lock_then_drop(ts, 200, 60, 33);
    ovtest::check_reset_like_fresh(
        [] { return ovtest::own(costas_create(ts, 0.05, 0.707, 1e-3, 0.02), costas_destroy); },
        [&](costas_t* c) {
            cvec out(warm.size());
            costas_steps(c, warm.data(), warm.size() - 3, out.data(), out.size()); // a dump part full
            ASSERT_TRUE(costas_get_locked(c) && c->ld.cnt > 0);
        },
        costas_reset, [&](costas_t* c) {
            // The readings before the first dump, then the run.
            std::vector<uint8_t> rec;
            for (double v : {costas_get_last_error(c), costas_get_nco_freq(c), costas_get_lock_metric(c)})
                ovtest::put_bytes(rec, &v);
            const std::vector<uint8_t> run = dump_record(c, x, 0, x.size());
            rec.insert(rec.end(), run.begin(), run.end());
            return rec;
        });
}

// A blob saved a few inputs before and after each change (the first dump, the lock, the drop),
// and part way through a dump, restores into a fresh loop that finishes the run exactly.
TEST(Costas, RestoresAnywhereInTheRun) {
    const uint64_t ts = 8;
    const cvec x = lock_then_drop(ts, 200, 80, 34);
    auto make = [] { return ovtest::own(costas_create(ts, 0.05, 0.707, 1e-3, 0.02), costas_destroy); };
    // Where the uncut run locks and drops, in dumps.
    auto probe = make();
    ovtest::LockChanges ch;
    size_t dumps = 0;
    for (const ov_cf32& v : x) {
        ov_cf32 p;
        if (costas_steps(probe.get(), &v, 1, &p, 1))
            ch.see(++dumps, costas_get_locked(probe.get()), probe->ld.cnt);
    }
    ASSERT_GT(ch.lock, 4u);
    ASSERT_GT(ch.drop, ch.lock);
    std::vector<size_t> cuts = {3, ts + 1, 2 * ts + 5};
    for (size_t d : {ch.lock, ch.drop})
        for (size_t k : {d - 3, d - 1, d})
            cuts.push_back(k * ts + (k % 2 ? 0 : ts / 2));
    ovtest::check_restore_at_cuts(
        make, [&](costas_t* c, size_t from, size_t to) { return dump_record(c, x, from, to); },
        [](const costas_t* c) { return ovtest::state_of(c, costas_state_bytes, costas_get_state); },
        costas_set_state, x.size(), cuts);
}
