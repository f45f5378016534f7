// Frame description and assembly: layout rules and refusals, field writers,
// the built-in CRC-16 against binascii.crc_hqx, kernel tables (assembly and
// check), the four-field frame and the DSSS burst chips.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pn/pn_core.h"
#include "wfm/wfm_frame.h"

namespace {

using Bits = std::vector<uint8_t>;

// This is 2^63: doubling it, or adding it to itself, wraps 64 bits to 0, which the overflow
// refusals rely on.
constexpr uint64_t kBig = uint64_t{1} << 63;
// The fill byte is neither 0 nor 1, so it cannot be mistaken for an output bit.
constexpr uint8_t kSentinel = 0xA5;

// Expands each byte into eight one-byte bits, most significant first, which is the order the CRC
// tests use; 'A' gives 0,1,0,0,0,0,0,1.
Bits octets_to_bits(const std::string& s) {
    Bits b;
    for (unsigned char c : s)
        for (int k = 7; k >= 0; --k)
            b.push_back((c >> k) & 1);
    return b;
}

// Reads n bits, most significant first, into an integer; n must stay at most 32.
uint32_t bits_value(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 1) | p[i];
    return v;
}

// A description built field by field and stage by stage.
struct Desc {
    // The description starts zeroed, so fields and stages not set have length 0, no repetitions
    // and no deriving stage.
    wfm_frame_desc_t d{};

    // The field points at the caller's bit vector, which must outlive the description. As the
    // layout tests show, reps 0 is laid out as a single copy.
    Desc& literal(const Bits& b, uint64_t reps = 0) {
        wfm_field_t& f = d.fields[d.n_fields++];
        f.seq.kind = WFM_SEQ_LITERAL;
        f.seq.len = b.size();
        f.seq.lit = b.data();
        f.reps = reps;
        return *this;
    }
    Desc& seq(const wfm_seq_t& q, uint64_t reps = 0) {
        wfm_field_t& f = d.fields[d.n_fields++];
        f.seq = q;
        f.reps = reps;
        return *this;
    }
    Desc& sized(uint64_t len, uint64_t reps = 0) { // layout-only: no bits behind it
        wfm_field_t& f = d.fields[d.n_fields++];
        f.seq.kind = WFM_SEQ_DOTTED;
        f.seq.len = len;
        f.reps = reps;
        return *this;
    }
    // derived_by counts stages from 1, so derived(1, 16) names stages[0]. The field's bits are
    // produced by that stage rather than by a sequence.
    Desc& derived(uint32_t by, uint64_t bits) {
        wfm_field_t& f = d.fields[d.n_fields++];
        f.derived_by = by;
        f.derived_bits = bits;
        return *this;
    }
    // The parameters come as kind, first field, field count, rate numerator, rate denominator and
    // depth, but wfm_stage_t takes depth before the rate, hence the reordering.
    Desc& stage(uint32_t kind, uint32_t first, uint32_t n, uint32_t num = 0, uint32_t den = 0,
                uint32_t depth = 0) {
        d.stages[d.n_stages++] = wfm_stage_t{kind, first, n, depth, num, den};
        return *this;
    }
    // L is filled with 0x5A first, so a refusal that left any part unwritten would fail the
    // zeroed-layout check in Refusals.
    wfm_frame_desc_layout_t layout(int* rc) const {
        wfm_frame_desc_layout_t L;
        std::memset(&L, 0x5A, sizeof L);
        *rc = wfm_frame_desc_layout(&d, &L);
        return L;
    }
};

// Assembles into a buffer with a sentinel tail; checks nothing is written past cap.
Bits assemble(const Desc& desc, const wfm_frame_ops_t* ops, uint64_t cap, uint64_t* got) {
    // Eight sentinel bytes past cap catch any write beyond the stated capacity; that tail is
    // dropped before returning.
    Bits out(cap + 8, kSentinel);
    *got = wfm_frame_assemble(&desc.d, ops, out.data(), cap);
    for (uint64_t i = cap; i < out.size(); ++i)
        EXPECT_EQ(out[i], kSentinel) << "written past cap at " << i;
    out.resize(cap);
    return out;
}

// True when every byte still holds the sentinel, i.e. nothing was written.
bool untouched(const Bits& b) {
    for (uint8_t v : b)
        if (v != kSentinel)
            return false;
    return true;
}

// ---- stand-in kernels for the table tests -------------------------------------

// Records the order kernels run in and what they were handed.
struct Trace {
    // calls gets one character per kernel call: i for the in-place kernel, and the stage kind as a
    // digit for an undo. units and ok are the values flip_undo reports.
    std::string calls;
    uint64_t last_nbits = 0;
    uint32_t units = 1, ok = 1;
};

// This in-place kernel inverts every bit of its span and records how many bits it saw.
int flip_in_unit(const wfm_stage_t*, uint8_t* bits, uint64_t n, void* ctx) {
    auto* t = static_cast<Trace*>(ctx);
    t->calls += 'i';
    t->last_nbits = n;
    for (uint64_t i = 0; i < n; ++i)
        bits[i] ^= 1;
    return 0;
}

// An in-place kernel that always fails.
int failing_in_unit(const wfm_stage_t*, uint8_t*, uint64_t, void*) { return -1; }

// Rate 2/1: each frame bit twice.
uint64_t twice_emit(const wfm_stage_t*, const uint8_t* frame, uint64_t n, uint8_t* out,
                    uint64_t cap, void*) {
    // Returns 0 when out cannot hold 2n bits, so a layout total larger than its output shows up as
    // a refusal.
    if (2 * n > cap)
        return 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t b = frame[i];
        out[2 * i] = b;
        out[2 * i + 1] = b;
    }
    return 2 * n;
}

