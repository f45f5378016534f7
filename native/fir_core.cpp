// Streaming FIR filter over cf32 samples with complex or real taps.
//
// Every output is accumulated in single precision over the taps in a fixed
// order (tap 0 first, starting from 0), so a stream filtered in pieces, in
// place, or one sample at a time gives identical bits. The fast kernels keep
// that order exactly: they run many outputs side by side in vector lanes, each
// lane doing the same multiply and add as the scalar loop, never splitting one
// output's sum across lanes.
#include "fir/fir_core.h"

#include <cstdlib>
#include <cstring>

#include "ov/ov_checked.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "ov/ov_target.h"

// The vector helpers are always inlined into functions built for the ISA that
// matches their width, so no vector ever crosses a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

// ---- state ------------------------------------------------------------------

struct fir_t {
    ov_cf32* taps;        // complex taps, NULL for a real filter
    float* rtaps;         // real taps, NULL for a complex filter
    ov_cf32* hist;        // last ntaps - 1 inputs, oldest first; NULL for one tap
    ov_cf32* scratch;     // history followed by the current block
    uint64_t scratch_cap; // samples
    uint64_t ntaps;
};

namespace {

constexpr char kTag[4] = {'F', 'I', 'R', '_'};
constexpr uint16_t kVersion = 1;

// ---- kernels ----------------------------------------------------------------
//
// The scratch w holds ntaps - 1 history samples then the block; output i takes
// tap j times w[i + m - 1 - j] for j = 0..m-1. Samples are viewed as
// interleaved floats, so one vector holds several consecutive outputs'
// (re, im) pairs and the taps are broadcast across it.

#define FIR_INLINE inline __attribute__((always_inline))

typedef float v4f __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));
typedef float v16f __attribute__((vector_size(64)));

