// Carrier acquisition: averaged spectrum, spectral-shape correlation with a
// peak-to-median test, sub-bin refinement of the correlation peak, and a report
// held back until the averaged spectrum places the carrier within the
// resolution asked. The average starts again where the input's level steps,
// so that what came before a burst does not count as its evidence.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "acquire/carrier_acq.h"
#include "det/det_core.h"
#include "detector/detector_core.h"
#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "window/window_core.h"

// ---- state ------------------------------------------------------------------

namespace acq {

// A spectrum weighed at a lag (weigh).
struct Weighed {
    double level;
    double pull;
    double shape;
    double pull_var;
};

} // namespace acq

struct carrier_acq_t {
    psd_t* psd;         // segment n, zero-fill, mean averaging
    detector_t* det;    // nfft lags, reference = the template
    float* power;       // nfft: the averaged two-sided spectrum
    ov_cf32* spec;      // nfft: the spectrum as real parts, the detector's input
    ov_cf32* carry;     // n samples pending between calls
    float* tmpl;        // nfft: the template, for the estimate's spread
    double* slope;      // nfft: its central differences t'
    float* w2;          // n: the window squared, for a block's level
    uint64_t pending;
    uint8_t* psd_saved; // the PSD's blob, kept while a restore may still fail
    double fs;
    double pfa;
    uint8_t sequential;
    double template_sum;
    double template_sum_sq;
    uint8_t ready;
    uint8_t detected;   // the test passed; averaging on until the estimate is good
    uint64_t before;    // blocks of the average that came before the detection
    float left;         // evidence that the detected carrier has left (carrier_gone)
    float moved;        // evidence that it has moved, signed by the side
    // The average weighed at the peak after the last block (weigh), for the
    // next block's watch; set when that is what the blob restores to.
    acq::Weighed was;
    uint64_t was_lag;
    bool was_kept;
    double residual_hz;
    uint64_t n_blocks;
    uint64_t dwell_target;
    uint64_t max_n_blocks;
    uint64_t nfft;
    uint64_t n;
    double bin_corr;    // sum over lags of the correlation between bins of one block's spectrum
    double level_unit;  // nfft / (sum w)^2: a block's sum w^2 |x|^2 in units of its spectrum's sum
    double dof_lo;      // (sum w^2)^2 / sum w^4: a noise block level's shape below its mean
    double dof_hi;      // sum w^2 / max w^2: the same above its mean
    double far_up;      // level ratios beyond which a step is possible whatever the average's length
    double far_down;
};

