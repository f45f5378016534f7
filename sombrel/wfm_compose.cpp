// Segment composer: per-instance draws, engine building and reseeding, the
// gap/signal state machine and the mixing of simultaneous sources.
#include "wfm_compose.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ov/ov_checked.h"
#include "wfm/wfm_frame.h"
#include "wfm/wfm_pulse.h"
#include "wfm/wfm_synth.h"
#include "wfm_draw.h"
#include "wfm_synth_bridge.h"
#include "wfm_why.h"

namespace {

// When two or more engines play, each piece is cut to this many samples so that every engine can
// render it into scratch before it is added to out. A single engine renders straight into out with
// no cut.
constexpr uint64_t kMix = 4096; // mixing buffer, samples
// The natural log of 10. gain_of turns dB into linear gain as exp(level * 0.05 * ln 10) =
// 10^(level / 20).
constexpr double kLn10 = 2.302585092994046;

// An instance's life: kLead plays drawn.delay gap samples, then kSignal plays drawn.count samples,
// then kTrail plays drawn.off gap samples (or delay + off when the instance plays no signal).
// kDone stops wfm_compose_execute.
enum State : int32_t { kLead = 0, kSignal = 1, kTrail = 2, kDone = 3 };

// Lets unique_ptr release the malloc'd RRC taps with free on every exit path of
// wfm_compose_build_synth.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// A sum that clamps to UINT64_MAX when checked_add reports overflow, so gap lengths stay very long
// instead of wrapping to short ones. For example, (UINT64_MAX - 1) + 5 gives UINT64_MAX.
uint64_t sat_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return ov::checked_add(a, b, &r) ? r : UINT64_MAX;
}

// The lengths of one instance, in samples: count of signal, off of trailing gap and delay of
// leading gap.
struct Drawn {
    uint64_t count, off, delay;
};

// Segment-level draws are keyed by the first source's seed. A segment without sources uses 1, so
// its gaps can still be ranged.
uint32_t draw_seed(const wfm_segment_t& seg) {
    return (seg.sources && seg.n_sources > 0) ? seg.sources[0].seed : 1u;
}

// Each of the three lengths is drawn only when its rangemask bit is set; otherwise it is the
// stored lower bound. wfm_compose_total_samples and wfm_compose_spans call this with loop 0, so
// they describe the first pass.
Drawn draw_segment(const wfm_segment_t& seg, uint32_t loop, uint64_t instance, uint64_t index) {
    const uint32_t ds = draw_seed(seg);
    auto pick = [&](uint32_t bit, uint64_t lo, uint64_t hi) {
        return (seg.rangemask & bit) ? wfm_draw_samples(ds, loop, instance, index, bit, lo, hi) : lo;
    };
    return {pick(WFM_RANGE_COUNT, seg.count, seg.count_hi), pick(WFM_RANGE_OFF, seg.off, seg.off_hi),
            pick(WFM_RANGE_DELAY, seg.delay, seg.delay_hi)};
}

// Whether a field may come out non-zero (reversed ranges draw in (hi, lo]).
bool may_be_nonzero(uint64_t lo, uint64_t hi, bool ranged) { return lo > 0 || (ranged && hi > 0); }

// A signal needs at least one source and a count that may be non-zero. Gaps count on their own,
// even without sources. For example, count 5 with no sources but off 3 may play; count 0, off 0
// and delay 0 cannot.
bool segment_may_play(const wfm_segment_t& s) {
    const bool plays = s.n_sources > 0 && may_be_nonzero(s.count, s.count_hi, s.rangemask & WFM_RANGE_COUNT);
    return plays || may_be_nonzero(s.off, s.off_hi, s.rangemask & WFM_RANGE_OFF) ||
           may_be_nonzero(s.delay, s.delay_hi, s.rangemask & WFM_RANGE_DELAY);
}

// Sizes the composer would build from: RRC shaping as the composer applies
// it (only with sps and span above 0) and the frame and burst lengths.
bool source_sizes_ok(const wfm_source_t& src) {
    // A copy is probed so the caller's source stays untouched. RRC asked with a zero sps or span
    // is sized as no shaping, because wfm_compose_build_synth only applies RRC when both are above
    // 0.
    wfm_source_t probe = src;
    if (probe.pulse == 1 && (probe.sps <= 0 || probe.rrc_span <= 0))
        probe.pulse = 0;
    return wfm_source_size_error(&probe) == nullptr;
}

// ---- naming refusals ---------------------------------------------------------

enum Key : uint8_t {
    // Indexes both name tables. kKeys is their length, and the order here must match both array
    // initialisers entry for entry.
    kLevel, kSnr, kPnLength, kPnPoly, kSps, kSymbolRate, kDataCode, kRrcBeta, kRrcSpan,
    kFreq, kFEnd, kFs, kPattern, kAcqCode, kSync, kAsm, kRsDepth, kRandomise, kConv, kKeys
};
// Scene-file wording of each Key, in Key order.
const char* const kJsonKey[kKeys] = {"level", "snr", "pn_length", "pn_poly", "sps", "symbol_rate",
                                     "data_code", "rrc_beta", "rrc_span", "freq", "f_end", "fs",
                                     "pattern", "acq_code", "sync", "asm", "rs_depth", "randomise",
                                     "conv"};
// Command-line wording of each Key, in Key order. kPattern is spelled "--bits" here.
const char* const kOption[kKeys] = {"--level", "--snr", "--pn-length", "--pn-poly", "--sps",
                                    "--symbol-rate", "--data-code", "--rrc-beta", "--rrc-span",
                                    "--freq", "--f-end", "--fs", "--bits", "--acq-code", "--sync",
                                    "--asm", "--rs-depth", "--randomise", "--conv"};

// Picks the wording for refusals: WFM_NAMES_CLI gives the option spelling, and any other value
// gives the JSON key.
struct Namer {
    int32_t names;
    const char* operator()(Key k) const { return names == WFM_NAMES_CLI ? kOption[k] : kJsonKey[k]; }
};

// The first key that asks a source for framing.
Key framing_key(const wfm_source_t& s) {
    // Checked in order acq_code (only when acq_reps is above 0), sync, asm, rs_depth and
    // randomise. The first one set is the key named; when none is set, conv is named.
    if (s.n_acq_code > 0 && s.acq_reps > 0)
        return kAcqCode;
    if (s.n_sync > 0)
        return kSync;
    if (s.asm_)
        return kAsm;
    if (s.rs_depth)
        return kRsDepth;
    return s.randomise ? kRandomise : kConv;
}

