// Scene records and SNR resolution: the full-band SNR rule, the engine SNR of
// a source, the shared noise floor of a multi-source segment, and deep copies
// of the records.
#include "wfm_resolve.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ov/ov_checked.h"

namespace {

// 10 log10 2: an Eb/N0 of QPSK is 3.01 dB below its Es/N0.
constexpr double kQpskBitsDb = 3.010299956639812;

// Samples per data symbol of a continuous dsss source (0 for a burst), the
// quantity the full-band rule takes for dsss.
double dsss_samples_per_data(const wfm_source_t& s, double fs) {
    return (fs > 0.0 && s.symbol_rate > 0.0) ? fs / s.symbol_rate : 0.0;
}

template <class T>
bool dup_array(T** dst, const T* src, uint64_t n) {
    *dst = nullptr;
    if (!src || n == 0)
        return true;
    uint64_t bytes;
    if (!ov::checked_mul<uint64_t>(n, sizeof(T), &bytes) || bytes > SIZE_MAX)
        return false;
    T* p = static_cast<T*>(std::malloc(static_cast<size_t>(bytes)));
    if (!p)
        return false;
    std::memcpy(p, src, static_cast<size_t>(bytes));
    *dst = p;
    return true;
}

bool takes_floor(const wfm_source_t& s) { return s.type != wfm_src::noise && !(s.snr >= WFM_SNR_NONE); }

// The SNR over the full band of a source's SNR b, in its own mode.
double over_fs(const wfm_source_t& s, double fs, double b) {
    return wfm_snr_over_fs(s.snr_mode, s.type, s.sps, s.n_data_code, dsss_samples_per_data(s, fs), b);
}

uint64_t first_noise(const wfm_segment_t& seg) {
    for (uint64_t i = 0; i < seg.n_sources; ++i)
        if (seg.sources[i].type == wfm_src::noise)
            return i;
    return seg.n_sources;
}

// The source whose SNR sets a sum's noise floor: the first with an SNR,
// unless an explicit noise source sets it (then none, n).
uint64_t floor_reference(const wfm_segment_t& seg) {
    const uint64_t n = seg.n_sources;
    for (uint64_t i = 0; i < n; ++i)
        if (seg.sources[i].type == wfm_src::noise)
            return n;
    for (uint64_t i = 0; i < n; ++i)
        if (seg.sources[i].snr < WFM_SNR_NONE)
            return i;
    return n;
}

// A source other than the reference that takes the floor yet has a level
// (ranged or not) of its own, which the sum would replace.
uint64_t floor_conflict(const wfm_segment_t& seg) {
    const uint64_t ref = floor_reference(seg);
    for (uint64_t i = 0; i < seg.n_sources; ++i) {
        const wfm_source_t& s = seg.sources[i];
        if (i != ref && takes_floor(s) && (s.level != 0.0 || (s.rangemask & WFM_RANGE_LEVEL)))
            return i;
    }
    return seg.n_sources;
}

// A ranged SNR of a source of a sum whose draws fall on both sides of 100:
// below it the source plays against the shared floor (and the first such
// source sets it), from 100 on it plays no SNR at a level of its own. Drawn
// per instance, the source would set the floor in one instance and not in the
// next (a reference drawing 120 dB puts every other source 120 dB down), or
// come out 100 dB or more above the floor: neither is a scene anyone asks for.
bool snr_straddles(const wfm_source_t& s) {
    if (s.type == wfm_src::noise || !(s.rangemask & WFM_RANGE_SNR))
        return false;
    // Draws lie in [snr, snr_hi) (or (snr_hi, snr] for a reversed range).
    return (s.snr < WFM_SNR_NONE && s.snr_hi > WFM_SNR_NONE) ||
           (s.snr >= WFM_SNR_NONE && s.snr_hi < WFM_SNR_NONE);
}

uint64_t first_straddle(const wfm_segment_t& seg) {
    for (uint64_t i = 0; i < seg.n_sources; ++i)
        if (snr_straddles(seg.sources[i]))
            return i;
    return seg.n_sources;
}

// Whether the floor, or a level taken from it, is drawn per instance: a
// ranged SNR on a source that takes the floor, or a ranged level on the
// source that sets it (the reference or the noise source).
bool floor_per_instance(const wfm_segment_t& seg) {
    const uint64_t n = seg.n_sources;
    bool takers = false, ranged_snr = false;
    for (uint64_t i = 0; i < n; ++i)
        if (takes_floor(seg.sources[i])) {
            takers = true;
            ranged_snr = ranged_snr || (seg.sources[i].rangemask & WFM_RANGE_SNR);
        }
    if (!takers)
        return false;
    const uint64_t noise_at = first_noise(seg);
    const uint64_t setter = noise_at < n ? noise_at : floor_reference(seg);
    return ranged_snr || (seg.sources[setter].rangemask & WFM_RANGE_LEVEL);
}

// One segment of two or more sources; validates before rewriting so that a
// refused segment is left as it was.
int resolve_segment(wfm_segment_t& seg) {
    wfm_source_t* src = seg.sources;
    const uint64_t n = seg.n_sources;
    double floor_db = 0.0;
    uint64_t ref = n; // n: no reference (an explicit noise source sets the floor)
    uint64_t noise_at = n;
    for (uint64_t i = 0; i < n; ++i)
        if (src[i].type == wfm_src::noise) {
            noise_at = i;
            break;
        }
    if (noise_at < n) {
        floor_db = src[noise_at].level;
    } else {
        for (uint64_t i = 0; i < n; ++i)
            if (src[i].snr < WFM_SNR_NONE) {
                ref = i;
                break;
            }
        if (ref == n)
            return 0;
        floor_db = wfm_sum_floor(&src[ref], seg.fs, src[ref].level, src[ref].snr);
    }
    if (floor_conflict(seg) < n || first_straddle(seg) < n)
        return -1;
    // Left as given: the composer draws the floor and the levels per instance.
    if (floor_per_instance(seg))
        return 0;

    wfm_source_t* grown = nullptr;
    if (ref < n) {
        uint64_t bytes;
        if (!ov::checked_mul<uint64_t>(n + 1, sizeof(wfm_source_t), &bytes) || bytes > SIZE_MAX)
            return -1;
        grown = static_cast<wfm_source_t*>(std::realloc(src, static_cast<size_t>(bytes)));
        if (!grown)
            return -1;
        seg.sources = src = grown;
    }
    for (uint64_t i = 0; i < n; ++i) {
        if (!takes_floor(src[i]))
            continue;
        if (i != ref)
            src[i].level = wfm_sum_level(&src[i], seg.fs, floor_db, src[i].snr);
        src[i].snr = WFM_SNR_NONE;
    }
    if (ref < n) {
        src[n] = wfm_sum_floor_noise(&src[ref], floor_db);
        seg.n_sources = n + 1;
    }
    return 0;
}

} // namespace

