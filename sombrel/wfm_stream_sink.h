/* Generator stream sink: the generator's output for a "nats://HOST:PORT/NAME"
 * destination. Every rendered block goes out as one signal on the publish
 * pattern (subject "iq.NAME.TYPE"), after the sample writer's own gain, peak,
 * clipping count and conversion, so that the clipping report reads the same
 * figures as for a file, and NaN and infinities give the same bytes. The
 * components travel in host byte order (little endian); the generator's
 * --endian applies to files only. */
#ifndef WFM_STREAM_SINK_H
#define WFM_STREAM_SINK_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct wfm_stream_sink wfm_stream_sink;

/* 1: the stream component is part of this build. */
OV_API int32_t wfm_stream_sink_available(void);

/* A sink publishing to url in generator sample type sample_type (cf32, cf64,
 * ci32, ci16, ci8). NULL for another type, no memory, or when the publisher
 * cannot be created (a malformed URL or NAME, no server). */
OV_API wfm_stream_sink* wfm_stream_sink_open(const char* url, int32_t sample_type);
/* The same; when it gives NULL, `why` (capacity `cap`, NUL-terminated; may be
 * null) says why in one line ("stream name refused: '*' at character 4",
 * "connection refused: ...", "timed out connecting to the server"), never
 * quoting the URL, so no password shows. Empty when no reason is known. */
OV_API wfm_stream_sink* wfm_stream_sink_open_why(const char* url, int32_t sample_type, char* why, size_t cap);

/* Converts and publishes n samples (fs and fc in Hz go into the header). 0,
 * the transport's status of a failed publish (the sink counts it), or -1 for
 * no sink, n > 0 without samples, or no memory for the conversion. An empty
 * block publishes nothing and returns 0. At gain 1.0 a cf32 block goes out as
 * the caller's own bytes. */
OV_API int wfm_stream_sink_send(wfm_stream_sink* s, const ov_cf32* samples, uint64_t n, double fs,
                                double fc);

/* Hands every frame to the server, waiting a bounded time (2 s). When the
 * server has not taken them by then, the frames the client took while it had
 * no connection (since it last reconnected: a reconnect sends what the client
 * kept) are lost with it and are added to wfm_stream_sink_failed, so that
 * count then holds every frame that did not reach the server as far as the
 * client can know (a frame in flight when a connection broke cannot be
 * known). 0, or -2 when a send failed, frames were lost on the way (a server
 * that came back with a smaller maximum payload refused what the client kept
 * through the outage) or frames were still unsent when the wait ended. Only
 * the first call waits; later ones repeat its status. 0 for no sink. */
OV_API int wfm_stream_sink_finish(wfm_stream_sink* s);
/* wfm_stream_sink_finish (unless done), then releases the sink; its status. */
OV_API int wfm_stream_sink_close(wfm_stream_sink* s);

/* Linear gain applied before everything else, stored in single precision. */
OV_API void wfm_stream_sink_set_gain(wfm_stream_sink* s, double gain);
/* Switches counting of clipped integer components on or off. */
OV_API void wfm_stream_sink_track_clipping(wfm_stream_sink* s, int32_t on);
/* Largest |I| or |Q| after gain so far; 0 for no sink. */
OV_API double wfm_stream_sink_peak(const wfm_stream_sink* s);
/* Clipped components / components converted to an integer type; 0 for no
 * sink or none converted. */
OV_API double wfm_stream_sink_clip_fraction(const wfm_stream_sink* s);
/* Frames that did not reach the server so far: sends that failed, frames the
 * publisher found lost after their send returned 0 (refused by the server
 * after a reconnect, or sent on the connection that refusal closed), and
 * after wfm_stream_sink_finish the frames lost at the end too; 0 for no sink.
 * Reaching the server is all it says: a core-NATS subscriber that is itself
 * disconnected (or slow) misses frames that count as delivered here. */
OV_API uint64_t wfm_stream_sink_failed(const wfm_stream_sink* s);

OV_EXTERN_C_END

#endif
