// Timing loops beside liquid-dsp's symsync_crcf (polyphase RRC matched filter
// bank, 32 filters): symsync_steps (sps 4, cubic, Gardner) against
// symsync_crcf_create_rnyquist(RRC, k 4, m 8, beta 0.35, 32) and ratesync_steps
// (rrc, span 8, beta 0.35, m 2, sps 2, 32 phases) against the same peer at k 2,
// input samples per second on the same 65536-sample blocks of noisy RRC BPSK,
// timed in alternating rounds.
// The code loop's figures (L 1023, sps 2 and 4, one and four segments) are
// printed alone: its peer is a NumPy model, timed from Python once the loops
// have their module.
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <liquid/liquid.h>

#include "bench_util.h"
#include "dll/dll_core.h"
#include "ratesync/ratesync_core.h"
#include "symsync/symsync_core.h"

namespace {

constexpr unsigned kBlock = 65536;

// RRC-shaped BPSK with a little noise at k samples per symbol.
std::vector<ov_cf32> rrc_bpsk(unsigned k, uint32_t seed) {
    const unsigned m = 8;
    std::vector<float> h(2 * k * m + 1);
    liquid_firdes_prototype(LIQUID_FIRFILT_RRC, k, m, 0.35f, 0.0f, h.data());
    std::mt19937 g(seed);
    std::normal_distribution<float> n(0.0f, 0.05f);
    std::vector<float> up(kBlock + h.size(), 0.0f);
    for (size_t i = 0; i < up.size(); i += k)
        up[i] = (g() & 1) ? 1.0f : -1.0f;
    std::vector<ov_cf32> x(kBlock);
    for (size_t i = 0; i < kBlock; ++i) {
        float acc = 0.0f;
        for (size_t t = 0; t < h.size(); ++t)
            acc += h[t] * up[i + h.size() - 1 - t];
        x[i] = {acc / static_cast<float>(k) + n(g), n(g)};
    }
    return x;
}

// Ours against liquid's symsync_crcf at k samples per symbol on the same
// block, in alternating rounds.
template <class F>
void compare_with_liquid(const char* what, unsigned k, const std::vector<ov_cf32>& x, F&& ours_fn) {
    symsync_crcf q = symsync_crcf_create_rnyquist(LIQUID_FIRFILT_RRC, k, 8, 0.35f, 32);
    std::vector<liquid_float_complex> y(kBlock + 64);
    auto* lx = reinterpret_cast<liquid_float_complex*>(const_cast<ov_cf32*>(x.data()));
    auto theirs_fn = [&] {
        unsigned ny = 0;
        symsync_crcf_execute(q, lx, kBlock, y.data(), &ny);
        bench::keep(ny);
    };
    char peer[64];
    std::snprintf(peer, sizeof peer, "liquid symsync_crcf k%u m8", k);
    bench::compare(what, "S", ours_fn, peer, theirs_fn, kBlock);
    symsync_crcf_destroy(q);
}

void run_symsync() {
    const auto x = rrc_bpsk(4, 1);
    std::vector<ov_cf32> y(kBlock);
    symsync_t* s = symsync_create(4, 2, 0, 0.01, 0.707);
    compare_with_liquid("symsync_steps sps 4 cubic gardner (input)", 4, x,
                        [&] { bench::keep(symsync_steps(s, x.data(), kBlock, y.data(), y.size())); });
    symsync_destroy(s);
}

void run_ratesync() {
    const auto x = rrc_bpsk(2, 2);
    std::vector<ov_cf32> y(kBlock);
    ratesync_t* r = ratesync_create(1, 8, 2, 32, 0, 2.0, 0.35, 0.01, 0.707);
    compare_with_liquid("ratesync_steps rrc span 8 m 2 sps 2 (input)", 2, x,
                        [&] { bench::keep(ratesync_steps(r, x.data(), kBlock, y.data(), y.size())); });
    ratesync_destroy(r);
}

void run_dll(uint64_t sps, uint64_t segments) {
    std::mt19937 g(3);
    std::vector<uint8_t> code(1023);
    for (auto& c : code)
        c = g() & 1;
    std::normal_distribution<float> n(0.0f, 0.5f);
    std::vector<ov_cf32> x(kBlock);
    for (size_t i = 0; i < kBlock; ++i)
        x[i] = {(code[(i / sps) % 1023] ? -1.0f : 1.0f) + n(g), n(g)};
    std::vector<ov_cf32> y(kBlock);
    dll_t* d = dll_create(code.data(), 1023, sps, segments, 0.0, 0.01, 0.707, 0.5);
    const double ours = bench::rate([&] { bench::keep(dll_steps(d, x.data(), kBlock, y.data(), y.size())); }, kBlock);
    std::printf("dll_steps L 1023 sps %llu S %llu (input)              %10.3g S/s\n",
                static_cast<unsigned long long>(sps), static_cast<unsigned long long>(segments), ours);
    dll_destroy(d);
}

} // namespace

int main() {
    run_symsync();
    bench::note("not the same work: ours interpolates without a matched filter, liquid's symsync_crcf runs an "
                "RRC matched filter bank and its derivative bank (32 phases of 65 taps each); ratesync_steps "
                "below, with its matched filter, is the like-for-like line");
    run_ratesync();
    bench::note_liquid_build();
    for (uint64_t sps : {2u, 4u})
        for (uint64_t s : {1u, 4u})
            run_dll(sps, s);
    return 0;
}
