// The rate converter's controlled one-input step, for the timing loops that
// push every input through their converter (ratesync_steps, the M-PSK
// receivers, the down-converters). Not part of the C API: inlined into a
// loop's per-sample path it spares a chain of calls per input, and the
// half-band stages and the terminal resampler are stepped inline too. There is
// one definition of the step; RateConverter_execute_ctrl_push_tap is this
// function.
#ifndef OV_RATECVT_PUSH_H
#define OV_RATECVT_PUSH_H

#include "hbdecim_push.h"
#include "ratecvt/RateConverter_core.h"
#include "resamp_ctrl.h"

namespace ov::ratecvt {

// The AGC ahead of the matched terminal stage, on one sample. Digital
// silence (a gap in a capture, a stream's padding) carries no level: fed to
// the loop, exact zeros read -300 dB and the gain climbs for as long as they
// last, hundreds of dB over a gap of a few thousand symbols, and the burst
// that follows arrives that much too strong. So a sample of exact zeros
// passes as it is and leaves the AGC as it was (gain, detector and hold
// count) once the detector has fallen kSilenceDb below the reference: the
// few zeros a filter ahead puts out before the signal reaches it, or a
// quantised signal's odd zero, still go through the loop as before. The
// detector falls 0.04 dB a sample at the receivers' smoothing (alpha 0.01),
// so the hold begins after about 230 samples of silence, when the gain has
// risen by 0.3 dB at the receivers' default bandwidths (1.5 dB at 0.05).
inline constexpr double kSilenceDb = 10.0;
//
// Near-silence that is not exact zeros (a dithered gap, an idle ADC's last
// bit) is input like any other, and the gain rose to meet it: +140 dB on
// noise of rms 1e-7, +600 dB on 1e-30, and a burst after it arrived that
// many decibels too strong, which the loop (500 symbols per factor e at the
// receivers' default bandwidths) took 2,500 to 4,000 symbols and more to
// bring down. So the gain stops kMaxGainDb above the reference, where a
// signal 130 dB below unit power still reaches the design level, and while
// the detector reads more than kAttackDb above the reference on the average
// and on the sample that ends an update, each update takes a further
// kAttack of the excess: an overload of any size falls to kAttackDb within
// about 50 updates per factor e (50 symbols at the receivers' usual 8
// samples per symbol, at any bandwidth), and the loop takes the rest. One
// wild sample reads high on a single update at most, the average alone
// staying high after it, and costs at most kAttack of its excess (about
// 1 dB for a sample of 3e4 at unit gain).
inline constexpr double kMaxGainDb = 130.0;
inline constexpr double kAttackDb = 10.0;
inline constexpr double kAttack = 0.02;
//
// A wild sample (an impulse, a glitch, a value of any size) reached the
// detector as the clip level allows, 2 c^2 at most: one sample of 1e20 lifted
// the average about 100 dB, and a filter ahead of the AGC (the half-bands or
// the CIC of a high sps plan) spread it over up to some 25 samples, each as
// high. The loop read the excess for the thousands of samples the average
// took to fall, and the gain dipped 30 to 37 dB for about 1,000 symbols. A
// sample whose power at the output exceeds kWild times the detector's average
// before it is wild: in the AGC's band the signal and its noise go that far
// above their mean never (PSK through its pulse) or once in e^30 samples
// (Gaussian noise), and NaN is wild too. The receivers count one event as one
// (agc_wild): the first kEventSamples wild samples of an event leave the
// detector as it was, and the update a sample ends reads it so; later ones (a
// step up in level, which stays) count kWild times the average before them,
// which lifts the average by 1 + alpha (kWild - 1), 1.3 at the receivers'
// smoothing, a sample, so a step of +90 dB still reaches it within 100
// samples or so (where it took a few). NaN and infinities, which the loop
// does not take, are left as they are.
inline constexpr double kWild = 30.0;
inline constexpr uint32_t kEventSamples = 32;
// Out of line, as the receivers' loops take agc_step anyway: the test then
// costs the per-sample path no registers.
ov_cf32 agc_in(agc_t* agc, ov_cf32 x);
void agc_guard_update(agc_t* agc, ov_cf32 y);
// After agc_in took a wild sample, with the detector at p_before and the
// update count at `count` before: the detector (and the update the sample
// ended) reads p_before (`drop`) or kWild times it, unless it read less.
// Before agc_guard, which reads the detector.
void agc_wild(agc_t* agc, double p_before, uint64_t count, bool drop);
// True when agc_in's output y for a sample was wild (or NaN) against the
// detector's p_before.
inline __attribute__((always_inline)) bool agc_is_wild(double p_before, ov_cf32 y) {
    const double v = static_cast<double>(y.re) * y.re + static_cast<double>(y.im) * y.im;
    return __builtin_expect(!(v <= kWild * p_before), 0); // NaN too
}
// The receivers' bound and attack, after agc_in took a sample whose output
// was y, its update count having been `count` before: a loop update has just
// run when the count wrapped to 0 on a sample the loop took (a NaN leaves the
// count, and comes out, as it was). The converter alone keeps the shared step
// as it is.
inline __attribute__((always_inline)) void agc_guard(agc_t* agc, uint64_t count, ov_cf32 y) {
    if (__builtin_expect(agc->update_count == 0, 0)) {
        const uint64_t period = agc->gain_update_period ? agc->gain_update_period : 1;
        if (count + 1 >= period && y.re == y.re && y.im == y.im)
            agc_guard_update(agc, y);
    }
}

// What a receiver takes from its AGC at a push that reached it: the AGC's
// output, and its detector and update count before the sample (read there,
// rather than at every input, where they cost the per-sample path registers).
struct AgcTap {
    ov_cf32 y;
    double before;
    uint64_t count;
};

// A CIC stage (with its compensator) taking one sample: false when it yields
// nothing, else *x is its output.
bool push_cic(RateConverter* rc, int s, ov_cf32* x);
// One sample through a last stage that is not a resampler.
uint64_t run_last(RateConverter* rc, ov_cf32 x, ov_cf32* out, uint64_t cap);

// RateConverter_execute_ctrl_push_tap; Wide as for ov::resamp_ctrl::step.
// With `at`, a push that reaches the AGC fills it in (the AGC's output there
// rather than in *tap) and sets *tap_valid.
template <bool Wide = false>
inline __attribute__((always_inline)) uint64_t ctrl_push_tap(RateConverter* rc, ov_cf32* out, uint64_t cap,
                                                             ov_cf32* tap, int* tap_valid, ov_cf32 x, double ctrl,
                                                             AgcTap* at = nullptr) {
    if (tap_valid)
        *tap_valid = 0;
    if (!rc || rc->nstages == 0 || cap == 0 || !out)
        return 0;
    const int last = rc->nstages - 1;
    for (int s = 0; s < last; ++s) {
        if (rc->kind[s] == RC_STAGE_HALFBAND) {
            ov_cf32 y;
            if (!ov::hbdecim::push1(static_cast<hbdecim_t*>(rc->stage[s]), x, &y))
                return 0;
            x = y;
        } else if (!push_cic(rc, s, &x)) {
            return 0;
        }
    }
    if (rc->kind[last] == RC_STAGE_RESAMPLER) {
        if (rc->agc) {
            if (at) {
                at->before = rc->agc->p_avg;
                at->count = rc->agc->update_count;
                at->y = agc_in(rc->agc, x);
                *tap_valid = 1;
                return ov::resamp_ctrl::step<Wide>(static_cast<resamp_t*>(rc->stage[last]), out, cap, at->y, ctrl);
            }
            x = agc_in(rc->agc, x);
        }
        if (tap)
            *tap = x;
        if (tap_valid)
            *tap_valid = 1;
        return ov::resamp_ctrl::step<Wide>(static_cast<resamp_t*>(rc->stage[last]), out, cap, x, ctrl);
    }
    if (tap)
        *tap = x;
    if (tap_valid)
        *tap_valid = 1;
    return run_last(rc, x, out, cap);
}

} // namespace ov::ratecvt

#endif
