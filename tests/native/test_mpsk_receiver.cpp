// M-PSK receivers: creation rules and derived settings, the rectangular QPSK
// case, the demapper, a noiseless RRC QPSK run with carrier and clock offsets,
// split invariance, mid-stream blobs, hostile blobs, recovery from non-finite
// samples and the telemetry binding rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mpskrx/mpsk_receiver_core.h"
#include "ov/ov_status.h"
#include "ov_tlm/ov_tlm_core.h"
#include "resamp/resamp_core.h"
#include "test_util.h"
#include "wild_sample.h"
#include "wfm/wfm_pulse.h"
#include "wfm/wfm_synth.h"

namespace resamp_detail {
int force_kernel_level(int level); // test hook: 0 baseline, 1 AVX2, -1 best
}

namespace {

using ovtest::bytes;
using ovtest::cvec;
using ovtest::psk_angle;
using ovtest::random_symbols;

bytes state(const mpsk_receiver_t* r) {
    return ovtest::state_of(r, mpsk_receiver_state_bytes, mpsk_receiver_get_state);
}

cvec steps(mpsk_receiver_t* r, const cvec& x) {
    return ovtest::outputs_of<ov_cf32>(r, mpsk_receiver_steps, x, x.size());
}

// Room for three bits an input: at most one symbol an input, of at most three bits.
bytes bits(mpsk_receiver_t* r, const cvec& x) {
    return ovtest::outputs_of<uint8_t>(r, mpsk_receiver_bits, x, 3 * x.size());
}

bytes bits_real(mpsk_receiver_t* r, const std::vector<float>& x) {
    return ovtest::outputs_of<uint8_t>(r, mpsk_receiver_bits_real, x, 3 * x.size());
}

// Rectangular pulses held sps samples, rotating at freq cycles per sample.
cvec rect(const std::vector<int>& s, int m, int sps, double freq, float amp = 0.5f) {
    cvec x(s.size() * static_cast<size_t>(sps));
    for (size_t i = 0; i < x.size(); ++i) {
        const double a = psk_angle(s[i / static_cast<size_t>(sps)], m) + 2 * M_PI * freq * static_cast<double>(i);
        x[i] = {amp * static_cast<float>(std::cos(a)), amp * static_cast<float>(std::sin(a))};
    }
    return x;
}

// RRC-shaped M-PSK at 8 samples per symbol (beta 0.35, span 8), resampled by
// `stretch` and mixed up to `freq` cycles per output sample.
cvec rrc(const std::vector<int>& s, int m, double stretch, double freq) {
    const int sps = 8, span = 8;
    std::vector<float> h(2 * sps * span + 1);
    wfm_rrc_taps(sps, span, h.data(), 0.35);
    cvec x(s.size() * sps + h.size(), ov_cf32{0.0f, 0.0f});
    for (size_t k = 0; k < s.size(); ++k) {
        const double a = psk_angle(s[k], m);
        const float c = static_cast<float>(std::cos(a)), d = static_cast<float>(std::sin(a));
        for (size_t j = 0; j < h.size(); ++j) {
            x[k * sps + j].re += c * h[j];
            x[k * sps + j].im += d * h[j];
        }
    }
    resamp_t* rs = resamp_create(stretch);
    cvec y(static_cast<size_t>(static_cast<double>(x.size()) * stretch) + 16);
    y.resize(resamp_execute(rs, x.data(), x.size(), y.data(), y.size()));
    resamp_destroy(rs);
    for (size_t i = 0; i < y.size(); ++i) {
        const double a = 2 * M_PI * freq * static_cast<double>(i);
        const float c = static_cast<float>(std::cos(a)), d = static_cast<float>(std::sin(a));
        y[i] = {y[i].re * c - y[i].im * d, y[i].re * d + y[i].im * c};
    }
    return y;
}

int demap_index(ov_cf32 v, int m) {
    const double a = std::atan2(v.im, v.re) - (m == 4 ? M_PI / 4 : 0.0);
    return static_cast<int>(((std::lround(m * a / (2 * M_PI)) % m) + m) % m);
}

// Symbol errors of `out` against `sent` after `skip` outputs, the best lag and
// M-fold rotation chosen on the first 200 counted symbols.
size_t symbol_errors(const cvec& out, const std::vector<int>& sent, int m, size_t skip, size_t* counted) {
    long best_lag = 0;
    int best_rot = 0;
    size_t best = ~size_t{0};
    for (long lag = -40; lag <= 40; ++lag)
        for (int r = 0; r < m; ++r) {
            size_t e = 0;
            for (size_t j = skip; j < skip + 200; ++j) {
                const long k = static_cast<long>(j) + lag;
                e += demap_index(out[j], m) != (sent[static_cast<size_t>(k)] + r) % m;
            }
            if (e < best) {
                best = e;
                best_lag = lag;
                best_rot = r;
            }
        }
    size_t errors = 0;
    *counted = 0;
    for (size_t j = skip; j < out.size(); ++j) {
        const long k = static_cast<long>(j) + best_lag;
        if (k < 0 || static_cast<size_t>(k) >= sent.size())
            break;
        errors += demap_index(out[j], m) != (sent[static_cast<size_t>(k)] + best_rot) % m;
        ++*counted;
    }
    return errors;
}

mpsk_receiver_t* qpsk_rect(int agc = 0) {
    return mpsk_receiver_create(4, 4, 0, 8, 0, 0, 8.0, 0.35, 0.02, 0.0, 0.01, 0.0, 0.0, 0.0, agc);
}

} // namespace

