// M-PSK receivers' carrier lock flag: never set on a false lock a multiple of 1/M cycle per symbol
// off the carrier (rectangular and RRC pulses, m 2, 4 and 8), set on the carrier; the turn
// average that tells them apart in the "MRXL" blob, older blobs included.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "lockdet/lockdet_core.h"
#include "mpskrx/mpsk_receiver_core.h"
#include "ov/ov_status.h"
#include "test_util.h"
#include "wfm/wfm_pulse.h"

namespace {

using ovtest::bytes;
using ovtest::cvec;

constexpr int kSps = 8;

// M-PSK at kSps samples per symbol, rectangular or RRC (0.35, span 8) pulses, turning at `freq`
// cycles per sample, with complex noise at Es/N0 (dB; above 90 none).
cvec psk(int m, bool rrc, size_t n_sym, double freq, double esn0_db, uint32_t seed) {
    const std::vector<int> s = ovtest::random_symbols(n_sym, m, seed);
    std::vector<float> h(rrc ? 2 * kSps * 8 + 1 : kSps, 1.0f / std::sqrt(static_cast<float>(kSps)));
    if (rrc)
        wfm_rrc_taps(kSps, 8, h.data(), 0.35);
    cvec x(n_sym * kSps, ov_cf32{0.0f, 0.0f});
    for (size_t k = 0; k < n_sym; ++k) {
        const double a = ovtest::psk_angle(s[k], m);
        for (size_t j = 0; j < h.size() && k * kSps + j < x.size(); ++j) {
            x[k * kSps + j].re += static_cast<float>(std::cos(a)) * h[j];
            x[k * kSps + j].im += static_cast<float>(std::sin(a)) * h[j];
        }
    }
    std::mt19937 g(seed + 7);
    // Unit symbol energy: noise of variance 1 / (Es/N0) per complex sample.
    const float sigma = static_cast<float>(std::sqrt(0.5 / std::pow(10.0, esn0_db / 10.0)));
    std::normal_distribution<float> nd(0.0f, sigma);
    for (size_t i = 0; i < x.size(); ++i) {
        const double a = 2 * M_PI * freq * static_cast<double>(i) + 0.4;
        const float c = static_cast<float>(std::cos(a)), d = static_cast<float>(std::sin(a));
        x[i] = {x[i].re * c - x[i].im * d, x[i].re * d + x[i].im * c};
        if (esn0_db < 90.0)
            x[i] = {x[i].re + nd(g), x[i].im + nd(g)};
    }
    return x;
}

struct Flags {
    bool rule_alone_declares = false; // the detector's rule on the lock average by itself
    bool ever_locked = false;
    double norm_freq = 0.0;
};

// Input by input; after each symbol, the receiver's flag and one look of a plain detector with the
// receiver's settings on its lock average.
Flags run(mpsk_receiver_t* r, const cvec& x) {
    Flags out;
    lockdet_t rule{};
    lockdet_init(&rule, r->loops.car_ld.up_thresh, r->loops.car_ld.down_thresh, 8, 32);
    for (const ov_cf32& v : x) {
        ov_cf32 sym;
        if (!mpsk_receiver_steps(r, &v, 1, &sym, 1))
            continue;
        out.rule_alone_declares |= lockdet_step(&rule, mpsk_receiver_get_lock(r)) != 0;
        out.ever_locked |= mpsk_receiver_get_locked(r) != 0;
    }
    out.norm_freq = mpsk_receiver_get_norm_freq(r);
    return out;
}

} // namespace

