// Synthesis engine renders beside their peers: BPSK with RRC pulses against
// liquid-dsp's RRC interpolator producing the same number of samples, and the
// tone and noise renders against the bare oscillator and noise generator
// (the engine's overhead).
#include <complex>
#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "wfm/wfm_pulse.h"
#include "wfm/wfm_synth.h"

// liquid.h declares its own awgn(), which clashes with ours: declare the few
// interpolator entry points used here by hand.
extern "C" {
typedef struct firinterp_crcf_s* firinterp_crcf;
firinterp_crcf firinterp_crcf_create_prototype(int type, unsigned k, unsigned m, float beta, float dt);
int firinterp_crcf_execute_block(firinterp_crcf q, std::complex<float>* x, unsigned n, std::complex<float>* y);
int firinterp_crcf_destroy(firinterp_crcf q);
}
constexpr int kLiquidRrc = 9; // LIQUID_FIRFILT_RRC

int main() {
    const size_t n = 4096;
    std::vector<ov_cf32> out(n);

    // BPSK, RRC, sps 4, span 8, no carrier, no noise.
    {
        wfm_synth_t* e = wfm_synth_create(WFM_SYNTH_BPSK, WFM_SNR_FS, 1, 4, 15, 0, 1e6, 0, 100, 0, 0);
        std::vector<float> taps(2 * 4 * 8 + 1);
        wfm_rrc_taps(4, 8, taps.data(), 0.35);
        wfm_synth_set_rrc(e, taps.data(), taps.size());
        firinterp_crcf q = firinterp_crcf_create_prototype(kLiquidRrc, 4, 8, 0.35f, 0.0f);
        std::vector<std::complex<float>> sym(n / 4), y(n);
        unsigned state = 1;
        for (auto& s : sym) {
            state = state * 1103515245u + 12345u;
            s = (state >> 16) & 1 ? 1.0f : -1.0f;
        }
        bench::compare(
            "wfm_synth_steps BPSK RRC sps4 span8", "S",
            [&] { wfm_synth_steps(e, out.data(), n); bench::keep(out[0]); }, "liquid firinterp_crcf k4 m8",
            [&] {
                firinterp_crcf_execute_block(q, sym.data(), unsigned(sym.size()), y.data());
                bench::keep(y[0]);
            },
            n);
        firinterp_crcf_destroy(q);
        wfm_synth_destroy(e);
    }

    // Tone with a carrier, no noise, against lo_steps alone.
    {
        wfm_synth_t* e = wfm_synth_create(WFM_SYNTH_TONE, WFM_SNR_FS, 1, 1, 15, 0, 1e6, 12345, 100, 0, 0);
        lo_t* lo = lo_create(0.012345);
        bench::compare("wfm_synth_steps tone", "S", [&] { wfm_synth_steps(e, out.data(), n); bench::keep(out[0]); },
                       "bare lo_steps", [&] { lo_steps(lo, n, out.data(), n); bench::keep(out[0]); }, n);
        lo_destroy(lo);
        wfm_synth_destroy(e);
    }

    // Noise type against awgn_generate alone.
    {
        wfm_synth_t* e = wfm_synth_create(WFM_SYNTH_NOISE, WFM_SNR_FS, 1, 1, 15, 0, 1e6, 0, 100, 0, 0);
        awgn_t* g = awgn_create(1, 0.70710677f);
        bench::compare("wfm_synth_steps noise", "S", [&] { wfm_synth_steps(e, out.data(), n); bench::keep(out[0]); },
                       "bare awgn_generate", [&] { awgn_generate(g, n, out.data(), n); bench::keep(out[0]); }, n);
        awgn_destroy(g);
        wfm_synth_destroy(e);
    }
    bench::note_liquid_build();
    return 0;
}
