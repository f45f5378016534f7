// The polyphase resampler's state and its controlled one-input step, for the
// cores that drive a terminal resampler once per input sample (the resampler
// itself, the rate converter, the timing loops). Not part of the C API: a
// timing loop spends most of its time in this step, and inlining it into the
// loop's per-sample path spares a chain of calls per input. There is one
// definition of the step; resamp_execute_ctrl_push is this function.
#ifndef OV_RESAMP_CTRL_H
#define OV_RESAMP_CTRL_H

#include <cmath>
#include <cstdint>
#include <cstring>

#include "resamp/resamp_core.h"

struct resamp_t {
    double rate;          // output samples per input sample
    uint64_t phases;      // P
    uint64_t taps;        // T
    uint32_t log2_phases; // smallest L with 2^L >= P
    uint32_t interp;      // 1 when rate >= 1
    float* bank;          // P x T, arm-major
    float* runs;          // tap-major copy, each tap doubled for (re, im) lanes; see fill_runs
    uint32_t bank_finite; // every tap finite: real inputs give +0 imaginary outputs (fill_runs)
    uint32_t acc;         // phase of block and pull execution
    uint32_t step;
    ov_cf32* ring;        // 2 * cap samples, both halves kept equal
    uint64_t cap;         // smallest power of two >= T
    uint64_t mask;
    uint64_t pos;         // ring index of the newest input
    ov_cf32* hist;        // T accumulators of the decimating path (padded, see hist_slots)
    ov_cf32* hist2;       // max(T, 2) - 1 partial sums of the decimating path (padded)
    uint32_t ctrl_acc;    // phase of controlled execution
    uint32_t countdown;   // inputs still to take before the next controlled output
    uint32_t pending;     // stored inputs whose countdown step is still owed
    // The period last worked out for controlled execution (speed only: it is
    // a function of period_s, so it is not in the blob).
    uint32_t period_whole;
    double period_s;      // rate + ctrl it was worked out for; NaN before the first
    uint32_t period_frac;
    // The next controlled output, formed together with the previous one when
    // it was sure to be the first output of the next push (speed only: it is
    // the output's value, formed early). Every path that changes the ring or
    // the phases other than the controlled step clears `ahead`.
    uint32_t ahead;       // ahead_y is the output due at ahead_acc after one push
    uint32_t ahead_acc;
    ov_cf32 ahead_y;
    uint32_t guess_acc;   // the next output's phase, had the control not changed (see step)
    uint32_t guess_frac;  // the fraction of the last output
    uint32_t guess_frac2; // and of the one before
};

