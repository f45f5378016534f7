/* Rate converter: changes the sample rate of a cf32 stream by any ratio
 * `rate` (output rate / input rate) with a planned cascade of at most three
 * stages: half-band 2:1 decimators, one CIC decimator (optionally followed by
 * its 7-tap droop compensator) and a polyphase resampler for the ratio left.
 *
 * A plain converter ends with the last stage of its plan. A matched converter
 * always ends with a polyphase matched filter (root raised cosine or
 * integrate-and-dump) whose output instants a timing loop steers per input
 * sample through the control value, optionally preceded by an AGC; the CIC's
 * droop compensation is then folded into that bank.
 *
 * Plans, for a decimation D = 1 / rate: 2 or 4 take half-band stages; 8 or
 * more a CIC of R, the largest power of two up to D (at most 2048; a D within
 * 1e-6 below a power of two counts as that power), then a resampler for the
 * rest, R / D, when there is one (a matched converter always ends in one);
 * any other rate one resampler. The CIC's output rate thus never falls below
 * the output rate: a CIC that decimated further would fold the band between
 * the two Nyquist edges into what it hands on, and no later stage can undo
 * that (D = 12 through a CIC of 16 folds 48-64 kHz of a 128 kHz output).
 *
 * A CIC stage starts at rest (at creation, reset and set_rate), as the other
 * stages do: a zero input gives zero out from the first sample, where a bare
 * CIC's first outputs carry its start-up transient.
 *
 * Block runs never allocate: two scratch buffers of fixed size are made at
 * creation, and longer blocks pass through them piece by piece (every stage
 * is split-invariant, so the bits do not depend on the piece size). The
 * layout of `RateConverter` is shared with the loops that drive it. */
#ifndef RATECONVERTER_CORE_H
#define RATECONVERTER_CORE_H

#include "ov/ov_api.h"
#include "agc/agc_core.h"
#include "cic/cic_core.h"
#include "fir/fir_core.h"
#include "hbdecim/hbdecim_core.h"
#include "ov_tlm/ov_tlm_core.h"
#include "resamp/resamp_core.h"

OV_EXTERN_C_BEGIN

typedef enum rc_stage_kind_t {
    RC_STAGE_HALFBAND = 0, /* hbdecim_t built on OV_HB_FIR */
    RC_STAGE_CIC = 1,      /* rc_cic_stage_t */
    RC_STAGE_RESAMPLER = 2 /* resamp_t */
} rc_stage_kind_t;

typedef enum rc_pulse_t {
    RC_PULSE_IANDD = 0, /* integrate-and-dump */
    RC_PULSE_RRC = 1,   /* root raised cosine */
    RC_PULSE_NONE = 2   /* plain converter */
} rc_pulse_t;

/* A CIC stage: the decimator and, in a compensated plain converter, its
 * 7-tap real compensator. With the range gain on (RateConverter_enable_cic_gain)
 * every input is scaled by 2^-shift on its way into the CIC and every output
 * by 2^shift on its way out: exact in float, so the level downstream is the
 * input's. */
typedef struct rc_cic_stage_t {
    cic_t* cic;
    fir_t* fir; /* or NULL */
    int R;
    int has_fir;
    int ranged;    /* the range gain is on */
    int shift;     /* RC_CIC_MIN_SHIFT .. RC_CIC_MAX_SHIFT */
    float code;    /* 2^(17 - shift): a component times this is its (finer) code less the offset */
    float up;      /* 2^shift */
    float peak;    /* largest |component| of the window's inputs so far (NaN left out) */
    uint32_t outs; /* outputs of the window so far, 0 .. win - 1 */
    uint32_t win;  /* the window's length: RC_CIC_WINDOW, or RC_CIC_SHORT after a rise */
    uint32_t first; /* 1 in the first short window after a wild rise (30 dB or more, not from the least shift) */
    uint32_t tail;  /* 1 in a later short window of a wild rise's */
    float exact;   /* 2^-(17 + 4 log2 R): the exact output's scale */
} rc_cic_stage_t;

/* The range gain's shifts (2^(17 - shift) and 2^shift are normal floats at
 * both ends), its window in CIC outputs, and the short window after a rise. */
#define RC_CIC_MAX_SHIFT 126
#define RC_CIC_MIN_SHIFT (-108)
#define RC_CIC_WINDOW 256
#define RC_CIC_SHORT 4

/* Gain-update period written into every AGC the converter creates. */
#define AGC_DECIM_DEFAULT 8

