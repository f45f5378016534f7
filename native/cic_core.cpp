// Four-stage CIC decimator in exact 64-bit integer arithmetic, and the design
// of its droop compensator.
//
// The integrators wrap modulo 2^64; the combs difference them, so the wraps
// cancel exactly whenever the true output fits, which the 16-bit input code
// guarantees for four stages and R <= 2048 (4 log2 R + 16 <= 60 bits). The
// additions are done in unsigned arithmetic, where wrapping is defined.
#include "cic/cic_core.h"
#include "cic_kernel.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {

constexpr char kTag[4] = {'C', 'I', 'C', '_'};
constexpr uint16_t kVersion = 2;
// The blob ends with the 4-byte phase at offset 144 and one clip byte, so it totals 149 bytes;
// cic_get_state writes it in the order cic_set_state reads it.
constexpr uint64_t kBlobBytes = 149;

// log2 R for a valid decimation, else -1.
int valid_log2(int64_t R) {
    // R & (R - 1) is zero only for powers of two: R = 8 gives 8 & 7 = 0 and passes, while R = 12
    // gives 12 & 11 = 8 and is refused.
    if (R < 2 || R > 2048 || (R & (R - 1)) != 0)
        return -1;
    // For a power of two the loop stops at the exact exponent: R = 8 stops at k = 3.
    int k = 0;
    while ((int64_t{1} << k) < R)
        ++k;
    return k;
}

// Bernoulli numbers B2 .. B18.
constexpr double ciccomp_berno[9] = {1.0 / 6,    -1.0 / 30,  1.0 / 42,       -1.0 / 30,    5.0 / 66,
                                     -691.0 / 2730, 7.0 / 6, -3617.0 / 510, 43867.0 / 798};

} // namespace

OV_EXTERN_C_BEGIN

// ---- lifecycle --------------------------------------------------------------

cic_t* cic_create(int64_t R) {
    // calloc leaves every register, the phase and the clip flag at zero. The shift is 4 log2 R, so
    // the right shift divides by R^4; R = 16 gives shift 16.
    const int k = valid_log2(R);
    if (k < 0)
        return nullptr;
    auto* c = static_cast<cic_t*>(std::calloc(1, sizeof(cic_t)));
    if (!c)
        return nullptr;
    c->R = static_cast<uint32_t>(R);
    c->shift = static_cast<uint32_t>(4 * k);
    return c;
}

// std::free ignores a null pointer, so destroying nullptr is harmless.
void cic_destroy(cic_t* c) { std::free(c); }

// Clears the registers, phase and sticky clip flag; R and shift stay as they are.
void cic_reset(cic_t* c) {
    if (!c)
        return;
    std::memset(c->integ_i, 0, sizeof c->integ_i);
    std::memset(c->integ_q, 0, sizeof c->integ_q);
    std::memset(c->comb_i, 0, sizeof c->comb_i);
    std::memset(c->comb_q, 0, sizeof c->comb_q);
    c->phase = 0;
    c->clipped = 0;
}

void cic_reconfigure(cic_t* c, int64_t R) {
    const int k = valid_log2(R);
    // A null CIC or an invalid R leaves everything unchanged; a valid R also resets the state,
    // clip flag included.
    if (!c || k < 0)
        return;
    c->R = static_cast<uint32_t>(R);
    c->shift = static_cast<uint32_t>(4 * k);
    cic_reset(c);
}

// ---- state blob -------------------------------------------------------------

uint64_t cic_state_bytes(const cic_t* c) { return c ? kBlobBytes : 0; }

void cic_get_state(const cic_t* c, void* buf) {
    if (!c || !buf)
        return;
    ov::StateWriter w(buf, kBlobBytes, kTag, kVersion);
    w.put_bytes(c->integ_i, sizeof c->integ_i);
    w.put_bytes(c->integ_q, sizeof c->integ_q);
    w.put_bytes(c->comb_i, sizeof c->comb_i);
    w.put_bytes(c->comb_q, sizeof c->comb_q);
    w.put<uint32_t>(c->phase);
    w.put<uint8_t>(c->clipped);
}

