// Code delay-locked loop: lifecycle, lock sizing, telemetry, the per-sample
// correlation at four taps, the epoch steps of both modes and the "DLL " blob.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "det/det_core.h"
#include "dll/dll_core.h"
#include "fft/fft_core.h"
#include "lo/lo_core.h"
#include "ov/ov_checked.h"
#include "ov/ov_probes.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {
constexpr char kTag[4] = {'D', 'L', 'L', ' '};
constexpr uint16_t kVersion = 7;
constexpr uint64_t kFixedBytes = 480;
constexpr double kInvTwo32 = 1.0 / 4294967296.0;

// Fraction of a cycle as a 32-bit phase or step: the one rule of the oscillator
// (reduced in double, so no negative, huge or NaN value meets a cast).
uint32_t frac_to_u32(double f) { return lo_freq_to_inc_inline(f); }

float mag(ov_cf32 v) { return std::sqrt(v.re * v.re + v.im * v.im); }
double sq(float m) { return static_cast<double>(m) * static_cast<double>(m); }
ov_cf32 scale(ov_cf32 v, float s) { return {v.re * s, v.im * s}; }
ov_cf32 add(ov_cf32 a, ov_cf32 b) { return {a.re + b.re, a.im + b.im}; }

// Band-limited replica at code position cp (chips): each chip is flat over its
// central half and ramps linearly to its neighbour over the half-chip around
// each boundary.
inline float replica(const dll_t* d, double cp) {
    const double two_l = 2.0 * static_cast<double>(d->code_len);
    double q = 2.0 * cp - 0.5;
    if (!(q >= -two_l && q < two_l)) {
        q = std::fmod(q, two_l); // far positions only come from huge offsets
        if (q != q)
            q = 0.0;
    }
    if (q < 0.0)
        q += two_l;
    if (q >= two_l) // a tiny negative remainder plus 2L rounds to 2L: that is position 0
        q -= two_l;
    const uint64_t j = static_cast<uint64_t>(q);
    const double f = q - static_cast<double>(j);
    const uint64_t jb = j + 1 == 2 * d->code_len ? 0 : (j + 1) >> 1;
    const double a = (d->code[j >> 1] & 1) ? -1.0 : 1.0;
    const double b = (d->code[jb] & 1) ? -1.0 : 1.0;
    return static_cast<float>(a * (1.0 - f) + b * f);
}

inline void mac(ov_cf32& acc, float r, ov_cf32 x) {
    acc.re += r * x.re;
    acc.im += r * x.im;
}

void place_noise_tap(dll_t* d) {
    const double g = std::floor(d->guard + 0.999);
    const double l = static_cast<double>(d->code_len);
    if (g >= 0.0 && 2.0 * g < l) {
        uint32_t x = d->rng;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        d->rng = x;
        const uint64_t gi = static_cast<uint64_t>(g);
        d->noise_offset = static_cast<double>(gi + x % (d->code_len - 2 * gi));
    } else {
        d->noise_offset = 0.0;
    }
}

// One look on a scaled prompt p and noise value w. A non-finite look is
// skipped, so one bad sample cannot poison the noise average until reset.
void look(dll_t* d, ov_cf32 p, ov_cf32 w) {
    const double pp = static_cast<double>(p.re) * p.re + static_cast<double>(p.im) * p.im;
    const double ww = static_cast<double>(w.re) * w.re + static_cast<double>(w.im) * w.im;
    if (!std::isfinite(pp) || !std::isfinite(ww))
        return;
    d->looks += 1;
    d->noise_est += (ww - d->noise_est) * std::max(d->alpha, 1.0 / static_cast<double>(d->looks));
    d->lock_sum += pp;
    d->lock_count += 1;
    if (d->lock_count >= d->avgs) {
        d->lock_stat = std::sqrt(2.0 * d->lock_sum / std::max(d->noise_est, 1e-12));
        lockdet_step(&d->ld, d->lock_stat);
        d->lock_sum = 0.0;
        d->lock_count = 0;
    }
}

// Codes longer than this are not examined for sidelobes (their ratio is 1): the
// transform's rounding must stay well inside half a chip on a square of up to L^2.
constexpr uint64_t kMaxSidelobeCode = uint64_t{1} << 24;

