// Stateless helpers of the waveform module: symbol mapping, SNR conversions,
// the attached sync marker and CRC-16.
#include "wfm/wfm_util.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "awgn/awgn_core.h"
#include "ccsds/ccsds_core.h"

namespace {

constexpr float kQpsk = 0.70710677f;

// Both maps only choose signs: a component is +1 or +0.70710677 with bit 31
// taken from the element's bit. Building the float from its bit pattern is
// what the scalar path computes too, so every path gives identical values.
inline float signed_unit(uint32_t magnitude_bits, uint32_t bit) {
    const uint32_t u = magnitude_bits | (bit << 31);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

inline uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Four 32-bit lanes holding bytes p[0..3], zero-extended.
inline __m128i widen4(__m128i bytes16, int quarter) {
    const __m128i z = _mm_setzero_si128();
    const __m128i w16 = quarter < 2 ? _mm_unpacklo_epi8(bytes16, z) : _mm_unpackhi_epi8(bytes16, z);
    return (quarter & 1) ? _mm_unpackhi_epi16(w16, z) : _mm_unpacklo_epi16(w16, z);
}

// Writes 4 complex values from 4 lanes of real and imaginary bit patterns.
inline void store4(ov_cf32* out, __m128i re, __m128i im) {
    const __m128 r = _mm_castsi128_ps(re), i = _mm_castsi128_ps(im);
    float* o = reinterpret_cast<float*>(out);
    _mm_storeu_ps(o, _mm_unpacklo_ps(r, i));
    _mm_storeu_ps(o + 4, _mm_unpackhi_ps(r, i));
}

// Maps `count` (16 or 8) elements from p to out. kQ: QPSK, else BPSK.
template <bool kQ>
inline void map_block(const uint8_t* p, ov_cf32* out, int count) {
    const __m128i one = _mm_set1_epi32(1);
    const __m128i mag = _mm_set1_epi32(static_cast<int>(float_bits(kQ ? kQpsk : 1.0f)));
    const __m128i bytes = count == 16 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                                      : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    for (int q = 0; q < count / 4; ++q) {
        const __m128i x = widen4(bytes, q);
        const __m128i re = _mm_or_si128(mag, _mm_slli_epi32(_mm_and_si128(x, one), 31));
        const __m128i im = kQ ? _mm_or_si128(mag, _mm_slli_epi32(_mm_and_si128(_mm_srli_epi32(x, 1), one), 31))
                              : _mm_setzero_si128();
        store4(out + 4 * q, re, im);
    }
}

bool overlaps(const void* a, size_t abytes, const void* b, size_t bbytes) {
    const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + bbytes && pb < pa + abytes;
}

template <bool kQ>
void map_symbols(const uint8_t* in, size_t n, ov_cf32* out) {
    if (!in || !out)
        return;
    size_t i = 0;
    // The vector blocks read ahead of what they write: only for separate buffers.
    if (n >= 8 && !overlaps(in, n, out, n * sizeof(ov_cf32))) {
        for (; i + 16 <= n; i += 16)
            map_block<kQ>(in + i, out + i, 16);
        for (; i + 8 <= n; i += 8)
            map_block<kQ>(in + i, out + i, 8);
    }
    const uint32_t mag = float_bits(kQ ? kQpsk : 1.0f);
    for (; i < n; ++i) {
        const uint32_t s = in[i];
        out[i] = {signed_unit(mag, s & 1u), kQ ? signed_unit(mag, (s >> 1) & 1u) : 0.0f};
    }
}

// The register after shifting in one octet from a register whose high byte is i and low byte 0.
struct Crc16Table {
    uint16_t t[256];
    Crc16Table() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 8;
            for (int k = 0; k < 8; ++k)
                c = (c & 0x8000u) ? ((c << 1) ^ 0x1021u) : (c << 1);
            t[i] = static_cast<uint16_t>(c);
        }
    }
    uint16_t operator[](uint32_t i) const { return t[i]; }
};

const Crc16Table& crc16_table() {
    static const Crc16Table table; // thread-safe first use
    return table;
}

} // namespace

OV_EXTERN_C_BEGIN

void bpsk_map(const uint8_t* bits, size_t n, ov_cf32* out) { map_symbols<false>(bits, n, out); }

void qpsk_map(const uint8_t* syms, size_t n, ov_cf32* out) { map_symbols<true>(syms, n, out); }

float wfm_awgn_amplitude(float snr_db, float signal_power) {
    return awgn_amplitude_for_snr(snr_db, signal_power);
}

float wfm_ebno_to_snr_db(float ebno_db, int32_t bits_per_symbol, float samples_per_symbol) {
    const float bits = static_cast<float>(bits_per_symbol);
    return (ebno_db + 10.0f * std::log10(bits)) - 10.0f * std::log10(samples_per_symbol);
}

void ccsds_asm_bits(uint8_t out[32]) {
    if (out)
        ccsds_tm_asm_bits(out);
}

uint16_t crc16(const uint8_t* bits, size_t n) {
    uint32_t crc = 0xFFFF;
    if (!bits)
        return static_cast<uint16_t>(crc);
    // Eight elements at a time: their low bits packed MSB first into an octet, which the
    // byte-wise table then takes in one step (the CRC is linear, so this is the same register
    // the bit loop reaches).
    const auto& table = crc16_table();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, bits + i, sizeof v);
        const auto octet = static_cast<uint32_t>(((v & 0x0101010101010101ull) * 0x8040201008040201ull) >> 56);
        crc = ((crc << 8) ^ table[((crc >> 8) ^ octet) & 0xFFu]) & 0xFFFFu;
    }
    for (; i < n; ++i) {
        const uint32_t fb = ((crc >> 15) ^ bits[i]) & 1u;
        crc = ((crc << 1) ^ (fb ? 0x1021u : 0u)) & 0xFFFFu;
    }
    return static_cast<uint16_t>(crc);
}

OV_EXTERN_C_END
