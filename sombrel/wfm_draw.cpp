// Reproducible draws: a SplitMix64 finaliser over a key that mixes every
// coordinate of the drawn value into its own bit range.
#include "wfm_draw.h"

#include "ov/ov_checked.h"

extern "C" {

double wfm_draw_range(uint32_t seed, uint32_t loop, uint64_t instance, uint64_t segment,
                      uint64_t source, uint32_t field, double lo, double hi) {
    uint64_t k = (source << 16) ^ (uint64_t{field} << 8) ^ (segment << 40) ^ (instance << 48) ^
                 (uint64_t{loop} << 32) ^ (uint64_t{seed} * 0xD1B54A32D192ED03ull);
    uint64_t z = k + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    const uint64_t u = z >> 11; // 53 bits: exact in a double
    return lo + static_cast<double>(u) * ((hi - lo) * 0x1p-53);
}

uint64_t wfm_draw_samples(uint32_t seed, uint32_t loop, uint64_t instance, uint64_t segment,
                          uint32_t field, uint64_t lo, uint64_t hi) {
    const double v = wfm_draw_range(seed, loop, instance, segment, 0, field, static_cast<double>(lo),
                                    static_cast<double>(hi));
    // Bounds near 2^64 round up to 2^64 as doubles; saturate rather than
    // convert out of range.
    return ov::saturate_cast<uint64_t>(v + 0.5);
}

} // extern "C"
