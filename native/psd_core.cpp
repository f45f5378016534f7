// Averaging PSD estimator: frames, window, zero-pad, forward FFT, DC-centred
// power, trace accumulator; readouts scale the averaged trace on demand.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fft/fft_core.h"
#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "psd/psd_core.h"
#include "window/window_core.h"

// ---- state ------------------------------------------------------------------

struct psd_t {
    fft_t* fft;       // forward, length nfft
    acc_trace_t* acc; // nfft power bins
    float* window;    // n coefficients
    ov_cf32* frame;   // windowed, zero-padded frame; transformed in place
    float* power;     // per-frame power, then the averaged trace for readouts
    float* db;        // dB spectrum for the noise floor, SNR and SFDR
    ov_peak_t* room;  // peak candidates for SFDR, so no readout allocates
    double s1;        // sum w
    double s2;        // sum w^2
    double enbw;      // n * s2 / s1^2, bins
    uint64_t n;
    uint64_t nfft;
    double fs;
    double full_scale;
    uint64_t bits;
};

namespace {

constexpr char kTag[4] = {'P', 'S', 'D', ' '};
constexpr uint16_t kVersion = 1;
constexpr double kFloorLin = 1e-20; // -200 dB
constexpr double kFloorDb = -200.0;
// nfft must stay a length the FFT layer takes (at most INT_MAX).
constexpr uint64_t kMaxNfft = uint64_t{1} << 30;
constexpr uint64_t kSfdrPeaks = 16;

void* alloc_aligned(uint64_t count, uint64_t size) {
    uint64_t bytes;
    if (!ov::checked_mul(count, size, &bytes) || bytes > UINT64_MAX - 64)
        return nullptr;
    return std::aligned_alloc(64, (bytes + 63) / 64 * 64);
}

void release(psd_t* p) {
    fft_destroy(p->fft);
    acc_trace_destroy(p->acc);
    std::free(p->window);
    std::free(p->frame);
    std::free(p->power);
    std::free(p->db);
    std::free(p->room);
    delete p;
}

// Halves away from zero, as truncation of x + 0.49999999999999994 with the
// sign of x (the plain +0.5 would round 0.49999999999999994 up). The result
// is clamped to [-1, nfft] before conversion: every such value is rejected
// or clamped alike later, and huge or infinite edges never reach an
// undefined conversion.
int64_t round_bin(double x, uint64_t nfft) {
    const double r = std::trunc(x + std::copysign(0.49999999999999994, x));
    const double hi = static_cast<double>(nfft);
    return static_cast<int64_t>(std::clamp(r, -1.0, hi));
}

// Bin range of a band given in Hz from the centre (either order). False when
// the band lies outside the spectrum or an edge is NaN.
bool band_bins(const psd_t* p, double lo, double hi, int64_t* lo_bin, int64_t* hi_bin) {
    if (std::isnan(lo) || std::isnan(hi))
        return false;
    const double k = (1.0 / p->fs) * static_cast<double>(p->nfft);
    const double half = static_cast<double>(p->nfft / 2);
    const double a = std::max(lo, hi) * k + half;
    const double b = std::min(lo, hi) * k + half;
    if (std::isnan(a) || std::isnan(b)) // e.g. a NaN sample rate
        return false;
    const int64_t nfft = static_cast<int64_t>(p->nfft);
    int64_t hb = round_bin(a, p->nfft);
    int64_t lb = round_bin(b, p->nfft);
    // Signed comparisons: a band starting below -fs/2 is clamped, not lost.
    if (hb < 0 || lb >= nfft)
        return false;
    lb = std::max<int64_t>(lb, 0);
    hb = std::min<int64_t>(hb, nfft - 1);
    if (hb < lb)
        return false;
    *lo_bin = lb;
    *hi_bin = hb;
    return true;
}

// Copies the averaged trace into the power buffer; false before the first frame.
bool load_average(psd_t* p) { return acc_trace_value(p->acc, 0, p->power, p->nfft) != 0; }

double k1(const psd_t* p) { return 1.0 / (p->s1 * p->s1); }

double k2(const psd_t* p) {
    const double g = p->s1 * p->full_scale;
    return 1.0 / (g * g);
}

float db_of(float pwr, double k) {
    return static_cast<float>(10.0 * std::log10(std::max(static_cast<double>(pwr) * k, kFloorLin)));
}

// dB spectrum of the loaded average into the dB scratch.
void build_db(psd_t* p) {
    const double k = k2(p);
    for (uint64_t i = 0; i < p->nfft; ++i)
        p->db[i] = db_of(p->power[i], k);
}

// Linear band power relative to full scale^2; the scale makes the sum over
// every bin the window-weighted mean power of a frame, for noise and tones.
double band_linear(const psd_t* p, int64_t lb, int64_t hb) {
    double sum = 0.0;
    for (int64_t b = lb; b <= hb; ++b)
        sum += p->power[b];
    return sum / (p->full_scale * p->full_scale * static_cast<double>(p->nfft) * p->s2);
}

// One frame: window into the frame buffer, zero the padding, transform in
// place, and store |X|^2 with DC moved to bin nfft/2.
template <class Load>
void fold_frame(psd_t* p, Load&& load) {
    const uint64_t n = p->n, nfft = p->nfft, h = nfft / 2;
    ov_cf32* f = p->frame;
    load(f);
    std::memset(static_cast<void*>(f + n), 0, (nfft - n) * sizeof(ov_cf32));
    fft_execute_cf32(p->fft, f, nfft, f, nfft);
    float* pw = p->power;
    for (uint64_t k = 0; k < h; ++k)
        pw[k + h] = f[k].re * f[k].re + f[k].im * f[k].im;
    for (uint64_t k = h; k < nfft; ++k)
        pw[k - h] = f[k].re * f[k].re + f[k].im * f[k].im;
    acc_trace_accumulate(p->acc, pw, nfft);
}

} // namespace

