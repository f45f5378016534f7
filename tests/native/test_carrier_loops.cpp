// The decision-directed M-PSK and the non-data-aided carrier loops: their
// discriminators on constant phasors, frequency tracking, lock timing, split
// invariance, image blobs checked against the loop's own configuration, and
// recovery from non-finite samples.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "carrier/carrier_mpsk_core.h"
#include "carrier/carrier_nda_core.h"
#include "ov/ov_status.h"
#include "ov_tlm/ov_tlm_core.h"
#include "test_util.h"

namespace {

using ovtest::cvec;
using ovtest::psk_rotation;

// M-PSK symbols held `sps` samples each, rotating at `freq` cycles per sample,
// with complex noise of standard deviation sigma per component.
cvec mpsk(int m, size_t n_sym, uint64_t sps, double freq, double sigma, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> nd;
    cvec x(n_sym * sps);
    double ph = 0.4;
    for (size_t s = 0; s < n_sym; ++s) {
        const double a = ovtest::psk_angle(static_cast<int>(g() % static_cast<unsigned>(m)), m);
        for (uint64_t k = 0; k < sps; ++k) {
            x[s * sps + k] = {static_cast<float>(std::cos(a + ph) + sigma * nd(g)),
                              static_cast<float>(std::sin(a + ph) + sigma * nd(g))};
            ph += 2 * M_PI * freq;
        }
    }
    return x;
}

double wrap(double d) { return std::remainder(d, 2 * M_PI); }

} // namespace

TEST(CarrierMpsk, DiscriminatorOnConstantPhasors) {
    for (int m : {3, 5, 16, 0})
        EXPECT_EQ(carrier_mpsk_create(8, m, 0.05, 0.707, 0.0, 0.0), nullptr) << m;
    std::mt19937 g(1);
    std::uniform_real_distribution<double> ud(-M_PI, M_PI);
    for (int m : {2, 4, 8}) {
        for (int t = 0; t < 50; ++t) {
            const double th = ud(g);
            carrier_mpsk_t* c = carrier_mpsk_create(8, m, 0.05, 0.707, 0.0, 0.0);
            const cvec x(8, ov_cf32{static_cast<float>(std::cos(th)), static_cast<float>(std::sin(th))});
            ov_cf32 out;
            ASSERT_EQ(carrier_mpsk_steps(c, x.data(), 8, &out, 1), 1u);
            // Nearest decision a: sin(theta - a) with |theta - a| <= pi/m.
            const double sector = 2 * M_PI / m;
            const double d = wrap(th - psk_rotation(m) - sector * std::round((th - psk_rotation(m)) / sector));
            EXPECT_NEAR(carrier_mpsk_get_last_error(c), std::sin(d), 2e-5) << m << " " << th;
            carrier_mpsk_destroy(c);
        }
    }
    carrier_mpsk_t* c = carrier_mpsk_create(4, 4, 0.05, 0.707, 0.0, 0.0);
    const cvec x(4, ov_cf32{1.0f, 0.0f}); // on a boundary: u = -0.5 goes to k 3
    ov_cf32 out;
    carrier_mpsk_steps(c, x.data(), 4, &out, 1);
    EXPECT_NEAR(carrier_mpsk_get_last_error(c), 0.70711, 1e-5);
    carrier_mpsk_destroy(c);
    carrier_mpsk_t* z = carrier_mpsk_create(0, 2, 0.05, 0.707, 0.0, 0.0); // tsamps 0 as 1
    cvec o(5);
    EXPECT_EQ(carrier_mpsk_steps(z, x.data(), 4, o.data(), 5), 4u);
    carrier_mpsk_destroy(z);
}

TEST(CarrierMpsk, TracksAFrequencyOffsetAndAnySplitIsExact) {
    for (int m : {2, 4, 8}) {
        const double off = 8e-4;
        const cvec x = mpsk(m, 8000, 8, off, 0.05, 3);
        carrier_mpsk_t* a = carrier_mpsk_create(8, m, 0.02, 0.707, 0.0, 0.005);
        carrier_mpsk_t* b = carrier_mpsk_create(8, m, 0.02, 0.707, 0.0, 0.005);
        cvec whole(9000);
        const size_t nw = carrier_mpsk_steps(a, x.data(), x.size(), whole.data(), whole.size());
        EXPECT_NEAR(carrier_mpsk_get_norm_freq(a), off, 2e-5) << m;
        EXPECT_GT(carrier_mpsk_get_lock_metric(a), 0.9) << m;
        std::mt19937 g(m);
        const cvec parts = ovtest::outputs_in_blocks(b, carrier_mpsk_steps, x, [&] { return g() % 50; },
                                                     [](size_t n) { return n / 8 + 2; });
        ASSERT_EQ(parts.size(), nw);
        EXPECT_EQ(std::memcmp(parts.data(), whole.data(), nw * sizeof(ov_cf32)), 0);
        carrier_mpsk_destroy(a);
        carrier_mpsk_destroy(b);
    }
}

