// BER meter: marker alignment search, scoring under the stored alignment,
// counters, intervals and the "BERM" blob.
#include <cmath>
#include <complex>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <limits>

#include "ber/ber_meter_core.h"
#include "ber_detail.h"
#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"
#include "ov/ov_target.h"
#include "det/det_core.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

struct ber_meter_t {
    int m;
    int bits_per_symbol;
    uint64_t target_errors;
    double conf;
    uint8_t* truth;
    uint64_t truth_len;
    uint64_t errors;
    uint64_t symbols;
    uint64_t bit_errors;
    uint64_t bits;
    uint64_t skipped;
    uint64_t windows;
    ber_align_t align;
    uint64_t t0;
    uint64_t n_marker;
    uint64_t period;
};

namespace {

constexpr char kTag[4] = {'B', 'E', 'R', 'M'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kBlobBytes = 64;
constexpr int kMaxLags = 2 * BER_ALIGN_MAX_LAG_SPAN + 1;
constexpr double kInf = std::numeric_limits<double>::infinity();

ber_align_t failed_record() {
    ber_align_t a{};
    a.threshold = kInf;
    a.margin_db = -kInf;
    return a;
}

double rotation(int m) { return m == 4 ? M_PI / 4.0 : 0.0; }

bool valid_order(int m) { return m == 2 || m == 4 || m == 8; }

// exp(-j(2 pi k/m + rot)) for each symbol index k: the correlation multiplies by
// these instead of evaluating a sine and cosine per product.
struct Derotator {
    double re[8];
    double im[8];
    explicit Derotator(int m) {
        const double rot = rotation(m);
        for (int k = 0; k < m; ++k) {
            const double a = 2.0 * M_PI * k / m + rot;
            re[k] = std::cos(a);
            im[k] = -std::sin(a);
        }
    }
};

// Marker geometry: occurrence k starts at truth index t0 + k period. A period
// shorter than the marker (or 0) means a single occurrence.
struct Geometry {
    uint64_t t0;
    uint64_t n_marker;
    uint64_t period;
    bool repeats() const { return period != 0 && period >= n_marker; }

    // First occurrence whose rx span at `lag` starts inside rx (t0 + k period >= lag).
    uint64_t first_at(int64_t lag) const {
        if (lag <= 0 || t0 >= static_cast<uint64_t>(lag) || !repeats())
            return 0;
        const uint64_t gap = static_cast<uint64_t>(lag) - t0;
        return gap / period + (gap % period != 0);
    }
};

// Start in rx of the span that holds truth index `base` at `lag`, or false when
// it falls before rx or ends past it.
bool rx_span(uint64_t base, int64_t lag, uint64_t n_marker, uint64_t n_rx, uint64_t* s) {
    uint64_t v;
    if (lag >= 0) {
        if (base < static_cast<uint64_t>(lag))
            return false;
        v = base - static_cast<uint64_t>(lag);
    } else {
        v = base + static_cast<uint64_t>(-lag);
        if (v < base)
            return false;
    }
    if (n_marker > n_rx || v > n_rx - n_marker)
        return false;
    *s = v;
    return true;
}

std::complex<double> correlate(const ov_cf32* rx, const uint8_t* ref, uint64_t n, const Derotator& d) {
    double cr = 0.0, ci = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const double xr = rx[i].re, xi = rx[i].im;
        const double tr = d.re[ref[i]], ti = d.im[ref[i]];
        cr += xr * tr - xi * ti;
        ci += xr * ti + xi * tr;
    }
    return {cr, ci};
}

// Correlations of one marker occurrence at `w` consecutive rx offsets s0, s0 + 1,
// ...: acc[q] = sum_i rx[s0 + q + i] ref[i]. Each acc[q] is summed over i in order,
// exactly as correlate() sums it, so the bits do not depend on the loop order;
// running the offsets innermost lets them vectorise.
OV_TARGET_CLONES("avx2", "default") void correlate_run(const ov_cf32* rx, const uint8_t* ref,
                                                                      uint64_t n, const Derotator& d, int w,
                                                                      double* acc_re, double* acc_im) {
    for (int q = 0; q < w; ++q)
        acc_re[q] = acc_im[q] = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const double tr = d.re[ref[i]], ti = d.im[ref[i]];
        const ov_cf32* x = rx + i;
        for (int q = 0; q < w; ++q) {
            const double xr = x[q].re, xi = x[q].im;
            acc_re[q] += xr * tr - xi * ti;
            acc_im[q] += xr * ti + xi * tr;
        }
    }
}

