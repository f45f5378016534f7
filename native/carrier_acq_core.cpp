// Carrier acquisition: averaged spectrum, spectral-shape correlation with a
// peak-to-median test, sub-bin refinement of the correlation peak, and a report
// held back until the averaged spectrum places the carrier within the
// resolution asked.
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

struct carrier_acq_t {
    psd_t* psd;         // segment n, zero-fill, mean averaging
    detector_t* det;    // nfft lags, reference = the template
    float* power;       // nfft: the averaged two-sided spectrum
    ov_cf32* spec;      // nfft: the spectrum as real parts, the detector's input
    ov_cf32* carry;     // n samples pending between calls
    float* tmpl;        // nfft: the template, for the estimate's spread
    uint64_t pending;
    uint8_t* psd_saved; // the PSD's blob, kept while a restore may still fail
    double fs;
    double pfa;
    uint8_t sequential;
    double template_sum;
    double template_sum_sq;
    uint8_t ready;
    uint8_t detected;   // the test passed; averaging on until the estimate is good
    double residual_hz;
    uint64_t n_blocks;
    uint64_t dwell_target;
    uint64_t max_n_blocks;
    uint64_t nfft;
    uint64_t n;
    double bin_corr;    // sum over lags of the correlation between bins of one block's spectrum
};

