// Reed-Solomon codec object: whole-codeword checks over the generic code,
// checked against libfec's general (init_rs_char) and CCSDS conventional-basis
// (encode_rs_8/decode_rs_8) codecs and against the generic decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "codes/rs_codec_core.h"

extern "C" {
#include <fec.h>
}

namespace {

using bytes = std::vector<uint8_t>;

// Owns one codec and destroys it on scope exit. c is null when rs_codec_create refuses the
// parameters, so tests assert on it before use. With the defaults, 32 roots give the 255/223 code.
struct Rs {
    rs_codec_t* c;
    explicit Rs(uint32_t nroots, uint32_t J = 8, uint32_t poly = 29, uint32_t fcr = 1, uint32_t stride = 1)
        : c(rs_codec_create(nroots, J, poly, fcr, stride)) {}
    ~Rs() { rs_codec_destroy(c); }
    int n() const { return rs_codec_get_n(c); }
    int k() const { return rs_codec_get_k(c); }
    bytes encode(const bytes& data) {
        // Allocates one guard byte past n filled with 0xEE. The check that it is still 0xEE shows
        // encode wrote exactly n symbols and nothing past them; the guard is then trimmed off.
        bytes out(static_cast<size_t>(n()) + 1, 0xEE);
        EXPECT_EQ(rs_codec_encode(c, data.data(), data.size(), out.data(), n()), static_cast<uint64_t>(n()));
        EXPECT_EQ(out[n()], 0xEE);
        out.resize(n());
        return out;
    }
};

// Masks each draw to its low J bits so every symbol lies in 0..2^J-1. For example, J = 4 masks
// with 0xF.
bytes random_symbols(size_t n, uint32_t J, std::mt19937& g) {
    bytes b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(g() & ((1u << J) - 1));
    return b;
}

// Adds `count` non-zero errors at distinct random positions.
void add_errors(bytes& w, int count, uint32_t J, std::mt19937& g) {
    // Taking the first count entries of a shuffled index list gives distinct positions. The XOR
    // value lies in 1..2^J-1, so each chosen symbol changes and still stays below 2^J. count must
    // not exceed w.size(), since pos[i] is read for every i < count.
    std::vector<size_t> pos(w.size());
    std::iota(pos.begin(), pos.end(), 0);
    std::shuffle(pos.begin(), pos.end(), g);
    for (int i = 0; i < count; ++i)
        w[pos[i]] ^= static_cast<uint8_t>(1 + g() % ((1u << J) - 1));
}

} // namespace

// With 32 roots over 8-bit symbols the figures follow directly: n = 2^8 - 1 = 255, k = 255 - 32 =
// 223 and e = 32 / 2 = 16. encode_max_out gives n whatever data length is asked (7 here), and
// syndromes_max_out gives nroots.
TEST(RsCodec, DefaultCodeAndItsFigures) {
    Rs rs(32);
    ASSERT_NE(rs.c, nullptr);
    EXPECT_EQ(rs.n(), 255);
    EXPECT_EQ(rs.k(), 223);
    EXPECT_EQ(rs_codec_get_e(rs.c), 16);
    EXPECT_EQ(rs_codec_get_nroots(rs.c), 32);
    EXPECT_EQ(rs_codec_get_symbol_bits(rs.c), 8);
    EXPECT_EQ(rs_codec_encode_max_out(rs.c, 7), 255u);
    EXPECT_EQ(rs_codec_syndromes_max_out(rs.c, 0), 32u);

    // A 32-symbol buffer is one short of the nroots + 1 coefficients, so the call returns 0 and
    // leaves it untouched. With 33 it returns the same bytes rs_generator exposes, and the
    // coefficient at index 32 is 1.
    bytes g(33, 0xEE);
    EXPECT_EQ(rs_codec_generator(rs.c, g.data(), 32), 0u);
    EXPECT_EQ(g, bytes(33, 0xEE));
    EXPECT_EQ(rs_codec_generator(rs.c, g.data(), 33), 33u);
    EXPECT_EQ(0, std::memcmp(g.data(), rs_generator(rs.c), 33));
    EXPECT_EQ(g[32], 1);
}