// Undoes flip_in_unit, appends '0' plus the stage kind to the trace, and reports the Trace's units
// and ok as a checked result.
int flip_undo(const wfm_stage_t* st, uint8_t* bits, uint64_t n, wfm_stage_check_t* r, void* ctx) {
    auto* t = static_cast<Trace*>(ctx);
    t->calls += char('0' + st->kind);
    for (uint64_t i = 0; i < n; ++i)
        bits[i] ^= 1;
    r->units = t->units;
    r->ok = t->ok;
    r->checked = 1;
    return 0;
}

// An undo kernel that always returns an error code.
int failing_undo(const wfm_stage_t*, uint8_t*, uint64_t, wfm_stage_check_t*, void*) { return -2; }

// Builds a generated sequence; the fields not set here stay zero.
wfm_seq_t pn_seq(uint64_t len, uint64_t poly, uint64_t seed, uint32_t reg_bits, uint32_t lfsr) {
    wfm_seq_t q{};
    q.kind = WFM_SEQ_PN;
    q.len = len;
    q.poly = poly;
    q.seed = seed;
    q.reg_bits = reg_bits;
    q.lfsr = lfsr;
    return q;
}

// The Gold sequence uses reg_bits for both registers.
wfm_seq_t gold_seq(uint64_t len, uint64_t ta, uint64_t sa, uint64_t tb, uint64_t sb, uint32_t n) {
    wfm_seq_t q{};
    q.kind = WFM_SEQ_GOLD;
    q.len = len;
    q.taps_a = ta;
    q.seed_a = sa;
    q.taps_b = tb;
    q.seed_b = sb;
    q.reg_bits = n;
    return q;
}

// Reference bits come straight from the PN generator. A failed create leaves n zero bits and a
// recorded test failure.
Bits pn_ref(uint64_t poly, uint64_t seed, uint32_t len, int32_t form, size_t n) {
    pn_t* pn = pn_create(poly, seed, len, form);
    EXPECT_NE(pn, nullptr);
    Bits b(n);
    if (pn) {
        EXPECT_EQ(pn_generate(pn, n, b.data(), n), n);
        pn_destroy(pn);
    }
    return b;
}

// The same for the Gold generator.
Bits gold_ref(uint64_t ta, uint64_t sa, uint64_t tb, uint64_t sb, uint32_t len, size_t n) {
    gold_t* g = gold_create(ta, sa, tb, sb, len);
    EXPECT_NE(g, nullptr);
    Bits b(n);
    if (g) {
        EXPECT_EQ(gold_generate(g, n, b.data(), n), n);
        gold_destroy(g);
    }
    return b;
}

// A 13-bit Barker sync word, used as a leading field that no stage covers.
const Bits kBarker13 = {1, 1, 1, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1};

} // namespace

// ---- layout --------------------------------------------------------------------

TEST(FrameLayout, OffsetsSpansAndDerivedFields) {
    // preamble 4x3, sync 13, payload 16, CRC (derived by stage 0), trailer 5;
    // stage 0 CRC over payload+CRC, stage 1 (not running), stage 2 over all.
    Desc d;
    // The fields are 4 bits × 3 = 12 at 0, 13 at 12, 16 at 25, the 16-bit CRC at 41 and 5 at 57,
    // making 62 in all.
    d.sized(4, 3).sized(13).sized(16).derived(1, 16).sized(5);
    // Stage 0 spans fields 2 and 3, bits 25 to 56 (32 bits). Stage 1 covers no field, and stage 2
    // covers all five fields, 62 bits.
    d.stage(WFM_STAGE_CRC16, 2, 2).stage(WFM_STAGE_RS, 0, 0).stage(WFM_STAGE_RANDOMISE, 0, 5);
    int rc;
    const auto L = d.layout(&rc);
    ASSERT_EQ(rc, 0);
    const uint64_t off[5] = {0, 12, 25, 41, 57}, bits[5] = {12, 13, 16, 16, 5};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(L.field_off[k], off[k]) << k;
        EXPECT_EQ(L.field_bits[k], bits[k]) << k;
    }
    EXPECT_EQ(L.n_fields, 5u);
    EXPECT_EQ(L.n_stages, 3u);
    EXPECT_EQ(L.stage[0].first, 25u);
    EXPECT_EQ(L.stage[0].bits, 32u);
    EXPECT_EQ(L.stage[1].first, 0u);
    EXPECT_EQ(L.stage[1].bits, 0u);
    EXPECT_EQ(L.stage[2].bits, 62u);
    EXPECT_EQ(L.frame_bits, 62u);
    // No stage emits, so the total equals the frame.
    EXPECT_EQ(L.total_bits, 62u);
    EXPECT_EQ(L.field_off[5], 0u) << "unused entries are zero";
}

TEST(FrameLayout, DerivedFieldSizes) {
    // A derived field's size follows its stage. An empty span, or a stage over no fields, gives 0
    // bits; otherwise the field gets the size given, e.g. 100 + 256 = 356 bits of span for the RS
    // parity.
    const struct {
        const char* what;
        Desc d;
        uint64_t crc_bits, span;
    } cases[] = {
        // An empty payload gives the CRC field 0 bits and the stage no span.
        {"empty payload", Desc{}.sized(13).sized(0).derived(1, 16).stage(WFM_STAGE_CRC16, 1, 2), 0, 0},
        // Produced by a stage that does not run: empty.
        {"stage not running", Desc{}.sized(8).derived(1, 16).stage(WFM_STAGE_CRC16, 0, 0), 0, 0},
        // An RS-like derived field of any size.
        {"rs parity", Desc{}.sized(100).derived(1, 256).stage(WFM_STAGE_RS, 0, 2), 256, 356},
    };
    for (const auto& c : cases) {
        int rc;
        const auto L = c.d.layout(&rc);
        ASSERT_EQ(rc, 0) << c.what;
        EXPECT_EQ(L.field_bits[c.d.d.n_fields - 1], c.crc_bits) << c.what;
        EXPECT_EQ(L.stage[0].bits, c.span) << c.what;
        if (c.span == 0) {
            EXPECT_EQ(L.stage[0].first, 0u) << c.what;
        }
    }
}

