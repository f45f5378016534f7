// Automatic gain control: lifecycle, the block path, telemetry, state and the
// settling estimate. The per-sample step lives in the header so that the rate
// converter inlines the same arithmetic.
#include "agc/agc_core.h"

#include <emmintrin.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ov/ov_checked.h"
#include "ov/ov_probes.h"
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
// clips the output and returns the sum of the squares of its components
// before clipping, which bounds every one of them. Inlined into agc_steps,
// as the compiler does with a single caller: out of line, the per-sample
// loop beside it there came out slower.
[[gnu::always_inline]] inline float ramp_chunk(const ov_cf32* x, ov_cf32* y, uint64_t L, double inv_L, double b,
                                               double t, float lim) {
    const double step = (t - b) * inv_L;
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
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// The detector's power of a finite chunk: the squares of the clipped output
// components, summed in ramp_chunk's lanes and order. Ramped at a gain of
// one, each component of y is itself, and clipping it again changes nothing,
// so where nothing was clipped the sum is ramp_chunk's to the bit. Rare:
// out of line.
[[gnu::noinline]] float clipped_chunk_power(ov_cf32* y, uint64_t L, float lim) {
    return ramp_chunk(y, y, L, 0.0, 1.0, 1.0, lim);
}

// A chunk's mean power from its sum of squares, inside [0, 2^257].
double chunk_mean(float sum, double inv_L) {
    const double E = static_cast<double>(sum) * inv_L;
    if (E < 0)
        return 0;
    return E <= AGC_POW_MAX ? E : AGC_POW_MAX;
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
// is taken over the clipped components of the others; their number goes to
// *counted (the mean is 0 when there are none).
double ramp_chunk_sparse(const ov_cf32* x, ov_cf32* y, uint64_t L, double inv_L, double b, double t, float lim,
                         uint64_t* counted) {
    const double step = (t - b) * inv_L;
    float acc = 0.0f;
    uint64_t n = 0;
    double k = 1.0;
    for (uint64_t i = 0; i < L; ++i, k += 1.0) {
        const float g = static_cast<float>(k * step + b);
        const ov_cf32 v = x[i];
        const float yr = agc_clip(v.re * g, lim);
        const float yi = agc_clip(v.im * g, lim);
        if (std::isfinite(v.re) && std::isfinite(v.im)) {
            acc += yr * yr + yi * yi;
            ++n;
        }
        y[i].re = v.re != v.re ? v.re : yr;
        y[i].im = v.im != v.im ? v.im : yi;
    }
    *counted = n;
    if (n == 0)
        return 0.0;
    double E = static_cast<double>(acc) * (1.0 / static_cast<double>(n));
    if (!(E <= AGC_POW_MAX))
        E = AGC_POW_MAX;
    return E;
}

// ---- one loop update per sample -----------------------------------------------
//
// At one loop update per sample the loop is a single serial chain: each
// sample's gain waits for the previous sample's whole update, through both
// decibel conversions and a division. The two paths below break the chain.
// From quicker forms of the same arithmetic (a table in place of the
// division, the amplitude series reordered, the exact gain joining one sample
// late) they guess the next amplitude and run the next sample on it, while
// the exact update is worked out beside it, off the chain. A guess whose
// single-precision gain differs from the exact one in any bit sends the
// sample through the plain rule again, so the bits are the plain rule's; the
// guess holds on nearly every sample.

// agc_pow_to_db(p) less 10 log10(2) times p's binary exponent, as a function
// of p's mantissa M in [1, 2): K s (1 + s^2 / 3) with s = (M - 1) / (M + 1).
// One quadratic per 1/512 of M about the segment's centre: the Taylor cubic
// with its cubic term folded into the linear one (that term's best linear fit
// over the segment), within 4e-10 dB.
struct LevelSeg {
    double c0, c1, c2, unused; // four doubles: a row is one shift away
};
constexpr int kLevelSegBits = 9;
constexpr std::array<LevelSeg, 1 << kLevelSegBits> kLevelSegs = [] {
    std::array<LevelSeg, 1 << kLevelSegBits> seg{};
    const double K = 2.885390081777927 * 3.010299956639812;
    const double n = 1 << kLevelSegBits;
    const double h = 0.5 / n; // half a segment
    for (int i = 0; i < (1 << kLevelSegBits); ++i) {
        const double B = 2 + (i + 0.5) / n; // M + 1 at the centre
        const double s = 1 - 2 / B;
        const double s1 = 2 / (B * B), s2 = -2 * s1 / B, s3 = -3 * s2 / B; // ds/dM, d2s/dM2, d3s/dM3
        const double f0 = K * (s + s * s * s / 3);
        const double f1 = K * (1 + s * s) * s1;
        const double f2 = K * (2 * s * s1 * s1 + (1 + s * s) * s2);
        const double f3 = K * (2 * s1 * s1 * s1 + 6 * s * s1 * s2 + (1 + s * s) * s3);
        seg[i] = {f0, f1 + f3 / 6 * 0.75 * h * h, f2 / 2, 0};
    }
    return seg;
}();

constexpr double kLog2AmpPerDb = 0.16609640474436813; // agc_db_to_log2_amp's factor

// agc_amp_frac's series rewritten in f (its t is f ln 2).
constexpr double kLn2 = 0.6931471805599453;
constexpr double kF1 = kLn2, kF2 = 0.5 * kLn2 * kLn2, kF3 = 0.16666666666666666 * kLn2 * kLn2 * kLn2,
                 kF4 = 0.041666666666666664 * kLn2 * kLn2 * kLn2 * kLn2;

[[gnu::always_inline]] inline uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

[[gnu::always_inline]] inline __m128d bits_pd(long long u) { return _mm_castsi128_pd(_mm_set_epi64x(0, u)); }

// The unbiased binary exponent of the low double as a double: its exponent
// field put under 2^52's, less 2^52 + 1023 (the sign bit must be clear or
// the field masked).
[[gnu::always_inline]] inline double exponent_of(__m128d v) {
    const __m128i field = _mm_srli_epi64(_mm_castpd_si128(v), 52);
    return _mm_cvtsd_f64(_mm_sub_sd(_mm_castsi128_pd(_mm_or_si128(field, _mm_set_epi64x(0, 0x4330000000000000ll))),
                                    _mm_set_sd(4503599627370496.0 + 1023)));
}

// The binary exponent of a guessed amplitude: 2^k (exactly) and k (as a
// double), for an amplitude whose k lies in [-1022, 1022]; false otherwise.
struct Octave {
    __m128d pow2;
    double k;
};

[[gnu::always_inline]] inline bool octave_of(double amp, Octave* o) {
    const __m128d field = _mm_and_pd(_mm_set_sd(amp), bits_pd(0x7FF0000000000000ll));
    o->k = exponent_of(field);
    o->pow2 = field;
    return o->k >= -1022 && o->k <= 1022;
}

// agc_db_to_amp(x) exactly, sooner when the floor of its binary logarithm is
// o's k (which keeps x inside agc_db_to_amp's range).
[[gnu::always_inline]] inline double amp_in_octave(double x, const Octave& o) {
    const double m = agc_db_to_log2_amp(x);
    if (m >= o.k && m < o.k + 1)
        return agc_amp_frac(m - o.k) * _mm_cvtsd_f64(o.pow2);
    return agc_db_to_amp(x);
}

// A guessed 2^(f + k) for f in [0, 1), pow2 holding the bits of 2^k (k in
// [-1022, 1022]): agc_amp_frac's series reordered for a shorter chain, in
// [1, 2), times 2^k by adding to its exponent field.
[[gnu::always_inline]] inline double amp_of_frac(double f, __m128i pow2) {
    const double f2 = f * f;
    const double frac = ((1 + kF1 * f) + kF2 * f2) + (f2 * f) * (kF3 + kF4 * f);
    return _mm_cvtsd_f64(_mm_castsi128_pd(
        _mm_add_epi64(_mm_castpd_si128(_mm_set_sd(frac)), _mm_sub_epi64(pow2, _mm_set_epi64x(0, 0x3FF0000000000000ll)))));
}

// The guessed amplitude 2^(f + k) for an f just outside [0, 1) (the gain
// crossing into the next octave either way), through the same series; 0
// (no guess: the next update works it out) further out. Inline and without a
// library call, so the fast paths need no call and keep their values in
// registers.
[[gnu::always_inline]] inline double amp_near_octave(double f, const Octave& o) {
    // The octave one up or down: f moved by one, 2^k's exponent field by one.
    const bool down = f < 0;
    f = down ? f + 1 : f - 1;
    const double k = down ? o.k - 1 : o.k + 1;
    if (!(f >= 0 && f < 1) || !(k >= -1022 && k <= 1022))
        return 0.0;
    const long long step = down ? -(1ll << 52) : (1ll << 52);
    return amp_of_frac(f, _mm_add_epi64(_mm_castpd_si128(o.pow2), _mm_set_epi64x(0, step)));
}

// What one update hands the next: the guessed amplitude, and the guessed
// log2_next (the logarithm of the update's amplitude once AC times its level
// is taken off, AC = 4 loop_bw log2(10)/20).
struct Guess {
    double amp;
    double log2_next;
};

// The guess for the update after this one, for a sample of power X (before
// the gain) taken at the guessed amplitude `amp` (o: its octave): the
// detector fed amp^2 X, the level from the table, the amplitude from log2_now
// (this update's log2_next). `log2_exact` is log2(10)/20 gain_db + 2 AC
// ref_db with this update's exact gain_db before it: the next update's
// log2_next is that less this update's guessed AC level, so the exact gain
// joins the guesses one update late, off the serial path.
[[gnu::always_inline]] inline Guess guess_next(double amp, const Octave& o, double X, double p_before,
                                               double alpha, double AC, double log2_now, double log2_exact) {
    const double g2 = amp * amp;
    const double p = alpha >= 1 ? g2 * X : p_before * (1 - alpha) + (alpha * X) * g2;
    // p's mantissa, its offset from the centre of its table segment, and its
    // exponent, by vector bit operations (the integer unit's round trip
    // would sit on the serial path).
    const __m128d pv = _mm_set_sd(p);
    const __m128d mant = _mm_or_pd(_mm_and_pd(pv, bits_pd(0x000FFFFFFFFFFFFFll)), bits_pd(0x3FF0000000000000ll));
    const __m128d centre = _mm_or_pd(_mm_and_pd(pv, bits_pd(0x000FF80000000000ll)), bits_pd(0x3FF0040000000000ll));
    const double d = _mm_cvtsd_f64(_mm_sub_sd(mant, centre));
    const double e = exponent_of(pv);
    uint64_t pb;
    std::memcpy(&pb, &p, sizeof pb);
    const LevelSeg& c = kLevelSegs[(pb >> (52 - kLevelSegBits)) & ((1u << kLevelSegBits) - 1)];
    // AC times the level, the table's row joining last.
    const double ad = AC * d;
    const double ae = (AC * 3.010299956639812) * e;
    const double fine = c.c1 * ad + c.c2 * (ad * d);
    const double f = (((log2_now - o.k) - ae) - AC * c.c0) - fine;
    Guess next;
    next.log2_next = log2_exact - (ae + (AC * c.c0 + fine));
    if (f >= 0 && f < 1) {
        next.amp = amp_of_frac(f, _mm_castpd_si128(o.pow2));
    } else {
        next.amp = amp_near_octave(f, o);
    }
    return next;
}

// Exact guesses for agc_step's next update, from the loop as it stands.
void refresh_guesses(agc_t* a) {
    a->amp_next = agc_db_to_amp(a->gain_db);
    a->log2_next = kLog2AmpPerDb * a->gain_db + (4 * a->loop_bw * kLog2AmpPerDb) * a->ref_db;
}

// The plain rule, for a sample the guess missed or the fast path leaves
// alone; kept out of line, off the fast path's code.
[[gnu::noinline]] ov_cf32 step_resync(agc_t* a, ov_cf32 x) {
    const ov_cf32 y = agc_step_plain(a, x);
    refresh_guesses(a);
    return y;
}

// agc_clip on both halves at once, for a clip level c that is not NaN (one
// derived by agc_db_to_amp never is): the maximum with -c, then the minimum
// with c, each keeping its first operand on a tie, as agc_clip does with
// signed zeros. *clipped (when asked): whether either component of the low
// half came out changed.
[[gnu::always_inline]] inline __m128 clip_pair(__m128 v, float c, bool* clipped = nullptr) {
    const __m128 hi = _mm_set1_ps(c), lo = _mm_set1_ps(-c);
    if (c > 0) {
        // maxps and minps keep their second operand on a tie and for a NaN:
        // agc_clip's result too unless c is zero (a tie of signed zeros).
        const __m128 r = _mm_min_ps(_mm_max_ps(v, lo), hi);
        if (clipped) // a component changed, a NaN included
            *clipped = (_mm_movemask_ps(_mm_cmpneq_ps(r, v)) & 3) != 0;
        return r;
    }
    const __m128 ge = _mm_cmpge_ps(v, lo); // false for a NaN, which gives -c
    const __m128 r = _mm_or_ps(_mm_and_ps(ge, v), _mm_andnot_ps(ge, lo));
    const __m128 le = _mm_cmple_ps(r, hi);
    if (clipped)
        *clipped = (_mm_movemask_ps(_mm_and_ps(ge, le)) & 3) != 3;
    return _mm_or_ps(_mm_and_ps(le, r), _mm_andnot_ps(le, hi));
}

// yr^2 + yi^2 of the low half in single precision: ramp_chunk's sum for
// L = 1, whose other partial sums are zeros and add nothing to squares.
[[gnu::always_inline]] inline float pair_power(__m128 y) {
    const __m128 sq = _mm_mul_ps(y, y);
    return _mm_cvtss_f32(_mm_add_ss(sq, _mm_shuffle_ps(sq, sq, 1)));
}

// One sample of the block path at decim 1, a chunk of one, taken at gain g:
// its output before clipping, whether clipping changes it, and the loop
// after it.
struct OneChunk {
    __m128 y;   // (yr, yi) in the low half
    __m128 out; // y clipped: the output
    bool clipped;
    double p_avg, level, gain_db;
};

// The loop of a chunk of one on `sum`, ramp_chunk's sum of squares for
// L = 1 (its other partial sums are zeros, which add nothing to squares).
[[gnu::always_inline]] inline void loop_of_one(OneChunk* r, float sum, double p_before, double w, double A,
                                               double ref_db, double gain_db) {
    // 1/L is 1. !(E <= 2^257) reads 2^257: minsd gives its second operand
    // for a NaN.
    const double E = _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(static_cast<double>(sum)), _mm_set_sd(AGC_POW_MAX)));
    if (w >= 1) {
        r->p_avg = E;
        r->level = agc_pow_to_db(E);
    } else {
        r->p_avg = (E - p_before) * w + p_before;
        r->level = agc_detector_level(r->p_avg);
    }
    r->gain_db = (ref_db - r->level) * A + gain_db;
}

