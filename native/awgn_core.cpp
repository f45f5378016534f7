// Gaussian noise generator.
#include "awgn/awgn_core.h"

#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "awgn_log.h"
#include "ov/ov_state.h"
#include "ov/ov_target.h"
#include "ov/ov_status.h"

namespace {

constexpr char kTag[4] = {'A', 'W', 'G', 'N'};
constexpr uint64_t kGamma = 0x9E3779B97F4A7C15ull;
constexpr size_t kChunk = 256;

// A private table, built exactly like the oscillator's, so this component
// never depends on the oscillator being linked or initialised.
alignas(64) float g_sin[65536];

void build_table() {
    const float step = 9.58738019e-5f;
    g_sin[0] = 0.0f;
    for (int i = 1; i < 65536; ++i)
        g_sin[i] = sinf(static_cast<float>(i) * step);
}

void ensure_table() {
    static std::once_flag once;
    std::call_once(once, build_table);
}

inline uint64_t mix(uint64_t z) {
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ull;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z;
}

inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

struct Xoshiro {
    uint64_t s0, s1, s2, s3;
    inline uint64_t next() {
        const uint64_t result = rotl(s0 + s3, 23) + s0;
        const uint64_t t = s1 << 17;
        s2 ^= s0;
        s3 ^= s1;
        s1 ^= s2;
        s0 ^= s3;
        s2 ^= t;
        s3 = rotl(s3, 45);
        return result;
    }
};

void seed_state(awgn_t* g) {
    for (int i = 0; i < 4; ++i)
        g->s[i] = mix(g->seed + static_cast<uint64_t>(i + 1) * kGamma);
    for (int k = 0; k < 8; ++k)
        for (int i = 0; i < 4; ++i)
            g->lanes[i][k] = mix(g->seed + static_cast<uint64_t>(k + i + 1) * kGamma);
}

// Turns a chunk of raw draws into samples. The draws are produced serially
// (the generator is one sequential stream), the arithmetic here is
// independent per sample and vectorises; sample i is
//   u = (a >> 40) + 1 scaled by 2^-24, in (0, 1], so the logarithm is finite
//   and u = 1 gives radius 0;  r = sqrtf(-2 log u) * amplitude;
//   I = r cos, Q = r sin, the angle index being the top 16 bits of b.
OV_TARGET_CLONES("avx512f", "avx2", "default") void shape_radius(const int32_t* m, size_t n, float amp,
                                                                   float* r) {
    for (size_t i = 0; i < n; ++i) {
        const float lu = static_cast<float>(ov::awgn_log_u(m[i]));
        r[i] = sqrtf(-2.0f * lu) * amp;
    }
}

// The angle step is a table look-up per sample, which the compiler leaves
// scalar; the vector bodies gather the same table entries and form the same
// single products, so every level gives the scalar rule's bits.
void angle_scalar(const float* r, const uint32_t* k, size_t n, ov_cf32* out) {
    for (size_t i = 0; i < n; ++i) {
        out[i].re = r[i] * g_sin[(k[i] + 16384u) & 0xFFFFu];
        out[i].im = r[i] * g_sin[k[i]];
    }
}

__attribute__((target("avx2"))) void angle_avx2(const float* r, const uint32_t* k, size_t n, ov_cf32* out) {
    const __m256i quarter = _mm256_set1_epi32(16384), wrap = _mm256_set1_epi32(0xFFFF);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i ks = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k + i));
        const __m256i kc = _mm256_and_si256(_mm256_add_epi32(ks, quarter), wrap);
        const __m256 rv = _mm256_loadu_ps(r + i);
        const __m256 re = _mm256_mul_ps(rv, _mm256_i32gather_ps(g_sin, kc, 4));
        const __m256 im = _mm256_mul_ps(rv, _mm256_i32gather_ps(g_sin, ks, 4));
        const __m256 lo = _mm256_unpacklo_ps(re, im); // samples 0 1 | 4 5
        const __m256 hi = _mm256_unpackhi_ps(re, im); // samples 2 3 | 6 7
        float* o = &out[i].re;
        _mm256_storeu_ps(o, _mm256_permute2f128_ps(lo, hi, 0x20));
        _mm256_storeu_ps(o + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
    }
    angle_scalar(r + i, k + i, n - i, out + i);
}

