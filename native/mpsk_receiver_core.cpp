// M-PSK receivers: the loop bundle (carrier stage, demapper, telemetry,
// "MRXL" blob) and the complex- and real-input receivers around a matched
// down-converter ("MPSK" and "MPSR" blobs).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ddc_push.h"
#include "mpskrx/mpsk_receiver_core.h"
#include "ov/ov_probes.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "ratesync_strobe.h"

namespace {
constexpr char kLoopsTag[4] = {'M', 'R', 'X', 'L'};
constexpr uint16_t kLoopsVersion = 7;
constexpr uint64_t kLoopsBytes = 360;
constexpr uint64_t kRslpOffset = 80;
constexpr uint64_t kLpflOffset = 296;
// The word whose low bit says whether a previous symbol is held; readers have
// always taken that bit alone, so bits 1-27 carry the converter's CIC range
// gain (RateConverter_cic_gain_state): blobs keep their size and version, and
// older ones restore with the gain at 0 (as they ran). Builds from before the
// gain could go below 0 refuse a blob whose gain uses bits 23-25, and builds
// from before its wild rises one that uses bits 26-27.
constexpr uint64_t kPrevWordOffset = 48;
constexpr char kLpflTag[4] = {'L', 'P', 'F', 'L'};
constexpr char kTagC[4] = {'M', 'P', 'S', 'K'};
constexpr uint16_t kVersionC = 6;
constexpr char kTagR[4] = {'M', 'P', 'S', 'R'};
constexpr uint16_t kVersionR = 2;
// Largest matched bank a receiver builds, estimated before anything is allocated.
constexpr double kMaxBankBytes = 268435456.0;
constexpr int kMaxSpan = 1 << 20;

const char* const kLoopNames[7] = {"lock", "car.e", "car.freq", "car.nco", "car.locked", "sym.i", "sym.q"};
const char* const kSyncNames[6] = {"e", "ctrl", "rate", "lock", "locked", "mu"};
const char* const kAgcNames[2] = {"gain_db", "level_db"};

RateConverter* converter(const mpsk_receiver_t* r) {
    return r->is_real ? static_cast<ddcr_t*>(r->cascade)->rc : static_cast<ddc_t*>(r->cascade)->rc;
}

// The names are cut on purpose, as the context cuts them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
#endif
// Every name a binding under `prefix` would register, in registration order,
// cut as the context cuts them; true when two coincide.
// True, with the reason recorded, when the 31-character cut makes two of the names equal.
bool names_collide(const char* prefix, bool with_agc) {
    char names[15][OV_TLM_NAME_MAX];
    char sub[OV_TLM_NAME_MAX];
    int n = 0;
    for (const char* s : kLoopNames)
        std::snprintf(names[n++], OV_TLM_NAME_MAX, "%s.%s", prefix, s);
    std::snprintf(sub, sizeof sub, "%s.sync", prefix);
    for (const char* s : kSyncNames)
        std::snprintf(names[n++], OV_TLM_NAME_MAX, "%s.%s", sub, s);
    if (with_agc) {
        std::snprintf(sub, sizeof sub, "%s.agc", prefix);
        for (const char* s : kAgcNames)
            std::snprintf(names[n++], OV_TLM_NAME_MAX, "%s.%s", sub, s);
    }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < i; ++j)
            if (std::strcmp(names[i], names[j]) == 0) {
                ov::refuse_cut(prefix, names[i]);
                return true;
            }
    return false;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The M-th power cannot tell the carrier from one a multiple of 1/M cycle per
// symbol away: there the strobes turn 2 pi/M from one to the next, land on the
// constellation again, and the lock metric reads as high as on the carrier
// while every symbol after the first is wrong. Between strobes the carrier does
// turn there, where on the carrier it holds still. The strobe and the
// mid-symbol sample half a symbol before it share this symbol's pulse (the mid
// sample holds the last one's too, which cancels on average, as the data are
// independent); a matched filter's output at a time takes the carrier's phase
// halfway between that time and the pulse's, so their average product strobe
// conj(mid) turns by a quarter of the carrier's turn per symbol: pi/2M on the
// false lock, none on the carrier. The filter's noise correlates in phase
// between the two and only pulls the angle towards 0, never past pi/4M before
// Es/N0 falls to 0 dB. The line between them is pi/4M, halfway. Each product
// carries the previous symbol's data at full strength, so the average takes
// long, 1/1024 per symbol, and its angle scatters by about sigma =
// sqrt(kTurnScatter / 2n) radians after n symbols (a running mean at first,
// from zero, then about 2047 symbols' worth; kTurnScatter is the products'
// spread over their mean, squared: 2 for I&D, less for RRC, more in noise).
// The flag errs on neither side while that scatter is wide: a lock is declared
// only while the angle lies 3 sigma below the false lock's pi/2M as well as
// below the line (for 8-PSK from about 300 symbols on, for QPSK 70), and a held
// one takes every look as a miss only while the angle lies past the line and
// 3 sigma out.
constexpr float kTurnAlpha = 1.0f / 1024.0f;
constexpr double kTurnMemory = (2.0 - kTurnAlpha) / kTurnAlpha;
constexpr double kTurnScatter = 2.0;
constexpr double kTurnMargin = 3.0;
// The products grow with the level, so a receiver whose AGC is bringing a loud
// start down took its average from the loudest few symbols, whose data terms
// had not cancelled: the angle was off by 20 degrees and more on the carrier,
// and locked stayed 0 for thousands of symbols after a start 40 dB up or more
// in about half the runs. So while the AGC's detector reads more than
// kTurnLoud times its reference, each product is taken at kTurnLoud times
// the reference over that reading: as if at the level the AGC brings it to,
// near enough. At the design level the detector never reads that high, and
// the products are taken as they are.
constexpr double kTurnLoud = 2.0;

// Where the receiver's AGC reads its level, and kTurnLoud times its reference
// (none without an AGC).
struct TurnScale {
    const double* level = nullptr;
    double top = 0.0;
};
inline TurnScale turn_scale(const agc_t* agc) {
    if (!agc)
        return TurnScale{};
    return TurnScale{&agc->p_avg, kTurnLoud * std::exp(agc->ref_db * 0.1 * 2.302585092994046)};
}

// tan(pi / 4M) for M = 2, 4, 8.
inline float turn_limit(int m) { return m == 2 ? 0.41421356f : (m == 4 ? 0.19891237f : 0.09849140f); }

// (kTurnMargin sigma)^2 after n symbols of the average.
inline double turn_margin_sq(double n) {
    return kTurnMargin * kTurnMargin * kTurnScatter * (0.5 / kTurnMemory + 0.5 / n);
}

// The look the carrier detector takes: the lock average, or a miss (-inf) when
// the turn between mid-symbol sample and strobe says the loop holds a false lock.
inline double carrier_look(const mpsk_rx_loops_t* l) {
    const lockdet_t& d = l->car_ld;
    const double tr = l->turn[0], ti = std::fabs(l->turn[1]);
    const double n = static_cast<double>(l->n_sym) + 1.0;
    if (d.locked) {
        if (!(l->lock >= d.down_thresh) || (ti == 0.0 && tr <= 0.0))
            return l->lock; // a miss anyway, or an empty average (after an older blob)
        const double k2 = turn_margin_sq(n);
        if (tr <= 0.0) // a quarter turn or more
            return k2 < M_PI * M_PI / 4.0 ? -INFINITY : l->lock;
        const double lim = turn_limit(l->m);
        // tan^2 of max(pi/4M, 3 sigma), the latter to its Taylor terms (3 sigma is small by then).
        const double tan2 = std::max(lim * lim, k2 * (1.0 + 2.0 * k2 / 3.0));
        return ti * ti > tr * tr * tan2 ? -INFINITY : l->lock;
    }
    if (!(l->lock > d.up_thresh))
        return l->lock; // no hit either way
    const double half_way = M_PI / (4.0 * l->m);
    const double bound = std::min(half_way, 2.0 * half_way - std::sqrt(turn_margin_sq(n)));
    return std::atan2(ti, tr) < bound ? l->lock : -INFINITY;
}

// The guards on the timing loop of a receiver with an AGC (see
// ov::ratesync::strobe; without one there is nothing to wait for: the loop
// runs at whatever level the input has and keeps its error as it is).
//
// The hold: the average on-time strobe power above which the loop holds while
// the AGC brings the level back to where the loop may run. The level the loop
// takes grows as its proportional gain shrinks: the hold keeps kp times the
// power at or below what the default loop (bandwidth 0.01, damping 1/sqrt 2)
// has at 6 dB above the design level, where it still acquires: a wider loop is
// held sooner (at 2.03 from bandwidth 0.02, where BPSK with RRC pulses slips
// from 2 dB above the design level with no AGC), a narrower one at 4 still.
// Never below 2, which noise alone lifts the strobes' power to at Es/N0 0 dB: a
// signal at the design level is not held down to there at any bandwidth.
//
// A loop wider still than that floor allows (from bandwidth 0.03: BPSK with
// RRC pulses slips there from 1.5 times its gain) takes its error as if the
// AGC had settled, scaled by the reference over its detector's reading
// (ov::ratesync::settled) once that reads more than kLoud: a loud start, a
// step up or the noise of the AGC's whole band at a start meets it at the
// gain it has with the AGC settled, rather than twice that; the default loop
// and those up to 0.02 are held before they slip and keep their errors. And
// below the floor of white noise (half the 1/bank_sps of it the matched
// filter passes) the error is scaled up (ov::ratesync::rescale).
constexpr double kDefaultKp = 0.026313481273572494; // loop_filter_init(0.01, 1/sqrt 2, 1)
constexpr double kTimingHold = 4.0, kTimingHoldFloor = 2.0, kLoud = 1.25;
inline ov::ratesync::PowerHold timing_guard(const mpsk_rx_loops_t* l, const agc_t* agc) {
    if (!agc)
        return ov::ratesync::PowerHold{INFINITY, 0, 0.0f, INFINITY};
    const double kp = l->sync.lf.kp;
    const double h = kp > kDefaultKp ? kTimingHold * kDefaultKp / kp : kTimingHold;
    ov::ratesync::PowerHold g{static_cast<float>(h > kTimingHoldFloor ? h : kTimingHoldFloor), 0, l->agc_band};
    // A loop that wide reads the AGC's detector against its reference.
    if (h < kTimingHoldFloor) {
        g.loud = kLoud;
        g.level = &agc->p_avg;
        g.inv_ref = std::exp(-agc->ref_db * 0.1 * 2.302585092994046);
    }
    return g;
}

// A wild sample at the AGC (ov::ratecvt::agc_is_wild; see also
// ov::ratesync::PowerHold) marks the next wild_span symbols: the matched
// filter's length in symbols and three more (the error takes the strobe a
// symbol back, and a filter ahead of the AGC spreads the sample over a few of
// its own). One that comes with no mark running starts an event, whose
// first kEventSamples wild samples the AGC's detector leaves out.
constexpr uint32_t kWildMargin = 3;
constexpr uint32_t kWildMax = 0xFFFF; // what the blob holds (a filter of 65,535 symbols: no bank a receiver builds)

inline void on_wild(mpsk_rx_loops_t* l, agc_t* agc, double p_before, uint64_t count) {
    if (l->sync.wild == 0)
        l->event_left = ov::ratecvt::kEventSamples;
    const bool drop = l->event_left > 0;
    if (drop)
        l->event_left -= 1;
    ov::ratecvt::agc_wild(agc, p_before, count, drop);
    l->sync.wild = l->wild_span;
}

// The on-time strobe's carrier stage: discriminator, lock average and detector,
// PI filter. A non-finite discriminator (an infinite sample) skips the update:
// a NaN integrator would leave the oscillator unsteerable for good. A strobe
// that carries a wild sample's response is no look at the carrier: the
// average, the detector, the turn and the integrator keep what they had, and
// the oscillator runs on at the integrator's frequency.
inline void carrier_update(mpsk_rx_loops_t* l, ov_cf32 y, TurnScale ts) {
    if (__builtin_expect(l->sync.wild > 0, 0)) {
        l->sync.wild -= 1;
        l->last_error = 0.0;
        l->freq_ctrl = -l->car_lf.integ * l->freq_scale;
        l->n_sym += 1;
        return;
    }
    const float p = y.re * y.re + y.im * y.im;
    float c = 0.0f, e = 0.0f;
    if (p > 1e-12f) {
        const float c2 = (y.re * y.re - y.im * y.im) / p;
        const float s2 = 2.0f * y.re * y.im / p;
        c = c2;
        e = s2;
        if (l->m >= 4) {
            const float c4 = c2 * c2 - s2 * s2, s4 = c2 * s2;
            c = c4;
            e = s4;
            if (l->m == 8) {
                c = c4 * c4 - 4.0f * s4 * s4;
                e = c4 * s4;
            }
        }
    }
    const ov_cf32 g = l->sync.ring[l->sync.m_out / 2]; // the mid-symbol sample before this strobe
    float tr = y.re * g.re + y.im * g.im, ti = y.im * g.re - y.re * g.im;
    if (ts.level && __builtin_expect(*ts.level > ts.top, 0)) {
        const auto w = static_cast<float>(ts.top / *ts.level);
        tr *= w;
        ti *= w;
    }
    if (std::isfinite(tr) && std::isfinite(ti)) {
        l->turn[0] += kTurnAlpha * (tr - l->turn[0]);
        l->turn[1] += kTurnAlpha * (ti - l->turn[1]);
    }
    if (std::isfinite(c) && std::isfinite(e)) {
        l->lock = l->lock + 0.05 * (static_cast<double>(c) - l->lock);
        if (lockdet_step(&l->car_ld, carrier_look(l)) && l->lock_time == -1)
            l->lock_time = static_cast<int64_t>(l->n_sym);
        l->last_error = e;
        const double ed = e;
        // In noise alone the integrator rests (ov::ratesync::quiet), and
        // unlocked it returns towards the seed frequency: a random walk would
        // take it beyond the pull-in of a burst that follows.
        if (!ov::ratesync::quiet(&l->sync))
            l->car_lf.integ += l->car_lf.ki * ed;
        else if (!l->car_ld.locked)
            l->car_lf.integ -= l->car_lf.integ * ov::ratesync::kRest;
        l->freq_ctrl = -(l->car_lf.kp * ed + l->car_lf.integ) * l->freq_scale;
    }
    l->n_sym += 1;
}

// The terminal outputs of one input through the timing loop's strobes: the
// carrier stage on each on-time strobe, then the input's last symbol (after
// the telemetry, when bound) as a symbol or its bits. The tracked rate is
// owed rather than worked out at each update (ov::ratesync::strobe): only the
// telemetry reads it before the block ends.
template <class Out, bool kBits>
inline __attribute__((always_inline)) void symbols_of(mpsk_rx_loops_t* l, const ov_cf32* buf, uint64_t k, Out* out,
                                                      size_t cap, size_t* written, int* rate_owed,
                                                      ov::ratesync::PowerHold guard, TurnScale ts) {
    ov_cf32 sym, last{0.0f, 0.0f};
    int have = 0;
    for (uint64_t j = 0; j < k; ++j) {
        guard.n = l->n_sym;
        if (ov::ratesync::strobe<true, true>(&l->sync, buf[j], &sym, rate_owed, guard)) {
            carrier_update(l, sym, ts);
            last = ov_cf32{sym.re * l->rot[0] - sym.im * l->rot[1], sym.re * l->rot[1] + sym.im * l->rot[0]};
            have = 1;
        }
    }
    if (!have)
        return;
    if (l->tlm) {
        if (*rate_owed)
            ov::ratesync::update_rate(&l->sync);
        *rate_owed = 0;
        mpsk_rx_tlm_flush(l, last);
    }
    if constexpr (kBits) {
        uint8_t b[3];
        const int nb = mpsk_rx_symbol_to_bits(l, b, last);
        for (int j = 0; j < nb && *written < cap; ++j)
            out[(*written)++] = b[j];
    } else {
        if (*written < cap)
            out[(*written)++] = last;
    }
}

// The per-sample path, built twice for complex input: Wide for processors
// with AVX2 (see ov::resamp_ctrl::dot), same bits.
template <class In, class Out, bool kBits, bool Wide = false>
inline __attribute__((always_inline)) size_t run(mpsk_receiver_t* r, const In* x, size_t n, Out* out, size_t cap) {
    mpsk_rx_loops_t* l = &r->loops;
    size_t written = 0;
    int rate_owed = 0;
    RateConverter* rc = converter(r);
    const bool agc = rc->agc != nullptr;
    const ov::ratesync::PowerHold guard = timing_guard(l, rc->agc);
    const TurnScale ts = turn_scale(rc->agc);
    // The oscillator's control changes once per symbol: its increment is
    // worked out when it does (NaN never compares equal, so it is redone).
    double lo_ctrl = std::nan("");
    uint32_t lo_inc = 0;
    // The AGC's tap, which a push that reaches the terminal stage fills in
    // with an AGC (tapped then set).
    ov::ratecvt::AgcTap at;
    ov::ratecvt::AgcTap* const tap_at = agc ? &at : nullptr;
    for (size_t i = 0; i < n; ++i) {
        ov_cf32 buf[4];
        uint64_t k;
        int tapped = 0;
        if constexpr (sizeof(In) == sizeof(float)) {
            k = ov::ddc::real_ctrl_push_tap(static_cast<ddcr_t*>(r->cascade), buf, 4, &tapped, x[i], l->sync.ctrl,
                                            l->freq_ctrl, tap_at);
        } else {
            if (!(l->freq_ctrl == lo_ctrl)) {
                lo_ctrl = l->freq_ctrl;
                lo_inc = lo_freq_to_inc_inline(lo_ctrl);
            }
            k = ov::ddc::ctrl_push_tap2<Wide>(static_cast<ddc_t*>(r->cascade), buf, 4, nullptr, nullptr, nullptr,
                                              x[i], l->sync.ctrl, lo_inc, &tapped, tap_at);
        }
        if (agc && tapped) {
            if (ov::ratecvt::agc_is_wild(at.before, at.y))
                on_wild(l, rc->agc, at.before, at.count);
            ov::ratecvt::agc_guard(rc->agc, at.count, at.y);
        }
        symbols_of<Out, kBits>(l, buf, k, out, cap, &written, &rate_owed, guard, ts);
    }
    if (rate_owed)
        ov::ratesync::update_rate(&l->sync);
    return written;
}

// The complex receiver's usual cascade, kHalfBands half-band stages and then
// the matched resampler (after the AGC with kAgc), with no telemetry: run()'s
// per-sample path with the stages stepped directly, on copies of the loops,
// the oscillator, the stages and the AGC that nothing else can reach during
// the block (stored back at the end), so their fields need not go through
// memory at every input. The same arithmetic in the same order.
template <class Out, bool kBits, bool Wide, int kHalfBands, bool kAgc>
inline __attribute__((always_inline)) size_t run_local(mpsk_receiver_t* r, const ov_cf32* x, size_t n, Out* out,
                                                       size_t cap) {
    auto* d = static_cast<ddc_t*>(r->cascade);
    RateConverter* rc = d->rc;
    mpsk_rx_loops_t loops = r->loops;
    mpsk_rx_loops_t* l = &loops;
    lo_t lo = *d->lo;
    agc_t agc{};
    if constexpr (kAgc)
        agc = *rc->agc;
    // Named copies rather than an array, which the compiler would keep in memory.
    hbdecim_t hb0{}, hb1{};
    if constexpr (kHalfBands >= 1)
        hb0 = *static_cast<hbdecim_t*>(rc->stage[0]);
    if constexpr (kHalfBands >= 2)
        hb1 = *static_cast<hbdecim_t*>(rc->stage[1]);
    resamp_t term = *static_cast<resamp_t*>(rc->stage[kHalfBands]);
    size_t written = 0;
    int rate_owed = 0;
    const ov::ratesync::PowerHold guard = timing_guard(l, kAgc ? &agc : nullptr);
    const TurnScale ts = turn_scale(kAgc ? &agc : nullptr);
    double lo_ctrl = std::nan("");
    uint32_t lo_inc = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!(l->freq_ctrl == lo_ctrl)) {
            lo_ctrl = l->freq_ctrl;
            lo_inc = lo_freq_to_inc_inline(lo_ctrl);
        }
        ov_cf32 y = ov::ddc::mix(x[i], lo_step_inc(&lo, lo_inc));
        if constexpr (kHalfBands >= 1)
            if (!ov::hbdecim::push1(&hb0, y, &y))
                continue;
        if constexpr (kHalfBands >= 2)
            if (!ov::hbdecim::push1(&hb1, y, &y))
                continue;
        if constexpr (kAgc) {
            const uint64_t count = agc.update_count;
            const double p_before = agc.p_avg;
            y = ov::ratecvt::agc_in(&agc, y);
            if (ov::ratecvt::agc_is_wild(p_before, y))
                on_wild(l, &agc, p_before, count);
            ov::ratecvt::agc_guard(&agc, count, y);
        }
        ov_cf32 buf[4];
        const uint64_t k = ov::resamp_ctrl::step<Wide>(&term, buf, 4, y, l->sync.ctrl);
        symbols_of<Out, kBits>(l, buf, k, out, cap, &written, &rate_owed, guard, ts);
    }
    if (rate_owed)
        ov::ratesync::update_rate(&l->sync);
    r->loops = loops;
    *d->lo = lo;
    if constexpr (kHalfBands >= 1)
        *static_cast<hbdecim_t*>(rc->stage[0]) = hb0;
    if constexpr (kHalfBands >= 2)
        *static_cast<hbdecim_t*>(rc->stage[1]) = hb1;
    *static_cast<resamp_t*>(rc->stage[kHalfBands]) = term;
    if constexpr (kAgc)
        *rc->agc = agc;
    return written;
}