// Framing and size refusals of one source. The command line has printed the
// framing texts (exit 2) before it gets here; a scene file's reader gets them
// worded in its own keys.
bool source_shape_ok(const wfm_source_t& s, Namer name, WfmWhy& why) {
    // A frame text means the framing was refused. The command line passes it on as is; a scene
    // file gets it reworded below by what is missing: a bits source, a pattern, a valid depth or
    // the right pattern length.
    if (const char* text = wfm_source_frame_error(&s)) {
        if (name.names == WFM_NAMES_CLI)
            return why.say("%s", text);
        if (s.type != wfm_src::bits)
            return why.say("\"%s\" asks for a frame, which only a bits source with a \"pattern\" carries",
                           name(framing_key(s)));
        if (!s.bits || s.n_bits == 0)
            return why.say("\"%s\" asks for a frame, which needs a \"pattern\"", name(framing_key(s)));
        // Depths 6, 7 and above 8 are named here. Any other frame refusal falls through to the
        // length message.
        if (s.rs_depth > 5 && s.rs_depth != 8)
            return why.say("rs_depth %u must be 1, 2, 3, 4, 5 or 8", s.rs_depth);
        // 1784 bits per unit of depth (223 octets of 8 bits), less 16 when a CRC is carried. For
        // example, depth 2 with a CRC wants 3568 - 16 = 3552 bits.
        const unsigned long long want = 1784ull * s.rs_depth - (s.crc ? 16u : 0u);
        return why.say("rs_depth %u needs a \"pattern\" of exactly %llu bits%s, not %llu", s.rs_depth, want,
                       s.crc ? " (223 octets per codeword less the CRC)" : " (223 octets per codeword)",
                       static_cast<unsigned long long>(s.n_bits));
    }
    // The same probe as source_sizes_ok is rebuilt only to fetch the refusal text.
    if (!source_sizes_ok(s)) {
        wfm_source_t probe = s;
        if (probe.pulse == 1 && (probe.sps <= 0 || probe.rrc_span <= 0))
            probe.pulse = 0;
        return why.say("%s", wfm_source_size_error(&probe));
    }
    return true;
}

// The full-band SNR the engine adds its noise at, for a source's SNR b.
double engine_snr(const wfm_source_t& s, double fs, double b) {
    // Converts the asked SNR into the engine's mode and value, then into an SNR over the whole
    // band fs, which is what sets the noise power checked by levels_ok.
    int32_t mode = 0;
    const double e = wfm_source_create_snr(&s, &mode, fs, b);
    return wfm_snr_over_fs(mode, s.type, s.sps, s.n_data_code, 0.0, e);
}

// own_noise: the source adds noise at its SNR (not one that takes a sum's
// floor drawn per instance, which sum_levels_ok checks).
bool levels_ok(const wfm_source_t& s, double fs, bool in_sum, bool own_noise, Namer name, WfmWhy& why) {
    // Both bounds of a ranged level are checked, since every draw lies between them. An unranged
    // level is simply checked twice.
    const bool ranged_level = s.rangemask & WFM_RANGE_LEVEL;
    for (double b : {s.level, ranged_level ? s.level_hi : s.level})
        if (!wfm_db_power_finite(b))
            return why.say("%s %g dBFS%s is above %g: its power is beyond a float", name(kLevel), b,
                           in_sum ? " (with the sum's shared noise floor)" : "", WFM_DB_LIMIT);
    // A noise source, or one whose noise comes from a sum's floor, has no noise of its own to
    // check.
    if (s.type == wfm_src::noise || !own_noise)
        return true;
    const bool ranged_snr = s.rangemask & WFM_RANGE_SNR;
    const double top = ranged_level ? std::fmax(s.level, s.level_hi) : s.level;
    // Each SNR bound is checked in turn. Values at or above WFM_SNR_NONE ask for no noise and are
    // skipped.
    for (double b : {s.snr, ranged_snr ? s.snr_hi : s.snr}) {
        if (!(b < WFM_SNR_NONE))
            continue;
        const double e = engine_snr(s, fs, b);
        // -e is the noise power relative to the signal. When e equals b, the conversion left the
        // SNR unchanged, so the message leaves out the full-band figure.
        if (!wfm_db_power_finite(-e)) {
            if (e == b)
                return why.say("%s %g dB is below -%g: its noise power is beyond a float", name(kSnr), b,
                               WFM_DB_LIMIT);
            return why.say("%s %g dB is %g dB over the full band, below -%g: its noise power is beyond a float",
                           name(kSnr), b, e, WFM_DB_LIMIT);
        }
        // The noise plays at the source's level too.
        if (!wfm_db_power_finite(top - e))
            return why.say("%s %g with %s %g puts the noise at %g dBFS, above %g: its power is beyond a float",
                           name(kLevel), top, name(kSnr), b, top - e, WFM_DB_LIMIT);
    }
    return true;
}

// The largest value of a field: its bound, or the larger bound of a range.
double top_of(double lo, double hi, bool ranged) { return ranged ? std::fmax(lo, hi) : lo; }
// The smallest value of a field: its bound, or the smaller bound of a range.
double bottom_of(double lo, double hi, bool ranged) { return ranged ? std::fmin(lo, hi) : lo; }

// A sum whose floor is drawn per instance: the highest floor and the highest
// level taken from it must be finite powers, whatever the draws.
bool sum_levels_ok(const wfm_segment_t& seg, Namer name, WfmWhy& why, uint64_t k, int32_t names) {
    // The setter is the source that fixes the floor. When resolving appends a noise source, the
    // floor comes from the setter's level and SNR through wfm_sum_floor; otherwise the setter's
    // level is itself the floor.
    int appended = 0;
    const uint64_t setter = wfm_resolve_floor_setter(&seg, &appended);
    const wfm_source_t& f = seg.sources[setter];
    const double level_top = top_of(f.level, f.level_hi, f.rangemask & WFM_RANGE_LEVEL);
    // The full-band SNR grows with the SNR, so the floor is highest at the lowest SNR.
    const double floor_top =
        appended ? wfm_sum_floor(&f, seg.fs, level_top, bottom_of(f.snr, f.snr_hi, f.rangemask & WFM_RANGE_SNR))
                 : level_top;
    // Holds the place text that why.where points at for a scene-file message.
    char place[64];
    if (!wfm_db_power_finite(floor_top)) {
        why.where = names == WFM_NAMES_JSON ? wfm_why_place(place, k, setter, true) : "";
        return why.say("the sum's noise floor reaches %g dBFS, above %g: its power is beyond a float", floor_top,
                       WFM_DB_LIMIT);
    }
    // Each source that takes the floor is checked at the highest floor with its highest SNR bound.
    // The appended setter is skipped, since its level was already checked as level_top.
    for (uint64_t i = 0; i < seg.n_sources; ++i) {
        const wfm_source_t& s = seg.sources[i];
        if (!wfm_source_takes_floor(&s) || (appended && i == setter))
            continue;
        const double top = wfm_sum_level(&s, seg.fs, floor_top, top_of(s.snr, s.snr_hi, s.rangemask & WFM_RANGE_SNR));
        if (!wfm_db_power_finite(top)) {
            why.where = names == WFM_NAMES_JSON ? wfm_why_place(place, k, i, true) : "";
            return why.say("%s up to %g dBFS (with the sum's shared noise floor) is above %g: its power is beyond a "
                           "float", name(kLevel), top, WFM_DB_LIMIT);
        }
    }
    return true;
}

