// Generic convolutional and Reed-Solomon codes.
//
// Convolutional: a rate-1/n feed-forward encoder over one byte per bit. The
// register is the caller's, so a stream can be encoded across calls.
//
// Reed-Solomon: GF(2^J) arithmetic over exponential/logarithm tables, a
// systematic LFSR encoder, Horner syndromes, and Berlekamp-Massey, Chien and
// Forney decoding. Exponents of roots are reduced modulo n in 64-bit
// arithmetic because first_root is an unrestricted 32-bit value. Symbols at or
// above 2^J would index the logarithm table's zero marker as a logarithm, so
// the encoder and syndromes take symbols modulo 2^J and the decoder refuses a
// word holding one.
#include "codes/codes_core.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "codes_detail.h"
#include "ov/ov_checked.h"

namespace {

// ---- convolutional ---------------------------------------------------------

inline uint32_t parity(uint32_t v) { return static_cast<uint32_t>(__builtin_parity(v)); }

// Output bits for a k-bit window w (current input at bit k-1).
inline uint32_t conv_window_outputs(const conv_code_t* c, uint32_t w) {
    uint32_t o = 0;
    for (uint32_t j = 0; j < c->n; ++j)
        o |= parity(c->poly[j] & w) << j;
    return o ^ (c->invert & ((1u << c->n) - 1));
}

// One encoder per output count so the n output bytes are stored with a
// fixed-size copy. `tab[w]` holds the n output bytes of window w, byte j = output j.
template <uint32_t N>
void conv_run(uint32_t* reg, uint32_t k, const uint64_t* tab, const uint8_t* bits, size_t n_in, uint8_t* out) {
    const uint32_t mask = (1u << (k - 1)) - 1;
    uint32_t r = *reg & mask;
    for (size_t i = 0; i < n_in; ++i) {
        const uint32_t w = r | (static_cast<uint32_t>(bits[i] & 1u) << (k - 1));
        std::memcpy(out + i * N, &tab[w], N);
        r = w >> 1;
    }
    *reg = r;
}

using conv_runner = void (*)(uint32_t*, uint32_t, const uint64_t*, const uint8_t*, size_t, uint8_t*);
constexpr conv_runner conv_runners[7] = {nullptr,       conv_run<1>, conv_run<2>, conv_run<3>,
                                         conv_run<4>, conv_run<5>, conv_run<6>};

// ---- Reed-Solomon ----------------------------------------------------------

constexpr uint8_t A0 = 255; // index_of's marker for zero

inline uint8_t gf_mul(const rs_codec_t* rs, uint8_t a, uint8_t b) {
    if (a == 0 || b == 0)
        return 0;
    return rs->alpha_to[rs->index_of[a] + rs->index_of[b]];
}

inline uint8_t gf_div(const rs_codec_t* rs, uint8_t a, uint8_t b) { // b != 0
    if (a == 0)
        return 0;
    const uint32_t n = rs->nn;
    return rs->alpha_to[rs->index_of[a] + (n - rs->index_of[b]) % n];
}

// Polynomial c[0..deg] (c[i] of x^i) at x = alpha^logx.
uint8_t poly_eval_log(const rs_codec_t* rs, const uint8_t* c, int deg, uint32_t logx) {
    const uint32_t n = rs->nn;
    uint8_t acc = 0;
    uint32_t e = 0; // i*logx mod n
    for (int i = 0; i <= deg; ++i) {
        if (c[i] != 0)
            acc ^= rs->alpha_to[rs->index_of[c[i]] + e];
        e += logx;
        if (e >= n)
            e -= n;
    }
    return acc;
}

} // namespace

// ---- convolutional: C API ----------------------------------------------------

