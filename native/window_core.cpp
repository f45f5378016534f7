// Windows and spectrum helpers. Each formula keeps the precision and the
// order of operations it is documented with, because the PSD readouts and the
// instruments compare their results bit for bit.
#include "window/window_core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "ov/ov_checked.h"

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// I0(2a) by its power series sum ((a^k)/k!)^2, with the fixed stopping rule:
// after the addition when the term drops below 1e-15 of the sum, or after 40
// terms. The cap is part of the window's definition (it shows above beta ~ 40),
// so a library Bessel function would not give the same window.
double i0_series(double a) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k <= 40; ++k) {
        const double r = a / k;
        term *= r * r;
        sum += term;
        if (term < sum * 1e-15)
            break;
    }
    return sum;
}

// Total order with NaN last, so sorting a spectrum that holds NaN stays
// well-defined (plain < is not a strict weak ordering with NaN).
bool less_nan_last(float a, float b) {
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a < b;
}

bool higher_level(const ov_peak_t& a, const ov_peak_t& b) { return less_nan_last(b.level, a.level); }

} // namespace

namespace ov {

double median_inplace(float* v, uint64_t n) {
    if (n == 0)
        return 0.0;
    const uint64_t h = n / 2;
    std::nth_element(v, v + h, v + n, less_nan_last);
    const double upper = v[h];
    if (n % 2)
        return upper;
    // The lower middle value is the largest of the lower half.
    const double lower = *std::max_element(v, v + h, less_nan_last);
    return (upper + lower) * 0.5;
}

uint64_t find_peaks_into(const float* db, uint64_t n, uint64_t n_peaks, ov_peak_t* out, float min_db,
                         ov_peak_t* room) {
    if (n <= 2 || n_peaks == 0)
        return 0;
    const uint64_t cap = n / 2 + 1;
    const float half = static_cast<float>(n / 2);
    const float inv_n = 1.0f / static_cast<float>(n);
    uint64_t count = 0;
    for (uint64_t i = 1; i + 1 < n && count < cap; ++i) {
        const float v = db[i], l = db[i - 1], r = db[i + 1];
        // Strict on the left, not on the right: a flat pair yields one peak,
        // at its left bin. Any NaN fails these comparisons.
        if (!(v > min_db && v > l && v >= r))
            continue;
        const float d = l + r - 2.0f * v;
        float delta = 0.0f;
        if (d != 0.0f) {
            delta = 0.5f * (l - r) / d;
            // An infinite neighbour gives 0/0 or inf/inf: no usable parabola.
            if (std::isnan(delta))
                delta = 0.0f;
            delta = std::clamp(delta, -0.5f, 0.5f);
        }
        room[count].freq_norm = (static_cast<float>(i) - half + delta) * inv_n;
        // With an infinite neighbour the correction is inf * 0: keep v.
        const float adj = 0.25f * (r - l) * delta;
        room[count].level = std::isnan(adj) ? v : v + adj;
        ++count;
    }
    const uint64_t k = std::min(count, n_peaks);
    std::partial_sort(room, room + k, room + count, higher_level);
    std::memcpy(out, room, k * sizeof(ov_peak_t));
    return k;
}

} // namespace ov

extern "C" {

void kaiser_window(float* w, uint64_t n, float beta) {
    if (!w || n == 0)
        return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    const double a = static_cast<double>(beta) / 2.0;
    const double inv = 1.0 / i0_series(a);
    const double half = 0.5 * static_cast<double>(n - 1);
    const double step = 2.0 / static_cast<double>(n - 1);
    for (uint64_t j = 0; j < n; ++j) {
        const double x = (static_cast<double>(j) - half) * step;
        const double g = a * std::sqrt(1.0 - x * x);
        w[j] = static_cast<float>(i0_series(g) * inv);
    }
}

void hann_window(float* w, uint64_t n) {
    if (!w || n == 0)
        return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    const double step = kTwoPi / static_cast<double>(n - 1);
    for (uint64_t k = 0; k < n; ++k) {
        const float c = static_cast<float>(std::cos(static_cast<double>(k) * step));
        w[k] = (1.0f - c) * 0.5f;
    }
}

void blackman_harris_window(float* w, uint64_t n) {
    if (!w || n == 0)
        return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    const double den = static_cast<double>(n - 1);
    for (uint64_t k = 0; k < n; ++k) {
        const double a = static_cast<double>(k) * kTwoPi / den;
        w[k] = static_cast<float>((0.14128 * std::cos(2.0 * a) + 0.35875) -
                                  (0.48829 * std::cos(a) + 0.01168 * std::cos(3.0 * a)));
    }
}

float kaiser_enbw(const float* w, uint64_t n) {
    double s1 = 0.0, s2 = 0.0;
    for (uint64_t i = 0; w && i < n; ++i) {
        s1 += w[i];
        s2 += static_cast<double>(w[i]) * w[i];
    }
    return static_cast<float>(static_cast<double>(n) * s2 / (s1 * s1));
}

double kaiser_beta_for_sidelobe(double atten_db) {
    const double a = atten_db;
    if (a > 60.0)
        return 0.12438 * (a + 6.3);
    if (a > 13.26)
        return 0.76609 * std::pow(a - 13.26, 0.4) + 0.09834 * (a - 13.26);
    return 0.0; // also NaN
}

void magnitude_db_cf32(const ov_cf32* x, uint64_t n, float* out, float lin_floor, float offset_db) {
    if (!x || !out)
        return;
    for (uint64_t k = 0; k < n; ++k) {
        const float mag = std::sqrt(x[k].re * x[k].re + x[k].im * x[k].im);
        // max(mag, floor) returns mag when mag is NaN, so NaN stays visible.
        out[k] = 20.0f * std::log10(std::max(mag, lin_floor)) + offset_db;
    }
}

void magnitude_db_cf64(const ov_cf64* x, uint64_t n, float* out, double lin_floor, float offset_db) {
    if (!x || !out)
        return;
    for (uint64_t k = 0; k < n; ++k) {
        const double mag = std::sqrt(x[k].re * x[k].re + x[k].im * x[k].im);
        out[k] = static_cast<float>(20.0 * std::log10(std::max(mag, lin_floor))) + offset_db;
    }
}

uint64_t find_peaks_f32(const float* db, uint64_t n, uint64_t n_peaks, ov_peak_t* out, float min_db) {
    if (!db || !out || n <= 2 || n_peaks == 0)
        return 0;
    uint64_t bytes;
    if (!ov::checked_mul<uint64_t>(n / 2 + 1, sizeof(ov_peak_t), &bytes))
        return 0;
    auto* room = static_cast<ov_peak_t*>(std::malloc(bytes));
    if (!room)
        return 0;
    const uint64_t k = ov::find_peaks_into(db, n, n_peaks, out, min_db, room);
    std::free(room);
    return k;
}

double obw_from_power(const double* pwr, uint64_t n, double fs, double frac) {
    if (!pwr)
        return 0.0;
    return ov::obw_walk(n, fs, frac, [pwr](uint64_t i) { return pwr[i]; });
}

double noise_floor_db(const float* db, uint64_t n) {
    if (!db || n == 0)
        return 0.0;
    uint64_t bytes;
    if (!ov::checked_mul<uint64_t>(n, sizeof(float), &bytes))
        return 0.0;
    auto* tmp = static_cast<float*>(std::malloc(bytes));
    if (!tmp)
        return 0.0;
    std::memcpy(tmp, db, bytes);
    const double m = ov::median_inplace(tmp, n);
    std::free(tmp);
    return m;
}

} // extern "C"
