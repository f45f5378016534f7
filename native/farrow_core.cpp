// Farrow fractional delay: linear, parabolic (alpha 0.5) and cubic Lagrange forms.
#include <cstdlib>
#include <cstring>

#include "farrow/farrow_core.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {
constexpr char kTag[4] = {'F', 'R', 'R', 'W'};
constexpr uint16_t kVersion = 1;
// The blob holds both fields: `farrow_get_state` writes `hist` then `order` after the header, and
// `farrow_set_state` reads them back in that same order.
constexpr uint64_t kBlobBytes = 52;

// One component of the interpolant between b and c; every form in single
// precision in the order written, so outputs are bit-reproducible.
float interp(int order, float a, float b, float c, float d, float mu) {
    if (order == 0)
        return b + mu * (c - b);
    // Order 0 is linear and order 1 is parabolic; every other value falls through to the cubic.
    // All three return b at mu = 0 and c at mu = 1.
    if (order == 1)
        return b + mu * ((c - b) + 0.5f * (mu - 1.0f) * ((a + d) - (b + c)));
    return b + mu * ((6.0f * c - 2.0f * a - (d + 3.0f * b)) / 6.0f +
                     mu * (((d - 3.0f * c) + (3.0f * b - a)) * mu / 6.0f + (c + a - 2.0f * b) / 2.0f));
}
} // namespace

farrow_t* farrow_create(int order) {
    // calloc zeroes `hist`, so the first three outputs interpolate against zero history.
    auto* f = static_cast<farrow_t*>(std::calloc(1, sizeof(farrow_t)));
    if (f)
        f->order = order;
    return f;
}

void farrow_destroy(farrow_t* f) { std::free(f); }

// Only the history is cleared; `order` is kept.
void farrow_reset(farrow_t* f) { std::memset(f->hist, 0, sizeof f->hist); }

uint64_t farrow_state_bytes(const farrow_t*) { return kBlobBytes; }

void farrow_get_state(const farrow_t* f, void* out) {
    ov::StateWriter w(out, kBlobBytes, kTag, kVersion);
    w.put_bytes(f->hist, sizeof f->hist);
    w.put(static_cast<int32_t>(f->order));
}

int farrow_set_state(farrow_t* f, const void* blob) {
    if (!f || !ov::state_header_ok(blob, kBlobBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, kBlobBytes);
    r.get_bytes(f->hist, sizeof f->hist);
    // The restored order is not range-checked, so any value other than 0 or 1 selects the cubic
    // form.
    f->order = r.get<int32_t>();
    return OV_OK;
}

// With mu = 0 the output is h[1], the input from two calls earlier, so the delay is 2 + mu
// samples.
uint64_t farrow_get_group_delay(void) { return 2; }
uint64_t farrow_delay_max_out(void) { return 0; }

size_t farrow_delay(farrow_t* f, const ov_cf32* in, size_t n_in, ov_cf32* out, size_t cap, double mu) {
    // Inputs past cap are dropped; the history advances only over the first n samples.
    const size_t n = n_in < cap ? n_in : cap;
    const float m = static_cast<float>(mu);
    ov_cf32* h = f->hist;
    for (size_t i = 0; i < n; ++i) {
        const ov_cf32 x = in[i]; // read before the write: out may alias in
        h[0] = h[1];
        h[1] = h[2];
        h[2] = h[3];
        h[3] = x;
        out[i] = {interp(f->order, h[0].re, h[1].re, h[2].re, h[3].re, m),
                  interp(f->order, h[0].im, h[1].im, h[2].im, h[3].im, m)};
    }
    return n;
}