// How far the prompt can stand above the noise tap while it sits off the peak.
// Off the peak the prompt correlates with the code's own sidelobes, which stay
// put from epoch to epoch, while the noise tap, moved every epoch, averages
// them: on a clean signal the lock statistic then settles on sqrt(2 n
// C(m)^2 / mean C^2) instead of the noise's, and passes the threshold wherever
// a sidelobe stands out from the average, sidelobe power being signal power.
// Off the peak and at any SNR the prompt's power per look is at most the
// largest sidelobe's over the mean the noise tap sees (the offsets g .. L-g-1
// from the prompt) times the noise tap's: returns that ratio, at least 1, from
// the periodic autocorrelation C(m) = sum c_i c_(i+m) of the +-1 chips. An
// m-sequence, whose sidelobes are all -1, gives exactly 1; so does a code too
// short for the noise tap to leave the prompt, too long to examine, or one whose
// scratch cannot be allocated (the ratio then changes nothing).
double sidelobe_ratio(const uint8_t* code, uint64_t l, double guard) {
    const double gd = std::floor(guard + 0.999); // the noise tap's rule
    if (l < 3 || l > kMaxSidelobeCode || !(gd >= 0.0 && 2.0 * gd < static_cast<double>(l)))
        return 1.0;
    const uint64_t g = static_cast<uint64_t>(gd);
    auto* buf = static_cast<ov_cf64*>(std::malloc(2 * l * sizeof(ov_cf64)));
    fft_t* f = buf ? fft_create(l, -1, 1) : nullptr;
    if (!f) {
        std::free(buf);
        return 1.0;
    }
    ov_cf64* x = buf;
    ov_cf64* y = buf + l;
    for (uint64_t i = 0; i < l; ++i)
        x[i] = {(code[i] & 1) ? -1.0 : 1.0, 0.0};
    fft_execute_cf64(f, x, l, y, l);
    for (uint64_t k = 0; k < l; ++k)
        x[k] = {y[k].re * y[k].re + y[k].im * y[k].im, 0.0};
    // The power spectrum is real and even, so the forward transform gives L C(m).
    fft_execute_cf64(f, x, l, y, l);
    fft_destroy(f);
    double max_sq = 0.0, sum_sq = 0.0;
    const double inv_l = 1.0 / static_cast<double>(l);
    for (uint64_t m = 1; m < l; ++m) {
        const double c = std::nearbyint(y[m].re * inv_l); // an integer, of L's parity
        max_sq = std::max(max_sq, c * c);
        if (m >= g && m < l - g)
            sum_sq += c * c;
    }
    std::free(buf);
    // A noise tap that sees no sidelobe at all is floored at one chip's worth.
    const double mean_sq = std::max(sum_sq / static_cast<double>(l - 2 * g), 1.0);
    return std::max(max_sq / mean_sq, 1.0);
}

void clear_taps(dll_t* d) {
    d->E = d->P = d->Lt = d->N = ov_cf32{0.0f, 0.0f};
}

double clamp_error(double e) { return e > 1.0 ? 1.0 : (e < -1.0 ? -1.0 : e); }

// The loop's step on an epoch's discriminator output e, in either mode. A
// non-finite error (a NaN or infinite input in this epoch) leaves the loop as
// it was rather than poisoning the integrator until reset.
void steer(dll_t* d, double e) {
    if (!std::isfinite(e))
        return;
    const double ec = clamp_error(e);
    d->last_error = ec;
    d->lf.integ += d->lf.ki * ec;
    // The integrator is a rate in chips per epoch, like the proportional
    // correction: fed to the increment as a relative rate (through k1) its gain
    // would be L times the configured one, and the loop rings off the code.
    d->code_rate = 1.0 + d->lf.integ / static_cast<double>(d->code_len);
    // Both terms spread their chip correction over the next epoch.
    d->inc = frac_to_u32((1.0 + d->rate_aid) * d->k1 + (d->lf.integ + d->lf.kp * ec) * d->k3);
}

