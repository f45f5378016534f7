// Automatic gain control: lifecycle, the block path, telemetry, state and the
// settling estimate. The per-sample step lives in the header so that the rate
// converter inlines the same arithmetic.
#include "agc/agc_core.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ov/ov_checked.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {

constexpr char kTag[4] = {'A', 'G', 'C', ' '};
constexpr uint16_t kVersion = 3;
constexpr uint64_t kStateBytes = 120;

// Longest run of agc_settling_samples: a loop that needs more steps than this
// is reported as not settling, so a tiny loop_bw cannot hold the caller for
// hours.
constexpr uint64_t kSettleMaxSteps = 100000000;

double initial_p_avg(double ref_db) { return std::exp(ref_db * 0.1 * 2.302585092994046); }

// Detector and integrator coefficients that compound L single-sample steps.
struct ChunkCoef {
    double w; // detector weight
    double A; // integrator gain
};

ChunkCoef chunk_coef(const agc_t* a, uint64_t L) {
    if (L == 1)
        return {a->alpha, 4 * a->loop_bw};
    const double Ld = static_cast<double>(L);
    ChunkCoef c;
    if (a->alpha <= 0)
        c.w = 0;
    else if (a->alpha >= 1)
        c.w = 1;
    else
        c.w = -std::expm1(Ld * std::log1p(-a->alpha));
    if (4 * a->loop_bw <= 0)
        c.A = 0;
    else if (a->loop_bw >= 0.25)
        c.A = 1;
    else
        c.A = -std::expm1(Ld * std::log1p(-4 * a->loop_bw));
    return c;
}

// One chunk of the block path: ramps the gain from b to t over L samples,
// clips the output and returns the chunk's mean power before clipping.
double ramp_chunk(const ov_cf32* x, ov_cf32* y, uint64_t L, double b, double t, float lim) {
    const double step = (t - b) * (1.0 / static_cast<double>(L));
    // The chunk is read as interleaved floats, four samples (eight floats)
    // at a time with one partial sum per float lane, so the loop vectorises;
    // the order is fixed, so a given chunk always gives the same bits.
    const float* xf = &x->re;
    float* yf = &y->re;
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint64_t i = 0;
    double k = 1.0; // i + 1 as a double: an unsigned 64-bit conversion per sample is costly
    for (; i + 4 <= L; i += 4, k += 4.0) {
        float g[8];
        for (int j = 0; j < 4; ++j)
            g[2 * j] = g[2 * j + 1] = static_cast<float>((k + j) * step + b);
        for (int f = 0; f < 8; ++f) {
            const float v = xf[2 * i + f] * g[f];
            acc[f] += v * v;
            yf[2 * i + f] = agc_clip(v, lim);
        }
    }
    for (int j = 0; i < L; ++i, j += 2, k += 1.0) {
        const float g = static_cast<float>(k * step + b);
        const float yr = x[i].re * g;
        const float yi = x[i].im * g;
        acc[j] += yr * yr;
        acc[j + 1] += yi * yi;
        y[i].re = agc_clip(yr, lim);
        y[i].im = agc_clip(yi, lim);
    }
    const float sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    double E = static_cast<double>(sum) * (1.0 / static_cast<double>(L));
    if (E < 0)
        E = 0;
    else if (!(E <= AGC_POW_MAX))
        E = AGC_POW_MAX;
    return E;
}

// True when no component of the L samples is NaN or infinite (an exponent
// field of all ones); integer tests, so the loop vectorises.
bool all_finite(const ov_cf32* x, uint64_t L) {
    const float* xf = &x->re;
    uint32_t bad = 0;
    for (uint64_t i = 0; i < 2 * L; ++i) {
        uint32_t u;
        std::memcpy(&u, xf + i, sizeof u);
        bad |= (~u & 0x7F800000u) == 0 ? ~0u : 0u;
    }
    return bad == 0;
}

