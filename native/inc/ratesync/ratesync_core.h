/* Rate-converter timing loop: symbol-timing recovery that needs no separate
 * interpolator.
 *
 * A matched rate converter whose terminal polyphase stage is the matched filter
 * runs at m_out outputs per symbol; the arm its accumulator selects is the
 * fractional timing delay, and the loop steers that stage through its control
 * port. Every m_out-th terminal output is an on-time strobe and the output
 * m_out/2 earlier the transition gate; a Gardner or DTTL detector drives a PI
 * loop filter whose output is the control for the next input sample.
 *
 * ratesync_loop_t is the loop proper, a standard-layout struct the receivers
 * embed; they apply ratesync_loop_strobe to each output of their own terminal
 * stage. ratesync_t is the stand-alone synchroniser that owns its converter. */
#ifndef OV_RATESYNC_CORE_H
#define OV_RATESYNC_CORE_H

#include "lockdet/lockdet_core.h"
#include "loop_filter/loop_filter_core.h"
#include "ov/ov_api.h"
#include "ov_tlm/ov_tlm_core.h"
#include "ratecvt/RateConverter_core.h"
#include "resamp/resamp_core.h"

OV_EXTERN_C_BEGIN

typedef struct ratesync_loop_t {
    loop_filter_t lf;          /* timing PI filter, one update per symbol */
    double sps;                /* nominal input samples per symbol */
    uint64_t m_out;            /* terminal outputs per symbol (even, 2 to 8) */
    double rate_t;             /* terminal stage's nominal rate; scales the control */
    uint64_t num_taps;         /* taps per arm of the terminal stage */
    resamp_t* terminal;        /* borrowed terminal stage, or NULL */
    double bn;                 /* noise bandwidth, normalised to the symbol rate */
    double zeta;               /* damping */
    int ted;                   /* 0 Gardner, 1 DTTL */
    double ted_norm;           /* 1 / S-curve slope, 1.0 when unknown */
    double ctrl;               /* control for the next input */
    double timing_error;       /* last normalised error */
    double rate;               /* tracked samples per symbol */
    int primed;                /* 0 until the first full-ring strobe has seeded prev */
    uint64_t prime_countdown;  /* terminal outputs still to discard */
    uint64_t strobe_count;     /* counted terminal outputs */
    ov_cf32 ring[5];           /* ring[k]: the output k outputs back */
    uint64_t ring_fill;        /* valid entries, saturating at m_out/2 + 1 */
    ov_cf32 prev;              /* previous on-time strobe */
    double lock_sum;           /* lock signal summed over the current block */
    uint64_t lock_count;       /* looks in the current block */
    uint64_t avgs;             /* looks per lock decision */
    double lock_stat;          /* last block-averaged lock signal */
    lockdet_t ld;              /* lock detector */
    ov_tlm* tlm;               /* borrowed telemetry context, NULL when detached */
    int probe_ids[6];          /* e, ctrl, rate, lock, locked, mu */
    float strobe_power;        /* average |y|^2 of the on-time strobes, kept by the receivers
                                  (ov::ratesync::strobe with kHold); 0 after reset */
    float strobe_spread;       /* average spread of the strobes' envelope, 1/3 on noise alone, kept
                                  by the receivers; 0 after reset */
    uint32_t wild;             /* the receivers': symbols a wild sample's response still reaches
                                  (kept in their blob); 0 after reset */
} ratesync_loop_t;

typedef struct ratesync_t {
    RateConverter* rc;    /* owned matched converter */
    ratesync_loop_t loop;
    int pulse;            /* rc_pulse_t: 0 integrate-and-dump, 1 root raised cosine */
    double beta;
    uint64_t span;
    uint64_t num_phases;
} ratesync_t;

/* Settings (m_out is taken even in [2, 8]: an odd value rounds down, others
 * clamp), ted_norm 1, no cascade, lf (bn, zeta, 1), avgs 133, detector (0.311,
 * 0.311, 1, 8), telemetry detached, then ratesync_loop_reset. */
OV_API void ratesync_loop_init(ratesync_loop_t* l, uint64_t m_out, int ted, double sps, double bn, double zeta);
/* Terminal geometry without a stage: prime countdown num_taps + 1. */
OV_API void ratesync_loop_set_cascade(ratesync_loop_t* l, uint64_t num_taps, double rate_t);
/* Binds the converter's last stage when it is a polyphase resampler (else no
 * terminal, rate_t 0) and, for a matched pulse, normalises the error by the
 * detector's S-curve slope. */
OV_API void ratesync_loop_bind_cascade(ratesync_loop_t* l, const RateConverter* rc);
/* Unprimed, control 0, rate sps, ring and lock block empty, lock dropped. */
OV_API void ratesync_loop_reset(ratesync_loop_t* l);
/* New bandwidth and damping (integrator kept) when bn >= 0 and zeta > 0, both
 * finite; anything else is ignored. */
