// Source-to-engine bridge: framing checks, frame assembly through the CCSDS
// kernel table, DSSS set-up and RRC pulse shaping for one scene source.
#include "wfm_synth_bridge.h"

#include <cstdlib>
#include <memory>

#include "ccsds/ccsds_core.h"
#include "ov/ov_checked.h"
#include "wfm/wfm_frame.h"
#include "wfm/wfm_pulse.h"
#include "wfm/wfm_synth.h"

namespace {

// Octets of data per Reed-Solomon codeword, in bits.
constexpr uint64_t kRsDataBits = 223 * 8;
// Most bits of one frame before convolutional coding.
constexpr uint64_t kMaxFrameBits = uint64_t{1} << 31;

// The attached sync marker, filled once (thread-safe first use) and only
// read afterwards.
const uint8_t* marker() {
    // The array holds one byte per bit, matching the length 32 that describe_frame gives the
    // marker field; every literal field here is stored this way.
    static const struct Marker {
        uint8_t bits[32];
        Marker() { ccsds_tm_asm_bits(bits); }
    } m;
    return m.bits;
}

// A bits pointer with a zero count counts as no payload, just as a missing pointer does.
bool has_bits(const wfm_source_t& s) { return s.bits && s.n_bits > 0; }

// Other source types ignore the pulse setting; wfm_source_size_error and wfm_source_to_synth both
// ask this so that the check and the install agree.
bool takes_pulse_shaping(int32_t type) {
    switch (type) {
    case wfm_src::pn:
    case wfm_src::bpsk:
    case wfm_src::qpsk:
    case wfm_src::bits:
    case wfm_src::symbols:
    case wfm_src::dsss:
        return true;
    default:
        return false;
    }
}

// A positive symbol rate selects continuous spreading; zero or below selects a burst.
bool continuous_dsss(const wfm_source_t& s) { return s.symbol_rate > 0.0; }

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// There is no bound check on d.fields; describe_frame adds at most six fields.
void add_literal(wfm_frame_desc_t& d, const uint8_t* bits, uint64_t len, uint64_t reps) {
    wfm_field_t& f = d.fields[d.n_fields++];
    f.seq.kind = WFM_SEQ_LITERAL;
    f.seq.len = len;
    f.seq.lit = bits;
    f.reps = reps;
}

// The index is stored plus one because a literal field left by the zeroed description carries 0,
// which must stay distinct from stage 0.
void add_derived(wfm_frame_desc_t& d, uint32_t stage, uint64_t bits) {
    wfm_field_t& f = d.fields[d.n_fields++];
    f.derived_by = stage + 1;
    f.derived_bits = bits;
}

// The frame description of a framed bits source (fields: ASM, preamble,
// sync, payload, CRC, RS check symbols, each when present; stages: CRC-16,
// Reed-Solomon, randomise, convolutional, each when set).
void describe_frame(const wfm_source_t& s, wfm_frame_desc_t& d) {
    // Resetting d leaves every literal field's derived_by at 0 and every unused stage zeroed.
    d = wfm_frame_desc_t{};
    // Stages take consecutive indices in the fixed order CRC, RS, randomise, convolutional,
    // skipping absent ones: CRC and convolutional alone give indices 0 and 1.
    uint32_t crc_stage = 0, rs_stage = 0, rand_stage = 0, conv_stage = 0, n_stages = 0;
    if (s.crc)
        crc_stage = n_stages++;
    if (s.rs_depth)
        rs_stage = n_stages++;
    if (s.randomise)
        rand_stage = n_stages++;
    if (s.conv)
        conv_stage = n_stages++;

    if (s.asm_)
        add_literal(d, marker(), 32, 1);
    if (s.n_acq_code > 0 && s.acq_reps > 0)
        add_literal(d, s.acq_code, s.n_acq_code, s.acq_reps);
    if (s.n_sync > 0)
        add_literal(d, s.sync, s.n_sync, 1);
    // The payload's index is where the CRC, RS and randomise stages begin.
    const uint32_t payload = d.n_fields;
    add_literal(d, s.bits, s.n_bits, 1);
    uint32_t crc_field = 0;
    if (s.crc) {
        crc_field = d.n_fields;
        add_derived(d, crc_stage, 16);
    }
    uint32_t rs_field = 0;
    if (s.rs_depth) {
        rs_field = d.n_fields;
        // Each codeword adds 32 check octets, so depth 4 gives 1024 bits.
        add_derived(d, rs_stage, uint64_t{256} * s.rs_depth);
    }
    d.n_stages = n_stages;
    // The CRC stage spans the payload through its own CRC field: payload at 2 and CRC at 3 give
    // start 2, count 2.
    if (s.crc)
        d.stages[crc_stage] = {WFM_STAGE_CRC16, payload, crc_field - payload + 1, 0, 0, 0};
    if (s.rs_depth)
        d.stages[rs_stage] = {WFM_STAGE_RS, payload, rs_field - payload + 1, s.rs_depth, 0, 0};
    if (s.randomise)
        d.stages[rand_stage] = {WFM_STAGE_RANDOMISE, payload, d.n_fields - payload,
                                static_cast<uint32_t>(s.randomise), 0, 0};
    // The convolutional stage spans every field from 0, ASM included.
    if (s.conv)
        d.stages[conv_stage] = {WFM_STAGE_CONV, 0, d.n_fields, 0, 2, 1};
}

// Bits of the unexpanded frame's literal fields, checked; false on overflow.
bool frame_literal_bits(const wfm_source_t& s, uint64_t* out) {
    // pre stays 0 unless both the code length and its repetitions are positive, as in
    // wfm_source_has_frame.
    uint64_t pre = 0, sum = 0;
    if (s.n_acq_code > 0 && s.acq_reps > 0 && !ov::checked_mul(s.n_acq_code, s.acq_reps, &pre))
        return false;
    return ov::checked_add(pre, s.n_sync, &sum) && ov::checked_add(sum, s.n_bits, out);
}

} // namespace