TEST(MpskReceiver, CreationRulesAndDerivedSettings) {
    mpsk_receiver_t* r = mpsk_receiver_create(4, 0, 0, 8, 0, 0, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0, 0.0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(mpsk_receiver_get_m_out(r), 8u);
    EXPECT_EQ(mpsk_receiver_get_zeta(r), 0.7071067811865476);
    EXPECT_EQ(mpsk_receiver_get_lock_thresh(r), 0.4999);
    EXPECT_EQ(mpsk_receiver_get_lock_drop_thresh(r), 0.8 * 0.4999);
    EXPECT_EQ(mpsk_receiver_get_num_phases(r), 64u);
    EXPECT_EQ(mpsk_receiver_get_bn_agc_ratio(r), 0.05);
    EXPECT_EQ(mpsk_receiver_get_sync_lock_thresh(r), 0.311);
    EXPECT_EQ(mpsk_receiver_get_sync_lock_drop_thresh(r), 0.311);
    EXPECT_EQ(mpsk_receiver_get_lock_time(r), -1);
    EXPECT_EQ(mpsk_receiver_get_agc_gain_db(r), 0.0);
    mpsk_receiver_destroy(r);
    // Real input: the largest even m_out strictly below sps/2.
    for (auto [sps, m_out] : {std::pair{8.0, 2u}, {16.0, 6u}, {17.0, 8u}}) {
        r = mpsk_receiver_create_real(2, 0, 0, 8, 0, 0, sps, 0.35, 0.01, 0.0, 0.01, 0.0, 0.25, 0.0, 0);
        ASSERT_NE(r, nullptr) << sps;
        EXPECT_EQ(mpsk_receiver_get_m_out(r), m_out) << sps;
        mpsk_receiver_destroy(r);
    }
    EXPECT_EQ(mpsk_receiver_create_real(2, 0, 0, 8, 0, 0, 4.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.25, 0.0, 0), nullptr);
    const double nan = std::nan("");
    struct Bad {
        int m;
        uint64_t m_out, num_phases;
        int pulse, span;
        double sps, beta, bnc, zeta, bnt, ratio;
        int agc;
    } bad[] = {
        {3, 0, 0, 0, 8, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0},       {4, 5, 0, 0, 8, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0},
        {4, 10, 0, 0, 8, 16.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0},     {4, 0, 1, 0, 8, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0},
        {4, 0, 48, 0, 8, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0},      {4, 0, 0, 0, 8, 8.0, 0.35, 0.01, 0.0, 0.01, 1.0, 0},
        {4, 0, 0, 2, 8, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0},       {4, 0, 0, 0, 0, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0},
        {4, 8, 0, 0, 8, 6.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0},       {4, 0, 0, 0, 8, 8.0, 1.5, 0.01, 0.0, 0.01, 0.0, 0},
        {4, 0, 0, 0, 8, 8.0, 0.35, -0.01, 0.0, 0.01, 0.0, 0},      {4, 0, 0, 0, 8, 8.0, 0.35, 0.01, -1.0, 0.01, 0.0, 0},
        {4, 0, 0, 0, 8, nan, 0.35, 0.01, 0.0, 0.01, 0.0, 0},       {4, 0, 0, 0, 8, 8.0, nan, 0.01, 0.0, 0.01, 0.0, 0},
        {4, 0, 0, 0, 8, 8.0, 0.35, nan, 0.0, 0.01, 0.0, 0},        {4, 0, 0, 0, 8, 8.0, 0.35, 0.01, nan, 0.01, 0.0, 0},
        // An AGC with a zero loop bandwidth would have no bandwidth of its own.
        {4, 0, 0, 0, 8, 8.0, 0.35, 0.0, 0.0, 0.01, 0.0, 1},        {4, 0, 0, 0, 8, 8.0, 0.35, 0.01, 0.0, 0.0, 0.0, 1},
        // Huge sizes refused before anything is allocated.
        {4, 0, uint64_t{1} << 62, 1, 8, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0},
        {4, 0, 0, 1, 2147483647, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(mpsk_receiver_create(b.m, b.m_out, b.pulse, b.span, 0, b.num_phases, b.sps, b.beta, b.bnc, b.zeta,
                                       b.bnt, 0.0, 0.0, b.ratio, b.agc),
                  nullptr)
            << b.m << " " << b.m_out << " " << b.num_phases << " " << b.span << " " << b.sps;
        EXPECT_EQ(mpsk_receiver_create_real(b.m, b.m_out, b.pulse, b.span, 0, b.num_phases, b.sps * 2.5, b.beta,
                                            b.bnc, b.zeta, b.bnt, 0.0, 0.25, b.ratio, b.agc),
                  nullptr);
    }
    // An AGC with both bandwidths set is built.
    r = mpsk_receiver_create(4, 0, 0, 8, 0, 0, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0, 0.0, 1);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->is_real ? nullptr : static_cast<ddc_t*>(r->cascade)->rc->agc, nullptr);
    mpsk_receiver_destroy(r);
    // BPSK from physical rates.
    EXPECT_EQ(mpsk_receiver_create_bpsk(0, 8, 0, 0, 8000.0, 1000.0, 4000.0, 0.35, 0.01, 0.01), nullptr);
    EXPECT_EQ(mpsk_receiver_create_bpsk(0, 8, 0, 0, 8000.0, 0.0, 0.0, 0.35, 0.01, 0.01), nullptr);
    r = mpsk_receiver_create_bpsk(0, 8, 0, 0, 8000.0, 1000.0, 80.0, 0.35, 0.01, 0.01);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(mpsk_receiver_get_m(r), 2);
    EXPECT_EQ(mpsk_receiver_get_sps(r), 8.0);
    EXPECT_EQ(mpsk_receiver_get_norm_freq(r), 0.01);
    mpsk_receiver_destroy(r);
}

TEST(MpskReceiver, RectangularQpskCase) {
    mpsk_receiver_t* r = qpsk_rect();
    const auto s = random_symbols(3000, 4, 1);
    const cvec out = steps(r, rect(s, 4, 8, 0.0, 1.0f));
    EXPECT_EQ(out.size(), 2998u);
    EXPECT_GT(mpsk_receiver_get_lock(r), 0.8);
    EXPECT_EQ(mpsk_receiver_get_locked(r), 1);
    const int64_t lt = mpsk_receiver_get_lock_time(r);
    EXPECT_GE(lt, 7);
    EXPECT_LT(lt, 2998);
    size_t counted;
    EXPECT_EQ(symbol_errors(out, s, 4, 100, &counted), 0u);
    EXPECT_GT(counted, 2800u);
    // Fewer inputs than the start-up: no symbols, but the state advances.
    mpsk_receiver_reset(r);
    EXPECT_EQ(mpsk_receiver_get_lock_time(r), -1);
    const bytes fresh = state(r);
    const cvec head = rect(s, 4, 8, 0.0);
    EXPECT_TRUE(steps(r, cvec(head.begin(), head.begin() + 20)).empty());
    EXPECT_NE(state(r), fresh);
    mpsk_receiver_destroy(r);
}

TEST(MpskReceiver, Demapper) {
    mpsk_rx_loops_t l;
    mpsk_rx_loops_init(&l, 4, 4, 0, 0, 8.0, 8.0, 0.01, 0.7071, 0.01, 0.05, 0.4999);
    const double a[4] = {M_PI / 4, 3 * M_PI / 4, -3 * M_PI / 4, -M_PI / 4};
    const uint8_t want[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
        uint8_t b[3];
        ASSERT_EQ(mpsk_rx_symbol_to_bits(&l, b, {static_cast<float>(std::cos(a[i])), static_cast<float>(std::sin(a[i]))}),
                  2);
        EXPECT_EQ(b[0], want[i][0]) << i;
        EXPECT_EQ(b[1], want[i][1]) << i;
    }
    uint8_t b[3];
    EXPECT_EQ(mpsk_rx_symbol_to_bits(&l, b, {std::nanf(""), 0.0f}), 2); // no undefined conversion
    // Differential: any rotation by 2 pi k / M leaves every bit after the first symbol's.
    for (int m : {2, 4, 8}) {
        const auto s = random_symbols(200, m, 3);
        bytes ref;
        for (int rot = 0; rot < m; ++rot) {
            mpsk_rx_loops_init(&l, m, 4, 0, 1, 8.0, 8.0, 0.01, 0.7071, 0.01, 0.05, 0.4999);
            bytes got;
            for (int k : s) {
                const double t = psk_angle(k + rot, m);
                const int nb = mpsk_rx_symbol_to_bits(&l, b, {static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t))});
                got.insert(got.end(), b, b + nb);
            }
            const size_t first = m == 2 ? 1 : (m == 4 ? 2 : 3);
            if (rot == 0)
                ref = got;
            else
                EXPECT_TRUE(std::equal(got.begin() + first, got.end(), ref.begin() + first)) << m << " " << rot;
        }
    }
}

TEST(MpskReceiver, NoiselessRrcQpskWithCarrierAndClockOffsets) {
    // The carrier at 0.01 cycles per sample, the receiver tuned 5e-5 away and
    // built for a 200 ppm faster clock.
    const auto s = random_symbols(6000, 4, 9);
    const cvec x = rrc(s, 4, 1.0, 0.01);
    for (int agc : {0, 1}) {
        mpsk_receiver_t* r = mpsk_receiver_create(4, 0, 1, 8, 0, 0, 8.0 * (1 + 2e-4), 0.35, 0.002, 0.0, 0.002, 0.0,
                                                  0.01 - 5e-5, 0.0, agc);
        ASSERT_NE(r, nullptr);
        const cvec out = steps(r, x);
        size_t counted;
        EXPECT_EQ(symbol_errors(out, s, 4, 3000, &counted), 0u) << agc;
        EXPECT_GT(counted, 2900u);
        EXPECT_NEAR(mpsk_receiver_get_norm_freq(r), 0.01, 5e-6) << agc;
        EXPECT_NEAR(mpsk_receiver_get_timing_rate(r), 8.0, 2e-3) << agc;
        EXPECT_EQ(mpsk_receiver_get_locked(r), 1);
        mpsk_receiver_destroy(r);
    }
}