// The M-th power cannot tell the carrier from one k/M cycle per symbol away: started near such a
// point the loop settles on it, with a lock average on which the detector's rule alone declares
// lock, and every symbol after the first is wrong. The flag must never read locked there; on the
// carrier it must.
TEST(MpskReceiverLock, NeverReadsLockedOnAFalseFrequency) {
    struct Case {
        int m;
        bool rrc;
        double start; // carrier offset in cycles per symbol, times M
        double esn0_db;
        bool on_carrier;
    };
    const Case cases[] = {
        {2, false, 1.0, 99.0, false}, {2, false, 0.98, 12.0, false}, {4, false, 1.01, 99.0, false},
        {4, true, 1.0, 99.0, false},  {4, true, 0.99, 14.0, false},  {4, false, 2.0, 99.0, false},
        {8, false, 1.0, 99.0, false}, {8, true, 1.015, 99.0, false}, {8, true, 0.99, 20.0, false},
        {2, true, 0.01, 12.0, true},  {4, false, 0.02, 99.0, true},  {8, true, 0.01, 20.0, true},
    };
    uint32_t seed = 1;
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << "m " << k.m << (k.rrc ? " rrc" : " iandd") << " offset " << k.start
                                        << "/M cycles per symbol, Es/N0 " << k.esn0_db);
        const double f = k.start / (k.m * kSps);
        const cvec x = psk(k.m, k.rrc, 6000, f, k.esn0_db, seed++);
        mpsk_receiver_t* r =
            mpsk_receiver_create(k.m, 0, k.rrc ? 1 : 0, 8, 0, 0, kSps, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0, 0.0, 1);
        ASSERT_NE(r, nullptr);
        const Flags got = run(r, x);
        EXPECT_TRUE(got.rule_alone_declares);
        if (k.on_carrier) {
            EXPECT_NEAR(got.norm_freq, f, 1e-3 / kSps);
            EXPECT_TRUE(mpsk_receiver_get_locked(r));
        } else {
            // Settled a whole number of 1/M cycles per symbol off the carrier.
            const double off = (got.norm_freq - f) * k.m * kSps;
            EXPECT_NEAR(off, std::round(off), 0.03);
            EXPECT_NE(std::round(off), 0.0);
            EXPECT_FALSE(got.ever_locked);
            EXPECT_EQ(mpsk_receiver_get_lock_time(r), -1);
        }
        mpsk_receiver_destroy(r);
    }
}

// The turn average rides in the high halves of the blob's have_prev and prev_k words: a blob
// carries it across, one with zeros there (written before it existed) restores with an empty
// average and the decisions held, and one with a non-finite average is refused unchanged.
TEST(MpskReceiverLock, TurnAverageInTheBlob) {
    const cvec x = psk(4, true, 1500, 0.0005, 30.0, 3);
    auto make = [] {
        return ovtest::own(mpsk_receiver_create(4, 0, 1, 8, 0, 0, kSps, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0, 0.0, 1),
                           mpsk_receiver_destroy);
    };
    auto a = make();
    cvec out(x.size());
    mpsk_receiver_steps(a.get(), x.data(), x.size(), out.data(), out.size());
    ASSERT_TRUE(mpsk_receiver_get_locked(a.get()));
    ASSERT_GT(a->loops.turn[0], 0.0f);
    const bytes blob = ovtest::state_of(a.get(), mpsk_receiver_state_bytes, mpsk_receiver_get_state);
    const size_t mrxl = blob.size() - 360;
    uint64_t have_prev, prev_k;
    std::memcpy(&have_prev, blob.data() + mrxl + 48, 8);
    std::memcpy(&prev_k, blob.data() + mrxl + 56, 8);
    EXPECT_EQ(have_prev & 0xFFFFFFFFu, static_cast<uint64_t>(a->loops.have_prev));
    EXPECT_EQ(prev_k & 0xFFFFFFFFu, a->loops.prev_k);
    float hi[2];
    const uint32_t w0 = static_cast<uint32_t>(have_prev >> 32), w1 = static_cast<uint32_t>(prev_k >> 32);
    std::memcpy(&hi[0], &w0, 4);
    std::memcpy(&hi[1], &w1, 4);
    EXPECT_EQ(hi[0], a->loops.turn[0]);
    EXPECT_EQ(hi[1], a->loops.turn[1]);

    auto b = make();
    ASSERT_EQ(mpsk_receiver_set_state(b.get(), blob.data()), OV_OK);
    EXPECT_EQ(b->loops.turn[0], a->loops.turn[0]);
    EXPECT_EQ(b->loops.turn[1], a->loops.turn[1]);

    bytes older = blob;
    std::memset(older.data() + mrxl + 52, 0, 4);
    std::memset(older.data() + mrxl + 60, 0, 4);
    auto c = make();
    ASSERT_EQ(mpsk_receiver_set_state(c.get(), older.data()), OV_OK);
    EXPECT_EQ(c->loops.turn[0], 0.0f);
    EXPECT_EQ(c->loops.turn[1], 0.0f);
    EXPECT_TRUE(mpsk_receiver_get_locked(c.get()));
    const cvec more = psk(4, true, 200, 0.0005, 30.0, 4);
    cvec out2(more.size());
    mpsk_receiver_steps(c.get(), more.data(), more.size(), out2.data(), out2.size());
    EXPECT_TRUE(mpsk_receiver_get_locked(c.get()));

    const bytes before = ovtest::state_of(b.get(), mpsk_receiver_state_bytes, mpsk_receiver_get_state);
    for (size_t off : {mrxl + 52, mrxl + 60}) {
        bytes bad = blob;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        std::memcpy(bad.data() + off, &nan, 4);
        EXPECT_EQ(mpsk_receiver_set_state(b.get(), bad.data()), OV_ERR_INVALID) << off;
        EXPECT_EQ(ovtest::state_of(b.get(), mpsk_receiver_state_bytes, mpsk_receiver_get_state), before);
    }
}

