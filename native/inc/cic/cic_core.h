/* Four-stage cascaded integrator-comb decimator for cf32 samples, and the
 * design of its droop compensator.
 *
 * Each input component is turned into a 16-bit offset-binary code of 14
 * fractional bits (range [-2, 2)); the codes run through four 64-bit
 * integrators, and on every R-th input through four combs. The result,
 * shifted right by 4 log2 R, is exact: unity DC gain and no rounding, so the
 * outputs equal the codes convolved with the four-fold length-R boxcar, every
 * R-th value floor-divided by R^4, taken modulo 2^16. Inputs outside the range
 * saturate and set a sticky clip flag.
 *
 * The codes of a zero input are 32768, so the outputs after creation or
 * reset start with a transient (about -1.84, -0.75, -0.03 at R = 8) before
 * they settle. */
#ifndef CIC_CORE_H
#define CIC_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct cic_t {
    int64_t integ_i[4]; /* integrators of the I code, first to fourth */
    int64_t integ_q[4];
    int64_t comb_i[4];  /* comb delays: the 4th integrator, then combs 1..3, at the last output */
    int64_t comb_q[4];
    uint32_t R;         /* decimation: a power of two, 2 .. 2048 */
    uint32_t phase;     /* inputs since the last output, 0 .. R - 1 */
    uint32_t shift;     /* 4 log2 R */
    uint8_t clipped;    /* sticky clip flag */
} cic_t;

/* New zeroed CIC; NULL unless R is a power of two in 2 .. 2048, or when
 * memory runs out. */
OV_API cic_t* cic_create(int64_t R);
/* Frees; NULL is allowed. */
OV_API void cic_destroy(cic_t* c);
/* Integrators, combs, phase and clip flag to 0; R kept. */
OV_API void cic_reset(cic_t* c);
/* A valid R: sets R and the shift and resets. Any other R changes nothing. */
OV_API void cic_reconfigure(cic_t* c, int64_t R);
/* "CIC_" version 2: 149 bytes (not R). */
OV_API uint64_t cic_state_bytes(const cic_t* c);
OV_API void cic_get_state(const cic_t* c, void* buf);
/* 0, or -4 (nothing changed) for a header mismatch or a phase that is not
 * below this CIC's R. */
OV_API int cic_set_state(cic_t* c, const void* blob);
/* R^4 / 2^shift, that is 1.0. */
OV_API double cic_dc_gain(const cic_t* c);
/* 0: a call never writes more outputs than it reads inputs. */
OV_API uint64_t cic_decimate_max_out(void);

/* Decimates n inputs; writes at most cap of the outputs and returns their
 * count. All n inputs are taken: outputs beyond cap are dropped while the
 * state still advances. */
OV_API uint64_t cic_decimate(cic_t* c, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap);
/* One input; returns 1 and writes *out when it completes an output, else 0. */
OV_API int cic_decimate_push(cic_t* c, ov_cf32 x, ov_cf32* out);

/* Writes `count` taps of a symmetric FIR that compensates the droop of an
 * N-stage CIC of decimation R near zero frequency, with unity DC gain:
 * odd counts up to 19 and even counts up to 18; longer designs are all zeros. */
OV_API void ciccompmf(double* taps, int N, int64_t R, int64_t count);
/* Solves A x = b in place (x left in b) for an n x n row-major matrix by
 * Gaussian elimination with partial pivoting; no singularity test. */
OV_API void ciccomp_solve(double* A, double* b, int n);

OV_EXTERN_C_END

#ifdef __cplusplus
static_assert(sizeof(cic_t) == 144 && offsetof(cic_t, R) == 128 && offsetof(cic_t, phase) == 132 &&
                  offsetof(cic_t, shift) == 136 && offsetof(cic_t, clipped) == 140,
              "cic_t layout is fixed");
#endif

#endif
