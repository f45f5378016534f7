// Decision-directed M-PSK carrier loop: lifecycle, configuration, the dump's
// nearest-point discriminator, and the "CMPK" image blob.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "carrier/carrier_mpsk_core.h"
#include "iandd_steps.h"
#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {
// Tag and version go into the blob header through StateWriter, and state_header_ok checks both, so
// carrier_mpsk_set_state refuses a blob whose header differs.
constexpr char kTag[4] = {'C', 'M', 'P', 'K'};
constexpr uint16_t kVersion = 1;
// This is the fixed blob size that carrier_mpsk_state_bytes reports: the header plus the raw
// carrier_mpsk_t image must fit in it, and callers size their buffer from it.
constexpr uint64_t kBlobBytes = 192;
constexpr double kTwoPi = 2.0 * M_PI;

// Only powers of two are accepted, so dump can reduce a rounded point index modulo m with a mask.
bool valid_order(int m) { return m == 2 || m == 4 || m == 8; }

// Clears the loop state but keeps bn, zeta and the filter gains. The integrator is preset to
// 2*pi*f*tsamps, so it already commands the initial frequency (f = 0.01, tsamps = 100 gives 2*pi).
// Clearing have_prev makes the first dump skip the FLL term.
void restart(carrier_mpsk_t* c) {
    lo_init(&c->lo, c->init_norm_freq);
    c->lf.integ = kTwoPi * c->init_norm_freq * static_cast<double>(c->tsamps);
    c->acc = {0.0f, 0.0f};
    c->count = 0;
    c->prev = {0.0f, 0.0f};
    c->prev_mag = 0.0;
    c->have_prev = 0;
    c->lock_metric = 0.0;
    c->last_error = 0.0;
}

// Runs once per integrate-and-dump prompt P. It rotates P onto its nearest constellation point,
// takes the residual angle's sine as the phase error and adds an optional frequency term from
// successive prompts, then steers.
void dump(carrier_mpsk_t* c, ov_cf32 P) {
    // For m = 4 the points sit at odd multiples of pi/4; for m = 2 and m = 8 a point lies on angle
    // 0.
    const double off = c->m == 4 ? M_PI / 4.0 : 0.0;
    // u is the angle in units of the point spacing. For m = 4 and an angle of 100 degrees, u =
    // (100 - 45) / 90 = 0.61, which rounds to 1, so a = 135 degrees and the residual is -35
    // degrees.
    const double u = c->m * (std::atan2(P.im, P.re) - off) / kTwoPi;
    // Nearest point, halves away from zero, modulo m (a power of two).
    const int64_t r = ov::saturate_cast<int64_t>(u + std::copysign(0.49999999999999994, u));
    // The mask gives a non-negative index even for a negative r: with r = -1 and m = 4, k = 3.
    const int k = static_cast<int>(r & (c->m - 1));
    const double a = kTwoPi * k / c->m + off;
    const float ca = static_cast<float>(std::cos(a)), sa = static_cast<float>(std::sin(a));
    // Computes W = P * exp(-i a), so the decided point lies on the positive real axis and W.im
    // carries the residual.
    const ov_cf32 W = {P.re * ca + P.im * sa, P.im * ca - P.re * sa};
    // The tiny addend keeps mag positive for a zero prompt, so e becomes 0 instead of 0/0.
    const double mag = static_cast<double>(std::sqrt(P.re * P.re + P.im * P.im)) + static_cast<double>(1e-12f);
    // Dividing by the magnitude makes e the sine of the residual angle, independent of signal
    // amplitude and within [-1, 1].
    const double e = W.im / mag;
    // A non-finite prompt (a NaN or infinite input in this dump) must not leave the
    // integrator, the FLL reference or the lock metric non-finite until reset.
    if (!std::isfinite(e))
        return;
    c->last_error = e;
    double u1 = c->lf.integ;
    // The cross product of the old and new derotated prompts, divided by both magnitudes, is the
    // sine of the phase turn between dumps. It is scaled by fll_gain = 4 * bn_fll and skipped when
    // the gain is not positive or no earlier prompt exists.
    if (c->fll_gain > 0.0 && c->have_prev)
        u1 += c->fll_gain * (static_cast<double>(W.im) * c->prev.re - static_cast<double>(c->prev.im) * W.re) /
              (c->prev_mag * mag);
    // prev is replaced only after the FLL term has used the older value.
    c->prev = W;
    c->have_prev = 1;
    c->prev_mag = mag;
    ov::iandd_steer(&c->lo, &c->lf, c->tsamps, e, u1);
    // W.re / mag is the cosine of the residual angle. The one-pole average with weight 0.1
    // therefore tends to 1 when prompts sit on their decided points.
    c->lock_metric += 0.1 * (W.re / mag - c->lock_metric);
}
} // namespace