// Each trial uses a systematic codeword, with the data as its first 223 symbols. Decoding 16
// errors must return 16 and restore cw. Then 17 fresh errors go onto the restored word, one past
// e: decode either refuses with -1 and leaves the word as received, or lands on some other
// codeword.
TEST(RsCodec, CorrectsUpToEAndRefusesTheRest) {
    Rs rs(32);
    std::mt19937 g(1);
    int refused = 0;
    for (int trial = 0; trial < 20; ++trial) {
        const bytes data = random_symbols(223, 8, g);
        const bytes cw = rs.encode(data);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), cw.begin()));
        EXPECT_EQ(rs_codec_codeword_ok(rs.c, cw.data(), cw.size()), 1);
        bytes w = cw;
        EXPECT_EQ(rs_codec_decode(rs.c, w.data(), w.size()), 0);
        add_errors(w, 16, 8, g);
        EXPECT_EQ(rs_codec_codeword_ok(rs.c, w.data(), w.size()), 0);
        EXPECT_EQ(rs_codec_decode(rs.c, w.data(), w.size()), 16);
        EXPECT_EQ(w, cw);
        add_errors(w, 17, 8, g);
        const bytes received = w;
        const int r = rs_codec_decode(rs.c, w.data(), w.size());
        if (r == -1) {
            ++refused;
            EXPECT_EQ(w, received);
        } else {
            EXPECT_NE(w, cw); // a miscorrection onto another codeword
        }
    }
    // Landing on another codeword is allowed but uncommon, so at least 18 of the 20 trials must be
    // refusals.
    EXPECT_GE(refused, 18);
}

// Encode needs exactly k data symbols (222 and 224 are refused) and an output room of n (254 is
// refused). Decode needs exactly n symbols and returns -2 for a wrong length or a null argument.
// Syndromes need a word of n and an output of nroots. Each refusal writes nothing.
TEST(RsCodec, LengthAndArgumentRefusals) {
    Rs rs(32);
    std::mt19937 g(2);
    const bytes data = random_symbols(223, 8, g);
    bytes out(255, 0xEE);
    EXPECT_EQ(rs_codec_encode(rs.c, data.data(), 222, out.data(), 255), 0u);
    EXPECT_EQ(rs_codec_encode(rs.c, data.data(), 224, out.data(), 255), 0u);
    EXPECT_EQ(rs_codec_encode(rs.c, data.data(), 223, out.data(), 254), 0u);
    EXPECT_EQ(rs_codec_encode(rs.c, nullptr, 223, out.data(), 255), 0u);
    EXPECT_EQ(out, bytes(255, 0xEE));

    bytes w = rs.encode(data);
    // Flipping one bit makes the word decodable. Without it, a decode that ran anyway could leave
    // the word unchanged, and the untouched-word check would prove nothing.
    w[3] ^= 1;
    const bytes received = w;
    EXPECT_EQ(rs_codec_decode(rs.c, w.data(), 254), -2);
    EXPECT_EQ(rs_codec_decode(rs.c, w.data(), 256), -2);
    EXPECT_EQ(rs_codec_decode(rs.c, nullptr, 255), -2);
    EXPECT_EQ(rs_codec_decode(nullptr, w.data(), 255), -2);
    EXPECT_EQ(w, received);

    bytes s(32, 0xEE);
    EXPECT_EQ(rs_codec_syndromes(rs.c, w.data(), 254, s.data(), 32), 0u);
    EXPECT_EQ(rs_codec_syndromes(rs.c, w.data(), 255, s.data(), 31), 0u);
    EXPECT_EQ(s, bytes(32, 0xEE));
    EXPECT_EQ(rs_codec_codeword_ok(rs.c, w.data(), 254), 0);
    EXPECT_EQ(rs_codec_codeword_ok(rs.c, nullptr, 255), 0);
}

