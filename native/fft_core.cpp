// FFT layer: the plan wrapper over FFTW and the 1-D and 2-D FFT objects.
//
// Every plan is made with FFTW_ESTIMATE, out of place between two aligned
// buffers of its own, and is only ever executed in that one form: out of
// place, between two distinct 16-byte aligned arrays. FFTW picks different
// codelets for unaligned or in-place arrays, and MEASURE planning picks by
// timing, and either would let caller alignment, in == out, or a second
// object of the same size produce different bits. One form keeps every path,
// and a restored clone, bit-identical.
//
// An execute reads the caller's input directly when it is aligned, of the
// plan's precision, holds all L samples and does not overlap the output it
// is paired with; otherwise it loads the plan's input buffer. It writes the
// caller's output directly when that is aligned, of the plan's precision and
// takes all L bins; otherwise it writes the plan's output buffer and copies
// out. The two buffers also serve the truncated and converted paths, so no
// call allocates.
#include "fft/fft_core.h"

#include <fftw3.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <complex>
#include <cstring>
#include <new>
#include <type_traits>

#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"

namespace {

// ---- FFTW's two precisions behind one interface ---------------------------

template <class R>
struct Fftw;

template <>
struct Fftw<double> {
    using plan_t = fftw_plan;
    static void* alloc(size_t bytes) { return fftw_malloc(bytes); }
    static void release(void* p) { fftw_free(p); }
    static plan_t plan_1d(int n, std::complex<double>* in, std::complex<double>* out, int dir) {
        return fftw_plan_dft_1d(n, reinterpret_cast<fftw_complex*>(in), reinterpret_cast<fftw_complex*>(out), dir,
                                 FFTW_ESTIMATE);
    }
    static plan_t plan_2d(int ny, int nx, std::complex<double>* in, std::complex<double>* out, int dir) {
        return fftw_plan_dft_2d(ny, nx, reinterpret_cast<fftw_complex*>(in), reinterpret_cast<fftw_complex*>(out), dir,
                                 FFTW_ESTIMATE);
    }
    // Complex out-of-place plans preserve their input (FFTW's default for
    // them), so a caller's const input may be handed over as it is.
    static void run(plan_t p, const std::complex<double>* in, std::complex<double>* out) {
        fftw_execute_dft(p, reinterpret_cast<fftw_complex*>(const_cast<std::complex<double>*>(in)),
                          reinterpret_cast<fftw_complex*>(out));
    }
    static void destroy(plan_t p) { fftw_destroy_plan(p); }
    static bool aligned(const void* p) {
        return fftw_alignment_of(static_cast<double*>(const_cast<void*>(p))) == 0;
    }
};

template <>
struct Fftw<float> {
    using plan_t = fftwf_plan;
    static void* alloc(size_t bytes) { return fftwf_malloc(bytes); }
    static void release(void* p) { fftwf_free(p); }
    static plan_t plan_1d(int n, std::complex<float>* in, std::complex<float>* out, int dir) {
        return fftwf_plan_dft_1d(n, reinterpret_cast<fftwf_complex*>(in), reinterpret_cast<fftwf_complex*>(out), dir,
                                 FFTW_ESTIMATE);
    }
    static plan_t plan_2d(int ny, int nx, std::complex<float>* in, std::complex<float>* out, int dir) {
        return fftwf_plan_dft_2d(ny, nx, reinterpret_cast<fftwf_complex*>(in), reinterpret_cast<fftwf_complex*>(out), dir,
                                 FFTW_ESTIMATE);
    }
    // Complex out-of-place plans preserve their input (FFTW's default for
    // them), so a caller's const input may be handed over as it is.
    static void run(plan_t p, const std::complex<float>* in, std::complex<float>* out) {
        fftwf_execute_dft(p, reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(in)),
                          reinterpret_cast<fftwf_complex*>(out));
    }
    static void destroy(plan_t p) { fftwf_destroy_plan(p); }
    static bool aligned(const void* p) {
        return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
    }
};

// Plan creation and destruction share FFTW's global planner with every other
// FFTW user in the process (other modules, other libraries), some of which may
// plan without holding any lock of ours. FFTW's own planner lock covers them
// all. Installed once, never undone; wisdom is never imported or reset.
void make_planner_thread_safe() {
    static const bool done = [] {
        fftw_make_planner_thread_safe();
        fftwf_make_planner_thread_safe();
        return true;
    }();
    (void)done;
}

