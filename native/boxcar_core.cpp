// Boxcar running mean: lifecycle, the block form and the "BOXC" blob.
#include <cstdlib>
#include <cstring>

#include "boxcar/boxcar_core.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {
constexpr char kTag[4] = {'B', 'O', 'X', 'C'};
constexpr uint16_t kVersion = 1;
constexpr uint64_t kBlobBytes = 576;

// Derives the per-output factor from n and gain, so the mean needs no division per sample: n = 4
// with gain 2 gives scale 0.5.
void set_window(boxcar_t* b, uint64_t n, double gain) {
    b->n = n;
    b->inv_n = 1.0 / static_cast<double>(n);
    b->gain = gain;
    b->scale = static_cast<float>(b->inv_n * gain);
}
} // namespace

boxcar_t* boxcar_create(uint64_t n, double gain) {
    if (n < 1 || n > BOXCAR_MAX_N)
        return nullptr;
    auto* b = static_cast<boxcar_t*>(std::calloc(1, sizeof(boxcar_t)));
    if (b)
        boxcar_init(b, n, gain);
    return b;
}

void boxcar_init(boxcar_t* b, uint64_t n, double gain) {
    // Unlike boxcar_create, which refuses an out-of-range n, this clamps it to [1, BOXCAR_MAX_N].
    set_window(b, n < 1 ? 1 : (n > BOXCAR_MAX_N ? BOXCAR_MAX_N : n), gain);
    boxcar_reset(b);
}

void boxcar_reset(boxcar_t* b) {
    b->idx = 0;
    b->sum = {0.0f, 0.0f};
    // With the ring zeroed, the first n outputs average in zeros for the samples not yet seen.
    std::memset(b->ring, 0, sizeof b->ring);
}

void boxcar_destroy(boxcar_t* b) { std::free(b); }

void boxcar_steps(boxcar_t* b, const ov_cf32* in, ov_cf32* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const ov_cf32 x = in[i];
        ov_cf32& old = b->ring[b->idx];
        // The running sum gains the entering sample and loses the one it overwrites in the ring,
        // so each step costs the same whatever n is.
        b->sum.re += x.re - old.re;
        b->sum.im += x.im - old.im;
        old = x;
        b->idx = b->idx + 1 == b->n ? 0 : b->idx + 1;
        out[i] = {b->sum.re * b->scale, b->sum.im * b->scale};
    }
}

uint64_t boxcar_state_bytes(const boxcar_t*) { return kBlobBytes; }

void boxcar_get_state(const boxcar_t* b, void* out) {
    ov::StateWriter w(out, kBlobBytes, kTag, kVersion);
    w.put_bytes(b, sizeof(boxcar_t));
}

bool ov::boxcar_image_read(const void* image, boxcar_t* out) {
    boxcar_t s;
    std::memcpy(&s, image, sizeof s);
    // idx indexes the ring, so an image with idx at or past n is refused before anything uses it.
    if (s.n < 1 || s.n > BOXCAR_MAX_N || s.idx >= s.n)
        return false;
    // inv_n and scale are worked out again from n and gain, not taken from the image.
    set_window(&s, s.n, s.gain);
    *out = s;
    return true;
}

int boxcar_set_state(boxcar_t* b, const void* blob) {
    if (!b || !ov::state_header_ok(blob, kBlobBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    return ov::boxcar_image_read(static_cast<const uint8_t*>(blob) + ov::kStateHeaderBytes, b) ? OV_OK
                                                                                               : OV_ERR_INVALID;
}
