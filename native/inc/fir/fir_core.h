/* Streaming direct-form FIR filter over cf32 samples, with complex or real
 * taps. The last ntaps - 1 inputs are kept between calls, so consecutive
 * blocks filter as one long block, and a block may be filtered in place.
 *
 * Output y[i] = sum over j = 0..ntaps-1 of h[j] * x[i - j], with x = 0 before
 * the first input. Each output is accumulated in single precision over
 * j = 0, 1, ... in that order, so any split of a stream gives the same bits. */
#ifndef FIR_CORE_H
#define FIR_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct fir_t fir_t;

/* Complex-tap filter; copies ntaps >= 1 taps. NULL for NULL taps, ntaps 0 or
 * exhausted memory. */
OV_API fir_t* fir_create(const ov_cf32* taps, uint64_t ntaps);

/* Real-tap filter; copies ntaps >= 1 taps. Same refusals as fir_create. */
OV_API fir_t* fir_create_real(const float* taps, uint64_t ntaps);

/* Frees the filter and its buffers; NULL is allowed. */
OV_API void fir_destroy(fir_t* f);

/* Zeroes the history. */
OV_API void fir_reset(fir_t* f);

/* State blob "FIR_" version 1: 16 + 8 * (ntaps - 1) bytes, the history as cf32,
 * oldest first. It restores only into a filter with the same tap count. */
OV_API uint64_t fir_state_bytes(const fir_t* f);
/* Writes exactly fir_state_bytes(f) bytes to buf. */
OV_API void fir_get_state(const fir_t* f, void* buf);
/* 0 when the blob was taken over, -4 (nothing changed) when it was refused. */
OV_API int fir_set_state(fir_t* f, const void* blob);

OV_API uint64_t fir_get_num_taps(const fir_t* f);
/* 1 for real taps, 0 for complex taps. */
OV_API int fir_get_is_real(const fir_t* f);
/* Sum of the real taps, or of the real parts of complex taps, in double. */
OV_API double fir_dc_gain(const fir_t* f);

/* Filters n samples from in to out (out may equal in). Returns n, or 0 on a
 * NULL argument, n = 0, or when the working buffer could not be grown (then
 * nothing is written and the history is unchanged). */
OV_API uint64_t fir_execute(fir_t* f, const ov_cf32* in, uint64_t n, ov_cf32* out);

/* 0: a call never writes more samples than it reads. */
OV_API uint64_t fir_execute_max_out(const fir_t* f);

OV_EXTERN_C_END

#endif
