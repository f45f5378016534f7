// The CIC decimator's arithmetic, shared by cic_decimate and the rate
// converter's CIC stage (which runs it inline, with a range gain around it).
// Not part of the C API.
//
// The state is kept in the offset-binary form of cic_t: codes of
// trunc(x * 2^14) + 32768, so a zero input feeds 32768 into the integrators.
// A state can be split into the part a zero input leaves (the rest state,
// which depends only on the decimation phase) and the part the signal left;
// the comb output is linear in the state modulo 2^64, so the signal's part
// can be dropped or multiplied by a power of two exactly.
#ifndef OV_CIC_KERNEL_H
#define OV_CIC_KERNEL_H

#include <cmath>

#include "cic/cic_core.h"

namespace ov::cic {

// The code of zero.
inline constexpr uint64_t kMid = 32768;

struct Lane {
    uint64_t integ[4];
    uint64_t comb[4];
};

// One component's offset-binary code from u = x * 2^14 * (any range gain).
// The range tests come first, so NaN (which fails both) gets the mid code
// before any conversion.
inline uint64_t code_of(float u, unsigned& clip) {
    if (u > 32767.0f) {
        clip = 1;
        return 65535;
    }
    if (u < -32768.0f) {
        clip = 1;
        return 0;
    }
    if (u != u)
        return kMid;
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(static_cast<int32_t>(u))) + 32768);
}

// The range-gain stage's finer code, which departs from the decimator's own
// anyway: steps of 2^-17 over the same [-2, 2), the code of u = x 2^17 less
// the offset in [-2^18, 2^18 - 1], rounded to nearest (ties to even). The
// integrators take it as they take the 16-bit code (the offset and the rest
// state are the same): four stages of R <= 2048 keep the comb output below
// 2^62. Rounding makes the error odd in u and independent of its sign, where
// truncation's leans half a step towards zero and puts the input's sign,
// times that, into the output (spurs at the odd harmonics of a tone and, over
// a finite span, a line at 0 Hz).
inline constexpr int kFineBits = 17; // fractional bits
inline constexpr float kFineTop = 262143.0f;     // 2^18 - 1
inline constexpr float kFineBottom = -262144.0f; // -2^18
inline uint64_t code_fine(float u, unsigned& clip) {
    if (u > kFineTop) {
        clip = 1;
        return static_cast<uint64_t>(262143 + 32768);
    }
    if (u < kFineBottom) {
        clip = 1;
        return static_cast<uint64_t>(-262144 + 32768);
    }
    if (u != u)
        return kMid;
    return static_cast<uint64_t>(static_cast<int64_t>(std::lrint(u)) + 32768);
}

// The four integrators, g[0] to g[3], taking one code.
inline void integrate(uint64_t* g, uint64_t code) {
    g[0] += code;
    g[1] += g[0];
    g[2] += g[1];
    g[3] += g[2];
}
inline void integrate(Lane& l, uint64_t code) { integrate(l.integ, code); }

// The four combs (delays d) at an output instant, from the fourth integrator
// g3: R^4 times the mean of the codes under the four-fold boxcar, exactly (it
// fits in 60 bits).
inline uint64_t comb(uint64_t g3, uint64_t* d) {
    uint64_t v = g3;
    for (int s = 0; s < 4; ++s) {
        const uint64_t e = v - d[s];
        d[s] = v;
        v = e;
    }
    return v;
}
inline uint64_t comb(Lane& l) { return comb(l.integ[3], l.comb); }

// A cic_t's registers as the unsigned words the arithmetic wraps in (a
// signed integer and its unsigned counterpart may alias).
inline uint64_t* words(int64_t* r) { return reinterpret_cast<uint64_t*>(r); }

// The decimator's own output: shifted right by 4 log2 R, the low 16 bits as
// an offset-binary code.
inline float floor_out(uint64_t v, uint32_t shift) {
    const uint64_t u = static_cast<uint64_t>(static_cast<int64_t>(v) >> shift) & 0xFFFFu;
    return static_cast<float>(static_cast<int64_t>(u) - 32768) * (1.0f / 16384.0f);
}

// The mean itself, rounded once to float: no output step and no bias from
// the shift's floor. `scale` is 2^-(bits + shift) for codes of `bits`
// fractional bits.
inline float exact_out(uint64_t v, uint32_t shift, float scale) {
    return static_cast<float>(static_cast<int64_t>(v - (kMid << shift))) * scale;
}