typedef struct RateConverter {
    double rate;             /* overall output / input rate */
    int cic_comp;            /* a CIC stage gets its compensation */
    int nstages;             /* 0 .. 3; 0 after a failed rebuild */
    rc_stage_kind_t kind[3];
    void* stage[3];          /* hbdecim_t*, rc_cic_stage_t* or resamp_t* */
    ov_cf32* scratch_a;      /* ping-pong buffers of block runs */
    ov_cf32* scratch_b;
    uint64_t scratch_cap;    /* their capacity in samples */
    rc_pulse_t pulse;        /* RC_PULSE_NONE for a plain converter */
    double beta;             /* RRC roll-off (matched) */
    uint64_t span;           /* RRC half-span in symbols (matched) */
    double sps;              /* output samples per symbol (matched) */
    uint64_t num_phases;     /* arms of the matched bank */
    int narrow_pulse;        /* integrate-and-dump with sps < 4 */
    agc_t* agc;              /* owned, or NULL */
    double bank_sps;         /* samples per symbol at the terminal stage's input */
    double bank_energy;      /* energy of arm 0 of the matched prototype */
    double agc_ref_db;       /* AGC reference level matching the bank */
    double agc_bn;           /* AGC settings last accepted by RateConverter_enable_agc */
    double agc_alpha;
    ov_tlm* tlm;             /* borrowed context for the AGC's probes, or NULL */
    char tlm_prefix[32];
    int tlm_decim;
    int cic_gain;            /* bit 0: a CIC stage carries the range gain (RateConverter_enable_cic_gain);
                                bit 1: the plan of RateConverter_create_analysis */
} RateConverter;

/* Plain converter. NULL for a rate that is not finite and > 0, a rate whose
 * output bound or terminal step cannot be represented, or exhausted memory. */
OV_API RateConverter* RateConverter_create(int cic_comp, double rate);
/* Plain converter for a spectrum display, where the plan above would show
 * what lies outside the output band and bend the band's edge: wherever that
 * plan starts with a CIC (D = 1 / rate of 8 or more), the CIC stops at 4 to 8
 * times the output rate, then a half-band, then a second half-band when D is
 * a power of two (8 to 8192; at D = 8 half-bands take the CIC's place), else
 * the resampler (from D = 8 to 16 two half-bands and the resampler). Every
 * band that folds onto the output's inner 0.78 is then 60 dB down or more,
 * and the CIC's droop there 0.55 dB at most (the compensator FIR follows it
 * with cic_comp). The CIC carries the range gain (RateConverter_enable_cic_gain).
 * Other rates plan as RateConverter_create. NULL as there. */
OV_API RateConverter* RateConverter_create_analysis(int cic_comp, double rate);
/* Matched converter ending in a bank of num_phases arms (a power of two,
 * 2 .. 65536) of the pulse at sps output samples per symbol. NULL unless
 * 0 <= beta <= 1, span != 0, sps > 0 (finite), pulse is RC_PULSE_IANDD or
 * RC_PULSE_RRC, and the bank has at most 65536 prototype taps per arm; NULL
 * also when a stage cannot be built. An integrate-and-dump tap weighs its
 * input by the part of that sample inside the symbol window (1 or 0 on the
 * sample grid), so the arms between grid points delay by fractions of a
 * sample as the RRC arms do. */
OV_API RateConverter* RateConverter_create_matched(int cic_comp, int pulse, uint64_t span,
                                                  uint64_t num_phases, double rate, double beta, double sps);
/* Destroys the stages, buffers and AGC; NULL is allowed. */
OV_API void RateConverter_destroy(RateConverter* rc);
/* Every stage and the AGC back to their initial state; settings and
 * telemetry kept. */
OV_API void RateConverter_reset(RateConverter* rc);
/* Replans for a new rate; a refused rate (as at creation) is ignored. The
 * stages' state is lost; an AGC is recreated for the new bank. */
OV_API void RateConverter_set_rate(RateConverter* rc, double rate);

/* Block run: writes at most cap outputs and returns their count. A matched
 * converter runs with control 0. */
OV_API uint64_t RateConverter_execute(RateConverter* rc, const ov_cf32* in, uint64_t n, ov_cf32* out,
                                      uint64_t cap);
/* Block run feeding the terminal resampler one sample at a time with the
 * control value ctrl (a deviation of its output rate); once cap outputs are
 * written the terminal takes no more inputs. A plan that does not end in a
 * resampler runs as RateConverter_execute. */
