// Frame description and assembly: layout of a declarative frame, assembly
// through a kernel table with a built-in CRC-16, the receive-side check, the
// simple four-field frame and the DSSS burst chip builder.
//
// Sizes come from outside (Python, the command line, scene files) and are
// 64-bit: every product and sum in the layout is checked, and a description
// whose sizes do not add up is refused before anything is written, because
// the writers trust the layout they were sized from.
#include "wfm/wfm_frame.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"
#include "pn/pn_core.h"
#include "wfm/wfm_util.h"

namespace {

constexpr uint64_t kCrcBits = 16;

// ---- layout -----------------------------------------------------------------

bool stage_runs(const wfm_stage_t& s) { return s.n_fields != 0; }

bool stage_emits(const wfm_stage_t& s) { return s.emit_num != 0 && s.emit_den != 0; }

// A refusal of the layout or the assembly, with why (ov/ov_refuse.h).
[[gnu::format(printf, 1, 2)]] bool no(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ov::vrefuse(fmt, ap);
    va_end(ap);
    return false;
}

// The rules of the layout, in order. Returns false on any refusal; the caller
// then leaves the layout zeroed.
bool lay_out(const wfm_frame_desc_t& d, wfm_frame_desc_layout_t& L) {
    const uint32_t nf = d.n_fields, ns = d.n_stages;
    if (nf > WFM_FRAME_MAX_FIELDS || ns > WFM_FRAME_MAX_STAGES)
        return no("a description holds at most %d fields and %d stages", WFM_FRAME_MAX_FIELDS, WFM_FRAME_MAX_STAGES);
    L.n_fields = nf;
    L.n_stages = ns;

    for (uint32_t s = 0; s < ns; ++s) {
        const wfm_stage_t& st = d.stages[s];
        if (stage_runs(st) && uint64_t{st.first_field} + st.n_fields > nf)
            return no("stage %u covers fields past the last one (%u)", s, nf);
    }

    // Own bits: what a field holds by itself, before stages derive anything.
    uint64_t own[WFM_FRAME_MAX_FIELDS] = {};
    for (uint32_t k = 0; k < nf; ++k) {
        const wfm_field_t& f = d.fields[k];
        if (f.derived_by != 0 || f.seq.len == 0)
            continue;
        if (!ov::checked_mul(f.seq.len, std::max<uint64_t>(f.reps, 1), &own[k]))
            return no("field %u: its bits times reps overflow 64 bits", k);
    }

    for (uint32_t k = 0; k < nf; ++k) {
        const wfm_field_t& f = d.fields[k];
        if (f.derived_by == 0) {
            L.field_bits[k] = own[k];
            continue;
        }
        const uint32_t h = f.derived_by - 1;
        if (h >= ns)
            return no("field %u: derived_by names stage %u, which does not exist", k, h);
        const wfm_stage_t& st = d.stages[h];
        if (!stage_runs(st))
            continue; // produced by a stage that does not run: empty
        if (uint64_t{st.first_field} + st.n_fields != uint64_t{k} + 1)
            return no("field %u: a derived field must be the last field of its stage %u", k, h);
        // The CRC kernel always fills exactly 16 bits; any other size would
        // leave the CRC over payload bits or leave derived bits unwritten.
        if (st.kind == WFM_STAGE_CRC16 && f.derived_bits != kCrcBits)
            return no("field %u: a CRC-16 stage's field needs derived_bits 16", k);
        uint64_t covered = 0;
        for (uint32_t j = st.first_field; j <= k; ++j)
            if (!ov::checked_add(covered, own[j], &covered))
                return no("the frame's bits overflow 64 bits");
        L.field_bits[k] = covered > 0 ? f.derived_bits : 0;
    }

    uint64_t off = 0;
    for (uint32_t k = 0; k < nf; ++k) {
        L.field_off[k] = off;
        if (!ov::checked_add(off, L.field_bits[k], &off))
            return no("the frame's bits overflow 64 bits");
    }
    L.frame_bits = off;

    for (uint32_t s = 0; s < ns; ++s) {
        const wfm_stage_t& st = d.stages[s];
        if (!stage_runs(st))
            continue;
        uint64_t bits = 0;
        for (uint32_t j = st.first_field; j < st.first_field + st.n_fields; ++j)
            bits += L.field_bits[j]; // a subset of frame_bits: cannot wrap
        if (bits == 0)
            continue; // recorded as 0/0: skipped by assembly and check
        L.stage[s].first = L.field_off[st.first_field];
        L.stage[s].bits = bits;
        // The CRC occupies the span's last 16 bits; they must be the last
        // covered field, or the CRC would be written over other fields.
        if (st.kind == WFM_STAGE_CRC16 &&
            L.field_bits[st.first_field + st.n_fields - 1] != kCrcBits)
            return no("stage %u: a CRC-16 stage must end with its 16-bit CRC field", s);
    }

    uint64_t total = L.frame_bits;
    for (uint32_t s = 0; s < ns; ++s) {
        const wfm_stage_t& st = d.stages[s];
        const uint64_t w = L.stage[s].bits;
        if (!stage_emits(st) || w == 0)
            continue;
        // CRC-16 inserts in place and never writes a new stream: a rate on it
        // would report a longer frame whose front nobody writes.
        if (st.kind == WFM_STAGE_CRC16)
            return no("stage %u: a CRC-16 stage writes in place (emit_num and emit_den 0)", s);
        uint64_t scaled;
        if (!ov::checked_mul(uint64_t{st.emit_num}, w, &scaled))
            return no("stage %u: its emitted bits overflow 64 bits", s);
        scaled /= st.emit_den;
        // A stream shorter than the frame would put the frame's start (built
        // at the output's tail) before the output buffer.
        if (scaled < w)
            return no("stage %u must emit at least the bits it covers (emit_num >= emit_den)", s);
        if (!ov::checked_add(L.frame_bits - w, scaled, &total))
            return no("the frame's bits overflow 64 bits");
    }
    L.total_bits = total;
    return true;
}

bool lay_out_or_zero(const wfm_frame_desc_t& d, wfm_frame_desc_layout_t& L) {
    L = wfm_frame_desc_layout_t{};
    if (lay_out(d, L))
        return true;
    L = wfm_frame_desc_layout_t{};
    return false;
}

// ---- built-in CRC-16 (polynomial 0x1021, initial 0xFFFF, MSB first) ----------
// The register itself is crc16() of the waveform helpers: the frame stage and
// the Python function must never disagree.

inline uint16_t crc16_bits(const uint8_t* bits, uint64_t n) { return crc16(bits, n); }

uint16_t read_crc(const uint8_t* bits) {
    uint32_t v = 0;
    for (uint64_t j = 0; j < kCrcBits; ++j)
        v = (v << 1) | (bits[j] & 1u);
    return static_cast<uint16_t>(v);
}

int crc16_in_unit(const wfm_stage_t*, uint8_t* bits, uint64_t nbits, void*) {
    if (nbits < kCrcBits + 1)
        return -1;
    const uint64_t body = nbits - kCrcBits;
    const uint16_t crc = crc16_bits(bits, body);
    for (uint64_t j = 0; j < kCrcBits; ++j)
        bits[body + j] = static_cast<uint8_t>((crc >> (kCrcBits - 1 - j)) & 1u);
    return 0;
}

int crc16_undo(const wfm_stage_t*, uint8_t* bits, uint64_t nbits, wfm_stage_check_t* result,
               void*) {
    if (nbits < kCrcBits + 1)
        return -1;
    const uint64_t body = nbits - kCrcBits;
    const bool ok = crc16_bits(bits, body) == read_crc(bits + body);
    if (result) {
        result->units = 1;
        result->ok = ok ? 1 : 0;
        result->checked = 1;
    }
    return 0;
}

// ---- kernel table -------------------------------------------------------------

// A table is in use when it has entries; a NULL or empty table means CRC-16 only.
bool has_table(const wfm_frame_ops_t* ops) { return ops && ops->count != 0; }

const wfm_stage_ops_t* find_entry(const wfm_frame_ops_t* ops, uint32_t kind) {
    if (!has_table(ops))
        return nullptr;
    for (uint32_t i = 0; i < ops->count; ++i)
        if (ops->ops[i].kind == kind)
            return &ops->ops[i];
    return nullptr;
}

// Everything about the stages that can be known without running them.
bool stages_assemblable(const wfm_frame_desc_t& d, const wfm_frame_desc_layout_t& L,
                        const wfm_frame_ops_t* ops) {
    if (has_table(ops) && !ops->ops)
        return no("the kernel table holds no kernels");
    for (uint32_t s = 0; s < d.n_stages; ++s) {
        if (L.stage[s].bits == 0)
            continue;
        const wfm_stage_t& st = d.stages[s];
        const wfm_stage_ops_t* e = find_entry(ops, st.kind);
        if (!e) {
            if (st.kind != WFM_STAGE_CRC16)
                return no("stage %u: no kernel for its kind %u", s, st.kind);
            continue;
        }
        if ((e->in_unit != nullptr) == (e->emit != nullptr))
            return no("stage %u: its kernel must either work in place or emit", s);
        // An in-place kernel cannot fill the longer stream a rate announces.
        if (e->in_unit && stage_emits(st))
            return no("stage %u: its kind works in place (emit_num and emit_den 0)", s);
    }
    return true;
}

// ---- fields -----------------------------------------------------------------

// A seed whose low reg_bits bits are all zero would give a register stuck at
// zero and a constant field; it behaves as seed 1, as seed 0 does.
uint64_t usable_seed(uint64_t seed, uint32_t reg_bits) {
    const uint64_t mask = reg_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << reg_bits) - 1;
    return (seed & mask) == 0 ? 1 : seed;
}