// What wfm_compose_build_synth and the engine refuse, named. Checked on the
// composer's own records (after the shared-noise rewrite), bounds of ranged
// fields included, so that every draw builds.
bool engine_ok(const wfm_source_t& s, double fs, Namer name, WfmWhy& why) {
    // cont_dsss is a DSSS source with a positive symbol_rate, which plays continuously. prbs_data
    // is such a source with data left on but no bits pattern, so its data comes from a PN register
    // whose pn_length must be valid.
    const bool cont_dsss = s.type == wfm_src::dsss && s.symbol_rate > 0.0;
    const bool prbs_data = cont_dsss && !s.data_none && !(s.bits && s.n_bits > 0);
    if (s.type == wfm_src::pn || s.type == wfm_src::bpsk || s.type == wfm_src::qpsk || prbs_data) {
        // Without a polynomial of its own, the register takes the maximal-length one of its length.
        const int32_t lo = s.pn_poly ? 1 : 2;
        // With pn_poly set, lengths 1..64 are accepted; without it, 2..64.
        if (s.pn_length < lo || s.pn_length > 64)
            return why.say("%s %d is outside %d..64%s", name(kPnLength), s.pn_length, lo,
                           s.pn_poly ? "" : (name.names == WFM_NAMES_CLI ? " (without --pn-poly)"
                                                                         : " (without a pn_poly)"));
    }
    if (cont_dsss) {
        if (!s.data_code || s.n_data_code == 0)
            return why.say("a continuous dsss source (%s) needs a %s", name(kSymbolRate), name(kDataCode));
        if (s.sps < 1)
            return why.say("%s %d must be at least 1 for continuous dsss", name(kSps), s.sps);
        // Chips per symbol is fs / (symbol_rate * sps) and must be finite and at least 1. For
        // example, fs 48000 and sps 4 give a chip rate of 12000: symbol_rate 12000 gives 1 and is
        // accepted, while 24000 gives 0.5 and is refused.
        const double chip_rate = fs / s.sps;
        const double cps = fs / (s.symbol_rate * s.sps);
        if (!(cps >= 1.0) || !std::isfinite(cps))
            return why.say("%s %g is above the chip rate %s / %s = %g", name(kSymbolRate), s.symbol_rate,
                           name(kFs), name(kSps), chip_rate);
    } else if (s.type == wfm_src::dsss &&
               wfm_frame_dsss_nchips(s.n_acq_code, s.acq_reps, s.n_data_code, s.n_sync, s.n_bits, s.crc) == 0) {
        // A burst with zero chips: a missing data code is named first, otherwise the acquisition
        // code and sync are named.
        if (!s.data_code || s.n_data_code == 0)
            return why.say("a dsss burst needs a %s", name(kDataCode));
        return why.say("a dsss burst of no chips: it needs a %s, %s or payload", name(kAcqCode), name(kSync));
    }
    // Checked only when shaping is applied (sps and span above 0), as in wfm_compose_build_synth.
    // Zero taps means sps * rrc_span is above WFM_RRC_MAX_SPS_SPAN.
    if (s.pulse == 1 && s.sps > 0 && s.rrc_span > 0) {
        if (wfm_source_rrc_taps(&s) == 0)
            return why.say("%s %d times %s %d is above %d", name(kSps), s.sps, name(kRrcSpan), s.rrc_span,
                           WFM_RRC_MAX_SPS_SPAN);
        // Outside [0, 1] the response describes no filter (and can divide by zero).
        if (!(s.rrc_beta >= 0.0 && s.rrc_beta <= 1.0))
            return why.say("%s %g is outside 0..1", name(kRrcBeta), s.rrc_beta);
    }
    // f and g are the largest magnitudes the start and end frequencies can take, bounds of ranges
    // included. With fs at 0 the test is skipped.
    if (s.type == wfm_src::chirp) {
        // The sweep's slope is (f_end - freq) / fs per sample: it must be a number.
        const double f = std::fmax(std::fabs(s.freq), (s.rangemask & WFM_RANGE_FREQ) ? std::fabs(s.freq_hi) : 0.0);
        const double g = std::fmax(std::fabs(s.f_end), (s.rangemask & WFM_RANGE_F_END) ? std::fabs(s.f_end_hi) : 0.0);
        if (fs != 0.0 && !std::isfinite(f / fs + g / fs))
            return why.say("%s %g and %s %g sweep too far for %s %g", name(kFreq), s.freq, name(kFEnd), s.f_end,
                           name(kFs), fs);
    }
    return true;
}

// out may be the same buffer as in; mix scales a single engine's output in place.
void scale(ov_cf32* out, const ov_cf32* in, uint64_t n, float g) {
    for (uint64_t i = 0; i < n; ++i) {
        out[i].re = in[i].re * g;
        out[i].im = in[i].im * g;
    }
}

// Accumulates in * g onto what out already holds. Used after scale has written the first engine.
void add_scaled(ov_cf32* out, const ov_cf32* in, uint64_t n, float g) {
    for (uint64_t i = 0; i < n; ++i) {
        out[i].re = out[i].re + in[i].re * g;
        out[i].im = out[i].im + in[i].im * g;
    }
}

} // namespace