TEST(FrameLayout, EmittingStagesSetTheTotal) {
    // An emitting stage with rate num/den replaces its span by span × num / den, rounded down.
    // That gives 16 → 32 for the whole frame, 16 − 6 + 12 = 22 for the last field, and 7 × 3 / 2 =
    // 10. Only the last emitting stage sets the total, and one over 0 bits changes nothing.
    const struct {
        const char* what;
        Desc d;
        uint64_t frame, total;
    } cases[] = {
        {"rate 2/1 over the frame", Desc{}.sized(10).sized(6).stage(WFM_STAGE_CONV, 0, 2, 2, 1), 16, 32},
        {"rate 2/1 over one field", Desc{}.sized(10).sized(6).stage(WFM_STAGE_CONV, 1, 1, 2, 1), 16, 22},
        {"rate 3/2 truncates", Desc{}.sized(7).stage(WFM_STAGE_CONV, 0, 1, 3, 2), 7, 10},
        {"the last emitting stage decides",
         Desc{}.sized(10).sized(6).stage(WFM_STAGE_CONV, 0, 2, 3, 1).stage(WFM_STAGE_CONV, 1, 1, 2, 1), 16, 22},
        {"an emitting stage over nothing is ignored",
         Desc{}.sized(10).sized(0).stage(WFM_STAGE_CONV, 1, 1, 2, 1), 10, 10},
    };
    for (const auto& c : cases) {
        int rc;
        const auto L = c.d.layout(&rc);
        ASSERT_EQ(rc, 0) << c.what;
        EXPECT_EQ(L.frame_bits, c.frame) << c.what;
        EXPECT_EQ(L.total_bits, c.total) << c.what;
    }
}

TEST(FrameLayout, Refusals) {
    // Nine fields and seven stages are beyond the description's limits; every other case breaks
    // exactly one layout rule.
    Desc nine;
    nine.d.n_fields = 9;
    Desc seven;
    seven.d.n_stages = 7;
    const struct {
        const char* what;
        Desc d;
    } cases[] = {
        {"9 fields", nine},
        {"7 stages", seven},
        {"stage past the fields", Desc{}.sized(8).sized(8).stage(WFM_STAGE_RANDOMISE, 1, 2)},
        {"derived by a missing stage", Desc{}.sized(8).derived(2, 16).stage(WFM_STAGE_CRC16, 0, 2)},
        {"derived field not the stage's last",
         Desc{}.sized(8).derived(1, 16).sized(8).stage(WFM_STAGE_CRC16, 0, 3)},
        {"derived field outside its stage", Desc{}.sized(8).derived(1, 16).stage(WFM_STAGE_CRC16, 0, 1)},
        // The built-in CRC always fills 16 bits.
        {"CRC field of 8 bits", Desc{}.sized(24).derived(1, 8).stage(WFM_STAGE_CRC16, 0, 2)},
        {"CRC field of 8 bits, empty payload", Desc{}.sized(0).derived(1, 8).stage(WFM_STAGE_CRC16, 0, 2)},
        {"CRC over a payload with no CRC field", Desc{}.sized(100).stage(WFM_STAGE_CRC16, 0, 1)},
        // Emit rates: below 1, and on the in-place CRC.
        {"rate 1/2", Desc{}.sized(16).stage(WFM_STAGE_CONV, 0, 1, 1, 2)},
        {"rate 2/1 on CRC-16", Desc{}.sized(16).derived(1, 16).stage(WFM_STAGE_CRC16, 0, 2, 2, 1)},
        // Sizes that wrap in 64 bits.
        {"len x reps", Desc{}.sized(kBig, 2)},
        {"sum of fields", Desc{}.sized(kBig).sized(kBig)},
        {"emit_num x span", Desc{}.sized(kBig / 2).stage(WFM_STAGE_CONV, 0, 1, 4, 1)},
        {"frame plus coded growth", Desc{}.sized(kBig).sized(16).stage(WFM_STAGE_CONV, 0, 2, 2, 1)},
    };
    // The wrapping cases reach 2^64: kBig × 2, kBig + kBig, kBig / 2 × 4, and kBig + 16 doubled by
    // the 2/1 stage.
    for (const auto& c : cases) {
        int rc;
        const auto L = c.d.layout(&rc);
        EXPECT_EQ(rc, -1) << c.what;
        const wfm_frame_desc_layout_t zero{};
        EXPECT_EQ(std::memcmp(&L, &zero, sizeof L), 0) << c.what << ": refused layout is zeroed";
        // The same refusals stop assembly and checking, even without a kernel table.
        uint8_t buf[64];
        EXPECT_EQ(wfm_frame_assemble(&c.d.d, nullptr, buf, sizeof buf), 0u) << c.what;
        EXPECT_EQ(wfm_frame_check(&c.d.d, nullptr, buf, nullptr), -1) << c.what;
    }
    wfm_frame_desc_layout_t L;
    EXPECT_EQ(wfm_frame_desc_layout(nullptr, &L), -1);
    EXPECT_EQ(wfm_frame_desc_layout(&nine.d, nullptr), -1);
}

// ---- assembly --------------------------------------------------------------------

