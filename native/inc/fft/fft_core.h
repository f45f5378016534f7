/* FFT layer: fixed-length complex transforms in one and two dimensions.
 *
 * Two levels. The plan wrapper (`pocketfft_plan_t`, its constructors and its
 * execute operations) keeps its established names; FFTW computes every
 * transform behind it. Double-precision data always runs a double plan.
 * Single-precision and integer data run a single-precision plan when the
 * length is at least 16, a multiple of 16 and has no prime factor above 5
 * (in 2-D: both axes); any other length is converted to double, transformed
 * and rounded back, so it keeps double-precision accuracy.
 *
 * Above the wrapper, `fft_t` and `fft2d_t` fix length and direction at
 * creation and follow the block convention (caller capacity, count returned,
 * a `_max_out` companion).
 *
 * Conventions shared by every operation here:
 * - a negative sign is the forward transform X[k] = sum x[m] e^(-j2pi km/L),
 *   zero or positive the backward one with e^(+j2pi km/L); neither scales;
 * - output is in natural bin order; 2-D data is ny rows of nx samples,
 *   row-major (row r, column c at r * nx + c);
 * - results never depend on the caller's buffer alignment or on in == out;
 * - lengths count complex samples; 0 and lengths above INT_MAX are refused.
 *
 * One object is used by one thread at a time; separate objects are
 * independent. Creation and destruction may run on any thread: the FFTW
 * planner is made thread-safe before the first plan. */
#ifndef OV_FFT_CORE_H
#define OV_FFT_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* ---- plan wrapper -------------------------------------------------------- */

typedef struct pocketfft_plan_t pocketfft_plan_t;

/* 1-D plan of length n (1 .. INT_MAX); null when refused or out of memory. */
OV_API pocketfft_plan_t* pocketfft_plan_1d(uint64_t n, int sign);
/* 2-D plan of ny rows of nx samples (each >= 1, ny * nx <= INT_MAX). */
OV_API pocketfft_plan_t* pocketfft_plan_2d(uint64_t ny, uint64_t nx, int sign);
/* Null-safe. */
OV_API void pocketfft_destroy_plan(pocketfft_plan_t* plan);

/* 1-D transforms of the plan's n samples; in may equal out. */
OV_API void pocketfft_execute_1d(pocketfft_plan_t* plan, const ov_cf64* in, ov_cf64* out);
OV_API void pocketfft_execute_1d_cf32(pocketfft_plan_t* plan, const ov_cf32* in, ov_cf32* out);
/* Integer input: reads 2n values, scales them by 2^-15 (ci16) or 2^-7 (ci8)
 * and writes n cf32 bins. */
OV_API void pocketfft_execute_1d_ci16(pocketfft_plan_t* plan, const int16_t* in, ov_cf32* out);
OV_API void pocketfft_execute_1d_ci8(pocketfft_plan_t* plan, const int8_t* in, ov_cf32* out);
/* 2-D transforms of ny * nx samples; in may equal out. */
OV_API void pocketfft_execute_2d(pocketfft_plan_t* plan, const ov_cf64* in, ov_cf64* out);
OV_API void pocketfft_execute_2d_cf32(pocketfft_plan_t* plan, const ov_cf32* in, ov_cf32* out);

/* ---- 1-D FFT object ------------------------------------------------------ */

typedef struct fft_t fft_t;

/* Transform of length n (1 .. INT_MAX) in the direction of `sign`.
 * nthreads is accepted and ignored. Null when refused or out of memory. */
OV_API fft_t* fft_create(uint64_t n, int sign, int nthreads);
OV_API void fft_destroy(fft_t* fft);
/* Nothing to reset: a transform depends only on its input. */
OV_API void fft_reset(fft_t* fft);

/* Truncating execute: transforms n samples of x (len is not read) and writes
 * the first min(cap, n) bins of the result; returns that count. */
OV_API uint64_t fft_execute_cf64(fft_t* fft, const ov_cf64* x, uint64_t len, ov_cf64* out, uint64_t cap);
OV_API uint64_t fft_execute_cf32(fft_t* fft, const ov_cf32* x, uint64_t len, ov_cf32* out, uint64_t cap);
/* Copy-then-transform execute: takes min(len, n) samples of x, zero-extends
 * them to n, transforms and writes the first min(cap, n) bins. */
OV_API uint64_t fft_execute_inplace_cf64(fft_t* fft, const ov_cf64* x, uint64_t len, ov_cf64* out,
                                         uint64_t cap);
OV_API uint64_t fft_execute_inplace_cf32(fft_t* fft, const ov_cf32* x, uint64_t len, ov_cf32* out,
                                         uint64_t cap);
/* Integer execute: reads 2n values of x and writes n bins to out whatever
 * len and cap say; returns n. */
OV_API uint64_t fft_execute_ci16(fft_t* fft, const int16_t* x, uint64_t len, ov_cf32* out, uint64_t cap);
OV_API uint64_t fft_execute_ci8(fft_t* fft, const int8_t* x, uint64_t len, ov_cf32* out, uint64_t cap);

OV_API uint64_t fft_execute_cf64_max_out(const fft_t* fft);
OV_API uint64_t fft_execute_cf32_max_out(const fft_t* fft);
OV_API uint64_t fft_execute_inplace_cf64_max_out(const fft_t* fft);
OV_API uint64_t fft_execute_inplace_cf32_max_out(const fft_t* fft);
OV_API uint64_t fft_execute_ci16_max_out(const fft_t* fft);
OV_API uint64_t fft_execute_ci8_max_out(const fft_t* fft);

/* Length and the sign given at creation. */
OV_API uint64_t fft_n(const fft_t* fft);
OV_API int fft_sign(const fft_t* fft);

/* ---- 2-D FFT object ------------------------------------------------------ */

typedef struct fft2d_t fft2d_t;

/* Transform of ny rows of nx samples (each >= 1, ny * nx <= INT_MAX).
 * nthreads is accepted and ignored. */
OV_API fft2d_t* fft2d_create(uint64_t ny, uint64_t nx, int sign, int nthreads);
OV_API void fft2d_destroy(fft2d_t* fft);
OV_API void fft2d_reset(fft2d_t* fft);

/* Same rules as the 1-D operations with L = ny * nx. */
OV_API uint64_t fft2d_execute_cf64(fft2d_t* fft, const ov_cf64* x, uint64_t len, ov_cf64* out, uint64_t cap);
OV_API uint64_t fft2d_execute_cf32(fft2d_t* fft, const ov_cf32* x, uint64_t len, ov_cf32* out, uint64_t cap);
OV_API uint64_t fft2d_execute_inplace_cf64(fft2d_t* fft, const ov_cf64* x, uint64_t len, ov_cf64* out,
                                           uint64_t cap);
OV_API uint64_t fft2d_execute_inplace_cf32(fft2d_t* fft, const ov_cf32* x, uint64_t len, ov_cf32* out,
                                           uint64_t cap);

OV_API uint64_t fft2d_execute_cf64_max_out(const fft2d_t* fft);
OV_API uint64_t fft2d_execute_cf32_max_out(const fft2d_t* fft);
OV_API uint64_t fft2d_execute_inplace_cf64_max_out(const fft2d_t* fft);
OV_API uint64_t fft2d_execute_inplace_cf32_max_out(const fft2d_t* fft);

/* Shape and the sign given at creation. */
OV_API uint64_t fft2d_ny(const fft2d_t* fft);
OV_API uint64_t fft2d_nx(const fft2d_t* fft);
OV_API int fft2d_sign(const fft2d_t* fft);

OV_EXTERN_C_END

#endif