// Composer state. segs is the composer's own copy, changed by create (DSSS burst counts and the
// shared-noise rewrite) and freed by wfm_compose_destroy.
struct wfm_compose {
    wfm_segment_t* segs;
    uint64_t n_segs;
    // Either flag makes advance start another pass after the last segment. continuous is stored as
    // 0 or 1.
    int32_t repeat;
    int32_t continuous;
    // A WFM_SEED_ADVANCE_* mode, 0 from calloc unless wfm_compose_set_seed_advance changes it. It
    // decides how wfm_compose_build_synth varies seeds across loops and instances.
    int32_t seed_advance;
    // Pass count. It feeds every draw and the reseeding of engines.
    uint32_t loop;
    // Index among the current segment's repeats, reset to 0 on each new segment.
    uint64_t instance;
    uint64_t segment;
    int32_t state;
    // Samples left in the current state. Reaching 0 moves the state machine on.
    uint64_t remaining;
    Drawn drawn;
    // The engines of the current instance (one per source, plus one appended floor noise),
    // n_engines of them live. engine_cap is sized by create for the largest segment.
    wfm_synth_t** engines;
    // Linear gain of each engine, at the same index as in engines.
    float* gains;
    uint64_t n_engines;
    uint64_t engine_cap;
    // kMix samples, used by mix only when two or more engines play.
    ov_cf32* scratch;
    uint64_t played_this_loop; // samples written since the loop began
    uint64_t failed;           // instances whose engines could not be built
    // Per segment (NULL when no segment needs it): a sum whose floor is
    // drawn per instance, kept as given and resolved as each instance starts;
    // and, for a sum rewritten once, its sources' SNRs as asked.
    uint8_t* per_instance;
    // Each entry has n_sources + 1 doubles for one segment, or NULL.
    double** asked_snr;
};

namespace {

// Destroys the live engines and sets the count to 0. The stale pointers left in the array are
// never read, because n_engines bounds every loop.
void drop_engines(wfm_compose* c) {
    for (uint64_t i = 0; i < c->n_engines; ++i)
        wfm_synth_destroy(c->engines[i]);
    c->n_engines = 0;
}

// A source field as stored, or drawn for this instance when ranged.
double pick(const wfm_compose* c, const wfm_source_t& s, uint64_t i, uint32_t bit, double lo, double hi) {
    // A ranged field draws from the source's seed, keyed by loop, instance, segment and source
    // index i, so each source of each instance gets its own draw.
    return (s.rangemask & bit) ? wfm_draw_range(s.seed, c->loop, c->instance, c->segment, i, bit, lo, hi) : lo;
}

// 10^(level / 20): 0 dB gives 1.0 and -20 dB gives 0.1.
float gain_of(double level) { return static_cast<float>(std::exp(level * 0.05 * kLn10)); }

// Builds engine i of the current instance; false (and the instance a gap)
// when it cannot be built.
bool add_engine(wfm_compose* c, const wfm_source_t& s, double freq, double snr, double f_end, double level) {
    const wfm_segment_t& seg = c->segs[c->segment];
    c->gains[c->n_engines] = gain_of(level);
    wfm_synth_t* e =
        wfm_compose_build_synth(&s, c->drawn.count, c->loop, c->seed_advance, c->instance, seg.fs, freq, snr, f_end);
    if (!e) {
        drop_engines(c);
        ++c->failed;
        c->state = kTrail;
        c->remaining = sat_add(c->drawn.delay, c->drawn.off);
        return false;
    }
    c->engines[c->n_engines++] = e;
    return true;
}

// The engines of one instance of a sum whose floor is drawn per instance:
// every field drawn as on one source, the floor from the drawn level (and
// SNR) of the source that sets it, and each source that takes the floor at
// the floor plus its drawn SNR in its own mode, adding no noise of its own.
bool start_sum_instance(wfm_compose* c) {
    // The floor comes from the setter's drawn level and, when a noise source is appended, its
    // drawn SNR. The loop below then draws every field of every source.
    const wfm_segment_t& seg = c->segs[c->segment];
    const uint64_t n = seg.n_sources;
    int appended = 0;
    const uint64_t setter = wfm_resolve_floor_setter(&seg, &appended);
    const wfm_source_t& f = seg.sources[setter];
    const double setter_level = pick(c, f, setter, WFM_RANGE_LEVEL, f.level, f.level_hi);
    const double floor_db =
        appended ? wfm_sum_floor(&f, seg.fs, setter_level, pick(c, f, setter, WFM_RANGE_SNR, f.snr, f.snr_hi))
                 : setter_level;
    for (uint64_t i = 0; i < n; ++i) {
        const wfm_source_t& s = seg.sources[i];
        const double freq = pick(c, s, i, WFM_RANGE_FREQ, s.freq, s.freq_hi);
        double snr = pick(c, s, i, WFM_RANGE_SNR, s.snr, s.snr_hi);
        double level = pick(c, s, i, WFM_RANGE_LEVEL, s.level, s.level_hi);
        const double f_end = pick(c, s, i, WFM_RANGE_F_END, s.f_end, s.f_end_hi);
        // A source that takes the floor plays at floor + SNR level (the appended setter keeps its
        // own level). Its SNR becomes WFM_SNR_NONE so its engine adds no noise; the noise comes
        // from the appended engine.
        if (wfm_source_takes_floor(&s)) {
            if (!(appended && i == setter))
                level = wfm_sum_level(&s, seg.fs, floor_db, snr);
            snr = WFM_SNR_NONE;
        }
        if (!add_engine(c, s, freq, snr, f_end, level))
            return false;
    }
    if (appended) {
        // The noise source the rewrite of a sum resolved once appends.
        const wfm_source_t noise = wfm_sum_floor_noise(&f, floor_db);
        return add_engine(c, noise, noise.freq, noise.snr, noise.f_end, noise.level);
    }
    return true;
}

// Draws the instance's lengths and builds its engines. With count 0 or no sources, the instance
// goes straight to a trailing gap of delay + off with no engines, which execute fills with zeros.
void start_instance(wfm_compose* c) {
    const wfm_segment_t& seg = c->segs[c->segment];
    c->drawn = draw_segment(seg, c->loop, c->instance, c->segment);
    const Drawn& d = c->drawn;
    c->n_engines = 0;
    const uint64_t n_src = seg.sources ? seg.n_sources : 0;
    if (d.count == 0 || n_src == 0) {
        c->state = kTrail;
        c->remaining = sat_add(d.delay, d.off);
        return;
    }
    // A failed build has already set a trailing gap in add_engine, so the instance is left as it
    // is.
    if (c->per_instance && c->per_instance[c->segment]) {
        if (!start_sum_instance(c))
            return;
    } else {
        for (uint64_t i = 0; i < n_src; ++i) {
            const wfm_source_t& s = seg.sources[i];
            if (!add_engine(c, s, pick(c, s, i, WFM_RANGE_FREQ, s.freq, s.freq_hi),
                            pick(c, s, i, WFM_RANGE_SNR, s.snr, s.snr_hi), pick(c, s, i, WFM_RANGE_F_END, s.f_end, s.f_end_hi),
                            pick(c, s, i, WFM_RANGE_LEVEL, s.level, s.level_hi)))
                return;
        }
    }
    // With no delay the leading gap is skipped and the signal starts at once.
    if (d.delay > 0) {
        c->state = kLead;
        c->remaining = d.delay;
    } else {
        c->state = kSignal;
        c->remaining = d.count;
    }
}

// After a trailing gap: next instance, next segment, next loop or the end.
void advance(wfm_compose* c) {
    // reps is at least 1, so a segment with repeats 0 plays once.
    drop_engines(c);
    const wfm_segment_t& seg = c->segs[c->segment];
    const uint64_t reps = std::max<uint64_t>(seg.repeats, 1);
    // A segment that can never play a sample has only empty instances left:
    // leave it at once instead of walking up to 2^64 - 1 of them.
    if (++c->instance >= reps || !segment_may_play(seg)) {
        c->instance = 0;
        // Without repeat or continuous, the scene ends after the last segment. The segment index
        // is parked at the last valid entry so it still indexes segs.
        if (++c->segment >= c->n_segs) {
            // A pass that wrote nothing would repeat as nothing for ever (its
            // engines all failed): end the scene rather than spin.
            if (!(c->repeat || c->continuous) || c->played_this_loop == 0) {
                c->segment = c->n_segs - 1;
                c->state = kDone;
                return;
            }
            // A new pass: a different loop value changes every draw and, depending on
            // seed_advance, the engine seeds.
            ++c->loop;
            c->segment = 0;
            c->played_this_loop = 0;
        }
    }
    start_instance(c);
}

// One piece of signal or noisy gap from every engine, mixed into out.
template <class Render>
uint64_t mix(wfm_compose* c, ov_cf32* out, uint64_t piece, Render&& render) {
    // A single engine renders any piece size straight into out, and gain 1.0 skips the scaling.
    // Several engines are limited to kMix per piece: the first is scaled into out, overwriting it,
    // and the rest are added. The return value is the number of samples written, which the caller
    // must advance by.
    if (c->n_engines == 1) {
        render(c->engines[0], out, piece);
        if (c->gains[0] != 1.0f)
            scale(out, out, piece, c->gains[0]);
        return piece;
    }
    piece = std::min(piece, kMix);
    render(c->engines[0], c->scratch, piece);
    scale(out, c->scratch, piece, c->gains[0]);
    for (uint64_t k = 1; k < c->n_engines; ++k) {
        render(c->engines[k], c->scratch, piece);
        add_scaled(out, c->scratch, piece, c->gains[k]);
    }
    return piece;
}

} // namespace

