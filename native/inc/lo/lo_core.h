/* Local oscillator: a 32-bit phase accumulator whose phasor is read from the
 * process-wide sine table `lo_sin_lut`.
 *
 * The layout of `lo_t`, the table contents and the one-sample step are shared
 * interfaces: the down-converters and carrier loops embed or own an `lo_t` and
 * step it inline with `lo_step`, against the same table. */
#ifndef LO_CORE_H
#define LO_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct lo_t {
    uint32_t phase;     /* accumulator; 2^32 is one cycle */
    uint32_t phase_inc; /* added per sample */
    double norm_freq;   /* cycles per sample, as last set (not reduced) */
} lo_t;

#define LO_SIN_LUT_SIZE 65536

/* entry i = sinf(float(i) * 9.58738019e-5f); built by the first lo_init. */
OV_API extern float lo_sin_lut[LO_SIN_LUT_SIZE];

/* Builds the table (once per process, thread-safe); phase 0. */
OV_API void lo_init(lo_t* lo, double norm_freq);
OV_API lo_t* lo_create(double norm_freq);
OV_API void lo_destroy(lo_t* lo);
OV_API void lo_reset(lo_t* lo);
OV_API double lo_get_norm_freq(const lo_t* lo);
/* Recomputes the increment; the phase is kept. */
OV_API void lo_set_norm_freq(lo_t* lo, double norm_freq);
OV_API uint32_t lo_get_phase(const lo_t* lo);
OV_API void lo_set_phase(lo_t* lo, uint32_t phase);
OV_API uint32_t lo_get_phase_inc(const lo_t* lo);
/* Phase increment for a frequency in cycles per sample: the fractional part
 * wrapped into [0, 1) times 2^32, truncated. Defined for every input (NaN and
 * infinities give 0). */
OV_API uint32_t lo_freq_to_inc(double norm_freq);
OV_API uint64_t lo_state_bytes(const lo_t* lo);
OV_API void lo_get_state(const lo_t* lo, void* out);
OV_API int lo_set_state(lo_t* lo, const void* blob);
/* Writes min(n, cap) phasors, each taken before its phase advance. */
OV_API size_t lo_steps(lo_t* lo, size_t n, ov_cf32* out, size_t cap);
/* As lo_steps, with ctrl[i] (cycles per sample) added to sample i's advance. */
OV_API size_t lo_steps_ctrl(lo_t* lo, const double* ctrl, size_t n, ov_cf32* out, size_t cap);
OV_API size_t lo_steps_max_out(const lo_t* lo);
OV_API size_t lo_steps_ctrl_max_out(const lo_t* lo);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cmath>

/* lo_freq_to_inc for per-sample callers (control inputs of the oscillators):
 * the one definition of the rule, inlined. */
static inline uint32_t lo_freq_to_inc_inline(double f) {
    const double fr = f - std::floor(f);
    const double x = fr * 4294967296.0;
    if (!(x > 0.0))
        return 0; /* zero, or NaN: a NaN f, and an infinite one through inf - inf */
    if (fr >= 1.0)
        return 0xFFFFFFFFu; /* a tiny negative f whose fraction rounds up to 1 */
    /* 0 < x < 2^32: the signed conversion is exact and cheaper than the unsigned one. */
    return static_cast<uint32_t>(static_cast<int64_t>(x));
}

/* The inline one-sample step used by code that embeds an oscillator. */
static inline ov_cf32 lo_step(lo_t* lo) {
    const uint32_t k = lo->phase >> 16;
    ov_cf32 v = {lo_sin_lut[(k + 16384u) & 0xFFFFu], lo_sin_lut[k]};
    lo->phase += lo->phase_inc;
    return v;
}

/* lo_step with `extra` added to the advance. */
static inline ov_cf32 lo_step_inc(lo_t* lo, uint32_t extra) {
    const uint32_t k = lo->phase >> 16;
    ov_cf32 v = {lo_sin_lut[(k + 16384u) & 0xFFFFu], lo_sin_lut[k]};
    lo->phase += lo->phase_inc + extra;
    return v;
}

static inline ov_cf32 lo_step_ctrl(lo_t* lo, double ctrl) { return lo_step_inc(lo, lo_freq_to_inc_inline(ctrl)); }
#endif

#endif
