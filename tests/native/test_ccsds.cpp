// CCSDS telemetry coding: randomisers, sync marker search, RS(255,223) in the
// dual basis against libfec's CCSDS codec, interleaving, and whole CADUs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "ccsds/ccsds_core.h"

extern "C" {
#include <fec.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes random_bytes(std::mt19937& rng, size_t n) {
    Bytes v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// Packs a 0/1-per-octet bit array into octets, most significant bit first. Only bit 0 of each
// entry is read, and entries past the last whole octet are dropped. For example, {1,0,0,0,0,0,0,1}
// packs to 0x81.
Bytes pack(const Bytes& bits) {
    Bytes o(bits.size() / 8, 0);
    for (size_t i = 0; i < o.size() * 8; ++i)
        o[i / 8] = static_cast<uint8_t>((o[i / 8] << 1) | (bits[i] & 1));
    return o;
}

// Inverse of pack: each octet becomes eight entries of 0 or 1, most significant first, so 0xA0
// gives 1,0,1,0,0,0,0,0. For any 0/1 array of whole octets, unpack(pack(x)) == x.
Bytes unpack(const Bytes& octets) {
    Bytes o;
    for (uint8_t v : octets)
        for (int b = 7; b >= 0; --b)
            o.push_back((v >> b) & 1);
    return o;
}

// XORs a random non-zero pattern into `count` distinct symbols of codeword i
// of a depth-I codeblock.
void damage(std::mt19937& rng, uint8_t* block, uint32_t I, uint32_t i, uint32_t count) {
    // A set keeps the positions distinct, so exactly `count` symbols change. `count` must not
    // exceed 255, because a codeword has only 255 positions to draw from.
    std::set<uint32_t> where;
    while (where.size() < count)
        where.insert(rng() % 255);
    for (uint32_t j : where)
        block[j * I + i] ^= static_cast<uint8_t>(1 + rng() % 255);
}

// BlockRefusals shows that depths 0, 6, 7 and 9 are refused, so these are the depths exercised on
// the accepting side.
const uint32_t kDepths[] = {1, 2, 3, 4, 5, 8};

} // namespace

// ---- randomisers ------------------------------------------------------------------

TEST(Randomiser, LegacyFirstOctetsPeriodAndRecurrence) {
    // Three periods of the 8-bit sequence leave room for the period check, for the shifted windows
    // up to 85, and for the recurrence.
    Bytes s(3 * 255);
    ccsds_tm_rand_seq_with(&CCSDS_TM_RAND_LEGACY, s.data(), s.size());
    // The randomiser writes one bit per octet, so the first 96 bits are packed into 12 octets
    // before comparing with the reference octets.
    const Bytes head = pack(Bytes(s.begin(), s.begin() + 96));
    const Bytes want = {0xFF, 0x48, 0x0E, 0xC0, 0x9A, 0x0D, 0x70, 0xBC, 0x8E, 0x2C, 0x93, 0xAD};
    EXPECT_EQ(head, want);
    // Each bit repeats 255 bits later. Together with the divisor check below, this pins the period
    // at exactly 255.
    for (size_t t = 0; t + 255 < s.size(); ++t)
        ASSERT_EQ(s[t], s[t + 255]) << t;
    for (uint32_t d : {3u, 5u, 15u, 17u, 51u, 85u}) // proper divisors of 255
        EXPECT_NE(Bytes(s.begin(), s.begin() + 255), Bytes(s.begin() + d, s.begin() + d + 255)) << d;
    // h(x) = x^8 + x^7 + x^5 + x^3 + 1 as a recurrence on the output.
    for (size_t t = 0; t + 8 < s.size(); ++t)
        ASSERT_EQ(s[t + 8], s[t] ^ s[t + 3] ^ s[t + 5] ^ s[t + 7]) << t;
}

TEST(Randomiser, SeventeenBitFirstBitsPeriodAndRecurrence) {
    const size_t P = 131071; // prime: the only shorter period would be 1
    // The 200 extra bits let the first 200 bits be compared again one full period later.
    Bytes s(P + 200);
    ccsds_tm_rand_seq(s.data(), s.size());
    // Expected first 24 bits, written as '0'/'1' characters and compared after subtracting '0'.
    const char* first = "000111000111000110111001";
    for (int i = 0; i < 24; ++i)
        EXPECT_EQ(s[i], first[i] - '0') << i;
    for (size_t t = 0; t < 200; ++t)
        ASSERT_EQ(s[t], s[t + P]) << t;
    size_t ones = 0;
    for (size_t t = 0; t < P; ++t)
        ones += s[t];
    EXPECT_EQ(ones, 65536u) << "a maximal-length sequence holds 2^16 ones";
    // h(x) = x^17 + x^14 + 1.
    for (size_t t = 0; t + 17 < s.size(); ++t)
        ASSERT_EQ(s[t + 17], s[t] ^ s[t + 14]) << t;
    Bytes again(24);
    // A null parameter set selects the same sequence as ccsds_tm_rand_seq, since `again` must
    // equal the start of `s`.
    ccsds_tm_rand_seq_with(nullptr, again.data(), again.size()); // every call restarts
    EXPECT_EQ(again, Bytes(s.begin(), s.begin() + 24));
}