extern "C" {

// Builds one engine in order: create, chirp span, frame, symbols, DSSS, then RRC. Any failure
// destroys the engine and returns NULL. In WFM_SEED_ADVANCE_ALL mode the creation seed is seed +
// loop.
wfm_synth_t* wfm_compose_build_synth(const wfm_source_t* src, uint64_t count, uint32_t loop,
                                     int32_t seed_advance, uint64_t instance, double fs,
                                     double freq, double snr, double f_end) {
    if (!src)
        return nullptr;
    const wfm_source_t& s = *src;
    const uint32_t seed = seed_advance == WFM_SEED_ADVANCE_ALL ? s.seed + loop : s.seed;
    int32_t mode = 0;
    const double esnr = wfm_source_create_snr(&s, &mode, fs, snr);
    wfm_synth_t* e = wfm_synth_create(static_cast<uint32_t>(s.type), mode, seed, s.sps,
                                      static_cast<uint32_t>(s.pn_length), s.pn_poly, fs, freq, esnr,
                                      f_end, s.lfsr);
    if (!e)
        return nullptr;
    wfm_synth_set_chirp_span(e, count);
    bool ok = wfm_source_attach_frame(e, &s) == 0;
    if (ok && s.type == wfm_src::symbols && s.symbols && s.n_symbols > 0)
        ok = wfm_synth_set_symbols(e, s.symbols, static_cast<size_t>(s.n_symbols)) == 0;
    if (ok)
        ok = wfm_source_attach_dsss(e, &s, fs) == 0;
    if (ok && s.pulse == 1 && s.sps > 0 && s.rrc_span > 0) {
        // Refused rather than left rectangular: an instance labelled RRC
        // must not play another pulse.
        const uint64_t n = wfm_source_rrc_taps(&s);
        // The taps buffer is null when the count is 0, which makes ok false below.
        std::unique_ptr<float, FreeDeleter> taps(
            n ? static_cast<float*>(std::malloc(n * sizeof(float))) : nullptr);
        // All three must hold: taps were allocated, wfm_rrc_taps returned a positive value, and
        // the engine accepted them.
        ok = taps && wfm_rrc_taps(s.sps, s.rrc_span, taps.get(), s.rrc_beta) > 0.0 &&
             wfm_synth_set_rrc(e, taps.get(), static_cast<size_t>(n)) == 0;
    }
    if (!ok) {
        wfm_synth_destroy(e);
        return nullptr;
    }
    // K is 0 for instance 0 and instance * 0x9E3779B9 truncated to 32 bits otherwise.
    const uint32_t K = static_cast<uint32_t>(instance * 0x9E3779B9ull);
    // In noise mode after loop 0, the noise is reseeded with (seed + loop) ^ K. Otherwise only
    // instances after the first are reseeded, with seed ^ K. For example, noise mode, loop 2,
    // instance 0 reseeds with seed + 2, and loop 0, instance 0 keeps the creation seed.
    if (seed_advance == WFM_SEED_ADVANCE_NOISE && loop != 0)
        wfm_synth_reseed_noise(e, (s.seed + loop) ^ K);
    else if (instance != 0)
        wfm_synth_reseed_noise(e, seed ^ K);
    return e;
}

} // extern "C"

namespace {

// "v", or "[lo, hi]" for a range, into buf.
const char* shown_range(char (&buf)[64], double lo, double hi, bool ranged) {
    // Output is truncated to the 64-byte buffer by snprintf.
    if (ranged)
        std::snprintf(buf, sizeof buf, "[%g, %g]", lo, hi);
    else
        std::snprintf(buf, sizeof buf, "%g", lo);
    return buf;
}

// Before the shared-noise rewrite: marks the sums whose floor is drawn per
// instance, and keeps the asked SNRs of those rewritten once, which the
// rewrite sets to 100. False when memory runs out.
bool note_sums(wfm_compose* c) {
    // Skips segments with fewer than two sources, or whose setter index is not below n_sources (no
    // floor setter). per_instance is allocated on first need, with n_segs zeroed bytes. Any
    // failure leaves what was allocated for wfm_compose_destroy to free.
    for (uint64_t k = 0; k < c->n_segs; ++k) {
        const wfm_segment_t& seg = c->segs[k];
        if (!seg.sources || seg.n_sources < 2 || wfm_resolve_floor_setter(&seg, nullptr) >= seg.n_sources)
            continue;
        if (wfm_resolve_per_instance(&seg)) {
            if (!c->per_instance)
                c->per_instance = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(c->n_segs), 1));
            if (!c->per_instance)
                return false;
            c->per_instance[k] = 1;
            continue;
        }
        if (!c->asked_snr)
            c->asked_snr = static_cast<double**>(std::calloc(static_cast<size_t>(c->n_segs), sizeof(double*)));
        // Guards the n_sources + 1 element count against overflow.
        if (!c->asked_snr || seg.n_sources >= SIZE_MAX / sizeof(double))
            return false;
        // One more for the noise source the rewrite may append (its SNR is 0).
        double* snr = static_cast<double*>(std::calloc(static_cast<size_t>(seg.n_sources) + 1, sizeof(double)));
        if (!snr)
            return false;
        for (uint64_t i = 0; i < seg.n_sources; ++i)
            snr[i] = seg.sources[i].snr;
        c->asked_snr[k] = snr;
    }
    return true;
}

