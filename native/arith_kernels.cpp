// Q15 and Q8 kernels and the 64-bit shifts: the public entry points, the
// scalar rules, and the choice of vector width. The vector bodies live in
// arith_body.inc and are compiled twice, for SSE2 (the x86-64 baseline) and
// for AVX2; the scalar rule finishes every block, so each kernel gives the
// scalar bits for every length and alignment at either width.
#include "arith/arith_kernels.h"

#include <algorithm>
#include <cstring>

#include "arith_vec.h"
#include "ov/ov_target.h"

// 64-bit lanes: SSE2 has neither a 64-bit compare nor per-lane shift counts.
namespace sse2 {
ARITH_VEC_OPS(__m128i, _mm, si128)
inline __m128i sign64(__m128i x) { return _mm_srai_epi32(_mm_shuffle_epi32(x, 0xF5), 31); }
inline __m128i count64(int n) { return _mm_cvtsi32_si128(n); }
inline __m128i sll64c(__m128i x, __m128i c) { return _mm_sll_epi64(x, c); }
inline __m128i srl64c(__m128i x, __m128i c) { return _mm_srl_epi64(x, c); }
#include "arith_body.inc"
} // namespace sse2

OV_TARGET_BEGIN("avx2")
namespace avx2 {
ARITH_VEC_OPS(__m256i, _mm256, si256)
inline __m256i sign64(__m256i x) { return _mm256_cmpgt_epi64(_mm256_setzero_si256(), x); }
inline __m256i count64(int n) { return _mm256_set1_epi64x(n); }
inline __m256i sll64c(__m256i x, __m256i c) { return _mm256_sllv_epi64(x, c); }
inline __m256i srl64c(__m256i x, __m256i c) { return _mm256_srlv_epi64(x, c); }
#include "arith_body.inc"
} // namespace avx2
OV_TARGET_END

// The two right shifts again with AVX-512 (F and BW), which has what the
// narrower widths lack: a 64-bit arithmetic shift and 32 int16 lanes, each
// shift by a broadcast count one operation. Same rule, (x >> s) plus bit s-1.
OV_AVX512_BEGIN("avx512f,avx512bw")
namespace avx512 {

// s in 1..15.
inline size_t shr_q15_v(const int16_t* src, int16_t* dst, size_t n, int s) {
    const __m512i cs = _mm512_set1_epi16(int16_t(s)), cs1 = _mm512_set1_epi16(int16_t(s - 1));
    const __m512i one = _mm512_set1_epi16(1);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512i x = _mm512_loadu_si512(src + i);
        _mm512_storeu_si512(dst + i, _mm512_add_epi16(_mm512_srav_epi16(x, cs),
                                                      _mm512_and_si512(_mm512_srav_epi16(x, cs1), one)));
    }
    return i;
}

// s in 1..62; 63 gives the sign alone, with no rounding term.
inline size_t shr_i64_v(const int64_t* src, int64_t* dst, size_t n, int s) {
    size_t i = 0;
    if (s >= 63) {
        for (; i + 8 <= n; i += 8)
            _mm512_storeu_si512(dst + i, _mm512_srai_epi64(_mm512_loadu_si512(src + i), 63));
        return i;
    }
    const __m512i cs = _mm512_set1_epi64(s), cs1 = _mm512_set1_epi64(s - 1), one = _mm512_set1_epi64(1);
    for (; i + 8 <= n; i += 8) {
        const __m512i x = _mm512_loadu_si512(src + i);
        _mm512_storeu_si512(dst + i, _mm512_add_epi64(_mm512_srav_epi64(x, cs),
                                                      _mm512_and_si512(_mm512_srlv_epi64(x, cs1), one)));
    }
    return i;
}

} // namespace avx512
OV_AVX512_END

