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
};

namespace ov::resamp_ctrl {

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
// of its additions behind, so the products are formed two taps per vector
// ahead of them; the additions stay one per tap, in tap order. The upper
// lanes carry copies of products and are never read.
OV_RC_INLINE void dot(const float* h, const ov_cf32* w, uint64_t T, ov_cf32* y) {
    v4f a = {};
    uint64_t k = 0;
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
    const v2f lo = __builtin_shufflevector(a, a, 0, 1);
    std::memcpy(y, &lo, sizeof lo);
}

// Inputs per output at s = rate + ctrl, as a whole count and a 32-bit
// fraction. A loop changes its control once per symbol, so the last result is
// kept (equal s, the two zeros included, give equal results).
OV_RC_INLINE void period(resamp_t* r, double s, uint32_t* whole_out, uint32_t* frac_out) {
    if (s == r->period_s) {
        *whole_out = r->period_whole;
        *frac_out = r->period_frac;
        return;
    }
    uint32_t whole, frac;
    if (s > 1e-6) {
        const double p = 1.0 / s; // < 1e6
        const double t = std::trunc(p);
        const double f = p - t;
        const double g = f * 4294967296.0;
        if (g > 0.0) {
            frac = f >= 1.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(g);
            whole = static_cast<uint32_t>(static_cast<uint64_t>(t));
        } else {
            frac = 0;
            whole = t >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
        }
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
OV_RC_INLINE uint64_t step(resamp_t* r, ov_cf32* out, uint64_t cap, ov_cf32 x, double ctrl) {
    if (!out)
        cap = 0;
    uint32_t whole, frac;
    period(r, r->rate + ctrl, &whole, &frac);
    if (cap == 0) {
        push(r, x);
        r->pending += 1;
        return 0;
    }
    uint64_t w = 0;
    for (;;) {
        while (r->countdown == 0) {
            const uint32_t old = r->ctrl_acc;
            // Top L bits of the phase; (acc << L) >> 32 also covers L = 0.
            const uint64_t a = (static_cast<uint64_t>(old) << r->log2_phases) >> 32;
            dot(r->bank + a * r->taps, r->ring + r->pos, r->taps, out + w++);
            r->ctrl_acc = old + frac;
            // A true overflow carry: a zero fraction (an integer period) must
            // not add an input to every period.
            r->countdown = whole + (r->ctrl_acc < old ? 1u : 0u);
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
