// Local oscillator and the process-wide sine table.
#include "lo/lo_core.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "ov/ov_state.h"
#include "ov/ov_status.h"

alignas(64) float lo_sin_lut[LO_SIN_LUT_SIZE];

namespace {

constexpr char kTag[4] = {'L', 'O', '_', '_'};

void build_table() {
    // The angle step is the single-precision 2*pi/65536 and the product is
    // rounded to float before the sine, so every deliverable that builds or
    // reads this table sees the same bits.
    const float step = 9.58738019e-5f;
    lo_sin_lut[0] = 0.0f;
    for (int i = 1; i < LO_SIN_LUT_SIZE; ++i) {
        const float angle = static_cast<float>(i) * step;
        lo_sin_lut[i] = sinf(angle);
    }
}

// Every path that reads the table reaches it through lo_init, so the first LO built fills it.
// call_once builds it once even when threads create LOs at the same time, and the others wait
// until it is filled.
void ensure_table() {
    static std::once_flag once;
    std::call_once(once, build_table);
}

} // namespace

static_assert(sizeof(lo_t) == 16 && offsetof(lo_t, phase) == 0 && offsetof(lo_t, phase_inc) == 4 &&
                  offsetof(lo_t, norm_freq) == 8,
              "lo_t layout is shared with code that embeds it");

extern "C" uint32_t lo_freq_to_inc(double f) { return lo_freq_to_inc_inline(f); }

extern "C" void lo_init(lo_t* lo, double norm_freq) {
    ensure_table();
    lo->phase = 0;
    lo->phase_inc = lo_freq_to_inc(norm_freq);
    lo->norm_freq = norm_freq;
}

// lo_init runs only when the allocation succeeds; on failure NULL comes back and the table may
// still be unbuilt.
extern "C" lo_t* lo_create(double norm_freq) {
    auto* lo = static_cast<lo_t*>(std::malloc(sizeof(lo_t)));
    if (lo)
        lo_init(lo, norm_freq);
    return lo;
}

extern "C" void lo_destroy(lo_t* lo) { std::free(lo); }
extern "C" void lo_reset(lo_t* lo) { lo->phase = 0; }
extern "C" double lo_get_norm_freq(const lo_t* lo) { return lo->norm_freq; }

// Only the increment changes and the phase is kept, so a frequency change does not jump the phase.
extern "C" void lo_set_norm_freq(lo_t* lo, double norm_freq) {
    lo->phase_inc = lo_freq_to_inc(norm_freq);
    lo->norm_freq = norm_freq;
}

extern "C" uint32_t lo_get_phase(const lo_t* lo) { return lo->phase; }
extern "C" void lo_set_phase(lo_t* lo, uint32_t phase) { lo->phase = phase; }
extern "C" uint32_t lo_get_phase_inc(const lo_t* lo) { return lo->phase_inc; }
// Only the phase goes into the blob, so lo_set_state keeps the receiving LO's own frequency.
extern "C" uint64_t lo_state_bytes(const lo_t*) { return 20; }

extern "C" void lo_get_state(const lo_t* lo, void* out) {
    ov::StateWriter w(out, lo_state_bytes(lo), kTag, 1);
    w.put(lo->phase);
}

extern "C" int lo_set_state(lo_t* lo, const void* blob) {
    if (!ov::state_header_ok(blob, lo_state_bytes(lo), kTag, 1))
        return OV_ERR_INVALID;
    ov::StateReader r(blob, lo_state_bytes(lo));
    lo->phase = r.get<uint32_t>();
    return OV_OK;
}

extern "C" size_t lo_steps(lo_t* lo, size_t n, ov_cf32* out, size_t cap) {
    // Writes min(n, cap) samples and returns that count, so a caller with a short buffer gets a
    // partial block and must loop for the rest.
    const size_t count = n < cap ? n : cap;
    const uint32_t inc = lo->phase_inc;
    uint32_t phase = lo->phase;
    // Phase of sample i is phase + i*inc: no loop-carried dependency but the
    // counter, so the compiler can gather several samples at once.
    for (size_t i = 0; i < count; ++i) {
        // Unsigned 32-bit arithmetic wraps the phase modulo 2^32, one full turn, and the top 16
        // bits pick the table entry. For example, phase 0 and inc 0x40000000 give p = 0x40000000
        // at i = 1, k = 16384, a quarter turn.
        const uint32_t p = phase + static_cast<uint32_t>(i) * inc;
        const uint32_t k = p >> 16;
        // Cosine is the sine a quarter turn ahead: 16384 entries on, masked to 16 bits. In the
        // quarter-turn example it reads entry 32768, about 0, while the imaginary part reads entry
        // 16384, about 1.
        out[i].re = lo_sin_lut[(k + 16384u) & 0xFFFFu];
        out[i].im = lo_sin_lut[k];
    }
    // Advancing by count*inc modulo 2^32 leaves the same phase as count single steps, so block and
    // per-sample calls continue the same stream.
    lo->phase = phase + static_cast<uint32_t>(count) * inc;
    return count;
}

// Each sample goes through lo_step_ctrl with its own ctrl value, so there is no shared increment
// to vectorise as lo_steps does.
extern "C" size_t lo_steps_ctrl(lo_t* lo, const double* ctrl, size_t n, ov_cf32* out, size_t cap) {
    const size_t count = n < cap ? n : cap;
    for (size_t i = 0; i < count; ++i)
        out[i] = lo_step_ctrl(lo, ctrl[i]);
    return count;
}

extern "C" size_t lo_steps_max_out(const lo_t*) { return 65536; }
extern "C" size_t lo_steps_ctrl_max_out(const lo_t*) { return 65536; }
