// The half-band decimators' state and the complex decimator's one-sample
// step, for the rate converter's per-sample path (a timing loop pushes every
// input through its decimators one at a time). Not part of the C API. There is
// one definition of a single output; hbdecim_execute forms its lone outputs
// with it too.
#ifndef OV_HBDECIM_PUSH_H
#define OV_HBDECIM_PUSH_H

#include <cstdint>
#include <cstring>

#include "hbdecim/hbdecim_core.h"

struct hbdecim_t {
    uint64_t n;
    uint64_t centre;   // n / 2: delay, in pairs, of the centre tap
    uint32_t even_len; // 1 when n is even
    float* taps;       // table * 0.5
    ov_cf32* line_a;   // 2 * len, mirrored
    uint64_t len;      // smallest power of two >= n
    uint64_t mask;
    uint64_t pos_a;    // moves downward
    ov_cf32* line_b;
    uint64_t pos_b;
    int pending;       // a first-of-pair sample waits
    ov_cf32 pending_x;
};

struct hbdecim_r2c_t {
    uint64_t n;
    uint64_t centre;
    uint32_t even_len;
    float centre_sign; // sign of the centre branch after the fs/4 shift
    float* taps;       // table * (+0.5, -0.5, +0.5, ...)
    float* line_a;
    uint64_t len;
    uint64_t mask;
    uint64_t pos_a;
    float* line_b;
    uint64_t pos_b;
    int pending;
    float pending_x;
    uint32_t out_phase; // sign of the next output: 0 positive, 1 negative
};

namespace ov::hbdecim {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

typedef float v2f __attribute__((vector_size(8)));
typedef float v4f __attribute__((vector_size(16)));

#define OV_HB_INLINE inline __attribute__((always_inline))

OV_HB_INLINE v2f load2(const ov_cf32* p) {
    v2f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
OV_HB_INLINE v4f load4(const T* p) {
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The newest pair's output: 0.5 * centre + s, s the sum of taps[t] * (f[t] +
// f[far - t]) over t = 0, 1, ... from 0 (f the folded window), (re, im) side
// by side with each lane's operations those of a scalar sum. kN: n known when
// built (odd), so the sum is written out tap by tap; 0: n read at run time.
template <uint64_t kN = 0>
OV_HB_INLINE ov_cf32 output_n(const hbdecim_t* h, uint64_t back) {
    const uint64_t n = kN ? kN : h->n;
    const bool even = kN ? false : h->even_len != 0;
    const ov_cf32* f = even ? h->line_a + h->pos_a + back : h->line_b + h->pos_b + 1 + back;
    const uint64_t fe = even ? n - 1 : n - 2;
    // Two taps per vector: (re, im) of tap t in lanes 0 and 1, of tap t + 1
    // in lanes 2 and 3, each lane's sum and product a scalar one; the sum
    // takes them in order in lanes 0 and 1 (2 and 3 are never read).
    v4f s = {};
    uint64_t t = 0;
    for (; t + 2 <= n / 2; t += 2) {
        const v4f far = load4(f + fe - t - 1); // f[fe - t - 1], f[fe - t]
        const v2f hp = {h->taps[t], h->taps[t + 1]};
        const v4f p = (load4(f + t) + __builtin_shufflevector(far, far, 2, 3, 0, 1)) *
                      __builtin_shufflevector(hp, hp, 0, 0, 1, 1);
        s = s + p;
        s = s + __builtin_shufflevector(p, p, 2, 3, 2, 3);
    }
    if (t < n / 2) {
        const v2f p = h->taps[t] * (load2(f + t) + load2(f + fe - t));
        s = s + __builtin_shufflevector(p, p, 0, 1, 0, 1);
    }
    const v2f c = load2((even ? h->line_b + h->pos_b : h->line_a + h->pos_a) + back + n / 2);
    const v2f y = 0.5f * c + __builtin_shufflevector(s, s, 0, 1);
    ov_cf32 o;
    std::memcpy(&o, &y, sizeof o);
    return o;
}

OV_HB_INLINE ov_cf32 output(const hbdecim_t* h, uint64_t back) {
    // The rate converter's half-bands are all OV_HB_FIR's 19 taps.
    return h->n == 19 ? output_n<19>(h, back) : output_n(h, back);
}

// One pair into the mirrored lines, of either decimator (S ov_cf32 or float).
template <class H, class S>
OV_HB_INLINE void push_pair(H* h, S a, S b) {
    h->pos_a = (h->pos_a - 1) & h->mask;
    h->line_a[h->pos_a] = a;
    h->line_a[h->pos_a + h->len] = a;
    h->pos_b = (h->pos_b - 1) & h->mask;
    h->line_b[h->pos_b] = b;
    h->line_b[h->pos_b + h->len] = b;
}

// hbdecim_execute(h, &x, 1, y, 1): the first sample of a pair waits (false),
// the second completes the pair and its output.
OV_HB_INLINE bool push1(hbdecim_t* h, ov_cf32 x, ov_cf32* y) {
    if (!h->pending) {
        h->pending = 1;
        h->pending_x = x;
        return false;
    }
    h->pending = 0;
    push_pair(h, h->pending_x, x);
    *y = output(h, 0);
    return true;
}

#undef OV_HB_INLINE
#pragma GCC diagnostic pop

} // namespace ov::hbdecim

#endif