TEST(RsCodec, CreationRefusals) {
    struct Case {
        uint32_t nroots, J, poly, fcr, stride;
    } bad[] = {
        {0, 8, 29, 1, 1},       {1, 8, 29, 1, 1},     {3, 8, 29, 1, 1},  {66, 8, 29, 1, 1},
        {32, 9, 29, 1, 1},      {32, 1, 1, 1, 1},     {32, 8, 28, 1, 1}, // even field polynomial
        {32, 8, 0x1B, 1, 1},    // x^8+x^4+x^3+x+1: irreducible, not primitive
        {4, 4, 0xB, 1, 1},      // x^4+x^3+x+1: not primitive
        {32, 8, 0x11D, 1, 1},   // the x^J term is implicit
        {32, 8, 0x1001D, 1, 1}, // not truncated to 16 bits
        {32, 8, 29, 1, 0},      {32, 8, 29, 1, 255},  {32, 8, 29, 1, 3}, // stride not coprime with 255
        {16, 4, 3, 1, 1},       // nroots not below 2^J - 1
        {32, 0xFFFFFFFFu, 29, 1, 1},
    };
    for (const Case& c : bad)
        EXPECT_EQ(rs_codec_create(c.nroots, c.J, c.poly, c.fcr, c.stride), nullptr)
            << c.nroots << " " << c.J << " " << c.poly << " " << c.stride;
    // An fcr of 0xFFFFFFFF is accepted, and stride 7 shares no factor with 255. With J = 4, n =
    // 15, so 14 roots leave k = 1; 16 roots with J = 4 is among the refusals above.
    Rs ok(64, 8, 29, 0xFFFFFFFFu, 7), one_info(14, 4, 3);
    EXPECT_NE(ok.c, nullptr);
    ASSERT_NE(one_info.c, nullptr);
    EXPECT_EQ(one_info.k(), 1);
}

// J = 6 with 16 roots gives n = 63 and k = 47. The input sits 5 bytes into a buffer of n + 10.
// Shift 0 encodes in place, while -5 and +5 make the output overlap the input from either side.
// Even at shift +5 the output ends exactly at the buffer end, 10 + 63 = 73. Every shift must match
// the reference produced from separate buffers.
TEST(RsCodec, EncodeInPlaceAndOverlapping) {
    Rs rs(16, 6, 3, 5, 2);
    ASSERT_NE(rs.c, nullptr);
    std::mt19937 g(3);
    const bytes data = random_symbols(static_cast<size_t>(rs.k()), 6, g);
    const bytes ref = rs.encode(data);
    EXPECT_EQ(rs_codec_codeword_ok(rs.c, ref.data(), ref.size()), 1);
    for (ptrdiff_t shift : {0, -5, 5}) {
        bytes buf(static_cast<size_t>(rs.n()) + 10, 0);
        uint8_t* in = buf.data() + 5;
        std::memcpy(in, data.data(), data.size());
        uint8_t* out = in + shift;
        EXPECT_EQ(rs_codec_encode(rs.c, in, data.size(), out, rs.n()), static_cast<uint64_t>(rs.n()));
        EXPECT_TRUE(std::equal(ref.begin(), ref.end(), out)) << shift;
    }
}

// A byte at or above 2^J names no symbol of the field: encode refuses it (it used to be
// taken modulo 2^J, a codeword of data the caller never gave), and so do the syndromes, the
// check and the decoder, each with its own refusal and nothing written.
TEST(RsCodec, SymbolsOutsideTheField) {
    // J = 4 with 4 roots gives n = 15 and k = 11. Both 0x35 and a value with bit 0x10 set are 16
    // or more, so neither is a symbol of this field.
    Rs rs(4, 4, 3);
    std::mt19937 g(4);
    bytes data = random_symbols(11, 4, g);
    const bytes ref = rs.encode(data);
    bytes high = data;
    high[7] = 0x35;
    bytes out(15, 0xEE);
    EXPECT_EQ(rs_codec_encode(rs.c, high.data(), high.size(), out.data(), out.size()), 0u);
    EXPECT_EQ(out, bytes(15, 0xEE));

    bytes w = ref;
    w[2] |= 0x10;
    const bytes received = w;
    EXPECT_EQ(rs_codec_codeword_ok(rs.c, w.data(), w.size()), 0);
    EXPECT_EQ(rs_codec_decode(rs.c, w.data(), w.size()), -2);
    EXPECT_EQ(w, received);
    bytes s(4, 0xEE);
    EXPECT_EQ(rs_codec_syndromes(rs.c, w.data(), w.size(), s.data(), 4), 0u);
    EXPECT_EQ(s, bytes(4, 0xEE));
}

