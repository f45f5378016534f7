// Synthesis engine: creation, configuration, state, and sample generation.
//
// One sample is s * c + n: the baseband symbol sample s (after pulse
// shaping), the carrier phasor c and the noise sample n. The block renderer
// takes the carrier of a whole block first, then its noise, then its baseband
// samples; because the oscillator, the noise generator and the symbol source
// are separate objects this consumes them exactly as repeated single steps
// do, so any mixture of the two yields the same stream.
#include "ov/ov_refuse.h"
#include "wfm/wfm_synth.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ov/ov_checked.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "wfm/wfm_frame.h"
#include "wfm/wfm_pulse.h"

namespace {

constexpr char kTag[4] = {'W', 'F', 'M', 'S'};
constexpr uint16_t kVersion = 2;
constexpr uint64_t kFixedBytes = 83;
constexpr size_t kBlock = 2048; // carrier, noise and baseband buffers stay on the stack
constexpr size_t kPiece = 64;   // interpolator outputs per symbol draw
constexpr float kQpsk = 0.70710677f;

// Sizes of the children's blobs and their tags, in blob order.
struct ChildBlob {
    const char* tag;
    uint16_t version;
};
constexpr ChildBlob kFirBlob{"FIR_", 1}, kResampBlob{"RSMP", 2}, kLoBlob{"LO__", 1}, kAwgnBlob{"AWGN", 1},
    kPnBlob{"PN__", 1};

bool holds_cur(uint32_t wtype) {
    // Tone, chirp and noise (and any unknown type) draw no symbols: the held
    // value is the baseband sample.
    switch (wtype) {
    case WFM_SYNTH_PN:
    case WFM_SYNTH_BPSK:
    case WFM_SYNTH_QPSK:
    case WFM_SYNTH_BITS:
    case WFM_SYNTH_SYMBOLS:
    case WFM_SYNTH_DSSS:
        return false;
    default:
        return true;
    }
}

bool takes_pulse_shaping(uint32_t wtype) { return !holds_cur(wtype); }

void reset_cur(wfm_synth_t* e) {
    const bool unit = e->wtype == WFM_SYNTH_TONE || e->wtype == WFM_SYNTH_CHIRP;
    e->cur_re = unit ? 1.0f : 0.0f;
    e->cur_im = 0.0f;
}

// PSK points of the bit paths: entry [m][k] for m bits per symbol and the
// Gray-decoded value k, at angle 2*pi*k/2^m (plus pi/4 for m = 2), evaluated
// in double and rounded to single precision.
struct PskTable {
    ov_cf32 pt[4][8];
    PskTable() {
        for (int m = 1; m <= 3; ++m)
            for (int k = 0; k < (1 << m); ++k) {
                double angle = (static_cast<double>(k) * (2.0 * M_PI)) / static_cast<double>(1 << m);
                if (m == 2)
                    angle += M_PI / 4.0;
                pt[m][k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
            }
    }
};

const PskTable& psk_table() {
    static const PskTable t; // thread-safe first use
    return t;
}

inline uint8_t next_bit(wfm_synth_t* e) {
    const uint8_t b = e->bits[e->bits_pos];
    if (++e->bits_pos >= e->bits_len)
        e->bits_pos = 0;
    return b;
}

inline uint8_t pn_chip(pn_t* pn) {
    uint8_t b;
    pn_generate(pn, 1, &b, 1);
    return b;
}

// Continuous DSSS: one chip of the spreading code times the data bit of the
// data symbol the chip belongs to (floor(h / cps)).
ov_cf32 cont_dsss_symbol(wfm_synth_t* e) {
    const uint64_t h = e->chip_count;
    const uint64_t d = ov::saturate_cast<uint64_t>(std::floor(static_cast<double>(h) / e->cps));
    uint8_t bit;
    if (h != 0 && d == e->data_index) {
        bit = e->data_bit;
    } else {
        e->data_index = d;
        switch (e->data_type) {
        case WFM_DSSS_DATA_PRBS:
            bit = e->pn ? pn_chip(e->pn) : 0; // the register's low bit before its step
            break;
        case WFM_DSSS_DATA_BITS:
            bit = e->bits_len ? (e->bits[d % e->bits_len] & 1) : 0;
            break;
        default:
            bit = 0;
            break;
        }
        e->data_bit = bit;
    }
    const uint8_t chip = e->code[h % e->code_len] & 1;
    e->chip_count = h + 1;
    return {bit == chip ? 1.0f : -1.0f, 0.0f};
}

// Next symbol of the engine's type; false when the source has none (an
// empty list, no buffer, or a generator the engine does not own).
bool draw_symbol(wfm_synth_t* e, ov_cf32* sym) {
    switch (e->wtype) {
    case WFM_SYNTH_PN:
    case WFM_SYNTH_BPSK:
        if (!e->pn)
            return false;
        *sym = {pn_chip(e->pn) ? -1.0f : 1.0f, 0.0f};
        return true;
    case WFM_SYNTH_QPSK: {
        if (!e->pn)
            return false;
        uint8_t b[2];
        pn_generate(e->pn, 2, b, 2);
        *sym = {b[0] ? -kQpsk : kQpsk, b[1] ? -kQpsk : kQpsk};
        return true;
    }
    case WFM_SYNTH_SYMBOLS:
        if (!e->nsymbols)
            return false;
        *sym = e->symbols[e->sym_index];
        if (++e->sym_index >= e->nsymbols)
            e->sym_index = 0;
        return true;
    case WFM_SYNTH_BITS:
    case WFM_SYNTH_DSSS:
        if (e->cps > 0 && e->code_len) {
            *sym = cont_dsss_symbol(e);
            return true;
        }
        if (!e->bits_len)
            return false;
        if (e->modulation == WFM_BITMOD_NONE) {
            *sym = {next_bit(e) ? 1.0f : 0.0f, 0.0f};
        } else {
            const uint32_t m = e->modulation > 3 ? 3 : e->modulation;
            uint32_t k = 0;
            for (uint32_t i = 0; i < m; ++i)
                k = (k << 1) | (next_bit(e) ? 1u : 0u);
            k ^= (k >> 1) ^ (k >> 2); // Gray decode (at most 3 bits)
            *sym = psk_table().pt[m][k];
        }
        return true;
    default:
        return false;
    }
}

// Draws `n` interpolator inputs (n <= kPiece + 1); missing symbols are fed
// as zero. PN-driven types take their chips in one call.
void draw_inputs(wfm_synth_t* e, ov_cf32* in, size_t n) {
    uint8_t chips[2 * (kPiece + 1)];
    if (e->pn && (e->wtype == WFM_SYNTH_PN || e->wtype == WFM_SYNTH_BPSK)) {
        pn_generate(e->pn, n, chips, n);
        for (size_t i = 0; i < n; ++i)
            in[i] = {chips[i] ? -1.0f : 1.0f, 0.0f};
        return;
    }
    if (e->pn && e->wtype == WFM_SYNTH_QPSK) {
        pn_generate(e->pn, 2 * n, chips, 2 * n);
        for (size_t i = 0; i < n; ++i)
            in[i] = {chips[2 * i] ? -kQpsk : kQpsk, chips[2 * i + 1] ? -kQpsk : kQpsk};
        return;
    }
    for (size_t i = 0; i < n; ++i)
        if (!draw_symbol(e, &in[i]))
            in[i] = {0.0f, 0.0f};
}

// Runs the interpolator for `n` outputs (n <= kPiece), drawing exactly the
// inputs it will consume.
void interp_piece(wfm_synth_t* e, ov_cf32* out, size_t n) {
    ov_cf32 in[kPiece + 1];
    uint64_t need = resamp_interp_inputs_needed(e->resamp, n);
    if (need > kPiece + 1) { // cannot happen at the engine's integer rates >= 1
        const size_t half = n / 2;
        interp_piece(e, out, half);
        interp_piece(e, out + half, n - half);
        return;
    }
    draw_inputs(e, in, need);
    resamp_interp_fill(e->resamp, in, out, n);
}

// The interpolator's start-up run: nsps outputs, discarded, so the first kept
// output already has the filter's delay filled with symbols.
void prime_interp(wfm_synth_t* e) {
    ov_cf32 scrap[kPiece];
    for (size_t left = e->nsps; left;) {
        const size_t piece = left < kPiece ? left : kPiece;
        interp_piece(e, scrap, piece);
        left -= piece;
    }
    e->interp_primed = 1;
}

// Zero-stuffed pulse-shaper input (or the held symbol without a filter) for
// one sample position, advancing the symbol clock.
inline ov_cf32 symbol_slot(wfm_synth_t* e, bool stuffed) {
    ov_cf32 x = {0.0f, 0.0f};
    if (e->sym_pos == 0) {
        ov_cf32 sym;
        if (draw_symbol(e, &sym)) {
            e->cur_re = sym.re;
            e->cur_im = sym.im;
        }
        x = {e->cur_re, e->cur_im};
    } else if (!stuffed) {
        x = {e->cur_re, e->cur_im};
    }
    if (++e->sym_pos == e->nsps)
        e->sym_pos = 0;
    return x;
}

void baseband_block(wfm_synth_t* e, ov_cf32* s, size_t n) {
    if (holds_cur(e->wtype)) {
        const ov_cf32 v = {e->cur_re, e->cur_im};
        for (size_t i = 0; i < n; ++i)
            s[i] = v;
    } else if (e->resamp) {
        if (!e->interp_primed)
            prime_interp(e);
        for (size_t done = 0; done < n;) {
            const size_t piece = n - done < kPiece ? n - done : kPiece;
            interp_piece(e, s + done, piece);
            done += piece;
        }
    } else if (e->fir) {
        ov_cf32 x[kBlock];
        for (size_t i = 0; i < n; ++i)
            x[i] = symbol_slot(e, true);
        if (fir_execute(e->fir, x, n, s) != n) // scratch is sized at install; never expected
            std::memset(s, 0, n * sizeof(ov_cf32));
    } else {
        for (size_t i = 0; i < n; ++i)
            s[i] = symbol_slot(e, false);
    }
}

ov_cf32 baseband_one(wfm_synth_t* e) {
    ov_cf32 s;
    if (holds_cur(e->wtype)) {
        s = {e->cur_re, e->cur_im};
    } else if (e->resamp) {
        if (!e->interp_primed)
            prime_interp(e);
        interp_piece(e, &s, 1);
    } else if (e->fir) {
        ov_cf32 x = symbol_slot(e, true);
        if (fir_execute(e->fir, &x, 1, &s) != 1)
            s = {0.0f, 0.0f};
    } else {
        s = symbol_slot(e, false);
    }
    return s;
}

// Chirp phasor at the current phase, then the phase recursion; the sweep
// holds its end frequency once chirp_span samples have passed.
inline ov_cf32 chirp_one(wfm_synth_t* e) {
    const uint64_t k = e->chirp_span ? (e->chirp_count < e->chirp_span ? e->chirp_count : e->chirp_span)
                                     : e->chirp_count;
    const float x = static_cast<float>(e->chirp_phase * 6.283185307179586);
    const ov_cf32 c = {cosf(x), sinf(x)};
    e->chirp_count += 1;
    const double v = (static_cast<double>(k) * e->slope) + (e->norm_freq + e->chirp_phase);
    e->chirp_phase = v - std::floor(v);
    return c;
}

void carrier_block(wfm_synth_t* e, ov_cf32* c, size_t n) {
    if (e->lo) {
        lo_steps(e->lo, n, c, n);
    } else if (e->wtype == WFM_SYNTH_CHIRP) {
        for (size_t i = 0; i < n; ++i)
            c[i] = chirp_one(e);
    } else {
        for (size_t i = 0; i < n; ++i)
            c[i] = {1.0f, 0.0f};
    }
}

ov_cf32 carrier_one(wfm_synth_t* e) {
    if (e->lo)
        return lo_step(e->lo);
    if (e->wtype == WFM_SYNTH_CHIRP)
        return chirp_one(e);
    return {1.0f, 0.0f};
}

void noise_block(wfm_synth_t* e, ov_cf32* nz, size_t n) {
    if (e->awgn)
        awgn_generate(e->awgn, n, nz, n);
    else
        std::memset(nz, 0, n * sizeof(ov_cf32));
}

// Types whose baseband is the held value (tone, chirp, noise) need no
// symbol buffers: the noise goes straight into the output and the carrier is
// applied in place, with the same arithmetic as render_block.
template <bool kNoise>
void held_with_lo(wfm_synth_t* e, ov_cf32* out, size_t n) {
    const float sr = e->cur_re, si = e->cur_im;
    const uint32_t phase = e->lo->phase, inc = e->lo->phase_inc;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t k = (phase + static_cast<uint32_t>(i) * inc) >> 16;
        const float cr = lo_sin_lut[(k + 16384u) & 0xFFFFu], ci = lo_sin_lut[k];
        // Without a noise generator the noise term is +0, added all the same
        // so that the sign of a zero comes out as in the general formula.
        const float nr = kNoise ? out[i].re : 0.0f, ni = kNoise ? out[i].im : 0.0f;
        out[i].re = (sr * cr + nr) - si * ci;
        out[i].im = (sr * ci + ni) + si * cr;
    }
    e->lo->phase = phase + static_cast<uint32_t>(n) * inc;
}

void render_held(wfm_synth_t* e, ov_cf32* out, size_t n) {
    if (e->lo && !e->awgn && e->cur_re == 1.0f && e->cur_im == 0.0f) {
        // Unit amplitude without noise: (1*c + 0) - 0*c' is exactly the
        // phasor (the table holds no -0), so the oscillator writes it directly.
        lo_steps(e->lo, n, out, n);
        return;
    }
    if (e->lo) {
        if (e->awgn) {
            awgn_generate(e->awgn, n, out, n);
            held_with_lo<true>(e, out, n);
        } else {
            held_with_lo<false>(e, out, n);
        }
        return;
    }
    noise_block(e, out, n);
    const float sr = e->cur_re, si = e->cur_im;
    for (size_t i = 0; i < n; ++i) {
        const ov_cf32 c = e->wtype == WFM_SYNTH_CHIRP ? chirp_one(e) : ov_cf32{1.0f, 0.0f};
        const float nr = out[i].re, ni = out[i].im;
        out[i].re = (sr * c.re + nr) - si * c.im;
        out[i].im = (sr * c.im + ni) + si * c.re;
    }
}

// s * c + n for one block. Without an oscillator the carrier is the constant
// phasor 1 + 0j, and without a noise generator the noise is +0: the same
// products and sums with those constants in place of the filled buffers.
template <bool kLo, bool kNoise>
void combine(const ov_cf32* s, const ov_cf32* c, const ov_cf32* nz, ov_cf32* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const float cr = kLo ? c[i].re : 1.0f, ci = kLo ? c[i].im : 0.0f;
        const float nr = kNoise ? nz[i].re : 0.0f, ni = kNoise ? nz[i].im : 0.0f;
        const float sr = s[i].re, si = s[i].im;
        out[i].re = (sr * cr + nr) - si * ci;
        out[i].im = (sr * ci + ni) + si * cr;
    }
}