// How the samples of one marker occurrence's stretch of rx are weighed in the
// search. A NaN or infinite sample carries no weight (as scoring counts it an
// error, it says nothing of where the marker sits), and a sample whose power
// exceeds 64 times the stretch's median power (rounded up to a power of two,
// so 64 to 128 times) is brought down to that power, its angle kept. Gaussian
// noise reaches that once in about 1e19 samples and a constant-envelope signal
// never does, so for a real capture the weights are all 1 and the search runs
// on the samples as they are; one outlier of 1e30 (or a NaN) would otherwise
// set the lag and phase alone, or make every statistic NaN.
struct Weighing {
    bool needed;   // some sample of the stretch is not taken as it is
    double clip_p; // the largest power a sample keeps
};

inline uint32_t power_exponent(const ov_cf32& z) {
    const double re = z.re, im = z.im;
    uint64_t bits;
    const double p = re * re + im * im; // a float's square cannot overflow a double
    std::memcpy(&bits, &p, sizeof bits);
    return static_cast<uint32_t>(bits >> 52) & 0x7FFu; // 0 for 0, 0x7FF for NaN and infinity
}

// Whether every sample of x is finite and none exceeds 64 times the lower
// median of the non-zero powers: true when at least as many samples as the
// median's rank from the top reach a 64th of the largest power. Two plain
// passes; for a real capture this settles it without the histogram.
OV_TARGET_CLONES("avx2", "default") bool plainly_unweighed(const ov_cf32* x, uint64_t n) {
    // The largest power through its bits: for doubles >= 0 they order as the
    // values do, and infinity and NaN (of either sign) lie above every finite
    // one, so one integer maximum, which vectorises, finds both.
    uint64_t top_bits = 0, zeros = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const double re = x[i].re, im = x[i].im;
        const double p = re * re + im * im;
        uint64_t b;
        std::memcpy(&b, &p, sizeof b);
        zeros += p == 0.0;
        top_bits = b > top_bits ? b : top_bits;
    }
    double top;
    std::memcpy(&top, &top_bits, sizeof top);
    if (!(top < kInf)) // also for a NaN, or a NaN with its sign bit set (a huge pattern)
        return false;
    const uint64_t counted = n - zeros;
    if (counted == 0)
        return true;
    const double floor_p = top / 64.0;
    uint64_t high = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const double re = x[i].re, im = x[i].im;
        high += re * re + im * im >= floor_p;
    }
    return high >= counted - (counted + 1) / 2 + 1;
}

Weighing weighing_of(const ov_cf32* x, uint64_t n) {
    // The clip below lies above 64 times the median, so a stretch that passes
    // this test has nothing to weigh.
    if (plainly_unweighed(x, n))
        return {false, kInf};
    // Powers of non-zero float32 samples have biased exponents 724 (2^-299)
    // to 1279 (2^256); bin b holds exponent kFirst + b.
    constexpr uint32_t kFirst = 720, kBins = 564;
    uint64_t hist[kBins];
    std::memset(hist, 0, sizeof hist);
    uint64_t zeros = 0, bad = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint32_t e = power_exponent(x[i]);
        if (e == 0)
            ++zeros;
        else if (e == 0x7FFu)
            ++bad;
        else
            ++hist[e - kFirst];
    }
    const uint64_t counted = n - zeros - bad;
    Weighing w{bad != 0, kInf};
    if (counted == 0)
        return w;
    // The lower median's bin: exact zeros (padding) do not count.
    uint64_t below = 0;
    uint32_t b = 0;
    while (below + hist[b] < (counted + 1) / 2)
        below += hist[b++];
    const uint32_t top = b + 7;
    w.clip_p = std::ldexp(1.0, static_cast<int>(kFirst + top) - 1023);
    for (uint32_t j = top; j < kBins && !w.needed; ++j)
        w.needed = hist[j] != 0;
    return w;
}

