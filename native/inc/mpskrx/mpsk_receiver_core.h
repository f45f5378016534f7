/* M-PSK receivers (M = 2, 4, 8): a matched down-converter cascade whose
 * terminal polyphase stage is both the matched filter and the fractional timing
 * interpolator, a rate-converter timing loop steering that stage, and an M-th
 * power carrier loop on the on-time strobes steering the cascade's oscillator.
 *
 * mpsk_rx_loops_t is the loop bundle shared by the complex-input receiver (on
 * a ddc_t) and the real-input receiver (on a ddcr_t, behind a 2:1 half-band).
 * The timing loop is its first member so it can be handed to the timing-loop
 * operations directly.
 *
 * The carrier lock flag is never set on a false lock a multiple of 1/M cycle
 * per symbol off the carrier, where the M-th power reads as locked: the carrier
 * turns there between the mid-symbol sample and the strobe, and an average of
 * their product (kept in the "MRXL" blob's spare high halves) makes every look
 * of the detector a miss while it turns past the halfway point.
 *
 * With an AGC, the timing loop holds while the on-time symbols' power
 * averages far above the design level (ov::ratesync::PowerHold; the average
 * rides in the timing loop's blob), and the AGC ahead of the matched filter
 * holds through exact zeros (ov::ratecvt::agc_in), bounds its gain and falls
 * fast from an overload (ov::ratecvt::agc_guard), so a loud start, a step or
 * a burst after silence is acquired at any level. A signal outside the
 * matched filter's band that holds the AGC leaves the timing loop its gain
 * (ov::ratesync::rescale). On noise alone the loops' integrators rest
 * (ov::ratesync::quiet; the envelope spread it reads rides in the timing
 * loop's blob), so a burst after any length of noise meets them as a fresh
 * receiver does. A sample far above the AGC's average marks the symbols its
 * response reaches through the matched filter, and no loop takes them. */
#ifndef OV_MPSK_RECEIVER_CORE_H
#define OV_MPSK_RECEIVER_CORE_H

#include "ddc/ddc_core.h"
#include "lockdet/lockdet_core.h"
#include "loop_filter/loop_filter_core.h"
#include "ov/ov_api.h"
#include "ov_tlm/ov_tlm_core.h"
#include "ratesync/ratesync_core.h"

OV_EXTERN_C_BEGIN

typedef struct mpsk_rx_loops_t {
    ratesync_loop_t sync;  /* symbol-timing loop (Gardner) */
    loop_filter_t car_lf;  /* carrier PI filter, one update per symbol */
    double freq_ctrl;      /* LO correction for the next input, cycles per LO-rate sample */
    double freq_scale;     /* 1 / (2 pi sps_lo): radians per symbol to cycles per LO-rate sample */
    double last_error;     /* last carrier discriminator output */
    double lock;           /* exponential average of cos(M theta) */
    lockdet_t car_ld;      /* carrier lock detector (8, 32, thresh, 0.8 thresh) */
    int m;                 /* 2, 4 or 8 */
    double sps;            /* input samples per symbol */
    double sps_lo;         /* samples per symbol at the LO's rate */
    uint64_t m_out;        /* terminal outputs per symbol */
    double bn_carrier;
    double bn_agc_ratio;
    double zeta;
    uint64_t n_sym;        /* symbols since reset */
    int64_t lock_time;     /* symbol index of the first carrier lock, -1 before */
    int differential;      /* 1: the bits operations demap phase differences */
    int have_prev;
    uint32_t prev_k;
    float rot[2];          /* output rotation (cos, sin) */
    float turn[2];         /* average of strobe conj(mid-symbol sample): its angle is the carrier's turn in half a symbol */
    float agc_band;        /* the AGC's band in symbol rates (the bank's samples per symbol), against which the
                              timing error is scaled up (ov::ratesync::rescale) */
    uint32_t wild_span;    /* symbols a sample at the AGC reaches through the matched filter, with margin
                              (sync.wild counts them down) */
    uint32_t event_left;   /* wild samples the AGC's detector may still leave out in the running event */
    ov_tlm* tlm;           /* borrowed, NULL when detached */
    int probe_ids[7];      /* lock, car.e, car.freq, car.nco, car.locked, sym.i, sym.q */
} mpsk_rx_loops_t;

typedef struct mpsk_receiver_t {
    void* cascade;         /* owned ddc_t (complex input) or ddcr_t (real input) */
    mpsk_rx_loops_t loops;
    int is_real;
    double centre;         /* tuned carrier, cycles per input sample */
} mpsk_receiver_t;

