// fir_execute against liquid-dsp's firfilt_crcf: the same real taps, the same
// blocks of complex samples, samples per second.
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include <liquid/liquid.h>

#include "bench_util.h"
#include "fir/fir_core.h"

namespace {

void run(unsigned ntaps, unsigned block) {
    std::mt19937 g(1);
    std::normal_distribution<float> d;
    std::vector<float> h(ntaps);
    // Gaussian taps scaled by 1/ntaps; both filters get the same taps.
    for (auto& v : h)
        v = d(g) / ntaps;
    std::vector<ov_cf32> x(block), y(block);
    for (auto& s : x)
        s = {d(g), d(g)};

    fir_t* f = fir_create_real(h.data(), ntaps);
    firfilt_crcf q = firfilt_crcf_create(h.data(), ntaps);
    auto* lx = reinterpret_cast<liquid_float_complex*>(x.data());
    auto* ly = reinterpret_cast<liquid_float_complex*>(y.data());

    char what[96];
    std::snprintf(what, sizeof what, "fir_execute %u real taps, blocks of %u", ntaps, block);
    // Both sides filter the same block of complex samples with real taps, and the item count block
    // makes the figures samples per second.
    bench::compare(what, "S", [&] { bench::keep(fir_execute(f, x.data(), block, y.data())); }, "liquid firfilt_crcf",
                   [&] { firfilt_crcf_execute_block(q, lx, block, ly); bench::keep(ly[0]); }, block);
    firfilt_crcf_destroy(q);
    fir_destroy(f);
}

} // namespace

int main() {
    // 33 taps in 1024- and 64-sample blocks, then 19 taps in 1024-sample blocks.
    run(33, 1024);
    run(33, 64);
    run(19, 1024);
    bench::note_liquid_build();
    return 0;
}
