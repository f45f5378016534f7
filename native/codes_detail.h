// Internal to the code cores: the Reed-Solomon error solver shared by the
// generic decoder and the CCSDS dual-basis decoder. Not part of the C API.
#pragma once

#include <cstdint>

#include "codes/codes_core.h"

namespace codes_detail {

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