TEST(FrameAssemble, FieldWriters) {
    const Bits lit3 = {1, 0, 3}; // only the low bit counts
    wfm_seq_t dotted{};
    dotted.kind = WFM_SEQ_DOTTED;
    dotted.len = 5;
    Desc d;
    // A dotted field of 5, the literal three times, then the dotted field twice: 5 + 9 + 10 = 24
    // bits. Each dotted copy restarts at 1, giving 10101 twice, and the 3 in the literal is
    // written as 1.
    d.seq(dotted).literal(lit3, 3).seq(dotted, 2);
    uint64_t n;
    const Bits out = assemble(d, nullptr, 24, &n);
    ASSERT_EQ(n, 24u);
    const Bits want = {1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1};
    EXPECT_EQ(out, want);
}

TEST(FrameAssemble, GeneratedFieldsMatchTheGenerators) {
    // poly 0 takes the table polynomial mls_poly(reg_bits). A seed of 0, or one whose low reg_bits
    // bits are all zero, acts as 1; 1024 on 10 bits is such a seed.
    const struct {
        const char* what;
        wfm_seq_t q;
        uint64_t reps;
        Bits want; // one repetition
    } cases[] = {
        {"pn, poly from the table", pn_seq(200, 0, 0x55, 10, WFM_LFSR_GALOIS), 1,
         pn_ref(mls_poly(10), 0x55, 10, WFM_LFSR_GALOIS, 200)},
        {"pn fibonacci, seed 0 acts as 1", pn_seq(127, 0x41, 0, 7, WFM_LFSR_FIBONACCI), 2,
         pn_ref(0x41, 1, 7, WFM_LFSR_FIBONACCI, 127)},
        // A seed with its low reg_bits bits clear would freeze the register.
        {"pn seed 128 on 7 bits acts as 1", pn_seq(64, 0, 128, 7, WFM_LFSR_GALOIS), 1,
         pn_ref(mls_poly(7), 1, 7, WFM_LFSR_GALOIS, 64)},
        {"pn seed 2^64-2^15 on 15 bits acts as 1", pn_seq(64, 0, ~uint64_t{0} << 15, 15, 0), 1,
         pn_ref(mls_poly(15), 1, 15, 0, 64)},
        {"gold", gold_seq(1023, 934, 350, 567, 73, 10), 1, gold_ref(934, 350, 567, 73, 10, 1023)},
        {"gold, seeds 0 and 1024 act as 1", gold_seq(100, 934, 0, 567, 1024, 10), 3,
         gold_ref(934, 1, 567, 1, 10, 100)},
    };
    for (const auto& c : cases) {
        Desc d;
        d.seq(c.q, c.reps);
        const uint64_t total = c.q.len * c.reps;
        uint64_t n;
        const Bits out = assemble(d, nullptr, total, &n);
        ASSERT_EQ(n, total) << c.what;
        bool varies = false;
        // Each repetition restarts the sequence, so bit i matches reference bit i mod len, and
        // varies rules out a constant output.
        for (uint64_t i = 0; i < total; ++i) {
            ASSERT_EQ(out[i], c.want[i % c.q.len]) << c.what << " bit " << i;
            varies |= out[i] != out[0];
        }
        EXPECT_TRUE(varies) << c.what;
    }
}

TEST(FrameAssemble, UnbuildableFieldsAreRefused) {
    wfm_seq_t null_lit{};
    null_lit.kind = WFM_SEQ_LITERAL;
    null_lit.len = 4;
    wfm_seq_t bad_kind = null_lit;
    bad_kind.kind = 7;
    const struct {
        const char* what;
        wfm_seq_t q;
    } cases[] = {
        {"literal without bits", null_lit},
        {"unknown kind", bad_kind},
        {"pn register of 0 bits", pn_seq(8, 0x3, 1, 0, 0)},
        {"pn register of 65 bits", pn_seq(8, 0x3, 1, 65, 0)},
        {"gold register of 0 bits", gold_seq(8, 3, 1, 3, 1, 0)},
    };
    // Each bad sequence follows a valid 2-bit head, so the refusal must cover the whole frame and
    // not just the bad field.
    const Bits head = {1, 1};
    for (const auto& c : cases) {
        Desc d;
        d.literal(head).seq(c.q);
        uint64_t n;
        assemble(d, nullptr, 2 + c.q.len, &n);
        EXPECT_EQ(n, 0u) << c.what;
    }
}

// A capacity of 2 for a 3-bit frame is refused without a partial write. A null description, a null
// output, or a frame of 0 bits also gives 0.
TEST(FrameAssemble, CapacityAndNullArguments) {
    const Bits b = {1, 0, 1};
    Desc d;
    d.literal(b);
    uint64_t n;
    Bits out = assemble(d, nullptr, 2, &n);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(untouched(out));
    EXPECT_EQ(wfm_frame_assemble(nullptr, nullptr, out.data(), 3), 0u);
    EXPECT_EQ(wfm_frame_assemble(&d.d, nullptr, nullptr, 3), 0u);
    Desc empty;
    empty.sized(0);
    EXPECT_EQ(wfm_frame_assemble(&empty.d, nullptr, out.data(), 3), 0u) << "0 bits";
}

// ---- CRC-16 ------------------------------------------------------------------------

TEST(FrameCrc, MatchesCrcHqx) {
    // binascii.crc_hqx(data, 0xFFFF) for each text, bits most significant first.
    const struct {
        std::string text;
        uint16_t crc;
    } cases[] = {
        {"123456789", 0x29B1}, {"A", 0xB915}, {std::string(2, '\0'), 0x1D0F},
        {std::string(5, '\xff'), 0xD26C}, {"orvane frame", 0xFA95},
    };
    for (const auto& c : cases) {
        const Bits payload = octets_to_bits(c.text);
        Desc d;
        d.literal(payload).derived(1, 16).stage(WFM_STAGE_CRC16, 0, 2);
        const uint64_t nb = payload.size() + 16;
        uint64_t n;
        Bits out = assemble(d, nullptr, nb, &n);
        ASSERT_EQ(n, nb) << c.text;
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin()));
        EXPECT_EQ(bits_value(out.data() + payload.size(), 16), c.crc) << c.text;

        // Both the direct CRC check and the general check accept the frame. The general check
        // reports one stage with one good unit.
        EXPECT_EQ(wfm_frame_desc_crc_ok(&d.d, out.data()), 1);
        wfm_frame_check_t r;
        EXPECT_EQ(wfm_frame_check(&d.d, nullptr, out.data(), &r), 1);
        EXPECT_EQ(r.n_stages, 1u);
        EXPECT_EQ(r.n_checked, 1u);
        EXPECT_EQ(r.stage[0].units, 1u);
        EXPECT_EQ(r.stage[0].ok, 1u);
        EXPECT_EQ(r.stage[0].checked, 1u);
    }
}

