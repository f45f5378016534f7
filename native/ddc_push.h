// The complex down-converter's controlled one-sample step, for the M-PSK
// receiver that pushes every input through it. Not part of the C API: inlined
// into the receiver's per-sample path it spares a chain of calls per input.
// There is one definition of the step; ddc_execute_ctrl_push_tap2 is this
// function.
#ifndef OV_DDC_PUSH_H
#define OV_DDC_PUSH_H

#include "ddc/ddc_core.h"
#include "lo/lo_core.h"
#include "ratecvt_push.h"

namespace ov::ddc {

// x times the oscillator sample, single precision.
inline ov_cf32 mix(ov_cf32 x, ov_cf32 lo) { return {x.re * lo.re - x.im * lo.im, x.re * lo.im + x.im * lo.re}; }

// ddc_execute_ctrl_push_tap2 with the oscillator's control given as its phase
// increment, lo_freq_to_inc(lo_ctrl) (a caller whose control changes once per
// symbol works it out once). Wide as for ov::resamp_ctrl::step.
template <bool Wide = false>
inline __attribute__((always_inline)) uint64_t ctrl_push_tap2(ddc_t* d, ov_cf32* out, uint64_t cap, ov_cf32* mixed,
                                                              int* mix_valid, ov_cf32* tap, ov_cf32 x, double ctrl,
                                                              uint32_t lo_inc, int* tap_valid,
                                                              ov::ratecvt::AgcTap* at = nullptr) {
    const ov_cf32 y = mix(x, lo_step_inc(d->lo, lo_inc));
    if (mixed)
        *mixed = y;
    if (mix_valid)
        *mix_valid = 1;
    return ov::ratecvt::ctrl_push_tap<Wide>(d->rc, out, cap, tap, tap_valid, y, ctrl, at);
}

// ddcr_execute_ctrl_push_tap2 with the AGC's tap as ov::ratecvt::ctrl_push_tap
// gives it (`at`: the AGC's output, detector and count when *tap_valid; with
// `at` null *tap_valid is left as it was).
uint64_t real_ctrl_push_tap(ddcr_t* d, ov_cf32* out, uint64_t cap, int* tap_valid, float x, double ctrl,
                            double lo_ctrl, ov::ratecvt::AgcTap* at);

} // namespace ov::ddc

#endif
