/* Error-rate theory and measurement helpers for M-PSK links: coherent symbol and
 * Gray-coded bit error rates and their inverse, the EVM floor of a scrambled
 * constellation, self-referenced EVM over a window, settling budgets of cascaded
 * loops, the first symbol of a sustained lock, and the exact confidence interval
 * of an error rate counted by inverse binomial sampling.
 *
 * Stateless and allocation-free. Es/N0 arguments are linear ratios unless the
 * name says dB; m is the constellation order (2, 4, 8). */
#ifndef OV_BER_THEORY_H
#define OV_BER_THEORY_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* An error rate with its two-sided confidence interval. */
typedef struct ber_interval_t {
    double p_hat;     /* point estimate (r - 1)/(N - 1); r/N when r or N is 1 */
    double lo;        /* lower confidence limit */
    double hi;        /* upper confidence limit */
    double rel;       /* relative standard error 1/sqrt(r) */
    double conf;      /* two-sided confidence level actually used */
    uint64_t errors;  /* r */
    uint64_t symbols; /* N, the trials */
} ber_interval_t;

/* Gaussian tail Q(x) = erfc(x / sqrt 2) / 2. */
OV_API double ber_qfunc(double x);

/* Coherent symbol error rate at Es/N0 `esn0` (linear): Q(sqrt(2 esn0)) for m <= 2,
 * the union bound 2 Q(sqrt esn0) for m = 4, the 8-PSK nearest-neighbour bound for
 * any other m. esn0 <= 0 (no signal) gives the rate of a guess, 0.5 (m <= 2) or
 * 1 - 1/m. The bounds do not meet it: towards 0 they tend to 1 (0.99997 at 1e-9
 * for m 4), so for m 4 and 8 the curve steps down to the guess at 0; near 0 the
 * bounds overstate the rate anyway. */
OV_API double ber_theory_ser(int m, double esn0);

/* Coherent Gray-coded bit error rate at Es/N0 `esn0` (linear): Q(sqrt(2 esn0 / b))
 * for m <= 4 (b = 2 for m 4, else 1; exact), which is 0.5 at esn0 0 and NaN for a
 * negative esn0, no power ratio; the symbol error rate over 3 for m 8, so at
 * esn0 <= 0 the guess 0.875 / 3. */
OV_API double ber_theory_ber(int m, double esn0);

/* Es/N0 in dB, within [-10, 40], at which ber_theory_ser(m, .) equals `ser`;
 * -10 for ser not above 0 (NaN included) or not below the rate at 0.1, 40 when
 * even 10^4 gives a higher rate. */
OV_API double ber_esn0_db_for_ser(int m, double ser);

/* EVM floor in dB of a uniformly rotated constellation of max(m, 2) points. */
OV_API double ber_evm_scatter_floor_db(int m);

/* Self-referenced EVM in dB of rx[lo : min(hi, n)) against the nearest of m points
 * after removing the mean rotation and the rms level; 0.0 for a null rx or a window
 * under 20 symbols, -120 when the error is exactly 0 (float32 points of an exact
 * constellation leave some rounding: -150 to -320 dB), NaN when a sample of the
 * window is NaN or infinite. */
OV_API double ber_evm_db(const ov_cf32* rx, uint64_t n, uint64_t lo, uint64_t hi, int m);

/* Symbols for loops of noise bandwidths bn_timing and bn_carrier (normalised to
 * the symbol rate) to settle: 2 (5/bn_timing + 5/bn_carrier), a zero bandwidth
 * contributing nothing; saturates at 2^64 - 1. */
OV_API uint64_t ber_settle_syms(double bn_timing, double bn_carrier);

/* First index from which `sustain` (0: 200) consecutive flags are set and at least
 * min_frac (<= 0 or NaN: 0.9) of all flags from there to the end are set; -1 when
 * there is none. */
OV_API int ber_lock_symbol(const uint8_t* flags, uint64_t len, uint64_t sustain, double min_frac);

/* The largest of budget and each lock indicator that is positive. */
OV_API uint64_t ber_settle_from(uint64_t budget, int timing_lock, int carrier_lock);

/* Gamma (chi-square) interval for r errors in N trials at two-sided confidence
 * `conf` (outside (0, 1): 0.99), for any r and N a 64-bit count holds. It is
 * exact for a run that stops at the r-th error (it covers the rate at least
 * `conf` of the time); over a run of fixed length it covers less often, as
 * little as 0.77 at conf 0.9, 0.87 at 0.95 and 0.965 at 0.99 where N p is 3
 * to 5 errors. */
OV_API void ber_confidence(uint64_t errors, uint64_t trials, double conf, ber_interval_t* out);

OV_EXTERN_C_END

#endif