bool field_writable(const wfm_field_t& f) {
    switch (f.seq.kind) {
    case WFM_SEQ_LITERAL:
        return f.seq.lit != nullptr;
    case WFM_SEQ_PN:
    case WFM_SEQ_GOLD:
    case WFM_SEQ_DOTTED:
        return true;
    default:
        return false;
    }
}

// Writes the field's len bits at dst; false when a generator is refused.
bool write_sequence(const wfm_seq_t& q, uint8_t* dst) {
    const uint64_t len = q.len;
    switch (q.kind) {
    case WFM_SEQ_LITERAL:
        for (uint64_t j = 0; j < len; ++j)
            dst[j] = q.lit[j] & 1u;
        return true;
    case WFM_SEQ_DOTTED:
        for (uint64_t j = 0; j < len; ++j)
            dst[j] = static_cast<uint8_t>(1u - (j & 1u));
        return true;
    case WFM_SEQ_PN: {
        uint64_t poly = q.poly;
        if (poly == 0 && q.reg_bits >= 2 && q.reg_bits <= 64)
            poly = mls_poly(q.reg_bits);
        pn_t* pn = pn_create(poly, usable_seed(q.seed, q.reg_bits), q.reg_bits,
                             static_cast<int32_t>(q.lfsr));
        if (!pn)
            return false;
        const size_t got = pn_generate(pn, len, dst, len);
        pn_destroy(pn);
        return got == len;
    }
    case WFM_SEQ_GOLD: {
        gold_t* g = gold_create(q.taps_a, usable_seed(q.seed_a, q.reg_bits), q.taps_b,
                                usable_seed(q.seed_b, q.reg_bits), q.reg_bits);
        if (!g)
            return false;
        const size_t got = gold_generate(g, len, dst, len);
        gold_destroy(g);
        return got == len;
    }
    default:
        return false;
    }
}

