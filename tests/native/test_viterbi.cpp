// Streaming convolutional encoder, soft-decision Viterbi decoder and node
// synchronisation. libfec (its encoding rule and its viterbi27 decoder) is the
// reference on both sides; the coded BER is checked against the textbook
// soft-decision curve of the K = 7 rate-1/2 code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <random>
#include <thread>
#include <vector>

#include "awgn/awgn_core.h"
#include "codes/conv_enc_core.h"
#include "codes/viterbi_core.h"
#include "test_util.h"

extern "C" {
#include <fec.h>
}

// Test hook of the decoder: decode with the kernel of a level (0 the
// reference, 1 AVX2, 2 AVX-512; -1 the best); returns the best level this
// processor has.
namespace viterbi_detail {
int force_kernel_level(int level);
} // namespace viterbi_detail

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Allocation counting and failure injection.
#include "alloc_hooks.h"

namespace {

using ovtest::bytes;
using floats = std::vector<float>;

const uint32_t kK7[2] = {0171, 0133};

bytes random_bits(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    bytes b(n);
    for (auto& x : b)
        x = g() & 1u;
    return b;
}

struct Enc {
    conv_enc_t* e;
    Enc(const uint32_t* poly, size_t n, int k, uint32_t invert = 0) : e(conv_enc_create(poly, n, k, invert)) {}
    ~Enc() { conv_enc_destroy(e); }
    bytes encode(const bytes& in) {
        bytes out(in.size() * conv_enc_code(e)->n + 2, 0xEE);
        const uint64_t w = conv_enc_encode(e, in.data(), in.size(), out.data(), out.size());
        EXPECT_EQ(w, in.size() * conv_enc_code(e)->n);
        EXPECT_EQ(out[w], 0xEE);
        out.resize(w);
        return out;
    }
    bytes blob() const {
        bytes b = ovtest::state_of(e, conv_enc_state_bytes, conv_enc_get_state);
        return b;
    }
};

struct Vit {
    viterbi_t* v;
    Vit(const uint32_t* poly, size_t n, int k, uint32_t invert, uint64_t depth)
        : v(viterbi_create(poly, n, k, invert, depth)) {}
    ~Vit() { viterbi_destroy(v); }
    // Decodes with exactly the announced room and checks nothing lands past it.
    bytes decode(const float* llr, size_t n) {
        const uint64_t need = viterbi_decode_max_out(v, n);
        bytes out(need + 1, 0xEE);
        const uint64_t w = viterbi_decode(v, llr, n, out.data(), need);
        EXPECT_EQ(w, need);
        EXPECT_EQ(out[need], 0xEE);
        out.resize(w);
        return out;
    }
    bytes decode(const floats& llr) { return decode(llr.data(), llr.size()); }
    bytes blob() const {
        bytes b = ovtest::state_of(v, viterbi_state_bytes, viterbi_get_state);
        return b;
    }
};

// Bits 0 -> +a, 1 -> -a.
floats antipodal(const bytes& sym, float a) {
    floats f(sym.size());
    for (size_t i = 0; i < sym.size(); ++i)
        f[i] = sym[i] ? -a : a;
    return f;
}

// libfec's encoding rule: the newest bit in bit 0, output j = parity(state &
// poly[j]), a negative polynomial complementing its output.
bytes libfec_encode(const bytes& in, const int polys[2]) {
    bytes out;
    unsigned st = 0;
    for (uint8_t b : in) {
        st = (st << 1) | b;
        for (int j = 0; j < 2; ++j) {
            const int p = polys[j] < 0 ? -polys[j] : polys[j];
            out.push_back(static_cast<uint8_t>(parity(st & p) ^ (polys[j] < 0)));
        }
    }
    return out;
}

// libfec's viterbi27 over one terminated frame (data plus 6 zero bits) of
// 8-bit soft symbols (0 a sure 0, 255 a sure 1); the frame's decoded bits.
bytes libfec_decode(void* vp, const uint8_t* sym, size_t nbits) {
    init_viterbi27(vp, 0);
    update_viterbi27_blk(vp, const_cast<uint8_t*>(sym), static_cast<int>(nbits + 6));
    bytes packed((nbits + 7) / 8);
    chainback_viterbi27(vp, packed.data(), static_cast<unsigned>(nbits), 0);
    bytes bits(nbits);
    for (size_t i = 0; i < nbits; ++i)
        bits[i] = (packed[i / 8] >> (7 - i % 8)) & 1u;
    return bits;
}

} // namespace

// ---- encoder ------------------------------------------------------------------

TEST(ConvEnc, ImpulseResponse) {
    const bytes impulse = {1, 0, 0, 0, 0, 0, 0};
    Enc plain(kK7, 2, 7), inverted(kK7, 2, 7, 2);
    EXPECT_EQ(plain.encode(impulse), (bytes{1, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1}));
    EXPECT_EQ(inverted.encode(impulse), (bytes{1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0}));
    EXPECT_EQ(conv_enc_encode_max_out(plain.e, 8), 16u);
}

TEST(ConvEnc, EqualsLibfecRule) {
    const bytes in = random_bits(5000, 1);
    const int plain_polys[2] = {V27POLYB, V27POLYA};
    const int ccsds_polys[2] = {V27POLYB, -V27POLYA};
    Enc plain(kK7, 2, 7), ccsds(kK7, 2, 7, 2);
    EXPECT_EQ(plain.encode(in), libfec_encode(in, plain_polys));
    EXPECT_EQ(ccsds.encode(in), libfec_encode(in, ccsds_polys));
}

TEST(ConvEnc, SplitCallsEqualOneCall) {
    const uint32_t polys[3] = {013, 015, 017};
    const bytes in = random_bits(999, 2);
    Enc whole(polys, 3, 4, 5), parts(polys, 3, 4, 5);
    const bytes ref = whole.encode(in);
    bytes got;
    for (size_t i = 0, step = 1; i < in.size(); i += step, step = step * 2 % 37 + 1) {
        const size_t m = std::min(step, in.size() - i);
        const bytes part = parts.encode(bytes(in.begin() + i, in.begin() + i + m));
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, ref);
}

