// Sample converters: the four quantisers and six dequantisers.
//
// Each direction has one scalar rule (cvt_core.h); the 16-byte vector loops
// below reproduce it lane for lane and the scalar rule converts the tail, so
// a block gives the same bits whatever its length or alignment:
//  - the clamp uses maxps(e, -32768) first, which returns its second operand
//    for a NaN e, exactly as fmaxf does;
//  - the rounding adds copysign(0.49999997, v) in single precision and
//    truncates with cvttps2dq, the same float operations as the scalar rule;
//  - int32 to float conversion (cvtdq2ps) rounds to nearest like the C cast.
// Where the processor has AVX2 or AVX-512 the same rule runs sixteen or
// thirty-two values at a time (see avx2::q15_codes for the one reordering of
// the operations, which keeps every result).
#include "cvt/cvt_core.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "ov/ov_target.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

constexpr uint64_t kQuantBlobBytes = 24;

// How a quantiser stores its code.
enum class Store { I16, U32, U64, UQ15 };

template <Store S>
struct QuantTraits;
template <>
struct QuantTraits<Store::I16> {
    using out_t = int16_t;
    static constexpr char tag[4] = {'F', '2', '1', '6'};
    static out_t put(int32_t c) { return static_cast<int16_t>(c); }
};
template <>
struct QuantTraits<Store::U32> {
    using out_t = uint32_t;
    static constexpr char tag[4] = {'F', 'U', '3', '2'};
    static out_t put(int32_t c) { return static_cast<uint32_t>(c) & 0xFFFFu; }
};
template <>
struct QuantTraits<Store::U64> {
    using out_t = uint64_t;
    static constexpr char tag[4] = {'F', 'U', '6', '4'};
    static out_t put(int32_t c) { return static_cast<uint64_t>(static_cast<uint32_t>(c) & 0xFFFFu); }
};
template <>
struct QuantTraits<Store::UQ15> {
    using out_t = uint16_t;
    static constexpr char tag[4] = {'F', 'U', '1', '5'};
    static out_t put(int32_t c) { return static_cast<uint16_t>(c + 32768); }
};

// ---- quantisers ---------------------------------------------------------

cvt_quantiser_t* quant_create(float scale) {
    if (scale <= 0.0f) // NaN compares false and is accepted
        return ov::refuse("scale must be > 0");
    auto* q = static_cast<cvt_quantiser_t*>(std::calloc(1, sizeof(cvt_quantiser_t)));
    if (q)
        q->scale = scale;
    return q;
}

template <Store S>
void quant_get_state(const cvt_quantiser_t* q, void* out) {
    ov::StateWriter w(out, kQuantBlobBytes, QuantTraits<S>::tag, 1);
    w.put(q->scale);
    w.put(q->clipped);
    w.put_bytes("\0\0\0", 3);
}

// The blob carries the whole object, so its payload must describe one that
// _create could have made: a scale it accepts, a flag of 0 or 1, zero padding.
template <Store S>
int quant_set_state(cvt_quantiser_t* q, const void* blob) {
    if (!ov::state_header_ok(blob, kQuantBlobBytes, QuantTraits<S>::tag, 1))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, kQuantBlobBytes);
    const float scale = r.get<float>();
    const uint8_t clipped = r.get<uint8_t>();
    uint8_t pad[3];
    r.get_bytes(pad, 3);
    if (scale <= 0.0f || clipped > 1 || pad[0] || pad[1] || pad[2])
        return OV_ERR_INVALID;
    q->scale = scale;
    q->clipped = clipped;
    return OV_OK;
}

