// Symbol synchroniser: S-curves and slopes against a NumPy evaluation, lock
// sizing, the symbol cadence of the documented case, rate tracking of
// raised-cosine BPSK off the nominal rate, the interpolants against Lagrange,
// split invariance, reset, the "SYNC" blob against hostile input, telemetry and
// recovery from non-finite samples.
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
#include "symsync/symsync_core.h"

namespace {

using ovtest::bytes;
using ovtest::cvec;

bytes state(const symsync_t* s) { return ovtest::state_of(s, symsync_state_bytes, symsync_get_state); }
cvec run(symsync_t* s, const cvec& x) { return ovtest::outputs_of<ov_cf32>(s, symsync_steps, x, x.size()); }

// Noiseless BPSK through a raised cosine (beta 0.35, +-8 symbols) sampled at
// `sps` samples per symbol, symbol 0 centred at sample t0.
cvec rc_bpsk(size_t n_sym, double sps, double t0, uint32_t seed) {
    const std::vector<double> a = ovtest::random_signs<double>(n_sym, seed);
    const size_t n = static_cast<size_t>(static_cast<double>(n_sym) * sps);
    cvec x(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = (static_cast<double>(i) - t0) / sps; // in symbols
        const long long k0 = static_cast<long long>(std::floor(t));
        double v = 0.0;
        for (long long k = k0 - 8; k <= k0 + 9; ++k)
            if (k >= 0 && k < static_cast<long long>(n_sym))
                v += a[static_cast<size_t>(k)] * ovtest::raised_cosine(t - static_cast<double>(k), 0.35);
        x[i] = {static_cast<float>(v), 0.0f};
    }
    return x;
}

} // namespace

TEST(SymbolSync, CreationRefusesADeadNco) {
    for (uint64_t sps : {0ull, 1ull, (1ull << 32) + 1, ~0ull})
        EXPECT_EQ(symsync_create(sps, 2, 0, 0.01, 0.707), nullptr) << sps;
    symsync_t* s = symsync_create(2, 2, 0, 0.01, 0.707);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nominal_inc, 1u << 31);
    symsync_destroy(s);
    s = symsync_create(1ull << 32, 2, 0, 0.01, 0.707);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nominal_inc, 1u);
    symsync_destroy(s);
    symsync_destroy(nullptr);
}

TEST(SymbolSync, SCurvesAndSlopes) {
    // numpy evaluation of the stated S-curve formulas (triangle / raised cosine,
    // Gardner sum over i = -(span+2)..span+2), span 8, beta 0.35:
    //   slope = |S(1e-4) - S(-1e-4)| * 5000; S(0.2) alongside.
    struct Case {
        int ted, pulse;
        double slope, s02;
    } cases[] = {
        {0, 0, 1.4996999999999927, 0.18},
        {0, 1, 1.0780150914994375, 0.16317417590672564},
        {1, 0, 1.9999999999997797, 0.3999999999999999},
        {1, 1, 2.6171120840834394, 0.5019206762441762},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(symsync_ted_slope(c.ted, c.pulse, 8, 0.35), c.slope, 1e-9) << c.ted << c.pulse;
        EXPECT_NEAR(symsync_s_curve(c.ted, c.pulse, 8, 0.35, 0.2), c.s02, 1e-12) << c.ted << c.pulse;
        EXPECT_NEAR(symsync_s_curve(c.ted, c.pulse, 8, 0.35, 0.0), 0.0, 1e-15) << c.ted << c.pulse;
        // Odd symmetry (to the truncation of the raised cosine's tails).
        EXPECT_NEAR(symsync_s_curve(c.ted, c.pulse, 8, 0.35, -0.2), -c.s02, 1e-6);
    }
    // Integrate-and-dump: the slope does not depend on the span.
    EXPECT_NEAR(symsync_ted_slope(0, 0, 1, 0.35), 1.4997, 1e-9);
    EXPECT_NEAR(symsync_ted_slope(0, 0, 40, 0.0), 1.4997, 1e-9);
}