TEST(ConvEnc, Refusals) {
    const uint32_t p9[1] = {1u << 7};
    const uint32_t zero[2] = {0171, 0};
    const uint32_t six[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(conv_enc_create(nullptr, 2, 7, 0), nullptr);
    EXPECT_EQ(conv_enc_create(kK7, 0, 7, 0), nullptr);
    EXPECT_EQ(conv_enc_create(six, 7, 7, 0), nullptr);
    EXPECT_EQ(conv_enc_create(kK7, 2, 10, 0), nullptr);
    EXPECT_EQ(conv_enc_create(kK7, 2, 1, 0), nullptr);
    EXPECT_EQ(conv_enc_create(kK7, 2, -7, 0), nullptr);
    EXPECT_EQ(conv_enc_create(kK7, 2, 6, 0), nullptr); // 0171 is not below 2^6
    EXPECT_EQ(conv_enc_create(p9, 1, 7, 0), nullptr);
    EXPECT_EQ(conv_enc_create(zero, 2, 7, 0), nullptr);
    EXPECT_EQ(conv_enc_create_code(nullptr), nullptr);

    // A short output writes nothing and leaves the register alone.
    Enc a(kK7, 2, 7), b(kK7, 2, 7);
    const bytes in = random_bits(40, 3);
    a.encode(bytes(in.begin(), in.begin() + 20));
    b.encode(bytes(in.begin(), in.begin() + 20));
    bytes out(39, 0xEE);
    EXPECT_EQ(conv_enc_encode(a.e, in.data() + 20, 20, out.data(), 39), 0u);
    EXPECT_EQ(out, bytes(39, 0xEE));
    EXPECT_EQ(conv_enc_encode(a.e, in.data(), 0, out.data(), 39), 0u);
    EXPECT_EQ(conv_enc_encode(a.e, nullptr, 5, out.data(), 39), 0u);
    const bytes tail(in.begin() + 20, in.end());
    EXPECT_EQ(a.encode(tail), b.encode(tail));
}

TEST(ConvEnc, Blob) {
    Enc a(kK7, 2, 7, 2);
    const bytes in = random_bits(200, 4);
    a.encode(bytes(in.begin(), in.begin() + 77));
    const bytes blob = a.blob();
    ASSERT_EQ(blob.size(), 56u);
    EXPECT_EQ(std::memcmp(blob.data(), "CVEN", 4), 0);

    Enc fresh(kK7, 2, 7, 2);
    ASSERT_EQ(conv_enc_set_state(fresh.e, blob.data()), 0);
    const bytes rest(in.begin() + 77, in.end());
    EXPECT_EQ(fresh.encode(rest), a.encode(rest));

    // Another code, a register beyond k - 1 bits, a damaged header: refused,
    // the encoder unchanged.
    const uint32_t k5[2] = {023, 035};
    Enc other_k(k5, 2, 5, 2), other_inv(kK7, 2, 7, 0);
    Enc target(kK7, 2, 7, 2);
    target.encode(random_bits(9, 5));
    const bytes before = target.blob();
    EXPECT_EQ(conv_enc_set_state(other_k.e, blob.data()), -4);
    EXPECT_EQ(conv_enc_set_state(other_inv.e, blob.data()), -4);
    bytes bad = blob;
    const uint32_t st = 1u << 6;
    std::memcpy(bad.data() + 16, &st, 4);
    EXPECT_EQ(conv_enc_set_state(target.e, bad.data()), -4);
    bad = blob;
    bad[32] ^= 1; // first polynomial
    EXPECT_EQ(conv_enc_set_state(target.e, bad.data()), -4);
    bad = blob;
    bad[0] = 'X';
    EXPECT_EQ(conv_enc_set_state(target.e, bad.data()), -4);
    EXPECT_EQ(target.blob(), before);
    // Unused polynomial slots are not examined.
    bad = blob;
    bad[40] = 7;
    EXPECT_EQ(conv_enc_set_state(target.e, bad.data()), 0);
}

// ---- decoder ------------------------------------------------------------------

namespace {

// Encodes random bits and maps them to +-a soft symbols.
floats clean_stream(const uint32_t* poly, size_t n, int k, uint32_t invert, const bytes& bits, float a) {
    Enc e(poly, n, k, invert);
    return antipodal(e.encode(bits), a);
}

// Decoding in consecutive chunks of the given symbol counts (cycled).
bytes decode_chunked(const uint32_t* poly, size_t n, int k, uint32_t invert, uint64_t depth, const floats& llr,
                     const std::vector<size_t>& chunks) {
    Vit d(poly, n, k, invert, depth);
    bytes got;
    size_t i = 0, c = 0;
    while (i < llr.size()) {
        const size_t m = std::min(chunks[c++ % chunks.size()], llr.size() - i);
        const bytes part = d.decode(llr.data() + i, m);
        got.insert(got.end(), part.begin(), part.end());
        i += m;
    }
    return got;
}

} // namespace

TEST(Viterbi, CleanBlockLosesOnlyTheTracebackTail) {
    const bytes bits = random_bits(3000, 10);
    const floats llr = clean_stream(kK7, 2, 7, 0, bits, 8.0f);
    const bytes expect(bits.begin(), bits.end() - 34);
    Vit d(kK7, 2, 7, 0, 35);
    EXPECT_EQ(d.decode(llr), expect);

    // Every even chunking, and any positive scaling, gives the same bits.
    for (const auto& chunks : std::vector<std::vector<size_t>>{{2}, {4}, {6}, {68}, {70}, {72}, {2, 10, 100, 8, 4096}})
        EXPECT_EQ(decode_chunked(kK7, 2, 7, 0, 35, llr, chunks), expect) << chunks[0];
    for (float scale : {1e-6f, 0.37f, 3.0f, 1e20f}) {
        floats s = llr;
        for (auto& x : s)
            x *= scale;
        Vit ds(kK7, 2, 7, 0, 35);
        EXPECT_EQ(ds.decode(s), expect) << scale;
    }
}

TEST(Viterbi, OtherCodesAndDepths) {
    // Rate 1/3 with inversion, rate 1 (a single polynomial), k 2 and k 9, and
    // depths from 1 up: every clean stream decodes to its bits.
    const uint32_t r3[3] = {0133, 0171, 0165};
    const uint32_t r1[1] = {0x13};
    const uint32_t k2[2] = {3, 1};
    const uint32_t k9[2] = {0561, 0753};
    const uint32_t r6[6] = {0x3F, 0x2B, 0x35, 0x19, 0x27, 0x1D};
    struct Case {
        const uint32_t* poly;
        size_t n;
        int k;
        uint32_t invert;
        uint64_t depth;
    } cases[] = {{r3, 3, 7, 5, 35}, {r1, 1, 5, 0, 20}, {k2, 2, 2, 1, 8}, {k9, 2, 9, 0, 50},
                 {r6, 6, 6, 0x2A, 30}, {kK7, 2, 7, 2, 1}, {kK7, 2, 7, 0, 2}, {kK7, 2, 7, 0, 64},
                 {kK7, 2, 7, 0, 65}, {kK7, 2, 7, 0, 96}, {kK7, 2, 7, 0, 300}};
    for (const Case& c : cases) {
        const bytes bits = random_bits(1500, static_cast<uint32_t>(c.depth + c.k));
        const floats llr = clean_stream(c.poly, c.n, c.k, c.invert, bits, 1.0f);
        Vit d(c.poly, c.n, c.k, c.invert, c.depth);
        ASSERT_NE(d.v, nullptr);
        EXPECT_EQ(d.decode(llr), bytes(bits.begin(), bits.end() - static_cast<ptrdiff_t>(c.depth - 1)))
            << "k " << c.k << " n " << c.n << " depth " << c.depth;
        EXPECT_EQ(decode_chunked(c.poly, c.n, c.k, c.invert, c.depth, llr, {c.n, 7 * c.n, 130 * c.n}),
                  bytes(bits.begin(), bits.end() - static_cast<ptrdiff_t>(c.depth - 1)));
    }
}

TEST(Viterbi, DepthOneEmitsFromTheFirstBranch) {
    const bytes bits = random_bits(100, 11);
    Vit d(kK7, 2, 7, 0, 1);
    EXPECT_EQ(viterbi_decode_max_out(d.v, 2), 1u);
    EXPECT_EQ(d.decode(clean_stream(kK7, 2, 7, 0, bits, 4.0f)), bits);
}

TEST(Viterbi, MaxOutAndRefusals) {
    const bytes bits = random_bits(200, 12);
    const floats llr = clean_stream(kK7, 2, 7, 0, bits, 8.0f);
    Vit d(kK7, 2, 7, 0, 35);
    EXPECT_EQ(viterbi_decode_max_out(d.v, 70), 1u);
    EXPECT_EQ(viterbi_decode_max_out(d.v, 68), 0u);
    EXPECT_EQ(viterbi_decode_max_out(d.v, 69), 0u);

    // 71 symbols (not a multiple of n), a short output, a NULL input: nothing
    // written, the decoder unchanged.
    const bytes fresh = d.blob();
    bytes out(100, 0xEE);
    EXPECT_EQ(viterbi_decode(d.v, llr.data(), 71, out.data(), out.size()), 0u);
    EXPECT_EQ(viterbi_decode(d.v, llr.data(), 72, out.data(), 1), 0u);
    EXPECT_EQ(viterbi_decode(d.v, nullptr, 72, out.data(), 10), 0u);
    EXPECT_EQ(viterbi_decode(d.v, llr.data(), 72, nullptr, 10), 0u);
    EXPECT_EQ(viterbi_decode(d.v, llr.data(), 0, out.data(), 10), 0u);
    EXPECT_EQ(out, bytes(100, 0xEE));
    EXPECT_EQ(d.blob(), fresh);

    // 68 symbols emit nothing yet consume 34 branches: the next two emit bit 0.
    EXPECT_EQ(viterbi_decode(d.v, llr.data(), 68, nullptr, 0), 0u);
    EXPECT_NE(d.blob(), fresh);
    EXPECT_EQ(viterbi_decode_max_out(d.v, 2), 1u);
    EXPECT_EQ(d.decode(llr.data() + 68, 2), bytes{bits[0]});
    // Once full, every branch emits.
    EXPECT_EQ(viterbi_decode_max_out(d.v, 130), 65u);
    EXPECT_EQ(viterbi_decode_max_out(d.v, 131), 65u);
    EXPECT_EQ(d.decode(llr.data() + 70, 130), bytes(bits.begin() + 1, bits.begin() + 66));
}

TEST(Viterbi, CreationRefusals) {
    const uint32_t zero[2] = {0171, 0};
    EXPECT_EQ(viterbi_create(kK7, 2, 7, 0, 0), nullptr);
    EXPECT_EQ(viterbi_create(nullptr, 2, 7, 0, 35), nullptr);
    EXPECT_EQ(viterbi_create(zero, 2, 7, 0, 35), nullptr);
    EXPECT_EQ(viterbi_create(kK7, 2, 10, 0, 35), nullptr);
    EXPECT_EQ(viterbi_create(kK7, 7, 7, 0, 35), nullptr);
    EXPECT_EQ(viterbi_create_code(nullptr, 35), nullptr);
    // Depths whose decision store (depth * 64 bytes) or blob would wrap or
    // exceed the cap.
    for (uint64_t depth : {uint64_t{1} << 62, uint64_t{1} << 58, ~uint64_t{0}, ~uint64_t{0} - 3,
                           uint64_t{VITERBI_DECISION_BYTES_MAX / 64 + 1}})
        EXPECT_EQ(viterbi_create(kK7, 2, 7, 0, depth), nullptr) << depth;
    const uint32_t k2[2] = {3, 1};
    EXPECT_EQ(viterbi_create(k2, 2, 2, 0, VITERBI_DECISION_BYTES_MAX / 2 + 1), nullptr);
    Vit ok(k2, 2, 2, 0, 1u << 20);
    EXPECT_NE(ok.v, nullptr);
    EXPECT_EQ(viterbi_state_bytes(ok.v), 80u + 2u * ((1u << 20) + 4));
}

TEST(Viterbi, BadSoftSymbolsDoNotStopTheDecoder) {
    const bytes bits = random_bits(2000, 13);
    floats llr = clean_stream(kK7, 2, 7, 0, bits, 4.0f);
    const float inf = std::numeric_limits<float>::infinity();
    // An erasure, and a correct symbol at infinite confidence: no error.
    llr[101] = std::numeric_limits<float>::quiet_NaN();
    llr[900] = llr[900] > 0 ? inf : -inf;
    Vit d(kK7, 2, 7, 0, 35);
    EXPECT_EQ(d.decode(llr), bytes(bits.begin(), bits.end() - 34));

    // +inf beside -inf (branch 250) and the largest finite values of both
    // signs (branch 650): one of each pair is wrong at a confidence nothing
    // outweighs, so bits near them may be lost, but decoding goes on.
    llr[500] = inf;
    llr[501] = -inf;
    llr[1300] = 3e38f;
    llr[1301] = -3e38f;
    Vit e(kK7, 2, 7, 0, 35);
    const bytes got = e.decode(llr);
    ASSERT_EQ(got.size(), bits.size() - 34);
    for (size_t i = 0; i < got.size(); ++i) {
        const bool near_bad = (i + 40 > 250 && i < 250 + 40) || (i + 40 > 650 && i < 650 + 40);
        if (!near_bad) {
            EXPECT_EQ(got[i], bits[i]) << i;
        }
    }
    const bytes blob = e.blob();
    for (uint32_t s = 0; s < 64; ++s) {
        float m;
        std::memcpy(&m, blob.data() + 80 + 4 * s, 4);
        EXPECT_TRUE(std::isfinite(m)) << s;
    }
}

TEST(Viterbi, PowerOfTwoScalingKeepsNoisyBitsWithinTheRange) {
    // Noisy symbols (magnitudes up to about 5): scaled by 2^j with every
    // nonzero magnitude between 2^-100 and the bound, the bits are exactly
    // those of the unscaled stream, at every kernel level.
    const bytes bits = random_bits(4000, 34);
    floats llr = clean_stream(kK7, 2, 7, 0, bits, 1.0f);
    std::mt19937 g(35);
    std::normal_distribution<float> noise(0.0f, 0.8f);
    float peak = 0.0f, low = 1e30f;
    for (auto& x : llr) {
        x += noise(g);
        peak = std::max(peak, std::fabs(x));
        if (x != 0.0f)
            low = std::min(low, std::fabs(x));
    }
    const int top = static_cast<int>(std::floor(std::log2(VITERBI_LLR_MAX / peak)));
    const int bottom = static_cast<int>(std::ceil(-100.0 - std::log2(low)));
    ASSERT_GT(top, 10);
    ASSERT_LT(bottom, -80);
    const int best = viterbi_detail::force_kernel_level(-1);
    for (int level = 0; level <= best; ++level) {
        viterbi_detail::force_kernel_level(level);
        Vit ref(kK7, 2, 7, 0, 35);
        const bytes expect = ref.decode(llr);
        for (int j : {bottom, -40, -1, 1, 7, top}) {
            floats s = llr;
            for (auto& x : s)
                x = std::ldexp(x, j);
            Vit d(kK7, 2, 7, 0, 35);
            EXPECT_EQ(d.decode(s), expect) << "level " << level << " 2^" << j;
        }
    }
    // With right sure symbols among them (3 %, at +-inf, which no factor
    // changes), for the paired code and one whose branches into a state can
    // both disagree with a sure symbol: the symbols of the paths that meet
    // them all scale, and no other path comes near.
    const uint32_t skew[2] = {0133, 0170};
    for (const uint32_t* poly : {kK7, skew}) {
        floats sure = clean_stream(poly, 2, 7, 0, bits, 1.0f);
        for (size_t i = 0; i < sure.size(); ++i)
            sure[i] = g() % 100 < 3 ? sure[i] * std::numeric_limits<float>::infinity() : sure[i] + noise(g);
        for (int level = 0; level <= best; ++level) {
            viterbi_detail::force_kernel_level(level);
            Vit ref(poly, 2, 7, 0, 35);
            const bytes expect = ref.decode(sure);
            for (int j : {-80, -40, -1, 1, 7, 10}) {
                floats s = sure;
                for (auto& x : s)
                    x = std::ldexp(x, j);
                Vit d(poly, 2, 7, 0, 35);
                EXPECT_EQ(d.decode(s), expect) << "level " << level << " 2^" << j;
            }
        }
    }
    viterbi_detail::force_kernel_level(-1);
}

TEST(Viterbi, BlobContinuesBitExactly) {
    // Noisy symbols, so metrics and decisions are not trivial.
    std::mt19937 g(14);
    std::normal_distribution<float> noise(0.0f, 0.9f);
    const bytes bits = random_bits(3000, 14);
    floats llr = clean_stream(kK7, 2, 7, 2, bits, 1.0f);
    for (auto& x : llr)
        x += noise(g);
    for (uint64_t depth : {uint64_t{35}, uint64_t{96}}) {
        for (size_t cut : {size_t{20}, size_t{68}, size_t{70}, size_t{2222}}) {
            Vit a(kK7, 2, 7, 2, depth), b(kK7, 2, 7, 2, depth);
            a.decode(llr.data(), cut);
            const bytes blob = a.blob();
            ASSERT_EQ(blob.size(), 80u + 64u * (depth + 4));
            ASSERT_EQ(viterbi_set_state(b.v, blob.data()), 0);
            EXPECT_EQ(b.blob(), blob);
            EXPECT_EQ(b.decode(llr.data() + cut, llr.size() - cut), a.decode(llr.data() + cut, llr.size() - cut))
                << depth << " " << cut;
        }
    }
    // Reset restores the start state exactly.
    Vit a(kK7, 2, 7, 2, 35), fresh(kK7, 2, 7, 2, 35);
    a.decode(llr.data(), 500);
    viterbi_reset(a.v);
    EXPECT_EQ(a.blob(), fresh.blob());
}

TEST(Viterbi, BlobRefusals) {
    std::mt19937 g(15);
    std::normal_distribution<float> noise(0.0f, 0.8f);
    floats llr = clean_stream(kK7, 2, 7, 0, random_bits(300, 15), 1.0f);
    for (auto& x : llr)
        x += noise(g);
    Vit src(kK7, 2, 7, 0, 35);
    src.decode(llr.data(), 300);
    const bytes good = src.blob();

    Vit target(kK7, 2, 7, 0, 35);
    target.decode(llr.data() + 300, 200);
    const bytes before = target.blob();
    auto patched = [&](size_t off, const void* v, size_t w) {
        bytes b = good;
        std::memcpy(b.data() + off, v, w);
        return b;
    };
    const uint64_t D = 35, D1 = 36, D_other = 34;
    const uint32_t k5 = 5, n3 = 3, inv = 1, poly = 0165;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<bytes> bad = {
        patched(16, &D_other, 8), // another depth
        patched(24, &D, 8),       // pos = D
        patched(32, &D1, 8),      // count > D
        patched(40, &k5, 4),      // k
        patched(44, &n3, 4),      // n
        patched(48, &inv, 4),     // invert
        patched(56, &poly, 4),    // second polynomial
        patched(80 + 4 * 9, &nan, 4),
        patched(80, &inf, 4),
        patched(0, "VTRX", 4),
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(viterbi_set_state(target.v, bad[i].data()), -4) << i;
        EXPECT_EQ(target.blob(), before) << i;
    }
    // A decoder of another constraint length or depth refuses by size.
    const uint32_t k5p[2] = {023, 035};
    Vit other_k(k5p, 2, 5, 0, 35), other_d(kK7, 2, 7, 0, 34);
    EXPECT_EQ(viterbi_set_state(other_k.v, good.data()), -4);
    EXPECT_EQ(viterbi_set_state(other_d.v, good.data()), -4);
    // count = D with pos = D - 1 is a legal state.
    const uint64_t last = D - 1;
    EXPECT_EQ(viterbi_set_state(target.v, patched(24, &last, 8).data()), 0);
}

// ---- fast path against the reference -------------------------------------------

namespace {

struct LevelGuard {
    ~LevelGuard() { viterbi_detail::force_kernel_level(-1); }
};

// Decodes llr in random chunks at kernel level `level`: mode 0 throughout,
// mode 1 alternating with the reference, mode 2 with a blob round trip every
// third chunk. Returns the bits and the final blob.
std::pair<bytes, bytes> decode_paths(const uint32_t* poly, size_t n, int k, uint32_t invert, uint64_t depth,
                                     const floats& llr, uint32_t seed, int level, int mode) {
    LevelGuard guard;
    Vit d(poly, n, k, invert, depth);
    std::mt19937 g(seed);
    bytes got;
    size_t i = 0;
    for (int chunk = 0; i < llr.size(); ++chunk) {
        const size_t m = std::min<size_t>((1 + g() % 300) * n, llr.size() - i);
        viterbi_detail::force_kernel_level(mode == 1 && chunk % 2 == 1 ? 0 : level);
        if (mode == 2 && chunk % 3 == 2) { // a round trip through the blob
            const bytes b = d.blob();
            EXPECT_EQ(viterbi_set_state(d.v, b.data()), 0);
        }
        const bytes part = d.decode(llr.data() + i, m);
        got.insert(got.end(), part.begin(), part.end());
        i += m;
    }
    return {got, d.blob()};
}

} // namespace

TEST(Viterbi, FastPathGivesTheReferenceBits) {
    // Noisy streams with bad values mixed in, for every constraint length the
    // fast path takes, every register width and the traceback beyond them;
    // decoded on the reference path, on the fast path, alternating between
    // them, and through blob round trips, at every kernel level this processor
    // runs: the same bits and the same blobs.
    const uint32_t r1[1] = {0x2B};
    const uint32_t k6[2] = {053, 075};
    const uint32_t k8[3] = {0247, 0331, 0365};
    const uint32_t k9[2] = {0561, 0753};
    const uint32_t r5[5] = {0x35, 0x2B, 0x3D, 0x27, 0x39};
    const uint32_t r6[6] = {0x1FF, 0x16F, 0x1B5, 0x1D3, 0x13D, 0x15B};
    const uint32_t k5[3] = {025, 033, 037};
    // Polynomials that skip the oldest or the newest bit: the upper states'
    // branch outputs are not the lower ones' crosswise.
    const uint32_t skew7[2] = {0171, 0132};
    const uint32_t skew5[2] = {016, 033};
    struct Case {
        const uint32_t* poly;
        size_t n;
        int k;
        uint32_t invert;
        uint64_t depth;
    } cases[] = {{kK7, 2, 7, 0, 35}, {kK7, 2, 7, 2, 1},  {kK7, 2, 7, 0, 64}, {kK7, 2, 7, 0, 65},
                 {kK7, 2, 7, 1, 96}, {kK7, 2, 7, 0, 128}, {kK7, 2, 7, 0, 129}, {r1, 1, 6, 0, 30},
                 {k6, 2, 6, 3, 2},   {k8, 3, 8, 5, 40},   {k9, 2, 9, 0, 100}, {k9, 2, 9, 1, 140},
                 {r5, 5, 6, 0x11, 45}, {r6, 6, 9, 0x2A, 60}, {k5, 3, 5, 4, 64}, {k5, 2, 5, 0, 100},
                 {k6, 2, 6, 0, 500}, {skew7, 2, 7, 0, 35}, {skew7, 2, 7, 1, 100}, {skew5, 2, 5, 0, 20}};
    const int best = viterbi_detail::force_kernel_level(-1);
    if (best == 0)
        GTEST_LOG_(INFO) << "no fast kernel on this processor: the reference is compared with itself";
    std::mt19937 g(50);
    for (const Case& c : cases) {
        const size_t nbits = kSanitized ? 1500 : 6000;
        floats llr = clean_stream(c.poly, c.n, c.k, c.invert, random_bits(nbits, g()), 1.0f);
        std::normal_distribution<float> noise(0.0f, 0.9f);
        for (auto& x : llr)
            x += noise(g);
        const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), 3e38f, -2e31f, -0.0f, 0.0f};
        for (int i = 0; i < 40; ++i)
            llr[g() % llr.size()] = specials[g() % 7];
        const auto ref = decode_paths(c.poly, c.n, c.k, c.invert, c.depth, llr, 7, 0, 0);
        for (int level = 1; level <= best; ++level)
            for (int mode : {0, 1, 2}) {
                const auto got = decode_paths(c.poly, c.n, c.k, c.invert, c.depth, llr, 7, level, mode);
                EXPECT_EQ(got.first, ref.first)
                    << "k " << c.k << " n " << c.n << " depth " << c.depth << " level " << level << " mode " << mode;
                EXPECT_EQ(got.second, ref.second) << "k " << c.k << " depth " << c.depth << " level " << level;
            }
    }
}