void render_block(wfm_synth_t* e, ov_cf32* out, size_t n) {
    if (!e->lo && !e->awgn) {
        // The baseband goes straight into the output and is combined in place.
        baseband_block(e, out, n);
        combine<false, false>(out, nullptr, nullptr, out, n);
        return;
    }
    ov_cf32 c[kBlock], nz[kBlock], s[kBlock];
    if (e->lo)
        carrier_block(e, c, n);
    if (e->awgn)
        noise_block(e, nz, n);
    baseband_block(e, s, n);
    if (e->lo && e->awgn)
        combine<true, true>(s, c, nz, out, n);
    else if (e->lo)
        combine<true, false>(s, c, nz, out, n);
    else
        combine<false, true>(s, c, nz, out, n);
}

// Frees whatever a partly built or finished engine owns.
void free_engine(wfm_synth_t* e) {
    if (!e)
        return;
    fir_destroy(e->fir);
    resamp_destroy(e->resamp);
    lo_destroy(e->lo);
    awgn_destroy(e->awgn);
    pn_destroy(e->pn);
    std::free(e->bits);
    std::free(e->symbols);
    std::free(e->code);
    std::free(e);
}

uint64_t low_mask(uint32_t len) { return len >= 64 ? ~0ull : (1ull << len) - 1; }