template <class V>
FIR_INLINE V loadu(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
FIR_INLINE void storeu(float* p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// (re, im) -> (im, re) in every pair.
FIR_INLINE v4f swap_pairs(v4f x) { return __builtin_shufflevector(x, x, 1, 0, 3, 2); }
FIR_INLINE v8f swap_pairs(v8f x) { return __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6); }
FIR_INLINE v16f swap_pairs(v16f x) {
    return __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
}

// One output, the reference order. The fast paths below agree with it bit for
// bit: hr*xr - hi*xi is the same IEEE operation as hr*xr + (-hi)*xi.
template <bool Cx>
FIR_INLINE void one_output(const float* h, uint64_t m, const float* w, float* y) {
    float re = 0.0f, im = 0.0f;
    for (uint64_t j = 0; j < m; ++j) {
        const float xr = w[-2 * static_cast<int64_t>(j)];
        const float xi = w[-2 * static_cast<int64_t>(j) + 1];
        if constexpr (Cx) {
            const float hr = h[2 * j], hi = h[2 * j + 1];
            re += hr * xr - hi * xi;
            im += hr * xi + hi * xr;
        } else {
            re += h[j] * xr;
            im += h[j] * xi;
        }
    }
    y[0] = re;
    y[1] = im;
}

// NB vectors of outputs at a time; returns how many outputs it produced.
template <class V, int NB, bool Cx>
FIR_INLINE uint64_t run_blocks(const float* h, uint64_t m, const float* w, float* y, uint64_t n,
                               uint64_t i) {
    constexpr uint64_t L = sizeof(V) / sizeof(float);
    constexpr uint64_t per = NB * L / 2; // complex outputs per block
    for (; i + per <= n; i += per) {
        V acc[NB];
        for (int b = 0; b < NB; ++b)
            acc[b] = V{};
        const float* base = w + 2 * (i + m - 1);
        for (uint64_t j = 0; j < m; ++j) {
            const float* xp = base - 2 * j;
            if constexpr (Cx) {
                const float hr = h[2 * j], hi = h[2 * j + 1];
                V his{}; // every lane is set just below; the braces only quiet -O1's false alarm
                for (uint64_t k = 0; k < L; ++k)
                    his[k] = (k & 1) ? hi : -hi;
                for (int b = 0; b < NB; ++b) {
                    const V x = loadu<V>(xp + b * L);
                    acc[b] = acc[b] + (hr * x + his * swap_pairs(x));
                }
            } else {
                const float hj = h[j];
                for (int b = 0; b < NB; ++b)
                    acc[b] = acc[b] + hj * loadu<V>(xp + b * L);
            }
        }
        for (int b = 0; b < NB; ++b)
            storeu(y + 2 * i + b * L, acc[b]);
    }
    return i;
}

template <class V, int NB, bool Cx>
FIR_INLINE void filter(const float* h, uint64_t m, const float* w, float* y, uint64_t n) {
    uint64_t i = run_blocks<V, NB, Cx>(h, m, w, y, n, 0);
    i = run_blocks<V, 1, Cx>(h, m, w, y, n, i);
    for (; i < n; ++i)
        one_output<Cx>(h, m, w + 2 * (i + m - 1), y + 2 * i);
}

using kernel_fn = void (*)(const float*, uint64_t, const float*, float*, uint64_t);

__attribute__((target("avx512f"))) void real_avx512(const float* h, uint64_t m, const float* w, float* y,
                                                    uint64_t n) {
    filter<v16f, 8, false>(h, m, w, y, n);
}
__attribute__((target("avx512f"))) void cx_avx512(const float* h, uint64_t m, const float* w, float* y,
                                                  uint64_t n) {
    filter<v16f, 4, true>(h, m, w, y, n);
}
__attribute__((target("avx2"))) void real_avx2(const float* h, uint64_t m, const float* w, float* y,
                                               uint64_t n) {
    filter<v8f, 6, false>(h, m, w, y, n);
}
__attribute__((target("avx2"))) void cx_avx2(const float* h, uint64_t m, const float* w, float* y,
                                             uint64_t n) {
    filter<v8f, 3, true>(h, m, w, y, n);
}
void real_sse(const float* h, uint64_t m, const float* w, float* y, uint64_t n) {
    filter<v4f, 6, false>(h, m, w, y, n);
}
void cx_sse(const float* h, uint64_t m, const float* w, float* y, uint64_t n) {
    filter<v4f, 3, true>(h, m, w, y, n);
}

struct Kernels {
    kernel_fn real, cx;
};

constexpr Kernels kKernels[] = {
    {real_sse, cx_sse},
    {real_avx2, cx_avx2},
    {real_avx512, cx_avx512},
};

// Widest kernel this processor runs. All of them give the same bits; only the
// speed differs.
using Level = ov::KernelLevel<ov::cpu_level_avx2_avx512f, struct FirKernels>;

const Kernels& kernels() { return kKernels[Level::current()]; }

// ---- lifecycle helpers ------------------------------------------------------

fir_t* create(const void* taps, uint64_t ntaps, bool real) {
    if (!taps || ntaps == 0)
        return nullptr;
    const uint64_t tap_size = real ? sizeof(float) : sizeof(ov_cf32);
    uint64_t tap_bytes, hist_bytes;
    if (!ov::checked_mul(ntaps, tap_size, &tap_bytes) ||
        !ov::checked_mul(ntaps - 1, uint64_t{sizeof(ov_cf32)}, &hist_bytes))
        return nullptr;
    auto* f = static_cast<fir_t*>(std::calloc(1, sizeof(fir_t)));
    if (!f)
        return nullptr;
    f->ntaps = ntaps;
    void* t = std::malloc(tap_bytes);
    if (!t) {
        std::free(f);
        return nullptr;
    }
    std::memcpy(t, taps, tap_bytes);
    if (real)
        f->rtaps = static_cast<float*>(t);
    else
        f->taps = static_cast<ov_cf32*>(t);
    if (ntaps > 1) {
        f->hist = static_cast<ov_cf32*>(std::calloc(ntaps - 1, sizeof(ov_cf32)));
        if (!f->hist) {
            fir_destroy(f);
            return nullptr;
        }
    }
    return f;
}

} // namespace

