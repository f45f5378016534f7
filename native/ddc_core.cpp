// Down-converters, complex and real input: creation, block and one-sample runs,
// forwarded getters and telemetry, and the "DDC_" and "DDCR" blobs.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ddc/ddc_core.h"
#include "ddc_push.h"
#include "ov/ov_checked.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

namespace {

// The two tags tell the blobs apart, so state_header_ok refuses a complex-input blob handed to the
// real-input set_state, and the reverse.
constexpr char kTagC[4] = {'D', 'D', 'C', '_'};
constexpr char kTagR[4] = {'D', 'D', 'C', 'R'};
constexpr uint16_t kVersion = 1;
// The rate is stored at bytes 16 to 23, right after the header, which is where stored_rate reads
// it; the children's blobs start at byte 24.
constexpr uint64_t kFixed = 24; // header and the rate
// The real-input half-band is always the 19-tap one: its blob is 556 bytes.
constexpr uint64_t kHalfbandBlobMax = 1024;

using ov::ddc::mix;

// Mixes n samples in place with the oscillator, plain or with a control added to
// every step.
inline void mix_block(lo_t* lo, ov_cf32* buf, uint64_t n, bool controlled, double lo_ctrl) {
    // The test is made once per block rather than once per sample; the controlled form steps the
    // oscillator with lo_ctrl added at each sample.
    if (controlled) {
        for (uint64_t i = 0; i < n; ++i)
            buf[i] = mix(buf[i], lo_step_ctrl(lo, lo_ctrl));
    } else {
        for (uint64_t i = 0; i < n; ++i)
            buf[i] = mix(buf[i], lo_step(lo));
    }
}

// Only the controlled form passes ctrl to the converter; the plain form ignores it.
uint64_t run_rc(RateConverter* rc, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap, bool controlled,
                double ctrl) {
    return controlled ? RateConverter_execute_ctrl(rc, in, n, out, cap, ctrl)
                      : RateConverter_execute(rc, in, n, out, cap);
}

uint64_t complex_run(ddc_t* d, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap, bool controlled,
                     double ctrl, double lo_ctrl) {
    // A null object, a null input or an empty block returns 0 before the oscillator is stepped, so
    // none of these changes the state.
    if (!d || !in || n == 0)
        return 0;
    // The converter takes the block in pieces: its stages are split-invariant, so
    // the bits are those of one call over the whole block.
    uint64_t written = 0;
    // The work buffer holds DDC_WORK samples (see ddc_assemble), so a block of 2.5 DDC_WORK goes
    // through as pieces of DDC_WORK, DDC_WORK and DDC_WORK / 2.
    for (uint64_t off = 0; off < n; off += DDC_WORK) {
        const uint64_t len = n - off < DDC_WORK ? n - off : DDC_WORK;
        // The input is const and mixing is done in place, so each piece is copied into the work
        // buffer first.
        std::memcpy(d->work, in + off, len * sizeof(ov_cf32));
        mix_block(d->lo, d->work, len, controlled, lo_ctrl);
        // Once written reaches cap, the converter gets the base pointer and a capacity of 0. For
        // example, with cap 100, a first piece that writes 100 leaves the second piece with out
        // and 0, so the pointer never goes past the buffer's end.
        written += run_rc(d->rc, d->work, len, written < cap ? out + written : out, cap - written, controlled, ctrl);
    }
    return written;
}

uint64_t real_run(ddcr_t* d, const float* in, uint64_t n, ov_cf32* out, uint64_t cap, bool controlled,
                  double ctrl, double lo_ctrl) {
    if (!d || !in || n == 0)
        return 0;
    uint64_t written = 0;
    // 2 DDC_WORK real inputs give at most DDC_WORK + 1 half-band outputs.
    for (uint64_t off = 0; off < n; off += 2 * DDC_WORK) {
        const uint64_t len = n - off < 2 * DDC_WORK ? n - off : 2 * DDC_WORK;
        // The capacity DDC_WORK + 2 matches the work buffer allocated in ddcr_assemble and covers
        // the DDC_WORK + 1 outputs that one piece can give.
        const uint64_t m = hbdecim_r2c_execute(d->hb, in + off, len, d->work, DDC_WORK + 2);
        // A piece can give no half-band output, for example a single input sample. It is skipped,
        // so the oscillator only steps once per half-band output.
        if (m == 0)
            continue;
        mix_block(d->lo, d->work, m, controlled, lo_ctrl);
        written += run_rc(d->rc, d->work, m, written < cap ? out + written : out, cap - written, controlled, ctrl);
    }
    return written;
}

// floor(n rate) + 2 for a rate above 1 (saturating), else n.
uint64_t block_bound(double rate, uint64_t n) {
    // The negated test also sends a NaN rate to n.
    if (!(rate > 1.0))
        return n;
    // For rate 2.5 and n 10, floor(25) + 2 gives 27. The saturating cast keeps a huge product from
    // wrapping.
    const uint64_t b = ov::saturate_cast<uint64_t>(std::floor(static_cast<double>(n) * rate));
    // The sum is capped at UINT64_MAX instead of adding 2 past it.
    return b > UINT64_MAX - 2 ? UINT64_MAX : b + 2;
}

uint64_t push_bound(double rate) {
    // A rate of 0.5 gives 3, and a rate of 4.7 gives floor(4.7) + 2 = 6.
    return rate <= 1.0 ? 3 : ov::saturate_cast<uint64_t>(std::floor(rate)) + 2;
}

// Checks the LO's blob into a copy: the LO is a plain value, so the copy is
// committed only once every other child has been accepted.
bool lo_check(const lo_t* lo, const uint8_t* blob, lo_t* copy) {
    *copy = *lo;
    // The blob is applied to the copy, so if lo_set_state refuses it, the live oscillator is left
    // as it was.
    return lo_set_state(copy, blob) == OV_OK;
}

double stored_rate(const void* blob) {
    double r;
    // memcpy reads the double at offset 16 without needing the blob to be aligned for a double.
    std::memcpy(&r, static_cast<const uint8_t*>(blob) + 16, 8);
    return r;
}

} // namespace

