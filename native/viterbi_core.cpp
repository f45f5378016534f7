// Soft-decision Viterbi decoder with a fixed traceback depth, and branch
// (node) synchronisation over it.
//
// Metrics are single-precision sums of soft symbols, larger is better. Each
// branch adds the branch metric to both predecessors of every state, keeps
// the larger (the even predecessor on a tie), records the choice in a
// circular row of decisions, normalises so the best metric is 0, and, once
// D rows are filled, traces back D - 1 rows from the best state to emit one
// bit. Soft symbols are sanitised first (NaN to 0, magnitudes clamped), so
// every metric stays finite: a NaN would otherwise make every comparison
// false and freeze the decoder on zeros until a reset.
//
// The traceback of each branch follows the previous branch's where it can:
// the states that trace passed through are kept, one per decision row, and
// once a new trace reaches the state the previous one held in the same row,
// the rest of its way is the previous one's (the rows below are the same
// decisions, read from the same states), so it stops there. Survivor paths
// merge within a few rows, so a bit usually costs one or two steps instead of
// D - 1, and it is the same bit a full traceback reaches.
//
// The fast path (constraint length 5 to 9 on a processor with AVX2 or
// AVX-512) runs the same add-compare-select eight or sixteen states to a
// vector: each lane does the reference's own additions and comparison, and
// the normalising maximum is exact whatever the order it is found in, so the
// metrics and decisions are the reference's bits.
#include "codes/viterbi_core.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codes_detail.h"
#include "ov/ov_checked.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "ov/ov_target.h"

// ---- state ------------------------------------------------------------------

struct viterbi_t {
    conv_code_t code;
    uint64_t depth;      // D >= 1 branches
    uint32_t nstates;    // 2^(k-1)
    float* metric;       // path metric of every state after the last branch
    float* metric_next;  // scratch for the next branch, swapped with metric
    uint8_t* decisions;  // D rows of nstates: 1 when the state came from prev1
    uint64_t pos;        // row the next branch writes
    uint64_t count;      // rows filled, at most D
    uint32_t* prev0;     // even predecessor of each state
    uint32_t* prev1;     // odd predecessor
    uint32_t* out0;      // n-bit output pattern of the branch prev0 -> state
    uint32_t* out1;      // ... prev1 -> state
    uint32_t* bit;       // input bit that leads into the state
    // The last traceback: the state it passed through in each decision row
    // (nstates <= 256, so a byte holds one).
    uint8_t* trace;
    int trace_valid;     // 0 until a traceback has run since the reset or restore
    int mirrored;        // out1[s] = out0[s + ns/2] and out0[s] = out1[s + ns/2] for s < ns/2
};

