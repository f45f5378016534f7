/* Detection statistics: thresholds, detection probabilities, dwell, SNR and
 * look-count sizing, verification counts and the special functions behind
 * them. Stateless, allocation-free, never raising: invalid input gives the
 * neutral result documented per function (counts -1, thresholds 0.0).
 *
 * Conventions: "snr" is a per-sample amplitude SNR (linear) for the coherent
 * envelope detector, "snr_power" a per-sample power SNR (linear) for the power
 * detector; "dwell" and "n_coh" count coherently integrated samples,
 * "n_noncoh" non-coherently summed looks. */
#ifndef OV_DET_CORE_H
#define OV_DET_CORE_H

#include "ov/ov_api.h"

OV_EXTERN_C_BEGIN

/* Generalized Marcum Q_m(a, b), m >= 1 looks, a >= 0 and b amplitudes.
 * b <= 0 gives 1.0; m < 1 or a NaN argument gives NaN. */
OV_API double marcum_q(int32_t m, double a, double b);

/* Envelope threshold sqrt(-2 ln pfa) with P(Rayleigh > threshold) = pfa;
 * pfa in (0, 1], passed to the logarithm unchecked. */
OV_API double det_threshold(double pfa);

/* Detection probability of the coherent envelope detector:
 * marcum_q(1, sqrt(2 dwell) snr, threshold). */
OV_API double det_pd(double snr, int32_t dwell, double threshold);

/* Smallest dwell in 1..max_dwell with det_pd >= pd_min at det_threshold(pfa);
 * -1 when none (or max_dwell < 1). */
OV_API int32_t det_dwell(double snr, double pd_min, double pfa, int32_t max_dwell);

/* Smallest amplitude SNR with det_pd(snr, dwell, det_threshold(pfa)) >= pd_min;
 * +inf when no finite SNR reaches pd_min (pd_min > 1, dwell < 1 with
 * pd_min > pfa), NaN when pd_min is NaN. */
OV_API double det_snr(int32_t dwell, double pd_min, double pfa);

/* Threshold with marcum_q(n_noncoh, 0, threshold) = pfa, i.e. the square root
 * of the chi-square(2 n_noncoh) upper pfa-quantile; n_noncoh < 2 gives
 * det_threshold(pfa). */
OV_API double det_threshold_noncoherent(double pfa, int32_t n_noncoh);

/* Upper-tail inverse of the standard normal: Q(result) = p, p in (0, 1);
 * 0.0 outside. Negative for p > 0.5. */
OV_API double det_q_inv(double p);

/* Looks ceil(var ((q_inv(pfa) - q_inv(pd)) / mean)^2), clamped to
 * [1, 2147483647]; -1 unless mean > 0, var > 0, 0 < pfa < pd < 1. */
OV_API int32_t det_dwell_gauss(double mean, double var, double pd, double pfa);

/* Gaussian-statistic threshold mean qa / (qa - qd); 0.0 unless mean > 0,
 * 0 < pfa < pd < 1 and qa > qd. */
OV_API double det_threshold_gauss(double mean, double pd, double pfa);

/* EMA coefficient alpha of y = (1 - alpha) y + alpha x that raises a DC
 * estimate's SNR from snr_in_db to snr_out_db (dB); 1.0 when no gain is asked. */
OV_API double det_ema_alpha(double snr_in_db, double snr_out_db);

/* Smallest n with p_look^n <= p_target: 1 when p_look <= 0 or
 * p_target >= p_look, 2147483647 when unreachable (p_look >= 1, p_target <= 0)
 * or for NaN input. */
OV_API int32_t det_verify_count(double p_look, double p_target);

/* Expected looks until n consecutive successes of probability p_look; n is
 * raised to at least 1; +inf when p_look <= 0. */
OV_API double det_verify_delay(double p_look, int32_t n);

/* Upper pfa-quantile of the F(n, n) distribution; 0.0 unless 0 < pfa < 1 and
 * n >= 1. */
OV_API double det_threshold_f(double pfa, int32_t n);

/* Detection probability of n_noncoh non-coherently summed looks of n_coh
 * coherent samples each: marcum_q(n_noncoh, sqrt(2 n_coh n_noncoh) snr, threshold). */
OV_API double det_pd_noncoherent(double snr, int32_t n_coh, int32_t n_noncoh, double threshold);

/* Smallest n in 1..max_n_noncoh whose det_pd_noncoherent at
 * det_threshold_noncoherent(pfa, n) reaches pd_min; -1 when max_n_noncoh does
 * not reach it or is below 1. */
OV_API int32_t det_n_noncoh(double snr, int32_t n_coh, double pd_min, double pfa, int32_t max_n_noncoh);

/* Power threshold -ln pfa (P(Exponential(1) > threshold) = pfa). */
OV_API double det_threshold_power(double pfa);

/* Detection probability of the power detector:
 * marcum_q(1, sqrt(2 dwell snr_power), sqrt(2 power_threshold)). */
OV_API double det_pd_power(double snr_power, int32_t dwell, double power_threshold);

/* As det_dwell with det_pd_power and det_threshold_power. */
OV_API int32_t det_dwell_power(double snr_power, double pd_min, double pfa, int32_t max_dwell);

/* det_snr(dwell, pd_min, pfa) squared: the per-sample power SNR. */
OV_API double det_snr_power(int32_t dwell, double pd_min, double pfa);

OV_EXTERN_C_END

#endif
