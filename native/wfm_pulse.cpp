// Pulse shaping and spreading: RRC taps, polyphase banks, DSSS spreading and
// the continuous-DSSS chip stream. Stateless; nothing here allocates.
#include "wfm/wfm_pulse.h"

#include <cmath>
#include <cstdint>

#include "ov/ov_checked.h"

namespace {

// Tap geometry shared by the plain taps and the polyphase bank. Sizes are
// formed in 64 bits: 2*sps*span + 1 overflows int long before memory runs out.
struct RrcGeometry {
    int64_t half;  // N = sps*span, the centre index
    int64_t count; // 2N + 1
    double inv_sps;
    double beta;
};

bool rrc_geometry(int sps, int span, double beta, RrcGeometry* g) {
    // sps 0 would put t = 0 * inf = NaN on the only tap and poison every
    // sample shaped with it; a negative count has no meaning.
    if (sps < 1 || span < 0)
        return false;
    g->half = int64_t{sps} * int64_t{span};
    g->count = 2 * g->half + 1;
    g->inv_sps = 1.0 / sps; // the reciprocal first, then one product per tap
    g->beta = beta;
    return true;
}

// The RRC impulse response at t symbols, in double precision, with the centre
// and the two t = +-1/(4 beta) points taken from their limits. The taps and
// the sampled response rrc_h share it, so both give the same values.
double rrc_at(double t, double beta) {
    const double at = std::fabs(t);
    if (at < 1e-9)
        return 1.0 + beta * 0.27323954473516276; // 1 - beta + 4 beta / pi
    if (beta > 0.0 && std::fabs(at - 0.25 / beta) < 1e-9) {
        const double a = M_PI / (4.0 * beta);
        // (1 + 2/pi) sin(a) + (1 - 2/pi) cos(a), scaled by beta / sqrt(2)
        return (beta * 0.7071067811865475) *
               (1.6366197723675815 * std::sin(a) + 0.3633802276324186 * std::cos(a));
    }
    const double num = std::sin(M_PI * t * (1.0 - beta)) + 4.0 * beta * t * std::cos(M_PI * t * (1.0 + beta));
    const double bt = beta * t;
    const double den = (1.0 - 16.0 * (bt * bt)) * M_PI * t;
    return num / den;
}

double rrc_tap(const RrcGeometry& g, int64_t i) {
    return rrc_at(static_cast<double>(i - g.half) * g.inv_sps, g.beta);
}

// The full raised cosine at t symbols, with its centre and the two
// t = +-1/(2 beta) points taken from their limits.
double rc_at(double t, double beta) {
    const double at = std::fabs(t);
    if (at < 1e-9)
        return 1.0;
    const double pt = M_PI * t;
    if (beta > 0.0 && std::fabs(at - 0.5 / beta) < 1e-9)
        return (beta / 2.0) * std::sin(M_PI / (2.0 * beta));
    const double bt = 2.0 * beta * t;
    return (std::sin(pt) / pt) * std::cos(M_PI * beta * t) / (1.0 - bt * bt);
}

// Both responses are defined for roll-offs in [0, 1] only; anything else
// (NaN included) reads as zeros rather than as a response of a filter that
// does not exist.
bool beta_in_domain(double beta) { return beta >= 0.0 && beta <= 1.0; }

template <double (*H)(double, double)>
void sample_response(const double* t, size_t n, double* out, double beta) {
    if (!out)
        return;
    if (!t || !beta_in_domain(beta)) {
        for (size_t i = 0; i < n; ++i)
            out[i] = 0.0;
        return;
    }
    for (size_t i = 0; i < n; ++i)
        out[i] = H(t[i], beta);
}

// Energy of the taps before normalisation, summed over the double values in
// index order; the normalising factor follows from it.
double rrc_factor(const RrcGeometry& g) {
    double sum = 0.0;
    for (int64_t i = 0; i < g.count; ++i) {
        const double h = rrc_tap(g, i);
        sum += h * h;
    }
    return sum > 0.0 ? 1.0 / std::sqrt(sum) : 1.0;
}

// A tap as stored: rounded to single precision, then scaled by the factor in
// double and rounded again.
inline float rrc_stored(const RrcGeometry& g, int64_t i, double factor) {
    const float raw = static_cast<float>(rrc_tap(g, i));
    return static_cast<float>(static_cast<double>(raw) * factor);
}

} // namespace

OV_EXTERN_C_BEGIN

double wfm_rrc_taps(int sps, int span, float* out, double beta) {
    RrcGeometry g;
    if (!out || !rrc_geometry(sps, span, beta, &g))
        return 0.0;
    const double factor = rrc_factor(g);
    for (int64_t i = 0; i < g.count; ++i)
        out[i] = rrc_stored(g, i, factor);
    return factor;
}

