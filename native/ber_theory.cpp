// Error-rate theory and measurement helpers: theory curves and their inverse,
// EVM, settling budgets, lock onset and the inverse-binomial confidence interval.
#include <cmath>
#include <complex>
#include <limits>

#include "ber/ber_theory.h"
#include "ber_detail.h"
#include "det/det_core.h"
#include "ov/ov_checked.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSinPi8 = 0.3826834323650898;
// 1 - 0.99 as the double arithmetic forms it, the level used when conf is out of range.
constexpr double kDefaultAlpha = 0.010000000000000009;

// x with P(a, x) = 1 - Q(a, x) = p for the gamma distribution of shape `a`,
// where z = Phi^-1(p): the Cornish-Fisher expansion about the normal quantile.
// Each term is about 1/sqrt(a) of the one before, so for the shapes it is used
// at (above 2^31 - 1) the terms past these are below a unit in the last place.
double gamma_quantile_large(double a, double z) {
    const double sa = std::sqrt(a), z2 = z * z;
    return a + sa * z + (z2 - 1.0) / 3.0 + z * (z2 - 7.0) / (36.0 * sa) - (3.0 * z2 * z2 + 7.0 * z2 - 16.0) / (810.0 * a) +
           z * (9.0 * z2 * z2 + 256.0 * z2 - 433.0) / (38880.0 * a * sa);
}

} // namespace

namespace ov::ber {

int64_t round_half_away(double x) {
    return ov::saturate_cast<int64_t>(x + std::copysign(kJustBelowHalf, x));
}

} // namespace ov::ber

double ber_qfunc(double x) { return 0.5 * std::erfc(x * 0.7071067811865475); }

double ber_theory_ser(int m, double esn0) {
    if (esn0 <= 0.0)
        return m <= 2 ? 0.5 : 1.0 - 1.0 / m;
    if (m <= 2)
        return ber_qfunc(std::sqrt(2.0 * esn0));
    if (m == 4)
        return 2.0 * ber_qfunc(std::sqrt(esn0));
    return 2.0 * ber_qfunc(std::sqrt(2.0 * esn0) * kSinPi8);
}

double ber_theory_ber(int m, double esn0) {
    const int b = m == 4 ? 2 : m == 8 ? 3 : 1;
    if (m <= 4)
        return ber_qfunc(std::sqrt(2.0 * esn0 / b));
    return ber_theory_ser(m, esn0) / b;
}

double ber_esn0_db_for_ser(int m, double ser) {
    if (!(ser > 0.0) || ser >= ber_theory_ser(m, 0.1))
        return -10.0;
    if (ber_theory_ser(m, 10000.0) >= ser)
        return 40.0;
    double lo = -10.0, hi = 40.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (ber_theory_ser(m, std::pow(10.0, mid / 10.0)) > ser)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}

double ber_evm_scatter_floor_db(int m) {
    const double a = M_PI / (m > 2 ? m : 2);
    return 10.0 * std::log10(2.0 - 2.0 * std::sin(a) / a);
}

double ber_evm_db(const ov_cf32* rx, uint64_t n, uint64_t lo, uint64_t hi, int m) {
    if (!rx)
        return 0.0;
    const uint64_t end = n < hi ? n : hi;
    if (lo >= end || end - lo <= 19)
        return 0.0;
    const int M = m > 2 ? m : 2;
    const double L = static_cast<double>(end - lo);
    double P = 0.0;
    std::complex<double> S = 0.0;
    for (uint64_t i = lo; i < end; ++i) {
        const std::complex<double> z(rx[i].re, rx[i].im);
        P += z.real() * z.real() + z.imag() * z.imag();
        std::complex<double> zm = z;
        for (int k = 1; k < M; ++k)
            zm = ov::ber::cmul(zm, z);
        S += zm;
    }
    // Squares of float32 components cannot overflow a double sum, so P is
    // finite exactly when every sample is. A NaN or infinite sample has no
    // error vector: the figure is NaN, never a perfect -120 dB.
    if (!std::isfinite(P))
        return kNaN;
    const double rms = std::sqrt(P / L);
    if (rms < 1e-20)
        return 0.0;
    if (!std::isfinite(S.real()) || !std::isfinite(S.imag())) {
        // z^8 of samples near the float32 limit overflows; the angle of the
        // sum is the same on samples scaled to unit power.
        S = 0.0;
        for (uint64_t i = lo; i < end; ++i) {
            const std::complex<double> z(rx[i].re / rms, rx[i].im / rms);
            std::complex<double> zm = z;
            for (int k = 1; k < M; ++k)
                zm = ov::ber::cmul(zm, z);
            S += zm;
        }
    }
    const double rot = std::atan2(S.imag(), S.real()) / M;
    const std::complex<double> derot(std::cos(rot), -std::sin(rot));
    double e = 0.0;
    for (uint64_t i = lo; i < end; ++i) {
        const std::complex<double> w = ov::ber::cmul(std::complex<double>(rx[i].re, rx[i].im), derot) / rms;
        const int64_t k = ov::ber::round_half_away(std::atan2(w.imag(), w.real()) * M / (2.0 * M_PI));
        const double ang = 2.0 * M_PI * static_cast<double>(k) / M;
        const double dr = w.real() - std::cos(ang), di = w.imag() - std::sin(ang);
        e += dr * dr + di * di;
    }
    const double evm = e / L;
    if (evm > 0.0)
        return 10.0 * std::log10(evm);
    return evm == 0.0 ? -120.0 : kNaN; // -120 only for a perfect constellation
}