namespace {

using acq::Weighed;

constexpr char kTag[4] = {'C', 'A', 'Q', 'R'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kFixed = 72;
constexpr int32_t kMaxLooks = 100000;
// The estimate is reported once this many of its standard deviations fit in
// half a resolution cell.
constexpr double kSpreads = 3.5;
// Fewer blocks leave each bin of the average far from Gaussian and the
// spread's own estimate loose: with the spread rule alone, cells of a few
// symbols a block were reported after some 40 blocks, and 1 estimate in
// 200-500 lay beyond half a cell.
constexpr uint64_t kMinLooks = 64;
// Values of the blob's ready field: 2 + j marks a detection whose estimate is
// still being averaged, j blocks of the average having come before the block
// that passed the test (blobs written before j was kept held only 0, 1 and 2,
// and theirs read as j = 0, as they were then taken).
constexpr uint64_t kBlobDetected = 2;
// Log of the odds against a step being seen in noise of a steady level, per
// block: what is left out by the level bounds is below 2 exp(-kStepOdds),
// 1e-10.
constexpr double kStepOdds = 23.719;
constexpr double kLn2 = 0.69314718055994531;
// After a carrier gives way to another the watches (carrier_gone) take some
// blocks to pass kStepOdds (about 20 at cells of a few symbols), and an
// estimate due meanwhile would be the old carrier's. None is reported while
// either watch leans towards a change by more than these odds (20 to 1),
// which steady input passes now and then for a block or two.
constexpr double kHoldOdds = 3.0;

void release(carrier_acq_t* o) {
    psd_destroy(o->psd);
    detector_destroy(o->det);
    std::free(o->power);
    std::free(o->spec);
    std::free(o->carry);
    std::free(o->tmpl);
    std::free(o->slope);
    std::free(o->w2);
    std::free(o->psd_saved);
    delete o;
}

// Whether a block may enter the average: a NaN or infinite sample, or a
// spectrum beyond single precision, would hold the average at NaN or
// infinity for good, and no later block could make a detection. Such a
// block is left out as if it had not come. The sum of magnitudes bounds every
// bin of the windowed transform (the windows peak at 1), so ordinary blocks
// are cleared by that one pass; only a block near the float range is folded
// and read back, and taken out again when its spectrum overflowed.
//
// *level receives the block's level (sum w^2 |x|^2 in units of its spectrum's
// sum), or -1 for a block near the float range: its spectrum alone might not
// fit, so it is never the first of a new average.
bool fold_if_finite(carrier_acq_t* o, const ov_cf32* x, double* level) {
    double sum = 0.0, lv = 0.0;
    for (uint64_t i = 0; i < o->n; ++i) {
        const double re = x[i].re, im = x[i].im;
        sum += std::fabs(re) + std::fabs(im);
        lv += static_cast<double>(o->w2[i]) * (re * re + im * im);
    }
    if (!std::isfinite(sum))
        return false;
    constexpr double kSafe = 0.25 * static_cast<double>(std::numeric_limits<float>::max());
    if (sum * sum <= kSafe) {
        psd_accumulate(o->psd, x, o->n);
        *level = lv * o->level_unit;
        return true;
    }
    *level = -1.0;
    psd_get_state(o->psd, o->psd_saved);
    psd_accumulate(o->psd, x, o->n);
    psd_power_twosided(o->psd, 0, o->power, o->nfft);
    for (uint64_t i = 0; i < o->nfft; ++i)
        if (!std::isfinite(o->power[i])) {
            psd_set_state(o->psd, o->psd_saved);
            return false;
        }
    return true;
}

// Blocks taken in all. A detection lifts single-test mode's limit (the dwell
// target) to max_n_blocks, so that the average can go on until the estimate
// is good.
uint64_t block_limit(const carrier_acq_t* o) {
    return o->sequential || o->detected ? o->max_n_blocks : o->dwell_target;
}

// Roots of d (x - 1 - ln x) = kStepOdds, above 1 (upper) or below. The
// Chernoff bound for a Gamma variable of shape d over d (mean 1) leaves less
// than exp(-kStepOdds) of it beyond each root. Newton's steps taken from
// beyond the root approach it from that side (the function is convex), and
// the starts lie beyond it: f(2 + 2c) >= 1 - ln 2 and f(e^(-1-c)) > 0.
double gamma_bound(double d, bool upper) {
    const double c = kStepOdds / d;
    double x = upper ? 2.0 + 2.0 * c : std::exp(-1.0 - c);
    for (int i = 0; i < 100; ++i) {
        const double next = x - (x - 1.0 - std::log(x) - c) / (1.0 - 1.0 / x);
        if (!(std::fabs(next - x) > 1e-13 * x))
            return next;
        x = next;
    }
    return x;
}

// Whether a block's level departs from the mean level of the m blocks
// averaged before it (prev_total their sum) by more than noise of a steady
// level would but once in 1e10 blocks. A noise block's level, over its mean,
// is a weighted sum of exponential variables: above the mean it is bounded by
// a Gamma variable of shape sum w^2 / max w^2 (dof_hi), below it by one of
// shape (sum w^2)^2 / sum w^4 (dof_lo); the mean of m blocks has m times the
// shapes. A step up needs the block high or the mean low, a step down the
// reverse, each beyond its bound. Past far_up and far_down a step is possible
// for any m; only then are the bounds for this m worked out.
bool level_stepped(const carrier_acq_t* o, double level, double prev_total, uint64_t m) {
    const double lm = level * static_cast<double>(m);
    if (lm <= o->far_up * prev_total && lm * o->far_down >= prev_total)
        return false;
    const double md = static_cast<double>(m);
    const double up = o->far_up / gamma_bound(md * o->dof_lo, false);
    const double down = gamma_bound(md * o->dof_hi, true) * o->far_down;
    return lm > up * prev_total || lm * down < prev_total;
}

// The spread of the peak at lag k of the averaged spectrum o->power, from
// which the estimate is reported once it places the carrier within half a
// resolution cell. The correlation's peak moves by
// its slope's random part over its curvature. One block's spectrum scatters
// about its mean as exponential variables (the mean's square their variance)
// correlated across neighbouring bins through the window, bin_corr being the
// sum of that correlation over all lags; so with the average of K blocks
// standing in for the mean, the peak's variance in lags is
// bin_corr * sum_i (t'(i - k) P_i)^2 / (K * C''^2), t' and C'' the central
// first and second differences of the template and of the correlation. The
// variance takes in whatever the spectrum holds, data and noise alike, so the
// blocks an estimate needs follow the signal's spread and level by
// themselves. The template is read through guard values (tp[0] = t[nfft - 1],
// tp[nfft + 1] = t[0]) so that the circular shift needs no division.
//
// That counts every block of the average as holding the signal. When the test
// passed only after `before` blocks, the signal may have come with any of
// them: only the K - before blocks from the detection on are sure to hold it.
// The spectrum is then split into a floor F (its lowest bin), taken to be in
// every block, and the rest, taken to be only in those: P_i^2 / K becomes
// F (2 P_i - F) / K + (P_i - F)^2 / (K - before), which is never smaller
// whatever the signal's arrival, and equals it when the signal was there
// from the first block.
struct Spread {
    double need;   // kSpreads^2 bin_corr times the slope's variance, times K when `k` is set
    double curv;   // C''
    double k;      // K, or 0 when the blocks split (the variance is then whole)
};

Spread peak_spread(const carrier_acq_t* o, uint64_t k, float peak, uint64_t k_avg) {
    const uint64_t nfft = o->nfft;
    const float* tp = o->tmpl;
    const float* p = o->power;
    double floor = 0.0;
    if (o->before != 0)
        floor = *std::min_element(p, p + nfft);
    double slope_sq = 0.0, floor_sq = 0.0, curv = 0.0;
    auto add = [&](uint64_t i, uint64_t j) {
        const double lo = tp[j], mid = tp[j + 1], hi = tp[j + 2], pw = p[i];
        const double s = 0.5 * (hi - lo);
        curv += (hi - 2.0 * mid + lo) * pw;
        if (o->before == 0) {
            const double sp = s * pw;
            slope_sq += sp * sp;
        } else {
            floor_sq += s * s * floor * (2.0 * pw - floor);
            slope_sq += s * s * (pw - floor) * (pw - floor);
        }
    };
    for (uint64_t i = 0; i < k; ++i)
        add(i, i + nfft - k);
    for (uint64_t i = k; i < nfft; ++i)
        add(i, i - k);
    // Only a maximum of |correlation| is a peak: the curvature's sign opposes
    // the peak's. Anything else has no spread within any distance.
    if (!(curv * static_cast<double>(peak) < 0.0))
        return Spread{std::numeric_limits<double>::infinity(), 0.0, 0.0};
    const double spreads = kSpreads * kSpreads * o->bin_corr;
    if (o->before == 0)
        return Spread{spreads * slope_sq, curv, static_cast<double>(k_avg)};
    const double k_sig = static_cast<double>(k_avg - o->before);
    return Spread{spreads * (floor_sq / static_cast<double>(k_avg) + slope_sq / k_sig), curv, 0.0};
}

// Whether kSpreads standard deviations of the peak fit within `lags`.
bool within(const Spread& s, double lags) {
    const double room = s.curv * s.curv * lags * lags;
    return s.need <= (s.k != 0.0 ? s.k * room : room);
}

// The averaged spectrum o->power weighed at lag k with the template (the
// level of what lies where the carrier was found) and with its slope t' (the
// peak's pull to either side, as in peak_spread). With `model`, what one
// block's values would scatter by were the average its mean: the level's
// Gamma shape (its mean squared over its variance) and the pull's variance,
// bins correlated as bin_corr says.
Weighed weigh(const carrier_acq_t* o, uint64_t k, bool model) {
    const uint64_t nfft = o->nfft;
    const float* t = o->tmpl + 1;
    const double* sl = o->slope;
    const float* p = o->power;
    // Two lanes per sum, so that the additions do not wait on one another.
    double acc[2][4] = {};
    auto run = [&](const float* pp, uint64_t j0, uint64_t len) {
        for (uint64_t i = 0; i < len; ++i) {
            double* lane = acc[i & 1];
            const double pw = pp[i];
            const double a = static_cast<double>(t[j0 + i]) * pw;
            const double s = sl[j0 + i] * pw;
            lane[0] += a;
            lane[1] += s;
            lane[2] += a * a;
            lane[3] += s * s;
        }
    };
    run(p + k, 0, nfft - k);
    run(p, nfft - k, k);
    const double level = acc[0][0] + acc[1][0], pull = acc[0][1] + acc[1][1];
    const double level_sq = acc[0][2] + acc[1][2], pull_sq = acc[0][3] + acc[1][3];
    if (!model)
        return Weighed{level, pull, 0.0, 0.0};
    return Weighed{level, pull, level_sq > 0.0 ? level * level / (o->bin_corr * level_sq) : 0.0,
                   o->bin_corr * pull_sq};
}

// Whether the carrier the average holds has left the newest blocks, or moved
// in them, from the newest block's own weighed values `own` against the
// average's before it (`was`, with its model). Each is a cumulative sum of a
// log-likelihood ratio whose exponential has mean 1 while the carrier stays,
// so that it passes kStepOdds (ln 2 more for the two-sided pull) with odds
// below exp(-kStepOdds) per block:
// - left: the level having fallen to half against its staying, a Gamma
//   variable of shape was.shape either way. One block adds at most shape
//   ln 2; a block of the carrier's level subtracts about 0.31 shape, one
//   where it has gone adds about 0.19 shape, or more while the carrier stood
//   well above the noise;
// - moved: the pull having shifted by one of its standard deviations, to
//   either side, against its staying (Gaussian). A new carrier a few cells
//   from the old pulls every block towards itself; the sum is signed, its
//   sign the side, and follows the stronger side alone (which can only miss
//   evidence, never add false).
// Both sums are kept in single precision, as the blob holds them.
bool carrier_gone(carrier_acq_t* o, const Weighed& own, const Weighed& was) {
    if (was.shape > 0.0 && was.level > 0.0) {
        const double llr = was.shape * (kLn2 - own.level / was.level);
        o->left = static_cast<float>(std::max(0.0, static_cast<double>(o->left) + llr));
    }
    if (was.pull_var > 0.0) {
        const double z = (own.pull - was.pull) / std::sqrt(was.pull_var);
        const double g = o->moved;
        const double up = std::max(0.0, std::max(g, 0.0) + z - 0.5);
        const double down = std::max(0.0, std::max(-g, 0.0) - z - 0.5);
        o->moved = static_cast<float>(up >= down ? up : -down);
    }
    return o->left > kStepOdds || std::fabs(o->moved) > kStepOdds + kLn2;
}

// The average starts again with block x alone (detection and all).
void restart_with(carrier_acq_t* o, const ov_cf32* x) {
    psd_reset(o->psd);
    psd_accumulate(o->psd, x, o->n);
    o->detected = 0;
    o->before = 0;
    o->left = 0.0f;
    o->moved = 0.0f;
    o->was_kept = false;
}

// The test on the average of k_avg blocks, whose spectrum o->power holds
// when loaded, and after a detection a new estimate. `now` is that spectrum
// weighed at lag now_lag, when it was.
void test_average(carrier_acq_t* o, uint64_t k_avg, bool loaded, const Weighed* now = nullptr,
                  uint64_t now_lag = 0) {
    if (!o->detected && !o->sequential && o->n_blocks != o->dwell_target)
        return;
    const uint64_t nfft = o->nfft;
    if (!loaded && psd_power_twosided(o->psd, 0, o->power, nfft) == 0)
        return;
    for (uint64_t i = 0; i < nfft; ++i)
        o->spec[i] = ov_cf32{o->power[i], 0.0f};
    // The ratio threshold falls as 1/sqrt(blocks) towards 1. Once the test
    // passed, a threshold of 0 has the detector report every peak.
    const double thr = o->detected ? 0.0
                                   : 1.0 + 7.9 * det_threshold(o->pfa) *
                                               std::sqrt(o->template_sum_sq / static_cast<double>(k_avg)) /
                                               o->template_sum;
    detector_set_threshold(o->det, static_cast<float>(thr));
    det_result_t r;
    uint64_t used = 0;
    const uint64_t got = detector_push_ex(o->det, o->spec, nfft, &r, 1, &used);
    if (got == 0 || !std::isfinite(r.test_stat))
        return;
    const uint64_t k = r.lag;
    if (!o->detected) {
        o->detected = 1;
        o->before = k_avg - 1;
    }
    // What the next block's watch starts from (the peak seldom moves).
    o->was = now && now_lag == k ? *now : weigh(o, k, true);
    o->was_lag = k;
    o->was_kept = true;
    // Parabolic refinement on the real parts of the correlation around the
    // peak lag, read from the detector's last dump.
    const ov_cf32* c = o->det->last_corr;
    const float a = c[(k + nfft - 1) % nfft].re;
    const float b = c[k].re;
    const float d = c[(k + 1) % nfft].re;
    const float h = a - 2.0f * b + d;
    const float delta = h != 0.0f ? 0.5f * (a - d) / h : 0.0f;
    if (!std::isfinite(delta))
        return;
    double m = static_cast<double>(k) + static_cast<double>(delta);
    if (m > static_cast<double>(nfft / 2))
        m -= static_cast<double>(nfft);
    const double res = m * o->fs / static_cast<double>(nfft);
    // The fewest blocks an estimate takes count from the detection.
    if (!std::isfinite(res) || k_avg - o->before < kMinLooks)
        return;
    const double half_cell = 0.5 * static_cast<double>(nfft) / static_cast<double>(o->n);
    if (!within(peak_spread(o, k, b, k_avg), half_cell))
        return;
    if (o->left > kHoldOdds || std::fabs(o->moved) > kHoldOdds + kLn2)
        return;
    o->residual_hz = res;
    o->ready = 1;
}

// One block of n samples into the average, and the test when one is due.
// After the test passed, every block brings a new estimate from the
// averaged spectrum, reported once it is good for the resolution.
//
// A block whose level steps away from the average's (a burst after silence
// or weaker noise, silence or noise after a burst) starts the average again
// with itself: what came before holds other things than what follows, and
// neither may stand as the other's evidence. A detection goes with the
// average it was made on. n_blocks counts every block taken.
void process_block(carrier_acq_t* o, const ov_cf32* x) {
    const uint64_t nfft = o->nfft;
    // After a detection the average before this block is weighed at the
    // peak's lag, to watch the carrier in the block (carrier_gone): as the
    // last block left it, or read again after a restore.
    const uint64_t peak = static_cast<uint64_t>(o->det->last_lag);
    Weighed was{};
    bool watch = false;
    if (o->detected && o->was_kept && o->was_lag == peak) {
        was = o->was;
        watch = true;
    } else if (o->detected && peak < nfft && psd_power_twosided(o->psd, 0, o->power, nfft) != 0) {
        was = weigh(o, peak, true);
        watch = true;
    }
    o->was_kept = false;
    double level;
    if (!fold_if_finite(o, x, &level))
        return;
    ++o->n_blocks;
    const uint64_t k_avg = psd_count(o->psd);
    if (k_avg >= 2 && level >= 0.0 && psd_power_twosided(o->psd, 0, o->power, nfft) != 0) {
        double lanes[4] = {};
        for (uint64_t i = 0; i < nfft; ++i)
            lanes[i & 3] += static_cast<double>(o->power[i]);
        const double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        const double m = static_cast<double>(k_avg - 1);
        bool stepped = level_stepped(o, level, static_cast<double>(k_avg) * sum - level, k_avg - 1);
        Weighed now{};
        if (!stepped && watch) {
            // The block's own values, from the averages with and without it.
            now = weigh(o, peak, true);
            const double kd = static_cast<double>(k_avg);
            stepped = carrier_gone(o, Weighed{kd * now.level - m * was.level, kd * now.pull - m * was.pull, 0.0, 0.0},
                                   was);
        }
        if (stepped) {
            restart_with(o, x);
            test_average(o, 1, false);
        } else if (watch) {
            test_average(o, k_avg, true, &now, peak);
        } else {
            test_average(o, k_avg, true);
        }
        return;
    }
    test_average(o, k_avg, false);
}

// The PSD's window, squared, into o->w2, and what follows from it:
// - bin_corr, the sum over all lags of the correlation coefficient between
//   two bins of one block's spectrum, for a locally flat spectrum:
//   nfft * sum w^4 / (sum w^2)^2 (Parseval over the transform of w^2).
//   Infinite for a window of zeros, whose spectrum never makes an estimate;
// - the unit and the bounds of a block's level (level_stepped). A window of
//   zeros gives every block level 0, which never steps.
void window_stats(carrier_acq_t* o, psd_window_t window, float beta) {
    const uint64_t n = o->n;
    float* w = o->w2;
    switch (window) {
    case PSD_WINDOW_KAISER: kaiser_window(w, n, beta); break;
    case PSD_WINDOW_BLACKMAN_HARRIS: blackman_harris_window(w, n); break;
    default: hann_window(w, n); break;
    }
    double s1 = 0.0, s2 = 0.0, s4 = 0.0, top = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        s1 += w[i];
        const double v = static_cast<double>(w[i]) * w[i];
        w[i] = static_cast<float>(v);
        s2 += v;
        s4 += v * v;
        top = std::max(top, v);
    }
    o->dof_lo = o->dof_hi = 1.0;
    if (!(s2 > 0.0)) {
        o->bin_corr = std::numeric_limits<double>::infinity();
        o->level_unit = 0.0;
    } else {
        o->bin_corr = static_cast<double>(o->nfft) * s4 / (s2 * s2);
        o->level_unit = static_cast<double>(o->nfft) / (s1 * s1);
        o->dof_lo = s2 * s2 / s4;
        o->dof_hi = s2 / top;
    }
    o->far_up = gamma_bound(o->dof_hi, true);
    o->far_down = 1.0 / gamma_bound(o->dof_lo, false);
}

double sinc2(double x) {
    if (x == 0.0)
        return 1.0;
    const double px = 3.14159265358979323846 * x;
    const double s = std::sin(px) / px;
    return s * s;
}

} // namespace

