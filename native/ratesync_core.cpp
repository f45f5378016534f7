// Rate-converter timing loop: the loop shared with the receivers (strobe
// procedure, priming, cascade binding, telemetry, "RSLP" blob) and the
// stand-alone synchroniser owning its matched converter ("RATS" blob).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ov/ov_probes.h"
#include "ov/ov_refuse.h"
#include "ov/ov_state.h"
#include "ov/ov_status.h"
#include "ratecvt_push.h"
#include "ratesync/ratesync_core.h"
#include "ratesync_strobe.h"
#include "symsync/symsync_core.h"

namespace {
constexpr char kLoopTag[4] = {'R', 'S', 'L', 'P'};
constexpr uint16_t kLoopVersion = 2;
constexpr uint64_t kLoopBytes = 216;
constexpr uint64_t kLpflOffset = 152;
constexpr char kLpflTag[4] = {'L', 'P', 'F', 'L'};
constexpr char kTag[4] = {'R', 'A', 'T', 'S'};
constexpr uint16_t kVersion = 2;
// Largest matched bank the synchroniser builds, estimated before the converter
// allocates it.
constexpr double kMaxBankBytes = 268435456.0;

// The word at offset 56 holds `primed` in its bit 0, which is all a reader
// has ever taken of it, and the receivers' strobe_power (a float, 0 where the
// loop keeps none) in its high half: a blob keeps its size and version,
// blobs from before restore with an empty average, and older builds read
// newer blobs.
uint64_t primed_word(const ratesync_loop_t* l) {
    uint32_t p;
    std::memcpy(&p, &l->strobe_power, sizeof p);
    return (static_cast<uint64_t>(p) << 32) | (l->primed ? 1u : 0u);
}

float strobe_power_of(uint64_t word) {
    const auto p = static_cast<uint32_t>(word >> 32);
    float f;
    std::memcpy(&f, &p, sizeof f);
    return f;
}

// The word at offset 80 holds ring_fill (at most 5) in its low half and the
// receivers' strobe_spread in its high half, 0 where the loop keeps none:
// blobs from before restore with an empty spread (read as a clean signal).
uint64_t ring_fill_word(const ratesync_loop_t* l) {
    uint32_t p;
    std::memcpy(&p, &l->strobe_spread, sizeof p);
    return (static_cast<uint64_t>(p) << 32) | (l->ring_fill & 0xFFFFFFFFu);
}

// The saved run state of a loop, as read from an "RSLP" blob.
struct LoopImage {
    double ctrl, timing_error, rate, lock_sum, lock_stat;
    uint64_t primed, prime_countdown, strobe_count, ring_fill, lock_count;
    ov_cf32 ring[5];
    ov_cf32 prev;
    uint32_t ld_cnt, ld_locked;
};

// Reads and checks a loop blob against the loop's own settings without
// changing anything.
bool read_loop(const ratesync_loop_t* l, const void* blob, LoopImage* im) {
    if (!ov::state_header_ok(blob, kLoopBytes, kLoopTag, kLoopVersion))
        return false;
    const auto* b = static_cast<const uint8_t*>(blob);
    if (!ov::state_header_ok(b + kLpflOffset, 64, kLpflTag, 1))
        return false;
    double lf_bn, lf_zeta, lf_t;
    std::memcpy(&lf_bn, b + kLpflOffset + 40, 8);
    std::memcpy(&lf_zeta, b + kLpflOffset + 48, 8);
    std::memcpy(&lf_t, b + kLpflOffset + 56, 8);
    // The filter's settings are the loop's: a blob from a loop tuned otherwise
    // would change the gains behind the loop's back.
    if (!(lf_bn == l->bn && lf_zeta == l->zeta && lf_t == l->lf.t))
        return false;
    // A control or an integrator beyond the loop's bounds is no state of this
    // loop: restored, it could leave the terminal stage all but stopped.
    double lf_integ;
    std::memcpy(&lf_integ, b + kLpflOffset + 32, 8);
    if (!(lf_integ >= ov::timing::kLow && lf_integ <= ov::timing::kHigh))
        return false;
    ov::StateReader r(blob, kLoopBytes);
    im->ctrl = r.get<double>();
    im->timing_error = r.get<double>();
    im->rate = r.get<double>();
    im->lock_sum = r.get<double>();
    im->lock_stat = r.get<double>();
    im->primed = r.get<uint64_t>();
    im->prime_countdown = r.get<uint64_t>();
    im->strobe_count = r.get<uint64_t>();
    im->ring_fill = r.get<uint64_t>();
    im->lock_count = r.get<uint64_t>();
    r.get_bytes(im->ring, sizeof im->ring);
    im->prev = r.get<ov_cf32>();
    im->ld_cnt = r.get<uint32_t>();
    im->ld_locked = r.get<uint32_t>();
    // A strobe power or spread that is no such thing (negative, NaN,
    // infinite) would hold the loop for good or never.
    const float power = strobe_power_of(im->primed);
    const float spread = strobe_power_of(im->ring_fill);
    return im->ctrl >= ov::timing::kLow * l->rate_t && im->ctrl <= ov::timing::kHigh * l->rate_t &&
           im->prime_countdown <= l->num_taps + 1 && (im->ring_fill & 0xFFFFFFFFu) <= l->m_out / 2 + 1 &&
           power >= 0.0f && std::isfinite(power) && spread >= 0.0f && std::isfinite(spread);
}

void write_loop(ratesync_loop_t* l, const LoopImage& im, const void* blob) {
    l->ctrl = im.ctrl;
    l->timing_error = im.timing_error;
    l->rate = im.rate;
    l->lock_sum = im.lock_sum;
    l->lock_stat = im.lock_stat;
    l->primed = static_cast<int>(im.primed & 1);
    l->strobe_power = strobe_power_of(im.primed);
    l->prime_countdown = im.prime_countdown;
    l->strobe_count = im.strobe_count;
    l->ring_fill = im.ring_fill & 0xFFFFFFFFu;
    l->strobe_spread = strobe_power_of(im.ring_fill);
    l->lock_count = im.lock_count;
    std::memcpy(l->ring, im.ring, sizeof l->ring);
    l->prev = im.prev;
    l->ld.cnt = im.ld_cnt;
    l->ld.locked = im.ld_locked;
    loop_filter_set_state(&l->lf, static_cast<const uint8_t*>(blob) + kLpflOffset);
}

// The per-sample path of ratesync_steps (n, cap > 0), built twice: Wide for
// processors with AVX2 (see ov::resamp_ctrl::dot), same bits.
// Direct: the converter is its terminal resampler alone, with no AGC, so an
// input goes straight to the resampler's step (what the converter's push does
// then). Local: l and term are copies the caller owns and no telemetry is
// bound, so nothing else can see them during the block (see steps).
template <bool Wide, bool Direct, bool Local>
inline __attribute__((always_inline)) size_t steps_on(ratesync_loop_t* l, RateConverter* rc, resamp_t* term,
                                                      const ov_cf32* x, size_t n, ov_cf32* out, size_t cap) {
    size_t written = 0;
    // Worked out once, at the end, from the last update's integrator (the
    // division is off the per-symbol path); the telemetry reads it per symbol.
    int rate_owed = 0;
    for (size_t i = 0; i < n; ++i) {
        ov_cf32 buf[4];
        const uint64_t k = Direct ? ov::resamp_ctrl::step<Wide>(term, buf, 4, x[i], l->ctrl)
                                  : ov::ratecvt::ctrl_push_tap<Wide>(rc, buf, 4, nullptr, nullptr, x[i], l->ctrl);
        ov_cf32 sym, last{0.0f, 0.0f};
        int have = 0;
        for (uint64_t j = 0; j < k; ++j)
            if (ov::ratesync::strobe<true>(l, buf[j], &sym, &rate_owed)) {
                last = sym;
                have = 1;
            }
        if (!have)
            continue;
        if (!Local && l->tlm) {
            if (rate_owed)
                ov::ratesync::update_rate(l);
            rate_owed = 0;
            ratesync_loop_tlm_flush(l);
        }
        // Symbols beyond the room are dropped; the input is consumed regardless,
        // so the caller always knows where the stream stands.
        if (written < cap)
            out[written++] = last;
    }
    if (rate_owed)
        ov::ratesync::update_rate(l);
    return written;
}

template <bool Wide>
inline __attribute__((always_inline)) size_t steps(ratesync_t* rs, const ov_cf32* x, size_t n, ov_cf32* out,
                                                   size_t cap) {
    RateConverter* rc = rs->rc;
    if (rc->nstages == 1 && rc->kind[0] == RC_STAGE_RESAMPLER && !rc->agc) {
        auto* term = static_cast<resamp_t*>(rc->stage[0]);
        if (rs->loop.tlm) // the flush reads the loop and the stage where they live
            return steps_on<Wide, true, false>(&rs->loop, rc, term, x, n, out, cap);
        // The block works on copies of the loop and the stage that nothing
        // else can reach, so the compiler may keep their fields out of memory
        // between inputs; the same step and strobe run on them.
        ratesync_loop_t l = rs->loop;
        resamp_t r = *term;
        const size_t w = steps_on<Wide, true, true>(&l, rc, &r, x, n, out, cap);
        rs->loop = l;
        *term = r;
        return w;
    }
    return steps_on<Wide, false, false>(&rs->loop, rc, nullptr, x, n, out, cap);
}

size_t steps_base(ratesync_t* rs, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap) {
    return steps<false>(rs, x, n, out, cap);
}
__attribute__((target("avx2"))) size_t steps_avx2(ratesync_t* rs, const ov_cf32* x, size_t n, ov_cf32* out,
                                                  size_t cap) {
    return steps<true>(rs, x, n, out, cap);
}

} // namespace