// The number of half-band stages ahead of a matched resampler that run_local
// takes (0 to 2), plus 3 with an AGC, or -1 for any other cascade or bound
// telemetry.
int local_plan(const mpsk_receiver_t* r) {
    const RateConverter* rc = static_cast<const ddc_t*>(r->cascade)->rc;
    if (r->loops.tlm || (rc->agc && rc->agc->tlm) || rc->nstages < 1 ||
        rc->kind[rc->nstages - 1] != RC_STAGE_RESAMPLER)
        return -1;
    for (int s = 0; s + 1 < rc->nstages; ++s)
        if (rc->kind[s] != RC_STAGE_HALFBAND)
            return -1;
    return rc->nstages - 1 + (rc->agc ? 3 : 0);
}

template <class Out, bool kBits, bool Wide>
inline __attribute__((always_inline)) size_t run_complex(mpsk_receiver_t* r, const ov_cf32* x, size_t n, Out* out,
                                                         size_t cap) {
    switch (local_plan(r)) {
    case 0:
        return run_local<Out, kBits, Wide, 0, false>(r, x, n, out, cap);
    case 1:
        return run_local<Out, kBits, Wide, 1, false>(r, x, n, out, cap);
    case 2:
        return run_local<Out, kBits, Wide, 2, false>(r, x, n, out, cap);
    case 3:
        return run_local<Out, kBits, Wide, 0, true>(r, x, n, out, cap);
    case 4:
        return run_local<Out, kBits, Wide, 1, true>(r, x, n, out, cap);
    case 5:
        return run_local<Out, kBits, Wide, 2, true>(r, x, n, out, cap);
    default:
        return run<ov_cf32, Out, kBits, Wide>(r, x, n, out, cap);
    }
}