// End of a code period with one segment.
void epoch_single(dll_t* d, ov_cf32* out, size_t cap, size_t* written) {
    steer(d, 0.5 * (sq(mag(d->E)) - sq(mag(d->Lt))) / (sq(mag(d->P)) + 1e-12));
    const float s = 1.0f / static_cast<float>(d->sps * d->code_len);
    const ov_cf32 p = scale(d->P, s);
    look(d, p, scale(d->N, s));
    if (*written < cap)
        out[(*written)++] = p;
    clear_taps(d);
    place_noise_tap(d);
    if (d->tlm)
        dll_tlm_flush(d);
}

void close_segment(dll_t* d, uint64_t k) {
    const float s = 1.0f / static_cast<float>(d->seg_samples);
    look(d, scale(d->P, s), scale(d->N, s));
    d->p_part[k] = d->P;
    d->e_part[k] = d->E;
    d->l_part[k] = d->Lt;
    clear_taps(d);
}

// End of a code period in segments mode: pick the strongest full-period window
// across the previous and the current epoch and run the loop on it.
void epoch_segments(dll_t* d, ov_cf32* out, size_t cap, size_t* written) {
    const uint64_t S = d->segments;
    ov_cf32 acc{0.0f, 0.0f};
    for (uint64_t k = 0; k < S; ++k) {
        acc = add(acc, d->p_part[k]);
        d->p_prefix[k] = acc;
    }
    double best = static_cast<double>(mag(acc)) * d->k1;
    uint64_t best_d = 0;
    if (d->have_history) {
        for (uint64_t dd = S - 1; dd >= 1; --dd) {
            const double m = static_cast<double>(mag(add(d->p_suffix_prev[dd - 1], d->p_prefix[S - dd - 1]))) * d->k1;
            if (m > best) {
                best = m;
                best_d = dd;
            }
        }
    }
    ov_cf32 se{0.0f, 0.0f}, sl{0.0f, 0.0f};
    for (uint64_t k = S - best_d; k < S; ++k) {
        se = add(se, d->e_prev[k]);
        sl = add(sl, d->l_prev[k]);
    }
    for (uint64_t k = 0; k < S - best_d; ++k) {
        se = add(se, d->e_part[k]);
        sl = add(sl, d->l_part[k]);
    }
    const double spl = static_cast<double>(d->sps * d->code_len) * best;
    // The same loop as with one segment: the window is one code period too.
    steer(d, 0.5 * (sq(mag(se)) - sq(mag(sl))) / (spl * spl + 1e-12));
    const double g = best == 0.0 ? d->seg_samples : best * d->seg_samples;
    for (uint64_t k = 0; k < S && *written < cap; ++k)
        out[(*written)++] = {static_cast<float>(d->p_part[k].re / g), static_cast<float>(d->p_part[k].im / g)};
    ov_cf32 suf{0.0f, 0.0f};
    for (uint64_t k = 0; k < S; ++k) {
        suf = add(suf, d->p_part[S - 1 - k]);
        d->p_suffix_prev[k] = suf;
    }
    std::memcpy(d->e_prev, d->e_part, S * sizeof(ov_cf32));
    std::memcpy(d->l_prev, d->l_part, S * sizeof(ov_cf32));
    d->have_history = 1;
    d->seg_index = 0;
    place_noise_tap(d);
    if (d->tlm)
        dll_tlm_flush(d);
}

void seed(dll_t* d) {
    loop_filter_reset(&d->lf);
    d->phase = frac_to_u32(d->init_chip / static_cast<double>(d->code_len));
    d->inc = frac_to_u32(d->k1);
    d->code_phase = d->init_chip;
    d->code_rate = 1.0;
    clear_taps(d);
    d->last_error = 0.0;
    d->seg_index = 0;
    d->have_history = 0;
    d->rng = static_cast<uint32_t>(d->code_len) ^ 0x2545F491u;
    place_noise_tap(d);
    d->noise_est = d->lock_sum = d->lock_stat = 0.0;
    d->lock_count = d->looks = 0;
    lockdet_reset(&d->ld);
}

