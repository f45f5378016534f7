// 64-bit shifts, used to bring a Q30 inner product back to Q15. Two lanes per
// 16-byte vector with a scalar tail. The left shift works on the unsigned
// pattern (bits shifted out are lost, never undefined); the rounding right
// shift uses (x >> s) + bit s-1 of x, which is exactly
// floor((x + 2^(s-1)) / 2^s) without forming x + 2^(s-1) near INT64_MAX.
#include "arith/arith_kernels.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

void copy(const int64_t* src, size_t n, int64_t* dst) {
    if (n && dst != src)
        std::memmove(dst, src, n * sizeof(int64_t));
}

#if defined(__SSE2__)
inline __m128i ld(const int64_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void st(int64_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Arithmetic right shift of both 64-bit lanes (SSE2 has only the logical one):
// flip negative lanes, shift logically, flip back.
inline __m128i sra64(__m128i x, __m128i cnt) {
    const __m128i m = _mm_srai_epi32(_mm_shuffle_epi32(x, 0xF5), 31);
    return _mm_xor_si128(_mm_srl_epi64(_mm_xor_si128(x, m), cnt), m);
}
#endif

} // namespace

extern "C" void shl_i64(const int64_t* src, size_t n, int64_t* dst, int shift) {
    if (shift <= 0)
        return copy(src, n, dst);
    if (shift >= 63) {
        if (n)
            std::memset(dst, 0, n * sizeof(int64_t));
        return;
    }
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i cnt = _mm_cvtsi32_si128(shift);
    for (; i + 2 <= n; i += 2)
        st(dst + i, _mm_sll_epi64(ld(src + i), cnt));
#endif
    for (; i < n; ++i)
        dst[i] = static_cast<int64_t>(static_cast<uint64_t>(src[i]) << shift);
}

extern "C" void shr_i64(const int64_t* src, size_t n, int64_t* dst, int shift) {
    if (shift <= 0)
        return copy(src, n, dst);
    size_t i = 0;
    if (shift >= 63) { // no rounding: the sign alone
#if defined(__SSE2__)
        const __m128i c63 = _mm_cvtsi32_si128(63);
        for (; i + 2 <= n; i += 2)
            st(dst + i, sra64(ld(src + i), c63));
#endif
        for (; i < n; ++i)
            dst[i] = src[i] >> 63;
        return;
    }
#if defined(__SSE2__)
    const __m128i cs = _mm_cvtsi32_si128(shift), cs1 = _mm_cvtsi32_si128(shift - 1);
    const __m128i one = _mm_set1_epi64x(1);
    for (; i + 2 <= n; i += 2) {
        const __m128i x = ld(src + i);
        st(dst + i, _mm_add_epi64(sra64(x, cs), _mm_and_si128(_mm_srl_epi64(x, cs1), one)));
    }
#endif
    for (; i < n; ++i)
        dst[i] = (src[i] >> shift) + ((src[i] >> (shift - 1)) & 1);
}