template <class Out, bool kBits>
size_t run_c_base(mpsk_receiver_t* r, const ov_cf32* x, size_t n, Out* out, size_t cap) {
    return run_complex<Out, kBits, false>(r, x, n, out, cap);
}
template <class Out, bool kBits>
__attribute__((target("avx2"))) size_t run_c_avx2(mpsk_receiver_t* r, const ov_cf32* x, size_t n, Out* out,
                                                  size_t cap) {
    return run_complex<Out, kBits, true>(r, x, n, out, cap);
}
template <class Out, bool kBits>
size_t run_c(mpsk_receiver_t* r, const ov_cf32* x, size_t n, Out* out, size_t cap) {
    return (ov::resamp_ctrl::wide() ? run_c_avx2<Out, kBits> : run_c_base<Out, kBits>)(r, x, n, out, cap);
}

struct Params {
    int m;
    uint64_t m_out;
    uint64_t num_phases;
    double zeta, lock_thresh, bn_agc_ratio;
};

// Checks and derives the settings shared by both front ends; false refuses, with the reason
// recorded (ov/ov_refuse.h).
bool check(bool real, int m, uint64_t m_out, int pulse, int rrc_span, uint64_t num_phases, double sps,
           double rrc_beta, double bn_carrier, double zeta, double bn_timing, double lock_thresh,
           double init_norm_freq, double bn_agc_ratio, int agc, Params* p) {
    const auto no = [](const char* why) {
        ov::refuse("%s", why);
        return false;
    };
    if (m != 2 && m != 4 && m != 8)
        return no("m must be 2, 4 or 8");
    if (pulse != 0 && pulse != 1)
        return no("pulse must be 0 (iandd) or 1 (rrc)");
    if (!std::isfinite(sps))
        return no("sps must be finite");
    if (m_out == 0) {
        double h = real ? std::nextafter(sps / 2.0, -INFINITY) / 2.0 : sps / 2.0;
        const double kf = std::floor(h);
        if (!(kf >= 1.0))
            return no(real ? "sps must be > 4 (the real-input receiver runs behind a 2:1 half-band)"
                           : "sps must be >= 2");
        m_out = kf >= 4.0 ? 8 : 2 * static_cast<uint64_t>(kf);
    }
    if (zeta == 0.0)
        zeta = 0.7071067811865476;
    if (num_phases == 0)
        num_phases = 64;
    if (lock_thresh == 0.0)
        lock_thresh = 0.4999;
    if (bn_agc_ratio == 0.0)
        bn_agc_ratio = 0.05;
    const double mo = static_cast<double>(m_out);
    if ((m_out & 1) || m_out < 2 || m_out > 8)
        return no("m_out must be even, 2 to 8 (0 takes one from sps)");
    if (!(real ? sps > 2.0 * mo : sps >= mo)) {
        ov::refuse(real ? "sps must be > 2 * m_out (%g) on the real-input receiver" : "sps must be >= m_out (%g)",
                   real ? 2.0 * mo : mo);
        return false;
    }
    if (!(rrc_beta >= 0.0 && rrc_beta <= 1.0))
        return no("rrc_beta must be 0 to 1");
    if (rrc_span < 1 || rrc_span > kMaxSpan)
        return no("rrc_span must be 1 to 2**20");
    if (!(bn_carrier >= 0.0) || !std::isfinite(bn_carrier))
        return no("bn_carrier must be finite and >= 0");
    if (!(bn_timing >= 0.0) || !std::isfinite(bn_timing))
        return no("bn_timing must be finite and >= 0");
    if (!(zeta > 0.0) || !std::isfinite(zeta))
        return no("zeta must be finite and > 0 (0 takes 0.707)");
    if (num_phases < 2 || num_phases > 65536 || (num_phases & (num_phases - 1)))
        return no("num_phases must be a power of two from 2 to 65536 (0 takes 64)");
    if (!(bn_agc_ratio > 0.0 && bn_agc_ratio < 1.0))
        return no("bn_agc_ratio must lie in (0, 1) (0 takes 0.05)");
    if (!std::isfinite(lock_thresh))
        return no("lock_thresh must be finite");
    if (!std::isfinite(init_norm_freq))
        return no("init_norm_freq must be finite");
    // An AGC needs a loop to take its bandwidth from.
    if (agc && !(bn_carrier > 0.0 && bn_timing > 0.0))
        return no("bn_carrier and bn_timing must be > 0 with the AGC on");
    // Huge banks are refused before the converter allocates anything.
    if (!(ratesync_bank_bytes_estimate(pulse, static_cast<uint64_t>(rrc_span), m_out, num_phases,
                                       real ? sps / 2.0 : sps) <= kMaxBankBytes)) {
        ov::refuse("sps (%g), num_phases and rrc_span ask for a filter bank over 256 MiB", sps);
        return false;
    }
    *p = Params{m, m_out, num_phases, zeta, lock_thresh, bn_agc_ratio};
    return true;
}

