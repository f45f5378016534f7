/* Costas loop: decision-directed BPSK carrier tracking with integrate-and-dump
 * over `tsamps` samples per symbol and an optional frequency-locked-loop assist.
 * Each dump runs the discriminator, steers the embedded oscillator's frequency
 * (integral path) and phase (proportional path), updates a lock metric and lock
 * detector and emits the mean prompt.
 *
 * The lock metric cannot tell the carrier from a frequency half the symbol rate
 * (or any odd multiple of it) away: there the carrier turns by half a cycle per
 * dump, each prompt lands on the real axis again and the data come out 50 %
 * wrong. Within a dump it does turn, a quarter cycle from the first half to the
 * second, where on the carrier it holds still; so while the average turn between
 * the halves of a dump is beyond an eighth of a cycle (halfway to the false
 * point) every look of the detector is a miss: no lock is declared there and a
 * held one drops.
 *
 * The state blob is the object image with the telemetry binding zeroed, so the
 * field order below is fixed. */
#ifndef OV_COSTAS_CORE_H
#define OV_COSTAS_CORE_H

#include "lo/lo_core.h"
#include "lockdet/lockdet_core.h"
#include "loop_filter/loop_filter_core.h"
#include "ov/ov_api.h"
#include "ov_tlm/ov_tlm_core.h"

OV_EXTERN_C_BEGIN

typedef struct costas_t {
    lo_t lo;               /* carrier oscillator */
    loop_filter_t lf;      /* PLL filter, one update per dump */
    uint64_t tsamps;       /* samples per dump, >= 1 */
    double init_norm_freq; /* seed carrier frequency, cycles per sample */
    double bn;             /* PLL noise bandwidth, normalised to the symbol rate */
    double zeta;           /* PLL damping */
    double bn_fll;         /* FLL-assist bandwidth (0: pure PLL) */
    double fll_gain;       /* 4 bn_fll */
    ov_cf32 acc;           /* integrate-and-dump accumulator */
    uint64_t count;        /* samples in the accumulator */
    ov_cf32 prev;          /* previous dump, the FLL reference */
    int have_prev;         /* 1 once a dump has been made since reset */
    double lock_metric;    /* EMA of |Re P| / |P| */
    lockdet_t ld;          /* lock detector */
    double last_error;     /* last PLL discriminator output */
    ov_tlm* tlm;           /* borrowed telemetry context, NULL when detached */
    int probe_ids[4];      /* lock, e, freq, locked */
    ov_cf32 acc_half;      /* the accumulator after the first tsamps/2 samples of a dump */
    double turn_re;        /* average of (second half) conj(first half) of each dump: */
    double turn_im;        /* its angle is the carrier's turn within a dump */
} costas_t;

/* Zero-filled object set up by costas_init; NULL only when memory runs out. */
OV_API costas_t* costas_create(uint64_t tsamps, double bn, double zeta, double init_norm_freq, double bn_fll);
/* tsamps 0 becomes 1; the loop starts at init_norm_freq; telemetry detached. */
OV_API void costas_init(costas_t* c, uint64_t tsamps, double bn, double zeta, double init_norm_freq, double bn_fll);
OV_API void costas_destroy(costas_t* c);
/* Back to the seed frequency with an empty accumulator; settings kept. */
OV_API void costas_reset(costas_t* c);
/* New PLL bandwidth and damping; frequency, phase and integrator kept. */
OV_API void costas_configure(costas_t* c, double bn, double zeta);
OV_API double costas_get_bn(const costas_t* c);
OV_API void costas_set_bn(costas_t* c, double bn);
OV_API double costas_get_bn_fll(const costas_t* c);
/* A gain <= 0 switches the assist off. */
OV_API void costas_set_bn_fll(costas_t* c, double bn_fll);
/* The oscillator's frequency, cycles per sample. */
OV_API double costas_get_norm_freq(const costas_t* c);
/* New seed frequency, then the reset procedure. */
OV_API void costas_set_norm_freq(costas_t* c, double f);
/* Oscillator frequency plus the last proportional correction, cycles per sample. */
OV_API double costas_get_nco_freq(const costas_t* c);
OV_API double costas_get_lock_metric(const costas_t* c);
OV_API int costas_get_locked(const costas_t* c);
OV_API double costas_get_last_error(const costas_t* c);
/* lockdet_configure on the detector: a held lock survives. */
OV_API void costas_configure_lock(costas_t* c, uint32_t n_up, uint32_t n_down, double up, double down);
/* NULL tlm detaches (0). Otherwise registers "<prefix>.lock", ".e", ".freq", ".locked"
 * (prefix "car" when NULL; names cut to 31 characters) at decimation decim >= 1;
 * -4 keeps the previous binding. */
OV_API int costas_set_telemetry(costas_t* c, ov_tlm* tlm, const char* prefix, int decim);
/* Emits the four probes when bound. */
OV_API void costas_tlm_flush(costas_t* c);
/* Consumes all n inputs; writes at most cap mean prompts, one per dump; returns the count written. */
OV_API size_t costas_steps(costas_t* c, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap);
OV_API size_t costas_steps_max_out(const costas_t* c);
/* 232: the "CSTS" blob, the object image up to the telemetry binding, then the
 * half-dump accumulator and the turn average in the 24 bytes after it (zeros in
 * blobs written before they existed, which restore as a fresh average). */
OV_API uint64_t costas_state_bytes(const costas_t* c);
OV_API void costas_get_state(const costas_t* c, void* out);
/* Restores everything but the telemetry binding; -4 (unchanged) on a header mismatch,
 * a blob with tsamps 0 or a non-finite half-dump accumulator or turn average. */
OV_API int costas_set_state(costas_t* c, const void* blob);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(costas_t, lf) == 16 && offsetof(costas_t, tsamps) == 64 && offsetof(costas_t, acc) == 112 &&
                  offsetof(costas_t, have_prev) == 136 && offsetof(costas_t, lock_metric) == 144 &&
                  offsetof(costas_t, ld) == 152 && offsetof(costas_t, last_error) == 184 &&
                  offsetof(costas_t, tlm) == 192 && offsetof(costas_t, acc_half) == 216 &&
                  sizeof(costas_t) == 240,
              "costas_t layout is the CSTS image");
#endif

#endif
