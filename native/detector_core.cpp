// Streaming correlation detectors: a mirrored ring of samples feeding a
// correlator frame by frame, and the peak, noise and threshold rules applied
// to every dump. One template serves both shapes.
#include "detector/detector_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {

constexpr uint16_t kVersion = 1;
constexpr uint64_t kMinRing = 512;
constexpr uint64_t kMaxRing = uint64_t{1} << 28;

// What differs between the 1-D and the 2-D detector.
template <class D>
struct Shape;

template <>
struct Shape<detector_t> {
    using corr_t = corr_state_t;
    using rec_t = det_result_t;
    static constexpr char tag[4] = {'D', 'E', 'T', '1'};
    static constexpr uint64_t trailer = 24; // i64 lag, 3 x f32, i32 valid
    static uint64_t run(corr_t* c, const ov_cf32* x, uint64_t n, ov_cf32* out) {
        return corr_execute(c, x, n, out, n);
    }
    static void reset(corr_t* c) { corr_reset(c); }
    static void destroy(corr_t* c) { corr_destroy(c); }
    static uint64_t state_bytes(const corr_t* c) { return corr_state_bytes(c); }
    static void get_state(const corr_t* c, void* out) { corr_get_state(c, out); }
    static int set_state(corr_t* c, const void* b) { return corr_set_state(c, b); }
    static void set_peak(detector_t* d, uint64_t idx) { d->last_lag = static_cast<int64_t>(idx); }
    static rec_t record(const detector_t* d) {
        return rec_t{static_cast<uint64_t>(d->last_lag), d->last_peak, d->last_noise, d->last_stat};
    }
    static void put_where(ov::StateWriter& w, const detector_t* d) { w.put<int64_t>(d->last_lag); }
    static void get_where(ov::StateReader& r, detector_t* d) { d->last_lag = r.get<int64_t>(); }
};

template <>
struct Shape<detector2d_t> {
    using corr_t = corr2d_state_t;
    using rec_t = det_result2d_t;
    static constexpr char tag[4] = {'D', 'E', 'T', '2'};
    static constexpr uint64_t trailer = 32; // u64 row, u64 col, 3 x f32, i32 valid
    static uint64_t run(corr_t* c, const ov_cf32* x, uint64_t n, ov_cf32* out) {
        return corr2d_execute(c, x, n, out, n);
    }
    static void reset(corr_t* c) { corr2d_reset(c); }
    static void destroy(corr_t* c) { corr2d_destroy(c); }
    static uint64_t state_bytes(const corr_t* c) { return corr2d_state_bytes(c); }
    static void get_state(const corr_t* c, void* out) { corr2d_get_state(c, out); }
    static int set_state(corr_t* c, const void* b) { return corr2d_set_state(c, b); }
    static void set_peak(detector2d_t* d, uint64_t idx) {
        d->last_row = idx / d->nx;
        d->last_col = idx % d->nx;
    }
    static rec_t record(const detector2d_t* d) {
        return rec_t{d->last_row, d->last_col, d->last_peak, d->last_noise, d->last_stat};
    }
    static void put_where(ov::StateWriter& w, const detector2d_t* d) {
        w.put<uint64_t>(d->last_row);
        w.put<uint64_t>(d->last_col);
    }
    static void get_where(ov::StateReader& r, detector2d_t* d) {
        d->last_row = r.get<uint64_t>();
        d->last_col = r.get<uint64_t>();
    }
};

// Zeroed by the allocator, so a large array is not touched page by page up
// front.
template <class T>
T* alloc_zeroed(uint64_t count) {
    uint64_t bytes;
    if (count == 0 || !ov::checked_mul<uint64_t>(count, sizeof(T), &bytes) || bytes > SIZE_MAX)
        return nullptr;
    return static_cast<T*>(std::calloc(count, sizeof(T)));
}

