// Q15 kernels: saturating add, subtract, multiply, the Q30 inner product and
// the shifts, each a 16-byte vector loop (eight lanes) with a scalar tail.
//
// Where the vector form could differ from the scalar rule it is computed in
// widened lanes or with an identity that is exact for every input:
//  - mul: the exact 32-bit product from mullo/mulhi, then (p + 16384) >> 15
//    and a saturating pack, which turns the one overflow (-32768)^2 into 32767
//    exactly as the scalar rule does (pmulhrsw would give -32768);
//  - dot: pmaddwd's pair sums lie in [-2147418112, 2^31]; only 2^31 wraps, so
//    each pair sum minus one is exact in int32, is sign-extended into 64-bit
//    lanes, and the ones are added back at the end;
//  - shr: (x + 2^(s-1)) >> s equals (x >> s) + bit s-1 of x, so 32767 + 2^14
//    never has to be formed in 16 bits.
#include "arith/arith_kernels.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline int16_t sat16(int32_t x) { return static_cast<int16_t>(std::clamp(x, -32768, 32767)); }

inline int16_t mul_rule(int16_t a, int16_t b) {
    const int32_t p = int32_t(a) * int32_t(b);
    return p > 0x3FFFBFFF ? int16_t(32767) : static_cast<int16_t>((p + 16384) >> 15);
}

#if defined(__SSE2__)
inline __m128i ld(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void st(int16_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#endif

} // namespace

extern "C" void add_q15(const int16_t* a, size_t n_a, const int16_t* b, size_t n_b, int16_t* out) {
    const size_t n = std::min(n_a, n_b);
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8)
        st(out + i, _mm_adds_epi16(ld(a + i), ld(b + i)));
#endif
    for (; i < n; ++i)
        out[i] = sat16(int32_t(a[i]) + b[i]);
}

extern "C" void sub_q15(const int16_t* a, size_t n_a, const int16_t* b, size_t n_b, int16_t* out) {
    const size_t n = std::min(n_a, n_b);
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8)
        st(out + i, _mm_subs_epi16(ld(a + i), ld(b + i)));
#endif
    for (; i < n; ++i)
        out[i] = sat16(int32_t(a[i]) - b[i]);
}

extern "C" void mul_q15(const int16_t* a, size_t n_a, const int16_t* b, size_t n_b, int16_t* out) {
    const size_t n = std::min(n_a, n_b);
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i round = _mm_set1_epi32(16384);
    for (; i + 8 <= n; i += 8) {
        const __m128i x = ld(a + i), y = ld(b + i);
        const __m128i lo = _mm_mullo_epi16(x, y), hi = _mm_mulhi_epi16(x, y);
        const __m128i p0 = _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi16(lo, hi), round), 15);
        const __m128i p1 = _mm_srai_epi32(_mm_add_epi32(_mm_unpackhi_epi16(lo, hi), round), 15);
        st(out + i, _mm_packs_epi32(p0, p1));
    }
#endif
    for (; i < n; ++i)
        out[i] = mul_rule(a[i], b[i]);
}

extern "C" int64_t dot_q15(const int16_t* a, size_t n_a, const int16_t* b, size_t n_b) {
    const size_t n = std::min(n_a, n_b);
    uint64_t sum = 0; // unsigned: a wrap of the register is not undefined
    size_t i = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi32(1);
    for (; i + 8 <= n; i += 8) {
        const __m128i pairs = _mm_sub_epi32(_mm_madd_epi16(ld(a + i), ld(b + i)), one);
        const __m128i sign = _mm_srai_epi32(pairs, 31);
        acc = _mm_add_epi64(acc, _mm_unpacklo_epi32(pairs, sign));
        acc = _mm_add_epi64(acc, _mm_unpackhi_epi32(pairs, sign));
    }
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
    sum = lanes[0] + lanes[1] + i / 2; // four pair sums per eight elements, each less one
#endif
    for (; i < n; ++i)
        sum += static_cast<uint64_t>(int64_t(int32_t(a[i]) * int32_t(b[i])));
    return static_cast<int64_t>(sum);
}

extern "C" void shl_q15(const int16_t* src, size_t n, int16_t* dst, int shift) {
    if (shift <= 0) {
        if (n && dst != src)
            std::memmove(dst, src, n * sizeof(int16_t));
        return;
    }
    // From 16 on every non-zero x saturates, which x * 2^16 (exact in int32) also does.
    const int s = std::min(shift, 16);
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i cnt = _mm_cvtsi32_si128(s);
    for (; i + 8 <= n; i += 8) {
        const __m128i x = ld(src + i);
        const __m128i lo = _mm_sll_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16), cnt);
        const __m128i hi = _mm_sll_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16), cnt);
        st(dst + i, _mm_packs_epi32(lo, hi));
    }
#endif
    for (; i < n; ++i)
        dst[i] = sat16(int32_t(src[i]) * (int32_t{1} << s));
}

extern "C" void shr_q15(const int16_t* src, size_t n, int16_t* dst, int shift) {
    if (shift <= 0) {
        if (n && dst != src)
            std::memmove(dst, src, n * sizeof(int16_t));
        return;
    }
    size_t i = 0;
    if (shift >= 16) { // no rounding: the sign alone
#if defined(__SSE2__)
        for (; i + 8 <= n; i += 8)
            st(dst + i, _mm_srai_epi16(ld(src + i), 15));
#endif
        for (; i < n; ++i)
            dst[i] = static_cast<int16_t>(src[i] >> 15);
        return;
    }
    const int s = shift;
#if defined(__SSE2__)
    const __m128i cs = _mm_cvtsi32_si128(s), cs1 = _mm_cvtsi32_si128(s - 1), one = _mm_set1_epi16(1);
    for (; i + 8 <= n; i += 8) {
        const __m128i x = ld(src + i);
        st(dst + i, _mm_add_epi16(_mm_sra_epi16(x, cs), _mm_and_si128(_mm_sra_epi16(x, cs1), one)));
    }
#endif
    for (; i < n; ++i)
        dst[i] = static_cast<int16_t>((int32_t(src[i]) + (int32_t{1} << (s - 1))) >> s);
}
