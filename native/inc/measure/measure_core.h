/* Single-tone, noise-power-ratio and two-tone intermodulation measurements of
 * a capture, and the planning functions that size a capture before it is
 * taken.
 *
 * Each measurement owns an averaging PSD (Kaiser window sized from the
 * dynamic range to be measured, zero-fill factor 2, mean of all frames) and
 * keeps nothing between calls: every analysis resets the PSD first. Analyses
 * never allocate and never fail; a capture shorter than one segment gives a
 * record of zeros. One object is used by one thread at a time (its PSD and
 * buffers are shared between calls). */
#ifndef OV_MEASURE_CORE_H
#define OV_MEASURE_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* Frequencies in Hz, levels in dB (dBFS relative to the configured full
 * scale, dBc relative to the fundamental). */
typedef struct tone_metrics_t {
    double snr;
    double sinad;
    double thd;
    double thd_pct;
    double thd_n;
    double sfdr_dbc;
    double sfdr_dbfs;
    double enob;
    double enob_fs;
    double noise_floor_dbfs; /* per bin */
    double fund_freq;
    double fund_dbfs;
    double worst_spur_freq;
    double worst_spur_dbc;
    int32_t worst_spur_is_harm; /* 1 when a harmonic lies within a lobe of the worst spur */
    double rbw_hz;
    double enbw_hz;
    double bin_hz;
    uint64_t lobe_bins;
    uint64_t n_noise_bins;
    double proc_gain_db;
    double amp_uncert_db;
    double floor_uncert_db;
} tone_metrics_t;

typedef struct time_stats_t {
    double rms;         /* DC included */
    double peak;        /* max |x - mean| */
    double crest_db;    /* 20 log10(peak / sigma) */
    double papr_db;     /* the same value */
    double dc_offset;   /* mean */
    double fs_util_pct; /* 100 max|x| / full scale */
} time_stats_t;

typedef struct npr_metrics_t {
    double npr_db;
    double inband_psd_dbfs;
    double notch_psd_dbfs;
    uint64_t n_inband_bins;
    uint64_t n_notch_bins;
    double rbw_hz;
} npr_metrics_t;

typedef struct imd_metrics_t {
    double f1; /* Hz, f1 < f2, bin centres */
    double f2;
    double p1_dbfs;
    double p2_dbfs;
    double imd2_dbc;
    double imd3_dbc;
    double imd2_freq;
    double imd3_lo_freq;
    double imd3_hi_freq;
    double toi_dbfs;
    double soi_dbfs;
    double rbw_hz;
} imd_metrics_t;

typedef struct tonemeas_t tonemeas_t;
typedef struct nprmeas_t nprmeas_t;
typedef struct imdmeas_t imdmeas_t;

/* ---- tone measurement ---------------------------------------------------- */

/* Segment length n >= 2; harmonics 2 .. n_harmonics examined (at most nfft,
 * the next power of two of 2n); bits != 0 sets the full scale to
 * 2^(bits-1); dc_guard extra bins excluded around DC; fs > 0 and finite, Hz;
 * dynamic_range_db > 0 sizes the window, else 6.02 bits + 13.76 (bits != 0)
 * or 120 dB. Null when refused or out of memory. */
OV_API tonemeas_t* tonemeas_create(uint64_t n, uint64_t n_harmonics, uint64_t bits, uint64_t dc_guard, double fs,
                                   double full_scale, double dynamic_range_db);
OV_API void tonemeas_destroy(tonemeas_t* o);
/* Nothing to do: no state survives a call. */
OV_API void tonemeas_reset(tonemeas_t* o);
/* Metrics of a real capture (frames of n averaged; a remainder is dropped). */
OV_API void tonemeas_analyze(tone_metrics_t* res, tonemeas_t* o, const float* x, uint64_t count);
/* The same for a complex capture; negative frequencies are below DC. */
OV_API void tonemeas_analyze_complex(tone_metrics_t* res, tonemeas_t* o, const ov_cf32* x, uint64_t count);
/* Time-domain statistics of a real capture; zeros for an empty one. */
OV_API void tonemeas_time_stats(time_stats_t* res, const tonemeas_t* o, const float* x, uint64_t count);
/* DC-centred two-sided spectrum in dBFS (floor -300 dB) of a real capture:
 * min(nfft, cap) values, 0 when the capture is shorter than n. */