// The order is checked before anything is allocated. A failed calloc returns null without calling
// init.
carrier_mpsk_t* carrier_mpsk_create(uint64_t tsamps, int m, double bn, double zeta, double init_norm_freq,
                                    double bn_fll) {
    if (!valid_order(m))
        return ov::refuse("m must be 2, 4 or 8");
    auto* c = static_cast<carrier_mpsk_t*>(std::calloc(1, sizeof(carrier_mpsk_t)));
    if (c)
        carrier_mpsk_init(c, tsamps, m, bn, zeta, init_norm_freq, bn_fll);
    return c;
}

void carrier_mpsk_init(carrier_mpsk_t* c, uint64_t tsamps, int m, double bn, double zeta, double init_norm_freq,
                       double bn_fll) {
    // A dump length of 0 is stored as 1, so the integrator preset and steering never use a zero
    // length.
    c->tsamps = tsamps ? tsamps : 1;
    c->m = m;
    c->init_norm_freq = init_norm_freq;
    c->bn = bn;
    c->zeta = zeta;
    c->bn_fll = bn_fll;
    // carrier_mpsk_set_bn_fll keeps this same 4 * bn_fll relation.
    c->fll_gain = 4.0 * bn_fll;
    loop_filter_init(&c->lf, bn, zeta, 1.0);
    restart(c);
}

void carrier_mpsk_destroy(carrier_mpsk_t* c) { std::free(c); }
void carrier_mpsk_reset(carrier_mpsk_t* c) { restart(c); }

// Retunes the filter without calling restart, so the oscillator, lock metric and FLL memory carry
// on.
void carrier_mpsk_configure(carrier_mpsk_t* c, double bn, double zeta) {
    c->bn = bn;
    c->zeta = zeta;
    loop_filter_configure(&c->lf, bn, zeta, 1.0);
}

double carrier_mpsk_get_bn(const carrier_mpsk_t* c) { return c->bn; }
void carrier_mpsk_set_bn(carrier_mpsk_t* c, double bn) { carrier_mpsk_configure(c, bn, c->zeta); }
// Reports the oscillator's current frequency, not the init_norm_freq that restart starts from.
double carrier_mpsk_get_norm_freq(const carrier_mpsk_t* c) { return c->lo.norm_freq; }

// The new frequency becomes the restart point, and the restart discards the lock metric and FLL
// memory.
void carrier_mpsk_set_norm_freq(carrier_mpsk_t* c, double f) {
    c->init_norm_freq = f;
    restart(c);
}

double carrier_mpsk_get_lock_metric(const carrier_mpsk_t* c) { return c->lock_metric; }
double carrier_mpsk_get_last_error(const carrier_mpsk_t* c) { return c->last_error; }
int carrier_mpsk_get_m(const carrier_mpsk_t* c) { return c->m; }
double carrier_mpsk_get_bn_fll(const carrier_mpsk_t* c) { return c->bn_fll; }

void carrier_mpsk_set_bn_fll(carrier_mpsk_t* c, double bn_fll) {
    c->bn_fll = bn_fll;
    c->fll_gain = 4.0 * bn_fll;
}

// The shared integrate-and-dump driver calls dump for each completed prompt.
size_t carrier_mpsk_steps(carrier_mpsk_t* c, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap) {
    return ov::iandd_steps(c, x, n, out, cap, [c](ov_cf32 P) { dump(c, P); });
}

size_t carrier_mpsk_steps_max_out(const carrier_mpsk_t*) { return 0; }
uint64_t carrier_mpsk_state_bytes(const carrier_mpsk_t*) { return kBlobBytes; }

// The whole struct, settings included, is written raw after the header. out must hold kBlobBytes
// bytes.
void carrier_mpsk_get_state(const carrier_mpsk_t* c, void* out) {
    ov::StateWriter w(out, kBlobBytes, kTag, kVersion);
    w.put_bytes(c, sizeof *c);
}

// The image is copied into a temporary first, so a rejected blob leaves c unchanged.
int carrier_mpsk_set_state(carrier_mpsk_t* c, const void* blob) {
    if (!c || !ov::state_header_ok(blob, kBlobBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    carrier_mpsk_t s;
    std::memcpy(&s, static_cast<const uint8_t*>(blob) + ov::kStateHeaderBytes, sizeof s);
    // The image carries its own settings: only this loop's order and dump length fit.
    if (s.m != c->m || s.tsamps != c->tsamps)
        return OV_ERR_INVALID;
    *c = s;
    return OV_OK;
}
