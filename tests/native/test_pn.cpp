// PN and Gold sequence generators and the maximal-length mask table.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "pn/pn_core.h"

namespace {

// Renders n chips as '0'/'1' text, which assumes each chip is 0 or 1; the EXPECT checks that a cap
// equal to n yields n chips.
std::string chips(pn_t* pn, size_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(pn_generate(pn, n, v.data(), n), n);
    std::string s;
    for (uint8_t c : v)
        s += char('0' + c);
    return s;
}

// The gold_t counterpart of the helper above, with the same assumption that chips are 0 or 1.
std::string chips(gold_t* g, size_t n) {
    std::vector<uint8_t> v(n);
    EXPECT_EQ(gold_generate(g, n, v.data(), n), n);
    std::string s;
    for (uint8_t c : v)
        s += char('0' + c);
    return s;
}

// Period of a sequence: smallest p such that it repeats with period p over
// the whole of `s` (s holds several periods).
size_t period_of(const std::string& s) {
    // Tries each shift p below half the length and accepts the first for which s shifted by p
    // equals its own prefix. For "010101", p = 1 fails and p = 2 matches. It returns 0 when no
    // such p exists, so callers pass three periods.
    for (size_t p = 1; p < s.size() / 2; ++p)
        if (s.compare(p, std::string::npos, s, 0, s.size() - p) == 0)
            return p;
    return 0;
}

// ---- GF(2) linear algebra for checking primitivity of every table mask ----
using Mat = std::vector<uint64_t>; // row i = bit mask of the column entries

// GF(2) product: row i of c is the XOR of the rows of b selected by the set bits of row i of a.
Mat mat_mul(const Mat& a, const Mat& b, unsigned n) {
    Mat c(n, 0);
    for (unsigned i = 0; i < n; ++i)
        for (unsigned k = 0; k < n; ++k)
            if ((a[i] >> k) & 1)
                c[i] ^= b[k];
    return c;
}

// Square-and-multiply starting from the identity. The 128-bit exponent type holds 2^64 − 1, the
// largest order the table check passes.
Mat mat_pow(Mat base, unsigned __int128 e, unsigned n) {
    Mat r(n, 0);
    for (unsigned i = 0; i < n; ++i)
        r[i] = 1ull << i;
    while (e) {
        if (e & 1)
            r = mat_mul(r, base, n);
        base = mat_mul(base, base, n);
        e >>= 1;
    }
    return r;
}

bool is_identity(const Mat& m, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (m[i] != (1ull << i))
            return false;
    return true;
}

// The 128-bit product keeps a*b exact before reduction, for any 64-bit modulus.
uint64_t mulmod(uint64_t a, uint64_t b, uint64_t m) { return (unsigned __int128)a * b % m; }

uint64_t powmod(uint64_t a, uint64_t e, uint64_t m) {
    // 1 % m makes the result 0 when m is 1.
    uint64_t r = 1 % m;
    for (a %= m; e; e >>= 1, a = mulmod(a, a, m))
        if (e & 1)
            r = mulmod(r, a, m);
    return r;
}

bool is_prime(uint64_t n) {
    if (n < 2)
        return false;
    // Trial division settles small factors, and it also leaves n odd and coprime to every base
    // used below.
    for (uint64_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37})
        if (n % p == 0)
            return n == p;
    uint64_t d = n - 1;
    int s = 0;
    while (!(d & 1))
        d >>= 1, ++s;
    // Miller–Rabin with the first twelve primes as bases is known to be exact for every 64-bit n.
    for (uint64_t a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
        uint64_t x = powmod(a, d, n);
        if (x == 1 || x == n - 1)
            continue;
        bool comp = true;
        for (int r = 1; r < s && comp; ++r) {
            x = mulmod(x, x, n);
            if (x == n - 1)
                comp = false;
        }
        if (comp)
            return false;
    }
    return true;
}

// Pollard's rho using Floyd's tortoise and hare on x² + c. A gcd equal to n means this c failed,
// so the next c is tried. Only composites reach it from prime_factors.
uint64_t rho(uint64_t n) {
    if (n % 2 == 0)
        return 2;
    for (uint64_t c = 1;; ++c) {
        uint64_t x = 2, y = 2, d = 1;
        while (d == 1) {
            x = (mulmod(x, x, n) + c) % n;
            y = (mulmod(y, y, n) + c) % n;
            y = (mulmod(y, y, n) + c) % n;
            d = std::gcd(x > y ? x - y : y - x, n);
        }
        if (d != n)
            return d;
    }
}