// A chunk of one taken at gain g; the loop on its clipped components with
// kClipped, else on its components as they are.
template <bool kClipped>
[[gnu::always_inline]] inline OneChunk one_chunk(float g, __m128 s, double p_before, double w, double A,
                                                 double ref_db, double gain_db, float lim) {
    OneChunk r;
    r.y = _mm_mul_ps(s, _mm_set1_ps(g));
    r.out = clip_pair(r.y, lim, &r.clipped);
    loop_of_one(&r, pair_power(kClipped ? r.out : r.y), p_before, w, A, ref_db, gain_db);
    return r;
}

// The loop on the sample's components as they are: the detector's power only
// where nothing is clipped (r.clipped false), which keeps the clip off the
// loop's serial path.
[[gnu::always_inline]] inline OneChunk chunk_of_one(float g, __m128 s, double p_before, double w, double A,
                                                    double ref_db, double gain_db, float lim) {
    return one_chunk<false>(g, s, p_before, w, A, ref_db, gain_db, lim);
}

// chunk_of_one measured as the detector measures, on the clipped components;
// for the rare clipped sample, out of line.
[[gnu::noinline]] OneChunk clipped_chunk_of_one(float g, __m128 s, double p_before, double w, double A,
                                                double ref_db, double gain_db, float lim) {
    return one_chunk<true>(g, s, p_before, w, A, ref_db, gain_db, lim);
}

