/* Second-order proportional-plus-integral loop filter of every tracking loop.
 *
 * A loop noise bandwidth, damping and update period map onto a proportional and
 * an integral gain through the bilinear mapping of a second-order analog loop.
 * The loops embed loop_filter_t by value and apply loop_filter_step inline, so
 * its layout is fixed: six doubles in this order. */
#ifndef OV_LOOP_FILTER_CORE_H
#define OV_LOOP_FILTER_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct loop_filter_t {
    double kp;    /* proportional gain */
    double ki;    /* integral gain */
    double integ; /* running sum of ki e: the loop's frequency (or rate) estimate */
    double bn;    /* one-sided noise bandwidth, cycles per unit of t */
    double zeta;  /* damping factor */
    double t;     /* update period */
} loop_filter_t;

/* Natural frequency 8 zeta bn / (4 zeta^2 + 1). */
OV_API double loop_filter_wn(double bn, double zeta);

/* Stores bn, zeta, t and derives kp, ki; integ untouched; no validation. */
OV_API void loop_filter_init(loop_filter_t* f, double bn, double zeta, double t);

/* NULL unless bn >= 0, zeta > 0, t > 0 and all finite, or when memory runs out. */
OV_API loop_filter_t* loop_filter_create(double bn, double zeta, double t);
OV_API void loop_filter_destroy(loop_filter_t* f);

/* New gains, integrator kept (as loop_filter_init). */
OV_API void loop_filter_configure(loop_filter_t* f, double bn, double zeta, double t);

/* integ = 0; gains and settings kept. */
OV_API void loop_filter_reset(loop_filter_t* f);

/* 64: the "LPFL" blob, the six fields in order. */
OV_API uint64_t loop_filter_state_bytes(const loop_filter_t* f);
OV_API uint64_t loop_filter_get_state(const loop_filter_t* f, void* out);
/* Restores all six fields; -4 (filter unchanged) on a header mismatch. */
OV_API int loop_filter_set_state(loop_filter_t* f, const void* blob);

/* loop_filter_step over e[0..n); out may be e itself. */
OV_API void loop_filter_steps(loop_filter_t* f, const double* e, double* out, size_t n);

OV_EXTERN_C_END

/* One update: the integrator takes this step's contribution first. */
static inline double loop_filter_step(loop_filter_t* f, double e) {
    f->integ = f->integ + f->ki * e;
    return f->kp * e + f->integ;
}

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(loop_filter_t) == 48, "loop_filter_t is six doubles");
static_assert(offsetof(loop_filter_t, integ) == 16 && offsetof(loop_filter_t, t) == 40, "loop_filter_t layout");
#endif

#endif
