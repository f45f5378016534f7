/* Sample converters: four quantisers take float32 to a Q15 code (signed
 * 16-bit, full scale `scale`) held as int16, as the 16-bit pattern
 * zero-extended into uint32 or uint64, or as offset-binary UQ15 in uint16, each
 * with a sticky clip flag; six dequantisers take int16, Q15-in-uint32,
 * Q15-in-uint64, int32, int8 or UQ15 back to float32.
 *
 * Every value goes through one rule per direction (cvt_q15_quantise and
 * cvt_dequantise below); the vector paths give exactly its bits. The records
 * are public because the cvt module's one-value `step` applies the same inline
 * rule to the object's own fields. */
#ifndef OV_CVT_CORE_H
#define OV_CVT_CORE_H

#include "ov/ov_api.h"

#include <math.h>

OV_EXTERN_C_BEGIN

typedef struct cvt_quantiser_t {
    float scale;     /* > 0 (or NaN), the factor applied before rounding */
    uint8_t clipped; /* sticky: set by the first saturating value */
} cvt_quantiser_t;

typedef struct cvt_dequantiser_t {
    float iscale; /* 1/scale in single precision */
} cvt_dequantiser_t;

/* One Q15 code of x, in -32768..32767. The clip test looks at e = scale * x
 * before rounding; a NaN e gives -32768 and leaves the flag alone (the fmaxf
 * NaN rule). Rounding adds the largest float below one half with the sign of
 * v and truncates: halves go away from zero, 0.49999997 stays 0. */
static inline int32_t cvt_q15_quantise(float scale, float x, uint8_t* clipped) {
    const float e = scale * x;
    if (e > 32767.0f || e < -32768.0f)
        *clipped = 1;
    const float v = fminf(fmaxf(e, -32768.0f), 32767.0f);
    return (int32_t)truncf(v + copysignf(0.49999997f, v));
}

/* One float32 value of a held code T (already read as a signed value). */
static inline float cvt_dequantise(int32_t code, float iscale) { return (float)code * iscale; }

/* Quantisers. _create: NULL when scale <= 0 (NaN is accepted) or memory runs
 * out. _steps converts count values from in to out. Blob: 24 bytes, tags
 * "F216", "FU32", "FU64", "FU15"; it carries the scale and the flag. */
OV_API cvt_quantiser_t* f32_to_i16_create(float scale);
OV_API void f32_to_i16_destroy(cvt_quantiser_t* q);
OV_API void f32_to_i16_reset(cvt_quantiser_t* q);
OV_API uint64_t f32_to_i16_state_bytes(const cvt_quantiser_t* q);
OV_API void f32_to_i16_get_state(const cvt_quantiser_t* q, void* out);
OV_API int f32_to_i16_set_state(cvt_quantiser_t* q, const void* blob);
OV_API void f32_to_i16_steps(cvt_quantiser_t* q, const float* in, int16_t* out, size_t count);

OV_API cvt_quantiser_t* f32_to_i16u32_create(float scale);
OV_API void f32_to_i16u32_destroy(cvt_quantiser_t* q);
OV_API void f32_to_i16u32_reset(cvt_quantiser_t* q);
OV_API uint64_t f32_to_i16u32_state_bytes(const cvt_quantiser_t* q);
OV_API void f32_to_i16u32_get_state(const cvt_quantiser_t* q, void* out);
OV_API int f32_to_i16u32_set_state(cvt_quantiser_t* q, const void* blob);
OV_API void f32_to_i16u32_steps(cvt_quantiser_t* q, const float* in, uint32_t* out, size_t count);

OV_API cvt_quantiser_t* f32_to_i16u64_create(float scale);
OV_API void f32_to_i16u64_destroy(cvt_quantiser_t* q);
OV_API void f32_to_i16u64_reset(cvt_quantiser_t* q);
OV_API uint64_t f32_to_i16u64_state_bytes(const cvt_quantiser_t* q);
OV_API void f32_to_i16u64_get_state(const cvt_quantiser_t* q, void* out);
OV_API int f32_to_i16u64_set_state(cvt_quantiser_t* q, const void* blob);
OV_API void f32_to_i16u64_steps(cvt_quantiser_t* q, const float* in, uint64_t* out, size_t count);

OV_API cvt_quantiser_t* f32_to_uq15_create(float scale);
OV_API void f32_to_uq15_destroy(cvt_quantiser_t* q);
OV_API void f32_to_uq15_reset(cvt_quantiser_t* q);
OV_API uint64_t f32_to_uq15_state_bytes(const cvt_quantiser_t* q);
OV_API void f32_to_uq15_get_state(const cvt_quantiser_t* q, void* out);
OV_API int f32_to_uq15_set_state(cvt_quantiser_t* q, const void* blob);
OV_API void f32_to_uq15_steps(cvt_quantiser_t* q, const float* in, uint16_t* out, size_t count);

/* Dequantisers. _create: NULL when scale <= 0 (NaN is accepted: every output
 * is then NaN) or memory runs out; _reset does nothing. */
OV_API cvt_dequantiser_t* i16_to_f32_create(float scale);
OV_API void i16_to_f32_destroy(cvt_dequantiser_t* d);
OV_API void i16_to_f32_reset(cvt_dequantiser_t* d);
OV_API void i16_to_f32_steps(cvt_dequantiser_t* d, const int16_t* in, float* out, size_t count);

/* Reads the low 16 bits of each value as a signed int16. */
OV_API cvt_dequantiser_t* i16u32_to_f32_create(float scale);
OV_API void i16u32_to_f32_destroy(cvt_dequantiser_t* d);
OV_API void i16u32_to_f32_reset(cvt_dequantiser_t* d);
OV_API void i16u32_to_f32_steps(cvt_dequantiser_t* d, const uint32_t* in, float* out, size_t count);

OV_API cvt_dequantiser_t* i16u64_to_f32_create(float scale);
OV_API void i16u64_to_f32_destroy(cvt_dequantiser_t* d);
OV_API void i16u64_to_f32_reset(cvt_dequantiser_t* d);
OV_API void i16u64_to_f32_steps(cvt_dequantiser_t* d, const uint64_t* in, float* out, size_t count);

/* An int32 above 2^24 in magnitude is rounded to float before the multiply. */
OV_API cvt_dequantiser_t* i32_to_f32_create(float scale);
OV_API void i32_to_f32_destroy(cvt_dequantiser_t* d);
OV_API void i32_to_f32_reset(cvt_dequantiser_t* d);
OV_API void i32_to_f32_steps(cvt_dequantiser_t* d, const int32_t* in, float* out, size_t count);

OV_API cvt_dequantiser_t* i8_to_f32_create(float scale);
OV_API void i8_to_f32_destroy(cvt_dequantiser_t* d);
OV_API void i8_to_f32_reset(cvt_dequantiser_t* d);
OV_API void i8_to_f32_steps(cvt_dequantiser_t* d, const int8_t* in, float* out, size_t count);

/* Offset binary: the held code is value - 32768. */
OV_API cvt_dequantiser_t* uq15_to_f32_create(float scale);
OV_API void uq15_to_f32_destroy(cvt_dequantiser_t* d);
OV_API void uq15_to_f32_reset(cvt_dequantiser_t* d);
OV_API void uq15_to_f32_steps(cvt_dequantiser_t* d, const uint16_t* in, float* out, size_t count);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(cvt_quantiser_t, scale) == 0 && offsetof(cvt_quantiser_t, clipped) == 4);
static_assert(sizeof(cvt_dequantiser_t) == 4);
#endif

#endif