TEST(SymbolSync, LockSizing) {
    symsync_t* s = symsync_create(4, 2, 0, 0.02, 0.707);
    // Defaults (0.35, 10 dB, 1e-3, 0.9): mean 0.4399539, avgs ceil(1.343 ((qa - qd)/mean)^2) = 133
    // and threshold mean qa / (qa - qd) = 0.31098512897 with qa = scipy.stats.norm.isf(1e-3),
    // qd = norm.isf(0.9).
    EXPECT_EQ(s->avgs, 133u);
    EXPECT_NEAR(s->ld.up_thresh, 0.31098512897, 2e-7);
    EXPECT_EQ(s->ld.down_thresh, s->ld.up_thresh);
    EXPECT_EQ(s->ld.n_up, 1u);
    EXPECT_EQ(s->ld.n_down, 8u);
    const bytes before = state(s);
    for (auto [pfa, pd] : {std::pair{0.9, 0.9}, {0.0, 0.9}, {1e-3, 1.0}, {0.5, 0.1}, {std::nan(""), 0.9}})
        EXPECT_EQ(symsync_configure_lock(s, 0.35, 10.0, pfa, pd), OV_ERR_INVALID);
    EXPECT_EQ(state(s), before);
    // A held lock and the last statistic survive configure_lock_raw.
    s->ld.locked = 1;
    s->lock_stat = 0.7;
    s->lock_count = 5;
    symsync_configure_lock_raw(s, 0, 2, 3, 0.5, 0.4);
    EXPECT_EQ(s->avgs, 1u);
    EXPECT_EQ(symsync_get_locked(s), 1);
    EXPECT_EQ(symsync_get_lock_stat(s), 0.7);
    EXPECT_EQ(s->lock_count, 0u);
    symsync_destroy(s);
}

TEST(SymbolSync, DocumentedCaseCadence) {
    // sps 4, bn 0.02, Gardner, cubic: 512 samples of +-1 in runs of 128.
    symsync_t* s = symsync_create(4, 2, 0, 0.02, 0.707);
    cvec x(512);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = {((i / 128) % 2) ? -1.0f : 1.0f, 0.0f};
    const cvec out = run(s, x);
    EXPECT_EQ(out.size(), 127u); // 128 wraps, the first only seeds
    size_t pos = 0;
    for (const auto& y : out) {
        EXPECT_TRUE(y.re == 1.0f || y.re == -1.0f) << y.re;
        pos += y.re > 0;
    }
    EXPECT_EQ(pos, 31u + 32u);
    // 3.99936 from the stated recursion worked by hand (reading notes); "4.0 to one decimal".
    EXPECT_NEAR(symsync_get_rate(s), 3.99936, 1e-5);
    symsync_destroy(s);
}

TEST(SymbolSync, TracksRaisedCosineOffTheNominalRate) {
#if defined(__SANITIZE_ADDRESS__)
    const size_t n_sym = 3000;
#else
    const size_t n_sym = 6000;
#endif
    for (int ted : {0, 1}) {
        for (double sps : {4.01, 3.99}) {
            symsync_t* s = symsync_create(4, 2, ted, 0.01, 0.707);
            const cvec x = rc_bpsk(n_sym, sps, 20.3, 7);
            const cvec out = run(s, x);
            EXPECT_NEAR(symsync_get_rate(s), sps, 0.002) << ted << " " << sps;
            EXPECT_NEAR(static_cast<double>(out.size()), n_sym, 30.0);
            // Settled: the on-time samples sit near +-1.
            size_t good = 0;
            for (size_t i = out.size() - 500; i < out.size(); ++i)
                good += std::fabs(std::fabs(out[i].re) - 1.0f) < 0.15f;
            EXPECT_GT(good, 490u) << ted << " " << sps;
            EXPECT_TRUE(symsync_get_locked(s));
            symsync_destroy(s);
        }
    }
}

