// The rate-converter timing loop's per-output procedure (strobe counting,
// Gardner or DTTL error, PI update, lock statistic), for the loops that apply
// it to every terminal output (ratesync_steps, the M-PSK receivers). Not part
// of the C API: it runs once per terminal output, and inlined into the
// per-sample path it spares a call each time. There is one definition;
// ratesync_loop_strobe is this function.
#ifndef OV_RATESYNC_STROBE_H
#define OV_RATESYNC_STROBE_H

#include <cfloat>
#include <cmath>

#include "ratesync/ratesync_core.h"
#include "timing_bounds.h"

namespace ov::ratesync {

inline double dsign(float v) { return v >= 0.0f ? 1.0 : -1.0; }

// The tracked samples per symbol, from the integrator of the last update.
inline __attribute__((always_inline)) void update_rate(ratesync_loop_t* l) {
    const double q = l->sps / (1.0 + l->lf.integ);
    l->rate = q != q ? 0.5 * l->sps : (q < 0.5 * l->sps ? 0.5 * l->sps : (q > 1.5 * l->sps ? 1.5 * l->sps : q));
}

// ratesync_loop_strobe: takes terminal output y; 1 with *sym = y when y is an
// on-time strobe that updated the loop, else 0. Lazy: an update sets
// *rate_owed in place of working out the rate; the integrator holds until the
// next update, so a caller that does nothing else with the loop meanwhile
// calls update_rate once, before anything reads the rate, for the same bits.
// The statistics an M-PSK receiver keeps of its on-time strobes (kHold), and
// what they do to the loop: a hold and a rescaled error with an AGC, and in
// noise alone a resting integrator.
//
// The hold. The detector's gain is the power of the signal it sees:
// normalised to the S-curve at the design level (unit power at the matched
// filter's output, where the AGC puts the signal), it grows with the level.
// At twice that gain the loop tracks as at the design level, at four times it
// slips now and then but keeps the clock; from about six times, while the AGC
// brings a loud start, a step up or a burst after a gap down (at its default
// bandwidth about 500 symbols per factor e in decibels), the errors of the
// symbols still far from the timing drive the integrator, the clock rate, one
// to ten per cent away, further than the loop pulls back from within tens of
// thousands of symbols, and the receiver stays lost though the AGC settles. So
// the loop takes an error of 0 (it runs on at the rate its integrator holds)
// while the on-time strobes' power averages more than `above`: 4, 6 dB above
// the design level, for the default bandwidth (the receivers scale it to
// theirs). Noise adds 1/(Es/N0) to that power, so a signal at the design
// level reads above 4 only below Es/N0 -5 dB.
//
// The average takes 1/32 of each step (a memory of about 60 symbols: noise
// moves it little), but over the first symbols after a reset it is the mean
// of the strobes so far and two at the design level, so a loud start is held
// from its first symbols: those, still far from the symbol timing, carry the
// largest errors. `n` is the count of symbols before this one.
//
// The rescaled error. The AGC brings everything in its band to the design
// level: a band of `band` (the bank's samples per symbol) symbol rates ahead
// of the matched filter, which passes the signal and 1/band of white noise.
// A signal whose strobes show an in-band r = S/(S+N) thus leaves them, with
// white noise alone, a power of clean = 1/(r + band (1 - r)) (1 at high SNR,
// 1/band on noise), and the loops are tuned for the gain that gives, which
// falls with the SNR. Below that something the matched filter rejects holds
// the AGC (a strong signal a symbol rate or more away): the wanted signal
// reaches the detector as weak as its share, 30 dB down for a neighbour 30 dB
// up, and the loop, its gain a thousandth, drifts off the clock. So once the
// strobes' power p has averaged (32 symbols) below half of clean, the error is
// scaled up: steeply, without a step, to 1/p at a quarter of clean, where the
// gain is that of the signal at the design level, what it has without the
// neighbour. r comes from the envelope's spread (below; its x^2 averages
// (1 - r^3)/3), p is the larger of the average and the mean power of this
// strobe and the last (a level that has just stepped up is not taken for a
// weak one), and `band` is 0 without an AGC: no scaling. A spread that reads
// low r (noise, or strobes still between the symbols) asks for no more than
// the white-noise floor's half, 0.5/band.
// A loop too wide for the hold to guard (the receivers say which: `loud` is
// finite) first takes p to what it is with the AGC settled, scaling the error
// by the AGC's reference over its detector's reading, `level`, once that
// reads more than `loud` (ov::ratesync::settled): the loop then meets a loud
// start or a step up at its own gain, not at the twice that which the hold's
// floor lets through and which it slips at.
//
// The resting integrator. The envelope of PSK is constant at the strobes and
// that of noise is not: the spread of x = (|y|^2 - |prev|^2)/(|y|^2 + |prev|^2)
// over pairs of strobes, x^2 averaged over about 128 symbols, is 1/3 on noise
// alone (x is uniform on [-1, 1] for two independent exponentials), 0.27 at
// Es/N0 2 dB, 0.09 at 10 dB, whatever the level (a step in level moves one
// pair). Fed noise alone the loops' integrators random-walk without bound:
// after 200,000 symbols the carrier's some 0.01 cycle per symbol off, beyond
// the pull-in, and the clock a few per cent, and a burst then is never
// acquired. So while the spread reads as noise (above kQuiet; noise alone
// does 9 symbols in 10, a signal at 2 dB 1 in 200) an integrator takes no
// error, and one whose loop reads unlocked returns towards its start (the
// seed frequency, the nominal clock) by 1/1024 a symbol: after noise a burst
// meets the loops as a fresh receiver does, while a locked loop that has
// followed a drifting carrier or clock keeps it through a fade. The
// proportional path goes on, so a loop whose strobes still fall between the
// symbols (BPSK there has an envelope as spread as noise) moves to them.
//
// A wild sample. One sample far above the level (an impulse, a glitch, a
// value of any size) reaches the strobes through the matched filter for as
// many symbols as the filter is long, with powers from far above the design
// level down to about it at the response's tails. The average above took
// those powers as they came: one sample of 1e20 lifted it some hundred dB,
// and the loop held for the 700 and more symbols the average took to fall,
// running on at whatever rate its integrator happened to hold (hundreds of
// ppm off, from noise), and slipped; the response's weaker strobes, before
// the average had risen past `above`, fed errors of up to the detector's
// bound into the integrator, a rate error of tenths of a per cent that the
// hold then kept. So the receivers mark the strobes such a sample reaches
// (l->wild, counted from the AGC's input, where the sample is seen before any
// of its response comes out) and this loop takes none of them: no error, no
// spread, no lock statistic. The average takes each strobe's power up to kSpike
// times `above` and no more: a level that has risen stays held (the average
// passes `above` within a few symbols as before), and a wild sample's
// response lifts it by a few times at most, held for some tens of symbols.
struct PowerHold {
    float above;
    uint64_t n;
    float band = 0.0f;
    double loud = INFINITY;
    // With `loud` finite: the AGC's detector and 1 over its reference.
    const double* level = nullptr;
    double inv_ref = 1.0;
};
inline constexpr uint64_t kPowerMemory = 32;
inline constexpr uint64_t kPowerPrior = 2;
inline constexpr uint64_t kSpreadMemory = 128;
inline constexpr float kQuiet = 0.31f;
inline constexpr float kSpike = 4.0f;
inline constexpr double kRest = 1.0 / 1024.0;

// True while the strobes' envelope spread reads as noise alone.
inline __attribute__((always_inline)) bool quiet(const ratesync_loop_t* l) { return l->strobe_spread > kQuiet; }

// The factor that takes the strobes to the power they have with the AGC
// settled, for an AGC whose detector reads `level` times its reference: 1
// within a factor `loud` of it, 1/level beyond a factor loud^2, and between
// them a blend without a step (see above).
inline __attribute__((always_inline)) double settled(double level, double loud) {
    const double k2 = loud * loud;
    if (level > loud)
        return level < k2 ? k2 / (level * level) : 1.0 / level;
    if (level * loud < 1.0 && level > 0.0)
        return level * k2 > 1.0 ? 1.0 / (level * level * k2) : 1.0 / level;
    return 1.0;
}

// The factor the timing error of a receiver with an AGC takes for strobes of
// power p, whose envelope spreads by `spread`, behind a bank of `band`
// samples per symbol (see above).
inline double rescale(float p, float spread, float band) {
    if (p >= 0.5f)
        return 1.0;
    const float q = 1.0f - 3.0f * spread;
    const double r = q > 0.0f ? std::cbrt(static_cast<double>(q)) : 0.0;
    const double clean = 1.0 / (r + static_cast<double>(band) * (1.0 - r));
    const double pd = p;
    if (pd >= 0.5 * clean)
        return 1.0;
    if (pd >= 0.25 * clean) // (0.5 clean / p)^k, k such that it meets 1/p at 0.25 clean
        return std::pow(0.5 * clean / pd, std::log2(4.0 / clean));
    return pd >= FLT_MIN ? 1.0 / pd : 0.0;
}

template <bool Lazy = false, bool kHold = false>
inline __attribute__((always_inline)) int strobe(ratesync_loop_t* l, ov_cf32 y, ov_cf32* sym,
                                                 int* rate_owed = nullptr, PowerHold hold = {}) {
    const uint64_t half = l->m_out / 2;
    // ring[k] = ring[k - 1] for k = min(ring_fill, half) .. 1 (half <= 4),
    // written out so that a few moves do not become a library call.
    switch (l->ring_fill < half ? l->ring_fill : half) {
    case 4:
        l->ring[4] = l->ring[3];
        [[fallthrough]];
    case 3:
        l->ring[3] = l->ring[2];
        [[fallthrough]];
    case 2:
        l->ring[2] = l->ring[1];
        [[fallthrough]];
    case 1:
        l->ring[1] = l->ring[0];
        break;
    default:
        break;
    }
    l->ring[0] = y;
    if (l->ring_fill <= half)
        l->ring_fill += 1;
    if (l->prime_countdown > 0) { // the matched filter's transient
        l->prime_countdown -= 1;
        return 0;
    }
    const uint64_t k = l->strobe_count++;
    // A mask for the even powers of two spares a 64-bit division per output.
    const uint64_t pos = (l->m_out & (l->m_out - 1)) == 0 ? (k & (l->m_out - 1)) : k % l->m_out;
    if (pos != 0 || l->ring_fill <= half)
        return 0;
    if (!l->primed) {
        l->primed = 1;
        l->prev = y;
        return 0;
    }
    const ov_cf32 g = l->ring[half];
    const float py = y.re * y.re + y.im * y.im, pg = g.re * g.re + g.im * g.im;
    double e;
    if (l->ted == 1)
        e = l->ted_norm * (g.re * (dsign(y.re) - dsign(l->prev.re)) + g.im * (dsign(y.im) - dsign(l->prev.im)));
    else
        e = l->ted_norm * static_cast<double>((y.re - l->prev.re) * g.re + (y.im - l->prev.im) * g.im);
    bool rest = false;
    bool wild = false;
    if constexpr (kHold) {
        wild = l->wild > 0;
        const float pp = l->prev.re * l->prev.re + l->prev.im * l->prev.im;
        const float sum = py + pp;
        if (sum > 0.0f && sum <= FLT_MAX && !wild) { // not two exact zeros, nothing infinite or NaN
            const float x = (py - pp) / sum;
            l->strobe_spread += (x * x - l->strobe_spread) * (1.0f / static_cast<float>(kSpreadMemory));
        }
        // The power average serves the guards of a receiver with an AGC
        // (`band` > 0) alone.
        if (hold.band > 0.0f && py <= FLT_MAX) { // a sum of squares: neither NaN nor infinite
            const float w = hold.n + kPowerPrior + 1 < kPowerMemory
                                ? 1.0f / static_cast<float>(hold.n + kPowerPrior + 1)
                                : 1.0f / static_cast<float>(kPowerMemory);
            const float cap = kSpike * hold.above;
            l->strobe_power += ((py < cap ? py : cap) - l->strobe_power) * w;
        }
        if (l->strobe_power > hold.above || wild) {
            e = 0.0;
        } else if (hold.level) {
            const double gl = settled(*hold.level * hold.inv_ref, hold.loud);
            const float inst = 0.5f * sum;
            const double p = static_cast<double>(inst > l->strobe_power ? inst : l->strobe_power) * gl;
            e *= p < 0.5 && hold.n >= kPowerMemory ? gl * rescale(static_cast<float>(p), l->strobe_spread, hold.band)
                                                   : gl;
        } else if (hold.band > 0.0f && __builtin_expect(l->strobe_power < 0.5f, 0) && hold.n >= kPowerMemory) {
            const float inst = 0.5f * sum;
            e *= rescale(inst > l->strobe_power ? inst : l->strobe_power, l->strobe_spread, hold.band);
        }
        rest = quiet(l);
    }
    // A non-finite error skips the update: a NaN control would stall the
    // terminal stage for good. The bounds (timing_bounds.h) keep the stage's
    // rate within [2/3, 2] times its own.
    if (std::isfinite(e)) {
        if (rest) {
            e = ov::timing::bound(e);
            if (!l->ld.locked)
                l->lf.integ -= l->lf.integ * kRest;
        } else {
            e = ov::timing::integrate(&l->lf, e);
        }
        l->ctrl = ov::timing::clamp(l->lf.kp * e + l->lf.integ, ov::timing::kLow, ov::timing::kHigh) * l->rate_t;
        l->timing_error = e;
        if constexpr (Lazy)
            *rate_owed = 1;
        else
            update_rate(l);
    }
    const double s = 2.0 * (static_cast<double>(py) - pg) / (static_cast<double>(py) + pg + 1e-12);
    if (std::isfinite(s) && !wild) {
        l->lock_sum += s;
        l->lock_count += 1;
        if (l->lock_count >= l->avgs) {
            l->lock_stat = l->lock_sum / static_cast<double>(l->avgs);
            lockdet_step(&l->ld, l->lock_stat);
            l->lock_sum = 0.0;
            l->lock_count = 0;
        }
    }
    l->prev = y;
    *sym = y;
    return 1;
}

} // namespace ov::ratesync

#endif
