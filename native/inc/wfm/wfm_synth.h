/* Synthesis engine: turns a waveform type and its parameters into an endless
 * stream of cf32 samples (tone, noise, PN-BPSK, QPSK, chirp, bit patterns,
 * symbol lists, DSSS bursts and continuous DSSS), with pulse shaping, a
 * carrier and additive noise.
 *
 * The field order of `wfm_synth_t` is fixed: the Python binding steps an
 * engine one sample at a time through `wfm_synth_step`, and any mixture of
 * single steps and block renders yields the same stream. */
#ifndef WFM_SYNTH_H
#define WFM_SYNTH_H

#include "awgn/awgn_core.h"
#include "fir/fir_core.h"
#include "lo/lo_core.h"
#include "ov/ov_api.h"
#include "pn/pn_core.h"
#include "resamp/resamp_core.h"

OV_EXTERN_C_BEGIN

typedef enum wfm_synth_type_t {
    WFM_SYNTH_TONE = 0,
    WFM_SYNTH_NOISE = 1,
    WFM_SYNTH_PN = 2,
    WFM_SYNTH_BPSK = 3,
    WFM_SYNTH_QPSK = 4,
    WFM_SYNTH_CHIRP = 5,
    WFM_SYNTH_BITS = 6,
    WFM_SYNTH_SYMBOLS = 7,
    WFM_SYNTH_DSSS = 8
} wfm_synth_type_t;

typedef enum wfm_snr_mode_t {
    WFM_SNR_AUTO = 0,
    WFM_SNR_FS = 1,
    WFM_SNR_EBNO = 2,
    WFM_SNR_ESNO = 3
} wfm_snr_mode_t;

/* Bits per symbol of the bits and DSSS paths; 3 is eight phases. */
typedef enum wfm_bitmod_t {
    WFM_BITMOD_NONE = 0,
    WFM_BITMOD_BPSK = 1,
    WFM_BITMOD_QPSK = 2
} wfm_bitmod_t;

typedef enum wfm_dsss_data_t {
    WFM_DSSS_DATA_NONE = 0,
    WFM_DSSS_DATA_BITS = 1,
    WFM_DSSS_DATA_PRBS = 2
} wfm_dsss_data_t;

/* At or above this SNR (dB) an engine adds no noise. */
#define WFM_SYNTH_SNR_CLEAN 100.0

typedef struct wfm_synth_t {
    uint32_t wtype;
    uint32_t nsps;
    uint32_t sym_pos;
    float cur_re, cur_im;
    double norm_freq;
    double norm_freq_end;
    double slope;
    double chirp_phase;
    uint64_t chirp_count;
    uint64_t chirp_span;
    uint8_t* bits;
    uint64_t bits_len;
    uint64_t bits_pos;
    uint32_t modulation;
    ov_cf32* symbols;
    uint64_t nsymbols;
    uint64_t sym_index;
    double cps;
    uint8_t* code;
    uint64_t code_len;
    uint32_t data_type;
    uint64_t chip_count;
    uint64_t data_index;
    uint8_t data_bit;
    fir_t* fir;
    resamp_t* resamp;
    uint8_t interp_primed;
    lo_t* lo;
    awgn_t* awgn;
    pn_t* pn;
} wfm_synth_t;

/* type: wfm_synth_type_t; snr_mode: wfm_snr_mode_t; sps <= 0 means 1;
 * pn_length 1..64 with pn_poly 0 taking the maximal-length mask; fs, freq and
 * f_end in Hz (fs 0 gives frequency 0); snr_db >= 100 adds no noise; lfsr:
 * wfm_lfsr. NULL on a refused argument or when memory runs out. */
OV_API wfm_synth_t* wfm_synth_create(uint32_t type, int32_t snr_mode, uint32_t seed, int32_t sps,
                                     uint32_t pn_length, uint64_t pn_poly, double fs, double freq,
                                     double snr_db, double f_end, int32_t lfsr);
OV_API void wfm_synth_destroy(wfm_synth_t* e);

/* Configuration: 0 on success or when the engine's type does not take this
 * configuration (nothing changes); -1 for a refused argument or exhausted
 * memory, with the engine unchanged. */
OV_API int wfm_synth_set_rrc(wfm_synth_t* e, const float* taps, size_t n);
OV_API int wfm_synth_set_bits(wfm_synth_t* e, const uint8_t* pattern, size_t n, uint32_t modulation);
OV_API int wfm_synth_set_symbols(wfm_synth_t* e, const ov_cf32* syms, size_t n);
OV_API int wfm_synth_set_dsss(wfm_synth_t* e, const uint8_t* acq, size_t acq_len, uint64_t acq_reps,
                              const uint8_t* code, size_t code_len, const uint8_t* sync, size_t sync_len,
                              const uint8_t* payload, size_t payload_len, int32_t crc);
OV_API int wfm_synth_set_dsss_cont(wfm_synth_t* e, const uint8_t* code, size_t code_len, uint32_t data_type,
                                   const uint8_t* data, size_t data_len, double cps);
/* Chirp only, only while the span is unset, only for n > 0. */
OV_API void wfm_synth_set_chirp_span(wfm_synth_t* e, uint64_t n);

OV_API void wfm_synth_reset(wfm_synth_t* e);
OV_API void wfm_synth_reseed_noise(wfm_synth_t* e, uint32_t seed);

/* The blob holds running state only: a chirp's sweep length is
 * configuration, so set it (wfm_synth_set_chirp_span) before restoring a
 * chirp engine that was saved mid-sweep. */
OV_API uint64_t wfm_synth_state_bytes(const wfm_synth_t* e);
OV_API void wfm_synth_get_state(const wfm_synth_t* e, void* out);
OV_API int wfm_synth_set_state(wfm_synth_t* e, const void* blob);

/* Writes exactly n samples. */
OV_API void wfm_synth_steps(wfm_synth_t* e, ov_cf32* out, size_t n);
/* One sample: the unit that wfm_synth_steps repeats. */
OV_API ov_cf32 wfm_synth_step(wfm_synth_t* e);
/* n samples of the engine's noise alone (zeros without a noise generator). */
OV_API void wfm_synth_noise_steps(wfm_synth_t* e, ov_cf32* out, size_t n);

OV_API uint32_t wfm_synth_get_wtype(const wfm_synth_t* e);
OV_API void wfm_synth_set_wtype(wfm_synth_t* e, uint32_t wtype);
OV_API uint32_t wfm_synth_get_nsps(const wfm_synth_t* e);
OV_API void wfm_synth_set_nsps(wfm_synth_t* e, uint32_t nsps);
OV_API uint32_t wfm_synth_get_sym_pos(const wfm_synth_t* e);
OV_API void wfm_synth_set_sym_pos(wfm_synth_t* e, uint32_t sym_pos);
OV_API float wfm_synth_get_cur_re(const wfm_synth_t* e);
OV_API void wfm_synth_set_cur_re(wfm_synth_t* e, float v);
OV_API float wfm_synth_get_cur_im(const wfm_synth_t* e);
OV_API void wfm_synth_set_cur_im(wfm_synth_t* e, float v);

OV_EXTERN_C_END

#endif
