// Detection statistics: thresholds, detection probabilities and the searches
// that size dwell, SNR, look count and verification from them.
//
// Every search is bounded: a target that cannot be met (pd_min above 1, a
// dwell that never gets there) ends at a fixed bound with the documented
// failure result instead of running on.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "det/det_core.h"
#include "det_internal.h"
#include "ov/ov_checked.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Dwells up to this are tried one by one, as the definition reads; beyond it
// the (monotone) detection probability is searched by bisection, so a target
// that needs, or never reaches, two billion samples costs a few dozen
// evaluations instead of two billion.
constexpr int32_t kLinearDwells = 4096;

template <class Pd>
int32_t smallest_dwell(Pd pd, double pd_min, int32_t max_dwell) {
    if (max_dwell < 1 || std::isnan(pd_min))
        return -1;
    const int32_t lin = std::min(max_dwell, kLinearDwells);
    for (int32_t d = 1; d <= lin; ++d)
        if (pd(d) >= pd_min)
            return d;
    if (max_dwell == lin || !(pd(max_dwell) >= pd_min))
        return -1;
    int32_t lo = lin, hi = max_dwell; // pd(lo) < pd_min <= pd(hi)
    while (hi - lo > 1) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (pd(mid) >= pd_min)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

// ln erfc(r), also where erfc underflows (r above ~26).
double log_erfc(double r) {
    if (r < 25.0)
        return std::log(std::erfc(r));
    const double z = 1.0 / (r * r);
    // erfc(r) e^(r^2) r sqrt(pi) = 1 - 1/(2r^2) + 3/(4r^4) - ... (asymptotic)
    const double s = 1.0 + z * (-0.5 + z * (0.75 + z * (-1.875 + z * (6.5625 + z * (-29.53125 + z * 162.421875)))));
    return -r * r - std::log(r * std::sqrt(M_PI)) + std::log(s);
}

// erfc(r) e^(r^2), the inverse slope of ln erfc (up to 2/sqrt(pi)).
double erfc_scaled(double r) {
    if (r < 25.0)
        return std::erfc(r) * std::exp(r * r);
    return std::exp(log_erfc(r) + r * r);
}

} // namespace

double det_threshold(double pfa) { return std::sqrt(-2.0 * std::log(pfa)); }

double det_pd(double snr, int32_t dwell, double threshold) {
    return marcum_q(1, std::sqrt(2.0 * static_cast<double>(dwell)) * snr, threshold);
}

int32_t det_dwell(double snr, double pd_min, double pfa, int32_t max_dwell) {
    const double eta = det_threshold(pfa);
    return smallest_dwell([&](int32_t d) { return det_pd(snr, d, eta); }, pd_min, max_dwell);
}

double det_snr(int32_t dwell, double pd_min, double pfa) {
    if (std::isnan(pd_min))
        return kNaN;
    const double eta = det_threshold(pfa);
    double hi = 1.0;
    // 1100 doublings carry hi past the largest double; a target still unmet
    // there is unreachable at any finite SNR.
    int doublings = 0;
    while (!(det_pd(hi, dwell, eta) >= pd_min)) {
        if (++doublings > 1100 || std::isinf(hi))
            return kInf;
        hi *= 2.0;
    }
    double lo = 0.0;
    for (int i = 0; i < 64; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (det_pd(mid, dwell, eta) >= pd_min)
            hi = mid;
        else
            lo = mid;
    }
    return (lo + hi) / 2.0;
}

double det_threshold_noncoherent(double pfa, int32_t n_noncoh) {
    if (n_noncoh < 2)
        return det_threshold(pfa);
    double hi = std::max(1.0, std::sqrt(-2.0 * std::log(pfa)));
    // Q(n, hi^2/2) reaches 0 once hi^2/2 exceeds n by a few hundred sqrt(n),
    // long before hi overflows; the bound only guards a NaN.
    for (int i = 0; i < 1100 && marcum_q(n_noncoh, 0.0, hi) > pfa; ++i)
        hi *= 2.0;
    double lo = 0.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (marcum_q(n_noncoh, 0.0, mid) > pfa)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}

// Winitzki's approximation of the inverse error function, then Newton steps
// on erfc(r) = 2p. The logarithm ln(1 - t^2), t = 1 - 2p, is taken as
// ln(4p) + ln(1 - p): t rounds to 1 below p ~ 3e-17 and ln(1 - t^2) becomes
// ln 0. After the four plain steps, Newton steps on ln erfc(r) = ln 2p run to
// convergence: in the far tail the plain step converges slowly (erfc is
// nearly exponential there) and e^(r^2) overflows below p ~ 1e-306.
// Above one half the result is -q_inv(1 - p): 1 - p is exact there, whereas
// erfc(r) - 2p near 2 keeps only the absolute precision of 2.
double det_q_inv(double p) {
    if (!(p > 0.0 && p < 1.0))
        return 0.0;
    if (p > 0.5)
        return -det_q_inv(1.0 - p);
    const double t = 1.0 - 2.0 * p;
    const double L = std::log(4.0 * p) + std::log1p(-p);
    const double c = L / 2.0 + 4.330746750799873;
    double r = t > 0.0 ? std::sqrt(std::max(std::sqrt(std::max(c * c - 6.802721088435375 * L, 0.0)) - c, 0.0)) : 0.0;
    for (int i = 0; i < 4 && r * r < 700.0; ++i)
        r = r - (-0.886226925452758) * std::exp(r * r) * (std::erfc(r) - 2.0 * p);
    const double log2p = std::log(2.0 * p);
    for (int i = 0; i < 100; ++i) {
        const double step = (log_erfc(r) - log2p) * erfc_scaled(r) * 0.886226925452758;
        if (!(std::fabs(step) > 4e-16 * std::fabs(r)))
            break;
        r += step;
    }
    return M_SQRT2 * r;
}

