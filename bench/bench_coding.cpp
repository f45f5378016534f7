// The generic codes beside libfec on the same data: the K=7 rate-1/2 Viterbi
// decoder against libfec's viterbi27 over the same 64 terminated 2048-bit
// frames at Eb/N0 1, 2, 3, 4 and 6 dB (ours streams them in 4096-branch
// blocks, libfec decodes frame by frame; both figures count the 2048
// information bits of each frame), and the Reed-Solomon codec object for
// RS(255,223) against libfec's general char codec.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_util.h"
#include "codes/conv_enc_core.h"
#include "codes/rs_codec_core.h"
#include "codes/viterbi_core.h"

extern "C" {
#include <fec.h>
}

namespace {

void bench_viterbi(float ebn0_db) {
    // Noisy symbols: libfec's work does not depend on the noise, ours does
    // (its guesses of each branch's largest metric fail more often, and its
    // tracebacks run longer, as the noise grows), so a line per Eb/N0.
    constexpr size_t kFrame = 2048, kFrames = 64;
    constexpr size_t kBits = kFrames * (kFrame + 6);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, std::sqrt(1.0f / std::pow(10.0f, ebn0_db / 10.0f)));
    std::vector<uint8_t> bits(kBits, 0);
    for (size_t f = 0; f < kFrames; ++f)
        for (size_t i = 0; i < kFrame; ++i)
            bits[f * (kFrame + 6) + i] = rng() & 1u;
    const uint32_t poly[2] = {0171, 0133};
    conv_enc_t* enc = conv_enc_create(poly, 2, 7, 0);
    std::vector<uint8_t> sym(2 * kBits);
    conv_enc_encode(enc, bits.data(), kBits, sym.data(), sym.size());
    conv_enc_destroy(enc);
    std::vector<float> llr(sym.size());
    std::vector<uint8_t> q(sym.size());
    for (size_t i = 0; i < sym.size(); ++i) {
        llr[i] = (sym[i] ? -1.0f : 1.0f) + noise(rng);
        q[i] = static_cast<uint8_t>(std::fmin(255.0f, std::fmax(0.0f, std::floor(127.5f - 40.0f * llr[i] + 0.5f))));
    }

    // Ours runs on over the frames' tails (a stream decoder keeps going); the
    // tail branches are the same six per frame that libfec decodes and drops.
    viterbi_t* v = viterbi_create(poly, 2, 7, 0, 35);
    constexpr size_t kBlock = 4096; // branches per call
    std::vector<uint8_t> out(kBlock);
    int polys[2] = {V27POLYB, V27POLYA};
    set_viterbi27_polynomial(polys);
    void* vp = create_viterbi27(kFrame);
    std::vector<uint8_t> packed(kFrame / 8);
    char what[64];
    std::snprintf(what, sizeof what, "viterbi_decode K=7 r=1/2 depth 35, %g dB", static_cast<double>(ebn0_db));
    bench::compare(
        what, "bit",
        [&] {
            for (size_t b = 0; b < kBits; b += kBlock) {
                const size_t n = std::min(kBlock, kBits - b);
                viterbi_decode(v, llr.data() + 2 * b, 2 * n, out.data(), out.size());
            }
            bench::keep(out);
        },
        "libfec viterbi27 2048-bit frames",
        [&] {
            for (size_t f = 0; f < kFrames; ++f) {
                init_viterbi27(vp, 0);
                update_viterbi27_blk(vp, q.data() + 2 * (kFrame + 6) * f, kFrame + 6);
                chainback_viterbi27(vp, packed.data(), kFrame, 0);
            }
            bench::keep(packed);
        },
        static_cast<double>(kFrames * kFrame));
    if (ebn0_db >= 6.0f)
        bench::note("libfec: Debian's amd64 build has only the portable viterbi27; its SSE2 decoder (8-bit metrics, "
                    "16 states to an instruction, one chainback per frame) runs at about 8x the portable one "
                    "(bench/README.md records ours against it). It decodes terminated frames with one chainback "
                    "each, ours a stream with a traceback per bit");
    delete_viterbi27(vp);
    viterbi_destroy(v);
}

constexpr int kWords = 64; // distinct codewords per timed call

void bench_rs() {
    rs_codec_t* rs = rs_codec_create(32, 8, 29, 1, 1);
    void* fec = init_rs_char(8, 0x11d, 1, 1, 32, 0);
    std::mt19937 rng(2);
    std::vector<uint8_t> data(223 * kWords), clean(255 * kWords), work(255 * kWords);
    for (auto& x : data)
        x = static_cast<uint8_t>(rng());
    for (int w = 0; w < kWords; ++w)
        rs_codec_encode(rs, &data[223 * w], 223, &clean[255 * w], 255);

    bench::compare(
        "rs_codec_encode RS(255,223)", "cw",
        [&] {
            for (int w = 0; w < kWords; ++w)
                rs_codec_encode(rs, &data[223 * w], 223, &work[255 * w], 255);
            bench::keep(work);
        },
        "libfec encode_rs_char",
        [&] {
            for (int w = 0; w < kWords; ++w) {
                std::memcpy(&work[255 * w], &data[223 * w], 223); // the same copy ours makes
                encode_rs_char(fec, &work[255 * w], &work[255 * w] + 223);
            }
            bench::keep(work);
        },
        kWords);

    for (int nerr : {0, 16}) {
        std::vector<uint8_t> noisy = clean;
        for (int w = 0; w < kWords; ++w) {
            std::set<int> where;
            while (static_cast<int>(where.size()) < nerr)
                where.insert(static_cast<int>(rng() % 255));
            for (int j : where)
                noisy[255 * w + j] ^= static_cast<uint8_t>(1 + rng() % 255);
        }
        bench::compare(
            nerr ? "rs_codec_decode RS(255,223), 16 errors" : "rs_codec_decode RS(255,223), clean", "cw",
            [&] {
                std::memcpy(work.data(), noisy.data(), work.size());
                for (int w = 0; w < kWords; ++w)
                    rs_codec_decode(rs, &work[255 * w], 255);
                bench::keep(work);
            },
            "libfec decode_rs_char",
            [&] {
                std::memcpy(work.data(), noisy.data(), work.size());
                for (int w = 0; w < kWords; ++w)
                    decode_rs_char(fec, &work[255 * w], nullptr, 0);
                bench::keep(work);
            },
            kWords);
    }
    free_rs_char(fec);
    rs_codec_destroy(rs);
}

} // namespace

int main() {
    for (float ebn0_db : {1.0f, 2.0f, 3.0f, 4.0f, 6.0f})
        bench_viterbi(ebn0_db);
    bench_rs();
    return 0;
}