mpsk_receiver_t* create(bool real, int m, uint64_t m_out, int pulse, int rrc_span, int differential,
                        uint64_t num_phases, double sps, double rrc_beta, double bn_carrier, double zeta,
                        double bn_timing, double lock_thresh, double init_norm_freq, double bn_agc_ratio, int agc) {
    Params p;
    if (!check(real, m, m_out, pulse, rrc_span, num_phases, sps, rrc_beta, bn_carrier, zeta, bn_timing,
               lock_thresh, init_norm_freq, bn_agc_ratio, agc, &p))
        return nullptr;
    auto* r = static_cast<mpsk_receiver_t*>(std::calloc(1, sizeof(mpsk_receiver_t)));
    if (!r)
        return nullptr;
    const double rate = static_cast<double>(p.m_out) / sps;
    const auto span = static_cast<uint64_t>(rrc_span);
    const auto mo = static_cast<double>(p.m_out);
    if (real)
        r->cascade = ddcr_create_matched(pulse, span, p.num_phases, -(2.0 * init_norm_freq + 0.5), rate, rrc_beta, mo);
    else
        r->cascade = ddc_create_matched(pulse, span, p.num_phases, -init_norm_freq, rate, rrc_beta, mo);
    if (!r->cascade) {
        std::free(r);
        return nullptr;
    }
    r->is_real = real ? 1 : 0;
    r->centre = init_norm_freq;
    mpsk_rx_loops_init(&r->loops, m, p.m_out, 0, differential, sps, real ? sps / 2.0 : sps, bn_carrier, p.zeta,
                       bn_timing, p.bn_agc_ratio, p.lock_thresh);
    RateConverter* rc = converter(r);
    // The receivers take input at any level, and the CIC that high sps plans
    // start with would clip it ahead of the AGC.
    RateConverter_enable_cic_gain(rc);
    ratesync_loop_bind_cascade(&r->loops.sync, rc);
    // The AGC's band in symbol rates, against which the matched filter
    // passes a share of white noise (ov::ratesync::rescale).
    r->loops.agc_band = static_cast<float>(rc->bank_sps);
    r->loops.wild_span = static_cast<uint32_t>(
        std::fmin(std::ceil(static_cast<double>(r->loops.sync.num_taps) / rc->bank_sps) + kWildMargin, kWildMax));
    if (agc && RateConverter_enable_agc(rc, std::fmin(bn_carrier, bn_timing) * p.bn_agc_ratio, 0.01) != OV_OK) {
        mpsk_receiver_destroy(r);
        return nullptr;
    }
    return r;
}

