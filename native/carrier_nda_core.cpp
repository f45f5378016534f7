// Non-data-aided carrier loop: lifecycle, configuration, telemetry, the
// per-sample M-th-power path with its inline arm filter, and the "CNDA" image.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "carrier/carrier_nda_core.h"
#include "ov/ov_probes.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {
constexpr char kTag[4] = {'C', 'N', 'D', 'A'};
constexpr uint16_t kVersion = 5;
constexpr uint64_t kBlobBytes = 768;
constexpr size_t kImageBytes = offsetof(carrier_nda_t, tlm);
// The last sample and the turn average, stored where the binding's zeros were.
constexpr size_t kTurnOffset = offsetof(carrier_nda_t, prev_z);
constexpr size_t kTurnBytes = sizeof(carrier_nda_t) - kTurnOffset;
static_assert(kTurnBytes == 16 && ov::kStateHeaderBytes + kImageBytes + kTurnBytes + 8 == kBlobBytes);
constexpr double kInvTwoPi = 1.0 / (2.0 * M_PI);
// The turn average's weight per sample: data transitions and noise scatter each
// product, so its angle needs a few hundred samples; from zero it is a running
// mean at first.
constexpr float kTurnAlpha = 1.0f / 256.0f;

// tan(pi / M) for M = 2, 4, 8 (pi/2: only a non-positive real part).
bool turned(const carrier_nda_t* c) {
    const float re = c->turn[0], im = std::fabs(c->turn[1]);
    if (c->m == 2)
        return re < 0.0f;
    return im > re * (c->m == 4 ? 1.0f : 0.41421356f);
}

bool valid_order(int m) { return m == 2 || m == 4 || m == 8; }

// The standard gains scaled to cycles.
void set_gains(carrier_nda_t* c) {
    loop_filter_configure(&c->lf, c->bn, c->zeta, 1.0);
    c->lf.kp *= kInvTwoPi;
    c->lf.ki *= kInvTwoPi;
}

void restart(carrier_nda_t* c) {
    c->lf.integ = 0.0;
    lo_init(&c->lo, c->init_norm_freq);
    c->ctrl = 0.0;
    boxcar_init(&c->arm, c->arm_len, 1.0);
    c->lock = 0.0;
    c->last_error = 0.0;
    c->prev_z = {0.0f, 0.0f};
    c->turn[0] = c->turn[1] = 0.0f;
    lockdet_reset(&c->ld);
}

// cos(M theta) and (2/M) sin(M theta) of y, on the unit circle; both 0 for a
// vanishing arm output.
void mth_power(int m, ov_cf32 y, double* lockc, double* err) {
    const float p = y.re * y.re + y.im * y.im;
    if (!(static_cast<double>(p) > 1e-12)) {
        *lockc = *err = 0.0;
        return;
    }
    const double c2 = (static_cast<double>(y.re) * y.re - static_cast<double>(y.im) * y.im) / p;
    const double s2 = 2.0 * y.re * static_cast<double>(y.im) / p;
    if (m == 2) {
        *lockc = c2;
        *err = s2;
        return;
    }
    const double c4 = c2 * c2 - s2 * s2, s4 = c2 * s2;
    if (m == 4) {
        *lockc = c4;
        *err = s4;
        return;
    }
    *lockc = c4 * c4 - 4.0 * s4 * s4;
    *err = c4 * s4;
}
} // namespace

carrier_nda_t* carrier_nda_create(uint64_t sps, int n, int m, double bn, double zeta, double init_norm_freq) {
    if (!valid_order(m))
        return ov::refuse("m must be 2, 4 or 8");
    if (n < 1)
        return ov::refuse("n must be >= 1");
    if (sps < 1 || sps % static_cast<uint64_t>(n) != 0)
        return ov::refuse("sps must be a positive multiple of n (%d)", n);
    if (sps / static_cast<uint64_t>(n) > BOXCAR_MAX_N)
        return ov::refuse("sps must be <= %llu * n", static_cast<unsigned long long>(BOXCAR_MAX_N));
    auto* c = static_cast<carrier_nda_t*>(std::calloc(1, sizeof(carrier_nda_t)));
    if (c)
        carrier_nda_init(c, sps, n, m, bn, zeta, init_norm_freq);
    return c;
}