TEST(MpskReceiver, RealInputMatchesComplexDifferentialBits) {
    // A real carrier near fs/4 into the real receiver, and the same symbols at
    // complex baseband: identical differential bits after the start-up.
    const auto s = random_symbols(3000, 4, 11);
    const cvec xc = rrc(s, 4, 1.0, 0.0);
    cvec xu = rrc(s, 4, 1.0, 0.0);
    const cvec x16 = [&] {
        // The real receiver at 16 samples per symbol: the same waveform at twice the rate.
        resamp_t* rs = resamp_create(2.0);
        cvec y(xu.size() * 2 + 16);
        y.resize(resamp_execute(rs, xu.data(), xu.size(), y.data(), y.size()));
        resamp_destroy(rs);
        return y;
    }();
    std::vector<float> xr(x16.size());
    for (size_t i = 0; i < xr.size(); ++i) {
        const double a = 2 * M_PI * 0.23 * static_cast<double>(i);
        xr[i] = static_cast<float>(x16[i].re * std::cos(a) - x16[i].im * std::sin(a));
    }
    mpsk_receiver_t* rc = mpsk_receiver_create(4, 0, 1, 8, 1, 0, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0, 0.0, 0);
    mpsk_receiver_t* rr = mpsk_receiver_create_real(4, 8, 1, 8, 1, 0, 32.0 / 2.0 + 0.5 - 0.5, 0.35, 0.01, 0.0, 0.01,
                                                    0.0, 0.23, 0.0, 0);
    ASSERT_NE(rc, nullptr);
    ASSERT_EQ(rr, nullptr); // sps 16 needs m_out below 8
    rr = mpsk_receiver_create_real(4, 0, 1, 8, 1, 0, 16.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.23, 0.0, 0);
    ASSERT_NE(rr, nullptr);
    const bytes bc = bits(rc, xc), br = bits_real(rr, xr);
    ASSERT_GT(bc.size(), 5000u);
    ASSERT_GT(br.size(), 5000u);
    // Align by the best lag (in symbols) over a stretch after the start-up.
    long best_lag = 0;
    size_t best = ~size_t{0};
    for (long lag = -20; lag <= 20; ++lag) {
        size_t e = 0;
        for (size_t j = 2000; j < 4000; ++j)
            e += bc[j] != br[static_cast<size_t>(static_cast<long>(j) + 2 * lag)];
        if (e < best) {
            best = e;
            best_lag = lag;
        }
    }
    EXPECT_EQ(best, 0u) << best_lag;
    EXPECT_NEAR(mpsk_receiver_get_norm_freq(rr), 0.23, 1e-5);
    EXPECT_EQ(mpsk_receiver_steps(rr, xc.data(), 10, nullptr, 0), 0u); // wrong input kind writes nothing
    mpsk_receiver_destroy(rc);
    mpsk_receiver_destroy(rr);
}

TEST(MpskReceiver, SplitsAndMidStreamBlobsAreBitExact) {
    const auto s = random_symbols(1500, 8, 5);
    const cvec x = rrc(s, 8, 1.0 + 1e-4, 0.003);
    auto make = [] {
        return mpsk_receiver_create(8, 0, 1, 6, 1, 32, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0025, 0.0, 1);
    };
    mpsk_receiver_t* whole = make();
    const bytes ref = bits(whole, x);
    const bytes ref_state = state(whole);
    for (size_t cut : {size_t{1}, size_t{7}, size_t{333}, x.size() / 2}) {
        mpsk_receiver_t* r = make();
        bytes got;
        for (size_t at = 0; at < x.size(); at += cut) {
            const cvec part(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(std::min(x.size(), at + cut)));
            const bytes b = bits(r, part);
            got.insert(got.end(), b.begin(), b.end());
        }
        EXPECT_EQ(got, ref) << cut;
        EXPECT_EQ(state(r), ref_state) << cut;
        mpsk_receiver_destroy(r);
    }
    // A blob taken mid-stream continues exactly in a fresh receiver.
    mpsk_receiver_t* a = make();
    const size_t half = x.size() / 2 + 3;
    const bytes first = bits(a, cvec(x.begin(), x.begin() + static_cast<long>(half)));
    mpsk_receiver_t* b = make();
    ASSERT_EQ(mpsk_receiver_set_state(b, state(a).data()), OV_OK);
    const bytes rest = bits(b, cvec(x.begin() + static_cast<long>(half), x.end()));
    bytes joined = first;
    joined.insert(joined.end(), rest.begin(), rest.end());
    EXPECT_EQ(joined, ref);
    EXPECT_EQ(mpsk_receiver_get_lock_time(b), mpsk_receiver_get_lock_time(whole));
    // Small output room: the whole input is still consumed.
    mpsk_receiver_t* c = make();
    uint8_t few[5];
    EXPECT_EQ(mpsk_receiver_bits(c, x.data(), x.size(), few, 5), 5u);
    EXPECT_EQ(state(c), ref_state);
    for (auto* p : {whole, a, b, c})
        mpsk_receiver_destroy(p);
}

// The build for the processor (AVX2 where it has it) gives the baseline
// build's symbols, bits and state, awkward samples included.
TEST(MpskReceiver, EveryBuildGivesTheSameBits) {
    cvec x(20000);
    std::mt19937 g(31);
    std::normal_distribution<float> n(0.0f, 0.3f);
    for (size_t i = 0; i < x.size(); ++i) {
        const float s = ((i / 8) * 2654435761u >> 7) & 1 ? 0.7f : -0.7f;
        x[i] = {s + n(g), 0.5f * s + n(g)};
    }
    x[3000] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    x[6000] = {std::numeric_limits<float>::infinity(), 1.0f};
    x[6001] = {-0.0f, -0.0f};
    for (double sps : {8.0, 2.0, 5.3})
        for (int agc : {0, 1}) {
            SCOPED_TRACE(sps + agc);
            auto make = [&] {
                return mpsk_receiver_create(4, 2, 1, 6, 0, 64, sps, 0.35, 0.01, 0.0, 0.01, 0.0, 0.01, 0.0, agc);
            };
            cvec want_syms;
            bytes want_bits, want_state;
            const int best = resamp_detail::force_kernel_level(-1);
            for (int level = 0; level <= best; ++level) {
                resamp_detail::force_kernel_level(level);
                mpsk_receiver_t* a = make();
                mpsk_receiver_t* b = make();
                const cvec syms = steps(a, x);
                const bytes bs = bits(b, x);
                if (level == 0) {
                    want_syms = syms;
                    want_bits = bs;
                    want_state = state(a);
                } else {
                    EXPECT_TRUE(ovtest::same_bits(syms, want_syms));
                    EXPECT_EQ(bs, want_bits);
                    EXPECT_EQ(state(a), want_state);
                }
                mpsk_receiver_destroy(a);
                mpsk_receiver_destroy(b);
            }
            resamp_detail::force_kernel_level(-1);
        }
}