namespace {

constexpr char kTag[4] = {'V', 'T', 'R', 'B'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kFixedBytes = 80;

// Start metric of every state but 0 (bit pattern 0xFE7FFFFF, about -2^126):
// far enough below that the all-zero state wins, as after a reset encoder,
// yet finite so that sums with branch metrics stay finite.
float start_metric() {
    const uint32_t bits = 0xFE7FFFFFu;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// NaN is an erasure; the clamp keeps every sum of n <= 6 symbols and any
// finite metric finite.
inline float sane_llr(float x) {
    if (std::isnan(x))
        return 0.0f;
    if (x > VITERBI_LLR_MAX)
        return VITERBI_LLR_MAX;
    if (x < -VITERBI_LLR_MAX)
        return -VITERBI_LLR_MAX;
    return x;
}

// bm[p] for every n-bit output pattern p: +L_l where bit l of p is 0, -L_l
// where it is 1, summed over l in increasing order.
inline void branch_metrics(const float* llr, uint32_t n, float* bm) {
    float s[6];
    for (uint32_t l = 0; l < n; ++l)
        s[l] = sane_llr(llr[l]);
    for (uint32_t p = 0; p < (1u << n); ++p) {
        float acc = 0.0f;
        for (uint32_t l = 0; l < n; ++l)
            acc += ((p >> l) & 1u) ? -s[l] : s[l];
        bm[p] = acc;
    }
}

void start_state(viterbi_t* v) {
    const float low = start_metric();
    v->metric[0] = 0.0f;
    for (uint32_t s = 1; s < v->nstates; ++s)
        v->metric[s] = low;
    std::memset(v->decisions, 0, v->depth * v->nstates);
    v->pos = 0;
    v->count = 0;
    v->trace_valid = 0;
}

// Decision bytes and blob size for a depth; false when either overflows or the
// decisions would exceed the cap.
bool depth_sizes(uint64_t depth, uint32_t nstates, uint64_t* dec_bytes, uint64_t* blob_bytes) {
    uint64_t d, b;
    if (depth == 0 || !ov::checked_mul(depth, uint64_t{nstates}, &d) || d > VITERBI_DECISION_BYTES_MAX)
        return false;
    if (!ov::checked_mul(depth + 4, uint64_t{nstates}, &b) || !ov::checked_add(b, kFixedBytes, &b))
        return false;
    *dec_bytes = d;
    *blob_bytes = b;
    return true;
}

// One branch: add-compare-select into metric_next and the decision row,
// normalise, swap. Returns the best state (the first with the largest metric).
uint32_t acs_branch(viterbi_t* v, const float* bm, uint8_t* row) {
    const uint32_t ns = v->nstates;
    const float* m = v->metric;
    float* mn = v->metric_next;
    float best_m = -3.4028235e38f;
    uint32_t best = 0;
    for (uint32_t s = 0; s < ns; ++s) {
        const float c1 = m[v->prev1[s]] + bm[v->out1[s]];
        const float c0 = m[v->prev0[s]] + bm[v->out0[s]];
        const bool d = c1 > c0;
        const float c = d ? c1 : c0;
        row[s] = d ? 1 : 0;
        mn[s] = c;
        if (c > best_m) {
            best_m = c;
            best = s;
        }
    }
    for (uint32_t s = 0; s < ns; ++s)
        mn[s] -= best_m;
    v->metric_next = v->metric;
    v->metric = mn;
    return best;
}

// The ring of decision rows and the last trace, with the fields a branch
// moves on held in locals for the length of one call (stores through the
// byte pointers would otherwise make the compiler reload them at every step).
struct Ring {
    uint8_t* decisions;
    uint8_t* trace;
    uint64_t depth, pos, count;
    uint32_t ns, top; // nstates, and k - 2: the shift to a state's own bit
    bool follow;      // the trace holds the previous branch's traceback

    explicit Ring(const viterbi_t* v)
        : decisions(v->decisions), trace(v->trace), depth(v->depth), pos(v->pos), count(v->count),
          ns(v->nstates), top(v->code.k - 2), follow(v->trace_valid != 0) {}
    void store(viterbi_t* v) const {
        v->pos = pos;
        v->count = count;
        v->trace_valid = follow;
    }
    // The row this branch writes.
    uint8_t* row() const { return decisions + pos * ns; }
    // Moves past the row just written; true when the branch emits a bit.
    bool advance() {
        pos = pos + 1 == depth ? 0 : pos + 1;
        if (count < depth)
            ++count;
        return count == depth;
    }
    // The bit of the state D - 1 branches before the newest on the survivor
    // path of `s`. The newest row is the one just written, the row at pos the
    // oldest, whose state is the one wanted. Each step goes to the chosen
    // predecessor, (2s + decision) mod ns. The new trace is written over the
    // previous one row by row until it reaches the state the previous one
    // held in that row: from there on the two are the same. The newest row's
    // old entry was the previous trace's oldest, so it is written first, unread.
    uint8_t bit(uint32_t s) {
        const uint64_t oldest = pos;
        uint64_t r = oldest == 0 ? depth - 1 : oldest - 1;
        trace[r] = static_cast<uint8_t>(s);
        while (r != oldest) {
            s = ((s << 1) | decisions[r * ns + s]) & (ns - 1);
            r = r == 0 ? depth - 1 : r - 1;
            if (follow && trace[r] == s)
                break;
            trace[r] = static_cast<uint8_t>(s);
        }
        follow = true;
        return static_cast<uint8_t>(trace[oldest] >> top);
    }
};

// The reference decoder: one branch at a time.
uint64_t decode_reference(viterbi_t* v, const float* llr, uint64_t branches, uint8_t* out) {
    const uint32_t n = v->code.n;
    float bm[64];
    uint64_t written = 0;
    Ring ring(v);
    for (uint64_t j = 0; j < branches; ++j) {
        branch_metrics(llr + j * n, n, bm);
        const uint32_t best = acs_branch(v, bm, ring.row());
        if (ring.advance())
            out[written++] = ring.bit(best);
    }
    ring.store(v);
    return written;
}

// ---- AVX-512 kernel -----------------------------------------------------------
//
// NV vectors of 16 states (NS = 16 NV states), W register words (0: trace
// back instead). The output states s and s + NS/2 share their predecessors
// 2i and 2i + 1 (i = s mod NS/2), so one even/odd split of the metrics feeds
// two output vectors.

#define VIT_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,bmi")))

// GCC 12 reports the intrinsics' own undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The 2^n branch metrics of one branch in vector lanes (n <= 4): lane p holds
// the reference's ((0 + (+-L_0)) + (+-L_1)) + ..., the sign of L_l flipped where
// bit l of p is set (negation is a sign flip, so the sums are the same bits).
VIT_AVX512 inline __m512 branch_metrics_avx512(const float* llr, uint32_t n) {
    const __m128 raw = _mm_maskz_loadu_ps(static_cast<__mmask8>((1u << n) - 1), llr);
    const __m128 lim = _mm_set1_ps(VITERBI_LLR_MAX);
    __m128 sv = _mm_min_ps(_mm_max_ps(raw, _mm_sub_ps(_mm_setzero_ps(), lim)), lim);
    sv = _mm_and_ps(sv, _mm_cmp_ps(raw, raw, _CMP_ORD_Q)); // NaN: an erasure, 0
    const __m512 s512 = _mm512_castps128_ps512(sv);
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m512 acc = _mm512_setzero_ps();
    for (uint32_t l = 0; l < n; ++l) {
        const __m512 L = _mm512_permutexvar_ps(_mm512_set1_epi32(static_cast<int>(l)), s512);
        // sign bit where bit l of the pattern (the lane) is set
        const __m512i sign = _mm512_slli_epi32(_mm512_srli_epi32(lane, l), 31);
        acc = _mm512_add_ps(acc, _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(L), sign)));
    }
    return acc;
}

template <int NV>
VIT_AVX512 uint64_t decode_avx512(viterbi_t* v, const float* llr, uint64_t branches, uint8_t* out) {
    constexpr int HV = NV / 2;
    const uint32_t n = v->code.n;
    const bool mirrored = v->mirrored != 0;
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);