// ---- lifecycle -------------------------------------------------------------

void ddc_destroy(ddc_t* d) {
    // Destroying a null object does nothing.
    if (!d)
        return;
    lo_destroy(d->lo);
    RateConverter_destroy(d->rc);
    std::free(d->work);
    std::free(d);
}

void ddcr_destroy(ddcr_t* d) {
    if (!d)
        return;
    hbdecim_r2c_destroy(d->hb);
    lo_destroy(d->lo);
    RateConverter_destroy(d->rc);
    std::free(d->work);
    std::free(d);
}

// The assembler takes ownership of rc and destroys it on every failure path, including when the
// object itself cannot be allocated. A null rc counts as a failure.
static ddc_t* ddc_assemble(double norm_freq, RateConverter* rc) {
    auto* d = static_cast<ddc_t*>(std::calloc(1, sizeof(ddc_t)));
    if (!d) {
        RateConverter_destroy(rc);
        return nullptr;
    }
    d->rc = rc;
    d->lo = lo_create(norm_freq);
    d->work = static_cast<ov_cf32*>(std::malloc(DDC_WORK * sizeof(ov_cf32)));
    // calloc left every member null, so ddc_destroy can release whichever of the three parts were
    // built before the failure.
    if (!rc || !d->lo || !d->work) {
        ddc_destroy(d);
        return nullptr;
    }
    // The pulse is read from the converter once, at creation, and later calls to
    // ddc_get_narrow_pulse return this stored copy.
    d->narrow_pulse = RateConverter_get_narrow_pulse(rc);
    return d;
}

ddc_t* ddc_create(double norm_freq, double rate) {
    // The negated test refuses a NaN rate as well as zero and negative rates.
    if (!(rate > 0.0))
        return nullptr;
    return ddc_assemble(norm_freq, RateConverter_create(0, rate));
}