// Without telemetry, a complex receiver whose cascade is half-band stages
// ahead of the matched resampler (and its AGC) runs its block on copies of
// its stages and loops; bound telemetry takes the stages one call at a time
// through the converter's own step. Both give the same symbols, bits and
// state, block after block, over every such plan and the other cascades, with
// and without the AGC, awkward samples, restores and resets included.
TEST(MpskReceiver, BlocksOnCopiesGiveTheSteppedCascadesBits) {
    cvec x(24000);
    std::mt19937 g(41);
    std::normal_distribution<float> n(0.0f, 0.2f);
    for (size_t i = 0; i < x.size(); ++i) {
        const double a = 2 * M_PI * (0.01 * static_cast<double>(i) + 0.25 * static_cast<double>((i / 8) % 4));
        x[i] = {0.7f * static_cast<float>(std::cos(a)) + n(g), 0.7f * static_cast<float>(std::sin(a)) + n(g)};
    }
    x[5000] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    x[9000] = {std::numeric_limits<float>::infinity(), 1.0f};
    x[9001] = {-0.0f, -0.0f};
    x[15000] = {3e38f, -3e38f};
    struct Plan {
        int m;
        uint64_t m_out;
        double sps; // 2, 4, 8: none, one and two half-bands; 5.3 and 40 other cascades
        double bn_timing; // wide enough, in places, for the tracked rate to move at every update
        int agc;
    };
    for (const Plan p : {Plan{4, 2, 8.0, 0.2, 0}, Plan{2, 2, 4.0, 0.01, 0}, Plan{8, 2, 2.0, 0.2, 0},
                         Plan{4, 4, 8.0, 0.01, 0}, Plan{4, 8, 16.0, 0.01, 0}, Plan{2, 2, 5.3, 0.01, 0},
                         Plan{4, 2, 40.0, 0.01, 0}, Plan{4, 2, 8.0, 0.2, 1}, Plan{2, 2, 4.0, 0.01, 1},
                         Plan{8, 2, 2.0, 0.2, 1}, Plan{4, 2, 40.0, 0.01, 1}})
        for (size_t cut : {size_t{1}, size_t{7}, size_t{4001}}) {
            SCOPED_TRACE(testing::Message() << "m " << p.m << " m_out " << p.m_out << " sps " << p.sps << " agc "
                                            << p.agc << " cut " << cut);
            auto make = [&] {
                return mpsk_receiver_create(p.m, p.m_out, 1, 6, 0, 64, p.sps, 0.35, 0.01, 0.0, p.bn_timing, 0.0, 0.01,
                                            0.0, p.agc);
            };
            mpsk_receiver_t* copies = make();
            mpsk_receiver_t* stepped = make();
            ov_tlm* tlm = ov_tlm_create(1 << 16);
            ASSERT_EQ(mpsk_receiver_set_telemetry(stepped, tlm, "rx", 1), OV_OK);
            std::vector<ov_tlm_record_t> rec(ov_tlm_capacity(tlm));
            const int rate_probe = ov_tlm_probe_id(tlm, "rx.sync.rate");
            size_t rates = 0;
            ASSERT_GE(rate_probe, 0);
            for (size_t at = 0, block = 0; at < x.size(); at += cut, ++block) {
                const cvec part(x.begin() + static_cast<long>(at),
                                x.begin() + static_cast<long>(std::min(x.size(), at + cut)));
                if (block % 3 == 1) {
                    ASSERT_EQ(bits(copies, part), bits(stepped, part)) << at;
                } else {
                    ASSERT_TRUE(ovtest::same_bits(steps(copies, part), steps(stepped, part))) << at;
                }
                const uint64_t got = ov_tlm_read(tlm, rec.size(), rec.data(), rec.size());
                ASSERT_EQ(state(copies), state(stepped)) << at;
                ASSERT_EQ(mpsk_receiver_get_timing_rate(copies), mpsk_receiver_get_timing_rate(stepped));
                // One input per block: the telemetry's rate is the one its symbol's update left.
                for (uint64_t i = 0; cut == 1 && i < got; ++i) {
                    if (rec[i].probe == rate_probe) {
                        ASSERT_EQ(rec[i].value, static_cast<float>(mpsk_receiver_get_timing_rate(copies))) << at;
                        ++rates;
                    }
                }
                if (at == 12000 - 12000 % cut) { // a restore, then a reset, mid-stream
                    ASSERT_EQ(mpsk_receiver_set_state(copies, state(stepped).data()), OV_OK);
                } else if (at == 18000 - 18000 % cut) {
                    mpsk_receiver_reset(copies);
                    mpsk_receiver_reset(stepped);
                }
            }
            if (cut == 1) { // most symbols were looked at
                EXPECT_GT(static_cast<double>(rates), 0.8 * static_cast<double>(x.size()) / p.sps);
            }
            ov_tlm_destroy(tlm);
            mpsk_receiver_destroy(copies);
            mpsk_receiver_destroy(stepped);
        }
}