inline void weigh(double& xr, double& xi, double clip_p) {
    const double p = xr * xr + xi * xi;
    if (p <= clip_p)
        return;
    if (p < kInf) {
        const double g = std::sqrt(clip_p / p);
        xr *= g;
        xi *= g;
    } else {
        xr = xi = 0.0;
    }
}

// correlate() and correlate_run() on weighed samples: the same sums in the same
// order, so a sample that keeps its weight adds the same bits.
std::complex<double> correlate_weighed(const ov_cf32* rx, const uint8_t* ref, uint64_t n, const Derotator& d,
                                       double clip_p) {
    double cr = 0.0, ci = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        double xr = rx[i].re, xi = rx[i].im;
        weigh(xr, xi, clip_p);
        const double tr = d.re[ref[i]], ti = d.im[ref[i]];
        cr += xr * tr - xi * ti;
        ci += xr * ti + xi * tr;
    }
    return {cr, ci};
}

void correlate_run_weighed(const ov_cf32* rx, const uint8_t* ref, uint64_t n, const Derotator& d, int w,
                           double clip_p, double* acc_re, double* acc_im) {
    for (int q = 0; q < w; ++q)
        acc_re[q] = acc_im[q] = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const double tr = d.re[ref[i]], ti = d.im[ref[i]];
        const ov_cf32* x = rx + i;
        for (int q = 0; q < w; ++q) {
            double xr = x[q].re, xi = x[q].im;
            weigh(xr, xi, clip_p);
            acc_re[q] += xr * tr - xi * ti;
            acc_im[q] += xr * ti + xi * tr;
        }
    }
}

// The lags at which the occurrence whose marker starts at truth index `base`
// lies wholly inside rx, hi_lag down to hi_lag - w + 1, and the start s0 of the
// rx stretch they read (w - 1 + n_marker samples); false when there are none.
bool occurrence_lags(uint64_t base, uint64_t n_rx, uint64_t n_marker, int64_t F, int64_t* hi_lag, int* w,
                     uint64_t* s0) {
    if (n_marker > n_rx)
        return false;
    const uint64_t uF = static_cast<uint64_t>(F);
    // Lags whose span lies wholly inside rx: base - (n_rx - n_marker) <= lag <= base.
    const uint64_t room = n_rx - n_marker;
    const int64_t hi = base < uF ? static_cast<int64_t>(base) : F;
    int64_t lo;
    if (base >= room) {
        const uint64_t diff = base - room;
        if (diff > uF)
            return false;
        lo = static_cast<int64_t>(diff);
    } else {
        const uint64_t diff = room - base;
        lo = diff >= uF ? -F : -static_cast<int64_t>(diff);
    }
    if (lo > hi)
        return false;
    *hi_lag = hi;
    *w = static_cast<int>(hi - lo + 1);
    // Offsets s = base - lag run upwards as the lag runs down from hi_lag.
    *s0 = static_cast<uint64_t>(static_cast<int64_t>(base) - hi);
    return true;
}

double wrap_pi(double d) {
    while (d > M_PI)
        d -= 2.0 * M_PI;
    while (d <= -M_PI)
        d += 2.0 * M_PI;
    return d;
}


// Sector coordinates x = (angle(rx) - offset) * m / (2 pi) for a block, from an
// arctangent good to about 1e-9 rad: branch-free, so it vectorises. The decision
// only needs x rounded to the nearest integer, and the caller decides exactly
// (SectorLines) wherever this value lies near a half-integer, so the decisions
// are those of the exact formula.
//
// Writes the nearest sector to r[i], or marks it in `exact` (and writes 0):
// kExact where the coordinate lies within 1e-6 of a half-integer or is not a
// number, kNotFinite (with kExact) where a component is NaN or infinite.
constexpr uint8_t kExact = 1, kNotFinite = 2;