namespace ov::resamp_ctrl {

// Whether loops built for AVX2 run: the resampler's kernel level (the
// processor has AVX2 and no test forced the baseline code, which gives the
// same bits).
bool wide();

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

typedef float v2f __attribute__((vector_size(8)));
typedef float v4f __attribute__((vector_size(16)));

#define OV_RC_INLINE inline __attribute__((always_inline))

OV_RC_INLINE void push(resamp_t* r, ov_cf32 x) {
    r->pos = (r->pos - 1) & r->mask;
    r->ring[r->pos] = x;
    r->ring[r->pos + r->cap] = x;
}

OV_RC_INLINE v4f load4(const void* p) {
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Arm h times the window w (tap k times the k-th newest input), tap 0 first,
// summed from 0 in single precision on the (re, im) pair: the bits of the
// block kernels. An output formed on its own has nothing to hide the latency
// of its additions behind, so the products are formed ahead of them, and the
// additions stay one per tap, in tap order. Wide (for code built for AVX2):
// each tap's coefficient is broadcast straight from memory and multiplies the
// window read from that tap on; otherwise two taps share a vector. The upper
// lanes carry other products and are never read (the window is followed by at
// least one more ring sample, so the read stays inside the ring).
template <bool Wide>
OV_RC_INLINE void dot(const float* h, const ov_cf32* w, uint64_t T, ov_cf32* y) {
    v4f a = {};
    uint64_t k = 0;
    if constexpr (Wide) {
        for (; k + 4 <= T; k += 4) {
            a = a + h[k] * load4(w + k);
            a = a + h[k + 1] * load4(w + k + 1);
            a = a + h[k + 2] * load4(w + k + 2);
            a = a + h[k + 3] * load4(w + k + 3);
        }
        for (; k < T; ++k)
            a = a + h[k] * load4(w + k);
    } else {
        for (; k + 4 <= T; k += 4) {
            const v4f hv = load4(h + k);
            const v4f p0 = __builtin_shufflevector(hv, hv, 0, 0, 1, 1) * load4(w + k);
            const v4f p1 = __builtin_shufflevector(hv, hv, 2, 2, 3, 3) * load4(w + k + 2);
            a = a + p0;
            a = a + __builtin_shufflevector(p0, p0, 2, 3, 2, 3);
            a = a + p1;
            a = a + __builtin_shufflevector(p1, p1, 2, 3, 2, 3);
        }
        if (k + 2 <= T) {
            v2f hp;
            std::memcpy(&hp, h + k, sizeof hp);
            const v4f p = __builtin_shufflevector(hp, hp, 0, 0, 1, 1) * load4(w + k);
            a = a + p;
            a = a + __builtin_shufflevector(p, p, 2, 3, 2, 3);
            k += 2;
        }
        if (k < T) {
            v2f x;
            std::memcpy(&x, w + k, sizeof x);
            a = a + h[k] * __builtin_shufflevector(x, x, 0, 1, 0, 1);
        }
    }
    const v2f lo = __builtin_shufflevector(a, a, 0, 1);
    std::memcpy(y, &lo, sizeof lo);
}

// Two consecutive outputs from one chain of additions: a (arm ha) on the
// window w, and b (arm hb) on the window after x is pushed (x, then w less its
// oldest sample). b sits in lanes 0 and 1, a in lanes 2 and 3, each lane
// doing dot's operations in dot's order, so both are dot's bits; the chain is
// shared, so a timing loop at one output per input pays its latency once per
// two outputs. A 16-byte read at w + k - 1 holds b's and a's samples of tap k.
template <bool Wide>
OV_RC_INLINE void dot_pair(const float* ha, const float* hb, const ov_cf32* w, ov_cf32 x, uint64_t T, ov_cf32* ya,
                           ov_cf32* yb) {
    v4f acc = v4f{hb[0], hb[0], ha[0], ha[0]} * v4f{x.re, x.im, w[0].re, w[0].im};
    acc = v4f{} + acc;
    if (ha == hb) {
        const float* h = ha;
        uint64_t k = 1;
        if constexpr (Wide) {
            for (; k + 4 <= T; k += 4) {
                acc = acc + h[k] * load4(w + k - 1);
                acc = acc + h[k + 1] * load4(w + k);
                acc = acc + h[k + 2] * load4(w + k + 1);
                acc = acc + h[k + 3] * load4(w + k + 2);
            }
        }
        for (; k < T; ++k)
            acc = acc + h[k] * load4(w + k - 1);
    } else {
        for (uint64_t k = 1; k < T; ++k)
            acc = acc + v4f{hb[k], hb[k], ha[k], ha[k]} * load4(w + k - 1);
    }
    const v2f lo = __builtin_shufflevector(acc, acc, 0, 1), hi = __builtin_shufflevector(acc, acc, 2, 3);
    std::memcpy(yb, &lo, sizeof lo);
    std::memcpy(ya, &hi, sizeof hi);
}

// Inputs per output at s = rate + ctrl, as a whole count and a 32-bit
// fraction: the integer and fractional parts of 1/s in 32.32 fixed point.
// Scaling by 2^32 is exact and 1/s < 10^6, so truncating (1/s) 2^32 gives both
// parts at once, bit for bit those of trunc(1/s) and of (1/s - trunc(1/s)) 2^32
// truncated, with one rounding step (the division) on a timing loop's path
// from its control to its next output. A loop changes its control once per
// symbol, so the last result is kept (equal s, the two zeros included, give
// equal results).
OV_RC_INLINE void period(resamp_t* r, double s, uint32_t* whole_out, uint32_t* frac_out) {
    if (s == r->period_s) {
        *whole_out = r->period_whole;
        *frac_out = r->period_frac;
        return;
    }
    uint32_t whole, frac;
    if (s > 1e-6) {
        const auto q = static_cast<uint64_t>(static_cast<int64_t>((1.0 / s) * 4294967296.0)); // < 2^52
        whole = static_cast<uint32_t>(q >> 32);
        frac = static_cast<uint32_t>(q);
    } else {
        whole = 1000000;
        frac = 0;
    }
    r->period_s = s;
    r->period_whole = *whole_out = whole;
    r->period_frac = *frac_out = frac;
}

// Controlled execution of one input x at rate + ctrl: writes at most cap
// outputs (none when out is null) and returns their count; with no room the
// input is still stored and its accounting is caught up on a later push.
// Wide: see dot.
template <bool Wide = false>
OV_RC_INLINE uint64_t step(resamp_t* r, ov_cf32* out, uint64_t cap, ov_cf32 x, double ctrl) {
    if (!out)
        cap = 0;
    uint32_t whole, frac;
    period(r, r->rate + ctrl, &whole, &frac);
    if (cap == 0) {
        push(r, x);
        r->pending += 1;
        r->ahead = 0;
        return 0;
    }
    uint64_t w = 0;
    for (;;) {
        while (r->countdown == 0) {
            const uint32_t old = r->ctrl_acc;
            const uint32_t next = old + frac;
            // A true overflow carry: a zero fraction (an integer period) must
            // not add an input to every period.
            const uint32_t count = whole + (next < old ? 1u : 0u);
            if (r->ahead && old == r->ahead_acc) {
                out[w++] = r->ahead_y;
                r->ahead = 0;
            } else {
                // Top L bits of the phase; (acc << L) >> 32 also covers L = 0.
                const uint32_t L = r->log2_phases;
                const float* h = r->bank + ((static_cast<uint64_t>(old) << L) >> 32) * r->taps;
                if (count == 1 && r->pending == 0) {
                    // The next output is the first of the next push, after x
                    // alone is stored: form it now, on the same chain.
                    const uint64_t a = (static_cast<uint64_t>(old) << L) >> 32;
                    const uint64_t b = (static_cast<uint64_t>(next) << L) >> 32;
                    // A timing loop's control, worked out from the output
                    // before, sets these arms; guessed from the control before
                    // that (nearly always the same arms), the sums need not
                    // wait for the loop. The guess is checked and the true
                    // arms read either way: the check is a branch the processor
                    // predicts and runs ahead of. Hidden from the optimiser,
                    // which would otherwise read the arms it checks against.
                    uint64_t ga = (static_cast<uint64_t>(r->guess_acc) << L) >> 32;
                    uint64_t gb = (static_cast<uint64_t>(r->guess_acc + r->guess_frac2) << L) >> 32;
                    asm("" : "+r"(ga), "+r"(gb));
                    h = r->bank + ga * r->taps;
                    const float* hn = r->bank + gb * r->taps;
                    if (__builtin_expect(a != ga || b != gb, 0)) {
                        asm volatile("");
                        h = r->bank + a * r->taps;
                        hn = r->bank + b * r->taps;
                    }
                    dot_pair<Wide>(h, hn, r->ring + r->pos, x, r->taps, out + w++, &r->ahead_y);
                    r->ahead = 1;
                    r->ahead_acc = next;
                } else {
                    r->ahead = 0;
                    dot<Wide>(h, r->ring + r->pos, r->taps, out + w++);
                }
            }
            r->guess_acc = old + r->guess_frac;
            r->guess_frac2 = r->guess_frac;
            r->guess_frac = frac;
            r->ctrl_acc = next;
            r->countdown = count;
            if (r->countdown == 0 && w == cap) {
                push(r, x);
                r->pending += 1;
                return w;
            }
        }
        r->countdown -= 1;
        if (r->pending == 0) {
            push(r, x);
            return w;
        }
        r->pending -= 1; // an earlier stored input is accounted instead of x
        if (w == cap) {
            push(r, x);
            r->pending += 1;
            return w;
        }
    }
}

#undef OV_RC_INLINE
#pragma GCC diagnostic pop

} // namespace ov::resamp_ctrl

#endif