TEST(MpskReceiver, HostileBlobsChangeNothing) {
    for (int real : {0, 1}) {
        mpsk_receiver_t* r =
            real ? mpsk_receiver_create_real(4, 0, 1, 4, 0, 16, 32.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.2, 0.0, 1)
                 : mpsk_receiver_create(4, 0, 1, 4, 0, 16, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0, 0.0, 1);
        ASSERT_NE(r, nullptr);
        const auto s = random_symbols(300, 4, 6);
        const cvec x = rrc(s, 4, real ? 4.0 : 1.0, real ? 0.2 : 0.0);
        std::vector<float> xr(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            xr[i] = x[i].re;
        real ? bits_real(r, xr) : bits(r, x);
        const bytes good = state(r);
        const size_t mrxl = good.size() - 360;
        ASSERT_EQ(0, std::memcmp(good.data(), real ? "MPSR" : "MPSK", 4));
        ASSERT_EQ(0, std::memcmp(good.data() + mrxl, "MRXL", 4));
        ASSERT_EQ(0, std::memcmp(good.data() + mrxl + 80, "RSLP", 4));
        ASSERT_EQ(0, std::memcmp(good.data() + mrxl + 296, "LPFL", 4));
        auto refused = [&](size_t off, const void* v, size_t n) {
            bytes b = good;
            std::memcpy(b.data() + off, v, n);
            EXPECT_EQ(mpsk_receiver_set_state(r, b.data()), OV_ERR_INVALID) << off;
            EXPECT_EQ(state(r), good) << off;
        };
        const double other = 0.02;
        refused(0, "MPSX", 4);
        refused(mrxl, "MRXX", 4);
        refused(mrxl + 80, "RSLX", 4);
        refused(mrxl + 80 + 152 + 40, &other, 8);  // the timing filter tuned otherwise
        refused(mrxl + 296 + 40, &other, 8);       // the carrier filter tuned otherwise
        refused(16, "XXXX", 4);                    // the cascade's part
        // Random byte mutations: accepted (and then safe to run) or refused, never a partial change.
        const cvec xs(x.begin(), x.begin() + 256);
        const std::vector<float> xrs(xr.begin(), xr.begin() + 256);
        ovtest::check_mutated_blobs(
            good, [&] { return ovtest::blob_and_image(state(r), r); },
            [&](const uint8_t* b) { return mpsk_receiver_set_state(r, b); },
            [&] { real ? bits_real(r, xrs) : bits(r, xs); }, 42 + static_cast<uint32_t>(real));
        // The bundle's own blob refuses the same way.
        bytes lb(360);
        mpsk_rx_loops_get_state(&r->loops, lb.data());
        lb[296] = 'X';
        const bytes before = state(r);
        EXPECT_EQ(mpsk_rx_loops_set_state(&r->loops, lb.data()), OV_ERR_INVALID);
        EXPECT_EQ(state(r), before);
        mpsk_receiver_destroy(r);
    }
}

TEST(MpskReceiver, RecoversFromNonFiniteSamples) {
    const auto s = random_symbols(5000, 4, 8);
    cvec x = rrc(s, 4, 1.0, 0.002);
    for (size_t i = 16000; i < 16100; ++i)
        x[i] = (i & 1) ? ov_cf32{std::numeric_limits<float>::quiet_NaN(), 0.0f}
                       : ov_cf32{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    mpsk_receiver_t* r = mpsk_receiver_create(4, 0, 1, 8, 0, 0, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.002, 0.0, 0);
    const cvec out = steps(r, x);
    EXPECT_TRUE(std::isfinite(r->loops.freq_ctrl));
    EXPECT_TRUE(std::isfinite(r->loops.car_lf.integ));
    EXPECT_TRUE(std::isfinite(r->loops.lock));
    EXPECT_TRUE(std::isfinite(out.back().re) && std::isfinite(out.back().im));
    EXPECT_EQ(mpsk_receiver_get_locked(r), 1);
    EXPECT_GT(mpsk_receiver_get_lock(r), 0.8);
    size_t counted;
    EXPECT_EQ(symbol_errors(out, s, 4, 3500, &counted), 0u);
    mpsk_receiver_destroy(r);
}

// One sample of any value into a running receiver, complex or real, M 2, 4
// and 8, with the AGC on and off: symbols keep coming at the symbol rate, and
// within 2000 symbols the decisions are as good as without it. Unit-amplitude
// rectangular M-PSK at Eb/N0 10 dB (the real one at 16 samples per symbol on a
// carrier at 0.23 cycles per sample); each case starts from the blob of a
// receiver run for 2000 symbols.
TEST(MpskReceiver, OneWildSampleStopsNothing) {
    for (bool real : {false, true})
        for (int m : {2, 4, 8})
            for (int agc : {0, 1}) {
                SCOPED_TRACE(testing::Message() << (real ? "real" : "complex") << " m " << m << " agc " << agc);
                const int sps = real ? 16 : 8;
                const auto s = random_symbols(6100, m, static_cast<uint32_t>(40 + m));
                cvec x = rect(s, m, sps, 0.0, 1.0f);
                std::mt19937 g(static_cast<uint32_t>(m + 10 * agc));
                const double n0 = sps / (std::log2(m) * std::pow(10.0, 1.0));
                std::normal_distribution<float> noise(0.0f, static_cast<float>(std::sqrt(n0 / 2)));
                std::vector<float> xr(x.size());
                for (size_t i = 0; i < x.size(); ++i) {
                    const double a = 2 * M_PI * 0.23 * static_cast<double>(i);
                    xr[i] = static_cast<float>(M_SQRT2 * (x[i].re * std::cos(a) - x[i].im * std::sin(a))) + noise(g);
                    x[i] = {x[i].re + noise(g), x[i].im + noise(g)};
                }
                auto make = [&] {
                    return real ? mpsk_receiver_create_real(m, 0, 0, 8, 0, 0, 16.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.23,
                                                            0.0, agc)
                                : mpsk_receiver_create(m, 0, 0, 8, 0, 0, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0, 0.0, agc);
                };
                const size_t warm = 2000 * static_cast<size_t>(sps) + 3, n = 4000 * static_cast<size_t>(sps);
                mpsk_receiver_t* r = make();
                cvec out(warm);
                const size_t n_warm = real ? mpsk_receiver_steps_real(r, xr.data(), warm, out.data(), out.size())
                                           : mpsk_receiver_steps(r, x.data(), warm, out.data(), out.size());
                const bytes blob = state(r);
                mpsk_receiver_destroy(r);
                const std::vector<int> sent(s.begin() + static_cast<long>(n_warm), s.end());
                // From the blob over the next n inputs, `hit` (if any) on the first.
                auto run_on = [&](const wild::Case* hit) {
                    mpsk_receiver_t* q = make();
                    EXPECT_EQ(mpsk_receiver_set_state(q, blob.data()), OV_OK);
                    cvec tail(x.begin() + static_cast<long>(warm), x.begin() + static_cast<long>(warm + n));
                    std::vector<float> tail_r(xr.begin() + static_cast<long>(warm),
                                              xr.begin() + static_cast<long>(warm + n));
                    if (hit) {
                        wild::put(tail[0], *hit);
                        tail_r[0] = hit->value;
                    }
                    cvec got, buf(n / 8);
                    wild::check_cadence(n, sps, [&](size_t at, size_t len) {
                        const size_t k = real ? mpsk_receiver_steps_real(q, tail_r.data() + at, len, buf.data(), len)
                                              : mpsk_receiver_steps(q, tail.data() + at, len, buf.data(), len);
                        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(k));
                        return k;
                    });
                    mpsk_receiver_destroy(q);
                    size_t counted;
                    const size_t errors = symbol_errors(got, sent, m, 2000, &counted);
                    EXPECT_GT(counted, 1900u);
                    return errors;
                };
                const size_t clean = run_on(nullptr);
                for (const wild::Case& c : wild::cases(1.0f)) {
                    if (real && c.where != wild::kI)
                        continue; // one number per sample
                    SCOPED_TRACE(wild::describe(c));
                    EXPECT_LE(run_on(&c), clean + 20);
                }
            }
}

TEST(MpskReceiver, TelemetryBindingRules) {
    for (int agc : {0, 1}) {
        mpsk_receiver_t* r = qpsk_rect(agc);
        ov_tlm* t = ov_tlm_create(1 << 16);
        EXPECT_EQ(mpsk_receiver_set_telemetry(r, t, nullptr, 1), OV_OK);
        EXPECT_EQ(ov_tlm_probe_count(t), agc ? 15u : 13u);
        for (const char* n : {"rx.lock", "rx.car.e", "rx.car.freq", "rx.car.nco", "rx.car.locked", "rx.sym.i",
                              "rx.sym.q", "rx.sync.e", "rx.sync.locked", "rx.sync.mu"})
            EXPECT_GE(ov_tlm_probe_id(t, n), 0) << n;
        if (agc) {
            EXPECT_GE(ov_tlm_probe_id(t, "rx.agc.gain_db"), 0);
            EXPECT_GE(ov_tlm_probe_id(t, "rx.agc.level_db"), 0);
        }
        // Names the cut makes equal: refused before anything registers, binding kept.
        const uint64_t before = ov_tlm_probe_count(t);
        for (size_t len : {21u, 24u, 27u}) {
            EXPECT_EQ(mpsk_receiver_set_telemetry(r, t, std::string(len, 'p').c_str(), 1), OV_ERR_INVALID) << len;
            EXPECT_EQ(ov_tlm_probe_count(t), before);
            EXPECT_EQ(r->loops.tlm, t);
            EXPECT_EQ(r->loops.sync.tlm, t);
        }
        // The carrier lock record: its first 1 is record number lock_time.
        const auto s = random_symbols(1500, 4, 2);
        steps(r, rect(s, 4, 8, 0.0, 1.0f));
        const int lid = ov_tlm_probe_id(t, "rx.car.locked");
        std::vector<ov_tlm_record_t> recs(ov_tlm_avail(t));
        recs.resize(ov_tlm_read(t, recs.size(), recs.data(), recs.size()));
        int64_t idx = 0, first = -1;
        bool stays = true;
        for (const auto& rec : recs) {
            if (rec.probe != static_cast<uint16_t>(lid))
                continue;
            if (rec.value == 1.0 && first < 0)
                first = idx;
            if (first >= 0 && rec.value != 1.0)
                stays = false;
            ++idx;
        }
        EXPECT_EQ(first, mpsk_receiver_get_lock_time(r));
        EXPECT_TRUE(stays);
        EXPECT_EQ(mpsk_receiver_set_telemetry(r, t, "x", 0), OV_ERR_INVALID);
        EXPECT_EQ(mpsk_receiver_set_telemetry(r, nullptr, nullptr, 1), OV_OK);
        EXPECT_EQ(r->loops.tlm, nullptr);
        EXPECT_EQ(r->loops.sync.tlm, nullptr);
        ov_tlm_destroy(t);
        mpsk_receiver_destroy(r);
    }
}

namespace {

// Two-sided 99 % interval of a binomial count (n trials, probability p), from
// the exact distribution summed in log space.
std::pair<size_t, size_t> binomial_99(size_t n, double p) {
    const double nd = static_cast<double>(n);
    double cdf = 0.0;
    size_t lo = 0, hi = 0;
    bool have_lo = false;
    for (size_t k = 0; k <= n; ++k) {
        const double kd = static_cast<double>(k);
        cdf += std::exp(std::lgamma(nd + 1) - std::lgamma(kd + 1) - std::lgamma(nd - kd + 1) + kd * std::log(p) +
                        (nd - kd) * std::log1p(-p));
        if (!have_lo && cdf >= 0.005) {
            lo = k;
            have_lo = true;
        }
        if (cdf >= 0.995) {
            hi = k;
            break;
        }
    }
    return {lo, hi};
}

} // namespace

TEST(MpskReceiver, BitErrorRatesOfRrcBpskAndQpsk) {
    // The synthesis engine's RRC signals (sps 8, beta 0.35) on a carrier at 0.01
    // cycles per sample; the receivers tuned 5e-5 away and built for a 200 ppm
    // faster clock; bits counted from 5000 symbols after lock_time, about 400
    // expected errors per point (40 in the sanitizer build).
#if defined(__SANITIZE_ADDRESS__)
    const double expected = 40.0;
#else
    const double expected = 400.0;
#endif
    struct Point {
        uint32_t type;
        int m;
        double ebn0_db, p, lock_thresh;
    } points[] = {
        {WFM_SYNTH_QPSK, 4, 4.0, 1.2501e-2, 0.3},
        {WFM_SYNTH_QPSK, 4, 6.0, 2.3883e-3, 0.0},
        {WFM_SYNTH_QPSK, 4, 8.0, 1.9091e-4, 0.0},
        {WFM_SYNTH_BPSK, 2, 6.0, 2.3883e-3, 0.0},
    };
    std::vector<float> taps(2 * 8 * 8 + 1);
    wfm_rrc_taps(8, 8, taps.data(), 0.35);
    for (const auto& pt : points) {
        const int bps = pt.m == 4 ? 2 : 1;
        const size_t n_bits = static_cast<size_t>(expected / pt.p);
        const size_t skip_max = 20000;
        const size_t n_sym = n_bits / static_cast<size_t>(bps) + skip_max;
        const uint32_t seed = 91, pn_len = 23;
        wfm_synth_t* tx = wfm_synth_create(pt.type, WFM_SNR_EBNO, seed, 8, pn_len, 0, 1.0, 0.01, pt.ebn0_db, 0.0, 0);
        ASSERT_NE(tx, nullptr);
        ASSERT_EQ(wfm_synth_set_rrc(tx, taps.data(), taps.size()), 0);
        wfm_synth_t* ref = wfm_synth_create(pt.type, WFM_SNR_EBNO, seed, 1, pn_len, 0, 0.0, 0.0, 100.0, 0.0, 0);
        cvec sy(n_sym + 64);
        wfm_synth_steps(ref, sy.data(), sy.size());
        wfm_synth_destroy(ref);
        // The reference symbols as indices in the receiver's own constellation.
        std::vector<int> sent(sy.size());
        const double off = std::remainder(std::atan2(sy[0].im, sy[0].re), M_PI / 2);
        for (size_t i = 0; i < sy.size(); ++i) {
            const double a = std::atan2(sy[i].im, sy[i].re) - off + (pt.m == 4 ? M_PI / 4 : 0.0);
            sent[i] = demap_index(ov_cf32{static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))}, pt.m);
        }
        mpsk_receiver_t* r = mpsk_receiver_create(pt.m, 0, 1, 8, 0, 64, 8.0 * (1 + 2e-4), 0.35, 0.002, 0.0, 0.002,
                                                  pt.lock_thresh, 0.01 - 5e-5, 0.0, 0);
        ASSERT_NE(r, nullptr);
        cvec out;
        std::vector<double> freq, rate;
        cvec block(8192), sym(8192);
        for (size_t done = 0; done < n_sym * 8; done += block.size()) {
            wfm_synth_steps(tx, block.data(), block.size());
            const size_t k = mpsk_receiver_steps(r, block.data(), block.size(), sym.data(), sym.size());
            out.insert(out.end(), sym.begin(), sym.begin() + static_cast<long>(k));
            freq.push_back(mpsk_receiver_get_norm_freq(r));
            rate.push_back(mpsk_receiver_get_timing_rate(r));
        }
        wfm_synth_destroy(tx);
        const int64_t lt = mpsk_receiver_get_lock_time(r);
        ASSERT_GE(lt, 0) << pt.ebn0_db;
        const size_t skip = static_cast<size_t>(lt) + 5000;
        ASSERT_LT(skip, skip_max - 200);
        // Bit errors through the Gray code, after the lag and the M-fold
        // rotation that fit the first 200 counted symbols.
        size_t bit_errors = 0, bits_counted = 0;
        {
            long best_lag = 0;
            int best_rot = 0;
            size_t best = ~size_t{0};
            for (long lag = -40; lag <= 40; ++lag)
                for (int rr = 0; rr < pt.m; ++rr) {
                    size_t e = 0;
                    for (size_t j = skip; j < skip + 200; ++j)
                        e += demap_index(out[j], pt.m) != (sent[static_cast<size_t>(static_cast<long>(j) + lag)] + rr) % pt.m;
                    if (e < best) {
                        best = e;
                        best_lag = lag;
                        best_rot = rr;
                    }
                }
            for (size_t j = skip; j < out.size() && bits_counted < n_bits; ++j) {
                const long kk = static_cast<long>(j) + best_lag;
                if (kk < 0 || static_cast<size_t>(kk) >= sent.size())
                    break;
                const int a = demap_index(out[j], pt.m), b = (sent[static_cast<size_t>(kk)] + best_rot) % pt.m;
                const int ga = a ^ (a >> 1), gb = b ^ (b >> 1);
                bit_errors += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(ga ^ gb)));
                bits_counted += static_cast<size_t>(bps);
            }
        }
        EXPECT_GT(bits_counted, n_bits * 9 / 10) << pt.ebn0_db;
        const auto [lo, hi] = binomial_99(bits_counted, pt.p);
        EXPECT_GE(bit_errors, lo) << pt.m << " at " << pt.ebn0_db << " dB: " << bit_errors << " in " << bits_counted;
        EXPECT_LE(bit_errors, hi) << pt.m << " at " << pt.ebn0_db << " dB: " << bit_errors << " in " << bits_counted;
        // The loops' averages over the counted span.
        const size_t first_block = (skip * 8) / block.size() + 1;
        double fsum = 0.0, rsum = 0.0;
        for (size_t i = first_block; i < freq.size(); ++i) {
            fsum += freq[i];
            rsum += rate[i];
        }
        const double nb = static_cast<double>(freq.size() - first_block);
        EXPECT_NEAR(fsum / nb, 0.01, 5e-6) << pt.ebn0_db;
        EXPECT_NEAR(rsum / nb, 8.0, 2e-4) << pt.ebn0_db;
        mpsk_receiver_destroy(r);
    }
}

