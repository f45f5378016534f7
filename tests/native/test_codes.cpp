// Generic convolutional and Reed-Solomon codes, checked against a direct
// convolution, the reedsolo package (generated vectors) and libfec's general
// Reed-Solomon codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "codes/codes_core.h"
#include "data/rs_reedsolo_vectors.h"

extern "C" {
#include <fec.h>
}

namespace {

const conv_code_t kCcsdsConv = {7, 2, {0x79, 0x5B}, 2};

std::vector<uint8_t> conv_run(const conv_code_t& c, const std::vector<uint8_t>& in, uint32_t* reg) {
    std::vector<uint8_t> out(in.size() * c.n + 3, 0xEE);
    const size_t w = conv_encode(reg, &c, in.data(), in.size(), out.data(), out.size());
    EXPECT_EQ(w, in.size() * c.n);
    EXPECT_EQ(out[w], 0xEE) << "wrote past n_in*n";
    out.resize(w);
    return out;
}

// Output j at time t as a convolution of the input with generator j:
// tap k-1-d of the polynomial weights the input d bits ago.
std::vector<uint8_t> conv_reference(const conv_code_t& c, const std::vector<uint8_t>& in) {
    std::vector<uint8_t> out;
    for (size_t t = 0; t < in.size(); ++t)
        for (uint32_t j = 0; j < c.n; ++j) {
            uint8_t v = (c.invert >> j) & 1;
            for (uint32_t d = 0; d < c.k && d <= t; ++d)
                v ^= ((c.poly[j] >> (c.k - 1 - d)) & 1) & in[t - d];
            out.push_back(v);
        }
    return out;
}

} // namespace

TEST(Conv, Validity) {
    const struct { conv_code_t c; int ok; } cases[] = {
        {kCcsdsConv, 1},
        {{2, 2, {3, 1}, 0}, 1},
        {{9, 6, {511, 1, 2, 3, 4, 5}, 63}, 1},
        {{10, 2, {0x79, 0x5B}, 0}, 0},      // k above 9
        {{1, 1, {1}, 0}, 0},                 // k below 2
        {{7, 7, {1, 1, 1, 1, 1, 1}, 0}, 0}, // n above 6
        {{7, 0, {1}, 0}, 0},                 // n below 1
        {{7, 2, {128, 1}, 0}, 0},            // polynomial 2^k
        {{7, 2, {0x79, 0}, 0}, 0},           // zero polynomial
    };
    for (const auto& c : cases)
        EXPECT_EQ(conv_code_valid(&c.c), c.ok) << "k " << c.c.k << " n " << c.c.n;
    EXPECT_EQ(conv_code_valid(nullptr), 0);
}

TEST(Conv, CcsdsImpulseAndZeroInput) {
    uint32_t reg = 0;
    std::vector<uint8_t> impulse(7, 0);
    impulse[0] = 1;
    const std::vector<uint8_t> want = {1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0};
    EXPECT_EQ(conv_run(kCcsdsConv, impulse, &reg), want);
    EXPECT_EQ(reg, 0u) << "the impulse has left the register";

    conv_enc_init(&reg);
    const auto zeros = conv_run(kCcsdsConv, std::vector<uint8_t>(40, 0), &reg);
    for (size_t i = 0; i < zeros.size(); ++i)
        ASSERT_EQ(zeros[i], i & 1) << i;
    EXPECT_EQ(conv_outputs(&kCcsdsConv, 0, 1), 1u); // output 0 set, inverted output 1 clear
}

TEST(Conv, MatchesConvolutionAndContinuesAcrossCalls) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 40; ++trial) {
        conv_code_t c{};
        c.k = 2 + rng() % 8;
        c.n = 1 + rng() % 6;
        for (uint32_t j = 0; j < c.n; ++j)
            c.poly[j] = 1 + rng() % ((1u << c.k) - 1);
        c.invert = rng() % 64;
        std::vector<uint8_t> in(300 + rng() % 200);
        for (auto& b : in)
            b = static_cast<uint8_t>(rng() & 0xFF); // only the low bit counts
        std::vector<uint8_t> low(in);
        for (auto& b : low)
            b &= 1;
        uint32_t reg = 0;
        const auto whole = conv_run(c, in, &reg);
        EXPECT_EQ(whole, conv_reference(c, low)) << "trial " << trial;

        // Split invariance: the caller's register carries the stream.
        const size_t cut = 1 + rng() % (in.size() - 1);
        uint32_t reg2 = 0;
        auto a = conv_run(c, std::vector<uint8_t>(in.begin(), in.begin() + cut), &reg2);
        auto b = conv_run(c, std::vector<uint8_t>(in.begin() + cut, in.end()), &reg2);
        a.insert(a.end(), b.begin(), b.end());
        EXPECT_EQ(a, whole) << "trial " << trial;
        EXPECT_EQ(reg2, reg);

        // Short calls (fewer bits than the code has windows) take the direct path.
        std::vector<uint8_t> chunks;
        uint32_t reg3 = 0;
        for (size_t at = 0; at < in.size();) {
            const size_t len = std::min<size_t>(1 + rng() % 7, in.size() - at);
            auto part = conv_run(c, std::vector<uint8_t>(in.begin() + at, in.begin() + at + len), &reg3);
            chunks.insert(chunks.end(), part.begin(), part.end());
            at += len;
        }
        EXPECT_EQ(chunks, whole) << "trial " << trial;
        EXPECT_EQ(reg3, reg);
    }
}

