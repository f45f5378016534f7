// Spectrum analyser against liquid-dsp doing the same work: its oscillator
// mix-down and multi-stage resampler to the same output rate over the whole
// block, then one spgramcf frame (Kaiser window of n, transform of 2n, no
// overlap) of the newest n * navg decimated samples. Input samples per second
// on 1M-sample blocks, for plans that decimate by 8 (three half-bands), by 4
// (two), by 16 (a CIC of 4 with its compensator, two half-bands) and by 200
// (a CIC of 32 with its compensator, a half-band, the resampler).
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include <liquid/liquid.h>

#include "bench_util.h"
#include "specan/specan_core.h"

namespace {

constexpr unsigned kBlock = 1u << 20;

void run(double fs, const char* name) {
    const double span = 200e3, rbw = 500, center = 13e3;
    const uint64_t navg = 8;
    std::mt19937 g(1);
    std::normal_distribution<float> d(0.0f, 0.3f);
    std::vector<ov_cf32> x(kBlock), mixed(kBlock), y(kBlock + 64);
    for (auto& s : x)
        s = {d(g), d(g)};
    specan_t* a = specan_create(0, 1, navg, fs, span, rbw, 0.0, center, 0.0, 1.0);
    const unsigned n = static_cast<unsigned>(specan_n(a));
    std::vector<float> out(specan_display_size(a)), psd(2 * n);
    const double rate = specan_fs_out(a) / fs;

    nco_crcf nco = nco_crcf_create(LIQUID_NCO);
    nco_crcf_set_frequency(nco, static_cast<float>(2 * M_PI * center / fs));
    msresamp_crcf q = msresamp_crcf_create(static_cast<float>(rate), 60.0f);
    spgramcf sp = spgramcf_create(2 * n, LIQUID_WINDOW_KAISER, n, n);
    auto* lx = reinterpret_cast<liquid_float_complex*>(x.data());
    auto* lm = reinterpret_cast<liquid_float_complex*>(mixed.data());
    auto* ly = reinterpret_cast<liquid_float_complex*>(y.data());
    const unsigned block = n * static_cast<unsigned>(navg);
    char what[96];
    std::snprintf(what, sizeof what, "specan_execute %s, 1M blocks (input)", name);
    bench::compare(
        what, "S", [&] { bench::keep(specan_execute(a, x.data(), kBlock, out.data(), out.size())); },
        "liquid nco+msresamp+spgramcf",
        [&] {
            nco_crcf_mix_block_down(nco, lx, lm, kBlock);
            unsigned ny = 0;
            msresamp_crcf_execute(q, lm, kBlock, ly, &ny);
            spgramcf_reset(sp);
            if (ny >= block)
                spgramcf_write(sp, ly + (ny - block), block);
            spgramcf_get_psd(sp, psd.data());
            bench::keep(psd);
        },
        kBlock);
    spgramcf_destroy(sp);
    msresamp_crcf_destroy(q);
    nco_crcf_destroy(nco);
    specan_destroy(a);
}

} // namespace

int main() {
    run(2.048e6, "decimation 8 plan");
    run(1.024e6, "half-band plan");
    run(4.096e6, "decimation 16 plan");
    run(51.2e6, "decimation 200 plan");
    bench::note_liquid_build();
    return 0;
}