// Collects distinct prime factors and skips repeats, so 63 = 3² × 7 gives {3, 7}.
void prime_factors(uint64_t n, std::vector<uint64_t>& out) {
    if (n == 1)
        return;
    if (is_prime(n)) {
        for (uint64_t p : out)
            if (p == n)
                return;
        out.push_back(n);
        return;
    }
    uint64_t d = rho(n);
    prime_factors(d, out);
    prime_factors(n / d, out);
}

// Transition matrix of the Galois register: bit i of the next state.
Mat galois_matrix(uint64_t poly, unsigned n) {
    // Row i gives the next value of bit i: old bit i+1, XORed with old bit 0 when poly has bit i
    // set.
    Mat m(n, 0);
    for (unsigned i = 0; i < n; ++i) {
        if (i + 1 < n)
            m[i] |= 1ull << (i + 1); // reg >> 1
        if ((poly >> i) & 1)
            m[i] |= 1ull; // feedback of bit 0
    }
    return m;
}

} // namespace

TEST(Pn, Length7Vectors) {
    const struct { int32_t form; const char* first20; } cases[] = {
        {WFM_LFSR_GALOIS, "11111110101010011001"},
        {WFM_LFSR_FIBONACCI, "10000001000001100001"},
        {2, "11111110101010011001"}, // any form but 1 is Galois
    };
    for (const auto& c : cases) {
        // Polynomial 0x41, seed 1, length 7. Three periods of 127 = 2^7 − 1 chips let period_of
        // find 127.
        pn_t* pn = pn_create(0x41, 1, 7, c.form);
        ASSERT_NE(pn, nullptr);
        std::string s = chips(pn, 127 * 3);
        EXPECT_EQ(s.substr(0, 20), c.first20) << c.form;
        EXPECT_EQ(period_of(s), 127u) << c.form;
        pn_destroy(pn);
    }
}

TEST(Pn, RefusalsAndReduction) {
    EXPECT_EQ(pn_create(0x41, 0, 7, 0), nullptr);
    EXPECT_EQ(pn_create(0x41, 1, 0, 0), nullptr);
    EXPECT_EQ(pn_create(0x41, 1, 65, 0), nullptr);

    // At length 64 the mask is all ones, so nothing of poly or seed is cut away.
    pn_t* pn = pn_create(~0ull, ~0ull, 64, 0);
    ASSERT_NE(pn, nullptr);
    EXPECT_EQ(pn->mask, ~0ull);
    EXPECT_EQ(pn->poly, ~0ull);
    EXPECT_EQ(pn->seed, ~0ull);
    pn_destroy(pn);

    // Non-zero as given but zero in the low len bits: accepted, stuck at 0.
    pn = pn_create(0x41, 0x80, 7, 0);
    ASSERT_NE(pn, nullptr);
    EXPECT_EQ(chips(pn, 50), std::string(50, '0'));
    pn_destroy(pn);

    pn = pn_create(0x41, 1, 7, 1);
    // Fibonacci taps are poly shifted up one with bit 0 set, then masked to the length: 0x41 << 1
    // = 0x82, setting bit 0 gives 0x83, and 7 bits of that leave 0x03. top is length − 1.
    EXPECT_EQ(pn->fib_taps, (1 | (0x41ull << 1)) & 0x7F);
    EXPECT_EQ(pn->top, 6u);
    pn_destroy(pn);
    pn = pn_create(0, 1, 1, 1);
    EXPECT_EQ(pn->fib_taps, 1u);
    pn_destroy(pn);
}

