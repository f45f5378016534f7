// CCSDS telemetry synchronisation and channel coding.
//
// The Reed-Solomon code runs in the dual basis throughout: the basis change is
// linear over GF(2), so an LFSR whose register holds dual-basis octets (one
// 256-entry table of 32-octet updates) gives the dual-basis parity directly,
// and the decoder only converts the 32-octet remainder and the corrections.
// A received word is a codeword exactly when its parity equals the parity
// re-computed from its data, so a clean codeword costs one encoder pass; the
// syndromes of a damaged one follow from the 32-octet remainder (the word
// minus a multiple of the generator has the same value at every root).
#include "ccsds/ccsds_core.h"

#include <bit>
#include <cstring>

#include "codes_detail.h"
#include "ov/ov_checked.h"

extern "C" {
// ccsds_tm_frame_encode, ccsds_tm_frame_decode and the randomiser stages use CCSDS_TM_RAND.
// stage_randomiser picks the legacy set only for a stage depth of 2.
const ccsds_tm_rand_t CCSDS_TM_RAND = {0x10004u, 0x38E3u, 17u, 131071u};
const ccsds_tm_rand_t CCSDS_TM_RAND_LEGACY = {0x95u, 0xFFu, 8u, 255u};
// Passed to rs_init in build_tables, whose codec supplies the log tables and the generator.
const rs_code_t CCSDS_TM_RS = {8, 0x87, 32, 112, 11};
// The convolutional code that conv_encode applies in ccsds_tm_frame_encode and inner_emit.
const conv_code_t CCSDS_TM_CONV = {7, 2, {0x79, 0x5B, 0, 0, 0, 0}, 2};
}

