// Symbol synchroniser: lifecycle, lock sizing, telemetry, the per-sample NCO
// with its two events, the interpolator, the "SYNC" image blob and the analytic
// detector S-curve.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "det/det_core.h"
#include "ov/ov_probes.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "symsync/symsync_core.h"
#include "timing_bounds.h"

namespace {
constexpr char kTag[4] = {'S', 'Y', 'N', 'C'};
constexpr uint16_t kVersion = 5;
constexpr uint64_t kBlobBytes = 304;
constexpr size_t kImageBytes = offsetof(symsync_t, tlm);
constexpr double kTwo32 = 4294967296.0;
constexpr uint64_t kTwo32u = 1ull << 32;
// A symbol's power counts at most this many times the average (30 dB above
// it), so one symbol raises the average at most elevenfold: after an impulse
// the loop's gain is back within a factor of two in about 170 symbols.
constexpr double kMaxPowerRise = 1000.0;

// floor(2^32 / sps), saturated to 32 bits (sps 1 would need 2^32).
uint32_t nominal_for(uint64_t sps) {
    const uint64_t q = kTwo32u / (sps ? sps : 1);
    return q > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(q);
}

float pow2(ov_cf32 v) { return v.re * v.re + v.im * v.im; }

// The synchroniser's own interpolants between h1 (mu = 0) and h2 (mu = 1), in
// single precision, per component.
inline float interp1(int order, float h0, float h1, float h2, float h3, float mu) {
    if (order == 0)
        return h1 + mu * (h2 - h1);
    if (order == 1) {
        const float A = 0.5f * (h0 + h3 - h1 - h2);
        return h1 + mu * ((h2 - h1) + A * (mu - 1.0f));
    }
    const float D = h3 - 3.0f * h2 + 3.0f * h1 - h0;
    const float G = 0.5f * (h0 + h2) - h1;
    const float F = (-2.0f * h0 - 3.0f * h1 + 6.0f * h2 - h3) / 6.0f;
    return h1 + mu * (F + mu * (G + mu * D / 6.0f));
}

inline ov_cf32 interpolate(const farrow_t& f, double mu_d) {
    const float mu = static_cast<float>(mu_d);
    const ov_cf32* h = f.hist;
    return {interp1(f.order, h[0].re, h[1].re, h[2].re, h[3].re, mu),
            interp1(f.order, h[0].im, h[1].im, h[2].im, h[3].im, mu)};
}

double dsign(float v) { return v >= 0.0f ? 1.0 : -1.0; }

// nominal_inc * factor, integer part. The factor is held to [2/3, 2]
// (timing_bounds.h), so the product lies in [0, 2^32]; its top (sps 2 at
// factor 2) takes the largest step rather than wrapping to a stopped NCO.
uint32_t scaled_inc(uint32_t nominal, double factor) {
    const double v = std::trunc(static_cast<double>(nominal) * factor);
    return v < kTwo32 ? static_cast<uint32_t>(v) : 0xFFFFFFFFu;
}

// The loop's work on one on-time sample y (not the first).
void symbol(symsync_t* s, ov_cf32 y) {
    const double py = static_cast<double>(pow2(y));
    // A single huge sample would otherwise lift the average so far that the
    // normalised error, and with it the loop, stays near zero for thousands of
    // symbols. (A branch the processor predicts: a select would sit on the
    // loop's serial path every symbol.)
    const double cap = kMaxPowerRise * (s->power + 1e-6);
    const double power = s->power + 0.01 * (__builtin_expect(py > cap, 0) ? cap - s->power : py - s->power);
    double r;
    if (s->ted == SYMSYNC_TED_DTTL)
        r = s->mid.re * (dsign(y.re) - dsign(s->prev.re)) + s->mid.im * (dsign(y.im) - dsign(s->prev.im));
    else
        r = static_cast<double>((y.re - s->prev.re) * s->mid.re + (y.im - s->prev.im) * s->mid.im);
    double e = r / (power + 1e-6);
    // A non-finite sample skips the update rather than disabling the loop until reset.
    if (std::isfinite(e) && std::isfinite(power)) {
        e = ov::timing::integrate(&s->lf, e);
        s->power = power;
        s->timing_error = e;
        const double factor = ov::timing::clamp(1.0 + s->lf.kp * e + s->lf.integ, 1.0 + ov::timing::kLow,
                                                1.0 + ov::timing::kHigh);
        s->inc = scaled_inc(s->nominal_inc, factor);
        const double sps = static_cast<double>(s->sps);
        double q = sps / factor;
        q = q != q ? 0.5 * sps : (q < 0.5 * sps ? 0.5 * sps : (q > 1.5 * sps ? 1.5 * sps : q));
        s->rate += 0.02 * (q - s->rate);
    }
    const double pm = static_cast<double>(pow2(s->mid));
    const double lsig = 2.0 * (py - pm) / (py + pm + 1e-12);
    if (std::isfinite(lsig)) {
        s->lock_sum += lsig;
        s->lock_count += 1;
        if (s->lock_count >= s->avgs) {
            s->lock_stat = s->lock_sum / static_cast<double>(s->avgs);
            lockdet_step(&s->ld, s->lock_stat);
            s->lock_sum = 0.0;
            s->lock_count = 0;
        }
    }
}

double pulse_value(int pulse, double beta, double t) {
    if (pulse == 0) {
        const double a = 1.0 - std::fabs(t);
        return a > 0.0 ? a : 0.0;
    }
    if (std::fabs(t) < 1e-9)
        return 1.0;
    if (beta > 0.0 && std::fabs(std::fabs(t) - 1.0 / (2.0 * beta)) < 1e-9)
        return (beta / 2.0) * std::sin(M_PI / (2.0 * beta));
    return std::sin(M_PI * t) / (M_PI * t) * std::cos(M_PI * beta * t) / (1.0 - 4.0 * beta * beta * t * t);
}
} // namespace