TEST(Randomiser, StepAndInPlaceXor) {
    ccsds_tm_rand_state_t st;
    // Init returns the starting register contents: the default set's own value here, and 0xFF for
    // the legacy set.
    EXPECT_EQ(ccsds_tm_rand_init(&st, nullptr), 0x38E3u);
    EXPECT_EQ(ccsds_tm_rand_init(&st, &CCSDS_TM_RAND_LEGACY), 0xFFu);
    // An initial value wider than the 8-bit register is cut to the register width, here 0xFFFF
    // down to 0xFF.
    const ccsds_tm_rand_t wide = {0x95, 0xFFFF, 8, 255}; // init masked to the register
    EXPECT_EQ(ccsds_tm_rand_init(&st, &wide), 0xFFu);
    // From that all-ones register, the first output bit is 1.
    EXPECT_EQ(ccsds_tm_rand_step(&st), 1u);

    std::mt19937 rng(1);
    // The input holds whole random octets rather than 0/1 values, so the results show that only
    // bit 0 takes part and that outputs are reduced to 0 or 1.
    Bytes bits = random_bytes(rng, 5000), orig = bits;
    for (const ccsds_tm_rand_t* p : {&CCSDS_TM_RAND, &CCSDS_TM_RAND_LEGACY}) {
        // The expected sequence is produced independently; randomising must equal input XOR
        // sequence, bit by bit.
        Bytes seq(bits.size());
        ccsds_tm_rand_seq_with(p, seq.data(), seq.size());
        bits = orig;
        ccsds_tm_randomise_with(p, bits.data(), bits.size());
        for (size_t i = 0; i < bits.size(); ++i)
            ASSERT_EQ(bits[i], (orig[i] ^ seq[i]) & 1) << "results reduced to 0/1 at " << i;
        // Each call restarts the sequence from its initial value, so applying it a second time
        // XORs the same bits out again.
        ccsds_tm_randomise_with(p, bits.data(), bits.size());
        for (size_t i = 0; i < bits.size(); ++i)
            ASSERT_EQ(bits[i], orig[i] & 1) << "randomising twice restores at " << i;
    }
}

// ---- attached sync marker ------------------------------------------------------

TEST(Asm, BitsAndTolerantSearch) {
    uint8_t a[32];
    // The marker is written as 32 entries of one bit each.
    ccsds_tm_asm_bits(a);
    EXPECT_EQ(pack(Bytes(a, a + 32)), (Bytes{0x1A, 0xCF, 0xFC, 0x1D}));

    std::mt19937 rng(2);
    // Each case lists the marker position, whether it is inverted, how many bits to flip, the
    // tolerance and the expected result. {40,false,3,2,0} fails because 3 errors exceed a
    // tolerance of 2. {200,...} writes no marker, since 200+32 exceeds the buffer. {168,...} ends
    // exactly at bit 200, the last position a marker can start.
    const struct { size_t pos; bool invert; uint32_t flips; uint32_t max_err; int found; } cases[] = {
        {0, false, 0, 0, 1},  {77, false, 0, 0, 1}, {77, true, 0, 0, 1},  {40, false, 3, 3, 1},
        {40, false, 3, 2, 0}, {40, true, 3, 3, 1},  {200, true, 5, 4, 0}, {168, false, 0, 0, 1},
    };
    for (const auto& c : cases) {
        Bytes bits(200, 0);
        for (auto& b : bits) // alternating filler never resembles the marker within 4 errors
            b = static_cast<uint8_t>((&b - bits.data()) & 1);
        Bytes m(a, a + 32);
        std::set<uint32_t> flip;
        // The flip positions are distinct, so the written marker differs from the true one in
        // exactly c.flips bits.
        while (flip.size() < c.flips)
            flip.insert(rng() % 32);
        for (uint32_t f : flip)
            m[f] ^= 1;
        // Inversion comes after the flips, so an inverted hit still counts c.flips errors against
        // the inverted marker.
        if (c.invert)
            for (auto& b : m)
                b ^= 1;
        if (c.pos + 32 <= bits.size())
            for (int i = 0; i < 32; ++i)
                bits[c.pos + i] = static_cast<uint8_t>(m[i] | 0x10); // high bits are ignored
        // The hit is preset to 99s so that a field the search fails to set would show up in the
        // checks.
        ccsds_tm_asm_hit_t hit{99, 99, 99};
        ASSERT_EQ(ccsds_tm_asm_find(bits.data(), bits.size(), c.max_err, &hit), c.found) << c.pos;
        if (c.found) {
            EXPECT_EQ(hit.pos, c.pos);
            EXPECT_EQ(hit.inverted, c.invert ? 1u : 0u);
            EXPECT_EQ(hit.errors, c.flips);
        }
    }
    // A 31-bit buffer cannot hold the marker, whatever the tolerance.
    EXPECT_EQ(ccsds_tm_asm_find(a, 31, 32, nullptr), 0) << "fewer than 32 bits";
    // An exact marker is found with zero tolerance, and the hit pointer may be null.
    EXPECT_EQ(ccsds_tm_asm_find(a, 32, 0, nullptr), 1);
}

// ---- Reed-Solomon ----------------------------------------------------------------

TEST(CcsdsRs, DualBasisMatchesLibfecTables) {
    // This covers all 256 values against libfec's conversion tables Taltab and Tal1tab, and checks
    // that the two conversions undo each other.
    for (int x = 0; x < 256; ++x) {
        const uint8_t v = static_cast<uint8_t>(x);
        ASSERT_EQ(ccsds_tm_rs_conv_to_dual(v), Taltab[x]) << x;
        ASSERT_EQ(ccsds_tm_rs_dual_to_conv(v), Tal1tab[x]) << x;
        ASSERT_EQ(ccsds_tm_rs_dual_to_conv(ccsds_tm_rs_conv_to_dual(v)), v);
    }
}