namespace {

// The 32-bit marker is compared whole in ccsds_tm_asm_find and sent bit 31 first, as AsmBits lays
// it out.
constexpr uint32_t kAsm = 0x1ACFFC1Du;
// Data octets, codeword octets and check octets per codeword (223 + 32 = 255).
constexpr uint32_t kK = 223, kN = 255, kR = 32;

// ---- dual basis ----------------------------------------------------------------

// One mask per set bit, bit 7 first.
constexpr uint8_t kToDualMask[8] = {0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B};
// The map back from the dual basis, applied by basis_map in the same way.
constexpr uint8_t kToConvMask[8] = {0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC};

// A linear map over GF(2): the result XORs one mask row per set input bit, so x = 0x03 gives
// mask[6] ^ mask[7], and 0 maps to 0.
constexpr uint8_t basis_map(const uint8_t (&mask)[8], uint8_t x) {
    uint8_t y = 0;
    for (int b = 7; b >= 0; --b)
        if (x & (1u << b))
            y ^= mask[7 - b];
    return y;
}

// ---- the process-wide codec ----------------------------------------------------

struct CcsdsRs {
    // Conventional-basis tables from rs_init, which the dual-basis tables below are derived from.
    rs_codec_t codec;
    uint8_t to_dual[256];
    uint8_t to_conv[256];
    // step[x]: the 32 dual-basis octets XOR-ed into the shifted register when
    // the feedback (data octet XOR register octet 0, dual basis) is x; octet j
    // in byte j%8 of word j/8.
    alignas(64) uint64_t step[256][4];
    // rem_exp[j][i]: log of beta_i^(31-j), so the syndromes of a remainder
    // need no modular reduction (two logarithms sum below 510).
    uint8_t rem_exp[kR][kR];
    // Precomputed for rs_solve's root search and passed to it on every decode.
    codes_detail::ChienTables chien;
};

// The codec must be built first, because step and rem_exp use its logarithm, antilogarithm and
// generator tables.
CcsdsRs build_tables() {
    CcsdsRs t{};
    rs_init(&t.codec, &CCSDS_TM_RS);
    for (int x = 0; x < 256; ++x) {
        t.to_dual[x] = basis_map(kToDualMask, static_cast<uint8_t>(x));
        t.to_conv[x] = basis_map(kToConvMask, static_cast<uint8_t>(x));
    }
    const rs_codec_t& rs = t.codec;
    for (int x = 0; x < 256; ++x) {
        const uint8_t fb = t.to_conv[x];
        for (uint32_t j = 0; j < kR; ++j) {
            // Register octet j pairs with generator coefficient 31 - j.
            const uint8_t g = rs.genpoly[kR - 1 - j];
            // Zero has no logarithm, so it is handled directly. The sum of two logs, at most 508,
            // indexes alpha_to without reduction.
            const uint8_t prod = (fb == 0 || g == 0) ? 0 : rs.alpha_to[rs.index_of[fb] + rs.index_of[g]];
            // OR-ing is enough because t was zero-initialised.
            t.step[x][j / 8] |= static_cast<uint64_t>(t.to_dual[prod]) << (8 * (j % 8));
        }
    }
    for (uint32_t i = 0; i < kR; ++i) {
        const uint32_t e = codes_detail::rs_root_exp(&rs, i);
        for (uint32_t j = 0; j < kR; ++j)
            t.rem_exp[j][i] = static_cast<uint8_t>(e * (kR - 1 - j) % kN);
    }
    codes_detail::rs_chien_tables(&rs, &t.chien);
    return t;
}

// Built once per process on first use; C++ guarantees one initialisation even
// under concurrent first calls, and every caller sees the finished tables.
const CcsdsRs& ccsds() {
    // A function-local static, so the first call to any RS entry point pays for the build.
    static const CcsdsRs tables = build_tables();
    return tables;
}

// Dual-basis parity of the 223 data octets at data[0], data[stride], ...
// into the four register words.
inline void lfsr(const CcsdsRs& t, const uint8_t* data, size_t stride, uint64_t w[4]) {
    // The 32-octet register sits in four words, with octet 0 in the lowest byte of w0.
    uint64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
    for (uint32_t i = 0; i < kK; ++i) {
        // The feedback is the data octet XOR register octet 0; the step table turns it into the
        // XOR pattern directly.
        const uint64_t* s = t.step[static_cast<uint8_t>(data[i * stride] ^ w0)];
        // Shifts the register down one octet across word boundaries, dropping octet 0. w3's top
        // byte enters as zero before the XOR.
        w0 = ((w0 >> 8) | (w1 << 56)) ^ s[0];
        w1 = ((w1 >> 8) | (w2 << 56)) ^ s[1];
        w2 = ((w2 >> 8) | (w3 << 56)) ^ s[2];
        w3 = (w3 >> 8) ^ s[3];
    }
    // After all 223 data octets the register holds the 32 dual-basis parity octets.
    w[0] = w0;
    w[1] = w1;
    w[2] = w2;
    w[3] = w3;
}

inline uint8_t reg_octet(const uint64_t w[4], uint32_t j) { return static_cast<uint8_t>(w[j / 8] >> (8 * (j % 8))); }

void encode_cw(const CcsdsRs& t, const uint8_t* data, size_t stride, uint8_t* parity) {
    uint64_t w[4];
    lfsr(t, data, stride, w);
    for (uint32_t j = 0; j < kR; ++j)
        parity[j * stride] = reg_octet(w, j);
}

// Decodes the dual-basis codeword at cw[0], cw[stride], ... in place.
int decode_cw(const CcsdsRs& t, uint8_t* cw, size_t stride) {
    uint64_t w[4];
    // Recomputing the parity from the received data and XOR-ing it with the received parity gives
    // the remainder.
    lfsr(t, cw, stride, w);
    uint8_t rem[kR];
    uint8_t any = 0;
    for (uint32_t j = 0; j < kR; ++j) {
        rem[j] = t.to_conv[static_cast<uint8_t>(reg_octet(w, j) ^ cw[(kK + j) * stride])];
        any |= rem[j];
    }
    // A zero remainder means a valid codeword: 0 is returned and nothing is written.
    if (any == 0)
        return 0;
    // S_i = rem(beta_i), rem[j] the coefficient of x^(31-j).
    const rs_codec_t& rs = t.codec;
    uint8_t S[kR] = {0};
    // Each nonzero coefficient adds rem[j] * beta_i^(31-j) to every syndrome, by summing
    // logarithms.
    for (uint32_t j = 0; j < kR; ++j) {
        if (rem[j] == 0)
            continue;
        const uint32_t lr = rs.index_of[rem[j]];
        for (uint32_t i = 0; i < kR; ++i)
            S[i] ^= rs.alpha_to[lr + t.rem_exp[j][i]];
    }
    // 16 slots hold the most corrections a 32-check code allows.
    uint16_t where[16];
    uint8_t value[16];
    const int L = codes_detail::rs_solve(&rs, S, where, value, &t.chien);
    // Only reads have happened so far, so an uncorrectable word is left exactly as received.
    if (L < 0)
        return -1;
    for (int l = 0; l < L; ++l)
        cw[where[l] * stride] ^= t.to_dual[value[l]];
    return L;
}

// The accepted interleaving depths. The 255*8 stack blocks below fit the largest of them.
inline bool depth_ok(uint32_t I) { return (I >= 1 && I <= 5) || I == 8; }

// ---- bits and octets -----------------------------------------------------------

void unpack(const uint8_t* octets, size_t n, uint8_t* bits) {
    // Bits come out most significant first: bits[8i] is bit 7 of octets[i].
    for (size_t i = 0; i < n; ++i) {
        const uint8_t v = octets[i];
        for (int b = 0; b < 8; ++b)
            bits[8 * i + b] = (v >> (7 - b)) & 1u;
    }
}

void pack(const uint8_t* bits, size_t n_octets, uint8_t* octets) {
    // Only the low bit of each input byte is used.
    for (size_t i = 0; i < n_octets; ++i) {
        uint32_t v = 0;
        for (int b = 0; b < 8; ++b)
            v = (v << 1) | (bits[8 * i + b] & 1u);
        octets[i] = static_cast<uint8_t>(v);
    }
}

// The marker as one bit per byte, for frame descriptions to point at.
constexpr struct AsmBits {
    uint8_t bit[32];
    constexpr AsmBits() : bit{} {
        // Built at compile time: bit[0] is bit 31 of kAsm.
        for (int i = 0; i < 32; ++i)
            bit[i] = static_cast<uint8_t>((kAsm >> (31 - i)) & 1u);
    }
} kAsmBits{};

// Length 17 gives 0x1FFFF and length 0 gives 0. Lengths of 32 or more take the full word rather
// than shifting.
inline uint32_t rand_mask(uint32_t length) {
    return length >= 32 ? 0xFFFFFFFFu : static_cast<uint32_t>((1ull << length) - 1);
}

} // namespace

