/* Automatic gain control: a log-domain feedback loop on complex float32
 * samples. The gain multiplies the signal, a smoothing detector measures the
 * power of the gained and clipped signal (what the output carries, so it
 * saturates at the clip level), and the decibel difference to the reference
 * is integrated into the gain.
 *
 * Two paths share one state: the per-sample `agc_step` (zero-order hold of the
 * gain for `gain_update_period` samples) and the block path `agc_steps` (one
 * loop update per chunk of `decim` samples on the chunk's mean power, with the
 * gain ramped linearly inside each chunk).
 *
 * The layout of `agc_t`, `agc_step` and the two decibel approximations are a
 * shared interface: the rate converter owns an `agc_t`, writes its
 * `gain_update_period` directly and steps it inline, and every deliverable must
 * give the same bits. */
#ifndef AGC_CORE_H
#define AGC_CORE_H

#include "ov/ov_api.h"
#include "ov_tlm/ov_tlm_core.h"

OV_EXTERN_C_BEGIN

typedef struct agc_t {
    double ref_db;               /* reference (target) output power, dB */
    double loop_bw;              /* loop bandwidth; integrator gain 4*loop_bw per sample */
    double alpha;                /* detector smoothing factor; >= 1 means none */
    uint64_t decim;              /* chunk length of agc_steps; 0 acts as 1 */
    double clip_db;              /* clip level, dB of amplitude */
    uint64_t gain_update_period; /* samples between loop updates of agc_step; 0 acts as 1 */
    double gain_db;              /* loop integrator: the commanded gain, dB */
    double p_avg;                /* detector output: smoothed linear power */
    double g_last;               /* linear gain applied to the most recent sample */
    uint64_t update_count;       /* agc_step samples since its last loop update */
    float clip_lin;              /* linear clip level of agc_step */
    ov_tlm* tlm;                 /* borrowed telemetry context, or null */
    int32_t gain_probe;          /* id of "<prefix>.gain_db" */
    int32_t level_probe;         /* id of "<prefix>.level_db" */
    /* Caches, not state: never saved, and checked before every use, so a
     * stale value (after a setter, a restore or a copy) costs time, never a
     * bit. */
    double amp_next;   /* guess at agc_db_to_amp(gain_db) of agc_step's next update */
    double log2_next;  /* guess at log2(10)/20 (gain_db + 4 loop_bw ref_db) for that update */
    double clip_db_at; /* the clip level clip_lin_at was derived from */
    float clip_lin_at; /* agc_db_to_amp(clip_db_at) in single precision */
    /* Derived, not saved: agc_clip_pow(clip_lin), which every write of
     * clip_lin keeps (through agc_set_clip_lin). */
    double clip_pow;
} agc_t;

/* New AGC; no parameter is validated. Null only when memory runs out. */
OV_API agc_t* agc_create(double ref_db, double loop_bw, double alpha);
OV_API void agc_destroy(agc_t* agc);
/* Back to the post-create loop state; configuration and telemetry kept. */
OV_API void agc_reset(agc_t* agc);
/* Block path over n samples; y may be the same buffer as x. */
OV_API void agc_steps(agc_t* agc, const ov_cf32* x, ov_cf32* y, size_t n);
/* Attaches a borrowed context (null detaches) with probes "<prefix>.gain_db"
 * and "<prefix>.level_db" (prefix null: "agc"), each emitting every decim-th
 * loop update. 0, or OV_ERR_INVALID with the previous attachment kept. */
OV_API int agc_set_telemetry(agc_t* agc, ov_tlm* tlm, const char* prefix, int decim);
/* 20*log10 of the gain the most recent sample saw, bounded by the normal
 * double range. */
OV_API double agc_get_applied_gain_db(const agc_t* agc);
OV_API uint64_t agc_state_bytes(const agc_t* agc);
OV_API void agc_get_state(const agc_t* agc, void* out);
/* Restores loop state and configuration; the telemetry attachment stays.
 * 0, or OV_ERR_INVALID (nothing changed). */
OV_API int agc_set_state(agc_t* agc, const void* blob);
/* Samples the per-sample loop (ref 0 dB) needs to bring an input
 * gain_err_db below the reference to within tol_db; 0 for invalid arguments
 * or a loop that does not settle within its budget. */
OV_API uint64_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db);
OV_API uint64_t settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

