/* Render plan: a finite JSON scene prepared once so that it can be rendered
 * again and again cheaply with other per-source gains, phases and on/off
 * switches, another noise SNR and another random seed.
 *
 * Preparing renders every signal source of every segment once into a cached
 * cf32 array (the segment's background sources summed into one folded array),
 * in parallel over the processors online. A render then only multiplies and
 * adds those arrays, draws the ranged gaps and generates the noise.
 *
 * A plan saves to a "PLN0" image (host byte order, little endian):
 *   "PLN0", u16 version 1, u8 1, u8 0, u64 kind tag, u64 JSON length L, the
 *   scene's JSON (L bytes, no NUL), u64 array count A, then A times a u64
 *   sample count n followed by n cf32 samples.
 * Restoring reuses the image's arrays where they still fit the scene, and
 * otherwise builds them again from the JSON.
 *
 * Threads: building uses worker threads internally; a plan is read-only
 * while rendering, so one plan may be rendered from several threads at once
 * (each render builds its own noise engines). */
#ifndef WFM_PLAN_H
#define WFM_PLAN_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct wfm_plan wfm_plan;

#define WFM_PLAN_MAGIC "PLN0"
#define WFM_PLAN_VERSION 1u
#define WFM_PLAN_KIND_TAG 0x9FFB6EB434BF01BEull

/* The plan of a scene (NUL-terminated JSON text), or NULL when the scene is
 * refused (repeating or continuous; a segment with 0 samples, no sources, a
 * ranged count or another sample rate than the first; a ranged source field;
 * a background source after another signal source; two noise sources or one
 * that is not the last; a render length beyond 2^64 - 1), when an engine
 * cannot be built, or when memory runs out. */
OV_API wfm_plan* wfm_plan_prepare(const char* json);

/* Renders the scene into out (cf32, room for wfm_plan_len samples). params:
 * NULL or a JSON object with any of "snr" (dB: the noise SNR), "seed" (the
 * draw and noise seed, 0 .. 2^32 - 1), "gains" (dB per array), "phases"
 * (radians per array) and "enable" (true or a non-zero number per array);
 * arrays of another length than wfm_plan_n_sources are ignored. Returns the
 * samples laid out, or 0 for no plan, no output, parameters that are not
 * such an object or are out of range (a non-finite "snr", gain or phase, a
 * gain or noise level whose power is beyond a float), or no memory. */
OV_API uint64_t wfm_plan_render(const wfm_plan* p, const char* params, ov_cf32* out);

/* wfm_plan_render with the seed for draws and noise and the SNR (dB) for the
 * sources that carry their own noise and for every noise floor that follows a
 * reference source, and the plan's own gains. */
OV_API uint64_t wfm_plan_at(const wfm_plan* p, uint32_t seed, ov_cf32* out, double snr_db);

/* Output capacity one render needs (samples); 0 for no plan. */
OV_API uint64_t wfm_plan_len(const wfm_plan* p);
/* Cached arrays (the length of "gains", "phases" and "enable"); 0 for no plan. */
OV_API uint64_t wfm_plan_n_sources(const wfm_plan* p);
/* The seed of the noise source of the first segment that has one; 0 when none has. */
OV_API uint32_t wfm_plan_anchor_seed(const wfm_plan* p);

/* Bytes of the plan's image; 0 for no plan. */
OV_API uint64_t wfm_plan_save_bytes(const wfm_plan* p);
/* Writes the image into buf (wfm_plan_save_bytes of room); bytes written, 0
 * for no plan or buffer. */
OV_API uint64_t wfm_plan_save(const wfm_plan* p, void* buf);
/* Writes the image to a file (mode "wb"): 0, or -1 for a missing argument, no
 * memory, an open failure, a short write or a failing close. */
OV_API int wfm_plan_dump(const wfm_plan* p, const char* path);
/* The plan of an image: NULL for an image that is not a version-1 "PLN0"
 * image holding all of its JSON, or whose scene is refused. The arrays are
 * taken from the image when its kind tag matches and its whole array table
 * lies inside it; each one whose sample count is its segment's is used as it
 * is, the others are rendered again. */
OV_API wfm_plan* wfm_plan_restore(const void* image, uint64_t size);
/* wfm_plan_restore of a whole file (mode "rb"); NULL when it cannot be read. */
OV_API wfm_plan* wfm_plan_load(const char* path);
/* Releases everything; accepts NULL. */
OV_API void wfm_plan_destroy(wfm_plan* p);

OV_EXTERN_C_END

#ifdef __cplusplus
// For tests: building uses at most max_threads threads, the caller included
// (0: one per processor online), and with fail_starts every worker thread
// start fails as if the system had refused it.
void wfm_plan_test_threads(int max_threads, bool fail_starts);
#endif

#endif
