// Soft-decision Viterbi decoder with a fixed traceback depth, and branch
// (node) synchronisation over it.
//
// Metrics are single-precision sums of soft symbols, larger is better. Each
// branch adds the branch metric to both predecessors of every state, keeps
// the larger (the even predecessor on a tie), records the choice in a row of
// decisions, normalises so the best metric is 0, and, once D rows are filled,
// traces back D - 1 rows from the best state to emit one bit. Soft symbols are
// sanitised first (NaN to 0, a magnitude beyond the bound a sure symbol that
// costs the patterns against it a fixed amount), so every metric stays
// finite: a NaN would otherwise make every comparison false and freeze the
// decoder on zeros until a reset.
//
// The decisions are kept a bit per state, in a ring whose length is a power
// of two (at least D rows): the kernels store their comparison masks as they
// are, a traceback step reads one bit, and stepping round the ring is a mask.
// The state blob carries them as the D rows of a byte per state that the
// format has always had, converted on the way in and out.
//
// The traceback of each branch follows the previous branch's where it can:
// the states that trace passed through are kept, one per decision row, and
// once a new trace reaches the state the previous one held in the same row,
// the rest of its way is the previous one's (the rows below are the same
// decisions, read from the same states), so it stops there. Survivor paths
// merge within a few rows, so a bit usually costs one or two steps instead of
// D - 1, and it is the same bit a full traceback reaches.
//
// The fast paths (constraint length 5 to 9 on a processor with AVX2 or
// AVX-512) run the same add-compare-select eight or sixteen states to a
// vector: each lane does the reference's own additions and comparison, and
// the normalising maximum is exact whatever the order it is found in, so the
// metrics and decisions are the reference's bits. For rate 1/2 codes whose
// polynomials both tap the newest and the oldest bit, the AVX-512 path also
// guesses each branch's maximum ahead of the add-compare-select and checks
// the guess after it (see decode_pairs).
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
    // Survivor decisions, a bit per state (1 when it came from prev1; state s
    // is bit s % 8 of byte s / 8), `row_bytes` bytes to a row, in a ring of
    // `rows` rows: a power of two, at least D, so that stepping round it is a
    // mask.
    uint8_t* decisions;
    uint64_t rows;
    uint32_t row_bytes;
    uint64_t row;        // ring row the next branch writes
    uint64_t pos;        // the same in the blob's ring of D rows (0 .. D - 1)
    uint64_t count;      // rows filled, at most D
    uint32_t* prev0;     // even predecessor of each state
    uint32_t* prev1;     // odd predecessor
    uint32_t* out0;      // n-bit output pattern of the branch prev0 -> state
    uint32_t* out1;      // ... prev1 -> state
    uint32_t* bit;       // input bit that leads into the state
    // The last traceback: the state it passed through in each ring row
    // (nstates <= 256, so a byte holds one).
    uint8_t* trace;
    int trace_valid;     // 0 until a traceback has run since the reset or restore
    int mirrored;        // out1[s] = out0[s + ns/2] and out0[s] = out1[s + ns/2] for s < ns/2
    int paired;          // rate 1/2, mirrored, and out1[s] = out0[s] ^ 3 for every s
    uint64_t patterns;   // bit p set when some branch carries output pattern p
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

// A symbol beyond the bound (+-inf included) is sure: it takes no part in the
// sums, and a pattern loses kSurePenalty for each sure symbol it disagrees
// with, beyond the fewest such disagreements any pattern of the code has.
// Against the symbol's own value cut to the bound that is the same branch
// metrics less one constant in every pattern, which the normalisation takes
// out again: the same choices in exact arithmetic, but the patterns that
// agree add the other symbols' sum alone, so no large term rounds away the
// path metrics' differences, however small the other symbols are. (Sure
// symbols that contradict each other in every pattern the code has, as a
// repeated polynomial's can, thus cost no pattern anything.) NaN is an
// erasure (0).
constexpr float kSurePenalty = 2.0f * VITERBI_LLR_MAX;

inline bool is_sure(float x) { return std::fabs(x) > VITERBI_LLR_MAX; }

// bm[p] for every n-bit output pattern p: +L_l where bit l of p is 0, -L_l
// where it is 1, summed over l in increasing order, less the sure symbols'
// penalties (a sure symbol adds 0 to the sum, and x + 0 is x for every x but
// -0, which no sum from +0 becomes). `patterns` has bit p set for each
// pattern some branch of the code carries.
inline void branch_metrics(const float* llr, uint32_t n, uint64_t patterns, float* bm) {
    float s[6];
    uint32_t sure = 0, ones = 0; // the sure symbols, and those among them that say 1
    for (uint32_t l = 0; l < n; ++l) {
        const float x = llr[l];
        s[l] = std::isnan(x) ? 0.0f : x;
        if (is_sure(x)) {
            sure |= 1u << l;
            ones |= static_cast<uint32_t>(std::signbit(x)) << l;
            s[l] = 0.0f;
        }
    }
    for (uint32_t p = 0; p < (1u << n); ++p) {
        float acc = 0.0f;
        for (uint32_t l = 0; l < n; ++l)
            acc += ((p >> l) & 1u) ? -s[l] : s[l];
        bm[p] = acc;
    }
    if (!sure)
        return;
    int least = 6;
    for (uint32_t p = 0; p < (1u << n); ++p)
        if ((patterns >> p) & 1u)
            least = std::min(least, __builtin_popcount((p ^ ones) & sure));
    for (uint32_t p = 0; p < (1u << n); ++p)
        bm[p] -= kSurePenalty * static_cast<float>(std::max(__builtin_popcount((p ^ ones) & sure) - least, 0));
}

// Whether one of the branch's n symbols is sure.
inline bool any_sure(const float* llr, uint32_t n) {
    bool any = false;
    for (uint32_t l = 0; l < n; ++l)
        any |= is_sure(llr[l]);
    return any;
}

void start_state(viterbi_t* v) {
    const float low = start_metric();
    v->metric[0] = 0.0f;
    for (uint32_t s = 1; s < v->nstates; ++s)
        v->metric[s] = low;
    std::memset(v->decisions, 0, v->rows * v->row_bytes);
    v->row = 0;
    v->pos = 0;
    v->count = 0;
    v->trace_valid = 0;
}

// The ring's rows and the blob's size for a depth; false when either
// overflows or the blob's D rows of decision bytes would exceed the cap (which
// keeps the ring far from overflowing).
bool depth_sizes(uint64_t depth, uint32_t nstates, uint64_t* rows, uint64_t* blob_bytes) {
    uint64_t d, b;
    if (depth == 0 || !ov::checked_mul(depth, uint64_t{nstates}, &d) || d > VITERBI_DECISION_BYTES_MAX)
        return false;
    if (!ov::checked_mul(depth + 4, uint64_t{nstates}, &b) || !ov::checked_add(b, kFixedBytes, &b))
        return false;
    uint64_t r = 1;
    while (r < depth)
        r <<= 1;
    *rows = r;
    *blob_bytes = b;
    return true;
}