ddc_t* ddc_create_analysis(double norm_freq, double rate) {
    if (!(rate > 0.0))
        return nullptr;
    return ddc_assemble(norm_freq, RateConverter_create_analysis(1, rate));
}

ddc_t* ddc_create_matched(int pulse, uint64_t span, uint64_t num_phases, double norm_freq, double rate, double beta,
                          double sps) {
    if (!(rate > 0.0) || pulse == RC_PULSE_NONE)
        return nullptr;
    return ddc_assemble(norm_freq, RateConverter_create_matched(1, pulse, span, num_phases, rate, beta, sps));
}

static ddcr_t* ddcr_assemble(double norm_freq, double rate, RateConverter* rc) {
    auto* d = static_cast<ddcr_t*>(std::calloc(1, sizeof(ddcr_t)));
    if (!d) {
        RateConverter_destroy(rc);
        return nullptr;
    }
    d->rc = rc;
    d->rate = rate;
    // The 19-tap half-band is the one whose blob size kHalfbandBlobMax is set to hold.
    d->hb = hbdecim_r2c_create(19, s_hb_fir);
    d->lo = lo_create(norm_freq);
    // Two extra slots beyond DDC_WORK, matching the capacity that real_run passes to the
    // half-band.
    d->work = static_cast<ov_cf32*>(std::malloc((DDC_WORK + 2) * sizeof(ov_cf32)));
    if (!rc || !d->hb || !d->lo || !d->work) {
        ddcr_destroy(d);
        return nullptr;
    }
    d->narrow_pulse = RateConverter_get_narrow_pulse(rc);
    return d;
}

ddcr_t* ddcr_create(double norm_freq, double rate) {
    // The overall rate must lie strictly between 0 and 0.5. The converter runs after the half-band
    // has halved the sample rate, so it gets twice the rate: an overall rate of 0.2 gives the
    // converter 0.4.
    if (!(rate > 0.0 && rate < 0.5))
        return nullptr;
    return ddcr_assemble(norm_freq, rate, RateConverter_create(0, 2.0 * rate));
}

ddcr_t* ddcr_create_matched(int pulse, uint64_t span, uint64_t num_phases, double norm_freq, double rate,
                            double beta, double sps) {
    if (pulse == RC_PULSE_NONE || !(rate > 0.0 && rate < 0.5))
        return nullptr;
    return ddcr_assemble(norm_freq, rate,
                         RateConverter_create_matched(1, pulse, span, num_phases, 2.0 * rate, beta, sps));
}

// Unlike destroy, reset does not check for null.
void ddc_reset(ddc_t* d) {
    lo_reset(d->lo);
    RateConverter_reset(d->rc);
}

void ddcr_reset(ddcr_t* d) {
    hbdecim_r2c_reset(d->hb);
    lo_reset(d->lo);
    RateConverter_reset(d->rc);
}

// ---- configuration and readouts -------------------------------------------

double ddc_get_norm_freq(const ddc_t* d) { return lo_get_norm_freq(d->lo); }
void ddc_set_norm_freq(ddc_t* d, double f) { lo_set_norm_freq(d->lo, f); }
double ddcr_get_norm_freq(const ddcr_t* d) { return lo_get_norm_freq(d->lo); }
void ddcr_set_norm_freq(ddcr_t* d, double f) { lo_set_norm_freq(d->lo, f); }
// The complex path keeps its rate only in the converter.
double ddc_get_rate(const ddc_t* d) { return d->rc->rate; }
// The real path stores the overall rate itself, because the converter holds twice that value.
double ddcr_get_rate(const ddcr_t* d) { return d->rate; }
double ddc_get_bank_sps(const ddc_t* d) { return RateConverter_get_bank_sps(d->rc); }
double ddcr_get_bank_sps(const ddcr_t* d) { return RateConverter_get_bank_sps(d->rc); }
int ddc_get_clipped(const ddc_t* d) { return RateConverter_get_clipped(d->rc); }
int ddcr_get_clipped(const ddcr_t* d) { return RateConverter_get_clipped(d->rc); }
// Telemetry is attached to the converter alone.
int ddc_set_telemetry(ddc_t* d, ov_tlm* tlm, const char* prefix, int decim) {
    return RateConverter_set_telemetry(d->rc, tlm, prefix, decim);
}
int ddcr_set_telemetry(ddcr_t* d, ov_tlm* tlm, const char* prefix, int decim) {
    return RateConverter_set_telemetry(d->rc, tlm, prefix, decim);
}
int ddc_get_narrow_pulse(const ddc_t* d) { return d->narrow_pulse; }
int ddcr_get_narrow_pulse(const ddcr_t* d) { return d->narrow_pulse; }