    __m512 m[NV];
    for (int i = 0; i < NV; ++i)
        m[i] = _mm512_loadu_ps(v->metric + 16 * i);
    alignas(64) float bm[64] = {};
    uint64_t written = 0;
    Ring ring(v);
    for (uint64_t j = 0; j < branches; ++j) {
        __m512 tab;
        if (n <= 4) {
            tab = branch_metrics_avx512(llr + j * n, n);
        } else {
            branch_metrics(llr + j * n, n, bm);
            tab = _mm512_setzero_ps();
        }
        uint8_t* row = ring.row();
        __m512 nm[NV];
        __mmask16 dec[NV];
        for (int h = 0; h < HV; ++h) {
            const __m512 E = _mm512_permutex2var_ps(m[2 * h], even, m[2 * h + 1]);
            const __m512 O = _mm512_permutex2var_ps(m[2 * h], odd, m[2 * h + 1]);
            __m512 b0, b1;
            for (int part = 0; part < 2; ++part) {
                const int vi = h + part * HV;
                if (part == 1 && mirrored) {
                    // The upper states' branches carry the lower ones' outputs
                    // crosswise (codes whose polynomials all tap both ends).
                    std::swap(b0, b1);
                } else {
                    const __m512i i0 = _mm512_loadu_si512(v->out0 + 16 * vi);
                    const __m512i i1 = _mm512_loadu_si512(v->out1 + 16 * vi);
                    if (n <= 4) {
                        b0 = _mm512_permutexvar_ps(i0, tab);
                        b1 = _mm512_permutexvar_ps(i1, tab);
                    } else {
                        b0 = _mm512_i32gather_ps(i0, bm, 4);
                        b1 = _mm512_i32gather_ps(i1, bm, 4);
                    }
                }
                const __m512 c0 = _mm512_add_ps(E, b0);
                const __m512 c1 = _mm512_add_ps(O, b1);
                const __mmask16 k = _mm512_cmp_ps_mask(c1, c0, _CMP_GT_OQ);
                nm[vi] = _mm512_mask_blend_ps(k, c0, c1);
                dec[vi] = k;
            }
        }
        // The decision row, one byte per state, 64 states to a store.
        if constexpr (NV == 2) {
            const __mmask32 k32 = _cvtu32_mask32(uint32_t{dec[0]} | uint32_t{dec[1]} << 16);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), _mm256_maskz_set1_epi8(k32, 1));
        }
        for (int i = 0; i + 3 < NV; i += 4) {
            const __mmask64 k64 = _cvtu64_mask64(uint64_t{dec[i]} | uint64_t{dec[i + 1]} << 16 |
                                                 uint64_t{dec[i + 2]} << 32 | uint64_t{dec[i + 3]} << 48);
            _mm512_storeu_si512(row + 16 * i, _mm512_maskz_set1_epi8(k64, 1));
        }
        // The largest metric in every lane. No metric is ever -0 (a branch
        // metric is never -0, so neither is a sum), so the maximum is the best
        // state's own value to the bit.
        __m512 t[NV];
        for (int i = 0; i < NV; ++i)
            t[i] = nm[i];
        for (int w = NV; w > 1; w /= 2)
            for (int i = 0; i < w / 2; ++i)
                t[i] = _mm512_max_ps(t[i], t[i + w / 2]);
        __m512 mx = t[0];
        mx = _mm512_max_ps(mx, _mm512_shuffle_f32x4(mx, mx, _MM_SHUFFLE(1, 0, 3, 2)));
        mx = _mm512_max_ps(mx, _mm512_shuffle_f32x4(mx, mx, _MM_SHUFFLE(2, 3, 0, 1)));
        mx = _mm512_max_ps(mx, _mm512_permute_ps(mx, _MM_SHUFFLE(1, 0, 3, 2)));
        mx = _mm512_max_ps(mx, _mm512_permute_ps(mx, _MM_SHUFFLE(2, 3, 0, 1)));
        for (int i = 0; i < NV; ++i)
            m[i] = _mm512_sub_ps(nm[i], mx);

        if (ring.advance()) {
            // First state holding the maximum, without a data-dependent branch
            // within each 64 states.
            uint32_t best = 0;
            for (int g = 0; g < NV; g += 4) {
                uint64_t eq = 0;
                for (int i = 0; i < 4 && g + i < NV; ++i)
                    eq |= uint64_t{_mm512_cmp_ps_mask(nm[g + i], mx, _CMP_EQ_OQ)} << (16 * i);
                if (eq) {
                    best = 16 * g + static_cast<uint32_t>(__builtin_ctzll(eq));
                    break;
                }
            }
            out[written++] = ring.bit(best);
        }
    }
    for (int i = 0; i < NV; ++i)
        _mm512_storeu_ps(v->metric + 16 * i, m[i]);
    ring.store(v);
    return written;
}

