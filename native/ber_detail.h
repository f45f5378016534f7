// Shared by the BER meter and the error-rate helpers only.
#ifndef OV_BER_DETAIL_H
#define OV_BER_DETAIL_H

#include <complex>
#include <cstdint>

namespace ov::ber {

// The largest double below one half: adding it with the value's sign and
// truncating rounds halves away from zero without rounding x.5 - ulp up.
inline constexpr double kJustBelowHalf = 0.49999999999999994;

// Nearest integer, halves away from zero; saturating, NaN gives 0.
int64_t round_half_away(double x);

// Plain complex product: no NaN recovery (std::complex's operator* calls the
// slow Annex G helper for every product).
inline std::complex<double> cmul(std::complex<double> a, std::complex<double> b) {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

} // namespace ov::ber

#endif
