// Two-tone intermodulation: the two strongest separable tones, the power at
// their second- and third-order products folded into the band, and the
// intercept points derived from them.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "measure/measure_core.h"
#include "measure_detail.h"

// Owns psd and power; both are freed only by imdmeas_destroy. lobe_bins and spur_guard_bins are
// bin counts derived from the plan's h.
struct imdmeas_t {
    psd_t* psd;
    float* power; // nfft values
    double enbw;  // bins
    double beta;
    uint64_t lobe_bins;       // h + 1
    uint64_t spur_guard_bins; // 2h + 1
    uint64_t n;
    uint64_t nfft;
    double fs;
};

namespace {

// Lower bound on powers so the dB ratios below stay finite when a lobe sums to zero.
constexpr double kFloor = 1e-30;

// Lobe power of len one-sided bins around the folded position of x; the
// folded frequency goes to *freq. A position that is not finite sums to 0.
double band_power(const imdmeas_t* o, uint64_t len, double x, double* freq) {
    // Folds x into [0, fs/2], so negative or aliased products land in the one-sided band. Example
    // with fs = 100: x = -30 gives 30; x = 170 gives fmod 70, which is above 50, so 100 - 70 = 30.
    const double fs = o->fs;
    double e = std::fmod(std::fabs(x), fs);
    if (e > fs / 2.0)
        e = fs - e;
    if (freq)
        *freq = e;
    uint64_t k;
    // A frequency that bin_of rejects contributes no power, but *freq still holds the folded
    // value.
    if (!ov::measure::bin_of(e, fs / static_cast<double>(o->nfft), 0, len, &k))
        return 0.0;
    return ov::measure::lobe_sum(o->power, len, k, o->lobe_bins);
}

} // namespace

extern "C" {

imdmeas_t* imdmeas_create(uint64_t n, uint64_t bits, double fs, double full_scale, double dynamic_range_db) {
    ov::measure::Plan plan;
    if (!ov::measure::make_plan(&plan, n, bits, fs, full_scale, dynamic_range_db))
        return nullptr;
    // Until o takes it, plan.psd belongs to this function, so each failure path destroys it here.
    auto* o = new (std::nothrow) imdmeas_t{};
    float* power = static_cast<float*>(std::malloc(plan.nfft * sizeof(float)));
    if (!o || !power) {
        delete o;
        std::free(power);
        psd_destroy(plan.psd);
        return nullptr;
    }
    o->psd = plan.psd;
    o->power = power;
    o->enbw = plan.enbw;
    o->beta = plan.beta;
    o->lobe_bins = plan.h + 1;
    o->spur_guard_bins = 2 * plan.h + 1;
    o->n = n;
    o->nfft = plan.nfft;
    o->fs = fs;
    return o;
}

void imdmeas_destroy(imdmeas_t* o) {
    if (!o)
        return;
    psd_destroy(o->psd);
    std::free(o->power);
    delete o;
}

// Nothing to clear: imdmeas_analyze resets the PSD itself on every call.
void imdmeas_reset(imdmeas_t*) {}

void imdmeas_analyze(imd_metrics_t* res, imdmeas_t* o, const float* x, uint64_t count) {
    if (!res)
        return;
    // Zeroing first means every early return below reports all metrics as 0.
    std::memset(res, 0, sizeof *res);
    if (!o)
        return;
    psd_reset(o->psd);
    psd_accumulate_real(o->psd, x, count);
    const uint64_t len = psd_power_onesided(o->psd, 0, o->power, o->nfft);
    const uint64_t S = o->spur_guard_bins;
    // At least one bin must lie above the guard band, or no tone can be searched for.
    if (len == 0 || S + 1 >= len)
        return;
    const float* P = o->power;
    uint64_t a = len, b = len;
    float best = -1.0f;
    // The lowest S + 1 bins are skipped, so DC leakage is never taken as a tone.
    for (uint64_t j = S + 1; j < len; ++j)
        if (P[j] > best) {
            best = P[j];
            a = j;
        }
    if (a == len)
        return;
    best = -1.0f;
    for (uint64_t j = S + 1; j < len; ++j)
        if ((j > a ? j - a : a - j) > S && P[j] > best) {
            best = P[j];
            b = j;
        }
    if (b == len)
        return;
    const double binhz = o->fs / static_cast<double>(o->nfft);
    const double f1 = static_cast<double>(std::min(a, b)) * binhz;
    const double f2 = static_cast<double>(std::max(a, b)) * binhz;
    const double p1 = band_power(o, len, f1, nullptr);
    const double p2 = band_power(o, len, f2, nullptr);
    // Mean power of the two tones, the dBc reference for both product orders.
    const double T = p1 + p2 < 2.0 * kFloor ? kFloor : (p1 + p2) / 2.0;
    const double im3lo = band_power(o, len, 2.0 * f1 - f2, &res->imd3_lo_freq);
    const double im3hi = band_power(o, len, 2.0 * f2 - f1, &res->imd3_hi_freq);
    const double im2 = std::max(band_power(o, len, f2 - f1, &res->imd2_freq), kFloor);
    // The stronger of the two third-order products is the one reported.
    const double im3 = std::max({im3lo, im3hi, kFloor});
    const double fsc = psd_full_scale(o->psd);
    const double pref = static_cast<double>(o->nfft) / static_cast<double>(o->n) * o->enbw * 0.5 * fsc * fsc;
    res->f1 = f1;
    res->f2 = f2;
    res->p1_dbfs = 10.0 * std::log10(p1 / pref);
    res->p2_dbfs = 10.0 * std::log10(p2 / pref);
    res->imd2_dbc = 10.0 * std::log10(im2 / T);
    res->imd3_dbc = 10.0 * std::log10(im3 / T);
    const double ptone = 10.0 * std::log10(T / pref);
    // Example: ptone = -6 dBFS and imd3 = -60 dBc give TOI = -6 + 30 = 24 dBFS; imd2 = -50 dBc
    // gives SOI = 44 dBFS.
    res->toi_dbfs = ptone + std::fabs(res->imd3_dbc) / 2.0;
    res->soi_dbfs = ptone + std::fabs(res->imd2_dbc);
    res->rbw_hz = o->fs * o->enbw / static_cast<double>(o->n);
}

uint64_t imdmeas_spectrum_dbfs(imdmeas_t* o, const float* x, uint64_t count, float* out, uint64_t cap) {
    return o ? ov::measure::spectrum_dbfs(o->psd, o->power, x, count, out, cap) : 0;
}

uint64_t imdmeas_spectrum_dbfs_max_out(const imdmeas_t* o) { return o ? o->nfft : 0; }
uint64_t imdmeas_n(const imdmeas_t* o) { return o ? o->n : 0; }
uint64_t imdmeas_nfft(const imdmeas_t* o) { return o ? o->nfft : 0; }
double imdmeas_fs(const imdmeas_t* o) { return o ? o->fs : 0.0; }

} // extern "C"