void carrier_nda_init(carrier_nda_t* c, uint64_t sps, int n, int m, double bn, double zeta, double init_norm_freq) {
    c->sps = sps ? sps : 1;
    c->n = n > 0 ? n : 1;
    c->m = m;
    c->arm_len = c->sps < static_cast<uint64_t>(c->n) ? 1 : c->sps / static_cast<uint64_t>(c->n);
    c->init_norm_freq = init_norm_freq;
    c->bn = bn;
    c->zeta = zeta;
    c->tlm = nullptr;
    std::memset(c->probe_ids, 0, sizeof c->probe_ids);
    set_gains(c);
    lockdet_init(&c->ld, 0.5, 0.4, 64, 32);
    restart(c);
}

void carrier_nda_destroy(carrier_nda_t* c) { std::free(c); }
void carrier_nda_reset(carrier_nda_t* c) { restart(c); }
double carrier_nda_get_bn(const carrier_nda_t* c) { return c->bn; }

void carrier_nda_set_bn(carrier_nda_t* c, double bn) {
    c->bn = bn;
    set_gains(c);
}

double carrier_nda_get_norm_freq(const carrier_nda_t* c) { return c->lo.norm_freq + c->lf.integ; }
double carrier_nda_get_nco_freq(const carrier_nda_t* c) { return c->lo.norm_freq + c->ctrl; }

void carrier_nda_set_norm_freq(carrier_nda_t* c, double f) {
    c->init_norm_freq = f;
    restart(c);
}

double carrier_nda_get_lock(const carrier_nda_t* c) { return c->lock; }
double carrier_nda_get_last_error(const carrier_nda_t* c) { return c->last_error; }
int carrier_nda_get_locked(const carrier_nda_t* c) { return static_cast<int>(c->ld.locked); }
int carrier_nda_get_m(const carrier_nda_t* c) { return c->m; }
int carrier_nda_get_n(const carrier_nda_t* c) { return c->n; }
uint64_t carrier_nda_get_sps(const carrier_nda_t* c) { return c->sps; }

void carrier_nda_configure_lock(carrier_nda_t* c, uint32_t n_up, uint32_t n_down, double up, double down) {
    lockdet_configure(&c->ld, up, down, n_up, n_down);
}

int carrier_nda_set_telemetry(carrier_nda_t* c, ov_tlm* tlm, const char* prefix, int decim) {
    static const char* const kNames[] = {"lock", "e", "freq", "locked"};
    return ov::attach_probes(c, tlm, prefix, "car", kNames, decim);
}

void carrier_nda_tlm_flush(carrier_nda_t* c) {
    if (!c->tlm)
        return; // nothing to form the values for
    const double values[] = {c->lock, c->last_error, c->lo.norm_freq + c->lf.integ,
                              static_cast<double>(c->ld.locked)};
    ov::emit_probes(c, values);
}

