/* Streaming convolutional encoder: a rate-1/n code (conv_code_t) with its
 * register carried across calls, so a long bit stream encodes in pieces
 * exactly as in one call. Bits are one byte each (only the low bit of an input
 * byte counts; outputs are 0 or 1). */
#ifndef OV_CONV_ENC_CORE_H
#define OV_CONV_ENC_CORE_H

#include "codes/codes_core.h"

OV_EXTERN_C_BEGIN

typedef struct conv_enc_t conv_enc_t;

/* Encoder over n_poly (1..6) generator polynomials of constraint length k
 * (2..9), each non-zero and below 2^k; bit j of invert complements output j.
 * NULL for a NULL poly, an unusable code or exhausted memory. Register 0. */
OV_API conv_enc_t* conv_enc_create(const uint32_t* poly, size_t n_poly, int k, uint32_t invert);

/* Encoder over a ready code (the same checks). */
OV_API conv_enc_t* conv_enc_create_code(const conv_code_t* code);

/* Frees the encoder; NULL-safe. */
OV_API void conv_enc_destroy(conv_enc_t* enc);

/* Register back to the all-zero start state. */
OV_API void conv_enc_reset(conv_enc_t* enc);

/* The encoder's code (unused polynomial slots 0). */
OV_API const conv_code_t* conv_enc_code(const conv_enc_t* enc);

/* n_in * n output bits for n_in input bits (saturated at UINT64_MAX). */
OV_API uint64_t conv_enc_encode_max_out(const conv_enc_t* enc, uint64_t n_in);

/* Encodes n_bits bits into n_bits * n output bits (n per input bit, output j
 * of each bit at offset j). Returns the bits written, or 0 for n_bits 0, a
 * NULL pointer or cap < n_bits * n (nothing written, register unchanged). */
OV_API uint64_t conv_enc_encode(conv_enc_t* enc, const uint8_t* bits, uint64_t n_bits, uint8_t* out, uint64_t cap);

/* State blob "CVEN" version 1, 56 bytes: the register, then the code (k, n,
 * invert masked to n bits, six polynomials) so that a blob of another code is
 * refused rather than misread. */
OV_API uint64_t conv_enc_state_bytes(const conv_enc_t* enc);
/* Writes exactly conv_enc_state_bytes(enc) bytes to buf. */
OV_API void conv_enc_get_state(const conv_enc_t* enc, void* buf);
/* 0 taken over; -4 (encoder unchanged) for a bad header, another code, or a
 * register with a bit at position k-1 or above. */
OV_API int conv_enc_set_state(conv_enc_t* enc, const void* blob);

OV_EXTERN_C_END

#endif