// A symbol outside the field is refused wherever it sits, parity positions included, by the
// codec (-2, word untouched; syndromes and, in a data position, encode write nothing) and by the
// generic decoder it wraps (-1); the largest symbol of the field, one below the first outside
// it, is an ordinary symbol in every position.
TEST(RsCodec, OutsideTheFieldRefusedInEveryPosition) {
    // For every code and position, three out-of-field values are tried: 2^J (that is, nn + 1),
    // 0x80 | cw[j] and 0xFF. The wrapper must return -2 and the generic decoder -1, with the word
    // left unchanged. Encode is checked only where j < k, since it reads just the first k symbols.
    struct Case {
        uint32_t nroots, J, poly;
    } cases[] = {{2, 2, 3}, {2, 3, 3}, {4, 4, 3}, {6, 5, 5}, {10, 6, 3}, {16, 7, 9}};
    std::mt19937 g(6);
    for (const Case& cs : cases) {
        Rs rs(cs.nroots, cs.J, cs.poly);
        ASSERT_NE(rs.c, nullptr) << cs.J;
        const uint32_t nn = static_cast<uint32_t>(rs.n());
        const bytes cw = rs.encode(random_symbols(static_cast<size_t>(rs.k()), cs.J, g));
        for (uint32_t j = 0; j < nn; ++j) {
            for (uint32_t high : {nn + 1, 0x80u | cw[j], 0xFFu}) {
                bytes w = cw;
                w[j] = static_cast<uint8_t>(high);
                const bytes received = w;
                EXPECT_EQ(rs_codec_codeword_ok(rs.c, w.data(), w.size()), 0) << "J " << cs.J << " at " << j;
                EXPECT_EQ(rs_codeword_ok(rs.c, w.data()), 0) << "J " << cs.J << " at " << j;
                EXPECT_EQ(rs_codec_decode(rs.c, w.data(), w.size()), -2) << "J " << cs.J << " at " << j;
                EXPECT_EQ(rs_decode(rs.c, w.data()), -1) << "J " << cs.J << " at " << j;
                EXPECT_EQ(w, received);
                bytes s(cs.nroots, 0xEE);
                EXPECT_EQ(rs_codec_syndromes(rs.c, w.data(), w.size(), s.data(), s.size()), 0u);
                EXPECT_EQ(s, bytes(cs.nroots, 0xEE));
                if (j < static_cast<uint32_t>(rs.k())) { // a data position: encode refuses too
                    bytes out(nn, 0xEE);
                    EXPECT_EQ(rs_codec_encode(rs.c, w.data(), static_cast<uint64_t>(rs.k()), out.data(), nn), 0u);
                    EXPECT_EQ(out, bytes(nn, 0xEE));
                }
            }
            // nn = 2^J - 1 is the largest field symbol. If cw[j] already equals it the word is
            // clean and both decoders return 0; otherwise they correct exactly one error. Either
            // way both must end at cw.
            bytes top = cw;
            top[j] = static_cast<uint8_t>(nn);
            const int fixed = top[j] == cw[j] ? 0 : 1;
            bytes generic = top;
            EXPECT_EQ(rs_codec_decode(rs.c, top.data(), top.size()), fixed) << "J " << cs.J << " at " << j;
            EXPECT_EQ(rs_decode(rs.c, generic.data()), fixed) << "J " << cs.J << " at " << j;
            EXPECT_EQ(top, cw);
            EXPECT_EQ(generic, cw);
        }
    }
}

// Each code is tried at every error count from 0 to e + 2, six times. Syndromes, return value and
// final word must match the generic path even beyond e, where the result may be a refusal or
// another codeword. Only up to e must the count equal errs.
TEST(RsCodec, AgreesWithTheGenericDecoder) {
    // Our fast decoder against rs_decode/rs_syndromes for several codes and
    // every error count up to past the limit.
    struct Case {
        uint32_t nroots, J, poly, fcr, stride;
    } cases[] = {{32, 8, 29, 1, 1}, {16, 8, 29, 0, 1}, {32, 8, 0x87, 112, 11}, {64, 8, 0x2B, 3, 13},
                 {10, 6, 3, 60, 5}, {4, 4, 3, 1, 1},   {6, 4, 9, 2, 7},         {2, 3, 3, 1, 1}};
    std::mt19937 g(5);
    for (const Case& cs : cases) {
        Rs rs(cs.nroots, cs.J, cs.poly, cs.fcr, cs.stride);
        ASSERT_NE(rs.c, nullptr) << cs.nroots << " " << cs.J;
        const int e = rs_codec_get_e(rs.c);
        for (int errs = 0; errs <= e + 2; ++errs) {
            for (int t = 0; t < 6; ++t) {
                bytes w = rs.encode(random_symbols(static_cast<size_t>(rs.k()), cs.J, g));
                // min caps the count at the word length, because add_errors reads one shuffled
                // index per error.
                add_errors(w, std::min(errs, rs.n()), cs.J, g);
                bytes s1(cs.nroots), s2(cs.nroots);
                rs_syndromes(rs.c, w.data(), s1.data());
                // The returned count is the number of syndromes written, nroots.
                ASSERT_EQ(rs_codec_syndromes(rs.c, w.data(), w.size(), s2.data(), s2.size()), cs.nroots);
                EXPECT_EQ(s1, s2);
                bytes a = w, b = w;
                const int ra = rs_codec_decode(rs.c, a.data(), a.size());
                const int rb = rs_decode(rs.c, b.data());
                EXPECT_EQ(ra, rb) << cs.nroots << " " << cs.J << " errors " << errs;
                EXPECT_EQ(a, b);
                if (errs <= e) {
                    EXPECT_EQ(ra, errs);
                }
            }
        }
    }
}