// ramp_chunk for a chunk holding NaN or infinite samples: those pass (a NaN
// as itself, an infinity clipped) and are left out of the power, whose mean
// is taken over the others; their number goes to *counted (the mean is 0
// when there are none).
double ramp_chunk_sparse(const ov_cf32* x, ov_cf32* y, uint64_t L, double b, double t, float lim,
                         uint64_t* counted) {
    const double step = (t - b) * (1.0 / static_cast<double>(L));
    float acc = 0.0f;
    uint64_t n = 0;
    double k = 1.0;
    for (uint64_t i = 0; i < L; ++i, k += 1.0) {
        const float g = static_cast<float>(k * step + b);
        const ov_cf32 v = x[i];
        const float yr = v.re * g;
        const float yi = v.im * g;
        if (std::isfinite(v.re) && std::isfinite(v.im)) {
            acc += yr * yr + yi * yi;
            ++n;
        }
        y[i].re = v.re != v.re ? v.re : agc_clip(yr, lim);
        y[i].im = v.im != v.im ? v.im : agc_clip(yi, lim);
    }
    *counted = n;
    if (n == 0)
        return 0.0;
    double E = static_cast<double>(acc) * (1.0 / static_cast<double>(n));
    if (!(E <= AGC_POW_MAX))
        E = AGC_POW_MAX;
    return E;
}

} // namespace

// ---- lifecycle -------------------------------------------------------------

extern "C" agc_t* agc_create(double ref_db, double loop_bw, double alpha) {
    auto* a = static_cast<agc_t*>(std::calloc(1, sizeof(agc_t)));
    if (!a)
        return nullptr;
    a->ref_db = ref_db;
    a->loop_bw = loop_bw;
    a->alpha = alpha;
    a->decim = 8;
    a->clip_db = 120;
    a->gain_update_period = 1;
    a->gain_db = 0;
    a->p_avg = initial_p_avg(ref_db);
    a->g_last = 1.0;
    a->update_count = 0;
    a->clip_lin = 999451.5f; // agc_db_to_amp(120) in single precision
    a->tlm = nullptr;
    return a;
}

extern "C" void agc_destroy(agc_t* a) { std::free(a); }

extern "C" void agc_reset(agc_t* a) {
    a->gain_db = 0;
    a->update_count = 0;
    a->g_last = 1.0;
    a->clip_lin = static_cast<float>(agc_db_to_amp(a->clip_db));
    a->p_avg = initial_p_avg(a->ref_db);
}

// ---- processing ------------------------------------------------------------

extern "C" void agc_steps(agc_t* a, const ov_cf32* x, ov_cf32* y, size_t n) {
    if (n == 0)
        return;
    const uint64_t e = a->decim ? a->decim : 1;
    double b = a->g_last;
    const float lim = static_cast<float>(agc_db_to_amp(a->clip_db));
    const ChunkCoef full = chunk_coef(a, e);
    // A NaN or infinite sample makes its chunk's power NaN or infinite, so a
    // chunk is looked at only when its power comes out at the top of the
    // range, and run again without such samples; in place, the input is gone
    // by then, so the block is looked at first.
    const bool in_place = x == y;
    const bool finite = in_place && all_finite(x, n);
    uint64_t done = 0;
    while (done < n) {
        const uint64_t rest = n - done;
        const uint64_t L = rest < e ? rest : e;
        const double t = agc_db_to_amp(a->gain_db);
        // NaN and infinite samples carry no level: the loop updates on the
        // chunk's other samples as on a chunk of that length, and stays as it
        // was when there are none.
        uint64_t counted = L;
        double E;
        if (in_place && !finite && !all_finite(x + done, L)) {
            E = ramp_chunk_sparse(x + done, y + done, L, b, t, lim, &counted);
        } else {
            E = ramp_chunk(x + done, y + done, L, b, t, lim);
            if (!in_place && E == AGC_POW_MAX && !all_finite(x + done, L))
                E = ramp_chunk_sparse(x + done, y + done, L, b, t, lim, &counted);
        }
        if (counted == 0) {
            b = t;
            done += L;
            continue;
        }
        const ChunkCoef c = counted == e ? full : chunk_coef(a, counted);
        double level;
        if (c.w >= 1) {
            a->p_avg = E;
            level = agc_pow_to_db(E);
        } else {
            const double Ep = (E - a->p_avg) * c.w + a->p_avg;
            a->p_avg = Ep;
            if (Ep >= 0 && Ep <= AGC_POW_MAX)
                level = agc_pow_to_db(Ep);
            else if (Ep < 0)
                level = AGC_LEVEL_LOW;
            else
                level = AGC_LEVEL_HIGH;
        }
        a->gain_db = (a->ref_db - level) * c.A + a->gain_db;
        if (a->tlm) {
            ov_tlm_emit(a->tlm, a->gain_probe, static_cast<double>(static_cast<float>(a->gain_db)));
            ov_tlm_emit(a->tlm, a->level_probe, static_cast<double>(static_cast<float>(level)));
        }
        b = t;
        done += L;
    }
    a->g_last = b;
}