TEST(SymbolSync, InterpolantsMatchLagrange) {
    // scipy.interpolate.lagrange([-1, 0, 1, 2], [0.3, -1.2, 0.75, 2.5]) at mu.
    const std::pair<double, double> cubic_ref[] = {
        {0.0, -1.2}, {0.1, -1.100025}, {0.37, -0.6863280749999999}, {0.5, -0.428125}, {0.93, 0.5776353250000001}};
    const float h[4] = {0.3f, -1.2f, 0.75f, 2.5f};
    auto on_time = [&](int order, double mu_want, double* mu_got) {
        symsync_t* s = symsync_create(4, order, 0, 0.01, 0.707);
        const uint32_t inc = s->inc; // 2^30
        const uint32_t m = static_cast<uint32_t>(std::llround(mu_want * inc));
        *mu_got = static_cast<double>(m) / inc;
        // Wrap on the fourth sample with new phase (1 - mu) inc.
        s->phase = static_cast<uint32_t>(0u - 3u * inc - m);
        cvec x(4);
        for (int i = 0; i < 4; ++i)
            x[i] = {h[i], -2.0f * h[i]};
        run(s, x);
        EXPECT_EQ(s->primed, 1);
        const ov_cf32 y = s->prev;
        symsync_destroy(s);
        return y;
    };
    for (auto [mu, ref] : cubic_ref) {
        double mu_got;
        const ov_cf32 y = on_time(2, mu, &mu_got);
        EXPECT_NEAR(y.re, ref, 2e-6) << mu;
        EXPECT_NEAR(y.im, -2.0 * ref, 4e-6) << mu;
        const ov_cf32 lin = on_time(0, mu, &mu_got);
        EXPECT_NEAR(lin.re, h[1] + mu_got * (h[2] - h[1]), 1e-6) << mu;
        // The parabolic form passes through h1 and h2 and bends by A (mu - 1) mu.
        const ov_cf32 par = on_time(1, mu, &mu_got);
        const double A = 0.5 * (h[0] + h[3] - h[1] - h[2]);
        EXPECT_NEAR(par.re, h[1] + mu_got * ((h[2] - h[1]) + A * (mu_got - 1.0)), 1e-6) << mu;
    }
}

TEST(SymbolSync, SplitsBlobsAndResetAreBitExact) {
    std::mt19937 g(4);
    cvec x = rc_bpsk(800, 4.003, 3.1, 9);
    ovtest::add_noise(x, 0.2f, g);
    for (int ted : {0, 1}) {
        symsync_t* a = symsync_create(4, 2, ted, 0.02, 0.707);
        const cvec whole = run(a, x);
        const bytes end = state(a);
        symsync_t* b = symsync_create(4, 2, ted, 0.02, 0.707);
        std::uniform_int_distribution<size_t> len(0, 37);
        const cvec pieces = ovtest::outputs_in_blocks(b, symsync_steps, x, [&] { return len(g); }, [](size_t n) { return n; });
        ASSERT_EQ(pieces.size(), whole.size());
        EXPECT_EQ(0, std::memcmp(pieces.data(), whole.data(), whole.size() * sizeof(ov_cf32)));
        EXPECT_EQ(state(b), end);

        symsync_reset(a);
        const size_t cut = 1237;
        cvec o1(cut);
        o1.resize(symsync_steps(a, x.data(), cut, o1.data(), o1.size()));
        const bytes mid = state(a);
        ov_tlm* t = ov_tlm_create(8192);
        symsync_t* f = symsync_create(4, 0, 1 - ted, 0.5, 0.3); // settings come from the blob
        ASSERT_EQ(symsync_set_telemetry(f, t, "f", 1), OV_OK);
        ASSERT_EQ(symsync_set_state(f, mid.data()), OV_OK);
        EXPECT_EQ(f->tlm, t);
        cvec o2(x.size());
        o2.resize(symsync_steps(f, x.data() + cut, x.size() - cut, o2.data(), o2.size()));
        o1.insert(o1.end(), o2.begin(), o2.end());
        ASSERT_EQ(o1.size(), whole.size());
        EXPECT_EQ(0, std::memcmp(o1.data(), whole.data(), whole.size() * sizeof(ov_cf32)));
        EXPECT_EQ(state(f), end);
        EXPECT_EQ(ov_tlm_avail(t), 5 * o2.size());

        // Capacity drops symbols but consumes everything.
        symsync_reset(a);
        cvec few(3);
        EXPECT_EQ(symsync_steps(a, x.data(), x.size(), few.data(), few.size()), 3u);
        EXPECT_EQ(state(a), end);
        symsync_destroy(f);
        ov_tlm_destroy(t);
        symsync_destroy(a);
        symsync_destroy(b);
    }
}