// Estimated bytes of the matched bank: arms times taps per arm, with the bank's
// samples per symbol bounded from the plan (decimation leaves fewer than 2m
// per symbol unless the converter runs out of decimation).
double ratesync_bank_bytes_estimate(int pulse, uint64_t span, uint64_t m, uint64_t num_phases, double sps) {
    const double md = static_cast<double>(m);
    const double h = sps / md < 8.0 ? sps : std::fmax(2.0 * md, sps / 1024.0);
    const double o = pulse == 0 ? 1.0 : 2.0 * static_cast<double>(span);
    const double taps = std::ceil((o + 1.0 / h) * h) + 8.0;
    return static_cast<double>(num_phases) * taps * 4.0;
}
// ---- the loop ----------------------------------------------------------------

void ratesync_loop_init(ratesync_loop_t* l, uint64_t m_out, int ted, double sps, double bn, double zeta) {
    std::memset(l, 0, sizeof *l);
    // The strobe test divides by m_out and the ring holds m_out/2 + 1 entries.
    m_out &= ~uint64_t{1};
    l->m_out = m_out < 2 ? 2 : (m_out > 8 ? 8 : m_out);
    l->ted = ted;
    l->sps = sps;
    l->bn = bn;
    l->zeta = zeta;
    l->ted_norm = 1.0;
    loop_filter_init(&l->lf, bn, zeta, 1.0);
    l->avgs = 133;
    lockdet_init(&l->ld, 0.311, 0.311, 1, 8);
    ratesync_loop_reset(l);
}