// A copy of a 0/1 buffer with every byte reduced as `bitify` says; NULL when
// memory runs out.
uint8_t* copy_bits(const uint8_t* src, size_t n, bool nonzero_is_one) {
    auto* p = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    if (!p)
        return nullptr;
    for (size_t i = 0; i < n; ++i)
        p[i] = nonzero_is_one ? (src[i] != 0) : (src[i] & 1);
    return p;
}

uint64_t child_bytes(const wfm_synth_t* e, int which) {
    switch (which) {
    case 0: return e->fir ? fir_state_bytes(e->fir) : 0;
    case 1: return e->resamp ? resamp_state_bytes(e->resamp) : 0;
    case 2: return e->lo ? lo_state_bytes(e->lo) : 0;
    case 3: return e->awgn ? awgn_state_bytes(e->awgn) : 0;
    default: return e->pn ? pn_state_bytes(e->pn) : 0;
    }
}

bool index_ok(uint64_t pos, uint64_t len) { return len ? pos < len : pos == 0; }

} // namespace

static_assert(std::is_standard_layout_v<wfm_synth_t>);

// ---- lifecycle ---------------------------------------------------------------

extern "C" wfm_synth_t* wfm_synth_create(uint32_t type, int32_t snr_mode, uint32_t seed, int32_t sps,
                                         uint32_t pn_length, uint64_t pn_poly, double fs, double freq,
                                         double snr_db, double f_end, int32_t lfsr) {
    auto* e = static_cast<wfm_synth_t*>(std::calloc(1, sizeof(wfm_synth_t)));
    if (!e)
        return nullptr;
    e->wtype = type;
    e->nsps = sps > 0 ? static_cast<uint32_t>(sps) : 1;
    e->modulation = WFM_BITMOD_BPSK;
    reset_cur(e);
    if (fs != 0.0) {
        e->norm_freq = freq / fs;
        e->norm_freq_end = f_end / fs;
    }

    if (type == WFM_SYNTH_NOISE) {
        // Unit total power; the SNR does not apply to pure noise.
        e->awgn = awgn_create(seed, 0.70710677f);
        if (!e->awgn) {
            free_engine(e);
            return nullptr;
        }
        return e;
    }

    if (type != WFM_SYNTH_CHIRP && freq != 0.0) {
        e->lo = lo_create(e->norm_freq);
        if (!e->lo) {
            free_engine(e);
            return nullptr;
        }
    }

    const bool pn_driven = type == WFM_SYNTH_PN || type == WFM_SYNTH_BPSK || type == WFM_SYNTH_QPSK;
    if (pn_driven || type == WFM_SYNTH_DSSS) {
        const uint64_t poly = pn_poly ? pn_poly : mls_poly(pn_length);
        // A seed whose low pn_length bits are all zero would leave the register
        // stuck at 0 (an unmodulated carrier): it behaves as seed 0 does.
        uint64_t pn_seed = seed ? seed : 1;
        if (pn_length >= 1 && pn_length <= 64 && (pn_seed & low_mask(pn_length)) == 0)
            pn_seed = 1;
        if (pn_driven && !poly) {
            free_engine(e);
            return ov::refuse("pn_length must be 2 to 64 when pn_poly is 0");
        }
        if (pn_driven && (pn_length < 1 || pn_length > 64)) {
            free_engine(e);
            return ov::refuse("pn_length must be 1 to 64");
        }
        if (poly)
            e->pn = pn_create(poly, pn_seed, pn_length, lfsr);
        if (pn_driven && !e->pn) {
            free_engine(e);
            return nullptr;
        }
    }

    if (snr_db < WFM_SYNTH_SNR_CLEAN) {
        const double L = 10.0 * std::log10(static_cast<double>(e->nsps));
        double snr = snr_db;
        switch (snr_mode) {
        case WFM_SNR_AUTO:
            if (type == WFM_SYNTH_BPSK || type == WFM_SYNTH_QPSK)
                snr = snr_db - L;
            break;
        case WFM_SNR_EBNO:
            snr = snr_db + (type == WFM_SYNTH_QPSK ? 3.010299956639812 : 0.0) - L;
            break;
        case WFM_SNR_ESNO:
            snr = snr_db - L;
            break;
        default:
            break;
        }
        e->awgn = awgn_create(seed, awgn_amplitude_for_snr(static_cast<float>(snr), 1.0f));
        if (!e->awgn) {
            free_engine(e);
            return nullptr;
        }
    }
    return e;
}

