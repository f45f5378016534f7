// Polyphase resampler: a bank of P arms of T real taps selected by the top
// bits of a 32-bit phase accumulator, over a mirrored input ring.
//
// Every output is accumulated in single precision over the taps in one fixed
// order (tap 0, the newest input, first, starting from 0), and block, pull and
// controlled execution all use the same kernel, so a stream run in pieces of
// any size, or one output at a time, gives identical bits.
#include "resamp/resamp_core.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ov/ov_checked.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

// ---- state ------------------------------------------------------------------

struct resamp_t {
    double rate;          // output samples per input sample
    uint64_t phases;      // P
    uint64_t taps;        // T
    uint32_t log2_phases; // smallest L with 2^L >= P
    uint32_t interp;      // 1 when rate >= 1
    float* bank;          // P x T, arm-major
    uint32_t acc;         // phase of block and pull execution
    uint32_t step;
    ov_cf32* ring;        // 2 * cap samples, both halves kept equal
    uint64_t cap;         // smallest power of two >= T
    uint64_t mask;
    uint64_t pos;         // ring index of the newest input
    ov_cf32* hist;        // T accumulators of the decimating path
    ov_cf32* hist2;       // max(T, 2) - 1 partial sums of the decimating path
    uint32_t ctrl_acc;    // phase of controlled execution
    uint32_t countdown;   // inputs still to take before the next controlled output
    uint32_t pending;     // stored inputs whose countdown step is still owed
};

