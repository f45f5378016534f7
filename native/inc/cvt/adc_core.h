/* ADC model: an ideal N-bit converter (1..64 bits) in front of a float32
 * stream. Each sample is scaled so that the chosen dBFS level sits where the
 * caller wants it, optionally dithered with triangular (TPDF) noise of +-1 LSB
 * from a reproducible xorshift32 generator, rounded half away from zero and
 * saturated to the two's-complement range of the width, with a sticky flag.
 *
 * adc_t is public because the cvt module's one-value `step` runs adc_step on
 * the object itself (same flag, same dither advance as adc_steps). */
#ifndef OV_ADC_CORE_H
#define OV_ADC_CORE_H

#include "ov/ov_api.h"

#include <math.h>

OV_EXTERN_C_BEGIN

typedef struct adc_t {
    double scale;          /* 2^(bits-1) * 10^(-dbfs/20): LSBs per unit input */
    int64_t clip_max;      /* 2^(bits-1) - 1 */
    int64_t clip_min;      /* -2^(bits-1) */
    uint32_t bits;         /* 1..64 */
    float dbfs;            /* level given at creation */
    int32_t dithering;     /* 0 off, otherwise TPDF dither on */
    uint8_t clipped;       /* sticky clip flag */
    uint32_t dither_state; /* xorshift32 state */
} adc_t;

#define ADC_DITHER_SEED 0x12345678u

/* One code of x; advances the dither state when dithering is on. */
static inline int64_t adc_step(adc_t* a, float x) {
    double g = (double)x * a->scale;
    if (a->dithering) {
        uint32_t s = a->dither_state;
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        a->dither_state = s;
        const double d = ((double)(int32_t)(s * 0x9E3779B1u) + (double)(int32_t)s) * 0x1p-32;
        g = d + g;
    }
    /* Saturation is decided on g before any conversion. From 55 bits up the
     * top code 2^(bits-1) - 1 is not a double and would round up to
     * 2^(bits-1), so the high limit is tested as g >= 2^(bits-1) there: no
     * code beyond the width and nothing outside int64 reaches the cast. */
    const double lo = (double)a->clip_min; /* -2^(bits-1), exact */
    const int over = a->bits >= 55 ? g >= -lo : g > (double)a->clip_max;
    if (over) {
        a->clipped = 1;
        return a->clip_max;
    }
    if (g < lo) {
        a->clipped = 1;
        return a->clip_min;
    }
    if (g != g) /* NaN: the bottom code, flag untouched */
        return a->clip_min;
    return (int64_t)(g + copysign(0.49999999999999994, g));
}

/* bits 1..64, dithering >= 0; NULL otherwise or when memory runs out.
 * scale = exp(dbfs * -0.05 * ln 10) * 2^(bits-1) in double precision. */
OV_API adc_t* adc_create(uint32_t bits, int dithering, float dbfs);
OV_API void adc_destroy(adc_t* a);
/* Clears the flag and re-seeds the dither: the sequence replays. */
OV_API void adc_reset(adc_t* a);
/* count codes of in into out; flag and dither carry across calls. */
OV_API void adc_steps(adc_t* a, const float* in, int64_t* out, size_t count);
/* 64: the "ADC " blob, the whole object; a payload that no adc_create could
 * have made (bits, clip limits, negative dithering, flag or padding) is
 * refused with -4 and the object left unchanged. */
OV_API uint64_t adc_state_bytes(const adc_t* a);
OV_API void adc_get_state(const adc_t* a, void* out);
OV_API int adc_set_state(adc_t* a, const void* blob);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(adc_t, clip_max) == 8 && offsetof(adc_t, clip_min) == 16 && offsetof(adc_t, bits) == 24 &&
              offsetof(adc_t, dbfs) == 28 && offsetof(adc_t, dithering) == 32 && offsetof(adc_t, clipped) == 36 &&
              offsetof(adc_t, dither_state) == 40);
#endif

#endif