TEST(FrameCrc, AnyFlippedBitFails) {
    const Bits payload = octets_to_bits("123456789");
    Desc d;
    // Stage 0 randomises no field and the CRC is stage 1 over fields 1 and 2, which is why the
    // derived field names stage 2.
    d.literal(kBarker13).literal(payload).derived(2, 16).stage(WFM_STAGE_RANDOMISE, 0, 0)
        .stage(WFM_STAGE_CRC16, 1, 2);
    const uint64_t nb = 13 + 72 + 16;
    uint64_t n;
    const Bits good = assemble(d, nullptr, nb, &n);
    ASSERT_EQ(n, nb);
    for (uint64_t i = 13; i < nb; ++i) { // payload and CRC bits
        Bits rx = good;
        rx[i] ^= 1;
        ASSERT_EQ(wfm_frame_desc_crc_ok(&d.d, rx.data()), 0) << i;
        wfm_frame_check_t r;
        ASSERT_EQ(wfm_frame_check(&d.d, nullptr, rx.data(), &r), 0) << i;
        EXPECT_EQ(r.stage[1].units, 1u);
        EXPECT_EQ(r.stage[1].ok, 0u);
        EXPECT_EQ(r.n_checked, 1u);
    }
    Bits rx = good;
    rx[0] ^= 1; // the sync word is not covered
    EXPECT_EQ(wfm_frame_desc_crc_ok(&d.d, rx.data()), 1);
    rx[20] = 3; // received bytes count by their low bit
    // If the original bit was 1, the value 3 reads as the same bit and the CRC still passes; if it
    // was 0, this is a flip.
    EXPECT_EQ(wfm_frame_desc_crc_ok(&d.d, rx.data()), good[20] == 1 ? 1 : 0);
}

TEST(FrameCrc, SpansTooShortOrAbsent) {
    // An empty payload: no CRC is written and there is nothing to check.
    Desc empty;
    // The CRC stage covers the empty field and its derived field. Both are 0 bits, so only the 13
    // sync bits are produced.
    empty.literal(kBarker13).sized(0).derived(1, 16).stage(WFM_STAGE_CRC16, 1, 2);
    uint64_t n;
    const Bits out = assemble(empty, nullptr, 13, &n);
    ASSERT_EQ(n, 13u);
    EXPECT_EQ(out, kBarker13);
    // -1 means no CRC could be checked.
    EXPECT_EQ(wfm_frame_desc_crc_ok(&empty.d, out.data()), -1);
    // const_cast is needed because check takes writable bits, which undo kernels restore in place.
    EXPECT_EQ(wfm_frame_check(&empty.d, nullptr, const_cast<uint8_t*>(out.data()), nullptr), -1);

    // A span of exactly 16 bits (a placeholder field alone) has no body: the
    // kernel refuses it.
    const Bits sixteen(16, 0);
    Desc bare;
    bare.literal(sixteen).stage(WFM_STAGE_CRC16, 0, 1);
    assemble(bare, nullptr, 16, &n);
    EXPECT_EQ(n, 0u);

    Desc none;
    none.literal(kBarker13);
    EXPECT_EQ(wfm_frame_desc_crc_ok(&none.d, kBarker13.data()), -1) << "no stages";
    EXPECT_EQ(wfm_frame_desc_crc_ok(nullptr, kBarker13.data()), -1);
    EXPECT_EQ(wfm_frame_desc_crc_ok(&none.d, nullptr), -1);
}

// ---- kernel tables -----------------------------------------------------------------

TEST(FrameOps, MissingOrMalformedKernelsAreRefusedBeforeWriting) {
    // Every case must fail before any bit is written or any kernel is called. A stage other than
    // CRC-16 needs a table entry with exactly one of in_unit and emit.
    const Bits payload(40, 1);
    Trace t;
    const wfm_stage_ops_t both[] = {{WFM_STAGE_RS, flip_in_unit, twice_emit, nullptr}};
    const wfm_stage_ops_t neither[] = {{WFM_STAGE_RS, nullptr, nullptr, flip_undo}};
    const wfm_stage_ops_t in_place[] = {{WFM_STAGE_CONV, flip_in_unit, nullptr, nullptr}};
    const wfm_stage_ops_t other[] = {{WFM_STAGE_CONV, nullptr, twice_emit, nullptr}};
    // Each ops table is entries, count and context; t_null claims one entry but has no array.
    const wfm_frame_ops_t t_both{both, 1, &t}, t_neither{neither, 1, &t}, t_in_place{in_place, 1, &t},
        t_other{other, 1, &t}, t_null{nullptr, 1, &t};
    const struct {
        const char* what;
        Desc d;
        const wfm_frame_ops_t* ops;
    } cases[] = {
        {"RS without a table", Desc{}.literal(payload).derived(1, 16).stage(WFM_STAGE_RS, 0, 2), nullptr},
        {"table without entries", Desc{}.literal(payload).stage(WFM_STAGE_RS, 0, 1), &t_null},
        {"RS missing from the table", Desc{}.literal(payload).stage(WFM_STAGE_RS, 0, 1), &t_other},
        {"entry with in_unit and emit", Desc{}.literal(payload).stage(WFM_STAGE_RS, 0, 1), &t_both},
        {"entry with neither", Desc{}.literal(payload).stage(WFM_STAGE_RS, 0, 1), &t_neither},
        // A rate on an in-place kernel would leave the front of the stream unwritten.
        {"rate on an in-place kernel", Desc{}.literal(payload).stage(WFM_STAGE_CONV, 0, 1, 2, 1), &t_in_place},
    };
    for (const auto& c : cases) {
        uint64_t n;
        const Bits out = assemble(c.d, c.ops, 100, &n);
        EXPECT_EQ(n, 0u) << c.what;
        EXPECT_TRUE(untouched(out)) << c.what;
    }
    EXPECT_EQ(t.calls, "") << "no kernel ran";

    // count 0 means no table: only CRC-16 is available, even with entries behind it.
    const wfm_frame_ops_t t_zero{other, 0, &t};
    uint64_t n;
    // With count 0, CONV is unavailable, so the assembly fails.
    assemble(Desc{}.literal(payload).stage(WFM_STAGE_CONV, 0, 1, 2, 1), &t_zero, 100, &n);
    EXPECT_EQ(n, 0u);
}