// ---- processing ------------------------------------------------------------

uint64_t ddc_execute(ddc_t* d, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap) {
    return complex_run(d, in, n, out, cap, false, 0.0, 0.0);
}

uint64_t ddc_execute_ctrl(ddc_t* d, const ov_cf32* in, uint64_t n, ov_cf32* out, uint64_t cap, double ctrl,
                          double lo_ctrl) {
    return complex_run(d, in, n, out, cap, true, ctrl, lo_ctrl);
}

uint64_t ddcr_execute(ddcr_t* d, const float* in, uint64_t n, ov_cf32* out, uint64_t cap) {
    return real_run(d, in, n, out, cap, false, 0.0, 0.0);
}

uint64_t ddcr_execute_ctrl(ddcr_t* d, const float* in, uint64_t n, ov_cf32* out, uint64_t cap, double ctrl,
                           double lo_ctrl) {
    return real_run(d, in, n, out, cap, true, ctrl, lo_ctrl);
}

uint64_t ddc_execute_ctrl_push_tap2(ddc_t* d, ov_cf32* out, uint64_t cap, ov_cf32* mixed, int* mix_valid,
                                    ov_cf32* tap, ov_cf32 x, double ctrl, double lo_ctrl, int* tap_valid) {
    // The push path turns lo_ctrl into an increment with lo_freq_to_inc_inline before handing it
    // on; the block path passes lo_ctrl to lo_step_ctrl as it is.
    return ov::ddc::ctrl_push_tap2(d, out, cap, mixed, mix_valid, tap, x, ctrl, lo_freq_to_inc_inline(lo_ctrl),
                                   tap_valid);
}

// The narrower entry points pass null for every output they do not return.
uint64_t ddc_execute_ctrl_push_tap(ddc_t* d, ov_cf32* out, uint64_t cap, ov_cf32* mixed, int* mix_valid, ov_cf32 x,
                                   double ctrl, double lo_ctrl) {
    return ddc_execute_ctrl_push_tap2(d, out, cap, mixed, mix_valid, nullptr, x, ctrl, lo_ctrl, nullptr);
}

uint64_t ddc_execute_ctrl_push(ddc_t* d, ov_cf32* out, uint64_t cap, ov_cf32 x, double ctrl, double lo_ctrl) {
    return ddc_execute_ctrl_push_tap2(d, out, cap, nullptr, nullptr, nullptr, x, ctrl, lo_ctrl, nullptr);
}

namespace {
inline uint64_t real_push(ddcr_t* d, ov_cf32* out, uint64_t cap, ov_cf32* mixed, int* mix_valid, ov_cf32* tap,
                          float x, double ctrl, double lo_ctrl, int* tap_valid, ov::ratecvt::AgcTap* at) {
    ov_cf32 h;
    // On half the input samples the half-band gives no output. Both flags are cleared so the
    // caller does not read a stale value, and the oscillator is not stepped.
    if (!hbdecim_r2c_execute(d->hb, &x, 1, &h, 1)) {
        if (mix_valid)
            *mix_valid = 0;
        if (tap_valid)
            *tap_valid = 0;
        return 0;
    }
    // The oscillator steps only when there is a half-band output to mix.
    const ov_cf32 y = mix(h, lo_step_ctrl(d->lo, lo_ctrl));
    if (mixed)
        *mixed = y;
    if (mix_valid)
        *mix_valid = 1;
    // A null AgcTap means no gain tap is recorded.
    return ov::ratecvt::ctrl_push_tap(d->rc, out, cap, tap, tap_valid, y, ctrl, at);
}
} // namespace