// Test hook, not exported: run the kernel of the given level (0 baseline,
// 1 AVX2, 2 AVX-512) when the processor has it, or the best one for -1.
// Returns the highest level available.
namespace fir_detail {
int force_kernel_level(int level) { return Level::force(level); }
} // namespace fir_detail

OV_EXTERN_C_BEGIN

// ---- lifecycle --------------------------------------------------------------

fir_t* fir_create(const ov_cf32* taps, uint64_t ntaps) { return create(taps, ntaps, false); }

fir_t* fir_create_real(const float* taps, uint64_t ntaps) { return create(taps, ntaps, true); }

void fir_destroy(fir_t* f) {
    if (!f)
        return;
    std::free(f->taps);
    std::free(f->rtaps);
    std::free(f->hist);
    std::free(f->scratch);
    std::free(f);
}

void fir_reset(fir_t* f) {
    if (f && f->hist)
        std::memset(f->hist, 0, (f->ntaps - 1) * sizeof(ov_cf32));
}

// ---- state blob -------------------------------------------------------------

uint64_t fir_state_bytes(const fir_t* f) {
    // Creation already proved 8 * (ntaps - 1) fits.
    return f ? ov::kStateHeaderBytes + 8 * (f->ntaps - 1) : 0;
}

void fir_get_state(const fir_t* f, void* buf) {
    if (!f || !buf)
        return;
    ov::StateWriter w(buf, fir_state_bytes(f), kTag, kVersion);
    w.put_bytes(f->hist, 8 * (f->ntaps - 1));
}

int fir_set_state(fir_t* f, const void* blob) {
    if (!f || !ov::state_header_ok(blob, fir_state_bytes(f), kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, fir_state_bytes(f));
    r.get_bytes(f->hist, 8 * (f->ntaps - 1));
    return OV_OK;
}

// ---- configuration ----------------------------------------------------------

uint64_t fir_get_num_taps(const fir_t* f) { return f ? f->ntaps : 0; }

int fir_get_is_real(const fir_t* f) { return f && f->rtaps ? 1 : 0; }

double fir_dc_gain(const fir_t* f) {
    if (!f)
        return 0.0;
    double g = 0.0;
    for (uint64_t j = 0; j < f->ntaps; ++j)
        g += f->rtaps ? static_cast<double>(f->rtaps[j]) : static_cast<double>(f->taps[j].re);
    return g;
}

uint64_t fir_execute_max_out(const fir_t*) { return 0; }

// ---- processing -------------------------------------------------------------

uint64_t fir_execute(fir_t* f, const ov_cf32* in, uint64_t n, ov_cf32* out) {
    if (!f || !in || !out || n == 0)
        return 0;
    const uint64_t h = f->ntaps - 1;
    uint64_t need, need_bytes;
    if (!ov::checked_add(h, n, &need) || !ov::checked_mul(need, uint64_t{sizeof(ov_cf32)}, &need_bytes))
        return 0;
    if (f->scratch_cap < need) {
        // realloc leaves the old buffer (and the history) alone on failure.
        void* grown = std::realloc(f->scratch, need_bytes);
        if (!grown)
            return 0;
        f->scratch = static_cast<ov_cf32*>(grown);
        f->scratch_cap = need;
    }
    // The input is copied before any output is written, so out may be in.
    ov_cf32* w = f->scratch;
    if (h)
        std::memcpy(w, f->hist, h * sizeof(ov_cf32));
    std::memmove(w + h, in, n * sizeof(ov_cf32));

    const Kernels& k = kernels();
    const float* taps = f->rtaps ? f->rtaps : reinterpret_cast<const float*>(f->taps);
    (f->rtaps ? k.real : k.cx)(taps, f->ntaps, reinterpret_cast<const float*>(w),
                               reinterpret_cast<float*>(out), n);

    if (h)
        std::memcpy(f->hist, w + n, h * sizeof(ov_cf32));
    return n;
}

OV_EXTERN_C_END