OV_API uint64_t tonemeas_spectrum_dbfs(tonemeas_t* o, const float* x, uint64_t count, float* out, uint64_t cap);
OV_API uint64_t tonemeas_spectrum_dbfs_max_out(const tonemeas_t* o);
/* Configuration. */
OV_API uint64_t tonemeas_n(const tonemeas_t* o);
OV_API uint64_t tonemeas_nfft(const tonemeas_t* o);
OV_API double tonemeas_fs(const tonemeas_t* o);
OV_API double tonemeas_enbw(const tonemeas_t* o); /* bins */
OV_API double tonemeas_beta(const tonemeas_t* o);
OV_API uint64_t tonemeas_lobe_bins(const tonemeas_t* o);
OV_API uint64_t tonemeas_spur_guard_bins(const tonemeas_t* o);

/* ---- NPR and IMD ------------------------------------------------------------- */

/* As tonemeas_create without harmonics and DC guard. */
OV_API nprmeas_t* nprmeas_create(uint64_t n, uint64_t bits, double fs, double full_scale, double dynamic_range_db);
OV_API void nprmeas_destroy(nprmeas_t* o);
OV_API void nprmeas_reset(nprmeas_t* o);
/* Mean in-band density outside the guarded notch against the mean density
 * inside it; band edges and guard in Hz (the guard is at least 2h+1 bins). */
OV_API void nprmeas_analyze(npr_metrics_t* res, nprmeas_t* o, const float* x, uint64_t count, double active_lo,
                            double active_hi, double notch_lo, double notch_hi, double guard_hz);
OV_API uint64_t nprmeas_spectrum_dbfs(nprmeas_t* o, const float* x, uint64_t count, float* out, uint64_t cap);
OV_API uint64_t nprmeas_spectrum_dbfs_max_out(const nprmeas_t* o);
OV_API uint64_t nprmeas_n(const nprmeas_t* o);
OV_API uint64_t nprmeas_nfft(const nprmeas_t* o);
OV_API double nprmeas_fs(const nprmeas_t* o);
OV_API double nprmeas_enbw(const nprmeas_t* o);

OV_API imdmeas_t* imdmeas_create(uint64_t n, uint64_t bits, double fs, double full_scale, double dynamic_range_db);
OV_API void imdmeas_destroy(imdmeas_t* o);
OV_API void imdmeas_reset(imdmeas_t* o);
/* Two strongest separable tones, their second- and third-order products and
 * the intercept points; zeros without two separable tones. */
OV_API void imdmeas_analyze(imd_metrics_t* res, imdmeas_t* o, const float* x, uint64_t count);
OV_API uint64_t imdmeas_spectrum_dbfs(imdmeas_t* o, const float* x, uint64_t count, float* out, uint64_t cap);
OV_API uint64_t imdmeas_spectrum_dbfs_max_out(const imdmeas_t* o);
OV_API uint64_t imdmeas_n(const imdmeas_t* o);
OV_API uint64_t imdmeas_nfft(const imdmeas_t* o);
OV_API double imdmeas_fs(const imdmeas_t* o);

/* ---- capture planning ------------------------------------------------------- */

/* Capture length reaching the resolution bandwidth target_rbw (Hz; <= 0
 * means span / 1000, span fs for complex input, fs / 2 otherwise) with the
 * window the measurements plan for bits and dynamic_range_db; 0 for fs not
 * positive and finite, a NaN target or a length not finite or beyond
 * 2^64 - 1. */
OV_API uint64_t measure_min_samples(double fs, double target_rbw, uint64_t bits, double dynamic_range_db,
                                    int32_t complex_input);
/* Smallest power of two not below n * pad (pad 0 counts as 1); 0 when the
 * product overflows or exceeds 2^63. */
OV_API uint64_t measure_rec_nfft(uint64_t n, uint64_t pad);
/* 10 log10(nfft / 2), dB. */
OV_API double measure_proc_gain(uint64_t nfft);
/* Frequency near f_target (Hz) whose cycle count in N samples is coprime
 * with N, so a capture of N samples holds it without leakage; 0.0 for N < 2
 * or fs not positive and finite or a NaN f_target. */
OV_API double ov_coherent_freq(double fs, double f_target, uint64_t N);

OV_EXTERN_C_END

#endif
