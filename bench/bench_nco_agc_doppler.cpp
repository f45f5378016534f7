// The integer-phase NCO's control stepper, the AGC's two paths and the
// Doppler channel beside liquid-dsp doing the same work: nco_crcf driven per
// sample, agc_crcf, and resamp_crcf followed by nco_crcf_mix_block_up.
#include <algorithm>
#include <complex>
#include <cmath>
#include <cstdio>
#include <vector>

#include <liquid/liquid.h>

#include "agc/agc_core.h"
#include "bench_util.h"
#include "doppler/doppler_channel.h"
#include "nco/nco_core.h"

namespace {

using cf = std::complex<float>;

// Fills n complex samples from a linear congruential generator seeded with 12345, so every call
// with the same n gives the same sequence. Two draws are taken per sample, the first for the real
// part and the second for the imaginary part.
std::vector<cf> noise(size_t n, float amp) {
    std::vector<cf> v(n);
    uint32_t s = 12345;
    for (auto& x : v) {
        s = s * 1664525u + 1013904223u;
        // Keeping the top 24 bits of the state and scaling by 2^-24 gives [0, 1). Subtracting 0.5
        // gives [-0.5, 0.5), so with amp 0.3 each component lies in [-0.15, 0.15).
        const float a = (s >> 8) * (1.0f / 16777216.0f) - 0.5f;
        s = s * 1664525u + 1013904223u;
        const float b = (s >> 8) * (1.0f / 16777216.0f) - 0.5f;
        x = cf(a * amp, b * amp);
    }
    return v;
}

// Ours takes the whole 65536-entry control array in one call and writes 32-bit phases. Liquid's
// oscillator is driven sample by sample instead, with a frequency set, a step and a phase read for
// each sample.
void nco_ctrl() {
    const size_t n = 65536;
    std::vector<double> ctrl(n);
    // The control is a small offset of at most 1e-4 that swings slowly around the base frequency
    // of 0.0123.
    for (size_t i = 0; i < n; ++i)
        ctrl[i] = 1e-4 * std::sin(0.001 * double(i));
    std::vector<uint32_t> out(n);
    nco_t* o = nco_create(0.0123, 0);
    std::vector<float> ph(n);
    nco_crcf q = nco_crcf_create(LIQUID_NCO);
    bench::compare(
        "nco_steps_u32_ctrl, 65536 per call", "S",
        [&] { nco_steps_u32_ctrl(o, ctrl.data(), n, out.data(), n); bench::keep(out[0]); },
        "liquid nco_crcf set_freq+step+phase",
        [&] {
            for (size_t i = 0; i < n; ++i) {
                // Liquid wants radians per sample, so the cycles-per-sample sum is scaled by 2π.
                // With a control of 0, this is 2π·0.0123 ≈ 0.0773 rad.
                nco_crcf_set_frequency(q, float(2 * M_PI * (0.0123 + ctrl[i])));
                nco_crcf_step(q);
                ph[i] = nco_crcf_get_phase(q);
            }
            bench::keep(ph[0]);
        },
        n);
    nco_crcf_destroy(q);
    nco_destroy(o);
}

// Both AGCs get the same noise at amplitude 0.3 and the same bandwidth of 0.0025. xin and yout
// view the x and y buffers as ov_cf32, so both sides read the same input and write the same
// output.
void agc() {
    const size_t n = 4096;
    const double bw = 0.0025;
    std::vector<cf> x = noise(n, 0.3f), y(n);
    auto* xin = reinterpret_cast<const ov_cf32*>(x.data());
    auto* yout = reinterpret_cast<ov_cf32*>(y.data());

    agc_crcf q = agc_crcf_create();
    agc_crcf_set_bandwidth(q, float(bw));
    auto liq_block = [&] { agc_crcf_execute_block(q, x.data(), n, y.data()); bench::keep(y[0]); };
    auto liq_step = [&] {
        for (size_t i = 0; i < n; ++i)
            agc_crcf_execute(q, x[i], &y[i]);
        bench::keep(y[0]);
    };
    // liquid's AGC updates its gain at every sample: the same work first (ours
    // with one update per sample on both paths), then ours at its default of
    // one update per 8 samples.
    agc_t* a = agc_create(0.0, bw, 0.05);
    for (uint64_t period : {1u, 8u}) {
        // Both fields take the loop's period before each pair of comparisons. The liquid lambdas
        // are reused unchanged, so the liquid side updates at every sample in both rounds.
        a->decim = period;
        a->gain_update_period = period;
        char what[64];
        // The 64-byte buffer holds the longer label, "agc_step loop, gain_update_period 8". The
        // cast makes the argument match %llu whatever type uint64_t is.
        std::snprintf(what, sizeof what, "agc_steps decim %llu, 4096 blocks", static_cast<unsigned long long>(period));
        bench::compare(what, "S", [&] { agc_steps(a, xin, yout, n); bench::keep(y[0]); },
                       "liquid agc_crcf_execute_block", liq_block, n);
        auto step = [&] {
            for (size_t i = 0; i < n; ++i)
                yout[i] = agc_step(a, xin[i]);
            bench::keep(y[0]);
        };
        std::snprintf(what, sizeof what, "agc_step loop, gain_update_period %llu",
                      static_cast<unsigned long long>(period));
        bench::compare(what, "S", step, "liquid agc_crcf_execute per sample", liq_step, n);
        if (period != 1)
            bench::note("not the same work: ours updates its gain once per 8 samples, liquid's at every sample");
    }
    agc_destroy(a);
    agc_crcf_destroy(q);
}

// The channel applies 20 ppm at a 2.5 GHz carrier and a 1 MHz sample rate. The liquid side
// rebuilds this from two parts: a resampler at 1/(1 + 20e-6) and an upward mix at fc·ppm·1e-6 = 50
// kHz.
void doppler() {
    const size_t n = 4096;
    const double fs = 1e6, fc = 2.5e9, ppm = 20;
    std::vector<cf> x = noise(n, 1.0f), y(2 * n);
    auto* xin = reinterpret_cast<const ov_cf32*>(x.data());
    auto* yout = reinterpret_cast<ov_cf32*>(y.data());

    doppler_channel_t* ch = doppler_channel_create(fs, fc, ppm, 0);
    const uint64_t cap = doppler_channel_execute_max_out(ch);
    // The buffer gets room for the larger of the channel's own output bound and 2n, so both sides'
    // writes fit.
    y.resize(std::max<size_t>(cap, 2 * n));
    // The resize may move y's storage, so yout is taken again; without this step the channel would
    // write through the old pointer.
    yout = reinterpret_cast<ov_cf32*>(y.data());

    // 19 taps: m = 9.
    resamp_crcf r = resamp_crcf_create(float(1 / (1 + ppm * 1e-6)), 9, 0.45f, 60.0f, 256);
    nco_crcf q = nco_crcf_create(LIQUID_NCO);
    // 50 kHz at 1 MHz is 0.05 cycles per sample, which is 2π·0.05 ≈ 0.314 rad per sample.
    nco_crcf_set_frequency(q, float(2 * M_PI * fc * ppm * 1e-6 / fs));
    std::vector<cf> tmp(2 * n);
    bench::compare(
        "doppler_channel_execute 20 ppm, carrier", "S",
        [&] { doppler_channel_execute(ch, xin, n, yout, cap); bench::keep(y[0]); }, "liquid resamp_crcf m9 + nco mix",
        [&] {
            unsigned int m = 0;
            // m receives the number of samples the resampler wrote. At a rate just under 1 this is
            // close to n, well within tmp's 2n.
            resamp_crcf_execute_block(r, x.data(), n, tmp.data(), &m);
            // Only the m samples the resampler produced are mixed.
            nco_crcf_mix_block_up(q, tmp.data(), y.data(), m);
            bench::keep(y[0]);
        },
        n);
    resamp_crcf_destroy(r);
    nco_crcf_destroy(q);
    doppler_channel_destroy(ch);
}

} // namespace

int main() {
    nco_ctrl();
    agc();
    doppler();
    return 0;
}
