/* Scene records and SNR resolution.
 *
 * A scene is an ordered list of segments; each segment holds one or more
 * sources that play at the same time. The two records below are the common
 * vocabulary of the command line, the JSON scene reader, the composer, the
 * render plan, the SigMF annotations and the source-to-engine bridge.
 *
 * This file also owns the two SNR rules that sit between a source and its
 * engine: the conversion of an SNR given in one of four references to the SNR
 * over the full sample-rate band, and the rewriting of a multi-source segment
 * so that all of its sources share one noise floor.
 */
#ifndef WFM_RESOLVE_H
#define WFM_RESOLVE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* Range bits of a source (rangemask). */
#define WFM_RANGE_FREQ 0x1u
#define WFM_RANGE_SNR 0x2u
#define WFM_RANGE_LEVEL 0x4u
#define WFM_RANGE_F_END 0x8u
/* Range bits of a segment (rangemask). */
#define WFM_RANGE_COUNT 0x10u
#define WFM_RANGE_OFF 0x20u
#define WFM_RANGE_DELAY 0x40u

/* An SNR at or above this value (dB) adds no noise. */
#define WFM_SNR_NONE 100.0

/* The largest gain in dB whose power 10^(dB/10), and so whose amplitude, is a
 * finite 32-bit float: 10^38.5 stays below FLT_MAX (about 10^38.53) with room
 * for the single-precision paths that evaluate it. A level above it, or an
 * SNR or headroom below its negative, would make samples infinite. */
#define WFM_DB_LIMIT 385.0

/* One signal source. Owns bits, symbols, acq_code, data_code and sync. */
typedef struct wfm_source_t {
    int32_t type;        /* 0 tone, 1 noise, 2 pn, 3 bpsk, 4 qpsk, 5 chirp, 6 bits, 7 symbols, 8 dsss */
    double freq;         /* Hz (normalised when fs is 1.0); lower bound when ranged */
    double snr;          /* dB; 100 or more adds no noise */
    int32_t snr_mode;    /* 0 auto, 1 fs, 2 ebno, 3 esno */
    uint32_t seed;       /* engine seed and seed of the source's draws */
    int32_t sps;         /* samples per symbol (per chip for dsss) */
    int32_t pn_length;   /* PN register length */
    uint64_t pn_poly;    /* PN polynomial; 0 = automatic */
    int32_t lfsr;        /* 0 galois, 1 fibonacci */
    double level;        /* dBFS; lower bound when ranged */
    int32_t background;  /* read by the render plan only */
    double f_end;        /* chirp end frequency, Hz; lower bound when ranged */
    uint8_t* bits;       /* payload bits (0/1) of bits and dsss sources */
    uint64_t n_bits;
    int32_t modulation;  /* 0 none, 1 bpsk, 2 qpsk (bits sources) */
    ov_cf32* symbols;    /* constellation points of symbols sources */
    uint64_t n_symbols;
    int32_t pulse;       /* 0 rect, 1 rrc */
    double rrc_beta;
    int32_t rrc_span;    /* RRC span in symbols */
    uint32_t rangemask;  /* WFM_RANGE_FREQ | _SNR | _LEVEL | _F_END */
    double freq_hi, snr_hi, level_hi, f_end_hi;
    uint8_t* acq_code;   /* burst preamble (0/1) */
    uint64_t n_acq_code;
    uint64_t acq_reps;
    uint8_t* data_code;  /* dsss spreading code (0/1) */
    uint64_t n_data_code;
    uint8_t* sync;       /* frame sync word (0/1) */
    uint64_t n_sync;
    int32_t crc;         /* 0 none, 1 crc16 */
    double symbol_rate;  /* continuous dsss data symbol rate, Hz; 0 = burst */
    int32_t data_none;   /* continuous dsss carries no data */
    uint32_t rs_depth;   /* Reed-Solomon interleave depth; 0 = none */
    int32_t randomise;   /* 0 off, 1 ccsds, 2 legacy */
    int32_t asm_;        /* prepend the attached sync marker ("asm" is a C++ keyword) */
    int32_t conv;        /* convolutional code over the whole frame */
} wfm_source_t;

/* One segment. Owns sources (and, through them, their arrays). */
typedef struct wfm_segment_t {
    wfm_source_t* sources;
    uint64_t n_sources;  /* 0 allowed: the segment is a gap */
    double fs;           /* Hz */
    uint64_t count;      /* samples of the signal part; lower bound when ranged */
    uint64_t off;        /* trailing gap; lower bound when ranged */
    uint32_t rangemask;  /* WFM_RANGE_COUNT | _OFF | _DELAY */
    uint64_t count_hi, off_hi;
    uint64_t repeats;    /* instances played back to back; 0 counts as 1 */
    uint64_t delay;      /* leading gap; lower bound when ranged */
    uint64_t delay_hi;
    int32_t gap_noise_off; /* gaps are zeros instead of the noise floor */
} wfm_segment_t;

/* SNR over the full sample-rate band (dB) of an SNR given in snr_mode for a
 * waveform of type `type`. sps: samples per symbol (per chip for dsss);
 * n_data_code: dsss data-code length; sps_data: samples per data symbol of
 * continuous dsss (0 when not continuous). */
