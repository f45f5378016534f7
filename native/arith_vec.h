// Vector operations of the fixed-point kernels, with the same names at two
// widths: 128 bits (SSE2, the x86-64 baseline) and 256 bits (AVX2, compiled
// for that target and used only when the processor has it). The kernel bodies
// (arith_body.inc) are written once against these names and included once per
// width, so
// both widths run exactly the same lane arithmetic. Every pack below is
// preceded by the matching in-lane unpack, so element order is kept at 256
// bits too; the few operations whose order matters across lanes (sums) are
// order-free. Internal to the kernels, not a public header.
#pragma once

#include <cstddef>
#include <cstdint>

#include <immintrin.h>

namespace arith_isa {

// Baseline 0 (SSE2), 1 (AVX2) or 2 (AVX-512, for the right shifts; AVX2 for
// the rest): the widest this processor runs, unless a test lowered it with
// force_kernel_level.
int kernel_level();
int force_kernel_level(int level);

} // namespace arith_isa

#define ARITH_VEC_OPS(vec, P, SI)                                                                  \
    inline vec ld(const void* p) { return P##_loadu_##SI(static_cast<const vec*>(p)); }             \
    inline void st(void* p, vec v) { P##_storeu_##SI(static_cast<vec*>(p), v); }                    \
    inline vec adds16(vec a, vec b) { return P##_adds_epi16(a, b); }                                 \
    inline vec subs16(vec a, vec b) { return P##_subs_epi16(a, b); }                                 \
    inline vec adds8(vec a, vec b) { return P##_adds_epi8(a, b); }                                   \
    inline vec subs8(vec a, vec b) { return P##_subs_epi8(a, b); }                                   \
    inline vec mullo16(vec a, vec b) { return P##_mullo_epi16(a, b); }                               \
    inline vec mulhi16(vec a, vec b) { return P##_mulhi_epi16(a, b); }                               \
    inline vec unlo8(vec a, vec b) { return P##_unpacklo_epi8(a, b); }                               \
    inline vec unhi8(vec a, vec b) { return P##_unpackhi_epi8(a, b); }                               \
    inline vec unlo16(vec a, vec b) { return P##_unpacklo_epi16(a, b); }                             \
    inline vec unhi16(vec a, vec b) { return P##_unpackhi_epi16(a, b); }                             \
    inline vec unlo32(vec a, vec b) { return P##_unpacklo_epi32(a, b); }                             \
    inline vec unhi32(vec a, vec b) { return P##_unpackhi_epi32(a, b); }                             \
    inline vec add16(vec a, vec b) { return P##_add_epi16(a, b); }                                   \
    inline vec add32(vec a, vec b) { return P##_add_epi32(a, b); }                                   \
    inline vec sub32(vec a, vec b) { return P##_sub_epi32(a, b); }                                   \
    inline vec add64(vec a, vec b) { return P##_add_epi64(a, b); }                                   \
    inline vec and_(vec a, vec b) { return P##_and_##SI(a, b); }                                     \
    inline vec xor_(vec a, vec b) { return P##_xor_##SI(a, b); }                                     \
    inline vec srai16(vec a, int n) { return P##_srai_epi16(a, n); }                                 \
    inline vec srai32(vec a, int n) { return P##_srai_epi32(a, n); }                                 \
    inline vec sra16(vec a, __m128i n) { return P##_sra_epi16(a, n); }                               \
    inline vec sll16(vec a, __m128i n) { return P##_sll_epi16(a, n); }                               \
    inline vec sll32(vec a, __m128i n) { return P##_sll_epi32(a, n); }                               \
    inline vec madd16(vec a, vec b) { return P##_madd_epi16(a, b); }                                 \
    inline vec packs32(vec a, vec b) { return P##_packs_epi32(a, b); }                               \
    inline vec packs16(vec a, vec b) { return P##_packs_epi16(a, b); }                               \
    inline vec cmpgt8(vec a, vec b) { return P##_cmpgt_epi8(a, b); }                                 \
    inline vec set16(int16_t v) { return P##_set1_epi16(v); }                                        \
    inline vec set32(int32_t v) { return P##_set1_epi32(v); }                                        \
    inline vec set64(int64_t v) { return P##_set1_epi64x(v); }                                       \
    inline vec zero() { return P##_setzero_##SI(); }                                                 \
    inline __m128i count(int n) { return _mm_cvtsi32_si128(n); }                                     \
    inline constexpr size_t kBytes = sizeof(vec);                                                    \
    inline uint64_t hsum64(vec v) {                                                                  \
        uint64_t l[sizeof(vec) / 8];                                                                 \
        st(l, v);                                                                                    \
        uint64_t s = 0;                                                                              \
        for (uint64_t x : l)                                                                         \
            s += x;                                                                                  \
        return s;                                                                                    \
    }                                                                                                \
    inline uint32_t hsum32(vec v) {                                                                  \
        uint32_t l[sizeof(vec) / 4];                                                                 \
        st(l, v);                                                                                    \
        uint32_t s = 0;                                                                              \
        for (uint32_t x : l)                                                                         \
            s += x;                                                                                  \
        return s;                                                                                    \
    }

