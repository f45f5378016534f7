/* Digital down-converters: a local oscillator mix followed by a planned rate
 * converter. ddc_t takes complex cf32 input (LO, then converter); ddcr_t takes
 * real float32 input (the real-to-complex half-band, which moves +fs/4 to zero
 * frequency and halves the rate, then the LO at half the input rate, then a
 * converter at twice the requested rate). Plain forms serve the spectrum
 * analyser; matched forms end in the converter's matched bank and are stepped
 * one input at a time by the M-PSK receivers with a frequency correction for
 * the LO and a timing control for the terminal stage.
 *
 * The LO multiplies by e^{+j theta}: norm_freq = -fc brings a carrier at +fc to
 * zero frequency. The receivers read `rc` inside these objects, so the leading
 * fields are fixed. Block runs mix through a work buffer made at creation and
 * pass long blocks on piece by piece: they never allocate. */
#ifndef OV_DDC_CORE_H
#define OV_DDC_CORE_H

#include "hbdecim/hbdecim_core.h"
#include "lo/lo_core.h"
#include "ov/ov_api.h"
#include "ov_tlm/ov_tlm_core.h"
#include "ratecvt/RateConverter_core.h"

OV_EXTERN_C_BEGIN

typedef struct ddc_t {
    lo_t* lo;          /* owned */
    RateConverter* rc; /* owned */
    int narrow_pulse;  /* integrate-and-dump with sps < 4 (matched only) */
    ov_cf32* work;     /* mixing buffer of DDC_WORK samples, owned */
} ddc_t;

typedef struct ddcr_t {
    hbdecim_r2c_t* hb; /* owned, on s_hb_fir */
    lo_t* lo;          /* owned, at half the input rate */
    RateConverter* rc; /* owned, at 2 rate */
    double rate;       /* overall output/input rate, 0 < rate < 0.5 */
    int narrow_pulse;
    ov_cf32* work;     /* half-band output and mixing buffer, owned */
} ddcr_t;

/* Samples a block run mixes at a time. */
#define DDC_WORK 4096

/* Plain (no CIC compensation); NULL for a rate that is not > 0 or a part that cannot be made. */
OV_API ddc_t* ddc_create(double norm_freq, double rate);
/* Plain, on RateConverter_create_analysis(0, rate): for a spectrum display. */
OV_API ddc_t* ddc_create_analysis(double norm_freq, double rate);
/* Matched, CIC compensation folded into the bank; NULL also for RC_PULSE_NONE. */
OV_API ddc_t* ddc_create_matched(int pulse, uint64_t span, uint64_t num_phases, double norm_freq, double rate,
                                 double beta, double sps);
/* NULL unless 0 < rate < 0.5. */
OV_API ddcr_t* ddcr_create(double norm_freq, double rate);
OV_API ddcr_t* ddcr_create_matched(int pulse, uint64_t span, uint64_t num_phases, double norm_freq, double rate,
                                   double beta, double sps);
OV_API void ddc_destroy(ddc_t* d);
OV_API void ddcr_destroy(ddcr_t* d);
/* Every part back to its initial state (LO phase 0). */
OV_API void ddc_reset(ddc_t* d);
OV_API void ddcr_reset(ddcr_t* d);

OV_API double ddc_get_norm_freq(const ddc_t* d);
OV_API void ddc_set_norm_freq(ddc_t* d, double norm_freq);
OV_API double ddcr_get_norm_freq(const ddcr_t* d);
OV_API void ddcr_set_norm_freq(ddcr_t* d, double norm_freq);
OV_API double ddc_get_rate(const ddc_t* d);
OV_API double ddcr_get_rate(const ddcr_t* d);
OV_API double ddc_get_bank_sps(const ddc_t* d);
OV_API double ddcr_get_bank_sps(const ddcr_t* d);
OV_API int ddc_get_clipped(const ddc_t* d);
OV_API int ddcr_get_clipped(const ddcr_t* d);
OV_API int ddc_set_telemetry(ddc_t* d, ov_tlm* tlm, const char* prefix, int decim);
OV_API int ddcr_set_telemetry(ddcr_t* d, ov_tlm* tlm, const char* prefix, int decim);
OV_API int ddc_get_narrow_pulse(const ddc_t* d);
OV_API int ddcr_get_narrow_pulse(const ddcr_t* d);

/* Block runs: at most cap outputs, their count returned. */
OV_API uint64_t ddc_execute(ddc_t* d, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap);
/* The LO steps by its increment plus that of lo_ctrl (cycles per sample) for every
 * sample; the converter runs with the timing control ctrl. */