namespace arith_isa {

namespace {
using Level = ov::KernelLevel<ov::cpu_level_avx2_avx512bw, struct ArithKernels>;
} // namespace

int kernel_level() { return Level::current(); }

// Test hook, not exported: run the vector bodies of the given level (0 SSE2,
// 1 AVX2, 2 AVX-512 for the right shifts and AVX2 for the rest) when the
// processor has it, or the best one for -1. Returns the highest level
// available.
int force_kernel_level(int level) { return Level::force(level); }

} // namespace arith_isa

namespace {

inline int16_t sat16(int32_t x) { return static_cast<int16_t>(std::clamp(x, -32768, 32767)); }
inline int8_t sat8(int32_t x) { return static_cast<int8_t>(std::clamp(x, -128, 127)); }

// Picks the body of the current level: VEC(name)(args...).
#define VEC(fn) (arith_isa::kernel_level() ? avx2::fn : sse2::fn)

// The AVX-512 body where there is one, then the current level's for what it
// leaves (a remainder shorter than its vector).
#define WIDE(fn, src, dst, n, ...)                                                                  \
    [&] {                                                                                          \
        const size_t done = arith_isa::kernel_level() == 2 ? avx512::fn(src, dst, n, __VA_ARGS__) : 0; \
        return done + VEC(fn)(src + done, dst + done, n - done, __VA_ARGS__);                      \
    }()

template <class T>
void copy(const T* src, size_t n, T* dst) {
    if (n && dst != src)
        std::memmove(dst, src, n * sizeof(T));
}

} // namespace

// ---- Q15 ------------------------------------------------------------------

extern "C" void add_q15(const int16_t* a, size_t n_a, const int16_t* b, size_t n_b, int16_t* out) {
    const size_t n = std::min(n_a, n_b);
    for (size_t i = VEC(add_q15_v)(a, b, out, n); i < n; ++i)
        out[i] = sat16(int32_t(a[i]) + b[i]);
}

extern "C" void sub_q15(const int16_t* a, size_t n_a, const int16_t* b, size_t n_b, int16_t* out) {
    const size_t n = std::min(n_a, n_b);
    for (size_t i = VEC(sub_q15_v)(a, b, out, n); i < n; ++i)
        out[i] = sat16(int32_t(a[i]) - b[i]);
}

extern "C" void mul_q15(const int16_t* a, size_t n_a, const int16_t* b, size_t n_b, int16_t* out) {
    const size_t n = std::min(n_a, n_b);
    for (size_t i = VEC(mul_q15_v)(a, b, out, n); i < n; ++i) {
        const int32_t p = int32_t(a[i]) * int32_t(b[i]);
        out[i] = p > 0x3FFFBFFF ? int16_t(32767) : static_cast<int16_t>((p + 16384) >> 15);
    }
}

extern "C" int64_t dot_q15(const int16_t* a, size_t n_a, const int16_t* b, size_t n_b) {
    const size_t n = std::min(n_a, n_b);
    uint64_t sum; // unsigned: a wrap of the register is not undefined
    for (size_t i = VEC(dot_q15_v)(a, b, n, &sum); i < n; ++i)
        sum += static_cast<uint64_t>(int64_t(int32_t(a[i]) * int32_t(b[i])));
    return static_cast<int64_t>(sum);
}

extern "C" void shl_q15(const int16_t* src, size_t n, int16_t* dst, int shift) {
    if (shift <= 0)
        return copy(src, n, dst);
    const int s = std::min(shift, 16);
    for (size_t i = VEC(shl_q15_v)(src, dst, n, s); i < n; ++i)
        dst[i] = sat16(int32_t(src[i]) * (int32_t{1} << s));
}

extern "C" void shr_q15(const int16_t* src, size_t n, int16_t* dst, int shift) {
    if (shift <= 0)
        return copy(src, n, dst);
    if (shift >= 16) { // no rounding: the sign alone
        for (size_t i = VEC(sign_q15_v)(src, dst, n); i < n; ++i)
            dst[i] = static_cast<int16_t>(src[i] >> 15);
        return;
    }
    for (size_t i = WIDE(shr_q15_v, src, dst, n, shift); i < n; ++i)
        dst[i] = static_cast<int16_t>((int32_t(src[i]) + (int32_t{1} << (shift - 1))) >> shift);
}