OV_TARGET_CLONES("avx2", "default") void nearest_sectors(const ov_cf32* rx, size_t n, double offset,
                                                                        double scale, int32_t* r, uint8_t* exact) {
    constexpr double kTanPi8 = 0.41421356237309503;
    constexpr double kMax = std::numeric_limits<float>::max();
    for (size_t i = 0; i < n; ++i) {
        const double x = rx[i].re, y = rx[i].im;
        const double ax = std::fabs(x), ay = std::fabs(y);
        const bool finite = ax <= kMax && ay <= kMax; // false for NaN
        const double hi = ax > ay ? ax : ay, lo = ax > ay ? ay : ax;
        const double t = lo / hi; // NaN for 0/0: handled by the caller's exact path
        const bool big = t > kTanPi8;
        const double u = big ? (t - 1.0) / (t + 1.0) : t;
        const double u2 = u * u;
        // atan(u) for |u| <= tan(pi/8): the alternating series to u^21.
        double p = 1.0 / 21;
        p = 1.0 / 19 - u2 * p;
        p = 1.0 / 17 - u2 * p;
        p = 1.0 / 15 - u2 * p;
        p = 1.0 / 13 - u2 * p;
        p = 1.0 / 11 - u2 * p;
        p = 1.0 / 9 - u2 * p;
        p = 1.0 / 7 - u2 * p;
        p = 1.0 / 5 - u2 * p;
        p = 1.0 / 3 - u2 * p;
        p = 1.0 - u2 * p;
        double a = (big ? M_PI / 4 : 0.0) + u * p;
        a = ay > ax ? M_PI / 2 - a : a;
        a = x < 0.0 ? M_PI - a : a;
        a = y < 0.0 ? -a : a;
        const double xv = (a - offset) * scale;
        const double f = xv - std::floor(xv);
        const bool tie = !(std::fabs(f - 0.5) > 1e-6);
        r[i] = static_cast<int32_t>(tie ? 0.0 : std::floor(xv + 0.5));
        exact[i] = static_cast<uint8_t>((tie ? kExact : 0) | (finite ? 0 : kNotFinite | kExact));
    }
}

// The decision lines of a constellation rotated by `offset`, for symbols that
// lie within a hair of one. Line h + 1/2 (between sectors h and h + 1) runs at
// angle offset + (h + 1/2) 2 pi/m; written as q pi/2 + delta, the quarter turns
// q rotate the point exactly (swapping and negating its components) and only
// delta needs a sine and cosine. For m 2 and 4 delta is what the alignment's
// phase holds beyond a whole number of quarter turns, so with a phase of 0 (or
// any quarter turn) the side of a line is the sign of one component, as it is in
// exact arithmetic; an angle from atan2 (worse, from single-precision atan2,
// whose pi/2 lies 4e-8 beyond the true one) puts points within about 1e-7 rad
// of a line on the wrong side.
//
// A phase within 1e-15 rad of a quarter turn is that quarter turn: the search
// leaves about 1e-16 of rounding in the phase of a perfectly aligned capture,
// and a rotation that small moves a float32 sample by a billionth of its last
// place, so no capture can show it. Taken literally it would tilt the axes and
// decide points such as 1e-30 + 1j against their signs.
class SectorLines {
  public:
    SectorLines(int m, double phase) : m_(m) {
        if (std::fabs(phase) <= 1e6) { // a phase the search gives; any other is left whole
            const double turns = std::round(phase / M_PI_2);
            quarter_ = static_cast<int64_t>(turns);
            phase -= turns * M_PI_2;
            if (std::fabs(phase) < 1e-15)
                phase = 0.0;
        }
        if (m == 8) {
            // (2h + 1) pi/8 = q pi/2 + pi/8 for even h (q = h/2), - pi/8 for odd h.
            constexpr double kPi8 = M_PI / 8.0;
            set(0, phase + kPi8);
            set(1, phase - kPi8);
        } else {
            set(0, phase);
            set(1, phase);
        }
    }

    // The sector of a finite point next to line h + 1/2 (h from its sector
    // coordinate); a point on the line rounds as the coordinate h + 1/2 does,
    // away from zero. A NaN phase, which no alignment produces, decides as on
    // the line.
    int64_t decide(double x, double y, int64_t h) const {
        int64_t q;
        int v;
        if (m_ == 8) {
            v = static_cast<int>(h & 1);
            q = (h + v) / 2;
        } else {
            v = 0;
            q = m_ == 4 ? h + 1 : 2 * h + 1;
        }
        double xr, yr; // the point turned back by q quarter turns
        switch ((q + quarter_) & 3) {
        case 0: xr = x; yr = y; break;
        case 1: xr = y; yr = -x; break;
        case 2: xr = -x; yr = -y; break;
        default: xr = -y; yr = x; break;
        }
        const double side = yr * cos_[v] - xr * sin_[v];
        if (side > 0.0)
            return h + 1;
        if (side < 0.0)
            return h;
        return h >= 0 ? h + 1 : h;
    }