TEST(Conv, Refusals) {
    uint8_t in[4] = {1, 0, 1, 1}, out[8];
    uint32_t reg = 0;
    const conv_code_t bad = {10, 2, {1, 1}, 0};
    EXPECT_EQ(conv_encode(&reg, &kCcsdsConv, in, 4, out, 7), 0u); // cap below n_in*n
    EXPECT_EQ(conv_encode(&reg, &kCcsdsConv, in, 0, out, 8), 0u);
    EXPECT_EQ(conv_encode(&reg, &bad, in, 4, out, 8), 0u);
    EXPECT_EQ(conv_encode(&reg, &kCcsdsConv, in, SIZE_MAX / 2 + 2, out, SIZE_MAX), 0u); // n_in*n overflows
    EXPECT_EQ(reg, 0u) << "a refusal leaves the register";
    EXPECT_EQ(conv_encode(&reg, &kCcsdsConv, in, 4, out, 8), 8u);
}

// ---- Reed-Solomon -----------------------------------------------------------

TEST(Rs, ValidityAndPrimitivity) {
    const struct { rs_code_t c; int valid; int builds; } cases[] = {
        {{4, 0x3, 4, 0, 1}, 1, 1},            // x^4 + x + 1
        {{4, 0x9, 4, 0, 1}, 1, 1},            // x^4 + x^3 + 1
        {{4, 0xB, 4, 0, 1}, 1, 0},            // x^4 + x^3 + x + 1 = (x+1)(x^3+x+1): not primitive
        {{4, 0xF, 4, 0, 1}, 1, 0},            // x^4+x^3+x^2+x+1: order 5
        {{8, 0x87, 32, 112, 11}, 1, 1},       // the CCSDS field and roots
        {{8, 0x1D, 32, 0xFFFFFFFFu, 1}, 1, 1}, // any first root
        {{2, 0x3, 2, 0, 1}, 1, 1},
        {{8, 0x87, 31, 0, 1}, 0, 0},          // odd nroots
        {{8, 0x87, 0, 0, 1}, 0, 0},
        {{8, 0x87, 66, 0, 1}, 0, 0},
        {{6, 0x3, 64, 0, 1}, 0, 0},           // nroots not below 63
        {{4, 0x3, 14, 0, 1}, 1, 1},           // one data symbol left
        {{4, 0x3, 4, 0, 15}, 0, 0},           // stride a multiple of 15
        {{4, 0x3, 4, 0, 3}, 0, 0},            // gcd(3, 15) = 3
        {{4, 0x3, 4, 0, 0}, 0, 0},
        {{4, 0x3, 4, 0, 17}, 1, 1},           // 17 mod 15 = 2, coprime
        {{4, 0x2, 4, 0, 1}, 0, 0},            // even field polynomial
        {{4, 0x13, 4, 0, 1}, 0, 0},           // x^J term included: not below 2^J
        {{4, 0x0, 4, 0, 1}, 0, 0},
        {{9, 0x11, 4, 0, 1}, 0, 0},
        {{1, 0x1, 2, 0, 1}, 0, 0},
    };
    for (const auto& c : cases) {
        rs_codec_t rs;
        EXPECT_EQ(rs_code_valid(&c.c), c.valid) << c.c.symbol_bits << "/" << c.c.field_poly << "/" << c.c.nroots;
        EXPECT_EQ(rs_init(&rs, &c.c), c.builds) << c.c.symbol_bits << "/" << c.c.field_poly << "/" << c.c.nroots;
    }
    EXPECT_EQ(rs_code_valid(nullptr), 0);
}