#if defined(__SSE2__)
// Four codes of four inputs; lanes whose e saturates are OR-ed into `clip`.
inline __m128i q15_codes(__m128 x, __m128 scale, __m128& clip) {
    const __m128 hi = _mm_set1_ps(32767.0f), lo = _mm_set1_ps(-32768.0f);
    const __m128 e = _mm_mul_ps(scale, x);
    clip = _mm_or_ps(clip, _mm_or_ps(_mm_cmpgt_ps(e, hi), _mm_cmplt_ps(e, lo)));
    const __m128 v = _mm_min_ps(_mm_max_ps(e, lo), hi); // NaN e -> lo
    const __m128 half = _mm_or_ps(_mm_set1_ps(0.49999997f), _mm_and_ps(v, _mm_set1_ps(-0.0f)));
    return _mm_cvttps_epi32(_mm_add_ps(v, half));
}

template <Store S>
inline void store8(typename QuantTraits<S>::out_t* out, __m128i c0, __m128i c1) {
    if constexpr (S == Store::I16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(c0, c1));
    } else if constexpr (S == Store::UQ15) {
        const __m128i p = _mm_packs_epi32(c0, c1); // codes are in range: no saturation
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(p, _mm_set1_epi16(-32768)));
    } else {
        const __m128i m = _mm_set1_epi32(0xFFFF);
        c0 = _mm_and_si128(c0, m);
        c1 = _mm_and_si128(c1, m);
        if constexpr (S == Store::U32) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), c0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), c1);
        } else {
            const __m128i z = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi32(c0, z));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2), _mm_unpackhi_epi32(c0, z));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpacklo_epi32(c1, z));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 6), _mm_unpackhi_epi32(c1, z));
        }
    }
}
#endif

#if defined(__SSE2__)
OV_TARGET_BEGIN("avx2")
namespace avx2 {

// Eight int32 codes, saturated to int16 only by the pack that follows. The
// clamp to -32768 is left to that pack: a value below it (also one beyond the
// int32 range, which cvttps2dq turns into INT32_MIN) packs to -32768 exactly
// as the clamped value rounds to it. minps(32767, e) returns e for a NaN e,
// which cvttps2dq also turns into INT32_MIN, so NaN gives -32768 as the rule's
// fmaxf does. The clip test keeps the running extremes of e instead (maxps and
// minps return the running value for a NaN e, which never counts).
inline __m256i q15_codes(__m256 x, __m256 scale, __m256& top, __m256& bottom) {
    const __m256 e = _mm256_mul_ps(scale, x);
    top = _mm256_max_ps(e, top);
    bottom = _mm256_min_ps(e, bottom);
    const __m256 v = _mm256_min_ps(_mm256_set1_ps(32767.0f), e);
    const __m256 half = _mm256_or_ps(_mm256_set1_ps(0.49999997f), _mm256_and_ps(v, _mm256_set1_ps(-0.0f)));
    return _mm256_cvttps_epi32(_mm256_add_ps(v, half));
}

// Sixteen codes from two vectors of eight, saturated and stored in order.
template <Store S>
inline void store16(typename QuantTraits<S>::out_t* out, __m256i c0, __m256i c1) {
    __m256i p = _mm256_permute4x64_epi64(_mm256_packs_epi32(c0, c1), 0xD8);
    if constexpr (S == Store::I16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), p);
    } else if constexpr (S == Store::UQ15) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_xor_si256(p, _mm256_set1_epi16(-32768)));
    } else {
        const __m256i lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(p));
        const __m256i hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(p, 1));
        if constexpr (S == Store::U32) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), hi);
        } else {
            auto* o = reinterpret_cast<__m256i*>(out);
            _mm256_storeu_si256(o, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(lo)));
            _mm256_storeu_si256(o + 1, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(lo, 1)));
            _mm256_storeu_si256(o + 2, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(hi)));
            _mm256_storeu_si256(o + 3, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(hi, 1)));
        }
    }
}

