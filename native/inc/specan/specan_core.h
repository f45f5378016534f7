/* Spectrum analyser: a display of dB values across a span around a display
 * centre, planned from instrument parameters (input rate, span, resolution
 * bandwidth, averages). A plain down-converter mixes the display centre to
 * 0 Hz and decimates to fs_out = min(1.28 span, fs); an averaging PSD whose
 * segment length n and Kaiser beta realise the RBW turns the newest n * navg
 * decimated samples into one frame. Each execute call yields at most one
 * frame, whatever the block length.
 *
 * What the display shows is what the plain down-converter passes, with no
 * compensation of its own; with D = fs / fs_out:
 * - Plans with D below 8 (half-band filters for 2 and 4, a polyphase
 *   resampler otherwise) are flat within 0.02 dB across the span.
 * - Plans with D of 8 or more decimate first by a bare 4-stage CIC of R, the
 *   largest power of two up to D (at most 2048), then by a resampler for the
 *   rest, flat within 0.01 dB across the span. The display carries the CIC's
 *   droop, [sin(pi R f / fs) / (R sin(pi f / fs))]^4 in amplitude for a tone
 *   at f Hz from the centre: at the span edge -9.07 to -9.20 dB when D is a
 *   power of two (fs 2.048e6, span 200e3, D = 8: -2.17 dB at 50 kHz, -9.07 dB
 *   at 100 kHz), -5.69 dB at D = 10, -3.91 dB at D = 12, easing to about
 *   -2.2 dB as D nears the next power of two.
 * - The CIC never decimates below fs_out (the rate converter's planner keeps
 *   R at or below D), so a tone in the span is never folded: its images stay
 *   more than 60 dB below it. A tone outside the span can alias into it
 *   through the CIC: with fs 2.048e6 and span 200e3, one at +156 kHz lands on
 *   the -100 kHz edge only 24 dB down.
 * - CIC plans quantise the input and clip each component at |x| >= 2, so the
 *   input belongs in that range whatever full_scale or bits say: those only set
 *   the amplitude that reads 0 dB.
 * - The CIC starts (at creation and reset) in the state a zero input leaves,
 *   so the first frame shows only what came in: a zero input reads the floor,
 *   -200 dB plus offset_db, in the first frame as in every later one.
 *
 * Sizes derived from parameters are overflow-checked at creation; the pending
 * buffer grows on demand to the pending count plus one block's converter
 * output. One object is used by one thread at a time. */
#ifndef OV_SPECAN_CORE_H
#define OV_SPECAN_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct specan_t specan_t;

/* window: 0 Hann, 1 Kaiser (beta chosen so the window's equivalent noise
 * bandwidth realises rbw). NULL when navg is 0; fs, span or rbw is not a
 * positive finite number; the segment is two points long (rbw >= fs_out / 2)
 * with a Hann window, or with a Kaiser window asked for more than one bin
 * (rbw > fs_out / 2), neither of which can show a spectrum; the segment
 * length would exceed 2^29 or n * navg or the blob size would overflow; the
 * window is neither; the down-converter or PSD refuses (full_scale, bits); or
 * memory runs out. With two-point segments the display spans the whole
 * spectrum, and its last value (+fs_out / 2) repeats its first. */
OV_API specan_t* specan_create(uint64_t bits, int window, uint64_t navg, double fs, double span, double rbw,
                               double src_center, double center, double offset_db, double full_scale);
OV_API void specan_destroy(specan_t* a);
/* Down-converter and PSD back to their initial state; pending samples dropped. */
OV_API void specan_reset(specan_t* a);

/* Runs the whole block through the down-converter; once n * navg decimated
 * samples are pending, averages the newest complete n * navg (older complete
 * ones are dropped, the remainder stays pending) and writes
 * min(display_size, cap) dB values, lowest frequency first. 0 when no frame
 * was produced (also when the pending buffer cannot grow: the block is then
 * not taken, earlier pending samples are kept). */
OV_API uint64_t specan_execute(specan_t* a, const ov_cf32* x, uint64_t len, float* out, uint64_t cap);
OV_API uint64_t specan_execute_max_out(const specan_t* a);
/* New display centre (Hz): the oscillator's frequency moves with its phase
 * continuing, filters and the average are kept, pending samples are dropped. */
OV_API void specan_retune(specan_t* a, double center);

/* "SPAN" v1: header, the down-converter's and the PSD's complete blobs, the
 * pending count, then n * navg sample slots (the pending samples, then zeros).
 * set_state checks everything before restoring: 0, or -4 with nothing changed. */
OV_API uint64_t specan_state_bytes(const specan_t* a);
OV_API void specan_get_state(const specan_t* a, void* out);
OV_API int specan_set_state(specan_t* a, const void* blob);

/* Plan and configuration. rbw is the realised resolution bandwidth: the
 * window's equivalent noise bandwidth in bins times fs_out / n. */
OV_API double specan_fs_out(const specan_t* a);
OV_API double specan_span(const specan_t* a);
OV_API double specan_rbw(const specan_t* a);
OV_API double specan_center(const specan_t* a);
OV_API double specan_beta(const specan_t* a);
OV_API uint64_t specan_n(const specan_t* a);
OV_API uint64_t specan_nfft(const specan_t* a);
OV_API uint64_t specan_navg(const specan_t* a);
OV_API uint64_t specan_display_size(const specan_t* a);

OV_EXTERN_C_END

#endif