// ---- AVX2 kernel --------------------------------------------------------------
//
// The same scheme eight states to a vector (constraint length 5 to 9), for
// processors without AVX-512.

#define VIT_AVX2 __attribute__((target("avx2,bmi,bmi2")))

template <int NV>
VIT_AVX2 uint64_t decode_avx2(viterbi_t* v, const float* llr, uint64_t branches, uint8_t* out) {
    constexpr int HV = NV / 2;
    const uint32_t n = v->code.n;
    const bool mirrored = v->mirrored != 0;
    // sign bit of lane p where bit l of p is set
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);

    __m256 m[NV];
    for (int i = 0; i < NV; ++i)
        m[i] = _mm256_loadu_ps(v->metric + 8 * i);
    alignas(64) float bm[64] = {};
    uint64_t written = 0;
    Ring ring(v);
    for (uint64_t j = 0; j < branches; ++j) {
        __m256 tab = _mm256_setzero_ps();
        if (n <= 3) {
            // ((0 + (+-L_0)) + (+-L_1)) + ..., as the reference sums them
            for (uint32_t l = 0; l < n; ++l) {
                const __m256 L = _mm256_set1_ps(sane_llr(llr[j * n + l]));
                const __m256i sign = _mm256_slli_epi32(_mm256_srli_epi32(lane, static_cast<int>(l)), 31);
                tab = _mm256_add_ps(tab, _mm256_castsi256_ps(_mm256_xor_si256(_mm256_castps_si256(L), sign)));
            }
        } else {
            branch_metrics(llr + j * n, n, bm);
        }
        uint8_t* row = ring.row();
        __m256 nm[NV];
        for (int h = 0; h < HV; ++h) {
            const __m256 a = m[2 * h], b = m[2 * h + 1];
            const __m256 E = _mm256_castpd_ps(_mm256_permute4x64_pd(
                _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
            const __m256 O = _mm256_castpd_ps(_mm256_permute4x64_pd(
                _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
            __m256 b0, b1;
            for (int part = 0; part < 2; ++part) {
                const int vi = h + part * HV;
                if (part == 1 && mirrored) {
                    std::swap(b0, b1);
                } else {
                    const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v->out0 + 8 * vi));
                    const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v->out1 + 8 * vi));
                    if (n <= 3) {
                        b0 = _mm256_permutevar8x32_ps(tab, i0);
                        b1 = _mm256_permutevar8x32_ps(tab, i1);
                    } else {
                        b0 = _mm256_i32gather_ps(bm, i0, 4);
                        b1 = _mm256_i32gather_ps(bm, i1, 4);
                    }
                }
                const __m256 c0 = _mm256_add_ps(E, b0);
                const __m256 c1 = _mm256_add_ps(O, b1);
                const __m256 k = _mm256_cmp_ps(c1, c0, _CMP_GT_OQ);
                nm[vi] = _mm256_blendv_ps(c0, c1, k);
                const uint64_t bytes =
                    _pdep_u64(static_cast<uint32_t>(_mm256_movemask_ps(k)), 0x0101010101010101ull);
                std::memcpy(row + 8 * vi, &bytes, 8);
            }
        }
        // The largest metric in every lane (never -0: see the AVX-512 kernel).
        __m256 t[NV];
        for (int i = 0; i < NV; ++i)
            t[i] = nm[i];
        for (int w = NV; w > 1; w /= 2)
            for (int i = 0; i < w / 2; ++i)
                t[i] = _mm256_max_ps(t[i], t[i + w / 2]);
        __m256 mx = t[0];
        mx = _mm256_max_ps(mx, _mm256_permute2f128_ps(mx, mx, 1));
        mx = _mm256_max_ps(mx, _mm256_permute_ps(mx, _MM_SHUFFLE(1, 0, 3, 2)));
        mx = _mm256_max_ps(mx, _mm256_permute_ps(mx, _MM_SHUFFLE(2, 3, 0, 1)));
        for (int i = 0; i < NV; ++i)
            m[i] = _mm256_sub_ps(nm[i], mx);

        if (ring.advance()) {
            uint32_t best = 0;
            for (int g = 0; g < NV; g += 8) {
                uint64_t eq = 0;
                for (int i = 0; i < 8 && g + i < NV; ++i)
                    eq |= uint64_t{static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(nm[g + i], mx, _CMP_EQ_OQ)))}
                          << (8 * i);
                if (eq) {
                    best = 8 * g + static_cast<uint32_t>(__builtin_ctzll(eq));
                    break;
                }
            }
            out[written++] = ring.bit(best);
        }
    }
    for (int i = 0; i < NV; ++i)
        _mm256_storeu_ps(v->metric + 8 * i, m[i]);
    ring.store(v);
    return written;
}