TEST(SymbolSync, HostileBlobsChangeNothing) {
    symsync_t* s = symsync_create(4, 2, 0, 0.02, 0.707);
    const cvec x = rc_bpsk(50, 4.0, 2.0, 1);
    run(s, x);
    const bytes good = state(s);
    EXPECT_EQ(0, std::memcmp(good.data() + 24, std::vector<uint8_t>(16).data(), 16)); // reserved
    auto refused = [&](size_t off, const void* v, size_t n) {
        bytes b = good;
        std::memcpy(b.data() + off, v, n);
        EXPECT_EQ(symsync_set_state(s, b.data()), OV_ERR_INVALID) << off;
        EXPECT_EQ(state(s), good);
    };
    const uint64_t sps1 = 1, sps0 = 0, sps8 = 8, avgs0 = 0;
    const uint32_t wrong_inc = 12345;
    const uint16_t v4 = 4;
    refused(0, "SYNX", 4);
    refused(4, &v4, 2);
    refused(128, &sps1, 8);
    refused(128, &sps0, 8);
    refused(128, &sps8, 8); // the step no longer matches sps
    refused(136, &wrong_inc, 4);
    refused(224, &avgs0, 8);
    bytes consistent = good; // sps 8 with its own step is another synchroniser's valid state
    const uint32_t inc8 = 1u << 29;
    std::memcpy(consistent.data() + 128, &sps8, 8);
    std::memcpy(consistent.data() + 136, &inc8, 4);
    EXPECT_EQ(symsync_set_state(s, consistent.data()), OV_OK);
    EXPECT_EQ(s->sps, 8u);
    // Random byte mutations: accepted (and then safe to run) or refused, never a partial change.
    const cvec xs(x.begin(), x.begin() + 64);
    ovtest::check_mutated_blobs(
        good, [&] { return ovtest::blob_and_image(state(s), s); },
        [&](const uint8_t* b) { return symsync_set_state(s, b); }, [&] { run(s, xs); }, 14);
    symsync_destroy(s);
}

TEST(SymbolSync, RecoversFromNonFiniteSamples) {
    symsync_t* s = symsync_create(4, 2, 0, 0.01, 0.707);
    cvec x = rc_bpsk(3000, 4.0, 1.7, 3);
    x[2001] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    x[4003] = {std::numeric_limits<float>::infinity(), 1.0f};
    x[4004] = {-std::numeric_limits<float>::infinity(), 1.0f};
    const cvec out = run(s, x);
    EXPECT_TRUE(std::isfinite(s->lf.integ));
    EXPECT_TRUE(std::isfinite(s->power));
    EXPECT_TRUE(std::isfinite(s->lock_stat));
    EXPECT_NEAR(symsync_get_rate(s), 4.0, 0.002);
    EXPECT_TRUE(symsync_get_locked(s));
    EXPECT_NEAR(std::fabs(out.back().re), 1.0f, 0.1f);
    symsync_destroy(s);
}

