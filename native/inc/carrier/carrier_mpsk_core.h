/* Decision-directed M-PSK carrier loop (M = 2, 4, 8): the Costas loop's
 * oscillator, integrate-and-dump, PI filter, proportional phase step, FLL assist
 * and lock-metric average, with a discriminator that de-rotates each dumped
 * prompt by its nearest constellation point. No lock detector, no telemetry.
 * The state blob is the object image, so the field order below is fixed. */
#ifndef OV_CARRIER_MPSK_CORE_H
#define OV_CARRIER_MPSK_CORE_H

#include "lo/lo_core.h"
#include "loop_filter/loop_filter_core.h"
#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct carrier_mpsk_t {
    lo_t lo;
    loop_filter_t lf;      /* one update per dump */
    uint64_t tsamps;       /* samples per dump, >= 1 */
    double init_norm_freq; /* seed frequency, cycles per sample */
    double bn;
    double zeta;
    double bn_fll;
    double fll_gain;       /* 4 bn_fll */
    int m;                 /* 2, 4 or 8 */
    ov_cf32 acc;
    uint64_t count;
    ov_cf32 prev;          /* previous de-rotated prompt */
    double prev_mag;       /* |P| of the previous dump, guarded */
    int have_prev;
    double lock_metric;    /* EMA of Re(P conj(d)) / |P| */
    double last_error;
} carrier_mpsk_t;

/* NULL when m is not 2, 4 or 8, or memory runs out. */
OV_API carrier_mpsk_t* carrier_mpsk_create(uint64_t tsamps, int m, double bn, double zeta, double init_norm_freq,
                                           double bn_fll);
/* tsamps 0 becomes 1; the loop starts at init_norm_freq. */
OV_API void carrier_mpsk_init(carrier_mpsk_t* c, uint64_t tsamps, int m, double bn, double zeta,
                              double init_norm_freq, double bn_fll);
OV_API void carrier_mpsk_destroy(carrier_mpsk_t* c);
OV_API void carrier_mpsk_reset(carrier_mpsk_t* c);
/* Frequency, phase and integrator kept. */
OV_API void carrier_mpsk_configure(carrier_mpsk_t* c, double bn, double zeta);
OV_API double carrier_mpsk_get_bn(const carrier_mpsk_t* c);
OV_API void carrier_mpsk_set_bn(carrier_mpsk_t* c, double bn);
OV_API double carrier_mpsk_get_norm_freq(const carrier_mpsk_t* c);
/* New seed, then the reset procedure. */
OV_API void carrier_mpsk_set_norm_freq(carrier_mpsk_t* c, double f);
OV_API double carrier_mpsk_get_lock_metric(const carrier_mpsk_t* c);
OV_API double carrier_mpsk_get_last_error(const carrier_mpsk_t* c);
OV_API int carrier_mpsk_get_m(const carrier_mpsk_t* c);
OV_API double carrier_mpsk_get_bn_fll(const carrier_mpsk_t* c);
OV_API void carrier_mpsk_set_bn_fll(carrier_mpsk_t* c, double bn_fll);
/* Consumes all n inputs; writes at most cap mean prompts; returns the count written. */
OV_API size_t carrier_mpsk_steps(carrier_mpsk_t* c, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap);
OV_API size_t carrier_mpsk_steps_max_out(const carrier_mpsk_t* c);
/* 192: the "CMPK" image. set_state also refuses (-4, unchanged) a blob of another
 * m or tsamps. */
OV_API uint64_t carrier_mpsk_state_bytes(const carrier_mpsk_t* c);
OV_API void carrier_mpsk_get_state(const carrier_mpsk_t* c, void* out);
OV_API int carrier_mpsk_set_state(carrier_mpsk_t* c, const void* blob);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(carrier_mpsk_t, m) == 112 && offsetof(carrier_mpsk_t, acc) == 116 &&
                  offsetof(carrier_mpsk_t, count) == 128 && offsetof(carrier_mpsk_t, prev_mag) == 144 &&
                  offsetof(carrier_mpsk_t, lock_metric) == 160 && sizeof(carrier_mpsk_t) == 176,
              "carrier_mpsk_t layout is the CMPK image");
#endif

#endif