TEST(CarrierMpsk, ImageBlobAndNonFiniteSamples) {
    const cvec x = mpsk(4, 400, 8, 5e-4, 0.05, 9);
    carrier_mpsk_t* a = carrier_mpsk_create(8, 4, 0.02, 0.707, 0.0, 0.005);
    cvec y(400);
    carrier_mpsk_steps(a, x.data(), 1000 + 3, y.data(), y.size());
    std::vector<uint8_t> blob(carrier_mpsk_state_bytes(a));
    ASSERT_EQ(blob.size(), 192u);
    carrier_mpsk_get_state(a, blob.data());
    int32_t m;
    std::memcpy(&m, blob.data() + 128, 4);
    EXPECT_EQ(m, 4);
    carrier_mpsk_t* b = carrier_mpsk_create(8, 4, 0.3, 1.0, 0.1, 0.0); // other gains: the image brings them
    ASSERT_EQ(carrier_mpsk_set_state(b, blob.data()), OV_OK);
    EXPECT_EQ(b->lf.kp, a->lf.kp);
    cvec ya(400), yb(400);
    const size_t na = carrier_mpsk_steps(a, x.data() + 1003, x.size() - 1003, ya.data(), ya.size());
    const size_t nb = carrier_mpsk_steps(b, x.data() + 1003, x.size() - 1003, yb.data(), yb.size());
    ASSERT_EQ(na, nb);
    EXPECT_EQ(std::memcmp(ya.data(), yb.data(), na * sizeof(ov_cf32)), 0);
    // Another order or dump length: refused, unchanged.
    carrier_mpsk_t* other_m = carrier_mpsk_create(8, 8, 0.02, 0.707, 0.0, 0.0);
    carrier_mpsk_t* other_t = carrier_mpsk_create(16, 4, 0.02, 0.707, 0.0, 0.0);
    const carrier_mpsk_t km = *other_m, kt = *other_t;
    EXPECT_EQ(carrier_mpsk_set_state(other_m, blob.data()), OV_ERR_INVALID);
    EXPECT_EQ(carrier_mpsk_set_state(other_t, blob.data()), OV_ERR_INVALID);
    EXPECT_EQ(std::memcmp(other_m, &km, sizeof km), 0);
    EXPECT_EQ(std::memcmp(other_t, &kt, sizeof kt), 0);
    blob[9] = 1; // size
    EXPECT_EQ(carrier_mpsk_set_state(b, blob.data()), OV_ERR_INVALID);

    // A block of NaN and infinities, then the loop tracks again.
    cvec bad = mpsk(4, 3000, 8, 5e-4, 0.05, 10);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (size_t i = 8000; i < 8100; ++i)
        bad[i] = (i % 2) ? ov_cf32{nan, nan} : ov_cf32{inf, -inf};
    carrier_mpsk_t* r = carrier_mpsk_create(8, 4, 0.02, 0.707, 0.0, 0.005);
    cvec out(3000);
    carrier_mpsk_steps(r, bad.data(), bad.size(), out.data(), out.size());
    EXPECT_TRUE(std::isfinite(r->lf.integ));
    EXPECT_NEAR(carrier_mpsk_get_norm_freq(r), 5e-4, 5e-5);
    EXPECT_GT(carrier_mpsk_get_lock_metric(r), 0.9);
    EXPECT_TRUE(std::isfinite(out.back().re));
    for (auto* p : {a, b, other_m, other_t, r})
        carrier_mpsk_destroy(p);
}