// Fills a field of `bits` bits whose first len bits are written: the sequence
// is copied after itself, doubling, until the field is full.
void repeat_fill(uint8_t* dst, uint64_t len, uint64_t bits) {
    uint64_t filled = len;
    while (filled < bits) {
        const uint64_t n = std::min(filled, bits - filled);
        std::memcpy(dst + filled, dst, n);
        filled += n;
    }
}

uint64_t assemble(const wfm_frame_desc_t& d, const wfm_frame_ops_t* ops, uint8_t* out,
                  uint64_t cap) {
    wfm_frame_desc_layout_t L;
    if (!lay_out_or_zero(d, L))
        return 0;
    if (L.total_bits == 0)
        return no("the description holds no bits"), 0;
    if (L.total_bits > cap)
        return 0;
    if (!stages_assemblable(d, L, ops))
        return 0;
    for (uint32_t k = 0; k < d.n_fields; ++k)
        if (L.field_bits[k] != 0 && d.fields[k].derived_by == 0 && !field_writable(d.fields[k]))
            return no("field %u: a literal field needs its bits, a kind 0 to 3", k), 0;

    // The unexpanded frame sits at the tail, so that a stage writing a longer
    // stream from the front reads each frame bit before overwriting it.
    uint8_t* base = out + (L.total_bits - L.frame_bits);
    for (uint32_t k = 0; k < d.n_fields; ++k) {
        const uint64_t bits = L.field_bits[k];
        if (bits == 0)
            continue;
        uint8_t* dst = base + L.field_off[k];
        const wfm_field_t& f = d.fields[k];
        if (f.derived_by != 0) {
            // Filled by its stage; zeroed first so that a stage which only
            // transforms its span never passes on stale buffer contents.
            std::memset(dst, 0, bits);
            continue;
        }
        if (!write_sequence(f.seq, dst)) {
            const bool generated = f.seq.kind == WFM_SEQ_PN || f.seq.kind == WFM_SEQ_GOLD;
            if (generated && (f.seq.reg_bits < 1 || f.seq.reg_bits > 64))
                no("field %u: a generated field needs reg_bits, its register length 1 to 64", k);
            return 0;
        }
        repeat_fill(dst, f.seq.len, bits);
    }

    void* ctx = ops ? ops->ctx : nullptr;
    for (uint32_t s = 0; s < d.n_stages; ++s) {
        const wfm_stage_span_t span = L.stage[s];
        if (span.bits == 0)
            continue;
        const wfm_stage_t* st = &d.stages[s];
        const wfm_stage_ops_t* e = find_entry(ops, st->kind);
        if (!e) { // only CRC-16 gets here (checked above)
            if (crc16_in_unit(st, base + span.first, span.bits, nullptr) != 0)
                return 0;
        } else if (e->in_unit) {
            if (e->in_unit(st, base + span.first, span.bits, ctx) != 0)
                return 0;
        } else if (e->emit(st, base, L.frame_bits, out, cap, ctx) != L.total_bits) {
            return 0;
        }
    }
    return L.total_bits;
}