// A held lock that the carrier moves onto a false frequency: locked on the carrier, the carrier
// then jumps by k/M cycle per symbol, where the M-th power cannot tell it from the carrier and the
// loop stays put, every symbol wrong. The flag must drop (within 2,000 symbols: the turn average
// needs about 1,000 to tell) and stay down.
TEST(MpskReceiverLock, HeldLockMovedOntoAFalseFrequencyDrops) {
    struct Case {
        int m;
        bool rrc;
        int k;          // the jump, in 1/M cycles per symbol
        double esn0_db; // above 90: no noise
    };
    const Case cases[] = {{2, true, 1, 12.0},  {2, false, -1, 99.0}, {4, true, 1, 14.0},
                          {4, false, -1, 99.0}, {8, true, 1, 20.0},  {8, false, -2, 99.0}};
    uint32_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "m " << c.m << (c.rrc ? " rrc" : " iandd") << " jump " << c.k << "/M");
        const size_t before = 4000, after = 8000;
        cvec x = psk(c.m, c.rrc, before + after, 0.0, c.esn0_db, seed++);
        const double jump = static_cast<double>(c.k) / (c.m * kSps); // cycles per sample
        for (size_t i = before * kSps; i < x.size(); ++i) {
            const double a = 2 * M_PI * jump * static_cast<double>(i - before * kSps);
            const float co = static_cast<float>(std::cos(a)), si = static_cast<float>(std::sin(a));
            x[i] = {x[i].re * co - x[i].im * si, x[i].re * si + x[i].im * co};
        }
        auto r = ovtest::own(
            mpsk_receiver_create(c.m, 0, c.rrc ? 1 : 0, 8, 0, 0, kSps, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0, 0.0, 1),
            mpsk_receiver_destroy);
        const cvec first(x.begin(), x.begin() + static_cast<long>(before * kSps));
        run(r.get(), first);
        ASSERT_TRUE(mpsk_receiver_get_locked(r.get()));
        const cvec settle(x.begin() + static_cast<long>(before * kSps),
                          x.begin() + static_cast<long>((before + 2000) * kSps));
        run(r.get(), settle);
        const cvec rest(x.begin() + static_cast<long>((before + 2000) * kSps), x.end());
        const Flags got = run(r.get(), rest);
        // The loop stayed put: a whole k/M cycles per symbol off the carrier, which its lock
        // average alone would take for a lock.
        EXPECT_NEAR((got.norm_freq - jump) * c.m * kSps, -c.k, 0.03);
        EXPECT_TRUE(got.rule_alone_declares);
        EXPECT_FALSE(got.ever_locked);
        EXPECT_FALSE(mpsk_receiver_get_locked(r.get()));
    }
}