TEST(CarrierNda, CreationAndDiscriminator) {
    EXPECT_EQ(carrier_nda_create(8, 3, 4, 0.01, 0.707, 0.0), nullptr);   // n does not divide sps
    EXPECT_EQ(carrier_nda_create(128, 1, 4, 0.01, 0.707, 0.0), nullptr); // arm longer than 64
    EXPECT_EQ(carrier_nda_create(8, 1, 3, 0.01, 0.707, 0.0), nullptr);
    EXPECT_EQ(carrier_nda_create(0, 1, 4, 0.01, 0.707, 0.0), nullptr);
    EXPECT_EQ(carrier_nda_create(8, 0, 4, 0.01, 0.707, 0.0), nullptr);
    carrier_nda_t* big = carrier_nda_create(64, 1, 4, 0.01, 0.707, 0.0);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->arm_len, 64u);
    carrier_nda_destroy(big);

    // bn 0: the oscillator never moves, so a constant phasor at theta gives
    // (2/M) sin(M theta) and the lock average tends to cos(M theta).
    std::mt19937 g(2);
    std::uniform_real_distribution<double> ud(-M_PI, M_PI);
    for (int m : {2, 4, 8})
        for (int t = 0; t < 10; ++t) {
            const double th = ud(g);
            carrier_nda_t* c = carrier_nda_create(4, 1, m, 0.0, 0.707, 0.0);
            const cvec x(400, ov_cf32{static_cast<float>(std::cos(th)), static_cast<float>(std::sin(th))});
            cvec out(400);
            EXPECT_EQ(carrier_nda_steps(c, x.data(), x.size(), out.data(), out.size()), 400u);
            EXPECT_NEAR(carrier_nda_get_last_error(c), 2.0 / m * std::sin(m * th), 1e-5) << m << " " << th;
            EXPECT_NEAR(carrier_nda_get_lock(c), std::cos(m * th), 1e-5) << m << " " << th;
            carrier_nda_destroy(c);
        }
}

TEST(CarrierNda, LockTimingTrackingAndZeroInput) {
    // An unmodulated carrier at the seed: the average passes 0.5 at sample 14
    // (1 - 0.95^14), then 64 looks above it declare the lock.
    carrier_nda_t* c = carrier_nda_create(8, 1, 4, 0.01, 0.707, 0.002);
    const cvec x = mpsk(4, 60, 8, 0.002, 0.0, 1);
    cvec carrier(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        carrier[i] = {static_cast<float>(std::cos(2 * M_PI * 0.002 * i)),
                      static_cast<float>(std::sin(2 * M_PI * 0.002 * i))};
    int first = -1;
    for (size_t i = 0; i < carrier.size() && first < 0; ++i) {
        ov_cf32 o;
        carrier_nda_steps(c, &carrier[i], 1, &o, 1);
        if (carrier_nda_get_locked(c))
            first = static_cast<int>(i);
    }
    EXPECT_EQ(first, 13 + 63);
    carrier_nda_destroy(c);

    // QPSK at 8 samples per symbol with a frequency offset: tracked into norm_freq.
    const cvec q = mpsk(4, 6000, 8, 1e-3, 0.1, 4);
    carrier_nda_t* t = carrier_nda_create(8, 1, 4, 0.002, 0.707, 0.0);
    cvec out(q.size());
    ASSERT_EQ(carrier_nda_steps(t, q.data(), q.size(), out.data(), out.size()), q.size());
    EXPECT_NEAR(carrier_nda_get_norm_freq(t), 1e-3, 2e-5);
    EXPECT_GT(carrier_nda_get_lock(t), 0.5);
    carrier_nda_destroy(t);

    carrier_nda_t* z = carrier_nda_create(8, 2, 4, 0.01, 0.707, 0.0);
    const cvec zeros(100, ov_cf32{0.0f, 0.0f}), warm = mpsk(4, 10, 8, 0.0, 0.0, 1);
    cvec o(100);
    carrier_nda_steps(z, warm.data(), warm.size(), o.data(), o.size());
    const double lock0 = carrier_nda_get_lock(z);
    carrier_nda_steps(z, zeros.data(), zeros.size(), o.data(), o.size());
    EXPECT_EQ(carrier_nda_get_last_error(z), 0.0);
    EXPECT_LT(carrier_nda_get_lock(z), lock0 * 0.01);
    for (const auto& v : o)
        EXPECT_EQ(v.re, 0.0f);
    carrier_nda_destroy(z);
}

TEST(CarrierNda, ImageBlobChecksAndTelemetry) {
    ov_tlm* tlm = ov_tlm_create(1 << 16);
    const cvec q = mpsk(8, 500, 8, 5e-4, 0.05, 6);
    carrier_nda_t* a = carrier_nda_create(8, 2, 8, 0.002, 0.707, 0.0);
    ASSERT_EQ(carrier_nda_set_telemetry(a, tlm, "nda", 1), OV_OK);
    cvec y(q.size());
    carrier_nda_steps(a, q.data(), 1501, y.data(), y.size());
    EXPECT_EQ(ov_tlm_emitted(tlm, ov_tlm_probe_id(tlm, "nda.freq")), 1501u);
    std::vector<uint8_t> blob(carrier_nda_state_bytes(a));
    ASSERT_EQ(blob.size(), 768u);
    carrier_nda_get_state(a, blob.data());
    // Where the binding's zeros were: the last de-rotated sample and the turn average.
    EXPECT_EQ(std::memcmp(blob.data() + 744, &a->prev_z, 8), 0);
    EXPECT_EQ(std::memcmp(blob.data() + 752, a->turn, 8), 0);
    EXPECT_GT(a->turn[0], 0.0f);
    for (size_t i = 760; i < 768; ++i)
        ASSERT_EQ(blob[i], 0) << i;
    carrier_nda_t* b = carrier_nda_create(8, 2, 8, 0.5, 1.0, 0.1);
    ASSERT_EQ(carrier_nda_set_state(b, blob.data()), OV_OK);
    cvec ya(q.size()), yb(q.size());
    const size_t na = carrier_nda_steps(a, q.data() + 1501, q.size() - 1501, ya.data(), ya.size());
    const size_t nb = carrier_nda_steps(b, q.data() + 1501, q.size() - 1501, yb.data(), yb.size());
    ASSERT_EQ(na, nb);
    EXPECT_EQ(std::memcmp(ya.data(), yb.data(), na * sizeof(ov_cf32)), 0);
    EXPECT_EQ(a->tlm, tlm);
    EXPECT_EQ(b->tlm, nullptr);

    // Hostile images: the arm index at or past its length (a write past the ring
    // as written), another arm length, order or dump count. Refused, unchanged.
    const carrier_nda_t keep = *b;
    auto put64 = [](std::vector<uint8_t>& v, size_t at, uint64_t x) { std::memcpy(v.data() + at, &x, 8); };
    auto put32 = [](std::vector<uint8_t>& v, size_t at, int32_t x) { std::memcpy(v.data() + at, &x, 4); };
    std::vector<std::vector<uint8_t>> bad(8, blob);
    put64(bad[0], 136, 4);      // arm index = arm length
    put64(bad[1], 136, 1000);   // far past the ring
    put64(bad[2], 128, 8);      // arm length 8 in a loop whose arm is 4
    put32(bad[3], 88, 4);       // m
    put32(bad[4], 92, 1);       // n
    put64(bad[5], 80, 16);      // sps
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(bad[6].data() + 748, &nanf, 4); // the last sample
    std::memcpy(bad[7].data() + 752, &nanf, 4); // the turn average
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(carrier_nda_set_state(b, bad[i].data()), OV_ERR_INVALID) << i;
        EXPECT_EQ(std::memcmp(b, &keep, sizeof keep), 0) << i;
    }
    // Zeros there, as written before the turn average existed, restore: an empty average.
    std::vector<uint8_t> older = blob;
    std::memset(older.data() + 744, 0, 16);
    ASSERT_EQ(carrier_nda_set_state(b, older.data()), OV_OK);
    EXPECT_EQ(b->turn[0], 0.0f);
    EXPECT_EQ(carrier_nda_get_locked(b), carrier_nda_get_locked(a));
    carrier_nda_destroy(b);
    carrier_nda_destroy(a);
    ov_tlm_destroy(tlm);
}

