/* Streaming correlation detectors, 1-D and 2-D.
 *
 * Callers push chunks of any length; the detector buffers them in a mirrored
 * ring of cf32 samples, cuts consecutive, non-overlapping frames of n (or
 * ny * nx) samples straight out of the ring's contiguous window, runs each
 * through its correlator and, on every dump, finds the correlation peak,
 * estimates the noise over a window of lags and reports a record when
 * peak / noise passes the threshold (or on every dump when the threshold is
 * exactly 0).
 *
 * `detector_t` and `detector2d_t` are not opaque: carrier acquisition reads
 * the last correlation and the last-result fields directly, so their field
 * order is fixed and checked below. Change nothing here without its users.
 *
 * The ring is driven on the caller's thread as both producer and consumer;
 * one detector is used by one thread at a time. The ring is a shared mapping:
 * after fork() parent and child would write the same samples, so a detector
 * must not be used on both sides of a fork. */
#ifndef OV_DETECTOR_CORE_H
#define OV_DETECTOR_CORE_H

#include "buffer/buffer.h"
#include "corr/corr_core.h"
#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef enum det_noise_mode_t {
    DET_NOISE_MEAN = 0,   /* "mean" */
    DET_NOISE_MEDIAN = 1, /* "median": the upper middle value for an even count */
    DET_NOISE_MIN = 2,    /* "min" */
    DET_NOISE_MAX = 3,    /* "max" */
    /* Not a mode: makes every 32-bit value representable, since an unknown
     * mode is accepted (it gives noise 0 and statistic 0). */
    DET_NOISE_MODE_RANGE_ = 0x7fffffff
} det_noise_mode_t;

/* One detection of detector_push. */
typedef struct det_result_t {
    uint64_t lag;    /* index of the correlation peak, 0 .. n-1 */
    float peak_mag;  /* |correlation| at the peak */
    float noise_est; /* noise estimate over the window */
    float test_stat; /* peak_mag / noise_est; 0 when the estimate is not positive */
} det_result_t;

/* One detection of detector2d_push: the peak at row-major index row * nx + col. */
typedef struct det_result2d_t {
    uint64_t row;
    uint64_t col;
    float peak_mag;
    float noise_est;
    float test_stat;
} det_result2d_t;

typedef struct detector_t {
    corr_state_t* corr;   /* owned: length n, n_out = n, the detector's dwell */
    buffer_t* ring;       /* owned: cf32 elements */
    ov_cf32* last_corr;   /* n values of the most recent dump; zeroed at creation */
    float* mags;          /* |last_corr|, single precision */
    float* noise_scratch; /* noise_hi - noise_lo + 1 values for the median */
    uint64_t n;
    uint64_t ring_cap;
    uint64_t noise_lo; /* inclusive window of lags, noise_lo <= noise_hi <= n-1 */
    uint64_t noise_hi;
    det_noise_mode_t noise_mode; /* 32-bit */
    float threshold;
    int64_t last_lag;
    float last_peak;
    float last_noise;
    float last_stat;
    int32_t valid; /* 1 once a dump has happened since creation or reset */
} detector_t;

typedef struct detector2d_t {
    corr2d_state_t* corr; /* owned: ny x nx, output ny x nx */
    buffer_t* ring;
    ov_cf32* last_corr; /* ny * nx values, row-major */
    float* mags;
    float* noise_scratch;
    uint64_t ny;
    uint64_t nx;
    uint64_t n; /* ny * nx */
    uint64_t ring_cap;
    uint64_t noise_lo; /* flat row-major indices */
    uint64_t noise_hi;
    det_noise_mode_t noise_mode;
    float threshold;
    uint64_t last_row;
    uint64_t last_col;
    float last_peak;
    float last_noise;
    float last_stat;
    int32_t valid;
} detector2d_t;

/* Reference of n samples; dwell frames per dump; noise window of lags
 * [noise_lo, noise_hi], each clamped to n-1 and the pair ordered; noise mode
 * (an unknown one gives noise 0 and statistic 0); threshold on the statistic.
 * The ring holds the smallest power of two >= max(n, 512) samples, retried
 * doubled up to 2^28 samples. nthreads is accepted and ignored. Null when
 * refused or out of memory.
 *
 * The last-correlation array comes from calloc: an owner that must
 * keep it beyond the detector may take it over by setting `last_corr` to null
 * before detector_destroy and release it later with free(). */
OV_API detector_t* detector_create(const ov_cf32* ref, uint64_t n, uint64_t dwell, uint64_t noise_lo,
                                   uint64_t noise_hi, det_noise_mode_t noise_mode, float threshold, int nthreads);
/* Null-safe: unmaps the ring, destroys the correlator, frees the arrays. */
OV_API void detector_destroy(detector_t* det);
/* Ring emptied, correlator reset, valid 0; the last-result fields are kept. */
OV_API void detector_reset(detector_t* det);
/* Reset, then the correlator's new reference of n samples. */
OV_API void detector_set_ref(detector_t* det, const ov_cf32* ref);
/* Takes effect at the next dump. */
OV_API void detector_set_threshold(detector_t* det, float threshold);
/* Blob "DET1" v1: the correlator's "CORR" blob, the buffered samples (count,
 * then a ring image of ring_cap samples) and the last result. */