// ---- lifecycle --------------------------------------------------------------

symsync_t* symsync_create(uint64_t sps, int order, int ted, double bn, double zeta) {
    // sps 0 or 1 would need a step of 2^32 (the NCO never moves and no symbol
    // comes); above 2^32 the nominal step is 0.
    if (sps < 2 || sps > kTwo32u)
        return ov::refuse("sps must be 2 to 2**32");
    auto* s = static_cast<symsync_t*>(std::calloc(1, sizeof(symsync_t)));
    if (s)
        symsync_init(s, sps, order, ted, bn, zeta);
    return s;
}

void symsync_init(symsync_t* s, uint64_t sps, int order, int ted, double bn, double zeta) {
    std::memset(s, 0, sizeof *s);
    s->sps = sps ? sps : 1;
    s->nominal_inc = nominal_for(s->sps);
    s->ted = ted;
    s->interp.order = order;
    s->bn = bn;
    s->zeta = zeta;
    loop_filter_init(&s->lf, bn, zeta, 1.0);
    symsync_configure_lock(s, 0.35, 10.0, 1e-3, 0.9);
    symsync_reset(s);
}

void symsync_destroy(symsync_t* s) { std::free(s); }

void symsync_reset(symsync_t* s) {
    loop_filter_reset(&s->lf);
    s->phase = 0;
    s->inc = s->nominal_inc;
    s->primed = 0;
    s->prev = s->mid = ov_cf32{0.0f, 0.0f};
    s->timing_error = 0.0;
    s->rate = static_cast<double>(s->sps);
    s->power = 1.0;
    s->lock_sum = s->lock_stat = 0.0;
    s->lock_count = 0;
    lockdet_reset(&s->ld);
    std::memset(s->interp.hist, 0, sizeof s->interp.hist);
}

// ---- configuration ----------------------------------------------------------

void symsync_configure(symsync_t* s, double bn, double zeta) {
    s->bn = bn;
    s->zeta = zeta;
    loop_filter_configure(&s->lf, bn, zeta, 1.0);
}

double symsync_get_bn(const symsync_t* s) { return s->bn; }
void symsync_set_bn(symsync_t* s, double bn) { symsync_configure(s, bn, s->zeta); }
double symsync_get_timing_error(const symsync_t* s) { return s->timing_error; }
double symsync_get_rate(const symsync_t* s) { return s->rate; }
double symsync_get_lock_stat(const symsync_t* s) { return s->lock_stat; }
int symsync_get_locked(const symsync_t* s) { return static_cast<int>(s->ld.locked); }

int symsync_configure_lock(symsync_t* s, double rolloff, double esno_min_db, double pfa, double pd) {
    if (!(pfa > 0.0 && pfa < 1.0 && pd > 0.0 && pd < 1.0 && pd > pfa))
        return ov::refuse_status(OV_ERR_INVALID, "pfa and pd must lie in (0, 1), pd above pfa");
    const double esno = std::exp(esno_min_db * 0.1 * std::log(10.0));
    const double mean = (0.26 + 0.6 * rolloff) * (1.0 - std::exp(-0.275 * esno));
    const int32_t avgs = det_dwell_gauss(mean, SYMSYNC_LOCK_STAT_VARIANCE, pd, pfa);
    if (avgs <= 0)
        return ov::refuse_status(OV_ERR_INVALID, "no dwell reaches pd at pfa for this rolloff and esno_min_db");
    const double thr = det_threshold_gauss(mean, pd, pfa);
    symsync_configure_lock_raw(s, static_cast<uint64_t>(avgs), 1, 8, thr, thr);
    return OV_OK;
}

