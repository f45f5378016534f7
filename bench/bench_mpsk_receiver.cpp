// The M-PSK receiver beside liquid-dsp's equivalent chains on the same samples:
// mpsk_receiver_steps (QPSK, sps 8, RRC beta 0.35 span 8, 64 phases, m_out 2,
// AGC off, telemetry detached) against an nco_crcf mixing each sample down
// ahead of symsync_crcf (RRC, k 8, m 8, beta 0.35, 64 filters), the oscillator
// stepped once per symbol by nco_crcf_pll_step on a decision-directed QPSK
// phase error; and against the cheaper chain that first halves the rate twice
// with resamp2_crcf half-band decimators and synchronises at 2 samples per
// symbol (symsync_crcf k 2, m 8, 64 filters). Input samples per second, timed
// in alternating rounds; the receiver with its AGC on and with telemetry at
// decimation 1 are printed beside. Each pair of lines is followed by the
// error vector magnitude of every chain's symbols over the last of four
// blocks, from a fresh start, so that a reader sees each one has locked.
//
// liquid's PLL bandwidth is 1e-5: nco_crcf_pll_set_bandwidth's argument is
// not a loop bandwidth in our sense, and at the 0.002 of our carrier loop its
// chains never settle (EVM about -7 dB); at 1e-5 they do, at the same cost.
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <liquid/liquid.h>

#include "bench_util.h"
#include "mpskrx/mpsk_receiver_core.h"
#include "ov_tlm/ov_tlm_core.h"