// The saved run state of a bundle, as read from an "MRXL" blob.
struct LoopsImage {
    double freq_ctrl, last_error, lock;
    uint64_t n_sym, have_prev, prev_k;
    int64_t lock_time;
    uint32_t ld_cnt, ld_locked;
};

// The turn average's two floats ride in the high halves of the have_prev and
// prev_k words, which readers have always cut to their low bits: blobs keep
// their size and version, older ones restore with an empty average (0, not
// turned) and older builds read newer ones.
//
// prev_k (0 to 7) takes the low byte of its half; the next 16 bits hold the
// symbols a wild sample still marks (ratesync_loop_t::wild), and the top byte
// the wild samples its event may still leave out of the AGC's detector.
// Older builds demap with prev_k's low bits alone, so they read newer blobs
// (without the mark), and older blobs restore with none.
constexpr uint64_t kWildShift = 8, kEventShift = 24;
uint64_t with_turn(uint64_t low, float turn) {
    uint32_t bits;
    std::memcpy(&bits, &turn, 4);
    return low | (static_cast<uint64_t>(bits) << 32);
}
float turn_of(uint64_t word) {
    const uint32_t bits = static_cast<uint32_t>(word >> 32);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

bool lpfl_matches(const uint8_t* b, const loop_filter_t& f) {
    if (!ov::state_header_ok(b, 64, kLpflTag, 1))
        return false;
    double bn, zeta, t;
    std::memcpy(&bn, b + 40, 8);
    std::memcpy(&zeta, b + 48, 8);
    std::memcpy(&t, b + 56, 8);
    return bn == f.bn && zeta == f.zeta && t == f.t;
}
} // namespace

// ---- the loop bundle ---------------------------------------------------------

void mpsk_rx_loops_init(mpsk_rx_loops_t* l, int m, uint64_t m_out, int ted, int differential, double sps,
                        double sps_lo, double bn_carrier, double zeta, double bn_timing, double bn_agc_ratio,
                        double lock_thresh) {
    std::memset(l, 0, sizeof *l);
    l->m = m;
    l->m_out = m_out;
    l->sps = sps;
    l->sps_lo = sps_lo;
    l->bn_carrier = bn_carrier;
    l->bn_agc_ratio = bn_agc_ratio;
    l->zeta = zeta;
    l->differential = differential ? 1 : 0;
    if (m == 4) {
        l->rot[0] = static_cast<float>(std::cos(M_PI / 4));
        l->rot[1] = static_cast<float>(std::sin(M_PI / 4));
    } else {
        l->rot[0] = 1.0f;
        l->rot[1] = 0.0f;
    }
    l->tlm = nullptr;
    ratesync_loop_init(&l->sync, m_out, ted, sps, bn_timing, zeta);
    lockdet_init(&l->car_ld, lock_thresh, 0.8 * lock_thresh, 8, 32);
    mpsk_rx_config_carrier(l);
    mpsk_rx_loops_reset(l);
}