extern "C" {

double wfm_snr_over_fs(int32_t snr_mode, int32_t type, int32_t sps, uint64_t n_data_code,
                       double sps_data, double snr_db) {
    const double sps1 = sps > 0 ? static_cast<double>(sps) : 1.0;
    double S = sps1;
    if (type == wfm_src::dsss) {
        if (sps_data > 0.0)
            S = sps_data;
        else if (n_data_code > 0)
            S = sps1 * static_cast<double>(n_data_code);
        if (!(S > 0.0))
            S = 1.0;
    }
    const double L = 10.0 * std::log10(S);
    const bool symbol_rated = type == wfm_src::bpsk || type == wfm_src::qpsk || type == wfm_src::dsss;
    switch (snr_mode) {
    case wfm_src::snr_auto:
        return symbol_rated ? snr_db - L : snr_db;
    case wfm_src::snr_fs:
        return snr_db;
    case wfm_src::snr_ebno:
        return type == wfm_src::qpsk ? snr_db + kQpskBitsDb - L : snr_db - L;
    case wfm_src::snr_esno:
        return snr_db - L;
    default:
        return snr_db;
    }
}

double wfm_source_create_snr(const wfm_source_t* src, int32_t* mode_out, double fs, double snr_db) {
    if (!src) {
        if (mode_out)
            *mode_out = wfm_src::snr_auto;
        return snr_db;
    }
    int32_t mode = src->snr_mode;
    double snr = snr_db;
    if (src->type == wfm_src::dsss && snr_db < WFM_SNR_NONE) {
        snr = wfm_snr_over_fs(src->snr_mode, wfm_src::dsss, src->sps, src->n_data_code,
                              dsss_samples_per_data(*src, fs), snr_db);
        mode = wfm_src::snr_fs;
    }
    if (mode_out)
        *mode_out = mode;
    return snr;
}

double wfm_sum_floor(const wfm_source_t* ref, double fs, double level, double snr) {
    return ref ? level - over_fs(*ref, fs, snr) : level;
}

wfm_source_t wfm_sum_floor_noise(const wfm_source_t* ref, double floor_db) {
    wfm_source_t add;
    std::memset(&add, 0, sizeof add);
    add.type = wfm_src::noise;
    add.seed = ref ? ref->seed : 0;
    add.level = floor_db;
    return add;
}

double wfm_sum_level(const wfm_source_t* src, double fs, double floor_db, double snr) {
    return src ? floor_db + over_fs(*src, fs, snr) : floor_db;
}

int wfm_resolve_per_instance(const wfm_segment_t* seg) {
    if (!seg || !seg->sources || seg->n_sources < 2 || floor_conflict(*seg) < seg->n_sources ||
        first_straddle(*seg) < seg->n_sources)
        return 0;
    return floor_per_instance(*seg) ? 1 : 0;
}

uint64_t wfm_resolve_floor_setter(const wfm_segment_t* seg, int* appended) {
    if (appended)
        *appended = 0;
    if (!seg || !seg->sources || seg->n_sources < 2)
        return seg ? seg->n_sources : 0;
    const uint64_t n = seg->n_sources;
    bool takers = false;
    for (uint64_t i = 0; i < n; ++i)
        takers = takers || takes_floor(seg->sources[i]);
    const uint64_t noise_at = first_noise(*seg);
    if (noise_at < n)
        return takers ? noise_at : n;
    const uint64_t ref = floor_reference(*seg);
    if (ref < n && appended)
        *appended = 1;
    return ref;
}

int wfm_source_takes_floor(const wfm_source_t* src) { return src && takes_floor(*src) ? 1 : 0; }

int wfm_db_power_finite(double db) { return db <= WFM_DB_LIMIT ? 1 : 0; }

uint64_t wfm_resolve_noise_conflict(const wfm_segment_t* seg) {
    if (!seg || !seg->sources || seg->n_sources < 2)
        return seg ? seg->n_sources : 0;
    return floor_conflict(*seg);
}

uint64_t wfm_resolve_snr_straddle(const wfm_segment_t* seg) {
    if (!seg || !seg->sources || seg->n_sources < 2)
        return seg ? seg->n_sources : 0;
    return first_straddle(*seg);
}

int wfm_resolve_noise(wfm_segment_t* segs, uint64_t n) {
    if (!segs)
        return n == 0 ? 0 : -1;
    for (uint64_t k = 0; k < n; ++k)
        if (segs[k].n_sources >= 2 && segs[k].sources && resolve_segment(segs[k]) != 0)
            return -1;
    return 0;
}

void wfm_source_release(wfm_source_t* src) {
    if (!src)
        return;
    std::free(src->bits);
    std::free(src->symbols);
    std::free(src->acq_code);
    std::free(src->data_code);
    std::free(src->sync);
    src->bits = src->acq_code = src->data_code = src->sync = nullptr;
    src->symbols = nullptr;
    src->n_bits = src->n_symbols = src->n_acq_code = src->n_data_code = src->n_sync = 0;
}

int wfm_source_copy(wfm_source_t* dst, const wfm_source_t* src) {
    if (!dst || !src)
        return -1;
    wfm_source_t out = *src;
    out.bits = out.acq_code = out.data_code = out.sync = nullptr;
    out.symbols = nullptr;
    const bool ok = dup_array(&out.bits, src->bits, src->n_bits) &&
                    dup_array(&out.symbols, src->symbols, src->n_symbols) &&
                    dup_array(&out.acq_code, src->acq_code, src->n_acq_code) &&
                    dup_array(&out.data_code, src->data_code, src->n_data_code) &&
                    dup_array(&out.sync, src->sync, src->n_sync);
    if (!ok) {
        wfm_source_release(&out);
        *dst = out;
        return -1;
    }
    // A count without its array would promise elements that are not there.
    if (!out.bits) out.n_bits = 0;
    if (!out.symbols) out.n_symbols = 0;
    if (!out.acq_code) out.n_acq_code = 0;
    if (!out.data_code) out.n_data_code = 0;
    if (!out.sync) out.n_sync = 0;
    *dst = out;
    return 0;
}

void wfm_segment_release(wfm_segment_t* seg) {
    if (!seg)
        return;
    if (seg->sources)
        for (uint64_t i = 0; i < seg->n_sources; ++i)
            wfm_source_release(&seg->sources[i]);
    std::free(seg->sources);
    seg->sources = nullptr;
    seg->n_sources = 0;
}

wfm_segment_t* wfm_segments_copy(const wfm_segment_t* segs, uint64_t n) {
    if (!segs || n == 0 || n > SIZE_MAX / sizeof(wfm_segment_t))
        return nullptr;
    auto* out = static_cast<wfm_segment_t*>(std::calloc(static_cast<size_t>(n), sizeof(wfm_segment_t)));
    if (!out)
        return nullptr;
    for (uint64_t k = 0; k < n; ++k) {
        out[k] = segs[k];
        out[k].sources = nullptr;
        out[k].n_sources = 0;
        const uint64_t ns = segs[k].sources ? segs[k].n_sources : 0;
        if (ns == 0)
            continue;
        if (ns > SIZE_MAX / sizeof(wfm_source_t)) {
            wfm_segments_free(out, n);
            return nullptr;
        }
        out[k].sources = static_cast<wfm_source_t*>(std::calloc(static_cast<size_t>(ns), sizeof(wfm_source_t)));
        if (!out[k].sources) {
            wfm_segments_free(out, n);
            return nullptr;
        }
        for (uint64_t i = 0; i < ns; ++i) {
            if (wfm_source_copy(&out[k].sources[i], &segs[k].sources[i]) != 0) {
                out[k].n_sources = i + 1;
                wfm_segments_free(out, n);
                return nullptr;
            }
        }
        out[k].n_sources = ns;
    }
    return out;
}

void wfm_segments_free(wfm_segment_t* segs, uint64_t n) {
    if (!segs)
        return;
    for (uint64_t k = 0; k < n; ++k)
        wfm_segment_release(&segs[k]);
    std::free(segs);
}

} // extern "C"