// The composer, or NULL with the reason in why.
wfm_compose* create(const wfm_segment_t* segs, uint64_t n, int32_t repeat, int32_t continuous,
                    int32_t names, WfmWhy& why) {
    // Order: shape checks on every source, sum conflicts per segment, copy, DSSS burst counts,
    // note_sums, the shared-noise rewrite, engine capacity, buffers, then the first instance.
    // Every failure after the copy goes through wfm_compose_destroy.
    const Namer name{names};
    char place[64];
    if (!segs || n == 0) {
        why.say("the scene has no segments");
        return nullptr;
    }
    for (uint64_t k = 0; k < n; ++k)
        for (uint64_t i = 0; segs[k].sources && i < segs[k].n_sources; ++i) {
            // Scene-file messages carry the place of the failing source.
            if (names == WFM_NAMES_JSON)
                why.where = wfm_why_place(place, k, i, segs[k].n_sources > 1);
            if (!source_shape_ok(segs[k].sources[i], name, why))
                return nullptr;
        }
    for (uint64_t k = 0; k < n; ++k) {
        const uint64_t bad = wfm_resolve_noise_conflict(&segs[k]);
        if (segs[k].sources && bad < segs[k].n_sources) {
            const wfm_source_t& s = segs[k].sources[bad];
            why.where = names == WFM_NAMES_JSON ? wfm_why_place(place, k, bad, true) : "";
            char level[64], snr[64];
            why.say("%s %s with %s %s: in a sum, a source with an snr takes its level from the shared "
                    "noise floor, which only the first such source (or a noise source) sets",
                    name(kLevel), shown_range(level, s.level, s.level_hi, s.rangemask & WFM_RANGE_LEVEL),
                    name(kSnr), shown_range(snr, s.snr, s.snr_hi, s.rangemask & WFM_RANGE_SNR));
            return nullptr;
        }
        const uint64_t both = wfm_resolve_snr_straddle(&segs[k]);
        if (segs[k].sources && both < segs[k].n_sources) {
            const wfm_source_t& s = segs[k].sources[both];
            why.where = names == WFM_NAMES_JSON ? wfm_why_place(place, k, both, true) : "";
            char snr[64];
            why.say("%s %s: in a sum, a ranged snr must draw either below 100 throughout (the source plays "
                    "against the shared noise floor) or from 100 on (no noise, at its own level), not both",
                    name(kSnr), shown_range(snr, s.snr, s.snr_hi, true));
            return nullptr;
        }
    }
    // Cleared so that later messages carry no stale place.
    why.where = "";

    auto* c = static_cast<wfm_compose*>(std::calloc(1, sizeof(wfm_compose)));
    if (!c) {
        why.say("out of memory");
        return nullptr;
    }
    // The rewrites below change only this copy, never the caller's segments.
    c->segs = wfm_segments_copy(segs, n);
    if (!c->segs) {
        std::free(c);
        why.say("out of memory");
        return nullptr;
    }
    c->n_segs = n;

    // A lone DSSS burst gets its count fixed to chips * sps (sps at least 1) with ranging turned
    // off, so every instance plays exactly one burst. For example, 100 chips at sps 4 give count
    // 400.
    for (uint64_t k = 0; k < n; ++k) {
        wfm_segment_t& seg = c->segs[k];
        if (seg.n_sources != 1 || seg.sources[0].type != wfm_src::dsss ||
            seg.sources[0].symbol_rate > 0.0)
            continue;
        const wfm_source_t& s = seg.sources[0];
        const uint64_t chips = wfm_frame_dsss_nchips(s.n_acq_code, s.acq_reps, s.n_data_code,
                                                     s.n_sync, s.n_bits, s.crc);
        if (chips == 0)
            continue;
        uint64_t count;
        if (!ov::checked_mul<uint64_t>(chips, s.sps > 1 ? uint64_t(s.sps) : 1, &count)) {
            wfm_compose_destroy(c);
            why.say("the DSSS burst is too long");
            return nullptr;
        }
        seg.count = count;
        seg.rangemask &= ~WFM_RANGE_COUNT;
        seg.count_hi = 0;
    }
    // note_sums must run before wfm_resolve_noise, which changes the SNRs being recorded here.
    if (!note_sums(c)) {
        wfm_compose_destroy(c);
        why.say("out of memory");
        return nullptr;
    }
    if (wfm_resolve_noise(c->segs, n) != 0) {
        wfm_compose_destroy(c);
        why.say("out of memory");
        return nullptr;
    }

    // cap is the largest source count of any segment, plus one for a floor noise source appended
    // per instance, and at least 1.
    uint64_t cap = 1;
    bool may_play = false;
    for (uint64_t k = 0; k < n; ++k) {
        // A sum resolved per instance adds its reference's noise source as it plays.
        int appended = 0;
        if (c->per_instance && c->per_instance[k])
            wfm_resolve_floor_setter(&c->segs[k], &appended);
        cap = std::max(cap, sat_add(c->segs[k].n_sources, appended ? 1 : 0));
        may_play = may_play || segment_may_play(c->segs[k]);
    }
    // A looping scene that can never write a sample would spin for ever.
    if ((repeat || continuous) && !may_play) {
        // The composer is freed before the reason is worded.
        wfm_compose_destroy(c);
        if (names == WFM_NAMES_CLI)
            why.say("%s with --count 0 and no --off or --delay plays no sample",
                    continuous ? "--continuous" : "--repeat");
        else
            why.say("the scene %s but can play no sample (every segment's num_samples, off_samples and "
                    "delay_samples is 0)", continuous ? "is continuous" : "repeats");
        return nullptr;
    }
    // Guards the calloc size of the engine array.
    if (cap > SIZE_MAX / sizeof(void*)) {
        wfm_compose_destroy(c);
        why.say("out of memory");
        return nullptr;
    }
    c->engines = static_cast<wfm_synth_t**>(std::calloc(static_cast<size_t>(cap), sizeof(wfm_synth_t*)));
    c->gains = static_cast<float*>(std::calloc(static_cast<size_t>(cap), sizeof(float)));
    c->scratch = static_cast<ov_cf32*>(std::malloc(kMix * sizeof(ov_cf32)));
    if (!c->engines || !c->gains || !c->scratch) {
        wfm_compose_destroy(c);
        why.say("out of memory");
        return nullptr;
    }
    // start_instance sets the first state and draws the first lengths, so execute can run at once.
    c->engine_cap = cap;
    c->repeat = repeat;
    c->continuous = continuous ? 1 : 0;
    start_instance(c);
    return c;
}

