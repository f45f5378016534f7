/* Symbol synchroniser: timing recovery on an oversampled complex baseband
 * stream with its own interpolator.
 *
 * A 32-bit timing NCO wraps once per symbol. When it crosses half a cycle the
 * embedded four-sample history forms the mid-symbol (transition) interpolant,
 * when it wraps the on-time interpolant; a Gardner or DTTL detector drives a PI
 * loop filter that scales the NCO increment. A smoothed rate estimate and an
 * always-on lock detector, sized from the detection statistics, follow the loop.
 * The analytic detector S-curve and its slope are shared with the rate-converter
 * timing loop, which normalises its error by them.
 *
 * The "SYNC" blob is the object image with the telemetry binding zeroed, so the
 * layout below is fixed (the reserved words keep the history at its offset). */
#ifndef OV_SYMSYNC_CORE_H
#define OV_SYMSYNC_CORE_H

#include "farrow/farrow_core.h"
#include "lockdet/lockdet_core.h"
#include "loop_filter/loop_filter_core.h"
#include "ov/ov_api.h"
#include "ov_tlm/ov_tlm_core.h"

OV_EXTERN_C_BEGIN

typedef enum symsync_ted_t {
    SYMSYNC_TED_GARDNER = 0,
    SYMSYNC_TED_DTTL = 1 /* data-transition tracking with sign decisions */
} symsync_ted_t;

/* Variance of one look of the lock signal, used to size the lock decision. */
#define SYMSYNC_LOCK_STAT_VARIANCE 1.343

typedef struct symsync_t {
    uint32_t phase;       /* timing NCO; one wrap per symbol */
    uint32_t inc;         /* current increment */
    uint32_t reserved[4]; /* zero */
    farrow_t interp;      /* history h0 (oldest) .. h3 and the interpolation order */
    loop_filter_t lf;     /* timing PI filter, one update per symbol */
    uint64_t sps;         /* nominal samples per symbol */
    uint32_t nominal_inc; /* floor(2^32 / sps) */
    int ted;              /* symsync_ted_t */
    int primed;           /* 1 once the first on-time sample has been seen */
    ov_cf32 prev;         /* previous on-time sample */
    ov_cf32 mid;          /* latest mid-symbol interpolant */
    double bn, zeta;      /* loop settings */
    double timing_error;  /* last normalised detector output */
    double rate;          /* smoothed samples per symbol */
    double power;         /* EMA of the on-time power */
    double lock_sum;      /* lock signal summed over the current block */
    uint64_t lock_count;  /* looks in the current block */
    uint64_t avgs;        /* looks per lock decision */
    double lock_stat;     /* last block-averaged lock signal */
    lockdet_t ld;         /* lock detector */
    ov_tlm* tlm;          /* borrowed telemetry context, NULL when detached */
    int probe_ids[5];     /* e, freq, rate, lock, locked */
} symsync_t;

/* sps >= 2 samples per symbol (at most 2^32), interpolation order (0 linear,
 * 1 parabolic, 2 cubic), ted (symsync_ted_t), loop (bn, zeta) normalised to the
 * symbol rate. NULL for sps < 2 or above 2^32, or exhausted memory. */
OV_API symsync_t* symsync_create(uint64_t sps, int order, int ted, double bn, double zeta);
/* Zeroes and sets up caller memory (sps 0 becomes 1; an sps whose nominal step
 * does not fit 32 bits gets the largest one: use symsync_create to refuse it). */
OV_API void symsync_init(symsync_t* s, uint64_t sps, int order, int ted, double bn, double zeta);
OV_API void symsync_destroy(symsync_t* s);
/* Nominal timing, empty history, lock dropped; settings and lock sizing kept. */
OV_API void symsync_reset(symsync_t* s);
/* New bandwidth and damping; NCO, rate and integrator kept. */
OV_API void symsync_configure(symsync_t* s, double bn, double zeta);
OV_API double symsync_get_bn(const symsync_t* s);
OV_API void symsync_set_bn(symsync_t* s, double bn);
OV_API double symsync_get_timing_error(const symsync_t* s);
OV_API double symsync_get_rate(const symsync_t* s);
OV_API double symsync_get_lock_stat(const symsync_t* s);
OV_API int symsync_get_locked(const symsync_t* s);
/* Lock sizing for a pulse roll-off and a minimum Es/N0 (dB) at false-alarm and
 * detection probabilities pfa < pd; -4 (nothing changed) unless 0 < pfa < 1,
 * 0 < pd < 1, pd > pfa and the dwell is reachable. */
OV_API int symsync_configure_lock(symsync_t* s, double rolloff, double esno_min_db, double pfa, double pd);
/* avgs looks per decision (0 becomes 1), detector (n_up, n_down, up, down)
 * reconfigured: a held lock and the last statistic survive. */
OV_API void symsync_configure_lock_raw(symsync_t* s, uint64_t avgs, uint32_t n_up, uint32_t n_down, double up,
                                       double down);
/* NULL tlm detaches (0). Otherwise registers "<prefix>.e", ".freq", ".rate",
 * ".lock", ".locked" (prefix "sync" when NULL; names cut to 31 characters) at
 * decimation decim >= 1; -4 keeps the previous binding. */
OV_API int symsync_set_telemetry(symsync_t* s, ov_tlm* tlm, const char* prefix, int decim);
/* Emits error, relative NCO frequency, rate, lock statistic and flag when bound. */
OV_API void symsync_tlm_flush(symsync_t* s);
/* Consumes all n inputs; writes at most cap symbols; returns the count written. */
OV_API size_t symsync_steps(symsync_t* s, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap);
OV_API size_t symsync_steps_max_out(const symsync_t* s);
/* 304: the "SYNC" blob. */
OV_API uint64_t symsync_state_bytes(const symsync_t* s);
OV_API void symsync_get_state(const symsync_t* s, void* out);
/* Restores everything but the telemetry binding; -4 (unchanged) on a header
 * mismatch or a blob with sps < 2, a nominal step other than floor(2^32/sps) or
 * avgs 0. */
OV_API int symsync_set_state(symsync_t* s, const void* blob);
/* Mean detector output at a timing offset tau (symbols) for unit random data
 * through the overall pulse: pulse 0 the integrate-and-dump triangle, otherwise
 * the raised cosine of roll-off beta; Gardner sums over +-(span + 2) symbols. */
OV_API double symsync_s_curve(int ted, int pulse, uint64_t span, double beta, double tau);
/* |S(1e-4) - S(-1e-4)| * 5000. */
OV_API double symsync_ted_slope(int ted, int pulse, uint64_t span, double beta);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
static_assert(std::is_standard_layout_v<symsync_t>, "symsync_t is the SYNC image");
static_assert(offsetof(symsync_t, interp) == 24 && offsetof(symsync_t, lf) == 64 && offsetof(symsync_t, sps) == 112 &&
                  offsetof(symsync_t, nominal_inc) == 120 && offsetof(symsync_t, prev) == 132 &&
                  offsetof(symsync_t, bn) == 152 && offsetof(symsync_t, ld) == 224 &&
                  offsetof(symsync_t, tlm) == 256 && sizeof(symsync_t) == 288,
              "symsync_t layout is the SYNC image");
#endif

#endif