OV_API uint64_t RateConverter_execute_ctrl(RateConverter* rc, const ov_cf32* in, uint64_t n, ov_cf32* out,
                                           uint64_t cap, double ctrl);
/* One input sample with control; returns the outputs written (at most cap). */
OV_API uint64_t RateConverter_execute_ctrl_push(RateConverter* rc, ov_cf32* out, uint64_t cap, ov_cf32 x,
                                                double ctrl);
/* As the push; *tap_valid (when given) says whether x reached the terminal
 * stage, and *tap is then the sample it took (after the AGC). */
OV_API uint64_t RateConverter_execute_ctrl_push_tap(RateConverter* rc, ov_cf32* out, uint64_t cap, ov_cf32* tap,
                                                    int* tap_valid, ov_cf32 x, double ctrl);
/* Output bound of a block of up to 65536 inputs: 65538 for rate <= 1, else
 * floor(rate * 65536) + 2. */
OV_API uint64_t RateConverter_execute_max_out(const RateConverter* rc);
/* floor(rate * 65536) + 2 for rate > 1, else 0. */
OV_API uint64_t RateConverter_execute_ctrl_max_out(const RateConverter* rc);
/* 3 for rate <= 1, else floor(rate) + 2. */
OV_API uint64_t RateConverter_execute_ctrl_push_max_out(const RateConverter* rc);
/* One-shot plain conversion; 0 when the converter cannot be made. */
OV_API uint64_t RateConverter_convert(int cic_comp, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap,
                                      double rate);

OV_API double RateConverter_get_rate(const RateConverter* rc);
OV_API int RateConverter_num_stages(const RateConverter* rc);
OV_API int RateConverter_get_narrow_pulse(const RateConverter* rc);
OV_API double RateConverter_get_bank_sps(const RateConverter* rc);
/* Product of the stages' DC gains; 1.0 with no stages. */
OV_API double RateConverter_gain(const RateConverter* rc);
/* 1 when a CIC stage has clipped since its creation or reset. With the range
 * gain on, only inputs no shift brings into range clip: an infinite component,
 * or one of magnitude 2^127 or more. */
OV_API int RateConverter_get_clipped(const RateConverter* rc);
/* Writes stage i's label into buf (size bytes) and returns 1; 0 for an index
 * outside 0 .. nstages - 1. */
OV_API int RateConverter_stage_label(const RateConverter* rc, int i, char* buf, size_t size);
/* Stage i's label in a thread-local buffer valid until the thread's next
 * call, or NULL. */
OV_API const char* RateConverter_stages_value(const RateConverter* rc, int i);
/* 2 when the last stage is a resampler, else 0. */
OV_API int RateConverter_num_bank_shape(const RateConverter* rc);
/* The last stage's resampler: phases for i = 0, taps otherwise; 0 when the
 * plan does not end in a resampler. */
OV_API uint64_t RateConverter_bank_shape_value(const RateConverter* rc, int i);

/* "RCVT" version 2: the header, then each stage's blob in stage order (a CIC
 * stage's "CIC_" then its compensator's "FIR_"), then the AGC's "AGC ". */
OV_API uint64_t RateConverter_state_bytes(const RateConverter* rc);
OV_API void RateConverter_get_state(const RateConverter* rc, void* buf);
/* 0, or -4 with the converter unchanged: the whole blob, every child's part
 * included, is checked before anything is restored. */
OV_API int RateConverter_set_state(RateConverter* rc, const void* blob);

/* Puts a power-of-two range gain around the CIC stage, for converters whose
 * input level is unknown (the receivers'): the stage codes x 2^-shift, in
 * steps of 2^-17 over [-2, 2) rounded to nearest, and puts out 2^shift times
 * the CIC's exact mean rounded once to float (not its 16-bit output code), so
 * every level from about 2^-110 to 2^127 is coded as finely, relative to
 * itself, and nothing any shift brings into range clips. The shift follows
 * the input:
 * - it starts at RC_CIC_MIN_SHIFT, as on silence;
 * - a finite component that would leave the range at the present shift
 *   raises it on the spot, until that component sits at 2^-4 or less, and
 *   drops what the CIC holds of the inputs before it; a short window of
 *   RC_CIC_SHORT outputs then starts whose peak leaves that sample out, so one
 *   wild sample costs a few outputs; after a rise of 30 dB or more from above
 *   the least shift a second short window follows, and more while each
 *   lowers the shift (a filter ahead hands on the sample's response over
 *   several inputs);
 * - at the end of every window (RC_CIC_WINDOW outputs, after a short one) it
 *   falls to the least shift that puts the window's peak at 0.5 or less, if
 *   that is lower (exact zeros: the least shift), and what the CIC holds is
 *   multiplied by 2^(fall) exactly, so the outputs go on at the same level.
 * Infinite components clip (the flag is set) without moving the shift and
 * keep their window from lowering it; NaN codes as zero. Any split of the
 * input into blocks gives the same bits. Kept across set_rate and reset (which
 * restart the gain as at creation); not in the RCVT blob: a converter's owner
 * saves it with RateConverter_cic_gain_state. Turning it on restarts the CIC
 * (at rest); a second call changes nothing. 0, or -4 for a null converter. */
