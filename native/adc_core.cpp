// ADC model: scale, optional TPDF dither, round half away from zero,
// saturate to the converter's width (the rule itself is adc_step in the
// header, shared with the cvt module's one-value step).
#include "cvt/adc_core.h"

#include <cmath>
#include <cstdlib>

#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {

constexpr char kAdcTag[4] = {'A', 'D', 'C', ' '};
constexpr uint64_t kAdcBlobBytes = 64;

// The two's-complement limits of a width of 1..64 bits.
void limits_for(uint32_t bits, int64_t* hi, int64_t* lo) {
    if (bits >= 64) {
        *hi = INT64_MAX;
        *lo = INT64_MIN;
    } else {
        *hi = (int64_t{1} << (bits - 1)) - 1;
        *lo = -(int64_t{1} << (bits - 1));
    }
}

} // namespace

extern "C" adc_t* adc_create(uint32_t bits, int dithering, float dbfs) {
    if (bits < 1 || bits > 64 || dithering < 0)
        return nullptr;
    auto* a = static_cast<adc_t*>(std::calloc(1, sizeof(adc_t)));
    if (!a)
        return nullptr;
    a->scale = std::exp(static_cast<double>(dbfs) * -0.05 * 2.302585092994046) * std::ldexp(1.0, int(bits) - 1);
    limits_for(bits, &a->clip_max, &a->clip_min);
    a->bits = bits;
    a->dbfs = dbfs;
    a->dithering = dithering;
    a->dither_state = ADC_DITHER_SEED;
    return a;
}

extern "C" void adc_destroy(adc_t* a) { std::free(a); }

extern "C" void adc_reset(adc_t* a) {
    a->clipped = 0;
    a->dither_state = ADC_DITHER_SEED;
}

extern "C" void adc_steps(adc_t* a, const float* in, int64_t* out, size_t count) {
    // A local copy keeps the state in registers; adc_step writes back only
    // the flag and the dither state, copied out at the end.
    adc_t local = *a;
    for (size_t i = 0; i < count; ++i)
        out[i] = adc_step(&local, in[i]);
    a->clipped = local.clipped;
    a->dither_state = local.dither_state;
}

extern "C" uint64_t adc_state_bytes(const adc_t*) { return kAdcBlobBytes; }

extern "C" void adc_get_state(const adc_t* a, void* out) {
    ov::StateWriter w(out, kAdcBlobBytes, kAdcTag, 1);
    w.put(a->scale);
    w.put(a->clip_max);
    w.put(a->clip_min);
    w.put(a->bits);
    w.put(a->dbfs);
    w.put(a->dithering);
    w.put(a->clipped);
    w.put_bytes("\0\0\0", 3);
    w.put(a->dither_state);
    w.put_bytes("\0\0\0\0", 4);
}

// The blob carries the whole converter, so it is taken over only when it
// describes one that adc_create could have made: a width of 1..64 with its
// own clip limits, non-negative dithering, a flag of 0 or 1, zero padding.
extern "C" int adc_set_state(adc_t* a, const void* blob) {
    if (!ov::state_header_ok(blob, kAdcBlobBytes, kAdcTag, 1))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, kAdcBlobBytes);
    adc_t t{};
    t.scale = r.get<double>();
    t.clip_max = r.get<int64_t>();
    t.clip_min = r.get<int64_t>();
    t.bits = r.get<uint32_t>();
    t.dbfs = r.get<float>();
    t.dithering = r.get<int32_t>();
    t.clipped = r.get<uint8_t>();
    uint8_t pad1[3];
    r.get_bytes(pad1, 3);
    t.dither_state = r.get<uint32_t>();
    uint8_t pad2[4];
    r.get_bytes(pad2, 4);
    if (t.bits < 1 || t.bits > 64 || t.dithering < 0 || t.clipped > 1)
        return OV_ERR_INVALID;
    int64_t hi, lo;
    limits_for(t.bits, &hi, &lo);
    if (t.clip_max != hi || t.clip_min != lo)
        return OV_ERR_INVALID;
    for (uint8_t b : pad1)
        if (b)
            return OV_ERR_INVALID;
    for (uint8_t b : pad2)
        if (b)
            return OV_ERR_INVALID;
    *a = t;
    return OV_OK;
}