// Whole blocks of sixteen; returns how many values were done.
template <Store S>
size_t quant(const float* in, typename QuantTraits<S>::out_t* out, size_t n, float scale, uint8_t* clipped) {
    const __m256 vs = _mm256_set1_ps(scale);
    __m256 top = _mm256_setzero_ps(), bottom = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i c0 = q15_codes(_mm256_loadu_ps(in + i), vs, top, bottom);
        const __m256i c1 = q15_codes(_mm256_loadu_ps(in + i + 8), vs, top, bottom);
        store16<S>(out + i, c0, c1);
    }
    const __m256 over = _mm256_or_ps(_mm256_cmp_ps(top, _mm256_set1_ps(32767.0f), _CMP_GT_OQ),
                                     _mm256_cmp_ps(bottom, _mm256_set1_ps(-32768.0f), _CMP_LT_OQ));
    if (_mm256_movemask_ps(over))
        *clipped = 1;
    return i;
}

inline __m256i low16_signed(__m256i v) { return _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16); }
inline __m128i ld128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m256i ld256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }

// Sixteen held codes as two vectors of eight int32.
template <class In>
inline void load16(const In* p, __m256i& c0, __m256i& c1) {
    if constexpr (std::is_same_v<In, int16_t>) {
        c0 = _mm256_cvtepi16_epi32(ld128(p));
        c1 = _mm256_cvtepi16_epi32(ld128(p + 8));
    } else if constexpr (std::is_same_v<In, uint16_t>) {
        const __m128i flip = _mm_set1_epi16(-32768); // u - 32768 read as int16
        c0 = _mm256_cvtepi16_epi32(_mm_xor_si128(ld128(p), flip));
        c1 = _mm256_cvtepi16_epi32(_mm_xor_si128(ld128(p + 8), flip));
    } else if constexpr (std::is_same_v<In, uint32_t>) {
        c0 = low16_signed(ld256(p));
        c1 = low16_signed(ld256(p + 8));
    } else if constexpr (std::is_same_v<In, uint64_t>) {
        // The low dwords of four uint64 gathered into the low half, twice.
        const __m256i even = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        auto eight = [&](const uint64_t* q) {
            const __m256i a = _mm256_permutevar8x32_epi32(ld256(q), even);
            const __m256i b = _mm256_permutevar8x32_epi32(ld256(q + 4), even);
            return low16_signed(_mm256_permute2x128_si256(a, b, 0x20));
        };
        c0 = eight(p);
        c1 = eight(p + 8);
    } else if constexpr (std::is_same_v<In, int32_t>) {
        c0 = ld256(p);
        c1 = ld256(p + 8);
    } else {
        static_assert(std::is_same_v<In, int8_t>);
        c0 = _mm256_cvtepi8_epi32(_mm_loadl_epi64(static_cast<const __m128i*>(static_cast<const void*>(p))));
        c1 = _mm256_cvtepi8_epi32(_mm_loadl_epi64(static_cast<const __m128i*>(static_cast<const void*>(p + 8))));
    }
}

template <class In>
size_t dequant(const In* in, float* out, size_t n, float iscale) {
    const __m256 vs = _mm256_set1_ps(iscale);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i c0, c1;
        load16(in + i, c0, c1);
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(c0), vs));
        _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(c1), vs));
    }
    return i;
}

} // namespace avx2
OV_TARGET_END

OV_AVX512_BEGIN("avx512f,avx512bw")
namespace avx512 {

// As avx2::q15_codes, sixteen int32 codes at a time, saturated to int16 only
// by the narrow or pack that follows.
inline __m512i q15_codes32(__m512 x, __m512 scale, __m512& top, __m512& bottom) {
    const __m512 e = _mm512_mul_ps(scale, x);
    top = _mm512_max_ps(e, top);
    bottom = _mm512_min_ps(e, bottom);
    const __m512 v = _mm512_min_ps(_mm512_set1_ps(32767.0f), e);
    // (v AND sign bit) OR 0.49999997 in one ternary-logic operation.
    const __m512 half = _mm512_castsi512_ps(_mm512_ternarylogic_epi32(
        _mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN), _mm512_castps_si512(_mm512_set1_ps(0.49999997f)), 0xEA));
    return _mm512_cvttps_epi32(_mm512_add_ps(v, half));
}