int cic_set_state(cic_t* c, const void* blob) {
    // A failed check returns before any field of c is written.
    if (!c || !ov::state_header_ok(blob, kBlobBytes, kTag, kVersion))
        return OV_ERR_INVALID;
    // A blob of a larger decimation passes the header (R is not stored); its
    // phase must still name an input before this CIC's next output, or the
    // phase test would not fire again for about 2^32 inputs.
    uint32_t phase;
    // The phase is read from its fixed offset before the StateReader copies anything, so a
    // rejected blob leaves c untouched.
    std::memcpy(&phase, static_cast<const uint8_t*>(blob) + 144, 4);
    if (phase >= c->R)
        return OV_ERR_INVALID;
    ov::StateReader r(blob, kBlobBytes);
    r.get_bytes(c->integ_i, sizeof c->integ_i);
    r.get_bytes(c->integ_q, sizeof c->integ_q);
    r.get_bytes(c->comb_i, sizeof c->comb_i);
    r.get_bytes(c->comb_q, sizeof c->comb_q);
    c->phase = r.get<uint32_t>();
    // Any non-zero stored byte becomes a clip flag of exactly 1.
    c->clipped = r.get<uint8_t>() != 0 ? 1 : 0;
    return OV_OK;
}

// ---- configuration ----------------------------------------------------------

double cic_dc_gain(const cic_t* c) {
    if (!c)
        return 0.0;
    const double r = c->R;
    // Since shift is always 4 log2 R, this is R^4 / R^4 = 1; for example, R = 8 gives 4096 / 4096.
    return (r * r * r * r) / std::ldexp(1.0, static_cast<int>(c->shift));
}

uint64_t cic_decimate_max_out(void) { return 0; }

// ---- processing -------------------------------------------------------------

uint64_t cic_decimate(cic_t* c, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap) {
    // Null or empty input returns 0 and leaves the state as it was.
    if (!c || !in || n == 0)
        return 0;
    // With no output buffer the CIC still consumes every input and advances its state. Outputs
    // past cap are dropped, not kept for a later call.
    if (!out)
        cap = 0;
    using namespace ov::cic;
    Lane li, lq;
    // The registers are worked on as local unsigned lanes and written back once at the end.
    load(c, li, lq);
    const uint32_t R = c->R, shift = c->shift;
    uint32_t phase = c->phase;
    // Clipping is gathered locally and ORed into the sticky flag, which only a reset clears.
    unsigned clip = 0;
    uint64_t w = 0;
    for (uint64_t k = 0; k < n; ++k) {
        // Scaling by 2^14 maps the range [-2, 2) onto the 16-bit code.
        integrate(li, code_of(in[k].re * 16384.0f, clip));
        integrate(lq, code_of(in[k].im * 16384.0f, clip));
        // The phase counts inputs since the last output. With R = 4 and phase 3, as a restored
        // blob may leave it, the very next input produces an output.
        if (++phase >= R) {
            phase = 0;
            const float yi = floor_out(comb(li), shift);
            const float yq = floor_out(comb(lq), shift);
            // The combs have already advanced, so dropping an output here keeps the state
            // consistent.
            if (w < cap)
                out[w++] = {yi, yq};
        }
    }
    store(c, li, lq);
    c->phase = phase;
    c->clipped |= static_cast<uint8_t>(clip);
    return w;
}

int cic_decimate_push(cic_t* c, ov_cf32 x, ov_cf32* out) {
    if (!c)
        return 0;
    ov_cf32 y;
    // out may be null, in which case the output is discarded; the return value still says whether
    // this input completed a decimation.
    const uint64_t got = cic_decimate(c, &x, 1, &y, 1);
    if (got && out)
        *out = y;
    return got ? 1 : 0;
}

// ---- compensator design -----------------------------------------------------

