// Sync-word finder: Hamming-distance search for a marker in a hard-bit stream,
// in both polarities, and the false-alarm sizing of its tolerance.
//
// Markers of up to 64 bits are searched with a shift register holding the
// current window packed into one word: one shift, one exclusive-or and one
// population count per offset. Longer markers compare sixteen bytes at a
// time (masked exclusive-or, horizontal byte sum), then eight, then single
// bytes. Both give the same integer distances as the byte-by-byte definition.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ov/ov_refuse.h"
#include "syncword/syncword_core.h"

#include "ov/ov_target.h"

struct syncword_t {
    uint8_t* bits;   // the marker, one bit per byte (0 or 1)
    uint64_t nbits;  // marker length, >= 1
    uint64_t packed; // nbits <= 64: marker bit j at bit position nbits - 1 - j
};

namespace {

constexpr uint64_t kLsbs = 0x0101010101010101ull;

inline syncword_hit_t hit_at(uint64_t offset, uint64_t d, uint64_t nbits) {
    syncword_hit_t h{};
    h.found = 1;
    h.offset = offset;
    h.inverted = (nbits - d) < d ? 1 : 0;
    h.errors = static_cast<uint32_t>(h.inverted ? nbits - d : d);
    return h;
}

// A window at distance d matches when min(d, nbits - d) <= max_errors.
inline bool within(uint64_t d, uint64_t nbits, uint32_t max_errors) {
    return d <= max_errors || nbits - d <= max_errors;
}

OV_TARGET_CLONES("popcnt", "default")
syncword_hit_t find_packed(const syncword_t* sw, const uint8_t* bits, uint64_t n, uint32_t max_errors) {
    const uint64_t nb = sw->nbits;
    const uint64_t mask = nb == 64 ? ~0ull : (1ull << nb) - 1;
    const uint64_t marker = sw->packed;
    uint64_t w = 0;
    for (uint64_t j = 0; j + 1 < nb; ++j)
        w = (w << 1) | (bits[j] & 1u);
    for (uint64_t i = 0; i + nb <= n; ++i) {
        w = ((w << 1) | (bits[i + nb - 1] & 1u)) & mask;
        const uint64_t d = static_cast<uint64_t>(__builtin_popcountll(w ^ marker));
        if (within(d, nb, max_errors))
            return hit_at(i, d, nb);
    }
    return syncword_hit_t{};
}

// Number of positions where the least significant bits of a[0..n) and b[0..n) differ.
inline uint64_t distance(const uint8_t* a, const uint8_t* b, uint64_t n) {
    uint64_t j = 0, d = 0;
#if defined(__SSE2__)
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (; j + 16 <= n; j += 16) {
        const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j)));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(x, ones), zero));
    }
    d = static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
    for (; j + 8 <= n; j += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + j, 8);
        std::memcpy(&y, b + j, 8);
        // Each byte is 0 or 1, so the product gathers their sum in the top byte.
        d += (((x ^ y) & kLsbs) * kLsbs) >> 56;
    }
    for (; j < n; ++j)
        d += (a[j] ^ b[j]) & 1u;
    return d;
}

syncword_hit_t find_bytes(const syncword_t* sw, const uint8_t* bits, uint64_t n, uint32_t max_errors) {
    const uint64_t nb = sw->nbits;
    for (uint64_t i = 0; i + nb <= n; ++i) {
        const uint64_t d = distance(bits + i, sw->bits, nb);
        if (within(d, nb, max_errors))
            return hit_at(i, d, nb);
    }
    return syncword_hit_t{};
}

double lgam(double x) {
    int sign;
    return ::lgamma_r(x, &sign);
}

// C(N, i) / 2^N through logarithms, so that N in the thousands neither
// overflows the binomial nor underflows 2^-N.
double binom_half(double nb, double i) {
    return std::exp(lgam(nb + 1.0) - nb * M_LN2 - lgam(nb + 1.0 - i) - lgam(i + 1.0));
}

} // namespace

syncword_t* syncword_create(const uint8_t* marker, uint64_t n) {
    if (!marker || n == 0)
        return ov::refuse("marker must hold at least one bit");
    auto* sw = static_cast<syncword_t*>(std::calloc(1, sizeof(syncword_t)));
    if (!sw)
        return nullptr;
    sw->bits = static_cast<uint8_t*>(std::malloc(n));
    if (!sw->bits) {
        std::free(sw);
        return nullptr;
    }
    sw->nbits = n;
    for (uint64_t j = 0; j < n; ++j) {
        sw->bits[j] = marker[j] & 1u;
        if (n <= 64)
            sw->packed = (sw->packed << 1) | sw->bits[j];
    }
    return sw;
}

void syncword_destroy(syncword_t* sw) {
    if (!sw)
        return;
    std::free(sw->bits);
    std::free(sw);
}

uint64_t syncword_nbits(const syncword_t* sw) { return sw ? sw->nbits : 0; }

syncword_hit_t syncword_find(const syncword_t* sw, const uint8_t* bits, uint64_t n, uint32_t max_errors) {
    if (!sw || !bits || n < sw->nbits)
        return syncword_hit_t{};
    return sw->nbits <= 64 ? find_packed(sw, bits, n, max_errors) : find_bytes(sw, bits, n, max_errors);
}

double syncword_pfa(const syncword_t* sw, uint32_t max_errors) {
    if (!sw || sw->nbits == 0)
        return 0.0;
    const uint64_t top = max_errors < sw->nbits ? max_errors : sw->nbits;
    const double nb = static_cast<double>(sw->nbits);
    double sum = 0.0;
    for (uint64_t i = 0; i <= top; ++i)
        sum += binom_half(nb, static_cast<double>(i));
    const double p = 2.0 * sum;
    return p < 1.0 ? p : 1.0;
}

// The binomial sum is carried from one tolerance to the next in the same
// order as syncword_pfa adds it, so each step sees exactly syncword_pfa(e)
// in O(1) instead of recomputing the whole sum (O(nbits^2) for long markers).
int64_t syncword_max_errors_for(const syncword_t* sw, uint64_t window_bits, double pfa) {
    if (!sw || sw->nbits == 0 || std::isnan(pfa))
        return -1;
    const double nb = static_cast<double>(sw->nbits);
    const double w = static_cast<double>(window_bits);
    double sum = 0.0;
    for (uint64_t e = 0; e <= sw->nbits; ++e) {
        sum += binom_half(nb, static_cast<double>(e));
        const double p = 2.0 * sum < 1.0 ? 2.0 * sum : 1.0;
        const double frame = -std::expm1(w * std::log1p(-p));
        if (frame > pfa)
            return static_cast<int64_t>(e) - 1;
    }
    return static_cast<int64_t>(sw->nbits);
}
