// The M-PSK receiver beside liquid-dsp's equivalent chain on the same samples:
// mpsk_receiver_steps (QPSK, sps 8, RRC beta 0.35 span 8, 64 phases, m_out 2,
// AGC off, telemetry detached) against an nco_crcf mixing each sample down
// ahead of symsync_crcf (RRC, k 8, m 8, beta 0.35, 64 filters), the oscillator
// stepped once per symbol by nco_crcf_pll_step on a decision-directed QPSK
// phase error. Input samples per second, timed in alternating rounds; the
// receiver with its AGC on and with telemetry at decimation 1 are printed beside.
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

#include <liquid/liquid.h>

#include "bench_util.h"
#include "mpskrx/mpsk_receiver_core.h"
#include "ov_tlm/ov_tlm_core.h"

namespace {

constexpr unsigned kBlock = 65536;

// RRC QPSK with a little noise at 8 samples per symbol on a carrier at 0.01.
std::vector<ov_cf32> rrc_qpsk() {
    const unsigned k = 8, m = 8;
    std::vector<float> h(2 * k * m + 1);
    liquid_firdes_prototype(LIQUID_FIRFILT_RRC, k, m, 0.35f, 0.0f, h.data());
    std::mt19937 g(3);
    std::normal_distribution<float> n(0.0f, 0.02f);
    std::vector<std::complex<float>> up(kBlock + h.size(), 0.0f);
    for (size_t i = 0; i < up.size(); i += k)
        up[i] = {(g() & 1) ? 0.7071f : -0.7071f, (g() & 1) ? 0.7071f : -0.7071f};
    std::vector<ov_cf32> x(kBlock);
    for (size_t i = 0; i < kBlock; ++i) {
        std::complex<float> acc = 0.0f;
        for (size_t t = 0; t < h.size(); ++t)
            acc += h[t] * up[i + h.size() - 1 - t];
        acc *= std::polar(1.0f / k, static_cast<float>(2 * M_PI * 0.01 * static_cast<double>(i)));
        x[i] = {acc.real() + n(g), acc.imag() + n(g)};
    }
    return x;
}

// liquid's chain over one block: the oscillator mixes each sample down ahead
// of the synchroniser and is stepped once per symbol by its PLL.
struct LiquidChain {
    nco_crcf nco = nco_crcf_create(LIQUID_VCO);
    symsync_crcf ss = symsync_crcf_create_rnyquist(LIQUID_FIRFILT_RRC, 8, 8, 0.35f, 64);
    LiquidChain() {
        nco_crcf_set_frequency(nco, static_cast<float>(2 * M_PI * 0.01));
        nco_crcf_pll_set_bandwidth(nco, 0.002f);
        symsync_crcf_set_output_rate(ss, 1);
    }
    ~LiquidChain() {
        symsync_crcf_destroy(ss);
        nco_crcf_destroy(nco);
    }
    void run(const std::vector<ov_cf32>& x) {
        const auto* lx = reinterpret_cast<const liquid_float_complex*>(x.data());
        unsigned total = 0;
        for (unsigned i = 0; i < kBlock; ++i) {
            liquid_float_complex v;
            nco_crcf_mix_down(nco, lx[i], &v);
            nco_crcf_step(nco);
            liquid_float_complex y[4];
            unsigned ny = 0;
            symsync_crcf_execute(ss, &v, 1, y, &ny);
            for (unsigned j = 0; j < ny; ++j) {
                const float re = y[j].real(), im = y[j].imag();
                const liquid_float_complex d{re >= 0 ? 1.0f : -1.0f, im >= 0 ? 1.0f : -1.0f};
                const float e = std::arg(y[j] * std::conj(d));
                nco_crcf_pll_step(nco, e);
            }
            total += ny;
        }
        bench::keep(total);
    }
};

constexpr const char* kPeer = "liquid nco_crcf + symsync_crcf k8 m8 64 + pll_step";

// The receiver (AGC on or off, telemetry attached when tlm is given) against
// liquid's chain, in alternating rounds.
void compare(const char* what, const std::vector<ov_cf32>& x, int agc, ov_tlm* tlm) {
    mpsk_receiver_t* r = mpsk_receiver_create(4, 2, 1, 8, 0, 64, 8.0, 0.35, 0.002, 0.0, 0.002, 0.0, 0.01, 0.0, agc);
    if (tlm)
        mpsk_receiver_set_telemetry(r, tlm, "rx", 1);
    std::vector<ov_cf32> y(kBlock);
    std::vector<ov_tlm_record_t> recs(tlm ? 1 << 20 : 0);
    auto ours_fn = [&] {
        bench::keep(mpsk_receiver_steps(r, x.data(), kBlock, y.data(), y.size()));
        if (tlm)
            ov_tlm_read(tlm, recs.size(), recs.data(), recs.size());
    };
    LiquidChain peer;
    bench::compare(what, "S", ours_fn, kPeer, [&] { peer.run(x); }, kBlock);
    mpsk_receiver_destroy(r);
}

} // namespace

int main() {
    const auto x = rrc_qpsk();
    compare("mpsk_receiver_steps QPSK sps 8 rrc span 8, 64 phases, m_out 2, AGC off (input)", x, 0, nullptr);
    compare("mpsk_receiver_steps as above, AGC on (input)", x, 1, nullptr);
    ov_tlm* t = ov_tlm_create(1 << 20);
    compare("mpsk_receiver_steps as above, AGC off, telemetry decim 1 (input)", x, 0, t);
    ov_tlm_destroy(t);
    return 0;
}