void ciccomp_solve(double* A, double* b, int n) {
    // Gaussian elimination with partial pivoting on the row-major n by n matrix A. A is destroyed,
    // and b is overwritten with the solution.
    if (!A || !b || n <= 0)
        return;
    for (int j = 0; j < n; ++j) {
        // The row with the largest magnitude in column j becomes the pivot.
        int p = j;
        for (int i = j + 1; i < n; ++i)
            if (std::fabs(A[i * n + j]) > std::fabs(A[p * n + j]))
                p = i;
        if (p != j) {
            for (int k = 0; k < n; ++k) {
                const double t = A[j * n + k];
                A[j * n + k] = A[p * n + k];
                A[p * n + k] = t;
            }
            const double t = b[j];
            b[j] = b[p];
            b[p] = t;
        }
        for (int i = j + 1; i < n; ++i) {
            const double f = A[i * n + j] / A[j * n + j];
            for (int k = j; k < n; ++k)
                A[i * n + k] -= f * A[j * n + k];
            b[i] -= f * b[j];
        }
    }
    // Back substitution, from the last unknown up.
    for (int j = n - 1; j >= 0; --j) {
        double s = b[j];
        for (int k = j + 1; k < n; ++k)
            s -= A[j * n + k] * b[k];
        b[j] = s / A[j * n + j];
    }
}

void ciccompmf(double* taps, int N, int64_t R, int64_t count) {
    if (!taps || count <= 0)
        return;
    // The number of taps on each side: count 7 gives 3 around a centre tap, and count 8 gives 4
    // pairs.
    const bool odd = count % 2 != 0;
    const int64_t half = odd ? (count - 1) / 2 : count / 2;
    if (half > 9) { // beyond the Bernoulli table
        for (int64_t i = 0; i < count; ++i)
            taps[i] = 0.0;
        return;
    }
    if (count == 1) {
        taps[0] = 1.0;
        return;
    }
    // g(t): the t-th Taylor coefficient of the log of the inverse droop,
    // times (2t)!; b_j: the even-order terms of its exponential.
    const double lr = std::log2(static_cast<double>(R));
    double g[10] = {}, rhs[10] = {};
    // Using R^(-2t) = 2^(-2t log2 R), N = 4 and large R give g[1] of about 4 (1/6) / 2 = 1/3.
    for (int t = 1; t <= 9; ++t)
        g[t] = N * std::fabs(ciccomp_berno[t - 1]) * (1.0 - std::exp2(-2.0 * t * lr)) / (2.0 * t);
    for (int j = 1; j <= 9; ++j) {
        double s = 0.0;
        // rhs[1] = g[1], and rhs[2] = g[2] + 3 g[1]^2.
        for (int i = 1; i <= j; ++i)
            s += (2 * i - 1) * std::pow(g[j + 1 - i], i);
        rhs[j] = s;
    }
    const int n = static_cast<int>(half);
    // half is at most 9 here, so 81 and 9 entries are enough.
    double A[81], b[9], c[10];
    if (odd) {
        for (int j = 1; j <= n; ++j) {
            for (int k = 1; k <= n; ++k)
                A[(j - 1) * n + (k - 1)] = 2.0 * ((j % 2) ? -1.0 : 1.0) * std::exp(2.0 * j * std::log(double(k)));
            b[j - 1] = rhs[j];
        }
        ciccomp_solve(A, b, n);
        double sum = 0.0;
        for (int k = 1; k <= n; ++k)
            sum += b[k - 1];
        // The centre tap makes the taps sum to 1.
        c[0] = 1.0 - 2.0 * sum;
        for (int k = 1; k <= n; ++k)
            c[k] = b[k - 1];
        // Mirror layout: count 5 gives c2, c1, c0, c1, c2.
        for (int k = n; k >= 1; --k)
            taps[n - k] = c[k];
        taps[n] = c[0];
        for (int k = 1; k <= n; ++k)
            taps[n + k] = c[k];
    } else {
        for (int r = 0; r < n; ++r) {
            for (int k = 1; k <= n; ++k)
                A[r * n + (k - 1)] = 2.0 * ((r % 2) ? -1.0 : 1.0) * std::exp(2.0 * r * std::log(k - 0.5));
            b[r] = r == 0 ? 1.0 : rhs[r];
        }
        ciccomp_solve(A, b, n);
        // Count 4 lays out b1, b0, b0, b1.
        for (int k = n; k >= 1; --k)
            taps[n - k] = b[k - 1];
        for (int k = 1; k <= n; ++k)
            taps[n - 1 + k] = b[k - 1];
    }
}

OV_EXTERN_C_END