namespace {

// The carrier stage written out plainly, per symbol y (the strobe before the output rotation):
// the M-th power discriminator in single precision, the lock average and one look of the
// detector (8 hits, 32 misses, thresholds t and 0.8 t), the lock time dated before the symbol
// count moves, then the PI filter and the oscillator control.
struct CarrierModel {
    int m;
    double kp, ki, scale, integ = 0.0, freq_ctrl = 0.0, lock = 0.0, last_error = 0.0;
    uint64_t n_sym = 0;
    int64_t lock_time = -1;
    lockdet_t ld{};
    float turn_re = 0.0f, turn_im = 0.0f; // average of strobe conj(mid-symbol sample), 1/1024 per symbol
    // Average of x^2, x = (|y|^2 - |prev|^2) / (|y|^2 + |prev|^2) over pairs of strobes: 1/3 on
    // noise alone, where above 0.31 the integrator rests (unlocked: returns by 1/1024 a symbol).
    float spread = 0.0f;
    ov_cf32 prev{0.0f, 0.0f};
    size_t rested = 0;

    CarrierModel(int m_, double bn, double zeta, double sps_lo, double thresh) : m(m_), scale(1.0 / (2 * M_PI * sps_lo)) {
        loop_filter_t lf{};
        loop_filter_init(&lf, bn, zeta, 1.0);
        kp = lf.kp;
        ki = lf.ki;
        lockdet_init(&ld, thresh, 0.8 * thresh, 8, 32);
    }

