/* Spectrum analyser: a display of dB values across a span around a display
 * centre, planned from instrument parameters (input rate, span, resolution
 * bandwidth, averages). A plain down-converter mixes the display centre to
 * 0 Hz and decimates to fs_out = min(1.28 span, fs); an averaging PSD whose
 * segment length n and Kaiser beta realise the RBW turns a block of n * navg
 * decimated samples into one frame. Each execute call yields at most one
 * frame, whatever the block length: the last complete block of n * navg
 * decimated samples, counted from the first one pending (the newest up to
 * n * navg - 1 stay pending for the next call).
 *
 * What the display shows is what the down-converter passes; with
 * D = fs / fs_out:
 * - Plans with D below 8 (half-band filters for 2 and 4, a polyphase
 *   resampler otherwise) are flat within 0.02 dB across the span.
 * - From D = 8 the converter is RateConverter_create_analysis: three
 *   half-bands at 8, two and a resampler up to 16; from 16 a CIC that stops at
 *   4 to 8 times fs_out, with its compensator, then a half-band, then a second
 *   half-band (D a power of two up to 8192) or the resampler. The display is
 *   flat within 0.02 dB across the span at every D (a bare CIC's droop, -9 dB
 *   at the span's edge, is gone), and whatever lies outside the span reads
 *   60 dB or more below its own level, as at the half-band plans (the worst
 *   band, near 0.61 fs_out from the centre, folds onto the span's edge through
 *   the last half-band).
 * - The CIC codes its input under a power-of-two range gain (see
 *   RateConverter_enable_cic_gain), so quiet input reads as it reads below 8,
 *   a -110 dBFS tone or noise of -90 dBFS in all included, and no line at 0 Hz
 *   comes from it; input at any level needs no scaling (full_scale and bits
 *   set only the amplitude that reads 0 dB). The gain's state rides in the
 *   "SPAN" header's last four bytes.
 * - The first frame after creation, reset or retune holds the down-converter's
 *   start-up: its first decimated samples carry the filters filling (after a
 *   retune, the input mixed at the old centre leaving them), up to about 30 of
 *   them. A tone reads low in it by up to 2.5 dB at n = 64 under a rectangular
 *   window (0.8 dB with Hann), 0.6 dB at n = 256 and 0.15 dB at n = 1024 (the
 *   plans with three half-bands, at D = 8, the most); later frames hold none of
 *   it. Zeros read the floor from the first frame on.
 * - The window is rectangular (beta 0, Kaiser) when fs_out / rbw is a power of
 *   two (n = fs_out / rbw): its sidelobes, -13 dB and falling 6 dB an octave,
 *   spread a strong tone over the span (a -60 dBc tone 5.5 kHz, 11 bins, from a
 *   0 dBFS one at fs_out 256 kHz and rbw 500 reads up to -35 dBc). Just above
 *   a power of two, v = rbw n / fs_out just above 1, beta stays small: the
 *   highest sidelobe is -15 dB at v = 1.01, -19 at 1.05, -22 at 1.1, -27 at
 *   1.2, -33 at 1.3 and -46 at 1.5; an rbw of 1.3 to 1.9 times fs_out / n keeps
 *   them below -33 dB.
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
 * samples are pending, averages the last complete block of n * navg counted
 * from the first pending sample (older complete blocks are dropped, the
 * remainder, up to n * navg - 1 of the newest, stays pending) and writes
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
