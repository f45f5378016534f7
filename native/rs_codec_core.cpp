// Reed-Solomon codec object over the generic code: one built rs_codec_t plus
// the tables that make whole-codeword encoding and decoding fast, and the
// length checks that turn a wrong-sized block into a refusal.
//
// Encoding runs the systematic LFSR a byte-shift at a time: the register is
// nroots bytes packed into 64-bit words, and step[fb] holds the nroots
// products fb * g_j already in register order, so one input symbol costs one
// table row XOR-ed into the shifted register. Decoding runs the same LFSR over
// the data part: the computed parity XOR the received parity is the remainder
// of the word modulo g(x), zero for a codeword, and the syndromes are the
// remainder evaluated at the roots (g vanishes there), nroots^2 products in
// place of n * nroots.
#include "codes/rs_codec_core.h"

#include <cstdlib>
#include <cstring>
#include <numeric>

#include "codes_detail.h"
#include "ov/ov_refuse.h"

namespace {

struct RsCodec {
    rs_codec_t rs; // first: the public pointer is its address
    uint32_t words; // 64-bit words of the register, ceil(nroots / 8)
    // step[fb]: register byte j (byte j % 8 of word j / 8) is fb * g[nroots-1-j].
    uint64_t step[256][8];
    // rem_exp[j][i] = log(root_i) * (nroots - 1 - j) mod n: remainder
    // coefficient j multiplies x^(nroots-1-j).
    uint8_t rem_exp[64][64];
    codes_detail::ChienTables chien;
};

static_assert(offsetof(RsCodec, rs) == 0);

inline const RsCodec* obj(const rs_codec_t* rs) { return reinterpret_cast<const RsCodec*>(rs); }

inline uint8_t gf_mul(const rs_codec_t& rs, uint8_t a, uint8_t b) {
    return (a == 0 || b == 0) ? 0 : rs.alpha_to[rs.index_of[a] + rs.index_of[b]];
}

// The parity of data[0..k) (symbols modulo 2^J), as the register bytes.
template <uint32_t W>
void lfsr(const RsCodec& c, const uint8_t* data, uint64_t* out) {
    const uint8_t mask = static_cast<uint8_t>(c.rs.nn);
    uint64_t w[W] = {};
    for (uint32_t i = 0; i < c.rs.kk; ++i) {
        const uint64_t* s = c.step[static_cast<uint8_t>((data[i] & mask) ^ w[0])];
        for (uint32_t j = 0; j + 1 < W; ++j)
            w[j] = ((w[j] >> 8) | (w[j + 1] << 56)) ^ s[j];
        w[W - 1] = (w[W - 1] >> 8) ^ s[W - 1];
    }
    for (uint32_t j = 0; j < W; ++j)
        out[j] = w[j];
}

using lfsr_fn = void (*)(const RsCodec&, const uint8_t*, uint64_t*);
constexpr lfsr_fn kLfsr[9] = {nullptr,  lfsr<1>, lfsr<2>, lfsr<3>, lfsr<4>,
                              lfsr<5>, lfsr<6>, lfsr<7>, lfsr<8>};

// nroots parity symbols of data[0..k).
void parity(const RsCodec& c, const uint8_t* data, uint8_t* par) {
    uint64_t w[8];
    kLfsr[c.words](c, data, w);
    for (uint32_t j = 0; j < c.rs.nroots; ++j)
        par[j] = static_cast<uint8_t>(w[j / 8] >> (8 * (j % 8)));
}

// Every one of the first `len` symbols below 2^J. A byte at or above it names
// no element of the field: taking it modulo 2^J would encode, or test, a word
// the caller never gave.
bool in_field(const rs_codec_t* rs, const uint8_t* w, uint32_t len) {
    if (rs->nn == 255)
        return true; // every byte is a symbol of GF(256)
    uint8_t high = 0;
    const uint8_t mask = static_cast<uint8_t>(~rs->nn);
    for (uint32_t j = 0; j < len; ++j)
        high |= w[j] & mask;
    return high == 0;
}

} // namespace

OV_EXTERN_C_BEGIN

// ---- lifecycle --------------------------------------------------------------

