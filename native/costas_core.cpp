// Costas loop: lifecycle, configuration, telemetry, the per-sample path with its
// dump, and the "CSTS" image blob.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "costas/costas_core.h"
#include "iandd_steps.h"
#include "ov/ov_probes.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {
constexpr char kTag[4] = {'C', 'S', 'T', 'S'};
constexpr uint16_t kVersion = 3;
constexpr uint64_t kBlobBytes = 232;
// The image up to (not including) the telemetry binding.
constexpr size_t kImageBytes = offsetof(costas_t, tlm);
// The half-dump accumulator and the turn average, stored where the binding's
// zeros were.
constexpr size_t kHalfOffset = offsetof(costas_t, acc_half);
constexpr size_t kHalfBytes = sizeof(costas_t) - kHalfOffset;
static_assert(kHalfBytes == 24 && ov::kStateHeaderBytes + kImageBytes + kHalfBytes == kBlobBytes);
constexpr double kTwoPi = 2.0 * M_PI;

float sgn(float v) { return v >= 0.0f ? 1.0f : -1.0f; }

void restart(costas_t* c) {
    lo_init(&c->lo, c->init_norm_freq);
    loop_filter_reset(&c->lf);
    c->lf.integ = kTwoPi * c->init_norm_freq * static_cast<double>(c->tsamps);
    c->acc = {0.0f, 0.0f};
    c->count = 0;
    c->prev = {0.0f, 0.0f};
    c->have_prev = 0;
    c->lock_metric = 0.0;
    c->last_error = 0.0;
    c->acc_half = {0.0f, 0.0f};
    c->turn_re = c->turn_im = 0.0;
    lockdet_reset(&c->ld);
}

// Whether the carrier holds still within the dumps: the average turn from the
// first half of a dump to the second is within +-45 degrees. A false lock half
// the symbol rate away turns 90 degrees there (1.5 times the rate away, 270),
// the carrier 0; noise adds no direction, so the average falls on the right side
// of the line at any SNR at which the lock metric itself can pass. A dump of one
// sample has no halves: the test passes.
bool holds_still(const costas_t* c) { return c->tsamps < 2 || c->turn_re > std::fabs(c->turn_im); }

// One dump of the prompt P.
void dump(costas_t* c, ov_cf32 P) {
    const float mag = std::sqrt(P.re * P.re + P.im * P.im) + 1e-12f;
    const double e = static_cast<double>(sgn(P.re) * P.im / mag);
    // A non-finite prompt (a NaN or infinite input in this dump) must not leave the
    // integrator, the FLL reference or the lock metric non-finite until reset.
    if (!std::isfinite(e))
        return;
    c->last_error = e;
    double u = c->lf.integ;
    if (c->fll_gain > 0.0 && c->have_prev) {
        const double pmag = std::sqrt(c->prev.re * c->prev.re + c->prev.im * c->prev.im) + 1e-12f;
        const double cross = static_cast<double>(c->prev.re) * P.im - static_cast<double>(c->prev.im) * P.re;
        u += c->fll_gain * sgn(P.re) * sgn(c->prev.re) * cross / (pmag * static_cast<double>(mag));
    }
    c->prev = P;
    c->have_prev = 1;
    ov::iandd_steer(&c->lo, &c->lf, c->tsamps, e, u);
    c->lock_metric += 0.1 * (std::fabs(P.re) / mag - c->lock_metric);
    // (second half) conj(first half), averaged as the lock metric is: the data
    // sign is the same in both halves and cancels.
    const double h1r = c->acc_half.re, h1i = c->acc_half.im;
    const double h2r = static_cast<double>(P.re) - h1r, h2i = static_cast<double>(P.im) - h1i;
    c->turn_re += 0.1 * ((h2r * h1r + h2i * h1i) - c->turn_re);
    c->turn_im += 0.1 * ((h2i * h1r - h2r * h1i) - c->turn_im);
    // On a false frequency every look is a miss: no lock is declared, a held one drops.
    lockdet_step(&c->ld, holds_still(c) ? c->lock_metric : -INFINITY);
}
} // namespace

costas_t* costas_create(uint64_t tsamps, double bn, double zeta, double init_norm_freq, double bn_fll) {
    auto* c = static_cast<costas_t*>(std::calloc(1, sizeof(costas_t)));
    if (c)
        costas_init(c, tsamps, bn, zeta, init_norm_freq, bn_fll);
    return c;
}