// The same codes saturated to int16 by the narrow (vpmovsdw), in order.
inline __m256i q15_codes(__m512 x, __m512 scale, __m512& top, __m512& bottom) {
    return _mm512_cvtsepi32_epi16(q15_codes32(x, scale, top, bottom));
}

template <Store S>
inline void store16(typename QuantTraits<S>::out_t* out, __m256i c) {
    if constexpr (S == Store::I16) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), c);
    } else if constexpr (S == Store::UQ15) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_xor_si256(c, _mm256_set1_epi16(-32768)));
    } else if constexpr (S == Store::U32) {
        _mm512_storeu_si512(out, _mm512_cvtepu16_epi32(c));
    } else {
        _mm512_storeu_si512(out, _mm512_cvtepu16_epi64(_mm256_castsi256_si128(c)));
        _mm512_storeu_si512(out + 8, _mm512_cvtepu16_epi64(_mm256_extracti128_si256(c, 1)));
    }
}

// Thirty-two int16 codes at a time without the clamp, for the stores whose
// pack saturates. With u = e + copysign(0.49999997, e) (e's sign is the
// clamped value's), trunc(u) is the rule's code wherever e lies in range;
// above it the code is 32767 or more and below it -32768 or less, which the
// pack saturates, and a NaN gives INT32_MIN, which packs to -32768 as the rule
// does. Only u >= 2^31 (cvttps2dq's INT32_MIN) would come out wrong: then the
// caller's clamped loop redoes the block (false returned, nothing counted).
// Rounding is monotonic, so e > 32767 exactly when u > 32767.5 and
// e < -32768 exactly when u < -32768.5: the clip test runs on the running
// extremes of u. One saturating pack of two vectors (it interleaves their
// 128-bit quarters, which the qword permutation puts back in order) costs half
// the two narrows it replaces. An output over the input (a caller converting
// in place) takes the clamped loop, which reads every value before its block
// is stored and is never redone.
template <Store S>
bool quant_unclamped(const float* in, typename QuantTraits<S>::out_t* out, size_t n, float scale,
                     uint8_t* clipped, size_t* done) {
    const auto in_lo = reinterpret_cast<uintptr_t>(in), out_lo = reinterpret_cast<uintptr_t>(out);
    if (in_lo < out_lo + n * sizeof(*out) && out_lo < in_lo + n * sizeof(*in))
        return false;
    const __m512 vs = _mm512_set1_ps(scale);
    const __m512i sign = _mm512_set1_epi32(INT32_MIN), half = _mm512_castps_si512(_mm512_set1_ps(0.49999997f));
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    // One pair of running extremes per vector of the loop, so that no
    // max/min waits for the one before it in the same pass.
    __m512 top0 = _mm512_setzero_ps(), bottom0 = top0, top1 = top0, bottom1 = top0;
    auto codes = [&](__m512 x, __m512& top, __m512& bottom) {
        const __m512 e = _mm512_mul_ps(vs, x);
        const __m512 u = _mm512_add_ps(e, _mm512_castsi512_ps(_mm512_ternarylogic_epi32(
                                              _mm512_castps_si512(e), sign, half, 0xEA)));
        top = _mm512_max_ps(u, top); // a NaN u leaves the running value
        bottom = _mm512_min_ps(u, bottom);
        return _mm512_cvttps_epi32(u);
    };
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512i c0 = codes(_mm512_loadu_ps(in + i), top0, bottom0);
        const __m512i c1 = codes(_mm512_loadu_ps(in + i + 16), top1, bottom1);
        __m512i p = _mm512_permutexvar_epi64(order, _mm512_packs_epi32(c0, c1));
        if constexpr (S == Store::UQ15)
            p = _mm512_xor_si512(p, _mm512_set1_epi16(-32768));
        _mm512_storeu_si512(out + i, p);
    }
    const __m512 top = _mm512_max_ps(top0, top1), bottom = _mm512_min_ps(bottom0, bottom1);
    if (_mm512_cmp_ps_mask(top, _mm512_set1_ps(2147483648.0f), _CMP_GE_OQ))
        return false;
    if (_mm512_cmp_ps_mask(top, _mm512_set1_ps(32767.5f), _CMP_GT_OQ) |
        _mm512_cmp_ps_mask(bottom, _mm512_set1_ps(-32768.5f), _CMP_LT_OQ))
        *clipped = 1;
    *done = i;
    return true;
}