OV_API uint64_t detector_state_bytes(const detector_t* det);
OV_API void detector_get_state(const detector_t* det, void* out);
/* 0, or -4 with nothing changed: the outer header, the nested correlator blob
 * and the buffered count are all checked before anything is taken over. The
 * last correlation reads zeros until the next dump. */
OV_API int detector_set_state(detector_t* det, const void* blob);
/* Buffers x and runs every whole frame; writes at most max_results records
 * and returns their count. Once max_results records are written the push
 * stops: the part of x not yet buffered is left to the caller, whose next
 * push (of that rest, or of nothing) continues exactly where this one
 * stopped. */
OV_API uint64_t detector_push(detector_t* det, const ov_cf32* x, uint64_t len, det_result_t* results,
                              uint64_t max_results);
/* detector_push that also reports in *consumed (when not null) how many
 * samples of x it took; the caller pushes x + *consumed next. */
OV_API uint64_t detector_push_ex(detector_t* det, const ov_cf32* x, uint64_t len, det_result_t* results,
                                 uint64_t max_results, uint64_t* consumed);

/* The 2-D forms: frames of ny rows of nx samples, a 2-D correlator, the noise
 * window in flat row-major indices. */
OV_API detector2d_t* detector2d_create(const ov_cf32* ref, uint64_t ny, uint64_t nx, uint64_t dwell,
                                       uint64_t noise_lo, uint64_t noise_hi, det_noise_mode_t noise_mode,
                                       float threshold, int nthreads);
OV_API void detector2d_destroy(detector2d_t* det);
OV_API void detector2d_reset(detector2d_t* det);
/* 0, or -1 with nothing changed (no reset either) when a row-mode correlator
 * is given a reference with a non-zero sample outside row 0. */
OV_API int detector2d_set_ref(detector2d_t* det, const ov_cf32* ref);
OV_API void detector2d_set_threshold(detector2d_t* det, float threshold);
/* Blob "DET2" v1: as "DET1" with the "CR2D" blob and the last row and column. */
OV_API uint64_t detector2d_state_bytes(const detector2d_t* det);
OV_API void detector2d_get_state(const detector2d_t* det, void* out);
OV_API int detector2d_set_state(detector2d_t* det, const void* blob);
OV_API uint64_t detector2d_push(detector2d_t* det, const ov_cf32* x, uint64_t len, det_result2d_t* results,
                                uint64_t max_results);
OV_API uint64_t detector2d_push_ex(detector2d_t* det, const ov_cf32* x, uint64_t len, det_result2d_t* results,
                                   uint64_t max_results, uint64_t* consumed);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>

namespace ov {
/* Index of the first largest of n magnitudes (equal values: the first wins);
 * a NaN is never taken. n when every value is NaN (or n is 0). */
uint64_t det_peak_index(const float* mags, uint64_t n);
/* The value a full ascending sort of v[0..k) (NaN last) would put at index r,
 * permuting v; NaN when that is a NaN. Linear time, no allocation. */
float det_select(float* v, uint64_t k, uint64_t r);
} // namespace ov

static_assert(sizeof(det_result_t) == 24);
static_assert(offsetof(det_result_t, peak_mag) == 8);
static_assert(offsetof(det_result_t, test_stat) == 16);
static_assert(sizeof(det_result2d_t) == 32);
static_assert(offsetof(det_result2d_t, peak_mag) == 16);
static_assert(offsetof(detector_t, corr) == 0);
static_assert(offsetof(detector_t, ring) == 8);
static_assert(offsetof(detector_t, last_corr) == 16);
static_assert(offsetof(detector_t, mags) == 24);
static_assert(offsetof(detector_t, noise_scratch) == 32);
static_assert(offsetof(detector_t, n) == 40);
static_assert(offsetof(detector_t, ring_cap) == 48);
static_assert(offsetof(detector_t, noise_lo) == 56);
static_assert(offsetof(detector_t, noise_hi) == 64);
static_assert(offsetof(detector_t, noise_mode) == 72);
static_assert(offsetof(detector_t, threshold) == 76);
static_assert(offsetof(detector_t, last_lag) == 80);
static_assert(offsetof(detector_t, last_peak) == 88);
static_assert(offsetof(detector_t, last_noise) == 92);
static_assert(offsetof(detector_t, last_stat) == 96);
static_assert(offsetof(detector_t, valid) == 100);
static_assert(sizeof(detector_t) == 104);
static_assert(sizeof(det_noise_mode_t) == 4);
static_assert(offsetof(detector2d_t, last_corr) == 16);
static_assert(offsetof(detector2d_t, ny) == 40);
static_assert(offsetof(detector2d_t, nx) == 48);
static_assert(offsetof(detector2d_t, n) == 56);
static_assert(offsetof(detector2d_t, ring_cap) == 64);
static_assert(offsetof(detector2d_t, noise_lo) == 72);
static_assert(offsetof(detector2d_t, noise_hi) == 80);
static_assert(offsetof(detector2d_t, noise_mode) == 88);
static_assert(offsetof(detector2d_t, threshold) == 92);
static_assert(offsetof(detector2d_t, last_row) == 96);
static_assert(offsetof(detector2d_t, last_col) == 104);
static_assert(offsetof(detector2d_t, last_peak) == 112);
static_assert(offsetof(detector2d_t, last_noise) == 116);
static_assert(offsetof(detector2d_t, last_stat) == 120);
static_assert(offsetof(detector2d_t, valid) == 124);
static_assert(sizeof(detector2d_t) == 128);
#endif

#endif