// One sample of any value into a running synchroniser (raised-cosine unit
// QPSK at 4 samples per symbol, Es/N0 20 dB): symbols keep coming at the
// symbol rate, the power average that normalises the error is back near its
// level within 500 symbols (so the loop is not left without gain), and the
// decisions are as good as without it after 2000. Each case starts from the
// blob of a synchroniser run for 2000 symbols.
TEST(SymbolSync, OneWildSampleStopsNothing) {
    const size_t n_sym = 6100, sps = 4;
    std::mt19937 g(5);
    std::vector<double> si(n_sym), sq(n_sym);
    for (size_t k = 0; k < n_sym; ++k) {
        si[k] = (g() & 1) ? M_SQRT1_2 : -M_SQRT1_2;
        sq[k] = (g() & 1) ? M_SQRT1_2 : -M_SQRT1_2;
    }
    std::normal_distribution<float> noise(0.0f, static_cast<float>(std::sqrt(0.01 / 2)));
    cvec x(n_sym * sps);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / sps;
        const long long k0 = static_cast<long long>(t);
        double re = 0.0, im = 0.0;
        for (long long k = k0 - 8; k <= k0 + 9; ++k)
            if (k >= 0 && k < static_cast<long long>(n_sym)) {
                const double p = ovtest::raised_cosine(t - static_cast<double>(k), 0.35);
                re += si[static_cast<size_t>(k)] * p;
                im += sq[static_cast<size_t>(k)] * p;
            }
        x[i] = {static_cast<float>(re) + noise(g), static_cast<float>(im) + noise(g)};
    }
    const size_t warm = 2000 * sps + 1, n = 4000 * sps;
    symsync_t* w = symsync_create(sps, 2, 0, 0.01, 0.707);
    cvec out(warm);
    const size_t n_warm = symsync_steps(w, x.data(), warm, out.data(), out.size());
    const bytes blob = state(w);
    symsync_destroy(w);
    double power_500 = 0.0; // after the first stretch
    auto run_on = [&](const wild::Case* hit) {
        symsync_t* q = symsync_create(sps, 2, 0, 0.01, 0.707);
        EXPECT_EQ(symsync_set_state(q, blob.data()), OV_OK);
        cvec tail(x.begin() + static_cast<long>(warm), x.begin() + static_cast<long>(warm + n));
        if (hit)
            wild::put(tail[0], *hit);
        cvec got, buf(n / 8);
        wild::check_cadence(n, static_cast<double>(sps), [&](size_t at, size_t len) {
            const size_t k = symsync_steps(q, tail.data() + at, len, buf.data(), len);
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(k));
            if (at == 0)
                power_500 = q->power;
            return k;
        });
        symsync_destroy(q);
        return wild::quadrant_errors(got, si, sq, n_warm);
    };
    const size_t clean = run_on(nullptr);
    const double clean_power = power_500;
    EXPECT_LT(clean, 10u);
    for (const wild::Case& c : wild::cases(1.0f)) {
        SCOPED_TRACE(wild::describe(c));
        EXPECT_LE(run_on(&c), clean + 20);
        EXPECT_LT(power_500, 1.5 * clean_power);
    }
}

TEST(SymbolSync, TelemetryBindingRules) {
    symsync_t* s = symsync_create(4, 2, 0, 0.01, 0.707);
    ov_tlm* t = ov_tlm_create(4096);
    EXPECT_EQ(symsync_set_telemetry(s, t, nullptr, 1), OV_OK);
    for (const char* n : {"sync.e", "sync.freq", "sync.rate", "sync.lock", "sync.locked"})
        EXPECT_GE(ov_tlm_probe_id(t, n), 0) << n;
    const uint64_t before = ov_tlm_probe_count(t);
    EXPECT_EQ(symsync_set_telemetry(s, t, std::string(26, 'q').c_str(), 1), OV_ERR_INVALID);
    EXPECT_EQ(ov_tlm_probe_count(t), before);
    EXPECT_EQ(symsync_set_telemetry(s, t, std::string(25, 'q').c_str(), 1), OV_OK);
    EXPECT_EQ(s->probe_ids[4], ov_tlm_probe_id(t, (std::string(25, 'q') + ".locke").c_str()));
    EXPECT_EQ(symsync_set_telemetry(s, nullptr, nullptr, 1), OV_OK);
    EXPECT_EQ(s->tlm, nullptr);
    ov_tlm_destroy(t);
    symsync_destroy(s);
}