template <class T>
using cpx_of = std::conditional_t<std::is_same_v<T, ov_cf64>, std::complex<double>, std::complex<float>>;

// One precision's plan and the two aligned buffers it was planned between.
template <class R>
struct Path {
    typename Fftw<R>::plan_t plan = nullptr;
    std::complex<R>* in = nullptr;
    std::complex<R>* out = nullptr;

    // The buffers come first so that running out of memory shows up as a
    // refusal here rather than inside FFTW, whose own allocations abort.
    bool build(uint64_t ny, uint64_t nx, bool two_d, int dir, uint64_t len) {
        uint64_t bytes;
        if (!ov::checked_mul<uint64_t>(len, sizeof(std::complex<R>), &bytes))
            return false;
        in = static_cast<std::complex<R>*>(Fftw<R>::alloc(bytes));
        out = static_cast<std::complex<R>*>(Fftw<R>::alloc(bytes));
        if (!in || !out) {
            clear();
            return false;
        }
        make_planner_thread_safe();
        plan = two_d ? Fftw<R>::plan_2d(static_cast<int>(ny), static_cast<int>(nx), in, out, dir)
                     : Fftw<R>::plan_1d(static_cast<int>(len), in, out, dir);
        if (!plan) {
            clear();
            return false;
        }
        return true;
    }

    void clear() {
        if (plan)
            Fftw<R>::destroy(plan);
        if (in)
            Fftw<R>::release(in);
        if (out)
            Fftw<R>::release(out);
        plan = nullptr;
        in = nullptr;
        out = nullptr;
    }
};

// Lengths the single-precision plans take: at least 16, a multiple of 16 and
// 5-smooth. Everything else runs in double and is rounded back.
bool single_ok(uint64_t len) {
    if (len < 16 || len % 16 != 0)
        return false;
    for (uint64_t f : {2u, 3u, 5u})
        while (len % f == 0)
            len /= f;
    return len == 1;
}

// Which precisions a plan carries.
enum class Want {
    both,   // the wrapper's own constructors: double always, single when it qualifies
    wide,   // double only (the cf64 plan of an FFT object)
    narrow, // single when it qualifies, else double (the cf32 plan)
};

// ---- loading and storing --------------------------------------------------

// Fills an L-sample buffer of precision R: m samples from src, zeros after.
// Zero-filling the tail means a short block never transforms stale memory.
template <class R, class S>
void load_complex(std::complex<R>* dst, const S* src, uint64_t m, uint64_t len) {
    if constexpr (std::is_same_v<cpx_of<S>, std::complex<R>>) {
        if (static_cast<const void*>(dst) != static_cast<const void*>(src) && m)
            std::memmove(static_cast<void*>(dst), src, m * sizeof(S));
    } else {
        for (uint64_t i = 0; i < m; ++i)
            dst[i] = std::complex<R>(static_cast<R>(src[i].re), static_cast<R>(src[i].im));
    }
    if (len > m)
        std::memset(static_cast<void*>(dst + m), 0, (len - m) * sizeof(std::complex<R>));
}

// Integer I/Q pairs scaled by 2^-shift; exact in either precision.
template <class R, class I>
void load_integer(std::complex<R>* dst, const I* src, uint64_t len, int shift) {
    const R scale = std::ldexp(R(1), -shift);
    for (uint64_t i = 0; i < len; ++i)
        dst[i] = std::complex<R>(static_cast<R>(src[2 * i]) * scale, static_cast<R>(src[2 * i + 1]) * scale);
}

template <class R, class T>
void store(const std::complex<R>* src, T* out, uint64_t cnt) {
    if constexpr (std::is_same_v<cpx_of<T>, std::complex<R>>) {
        std::memcpy(out, src, cnt * sizeof(T));
    } else {
        using O = decltype(out->re);
        for (uint64_t i = 0; i < cnt; ++i)
            out[i] = T{static_cast<O>(src[i].real()), static_cast<O>(src[i].imag())};
    }
}

} // namespace

// ---- plan wrapper ---------------------------------------------------------

struct pocketfft_plan_t {
    int32_t sign;
    uint64_t n;  // 1-D length
    uint64_t ny; // 2-D rows
    uint64_t nx; // 2-D row length
    int32_t is_2d;
    uint64_t len; // samples per transform: n, or ny * nx
    Path<double> wide;
    Path<float> narrow;
};