TEST(FrameOps, StagesRunInOrderOverTheirSpans) {
    // CRC over payload+CRC, then an in-place stage over payload..CRC, then a
    // 2/1 emitting stage over everything, written from out[0].
    const Bits payload = octets_to_bits("123456789");
    Trace t;
    const wfm_stage_ops_t ops[] = {
        {WFM_STAGE_RANDOMISE, flip_in_unit, nullptr, flip_undo},
        {WFM_STAGE_CONV, nullptr, twice_emit, nullptr},
        {WFM_STAGE_RANDOMISE, failing_in_unit, nullptr, nullptr}, // shadowed: first entry wins
    };
    const wfm_frame_ops_t table{ops, 3, &t};
    Desc d;
    d.literal(kBarker13).literal(payload).derived(1, 16);
    d.stage(WFM_STAGE_CRC16, 1, 2).stage(WFM_STAGE_RANDOMISE, 1, 2).stage(WFM_STAGE_CONV, 0, 3, 2, 1);
    // The frame is 13 sync + 72 payload + 16 CRC = 101 bits, doubled to 202 by the emitting stage.
    const uint64_t frame = 13 + 72 + 16;
    uint64_t n;
    const Bits out = assemble(d, &table, 2 * frame, &n);
    ASSERT_EQ(n, 2 * frame);
    // Only the in-place kernel logs calls, and it ran once, over the 88 bits of payload and CRC.
    EXPECT_EQ(t.calls, "i");
    EXPECT_EQ(t.last_nbits, 88u);

    Bits want(kBarker13);
    want.insert(want.end(), payload.begin(), payload.end());
    // The CRC is computed before the flip, which then inverts bits 13 to 100.
    for (int k = 15; k >= 0; --k)
        want.push_back((0x29B1 >> k) & 1);
    for (uint64_t i = 13; i < frame; ++i)
        want[i] ^= 1;
    for (uint64_t i = 0; i < frame; ++i) {
        ASSERT_EQ(out[2 * i], want[i]) << i;
        ASSERT_EQ(out[2 * i + 1], want[i]) << i;
    }

    // A failing in-place kernel refuses the assembly.
    const wfm_stage_ops_t bad[] = {{WFM_STAGE_RANDOMISE, failing_in_unit, nullptr, nullptr}};
    const wfm_frame_ops_t bad_table{bad, 1, nullptr};
    assemble(Desc{}.literal(payload).stage(WFM_STAGE_RANDOMISE, 0, 1), &bad_table, 72, &n);
    EXPECT_EQ(n, 0u);
    // An emitting kernel that writes less than the layout's total refuses it too.
    assemble(Desc{}.literal(payload).stage(WFM_STAGE_CONV, 0, 1, 3, 1), &table, 216, &n);
    EXPECT_EQ(n, 0u);
}

TEST(FrameCheck, UndoesStagesFromLastToFirst) {
    const Bits payload = octets_to_bits("123456789");
    Trace t;
    const wfm_stage_ops_t ops[] = {
        {WFM_STAGE_RANDOMISE, flip_in_unit, nullptr, flip_undo},
        {WFM_STAGE_RS, flip_in_unit, nullptr, flip_undo},
    };
    const wfm_frame_ops_t table{ops, 2, &t};
    Desc d;
    d.literal(payload).derived(1, 16);
    // Assembly runs the CRC, then the RS flip, then the randomise flip, so the two inversions
    // cancel and rx carries the plain frame with its CRC.
    d.stage(WFM_STAGE_CRC16, 0, 2).stage(WFM_STAGE_RS, 0, 2).stage(WFM_STAGE_RANDOMISE, 0, 2);
    uint64_t n;
    Bits rx = assemble(d, &table, 88, &n);
    ASSERT_EQ(n, 88u);
    // Clears the assembly's calls, so only the check's undo calls are recorded.
    t.calls.clear();
    wfm_frame_check_t r;
    EXPECT_EQ(wfm_frame_check(&d.d, &table, rx.data(), &r), 1);
    EXPECT_EQ(t.calls, "21") << "randomiser, then RS, then the built-in CRC";
    EXPECT_EQ(r.n_checked, 3u);
    EXPECT_EQ(r.stage[0].ok, 1u) << "CRC passes once both flips are undone";

    // A stage that reports a failed unit makes the verdict 0.
    t.units = 2;
    t.ok = 1;
    Bits rx2 = assemble(d, &table, 88, &n);
    EXPECT_EQ(wfm_frame_check(&d.d, &table, rx2.data(), &r), 0);
    EXPECT_EQ(r.stage[1].units, 2u);
    EXPECT_EQ(r.stage[1].ok, 1u);
}

