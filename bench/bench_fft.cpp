// FFT layer and PSD estimator beside FFTW used directly and liquid-dsp's
// spectral periodogram.
//   bench_fft             all figures
//   bench_fft --fft-rate  fft_execute_cf32 at 4096 in complex samples/s (for bench_spectral.py)
//   bench_fft --psd-rate  psd_accumulate at nfft 4096 in complex samples/s (for bench_spectral.py)
#include <fftw3.h>
#include <liquid/liquid.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_util.h"
#include "fft/fft_core.h"
#include "psd/psd_core.h"

namespace {

std::vector<ov_cf32> signal(size_t len) {
    std::vector<ov_cf32> x(len);
    for (size_t i = 0; i < len; ++i)
        x[i] = {static_cast<float>(std::cos(0.01 * i) + 0.001 * (i % 7)),
                static_cast<float>(std::sin(0.013 * i) - 0.002 * (i % 5))};
    return x;
}

// fft_execute_cf32, caller buffers from fftwf_malloc (aligned), out of place.
double ours_fft(uint64_t n) {
    fft_t* f = fft_create(n, -1, 1);
    auto* in = static_cast<ov_cf32*>(fftwf_malloc(n * sizeof(ov_cf32)));
    auto* out = static_cast<ov_cf32*>(fftwf_malloc(n * sizeof(ov_cf32)));
    const auto x = signal(n);
    std::memcpy(in, x.data(), n * sizeof(ov_cf32));
    const double r = bench::rate([&] { bench::keep(fft_execute_cf32(f, in, n, out, n)); }, static_cast<double>(n));
    fftwf_free(in);
    fftwf_free(out);
    fft_destroy(f);
    return r;
}

// The same transform as a user would plan it with FFTW: out of place,
// FFTW_ESTIMATE, executed directly.
double fftw_direct(uint64_t n, bool in_place) {
    auto* in = static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)));
    auto* out = in_place ? in : static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)));
    fftwf_plan p = fftwf_plan_dft_1d(static_cast<int>(n), in, out, FFTW_FORWARD, FFTW_ESTIMATE);
    const auto x = signal(n);
    std::memcpy(in, x.data(), n * sizeof(ov_cf32));
    const double r = bench::rate([&] { fftwf_execute(p); bench::keep(out); }, static_cast<double>(n));
    fftwf_destroy_plan(p);
    if (!in_place)
        fftwf_free(out);
    fftwf_free(in);
    return r;
}

constexpr uint64_t kStream = 1u << 20;

double ours_psd(uint64_t nfft) {
    psd_t* p = psd_create(nfft, 1.0, PSD_WINDOW_HANN, 0.0f, 1, 1.0, 0, ACC_TRACE_MEAN, 0.0);
    const auto x = signal(kStream);
    const double r = bench::rate([&] { bench::keep(psd_accumulate(p, x.data(), x.size())); },
                                 static_cast<double>(kStream));
    psd_destroy(p);
    return r;
}

// liquid-dsp's periodogram: Hann window of nfft, no overlap, running average.
double liquid_psd(unsigned nfft) {
    spgramcf q = spgramcf_create(nfft, LIQUID_WINDOW_HANN, nfft, nfft);
    const auto x = signal(kStream);
    auto* lx = reinterpret_cast<liquid_float_complex*>(const_cast<ov_cf32*>(x.data()));
    const double r = bench::rate([&] { spgramcf_write(q, lx, x.size()); }, static_cast<double>(kStream));
    spgramcf_destroy(q);
    return r;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--fft-rate") == 0) {
        std::printf("%.6g\n", ours_fft(4096));
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--psd-rate") == 0) {
        std::printf("%.6g\n", ours_psd(4096));
        return 0;
    }
    // The machine is shared: alternate ours and the peers over a few rounds
    // and keep each one's best, so a burst of load does not favour either.
    for (uint64_t n : {64, 1024, 4096, 65536, 1000}) {
        double ours = 0, oop = 0, inp = 0;
        for (int round = 0; round < 3; ++round) {
            ours = std::max(ours, ours_fft(n));
            oop = std::max(oop, fftw_direct(n, false));
            inp = std::max(inp, fftw_direct(n, true));
        }
        char what[64];
        std::snprintf(what, sizeof what, "fft_execute_cf32 n=%llu", static_cast<unsigned long long>(n));
        bench::report(what, "S", ours, "fftwf out-of-place plan", oop);
        bench::report(what, "S", ours, "fftwf in-place plan", inp);
    }
    for (unsigned nfft : {1024u, 4096u}) {
        double ours = 0, peer = 0;
        for (int round = 0; round < 3; ++round) {
            ours = std::max(ours, ours_psd(nfft));
            peer = std::max(peer, liquid_psd(nfft));
        }
        char what[64];
        std::snprintf(what, sizeof what, "psd_accumulate cf32 hann nfft=%u", nfft);
        bench::report(what, "S", ours, "liquid spgramcf_write", peer);
    }
    return 0;
}