TEST(Viterbi, RestoredMetricsNeedNotPeakAtZero) {
    // A blob's metrics may be any finite values: the best above 0, below it,
    // tied, or -0. A few branches after the restore (before the decoder has
    // normalised its way back) the fast paths must hold the reference's
    // metrics to the bit, for the paired codes as for the others.
    const uint32_t k6[2] = {053, 075};
    const uint32_t k9[2] = {0561, 0753};
    const uint32_t k8[3] = {0247, 0331, 0365};
    struct Code {
        const uint32_t* poly;
        size_t n;
        int k;
    } codes[] = {{kK7, 2, 7}, {k6, 2, 6}, {k9, 2, 9}, {k8, 3, 8}};
    // How the restored metrics are altered: every one shifted, or one state's
    // set (the best one when `which` is -1).
    struct Alter {
        float value;
        bool shift;
        int which;
    } alters[] = {{0.5f, true, 0},   {1e-3f, true, 0},  {-1e-3f, true, 0}, {40.0f, true, 0},
                  {-0.0f, false, -1}, {1e-6f, false, 5}, {0.0f, false, 3}, {-0.0f, false, 0}};
    const int best = viterbi_detail::force_kernel_level(-1);
    LevelGuard guard;
    std::mt19937 g(61);
    std::normal_distribution<float> noise(0.0f, 0.9f);
    for (const Code& c : codes) {
        floats llr = clean_stream(c.poly, c.n, c.k, 0, random_bits(400, g()), 1.0f);
        for (auto& x : llr)
            x += noise(g);
        const size_t cut = 150 * c.n;
        Vit a(c.poly, c.n, c.k, 0, 35);
        a.decode(llr.data(), cut);
        const bytes blob = a.blob();
        const uint32_t ns = 1u << (c.k - 1);
        for (const Alter& alt : alters) {
            bytes changed = blob;
            float m[256];
            std::memcpy(m, changed.data() + 80, 4 * ns);
            const uint32_t top = static_cast<uint32_t>(std::max_element(m, m + ns) - m);
            for (uint32_t s = 0; s < ns; ++s)
                if (alt.shift)
                    m[s] += alt.value;
                else if (s == (alt.which < 0 ? top : static_cast<uint32_t>(alt.which)))
                    m[s] = alt.value;
            std::memcpy(changed.data() + 80, m, 4 * ns);
            for (size_t branches : {size_t{1}, size_t{2}, size_t{9}}) {
                bytes ref_bits, ref_blob;
                for (int level = 0; level <= best; ++level) {
                    viterbi_detail::force_kernel_level(level);
                    Vit d(c.poly, c.n, c.k, 0, 35);
                    ASSERT_EQ(viterbi_set_state(d.v, changed.data()), 0);
                    const bytes bits = d.decode(llr.data() + cut, branches * c.n);
                    if (level == 0) {
                        ref_bits = bits;
                        ref_blob = d.blob();
                        continue;
                    }
                    EXPECT_EQ(bits, ref_bits) << "k " << c.k << " value " << alt.value << " level " << level;
                    EXPECT_EQ(d.blob(), ref_blob) << "k " << c.k << " value " << alt.value << " shift " << alt.shift
                                                  << " state " << alt.which << " branches " << branches
                                                  << " level " << level;
                }
            }
        }
    }
}