static_assert(offsetof(agc_t, ref_db) == 0 && offsetof(agc_t, loop_bw) == 8 && offsetof(agc_t, alpha) == 16 &&
                  offsetof(agc_t, decim) == 24 && offsetof(agc_t, clip_db) == 32 &&
                  offsetof(agc_t, gain_update_period) == 40 && offsetof(agc_t, gain_db) == 48 &&
                  offsetof(agc_t, p_avg) == 56 && offsetof(agc_t, g_last) == 64 &&
                  offsetof(agc_t, update_count) == 72 && offsetof(agc_t, clip_lin) == 80 &&
                  offsetof(agc_t, tlm) == 88 && offsetof(agc_t, gain_probe) == 96 &&
                  offsetof(agc_t, level_probe) == 100 && offsetof(agc_t, amp_next) == 104 &&
                  offsetof(agc_t, clip_lin_at) == 128 && offsetof(agc_t, clip_pow) == 136 &&
                  sizeof(agc_t) == 144,
              "agc_t layout is shared with the rate converter");

/* Readings the detector reports for a power below 0 or above 2^257 (the two
 * ends of agc_pow_to_db's domain). */
#define AGC_POW_MAX 2.315841784746324e77 /* 2^257 */
#define AGC_LEVEL_LOW (-300.00004019312837)
#define AGC_LEVEL_HIGH 773.6470888564317

/* x in dB times log2(10)/20: the binary logarithm of agc_db_to_amp(x). */
static inline double agc_db_to_log2_amp(double x) { return x * 0.16609640474436813; }

/* 2^f for f = m - floor(m) in [0, 1), as the fourth-order series in
 * t = f ln 2 that agc_db_to_amp scales by 2^floor(m); in [1, 2). */
static inline double agc_amp_frac(double f) {
    const double t = f * 0.6931471805599453;
    return (((0.041666666666666664 * t + 0.16666666666666666) * t + 0.5) * t + 1) * t + 1;
}

/* 10^(x/20) for the per-sample path without a library exponential: a
 * fourth-order polynomial for 2^frac times 2^k. NaN and x below the range
 * give 0, x above it 2^1023. */
static inline double agc_db_to_amp(double x) {
    if (x >= -6159.073711285056 && x <= 6159.073711285056) {
        const double m = agc_db_to_log2_amp(x);
        // floor(m) without a library call: |m| <= 1024 here, so the
        // truncation is exact and one correction step gives the floor.
        double k = (double)(int)m;
        if (k > m)
            k -= 1;
        const double p = agc_amp_frac(m - k);
        const int ki = (int)k;
        if (ki >= -1022) {
            const uint64_t bits = (uint64_t)(ki + 1023) << 52;
            double s;
            std::memcpy(&s, &bits, sizeof s);
            return p * s;
        }
        // At the very bottom of the range k reaches -1023 or -1024, where the
        // exponent field has no normal 2^k: scale into the subnormals instead.
        return std::ldexp(p, ki);
    }
    if (x > 6159.073711285056)
        return 8.98846567431158e307; /* 2^1023 */
    return 0.0;
}

/* 10*log10(p) for p in [0, 2^257], from the binary exponent and a series in
 * the mantissa. */
static inline double agc_pow_to_db(double p) {
    const double q = p + 1e-30;
    uint64_t bits;
    std::memcpy(&bits, &q, sizeof bits);
    const double e = (double)((int)((bits >> 52) & 0x7FF) - 1023);
#if defined(__SSE2__)
    // The mantissa by vector bit operations: the integer unit's round trip
    // would sit on the loop's serial path.
    const __m128d qv = _mm_set_sd(q);
    const double M = _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(qv, _mm_castsi128_pd(_mm_set1_epi64x(0x000FFFFFFFFFFFFFll))),
                                             _mm_castsi128_pd(_mm_set1_epi64x(0x3FF0000000000000ll))));
#else
    bits = (bits & 0x000FFFFFFFFFFFFFull) | 0x3FF0000000000000ull;
    double M;
    std::memcpy(&M, &bits, sizeof M);
#endif
    const double s = (M - 1) / (M + 1);
    return ((s * s * 0.3333333333333333 + 1) * (s * 2.885390081777927) + e) * 3.010299956639812;
}

/* The level the detector reports for a smoothed power p: agc_pow_to_db
 * inside [0, 2^257], the fixed readings outside it (NaN reads high). */
static inline double agc_detector_level(double p) {
    if (p >= 0 && p <= AGC_POW_MAX)
        return agc_pow_to_db(p);
    return p < 0 ? AGC_LEVEL_LOW : AGC_LEVEL_HIGH;
}

/* fmaxf and fminf with their NaN rules (a NaN operand yields the other one),
 * inlined: the library calls would dominate a per-sample clip. */
static inline float agc_fmaxf(float a, float b) { return (a >= b || b != b) ? a : b; }
static inline float agc_fminf(float a, float b) { return (a <= b || b != b) ? a : b; }

/* Limits v to [-c, c]: the maximum with -c first, then the minimum with c. */
static inline float agc_clip(float v, float c) { return agc_fminf(agc_fmaxf(v, -c), c); }

namespace ov::agc {
/* Derives clip_lin_at from clip_db again (out of line: its library call would
 * make the hot paths save their registers). */
void clip_level_again(agc_t* a);
} // namespace ov::agc

