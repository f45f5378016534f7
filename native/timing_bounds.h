// The bounds of the two timing loops (the symbol synchroniser and the
// rate-converter loop), which keep one wild input sample from stopping a loop
// or throwing it off its clock. Not part of the C API.
//
// Both loops scale their nominal step by a factor 1 + kp e + integ, and both
// report a rate of sps / factor limited to [0.5 sps, 1.5 sps]. The factor is
// held to the same range, [2/3, 2]: below it a huge negative control made the
// rate converter's terminal stage emit one output per million inputs, and the
// control changes only on an output, so the loop never ran again while its
// rate reading still looked healthy. The integrator, the loop's estimate of
// the clock rate, is held to that range too, so that it cannot wind up.
//
// The detector's error is bounded as well. Normalised to the S-curve (or to
// the power) of a signal at its design level, the error of a locked loop stays
// below 1 and noise takes single errors to a few; an impulse entering the
// matched filter gives errors of thousands and more, the square of its size,
// for the few symbols it takes to pass. Such an error carries nothing about
// the clock: it moves the timing by at most kp times the bound and is kept out
// of the integrator, which would otherwise carry a rate error of ki times the
// error per symbol long after the impulse, more than the loop pulls back from
// within thousands of symbols.
#ifndef OV_TIMING_BOUNDS_H
#define OV_TIMING_BOUNDS_H

#include "loop_filter/loop_filter_core.h"

namespace ov::timing {

// Largest error a loop takes at face value: a signal at its design level
// stays below it even at Eb/N0 0 dB.
inline constexpr double kMaxError = 16.0;
// The integrator's range, and that of kp e + integ: a factor in [2/3, 2].
inline constexpr double kLow = -1.0 / 3.0;
inline constexpr double kHigh = 1.0;

// v limited to [lo, hi]. Written as a branch the processor predicts (a loop
// within its bounds never takes it) rather than a select: the value is on the
// loop's serial path from one symbol to the next, and a select would add its
// latency there every symbol.
inline __attribute__((always_inline)) double clamp(double v, double lo, double hi) {
    if (__builtin_expect(v < lo || v > hi, 0))
        return v < lo ? lo : hi;
    return v;
}

// A finite error limited to the bound.
inline __attribute__((always_inline)) double bound(double e) {
    if (__builtin_expect(e < -kMaxError || e > kMaxError, 0))
        return e < 0.0 ? -kMaxError : kMaxError;
    return e;
}

// The integrator's step on a finite error e, which comes back bounded: an
// error beyond the bound leaves the integrator as it was. Within the bounds
// this is integ += ki e, bit for bit.
inline __attribute__((always_inline)) double integrate(loop_filter_t* lf, double e) {
    if (__builtin_expect(e < -kMaxError || e > kMaxError, 0))
        return e < 0.0 ? -kMaxError : kMaxError;
    lf->integ = clamp(lf->integ + lf->ki * e, kLow, kHigh);
    return e;
}

} // namespace ov::timing

#endif
