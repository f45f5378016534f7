/* Sync-word finder: searches a stream of hard bits (one per byte, least
 * significant bit used) for a marker in either polarity within a Hamming
 * distance, and sizes that tolerance from a false-alarm budget. */
#ifndef OV_SYNCWORD_CORE_H
#define OV_SYNCWORD_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

typedef struct syncword_t syncword_t;

/* Result of a search; a miss is all zero. */
typedef struct syncword_hit_t {
    int found;       /* 1 found, 0 not */
    uint64_t offset; /* bit index where the marker starts */
    int inverted;    /* 1 when the stream holds the complemented marker */
    uint32_t errors; /* Hamming distance in the reported polarity */
} syncword_hit_t;

/* Copies the n marker bytes keeping each byte's least significant bit; NULL
 * for a NULL marker, n = 0 or exhausted memory. */
OV_API syncword_t* syncword_create(const uint8_t* marker, uint64_t n);

/* Frees the finder; NULL-safe. */
OV_API void syncword_destroy(syncword_t* sw);

/* Marker length in bits. */
OV_API uint64_t syncword_nbits(const syncword_t* sw);

/* First offset (increasing) whose window is within max_errors of the marker
 * or of its complement; at equal distance the normal polarity is reported. */
OV_API syncword_hit_t syncword_find(const syncword_t* sw, const uint8_t* bits, uint64_t n, uint32_t max_errors);

/* Probability that one random offset false-hits at this tolerance, either polarity. */
OV_API double syncword_pfa(const syncword_t* sw, uint32_t max_errors);

/* Largest tolerance whose false-frame rate over window_bits offsets stays
 * within pfa; -1 when a tolerance of 0 already exceeds it, nbits when every
 * tolerance passes. */
OV_API int64_t syncword_max_errors_for(const syncword_t* sw, uint64_t window_bits, double pfa);

OV_EXTERN_C_END

#endif