// Settings shared by dll_create and dll_init (code, L and sps already stored).
void setup(dll_t* d, uint64_t segments, double init_chip, double bn, double zeta, double spacing) {
    const double spl = static_cast<double>(d->sps) * static_cast<double>(d->code_len);
    d->k1 = 1.0 / spl;
    d->k2 = d->k1 * d->k1;
    d->k3 = 1.0 / (static_cast<double>(d->sps) * static_cast<double>(d->code_len) * static_cast<double>(d->code_len));
    d->spacing = spacing;
    d->guard = spacing + 2.0;
    d->init_chip = init_chip;
    d->bn = bn;
    d->zeta = zeta;
    d->rate_aid = 0.0;
    d->segments = segments;
    d->seg_chips = static_cast<double>(d->code_len) / static_cast<double>(segments);
    d->seg_samples = spl / static_cast<double>(segments);
    d->tlm = nullptr;
    std::memset(d->probe_ids, 0, sizeof d->probe_ids);
    d->sidelobe_ratio = sidelobe_ratio(d->code, d->code_len, d->guard);
    loop_filter_init(&d->lf, bn, zeta, 1.0);
    dll_configure_lock(d, 20, 1e-3, 0.0);
}

ov_cf32** arrays(dll_t* d) {
    static_assert(offsetof(dll_t, l_prev) - offsetof(dll_t, p_part) == 6 * sizeof(ov_cf32*));
    return &d->p_part;
}
} // namespace

// ---- lifecycle --------------------------------------------------------------

dll_t* dll_create(const uint8_t* code, uint64_t code_len, uint64_t sps, uint64_t segments, double init_chip,
                  double bn, double zeta, double spacing) {
    if (!code || code_len == 0)
        return ov::refuse("code must hold at least one chip");
    if (segments == 0)
        return ov::refuse("segments must be >= 1");
    if (sps == 0)
        sps = 1;
    uint64_t spl;
    if (!ov::checked_mul(sps, code_len, &spl))
        return ov::refuse("sps * len(code) must fit in 64 bits");
    if (spl < 2)
        return ov::refuse("sps * len(code) must be >= 2");
    if (segments > spl)
        return ov::refuse("segments must be <= sps * len(code) (%llu)", static_cast<unsigned long long>(spl));
    if (!std::isfinite(spacing) || spacing < 0.0)
        return ov::refuse("spacing must be finite and >= 0");
    if (!std::isfinite(init_chip) || init_chip < 0.0)
        return ov::refuse("init_chip must be finite and >= 0");
    auto* d = static_cast<dll_t*>(std::calloc(1, sizeof(dll_t)));
    if (!d)
        return nullptr;
    auto* copy = static_cast<uint8_t*>(std::malloc(code_len));
    if (!copy) {
        std::free(d);
        return nullptr;
    }
    std::memcpy(copy, code, code_len);
    d->code = copy;
    d->owns_code = 1;
    d->code_len = code_len;
    d->sps = sps;
    if (segments > 1) {
        ov_cf32** arr = arrays(d);
        for (int i = 0; i < 7; ++i) {
            arr[i] = static_cast<ov_cf32*>(std::calloc(segments, sizeof(ov_cf32)));
            if (!arr[i]) {
                dll_destroy(d);
                return nullptr;
            }
        }
    }
    setup(d, segments, init_chip, bn, zeta, spacing);
    seed(d);
    return d;
}

void dll_init(dll_t* d, const uint8_t* code, uint64_t code_len, uint64_t sps, double init_chip, double bn,
              double zeta, double spacing) {
    std::memset(d, 0, sizeof *d);
    d->code = code;
    d->owns_code = 0;
    d->code_len = code_len ? code_len : 1;
    d->sps = sps ? sps : 1;
    setup(d, 1, init_chip, bn, zeta, spacing);
    seed(d);
}

void dll_destroy(dll_t* d) {
    if (!d || !d->owns_code) // dll_init memory belongs to the caller
        return;
    ov_cf32** arr = arrays(d);
    for (int i = 0; i < 7; ++i)
        std::free(arr[i]);
    std::free(const_cast<uint8_t*>(d->code));
    std::free(d);
}

void dll_reset(dll_t* d) { seed(d); }

// ---- configuration ----------------------------------------------------------

void dll_configure(dll_t* d, double bn, double zeta) {
    d->bn = bn;
    d->zeta = zeta;
    loop_filter_configure(&d->lf, bn, zeta, 1.0);
}

