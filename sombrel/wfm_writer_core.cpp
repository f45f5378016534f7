// Sample writer: gain, peak, clip counting, sample-type conversion, byte
// order, and raw, CSV or BLUE output through stdio.
//
// The float-to-integer rule here is the writer's own (full scale above 1.0,
// otherwise max(v, -1) times full scale truncated towards zero, so -1.0 gives
// -full scale and never the most negative integer). The sample converters and
// the ADC model have rules of their own; they are deliberately not shared.
#include "wfm_writer_core.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <fcntl.h>
#include <sys/types.h>

#include "ov/ov_checked.h"
#include "ov/ov_target.h"
#include "wfm_keywords.h"
#include "wfm_sigmf.h"
#include "write_blue_header.h"

extern "C" {
const uint32_t WFM_SAMPLE_BPS[WFM_SAMPLE_TYPES] = {8, 16, 8, 4, 2};
const uint32_t WFM_SAMPLE_ELEM[WFM_SAMPLE_TYPES] = {4, 8, 4, 2, 1};
const double WFM_SAMPLE_SCALE[WFM_SAMPLE_TYPES] = {0, 0, 2147483647.0, 32767.0, 127.0};
const char WFM_SAMPLE_FMTCH[WFM_SAMPLE_TYPES] = {'F', 'D', 'L', 'I', 'B'};
const char* const WFM_SAMPLE_NAME[WFM_SAMPLE_TYPES] = {"cf32", "cf64", "ci32", "ci16", "ci8"};
}

struct wfm_writer {
    FILE* file;
    int32_t owns_file;
    int32_t file_type;
    int32_t sample_type;
    int32_t big_endian;
    uint64_t samples_written;
    uint8_t* conv;
    uint64_t conv_cap;
    float peak;
    uint64_t clipped;
    int32_t track_clipping;
    float gain;
    uint64_t count_hint;
    uint8_t* ext_kw;      // encoded BLUE extended-header keyword records
    uint64_t ext_len, ext_cap;
    char main_kw[WFM_BLUE_KEYWORD_BYTES]; // BLUE main-header keyword text
    uint32_t main_len;
    int32_t blue_patchable; // the header sits at byte 0 of a positionable file
    double fs, fc, time;
    char* sidecar_path;
};

namespace {

constexpr bool is_int_type(int32_t st) { return st >= WFM_SAMPLE_CI32 && st <= WFM_SAMPLE_CI8; }

inline uint16_t bswap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t bswap(uint64_t v) { return __builtin_bswap64(v); }

template <class T>
struct unsigned_of;
template <> struct unsigned_of<float> { using type = uint32_t; };
template <> struct unsigned_of<double> { using type = uint64_t; };
template <> struct unsigned_of<int32_t> { using type = uint32_t; };
template <> struct unsigned_of<int16_t> { using type = uint16_t; };
template <> struct unsigned_of<int8_t> { using type = uint8_t; };

// One component in the writer's rule. NaN (from a NaN sample or an infinite
// gain times zero) becomes 0 instead of reaching an undefined conversion.
template <class T>
inline T convert(float v) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else {
        // Written without branches so that the loops over it vectorise:
        // above 1 gives exactly full scale (1.0 x full scale).
        constexpr double scale = static_cast<double>(std::numeric_limits<T>::max());
        float c = v > 1.0f ? 1.0f : v;
        c = c < -1.0f ? -1.0f : c;
        c = (c == c) ? c : 0.0f;
        return static_cast<T>(static_cast<int32_t>(static_cast<double>(c) * scale));
    }
}

// Gain, peak and clip count over n samples, calling emit(i, I, Q) for each
// (the CSV path). The peak keeps its value against NaN (the comparison is
// false).
template <bool Track, class Emit>
inline void scan(const ov_cf32* in, uint64_t n, float gain, float* peak, uint64_t* clipped,
                 Emit&& emit) {
    float pk = *peak;
    uint64_t clip = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const float I = in[i].re * gain;
        const float Q = in[i].im * gain;
        const float aI = std::fabs(I), aQ = std::fabs(Q);
        pk = aI > pk ? aI : pk;
        pk = aQ > pk ? aQ : pk;
        if constexpr (Track)
            clip += static_cast<uint64_t>(aI > 1.0f) + static_cast<uint64_t>(aQ > 1.0f);
        emit(i, I, Q);
    }
    *peak = pk;
    if constexpr (Track)
        *clipped += clip;
}