// The M-th power cannot tell the carrier from one k/M cycle per sample away: started there the
// loop holds still with the lock average as high as on the carrier (the detector's rule alone
// declares) while the output samples turn 2 pi k/M from one to the next. The flag must never
// read locked there; on the carrier it does.
TEST(CarrierNda, NeverReadsLockedOnAFalseFrequency) {
    struct Case {
        int m;
        double freq, noise; // cycles per sample; noise sigma per component
        bool on_carrier;
    };
    const Case cases[] = {{2, 0.5, 0.0, false},   {4, 0.25, 0.0, false},  {4, 0.25, 0.02, false},
                          {8, 0.125, 0.0, false}, {8, 0.125, 0.02, false}, {4, -0.25, 0.0, false},
                          {4, 1e-3, 0.02, true},  {8, 1e-3, 0.0, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "m " << k.m << " at " << k.freq << " cycles per sample");
        const cvec x = mpsk(k.m, 1500, 8, k.freq, k.noise, 12);
        auto c = ovtest::own(carrier_nda_create(8, 4, k.m, 0.01, 0.707, 0.0), carrier_nda_destroy);
        lockdet_t rule{};
        lockdet_init(&rule, 0.5, 0.4, 64, 32);
        int rule_alone = 0, ever = 0;
        for (const ov_cf32& v : x) {
            ov_cf32 z;
            carrier_nda_steps(c.get(), &v, 1, &z, 1);
            rule_alone |= lockdet_step(&rule, carrier_nda_get_lock(c.get()));
            ever |= carrier_nda_get_locked(c.get());
        }
        EXPECT_EQ(rule_alone, 1);
        if (k.on_carrier) {
            EXPECT_NEAR(carrier_nda_get_norm_freq(c.get()), k.freq, 1e-4);
            EXPECT_TRUE(carrier_nda_get_locked(c.get()));
        } else {
            EXPECT_EQ(ever, 0);
        }
    }
}

