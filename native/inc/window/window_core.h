/* Windows and spectrum helpers: window generators, equivalent noise bandwidth,
 * the Kaiser shape for a wanted sidelobe level, dB magnitudes, peak finding,
 * occupied bandwidth and the median noise floor.
 *
 * All functions are stateless and reentrant. Only the peak finder and the
 * noise floor allocate (a temporary buffer, freed before they return). */
#ifndef OV_WINDOW_CORE_H
#define OV_WINDOW_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* One peak of a DC-centred dB spectrum. */
typedef struct ov_peak_t {
    float freq_norm; /* cycles per sample, [-0.5, 0.5) up to the interpolation offset */
    float level;     /* interpolated peak level, dB */
} ov_peak_t;

/* Symmetric Kaiser window of n points and shape beta (0 gives all ones).
 * n = 1 writes 1.0; n = 0 writes nothing. */
OV_API void kaiser_window(float* w, uint64_t n, float beta);
/* Symmetric Hann window; both end points are 0 (n >= 2). */
OV_API void hann_window(float* w, uint64_t n);
/* Symmetric minimum 4-term Blackman-Harris window. */
OV_API void blackman_harris_window(float* w, uint64_t n);

/* Equivalent noise bandwidth of any window in bins: n * sum w^2 / (sum w)^2.
 * NaN for an empty window. */
OV_API float kaiser_enbw(const float* w, uint64_t n);
/* Kaiser beta whose window has a peak sidelobe atten_db below its main lobe
 * (window-design form, not the FIR-filter form); 0 at or below 13.26 dB. */
OV_API double kaiser_beta_for_sidelobe(double atten_db);

/* out[k] = 20 log10(max(|x[k]|, lin_floor)) + offset_db; a NaN magnitude stays
 * NaN. The cf32 form works in float; the cf64 form takes |x| and the
 * logarithm in double. */
OV_API void magnitude_db_cf32(const ov_cf32* x, uint64_t n, float* out, float lin_floor, float offset_db);
OV_API void magnitude_db_cf64(const ov_cf64* x, uint64_t n, float* out, double lin_floor, float offset_db);

/* Local maxima above min_db of a DC-centred dB spectrum of n bins, with
 * parabolic interpolation, highest first; writes at most n_peaks records and
 * returns their count (0 when n <= 2, n_peaks = 0 or out of memory). */
OV_API uint64_t find_peaks_f32(const float* db, uint64_t n, uint64_t n_peaks, ov_peak_t* out, float min_db);

/* Bandwidth in Hz holding the fraction frac (0 .. 1) of the power of n bins
 * spread over fs; 0 when there is no positive total power or frac is NaN. */
OV_API double obw_from_power(const double* pwr, uint64_t n, double fs, double frac);

/* Median of n dB values (mean of the middle pair for even n); 0.0 for n = 0
 * or when out of memory. NaN values sort last. */
OV_API double noise_floor_db(const float* db, uint64_t n);

OV_EXTERN_C_END

#ifdef __cplusplus
#include <cmath>

namespace ov {

/* The occupied-bandwidth walk over any power sequence (get(i) for i < n), so
 * callers with float or scaled data share obw_from_power's exact rule. */
template <class Get>
double obw_walk(uint64_t n, double fs, double frac, Get&& get) {
    if (n == 0 || std::isnan(frac))
        return 0.0;
    double total = 0.0;
    for (uint64_t i = 0; i < n; ++i)
        total += get(i);
    if (!(total > 0.0)) /* also a NaN total: no bandwidth */
        return 0.0;
    const double lo_thr = (1.0 - frac) * 0.5 * total;
    const double hi_thr = 0.5 * (frac + 1.0) * total;
    double sum = 0.0;
    uint64_t i = 0, lo = 0;
    bool have_lo = false;
    for (;; ++i) {
        sum += get(i);
        if (!have_lo && sum >= lo_thr) {
            lo = i;
            have_lo = true;
        }
        if (sum >= hi_thr || i == n - 1)
            break;
    }
    /* The lower tail is never reached for frac < -1 or when the upper one
     * comes first: no band. */
    if (!have_lo)
        return 0.0;
    return static_cast<double>(i - lo + 1) * fs / static_cast<double>(n);
}

/* Median of v[0..n) by the noise-floor rule, permuting v; no allocation. */
double median_inplace(float* v, uint64_t n);

/* find_peaks_f32 with caller-provided room for n/2 + 1 candidates. */
uint64_t find_peaks_into(const float* db, uint64_t n, uint64_t n_peaks, ov_peak_t* out, float min_db,
                         ov_peak_t* room);

} // namespace ov
#endif

#endif