extern "C" {

// ---- randomisers ------------------------------------------------------------------

uint32_t ccsds_tm_rand_init(ccsds_tm_rand_state_t* st, const ccsds_tm_rand_t* p) {
    // A null parameter set means the default randomiser.
    if (p == nullptr)
        p = &CCSDS_TM_RAND;
    // The length is clamped to 32 and the start value is masked to it. The masked register is
    // returned even when st is null.
    const uint32_t length = p->length > 32 ? 32 : p->length;
    const uint32_t reg = p->init & rand_mask(length);
    if (st != nullptr) {
        st->reg = reg;
        st->taps = p->taps;
        st->length = length;
    }
    return reg;
}

uint32_t ccsds_tm_rand_step(ccsds_tm_rand_state_t* st) {
    // A zero length yields zeros without touching the register.
    if (st->length == 0) // no register: nothing to output
        return 0;
    const uint32_t len = st->length > 32 ? 32 : st->length;
    // Outputs the register's top bit, then shifts in the parity of the tapped bits at the bottom
    // and masks to the length.
    const uint32_t out = (st->reg >> (len - 1)) & 1u;
    st->reg = ((st->reg << 1) | static_cast<uint32_t>(__builtin_parity(st->reg & st->taps))) & rand_mask(len);
    return out;
}

// Each call starts a fresh register, so every sequence begins at the parameter set's start value,
// one bit per output byte.
void ccsds_tm_rand_seq_with(const ccsds_tm_rand_t* p, uint8_t* out, size_t n) {
    if (out == nullptr)
        return;
    ccsds_tm_rand_state_t st;
    ccsds_tm_rand_init(&st, p);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(ccsds_tm_rand_step(&st));
}

void ccsds_tm_rand_seq(uint8_t* out, size_t n) { ccsds_tm_rand_seq_with(nullptr, out, n); }

// XOR with the same sequence undoes itself, which is why rand_in_unit and rand_undo both call
// this. Outputs are reduced to 0 or 1.
void ccsds_tm_randomise_with(const ccsds_tm_rand_t* p, uint8_t* bits, size_t n) {
    if (bits == nullptr)
        return;
    ccsds_tm_rand_state_t st;
    ccsds_tm_rand_init(&st, p);
    for (size_t i = 0; i < n; ++i)
        bits[i] = static_cast<uint8_t>((bits[i] ^ ccsds_tm_rand_step(&st)) & 1u);
}

void ccsds_tm_randomise(uint8_t* bits, size_t n) { ccsds_tm_randomise_with(nullptr, bits, n); }

// ---- attached sync marker ---------------------------------------------------------

void ccsds_tm_asm_bits(uint8_t out[32]) {
    if (out != nullptr)
        std::memcpy(out, kAsmBits.bit, 32);
}

// Finds the first position, not the best one, whose window is within max_err of the marker or its
// complement. It returns 0 when fewer than 32 bits are given.
int ccsds_tm_asm_find(const uint8_t* bits, size_t n, uint32_t max_err, ccsds_tm_asm_hit_t* hit) {
    if (bits == nullptr || n < 32)
        return 0;
    uint32_t win = 0;
    // The first 31 bits are preloaded, so each pass shifts in bit i + 31 and win holds bits i to i
    // + 31.
    for (size_t i = 0; i < 31; ++i)
        win = (win << 1) | (bits[i] & 1u);
    for (size_t i = 0; i + 32 <= n; ++i) {
        win = (win << 1) | (bits[i + 31] & 1u);
        const uint32_t u = static_cast<uint32_t>(std::popcount(win ^ kAsm));
        // The count is taken against the closer of the marker and its complement: u = 30 gives e =
        // 2.
        const uint32_t e = u < 32 - u ? u : 32 - u;
        if (e <= max_err) {
            if (hit != nullptr) {
                hit->pos = i;
                // A tie at u = 16 counts as not inverted.
                hit->inverted = (32 - u < u) ? 1u : 0u;
                hit->errors = e;
            }
            return 1;
        }
    }
    return 0;
}

// ---- Reed-Solomon -----------------------------------------------------------------

uint8_t ccsds_tm_rs_conv_to_dual(uint8_t x) { return basis_map(kToDualMask, x); }
uint8_t ccsds_tm_rs_dual_to_conv(uint8_t x) { return basis_map(kToConvMask, x); }

// The first call builds the process-wide tables.
const uint8_t* ccsds_tm_rs_generator(void) { return ccsds().codec.genpoly; }

// Data and parity are both in the dual basis, with stride 1.
void ccsds_tm_rs_encode(const uint8_t data[223], uint8_t parity[32]) {
    if (data != nullptr && parity != nullptr)
        encode_cw(ccsds(), data, 1, parity);
}

// Accepts only an exact codeword by comparing recomputed parity, without computing syndromes.
int ccsds_tm_rs_codeword_ok(const uint8_t cw[255]) {
    if (cw == nullptr)
        return 0;
    uint64_t w[4];
    lfsr(ccsds(), cw, 1, w);
    for (uint32_t j = 0; j < kR; ++j)
        if (reg_octet(w, j) != cw[kK + j])
            return 0;
    return 1;
}

// Returns the number of corrected octets, 0 for a clean word, or -1 if the word is uncorrectable
// or null.
int ccsds_tm_rs_decode(uint8_t cw[255]) {
    if (cw == nullptr)
        return -1;
    return decode_cw(ccsds(), cw, 1);
}

size_t ccsds_tm_rs_encode_block(const uint8_t* data, uint32_t depth, uint8_t* out) {
    if (data == nullptr || out == nullptr || !depth_ok(depth))
        return 0;
    const CcsdsRs& t = ccsds();
    if (out != data)
        std::memmove(out, data, static_cast<size_t>(kK) * depth);
    for (uint32_t i = 0; i < depth; ++i)
        encode_cw(t, out + i, depth, out + static_cast<size_t>(kK) * depth + i);
    return static_cast<size_t>(kN) * depth;
}

size_t ccsds_tm_rs_decode_block(uint8_t* block, uint32_t depth, ccsds_tm_rs_stats_t* stats) {
    // stats is zeroed first, so a rejected call still leaves defined values.
    if (stats != nullptr)
        *stats = ccsds_tm_rs_stats_t{};
    if (block == nullptr || !depth_ok(depth))
        return 0;
    const CcsdsRs& t = ccsds();
    ccsds_tm_rs_stats_t s{depth, 0, 0, 0};
    for (uint32_t i = 0; i < depth; ++i) {
        const int r = decode_cw(t, block + i, depth);
        if (r < 0) {
            ++s.failed;
        } else if (r > 0) {
            ++s.corrected;
            s.symbols += static_cast<uint32_t>(r);
        }
    }
    if (stats != nullptr)
        *stats = s;
    return static_cast<size_t>(kK) * depth;
}

// ---- CADU ------------------------------------------------------------------------

uint64_t ccsds_tm_frame_layout(const ccsds_tm_frame_t* p, size_t tf_bytes, ccsds_tm_frame_layout_t* lay) {
    // With RS at I = 5 the frame must be 1115 octets, giving 10200 coded bits, 10232 CADU bits
    // with the marker and 20464 channel bits with the convolutional code.
    if (lay != nullptr)
        *lay = ccsds_tm_frame_layout_t{};
    if (p == nullptr || tf_bytes == 0)
        return 0;
    ccsds_tm_frame_layout_t l{};
    const uint64_t L = tf_bytes;
    l.asm_bits = p->asm_ ? 32 : 0;
    if (p->rs_depth != 0) {
        if (!depth_ok(p->rs_depth) || L != static_cast<uint64_t>(kK) * p->rs_depth)
            return 0;
        l.coded_bits = 2040ull * p->rs_depth;
        l.rs_bits = l.coded_bits;
        l.rs_off = l.asm_bits;
    } else if (!ov::checked_mul<uint64_t>(L, 8, &l.coded_bits)) {
        return 0;
    }
    if (!ov::checked_add(l.coded_bits, l.asm_bits, &l.cadu_bits))
        return 0;
    // Randomisation covers only the coded bits, never the marker.
    if (p->randomise) {
        l.rand_bits = l.coded_bits;
        l.rand_off = l.asm_bits;
    }
    l.channel_bits = l.cadu_bits;
    if (p->conv) {
        l.conv_bits = l.cadu_bits;
        if (!ov::checked_mul<uint64_t>(l.cadu_bits, 2, &l.channel_bits))
            return 0;
    }
    if (lay != nullptr)
        *lay = l;
    // Any rejection returns 0, so 0 always means an invalid layout.
    return l.channel_bits;
}

uint64_t ccsds_tm_frame_encode(const ccsds_tm_frame_t* p, uint32_t* conv_reg, const uint8_t* tf, size_t tf_bytes,
                               uint8_t* out, size_t cap) {
    ccsds_tm_frame_layout_t l;
    const uint64_t C = ccsds_tm_frame_layout(p, tf_bytes, &l);
    if (C == 0 || C > cap || tf == nullptr || out == nullptr)
        return 0;
    // Built at the tail so the convolutional encoder can write from out[0]
    // while it reads ahead of itself.
    uint8_t* base = out + (C - l.cadu_bits);
    uint8_t* coded = base + l.asm_bits;
    if (p->rs_depth != 0) {
        // 255*8 octets cover the largest depth.
        uint8_t block[255 * 8];
        ccsds_tm_rs_encode_block(tf, p->rs_depth, block);
        unpack(block, static_cast<size_t>(kN) * p->rs_depth, coded);
    } else {
        unpack(tf, tf_bytes, coded);
    }
    // Randomises with the default set, as ccsds_tm_frame_decode assumes.
    if (p->randomise)
        ccsds_tm_randomise(coded, l.coded_bits);
    // The marker is written after randomisation, so it goes out unrandomised.
    if (p->asm_)
        ccsds_tm_asm_bits(base);
    if (p->conv) {
        uint32_t fresh = 0;
        // A caller's register carries encoder state across frames; without one, each frame starts
        // from zero. Without the convolutional code, C equals cadu_bits and base is out.
        uint32_t* reg = conv_reg != nullptr ? conv_reg : &fresh;
        if (conv_encode(reg, &CCSDS_TM_CONV, base, l.cadu_bits, out, C) != C)
            return 0;
    }
    return C;
}

size_t ccsds_tm_frame_decode(const ccsds_tm_frame_t* p, const uint8_t* bits, size_t n_bits, uint8_t* tf_out,
                             size_t cap, ccsds_tm_decode_stats_t* stats) {
    if (stats != nullptr)
        *stats = ccsds_tm_decode_stats_t{};
    if (p == nullptr || bits == nullptr || tf_out == nullptr)
        return 0;
    const size_t asm_bits = p->asm_ ? 32 : 0;
    // The marker bits are skipped, not checked. n_bits must equal the CADU length, so
    // convolutionally coded input must be decoded beforehand.
    if (n_bits <= asm_bits || n_bits % 8 != 0)
        return 0;
    const size_t L = (n_bits - asm_bits) / 8;
    size_t tf_bytes = L;
    if (p->rs_depth != 0) {
        if (!depth_ok(p->rs_depth) || L != static_cast<size_t>(kN) * p->rs_depth)
            return 0;
        tf_bytes = static_cast<size_t>(kK) * p->rs_depth;
    }
    ccsds_tm_frame_layout_t l;
    if (ccsds_tm_frame_layout(p, tf_bytes, &l) == 0 || l.cadu_bits != n_bits || cap < tf_bytes)
        return 0;

    uint8_t block[255 * 8];
    uint8_t* octets = p->rs_depth != 0 ? block : tf_out;
    const uint8_t* coded = bits + asm_bits;
    // The bits are derandomised while being packed, with the sequence the encoder used.
    ccsds_tm_rand_state_t st;
    ccsds_tm_rand_init(&st, &CCSDS_TM_RAND);
    for (size_t i = 0; i < L; ++i) {
        uint32_t v = 0;
        for (int b = 0; b < 8; ++b) {
            uint32_t bit = coded[8 * i + b] & 1u;
            if (p->randomise)
                bit ^= ccsds_tm_rand_step(&st);
            v = (v << 1) | bit;
        }
        octets[i] = static_cast<uint8_t>(v);
    }
    if (p->rs_depth != 0) {
        ccsds_tm_rs_stats_t rs;
        // tf_out receives the data even when some codewords failed; only the stats show it.
        ccsds_tm_rs_decode_block(block, p->rs_depth, &rs);
        std::memcpy(tf_out, block, tf_bytes);
        if (stats != nullptr)
            *stats = ccsds_tm_decode_stats_t{tf_bytes, rs.depth, rs.depth - rs.failed, rs.corrected, rs.symbols};
    } else if (stats != nullptr) {
        // Without RS only the byte count is reported.
        stats->bytes = L;
    }
    return tf_bytes;
}

} // extern "C"

