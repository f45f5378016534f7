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

// fft_execute_cf32 against FFTW planned as a user would plan it (ESTIMATE,
// executed directly), on the same aligned buffers, out of place; and against
// FFTW's MEASURE plan, which times candidate algorithms when it is made.
struct FftPair {
    uint64_t n;
    fft_t* f;
    fftwf_complex* in;
    fftwf_complex* out;
    fftwf_plan oop;  // out of place, in -> out
    fftwf_plan inp;  // in place on out
    fftwf_plan meas; // out of place, MEASURE

    explicit FftPair(uint64_t len) : n(len) {
        f = fft_create(n, -1, 1);
        in = static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)));
        out = static_cast<fftwf_complex*>(fftwf_malloc(n * sizeof(fftwf_complex)));
        oop = fftwf_plan_dft_1d(static_cast<int>(n), in, out, FFTW_FORWARD, FFTW_ESTIMATE);
        inp = fftwf_plan_dft_1d(static_cast<int>(n), out, out, FFTW_FORWARD, FFTW_ESTIMATE);
        meas = fftwf_plan_dft_1d(static_cast<int>(n), in, out, FFTW_FORWARD, FFTW_MEASURE); // overwrites in
        const auto x = signal(n);
        std::memcpy(in, x.data(), n * sizeof(ov_cf32));
    }
    ~FftPair() {
        fftwf_destroy_plan(oop);
        fftwf_destroy_plan(inp);
        fftwf_destroy_plan(meas);
        fftwf_free(in);
        fftwf_free(out);
        fft_destroy(f);
    }
    void ours() {
        bench::keep(fft_execute_cf32(f, reinterpret_cast<ov_cf32*>(in), n, reinterpret_cast<ov_cf32*>(out), n));
    }
    void fftw_oop() {
        fftwf_execute(oop);
        bench::keep(out);
    }
    void fftw_inp() {
        fftwf_execute(inp);
        bench::keep(out);
    }
    void fftw_measured() {
        fftwf_execute(meas);
        bench::keep(out);
    }
};

constexpr uint64_t kStream = 1u << 20;

struct PsdPair {
    psd_t* p;
    spgramcf q;
    std::vector<ov_cf32> x;

    explicit PsdPair(unsigned nfft) : x(signal(kStream)) {
        p = psd_create(nfft, 1.0, PSD_WINDOW_HANN, 0.0f, 1, 1.0, 0, ACC_TRACE_MEAN, 0.0);
        // liquid-dsp's periodogram: Hann window of nfft, no overlap, running average.
        q = spgramcf_create(nfft, LIQUID_WINDOW_HANN, nfft, nfft);
    }
    ~PsdPair() {
        psd_destroy(p);
        spgramcf_destroy(q);
    }
    void ours() { bench::keep(psd_accumulate(p, x.data(), x.size())); }
    void liquid() { spgramcf_write(q, reinterpret_cast<liquid_float_complex*>(x.data()), x.size()); }
};

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--fft-rate") == 0) {
        FftPair t(4096);
        std::printf("%.6g\n", bench::rate([&] { t.ours(); }, 4096));
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--psd-rate") == 0) {
        PsdPair t(4096);
        std::printf("%.6g\n", bench::rate([&] { t.ours(); }, static_cast<double>(kStream)));
        return 0;
    }
    for (uint64_t n : {64, 1024, 4096, 65536, 1000}) {
        FftPair t(n);
        char what[64];
        std::snprintf(what, sizeof what, "fft_execute_cf32 n=%llu", static_cast<unsigned long long>(n));
        const double items = static_cast<double>(n);
        bench::compare(what, "S", [&] { t.ours(); }, "fftwf out-of-place ESTIMATE plan", [&] { t.fftw_oop(); },
                       items);
        bench::compare(what, "S", [&] { t.ours(); }, "fftwf out-of-place MEASURE plan",
                       [&] { t.fftw_measured(); }, items);
        bench::compare(what, "S", [&] { t.ours(); }, "fftwf in-place ESTIMATE plan", [&] { t.fftw_inp(); }, items);
    }
    bench::note("ours plans with ESTIMATE: a MEASURE plan is chosen by timing when it is made, so another run "
                "or machine may pick another algorithm and round differently; ESTIMATE gives the same bits on "
                "every run");
    bench::note("FFTW: Debian's single-precision build has SSE2 and AVX codelets, none for AVX2 or AVX-512");
    for (unsigned nfft : {1024u, 4096u}) {
        PsdPair t(nfft);
        char what[64];
        std::snprintf(what, sizeof what, "psd_accumulate cf32 hann nfft=%u", nfft);
        bench::compare(what, "S", [&] { t.ours(); }, "liquid spgramcf_write", [&] { t.liquid(); },
                       static_cast<double>(kStream));
    }
    return 0;
}