TEST(CcsdsRs, GeneratorIsTheCodesGenerator) {
    rs_codec_t rs;
    // rs_init returns 1 for the CCSDS_TM_RS parameters. Its generator has 33 coefficients, one
    // more than the 32 parity symbols.
    ASSERT_EQ(rs_init(&rs, &CCSDS_TM_RS), 1);
    EXPECT_EQ(0, std::memcmp(ccsds_tm_rs_generator(), rs.genpoly, 33));
    // The degree-32 coefficient is 1, so the generator is monic.
    EXPECT_EQ(ccsds_tm_rs_generator()[32], 1);
    EXPECT_EQ(ccsds_tm_rs_generator()[0], 1) << "palindromic generator";
}

TEST(CcsdsRs, ParityMatchesLibfecAndDecodeAgrees) {
    std::mt19937 rng(4);
    for (int trial = 0; trial < 200; ++trial) {
        // `theirs` is a copy of the same random data, encoded by libfec for comparison.
        Bytes cw = random_bytes(rng, 255), theirs = cw;
        // Parity goes into the 32 octets after the 223 data octets; libfec is called with zero
        // padding for the full-length code.
        ccsds_tm_rs_encode(cw.data(), cw.data() + 223);
        encode_rs_ccsds(theirs.data(), theirs.data() + 223, 0);
        ASSERT_EQ(cw, theirs) << trial;
        ASSERT_EQ(ccsds_tm_rs_codeword_ok(cw.data()), 1);

        const Bytes sent = cw;
        // The error count cycles through 0..18. That spans the 16 errors that 32 parity symbols
        // can correct, plus 17 and 18 beyond them.
        const uint32_t nerr = trial % 19; // 0 .. 18 errors
        damage(rng, cw.data(), 1, 0, nerr);
        theirs = cw;
        const Bytes received = cw;
        const int ours = ccsds_tm_rs_decode(cw.data());
        // libfec decodes with no erasure list.
        const int fec_r = decode_rs_ccsds(theirs.data(), nullptr, 0, 0);
        if (nerr <= 16) {
            EXPECT_EQ(ours, static_cast<int>(nerr));
            EXPECT_EQ(cw, sent);
        } else {
            EXPECT_LT(ours, 0);
            EXPECT_EQ(cw, received) << "left as received";
        }
        // Both decoders must agree on success or failure, and on the number of corrections
        // whenever they succeed.
        EXPECT_EQ(ours < 0, fec_r < 0);
        if (ours >= 0) {
            EXPECT_EQ(ours, fec_r);
        }
    }
}

TEST(CcsdsRs, BlockDepthsCorrectSixteenAndReportSeventeen) {
    std::mt19937 rng(6);
    for (uint32_t I : kDepths) {
        const Bytes data = random_bytes(rng, 223 * I);
        // One extra octet, preset to 0xA5, catches any write past 255*I.
        Bytes block(255 * I + 1, 0xA5);
        ASSERT_EQ(ccsds_tm_rs_encode_block(data.data(), I, block.data()), 255u * I);
        EXPECT_EQ(block[255 * I], 0xA5) << "writes exactly 255*I octets";
        block.pop_back();
        EXPECT_EQ(Bytes(block.begin(), block.begin() + 223 * I), data);
        for (uint32_t i = 0; i < I; ++i) { // codeword i is symbols i, i+I, ...
            Bytes cw(255), ref(255);
            for (uint32_t j = 0; j < 255; ++j)
                cw[j] = block[j * I + i];
            std::memcpy(ref.data(), cw.data(), 223);
            encode_rs_ccsds(ref.data(), ref.data() + 223, 0);
            ASSERT_EQ(cw, ref) << "depth " << I << " codeword " << i;
        }
        Bytes inplace(data);
        inplace.resize(255 * I);
        ASSERT_EQ(ccsds_tm_rs_encode_block(inplace.data(), I, inplace.data()), 255u * I);
        EXPECT_EQ(inplace, block) << "output may be the input";

        // 16 errors in every codeword.
        Bytes rx = block;
        // Sixteen errors per codeword is the full correcting capacity.
        for (uint32_t i = 0; i < I; ++i)
            damage(rng, rx.data(), I, i, 16);
        ccsds_tm_rs_stats_t st;
        // The decoder returns the number of data octets, 223*I, and corrects the whole block in
        // place.
        ASSERT_EQ(ccsds_tm_rs_decode_block(rx.data(), I, &st), 223u * I);
        EXPECT_EQ(rx, block) << "depth " << I;
        EXPECT_EQ(st.depth, I);
        // `corrected` counts codewords that needed changes; `symbols` totals the changed symbols
        // over the block.
        EXPECT_EQ(st.corrected, I);
        EXPECT_EQ(st.failed, 0u);
        EXPECT_EQ(st.symbols, 16u * I);

        // 17 in the last codeword, 5 in the first (when distinct).
        rx = block;
        // At I=1 the first and last codewords are the same one, so only the 17 errors are added.
        damage(rng, rx.data(), I, I - 1, 17);
        if (I > 1)
            damage(rng, rx.data(), I, 0, 5);
        const Bytes received = rx;
        ASSERT_EQ(ccsds_tm_rs_decode_block(rx.data(), I, &st), 223u * I);
        EXPECT_EQ(st.failed, 1u);
        // At depth 1 the only codeword fails, so nothing is counted as corrected.
        EXPECT_EQ(st.corrected, I > 1 ? 1u : 0u);
        EXPECT_EQ(st.symbols, I > 1 ? 5u : 0u);
        for (uint32_t j = 0; j < 255; ++j) {
            ASSERT_EQ(rx[j * I + I - 1], received[j * I + I - 1]) << "failed codeword left as received";
            if (I > 1) {
                ASSERT_EQ(rx[j * I], block[j * I]) << "the 5-error codeword is corrected";
            }
        }
    }
}

