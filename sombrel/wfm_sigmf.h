/* SigMF metadata: the ".sigmf-meta" JSON that goes beside a ".sigmf-data"
 * file of raw samples. One global object (data type, sample rate, version,
 * description, author), one capture (sample 0, optional start time and centre
 * frequency) and, when the scene's segments are given, one annotation per
 * source per played instance, with the program's own keys under "sombrel:".
 */
#ifndef WFM_SIGMF_H
#define WFM_SIGMF_H

#include "ov/ov_api.h"
#include "wfm_resolve.h"

OV_EXTERN_C_BEGIN

/* The metadata text, compact (no spaces or line breaks); release it with
 * free(). sample_type 0..4 (cf32, cf64, ci32, ci16, ci8); segs may be NULL
 * (no annotations); fs and fc in Hz (0 leaves them out; fs 0 with segments
 * becomes their common rate, if they share one); start_time in seconds since
 * 1970, 0 for none. NULL when the document cannot be built. */
OV_API char* wfm_sigmf_meta_json(int32_t sample_type, int32_t big_endian,
                                 const wfm_segment_t* segs, uint64_t n_segs, double fs, double fc,
                                 double start_time);

/* The metadata path for a data path: its extension replaced by ".sigmf-meta"
 * when it ends in ".sigmf-data" (and is longer than that), otherwise
 * ".sigmf-meta" appended. 0, or -1 when it does not fit in cap bytes. */
OV_API int wfm_sigmf_meta_path(const char* data_path, char* out, uint64_t cap);

/* Writes the metadata (no segments) to path with mode "w". 0, or -1 when the
 * document cannot be built or the file cannot be opened, written or closed. */
OV_API int wfm_sigmf_write_meta(const char* path, int32_t sample_type, int32_t big_endian,
                                const wfm_segment_t* segs, uint64_t n_segs, double fs, double fc,
                                double start_time);

OV_EXTERN_C_END

#endif