OV_API int RateConverter_enable_cic_gain(RateConverter* rc);
/* The range gain's state in 27 bits: bits 0-6 the shift's magnitude, 7-14 the
 * window's outputs so far, 15-21 the magnitude of the least shift that puts
 * the window's peak so far at 0.5 or less (which decides as the peak itself
 * does), 22 and 23 set when those two shifts are negative, 24 set in a short
 * window, 25 in the first after a rise of 30 dB or more, 26 in a later one
 * of such a rise's. 0 with no CIC stage or the gain off. */
OV_API uint32_t RateConverter_cic_gain_state(const RateConverter* rc);
/* Checks a value from RateConverter_cic_gain_state: 1 when this converter
 * would take it (0 always is; any other needs the gain on a CIC stage, both
 * shifts within RC_CIC_MIN_SHIFT .. RC_CIC_MAX_SHIFT with no negative zero,
 * the outputs below the window's length, bits 25 and 26 not both set and
 * only with bit 24, bits 27-31 clear), else 0. */
OV_API int RateConverter_cic_gain_state_ok(const RateConverter* rc, uint32_t v);
/* Restores a value RateConverter_cic_gain_state_ok accepts; others are
 * ignored. */
OV_API void RateConverter_set_cic_gain_state(RateConverter* rc, uint32_t v);

/* Creates (or replaces) the AGC ahead of the terminal stage of a matched
 * converter: loop bandwidth bn per symbol (> 0), detector alpha in (0, 1].
 * 0, or -4 with nothing changed. */
OV_API int RateConverter_enable_agc(RateConverter* rc, double bn, double alpha);
OV_API double RateConverter_agc_ref_db(const RateConverter* rc);
/* The AGC's applied gain in dB; 0.0 without an AGC. */
OV_API double RateConverter_agc_gain_db(const RateConverter* rc);
/* Attaches (tlm non-NULL; prefix NULL means "agc") or detaches the AGC's
 * probes "<prefix>.gain_db" and "<prefix>.level_db", and keeps the binding
 * for an AGC created later. A refused registration returns -4 and keeps the
 * previous binding. */
OV_API int RateConverter_set_telemetry(RateConverter* rc, ov_tlm* tlm, const char* prefix, int decim);

OV_EXTERN_C_END

#ifdef __cplusplus
static_assert(offsetof(RateConverter, rate) == 0 && offsetof(RateConverter, cic_comp) == 8 &&
                  offsetof(RateConverter, nstages) == 12 && offsetof(RateConverter, kind) == 16 &&
                  offsetof(RateConverter, stage) == 32 && offsetof(RateConverter, scratch_a) == 56 &&
                  offsetof(RateConverter, scratch_cap) == 72 && offsetof(RateConverter, pulse) == 80 &&
                  offsetof(RateConverter, beta) == 88 && offsetof(RateConverter, span) == 96 &&
                  offsetof(RateConverter, sps) == 104 && offsetof(RateConverter, num_phases) == 112 &&
                  offsetof(RateConverter, narrow_pulse) == 120 && offsetof(RateConverter, agc) == 128 &&
                  offsetof(RateConverter, bank_sps) == 136 && offsetof(RateConverter, agc_alpha) == 168 &&
                  offsetof(RateConverter, tlm) == 176 && offsetof(RateConverter, tlm_prefix) == 184 &&
                  offsetof(RateConverter, tlm_decim) == 216 && offsetof(RateConverter, cic_gain) == 220 &&
                  sizeof(RateConverter) == 224,
              "RateConverter layout is shared with the loops");
#endif

#endif
