/* CCSDS telemetry synchronisation and channel coding: the pseudo-randomisers,
 * the attached sync marker (ASM) with a tolerant search, RS(255,223) in the
 * dual-basis representation with block interleaving, whole-CADU encoding and
 * hard-decision decoding.
 *
 * Bits are one byte each (only the low bit counts on input, 0 or 1 on output);
 * octets are unpacked to bits most significant bit first. */
#ifndef CCSDS_CORE_H
#define CCSDS_CORE_H

#include "ov/ov_api.h"
#include "codes/codes_core.h"
#include "wfm/wfm_frame.h"

OV_EXTERN_C_BEGIN

/* ---- randomisers ---------------------------------------------------------- */

/* Randomiser parameters: feedback taps, initial register, register length in
 * bits, period of the output sequence. */
typedef struct ccsds_tm_rand_t {
    uint32_t taps;
    uint32_t init;
    uint32_t length;
    uint64_t period;
} ccsds_tm_rand_t;

/* h(x) = x^17 + x^14 + 1 and the 8-bit h(x) = x^8 + x^7 + x^5 + x^3 + 1. */
OV_API extern const ccsds_tm_rand_t CCSDS_TM_RAND;
OV_API extern const ccsds_tm_rand_t CCSDS_TM_RAND_LEGACY;

/* Working copy of a randomiser. */
typedef struct ccsds_tm_rand_state_t {
    uint32_t reg;
    uint32_t taps;
    uint32_t length;
} ccsds_tm_rand_state_t;

/* Loads the register from the parameters (NULL: CCSDS_TM_RAND); returns it. */
OV_API uint32_t ccsds_tm_rand_init(ccsds_tm_rand_state_t* st, const ccsds_tm_rand_t* p);
/* Next output bit (0/1). */
OV_API uint32_t ccsds_tm_rand_step(ccsds_tm_rand_state_t* st);
/* n randomiser bits from the initial register (NULL params: CCSDS_TM_RAND). */
OV_API void ccsds_tm_rand_seq_with(const ccsds_tm_rand_t* p, uint8_t* out, size_t n);
OV_API void ccsds_tm_rand_seq(uint8_t* out, size_t n);
/* XORs the sequence into n bits in place; results are 0/1. */
OV_API void ccsds_tm_randomise_with(const ccsds_tm_rand_t* p, uint8_t* bits, size_t n);
OV_API void ccsds_tm_randomise(uint8_t* bits, size_t n);

/* ---- attached sync marker --------------------------------------------------- */

/* Where a search found the ASM: start bit, whether it appeared inverted, and
 * how many bits disagreed (after inversion). */
typedef struct ccsds_tm_asm_hit_t {
    uint64_t pos;
    uint32_t inverted;
    uint32_t errors;
} ccsds_tm_asm_hit_t;

/* The 32 bits of 0x1ACFFC1D, most significant first. */
OV_API void ccsds_tm_asm_bits(uint8_t out[32]);
/* First start at which the ASM, or its inversion, disagrees with the bits in
 * at most max_err places. 1 found (hit filled when non-NULL), 0 otherwise. */
OV_API int ccsds_tm_asm_find(const uint8_t* bits, size_t n, uint32_t max_err, ccsds_tm_asm_hit_t* hit);

/* ---- RS(255,223), dual basis, interleaving ---------------------------------- */

/* Field 0x87, 32 roots, first root 112, stride 11. */
OV_API extern const rs_code_t CCSDS_TM_RS;
/* k 7, polynomials 0x79 and 0x5B, second output inverted. */
OV_API extern const conv_code_t CCSDS_TM_CONV;

typedef struct ccsds_tm_rs_stats_t {
    uint32_t depth;     /* codewords in the block */
    uint32_t corrected; /* codewords with corrections */
    uint32_t failed;    /* uncorrectable codewords */
    uint32_t symbols;   /* symbols corrected */
} ccsds_tm_rs_stats_t;

OV_API uint8_t ccsds_tm_rs_conv_to_dual(uint8_t x);
OV_API uint8_t ccsds_tm_rs_dual_to_conv(uint8_t x);
/* The 33 generator coefficients (conventional basis), [i] of x^i. */
OV_API const uint8_t* ccsds_tm_rs_generator(void);
/* Parity of 223 dual-basis octets into 32 dual-basis octets. */
OV_API void ccsds_tm_rs_encode(const uint8_t data[223], uint8_t parity[32]);
/* 1 when the 255 dual-basis octets form a codeword. */
OV_API int ccsds_tm_rs_codeword_ok(const uint8_t cw[255]);
/* Corrects a dual-basis codeword in place: symbols corrected, 0 clean,
 * negative uncorrectable (left as received). */
