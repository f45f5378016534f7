// PN and Gold sequence generators.
//
// The PN register shifts right and emits its bit 0; the Gold registers shift
// left and emit the XOR of their top bits. Both layouts are fixed because the
// frame assembler and the synthesis engine reproduce sequences chip for chip.
#include "ov/ov_refuse.h"
#include "pn/pn_core.h"

#include <cstdlib>

#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {

constexpr uint64_t kMlsPoly[63] = {
    0x3, 0x5, 0x9, 0x12, 0x21, 0x41, 0x8E, 0x108, 0x204, 0x402, 0x829, 0x100D, 0x2015, 0x4001,
    0x8016, 0x10004, 0x20013, 0x40013, 0x80004, 0x100002, 0x200001, 0x400010, 0x80000D, 0x1000004,
    0x2000023, 0x4000013, 0x8000004, 0x10000002, 0x20000029, 0x40000004, 0x80000057, 0x100000029,
    0x200000073, 0x400000002, 0x80000003B, 0x100000001F, 0x2000000031, 0x4000000008, 0x800000001C,
    0x10000000004, 0x2000000001F, 0x4000000002C, 0x80000000032, 0x10000000000D, 0x200000000097,
    0x400000000010, 0x80000000005B, 0x1000000000038, 0x200000000000E, 0x4000000000025,
    0x8000000000004, 0x10000000000023, 0x2000000000003E, 0x40000000000023, 0x8000000000004A,
    0x100000000000016, 0x200000000000031, 0x40000000000003D, 0x800000000000001, 0x1000000000000013,
    0x2000000000000034, 0x4000000000000001, 0x800000000000000D,
};

constexpr char kPnTag[4] = {'P', 'N', '_', '_'};
constexpr char kGoldTag[4] = {'G', 'O', 'L', 'D'};

// 1ull << 64 is undefined, so 64 bits is handled apart; len 5 gives 0x1F.
inline uint64_t len_mask(uint32_t len) { return len >= 64 ? ~0ull : (1ull << len) - 1; }

// 1 when v has an odd number of set bits, else 0.
inline uint64_t parity(uint64_t v) { return static_cast<uint64_t>(__builtin_parityll(v)); }

} // namespace

// n from 2 to 64 maps onto entries 0 to 62; any other n returns 0.
extern "C" uint64_t mls_poly(uint32_t n) { return (n >= 2 && n <= 64) ? kMlsPoly[n - 2] : 0; }

// ---- PN --------------------------------------------------------------------

extern "C" pn_t* pn_create(uint64_t poly, uint64_t seed, uint32_t len, int32_t form) {
    if (seed == 0 && (len < 1 || len > 64))
        return ov::refuse("seed must be non-zero and length 1 to 64");
    if (seed == 0)
        return ov::refuse("seed must be non-zero");
    if (len < 1 || len > 64)
        return ov::refuse("length must be 1 to 64");
    auto* pn = static_cast<pn_t*>(std::calloc(1, sizeof(pn_t)));
    if (!pn)
        return nullptr;
    // poly and seed are cut to len bits, so no bit above the register takes part.
    pn->mask = len_mask(len);
    pn->poly = poly & pn->mask;
    pn->seed = seed & pn->mask;
    pn->reg = pn->seed;
    // top is the highest register bit, where Fibonacci feedback enters.
    pn->top = len - 1;
    // Any form other than Fibonacci is treated as Galois.
    pn->form = form == WFM_LFSR_FIBONACCI ? WFM_LFSR_FIBONACCI : WFM_LFSR_GALOIS;
    if (pn->form == WFM_LFSR_FIBONACCI)
        pn->fib_taps = len == 1 ? 1 : ((1 | (pn->poly << 1)) & pn->mask);
    return pn;
}

extern "C" void pn_destroy(pn_t* pn) { std::free(pn); }

// Only the register returns to the seed; poly, mask and form never change after creation.
extern "C" void pn_reset(pn_t* pn) { pn->reg = pn->seed; }

// Fixed size, whatever the generator: the StateWriter header plus the one 64-bit register.
extern "C" uint64_t pn_state_bytes(const pn_t*) { return 24; }

extern "C" void pn_get_state(const pn_t* pn, void* out) {
    ov::StateWriter w(out, pn_state_bytes(pn), kPnTag, 1);
    w.put(pn->reg);
}