/* The clip level the per-sample path applies after a loop update:
 * agc_db_to_amp(clip_db) in single precision, derived again only when
 * clip_db has changed since. */
static inline float agc_clip_level(agc_t* a) {
    if (std::memcmp(&a->clip_db, &a->clip_db_at, sizeof a->clip_db) != 0)
        ov::agc::clip_level_again(a);
    return a->clip_lin_at;
}

/* The detector measures the power the output carries: each gained component
 * limited to the clip level c, as the output is. A power v that the
 * unlimited components give may be taken as it is when v <= agc_clip_pow(c):
 * then no component lies beyond c (squares of floats are exact in double
 * precision, and a sum of non-negative terms rounds to at least each of
 * them), so the limit changes nothing. That is c^2 for a level from 0 to the
 * float range, 2^257 for an infinite one (no finite sample reaches it, so NaN
 * and infinities still fail the test), and -1 for a negative or NaN level (a
 * restored blob's), which sends every sample the long way. */
static inline double agc_clip_pow(float c) {
    if (c >= 0) {
        const double c2 = (double)c * (double)c;
        return c2 <= AGC_POW_MAX ? c2 : AGC_POW_MAX;
    }
    return -1.0;
}

/* Sets the per-sample path's clip level and the bound derived from it; the
 * only way clip_lin is written. */
static inline void agc_set_clip_lin(agc_t* a, float c) {
    a->clip_lin = c;
    a->clip_pow = agc_clip_pow(c);
}

/* One sample through the per-sample path, step by step as stated. */
static inline ov_cf32 agc_step_plain(agc_t* a, ov_cf32 x) {
    const uint64_t P = a->gain_update_period ? a->gain_update_period : 1;
    if (a->update_count == 0)
        a->g_last = agc_db_to_amp(a->gain_db);
    const float g = (float)a->g_last;
    float yr = g * x.re;
    float yi = g * x.im;
    double v = (double)yr * (double)yr + (double)yi * (double)yi;
    // Measured at the level in force before this sample's loop update: a new
    // clip_db arrives with the update this measurement feeds, so only the
    // updating sample's output may see another level. Within the bound,
    // clipping changes nothing and v is the detector's power as it stands.
    const float cm = a->clip_lin;
    if (!(v <= a->clip_pow)) {
        // A NaN or infinite sample carries no level: it passes (a NaN as
        // itself, an infinity clipped) and the loop, its detector and its
        // hold count stay as they were, as if the sample had not come.
        if (!(std::isfinite(x.re) && std::isfinite(x.im)))
            return ov_cf32{x.re != x.re ? x.re : agc_clip(yr, cm), x.im != x.im ? x.im : agc_clip(yi, cm)};
        // The detector measures what the output carries, so a finite sample
        // beyond the clip level counts at most 2 c^2, as a real detector
        // saturates: one huge sample cannot lift the average hundreds of dB
        // and hold the gain down for thousands of samples.
        const float cr = agc_clip(yr, cm), ci = agc_clip(yi, cm);
        v = (double)cr * (double)cr + (double)ci * (double)ci;
        if (!(v <= AGC_POW_MAX))
            v = AGC_POW_MAX;
    }
    a->update_count += 1;
    if (a->alpha >= 1)
        a->p_avg = v;
    else
        a->p_avg = (v - a->p_avg) * a->alpha + a->p_avg;
    if (a->update_count >= P) {
        double level;
        if (a->alpha >= 1)
            level = agc_pow_to_db(v);
        else
            level = agc_detector_level(a->p_avg);
        a->gain_db = ((a->ref_db - level) * (double)P) * (4 * a->loop_bw) + a->gain_db;
        agc_set_clip_lin(a, agc_clip_level(a));
        a->update_count = 0;
        if (a->tlm) {
            ov_tlm_emit(a->tlm, a->gain_probe, (double)(float)a->gain_db);
            ov_tlm_emit(a->tlm, a->level_probe, (double)(float)level);
        }
    }
    const float c = a->clip_lin;
    yr = agc_clip(yr, c);
    yi = agc_clip(yi, c);
    return ov_cf32{yr, yi};
}

namespace ov::agc {
/* agc_step for a sample that starts and ends a loop update (a period of 0
 * or 1 with no hold running): the same bits, without each sample waiting for
 * the whole of the previous update. */
ov_cf32 step_updating(agc_t* a, ov_cf32 x);
} // namespace ov::agc

/* One sample through the per-sample path. */
static inline ov_cf32 agc_step(agc_t* a, ov_cf32 x) {
    if (a->gain_update_period <= 1 && a->update_count == 0)
        return ov::agc::step_updating(a, x);
    return agc_step_plain(a, x);
}
#endif

#endif