// The ring row holding row i of the blob's ring of D rows, whose next row is
// pos, when the ring's next row is `row`: as many rows before the ring's newest
// as row i is before the blob's.
inline uint64_t ring_row(const viterbi_t* v, uint64_t row, uint64_t pos, uint64_t i) {
    const uint64_t back = (pos + v->depth - 1 - i) % v->depth;
    return (row - 1 - back) & (v->rows - 1);
}

// One branch: add-compare-select into metric_next and the decision row,
// normalise, swap. Returns the best state (the first with the largest metric).
uint32_t acs_branch(viterbi_t* v, const float* bm, uint8_t* row) {
    const uint32_t ns = v->nstates;
    const float* m = v->metric;
    float* mn = v->metric_next;
    float best_m = -3.4028235e38f;
    uint32_t best = 0;
    std::memset(row, 0, v->row_bytes);
    for (uint32_t s = 0; s < ns; ++s) {
        const float c1 = m[v->prev1[s]] + bm[v->out1[s]];
        const float c0 = m[v->prev0[s]] + bm[v->out0[s]];
        const bool d = c1 > c0;
        const float c = d ? c1 : c0;
        row[s >> 3] |= static_cast<uint8_t>(d << (s & 7));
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

// Where the decision rows are and how to read them.
struct Rows {
    const uint8_t* decisions;
    uint64_t mask;  // rows - 1
    uint32_t bytes; // per row
    // State s's decision in ring row r.
    uint32_t at(uint64_t r, uint32_t s) const { return (decisions[r * bytes + (s >> 3)] >> (s & 7)) & 1u; }
};

// The bit of the state D - 1 branches before the newest on the survivor path
// of `s`, the newest ring row being `newest`. Each step goes to the chosen
// predecessor, (2s + decision) mod 2^shift, in the row before. The new trace
// is written over the previous one (when `follow`) row by row until it
// reaches the state the previous one held in that row: from there on the two
// are the same. The newest row's old entry was not the previous trace's, so
// it is written first, unread. top is k - 2, the shift to a state's own bit.
inline uint8_t traceback(const Rows& rows, uint8_t* trace, uint64_t depth, uint64_t newest, uint32_t shift,
                         uint32_t top, bool follow, uint32_t s) {
    const uint64_t oldest = (newest - (depth - 1)) & rows.mask;
    uint64_t r = newest;
    trace[r] = static_cast<uint8_t>(s);
    while (r != oldest) {
        s = ((s << 1) | rows.at(r, s)) & ((1u << shift) - 1);
        r = (r - 1) & rows.mask;
        if (follow && trace[r] == s)
            break;
        trace[r] = static_cast<uint8_t>(s);
    }
    return static_cast<uint8_t>(trace[oldest] >> top);
}

// The same for at most 64 states (a decision row is one word), from a state
// whose trace has left the previous one at the newest row. Its first steps
// do not look for the meeting point: past it they write the states the
// previous trace already holds, so the common short traces take no branch
// that depends on their length, and the previous trace's state in the row
// they reach tells whether the two have met. A step tests the state's bit
// in its row and shifts it in below the state (a register bit test takes its
// offset modulo 64, so the state's high bits need no clearing on the way; a
// row of 32 states is repeated in both halves of the word for the same).
// Out of line: it runs on the paired kernel's rare paths, and inlined there it
// left that kernel's loop short of general registers, which the compiler then
// kept in vector registers, a move each way on the vector ports the loop's
// add-compare-select and check already crowd.
template <int NS>
__attribute__((noinline)) uint8_t traceback_word(const uint8_t* decisions, uint8_t* trace, uint64_t depth,
                                                 uint64_t newest, uint64_t mask, uint32_t first) {
    static_assert(NS == 32 || NS == 64, "a decision row in one word");
    constexpr uint64_t kAhead = 5;
    constexpr uint32_t kTop = __builtin_ctz(NS) - 1;
    const auto word = [&](uint64_t r) {
        uint64_t w = 0;
        std::memcpy(&w, decisions + r * (NS / 8), NS / 8);
        return NS == 32 ? w | w << 32 : w;
    };
    uint64_t s = first;
    const auto step = [&](uint64_t w) { asm("btq %[s], %[w]\n\tadcq %[s], %[s]" : [s] "+r"(s) : [w] "r"(w) : "cc"); };
    const uint64_t oldest = (newest - (depth - 1)) & mask;
    uint64_t r = newest;
    trace[r] = static_cast<uint8_t>(first);
    const uint64_t ahead = std::min(depth - 1, kAhead);
    for (uint64_t i = 0; i + 1 < ahead; ++i) {
        step(word(r));
        r = (r - 1) & mask;
        trace[r] = static_cast<uint8_t>(s & (NS - 1));
    }
    if (ahead > 0) {
        step(word(r));
        r = (r - 1) & mask;
        s &= NS - 1;
        if (ahead == depth - 1 || trace[r] == s) {
            trace[r] = static_cast<uint8_t>(s);
            return static_cast<uint8_t>(trace[oldest] >> kTop);
        }
        trace[r] = static_cast<uint8_t>(s);
    }
    while (r != oldest) {
        step(word(r));
        s &= NS - 1;
        r = (r - 1) & mask;
        if (trace[r] == s)
            break;
        trace[r] = static_cast<uint8_t>(s);
    }
    return static_cast<uint8_t>(trace[oldest] >> kTop);
}

// The ring's counters and the last trace, held in locals for the length of
// one call (stores through the byte pointers would otherwise make the compiler
// reload them at every step).
struct Ring {
    Rows rows;
    uint8_t* trace;
    uint64_t depth, row, pos, count;
    uint32_t shift, top; // k - 1; k - 2, the shift to a state's own bit
    bool follow;         // the trace holds the previous branch's traceback

    explicit Ring(const viterbi_t* v)
        : rows{v->decisions, v->rows - 1, v->row_bytes}, trace(v->trace), depth(v->depth), row(v->row), pos(v->pos),
          count(v->count), shift(v->code.k - 1), top(v->code.k - 2), follow(v->trace_valid != 0) {}
    void store(viterbi_t* v) const {
        v->row = row;
        v->pos = pos;
        v->count = count;
        v->trace_valid = follow;
    }
    // The row the next branch writes.
    uint8_t* next_row() const { return const_cast<uint8_t*>(rows.decisions) + row * rows.bytes; }
    // Moves past the row just written; true when the branch emits a bit.
    // A branch that emits nothing is not traced back, so the trace no longer
    // belongs to the previous branch.
    bool advance() {
        row = (row + 1) & rows.mask;
        pos = pos + 1 == depth ? 0 : pos + 1;
        if (count < depth)
            ++count;
        if (count == depth)
            return true;
        follow = false;
        return false;
    }
    // The bit of the state D - 1 branches before the newest on the survivor
    // path of `s`; the newest row is the one just written.
    uint8_t bit(uint32_t s) {
        const uint8_t b = traceback(rows, trace, depth, (row - 1) & rows.mask, shift, top, follow, s);
        follow = true;
        return b;
    }
};

// The reference decoder: one branch at a time.
uint64_t decode_reference(viterbi_t* v, const float* llr, uint64_t branches, uint8_t* out) {
    const uint32_t n = v->code.n;
    float bm[64];
    uint64_t written = 0;
    Ring ring(v);
    for (uint64_t j = 0; j < branches; ++j) {
        branch_metrics(llr + j * n, n, v->patterns, bm);
        const uint32_t best = acs_branch(v, bm, ring.next_row());
        if (ring.advance())
            out[written++] = ring.bit(best);
    }
    ring.store(v);
    return written;
}

// ---- AVX-512 kernels ----------------------------------------------------------
//
// NV vectors of 16 states (NS = 16 NV states). The output states s and
// s + NS/2 share their predecessors 2i and 2i + 1 (i = s mod NS/2), so one
// even/odd split of the metrics feeds two output vectors.

OV_AVX512_BEGIN("avx512f,avx512bw,avx512vl,avx512dq,bmi,bmi2")
// GCC 12 also calls the intrinsics' undefined pass-through operands plainly
// uninitialised where a reduction is inlined outside a loop.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"

// Lane indices of the even and the odd elements of two vectors.
inline __m512i even_lanes() {
    return _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
}
inline __m512i odd_lanes() { return _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31); }

// The 2^n branch metrics of one branch in vector lanes (n <= 4): lane p holds
// the reference's ((0 + (+-L_0)) + (+-L_1)) + ..., the sign of L_l flipped where
// bit l of p is set (negation is a sign flip, so the sums are the same bits).
// A branch with a sure symbol takes the reference's own.
inline __m512 branch_metrics_avx512(const float* llr, uint32_t n, uint64_t patterns) {
    const __m128 raw = _mm_maskz_loadu_ps(static_cast<__mmask8>((1u << n) - 1), llr);
    const __m128 mag = _mm_andnot_ps(_mm_set1_ps(-0.0f), raw);
    if (__builtin_expect(_mm_cmp_ps_mask(mag, _mm_set1_ps(VITERBI_LLR_MAX), _CMP_GT_OQ) != 0, 0)) {
        alignas(64) float bm[16];
        branch_metrics(llr, n, patterns, bm);
        return _mm512_maskz_load_ps(static_cast<__mmask16>((1u << (1u << n)) - 1), bm);
    }
    const __m128 sv = _mm_and_ps(raw, _mm_cmp_ps(raw, raw, _CMP_ORD_Q)); // NaN: an erasure, 0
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

// A decision row from the comparison masks of NV vectors of 16 states: the
// masks are the row's bits in order.
template <int NV>
inline void store_row(uint8_t* row, const __mmask16* dec) {
    if constexpr (NV == 2) {
        _store_mask32(reinterpret_cast<__mmask32*>(row), _mm512_kunpackw(dec[1], dec[0]));
    } else {
        for (int i = 0; i < NV; i += 4)
            _store_mask64(reinterpret_cast<__mmask64*>(row + 2 * i),
                          _mm512_kunpackd(_mm512_kunpackw(dec[i + 3], dec[i + 2]), _mm512_kunpackw(dec[i + 1], dec[i])));
    }
}

// The metrics of the NV vectors of 16 states, as one value (so that a
// function taking them keeps them in registers).
template <int NV>
struct Metrics {
    __m512 v[NV];
};

// Metrics compared as integers: flipping all but the sign bit of a negative
// float makes the integer order the float order (no metric is -0 or NaN), and
// an integer maximum takes one cycle where a float one takes four. The key is
// its own inverse.
inline __m512i order_key(__m512 x) {
    const __m512i i = _mm512_castps_si512(x);
    return _mm512_xor_si512(i, _mm512_srli_epi32(_mm512_srai_epi32(i, 31), 1));
}
inline __m512 from_key(__m512i k) { return _mm512_castsi512_ps(order_key(_mm512_castsi512_ps(k))); }

// The largest of N vectors of keys, in every lane.
template <int N>
inline __m512i max_key(const __m512i* k) {
    __m512i t[N];
    for (int i = 0; i < N; ++i)
        t[i] = k[i];
    for (int w = N; w > 1; w /= 2)
        for (int i = 0; i < w / 2; ++i)
            t[i] = _mm512_max_epi32(t[i], t[i + w / 2]);
    __m512i mx = t[0];
    mx = _mm512_max_epi32(mx, _mm512_shuffle_i32x4(mx, mx, _MM_SHUFFLE(1, 0, 3, 2)));
    mx = _mm512_max_epi32(mx, _mm512_shuffle_i32x4(mx, mx, _MM_SHUFFLE(2, 3, 0, 1)));
    mx = _mm512_max_epi32(mx, _mm512_shuffle_epi32(mx, _MM_PERM_BADC));
    return _mm512_max_epi32(mx, _mm512_shuffle_epi32(mx, _MM_PERM_CDAB));
}

// The largest of the NV vectors' metrics in every lane, and the first state
// that has it. No metric is ever -0 (a branch metric is never -0, so neither
// is a sum), so the maximum is the best state's own value to the bit, found
// in any order.
template <int NV>
inline __attribute__((always_inline)) void largest(Metrics<NV> nm, __m512* mx_out, uint32_t* best_out) {
    __m512i k[NV];
    for (int i = 0; i < NV; ++i)
        k[i] = order_key(nm.v[i]);
    const __m512i mx = max_key<NV>(k);
    // the first 64 states holding it, without a data-dependent branch within them
    uint32_t best = 0;
    for (int g = 0; g < NV; g += 4) {
        uint64_t eq = 0;
        for (int i = 0; i < 4 && g + i < NV; ++i)
            eq |= uint64_t{_mm512_cmpeq_epi32_mask(k[g + i], mx)} << (16 * i);
        if (eq) {
            best = 16 * g + static_cast<uint32_t>(__builtin_ctzll(eq));
            break;
        }
    }
    *mx_out = from_key(mx);
    *best_out = best;
}

template <int NV>
uint64_t decode_avx512(viterbi_t* v, const float* llr, uint64_t branches, uint8_t* out) {
    constexpr int HV = NV / 2;
    const uint32_t n = v->code.n;
    const bool mirrored = v->mirrored != 0;
    __m512 m[NV];
    for (int i = 0; i < NV; ++i)
        m[i] = _mm512_loadu_ps(v->metric + 16 * i);
    alignas(64) float bm[64] = {};
    uint64_t written = 0;
    Ring ring(v);
    for (uint64_t j = 0; j < branches; ++j) {
        Metrics<NV> nm;
        __m512 tab;
        if (n <= 4) {
            tab = branch_metrics_avx512(llr + j * n, n, v->patterns);
        } else {
            branch_metrics(llr + j * n, n, v->patterns, bm);
            tab = _mm512_setzero_ps();
        }
        uint8_t* row = ring.next_row();
        __mmask16 dec[NV];
        for (int h = 0; h < HV; ++h) {
            const __m512 E = _mm512_permutex2var_ps(m[2 * h], even_lanes(), m[2 * h + 1]);
            const __m512 O = _mm512_permutex2var_ps(m[2 * h], odd_lanes(), m[2 * h + 1]);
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
                nm.v[vi] = _mm512_mask_blend_ps(k, c0, c1);
                dec[vi] = k;
            }
        }
        store_row<NV>(row, dec);
        __m512 mx;
        uint32_t best;
        largest<NV>(nm, &mx, &best);
        for (int i = 0; i < NV; ++i)
            m[i] = _mm512_sub_ps(nm.v[i], mx);
        if (ring.advance())
            out[written++] = ring.bit(best);
    }
    for (int i = 0; i < NV; ++i)
        _mm512_storeu_ps(v->metric + 16 * i, m[i]);
    ring.store(v);
    return written;
}

// The largest of metrics whose largest is at least +0 (none being -0), and
// the first state that has it, from the even and the odd states of each 32,
// split as the add-compare-select reads them: E[h] holds states 32h + 2l,
// O[h] 32h + 2l + 1. Every float at or above +0 has a bit pattern that is a
// non-negative integer, in the floats' order, and every negative float one
// that is a negative integer, so a signed integer maximum of the patterns
// themselves is the largest metric, with no key to form and undo.
template <int HV>
inline __attribute__((always_inline)) void largest_split(const __m512 (&E)[HV], const __m512 (&O)[HV],
                                                         __m512* mx_out, uint32_t* best_out) {
    __m512i k[2 * HV];
    for (int h = 0; h < HV; ++h) {
        k[2 * h] = _mm512_castps_si512(E[h]);
        k[2 * h + 1] = _mm512_castps_si512(O[h]);
    }
    const __m512i mx = max_key<2 * HV>(k);
    // the first state holding it (no branch on where it is: this runs after a
    // failed guess, whose mispredicted branch is costly enough)
    uint32_t best = 0, holders = 0;
    for (int h = 0; h < HV; ++h) {
        const uint32_t eq = _pdep_u32(_mm512_cmpeq_epi32_mask(k[2 * h], mx), 0x55555555u) |
                            _pdep_u32(_mm512_cmpeq_epi32_mask(k[2 * h + 1], mx), 0xAAAAAAAAu);
        if (holders == 0 && eq)
            best = 32 * h + static_cast<uint32_t>(__builtin_ctz(eq));
        holders += static_cast<uint32_t>(__builtin_popcount(eq));
    }
    *mx_out = _mm512_castsi512_ps(mx);
    *best_out = best;
}

// ---- rate 1/2 codes with paired branches ---------------------------------------
//
// When both polynomials tap the newest register bit, the two branches into a
// state carry complementary output patterns, p and p ^ 3, and so do the two
// branches out of a state when both tap the oldest bit; bm[p ^ 3] is -bm[p]
// (the same two terms with their signs flipped: rounding keeps the negation
// exact, and a zero sum is +0 either way, which adds to a metric that is never
// -0 just as -0 would). A lower state then takes m[2i] + b and m[2i + 1] - b,
// its upper partner m[2i] - b and m[2i + 1] + b, with b = bm[out0[i]]. A
// branch with a sure symbol is not paired (the pattern against it loses the
// penalty, its complement does not), so it takes the general add-compare-
// select from its four metrics.
//
// The normalising maximum is what holds the add-compare-select back: the next
// branch needs it, and finding it takes a reduction across all states. So it
// is guessed before the branch: the best state's metric is 0, its successor
// along its larger branch gets |b| from it, and that is usually the largest
// metric of the branch. After the branch the guess is checked: with the
// guessed value subtracted, the guessed state must be exactly 0 and every
// other state below 0. Then it was the largest metric and that state the
// first to have it, so subtracting it gave exactly the reference's metrics.
// Otherwise the maximum and the best state are found as the other kernels
// find them and the metrics are formed again. The guesses depend on the soft
// symbols alone, so they run ahead of the add-compare-select.

// The check packs the metrics of 64 states (E, O, E', O' as split for two
// output vector pairs) to bytes with signed saturation: a metric below 0 gives
// -128, 0 gives 0, above 0 gives 1 to 127. For each state, the bit of its byte
// in each group of 64 (two bits each with 32 states, packed twice).
template <int NV>
struct PairLayout {
    static constexpr int NG = NV >= 4 ? NV / 4 : 1;
    uint64_t bits[16 * NV][NG] = {};
    constexpr PairLayout() {
        for (int s = 0; s < 16 * NV; ++s) {
            const int t = s & 63, lane = (t >> 1) & 15;
            const int which = NV >= 4 ? 2 * (t >> 5) + (t & 1) : (t & 1);
            const int at = 16 * (lane >> 2) + 4 * which + (lane & 3);
            bits[s][NV >= 4 ? s >> 6 : 0] = uint64_t{1} << at | (NV == 2 ? uint64_t{1} << (at + 8) : 0);
        }
    }
};
template <int NV>
constexpr PairLayout<NV> kPairLayout{};

// The larger of a state's two candidates m_a + b and m_b - b, where every
// metric entering the branch is at most +0 and none is -0 (the metrics are
// normalised exactly, and the first branch of a call starts from such ones).
// The two cannot both be at or above 0 unless both are +0 (m_a + b >= 0 and
// m_b - b >= 0 need b >= 0 >= b, so b = 0 and m_a = m_b = 0; a sum rounds to
// 0 only when it is exactly 0, and then to +0). So when they differ, either
// both are negative, where the larger float has the smaller magnitude and so
// the smaller bit pattern, or one is at or above 0 and the other negative,
// where the sign bit makes the negative one's pattern the larger. The
// smaller pattern is then the larger float, the very one max(c1, c0) gives
// (c1 when c1 > c0, else c0: the tie rule, as equal candidates here have
// equal bits).
inline __m512 larger_pair(__m512 c1, __m512 c0) {
    return _mm512_castsi512_ps(_mm512_min_epu32(_mm512_castps_si512(c1), _mm512_castps_si512(c0)));
}

// Branches whose branch metrics are worked out together.
constexpr uint64_t kChunk = 64;

// Branch metrics of nb <= kChunk branches of a rate 1/2 code, sixteen
// branches at a time: for branch j, bm[8j + p] and its magnitude bm[8j + 4 + p].
// Returns the branches with a sure symbol, bit j for branch j: their four
// metrics are the reference's, the rest of their records unused.
inline __attribute__((always_inline)) uint64_t pair_metrics(const float* llr, uint64_t nb, uint64_t patterns,
                                                                float* bm) {
    static_assert(kChunk <= 64, "a bit per branch");
    const __m512 lim = _mm512_set1_ps(VITERBI_LLR_MAX);
    const __m512 sign = _mm512_set1_ps(-0.0f), zero = _mm512_setzero_ps();
    uint64_t special = 0; // branches with a NaN or a sure symbol
    // The four vectors of 16 branches to 16 records in three rounds of
    // two-vector permutes: pairs (x_j, y_j), then quads, then each quad
    // followed by its magnitudes (lanes 16 and up name the second vector).
    const __m512i pair_lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i pair_hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const __m512i quad_lo = _mm512_setr_epi32(0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
    const __m512i quad_hi = _mm512_setr_epi32(8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
    const __m512i rec_lo = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    const __m512i rec_hi = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    for (uint64_t j = 0; j < nb; j += 16) {
        const uint64_t left = std::min<uint64_t>(16, nb - j);
        const uint32_t k = left == 16 ? ~0u : (1u << (2 * left)) - 1;
        const __m512 a = _mm512_maskz_loadu_ps(static_cast<__mmask16>(k), llr + 2 * j);
        const __m512 b = _mm512_maskz_loadu_ps(static_cast<__mmask16>(k >> 16), llr + 2 * j + 16);
        __m512 l0 = _mm512_permutex2var_ps(a, even_lanes(), b), l1 = _mm512_permutex2var_ps(a, odd_lanes(), b);
        // NaN: an erasure, 0. A sure symbol is set to 0 too, its branch done
        // apart below: both are rare, so one comparison finds either.
        const __mmask16 k0 = _mm512_cmp_ps_mask(_mm512_andnot_ps(sign, l0), lim, _CMP_NLE_UQ);
        const __mmask16 k1 = _mm512_cmp_ps_mask(_mm512_andnot_ps(sign, l1), lim, _CMP_NLE_UQ);
        l0 = _mm512_mask_mov_ps(l0, k0, zero);
        l1 = _mm512_mask_mov_ps(l1, k1, zero);
        if (__builtin_expect(!_kortestz_mask16_u8(k0, k1), 0))
            special |= uint64_t{_cvtmask16_u32(_mm512_kor(k0, k1))} << j;
        // ((0 + (+-L0)) + (+-L1)), as the reference sums them
        const __m512 z = _mm512_add_ps(zero, l0), zn = _mm512_add_ps(zero, _mm512_xor_ps(l0, sign));
        const __m512 nl1 = _mm512_xor_ps(l1, sign);
        const __m512 p0 = _mm512_add_ps(z, l1), p1 = _mm512_add_ps(zn, l1), p2 = _mm512_add_ps(z, nl1),
                     p3 = _mm512_add_ps(zn, nl1);
        const __m512 a01 = _mm512_permutex2var_ps(p0, pair_lo, p1), b01 = _mm512_permutex2var_ps(p0, pair_hi, p1);
        const __m512 a23 = _mm512_permutex2var_ps(p2, pair_lo, p3), b23 = _mm512_permutex2var_ps(p2, pair_hi, p3);
        const __m512 q[4] = {_mm512_permutex2var_ps(a01, quad_lo, a23), _mm512_permutex2var_ps(a01, quad_hi, a23),
                             _mm512_permutex2var_ps(b01, quad_lo, b23), _mm512_permutex2var_ps(b01, quad_hi, b23)};
        for (int i = 0; i < 4; ++i) {
            const __m512 m = _mm512_andnot_ps(sign, q[i]);
            _mm512_store_ps(bm + 8 * j + 32 * i, _mm512_permutex2var_ps(q[i], rec_lo, m));
            _mm512_store_ps(bm + 8 * j + 32 * i + 16, _mm512_permutex2var_ps(q[i], rec_hi, m));
        }
    }
    uint64_t sure = 0;
    for (; special != 0; special &= special - 1) {
        const uint64_t j = static_cast<uint64_t>(__builtin_ctzll(special));
        if (any_sure(llr + 2 * j, 2)) {
            branch_metrics(llr + 2 * j, 2, patterns, bm + 8 * j);
            sure |= uint64_t{1} << j;
        }
    }
    return sure;
}

// Whether the largest of the metrics is +0 and none is -0 (which would tie
// with it): what the guesses and larger_pair start from.
inline bool normalised(const float* m, int ns) {
    bool top = false;
    for (int s = 0; s < ns; ++s) {
        uint32_t u;
        std::memcpy(&u, m + s, sizeof u);
        if (u == 0)
            top = true;
        else if (!(u >> 31) || u == 0x80000000u)
            return false;
    }
    return top;
}

template <int NV>
uint64_t decode_pairs(viterbi_t* v, const float* llr, uint64_t branches, uint8_t* out) {
    constexpr int NS = 16 * NV, HV = NV / 2, NG = PairLayout<NV>::NG;
    constexpr int UP = __builtin_ctz(NS) - 1; // the upper half's state bit, and a state's own bit
    // Until the rows are filled (depth 1 never is, in this sense) the general
    // kernel runs: from then on every branch emits a bit. So it does for the
    // first branch after metrics that are not normalised (a restored blob's
    // may be anything finite): the general kernel normalises them exactly.
    const uint64_t depth = v->depth;
    uint64_t filling = depth < 2 ? branches : std::min(branches, depth - 1 - std::min(v->count, depth - 1));
    if (filling == 0 && !normalised(v->metric, NS))
        filling = 1;
    uint8_t* o = out;
    if (filling > 0) {
        o += decode_avx512<NV>(v, llr, filling, o);
        llr += 2 * filling;
        branches -= filling;
        if (branches == 0)
            return static_cast<uint64_t>(o - out);
    }

    __m512i oidx[HV];
    for (int h = 0; h < HV; ++h)
        oidx[h] = _mm512_loadu_si512(v->out0 + 16 * h);
    // For a best state s: the pattern whose metric's sign decides which of its
    // successors gets the larger metric, out0[s >> 1] for an even s (the lower
    // one unless that metric is below 0), its complement for an odd s (whose
    // branches carry the opposite signs). Its magnitude is the guess.
    uint8_t pick[NS];
    for (int t = 0; t < NS; ++t)
        pick[t] = static_cast<uint8_t>(v->out0[t >> 1] ^ (t & 1 ? 3u : 0u));
    alignas(64) float bm[8 * kChunk];
    // The check's bits, in the frame with the other tables: a global's address
    // takes a register of its own, and the loop has none to spare.
    uint64_t expect[NS][NG];
    std::memcpy(expect, kPairLayout<NV>.bits, sizeof expect);

    uint8_t* const decisions = v->decisions;
    uint8_t* const trace = v->trace;
    const uint64_t patterns = v->patterns;
    const uint64_t mask = v->rows - 1;
    const Rows rows{decisions, mask, NS / 8};
    uint64_t row = v->row; // the ring row the next branch writes

    // The stored metrics are taken as they are (the reference adds to them
    // directly: subtracting 0 changes none); their best state starts the
    // guesses.
    __m512 E[HV], O[HV], Em[HV], Om[HV], g;
    uint32_t b;
    {
        Metrics<NV> m;
        for (int i = 0; i < NV; ++i)
            m.v[i] = _mm512_loadu_ps(v->metric + 16 * i);
        largest<NV>(m, &g, &b);
        for (int h = 0; h < HV; ++h) {
            Em[h] = E[h] = _mm512_permutex2var_ps(m.v[2 * h], even_lanes(), m.v[2 * h + 1]);
            Om[h] = O[h] = _mm512_permutex2var_ps(m.v[2 * h], odd_lanes(), m.v[2 * h + 1]);
        }
    }
    // Without the last branch's trace, one from its best state (any full
    // trace serves: the next one is compared with it only below a state they
    // share).
    if (!v->trace_valid)
        traceback(rows, trace, depth, (row - 1) & mask, UP + 1, UP, false, b);
    // The bit of a branch with a sure symbol, whose decisions went to ring
    // row `last`, the best state before it being last_best, by the rule of the
    // paired branches' `bit` below.
    const auto trace_bit = [&](uint64_t last, uint32_t last_best, bool usual) {
        const uint32_t d = (decisions[last * (NS / 8) + (b >> 3)] >> (b & 7)) & 1u; // rows.at(last, b)
        const uint32_t s1 = ((b << 1) | d) & (NS - 1);
        if (__builtin_expect(s1 == last_best, usual)) {
            trace[last] = static_cast<uint8_t>(b);
            *o++ = static_cast<uint8_t>(trace[(last - (depth - 1)) & mask] >> UP);
        } else if constexpr (NS <= 64) {
            *o++ = traceback_word<NS>(decisions, trace, depth, last, mask, b);
        } else {
            *o++ = traceback(rows, trace, depth, last, UP + 1, UP, true, b);
        }
    };
    for (uint64_t j0 = 0; j0 < branches; j0 += kChunk) {
        const uint64_t nc = std::min(kChunk, branches - j0);
        uint64_t sure = pair_metrics(llr + 2 * j0, nc, patterns, bm);
        // A chunk without a sure symbol (nearly every one) runs a loop of its
        // own; one with a sure symbol runs the same branch again beside the
        // sure symbols' own. (The copy is deliberate: the loop with a branch
        // per symbol, or the branch as a function or lambda of its own, ran
        // the common chunks 1 to 3 % slower, their registers laid out anew.)
        if (__builtin_expect(sure == 0, 1)) {
            for (const float* t = bm; t != bm + 8 * nc; t += 8) {
                // The branch: lower states take +b from the even predecessor and
                // -b from the odd one, upper states the reverse.
                const __m512 T = _mm512_castps128_ps512(_mm_load_ps(t));
                Metrics<NV> nm;
                __mmask16 dec[NV];
                for (int h = 0; h < HV; ++h) {
                    const __m512 bv = _mm512_permutexvar_ps(oidx[h], T);
                    const __m512 lc0 = _mm512_add_ps(Em[h], bv), lc1 = _mm512_sub_ps(Om[h], bv);
                    const __m512 uc0 = _mm512_sub_ps(Em[h], bv), uc1 = _mm512_add_ps(Om[h], bv);
                    dec[h] = _mm512_cmp_ps_mask(lc1, lc0, _CMP_GT_OQ);
                    dec[h + HV] = _mm512_cmp_ps_mask(uc1, uc0, _CMP_GT_OQ);
                    // The larger of the two as the smaller bit pattern (a one-cycle
                    // integer minimum where a float maximum takes four): see
                    // larger_pair.
                    nm.v[h] = larger_pair(lc1, lc0);
                    nm.v[h + HV] = larger_pair(uc1, uc0);
                }
                // The row a mask at a time (the row's bits in order): stores, where
                // joining the masks first would take the shuffle port the
                // add-compare-select waits on.
                const uint64_t last = row;
                uint8_t* const r = decisions + last * (NS / 8);
                for (int i = 0; i < NV; ++i)
                    asm("kmovw %1, %0" : "=m"(*reinterpret_cast<uint16_t*>(r + 2 * i)) : "k"(dec[i]));
                row = (row + 1) & mask;
                // The guess: from the best state (at 0) the larger of its
                // successors' metrics is |bm[pick[b]]|.
                const uint32_t last_best = b;
                const uint32_t x = pick[b];
                int32_t bits;
                std::memcpy(&bits, t + x, sizeof bits);
                b = (b >> 1) | ((static_cast<uint32_t>(bits) >> 31) << UP);
                g = _mm512_set1_ps(t[4 + x]);
                for (int h = 0; h < HV; ++h) {
                    E[h] = _mm512_permutex2var_ps(nm.v[2 * h], even_lanes(), nm.v[2 * h + 1]);
                    O[h] = _mm512_permutex2var_ps(nm.v[2 * h], odd_lanes(), nm.v[2 * h + 1]);
                    Em[h] = _mm512_sub_ps(E[h], g);
                    Om[h] = _mm512_sub_ps(O[h], g);
                }
                // The check of the guess: the sign bits of the states' bytes
                // (negative metrics saturate to -128) are every state's but b's.
                uint64_t off = 0;
                for (int q = 0; q < NG; ++q) {
                    __m512i p;
                    if constexpr (NV >= 4) {
                        p = _mm512_packs_epi16(
                            _mm512_packs_epi32(_mm512_castps_si512(Em[2 * q]), _mm512_castps_si512(Om[2 * q])),
                            _mm512_packs_epi32(_mm512_castps_si512(Em[2 * q + 1]), _mm512_castps_si512(Om[2 * q + 1])));
                    } else {
                        const __m512i w = _mm512_packs_epi32(_mm512_castps_si512(Em[0]), _mm512_castps_si512(Om[0]));
                        p = _mm512_packs_epi16(w, w);
                    }
                    off |= _cvtmask64_u64(_mm512_movepi8_mask(p)) ^ ~expect[b][q];
                }
                // The branch's bit. Usually its best state's survivor is the last
                // best state, so the trace grows by that row; otherwise the new
                // trace runs back until it meets the last one. That is almost
                // always the case after a failed guess and almost never after a
                // held one, so each path tests it apart, where it is predicted.
                const auto bit = [&](bool usual) {
                    const uint32_t s1 = ((b << 1) | rows.at(last, b)) & (NS - 1);
                    if (__builtin_expect(s1 == last_best, usual)) {
                        trace[last] = static_cast<uint8_t>(b);
                        *o++ = static_cast<uint8_t>(trace[(last - (depth - 1)) & mask] >> UP);
                    } else if constexpr (NS <= 64) {
                        *o++ = traceback_word<NS>(decisions, trace, depth, last, mask, b);
                    } else {
                        *o++ = traceback(rows, trace, depth, last, UP + 1, UP, true, b);
                    }
                };
                if (__builtin_expect(off != 0, 0)) {
                    // The guessed state's metric is exactly the guess (at or
                    // above +0), so the largest is at least +0.
                    largest_split<HV>(E, O, &g, &b);
                    for (int h = 0; h < HV; ++h) {
                        Em[h] = _mm512_sub_ps(E[h], g);
                        Om[h] = _mm512_sub_ps(O[h], g);
                    }
                    bit(false);
                } else {
                    bit(true);
                }
            }
        } else {
            for (const float* t = bm; t != bm + 8 * nc; t += 8, sure >>= 1) {
                if (!(sure & 1u)) {
                    // The paired branch, line for line as above.
                    const __m512 T = _mm512_castps128_ps512(_mm_load_ps(t));
                    Metrics<NV> nm;
                    __mmask16 dec[NV];
                    for (int h = 0; h < HV; ++h) {
                        const __m512 bv = _mm512_permutexvar_ps(oidx[h], T);
                        const __m512 lc0 = _mm512_add_ps(Em[h], bv), lc1 = _mm512_sub_ps(Om[h], bv);
                        const __m512 uc0 = _mm512_sub_ps(Em[h], bv), uc1 = _mm512_add_ps(Om[h], bv);
                        dec[h] = _mm512_cmp_ps_mask(lc1, lc0, _CMP_GT_OQ);
                        dec[h + HV] = _mm512_cmp_ps_mask(uc1, uc0, _CMP_GT_OQ);
                        nm.v[h] = larger_pair(lc1, lc0);
                        nm.v[h + HV] = larger_pair(uc1, uc0);
                    }
                    const uint64_t last = row;
                    uint8_t* const r = decisions + last * (NS / 8);
                    for (int i = 0; i < NV; ++i)
                        asm("kmovw %1, %0" : "=m"(*reinterpret_cast<uint16_t*>(r + 2 * i)) : "k"(dec[i]));
                    row = (row + 1) & mask;
                    const uint32_t last_best = b;
                    const uint32_t x = pick[b];
                    int32_t bits;
                    std::memcpy(&bits, t + x, sizeof bits);
                    b = (b >> 1) | ((static_cast<uint32_t>(bits) >> 31) << UP);
                    g = _mm512_set1_ps(t[4 + x]);
                    for (int h = 0; h < HV; ++h) {
                        E[h] = _mm512_permutex2var_ps(nm.v[2 * h], even_lanes(), nm.v[2 * h + 1]);
                        O[h] = _mm512_permutex2var_ps(nm.v[2 * h], odd_lanes(), nm.v[2 * h + 1]);
                        Em[h] = _mm512_sub_ps(E[h], g);
                        Om[h] = _mm512_sub_ps(O[h], g);
                    }
                    uint64_t off = 0;
                    for (int q = 0; q < NG; ++q) {
                        __m512i p;
                        if constexpr (NV >= 4) {
                            p = _mm512_packs_epi16(
                                _mm512_packs_epi32(_mm512_castps_si512(Em[2 * q]), _mm512_castps_si512(Om[2 * q])),
                                _mm512_packs_epi32(_mm512_castps_si512(Em[2 * q + 1]),
                                                   _mm512_castps_si512(Om[2 * q + 1])));
                        } else {
                            const __m512i w =
                                _mm512_packs_epi32(_mm512_castps_si512(Em[0]), _mm512_castps_si512(Om[0]));
                            p = _mm512_packs_epi16(w, w);
                        }
                        off |= _cvtmask64_u64(_mm512_movepi8_mask(p)) ^ ~expect[b][q];
                    }
                    const auto bit = [&](bool usual) {
                        const uint32_t s1 = ((b << 1) | rows.at(last, b)) & (NS - 1);
                        if (__builtin_expect(s1 == last_best, usual)) {
                            trace[last] = static_cast<uint8_t>(b);
                            *o++ = static_cast<uint8_t>(trace[(last - (depth - 1)) & mask] >> UP);
                        } else if constexpr (NS <= 64) {
                            *o++ = traceback_word<NS>(decisions, trace, depth, last, mask, b);
                        } else {
                            *o++ = traceback(rows, trace, depth, last, UP + 1, UP, true, b);
                        }
                    };
                    if (__builtin_expect(off != 0, 0)) {
                        largest_split<HV>(E, O, &g, &b);
                        for (int h = 0; h < HV; ++h) {
                            Em[h] = _mm512_sub_ps(E[h], g);
                            Om[h] = _mm512_sub_ps(O[h], g);
                        }
                        bit(false);
                    } else {
                        bit(true);
                    }
                    continue;
                }
                {
                    // A branch with a sure symbol: its metrics are not paired (bm[p ^ 3]
                    // is not -bm[p]), and its largest metric may lie below 0, so it is
                    // added, compared and normalised as the general kernel does it.
                    const __m512 T = _mm512_castps128_ps512(_mm_load_ps(t));
                    const __m512i three = _mm512_set1_epi32(3);
                    Metrics<NV> nm;
                    __mmask16 dec[NV];
                    for (int h = 0; h < HV; ++h) {
                        const __m512 b0 = _mm512_permutexvar_ps(oidx[h], T);
                        const __m512 b1 = _mm512_permutexvar_ps(_mm512_xor_si512(oidx[h], three), T);
                        const __m512 lc0 = _mm512_add_ps(Em[h], b0), lc1 = _mm512_add_ps(Om[h], b1);
                        const __m512 uc0 = _mm512_add_ps(Em[h], b1), uc1 = _mm512_add_ps(Om[h], b0);
                        dec[h] = _mm512_cmp_ps_mask(lc1, lc0, _CMP_GT_OQ);
                        dec[h + HV] = _mm512_cmp_ps_mask(uc1, uc0, _CMP_GT_OQ);
                        nm.v[h] = _mm512_mask_blend_ps(dec[h], lc0, lc1);
                        nm.v[h + HV] = _mm512_mask_blend_ps(dec[h + HV], uc0, uc1);
                    }
                    const uint64_t last = row;
                    store_row<NV>(decisions + last * (NS / 8), dec);
                    row = (row + 1) & mask;
                    const uint32_t last_best = b;
                    largest<NV>(nm, &g, &b);
                    for (int h = 0; h < HV; ++h) {
                        E[h] = _mm512_permutex2var_ps(nm.v[2 * h], even_lanes(), nm.v[2 * h + 1]);
                        O[h] = _mm512_permutex2var_ps(nm.v[2 * h], odd_lanes(), nm.v[2 * h + 1]);
                        Em[h] = _mm512_sub_ps(E[h], g);
                        Om[h] = _mm512_sub_ps(O[h], g);
                    }
                    trace_bit(last, last_best, false);
                }
            }
        }
    }
    // The metrics in state order again (the last branch's guess held, or was
    // replaced by its maximum).
    const __m512i lo = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i hi = _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    for (int h = 0; h < HV; ++h) {
        _mm512_storeu_ps(v->metric + 32 * h, _mm512_permutex2var_ps(Em[h], lo, Om[h]));
        _mm512_storeu_ps(v->metric + 32 * h + 16, _mm512_permutex2var_ps(Em[h], hi, Om[h]));
    }
    v->pos = (v->pos + branches) % depth;
    v->row = row;
    v->count = depth;
    v->trace_valid = 1;
    return static_cast<uint64_t>(o - out);
}

#pragma GCC diagnostic pop
OV_AVX512_END

// ---- AVX2 kernel --------------------------------------------------------------
//
// The same scheme eight states to a vector (constraint length 5 to 9), for
// processors without AVX-512.

OV_TARGET_BEGIN("avx2,bmi,bmi2")

template <int NV>
uint64_t decode_avx2(viterbi_t* v, const float* llr, uint64_t branches, uint8_t* out) {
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
        if (n <= 3 && !any_sure(llr + j * n, n)) {
            // ((0 + (+-L_0)) + (+-L_1)) + ..., as the reference sums them
            for (uint32_t l = 0; l < n; ++l) {
                const float x = llr[j * n + l];
                const __m256 L = _mm256_set1_ps(std::isnan(x) ? 0.0f : x);
                const __m256i sign = _mm256_slli_epi32(_mm256_srli_epi32(lane, static_cast<int>(l)), 31);
                tab = _mm256_add_ps(tab, _mm256_castsi256_ps(_mm256_xor_si256(_mm256_castps_si256(L), sign)));
            }
        } else {
            branch_metrics(llr + j * n, n, v->patterns, bm);
            if (n <= 3)
                tab = _mm256_load_ps(bm);
        }
        uint8_t* row = ring.next_row();
        __m256 nm[NV];
        for (int h = 0; h < HV; ++h) {
            const __m256 a = m[2 * h], b = m[2 * h + 1];
            const __m256 E = _mm256_castpd_ps(_mm256_permute4x64_pd(
                _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))), _MM_SHUFFLE(3, 1, 2, 0)));
            const __m256 O = _mm256_castpd_ps(_mm256_permute4x64_pd(
                _mm256_castps_pd(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1))), _MM_SHUFFLE(3, 1, 2, 0)));
            // The first pass always sets both; the zeros only keep -O1 builds from a false alarm (at -O3
            // they compile away: the same instructions).
            __m256 b0 = _mm256_setzero_ps(), b1 = b0;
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
                row[vi] = static_cast<uint8_t>(_mm256_movemask_ps(k)); // the row's bits 8vi .. 8vi + 7
            }
        }
        // The largest metric in every lane (never -0: see the AVX-512 kernels).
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
        if (!ring.advance())
            continue;
        uint32_t b = 0;
        for (int g = 0; g < NV; g += 8) {
            uint64_t eq = 0;
            for (int i = 0; i < 8 && g + i < NV; ++i)
                eq |= uint64_t{static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(nm[g + i], mx, _CMP_EQ_OQ)))}
                      << (8 * i);
            if (eq) {
                b = 8 * g + static_cast<uint32_t>(__builtin_ctzll(eq));
                break;
            }
        }
        out[written++] = ring.bit(b);
    }
    for (int i = 0; i < NV; ++i)
        _mm256_storeu_ps(v->metric + 8 * i, m[i]);
    ring.store(v);
    return written;
}

