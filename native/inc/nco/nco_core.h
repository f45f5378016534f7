/* Integer-phase NCO: a 32-bit phase accumulator that outputs phase words (the
 * raw ramp, the ramp mapped onto [0, nmax), or the ramp with a cycle-crossing
 * flag) for table indexing, polyphase banks and sample clocks.
 *
 * Its first three fields are laid out as `lo_t`'s and it derives its
 * increment with the oscillator's rule, so an NCO and an oscillator set to the
 * same frequency advance identically. */
#ifndef NCO_CORE_H
#define NCO_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct nco_t {
    uint32_t phase;     /* accumulator; 2^32 is one cycle */
    uint32_t phase_inc; /* added per sample */
    double norm_freq;   /* cycles per sample, as given (not reduced) */
    uint32_t nmax;      /* modulus of the scaled outputs; 0 selects the raw phase */
} nco_t;

/* Phase 0; nothing validated. Null only when memory runs out. */
OV_API nco_t* nco_create(double norm_freq, uint32_t nmax);
OV_API void nco_destroy(nco_t* nco);
/* Phase 0; frequency and nmax kept. */
OV_API void nco_reset(nco_t* nco);
OV_API double nco_get_norm_freq(const nco_t* nco);
/* Recomputes the increment; the phase is kept (a phase-continuous retune). */
OV_API void nco_set_norm_freq(nco_t* nco, double norm_freq);
OV_API uint32_t nco_get_phase(const nco_t* nco);
OV_API void nco_set_phase(nco_t* nco, uint32_t phase);
OV_API uint32_t nco_get_phase_inc(const nco_t* nco);
OV_API uint64_t nco_state_bytes(const nco_t* nco);
OV_API void nco_get_state(const nco_t* nco, void* out);
/* Restores the phase only: 0, or OV_ERR_INVALID (nothing changed). */
OV_API int nco_set_state(nco_t* nco, const void* blob);

/* Each stepper writes min(n, cap) samples, each taken from the phase before
 * its advance, and returns the count. The control variants add the increment
 * of ctrl[i] (cycles per sample) to sample i's advance only. */
OV_API size_t nco_steps_u32(nco_t* nco, size_t n, uint32_t* out, size_t cap);
/* (phase * nmax) >> 32, or the raw phase when nmax is 0. */
OV_API size_t nco_steps_u32_scaled(nco_t* nco, size_t n, uint32_t* out, size_t cap);
/* flags[i] = 1 where the 32-bit addition wrapped. */
OV_API size_t nco_steps_u32_ovf(nco_t* nco, size_t n, uint32_t* out, uint8_t* flags, size_t cap);
OV_API size_t nco_steps_u32_ctrl(nco_t* nco, const double* ctrl, size_t n, uint32_t* out, size_t cap);
OV_API size_t nco_steps_u32_scaled_ctrl(nco_t* nco, const double* ctrl, size_t n, uint32_t* out, size_t cap);
/* flags[i] = 1 where the signed advance ctrl[i] + norm_freq crossed a cycle
 * boundary, forwards or backwards. */
OV_API size_t nco_steps_u32_ovf_ctrl(nco_t* nco, const double* ctrl, size_t n, uint32_t* out, uint8_t* flags,
                                     size_t cap);
/* 65536: a default output size, not a limit. */
OV_API size_t nco_steps_u32_max_out(const nco_t* nco);
OV_API size_t nco_steps_u32_scaled_max_out(const nco_t* nco);
OV_API size_t nco_steps_u32_ovf_max_out(const nco_t* nco);
OV_API size_t nco_steps_u32_ctrl_max_out(const nco_t* nco);
OV_API size_t nco_steps_u32_scaled_ctrl_max_out(const nco_t* nco);
OV_API size_t nco_steps_u32_ovf_ctrl_max_out(const nco_t* nco);

OV_EXTERN_C_END

#endif
