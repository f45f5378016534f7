/* Sample writer: the one object through which the generator puts cf32 sample
 * blocks into a file. It applies the output gain, tracks the peak magnitude
 * and (on request) counts clipped integer components, converts to the chosen
 * sample type and byte order, and writes raw interleaved I/Q, CSV text or a
 * BLUE file (header control block, samples, keywords completed at close). */
#ifndef WFM_WRITER_CORE_H
#define WFM_WRITER_CORE_H

#include <stdio.h>

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* In the order of --file-type. */
typedef enum wfm_file_type_t {
    WFM_FILE_RAW = 0,
    WFM_FILE_CSV = 1,
    WFM_FILE_BLUE = 2,
    WFM_FILE_SIGMF = 3
} wfm_file_type_t;

/* In the order of --sample-type. */
typedef enum wfm_sample_type_t {
    WFM_SAMPLE_CF32 = 0,
    WFM_SAMPLE_CF64 = 1,
    WFM_SAMPLE_CI32 = 2,
    WFM_SAMPLE_CI16 = 3,
    WFM_SAMPLE_CI8 = 4
} wfm_sample_type_t;

#define WFM_SAMPLE_TYPES 5

/* Per-type tables indexed by wfm_sample_type_t: bytes per complex sample,
 * bytes per component, integer full scale (0 for float types), BLUE format
 * letter and type name. */
OV_API extern const uint32_t WFM_SAMPLE_BPS[WFM_SAMPLE_TYPES];
OV_API extern const uint32_t WFM_SAMPLE_ELEM[WFM_SAMPLE_TYPES];
OV_API extern const double WFM_SAMPLE_SCALE[WFM_SAMPLE_TYPES];
OV_API extern const char WFM_SAMPLE_FMTCH[WFM_SAMPLE_TYPES];
OV_API extern const char* const WFM_SAMPLE_NAME[WFM_SAMPLE_TYPES];

typedef struct wfm_writer wfm_writer;

/* A writer on a file the caller opened (close only flushes it). NULL for no
 * file, a file or sample type out of range, no memory, or (blue) a failed
 * header write. count_hint: expected samples (the BLUE data size until
 * close); fs, fc (Hz) and time (s since 1970, 0 for none) are metadata. For
 * blue the 512-byte header is written at once and completed at close. */
OV_API wfm_writer* wfm_writer_open(FILE* file, int32_t file_type, int32_t sample_type,
                                   int32_t big_endian, uint64_t count_hint, double fs, double fc,
                                   double time);

/* Opens path with mode "wb" and makes a writer that owns the file. A non-zero
 * headroom (dB) sets the gain to 10^(-headroom/20). For sigmf the path must
 * end in ".sigmf-data"; sigmf writers, and raw or csv writers whose sidecar
 * flag has a non-zero low byte, write SigMF metadata beside the data at
 * close. NULL on any failure. */
OV_API wfm_writer* wfm_writer_create(const char* path, int32_t file_type, int32_t sample_type,
                                     int32_t big_endian, uint64_t count_hint, int32_t sidecar,
                                     double fs, double fc, double headroom_db, double time);

/* Writes n samples; returns the samples the file accepted (0 for no writer,
 * for n > 0 without samples, or when the conversion buffer cannot grow). */
OV_API uint64_t wfm_writer_write(wfm_writer* w, const ov_cf32* samples, uint64_t n);

/* Completes a BLUE header (when the file can be positioned), flushes (or
 * closes an owned file), writes the SigMF sidecar if there is one, and
 * releases the writer in every case; 0, or -1 for any I/O failure. 0 for no
 * writer. */
OV_API int wfm_writer_close(wfm_writer* w);
OV_API int wfm_writer_destroy(wfm_writer* w);

/* Linear gain applied before everything else, stored in single precision. */
OV_API void wfm_writer_set_gain(wfm_writer* w, double gain);
/* Switches counting of clipped integer components on or off. */
OV_API void wfm_writer_track_clipping(wfm_writer* w, int32_t on);
/* Largest |I| or |Q| after gain over all samples written; 0 for no writer. */
OV_API double wfm_writer_peak(const wfm_writer* w);
/* 20 log10(peak), minus infinity when the peak is not positive. */
OV_API double wfm_writer_get_peak_dbfs(const wfm_writer* w);
/* 1 when the peak exceeds full scale and the sample type is an integer type. */
OV_API int32_t wfm_writer_get_clipped(const wfm_writer* w);
/* Clipped components / (2 x samples written); 0 for no writer or no samples. */
OV_API double wfm_writer_clip_fraction(const wfm_writer* w);
OV_API double wfm_writer_get_clip_fraction(const wfm_writer* w);
/* Adds a BLUE keyword (blue writers only): type 'A' values named CREATOR, IO,
 * PACKET, PKT_BYTE_COUNT, TC_PREC or VER go to the main header text while it
 * has room, everything else to the extended header. values: count elements
 * of the type's size. 0, or -1 (writer unchanged). */
OV_API int wfm_writer_add_keyword(wfm_writer* w, const char* name, char type, const void* values,
                                  uint64_t count);

/* Writes the writer's SigMF metadata sidecar (no annotations) beside its data
 * path. 0, or -1. */
OV_API int write_sigmf_sidecar(const wfm_writer* w);

/* Samples the file accepted so far. */
OV_API uint64_t wfm_writer_samples_written(const wfm_writer* w);

/* The writer's conversion on its own, for other outputs that share its rules
 * (the stream sink): n samples times gain into out (n x 2 x ELEM bytes) in the
 * given sample type and byte order; raises *peak and, when clipped is not
 * NULL, counts components above full scale of integer types. */
OV_API void wfm_convert_samples(const ov_cf32* in, uint64_t n, float gain, int32_t sample_type,
                                int32_t big_endian, void* out, float* peak, uint64_t* clipped);

/* The peak that wfm_convert_samples raises *peak to at gain 1.0, without
 * converting (for outputs that pass float samples through unchanged); when
 * out is not NULL the samples are copied there, bit for bit, in the same
 * pass. */
OV_API void wfm_peak_samples(const ov_cf32* in, uint64_t n, void* out, float* peak);

OV_EXTERN_C_END

#ifdef __cplusplus
// For tests: wfm_convert_samples and the writer run the loops of the given
// level (0 the scalar loop alone, 1 the 16-byte vectors, 2 AVX2) when the
// processor has them, or the best ones for -1. Returns the best level.
int wfm_convert_test_level(int level);
#endif

#endif
