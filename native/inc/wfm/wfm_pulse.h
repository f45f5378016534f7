/* Pulse shaping and spreading: stateless routines shared by the synthesis
 * engine, the generator's composer and the wfm module. Root-raised-cosine
 * taps of unit energy, the split of a tap vector into polyphase arms, an RRC
 * polyphase bank, direct-sequence spreading of symbols by a chip code, and the
 * chip stream of continuous DSSS. Everything writes into caller buffers and
 * allocates nothing. Chips and bits are one per byte; only the low bit counts.
 */
#ifndef WFM_PULSE_H
#define WFM_PULSE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* Writes 2*sps*span + 1 root-raised-cosine taps of unit energy (time in
 * symbols, sps taps per symbol, span symbols either side, roll-off beta,
 * normally 0..1; beta 0 gives a truncated sinc) and returns the normalising
 * factor applied (1/sqrt of the energy before normalisation). sps below 1,
 * span below 0 or a NULL out write nothing and return 0. */
OV_API double wfm_rrc_taps(int sps, int span, float* out, double beta);

/* Splits n taps into nphases arms of taps_per_phase taps, arm-major:
 * out[p*taps_per_phase + k] = taps[p + k*nphases], or 0 past the end of the
 * taps. Writes nphases*taps_per_phase values; nothing when either is 0 or a
 * pointer is NULL. */
OV_API void wfm_polyphase_bank(const float* taps, uint64_t n, uint64_t nphases,
                               uint64_t taps_per_phase, float* out);

/* The RRC taps of wfm_rrc_taps scaled by sqrt(sps), split into sps arms of
 * 2*span + 1 taps (sps*(2*span + 1) values; the last arms are zero-padded at
 * their ends). Same argument limits as wfm_rrc_taps; nothing is written
 * outside them. */
OV_API void wfm_rrc_polyphase_bank(int sps, int span, float* out, double beta);

/* Spreads nsyms symbols by sf chips: out[k*sf + j] = syms[k], negated when
 * chips[j] has its low bit set. Writes nsyms*sf samples; nothing when either
 * count is 0 or a pointer is NULL. */
OV_API void wfm_dsss_spread(const ov_cf32* syms, uint64_t nsyms, const uint8_t* chips, uint64_t sf,
                            ov_cf32* out);

/* Continuous DSSS chips: out[i] = (data[floor(i*(1/cps)) mod data_len] XOR
 * code[i mod code_len]) & 1 for i < n, cps being chips per data symbol (real,
 * above 0). Returns n, or 0 with nothing written when a pointer is NULL, a
 * length or n is 0, or cps is not above 0. */
OV_API uint64_t wfm_cont_dsss_chips(const uint8_t* code, uint64_t code_len, const uint8_t* data,
                                    uint64_t data_len, uint64_t n, uint8_t* out, double cps);

/* Root-raised-cosine impulse response at n times t (in symbol periods), not
 * normalised (the peak at t = 0 is 1 + beta*(4/pi - 1)); the singular points
 * t = 0 and |t| = 1/(4 beta) take their limits. beta outside [0, 1] or NaN
 * writes n zeros. */
OV_API void rrc_h(const double* t, size_t n, double* out, double beta);

/* Full raised-cosine impulse response at n times t (symbol periods), peak 1 at
 * t = 0, |t| = 1/(2 beta) at its limit; beta outside [0, 1] or NaN gives zeros. */
OV_API void rc_h(const double* t, size_t n, double* out, double beta);

/* 2*sps*span + 1 taps: those of wfm_rrc_taps when sps and span are both
 * positive, otherwise zeros when 2*sps*span >= 0, and nothing when it is
 * negative. out must hold the count (formed in 64 bits by the caller). */
OV_API void rrc_taps(int sps, int span, float* out, double beta);

/* Spreads n symbols by the first sf chips of code: n*sf samples. Nothing when
 * sf <= 0; n*sf zeros when code_len < sf. */
OV_API void dsss_spread(const ov_cf32* syms, size_t n, const uint8_t* code, size_t code_len,
                        int32_t sf, ov_cf32* out);

OV_EXTERN_C_END

#endif