  private:
    void set(int v, double delta) {
        cos_[v] = std::cos(delta);
        sin_[v] = std::sin(delta);
    }
    int m_;
    int64_t quarter_ = 0;
    double cos_[2], sin_[2];
};

// The sector of a finite symbol that the block pass could not place: one near
// a line, or 0 (whose angle, 0 or pi by the signs of its zeros, as atan2 has
// it, stands in for the point).
int64_t exact_sector(const ov_cf32& z, double offset, double scale, const SectorLines& lines) {
    double x = z.re, y = z.im;
    if (x == 0.0 && y == 0.0)
        x = std::copysign(1.0, x);
    const double c = (std::atan2(y, x) - offset) * scale;
    const int64_t h = ov::saturate_cast<int64_t>(std::floor(c));
    return lines.decide(x, y, h);
}

} // namespace

ber_align_t ber_align_detect(const ov_cf32* rx, uint64_t n_rx, const uint8_t* truth, uint64_t truth_len, int m,
                             uint64_t t0, uint64_t n_marker, uint64_t period, int32_t lag_span, double pfa) {
    if (!rx || !truth || !valid_order(m))
        return failed_record();
    if (n_marker == 0)
        n_marker = BER_SYNC_SYMS;
    const int64_t F = lag_span <= 0 ? BER_LAG_SPAN : (lag_span > BER_ALIGN_MAX_LAG_SPAN ? BER_ALIGN_MAX_LAG_SPAN : lag_span);
    if (!(pfa > 0.0 && pfa < 1.0))
        pfa = 1e-6;
    if (n_marker < BER_ALIGN_MIN_MARKER)
        return failed_record();
    // Subtraction form: t0 comes from outside and t0 + n_marker may wrap.
    if (t0 > truth_len || n_marker > truth_len - t0)
        return failed_record();
    const Geometry g{t0, n_marker, period};
    const uint64_t L = static_cast<uint64_t>(2 * F + 1);
    const uint64_t uF = static_cast<uint64_t>(F);
    uint64_t Q = 1;
    if (g.repeats() && uF < n_rx && t0 + n_marker < n_rx - uF)
        Q = 1 + (n_rx - uF - (t0 + n_marker)) / period;

    // Per lag index l (lag = l - F): energy sum, valid occurrences and the
    // strongest single occurrence. The workspace belongs to the call.
    double E[kMaxLags], Bre[kMaxLags], Bim[kMaxLags], acc_re[kMaxLags], acc_im[kMaxLags];
    uint64_t K[kMaxLags];
    for (uint64_t l = 0; l < L; ++l) {
        E[l] = -1.0;
        Bre[l] = Bim[l] = 0.0;
        K[l] = 0;
    }
    const Derotator d(m);
    bool any_weighed = false;
    for (uint64_t k = 0; k < Q; ++k) {
        const uint64_t base = t0 + k * period;
        if (base > truth_len - n_marker)
            break; // later occurrences lie further beyond the truth
        if (n_marker > n_rx)
            break;
        int64_t hi_lag;
        int w;
        uint64_t s0;
        if (!occurrence_lags(base, n_rx, n_marker, F, &hi_lag, &w, &s0))
            continue;
        const Weighing wt = weighing_of(rx + s0, static_cast<uint64_t>(w - 1) + n_marker);
        any_weighed |= wt.needed;
        if (wt.needed)
            correlate_run_weighed(rx + s0, truth + base, n_marker, d, w, wt.clip_p, acc_re, acc_im);
        else
            correlate_run(rx + s0, truth + base, n_marker, d, w, acc_re, acc_im);
        for (int q = 0; q < w; ++q) {
            const uint64_t l = static_cast<uint64_t>(hi_lag - q + F);
            const double p = acc_re[q] * acc_re[q] + acc_im[q] * acc_im[q];
            E[l] = K[l] ? E[l] + p : p;
            ++K[l];
            if (p > Bre[l] * Bre[l] + Bim[l] * Bim[l]) {
                Bre[l] = acc_re[q];
                Bim[l] = acc_im[q];
            }
        }
    }

    // Peak: the first largest energy among lags with an occurrence.
    int64_t p = -1;
    for (uint64_t l = 0; l < L; ++l)
        if (K[l] > 0 && (p < 0 || E[l] > E[p]))
            p = static_cast<int64_t>(l);
    if (p < 0)
        return failed_record();

    // Noise: mean energy per occurrence away from the peak.
    double sum = 0.0, R = 0.0;
    uint64_t count = 0;
    for (uint64_t l = 0; l < L; ++l) {
        const int64_t dist = static_cast<int64_t>(l) - p;
        if (K[l] == 0 || E[l] < 0.0 || (dist >= -3 && dist <= 3))
            continue;
        sum += E[l] / static_cast<double>(K[l]);
        ++count;
        if (E[l] > R)
            R = E[l];
    }
    if (count < 8)
        return failed_record();
    const double N = sum / static_cast<double>(count);
    if (!(N > 0.0))
        return failed_record();

    ber_align_t a{};
    const double Ep = E[p];
    a.stat = std::sqrt(2.0 * Ep / N);
    const int32_t looks = K[p] < 2147483647u ? static_cast<int32_t>(K[p]) : 2147483647;
    a.threshold = det_threshold_noncoherent(pfa / static_cast<double>(L), looks);
    bool unambiguous = true;
    if (R > 0.0) {
        a.runner_db = 10.0 * std::log10(Ep / R);
        unambiguous = std::log10(Ep / R) >= 0.3;
    } else {
        a.runner_db = kInf;
    }
    a.phase = std::atan2(Bim[p], Bre[p]);
    a.margin_db = 20.0 * std::log10(a.stat / a.threshold);
    a.saturated = (p == 0 || p == 2 * F) ? 1 : 0;
    a.lag = static_cast<int32_t>(p - F);
    a.occurrences = K[p];

    // Slips: the occurrences combined at the winning lag are k_a ... k_a + K - 1,
    // where k_a is the first whose span starts inside rx.
    const uint64_t ka = g.first_at(a.lag);
    for (uint64_t k = ka; k < ka + K[p]; ++k) {
        const uint64_t base = t0 + k * period;
        uint64_t s;
        if (!rx_span(base, a.lag, n_marker, n_rx, &s))
            continue;
        // Weighed as the search weighed this occurrence.
        Weighing wt{false, kInf};
        uint64_t s0;
        int64_t hi_lag;
        int w;
        if (any_weighed && occurrence_lags(base, n_rx, n_marker, F, &hi_lag, &w, &s0))
            wt = weighing_of(rx + s0, static_cast<uint64_t>(w - 1) + n_marker);
        const std::complex<double> c = wt.needed ? correlate_weighed(rx + s, truth + base, n_marker, d, wt.clip_p)
                                                 : correlate(rx + s, truth + base, n_marker, d);
        const double dphi = wrap_pi(std::atan2(c.imag(), c.real()) - a.phase);
        if (std::fabs(dphi) > M_PI / m)
            ++a.slips;
    }
    a.ok = (a.stat >= a.threshold && !a.saturated && unambiguous) ? 1 : 0;
    return a;
}