uint64_t ddcr_execute_ctrl_push_tap2(ddcr_t* d, ov_cf32* out, uint64_t cap, ov_cf32* mixed, int* mix_valid,
                                     ov_cf32* tap, float x, double ctrl, double lo_ctrl, int* tap_valid) {
    return real_push(d, out, cap, mixed, mix_valid, tap, x, ctrl, lo_ctrl, tap_valid, nullptr);
}

// This internal entry point records a gain tap but does not report the mixed sample.
uint64_t ov::ddc::real_ctrl_push_tap(ddcr_t* d, ov_cf32* out, uint64_t cap, int* tap_valid, float x, double ctrl,
                                     double lo_ctrl, ov::ratecvt::AgcTap* at) {
    return real_push(d, out, cap, nullptr, nullptr, nullptr, x, ctrl, lo_ctrl, tap_valid, at);
}

uint64_t ddcr_execute_ctrl_push_tap(ddcr_t* d, ov_cf32* out, uint64_t cap, ov_cf32* mixed, int* mix_valid, float x,
                                    double ctrl, double lo_ctrl) {
    return ddcr_execute_ctrl_push_tap2(d, out, cap, mixed, mix_valid, nullptr, x, ctrl, lo_ctrl, nullptr);
}

uint64_t ddcr_execute_ctrl_push(ddcr_t* d, ov_cf32* out, uint64_t cap, float x, double ctrl, double lo_ctrl) {
    return ddcr_execute_ctrl_push_tap2(d, out, cap, nullptr, nullptr, nullptr, x, ctrl, lo_ctrl, nullptr);
}

// The controlled and plain block forms share the same bound, taken from the converter's rate.
uint64_t ddc_execute_max_out(const ddc_t* d, uint64_t n) { return block_bound(d->rc->rate, n); }
uint64_t ddc_execute_ctrl_max_out(const ddc_t* d, uint64_t n) { return block_bound(d->rc->rate, n); }
uint64_t ddcr_execute_max_out(const ddcr_t*) { return 0; }
uint64_t ddcr_execute_ctrl_max_out(const ddcr_t*) { return 0; }
uint64_t ddc_execute_ctrl_push_max_out(const ddc_t* d) { return push_bound(d->rc->rate); }
uint64_t ddcr_execute_ctrl_push_max_out(const ddcr_t* d) { return push_bound(d->rate); }

// ---- state -----------------------------------------------------------------

uint64_t ddc_state_bytes(const ddc_t* d) {
    // The blob layout is the header and rate, then the oscillator's blob, then the converter's
    // blob, in the order ddc_get_state writes them.
    return kFixed + lo_state_bytes(d->lo) + RateConverter_state_bytes(d->rc);
}

void ddc_get_state(const ddc_t* d, void* out) {
    ov::StateWriter w(out, ddc_state_bytes(d), kTagC, kVersion);
    w.put(d->rc->rate);
    w.put_child(d->lo, lo_get_state, lo_state_bytes);
    w.put_child(d->rc, RateConverter_get_state, RateConverter_state_bytes);
}

int ddc_set_state(ddc_t* d, const void* blob) {
    // The blob is refused on a wrong size, tag or version, or when its rate is not exactly this
    // object's rate, so a blob from a converter with a different rate is never applied.
    if (!d || !ov::state_header_ok(blob, ddc_state_bytes(d), kTagC, kVersion) || stored_rate(blob) != d->rc->rate)
        return OV_ERR_INVALID;
    const auto* b = static_cast<const uint8_t*>(blob);
    lo_t lo;
    // The oscillator's blob is checked into a copy first; the copy is committed only after the
    // converter has accepted its own blob.
    if (!lo_check(d->lo, b + kFixed, &lo))
        return OV_ERR_INVALID;
    // The converter checks its whole blob before restoring any of it.
    if (RateConverter_set_state(d->rc, b + kFixed + lo_state_bytes(d->lo)) != OV_OK)
        return OV_ERR_INVALID;
    *d->lo = lo;
    return OV_OK;
}

