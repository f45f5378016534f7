// ADC model: scale, optional TPDF dither, round half away from zero,
// saturate to the converter's width (the rule itself is adc_step in the
// header, shared with the cvt module's one-value step).
#include "cvt/adc_core.h"

#include <cmath>
#include <cstdlib>

#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "ov/ov_target.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr char kAdcTag[4] = {'A', 'D', 'C', ' '};
constexpr uint64_t kAdcBlobBytes = 64;

// The two's-complement limits of a width of 1..64 bits.
void limits_for(uint32_t bits, int64_t* hi, int64_t* lo) {
    if (bits >= 64) {
        *hi = INT64_MAX;
        *lo = INT64_MIN;
    } else {
        *hi = (int64_t{1} << (bits - 1)) - 1;
        *lo = -(int64_t{1} << (bits - 1));
    }
}

// ---- the block loop --------------------------------------------------------
// adc_step one sample at a time is a chain of compares and branches; with
// AVX-512 (F and DQ) the same operations run on eight samples side by side:
//  - g = (double)x * scale, then g = d + g with the dither d formed exactly as
//    adc_step forms it (the int32 product and state converted to double,
//    summed, times 2^-32);
//  - the over, under and NaN tests are the rule's compares on g; the code of
//    the remaining lanes is cvttpd2qq of g + copysign(0.49999999999999994, g),
//    the same truncation as the scalar cast, and the limits are blended in.
// The dither states are the rule's own sequence, sixteen consecutive ones to a
// vector. xorshift32 is linear over GF(2), so sixteen steps from a state are
// the XOR of sixteen steps from each of its eight nibbles alone: eight
// 16-entry tables (one vpermd each) move all sixteen lanes on by sixteen
// states at once, where the serial chain needs six dependent operations per
// state.

constexpr uint32_t xorshift32(uint32_t s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

struct Jump16 {
    uint32_t t[8][16]; // t[k][v]: sixteen steps from the state v << 4k
};

constexpr Jump16 make_jump16() {
    Jump16 j{};
    for (int k = 0; k < 8; ++k)
        for (uint32_t v = 0; v < 16; ++v) {
            uint32_t x = v << (4 * k);
            for (int n = 0; n < 16; ++n)
                x = xorshift32(x);
            j.t[k][v] = x;
        }
    return j;
}

alignas(64) constexpr Jump16 kJump16 = make_jump16();

int detect_level() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") ? 1 : 0;
#else
    return 0;
#endif
}
using Level = ov::KernelLevel<detect_level, struct AdcKernels>;

int level() { return Level::current(); }

#if defined(__x86_64__)
OV_AVX512_BEGIN("avx512f,avx512dq")
namespace avx512 {

// The rule's saturation and rounding for eight values of g.
template <bool Wide>
struct Codes {
    __m512d hi, lo;
    __m512i code_hi, code_lo, sign, half;
    __mmask8 clipped = 0;

    explicit Codes(const adc_t* a)
        // Wide (55 bits and more): the high limit is tested as g >= 2^(bits-1).
        : hi(_mm512_set1_pd(Wide ? -static_cast<double>(a->clip_min) : static_cast<double>(a->clip_max))),
          lo(_mm512_set1_pd(static_cast<double>(a->clip_min))), code_hi(_mm512_set1_epi64(a->clip_max)),
          code_lo(_mm512_set1_epi64(a->clip_min)), sign(_mm512_set1_epi64(INT64_MIN)),
          half(_mm512_castpd_si512(_mm512_set1_pd(0.49999999999999994))) {}

