// Rate converter: a planned cascade of half-band, CIC and polyphase stages,
// plain or ending in a steerable matched-filter bank with an optional AGC.
//
// Every stage is split-invariant, so a block is run through the fixed
// scratch buffers in pieces of at most kScratch inputs without changing a
// bit, and nothing on a run path allocates (the compensator FIR's own working
// buffer is grown to the piece size when it is built).
#include "ratecvt/RateConverter_core.h"
#include "ratecvt_push.h"
#include "cic_kernel.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "ov/ov_target.h"

ov_cf32 ov::ratecvt::agc_in(agc_t* agc, ov_cf32 x) {
    // Both components +-0, tested on their bits at once.
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    if (__builtin_expect((u & 0x7FFFFFFF7FFFFFFFull) == 0, 0) &&
        agc_detector_level(agc->p_avg) < agc->ref_db - kSilenceDb)
        return x;
    return agc_step(agc, x);
}

void ov::ratecvt::agc_guard_update(agc_t* agc, ov_cf32 y) {
    const double top = agc->ref_db + kAttackDb;
    const double level = agc_detector_level(agc->p_avg);
    if (level > top) {
        const double v = static_cast<double>(y.re) * y.re + static_cast<double>(y.im) * y.im;
        const double now = agc_detector_level(v);
        const double over = (now < level ? now : level) - top;
        if (over > 0.0)
            agc->gain_db -= kAttack * over;
    }
    if (agc->gain_db > agc->ref_db + kMaxGainDb)
        agc->gain_db = agc->ref_db + kMaxGainDb;
}

void ov::ratecvt::agc_wild(agc_t* agc, double p_before, uint64_t count, bool drop) {
    const double a = agc->alpha >= 1 ? 1.0 : agc->alpha;
    const double most = drop ? p_before : (kWild * p_before - p_before) * a + p_before;
    const double took = agc->p_avg;
    if (!(took > most)) // not taken (NaN, infinite), or no more than that
        return;
    agc->p_avg = most;
    // The update this sample ended read the detector as it took the sample:
    // its step is made as if it had read `most`.
    const uint64_t period = agc->gain_update_period ? agc->gain_update_period : 1;
    if (agc->update_count == 0 && count + 1 >= period)
        agc->gain_db += (agc_detector_level(took) - agc_detector_level(most)) * static_cast<double>(period) *
                        (4 * agc->loop_bw);
}

