// The integrate-and-dump matched bank: its arms delay the window by fractions
// of a sample, and the receivers built on it reach the bit error rate of an
// ideal integrate-and-dump on rectangular symbols, at 4 samples per symbol and
// behind the real-input front end at 8.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "mpskrx/mpsk_receiver_core.h"
#include "ratecvt/RateConverter_core.h"
#include "resamp_ctrl.h"

namespace {

struct RcDel {
    void operator()(RateConverter* rc) const { RateConverter_destroy(rc); }
};
struct RxDel {
    void operator()(mpsk_receiver_t* r) const { mpsk_receiver_destroy(r); }
};
using RcPtr = std::unique_ptr<RateConverter, RcDel>;
using RxPtr = std::unique_ptr<mpsk_receiver_t, RxDel>;

const resamp_t* terminal(const RateConverter* rc) { return static_cast<const resamp_t*>(rc->stage[rc->nstages - 1]); }

// Symbol indices, and rectangular M-PSK at sps samples per symbol (a whole
// number or not: sample i carries symbol floor(i / sps)) turned by `phase`, with
// complex white noise for Eb/N0 (none at 100 dB or more).
struct Signal {
    std::vector<int> sent;
    std::vector<ov_cf32> x;
};

double point_angle(int k, int m) { return 2 * M_PI * k / m + (m == 4 ? M_PI / 4 : 0.0); }

Signal rect_psk(int m, size_t n_sym, double sps, double ebn0_db, double phase, uint32_t seed) {
    std::mt19937 g(seed);
    Signal s;
    s.sent.resize(n_sym);
    for (auto& k : s.sent)
        k = static_cast<int>(g() % static_cast<unsigned>(m));
    const double esn0 = std::log2(m) * std::pow(10.0, ebn0_db / 10.0);
    const double sigma = ebn0_db >= 100.0 ? 0.0 : std::sqrt(sps / esn0 / 2.0);
    std::normal_distribution<double> nd;
    s.x.resize(static_cast<size_t>(static_cast<double>(n_sym) * sps) - 1);
    for (size_t i = 0; i < s.x.size(); ++i) {
        const double a = point_angle(s.sent[static_cast<size_t>(static_cast<double>(i) / sps)], m) + phase;
        s.x[i] = {static_cast<float>(std::cos(a) + sigma * nd(g)), static_cast<float>(std::sin(a) + sigma * nd(g))};
    }
    return s;
}

// The same symbols as a real signal on a carrier at a quarter of the sample rate.
std::vector<float> on_quarter_rate(const std::vector<ov_cf32>& x) {
    std::vector<float> r(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const int q = static_cast<int>(i % 4); // e^(j pi i / 2): 1, j, -1, -j
        r[i] = q == 0 ? x[i].re : (q == 1 ? -x[i].im : (q == 2 ? -x[i].re : x[i].im));
    }
    return r;
}

int index_of(ov_cf32 v, int m) {
    // The receivers put QPSK on the diagonals, the other orders on the axes.
    const double a = std::atan2(v.im, v.re) - (m == 4 ? M_PI / 4 : 0.0);
    return static_cast<int>(((std::lround(m * a / (2 * M_PI)) % m) + m) % m);
}

// Gray-coded bit errors of the symbols from `skip` on, at the lag and M-fold
// rotation that fit the first 500 of them best; *bits gets the bits counted.
size_t bit_errors(const std::vector<ov_cf32>& out, const std::vector<int>& sent, int m, size_t skip, size_t* bits) {
    long best_lag = 0;
    int best_rot = 0;
    size_t best = ~size_t{0};
    for (long lag = -60; lag <= 60; ++lag)
        for (int r = 0; r < m; ++r) {
            size_t e = 0;
            for (size_t j = skip; j < skip + 500; ++j)
                e += index_of(out[j], m) != (sent[static_cast<size_t>(static_cast<long>(j) + lag)] + r) % m;
            if (e < best) {
                best = e;
                best_lag = lag;
                best_rot = r;
            }
        }
    const int bps = m == 2 ? 1 : (m == 4 ? 2 : 3);
    size_t errors = 0;
    *bits = 0;
    for (size_t j = skip; j < out.size(); ++j) {
        const long k = static_cast<long>(j) + best_lag;
        if (k >= static_cast<long>(sent.size()))
            break;
        const int a = index_of(out[j], m), b = (sent[static_cast<size_t>(k)] + best_rot) % m;
        errors += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>((a ^ (a >> 1)) ^ (b ^ (b >> 1)))));
        *bits += static_cast<size_t>(bps);
    }
    return errors;
}

} // namespace

