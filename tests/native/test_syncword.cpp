// Sync-word finder: worked examples, the search against a byte-by-byte model
// over marker lengths on both sides of the word and vector widths, every
// error count up to the tolerance in both polarities, chunked searching, and
// the false-alarm sizing against exact binomial sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "syncword/syncword_core.h"

namespace {

using Bits = std::vector<uint8_t>;

struct Finder {
    explicit Finder(const Bits& m) : sw(syncword_create(m.data(), m.size())) {}
    ~Finder() { syncword_destroy(sw); }
    syncword_t* sw;
};

// The definition, one offset and one bit at a time.
syncword_hit_t model_find(const Bits& marker, const Bits& s, uint32_t e) {
    const uint64_t nb = marker.size();
    for (uint64_t i = 0; i + nb <= s.size(); ++i) {
        uint64_t d = 0;
        for (uint64_t j = 0; j < nb; ++j)
            d += (s[i + j] ^ marker[j]) & 1u;
        const uint64_t best = d < nb - d ? d : nb - d;
        if (best <= e)
            return syncword_hit_t{1, i, (nb - d) < d ? 1 : 0, static_cast<uint32_t>(best)};
    }
    return syncword_hit_t{};
}

void expect_hit(const syncword_hit_t& got, const syncword_hit_t& want, const char* what) {
    EXPECT_EQ(got.found, want.found) << what;
    EXPECT_EQ(got.offset, want.offset) << what;
    EXPECT_EQ(got.inverted, want.inverted) << what;
    EXPECT_EQ(got.errors, want.errors) << what;
}

Bits asm_bits() {
    Bits b;
    for (int i = 31; i >= 0; --i)
        b.push_back((0x1ACFFC1Du >> i) & 1u);
    return b;
}

Bits random_bits(std::mt19937_64& rng, size_t n) {
    Bits b(n);
    for (auto& v : b)
        v = rng() & 1u;
    return b;
}

// Every hit, searching again from one past each hit; with `chunk` > 0 the
// stream is handed over in pieces, each prefixed by the last nbits - 1 bits
// of what came before, as a streaming caller does.
std::vector<syncword_hit_t> all_hits(const syncword_t* sw, const Bits& s, uint32_t e, size_t chunk) {
    const uint64_t nb = syncword_nbits(sw);
    std::vector<syncword_hit_t> hits;
    if (chunk == 0) {
        for (uint64_t from = 0; from < s.size();) {
            syncword_hit_t h = syncword_find(sw, s.data() + from, s.size() - from, e);
            if (!h.found)
                break;
            h.offset += from;
            hits.push_back(h);
            from = h.offset + 1;
        }
        return hits;
    }
    uint64_t next = 0; // first offset not yet searched
    for (uint64_t end = 0; end < s.size();) {
        end = std::min<uint64_t>(end + chunk, s.size());
        while (next + nb <= end) {
            syncword_hit_t h = syncword_find(sw, s.data() + next, end - next, e);
            if (!h.found) {
                next = end - nb + 1;
                break;
            }
            h.offset += next;
            hits.push_back(h);
            next = h.offset + 1;
        }
    }
    return hits;
}

} // namespace

TEST(SyncWord, WorkedExamples) {
    const struct {
        Bits marker, stream;
        uint32_t e;
        syncword_hit_t want;
    } cases[] = {
        {{1, 0, 1, 1}, {0, 0, 1, 0, 1, 1}, 0, {1, 2, 0, 0}},
        {{1, 0, 1, 1}, {1, 1, 0, 1, 0, 0}, 0, {1, 2, 1, 0}},       // complemented stream
        {{1, 0, 1, 1}, {1, 1, 1, 0}, 2, {1, 0, 0, 2}},             // tie: normal polarity
        {{1, 0, 1, 1}, {0, 1, 0, 1}, 1, {1, 0, 1, 1}},             // complement strictly closer
        {{1, 0, 1, 1}, {1, 1, 1, 1, 1, 1}, 0, {0, 0, 0, 0}},       // no exact match either way
        {{1, 0, 1, 1}, {1, 0, 1}, 4, {0, 0, 0, 0}},                // shorter than the marker
        {{2, 3}, {0, 1}, 0, {1, 0, 0, 0}},                         // marker keeps the LSB
        {{1, 0, 1}, {0xFE, 0x00, 0x03, 0xFF, 0x80, 0x01}, 0, {1, 3, 0, 0}}, // stream keeps the LSB
        {{1, 1, 0, 0}, {1, 1, 0, 1, 1, 1, 0, 0}, 1, {1, 0, 0, 1}}, // first hit beats a later exact one
        {{1}, {0, 0, 1}, 0, {1, 0, 1, 0}},                         // one bit: any bit matches, inverted
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const auto& c = cases[k];
        Finder f(c.marker);
        ASSERT_NE(f.sw, nullptr);
        SCOPED_TRACE(k);
        expect_hit(syncword_find(f.sw, c.stream.data(), c.stream.size(), c.e), c.want, "example");
    }
    const uint8_t one = 1;
    EXPECT_EQ(syncword_create(nullptr, 4), nullptr);
    EXPECT_EQ(syncword_create(&one, 0), nullptr);
    syncword_destroy(nullptr);
    Finder f({1, 0});
    expect_hit(syncword_find(f.sw, nullptr, 10, 0), {}, "null stream");
}

