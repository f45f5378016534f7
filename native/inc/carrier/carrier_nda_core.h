/* Non-data-aided M-th-power carrier loop for M-PSK (M = 2, 4, 8) that needs no
 * symbol timing: each sample is de-rotated by the oscillator, smoothed by a
 * moving-average arm over sps/n samples, raised to the M-th power on the unit
 * circle and turned into a phase error for a PI filter (gains in cycles) whose
 * output steers the oscillator on the next sample. One de-rotated output per
 * input. The state blob is the object image with the telemetry binding zeroed,
 * so the field order below is fixed.
 *
 * The M-th power cannot tell the carrier from one k/M cycle per sample away
 * (a QPSK carrier at fs/4 with the loop at 0, say): the de-rotated samples then
 * turn 2 pi k/M from one to the next, the M-th power holds still and the lock
 * average reads as on the carrier. Consecutive de-rotated samples hold still on
 * the carrier; while their average turn lies past pi/M, halfway, every look of
 * the lock detector is a miss, so the flag is never set there. */
#ifndef OV_CARRIER_NDA_CORE_H
#define OV_CARRIER_NDA_CORE_H

#include "boxcar/boxcar_core.h"
#include "lo/lo_core.h"
#include "lockdet/lockdet_core.h"
#include "loop_filter/loop_filter_core.h"
#include "ov/ov_api.h"
#include "ov_tlm/ov_tlm_core.h"

OV_EXTERN_C_BEGIN

typedef struct carrier_nda_t {
    lo_t lo;
    loop_filter_t lf;      /* standard gains times 1/(2 pi): the filter works in cycles */
    uint64_t sps;          /* samples per symbol, >= 1 */
    int m;                 /* 2, 4 or 8 */
    int n;                 /* arm dumps per symbol, >= 1 */
    uint64_t arm_len;      /* sps / n, or 1 when sps < n */
    double init_norm_freq;
    double bn;             /* normalised to the sample rate */
    double zeta;
    boxcar_t arm;          /* length arm_len, gain 1 */
    double lock;           /* EMA of cos(M theta) */
    double last_error;
    double ctrl;           /* control for the next sample, cycles per sample */
    lockdet_t ld;
    ov_tlm* tlm;
    int probe_ids[4];      /* lock, e, freq, locked */
    ov_cf32 prev_z;        /* the last de-rotated sample */
    float turn[2];         /* average of z conj(previous z): its angle is the turn per sample */
} carrier_nda_t;

/* NULL unless m is 2, 4 or 8, sps >= 1, n >= 1, n divides sps and sps/n <= 64,
 * or when memory runs out. */
OV_API carrier_nda_t* carrier_nda_create(uint64_t sps, int n, int m, double bn, double zeta, double init_norm_freq);
OV_API void carrier_nda_init(carrier_nda_t* c, uint64_t sps, int n, int m, double bn, double zeta,
                             double init_norm_freq);
OV_API void carrier_nda_destroy(carrier_nda_t* c);
OV_API void carrier_nda_reset(carrier_nda_t* c);
OV_API double carrier_nda_get_bn(const carrier_nda_t* c);
/* New gains with the current zeta; integrator kept. */
OV_API void carrier_nda_set_bn(carrier_nda_t* c, double bn);
/* Oscillator frequency plus the integrator: the tracked carrier, cycles per sample. */
OV_API double carrier_nda_get_norm_freq(const carrier_nda_t* c);
/* Oscillator frequency plus the whole control. */
OV_API double carrier_nda_get_nco_freq(const carrier_nda_t* c);
OV_API void carrier_nda_set_norm_freq(carrier_nda_t* c, double f);
OV_API double carrier_nda_get_lock(const carrier_nda_t* c);
OV_API double carrier_nda_get_last_error(const carrier_nda_t* c);
OV_API int carrier_nda_get_locked(const carrier_nda_t* c);
OV_API int carrier_nda_get_m(const carrier_nda_t* c);
OV_API int carrier_nda_get_n(const carrier_nda_t* c);
OV_API uint64_t carrier_nda_get_sps(const carrier_nda_t* c);
OV_API void carrier_nda_configure_lock(carrier_nda_t* c, uint32_t n_up, uint32_t n_down, double up, double down);
/* As the Costas loop's: "<prefix>.lock", ".e", ".freq", ".locked" (prefix "car"). */
OV_API int carrier_nda_set_telemetry(carrier_nda_t* c, ov_tlm* tlm, const char* prefix, int decim);
OV_API void carrier_nda_tlm_flush(carrier_nda_t* c);
/* One de-rotated output per input while room remains; consumes all inputs. */
OV_API size_t carrier_nda_steps(carrier_nda_t* c, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap);
OV_API size_t carrier_nda_steps_max_out(const carrier_nda_t* c);
/* 768: the "CNDA" image up to the telemetry binding, then the last de-rotated
 * sample and the turn average where the binding's zeros were (zeros in blobs
 * written before they existed: an empty average). set_state also refuses (-4,
 * unchanged) a blob of another m, sps, n or arm length, whose arm is not a
 * valid boxcar of that length, or with a non-finite sample or average there. */
OV_API uint64_t carrier_nda_state_bytes(const carrier_nda_t* c);
OV_API void carrier_nda_get_state(const carrier_nda_t* c, void* out);
OV_API int carrier_nda_set_state(carrier_nda_t* c, const void* blob);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(carrier_nda_t, sps) == 64 && offsetof(carrier_nda_t, arm) == 112 &&
                  offsetof(carrier_nda_t, lock) == 672 && offsetof(carrier_nda_t, ld) == 696 &&
                  offsetof(carrier_nda_t, tlm) == 728 && offsetof(carrier_nda_t, prev_z) == 752 &&
                  sizeof(carrier_nda_t) == 768,
              "carrier_nda_t layout is the CNDA image");
#endif

#endif
