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
// Out of line, as the receivers' loops take agc_step anyway: the test then
// costs the per-sample path no registers.
ov_cf32 agc_in(agc_t* agc, ov_cf32 x);
void agc_guard_update(agc_t* agc, ov_cf32 y);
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

// A CIC stage (with its compensator) taking one sample: false when it yields
// nothing, else *x is its output.
bool push_cic(RateConverter* rc, int s, ov_cf32* x);
// One sample through a last stage that is not a resampler.
uint64_t run_last(RateConverter* rc, ov_cf32 x, ov_cf32* out, uint64_t cap);

// RateConverter_execute_ctrl_push_tap; Wide as for ov::resamp_ctrl::step.
template <bool Wide = false>
inline __attribute__((always_inline)) uint64_t ctrl_push_tap(RateConverter* rc, ov_cf32* out, uint64_t cap,
                                                             ov_cf32* tap, int* tap_valid, ov_cf32 x,
                                                             double ctrl) {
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
        if (rc->agc)
            x = agc_in(rc->agc, x);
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
