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

using cvec = std::vector<ov_cf32>;

double rot(int m) { return m == 4 ? M_PI / 4 : 0.0; }

// M-PSK symbols held `sps` samples each, rotating at `freq` cycles per sample,
// with complex noise of standard deviation sigma per component.
cvec mpsk(int m, size_t n_sym, uint64_t sps, double freq, double sigma, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> nd;
    cvec x(n_sym * sps);
    double ph = 0.4;
    for (size_t s = 0; s < n_sym; ++s) {
        const double a = 2 * M_PI * static_cast<double>(g() % static_cast<unsigned>(m)) / m + rot(m);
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
            const double d = wrap(th - rot(m) - sector * std::round((th - rot(m)) / sector));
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
        cvec parts;
        std::mt19937 g(m);
        size_t pos = 0;
        while (pos < x.size()) {
            const size_t len = std::min<size_t>(g() % 50, x.size() - pos);
            cvec out(len / 8 + 2);
            const size_t k = carrier_mpsk_steps(b, x.data() + pos, len, out.data(), out.size());
            parts.insert(parts.end(), out.begin(), out.begin() + k);
            pos += len;
        }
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
    for (size_t i = 744; i < 768; ++i)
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
    std::vector<std::vector<uint8_t>> bad(6, blob);
    put64(bad[0], 136, 4);      // arm index = arm length
    put64(bad[1], 136, 1000);   // far past the ring
    put64(bad[2], 128, 8);      // arm length 8 in a loop whose arm is 4
    put32(bad[3], 88, 4);       // m
    put32(bad[4], 92, 1);       // n
    put64(bad[5], 80, 16);      // sps
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(carrier_nda_set_state(b, bad[i].data()), OV_ERR_INVALID) << i;
        EXPECT_EQ(std::memcmp(b, &keep, sizeof keep), 0) << i;
    }
    carrier_nda_destroy(b);
    carrier_nda_destroy(a);
    ov_tlm_destroy(tlm);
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
    auto state_a = [&] {
        std::vector<uint8_t> b(carrier_mpsk_state_bytes(a));
        carrier_mpsk_get_state(a, b.data());
        return b;
    };
    ovtest::check_mutated_blobs(
        state_a(), [&] { return ovtest::blob_and_image(state_a(), a); },
        [&](const uint8_t* b) { return carrier_mpsk_set_state(a, b); },
        [&] { carrier_mpsk_steps(a, x.data(), 64, out.data(), out.size()); }, 17);
    carrier_mpsk_destroy(a);

    ov_tlm* tlm = ov_tlm_create(1 << 12);
    carrier_nda_t* n = carrier_nda_create(8, 2, 4, 0.002, 0.707, 0.0);
    ASSERT_EQ(carrier_nda_set_telemetry(n, tlm, nullptr, 1), OV_OK);
    carrier_nda_steps(n, x.data(), x.size() - 3, out.data(), out.size());
    auto state_n = [&] {
        std::vector<uint8_t> b(carrier_nda_state_bytes(n));
        carrier_nda_get_state(n, b.data());
        return b;
    };
    ovtest::check_mutated_blobs(
        state_n(), [&] { return ovtest::blob_and_image(state_n(), n); },
        [&](const uint8_t* b) { return carrier_nda_set_state(n, b); },
        [&] { carrier_nda_steps(n, x.data(), 64, out.data(), out.size()); }, 18);
    carrier_nda_destroy(n);
    ov_tlm_destroy(tlm);
}
