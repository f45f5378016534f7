/* Polyphase resampler over cf32 samples: an arbitrary ratio through a bank of
 * P arms of T real taps and a 32-bit fixed-point phase accumulator.
 *
 * Three ways to run it:
 *  - block execution at a fixed rate (`resamp_execute`): an interpolating
 *    gather when the rate is at least 1, a decimating scatter below 1;
 *  - pull mode (`resamp_interp_inputs_needed`, `resamp_interp_fill`): exactly
 *    n interpolated outputs;
 *  - controlled execution (`resamp_execute_ctrl_push`, `resamp_execute_ctrl`):
 *    one input at a time, each with its own rate deviation.
 *
 * The built-in bank has 4096 arms of 19 taps (Kaiser-windowed sinc); arm a
 * tap k sits k - 9.5 + a/4096 input samples from the centre. */
#ifndef RESAMP_CORE_H
#define RESAMP_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct resamp_t resamp_t;

/* Built-in 4096 x 19 bank. rate: output samples per input sample, finite and
 * > 0. NULL for a refused rate or exhausted memory. */
OV_API resamp_t* resamp_create(double rate);

/* Copies a caller's bank of P x T single-precision taps, arm-major (arm p is
 * entries p*T .. p*T + T - 1). P must be a power of two (1 allowed), T >= 1.
 * NULL for a refused argument or exhausted memory. */
OV_API resamp_t* resamp_create_custom(uint64_t P, uint64_t T, const float* bank, double rate);

/* As resamp_create_custom, but takes ownership of a malloc'ed bank, which is
 * freed when creation fails. */
OV_API resamp_t* resamp_create_from_bank(uint64_t P, uint64_t T, float* bank, double rate);

/* Frees the resampler, its bank and buffers; NULL is allowed. */
OV_API void resamp_destroy(resamp_t* r);

/* Clears all running state (accumulators, ring, partial sums); keeps the rate. */
OV_API void resamp_reset(resamp_t* r);

/* State blob "RSMP" version 2. It carries the running state only (not the
 * rate or the bank) and restores into a resampler with the same bank shape. */
OV_API uint64_t resamp_state_bytes(const resamp_t* r);
/* Writes exactly resamp_state_bytes(r) bytes to buf. */
OV_API void resamp_get_state(const resamp_t* r, void* buf);
/* 0 when the blob was taken over, -4 (nothing changed) when it was refused. */
OV_API int resamp_set_state(resamp_t* r, const void* blob);

OV_API double resamp_get_rate(const resamp_t* r);
/* Takes effect on the next call; all running state is kept. */
OV_API void resamp_set_rate(resamp_t* r, double rate);
OV_API uint64_t resamp_get_num_phases(const resamp_t* r);
OV_API uint64_t resamp_get_num_taps(const resamp_t* r);
/* Sum of arm 0's taps, in double. */
OV_API double resamp_dc_gain(const resamp_t* r);
/* Fractional phase of controlled execution, in [0, 1). */
OV_API double resamp_get_ctrl_acc(const resamp_t* r);

/* Block execution at the fixed rate; writes at most cap outputs and returns
 * their count. When cap is reached first, the inputs not yet taken are
 * dropped. */
OV_API uint64_t resamp_execute(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap);

/* Inputs that resamp_interp_fill will consume for n outputs. */
OV_API uint64_t resamp_interp_inputs_needed(const resamp_t* r, uint64_t n);

/* Pull-mode interpolation: writes exactly n outputs, consuming the number of
 * inputs resamp_interp_inputs_needed reports, and returns that number. */
OV_API uint64_t resamp_interp_fill(resamp_t* r, const ov_cf32* in, ov_cf32* out, uint64_t n);

/* Controlled execution of one input x at rate + ctrl. Writes at most cap
 * outputs and returns their count; with no room the input is still stored and
 * its accounting is caught up on a later push. */
OV_API uint64_t resamp_execute_ctrl_push(resamp_t* r, ov_cf32* out, uint64_t cap, ov_cf32 x, double ctrl);

/* Pushes (in[i], ctrl[i]) in order while the outputs stay below cap; returns
 * the outputs written. Inputs after the one that filled cap are not pushed. */
OV_API uint64_t resamp_execute_ctrl(resamp_t* r, const ov_cf32* in, const double* ctrl, uint64_t n_in,
                                    ov_cf32* out, uint64_t cap);

OV_EXTERN_C_END

#endif
