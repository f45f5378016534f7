// resamp_execute against liquid-dsp's resamp_crcf at the same rate on the
// same blocks, input samples per second. The peer runs a bank of 2 m = 20
// taps per arm (ours has 19) with 60 dB stop-band, like the built-in bank.
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include <liquid/liquid.h>

#include "bench_util.h"
#include "resamp/resamp_core.h"

namespace {

void run_execute(double rate, unsigned block) {
    std::mt19937 g(1);
    std::normal_distribution<float> d;
    std::vector<ov_cf32> x(block), y(static_cast<size_t>(block * rate) + 64);
    for (auto& s : x)
        s = {d(g), d(g)};

    resamp_t* r = resamp_create(rate);
    resamp_crcf q = resamp_crcf_create(static_cast<float>(rate), 10, 0.45f, 60.0f, 256);
    auto* lx = reinterpret_cast<liquid_float_complex*>(x.data());
    auto* ly = reinterpret_cast<liquid_float_complex*>(y.data());

    auto ours_fn = [&] { bench::keep(resamp_execute(r, x.data(), block, y.data(), y.size())); };
    auto theirs_fn = [&] {
        unsigned ny = 0;
        resamp_crcf_execute_block(q, lx, block, ly, &ny);
        bench::keep(ny);
    };
    char what[96];
    std::snprintf(what, sizeof what, "resamp_execute rate %g, blocks of %u (input)", rate, block);
    bench::compare(what, "S", ours_fn, "liquid resamp_crcf", theirs_fn, block);
    resamp_crcf_destroy(q);
    resamp_destroy(r);
}

void run_ctrl(double rate, unsigned block) {
    std::mt19937 g(2);
    std::normal_distribution<float> d;
    std::vector<ov_cf32> x(block), y(static_cast<size_t>(block * rate) + 64);
    std::vector<double> ctrl(block, 1e-5);
    for (auto& s : x)
        s = {d(g), d(g)};
    resamp_t* r = resamp_create(rate);
    resamp_crcf q = resamp_crcf_create(static_cast<float>(rate), 10, 0.45f, 60.0f, 256);
    auto* lx = reinterpret_cast<liquid_float_complex*>(x.data());
    auto* ly = reinterpret_cast<liquid_float_complex*>(y.data());
    auto ours_fn = [&] { bench::keep(resamp_execute_ctrl(r, x.data(), ctrl.data(), block, y.data(), y.size())); };
    // The peer's closest match: a rate change, then one input at a time.
    auto theirs_fn = [&] {
        unsigned total = 0;
        resamp_crcf_set_rate(q, static_cast<float>(rate + 1e-5));
        for (unsigned i = 0; i < block; ++i) {
            unsigned ny = 0;
            resamp_crcf_execute(q, lx[i], ly + total, &ny);
            total += ny;
        }
        bench::keep(total);
    };
    char what[96];
    std::snprintf(what, sizeof what, "resamp_execute_ctrl rate %g, blocks of %u (input)", rate, block);
    bench::compare(what, "S", ours_fn, "liquid resamp_crcf_execute", theirs_fn, block);
    resamp_crcf_destroy(q);
    resamp_destroy(r);
}

} // namespace

int main() {
    run_execute(0.77, 4096);
    run_execute(4.0, 4096);
    run_execute(1.0 / (1.0 + 20e-6), 4096);
    run_ctrl(1.0, 4096);
    auto ours_fn = [] { resamp_destroy(resamp_create(1.5)); };
    auto theirs_fn = [] { resamp_crcf_destroy(resamp_crcf_create(1.5f, 10, 0.45f, 60.0f, 256)); };
    bench::compare("resamp_create (built-in bank)", "obj", ours_fn, "liquid resamp_crcf_create", theirs_fn, 1);
    return 0;
}
