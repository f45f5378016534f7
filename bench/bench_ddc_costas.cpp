// Down-converters against liquid-dsp's oscillator mix followed by its multi-stage
// resampler at the same rate (the real-input form with liquid's Hilbert half-band
// decimator in front), and the Costas loop against the same loop written with
// liquid's oscillator: a mix-down and a step per sample, its PLL step per dump.
// Input samples per second on the same 65536-sample blocks.
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include <liquid/liquid.h>

#include "bench_util.h"
#include "costas/costas_core.h"
#include "ddc/ddc_core.h"

namespace {

constexpr unsigned kBlock = 65536;

// Complex Gaussian noise, 0.3 standard deviation per component, one block long; the seed picks the
// block.
std::vector<ov_cf32> noise(uint32_t seed) {
    std::mt19937 g(seed);
    std::normal_distribution<float> d(0.0f, 0.3f);
    std::vector<ov_cf32> x(kBlock);
    for (auto& s : x)
        s = {d(g), d(g)};
    return x;
}

void run_ddc(double rate, const char* name) {
    const auto x = noise(1);
    // y holds 64 more samples than kBlock, and its full size is passed as the output capacity.
    std::vector<ov_cf32> y(kBlock + 64), mixed(kBlock);
    ddc_t* d = ddc_create(-0.013, rate);
    nco_crcf nco = nco_crcf_create(LIQUID_NCO);
    // liquid takes radians per sample, so 0.013 cycles becomes 2π · 0.013 ≈ 0.0817, mixed down to
    // pair with the -0.013 passed to ddc_create.
    nco_crcf_set_frequency(nco, static_cast<float>(2 * M_PI * 0.013));
    // Same rate as ours, with 60 dB stop-band attenuation.
    msresamp_crcf q = msresamp_crcf_create(static_cast<float>(rate), 60.0f);
    // These casts rely on ov_cf32 having the layout of liquid's complex float; const_cast is there
    // because liquid's mix takes non-const input.
    auto* lx = reinterpret_cast<liquid_float_complex*>(const_cast<ov_cf32*>(x.data()));
    auto* lm = reinterpret_cast<liquid_float_complex*>(mixed.data());
    auto* ly = reinterpret_cast<liquid_float_complex*>(y.data());
    auto ours_fn = [&] { bench::keep(ddc_execute(d, x.data(), kBlock, y.data(), y.size())); };
    auto theirs_fn = [&] {
        nco_crcf_mix_block_down(nco, lx, lm, kBlock);
        unsigned ny = 0;
        // ny receives the number of samples the resampler wrote.
        msresamp_crcf_execute(q, lm, kBlock, ly, &ny);
        bench::keep(ny);
    };
    char what[96];
    std::snprintf(what, sizeof what, "ddc_execute rate %s (input)", name);
    // kBlock as the item count makes both figures input samples per second.
    bench::compare(what, "S", ours_fn, "liquid nco mix + msresamp_crcf", theirs_fn, kBlock);
    msresamp_crcf_destroy(q);
    nco_crcf_destroy(nco);
    ddc_destroy(d);
}

void run_ddcr() {
    std::mt19937 g(2);
    std::normal_distribution<float> nd;
    std::vector<float> x(kBlock);
    for (auto& s : x)
        s = nd(g);
    // The Hilbert decimator turns 65536 real samples into 32768 complex ones, so half and mixed
    // are half a block.
    std::vector<ov_cf32> y(kBlock), half(kBlock / 2), mixed(kBlock / 2);
    ddcr_t* d = ddcr_create(-0.013, 0.125);
    // Semi-length 10 and 60 dB stop band.
    firhilbf h = firhilbf_create(10, 60.0f);
    nco_crcf nco = nco_crcf_create(LIQUID_NCO);
    nco_crcf_set_frequency(nco, static_cast<float>(2 * M_PI * 0.013));
    // 1/2 from the Hilbert stage times 0.25 here gives the 1/8 passed to ddcr_create.
    msresamp_crcf q = msresamp_crcf_create(0.25f, 60.0f);
    auto* lh = reinterpret_cast<liquid_float_complex*>(half.data());
    auto* lm = reinterpret_cast<liquid_float_complex*>(mixed.data());
    auto* ly = reinterpret_cast<liquid_float_complex*>(y.data());
    auto ours_fn = [&] { bench::keep(ddcr_execute(d, x.data(), kBlock, y.data(), y.size())); };
    auto theirs_fn = [&] {
        // Each call consumes the two real samples x[2i] and x[2i + 1] and yields one complex
        // sample.
        for (unsigned i = 0; i < kBlock / 2; ++i)
            firhilbf_decim_execute(h, x.data() + 2 * i, lh + i);
        nco_crcf_mix_block_down(nco, lh, lm, kBlock / 2);
        unsigned ny = 0;
        msresamp_crcf_execute(q, lm, kBlock / 2, ly, &ny);
        bench::keep(ny);
    };
    bench::compare("ddcr_execute rate 1/8 (real input)", "S", ours_fn,
                   "liquid firhilbf + nco + msresamp", theirs_fn, kBlock);
    msresamp_crcf_destroy(q);
    nco_crcf_destroy(nco);
    firhilbf_destroy(h);
    ddcr_destroy(d);
}

void run_costas() {
    const unsigned tsamps = 16;
    std::mt19937 g(3);
    std::normal_distribution<float> nd(0.0f, 0.2f);
    // One dump per 16 samples gives 4096 outputs, and y has room for one more.
    std::vector<ov_cf32> x(kBlock), y(kBlock / tsamps + 1);
    double ph = 0;
    for (unsigned i = 0; i < kBlock; ++i) {
        // The symbol index i / 16 holds d at +1 or -1 for 16 samples; the top bit of the 32-bit
        // product picks the sign.
        const float d = ((i / tsamps) * 2654435761u >> 31) ? 1.0f : -1.0f;
        x[i] = {d * static_cast<float>(std::cos(ph)) + nd(g), d * static_cast<float>(std::sin(ph)) + nd(g)};
        // The carrier advances 2e-3 cycles, 2π · 2e-3 radians, per sample.
        ph += 2 * M_PI * 2e-3;
    }
    costas_t* c = costas_create(tsamps, 0.05, 0.707, 0.0, 0.0);
    nco_crcf nco = nco_crcf_create(LIQUID_VCO);
    // Per-dump bandwidth 0.05 / 16 = 0.003125, paired with tsamps 16 in costas_create.
    nco_crcf_pll_set_bandwidth(nco, 0.05f / tsamps);
    auto* lx = reinterpret_cast<liquid_float_complex*>(x.data());
    auto* ly = reinterpret_cast<liquid_float_complex*>(y.data());
    auto ours_fn = [&] { bench::keep(costas_steps(c, x.data(), kBlock, y.data(), y.size())); };
    auto theirs_fn = [&] {
        liquid_float_complex acc = 0;
        unsigned k = 0, out = 0;
        for (unsigned i = 0; i < kBlock; ++i) {
            liquid_float_complex z;
            // Mixes down and steps once per sample, so 16 mixed samples add into acc before each
            // PLL step.
            nco_crcf_mix_down(nco, lx[i], &z);
            nco_crcf_step(nco);
            acc += z;
            if (++k < tsamps)
                continue;
            // The 1e-12 keeps the division finite when acc is exactly zero.
            const float mag = std::abs(acc) + 1e-12f;
            // The error is the imaginary part over the magnitude, with its sign flipped when the
            // real part is negative.
            const float e = (std::real(acc) >= 0 ? 1.0f : -1.0f) * std::imag(acc) / mag;
            nco_crcf_pll_step(nco, e);
            // Each dump is the mean of the 16 mixed samples; acc and k then restart for the next
            // dump.
            ly[out++] = acc / static_cast<float>(tsamps);
            acc = 0;
            k = 0;
        }
        bench::keep(out);
    };
    bench::compare("costas_steps tsamps 16 (input)", "S", ours_fn, "liquid nco mix_down + pll_step", theirs_fn, kBlock);
    nco_crcf_destroy(nco);
    costas_destroy(c);
}

} // namespace

int main() {
    run_ddc(0.25, "1/4");
    run_ddc(0.125, "1/8");
    run_ddcr();
    run_costas();
    bench::note_liquid_build();
    return 0;
}