void mpsk_rx_config_carrier(mpsk_rx_loops_t* l) {
    loop_filter_init(&l->car_lf, l->bn_carrier, l->zeta, 1.0);
    l->freq_scale = 1.0 / (2.0 * M_PI * l->sps_lo);
}

void mpsk_rx_loops_reset(mpsk_rx_loops_t* l) {
    ratesync_loop_reset(&l->sync);
    l->sync.strobe_power = 1.0f; // the design level, until strobes come

    l->car_lf.integ = 0.0;
    l->freq_ctrl = 0.0;
    l->n_sym = 0;
    l->lock_time = -1;
    l->have_prev = 0;
    l->prev_k = 0;
    l->last_error = l->lock = 0.0;
    l->turn[0] = l->turn[1] = 0.0f;
    l->sync.wild = 0;
    l->event_left = 0;
    lockdet_reset(&l->car_ld);
}

double mpsk_rx_freq_est(const mpsk_rx_loops_t* l) { return l->car_lf.integ * l->freq_scale; }

void mpsk_rx_set_freq_est(mpsk_rx_loops_t* l, double f) {
    l->car_lf.integ = l->freq_scale > 0.0 ? f / l->freq_scale : 0.0;
    l->freq_ctrl = -f;
}

int mpsk_rx_symbol_to_bits(mpsk_rx_loops_t* l, uint8_t* out, ov_cf32 sym) {
    const double off = l->m == 4 ? M_PI / 4 : 0.0;
    const double v = l->m * (std::atan2(static_cast<double>(sym.im), static_cast<double>(sym.re)) - off) / (2 * M_PI);
    // A non-finite symbol demaps as index 0 rather than through an undefined conversion.
    const long kr = std::isfinite(v) ? std::lround(v) : 0;
    const uint32_t mask = static_cast<uint32_t>(l->m - 1);
    const uint32_t k = static_cast<uint32_t>(kr) & mask;
    uint32_t g;
    if (l->differential) {
        const uint32_t p = l->have_prev ? l->prev_k : 0;
        l->prev_k = k;
        l->have_prev = 1;
        const uint32_t d = (k + static_cast<uint32_t>(l->m) - p) & mask;
        g = d ^ (d >> 1);
    } else {
        g = k ^ (k >> 1);
    }
    const int nb = l->m == 2 ? 1 : (l->m == 4 ? 2 : 3);
    for (int j = 0; j < nb; ++j)
        out[j] = static_cast<uint8_t>((g >> j) & 1u);
    return nb;
}

int mpsk_rx_set_telemetry(mpsk_rx_loops_t* l, ov_tlm* tlm, const char* prefix, int decim) {
    if (!tlm) {
        l->tlm = nullptr;
        ratesync_loop_set_telemetry(&l->sync, nullptr, nullptr, 0);
        return OV_OK;
    }
    if (!prefix)
        prefix = "rx";
    if (decim < 1)
        return ov::refuse_decim();
    if (names_collide(prefix, false))
        return OV_ERR_INVALID;
    int ids[7];
    if (ov::register_probes(tlm, prefix, "rx", kLoopNames, 7, static_cast<uint32_t>(decim), ids) != OV_OK)
        return OV_ERR_INVALID;
    char sub[OV_TLM_NAME_MAX];
    std::snprintf(sub, sizeof sub, "%s.sync", prefix);
    const int rc = ratesync_loop_set_telemetry(&l->sync, tlm, sub, decim);
    if (rc != OV_OK)
        return rc;
    std::memcpy(l->probe_ids, ids, sizeof ids);
    l->tlm = tlm;
    return OV_OK;
}

void mpsk_rx_tlm_flush(mpsk_rx_loops_t* l, ov_cf32 sym) {
    if (!l->tlm)
        return;
    const double v[7] = {l->lock,
                         l->last_error,
                         l->car_lf.integ * l->freq_scale,
                         -l->freq_ctrl,
                         static_cast<double>(l->car_ld.locked),
                         static_cast<double>(sym.re),
                         static_cast<double>(sym.im)};
    for (int i = 0; i < 7; ++i)
        if (l->probe_ids[i] >= 0 && l->probe_ids[i] < OV_TLM_MAX_PROBES)
            ov_tlm_emit(l->tlm, l->probe_ids[i], v[i]);
    ratesync_loop_tlm_flush(&l->sync);
}

uint64_t mpsk_rx_loops_state_bytes(const mpsk_rx_loops_t*) { return kLoopsBytes; }

void mpsk_rx_loops_get_state(const mpsk_rx_loops_t* l, void* out) {
    ov::StateWriter w(out, kLoopsBytes, kLoopsTag, kLoopsVersion);
    w.put(l->freq_ctrl);
    w.put(l->last_error);
    w.put(l->lock);
    w.put(l->n_sym);
    w.put(with_turn(l->have_prev ? 1 : 0, l->turn[0]));
    w.put(with_turn(l->prev_k | (static_cast<uint64_t>(l->sync.wild) << kWildShift) |
                        (static_cast<uint64_t>(l->event_left) << kEventShift),
                    l->turn[1]));
    w.put(l->lock_time);
    w.put(l->car_ld.cnt);
    w.put(l->car_ld.locked);
    auto* b = static_cast<uint8_t*>(out);
    ratesync_loop_get_state(&l->sync, b + kRslpOffset);
    loop_filter_get_state(&l->car_lf, b + kLpflOffset);
}