template <Store S>
size_t quant(const float* in, typename QuantTraits<S>::out_t* out, size_t n, float scale, uint8_t* clipped) {
    const __m512 vs = _mm512_set1_ps(scale);
    __m512 top = _mm512_setzero_ps(), bottom = _mm512_setzero_ps();
    size_t i = 0;
    if constexpr (S == Store::I16 || S == Store::UQ15) {
        if (quant_unclamped<S>(in, out, n, scale, clipped, &i))
            return i;
    }
    {
        for (; i + 32 <= n; i += 32) {
            const __m256i c0 = q15_codes(_mm512_loadu_ps(in + i), vs, top, bottom);
            const __m256i c1 = q15_codes(_mm512_loadu_ps(in + i + 16), vs, top, bottom);
            store16<S>(out + i, c0);
            store16<S>(out + i + 16, c1);
        }
    }
    if (_mm512_cmp_ps_mask(top, _mm512_set1_ps(32767.0f), _CMP_GT_OQ) |
        _mm512_cmp_ps_mask(bottom, _mm512_set1_ps(-32768.0f), _CMP_LT_OQ))
        *clipped = 1;
    return i;
}

// Sixteen held codes as int32.
template <class In>
inline __m512i load16(const In* p) {
    if constexpr (std::is_same_v<In, int16_t>) {
        return _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    } else if constexpr (std::is_same_v<In, uint16_t>) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return _mm512_cvtepi16_epi32(_mm256_xor_si256(v, _mm256_set1_epi16(-32768)));
    } else if constexpr (std::is_same_v<In, uint32_t>) {
        return _mm512_srai_epi32(_mm512_slli_epi32(_mm512_loadu_si512(p), 16), 16);
    } else if constexpr (std::is_same_v<In, uint64_t>) {
        const __m256i a = _mm512_cvtepi64_epi32(_mm512_loadu_si512(p)); // low dwords, in order
        const __m256i b = _mm512_cvtepi64_epi32(_mm512_loadu_si512(p + 8));
        const __m512i v = _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
        return _mm512_srai_epi32(_mm512_slli_epi32(v, 16), 16);
    } else if constexpr (std::is_same_v<In, int32_t>) {
        return _mm512_loadu_si512(p);
    } else {
        static_assert(std::is_same_v<In, int8_t>);
        return _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
}

template <class In>
size_t dequant(const In* in, float* out, size_t n, float iscale) {
    const __m512 vs = _mm512_set1_ps(iscale);
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        _mm512_storeu_ps(out + i, _mm512_mul_ps(_mm512_cvtepi32_ps(load16(in + i)), vs));
        _mm512_storeu_ps(out + i + 16, _mm512_mul_ps(_mm512_cvtepi32_ps(load16(in + i + 16)), vs));
    }
    return i;
}

} // namespace avx512
OV_AVX512_END
#endif

using Level = ov::KernelLevel<ov::cpu_level_avx2_avx512bw, struct CvtKernels>;

// 2 for the AVX-512 loops, 1 for AVX2, 0 for the 16-byte ones.
int level() { return Level::current(); }

