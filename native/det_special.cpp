// Special functions of the detection statistics: the regularized incomplete
// gamma and beta functions and the generalized Marcum Q function.
//
// The textbook forms (Numerical Recipes' series, continued fractions and
// exp-of-logs prefactors) are kept wherever they are accurate. Two things are
// changed because the callers go far beyond where those forms hold: the
// iteration limit grows with sqrt(a) (both the series and the continued
// fraction need about that many terms when x is near a, so a fixed limit
// returns unconverged values from a few thousand looks on), and prefactors
// whose logarithm is large are evaluated in Loader's saddle-point form, which
// does not lose the leading digits to the cancellation of a ln x against x.
#include <cmath>
#include <cstdint>
#include <limits>

#include "det/det_core.h"
#include "det_internal.h"

namespace ov::det {
namespace {

constexpr double kEps = 1e-15;    // relative convergence of series and fractions
constexpr double kFpMin = 1e-300; // floor of the continued-fraction denominators
constexpr int kItMax = 300;       // iterations that suffice for small arguments
constexpr double kLnSqrt2Pi = 0.918938533204672741780329736406;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Iterations allowed for a series or continued fraction whose terms decay
// like exp(-k^2 / (2 a)): the fixed limit for small a, about 30 sqrt(a) for
// large a (convergence to 1e-15 needs about 8.3 sqrt(a)). Bounded so that no
// argument can make a call run without end.
long iteration_limit(double a) {
    const double extra = 30.0 * std::sqrt(std::fabs(a));
    return kItMax + (extra < 1e7 ? static_cast<long>(extra) : 10000000L);
}

// lgamma(n + 1) - (n + 1/2) ln n + n - ln sqrt(2 pi), the error of Stirling's
// formula, for n >= 10.
double stirlerr(double n) {
    if (n > 15.0) {
        constexpr double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680, s4 = 1.0 / 1188;
        const double nn = 1.0 / (n * n);
        return (s0 - (s1 - (s2 - (s3 - s4 * nn) * nn) * nn) * nn) / n;
    }
    return lgam(n + 1.0) - (n + 0.5) * std::log(n) + n - kLnSqrt2Pi;
}

// x ln(x / np) + np - x without the cancellation when x is close to np.
double bd0(double x, double np) {
    if (std::fabs(x - np) < 0.1 * (x + np)) {
        double v = (x - np) / (x + np);
        double s = (x - np) * v;
        double ej = 2.0 * x * v;
        const double v2 = v * v;
        for (int j = 1; j < 1000; ++j) {
            ej *= v2;
            const double s1 = s + ej / (2 * j + 1);
            if (s1 == s)
                return s1;
            s = s1;
        }
        return s;
    }
    return x * std::log(x / np) + np - x;
}

// Magnitude of the logarithms cancelling in x^a e^-x / Gamma(a): below this
// the plain exp-of-logs form loses no more than about 1e-13.
bool plain_form_ok(double a, double x) {
    return a < 10.0 || std::fabs(a * std::log(x)) + x + lgam(a) < 1000.0;
}

} // namespace

double lgam(double x) {
    int sign;
    return ::lgamma_r(x, &sign);
}

double log_pois_term(double a, double x) {
    if (std::isnan(a) || std::isnan(x) || a < 0.0 || x < 0.0)
        return kNaN;
    if (x == 0.0)
        return a == 0.0 ? 0.0 : -std::numeric_limits<double>::infinity();
    if (plain_form_ok(a, x))
        return a * std::log(x) - lgam(a + 1.0) - x;
    return -stirlerr(a) - bd0(a, x) - 0.5 * std::log(2.0 * M_PI * a);
}

double pois_term(double a, double x) {
    if (std::isnan(a) || std::isnan(x) || a < 0.0 || x < 0.0)
        return kNaN;
    if (x == 0.0)
        return a == 0.0 ? 1.0 : 0.0;
    if (plain_form_ok(a, x))
        return std::exp(a * std::log(x) - lgam(a + 1.0) - x);
    return std::exp(-stirlerr(a) - bd0(a, x)) / std::sqrt(2.0 * M_PI * a);
}

namespace {

// Q(a, x), or ln Q(a, x) when `want_log` (for tails that underflow a double).
double gammaq_impl(double a, double x, bool want_log) {
    if (std::isnan(a) || std::isnan(x))
        return kNaN;
    if (x <= 0.0)
        return want_log ? 0.0 : 1.0;
    if (!(a > 0.0))
        return kNaN;
    if (std::isinf(x))
        return want_log ? -std::numeric_limits<double>::infinity() : 0.0;
    // ln(x^a e^-x / Gamma(a))
    const double le = plain_form_ok(a, x) ? a * std::log(x) - lgam(a) - x
                                          : 0.5 * std::log(a / (2.0 * M_PI)) - stirlerr(a) - bd0(a, x);
    const long itmax = iteration_limit(a);
    if (x < a + 1.0) {
        double term = 1.0 / a, sum = term;
        for (long k = 1; k <= itmax; ++k) {
            term *= x / (a + static_cast<double>(k));
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * kEps)
                break;
        }
        const double q = 1.0 - sum * std::exp(le);
        return want_log ? std::log(q) : q;
    }
    double b = x - a + 1.0, c = 1.0 / kFpMin, d = 1.0 / b, h = d;
    for (long i = 1; i <= itmax; ++i) {
        const double di = static_cast<double>(i);
        const double an = -di * (di - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < kFpMin)
            d = kFpMin;
        c = b + an / c;
        if (std::fabs(c) < kFpMin)
            c = kFpMin;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < kEps)
            break;
    }
    return want_log ? std::log(h) + le : h * std::exp(le);
}

} // namespace

