/* BER meter: symbol and Gray-coded bit error rates of demodulated M-PSK symbols
 * (interleaved complex float32) against a known truth of symbol indices.
 *
 * Two separate steps: `align` detects where the received stream sits against the
 * truth by correlating a known marker (a stretch of the truth, optionally repeating
 * every `period` symbols) over a window of lags, and stores the winning lag and the
 * constellation rotation; `score` then decides a window of symbols under that stored
 * alignment, verbatim, skipping marker symbols and symbols without truth.
 *
 * Constellation point k lies at angle 2 pi k/m + rot (rot = pi/4 for m = 4, else 0);
 * its Gray label is k ^ (k >> 1). Calling order: create, set_truth, align, score
 * (any number of windows), ser/ber/enough; reset between independent captures. */
#ifndef OV_BER_METER_CORE_H
#define OV_BER_METER_CORE_H

#include "ber/ber_theory.h"
#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

#define BER_SYNC_SYMS 256          /* default marker length */
#define BER_LAG_SPAN 200           /* default lag half-width */
#define BER_ALIGN_MAX_LAG_SPAN 1023 /* largest lag half-width: at most 2047 lags */
#define BER_ALIGN_MIN_MARKER 8     /* shortest marker */
#define BER_TARGET_ERRORS 200      /* default stop condition */
#define BER_CONF 0.99              /* default two-sided confidence level */

/* Result of an alignment search. */
typedef struct ber_align_t {
    int32_t lag;          /* rx[i] carries truth[i + lag] */
    double phase;         /* residual constellation rotation, radians, [-pi, pi] */
    double stat;          /* detection statistic at the peak */
    double threshold;     /* false-alarm threshold it was compared with */
    double margin_db;     /* 20 log10(stat / threshold); negative when not detected */
    double runner_db;     /* peak over the strongest lag more than 3 lags away, dB */
    uint64_t occurrences; /* marker occurrences combined at the peak lag */
    uint64_t slips;       /* of those, occurrences whose own phase disagrees by > pi/m */
    int32_t saturated;    /* 1 when the peak sits on the first or last lag */
    int32_t ok;           /* 1 when detected, unambiguous and not saturated */
} ber_align_t;

typedef struct ber_meter_t ber_meter_t;

/* m in {2, 4, 8}; target_errors 0 selects 200; conf 0 or NaN selects 0.99, else it
 * must lie strictly inside (0, 1). NULL on a bad argument or when memory runs out. */
OV_API ber_meter_t* ber_meter_create(int m, uint64_t target_errors, double conf);
OV_API void ber_meter_destroy(ber_meter_t* meter);

/* Zeroes the six counters; configuration, truth and stored alignment are kept. */
OV_API void ber_meter_reset(ber_meter_t* meter);

/* Installs a private copy of `len` symbol indices (each below m). -4 for a null,
 * empty or out-of-range truth, -6 when the copy cannot be allocated; on either the
 * previous truth stays installed. */
OV_API int ber_meter_set_truth(ber_meter_t* meter, const uint8_t* truth, uint64_t len);

/* The alignment search as a pure function of its arguments: marker occurrence k is
 * truth[t0 + k period, + n_marker) (n_marker 0: 256; period 0 or below n_marker: one
 * occurrence), lags -F..F (F = lag_span; <= 0: 200, capped at 1023), whole-search
 * false-alarm probability pfa (outside (0, 1): 1e-6). Failure is a record with ok 0.
 * In the stretch of rx an occurrence is correlated over, a NaN or infinite sample
 * counts as 0 and a sample of more than 64 times the stretch's median power (rounded
 * up to a power of two) is brought down to that power, its angle kept; a capture
 * without such samples is searched as it is. */
OV_API ber_align_t ber_align_detect(const ov_cf32* rx, uint64_t n_rx, const uint8_t* truth, uint64_t truth_len,
                                    int m, uint64_t t0, uint64_t n_marker, uint64_t period, int32_t lag_span,
                                    double pfa);

/* The search against the meter's truth and m; stores nothing. */
OV_API ber_align_t ber_meter_detect(const ber_meter_t* meter, const ov_cf32* rx, uint64_t n_rx, uint64_t t0,
                                    uint64_t n_marker, uint64_t period, int32_t lag_span, double pfa);

/* Runs the search and stores its record with the geometry (also on failure);
 * returns the record's ok. */
OV_API int ber_meter_align(ber_meter_t* meter, const ov_cf32* rx, uint64_t n_rx, uint64_t t0, uint64_t n_marker,
                           uint64_t period, int32_t lag_span, double pfa);

/* Installs an alignment obtained elsewhere, with its geometry; no check. */
OV_API void ber_meter_set_align(ber_meter_t* meter, uint64_t t0, uint64_t n_marker, uint64_t period,
                                ber_align_t align);

/* Decides rx[lo : min(hi, n_rx)) under the stored alignment and counts errors;
 * returns the symbols scored (0 without truth or rx). A symbol a hair from a
 * decision line is decided by the side of the line it lies on (at a phase of
 * whole quarter turns, within 1e-15 rad, the BPSK and QPSK lines are the axes
 * and the signs of its components decide). A symbol with a NaN or infinite
 * component is never a correct decision: it is scored as a symbol error with
 * all its bits in error. */
OV_API uint64_t ber_meter_score(ber_meter_t* meter, const ov_cf32* rx, uint64_t n_rx, uint64_t lo, uint64_t hi);

OV_API int ber_meter_get_enough(const ber_meter_t* meter);
OV_API ber_interval_t ber_meter_ser(const ber_meter_t* meter);
OV_API ber_interval_t ber_meter_ber(const ber_meter_t* meter);
OV_API ber_interval_t ber_meter_interval(const ber_meter_t* meter, uint64_t errors, uint64_t trials);

OV_API uint64_t ber_meter_get_errors(const ber_meter_t* meter);
OV_API uint64_t ber_meter_get_symbols(const ber_meter_t* meter);
OV_API uint64_t ber_meter_get_bit_errors(const ber_meter_t* meter);
OV_API uint64_t ber_meter_get_bits(const ber_meter_t* meter);
OV_API uint64_t ber_meter_get_skipped(const ber_meter_t* meter);
OV_API int ber_meter_get_m(const ber_meter_t* meter);
OV_API uint64_t ber_meter_get_target_errors(const ber_meter_t* meter);
OV_API double ber_meter_get_conf(const ber_meter_t* meter);
OV_API int ber_meter_get_lag(const ber_meter_t* meter);
OV_API double ber_meter_get_phase(const ber_meter_t* meter);
OV_API double ber_meter_get_align_stat(const ber_meter_t* meter);
OV_API double ber_meter_get_align_margin_db(const ber_meter_t* meter);
OV_API double ber_meter_get_align_runner_db(const ber_meter_t* meter);
OV_API uint64_t ber_meter_get_align_occurrences(const ber_meter_t* meter);
OV_API uint64_t ber_meter_get_align_slips(const ber_meter_t* meter);
OV_API int ber_meter_get_align_saturated(const ber_meter_t* meter);
OV_API int ber_meter_get_align_ok(const ber_meter_t* meter);

/* 64: the "BERM" blob holds the six counters only. */
OV_API uint64_t ber_meter_state_bytes(const ber_meter_t* meter);
OV_API void ber_meter_get_state(const ber_meter_t* meter, void* out);
/* -4 (counters unchanged) on a wrong tag, version, format byte or size. */
OV_API int ber_meter_set_state(ber_meter_t* meter, const void* blob);

OV_EXTERN_C_END

#endif
