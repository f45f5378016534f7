/* Reproducible random draws of ranged scene fields.
 *
 * Every ranged value is a pure function of (seed, loop, instance, segment,
 * source index, field), so a scene renders the same on every run and a span
 * table can be recomputed without rendering. */
#ifndef WFM_DRAW_H
#define WFM_DRAW_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* A value in [lo, hi) (in (hi, lo] when the bounds are reversed). field is
 * the range bit of the field (1 freq, 2 snr, 4 level, 8 f_end, 16 count,
 * 32 off, 64 delay). */
OV_API double wfm_draw_range(uint32_t seed, uint32_t loop, uint64_t instance, uint64_t segment,
                             uint64_t source, uint32_t field, double lo, double hi);

/* A sample count between lo and hi: wfm_draw_range with source index 0,
 * rounded to the nearest integer (saturating at the ends of the 64-bit range). */
OV_API uint64_t wfm_draw_samples(uint32_t seed, uint32_t loop, uint64_t instance, uint64_t segment,
                                 uint32_t field, uint64_t lo, uint64_t hi);

OV_EXTERN_C_END

#endif