namespace {

constexpr char kTag[4] = {'R', 'C', 'V', 'T'};
constexpr uint16_t kVersion = 2;

// Inputs per piece of a block run, and the capacity of each scratch buffer:
// the stages before the last only decimate, so a piece never yields more.
constexpr uint64_t kScratch = 4096;

// The bits of RateConverter.cic_gain.
constexpr int kRangeGain = 1;    // a CIC stage carries the range gain
constexpr int kAnalysisPlan = 2; // the plan of RateConverter_create_analysis

// Largest matched bank: arms, and prototype taps per arm.
constexpr uint64_t kMaxPhases = 65536;
constexpr double kMaxArmTaps = 65536.0;

// Child blobs as their own cores check them.
struct ChildBlob {
    char tag[4];
    uint16_t version;
};
constexpr ChildBlob kHbBlob{{'H', 'B', 'D', 'C'}, 1}, kCicBlob{{'C', 'I', 'C', '_'}, 2},
    kFirBlob{{'F', 'I', 'R', '_'}, 1}, kResampBlob{{'R', 'S', 'M', 'P'}, 2}, kAgcBlob{{'A', 'G', 'C', ' '}, 3};

// ---- planning ---------------------------------------------------------------

struct Plan {
    int n = 0;
    rc_stage_kind_t kind[3] = {};
    int R = 0;            // decimation of the CIC stage, if any
    bool fir = false;     // the CIC stage carries its compensator FIR
    double term_rate = 0; // rate of the final resampler, if any
};

bool is_matched(const RateConverter* rc) { return rc->pulse != RC_PULSE_NONE; }

Plan part_plan(double rate, bool matched, bool cic_comp) {
    Plan p;
    auto resampler = [&](double r) {
        p.kind[p.n++] = RC_STAGE_RESAMPLER;
        p.term_rate = r;
    };
    auto cic = [&](double R) {
        p.kind[p.n++] = RC_STAGE_CIC;
        p.R = static_cast<int>(R);
        p.fir = !matched && cic_comp;
    };
    const double D = 1.0 / rate;
    if (rate >= 1.0 || D < 2.0) {
        resampler(rate);
        return p;
    }
    const double e = std::log(D) * 1.4426950408889634;
    const double k = std::round(e); // halves away from zero
    if (std::fabs(e - k) < 1e-9) {
        const double R = k > 11 ? 2048.0 : std::ldexp(1.0, static_cast<int>(k));
        if (k == 1) {
            p.kind[p.n++] = RC_STAGE_HALFBAND;
        } else if (k == 2) {
            p.kind[p.n++] = RC_STAGE_HALFBAND;
            p.kind[p.n++] = RC_STAGE_HALFBAND;
        } else {
            cic(R);
        }
        if (matched || D != R)
            resampler(R * rate);
        return p;
    }
    if (D >= 8.0) {
        const double kf = std::floor(e);
        double lo = 2048.0, hi = 2048.0;
        if (kf <= 10) {
            lo = std::ldexp(1.0, static_cast<int>(kf));
            hi = 2.0 * lo;
        }
        // The nearer candidate in log2, except a CIC that would take the
        // stream below the output rate: no later stage can undo what it folds
        // (D = 12 through CIC(16) drops to 3/4 of the output rate, and the
        // outer quarter of the output band comes back as images). Off a power
        // of two the larger candidate always does that, unless it lies within
        // the tolerance that leaves out the resampler.
        const bool nearer_lo = std::fabs(std::log2(lo * rate)) <= std::fabs(std::log2(hi * rate));
        const double R = nearer_lo || hi * rate - 1.0 > 1e-6 ? lo : hi;
        cic(R);
        if (matched || std::fabs(R * rate - 1.0) > 1e-6)
            resampler(R * rate);
        return p;
    }
    resampler(rate);
    return p;
}

// The plan of a converter that feeds a spectrum display (RateConverter_create_analysis),
// where the CIC of the plain plan falls short twice: with the whole decimation
// (a power of two) or most of it, nothing after it cuts the band between the
// output's edge and the CIC's first null, and what lies outside the span
// folds into it 25 dB down (42 dB at D = 200); and it takes the output band
// down by up to 9 dB at its edge. Here the CIC stops at 4 to 8 times the
// output rate, where its nulls fold nothing into the output band above
// -77 dB and its droop there is at most 0.55 dB, and a half-band then halves
// the rate; a second half-band (D a power of two) or the resampler decimates
// the rest, each with 60 dB or more against the band they fold onto the
// span, as the half-band plans have. From D = 8 to 16 two half-bands take
// the CIC's place (a CIC of 2 folds only 65 dB down and costs as much). The
// plain plan stands where it has no CIC.
Plan analysis_plan(double rate, bool cic_comp) {
    const Plan part = part_plan(rate, false, cic_comp);
    bool has_cic = false;
    for (int i = 0; i < part.n; ++i)
        has_cic = has_cic || part.kind[i] == RC_STAGE_CIC;
    if (!has_cic)
        return part;
    Plan p;
    const double D = 1.0 / rate;
    const double e = std::log(D) * 1.4426950408889634;
    const double k = std::round(e);
    auto push = [&](rc_stage_kind_t kind) { p.kind[p.n++] = kind; };
    if (std::fabs(e - k) < 1e-9 && D == std::ldexp(1.0, static_cast<int>(k)) && k <= 13) {
        // D a power of two, 8 to 8192: the CIC to 4 times the output, two half-bands.
        if (k > 3) {
            push(RC_STAGE_CIC);
            p.R = static_cast<int>(std::ldexp(1.0, static_cast<int>(k) - 2));
            p.fir = cic_comp;
        } else {
            push(RC_STAGE_HALFBAND);
        }
        push(RC_STAGE_HALFBAND);
        push(RC_STAGE_HALFBAND);
        return p;
    }
    // Otherwise the CIC to the largest power of two that leaves 4 times the
    // output rate or more (at most 2048), a half-band, and the resampler for
    // the rest (a decimation of 2 to 4, more beyond D = 16384).
    const double kf = std::floor(e);
    const double R = kf - 2 > 11 ? 2048.0 : std::ldexp(1.0, static_cast<int>(kf) - 2);
    if (R >= 4.0) {
        push(RC_STAGE_CIC);
        p.R = static_cast<int>(R);
        p.fir = cic_comp;
        push(RC_STAGE_HALFBAND);
        p.kind[p.n++] = RC_STAGE_RESAMPLER;
        p.term_rate = 2.0 * R * rate;
    } else {
        push(RC_STAGE_HALFBAND);
        push(RC_STAGE_HALFBAND);
        p.kind[p.n++] = RC_STAGE_RESAMPLER;
        p.term_rate = 4.0 * rate;
    }
    return p;
}

// The plan for a converter's mode.
Plan make_plan(double rate, bool matched, bool cic_comp, bool analysis) {
    return analysis && !matched ? analysis_plan(rate, cic_comp) : part_plan(rate, matched, cic_comp);
}

// A resampler's 32-bit phase step must be able to express its rate: below 1
// the step is rate * 2^32, above 1 it is 2^32 / rate, and either must reach
// 1 (a zero step would run the stage at rate 1).
bool step_representable(double r) {
    if (r == 1.0)
        return true;
    return r < 1.0 ? r * 4294967296.0 >= 1.0 : r <= 4294967296.0;
}

// A usable rate: finite and positive, with a terminal step that exists (the
// output bounds then fit easily, since rate <= 2^32).
bool rate_ok(double rate, bool matched, bool cic_comp, bool analysis = false) {
    if (!(rate > 0.0) || !std::isfinite(rate))
        return false;
    const Plan p = make_plan(rate, matched, cic_comp, analysis);
    return p.kind[p.n - 1] != RC_STAGE_RESAMPLER || step_representable(p.term_rate);
}

// ---- stages -----------------------------------------------------------------

void destroy_stage(rc_stage_kind_t kind, void* s) {
    switch (kind) {
    case RC_STAGE_HALFBAND:
        hbdecim_destroy(static_cast<hbdecim_t*>(s));
        break;
    case RC_STAGE_CIC:
        if (auto* c = static_cast<rc_cic_stage_t*>(s)) {
            cic_destroy(c->cic);
            fir_destroy(c->fir);
            std::free(c);
        }
        break;
    case RC_STAGE_RESAMPLER:
        resamp_destroy(static_cast<resamp_t*>(s));
        break;
    }
}

void destroy_stages(RateConverter* rc) {
    for (int i = 0; i < rc->nstages; ++i) {
        destroy_stage(rc->kind[i], rc->stage[i]);
        rc->stage[i] = nullptr;
    }
    rc->nstages = 0;
}

// ---- the CIC's range gain ----------------------------------------------------
//
// The CIC codes each component on 16 bits in [-2, 2), steps of 2^-14: input
// far below that range is coded as zero (a -80 dB signal is a step or two),
// input above it clips. The range gain scales the input by 2^-shift into the
// range and the output back by 2^shift, exact in float, with the shift set
// from the input's own peaks: so the CIC sees every level as it sees unit
// level. The stage's output is then the CIC's exact mean rounded once to
// float (the 16-bit output code would add its own steps and, from the shift's
// floor, a bias of half a step: a line at 0 Hz).
//
// Two decisions move the shift, both on samples alone (any split of the input
// into blocks gives the same bits):
// - a rise, on the spot, when a finite component would leave the code range:
//   to put it at 2^-4 or less. What the CIC holds of the earlier inputs is
//   dropped, as that shift would put it out 2^k times too large for the next
//   four outputs (a wild sample of 1e20 in unit-level input: 1e20 times the
//   signal, where a drop leaves a gap of a few outputs). A short window then
//   leaves that sample out of its peak, so that after a single wild sample
//   the shift falls back within RC_CIC_SHORT outputs. After a wild rise (30
//   dB or more, from above the least shift) a second short window follows in
//   any case, and more while each lowers the shift: a filter ahead hands the
//   sample on over several inputs, the largest of which after the rise fill
//   the first one's peak;
// - a fall, at the end of a window, to the least shift that puts the window's
//   peak at 0.5 or less, with what the CIC holds multiplied by 2^(fall)
//   exactly (all it holds is of the window's inputs, which then still fit), so
//   the outputs go on at the same level, only coded finer.
// A window's peak at 0.5 leaves 12 dB to the top of the range, which the
// noise of the whole input band, whose peaks over a window sit within a dB or
// two of each other, never crosses; a rise leaves 30 dB more, enough for the
// samples after a burst's first.

// The least shift s with p 2^-s <= 0.5 within the gain's limits: the least
// for 0 and NaN, the largest for infinity.
int least_shift(float p) {
    if (!(p > 0.0f))
        return RC_CIC_MIN_SHIFT;
    if (!(p <= FLT_MAX))
        return RC_CIC_MAX_SHIFT;
    int e;
    const float m = std::frexp(p, &e); // p = m 2^e, 0.5 <= m < 1
    const int s = m == 0.5f ? e : e + 1;
    return s < RC_CIC_MIN_SHIFT ? RC_CIC_MIN_SHIFT : (s > RC_CIC_MAX_SHIFT ? RC_CIC_MAX_SHIFT : s);
}

// A rise puts the sample 2^3 lower than a window's peak would sit.
constexpr int kRiseHeadroom = 3;
// A rise by this much or more from a shift above the least is wild: a sample
// 2^5 (30 dB) or more above the level the shift was set for. Rises from the
// least (a start, or after exact zeros) and the smaller ones of a level
// that grows are not.
constexpr int kWildRise = 8;

static_assert(RC_CIC_WINDOW <= 256 && RC_CIC_SHORT < RC_CIC_WINDOW && RC_CIC_MAX_SHIFT < 128 &&
                  -RC_CIC_MIN_SHIFT < 128 && ov::cic::kFineBits - RC_CIC_MIN_SHIFT <= 127,
              "the gain's state fits its 27 bits and its scales are normal floats");

void set_shift(rc_cic_stage_t* c, int s) {
    c->shift = s;
    c->code = std::ldexp(1.0f, ov::cic::kFineBits - s);
    c->up = std::ldexp(1.0f, s);
}

// The gain as at creation: the least shift (what silence leaves), a window
// just begun.
void reset_gain(rc_cic_stage_t* c) {
    set_shift(c, RC_CIC_MIN_SHIFT);
    c->peak = 0.0f;
    c->outs = 0;
    c->win = RC_CIC_WINDOW;
    c->first = 0;
    c->tail = 0;
}

// Bits of |v| when v is not NaN, else 0: for non-negative floats the bits
// order as the values do, infinity above every finite value.
inline uint32_t abs_bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    u &= 0x7FFFFFFFu;
    return u > 0x7F800000u ? 0u : u;
}

