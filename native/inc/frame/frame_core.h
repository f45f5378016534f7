/* Frame object: one frame description together with its layout and, once
 * built, the frame's bits, so that frames can be materialised for a
 * transmitter and received frames checked against the very same description.
 *
 * Made either complete from three named fields (preamble, sync, payload) and an
 * optional CRC-16 (frame_create), or open (frame_create_desc), so that fields
 * and stages (CRC-16, Reed-Solomon, randomiser, convolutional code) can be
 * added before frame_build. Building and checking use the CCSDS stage kernels
 * with no context: a convolutional stage starts from the all-zero register, so
 * a description describes one frame. Bits are one per byte (0 or 1). */
#ifndef FRAME_CORE_H
#define FRAME_CORE_H

#include "ov/ov_api.h"
#include "wfm/wfm_frame.h"

OV_EXTERN_C_BEGIN

typedef struct frame_t frame_t;

/* Verdict of frame_check: passed 1 every checked unit good, 0 a unit failed;
 * stages and checked the description's stage count and how many were undone;
 * units, ok, corrected and symbols summed over the undone stages. */
typedef struct frame_check_t {
    int32_t passed;
    uint32_t stages, checked, units, ok, corrected, symbols;
} frame_check_t;

/* Per named field: kind (wfm_seq_kind_t), the literal bits and their count,
 * the generated bit count, (preamble only) the repetition count with 0 meaning
 * no preamble, then PN poly, seed, register width, LFSR form and the two Gold
 * registers' taps and seeds; finally crc (0 none, 1 CRC-16). The literal bits
 * are copied. Returns a built frame, or NULL when the frame is empty, a field
 * cannot be built (a literal with no bits, a generated field with no register
 * width), a size overflows or memory runs out. */
OV_API frame_t* frame_create(
    uint32_t pre_kind, const uint8_t* pre_lit, uint64_t pre_lit_len, uint64_t pre_nbits, uint64_t pre_reps,
    uint64_t pre_poly, uint64_t pre_seed, uint32_t pre_reg_bits, uint32_t pre_lfsr, uint64_t pre_taps_a,
    uint64_t pre_seed_a, uint64_t pre_taps_b, uint64_t pre_seed_b,
    uint32_t sync_kind, const uint8_t* sync_lit, uint64_t sync_lit_len, uint64_t sync_nbits, uint64_t sync_poly,
    uint64_t sync_seed, uint32_t sync_reg_bits, uint32_t sync_lfsr, uint64_t sync_taps_a, uint64_t sync_seed_a,
    uint64_t sync_taps_b, uint64_t sync_seed_b,
    uint32_t pay_kind, const uint8_t* pay_lit, uint64_t pay_lit_len, uint64_t pay_nbits, uint64_t pay_poly,
    uint64_t pay_seed, uint32_t pay_reg_bits, uint32_t pay_lfsr, uint64_t pay_taps_a, uint64_t pay_seed_a,
    uint64_t pay_taps_b, uint64_t pay_seed_b,
    uint32_t crc);

/* The same parameters; an unbuilt object whose description holds the named
 * fields when they lay out to at least one bit, and nothing otherwise. NULL
 * only when memory runs out. */
OV_API frame_t* frame_create_desc(
    uint32_t pre_kind, const uint8_t* pre_lit, uint64_t pre_lit_len, uint64_t pre_nbits, uint64_t pre_reps,
    uint64_t pre_poly, uint64_t pre_seed, uint32_t pre_reg_bits, uint32_t pre_lfsr, uint64_t pre_taps_a,
    uint64_t pre_seed_a, uint64_t pre_taps_b, uint64_t pre_seed_b,
    uint32_t sync_kind, const uint8_t* sync_lit, uint64_t sync_lit_len, uint64_t sync_nbits, uint64_t sync_poly,
    uint64_t sync_seed, uint32_t sync_reg_bits, uint32_t sync_lfsr, uint64_t sync_taps_a, uint64_t sync_seed_a,
    uint64_t sync_taps_b, uint64_t sync_seed_b,
    uint32_t pay_kind, const uint8_t* pay_lit, uint64_t pay_lit_len, uint64_t pay_nbits, uint64_t pay_poly,
    uint64_t pay_seed, uint32_t pay_reg_bits, uint32_t pay_lfsr, uint64_t pay_taps_a, uint64_t pay_seed_a,
    uint64_t pay_taps_b, uint64_t pay_seed_b,
    uint32_t crc);

OV_API void frame_destroy(frame_t* f);

/* Appends a field to an unbuilt description: a literal (kind 0, lit_len bits
 * copied) or generated sequence (gen_len bits), repeated reps times, or, when
 * derived_by is non-zero, a field of derived_bits bits that stage
 * derived_by - 1 fills. Returns its index, or -1 for a built object, a full
 * description (8 fields) or exhausted memory. Kinds and sizes are checked by
 * frame_build. */
OV_API int32_t frame_add_field(frame_t* f, const uint8_t* lit, uint64_t lit_len, uint32_t kind, uint64_t gen_len,
                               uint64_t reps, uint64_t poly, uint64_t seed, uint32_t reg_bits, uint32_t lfsr,
                               uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b,
                               uint32_t derived_by, uint64_t derived_bits);
/* Appends a stage (wfm_stage_t values); its index, or -1 for a built object
 * or when 6 stages exist. */
OV_API int32_t frame_add_stage(frame_t* f, uint32_t kind, uint32_t first_field, uint32_t n_fields, uint32_t depth,
                               uint32_t emit_num, uint32_t emit_den);
/* Lays the description out and assembles it: 0, or -1 (still unbuilt, so it
 * can be changed and built again) for a built object, a refused layout, an
 * empty frame, a stage without a kernel or exhausted memory. */
OV_API int frame_build(frame_t* f);

/* Bits of the built frame (0 until built). */
OV_API uint64_t frame_nbits(const frame_t* f);
/* n * nbits, saturated at UINT64_MAX (0 for a NULL frame). */
OV_API uint64_t frame_bits_max_out(const frame_t* f, uint64_t n);
/* Writes min(n, capacity / nbits) whole copies of the frame back to back;
 * returns the bits written (0 for an unbuilt frame). */
OV_API uint64_t frame_bits(const frame_t* f, uint64_t n, uint8_t* out, uint64_t capacity);
/* The named frame's layout (zeros for an object made by frame_create_desc). */
OV_API void frame_layout(wfm_frame_layout_t* out, const frame_t* f);
/* CRC verdict over rx (len bits): 1 pass, 0 fail, -1 no running CRC-16 stage,
 * NULL input or rx shorter than the frame. */
OV_API int frame_crc_ok(const frame_t* f, const uint8_t* rx, uint64_t len);
/* Undoes the stages on a private copy of rx and reports; all zeros when the
 * frame is not built, rx is shorter than the frame (before emitting stages)
 * or nothing could be checked. rx is never modified. */
OV_API void frame_check(frame_check_t* out, const frame_t* f, const uint8_t* rx, uint64_t len);

OV_API uint32_t frame_n_fields(const frame_t* f);
OV_API uint32_t frame_n_stages(const frame_t* f);
/* Layout of the built description; 0 for a NULL frame or an index at or
 * beyond the layout's field (stage) count. */
OV_API uint64_t frame_field_off(const frame_t* f, uint64_t i);
OV_API uint64_t frame_field_bits(const frame_t* f, uint64_t i);
OV_API uint64_t frame_stage_first(const frame_t* f, uint64_t i);
OV_API uint64_t frame_stage_bits(const frame_t* f, uint64_t i);

OV_EXTERN_C_END

#endif
