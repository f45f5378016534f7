/* Generic channel codes: binary feed-forward convolutional codes of rate 1/n
 * and Reed-Solomon codes over GF(2^J). The CCSDS layer instantiates both with
 * fixed parameters; the coding module wraps them for Python callers.
 *
 * Bits are one byte each (only the low bit counts on input, 0 or 1 on output).
 * Reed-Solomon symbols are one byte each; symbol 0 of a codeword is the
 * coefficient of the highest power x^(n-1), data symbols first, then parity. */
#ifndef CODES_CORE_H
#define CODES_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* ---- convolutional codes ------------------------------------------------- */

/* Rate-1/n feed-forward code. k: constraint length 2..9; n: outputs per input
 * bit 1..6; poly[j]: generator of output j (bit k-1 taps the current input,
 * bit k-1-d the input d bits ago), non-zero and below 2^k; invert: bit j set
 * complements output j. */
typedef struct conv_code_t {
    uint32_t k;
    uint32_t n;
    uint32_t poly[6];
    uint32_t invert;
} conv_code_t;

/* 1 when the code is usable, 0 otherwise (NULL included). */
OV_API int conv_code_valid(const conv_code_t* code);

/* The n output bits (bit j = output j) for register `state` (the last k-1
 * inputs, newest at bit k-2) and input `bit` (low bit). */
OV_API uint32_t conv_outputs(const conv_code_t* code, uint32_t state, uint32_t bit);

/* Resets an encoder register to the all-zero start state. */
OV_API void conv_enc_init(uint32_t* reg);

/* Encodes n_in bits into n_in*n output bits, continuing from *reg (which is
 * updated, so a stream may be encoded across calls; nothing terminates the
 * trellis). Returns the output bits written, 0 for an invalid code, n_in 0, a
 * NULL pointer or cap < n_in*n (nothing written). */
OV_API size_t conv_encode(uint32_t* reg, const conv_code_t* code, const uint8_t* bits, size_t n_in,
                          uint8_t* out, size_t cap);

/* ---- Reed-Solomon codes -------------------------------------------------- */

/* The numbers that name a code. symbol_bits J: 2..8; field_poly: the field
 * polynomial without its x^J term (odd, below 2^J, primitive); nroots: even,
 * 2..64, below 2^J-1; roots are alpha^(root_stride*(first_root+i) mod n) for
 * i < nroots, root_stride coprime with n = 2^J-1; first_root unrestricted. */
typedef struct rs_code_t {
    int32_t symbol_bits;
    uint16_t field_poly;
    uint32_t nroots;
    uint32_t first_root;
    uint32_t root_stride;
} rs_code_t;

/* Built tables of a code. alpha_to[i] = alpha^i for i < 2n-1 (so a sum of two
 * logarithms needs no reduction); index_of[x] = log x, index_of[0] = 255 marks
 * zero; genpoly[i] = coefficient of x^i of the monic generator (ordinary
 * form), genpoly[nroots] = 1. Read-only once built: any number of threads may
 * use one codec. */
typedef struct rs_codec_t {
    int32_t symbol_bits;
    uint16_t field_poly;
    uint32_t nroots;
    uint32_t first_root;
    uint32_t root_stride;
    uint32_t nn;
    uint32_t kk;
    uint32_t tt;
    uint8_t alpha_to[510];
    uint8_t index_of[256];
    uint8_t genpoly[65];
} rs_codec_t;

/* 1 when the parameters name a code rs_init may build, 0 otherwise. Whether
 * the field polynomial is primitive is left to rs_init. */
OV_API int rs_code_valid(const rs_code_t* code);

/* Builds the tables. 1 built, 0 refused (invalid parameters or a field
 * polynomial that is not primitive). */
OV_API int rs_init(rs_codec_t* rs, const rs_code_t* code);

/* The nroots+1 generator coefficients, genpoly[i] of x^i. */
OV_API const uint8_t* rs_generator(const rs_codec_t* rs);

/* Systematic parity of k data symbols into parity[nroots]. Symbols are taken
 * modulo 2^J (bits above the field are ignored). */
OV_API void rs_encode(const rs_codec_t* rs, const uint8_t* data, uint8_t* parity);

/* S_i = cw(alpha^(root_stride*(first_root+i) mod n)), i < nroots. Symbols are
 * taken modulo 2^J. */
OV_API void rs_syndromes(const rs_codec_t* rs, const uint8_t* cw, uint8_t* S);

/* 1 when every syndrome is 0 and every symbol lies in the field, else 0. */
OV_API int rs_codeword_ok(const rs_codec_t* rs, const uint8_t* cw);

/* Corrects up to nroots/2 symbol errors in place. Returns the symbols
 * corrected (>= 1), 0 for a clean codeword (untouched), -1 when the word is
 * uncorrectable or holds a symbol at or above 2^J (word left unchanged). */
OV_API int rs_decode(const rs_codec_t* rs, uint8_t* cw);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(conv_code_t) == 36 && offsetof(conv_code_t, invert) == 32);
static_assert(offsetof(rs_code_t, field_poly) == 4 && offsetof(rs_code_t, nroots) == 8 &&
              offsetof(rs_code_t, root_stride) == 16 && sizeof(rs_code_t) == 20);
static_assert(offsetof(rs_codec_t, nn) == 20 && offsetof(rs_codec_t, tt) == 28 &&
              offsetof(rs_codec_t, alpha_to) == 32 && offsetof(rs_codec_t, index_of) == 542 &&
              offsetof(rs_codec_t, genpoly) == 798);
#endif

#endif