double dll_get_bn(const dll_t* d) { return d->bn; }
void dll_set_bn(dll_t* d, double bn) { dll_configure(d, bn, d->zeta); }
void dll_set_rate_aid(dll_t* d, double x) { d->rate_aid = x; }
double dll_get_code_phase(const dll_t* d) { return d->code_phase; }
double dll_get_code_rate(const dll_t* d) { return d->code_rate; }
double dll_get_last_error(const dll_t* d) { return d->last_error; }
uint64_t dll_get_segments(const dll_t* d) { return d->segments; }
int dll_get_locked(const dll_t* d) { return static_cast<int>(d->ld.locked); }
double dll_get_lock_stat(const dll_t* d) { return d->lock_stat; }
double dll_get_noise_est(const dll_t* d) { return d->noise_est; }

int dll_configure_lock(dll_t* d, uint64_t n_looks, double pfa, double ref_snr_db) {
    if (!(pfa > 0.0 && pfa < 1.0))
        return ov::refuse_status(OV_ERR_INVALID, "pfa must lie in (0, 1)");
    if (n_looks > static_cast<uint64_t>(INT32_MAX))
        return ov::refuse_status(OV_ERR_INVALID, "n_looks must be at most 2**31 - 1");
    const uint64_t n = n_looks ? n_looks : 1;
    const double ref =
        ref_snr_db > 0.0 ? ref_snr_db : 10.0 * std::log10(static_cast<double>(std::max<uint64_t>(64 * n, 2048)) - 1.0);
    const double alpha = det_ema_alpha(0.0, ref);
    // pfa is the chance of a declaration off the code: the noise tap's power
    // stands for the prompt's there only up to the code's sidelobe ratio.
    const double thr = det_threshold_noncoherent(pfa, static_cast<int32_t>(n)) * std::sqrt(d->sidelobe_ratio);
    const int32_t n_up = det_verify_count(pfa, 0.001 * pfa);
    dll_configure_lock_raw(d, n, static_cast<uint32_t>(n_up), 2, thr, thr, alpha);
    return OV_OK;
}

void dll_configure_lock_raw(dll_t* d, uint64_t avgs, uint32_t n_up, uint32_t n_down, double up, double down,
                            double alpha) {
    lockdet_init(&d->ld, up, down, n_up, n_down);
    lockdet_reset(&d->ld);
    d->avgs = avgs ? avgs : 1;
    d->alpha = alpha;
    d->lock_sum = d->noise_est = d->lock_stat = 0.0;
    d->lock_count = d->looks = 0;
}

int dll_set_telemetry(dll_t* d, ov_tlm* tlm, const char* prefix, int decim) {
    static const char* const kNames[] = {"e", "rate", "lock", "locked"};
    return ov::attach_probes(d, tlm, prefix, "code", kNames, decim);
}

void dll_tlm_flush(dll_t* d) {
    if (!d->tlm)
        return; // nothing to form the values for
    const double v[] = {d->last_error, d->code_rate, d->lock_stat, static_cast<double>(d->ld.locked)};
    ov::emit_probes(d, v);
}

// ---- processing -------------------------------------------------------------

size_t dll_steps(dll_t* d, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap) {
    size_t written = 0;
    const double l = static_cast<double>(d->code_len);
    const uint64_t S = d->segments;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t mid = d->phase + (d->inc >> 1);
        const double pos = static_cast<double>(mid) * kInvTwo32 * l;
        double pn = pos + d->noise_offset;
        if (pn >= l)
            pn -= l;
        double pe = pos + d->spacing;
        if (pe >= l)
            pe -= l;
        double pl = pos - d->spacing;
        if (pl < 0.0)
            pl += l;
        mac(d->N, replica(d, pn), x[i]);
        mac(d->P, replica(d, pos), x[i]);
        mac(d->E, replica(d, pe), x[i]);
        mac(d->Lt, replica(d, pl), x[i]);
        const uint32_t old = d->phase;
        d->phase = old + d->inc;
        d->code_phase = static_cast<double>(d->phase) * kInvTwo32 * l;
        const bool wrapped = d->phase < old;
        if (S >= 2 && !wrapped) {
            while (d->seg_index < S - 1 &&
                   d->code_phase >= static_cast<double>(d->seg_index + 1) * d->seg_chips) {
                close_segment(d, d->seg_index);
                d->seg_index += 1;
            }
        }
        if (!wrapped)
            continue;
        if (S == 1) {
            epoch_single(d, out, cap, &written);
        } else {
            // A step longer than a segment can wrap before the last boundaries
            // were crossed: those segments are empty, not last epoch's.
            for (uint64_t k = d->seg_index; k + 1 < S; ++k)
                d->p_part[k] = d->e_part[k] = d->l_part[k] = ov_cf32{0.0f, 0.0f};
            close_segment(d, S - 1);
            epoch_segments(d, out, cap, &written);
        }
    }
    return written;
}

