/* Reed-Solomon codec object: one code over GF(2^J) named by its five numbers,
 * with whole-codeword length checks on every operation. No running state.
 *
 * Symbols are one byte each, symbol 0 of a codeword the coefficient of
 * x^(n-1), the k information symbols first, then the nroots parity symbols
 * (n = 2^J - 1, k = n - nroots). Symbols at or above 2^J are outside the
 * field: encode and syndromes take symbols modulo 2^J, decode refuses a word
 * holding one (-2, untouched) and codeword_ok reports 0.
 *
 * The rs_codec_* functions take only codecs made by rs_codec_create (they
 * carry tables beyond rs_codec_t's). */
#ifndef OV_RS_CODEC_CORE_H
#define OV_RS_CODEC_CORE_H

#include "codes/codes_core.h"

OV_EXTERN_C_BEGIN

/* Codec for symbol_bits J (2..8), field_poly (without its x^J term: odd,
 * below 2^J, primitive), an even nroots in 2..64 below 2^J - 1, roots
 * alpha^(root_stride * (first_root + i)) with root_stride coprime with
 * 2^J - 1. NULL when rs_init refuses the parameters or memory runs out. */
OV_API rs_codec_t* rs_codec_create(uint32_t nroots, uint32_t symbol_bits, uint32_t field_poly, uint32_t first_root,
                                   uint32_t root_stride);

/* Frees the codec; NULL-safe. */
OV_API void rs_codec_destroy(rs_codec_t* rs);

/* n: the symbols encode writes, whatever n_in. */
OV_API uint64_t rs_codec_encode_max_out(const rs_codec_t* rs, uint64_t n_in);

/* Systematic encode of exactly k information symbols into one n-symbol
 * codeword: the data then its parity. out may be data (in place, with room
 * for n). Returns n, or 0 (nothing written) when len != k, a symbol lies at
 * or above 2^J, cap < n or a pointer is NULL. */
OV_API uint64_t rs_codec_encode(const rs_codec_t* rs, const uint8_t* data, uint64_t len, uint8_t* out, uint64_t cap);

/* Corrects up to nroots / 2 symbol errors of an n-symbol word in place.
 * Returns the symbols corrected (0 clean), -1 uncorrectable (word untouched),
 * -2 when len != n, the word holds a symbol at or above 2^J or a pointer is
 * NULL (untouched). */
OV_API int rs_codec_decode(const rs_codec_t* rs, uint8_t* codeword, uint64_t len);

/* nroots, whatever n_in. */
OV_API uint64_t rs_codec_syndromes_max_out(const rs_codec_t* rs, uint64_t n_in);

/* The nroots syndromes of an n-symbol word. Returns nroots, or 0 (nothing
 * written) when len != n, a symbol lies at or above 2^J, cap < nroots or a
 * pointer is NULL. */
OV_API uint64_t rs_codec_syndromes(const rs_codec_t* rs, const uint8_t* word, uint64_t len, uint8_t* out,
                                   uint64_t cap);

/* 1 when len = n, every symbol lies in the field and every syndrome is 0. */
OV_API int rs_codec_codeword_ok(const rs_codec_t* rs, const uint8_t* word, uint64_t len);

/* The nroots + 1 coefficients of the generator, out[i] of x^i. Returns
 * nroots + 1, or 0 (nothing written) when cap is smaller or out is NULL. */
OV_API uint64_t rs_codec_generator(const rs_codec_t* rs, uint8_t* out, uint64_t cap);

OV_API int rs_codec_get_n(const rs_codec_t* rs);
OV_API int rs_codec_get_k(const rs_codec_t* rs);
OV_API int rs_codec_get_e(const rs_codec_t* rs);
OV_API int rs_codec_get_nroots(const rs_codec_t* rs);
OV_API int rs_codec_get_symbol_bits(const rs_codec_t* rs);

OV_EXTERN_C_END

#endif