namespace {

pocketfft_plan_t* make_plan(uint64_t ny, uint64_t nx, bool two_d, int sign, Want want) {
    if (ny == 0 || nx == 0)
        return ov::refuse(two_d ? "ny and nx must be >= 1" : "n must be >= 1");
    uint64_t len;
    if (ny > INT_MAX || nx > INT_MAX || !ov::checked_mul<uint64_t>(ny, nx, &len) || len > INT_MAX)
        return ov::refuse(two_d ? "ny * nx must be <= 2**31 - 1" : "n must be <= 2**31 - 1");
    auto* p = new (std::nothrow) pocketfft_plan_t{};
    if (!p)
        return nullptr;
    p->sign = sign;
    p->is_2d = two_d ? 1 : 0;
    p->n = two_d ? 0 : len;
    p->ny = two_d ? ny : 0;
    p->nx = two_d ? nx : 0;
    p->len = len;
    // FFTW takes exactly -1 or +1: any other value must be mapped, or it
    // would silently pick a direction of its own.
    const int dir = sign < 0 ? FFTW_FORWARD : FFTW_BACKWARD;
    const bool single = two_d ? single_ok(nx) && single_ok(ny) : single_ok(len);
    if (want != Want::wide && single) {
        // A single-precision plan that cannot be built is not a failure: the
        // double path below takes over.
        p->narrow.build(ny, nx, two_d, dir, len);
    }
    if (want == Want::both || want == Want::wide || !p->narrow.plan) {
        if (!p->wide.build(ny, nx, two_d, dir, len)) {
            pocketfft_destroy_plan(p);
            return nullptr;
        }
    }
    return p;
}

// Whether [a, a + n) and [b, b + n) share any byte.
bool overlap(const void* a, const void* b, size_t bytes) {
    const auto x = reinterpret_cast<uintptr_t>(a);
    const auto y = reinterpret_cast<uintptr_t>(b);
    return x < y + bytes && y < x + bytes;
}

// One transform through the plan's precision path R. `direct` is the caller's
// input when it can be read as it is (all L samples of precision R), else
// null; `load` fills an L-sample array otherwise. The first `cnt` bins end up
// in out.
template <class R, class T, class Load>
void run_path(Path<R>& path, uint64_t len, const std::complex<R>* direct, Load& load, T* out, uint64_t cnt) {
    using C = std::complex<R>;
    C* dst = path.out;
    if constexpr (std::is_same_v<cpx_of<T>, C>) {
        if (cnt == len && Fftw<R>::aligned(out))
            dst = reinterpret_cast<C*>(out);
    }
    const C* src = path.in;
    if (direct && Fftw<R>::aligned(direct) && !overlap(direct, dst, len * sizeof(C)))
        src = direct;
    else
        load(path.in);
    Fftw<R>::run(path.plan, src, dst);
    if (dst == path.out)
        store(path.out, out, cnt);
}

// cf64 output runs the double path; cf32 output the single path when the plan
// has one, else the double path.
template <class T, class Load>
void run_plan(pocketfft_plan_t* p, const T* direct, Load&& load, T* out, uint64_t cnt) {
    if constexpr (std::is_same_v<T, ov_cf32>) {
        if (p->narrow.plan) {
            run_path(p->narrow, p->len, reinterpret_cast<const std::complex<float>*>(direct), load, out, cnt);
            return;
        }
    }
    if (p->wide.plan) {
        const std::complex<double>* wide_direct = nullptr;
        if constexpr (std::is_same_v<T, ov_cf64>)
            wide_direct = reinterpret_cast<const std::complex<double>*>(direct);
        run_path(p->wide, p->len, wide_direct, load, out, cnt);
    }
}

template <class T>
void transform(pocketfft_plan_t* p, const T* x, uint64_t m, T* out, uint64_t cnt) {
    const uint64_t len = p->len;
    auto load = [x, m, len](auto* dst) { load_complex(dst, x, m, len); };
    run_plan(p, m == len ? x : nullptr, load, out, cnt);
}

template <class I>
void transform_integer(pocketfft_plan_t* p, const I* x, ov_cf32* out, int shift) {
    const uint64_t len = p->len;
    auto load = [x, len, shift](auto* dst) { load_integer(dst, x, len, shift); };
    run_plan(p, static_cast<const ov_cf32*>(nullptr), load, out, len);
}

} // namespace