// ---- libfec ---------------------------------------------------------------------

namespace {

// Encodes random data with both codecs and decodes words with up to e errors
// with both, requiring the same parity, corrected word and count.
template <class FecEncode, class FecDecode>
void check_against_libfec(Rs& rs, uint32_t J, FecEncode fec_encode, FecDecode fec_decode, uint32_t seed) {
    // libfec's encoders take separate data and parity pointers. Writing the parity at theirs + k
    // builds the whole word in place, so it can be compared with our systematic codeword. Both
    // decoders run without erasures and must correct each count from 0 to e with the same result.
    std::mt19937 g(seed);
    const int n = rs.n(), k = rs.k(), e = rs_codec_get_e(rs.c);
    for (int errs = 0; errs <= e; ++errs) {
        for (int t = 0; t < 8; ++t) {
            const bytes data = random_symbols(static_cast<size_t>(k), J, g);
            bytes theirs(static_cast<size_t>(n));
            std::copy(data.begin(), data.end(), theirs.begin());
            fec_encode(theirs.data(), theirs.data() + k);
            const bytes ours = rs.encode(data);
            ASSERT_EQ(ours, theirs);
            bytes a = ours;
            add_errors(a, errs, J, g);
            bytes b = a;
            EXPECT_EQ(rs_codec_decode(rs.c, a.data(), a.size()), errs);
            EXPECT_EQ(fec_decode(b.data()), errs);
            EXPECT_EQ(a, b);
            EXPECT_EQ(a, ours);
        }
    }
}

} // namespace

// Each case gives the field polynomial twice. The codec takes it with the x^J term implicit (29,
// 3), as the creation refusals show, while init_rs_char takes it explicit (0x11D, 0x13).
// init_rs_char's fcr 1 and primitive element 1 match Rs's default fcr 1 and stride 1.
TEST(RsCodec, EqualsLibfecGeneralCodec) {
    struct Case {
        uint32_t nroots, J, poly;
        int fec_poly;
    } cases[] = {{32, 8, 29, 0x11D}, {4, 4, 3, 0x13}};
    for (const Case& cs : cases) {
        Rs rs(cs.nroots, cs.J, cs.poly);
        void* fec = init_rs_char(static_cast<int>(cs.J), cs.fec_poly, 1, 1, static_cast<int>(cs.nroots), 0);
        ASSERT_NE(fec, nullptr);
        check_against_libfec(
            rs, cs.J, [&](uint8_t* d, uint8_t* p) { encode_rs_char(fec, d, p); },
            [&](uint8_t* w) { return decode_rs_char(fec, w, nullptr, 0); }, cs.nroots);
        free_rs_char(fec);
    }
}

// encode_rs_8 and decode_rs_8 are libfec's fixed CCSDS (255,223) code. The codec reproduces it
// from polynomial 0x87, fcr 112 and stride 11, and libfec is called with no padding.
TEST(RsCodec, EqualsLibfecCcsdsConventionalBasis) {
    Rs rs(32, 8, 0x87, 112, 11);
    check_against_libfec(
        rs, 8, [](uint8_t* d, uint8_t* p) { encode_rs_8(d, p, 0); },
        [](uint8_t* w) { return decode_rs_8(w, nullptr, 0, 0); }, 9);
}