extern "C" {

int wfm_source_has_frame(const wfm_source_t* src) {
    if (!src)
        return 0;
    const wfm_source_t& s = *src;
    // s.crc is not in the list: a CRC with nothing else leaves the source unframed.
    return (s.n_acq_code > 0 && s.acq_reps > 0) || s.n_sync > 0 || s.asm_ || s.rs_depth ||
                   s.randomise || s.conv
               ? 1
               : 0;
}

const char* wfm_source_frame_error(const wfm_source_t* src) {
    // DSSS sources build their own burst and are checked in wfm_source_size_error instead.
    if (!wfm_source_has_frame(src) || src->type == wfm_src::dsss)
        return nullptr;
    const wfm_source_t& s = *src;
    if (s.type != wfm_src::bits)
        return "--acq-code/--sync frame a waveform, and a frame needs an explicit payload: use "
               "--type bits with --bits (--modulation bpsk|qpsk), or --type dsss to spread it";
    if (!has_bits(s))
        return "a frame needs a payload: --type bits with --acq-code/--sync also needs --bits";
    // Depths 1 to 5 and 8 pass.
    if (s.rs_depth > 5 && s.rs_depth != 8)
        return "--rs-depth must be 1, 2, 3, 4, 5 or 8 (CCSDS 131.0-B-3 4.3.5.1)";
    // Example: depth 2 with CRC needs n_bits = 2 x 1784 - 16 = 3552.
    if (s.rs_depth) {
        uint64_t with_crc;
        if (!ov::checked_add<uint64_t>(s.n_bits, s.crc ? 16 : 0, &with_crc) ||
            with_crc != kRsDataBits * s.rs_depth)
            return "--rs-depth needs the payload (plus its CRC, if any) to be exactly 223*depth "
                   "octets \u2014 virtual fill is not implemented, so a short frame is refused "
                   "rather than padded";
    }
    return nullptr;
}

uint64_t wfm_source_rrc_taps(const wfm_source_t* src) {
    if (!src || src->sps < 1 || src->rrc_span < 1)
        return 0;
    const uint64_t product = uint64_t(src->sps) * uint64_t(src->rrc_span); // < 2^62
    if (product > WFM_RRC_MAX_SPS_SPAN)
        return 0;
    // Example: sps 8 and span 6 give 97 taps; the bound allows at most 1048577.
    return 2 * product + 1;
}

const char* wfm_source_size_error(const wfm_source_t* src) {
    if (!src)
        return nullptr;
    const wfm_source_t& s = *src;
    if (s.pulse == 1 && takes_pulse_shaping(s.type)) {
        if (s.sps < 1 || s.rrc_span < 1)
            return "--pulse rrc needs --sps and --rrc-span of at least 1";
        if (wfm_source_rrc_taps(&s) == 0)
            return "--pulse rrc filter too long: --sps times --rrc-span must not exceed 524288";
    }
    if (s.type == wfm_src::dsss && !continuous_dsss(s)) {
        uint64_t frame = 0, chips = 0, pre = 0, samples = 0;
        // An sps of 0 or 1 both count as one sample per chip.
        const uint64_t sps1 = s.sps > 1 ? uint64_t(s.sps) : 1;
        // Example: sync 32, payload 100 and CRC give 148 bits; times a 31-chip code is 4588, plus
        // 127 x 4 acquisition chips is 5096; at sps 4 that is 20384 samples.
        const bool ok = ov::checked_add<uint64_t>(s.n_sync, s.n_bits, &frame) &&
                        ov::checked_add<uint64_t>(frame, s.crc ? 16 : 0, &frame) &&
                        ov::checked_mul(frame, s.n_data_code, &chips) &&
                        ov::checked_mul(s.n_acq_code, s.acq_reps, &pre) &&
                        ov::checked_add(chips, pre, &chips) &&
                        ov::checked_mul(chips, sps1, &samples);
        if (!ok || samples >= WFM_DSSS_MAX_BURST_SAMPLES)
            return "the DSSS burst is too long: its chips (--acq-code times --acq-reps, plus the "
                   "data code per frame bit) times --sps must stay below 2^31";
    }
    // Only literal bits are counted here; the derived fields and coding come from the layout in
    // wfm_source_attach_frame.
    if (s.type == wfm_src::bits && wfm_source_has_frame(&s)) {
        uint64_t bits = 0;
        if (!frame_literal_bits(s, &bits) || bits >= kMaxFrameBits)
            return "the frame is too long: --acq-code times --acq-reps, plus the sync word and the "
                   "payload, must stay below 2^31 bits";
    }
    return nullptr;
}

int wfm_source_attach_frame(wfm_synth_t* e, const wfm_source_t* src) {
    // Returning 0 for any other source lets callers invoke this on every source.
    if (!e || !src || src->type != wfm_src::bits || !has_bits(*src))
        return 0;
    const wfm_source_t& s = *src;
    const uint32_t modulation = static_cast<uint32_t>(s.modulation);
    if (!wfm_source_has_frame(&s))
        return wfm_synth_set_bits(e, s.bits, s.n_bits, modulation) == 0 ? 0 : -1;

    uint64_t literal = 0;
    // Repeated here because this entry point can be called without wfm_source_size_error.
    if (!frame_literal_bits(s, &literal) || literal >= kMaxFrameBits)
        return -1;
    wfm_frame_desc_t d;
    describe_frame(s, d);
    wfm_frame_desc_layout_t lay;
    // total_bits must fit size_t because the buffer holds one byte per bit.
    if (wfm_frame_desc_layout(&d, &lay) != 0 || lay.total_bits == 0 || lay.total_bits > SIZE_MAX)
        return -1;
    std::unique_ptr<uint8_t, FreeDeleter> buf(
        static_cast<uint8_t*>(std::malloc(static_cast<size_t>(lay.total_bits))));
    if (!buf)
        return -1;
    // A NULL context: every frame's convolutional register starts at 0, so the
    // one coded frame the engine cycles is the same each time round.
    wfm_frame_ops_t ops{};
    ccsds_tm_frame_ops(&ops, nullptr);
    // An assembly that fills fewer bits than the layout promised is a failure.
    if (wfm_frame_assemble(&d, &ops, buf.get(), lay.total_bits) != lay.total_bits)
        return -1;
    return wfm_synth_set_bits(e, buf.get(), static_cast<size_t>(lay.total_bits), modulation) == 0
               ? 0
               : -1;
}

int wfm_source_attach_dsss(wfm_synth_t* e, const wfm_source_t* src, double fs) {
    if (!e || !src || src->type != wfm_src::dsss)
        return 0;
    const wfm_source_t& s = *src;
    int rc;
    // data_none takes precedence, then an explicit payload; otherwise the engine spreads PRBS
    // data.
    if (continuous_dsss(s)) {
        const uint32_t data = s.data_none   ? WFM_DSSS_DATA_NONE
                              : has_bits(s) ? WFM_DSSS_DATA_BITS
                                            : WFM_DSSS_DATA_PRBS;
        // Example: fs 1e6, symbol rate 1000 and sps 10 give 100; an sps of 0 or below passes 0.
        const double cps = s.sps > 0 ? fs / (s.symbol_rate * s.sps) : 0.0;
        rc = wfm_synth_set_dsss_cont(e, s.data_code, s.n_data_code, data, s.bits, s.n_bits, cps);
    } else {
        // Burst mode hands over the acquisition code, data code, sync, payload and CRC flag for
        // the engine to build the burst.
        rc = wfm_synth_set_dsss(e, s.acq_code, s.n_acq_code, s.acq_reps, s.data_code, s.n_data_code,
                                s.sync, s.n_sync, s.bits, s.n_bits, s.crc);
    }
    // Every nonzero engine status becomes -1.
    return rc == 0 ? 0 : -1;
}

wfm_synth_t* wfm_source_to_synth(const wfm_source_t* src, double fs) {
    if (!src)
        return nullptr;
    const wfm_source_t& s = *src;
    // Each type missing the input it needs is refused before an engine is created.
    if (s.type == wfm_src::bits && !has_bits(s))
        return nullptr;
    if (s.type == wfm_src::symbols && !(s.symbols && s.n_symbols > 0))
        return nullptr;
    if (s.type == wfm_src::dsss) {
        // A burst whose chip count comes out 0 is refused.
        if (continuous_dsss(s) ? !(s.data_code && s.n_data_code > 0)
                               : wfm_frame_dsss_nchips(s.n_acq_code, s.acq_reps, s.n_data_code,
                                                       s.n_sync, s.n_bits, s.crc) == 0)
            return nullptr;
    }
    if (wfm_source_frame_error(&s) || wfm_source_size_error(&s))
        return nullptr;

    int32_t mode = 0;
    // The SNR rule may change mode as well as the SNR handed to the engine.
    const double snr = wfm_source_create_snr(&s, &mode, fs, s.snr);
    wfm_synth_t* e = wfm_synth_create(static_cast<uint32_t>(s.type), mode, s.seed, s.sps,
                                      static_cast<uint32_t>(s.pn_length), s.pn_poly, fs, s.freq,
                                      snr, s.f_end, s.lfsr);
    if (!e)
        return nullptr;
    // Payload bits, symbols and spreading are attached first; pulse shaping comes last, and each
    // step runs only if the earlier ones succeeded.
    bool ok = wfm_source_attach_frame(e, &s) == 0;
    if (ok && s.type == wfm_src::symbols)
        ok = wfm_synth_set_symbols(e, s.symbols, s.n_symbols) == 0;
    if (ok)
        ok = wfm_source_attach_dsss(e, &s, fs) == 0;
    if (ok && s.pulse == 1 && takes_pulse_shaping(s.type)) {
        // An engine asked for RRC that cannot have it is refused rather than
        // handed back with rectangular pulses under the same name.
        const uint64_t n = wfm_source_rrc_taps(&s);
        // n may be 0; the n > 0 test covers that, whatever malloc(0) returns.
        std::unique_ptr<float, FreeDeleter> taps(static_cast<float*>(std::malloc(n * sizeof(float))));
        ok = n > 0 && taps && wfm_rrc_taps(s.sps, s.rrc_span, taps.get(), s.rrc_beta) > 0.0 &&
             wfm_synth_set_rrc(e, taps.get(), static_cast<size_t>(n)) == 0;
    }
    // Any failed step destroys the engine, so no partly configured engine is ever returned.
    if (!ok) {
        wfm_synth_destroy(e);
        return nullptr;
    }
    return e;
}

} // extern "C"