extern "C" {

int conv_code_valid(const conv_code_t* code) {
    if (code == nullptr || code->k < 2 || code->k > 9 || code->n < 1 || code->n > 6)
        return 0;
    for (uint32_t j = 0; j < code->n; ++j)
        if (code->poly[j] == 0 || code->poly[j] >= (1u << code->k))
            return 0;
    return 1;
}

uint32_t conv_outputs(const conv_code_t* code, uint32_t state, uint32_t bit) {
    const uint32_t w = state | ((bit & 1u) << (code->k - 1));
    return conv_window_outputs(code, w);
}

void conv_enc_init(uint32_t* reg) {
    if (reg != nullptr)
        *reg = 0;
}

size_t conv_encode(uint32_t* reg, const conv_code_t* code, const uint8_t* bits, size_t n_in, uint8_t* out,
                   size_t cap) {
    if (reg == nullptr || bits == nullptr || out == nullptr || !conv_code_valid(code) || n_in == 0)
        return 0;
    size_t total;
    if (!ov::checked_mul(n_in, static_cast<size_t>(code->n), &total) || total > cap)
        return 0;
    const uint32_t nw = 1u << code->k;
    if (n_in < nw) { // too short to repay the window table
        const uint32_t mask = (1u << (code->k - 1)) - 1;
        uint32_t r = *reg & mask;
        for (size_t i = 0; i < n_in; ++i) {
            const uint32_t w = r | (static_cast<uint32_t>(bits[i] & 1u) << (code->k - 1));
            const uint32_t o = conv_window_outputs(code, w);
            for (uint32_t j = 0; j < code->n; ++j)
                out[i * code->n + j] = static_cast<uint8_t>((o >> j) & 1u);
            r = w >> 1;
        }
        *reg = r;
        return total;
    }
    // Window table: at most 512 entries, one look-up per input bit.
    uint64_t tab[512];
    for (uint32_t w = 0; w < nw; ++w) {
        const uint32_t o = conv_window_outputs(code, w);
        uint64_t bytes = 0;
        for (uint32_t j = 0; j < code->n; ++j)
            bytes |= static_cast<uint64_t>((o >> j) & 1u) << (8 * j);
        tab[w] = bytes;
    }
    conv_runners[code->n](reg, code->k, tab, bits, n_in, out);
    return total;
}

// ---- Reed-Solomon: C API -------------------------------------------------------

int rs_code_valid(const rs_code_t* code) {
    if (code == nullptr || code->symbol_bits < 2 || code->symbol_bits > 8)
        return 0;
    const uint32_t J = static_cast<uint32_t>(code->symbol_bits);
    const uint32_t n = (1u << J) - 1;
    if (code->field_poly == 0 || code->field_poly >= (1u << J) || (code->field_poly & 1u) == 0)
        return 0;
    if (code->nroots < 2 || code->nroots > 64 || (code->nroots & 1u) != 0 || code->nroots >= n)
        return 0;
    if (code->root_stride == 0 || std::gcd(code->root_stride % n, n) != 1)
        return 0;
    return 1;
}

int rs_init(rs_codec_t* rs, const rs_code_t* code) {
    if (rs == nullptr || !rs_code_valid(code))
        return 0;
    std::memset(rs, 0, sizeof *rs);
    rs->symbol_bits = code->symbol_bits;
    rs->field_poly = code->field_poly;
    rs->nroots = code->nroots;
    rs->first_root = code->first_root;
    rs->root_stride = code->root_stride;
    const uint32_t J = static_cast<uint32_t>(code->symbol_bits);
    const uint32_t n = (1u << J) - 1;
    rs->nn = n;
    rs->kk = n - code->nroots;
    rs->tt = code->nroots / 2;
    std::memset(rs->index_of, A0, sizeof rs->index_of);

    uint32_t x = 1;
    for (uint32_t i = 0; i < n; ++i) {
        if (rs->index_of[x] != A0) // an element repeated: x does not generate the field
            return 0;
        rs->alpha_to[i] = static_cast<uint8_t>(x);
        rs->index_of[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x & (1u << J))
            x ^= (1u << J) | code->field_poly;
    }
    if (x != 1)
        return 0;
    for (uint32_t i = 0; i + 1 < n; ++i)
        rs->alpha_to[n + i] = rs->alpha_to[i];

    uint8_t* g = rs->genpoly;
    g[0] = 1;
    for (uint32_t i = 0; i < code->nroots; ++i) {
        const uint8_t r = rs->alpha_to[codes_detail::rs_root_exp(rs, i)];
        g[i + 1] = g[i]; // g was monic of degree i
        for (uint32_t j = i; j > 0; --j)
            g[j] = g[j - 1] ^ gf_mul(rs, r, g[j]);
        g[0] = gf_mul(rs, r, g[0]);
    }
    return 1;
}

const uint8_t* rs_generator(const rs_codec_t* rs) { return rs == nullptr ? nullptr : rs->genpoly; }

void rs_encode(const rs_codec_t* rs, const uint8_t* data, uint8_t* parity) {
    const uint32_t R = rs->nroots;
    const uint8_t mask = static_cast<uint8_t>(rs->nn);
    uint8_t glog[65];
    for (uint32_t i = 0; i <= R; ++i)
        glog[i] = rs->index_of[rs->genpoly[i]];
    uint8_t bb[64] = {0};
    for (uint32_t i = 0; i < rs->kk; ++i) {
        const uint8_t fb = static_cast<uint8_t>((data[i] & mask) ^ bb[0]);
        if (fb != 0) {
            const uint32_t lf = rs->index_of[fb];
            for (uint32_t j = 0; j + 1 < R; ++j) {
                const uint8_t gl = glog[R - 1 - j];
                bb[j] = bb[j + 1] ^ (gl == A0 ? 0 : rs->alpha_to[lf + gl]);
            }
            bb[R - 1] = rs->alpha_to[lf + glog[0]]; // g(0) is a product of roots: never 0
        } else {
            std::memmove(bb, bb + 1, R - 1);
            bb[R - 1] = 0;
        }
    }
    std::memcpy(parity, bb, R);
}

void rs_syndromes(const rs_codec_t* rs, const uint8_t* cw, uint8_t* S) {
    const uint32_t R = rs->nroots;
    const uint8_t mask = static_cast<uint8_t>(rs->nn);
    uint32_t e[64];
    for (uint32_t i = 0; i < R; ++i) {
        e[i] = codes_detail::rs_root_exp(rs, i);
        S[i] = 0;
    }
    for (uint32_t j = 0; j < rs->nn; ++j) {
        const uint8_t c = cw[j] & mask;
        for (uint32_t i = 0; i < R; ++i)
            S[i] = c ^ (S[i] == 0 ? 0 : rs->alpha_to[rs->index_of[S[i]] + e[i]]);
    }
}

int rs_codeword_ok(const rs_codec_t* rs, const uint8_t* cw) {
    for (uint32_t j = 0; j < rs->nn; ++j)
        if (cw[j] > rs->nn)
            return 0;
    uint8_t S[64];
    rs_syndromes(rs, cw, S);
    for (uint32_t i = 0; i < rs->nroots; ++i)
        if (S[i] != 0)
            return 0;
    return 1;
}

int rs_decode(const rs_codec_t* rs, uint8_t* cw) {
    for (uint32_t j = 0; j < rs->nn; ++j)
        if (cw[j] > rs->nn)
            return -1;
    uint8_t S[64];
    rs_syndromes(rs, cw, S);
    uint8_t any = 0;
    for (uint32_t i = 0; i < rs->nroots; ++i)
        any |= S[i];
    if (any == 0)
        return 0;
    uint16_t where[32];
    uint8_t value[32];
    const int L = codes_detail::rs_solve(rs, S, where, value);
    if (L < 0)
        return -1;
    for (int l = 0; l < L; ++l)
        cw[where[l]] ^= value[l];
    return L;
}

} // extern "C"

