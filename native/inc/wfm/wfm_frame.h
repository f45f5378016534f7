/* Frame description and assembly.
 *
 * A frame is described declaratively: up to WFM_FRAME_MAX_FIELDS fields (a
 * literal bit string, a PN or Gold sequence, or a dotted 1010... pattern,
 * optionally repeated) and up to WFM_FRAME_MAX_STAGES processing stages
 * (CRC-16, Reed-Solomon, randomiser, convolutional code), each covering a run
 * of consecutive fields. The description is laid out (field offsets, stage
 * spans, length after coding), assembled into one bit per byte (0 or 1), and
 * checked on the receive side by undoing its stages.
 *
 * CRC-16 is built in; every other stage kind comes from a kernel table
 * (wfm_frame_ops_t) that a coding layer hands out. Bits are one per byte
 * everywhere; only the low bit of an input byte counts.
 */
#ifndef WFM_FRAME_H
#define WFM_FRAME_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

#define WFM_FRAME_MAX_FIELDS 8
#define WFM_FRAME_MAX_STAGES 6

typedef enum wfm_seq_kind_t {
    WFM_SEQ_LITERAL = 0,
    WFM_SEQ_PN = 1,
    WFM_SEQ_GOLD = 2,
    WFM_SEQ_DOTTED = 3
} wfm_seq_kind_t;

typedef enum wfm_stage_kind_t {
    WFM_STAGE_CRC16 = 0,
    WFM_STAGE_RS = 1,
    WFM_STAGE_RANDOMISE = 2,
    WFM_STAGE_CONV = 3
} wfm_stage_kind_t;

/* One literal or generated bit sequence. */
typedef struct wfm_seq_t {
    uint32_t kind;      /* wfm_seq_kind_t */
    uint64_t len;       /* number of bits */
    const uint8_t* lit; /* literal bits (low bit counts); not owned */
    uint64_t poly;      /* PN feedback mask; 0 = the maximal-length mask for reg_bits */
    uint64_t seed;      /* PN seed; 0 (or 0 in the low reg_bits bits) acts as 1 */
    uint32_t reg_bits;  /* register length of PN or Gold, 1..64 */
    uint32_t lfsr;      /* PN form: 0 Galois, 1 Fibonacci */
    uint64_t taps_a, seed_a, taps_b, seed_b; /* Gold registers */
} wfm_seq_t;

typedef struct wfm_field_t {
    wfm_seq_t seq;
    uint64_t reps;         /* repetitions of seq; 0 counts as 1 */
    uint64_t derived_bits; /* length of a field that a stage produces */
    uint32_t derived_by;   /* 1 + index of the producing stage; 0 = ordinary field */
} wfm_field_t;

typedef struct wfm_stage_t {
    uint32_t kind;        /* wfm_stage_kind_t (or any kind a kernel table knows) */
    uint32_t first_field;
    uint32_t n_fields;    /* 0 = the stage does not run */
    uint32_t depth;       /* kind-specific: RS interleave depth, randomiser variant */
    uint32_t emit_num;    /* rate of a stage that writes a new stream, e.g. 2/1 */
    uint32_t emit_den;
} wfm_stage_t;

typedef struct wfm_frame_desc_t {
    wfm_field_t fields[WFM_FRAME_MAX_FIELDS];
    uint32_t n_fields;
    wfm_stage_t stages[WFM_FRAME_MAX_STAGES];
    uint32_t n_stages;
} wfm_frame_desc_t;

/* A stage's span in the unexpanded frame; 0/0 when it does not run or covers nothing. */
typedef struct wfm_stage_span_t {
    uint64_t first;
    uint64_t bits;
} wfm_stage_span_t;

typedef struct wfm_frame_desc_layout_t {
    uint64_t field_off[WFM_FRAME_MAX_FIELDS];
    uint64_t field_bits[WFM_FRAME_MAX_FIELDS];
    uint32_t n_fields;
    wfm_stage_span_t stage[WFM_FRAME_MAX_STAGES];
    uint32_t n_stages;
    uint64_t frame_bits; /* the fields laid end to end */
    uint64_t total_bits; /* the length after any stage that writes a new stream */
} wfm_frame_desc_layout_t;

typedef struct wfm_stage_check_t {
    uint32_t units;     /* code blocks examined */
    uint32_t ok;        /* blocks that passed */
    uint32_t corrected; /* blocks corrected */
    uint32_t symbols;   /* symbols corrected */
    uint32_t checked;   /* 1 when the stage was undone */
} wfm_stage_check_t;

typedef struct wfm_frame_check_t {
    wfm_stage_check_t stage[WFM_FRAME_MAX_STAGES];
    uint32_t n_stages;
    uint32_t n_checked;
} wfm_frame_check_t;

/* Transforms a stage's span in place (CRC insertion, RS parity, randomising); 0 on success. */
typedef int (*wfm_stage_in_unit_fn)(const wfm_stage_t* stage, uint8_t* bits, uint64_t nbits,
                                    void* ctx);
/* Reads the whole unexpanded frame and writes a new, longer stream (convolutional
 * coding) of at most cap bits; returns the bits written. */
typedef uint64_t (*wfm_stage_emit_fn)(const wfm_stage_t* stage, const uint8_t* frame,
                                      uint64_t frame_bits, uint8_t* out, uint64_t cap,
                                      void* ctx);
/* Reverses a stage on received bits in place and reports; 0 on success. */
typedef int (*wfm_stage_undo_fn)(const wfm_stage_t* stage, uint8_t* bits, uint64_t nbits,
                                 wfm_stage_check_t* result, void* ctx);