__attribute__((target("avx512f"))) void angle_avx512(const float* r, const uint32_t* k, size_t n,
                                                      ov_cf32* out) {
    const __m512i quarter = _mm512_set1_epi32(16384), wrap = _mm512_set1_epi32(0xFFFF);
    const __m512i first = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i second = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512i ks = _mm512_loadu_si512(k + i);
        const __m512i kc = _mm512_and_si512(_mm512_add_epi32(ks, quarter), wrap);
        const __m512 rv = _mm512_loadu_ps(r + i);
        const __m512 re = _mm512_mul_ps(rv, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, kc, g_sin, 4));
        const __m512 im = _mm512_mul_ps(rv, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, ks, g_sin, 4));
        float* o = &out[i].re;
        _mm512_storeu_ps(o, _mm512_permutex2var_ps(re, first, im));
        _mm512_storeu_ps(o + 16, _mm512_permutex2var_ps(re, second, im));
    }
    angle_scalar(r + i, k + i, n - i, out + i);
}

using Level = ov::KernelLevel<ov::cpu_level_avx2_avx512f, struct AwgnKernels>;

using angle_fn = void (*)(const float*, const uint32_t*, size_t, ov_cf32*);
constexpr angle_fn kAngle[] = {angle_scalar, angle_avx2, angle_avx512};

angle_fn angle_kernel() { return kAngle[Level::current()]; }

} // namespace

namespace awgn_detail {
// Test hook, not exported: run the angle step of the given level (0 the scalar
// rule, 1 AVX2, 2 AVX-512) when the processor has it, or the best one for -1.
// Returns the highest level available.
int force_kernel_level(int level) { return Level::force(level); }
} // namespace awgn_detail

extern "C" awgn_t* awgn_create(uint64_t seed, float amplitude) {
    ensure_table();
    auto* g = static_cast<awgn_t*>(std::calloc(1, sizeof(awgn_t)));
    if (!g)
        return nullptr;
    g->seed = seed;
    g->amplitude = amplitude;
    seed_state(g);
    return g;
}

extern "C" void awgn_destroy(awgn_t* g) { std::free(g); }
extern "C" void awgn_reset(awgn_t* g) { seed_state(g); }

extern "C" void awgn_reseed(awgn_t* g, uint64_t seed) {
    g->seed = seed;
    seed_state(g);
}

extern "C" float awgn_get_amplitude(const awgn_t* g) { return g->amplitude; }
extern "C" void awgn_set_amplitude(awgn_t* g, float amplitude) { g->amplitude = amplitude; }
extern "C" uint64_t awgn_state_bytes(const awgn_t*) { return 304; }

extern "C" void awgn_get_state(const awgn_t* g, void* out) {
    ov::StateWriter w(out, awgn_state_bytes(g), kTag, 1);
    for (uint64_t v : g->s)
        w.put(v);
    w.put_bytes(g->lanes, sizeof g->lanes);
}

extern "C" int awgn_set_state(awgn_t* g, const void* blob) {
    if (!ov::state_header_ok(blob, awgn_state_bytes(g), kTag, 1))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, awgn_state_bytes(g));
    for (uint64_t& v : g->s)
        v = r.get<uint64_t>();
    r.get_bytes(g->lanes, sizeof g->lanes);
    return OV_OK;
}

// The draws are one serial stream; BMI2's three-operand rotates and shifts
// spare the copies the two-operand forms need.
OV_TARGET_CLONES("bmi2", "default") void draw_chunk(Xoshiro& xs, size_t c, int32_t* m, uint32_t* k) {
    Xoshiro x = xs;
    for (size_t i = 0; i < c; ++i) {
        m[i] = static_cast<int32_t>(x.next() >> 40) + 1;
        k[i] = static_cast<uint32_t>(x.next() >> 48);
    }
    xs = x;
}

extern "C" size_t awgn_generate(awgn_t* g, size_t n, ov_cf32* out, size_t cap) {
    const size_t count = n < cap ? n : cap;
    Xoshiro x{g->s[0], g->s[1], g->s[2], g->s[3]};
    const float amp = g->amplitude;
    const angle_fn angle = angle_kernel();
    int32_t m[kChunk];
    uint32_t k[kChunk];
    alignas(64) float r[kChunk];
    for (size_t done = 0; done < count;) {
        const size_t c = count - done < kChunk ? count - done : kChunk;
        draw_chunk(x, c, m, k);
        shape_radius(m, c, amp, r);
        angle(r, k, c, out + done);
        done += c;
    }
    g->s[0] = x.s0;
    g->s[1] = x.s1;
    g->s[2] = x.s2;
    g->s[3] = x.s3;
    return count;
}

extern "C" size_t awgn_generate_max_out(const awgn_t*) { return 65536; }

extern "C" int awgn(uint64_t seed, size_t n, ov_cf32* out, float amplitude) {
    awgn_t* g = awgn_create(seed, amplitude);
    if (!g)
        return OV_ERR_NOMEM;
    awgn_generate(g, n, out, n);
    awgn_destroy(g);
    return OV_OK;
}

extern "C" float awgn_amplitude_for_snr(float snr_db, float signal_power) {
    return sqrtf(expf(snr_db * 0.1f * -2.3025851f) * (signal_power * 0.5f));
}