OV_API int ccsds_tm_rs_decode(uint8_t cw[255]);
/* Interleaved codeblock of depth I (1..5 or 8) from 223*I data octets: symbol
 * j of codeword i at octet j*I+i. out may equal data. Returns 255*I, or 0 for
 * another depth. */
OV_API size_t ccsds_tm_rs_encode_block(const uint8_t* data, uint32_t depth, uint8_t* out);
/* Decodes a 255*I-octet codeblock in place (only corrected codewords are
 * written back). Returns 223*I whatever the outcome, 0 for a bad depth. */
OV_API size_t ccsds_tm_rs_decode_block(uint8_t* block, uint32_t depth, ccsds_tm_rs_stats_t* stats);

/* ---- CADU -------------------------------------------------------------------- */

/* rs_depth: 0 = no Reed-Solomon, else the interleave depth 1..5 or 8;
 * randomise, asm, conv: non-zero switches the stage on. */
typedef struct ccsds_tm_frame_t {
    uint32_t rs_depth;
    uint32_t randomise;
    uint32_t asm_;
    uint32_t conv;
} ccsds_tm_frame_t;

typedef struct ccsds_tm_decode_stats_t {
    uint64_t bytes;
    uint32_t codewords;
    uint32_t codewords_ok;
    uint32_t codewords_corrected;
    uint32_t symbols_corrected;
} ccsds_tm_decode_stats_t;

/* Spans of a CADU, all in bits. */
typedef struct ccsds_tm_frame_layout_t {
    uint64_t coded_bits;
    uint64_t cadu_bits;
    uint64_t channel_bits;
    uint64_t asm_off;
    uint64_t asm_bits;
    uint64_t rs_off;
    uint64_t rs_bits;
    uint64_t rand_off;
    uint64_t rand_bits;
    uint64_t conv_off;
    uint64_t conv_bits;
} ccsds_tm_frame_layout_t;

/* Channel bits of a CADU carrying tf_bytes transfer-frame octets, 0 when the
 * length does not fit the parameters. */
OV_API uint64_t ccsds_tm_frame_layout(const ccsds_tm_frame_t* p, size_t tf_bytes, ccsds_tm_frame_layout_t* lay);
/* Writes the channel bits of one CADU. conv_reg: the caller's encoder register
 * (continues across frames) or NULL for a fresh one. Returns the bits written,
 * 0 on refusal (nothing promised about out). */
OV_API uint64_t ccsds_tm_frame_encode(const ccsds_tm_frame_t* p, uint32_t* conv_reg, const uint8_t* tf,
                                      size_t tf_bytes, uint8_t* out, size_t cap);
/* Hard-decision decoding of a CADU (ASM skipped, no convolutional decoding):
 * returns the transfer-frame octets written, also when codewords failed;
 * 0 on refusal. */
OV_API size_t ccsds_tm_frame_decode(const ccsds_tm_frame_t* p, const uint8_t* bits, size_t n_bits, uint8_t* tf_out,
                                    size_t cap, ccsds_tm_decode_stats_t* stats);

/* ---- stages for frame descriptions -------------------------------------------- */

/* Fills the kernel table {Reed-Solomon, randomiser, convolutional} with ctx.
 * ctx, when non-NULL, is the convolutional encoder's uint32_t register, which
 * then continues across frames; NULL starts each frame from zero. Nothing
 * happens for a NULL table. */
OV_API void ccsds_tm_frame_ops(wfm_frame_ops_t* ops, void* ctx);
/* Describes the CADU of tf_bytes transfer-frame octets given as 8*tf_bytes
 * bits at tf_bits (not copied: they must outlive the description) as fields
 * {ASM, transfer frame, RS check symbols} and stages {Reed-Solomon,
 * randomiser, convolutional}. 0, or -1 for a NULL argument or a length the
 * layout refuses. */
OV_API int ccsds_tm_frame_describe(const ccsds_tm_frame_t* p, size_t tf_bytes, const uint8_t* tf_bits,
                                   wfm_frame_desc_t* desc);

OV_EXTERN_C_END

#endif