extern "C" {

pocketfft_plan_t* pocketfft_plan_1d(uint64_t n, int sign) {
    return make_plan(1, n, false, sign, Want::both);
}

pocketfft_plan_t* pocketfft_plan_2d(uint64_t ny, uint64_t nx, int sign) {
    return make_plan(ny, nx, true, sign, Want::both);
}

void pocketfft_destroy_plan(pocketfft_plan_t* plan) {
    if (!plan)
        return;
    plan->wide.clear();
    plan->narrow.clear();
    delete plan;
}

void pocketfft_execute_1d(pocketfft_plan_t* plan, const ov_cf64* in, ov_cf64* out) {
    if (plan && in && out)
        transform(plan, in, plan->len, out, plan->len);
}

void pocketfft_execute_1d_cf32(pocketfft_plan_t* plan, const ov_cf32* in, ov_cf32* out) {
    if (plan && in && out)
        transform(plan, in, plan->len, out, plan->len);
}

void pocketfft_execute_1d_ci16(pocketfft_plan_t* plan, const int16_t* in, ov_cf32* out) {
    if (plan && in && out)
        transform_integer(plan, in, out, 15);
}

void pocketfft_execute_1d_ci8(pocketfft_plan_t* plan, const int8_t* in, ov_cf32* out) {
    if (plan && in && out)
        transform_integer(plan, in, out, 7);
}

void pocketfft_execute_2d(pocketfft_plan_t* plan, const ov_cf64* in, ov_cf64* out) {
    if (plan && in && out)
        transform(plan, in, plan->len, out, plan->len);
}

void pocketfft_execute_2d_cf32(pocketfft_plan_t* plan, const ov_cf32* in, ov_cf32* out) {
    if (plan && in && out)
        transform(plan, in, plan->len, out, plan->len);
}

} // extern "C"

// ---- 1-D and 2-D FFT objects ------------------------------------------------

// Both objects are one layout: a 1-D object is a 2-D one with a single row.
struct fft_t {
    pocketfft_plan_t* plan64; // cf64 operations
    pocketfft_plan_t* plan32; // cf32, ci16 and ci8 operations
    uint64_t ny;
    uint64_t nx;
    int32_t sign;
    uint64_t len;
};

struct fft2d_t : fft_t {};

namespace {

template <class F>
F* create_object(uint64_t ny, uint64_t nx, bool two_d, int sign) {
    auto* f = new (std::nothrow) F{};
    if (!f)
        return nullptr;
    f->plan64 = make_plan(ny, nx, two_d, sign, Want::wide);
    f->plan32 = f->plan64 ? make_plan(ny, nx, two_d, sign, Want::narrow) : nullptr;
    if (!f->plan32) {
        pocketfft_destroy_plan(f->plan64);
        delete f;
        return nullptr;
    }
    f->ny = ny;
    f->nx = nx;
    f->sign = sign;
    f->len = f->plan64->len;
    return f;
}

void destroy_object(fft_t* f) {
    if (!f)
        return;
    pocketfft_destroy_plan(f->plan64);
    pocketfft_destroy_plan(f->plan32);
}

template <class T>
pocketfft_plan_t* plan_for(fft_t* f) {
    return std::is_same_v<T, ov_cf64> ? f->plan64 : f->plan32;
}

// Truncating execute: all L input samples, the first min(cap, L) bins out.
template <class T>
uint64_t exec_truncating(fft_t* f, const T* x, T* out, uint64_t cap) {
    if (!f || !x || !out)
        return 0;
    const uint64_t cnt = std::min(cap, f->len);
    if (cnt)
        transform(plan_for<T>(f), x, f->len, out, cnt);
    return cnt;
}

// Copy-then-transform execute: min(len, L) input samples, zero-extended.
template <class T>
uint64_t exec_copy(fft_t* f, const T* x, uint64_t len, T* out, uint64_t cap) {
    if (!f || !out)
        return 0;
    const uint64_t m = x ? std::min(len, f->len) : 0;
    const uint64_t cnt = std::min(cap, f->len);
    if (cnt)
        transform(plan_for<T>(f), x, m, out, cnt);
    return cnt;
}

} // namespace