ber_meter_t* ber_meter_create(int m, uint64_t target_errors, double conf) {
    if (!valid_order(m))
        return ov::refuse("m must be 2, 4 or 8, got %d", m);
    if (conf == 0.0 || std::isnan(conf))
        conf = BER_CONF;
    else if (!(conf > 0.0 && conf < 1.0))
        return ov::refuse("conf must lie in (0, 1), got %g", conf);
    auto* b = static_cast<ber_meter_t*>(std::calloc(1, sizeof(ber_meter_t)));
    if (!b)
        return nullptr;
    b->m = m;
    b->bits_per_symbol = m == 2 ? 1 : m == 4 ? 2 : 3;
    b->target_errors = target_errors ? target_errors : BER_TARGET_ERRORS;
    b->conf = conf;
    return b;
}

void ber_meter_destroy(ber_meter_t* b) {
    if (!b)
        return;
    std::free(b->truth);
    std::free(b);
}

void ber_meter_reset(ber_meter_t* b) {
    b->errors = b->symbols = b->bit_errors = b->bits = b->skipped = b->windows = 0;
}

int ber_meter_set_truth(ber_meter_t* b, const uint8_t* truth, uint64_t len) {
    if (!b)
        return OV_ERR_INVALID;
    if (!truth || len == 0)
        return ov::refuse_status(OV_ERR_INVALID, "truth must hold at least one symbol");
    for (uint64_t i = 0; i < len; ++i)
        if (truth[i] >= b->m)
            return ov::refuse_status(OV_ERR_INVALID, "truth[%llu] is %u, not a symbol index 0 to m - 1 (%d)",
                                     static_cast<unsigned long long>(i), truth[i], b->m - 1);
    auto* copy = static_cast<uint8_t*>(std::malloc(len));
    if (!copy)
        return OV_ERR_NOMEM; // the previous truth stays installed
    std::memcpy(copy, truth, len);
    std::free(b->truth);
    b->truth = copy;
    b->truth_len = len;
    return OV_OK;
}