TEST(CarrierNda, RelocksAfterNonFiniteSamples) {
    cvec q = mpsk(4, 8000, 8, 1e-3, 0.05, 8);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (size_t i = 30000; i < 30300; ++i)
        q[i] = (i % 3) ? ov_cf32{nan, 1.0f} : ov_cf32{inf, inf};
    carrier_nda_t* c = carrier_nda_create(8, 1, 4, 0.002, 0.707, 0.0);
    cvec out(q.size());
    carrier_nda_steps(c, q.data(), q.size(), out.data(), out.size());
    EXPECT_TRUE(std::isfinite(c->arm.sum.re) && std::isfinite(c->lf.integ) && std::isfinite(c->lock));
    EXPECT_NEAR(carrier_nda_get_norm_freq(c), 1e-3, 2e-5);
    EXPECT_TRUE(carrier_nda_get_locked(c));
    EXPECT_TRUE(std::isfinite(out.back().re));
    carrier_nda_destroy(c);
}

TEST(CarrierLoops, MutatedBlobsChangeNothing) {
    const cvec x = mpsk(4, 200, 8, 5e-4, 0.1, 17);
    cvec out(x.size());
    carrier_mpsk_t* a = carrier_mpsk_create(8, 4, 0.02, 0.707, 0.0, 0.005);
    carrier_mpsk_steps(a, x.data(), x.size() - 3, out.data(), out.size());
    auto state_a = [&] { return ovtest::state_of(a, carrier_mpsk_state_bytes, carrier_mpsk_get_state); };
    ovtest::check_mutated_blobs(
        state_a(), [&] { return ovtest::blob_and_image(state_a(), a); },
        [&](const uint8_t* b) { return carrier_mpsk_set_state(a, b); },
        [&] { carrier_mpsk_steps(a, x.data(), 64, out.data(), out.size()); }, 17);
    carrier_mpsk_destroy(a);

    ov_tlm* tlm = ov_tlm_create(1 << 12);
    carrier_nda_t* n = carrier_nda_create(8, 2, 4, 0.002, 0.707, 0.0);
    ASSERT_EQ(carrier_nda_set_telemetry(n, tlm, nullptr, 1), OV_OK);
    carrier_nda_steps(n, x.data(), x.size() - 3, out.data(), out.size());
    auto state_n = [&] { return ovtest::state_of(n, carrier_nda_state_bytes, carrier_nda_get_state); };
    ovtest::check_mutated_blobs(
        state_n(), [&] { return ovtest::blob_and_image(state_n(), n); },
        [&](const uint8_t* b) { return carrier_nda_set_state(n, b); },
        [&] { carrier_nda_steps(n, x.data(), 64, out.data(), out.size()); }, 18);
    carrier_nda_destroy(n);
    ov_tlm_destroy(tlm);
}

namespace {

// The decision-directed dump written out plainly: nearest decision (halves away from zero,
// modulo m), de-rotated prompt, error, FLL term on the previous de-rotated prompt, integrator,
// oscillator frequency and phase step, then the lock metric.
struct MpskModel {
    ovtest::IanddModel fe;
    int m;
    double kp, ki, integ, fll_gain;
    ov_cf32 prev{0.0f, 0.0f};
    double prev_mag = 0.0;
    bool have_prev = false;
    double lock_metric = 0.0, last_error = 0.0, freq;

    MpskModel(uint64_t tsamps, int m_, double bn, double zeta, double f0, double bn_fll)
        : m(m_), fll_gain(4.0 * bn_fll), freq(f0) {
        loop_filter_t lf{};
        loop_filter_init(&lf, bn, zeta, 1.0);
        kp = lf.kp;
        ki = lf.ki;
        fe.tsamps = tsamps;
        fe.inc = lo_freq_to_inc(f0);
        integ = 2 * M_PI * f0 * static_cast<double>(tsamps);
    }