namespace {

constexpr unsigned kBlock = 65536;
constexpr unsigned kHalfBandM = 8; // resamp2 semi-length: 33-tap half-bands, 60 dB

// RRC QPSK with a little noise at 8 samples per symbol on a carrier at 0.01,
// `blocks` blocks of it.
std::vector<ov_cf32> rrc_qpsk(unsigned blocks) {
    const unsigned k = 8, m = 8;
    std::vector<float> h(2 * k * m + 1);
    liquid_firdes_prototype(LIQUID_FIRFILT_RRC, k, m, 0.35f, 0.0f, h.data());
    std::mt19937 g(3);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    const size_t n = size_t{kBlock} * blocks;
    std::vector<std::complex<float>> up(n + h.size(), 0.0f);
    for (size_t i = 0; i < up.size(); i += k)
        up[i] = {(g() & 1) ? 0.7071f : -0.7071f, (g() & 1) ? 0.7071f : -0.7071f};
    std::vector<ov_cf32> x(n);
    for (size_t i = 0; i < n; ++i) {
        std::complex<float> acc = 0.0f;
        for (size_t t = 0; t < h.size(); ++t)
            acc += h[t] * up[i + h.size() - 1 - t];
        acc *= std::polar(1.0f / k, static_cast<float>(2 * M_PI * 0.01 * static_cast<double>(i)));
        x[i] = {acc.real() + noise(g), acc.imag() + noise(g)};
    }
    return x;
}

// Error vector magnitude, dB, of QPSK symbols scaled to unit power: each
// against its nearest constellation point.
double evm_db(const std::vector<std::complex<float>>& y) {
    double p = 0;
    for (const auto& v : y)
        p += std::norm(v);
    const double scale = 1.0 / std::sqrt(p / static_cast<double>(y.size()));
    double e = 0;
    for (const auto& v : y) {
        const std::complex<double> z(v.real() * scale, v.imag() * scale);
        const std::complex<double> d(z.real() >= 0 ? M_SQRT1_2 : -M_SQRT1_2, z.imag() >= 0 ? M_SQRT1_2 : -M_SQRT1_2);
        e += std::norm(z - d);
    }
    return 10.0 * std::log10(e / static_cast<double>(y.size()));
}

// liquid's chain over one block: the oscillator mixes each sample down ahead
// of the synchroniser and is stepped once per symbol by its PLL. With
// `halves`, two half-band decimators first bring the rate to 2 samples per
// symbol. `symbols`, when given, receives the output.
struct LiquidChain {
    bool halves;
    nco_crcf nco = nco_crcf_create(LIQUID_VCO);
    resamp2_crcf h1 = nullptr, h2 = nullptr;
    symsync_crcf ss;
    explicit LiquidChain(bool half)
        : halves(half), ss(symsync_crcf_create_rnyquist(LIQUID_FIRFILT_RRC, half ? 2 : 8, 8, 0.35f, 64)) {
        nco_crcf_set_frequency(nco, static_cast<float>(2 * M_PI * 0.01));
        nco_crcf_pll_set_bandwidth(nco, 1e-5f);
        symsync_crcf_set_output_rate(ss, 1);
        if (halves) {
            h1 = resamp2_crcf_create(kHalfBandM, 0.0f, 60.0f);
            h2 = resamp2_crcf_create(kHalfBandM, 0.0f, 60.0f);
        }
    }
    ~LiquidChain() {
        if (halves) {
            resamp2_crcf_destroy(h1);
            resamp2_crcf_destroy(h2);
        }
        symsync_crcf_destroy(ss);
        nco_crcf_destroy(nco);
    }
    // The synchroniser and the PLL on one sample at the synchroniser's rate.
    unsigned sync(liquid_float_complex v, std::vector<std::complex<float>>* symbols) {
        liquid_float_complex y[4];
        unsigned ny = 0;
        symsync_crcf_execute(ss, &v, 1, y, &ny);
        for (unsigned j = 0; j < ny; ++j) {
            const float re = y[j].real(), im = y[j].imag();
            const liquid_float_complex d{re >= 0 ? 1.0f : -1.0f, im >= 0 ? 1.0f : -1.0f};
            const float e = std::arg(y[j] * std::conj(d));
            nco_crcf_pll_step(nco, e);
            if (symbols)
                symbols->push_back(y[j]);
        }
        return ny;
    }
    void run(const std::vector<ov_cf32>& x, std::vector<std::complex<float>>* symbols = nullptr) {
        const auto* lx = reinterpret_cast<const liquid_float_complex*>(x.data());
        const size_t n = symbols ? x.size() : kBlock;
        unsigned total = 0;
        if (!halves) {
            for (size_t i = 0; i < n; ++i) {
                liquid_float_complex v;
                nco_crcf_mix_down(nco, lx[i], &v);
                nco_crcf_step(nco);
                total += sync(v, symbols);
            }
        } else {
            for (size_t i = 0; i < n; i += 4) {
                liquid_float_complex v[4], w[2], u;
                for (unsigned t = 0; t < 4; ++t) {
                    nco_crcf_mix_down(nco, lx[i + t], &v[t]);
                    nco_crcf_step(nco);
                }
                resamp2_crcf_decim_execute(h1, v, &w[0]);
                resamp2_crcf_decim_execute(h1, v + 2, &w[1]);
                resamp2_crcf_decim_execute(h2, w, &u);
                total += sync(u, symbols);
            }
        }
        bench::keep(total);
    }
};

constexpr const char* kPeer = "liquid nco_crcf + symsync_crcf k8 m8 64 + pll_step";
constexpr const char* kCheapPeer = "liquid nco + 2 resamp2 halvings + symsync_crcf k2 m8 64 + pll_step";

// The last quarter of the symbols.
std::vector<std::complex<float>> settled(const std::vector<std::complex<float>>& y) {
    return {y.begin() + static_cast<std::ptrdiff_t>(y.size() - y.size() / 4), y.end()};
}

// The receiver (AGC on or off, telemetry attached when tlm is given) against
// each of liquid's chains on the first block, in alternating rounds; then
// every chain's EVM over the last of the blocks of x, from a fresh start.
void compare(const std::string& what, const std::vector<ov_cf32>& x, int agc, ov_tlm* tlm) {
    auto make = [&] {
        mpsk_receiver_t* r =
            mpsk_receiver_create(4, 2, 1, 8, 0, 64, 8.0, 0.35, 0.002, 0.0, 0.002, 0.0, 0.01, 0.0, agc);
        if (tlm)
            mpsk_receiver_set_telemetry(r, tlm, "rx", 1);
        return r;
    };
    mpsk_receiver_t* r = make();
    std::vector<ov_cf32> y(kBlock);
    std::vector<ov_tlm_record_t> recs(tlm ? 1 << 20 : 0);
    auto ours_fn = [&] {
        bench::keep(mpsk_receiver_steps(r, x.data(), kBlock, y.data(), y.size()));
        if (tlm)
            ov_tlm_read(tlm, recs.size(), recs.data(), recs.size());
    };
    LiquidChain peer(false), cheap(true);
    bench::compare(what.c_str(), "S", ours_fn, kPeer, [&] { peer.run(x); }, kBlock);
    bench::compare((what + ", cheaper peer").c_str(), "S", ours_fn, kCheapPeer, [&] { cheap.run(x); }, kBlock);
    mpsk_receiver_destroy(r);

    mpsk_receiver_t* fresh = make();
    std::vector<std::complex<float>> ours;
    for (size_t i = 0; i < x.size(); i += kBlock) {
        const size_t got = mpsk_receiver_steps(fresh, x.data() + i, kBlock, y.data(), y.size());
        for (size_t j = 0; j < got; ++j)
            ours.emplace_back(y[j].re, y[j].im);
        if (tlm)
            ov_tlm_read(tlm, recs.size(), recs.data(), recs.size());
    }
    mpsk_receiver_destroy(fresh);
    std::vector<std::complex<float>> a, b;
    LiquidChain(false).run(x, &a);
    LiquidChain(true).run(x, &b);
    std::printf("  EVM after %zu symbols: ours %.1f dB, liquid chain %.1f dB, cheaper liquid chain %.1f dB\n",
                x.size() / 8 - x.size() / 32,
                evm_db(settled(ours)), evm_db(settled(a)), evm_db(settled(b)));
    std::fflush(stdout);
}

} // namespace

int main() {
    const auto x = rrc_qpsk(4);
    compare("mpsk_receiver_steps QPSK sps 8 rrc span 8, 64 phases, m_out 2, AGC off (input)", x, 0, nullptr);
    compare("mpsk_receiver_steps as above, AGC on (input)", x, 1, nullptr);
    ov_tlm* t = ov_tlm_create(1 << 20);
    compare("mpsk_receiver_steps as above, AGC off, telemetry decim 1 (input)", x, 0, t);
    ov_tlm_destroy(t);
    bench::note_liquid_build();
    return 0;
}
