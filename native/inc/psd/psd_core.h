/* Trace accumulator and averaging PSD estimator.
 *
 * `psd_t` cuts each block into non-overlapping frames of n samples, windows
 * them, zero-pads to nfft (the next power of two of n * pad), transforms,
 * and folds the DC-centred power into an `acc_trace_t` (mean, exponential,
 * max hold or min hold). Every nfft-long spectrum here is DC-centred: bin
 * nfft/2 is DC, bin 0 is -fs/2, bin k is (k - nfft/2) * fs / nfft Hz.
 *
 * One object is used by one thread at a time; readouts write the estimator's
 * scratch buffers, so even concurrent readouts must be serialised. */
#ifndef OV_PSD_CORE_H
#define OV_PSD_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef enum acc_trace_mode_t {
    ACC_TRACE_MEAN = 0,    /* "mean": running mean of all frames */
    ACC_TRACE_EXP = 1,     /* "exp": exponential average, weight alpha per new frame */
    ACC_TRACE_MAXHOLD = 2, /* "maxhold" */
    ACC_TRACE_MINHOLD = 3  /* "minhold" */
} acc_trace_mode_t;

typedef enum psd_window_t {
    PSD_WINDOW_HANN = 0,           /* "hann" */
    PSD_WINDOW_KAISER = 1,         /* "kaiser" */
    PSD_WINDOW_BLACKMAN_HARRIS = 2 /* "blackman-harris" */
} psd_window_t;

/* ---- trace accumulator --------------------------------------------------- */

typedef struct acc_trace_t acc_trace_t;

/* Zeroed trace of n >= 1 doubles; null for n = 0, mode > 3 or no memory. */
OV_API acc_trace_t* acc_trace_create(uint64_t n, acc_trace_mode_t mode, double alpha);
OV_API void acc_trace_destroy(acc_trace_t* acc);
/* Trace zeroed, frame count 0. */
OV_API void acc_trace_reset(acc_trace_t* acc);
/* Folds one frame of n values; a frame with len < n is ignored. */
OV_API void acc_trace_accumulate(acc_trace_t* acc, const float* x, uint64_t len);
/* The trace rounded to float: min(n, cap) values, or 0 before the first frame.
 * `count` is ignored (block convention). */
OV_API uint64_t acc_trace_value(acc_trace_t* acc, uint64_t count, float* out, uint64_t cap);
OV_API uint64_t acc_trace_value_max_out(const acc_trace_t* acc);
/* Frames folded since creation or reset, and the averaging rule. */
OV_API uint64_t acc_trace_count(const acc_trace_t* acc);
OV_API acc_trace_mode_t acc_trace_get_mode(const acc_trace_t* acc);
/* Blob "ATRC" v1, 24 + 8n bytes: frame count and trace. */
OV_API uint64_t acc_trace_state_bytes(const acc_trace_t* acc);
OV_API void acc_trace_get_state(const acc_trace_t* acc, void* out);
/* 0, or -4 (nothing changed) for a blob that does not match. */
OV_API int acc_trace_set_state(acc_trace_t* acc, const void* blob);

/* ---- PSD estimator ------------------------------------------------------- */

typedef struct psd_t psd_t;

/* n >= 2 samples per frame; fs > 0 Hz; window; beta (Kaiser only); pad
 * (0 counts as 1; nfft = next power of two >= n * pad, at least 2, at most
 * 2^30); full_scale > 0 and finite, the amplitude reading 0 dB, replaced by
 * 2^(bits-1) when bits != 0 (so bits above 1024 are refused); averaging mode and its alpha. Null when refused or out of
 * memory. */
OV_API psd_t* psd_create(uint64_t n, double fs, psd_window_t window, float beta, uint64_t pad,
                         double full_scale, uint64_t bits, acc_trace_mode_t mode, double alpha);
