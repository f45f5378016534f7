/* Doppler channel: dilates a complex baseband stream's time axis by 1 + d(t),
 * d(t) = (t*doppler_rate_ppm_s + doppler_ppm)*1e-6, through the polyphase
 * resampler's per-input rate port, and rotates the output by the excess
 * carrier phase carrier_hz * integral of d.
 *
 * The resampling law runs on the input (transmit) clock n_in/fs, the rotation
 * and the offset readout on the output (receive) clock n_out/fs, so a stream
 * cut into blocks anywhere gives the same samples as one call. */
#ifndef DOPPLER_CHANNEL_H
#define DOPPLER_CHANNEL_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

#define DOPPLER_CHANNEL_MAX_BLOCK 65536
/* The smallest dilation 1 + d(t) the channel runs: each input then becomes up
 * to 1e6 outputs, the most the chunk room below allows for. Where the ramp
 * takes 1 + d(t) below it (to 0 and beyond, where time would stand still and
 * run backwards), the channel stops. */
#define DOPPLER_CHANNEL_MIN_DILATION 1e-6

typedef struct doppler_channel_t doppler_channel_t;

/* fs > 0 (Hz); carrier_hz (Hz, 0 disables the rotation); doppler_ppm and
 * doppler_rate_ppm_s (ppm, ppm/s) with 1 + d(0) > 0. Every parameter must be
 * finite. Null for a refused parameter or exhausted memory. */
OV_API doppler_channel_t* doppler_channel_create(double fs, double carrier_hz, double doppler_ppm,
                                                 double doppler_rate_ppm_s);
OV_API void doppler_channel_destroy(doppler_channel_t* ch);
/* Both clocks and the resampler back to zero; configuration kept. */
OV_API void doppler_channel_reset(doppler_channel_t* ch);
/* Runs n inputs into at most cap outputs and returns the outputs written.
 * Inputs are taken in chunks of DOPPLER_CHANNEL_MAX_BLOCK; when the room runs
 * out the inputs not handed to the resampler are neither taken nor counted
 * (a caller can see how many were taken from the elapsed input count). At an
 * input whose 1 + d(t) is below DOPPLER_CHANNEL_MIN_DILATION the call stops:
 * that input and every later one are left untaken, and so on every later
 * call (doppler_channel_execute_ex says so). */
OV_API uint64_t doppler_channel_execute(doppler_channel_t* ch, const ov_cf32* x, uint64_t n, ov_cf32* y,
                                        uint64_t cap);
/* As doppler_channel_execute, with *written (may be NULL) receiving the
 * outputs written; returns 0, or OV_ERR_INVALID when the call stopped at an
 * input the channel cannot run (its index is then doppler_channel_get_n_in,
 * its 1 + d(t) doppler_channel_get_dilation). */
OV_API int doppler_channel_execute_ex(doppler_channel_t* ch, const ov_cf32* x, uint64_t n, ov_cf32* y,
                                      uint64_t cap, uint64_t* written);
/* Output room that one chunk of DOPPLER_CHANNEL_MAX_BLOCK inputs can need
 * from the current state. */
OV_API uint64_t doppler_channel_execute_max_out(const doppler_channel_t* ch);
/* Output room that n inputs from the current state can need: the sum of the
 * chunk bounds over every chunk of the call, at least n. A chunk in which the
 * dilation reaches DOPPLER_CHANNEL_MIN_DILATION counts only the inputs before
 * the stop, each at its own rate, and ends the sum. UINT64_MAX when that does
 * not fit 64 bits. */
OV_API uint64_t doppler_channel_execute_room(const doppler_channel_t* ch, uint64_t n);
/* Inputs taken so far (the transmit clock in samples). */
OV_API uint64_t doppler_channel_get_n_in(const doppler_channel_t* ch);
/* 1 + d(t) at the next input, t = n_in / fs. */
OV_API double doppler_channel_get_dilation(const doppler_channel_t* ch);
/* n_out / fs, seconds. */
OV_API double doppler_channel_get_elapsed_s(const doppler_channel_t* ch);
/* carrier_hz * d(t) at the receive time t = n_out / fs, Hz. */
OV_API double doppler_channel_get_offset_hz(const doppler_channel_t* ch);
OV_API double doppler_channel_get_fs(const doppler_channel_t* ch);
OV_API double doppler_channel_get_carrier_hz(const doppler_channel_t* ch);
OV_API double doppler_channel_get_doppler_ppm(const doppler_channel_t* ch);
OV_API double doppler_channel_get_doppler_rate_ppm_s(const doppler_channel_t* ch);
OV_API uint64_t doppler_channel_state_bytes(const doppler_channel_t* ch);
OV_API void doppler_channel_get_state(const doppler_channel_t* ch, void* out);
/* 0, or OV_ERR_INVALID when the blob or its nested resampler blob is refused;
 * a refused blob changes nothing. */
OV_API int doppler_channel_set_state(doppler_channel_t* ch, const void* blob);

OV_EXTERN_C_END

#endif