[[gnu::always_inline]] inline bool finite_sample(ov_cf32 s) {
    return std::isfinite(s.re) && std::isfinite(s.im);
}

// A sample as the low half of a vector, and back.
[[gnu::always_inline]] inline __m128 pair_of(const ov_cf32& s) {
    return _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(&s)));
}

[[gnu::always_inline]] inline ov_cf32 sample_of(__m128 v) {
    ov_cf32 s;
    _mm_store_sd(reinterpret_cast<double*>(&s), _mm_castps_pd(v));
    return s;
}

// |s|^2 in double precision, from exact squares, re first.
[[gnu::always_inline]] inline double power_of(__m128 s) {
    const __m128d d = _mm_cvtps_pd(s);
    const __m128d sq = _mm_mul_pd(d, d);
    return _mm_cvtsd_f64(_mm_add_sd(sq, _mm_unpackhi_pd(sq, sq)));
}

// agc_steps at decim 1 (or 0): the ramp of a one-sample chunk is its target,
// (t - b) + b, and the loop updates on every sample.
//
// A sample run on its guess is checked when the next sample comes (or at the
// end of the block), and run again exactly, before the next one runs, when
// its guess missed: the check waits for the exact gain of the update before
// it, at the end of the longest chain of exact arithmetic, and taking it one
// sample later keeps that wait from holding up the sample in between.
template <bool kTelemetry>
void steps_each(agc_t* a, const ov_cf32* x, ov_cf32* y, size_t n, float lim) {
    const double ref_db = a->ref_db, w = a->alpha, A = 4 * a->loop_bw, AC = A * kLog2AmpPerDb;
    double b = a->g_last, gain_db = a->gain_db, p_avg = a->p_avg;
    Guess guess{(agc_db_to_amp(gain_db) - b) + b, kLog2AmpPerDb * gain_db + AC * ref_db};
    auto report = [&](double gain, double level) {
        if (kTelemetry) {
            ov_tlm_emit(a->tlm, a->gain_probe, static_cast<double>(static_cast<float>(gain)));
            ov_tlm_emit(a->tlm, a->level_probe, static_cast<double>(static_cast<float>(level)));
        }
    };
    // Sample i by the plain rule from the loop as it stands (a clipped sample
    // measured on its clipped components); exact guesses for the next.
    auto exact = [&](size_t i, ov_cf32 s) {
        const double t = agc_db_to_amp(gain_db);
        const float g = static_cast<float>((t - b) + b);
        b = t;
        if (!finite_sample(s)) {
            // Passed as ramp_chunk_sparse passes it; the loop stays, and the
            // next ramp starts and ends at t.
            y[i] = ov_cf32{s.re != s.re ? s.re : agc_clip(s.re * g, lim),
                           s.im != s.im ? s.im : agc_clip(s.im * g, lim)};
            guess = Guess{t, kLog2AmpPerDb * gain_db + AC * ref_db};
            return;
        }
        OneChunk r = chunk_of_one(g, pair_of(s), p_avg, w, A, ref_db, gain_db, lim);
        if (r.clipped)
            r = clipped_chunk_of_one(g, pair_of(s), p_avg, w, A, ref_db, gain_db, lim);
        y[i] = sample_of(r.out);
        p_avg = r.p_avg;
        gain_db = r.gain_db;
        report(r.gain_db, r.level);
        guess = Guess{(agc_db_to_amp(gain_db) - t) + t, kLog2AmpPerDb * gain_db + AC * ref_db};
    };
    // The sample run on its guess and not yet checked: its index, input and
    // guessed gain, the octave of the guess, the loop before it and its update.
    struct Pending {
        size_t i;
        ov_cf32 s;
        float g;
        Octave o;
        double gain_before, p_before, gain_after, level;
    } pend{};
    bool pending = false;
    auto settle = [&] {
        const double t = amp_in_octave(pend.gain_before, pend.o);
        const float g = static_cast<float>((t - b) + b);
        if (float_bits(g) == float_bits(pend.g)) {
            b = t;
            report(pend.gain_after, pend.level);
            return;
        }
        gain_db = pend.gain_before;
        p_avg = pend.p_before;
        exact(pend.i, pend.s);
    };
    for (size_t i = 0; i < n; ++i) {
        const ov_cf32 s = x[i];
        if (pending)
            settle();
        pending = false;
        Octave o;
        if (!finite_sample(s) || !octave_of(guess.amp, &o)) {
            exact(i, s);
            continue;
        }
        const __m128 sv = pair_of(s);
        const float g = static_cast<float>(guess.amp);
        const OneChunk r = chunk_of_one(g, sv, p_avg, w, A, ref_db, gain_db, lim);
        // A clipped sample is measured on its clipped components, which the
        // guess does not take: it runs by the plain rule.
        if (r.clipped) {
            exact(i, s);
            continue;
        }
        const Guess next = guess_next(guess.amp, o, power_of(sv), p_avg, w, AC, guess.log2_next,
                                      kLog2AmpPerDb * gain_db + 2 * (AC * ref_db));
        pend = Pending{i, s, g, o, gain_db, p_avg, r.gain_db, r.level};
        pending = true;
        y[i] = sample_of(r.out);
        p_avg = r.p_avg;
        gain_db = r.gain_db;
        guess = next;
    }
    if (pending)
        settle();
    a->g_last = b;
    a->gain_db = gain_db;
    a->p_avg = p_avg;
    // The next chunk's ramp reaches agc_db_to_amp(gain_db): what agc_step's
    // next update applies.
    a->amp_next = guess.amp;
    a->log2_next = guess.log2_next;
}

} // namespace