// ---- the traceback against a full traceback for every bit ---------------------

namespace {

struct Code {
    const uint32_t* poly;
    size_t n;
    int k;
    uint32_t invert;
};

// The decoder written out plainly: the add-compare-select rule over every
// state, every decision row kept, and for every bit a full traceback of
// D - 1 rows from the best state. A soft symbol beyond the bound is sure: it
// adds nothing to the sums, and a pattern loses twice the bound for each sure
// symbol it disagrees with, beyond the fewest any pattern of the code has.
bytes plain_decode(const Code& c, uint64_t depth, const floats& llr) {
    const uint32_t ns = 1u << (c.k - 1), top = static_cast<uint32_t>(c.k - 2);
    auto outputs = [&](uint32_t reg) {
        uint32_t o = 0;
        for (size_t j = 0; j < c.n; ++j)
            o |= static_cast<uint32_t>(__builtin_parity(reg & c.poly[j]) ^ ((c.invert >> j) & 1u)) << j;
        return o;
    };
    std::vector<uint32_t> out0(ns), out1(ns);
    for (uint32_t s = 0; s < ns; ++s) {
        const uint32_t reg = ((2 * s) & (ns - 1)) | ((s >> top) << (c.k - 1));
        out0[s] = outputs(reg);
        out1[s] = outputs(reg + 1);
    }
    std::vector<bool> carried(1u << c.n, false);
    for (uint32_t s = 0; s < ns; ++s)
        carried[out0[s]] = carried[out1[s]] = true;
    floats m(ns, -8.5070587e37f), mn(ns);
    m[0] = 0.0f;
    std::vector<bytes> rows;
    bytes got;
    for (size_t j = 0; j + c.n <= llr.size(); j += c.n) {
        float bm[64];
        int against[64];
        int least = 99;
        for (uint32_t p = 0; p < (1u << c.n); ++p) {
            float acc = 0.0f;
            against[p] = 0;
            for (size_t l = 0; l < c.n; ++l) {
                const float x = llr[j + l];
                const bool one = (p >> l) & 1u;
                if (std::fabs(x) > VITERBI_LLR_MAX)
                    against[p] += one != (x < 0.0f);
                else if (!std::isnan(x))
                    acc += one ? -x : x;
            }
            bm[p] = acc;
            if (carried[p])
                least = std::min(least, against[p]);
        }
        for (uint32_t p = 0; p < (1u << c.n); ++p)
            if (against[p] > least)
                bm[p] -= 2.0f * VITERBI_LLR_MAX * static_cast<float>(against[p] - least);
        bytes row(ns);
        float best_m = -3.4028235e38f;
        uint32_t best = 0;
        for (uint32_t s = 0; s < ns; ++s) {
            const float c0 = m[(2 * s) & (ns - 1)] + bm[out0[s]];
            const float c1 = m[((2 * s) & (ns - 1)) + 1] + bm[out1[s]];
            row[s] = c1 > c0;
            mn[s] = c1 > c0 ? c1 : c0;
            if (mn[s] > best_m) {
                best_m = mn[s];
                best = s;
            }
        }
        for (uint32_t s = 0; s < ns; ++s)
            m[s] = mn[s] - best_m;
        rows.push_back(row);
        if (rows.size() >= depth) {
            uint32_t s = best;
            for (uint64_t i = 0; i + 1 < depth; ++i)
                s = ((2 * s) | rows[rows.size() - 1 - i][s]) & (ns - 1);
            got.push_back(static_cast<uint8_t>(s >> top));
        }
    }
    return got;
}

// Decodes in blocks of the given branch counts (cycled) at a kernel level.
// With `restore`, before every block the decoder's blob is taken, other
// symbols are decoded, and the blob is put back.
bytes decode_blocks(const Code& c, uint64_t depth, const floats& llr, const std::vector<size_t>& blocks, int level,
                    bool restore = false) {
    LevelGuard guard;
    viterbi_detail::force_kernel_level(level);
    Vit d(c.poly, c.n, c.k, c.invert, depth);
    const floats other(40 * c.n, -0.7f);
    bytes got;
    for (size_t i = 0, b = 0; i < llr.size(); ++b) {
        const size_t m = std::min(blocks[b % blocks.size()] * c.n, llr.size() - i);
        if (restore) {
            const bytes blob = d.blob();
            d.decode(other);
            EXPECT_EQ(viterbi_set_state(d.v, blob.data()), 0);
        }
        const bytes part = d.decode(llr.data() + i, m);
        got.insert(got.end(), part.begin(), part.end());
        i += m;
    }
    return got;
}

// Soft symbols: noisy ones at a noise level, or the adversarial kinds.
// `sure`: noisy symbols of size 1e-4 with sure ones (right and wrong, alone,
// in runs and contradicting each other) and symbols at the bound.
enum class Stream { noisy, zeros, constant, three_levels, clean_ties, specials, sure };

floats make_stream(const Code& c, Stream kind, size_t branches, float sigma, uint32_t seed) {
    std::mt19937 g(seed);
    floats llr = clean_stream(c.poly, c.n, c.k, c.invert, random_bits(branches, seed), 1.0f);
    std::normal_distribution<float> noise(0.0f, sigma);
    size_t run = 0; // sure symbols still to come in a run
    for (auto& x : llr) {
        switch (kind) {
        case Stream::noisy: x += noise(g); break;
        case Stream::zeros: x = 0.0f; break;                                   // every metric ties
        case Stream::constant: x = 0.5f; break;                                // the same branch metrics throughout
        case Stream::three_levels: x = static_cast<float>(g() % 3) - 1.0f; break; // exact ties everywhere
        case Stream::clean_ties: x = (g() % 4 == 0) ? -x : x; break;           // errors at +-1: equal sums
        case Stream::specials: {
            const float s[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), 3e38f, 0.0f, -0.0f};
            x = g() % 5 == 0 ? s[g() % 6] : x + noise(g);
            break;
        }
        case Stream::sure: {
            const float sure[] = {std::numeric_limits<float>::infinity(), 1e8f, std::nextafter(65536.0f, 1e9f),
                                  3.4028235e38f};
            const float at = x > 0.0f ? sure[g() % 4] : -sure[g() % 4];
            if (run == 0 && g() % 150 == 0)
                run = 1 + g() % 40;
            const uint32_t r = g() % 100;
            if (run > 0) {
                --run;
                x = r < 10 ? -at : at;
            } else if (r < 6) {
                x = r < 5 ? at : -at; // one in six of these wrong
            } else if (r < 8) {
                x = r < 7 ? 65536.0f : -65536.0f; // at the bound: a magnitude
            } else if (r < 9) {
                x = std::numeric_limits<float>::quiet_NaN();
            } else {
                x = 1e-4f * (x + noise(g));
            }
            break;
        }
        }
    }
    return llr;
}

} // namespace

