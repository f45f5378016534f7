/* Running complex mean over up to 64 samples. The non-data-aided carrier loop
 * embeds boxcar_t by value (initialised with boxcar_init), so its layout is fixed. */
#ifndef OV_BOXCAR_CORE_H
#define OV_BOXCAR_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

#define BOXCAR_MAX_N 64

typedef struct boxcar_t {
    uint64_t n;                 /* window length, 1..64 */
    uint64_t idx;               /* next ring slot, below n */
    double inv_n;               /* 1/n */
    double gain;                /* output gain */
    float scale;                /* inv_n * gain in single precision */
    ov_cf32 sum;                /* running sum, single precision, never recomputed */
    ov_cf32 ring[BOXCAR_MAX_N]; /* the last n inputs */
} boxcar_t;

/* NULL unless 1 <= n <= 64, or when memory runs out. */
OV_API boxcar_t* boxcar_create(uint64_t n, double gain);
/* In place: n 0 becomes 1, above 64 becomes 64; stores the settings, then resets. */
OV_API void boxcar_init(boxcar_t* b, uint64_t n, double gain);
/* idx 0, sum 0, ring zeroed; settings kept. */
OV_API void boxcar_reset(boxcar_t* b);
OV_API void boxcar_destroy(boxcar_t* b);
/* n outputs for n inputs; out may equal in. */
OV_API void boxcar_steps(boxcar_t* b, const ov_cf32* in, ov_cf32* out, size_t n);
/* 576: the "BOXC" blob, the object image. */
OV_API uint64_t boxcar_state_bytes(const boxcar_t* b);
OV_API void boxcar_get_state(const boxcar_t* b, void* out);
/* -4 (unchanged) on a header mismatch or an image that is not a valid boxcar. */
OV_API int boxcar_set_state(boxcar_t* b, const void* blob);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(boxcar_t) == 560, "boxcar_t is 560 bytes");
static_assert(offsetof(boxcar_t, scale) == 32 && offsetof(boxcar_t, sum) == 36 && offsetof(boxcar_t, ring) == 44,
              "boxcar_t layout");

namespace ov {
// Reads a 560-byte boxcar image (as held in memory) into *out when it describes a
// boxcar that boxcar_init could have made: 1 <= n <= 64 and idx < n; inv_n and
// scale are recomputed from n and the gain. Shared by every blob that carries the
// image, so none can make the ring index run past the 64 slots.
bool boxcar_image_read(const void* image, boxcar_t* out);
} // namespace ov
#endif

#endif