namespace {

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
// Values of the blob's ready field: 2 marks a detection whose estimate is
// still being averaged (blobs written before it held only 0 and 1).
constexpr uint64_t kBlobDetected = 2;

void release(carrier_acq_t* o) {
    psd_destroy(o->psd);
    detector_destroy(o->det);
    std::free(o->power);
    std::free(o->spec);
    std::free(o->carry);
    std::free(o->tmpl);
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
bool fold_if_finite(carrier_acq_t* o, const ov_cf32* x) {
    double sum = 0.0;
    for (uint64_t i = 0; i < o->n; ++i)
        sum += std::fabs(static_cast<double>(x[i].re)) + std::fabs(static_cast<double>(x[i].im));
    if (!std::isfinite(sum))
        return false;
    constexpr double kSafe = 0.25 * static_cast<double>(std::numeric_limits<float>::max());
    if (sum * sum <= kSafe) {
        psd_accumulate(o->psd, x, o->n);
        return true;
    }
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

// Whether the peak refined at lag k of the averaged spectrum o->power places
// the carrier within half a resolution cell. The correlation's peak moves by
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
bool estimate_is_good(const carrier_acq_t* o, uint64_t k, float peak) {
    const uint64_t nfft = o->nfft;
    const float* tp = o->tmpl;
    const float* p = o->power;
    double slope_sq = 0.0, curv = 0.0;
    auto add = [&](uint64_t i, uint64_t j) {
        const double lo = tp[j], mid = tp[j + 1], hi = tp[j + 2], pw = p[i];
        const double s = 0.5 * (hi - lo) * pw;
        slope_sq += s * s;
        curv += (hi - 2.0 * mid + lo) * pw;
    };
    for (uint64_t i = 0; i < k; ++i)
        add(i, i + nfft - k);
    for (uint64_t i = k; i < nfft; ++i)
        add(i, i - k);
    if (o->n_blocks < kMinLooks)
        return false;
    // Only a maximum of |correlation| is a peak: the curvature's sign opposes the peak's.
    if (!(curv * static_cast<double>(peak) < 0.0))
        return false;
    const double half_cell = 0.5 * static_cast<double>(nfft) / static_cast<double>(o->n);
    return kSpreads * kSpreads * o->bin_corr * slope_sq <=
           static_cast<double>(o->n_blocks) * curv * curv * half_cell * half_cell;
}

// One block of n samples into the average, and the test when one is due.
// After the test passed, every block brings a new estimate from the
// averaged spectrum, reported once it is good for the resolution.
void process_block(carrier_acq_t* o, const ov_cf32* x) {
    if (!fold_if_finite(o, x))
        return;
    ++o->n_blocks;
    if (!o->detected && !o->sequential && o->n_blocks != o->dwell_target)
        return;
    const uint64_t nfft = o->nfft;
    if (psd_power_twosided(o->psd, 0, o->power, nfft) == 0)
        return;
    for (uint64_t i = 0; i < nfft; ++i)
        o->spec[i] = ov_cf32{o->power[i], 0.0f};
    // The ratio threshold falls as 1/sqrt(blocks) towards 1. Once the test
    // passed, a threshold of 0 has the detector report every peak.
    const double thr = o->detected ? 0.0
                                   : 1.0 + 7.9 * det_threshold(o->pfa) *
                                               std::sqrt(o->template_sum_sq / static_cast<double>(o->n_blocks)) /
                                               o->template_sum;
    detector_set_threshold(o->det, static_cast<float>(thr));
    det_result_t r;
    uint64_t used = 0;
    const uint64_t got = detector_push_ex(o->det, o->spec, nfft, &r, 1, &used);
    if (got == 0 || !std::isfinite(r.test_stat))
        return;
    o->detected = 1;
    // Parabolic refinement on the real parts of the correlation around the
    // peak lag, read from the detector's last dump.
    const ov_cf32* c = o->det->last_corr;
    const uint64_t k = r.lag;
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
    if (!std::isfinite(res) || !estimate_is_good(o, k, b))
        return;
    o->residual_hz = res;
    o->ready = 1;
}

// Sum over all lags of the correlation coefficient between two bins of one
// block's spectrum, for a locally flat spectrum: nfft * sum w^4 / (sum w^2)^2
// for the PSD's window w (Parseval over the transform of w^2). Infinite for a
// window of zeros, whose spectrum never makes an estimate.
double bin_correlation(psd_window_t window, float beta, uint64_t n, uint64_t nfft) {
    float* w = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (!w)
        return std::numeric_limits<double>::quiet_NaN();
    switch (window) {
    case PSD_WINDOW_KAISER: kaiser_window(w, n, beta); break;
    case PSD_WINDOW_BLACKMAN_HARRIS: blackman_harris_window(w, n); break;
    default: hann_window(w, n); break;
    }
    double s2 = 0.0, s4 = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(w[i]) * w[i];
        s2 += v;
        s4 += v * v;
    }
    std::free(w);
    if (!(s2 > 0.0))
        return std::numeric_limits<double>::infinity();
    return static_cast<double>(nfft) * s4 / (s2 * s2);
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
    o->psd_saved = static_cast<uint8_t*>(std::malloc(psd_state_bytes(o->psd)));
    o->bin_corr = bin_correlation(window, beta, n, nfft);
    if (!o->power || !o->spec || !o->carry || !o->tmpl || !o->psd_saved || std::isnan(o->bin_corr)) {
        release(o);
        return nullptr;
    }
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
    w.put<uint64_t>(o->ready ? 1 : o->detected ? kBlobDetected : 0);
    w.put<double>(o->residual_hz);
    w.put<uint64_t>(o->pending);
    w.put_child(o->psd, psd_get_state, psd_state_bytes);
    w.put_child(o->det, detector_get_state, detector_state_bytes);
    w.put_bytes(o->carry, 8 * o->n);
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
    const auto residual = r.get<double>();
    const auto pending = r.get<uint64_t>();
    if (nfft != o->nfft || dwell != o->dwell_target || max_blocks != o->max_n_blocks || pending > o->n)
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
    if (detector_set_state(o->det, det_blob) != OV_OK) {
        psd_set_state(o->psd, o->psd_saved);
        return OV_ERR_INVALID;
    }
    std::memcpy(static_cast<void*>(o->carry), carry, 8 * o->n);
    o->pending = pending;
    o->n_blocks = n_blocks;
    o->detected = ready != 0;
    o->ready = ready != 0 && ready != kBlobDetected;
    o->residual_hz = residual;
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