// Every arm integrates h samples' worth (the same sum) within the window's
// sample range, and each arm sits a further 1/L of a sample earlier than the one
// before, arm L - 1 running on into arm 0 of the next input: the window moves
// smoothly with the phase the timing loop steers (by exactly 1/L for a whole h;
// off the sample grid its edges are parts of samples, and the taps' centre moves
// by 1/L give or take a quarter of that). With taps of 0 or 1 alone every arm
// off the grid was one filter: a step of a whole sample, then none.
TEST(IanddBank, ArmsDelayByFractionsOfASample) {
    struct Case {
        double sps, rate; // bank samples per symbol h = sps / rate
        uint64_t phases;
    } cases[] = {{4.0, 1.0, 16}, {8.0, 1.0, 64}, {2.0, 1.0, 16}, {5.0, 1.0, 32}, {8.0, 8.0 / 8.5, 64}, {6.0, 0.75, 8}};
    for (const auto& c : cases) {
        RcPtr rc(RateConverter_create_matched(1, RC_PULSE_IANDD, 1, c.phases, c.rate, 0.0, c.sps));
        ASSERT_TRUE(rc);
        const double h = RateConverter_get_bank_sps(rc.get());
        ASSERT_NEAR(h, c.sps / c.rate, 1e-12);
        const bool whole = h == std::floor(h);
        const resamp_t* t = terminal(rc.get());
        ASSERT_EQ(t->phases, c.phases);
        const double top = 1.0 / rc->bank_energy, L = static_cast<double>(t->phases);
        std::vector<double> centre;
        double worst_sum = 0.0;
        for (uint64_t j = 0; j < t->phases; ++j) {
            const float* arm = t->bank + j * t->taps;
            double sum = 0.0, moment = 0.0;
            for (uint64_t k = 0; k < t->taps; ++k) {
                EXPECT_GE(arm[k], 0.0f);
                EXPECT_LE(arm[k], top * (1 + 1e-6));
                sum += arm[k];
                moment += static_cast<double>(k) * arm[k];
            }
            worst_sum = std::fmax(worst_sum, std::fabs(sum - h * top));
            centre.push_back(moment / sum);
        }
        EXPECT_LE(worst_sum, 1e-5) << "h " << h;
        centre.push_back(centre[0] - 1.0); // arm 0 of the next input
        double worst = 0.0;
        for (size_t j = 1; j < centre.size(); ++j)
            worst = std::fmax(worst, std::fabs(centre[j - 1] - centre[j] - 1.0 / L));
        EXPECT_LE(worst, whole ? 1e-5 : 0.25 / L) << "h " << h;
    }
}

// Rectangular symbols into the complex receiver at 4 samples per symbol: the
// bit error rate of an ideal integrate-and-dump (erfc), within the margin the
// loops cost at the default bandwidths (about 1.1 to 1.3 times). The staircase
// bank gave 3 times at 6 dB and 7 times (QPSK) to 11 times (BPSK) at 8 dB.
TEST(IanddReceiver, BitErrorRateAtFourSamplesPerSymbol) {
    const size_t n_sym = 100000; // 240 to 90 errors expected at theory
    struct Case {
        int m;
        double ebn0_db, max_ratio;
    } cases[] = {{2, 6.0, 1.7}, {4, 8.0, 2.0}, {8, 11.0, 1.7}};
    for (const auto& c : cases) {
        const Signal s = rect_psk(c.m, n_sym, 4.0, c.ebn0_db, 0.7, 5);
        RxPtr r(mpsk_receiver_create(c.m, 0, 0, 8, 0, 0, 4.0, 0.35, 0.01, 0.0, 0.01, 0.0, 0.0, 0.0, 0));
        ASSERT_TRUE(r);
        std::vector<ov_cf32> out(s.x.size());
        out.resize(mpsk_receiver_steps(r.get(), s.x.data(), s.x.size(), out.data(), out.size()));
        ASSERT_GT(out.size(), n_sym - 10);
        size_t bits = 0;
        const size_t e = bit_errors(out, s.sent, c.m, 3000, &bits);
        // Gray-coded M-PSK: the symbol error rate of the nearest points over log2 M.
        const double ebn0 = std::pow(10.0, c.ebn0_db / 10.0), k = std::log2(c.m);
        const double p = c.m <= 4 ? 0.5 * std::erfc(std::sqrt(ebn0))
                                  : std::erfc(std::sqrt(k * ebn0) * std::sin(M_PI / c.m)) / k;
        const double ratio = static_cast<double>(e) / (p * static_cast<double>(bits));
        EXPECT_LT(ratio, c.max_ratio) << "m " << c.m << ": " << e << " errors in " << bits;
        EXPECT_GT(ratio, 0.5) << "m " << c.m << ": " << e << " errors in " << bits;
    }
}

// Noiseless rectangular M-PSK on a carrier at fs/4 into the real-input
// receiver at the fewest samples per symbol it takes with m_out derived (8,
// where the terminal bank sees 2 a symbol behind two half-bands), at any carrier
// phase and with a slow clock: no symbol error after the start-up. The staircase
// bank left QPSK at 8 samples per symbol 4.5 % wrong.
TEST(IanddReceiver, RealInputDemodulatesCleanSymbols) {
    for (int m : {2, 4, 8})
        for (double sps : {8.0, 8.004, 10.0, 16.0})
            for (double phase : {0.0, 0.5, 2.0}) {
                const Signal s = rect_psk(m, 6000, sps, 100.0, phase, 7);
                const std::vector<float> xr = on_quarter_rate(s.x);
                RxPtr r(mpsk_receiver_create_real(m, 0, 0, 8, 0, 0, sps, 0.35, 0.01, 0.0, 0.01, 0.0, 0.25, 0.0, 0));
                ASSERT_TRUE(r);
                std::vector<ov_cf32> out(xr.size());
                out.resize(mpsk_receiver_steps_real(r.get(), xr.data(), xr.size(), out.data(), out.size()));
                ASSERT_GT(out.size(), 5900u);
                size_t bits = 0;
                EXPECT_EQ(0u, bit_errors(out, s.sent, m, 2000, &bits)) << "m " << m << " sps " << sps << " phase " << phase;
                EXPECT_GT(bits, 3000u);
            }
}