rs_codec_t* rs_codec_create(uint32_t nroots, uint32_t symbol_bits, uint32_t field_poly, uint32_t first_root,
                            uint32_t root_stride) {
    // field_poly is kept in 16 bits: a wider value is refused, not truncated
    // into some other polynomial.
    if (symbol_bits < 2 || symbol_bits > 8)
        return ov::refuse("symbol_bits must be 2 to 8");
    const uint32_t n = (1u << symbol_bits) - 1;
    if (field_poly == 0 || field_poly > n || (field_poly & 1u) == 0)
        return ov::refuse("field_poly must be odd and under 2**symbol_bits (%u)", n + 1);
    if (nroots < 2 || nroots > 64 || (nroots & 1u) != 0 || nroots >= n)
        return ov::refuse("nroots must be even, 2 to %u", n - 1 < 64 ? (n - 1) & ~1u : 64u);
    if (root_stride == 0 || std::gcd(root_stride % n, n) != 1)
        return ov::refuse("root_stride must be coprime with 2**symbol_bits - 1 (%u)", n);
    const rs_code_t code = {static_cast<int32_t>(symbol_bits), static_cast<uint16_t>(field_poly), nroots,
                            first_root, root_stride};
    if (!rs_code_valid(&code))
        return nullptr;
    auto* c = static_cast<RsCodec*>(std::calloc(1, sizeof(RsCodec)));
    if (!c)
        return nullptr;
    if (!rs_init(&c->rs, &code)) {
        std::free(c);
        return ov::refuse("field_poly must be primitive: x**symbol_bits + field_poly does not generate the field");
    }
    const rs_codec_t& rs = c->rs;
    const uint32_t R = rs.nroots;
    c->words = (R + 7) / 8;
    for (uint32_t fb = 0; fb <= rs.nn; ++fb)
        for (uint32_t j = 0; j < R; ++j)
            c->step[fb][j / 8] |= uint64_t{gf_mul(rs, static_cast<uint8_t>(fb), rs.genpoly[R - 1 - j])} << (8 * (j % 8));
    for (uint32_t i = 0; i < R; ++i) {
        const uint32_t e = codes_detail::rs_root_exp(&rs, i);
        for (uint32_t j = 0; j < R; ++j)
            c->rem_exp[j][i] = static_cast<uint8_t>(uint64_t{e} * (R - 1 - j) % rs.nn);
    }
    codes_detail::rs_chien_tables(&rs, &c->chien);
    return &c->rs;
}

void rs_codec_destroy(rs_codec_t* rs) { std::free(reinterpret_cast<RsCodec*>(rs)); }

// ---- processing -------------------------------------------------------------

uint64_t rs_codec_encode_max_out(const rs_codec_t* rs, uint64_t) { return rs ? rs->nn : 0; }

uint64_t rs_codec_encode(const rs_codec_t* rs, const uint8_t* data, uint64_t len, uint8_t* out, uint64_t cap) {
    if (!rs || !data || !out || len != rs->kk || cap < rs->nn || !in_field(rs, data, rs->kk))
        return 0;
    const RsCodec& c = *obj(rs);
    uint8_t par[64];
    parity(c, data, par); // before any write: out may overlap data
    const uint32_t k = rs->kk;
    std::memmove(out, data, k); // data and out may overlap
    std::memcpy(out + k, par, rs->nroots);
    return rs->nn;
}

int rs_codec_decode(const rs_codec_t* rs, uint8_t* codeword, uint64_t len) {
    if (!rs || !codeword || len != rs->nn || !in_field(rs, codeword, rs->nn))
        return -2;
    const RsCodec& c = *obj(rs);
    const uint32_t R = rs->nroots, k = rs->kk;
    uint8_t rem[64];
    parity(c, codeword, rem);
    uint8_t any = 0;
    for (uint32_t j = 0; j < R; ++j) {
        rem[j] ^= codeword[k + j];
        any |= rem[j];
    }
    if (any == 0)
        return 0;
    uint8_t S[64] = {0};
    for (uint32_t j = 0; j < R; ++j) {
        if (rem[j] == 0)
            continue;
        const uint32_t lr = rs->index_of[rem[j]];
        for (uint32_t i = 0; i < R; ++i)
            S[i] ^= rs->alpha_to[lr + c.rem_exp[j][i]];
    }
    uint16_t where[32];
    uint8_t value[32];
    const int L = codes_detail::rs_solve(rs, S, where, value, &c.chien);
    if (L < 0)
        return -1;
    for (int l = 0; l < L; ++l)
        codeword[where[l]] ^= value[l];
    return L;
}

uint64_t rs_codec_syndromes_max_out(const rs_codec_t* rs, uint64_t) { return rs ? rs->nroots : 0; }

uint64_t rs_codec_syndromes(const rs_codec_t* rs, const uint8_t* word, uint64_t len, uint8_t* out, uint64_t cap) {
    if (!rs || !word || !out || len != rs->nn || cap < rs->nroots || !in_field(rs, word, rs->nn))
        return 0;
    uint8_t S[64];
    rs_syndromes(rs, word, S);
    std::memcpy(out, S, rs->nroots);
    return rs->nroots;
}

int rs_codec_codeword_ok(const rs_codec_t* rs, const uint8_t* word, uint64_t len) {
    if (!rs || !word || len != rs->nn)
        return 0;
    return rs_codeword_ok(rs, word);
}

uint64_t rs_codec_generator(const rs_codec_t* rs, uint8_t* out, uint64_t cap) {
    if (!rs || !out || cap < uint64_t{rs->nroots} + 1)
        return 0;
    std::memcpy(out, rs->genpoly, rs->nroots + 1);
    return rs->nroots + 1;
}

// ---- configuration ----------------------------------------------------------

int rs_codec_get_n(const rs_codec_t* rs) { return rs ? static_cast<int>(rs->nn) : 0; }
int rs_codec_get_k(const rs_codec_t* rs) { return rs ? static_cast<int>(rs->kk) : 0; }
int rs_codec_get_e(const rs_codec_t* rs) { return rs ? static_cast<int>(rs->tt) : 0; }
int rs_codec_get_nroots(const rs_codec_t* rs) { return rs ? static_cast<int>(rs->nroots) : 0; }
int rs_codec_get_symbol_bits(const rs_codec_t* rs) { return rs ? rs->symbol_bits : 0; }

OV_EXTERN_C_END