extern "C" {

// ---- lifecycle --------------------------------------------------------------

carrier_acq_t* carrier_acq_create(uint64_t zero_pad, psd_window_t window, const float* tmpl, uint64_t len,
                                  int32_t sequential, uint64_t max_n_blocks, double sample_rate_hz,
                                  double symbol_rate_hz, double resolution_hz, float beta, double pfa, double pd,
                                  double design_snr) {
    if (!(sample_rate_hz > 0.0) || !std::isfinite(sample_rate_hz))
        return ov::refuse("sample_rate_hz must be finite and > 0");
    if (!(symbol_rate_hz > 0.0) || !std::isfinite(symbol_rate_hz))
        return ov::refuse("symbol_rate_hz must be finite and > 0");
    if (zero_pad == 0)
        return ov::refuse("zero_pad must be >= 1");
    if (!(pfa > 0.0 && pfa < 1.0))
        return ov::refuse("pfa must lie in (0, 1)");
    if (!(pd > 0.0 && pd < 1.0))
        return ov::refuse("pd must lie in (0, 1)");
    if (!(design_snr >= 0.0))
        return ov::refuse("design_snr must be >= 0");
    const double r = resolution_hz > 0.0 ? resolution_hz : 0.1 * symbol_rate_hz;
    // The look count takes n as a 32-bit count; a larger or undefined one
    // (a resolution of 1e-300 Hz) is refused before any conversion.
    const double nd = std::trunc(sample_rate_hz / r + 0.49999999999999994);
    if (!std::isfinite(nd) || nd > 2147483647.0)
        return ov::refuse("resolution_hz must be >= sample_rate_hz / (2**31 - 1)");
    const uint64_t n = std::max<uint64_t>(static_cast<uint64_t>(nd), 2);
    uint64_t padded;
    if (!ov::checked_mul(n, zero_pad, &padded) || padded > (uint64_t{1} << 30))
        return ov::refuse("zero_pad * sample_rate_hz / resolution_hz must be <= 2**30");

    auto* o = new (std::nothrow) carrier_acq_t{};
    if (!o)
        return nullptr;
    o->n = n;
    o->fs = sample_rate_hz;
    o->pfa = pfa;
    o->sequential = sequential != 0;
    // The PSD refuses an n * zero_pad that overflows or no FFT can take.
    o->psd = psd_create(n, sample_rate_hz, window, beta, zero_pad, 1.0, 0, ACC_TRACE_MEAN, 0.1);
    if (!o->psd) {
        release(o);
        return nullptr;
    }
    const uint64_t nfft = psd_nfft(o->psd);
    o->nfft = nfft;
    if (tmpl && len != 0 && len != nfft) {
        release(o);
        return ov::refuse("psd_template must hold nfft (%llu) values, not %llu", static_cast<unsigned long long>(nfft),
                          static_cast<unsigned long long>(len));
    }
    o->power = static_cast<float*>(std::malloc(nfft * sizeof(float)));
    o->spec = static_cast<ov_cf32*>(std::malloc(nfft * sizeof(ov_cf32)));
    o->carry = static_cast<ov_cf32*>(std::calloc(n, sizeof(ov_cf32)));
    o->tmpl = static_cast<float*>(std::malloc((nfft + 2) * sizeof(float)));
    o->slope = static_cast<double*>(std::malloc(nfft * sizeof(double)));
    o->psd_saved = static_cast<uint8_t*>(std::malloc(psd_state_bytes(o->psd)));
    o->w2 = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (!o->power || !o->spec || !o->carry || !o->tmpl || !o->slope || !o->psd_saved || !o->w2) {
        release(o);
        return nullptr;
    }
    window_stats(o, window, beta);
    // The reference goes through the complex buffer, which is scratch until
    // the first test.
    const bool given = tmpl && len != 0;
    for (uint64_t i = 0; i < nfft; ++i) {
        float t;
        if (given) {
            t = tmpl[i];
        } else {
            const double x = (static_cast<double>(i) - static_cast<double>(nfft / 2)) * sample_rate_hz /
                             (symbol_rate_hz * static_cast<double>(nfft));
            t = static_cast<float>(sinc2(x));
        }
        o->template_sum += static_cast<double>(t);
        o->template_sum_sq += static_cast<double>(t) * t;
        o->spec[i] = ov_cf32{t, 0.0f};
        o->tmpl[i + 1] = t;
    }
    o->tmpl[0] = o->tmpl[nfft];
    o->tmpl[nfft + 1] = o->tmpl[1];
    for (uint64_t j = 0; j < nfft; ++j)
        o->slope[j] = 0.5 * (static_cast<double>(o->tmpl[j + 2]) - o->tmpl[j]);
    o->det = detector_create(o->spec, nfft, 1, 0, nfft - 1, DET_NOISE_MEDIAN, 0.0f, 1);
    if (!o->det) {
        release(o);
        return nullptr;
    }
    const int32_t looks = det_n_noncoh(design_snr, static_cast<int32_t>(n), pd, pfa, kMaxLooks);
    o->dwell_target = looks < 1 ? static_cast<uint64_t>(kMaxLooks) : static_cast<uint64_t>(looks);
    o->max_n_blocks = max_n_blocks == 0 ? 1 : max_n_blocks;
    return o;
}

void carrier_acq_destroy(carrier_acq_t* o) {
    if (o)
        release(o);
}

void carrier_acq_reset(carrier_acq_t* o) {
    if (!o)
        return;
    psd_reset(o->psd);
    detector_reset(o->det);
    o->pending = 0;
    o->n_blocks = 0;
    o->ready = 0;
    o->detected = 0;
    o->before = 0;
    o->left = 0.0f;
    o->moved = 0.0f;
    o->was_kept = false;
    o->residual_hz = 0.0;
}

// ---- processing -------------------------------------------------------------

void carrier_acq_steps(carrier_acq_t* o, const ov_cf32* x, uint64_t len) {
    if (!o || !x)
        return;
    if (o->ready || o->n_blocks >= block_limit(o))
        return;
    const uint64_t n = o->n;
    if (o->pending > 0) {
        const uint64_t take = std::min(len, n - o->pending);
        std::memcpy(static_cast<void*>(o->carry + o->pending), x, take * sizeof(ov_cf32));
        o->pending += take;
        x += take;
        len -= take;
        if (o->pending < n)
            return;
        o->pending = 0;
        process_block(o, o->carry);
        if (o->ready)
            return;
    }
    while (len >= n && o->n_blocks < block_limit(o)) {
        process_block(o, x);
        x += n;
        len -= n;
        if (o->ready)
            return;
    }
    // At the limit the rest is dropped: nothing would ever consume it.
    if (o->n_blocks < block_limit(o) && len > 0) {
        std::memcpy(static_cast<void*>(o->carry), x, len * sizeof(ov_cf32));
        o->pending = len;
    }
}

// ---- state blob -------------------------------------------------------------

uint64_t carrier_acq_state_bytes(const carrier_acq_t* o) {
    return o ? kFixed + psd_state_bytes(o->psd) + detector_state_bytes(o->det) + 8 * o->n : 0;
}

void carrier_acq_get_state(const carrier_acq_t* o, void* out) {
    if (!o || !out)
        return;
    ov::StateWriter w(out, carrier_acq_state_bytes(o), kTag, kVersion);
    w.put<uint64_t>(o->nfft);
    w.put<uint64_t>(o->dwell_target);
    w.put<uint64_t>(o->max_n_blocks);
    w.put<uint64_t>(o->n_blocks);
    w.put<uint64_t>(o->ready ? 1 : o->detected ? kBlobDetected + o->before : 0);
    if (!o->ready && o->detected) {
        w.put<float>(o->left);
        w.put<float>(o->moved);
    } else {
        w.put<double>(o->residual_hz);
    }
    w.put<uint64_t>(o->pending);
    w.put_child(o->psd, psd_get_state, psd_state_bytes);
    w.put_child(o->det, detector_get_state, detector_state_bytes);
    // The slots past the carried samples hold whatever an earlier block left there: written as
    // zeros, so that a stream split anywhere leaves the same blob.
    w.put_bytes(o->carry, 8 * o->pending);
    const ov_cf32 zero{0.0f, 0.0f};
    for (uint64_t i = o->pending; i < o->n; ++i)
        w.put(zero);
}

int carrier_acq_set_state(carrier_acq_t* o, const void* blob) {
    if (!o)
        return OV_ERR_INVALID;
    const uint64_t total = carrier_acq_state_bytes(o);
    if (!ov::state_header_ok(blob, total, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, total);
    const auto nfft = r.get<uint64_t>();
    const auto dwell = r.get<uint64_t>();
    const auto max_blocks = r.get<uint64_t>();
    const auto n_blocks = r.get<uint64_t>();
    const auto ready = r.get<uint64_t>();
    // While a detection is averaged, the residual field holds the two
    // watches of carrier_gone (single precision) instead.
    uint8_t field[8];
    r.get_bytes(field, 8);
    double residual;
    float left, moved;
    std::memcpy(&residual, field, 8);
    std::memcpy(&left, field, 4);
    std::memcpy(&moved, field + 4, 4);
    const auto pending = r.get<uint64_t>();
    if (nfft != o->nfft || dwell != o->dwell_target || max_blocks != o->max_n_blocks || pending > o->n)
        return OV_ERR_INVALID;
    if (ready >= kBlobDetected &&
        !(left >= 0.0f && left <= kStepOdds && std::fabs(moved) <= kStepOdds + 0.69314718055994531))
        return OV_ERR_INVALID;
    const auto* b = static_cast<const uint8_t*>(blob);
    const uint64_t psd_bytes = psd_state_bytes(o->psd);
    const uint8_t* psd_blob = b + kFixed;
    const uint8_t* det_blob = psd_blob + psd_bytes;
    const uint8_t* carry = det_blob + detector_state_bytes(o->det);
    // The PSD and the detector each restore all or nothing; the PSD's own
    // state is kept aside so that a refusal by the detector can undo it.
    psd_get_state(o->psd, o->psd_saved);
    if (psd_set_state(o->psd, psd_blob) != OV_OK)
        return OV_ERR_INVALID;
    // A detection made before the average's first block cannot be.
    if ((ready >= kBlobDetected && ready - kBlobDetected >= psd_count(o->psd)) ||
        detector_set_state(o->det, det_blob) != OV_OK) {
        psd_set_state(o->psd, o->psd_saved);
        return OV_ERR_INVALID;
    }
    std::memcpy(static_cast<void*>(o->carry), carry, 8 * o->n);
    o->pending = pending;
    o->n_blocks = n_blocks;
    o->detected = ready != 0;
    o->ready = ready == 1;
    o->before = ready >= kBlobDetected ? ready - kBlobDetected : 0;
    o->left = ready >= kBlobDetected ? left : 0.0f;
    o->moved = ready >= kBlobDetected ? moved : 0.0f;
    o->residual_hz = ready >= kBlobDetected ? 0.0 : residual;
    o->was_kept = false;
    return OV_OK;
}

// ---- progress and configuration ---------------------------------------------

int32_t carrier_acq_ready(const carrier_acq_t* o) { return o ? o->ready : 0; }
double carrier_acq_residual_hz(const carrier_acq_t* o) { return o ? o->residual_hz : 0.0; }
uint64_t carrier_acq_n_blocks(const carrier_acq_t* o) { return o ? o->n_blocks : 0; }
uint64_t carrier_acq_dwell_target(const carrier_acq_t* o) { return o ? o->dwell_target : 0; }
uint64_t carrier_acq_max_n_blocks(const carrier_acq_t* o) { return o ? o->max_n_blocks : 0; }
uint64_t carrier_acq_nfft(const carrier_acq_t* o) { return o ? o->nfft : 0; }
uint64_t carrier_acq_n(const carrier_acq_t* o) { return o ? o->n : 0; }

} // extern "C"