// ---- stages for frame descriptions -------------------------------------------------

namespace {

// The RS span is the whole codeblock: 223*I data octets then 32*I check octets.
bool outer_span_ok(const wfm_stage_t* st, const uint8_t* bits, uint64_t nbits) {
    // Depths 6 and 7 pass here but are rejected by the block coder. The span must be the whole
    // 2040*depth-bit codeblock.
    return st != nullptr && bits != nullptr && st->depth >= 1 && st->depth <= 8 && nbits == 2040ull * st->depth;
}

int outer_in_unit(const wfm_stage_t* st, uint8_t* bits, uint64_t nbits, void*) {
    if (!outer_span_ok(st, bits, nbits))
        return -1;
    uint8_t block[255 * 8];
    // Only the data bits are packed. Encoding in place and unpacking the whole block fills the
    // check bits of the span.
    pack(bits, static_cast<size_t>(kK) * st->depth, block);
    if (ccsds_tm_rs_encode_block(block, st->depth, block) == 0) // depths 6 and 7
        return -1;
    unpack(block, static_cast<size_t>(kN) * st->depth, bits);
    return 0;
}

int outer_undo(const wfm_stage_t* st, uint8_t* bits, uint64_t nbits, wfm_stage_check_t* result, void*) {
    if (!outer_span_ok(st, bits, nbits))
        return -1;
    uint8_t block[255 * 8];
    // The whole codeblock is decoded in place, so corrected octets, parity included, go back into
    // the bits.
    pack(bits, static_cast<size_t>(kN) * st->depth, block);
    ccsds_tm_rs_stats_t rs;
    if (ccsds_tm_rs_decode_block(block, st->depth, &rs) == 0)
        return -1;
    unpack(block, static_cast<size_t>(kN) * st->depth, bits);
    if (result != nullptr)
        *result = wfm_stage_check_t{st->depth, st->depth - rs.failed, rs.corrected, rs.symbols, 1};
    return 0;
}

const ccsds_tm_rand_t* stage_randomiser(const wfm_stage_t* st) {
    // The stage's depth field selects the randomiser: 2 picks the legacy set.
    return st->depth == 2 ? &CCSDS_TM_RAND_LEGACY : &CCSDS_TM_RAND;
}

int rand_in_unit(const wfm_stage_t* st, uint8_t* bits, uint64_t nbits, void*) {
    if (st == nullptr || bits == nullptr)
        return -1;
    ccsds_tm_randomise_with(stage_randomiser(st), bits, nbits);
    return 0;
}

int rand_undo(const wfm_stage_t* st, uint8_t* bits, uint64_t nbits, wfm_stage_check_t* result, void*) {
    if (st == nullptr || bits == nullptr)
        return -1;
    ccsds_tm_randomise_with(stage_randomiser(st), bits, nbits);
    if (result != nullptr)
        *result = wfm_stage_check_t{1, 1, 0, 0, 1};
    return 0;
}

// Reads the frame from the tail of the same buffer it writes from the front:
// each input bit is read before its two outputs are stored, and the outputs
// never reach an input not yet read.
uint64_t inner_emit(const wfm_stage_t*, const uint8_t* frame, uint64_t frame_bits, uint8_t* out, uint64_t cap,
                    void* ctx) {
    // The context is read as the encoder register, so successive frames continue its state.
    uint32_t fresh = 0;
    uint32_t* reg = ctx != nullptr ? static_cast<uint32_t*>(ctx) : &fresh;
    return conv_encode(reg, &CCSDS_TM_CONV, frame, frame_bits, out, cap);
}

// RS and randomise transform a span in place and can undo it. The convolutional stage only emits.
constexpr wfm_stage_ops_t OPS[3] = {
    {WFM_STAGE_RS, outer_in_unit, nullptr, outer_undo},
    {WFM_STAGE_RANDOMISE, rand_in_unit, nullptr, rand_undo},
    {WFM_STAGE_CONV, nullptr, inner_emit, nullptr},
};

// The sequence points at the caller's bits; nothing is copied.
wfm_seq_t literal(const uint8_t* bits, uint64_t len) {
    wfm_seq_t q{};
    q.kind = WFM_SEQ_LITERAL;
    q.len = len;
    q.lit = bits;
    return q;
}

} // namespace

