// Half-band 2:1 decimators, complex and real-to-complex.
//
// Each input pair is pushed into two mirrored delay lines (the first sample of
// the pair into line_a, the second into line_b), so every filter window is
// one contiguous run and the position update is a mask. For odd n the centre
// tap reads line_a and the folded taps line_b; even n swaps the two roles.
//
// Every output is 0.5 * centre + s with s the single-precision sum of
// taps[t] * (pair t) over t = 0, 1, ... from 0. The batch kernel computes
// several outputs side by side, one per vector lane, each lane doing exactly
// the scalar operations, so the bits never depend on how a stream is split.
#include "hbdecim/hbdecim_core.h"
#include "hbdecim_push.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "ov/ov_checked.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "ov/ov_target.h"

#pragma GCC diagnostic ignored "-Wpsabi"

extern "C" {
const float OV_HB_FIR[19] = {
    0.0015790532f, -0.0046757734f, 0.010443179f, -0.020174624f, 0.035798926f, -0.06086637f, 0.10411341f,
    -0.19753781f,  0.6316009f,     0.6316009f,   -0.19753781f,  0.10411341f,  -0.06086637f, 0.035798926f,
    -0.020174624f, 0.010443179f,   -0.0046757734f, 0.0015790532f, 0.0f};
const float s_hb_fir[19] = {
    0.0015790532f, -0.0046757734f, 0.010443179f, -0.020174624f, 0.035798926f, -0.06086637f, 0.10411341f,
    -0.19753781f,  0.6316009f,     0.6316009f,   -0.19753781f,  0.10411341f,  -0.06086637f, 0.035798926f,
    -0.020174624f, 0.010443179f,   -0.0046757734f, 0.0015790532f, 0.0f};
}

// ---- state ------------------------------------------------------------------
//
// hbdecim_t and hbdecim_r2c_t are declared in hbdecim_push.h.

