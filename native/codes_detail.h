// Internal to the code cores: the Reed-Solomon error solver shared by the
// generic decoder and the CCSDS dual-basis decoder, and the convolutional code
// checks shared by the encoder and the Viterbi decoder. Not part of the C API.
#pragma once

#include <cstdint>

#include "codes/codes_core.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"

namespace codes_detail {

// A code from creation arguments: the n_poly polynomials, unused slots 0.
// False (out untouched) when the result would not be a usable code, with the
// reason recorded (ov/ov_refuse.h).
inline bool make_conv_code(const uint32_t* poly, size_t n_poly, int k, uint32_t invert, conv_code_t* out) {
    if (!poly || n_poly < 1 || n_poly > 6) {
        ov::refuse("poly must hold 1 to 6 polynomials");
        return false;
    }
    if (k < 2 || k > 9) {
        ov::refuse("k must be 2 to 9");
        return false;
    }
    conv_code_t c{};
    c.k = static_cast<uint32_t>(k);
    c.n = static_cast<uint32_t>(n_poly);
    for (size_t j = 0; j < n_poly; ++j) {
        c.poly[j] = poly[j];
        if (poly[j] == 0 || poly[j] >= (1u << k)) {
            ov::refuse("poly[%zu] must be non-zero and under 2**k (%u)", j, 1u << k);
            return false;
        }
    }
    c.invert = invert;
    if (!conv_code_valid(&c))
        return false;
    *out = c;
    return true;
}

// The code as the encoder and decoder blobs carry it: k, n, invert masked to
// n bits, the six polynomial slots (unused ones written 0).
inline void put_conv_code(ov::StateWriter& w, const conv_code_t& c) {
    w.put<uint32_t>(c.k);
    w.put<uint32_t>(c.n);
    w.put<uint32_t>(c.invert & ((1u << c.n) - 1));
    for (uint32_t j = 0; j < 6; ++j)
        w.put<uint32_t>(j < c.n ? c.poly[j] : 0);
}

// Reads the fields put_conv_code wrote; true when they name the same code
// (the unused polynomial slots are not examined).
inline bool same_conv_code(ov::StateReader& r, const conv_code_t& c) {
    const uint32_t k = r.get<uint32_t>(), n = r.get<uint32_t>(), inv = r.get<uint32_t>();
    bool same = k == c.k && n == c.n && inv == (c.invert & ((1u << c.n) - 1));
    for (uint32_t j = 0; j < 6; ++j) {
        const uint32_t p = r.get<uint32_t>();
        if (j < c.n && p != c.poly[j])
            same = false;
    }
    return same;
}

// Berlekamp-Massey, Chien search and Forney from the nroots syndromes S
// (ordinary form, none of them required non-zero). On success returns the
// number of errors L >= 1 and fills where[0..L) with codeword indices and
// value[0..L) with the error values to XOR there; returns -1 when the
// syndromes do not describe a correctable pattern (or are all zero, L = 0).
// chien, when given, holds for each j in 1..16 the products of every field
// element with alpha^(-root_stride*j): the Chien search then steps each term
// with one table look-up (locators of degree above 16 use the logarithms).
struct ChienTables {
    uint8_t mul[17][256];
};
int rs_solve(const rs_codec_t* rs, const uint8_t* S, uint16_t* where, uint8_t* value,
             const ChienTables* chien = nullptr);

// Fills the Chien tables of a built codec.
void rs_chien_tables(const rs_codec_t* rs, ChienTables* t);

// Exponent of root i: root_stride*(first_root+i) reduced modulo n without
// overflow whatever the 32-bit inputs.
inline uint32_t rs_root_exp(const rs_codec_t* rs, uint32_t i) {
    const uint64_t n = rs->nn;
    return static_cast<uint32_t>((rs->root_stride % n) * ((rs->first_root % n + i) % n) % n);
}

} // namespace codes_detail