OV_TARGET_END

using kernel_fn = uint64_t (*)(viterbi_t*, const float*, uint64_t, uint8_t*);

// [k - 6]
constexpr kernel_fn kAvx512[4] = {decode_avx512<2>, decode_avx512<4>, decode_avx512<8>, decode_avx512<16>};
constexpr kernel_fn kPairs[4] = {decode_pairs<2>, decode_pairs<4>, decode_pairs<8>, decode_pairs<16>};
// [k - 5]
constexpr kernel_fn kAvx2[5] = {decode_avx2<2>, decode_avx2<4>, decode_avx2<8>, decode_avx2<16>, decode_avx2<32>};

// Widest kernel this processor runs: 2 AVX-512, 1 AVX2, 0 the reference
// only. Every level gives the same bits; only the speed differs.
int detect_level() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("bmi2"))
        return 2;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2"))
        return 1;
    return 0;
}
using Level = ov::KernelLevel<detect_level, struct ViterbiKernels>;

// The decoder's kernel at the current level.
kernel_fn pick_kernel(const viterbi_t* v) {
    const int level = Level::current();
    const uint32_t k = v->code.k;
    if (level == 2 && k >= 6)
        return v->paired ? kPairs[k - 6] : kAvx512[k - 6];
    if (level >= 1 && k >= 5)
        return kAvx2[k - 5];
    return decode_reference;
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
    uint64_t rows, blob_bytes;
    if (!depth_sizes(depth, ns, &rows, &blob_bytes))
        return nullptr;
    auto* v = static_cast<viterbi_t*>(std::calloc(1, sizeof(viterbi_t)));
    if (!v)
        return nullptr;
    v->code = *code;
    for (uint32_t j = code->n; j < 6; ++j)
        v->code.poly[j] = 0;
    v->depth = depth;
    v->nstates = ns;
    v->rows = rows;
    v->row_bytes = ns > 8 ? ns / 8 : 1;
    v->metric = static_cast<float*>(std::malloc(ns * sizeof(float)));
    v->metric_next = static_cast<float*>(std::malloc(ns * sizeof(float)));
    v->decisions = static_cast<uint8_t*>(std::malloc(rows * v->row_bytes));
    v->prev0 = static_cast<uint32_t*>(std::malloc(ns * sizeof(uint32_t)));
    v->prev1 = static_cast<uint32_t*>(std::malloc(ns * sizeof(uint32_t)));
    v->out0 = static_cast<uint32_t*>(std::malloc(ns * sizeof(uint32_t)));
    v->out1 = static_cast<uint32_t*>(std::malloc(ns * sizeof(uint32_t)));
    v->bit = static_cast<uint32_t*>(std::malloc(ns * sizeof(uint32_t)));
    v->trace = static_cast<uint8_t*>(std::malloc(rows));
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
    v->patterns = 0;
    for (uint32_t s = 0; s < ns; ++s)
        v->patterns |= uint64_t{1} << v->out0[s] | uint64_t{1} << v->out1[s];
    v->mirrored = 1;
    for (uint32_t s = 0; s < ns / 2; ++s)
        if (v->out1[s] != v->out0[s + ns / 2] || v->out0[s] != v->out1[s + ns / 2])
            v->mirrored = 0;
    v->paired = v->mirrored && code->n == 2;
    for (uint32_t s = 0; s < ns; ++s)
        if (v->out1[s] != (v->out0[s] ^ 3u))
            v->paired = 0;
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
    return pick_kernel(v)(v, llr, n_llr / v->code.n, out);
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
    // The blob's rows hold a byte per decision.
    const Rows rows{v->decisions, v->rows - 1, v->row_bytes};
    uint8_t bytes[256];
    for (uint64_t i = 0; i < v->depth; ++i) {
        const uint64_t r = ring_row(v, v->row, v->pos, i);
        for (uint32_t s = 0; s < v->nstates; ++s)
            bytes[s] = static_cast<uint8_t>(rows.at(r, s));
        w.put_bytes(bytes, v->nstates);
    }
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
    // Any non-zero byte is a decision for prev1; the ring's next row is taken
    // as pos.
    uint8_t bytes[256];
    for (uint64_t i = 0; i < depth; ++i) {
        r.get_bytes(bytes, v->nstates);
        uint8_t* row = v->decisions + ring_row(v, pos, pos, i) * v->row_bytes;
        std::memset(row, 0, v->row_bytes);
        for (uint32_t s = 0; s < v->nstates; ++s)
            row[s >> 3] |= static_cast<uint8_t>((bytes[s] != 0) << (s & 7));
    }
    v->row = pos;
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