extern "C" void wfm_synth_destroy(wfm_synth_t* e) { free_engine(e); }

// ---- configuration -----------------------------------------------------------

extern "C" int wfm_synth_set_rrc(wfm_synth_t* e, const float* taps, size_t n) {
    if (!e || !takes_pulse_shaping(e->wtype))
        return 0;
    // nsps 0 (reachable through the raw setter) would split the taps into no
    // arms at all: refused like empty taps.
    if (!taps || n == 0 || e->nsps == 0)
        return -1;
    auto* scaled = static_cast<float*>(std::malloc(n * sizeof(float)));
    if (!scaled)
        return -1;
    const float gain = static_cast<float>(std::sqrt(static_cast<double>(e->nsps)));
    for (size_t i = 0; i < n; ++i)
        scaled[i] = taps[i] * gain;

    int rc = -1;
    const uint32_t p = e->nsps;
    if ((p & (p - 1)) == 0) {
        // Power of two: a polyphase interpolator with one arm per output phase.
        const size_t per_arm = (n + p - 1) / p;
        size_t bank_len = 0;
        float* bank = nullptr;
        if (ov::checked_mul<size_t>(per_arm, p, &bank_len) &&
            (bank = static_cast<float*>(std::malloc(bank_len * sizeof(float))))) {
            wfm_polyphase_bank(scaled, n, p, per_arm, bank);
            resamp_t* r = resamp_create_custom(p, per_arm, bank, static_cast<double>(p));
            std::free(bank);
            if (r) {
                resamp_destroy(e->resamp);
                fir_destroy(e->fir);
                e->resamp = r;
                e->fir = nullptr;
                e->interp_primed = 0;
                rc = 0;
            }
        }
    } else {
        fir_t* f = fir_create_real(scaled, n);
        if (f) {
            // Grow the filter's scratch to a whole block now, so rendering
            // never allocates (and never meets a failed growth). A fresh
            // filter's history is zero, so filtering zeros and resetting
            // leaves it exactly as created.
            ov_cf32* zeros = static_cast<ov_cf32*>(std::calloc(kBlock, sizeof(ov_cf32)));
            const bool sized = zeros && fir_execute(f, zeros, kBlock, zeros) == kBlock;
            std::free(zeros);
            if (sized) {
                fir_reset(f);
                fir_destroy(e->fir);
                resamp_destroy(e->resamp);
                e->fir = f;
                e->resamp = nullptr;
                rc = 0;
            } else {
                fir_destroy(f);
            }
        }
    }
    std::free(scaled);
    return rc;
}

