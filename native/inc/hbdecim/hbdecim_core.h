/* Half-band 2:1 decimators.
 *
 * hbdecim_t decimates a cf32 stream by two. hbdecim_r2c_t takes a real float32
 * stream, moves the band around +fs/4 to zero frequency (multiplication by
 * e^{-j pi m / 2}, m the input index since reset), filters and decimates by
 * two, and scales by 2 so that the positive-frequency component keeps its
 * level.
 *
 * Both run a folded symmetric table of n values (19 in every use): inputs are
 * taken in pairs; for odd n one input of each pair meets only the centre tap
 * 0.5 and the other the folded taps 0.5 * table[t], t < n / 2. The equivalent
 * full-rate filter for n = 19 has 39 taps: h[19] = 0.5 and
 * h[2 + 2t] = h[36 - 2t] = 0.5 * table[t].
 *
 * Output k is 0.5 * centre + s, where s sums taps[t] * (pair t) in single
 * precision over t = 0, 1, ... starting from 0; every path (block, batch,
 * single pair) forms it in that order, so any split of a stream gives the
 * same bits. */
#ifndef HBDECIM_CORE_H
#define HBDECIM_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* The 19-value half-band table of the rate converter. */
OV_API extern const float OV_HB_FIR[19];
/* The same values, the table of the real-input down-converter. */
OV_API extern const float s_hb_fir[19];

typedef struct hbdecim_t hbdecim_t;
typedef struct hbdecim_r2c_t hbdecim_r2c_t;

/* New decimator over the first n values of table (copied); zeroed lines.
 * NULL for n = 0, a NULL table or exhausted memory. */
OV_API hbdecim_t* hbdecim_create(uint64_t n, const float* table);
/* Frees; NULL is allowed. */
OV_API void hbdecim_destroy(hbdecim_t* h);
/* Positions and the pending flag to 0, lines zeroed. */
OV_API void hbdecim_reset(hbdecim_t* h);
/* "HBDC" version 1: 32 * len + 44 bytes (len the smallest power of two >= n;
 * 1068 bytes for n = 19). Restores only into a decimator of the same n. */
OV_API uint64_t hbdecim_state_bytes(const hbdecim_t* h);
OV_API void hbdecim_get_state(const hbdecim_t* h, void* buf);
/* 0, or -4 (nothing changed) for a header that does not match. */
OV_API int hbdecim_set_state(hbdecim_t* h, const void* blob);
/* 0.5 */
OV_API double hbdecim_get_rate(const hbdecim_t* h);
OV_API uint64_t hbdecim_get_num_taps(const hbdecim_t* h);
/* 0.5 + 2 * sum of the folded taps, in double (0.5 when n < 2). */
OV_API double hbdecim_dc_gain(const hbdecim_t* h);
/* Decimates n_in cf32 inputs into at most cap outputs; returns the count.
 * An unpaired last input waits for the next call; when cap is reached, the
 * first input of the next pair waits and later inputs are not consumed. */
OV_API uint64_t hbdecim_execute(hbdecim_t* h, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap);

/* Real-to-complex decimator; same refusals as hbdecim_create. */
OV_API hbdecim_r2c_t* hbdecim_r2c_create(uint64_t n, const float* table);
OV_API void hbdecim_r2c_destroy(hbdecim_r2c_t* h);
/* As hbdecim_reset; the next output is taken with the positive sign. */
OV_API void hbdecim_r2c_reset(hbdecim_r2c_t* h);
/* "HBR2" version 1: 16 * len + 44 bytes (556 for n = 19). */
OV_API uint64_t hbdecim_r2c_state_bytes(const hbdecim_r2c_t* h);
OV_API void hbdecim_r2c_get_state(const hbdecim_r2c_t* h, void* buf);
OV_API int hbdecim_r2c_set_state(hbdecim_r2c_t* h, const void* blob);
OV_API double hbdecim_r2c_get_rate(const hbdecim_r2c_t* h);
OV_API uint64_t hbdecim_r2c_get_num_taps(const hbdecim_r2c_t* h);
/* float32 inputs, cf32 outputs; pairing as hbdecim_execute. */
OV_API uint64_t hbdecim_r2c_execute(hbdecim_r2c_t* h, const float* in, uint64_t n_in, ov_cf32* out, uint64_t cap);

OV_EXTERN_C_END

#endif
