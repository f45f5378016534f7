// Noise-power ratio of notched-noise stimulus: mean in-band density outside
// a guarded notch against the mean density inside it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "measure/measure_core.h"
#include "measure_detail.h"

struct nprmeas_t {
    // Owned by this object and freed in nprmeas_destroy along with the power buffer.
    psd_t* psd;
    float* power; // nfft values
    double enbw;  // bins
    double beta;
    uint64_t guard_bins; // 2h + 1
    uint64_t n;
    uint64_t nfft;
    double fs;
};

namespace {
// Keeps both means above zero, so the log10 ratios stay finite when a region has no bins or no
// power.
constexpr double kFloor = 1e-30;
}

extern "C" {

nprmeas_t* nprmeas_create(uint64_t n, uint64_t bits, double fs, double full_scale, double dynamic_range_db) {
    ov::measure::Plan plan;
    if (!ov::measure::make_plan(&plan, n, bits, fs, full_scale, dynamic_range_db))
        return nullptr;
    auto* o = new (std::nothrow) nprmeas_t{};
    float* power = static_cast<float*>(std::malloc(plan.nfft * sizeof(float)));
    // Both allocations are tried before the check; on either failure everything is released,
    // including the plan's psd, since deleting or freeing null does nothing.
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
    // 2h + 1 bins: h = 3 gives 7.
    o->guard_bins = 2 * plan.h + 1;
    o->n = n;
    o->nfft = plan.nfft;
    o->fs = fs;
    return o;
}

void nprmeas_destroy(nprmeas_t* o) {
    if (!o)
        return;
    psd_destroy(o->psd);
    std::free(o->power);
    delete o;
}

// Nothing carries over between analyses, because nprmeas_analyze resets the psd itself.
void nprmeas_reset(nprmeas_t*) {}

void nprmeas_analyze(npr_metrics_t* res, nprmeas_t* o, const float* x, uint64_t count, double active_lo,
                     double active_hi, double notch_lo, double notch_hi, double guard_hz) {
    if (!res)
        return;
    // Zeroed first, so the early returns for a null object or an empty spectrum report zeros.
    std::memset(res, 0, sizeof *res);
    if (!o)
        return;
    psd_reset(o->psd);
    psd_accumulate_real(o->psd, x, count);
    const uint64_t len = psd_power_onesided(o->psd, 0, o->power, o->nfft);
    if (len == 0)
        return;
    const double binhz = o->fs / static_cast<double>(o->nfft);
    // The guard is the wider of guard_hz and guard_bins bins: fs 1e6 with nfft 1000 gives 1000 Hz
    // bins, so 7 guard bins set a 7000 Hz minimum.
    const double g = std::max(guard_hz, static_cast<double>(o->guard_bins) * binhz);
    double in_sum = 0.0, notch_sum = 0.0;
    uint64_t n_in = 0, n_notch = 0;
    for (uint64_t k = 0; k < len; ++k) {
        const double w = static_cast<double>(k) * binhz;
        // Notch 100 kHz to 200 kHz with g = 7 kHz counts 107 to 193 kHz as notch; in-band bins
        // must lie in the active band outside 93 to 207 kHz, and bins in the guard bands count in
        // neither region.
        if (notch_lo + g <= w && w <= notch_hi - g) {
            notch_sum += o->power[k];
            ++n_notch;
        } else if (active_lo <= w && w <= active_hi && (w < notch_lo - g || w > notch_hi + g)) {
            in_sum += o->power[k];
            ++n_in;
        }
    }
    const double I = std::max(n_in ? in_sum / static_cast<double>(n_in) : 0.0, kFloor);
    const double M = std::max(n_notch ? notch_sum / static_cast<double>(n_notch) : 0.0, kFloor);
    const double fsc = psd_full_scale(o->psd);
    const double pref = static_cast<double>(o->nfft) / static_cast<double>(o->n) * o->enbw * 0.5 * fsc * fsc;
    // Mean in-band 1e-3 against mean notch 1e-7 gives 40 dB.
    res->npr_db = 10.0 * std::log10(I / M);
    res->inband_psd_dbfs = 10.0 * std::log10(I / pref);
    res->notch_psd_dbfs = 10.0 * std::log10(M / pref);
    res->n_inband_bins = n_in;
    res->n_notch_bins = n_notch;
    // fs 1e6, enbw 1.5 and n 1000 give 1500 Hz.
    res->rbw_hz = o->fs * o->enbw / static_cast<double>(o->n);
}

uint64_t nprmeas_spectrum_dbfs(nprmeas_t* o, const float* x, uint64_t count, float* out, uint64_t cap) {
    // A null object writes nothing and returns 0.
    return o ? ov::measure::spectrum_dbfs(o->psd, o->power, x, count, out, cap) : 0;
}

uint64_t nprmeas_spectrum_dbfs_max_out(const nprmeas_t* o) { return o ? o->nfft : 0; }
uint64_t nprmeas_n(const nprmeas_t* o) { return o ? o->n : 0; }
uint64_t nprmeas_nfft(const nprmeas_t* o) { return o ? o->nfft : 0; }
double nprmeas_fs(const nprmeas_t* o) { return o ? o->fs : 0.0; }
double nprmeas_enbw(const nprmeas_t* o) { return o ? o->enbw : 0.0; }

} // extern "C"