// ---- four-field frame ---------------------------------------------------------

void describe(const wfm_frame_t& fr, wfm_frame_desc_t& d) {
    d = wfm_frame_desc_t{};
    if (fr.preamble_reps != 0) {
        d.fields[0].seq = fr.preamble;
        d.fields[0].reps = fr.preamble_reps;
    }
    d.fields[1].seq = fr.sync;
    d.fields[2].seq = fr.payload;
    d.fields[3].derived_by = 1;
    d.fields[3].derived_bits = kCrcBits;
    d.n_fields = 4;
    d.stages[0].kind = WFM_STAGE_CRC16;
    d.stages[0].first_field = 2;
    d.stages[0].n_fields = fr.crc != 0 ? 2 : 0;
    d.n_stages = 1;
}

// The burst frame of a DSSS burst: literal sync and payload, no preamble.
void describe_burst(const uint8_t* sync, uint64_t sync_len, const uint8_t* payload,
                    uint64_t payload_len, int32_t crc, wfm_frame_desc_t& d) {
    wfm_frame_t fr{};
    fr.sync.kind = WFM_SEQ_LITERAL;
    fr.sync.len = sync_len;
    fr.sync.lit = sync;
    fr.payload.kind = WFM_SEQ_LITERAL;
    fr.payload.len = payload_len;
    fr.payload.lit = payload;
    fr.crc = crc != 0 ? 1 : 0;
    describe(fr, d);
}