    void store(__m512d g, int64_t* out) {
        const __mmask8 over = _mm512_cmp_pd_mask(g, hi, Wide ? _CMP_GE_OQ : _CMP_GT_OQ);
        const __mmask8 under = _mm512_cmp_pd_mask(g, lo, _CMP_LT_OQ);
        const __mmask8 nan = _mm512_cmp_pd_mask(g, g, _CMP_UNORD_Q);
        clipped |= over | under;
        const __m512d r = _mm512_add_pd(
            g, _mm512_castsi512_pd(_mm512_ternarylogic_epi64(_mm512_castpd_si512(g), sign, half, 0xEA)));
        __m512i c = _mm512_cvttpd_epi64(r);
        c = _mm512_mask_mov_epi64(c, over, code_hi);
        c = _mm512_mask_mov_epi64(c, under | nan, code_lo);
        _mm512_storeu_si512(out, c);
    }
};

// Sixteen states on by sixteen: lane j from s_n+j to s_n+16+j.
inline __m512i jump16(__m512i s, const __m512i (&t)[8]) {
    __m512i r0 = _mm512_permutexvar_epi32(s, t[0]); // vpermd reads the index's low four bits
    __m512i r1 = _mm512_permutexvar_epi32(_mm512_srli_epi32(s, 4), t[1]);
    __m512i r2 = _mm512_permutexvar_epi32(_mm512_srli_epi32(s, 8), t[2]);
    __m512i r3 = _mm512_permutexvar_epi32(_mm512_srli_epi32(s, 12), t[3]);
    r0 = _mm512_xor_si512(r0, _mm512_permutexvar_epi32(_mm512_srli_epi32(s, 16), t[4]));
    r1 = _mm512_xor_si512(r1, _mm512_permutexvar_epi32(_mm512_srli_epi32(s, 20), t[5]));
    r2 = _mm512_xor_si512(r2, _mm512_permutexvar_epi32(_mm512_srli_epi32(s, 24), t[6]));
    r3 = _mm512_xor_si512(r3, _mm512_permutexvar_epi32(_mm512_srli_epi32(s, 28), t[7]));
    return _mm512_xor_si512(_mm512_xor_si512(r0, r1), _mm512_xor_si512(r2, r3));
}

// Whole blocks (of eight, or of sixteen with dither); returns how many
// samples were done. `a` is a local copy whose flag and dither state are
// updated.
template <bool Wide>
size_t plain(adc_t* a, const float* in, int64_t* out, size_t n) {
    const __m512d scale = _mm512_set1_pd(a->scale);
    Codes<Wide> codes(a);
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        codes.store(_mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(in + i)), scale), out + i);
    if (codes.clipped)
        a->clipped = 1;
    return i;
}

template <bool Wide>
size_t dithered(adc_t* a, const float* in, int64_t* out, size_t n) {
    if (n < 16)
        return 0;
    const __m512d scale = _mm512_set1_pd(a->scale);
    const __m512i golden = _mm512_set1_epi32(static_cast<int32_t>(0x9E3779B1u));
    const __m512d two_m32 = _mm512_set1_pd(0x1p-32);
    __m512i t[8];
    for (int k = 0; k < 8; ++k)
        t[k] = _mm512_load_si512(kJump16.t[k]);
    Codes<Wide> codes(a);
    alignas(64) uint32_t first[16];
    uint32_t s = a->dither_state;
    for (uint32_t& v : first)
        v = s = xorshift32(s);
    __m512i states = _mm512_load_si512(first), used = states;
    auto dither = [&](__m256i sv, __m256i mv) {
        return _mm512_mul_pd(_mm512_add_pd(_mm512_cvtepi32_pd(mv), _mm512_cvtepi32_pd(sv)), two_m32);
    };
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i m = _mm512_mullo_epi32(states, golden);
        const __m512d g0 = _mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(in + i)), scale);
        const __m512d g1 = _mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(in + i + 8)), scale);
        const __m512d d0 = dither(_mm512_castsi512_si256(states), _mm512_castsi512_si256(m));
        const __m512d d1 = dither(_mm512_extracti64x4_epi64(states, 1), _mm512_extracti64x4_epi64(m, 1));
        codes.store(_mm512_add_pd(d0, g0), out + i);
        codes.store(_mm512_add_pd(d1, g1), out + i + 8);
        used = states;
        states = jump16(states, t);
    }
    alignas(64) uint32_t last[16];
    _mm512_store_si512(last, used);
    a->dither_state = last[15];
    if (codes.clipped)
        a->clipped = 1;
    return i;
}