TEST(CcsdsRs, BlockRefusals) {
    // The buffer is sized for depth 8, the largest depth used.
    Bytes buf(255 * 8, 0);
    // The stats are preset to 9s; the refusals below set no expectation on them.
    ccsds_tm_rs_stats_t st{9, 9, 9, 9};
    // Each depth outside the accepted set makes both the encoder and the decoder return 0.
    for (uint32_t d : {0u, 6u, 7u, 9u}) {
        EXPECT_EQ(ccsds_tm_rs_encode_block(buf.data(), d, buf.data()), 0u) << d;
        EXPECT_EQ(ccsds_tm_rs_decode_block(buf.data(), d, &st), 0u) << d;
    }
    EXPECT_EQ(ccsds_tm_rs_decode_block(buf.data(), 1, nullptr), 223u) << "stats are optional";
    Bytes cw(255, 0);
    EXPECT_EQ(ccsds_tm_rs_decode(cw.data()), 0) << "all-zero is a codeword";
}

// Tables built on first use must come out whole when many threads arrive at
// once. Each test runs in its own process, so this is the codec's first use.
TEST(CcsdsRs, ConcurrentFirstUse) {
    std::mt19937 rng(8);
    // The reference comes from libfec, so only the threads below reach the codec's first use.
    const Bytes data = random_bytes(rng, 223);
    Bytes ref(data);
    ref.resize(255);
    encode_rs_ccsds(ref.data(), ref.data() + 223, 0);
    std::vector<Bytes> got(8, Bytes(255));
    std::vector<std::thread> threads;
    for (auto& g : got)
        threads.emplace_back([&data, &g] { ccsds_tm_rs_encode_block(data.data(), 1, g.data()); });
    for (auto& t : threads)
        t.join();
    for (const auto& g : got)
        EXPECT_EQ(g, ref);
}

// libfec's own convention for this code: a register shifting left with the
// newest bit at bit 0 (bit-reversed polynomials), V27POLYB then V27POLYA
// inverted.
TEST(CcsdsConv, MatchesLibfecConvention) {
    std::mt19937 rng(9);
    Bytes in(3000);
    for (auto& b : in)
        b = rng() & 1;
    Bytes ours(2 * in.size());
    // The register starts at zero. The call returns the number of output symbols, which is two per
    // input bit.
    uint32_t reg = 0;
    ASSERT_EQ(conv_encode(&reg, &CCSDS_TM_CONV, in.data(), in.size(), ours.data(), ours.size()), ours.size());
    int encstate = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        // encstate is never masked; ANDing it with each polynomial keeps only the recent bits that
        // polynomial covers.
        encstate = (encstate << 1) | in[i];
        ASSERT_EQ(ours[2 * i], parity(encstate & V27POLYB)) << i;
        // The second symbol uses the other polynomial, with its parity inverted.
        ASSERT_EQ(ours[2 * i + 1], parity(encstate & V27POLYA) ^ 1) << i;
    }
}

// ---- CADU ---------------------------------------------------------------------

TEST(Cadu, Layout) {
    // The first case has I=1 with every stage on. 223 octets become 255, which is 2040 coded bits.
    // The 32-bit marker brings this to 2072 CADU bits, and rate-1/2 coding doubles it to 4144
    // channel bits. Reed-Solomon and the randomiser cover bits 32..2071, and the convolutional
    // code covers all 2072.
    const struct { ccsds_tm_frame_t p; size_t L; uint64_t coded, cadu, channel, asm_bits, rs_off, rs_bits, rand_off, rand_bits, conv_bits; } cases[] = {
        {{1, 1, 1, 1}, 223, 2040, 2072, 4144, 32, 32, 2040, 32, 2040, 2072},
        {{1, 0, 0, 0}, 223, 2040, 2040, 2040, 0, 0, 2040, 0, 0, 0},
        {{8, 1, 0, 1}, 1784, 16320, 16320, 32640, 0, 0, 16320, 0, 16320, 16320},
        {{0, 1, 1, 0}, 10, 80, 112, 112, 32, 0, 0, 32, 80, 0},
        {{0, 0, 0, 1}, 1, 8, 8, 16, 0, 0, 0, 0, 0, 8},
    };
    for (const auto& c : cases) {
        ccsds_tm_frame_layout_t l;
        // The returned value is the channel bit count.
        ASSERT_EQ(ccsds_tm_frame_layout(&c.p, c.L, &l), c.channel) << c.L;
        EXPECT_EQ(l.coded_bits, c.coded);
        EXPECT_EQ(l.cadu_bits, c.cadu);
        EXPECT_EQ(l.channel_bits, c.channel);
        EXPECT_EQ(l.asm_off, 0u);
        EXPECT_EQ(l.asm_bits, c.asm_bits);
        EXPECT_EQ(l.rs_off, c.rs_off);
        EXPECT_EQ(l.rs_bits, c.rs_bits);
        EXPECT_EQ(l.rand_off, c.rand_off);
        EXPECT_EQ(l.rand_bits, c.rand_bits);
        EXPECT_EQ(l.conv_off, 0u);
        EXPECT_EQ(l.conv_bits, c.conv_bits);
    }
    const ccsds_tm_frame_t rs1 = {1, 1, 1, 1}, d6 = {6, 0, 1, 0}, plain = {0, 0, 1, 1};
    EXPECT_EQ(ccsds_tm_frame_layout(&rs1, 100, nullptr), 0u) << "RS needs 223*I octets";
    EXPECT_EQ(ccsds_tm_frame_layout(&rs1, 0, nullptr), 0u);
    // Depth 6 is refused here too, matching the block coder.
    EXPECT_EQ(ccsds_tm_frame_layout(&d6, 223 * 6, nullptr), 0u);
    EXPECT_EQ(ccsds_tm_frame_layout(&plain, SIZE_MAX / 4, nullptr), 0u) << "sizes that overflow are refused";
    EXPECT_EQ(ccsds_tm_frame_layout(nullptr, 223, nullptr), 0u);
}