inline float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

// The larger |component| of x, NaN left out (0 when both are NaN).
inline uint32_t peak_bits(ov_cf32 x) {
    const uint32_t a = abs_bits(x.re), b = abs_bits(x.im);
    return a > b ? a : b;
}

// The window's end: the fall, then a new window. After a wild rise short
// windows go on: the first is followed by another in any case, and each
// after it by another while it lowers the shift. A filter ahead hands a wild
// sample on over several inputs, the first short window's peak holds the
// largest of those after the one that rose (as large, near enough), and a
// full window at the shift they needed coded the signal as zero for 256
// outputs (MpskReceiverR at sps 128: some 20 symbols after a sample of 1e20).
void end_window(rc_cic_stage_t* c) {
    const int s = least_shift(c->peak);
    const bool again = c->win == RC_CIC_SHORT && (c->first || (c->tail && s < c->shift));
    c->first = 0;
    c->tail = again ? 1 : 0;
    if (s < c->shift) {
        ov::cic::scale_signal(c->cic, c->shift - s);
        set_shift(c, s);
    }
    c->peak = 0.0f;
    c->outs = 0;
    c->win = again ? RC_CIC_SHORT : RC_CIC_WINDOW;
}

// Records x in the window's peak.
inline void note_peak(rc_cic_stage_t* c, ov_cf32 x) {
    const float p = from_bits(peak_bits(x));
    if (p > c->peak)
        c->peak = p;
}

// Whether component x (u once scaled) calls for a rise: finite, and out of
// the code range (u may have overflowed to infinity).
inline bool calls_for_rise(float x, float u) {
    return std::fabs(x) <= FLT_MAX && (u > ov::cic::kFineTop || u < ov::cic::kFineBottom);
}

// The rise for a sample with a component that calls for one. At the top
// shift there is none, and the sample clips.
void rise(rc_cic_stage_t* c, ov_cf32 x) {
    const uint32_t a = abs_bits(x.re), b = abs_bits(x.im);
    const uint32_t fa = a < 0x7F800000u ? a : 0u, fb = b < 0x7F800000u ? b : 0u; // the finite ones
    int s = least_shift(from_bits(fa > fb ? fa : fb)) + kRiseHeadroom;
    if (s > RC_CIC_MAX_SHIFT)
        s = RC_CIC_MAX_SHIFT;
    if (s <= c->shift) {
        note_peak(c, x);
        return;
    }
    // A rise within the short windows of a wild one is wild too.
    const bool wild = (c->shift > RC_CIC_MIN_SHIFT && s - c->shift >= kWildRise) ||
                      (c->win == RC_CIC_SHORT && (c->first || c->tail));
    set_shift(c, s);
    ov::cic::to_rest(c->cic);
    // The short window leaves this sample out, unless it holds an infinity,
    // whose clipped code no fall may scale.
    c->peak = (a == 0x7F800000u || b == 0x7F800000u) ? INFINITY : 0.0f;
    c->outs = 0;
    c->win = RC_CIC_SHORT;
    c->first = wild ? 1 : 0;
    c->tail = 0;
}

// One input through the CIC under the range gain, in place; true with *y its
// output.
inline bool ranged_push(rc_cic_stage_t* c, ov_cf32 x, ov_cf32* y) {
    using namespace ov::cic;
    float ur = x.re * c->code, ui = x.im * c->code;
    // Both in range (NaN, and the bottom code itself, take the careful way).
    if (__builtin_expect(!(std::fabs(ur) <= ov::cic::kFineTop && std::fabs(ui) <= ov::cic::kFineTop), 0) &&
        (calls_for_rise(x.re, ur) || calls_for_rise(x.im, ui))) {
        rise(c, x);
        ur = x.re * c->code;
        ui = x.im * c->code;
    } else {
        note_peak(c, x);
    }
    cic_t* k = c->cic;
    unsigned clip = 0;
    integrate(words(k->integ_i), code_fine(ur, clip));
    integrate(words(k->integ_q), code_fine(ui, clip));
    k->clipped |= static_cast<uint8_t>(clip);
    if (++k->phase < k->R)
        return false;
    k->phase = 0;
    const uint64_t vi = comb(static_cast<uint64_t>(k->integ_i[3]), words(k->comb_i));
    const uint64_t vq = comb(static_cast<uint64_t>(k->integ_q[3]), words(k->comb_q));
    *y = {exact_out(vi, k->shift, c->exact) * c->up, exact_out(vq, k->shift, c->exact) * c->up};
    if (++c->outs >= c->win)
        end_window(c);
    return true;
}

// The bits of the largest |component| of n samples (NaN left out), and
// whether any is NaN: one pass the compiler widens (an integer maximum: for
// non-negative floats the bits order as the values do).
struct Scan {
    uint32_t top;
    bool nan;
};
OV_TARGET_CLONES("avx2", "default") Scan scan(const ov_cf32* in, uint64_t n) {
    const auto* w = reinterpret_cast<const uint32_t*>(in);
    uint32_t top = 0, over = 0;
    for (uint64_t j = 0; j < 2 * n; ++j) {
        uint32_t u;
        std::memcpy(&u, w + j, sizeof u); // a float's bits
        u &= 0x7FFFFFFFu;
        over = u > over ? u : over;
        const uint32_t v = u & (0u - static_cast<uint32_t>(u <= 0x7F800000u)); // NaN: 0 (a select here keeps
        top = v > top ? v : top;                                             // the loop from widening)
    }
    return {top, over > 0x7F800000u};
}

