// Fixed-point accumulators. The Q15 register is signed 64-bit; the Q8
// register wraps modulo 2^32 on every addition, so both are kept as unsigned
// patterns internally (a wrap is then defined) and the sums may be formed in
// any order: addition modulo 2^64 or 2^32 is associative, and the vector
// sums below give the bits of adding one sample at a time.
#include "arith/acc_fixed.h"

#include <cstdlib>

#include "arith/arith_kernels.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Holds one signed 64-bit register; every addition goes through add64, so an overflow wraps modulo
// 2^64 instead of being signed overflow.
struct acc_q15_t {
    int64_t acc;
};

// Holds one 32-bit register; additions go through add32 and wrap modulo 2^32.
struct acc_q8_t {
    int32_t acc;
};

namespace {

// The four-byte tag is written by get_state and checked by set_state, so a blob of one accumulator
// kind is refused by the other.
constexpr char kQ15Tag[4] = {'A', 'C', '1', '5'};
constexpr char kQ8Tag[4] = {'A', 'C', 'C', '8'};

// The addition is done in uint64_t, where a wrap is defined; for example INT64_MAX plus 1 gives
// the bit pattern of INT64_MIN. A negative value cast to uint64_t subtracts.
inline int64_t add64(int64_t acc, uint64_t v) { return static_cast<int64_t>(static_cast<uint64_t>(acc) + v); }
inline int32_t add32(int32_t acc, uint32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(acc) + v); }

// Sum of int16 samples modulo 2^64.
uint64_t sum_i16(const int16_t* x, size_t n) {
    // The SIMD partial sums land here first, and the scalar tail then adds onto them.
    uint64_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    // pmaddwd against ones gives exact pair sums; they are sign-extended into
    // 64-bit lanes before accumulating.
    const __m128i ones = _mm_set1_epi16(1);
    __m128i acc = _mm_setzero_si128();
    // Each pass takes eight samples. A pair sum lies within ±65536, so it fits int32 exactly. For
    // example, a pair sum of -3 (0xFFFFFFFD) is paired with the sign word 0xFFFFFFFF to become the
    // 64-bit value -3.
    for (; i + 8 <= n; i += 8) {
        const __m128i pairs = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)), ones);
        const __m128i sign = _mm_srai_epi32(pairs, 31);
        acc = _mm_add_epi64(acc, _mm_unpacklo_epi32(pairs, sign));
        acc = _mm_add_epi64(acc, _mm_unpackhi_epi32(pairs, sign));
    }
    // The two 64-bit lane totals are combined modulo 2^64.
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
    sum = lanes[0] + lanes[1];
#endif
    // Handles the last n mod 8 samples, or all of them without SSE2; for n = 19 the vector loop
    // takes 16 and this loop takes 3.
    for (; i < n; ++i)
        sum += static_cast<uint64_t>(int64_t(x[i]));
    return sum;
}

// Sum of int8 samples modulo 2^32.
uint32_t sum_i8(const int8_t* x, size_t n) {
    uint32_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i ones = _mm_set1_epi16(1);
    __m128i acc = _mm_setzero_si128();
    // Each byte is duplicated into both halves of a 16-bit lane and shifted right by 8, which
    // sign-extends it: 0xFE becomes 0xFEFE, then 0xFFFE, which is -2. The pair sums then wrap in
    // four 32-bit lanes.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8), ones));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8), ones));
    }
    uint32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
    sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
#endif
    // Takes the last n mod 16 samples.
    for (; i < n; ++i)
        sum += static_cast<uint32_t>(int32_t(x[i]));
    return sum;
}

} // namespace

// ---- Q15 ------------------------------------------------------------------

extern "C" acc_q15_t* acc_q15_create(int64_t initial) {
    // Returns null when allocation fails, and the register is set only on success.
    auto* o = static_cast<acc_q15_t*>(std::malloc(sizeof(acc_q15_t)));
    if (o)
        o->acc = initial;
    return o;
}

extern "C" void acc_q15_destroy(acc_q15_t* o) { std::free(o); }
// o must be non-null, as for every Q15 call except destroy.
extern "C" void acc_q15_reset(acc_q15_t* o) { o->acc = 0; }