OV_API double wfm_snr_over_fs(int32_t snr_mode, int32_t type, int32_t sps, uint64_t n_data_code,
                              double sps_data, double snr_db);

/* The SNR (dB, returned) and SNR mode (*mode_out, may be NULL) to hand to the
 * source's engine at sample rate fs. Only dsss sources with snr below 100 are
 * converted here (to the full band, mode fs); every other source passes its
 * own mode and snr_db through. */
OV_API double wfm_source_create_snr(const wfm_source_t* src, int32_t* mode_out, double fs,
                                    double snr_db);

/* Gives every segment of two or more sources one shared noise floor (see the
 * source for the rule): every source that takes the floor plays its SNR, in
 * its own mode, against it. 0, or -1 when a second signal source with an SNR
 * has a level of its own (non-zero or ranged), a signal source has a ranged
 * SNR that draws both below 100 and from 100 on, or memory runs out; segments
 * handled before a failure stay rewritten. A sum whose floor is drawn per
 * instance (wfm_resolve_per_instance) is left as given. */
OV_API int wfm_resolve_noise(wfm_segment_t* segs, uint64_t n);

/* The noise floor (dBFS) that a sum's reference source ref at `level` dBFS
 * and SNR `snr` (in its own mode) sets at sample rate fs. */
OV_API double wfm_sum_floor(const wfm_source_t* ref, double fs, double level, double snr);

/* The noise source a sum's reference ref adds at floor_db dBFS: every field
 * zero but type noise, ref's seed and that level. */
OV_API wfm_source_t wfm_sum_floor_noise(const wfm_source_t* ref, double floor_db);

/* The level (dBFS) of a source of a sum that takes the floor floor_db with
 * the SNR `snr` in its own mode (Es/N0, Eb/N0, full band, or auto as on one
 * source) at sample rate fs. */
OV_API double wfm_sum_level(const wfm_source_t* src, double fs, double floor_db, double snr);

/* 1 when a source takes its level from a sum's noise floor: a signal source
 * whose SNR (its lower bound when ranged) is below 100. */
OV_API int wfm_source_takes_floor(const wfm_source_t* src);

/* 1 for a sum whose floor or levels change from instance to instance: a
 * ranged SNR on a source that takes the floor, or a ranged level on the
 * source that sets it. wfm_resolve_noise leaves such a segment as given; the
 * composer resolves it for each instance from the drawn values. */
OV_API int wfm_resolve_per_instance(const wfm_segment_t* seg);

/* The source that sets a sum's floor: its first noise source (when a source
 * takes the floor), else the reference (*appended, may be NULL, is then 1: a
 * noise source is added for it); n_sources when the sum has no floor. */
OV_API uint64_t wfm_resolve_floor_setter(const wfm_segment_t* seg, int* appended);

/* 1 when db is a number of at most WFM_DB_LIMIT (its power is a finite
 * float), else 0 (NaN included). */
OV_API int wfm_db_power_finite(double db);

/* For a segment of two or more sources that the shared-noise rewrite would
 * refuse: the index of the source that takes its level from the floor yet
 * has a level of its own (non-zero or ranged). n_sources when the rewrite
 * accepts the segment (or has nothing to do). */
OV_API uint64_t wfm_resolve_noise_conflict(const wfm_segment_t* seg);

/* For a segment of two or more sources: the index of the first signal source
 * whose ranged SNR draws both below 100 (it would play against the shared
 * floor, or set it) and from 100 on (no SNR, at a level of its own), which
 * the rewrite refuses; n_sources when there is none. */
OV_API uint64_t wfm_resolve_snr_straddle(const wfm_segment_t* seg);

/* Releases the five arrays of a source and clears their pointers and counts.
 * Accepts NULL. */
OV_API void wfm_source_release(wfm_source_t* src);
/* Deep copy of src into *dst (arrays duplicated when present and non-empty,
 * otherwise NULL with count 0 kept). 0, or -1 with *dst left without arrays
 * when memory runs out. */
OV_API int wfm_source_copy(wfm_source_t* dst, const wfm_source_t* src);
/* Releases a segment's sources (and their arrays). Accepts NULL. */
OV_API void wfm_segment_release(wfm_segment_t* seg);
/* Deep copy of n segments into a new array; NULL when n is 0, a size
 * overflows or memory runs out (nothing leaked). */
OV_API wfm_segment_t* wfm_segments_copy(const wfm_segment_t* segs, uint64_t n);
/* Releases n segments and the array itself. Accepts NULL. */
OV_API void wfm_segments_free(wfm_segment_t* segs, uint64_t n);

OV_EXTERN_C_END

#ifdef __cplusplus
// Waveform types as stored in wfm_source_t::type (the engine's numbering).
namespace wfm_src {
enum : int32_t { tone = 0, noise = 1, pn = 2, bpsk = 3, qpsk = 4, chirp = 5, bits = 6, symbols = 7, dsss = 8 };
enum : int32_t { snr_auto = 0, snr_fs = 1, snr_ebno = 2, snr_esno = 3 };
} // namespace wfm_src
#endif

#endif
