// resamp_execute against liquid-dsp's resamp_crcf at the same rate on the
// same blocks, input samples per second. The peer runs a bank of 2 m = 20
// taps per arm (ours has 19) with 60 dB stop-band, like the built-in bank.
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <liquid/liquid.h>

#include "bench_util.h"
#include "fft/fft_core.h"
#include "resamp/resamp_core.h"

namespace {

// The output gets room for block·rate plus 64. At rate 0.77 that is 3153 + 64 = 3217 slots; at
// rate 4 it is 16448.
void run_execute(double rate, unsigned block) {
    std::mt19937 g(1);
    std::normal_distribution<float> d;
    std::vector<ov_cf32> x(block), y(static_cast<size_t>(block * rate) + 64);
    for (auto& s : x)
        s = {d(g), d(g)};

    resamp_t* r = resamp_create(rate);
    // Semi-length 10 gives 2·10 = 20 taps per arm, with 0.45 bandwidth, a 60 dB stop band and a
    // bank of 256 filters.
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
    // Every input carries the same control value of 1e-5.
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
        // Ours receives a constant control of 1e-5 with each input, so the peer is given the fixed
        // rate rate + 1e-5 once per call.
        resamp_crcf_set_rate(q, static_cast<float>(rate + 1e-5));
        for (unsigned i = 0; i < block; ++i) {
            unsigned ny = 0;
            // Outputs pile up at ly + total. At rate 1.00001, 4096 inputs give about 4096 outputs,
            // within the 4096 + 64 slots.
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

// What the ratio buys: the strongest spur (images of the tone, aliases, the
// interpolation error) relative to the tone, over the whole output band, for
// a unit tone at `f` cycles per input sample. Hann window over 2^16 outputs
// taken after the filters' start-up; bins within 64 of the tone are the
// tone's own window skirt and are left out.
template <class Run>
double worst_spur_db(double rate, double f, Run&& run) {
    // 65536 outputs are analysed, after the first 4096 are dropped as filter start-up.
    const size_t kOut = 1u << 16, kSkip = 4096;
    // Enough input is generated for the needed outputs plus 256 spare. At rate 4 that is 69632/4 +
    // 256 = 17664 inputs; at rate 0.77 it is 90431 + 256 = 90687.
    const size_t n_in = static_cast<size_t>((kOut + kSkip) / rate) + 256;
    std::vector<ov_cf32> x(n_in), y(static_cast<size_t>(n_in * rate) + 64);
    for (size_t i = 0; i < n_in; ++i)
        x[i] = {static_cast<float>(std::cos(2 * M_PI * f * i)), static_cast<float>(std::sin(2 * M_PI * f * i))};
    const size_t got = run(x, y);
    // A run that yields fewer than kOut + kSkip outputs returns NAN instead of being analysed.
    if (got < kOut + kSkip)
        return NAN;
    std::vector<ov_cf32> w(kOut), spec(kOut);
    for (size_t i = 0; i < kOut; ++i) {
        // The Hann weight is 0 at i = 0 and rises to 1 at i = kOut/2.
        const float h = static_cast<float>(0.5 - 0.5 * std::cos(2 * M_PI * i / kOut));
        w[i] = {y[kSkip + i].re * h, y[kSkip + i].im * h};
    }
    fft_t* t = fft_create(kOut, -1, 1);
    fft_execute_cf32(t, w.data(), kOut, spec.data(), kOut);
    fft_destroy(t);
    size_t peak = 0;
    std::vector<double> p(kOut);
    for (size_t k = 0; k < kOut; ++k) {
        p[k] = double(spec[k].re) * spec[k].re + double(spec[k].im) * spec[k].im;
        // The strict comparison keeps the first bin among equal maxima.
        if (p[k] > p[peak])
            peak = k;
    }
    double worst = 0;
    for (size_t k = 0; k < kOut; ++k) {
        // Distance to the peak wraps around the spectrum. With the peak at 10 and k = 65530, d =
        // 65520 and kOut − d = 16, so that bin counts as skirt and is left out.
        const size_t d = k > peak ? k - peak : peak - k;
        if (std::min(d, kOut - d) > 64)
            worst = std::max(worst, p[k]);
    }
    // The result is the worst spur's power over the tone's power, in dB, and is negative when the
    // spur is weaker.
    return 10 * std::log10(worst / p[peak]);
}

void quality(double rate, double f) {
    const double ours = worst_spur_db(rate, f, [&](const std::vector<ov_cf32>& x, std::vector<ov_cf32>& y) {
        // Each measurement builds a fresh resampler, so the first kSkip outputs hold its start-up.
        resamp_t* r = resamp_create(rate);
        const size_t n = resamp_execute(r, x.data(), x.size(), y.data(), y.size());
        resamp_destroy(r);
        return n;
    });
    const double theirs = worst_spur_db(rate, f, [&](const std::vector<ov_cf32>& x, std::vector<ov_cf32>& y) {
        resamp_crcf q = resamp_crcf_create(static_cast<float>(rate), 10, 0.45f, 60.0f, 256);
        unsigned ny = 0;
        // const_cast removes const from x's data so it can be passed as a plain pointer to the
        // block call.
        resamp_crcf_execute_block(q, reinterpret_cast<liquid_float_complex*>(const_cast<ov_cf32*>(x.data())),
                                  static_cast<unsigned>(x.size()), reinterpret_cast<liquid_float_complex*>(y.data()),
                                  &ny);
        resamp_crcf_destroy(q);
        return static_cast<size_t>(ny);
    });
    std::printf("%-44s %7.1f dBc    | %-30s %7.1f dBc\n",
                (std::string("worst spur, rate ") + std::to_string(rate).substr(0, 5) + " tone " +
                 std::to_string(f).substr(0, 4))
                    .c_str(),
                ours, "liquid resamp_crcf m10 60dB", theirs);
    std::fflush(stdout);
}

} // namespace

int main() {
    run_execute(0.77, 4096);
    run_execute(4.0, 4096);
    run_execute(1.0 / (1.0 + 20e-6), 4096);
    run_ctrl(1.0, 4096);
    // One create and one destroy per call, at rate 1.5, counted as one object.
    auto ours_fn = [] { resamp_destroy(resamp_create(1.5)); };
    auto theirs_fn = [] { resamp_crcf_destroy(resamp_crcf_create(1.5f, 10, 0.45f, 60.0f, 256)); };
    // Three rates by three tones give nine spur lines.
    for (double rate : {4.0, 0.77, 1.3})
        for (double f : {0.05, 0.2, 0.35})
            quality(rate, f);
    bench::compare("resamp_create (built-in bank)", "obj", ours_fn, "liquid resamp_crcf_create", theirs_fn, 1);
    bench::note_liquid_build();
    return 0;
}