TEST(Viterbi, TracebackGivesTheFullTracebacksBits) {
    // Low noise (the traces merge at once), heavy noise (they part for many
    // rows, up to the whole depth), ties of every kind, and the depths where
    // the trace is one or two rows; every kernel level, several block sizes
    // and restores from blobs (after which the trace starts afresh).
    const uint32_t k3[2] = {07, 05};
    const uint32_t k5[3] = {025, 033, 037};
    const uint32_t k9[2] = {0561, 0753};
    const uint32_t skew7[2] = {0171, 0132};
    const uint32_t k8[2] = {0371, 0247};
    // Outputs 0 and 2 alike: sure symbols there that contradict each other
    // meet no pattern of the code.
    const uint32_t rep7[3] = {0171, 0133, 0171};
    struct Case {
        Code code;
        uint64_t depth;
        Stream kind;
        float sigma;
    } cases[] = {
        {{kK7, 2, 7, 0}, 35, Stream::noisy, 0.5f},         {{kK7, 2, 7, 0}, 35, Stream::noisy, 1.4f},
        {{kK7, 2, 7, 2}, 1, Stream::noisy, 1.0f},          {{kK7, 2, 7, 0}, 2, Stream::noisy, 1.0f},
        {{kK7, 2, 7, 0}, 3, Stream::three_levels, 0.0f},   {{kK7, 2, 7, 0}, 35, Stream::zeros, 0.0f},
        {{kK7, 2, 7, 0}, 35, Stream::constant, 0.0f},      {{kK7, 2, 7, 0}, 35, Stream::three_levels, 0.0f},
        {{kK7, 2, 7, 1}, 64, Stream::clean_ties, 0.0f},    {{kK7, 2, 7, 0}, 200, Stream::noisy, 1.2f},
        {{kK7, 2, 7, 0}, 35, Stream::specials, 0.8f},      {{k3, 2, 3, 0}, 2, Stream::three_levels, 0.0f},
        {{k3, 2, 3, 1}, 10, Stream::noisy, 1.0f},          {{k5, 3, 5, 4}, 20, Stream::clean_ties, 0.0f},
        {{k9, 2, 9, 0}, 45, Stream::noisy, 1.1f},          {{k9, 2, 9, 0}, 1, Stream::three_levels, 0.0f},
        {{skew7, 2, 7, 0}, 35, Stream::three_levels, 0.0f}, {{skew7, 2, 7, 0}, 2, Stream::noisy, 1.0f},
        {{k8, 2, 8, 1}, 40, Stream::noisy, 1.2f},          {{k8, 2, 8, 0}, 3, Stream::three_levels, 0.0f},
        {{kK7, 2, 7, 0}, 35, Stream::sure, 0.9f},          {{kK7, 2, 7, 1}, 2, Stream::sure, 1.2f},
        {{k9, 2, 9, 0}, 45, Stream::sure, 0.9f},           {{skew7, 2, 7, 0}, 35, Stream::sure, 0.9f},
        {{k5, 3, 5, 4}, 20, Stream::sure, 1.2f},           {{k3, 2, 3, 0}, 10, Stream::sure, 0.9f},
        {{k8, 2, 8, 1}, 40, Stream::sure, 1.0f},           {{rep7, 3, 7, 2}, 35, Stream::sure, 1.0f},
    };
    const int best = viterbi_detail::force_kernel_level(-1);
    uint32_t seed = 70;
    for (const Case& c : cases) {
        const floats llr = make_stream(c.code, c.kind, kSanitized ? 600 : 2000, c.sigma, ++seed);
        const bytes want = plain_decode(c.code, c.depth, llr);
        ASSERT_EQ(want.size(), llr.size() / c.code.n - (c.depth - 1));
        for (int level = 0; level <= best; ++level) {
            for (const auto& blocks : std::vector<std::vector<size_t>>{{4096}, {1}, {1, 2, 35, 3, 300}})
                EXPECT_EQ(decode_blocks(c.code, c.depth, llr, blocks, level), want)
                    << "k " << c.code.k << " depth " << c.depth << " stream " << static_cast<int>(c.kind)
                    << " level " << level << " blocks " << blocks.size();
            EXPECT_EQ(decode_blocks(c.code, c.depth, llr, {7, 50}, level, true), want)
                << "k " << c.code.k << " depth " << c.depth << " stream " << static_cast<int>(c.kind)
                << " level " << level << " with restores";
        }
    }
}