size_t dll_steps_max_out(const dll_t*) { return 0; }

void dll_lock_look(dll_t* d, uint64_t samples) {
    const float s = 1.0f / static_cast<float>(samples ? samples : 1);
    look(d, scale(d->P, s), scale(d->N, s));
    d->N = ov_cf32{0.0f, 0.0f};
}

void dll_lock_epoch(dll_t* d) { place_noise_tap(d); }

uint64_t dll_lookback_segments(uint64_t n, double snr_db) {
    if (n == 0)
        return 1;
    const double target = std::ceil(static_cast<double>(n) * (1.0 - std::pow(10.0, -snr_db / 10.0)));
    uint64_t best = 1;
    double best_dist = std::fabs(1.0 - target);
    auto consider = [&](uint64_t dv) {
        const double dist = std::fabs(static_cast<double>(dv) - target);
        if (dist < best_dist || (dist == best_dist && dv < best)) {
            best = dv;
            best_dist = dist;
        }
    };
    for (uint64_t i = 1; i <= n / i; ++i) {
        if (n % i == 0) {
            consider(i);
            consider(n / i);
        }
    }
    return n / best;
}

// ---- state ------------------------------------------------------------------

uint64_t dll_state_bytes(const dll_t* d) { return kFixedBytes + (d->segments >= 2 ? 48 * d->segments : 0); }

void dll_get_state(const dll_t* d, void* out) {
    const uint64_t total = dll_state_bytes(d);
    ov::StateWriter w(out, total, kTag, kVersion);
    const uint64_t z64 = 0;
    const uint32_t z32 = 0;
    w.put(d->lf);
    w.put(d->phase);
    w.put(d->inc);
    w.put(d->k1);
    w.put(z64);
    w.put(z64);
    w.put(d->code_len);
    w.put(d->sps);
    w.put(1.0 / static_cast<double>(d->sps));
    w.put(d->k1);
    w.put(d->k2);
    w.put(d->k3);
    w.put(d->spacing);
    w.put(d->code_phase);
    w.put(d->code_rate);
    w.put(d->rate_aid);
    w.put(d->init_chip);
    w.put(d->bn);
    w.put(d->zeta);
    w.put(d->E);
    w.put(d->P);
    w.put(d->Lt);
    w.put(d->last_error);
    w.put(d->segments);
    w.put(d->seg_chips);
    w.put(d->seg_samples);
    w.put(d->seg_index);
    for (int i = 0; i < 7; ++i)
        w.put(z64);
    w.put(static_cast<int32_t>(d->have_history));
    w.put(d->N);
    w.put(z32);
    w.put(d->noise_offset);
    w.put(d->guard);
    w.put(d->rng);
    w.put(z32);
    w.put(d->noise_est);
    w.put(d->alpha);
    w.put(d->lock_sum);
    w.put(d->lock_count);
    w.put(d->avgs);
    w.put(d->lock_stat);
    w.put(d->looks);
    w.put(d->ld);
    w.put(z64);
    w.put(z64);
    w.put(static_cast<int32_t>(d->probe_ids[0]));
    w.put(static_cast<int32_t>(d->probe_ids[1]));
    w.put(z64);
    if (d->segments >= 2) {
        const uint64_t bytes = d->segments * sizeof(ov_cf32);
        w.put_bytes(d->p_part, bytes);
        w.put_bytes(d->e_part, bytes);
        w.put_bytes(d->l_part, bytes);
        w.put_bytes(d->p_suffix_prev, bytes);
        w.put_bytes(d->e_prev, bytes);
        w.put_bytes(d->l_prev, bytes);
    }
}