// ---- the conversion: gain, peak, clip count and the sample type in one pass ----------------

// Components per kernel call: the per-lane clip counts of the vector loops
// stay far below 2^32.
constexpr size_t kChunk = size_t{1} << 24;

template <class T, bool BigEndian>
inline void put(uint8_t* out, T c) {
    if constexpr (BigEndian && sizeof(T) > 1) {
        using U = typename unsigned_of<T>::type;
        U u;
        std::memcpy(&u, &c, sizeof u);
        u = bswap(u);
        std::memcpy(out, &u, sizeof u);
    } else {
        std::memcpy(out, &c, sizeof c);
    }
}

// Components [i, m) one at a time: the rule every vector loop reproduces.
template <class T, bool BigEndian>
inline void fused_scalar(const float* src, size_t i, size_t m, float gain, uint8_t* out, float& pk,
                         uint64_t& clip) {
    for (; i < m; ++i) {
        const float v = src[i] * gain;
        const float a = std::fabs(v);
        pk = a > pk ? a : pk;
        clip += static_cast<uint64_t>(a > 1.0f);
        put<T, BigEndian>(out + i * sizeof(T), convert<T>(v));
    }
}

// The vector loops take whole vectors and return how many components they
// did; the scalar loop finishes. Each step is the scalar rule's, lane by
// lane: maxps(a, acc) is `a > acc ? a : acc` (a NaN never enters, and max is
// exact, so lane order does not matter), minps(1, v) is `v > 1 ? 1 : v` and
// maxps(-1, c) is `c < -1 ? -1 : c` (both pass a NaN through to the ordered
// mask that zeroes it), and cvttpd2dq truncates the exact double product as
// the scalar cast does.
#if defined(__SSE2__)
namespace sse2 {

template <size_t S>
inline __m128i swap_bytes(__m128i x) {
    if constexpr (S == 2) {
        return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
    } else if constexpr (S == 4) {
        return swap_bytes<2>(_mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1));
    } else {
        return swap_bytes<4>(_mm_shuffle_epi32(x, 0xB1));
    }
}

template <class T, bool BigEndian>
inline __m128i order(__m128i x) {
    if constexpr (BigEndian && sizeof(T) > 1)
        return swap_bytes<sizeof(T)>(x);
    else
        return x;
}

template <class T, bool BigEndian>
size_t fused(const float* src, size_t m, float gain, uint8_t* out, float& pk, uint64_t& clip) {
    const __m128 g = _mm_set1_ps(gain);
    const __m128 absmask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 one = _mm_set1_ps(1.0f), minus_one = _mm_set1_ps(-1.0f);
    __m128 acc = _mm_set1_ps(pk);
    __m128i cnt = _mm_setzero_si128(); // per lane; a true compare is -1
    size_t i = 0;
    for (; i + 4 <= m; i += 4) {
        const __m128 v = _mm_mul_ps(_mm_loadu_ps(src + i), g);
        const __m128 a = _mm_and_ps(v, absmask);
        acc = _mm_max_ps(a, acc);
        cnt = _mm_sub_epi32(cnt, _mm_castps_si128(_mm_cmpgt_ps(a, one)));
        uint8_t* o = out + i * sizeof(T);
        if constexpr (std::is_same_v<T, float>) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), order<T, BigEndian>(_mm_castps_si128(v)));
        } else if constexpr (std::is_same_v<T, double>) {
            const __m128i lo = _mm_castpd_si128(_mm_cvtps_pd(v));
            const __m128i hi = _mm_castpd_si128(_mm_cvtps_pd(_mm_movehl_ps(v, v)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o), order<T, BigEndian>(lo));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), order<T, BigEndian>(hi));
        } else {
            constexpr double full = static_cast<double>(std::numeric_limits<T>::max());
            const __m128d s = _mm_set1_pd(full);
            __m128 c = _mm_max_ps(minus_one, _mm_min_ps(one, v));
            c = _mm_and_ps(c, _mm_cmpord_ps(c, c));
            const __m128i lo = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(c), s));
            const __m128i hi = _mm_cvttpd_epi32(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(c, c)), s));
            const __m128i q = _mm_unpacklo_epi64(lo, hi); // within T's range: the packs keep it
            if constexpr (sizeof(T) == 4) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), order<T, BigEndian>(q));
            } else if constexpr (sizeof(T) == 2) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o), order<T, BigEndian>(_mm_packs_epi32(q, q)));
            } else {
                const __m128i p = _mm_packs_epi16(_mm_packs_epi32(q, q), q);
                const int32_t b = _mm_cvtsi128_si32(p);
                std::memcpy(o, &b, 4);
            }
        }
    }
    float lanes[4];
    _mm_storeu_ps(lanes, acc);
    for (float l : lanes)
        pk = l > pk ? l : pk;
    uint32_t counts[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(counts), cnt);
    clip += uint64_t{counts[0]} + counts[1] + counts[2] + counts[3];
    return i;
}