#pragma GCC diagnostic pop

using kernel_fn = uint64_t (*)(viterbi_t*, const float*, uint64_t, uint8_t*);

// [k - 6]
constexpr kernel_fn kAvx512[4] = {decode_avx512<2>, decode_avx512<4>, decode_avx512<8>, decode_avx512<16>};
// [k - 5]
constexpr kernel_fn kAvx2[5] = {decode_avx2<2>, decode_avx2<4>, decode_avx2<8>, decode_avx2<16>, decode_avx2<32>};

// Widest kernel this processor runs: 2 AVX-512, 1 AVX2, 0 the reference
// only. Every level gives the same bits; only the speed differs.
int detect_level() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl"))
        return 2;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"))
        return 1;
    return 0;
}
using Level = ov::KernelLevel<detect_level>;

// The kernel for this decoder at the current level, NULL for the reference.
kernel_fn pick_kernel(const viterbi_t* v) {
    const int level = Level::current();
    const uint32_t k = v->code.k;
    if (level == 2 && k >= 6)
        return kAvx512[k - 6];
    if (level >= 1 && k >= 5)
        return kAvx2[k - 5];
    return nullptr;
}

} // namespace

// Test hook, not exported: decode with the kernel of the given level (0 the
// reference, 1 AVX2, 2 AVX-512) when the processor has it, or the best one for
// -1. Returns the highest level available.
namespace viterbi_detail {
int force_kernel_level(int level) { return Level::force(level); }
} // namespace viterbi_detail