// m inputs none of which leaves the code range or is infinite (the caller
// has checked their peak), ending at or before the window's last output:
// ranged_push's work with no decision to take, the registers in locals.
// Writes at most `room` outputs and returns their count. Without NaN among
// them the codes need no tests at all.
template <bool MayHoldNaN>
uint64_t run_in_range(rc_cic_stage_t* c, const ov_cf32* in, uint64_t m, ov_cf32* out, uint64_t room) {
    using namespace ov::cic;
    cic_t* k = c->cic;
    Lane li, lq;
    load(k, li, lq);
    const uint32_t R = k->R, shift = k->shift;
    uint32_t phase = k->phase;
    const float code = c->code, scale = c->exact, up = c->up;
    unsigned clip = 0; // nothing here clips
    auto coded = [&](float v) {
        if constexpr (MayHoldNaN)
            return code_fine(v * code, clip);
        return static_cast<uint64_t>(static_cast<int64_t>(std::lrint(v * code)) + 32768);
    };
    uint64_t w = 0, made = 0;
    for (uint64_t i = 0; i < m; ++i) {
        integrate(li, coded(in[i].re));
        integrate(lq, coded(in[i].im));
        if (++phase >= R) {
            phase = 0;
            const float yi = exact_out(comb(li), shift, scale) * up;
            const float yq = exact_out(comb(lq), shift, scale) * up;
            ++made;
            if (w < room)
                out[w++] = {yi, yq};
        }
    }
    store(k, li, lq);
    k->phase = phase;
    c->outs += static_cast<uint32_t>(made);
    return w;
}

// The block form of ranged_push (outputs beyond cap dropped), the same bits:
// the input in pieces that end at the window's ends, each whose peak keeps it
// in range run without per-sample decisions, any other sample by sample.
uint64_t ranged_run(rc_cic_stage_t* c, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap) {
    const uint32_t R = c->cic->R;
    uint64_t w = 0;
    for (uint64_t i = 0; i < n;) {
        const uint64_t to_end = uint64_t{c->win - c->outs - 1} * R + (R - c->cic->phase);
        const uint64_t m = n - i < to_end ? n - i : to_end;
        const Scan sc = scan(in + i, m);
        const float p = from_bits(sc.top);
        if (p * c->code <= ov::cic::kFineTop) {
            if (p > c->peak)
                c->peak = p;
            w += sc.nan ? run_in_range<true>(c, in + i, m, out + w, cap - w)
                        : run_in_range<false>(c, in + i, m, out + w, cap - w);
            if (c->outs >= c->win)
                end_window(c);
        } else {
            for (uint64_t j = i; j < i + m; ++j) {
                ov_cf32 y;
                if (ranged_push(c, in[j], &y) && w < cap)
                    out[w++] = y;
            }
        }
        i += m;
    }
    return w;
}

// The converter's CIC stage, or null.
rc_cic_stage_t* cic_stage(const RateConverter* rc) {
    for (int i = 0; i < rc->nstages; ++i)
        if (rc->kind[i] == RC_STAGE_CIC)
            return static_cast<rc_cic_stage_t*>(rc->stage[i]);
    return nullptr;
}

rc_cic_stage_t* make_cic_stage(int R, bool with_fir, ov_cf32* warm, bool ranged) {
    auto* c = static_cast<rc_cic_stage_t*>(std::calloc(1, sizeof(rc_cic_stage_t)));
    if (!c)
        return nullptr;
    c->R = R;
    c->ranged = ranged ? 1 : 0;
    reset_gain(c);
    c->cic = cic_create(R);
    // A bare CIC starts from zeroed integrators, as if the input before its
    // first sample had been -2 (the code of zero is 32768): its first outputs
    // for a zero input are about -1.84, -0.75, -0.03 (R = 8). The stage starts
    // at rest instead, as the other stages do, so a zero input gives zero out
    // from the first output; after that the outputs are the CIC's own.
    if (c->cic) {
        ov::cic::to_rest(c->cic);
        c->exact = std::ldexp(1.0f, -ov::cic::kFineBits - static_cast<int>(c->cic->shift));
    }
    if (c->cic && with_fir) {
        double taps[7];
        ciccompmf(taps, 4, R, 7);
        float ft[7];
        for (int i = 0; i < 7; ++i)
            ft[i] = static_cast<float>(taps[i]);
        c->fir = fir_create_real(ft, 7);
        c->has_fir = 1;
        // Grow the filter's working buffer to a whole piece now, so that no
        // run ever has to; the history it leaves is cleared again.
        if (c->fir && fir_execute(c->fir, warm, kScratch, warm) != kScratch) {
            fir_destroy(c->fir);
            c->fir = nullptr;
        }
        if (c->fir)
            fir_reset(c->fir);
    }
    if (!c->cic || (with_fir && !c->fir)) {
        destroy_stage(RC_STAGE_CIC, c);
        return nullptr;
    }
    return c;
}

double rrc_value(double tau, double beta) {
    const double pi = M_PI;
    if (std::fabs(tau) < 1e-9)
        return 1.0 + beta * (4.0 / pi - 1.0);
    if (beta > 0.0 && std::fabs(std::fabs(tau) - 1.0 / (4.0 * beta)) < 1e-9)
        return (beta / std::sqrt(2.0)) *
               ((1.0 + 2.0 / pi) * std::sin(pi / (4.0 * beta)) + (1.0 - 2.0 / pi) * std::cos(pi / (4.0 * beta)));
    return (std::sin(pi * tau * (1.0 - beta)) + 4.0 * beta * tau * std::cos(pi * tau * (1.0 + beta))) /
           (pi * tau * (1.0 - 16.0 * beta * beta * tau * tau));
}