// The peak at gain 1, copying the components unchanged to dst when it is
// not null: four accumulators, so that the loop is not held up by the
// latency of maxps.
inline size_t peak(const float* src, size_t m, float* dst, float& pk) {
    const __m128 absmask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    __m128 acc[4];
    for (auto& a : acc)
        a = _mm_set1_ps(pk);
    size_t i = 0;
    for (; i + 16 <= m; i += 16)
        for (int k = 0; k < 4; ++k) {
            const __m128 v = _mm_loadu_ps(src + i + 4 * k);
            if (dst)
                _mm_storeu_ps(dst + i + 4 * k, v);
            acc[k] = _mm_max_ps(_mm_and_ps(v, absmask), acc[k]);
        }
    float lanes[16];
    for (int k = 0; k < 4; ++k)
        _mm_storeu_ps(lanes + 4 * k, acc[k]);
    for (float l : lanes)
        pk = l > pk ? l : pk;
    return i;
}

} // namespace sse2

OV_TARGET_BEGIN("avx2")
namespace avx2 {

// Byte reversal of each S-byte element within 16 bytes.
template <size_t S>
inline __m128i swap_mask() {
    if constexpr (S == 2)
        return _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    else if constexpr (S == 4)
        return _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    else
        return _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
}

template <class T, bool BigEndian>
inline __m128i order(__m128i x) {
    if constexpr (BigEndian && sizeof(T) > 1)
        return _mm_shuffle_epi8(x, swap_mask<sizeof(T)>());
    else
        return x;
}

template <class T, bool BigEndian>
inline __m256i order(__m256i x) {
    if constexpr (BigEndian && sizeof(T) > 1) {
        const __m128i k = swap_mask<sizeof(T)>();
        return _mm256_shuffle_epi8(x, _mm256_set_m128i(k, k));
    } else {
        return x;
    }
}

template <class T, bool BigEndian>
size_t fused(const float* src, size_t m, float gain, uint8_t* out, float& pk, uint64_t& clip) {
    const __m256 g = _mm256_set1_ps(gain);
    const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    const __m256 one = _mm256_set1_ps(1.0f), minus_one = _mm256_set1_ps(-1.0f);
    __m256 acc = _mm256_set1_ps(pk);
    __m256i cnt = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 8 <= m; i += 8) {
        const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(src + i), g);
        const __m256 a = _mm256_and_ps(v, absmask);
        acc = _mm256_max_ps(a, acc);
        cnt = _mm256_sub_epi32(cnt, _mm256_castps_si256(_mm256_cmp_ps(a, one, _CMP_GT_OQ)));
        uint8_t* o = out + i * sizeof(T);
        if constexpr (std::is_same_v<T, float>) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), order<T, BigEndian>(_mm256_castps_si256(v)));
        } else if constexpr (std::is_same_v<T, double>) {
            const __m256i lo = _mm256_castpd_si256(_mm256_cvtps_pd(_mm256_castps256_ps128(v)));
            const __m256i hi = _mm256_castpd_si256(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), order<T, BigEndian>(lo));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), order<T, BigEndian>(hi));
        } else {
            constexpr double full = static_cast<double>(std::numeric_limits<T>::max());
            const __m256d s = _mm256_set1_pd(full);
            __m256 c = _mm256_max_ps(minus_one, _mm256_min_ps(one, v));
            c = _mm256_and_ps(c, _mm256_cmp_ps(c, c, _CMP_ORD_Q));
            const __m128i lo = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(c)), s));
            const __m128i hi = _mm256_cvttpd_epi32(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(c, 1)), s));
            if constexpr (sizeof(T) == 4) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), order<T, BigEndian>(lo));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), order<T, BigEndian>(hi));
            } else if constexpr (sizeof(T) == 2) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o), order<T, BigEndian>(_mm_packs_epi32(lo, hi)));
            } else {
                const __m128i p = _mm_packs_epi32(lo, hi);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packs_epi16(p, p));
            }
        }
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    for (float l : lanes)
        pk = l > pk ? l : pk;
    alignas(32) uint32_t counts[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), cnt);
    for (uint32_t k : counts)
        clip += k;
    return i;
}