int mpsk_rx_loops_set_state(mpsk_rx_loops_t* l, const void* blob) {
    if (!l || !ov::state_header_ok(blob, kLoopsBytes, kLoopsTag, kLoopsVersion))
        return OV_ERR_INVALID;
    const auto* b = static_cast<const uint8_t*>(blob);
    if (!lpfl_matches(b + kLpflOffset, l->car_lf))
        return OV_ERR_INVALID;
    // The timing loop checks its whole part (its own filter included) before
    // it writes; a copy takes it so that nothing changes on a refusal.
    ratesync_loop_t sync = l->sync;
    const int rc = ratesync_loop_set_state(&sync, b + kRslpOffset);
    if (rc != OV_OK)
        return rc;
    ov::StateReader r(blob, kLoopsBytes);
    LoopsImage im;
    im.freq_ctrl = r.get<double>();
    im.last_error = r.get<double>();
    im.lock = r.get<double>();
    im.n_sym = r.get<uint64_t>();
    im.have_prev = r.get<uint64_t>();
    im.prev_k = r.get<uint64_t>();
    im.lock_time = r.get<int64_t>();
    im.ld_cnt = r.get<uint32_t>();
    im.ld_locked = r.get<uint32_t>();
    const float turn_re = turn_of(im.have_prev), turn_im = turn_of(im.prev_k);
    if (!std::isfinite(turn_re) || !std::isfinite(turn_im)) // a NaN average would hold every lock off for good
        return OV_ERR_INVALID;
    const auto wild = static_cast<uint32_t>((im.prev_k >> kWildShift) & kWildMax);
    const auto event_left = static_cast<uint32_t>((im.prev_k >> kEventShift) & 0xFF);
    if (wild > l->wild_span || event_left > ov::ratecvt::kEventSamples)
        return OV_ERR_INVALID;
    l->freq_ctrl = im.freq_ctrl;
    l->last_error = im.last_error;
    l->lock = im.lock;
    l->n_sym = im.n_sym;
    l->have_prev = static_cast<int>(im.have_prev & 1);
    l->prev_k = static_cast<uint32_t>(im.prev_k & ((1u << kWildShift) - 1));
    sync.wild = wild;
    l->event_left = event_left;
    l->turn[0] = turn_re;
    l->turn[1] = turn_im;
    l->lock_time = im.lock_time;
    l->car_ld.cnt = im.ld_cnt;
    l->car_ld.locked = im.ld_locked;
    l->sync = sync;
    loop_filter_set_state(&l->car_lf, b + kLpflOffset);
    return OV_OK;
}

// ---- the receivers -----------------------------------------------------------

mpsk_receiver_t* mpsk_receiver_create(int m, uint64_t m_out, int pulse, int rrc_span, int differential,
                                      uint64_t num_phases, double sps, double rrc_beta, double bn_carrier,
                                      double zeta, double bn_timing, double lock_thresh, double init_norm_freq,
                                      double bn_agc_ratio, int agc) {
    return create(false, m, m_out, pulse, rrc_span, differential, num_phases, sps, rrc_beta, bn_carrier, zeta,
                  bn_timing, lock_thresh, init_norm_freq, bn_agc_ratio, agc);
}

mpsk_receiver_t* mpsk_receiver_create_real(int m, uint64_t m_out, int pulse, int rrc_span, int differential,
                                           uint64_t num_phases, double sps, double rrc_beta, double bn_carrier,
                                           double zeta, double bn_timing, double lock_thresh, double init_norm_freq,
                                           double bn_agc_ratio, int agc) {
    return create(true, m, m_out, pulse, rrc_span, differential, num_phases, sps, rrc_beta, bn_carrier, zeta,
                  bn_timing, lock_thresh, init_norm_freq, bn_agc_ratio, agc);
}

mpsk_receiver_t* mpsk_receiver_create_bpsk(int pulse, int rrc_span, int differential, int agc,
                                           double sample_rate_hz, double symbol_rate_hz, double carrier_freq_hz,
                                           double rrc_beta, double bn_carrier, double bn_timing) {
    if (!(sample_rate_hz > 0.0) || !std::isfinite(sample_rate_hz))
        return ov::refuse("sample_rate_hz must be finite and > 0");
    if (!(symbol_rate_hz > 0.0))
        return ov::refuse("symbol_rate_hz must be > 0");
    if (!(sample_rate_hz / symbol_rate_hz >= 2.0))
        return ov::refuse("sample_rate_hz must be >= 2 * symbol_rate_hz");
    if (!(std::fabs(carrier_freq_hz) < sample_rate_hz / 2.0))
        return ov::refuse("carrier_freq_hz must lie within +-sample_rate_hz/2");
    return mpsk_receiver_create(2, 0, pulse, rrc_span, differential, 0, sample_rate_hz / symbol_rate_hz, rrc_beta,
                                bn_carrier, 0.0, bn_timing, 0.0, carrier_freq_hz / sample_rate_hz, 0.0, agc);
}

void mpsk_receiver_destroy(mpsk_receiver_t* r) {
    if (!r)
        return;
    if (r->is_real)
        ddcr_destroy(static_cast<ddcr_t*>(r->cascade));
    else
        ddc_destroy(static_cast<ddc_t*>(r->cascade));
    std::free(r);
}

void mpsk_receiver_reset(mpsk_receiver_t* r) {
    if (r->is_real)
        ddcr_reset(static_cast<ddcr_t*>(r->cascade));
    else
        ddc_reset(static_cast<ddc_t*>(r->cascade));
    mpsk_rx_loops_reset(&r->loops);
}

size_t mpsk_receiver_steps(mpsk_receiver_t* r, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap) {
    return r->is_real ? 0 : run_c<ov_cf32, false>(r, x, n, out, cap);
}
size_t mpsk_receiver_steps_real(mpsk_receiver_t* r, const float* x, size_t n, ov_cf32* out, size_t cap) {
    return r->is_real ? run<float, ov_cf32, false>(r, x, n, out, cap) : 0;
}
size_t mpsk_receiver_bits(mpsk_receiver_t* r, const ov_cf32* x, size_t n, uint8_t* out, size_t cap) {
    return r->is_real ? 0 : run_c<uint8_t, true>(r, x, n, out, cap);
}
size_t mpsk_receiver_bits_real(mpsk_receiver_t* r, const float* x, size_t n, uint8_t* out, size_t cap) {
    return r->is_real ? run<float, uint8_t, true>(r, x, n, out, cap) : 0;
}
size_t mpsk_receiver_steps_max_out(const mpsk_receiver_t*) { return 0; }
size_t mpsk_receiver_steps_real_max_out(const mpsk_receiver_t*) { return 0; }
size_t mpsk_receiver_bits_max_out(const mpsk_receiver_t*) { return 0; }
size_t mpsk_receiver_bits_real_max_out(const mpsk_receiver_t*) { return 0; }

