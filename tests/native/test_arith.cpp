// Fixed-point kernels: the worked examples, then every kernel against an
// int64 (or 128-bit) model on random and extreme vectors (all minimum, all
// maximum, alternating) of every length 1..40 at every start offset 0..15,
// with shifts from -3 to 70. The extremes hit the traps of the usual SIMD
// shortcuts: pmulhrsw's (-32768)^2 and pmaddwd's 2^31 pair sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "arith/arith_kernels.h"

namespace arith_isa {
int force_kernel_level(int level); // test hook: 0 SSE2, 1 AVX2, 2 AVX-512 right shifts, -1 best
}

namespace {

// Runs `body` once per vector width this processor has, then restores the best.
template <class F>
void at_every_width(F body) {
    // Calling with -1 returns the highest level this processor supports. The loop then forces each
    // level from 0 up to that value, so a processor without AVX-512 never selects level 2.
    const int best = arith_isa::force_kernel_level(-1);
    for (int level = 0; level <= best; ++level) {
        SCOPED_TRACE(level == 2 ? "AVX-512" : level ? "AVX2" : "SSE2");
        arith_isa::force_kernel_level(level);
        body();
    }
    // This restores the best level so that later tests, and any code run after this helper, do not
    // stay on a narrower width.
    arith_isa::force_kernel_level(-1);
}

// C++ division truncates toward zero, so a negative quotient with a remainder is one too high. For
// example, a = -3 and b = 2 give q = -1 and remainder -1, and the function returns -2 =
// floor(-1.5). The sign test relies on b being positive.
int64_t floor_div(int64_t a, int64_t b) { // b > 0
    int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}
template <class T>
int64_t clampT(int64_t v) {
    return std::clamp<int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
}

// The rules of the kernels for a lane type T with F fractional bits (15 or 7).
template <class T, int F>
struct Model {
    // For 8- and 16-bit lanes the int64 sum cannot overflow, so the clamp alone gives saturation.
    // For example, 20000 + 20000 = 40000 becomes 32767.
    static int64_t add(int64_t a, int64_t b) { return clampT<T>(a + b); }
    static int64_t sub(int64_t a, int64_t b) { return clampT<T>(a - b); }
    // Adding 2^(F-1) before a floor division by 2^F rounds every tie upward, toward +infinity. For
    // F = 15, 16384·16384 = 2^28 gives (2^28 + 2^14) / 2^15 → 8192, and (-32768)^2 = 2^30 gives
    // 32768, which clamps to 32767.
    static int64_t mul(int64_t a, int64_t b) { return clampT<T>(floor_div(a * b + (int64_t{1} << (F - 1)), int64_t{1} << F)); }
    static int64_t shl(int64_t x, int s) {
        if (s <= 0)
            return x;
        // Above F, any nonzero lane saturates, since even 1·2^16 exceeds the int16 maximum.
        // Returning early also avoids computing 1 << s for s up to 70.
        if (s > F)
            return x > 0 ? std::numeric_limits<T>::max() : (x < 0 ? std::numeric_limits<T>::min() : 0);
        // With s ≤ F and |x| ≤ 2^F, the product stays at or below 2^30, so only the clamp can
        // change it.
        return clampT<T>(x * (int64_t{1} << s));
    }
    static int64_t shr(int64_t x, int s) {
        if (s <= 0)
            return x;
        // Above F the half-adding formula is not used: every negative input becomes -1 and every
        // other input becomes 0. So -32768 at s = 16 yields -1.
        if (s > F)
            return x < 0 ? -1 : 0;
        // Adding half and then flooring rounds ties up. For example, 102 >> 2 gives 104/4 = 26,
        // -100 >> 2 gives floor(-98/4) = -25, and -102 >> 2 gives -100/4 = -25.
        return floor_div(x + (int64_t{1} << (s - 1)), int64_t{1} << s);
    }
};
using M15 = Model<int16_t, 15>;
using M8 = Model<int8_t, 7>;

int64_t shl64_model(int64_t x, int s) {
    if (s <= 0)
        return x;
    if (s >= 63)
        return 0;
    // The shift is done on uint64_t, so bits that leave the top are discarded without saturation
    // and without signed overflow. For example, 100 << 3 = 800.
    return static_cast<int64_t>(static_cast<uint64_t>(x) << s);
}
int64_t shr64_model(int64_t x, int s) {
    if (s <= 0)
        return x;
    // Shifts of 63 or more map negatives to -1 and everything else to 0, bypassing the rounding
    // formula.
    if (s >= 63)
        return x < 0 ? -1 : 0;
    // The 128-bit sum cannot overflow even for INT64_MAX + 2^(s-1). For example, INT64_MAX >> 1
    // gives 2^63 / 2, which is 2^62.
    const __int128 num = __int128(x) + (__int128(1) << (s - 1));
    const __int128 den = __int128(1) << s;
    __int128 q = num / den;
    // This is the same floor correction as floor_div, applied to the 128-bit numerator.
    if (num % den != 0 && num < 0)
        --q;
    return static_cast<int64_t>(q);
}

// Random, all minimum, all maximum, and alternating minimum/maximum.
template <class T>
std::vector<std::vector<T>> patterns(size_t n, uint32_t seed) {
    std::mt19937_64 g(seed);
    std::vector<T> r(n), lo(n, std::numeric_limits<T>::min()), hi(n, std::numeric_limits<T>::max()), alt(n);
    for (size_t i = 0; i < n; ++i) {
        // The cast keeps only the low bits of each 64-bit draw.
        r[i] = static_cast<T>(g());
        // Even indexes hold the minimum and odd indexes hold the maximum, so neighbouring lanes
        // always differ by the full range.
        alt[i] = i % 2 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    }
    return {r, lo, hi, alt};
}

// A block starts at an offset up to 15 and runs up to 40 long, ending at most at element 55. With
// the 8 guard elements the buffer has 64 elements, so at least 9 trailing elements can catch an
// overrun.
constexpr size_t kMaxLen = 40, kOffsets = 16, kGuard = 8;
// Every byte of an untouched element holds this value, whatever the element width.
constexpr int8_t kFill = 0x5B;

// out[off .. off+len) checked against want(i); the bytes around it untouched.
template <class T, class Want>
void check_block(const std::vector<T>& buf, size_t off, size_t len, Want want, const char* what, int shift = 0) {
    for (size_t i = 0; i < len; ++i)
        ASSERT_EQ(int64_t(buf[off + i]), want(i)) << what << " len " << len << " off " << off << " i " << i << " s " << shift;
    // The expected untouched element is built byte by byte exactly as fresh fills the buffer, for
    // example 0x5B5B for int16.
    T fill;
    std::memset(&fill, kFill, sizeof fill);
    for (size_t i = 0; i < off; ++i)
        ASSERT_EQ(buf[i], fill) << what << " wrote before the block";
    for (size_t i = off + len; i < buf.size(); ++i)
        ASSERT_EQ(buf[i], fill) << what << " wrote past the block, len " << len << " off " << off;
}

template <class T>
std::vector<T> fresh(size_t n) {
    std::vector<T> v(n);
    std::memset(v.data(), kFill, n * sizeof(T));
    return v;
}

template <class T, class M, class Bin, class Dot, class Shift>
void sweep(Bin add, Bin sub, Bin mul, Dot dot, Shift shl, Shift shr, uint32_t seed) {
    // Each array has kMaxLen + kOffsets elements, so a block of 40 elements starting at offset 15
    // stays inside a.
    const auto pa = patterns<T>(kMaxLen + kOffsets, seed);
    const auto pb = patterns<T>(kMaxLen + kOffsets, seed + 1);
    for (size_t p = 0; p < pa.size(); ++p) {
        for (size_t q = 0; q < pb.size(); ++q) {
            for (size_t len = 1; len <= kMaxLen; ++len) {
                for (size_t off = 0; off < kOffsets; ++off) {
                    const T* a = pa[p].data() + off;
                    // Because 7 and 16 share no factor, each a offset maps to a distinct b offset.
                    // For example, offset 3 maps to 5.
                    const size_t boff = (off * 7) % kOffsets; // b at another alignment
                    const T* b = pb[q].data() + boff;
                    // b longer than a, then shorter: min(n_a, n_b) elements either way.
                    const size_t nb = (len + off) % 3 == 0 ? len / 2 + 1 : len + 3;
                    const size_t n = std::min(len, nb);
                    // Op pairs each binary kernel with its model and name, so add, sub and mul
                    // share one write-and-check loop.
                    struct Op {
                        Bin fn;
                        int64_t (*model)(int64_t, int64_t);
                        const char* name;
                    };
                    for (const Op& op : {Op{add, M::add, "add"}, Op{sub, M::sub, "sub"}, Op{mul, M::mul, "mul"}}) {
                        auto out = fresh<T>(kMaxLen + kOffsets + kGuard);
                        op.fn(a, len, b, nb, out.data() + off);
                        // Only n outputs are compared, but check_block also requires everything
                        // after off + n to remain fill. The kernel must therefore write exactly
                        // min(len, nb) elements.
                        check_block(out, off, n, [&](size_t i) { return op.model(a[i], b[i]); }, op.name);
                    }
                    int64_t want = 0;
                    for (size_t i = 0; i < n; ++i)
                        want += int64_t(a[i]) * b[i];
                    if constexpr (sizeof(T) == 1)
                        want = static_cast<int32_t>(static_cast<uint32_t>(want));
                    ASSERT_EQ(int64_t(dot(a, len, b, nb)), want) << "dot len " << len << " off " << off;
                    if (q != 0)
                        continue; // the shifts take one array
                    // The range covers negative shifts (identity), zero, shifts within F, shifts
                    // beyond F, and shifts beyond 64 bits.
                    for (int s = -3; s <= 70; ++s) {
                        // o2 starts as a copy of the freshly filled o1.
                        auto o1 = fresh<T>(kMaxLen + kOffsets + kGuard), o2 = o1;
                        shl(a, len, o1.data() + off, s);
                        shr(a, len, o2.data() + off, s);
                        check_block(o1, off, len, [&](size_t i) { return M::shl(a[i], s); }, "shl", s);
                        check_block(o2, off, len, [&](size_t i) { return M::shr(a[i], s); }, "shr", s);
                    }
                }
            }
        }
    }
}

// Over all -32768 every product is 2^30 and every pmaddwd pair would be 2^31.
void check_minimum_vectors() {
    for (size_t n = 1; n <= 40; ++n) {
        std::vector<int16_t> a(n, -32768), o(n);
        // Each lane is (-32768)^2 = 2^30, which rounds to 2^15 and must saturate to 32767.
        mul_q15(a.data(), n, a.data(), n, o.data());
        for (int16_t v : o)
            ASSERT_EQ(v, 32767);
        // From n = 2 onward the sum, 2^31 or more, no longer fits in 32 bits.
        ASSERT_EQ(dot_q15(a.data(), n, a.data(), n), int64_t(n) << 30);
        std::vector<int8_t> c(n, -128);
        ASSERT_EQ(dot_q8(c.data(), n, c.data(), n), int32_t(n) << 14);
    }
    // dot_q8 wraps modulo 2^32.
    std::vector<int8_t> big(1 << 18, -128);
    // 2^18 lanes of (-128)^2 = 2^14 sum to exactly 2^32, which wraps to 0. One more lane leaves
    // 16384.
    EXPECT_EQ(dot_q8(big.data(), big.size(), big.data(), big.size()), 0); // 2^18 * 2^14 = 2^32
    big.push_back(-128);
    EXPECT_EQ(dot_q8(big.data(), big.size(), big.data(), big.size()), 16384);
}

void check_i64_shifts() {
    auto pats = patterns<int64_t>(kMaxLen + kOffsets, 41);
    std::vector<int64_t> edges(kMaxLen + kOffsets);
    const int64_t e[] = {INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1, -1, 0, 1, 3, -3, (int64_t{1} << 62) - 1};
    for (size_t i = 0; i < edges.size(); ++i)
        edges[i] = e[i % std::size(e)];
    pats.push_back(edges);
    for (const auto& p : pats) {
        for (size_t len = 1; len <= kMaxLen; ++len) {
            for (size_t off = 0; off < kOffsets; ++off) {
                const int64_t* a = p.data() + off;
                for (int s = -3; s <= 70; ++s) {
                    auto o1 = fresh<int64_t>(kMaxLen + kOffsets + kGuard), o2 = o1;
                    shl_i64(a, len, o1.data() + off, s);
                    shr_i64(a, len, o2.data() + off, s);
                    check_block(o1, off, len, [&](size_t i) { return shl64_model(a[i], s); }, "shl_i64", s);
                    check_block(o2, off, len, [&](size_t i) { return shr64_model(a[i], s); }, "shr_i64", s);
                }
            }
        }
    }
}

} // namespace