extern "C" {

// A single ctx is shared by all three stages; inner_emit alone reads it, as a uint32_t register.
void ccsds_tm_frame_ops(wfm_frame_ops_t* ops, void* ctx) {
    if (ops == nullptr)
        return;
    ops->ops = OPS;
    ops->count = 3;
    ops->ctx = ctx;
}

int ccsds_tm_frame_describe(const ccsds_tm_frame_t* p, size_t tf_bytes, const uint8_t* tf_bits,
                            wfm_frame_desc_t* desc) {
    ccsds_tm_frame_layout_t l;
    if (desc == nullptr || tf_bits == nullptr || ccsds_tm_frame_layout(p, tf_bytes, &l) == 0)
        return -1;
    const uint32_t I = p->rs_depth;
    *desc = wfm_frame_desc_t{};
    desc->fields[0].seq = literal(kAsmBits.bit, l.asm_bits);
    desc->fields[1].seq = literal(tf_bits, 8ull * tf_bytes);
    desc->fields[2].seq = literal(nullptr, 0);
    desc->fields[2].derived_by = 1;
    desc->fields[2].derived_bits = 256ull * I;
    desc->n_fields = 3;

    desc->stages[0] = wfm_stage_t{WFM_STAGE_RS, 1, I != 0 ? 2u : 0u, I, 0, 0};
    desc->stages[1] = wfm_stage_t{WFM_STAGE_RANDOMISE, 1, p->randomise ? (I != 0 ? 2u : 1u) : 0u, 0, 0, 0};
    desc->stages[2] = wfm_stage_t{WFM_STAGE_CONV, 0, p->conv ? 3u : 0u, 0, 2, 1};
    desc->n_stages = 3;
    return 0;
}

} // extern "C"