TEST(Pn, CapSplitResetAndState) {
    pn_t* a = pn_create(mls_poly(15), 0x1234, 15, 0);
    pn_t* b = pn_create(mls_poly(15), 0x1234, 15, 0);
    std::vector<uint8_t> whole(1000), part(1000, 0xAA);
    pn_generate(a, 1000, whole.data(), 1000);
    // cap smaller than n writes cap chips and advances by cap steps only
    EXPECT_EQ(pn_generate(b, 500, part.data(), 300), 300u);
    EXPECT_EQ(part[300], 0xAA);
    std::vector<uint8_t> blob(pn_state_bytes(b));
    pn_get_state(b, blob.data());
    // c starts from another seed, so only the state blob can make its output match.
    pn_t* c = pn_create(mls_poly(15), 0x77, 15, 0);
    ASSERT_EQ(pn_set_state(c, blob.data()), 0);
    pn_generate(c, 700, part.data() + 300, 700);
    EXPECT_EQ(part, whole);

    blob[0] = 'X';
    // A wrong tag byte is refused with −4.
    EXPECT_EQ(pn_set_state(c, blob.data()), -4);
    pn_reset(a);
    std::vector<uint8_t> again(1000);
    pn_generate(a, 1000, again.data(), 1000);
    EXPECT_EQ(again, whole);
    pn_destroy(a);
    pn_destroy(b);
    pn_destroy(c);
}

TEST(Gold, DefaultsAndEdgeCases) {
    // 934 and 567 at length 10 yield period 1023 = 2^10 − 1. Below, a zero second or fourth
    // argument, or length 65, is refused.
    gold_t* g = gold_create(934, 350, 567, 73, 10);
    ASSERT_NE(g, nullptr);
    std::string s = chips(g, 1023 * 3);
    EXPECT_EQ(s.substr(0, 15), "010001011101111");
    EXPECT_EQ(period_of(s), 1023u);

    std::vector<uint8_t> blob(gold_state_bytes(g));
    gold_reset(g);
    std::vector<uint8_t> v(40);
    gold_generate(g, 17, v.data(), 17);
    gold_get_state(g, blob.data());
    // h starts from other seeds; once it takes g's state at chip 17, it must continue s from
    // there.
    gold_t* h = gold_create(934, 1, 567, 1, 10);
    ASSERT_EQ(gold_set_state(h, blob.data()), 0);
    EXPECT_EQ(chips(h, 23), s.substr(17, 23));
    EXPECT_EQ(gold_generate(h, 10, v.data(), 4), 4u);
    gold_destroy(h);
    gold_destroy(g);

    // Two identical registers cancel in the XOR, so the output is all zeros.
    g = gold_create(934, 350, 934, 350, 10);
    EXPECT_EQ(chips(g, 100), std::string(100, '0'));
    gold_destroy(g);
    EXPECT_EQ(gold_create(934, 0, 567, 73, 10), nullptr);
    EXPECT_EQ(gold_create(934, 350, 567, 0, 10), nullptr);
    EXPECT_EQ(gold_create(934, 350, 567, 73, 65), nullptr);
}

TEST(MlsPoly, EveryMaskIsPrimitive) {
    EXPECT_EQ(mls_poly(0), 0u);
    EXPECT_EQ(mls_poly(1), 0u);
    EXPECT_EQ(mls_poly(65), 0u);
    for (unsigned n = 2; n <= 64; ++n) {
        const uint64_t poly = mls_poly(n);
        ASSERT_TRUE((poly >> (n - 1)) & 1) << n;
        // Length 64 needs the order 2^64 − 1 written as all ones, because 1 << 64 is undefined.
        const uint64_t order = n == 64 ? ~0ull : (1ull << n) - 1;
        std::vector<uint64_t> primes;
        prime_factors(order, primes);
        const Mat t = galois_matrix(poly, n);
        EXPECT_TRUE(is_identity(mat_pow(t, order, n), n)) << n;
        for (uint64_t q : primes)
            EXPECT_FALSE(is_identity(mat_pow(t, order / q, n), n)) << n << " q " << q;
    }
    // And by brute force where it is cheap: the register visits every state.
    for (unsigned n = 2; n <= 16; ++n) {
        // From state 1 a maximal-length register returns to 1 after 2^n − 1 steps. The bound of
        // 2^n stops a register that never returns.
        pn_t* pn = pn_create(mls_poly(n), 1, n, 0);
        uint8_t chip;
        size_t steps = 0;
        do {
            pn_generate(pn, 1, &chip, 1);
            ++steps;
        } while (pn->reg != 1 && steps <= (1u << n));
        EXPECT_EQ(steps, (1u << n) - 1) << n;
        pn_destroy(pn);
    }
}