namespace {

constexpr char kTag[4] = {'R', 'S', 'M', 'P'};
constexpr uint16_t kVersion = 2;
constexpr double kTwo32 = 4294967296.0;

// ---- built-in bank ----------------------------------------------------------

constexpr uint64_t kBuiltinPhases = 4096;
constexpr uint64_t kBuiltinTaps = 19;
constexpr int64_t kProtoCentre = 38912;

// Modified Bessel function of the first kind, order 0, from its power series
// with the bank's own stopping rule (the bank's bits depend on it).
double bessel_i0(double half_x) {
    double sum = 1.0, term = 1.0;
    for (int i = 1; i <= 29; ++i) {
        const double t = half_x / i;
        term = term * (t * t);
        sum += term;
        if (term < 1e-20 * sum)
            break;
    }
    return sum;
}

// Kaiser-windowed sinc prototype with 4096 points per input sample, cut into
// arms: arm p tap k is prototype point 4096 k + p.
void fill_builtin_bank(float* bank) {
    constexpr double half_beta = 2.82663; // beta = 5.65326
    const double i0_beta = bessel_i0(half_beta);
    for (uint64_t k = 0; k < kBuiltinTaps; ++k) {
        for (uint64_t p = 0; p < kBuiltinPhases; ++p) {
            const int64_t j = static_cast<int64_t>(kBuiltinPhases * k + p);
            double h = 1.0;
            if (j != kProtoCentre) {
                const double d = static_cast<double>(j - kProtoCentre);
                const double r = d / 38912.0;
                const double w = bessel_i0(half_beta * std::sqrt(1.0 - r * r)) / i0_beta;
                const double theta = d * M_PI / 4096.0;
                h = w * std::sin(theta) / theta;
            }
            bank[p * kBuiltinTaps + k] = static_cast<float>(h);
        }
    }
}

// Built once per process (77,824 window evaluations) and copied into each
// resampler; safe under concurrent first use.
const float* builtin_bank() {
    static float table[kBuiltinPhases * kBuiltinTaps];
    static const bool ready = (fill_builtin_bank(table), true);
    (void)ready;
    return table;
}

// ---- helpers ----------------------------------------------------------------

uint32_t step_for(double rate) {
    if (rate >= 1.0) {
        const double q = kTwo32 / rate;
        return q > 0.0 && q < kTwo32 ? static_cast<uint32_t>(q) : 0u;
    }
    const double q = kTwo32 * rate;
    return q > 0.0 ? static_cast<uint32_t>(q) : 0u; // q < 2^32 since rate < 1
}

void apply_rate(resamp_t* r, double rate) {
    r->rate = rate;
    r->interp = rate >= 1.0 ? 1u : 0u;
    r->step = step_for(rate);
}

inline bool carries(uint32_t acc, uint32_t next) { return acc >= next; }

inline const float* arm(const resamp_t* r, uint32_t acc) {
    const uint64_t a = r->log2_phases ? (acc >> (32 - r->log2_phases)) : 0;
    return r->bank + a * r->taps;
}

inline void push(resamp_t* r, ov_cf32 x) {
    r->pos = (r->pos - 1) & r->mask;
    r->ring[r->pos] = x;
    r->ring[r->pos + r->cap] = x;
}

// One output: tap k times the k-th newest input, tap 0 first. Fixing the
// length lets the common 19-tap bank unroll completely.
template <uint64_t FixedT>
inline ov_cf32 dot_n(const float* h, const ov_cf32* w, uint64_t T) {
    const uint64_t n = FixedT ? FixedT : T;
    float re = 0.0f, im = 0.0f;
    for (uint64_t k = 0; k < n; ++k) {
        re += h[k] * w[k].re;
        im += h[k] * w[k].im;
    }
    return {re, im};
}

inline ov_cf32 kernel(const resamp_t* r, uint32_t acc) {
    const float* h = arm(r, acc);
    const ov_cf32* w = r->ring + r->pos;
    if (r->taps == kBuiltinTaps)
        return dot_n<kBuiltinTaps>(h, w, kBuiltinTaps);
    return dot_n<0>(h, w, r->taps);
}

uint64_t blob_bytes(uint64_t cap, uint64_t T) {
    // 40 + 16 cap + 8 T + 8 (T - 1), or 40 + 16 cap + 8 for one tap; creation
    // has checked that it fits.
    return 40 + 16 * cap + 8 * T + (T > 1 ? 8 * (T - 1) : 0);
}

// ---- block execution --------------------------------------------------------

uint64_t execute_interp(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    uint64_t written = 0, taken = 0;
    uint32_t acc = r->acc;
    const uint32_t step = r->step;
    for (;;) {
        out[written++] = kernel(r, acc);
        const uint32_t next = acc + step;
        if (carries(acc, next))
            push(r, in[taken++]);
        acc = next;
        if (taken == n_in || written == cap)
            break;
    }
    r->acc = acc;
    return written;
}

uint64_t execute_decim(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    const uint64_t T = r->taps;
    const float scale = static_cast<float>(r->rate);
    float* hist = reinterpret_cast<float*>(r->hist);
    float* hist2 = reinterpret_cast<float*>(r->hist2);
    uint64_t written = 0;
    uint32_t acc = r->acc;
    const uint32_t step = r->step;
    for (uint64_t i = 0; i < n_in; ++i) {
        const float* h = arm(r, acc);
        const uint32_t next = acc + step;
        const float xr = in[i].re * scale, xi = in[i].im * scale;
        // The input is scattered over the current and the next T - 1 outputs.
        for (uint64_t q = 0; q < T; ++q) {
            const float b = h[T - 1 - q];
            hist[2 * q] += xr * b;
            hist[2 * q + 1] += xi * b;
        }
        if (carries(acc, next)) {
            ov_cf32 y;
            if (T == 1) {
                y = {hist[0], hist[1]};
            } else {
                y = {hist[0] + hist2[0], hist[1] + hist2[1]};
                for (uint64_t k = 0; k + 2 < T; ++k) {
                    hist2[2 * k] = hist2[2 * k + 2] + hist[2 * k + 2];
                    hist2[2 * k + 1] = hist2[2 * k + 3] + hist[2 * k + 3];
                }
                hist2[2 * (T - 2)] = hist[2 * (T - 1)];
                hist2[2 * (T - 2) + 1] = hist[2 * (T - 1) + 1];
            }
            std::memset(hist, 0, T * sizeof(ov_cf32));
            out[written++] = y;
        }
        acc = next;
        if (written == cap)
            break;
    }
    r->acc = acc;
    return written;
}

} // namespace

OV_EXTERN_C_BEGIN

// ---- lifecycle --------------------------------------------------------------