ber_align_t ber_meter_detect(const ber_meter_t* b, const ov_cf32* rx, uint64_t n_rx, uint64_t t0, uint64_t n_marker,
                             uint64_t period, int32_t lag_span, double pfa) {
    return ber_align_detect(rx, n_rx, b->truth, b->truth_len, b->m, t0, n_marker, period, lag_span, pfa);
}

int ber_meter_align(ber_meter_t* b, const ov_cf32* rx, uint64_t n_rx, uint64_t t0, uint64_t n_marker,
                    uint64_t period, int32_t lag_span, double pfa) {
    ber_meter_set_align(b, t0, n_marker, period, ber_meter_detect(b, rx, n_rx, t0, n_marker, period, lag_span, pfa));
    return b->align.ok;
}

void ber_meter_set_align(ber_meter_t* b, uint64_t t0, uint64_t n_marker, uint64_t period, ber_align_t align) {
    b->align = align;
    b->t0 = t0;
    b->n_marker = n_marker ? n_marker : BER_SYNC_SYMS;
    b->period = period;
}

uint64_t ber_meter_score(ber_meter_t* b, const ov_cf32* rx, uint64_t n_rx, uint64_t lo, uint64_t hi) {
    if (!b || !rx || !b->truth)
        return 0;
    const uint64_t end = hi < n_rx ? hi : n_rx;
    if (lo >= end)
        return 0;
    const int m = b->m;
    const int64_t lag = b->align.lag;
    const Geometry g{b->t0, b->n_marker ? b->n_marker : BER_SYNC_SYMS, b->period};
    // Marker occurrences up to the last one the alignment combined are not data.
    const uint64_t last_occ = g.first_at(lag) + b->align.occurrences;
    const double offset = rotation(m) + b->align.phase;
    const double scale = m / (2.0 * M_PI);
    const SectorLines lines(m, b->align.phase);
    const unsigned mask = (1u << b->bits_per_symbol) - 1u;
    uint64_t scored = 0, errors = 0, bit_errors = 0, skipped = 0;
    constexpr size_t kBlock = 512;
    int32_t near[kBlock];
    uint8_t exact[kBlock];
    for (uint64_t b0 = lo; b0 < end; b0 += kBlock) {
        const size_t nb = static_cast<size_t>(end - b0 < kBlock ? end - b0 : kBlock);
        nearest_sectors(rx + b0, nb, offset, scale, near, exact);
        for (size_t k = 0; k < nb; ++k) {
            const uint64_t i = b0 + k;
            const int64_t u = static_cast<int64_t>(i) + lag;
            if (u < 0 || static_cast<uint64_t>(u) >= b->truth_len) {
                ++skipped;
                continue;
            }
            if (static_cast<uint64_t>(u) >= g.t0) {
                const uint64_t j = static_cast<uint64_t>(u) - g.t0;
                const bool marker =
                    g.repeats() ? (j / g.period < last_occ && j % g.period < g.n_marker) : j < g.n_marker;
                if (marker) {
                    ++skipped;
                    continue;
                }
            }
            ++scored;
            // A NaN or infinite symbol carries no decision: rounding would make
            // it index 0 (or whatever angle infinity has), a correct decision
            // whenever the truth is that symbol. It is scored as the worst
            // decision instead, a symbol error with every bit in error.
            if (exact[k] & kNotFinite) {
                ++errors;
                bit_errors += static_cast<uint64_t>(b->bits_per_symbol);
                continue;
            }
            // Nearest sector, halves away from zero. Away from a half-integer the
            // approximate coordinate rounds as the exact one does; near one (or for
            // 0) the side of the line decides.
            const int64_t r = exact[k] ? exact_sector(rx[i], offset, scale, lines) : near[k];
            const unsigned dec = static_cast<unsigned>(r) & static_cast<unsigned>(m - 1); // m is a power of two
            const unsigned t = b->truth[u];
            errors += dec != t;
            bit_errors += static_cast<uint64_t>(__builtin_popcount(((dec ^ (dec >> 1)) ^ (t ^ (t >> 1))) & mask));
        }
    }
    b->symbols += scored;
    b->errors += errors;
    b->bit_errors += bit_errors;
    b->bits += scored * static_cast<uint64_t>(b->bits_per_symbol);
    b->skipped += skipped;
    if (scored)
        ++b->windows;
    return scored;
}