// The integrate-and-dump tap whose input sample spans [u, u + 1), in samples
// from the window's centre, for a window of h samples: the part of the sample
// inside the window. Tap values of 0 or 1 alone (whether the sample's start
// lies inside) would make every arm but the one on the sample grid the same
// filter, so the bank could not delay by a fraction of a sample: the timing
// loop would see a staircase with a dead zone a sample wide and settle
// anywhere in it, a quarter of a symbol at 4 samples per symbol. The part
// inside moves the window's edges smoothly; on the grid it is the same 0 or 1.
double iandd_value(double u, double h) {
    const double v = std::fmin(u + 1.0, 0.5 * h) - std::fmax(u, -0.5 * h);
    return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

// The matched terminal bank at terminal rate S, with the compensator of a
// CIC of decimation comp_R folded in (comp_R 0: none). Sets bank_sps,
// bank_energy and agc_ref_db on success.
resamp_t* make_bank(RateConverter* rc, double S, int comp_R) {
    const double h = rc->sps / S;
    const double D = 1.0 / h;
    const bool iandd = rc->pulse == RC_PULSE_IANDD;
    const double o = iandd ? 1.0 : 2.0 * static_cast<double>(rc->span);
    const double m = iandd ? 0.5 : static_cast<double>(rc->span);
    const double t = std::ceil((o + 1.0 / h) * h);
    // A tap count that is not finite or too large would be an undefined
    // conversion or a bank nobody can hold.
    if (!std::isfinite(t) || !(t <= kMaxArmTaps) || !(h > 0.0))
        return ov::refuse("sps is too large for the pulse and its span: a matched-filter arm would exceed "
                          "65536 taps");
    const uint64_t P = static_cast<uint64_t>(t) + 1;
    const uint64_t T = comp_R ? P + 6 : P;
    const uint64_t L = rc->num_phases;
    uint64_t count, bytes;
    if (!ov::checked_mul(L, T, &count) || !ov::checked_mul(count, uint64_t{sizeof(float)}, &bytes))
        return nullptr;
    float cf[7] = {};
    if (comp_R) {
        double c[7];
        ciccompmf(c, 4, comp_R, 7);
        for (int i = 0; i < 7; ++i)
            cf[i] = static_cast<float>(c[i]);
    }
    auto* bank = static_cast<float*>(std::calloc(count, sizeof(float)));
    auto* p = static_cast<double*>(std::malloc(P * sizeof(double)));
    if (!bank || !p) {
        std::free(bank);
        std::free(p);
        return nullptr;
    }
    double f = 0.0;
    for (uint64_t j = 0; j < L; ++j) {
        const double G = m - static_cast<double>(j) / (static_cast<double>(L) * h);
        // In samples (exact on the grid for any whole h): m h - j/L - k.
        const double Gs = m * h - static_cast<double>(j) / static_cast<double>(L);
        for (uint64_t k = 0; k < P; ++k) {
            const double tau = G - static_cast<double>(k) * D;
            p[k] = iandd ? iandd_value(Gs - static_cast<double>(k), h) : rrc_value(tau, rc->beta);
        }
        float* arm = bank + j * T;
        if (comp_R) {
            for (uint64_t k = 0; k < P; ++k) {
                const float pk = static_cast<float>(p[k]);
                for (int i = 0; i < 7; ++i)
                    arm[k + i] += cf[i] * pk;
            }
        } else {
            for (uint64_t k = 0; k < P; ++k)
                arm[k] = static_cast<float>(p[k]);
        }
        if (j == 0)
            for (uint64_t k = 0; k < P; ++k)
                f += p[k] * p[k];
    }
    std::free(p);
    double ref_db = 0.0;
    if (f > 0.0) {
        const float inv = static_cast<float>(1.0 / f);
        for (uint64_t i = 0; i < count; ++i)
            bank[i] *= inv;
        ref_db = 10.0 * std::log10(f / h);
    }
    resamp_t* r = resamp_create_from_bank(L, T, bank, S); // owns the bank, even on failure
    if (r) {
        rc->bank_sps = h;
        rc->bank_energy = f;
        rc->agc_ref_db = ref_db;
    }
    return r;
}

// Builds the plan for rc->rate; on failure nothing is left built.
bool build_stages(RateConverter* rc) {
    const bool matched = is_matched(rc);
    const Plan p = make_plan(rc->rate, matched, rc->cic_comp != 0, (rc->cic_gain & kAnalysisPlan) != 0);
    for (int i = 0; i < p.n; ++i) {
        void* s = nullptr;
        switch (p.kind[i]) {
        case RC_STAGE_HALFBAND:
            s = hbdecim_create(19, OV_HB_FIR);
            break;
        case RC_STAGE_CIC:
            s = make_cic_stage(p.R, p.fir, rc->scratch_a, (rc->cic_gain & kRangeGain) != 0);
            break;
        case RC_STAGE_RESAMPLER:
            if (matched && i == p.n - 1) {
                const bool comp = rc->cic_comp && p.R > 0;
                s = make_bank(rc, p.term_rate, comp ? p.R : 0);
            } else {
                s = resamp_create(p.term_rate);
            }
            break;
        }
        if (!s) {
            destroy_stages(rc);
            if (matched)
                rc->bank_sps = 0.0;
            return false;
        }
        rc->kind[i] = p.kind[i];
        rc->stage[i] = s;
        rc->nstages = i + 1;
    }
    return true;
}

agc_t* make_agc(const RateConverter* rc, double bn, double alpha) {
    agc_t* a = agc_create(rc->agc_ref_db, bn / rc->bank_sps, alpha);
    if (!a)
        return nullptr;
    a->gain_update_period = AGC_DECIM_DEFAULT;
    if (rc->tlm)
        (void)agc_set_telemetry(a, rc->tlm, rc->tlm_prefix, rc->tlm_decim);
    return a;
}

bool ends_in_resampler(const RateConverter* rc) {
    return rc->nstages > 0 && rc->kind[rc->nstages - 1] == RC_STAGE_RESAMPLER;
}

resamp_t* terminal(const RateConverter* rc) { return static_cast<resamp_t*>(rc->stage[rc->nstages - 1]); }

// ---- running ----------------------------------------------------------------

// Stage s over n samples into at most cap outputs (block form).
uint64_t run_stage(RateConverter* rc, int s, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap) {
    switch (rc->kind[s]) {
    case RC_STAGE_HALFBAND:
        return hbdecim_execute(static_cast<hbdecim_t*>(rc->stage[s]), in, n, out, cap);
    case RC_STAGE_CIC: {
        auto* c = static_cast<rc_cic_stage_t*>(rc->stage[s]);
        const uint64_t got = c->ranged ? ranged_run(c, in, n, out, cap) : cic_decimate(c->cic, in, n, out, cap);
        if (c->fir && got)
            fir_execute(c->fir, out, got, out); // within the size grown at creation
        return got;
    }
    case RC_STAGE_RESAMPLER:
        return resamp_execute(static_cast<resamp_t*>(rc->stage[s]), in, n, out, cap);
    }
    return 0;
}

inline uint64_t feed_terminal(RateConverter* rc, resamp_t* term, ov_cf32 x, ov_cf32* out, uint64_t cap,
                              double ctrl) {
    if (rc->agc)
        x = ov::ratecvt::agc_in(rc->agc, x);
    return ov::resamp_ctrl::step(term, out, cap, x, ctrl);
}

// The block run in pieces of kScratch inputs. Every stage before the last
// takes the whole block; the last one stops taking inputs at cap (a CIC
// still advances, dropping the outputs it has no room for). With `ctrl_mode`
// the terminal resampler is fed one sample at a time with the control.
// A call with no room at all runs the same way, so a block split anywhere
// (a down-converter passes its block on in pieces) leaves the stages as one
// call would.
uint64_t run_block(RateConverter* rc, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap, bool ctrl_mode,
                   double ctrl) {
    if (!rc || rc->nstages == 0 || !in || n == 0 || (cap && !out))
        return 0;
    const int last = rc->nstages - 1;
    uint64_t written = 0;
    for (uint64_t off = 0; off < n; off += kScratch) {
        const ov_cf32* src = in + off;
        uint64_t cnt = n - off < kScratch ? n - off : kScratch;
        for (int s = 0; s < last && cnt; ++s) {
            ov_cf32* dst = (s % 2 == 0) ? rc->scratch_a : rc->scratch_b;
            cnt = run_stage(rc, s, src, cnt, dst, kScratch);
            src = dst;
        }
        if (!cnt)
            continue;
        if (ctrl_mode) {
            resamp_t* term = terminal(rc);
            for (uint64_t j = 0; j < cnt && written < cap; ++j)
                written += feed_terminal(rc, term, src[j], out + written, cap - written, ctrl);
        } else if (written < cap || rc->kind[last] == RC_STAGE_CIC) {
            written += run_stage(rc, last, src, cnt, out + written, cap - written);
        }
    }
    return written;
}

void label_of(const RateConverter* rc, int i, char* buf, size_t size) {
    switch (rc->kind[i]) {
    case RC_STAGE_HALFBAND:
        std::snprintf(buf, size, "HalfbandDecimator");
        return;
    case RC_STAGE_CIC: {
        const auto* c = static_cast<const rc_cic_stage_t*>(rc->stage[i]);
        std::snprintf(buf, size, c->has_fir ? "CIC(%d)+FIR" : "CIC(%d)", c->R);
        return;
    }
    case RC_STAGE_RESAMPLER: {
        const double r = resamp_get_rate(static_cast<const resamp_t*>(rc->stage[i]));
        if (is_matched(rc) && i == rc->nstages - 1)
            std::snprintf(buf, size, rc->pulse == RC_PULSE_RRC ? "Resampler(%g,rrc)" : "Resampler(%g,iandd)", r);
        else
            std::snprintf(buf, size, "Resampler(%g)", r);
        return;
    }
    }
    std::snprintf(buf, size, "Unknown");
}

RateConverter* new_converter(int cic_comp, double rate, rc_pulse_t pulse) {
    auto* rc = static_cast<RateConverter*>(std::calloc(1, sizeof(RateConverter)));
    if (!rc)
        return nullptr;
    rc->rate = rate;
    rc->cic_comp = cic_comp ? 1 : 0;
    rc->pulse = pulse;
    rc->scratch_a = static_cast<ov_cf32*>(std::calloc(kScratch, sizeof(ov_cf32)));
    rc->scratch_b = static_cast<ov_cf32*>(std::calloc(kScratch, sizeof(ov_cf32)));
    if (!rc->scratch_a || !rc->scratch_b) {
        RateConverter_destroy(rc);
        return nullptr;
    }
    rc->scratch_cap = kScratch;
    return rc;
}

} // namespace