// Chip count of a burst whose frame has F bits; false on overflow.
bool burst_chips(uint64_t acq_len, uint64_t acq_reps, uint64_t code_len, uint64_t F,
                 uint64_t* count) {
    uint64_t data, acq;
    return ov::checked_mul(code_len, F, &data) && ov::checked_mul(acq_len, acq_reps, &acq) &&
           ov::checked_add(data, acq, count);
}

} // namespace

OV_EXTERN_C_BEGIN

int wfm_frame_desc_layout(const wfm_frame_desc_t* desc, wfm_frame_desc_layout_t* layout) {
    if (!desc || !layout)
        return -1;
    return lay_out_or_zero(*desc, *layout) ? 0 : -1;
}

uint64_t wfm_frame_assemble(const wfm_frame_desc_t* desc, const wfm_frame_ops_t* ops, uint8_t* out,
                            uint64_t cap) {
    if (!desc || !out)
        return 0;
    return assemble(*desc, ops, out, cap);
}

int wfm_frame_check(const wfm_frame_desc_t* desc, const wfm_frame_ops_t* ops, uint8_t* rx,
                    wfm_frame_check_t* result) {
    if (!desc || !rx)
        return -1;
    wfm_frame_desc_layout_t L;
    if (!lay_out_or_zero(*desc, L))
        return -1;
    if (has_table(ops) && !ops->ops)
        return -1;
    void* ctx = ops ? ops->ctx : nullptr;

    wfm_frame_check_t r{};
    r.n_stages = desc->n_stages;
    bool undone[WFM_FRAME_MAX_STAGES] = {};
    int rc = 0;
    for (uint32_t i = desc->n_stages; i-- > 0;) {
        const wfm_stage_span_t span = L.stage[i];
        if (span.bits == 0)
            continue;
        const wfm_stage_t* st = &desc->stages[i];
        const wfm_stage_ops_t* e = find_entry(ops, st->kind);
        wfm_stage_undo_fn undo = e ? e->undo : (st->kind == WFM_STAGE_CRC16 ? crc16_undo : nullptr);
        if (!undo)
            continue; // nothing to undo with: not checked
        if (undo(st, rx + span.first, span.bits, &r.stage[i], e ? ctx : nullptr) != 0) {
            rc = -1;
            break;
        }
        undone[i] = true;
        ++r.n_checked;
    }
    if (result)
        *result = r;
    if (rc != 0 || r.n_checked == 0)
        return -1;
    for (uint32_t i = 0; i < desc->n_stages; ++i)
        if (undone[i] && r.stage[i].ok != r.stage[i].units)
            return 0;
    return 1;
}

int wfm_frame_desc_crc_ok(const wfm_frame_desc_t* desc, const uint8_t* rx) {
    if (!desc || !rx)
        return -1;
    wfm_frame_desc_layout_t L;
    if (!lay_out_or_zero(*desc, L) || desc->n_stages == 0)
        return -1;
    for (uint32_t s = 0; s < desc->n_stages; ++s) {
        const wfm_stage_t& st = desc->stages[s];
        const wfm_stage_span_t span = L.stage[s];
        if (st.kind != WFM_STAGE_CRC16 || span.bits == 0)
            continue;
        // The layout holds the CRC field of a running CRC-16 stage to 16 bits.
        const uint64_t e = L.field_bits[st.first_field + st.n_fields - 1];
        if (e != kCrcBits || e > span.bits)
            return -1;
        const uint8_t* p = rx + span.first;
        return crc16_bits(p, span.bits - e) == read_crc(p + span.bits - e) ? 1 : 0;
    }
    return -1;
}

int wfm_frame_describe(const wfm_frame_t* frame, wfm_frame_desc_t* desc) {
    if (!frame || !desc)
        return -1;
    describe(*frame, *desc);
    return 0;
}