extern "C" int wfm_synth_set_bits(wfm_synth_t* e, const uint8_t* pattern, size_t n, uint32_t modulation) {
    if (!e || e->wtype != WFM_SYNTH_BITS)
        return 0;
    if (!pattern || n == 0 || modulation > 3)
        return -1;
    uint8_t* copy = copy_bits(pattern, n, true);
    if (!copy)
        return -1;
    std::free(e->bits);
    e->bits = copy;
    e->bits_len = n;
    e->bits_pos = 0;
    e->modulation = modulation;
    return 0;
}

extern "C" int wfm_synth_set_symbols(wfm_synth_t* e, const ov_cf32* syms, size_t n) {
    if (!e || e->wtype != WFM_SYNTH_SYMBOLS)
        return 0;
    size_t bytes;
    if (!syms || n == 0 || !ov::checked_mul(n, sizeof(ov_cf32), &bytes))
        return -1;
    auto* copy = static_cast<ov_cf32*>(std::malloc(bytes));
    if (!copy)
        return -1;
    std::memcpy(copy, syms, bytes);
    std::free(e->symbols);
    e->symbols = copy;
    e->nsymbols = n;
    e->sym_index = 0;
    return 0;
}

extern "C" int wfm_synth_set_dsss(wfm_synth_t* e, const uint8_t* acq, size_t acq_len, uint64_t acq_reps,
                                  const uint8_t* code, size_t code_len, const uint8_t* sync, size_t sync_len,
                                  const uint8_t* payload, size_t payload_len, int32_t crc) {
    if (!e || e->wtype != WFM_SYNTH_DSSS)
        return 0;
    const uint64_t nchips = wfm_frame_dsss_nchips(acq_len, acq_reps, code_len, sync_len, payload_len, crc);
    if (nchips == 0 || nchips > SIZE_MAX)
        return -1;
    auto* chips = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(nchips)));
    if (!chips)
        return -1;
    const uint64_t wrote = wfm_frame_dsss_chips(acq, acq_len, acq_reps, code, code_len, sync, sync_len, payload,
                                                payload_len, crc, chips);
    if (wrote != nchips) {
        std::free(chips);
        return -1;
    }
    std::free(e->bits);
    e->bits = chips;
    e->bits_len = nchips;
    e->bits_pos = 0;
    e->modulation = WFM_BITMOD_BPSK;
    return 0;
}