resamp_t* resamp_create_from_bank(uint64_t P, uint64_t T, float* bank, double rate) {
    // Arms are picked by the top bits of the phase, so P must be a power of
    // two for every index to name an arm that exists.
    const bool ok = bank && P && T && (P & (P - 1)) == 0 && P <= (uint64_t{1} << 32) &&
                    std::isfinite(rate) && rate > 0.0;
    uint64_t cap = 1, ring_n = 0, blob = 0, hist2_n = T > 1 ? T - 1 : 1;
    if (ok) {
        while (cap < T && cap <= (UINT64_MAX >> 1))
            cap <<= 1;
    }
    uint64_t ring_bytes, hist_bytes, scratch;
    if (!ok || cap < T || !ov::checked_mul(cap, uint64_t{2}, &ring_n) ||
        !ov::checked_mul(ring_n, uint64_t{sizeof(ov_cf32)}, &ring_bytes) ||
        !ov::checked_mul(T, uint64_t{sizeof(ov_cf32)}, &hist_bytes) ||
        // 40 + 16 cap + 16 T bounds the blob size.
        !ov::checked_add(ring_bytes, hist_bytes, &scratch) || !ov::checked_add(scratch, hist_bytes, &blob) ||
        !ov::checked_add(blob, uint64_t{40}, &blob)) {
        std::free(bank);
        return nullptr;
    }
    auto* r = static_cast<resamp_t*>(std::calloc(1, sizeof(resamp_t)));
    if (!r) {
        std::free(bank);
        return nullptr;
    }
    r->phases = P;
    r->taps = T;
    r->bank = bank;
    while ((uint64_t{1} << r->log2_phases) < P)
        ++r->log2_phases;
    r->cap = cap;
    r->mask = cap - 1;
    r->ring = static_cast<ov_cf32*>(std::calloc(ring_n, sizeof(ov_cf32)));
    r->hist = static_cast<ov_cf32*>(std::calloc(T, sizeof(ov_cf32)));
    r->hist2 = static_cast<ov_cf32*>(std::calloc(hist2_n, sizeof(ov_cf32)));
    if (!r->ring || !r->hist || !r->hist2) {
        resamp_destroy(r);
        return nullptr;
    }
    apply_rate(r, rate);
    return r;
}

resamp_t* resamp_create_custom(uint64_t P, uint64_t T, const float* bank, double rate) {
    uint64_t n, bytes;
    if (!bank || !P || !T || !ov::checked_mul(P, T, &n) || !ov::checked_mul(n, uint64_t{sizeof(float)}, &bytes))
        return nullptr;
    auto* copy = static_cast<float*>(std::malloc(bytes));
    if (!copy)
        return nullptr;
    std::memcpy(copy, bank, bytes);
    return resamp_create_from_bank(P, T, copy, rate);
}

resamp_t* resamp_create(double rate) {
    return resamp_create_custom(kBuiltinPhases, kBuiltinTaps, builtin_bank(), rate);
}

void resamp_destroy(resamp_t* r) {
    if (!r)
        return;
    std::free(r->bank);
    std::free(r->ring);
    std::free(r->hist);
    std::free(r->hist2);
    std::free(r);
}

void resamp_reset(resamp_t* r) {
    if (!r)
        return;
    r->acc = 0;
    r->pos = 0;
    r->ctrl_acc = 0;
    r->countdown = 0;
    r->pending = 0;
    std::memset(r->ring, 0, 2 * r->cap * sizeof(ov_cf32));
    std::memset(r->hist, 0, r->taps * sizeof(ov_cf32));
    std::memset(r->hist2, 0, (r->taps > 1 ? r->taps - 1 : 1) * sizeof(ov_cf32));
}

// ---- state blob -------------------------------------------------------------

uint64_t resamp_state_bytes(const resamp_t* r) { return r ? blob_bytes(r->cap, r->taps) : 0; }

void resamp_get_state(const resamp_t* r, void* buf) {
    if (!r || !buf)
        return;
    ov::StateWriter w(buf, resamp_state_bytes(r), kTag, kVersion);
    w.put<uint32_t>(r->acc);
    w.put<uint64_t>(r->pos);
    w.put<uint32_t>(r->ctrl_acc);
    w.put<uint32_t>(r->countdown);
    w.put<uint32_t>(r->pending);
    w.put_bytes(r->ring, 2 * r->cap * sizeof(ov_cf32));
    w.put_bytes(r->hist, r->taps * sizeof(ov_cf32));
    if (r->taps > 1)
        w.put_bytes(r->hist2, (r->taps - 1) * sizeof(ov_cf32));
}

int resamp_set_state(resamp_t* r, const void* blob) {
    if (!r)
        return OV_ERR_INVALID;
    const uint64_t S = resamp_state_bytes(r);
    if (!ov::state_header_ok(blob, S, kTag, kVersion))
        return OV_ERR_INVALID;
    ov::StateReader rd(blob, S);
    const uint32_t acc = rd.get<uint32_t>();
    const uint64_t pos = rd.get<uint64_t>();
    // The window starts at pos and must stay inside the ring.
    if (pos > r->mask)
        return OV_ERR_INVALID;
    r->acc = acc;
    r->pos = pos;
    r->ctrl_acc = rd.get<uint32_t>();
    r->countdown = rd.get<uint32_t>();
    r->pending = rd.get<uint32_t>();
    rd.get_bytes(r->ring, 2 * r->cap * sizeof(ov_cf32));
    rd.get_bytes(r->hist, r->taps * sizeof(ov_cf32));
    if (r->taps > 1)
        rd.get_bytes(r->hist2, (r->taps - 1) * sizeof(ov_cf32));
    return OV_OK;
}

