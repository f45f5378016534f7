// One wild input sample into a running loop: the values and places tried, and
// the check that symbols keep coming at the symbol rate afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "ov/ov_api.h"

namespace wild {

enum Where { kI = 1, kQ = 2, kBoth = 3 };

struct Case {
    float value;
    Where where;
};

// 300 times the signal's amplitude either way, 10^5, the float range either
// way, NaN and both infinities, in I, in Q and in both.
inline std::vector<Case> cases(float amp) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Case> c;
    for (float v : {300.0f * amp, -300.0f * amp, 1e5f, 3e38f, -3e38f, std::numeric_limits<float>::quiet_NaN(), inf,
                    -inf})
        for (Where w : {kI, kQ, kBoth})
            c.push_back({v, w});
    return c;
}

inline void put(ov_cf32& x, const Case& c) {
    if (c.where & kI)
        x.re = c.value;
    if (c.where & kQ)
        x.im = c.value;
}

inline testing::Message describe(const Case& c) {
    return testing::Message() << c.value << (c.where == kI ? " in I" : c.where == kQ ? " in Q" : " in I and Q");
}

// Runs `steps` (inputs, count -> symbols out) over n inputs in eight equal
// stretches: each stretch yields within 10 % of its symbol periods, so the
// loop never stops (a lock flag cannot stand for a loop that yields nothing),
// and the whole within 5 %. Returns the total.
inline size_t check_cadence(size_t n, double sps, const std::function<size_t(size_t, size_t)>& steps) {
    size_t total = 0;
    const size_t part = n / 8;
    const double periods = static_cast<double>(part) / sps;
    for (size_t b = 0; b < 8; ++b) {
        const auto k = static_cast<double>(steps(b * part, part));
        EXPECT_GE(k, 0.9 * periods) << "stretch " << b;
        EXPECT_LE(k, 1.1 * periods) << "stretch " << b;
        total += static_cast<size_t>(k);
    }
    EXPECT_GE(static_cast<double>(total), 0.95 * 8 * periods);
    EXPECT_LE(static_cast<double>(total), 1.05 * 8 * periods);
    return total;
}

// Quadrant errors (I and Q counted apart) of outputs 2000 to 3899 of a
// QPSK stream against the signs of the sent I and Q, output j being sent
// symbol first + j + lag at the best lag within 40.
template <class V>
size_t quadrant_errors(const std::vector<ov_cf32>& got, const V& si, const V& sq, size_t first) {
    size_t best = ~size_t{0};
    for (long lag = -40; lag <= 40; ++lag) {
        size_t e = 0;
        for (size_t j = 2000; j < 3900; ++j) {
            const size_t k = first + j + static_cast<size_t>(lag);
            e += ((got[j].re >= 0) != (si[k] > 0)) + ((got[j].im >= 0) != (sq[k] > 0));
        }
        best = e < best ? e : best;
    }
    return best;
}

} // namespace wild