// The ring: the smallest power of two >= max(n, 512) samples, and on any
// failure of its construction the whole construction again at twice the
// size, up to 2^28 samples.
buffer_t* make_ring(uint64_t n) {
    const uint64_t want = std::max(n, kMinRing);
    if (want > kMaxRing)
        return nullptr;
    uint64_t g = 2;
    while (g < want)
        g <<= 1;
    for (; g <= kMaxRing; g <<= 1)
        if (buffer_t* ring = buffer_create(g, sizeof(ov_cf32)))
            return ring;
    return nullptr;
}

template <class D>
void release(D* d) {
    if (!d)
        return;
    Shape<D>::destroy(d->corr);
    buffer_destroy(d->ring);
    std::free(d->last_corr);
    std::free(d->mags);
    std::free(d->noise_scratch);
    delete d;
}

// Everything after the correlator, once the shape fields are set: noise
// window, ring, arrays. False leaves the caller to release.
template <class D>
bool finish_create(D* d, uint64_t noise_lo, uint64_t noise_hi, det_noise_mode_t mode, float threshold) {
    const uint64_t lo = std::min(noise_lo, d->n - 1), hi = std::min(noise_hi, d->n - 1);
    d->noise_lo = std::min(lo, hi);
    d->noise_hi = std::max(lo, hi);
    d->noise_mode = mode;
    d->threshold = threshold;
    d->last_corr = alloc_zeroed<ov_cf32>(d->n);
    d->mags = alloc_zeroed<float>(d->n);
    d->noise_scratch = alloc_zeroed<float>(d->noise_hi - d->noise_lo + 1);
    if (!d->last_corr || !d->mags || !d->noise_scratch)
        return false;
    d->ring = make_ring(d->n);
    if (!d->ring)
        return false;
    d->ring_cap = d->ring->capacity;
    return true;
}

template <class D>
float noise_of(D* d) {
    const float* v = d->mags + d->noise_lo;
    const uint64_t k = d->noise_hi - d->noise_lo + 1;
    switch (d->noise_mode) {
    case DET_NOISE_MEAN: {
        float s = 0.0f;
        for (uint64_t j = 0; j < k; ++j)
            s += v[j];
        return s / static_cast<float>(k);
    }
    case DET_NOISE_MEDIAN:
        // The element a full ascending sort would put at k/2: the upper
        // middle for even k.
        std::memcpy(d->noise_scratch, v, k * sizeof(float));
        return ov::det_select(d->noise_scratch, k, k / 2);
    case DET_NOISE_MIN:
    case DET_NOISE_MAX: {
        const bool want_min = d->noise_mode == DET_NOISE_MIN;
        float r = std::numeric_limits<float>::quiet_NaN();
        for (uint64_t j = 0; j < k; ++j)
            if (!std::isnan(v[j]) && (std::isnan(r) || (want_min ? v[j] < r : v[j] > r)))
                r = v[j];
        return r;
    }
    default:
        return 0.0f;
    }
}

// A dump: magnitudes, the first largest magnitude (never a NaN), the noise
// rule, the statistic. True when it is to be reported.
template <class D>
bool evaluate(D* d) {
    d->valid = 1;
    const ov_cf32* c = d->last_corr;
    float* m = d->mags;
    for (uint64_t j = 0; j < d->n; ++j)
        m[j] = std::sqrt(c[j].re * c[j].re + c[j].im * c[j].im);
    const uint64_t at = ov::det_peak_index(m, d->n);
    // With every magnitude NaN there is no peak: index 0 and its NaN.
    const uint64_t idx = at < d->n ? at : 0;
    const float peak = m[idx];
    Shape<D>::set_peak(d, idx);
    d->last_peak = peak;
    const bool known = d->noise_mode <= DET_NOISE_MAX;
    const float noise = known ? noise_of(d) : 0.0f;
    d->last_noise = noise;
    d->last_stat = noise > 0.0f ? peak / noise : 0.0f;
    return d->last_stat > d->threshold || d->threshold == 0.0f;
}

void empty_ring(buffer_t* ring) {
    __atomic_store_n(&ring->tail, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&ring->head, 0, __ATOMIC_RELEASE);
}