namespace ov::ratecvt {

bool push_cic(RateConverter* rc, int s, ov_cf32* x) {
    auto* c = static_cast<rc_cic_stage_t*>(rc->stage[s]);
    ov_cf32 y;
    if (c->ranged ? !ranged_push(c, *x, &y) : !cic_decimate_push(c->cic, *x, &y))
        return false;
    if (c->fir)
        fir_execute(c->fir, &y, 1, &y);
    *x = y;
    return true;
}

uint64_t run_last(RateConverter* rc, ov_cf32 x, ov_cf32* out, uint64_t cap) {
    return run_stage(rc, rc->nstages - 1, &x, 1, out, cap);
}

} // namespace ov::ratecvt

OV_EXTERN_C_BEGIN

// ---- lifecycle --------------------------------------------------------------

RateConverter* RateConverter_create(int cic_comp, double rate) {
    if (!rate_ok(rate, false, cic_comp != 0))
        return nullptr;
    RateConverter* rc = new_converter(cic_comp, rate, RC_PULSE_NONE);
    if (rc && !build_stages(rc)) {
        RateConverter_destroy(rc);
        return nullptr;
    }
    return rc;
}

RateConverter* RateConverter_create_analysis(int cic_comp, double rate) {
    if (!rate_ok(rate, false, cic_comp != 0, true))
        return nullptr;
    RateConverter* rc = new_converter(cic_comp, rate, RC_PULSE_NONE);
    if (!rc)
        return nullptr;
    rc->cic_gain = kRangeGain | kAnalysisPlan;
    if (!build_stages(rc)) {
        RateConverter_destroy(rc);
        return nullptr;
    }
    return rc;
}

RateConverter* RateConverter_create_matched(int cic_comp, int pulse, uint64_t span, uint64_t num_phases,
                                            double rate, double beta, double sps) {
    if ((pulse != RC_PULSE_IANDD && pulse != RC_PULSE_RRC) || !(beta >= 0.0 && beta <= 1.0) || span == 0 ||
        !(sps > 0.0) || !std::isfinite(sps) || num_phases < 2 || num_phases > kMaxPhases ||
        (num_phases & (num_phases - 1)) != 0 || !rate_ok(rate, true, cic_comp != 0))
        return nullptr;
    RateConverter* rc = new_converter(cic_comp, rate, static_cast<rc_pulse_t>(pulse));
    if (!rc)
        return nullptr;
    rc->beta = beta;
    rc->span = span;
    rc->sps = sps;
    rc->num_phases = num_phases;
    rc->narrow_pulse = (pulse == RC_PULSE_IANDD && sps < 4.0) ? 1 : 0;
    if (!build_stages(rc)) {
        RateConverter_destroy(rc);
        return nullptr;
    }
    return rc;
}

void RateConverter_destroy(RateConverter* rc) {
    if (!rc)
        return;
    destroy_stages(rc);
    std::free(rc->scratch_a);
    std::free(rc->scratch_b);
    agc_destroy(rc->agc);
    std::free(rc);
}

void RateConverter_reset(RateConverter* rc) {
    if (!rc)
        return;
    for (int i = 0; i < rc->nstages; ++i) {
        switch (rc->kind[i]) {
        case RC_STAGE_HALFBAND:
            hbdecim_reset(static_cast<hbdecim_t*>(rc->stage[i]));
            break;
        case RC_STAGE_CIC: {
            auto* c = static_cast<rc_cic_stage_t*>(rc->stage[i]);
            cic_reset(c->cic);
            ov::cic::to_rest(c->cic);
            reset_gain(c);
            if (c->fir)
                fir_reset(c->fir);
            break;
        }
        case RC_STAGE_RESAMPLER:
            resamp_reset(static_cast<resamp_t*>(rc->stage[i]));
            break;
        }
    }
    if (rc->agc)
        agc_reset(rc->agc);
}

void RateConverter_set_rate(RateConverter* rc, double rate) {
    if (!rc || !rate_ok(rate, is_matched(rc), rc->cic_comp != 0, (rc->cic_gain & kAnalysisPlan) != 0))
        return;
    destroy_stages(rc);
    rc->rate = rate;
    build_stages(rc);
    if (rc->agc) {
        agc_destroy(rc->agc);
        rc->agc = nullptr;
        if (rc->nstages && rc->agc_bn > 0.0 && rc->agc_alpha > 0.0 && rc->agc_alpha <= 1.0 && rc->bank_sps > 0.0)
            rc->agc = make_agc(rc, rc->agc_bn, rc->agc_alpha);
    }
}

// ---- processing -------------------------------------------------------------

uint64_t RateConverter_execute(RateConverter* rc, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap) {
    if (!rc)
        return 0;
    return run_block(rc, in, n, out, cap, is_matched(rc) && ends_in_resampler(rc), 0.0);
}

uint64_t RateConverter_execute_ctrl(RateConverter* rc, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap,
                                    double ctrl) {
    if (!rc)
        return 0;
    return run_block(rc, in, n, out, cap, ends_in_resampler(rc), ctrl);
}

uint64_t RateConverter_execute_ctrl_push_tap(RateConverter* rc, ov_cf32* out, uint64_t cap, ov_cf32* tap,
                                             int* tap_valid, ov_cf32 x, double ctrl) {
    return ov::ratecvt::ctrl_push_tap(rc, out, cap, tap, tap_valid, x, ctrl);
}

uint64_t RateConverter_execute_ctrl_push(RateConverter* rc, ov_cf32* out, uint64_t cap, ov_cf32 x, double ctrl) {
    return RateConverter_execute_ctrl_push_tap(rc, out, cap, nullptr, nullptr, x, ctrl);
}