extern "C" int wfm_synth_set_dsss_cont(wfm_synth_t* e, const uint8_t* code, size_t code_len, uint32_t data_type,
                                       const uint8_t* data, size_t data_len, double cps) {
    if (!e || e->wtype != WFM_SYNTH_DSSS)
        return 0;
    if (!code || code_len == 0 || !(cps >= 1.0) || !std::isfinite(cps) || data_type > WFM_DSSS_DATA_PRBS)
        return -1;
    if (data_type == WFM_DSSS_DATA_BITS && (!data || data_len == 0))
        return -1;
    if (data_type == WFM_DSSS_DATA_PRBS && !e->pn)
        return -1;
    uint8_t* code_copy = copy_bits(code, code_len, false);
    uint8_t* data_copy = nullptr;
    if (!code_copy)
        return -1;
    if (data_type == WFM_DSSS_DATA_BITS && !(data_copy = copy_bits(data, data_len, false))) {
        std::free(code_copy);
        return -1;
    }
    std::free(e->code);
    std::free(e->bits);
    e->code = code_copy;
    e->code_len = code_len;
    e->bits = data_copy;
    e->bits_len = data_copy ? data_len : 0;
    e->bits_pos = 0;
    e->data_type = data_type;
    e->cps = cps;
    e->modulation = WFM_BITMOD_BPSK;
    e->data_bit = 0;
    e->chip_count = 0;
    e->data_index = 0;
    return 0;
}