TEST(Arith, Examples) {
    // The temporary vectors live until the end of each full call expression, so their data()
    // pointers remain valid for the kernel.
    auto q15 = [](std::initializer_list<int16_t> v) { return std::vector<int16_t>(v); };
    std::vector<int16_t> o(3);
    add_q15(q15({100, 20000, -20000}).data(), 3, q15({50, 20000, -20000}).data(), 3, o.data());
    EXPECT_EQ(o, q15({150, 32767, -32768}));
    sub_q15(q15({100, 0, -32768}).data(), 3, q15({50, 0, 10}).data(), 3, o.data());
    EXPECT_EQ(o, q15({50, 0, -32768}));
    // 32767^2 + 16384 = 1073692673, and dividing by 32768 floors to 32766.
    mul_q15(q15({16384, 16384, 32767}).data(), 3, q15({16384, -16384, 32767}).data(), 3, o.data());
    EXPECT_EQ(o, q15({8192, -8192, 32766}));
    const int16_t m = -32768;
    mul_q15(&m, 1, &m, 1, o.data());
    EXPECT_EQ(o[0], 32767);
    // The lengths differ (3 and 4), so only three pairs count: 100 + 400 + 900 = 1400.
    EXPECT_EQ(dot_q15(q15({100, 200, 300}).data(), 3, q15({1, 2, 3, 4}).data(), 4), 1400);
    shl_q15(q15({8192, 16384, 20000}).data(), 3, o.data(), 1);
    EXPECT_EQ(o, q15({16384, 32767, 32767}));
    // A shift of 16 exceeds F = 15, so nonzero lanes saturate.
    shl_q15(q15({5, 0, -5}).data(), 3, o.data(), 16);
    EXPECT_EQ(o, q15({32767, 0, -32768}));
    shl_q15(q15({5, 0, -5}).data(), 3, o.data(), -3);
    EXPECT_EQ(o, q15({5, 0, -5}));
    std::vector<int16_t> o4(4);
    shr_q15(q15({100, 101, 102, -100}).data(), 4, o4.data(), 2);
    EXPECT_EQ(o4, (std::vector<int16_t>{25, 25, 26, -25}));
    const int16_t m102 = -102;
    shr_q15(&m102, 1, o.data(), 2);
    EXPECT_EQ(o[0], -25);

    auto q8 = [](std::initializer_list<int8_t> v) { return std::vector<int8_t>(v); };
    std::vector<int8_t> b(3);
    // In Q7, 64·64 + 64 = 4160 gives 32 after /128, and -4096 + 64 = -4032 floors to -32.
    mul_q8(q8({64, 64, -64}).data(), 3, q8({64, -64, 64}).data(), 3, b.data());
    EXPECT_EQ(b, q8({32, -32, -32}));
    const int8_t m8 = -128;
    mul_q8(&m8, 1, &m8, 1, b.data());
    EXPECT_EQ(b[0], 127);
    EXPECT_EQ(dot_q8(q8({10, 20, 30}).data(), 3, q8({1, 2, 3}).data(), 3), 140);
    std::vector<int8_t> b4(4);
    // The rounded quotients are (10+2)/4 = 3, 13/4 = 3, 14/4 = 3 and -8/4 = -2.
    shr_q8(q8({10, 11, 12, -10}).data(), 4, b4.data(), 2);
    EXPECT_EQ(b4, (std::vector<int8_t>{3, 3, 3, -2}));

    std::vector<int64_t> w(3);
    const int64_t in64[] = {100, 200, -200};
    shl_i64(in64, 3, w.data(), 3);
    EXPECT_EQ(w, (std::vector<int64_t>{800, 1600, -1600}));
    shl_i64(in64, 3, w.data(), 63);
    EXPECT_EQ(w, (std::vector<int64_t>{0, 0, 0}));
    const int64_t q30 = 2 * 16384LL * 16384LL, imax = INT64_MAX, m7 = -7;
    // q30 equals 2^29, and (2^29 + 2^14) / 2^15 floors to 16384.
    shr_i64(&q30, 1, w.data(), 15);
    EXPECT_EQ(w[0], 16384);
    shr_i64(&imax, 1, w.data(), 1);
    EXPECT_EQ(w[0], int64_t{1} << 62);
    shr_i64(&m7, 1, w.data(), 100);
    EXPECT_EQ(w[0], -1);
}