inline size_t peak(const float* src, size_t m, float* dst, float& pk) {
    const __m256 absmask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 acc[4];
    for (auto& a : acc)
        a = _mm256_set1_ps(pk);
    size_t i = 0;
    for (; i + 32 <= m; i += 32)
        for (int k = 0; k < 4; ++k) {
            const __m256 v = _mm256_loadu_ps(src + i + 8 * k);
            if (dst)
                _mm256_storeu_ps(dst + i + 8 * k, v);
            acc[k] = _mm256_max_ps(_mm256_and_ps(v, absmask), acc[k]);
        }
    alignas(32) float lanes[32];
    for (int k = 0; k < 4; ++k)
        _mm256_store_ps(lanes + 8 * k, acc[k]);
    for (float l : lanes)
        pk = l > pk ? l : pk;
    return i;
}

} // namespace avx2
OV_TARGET_END
#endif // __SSE2__

// 2 for the AVX2 loops, 1 for the 16-byte ones, 0 for the scalar loop alone.
int detect_level() {
#if defined(__SSE2__)
    return 1 + ov::cpu_level_avx2();
#else
    return 0;
#endif
}
using Level = ov::KernelLevel<detect_level, struct WriterKernels>;

int kernel_level() { return Level::current(); }

template <class T, bool BigEndian>
void convert_run(const float* src, uint64_t total, float gain, uint8_t* out, float& pk, uint64_t& clip) {
    const int level = kernel_level();
    for (uint64_t at = 0; at < total; at += kChunk) {
        const size_t m = static_cast<size_t>(total - at < kChunk ? total - at : kChunk);
        uint8_t* o = out + at * sizeof(T);
        size_t done = 0;
#if defined(__SSE2__)
        if (level >= 2)
            done = avx2::fused<T, BigEndian>(src + at, m, gain, o, pk, clip);
        else if (level == 1)
            done = sse2::fused<T, BigEndian>(src + at, m, gain, o, pk, clip);
#else
        (void)level;
#endif
        fused_scalar<T, BigEndian>(src + at, done, m, gain, o, pk, clip);
    }
}

template <class T>
void convert_any(const ov_cf32* in, uint64_t n, float gain, bool be, uint8_t* out, float* peak,
                 uint64_t* clipped) {
    const float* src = &in[0].re; // ov_cf32 is two packed floats
    float pk = *peak;
    uint64_t clip = 0;
    if (be)
        convert_run<T, true>(src, 2 * n, gain, out, pk, clip);
    else
        convert_run<T, false>(src, 2 * n, gain, out, pk, clip);
    *peak = pk;
    // Float types never clip: nothing is counted for them.
    if (clipped && !std::is_floating_point_v<T>)
        *clipped += clip;
}

