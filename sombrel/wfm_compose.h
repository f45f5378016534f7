/* Segment composer: turns a scene (segments of simultaneous sources) into one
 * finite or endless stream of cf32 samples, handed out in caller-sized
 * blocks. Each segment plays `repeats` instances; an instance is a leading
 * gap of `delay` samples, a signal part of `count` samples in which every
 * source's engine is rendered and mixed at its own gain, and a trailing gap
 * of `off` samples. Gaps carry the segment's noise floor unless switched off.
 * Ranged fields are drawn afresh per instance (wfm_draw.h); a repeating or
 * continuous scene loops back to its first segment, and the seeds may advance
 * per loop. */
#ifndef WFM_COMPOSE_H
#define WFM_COMPOSE_H

#include "ov/ov_api.h"
#include "wfm_resolve.h"

OV_EXTERN_C_BEGIN

struct wfm_synth_t;

typedef struct wfm_compose wfm_compose;

/* One (segment, instance) span of a scene: where its leading gap starts (in
 * samples from the scene's start) and its drawn delay, count and off. */
typedef struct wfm_span_t {
    uint64_t segment;
    uint64_t instance;
    uint64_t start;
    uint64_t delay;
    uint64_t count;
    uint64_t off;
} wfm_span_t;

/* Seed-advance modes: per loop nothing changes, only the noise, or every
 * engine seed. */
#define WFM_SEED_ADVANCE_NONE 0
#define WFM_SEED_ADVANCE_NOISE 1
#define WFM_SEED_ADVANCE_ALL 2

/* Copies the segments and starts the first instance. NULL for no segments, a
 * source whose framing or sizes are refused, a failed noise-floor rewrite, a
 * repeating or continuous scene that can produce no sample, or no memory.
 * repeat: any non-zero value loops the scene; so does continuous. */
OV_API wfm_compose* wfm_compose_create(const wfm_segment_t* segs, uint64_t n, int32_t repeat,
                                       int32_t continuous);

/* How a refusal names what it refuses: the JSON scene's keys, with the
 * segment (and, in a sum, the source) counted from 1, or the command line's
 * options for its one source. */
#define WFM_NAMES_JSON 0
#define WFM_NAMES_CLI 1

/* As wfm_compose_create, and a scene is refused as well when any source of
 * any segment cannot be built into its engine (each one is checked and built
 * once before the first sample, not only when its instance comes), or when a
 * level or SNR would take a sample beyond the float range. When refused and
 * why is not NULL, why receives one line (cap bytes, NUL included) saying
 * what is wrong, named as `names` says. */
OV_API wfm_compose* wfm_compose_create_checked(const wfm_segment_t* segs, uint64_t n, int32_t repeat,
                                               int32_t continuous, int32_t names, char* why,
                                               size_t cap);

/* Writes up to n samples; fewer only when a finite scene has ended (0 from
 * then on). */
OV_API uint64_t wfm_compose_execute(wfm_compose* c, ov_cf32* out, uint64_t n);

/* The composer's segments (after the shared-noise rewrite and the derived
 * DSSS counts; a sum whose floor is drawn per instance is kept as given);
 * each out may be NULL. */
OV_API const wfm_segment_t* wfm_compose_segments(const wfm_compose* c, uint64_t* n,
                                                 int32_t* repeat, int32_t* continuous);

/* The sources as they play, for labelling a recording: the composer's
 * segments, except that every source of a sum that takes the shared floor
 * carries the SNR it was asked for (and plays, in its own mode, against the
 * floor) instead of the 100 of the rewrite, and a sum whose floor is drawn
 * per instance gets the noise source it plays. The copies hold no bit,
 * symbol or code arrays (their counts are 0). Release with
 * wfm_segments_free; NULL for no composer or no memory. */
OV_API wfm_segment_t* wfm_compose_played_segments(const wfm_compose* c, uint64_t* n);

/* Stores mode 0, 1 or 2; other values and a NULL composer are ignored. */
OV_API void wfm_compose_set_seed_advance(wfm_compose* c, int32_t mode);
/* The number of samples a finite scene plays in all (every instance's
 * delay, count and off as drawn), into *total: 0, or -1 when the scene loops,
 * the number does not fit 64 bits or finding it would take more than about
 * a million draws (ranged fields over very many instances). */
OV_API int wfm_compose_total_samples(const wfm_compose* c, uint64_t* total);
/* The composer's seed-advance mode (WFM_SEED_ADVANCE_NONE for no composer). */
OV_API int32_t wfm_compose_seed_advance(const wfm_compose* c);

/* 1 when some segment of the composer's scene can play a sample (a non-zero
 * count, off or delay, or a range that can draw one), else 0. */
OV_API int wfm_compose_may_play(const wfm_compose* c);

/* Instances so far whose engines could not be built (played as silent gaps);
 * after wfm_compose_create_checked only exhausted memory leaves one. */
OV_API uint64_t wfm_compose_failed_instances(const wfm_compose* c);

OV_API void wfm_compose_destroy(wfm_compose* c);

/* One source's engine for an instance: count is the drawn signal length,
 * loop/instance pick the seeds, fs in Hz, freq/snr/f_end the drawn values.
 * NULL when it cannot be built. */
OV_API struct wfm_synth_t* wfm_compose_build_synth(const wfm_source_t* src, uint64_t count,
                                                   uint32_t loop, int32_t seed_advance,
                                                   uint64_t instance, double fs, double freq,
                                                   double snr, double f_end);

/* Spans of the scene's first pass (loop 0); up to cap of them go to out (may
 * be NULL). Returns the total number of spans whatever the capacity. */
OV_API uint64_t wfm_compose_spans(const wfm_segment_t* segs, uint64_t n, wfm_span_t* out,
                                  uint64_t cap);

OV_EXTERN_C_END

#endif