namespace {
void check_minimum_vectors();
}

TEST(Arith, MinimumVectorsAtEveryLength) {
    at_every_width([] { check_minimum_vectors(); });
}


TEST(Arith, Q15MatchesModelEveryLengthAndOffset) {
    at_every_width([] { sweep<int16_t, M15>(add_q15, sub_q15, mul_q15, dot_q15, shl_q15, shr_q15, 21); });
}

TEST(Arith, Q8MatchesModelEveryLengthAndOffset) {
    at_every_width([] { sweep<int8_t, M8>(add_q8, sub_q8, mul_q8, dot_q8, shl_q8, shr_q8, 31); });
}

namespace {
void check_i64_shifts();
}

TEST(Arith, I64ShiftsMatchModelEveryLengthAndOffset) {
    at_every_width([] { check_i64_shifts(); });
}


namespace {

// Every element a rounding tie, so a kernel that rounds half down, half to even or half away
// from zero anywhere (a vector body, its remainder, the scalar tail) differs from the model.
// Products a*b with exactly F-1 trailing zero bits sit half way between two results; so do
// shift inputs x with x mod 2^s = 2^(s-1). Lengths up to two of the widest vectors and a tail
// put a tie in every lane and every tail position; negative and extreme values included.
constexpr size_t kTieLen = 72;

template <class T, int F>
void tie_pairs(std::mt19937_64& g, size_t n, std::vector<T>& a, std::vector<T>& b) {
    const int64_t top = std::numeric_limits<T>::max();
    auto odd_times = [&](int k) { // a random odd multiple of 2^k within T, either sign
        // u is an odd number between 1 and lim - 1, so u·2^k never exceeds top. For int16 with k =
        // 14, lim = 2 and the only value is ±16384.
        const int64_t lim = (top >> k) + 1;
        const int64_t u = int64_t(g() % uint64_t(lim / 2)) * 2 + 1;
        return static_cast<T>(g() % 2 ? -(u << k) : (u << k));
    };
    a.resize(n);
    b.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // The exponents k and F-1-k sum to F-1, so a·b is an odd multiple of 2^(F-1): exactly half
        // a step. For example, with F = 15 and k = 3, the product is odd·2^3 · odd·2^11.
        const int k = static_cast<int>(g() % F); // 0 .. F-1: the product keeps F-1 low zero bits
        a[i] = odd_times(k);
        b[i] = odd_times(F - 1 - k);
    }
}