uint64_t RateConverter_execute_max_out(const RateConverter* rc) {
    if (!rc)
        return 0;
    // rate <= 2^32 (creation and set_rate refuse more), so the bound fits.
    return rc->rate <= 1.0 ? 65538 : static_cast<uint64_t>(std::floor(rc->rate * 65536.0)) + 2;
}

uint64_t RateConverter_execute_ctrl_max_out(const RateConverter* rc) {
    if (!rc || rc->rate <= 1.0)
        return 0;
    return static_cast<uint64_t>(std::floor(rc->rate * 65536.0)) + 2;
}

uint64_t RateConverter_execute_ctrl_push_max_out(const RateConverter* rc) {
    if (!rc)
        return 0;
    return rc->rate <= 1.0 ? 3 : static_cast<uint64_t>(std::floor(rc->rate)) + 2;
}

uint64_t RateConverter_convert(int cic_comp, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap,
                               double rate) {
    RateConverter* rc = RateConverter_create(cic_comp, rate);
    if (!rc)
        return 0;
    const uint64_t got = RateConverter_execute(rc, in, n, out, cap);
    RateConverter_destroy(rc);
    return got;
}

// ---- configuration ----------------------------------------------------------

double RateConverter_get_rate(const RateConverter* rc) { return rc ? rc->rate : 0.0; }

int RateConverter_num_stages(const RateConverter* rc) { return rc ? rc->nstages : 0; }

int RateConverter_get_narrow_pulse(const RateConverter* rc) { return rc ? rc->narrow_pulse : 0; }

double RateConverter_get_bank_sps(const RateConverter* rc) { return rc ? rc->bank_sps : 0.0; }

double RateConverter_gain(const RateConverter* rc) {
    if (!rc)
        return 0.0;
    double g = 1.0;
    for (int i = 0; i < rc->nstages; ++i) {
        switch (rc->kind[i]) {
        case RC_STAGE_HALFBAND:
            g *= hbdecim_dc_gain(static_cast<const hbdecim_t*>(rc->stage[i]));
            break;
        case RC_STAGE_CIC: {
            const auto* c = static_cast<const rc_cic_stage_t*>(rc->stage[i]);
            g *= cic_dc_gain(c->cic) * (c->fir ? fir_dc_gain(c->fir) : 1.0);
            break;
        }
        case RC_STAGE_RESAMPLER:
            g *= resamp_dc_gain(static_cast<const resamp_t*>(rc->stage[i]));
            break;
        }
    }
    return g;
}

int RateConverter_get_clipped(const RateConverter* rc) {
    if (!rc)
        return 0;
    for (int i = 0; i < rc->nstages; ++i)
        if (rc->kind[i] == RC_STAGE_CIC && static_cast<const rc_cic_stage_t*>(rc->stage[i])->cic->clipped)
            return 1;
    return 0;
}

int RateConverter_stage_label(const RateConverter* rc, int i, char* buf, size_t size) {
    if (!rc || i < 0 || i >= rc->nstages || (!buf && size))
        return 0;
    if (size)
        label_of(rc, i, buf, size);
    return 1;
}

const char* RateConverter_stages_value(const RateConverter* rc, int i) {
    thread_local char label[64];
    return RateConverter_stage_label(rc, i, label, sizeof label) ? label : nullptr;
}

int RateConverter_num_bank_shape(const RateConverter* rc) { return rc && ends_in_resampler(rc) ? 2 : 0; }

uint64_t RateConverter_bank_shape_value(const RateConverter* rc, int i) {
    if (!rc || !ends_in_resampler(rc))
        return 0;
    return i == 0 ? resamp_get_num_phases(terminal(rc)) : resamp_get_num_taps(terminal(rc));
}

// ---- state blob -------------------------------------------------------------

uint64_t RateConverter_state_bytes(const RateConverter* rc) {
    if (!rc)
        return 0;
    uint64_t s = ov::kStateHeaderBytes;
    for (int i = 0; i < rc->nstages; ++i) {
        switch (rc->kind[i]) {
        case RC_STAGE_HALFBAND:
            s += hbdecim_state_bytes(static_cast<const hbdecim_t*>(rc->stage[i]));
            break;
        case RC_STAGE_CIC: {
            const auto* c = static_cast<const rc_cic_stage_t*>(rc->stage[i]);
            s += cic_state_bytes(c->cic) + (c->fir ? fir_state_bytes(c->fir) : 0);
            break;
        }
        case RC_STAGE_RESAMPLER:
            s += resamp_state_bytes(static_cast<const resamp_t*>(rc->stage[i]));
            break;
        }
    }
    if (rc->agc)
        s += agc_state_bytes(rc->agc);
    return s;
}

void RateConverter_get_state(const RateConverter* rc, void* buf) {
    if (!rc || !buf)
        return;
    ov::StateWriter w(buf, RateConverter_state_bytes(rc), kTag, kVersion);
    for (int i = 0; i < rc->nstages; ++i) {
        switch (rc->kind[i]) {
        case RC_STAGE_HALFBAND:
            w.put_child(static_cast<const hbdecim_t*>(rc->stage[i]), hbdecim_get_state, hbdecim_state_bytes);
            break;
        case RC_STAGE_CIC: {
            const auto* c = static_cast<const rc_cic_stage_t*>(rc->stage[i]);
            w.put_child<cic_t>(c->cic, cic_get_state, cic_state_bytes);
            w.put_child<fir_t>(c->fir, fir_get_state, fir_state_bytes);
            break;
        }
        case RC_STAGE_RESAMPLER:
            w.put_child(static_cast<const resamp_t*>(rc->stage[i]), resamp_get_state, resamp_state_bytes);
            break;
        }
    }
    w.put_child<agc_t>(rc->agc, agc_get_state, agc_state_bytes);
}