TEST(SyncWord, SearchEqualsModelAcrossMarkerLengths) {
    // Lengths around the packed-word limit (64) and the 16- and 8-byte steps.
    std::mt19937_64 rng(7);
    for (size_t nb : {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 100, 127, 128, 129, 200}) {
        for (int trial = 0; trial < 6; ++trial) {
            const Bits marker = random_bits(rng, nb);
            Bits s = random_bits(rng, 300 + nb);
            // Plant the marker, maybe complemented, with a few flipped bits.
            const size_t at = rng() % (s.size() - nb + 1);
            const bool inv = trial & 1;
            for (size_t j = 0; j < nb; ++j)
                s[at + j] = marker[j] ^ (inv ? 1u : 0u);
            for (int f = 0; f < trial && nb > 1; ++f)
                s[at + rng() % nb] ^= 1u;
            // High bits in the stream must not matter.
            for (auto& v : s)
                v |= static_cast<uint8_t>(rng() & 0xFE);
            Finder fd(marker);
            for (uint32_t e : {0u, 1u, 3u, static_cast<uint32_t>(nb / 4)}) {
                SCOPED_TRACE(testing::Message() << "nbits " << nb << " trial " << trial << " e " << e);
                expect_hit(syncword_find(fd.sw, s.data(), s.size(), e), model_find(marker, s, e), "model");
            }
        }
    }
}

TEST(SyncWord, EveryErrorCountUpToTheTolerance) {
    const Bits marker = asm_bits();
    Finder f(marker);
    const uint32_t tol = 3;
    for (int inv = 0; inv <= 1; ++inv) {
        for (uint32_t k = 0; k <= tol + 1; ++k) {
            Bits s(96, 0);
            for (uint8_t b : marker)
                s.push_back(b ^ static_cast<uint8_t>(inv));
            for (uint32_t j = 0; j < k; ++j)
                s[96 + 5 + 7 * j] ^= 1u; // k distinct flipped bits
            s.resize(s.size() + 40, 0);
            SCOPED_TRACE(testing::Message() << "inverted " << inv << " errors " << k);
            const syncword_hit_t h = syncword_find(f.sw, s.data(), s.size(), tol);
            if (k <= tol)
                expect_hit(h, {1, 96, inv, k}, "planted");
            else
                EXPECT_EQ(h.found, 0);
            expect_hit(h, model_find(marker, s, tol), "model");
        }
    }
}

TEST(SyncWord, SameHitsForAnySplit) {
    std::mt19937_64 rng(11);
    for (size_t nb : {8, 32, 64, 65, 100}) {
        const Bits marker = random_bits(rng, nb);
        Bits s = random_bits(rng, 3000);
        for (size_t at : {0, 500, 1300, 2900 - 100})
            for (size_t j = 0; j < nb; ++j)
                s[at + j] = marker[j] ^ ((at / 500) & 1u);
        Finder f(marker);
        const uint32_t e = static_cast<uint32_t>(nb / 8);
        const auto whole = all_hits(f.sw, s, e, 0);
        ASSERT_GE(whole.size(), 4u) << nb;
        for (size_t chunk : {1, 7, 64, 999, 3000}) {
            const auto split = all_hits(f.sw, s, e, chunk);
            ASSERT_EQ(split.size(), whole.size()) << nb << " chunk " << chunk;
            for (size_t i = 0; i < whole.size(); ++i)
                expect_hit(split[i], whole[i], "split");
        }
    }
}

TEST(SyncWord, FalseAlarmSizing) {
    // Exact binomial sums for markers short enough for 64-bit binomials.
    for (uint64_t nb : {1, 5, 16, 32, 60}) {
        Bits m(nb, 1);
        Finder f(m);
        uint64_t c = 1; // C(nb, i)
        double cum = 0.0;
        for (uint64_t i = 0; i <= nb + 2; ++i) {
            if (i <= nb) {
                cum += static_cast<double>(c);
                c = c * (nb - i) / (i + 1);
            }
            const double want = std::min(1.0, std::ldexp(2.0 * cum, -static_cast<int>(nb)));
            EXPECT_NEAR(syncword_pfa(f.sw, static_cast<uint32_t>(i)), want, 1e-12 * want) << nb << " " << i;
        }
    }
    Finder a(asm_bits());
    EXPECT_EQ(std::lround(std::ldexp(syncword_pfa(a.sw, 0), 32)), 2);
    EXPECT_EQ(std::lround(std::ldexp(syncword_pfa(a.sw, 1), 32)), 66);
    EXPECT_EQ(syncword_pfa(a.sw, 32), 1.0);
    EXPECT_EQ(syncword_pfa(a.sw, UINT32_MAX), 1.0);

    const struct { uint64_t window; double pfa; int64_t want; } sizes[] = {
        {96, 1e-3, 3}, {100000, 1e-3, 0}, {96, 0.0, -1}, {96, 1.0, 32}, {0, 0.0, 32}, {96, NAN, -1},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(syncword_max_errors_for(a.sw, c.window, c.pfa), c.want) << c.window << " " << c.pfa;
    // The answer is the last tolerance whose frame rate stays within the budget.
    for (uint64_t w : {10, 1000, 1000000}) {
        for (double pfa : {1e-2, 1e-6, 1e-9}) {
            const int64_t e = syncword_max_errors_for(a.sw, w, pfa);
            auto frame = [&](int64_t t) {
                return -std::expm1(static_cast<double>(w) * std::log1p(-syncword_pfa(a.sw, static_cast<uint32_t>(t))));
            };
            if (e >= 0) {
                EXPECT_LE(frame(e), pfa) << w << " " << pfa;
            }
            if (e < 32) {
                EXPECT_GT(frame(e + 1), pfa) << w << " " << pfa;
            }
        }
    }
    // A long marker stays quick: the binomial sum is carried, not recomputed.
    Finder longm(Bits(20000, 1));
    EXPECT_GT(syncword_max_errors_for(longm.sw, 1000, 1e-6), 9000);
}
