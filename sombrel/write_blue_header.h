/* BLUE header control block (HCB): the 512-byte header of a BLUE file of
 * complex samples (type 1000). An attached file holds the HCB, the samples
 * from byte 512 and an optional extended header of keyword records at the
 * next 512-byte boundary after the data; a detached pair keeps the samples in
 * a ".det" file and the HCB alone in a ".hdr" file.
 */
#ifndef WRITE_BLUE_HEADER_H
#define WRITE_BLUE_HEADER_H

#include <stdio.h>

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

#define WFM_BLUE_HCB_BYTES 512
/* Offsets the writer patches when it completes an attached file. */
#define WFM_BLUE_OFF_EXT_START 24
#define WFM_BLUE_OFF_EXT_SIZE 28
#define WFM_BLUE_OFF_DATA_SIZE 40
#define WFM_BLUE_OFF_KEYLEN 160
#define WFM_BLUE_OFF_KEYWORDS 164
#define WFM_BLUE_KEYWORD_BYTES 92
/* Seconds from 1950-01-01 (the BLUE time base) to 1970-01-01. */
#define WFM_BLUE_EPOCH_1950 631152000.0

/* Fills hcb with the header of `samples` samples of sample_type (0 cf32,
 * 1 cf64, 2 ci32, 3 ci16, 4 ci8) in the chosen byte order; fs and fc in Hz
 * (fc != 0, NaN included, adds the main keyword FREQ); data_start: byte
 * offset of the samples; start_time: seconds since 1970, 0 for none.
 * 0, or -1 for no buffer or a sample type out of range. */
OV_API int wfm_blue_build_hcb(unsigned char hcb[WFM_BLUE_HCB_BYTES], int32_t sample_type,
                              int32_t big_endian, uint64_t samples, int32_t detached, double fs,
                              double fc, double data_start, double start_time);

/* Writes exactly 512 bytes of header at the file's current position.
 * 0, or -1 for no file, a sample type out of range or a short write. */
OV_API int wfm_blue_write_hcb(FILE* file, int32_t sample_type, int32_t big_endian,
                              uint64_t samples, int32_t detached, double fs, double fc,
                              double data_start, double start_time);

/* Opens path with mode "wb", writes the header and closes the file; -1 for
 * any failure (opening, writing or closing). */
OV_API int write_blue_header(const char* path, int32_t sample_type, int32_t big_endian,
                             uint64_t samples, int32_t detached, double fs, double fc,
                             double data_start, double start_time);

/* Completes an attached file whose header starts at byte 0: data size
 * (data_bytes) at offset 40; the main keyword text (main_len bytes, NUL
 * included; none when 0) at 160/164; the extended records (ext_len bytes;
 * none when 0) appended after zero fill to the next 512-byte boundary, with
 * their start block and size at 24/28. The position is back at the end of
 * the file afterwards. 0, or -1 for any failed positioning or short write. */
OV_API int wfm_blue_complete(FILE* file, int32_t big_endian, double data_bytes,
                             const char* main_kw, uint32_t main_len, const void* ext,
                             uint64_t ext_len);

OV_EXTERN_C_END

#endif