TEST(Rs, TablesAndGenerator) {
    const rs_code_t code = {8, 0x87, 32, 112, 11};
    rs_codec_t rs;
    ASSERT_EQ(rs_init(&rs, &code), 1);
    EXPECT_EQ(rs.nn, 255u);
    EXPECT_EQ(rs.kk, 223u);
    EXPECT_EQ(rs.tt, 16u);
    EXPECT_EQ(rs.index_of[0], 255);
    std::set<int> seen;
    for (int i = 0; i < 255; ++i) {
        EXPECT_EQ(rs.index_of[rs.alpha_to[i]], i);
        if (i < 254) {
            EXPECT_EQ(rs.alpha_to[255 + i], rs.alpha_to[i]);
        }
        seen.insert(rs.alpha_to[i]);
    }
    EXPECT_EQ(seen.size(), 255u);
    const uint8_t* g = rs_generator(&rs);
    EXPECT_EQ(g, rs.genpoly);
    EXPECT_EQ(g[32], 1);
    for (int i = 0; i <= 32; ++i) // first root 112 with stride 11 makes g palindromic
        EXPECT_EQ(g[i], g[32 - i]) << i;
    // g vanishes at each root alpha^(11*(112+i)).
    for (uint32_t i = 0; i < 32; ++i) {
        const uint32_t e = 11u * (112u + i) % 255u;
        uint8_t acc = 0;
        for (int d = 32; d >= 0; --d) { // Horner, highest power first
            acc = acc == 0 ? 0 : rs.alpha_to[(rs.index_of[acc] + e) % 255];
            acc ^= g[d];
        }
        EXPECT_EQ(acc, 0) << "root " << i;
    }
}

// Encoding, syndromes and decoding of codewords made by the reedsolo package.
TEST(Rs, AgreesWithReedsolo) {
    std::mt19937 rng(11);
    for (const auto& v : kRsReferenceVectors) {
        const rs_code_t code = {v.symbol_bits, static_cast<uint16_t>(v.field_poly), v.nroots, v.first_root, 1};
        rs_codec_t rs;
        ASSERT_EQ(rs_init(&rs, &code), 1);
        const uint32_t n = rs.nn, k = rs.kk;
        std::vector<uint8_t> parity(v.nroots);
        rs_encode(&rs, v.codeword, parity.data());
        EXPECT_EQ(0, std::memcmp(parity.data(), v.codeword + k, v.nroots))
            << "J " << v.symbol_bits << " fcr " << v.first_root << " nroots " << v.nroots;
        EXPECT_EQ(rs_codeword_ok(&rs, v.codeword), 1);

        for (uint32_t nerr = 1; nerr <= rs.tt; ++nerr) {
            std::vector<uint8_t> cw(v.codeword, v.codeword + n);
            std::set<uint32_t> where;
            while (where.size() < nerr)
                where.insert(rng() % n);
            for (uint32_t p : where)
                cw[p] ^= static_cast<uint8_t>(1 + rng() % n);
            EXPECT_EQ(rs_codeword_ok(&rs, cw.data()), 0);
            ASSERT_EQ(rs_decode(&rs, cw.data()), static_cast<int>(nerr)) << "J " << v.symbol_bits;
            EXPECT_EQ(0, std::memcmp(cw.data(), v.codeword, n));
        }
        std::vector<uint8_t> clean(v.codeword, v.codeword + n);
        EXPECT_EQ(rs_decode(&rs, clean.data()), 0);
        EXPECT_EQ(0, std::memcmp(clean.data(), v.codeword, n));
    }
}

