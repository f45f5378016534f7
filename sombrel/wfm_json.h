/* JSON scene format: a multi-segment run in one text file.
 *
 * The top-level object holds "segments" (an array of at least one segment),
 * "repeat", "continuous", "seed_advance" and optionally "headroom". A segment
 * is either one source whose keys sit in the segment object itself ("type"
 * required) or a "sum" of sources; its own keys give the sample rate, the
 * sample counts (a number or a [lo, hi] range drawn per instance), gaps and
 * repeats. Keys are case-sensitive. Defaults differ from the command line's:
 * seed 1, sps 8, PN length 7 and 0 samples.
 */
#ifndef WFM_JSON_H
#define WFM_JSON_H

#include <stdio.h>

#include "ov/ov_api.h"
#include "wfm_compose.h"
#include "wfm_resolve.h"

OV_EXTERN_C_BEGIN

struct cJSON;

/* A composer for the scene in text, with the scene's repeat, continuous and
 * seed-advance values; NULL for text that does not parse, a missing or empty
 * "segments", a key present with the wrong JSON type, a refused source or
 * segment (including numbers out of range for their field, a non-positive
 * "fs" and a "headroom" below -WFM_DB_LIMIT), or a scene whose composer or
 * any of whose engines cannot be built. */
OV_API wfm_compose* wfm_compose_from_json(const char* text);

/* As wfm_compose_from_json (every source of every segment is checked and
 * built once, wfm_compose_create_checked); when the scene is refused and why
 * is not NULL, why receives one line (cap bytes, NUL included) naming the
 * segment (from 1), the source of a sum (from 1) and the key, and what is
 * wrong with it. */
OV_API wfm_compose* wfm_compose_from_json_why(const char* text, char* why, size_t cap);

/* As wfm_compose_from_json_why; a key that no object of its kind is read for
 * (a misspelt one) is ignored, and when warn is not NULL a line goes there for
 * each: "warning: segment 2: unknown key \"levl\" (ignored)" (the place as
 * the refusals name it, none for the top-level object). */
OV_API wfm_compose* wfm_compose_from_json_warn(const char* text, char* why, size_t cap, FILE* warn);

/* The scene's segments as written (before the composer's shared-noise and
 * DSSS rewriting) and its top-level values, from len bytes of text. 0, with
 * *segs (release with wfm_segments_free) and *n set; or -1 with the reason in
 * why as wfm_compose_from_json_why gives it. repeat, continuous and
 * seed_advance may be NULL; unknown keys are reported to warn as
 * wfm_compose_from_json_warn says (NULL: not reported). */
OV_API int wfm_scene_read(const char* text, size_t len, wfm_segment_t** segs, uint64_t* n,
                          int32_t* repeat, int32_t* continuous, int32_t* seed_advance, char* why,
                          size_t cap, FILE* warn);

/* wfm_compose_from_json of the whole file at path; NULL also when the file
 * cannot be read. */
OV_API wfm_compose* wfm_compose_from_file(const char* path);

/* Reads one source object into *out (defaults for absent keys). 0, or -1 for
 * a missing or unknown "type", a number out of range for its field, or no
 * memory; on -1 *out holds no arrays. */
OV_API int parse_source_obj(const struct cJSON* obj, wfm_source_t* out);

/* The scene as formatted JSON text (release with free()); headroom in dB is
 * written when not 0. NULL when the text cannot be built. */
OV_API char* wfm_spec_to_json(const wfm_segment_t* segs, uint64_t n, int32_t repeat,
                              int32_t continuous, double headroom);

/* wfm_spec_to_json with the scene's seed-advance mode (WFM_SEED_ADVANCE_*),
 * written as "seed_advance" when it is not none: a recorded run replays with
 * the same codes, data and noise per loop. */
OV_API char* wfm_spec_to_json_advance(const wfm_segment_t* segs, uint64_t n, int32_t repeat,
                                      int32_t continuous, int32_t seed_advance, double headroom);

/* The three-segment skeleton printed by `sombrel json-template` (release
 * with free()); NULL when it cannot be built. */
OV_API char* wfm_spec_template_json(void);

/* The top-level "headroom" number (dB) of a scene text; 0 when absent, not a
 * finite number, or when the text does not parse. */
OV_API double wfm_spec_headroom(const char* text);

/* A JSON number item whose text reads back as exactly v (integers up to 2^53
 * in plain form, other values in the shortest of 15 or 17 significant
 * digits that does); non-finite values print as null. NULL for no memory. */
OV_API struct cJSON* wfm_json_number(double v);

OV_EXTERN_C_END

#endif
