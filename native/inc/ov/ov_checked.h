/* Checked size arithmetic and saturating float-to-integer conversion for
 * values that come from outside (Python, the command line, JSON, files, the
 * network). Overflow is a refusal, never a wrapped size; NaN and infinity
 * never reach an undefined cast. */
#ifndef OV_CHECKED_H
#define OV_CHECKED_H

#include "ov/ov_api.h"

#ifdef __cplusplus
#include <cmath>
#include <initializer_list>
#include <limits>
#include <type_traits>

namespace ov {

// a * b into *out; false (and *out untouched) on overflow.
template <class T>
[[nodiscard]] inline bool checked_mul(T a, T b, T* out) {
    static_assert(std::is_integral_v<T>);
    T r;
    if (__builtin_mul_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

// a + b into *out; false (and *out untouched) on overflow.
template <class T>
[[nodiscard]] inline bool checked_add(T a, T b, T* out) {
    static_assert(std::is_integral_v<T>);
    T r;
    if (__builtin_add_overflow(a, b, &r))
        return false;
    *out = r;
    return true;
}

// Product of several sizes, refusing overflow anywhere along the way.
template <class T, class... Rest>
[[nodiscard]] inline bool checked_mul_all(T* out, T first, Rest... rest) {
    T acc = first;
    for (T v : {static_cast<T>(rest)...})
        if (!checked_mul(acc, v, &acc))
            return false;
    *out = acc;
    return true;
}

// Truncates towards zero and clamps into the range of Int; NaN gives
// `nan_value`. The comparison bounds are exact powers of two, so the clamp
// never relies on a rounded limit.
template <class Int>
inline Int saturate_cast(double x, Int nan_value = 0) {
    static_assert(std::is_integral_v<Int>);
    if (std::isnan(x))
        return nan_value;
    constexpr int digits = std::numeric_limits<Int>::digits; // value bits
    const double hi = std::ldexp(1.0, digits);               // 2^digits, exact
    if (x >= hi)
        return std::numeric_limits<Int>::max();
    if constexpr (std::is_signed_v<Int>) {
        if (x < -hi)
            return std::numeric_limits<Int>::min();
    } else {
        if (x <= -1.0)
            return 0;
    }
    return static_cast<Int>(x);
}

} // namespace ov
#endif

#endif