extern "C" void acc_q15_steps(acc_q15_t* o, const int16_t* samples, size_t count) {
    o->acc = add64(o->acc, sum_i16(samples, count));
}

// The dot product's signed result is reinterpreted as unsigned, so a negative product lowers the
// register through the wrap.
extern "C" void acc_q15_madd(acc_q15_t* o, const int16_t* a, size_t n_a, const int16_t* b, size_t n_b) {
    o->acc = add64(o->acc, static_cast<uint64_t>(dot_q15(a, n_a, b, n_b)));
}

extern "C" int64_t acc_q15_get_acc(const acc_q15_t* o) { return o->acc; }
// Returns the same register as acc_q15_get_acc.
extern "C" int64_t acc_q15_get(const acc_q15_t* o) { return o->acc; }
extern "C" void acc_q15_set_acc(acc_q15_t* o, int64_t value) { o->acc = value; }

// Returns the value held before clearing, so consecutive dumps split the stream into disjoint
// totals.
extern "C" int64_t acc_q15_dump(acc_q15_t* o) {
    const int64_t v = o->acc;
    o->acc = 0;
    return v;
}

// The blob size is fixed at 24 bytes, whatever the object holds.
extern "C" uint64_t acc_q15_state_bytes(const acc_q15_t*) { return 24; }

extern "C" void acc_q15_get_state(const acc_q15_t* o, void* out) {
    ov::StateWriter w(out, 24, kQ15Tag, 1);
    w.put(o->acc);
}

// A blob with a bad header returns OV_ERR_INVALID and leaves the register unchanged.
extern "C" int acc_q15_set_state(acc_q15_t* o, const void* blob) {
    if (!ov::state_header_ok(blob, 24, kQ15Tag, 1))
        return OV_ERR_INVALID;
    o->acc = ov::StateReader(blob, 24).get<int64_t>();
    return OV_OK;
}

// ---- Q8 -------------------------------------------------------------------

extern "C" acc_q8_t* acc_q8_create(int32_t initial) {
    auto* o = static_cast<acc_q8_t*>(std::malloc(sizeof(acc_q8_t)));
    if (o)
        o->acc = initial;
    return o;
}

extern "C" void acc_q8_destroy(acc_q8_t* o) { std::free(o); }
extern "C" void acc_q8_reset(acc_q8_t* o) { o->acc = 0; }

extern "C" void acc_q8_steps(acc_q8_t* o, const int8_t* samples, size_t count) {
    o->acc = add32(o->acc, sum_i8(samples, count));
}

extern "C" void acc_q8_madd(acc_q8_t* o, const int8_t* a, size_t n_a, const int8_t* b, size_t n_b) {
    // The cast to uint32_t keeps only the low 32 bits of the dot product, consistent with the
    // 32-bit wrap.
    o->acc = add32(o->acc, static_cast<uint32_t>(dot_q8(a, n_a, b, n_b)));
}

extern "C" int32_t acc_q8_get_acc(const acc_q8_t* o) { return o->acc; }
extern "C" int32_t acc_q8_get(const acc_q8_t* o) { return o->acc; }
extern "C" void acc_q8_set_acc(acc_q8_t* o, int32_t value) { o->acc = value; }

// Returns the old value and zeroes the register.
extern "C" int32_t acc_q8_dump(acc_q8_t* o) {
    const int32_t v = o->acc;
    o->acc = 0;
    return v;
}

// Four bytes fewer than Q15, because the register is int32.
extern "C" uint64_t acc_q8_state_bytes(const acc_q8_t*) { return 20; }

extern "C" void acc_q8_get_state(const acc_q8_t* o, void* out) {
    ov::StateWriter w(out, 20, kQ8Tag, 1);
    w.put(o->acc);
}

// On a header mismatch the register keeps its value.
extern "C" int acc_q8_set_state(acc_q8_t* o, const void* blob) {
    if (!ov::state_header_ok(blob, 20, kQ8Tag, 1))
        return OV_ERR_INVALID;
    o->acc = ov::StateReader(blob, 20).get<int32_t>();
    return OV_OK;
}
