/* Source-to-engine bridge: turns one scene source record into a configured
 * synthesis engine. It validates the source's framing, creates the engine
 * with the source's SNR rule, builds and attaches the framed (and optionally
 * CCSDS-coded) bit stream of a bits source, attaches DSSS bursts or
 * continuous DSSS, and installs root-raised-cosine pulse shaping. The
 * composer calls the pieces one by one; wfm_source_to_synth does the whole
 * sequence. */
#ifndef WFM_SYNTH_BRIDGE_H
#define WFM_SYNTH_BRIDGE_H

#include "ov/ov_api.h"
#include "wfm_resolve.h"

OV_EXTERN_C_BEGIN

struct wfm_synth_t;

/* Most RRC taps a source may ask for: 2 x sps x span + 1 with sps x span at
 * most 2^19. */
#define WFM_RRC_MAX_SPS_SPAN 524288
/* Most chips (times samples per chip) of a DSSS burst. */
#define WFM_DSSS_MAX_BURST_SAMPLES 2147483648ull

/* 1 when the source asks for framing, else 0 (also for NULL). */
OV_API int wfm_source_has_frame(const wfm_source_t* src);

/* NULL when the source's framing is acceptable, else a fixed message text. */
OV_API const char* wfm_source_frame_error(const wfm_source_t* src);

/* NULL when the sizes the source implies can be built, else a fixed message
 * text: RRC pulse shaping needs sps >= 1 and span >= 1 and at most
 * 2 x WFM_RRC_MAX_SPS_SPAN + 1 taps (types that take pulse shaping only);
 * a DSSS burst's chip count times max(sps, 1) must not overflow and stays
 * below WFM_DSSS_MAX_BURST_SAMPLES. */
OV_API const char* wfm_source_size_error(const wfm_source_t* src);

/* RRC tap count 2 x sps x span + 1 of a source with pulse rrc, computed in
 * 64 bits; 0 when sps or span is below 1 or the count exceeds the bound. */
OV_API uint64_t wfm_source_rrc_taps(const wfm_source_t* src);

/* Hands a bits source's payload to the engine, framed and coded when asked
 * for. 0 done or nothing to do, -1 failure. */
OV_API int wfm_source_attach_frame(struct wfm_synth_t* e, const wfm_source_t* src);

/* Sets up a dsss source's burst or continuous spreading; fs in Hz. 0 done or
 * nothing to do, -1 refused. */
OV_API int wfm_source_attach_dsss(struct wfm_synth_t* e, const wfm_source_t* src, double fs);

/* A configured engine for the source at sample rate fs (Hz), or NULL. */
OV_API struct wfm_synth_t* wfm_source_to_synth(const wfm_source_t* src, double fs);

OV_EXTERN_C_END

#endif