namespace {

// The synchroniser's step written out plainly from its description: history shift, NCO with
// its half-cycle crossing (the mid-symbol interpolant) and wrap (the on-time one, the first
// only priming), the power average (a symbol counting at most 1000 times the average), the
// normalised error with the timing loops' bounds (an error beyond 16 bounded and kept out of
// the integrator, the integrator and the step factor within [2/3, 2]), the step, the smoothed
// rate, then the lock signal summed over exactly `avgs` symbols and one look per block.
struct SyncModel {
    uint64_t sps;
    int order, ted;
    uint32_t phase = 0, inc, nominal;
    ov_cf32 h[4] = {}, prev = {0.0f, 0.0f}, mid = {0.0f, 0.0f};
    bool primed = false, power_capped = false;
    double kp, ki, integ = 0.0, power = 1.0, timing_error = 0.0, rate, lock_sum = 0.0, lock_stat = 0.0;
    uint64_t lock_count = 0, avgs;
    lockdet_t ld{};

    SyncModel(uint64_t sps_, int order_, int ted_, double bn, double zeta, uint64_t avgs_, uint32_t n_up,
              uint32_t n_down, double thr)
        : sps(sps_), order(order_), ted(ted_), inc(static_cast<uint32_t>((uint64_t{1} << 32) / sps_)), nominal(inc),
          rate(static_cast<double>(sps_)), avgs(avgs_) {
        loop_filter_t lf{};
        loop_filter_init(&lf, bn, zeta, 1.0);
        kp = lf.kp;
        ki = lf.ki;
        lockdet_init(&ld, thr, thr, n_up, n_down);
    }
    float interp1(float h0, float h1, float h2, float h3, float mu) const {
        if (order == 0)
            return h1 + mu * (h2 - h1);
        if (order == 1)
            return h1 + mu * ((h2 - h1) + 0.5f * (h0 + h3 - h1 - h2) * (mu - 1.0f));
        const float D = h3 - 3.0f * h2 + 3.0f * h1 - h0, G = 0.5f * (h0 + h2) - h1;
        const float F = (-2.0f * h0 - 3.0f * h1 + 6.0f * h2 - h3) / 6.0f;
        return h1 + mu * (F + mu * (G + mu * D / 6.0f));
    }
    ov_cf32 at(double mu_d) const {
        const float mu = static_cast<float>(mu_d);
        return {interp1(h[0].re, h[1].re, h[2].re, h[3].re, mu), interp1(h[0].im, h[1].im, h[2].im, h[3].im, mu)};
    }
    static double d(float v) { return v >= 0.0f ? 1.0 : -1.0; }
    static double clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

