// Integer-phase NCO.
#include "nco/nco_core.h"

#include <cstdlib>

#include "lo/lo_core.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"

// Pins the phase, increment and frequency fields of nco_t to the same offsets as in lo_t, with
// nmax at byte 16 and 24 bytes in all, so a reorder of either struct stops the build.
static_assert(offsetof(nco_t, phase) == offsetof(lo_t, phase) &&
                  offsetof(nco_t, phase_inc) == offsetof(lo_t, phase_inc) &&
                  offsetof(nco_t, norm_freq) == offsetof(lo_t, norm_freq) && offsetof(nco_t, nmax) == 16 &&
                  sizeof(nco_t) == 24,
              "nco_t starts with the layout of lo_t");

namespace {

// The state blob is stamped with this tag and version 1; nco_set_state refuses a blob whose header
// does not match them.
constexpr char kTag[4] = {'N', 'C', 'O', '_'};
// Reported by every *_max_out query below; the steppers themselves clamp only to the caller's cap.
constexpr size_t kMaxOut = 65536;

// Each stepper writes at most cap samples and advances the phase only by the samples it wrote.
size_t clamp_count(size_t n, size_t cap) { return n < cap ? n : cap; }

uint32_t scale(uint32_t ph, uint32_t nmax) {
    // Takes the high 32 bits of ph * nmax, mapping the phase onto [0, nmax): ph 0x80000000 with
    // nmax 1000 gives 500. An nmax of zero returns the phase unchanged.
    return nmax ? static_cast<uint32_t>((static_cast<uint64_t>(ph) * nmax) >> 32) : ph;
}

// Shared loop of the control variants; Write(i, old, new_phase) stores the
// outputs of sample i.
template <class Write>
size_t run_ctrl(nco_t* nco, const double* ctrl, size_t count, Write write) {
    const uint32_t inc = nco->phase_inc;
    uint32_t ph = nco->phase;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t old = ph;
        // The per-sample step is the base increment plus the one for ctrl[i], added with 32-bit
        // wrap-around; the writer gets the phase both before and after the step.
        ph = old + (inc + lo_freq_to_inc_inline(ctrl[i]));
        write(i, old, ph);
    }
    // The phase is stored only after the loop, so the next call continues from the last advance.
    nco->phase = ph;
    return count;
}

} // namespace

// ---- lifecycle -------------------------------------------------------------

extern "C" nco_t* nco_create(double norm_freq, uint32_t nmax) {
    auto* nco = static_cast<nco_t*>(std::calloc(1, sizeof(nco_t)));
    if (!nco)
        return nullptr;
    nco->phase = 0;
    // phase_inc is derived from norm_freq here and in nco_set_norm_freq, and the two fields are
    // always set together.
    nco->phase_inc = lo_freq_to_inc(norm_freq);
    nco->norm_freq = norm_freq;
    nco->nmax = nmax;
    return nco;
}

extern "C" void nco_destroy(nco_t* nco) { std::free(nco); }
// Only the phase is cleared; frequency, increment and nmax stay.
extern "C" void nco_reset(nco_t* nco) { nco->phase = 0; }

// ---- configuration ---------------------------------------------------------

extern "C" double nco_get_norm_freq(const nco_t* nco) { return nco->norm_freq; }

extern "C" void nco_set_norm_freq(nco_t* nco, double norm_freq) {
    // The phase is left alone, so a frequency change continues from the current phase.
    nco->phase_inc = lo_freq_to_inc(norm_freq);
    nco->norm_freq = norm_freq;
}

extern "C" uint32_t nco_get_phase(const nco_t* nco) { return nco->phase; }
extern "C" void nco_set_phase(nco_t* nco, uint32_t phase) { nco->phase = phase; }
extern "C" uint32_t nco_get_phase_inc(const nco_t* nco) { return nco->phase_inc; }

// ---- state -----------------------------------------------------------------

extern "C" uint64_t nco_state_bytes(const nco_t*) { return 20; }

// Only the phase is saved; frequency and nmax keep whatever the restoring NCO already has.
extern "C" void nco_get_state(const nco_t* nco, void* out) {
    ov::StateWriter w(out, nco_state_bytes(nco), kTag, 1);
    w.put(nco->phase);
}

extern "C" int nco_set_state(nco_t* nco, const void* blob) {
    // A blob with the wrong tag, version or size returns OV_ERR_INVALID and leaves the phase
    // untouched.
    if (!ov::state_header_ok(blob, nco_state_bytes(nco), kTag, 1))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, nco_state_bytes(nco));
    nco->phase = r.get<uint32_t>();
    return OV_OK;
}

