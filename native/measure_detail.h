// Pieces the tone, NPR and IMD measurements and the capture planner share:
// the window plan for a dynamic range, the measurement PSD, the dBFS spectrum
// and the guarded frequency-to-bin conversion.
#pragma once

#include <cmath>
#include <cstdint>

#include "ov/ov_refuse.h"
#include "psd/psd_core.h"
#include "window/window_core.h"

namespace ov::measure {

// Dynamic range the window must reach: the given one, else what a converter
// of `bits` can show (6.02 bits + 13.76 dB), else 120 dB.
inline double dynamic_range(uint64_t bits, double dynamic_range_db) {
    if (dynamic_range_db > 0.0)
        return dynamic_range_db;
    if (bits != 0)
        return 6.02 * static_cast<double>(bits) + 13.76;
    return 120.0;
}

// A measurement's plan: its PSD and the Kaiser main-lobe half-width h in bins
// of the zero-padded transform.
struct Plan {
    psd_t* psd = nullptr;
    double beta = 0.0;
    double enbw = 0.0;
    uint64_t nfft = 0;
    uint64_t h = 0;
};

// False (nothing allocated) for n < 2, an fs that is not positive and finite,
// or a PSD the estimator refuses; the reason recorded (ov/ov_refuse.h).
inline bool make_plan(Plan* p, uint64_t n, uint64_t bits, double fs, double full_scale, double dynamic_range_db) {
    if (n < 2 || n > (uint64_t{1} << 29)) {
        ov::refuse("n must be 2 to 2**29");
        return false;
    }
    if (!(fs > 0.0) || !std::isfinite(fs)) {
        ov::refuse("fs must be finite and > 0");
        return false;
    }
    p->beta = kaiser_beta_for_sidelobe(dynamic_range(bits, dynamic_range_db));
    p->psd = psd_create(n, fs, PSD_WINDOW_KAISER, static_cast<float>(p->beta), 2, full_scale, bits, ACC_TRACE_MEAN,
                        0.0);
    if (!p->psd)
        return false;
    p->nfft = psd_nfft(p->psd);
    p->enbw = psd_enbw(p->psd);
    const double pi = 3.14159265358979323846;
    const double lobe = static_cast<double>(p->nfft) / static_cast<double>(n) *
                        std::sqrt(p->beta * p->beta / (pi * pi) + 1.0);
    p->h = static_cast<uint64_t>(std::ceil(lobe)); // at most 2 * sqrt(60^2/pi^2 + 1) + 1
    return true;
}

// Halves away from zero, as truncation of x + 0.49999999999999994 with the
// sign of x (a plain +0.5 would round 0.49999999999999994 up).
inline double round_half_away(double x) { return std::trunc(x + std::copysign(0.49999999999999994, x)); }

// Bin dc + round(e / binhz) when it lies in [0, len); false for a position
// outside, or for an e or quotient that is not finite (a capture holding inf
// or NaN must never reach an undefined conversion).
inline bool bin_of(double e, double binhz, uint64_t dc, uint64_t len, uint64_t* out) {
    const double r = round_half_away(e / binhz) + static_cast<double>(dc);
    if (!std::isfinite(r) || r < 0.0 || r >= static_cast<double>(len))
        return false;
    *out = static_cast<uint64_t>(r);
    return true;
}

// Sum of p over [k - l, k + l] clipped to [0, len).
inline double lobe_sum(const float* p, uint64_t len, uint64_t k, uint64_t l) {
    const uint64_t lo = k > l ? k - l : 0;
    const uint64_t hi = (len - 1 - k) > l ? k + l : len - 1;
    double s = 0.0;
    for (uint64_t j = lo; j <= hi; ++j)
        s += p[j];
    return s;
}

// Two-sided dBFS spectrum of a real capture through `power` (nfft floats):
// 10 log10(P / FS^2 + 1e-30) for min(nfft, cap) values; 0 without a frame.
inline uint64_t spectrum_dbfs(psd_t* psd, float* power, const float* x, uint64_t count, float* out, uint64_t cap) {
    psd_reset(psd);
    psd_accumulate_real(psd, x, count);
    const uint64_t nfft = psd_nfft(psd);
    if (!out || psd_power_twosided(psd, 0, power, nfft) == 0)
        return 0;
    const double fs2 = psd_full_scale(psd) * psd_full_scale(psd);
    const uint64_t m = cap < nfft ? cap : nfft;
    for (uint64_t i = 0; i < m; ++i)
        out[i] = static_cast<float>(10.0 * std::log10(static_cast<double>(power[i]) / fs2 + 1e-30));
    return m;
}

} // namespace ov::measure