void ratesync_loop_set_cascade(ratesync_loop_t* l, uint64_t num_taps, double rate_t) {
    l->num_taps = num_taps;
    l->rate_t = rate_t;
    l->prime_countdown = num_taps + 1;
    l->terminal = nullptr;
}

void ratesync_loop_bind_cascade(ratesync_loop_t* l, const RateConverter* rc) {
    resamp_t* t = nullptr;
    if (rc && rc->nstages > 0 && rc->kind[rc->nstages - 1] == RC_STAGE_RESAMPLER)
        t = static_cast<resamp_t*>(rc->stage[rc->nstages - 1]);
    // The countdown follows the bound stage, so a fresh loop primes exactly as
    // a reset one does.
    ratesync_loop_set_cascade(l, t ? resamp_get_num_taps(t) : 0, t ? resamp_get_rate(t) : 0.0);
    l->terminal = t;
    if (rc && rc->pulse != RC_PULSE_NONE) {
        const double slope = symsync_ted_slope(l->ted, rc->pulse, rc->span, rc->beta);
        if (slope > 0.0)
            l->ted_norm = 1.0 / slope;
    }
}

void ratesync_loop_reset(ratesync_loop_t* l) {
    loop_filter_reset(&l->lf);
    l->primed = 0;
    l->ctrl = l->timing_error = 0.0;
    l->rate = l->sps;
    l->strobe_count = l->ring_fill = 0;
    l->prev = ov_cf32{0.0f, 0.0f};
    l->lock_sum = l->lock_stat = 0.0;
    l->lock_count = 0;
    std::memset(l->ring, 0, sizeof l->ring);
    lockdet_reset(&l->ld);
    l->prime_countdown = l->num_taps + 1;
    l->strobe_power = 0.0f;
    l->strobe_spread = 0.0f;
    l->wild = 0;
}