// Every combination of stages: the channel bits are the stages applied by
// hand (codeblock, randomiser, marker, convolutional code), and decoding the
// unconvolved CADU returns the transfer frame with zero corrections.
TEST(Cadu, EncodeMatchesStagesAndDecodeRoundTrips) {
    std::mt19937 rng(10);
    // I=0 means no Reed-Solomon stage.
    for (uint32_t I : {0u, 1u, 2u, 8u})
        for (uint32_t rnd = 0; rnd < 2; ++rnd)
            for (uint32_t am = 0; am < 2; ++am)
                for (uint32_t cv = 0; cv < 2; ++cv) {
                    const ccsds_tm_frame_t p = {I, rnd, am, cv};
                    // Without Reed-Solomon any octet length is accepted, so a length unrelated to
                    // 223 is used.
                    const size_t L = I ? 223 * I : 37;
                    const Bytes tf = random_bytes(rng, L);
                    ccsds_tm_frame_layout_t l;
                    const uint64_t C = ccsds_tm_frame_layout(&p, L, &l);
                    // The output is one bit per octet, with one 0x77 sentinel after it to catch
                    // overruns.
                    Bytes out(C + 1, 0x77);
                    ASSERT_EQ(ccsds_tm_frame_encode(&p, nullptr, tf.data(), L, out.data(), C), C);
                    EXPECT_EQ(out[C], 0x77);
                    out.pop_back();

                    // The reference is built by hand in this order: codeblock, bits, randomiser
                    // over the coded part only, marker in front, then the convolutional code over
                    // the whole CADU.
                    Bytes coded;
                    if (I) {
                        Bytes block(255 * I);
                        ccsds_tm_rs_encode_block(tf.data(), I, block.data());
                        coded = unpack(block);
                    } else {
                        coded = unpack(tf);
                    }
                    if (rnd)
                        ccsds_tm_randomise(coded.data(), coded.size());
                    Bytes cadu;
                    if (am)
                        cadu = unpack({0x1A, 0xCF, 0xFC, 0x1D});
                    cadu.insert(cadu.end(), coded.begin(), coded.end());
                    Bytes channel = cadu;
                    if (cv) {
                        channel.assign(2 * cadu.size(), 0);
                        uint32_t reg = 0;
                        conv_encode(&reg, &CCSDS_TM_CONV, cadu.data(), cadu.size(), channel.data(), channel.size());
                    }
                    ASSERT_EQ(out, channel) << "I " << I << " rand " << rnd << " asm " << am << " conv " << cv;

                    // Three spare octets show that decoding writes exactly L octets.
                    Bytes back(L + 3, 0);
                    ccsds_tm_decode_stats_t st;
                    // Decoding takes the CADU bits before convolutional coding, so no Viterbi step
                    // is involved.
                    ASSERT_EQ(ccsds_tm_frame_decode(&p, cadu.data(), cadu.size(), back.data(), L, &st), L);
                    EXPECT_EQ(Bytes(back.begin(), back.begin() + L), tf);
                    EXPECT_EQ(st.bytes, L);
                    // Codewords equal I, which is zero when there is no Reed-Solomon stage.
                    EXPECT_EQ(st.codewords, I);
                    EXPECT_EQ(st.codewords_ok, I);
                    EXPECT_EQ(st.codewords_corrected, 0u);
                    EXPECT_EQ(st.symbols_corrected, 0u);
                }
}

TEST(Cadu, CallersRegisterContinuesAcrossFrames) {
    std::mt19937 rng(12);
    const ccsds_tm_frame_t p = {1, 1, 1, 1};
    const Bytes a = random_bytes(rng, 223), b = random_bytes(rng, 223);
    // Each frame with every stage on is 4144 channel bits.
    Bytes fa(4144), fb(4144), ga(4144), gb(4144);
    uint32_t reg = 0;
    ASSERT_EQ(ccsds_tm_frame_encode(&p, &reg, a.data(), 223, fa.data(), fa.size()), 4144u);
    ASSERT_EQ(ccsds_tm_frame_encode(&p, &reg, b.data(), 223, fb.data(), fb.size()), 4144u);
    // With a null register, every call starts from the zero register.
    ASSERT_EQ(ccsds_tm_frame_encode(&p, nullptr, a.data(), 223, ga.data(), ga.size()), 4144u);
    ASSERT_EQ(ccsds_tm_frame_encode(&p, nullptr, b.data(), 223, gb.data(), gb.size()), 4144u);
    EXPECT_EQ(fa, ga) << "the first frame starts from the zero register either way";
    EXPECT_NE(fb, gb) << "the register continues into the second frame";

    // Two frames with one register = one encoder over both CADUs.
    const ccsds_tm_frame_t nc = {1, 1, 1, 0};
    // 2072 is the CADU bit count without convolutional coding.
    Bytes ca(2072), cb(2072);
    ccsds_tm_frame_encode(&nc, nullptr, a.data(), 223, ca.data(), ca.size());
    ccsds_tm_frame_encode(&nc, nullptr, b.data(), 223, cb.data(), cb.size());
    ca.insert(ca.end(), cb.begin(), cb.end());
    Bytes both(2 * ca.size());
    uint32_t r2 = 0;
    // A single encoder run over both CADUs must give the carried frames bit for bit, and it must
    // end in the same register state.
    conv_encode(&r2, &CCSDS_TM_CONV, ca.data(), ca.size(), both.data(), both.size());
    fa.insert(fa.end(), fb.begin(), fb.end());
    EXPECT_EQ(fa, both);
    EXPECT_EQ(reg, r2);
}

