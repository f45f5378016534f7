// Correlators, 1-D and 2-D: frame spectra times the conjugate reference
// spectrum, summed coherently, inverted once per dwell.
#include "corr/corr_core.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fft/fft_core.h"
#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

// ---- state ------------------------------------------------------------------

struct corr_state_t {
    fft_t* fwd;        // length n, sign -1
    fft_t* inv;        // length n_out, sign +1
    ov_cf32* ref_spec; // conj(FFT(ref))
    ov_cf32* spec;     // transform of the current frame
    ov_cf32* acc;      // coherent sum since the last dump
    ov_cf32* padded;   // n_out bins, only when n_out != n
    uint64_t n;
    uint64_t n_out;
    uint64_t dwell;
    uint64_t count;
    ov_cf32* scratch; // n_out values for a dump into a smaller caller buffer
};

struct corr2d_state_t {
    fft2d_t* fwd2;         // 2-D: ny x nx, sign -1
    fft2d_t* inv2;         // 2-D: ny_out x nx_out, sign +1
    ov_cf32* ref_spec;     // 2-D: conj(FFT2(ref))
    ov_cf32* spec;         // transform of the current frame (row-wise in row mode)
    ov_cf32* acc;          // coherent sum since the last dump
    ov_cf32* padded;       // 2-D: ny_out x nx_out; row: ny x nx_out; when padded
    ov_cf32* row_padded;   // 2-D, padded: ny x nx_out after padding along x
    ov_cf32* col_in;       // 2-D, padded: one column of ny
    ov_cf32* col_out;      // 2-D, padded: the same column padded to ny_out
    int32_t row_mode;      // 1 row mode, 0 2-D mode
    fft_t* row_fwd;        // row: length nx, sign -1
    fft_t* row_inv;        // row: length nx_out, sign +1
    ov_cf32* ref_row_spec; // row: conj(FFT(ref row 0))
    uint64_t ny, nx;
    uint64_t n;
    uint64_t ny_out, nx_out;
    uint64_t n_out;
    uint64_t dwell;
    uint64_t count;
    ov_cf32* scratch; // n_out values for a truncated dump
};

