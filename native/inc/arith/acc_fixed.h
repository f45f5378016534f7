/* Fixed-point accumulators: acc_q15_t sums Q15 samples and Q15 x Q15 products
 * in a signed 64-bit register; acc_q8_t sums Q8 samples and products in a
 * signed 32-bit register that wraps modulo 2^32 on every addition. */
#ifndef OV_ACC_FIXED_H
#define OV_ACC_FIXED_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct acc_q15_t acc_q15_t;
typedef struct acc_q8_t acc_q8_t;

/* NULL only when memory runs out. */
OV_API acc_q15_t* acc_q15_create(int64_t initial);
OV_API void acc_q15_destroy(acc_q15_t* o);
/* acc = 0, not the initial value. */
OV_API void acc_q15_reset(acc_q15_t* o);
/* acc += sum of count int16 samples. */
OV_API void acc_q15_steps(acc_q15_t* o, const int16_t* samples, size_t count);
/* acc += sum of a[i]*b[i] over i < min(n_a, n_b). */
OV_API void acc_q15_madd(acc_q15_t* o, const int16_t* a, size_t n_a, const int16_t* b, size_t n_b);
OV_API int64_t acc_q15_get_acc(const acc_q15_t* o);
OV_API int64_t acc_q15_get(const acc_q15_t* o);
OV_API void acc_q15_set_acc(acc_q15_t* o, int64_t value);
/* Returns acc and sets it to 0. */
OV_API int64_t acc_q15_dump(acc_q15_t* o);
/* 24: the "AC15" blob. */
OV_API uint64_t acc_q15_state_bytes(const acc_q15_t* o);
OV_API void acc_q15_get_state(const acc_q15_t* o, void* out);
OV_API int acc_q15_set_state(acc_q15_t* o, const void* blob);

OV_API acc_q8_t* acc_q8_create(int32_t initial);
OV_API void acc_q8_destroy(acc_q8_t* o);
OV_API void acc_q8_reset(acc_q8_t* o);
OV_API void acc_q8_steps(acc_q8_t* o, const int8_t* samples, size_t count);
OV_API void acc_q8_madd(acc_q8_t* o, const int8_t* a, size_t n_a, const int8_t* b, size_t n_b);
OV_API int32_t acc_q8_get_acc(const acc_q8_t* o);
OV_API int32_t acc_q8_get(const acc_q8_t* o);
OV_API void acc_q8_set_acc(acc_q8_t* o, int32_t value);
OV_API int32_t acc_q8_dump(acc_q8_t* o);
/* 20: the "ACC8" blob. */
OV_API uint64_t acc_q8_state_bytes(const acc_q8_t* o);
OV_API void acc_q8_get_state(const acc_q8_t* o, void* out);
OV_API int acc_q8_set_state(acc_q8_t* o, const void* blob);

OV_EXTERN_C_END

#endif
