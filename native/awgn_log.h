/* The logarithm behind the noise generator's radius.
 *
 * The radius needs log(u) for u = m * 2^-24, m in 1..2^24, rounded to single
 * precision. C libraries disagree in the last bit of logf (glibc's is not
 * correctly rounded for about 0.7 % of these inputs), so the generator uses
 * the correctly rounded value instead: the stream is then the same with any C
 * library, and the evaluation below is plain double arithmetic that
 * vectorises. Every one of the 2^24 inputs is checked in the tests. */
#ifndef AWGN_LOG_H
#define AWGN_LOG_H

#ifdef __cplusplus
#include <cstdint>
#include <cstring>

namespace ov {

// log(m * 2^-24) in double, m in 1..2^24, accurate enough that rounding it to float gives
// the correctly rounded single-precision logarithm for every m in 1..2^24.
static inline double awgn_log_u(int32_t m) {
    // m < 2^25 is exact in single precision: split it there with 32-bit
    // integer operations, which vectorise where 64-bit ones do not.
    const float mf = static_cast<float>(m);
    uint32_t b;
    std::memcpy(&b, &mf, 4);
    int32_t e = static_cast<int32_t>(b >> 23) - 127;
    b = (b & 0x007FFFFFu) | 0x3F800000u;
    float ff;
    std::memcpy(&ff, &b, 4);
    double f = ff;
    // f in [sqrt(1/2), sqrt(2)) keeps s = (f-1)/(f+1) below 0.172.
    const bool hi = f > 1.4142135623730951;
    f = hi ? f * 0.5 : f;
    e = hi ? e + 1 : e;
    const double s = (f - 1.0) / (f + 1.0);
    const double z = s * s;
    // log f = 2 atanh(s) = 2s (1 + z/3 + z^2/5 + ...); z^11 < 2e-17.
    double p = 1.0 / 23;
    p = p * z + 1.0 / 21;
    p = p * z + 1.0 / 19;
    p = p * z + 1.0 / 17;
    p = p * z + 1.0 / 15;
    p = p * z + 1.0 / 13;
    p = p * z + 1.0 / 11;
    p = p * z + 1.0 / 9;
    p = p * z + 1.0 / 7;
    p = p * z + 1.0 / 5;
    p = p * z + 1.0 / 3;
    const double lf = 2 * s + 2 * s * z * p;
    // ln 2 split so k * ln2hi is exact for |k| < 2^11.
    const double ln2hi = 6.93147180369123816490e-01, ln2lo = 1.90821492927058770002e-10;
    const double k = static_cast<double>(e - 24);
    return k * ln2hi + (lf + k * ln2lo);
}

} // namespace ov
#endif

#endif