void ov::agc::clip_level_again(agc_t* a) {
    a->clip_lin_at = static_cast<float>(agc_db_to_amp(a->clip_db));
    a->clip_db_at = a->clip_db;
}

namespace {

// The end of step_updating's update when the clip level is to be derived
// again or taken up, or telemetry is attached: out of line, so the update on
// the guess calls nothing and needs no stack frame.
[[gnu::noinline]] ov_cf32 finish_update(agc_t* a, __m128 y, double gain_db, double level) {
    agc_set_clip_lin(a, agc_clip_level(a));
    if (a->tlm) {
        ov_tlm_emit(a->tlm, a->gain_probe, static_cast<double>(static_cast<float>(gain_db)));
        ov_tlm_emit(a->tlm, a->level_probe, static_cast<double>(static_cast<float>(level)));
    }
    return sample_of(clip_pair(y, a->clip_lin));
}

} // namespace

ov_cf32 ov::agc::step_updating(agc_t* a, ov_cf32 x) {
    const double amp = a->amp_next;
    Octave o;
    if (!octave_of(amp, &o))
        return step_resync(a, x);
    const double gain_db = a->gain_db;
    // The exact amplitude, when its octave is the guess's (else the guess,
    // off by an octave, missed).
    const double m = agc_db_to_log2_amp(gain_db);
    if (!(m >= o.k && m < o.k + 1))
        return step_resync(a, x);
    const double g_last = agc_amp_frac(m - o.k) * _mm_cvtsd_f64(o.pow2);
    const float g = static_cast<float>(amp);
    const bool missed = float_bits(static_cast<float>(g_last)) != float_bits(g);
    // The sample on the guess: the plain rule's own arithmetic whenever the
    // guess holds.
    const __m128 xv = pair_of(x);
    const __m128 yv = _mm_mul_ps(xv, _mm_set1_ps(g));
    const double v = power_of(yv);
    // A component beyond the clip level (the one in force before this
    // update, as the plain rule measures), a NaN or an infinity: the plain
    // rule's own branch.
    if (!(v <= a->clip_pow))
        return step_resync(a, x);
    const double alpha = a->alpha, p_before = a->p_avg, ref_db = a->ref_db;
    double p_avg, level;
    if (alpha >= 1) {
        p_avg = v;
        level = agc_pow_to_db(v);
    } else {
        p_avg = (v - p_before) * alpha + p_before;
        level = agc_detector_level(p_avg);
    }
    const double A = 4 * a->loop_bw, AC = A * kLog2AmpPerDb;
    // The period's factor is (double)1: (ref_db - level) times it is itself.
    const double gain_new = (ref_db - level) * A + gain_db;
    const Guess next = guess_next(amp, o, power_of(xv), p_before, alpha, AC, a->log2_next,
                                  kLog2AmpPerDb * gain_db + 2 * (AC * ref_db));
    if (missed)
        return step_resync(a, x);
    // p_avg stored on its own: written with gain_db in one wider store (they
    // are neighbours), it would reach the next sample only after the level
    // and its division, which would then lie on the detector's serial path.
    a->p_avg = p_avg;
    asm volatile("" ::: "memory");
    a->g_last = g_last;
    a->gain_db = gain_new;
    a->amp_next = next.amp;
    a->log2_next = next.log2_next;
    // The clip level (and the bound from it) changes only with clip_db.
    if (a->tlm || std::memcmp(&a->clip_db, &a->clip_db_at, sizeof a->clip_db) != 0 ||
        float_bits(a->clip_lin_at) != float_bits(a->clip_lin))
        return finish_update(a, yv, gain_new, level);
    return sample_of(clip_pair(yv, a->clip_lin));
}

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
    agc_set_clip_lin(a, 999451.5f); // agc_db_to_amp(120) in single precision
    a->tlm = nullptr;
    a->clip_lin_at = a->clip_lin;
    a->clip_db_at = a->clip_db;
    refresh_guesses(a);
    return a;
}