/* NULL for a refused parameter (m not 2/4/8, pulse not 0/1, m_out not even in
 * [2, 8] after derivation, rrc_beta outside [0, 1], sps below m_out (real
 * input: not above 2 m_out), rrc_span < 1, bn < 0, zeta <= 0, num_phases not a
 * power of two >= 2, bn_agc_ratio outside (0, 1), anything non-finite, agc with
 * a zero loop bandwidth, a bank estimated above 256 MiB), exhausted memory or
 * a cascade that cannot be built. Zeros derive m_out, num_phases (64), zeta
 * (1/sqrt 2), lock_thresh (0.4999) and bn_agc_ratio (0.05). */
OV_API mpsk_receiver_t* mpsk_receiver_create(int m, uint64_t m_out, int pulse, int rrc_span, int differential,
                                             uint64_t num_phases, double sps, double rrc_beta, double bn_carrier,
                                             double zeta, double bn_timing, double lock_thresh,
                                             double init_norm_freq, double bn_agc_ratio, int agc);
OV_API mpsk_receiver_t* mpsk_receiver_create_real(int m, uint64_t m_out, int pulse, int rrc_span, int differential,
                                                  uint64_t num_phases, double sps, double rrc_beta,
                                                  double bn_carrier, double zeta, double bn_timing,
                                                  double lock_thresh, double init_norm_freq, double bn_agc_ratio,
                                                  int agc);
/* BPSK from physical rates: NULL unless both rates are > 0 and
 * |carrier_freq_hz| < sample_rate_hz / 2. */
OV_API mpsk_receiver_t* mpsk_receiver_create_bpsk(int pulse, int rrc_span, int differential, int agc,
                                                  double sample_rate_hz, double symbol_rate_hz,
                                                  double carrier_freq_hz, double rrc_beta, double bn_carrier,
                                                  double bn_timing);
OV_API void mpsk_receiver_destroy(mpsk_receiver_t* r);
OV_API void mpsk_receiver_reset(mpsk_receiver_t* r);

/* Each consumes all n inputs and writes at most cap outputs: one symbol per
 * input that produced one (its last), or log2(m) bits per such symbol (the
 * last symbol's bits may be cut at the end of the room). A receiver of the
 * other input kind writes nothing. */
OV_API size_t mpsk_receiver_steps(mpsk_receiver_t* r, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap);
OV_API size_t mpsk_receiver_steps_real(mpsk_receiver_t* r, const float* x, size_t n, ov_cf32* out, size_t cap);
OV_API size_t mpsk_receiver_bits(mpsk_receiver_t* r, const ov_cf32* x, size_t n, uint8_t* out, size_t cap);
OV_API size_t mpsk_receiver_bits_real(mpsk_receiver_t* r, const float* x, size_t n, uint8_t* out, size_t cap);
OV_API size_t mpsk_receiver_steps_max_out(const mpsk_receiver_t* r);
OV_API size_t mpsk_receiver_steps_real_max_out(const mpsk_receiver_t* r);
OV_API size_t mpsk_receiver_bits_max_out(const mpsk_receiver_t* r);
OV_API size_t mpsk_receiver_bits_real_max_out(const mpsk_receiver_t* r);

/* NULL tlm detaches. Otherwise registers "<p>.lock", "<p>.car.e", ".car.freq",
 * ".car.nco", ".car.locked", ".sym.i", ".sym.q", the timing loop's six under
 * "<p>.sync" and, with an AGC, "<p>.agc.gain_db" and "<p>.agc.level_db" (p "rx"
 * when NULL, names cut to 31 characters). -4 when two of those names coincide
 * (nothing registers) or a registration fails; the previous binding is kept. */
OV_API int mpsk_receiver_set_telemetry(mpsk_receiver_t* r, ov_tlm* tlm, const char* prefix, int decim);

