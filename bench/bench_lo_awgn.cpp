// Tone and noise generation beside the libraries a user would otherwise pick:
// liquid-dsp's NCO (one cexpf and one step per sample) for the tone; the
// noise figure is compared with NumPy by bench_awgn.py, which runs this
// program with "--awgn-rate" to get our figure from the same machine.
#include <complex>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <vector>

#include "awgn/awgn_core.h"
#include "bench_util.h"
#include "lo/lo_core.h"

// liquid.h declares its own awgn(), which clashes with ours, so the few NCO
// entry points used here are declared by hand.
extern "C" {
typedef struct nco_crcf_s* nco_crcf;
nco_crcf nco_crcf_create(int type); // 0: LIQUID_NCO, the table-driven oscillator
int nco_crcf_destroy(nco_crcf q);
int nco_crcf_set_frequency(nco_crcf q, float dtheta);
int nco_crcf_cexpf(nco_crcf q, std::complex<float>* y);
int nco_crcf_step(nco_crcf q);
}

static double awgn_rate() {
    const size_t n = 4096;
    std::vector<ov_cf32> out(n);
    awgn_t* g = awgn_create(1, 1.0f);
    double r = bench::rate([&] { awgn_generate(g, n, out.data(), n); bench::keep(out[0]); }, n);
    awgn_destroy(g);
    return r;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--awgn-rate") == 0) {
        std::printf("%.6g\n", awgn_rate());
        return 0;
    }
    const size_t n = 4096;
    const double f = 0.0123;
    std::vector<ov_cf32> out(n);
    lo_t* lo = lo_create(f);
    std::vector<std::complex<float>> ref(n);
    nco_crcf q = nco_crcf_create(0);
    nco_crcf_set_frequency(q, float(2 * M_PI * f));
    bench::compare(
        "lo_steps tone (cf32, 4096 blocks)", "S", [&] { lo_steps(lo, n, out.data(), n); bench::keep(out[0]); },
        "liquid nco_crcf cexpf+step",
        [&] {
            for (size_t i = 0; i < n; ++i) {
                nco_crcf_cexpf(q, &ref[i]);
                nco_crcf_step(q);
            }
            bench::keep(ref[0]);
        },
        n);
    nco_crcf_destroy(q);
    lo_destroy(lo);
    return 0;
}