void costas_init(costas_t* c, uint64_t tsamps, double bn, double zeta, double init_norm_freq, double bn_fll) {
    c->tsamps = tsamps ? tsamps : 1;
    c->init_norm_freq = init_norm_freq;
    c->bn = bn;
    c->zeta = zeta;
    c->bn_fll = bn_fll;
    c->fll_gain = 4.0 * bn_fll;
    c->tlm = nullptr;
    std::memset(c->probe_ids, 0, sizeof c->probe_ids);
    loop_filter_init(&c->lf, bn, zeta, 1.0);
    lockdet_init(&c->ld, 0.85, 0.78, 8, 32);
    restart(c);
}

void costas_destroy(costas_t* c) { std::free(c); }

void costas_reset(costas_t* c) { restart(c); }

void costas_configure(costas_t* c, double bn, double zeta) {
    c->bn = bn;
    c->zeta = zeta;
    loop_filter_configure(&c->lf, bn, zeta, 1.0);
}

double costas_get_bn(const costas_t* c) { return c->bn; }
void costas_set_bn(costas_t* c, double bn) { costas_configure(c, bn, c->zeta); }
double costas_get_bn_fll(const costas_t* c) { return c->bn_fll; }

void costas_set_bn_fll(costas_t* c, double bn_fll) {
    c->bn_fll = bn_fll;
    c->fll_gain = 4.0 * bn_fll;
}

double costas_get_norm_freq(const costas_t* c) { return c->lo.norm_freq; }

void costas_set_norm_freq(costas_t* c, double f) {
    c->init_norm_freq = f;
    restart(c);
}

double costas_get_nco_freq(const costas_t* c) {
    return c->lo.norm_freq + c->lf.kp * c->last_error / (kTwoPi * static_cast<double>(c->tsamps));
}

double costas_get_lock_metric(const costas_t* c) { return c->lock_metric; }
int costas_get_locked(const costas_t* c) { return static_cast<int>(c->ld.locked); }
double costas_get_last_error(const costas_t* c) { return c->last_error; }

void costas_configure_lock(costas_t* c, uint32_t n_up, uint32_t n_down, double up, double down) {
    lockdet_configure(&c->ld, up, down, n_up, n_down);
}

int costas_set_telemetry(costas_t* c, ov_tlm* tlm, const char* prefix, int decim) {
    static const char* const kNames[] = {"lock", "e", "freq", "locked"};
    return ov::attach_probes(c, tlm, prefix, "car", kNames, decim);
}

void costas_tlm_flush(costas_t* c) {
    if (!c->tlm)
        return; // nothing to form the values for
    const double values[] = {c->lock_metric, c->last_error, c->lo.norm_freq, static_cast<double>(c->ld.locked)};
    ov::emit_probes(c, values);
}

size_t costas_steps(costas_t* c, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap) {
    return ov::iandd_steps<true>(c, x, n, out, cap, [c](ov_cf32 P) {
        dump(c, P);
        costas_tlm_flush(c);
    });
}

size_t costas_steps_max_out(const costas_t*) { return 0; }

uint64_t costas_state_bytes(const costas_t*) { return kBlobBytes; }

void costas_get_state(const costas_t* c, void* out) {
    ov::StateWriter w(out, kBlobBytes, kTag, kVersion);
    w.put_bytes(c, kImageBytes);
    w.put_bytes(reinterpret_cast<const uint8_t*>(c) + kHalfOffset, kHalfBytes);
}

int costas_set_state(costas_t* c, const void* blob) {
    if (!c || !ov::state_header_ok(blob, kBlobBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    costas_t s;
    const auto* b = static_cast<const uint8_t*>(blob) + ov::kStateHeaderBytes;
    std::memcpy(&s, b, kImageBytes);
    std::memcpy(reinterpret_cast<uint8_t*>(&s) + kHalfOffset, b + kImageBytes, kHalfBytes);
    if (s.tsamps == 0) // every dump divides by it
        return OV_ERR_INVALID;
    // A non-finite average would never move again: the lock could not be declared until reset.
    if (!std::isfinite(s.acc_half.re) || !std::isfinite(s.acc_half.im) || !std::isfinite(s.turn_re) ||
        !std::isfinite(s.turn_im))
        return OV_ERR_INVALID;
    std::memcpy(c, &s, kImageBytes);
    std::memcpy(reinterpret_cast<uint8_t*>(c) + kHalfOffset, reinterpret_cast<const uint8_t*>(&s) + kHalfOffset,
                kHalfBytes);
    return OV_OK;
}