namespace {

constexpr char kTag1[4] = {'C', 'O', 'R', 'R'};
constexpr char kTag2[4] = {'C', 'R', '2', 'D'};
constexpr uint16_t kVersion = 1;

// Zeroed (by the allocator, so large buffers are not touched page by page
// up front) and 16-byte aligned, as the FFT layer's direct path wants; null
// on overflow or exhaustion.
ov_cf32* alloc_cf32(uint64_t count) {
    uint64_t bytes;
    if (count == 0 || !ov::checked_mul<uint64_t>(count, sizeof(ov_cf32), &bytes) || bytes > SIZE_MAX)
        return nullptr;
    return static_cast<ov_cf32*>(std::calloc(count, sizeof(ov_cf32)));
}

inline ov_cf32 cmul(ov_cf32 a, ov_cf32 b) {
    return ov_cf32{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// acc[k] += spec[k] * ref[k], single precision.
void accumulate(ov_cf32* acc, const ov_cf32* spec, const ov_cf32* ref, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
        const ov_cf32 p = cmul(spec[k], ref[k]);
        acc[k].re += p.re;
        acc[k].im += p.im;
    }
}

void conjugate(ov_cf32* v, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k)
        v[k].im = -v[k].im;
}

void scale(ov_cf32* v, uint64_t n, float k) {
    for (uint64_t i = 0; i < n; ++i) {
        v[i].re *= k;
        v[i].im *= k;
    }
}

// Zero-pads a spectrum of m bins to m_out >= m bins with src and dst strides
// (in samples), the negative frequencies moved to the top; an even-length
// Nyquist bin is split in two halves, one at each end, so the inverse stays
// the band-limited interpolation of the original.
void zeropad_1d(const ov_cf32* s, uint64_t s_stride, uint64_t m, ov_cf32* d, uint64_t d_stride, uint64_t m_out) {
    if (m_out == m) {
        for (uint64_t i = 0; i < m; ++i)
            d[i * d_stride] = s[i * s_stride];
        return;
    }
    const uint64_t h = m / 2;
    for (uint64_t i = 0; i < m_out; ++i)
        d[i * d_stride] = ov_cf32{0.0f, 0.0f};
    for (uint64_t i = 0; i <= h; ++i)
        d[i * d_stride] = s[i * s_stride];
    for (uint64_t i = h + 1; i < m; ++i)
        d[(m_out - m + i) * d_stride] = s[i * s_stride];
    if (m % 2 == 0) {
        const ov_cf32 half{s[h * s_stride].re * 0.5f, s[h * s_stride].im * 0.5f};
        d[h * d_stride] = half;
        d[(m_out - h) * d_stride] = half;
    }
}

// Hands out a dump of n_out values: straight into out when it holds them all,
// else through the scratch, of which the first cap values are copied. `make`
// writes the unscaled n_out values into the buffer it is given.
template <class Make>
uint64_t deliver(uint64_t n_out, float k, ov_cf32* scratch, ov_cf32* out, uint64_t cap, Make&& make) {
    if (cap >= n_out) {
        make(out);
        scale(out, n_out, k);
        return n_out;
    }
    make(scratch);
    scale(scratch, cap, k);
    if (cap)
        std::memcpy(out, scratch, cap * sizeof(ov_cf32));
    return cap;
}

// "CORR"/"CR2D" payload: count, then n accumulator values.
void put_acc(void* out, uint64_t total, const char tag[4], uint64_t count, const ov_cf32* acc, uint64_t n) {
    ov::StateWriter w(out, total, tag, kVersion);
    w.put<uint64_t>(count);
    w.put_bytes(acc, n * sizeof(ov_cf32));
}

// Checks the whole blob before taking anything over.
int take_acc(const void* blob, uint64_t total, const char tag[4], uint64_t dwell, uint64_t* count, ov_cf32* acc,
             uint64_t n) {
    if (!ov::state_header_ok(blob, total, tag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, total);
    const uint64_t c = r.get<uint64_t>();
    if (dwell != 0 && c >= dwell)
        return OV_ERR_INVALID;
    *count = c;
    r.get_bytes(acc, n * sizeof(ov_cf32));
    return OV_OK;
}

uint64_t acc_bytes(uint64_t n) { return 24 + 8 * n; }

void release(corr_state_t* c) {
    fft_destroy(c->fwd);
    fft_destroy(c->inv);
    std::free(c->ref_spec);
    std::free(c->spec);
    std::free(c->acc);
    std::free(c->padded);
    std::free(c->scratch);
    delete c;
}

void release(corr2d_state_t* c) {
    fft2d_destroy(c->fwd2);
    fft2d_destroy(c->inv2);
    fft_destroy(c->row_fwd);
    fft_destroy(c->row_inv);
    std::free(c->ref_spec);
    std::free(c->spec);
    std::free(c->acc);
    std::free(c->padded);
    std::free(c->row_padded);
    std::free(c->col_in);
    std::free(c->col_out);
    std::free(c->ref_row_spec);
    std::free(c->scratch);
    delete c;
}

// Rows 1 .. ny-1 all compare equal to 0 (-0.0 does, NaN does not).
bool only_first_row(const ov_cf32* ref, uint64_t ny, uint64_t nx) {
    for (uint64_t i = nx; i < ny * nx; ++i)
        if (!(ref[i].re == 0.0f && ref[i].im == 0.0f))
            return false;
    return true;
}

void load_ref_1d(corr_state_t* c, const ov_cf32* ref) {
    fft_execute_cf32(c->fwd, ref, c->n, c->ref_spec, c->n);
    conjugate(c->ref_spec, c->n);
}

void load_ref_2d(corr2d_state_t* c, const ov_cf32* ref) {
    if (c->row_mode) {
        fft_execute_cf32(c->row_fwd, ref, c->nx, c->ref_row_spec, c->nx);
        conjugate(c->ref_row_spec, c->nx);
    } else {
        fft2d_execute_cf32(c->fwd2, ref, c->n, c->ref_spec, c->n);
        conjugate(c->ref_spec, c->n);
    }
}

} // namespace

extern "C" {

// ---- 1-D lifecycle ----------------------------------------------------------

corr_state_t* corr_create(const ov_cf32* ref, uint64_t n, uint64_t dwell, int nthreads, uint64_t n_out) {
    if (!ref || n == 0)
        return ov::refuse("ref must hold at least one sample");
    if (n_out == 0)
        n_out = n;
    // Lengths the FFT layer cannot take are refused before any buffer is made.
    if (n_out < n)
        return ov::refuse("n_out must be 0 or >= len(ref) (%llu)", static_cast<unsigned long long>(n));
    if (n_out > INT_MAX)
        return ov::refuse("n_out must be <= 2**31 - 1");
    auto* c = new (std::nothrow) corr_state_t{};
    if (!c)
        return nullptr;
    c->n = n;
    c->n_out = n_out;
    c->dwell = dwell;
    // Own buffers before the plans: running out of memory is then a null
    // here, not an abort inside FFTW.
    c->ref_spec = alloc_cf32(n);
    c->spec = alloc_cf32(n);
    c->acc = alloc_cf32(n);
    c->scratch = alloc_cf32(n_out);
    c->padded = n_out != n ? alloc_cf32(n_out) : nullptr;
    if (!c->ref_spec || !c->spec || !c->acc || !c->scratch || (n_out != n && !c->padded)) {
        release(c);
        return nullptr;
    }
    c->fwd = fft_create(n, -1, nthreads);
    c->inv = c->fwd ? fft_create(n_out, +1, nthreads) : nullptr;
    if (!c->inv) {
        release(c);
        return nullptr;
    }
    load_ref_1d(c, ref);
    return c;
}

void corr_destroy(corr_state_t* corr) {
    if (corr)
        release(corr);
}

void corr_reset(corr_state_t* corr) {
    if (!corr)
        return;
    std::memset(static_cast<void*>(corr->acc), 0, corr->n * sizeof(ov_cf32));
    corr->count = 0;
}

void corr_set_ref(corr_state_t* corr, const ov_cf32* ref) {
    if (!corr || !ref)
        return;
    load_ref_1d(corr, ref);
    corr_reset(corr);
}

// ---- 1-D state blob ---------------------------------------------------------

uint64_t corr_state_bytes(const corr_state_t* corr) { return corr ? acc_bytes(corr->n) : 0; }

void corr_get_state(const corr_state_t* corr, void* out) {
    if (corr && out)
        put_acc(out, corr_state_bytes(corr), kTag1, corr->count, corr->acc, corr->n);
}

int corr_set_state(corr_state_t* corr, const void* blob) {
    if (!corr)
        return OV_ERR_INVALID;
    return take_acc(blob, corr_state_bytes(corr), kTag1, corr->dwell, &corr->count, corr->acc, corr->n);
}

// ---- 1-D processing ---------------------------------------------------------

uint64_t corr_execute(corr_state_t* c, const ov_cf32* x, uint64_t, ov_cf32* out, uint64_t cap) {
    if (!c || !x)
        return 0;
    fft_execute_cf32(c->fwd, x, c->n, c->spec, c->n);
    accumulate(c->acc, c->spec, c->ref_spec, c->n);
    if (++c->count != c->dwell)
        return 0;
    const ov_cf32* src = c->acc;
    if (c->n_out != c->n) {
        zeropad_1d(c->acc, 1, c->n, c->padded, 1, c->n_out);
        src = c->padded;
    }
    // The reciprocal of n, not of n_out: padding interpolates, it does not
    // change the level.
    const float k = 1.0f / static_cast<float>(c->n);
    uint64_t written = 0;
    if (out && cap)
        written = deliver(c->n_out, k, c->scratch, out, cap,
                          [&](ov_cf32* dst) { fft_execute_cf32(c->inv, src, c->n_out, dst, c->n_out); });
    corr_reset(c);
    return written;
}

uint64_t corr_execute_max_out(const corr_state_t* corr) { return corr ? corr->n_out : 0; }
uint64_t corr_n(const corr_state_t* corr) { return corr ? corr->n : 0; }
uint64_t corr_n_out(const corr_state_t* corr) { return corr ? corr->n_out : 0; }
uint64_t corr_dwell(const corr_state_t* corr) { return corr ? corr->dwell : 0; }
uint64_t corr_count(const corr_state_t* corr) { return corr ? corr->count : 0; }

// ---- 2-D lifecycle ----------------------------------------------------------

corr2d_state_t* corr2d_create(const ov_cf32* ref, uint64_t ny, uint64_t nx, uint64_t dwell, int nthreads,
                              uint64_t ny_out, uint64_t nx_out) {
    if (!ref || ny == 0 || nx == 0)
        return ov::refuse("ref must hold at least one row and one column");
    if (ny_out == 0)
        ny_out = ny;
    if (nx_out == 0)
        nx_out = nx;
    if (ny_out < ny || nx_out < nx)
        return ov::refuse("ny_out and nx_out must be 0 or at least ref's shape (%llu, %llu)",
                          static_cast<unsigned long long>(ny), static_cast<unsigned long long>(nx));
    uint64_t n, n_out, row_padded_n;
    if (!ov::checked_mul(ny, nx, &n) || !ov::checked_mul(ny_out, nx_out, &n_out) ||
        !ov::checked_mul(ny, nx_out, &row_padded_n) || n_out > INT_MAX)
        return ov::refuse("ny_out * nx_out must be <= 2**31 - 1");
    auto* c = new (std::nothrow) corr2d_state_t{};
    if (!c)
        return nullptr;
    c->ny = ny;
    c->nx = nx;
    c->n = n;
    c->ny_out = ny_out;
    c->nx_out = nx_out;
    c->n_out = n_out;
    c->dwell = dwell;
    c->row_mode = (ny_out == ny && only_first_row(ref, ny, nx)) ? 1 : 0;

    bool ok = (c->spec = alloc_cf32(n)) && (c->acc = alloc_cf32(n)) && (c->scratch = alloc_cf32(n_out));
    if (ok && c->row_mode) {
        ok = (c->ref_row_spec = alloc_cf32(nx)) && (nx_out == nx || (c->padded = alloc_cf32(row_padded_n)));
        ok = ok && (c->row_fwd = fft_create(nx, -1, nthreads)) && (c->row_inv = fft_create(nx_out, +1, nthreads));
    } else if (ok) {
        ok = (c->ref_spec = alloc_cf32(n));
        if (ok && n_out != n)
            ok = (c->padded = alloc_cf32(n_out)) && (c->row_padded = alloc_cf32(row_padded_n)) &&
                 (c->col_in = alloc_cf32(ny)) && (c->col_out = alloc_cf32(ny_out));
        ok = ok && (c->fwd2 = fft2d_create(ny, nx, -1, nthreads)) &&
             (c->inv2 = fft2d_create(ny_out, nx_out, +1, nthreads));
    }
    if (!ok) {
        release(c);
        return nullptr;
    }
    load_ref_2d(c, ref);
    return c;
}

void corr2d_destroy(corr2d_state_t* corr) {
    if (corr)
        release(corr);
}

void corr2d_reset(corr2d_state_t* corr) {
    if (!corr)
        return;
    std::memset(static_cast<void*>(corr->acc), 0, corr->n * sizeof(ov_cf32));
    corr->count = 0;
}

int corr2d_set_ref(corr2d_state_t* corr, const ov_cf32* ref) {
    if (!corr || !ref)
        return OV_ERR_INVALID;
    // The mode is fixed at creation: a row-mode correlator cannot take a
    // reference that needs the column transforms.
    if (corr->row_mode && !only_first_row(ref, corr->ny, corr->nx))
        return -1;
    load_ref_2d(corr, ref);
    corr2d_reset(corr);
    return 0;
}

// ---- 2-D state blob ---------------------------------------------------------

uint64_t corr2d_state_bytes(const corr2d_state_t* corr) { return corr ? acc_bytes(corr->n) : 0; }

void corr2d_get_state(const corr2d_state_t* corr, void* out) {
    if (corr && out)
        put_acc(out, corr2d_state_bytes(corr), kTag2, corr->count, corr->acc, corr->n);
}

int corr2d_set_state(corr2d_state_t* corr, const void* blob) {
    if (!corr)
        return OV_ERR_INVALID;
    return take_acc(blob, corr2d_state_bytes(corr), kTag2, corr->dwell, &corr->count, corr->acc, corr->n);
}

// ---- 2-D processing ---------------------------------------------------------

uint64_t corr2d_execute(corr2d_state_t* c, const ov_cf32* x, uint64_t, ov_cf32* out, uint64_t cap) {
    if (!c || !x)
        return 0;
    const uint64_t ny = c->ny, nx = c->nx, nx_out = c->nx_out;
    if (c->row_mode) {
        for (uint64_t r = 0; r < ny; ++r) {
            fft_execute_cf32(c->row_fwd, x + r * nx, nx, c->spec + r * nx, nx);
            accumulate(c->acc + r * nx, c->spec + r * nx, c->ref_row_spec, nx);
        }
    } else {
        fft2d_execute_cf32(c->fwd2, x, c->n, c->spec, c->n);
        accumulate(c->acc, c->spec, c->ref_spec, c->n);
    }
    if (++c->count != c->dwell)
        return 0;

    uint64_t written = 0;
    if (out && cap) {
        if (c->row_mode) {
            const float k = 1.0f / static_cast<float>(nx);
            written = deliver(c->n_out, k, c->scratch, out, cap, [&](ov_cf32* dst) {
                for (uint64_t r = 0; r < ny; ++r) {
                    const ov_cf32* row = c->acc + r * nx;
                    if (nx_out != nx) {
                        zeropad_1d(row, 1, nx, c->padded + r * nx_out, 1, nx_out);
                        row = c->padded + r * nx_out;
                    }
                    fft_execute_cf32(c->row_inv, row, nx_out, dst + r * nx_out, nx_out);
                }
            });
        } else {
            const ov_cf32* src = c->acc;
            if (c->n_out != c->n) {
                // Separable: along x for every row, then along y for every
                // column; a bin that is Nyquist on both axes is halved twice.
                for (uint64_t r = 0; r < ny; ++r)
                    zeropad_1d(c->acc + r * nx, 1, nx, c->row_padded + r * nx_out, 1, nx_out);
                for (uint64_t col = 0; col < nx_out; ++col) {
                    for (uint64_t r = 0; r < ny; ++r)
                        c->col_in[r] = c->row_padded[r * nx_out + col];
                    zeropad_1d(c->col_in, 1, ny, c->col_out, 1, c->ny_out);
                    for (uint64_t r = 0; r < c->ny_out; ++r)
                        c->padded[r * nx_out + col] = c->col_out[r];
                }
                src = c->padded;
            }
            const float k = 1.0f / static_cast<float>(c->n);
            written = deliver(c->n_out, k, c->scratch, out, cap,
                              [&](ov_cf32* dst) { fft2d_execute_cf32(c->inv2, src, c->n_out, dst, c->n_out); });
        }
    }
    corr2d_reset(c);
    return written;
}

uint64_t corr2d_execute_max_out(const corr2d_state_t* corr) { return corr ? corr->n_out : 0; }
uint64_t corr2d_ny(const corr2d_state_t* corr) { return corr ? corr->ny : 0; }
uint64_t corr2d_nx(const corr2d_state_t* corr) { return corr ? corr->nx : 0; }
uint64_t corr2d_ny_out(const corr2d_state_t* corr) { return corr ? corr->ny_out : 0; }
uint64_t corr2d_nx_out(const corr2d_state_t* corr) { return corr ? corr->nx_out : 0; }
uint64_t corr2d_n_out(const corr2d_state_t* corr) { return corr ? corr->n_out : 0; }
uint64_t corr2d_dwell(const corr2d_state_t* corr) { return corr ? corr->dwell : 0; }
uint64_t corr2d_count(const corr2d_state_t* corr) { return corr ? corr->count : 0; }
int corr2d_row_mode(const corr2d_state_t* corr) { return corr ? corr->row_mode : 0; }

} // extern "C"