template <class T>
std::vector<T> tie_inputs(std::mt19937_64& g, size_t n, int s) {
    // x = (2m + 1) 2^(s-1), spanning the type's range; the largest such value leads.
    const int64_t top = std::numeric_limits<T>::max();
    const int64_t half = int64_t{1} << (s - 1);
    // For int16 at s = 15, mmax = (32767 - 16384) >> 15 = 0, so every input is ±16384.
    const int64_t mmax = (top - half) >> s; // (2 mmax + 1) half <= top
    std::vector<T> x(n);
    for (size_t i = 0; i < n; ++i) {
        const int64_t m = i == 0 ? mmax : int64_t(g() % uint64_t(mmax + 1));
        const int64_t v = (2 * m + 1) * half;
        // Alternating the sign keeps the input within the type, because |v| ≤ top.
        x[i] = static_cast<T>(i % 2 ? -v : v);
    }
    return x;
}

template <class T, class M, int F, class Bin, class Shift>
void check_ties_of(Bin mul, Shift shr, const char* name) {
    // The seed depends only on F, so the Q15 and Q8 runs use different but repeatable draws.
    std::mt19937_64 g(static_cast<uint64_t>(F) * 7919);
    for (size_t len = 1; len <= kTieLen; ++len) {
        for (size_t off = 0; off < 4; ++off) {
            std::vector<T> a, b;
            tie_pairs<T, F>(g, len + off, a, b);
            auto out = fresh<T>(kTieLen + kOffsets + kGuard);
            mul(a.data() + off, len, b.data() + off, len, out.data() + off);
            check_block(out, off, len, [&](size_t i) { return M::mul(a[off + i], b[off + i]); }, name);
            // Ties are generated only for 1 ≤ s ≤ F, where the model uses its rounding formula.
            for (int s = 1; s <= F; ++s) {
                const std::vector<T> x = tie_inputs<T>(g, len + off, s);
                auto o = fresh<T>(kTieLen + kOffsets + kGuard);
                shr(x.data() + off, len, o.data() + off, s);
                check_block(o, off, len, [&](size_t i) { return M::shr(x[off + i], s); }, name, s);
            }
        }
    }
}

