/* Fractional delay of a cf32 stream by a linear, parabolic or cubic Farrow
 * structure, interpolating between the second and third of the last four inputs
 * (group delay 2 samples). The symbol synchroniser embeds farrow_t by value, so
 * its layout is fixed. */
#ifndef OV_FARROW_CORE_H
#define OV_FARROW_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct farrow_t {
    ov_cf32 hist[4]; /* the last four inputs, oldest first */
    int order;       /* 0 linear, 1 parabolic, any other value cubic */
} farrow_t;

/* Zero-filled with that order (not validated); NULL when memory runs out. */
OV_API farrow_t* farrow_create(int order);
OV_API void farrow_destroy(farrow_t* f);
/* Zeroes the history; order kept. */
OV_API void farrow_reset(farrow_t* f);
/* 52: the "FRRW" blob (history, then the order). */
OV_API uint64_t farrow_state_bytes(const farrow_t* f);
OV_API void farrow_get_state(const farrow_t* f, void* out);
/* Restores history and order; -4 (unchanged) on a header mismatch. */
OV_API int farrow_set_state(farrow_t* f, const void* blob);
/* 2 samples. */
OV_API uint64_t farrow_get_group_delay(void);
OV_API uint64_t farrow_delay_max_out(void);
/* min(n_in, cap) outputs, one per input consumed, at fractional delay mu (used
 * in single precision; 0 delays by two samples, 1 by one). */
OV_API size_t farrow_delay(farrow_t* f, const ov_cf32* in, size_t n_in, ov_cf32* out, size_t cap, double mu);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(farrow_t) == 36 && offsetof(farrow_t, order) == 32, "farrow_t layout");
#endif

#endif