int wfm_frame_layout(const wfm_frame_t* frame, wfm_frame_layout_t* layout) {
    if (!frame || !layout)
        return -1;
    *layout = wfm_frame_layout_t{};
    wfm_frame_desc_t d;
    describe(*frame, d);
    wfm_frame_desc_layout_t L;
    if (!lay_out_or_zero(d, L))
        return -1;
    layout->preamble_off = L.field_off[0];
    layout->preamble_bits = L.field_bits[0];
    layout->sync_off = L.field_off[1];
    layout->sync_bits = L.field_bits[1];
    layout->payload_off = L.field_off[2];
    layout->payload_bits = L.field_bits[2];
    layout->crc_off = L.field_off[3];
    layout->crc_bits = L.field_bits[3];
    layout->total_bits = L.frame_bits;
    return 0;
}

uint64_t wfm_frame_nbits(const wfm_frame_t* frame) {
    wfm_frame_layout_t lay;
    return wfm_frame_layout(frame, &lay) == 0 ? lay.total_bits : 0;
}

uint64_t wfm_frame_bits(const wfm_frame_t* frame, uint8_t* out, uint64_t cap) {
    if (!frame || !out)
        return 0;
    wfm_frame_desc_t d;
    describe(*frame, d);
    return assemble(d, nullptr, out, cap);
}

int wfm_frame_crc_ok(const wfm_frame_t* frame, const uint8_t* rx) {
    if (!frame || !rx)
        return -1;
    wfm_frame_desc_t d;
    describe(*frame, d);
    return wfm_frame_desc_crc_ok(&d, rx);
}

uint64_t wfm_frame_dsss_nchips(uint64_t acq_len, uint64_t acq_reps, uint64_t code_len,
                               uint64_t sync_len, uint64_t payload_len, int32_t crc) {
    wfm_frame_desc_t d;
    describe_burst(nullptr, sync_len, nullptr, payload_len, crc, d);
    wfm_frame_desc_layout_t L;
    if (!lay_out_or_zero(d, L))
        return 0;
    const uint64_t F = L.frame_bits;
    uint64_t count;
    if ((F > 0 && code_len == 0) || !burst_chips(acq_len, acq_reps, code_len, F, &count))
        return 0;
    return count;
}

uint64_t wfm_frame_dsss_chips(const uint8_t* acq, uint64_t acq_len, uint64_t acq_reps,
                              const uint8_t* code, uint64_t code_len, const uint8_t* sync,
                              uint64_t sync_len, const uint8_t* payload, uint64_t payload_len,
                              int32_t crc, uint8_t* out) {
    const uint64_t count =
        wfm_frame_dsss_nchips(acq_len, acq_reps, code_len, sync_len, payload_len, crc);
    if (count == 0 || !out)
        return 0;
    wfm_frame_desc_t d;
    describe_burst(sync, sync_len, payload, payload_len, crc, d);
    wfm_frame_desc_layout_t L;
    lay_out_or_zero(d, L); // accepted above
    const uint64_t F = L.frame_bits;
    const bool acq_used = acq_len != 0 && acq_reps != 0;
    if ((acq_used && !acq) || (F > 0 && !code))
        return 0;

    uint8_t* frame = nullptr;
    if (F > 0) {
        frame = static_cast<uint8_t*>(std::malloc(F));
        if (!frame)
            return 0;
        if (assemble(d, nullptr, frame, F) != F) {
            std::free(frame);
            return 0;
        }
    }

    uint8_t* o = out;
    if (acq_used) {
        for (uint64_t j = 0; j < acq_len; ++j)
            o[j] = acq[j] & 1u;
        repeat_fill(o, acq_len, acq_len * acq_reps); // the product was checked
        o += acq_len * acq_reps;
    }
    for (uint64_t b = 0; b < F; ++b) {
        const uint8_t bit = frame[b];
        for (uint64_t j = 0; j < code_len; ++j)
            o[j] = (code[j] ^ bit) & 1u;
        o += code_len;
    }
    std::free(frame);
    return count;
}

OV_EXTERN_C_END