namespace {

// The bits of one stream decode (depth 35) of the noisy symbols of `bits`
// (BPSK at Eb/N0 ebn0_db, the code's rate counted) times `scale`, with the
// symbols at `sure` replaced by their correct sign times `mult`, and its bit
// errors.
struct SureRun {
    bytes got;
    size_t errors;
};
SureRun decode_with_sure(const Code& c, const bytes& bits, double ebn0_db, double scale,
                         const std::vector<size_t>& sure, float mult, uint32_t seed) {
    Enc e(c.poly, c.n, c.k, c.invert);
    const bytes sym = e.encode(bits);
    std::mt19937 g(seed);
    const double es = std::pow(10.0, ebn0_db / 10.0) / static_cast<double>(c.n);
    std::normal_distribution<double> noise(0.0, std::sqrt(1.0 / (2.0 * es)));
    floats llr(sym.size());
    for (size_t i = 0; i < sym.size(); ++i)
        llr[i] = static_cast<float>(scale * ((sym[i] ? -1.0 : 1.0) + noise(g)));
    for (size_t i : sure)
        llr[i] = sym[i] ? -mult : mult;
    Vit d(c.poly, c.n, c.k, c.invert, 35);
    SureRun r{d.decode(llr), 0};
    for (size_t i = 0; i < r.got.size(); ++i)
        r.errors += r.got[i] != bits[i];
    return r;
}

} // namespace

TEST(Viterbi, SureSymbolsDecodeAsWellAsConfidentOnes) {
    // A share of the soft symbols replaced by their correct sign, beside
    // noisy symbols of sizes 1e-6 to 1e4: a moderate confidence (x20, or the
    // bound for the largest size) against sure ones just past the bound, at
    // 1e8, at the largest float and at infinity. A sure symbol is one
    // constraint whatever its size, so all of those decode to the same bits;
    // and as it adds nothing to the path metrics of the patterns that agree
    // with it, it costs the small symbols none of their resolution (a sure
    // symbol of 65536 added to metrics of 1e-4 left every state equal, 50 to
    // 130 times the errors): as good as the moderate one, up to near-tie
    // roundings of a few bits either way. The paired kernel (K = 7), a code
    // whose two branches into a state can both disagree with a sure symbol,
    // and a rate 1/3 code whose symbols take the general kernels.
    const uint32_t skew[2] = {0133, 0170};
    const uint32_t r3[3] = {0247, 0331, 0365};
    const float inf = std::numeric_limits<float>::infinity();
    const Code codes[] = {{kK7, 2, 7, 0}, {skew, 2, 7, 0}, {r3, 3, 8, 0}};
    struct Case {
        double ebn0_db, share;
    } cases[] = {{3.0, 0.01}, {2.0, 0.05}, {1.0, 0.01}, {4.0, 0.05}};
    const size_t n_bits = kSanitized ? 10000 : 100000;
    const bytes bits = random_bits(n_bits, 31);
    for (const Code& c : codes) {
        for (const Case& cs : cases) {
            std::mt19937 g(32);
            std::vector<size_t> sure;
            for (size_t i = 0; i < c.n * n_bits; ++i)
                if (std::uniform_real_distribution<double>(0.0, 1.0)(g) < cs.share)
                    sure.push_back(i);
            for (double scale : {1.0, 1e-3, 1e-4, 1e-6, 1e4}) {
                const float moderate = static_cast<float>(std::min(20.0 * scale, double{VITERBI_LLR_MAX}));
                const size_t want = decode_with_sure(c, bits, cs.ebn0_db, scale, sure, moderate, 33).errors;
                const bytes at_inf = decode_with_sure(c, bits, cs.ebn0_db, scale, sure, inf, 33).got;
                for (float mult : {std::nextafter(VITERBI_LLR_MAX, inf), 1e8f, 3.4028235e38f, inf}) {
                    const SureRun r = decode_with_sure(c, bits, cs.ebn0_db, scale, sure, mult, 33);
                    EXPECT_LE(r.errors, want + want / 50 + 2)
                        << "k " << c.k << " " << cs.ebn0_db << " dB share " << cs.share << " scale " << scale
                        << " x" << mult;
                    EXPECT_EQ(r.got, at_inf) << "k " << c.k << " scale " << scale << " x" << mult;
                }
            }
        }
    }
}

TEST(Viterbi, ContradictingSureSymbolsThatNoPatternMeetsAreErasures) {
    // A code whose outputs 0 and 2 are alike: a sure 0 and a sure 1 there can
    // both hold on no branch, so they say nothing, exactly as two erasures
    // (had they cost every pattern alike, the metrics of small symbols would
    // have rounded to one value and the trellis lost its history).
    const uint32_t rep7[3] = {0171, 0133, 0171};
    const float inf = std::numeric_limits<float>::infinity();
    const bytes bits = random_bits(3000, 36);
    floats llr = clean_stream(rep7, 3, 7, 0, bits, 1e-4f);
    std::mt19937 g(37);
    std::normal_distribution<float> noise(0.0f, 0.8e-4f);
    for (auto& x : llr)
        x += noise(g);
    floats erased = llr, contradicting = llr;
    for (size_t j = 0; j < bits.size(); j += 1 + g() % 20) {
        erased[3 * j] = erased[3 * j + 2] = 0.0f;
        contradicting[3 * j] = g() % 2 ? inf : -1e9f;
        contradicting[3 * j + 2] = contradicting[3 * j] > 0 ? -inf : 1e9f;
    }
    const int best = viterbi_detail::force_kernel_level(-1);
    LevelGuard guard;
    for (int level = 0; level <= best; ++level) {
        viterbi_detail::force_kernel_level(level);
        Vit a(rep7, 3, 7, 0, 35), b(rep7, 3, 7, 0, 35);
        const bytes want = a.decode(erased);
        EXPECT_EQ(b.decode(contradicting), want) << level;
        EXPECT_EQ(b.blob(), a.blob()) << level;
        size_t err = 0;
        for (size_t i = 0; i < want.size(); ++i)
            err += want[i] != bits[i];
        EXPECT_LT(err, bits.size() / 20) << level;
    }
}

TEST(Viterbi, ResetStartsTheTraceAfresh) {
    // After a stream of zeros every row of the last trace holds state 0; a new
    // stream from a reset whose first bit is 1 reaches state 0 six branches
    // on, so a trace that still followed the old one would emit a 0 there.
    const Code k7{kK7, 2, 7, 0};
    bytes ones(100, 0);
    ones[0] = 1;
    const floats zeros = clean_stream(kK7, 2, 7, 0, bytes(100, 0), 8.0f);
    const floats second = clean_stream(kK7, 2, 7, 0, ones, 8.0f);
    const int best = viterbi_detail::force_kernel_level(-1);
    for (int level = 0; level <= best; ++level) {
        LevelGuard guard;
        viterbi_detail::force_kernel_level(level);
        Vit d(kK7, 2, 7, 0, 35);
        d.decode(zeros);
        viterbi_reset(d.v);
        const bytes got = d.decode(second);
        EXPECT_EQ(got, plain_decode(k7, 35, second)) << level;
        EXPECT_EQ(got, bytes(ones.begin(), ones.end() - 34)) << level;
    }
}

