/* Code delay-locked loop for a direct-sequence signal.
 *
 * A 32-bit code NCO whose full cycle is one code period steers a band-limited
 * replica of the owned (or borrowed) spreading code. Every input sample is
 * correlated at four taps: early, prompt and late, and a noise tap placed at
 * random well away from the prompt. At the end of each code period (an epoch)
 * an early-minus-late power discriminator drives a PI loop filter, a CFAR-style
 * statistic (prompt power over the noise tap's power) feeds a lock detector,
 * and the prompt is emitted. With segments >= 2 the epoch is split into partial
 * correlations: the loop emits the partial prompts (the despread stream) and
 * aligns its discriminator window with the strongest full-period window across
 * the previous and current epochs, so a data transition inside an epoch does not
 * collapse the correlation. Both modes run the same loop on a window of one
 * code period, so they track the same offsets.
 *
 * dll_init works on caller-owned memory, so the struct is public; the "DLL "
 * blob is written field by field at fixed offsets, not as a memory image. */
#ifndef OV_DLL_CORE_H
#define OV_DLL_CORE_H

#include "lockdet/lockdet_core.h"
#include "loop_filter/loop_filter_core.h"
#include "ov/ov_api.h"
#include "ov_tlm/ov_tlm_core.h"

OV_EXTERN_C_BEGIN

typedef struct dll_t {
    loop_filter_t lf;     /* PI filter, one update per epoch */
    uint32_t phase;       /* code NCO phase; 2^32 = one code period */
    uint32_t inc;         /* NCO increment per input sample */
    const uint8_t* code;  /* one chip per byte, bit 0 is the chip */
    uint64_t code_len;    /* L, chips per period */
    uint64_t sps;         /* samples per chip */
    double k1;            /* 1/(sps L) */
    double k2;            /* k1^2 */
    double k3;            /* 1/(sps L^2) */
    double spacing;       /* early/late offset from the prompt, chips */
    double code_phase;    /* current code phase, chips */
    double code_rate;     /* tracked code rate relative to nominal */
    double rate_aid;      /* external rate aid added to the nominal rate */
    double init_chip;     /* code phase at creation and after reset, chips */
    double bn, zeta;      /* loop settings */
    ov_cf32 E, P, Lt;     /* early, prompt and late accumulators */
    double last_error;    /* last discriminator output */
    uint64_t segments;    /* S, partial correlations per epoch */
    double seg_chips;     /* L/S */
    double seg_samples;   /* sps L / S */
    uint64_t seg_index;   /* segments closed in the current epoch */
    ov_cf32* p_part;      /* the seven S-entry arrays (S >= 2 only) */
    ov_cf32* e_part;
    ov_cf32* l_part;
    ov_cf32* p_prefix;    /* scratch */
    ov_cf32* p_suffix_prev;
    ov_cf32* e_prev;
    ov_cf32* l_prev;
    int have_history;     /* 1 once a segments-mode epoch has completed */
    ov_cf32 N;            /* noise-tap accumulator */
    double noise_offset;  /* noise tap offset from the prompt, chips */
    double guard;         /* spacing + 2 */
    uint32_t rng;         /* xorshift32 state of the noise-tap placement */
    double noise_est;     /* smoothed noise-tap power per look */
    double alpha;         /* floor of the noise-average coefficient */
    double lock_sum;      /* prompt power over the looks of the current decision */
    uint64_t lock_count;  /* looks in the current decision */
    uint64_t avgs;        /* looks per decision */
    double lock_stat;     /* last CFAR statistic */
    uint64_t looks;       /* looks since reset */
    lockdet_t ld;         /* lock detector */
    int owns_code;        /* 1 when code is an owned copy */
    ov_tlm* tlm;          /* borrowed telemetry context, NULL when detached */
    int probe_ids[4];     /* e, rate, lock, locked */
    double sidelobe_ratio; /* largest sidelobe power over the noise tap's mean, >= 1 */
} dll_t;

/* Owned copy of code[0..code_len) (chips 0/1 in bit 0), sps samples per chip (0
 * becomes 1), segments >= 1 partials per epoch, code phase init_chip at start,
 * loop (bn, zeta), early/late spacing in chips. NULL for a null code, code_len 0,
 * segments 0 or above sps L, sps L < 2 (or overflowing), a negative or
 * non-finite spacing or init_chip, or exhausted memory. */
