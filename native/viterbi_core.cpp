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
#include "codes/viterbi_core.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codes_detail.h"
#include "ov/ov_checked.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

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

// One branch: add-compare-select into metric_next and the decision row at pos,
// normalise, swap. Returns the best state (the first with the largest metric).
uint32_t acs_branch(viterbi_t* v, const float* bm) {
    const uint32_t ns = v->nstates;
    const float* m = v->metric;
    float* mn = v->metric_next;
    uint8_t* row = v->decisions + v->pos * ns;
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

// The bit of the state D - 1 branches before the newest, on the survivor path
// of `s`; the newest row is the one just written (pos already advanced).
uint8_t traceback(const viterbi_t* v, uint32_t s) {
    const uint32_t ns = v->nstates;
    uint64_t row = v->pos == 0 ? v->depth - 1 : v->pos - 1;
    for (uint64_t i = 1; i < v->depth; ++i) {
        s = v->decisions[row * ns + s] ? v->prev1[s] : v->prev0[s];
        row = row == 0 ? v->depth - 1 : row - 1;
    }
    return static_cast<uint8_t>(v->bit[s]);
}

} // namespace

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
    if (!v->metric || !v->metric_next || !v->decisions || !v->prev0 || !v->prev1 || !v->out0 || !v->out1 ||
        !v->bit) {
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
    const uint32_t n = v->code.n;
    const uint64_t branches = n_llr / n;
    float bm[64];
    uint64_t written = 0;
    for (uint64_t j = 0; j < branches; ++j) {
        branch_metrics(llr + j * n, n, bm);
        const uint32_t best = acs_branch(v, bm);
        v->pos = v->pos + 1 == v->depth ? 0 : v->pos + 1;
        if (v->count < v->depth)
            ++v->count;
        if (v->count == v->depth)
            out[written++] = traceback(v, best);
    }
    return written;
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
