/* Correlators, 1-D and 2-D: coherent integrate-and-dump against a fixed
 * reference in the frequency domain.
 *
 * Each execute transforms one frame and adds its cross-spectrum with the
 * reference, FFT(x) * conj(FFT(ref)), to an accumulator; every dwell-th
 * execute inverts the accumulated cross-spectrum once, scales it by 1/n (the
 * frame length, not the output length), hands it out and clears the
 * accumulator. For an output of n values, out[m] is the sum over the dwell's
 * frames of sum_j x[(j + m) mod n] conj(ref[j]): a copy of the reference
 * delayed by d samples peaks at index d.
 *
 * An output longer than the frame (n_out > n) zero-pads the cross-spectrum,
 * splitting an even-length Nyquist bin in two halves, so the output is the
 * band-limited interpolation of the correlation. The 2-D correlator pads
 * along x (each row), then along y (each column).
 *
 * A 2-D correlator whose reference occupies only its first row (and whose
 * output keeps the row count) runs in row mode: every input row is correlated
 * with reference row 0, with no column transforms. The mode is chosen once at
 * creation.
 *
 * Executes never allocate: every buffer, the truncation scratch included, is
 * made at creation. One object is used by one thread at a time. */
#ifndef OV_CORR_CORE_H
#define OV_CORR_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* ---- 1-D correlator ------------------------------------------------------ */

typedef struct corr_state_t corr_state_t;

/* Reference of n >= 1 samples (copied; only its spectrum is kept), dwell
 * frames per dump (0: never dumps), output length n_out >= n (0 means n).
 * nthreads is accepted and ignored. Null when refused or out of memory. */
OV_API corr_state_t* corr_create(const ov_cf32* ref, uint64_t n, uint64_t dwell, int nthreads, uint64_t n_out);
OV_API void corr_destroy(corr_state_t* corr);
/* Accumulator zeroed, count 0; reference kept. */
OV_API void corr_reset(corr_state_t* corr);
/* New reference of n samples, then reset. */
OV_API void corr_set_ref(corr_state_t* corr, const ov_cf32* ref);
/* Blob "CORR" v1, 24 + 8n bytes: frame count, then the n accumulator values. */
OV_API uint64_t corr_state_bytes(const corr_state_t* corr);
OV_API void corr_get_state(const corr_state_t* corr, void* out);
/* 0, or -4 with nothing changed for a blob of another tag, version or size,
 * or whose count is at or above a non-zero dwell (it would hold back the next
 * dump for about 2^64 frames). */
OV_API int corr_set_state(corr_state_t* corr, const void* blob);
/* Folds one frame of n samples of x (len is not read). On the dwell-th call
 * writes the first min(cap, n_out) correlation values to out and returns that
 * count (the dump is consumed and the accumulator cleared even when cap is
 * below n_out, 0 included); otherwise returns 0 and leaves out untouched. */
OV_API uint64_t corr_execute(corr_state_t* corr, const ov_cf32* x, uint64_t len, ov_cf32* out, uint64_t cap);
OV_API uint64_t corr_execute_max_out(const corr_state_t* corr);

/* Configuration and progress. */
OV_API uint64_t corr_n(const corr_state_t* corr);
OV_API uint64_t corr_n_out(const corr_state_t* corr);
OV_API uint64_t corr_dwell(const corr_state_t* corr);
/* Frames accumulated since the last dump (0 .. dwell - 1). */
OV_API uint64_t corr_count(const corr_state_t* corr);

/* ---- 2-D correlator ------------------------------------------------------ */

typedef struct corr2d_state_t corr2d_state_t;

/* Reference of ny rows of nx samples, row-major; output shape ny_out x nx_out
 * (0 means ny or nx; each at least the input's). Row mode when ny_out = ny and
 * every sample of rows 1 .. ny-1 compares equal to 0 in both parts. Null when
 * refused or out of memory. */
OV_API corr2d_state_t* corr2d_create(const ov_cf32* ref, uint64_t ny, uint64_t nx, uint64_t dwell, int nthreads,
                                     uint64_t ny_out, uint64_t nx_out);
OV_API void corr2d_destroy(corr2d_state_t* corr);
OV_API void corr2d_reset(corr2d_state_t* corr);
/* New reference, then reset: 0, or -1 with nothing changed when a row-mode
 * correlator is given a reference with a non-zero sample outside row 0. */
OV_API int corr2d_set_ref(corr2d_state_t* corr, const ov_cf32* ref);
/* Blob "CR2D" v1, 24 + 8 ny nx bytes: the same layout as "CORR", row-major. */
OV_API uint64_t corr2d_state_bytes(const corr2d_state_t* corr);
OV_API void corr2d_get_state(const corr2d_state_t* corr, void* out);
OV_API int corr2d_set_state(corr2d_state_t* corr, const void* blob);
/* Folds one frame of ny * nx samples; dumps ny_out * nx_out values (row-major)
 * on the dwell-th call, with the rules of corr_execute. */
OV_API uint64_t corr2d_execute(corr2d_state_t* corr, const ov_cf32* x, uint64_t len, ov_cf32* out, uint64_t cap);
OV_API uint64_t corr2d_execute_max_out(const corr2d_state_t* corr);

OV_API uint64_t corr2d_ny(const corr2d_state_t* corr);
OV_API uint64_t corr2d_nx(const corr2d_state_t* corr);
OV_API uint64_t corr2d_ny_out(const corr2d_state_t* corr);
OV_API uint64_t corr2d_nx_out(const corr2d_state_t* corr);
OV_API uint64_t corr2d_n_out(const corr2d_state_t* corr);
OV_API uint64_t corr2d_dwell(const corr2d_state_t* corr);
OV_API uint64_t corr2d_count(const corr2d_state_t* corr);
/* 1 in row mode, 0 in 2-D mode. */
OV_API int corr2d_row_mode(const corr2d_state_t* corr);

OV_EXTERN_C_END

#endif