// ---- configuration ----------------------------------------------------------

double resamp_get_rate(const resamp_t* r) { return r ? r->rate : 0.0; }

void resamp_set_rate(resamp_t* r, double rate) {
    if (r)
        apply_rate(r, rate);
}

uint64_t resamp_get_num_phases(const resamp_t* r) { return r ? r->phases : 0; }

uint64_t resamp_get_num_taps(const resamp_t* r) { return r ? r->taps : 0; }

double resamp_dc_gain(const resamp_t* r) {
    if (!r)
        return 0.0;
    double g = 0.0;
    for (uint64_t k = 0; k < r->taps; ++k)
        g += static_cast<double>(r->bank[k]);
    return g;
}

double resamp_get_ctrl_acc(const resamp_t* r) { return r ? r->ctrl_acc * (1.0 / kTwo32) : 0.0; }

// ---- processing -------------------------------------------------------------

uint64_t resamp_execute(resamp_t* r, const ov_cf32* in, uint64_t n_in, ov_cf32* out, uint64_t cap) {
    if (!r || !in || !out || n_in == 0 || cap == 0)
        return 0;
    return r->interp ? execute_interp(r, in, n_in, out, cap) : execute_decim(r, in, n_in, out, cap);
}

uint64_t resamp_interp_inputs_needed(const resamp_t* r, uint64_t n) {
    if (!r)
        return 0;
    if (r->step == 0)
        return n;
    // n * step + acc < 2^96: no wrap in 128 bits, and the count fits 64 bits.
    const unsigned __int128 total = static_cast<unsigned __int128>(n) * r->step + r->acc;
    return static_cast<uint64_t>(total >> 32);
}

uint64_t resamp_interp_fill(resamp_t* r, const ov_cf32* in, ov_cf32* out, uint64_t n) {
    if (!r || !out || n == 0)
        return 0;
    if (!in && resamp_interp_inputs_needed(r, n) != 0)
        return 0;
    uint64_t taken = 0;
    uint32_t acc = r->acc;
    const uint32_t step = r->step;
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = kernel(r, acc);
        const uint32_t next = acc + step;
        if (carries(acc, next))
            push(r, in[taken++]);
        acc = next;
    }
    r->acc = acc;
    return taken;
}

uint64_t resamp_execute_ctrl_push(resamp_t* r, ov_cf32* out, uint64_t cap, ov_cf32 x, double ctrl) {
    if (!r)
        return 0;
    if (!out)
        cap = 0;

    // Inputs per output at rate + ctrl, as a whole count and a 32-bit fraction.
    const double s = r->rate + ctrl;
    uint32_t whole, frac;
    if (s > 1e-6) {
        const double p = 1.0 / s; // < 1e6
        const double t = std::trunc(p);
        const double f = p - t;
        const double g = f * kTwo32;
        if (g > 0.0) {
            frac = f >= 1.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(g);
            whole = static_cast<uint32_t>(static_cast<uint64_t>(t));
        } else {
            frac = 0;
            whole = t >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
        }
    } else {
        whole = 1000000;
        frac = 0;
    }

    if (cap == 0) {
        push(r, x);
        r->pending += 1;
        return 0;
    }
    uint64_t w = 0;
    for (;;) {
        while (r->countdown == 0) {
            out[w++] = kernel(r, r->ctrl_acc);
            const uint32_t old = r->ctrl_acc;
            r->ctrl_acc = old + frac;
            // A true overflow carry: a zero fraction (an integer period) must
            // not add an input to every period.
            r->countdown = whole + (r->ctrl_acc < old ? 1u : 0u);
            if (r->countdown == 0 && w == cap) {
                push(r, x);
                r->pending += 1;
                return w;
            }
        }
        r->countdown -= 1;
        if (r->pending == 0) {
            push(r, x);
            return w;
        }
        r->pending -= 1; // an earlier stored input is accounted instead of x
        if (w == cap) {
            push(r, x);
            r->pending += 1;
            return w;
        }
    }
}

uint64_t resamp_execute_ctrl(resamp_t* r, const ov_cf32* in, const double* ctrl, uint64_t n_in, ov_cf32* out,
                             uint64_t cap) {
    if (!r || !in || !ctrl || !out || n_in == 0 || cap == 0)
        return 0;
    uint64_t total = 0;
    for (uint64_t i = 0; i < n_in && total < cap; ++i)
        total += resamp_execute_ctrl_push(r, out + total, cap - total, in[i], ctrl[i]);
    return total;
}

OV_EXTERN_C_END