// Every source of every segment, checked and built once.
bool engines_ok(const wfm_compose* c, int32_t names, WfmWhy& why) {
    // A per-instance sum is checked as a whole first. Each source is then checked and built once
    // with count at least 1, loop 0, no seed advance, instance 0, and its stored freq, snr and
    // f_end, then destroyed straight away.
    const Namer name{names};
    char place[64];
    for (uint64_t k = 0; k < c->n_segs; ++k) {
        const wfm_segment_t& seg = c->segs[k];
        const uint64_t n_src = seg.sources ? seg.n_sources : 0;
        const bool per_instance = c->per_instance && c->per_instance[k];
        if (per_instance && !sum_levels_ok(seg, name, why, k, names))
            return false;
        for (uint64_t i = 0; i < n_src; ++i) {
            const wfm_source_t& s = seg.sources[i];
            why.where = names == WFM_NAMES_JSON ? wfm_why_place(place, k, i, n_src > 1) : "";
            // Sources that take a floor drawn per instance are not checked for noise of their own.
            const bool own_noise = !(per_instance && wfm_source_takes_floor(&s));
            if (!levels_ok(s, seg.fs, n_src > 1, own_noise, name, why) || !engine_ok(s, seg.fs, name, why))
                return false;
            wfm_synth_t* e = wfm_compose_build_synth(&s, std::max<uint64_t>(seg.count, 1), 0,
                                                     WFM_SEED_ADVANCE_NONE, 0, seg.fs, s.freq, s.snr,
                                                     s.f_end);
            if (!e)
                return why.say("its engine could not be built (out of memory?)");
            wfm_synth_destroy(e);
        }
    }
    why.where = "";
    return true;
}

} // namespace

