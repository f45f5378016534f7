// Single-tone measurement the way an ADC test bench takes it: fundamental,
// harmonics folded into the band, noise, worst spur and the figures derived
// from them, from an averaged, zero-padded Kaiser spectrum.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "measure/measure_core.h"
#include "measure_detail.h"
#include "ov/ov_checked.h"

// ---- state ------------------------------------------------------------------

struct tonemeas_t {
    psd_t* psd;      // Kaiser window, zero-fill 2, mean
    float* power;    // nfft values
    uint8_t* mask;   // nfft bytes: 1 = DC, fundamental or harmonic bin
    uint64_t* harm;  // n_harmonics + 1 remembered harmonic bins, sized at creation
    double enbw;     // bins
    double beta;
    uint64_t lobe_bins;
    uint64_t spur_guard_bins;
    uint64_t n;
    uint64_t nfft;
    uint64_t n_harmonics;
    double fs;
    uint64_t dc_guard;
};

namespace {

using namespace ov::measure;

constexpr double kFloor = 1e-30;
constexpr double kEnobScale = 0.16611295681063123; // 1 / 6.02

void release(tonemeas_t* o) {
    psd_destroy(o->psd);
    std::free(o->power);
    std::free(o->mask);
    std::free(o->harm);
    delete o;
}

uint64_t dist(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Parabolic offset of a peak at k on the dB curve, in [-0.5, 0.5]; 0 at the
// edges, on a flat top, and whenever the levels are not finite.
double sub_bin(const float* p, uint64_t len, uint64_t k) {
    if (k == 0 || k == len - 1)
        return 0.0;
    auto y = [&](uint64_t i) { return 10.0 * std::log10(static_cast<double>(p[i]) + kFloor); };
    const double ym = y(k - 1), y0 = y(k), yp = y(k + 1);
    const double den = yp + ym - 2.0 * y0;
    if (std::fabs(den) < kFloor)
        return 0.0;
    const double d = 0.5 * (ym - yp) / den;
    if (!std::isfinite(d))
        return 0.0;
    return std::clamp(d, -0.5, 0.5);
}

// The metric computation over len delivered bins with DC at index dc.
// two_sided selects the folding rule; ref is the power of a full-scale tone
// per unit of window gain (FS^2 / 2 real, FS^2 complex).
void metrics(tone_metrics_t* r, tonemeas_t* o, uint64_t len, uint64_t dc, bool two_sided, double ref) {
    std::memset(r, 0, sizeof *r);
    if (len == 0)
        return;
    const float* P = o->power;
    uint8_t* mask = o->mask;
    std::memset(mask, 0, o->nfft);
    const uint64_t L = o->lobe_bins;
    const uint64_t G = sat_add(o->dc_guard, L);
    const double fs = o->fs;
    const double binhz = fs / static_cast<double>(o->nfft);

    // Fundamental: the first strict maximum away from DC.
    uint64_t k = len;
    float best = -1.0f;
    for (uint64_t j = 0; j < len; ++j)
        if (dist(j, dc) > G && P[j] > best) {
            best = P[j];
            k = j;
        }
    if (k == len)
        return;
    const double fund_freq =
        (static_cast<double>(k) - static_cast<double>(dc) + sub_bin(P, len, k)) * binhz;

    for (uint64_t j = 0; j < len; ++j)
        if (dist(j, dc) <= G)
            mask[j] = 1;
    double pf = 0.0;
    {
        const uint64_t lo = k > L ? k - L : 0, hi = (len - 1 - k) > L ? k + L : len - 1;
        for (uint64_t j = lo; j <= hi; ++j) {
            pf += P[j];
            mask[j] = 1;
        }
    }

    // Harmonics folded into the band. A harmonic whose centre is already
    // taken is skipped; of the others only bins not yet assigned are summed,
    // so power where lobes overlap is never counted twice.
    double H = 0.0;
    uint64_t n_harm = 0;
    for (uint64_t m = 2; m <= o->n_harmonics; ++m) {
        const double F = static_cast<double>(m) * fund_freq;
        double E = std::fmod(F, fs);
        if (E < 0.0)
            E += fs;
        if (two_sided) {
            if (E >= fs / 2.0)
                E -= fs;
        } else if (E > fs / 2.0) {
            E = fs - E;
        }
        uint64_t p;
        if (!bin_of(E, binhz, dc, len, &p) || mask[p])
            continue;
        const uint64_t lo = p > L ? p - L : 0, hi = (len - 1 - p) > L ? p + L : len - 1;
        for (uint64_t j = lo; j <= hi; ++j)
            if (!mask[j]) {
                H += P[j];
                mask[j] = 1;
            }
        o->harm[n_harm++] = p;
    }

    double N = 0.0;
    uint64_t n_noise = 0;
    for (uint64_t j = 0; j < len; ++j)
        if (!mask[j]) {
            N += P[j];
            ++n_noise;
        }
    if (n_noise == 0)
        n_noise = 1;
    const double Nf = std::max(N, kFloor);

    // Worst spur: harmonic bins count, only DC and the fundamental's
    // neighbourhood are excluded.
    const uint64_t S = o->spur_guard_bins;
    const uint64_t GS = sat_add(o->dc_guard, S);
    uint64_t s = len;
    best = -1.0f;
    for (uint64_t j = 0; j < len; ++j)
        if (dist(j, dc) > GS && dist(j, k) > S && P[j] > best) {
            best = P[j];
            s = j;
        }
    double ps = kFloor;
    if (s != len) {
        r->worst_spur_freq = (static_cast<double>(s) - static_cast<double>(dc) + sub_bin(P, len, s)) * binhz;
        ps = lobe_sum(P, len, s, L);
        for (uint64_t i = 0; i < n_harm; ++i)
            if (dist(o->harm[i], s) <= L) {
                r->worst_spur_is_harm = 1;
                break;
            }
    }
    if (pf < kFloor)
        pf = kFloor;
    if (H < kFloor)
        H = kFloor;

    const double n = static_cast<double>(o->n), nfft = static_cast<double>(o->nfft);
    const double pref = ref * o->enbw * nfft / n;
    const double fund_dbfs = 10.0 * std::log10(pf / pref);
    const double spur_dbfs = 10.0 * std::log10(ps / pref);
    r->snr = 10.0 * std::log10(pf / Nf);
    r->sinad = 10.0 * std::log10(pf / (H + Nf));
    r->thd = 10.0 * std::log10(H / pf);
    r->thd_pct = 100.0 * std::sqrt(H / pf);
    r->thd_n = -r->sinad;
    r->sfdr_dbc = fund_dbfs - spur_dbfs;
    r->sfdr_dbfs = -spur_dbfs;
    r->enob = (r->sinad - 1.76) * kEnobScale;
    r->enob_fs = (r->sinad - 1.76 - fund_dbfs) * kEnobScale;
    r->noise_floor_dbfs = 10.0 * std::log10(Nf / (pref * static_cast<double>(n_noise)));
    r->fund_freq = fund_freq;
    r->fund_dbfs = fund_dbfs;
    r->worst_spur_dbc = spur_dbfs - fund_dbfs;
    r->rbw_hz = o->enbw * fs / n;
    r->enbw_hz = r->rbw_hz;
    r->bin_hz = binhz;
    r->lobe_bins = L;
    r->n_noise_bins = n_noise;
    r->proc_gain_db = measure_proc_gain(o->nfft);
    r->amp_uncert_db = 0.01;
    r->floor_uncert_db = 4.34 / std::sqrt(static_cast<double>(n_noise));
}

} // namespace

extern "C" {

// ---- lifecycle --------------------------------------------------------------

tonemeas_t* tonemeas_create(uint64_t n, uint64_t n_harmonics, uint64_t bits, uint64_t dc_guard, double fs,
                            double full_scale, double dynamic_range_db) {
    Plan plan;
    if (!make_plan(&plan, n, bits, fs, full_scale, dynamic_range_db))
        return nullptr;
    // More harmonics than bins could never be told apart; the cap also keeps
    // the list of remembered positions a size that exists.
    if (n_harmonics > plan.nfft) {
        psd_destroy(plan.psd);
        return ov::refuse("n_harmonics must be <= nfft (%llu)", static_cast<unsigned long long>(plan.nfft));
    }
    auto* o = new (std::nothrow) tonemeas_t{};
    if (!o) {
        psd_destroy(plan.psd);
        return nullptr;
    }
    o->psd = plan.psd;
    o->nfft = plan.nfft;
    o->enbw = plan.enbw;
    o->beta = plan.beta;
    o->lobe_bins = plan.h + 1;
    o->spur_guard_bins = 2 * plan.h + 1;
    o->n = n;
    o->n_harmonics = n_harmonics;
    o->fs = fs;
    o->dc_guard = dc_guard;
    o->power = static_cast<float*>(std::malloc(plan.nfft * sizeof(float)));
    o->mask = static_cast<uint8_t*>(std::malloc(plan.nfft));
    o->harm = static_cast<uint64_t*>(std::malloc((n_harmonics + 1) * sizeof(uint64_t)));
    if (!o->power || !o->mask || !o->harm) {
        release(o);
        return nullptr;
    }
    return o;
}

void tonemeas_destroy(tonemeas_t* o) {
    if (o)
        release(o);
}

void tonemeas_reset(tonemeas_t*) {}

// ---- analyses ---------------------------------------------------------------

void tonemeas_analyze(tone_metrics_t* res, tonemeas_t* o, const float* x, uint64_t count) {
    if (!res)
        return;
    if (!o) {
        std::memset(res, 0, sizeof *res);
        return;
    }
    psd_reset(o->psd);
    psd_accumulate_real(o->psd, x, count);
    const uint64_t len = psd_power_onesided(o->psd, 0, o->power, o->nfft);
    const double fsc = psd_full_scale(o->psd);
    metrics(res, o, len, 0, false, fsc * fsc / 2.0);
}

void tonemeas_analyze_complex(tone_metrics_t* res, tonemeas_t* o, const ov_cf32* x, uint64_t count) {
    if (!res)
        return;
    if (!o) {
        std::memset(res, 0, sizeof *res);
        return;
    }
    psd_reset(o->psd);
    psd_accumulate(o->psd, x, count);
    const uint64_t len = psd_power_twosided(o->psd, 0, o->power, o->nfft);
    const double fsc = psd_full_scale(o->psd);
    metrics(res, o, len, o->nfft / 2, true, fsc * fsc);
}

void tonemeas_time_stats(time_stats_t* res, const tonemeas_t* o, const float* x, uint64_t count) {
    if (!res)
        return;
    std::memset(res, 0, sizeof *res);
    if (!o || !x || count == 0)
        return;
    double s1 = 0.0, s2 = 0.0, amax = 0.0;
    for (uint64_t i = 0; i < count; ++i) {
        const double v = x[i];
        s1 += v;
        s2 += v * v;
        amax = std::max(amax, std::fabs(v));
    }
    const double c = static_cast<double>(count);
    const double mean = s1 / c, var = s2 / c - mean * mean;
    const double sigma = var > 0.0 ? std::sqrt(var) : 0.0;
    double peak = 0.0;
    for (uint64_t i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(static_cast<double>(x[i]) - mean));
    res->rms = std::sqrt(s2 / c);
    res->peak = peak;
    res->crest_db = sigma > 0.0 ? 20.0 * std::log10(peak / sigma) : 0.0;
    res->papr_db = res->crest_db;
    res->dc_offset = mean;
    res->fs_util_pct = 100.0 * amax / psd_full_scale(o->psd);
}

uint64_t tonemeas_spectrum_dbfs(tonemeas_t* o, const float* x, uint64_t count, float* out, uint64_t cap) {
    return o ? spectrum_dbfs(o->psd, o->power, x, count, out, cap) : 0;
}

uint64_t tonemeas_spectrum_dbfs_max_out(const tonemeas_t* o) { return o ? o->nfft : 0; }

// ---- configuration ----------------------------------------------------------

uint64_t tonemeas_n(const tonemeas_t* o) { return o ? o->n : 0; }
uint64_t tonemeas_nfft(const tonemeas_t* o) { return o ? o->nfft : 0; }
double tonemeas_fs(const tonemeas_t* o) { return o ? o->fs : 0.0; }
double tonemeas_enbw(const tonemeas_t* o) { return o ? o->enbw : 0.0; }
double tonemeas_beta(const tonemeas_t* o) { return o ? o->beta : 0.0; }
uint64_t tonemeas_lobe_bins(const tonemeas_t* o) { return o ? o->lobe_bins : 0; }
uint64_t tonemeas_spur_guard_bins(const tonemeas_t* o) { return o ? o->spur_guard_bins : 0; }

} // extern "C"