TEST(Cadu, DecodeCorrectsAndReportsFailures) {
    std::mt19937 rng(14);
    // Depth 2 with randomiser and marker gives 32 + 2*255*8 = 4112 CADU bits.
    const ccsds_tm_frame_t p = {2, 1, 1, 0};
    const Bytes tf = random_bytes(rng, 446);
    Bytes cadu(32 + 4080);
    ASSERT_EQ(ccsds_tm_frame_encode(&p, nullptr, tf.data(), tf.size(), cadu.data(), cadu.size()), cadu.size());

    // Damage octets of the (randomised) codeblock: XOR patterns commute with
    // the randomiser, so symbol errors stay symbol errors.
    auto damage_cadu = [&](Bytes bits, uint32_t cw, uint32_t count, std::vector<uint32_t>* where_out) {
        std::set<uint32_t> where;
        while (where.size() < count)
            where.insert(rng() % 255);
        for (uint32_t j : where) {
            // With depth 2, symbol j of codeword cw is octet 2*j+cw. For example, j=3 and cw=1
            // give octet 7, which is bits 32+56..32+63 after the marker.
            const uint32_t octet = j * 2 + cw;
            const uint8_t pat = static_cast<uint8_t>(1 + rng() % 255);
            for (int b = 0; b < 8; ++b)
                bits[32 + 8 * octet + b] ^= (pat >> (7 - b)) & 1;
            if (where_out)
                where_out->push_back(octet);
        }
        return bits;
    };

    // Sixteen errors go into codeword 0 only, which is still within what it can correct.
    Bytes rx = damage_cadu(cadu, 0, 16, nullptr);
    Bytes back(446);
    ccsds_tm_decode_stats_t st;
    ASSERT_EQ(ccsds_tm_frame_decode(&p, rx.data(), rx.size(), back.data(), back.size(), &st), 446u);
    EXPECT_EQ(back, tf);
    EXPECT_EQ(st.codewords, 2u);
    EXPECT_EQ(st.codewords_ok, 2u);
    // Only codeword 0 needed corrections, and all 16 of its symbol errors were corrected.
    EXPECT_EQ(st.codewords_corrected, 1u);
    EXPECT_EQ(st.symbols_corrected, 16u);

    std::vector<uint32_t> hit;
    // Seventeen errors in codeword 1 exceed its capacity, yet decoding still returns all 446
    // octets.
    rx = damage_cadu(cadu, 1, 17, &hit);
    ASSERT_EQ(ccsds_tm_frame_decode(&p, rx.data(), rx.size(), back.data(), back.size(), &st), 446u);
    // Only codeword 0 decodes.
    EXPECT_EQ(st.codewords_ok, 1u);
    EXPECT_EQ(st.codewords_corrected, 0u);
    // The data octets come back as received (derandomised, uncorrected).
    Bytes coded(rx.begin() + 32, rx.end());
    ccsds_tm_randomise(coded.data(), coded.size());
    const Bytes as_received = pack(coded);
    EXPECT_EQ(back, Bytes(as_received.begin(), as_received.begin() + 446));
    size_t differs = 0;
    for (size_t i = 0; i < 446; ++i)
        differs += back[i] != tf[i];
    // Some damaged symbol lies among the data octets, so the returned frame differs from the one
    // sent.
    EXPECT_GT(differs, 0u);
}