size_t block(adc_t* a, const float* in, int64_t* out, size_t n) {
    const bool wide = a->bits >= 55;
    if (a->dithering)
        return wide ? dithered<true>(a, in, out, n) : dithered<false>(a, in, out, n);
    return wide ? plain<true>(a, in, out, n) : plain<false>(a, in, out, n);
}

} // namespace avx512
OV_AVX512_END
#endif

} // namespace

// Test hook, not exported: 0 runs the scalar rule only, 1 the AVX-512 loop
// when the processor has it, -1 the best. Returns the highest level available.
namespace adc_detail {
int force_kernel_level(int level) { return Level::force(level); }
} // namespace adc_detail

extern "C" adc_t* adc_create(uint32_t bits, int dithering, float dbfs) {
    if (bits < 1 || bits > 64)
        return ov::refuse("bits must be 1 to 64");
    if (dithering < 0)
        return ov::refuse("dithering must be >= 0");
    auto* a = static_cast<adc_t*>(std::calloc(1, sizeof(adc_t)));
    if (!a)
        return nullptr;
    a->scale = std::exp(static_cast<double>(dbfs) * -0.05 * 2.302585092994046) * std::ldexp(1.0, int(bits) - 1);
    limits_for(bits, &a->clip_max, &a->clip_min);
    a->bits = bits;
    a->dbfs = dbfs;
    a->dithering = dithering;
    a->dither_state = ADC_DITHER_SEED;
    return a;
}

extern "C" void adc_destroy(adc_t* a) { std::free(a); }

extern "C" void adc_reset(adc_t* a) {
    a->clipped = 0;
    a->dither_state = ADC_DITHER_SEED;
}

extern "C" void adc_steps(adc_t* a, const float* in, int64_t* out, size_t count) {
    // A local copy keeps the state in registers; adc_step writes back only
    // the flag and the dither state, copied out at the end.
    adc_t local = *a;
    size_t i = 0;
#if defined(__x86_64__)
    if (level() == 1)
        i = avx512::block(&local, in, out, count);
#endif
    for (; i < count; ++i)
        out[i] = adc_step(&local, in[i]);
    a->clipped = local.clipped;
    a->dither_state = local.dither_state;
}

extern "C" uint64_t adc_state_bytes(const adc_t*) { return kAdcBlobBytes; }

extern "C" void adc_get_state(const adc_t* a, void* out) {
    ov::StateWriter w(out, kAdcBlobBytes, kAdcTag, 1);
    w.put(a->scale);
    w.put(a->clip_max);
    w.put(a->clip_min);
    w.put(a->bits);
    w.put(a->dbfs);
    w.put(a->dithering);
    w.put(a->clipped);
    w.put_bytes("\0\0\0", 3);
    w.put(a->dither_state);
    w.put_bytes("\0\0\0\0", 4);
}

// The blob carries the whole converter, so it is taken over only when it
// describes one that adc_create could have made: a width of 1..64 with its
// own clip limits, non-negative dithering, a flag of 0 or 1, zero padding.
extern "C" int adc_set_state(adc_t* a, const void* blob) {
    if (!ov::state_header_ok(blob, kAdcBlobBytes, kAdcTag, 1))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, kAdcBlobBytes);
    adc_t t{};
    t.scale = r.get<double>();
    t.clip_max = r.get<int64_t>();
    t.clip_min = r.get<int64_t>();
    t.bits = r.get<uint32_t>();
    t.dbfs = r.get<float>();
    t.dithering = r.get<int32_t>();
    t.clipped = r.get<uint8_t>();
    uint8_t pad1[3];
    r.get_bytes(pad1, 3);
    t.dither_state = r.get<uint32_t>();
    uint8_t pad2[4];
    r.get_bytes(pad2, 4);
    if (t.bits < 1 || t.bits > 64 || t.dithering < 0 || t.clipped > 1)
        return OV_ERR_INVALID;
    int64_t hi, lo;
    limits_for(t.bits, &hi, &lo);
    if (t.clip_max != hi || t.clip_min != lo)
        return OV_ERR_INVALID;
    for (uint8_t b : pad1)
        if (b)
            return OV_ERR_INVALID;
    for (uint8_t b : pad2)
        if (b)
            return OV_ERR_INVALID;
    *a = t;
    return OV_OK;
}
