/* Sample clock: ties a running sample count to monotonic and real time.
 *
 * It paces a producer to real time by sleeping until the absolute deadline of
 * each block, counts late blocks (underruns) and can move the schedule
 * forward instead of catching up; and it stamps sample indices with
 * real-time nanoseconds from an epoch that can be anchored to observed
 * (time, index) pairs.
 *
 * The layout is shared: telemetry captures read `fs`, `t0_real_ns` and
 * `tracked` straight from a clock handed over as a capsule, so fields are
 * never reordered. One clock is used by one thread; readers only read. */
#ifndef OV_TIMING_CORE_H
#define OV_TIMING_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct ov_sample_clock {
    double fs;             /* nominal sample rate in Hz; <= 0 (or NaN) disables time conversion */
    uint64_t t0_mono_ns;   /* CLOCK_MONOTONIC deadline of sample 0 */
    uint64_t t0_real_ns;   /* CLOCK_REALTIME time of sample 0 (the epoch) */
    uint64_t n;            /* samples advanced, or the last tracked index */
    uint64_t late;         /* paced blocks that were not early */
    uint64_t max_late_ns;  /* worst lateness seen */
    uint32_t resync;       /* non-zero: a late block moves t0_mono_ns forward by its lateness */
    uint32_t tracked;      /* the epoch has been anchored by ov_sample_clock_track */
} ov_sample_clock;

/* CLOCK_MONOTONIC in nanoseconds. */
OV_API uint64_t ov_mono_ns(void);
/* CLOCK_REALTIME in nanoseconds since the Unix epoch. */
OV_API uint64_t ov_real_ns(void);

/* Starts a clock now: stores `resync` and `fs`, clears the counters and the
 * tracked flag, then reads the monotonic and the real-time clock, in that
 * order. Null-safe. */
OV_API void ov_sample_clock_init(ov_sample_clock* clock, int resync, double fs);
/* Allocates and initialises a clock; null when memory runs out. */
OV_API ov_sample_clock* ov_sample_clock_create(int resync, double fs);
/* Releases a clock from ov_sample_clock_create; null-safe. */
OV_API void ov_sample_clock_destroy(ov_sample_clock* clock);
/* Starts the clock again with its own `resync` and `fs`. */
OV_API void ov_sample_clock_reset(ov_sample_clock* clock);

/* Advances by `samples` and sleeps until the deadline of the new count.
 * Returns how early the call was, in seconds (negative when late). A block
 * that is not early counts as late; with `resync` the schedule then restarts
 * from the late point. */
OV_API double ov_sample_clock_pace(ov_sample_clock* clock, uint64_t samples);

/* Real-time nanoseconds of sample `index`: t0_real_ns + ns(index). */
OV_API uint64_t ov_sample_clock_stamp_at(const ov_sample_clock* clock, uint64_t index);
/* Real-time nanoseconds of the current count `n`. */
OV_API uint64_t ov_sample_clock_stamp(const ov_sample_clock* clock);

/* Anchors the epoch to an observed real-time stamp `t_ns` of sample `index`.
 * An index below `n` changes nothing (0). The first call anchors (1); later
 * calls move `n` to `index` and re-anchor (1) only when the prediction is off
 * by more than `tol_ns`, else 0. */
OV_API int ov_sample_clock_track(ov_sample_clock* clock, uint64_t t_ns, uint64_t index, uint64_t tol_ns);

/* Moves the schedule forward when the deadline of `n` has already passed. */
OV_API void ov_sample_clock_resync(ov_sample_clock* clock);

/* Copies every field into `out`. */
OV_API void ov_sample_clock_stats(const ov_sample_clock* clock, ov_sample_clock* out);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(double) == 8, "fs is a 64-bit float");
static_assert(offsetof(ov_sample_clock, fs) == 0);
static_assert(offsetof(ov_sample_clock, t0_mono_ns) == 8);
static_assert(offsetof(ov_sample_clock, t0_real_ns) == 16);
static_assert(offsetof(ov_sample_clock, n) == 24);
static_assert(offsetof(ov_sample_clock, late) == 32);
static_assert(offsetof(ov_sample_clock, max_late_ns) == 40);
static_assert(offsetof(ov_sample_clock, resync) == 48);
static_assert(offsetof(ov_sample_clock, tracked) == 52);
static_assert(sizeof(ov_sample_clock) == 56);
#endif

#endif