TEST(Cadu, Refusals) {
    const ccsds_tm_frame_t p = {1, 1, 1, 1};
    const Bytes tf(223, 0x55);
    Bytes out(4144);
    // A capacity of 4143 is one bit short of the 4144 needed.
    EXPECT_EQ(ccsds_tm_frame_encode(&p, nullptr, tf.data(), 223, out.data(), 4143), 0u) << "cap";
    EXPECT_EQ(ccsds_tm_frame_encode(&p, nullptr, tf.data(), 222, out.data(), 4144), 0u) << "length";
    EXPECT_EQ(ccsds_tm_frame_encode(&p, nullptr, nullptr, 223, out.data(), 4144), 0u);
    uint32_t reg = 5;
    // Output room of 10 bits is far too small, and the refusal comes before the register is
    // touched.
    EXPECT_EQ(ccsds_tm_frame_encode(&p, &reg, tf.data(), 223, out.data(), 10), 0u);
    EXPECT_EQ(reg, 5u) << "a refusal leaves the register";

    const ccsds_tm_frame_t q = {1, 1, 1, 0};
    Bytes cadu(2072), back(223);
    ASSERT_EQ(ccsds_tm_frame_encode(&q, nullptr, tf.data(), 223, cadu.data(), cadu.size()), 2072u);
    EXPECT_EQ(ccsds_tm_frame_decode(&q, cadu.data(), 2072, back.data(), 222, nullptr), 0u) << "cap";
    // 2071 bits is not a whole number of octets.
    EXPECT_EQ(ccsds_tm_frame_decode(&q, cadu.data(), 2071, back.data(), 223, nullptr), 0u) << "not octets";
    // After the marker, 2064 bits leave 254 octets, which is not 255*I.
    EXPECT_EQ(ccsds_tm_frame_decode(&q, cadu.data(), 2064, back.data(), 223, nullptr), 0u) << "not 255*I";
    EXPECT_EQ(ccsds_tm_frame_decode(&q, cadu.data(), 32, back.data(), 223, nullptr), 0u) << "marker only";
    const ccsds_tm_frame_t bad = {6, 0, 0, 0};
    // Depth 6 is refused even when every size matches it.
    EXPECT_EQ(ccsds_tm_frame_decode(&bad, cadu.data(), 8 * 255 * 6, back.data(), 223 * 6, nullptr), 0u);
    // The valid call returns the frame after the refusals above.
    EXPECT_EQ(ccsds_tm_frame_decode(&q, cadu.data(), 2072, back.data(), 223, nullptr), 223u);
    EXPECT_EQ(back, tf);
}

// ---- the CADU as a frame description ------------------------------------------

TEST(CaduDescription, AssemblesLikeFrameEncode) {
    std::mt19937 rng(16);
    for (uint32_t I : {0u, 1u, 2u, 5u, 8u})
        for (uint32_t rnd = 0; rnd < 2; ++rnd)
            for (uint32_t am = 0; am < 2; ++am)
                for (uint32_t cv = 0; cv < 2; ++cv) {
                    const ccsds_tm_frame_t p = {I, rnd, am, cv};
                    const size_t L = I ? 223 * I : 61;
                    const Bytes tf = random_bytes(rng, L);
                    const Bytes tf_bits = unpack(tf);
                    wfm_frame_desc_t d;
                    // The frame is described from its bits, one bit per octet. Describe returns 0
                    // on success.
                    ASSERT_EQ(ccsds_tm_frame_describe(&p, L, tf_bits.data(), &d), 0);
                    const uint64_t C = ccsds_tm_frame_layout(&p, L, nullptr);
                    wfm_frame_desc_layout_t dl;
                    ASSERT_EQ(wfm_frame_desc_layout(&d, &dl), 0);
                    // The description's total size must equal the channel bit count given by
                    // ccsds_tm_frame_layout.
                    EXPECT_EQ(dl.total_bits, C);

                    // Two frames in a row, with and without a continuing register.
                    for (bool carry : {false, true}) {
                        uint32_t reg_a = 0, reg_b = 0;
                        wfm_frame_ops_t ops;
                        // With carry set, the ops are bound to reg_a, just as frame_encode is
                        // given reg_b. Otherwise each frame starts from the zero register.
                        ccsds_tm_frame_ops(&ops, carry ? &reg_a : nullptr);
                        for (int frame = 0; frame < 2; ++frame) {
                            Bytes got(C), want(C);
                            // The same description is assembled twice, so any difference between
                            // the two frames can come only from the register.
                            ASSERT_EQ(wfm_frame_assemble(&d, &ops, got.data(), C), C);
                            ASSERT_EQ(ccsds_tm_frame_encode(&p, carry ? &reg_b : nullptr, tf.data(), L, want.data(), C), C);
                            ASSERT_EQ(got, want) << "I " << I << " rand " << rnd << " asm " << am << " conv " << cv
                                                 << " frame " << frame << " carry " << carry;
                        }
                        EXPECT_EQ(reg_a, reg_b);
                    }
                }
}

TEST(CaduDescription, CheckUndoesRandomiserAndReedSolomon) {
    std::mt19937 rng(18);
    // These are the same parameters as in DecodeCorrectsAndReportsFailures: depth 2, randomised,
    // with a marker, giving 4112 bits.
    const ccsds_tm_frame_t p = {2, 1, 1, 0};
    const Bytes tf = random_bytes(rng, 446);
    const Bytes tf_bits = unpack(tf);
    wfm_frame_desc_t d;
    ASSERT_EQ(ccsds_tm_frame_describe(&p, tf.size(), tf_bits.data(), &d), 0);
    wfm_frame_ops_t ops;
    ccsds_tm_frame_ops(&ops, nullptr);
    Bytes cadu(32 + 4080);
    ASSERT_EQ(wfm_frame_assemble(&d, &ops, cadu.data(), cadu.size()), cadu.size());

    // 16 symbol errors in codeword 0, 3 in codeword 1: all corrected.
    Bytes rx = cadu;
    for (uint32_t cw : {0u, 1u}) {
        std::set<uint32_t> where;
        while (where.size() < (cw == 0 ? 16u : 3u))
            where.insert(rng() % 255);
        for (uint32_t j : where)
            rx[32 + 8 * (2 * j + cw) + rng() % 8] ^= 1;
    }
    wfm_frame_check_t r;
    // Check returns 1 when every codeword decodes.
    ASSERT_EQ(wfm_frame_check(&d, &ops, rx.data(), &r), 1);
    EXPECT_EQ(r.n_checked, 2u);
    // Stage 0 is Reed-Solomon, with both codewords decoded and both corrected, 16 + 3 = 19
    // symbols. Stage 1 is the randomiser, checked as one unit.
    EXPECT_EQ(r.stage[0].units, 2u);
    EXPECT_EQ(r.stage[0].ok, 2u);
    EXPECT_EQ(r.stage[0].corrected, 2u);
    EXPECT_EQ(r.stage[0].symbols, 19u);
    EXPECT_EQ(r.stage[1].units, 1u);
    EXPECT_EQ(r.stage[1].checked, 1u);
    // Check corrects and derandomises the received bits in place, so the frame bits reappear right
    // after the marker.
    EXPECT_EQ(Bytes(rx.begin() + 32, rx.begin() + 32 + 8 * 446), tf_bits) << "the frame comes back in place";

    // 17 in codeword 1: reported, and the check fails.
    rx = cadu;
    std::set<uint32_t> where;
    while (where.size() < 17)
        where.insert(rng() % 255);
    for (uint32_t j : where)
        rx[32 + 8 * (2 * j + 1) + rng() % 8] ^= 1;
    // A codeword with 17 errors makes the check return 0, and only codeword 0 counts as ok.
    ASSERT_EQ(wfm_frame_check(&d, &ops, rx.data(), &r), 0);
    EXPECT_EQ(r.stage[0].units, 2u);
    EXPECT_EQ(r.stage[0].ok, 1u);
}