int dll_set_state(dll_t* d, const void* blob) {
    if (!d)
        return OV_ERR_INVALID;
    const uint64_t total = dll_state_bytes(d);
    if (!ov::state_header_ok(blob, total, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, total);
    dll_t s = *d;
    s.lf = r.get<loop_filter_t>();
    s.phase = r.get<uint32_t>();
    s.inc = r.get<uint32_t>();
    const double inv_spl = r.get<double>();
    r.get<uint64_t>(); // zero word and padding
    r.get<uint64_t>(); // code pointer
    s.code_len = r.get<uint64_t>();
    s.sps = r.get<uint64_t>();
    const double inv_sps = r.get<double>();
    s.k1 = r.get<double>();
    s.k2 = r.get<double>();
    s.k3 = r.get<double>();
    s.spacing = r.get<double>();
    s.code_phase = r.get<double>();
    s.code_rate = r.get<double>();
    s.rate_aid = r.get<double>();
    s.init_chip = r.get<double>();
    s.bn = r.get<double>();
    s.zeta = r.get<double>();
    s.E = r.get<ov_cf32>();
    s.P = r.get<ov_cf32>();
    s.Lt = r.get<ov_cf32>();
    s.last_error = r.get<double>();
    s.segments = r.get<uint64_t>();
    s.seg_chips = r.get<double>();
    s.seg_samples = r.get<double>();
    s.seg_index = r.get<uint64_t>();
    for (int i = 0; i < 7; ++i)
        r.get<uint64_t>(); // array pointers
    s.have_history = r.get<int32_t>();
    s.N = r.get<ov_cf32>();
    r.get<uint32_t>();
    s.noise_offset = r.get<double>();
    s.guard = r.get<double>();
    s.rng = r.get<uint32_t>();
    r.get<uint32_t>();
    s.noise_est = r.get<double>();
    s.alpha = r.get<double>();
    s.lock_sum = r.get<double>();
    s.lock_count = r.get<uint64_t>();
    s.avgs = r.get<uint64_t>();
    s.lock_stat = r.get<double>();
    s.looks = r.get<uint64_t>();
    s.ld = r.get<lockdet_t>();
    // The code copy, the arrays and the telemetry binding are the object's own:
    // a blob of another code length, sps or segment count would index past them.
    if (s.code_len != d->code_len || s.sps != d->sps || s.segments != d->segments || s.seg_index >= s.segments ||
        !std::isfinite(s.spacing) || !std::isfinite(s.noise_offset) || !std::isfinite(s.guard) ||
        !std::isfinite(s.init_chip))
        return OV_ERR_INVALID;
    // Nor may the values the object derives from its configuration differ: a
    // corrupted scale or gain would take the loop, and its outputs, anywhere.
    loop_filter_t gains{};
    loop_filter_init(&gains, s.bn, s.zeta, 1.0);
    if (inv_spl != d->k1 || inv_sps != 1.0 / static_cast<double>(d->sps) || s.k1 != d->k1 || s.k2 != d->k2 ||
        s.k3 != d->k3 || s.seg_chips != d->seg_chips || s.seg_samples != d->seg_samples ||
        s.guard != s.spacing + 2.0 || s.lf.bn != s.bn || s.lf.zeta != s.zeta || s.lf.t != 1.0 ||
        s.lf.kp != gains.kp || s.lf.ki != gains.ki)
        return OV_ERR_INVALID;
    *d = s;
    if (d->segments >= 2) {
        const auto* b = static_cast<const uint8_t*>(blob) + kFixedBytes;
        const uint64_t bytes = d->segments * sizeof(ov_cf32);
        ov_cf32* dst[6] = {d->p_part, d->e_part, d->l_part, d->p_suffix_prev, d->e_prev, d->l_prev};
        for (int i = 0; i < 6; ++i)
            std::memcpy(dst[i], b + i * bytes, bytes);
    }
    return OV_OK;
}