double gammaq(double a, double x) { return gammaq_impl(a, x, false); }
double log_gammaq(double a, double x) { return gammaq_impl(a, x, true); }

double betacf(double a, double b, double x) {
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0, d = 1.0 - qab * x / qap;
    if (std::fabs(d) < kFpMin)
        d = kFpMin;
    d = 1.0 / d;
    double h = d;
    const long itmax = iteration_limit(a > b ? a : b);
    for (long m = 1; m <= itmax; ++m) {
        const double dm = static_cast<double>(m), m2 = 2.0 * dm;
        double aa = dm * (b - dm) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < kFpMin)
            d = kFpMin;
        c = 1.0 + aa / c;
        if (std::fabs(c) < kFpMin)
            c = kFpMin;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + dm) * (qab + dm) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < kFpMin)
            d = kFpMin;
        c = 1.0 + aa / c;
        if (std::fabs(c) < kFpMin)
            c = kFpMin;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < kEps)
            break;
    }
    return h;
}

double incbeta(double a, double b, double x) {
    if (std::isnan(a) || std::isnan(b) || std::isnan(x) || !(a > 0.0) || !(b > 0.0))
        return kNaN;
    if (x <= 0.0)
        return 0.0;
    if (x >= 1.0)
        return 1.0;
    const double f = std::exp(a * std::log(x) + b * std::log1p(-x) + lgam(a + b) - lgam(a) - lgam(b));
    if (x < (a + 1.0) / (a + b + 2.0))
        return f * betacf(a, b, x) / a;
    return 1.0 - f * betacf(b, a, 1.0 - x) / b;
}

} // namespace ov::det

using ov::det::gammaq;
using ov::det::log_gammaq;
using ov::det::log_pois_term;
using ov::det::pois_term;

namespace {
constexpr double kTiny = 1e-250; // start values below this are rescaled
constexpr double kHuge = 1e200;  // rescaled values above this are brought down
const double kLnHuge = 200.0 * M_LN10;
} // namespace

// Q_m(a, b) = sum_k e^-lambda lambda^k / k! Q(m + k, b^2 / 2), lambda = a^2 / 2.
//
// The sum runs upward from the low end of the significant terms, so Q(m + k, x)
// is only ever built by adding the positive increments x^(m+k) e^-x / (m+k)!;
// the downward recursion subtracts them and loses every digit in the tail
// (b well above a), where each step cancels almost all of Q. The window is
// centred on the largest term, which in the tail lies above the Poisson peak.
double marcum_q(int32_t m, double a, double b) {
    if (std::isnan(a) || std::isnan(b))
        return std::numeric_limits<double>::quiet_NaN();
    if (b <= 0.0)
        return 1.0;
    if (m < 1)
        return std::numeric_limits<double>::quiet_NaN();
    a = std::fabs(a); // Q depends on a only through a^2
    if (a > b && std::erfc((b - a) / M_SQRT2) >= 1.99999999999998)
        return 1.0;
    const double x = b * b / 2.0;
    if (a < 1e-14)
        return gammaq(static_cast<double>(m), x);
    const double lam = a * a / 2.0;
    const double mm = static_cast<double>(m);
    const double k0 = std::floor(lam + 0.5);
    // Largest term: (k + 1)(m + k) = lambda x in the tail, the Poisson peak otherwise.
    const double kstar = std::floor(0.5 * (std::sqrt(mm * mm + 4.0 * lam * x) - mm));
    const double kc = kstar > k0 ? kstar : k0;
    if (!(kc <= 1e10)) {
        // Beyond ~1e10 terms the window would take seconds; the envelope is then
        // Gaussian around a + (2m - 1) / (2a) with unit variance to O(1/a^2).
        return 0.5 * std::erfc((b - a - (2.0 * mm - 1.0) / (2.0 * a)) / M_SQRT2);
    }
    const double w = std::floor(12.0 * std::sqrt(1.0 + kc)) + 60.0;
    const double klo = kc > w ? kc - w : 0.0;
    const double khi = kc + w;
    // Start values that underflow (far tails) are carried as mantissas with
    // separate exponents: p scaled by e^sp, q and r by e^sq, the sum by both.
    double p = pois_term(klo, lam), sp = 0.0;
    if (p < kTiny) {
        sp = -log_pois_term(klo, lam);
        p = 1.0;
    }
    double q = gammaq(mm + klo, x), r = pois_term(mm + klo, x), sq = 0.0;
    if (q < kTiny) {
        sq = -log_gammaq(mm + klo, x);
        q = 1.0;
        r = std::exp(log_pois_term(mm + klo, x) + sq);
    }
    if (!std::isfinite(sp) || !std::isfinite(sq))
        return 0.0;
    double sum = 0.0;
    for (double k = klo; k <= khi; k += 1.0) {
        const double term = p * q;
        sum += term;
        if (k > kc && term < 1e-14 * sum)
            break;
        q += r;
        p *= lam / (k + 1.0);
        r *= x / (mm + k + 1.0);
        if (q > kHuge) { // only ever after scaling up: unscaled q <= 1
            q /= kHuge;
            r /= kHuge;
            sum /= kHuge;
            sq -= kLnHuge;
        }
        if (p > kHuge) {
            p /= kHuge;
            sum /= kHuge;
            sp -= kLnHuge;
        }
    }
    if (sp == 0.0 && sq == 0.0)
        return sum;
    return sum > 0.0 ? std::exp(std::log(sum) - sp - sq) : 0.0;
}