OV_API dll_t* dll_create(const uint8_t* code, uint64_t code_len, uint64_t sps, uint64_t segments, double init_chip,
                         double bn, double zeta, double spacing);
/* Caller-owned memory, borrowed code (it must hold max(code_len, 1) chips and
 * outlive the loop), one segment; code_len and sps 0 become 1. */
OV_API void dll_init(dll_t* d, const uint8_t* code, uint64_t code_len, uint64_t sps, double init_chip, double bn,
                     double zeta, double spacing);
/* Frees the owned code, the arrays and the object; NULL-safe. Objects from
 * dll_init are not freed here (their memory is the caller's). */
OV_API void dll_destroy(dll_t* d);
/* Back to init_chip at the nominal rate with empty accumulators and a fresh
 * noise tap; rate aid, settings and lock sizing kept. */
OV_API void dll_reset(dll_t* d);
/* New bandwidth and damping; integrator and NCO kept. */
OV_API void dll_configure(dll_t* d, double bn, double zeta);
OV_API double dll_get_bn(const dll_t* d);
OV_API void dll_set_bn(dll_t* d, double bn);
/* Rate aid added to the nominal code rate from the next epoch's increment on. */
OV_API void dll_set_rate_aid(dll_t* d, double x);
OV_API double dll_get_code_phase(const dll_t* d);
OV_API double dll_get_code_rate(const dll_t* d);
OV_API double dll_get_last_error(const dll_t* d);
OV_API uint64_t dll_get_segments(const dll_t* d);
OV_API int dll_get_locked(const dll_t* d);
OV_API double dll_get_lock_stat(const dll_t* d);
OV_API double dll_get_noise_est(const dll_t* d);
/* Lock sizing for n_looks looks per decision (0 becomes 1) at false-alarm
 * probability pfa, noise average tuned to ref_snr_db (<= 0: from n_looks);
 * -4 unless 0 < pfa < 1 and n_looks fits 31 bits. */
OV_API int dll_configure_lock(dll_t* d, uint64_t n_looks, double pfa, double ref_snr_db);
/* Detector (n_up, n_down, up, down) reset; avgs looks per decision (0 becomes
 * 1); noise-average coefficient floor alpha; lock statistic and noise average
 * restart. */
OV_API void dll_configure_lock_raw(dll_t* d, uint64_t avgs, uint32_t n_up, uint32_t n_down, double up, double down,
                                   double alpha);
/* NULL tlm detaches (0). Otherwise registers "<prefix>.e", ".rate", ".lock",
 * ".locked" (prefix "code" when NULL; names cut to 31 characters) at decimation
 * decim >= 1; -4 keeps the previous binding. */
OV_API int dll_set_telemetry(dll_t* d, ov_tlm* tlm, const char* prefix, int decim);
/* Emits last error, code rate, lock statistic and lock flag when bound. */
OV_API void dll_tlm_flush(dll_t* d);
/* Consumes all n inputs; writes at most cap prompts (S per epoch in segments
 * mode); returns the count written. */
OV_API size_t dll_steps(dll_t* d, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap);
OV_API size_t dll_steps_max_out(const dll_t* d);
/* 480, plus 48 S when S >= 2: the "DLL " blob. */
OV_API uint64_t dll_state_bytes(const dll_t* d);
OV_API void dll_get_state(const dll_t* d, void* out);
/* -4 (unchanged) on a header mismatch, a blob of another code length, sps or
 * segment count, a segment index >= S, a non-finite spacing or offset, or a
 * derived value (k1, k2, k3, 1/sps, the segment sizes, the guard, the loop
 * gains) other than the one the object or the blob's settings give. */
OV_API int dll_set_state(dll_t* d, const void* blob);
/* One look on the current prompt and noise accumulators scaled by 1/samples
 * (0 becomes 1), then the noise accumulator restarts. */
OV_API void dll_lock_look(dll_t* d, uint64_t samples);
/* Draws a new noise-tap offset. */
OV_API void dll_lock_epoch(dll_t* d);
/* Segments per look-back step for n segments at snr_db: n over the divisor of n
 * nearest to ceil(n (1 - 10^(-snr_db/10))) (the smaller on ties); 1 for n = 0. */
OV_API uint64_t dll_lookback_segments(uint64_t n, double snr_db);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <type_traits>
static_assert(std::is_standard_layout_v<dll_t>, "dll_t lives in caller memory through dll_init");
#endif

#endif