uint64_t ber_settle_syms(double bn_timing, double bn_carrier) {
    double t = 0.0;
    if (bn_timing > 0.0)
        t += 5.0 / bn_timing;
    if (bn_carrier > 0.0)
        t += 5.0 / bn_carrier;
    return ov::saturate_cast<uint64_t>(2.0 * t);
}

int ber_lock_symbol(const uint8_t* flags, uint64_t len, uint64_t sustain, double min_frac) {
    if (!flags || len == 0)
        return -1;
    if (sustain == 0)
        sustain = 200;
    if (!(min_frac > 0.0))
        min_frac = 0.9;
    uint64_t total = 0;
    for (uint64_t i = 0; i < len; ++i)
        total += flags[i] != 0;
    if (total == 0)
        return -1;
    // The end of the run of set flags starting at j only moves forward, so the
    // walk is linear in len.
    uint64_t e = 0, ones_before = 0;
    const uint64_t last = len < static_cast<uint64_t>(std::numeric_limits<int>::max())
                              ? len
                              : static_cast<uint64_t>(std::numeric_limits<int>::max());
    for (uint64_t j = 0; j < last; ++j) {
        const uint64_t rem = len - j;
        if (rem < sustain)
            return -1;
        if (e < j)
            e = j;
        while (e < len && flags[e])
            ++e;
        if (e - j >= sustain &&
            static_cast<double>(total - ones_before) / static_cast<double>(rem) >= min_frac)
            return static_cast<int>(j);
        ones_before += flags[j] != 0;
    }
    return -1;
}

uint64_t ber_settle_from(uint64_t budget, int timing_lock, int carrier_lock) {
    uint64_t r = budget;
    if (timing_lock > 0 && static_cast<uint64_t>(timing_lock) > r)
        r = static_cast<uint64_t>(timing_lock);
    if (carrier_lock > 0 && static_cast<uint64_t>(carrier_lock) > r)
        r = static_cast<uint64_t>(carrier_lock);
    return r;
}

void ber_confidence(uint64_t errors, uint64_t trials, double conf, ber_interval_t* out) {
    if (!out)
        return;
    double alpha;
    if (conf > 0.0 && conf < 1.0) {
        alpha = 1.0 - conf;
    } else {
        alpha = kDefaultAlpha;
        conf = 0.99;
    }
    ber_interval_t r{};
    r.conf = conf;
    r.errors = errors;
    r.symbols = trials;
    const double N = static_cast<double>(trials);
    if (trials == 0) {
        r.p_hat = kNaN;
        r.lo = 0.0;
        r.hi = kInf;
        r.rel = kInf;
    } else if (errors == 0) {
        const double t = det_threshold(alpha);
        r.p_hat = 0.0;
        r.lo = 0.0;
        r.hi = 0.5 * t * t / N;
        r.rel = kInf;
    } else {
        // The limits are quantiles of the gamma distribution whose shape is the
        // error count: from the non-coherent detection threshold (whose looks
        // are a 32-bit count) up to 2^31 - 1 errors, beyond that from the
        // normal expansion, which is exact to double precision there. A cap at
        // 2^31 - 1 would put the interval of 4e9 errors at the rate of 2.1e9,
        // away from its own estimate.
        if (errors <= 2147483647u) {
            const int32_t K = static_cast<int32_t>(errors);
            const double t1 = det_threshold_noncoherent(1.0 - alpha / 2.0, K);
            const double t2 = det_threshold_noncoherent(alpha / 2.0, K);
            r.lo = 0.5 * t1 * t1 / N;
            r.hi = 0.5 * t2 * t2 / N;
        } else {
            const double a = static_cast<double>(errors), z = det_q_inv(alpha / 2.0);
            r.lo = gamma_quantile_large(a, -z) / N;
            r.hi = gamma_quantile_large(a, z) / N;
        }
        r.rel = 1.0 / std::sqrt(static_cast<double>(errors));
        const double rr = static_cast<double>(errors);
        r.p_hat = (errors == 1 || trials == 1) ? rr / N : (rr - 1.0) / (N - 1.0);
    }
    *out = r;
}
