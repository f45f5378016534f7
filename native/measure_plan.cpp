// Capture planning: the length that reaches a resolution bandwidth, the
// transform length, the processing gain and a leakage-free test frequency.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "measure/measure_core.h"
#include "measure_detail.h"
#include "ov/ov_checked.h"

extern "C" {

uint64_t measure_min_samples(double fs, double target_rbw, uint64_t bits, double dynamic_range_db,
                             int32_t complex_input) {
    if (!(fs > 0.0) || !std::isfinite(fs) || std::isnan(target_rbw))
        return 0;
    if (target_rbw <= 0.0)
        target_rbw = (complex_input != 0 ? fs : fs / 2.0) / 1000.0;
    const double beta = kaiser_beta_for_sidelobe(ov::measure::dynamic_range(bits, dynamic_range_db));
    constexpr uint64_t kPoints = 1024;
    float* w = static_cast<float*>(std::malloc(kPoints * sizeof(float)));
    if (!w)
        return 0;
    kaiser_window(w, kPoints, static_cast<float>(beta));
    const double enbw = kaiser_enbw(w, kPoints);
    std::free(w);
    const double len = std::ceil(enbw * fs / target_rbw);
    // 2^64 itself is not representable in the result.
    if (!std::isfinite(len) || len >= 18446744073709551616.0)
        return 0;
    return static_cast<uint64_t>(len);
}

uint64_t measure_rec_nfft(uint64_t n, uint64_t pad) {
    if (pad == 0)
        pad = 1;
    uint64_t want;
    // Above 2^63 no 64-bit power of two is left to reach.
    if (!ov::checked_mul(n, pad, &want) || want > (uint64_t{1} << 63))
        return 0;
    uint64_t nfft = 1;
    while (nfft < want)
        nfft <<= 1;
    return nfft;
}

double measure_proc_gain(uint64_t nfft) { return 10.0 * std::log10(static_cast<double>(nfft) * 0.5); }

double ov_coherent_freq(double fs, double f_target, uint64_t N) {
    if (N < 2 || !(fs > 0.0) || !std::isfinite(fs) || std::isnan(f_target))
        return 0.0;
    const double nd = static_cast<double>(N);
    // Clamped in double first: the quotient can be huge or infinite.
    double j0 = ov::measure::round_half_away(f_target / fs * nd);
    uint64_t J0;
    if (j0 < 1.0)
        J0 = 1;
    else if (j0 >= nd)
        J0 = N - 1;
    else
        J0 = std::min(static_cast<uint64_t>(j0), N - 1);
    // 1 is coprime with every N, so the search ends by distance J0 - 1.
    for (uint64_t d = 0;; ++d) {
        if (d < N - J0 && std::gcd(J0 + d, N) == 1)
            return static_cast<double>(J0 + d) * fs / nd;
        if (d < J0 && std::gcd(J0 - d, N) == 1)
            return static_cast<double>(J0 - d) * fs / nd;
    }
}

} // extern "C"