    // The detector's look: a miss while the average turn says a false lock (a quarter of its
    // 2 pi/M per symbol, pi/2M, against none on the carrier), allowing 3 scatters of the average's
    // angle (sqrt(2/2n) after n symbols, from an average of about 2047): while locked, past both
    // pi/4M and the 3 scatters; before a declaration, anywhere but 3 scatters below pi/2M and
    // below pi/4M.
    double look() const {
        const double angle = std::atan2(std::fabs(turn_im), static_cast<double>(turn_re));
        const double half_way = M_PI / (4 * m);
        const double n = static_cast<double>(n_sym + 1), memory = 2047.0;
        const double scatter3 = 3.0 * std::sqrt(2.0 * (n + memory) / (2.0 * n * memory));
        if (ld.locked) {
            if (!(lock >= ld.down_thresh) || (turn_im == 0.0f && turn_re <= 0.0f))
                return lock;
            return angle > std::max(half_way, scatter3) ? -INFINITY : lock;
        }
        if (!(lock > ld.up_thresh))
            return lock;
        return angle < std::min(half_way, 2 * half_way - scatter3) ? lock : -INFINITY;
    }

    void symbol(ov_cf32 y, ov_cf32 mid) {
        const float py = y.re * y.re + y.im * y.im, pp = prev.re * prev.re + prev.im * prev.im;
        if (py + pp > 0.0f) {
            const float x = (py - pp) / (py + pp);
            spread += (x * x - spread) * (1.0f / 128.0f);
        }
        prev = y;
        const float tr = y.re * mid.re + y.im * mid.im, ti = y.im * mid.re - y.re * mid.im;
        turn_re += (tr - turn_re) / 1024.0f;
        turn_im += (ti - turn_im) / 1024.0f;
        const float p = y.re * y.re + y.im * y.im;
        float c = 0.0f, e = 0.0f;
        if (p > 1e-12f) {
            float cm = (y.re * y.re - y.im * y.im) / p, sm = 2.0f * y.re * y.im / p;
            for (int order = 2; order < m; order *= 2) {
                const float c_next = order == 2 ? cm * cm - sm * sm : cm * cm - 4.0f * sm * sm;
                sm = cm * sm;
                cm = c_next;
            }
            c = cm;
            e = sm;
        }
        lock += 0.05 * (static_cast<double>(c) - lock);
        if (lockdet_step(&ld, look()) && lock_time == -1)
            lock_time = static_cast<int64_t>(n_sym);
        n_sym += 1;
        last_error = e;
        if (!(spread > 0.31f)) {
            integ += ki * e;
        } else {
            rested += 1;
            if (!ld.locked)
                integ -= integ * (1.0 / 1024.0);
        }
        freq_ctrl = -(kp * e + integ) * scale;
    }
};

// RRC M-PSK (offset carrier, slightly fast clock), then noise alone: acquisition, carrier and
// timing lock, then the drop.
cvec lock_then_noise(int m, size_t syms, size_t noise, double freq, uint32_t seed) {
    cvec x = rrc(random_symbols(syms, m, seed), m, 1.0 + 1e-4, freq);
    ovtest::append_noise(x, noise, 0.1f, seed + 1);
    return x;
}

// A real signal carrying x at a quarter of twice its rate: Re{x(n/2) e^(j pi n / 2)}, each
// complex sample held for two real ones.
std::vector<float> quarter_rate_real(const cvec& x) {
    std::vector<float> r(2 * x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const float s = i % 2 ? -1.0f : 1.0f;
        r[2 * i] = s * x[i].re;
        r[2 * i + 1] = -s * x[i].im;
    }
    return r;
}

// Per input that produced a symbol: the symbol, then the carrier and timing readings.
bytes receiver_record(mpsk_receiver_t* r, const cvec& x, size_t from, size_t to) {
    bytes rec;
    for (size_t i = from; i < to; ++i) {
        ov_cf32 sym;
        if (!mpsk_receiver_steps(r, &x[i], 1, &sym, 1))
            continue;
        const double v[] = {mpsk_receiver_get_lock(r), mpsk_receiver_get_last_error(r),
                            mpsk_receiver_get_norm_freq(r), mpsk_receiver_get_nco_freq(r),
                            mpsk_receiver_get_timing_rate(r), r->loops.sync.lock_stat};
        const int64_t t[] = {mpsk_receiver_get_lock_time(r), mpsk_receiver_get_locked(r), r->loops.sync.ld.locked};
        ovtest::put_bytes(rec, &sym);
        ovtest::put_bytes(rec, v, 6);
        ovtest::put_bytes(rec, t, 3);
    }
    return rec;
}

// The input index after which the symbol count reaches `n`.
size_t input_of_symbol(const cvec& x, mpsk_receiver_t* r, uint64_t n) {
    for (size_t i = 0; i < x.size(); ++i) {
        ov_cf32 sym;
        mpsk_receiver_steps(r, &x[i], 1, &sym, 1);
        if (r->loops.n_sym >= n)
            return i + 1;
    }
    return x.size();
}

} // namespace

