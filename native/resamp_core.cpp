// Polyphase resampler: a bank of P arms of T real taps selected by the top
// bits of a 32-bit phase accumulator, over a mirrored input ring.
//
// Every output is accumulated in single precision over the taps in one fixed
// order (tap 0, the newest input, first, starting from 0), whichever kernel
// forms it (block, pull and controlled execution each have their own), so a
// stream run in pieces of any size, or one output at a time, gives identical
// bits.
#include "resamp/resamp_core.h"
#include "resamp_ctrl.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ov/ov_checked.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "ov/ov_target.h"

// Vector helpers are inlined into functions built for their width; no vector
// crosses a call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

// ---- state ------------------------------------------------------------------
//
// resamp_t is declared in resamp_ctrl.h, with the controlled step.

namespace {

constexpr char kTag[4] = {'R', 'S', 'M', 'P'};
constexpr uint16_t kVersion = 2;
constexpr double kTwo32 = 4294967296.0;

// ---- built-in bank ----------------------------------------------------------

constexpr uint64_t kBuiltinPhases = 4096;
constexpr uint64_t kBuiltinTaps = 19;
constexpr int64_t kProtoCentre = 38912;

// Modified Bessel function of the first kind, order 0, from its power series
// with the bank's own stopping rule (the bank's bits depend on it).
double bessel_i0(double half_x) {
    double sum = 1.0, term = 1.0;
    for (int i = 1; i <= 29; ++i) {
        const double t = half_x / i;
        term = term * (t * t);
        sum += term;
        if (term < 1e-20 * sum)
            break;
    }
    return sum;
}

// Kaiser-windowed sinc prototype with 4096 points per input sample, cut into
// arms: arm p tap k is prototype point 4096 k + p.
void fill_builtin_bank(float* bank) {
    constexpr double half_beta = 2.82663; // beta = 5.65326
    const double i0_beta = bessel_i0(half_beta);
    for (uint64_t k = 0; k < kBuiltinTaps; ++k) {
        for (uint64_t p = 0; p < kBuiltinPhases; ++p) {
            const int64_t j = static_cast<int64_t>(kBuiltinPhases * k + p);
            double h = 1.0;
            if (j != kProtoCentre) {
                const double d = static_cast<double>(j - kProtoCentre);
                const double r = d / 38912.0;
                const double w = bessel_i0(half_beta * std::sqrt(1.0 - r * r)) / i0_beta;
                const double theta = d * M_PI / 4096.0;
                h = w * std::sin(theta) / theta;
            }
            bank[p * kBuiltinTaps + k] = static_cast<float>(h);
        }
    }
}

// Built once per process (77,824 window evaluations) and copied into each
// resampler; safe under concurrent first use.
const float* builtin_bank() {
    static float table[kBuiltinPhases * kBuiltinTaps];
    static const bool ready = (fill_builtin_bank(table), true);
    (void)ready;
    return table;
}

// ---- helpers ----------------------------------------------------------------

uint32_t step_for(double rate) {
    if (rate >= 1.0) {
        const double q = kTwo32 / rate;
        return q > 0.0 && q < kTwo32 ? static_cast<uint32_t>(q) : 0u;
    }
    const double q = kTwo32 * rate;
    return q > 0.0 ? static_cast<uint32_t>(q) : 0u; // q < 2^32 since rate < 1
}

void apply_rate(resamp_t* r, double rate) {
    r->rate = rate;
    r->interp = rate >= 1.0 ? 1u : 0u;
    r->step = step_for(rate);
}

inline bool carries(uint32_t acc, uint32_t next) { return acc >= next; }

inline const float* arm(const resamp_t* r, uint32_t acc) {
    const uint64_t a = r->log2_phases ? (acc >> (32 - r->log2_phases)) : 0;
    return r->bank + a * r->taps;
}

inline void push(resamp_t* r, ov_cf32 x) {
    r->pos = (r->pos - 1) & r->mask;
    r->ring[r->pos] = x;
    r->ring[r->pos + r->cap] = x;
}

// One output: tap k times the k-th newest input, tap 0 first, (re, im) side
// by side. Fixing the length lets the common 19-tap bank unroll completely.
typedef float v2f __attribute__((vector_size(8)));
typedef float v4f __attribute__((vector_size(16)));
typedef float v8f __attribute__((vector_size(32)));

#define RS_INLINE inline __attribute__((always_inline))

inline v2f load2(const ov_cf32* p) {
    v2f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(ov_cf32* p, v2f v) { std::memcpy(p, &v, sizeof v); }

RS_INLINE v8f load8(const ov_cf32* p) {
    v8f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
RS_INLINE void store8(ov_cf32* p, v8f v) { std::memcpy(p, &v, sizeof v); }

template <uint64_t FixedT>
RS_INLINE void dot1(const float* h, const ov_cf32* w, uint64_t T, ov_cf32* y) {
    const uint64_t n = FixedT ? FixedT : T;
    v2f a = {};
    for (uint64_t k = 0; k < n; ++k)
        a = a + h[k] * load2(w + k);
    store2(y, a);
}

uint64_t blob_bytes(uint64_t cap, uint64_t T) {
    // 40 + 16 cap + 8 T + 8 (T - 1), or 40 + 16 cap + 8 for one tap; creation
    // has checked that it fits.
    return 40 + 16 * cap + 8 * T + (T > 1 ? 8 * (T - 1) : 0);
}

// Interpolating gather (block and pull mode). The loop that moves the phase
// and pushes inputs only notes each output's arm and window; the sums are then
// formed four at a time, which hides the latency of each one's additions. A
// noted window stays intact while at most cap - T inputs are pushed after it
// (a push only overwrites the oldest slots), so the notes are worked off
// before a push that would overwrite one.
template <uint64_t FixedT>
RS_INLINE void gather4(const float* const* h, const ov_cf32* const* w, uint64_t T, ov_cf32* y) {
    const uint64_t n = FixedT ? FixedT : T;
    v2f a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (uint64_t k = 0; k < n; ++k) {
        a0 = a0 + h[0][k] * load2(w[0] + k);
        a1 = a1 + h[1][k] * load2(w[1] + k);
        a2 = a2 + h[2][k] * load2(w[2] + k);
        a3 = a3 + h[3][k] * load2(w[3] + k);
    }
    store2(y, a0);
    store2(y + 1, a1);
    store2(y + 2, a2);
    store2(y + 3, a3);
}

// The same four sums for the 19-tap bank with wide vectors: each output's
// products h[k] * x[k] are formed four taps at a time, then turned (a 4 x 4
// transpose of samples) so that one vector holds tap k of all four outputs,
// and added to the four running sums in tap order. Products and additions
// are exactly those of gather4.
RS_INLINE void gather4_19(const float* const* h, const ov_cf32* const* w, ov_cf32* y) {
    v8f acc = {};
    auto add_block = [&](int k0, int ntaps) __attribute__((always_inline)) {
        v8f P[4];
        for (int o = 0; o < 4; ++o) {
            v4f t;
            v8f hd;
            if (k0 + 4 <= 19) {
                std::memcpy(&t, h[o] + k0, sizeof t);
                hd = __builtin_shufflevector(t, t, 0, 0, 1, 1, 2, 2, 3, 3);
            } else {
                // Taps 16..18: read h[15..18] so the arm's end is not passed.
                std::memcpy(&t, h[o] + k0 - 1, sizeof t);
                hd = __builtin_shufflevector(t, t, 1, 1, 2, 2, 3, 3, 3, 3);
            }
            P[o] = hd * load8(w[o] + k0);
        }
        const v8f T0 = __builtin_shufflevector(P[0], P[1], 0, 1, 8, 9, 4, 5, 12, 13);
        const v8f T1 = __builtin_shufflevector(P[0], P[1], 2, 3, 10, 11, 6, 7, 14, 15);
        const v8f T2 = __builtin_shufflevector(P[2], P[3], 0, 1, 8, 9, 4, 5, 12, 13);
        const v8f T3 = __builtin_shufflevector(P[2], P[3], 2, 3, 10, 11, 6, 7, 14, 15);
        acc = acc + __builtin_shufflevector(T0, T2, 0, 1, 2, 3, 8, 9, 10, 11); // tap k0
        acc = acc + __builtin_shufflevector(T1, T3, 0, 1, 2, 3, 8, 9, 10, 11); // tap k0 + 1
        acc = acc + __builtin_shufflevector(T0, T2, 4, 5, 6, 7, 12, 13, 14, 15); // tap k0 + 2
        if (ntaps == 4)
            acc = acc + __builtin_shufflevector(T1, T3, 4, 5, 6, 7, 12, 13, 14, 15); // tap k0 + 3
    };
    add_block(0, 4);
    add_block(4, 4);
    add_block(8, 4);
    add_block(12, 4);
    add_block(16, 3);
    store8(y, acc);
}

template <uint64_t FixedT, bool Pull>
RS_INLINE uint64_t interpolate(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t n_out) {
    constexpr uint64_t kNotes = 16;
    const uint64_t T = FixedT ? FixedT : r->taps;
    const float* bank = r->bank;
    ov_cf32* ring = r->ring;
    const uint64_t rcap = r->cap, mask = r->mask, safe = rcap - T;
    const uint32_t L = r->log2_phases, step = r->step;
    uint64_t pos = r->pos;
    uint32_t acc = r->acc;
    const float* h[kNotes];
    const ov_cf32* w[kNotes];
    uint64_t notes = 0, pushes = 0, written = 0, taken = 0, done = 0;
    auto work_off = [&]() __attribute__((always_inline)) {
        uint64_t i = 0;
        for (; i + 4 <= notes; i += 4) {
            if constexpr (FixedT == kBuiltinTaps)
                gather4_19(h + i, w + i, out + done + i);
            else
                gather4<FixedT>(h + i, w + i, T, out + done + i);
        }
        for (; i < notes; ++i)
            dot1<FixedT>(h[i], w[i], T, out + done + i);
        done += notes;
        notes = 0;
        pushes = 0;
    };
    for (;;) {
        // Top L bits of the phase; (acc << L) >> 32 also covers L = 0 and 32.
        h[notes] = bank + ((static_cast<uint64_t>(acc) << L) >> 32) * T;
        w[notes] = ring + pos;
        ++written;
        if (++notes == kNotes)
            work_off();
        const uint32_t next = acc + step;
        if (carries(acc, next)) {
            if (notes && ++pushes > safe)
                work_off();
            pos = (pos - 1) & mask;
            ring[pos] = in[taken];
            ring[pos + rcap] = in[taken];
            ++taken;
        }
        acc = next;
        if (Pull ? written == n_out : (taken == n_in || written == n_out))
            break;
    }
    work_off();
    r->pos = pos;
    r->acc = acc;
    return Pull ? taken : written;
}

template <bool Pull>
uint64_t interp_base(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t n_out) {
    return r->taps == kBuiltinTaps ? interpolate<kBuiltinTaps, Pull>(r, in, n_in, out, n_out)
                                   : interpolate<0, Pull>(r, in, n_in, out, n_out);
}
template <bool Pull>
__attribute__((target("avx2"))) uint64_t interp_avx2(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out,
                                                     uint64_t n_out) {
    return r->taps == kBuiltinTaps ? interpolate<kBuiltinTaps, Pull>(r, in, n_in, out, n_out)
                                   : interpolate<0, Pull>(r, in, n_in, out, n_out);
}

// The AVX2 builds of the loops give the same bits as the baseline ones; they
// run when the processor has AVX2 (and a test has not forced the baseline).
// The timing loops that inline the controlled step follow the same level.
using Level = ov::KernelLevel<ov::cpu_level_avx2, struct ResampKernels>;
bool have_avx2() { return Level::current() == 1; }

uint64_t execute_interp(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    return (have_avx2() ? interp_avx2<false> : interp_base<false>)(r, in, n_in, out, cap);
}

// Pull mode at an exact integer rate P (step = 2^32 / P with the phase on an
// arm boundary), the pulse shaper's case: each input starts a run of P
// outputs on one window, arms 0..P-1 in turn. The windows of consecutive runs
// are read from one chronological copy of the samples (the current window,
// then the new inputs), so several runs' sums are formed side by side, four
// arms per vector. Each output is still the sum of tap 0, 1, ... in order from
// zero, so the bits are those of the gather; the ring is then advanced by the
// same pushes.
constexpr uint64_t kRunLin = 256; // samples of the chronological copy
constexpr uint64_t kRunMaxPhases = 64;

RS_INLINE v8f bcast(ov_cf32 x) { return v8f{x.re, x.im, x.re, x.im, x.re, x.im, x.re, x.im}; }

// Four consecutive full runs (R of them valid) whose newest samples are
// newest[0..R-1] apart by one: out[r * P + a] for arms a of chunk c.
template <int R>
RS_INLINE void runs_chunk(const float* runs, uint64_t P, uint64_t T, uint64_t c, const ov_cf32* newest,
                          ov_cf32* out) {
    v8f acc[R] = {};
    for (uint64_t k = 0; k < T; ++k) {
        v8f h;
        std::memcpy(&h, runs + (k * P + c) * 2, sizeof h);
        for (int r = 0; r < R; ++r)
            acc[r] = acc[r] + h * bcast(newest[r - static_cast<int64_t>(k)]);
    }
    for (int r = 0; r < R; ++r)
        store8(out + r * P + c, acc[r]);
}

// Real samples (every imaginary part +0, as a BPSK or PN shaper feeds): the
// imaginary sums are then h * +0 terms added to +0, which is +0 for finite
// taps, so only the real sums are formed, eight outputs per vector: arms
// c..c+3 of two consecutive runs. `quad` holds each window sample's real part
// four times over, so the two runs' samples for tap k are one load. Each real
// sum is the same additions in the same order as the complex lanes'.
template <int R>
RS_INLINE void runs_chunk_real(const float* runs, uint64_t P, uint64_t T, uint64_t c, const float* quad,
                               ov_cf32* out) {
    v8f acc[R] = {};
    for (uint64_t k = 0; k < T; ++k) {
        v8f d;
        std::memcpy(&d, runs + (k * P + c) * 2, sizeof d);
        const v8f h = __builtin_shufflevector(d, d, 0, 2, 4, 6, 0, 2, 4, 6);
        for (int r = 0; r < R; ++r) {
            v8f x;
            std::memcpy(&x, quad + 4 * (2 * r - static_cast<int64_t>(k)), sizeof x);
            acc[r] = acc[r] + h * x;
        }
    }
    const v8f zero = {};
    for (int r = 0; r < R; ++r) {
        store8(out + 2 * r * P + c, __builtin_shufflevector(acc[r], zero, 0, 8, 1, 8, 2, 8, 3, 8));
        store8(out + (2 * r + 1) * P + c, __builtin_shufflevector(acc[r], zero, 4, 8, 5, 8, 6, 8, 7, 8));
    }
}

// Whether every sample's imaginary part is +0 (bit pattern zero).
RS_INLINE bool all_real(const ov_cf32* x, uint64_t n) {
    uint32_t any = 0;
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t b;
        std::memcpy(&b, &x[i].im, sizeof b);
        any |= b;
    }
    return any == 0;
}

RS_INLINE uint64_t fill_runs_impl(resamp_t* r, const ov_cf32* in, ov_cf32* out, uint64_t n, uint64_t need) {
    const uint64_t P = r->phases, T = r->taps;
    const uint32_t L = r->log2_phases;
    ov_cf32 lin[kRunLin];
    for (uint64_t i = 0; i < T; ++i) // the current window, oldest first
        lin[T - 1 - i] = r->ring[r->pos + i];
    std::memcpy(lin + T, in, need * sizeof(ov_cf32));
    float quad[4 * kRunLin + 4];
    const bool real = r->bank_finite && all_real(lin, T + need);
    if (real) {
        for (uint64_t i = 0; i < T + need; ++i)
            quad[4 * i] = quad[4 * i + 1] = quad[4 * i + 2] = quad[4 * i + 3] = lin[i].re;
        // The lane of a run past the last input is read, never stored.
        quad[4 * (T + need)] = quad[4 * (T + need) + 1] = quad[4 * (T + need) + 2] = quad[4 * (T + need) + 3] = 0.0f;
    }
    uint64_t a0 = r->acc >> (32 - L), written = 0, j = 0;
    while (written < n) {
        const ov_cf32* newest = lin + T - 1 + j;
        if (a0 == 0 && n - written >= P) {
            // As many whole runs as remain, four at a time (eight for real samples).
            uint64_t runs = (n - written) / P;
            while (real && runs >= 2) {
                const uint64_t pairs = runs / 2 >= 4 ? 4 : runs / 2;
                const float* q = quad + 4 * (T - 1 + j);
                for (uint64_t c = 0; c < P; c += 4) {
                    switch (pairs) {
                    case 4: runs_chunk_real<4>(r->runs, P, T, c, q, out + written); break;
                    case 3: runs_chunk_real<3>(r->runs, P, T, c, q, out + written); break;
                    case 2: runs_chunk_real<2>(r->runs, P, T, c, q, out + written); break;
                    default: runs_chunk_real<1>(r->runs, P, T, c, q, out + written); break;
                    }
                }
                written += 2 * pairs * P;
                j += 2 * pairs;
                newest += 2 * pairs;
                runs -= 2 * pairs;
            }
            while (runs) {
                const uint64_t take = runs >= 4 ? 4 : runs;
                for (uint64_t c = 0; c < P; c += 4) {
                    switch (take) {
                    case 4: runs_chunk<4>(r->runs, P, T, c, newest, out + written); break;
                    case 3: runs_chunk<3>(r->runs, P, T, c, newest, out + written); break;
                    case 2: runs_chunk<2>(r->runs, P, T, c, newest, out + written); break;
                    default: runs_chunk<1>(r->runs, P, T, c, newest, out + written); break;
                    }
                }
                written += take * P;
                j += take;
                newest += take;
                runs -= take;
            }
            continue;
        }
        // A partial run at either end: one output at a time, same sums.
        const uint64_t run = (P - a0) < (n - written) ? (P - a0) : (n - written);
        for (uint64_t a = a0; a < a0 + run; ++a) {
            const float* h = r->bank + a * T;
            v2f acc = {};
            for (uint64_t k = 0; k < T; ++k)
                acc = acc + h[k] * load2(newest - k);
            store2(out + written + (a - a0), acc);
        }
        written += run;
        a0 += run;
        if (a0 == P) {
            a0 = 0;
            ++j;
        }
    }
    for (uint64_t i = 0; i < j; ++i)
        push(r, in[i]);
    r->acc += static_cast<uint32_t>(n) * r->step;
    return j;
}

uint64_t fill_runs_base(resamp_t* r, const ov_cf32* in, ov_cf32* out, uint64_t n, uint64_t need) {
    return fill_runs_impl(r, in, out, n, need);
}
__attribute__((target("avx2"))) uint64_t fill_runs_avx2(resamp_t* r, const ov_cf32* in, ov_cf32* out, uint64_t n,
                                                        uint64_t need) {
    return fill_runs_impl(r, in, out, n, need);
}

uint64_t fill_interp(resamp_t* r, const ov_cf32* in, ov_cf32* out, uint64_t n) {
    if (r->runs && r->step == static_cast<uint32_t>((uint64_t{1} << 32) >> r->log2_phases) &&
        r->acc % r->step == 0) {
        const uint64_t need = resamp_interp_inputs_needed(r, n);
        if (r->taps + need <= kRunLin)
            return (have_avx2() ? fill_runs_avx2 : fill_runs_base)(r, in, out, n, need);
    }
    return (have_avx2() ? interp_avx2<true> : interp_base<true>)(r, in, 0, out, n);
}

// Decimating scatter, any tap count: the literal loops.
uint64_t decimate_any(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    const uint64_t T = r->taps;
    const float scale = static_cast<float>(r->rate);
    ov_cf32* hist = r->hist;
    ov_cf32* hist2 = r->hist2;
    uint64_t written = 0;
    uint32_t acc = r->acc;
    const uint32_t step = r->step;
    for (uint64_t i = 0; i < n_in; ++i) {
        const float* h = arm(r, acc);
        const uint32_t next = acc + step;
        const float xr = in[i].re * scale, xi = in[i].im * scale;
        // The input is scattered over the current and the next T - 1 outputs.
        for (uint64_t q = 0; q < T; ++q) {
            const float b = h[T - 1 - q];
            hist[q].re += xr * b;
            hist[q].im += xi * b;
        }
        if (carries(acc, next)) {
            ov_cf32 y = hist[0];
            if (T > 1) {
                y = {hist[0].re + hist2[0].re, hist[0].im + hist2[0].im};
                for (uint64_t k = 0; k + 2 < T; ++k)
                    hist2[k] = {hist2[k + 1].re + hist[k + 1].re, hist2[k + 1].im + hist[k + 1].im};
                hist2[T - 2] = hist[T - 1];
            }
            std::memset(hist, 0, T * sizeof(ov_cf32));
            out[written++] = y;
        }
        acc = next;
        if (written == cap)
            break;
    }
    r->acc = acc;
    return written;
}

// Decimating scatter for the built-in 19-tap bank with hist and hist2 held in
// registers, four samples per vector. Same additions of the same values as
// decimate_any:
//  - scatter: hist[q] += x * h[18 - q], the arm read backwards into lanes;
//  - output: s = hist2 + hist slot by slot with hist2[18] = -0 (x + -0 is x
//    for every x, signed zeros included), y = s[0], and the new hist2 is s
//    moved down one slot, so hist2[18 - 1] = hist[18] exactly as the copy.
RS_INLINE uint64_t decimate_19(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    static_assert(kBuiltinTaps == 19, "lanes below are laid out for 19 taps");
    const float scale = static_cast<float>(r->rate);
    v8f H[5], H2[5];
    for (int j = 0; j < 5; ++j) {
        H[j] = load8(r->hist + 4 * j);
        H2[j] = load8(r->hist2 + 4 * j);
    }
    const v8f neg_zero_slot18 = {0, 0, 0, 0, -0.0f, -0.0f, 0, 0};
    H2[4] = __builtin_shufflevector(H2[4], neg_zero_slot18, 0, 1, 2, 3, 12, 13, 14, 15);
    uint64_t written = 0;
    uint32_t acc = r->acc;
    const uint32_t step = r->step;
    for (uint64_t i = 0; i < n_in; ++i) {
        const float* h = arm(r, acc);
        const uint32_t next = acc + step;
        const float xr = in[i].re * scale, xi = in[i].im * scale;
        const v8f X = {xr, xi, xr, xi, xr, xi, xr, xi};
        for (int j = 0; j < 4; ++j) {
            v4f t;
            std::memcpy(&t, h + 15 - 4 * j, sizeof t);
            H[j] = H[j] + X * __builtin_shufflevector(t, t, 3, 3, 2, 2, 1, 1, 0, 0);
        }
        {
            v4f t;
            std::memcpy(&t, h, sizeof t);
            H[4] = H[4] + X * __builtin_shufflevector(t, t, 2, 2, 1, 1, 0, 0, 3, 3); // slot 19 is padding
        }
        if (carries(acc, next)) {
            v8f S[5];
            for (int j = 0; j < 5; ++j)
                S[j] = H2[j] + H[j];
            ov_cf32 y = {S[0][0], S[0][1]};
            for (int j = 0; j < 4; ++j)
                H2[j] = __builtin_shufflevector(S[j], S[j + 1], 2, 3, 4, 5, 6, 7, 8, 9);
            H2[4] = __builtin_shufflevector(S[4], neg_zero_slot18, 2, 3, 4, 5, 12, 13, 14, 15);
            for (int j = 0; j < 5; ++j)
                H[j] = v8f{};
            out[written++] = y;
        }
        acc = next;
        if (written == cap)
            break;
    }
    for (int j = 0; j < 5; ++j) {
        store8(r->hist + 4 * j, H[j]);
        store8(r->hist2 + 4 * j, H2[j]);
    }
    r->acc = acc;
    return written;
}

uint64_t decim_builtin_base(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    return decimate_19(r, in, n_in, out, cap);
}
__attribute__((target("avx2"))) uint64_t decim_builtin_avx2(resamp_t* r, const ov_cf32* in, uint64_t n_in,
                                                            ov_cf32* out, uint64_t cap) {
    return decimate_19(r, in, n_in, out, cap);
}

uint64_t execute_decim(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    if (r->taps == kBuiltinTaps)
        return (have_avx2() ? decim_builtin_avx2 : decim_builtin_base)(r, in, n_in, out, cap);
    return decimate_any(r, in, n_in, out, cap);
}

// hist and hist2 are padded to whole vectors of four samples.
uint64_t hist_slots(uint64_t T) { return (T + 3) & ~uint64_t{3}; }

__attribute__((target("avx2"))) uint64_t ctrl_push_avx2(resamp_t* r, ov_cf32* out, uint64_t cap, ov_cf32 x,
                                                        double ctrl) {
    return ov::resamp_ctrl::step<true>(r, out, cap, x, ctrl);
}

} // namespace

bool ov::resamp_ctrl::wide() { return have_avx2(); }

// Test hook, not exported: run the loops of the given level (0 baseline, 1
// AVX2), those of the timing loops included, when the processor has it, or
// the best ones for -1. Returns the highest level available.
namespace resamp_detail {
int force_kernel_level(int level) { return Level::force(level); }
} // namespace resamp_detail

OV_EXTERN_C_BEGIN

// ---- lifecycle --------------------------------------------------------------

resamp_t* resamp_create_from_bank(uint64_t P, uint64_t T, float* bank, double rate) {
    // Arms are picked by the top bits of the phase, so P must be a power of
    // two for every index to name an arm that exists.
    const bool ok = bank && P && T && (P & (P - 1)) == 0 && P <= (uint64_t{1} << 32) &&
                    std::isfinite(rate) && rate > 0.0;
    uint64_t cap = 1, ring_n = 0, blob = 0;
    if (ok) {
        while (cap < T && cap <= (UINT64_MAX >> 1))
            cap <<= 1;
    }
    uint64_t ring_bytes, hist_bytes, scratch;
    if (!ok || cap < T || !ov::checked_mul(cap, uint64_t{2}, &ring_n) ||
        !ov::checked_mul(ring_n, uint64_t{sizeof(ov_cf32)}, &ring_bytes) ||
        !ov::checked_mul(T, uint64_t{sizeof(ov_cf32)}, &hist_bytes) ||
        // 40 + 16 cap + 16 T bounds the blob size.
        !ov::checked_add(ring_bytes, hist_bytes, &scratch) || !ov::checked_add(scratch, hist_bytes, &blob) ||
        !ov::checked_add(blob, uint64_t{40}, &blob)) {
        std::free(bank);
        return nullptr;
    }
    auto* r = static_cast<resamp_t*>(std::calloc(1, sizeof(resamp_t)));
    if (!r) {
        std::free(bank);
        return nullptr;
    }
    r->phases = P;
    r->taps = T;
    r->bank = bank;
    r->period_s = std::nan("");
    while ((uint64_t{1} << r->log2_phases) < P)
        ++r->log2_phases;
    r->cap = cap;
    r->mask = cap - 1;
    r->ring = static_cast<ov_cf32*>(std::calloc(ring_n, sizeof(ov_cf32)));
    r->hist = static_cast<ov_cf32*>(std::calloc(hist_slots(T), sizeof(ov_cf32)));
    r->hist2 = static_cast<ov_cf32*>(std::calloc(hist_slots(T), sizeof(ov_cf32)));
    if (!r->ring || !r->hist || !r->hist2) {
        resamp_destroy(r);
        return nullptr;
    }
    apply_rate(r, rate);
    // The integer-rate pull path (a pulse shaper's polyphase interpolator)
    // reads a tap-major copy of small banks; without it the gather serves.
    r->bank_finite = 1;
    for (uint64_t i = 0; i < P * T; ++i)
        if (!std::isfinite(bank[i]))
            r->bank_finite = 0;
    if (P >= 4 && P <= kRunMaxPhases && T < kRunLin) {
        r->runs = static_cast<float*>(std::malloc(2 * P * T * sizeof(float)));
        if (r->runs)
            for (uint64_t k = 0; k < T; ++k)
                for (uint64_t a = 0; a < P; ++a)
                    r->runs[(k * P + a) * 2] = r->runs[(k * P + a) * 2 + 1] = bank[a * T + k];
    }
    return r;
}

resamp_t* resamp_create_custom(uint64_t P, uint64_t T, const float* bank, double rate) {
    uint64_t n, bytes;
    if (!bank || !P || !T || !ov::checked_mul(P, T, &n) || !ov::checked_mul(n, uint64_t{sizeof(float)}, &bytes))
        return nullptr;
    auto* copy = static_cast<float*>(std::malloc(bytes));
    if (!copy)
        return nullptr;
    std::memcpy(copy, bank, bytes);
    return resamp_create_from_bank(P, T, copy, rate);
}

resamp_t* resamp_create(double rate) {
    return resamp_create_custom(kBuiltinPhases, kBuiltinTaps, builtin_bank(), rate);
}

void resamp_destroy(resamp_t* r) {
    if (!r)
        return;
    std::free(r->bank);
    std::free(r->runs);
    std::free(r->ring);
    std::free(r->hist);
    std::free(r->hist2);
    std::free(r);
}

void resamp_reset(resamp_t* r) {
    if (!r)
        return;
    r->ahead = 0;
    r->acc = 0;
    r->pos = 0;
    r->ctrl_acc = 0;
    r->countdown = 0;
    r->pending = 0;
    std::memset(r->ring, 0, 2 * r->cap * sizeof(ov_cf32));
    std::memset(r->hist, 0, hist_slots(r->taps) * sizeof(ov_cf32));
    std::memset(r->hist2, 0, hist_slots(r->taps) * sizeof(ov_cf32));
}

// ---- state blob -------------------------------------------------------------

uint64_t resamp_state_bytes(const resamp_t* r) { return r ? blob_bytes(r->cap, r->taps) : 0; }

void resamp_get_state(const resamp_t* r, void* buf) {
    if (!r || !buf)
        return;
    ov::StateWriter w(buf, resamp_state_bytes(r), kTag, kVersion);
    w.put<uint32_t>(r->acc);
    w.put<uint64_t>(r->pos);
    w.put<uint32_t>(r->ctrl_acc);
    w.put<uint32_t>(r->countdown);
    w.put<uint32_t>(r->pending);
    w.put_bytes(r->ring, 2 * r->cap * sizeof(ov_cf32));
    w.put_bytes(r->hist, r->taps * sizeof(ov_cf32));
    if (r->taps > 1)
        w.put_bytes(r->hist2, (r->taps - 1) * sizeof(ov_cf32));
}

int resamp_set_state(resamp_t* r, const void* blob) {
    if (!r)
        return OV_ERR_INVALID;
    const uint64_t S = resamp_state_bytes(r);
    if (!ov::state_header_ok(blob, S, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader rd(blob, S);
    const uint32_t acc = rd.get<uint32_t>();
    const uint64_t pos = rd.get<uint64_t>();
    // The window starts at pos and must stay inside the ring.
    if (pos > r->mask)
        return OV_ERR_INVALID;
    r->acc = acc;
    r->pos = pos;
    r->ahead = 0;
    r->ctrl_acc = rd.get<uint32_t>();
    r->countdown = rd.get<uint32_t>();
    r->pending = rd.get<uint32_t>();
    rd.get_bytes(r->ring, 2 * r->cap * sizeof(ov_cf32));
    rd.get_bytes(r->hist, r->taps * sizeof(ov_cf32));
    if (r->taps > 1)
        rd.get_bytes(r->hist2, (r->taps - 1) * sizeof(ov_cf32));
    return OV_OK;
}

// ---- configuration ----------------------------------------------------------

double resamp_get_rate(const resamp_t* r) { return r ? r->rate : 0.0; }

void resamp_set_rate(resamp_t* r, double rate) {
    if (r)
        apply_rate(r, rate);
}

uint64_t resamp_get_num_phases(const resamp_t* r) { return r ? r->phases : 0; }

uint64_t resamp_get_num_taps(const resamp_t* r) { return r ? r->taps : 0; }

double resamp_dc_gain(const resamp_t* r) {
    if (!r)
        return 0.0;
    double g = 0.0;
    for (uint64_t k = 0; k < r->taps; ++k)
        g += static_cast<double>(r->bank[k]);
    return g;
}

double resamp_get_ctrl_acc(const resamp_t* r) { return r ? r->ctrl_acc * (1.0 / kTwo32) : 0.0; }

// ---- processing -------------------------------------------------------------

uint64_t resamp_execute(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    if (!r || !in || !out || n_in == 0 || cap == 0)
        return 0;
    r->ahead = 0; // the ring moves under a controlled output formed ahead
    return r->interp ? execute_interp(r, in, n_in, out, cap) : execute_decim(r, in, n_in, out, cap);
}

uint64_t resamp_interp_inputs_needed(const resamp_t* r, uint64_t n) {
    if (!r)
        return 0;
    if (r->step == 0)
        return n;
    // n * step + acc < 2^96: no wrap in 128 bits, and the count fits 64 bits.
    const unsigned __int128 total = static_cast<unsigned __int128>(n) * r->step + r->acc;
    return static_cast<uint64_t>(total >> 32);
}

uint64_t resamp_interp_fill(resamp_t* r, const ov_cf32* in, ov_cf32* out, uint64_t n) {
    if (!r || !out || n == 0)
        return 0;
    if (!in && resamp_interp_inputs_needed(r, n) != 0)
        return 0;
    r->ahead = 0;
    return fill_interp(r, in, out, n);
}

uint64_t resamp_execute_ctrl_push(resamp_t* r, ov_cf32* out, uint64_t cap, ov_cf32 x, double ctrl) {
    if (!r)
        return 0;
    return have_avx2() ? ctrl_push_avx2(r, out, cap, x, ctrl) : ov::resamp_ctrl::step(r, out, cap, x, ctrl);
}

uint64_t resamp_execute_ctrl(resamp_t* r, const ov_cf32* in, const double* ctrl, uint64_t n_in, ov_cf32* out,
                             uint64_t cap) {
    if (!r || !in || !ctrl || !out || n_in == 0 || cap == 0)
        return 0;
    uint64_t total = 0;
    for (uint64_t i = 0; i < n_in && total < cap; ++i)
        total += resamp_execute_ctrl_push(r, out + total, cap - total, in[i], ctrl[i]);
    return total;
}

OV_EXTERN_C_END