uint64_t ddcr_state_bytes(const ddcr_t* d) {
    return kFixed + hbdecim_r2c_state_bytes(d->hb) + lo_state_bytes(d->lo) + RateConverter_state_bytes(d->rc);
}

void ddcr_get_state(const ddcr_t* d, void* out) {
    ov::StateWriter w(out, ddcr_state_bytes(d), kTagR, kVersion);
    w.put(d->rate);
    w.put_child(d->hb, hbdecim_r2c_get_state, hbdecim_r2c_state_bytes);
    w.put_child(d->lo, lo_get_state, lo_state_bytes);
    w.put_child(d->rc, RateConverter_get_state, RateConverter_state_bytes);
}

int ddcr_set_state(ddcr_t* d, const void* blob) {
    // The same checks as ddc_set_state, compared against the stored overall rate.
    if (!d || !ov::state_header_ok(blob, ddcr_state_bytes(d), kTagR, kVersion) || stored_rate(blob) != d->rate)
        return OV_ERR_INVALID;
    const auto* b = static_cast<const uint8_t*>(blob);
    // The half-band's blob starts at byte 24, the oscillator's follows it, and the converter's
    // comes last, in the order ddcr_get_state writes them.
    const uint64_t hb_bytes = hbdecim_r2c_state_bytes(d->hb);
    const uint8_t* hb_blob = b + kFixed;
    const uint8_t* lo_blob = hb_blob + hb_bytes;
    const uint8_t* rc_blob = lo_blob + lo_state_bytes(d->lo);
    lo_t lo;
    if (!lo_check(d->lo, lo_blob, &lo))
        return OV_ERR_INVALID;
    // The half-band and the converter each restore all or nothing; the half-band's
    // own state is kept aside so that a refusal by the converter can undo it.
    uint8_t hb_saved[kHalfbandBlobMax];
    // A half-band blob larger than the save buffer is refused before anything is changed.
    if (hb_bytes > sizeof hb_saved)
        return OV_ERR_INVALID;
    // The current half-band state is saved before it is overwritten, so it can be put back.
    hbdecim_r2c_get_state(d->hb, hb_saved);
    if (hbdecim_r2c_set_state(d->hb, hb_blob) != OV_OK)
        return OV_ERR_INVALID;
    if (RateConverter_set_state(d->rc, rc_blob) != OV_OK) {
        // When the converter refuses its blob, the half-band is returned to its saved state, so a
        // failed call leaves the whole object as it was.
        hbdecim_r2c_set_state(d->hb, hb_saved);
        return OV_ERR_INVALID;
    }
    *d->lo = lo;
    return OV_OK;
}

uint64_t ddc_run(ddc_t* d, const void* state_in, void* state_out, const ov_cf32* in, uint64_t n, ov_cf32* out,
                 uint64_t cap) {
    // If state_in is refused, the call returns 0 without processing any input or writing
    // state_out.
    if (state_in && ddc_set_state(d, state_in) != OV_OK)
        return 0;
    const uint64_t got = ddc_execute(d, in, n, out, cap);
    // state_out records the state after this block, ready to be passed as state_in for the next
    // one.
    if (state_out)
        ddc_get_state(d, state_out);
    return got;
}

uint64_t ddcr_run(ddcr_t* d, const void* state_in, void* state_out, const float* in, uint64_t n, ov_cf32* out,
                  uint64_t cap) {
    if (state_in && ddcr_set_state(d, state_in) != OV_OK)
        return 0;
    const uint64_t got = ddcr_execute(d, in, n, out, cap);
    if (state_out)
        ddcr_get_state(d, state_out);
    return got;
}