// How many leading values to convert one by one so that the wide loops store
// to whole cache lines (a 64-byte store across two lines costs about as much
// as two). Blocks too short to gain keep their alignment, as does an output
// not aligned to its own element size.
template <class Out>
size_t aligned_head(const Out* out, size_t count) {
    const auto addr = reinterpret_cast<uintptr_t>(out);
    if (count < 128 || addr % sizeof(Out) != 0)
        return 0;
    return ((64 - addr % 64) % 64) / sizeof(Out);
}

template <Store S>
void quant_steps(cvt_quantiser_t* q, const float* in, typename QuantTraits<S>::out_t* out, size_t count) {
    const float scale = q->scale;
    uint8_t clipped = q->clipped;
    size_t i = 0;
#if defined(__SSE2__)
    const int lv = level();
    if (lv == 2)
        i = avx512::quant<S>(in, out, count, scale, &clipped);
    if (lv >= 1) // AVX2 also takes a remainder of 16 or more left by AVX-512
        i += avx2::quant<S>(in + i, out + i, count - i, scale, &clipped);
    const __m128 vs = _mm_set1_ps(scale);
    __m128 clip = _mm_setzero_ps();
    for (; i + 8 <= count; i += 8) {
        const __m128i c0 = q15_codes(_mm_loadu_ps(in + i), vs, clip);
        const __m128i c1 = q15_codes(_mm_loadu_ps(in + i + 4), vs, clip);
        store8<S>(out + i, c0, c1);
    }
    if (_mm_movemask_ps(clip))
        clipped = 1;
#endif
    for (; i < count; ++i)
        out[i] = QuantTraits<S>::put(cvt_q15_quantise(scale, in[i], &clipped));
    q->clipped = clipped;
}

// ---- dequantisers -------------------------------------------------------

cvt_dequantiser_t* dequant_create(float scale) {
    if (scale <= 0.0f)
        return ov::refuse("scale must be > 0");
    auto* d = static_cast<cvt_dequantiser_t*>(std::calloc(1, sizeof(cvt_dequantiser_t)));
    if (d)
        d->iscale = 1.0f / scale;
    return d;
}

// The signed code each input type holds.
inline int32_t held(int16_t v) { return v; }
inline int32_t held(uint32_t v) { return static_cast<int16_t>(v & 0xFFFFu); }
inline int32_t held(uint64_t v) { return static_cast<int16_t>(v & 0xFFFFu); }
inline int32_t held(int32_t v) { return v; }
inline int32_t held(int8_t v) { return v; }
inline int32_t held(uint16_t v) { return static_cast<int32_t>(v) - 32768; }

#if defined(__SSE2__)
inline __m128i sext16_lo(__m128i v) { return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16); }
inline __m128i sext16_hi(__m128i v) { return _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16); }
inline __m128i low16_signed(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }

// Eight held codes as two vectors of four int32.
template <class In>
inline void load8(const In* p, __m128i& c0, __m128i& c1) {
    if constexpr (std::is_same_v<In, int16_t> || std::is_same_v<In, uint16_t>) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if constexpr (std::is_same_v<In, uint16_t>)
            v = _mm_xor_si128(v, _mm_set1_epi16(-32768)); // u - 32768 read as int16
        c0 = sext16_lo(v);
        c1 = sext16_hi(v);
    } else if constexpr (std::is_same_v<In, uint32_t>) {
        c0 = low16_signed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        c1 = low16_signed(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4)));
    } else if constexpr (std::is_same_v<In, uint64_t>) {
        auto low_dwords = [](const uint64_t* q) {
            const __m128i a = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), 0x08);
            const __m128i b = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 2)), 0x08);
            return _mm_unpacklo_epi64(a, b);
        };
        c0 = low16_signed(low_dwords(p));
        c1 = low16_signed(low_dwords(p + 4));
    } else if constexpr (std::is_same_v<In, int32_t>) {
        c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
    } else {
        static_assert(std::is_same_v<In, int8_t>);
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        const __m128i w = _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8);
        c0 = sext16_lo(w);
        c1 = sext16_hi(w);
    }
}
#endif