void symsync_configure_lock_raw(symsync_t* s, uint64_t avgs, uint32_t n_up, uint32_t n_down, double up,
                                double down) {
    s->lock_sum = 0.0;
    s->lock_count = 0;
    s->avgs = avgs ? avgs : 1;
    lockdet_configure(&s->ld, up, down, n_up, n_down);
}

int symsync_set_telemetry(symsync_t* s, ov_tlm* tlm, const char* prefix, int decim) {
    static const char* const kNames[] = {"e", "freq", "rate", "lock", "locked"};
    return ov::attach_probes(s, tlm, prefix, "sync", kNames, decim);
}

void symsync_tlm_flush(symsync_t* s) {
    if (!s->tlm)
        return; // nothing to form the values for
    const double v[] = {s->timing_error, static_cast<double>(s->inc) / static_cast<double>(s->nominal_inc) - 1.0,
                         s->rate, s->lock_stat, static_cast<double>(s->ld.locked)};
    ov::emit_probes(s, v);
}

// ---- processing -------------------------------------------------------------

size_t symsync_steps(symsync_t* s, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap) {
    size_t written = 0;
    ov_cf32* h = s->interp.hist;
    for (size_t i = 0; i < n; ++i) {
        h[0] = h[1];
        h[1] = h[2];
        h[2] = h[3];
        h[3] = x[i];
        const uint32_t old = s->phase;
        const uint32_t now = old + s->inc;
        s->phase = now;
        if (now >= old) { // no carry
            if (!(old & 0x80000000u) && (now & 0x80000000u))
                s->mid = interpolate(s->interp,
                                     1.0 - static_cast<double>(now - 0x80000000u) / static_cast<double>(s->inc));
            continue;
        }
        const ov_cf32 y = interpolate(s->interp, 1.0 - static_cast<double>(now) / static_cast<double>(s->inc));
        if (!s->primed) {
            s->primed = 1;
            s->prev = y;
            continue;
        }
        symbol(s, y);
        s->prev = y;
        if (written < cap)
            out[written++] = y;
        if (s->tlm)
            symsync_tlm_flush(s);
    }
    return written;
}

size_t symsync_steps_max_out(const symsync_t*) { return 0; }

// ---- state ------------------------------------------------------------------

uint64_t symsync_state_bytes(const symsync_t*) { return kBlobBytes; }

void symsync_get_state(const symsync_t* s, void* out) {
    ov::StateWriter w(out, kBlobBytes, kTag, kVersion);
    symsync_t img;
    std::memcpy(&img, s, kImageBytes);
    std::memset(img.reserved, 0, sizeof img.reserved);
    w.put_bytes(&img, kImageBytes);
    const uint8_t zeros[kBlobBytes - 16 - kImageBytes] = {};
    w.put_bytes(zeros, sizeof zeros);
}

int symsync_set_state(symsync_t* s, const void* blob) {
    if (!s || !ov::state_header_ok(blob, kBlobBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    symsync_t img;
    std::memcpy(&img, static_cast<const uint8_t*>(blob) + ov::kStateHeaderBytes, kImageBytes);
    // The step and the rate come from sps: a blob whose sps would stop the NCO,
    // or whose step disagrees with it, is not a synchroniser's state.
    if (img.sps < 2 || img.sps > kTwo32u || img.nominal_inc != nominal_for(img.sps) || img.avgs == 0)
        return OV_ERR_INVALID;
    // Nor is an integrator beyond the loop's bounds, or a step below them: the
    // step changes only when the NCO wraps, so a tiny one would stop the
    // synchroniser for good.
    if (img.inc < scaled_inc(img.nominal_inc, 1.0 + ov::timing::kLow) ||
        !(img.lf.integ >= ov::timing::kLow && img.lf.integ <= ov::timing::kHigh))
        return OV_ERR_INVALID;
    std::memcpy(s, &img, kImageBytes);
    return OV_OK;
}

// ---- detector S-curve -------------------------------------------------------

double symsync_s_curve(int ted, int pulse, uint64_t span, double beta, double tau) {
    if (ted == SYMSYNC_TED_DTTL)
        return pulse_value(pulse, beta, tau - 0.5) - pulse_value(pulse, beta, tau + 0.5);
    // Terms beyond a million symbols are far below double resolution of the sum.
    const int64_t reach = static_cast<int64_t>(span > (1u << 20) ? (1u << 20) : span) + 2;
    double sum = 0.0;
    for (int64_t i = -reach; i <= reach; ++i) {
        const double di = static_cast<double>(i);
        sum += (pulse_value(pulse, beta, tau - di) - pulse_value(pulse, beta, tau - di - 1.0)) *
               pulse_value(pulse, beta, tau - di - 0.5);
    }
    return sum;
}

double symsync_ted_slope(int ted, int pulse, uint64_t span, double beta) {
    return std::fabs(symsync_s_curve(ted, pulse, span, beta, 1e-4) - symsync_s_curve(ted, pulse, span, beta, -1e-4)) *
           5000.0;
}