namespace {

constexpr char kTagC[4] = {'H', 'B', 'D', 'C'};
constexpr char kTagR[4] = {'H', 'B', 'R', '2'};
constexpr uint16_t kVersion = 1;

typedef float v8f __attribute__((vector_size(32)));

#define HB_INLINE inline __attribute__((always_inline))

template <class V>
HB_INLINE V loadv(const void* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// ---- creation ---------------------------------------------------------------

template <class H, class S>
H* create(uint64_t n, const float* table, bool r2c) {
    if (n == 0 || !table || n > (uint64_t{1} << 40))
        return nullptr;
    uint64_t len = 1;
    while (len < n)
        len <<= 1;
    auto* h = static_cast<H*>(std::calloc(1, sizeof(H)));
    if (!h)
        return nullptr;
    h->n = n;
    h->centre = n / 2;
    h->even_len = (n % 2 == 0) ? 1u : 0u;
    h->len = len;
    h->mask = len - 1;
    h->taps = static_cast<float*>(std::malloc(n * sizeof(float)));
    h->line_a = static_cast<S*>(std::calloc(2 * len, sizeof(S)));
    h->line_b = static_cast<S*>(std::calloc(2 * len, sizeof(S)));
    if (!h->taps || !h->line_a || !h->line_b) {
        std::free(h->taps);
        std::free(h->line_a);
        std::free(h->line_b);
        std::free(h);
        return nullptr;
    }
    for (uint64_t t = 0; t < n; ++t)
        h->taps[t] = table[t] * ((r2c && (t & 1)) ? -0.5f : 0.5f);
    return h;
}

template <class H>
void destroy(H* h) {
    if (!h)
        return;
    std::free(h->taps);
    std::free(h->line_a);
    std::free(h->line_b);
    std::free(h);
}

template <class H, class S>
void reset_lines(H* h) {
    h->pos_a = 0;
    h->pos_b = 0;
    h->pending = 0;
    h->pending_x = S{};
    std::memset(h->line_a, 0, 2 * h->len * sizeof(S));
    std::memset(h->line_b, 0, 2 * h->len * sizeof(S));
}

// ---- one pair ---------------------------------------------------------------

using ov::hbdecim::push_pair;

// The folded window and the centre sample of the newest pair, shifted `back`
// pairs into the past: odd n folds line_b from one pair back, even n folds
// line_a from the newest pair.
template <class H, class S>
HB_INLINE const S* fold_base(const H* h, uint64_t back) {
    return h->even_len ? h->line_a + h->pos_a + back : h->line_b + h->pos_b + 1 + back;
}
template <class H, class S>
HB_INLINE const S* centre_ptr(const H* h, uint64_t back) {
    return (h->even_len ? h->line_b + h->pos_b : h->line_a + h->pos_a) + back + h->centre;
}

// Offsets of the far end of pair t, relative to fold_base: fold_base[t] pairs
// with fold_base[far - t].
template <class H>
HB_INLINE uint64_t far_end(const H* h) {
    return h->even_len ? h->n - 1 : h->n - 2;
}

HB_INLINE ov_cf32 output_c(const hbdecim_t* h, uint64_t back) { return ov::hbdecim::output(h, back); }

// Fold and centre branches of the real-to-complex decimator, before the
// output sign.
HB_INLINE void branches_r(const hbdecim_r2c_t* h, uint64_t back, float* fold, float* centre) {
    const float* f = fold_base<hbdecim_r2c_t, float>(h, back);
    const uint64_t fe = far_end(h);
    float s = 0.0f;
    for (uint64_t t = 0; t < h->centre; ++t)
        s = s + h->taps[t] * (f[t] - f[fe - t]);
    *fold = s;
    *centre = (h->centre_sign * 0.5f) * *centre_ptr<hbdecim_r2c_t, float>(h, back);
}

HB_INLINE ov_cf32 signed_output(const hbdecim_r2c_t* h, float fold, float centre, uint32_t phase) {
    const float i = h->even_len ? fold : centre;
    const float q = h->even_len ? centre : fold;
    const float g = (phase & 1) ? -2.0f : 2.0f;
    return {g * i, g * q};
}

// ---- batches ----------------------------------------------------------------
//
// B pairs are pushed first, then their B outputs are formed together, output
// j (in push order) one lane. A window stays intact while the pairs pushed
// after it do not reach its oldest sample: B + n - 1 <= len.

constexpr uint64_t kBatchC = 4; // complex outputs per batch (one 8-float vector)
constexpr uint64_t kBatchR = 8; // real-to-complex outputs per batch

template <class H>
HB_INLINE bool batch_fits(const H* h, uint64_t B) {
    return B + h->n - 1 <= h->len;
}

HB_INLINE void batch_c(hbdecim_t* h, const ov_cf32* in, ov_cf32* out) {
    for (uint64_t j = 0; j < kBatchC; ++j)
        push_pair(h, in[2 * j], in[2 * j + 1]);
    // Memory from the newest window upward holds lane l = output B - 1 - l.
    const ov_cf32* f = fold_base<hbdecim_t, ov_cf32>(h, 0);
    const uint64_t fe = far_end(h);
    v8f acc = {};
    for (uint64_t t = 0; t < h->centre; ++t) {
        const float tap = h->taps[t];
        acc = acc + tap * (loadv<v8f>(f + t) + loadv<v8f>(f + fe - t));
    }
    const v8f y = 0.5f * loadv<v8f>(centre_ptr<hbdecim_t, ov_cf32>(h, 0)) + acc;
    for (uint64_t l = 0; l < kBatchC; ++l)
        out[kBatchC - 1 - l] = {y[2 * l], y[2 * l + 1]};
}

HB_INLINE void batch_r(hbdecim_r2c_t* h, const float* in, ov_cf32* out) {
    for (uint64_t j = 0; j < kBatchR; ++j)
        push_pair(h, in[2 * j], in[2 * j + 1]);
    const float* f = fold_base<hbdecim_r2c_t, float>(h, 0);
    const uint64_t fe = far_end(h);
    v8f acc = {};
    for (uint64_t t = 0; t < h->centre; ++t) {
        const float tap = h->taps[t];
        acc = acc + tap * (loadv<v8f>(f + t) - loadv<v8f>(f + fe - t));
    }
    const v8f c = (h->centre_sign * 0.5f) * loadv<v8f>(centre_ptr<hbdecim_r2c_t, float>(h, 0));
    for (uint64_t l = 0; l < kBatchR; ++l) {
        const uint64_t j = kBatchR - 1 - l;
        out[j] = signed_output(h, acc[l], c[l], h->out_phase + static_cast<uint32_t>(j));
    }
    h->out_phase = (h->out_phase + kBatchR) & 1u;
}

// ---- the pairing loop -------------------------------------------------------

HB_INLINE ov_cf32 one_c(hbdecim_t* h) { return output_c(h, 0); }

HB_INLINE ov_cf32 one_r(hbdecim_r2c_t* h) {
    float fold, centre;
    branches_r(h, 0, &fold, &centre);
    const ov_cf32 y = signed_output(h, fold, centre, h->out_phase);
    h->out_phase ^= 1u;
    return y;
}

struct KindC {
    using H = hbdecim_t;
    using S = ov_cf32;
    static constexpr uint64_t B = kBatchC;
    static HB_INLINE void batch(H* h, const S* in, ov_cf32* out) { batch_c(h, in, out); }
    static HB_INLINE ov_cf32 one(H* h) { return one_c(h); }
};

struct KindR {
    using H = hbdecim_r2c_t;
    using S = float;
    static constexpr uint64_t B = kBatchR;
    static HB_INLINE void batch(H* h, const S* in, ov_cf32* out) { batch_r(h, in, out); }
    static HB_INLINE ov_cf32 one(H* h) { return one_r(h); }
};

template <class K>
HB_INLINE uint64_t run(typename K::H* h, const typename K::S* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    if (!h || !in || !out || n_in == 0 || cap == 0)
        return 0;
    constexpr uint64_t B = K::B;
    uint64_t i = 0, w = 0;
    if (h->pending) {
        h->pending = 0;
        push_pair(h, h->pending_x, in[0]);
        out[w++] = K::one(h);
        i = 1;
    }
    const bool batches = batch_fits(h, B);
    while (w < cap && n_in - i >= 2) {
        if (batches && n_in - i >= 2 * B && cap - w >= B) {
            K::batch(h, in + i, out + w);
            i += 2 * B;
            w += B;
            continue;
        }
        push_pair(h, in[i], in[i + 1]);
        out[w++] = K::one(h);
        i += 2;
    }
    if (i < n_in) {
        h->pending = 1;
        h->pending_x = in[i];
    }
    return w;
}

uint64_t run_c(hbdecim_t* h, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    return run<KindC>(h, in, n_in, out, cap);
}
__attribute__((target("avx2"))) uint64_t run_c_avx2(hbdecim_t* h, const ov_cf32* in, uint64_t n_in,
                                                   ov_cf32* out, uint64_t cap) {
    return run<KindC>(h, in, n_in, out, cap);
}
uint64_t run_r(hbdecim_r2c_t* h, const float* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    return run<KindR>(h, in, n_in, out, cap);
}
__attribute__((target("avx2"))) uint64_t run_r_avx2(hbdecim_r2c_t* h, const float* in, uint64_t n_in,
                                                   ov_cf32* out, uint64_t cap) {
    return run<KindR>(h, in, n_in, out, cap);
}

// The AVX2 builds give the same bits as the baseline ones (each lane does the
// scalar operations in the scalar order).
using Level = ov::KernelLevel<ov::cpu_level_avx2, struct HbdecimKernels>;
bool have_avx2() { return Level::current() == 1; }

// ---- state blobs ------------------------------------------------------------

template <class H, class S>
void put_state(const H* h, void* buf, uint64_t total, const char tag[4]) {
    ov::StateWriter w(buf, total, tag, kVersion);
    w.put<uint64_t>(h->pos_a);
    w.put<uint64_t>(h->pos_b);
    w.put<int32_t>(h->pending);
    // The waiting sample only while one waits: a stream split anywhere leaves the same blob.
    w.put<S>(h->pending ? h->pending_x : S{});
    if constexpr (std::is_same_v<H, hbdecim_r2c_t>)
        w.put<uint32_t>(h->out_phase);
    w.put_bytes(h->line_a, 2 * h->len * sizeof(S));
    w.put_bytes(h->line_b, 2 * h->len * sizeof(S));
}

template <class H, class S>
int take_state(H* h, const void* blob, uint64_t total, const char tag[4]) {
    if (!h || !ov::state_header_ok(blob, total, tag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, total);
    h->pos_a = r.get<uint64_t>() & h->mask;
    h->pos_b = r.get<uint64_t>() & h->mask;
    h->pending = r.get<int32_t>() != 0 ? 1 : 0;
    h->pending_x = r.get<S>();
    if (!h->pending)
        h->pending_x = S{};
    if constexpr (std::is_same_v<H, hbdecim_r2c_t>)
        h->out_phase = r.get<uint32_t>() & 1u;
    r.get_bytes(h->line_a, 2 * h->len * sizeof(S));
    r.get_bytes(h->line_b, 2 * h->len * sizeof(S));
    return OV_OK;
}

} // namespace

// Test hook, not exported: run the decimators of the given level (0 baseline,
// 1 AVX2) when the processor has it, or the best ones for -1. Returns the
// highest level available.
namespace hbdecim_detail {
int force_kernel_level(int level) { return Level::force(level); }
} // namespace hbdecim_detail

OV_EXTERN_C_BEGIN

// ---- complex decimator ------------------------------------------------------

hbdecim_t* hbdecim_create(uint64_t n, const float* table) { return create<hbdecim_t, ov_cf32>(n, table, false); }

void hbdecim_destroy(hbdecim_t* h) { destroy(h); }

void hbdecim_reset(hbdecim_t* h) {
    if (h)
        reset_lines<hbdecim_t, ov_cf32>(h);
}

uint64_t hbdecim_state_bytes(const hbdecim_t* h) { return h ? 32 * h->len + 44 : 0; }

void hbdecim_get_state(const hbdecim_t* h, void* buf) {
    if (h && buf)
        put_state<hbdecim_t, ov_cf32>(h, buf, hbdecim_state_bytes(h), kTagC);
}

int hbdecim_set_state(hbdecim_t* h, const void* blob) {
    return h ? take_state<hbdecim_t, ov_cf32>(h, blob, hbdecim_state_bytes(h), kTagC) : OV_ERR_INVALID;
}

double hbdecim_get_rate(const hbdecim_t*) { return 0.5; }

uint64_t hbdecim_get_num_taps(const hbdecim_t* h) { return h ? h->n : 0; }

double hbdecim_dc_gain(const hbdecim_t* h) {
    if (!h)
        return 0.0;
    double g = 0.5;
    if (h->n >= 2)
        for (uint64_t t = 0; t < h->centre; ++t)
            g += 2.0 * static_cast<double>(h->taps[t]);
    return g;
}

uint64_t hbdecim_execute(hbdecim_t* h, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    return (have_avx2() ? run_c_avx2 : run_c)(h, in, n_in, out, cap);
}

// ---- real-to-complex decimator ----------------------------------------------

hbdecim_r2c_t* hbdecim_r2c_create(uint64_t n, const float* table) {
    hbdecim_r2c_t* h = create<hbdecim_r2c_t, float>(n, table, true);
    if (h) {
        // The centre tap's sign under the e^{-j pi m / 2} shift, from where
        // the centre falls in the four-sample cycle.
        if (n % 2)
            h->centre_sign = ((n - 1) & 2) ? -1.0f : 1.0f;
        else
            h->centre_sign = (n % 4 == 2) ? 1.0f : -1.0f;
    }
    return h;
}

void hbdecim_r2c_destroy(hbdecim_r2c_t* h) { destroy(h); }

void hbdecim_r2c_reset(hbdecim_r2c_t* h) {
    if (h) {
        reset_lines<hbdecim_r2c_t, float>(h);
        h->out_phase = 0;
    }
}

uint64_t hbdecim_r2c_state_bytes(const hbdecim_r2c_t* h) { return h ? 16 * h->len + 44 : 0; }

void hbdecim_r2c_get_state(const hbdecim_r2c_t* h, void* buf) {
    if (h && buf)
        put_state<hbdecim_r2c_t, float>(h, buf, hbdecim_r2c_state_bytes(h), kTagR);
}

int hbdecim_r2c_set_state(hbdecim_r2c_t* h, const void* blob) {
    return h ? take_state<hbdecim_r2c_t, float>(h, blob, hbdecim_r2c_state_bytes(h), kTagR)
             : OV_ERR_INVALID;
}

double hbdecim_r2c_get_rate(const hbdecim_r2c_t*) { return 0.5; }

uint64_t hbdecim_r2c_get_num_taps(const hbdecim_r2c_t* h) { return h ? h->n : 0; }

uint64_t hbdecim_r2c_execute(hbdecim_r2c_t* h, const float* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    return (have_avx2() ? run_r_avx2 : run_r)(h, in, n_in, out, cap);
}

OV_EXTERN_C_END