template <class In>
void dequant_steps(const cvt_dequantiser_t* d, const In* in, float* out, size_t count) {
    const float iscale = d->iscale;
    size_t i = 0;
#if defined(__SSE2__)
    const int lv = level();
    if (lv >= 1) // the scalar rule up to the first 64-byte boundary of out
        for (const size_t head = aligned_head(out, count); i < head; ++i)
            out[i] = cvt_dequantise(held(in[i]), iscale);
    if (lv == 2)
        i += avx512::dequant<In>(in + i, out + i, count - i, iscale);
    if (lv >= 1)
        i += avx2::dequant<In>(in + i, out + i, count - i, iscale);
    const __m128 vs = _mm_set1_ps(iscale);
    for (; i + 8 <= count; i += 8) {
        __m128i c0, c1;
        load8(in + i, c0, c1);
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(c0), vs));
        _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(c1), vs));
    }
#endif
    for (; i < count; ++i)
        out[i] = cvt_dequantise(held(in[i]), iscale);
}

} // namespace

// ---- C API ----------------------------------------------------------------

#define OV_CVT_QUANTISER(prefix, S)                                                                  \
    extern "C" cvt_quantiser_t* prefix##_create(float scale) { return quant_create(scale); }         \
    extern "C" void prefix##_destroy(cvt_quantiser_t* q) { std::free(q); }                          \
    extern "C" void prefix##_reset(cvt_quantiser_t* q) { q->clipped = 0; }                          \
    extern "C" uint64_t prefix##_state_bytes(const cvt_quantiser_t*) { return kQuantBlobBytes; }    \
    extern "C" void prefix##_get_state(const cvt_quantiser_t* q, void* out) { quant_get_state<S>(q, out); } \
    extern "C" int prefix##_set_state(cvt_quantiser_t* q, const void* blob) { return quant_set_state<S>(q, blob); } \
    extern "C" void prefix##_steps(cvt_quantiser_t* q, const float* in, QuantTraits<S>::out_t* out, size_t count) { \
        quant_steps<S>(q, in, out, count);                                                           \
    }

OV_CVT_QUANTISER(f32_to_i16, Store::I16)
OV_CVT_QUANTISER(f32_to_i16u32, Store::U32)
OV_CVT_QUANTISER(f32_to_i16u64, Store::U64)
OV_CVT_QUANTISER(f32_to_uq15, Store::UQ15)

#define OV_CVT_DEQUANTISER(prefix, In)                                                               \
    extern "C" cvt_dequantiser_t* prefix##_create(float scale) { return dequant_create(scale); }     \
    extern "C" void prefix##_destroy(cvt_dequantiser_t* d) { std::free(d); }                        \
    extern "C" void prefix##_reset(cvt_dequantiser_t*) {}                                           \
    extern "C" void prefix##_steps(cvt_dequantiser_t* d, const In* in, float* out, size_t count) {   \
        dequant_steps<In>(d, in, out, count);                                                        \
    }

OV_CVT_DEQUANTISER(i16_to_f32, int16_t)
OV_CVT_DEQUANTISER(i16u32_to_f32, uint32_t)
OV_CVT_DEQUANTISER(i16u64_to_f32, uint64_t)
OV_CVT_DEQUANTISER(i32_to_f32, int32_t)
OV_CVT_DEQUANTISER(i8_to_f32, int8_t)
OV_CVT_DEQUANTISER(uq15_to_f32, uint16_t)

// Test hook, not exported: run the loops of the given level (0 the 16-byte
// ones, 1 AVX2, 2 AVX-512) when the processor has it, or the best one for -1. Returns the
// highest level available.
namespace cvt_detail {
int force_kernel_level(int level) { return Level::force(level); }
} // namespace cvt_detail