extern "C" void wfm_synth_set_chirp_span(wfm_synth_t* e, uint64_t n) {
    if (!e || e->wtype != WFM_SYNTH_CHIRP || e->chirp_span != 0 || n == 0)
        return;
    e->chirp_span = n;
    e->slope = (e->norm_freq_end - e->norm_freq) / static_cast<double>(n);
}

extern "C" void wfm_synth_reset(wfm_synth_t* e) {
    e->sym_pos = 0;
    reset_cur(e);
    e->bits_pos = e->sym_index = 0;
    e->chirp_phase = 0.0;
    e->chirp_count = e->chip_count = e->data_index = 0;
    e->data_bit = 0;
    if (e->fir)
        fir_reset(e->fir);
    if (e->resamp)
        resamp_reset(e->resamp);
    e->interp_primed = 0;
    if (e->lo)
        lo_reset(e->lo);
    if (e->awgn)
        awgn_reset(e->awgn);
    if (e->pn)
        pn_reset(e->pn);
}

extern "C" void wfm_synth_reseed_noise(wfm_synth_t* e, uint32_t seed) {
    if (e && e->awgn)
        awgn_reseed(e->awgn, seed);
}

// ---- state -------------------------------------------------------------------

extern "C" uint64_t wfm_synth_state_bytes(const wfm_synth_t* e) {
    uint64_t total = kFixedBytes;
    for (int c = 0; c < 5; ++c)
        total += child_bytes(e, c);
    return total;
}

extern "C" void wfm_synth_get_state(const wfm_synth_t* e, void* out) {
    const uint64_t total = wfm_synth_state_bytes(e);
    ov::StateWriter w(out, total, kTag, kVersion);
    w.put(e->sym_pos);
    w.put(e->cur_re);
    w.put(e->cur_im);
    w.put(e->bits_pos);
    w.put(e->sym_index);
    w.put(e->chirp_phase);
    w.put(e->chirp_count);
    w.put(e->chip_count);
    w.put(e->data_index);
    w.put(e->data_bit);
    w.put(e->interp_primed);
    w.put<uint8_t>(e->fir != nullptr);
    w.put<uint8_t>(e->resamp != nullptr);
    w.put<uint8_t>(e->lo != nullptr);
    w.put<uint8_t>(e->awgn != nullptr);
    w.put<uint8_t>(e->pn != nullptr);
    w.put_child(e->fir, fir_get_state, fir_state_bytes);
    w.put_child(e->resamp, resamp_get_state, resamp_state_bytes);
    w.put_child(e->lo, lo_get_state, lo_state_bytes);
    w.put_child(e->awgn, awgn_get_state, awgn_state_bytes);
    w.put_child(e->pn, pn_get_state, pn_state_bytes);
}