    bool push(ov_cf32 x, ov_cf32* out) {
        h[0] = h[1];
        h[1] = h[2];
        h[2] = h[3];
        h[3] = x;
        const uint32_t old = phase, now = old + inc;
        phase = now;
        if (now >= old) {
            if (!(old >> 31) && (now >> 31))
                mid = at(1.0 - static_cast<double>(now - 0x80000000u) / static_cast<double>(inc));
            return false;
        }
        const ov_cf32 y = at(1.0 - static_cast<double>(now) / static_cast<double>(inc));
        if (!primed) {
            primed = true;
            prev = y;
            return false;
        }
        const double py = static_cast<double>(y.re * y.re + y.im * y.im);
        const double cap = 1000.0 * (power + 1e-6);
        power_capped = py > cap;
        power += 0.01 * ((py > cap ? cap : py) - power);
        const double r = ted == 1 ? mid.re * (d(y.re) - d(prev.re)) + mid.im * (d(y.im) - d(prev.im))
                                  : static_cast<double>((y.re - prev.re) * mid.re + (y.im - prev.im) * mid.im);
        const double e = r / (power + 1e-6), eb = clamp(e, -16.0, 16.0);
        if (eb == e)
            integ = clamp(integ + ki * e, -1.0 / 3.0, 1.0);
        timing_error = eb;
        const double factor = clamp(1.0 + kp * eb + integ, 2.0 / 3.0, 2.0);
        const double step = std::trunc(static_cast<double>(nominal) * factor);
        inc = step < 4294967296.0 ? static_cast<uint32_t>(step) : 0xFFFFFFFFu;
        const double s = static_cast<double>(sps);
        rate += 0.02 * (clamp(s / factor, 0.5 * s, 1.5 * s) - rate);
        const double pm = static_cast<double>(mid.re * mid.re + mid.im * mid.im);
        lock_sum += 2.0 * (py - pm) / (py + pm + 1e-12);
        if (++lock_count >= avgs) {
            lock_stat = lock_sum / static_cast<double>(avgs);
            lockdet_step(&ld, lock_stat);
            lock_sum = 0.0;
            lock_count = 0;
        }
        prev = y;
        *out = y;
        return true;
    }
};

// Raised-cosine BPSK with a clock offset and a little noise, then noise alone.
cvec lock_then_noise(size_t syms, size_t noise, uint32_t seed) {
    cvec x = rc_bpsk(syms, 4.01, 2.3, seed);
    const cvec n = ovtest::random_cf32(x.size(), seed + 1);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = {x[i].re + 0.1f * n[i].re, 0.1f * n[i].im};
    ovtest::append_noise(x, noise, 0.7f, seed + 2);
    return x;
}

// Per input that produced a symbol: the symbol and the readings after it.
bytes sync_record(symsync_t* s, const cvec& x, size_t from, size_t to) {
    bytes rec;
    for (size_t i = from; i < to; ++i) {
        ov_cf32 y;
        if (!symsync_steps(s, &x[i], 1, &y, 1))
            continue;
        const double v[] = {symsync_get_timing_error(s), symsync_get_rate(s), symsync_get_lock_stat(s), s->power};
        const int locked = symsync_get_locked(s);
        ovtest::put_bytes(rec, &y);
        ovtest::put_bytes(rec, v, 4);
        ovtest::put_bytes(rec, &locked);
    }
    return rec;
}

symsync_t* short_blocks(int order, int ted) {
    symsync_t* s = symsync_create(4, order, ted, 0.02, 0.707);
    symsync_configure_lock_raw(s, 16, 2, 3, 0.310985, 0.310985);
    return s;
}

} // namespace