    bool push(ov_cf32 x, ov_cf32* out) {
        ov_cf32 P;
        if (!fe.push(x, &P))
            return false;
        const double off = psk_rotation(m);
        const double u = m * (std::atan2(P.im, P.re) - off) / (2 * M_PI);
        const int64_t r = static_cast<int64_t>(u + (u < 0 ? -0.49999999999999994 : 0.49999999999999994));
        const int k = static_cast<int>(r & (m - 1));
        const double a = 2 * M_PI * k / m + off;
        const float ca = static_cast<float>(std::cos(a)), sa = static_cast<float>(std::sin(a));
        const ov_cf32 W = {P.re * ca + P.im * sa, P.im * ca - P.re * sa};
        const double mag = static_cast<double>(std::sqrt(P.re * P.re + P.im * P.im)) + static_cast<double>(1e-12f);
        const double e = W.im / mag;
        last_error = e;
        double u1 = integ;
        if (fll_gain > 0.0 && have_prev)
            u1 += fll_gain * (static_cast<double>(W.im) * prev.re - static_cast<double>(prev.im) * W.re) /
                  (prev_mag * mag);
        prev = W;
        have_prev = true;
        prev_mag = mag;
        integ = ki * e + u1;
        freq = integ / static_cast<double>(fe.tsamps) / (2 * M_PI);
        fe.steer(freq, kp * e / (2 * M_PI));
        lock_metric += 0.1 * (W.re / mag - lock_metric);
        const float ts = static_cast<float>(fe.tsamps);
        *out = {P.re / ts, P.im / ts};
        return true;
    }
};

// The per-sample loop written out plainly: oscillator sample, then the phase step with the
// previous sample's control; the arm's running sum (subtract the oldest, add the newest); the
// M-th power lock component and error; the lock average and one detector look; then the
// integrator and the next control.
struct NdaModel {
    uint32_t phase = 0, inc;
    double ctrl = 0.0;
    ov_cf32 ring[64] = {};
    uint64_t idx = 0, len;
    float sum_re = 0.0f, sum_im = 0.0f, scale;
    int m;
    double kp, ki, integ = 0.0, lock = 0.0, last_error = 0.0;
    ov_cf32 prev{0.0f, 0.0f};
    float turn_re = 0.0f, turn_im = 0.0f; // average of z conj(previous z), 1/256 per sample
    lockdet_t ld{};

    NdaModel(uint64_t sps, int n, int m_, double bn, double zeta, double f0)
        : inc(lo_freq_to_inc(f0)), len(sps / static_cast<uint64_t>(n)), m(m_) {
        scale = static_cast<float>(1.0 / static_cast<double>(len));
        loop_filter_t lf{};
        loop_filter_init(&lf, bn, zeta, 1.0);
        kp = lf.kp * (1.0 / (2 * M_PI));
        ki = lf.ki * (1.0 / (2 * M_PI));
        lockdet_init(&ld, 0.5, 0.4, 64, 32);
    }

    ov_cf32 push(ov_cf32 x) {
        const uint32_t k = phase >> 16;
        const float sn = lo_sin_lut[k], cs = lo_sin_lut[(k + 0x4000u) & 0xFFFFu];
        phase += inc + lo_freq_to_inc(ctrl);
        const ov_cf32 z = {x.re * cs + x.im * sn, x.im * cs - x.re * sn};
        sum_re -= ring[idx].re;
        sum_im -= ring[idx].im;
        sum_re += z.re;
        sum_im += z.im;
        ring[idx] = z;
        idx = idx + 1 == len ? 0 : idx + 1;
        const ov_cf32 y = {sum_re * scale, sum_im * scale};
        turn_re += (z.re * prev.re + z.im * prev.im - turn_re) / 256.0f;
        turn_im += (z.im * prev.re - z.re * prev.im - turn_im) / 256.0f;
        prev = z;
        // Turned past pi/M (halfway to a false lock 1/M cycle per sample off): every look a miss.
        const bool turned = std::atan2(std::fabs(turn_im), turn_re) > M_PI / m;
        double lc = 0.0, e = 0.0;
        const float p = y.re * y.re + y.im * y.im;
        if (static_cast<double>(p) > 1e-12) {
            double c = (static_cast<double>(y.re) * y.re - static_cast<double>(y.im) * y.im) / p;
            double s = 2.0 * y.re * static_cast<double>(y.im) / p;
            for (int order = 2; order < m; order *= 2) { // c4, s4 = c2^2 - s2^2, c2 s2; c8, s8 = c4^2 - 4 s4^2, c4 s4
                const double c_next = order == 2 ? c * c - s * s : c * c - 4.0 * s * s;
                s = c * s;
                c = c_next;
            }
            lc = c;
            e = s;
        }
        lock += 0.05 * (lc - lock);
        lockdet_step(&ld, turned ? -INFINITY : lock);
        integ += ki * e;
        last_error = e;
        ctrl = kp * e + integ;
        return z;
    }
};

// Signal with a carrier offset, then noise alone: acquisition, lock, drop.
cvec lock_then_drop(int m, uint64_t sps, size_t locked_syms, size_t noise_syms, uint32_t seed) {
    cvec x = mpsk(m, locked_syms, sps, 1.2e-3, 0.15, seed);
    ovtest::append_noise(x, noise_syms * sps, 1.0f, seed + 1);
    return x;
}

// Per dump: the prompt and the readings after it.
std::vector<uint8_t> mpsk_record(carrier_mpsk_t* c, const cvec& x, size_t from, size_t to) {
    std::vector<uint8_t> rec;
    for (size_t i = from; i < to; ++i) {
        ov_cf32 p;
        if (carrier_mpsk_steps(c, &x[i], 1, &p, 1)) {
            const double v[] = {carrier_mpsk_get_lock_metric(c), carrier_mpsk_get_last_error(c),
                                carrier_mpsk_get_norm_freq(c)};
            ovtest::put_bytes(rec, &p);
            ovtest::put_bytes(rec, v, 3);
        }
    }
    return rec;
}

// Per sample: the output and the readings after it.
std::vector<uint8_t> nda_record(carrier_nda_t* c, const cvec& x, size_t from, size_t to) {
    std::vector<uint8_t> rec;
    for (size_t i = from; i < to; ++i) {
        ov_cf32 z;
        carrier_nda_steps(c, &x[i], 1, &z, 1);
        const double v[] = {carrier_nda_get_lock(c), carrier_nda_get_last_error(c), carrier_nda_get_nco_freq(c),
                            carrier_nda_get_norm_freq(c)};
        const int locked = carrier_nda_get_locked(c);
        ovtest::put_bytes(rec, &z);
        ovtest::put_bytes(rec, v, 4);
        ovtest::put_bytes(rec, &locked);
    }
    return rec;
}

} // namespace

