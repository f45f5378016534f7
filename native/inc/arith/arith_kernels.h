/* Fixed-point kernels: saturating add, subtract and multiply, inner products
 * and shifts for Q15 (int16, full scale 32768) and Q8 (int8, full scale 128),
 * and shifts of int64 arrays (a Q30 inner product back to Q15).
 *
 * Plain functions over caller buffers: no state, no flags, no allocation.
 * Each has a 16-byte vector path and a scalar tail that give the same bits.
 * The two-array kernels work over min(n_a, n_b) elements; a count of 0 writes
 * nothing and the inner products then return 0. Shifts s <= 0 copy. */
#ifndef OV_ARITH_KERNELS_H
#define OV_ARITH_KERNELS_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* sat16(a + b), sat16(a - b) */
OV_API void add_q15(const int16_t* a, size_t n_a, const int16_t* b, size_t n_b, int16_t* out);
OV_API void sub_q15(const int16_t* a, size_t n_a, const int16_t* b, size_t n_b, int16_t* out);
/* (a*b + 16384) >> 15, round half up; only -32768 * -32768 saturates (32767). */
OV_API void mul_q15(const int16_t* a, size_t n_a, const int16_t* b, size_t n_b, int16_t* out);
/* Raw Q30 sum of a[i]*b[i] in 64 bits. */
OV_API int64_t dot_q15(const int16_t* a, size_t n_a, const int16_t* b, size_t n_b);
/* s 1..15: sat16(x * 2^s); s >= 16: 32767, 0 or -32768 by the sign of x. */
OV_API void shl_q15(const int16_t* src, size_t n, int16_t* dst, int shift);
/* s 1..15: (x + 2^(s-1)) >> s, round half up; s >= 16: 0 or -1 by the sign. */
OV_API void shr_q15(const int16_t* src, size_t n, int16_t* dst, int shift);

OV_API void add_q8(const int8_t* a, size_t n_a, const int8_t* b, size_t n_b, int8_t* out);
OV_API void sub_q8(const int8_t* a, size_t n_a, const int8_t* b, size_t n_b, int8_t* out);
/* (a*b + 64) >> 7; only -128 * -128 saturates (127). */
OV_API void mul_q8(const int8_t* a, size_t n_a, const int8_t* b, size_t n_b, int8_t* out);
/* Raw Q14 sum of a[i]*b[i], wrapping modulo 2^32. */
OV_API int32_t dot_q8(const int8_t* a, size_t n_a, const int8_t* b, size_t n_b);
/* s 1..7: sat8(x * 2^s); s >= 8: 127, 0 or -128 by the sign. */
OV_API void shl_q8(const int8_t* src, size_t n, int8_t* dst, int shift);
/* s 1..7: (x + 2^(s-1)) >> s; s >= 8: 0 or -1 by the sign. */
OV_API void shr_q8(const int8_t* src, size_t n, int8_t* dst, int shift);

/* s 1..62: x * 2^s modulo 2^64; s >= 63: 0. */
OV_API void shl_i64(const int64_t* src, size_t n, int64_t* dst, int shift);
/* s 1..62: floor((x + 2^(s-1)) / 2^s), exact (no overflow at the top of the
 * range); s >= 63: 0 or -1 by the sign. */
OV_API void shr_i64(const int64_t* src, size_t n, int64_t* dst, int shift);

OV_EXTERN_C_END

#endif