// Sample by sample against the plain model, every interpolation order and both detectors,
// through acquisition, lock and the drop on noise.
TEST(SymbolSync, SamplesFollowThePlainModel) {
    cvec x = lock_then_noise(600, 4 * 200, 61);
    // Impulses the loop's bounds take: a symbol's power above 1000 times the average, errors
    // beyond 16, the step factor at its limits.
    x[901] = {300.0f, 0.0f};
    x[1302] = {-1e4f, 50.0f};
    x[1303] = {1e4f, 0.0f};
    for (int ted : {0, 1})
        for (int order : {0, 1, 2}) {
            SCOPED_TRACE(::testing::Message() << "ted " << ted << " order " << order);
            auto s = ovtest::own(short_blocks(order, ted), symsync_destroy);
            SyncModel mo(4, order, ted, 0.02, 0.707, 16, 2, 3, 0.310985);
            bool locked = false, dropped = false, capped = false, bounded = false;
            for (size_t i = 0; i < x.size(); ++i) {
                if (i == 1001) {
                    // configuring the detector part way through a block of the statistic
                    // starts the next block afresh
                    ASSERT_NE(mo.lock_count, 0u);
                    symsync_configure_lock_raw(s.get(), 16, 2, 3, 0.310985, 0.310985);
                    mo.lock_sum = 0.0;
                    mo.lock_count = 0;
                    lockdet_configure(&mo.ld, 0.310985, 0.310985, 2, 3);
                }
                ov_cf32 got, want;
                const bool g = symsync_steps(s.get(), &x[i], 1, &got, 1) == 1, w = mo.push(x[i], &want);
                ASSERT_EQ(g, w) << i;
                if (g) {
                    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << i;
                }
                ASSERT_EQ(s->phase, mo.phase) << i;
                ASSERT_EQ(s->inc, mo.inc) << i;
                ASSERT_EQ(std::memcmp(&s->mid, &mo.mid, sizeof mo.mid), 0) << i;
                ASSERT_EQ(s->power, mo.power) << i;
                ASSERT_EQ(s->timing_error, mo.timing_error) << i;
                ASSERT_EQ(s->lf.integ, mo.integ) << i;
                ASSERT_EQ(s->rate, mo.rate) << i;
                ASSERT_EQ(s->lock_count, mo.lock_count) << i;
                ASSERT_EQ(s->lock_stat, mo.lock_stat) << i;
                ASSERT_EQ(s->ld.cnt, mo.ld.cnt) << i;
                ASSERT_EQ(s->ld.locked, mo.ld.locked) << i;
                locked |= mo.ld.locked != 0;
                dropped |= locked && !mo.ld.locked;
                capped |= mo.power_capped;
                bounded |= std::fabs(mo.timing_error) == 16.0;
            }
            EXPECT_TRUE(locked && dropped);
            EXPECT_TRUE(capped && bounded);
        }
}

// Blobs saved a few symbols before the lock, on it and part way through the drop's run of
// misses restore into a fresh synchroniser that finishes the run exactly; reset runs like a
// fresh one from a warm-up that leaves it locked and part way into a drop.
TEST(SymbolSync, RestoresAroundLockAndDropAndResetsLikeFresh) {
    const cvec x = lock_then_noise(600, 4 * 200, 62);
    auto make = [] { return ovtest::own(short_blocks(2, 0), symsync_destroy); };
    auto probe = make();
    ovtest::LockChanges ch;
    for (size_t i = 0; i < x.size(); ++i) {
        ov_cf32 y;
        symsync_steps(probe.get(), &x[i], 1, &y, 1);
        ch.see(i + 1, symsync_get_locked(probe.get()), probe->ld.cnt);
    }
    ASSERT_TRUE(ch.all());
    const std::vector<size_t> cuts = ch.cuts({0, 3, 4 * 3, 4 * 16 + 1});
    ovtest::check_restore_at_cuts(
        make, [&](symsync_t* s, size_t from, size_t to) { return sync_record(s, x, from, to); }, state,
        symsync_set_state, x.size(), cuts);

    // Five symbols past the first counted miss: the lock statistic's block is part way
    // through its sum as well (a miss is counted as a block closes, with the sum emptied).
    const cvec warm(x.begin(), x.begin() + static_cast<long>(ch.missing) + 4 * 5);
    ovtest::check_reset_like_fresh(
        make,
        [&](symsync_t* s) {
            run(s, warm);
            ASSERT_TRUE(s->lock_count != 0 && s->ld.cnt != 0);
        },
        symsync_reset,
        [&](symsync_t* s) {
            bytes rec = state(s);
            const bytes r = sync_record(s, x, 0, x.size());
            rec.insert(rec.end(), r.begin(), r.end());
            return rec;
        });
}
