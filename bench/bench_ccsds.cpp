// CCSDS RS(255,223) block coding beside libfec's CCSDS codec, and the
// rate-1/2 K=7 convolutional encoder beside libfec's encoding loop, on the
// same data.
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "bench_util.h"
#include "ccsds/ccsds_core.h"

extern "C" {
#include <fec.h>
}

namespace {

// Each timed call below works through this many codewords, and the same count is passed to
// bench::compare as the item count, so the rates are per codeword.
constexpr int kWords = 64; // distinct codewords per timed call

// Builds kWords codewords back to back, 255 bytes each: 223 random data bytes, then 32 parity
// bytes from libfec's encoder, then nerr distinct byte positions corrupted.
std::vector<uint8_t> make_codewords(std::mt19937& rng, int nerr) {
    std::vector<uint8_t> cws(255 * kWords);
    for (int w = 0; w < kWords; ++w) {
        uint8_t* cw = &cws[255 * w];
        for (int i = 0; i < 223; ++i)
            cw[i] = static_cast<uint8_t>(rng());
        // Writes the 255 - 223 = 32 parity bytes right after the data, with libfec's padding
        // argument at 0.
        encode_rs_ccsds(cw, cw + 223, 0);
        std::set<int> where;
        // The set keeps the positions distinct, so a repeated draw does not add to its size and
        // exactly nerr bytes change; nerr above 255 would never end this loop.
        while (static_cast<int>(where.size()) < nerr)
            where.insert(static_cast<int>(rng() % 255));
        for (int j : where)
            cw[j] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    return cws;
}

void bench_rs() {
    // A fixed seed gives the same data on every run.
    std::mt19937 rng(1);
    const auto clean = make_codewords(rng, 0);
    std::vector<uint8_t> work(clean.size());

    bench::compare(
        "ccsds_tm_rs_encode_block depth 1", "cw",
        [&] {
            // At depth 1 each codeword is encoded on its own, reading 223 bytes from clean and
            // writing 255 into work.
            for (int w = 0; w < kWords; ++w)
                ccsds_tm_rs_encode_block(&clean[255 * w], 1, &work[255 * w]);
            bench::keep(work);
        },
        "libfec encode_rs_ccsds",
        [&] {
            for (int w = 0; w < kWords; ++w) {
                std::memcpy(&work[255 * w], &clean[255 * w], 223); // the same copy ours makes
                encode_rs_ccsds(&work[255 * w], &work[255 * w] + 223, 0);
            }
            bench::keep(work);
        },
        kWords);

    // Depth 5 against five separate libfec codewords gathered and scattered.
    {
        // Eight depth-5 blocks: each takes 5 * 223 = 1115 interleaved data bytes and yields 5 *
        // 255 = 1275 bytes, 40 codewords per call in all.
        std::vector<uint8_t> data(223 * 5 * 8), out(255 * 5 * 8), cw(255);
        for (auto& b : data)
            b = static_cast<uint8_t>(rng());
        bench::compare(
            "ccsds_tm_rs_encode_block depth 5", "cw",
            [&] {
                for (int b = 0; b < 8; ++b)
                    ccsds_tm_rs_encode_block(&data[223 * 5 * b], 5, &out[255 * 5 * b]);
                bench::keep(out);
            },
            "libfec encode_rs_ccsds x5",
            [&] {
                for (int b = 0; b < 8; ++b) {
                    const uint8_t* d = &data[223 * 5 * b];
                    uint8_t* o = &out[255 * 5 * b];
                    // Data byte j of codeword i sits at d[j * 5 + i], so one copy places all the
                    // data and only the 32 * 5 parity bytes remain to be filled.
                    std::memcpy(o, d, 223 * 5);
                    for (int i = 0; i < 5; ++i) {
                        // Gathers codeword i; for i = 2 it reads d[2], d[7], d[12] and so on.
                        for (int j = 0; j < 223; ++j)
                            cw[j] = d[j * 5 + i];
                        encode_rs_ccsds(cw.data(), cw.data() + 223, 0);
                        // Scatters the parity bytes back with the same stride; j = 0, i = 2 lands
                        // at o[(223 + 0) * 5 + 2] = o[1117].
                        for (int j = 0; j < 32; ++j)
                            o[(223 + j) * 5 + i] = cw[223 + j];
                    }
                }
                bench::keep(out);
            },
            40);
    }

    // Sixteen byte errors is the most RS(255,223) corrects with its 32 parity bytes.
    for (int nerr : {0, 16}) {
        // rng carries on from its earlier draws, so these data differ from clean.
        const auto rx = make_codewords(rng, nerr);
        bench::compare(
            nerr ? "ccsds_tm_rs_decode_block depth 1, 16 errors" : "ccsds_tm_rs_decode_block depth 1, clean", "cw",
            [&] {
                // Both decoders write into work, so it is restored from rx on every call;
                // otherwise later calls would decode words already corrected.
                std::memcpy(work.data(), rx.data(), rx.size());
                for (int w = 0; w < kWords; ++w)
                    ccsds_tm_rs_decode_block(&work[255 * w], 1, nullptr);
                bench::keep(work);
            },
            "libfec decode_rs_ccsds",
            [&] {
                std::memcpy(work.data(), rx.data(), rx.size());
                for (int w = 0; w < kWords; ++w)
                    decode_rs_ccsds(&work[255 * w], nullptr, 0, 0);
                bench::keep(work);
            },
            kWords);
    }
}

void bench_conv() {
    // 4096 random octets give 32768 information bits.
    const size_t nbits = 8 * 4096;
    std::mt19937 rng(2);
    std::vector<uint8_t> packed(nbits / 8), bits(nbits), out(2 * nbits);
    for (auto& b : packed)
        b = static_cast<uint8_t>(rng());
    // Unpacks most significant bit first: bit 9 is bit 6 of packed[1].
    for (size_t i = 0; i < nbits; ++i)
        bits[i] = (packed[i / 8] >> (7 - i % 8)) & 1;

    // Debian's liquid-dsp is built without libfec, so its V27 encoder is not
    // available; the peer is libfec's own encoding loop (its parity() table,
    // as its Viterbi test programs encode), over packed octets.
    uint32_t reg = 0;
    std::vector<uint8_t> enc(2 * nbits);
    // Like reg for ours, encstate persists across calls, so neither side resets its register
    // between timed runs.
    uint32_t encstate = 0;
    bench::compare(
        "conv_encode k7 r1/2 (bit per byte)", "bit",
        [&] {
            // Ours takes one bit per byte and writes two symbols per bit into a buffer of 2 *
            // nbits.
            conv_encode(&reg, &CCSDS_TM_CONV, bits.data(), nbits, out.data(), out.size());
            bench::keep(out);
        },
        "libfec parity() encoder loop",
        [&] {
            for (size_t i = 0; i < packed.size(); ++i) {
                const int c = packed[i];
                for (int b = 7; b >= 0; --b) {
                    // Shifts in the next bit in the same most-significant-first order that the
                    // bits vector uses.
                    encstate = (encstate << 1) | ((c >> b) & 1);
                    // Input bit 8i + 7 - b gets the symbol pair at 2(8i + 7 - b): the first from
                    // the V27POLYB taps, the second from the V27POLYA taps with its parity
                    // inverted; i = 0, b = 7 gives enc[0] and enc[1].
                    enc[2 * (8 * i + 7 - b)] = static_cast<uint8_t>(parity(encstate & V27POLYB));
                    enc[2 * (8 * i + 7 - b) + 1] = static_cast<uint8_t>(parity(encstate & V27POLYA) ^ 1);
                }
            }
            bench::keep(enc);
        },
        static_cast<double>(nbits));
}

} // namespace

int main() {
    bench_rs();
    bench_conv();
    return 0;
}
