// RateConverter_execute (plain, CIC compensation on) against liquid-dsp's
// multi-stage msresamp_crcf (60 dB stop band) at the same rate, and the
// real-to-complex half-band decimator against liquid-dsp's firhilbf
// decimator (semi-length 10: 41 taps against our 39-tap equivalent), input
// samples per second on the same 65536-sample blocks.
#include <cstdio>
#include <random>
#include <vector>

#include <liquid/liquid.h>

#include "bench_util.h"
#include "ratecvt/RateConverter_core.h"

namespace {

// All three comparisons run on 65536-sample blocks and report per-second figures in input samples.
constexpr unsigned kBlock = 65536;

void run_converter(double rate, const char* name) {
    std::mt19937 g(1);
    std::normal_distribution<float> d(0.0f, 0.3f);
    // The output gets twice the expected count plus 64 as headroom. At rate 0.5 that is 65600
    // slots for about 32768 outputs; at 1/4096 it is 96 slots for about 16.
    std::vector<ov_cf32> x(kBlock), y(static_cast<size_t>(2 * kBlock * rate) + 64);
    for (auto& s : x)
        s = {d(g), d(g)};
    RateConverter* rc = RateConverter_create(1, rate);
    msresamp_crcf q = msresamp_crcf_create(static_cast<float>(rate), 60.0f);
    auto* lx = reinterpret_cast<liquid_float_complex*>(x.data());
    auto* ly = reinterpret_cast<liquid_float_complex*>(y.data());
    // y.size() is passed as the output capacity, and the returned count goes to keep.
    auto ours_fn = [&] { bench::keep(RateConverter_execute(rc, x.data(), kBlock, y.data(), y.size())); };
    auto theirs_fn = [&] {
        unsigned ny = 0;
        msresamp_crcf_execute(q, lx, kBlock, ly, &ny);
        bench::keep(ny);
    };
    char what[96];
    std::snprintf(what, sizeof what, "RateConverter_execute rate %s (input)", name);
    bench::compare(what, "S", ours_fn, "liquid msresamp_crcf", theirs_fn, kBlock);
    msresamp_crcf_destroy(q);
    RateConverter_destroy(rc);
}

// Real input is decimated by 2 into complex output, so 65536 real samples give 32768 complex ones
// on both sides.
void run_r2c() {
    std::mt19937 g(2);
    std::normal_distribution<float> d;
    std::vector<float> x(kBlock);
    std::vector<ov_cf32> y(kBlock / 2);
    for (auto& s : x)
        s = d(g);
    hbdecim_r2c_t* h = hbdecim_r2c_create(19, s_hb_fir);
    firhilbf q = firhilbf_create(10, 60.0f);
    auto* ly = reinterpret_cast<liquid_float_complex*>(y.data());
    auto ours_fn = [&] { bench::keep(hbdecim_r2c_execute(h, x.data(), kBlock, y.data(), y.size())); };
    auto theirs_fn = [&] {
        // Each liquid call takes two real inputs and yields one complex output, so the input
        // pointer steps by 2·i across 32768 calls.
        for (unsigned i = 0; i < kBlock / 2; ++i)
            firhilbf_decim_execute(q, x.data() + 2 * i, ly + i);
        bench::keep(ly[0]);
    };
    bench::compare("hbdecim_r2c_execute (real input)", "S", ours_fn,
                   "liquid firhilbf_decim_execute", theirs_fn, kBlock);
    auto block_fn = [&] {
        // The block call's count is in outputs (kBlock/2), and it reads two real inputs for each.
        firhilbf_decim_execute_block(q, x.data(), kBlock / 2, ly);
        bench::keep(ly[0]);
    };
    // The same ours_fn runs again, now against liquid's block path, with h carrying its state over
    // from the first comparison.
    bench::compare("hbdecim_r2c_execute (real input)", "S", ours_fn,
                   "liquid firhilbf_decim_execute_block", block_fn, kBlock);
    firhilbf_destroy(q);
    hbdecim_r2c_destroy(h);
}

void run_hb() {
    std::mt19937 g(3);
    std::normal_distribution<float> d;
    std::vector<ov_cf32> x(kBlock), y(kBlock / 2);
    for (auto& s : x)
        s = {d(g), d(g)};
    hbdecim_t* h = hbdecim_create(19, OV_HB_FIR);
    // Semi-length 10 and a 60 dB stop band, with the second argument 0.
    resamp2_crcf q = resamp2_crcf_create(10, 0.0f, 60.0f);
    auto* lx = reinterpret_cast<liquid_float_complex*>(x.data());
    auto* ly = reinterpret_cast<liquid_float_complex*>(y.data());
    auto ours_fn = [&] { bench::keep(hbdecim_execute(h, x.data(), kBlock, y.data(), y.size())); };
    auto theirs_fn = [&] {
        for (unsigned i = 0; i < kBlock / 2; ++i)
            resamp2_crcf_decim_execute(q, lx + 2 * i, ly + i);
        bench::keep(ly[0]);
    };
    bench::compare("hbdecim_execute (cf32 input)", "S", ours_fn, "liquid resamp2_crcf_decim", theirs_fn, kBlock);
    resamp2_crcf_destroy(q);
    hbdecim_destroy(h);
}

} // namespace

int main() {
    run_converter(0.5, "0.5");
    run_converter(0.25, "0.25");
    run_converter(0.125, "1/8");
    run_converter(0.1, "1/10");
    run_converter(0.3, "0.3");
    // At 1/4096 each block yields about 16 outputs.
    run_converter(1.0 / 4096, "1/4096");
    run_r2c();
    run_hb();
    bench::note_liquid_build();
    return 0;
}