OV_API void psd_destroy(psd_t* psd);
/* Discards the average. */
OV_API void psd_reset(psd_t* psd);
/* Blob "PSD " v1, 40 + 8 nfft bytes: the accumulator's complete "ATRC" blob. */
OV_API uint64_t psd_state_bytes(const psd_t* psd);
OV_API void psd_get_state(const psd_t* psd, void* out);
/* 0, or -4 (nothing changed) for a blob that does not match. */
OV_API int psd_set_state(psd_t* psd, const void* blob);

/* Folds floor(len / n) frames of this block; the rest is dropped (nothing is
 * carried to the next call). Returns the frames folded. */
OV_API uint64_t psd_accumulate(psd_t* psd, const ov_cf32* x, uint64_t len);
OV_API uint64_t psd_accumulate_real(psd_t* psd, const float* x, uint64_t len);

/* Readouts of the average; each returns 0 (or its empty value) before the
 * first frame, and `count` is ignored (block convention). */
/* Power per bin normalised by the coherent gain: a bin-centred tone of
 * amplitude A reads A^2. nfft values. */
OV_API uint64_t psd_power_twosided(psd_t* psd, uint64_t count, float* out, uint64_t cap);
OV_API uint64_t psd_power_twosided_max_out(const psd_t* psd);
/* DC, then the positive and negative bins summed, then Nyquist (not doubled):
 * nfft/2 + 1 values. */
OV_API uint64_t psd_power_onesided(psd_t* psd, uint64_t count, float* out, uint64_t cap);
OV_API uint64_t psd_power_onesided_max_out(const psd_t* psd);
/* Power in dB relative to full scale (a full-scale tone reads 0 dB), floor
 * -200 dB. nfft values. */
OV_API uint64_t psd_psd_db(psd_t* psd, uint64_t count, float* out, uint64_t cap);
OV_API uint64_t psd_psd_db_max_out(const psd_t* psd);
/* The same per hertz of resolution bandwidth (dBFS/Hz). */
OV_API uint64_t psd_psd_dbhz(psd_t* psd, uint64_t count, float* out, uint64_t cap);
OV_API uint64_t psd_psd_dbhz_max_out(const psd_t* psd);
/* Power in dBFS of each (lo, hi) pair of `bands` (Hz from the centre, either
 * order; floor(len/2) pairs, at most cap written); -200 for a band outside
 * the spectrum or with a NaN edge. */
OV_API uint64_t psd_band_power(psd_t* psd, const double* bands, uint64_t len, float* out, uint64_t cap);
OV_API uint64_t psd_band_power_max_out(const psd_t* psd);
/* Linear sum over all bands, in dBFS; -200 before the first frame or len < 2. */
OV_API double psd_total_band_power(psd_t* psd, const double* bands, uint64_t len);
/* Bandwidth in Hz holding the fraction frac of the power. */
OV_API double psd_occupied_bw(psd_t* psd, double frac);
/* Median of the dB spectrum. */
OV_API double psd_noise_floor(psd_t* psd);
/* Largest dB value in [lo_hz, hi_hz] minus the median; 0 for a band outside
 * the spectrum or with a NaN edge. */
OV_API double psd_snr(psd_t* psd, double lo_hz, double hi_hz);
/* Highest peak above min_db minus the second highest (interpolated levels);
 * 0 with fewer than two peaks. */
OV_API double psd_sfdr(psd_t* psd, float min_db);

/* Configuration and progress. */
OV_API uint64_t psd_n(const psd_t* psd);
OV_API uint64_t psd_nfft(const psd_t* psd);
OV_API double psd_fs(const psd_t* psd);
/* The amplitude reading 0 dB, after the bits rule. */
OV_API double psd_full_scale(const psd_t* psd);
OV_API uint64_t psd_bits(const psd_t* psd);
/* Equivalent noise bandwidth of the window, bins. */
OV_API double psd_enbw(const psd_t* psd);
/* Frames folded since creation or reset. */
OV_API uint64_t psd_count(const psd_t* psd);
OV_API acc_trace_mode_t psd_mode(const psd_t* psd);

OV_EXTERN_C_END

#endif