TEST(FrameCheck, NothingToUndoOrAFailingUndo) {
    const Bits payload(24, 1);
    Trace t;
    const wfm_stage_ops_t no_undo[] = {{WFM_STAGE_RANDOMISE, flip_in_unit, nullptr, nullptr}};
    const wfm_stage_ops_t bad_undo[] = {{WFM_STAGE_RANDOMISE, flip_in_unit, nullptr, failing_undo}};
    const wfm_frame_ops_t t_no{no_undo, 1, &t}, t_bad{bad_undo, 1, &t};
    Desc d;
    d.literal(payload).stage(WFM_STAGE_RANDOMISE, 0, 1);
    Bits rx(payload);
    wfm_frame_check_t r;
    // The randomiser has no undo and there is no CRC stage, so nothing is checked and the result
    // is -1.
    EXPECT_EQ(wfm_frame_check(&d.d, &t_no, rx.data(), &r), -1) << "nothing checked";
    EXPECT_EQ(r.n_checked, 0u);
    EXPECT_EQ(wfm_frame_check(&d.d, nullptr, rx.data(), &r), -1) << "no table, no CRC";
    EXPECT_EQ(wfm_frame_check(&d.d, &t_bad, rx.data(), &r), -1) << "kernel error";
    EXPECT_EQ(wfm_frame_check(nullptr, &t_no, rx.data(), &r), -1);
    EXPECT_EQ(wfm_frame_check(&d.d, &t_no, nullptr, &r), -1);
}

// ---- four-field frame ------------------------------------------------------------

TEST(FourFieldFrame, BarkerSyncPayloadAndCrc) {
    const Bits payload = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1};
    wfm_frame_t fr{};
    fr.sync.kind = WFM_SEQ_LITERAL;
    fr.sync.len = 13;
    fr.sync.lit = kBarker13.data();
    fr.payload.kind = WFM_SEQ_LITERAL;
    fr.payload.len = 16;
    fr.payload.lit = payload.data();
    fr.crc = 1;
    fr.preamble.kind = WFM_SEQ_DOTTED;
    fr.preamble.len = 8; // ignored: preamble_reps is 0

    // The frame is 13 sync + 16 payload + 16 CRC bits.
    EXPECT_EQ(wfm_frame_nbits(&fr), 45u);
    wfm_frame_layout_t lay;
    ASSERT_EQ(wfm_frame_layout(&fr, &lay), 0);
    // The layout reads as preamble offset and bits, sync offset and bits, payload offset and bits,
    // CRC offset and bits, then the total.
    const uint64_t want_lay[9] = {0, 0, 0, 13, 13, 16, 29, 16, 45};
    EXPECT_EQ(std::memcmp(&lay, want_lay, sizeof want_lay), 0);

    Bits out(45);
    ASSERT_EQ(wfm_frame_bits(&fr, out.data(), 45), 45u);
    EXPECT_EQ(wfm_frame_crc_ok(&fr, out.data()), 1);
    // Bit 13 is the first payload bit, which the CRC covers.
    out[13] ^= 1;
    EXPECT_EQ(wfm_frame_crc_ok(&fr, out.data()), 0);
    EXPECT_EQ(wfm_frame_bits(&fr, out.data(), 44), 0u);

    wfm_frame_desc_t d;
    // The four-field frame maps to four fields and one CRC stage over payload and CRC. The
    // preamble field has length 0 because it has no repetitions.
    ASSERT_EQ(wfm_frame_describe(&fr, &d), 0);
    EXPECT_EQ(d.n_fields, 4u);
    EXPECT_EQ(d.n_stages, 1u);
    EXPECT_EQ(d.fields[0].seq.len, 0u);
    EXPECT_EQ(d.fields[3].derived_by, 1u);
    EXPECT_EQ(d.fields[3].derived_bits, 16u);
    EXPECT_EQ(d.stages[0].first_field, 2u);
    EXPECT_EQ(d.stages[0].n_fields, 2u);

    // A dotted preamble twice, no CRC: no CRC field and nothing to verify.
    fr.preamble_reps = 2;
    fr.crc = 0;
    ASSERT_EQ(wfm_frame_layout(&fr, &lay), 0);
    // Two 8-bit dotted copies take bits 0 to 15, which moves sync to 16 and payload to 29; the CRC
    // field has 0 bits.
    const uint64_t want2[9] = {0, 16, 16, 13, 29, 16, 45, 0, 45};
    EXPECT_EQ(std::memcmp(&lay, want2, sizeof want2), 0);
    ASSERT_EQ(wfm_frame_bits(&fr, out.data(), 45), 45u);
    // Dotted bits start at 1 and restart with each copy, so the 16 preamble bits read 0xAAAA.
    EXPECT_EQ(bits_value(out.data(), 16), 0xAAAAu);
    EXPECT_EQ(wfm_frame_crc_ok(&fr, out.data()), -1);

    // A PN payload of 1024 chips with a CRC.
    fr.preamble_reps = 0;
    fr.crc = 1;
    fr.payload = pn_seq(1024, 0, 0, 10, WFM_LFSR_GALOIS);
    // 13 + 1024 + 16 bits.
    EXPECT_EQ(wfm_frame_nbits(&fr), 1053u);

    EXPECT_EQ(wfm_frame_nbits(nullptr), 0u);
    EXPECT_EQ(wfm_frame_layout(nullptr, &lay), -1);
    EXPECT_EQ(wfm_frame_describe(&fr, nullptr), -1);
    EXPECT_EQ(wfm_frame_crc_ok(nullptr, out.data()), -1);
    EXPECT_EQ(wfm_frame_bits(&fr, nullptr, 2000), 0u);
    fr.payload.len = kBig;
    fr.sync.len = kBig;
    EXPECT_EQ(wfm_frame_nbits(&fr), 0u) << "overflow refused";
}