int RateConverter_set_state(RateConverter* rc, const void* blob) {
    if (!rc)
        return OV_ERR_INVALID;
    const uint64_t total = RateConverter_state_bytes(rc);
    if (!ov::state_header_ok(blob, total, kTag, kVersion))
        return OV_ERR_INVALID;
    const auto* b = static_cast<const uint8_t*>(blob);

    // First pass: every child's part is checked at the offset the receiving
    // children imply, as that child would check it, before anything changes.
    uint64_t off = ov::kStateHeaderBytes;
    auto child_ok = [&](uint64_t size, const ChildBlob& k) {
        const bool ok = ov::state_header_ok(b + off, size, k.tag, k.version);
        off += size;
        return ok;
    };
    const uint8_t* part[3][2] = {};
    for (int i = 0; i < rc->nstages; ++i) {
        part[i][0] = b + off;
        switch (rc->kind[i]) {
        case RC_STAGE_HALFBAND:
            if (!child_ok(hbdecim_state_bytes(static_cast<hbdecim_t*>(rc->stage[i])), kHbBlob))
                return OV_ERR_INVALID;
            break;
        case RC_STAGE_CIC: {
            const auto* c = static_cast<const rc_cic_stage_t*>(rc->stage[i]);
            uint32_t phase;
            std::memcpy(&phase, part[i][0] + 144, sizeof phase);
            if (!child_ok(cic_state_bytes(c->cic), kCicBlob) || phase >= c->cic->R)
                return OV_ERR_INVALID;
            if (c->fir) {
                part[i][1] = b + off;
                if (!child_ok(fir_state_bytes(c->fir), kFirBlob))
                    return OV_ERR_INVALID;
            }
            break;
        }
        case RC_STAGE_RESAMPLER:
            if (!child_ok(resamp_state_bytes(static_cast<resamp_t*>(rc->stage[i])), kResampBlob))
                return OV_ERR_INVALID;
            break;
        }
    }
    const uint8_t* agc_part = b + off;
    if (rc->agc && !child_ok(agc_state_bytes(rc->agc), kAgcBlob))
        return OV_ERR_INVALID;

    // The resampler also checks its ring position; a plan holds at most one,
    // as its last stage, so it goes first and a refusal changes nothing. The
    // other children accept any part whose header passed above.
    if (ends_in_resampler(rc) && resamp_set_state(terminal(rc), part[rc->nstages - 1][0]) != OV_OK)
        return OV_ERR_INVALID;
    int rc_status = OV_OK;
    for (int i = 0; i < rc->nstages; ++i) {
        if (rc->kind[i] == RC_STAGE_HALFBAND) {
            if (hbdecim_set_state(static_cast<hbdecim_t*>(rc->stage[i]), part[i][0]) != OV_OK)
                rc_status = OV_ERR_INVALID;
        } else if (rc->kind[i] == RC_STAGE_CIC) {
            auto* c = static_cast<rc_cic_stage_t*>(rc->stage[i]);
            if (cic_set_state(c->cic, part[i][0]) != OV_OK ||
                (c->fir && fir_set_state(c->fir, part[i][1]) != OV_OK))
                rc_status = OV_ERR_INVALID;
        }
    }
    if (rc->agc && agc_set_state(rc->agc, agc_part) != OV_OK)
        rc_status = OV_ERR_INVALID;
    return rc_status;
}

// ---- the CIC's range gain ----------------------------------------------------

int RateConverter_enable_cic_gain(RateConverter* rc) {
    if (!rc)
        return OV_ERR_INVALID;
    rc->cic_gain |= kRangeGain;
    // What the CIC holds was coded without the gain: it starts again at rest,
    // with the gain as at creation.
    rc_cic_stage_t* c = cic_stage(rc);
    if (c && !c->ranged) {
        c->ranged = 1;
        ov::cic::to_rest(c->cic);
        reset_gain(c);
    }
    return OV_OK;
}

namespace {
// Sign and magnitude of a shift in the state word: the magnitude at `at`
// (7 bits), the sign at bit `sign`.
uint32_t put_shift(int s, int at, int sign) {
    return (static_cast<uint32_t>(s < 0 ? -s : s) << at) | (s < 0 ? 1u << sign : 0u);
}
int get_shift(uint32_t v, int at, int sign) {
    const int m = static_cast<int>((v >> at) & 127);
    return (v >> sign) & 1 ? -m : m;
}
bool shift_ok(uint32_t v, int at, int sign) {
    const int s = get_shift(v, at, sign);
    return s <= RC_CIC_MAX_SHIFT && s >= RC_CIC_MIN_SHIFT && (s != 0 || !((v >> sign) & 1));
}
} // namespace

uint32_t RateConverter_cic_gain_state(const RateConverter* rc) {
    const rc_cic_stage_t* c = rc ? cic_stage(rc) : nullptr;
    if (!c || !c->ranged)
        return 0;
    return put_shift(c->shift, 0, 22) | (c->outs << 7) | put_shift(least_shift(c->peak), 15, 23) |
           (c->win == RC_CIC_SHORT ? 1u << 24 : 0u) | (c->first ? 1u << 25 : 0u) | (c->tail ? 1u << 26 : 0u);
}

int RateConverter_cic_gain_state_ok(const RateConverter* rc, uint32_t v) {
    if (v == 0)
        return 1;
    const rc_cic_stage_t* c = rc ? cic_stage(rc) : nullptr;
    const uint32_t win = (v >> 24) & 1 ? RC_CIC_SHORT : RC_CIC_WINDOW;
    const uint32_t wild = (v >> 25) & 3; // first or tail, in a short window only
    const bool wild_ok = wild == 0 || (wild != 3 && ((v >> 24) & 1));
    return c && c->ranged && (v >> 27) == 0 && wild_ok && shift_ok(v, 0, 22) && shift_ok(v, 15, 23) &&
           ((v >> 7) & 255) < win;
}

void RateConverter_set_cic_gain_state(RateConverter* rc, uint32_t v) {
    if (!RateConverter_cic_gain_state_ok(rc, v))
        return;
    rc_cic_stage_t* c = cic_stage(rc);
    if (!c || !c->ranged)
        return;
    set_shift(c, get_shift(v, 0, 22));
    c->outs = (v >> 7) & 255;
    c->win = (v >> 24) & 1 ? RC_CIC_SHORT : RC_CIC_WINDOW;
    c->first = (v >> 25) & 1;
    c->tail = (v >> 26) & 1;
    // Any peak with the same least shift takes every later decision as the
    // true one would: the decision is that shift, and the shift of a larger
    // peak is the larger of the two.
    const int ns = get_shift(v, 15, 23);
    c->peak = ns == RC_CIC_MIN_SHIFT ? 0.0f : std::ldexp(1.0f, ns - 1);
}

// ---- AGC and telemetry ------------------------------------------------------

int RateConverter_enable_agc(RateConverter* rc, double bn, double alpha) {
    if (!rc || !is_matched(rc) || !(bn > 0.0) || !(alpha > 0.0 && alpha <= 1.0) || !(rc->bank_sps > 0.0))
        return OV_ERR_INVALID;
    // The new AGC exists before the old one goes: a failure changes nothing.
    agc_t* a = make_agc(rc, bn, alpha);
    if (!a)
        return OV_ERR_INVALID;
    agc_destroy(rc->agc);
    rc->agc = a;
    rc->agc_bn = bn;
    rc->agc_alpha = alpha;
    return OV_OK;
}

double RateConverter_agc_ref_db(const RateConverter* rc) { return rc ? rc->agc_ref_db : 0.0; }

double RateConverter_agc_gain_db(const RateConverter* rc) {
    return rc && rc->agc ? agc_get_applied_gain_db(rc->agc) : 0.0;
}

int RateConverter_set_telemetry(RateConverter* rc, ov_tlm* tlm, const char* prefix, int decim) {
    if (!rc)
        return OV_ERR_INVALID;
    if (!tlm) {
        rc->tlm = nullptr;
        if (rc->agc)
            agc_set_telemetry(rc->agc, nullptr, nullptr, 0);
        return OV_OK;
    }
    char kept[32];
    std::snprintf(kept, sizeof kept, "%s", prefix ? prefix : "agc");
    // A refused registration keeps the previous binding, here and in the AGC.
    if (rc->agc) {
        const int r = agc_set_telemetry(rc->agc, tlm, kept, decim);
        if (r != OV_OK)
            return r;
    }
    rc->tlm = tlm;
    std::memcpy(rc->tlm_prefix, kept, sizeof kept);
    rc->tlm_decim = decim;
    return OV_OK;
}

OV_EXTERN_C_END