int mpsk_receiver_set_telemetry(mpsk_receiver_t* r, ov_tlm* tlm, const char* prefix, int decim) {
    RateConverter* rc = converter(r);
    if (!tlm) {
        mpsk_rx_set_telemetry(&r->loops, nullptr, nullptr, 0);
        RateConverter_set_telemetry(rc, nullptr, nullptr, 0);
        return OV_OK;
    }
    if (!prefix)
        prefix = "rx";
    if (decim < 1)
        return ov::refuse_decim();
    if (names_collide(prefix, rc->agc != nullptr))
        return OV_ERR_INVALID;
    // A refusal further on restores the bundle's previous binding.
    const mpsk_rx_loops_t kept = r->loops;
    int st = mpsk_rx_set_telemetry(&r->loops, tlm, prefix, decim);
    if (st != OV_OK)
        return st;
    char sub[OV_TLM_NAME_MAX];
    std::snprintf(sub, sizeof sub, "%s.agc", prefix);
    st = RateConverter_set_telemetry(rc, tlm, sub, decim);
    if (st != OV_OK) {
        r->loops.tlm = kept.tlm;
        std::memcpy(r->loops.probe_ids, kept.probe_ids, sizeof kept.probe_ids);
        r->loops.sync.tlm = kept.sync.tlm;
        std::memcpy(r->loops.sync.probe_ids, kept.sync.probe_ids, sizeof kept.sync.probe_ids);
    }
    return st;
}

double mpsk_receiver_get_norm_freq(const mpsk_receiver_t* r) {
    const double k = r->is_real ? 0.5 : 1.0;
    return r->centre + k * r->loops.car_lf.integ * r->loops.freq_scale;
}
double mpsk_receiver_get_nco_freq(const mpsk_receiver_t* r) {
    const double k = r->is_real ? 0.5 : 1.0;
    return r->centre - k * r->loops.freq_ctrl;
}
void mpsk_receiver_set_norm_freq(mpsk_receiver_t* r, double f) {
    r->centre = f;
    if (r->is_real)
        ddcr_set_norm_freq(static_cast<ddcr_t*>(r->cascade), -(2.0 * f + 0.5));
    else
        ddc_set_norm_freq(static_cast<ddc_t*>(r->cascade), -f);
    mpsk_rx_set_freq_est(&r->loops, 0.0);
}
double mpsk_receiver_get_lock(const mpsk_receiver_t* r) { return r->loops.lock; }
int mpsk_receiver_get_locked(const mpsk_receiver_t* r) { return r->loops.car_ld.locked ? 1 : 0; }
int64_t mpsk_receiver_get_lock_time(const mpsk_receiver_t* r) { return r->loops.lock_time; }
double mpsk_receiver_get_last_error(const mpsk_receiver_t* r) { return r->loops.last_error; }
double mpsk_receiver_get_timing_rate(const mpsk_receiver_t* r) { return r->loops.sync.rate; }
int mpsk_receiver_get_m(const mpsk_receiver_t* r) { return r->loops.m; }
double mpsk_receiver_get_sps(const mpsk_receiver_t* r) { return r->loops.sps; }
uint64_t mpsk_receiver_get_m_out(const mpsk_receiver_t* r) { return r->loops.m_out; }
double mpsk_receiver_get_zeta(const mpsk_receiver_t* r) { return r->loops.zeta; }
double mpsk_receiver_get_bn_agc_ratio(const mpsk_receiver_t* r) { return r->loops.bn_agc_ratio; }
double mpsk_receiver_get_lock_thresh(const mpsk_receiver_t* r) { return r->loops.car_ld.up_thresh; }
double mpsk_receiver_get_lock_drop_thresh(const mpsk_receiver_t* r) { return r->loops.car_ld.down_thresh; }
double mpsk_receiver_get_sync_lock_thresh(const mpsk_receiver_t* r) { return r->loops.sync.ld.up_thresh; }
double mpsk_receiver_get_sync_lock_drop_thresh(const mpsk_receiver_t* r) { return r->loops.sync.ld.down_thresh; }
uint64_t mpsk_receiver_get_num_phases(const mpsk_receiver_t* r) { return converter(r)->num_phases; }
int mpsk_receiver_get_clipped(const mpsk_receiver_t* r) {
    const int c = r->is_real ? ddcr_get_clipped(static_cast<const ddcr_t*>(r->cascade))
                             : ddc_get_clipped(static_cast<const ddc_t*>(r->cascade));
    return c ? 1 : 0;
}
double mpsk_receiver_get_agc_gain_db(const mpsk_receiver_t* r) { return RateConverter_agc_gain_db(converter(r)); }

namespace {
uint64_t cascade_bytes(const mpsk_receiver_t* r) {
    return r->is_real ? ddcr_state_bytes(static_cast<const ddcr_t*>(r->cascade))
                      : ddc_state_bytes(static_cast<const ddc_t*>(r->cascade));
}
} // namespace

uint64_t mpsk_receiver_state_bytes(const mpsk_receiver_t* r) {
    return ov::kStateHeaderBytes + cascade_bytes(r) + kLoopsBytes;
}

void mpsk_receiver_get_state(const mpsk_receiver_t* r, void* out) {
    ov::StateWriter w(out, mpsk_receiver_state_bytes(r), r->is_real ? kTagR : kTagC,
                      r->is_real ? kVersionR : kVersionC);
    auto* b = static_cast<uint8_t*>(out) + ov::kStateHeaderBytes;
    if (r->is_real)
        ddcr_get_state(static_cast<const ddcr_t*>(r->cascade), b);
    else
        ddc_get_state(static_cast<const ddc_t*>(r->cascade), b);
    uint8_t* word = b + cascade_bytes(r) + kPrevWordOffset;
    mpsk_rx_loops_get_state(&r->loops, b + cascade_bytes(r));
    uint64_t v;
    std::memcpy(&v, word, 8);
    v |= static_cast<uint64_t>(RateConverter_cic_gain_state(converter(r))) << 1;
    std::memcpy(word, &v, 8);
}

int mpsk_receiver_set_state(mpsk_receiver_t* r, const void* blob) {
    if (!r || !ov::state_header_ok(blob, mpsk_receiver_state_bytes(r), r->is_real ? kTagR : kTagC,
                                   r->is_real ? kVersionR : kVersionC))
        return OV_ERR_INVALID;
    const auto* b = static_cast<const uint8_t*>(blob) + ov::kStateHeaderBytes;
    // The loops' part is taken by a copy first; the cascade checks its whole
    // part before it changes anything; only then does the copy become the loops.
    mpsk_rx_loops_t loops = r->loops;
    int st = mpsk_rx_loops_set_state(&loops, b + cascade_bytes(r));
    if (st != OV_OK)
        return st;
    uint64_t word;
    std::memcpy(&word, b + cascade_bytes(r) + kPrevWordOffset, 8);
    const auto gain = static_cast<uint32_t>((word & 0xFFFFFFFFu) >> 1);
    if (!RateConverter_cic_gain_state_ok(converter(r), gain))
        return OV_ERR_INVALID;
    st = r->is_real ? ddcr_set_state(static_cast<ddcr_t*>(r->cascade), b)
                    : ddc_set_state(static_cast<ddc_t*>(r->cascade), b);
    if (st != OV_OK)
        return st;
    RateConverter_set_cic_gain_state(converter(r), gain);
    r->loops = loops;
    return OV_OK;
}