OV_API double mpsk_receiver_get_norm_freq(const mpsk_receiver_t* r);
OV_API double mpsk_receiver_get_nco_freq(const mpsk_receiver_t* r);
/* Re-centres the oscillator on f and clears the carrier integrator. */
OV_API void mpsk_receiver_set_norm_freq(mpsk_receiver_t* r, double f);
OV_API double mpsk_receiver_get_lock(const mpsk_receiver_t* r);
OV_API int mpsk_receiver_get_locked(const mpsk_receiver_t* r);
OV_API int64_t mpsk_receiver_get_lock_time(const mpsk_receiver_t* r);
OV_API double mpsk_receiver_get_last_error(const mpsk_receiver_t* r);
OV_API double mpsk_receiver_get_timing_rate(const mpsk_receiver_t* r);
OV_API int mpsk_receiver_get_m(const mpsk_receiver_t* r);
OV_API double mpsk_receiver_get_sps(const mpsk_receiver_t* r);
OV_API uint64_t mpsk_receiver_get_m_out(const mpsk_receiver_t* r);
OV_API double mpsk_receiver_get_zeta(const mpsk_receiver_t* r);
OV_API double mpsk_receiver_get_bn_agc_ratio(const mpsk_receiver_t* r);
OV_API double mpsk_receiver_get_lock_thresh(const mpsk_receiver_t* r);
OV_API double mpsk_receiver_get_lock_drop_thresh(const mpsk_receiver_t* r);
OV_API double mpsk_receiver_get_sync_lock_thresh(const mpsk_receiver_t* r);
OV_API double mpsk_receiver_get_sync_lock_drop_thresh(const mpsk_receiver_t* r);
OV_API uint64_t mpsk_receiver_get_num_phases(const mpsk_receiver_t* r);
OV_API int mpsk_receiver_get_clipped(const mpsk_receiver_t* r);
OV_API double mpsk_receiver_get_agc_gain_db(const mpsk_receiver_t* r);

/* "MPSK" v6 (complex) or "MPSR" v2 (real): header, the cascade's blob, then
 * the 360-byte "MRXL" blob, whose have_prev and prev_k words carry the turn
 * average's two floats in their high halves (zeros in older blobs: an empty
 * average). set_state checks every part (the nested loop filters against the
 * receiver's own bandwidths, the turn average finite) before anything changes:
 * 0, -4, or the cascade's refusal, always with nothing changed. */
OV_API uint64_t mpsk_receiver_state_bytes(const mpsk_receiver_t* r);
OV_API void mpsk_receiver_get_state(const mpsk_receiver_t* r, void* out);
OV_API int mpsk_receiver_set_state(mpsk_receiver_t* r, const void* blob);

/* ---- the loop bundle ---- */
OV_API void mpsk_rx_loops_init(mpsk_rx_loops_t* l, int m, uint64_t m_out, int ted, int differential, double sps,
                               double sps_lo, double bn_carrier, double zeta, double bn_timing, double bn_agc_ratio,
                               double lock_thresh);
OV_API void mpsk_rx_config_carrier(mpsk_rx_loops_t* l);
OV_API void mpsk_rx_loops_reset(mpsk_rx_loops_t* l);
/* The carrier integrator in cycles per LO-rate sample. */
OV_API double mpsk_rx_freq_est(const mpsk_rx_loops_t* l);
OV_API void mpsk_rx_set_freq_est(mpsk_rx_loops_t* l, double f);
/* Demaps one symbol into log2(m) bytes 0/1, least significant bit first
 * (Gray coded; phase differences in differential mode); returns log2(m). */
OV_API int mpsk_rx_symbol_to_bits(mpsk_rx_loops_t* l, uint8_t* out, ov_cf32 sym);
/* The bundle's seven probes and the timing loop's six under "<p>.sync"; -4 on
 * a name collision or a refused registration, previous binding kept. */
OV_API int mpsk_rx_set_telemetry(mpsk_rx_loops_t* l, ov_tlm* tlm, const char* prefix, int decim);
OV_API void mpsk_rx_tlm_flush(mpsk_rx_loops_t* l, ov_cf32 sym);
/* 360: the "MRXL" blob (run state, the nested "RSLP" and the carrier "LPFL"). */
OV_API uint64_t mpsk_rx_loops_state_bytes(const mpsk_rx_loops_t* l);
OV_API void mpsk_rx_loops_get_state(const mpsk_rx_loops_t* l, void* out);
/* -4 with nothing changed unless the header, the nested "RSLP" and both
 * nested "LPFL" parts (settings equal to the bundle's own) all check. */
OV_API int mpsk_rx_loops_set_state(mpsk_rx_loops_t* l, const void* blob);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <type_traits>
static_assert(std::is_standard_layout_v<mpsk_rx_loops_t>, "mpsk_rx_loops_t");
static_assert(offsetof(mpsk_rx_loops_t, sync) == 0, "the timing loop leads the bundle");
#endif

#endif