TEST(Viterbi, EverySplitGivesTheFullTracebacksBits) {
    // One stream cut into two calls at every branch, at depths 1, 2 and 35.
    const Code k7{kK7, 2, 7, 0};
    const floats llr = make_stream(k7, Stream::noisy, 120, 1.3f, 90);
    const int best = viterbi_detail::force_kernel_level(-1);
    for (uint64_t depth : {uint64_t{1}, uint64_t{2}, uint64_t{35}}) {
        const bytes want = plain_decode(k7, depth, llr);
        for (int level = 0; level <= best; ++level)
            for (size_t cut = 0; cut <= 120; ++cut)
                EXPECT_EQ(decode_blocks(k7, depth, llr, {cut, 120}, level), want)
                    << "depth " << depth << " level " << level << " cut " << cut;
    }
}

#ifdef OV_TEST_COUNT_ALLOCS
TEST(Viterbi, AllocationFailuresAndNoAllocationWhileDecoding) {
    // Every allocation of creation made to fail in turn: NULL, nothing held.
    for (uint64_t depth : {uint64_t{35}, uint64_t{100}, uint64_t{200}}) {
        for (long i = 1;; ++i) {
            const long live = g_live.load();
            g_fail_in.store(i);
            viterbi_t* v = viterbi_create(kK7, 2, 7, 0, depth);
            g_fail_in.store(0);
            if (v) {
                viterbi_destroy(v);
                EXPECT_GT(i, 8) << "fewer allocations than arrays";
                break;
            }
            EXPECT_EQ(g_live.load(), live) << "allocation " << i << " depth " << depth;
        }
    }
    g_fail_in.store(1);
    EXPECT_EQ(conv_enc_create(kK7, 2, 7, 0), nullptr);
    g_fail_in.store(0);

    // Decoding, scoring and encoding allocate nothing.
    const bytes bits = random_bits(3000, 60);
    const floats llr = clean_stream(kK7, 2, 7, 0, bits, 1.0f);
    Vit d(kK7, 2, 7, 0, 35);
    Enc e(kK7, 2, 7);
    bytes out(3000), sym(6000);
    const long before = g_allocs.load();
    viterbi_decode(d.v, llr.data(), llr.size(), out.data(), out.size());
    node_sync_result_t r;
    node_sync_scan(d.v, llr.data(), llr.size(), &r);
    conv_enc_encode(e.e, bits.data(), bits.size(), sym.data(), sym.size());
    EXPECT_EQ(g_allocs.load(), before);
}
#endif

// ---- interoperability with libfec ---------------------------------------------

TEST(Viterbi, LibfecDecodesOurEncoder) {
    const size_t nbits = 2048;
    int polys[2] = {V27POLYB, V27POLYA};
    set_viterbi27_polynomial(polys);
    void* vp = create_viterbi27(static_cast<int>(nbits));
    ASSERT_NE(vp, nullptr);
    for (uint32_t seed = 20; seed < 23; ++seed) {
        bytes bits = random_bits(nbits, seed);
        bits.insert(bits.end(), 6, 0);
        Enc e(kK7, 2, 7);
        bytes sym = e.encode(bits);
        for (auto& s : sym)
            s = s ? 255 : 0;
        EXPECT_EQ(libfec_decode(vp, sym.data(), nbits), bytes(bits.begin(), bits.begin() + nbits));
    }
    delete_viterbi27(vp);
}

TEST(Viterbi, DecodesLibfecStreams) {
    for (int inverted = 0; inverted < 2; ++inverted) {
        const int polys[2] = {V27POLYB, inverted ? -V27POLYA : V27POLYA};
        bytes bits = random_bits(4000, 30 + inverted);
        bits.insert(bits.end(), 6 + 34, 0); // zero tail, then D - 1 flushing branches
        const bytes sym = libfec_encode(bits, polys);
        floats llr(sym.size());
        for (size_t i = 0; i < sym.size(); ++i)
            llr[i] = 127.5f - (sym[i] ? 255.0f : 0.0f);
        Vit d(kK7, 2, 7, inverted ? 2 : 0, 35);
        const bytes got = d.decode(llr);
        ASSERT_EQ(got.size(), 4006u);
        EXPECT_EQ(got, bytes(bits.begin(), bits.begin() + 4006));
    }
}

// ---- node synchronisation -----------------------------------------------------

TEST(NodeSync, FindsTheBranchPhase) {
    const bytes bits = random_bits(600, 40);
    const floats llr = clean_stream(kK7, 2, 7, 0, bits, 1.0f);
    Vit d(kK7, 2, 7, 0, 35);
    node_sync_result_t r{};
    ASSERT_EQ(node_sync_scan(d.v, llr.data(), llr.size(), &r), 1);
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(r.best_score, 0u);
    EXPECT_GT(r.second_score, 100u);
    EXPECT_EQ(r.margin, r.second_score - r.best_score);
    // a = 1199 rounded down to 1198 symbols = 599 branches: 599 - 69 compared.
    EXPECT_EQ(r.scored_symbols, 2u * (599 - 69));

    // The first symbol dropped: offset 1 restores the branch phase.
    ASSERT_EQ(node_sync_scan(d.v, llr.data() + 1, llr.size() - 1, &r), 1);
    EXPECT_EQ(r.offset, 1u);
    EXPECT_EQ(r.best_score, 0u);

    // scored_symbols is what node_sync_score compared on its reset decoder.
    viterbi_reset(d.v);
    EXPECT_EQ(node_sync_scored_symbols(d.v, 1198), r.scored_symbols);
    EXPECT_EQ(node_sync_scan(d.v, llr.data(), 137, &r), 1); // 68 branches: nothing compared
    EXPECT_EQ(r.scored_symbols, 0u);
    EXPECT_EQ(r.best_score, 0u);

    // Flipping k compared hard decisions of a decodable stream scores k.
    floats hit = llr;
    for (size_t i : {200u, 301u, 455u})
        hit[i] = -hit[i] * 0.01f;
    EXPECT_EQ(node_sync_score(d.v, hit.data(), hit.size()), 3u);
}

TEST(NodeSync, RateOneAndRefusals) {
    const uint32_t r1[1] = {0x13};
    const floats llr = clean_stream(r1, 1, 5, 0, random_bits(300, 41), 1.0f);
    Vit d(r1, 1, 5, 0, 10);
    node_sync_result_t r{};
    ASSERT_EQ(node_sync_scan(d.v, llr.data(), llr.size(), &r), 1);
    EXPECT_EQ(r.offset, 0u);
    EXPECT_EQ(r.second_score, r.best_score);
    EXPECT_EQ(r.margin, 0u);
    EXPECT_EQ(node_sync_scan(d.v, llr.data(), llr.size(), nullptr), 1);

    Vit k7(kK7, 2, 7, 0, 35);
    EXPECT_EQ(node_sync_scan(nullptr, llr.data(), 100, &r), 0);
    EXPECT_EQ(node_sync_scan(k7.v, nullptr, 100, &r), 0);
    EXPECT_EQ(node_sync_scan(k7.v, llr.data(), 1, &r), 0);
    EXPECT_EQ(node_sync_scan(k7.v, llr.data(), 2, &r), 0); // a = 1 symbol: no branch
    EXPECT_EQ(node_sync_scan(k7.v, llr.data(), 3, &r), 1); // one branch scored, nothing compared
    EXPECT_EQ(node_sync_score(nullptr, llr.data(), 10), 0u);
    EXPECT_EQ(node_sync_score(k7.v, nullptr, 10), 0u);
    EXPECT_EQ(node_sync_score(k7.v, llr.data(), 1), 0u);
    EXPECT_EQ(node_sync_scored_symbols(nullptr, 100), 0u);
}

// ---- coded bit error rate ------------------------------------------------------
//
// BPSK (bit 0 -> +1) over AWGN of variance 1/(2 R Eb/N0), R = 1/2, the
// received values used directly as LLRs; code 0o171/0o133. Terminated frames
// of 2048 data bits and 6 zero bits, so libfec's viterbi27 (8-bit symbols,
// chainback from state 0) decodes the same noisy symbols frame by frame while
// our decoders take them as one stream. Only data bits are counted.