// ---- Q8 -------------------------------------------------------------------

extern "C" void add_q8(const int8_t* a, size_t n_a, const int8_t* b, size_t n_b, int8_t* out) {
    const size_t n = std::min(n_a, n_b);
    for (size_t i = VEC(add_q8_v)(a, b, out, n); i < n; ++i)
        out[i] = sat8(int32_t(a[i]) + b[i]);
}

extern "C" void sub_q8(const int8_t* a, size_t n_a, const int8_t* b, size_t n_b, int8_t* out) {
    const size_t n = std::min(n_a, n_b);
    for (size_t i = VEC(sub_q8_v)(a, b, out, n); i < n; ++i)
        out[i] = sat8(int32_t(a[i]) - b[i]);
}

extern "C" void mul_q8(const int8_t* a, size_t n_a, const int8_t* b, size_t n_b, int8_t* out) {
    const size_t n = std::min(n_a, n_b);
    for (size_t i = VEC(mul_q8_v)(a, b, out, n); i < n; ++i) {
        const int32_t p = int32_t(a[i]) * int32_t(b[i]);
        out[i] = p > 16319 ? int8_t(127) : static_cast<int8_t>((p + 64) >> 7);
    }
}

extern "C" int32_t dot_q8(const int8_t* a, size_t n_a, const int8_t* b, size_t n_b) {
    const size_t n = std::min(n_a, n_b);
    uint32_t sum; // two's-complement wrap, defined in unsigned arithmetic
    for (size_t i = VEC(dot_q8_v)(a, b, n, &sum); i < n; ++i)
        sum += static_cast<uint32_t>(int32_t(a[i]) * int32_t(b[i]));
    return static_cast<int32_t>(sum);
}

extern "C" void shl_q8(const int8_t* src, size_t n, int8_t* dst, int shift) {
    if (shift <= 0)
        return copy(src, n, dst);
    const int s = std::min(shift, 8);
    for (size_t i = VEC(shl_q8_v)(src, dst, n, s); i < n; ++i)
        dst[i] = sat8(int32_t(src[i]) * (int32_t{1} << s));
}

extern "C" void shr_q8(const int8_t* src, size_t n, int8_t* dst, int shift) {
    if (shift <= 0)
        return copy(src, n, dst);
    if (shift >= 8) {
        for (size_t i = VEC(sign_q8_v)(src, dst, n); i < n; ++i)
            dst[i] = static_cast<int8_t>(src[i] >> 7);
        return;
    }
    for (size_t i = VEC(shr_q8_v)(src, dst, n, shift); i < n; ++i)
        dst[i] = static_cast<int8_t>((int32_t(src[i]) + (int32_t{1} << (shift - 1))) >> shift);
}

// ---- int64 ----------------------------------------------------------------

extern "C" void shl_i64(const int64_t* src, size_t n, int64_t* dst, int shift) {
    if (shift <= 0)
        return copy(src, n, dst);
    if (shift >= 63) {
        if (n)
            std::memset(dst, 0, n * sizeof(int64_t));
        return;
    }
    // Shifted as the unsigned pattern: bits shifted out are lost, never undefined.
    for (size_t i = VEC(shl_i64_v)(src, dst, n, shift); i < n; ++i)
        dst[i] = static_cast<int64_t>(static_cast<uint64_t>(src[i]) << shift);
}

extern "C" void shr_i64(const int64_t* src, size_t n, int64_t* dst, int shift) {
    if (shift <= 0)
        return copy(src, n, dst);
    const int s = std::min(shift, 63);
    size_t i = WIDE(shr_i64_v, src, dst, n, s);
    if (s == 63) {
        for (; i < n; ++i)
            dst[i] = src[i] >> 63;
        return;
    }
    for (; i < n; ++i)
        dst[i] = (src[i] >> s) + ((src[i] >> (s - 1)) & 1);
}