// ---- DSSS burst ----------------------------------------------------------------------

TEST(DsssBurst, ChipsAreTheFrameSpreadByHand) {
    const Bits acq = {1, 0, 0, 1, 1};
    const Bits code = {0, 1, 1, 0, 1, 0, 0}; // 7 chips per bit
    const Bits sync = {1, 1, 0, 1};
    const Bits payload = octets_to_bits("Hi");
    for (int32_t crc : {0, 1}) {
        // F is the frame length: 4 sync bits, 16 payload bits, and 16 CRC bits when the CRC is on.
        const uint64_t F = 4 + 16 + (crc ? 16 : 0);
        const uint64_t count = wfm_frame_dsss_nchips(5, 3, 7, 4, 16, crc);
        // Three 5-chip acquisition copies give 15 chips, then each frame bit becomes 7 chips. That
        // makes 7 × 20 + 15 = 155 without the CRC and 7 × 36 + 15 = 267 with it.
        ASSERT_EQ(count, 7 * F + 15) << crc;

        // The frame by hand: sync, payload, CRC-16 over the payload.
        wfm_frame_t fr{};
        fr.sync = {WFM_SEQ_LITERAL, 4, sync.data(), 0, 0, 0, 0, 0, 0, 0, 0};
        fr.payload = {WFM_SEQ_LITERAL, 16, payload.data(), 0, 0, 0, 0, 0, 0, 0, 0};
        fr.crc = crc;
        Bits frame(F);
        ASSERT_EQ(wfm_frame_bits(&fr, frame.data(), F), F);
        Bits want;
        for (int r = 0; r < 3; ++r)
            want.insert(want.end(), acq.begin(), acq.end());
        // Each frame bit is XORed into the code: a 0 bit sends the code as is and a 1 bit sends it
        // inverted.
        for (uint8_t b : frame)
            for (uint8_t c : code)
                want.push_back(c ^ b);

        // Four sentinel bytes after count show that nothing is written past the chips.
        Bits out(count + 4, kSentinel);
        ASSERT_EQ(wfm_frame_dsss_chips(acq.data(), 5, 3, code.data(), 7, sync.data(), 4,
                                       payload.data(), 16, crc, out.data()),
                  count);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << crc;
        for (uint64_t i = count; i < out.size(); ++i)
            EXPECT_EQ(out[i], kSentinel);
    }
}

TEST(DsssBurst, CountsAndRefusals) {
    const struct {
        const char* what;
        uint64_t acq_len, acq_reps, code_len, sync_len, payload_len;
        int32_t crc;
        uint64_t want;
    } counts[] = {
        {"frame bits but no code", 4, 2, 0, 8, 8, 1, 0},
        {"acquisition only", 4, 2, 0, 0, 0, 1, 8},
        {"crc over an empty payload adds nothing", 0, 0, 3, 8, 0, 1, 24},
        {"nothing at all", 0, 5, 3, 0, 0, 0, 0},
        {"acq_len x acq_reps wraps", 2, kBig, 4, 2, 2, 0, 0},
        {"1000-bit code x huge reps wraps", 1000, 2066035336255469781ull, 4, 2, 2, 0, 0},
        {"code_len x frame wraps", 0, 0, kBig, 2, 0, 0, 0},
        {"sync + payload wraps", 0, 0, 1, kBig, kBig, 0, 0},
    };
    // With no data code the frame cannot be spread, so frame bits make the count 0. The
    // acquisition alone gives 4 × 2 = 8, and a CRC over an empty payload adds no bits, so 8 sync
    // bits × 3 = 24.
    for (const auto& c : counts)
        EXPECT_EQ(wfm_frame_dsss_nchips(c.acq_len, c.acq_reps, c.code_len, c.sync_len,
                                        c.payload_len, c.crc),
                  c.want)
            << c.what;

    const Bits acq = {1, 1}, code = {1, 0, 1}, sync = {1, 0}, payload = {0, 1};
    const struct {
        const char* what;
        const uint8_t *acq, *code, *sync, *payload;
        uint64_t acq_reps;
    } refusals[] = {
        {"no acquisition code", nullptr, code.data(), sync.data(), payload.data(), 2},
        {"no data code", acq.data(), nullptr, sync.data(), payload.data(), 2},
        {"no sync bits", acq.data(), code.data(), nullptr, payload.data(), 2},
        {"no payload bits", acq.data(), code.data(), sync.data(), nullptr, 2},
        {"wrapping count", acq.data(), code.data(), sync.data(), payload.data(), kBig},
    };
    // Any missing array with a nonzero length, or a wrapping count, gives 0 and leaves the output
    // untouched.
    for (const auto& c : refusals) {
        Bits out(64, kSentinel);
        EXPECT_EQ(wfm_frame_dsss_chips(c.acq, 2, c.acq_reps, c.code, 3, c.sync, 2, c.payload, 2, 0,
                                       out.data()),
                  0u)
            << c.what;
        EXPECT_TRUE(untouched(out)) << c.what;
    }
    Bits out(8, kSentinel);
    // With the data code, sync and payload all null and of length 0, the burst is just 2 × 2
    // acquisition chips, all ones here. The CRC flag adds nothing to an empty payload.
    EXPECT_EQ(wfm_frame_dsss_chips(acq.data(), 2, 2, nullptr, 0, nullptr, 0, nullptr, 0, 1, out.data()),
              4u)
        << "acquisition code alone";
    EXPECT_EQ(bits_value(out.data(), 4), 0xFu);
    // A null output buffer is refused.
    EXPECT_EQ(wfm_frame_dsss_chips(acq.data(), 2, 2, code.data(), 3, sync.data(), 2, payload.data(),
                                   2, 0, nullptr),
              0u);
}