void check_ties() {
    check_ties_of<int16_t, M15, 15>(mul_q15, shr_q15, "q15 tie");
    check_ties_of<int8_t, M8, 7>(mul_q8, shr_q8, "q8 tie");
    std::mt19937_64 g(99);
    for (size_t len = 1; len <= kTieLen; ++len)
        for (int s = 1; s <= 62; ++s) {
            const std::vector<int64_t> x = tie_inputs<int64_t>(g, len, s);
            auto o = fresh<int64_t>(kTieLen + kGuard);
            shr_i64(x.data(), len, o.data(), s);
            check_block(o, 0, len, [&](size_t i) { return shr64_model(x[i], s); }, "i64 tie", s);
        }
}

} // namespace

TEST(Arith, RoundingTiesInEveryLaneAndTail) {
    // The model itself: ties go up, toward +infinity.
    EXPECT_EQ(M15::mul(1, 16384), 1);
    // -16384 + 16384 = 0, so -0.5 goes to 0. Likewise -49152 + 16384 gives -1 for -1.5, and (-3 +
    // 1)/2 = -1.
    EXPECT_EQ(M15::mul(-1, 16384), 0);
    EXPECT_EQ(M15::mul(-3, 16384), -1);
    EXPECT_EQ(M15::shr(-3, 1), -1);
    EXPECT_EQ(shr64_model(INT64_MAX, 1), int64_t{1} << 62);
    at_every_width([] { check_ties(); });
}