// libfec's general codec takes the root stride as `prim` and a first root
// below 2^J; ours must agree with it for strides other than 1, and with a
// first root given modulo n plus a large multiple of n (32-bit overflow).
TEST(Rs, AgreesWithLibfecAcrossStridesAndRoots) {
    const struct { int J; unsigned poly; unsigned fcr; unsigned stride; unsigned nroots; } codes[] = {
        {8, 0x187, 112, 11, 32}, {8, 0x11D, 1, 1, 16}, {8, 0x11D, 0, 7, 20},  {8, 0x12B, 200, 13, 64},
        {7, 0x89, 3, 5, 10},     {6, 0x43, 60, 2, 8},  {5, 0x25, 17, 3, 6},   {4, 0x13, 9, 7, 4},
        {3, 0xB, 2, 3, 2},       {2, 0x7, 1, 1, 2},
    };
    std::mt19937 rng(5);
    for (const auto& c : codes) {
        const uint32_t n = (1u << c.J) - 1;
        void* fec = init_rs_char(c.J, c.poly, c.fcr, c.stride, c.nroots, 0);
        ASSERT_NE(fec, nullptr);
        // first_root + 16843008*n: same roots, and stride*first_root overflows 32 bits.
        const uint32_t big_fcr = c.fcr + 16843008u * n;
        const rs_code_t code = {c.J, static_cast<uint16_t>(c.poly & n), c.nroots, big_fcr, c.stride + 3 * n};
        rs_codec_t rs;
        ASSERT_EQ(rs_init(&rs, &code), 1) << "J " << c.J;
        for (int trial = 0; trial < 30; ++trial) {
            std::vector<uint8_t> cw(n), theirs(n);
            for (uint32_t i = 0; i < rs.kk; ++i)
                cw[i] = static_cast<uint8_t>(rng() % (n + 1));
            theirs = cw;
            rs_encode(&rs, cw.data(), cw.data() + rs.kk);
            encode_rs_char(fec, theirs.data(), theirs.data() + rs.kk);
            ASSERT_EQ(cw, theirs) << "J " << c.J << " trial " << trial;
            ASSERT_EQ(rs_codeword_ok(&rs, cw.data()), 1);

            // Up to t+2 errors: both decoders must reach the same verdict and word.
            const uint32_t nerr = 1 + rng() % (rs.tt + 2);
            std::set<uint32_t> where;
            while (where.size() < nerr)
                where.insert(rng() % n);
            for (uint32_t p : where)
                cw[p] ^= static_cast<uint8_t>(1 + rng() % n);
            theirs = cw;
            const std::vector<uint8_t> received = cw;
            const int ours = rs_decode(&rs, cw.data());
            const int fec_r = decode_rs_char(fec, theirs.data(), nullptr, 0);
            // libfec reports failure with assorted negative values.
            EXPECT_EQ(ours < 0 ? -1 : ours, fec_r < 0 ? -1 : fec_r) << "J " << c.J << " errors " << nerr;
            if (ours < 0) {
                EXPECT_EQ(cw, received) << "an uncorrectable word is left as received";
            } else {
                EXPECT_EQ(cw, theirs);
            }
        }
        free_rs_char(fec);
    }
}

TEST(Rs, BeyondCapacityIsReportedOrConsistent) {
    const rs_code_t code = {8, 0x87, 32, 112, 11};
    rs_codec_t rs;
    ASSERT_EQ(rs_init(&rs, &code), 1);
    std::mt19937 rng(3);
    int failures = 0;
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<uint8_t> cw(255);
        for (uint32_t i = 0; i < 223; ++i)
            cw[i] = static_cast<uint8_t>(rng());
        rs_encode(&rs, cw.data(), cw.data() + 223);
        std::set<uint32_t> where;
        while (where.size() < 17)
            where.insert(rng() % 255);
        for (uint32_t p : where)
            cw[p] ^= static_cast<uint8_t>(1 + rng() % 255);
        const auto received = cw;
        const int r = rs_decode(&rs, cw.data());
        if (r < 0) {
            ++failures;
            EXPECT_EQ(cw, received);
        } else {
            EXPECT_EQ(rs_codeword_ok(&rs, cw.data()), 1) << "a miscorrection must at least be a codeword";
        }
    }
    EXPECT_EQ(failures, 50) << "17 errors in RS(255,223) miscorrect with probability ~1e-14";
}

// Symbols at or above 2^J lie outside the field: the encoder and syndromes
// ignore the excess bits, the checks and the decoder refuse the word.
TEST(Rs, OutOfFieldSymbols) {
    const rs_code_t code = {4, 0x3, 4, 1, 1};
    rs_codec_t rs;
    ASSERT_EQ(rs_init(&rs, &code), 1);
    uint8_t data[11], high[11], p1[4], p2[4];
    for (int i = 0; i < 11; ++i) {
        data[i] = static_cast<uint8_t>((i * 7 + 3) & 15);
        high[i] = static_cast<uint8_t>(data[i] | 0xF0);
    }
    rs_encode(&rs, data, p1);
    rs_encode(&rs, high, p2);
    EXPECT_EQ(0, std::memcmp(p1, p2, 4));

    uint8_t cw[15];
    std::memcpy(cw, data, 11);
    std::memcpy(cw + 11, p1, 4);
    ASSERT_EQ(rs_codeword_ok(&rs, cw), 1);
    cw[3] |= 0x10;
    uint8_t S[4];
    rs_syndromes(&rs, cw, S);
    EXPECT_EQ(S[0] | S[1] | S[2] | S[3], 0) << "syndromes read symbols modulo 2^J";
    EXPECT_EQ(rs_codeword_ok(&rs, cw), 0);
    uint8_t before[15];
    std::memcpy(before, cw, 15);
    cw[5] ^= 1; // a real error as well
    std::memcpy(before, cw, 15);
    EXPECT_EQ(rs_decode(&rs, cw), -1);
    EXPECT_EQ(0, std::memcmp(before, cw, 15));
}