int32_t det_dwell_gauss(double mean, double var, double pd, double pfa) {
    if (!(mean > 0.0 && var > 0.0 && pfa > 0.0 && pfa < 1.0 && pd > 0.0 && pd < 1.0 && pd > pfa))
        return -1;
    const double k = (det_q_inv(pfa) - det_q_inv(pd)) / mean;
    const double n = std::ceil(var * (k * k));
    return std::max<int32_t>(1, ov::saturate_cast<int32_t>(n, INT32_MAX));
}

double det_threshold_gauss(double mean, double pd, double pfa) {
    if (!(mean > 0.0 && pfa > 0.0 && pfa < 1.0 && pd > 0.0 && pd < 1.0 && pd > pfa))
        return 0.0;
    const double qa = det_q_inv(pfa), qd = det_q_inv(pd);
    if (!(qa - qd > 0.0))
        return 0.0;
    return mean * qa / (qa - qd);
}

double det_ema_alpha(double snr_in_db, double snr_out_db) {
    const double gi = std::pow(10.0, snr_in_db / 10.0);
    const double go = std::pow(10.0, snr_out_db / 10.0);
    if (gi >= go)
        return 1.0;
    return 2.0 * gi / (gi + go);
}

int32_t det_verify_count(double p_look, double p_target) {
    if (std::isnan(p_look) || std::isnan(p_target))
        return INT32_MAX;
    if (p_look <= 0.0 || p_target >= p_look)
        return 1;
    if (p_look >= 1.0 || p_target <= 0.0)
        return INT32_MAX;
    const double n = std::ceil(std::log(p_target) / std::log(p_look) - 1e-9);
    return std::max<int32_t>(1, ov::saturate_cast<int32_t>(n, INT32_MAX));
}

double det_verify_delay(double p_look, int32_t n) {
    if (n < 1)
        n = 1;
    if (p_look >= 1.0)
        return static_cast<double>(n);
    if (p_look <= 0.0)
        return kInf;
    const double nlp = static_cast<double>(n) * std::log(p_look);
    return std::expm1(nlp) / ((p_look - 1.0) * std::exp(nlp));
}

double det_threshold_f(double pfa, int32_t n) {
    if (!(pfa > 0.0 && pfa < 1.0) || n < 1)
        return 0.0;
    const double g = static_cast<double>(n) / 2.0;
    const double lnorm = ov::det::lgam(2.0 * g) - 2.0 * ov::det::lgam(g);
    const double split = (g + 1.0) / (2.0 * g + 2.0);
    double lo = 0.0, hi = 1.0;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (mid <= 0.0) {
            lo = mid;
            continue;
        }
        if (mid >= 1.0) {
            hi = mid;
            continue;
        }
        const double f = std::exp(g * (std::log(mid) + std::log(1.0 - mid)) + lnorm);
        const double I = mid < split ? f * ov::det::betacf(g, g, mid) / g
                                     : 1.0 - f * ov::det::betacf(g, g, 1.0 - mid) / g;
        if (pfa > I)
            lo = mid;
        else
            hi = mid;
    }
    const double x = (lo + hi) / 2.0;
    return (1.0 - x) / x;
}

double det_pd_noncoherent(double snr, int32_t n_coh, int32_t n_noncoh, double threshold) {
    const double looks = 2.0 * static_cast<double>(n_coh) * static_cast<double>(n_noncoh);
    return marcum_q(n_noncoh, std::sqrt(looks) * snr, threshold);
}

int32_t det_n_noncoh(double snr, int32_t n_coh, double pd_min, double pfa, int32_t max_n) {
    if (max_n < 1)
        return -1;
    auto reaches = [&](int32_t n) {
        return det_pd_noncoherent(snr, n_coh, n, det_threshold_noncoherent(pfa, n)) >= pd_min;
    };
    if (!reaches(max_n))
        return -1;
    // Lower-bound bisection: hi always reaches, lo is the first untested count.
    // (Stopping as soon as hi - lo < 2 would return an untested lo that may
    // fall short of pd_min.)
    int32_t lo = 1, hi = max_n;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (reaches(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

double det_threshold_power(double pfa) { return -std::log(pfa); }

double det_pd_power(double snr_power, int32_t dwell, double power_threshold) {
    return marcum_q(1, std::sqrt(2.0 * static_cast<double>(dwell) * snr_power), std::sqrt(2.0 * power_threshold));
}

int32_t det_dwell_power(double snr_power, double pd_min, double pfa, int32_t max_dwell) {
    const double thr = det_threshold_power(pfa);
    return smallest_dwell([&](int32_t d) { return det_pd_power(snr_power, d, thr); }, pd_min, max_dwell);
}

double det_snr_power(int32_t dwell, double pd_min, double pfa) {
    const double s = det_snr(dwell, pd_min, pfa);
    return s * s;
}
