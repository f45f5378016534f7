// Kaiser design formulas: the window parameter and the filter length.
#include <cmath>

#include "kaiser/kaiser_formulas.h"

double kaiser_beta(double a) {
    if (a > 50.0)
        return 0.1102 * (a - 8.7);
    if (a >= 21.0)
        return 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
    return 0.0;
}

uint64_t kaiser_num_taps(int64_t phases, double atten_db, double f_pass, double f_stop) {
    if (phases <= 0 || !(f_stop > f_pass))
        return 0;
    // 0.06965205386953845 = 1 / (2.285 * 2 pi)
    const double L = static_cast<double>(phases);
    const double N = (atten_db - 8.0) * 0.06965205386953845 * L / (f_stop - f_pass) + 1.0;
    if (!(N >= 1.0) || !(N < 9223372036854775808.0)) // NaN and infinity fail too
        return 0;
    const uint64_t odd = static_cast<uint64_t>(N) | 1u;
    return odd / static_cast<uint64_t>(phases) + 1;
}