void wfm_polyphase_bank(const float* taps, uint64_t n, uint64_t nphases, uint64_t taps_per_phase,
                        float* out) {
    if (!taps || !out || nphases == 0 || taps_per_phase == 0)
        return;
    for (uint64_t p = 0; p < nphases; ++p) {
        float* arm = out + p * taps_per_phase;
        uint64_t src = p; // p + k * nphases, stopped before it can wrap
        uint64_t k = 0;
        for (; k < taps_per_phase && src < n; ++k) {
            arm[k] = taps[src];
            if (!ov::checked_add(src, nphases, &src))
                src = n;
        }
        for (; k < taps_per_phase; ++k)
            arm[k] = 0.0f;
    }
}

void wfm_rrc_polyphase_bank(int sps, int span, float* out, double beta) {
    RrcGeometry g;
    if (!out || !rrc_geometry(sps, span, beta, &g))
        return;
    // Each tap is computed straight into its arm slot (the same value the
    // plain taps would hold, then scaled), so no scratch vector is needed and
    // there is no allocation that could fail.
    const double factor = rrc_factor(g);
    const float gain = static_cast<float>(std::sqrt(static_cast<double>(sps)));
    const int64_t arms = sps;
    const int64_t per_arm = 2 * int64_t{span} + 1;
    for (int64_t p = 0; p < arms; ++p) {
        float* arm = out + p * per_arm;
        for (int64_t k = 0; k < per_arm; ++k) {
            const int64_t i = p + k * arms;
            arm[k] = i < g.count ? rrc_stored(g, i, factor) * gain : 0.0f;
        }
    }
}

void wfm_dsss_spread(const ov_cf32* syms, uint64_t nsyms, const uint8_t* chips, uint64_t sf,
                     ov_cf32* out) {
    if (!syms || !chips || !out || nsyms == 0 || sf == 0)
        return;
    for (uint64_t k = 0; k < nsyms; ++k) {
        const ov_cf32 s = syms[k];
        const ov_cf32 neg = {-s.re, -s.im};
        ov_cf32* o = out + k * sf;
        for (uint64_t j = 0; j < sf; ++j)
            o[j] = (chips[j] & 1) ? neg : s;
    }
}

uint64_t wfm_cont_dsss_chips(const uint8_t* code, uint64_t code_len, const uint8_t* data,
                             uint64_t data_len, uint64_t n, uint8_t* out, double cps) {
    if (!code || !data || !out || code_len == 0 || data_len == 0 || n == 0 || !(cps > 0.0))
        return 0;
    const double inv = 1.0 / cps;
    uint64_t ci = 0;                  // i mod code_len, kept as a running counter
    uint64_t last = 0, bit = data[0]; // the data index seen last and its bit
    for (uint64_t i = 0; i < n; ++i) {
        // A tiny cps can push the index past 2^64; saturate rather than cast
        // out of range (the element is then the same for every later chip).
        const uint64_t d = ov::saturate_cast<uint64_t>(static_cast<double>(i) * inv);
        if (d != last) {
            last = d;
            bit = data[d % data_len];
        }
        out[i] = static_cast<uint8_t>((bit ^ code[ci]) & 1u);
        if (++ci == code_len)
            ci = 0;
    }
    return n;
}

void rrc_h(const double* t, size_t n, double* out, double beta) {
    sample_response<rrc_at>(t, n, out, beta);
}

void rc_h(const double* t, size_t n, double* out, double beta) {
    sample_response<rc_at>(t, n, out, beta);
}

void rrc_taps(int sps, int span, float* out, double beta) {
    if (!out)
        return;
    if (sps > 0 && span > 0) {
        wfm_rrc_taps(sps, span, out, beta);
        return;
    }
    // The count in 64 bits. sps*span of two ints always fits there, but doubling it does not:
    // both at INT32_MIN give 2^63, a count no buffer can hold, so nothing is written.
    int64_t twice;
    if (!ov::checked_mul_all<int64_t>(&twice, 2, sps, span))
        return;
    for (int64_t i = 0; twice >= 0 && i <= twice; ++i)
        out[i] = 0.0f;
}

void dsss_spread(const ov_cf32* syms, size_t n, const uint8_t* code, size_t code_len, int32_t sf,
                 ov_cf32* out) {
    if (sf <= 0 || !out || n == 0)
        return;
    const uint64_t usf = static_cast<uint64_t>(sf);
    if (code_len >= usf) {
        wfm_dsss_spread(syms, n, code, usf, out);
        return;
    }
    // A code shorter than the spreading factor has no chip for the tail of
    // each symbol: the whole result is silence rather than a partly spread one.
    uint64_t total;
    if (!ov::checked_mul(uint64_t{n}, usf, &total))
        return; // no buffer can hold it
    for (uint64_t i = 0; i < total; ++i)
        out[i] = ov_cf32{0.0f, 0.0f};
}

OV_EXTERN_C_END