extern "C" {

// ---- lifecycle --------------------------------------------------------------

psd_t* psd_create(uint64_t n, double fs, psd_window_t window, float beta, uint64_t pad, double full_scale,
                  uint64_t bits, acc_trace_mode_t mode, double alpha) {
    // 2^(bits-1) in floating point: bits can be anything up to 2^64 - 1, and
    // an integer shift would be undefined past 63. Past 1024 it is +inf,
    // which is refused: no level could be read against it.
    if (bits != 0)
        full_scale = bits > 2000 ? HUGE_VAL : std::ldexp(1.0, static_cast<int>(bits - 1));
    if (n < 2)
        return ov::refuse("n must be >= 2");
    if (fs <= 0.0)
        return ov::refuse("fs must be > 0");
    if (static_cast<uint32_t>(window) > PSD_WINDOW_BLACKMAN_HARRIS)
        return ov::refuse("window must be 0 (hann), 1 (kaiser) or 2 (blackman-harris)");
    if (full_scale <= 0.0 || std::isinf(full_scale))
        return ov::refuse(bits != 0 ? "bits must be <= 1024 (full scale 2**(bits-1))"
                                    : "full_scale must be finite and > 0");
    if (static_cast<uint32_t>(mode) > ACC_TRACE_MINHOLD)
        return ov::refuse("mode must be 0 (mean) to 3 (minhold)");
    if (pad == 0)
        pad = 1;
    // n * pad can wrap, and no 64-bit power of two may exist above it: both
    // are refusals, never a short frame buffer or an endless doubling.
    uint64_t want;
    if (!ov::checked_mul(n, pad, &want) || want > kMaxNfft)
        return ov::refuse("n * pad must be <= 2**30");
    uint64_t nfft = 2;
    while (nfft < want)
        nfft <<= 1;

    auto* p = new (std::nothrow) psd_t{};
    if (!p)
        return nullptr;
    p->n = n;
    p->nfft = nfft;
    p->fs = fs;
    p->full_scale = full_scale;
    p->bits = bits;
    // Own buffers first, so running out of memory is a null here rather than
    // an abort inside FFTW's planner.
    p->window = static_cast<float*>(alloc_aligned(n, sizeof(float)));
    p->frame = static_cast<ov_cf32*>(alloc_aligned(nfft, sizeof(ov_cf32)));
    p->power = static_cast<float*>(alloc_aligned(nfft, sizeof(float)));
    p->db = static_cast<float*>(alloc_aligned(nfft, sizeof(float)));
    p->room = static_cast<ov_peak_t*>(alloc_aligned(nfft / 2 + 1, sizeof(ov_peak_t)));
    if (!p->window || !p->frame || !p->power || !p->db || !p->room) {
        release(p);
        return nullptr;
    }
    switch (window) {
    case PSD_WINDOW_KAISER: kaiser_window(p->window, n, beta); break;
    case PSD_WINDOW_BLACKMAN_HARRIS: blackman_harris_window(p->window, n); break;
    default: hann_window(p->window, n); break;
    }
    for (uint64_t j = 0; j < n; ++j) {
        p->s1 += p->window[j];
        p->s2 += static_cast<double>(p->window[j]) * p->window[j];
    }
    p->enbw = static_cast<double>(n) * p->s2 / (p->s1 * p->s1);
    p->fft = fft_create(nfft, -1, 1);
    p->acc = p->fft ? acc_trace_create(nfft, mode, alpha) : nullptr;
    if (!p->acc) {
        release(p);
        return nullptr;
    }
    return p;
}

void psd_destroy(psd_t* psd) {
    if (psd)
        release(psd);
}

void psd_reset(psd_t* psd) {
    if (psd)
        acc_trace_reset(psd->acc);
}

// ---- state blob ---------------------------------------------------------------

uint64_t psd_state_bytes(const psd_t* psd) { return psd ? 16 + acc_trace_state_bytes(psd->acc) : 0; }

void psd_get_state(const psd_t* psd, void* out) {
    if (!psd || !out)
        return;
    ov::StateWriter w(out, psd_state_bytes(psd), kTag, kVersion);
    w.put_child<acc_trace_t>(psd->acc, acc_trace_get_state, acc_trace_state_bytes);
}

int psd_set_state(psd_t* psd, const void* blob) {
    if (!psd || !ov::state_header_ok(blob, psd_state_bytes(psd), kTag, kVersion))
        return OV_ERR_INVALID;
    // The nested blob checks its own header before taking anything over.
    return acc_trace_set_state(psd->acc, static_cast<const uint8_t*>(blob) + ov::kStateHeaderBytes);
}

// ---- processing -----------------------------------------------------------------

uint64_t psd_accumulate(psd_t* psd, const ov_cf32* x, uint64_t len) {
    if (!psd || !x)
        return 0;
    const uint64_t n = psd->n, frames = len / n;
    const float* w = psd->window;
    for (uint64_t fr = 0; fr < frames; ++fr) {
        const ov_cf32* s = x + fr * n;
        fold_frame(psd, [&](ov_cf32* f) {
            for (uint64_t j = 0; j < n; ++j)
                f[j] = ov_cf32{s[j].re * w[j], s[j].im * w[j]};
        });
    }
    return frames;
}

uint64_t psd_accumulate_real(psd_t* psd, const float* x, uint64_t len) {
    if (!psd || !x)
        return 0;
    const uint64_t n = psd->n, frames = len / n;
    const float* w = psd->window;
    for (uint64_t fr = 0; fr < frames; ++fr) {
        const float* s = x + fr * n;
        fold_frame(psd, [&](ov_cf32* f) {
            for (uint64_t j = 0; j < n; ++j)
                f[j] = ov_cf32{s[j] * w[j], 0.0f};
        });
    }
    return frames;
}

// ---- readouts -------------------------------------------------------------------

uint64_t psd_power_twosided(psd_t* psd, uint64_t, float* out, uint64_t cap) {
    if (!psd || !out || !load_average(psd))
        return 0;
    const uint64_t m = std::min(cap, psd->nfft);
    const double k = k1(psd);
    for (uint64_t i = 0; i < m; ++i)
        out[i] = static_cast<float>(psd->power[i] * k);
    return m;
}

uint64_t psd_power_onesided(psd_t* psd, uint64_t, float* out, uint64_t cap) {
    if (!psd || !out || !load_average(psd))
        return 0;
    const uint64_t h = psd->nfft / 2;
    const uint64_t m = std::min(cap, h + 1);
    const float* P = psd->power;
    const double s1sq = psd->s1 * psd->s1;
    const double k = k1(psd);
    if (m > 0)
        out[0] = static_cast<float>(P[h] / s1sq);
    for (uint64_t i = 1; i < std::min(m, h); ++i)
        out[i] = static_cast<float>((static_cast<double>(P[h + i]) + P[h - i]) * k);
    if (m > h)
        out[h] = static_cast<float>(P[0] / s1sq); // Nyquist: one bin, not doubled
    return m;
}

uint64_t psd_psd_db(psd_t* psd, uint64_t, float* out, uint64_t cap) {
    if (!psd || !out || !load_average(psd))
        return 0;
    const uint64_t m = std::min(cap, psd->nfft);
    const double k = k2(psd);
    for (uint64_t i = 0; i < m; ++i)
        out[i] = db_of(psd->power[i], k);
    return m;
}

uint64_t psd_psd_dbhz(psd_t* psd, uint64_t, float* out, uint64_t cap) {
    if (!psd || !out || !load_average(psd))
        return 0;
    const uint64_t m = std::min(cap, psd->nfft);
    const double k = k2(psd);
    // Resolution bandwidth in Hz: enbw * fs / n.
    const double rbw_db = 10.0 * std::log10(psd->fs * psd->s2 / (psd->s1 * psd->s1));
    for (uint64_t i = 0; i < m; ++i) {
        const double v = 10.0 * std::log10(std::max(static_cast<double>(psd->power[i]) * k, kFloorLin));
        out[i] = static_cast<float>(v - rbw_db);
    }
    return m;
}

uint64_t psd_band_power(psd_t* psd, const double* bands, uint64_t len, float* out, uint64_t cap) {
    if (!psd || !out || !bands || !load_average(psd))
        return 0;
    const uint64_t m = std::min(cap, len / 2);
    for (uint64_t i = 0; i < m; ++i) {
        int64_t lb, hb;
        if (!band_bins(psd, bands[2 * i], bands[2 * i + 1], &lb, &hb)) {
            out[i] = static_cast<float>(kFloorDb);
            continue;
        }
        out[i] = static_cast<float>(10.0 * std::log10(std::max(band_linear(psd, lb, hb), kFloorLin)));
    }
    return m;
}

double psd_total_band_power(psd_t* psd, const double* bands, uint64_t len) {
    if (!psd || !bands || len < 2 || !load_average(psd))
        return kFloorDb;
    double total = 0.0;
    for (uint64_t i = 0; i < len / 2; ++i) {
        int64_t lb, hb;
        if (band_bins(psd, bands[2 * i], bands[2 * i + 1], &lb, &hb))
            total += band_linear(psd, lb, hb);
    }
    return 10.0 * std::log10(std::max(total, kFloorLin));
}

double psd_occupied_bw(psd_t* psd, double frac) {
    if (!psd || !load_average(psd))
        return 0.0;
    const double k = k1(psd);
    const float* P = psd->power;
    return ov::obw_walk(psd->nfft, psd->fs, frac, [P, k](uint64_t i) { return static_cast<double>(P[i]) * k; });
}

double psd_noise_floor(psd_t* psd) {
    if (!psd || !load_average(psd))
        return 0.0;
    build_db(psd);
    return ov::median_inplace(psd->db, psd->nfft);
}

double psd_snr(psd_t* psd, double lo_hz, double hi_hz) {
    if (!psd || !load_average(psd))
        return 0.0;
    int64_t lb, hb;
    if (!band_bins(psd, lo_hz, hi_hz, &lb, &hb))
        return 0.0;
    build_db(psd);
    double best = -HUGE_VAL;
    for (int64_t b = lb; b <= hb; ++b)
        if (psd->db[b] > best)
            best = psd->db[b];
    // The median permutes the scratch, so it comes after the band maximum.
    return best - ov::median_inplace(psd->db, psd->nfft);
}

double psd_sfdr(psd_t* psd, float min_db) {
    if (!psd || !load_average(psd))
        return 0.0;
    build_db(psd);
    ov_peak_t top[kSfdrPeaks];
    const uint64_t k = ov::find_peaks_into(psd->db, psd->nfft, kSfdrPeaks, top, min_db, psd->room);
    if (k < 2)
        return 0.0;
    return static_cast<double>(top[0].level) - static_cast<double>(top[1].level);
}

uint64_t psd_power_twosided_max_out(const psd_t* psd) { return psd ? psd->nfft : 0; }
uint64_t psd_power_onesided_max_out(const psd_t* psd) { return psd ? psd->nfft / 2 + 1 : 0; }
uint64_t psd_psd_db_max_out(const psd_t* psd) { return psd ? psd->nfft : 0; }
uint64_t psd_psd_dbhz_max_out(const psd_t* psd) { return psd ? psd->nfft : 0; }
uint64_t psd_band_power_max_out(const psd_t*) { return 0; }

uint64_t psd_n(const psd_t* psd) { return psd ? psd->n : 0; }
uint64_t psd_nfft(const psd_t* psd) { return psd ? psd->nfft : 0; }
double psd_fs(const psd_t* psd) { return psd ? psd->fs : 0.0; }
double psd_full_scale(const psd_t* psd) { return psd ? psd->full_scale : 0.0; }
uint64_t psd_bits(const psd_t* psd) { return psd ? psd->bits : 0; }
double psd_enbw(const psd_t* psd) { return psd ? psd->enbw : 0.0; }
uint64_t psd_count(const psd_t* psd) { return psd ? acc_trace_count(psd->acc) : 0; }
acc_trace_mode_t psd_mode(const psd_t* psd) { return psd ? acc_trace_get_mode(psd->acc) : ACC_TRACE_MEAN; }

} // extern "C"
