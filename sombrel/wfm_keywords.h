/* BLUE extended-header keyword records and the checks of standard keywords.
 *
 * A record is: u32 record length L (a multiple of 8), u16 length of
 * everything but the data (L - data bytes), u8 name length (1..255), the type
 * letter, the data (each element in the file's byte order), the name without
 * a NUL, and zero fill up to L. Records follow one another in the extended
 * header that a BLUE file carries after its samples.
 */
#ifndef WFM_KEYWORDS_H
#define WFM_KEYWORDS_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* Largest record the codec writes: lengths travel through 32-bit signed
 * fields of the header, so anything above this is refused. */
#define WFM_KW_MAX_RECORD 2147483647u

/* A decoded record. `values` is owned (release with wfm_kw_release), holds
 * `count` elements of `elem_size` bytes in host order, and is followed by one
 * extra NUL byte so that 'A' values can be read as text. */
typedef struct wfm_keyword_t {
    char name[256];
    char type;
    uint32_t elem_size;
    uint64_t count;
    void* values;
} wfm_keyword_t;

/* Bytes per element of a type letter: 'A' 'B' 1, 'I' 2, 'L' 'F' 'T' 4,
 * 'D' 'X' 8; 0 for every other letter (not encodable). */
OV_API uint32_t wfm_kw_elem_size(char type);

/* Record length L for a name of name_len characters and data_bytes bytes of
 * values: 8 + data + name brought up to a multiple of 8. 0 when that does not
 * fit in WFM_KW_MAX_RECORD. */
OV_API uint64_t wfm_kw_entry_size(uint64_t name_len, uint64_t data_bytes);

/* Encodes one record into dst (capacity bytes; capacities above 2^31 - 1
 * count as 2^31 - 1). values: count elements of the type's size in host
 * order; big_endian selects the byte order of the lengths and the values.
 * Returns L, or 0 for a missing argument, an unknown type, a count of 0, a
 * name of 0 or more than 255 characters, or a record above the capacity. */
OV_API uint64_t wfm_kw_encode(void* dst, uint64_t capacity, const char* name, char type,
                              const void* values, uint64_t count, int32_t big_endian);

/* Decodes the record at rec, of which `avail` bytes may be read; never reads
 * past them, whatever the lengths inside say. 0: decoded into *out (release
 * with wfm_kw_release); 1: a valid record skipped (unknown type, no data, or
 * data not a whole number of elements); -1: malformed or out of memory. On 0
 * and 1 *rec_len (may be NULL) receives L. On 1 and -1 *out holds no values. */
OV_API int wfm_kw_decode(const void* rec, uint64_t avail, int32_t big_endian, wfm_keyword_t* out,
                         uint32_t* rec_len);

/* Releases the values of a decoded keyword and clears it. NULL-safe. */
OV_API void wfm_kw_release(wfm_keyword_t* kw);

/* Checks a standard keyword: 1 a recognised name with a valid value, -1 a
 * recognised name with an invalid value or a reserved name, 0 any other name.
 * value: len characters (need not be NUL-terminated). */
OV_API int wfm_kw_check_standard(const char* name, char type, const char* value, uint64_t len);

OV_EXTERN_C_END

#endif