// Dump by dump against the plain model for every m, with and without the FLL assist, through
// acquisition and on into noise: prompts, error, lock metric, frequency and phase.
TEST(CarrierMpsk, DumpsFollowThePlainModel) {
    for (int m : {2, 4, 8}) {
        const cvec x = lock_then_drop(m, 8, 300, 60, 40 + m);
        for (double bn_fll : {0.0, 0.02}) {
            SCOPED_TRACE(::testing::Message() << "m " << m << " bn_fll " << bn_fll);
            auto c = ovtest::own(carrier_mpsk_create(8, m, 0.05, 0.707, 1e-3, bn_fll), carrier_mpsk_destroy);
            MpskModel mo(8, m, 0.05, 0.707, 1e-3, bn_fll);
            int dumps = 0;
            double peak_metric = 0.0;
            for (const ov_cf32& v : x) {
                ov_cf32 got, want;
                const bool g = carrier_mpsk_steps(c.get(), &v, 1, &got, 1) == 1, w = mo.push(v, &want);
                ASSERT_EQ(g, w);
                if (!g)
                    continue;
                ++dumps;
                ASSERT_EQ(got.re, want.re) << "dump " << dumps;
                ASSERT_EQ(got.im, want.im) << "dump " << dumps;
                ASSERT_EQ(carrier_mpsk_get_last_error(c.get()), mo.last_error) << "dump " << dumps;
                ASSERT_EQ(carrier_mpsk_get_lock_metric(c.get()), mo.lock_metric) << "dump " << dumps;
                ASSERT_EQ(carrier_mpsk_get_norm_freq(c.get()), mo.freq) << "dump " << dumps;
                ASSERT_EQ(c->lo.phase, mo.fe.phase) << "dump " << dumps;
                peak_metric = std::max(peak_metric, mo.lock_metric);
            }
            EXPECT_GT(peak_metric, 0.9); // the run went through lock before the noise
        }
    }
}

// Sample by sample against the plain model for every m and a few arm lengths, through
// acquisition, lock and the drop on noise.
TEST(CarrierNda, SamplesFollowThePlainModel) {
    struct Case {
        int m, n;
    } cases[] = {{2, 1}, {4, 2}, {8, 4}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(::testing::Message() << "m " << cs.m << " n " << cs.n);
        const cvec x = lock_then_drop(cs.m, 8, 120, 60, 50 + cs.m);
        auto c = ovtest::own(carrier_nda_create(8, cs.n, cs.m, 0.01, 0.707, 1e-3), carrier_nda_destroy);
        NdaModel mo(8, cs.n, cs.m, 0.01, 0.707, 1e-3);
        ovtest::LockChanges ch;
        for (size_t i = 0; i < x.size(); ++i) {
            ov_cf32 z;
            ASSERT_EQ(carrier_nda_steps(c.get(), &x[i], 1, &z, 1), 1u);
            const ov_cf32 want = mo.push(x[i]);
            ASSERT_EQ(z.re, want.re) << i;
            ASSERT_EQ(z.im, want.im) << i;
            ASSERT_EQ(carrier_nda_get_lock(c.get()), mo.lock) << i;
            ASSERT_EQ(carrier_nda_get_last_error(c.get()), mo.last_error) << i;
            ASSERT_EQ(carrier_nda_get_locked(c.get()), static_cast<int>(mo.ld.locked)) << i;
            ASSERT_EQ(c->ld.cnt, mo.ld.cnt) << i;
            ASSERT_EQ(carrier_nda_get_nco_freq(c.get()), c->lo.norm_freq + mo.ctrl) << i;
            ASSERT_EQ(carrier_nda_get_norm_freq(c.get()), c->lo.norm_freq + mo.integ) << i;
            ASSERT_EQ(c->lo.phase, mo.phase) << i;
            ch.see(i + 1, mo.ld.locked, mo.ld.cnt);
        }
        EXPECT_GT(ch.lock, 0u);
        EXPECT_GT(ch.drop, 120u * 8);
    }
}