extern "C" {

fft_t* fft_create(uint64_t n, int sign, int /*nthreads*/) {
    return create_object<fft_t>(1, n, false, sign);
}

void fft_destroy(fft_t* fft) {
    destroy_object(fft);
    delete fft;
}

void fft_reset(fft_t*) {}

uint64_t fft_execute_cf64(fft_t* fft, const ov_cf64* x, uint64_t, ov_cf64* out, uint64_t cap) {
    return exec_truncating(fft, x, out, cap);
}

uint64_t fft_execute_cf32(fft_t* fft, const ov_cf32* x, uint64_t, ov_cf32* out, uint64_t cap) {
    return exec_truncating(fft, x, out, cap);
}

uint64_t fft_execute_inplace_cf64(fft_t* fft, const ov_cf64* x, uint64_t len, ov_cf64* out, uint64_t cap) {
    return exec_copy(fft, x, len, out, cap);
}

uint64_t fft_execute_inplace_cf32(fft_t* fft, const ov_cf32* x, uint64_t len, ov_cf32* out, uint64_t cap) {
    return exec_copy(fft, x, len, out, cap);
}

uint64_t fft_execute_ci16(fft_t* fft, const int16_t* x, uint64_t, ov_cf32* out, uint64_t) {
    if (!fft || !x || !out)
        return 0;
    transform_integer(fft->plan32, x, out, 15);
    return fft->len;
}

uint64_t fft_execute_ci8(fft_t* fft, const int8_t* x, uint64_t, ov_cf32* out, uint64_t) {
    if (!fft || !x || !out)
        return 0;
    transform_integer(fft->plan32, x, out, 7);
    return fft->len;
}

uint64_t fft_execute_cf64_max_out(const fft_t* fft) { return fft ? fft->len : 0; }
uint64_t fft_execute_cf32_max_out(const fft_t* fft) { return fft ? fft->len : 0; }
uint64_t fft_execute_inplace_cf64_max_out(const fft_t* fft) { return fft ? fft->len : 0; }
uint64_t fft_execute_inplace_cf32_max_out(const fft_t* fft) { return fft ? fft->len : 0; }
uint64_t fft_execute_ci16_max_out(const fft_t* fft) { return fft ? fft->len : 0; }
uint64_t fft_execute_ci8_max_out(const fft_t* fft) { return fft ? fft->len : 0; }
uint64_t fft_n(const fft_t* fft) { return fft ? fft->len : 0; }
int fft_sign(const fft_t* fft) { return fft ? fft->sign : 0; }

fft2d_t* fft2d_create(uint64_t ny, uint64_t nx, int sign, int /*nthreads*/) {
    return create_object<fft2d_t>(ny, nx, true, sign);
}

void fft2d_destroy(fft2d_t* fft) {
    destroy_object(fft);
    delete fft;
}

void fft2d_reset(fft2d_t*) {}

uint64_t fft2d_execute_cf64(fft2d_t* fft, const ov_cf64* x, uint64_t, ov_cf64* out, uint64_t cap) {
    return exec_truncating(fft, x, out, cap);
}

uint64_t fft2d_execute_cf32(fft2d_t* fft, const ov_cf32* x, uint64_t, ov_cf32* out, uint64_t cap) {
    return exec_truncating(fft, x, out, cap);
}

uint64_t fft2d_execute_inplace_cf64(fft2d_t* fft, const ov_cf64* x, uint64_t len, ov_cf64* out,
                                    uint64_t cap) {
    return exec_copy(fft, x, len, out, cap);
}

uint64_t fft2d_execute_inplace_cf32(fft2d_t* fft, const ov_cf32* x, uint64_t len, ov_cf32* out,
                                    uint64_t cap) {
    return exec_copy(fft, x, len, out, cap);
}

uint64_t fft2d_execute_cf64_max_out(const fft2d_t* fft) { return fft ? fft->len : 0; }
uint64_t fft2d_execute_cf32_max_out(const fft2d_t* fft) { return fft ? fft->len : 0; }
uint64_t fft2d_execute_inplace_cf64_max_out(const fft2d_t* fft) { return fft ? fft->len : 0; }
uint64_t fft2d_execute_inplace_cf32_max_out(const fft2d_t* fft) { return fft ? fft->len : 0; }
uint64_t fft2d_ny(const fft2d_t* fft) { return fft ? fft->ny : 0; }
uint64_t fft2d_nx(const fft2d_t* fft) { return fft ? fft->nx : 0; }
int fft2d_sign(const fft2d_t* fft) { return fft ? fft->sign : 0; }

} // extern "C"