void ratesync_loop_configure(ratesync_loop_t* l, double bn, double zeta) {
    if (!(bn >= 0.0 && zeta > 0.0 && std::isfinite(bn) && std::isfinite(zeta)))
        return;
    l->bn = bn;
    l->zeta = zeta;
    loop_filter_configure(&l->lf, bn, zeta, 1.0);
}

void ratesync_loop_configure_lock_raw(ratesync_loop_t* l, uint64_t avgs, uint32_t n_up, uint32_t n_down, double up,
                                      double down) {
    l->avgs = avgs ? avgs : 1;
    lockdet_init(&l->ld, up, down, n_up, n_down);
    l->lock_sum = l->lock_stat = 0.0;
    l->lock_count = 0;
    lockdet_reset(&l->ld);
}

int ratesync_loop_set_telemetry(ratesync_loop_t* l, ov_tlm* tlm, const char* prefix, int decim) {
    static const char* const kNames[] = {"e", "ctrl", "rate", "lock", "locked", "mu"};
    return ov::attach_probes(l, tlm, prefix, "sync", kNames, decim);
}

void ratesync_loop_tlm_flush(ratesync_loop_t* l) {
    if (!l->tlm)
        return; // nothing to form the values for
    const double v[] = {l->timing_error, l->ctrl, l->rate, l->lock_stat, static_cast<double>(l->ld.locked),
                         l->terminal ? resamp_get_ctrl_acc(l->terminal) : 0.0};
    ov::emit_probes(l, v);
}

int ratesync_loop_strobe(ratesync_loop_t* l, ov_cf32 y, ov_cf32* sym) { return ov::ratesync::strobe(l, y, sym); }

uint64_t ratesync_loop_state_bytes(const ratesync_loop_t*) { return kLoopBytes; }

void ratesync_loop_get_state(const ratesync_loop_t* l, void* out) {
    ov::StateWriter w(out, kLoopBytes, kLoopTag, kLoopVersion);
    w.put(l->ctrl);
    w.put(l->timing_error);
    w.put(l->rate);
    w.put(l->lock_sum);
    w.put(l->lock_stat);
    w.put(primed_word(l));
    w.put(l->prime_countdown);
    w.put(l->strobe_count);
    w.put(ring_fill_word(l));
    w.put(l->lock_count);
    w.put_bytes(l->ring, sizeof l->ring);
    w.put(l->prev);
    w.put(l->ld.cnt);
    w.put(l->ld.locked);
    loop_filter_get_state(&l->lf, static_cast<uint8_t*>(out) + kLpflOffset);
}

int ratesync_loop_set_state(ratesync_loop_t* l, const void* blob) {
    LoopImage im;
    if (!l || !read_loop(l, blob, &im))
        return OV_ERR_INVALID;
    write_loop(l, im, blob);
    return OV_OK;
}

// ---- the stand-alone synchroniser --------------------------------------------

ratesync_t* ratesync_create(int pulse, uint64_t span, uint64_t m, uint64_t num_phases, int ted, double sps,
                            double beta, double bn, double zeta) {
    if (pulse != 0 && pulse != 1)
        return ov::refuse("pulse must be 0 (iandd) or 1 (rrc)");
    if (ted != 0 && ted != 1)
        return ov::refuse("ted must be 0 (gardner) or 1 (dttl)");
    if (m < 2 || m > 8 || (m & 1))
        return ov::refuse("m must be even, 2 to 8");
    if (!(sps >= static_cast<double>(m)) || !std::isfinite(sps))
        return ov::refuse("sps must be finite and >= m (%llu)", static_cast<unsigned long long>(m));
    if (span < 1 || span > (1u << 20))
        return ov::refuse("span must be 1 to 2**20");
    if (num_phases < 2 || num_phases > 65536 || (num_phases & (num_phases - 1)))
        return ov::refuse("num_phases must be a power of two from 2 to 65536");
    if (!(beta >= 0.0 && beta <= 1.0))
        return ov::refuse("beta must be 0 to 1");
    if (!(bn >= 0.0) || !std::isfinite(bn))
        return ov::refuse("bn must be finite and >= 0");
    if (!(zeta > 0.0) || !std::isfinite(zeta))
        return ov::refuse("zeta must be finite and > 0");
    // Refused before the converter allocates anything large.
    if (!(ratesync_bank_bytes_estimate(pulse, span, m, num_phases, sps) <= kMaxBankBytes))
        return ov::refuse("sps (%g), num_phases and span ask for a filter bank over 256 MiB", sps);
    auto* rs = static_cast<ratesync_t*>(std::calloc(1, sizeof(ratesync_t)));
    if (!rs)
        return nullptr;
    rs->rc = RateConverter_create_matched(1, pulse, span, num_phases, static_cast<double>(m) / sps, beta,
                                          static_cast<double>(m));
    if (!rs->rc) {
        std::free(rs);
        return nullptr;
    }
    rs->pulse = pulse;
    rs->beta = beta;
    rs->span = span;
    rs->num_phases = num_phases;
    ratesync_loop_init(&rs->loop, m, ted, sps, bn, zeta);
    ratesync_loop_bind_cascade(&rs->loop, rs->rc);
    return rs;
}