TEST(CaduDescription, StageVariantsAndRefusals) {
    const Bytes tf_bits(8 * 223, 1);
    const ccsds_tm_frame_t p = {1, 1, 0, 0};
    wfm_frame_desc_t d;
    wfm_frame_ops_t ops;
    ccsds_tm_frame_ops(&ops, nullptr);
    ccsds_tm_frame_ops(nullptr, nullptr); // nothing to fill
    EXPECT_EQ(ops.count, 3u);

    // Randomiser stage depth 2 selects the 8-bit sequence.
    ASSERT_EQ(ccsds_tm_frame_describe(&p, 223, tf_bits.data(), &d), 0);
    // The randomiser's depth field selects the sequence; 2 gives the legacy 8-bit one.
    d.stages[1].depth = 2;
    Bytes got(2040);
    ASSERT_EQ(wfm_frame_assemble(&d, &ops, got.data(), got.size()), 2040u);
    Bytes block(255);
    // The reference is Reed-Solomon over the all-ones frame, unpacked, then XORed with the legacy
    // sequence.
    ccsds_tm_rs_encode_block(pack(tf_bits).data(), 1, block.data());
    Bytes want = unpack(block);
    ccsds_tm_randomise_with(&CCSDS_TM_RAND_LEGACY, want.data(), want.size());
    EXPECT_EQ(got, want);

    // RS stage depth 6: accepted by the stage, refused by the block encoder.
    const Bytes big(8 * 223 * 6, 0);
    const ccsds_tm_frame_t p5 = {5, 0, 0, 0};
    ASSERT_EQ(ccsds_tm_frame_describe(&p5, 223 * 5, big.data(), &d), 0);
    // The data field, the check field and the stage are widened by hand to depth 6. 256*6 is 32
    // parity octets times 8 bits per codeword.
    d.fields[1].seq.len = 8 * 223 * 6;
    d.fields[2].derived_bits = 256 * 6;
    d.stages[0].depth = 6;
    Bytes out(2040 * 6);
    // Assembly returns 0 because the block encoder refuses depth 6.
    EXPECT_EQ(wfm_frame_assemble(&d, &ops, out.data(), out.size()), 0u);
    // A span that is not the codeblock of its depth.
    d.stages[0].depth = 5;
    // With depth 5, the span is still sized for 6 codewords, so it is not 255*5 octets and is
    // refused.
    EXPECT_EQ(wfm_frame_assemble(&d, &ops, out.data(), out.size()), 0u);

    const ccsds_tm_frame_t rs1 = {1, 0, 1, 0};
    // 100 octets is not 223*I. This and the null description, frame and parameters each make
    // describe return -1.
    EXPECT_EQ(ccsds_tm_frame_describe(&rs1, 100, tf_bits.data(), &d), -1);
    EXPECT_EQ(ccsds_tm_frame_describe(&rs1, 223, tf_bits.data(), nullptr), -1);
    EXPECT_EQ(ccsds_tm_frame_describe(&rs1, 223, nullptr, &d), -1);
    EXPECT_EQ(ccsds_tm_frame_describe(nullptr, 223, tf_bits.data(), &d), -1);

    // Without Reed-Solomon the check field is empty and the randomiser covers the frame only.
    const ccsds_tm_frame_t plain = {0, 1, 1, 1};
    ASSERT_EQ(ccsds_tm_frame_describe(&plain, 10, tf_bits.data(), &d), 0);
    wfm_frame_desc_layout_t l;
    ASSERT_EQ(wfm_frame_desc_layout(&d, &l), 0);
    // Field 0 is the marker, field 1 the 80-bit frame, and field 2 the empty check field. The
    // Reed-Solomon stage spans no bits, the randomiser covers bits 32..111, and the total is
    // (32+80)*2 = 224 after convolutional coding.
    EXPECT_EQ(l.field_bits[0], 32u);
    EXPECT_EQ(l.field_bits[1], 80u);
    EXPECT_EQ(l.field_bits[2], 0u);
    EXPECT_EQ(l.stage[0].bits, 0u);
    EXPECT_EQ(l.stage[1].first, 32u);
    EXPECT_EQ(l.stage[1].bits, 80u);
    EXPECT_EQ(l.total_bits, 224u);
}