template <class D>
void reset(D* d) {
    if (!d)
        return;
    empty_ring(d->ring);
    Shape<D>::reset(d->corr);
    d->valid = 0;
}

template <class D, class R>
uint64_t push(D* d, const ov_cf32* x, uint64_t len, R* results, uint64_t max_results, uint64_t* consumed) {
    uint64_t s = 0, i = 0;
    if (d && results && (x || len == 0)) {
        buffer_t* ring = d->ring;
        const uint64_t n = d->n;
        while (i < max_results) {
            // Never more than fits, so the ring drops nothing.
            const uint64_t w = std::min(len - s, buffer_space(ring));
            if (w) {
                buffer_write(ring, x + s, w);
                s += w;
            }
            // Frames straight out of the mirrored window, even across the wrap.
            while (i < max_results && buffer_avail(ring) >= n) {
                const auto* frame = static_cast<const ov_cf32*>(buffer_peek(ring));
                const uint64_t got = Shape<D>::run(d->corr, frame, n, d->last_corr);
                buffer_consume(ring, n);
                if (got && evaluate(d))
                    results[i++] = Shape<D>::record(d);
            }
            // A round that buffered nothing has drained what it could: frames
            // left behind by a full result area of an earlier push are run
            // too, even by a push of nothing.
            if (w == 0)
                break;
        }
    }
    if (consumed)
        *consumed = s;
    return i;
}

template <class D>
uint64_t state_bytes(const D* d) {
    if (!d)
        return 0;
    return ov::kStateHeaderBytes + Shape<D>::state_bytes(d->corr) + 8 + 8 * d->ring_cap + Shape<D>::trailer;
}

template <class D>
void get_state(const D* d, void* out) {
    if (!d || !out)
        return;
    ov::StateWriter w(out, state_bytes(d), Shape<D>::tag, kVersion);
    w.put_child<typename Shape<D>::corr_t>(d->corr, Shape<D>::get_state, Shape<D>::state_bytes);
    const uint64_t b = buffer_avail(d->ring);
    w.put<uint64_t>(b);
    w.put_bytes(buffer_peek(d->ring), b * sizeof(ov_cf32));
    static const uint8_t zeros[4096] = {};
    for (uint64_t left = (d->ring_cap - b) * sizeof(ov_cf32); left;) {
        const uint64_t k = std::min<uint64_t>(left, sizeof zeros);
        w.put_bytes(zeros, k);
        left -= k;
    }
    Shape<D>::put_where(w, d);
    w.put<float>(d->last_peak);
    w.put<float>(d->last_noise);
    w.put<float>(d->last_stat);
    w.put<int32_t>(d->valid);
}

// Every part is checked before any is taken over: the outer header, the
// buffered count against the ring, and the nested correlator blob (whose
// set_state itself changes nothing unless it accepts).
template <class D>
int set_state(D* d, const void* blob) {
    const uint64_t total = state_bytes(d);
    if (!d || !ov::state_header_ok(blob, total, Shape<D>::tag, kVersion))
        return OV_ERR_INVALID;
    const auto* p = static_cast<const uint8_t*>(blob);
    const uint64_t l = Shape<D>::state_bytes(d->corr);
    const uint8_t* nested = p + ov::kStateHeaderBytes;
    uint64_t b;
    std::memcpy(&b, nested + l, sizeof b);
    if (b > d->ring_cap)
        return OV_ERR_INVALID;
    if (Shape<D>::set_state(d->corr, nested) != 0)
        return OV_ERR_INVALID;
    empty_ring(d->ring);
    buffer_write(d->ring, nested + l + 8, b);
    // The trailer, read with a cursor positioned past the ring image.
    const uint64_t trailer_at = ov::kStateHeaderBytes + l + 8 + 8 * d->ring_cap;
    ov::StateReader r(p + trailer_at - ov::kStateHeaderBytes, ov::kStateHeaderBytes + Shape<D>::trailer);
    Shape<D>::get_where(r, d);
    d->last_peak = r.get<float>();
    d->last_noise = r.get<float>();
    d->last_stat = r.get<float>();
    d->valid = r.get<int32_t>();
    // The blob holds no correlation: show zeros, not another state's values.
    std::memset(static_cast<void*>(d->last_corr), 0, d->n * sizeof(ov_cf32));
    std::memset(d->mags, 0, d->n * sizeof(float));
    return OV_OK;
}

} // namespace