// ---- processing ------------------------------------------------------------
// The plain steppers compute sample i's phase as phase + i*inc, so the loops
// carry no dependency but the counter and vectorise.

extern "C" size_t nco_steps_u32(nco_t* nco, size_t n, uint32_t* out, size_t cap) {
    // Sample i is phase + i * inc with 32-bit wrap: phase 10, inc 3, four samples give 10, 13, 16,
    // 19 and leave the phase at 22.
    const size_t count = clamp_count(n, cap);
    const uint32_t ph = nco->phase, inc = nco->phase_inc;
    for (size_t i = 0; i < count; ++i)
        out[i] = ph + static_cast<uint32_t>(i) * inc;
    nco->phase = ph + static_cast<uint32_t>(count) * inc;
    return count;
}

extern "C" size_t nco_steps_u32_scaled(nco_t* nco, size_t n, uint32_t* out, size_t cap) {
    const size_t count = clamp_count(n, cap);
    const uint32_t ph = nco->phase, inc = nco->phase_inc, nmax = nco->nmax;
    // With nmax zero the output is the raw phase, so the unscaled stepper is used; it clamps n to
    // cap the same way.
    if (nmax == 0)
        return nco_steps_u32(nco, n, out, cap);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<uint32_t>((static_cast<uint64_t>(ph + static_cast<uint32_t>(i) * inc) * nmax) >> 32);
    nco->phase = ph + static_cast<uint32_t>(count) * inc;
    return count;
}

extern "C" size_t nco_steps_u32_ovf(nco_t* nco, size_t n, uint32_t* out, uint8_t* flags, size_t cap) {
    const size_t count = clamp_count(n, cap);
    const uint32_t ph = nco->phase, inc = nco->phase_inc;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t old = ph + static_cast<uint32_t>(i) * inc;
        out[i] = old;
        // Flags a sample whose next step wraps past 2^32: old 0xFFFFFFF0 with inc 0x20 gives 0x10,
        // which is below old, so the flag is 1.
        flags[i] = static_cast<uint8_t>(static_cast<uint32_t>(old + inc) < old);
    }
    nco->phase = ph + static_cast<uint32_t>(count) * inc;
    return count;
}

extern "C" size_t nco_steps_u32_ctrl(nco_t* nco, const double* ctrl, size_t n, uint32_t* out, size_t cap) {
    return run_ctrl(nco, ctrl, clamp_count(n, cap), [out](size_t i, uint32_t old, uint32_t) { out[i] = old; });
}

extern "C" size_t nco_steps_u32_scaled_ctrl(nco_t* nco, const double* ctrl, size_t n, uint32_t* out, size_t cap) {
    // Unlike nco_steps_u32_scaled there is no separate path for nmax zero; scale passes the raw
    // phase through instead.
    const uint32_t nmax = nco->nmax;
    return run_ctrl(nco, ctrl, clamp_count(n, cap),
                    [out, nmax](size_t i, uint32_t old, uint32_t) { out[i] = scale(old, nmax); });
}

extern "C" size_t nco_steps_u32_ovf_ctrl(nco_t* nco, const double* ctrl, size_t n, uint32_t* out, uint8_t* flags,
                                         size_t cap) {
    const double f = nco->norm_freq;
    // The sign of the advance is lost once it is folded into an increment, so
    // the crossing is judged from the unfolded frequency.
    return run_ctrl(nco, ctrl, clamp_count(n, cap), [=](size_t i, uint32_t old, uint32_t now) {
        // A magnitude of 1.0 or more counts as a crossing even when the wrapped phase lands on the
        // expected side: with s = 1.25 the new phase may end above the old one, yet the flag is
        // set. When s is exactly zero the flag is 0.
        const double s = ctrl[i] + f;
        uint8_t flag = 0;
        if (s > 0)
            flag = now < old || s >= 1.0;
        else if (s < 0)
            flag = now > old || s <= -1.0;
        out[i] = old;
        flags[i] = flag;
    });
}

// Each of the six queries returns the same fixed limit, whatever the NCO.
extern "C" size_t nco_steps_u32_max_out(const nco_t*) { return kMaxOut; }
extern "C" size_t nco_steps_u32_scaled_max_out(const nco_t*) { return kMaxOut; }
extern "C" size_t nco_steps_u32_ovf_max_out(const nco_t*) { return kMaxOut; }
extern "C" size_t nco_steps_u32_ctrl_max_out(const nco_t*) { return kMaxOut; }
extern "C" size_t nco_steps_u32_scaled_ctrl_max_out(const nco_t*) { return kMaxOut; }
extern "C" size_t nco_steps_u32_ovf_ctrl_max_out(const nco_t*) { return kMaxOut; }