using convert_fn = void (*)(const ov_cf32*, uint64_t, float, bool, uint8_t*, float*, uint64_t*);
constexpr convert_fn kConvert[WFM_SAMPLE_TYPES] = {convert_any<float>, convert_any<double>,
                                                   convert_any<int32_t>, convert_any<int16_t>,
                                                   convert_any<int8_t>};

bool grow(wfm_writer* w, uint64_t bytes) {
    if (bytes <= w->conv_cap)
        return true;
    if (bytes > SIZE_MAX)
        return false;
    auto* p = static_cast<uint8_t*>(std::realloc(w->conv, static_cast<size_t>(bytes)));
    if (!p)
        return false;
    w->conv = p;
    w->conv_cap = bytes;
    return true;
}

// CSV text of one component, exactly as printf would print it ("%0.9f" for
// cf32, "%0.17g" for cf64, "%ld" for integers): std::to_chars is specified to
// give printf's text for these formats and is several times faster.
// "%0.9f" of a float below 2^32 in magnitude, exactly: the value is
// m x 2^e, so v x 10^9 = m x 10^9 x 2^e is rounded to an integer (ties to
// even, as printf rounds) with 128-bit arithmetic and printed as integer and
// nine-digit fraction. Larger values, infinities and NaN take to_chars.
inline char* fixed9(char* p, char* end, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const uint32_t ex = (bits >> 23) & 0xFFu;
    if (ex >= 127 + 32)
        return std::to_chars(p, end, static_cast<double>(f), std::chars_format::fixed, 9).ptr;
    const uint64_t m = ex ? ((bits & 0x7FFFFFu) | 0x800000u) : (bits & 0x7FFFFFu);
    const int e = ex ? static_cast<int>(ex) - 150 : -149;
    const unsigned __int128 n = static_cast<unsigned __int128>(m) * 1000000000u; // < 2^54
    uint64_t q;
    if (e >= 0) {
        q = static_cast<uint64_t>(n << e); // e < 9: below 2^63
    } else if (-e > 64) {
        q = 0; // below 2^-10 of a unit: rounds to 0
    } else {
        const int sh = -e;
        const unsigned __int128 whole = n >> sh;
        const unsigned __int128 rest = n - (whole << sh);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (sh - 1);
        q = static_cast<uint64_t>(whole) + ((rest > half || (rest == half && (whole & 1))) ? 1 : 0);
    }
    if (bits >> 31)
        *p++ = '-';
    p = std::to_chars(p, end, q / 1000000000u).ptr;
    *p++ = '.';
    uint64_t frac = q % 1000000000u;
    for (int i = 8; i >= 0; --i) {
        p[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    return p + 9;
}

template <class T>
inline char* csv_value(char* p, char* end, T v) {
    if constexpr (std::is_same_v<T, float>)
        return fixed9(p, end, v);
    else if constexpr (std::is_same_v<T, double>)
        return std::to_chars(p, end, v, std::chars_format::general, 17).ptr;
    else
        return std::to_chars(p, end, static_cast<long>(v)).ptr;
}

// Longest line: two fixed-point floats of up to 39 integer digits, sign,
// point and 9 decimals, a comma and a line feed.
constexpr uint64_t kCsvLineMax = 2 * 52 + 2;
constexpr uint64_t kCsvChunk = 1024;

template <class T>
uint64_t csv_write(wfm_writer* w, const ov_cf32* in, uint64_t n) {
    uint64_t lines = 0;
    char* buf = reinterpret_cast<char*>(w->conv);
    char* end = buf + w->conv_cap;
    uint64_t* clipped = (w->track_clipping && !std::is_floating_point_v<T>) ? &w->clipped : nullptr;
    // Line ends of the current chunk, to count the lines a short write kept.
    uint32_t ends[kCsvChunk];
    for (uint64_t at = 0; at < n; at += kCsvChunk) {
        const uint64_t m = n - at < kCsvChunk ? n - at : kCsvChunk;
        char* p = buf;
        auto emit = [&](uint64_t i, float I, float Q) {
            p = csv_value<T>(p, end, convert<T>(I));
            *p++ = ',';
            p = csv_value<T>(p, end, convert<T>(Q));
            *p++ = '\n';
            ends[i] = static_cast<uint32_t>(p - buf);
        };
        if (clipped)
            scan<true>(in + at, m, w->gain, &w->peak, clipped, emit);
        else
            scan<false>(in + at, m, w->gain, &w->peak, nullptr, emit);
        const size_t bytes = static_cast<size_t>(p - buf);
        const size_t put = std::fwrite(buf, 1, bytes, w->file);
        if (put != bytes) {
            uint64_t kept = 0;
            while (kept < m && ends[kept] <= put)
                ++kept;
            lines += kept;
            w->samples_written += kept;
            return lines;
        }
        lines += m;
        w->samples_written += m;
    }
    return lines;
}

using csv_fn = uint64_t (*)(wfm_writer*, const ov_cf32*, uint64_t);
constexpr csv_fn kCsv[WFM_SAMPLE_TYPES] = {csv_write<float>, csv_write<double>, csv_write<int32_t>,
                                           csv_write<int16_t>, csv_write<int8_t>};

void release(wfm_writer* w) {
    std::free(w->sidecar_path);
    std::free(w->ext_kw);
    std::free(w->conv);
    std::free(w);
}

// Names that go to the main header's keyword text when they fit there.
bool is_main_keyword(const char* name) {
    static const char* const names[] = {"CREATOR", "IO", "PACKET", "PKT_BYTE_COUNT", "TC_PREC", "VER"};
    for (const char* n : names)
        if (std::strcmp(name, n) == 0)
            return true;
    return false;
}

// Appends one encoded record to the extended keyword buffer, which starts at
// 256 bytes and doubles until the record fits. -1 leaves the writer as it was.
int add_ext_keyword(wfm_writer* w, const char* name, char type, const void* values, uint64_t count) {
    const uint64_t es = wfm_kw_elem_size(type);
    const size_t name_len = strnlen(name, 256);
    uint64_t data = 0;
    if (es == 0 || name_len == 0 || name_len > 255 || !ov::checked_mul(count, es, &data))
        return -1;
    const uint64_t len = wfm_kw_entry_size(name_len, data);
    uint64_t need;
    if (len == 0 || !ov::checked_add(w->ext_len, len, &need) || need > WFM_KW_MAX_RECORD)
        return -1;
    if (need > w->ext_cap) {
        uint64_t cap = w->ext_cap ? w->ext_cap : 256;
        while (cap < need)
            cap *= 2;
        auto* grown = static_cast<uint8_t*>(std::realloc(w->ext_kw, static_cast<size_t>(cap)));
        if (!grown)
            return -1;
        w->ext_kw = grown;
        w->ext_cap = cap;
    }
    if (wfm_kw_encode(w->ext_kw + w->ext_len, w->ext_cap - w->ext_len, name, type, values, count,
                      w->big_endian) != len)
        return -1;
    w->ext_len = need;
    return 0;
}

// Writes the header control block at open. The header is completed at close
// only when it sits at byte 0 of a file that can be positioned and is not
// opened for appending: patching absolute offsets anywhere else would
// overwrite what the file held before, or land at its end.
int blue_open(wfm_writer* w) {
    const off_t at = ftello(w->file);
    const int fl = fcntl(fileno(w->file), F_GETFL);
    w->blue_patchable = at == 0 && fl != -1 && !(fl & O_APPEND);
    if (wfm_blue_write_hcb(w->file, w->sample_type, w->big_endian, w->count_hint, 0, w->fs, w->fc,
                           WFM_BLUE_HCB_BYTES, w->time) != 0)
        return -1;
    if (w->fc != 0.0 || std::isnan(w->fc)) {
        const int n = std::snprintf(w->main_kw, sizeof w->main_kw, "FREQ=%.17g", w->fc);
        w->main_len = static_cast<uint32_t>(n) + 1;
        if (add_ext_keyword(w, "FREQ", 'D', &w->fc, 1) != 0)
            return -1;
    }
    return 0;
}

} // namespace

int wfm_convert_test_level(int level) { return Level::force(level); }

extern "C" {

void wfm_convert_samples(const ov_cf32* in, uint64_t n, float gain, int32_t sample_type,
                         int32_t big_endian, void* out, float* peak, uint64_t* clipped) {
    if (!in || !out || !peak || n == 0 || sample_type < 0 || sample_type >= WFM_SAMPLE_TYPES)
        return;
    kConvert[sample_type](in, n, gain, big_endian != 0, static_cast<uint8_t*>(out), peak, clipped);
}

void wfm_peak_samples(const ov_cf32* in, uint64_t n, void* out, float* peak) {
    if (!in || !peak || n == 0)
        return;
    const float* src = &in[0].re;
    float* dst = static_cast<float*>(out);
    const uint64_t total = 2 * n;
    float pk = *peak;
    uint64_t i = 0;
#if defined(__SSE2__)
    const int level = kernel_level();
    if (level >= 2)
        i = avx2::peak(src, total, dst, pk);
    else if (level == 1)
        i = sse2::peak(src, total, dst, pk);
#endif
    if (dst)
        std::memcpy(dst + i, src + i, (total - i) * sizeof(float));
    for (; i < total; ++i) {
        const float a = std::fabs(src[i]);
        pk = a > pk ? a : pk;
    }
    *peak = pk;
}

wfm_writer* wfm_writer_open(FILE* file, int32_t file_type, int32_t sample_type, int32_t big_endian,
                            uint64_t count_hint, double fs, double fc, double time) {
    if (!file || file_type < 0 || file_type > WFM_FILE_SIGMF || sample_type < 0 ||
        sample_type >= WFM_SAMPLE_TYPES)
        return nullptr;
    auto* w = static_cast<wfm_writer*>(std::calloc(1, sizeof(wfm_writer)));
    if (!w)
        return nullptr;
    w->file = file;
    w->file_type = file_type;
    w->sample_type = sample_type;
    w->big_endian = big_endian != 0;
    w->gain = 1.0f;
    w->count_hint = count_hint;
    w->fs = fs;
    w->fc = fc;
    w->time = time;
    if (file_type == WFM_FILE_BLUE && blue_open(w) != 0) {
        release(w);
        return nullptr;
    }
    return w;
}

wfm_writer* wfm_writer_create(const char* path, int32_t file_type, int32_t sample_type,
                              int32_t big_endian, uint64_t count_hint, int32_t sidecar, double fs,
                              double fc, double headroom_db, double time) {
    if (!path)
        return nullptr;
    const size_t len = std::strlen(path);
    const bool sigmf = file_type == WFM_FILE_SIGMF;
    if (sigmf && !(len > 10 && std::strcmp(path + len - 11, ".sigmf-data") == 0))
        return nullptr;
    char* sidecar_path = nullptr;
    if (sigmf || ((file_type == WFM_FILE_RAW || file_type == WFM_FILE_CSV) && (sidecar & 0xFF))) {
        sidecar_path = static_cast<char*>(std::malloc(len + 1));
        if (!sidecar_path)
            return nullptr;
        std::memcpy(sidecar_path, path, len + 1);
    }
    FILE* f = std::fopen(path, "wb");
    if (!f) {
        std::free(sidecar_path);
        return nullptr;
    }
    wfm_writer* w = wfm_writer_open(f, file_type, sample_type, big_endian, count_hint, fs, fc, time);
    if (!w) {
        std::fclose(f);
        std::free(sidecar_path);
        return nullptr;
    }
    w->owns_file = 1;
    w->sidecar_path = sidecar_path;
    if (headroom_db != 0.0)
        wfm_writer_set_gain(w, std::pow(10.0, -headroom_db / 20.0));
    return w;
}

uint64_t wfm_writer_write(wfm_writer* w, const ov_cf32* samples, uint64_t n) {
    if (!w || n == 0 || !samples)
        return 0;
    if (w->file_type == WFM_FILE_CSV) {
        if (!grow(w, kCsvChunk * kCsvLineMax))
            return 0;
        return kCsv[w->sample_type](w, samples, n);
    }
    const uint64_t elem2 = 2 * WFM_SAMPLE_ELEM[w->sample_type];
    uint64_t bytes;
    if (!ov::checked_mul(n, elem2, &bytes) || !grow(w, bytes))
        return 0;
    kConvert[w->sample_type](samples, n, w->gain, w->big_endian != 0, w->conv, &w->peak,
                             w->track_clipping ? &w->clipped : nullptr);
    const size_t put = std::fwrite(w->conv, 1, static_cast<size_t>(bytes), w->file);
    const uint64_t whole = put / elem2; // a partial sample does not count
    w->samples_written += whole;
    return whole;
}

int wfm_writer_close(wfm_writer* w) {
    if (!w)
        return 0;
    int rc = 0;
    if (w->file_type == WFM_FILE_BLUE && w->blue_patchable) {
        const double data_bytes =
            static_cast<double>(w->samples_written) * WFM_SAMPLE_BPS[w->sample_type];
        if (wfm_blue_complete(w->file, w->big_endian, data_bytes, w->main_kw, w->main_len,
                              w->ext_kw, w->ext_len) != 0)
            rc = -1;
    }
    if (std::ferror(w->file))
        rc = -1;
    if (w->owns_file) {
        if (std::fclose(w->file) != 0)
            rc = -1;
    } else if (std::fflush(w->file) != 0) {
        rc = -1;
    }
    if (rc == 0 && w->sidecar_path && write_sigmf_sidecar(w) != 0)
        rc = -1;
    release(w);
    return rc;
}

int wfm_writer_add_keyword(wfm_writer* w, const char* name, char type, const void* values,
                           uint64_t count) {
    if (!w || w->file_type != WFM_FILE_BLUE || !name || !values || count == 0)
        return -1;
    const size_t name_len = strnlen(name, 256);
    if (type == 'A' && is_main_keyword(name)) {
        uint64_t need;
        if (ov::checked_add(count, uint64_t{name_len} + w->main_len + 2, &need) &&
            need <= WFM_BLUE_KEYWORD_BYTES) {
            char* p = w->main_kw + w->main_len;
            std::memcpy(p, name, name_len);
            p[name_len] = '=';
            std::memcpy(p + name_len + 1, values, static_cast<size_t>(count));
            p[name_len + 1 + count] = '\0';
            w->main_len = static_cast<uint32_t>(need);
            return 0;
        }
    }
    return add_ext_keyword(w, name, type, values, count);
}

int write_sigmf_sidecar(const wfm_writer* w) {
    if (!w || !w->sidecar_path)
        return -1;
    char meta[1024];
    if (wfm_sigmf_meta_path(w->sidecar_path, meta, sizeof meta) != 0)
        return -1;
    return wfm_sigmf_write_meta(meta, w->sample_type, w->big_endian, nullptr, 0, w->fs, w->fc,
                                w->time);
}

int wfm_writer_destroy(wfm_writer* w) { return wfm_writer_close(w); }

void wfm_writer_set_gain(wfm_writer* w, double gain) {
    if (w)
        w->gain = static_cast<float>(gain);
}

void wfm_writer_track_clipping(wfm_writer* w, int32_t on) {
    if (w)
        w->track_clipping = on != 0;
}

double wfm_writer_peak(const wfm_writer* w) { return w ? static_cast<double>(w->peak) : 0.0; }

double wfm_writer_get_peak_dbfs(const wfm_writer* w) {
    const double p = wfm_writer_peak(w);
    return p > 0.0 ? 20.0 * std::log10(p) : -INFINITY;
}

int32_t wfm_writer_get_clipped(const wfm_writer* w) {
    return (w && is_int_type(w->sample_type) && w->peak > 1.0f) ? 1 : 0;
}

double wfm_writer_clip_fraction(const wfm_writer* w) {
    if (!w || w->samples_written == 0)
        return 0.0;
    return static_cast<double>(w->clipped) / (2.0 * static_cast<double>(w->samples_written));
}

double wfm_writer_get_clip_fraction(const wfm_writer* w) { return wfm_writer_clip_fraction(w); }

uint64_t wfm_writer_samples_written(const wfm_writer* w) { return w ? w->samples_written : 0; }

} // extern "C"
