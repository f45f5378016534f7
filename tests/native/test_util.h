// Helpers shared by the native tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ov/ov_api.h"

namespace ovtest {

using cvec = std::vector<ov_cf32>;

// Identical to the bit (signed zeros and NaN payloads included).
inline bool same_bits(const cvec& a, const cvec& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(ov_cf32)) == 0;
}

// Complex Gaussian samples, reproducible from the seed.
inline cvec random_cf32(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d;
    cvec v(n);
    for (auto& s : v)
        s = {d(g), d(g)};
    return v;
}

} // namespace ovtest