namespace {

constexpr size_t kFrameData = 2048;
constexpr size_t kFrameBits = kFrameData + 6;

struct BerCounts {
    uint64_t bits = 0;
    uint64_t fec = 0;
    std::vector<uint64_t> ours; // one per depth
};

// Our decoder over the stream, with the transmitted stream bits it is checked
// against (the decoder lags by depth - 1 branches).
struct StreamDecoder {
    Vit d;
    uint64_t emitted = 0;
    uint64_t errors = 0;
    bytes out;
    explicit StreamDecoder(uint64_t depth) : d(kK7, 2, 7, 0, depth), out(kFrameBits) {}
    // tx[f % 2] holds the stream bits of frame f.
    void feed(const float* llr, size_t n, const bytes tx[2]) {
        const uint64_t w = viterbi_decode(d.v, llr, n, out.data(), out.size());
        for (uint64_t i = 0; i < w; ++i, ++emitted) {
            const uint64_t frame = emitted / kFrameBits, off = emitted % kFrameBits;
            if (off < kFrameData)
                errors += out[i] != tx[frame % 2][off];
        }
    }
};

// vp: a libfec decoder of kFrameData bits to run beside ours, or null.
BerCounts run_ber(double ebn0_db, uint64_t frames, const std::vector<uint64_t>& depths, void* vp, uint64_t seed) {
    const double ebn0 = std::pow(10.0, ebn0_db / 10.0);
    const float sigma = static_cast<float>(std::sqrt(1.0 / (2.0 * 0.5 * ebn0)));
    awgn_t* noise = awgn_create(seed, sigma);
    std::mt19937_64 g(seed);
    Enc enc(kK7, 2, 7);
    std::vector<StreamDecoder*> ours;
    for (uint64_t depth : depths)
        ours.push_back(new StreamDecoder(depth));

    BerCounts c;
    bytes tx[2] = {bytes(kFrameBits, 0), bytes(kFrameBits, 0)};
    bytes sym(2 * kFrameBits), q(2 * kFrameBits);
    floats llr(2 * kFrameBits);
    std::vector<ov_cf32> n(kFrameBits);
    for (uint64_t f = 0; f < frames; ++f) {
        bytes& b = tx[f % 2];
        for (size_t i = 0; i < kFrameData; i += 64) {
            const uint64_t r = g();
            for (size_t j = 0; j < 64; ++j)
                b[i + j] = (r >> j) & 1u;
        }
        conv_enc_encode(enc.e, b.data(), kFrameBits, sym.data(), sym.size());
        awgn_generate(noise, kFrameBits, n.data(), n.size());
        for (size_t i = 0; i < kFrameBits; ++i) {
            llr[2 * i] = (sym[2 * i] ? -1.0f : 1.0f) + n[i].re;
            llr[2 * i + 1] = (sym[2 * i + 1] ? -1.0f : 1.0f) + n[i].im;
        }
        for (StreamDecoder* d : ours)
            d->feed(llr.data(), llr.size(), tx);
        if (vp) {
            for (size_t i = 0; i < llr.size(); ++i)
                q[i] = static_cast<uint8_t>(std::clamp(std::floor(127.5f - 40.0f * llr[i] + 0.5f), 0.0f, 255.0f));
            const bytes got = libfec_decode(vp, q.data(), kFrameData);
            for (size_t i = 0; i < kFrameData; ++i)
                c.fec += got[i] != b[i];
        }
        c.bits += kFrameData;
    }
    // Flush each stream decoder with noiseless zero branches.
    for (StreamDecoder* d : ours) {
        const floats flush(2 * (viterbi_depth(d->d.v) - 1), 1.0f);
        d->feed(flush.data(), flush.size(), tx);
        EXPECT_EQ(d->emitted, frames * kFrameBits);
        c.ours.push_back(d->errors);
        delete d;
    }
    awgn_destroy(noise);
    return c;
}

double ratio(uint64_t a, uint64_t b) { return static_cast<double>(a) / static_cast<double>(b); }

} // namespace

TEST(ViterbiBer, MatchesTheSoftDecisionCurveAndLibfec) {
    // Textbook BER at 2, 3 and 4 dB, and at the default depth 35 the
    // truncation raises it to about 6.8e-3, 4.6e-4 and 1.8e-5.
    const double curve[3] = {5.0e-3, 3.6e-4, 1.7e-5};
    // Frames per point: about 1e6, 2e7 and 1e8 bits (under the sanitizer, or
    // on a processor without the fast decoder, the 3 and 4 dB points are cut
    // down and only reported).
    const bool full = !kSanitized && viterbi_detail::force_kernel_level(-1) > 0;
    const uint64_t scale = full ? 1 : 20;
    const uint64_t frames[3] = {489, 9766 / scale, 48829 / scale};
    // The three points run side by side, a thread each (the same streams and
    // counts as one after the other). libfec's tables are set up here first,
    // and each point has a decoder of its own.
    const int polys[2] = {V27POLYB, V27POLYA};
    set_viterbi27_polynomial(const_cast<int*>(polys));
    BerCounts counts[3];
    std::vector<std::thread> points;
    for (int p = 0; p < 3; ++p) {
        // Depth 96 and libfec (the slow one) where they are compared; at 4 dB
        // too few of libfec's errors would fit in the time.
        void* vp = p == 2 ? nullptr : create_viterbi27(kFrameData);
        points.emplace_back([&counts, &frames, p, vp] {
            counts[p] = run_ber(2.0 + p, frames[p], p == 2 ? std::vector<uint64_t>{35} : std::vector<uint64_t>{35, 96},
                                vp, 100 + p);
            if (vp)
                delete_viterbi27(vp);
        });
    }
    for (std::thread& t : points)
        t.join();
    for (int p = 0; p < 3; ++p) {
        const double db = 2.0 + p;
        const bool at4 = p == 2;
        const BerCounts& c = counts[p];
        const double ber35 = ratio(c.ours[0], c.bits);
        std::printf("Eb/N0 %.0f dB, %llu bits: depth 35 %.3g", db, static_cast<unsigned long long>(c.bits), ber35);
        if (!at4)
            std::printf(", depth 96 %.3g, libfec %.3g", ratio(c.ours[1], c.bits), ratio(c.fec, c.bits));
        std::printf(" (curve %.3g)\n", curve[p]);
        if (!full && p > 0)
            continue; // too few errors for a statement
        EXPECT_LE(ber35, 1.5 * curve[p]);
        EXPECT_GE(ber35, 0.8 * curve[p]);
        if (!at4) {
            EXPECT_NEAR(ratio(c.ours[1], c.fec), 1.0, 0.10);
            EXPECT_NEAR(ratio(c.fec, c.bits) / curve[p], 1.0, 0.25);
        }
    }
}

// Reset versus a fresh object for the encoder (its register) and the decoder (path metrics,
// traceback history, the emission count), each warmed on a stream that leaves them mid-way.
TEST(Viterbi, ResetRunsLikeAFreshObject) {
    std::mt19937 g(77);
    std::vector<uint8_t> warm_bits(101), bits(300);
    for (auto& b : warm_bits)
        b = g() & 1;
    for (auto& b : bits)
        b = g() & 1;
    ovtest::check_reset_like_fresh(
        [] { return ovtest::own(conv_enc_create(kK7, 2, 7, 0), conv_enc_destroy); },
        [&](conv_enc_t* e) {
            std::vector<uint8_t> out(2 * warm_bits.size());
            conv_enc_encode(e, warm_bits.data(), warm_bits.size(), out.data(), out.size());
        },
        conv_enc_reset,
        [&](conv_enc_t* e) {
            std::vector<uint8_t> out(2 * bits.size());
            conv_enc_encode(e, bits.data(), bits.size(), out.data(), out.size());
            const auto blob = ovtest::state_of(e, conv_enc_state_bytes, conv_enc_get_state);
            out.insert(out.end(), blob.begin(), blob.end());
            return out;
        });
    // Soft symbols of the encoded streams with noise: positive means bit 0.
    auto soft = [&](const std::vector<uint8_t>& b) {
        auto e = ovtest::own(conv_enc_create(kK7, 2, 7, 0), conv_enc_destroy);
        std::vector<uint8_t> c(2 * b.size());
        conv_enc_encode(e.get(), b.data(), b.size(), c.data(), c.size());
        std::normal_distribution<float> nd(0.0f, 0.6f);
        std::vector<float> llr(c.size());
        for (size_t i = 0; i < c.size(); ++i)
            llr[i] = (c[i] ? -1.0f : 1.0f) + nd(g);
        return llr;
    };
    const std::vector<float> warm_llr = soft(warm_bits), llr = soft(bits);
    ovtest::check_reset_like_fresh(
        [] { return ovtest::own(viterbi_create(kK7, 2, 7, 0, 35), viterbi_destroy); },
        [&](viterbi_t* v) {
            std::vector<uint8_t> out(warm_llr.size());
            ASSERT_GT(viterbi_decode(v, warm_llr.data(), warm_llr.size(), out.data(), out.size()), 0u);
        },
        viterbi_reset,
        [&](viterbi_t* v) {
            std::vector<uint8_t> out(llr.size());
            const size_t n = viterbi_decode(v, llr.data(), llr.size(), out.data(), out.size());
            out.resize(n);
            const auto blob = ovtest::state_of(v, viterbi_state_bytes, viterbi_get_state);
            out.insert(out.end(), blob.begin(), blob.end());
            return out;
        });
}
