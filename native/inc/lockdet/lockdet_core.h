/* Lock detector: turns a scalar lock metric, looked at once per loop update,
 * into a locked/unlocked decision with level hysteresis (separate declare and
 * drop thresholds) and time hysteresis (runs of consecutive hits to declare
 * and of consecutive misses to drop).
 *
 * lockdet_t is a plain value type: the tracking loops embed it by value and
 * apply lockdet_step inline, so its field order is fixed. */
#ifndef OV_LOCKDET_CORE_H
#define OV_LOCKDET_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct lockdet_t {
    double up_thresh;   /* a look above this (strictly) is a hit while unlocked */
    double down_thresh; /* a look below this (strictly) is a miss while locked */
    uint32_t n_up;      /* consecutive hits to declare lock, >= 1 */
    uint32_t n_down;    /* consecutive misses to drop lock, >= 1 */
    uint32_t cnt;       /* current verify run */
    uint32_t locked;    /* 1 locked, 0 unlocked */
} lockdet_t;

/* Stores thresholds and counts (a count of 0 becomes 1); cnt and locked are
 * left as they are. */
OV_API void lockdet_init(lockdet_t* det, double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down);

/* Zero-filled detector configured by lockdet_init; NULL when memory runs out. */
OV_API lockdet_t* lockdet_create(double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down);

/* Frees a detector from lockdet_create; NULL-safe. */
OV_API void lockdet_destroy(lockdet_t* det);

/* lockdet_init, then cnt = 0: a held lock survives, the verify run restarts. */
OV_API void lockdet_configure(lockdet_t* det, double up_thresh, double down_thresh, uint32_t n_up, uint32_t n_down);

/* Unlocked with cnt = 0; settings kept. */
OV_API void lockdet_reset(lockdet_t* det);

/* 48: the "LKDT" blob (header, then the six fields as laid out in memory). */
OV_API uint64_t lockdet_state_bytes(const lockdet_t* det);

/* Writes the 48-byte blob to `out`. */
OV_API void lockdet_get_state(const lockdet_t* det, void* out);

/* Restores configuration and run state; -4 (detector unchanged) on a bad header. */
OV_API int lockdet_set_state(lockdet_t* det, const void* blob);

/* Applies lockdet_step to n looks in order, out[i] = decision after look i; returns n. */
OV_API size_t lockdet_steps(lockdet_t* det, const double* x, int32_t* out, size_t n);

/* One look; returns the decision after it (1 locked, 0 unlocked).
 * NaN: while unlocked it resets the run; while locked it counts as -infinity. */
static inline int lockdet_step(lockdet_t* det, double x) {
    if (!det->locked) {
        if (x > det->up_thresh) { /* false for NaN */
            if (++det->cnt >= det->n_up) {
                det->locked = 1;
                det->cnt = 0;
                return 1;
            }
            return 0;
        }
        det->cnt = 0;
        return 0;
    }
    if (x != x)
        x = -__builtin_inf();
    if (x < det->down_thresh) {
        if (++det->cnt >= det->n_down) {
            det->locked = 0;
            det->cnt = 0;
            return 0;
        }
        return 1;
    }
    det->cnt = 0;
    return 1;
}

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(std::is_standard_layout_v<lockdet_t>, "lockdet_t is embedded by value");
static_assert(sizeof(lockdet_t) == 32, "lockdet_t layout is shared with the loops");
static_assert(offsetof(lockdet_t, up_thresh) == 0 && offsetof(lockdet_t, down_thresh) == 8 &&
                  offsetof(lockdet_t, n_up) == 16 && offsetof(lockdet_t, n_down) == 20 &&
                  offsetof(lockdet_t, cnt) == 24 && offsetof(lockdet_t, locked) == 28,
              "lockdet_t field offsets are shared with the loops");
#endif

#endif
