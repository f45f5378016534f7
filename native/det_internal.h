/* Special functions behind the detection statistics. Not part of the C API:
 * the cores and the native tests use them directly. */
#ifndef OV_DET_INTERNAL_H
#define OV_DET_INTERNAL_H

#ifdef __cplusplus
namespace ov::det {

// Regularized upper incomplete gamma Q(a, x), a > 0. x <= 0 gives 1.
double gammaq(double a, double x);

// ln Q(a, x), finite also where Q(a, x) underflows.
double log_gammaq(double a, double x);

// Continued fraction of the regularized incomplete beta function (modified
// Lentz), as used by incbeta.
double betacf(double a, double b, double x);

// Regularized incomplete beta I_x(a, b), a, b > 0, x in [0, 1].
double incbeta(double a, double b, double x);

// x^a e^-x / Gamma(a + 1) (a Poisson probability when a is an integer),
// accurate also when a and x are large and close.
double pois_term(double a, double x);

// ln pois_term(a, x).
double log_pois_term(double a, double x);

// Thread-safe log-gamma of a positive argument.
double lgam(double x);

} // namespace ov::det
#endif

#endif