/* One kernel-table entry; any kernel may be NULL. */
typedef struct wfm_stage_ops_t {
    uint32_t kind;
    wfm_stage_in_unit_fn in_unit;
    wfm_stage_emit_fn emit;
    wfm_stage_undo_fn undo;
} wfm_stage_ops_t;

/* A kernel table; ctx is passed to every kernel. */
typedef struct wfm_frame_ops_t {
    const wfm_stage_ops_t* ops;
    uint32_t count;
    void* ctx;
} wfm_frame_ops_t;

/* The simple four-field frame: preamble, sync, payload and an optional CRC-16. */
typedef struct wfm_frame_t {
    wfm_seq_t preamble;
    uint64_t preamble_reps; /* 0 = no preamble */
    wfm_seq_t sync;
    wfm_seq_t payload;
    uint32_t crc; /* 0 none, 1 CRC-16 */
} wfm_frame_t;

typedef struct wfm_frame_layout_t {
    uint64_t preamble_off, preamble_bits;
    uint64_t sync_off, sync_bits;
    uint64_t payload_off, payload_bits;
    uint64_t crc_off, crc_bits;
    uint64_t total_bits;
} wfm_frame_layout_t;

/* Validates a description and lays it out; 0, or -1 (layout zeroed) when
 * refused: more than 8 fields or 6 stages; a running stage past the fields; a
 * derived field whose stage does not exist or that is not its stage's last
 * field; a running CRC-16 stage whose last field is not 16 bits; an emit rate
 * on a CRC-16 stage or one that yields fewer bits than it reads; any size that
 * overflows 64 bits. */
OV_API int wfm_frame_desc_layout(const wfm_frame_desc_t* desc, wfm_frame_desc_layout_t* layout);

/* Assembles the coded frame into out (cap bytes, one bit each); returns the
 * layout's total_bits, or 0 on any refusal. Refusals about the description and
 * the kernel table happen before anything is written. ops may be NULL (CRC-16
 * only). */
OV_API uint64_t wfm_frame_assemble(const wfm_frame_desc_t* desc, const wfm_frame_ops_t* ops,
                                   uint8_t* out, uint64_t cap);

/* Undoes the stages on received bits in place (rx holds the unexpanded frame,
 * frame_bits long), from the last stage to the first. 1 every checked unit
 * passed, 0 a unit failed, -1 bad input, a kernel error or nothing checked. */
OV_API int wfm_frame_check(const wfm_frame_desc_t* desc, const wfm_frame_ops_t* ops, uint8_t* rx,
                           wfm_frame_check_t* result);

/* CRC verdict of the first running CRC-16 stage over rx (frame_bits long):
 * 1 match, 0 mismatch, -1 no such stage or bad input. */
OV_API int wfm_frame_desc_crc_ok(const wfm_frame_desc_t* desc, const uint8_t* rx);

/* Four-field description of a simple frame; 0 / -1. */
OV_API int wfm_frame_describe(const wfm_frame_t* frame, wfm_frame_desc_t* desc);
OV_API int wfm_frame_layout(const wfm_frame_t* frame, wfm_frame_layout_t* layout);
/* Frame length in bits; 0 when it cannot be laid out. */
OV_API uint64_t wfm_frame_nbits(const wfm_frame_t* frame);
/* Assembles a simple frame without a kernel table; bits written or 0. */
OV_API uint64_t wfm_frame_bits(const wfm_frame_t* frame, uint8_t* out, uint64_t cap);
OV_API int wfm_frame_crc_ok(const wfm_frame_t* frame, const uint8_t* rx);

/* Chip count of a DSSS burst: the acquisition code acq_reps times, then the
 * data code once per bit of a frame of literal sync and payload (no preamble,
 * CRC-16 when crc is non-zero). 0 when the frame has bits but code_len is 0,
 * or when a size overflows. */
OV_API uint64_t wfm_frame_dsss_nchips(uint64_t acq_len, uint64_t acq_reps, uint64_t code_len,
                                      uint64_t sync_len, uint64_t payload_len, int32_t crc);
/* Writes the burst chips (wfm_frame_dsss_nchips of them) into out; returns the
 * count written, or 0 (nothing written) when the count is 0 or the frame
 * cannot be built. */
OV_API uint64_t wfm_frame_dsss_chips(const uint8_t* acq, uint64_t acq_len, uint64_t acq_reps,
                                     const uint8_t* code, uint64_t code_len, const uint8_t* sync,
                                     uint64_t sync_len, const uint8_t* payload,
                                     uint64_t payload_len, int32_t crc, uint8_t* out);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
#include <type_traits>
// The records cross module and subsystem boundaries by layout.
static_assert(std::is_standard_layout_v<wfm_frame_desc_t>);
static_assert(offsetof(wfm_seq_t, len) == 8 && offsetof(wfm_seq_t, lit) == 16 &&
              offsetof(wfm_seq_t, reg_bits) == 40 && offsetof(wfm_seq_t, taps_a) == 48 &&
              sizeof(wfm_seq_t) == 80);
static_assert(sizeof(wfm_field_t) == 104 && offsetof(wfm_field_t, derived_by) == 96);
static_assert(sizeof(wfm_stage_t) == 24);
static_assert(offsetof(wfm_frame_desc_t, n_fields) == 832 &&
              offsetof(wfm_frame_desc_t, stages) == 836 && sizeof(wfm_frame_desc_t) == 984);
static_assert(offsetof(wfm_frame_desc_layout_t, stage) == 136 &&
              offsetof(wfm_frame_desc_layout_t, frame_bits) == 240 &&
              sizeof(wfm_frame_desc_layout_t) == 256);
static_assert(sizeof(wfm_stage_check_t) == 20 && sizeof(wfm_frame_check_t) == 128);
static_assert(sizeof(wfm_frame_layout_t) == 72);
#endif

#endif