// Symbol by symbol, the carrier stage against the plain model for every m, through acquisition,
// lock and the drop on noise: lock average, decision, lock time, error, integrator, control.
TEST(MpskReceiver, CarrierStageFollowsThePlainModel) {
    for (int m : {2, 4, 8}) {
        SCOPED_TRACE(m);
        const cvec x = lock_then_noise(m, 1500, 8 * 800, 0.003, 20 + m);
        mpsk_receiver_t* r = mpsk_receiver_create(m, 0, 1, 8, 0, 0, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0028, 0.0, 0);
        ASSERT_NE(r, nullptr);
        CarrierModel mo(m, 0.01, 0.7071067811865476, 8.0, 0.4999); // the defaults for zeta 0, threshold 0
        EXPECT_NEAR(r->loops.freq_scale, mo.scale, 1e-18);
        mo.scale = r->loops.freq_scale; // the same value, to the bit as the receiver forms it
        // The symbol before the output rotation: exact for m 2 and 8 (no rotation), within a
        // rounding of the rotation for m 4.
        const float rc = static_cast<float>(std::cos(M_PI / 4)), rs = static_cast<float>(std::sin(M_PI / 4));
        const double tol = m == 4 ? 1e-5 : 0.0;
        int64_t drop_at = -1;
        for (size_t i = 0; i < x.size(); ++i) {
            ov_cf32 sym;
            // The strobe before this one (the first symbol's is the strobe that seeded the loop).
            const ov_cf32 before = r->loops.sync.prev;
            if (!mpsk_receiver_steps(r, &x[i], 1, &sym, 1))
                continue;
            mo.prev = before;
            // The strobe's mid-symbol sample is still in the timing loop's ring (one output per input).
            const ov_cf32 mid = r->loops.sync.ring[r->loops.sync.m_out / 2];
            const ov_cf32 y = m == 4 ? ov_cf32{sym.re * rc + sym.im * rs, sym.im * rc - sym.re * rs} : sym;
            // For m 4 the model's strobe is within a rounding of the receiver's: take the turn's
            // product from the receiver's own strobe (the ring's newest entry).
            mo.symbol(y, mid);
            if (m == 4) {
                mo.turn_re = r->loops.turn[0];
                mo.turn_im = r->loops.turn[1];
                mo.spread = r->loops.sync.strobe_spread;
            }
            ASSERT_NEAR(mo.spread, r->loops.sync.strobe_spread, m == 4 ? 1e-5 : 0.0) << i;
            const mpsk_rx_loops_t& l = r->loops;
            ASSERT_EQ(l.n_sym, mo.n_sym) << i;
            ASSERT_EQ(l.lock_time, mo.lock_time) << i;
            ASSERT_EQ(l.car_ld.locked, mo.ld.locked) << i;
            ASSERT_EQ(l.car_ld.cnt, mo.ld.cnt) << i;
            ASSERT_NEAR(l.lock, mo.lock, tol) << i;
            ASSERT_NEAR(l.last_error, mo.last_error, 10 * tol) << i;
            ASSERT_NEAR(l.car_lf.integ, mo.integ, tol) << i;
            ASSERT_NEAR(l.freq_ctrl, mo.freq_ctrl, tol) << i;
            if (m != 4) { // the model's values also hold to the bit
                ASSERT_EQ(l.lock, mo.lock) << i;
                ASSERT_EQ(l.freq_ctrl, mo.freq_ctrl) << i;
            }
            if (mo.lock_time >= 0 && !mo.ld.locked && drop_at < 0)
                drop_at = static_cast<int64_t>(mo.n_sym);
            // The model's state stands in for the receiver's from here on: a rounding of the
            // rotation for m 4 never accumulates.
            mo.lock = l.lock;
            mo.integ = l.car_lf.integ;
        }
        EXPECT_GE(mo.lock_time, 0);
        EXPECT_GT(drop_at, mo.lock_time);
        EXPECT_GT(mo.rested, 100u); // the noise at the end
        mpsk_receiver_destroy(r);
    }
}

// A blob saved a few symbols before the carrier lock time, on it, after it, around the timing
// lock and part way into the drop restores into a fresh receiver whose run then equals the
// uncut one: symbols, lock time and decisions, readings, final blob. Complex and real input.
TEST(MpskReceiver, RestoresAroundLockAndDrop) {
    const cvec x = lock_then_noise(4, 1500, 8 * 200, 0.003, 31);
    auto make = [] {
        return ovtest::own(mpsk_receiver_create(4, 0, 1, 8, 0, 0, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0028, 0.0, 1),
                           mpsk_receiver_destroy);
    };
    auto probe = make();
    receiver_record(probe.get(), x, 0, x.size());
    const int64_t lock_time = mpsk_receiver_get_lock_time(probe.get());
    ASSERT_GT(lock_time, 10);
    ASSERT_FALSE(mpsk_receiver_get_locked(probe.get())); // dropped on the noise
    std::vector<size_t> cuts;
    for (int64_t back : {5, 3, 1, 0, -1, -4}) {
        auto p = make();
        cuts.push_back(input_of_symbol(x, p.get(), static_cast<uint64_t>(lock_time - back)));
    }
    cuts.push_back(1500 * 8 + 100); // into the noise, the lock held
    cuts.push_back(1500 * 8 + 8 * 20); // part way through the drop run
    ovtest::check_restore_at_cuts(
        make, [&](mpsk_receiver_t* r, size_t from, size_t to) { return receiver_record(r, x, from, to); }, state,
        mpsk_receiver_set_state, x.size(), cuts);

    // Real input: the same cuts through the half-band front end (odd and even inputs).
    const std::vector<float> xr = quarter_rate_real(x);
    auto make_r = [] {
        return ovtest::own(
            mpsk_receiver_create_real(4, 0, 1, 8, 0, 0, 16.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.25 + 0.0014, 0.0, 1),
            mpsk_receiver_destroy);
    };
    auto record_r = [&](mpsk_receiver_t* r, size_t from, size_t to) {
        bytes rec;
        for (size_t i = from; i < to; ++i) {
            ov_cf32 sym;
            if (!mpsk_receiver_steps_real(r, &xr[i], 1, &sym, 1))
                continue;
            const int64_t t[] = {mpsk_receiver_get_lock_time(r), mpsk_receiver_get_locked(r)};
            const double v[] = {mpsk_receiver_get_lock(r), mpsk_receiver_get_norm_freq(r)};
            ovtest::put_bytes(rec, &sym);
            ovtest::put_bytes(rec, t, 2);
            ovtest::put_bytes(rec, v, 2);
        }
        return rec;
    };
    auto probe_r = make_r();
    record_r(probe_r.get(), 0, xr.size());
    const int64_t lock_time_r = mpsk_receiver_get_lock_time(probe_r.get());
    ASSERT_GT(lock_time_r, 10);
    std::vector<size_t> cuts_r;
    {
        auto p = make_r();
        for (size_t i = 0; i < xr.size(); ++i) {
            ov_cf32 sym;
            mpsk_receiver_steps_real(p.get(), &xr[i], 1, &sym, 1);
            for (int64_t back : {3, 1, 0})
                if (p->loops.n_sym == static_cast<uint64_t>(lock_time_r - back) && (cuts_r.empty() || cuts_r.back() < i))
                    cuts_r.push_back(i + 1 + (back == 1 ? 1 : 0)); // one of them on an odd input
        }
    }
    ASSERT_GE(cuts_r.size(), 3u);
    ovtest::check_restore_at_cuts(make_r, record_r, state, mpsk_receiver_set_state, xr.size(), cuts_r);
}

// Reset versus a fresh receiver, complex and real input, with the AGC: the warm-up leaves both
// loops locked, counters and lock time set, the oscillator and converter mid-way.
TEST(MpskReceiver, ResetRunsLikeAFreshObject) {
    const cvec warm = lock_then_noise(8, 900, 8 * 20, 0.004, 41), x = lock_then_noise(8, 1200, 8 * 100, 0.004, 42);
    ovtest::check_reset_like_fresh(
        [] {
            return ovtest::own(mpsk_receiver_create(8, 0, 1, 8, 1, 32, 8.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0038, 0.0, 1),
                               mpsk_receiver_destroy);
        },
        [&](mpsk_receiver_t* r) {
            bits(r, warm);
            ASSERT_GE(mpsk_receiver_get_lock_time(r), 0);
        },
        mpsk_receiver_reset,
        [&](mpsk_receiver_t* r) {
            bytes rec = state(r);
            const bytes b = bits(r, x); // differential: the demapper's previous symbol too
            rec.insert(rec.end(), b.begin(), b.end());
            const bytes end = state(r);
            rec.insert(rec.end(), end.begin(), end.end());
            return rec;
        });
    const std::vector<float> xr = quarter_rate_real(x), wr = quarter_rate_real(warm);
    ovtest::check_reset_like_fresh(
        [] {
            return ovtest::own(
                mpsk_receiver_create_real(8, 0, 1, 8, 1, 32, 16.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.25 + 0.0019, 0.0, 1),
                mpsk_receiver_destroy);
        },
        [&](mpsk_receiver_t* r) {
            bits_real(r, std::vector<float>(wr.begin(), wr.end() - 1)); // a half-band input pending
            ASSERT_GE(mpsk_receiver_get_lock_time(r), 0);
        },
        mpsk_receiver_reset,
        [&](mpsk_receiver_t* r) {
            bytes rec = state(r);
            const bytes b = bits_real(r, xr);
            rec.insert(rec.end(), b.begin(), b.end());
            const bytes end = state(r);
            rec.insert(rec.end(), end.begin(), end.end());
            return rec;
        });
}
