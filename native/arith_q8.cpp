// Q8 kernels: saturating add, subtract, multiply, the wrapping Q14 inner
// product and the shifts, each a 16-byte vector loop (sixteen lanes) with a
// scalar tail. Products and shifts are formed in int16 lanes, where every
// intermediate of the scalar rule is exact; the saturating pack then gives
// (-128)^2 -> 127 and the left-shift saturation exactly as the rule does.
#include "arith/arith_kernels.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

inline int8_t sat8(int32_t x) { return static_cast<int8_t>(std::clamp(x, -128, 127)); }

inline int8_t mul_rule(int8_t a, int8_t b) {
    const int32_t p = int32_t(a) * int32_t(b);
    return p > 16319 ? int8_t(127) : static_cast<int8_t>((p + 64) >> 7);
}

#if defined(__SSE2__)
inline __m128i ld(const int8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void st(int8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// The low and high eight bytes sign-extended to int16 lanes.
inline __m128i wide_lo(__m128i v) { return _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8); }
inline __m128i wide_hi(__m128i v) { return _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8); }
#endif

void copy(const int8_t* src, size_t n, int8_t* dst) {
    if (n && dst != src)
        std::memmove(dst, src, n);
}

} // namespace

extern "C" void add_q8(const int8_t* a, size_t n_a, const int8_t* b, size_t n_b, int8_t* out) {
    const size_t n = std::min(n_a, n_b);
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16)
        st(out + i, _mm_adds_epi8(ld(a + i), ld(b + i)));
#endif
    for (; i < n; ++i)
        out[i] = sat8(int32_t(a[i]) + b[i]);
}

extern "C" void sub_q8(const int8_t* a, size_t n_a, const int8_t* b, size_t n_b, int8_t* out) {
    const size_t n = std::min(n_a, n_b);
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16)
        st(out + i, _mm_subs_epi8(ld(a + i), ld(b + i)));
#endif
    for (; i < n; ++i)
        out[i] = sat8(int32_t(a[i]) - b[i]);
}

extern "C" void mul_q8(const int8_t* a, size_t n_a, const int8_t* b, size_t n_b, int8_t* out) {
    const size_t n = std::min(n_a, n_b);
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i round = _mm_set1_epi16(64);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = ld(a + i), y = ld(b + i);
        // |p| <= 16384 and p + 64 <= 16448: exact in int16.
        const __m128i lo = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(wide_lo(x), wide_lo(y)), round), 7);
        const __m128i hi = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(wide_hi(x), wide_hi(y)), round), 7);
        st(out + i, _mm_packs_epi16(lo, hi));
    }
#endif
    for (; i < n; ++i)
        out[i] = mul_rule(a[i], b[i]);
}

extern "C" int32_t dot_q8(const int8_t* a, size_t n_a, const int8_t* b, size_t n_b) {
    const size_t n = std::min(n_a, n_b);
    uint32_t sum = 0; // addition modulo 2^32 in any order gives the same bits
    size_t i = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i x = ld(a + i), y = ld(b + i);
        acc = _mm_add_epi32(acc, _mm_madd_epi16(wide_lo(x), wide_lo(y)));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(wide_hi(x), wide_hi(y)));
    }
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
    sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    for (; i < n; ++i)
        sum += static_cast<uint32_t>(int32_t(a[i]) * int32_t(b[i]));
    return static_cast<int32_t>(sum);
}

extern "C" void shl_q8(const int8_t* src, size_t n, int8_t* dst, int shift) {
    if (shift <= 0)
        return copy(src, n, dst);
    // From 8 on every non-zero x saturates, which x * 2^8 (exact in int16) also does.
    const int s = std::min(shift, 8);
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i cnt = _mm_cvtsi32_si128(s);
    for (; i + 16 <= n; i += 16) {
        const __m128i x = ld(src + i);
        st(dst + i, _mm_packs_epi16(_mm_sll_epi16(wide_lo(x), cnt), _mm_sll_epi16(wide_hi(x), cnt)));
    }
#endif
    for (; i < n; ++i)
        dst[i] = sat8(int32_t(src[i]) * (int32_t{1} << s));
}

extern "C" void shr_q8(const int8_t* src, size_t n, int8_t* dst, int shift) {
    if (shift <= 0)
        return copy(src, n, dst);
    size_t i = 0;
    if (shift >= 8) { // no rounding: the sign alone
#if defined(__SSE2__)
        const __m128i z = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16)
            st(dst + i, _mm_cmpgt_epi8(z, ld(src + i)));
#endif
        for (; i < n; ++i)
            dst[i] = static_cast<int8_t>(src[i] >> 7);
        return;
    }
    const int s = shift;
#if defined(__SSE2__)
    const __m128i cnt = _mm_cvtsi32_si128(s), round = _mm_set1_epi16(int16_t(1 << (s - 1)));
    for (; i + 16 <= n; i += 16) {
        const __m128i x = ld(src + i);
        const __m128i lo = _mm_sra_epi16(_mm_add_epi16(wide_lo(x), round), cnt);
        const __m128i hi = _mm_sra_epi16(_mm_add_epi16(wide_hi(x), round), cnt);
        st(dst + i, _mm_packs_epi16(lo, hi));
    }
#endif
    for (; i < n; ++i)
        dst[i] = static_cast<int8_t>((int32_t(src[i]) + (int32_t{1} << (s - 1))) >> s);
}