TEST(Arith, ZeroCountWritesNothing) {
    int16_t a = 5, o = 77;
    // With one count at zero, min(n_a, n_b) is 0, so o must keep 77.
    add_q15(&a, 1, &a, 0, &o);
    mul_q15(&a, 0, &a, 1, &o);
    shl_q15(&a, 0, &o, 3);
    // Even a negative shift must leave the output untouched when the count is zero.
    shr_q15(&a, 0, &o, -1);
    EXPECT_EQ(o, 77);
    EXPECT_EQ(dot_q15(&a, 0, &a, 1), 0);
    int8_t c = 5, oc = 77;
    sub_q8(&c, 0, &c, 1, &oc);
    shl_q8(&c, 0, &oc, 0);
    EXPECT_EQ(oc, 77);
    EXPECT_EQ(dot_q8(&c, 1, &c, 0), 0);
    int64_t w = 5, ow = 77;
    shl_i64(&w, 0, &ow, 70);
    shr_i64(&w, 0, &ow, 70);
    EXPECT_EQ(ow, 77);
}

TEST(Arith, InPlace) {
    std::vector<int16_t> a(37), b(37);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = int16_t(i * 1999 - 30000);
        b[i] = int16_t(30000 - i * 977);
    }
    std::vector<int16_t> want(a.size());
    // The result written to a separate buffer is the reference for the next call, whose output
    // overwrites its own input a.
    mul_q15(a.data(), a.size(), b.data(), b.size(), want.data());
    mul_q15(a.data(), a.size(), b.data(), b.size(), a.data());
    EXPECT_EQ(a, want);
    shr_q15(b.data(), b.size(), want.data(), 3);
    shr_q15(b.data(), b.size(), b.data(), 3);
    EXPECT_EQ(b, want);
}