int ber_meter_get_enough(const ber_meter_t* b) { return b->errors >= b->target_errors ? 1 : 0; }

ber_interval_t ber_meter_interval(const ber_meter_t* b, uint64_t errors, uint64_t trials) {
    ber_interval_t r;
    ber_confidence(errors, trials, b->conf, &r);
    return r;
}

ber_interval_t ber_meter_ser(const ber_meter_t* b) { return ber_meter_interval(b, b->errors, b->symbols); }
ber_interval_t ber_meter_ber(const ber_meter_t* b) { return ber_meter_interval(b, b->bit_errors, b->bits); }

uint64_t ber_meter_get_errors(const ber_meter_t* b) { return b->errors; }
uint64_t ber_meter_get_symbols(const ber_meter_t* b) { return b->symbols; }
uint64_t ber_meter_get_bit_errors(const ber_meter_t* b) { return b->bit_errors; }
uint64_t ber_meter_get_bits(const ber_meter_t* b) { return b->bits; }
uint64_t ber_meter_get_skipped(const ber_meter_t* b) { return b->skipped; }
int ber_meter_get_m(const ber_meter_t* b) { return b->m; }
uint64_t ber_meter_get_target_errors(const ber_meter_t* b) { return b->target_errors; }
double ber_meter_get_conf(const ber_meter_t* b) { return b->conf; }
int ber_meter_get_lag(const ber_meter_t* b) { return b->align.lag; }
double ber_meter_get_phase(const ber_meter_t* b) { return b->align.phase; }
double ber_meter_get_align_stat(const ber_meter_t* b) { return b->align.stat; }
double ber_meter_get_align_margin_db(const ber_meter_t* b) { return b->align.margin_db; }
double ber_meter_get_align_runner_db(const ber_meter_t* b) { return b->align.runner_db; }
uint64_t ber_meter_get_align_occurrences(const ber_meter_t* b) { return b->align.occurrences; }
uint64_t ber_meter_get_align_slips(const ber_meter_t* b) { return b->align.slips; }
int ber_meter_get_align_saturated(const ber_meter_t* b) { return b->align.saturated; }
int ber_meter_get_align_ok(const ber_meter_t* b) { return b->align.ok; }

uint64_t ber_meter_state_bytes(const ber_meter_t*) { return kBlobBytes; }

void ber_meter_get_state(const ber_meter_t* b, void* out) {
    ov::StateWriter w(out, kBlobBytes, kTag, kVersion);
    for (uint64_t v : {b->errors, b->symbols, b->bit_errors, b->bits, b->skipped, b->windows})
        w.put(v);
}

int ber_meter_set_state(ber_meter_t* b, const void* blob) {
    if (!b || !ov::state_header_ok(blob, kBlobBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, kBlobBytes);
    b->errors = r.get<uint64_t>();
    b->symbols = r.get<uint64_t>();
    b->bit_errors = r.get<uint64_t>();
    b->bits = r.get<uint64_t>();
    b->skipped = r.get<uint64_t>();
    b->windows = r.get<uint64_t>();
    return OV_OK;
}