extern "C" void agc_destroy(agc_t* a) { std::free(a); }

extern "C" void agc_reset(agc_t* a) {
    a->gain_db = 0;
    a->update_count = 0;
    a->g_last = 1.0;
    agc_set_clip_lin(a, agc_clip_level(a));
    a->p_avg = initial_p_avg(a->ref_db);
    refresh_guesses(a);
}

// ---- processing ------------------------------------------------------------

extern "C" void agc_steps(agc_t* a, const ov_cf32* x, ov_cf32* y, size_t n) {
    if (n == 0)
        return;
    const uint64_t e = a->decim ? a->decim : 1;
    const float lim = static_cast<float>(agc_db_to_amp(a->clip_db));
    if (e == 1) {
        if (a->tlm)
            steps_each<true>(a, x, y, n, lim);
        else
            steps_each<false>(a, x, y, n, lim);
        return;
    }
    double b = a->g_last;
    const ChunkCoef full = chunk_coef(a, e);
    const double inv_e = 1.0 / static_cast<double>(e);
    // A NaN or infinite sample makes its chunk's sum of squares NaN or
    // infinite, so a chunk is looked at only when that sum exceeds the clip
    // power, and run again without such samples; in place, the input is gone
    // by then, so the block is looked at first.
    const bool in_place = x == y;
    const bool finite = in_place && all_finite(x, n);
    const double lim_pow = agc_clip_pow(lim);
    uint64_t done = 0;
    while (done < n) {
        const uint64_t rest = n - done;
        const uint64_t L = rest < e ? rest : e;
        const double t = agc_db_to_amp(a->gain_db);
        // NaN and infinite samples carry no level: the loop updates on the
        // chunk's other samples as on a chunk of that length, and stays as it
        // was when there are none.
        const double inv_L = L == e ? inv_e : 1.0 / static_cast<double>(L);
        uint64_t counted = L;
        double E;
        if (in_place && !finite && !all_finite(x + done, L)) {
            E = ramp_chunk_sparse(x + done, y + done, L, inv_L, b, t, lim, &counted);
        } else {
            const float sum = ramp_chunk(x + done, y + done, L, inv_L, b, t, lim);
            // The sum bounds every square, so within lim^2 nothing was
            // clipped and it is the detector's power as it stands. Beyond it
            // (rare) a component was clipped, or a sample is NaN or infinite
            // (its square is no finite number; in place, none is left here).
            if (sum <= lim_pow)
                E = chunk_mean(sum, inv_L);
            else if (in_place || all_finite(x + done, L))
                E = chunk_mean(clipped_chunk_power(y + done, L, lim), inv_L);
            else
                E = ramp_chunk_sparse(x + done, y + done, L, inv_L, b, t, lim, &counted);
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
            level = agc_detector_level(Ep);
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
        return ov::refuse_decim();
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
    agc_set_clip_lin(a, r.get<float>());
    refresh_guesses(a);
    return OV_OK;
}

// ---- design helper ---------------------------------------------------------

// The settling estimate with its longest run as a parameter: the C function
// runs it with kSettleMaxSteps; a test hook (not exported) with fewer steps.
namespace agc_detail {
uint64_t settling_samples_within(double loop_bw, double alpha, double gain_err_db, double tol_db,
                                 uint64_t max_steps) {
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
    if (H > max_steps)
        H = max_steps;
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
} // namespace agc_detail

extern "C" uint64_t agc_settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db) {
    return agc_detail::settling_samples_within(loop_bw, alpha, gain_err_db, tol_db, kSettleMaxSteps);
}

extern "C" uint64_t settling_samples(double loop_bw, double alpha, double gain_err_db, double tol_db) {
    return agc_settling_samples(loop_bw, alpha, gain_err_db, tol_db);
}