namespace ov {

uint64_t det_peak_index(const float* mags, uint64_t n) {
    // The largest value first (a NaN never compares greater, so it is never
    // taken), in a loop the compiler can vectorise; then its first index.
    // Eight running maxima break the dependency chain; the maximum does not
    // depend on the order, so the result is the same.
    constexpr int kLanes = 8;
    float lane[kLanes];
    for (float& l : lane)
        l = -std::numeric_limits<float>::infinity();
    uint64_t j = 0;
    for (; j + kLanes <= n; j += kLanes)
        for (int l = 0; l < kLanes; ++l)
            lane[l] = mags[j + l] > lane[l] ? mags[j + l] : lane[l];
    float best = -std::numeric_limits<float>::infinity();
    for (; j < n; ++j)
        best = mags[j] > best ? mags[j] : best;
    for (float l : lane)
        best = l > best ? l : best;
    for (j = 0; j < n; ++j)
        if (mags[j] == best)
            return j;
    return n;
}

float det_select(float* v, uint64_t k, uint64_t r) {
    // NaN sorts after every number: set the NaNs aside.
    const uint64_t m0 = static_cast<uint64_t>(std::partition(v, v + k, [](float x) { return !std::isnan(x); }) - v);
    if (r >= m0)
        return std::numeric_limits<float>::quiet_NaN();
    // Radix selection on order-preserving integer keys (sign bit flipped for
    // positive values, every bit for negative ones), most significant digit
    // first: each pass keeps only the values sharing the digit of rank r. The
    // keys are kept in v's own storage, copied bit for bit.
    auto key_at = [v](uint64_t j) {
        uint32_t b;
        std::memcpy(&b, v + j, sizeof b);
        return b;
    };
    auto put_key = [v](uint64_t j, uint32_t b) { std::memcpy(v + j, &b, sizeof b); };
    for (uint64_t j = 0; j < m0; ++j) {
        const uint32_t b = key_at(j);
        put_key(j, b ^ ((b & 0x80000000u) ? 0xffffffffu : 0x80000000u));
    }
    uint64_t m = m0;
    static constexpr int kShift[3] = {21, 10, 0};
    static constexpr uint32_t kMask[3] = {0x7ff, 0x7ff, 0x3ff};
    uint32_t hist[2048];
    for (int pass = 0; pass < 3 && m > 1; ++pass) {
        const int sh = kShift[pass];
        const uint32_t mask = kMask[pass];
        std::memset(hist, 0, (mask + 1) * sizeof(uint32_t));
        for (uint64_t j = 0; j < m; ++j)
            ++hist[(key_at(j) >> sh) & mask];
        uint32_t digit = 0;
        uint64_t below = 0;
        while (below + hist[digit] <= r)
            below += hist[digit++];
        r -= below;
        uint64_t kept = 0;
        for (uint64_t j = 0; j < m; ++j) {
            const uint32_t b = key_at(j);
            if (((b >> sh) & mask) == digit)
                put_key(kept++, b);
        }
        m = kept;
    }
    // Every key left is the same value.
    const uint32_t key = key_at(0);
    const uint32_t bits = key ^ ((key & 0x80000000u) ? 0x80000000u : 0xffffffffu);
    float out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

} // namespace ov

extern "C" {

// ---- 1-D ----------------------------------------------------------------------

detector_t* detector_create(const ov_cf32* ref, uint64_t n, uint64_t dwell, uint64_t noise_lo, uint64_t noise_hi,
                            det_noise_mode_t noise_mode, float threshold, int nthreads) {
    // A frame must fit the largest ring: refused before anything is built.
    if (!ref || n == 0)
        return ov::refuse("ref must hold at least one sample");
    if (n > kMaxRing)
        return ov::refuse("ref must hold at most 2**28 samples");
    auto* d = new (std::nothrow) detector_t{};
    if (!d)
        return nullptr;
    d->n = n;
    d->corr = corr_create(ref, n, dwell, nthreads, 0);
    if (!d->corr || !finish_create(d, noise_lo, noise_hi, noise_mode, threshold)) {
        release(d);
        return nullptr;
    }
    return d;
}

void detector_destroy(detector_t* det) { release(det); }
void detector_reset(detector_t* det) { reset(det); }

void detector_set_ref(detector_t* det, const ov_cf32* ref) {
    if (!det || !ref)
        return;
    reset(det);
    corr_set_ref(det->corr, ref);
}

void detector_set_threshold(detector_t* det, float threshold) {
    if (det)
        det->threshold = threshold;
}

uint64_t detector_state_bytes(const detector_t* det) { return state_bytes(det); }
void detector_get_state(const detector_t* det, void* out) { get_state(det, out); }
int detector_set_state(detector_t* det, const void* blob) { return set_state(det, blob); }

uint64_t detector_push(detector_t* det, const ov_cf32* x, uint64_t len, det_result_t* results,
                       uint64_t max_results) {
    return push(det, x, len, results, max_results, nullptr);
}

uint64_t detector_push_ex(detector_t* det, const ov_cf32* x, uint64_t len, det_result_t* results,
                          uint64_t max_results, uint64_t* consumed) {
    return push(det, x, len, results, max_results, consumed);
}

// ---- 2-D ----------------------------------------------------------------------

detector2d_t* detector2d_create(const ov_cf32* ref, uint64_t ny, uint64_t nx, uint64_t dwell, uint64_t noise_lo,
                                uint64_t noise_hi, det_noise_mode_t noise_mode, float threshold, int nthreads) {
    uint64_t n;
    if (!ref || ny == 0 || nx == 0)
        return ov::refuse("ref must hold at least one row and one column");
    if (!ov::checked_mul(ny, nx, &n) || n > kMaxRing)
        return ov::refuse("ref must hold at most 2**28 samples");
    auto* d = new (std::nothrow) detector2d_t{};
    if (!d)
        return nullptr;
    d->ny = ny;
    d->nx = nx;
    d->n = n;
    d->corr = corr2d_create(ref, ny, nx, dwell, nthreads, 0, 0);
    if (!d->corr || !finish_create(d, noise_lo, noise_hi, noise_mode, threshold)) {
        release(d);
        return nullptr;
    }
    return d;
}

void detector2d_destroy(detector2d_t* det) { release(det); }
void detector2d_reset(detector2d_t* det) { reset(det); }

int detector2d_set_ref(detector2d_t* det, const ov_cf32* ref) {
    if (!det || !ref)
        return OV_ERR_INVALID;
    // The correlator tests the row-mode condition before it changes
    // anything; only an accepted reference empties the detector.
    const int rc = corr2d_set_ref(det->corr, ref);
    if (rc != 0)
        return rc;
    reset(det);
    return 0;
}

void detector2d_set_threshold(detector2d_t* det, float threshold) {
    if (det)
        det->threshold = threshold;
}

uint64_t detector2d_state_bytes(const detector2d_t* det) { return state_bytes(det); }
void detector2d_get_state(const detector2d_t* det, void* out) { get_state(det, out); }
int detector2d_set_state(detector2d_t* det, const void* blob) { return set_state(det, blob); }

uint64_t detector2d_push(detector2d_t* det, const ov_cf32* x, uint64_t len, det_result2d_t* results,
                         uint64_t max_results) {
    return push(det, x, len, results, max_results, nullptr);
}

uint64_t detector2d_push_ex(detector2d_t* det, const ov_cf32* x, uint64_t len, det_result2d_t* results,
                            uint64_t max_results, uint64_t* consumed) {
    return push(det, x, len, results, max_results, consumed);
}

} // extern "C"