TEST(CarrierLoops, ResetRunsLikeAFreshObject) {
    {
        const cvec warm = lock_then_drop(4, 8, 150, 0, 60), x = lock_then_drop(4, 8, 100, 10, 61);
        ovtest::check_reset_like_fresh(
            [] { return ovtest::own(carrier_mpsk_create(8, 4, 0.05, 0.707, 1e-3, 0.02), carrier_mpsk_destroy); },
            [&](carrier_mpsk_t* c) {
                cvec out(warm.size());
                carrier_mpsk_steps(c, warm.data(), warm.size() - 3, out.data(), out.size()); // a dump part full
            },
            carrier_mpsk_reset, [&](carrier_mpsk_t* c) {
                std::vector<uint8_t> rec;
                const double v[] = {carrier_mpsk_get_lock_metric(c), carrier_mpsk_get_last_error(c)};
                ovtest::put_bytes(rec, v, 2);
                const auto run = mpsk_record(c, x, 0, x.size());
                rec.insert(rec.end(), run.begin(), run.end());
                return rec;
            });
    }
    const cvec warm = lock_then_drop(4, 8, 120, 3, 62), x = lock_then_drop(4, 8, 120, 40, 63);
    ovtest::check_reset_like_fresh(
        [] { return ovtest::own(carrier_nda_create(8, 2, 4, 0.01, 0.707, 1e-3), carrier_nda_destroy); },
        [&](carrier_nda_t* c) {
            cvec out(warm.size());
            carrier_nda_steps(c, warm.data(), warm.size() - 3, out.data(), out.size());
            ASSERT_TRUE(carrier_nda_get_locked(c) && c->ld.cnt > 0); // locked, part way into a drop run
        },
        carrier_nda_reset, [&](carrier_nda_t* c) {
            std::vector<uint8_t> rec;
            const double v[] = {carrier_nda_get_lock(c), carrier_nda_get_last_error(c), carrier_nda_get_nco_freq(c),
                                carrier_nda_get_norm_freq(c)};
            ovtest::put_bytes(rec, v, 4);
            const auto run = nda_record(c, x, 0, x.size());
            rec.insert(rec.end(), run.begin(), run.end());
            return rec;
        });
}

// Blobs saved a few inputs before and after each change the run goes through (first dumps,
// lock, drop) restore into fresh loops that finish the run exactly.
TEST(CarrierLoops, RestoreAnywhereInTheRun) {
    const cvec xm = lock_then_drop(8, 8, 150, 40, 70);
    ovtest::check_restore_at_cuts(
        [] { return ovtest::own(carrier_mpsk_create(8, 8, 0.05, 0.707, 1e-3, 0.02), carrier_mpsk_destroy); },
        [&](carrier_mpsk_t* c, size_t from, size_t to) { return mpsk_record(c, xm, from, to); },
        [](const carrier_mpsk_t* c) { return ovtest::state_of(c, carrier_mpsk_state_bytes, carrier_mpsk_get_state); },
        carrier_mpsk_set_state, xm.size(), {3, 8, 13, 19, 150 * 8 - 4, 150 * 8 + 3, 170 * 8});

    const cvec x = lock_then_drop(4, 8, 120, 40, 71);
    auto make = [] { return ovtest::own(carrier_nda_create(8, 2, 4, 0.01, 0.707, 1e-3), carrier_nda_destroy); };
    auto probe = make();
    ovtest::LockChanges ch;
    for (size_t i = 0; i < x.size(); ++i) {
        ov_cf32 z;
        carrier_nda_steps(probe.get(), &x[i], 1, &z, 1);
        ch.see(i + 1, carrier_nda_get_locked(probe.get()), probe->ld.cnt);
    }
    ASSERT_GT(ch.lock, 10u);
    ASSERT_GT(ch.drop, ch.lock);
    std::vector<size_t> cuts = {1, 5};
    for (size_t at : {ch.lock, ch.drop})
        for (size_t back : {5, 1, 0})
            cuts.push_back(at - back);
    ovtest::check_restore_at_cuts(
        make, [&](carrier_nda_t* c, size_t from, size_t to) { return nda_record(c, x, from, to); },
        [](const carrier_nda_t* c) { return ovtest::state_of(c, carrier_nda_state_bytes, carrier_nda_get_state); },
        carrier_nda_set_state, x.size(), cuts);
}
