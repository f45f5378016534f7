// The integrate-and-dump carrier path shared by the Costas loop and the M-PSK
// carrier loop (their own sources only): per sample the oscillator's
// de-rotation into the accumulator, per `tsamps` samples one dump.
#ifndef OV_IANDD_STEPS_H
#define OV_IANDD_STEPS_H

#include <cstddef>
#include <cstdint>

#include "lo/lo_core.h"
#include "loop_filter/loop_filter_core.h"

namespace ov {

// The dump's loop update: integ = ki e + u (u the integrator plus any FLL term),
// the oscillator frequency integ / tsamps / 2 pi (increment recomputed, phase
// kept), and the proportional path as a phase step of kp e / 2 pi cycles taken
// modulo one cycle.
inline void iandd_steer(lo_t* lo, loop_filter_t* lf, uint64_t tsamps, double e, double u) {
    constexpr double kTwoPi = 6.283185307179586;
    lf->integ = lf->ki * e + u;
    lo_set_norm_freq(lo, lf->integ / static_cast<double>(tsamps) / kTwoPi);
    lo->phase += lo_freq_to_inc_inline(lf->kp * e / kTwoPi);
}

// Loop has `lo` (lo_t), `acc` (ov_cf32), `count` and `tsamps` (uint64). Runs all n
// inputs; at each dump calls on_dump(P), then writes the mean prompt P / tsamps
// while room remains. Returns the prompts written. With kHalf the loop also has
// `acc_half` (ov_cf32), which takes the accumulator's value once the first
// tsamps / 2 samples of a dump are in: the run stops there rather than testing
// every sample, so the sums and their bits are those of the plain path.
template <bool kHalf = false, class Loop, class OnDump>
size_t iandd_steps(Loop* c, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap, OnDump&& on_dump) {
    size_t written = 0;
    const float ts = static_cast<float>(c->tsamps);
    // The per-sample state lives in locals between dumps: the inputs are floats,
    // so the compiler could not otherwise keep the accumulator out of memory.
    uint32_t phase = c->lo.phase;
    float acc_re = c->acc.re, acc_im = c->acc.im;
    uint64_t count = c->count;
    const uint64_t half = c->tsamps / 2;
    size_t i = 0;
    // A whole dump ahead of a dump's start (the usual case) runs both halves in
    // one pass of the outer loop: the split then costs little more than the store.
    auto accumulate = [&](size_t stop, uint32_t inc) {
        for (; i < stop; ++i) {
            const uint32_t k = phase >> 16;
            const float sn = lo_sin_lut[k], cs = lo_sin_lut[(k + 0x4000u) & 0xFFFFu];
            phase += inc;
            acc_re += x[i].re * cs + x[i].im * sn;
            acc_im += x[i].im * cs - x[i].re * sn;
        }
    };
    while (i < n) {
        const uint32_t inc = c->lo.phase_inc;
        if constexpr (kHalf) {
            if (count == 0 && half > 0 && n - i >= c->tsamps) {
                accumulate(i + half, inc);
                c->acc_half = {acc_re, acc_im};
                accumulate(i + (c->tsamps - half), inc);
                const ov_cf32 P = {acc_re, acc_im};
                c->lo.phase = phase;
                on_dump(P);
                phase = c->lo.phase;
                if (written < cap)
                    out[written++] = {P.re / ts, P.im / ts};
                acc_re = acc_im = 0.0f;
                continue;
            }
        }
        uint64_t need = count < c->tsamps ? c->tsamps - count : 1;
        if constexpr (kHalf)
            if (count < half)
                need = half - count;
        const size_t run = n - i < need ? n - i : static_cast<size_t>(need);
        for (const size_t stop = i + run; i < stop; ++i) {
            const uint32_t k = phase >> 16;
            const float sn = lo_sin_lut[k], cs = lo_sin_lut[(k + 0x4000u) & 0xFFFFu];
            phase += inc;
            acc_re += x[i].re * cs + x[i].im * sn;
            acc_im += x[i].im * cs - x[i].re * sn;
        }
        count += run;
        if constexpr (kHalf)
            if (count == half)
                c->acc_half = {acc_re, acc_im};
        if (count < c->tsamps)
            continue; // the input ran out inside this dump, or the first half is in
        const ov_cf32 P = {acc_re, acc_im};
        c->lo.phase = phase;
        on_dump(P);
        phase = c->lo.phase;
        if (written < cap)
            out[written++] = {P.re / ts, P.im / ts};
        acc_re = acc_im = 0.0f;
        count = 0;
    }
    c->lo.phase = phase;
    c->acc = {acc_re, acc_im};
    c->count = count;
    return written;
}

} // namespace ov

#endif