extern "C" int wfm_synth_set_state(wfm_synth_t* e, const void* blob) {
    const uint64_t total = wfm_synth_state_bytes(e);
    if (!ov::state_header_ok(blob, total, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, total);
    const auto sym_pos = r.get<uint32_t>();
    const auto cur_re = r.get<float>();
    const auto cur_im = r.get<float>();
    const auto bits_pos = r.get<uint64_t>();
    const auto sym_index = r.get<uint64_t>();
    const auto chirp_phase = r.get<double>();
    const auto chirp_count = r.get<uint64_t>();
    const auto chip_count = r.get<uint64_t>();
    const auto data_index = r.get<uint64_t>();
    const auto data_bit = r.get<uint8_t>();
    const auto interp_primed = r.get<uint8_t>();

    // Check everything before taking anything over: presence bytes, each
    // child's header at the offset the receiving children imply, and the
    // running indices against this engine's own buffers.
    const void* present[5] = {e->fir, e->resamp, e->lo, e->awgn, e->pn};
    const ChildBlob kinds[5] = {kFirBlob, kResampBlob, kLoBlob, kAwgnBlob, kPnBlob};
    const uint8_t* child[5] = {};
    uint64_t off = kFixedBytes;
    for (int c = 0; c < 5; ++c) {
        const bool has = r.get<uint8_t>() != 0;
        if (has != (present[c] != nullptr))
            return OV_ERR_INVALID;
    }
    for (int c = 0; c < 5; ++c) {
        if (!present[c])
            continue;
        const uint64_t sz = child_bytes(e, c);
        child[c] = static_cast<const uint8_t*>(blob) + off;
        if (!ov::state_header_ok(child[c], sz, kinds[c].tag, kinds[c].version))
            return OV_ERR_INVALID;
        off += sz;
    }
    const bool cursor_ok = holds_cur(e->wtype) || e->resamp || sym_pos < e->nsps || e->nsps == 0;
    if (!cursor_ok || !index_ok(bits_pos, e->bits_len) || !index_ok(sym_index, e->nsymbols))
        return OV_ERR_INVALID;

    // The resampler is the one child that checks its payload (the ring
    // position) beyond its header, so it goes first: a refusal there leaves
    // the whole engine untouched. The others cannot refuse a blob whose
    // header passed above.
    if (e->resamp && resamp_set_state(e->resamp, child[1]) != OV_OK)
        return OV_ERR_INVALID;
    e->sym_pos = sym_pos;
    e->cur_re = cur_re;
    e->cur_im = cur_im;
    e->bits_pos = bits_pos;
    e->sym_index = sym_index;
    e->chirp_phase = chirp_phase;
    e->chirp_count = chirp_count;
    e->chip_count = chip_count;
    e->data_index = data_index;
    e->data_bit = data_bit;
    e->interp_primed = interp_primed;
    int rc = OV_OK;
    if (e->fir && fir_set_state(e->fir, child[0]) != OV_OK)
        rc = OV_ERR_INVALID;
    if (e->lo && lo_set_state(e->lo, child[2]) != OV_OK)
        rc = OV_ERR_INVALID;
    if (e->awgn && awgn_set_state(e->awgn, child[3]) != OV_OK)
        rc = OV_ERR_INVALID;
    if (e->pn && pn_set_state(e->pn, child[4]) != OV_OK)
        rc = OV_ERR_INVALID;
    return rc;
}

// ---- rendering -----------------------------------------------------------------

extern "C" void wfm_synth_steps(wfm_synth_t* e, ov_cf32* out, size_t n) {
    if (!e || !out || n == 0)
        return;
    if (e->wtype == WFM_SYNTH_CHIRP && e->chirp_span == 0)
        wfm_synth_set_chirp_span(e, n);
    if (holds_cur(e->wtype)) {
        render_held(e, out, n);
        return;
    }
    for (size_t done = 0; done < n;) {
        const size_t block = n - done < kBlock ? n - done : kBlock;
        render_block(e, out + done, block);
        done += block;
    }
}

extern "C" ov_cf32 wfm_synth_step(wfm_synth_t* e) {
    const ov_cf32 s = baseband_one(e);
    const ov_cf32 c = carrier_one(e);
    ov_cf32 nz = {0.0f, 0.0f};
    if (e->awgn)
        awgn_generate(e->awgn, 1, &nz, 1);
    ov_cf32 y;
    y.re = (s.re * c.re - s.im * c.im) + nz.re;
    y.im = (s.im * c.re + s.re * c.im) + nz.im;
    return y;
}

extern "C" void wfm_synth_noise_steps(wfm_synth_t* e, ov_cf32* out, size_t n) {
    if (!e || !out || n == 0)
        return;
    for (size_t done = 0; done < n;) {
        const size_t block = n - done < kBlock ? n - done : kBlock;
        noise_block(e, out + done, block);
        done += block;
    }
}

// ---- raw accessors ----------------------------------------------------------------

extern "C" uint32_t wfm_synth_get_wtype(const wfm_synth_t* e) { return e->wtype; }
extern "C" void wfm_synth_set_wtype(wfm_synth_t* e, uint32_t wtype) { e->wtype = wtype; }
extern "C" uint32_t wfm_synth_get_nsps(const wfm_synth_t* e) { return e->nsps; }
extern "C" void wfm_synth_set_nsps(wfm_synth_t* e, uint32_t nsps) { e->nsps = nsps; }
extern "C" uint32_t wfm_synth_get_sym_pos(const wfm_synth_t* e) { return e->sym_pos; }
extern "C" void wfm_synth_set_sym_pos(wfm_synth_t* e, uint32_t sym_pos) { e->sym_pos = sym_pos; }
extern "C" float wfm_synth_get_cur_re(const wfm_synth_t* e) { return e->cur_re; }
extern "C" void wfm_synth_set_cur_re(wfm_synth_t* e, float v) { e->cur_re = v; }
extern "C" float wfm_synth_get_cur_im(const wfm_synth_t* e) { return e->cur_im; }
extern "C" void wfm_synth_set_cur_im(wfm_synth_t* e, float v) { e->cur_im = v; }