// ---- configuration ---------------------------------------------------------

extern "C" int agc_set_telemetry(agc_t* a, ov_tlm* tlm, const char* prefix, int decim) {
    if (!tlm) {
        a->tlm = nullptr;
        return OV_OK;
    }
    // A negative decimation would wrap into a huge unsigned one.
    if (decim < 1)
        return OV_ERR_INVALID;
    if (!prefix)
        prefix = "agc";
    char gain_name[OV_TLM_NAME_MAX];
    char level_name[OV_TLM_NAME_MAX];
    std::snprintf(gain_name, sizeof gain_name, "%s.gain_db", prefix);
    std::snprintf(level_name, sizeof level_name, "%s.level_db", prefix);
    const int gid = ov_tlm_probe(tlm, gain_name, static_cast<uint32_t>(decim));
    if (gid < 0)
        return OV_ERR_INVALID;
    const int lid = ov_tlm_probe(tlm, level_name, static_cast<uint32_t>(decim));
    if (lid < 0)
        return OV_ERR_INVALID;
    a->gain_probe = gid;
    a->level_probe = lid;
    a->tlm = tlm;
    return OV_OK;
}

extern "C" double agc_get_applied_gain_db(const agc_t* a) {
    const double g = a->g_last;
    if (g >= DBL_MIN && g <= DBL_MAX)
        return 20 * std::log10(g);
    if (g > DBL_MAX)
        return 6165.094311198335;
    return -6153.053111371775;
}

// ---- state -----------------------------------------------------------------

extern "C" uint64_t agc_state_bytes(const agc_t*) { return kStateBytes; }

extern "C" void agc_get_state(const agc_t* a, void* out) {
    ov::StateWriter w(out, kStateBytes, kTag, kVersion);
    w.put(a->ref_db);
    w.put(a->loop_bw);
    w.put(a->alpha);
    w.put(a->decim);
    w.put(a->clip_db);
    w.put(a->gain_update_period);
    w.put(a->gain_db);
    w.put(a->p_avg);
    w.put(a->g_last);
    w.put(a->update_count);
    w.put(a->clip_lin);
    w.put(uint32_t{0});
    w.put(uint64_t{0}); // the telemetry context is not saved
    w.put(uint64_t{0}); // nor are the probe ids
}

extern "C" int agc_set_state(agc_t* a, const void* blob) {
    if (!ov::state_header_ok(blob, kStateBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, kStateBytes);
    a->ref_db = r.get<double>();
    a->loop_bw = r.get<double>();
    a->alpha = r.get<double>();
    a->decim = r.get<uint64_t>();
    a->clip_db = r.get<double>();
    a->gain_update_period = r.get<uint64_t>();
    a->gain_db = r.get<double>();
    a->p_avg = r.get<double>();
    a->g_last = r.get<double>();
    a->update_count = r.get<uint64_t>();
    a->clip_lin = r.get<float>();
    return OV_OK;
}

// ---- design helper ---------------------------------------------------------

extern "C" uint64_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db) {
    if (!(loop_bw > 0) || !(alpha > 0 && alpha <= 1) || !(tol_db > 0))
        return 0;
    if (!std::isfinite(std::fabs(gain_err_db)))
        return 0;
    if (std::fabs(gain_err_db) <= tol_db)
        return 1;
    agc_t* a = agc_create(0.0, loop_bw, alpha);
    if (!a)
        return 0;
    const double amp = std::exp(-0.05 * gain_err_db * 2.302585092994046);
    const ov_cf32 x = {static_cast<float>(amp) * 0.8f, static_cast<float>(amp) * 0.6f};
    uint64_t H = ov::saturate_cast<uint64_t>(std::floor(16 / loop_bw));
    if (H > kSettleMaxSteps)
        H = kSettleMaxSteps;
    uint64_t result = 0;
    for (uint64_t k = 1; k <= H + 1; ++k) {
        (void)agc_step(a, x);
        if (std::fabs(a->gain_db - gain_err_db) <= tol_db) {
            result = k;
            break;
        }
    }
    agc_destroy(a);
    return result;
}

extern "C" uint64_t settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db) {
    return agc_settling_samples(loop_bw, alpha, gain_err_db, tol_db);
}