OV_EXTERN_C_BEGIN

// ---- lifecycle --------------------------------------------------------------

viterbi_t* viterbi_create(const uint32_t* poly, size_t n_poly, int k, uint32_t invert, uint64_t depth) {
    conv_code_t c;
    if (!codes_detail::make_conv_code(poly, n_poly, k, invert, &c))
        return nullptr;
    return viterbi_create_code(&c, depth);
}

viterbi_t* viterbi_create_code(const conv_code_t* code, uint64_t depth) {
    if (!conv_code_valid(code))
        return nullptr;
    const uint32_t ns = 1u << (code->k - 1);
    uint64_t dec_bytes, blob_bytes;
    if (!depth_sizes(depth, ns, &dec_bytes, &blob_bytes))
        return nullptr;
    auto* v = static_cast<viterbi_t*>(std::calloc(1, sizeof(viterbi_t)));
    if (!v)
        return nullptr;
    v->code = *code;
    for (uint32_t j = code->n; j < 6; ++j)
        v->code.poly[j] = 0;
    v->depth = depth;
    v->nstates = ns;
    v->metric = static_cast<float*>(std::malloc(ns * sizeof(float)));
    v->metric_next = static_cast<float*>(std::malloc(ns * sizeof(float)));
    v->decisions = static_cast<uint8_t*>(std::malloc(dec_bytes));
    v->prev0 = static_cast<uint32_t*>(std::malloc(ns * sizeof(uint32_t)));
    v->prev1 = static_cast<uint32_t*>(std::malloc(ns * sizeof(uint32_t)));
    v->out0 = static_cast<uint32_t*>(std::malloc(ns * sizeof(uint32_t)));
    v->out1 = static_cast<uint32_t*>(std::malloc(ns * sizeof(uint32_t)));
    v->bit = static_cast<uint32_t*>(std::malloc(ns * sizeof(uint32_t)));
    v->trace = static_cast<uint8_t*>(std::malloc(depth));
    if (!v->metric || !v->metric_next || !v->decisions || !v->prev0 || !v->prev1 || !v->out0 || !v->out1 ||
        !v->bit || !v->trace) {
        viterbi_destroy(v);
        return nullptr;
    }
    // The trellis: state s holds the last k-1 inputs, newest at bit k-2, so its
    // predecessors are (2s) mod ns and that plus 1, and its newest bit is the
    // input of the branch into it.
    const uint32_t k = code->k;
    for (uint32_t s = 0; s < ns; ++s) {
        v->bit[s] = (s >> (k - 2)) & 1u;
        v->prev0[s] = (2 * s) & (ns - 1);
        v->prev1[s] = v->prev0[s] + 1;
        v->out0[s] = conv_outputs(&v->code, v->prev0[s], v->bit[s]);
        v->out1[s] = conv_outputs(&v->code, v->prev1[s], v->bit[s]);
    }
    v->mirrored = 1;
    for (uint32_t s = 0; s < ns / 2; ++s)
        if (v->out1[s] != v->out0[s + ns / 2] || v->out0[s] != v->out1[s + ns / 2])
            v->mirrored = 0;
    start_state(v);
    return v;
}