extern "C" {

wfm_compose* wfm_compose_create(const wfm_segment_t* segs, uint64_t n, int32_t repeat,
                                int32_t continuous) {
    // Scene-file wording with no reason buffer, and without the checks of engines_ok.
    WfmWhy why(nullptr, 0);
    return create(segs, n, repeat, continuous, WFM_NAMES_JSON, why);
}

wfm_compose* wfm_compose_create_checked(const wfm_segment_t* segs, uint64_t n, int32_t repeat,
                                        int32_t continuous, int32_t names, char* why_out, size_t cap) {
    // Adds the per-source engine checks of engines_ok. On refusal the composer is freed, and
    // why_out holds the reason.
    WfmWhy why(why_out, cap);
    wfm_compose* c = create(segs, n, repeat, continuous, names, why);
    if (c && !engines_ok(c, names, why)) {
        wfm_compose_destroy(c);
        return nullptr;
    }
    return c;
}

// Runs the state machine until n samples are written or the scene is done, and returns the count
// written. That count is below n only once the state is kDone. A null c or out writes nothing.
uint64_t wfm_compose_execute(wfm_compose* c, ov_cf32* out, uint64_t n) {
    if (!c || !out)
        return 0;
    uint64_t written = 0;
    while (written < n && c->state != kDone) {
        const wfm_segment_t& seg = c->segs[c->segment];
        if (c->state == kSignal) {
            // The signal is exhausted, so the trailing gap of drawn.off follows.
            if (c->remaining == 0) {
                c->state = kTrail;
                c->remaining = c->drawn.off;
                continue;
            }
            // mix may cut the piece further to kMix.
            uint64_t piece = std::min(c->remaining, n - written);
            piece = mix(c, out + written, piece, [](wfm_synth_t* e, ov_cf32* o, uint64_t m) {
                wfm_synth_steps(e, o, static_cast<size_t>(m));
            });
            written += piece;
            c->remaining -= piece;
            c->played_this_loop += piece;
            continue;
        }
        // Leading or trailing gap.
        if (c->remaining == 0) {
            // After the leading gap comes the signal. After the trailing gap, advance moves to the
            // next instance, segment or loop, or ends the scene.
            if (c->state == kLead) {
                c->state = kSignal;
                c->remaining = c->drawn.count;
            } else {
                advance(c);
            }
            continue;
        }
        uint64_t piece = std::min(c->remaining, n - written);
        // A gap is silent when the segment turns gap noise off or the instance has no engines.
        // With two or more engines the piece is still capped at kMix.
        if (seg.gap_noise_off || c->n_engines == 0) {
            if (c->n_engines >= 2)
                piece = std::min(piece, kMix);
            std::memset(out + written, 0, static_cast<size_t>(piece) * sizeof(ov_cf32));
        } else {
            // A noisy gap: each engine renders only its noise, scaled by the same gains as its
            // signal.
            piece = mix(c, out + written, piece, [](wfm_synth_t* e, ov_cf32* o, uint64_t m) {
                wfm_synth_noise_steps(e, o, static_cast<size_t>(m));
            });
        }
        // Gap samples count as played too, so a pass made only of gaps does not end a looping
        // scene.
        written += piece;
        c->remaining -= piece;
        c->played_this_loop += piece;
    }
    return written;
}

// Returns the composer's rewritten copy, not the caller's segments. A null c gives 0 outputs and
// NULL.
const wfm_segment_t* wfm_compose_segments(const wfm_compose* c, uint64_t* n, int32_t* repeat,
                                          int32_t* continuous) {
    if (n)
        *n = c ? c->n_segs : 0;
    if (repeat)
        *repeat = c ? c->repeat : 0;
    if (continuous)
        *continuous = c ? c->continuous : 0;
    return c ? c->segs : nullptr;
}

// Modes outside the range NONE..ALL are ignored.
void wfm_compose_set_seed_advance(wfm_compose* c, int32_t mode) {
    if (c && mode >= WFM_SEED_ADVANCE_NONE && mode <= WFM_SEED_ADVANCE_ALL)
        c->seed_advance = mode;
}

// Fails with -1 for a null c or total, a repeating or continuous scene, more than 2^20 draws, or
// overflow. Unranged lengths are drawn once and multiplied by reps. For example, delay 5, count
// 100, off 10 and 3 reps give 345.
int wfm_compose_total_samples(const wfm_compose* c, uint64_t* total) {
    if (!c || !total || c->repeat || c->continuous)
        return -1;
    constexpr uint64_t kDrawBudget = uint64_t{1} << 20;
    uint64_t sum = 0, draws = 0;
    for (uint64_t k = 0; k < c->n_segs; ++k) {
        const wfm_segment_t& seg = c->segs[k];
        // The composer leaves a segment that can play nothing at once.
        if (!segment_may_play(seg))
            continue;
        const uint64_t reps = std::max<uint64_t>(seg.repeats, 1);
        const bool silent = !seg.sources || seg.n_sources == 0;
        const bool ranged = seg.rangemask & (WFM_RANGE_COUNT | WFM_RANGE_OFF | WFM_RANGE_DELAY);
        const uint64_t n_draws = ranged ? reps : 1;
        if (n_draws > kDrawBudget - draws)
            return -1;
        draws += n_draws;
        for (uint64_t i = 0; i < n_draws; ++i) {
            // A count of 0 plays only the gaps, as does a segment without sources.
            const Drawn d = draw_segment(seg, 0, i, k);
            uint64_t one, with_count, all;
            if (!ov::checked_add(d.delay, d.off, &one) ||
                !ov::checked_add(one, silent ? 0 : d.count, &with_count) ||
                !ov::checked_mul(with_count, ranged ? uint64_t{1} : reps, &all) || !ov::checked_add(sum, all, &sum))
                return -1;
        }
    }
    *total = sum;
    return 0;
}

// NONE when c is null.
int32_t wfm_compose_seed_advance(const wfm_compose* c) { return c ? c->seed_advance : WFM_SEED_ADVANCE_NONE; }

// 1 when any segment may play a sample, 0 for a null c or when none can.
int wfm_compose_may_play(const wfm_compose* c) {
    if (!c)
        return 0;
    for (uint64_t k = 0; k < c->n_segs; ++k)
        if (segment_may_play(c->segs[k]))
            return 1;
    return 0;
}

// Counts instances turned into silent gaps by add_engine.
uint64_t wfm_compose_failed_instances(const wfm_compose* c) { return c ? c->failed : 0; }

// Also frees a composer that create left partly built: its null arrays are skipped or freed as
// null.
void wfm_compose_destroy(wfm_compose* c) {
    if (!c)
        return;
    if (c->engines)
        drop_engines(c);
    std::free(c->engines);
    std::free(c->gains);
    std::free(c->scratch);
    if (c->asked_snr)
        for (uint64_t k = 0; k < c->n_segs; ++k)
            std::free(c->asked_snr[k]);
    std::free(c->asked_snr);
    std::free(c->per_instance);
    wfm_segments_free(c->segs, c->n_segs);
    std::free(c);
}

// A copy of the segments as played. Pattern and code arrays are stripped, sums rewritten once get
// their asked SNRs back, and a per-instance sum gains its floor noise source, built from the
// setter's stored level and SNR. On failure everything built so far is freed.
wfm_segment_t* wfm_compose_played_segments(const wfm_compose* c, uint64_t* n_out) {
    if (n_out)
        *n_out = 0;
    if (!c || c->n_segs > SIZE_MAX / sizeof(wfm_segment_t))
        return nullptr;
    auto* out = static_cast<wfm_segment_t*>(std::calloc(static_cast<size_t>(c->n_segs), sizeof(wfm_segment_t)));
    if (!out)
        return nullptr;
    for (uint64_t k = 0; k < c->n_segs; ++k) {
        const wfm_segment_t& g = c->segs[k];
        out[k] = g;
        out[k].sources = nullptr;
        out[k].n_sources = 0;
        const uint64_t n = g.sources ? g.n_sources : 0;
        int appended = 0;
        const bool per_instance = c->per_instance && c->per_instance[k];
        // With no per-instance sum, setter is n and appended stays 0, so no extra source is made.
        const uint64_t setter = per_instance ? wfm_resolve_floor_setter(&g, &appended) : n;
        const uint64_t total = n + (appended ? 1 : 0);
        if (total == 0)
            continue;
        if (total > SIZE_MAX / sizeof(wfm_source_t)) {
            wfm_segments_free(out, c->n_segs);
            return nullptr;
        }
        auto* src = static_cast<wfm_source_t*>(std::calloc(static_cast<size_t>(total), sizeof(wfm_source_t)));
        if (!src) {
            wfm_segments_free(out, c->n_segs);
            return nullptr;
        }
        for (uint64_t i = 0; i < n; ++i) {
            src[i] = g.sources[i];
            src[i].bits = src[i].acq_code = src[i].data_code = src[i].sync = nullptr;
            src[i].symbols = nullptr;
            src[i].n_bits = src[i].n_symbols = src[i].n_acq_code = src[i].n_data_code = src[i].n_sync = 0;
            if (c->asked_snr && c->asked_snr[k])
                src[i].snr = c->asked_snr[k][i];
        }
        if (appended) {
            const wfm_source_t& r = g.sources[setter];
            src[n] = wfm_sum_floor_noise(&r, wfm_sum_floor(&r, g.fs, r.level, r.snr));
        }
        out[k].sources = src;
        out[k].n_sources = total;
    }
    if (n_out)
        *n_out = c->n_segs;
    return out;
}

// Fills up to cap records (segment, instance, start, delay, count, off) and returns the number of
// instances. Past cap, or with a null out, instances are counted without drawing. A sourceless
// segment advances start by its gaps only. For example, 2 reps of delay 5, count 100 and off 10
// start at 0 and 115.
uint64_t wfm_compose_spans(const wfm_segment_t* segs, uint64_t n, wfm_span_t* out, uint64_t cap) {
    if (!segs)
        return 0;
    uint64_t total = 0, start = 0;
    for (uint64_t k = 0; k < n; ++k) {
        const wfm_segment_t& seg = segs[k];
        const uint64_t reps = std::max<uint64_t>(seg.repeats, 1);
        const bool silent = !seg.sources || seg.n_sources == 0;
        for (uint64_t i = 0; i < reps; ++i) {
            if (!out || total >= cap) {
                // Past the capacity only the number matters: count the rest
                // without drawing them.
                total = sat_add(total, reps - i);
                break;
            }
            const Drawn d = draw_segment(seg, 0, i, k);
            out[total] = {k, i, start, d.delay, d.count, d.off};
            // A segment without sources plays only its gaps.
            start = sat_add(sat_add(start, d.delay), sat_add(silent ? 0 : d.count, d.off));
            ++total;
        }
    }
    return total;
}

} // extern "C"