OV_API uint64_t ddc_execute_ctrl(ddc_t* d, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap, double ctrl,
                                 double lo_ctrl);
OV_API uint64_t ddcr_execute(ddcr_t* d, const float* in, uint64_t n, ov_cf32* out, uint64_t cap);
OV_API uint64_t ddcr_execute_ctrl(ddcr_t* d, const float* in, uint64_t n, ov_cf32* out, uint64_t cap, double ctrl,
                                  double lo_ctrl);

/* One input sample: mix (reported in *mix when given), then the converter's
 * controlled push; *tap receives the sample the terminal stage took. */
OV_API uint64_t ddc_execute_ctrl_push_tap2(ddc_t* d, ov_cf32* out, uint64_t cap, ov_cf32* mix, int* mix_valid,
                                           ov_cf32* tap, ov_cf32 x, double ctrl, double lo_ctrl, int* tap_valid);
OV_API uint64_t ddc_execute_ctrl_push_tap(ddc_t* d, ov_cf32* out, uint64_t cap, ov_cf32* mix, int* mix_valid,
                                          ov_cf32 x, double ctrl, double lo_ctrl);
OV_API uint64_t ddc_execute_ctrl_push(ddc_t* d, ov_cf32* out, uint64_t cap, ov_cf32 x, double ctrl, double lo_ctrl);
/* Real input: every other sample yields nothing from the half-band (the LO does
 * not advance then, and mix_valid and tap_valid read 0). */
OV_API uint64_t ddcr_execute_ctrl_push_tap2(ddcr_t* d, ov_cf32* out, uint64_t cap, ov_cf32* mix, int* mix_valid,
                                            ov_cf32* tap, float x, double ctrl, double lo_ctrl, int* tap_valid);
OV_API uint64_t ddcr_execute_ctrl_push_tap(ddcr_t* d, ov_cf32* out, uint64_t cap, ov_cf32* mix, int* mix_valid,
                                           float x, double ctrl, double lo_ctrl);
OV_API uint64_t ddcr_execute_ctrl_push(ddcr_t* d, ov_cf32* out, uint64_t cap, float x, double ctrl,
                                       double lo_ctrl);

/* Output bounds: floor(n rate) + 2 for a rate above 1, else n (the complex
 * forms); 0 for the real forms (never more than the input); the push bound 3
 * for a rate <= 1, else floor(rate) + 2. */
OV_API uint64_t ddc_execute_max_out(const ddc_t* d, uint64_t n);
OV_API uint64_t ddc_execute_ctrl_max_out(const ddc_t* d, uint64_t n);
OV_API uint64_t ddcr_execute_max_out(const ddcr_t* d);
OV_API uint64_t ddcr_execute_ctrl_max_out(const ddcr_t* d);
OV_API uint64_t ddc_execute_ctrl_push_max_out(const ddc_t* d);
OV_API uint64_t ddcr_execute_ctrl_push_max_out(const ddcr_t* d);

/* "DDC_": the rate, the LO's blob, the converter's blob. "DDCR": the rate, the
 * half-band's, the LO's and the converter's blobs. set_state checks the rate and
 * every nested blob before anything is restored: 0, or -4 with nothing changed. */
OV_API uint64_t ddc_state_bytes(const ddc_t* d);
OV_API void ddc_get_state(const ddc_t* d, void* out);
OV_API int ddc_set_state(ddc_t* d, const void* blob);
OV_API uint64_t ddcr_state_bytes(const ddcr_t* d);
OV_API void ddcr_get_state(const ddcr_t* d, void* out);
OV_API int ddcr_set_state(ddcr_t* d, const void* blob);

/* Restores state_in when given (a refusal returns 0 without running), executes,
 * then saves into state_out when given; returns the output count. */
OV_API uint64_t ddc_run(ddc_t* d, const void* state_in, void* state_out, const ov_cf32* in, uint64_t n,
                        ov_cf32* out, uint64_t cap);
OV_API uint64_t ddcr_run(ddcr_t* d, const void* state_in, void* state_out, const float* in, uint64_t n,
                         ov_cf32* out, uint64_t cap);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(offsetof(ddc_t, lo) == 0 && offsetof(ddc_t, rc) == 8 && offsetof(ddc_t, narrow_pulse) == 16,
              "ddc_t layout");
static_assert(offsetof(ddcr_t, hb) == 0 && offsetof(ddcr_t, lo) == 8 && offsetof(ddcr_t, rc) == 16 &&
                  offsetof(ddcr_t, rate) == 24 && offsetof(ddcr_t, narrow_pulse) == 32,
              "ddcr_t layout");
#endif

#endif