void ratesync_destroy(ratesync_t* rs) {
    if (!rs)
        return;
    RateConverter_destroy(rs->rc);
    std::free(rs);
}

void ratesync_reset(ratesync_t* rs) {
    RateConverter_reset(rs->rc);
    ratesync_loop_reset(&rs->loop);
}

size_t ratesync_steps(ratesync_t* rs, const ov_cf32* x, size_t n, ov_cf32* out, size_t cap) {
    if (n == 0 || cap == 0)
        return 0;
    return (ov::resamp_ctrl::wide() ? steps_avx2 : steps_base)(rs, x, n, out, cap);
}

size_t ratesync_steps_max_out(const ratesync_t*) { return 0; }

void ratesync_configure(ratesync_t* rs, double bn, double zeta) { ratesync_loop_configure(&rs->loop, bn, zeta); }
double ratesync_get_bn(const ratesync_t* rs) { return rs->loop.bn; }
void ratesync_set_bn(ratesync_t* rs, double bn) { ratesync_loop_configure(&rs->loop, bn, rs->loop.zeta); }
double ratesync_get_timing_error(const ratesync_t* rs) { return rs->loop.timing_error; }
double ratesync_get_rate(const ratesync_t* rs) { return rs->loop.rate; }
double ratesync_get_ctrl(const ratesync_t* rs) { return rs->loop.ctrl; }
double ratesync_get_lock_stat(const ratesync_t* rs) { return rs->loop.lock_stat; }
int ratesync_get_locked(const ratesync_t* rs) { return static_cast<int>(rs->loop.ld.locked); }
int ratesync_get_clipped(const ratesync_t* rs) { return RateConverter_get_clipped(rs->rc); }

void ratesync_configure_lock_raw(ratesync_t* rs, uint64_t avgs, uint32_t n_up, uint32_t n_down, double up,
                                 double down) {
    ratesync_loop_configure_lock_raw(&rs->loop, avgs, n_up, n_down, up, down);
}

int ratesync_set_telemetry(ratesync_t* rs, ov_tlm* tlm, const char* prefix, int decim) {
    return ratesync_loop_set_telemetry(&rs->loop, tlm, prefix, decim);
}

uint64_t ratesync_state_bytes(const ratesync_t* rs) {
    return ov::kStateHeaderBytes + RateConverter_state_bytes(rs->rc) + kLoopBytes;
}

void ratesync_get_state(const ratesync_t* rs, void* out) {
    ov::StateWriter w(out, ratesync_state_bytes(rs), kTag, kVersion);
    auto* b = static_cast<uint8_t*>(out) + ov::kStateHeaderBytes;
    RateConverter_get_state(rs->rc, b);
    ratesync_loop_get_state(&rs->loop, b + RateConverter_state_bytes(rs->rc));
}

int ratesync_set_state(ratesync_t* rs, const void* blob) {
    if (!rs || !ov::state_header_ok(blob, ratesync_state_bytes(rs), kTag, kVersion))
        return OV_ERR_INVALID;
    const auto* b = static_cast<const uint8_t*>(blob) + ov::kStateHeaderBytes;
    const uint8_t* loop_part = b + RateConverter_state_bytes(rs->rc);
    LoopImage im;
    if (!read_loop(&rs->loop, loop_part, &im))
        return OV_ERR_INVALID;
    // The converter checks its whole part before it changes anything; once it
    // has taken it, the loop's part (already checked) cannot fail.
    const int rc = RateConverter_set_state(rs->rc, b);
    if (rc != OV_OK)
        return rc;
    write_loop(&rs->loop, im, loop_part);
    return OV_OK;
}