void viterbi_destroy(viterbi_t* v) {
    if (!v)
        return;
    std::free(v->metric);
    std::free(v->metric_next);
    std::free(v->decisions);
    std::free(v->prev0);
    std::free(v->prev1);
    std::free(v->out0);
    std::free(v->out1);
    std::free(v->bit);
    std::free(v->trace);
    std::free(v);
}

void viterbi_reset(viterbi_t* v) {
    if (v)
        start_state(v);
}

const conv_code_t* viterbi_code(const viterbi_t* v) { return v ? &v->code : nullptr; }

uint64_t viterbi_depth(const viterbi_t* v) { return v ? v->depth : 0; }

// ---- processing -------------------------------------------------------------

uint64_t viterbi_decode_max_out(const viterbi_t* v, uint64_t n_in) {
    if (!v)
        return 0;
    const uint64_t a = n_in / v->code.n;
    const uint64_t filled = v->count < v->depth - 1 ? v->count : v->depth - 1;
    const uint64_t owed = v->depth - 1 - filled;
    return a > owed ? a - owed : 0;
}

uint64_t viterbi_decode(viterbi_t* v, const float* llr, uint64_t n_llr, uint8_t* out, uint64_t cap) {
    if (!v || n_llr % v->code.n != 0 || n_llr == 0 || !llr)
        return 0;
    const uint64_t need = viterbi_decode_max_out(v, n_llr);
    if (cap < need || (need > 0 && !out))
        return 0;
    const uint64_t branches = n_llr / v->code.n;
    const kernel_fn fast = pick_kernel(v);
    if (!fast)
        return decode_reference(v, llr, branches, out);
    return fast(v, llr, branches, out);
}

// ---- state blob -------------------------------------------------------------

uint64_t viterbi_state_bytes(const viterbi_t* v) {
    // Creation proved the size fits.
    return v ? kFixedBytes + uint64_t{v->nstates} * (v->depth + 4) : 0;
}

void viterbi_get_state(const viterbi_t* v, void* buf) {
    if (!v || !buf)
        return;
    ov::StateWriter w(buf, viterbi_state_bytes(v), kTag, kVersion);
    w.put<uint64_t>(v->depth);
    w.put<uint64_t>(v->pos);
    w.put<uint64_t>(v->count);
    codes_detail::put_conv_code(w, v->code);
    w.put<uint32_t>(0);
    w.put_bytes(v->metric, uint64_t{v->nstates} * sizeof(float));
    w.put_bytes(v->decisions, v->depth * v->nstates);
}