size_t carrier_nda_steps(carrier_nda_t* c, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap) {
    size_t written = 0;
    boxcar_t& arm = c->arm;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t k = c->lo.phase >> 16;
        const float sn = lo_sin_lut[k], cs = lo_sin_lut[(k + 0x4000u) & 0xFFFFu];
        // The previous sample's control acts as a frequency offset for this step.
        c->lo.phase += c->lo.phase_inc + lo_freq_to_inc_inline(c->ctrl);
        const ov_cf32 z = {x[i].re * cs + x[i].im * sn, x[i].im * cs - x[i].re * sn};
        arm.sum.re -= arm.ring[arm.idx].re;
        arm.sum.im -= arm.ring[arm.idx].im;
        arm.sum.re += z.re;
        arm.sum.im += z.im;
        arm.ring[arm.idx] = z;
        arm.idx = arm.idx + 1 == arm.n ? 0 : arm.idx + 1;
        // A NaN or infinite sample poisons the running sum for good: rebuild it from
        // the ring, which is finite again once the sample has left the window.
        if (!std::isfinite(arm.sum.re) || !std::isfinite(arm.sum.im)) {
            arm.sum = {0.0f, 0.0f};
            for (uint64_t j = 0; j < arm.n; ++j) {
                arm.sum.re += arm.ring[j].re;
                arm.sum.im += arm.ring[j].im;
            }
        }
        const ov_cf32 y = {arm.sum.re * arm.scale, arm.sum.im * arm.scale};
        // The turn from the last sample to this one (the data and the noise's
        // share average out; a false lock k/M cycle per sample off turns 2 pi k/M).
        const float tr = z.re * c->prev_z.re + z.im * c->prev_z.im, ti = z.im * c->prev_z.re - z.re * c->prev_z.im;
        if (std::isfinite(tr) && std::isfinite(ti)) {
            c->turn[0] += kTurnAlpha * (tr - c->turn[0]);
            c->turn[1] += kTurnAlpha * (ti - c->turn[1]);
        }
        c->prev_z = z;
        double lockc, e;
        mth_power(c->m, y, &lockc, &e);
        if (std::isfinite(lockc) && std::isfinite(e)) {
            c->lock += 0.05 * (lockc - c->lock);
            lockdet_step(&c->ld, turned(c) ? -INFINITY : c->lock);
            c->lf.integ += c->lf.ki * e;
            c->last_error = e;
            c->ctrl = c->lf.kp * e + c->lf.integ;
        }
        if (written < cap)
            out[written++] = z;
        carrier_nda_tlm_flush(c);
    }
    return written;
}

size_t carrier_nda_steps_max_out(const carrier_nda_t*) { return 0; }
uint64_t carrier_nda_state_bytes(const carrier_nda_t*) { return kBlobBytes; }

void carrier_nda_get_state(const carrier_nda_t* c, void* out) {
    ov::StateWriter w(out, kBlobBytes, kTag, kVersion);
    w.put_bytes(c, kImageBytes);
    w.put_bytes(reinterpret_cast<const uint8_t*>(c) + kTurnOffset, kTurnBytes);
    const uint8_t zeros[kBlobBytes - 16 - kImageBytes - kTurnBytes] = {};
    w.put_bytes(zeros, sizeof zeros);
}

int carrier_nda_set_state(carrier_nda_t* c, const void* blob) {
    if (!c || !ov::state_header_ok(blob, kBlobBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    const auto* image = static_cast<const uint8_t*>(blob) + ov::kStateHeaderBytes;
    carrier_nda_t s;
    std::memcpy(&s, image, kImageBytes);
    std::memcpy(reinterpret_cast<uint8_t*>(&s) + kTurnOffset, image + kImageBytes, kTurnBytes);
    // A non-finite sample or average would hold the flag off for good.
    if (!std::isfinite(s.prev_z.re) || !std::isfinite(s.prev_z.im) || !std::isfinite(s.turn[0]) ||
        !std::isfinite(s.turn[1]))
        return OV_ERR_INVALID;
    // The image carries the arm's length and write index: they must be this loop's,
    // or the ring index would run past the 64 slots.
    if (s.m != c->m || s.sps != c->sps || s.n != c->n || s.arm_len != c->arm_len ||
        !ov::boxcar_image_read(image + offsetof(carrier_nda_t, arm), &s.arm) || s.arm.n != c->arm_len)
        return OV_ERR_INVALID;
    std::memcpy(c, &s, kImageBytes);
    std::memcpy(reinterpret_cast<uint8_t*>(c) + kTurnOffset, reinterpret_cast<const uint8_t*>(&s) + kTurnOffset,
                kTurnBytes);
    return OV_OK;
}