// ---- shared solver -----------------------------------------------------------

void codes_detail::rs_chien_tables(const rs_codec_t* rs, ChienTables* t) {
    const uint32_t n = rs->nn;
    const uint64_t s = rs->root_stride % n;
    std::memset(t, 0, sizeof *t);
    for (uint32_t j = 1; j <= 16; ++j) {
        const uint32_t step = static_cast<uint32_t>((n - (s * j) % n) % n);
        for (uint32_t x = 1; x <= n; ++x)
            t->mul[j][x] = rs->alpha_to[rs->index_of[x] + step];
    }
}

int codes_detail::rs_solve(const rs_codec_t* rs, const uint8_t* S, uint16_t* where, uint8_t* value,
                           const ChienTables* chien) {
    const uint32_t n = rs->nn;
    const uint32_t R = rs->nroots;
    const uint8_t* alpha_to = rs->alpha_to;
    const uint8_t* index_of = rs->index_of;

    // Berlekamp-Massey: shortest LFSR C(x) generating S; C is the error locator.
    // degB bounds the non-zero terms of B so updates touch only those.
    uint8_t C[65] = {1}, B[65] = {1}, T[65];
    int L = 0, degC = 0, degB = 0;
    uint32_t m = 1;
    uint8_t b = 1;
    for (uint32_t r = 0; r < R; ++r) {
        uint8_t d = S[r];
        for (int i = 1; i <= L; ++i)
            if (C[i] != 0 && S[r - i] != 0)
                d ^= alpha_to[index_of[C[i]] + index_of[S[r - i]]];
        if (d == 0) {
            ++m;
            continue;
        }
        const uint32_t lcoef = (index_of[d] + n - index_of[b]) % n; // log(d/b)
        const bool grow = 2 * L <= static_cast<int>(r);
        if (grow)
            std::memcpy(T, C, static_cast<size_t>(degC) + 1);
        const int top = std::min<int>(degB, static_cast<int>(R) - static_cast<int>(m));
        for (int i = 0; i <= top; ++i)
            if (B[i] != 0)
                C[i + m] ^= alpha_to[lcoef + index_of[B[i]]];
        const int degT = degC;
        if (top >= 0)
            degC = std::max<int>(degC, top + static_cast<int>(m));
        if (grow) {
            L = static_cast<int>(r) + 1 - L;
            std::memcpy(B, T, static_cast<size_t>(degT) + 1);
            std::memset(B + degT + 1, 0, sizeof B - static_cast<size_t>(degT) - 1);
            degB = degT;
            b = d;
            m = 1;
        } else {
            ++m;
        }
    }
    if (L == 0 || L > static_cast<int>(rs->tt))
        return -1;
    for (int j = L + 1; j <= degC; ++j)
        if (C[j] != 0) // terms beyond L: not a locator of L errors
            return -1;
    if (C[L] == 0) // fewer than L roots possible
        return -1;

    // Chien search: position p (power of x) is in error when C(alpha^(-stride*p)) = 0.
    // A degree-L polynomial has at most L roots, so the search stops at the L-th.
    const uint32_t s = rs->root_stride % n;
    uint32_t pos[32];
    int count = 0;
    if (chien != nullptr && L <= 16) {
        uint8_t reg[17];
        std::memcpy(reg, C, static_cast<size_t>(L) + 1);
        for (uint32_t p = 0; p < n; ++p) {
            uint8_t q = reg[0];
            for (int j = 1; j <= L; ++j) {
                q ^= reg[j];
                reg[j] = chien->mul[j][reg[j]];
            }
            if (q == 0) {
                pos[count++] = p;
                if (count == L)
                    break;
            }
        }
    } else {
        // Registers hold log(C_j) - j*stride*p, advanced by a fixed step per position.
        uint32_t reg[33], step[33];
        int nt = 0;
        for (int j = 1; j <= L; ++j) {
            if (C[j] == 0)
                continue;
            reg[nt] = index_of[C[j]];
            step[nt] = static_cast<uint32_t>((n - (static_cast<uint64_t>(s) * j) % n) % n);
            ++nt;
        }
        for (uint32_t p = 0; p < n; ++p) {
            uint8_t q = C[0];
            for (int t = 0; t < nt; ++t) {
                q ^= alpha_to[reg[t]];
                reg[t] += step[t];
                if (reg[t] >= n)
                    reg[t] -= n;
            }
            if (q == 0) {
                pos[count++] = p;
                if (count == L)
                    break;
            }
        }
    }
    if (count != L)
        return -1;

    // Error evaluator Omega = S*C mod x^nroots; only degrees below L matter.
    uint8_t Om[64];
    for (int i = 0; i < L; ++i) {
        uint8_t acc = 0;
        for (int j = 0; j <= i; ++j)
            acc ^= gf_mul(rs, C[j], S[i - j]);
        Om[i] = acc;
    }
    // Formal derivative of C: odd terms only (characteristic 2).
    uint8_t Cd[65] = {0};
    for (int j = 1; j <= L; j += 2)
        Cd[j - 1] = C[j];

    // Forney with the first-root offset: e = X^(1-fcr) * Omega(X^-1) / C'(X^-1),
    // X = alpha^(stride*p), so X^(1-fcr) = (X^-1)^(fcr-1).
    const uint32_t fcr_m1 = static_cast<uint32_t>((rs->first_root % n + n - 1) % n);
    for (int l = 0; l < L; ++l) {
        const uint32_t logxi = static_cast<uint32_t>((n - (static_cast<uint64_t>(s) * pos[l]) % n) % n);
        const uint8_t num = poly_eval_log(rs, Om, L - 1, logxi);
        const uint8_t den = poly_eval_log(rs, Cd, L - 1, logxi);
        if (den == 0)
            return -1;
        uint8_t e = gf_div(rs, num, den);
        if (e != 0)
            e = alpha_to[(index_of[e] + static_cast<uint64_t>(logxi) * fcr_m1 % n) % n];
        if (e == 0) // an error of value 0 is no error: the locator was wrong
            return -1;
        where[l] = static_cast<uint16_t>(n - 1 - pos[l]);
        value[l] = e;
    }
    return L;
}