extern "C" int pn_set_state(pn_t* pn, const void* blob) {
    if (!ov::state_header_ok(blob, pn_state_bytes(pn), kPnTag, 1))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, pn_state_bytes(pn));
    // Only the register is restored, so the blob carries no poly, length or form.
    pn->reg = r.get<uint64_t>();
    return OV_OK;
}

extern "C" size_t pn_generate(pn_t* pn, size_t n, uint8_t* out, size_t cap) {
    // Writes min(n, cap) bits and returns that count.
    const size_t count = n < cap ? n : cap;
    uint64_t reg = pn->reg;
    if (pn->form == WFM_LFSR_FIBONACCI) {
        const uint64_t taps = pn->fib_taps;
        const uint32_t top = pn->top;
        for (size_t i = 0; i < count; ++i) {
            out[i] = static_cast<uint8_t>(reg & 1);
            // Emits bit 0, shifts right, and puts the parity of the tapped bits into bit top.
            reg = (reg >> 1) | (parity(taps & reg) << top);
        }
    } else {
        const uint64_t poly = pn->poly, mask = pn->mask;
        for (size_t i = 0; i < count; ++i) {
            const uint64_t bit = reg & 1;
            out[i] = static_cast<uint8_t>(bit);
            // 0 - bit is all ones when bit is 1 and zero otherwise, so poly is XORed in only after
            // a 1 is shifted out.
            reg = mask & ((reg >> 1) ^ (poly & (0 - bit)));
        }
    }
    // The register is written back, so the next call carries on the same sequence.
    pn->reg = reg;
    return count;
}

extern "C" size_t pn_generate_max_out(const pn_t*) { return 0; }

// ---- Gold ------------------------------------------------------------------

extern "C" gold_t* gold_create(uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b,
                               uint32_t len) {
    if (seed_a == 0 || seed_b == 0)
        return ov::refuse("seed_a and seed_b must be non-zero");
    if (len < 1 || len > 64)
        return ov::refuse("length must be 1 to 64");
    auto* g = static_cast<gold_t*>(std::calloc(1, sizeof(gold_t)));
    if (!g)
        return nullptr;
    g->len = len;
    g->mask = len_mask(len);
    g->taps_a = taps_a & g->mask;
    g->taps_b = taps_b & g->mask;
    g->seed_a = seed_a & g->mask;
    g->seed_b = seed_b & g->mask;
    // Loads both registers from the masked seeds.
    gold_reset(g);
    return g;
}

extern "C" void gold_destroy(gold_t* g) { std::free(g); }

extern "C" void gold_reset(gold_t* g) {
    g->reg_a = g->seed_a;
    g->reg_b = g->seed_b;
}

// The header plus two 64-bit registers.
extern "C" uint64_t gold_state_bytes(const gold_t*) { return 32; }

extern "C" void gold_get_state(const gold_t* g, void* out) {
    ov::StateWriter w(out, gold_state_bytes(g), kGoldTag, 1);
    w.put(g->reg_a);
    w.put(g->reg_b);
}

extern "C" int gold_set_state(gold_t* g, const void* blob) {
    if (!ov::state_header_ok(blob, gold_state_bytes(g), kGoldTag, 1))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, gold_state_bytes(g));
    g->reg_a = r.get<uint64_t>();
    g->reg_b = r.get<uint64_t>();
    return OV_OK;
}

extern "C" size_t gold_generate(gold_t* g, size_t n, uint8_t* out, size_t cap) {
    const size_t count = n < cap ? n : cap;
    uint64_t a = g->reg_a, b = g->reg_b;
    const uint64_t ta = g->taps_a, tb = g->taps_b, mask = g->mask;
    // len is at least 1, so sh runs from 0 to 63.
    const uint32_t sh = g->len - 1;
    for (size_t i = 0; i < count; ++i) {
        // The output bit is taken from both top bits before either register steps.
        out[i] = static_cast<uint8_t>(((a >> sh) ^ (b >> sh)) & 1);
        // Each register shifts left, takes the parity of its tapped bits into bit 0, and is masked
        // back to len bits. The two registers are independent, so the order of these steps does
        // not change the output.
        b = mask & ((b << 1) | parity(tb & b));
        a = mask & ((a << 1) | parity(ta & a));
    }
    g->reg_a = a;
    g->reg_b = b;
    return count;
}

extern "C" size_t gold_generate_max_out(const gold_t*) { return 0; }