inline void load(const cic_t* c, Lane& i, Lane& q) {
    for (int s = 0; s < 4; ++s) {
        i.integ[s] = static_cast<uint64_t>(c->integ_i[s]);
        q.integ[s] = static_cast<uint64_t>(c->integ_q[s]);
        i.comb[s] = static_cast<uint64_t>(c->comb_i[s]);
        q.comb[s] = static_cast<uint64_t>(c->comb_q[s]);
    }
}

inline void store(cic_t* c, const Lane& i, const Lane& q) {
    for (int s = 0; s < 4; ++s) {
        c->integ_i[s] = static_cast<int64_t>(i.integ[s]);
        c->integ_q[s] = static_cast<int64_t>(q.integ[s]);
        c->comb_i[s] = static_cast<int64_t>(i.comb[s]);
        c->comb_q[s] = static_cast<int64_t>(q.comb[s]);
    }
}

// The rest state of one lane at decimation phase `phase`: what 4R + phase
// codes of 32768 leave in a zeroed CIC. Every later output then depends only
// on the codes that follow (the outputs see 4R - 3 inputs back), so from it a
// zero input gives zero out from the first output on. Closed forms of the
// integrators after t equal codes c: c t, c C(t+1, 2), c C(t+2, 3),
// c C(t+3, 4); the combs hold the fourth integrator at the last four output
// instants (R, 2R, 3R, 4R) and its first three differences there.
inline Lane rest_lane(uint32_t R, uint32_t phase) {
    auto i3 = [](uint64_t t) { return kMid * (t * (t + 1) / 2 * (t + 2) / 3 * (t + 3) / 4); };
    // t (t+1) / 2 (t+2) / 3 (t+3) / 4 divides exactly at each step (a product
    // of k consecutive integers is divisible by k!), and t <= 10239 keeps
    // every product below 2^64 before the factor 32768, which wraps as the
    // integrators do.
    Lane l{};
    const uint64_t t = 4 * uint64_t{R} + phase;
    l.integ[0] = kMid * t;
    l.integ[1] = kMid * (t * (t + 1) / 2);
    l.integ[2] = kMid * (t * (t + 1) / 2 * (t + 2) / 3);
    l.integ[3] = i3(t);
    const uint64_t r = R;
    const uint64_t a4 = i3(4 * r), a3 = i3(3 * r), a2 = i3(2 * r), a1 = i3(r);
    const uint64_t d4 = a4 - a3, d3 = a3 - a2, d2 = a2 - a1; // first differences at 4R, 3R, 2R
    const uint64_t e4 = d4 - d3, e3 = d3 - d2;                 // second differences at 4R, 3R
    l.comb[0] = a4;
    l.comb[1] = d4;
    l.comb[2] = e4;
    l.comb[3] = e4 - e3;
    return l;
}

// The CIC at rest at its present phase: the signal's part of the state
// dropped. The clip flag is kept.
inline void to_rest(cic_t* c) {
    const Lane l = rest_lane(c->R, c->phase);
    store(c, l, l);
}

// The signal's part of the state times 2^k (k >= 1), the rest part kept:
// every later output is as if the codes still in the CIC's reach had been
// 2^k times larger. Right when those codes times 2^k still fit the code
// range; from k = kFineBits on only zero codes can (the caller's rule
// guarantees it), and their part is dropped.
inline void scale_signal(cic_t* c, int k) {
    const Lane rest = rest_lane(c->R, c->phase);
    if (k >= kFineBits) {
        store(c, rest, rest);
        return;
    }
    Lane i, q;
    load(c, i, q);
    for (int s = 0; s < 4; ++s) {
        i.integ[s] = rest.integ[s] + ((i.integ[s] - rest.integ[s]) << k);
        q.integ[s] = rest.integ[s] + ((q.integ[s] - rest.integ[s]) << k);
        i.comb[s] = rest.comb[s] + ((i.comb[s] - rest.comb[s]) << k);
        q.comb[s] = rest.comb[s] + ((q.comb[s] - rest.comb[s]) << k);
    }
    store(c, i, q);
}

} // namespace ov::cic

#endif