int viterbi_set_state(viterbi_t* v, const void* blob) {
    const uint64_t total = viterbi_state_bytes(v);
    if (!v || !ov::state_header_ok(blob, total, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, total);
    const uint64_t depth = r.get<uint64_t>(), pos = r.get<uint64_t>(), count = r.get<uint64_t>();
    if (depth != v->depth || pos >= depth || count > depth || !codes_detail::same_conv_code(r, v->code))
        return OV_ERR_INVALID;
    (void)r.get<uint32_t>();
    // The metrics are checked before anything is taken over: a non-finite one
    // would spread to every state at the next branch.
    const uint8_t* metrics = static_cast<const uint8_t*>(blob) + kFixedBytes;
    for (uint32_t s = 0; s < v->nstates; ++s) {
        float m;
        std::memcpy(&m, metrics + 4 * uint64_t{s}, sizeof m);
        if (!std::isfinite(m))
            return OV_ERR_INVALID;
    }
    r.get_bytes(v->metric, uint64_t{v->nstates} * sizeof(float));
    r.get_bytes(v->decisions, v->depth * v->nstates);
    v->pos = pos;
    v->count = count;
    v->trace_valid = 0;
    return OV_OK;
}

// ---- node synchronisation ---------------------------------------------------

uint64_t node_sync_score(viterbi_t* v, const float* llr, uint64_t n_llr) {
    if (!v || !llr)
        return 0;
    viterbi_reset(v);
    const uint32_t n = v->code.n;
    const uint64_t branches = n_llr / n;
    if (branches == 0)
        return 0;
    constexpr uint64_t kChunk = 256;
    uint8_t bits[kChunk];
    uint8_t sym[kChunk * 6];
    uint32_t reg = 0;
    uint64_t i = 0; // index of the next decoded bit = its branch
    uint64_t score = 0;
    for (uint64_t b = 0; b < branches; b += kChunk) {
        const uint64_t nb = branches - b < kChunk ? branches - b : kChunk;
        const uint64_t got = viterbi_decode(v, llr + b * n, nb * n, bits, kChunk);
        if (got == 0)
            continue;
        conv_encode(&reg, &v->code, bits, got, sym, sizeof sym);
        for (uint64_t t = 0; t < got; ++t, ++i) {
            if (i < v->depth)
                continue;
            for (uint32_t l = 0; l < n; ++l) {
                const uint8_t hard = llr[n * i + l] < 0.0f ? 1 : 0;
                score += hard != sym[t * n + l];
            }
        }
    }
    return score;
}

uint64_t node_sync_scored_symbols(const viterbi_t* v, uint64_t n_llr) {
    if (!v)
        return 0;
    const uint32_t n = v->code.n;
    const uint64_t m = viterbi_decode_max_out(v, n_llr - n_llr % n);
    return m > v->depth ? n * (m - v->depth) : 0;
}

int node_sync_scan(viterbi_t* v, const float* llr, uint64_t n_llr, node_sync_result_t* result) {
    if (!v || !llr)
        return 0;
    const uint32_t n = v->code.n;
    if (n_llr < n)
        return 0;
    const uint64_t a = (n_llr + 1 - n) / n * n;
    if (a == 0)
        return 0;
    uint32_t offset = 0;
    uint64_t best = UINT64_MAX, second = UINT64_MAX;
    for (uint32_t o = 0; o < n; ++o) {
        const uint64_t s = node_sync_score(v, llr + o, a);
        if (s < best) {
            second = best;
            best = s;
            offset = o;
        } else if (s < second) {
            second = s;
        }
    }
    if (n == 1)
        second = best;
    // What each scoring compared, counted as on the reset decoder it started
    // from (the decoder the last scoring filled would count D - 1 branches
    // more than were compared).
    const uint64_t branches = a / n;
    const uint64_t skip = 2 * v->depth - 1;
    if (result) {
        result->offset = offset;
        result->best_score = best;
        result->second_score = second;
        result->scored_symbols = branches > skip ? n * (branches - skip) : 0;
        result->margin = second - best;
    }
    return 1;
}

OV_EXTERN_C_END