OV_API void ratesync_loop_configure(ratesync_loop_t* l, double bn, double zeta);
/* avgs (0 becomes 1) and detector (n_up, n_down, up, down); the block in
 * flight is cleared, lock_stat zeroed and the lock dropped. */
OV_API void ratesync_loop_configure_lock_raw(ratesync_loop_t* l, uint64_t avgs, uint32_t n_up, uint32_t n_down,
                                             double up, double down);
/* NULL tlm detaches (0). Otherwise registers "<prefix>.e", ".ctrl", ".rate",
 * ".lock", ".locked", ".mu" (prefix "sync" when NULL; names cut to 31
 * characters) at decimation decim >= 1; -4 keeps the previous binding. */
OV_API int ratesync_loop_set_telemetry(ratesync_loop_t* l, ov_tlm* tlm, const char* prefix, int decim);
OV_API void ratesync_loop_tlm_flush(ratesync_loop_t* l);
/* 216: the "RSLP" blob (run state and the nested "LPFL"; no settings). */
OV_API uint64_t ratesync_loop_state_bytes(const ratesync_loop_t* l);
OV_API void ratesync_loop_get_state(const ratesync_loop_t* l, void* out);
/* -4 with nothing changed unless the header, the nested "LPFL" (whose bn, zeta
 * and t must be the loop's own), prime_countdown <= num_taps + 1 and
 * ring_fill <= m_out/2 + 1 all check. */
OV_API int ratesync_loop_set_state(ratesync_loop_t* l, const void* blob);
/* The strobe procedure on one terminal output y: 1 when y is a symbol (written
 * to *sym), else 0. */
OV_API int ratesync_loop_strobe(ratesync_loop_t* l, ov_cf32 y, ov_cf32* sym);

/* Estimated bytes of the matched bank a converter would build for these
 * settings, computed before anything is allocated. */
OV_API double ratesync_bank_bytes_estimate(int pulse, uint64_t span, uint64_t m, uint64_t num_phases, double sps);

/* Timing synchroniser for pulse (0 integrate-and-dump, 1 RRC of roll-off beta
 * and half-span span symbols) at sps >= m input samples per symbol, m terminal
 * outputs per symbol (even, 2..8), a num_phases-arm bank (a power of two
 * 2..65536), ted (0 Gardner, 1 DTTL), loop (bn >= 0, zeta > 0). NULL for a
 * refused or non-finite parameter, a bank estimated above 256 MiB, or exhausted
 * memory. */
OV_API ratesync_t* ratesync_create(int pulse, uint64_t span, uint64_t m, uint64_t num_phases, int ted, double sps,
                                   double beta, double bn, double zeta);
OV_API void ratesync_destroy(ratesync_t* rs);
OV_API void ratesync_reset(ratesync_t* rs);
/* Consumes all n inputs and writes at most cap symbols (at most one per input,
 * the last that input produced); returns the count written. n or cap 0: returns
 * 0 at once, consuming nothing. */
OV_API size_t ratesync_steps(ratesync_t* rs, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap);
OV_API size_t ratesync_steps_max_out(const ratesync_t* rs);
OV_API void ratesync_configure(ratesync_t* rs, double bn, double zeta);
OV_API double ratesync_get_bn(const ratesync_t* rs);
OV_API void ratesync_set_bn(ratesync_t* rs, double bn);
OV_API double ratesync_get_timing_error(const ratesync_t* rs);
OV_API double ratesync_get_rate(const ratesync_t* rs);
OV_API double ratesync_get_ctrl(const ratesync_t* rs);
OV_API double ratesync_get_lock_stat(const ratesync_t* rs);
OV_API int ratesync_get_locked(const ratesync_t* rs);
/* The converter's sticky CIC clip flag. */
OV_API int ratesync_get_clipped(const ratesync_t* rs);
OV_API void ratesync_configure_lock_raw(ratesync_t* rs, uint64_t avgs, uint32_t n_up, uint32_t n_down, double up,
                                        double down);
OV_API int ratesync_set_telemetry(ratesync_t* rs, ov_tlm* tlm, const char* prefix, int decim);
/* "RATS": header, the converter's "RCVT" blob, then the "RSLP" blob. */
OV_API uint64_t ratesync_state_bytes(const ratesync_t* rs);
OV_API void ratesync_get_state(const ratesync_t* rs, void* out);
/* -4 on a bad header or loop part, the converter's code when it refuses its
 * part; nothing changes on any refusal. */
OV_API int ratesync_set_state(ratesync_t* rs, const void* blob);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <type_traits>
static_assert(std::is_standard_layout_v<ratesync_loop_t>, "the receivers embed ratesync_loop_t");
static_assert(std::is_standard_layout_v<ratesync_t>, "ratesync_t");
#endif

#endif
