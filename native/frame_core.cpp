// Frame object: a frame description with its layout and, once built, its
// bits; literal fields are private copies, so the caller's arrays may go away.
#include "frame/frame_core.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ccsds/ccsds_core.h"
#include "ov/ov_checked.h"
#include "ov/ov_refuse.h"
#include "wfm/wfm_frame.h"

struct frame_t {
    wfm_frame_desc_t desc;
    wfm_frame_desc_layout_t desc_layout; // zero until built
    wfm_frame_t named;
    wfm_frame_layout_t named_layout; // zero unless made by frame_create
    // Copies of literal bits. The named fields' copies and the added fields'
    // copies live in separate slots, so an added field whose index meets a
    // named field's slot (a description that started empty) never shares or
    // overwrites a copy: each is freed exactly once.
    uint8_t* named_copy[3];
    uint8_t* field_copy[WFM_FRAME_MAX_FIELDS];
    uint8_t* bits; // non-NULL <=> built
    uint64_t nbits;
};

namespace {

// One named field as the creators receive it.
struct NamedField {
    uint32_t kind;
    const uint8_t* lit;
    uint64_t lit_len;
    uint64_t nbits;
    uint64_t poly, seed;
    uint32_t reg_bits, lfsr;
    uint64_t taps_a, seed_a, taps_b, seed_b;
};

uint8_t* copy_bits(const uint8_t* src, uint64_t n) {
    if (n > SIZE_MAX)
        return nullptr;
    auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
    if (p)
        std::memcpy(p, src, static_cast<size_t>(n));
    return p;
}

// Fills a sequence: a generated kind takes its bit count and no array, a
// literal its own copy (kept in *slot) of a non-empty array. False when the
// copy cannot be made.
bool fill_seq(wfm_seq_t& q, const NamedField& f, uint8_t** slot) {
    q = wfm_seq_t{};
    q.kind = f.kind;
    q.poly = f.poly;
    q.seed = f.seed;
    q.reg_bits = f.reg_bits;
    q.lfsr = f.lfsr;
    q.taps_a = f.taps_a;
    q.seed_a = f.seed_a;
    q.taps_b = f.taps_b;
    q.seed_b = f.seed_b;
    if (f.kind != WFM_SEQ_LITERAL) {
        q.len = f.nbits;
        return true;
    }
    q.len = f.lit ? f.lit_len : 0;
    if (q.len == 0)
        return true;
    if (!(*slot = copy_bits(f.lit, q.len)))
        return false;
    q.lit = *slot;
    return true;
}

void free_frame(frame_t* f) {
    if (!f)
        return;
    for (uint8_t* p : f->named_copy)
        std::free(p);
    for (uint8_t* p : f->field_copy)
        std::free(p);
    std::free(f->bits);
    std::free(f);
}

// Step 1 of both creators: a zeroed object holding the named fields.
frame_t* make_named(const NamedField& pre, uint64_t pre_reps, const NamedField& sync, const NamedField& pay,
                    uint32_t crc) {
    auto* f = static_cast<frame_t*>(std::calloc(1, sizeof(frame_t)));
    if (!f)
        return nullptr;
    f->named.preamble_reps = pre_reps;
    f->named.crc = crc != 0 ? 1 : 0;
    if (!fill_seq(f->named.preamble, pre, &f->named_copy[0]) || !fill_seq(f->named.sync, sync, &f->named_copy[1]) ||
        !fill_seq(f->named.payload, pay, &f->named_copy[2])) {
        free_frame(f);
        return nullptr;
    }
    return f;
}

// Assembles the description with the CCSDS kernels into a fresh buffer of
// the layout's total; false (nothing kept) on any failure.
bool assemble_into(frame_t* f, uint64_t total) {
    if (total == 0) {
        ov::refuse("the description holds no bits");
        return false;
    }
    if (total > SIZE_MAX)
        return false;
    auto* buf = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(total)));
    if (!buf)
        return false;
    wfm_frame_ops_t ops{};
    ccsds_tm_frame_ops(&ops, nullptr);
    if (wfm_frame_assemble(&f->desc, &ops, buf, total) != total) {
        std::free(buf);
        return false;
    }
    f->bits = buf;
    f->nbits = total;
    return true;
}

bool built(const frame_t* f) { return f->bits != nullptr; }

NamedField named_field(uint32_t kind, const uint8_t* lit, uint64_t lit_len, uint64_t nbits, uint64_t poly,
                       uint64_t seed, uint32_t reg_bits, uint32_t lfsr, uint64_t taps_a, uint64_t seed_a,
                       uint64_t taps_b, uint64_t seed_b) {
    return {kind, lit, lit_len, nbits, poly, seed, reg_bits, lfsr, taps_a, seed_a, taps_b, seed_b};
}

} // namespace

// The 38 creation parameters, written once for both creators.
#define FRAME_CREATE_PARAMS                                                                                        \
    uint32_t pre_kind, const uint8_t *pre_lit, uint64_t pre_lit_len, uint64_t pre_nbits, uint64_t pre_reps,        \
        uint64_t pre_poly, uint64_t pre_seed, uint32_t pre_reg_bits, uint32_t pre_lfsr, uint64_t pre_taps_a,       \
        uint64_t pre_seed_a, uint64_t pre_taps_b, uint64_t pre_seed_b, uint32_t sync_kind, const uint8_t *sync_lit, \
        uint64_t sync_lit_len, uint64_t sync_nbits, uint64_t sync_poly, uint64_t sync_seed, uint32_t sync_reg_bits,  \
        uint32_t sync_lfsr, uint64_t sync_taps_a, uint64_t sync_seed_a, uint64_t sync_taps_b, uint64_t sync_seed_b,  \
        uint32_t pay_kind, const uint8_t *pay_lit, uint64_t pay_lit_len, uint64_t pay_nbits, uint64_t pay_poly,      \
        uint64_t pay_seed, uint32_t pay_reg_bits, uint32_t pay_lfsr, uint64_t pay_taps_a, uint64_t pay_seed_a,       \
        uint64_t pay_taps_b, uint64_t pay_seed_b, uint32_t crc
#define FRAME_NAMED_ARGS                                                                                            \
    named_field(pre_kind, pre_lit, pre_lit_len, pre_nbits, pre_poly, pre_seed, pre_reg_bits, pre_lfsr, pre_taps_a,  \
                pre_seed_a, pre_taps_b, pre_seed_b),                                                                \
        pre_reps,                                                                                                   \
        named_field(sync_kind, sync_lit, sync_lit_len, sync_nbits, sync_poly, sync_seed, sync_reg_bits, sync_lfsr,  \
                    sync_taps_a, sync_seed_a, sync_taps_b, sync_seed_b),                                            \
        named_field(pay_kind, pay_lit, pay_lit_len, pay_nbits, pay_poly, pay_seed, pay_reg_bits, pay_lfsr,          \
                    pay_taps_a, pay_seed_a, pay_taps_b, pay_seed_b),                                                \
        crc

OV_EXTERN_C_BEGIN

// ---- lifecycle ------------------------------------------------------------------

frame_t* frame_create(FRAME_CREATE_PARAMS) {
    frame_t* f = make_named(FRAME_NAMED_ARGS);
    if (!f)
        return nullptr;
    // The named frame as a four-field description with its CRC-16 stage. A
    // simple frame has no emitting stage, so the named total is the whole frame
    // and assembly needs no kernel table beyond the built-in CRC-16.
    wfm_frame_describe(&f->named, &f->desc);
    const bool laid = wfm_frame_layout(&f->named, &f->named_layout) == 0 &&
                      wfm_frame_desc_layout(&f->desc, &f->desc_layout) == 0;
    const uint64_t total = f->named_layout.total_bits;
    uint8_t* buf = laid && total != 0 && total <= SIZE_MAX ? static_cast<uint8_t*>(std::malloc(total)) : nullptr;
    if (!buf || wfm_frame_assemble(&f->desc, nullptr, buf, total) != total) {
        std::free(buf);
        free_frame(f);
        return nullptr;
    }
    f->bits = buf;
    f->nbits = total;
    return f;
}

frame_t* frame_create_desc(FRAME_CREATE_PARAMS) {
    frame_t* f = make_named(FRAME_NAMED_ARGS);
    if (!f)
        return nullptr;
    // Named fields that lay out to nothing leave an empty description, so the
    // first added field gets index 0.
    if (wfm_frame_nbits(&f->named) != 0)
        wfm_frame_describe(&f->named, &f->desc);
    return f;
}

#undef FRAME_CREATE_PARAMS
#undef FRAME_NAMED_ARGS

void frame_destroy(frame_t* f) { free_frame(f); }

// ---- description ------------------------------------------------------------------

int32_t frame_add_field(frame_t* f, const uint8_t* lit, uint64_t lit_len, uint32_t kind, uint64_t gen_len,
                        uint64_t reps, uint64_t poly, uint64_t seed, uint32_t reg_bits, uint32_t lfsr,
                        uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b, uint32_t derived_by,
                        uint64_t derived_bits) {
    if (!f || built(f) || f->desc.n_fields >= WFM_FRAME_MAX_FIELDS)
        return -1;
    const uint32_t k = f->desc.n_fields;
    wfm_field_t field{};
    uint8_t* copy = nullptr;
    if (derived_by != 0) {
        field.derived_by = derived_by;
        field.derived_bits = derived_bits;
    } else {
        const NamedField spec = named_field(kind, lit, lit_len, gen_len, poly, seed, reg_bits, lfsr, taps_a, seed_a,
                                            taps_b, seed_b);
        if (!fill_seq(field.seq, spec, &copy))
            return -1;
    }
    field.reps = reps;
    f->field_copy[k] = copy; // slots at and past the field count are always empty
    f->desc.fields[k] = field;
    f->desc.n_fields = k + 1;
    return static_cast<int32_t>(k);
}

int32_t frame_add_stage(frame_t* f, uint32_t kind, uint32_t first_field, uint32_t n_fields, uint32_t depth,
                        uint32_t emit_num, uint32_t emit_den) {
    if (!f || built(f) || f->desc.n_stages >= WFM_FRAME_MAX_STAGES)
        return -1;
    const uint32_t s = f->desc.n_stages;
    f->desc.stages[s] = wfm_stage_t{kind, first_field, n_fields, depth, emit_num, emit_den};
    f->desc.n_stages = s + 1;
    return static_cast<int32_t>(s);
}

int frame_build(frame_t* f) {
    if (!f)
        return -1;
    if (built(f))
        return ov::refuse_status(-1, "the frame is already built");
    if (wfm_frame_desc_layout(&f->desc, &f->desc_layout) == 0 && assemble_into(f, f->desc_layout.total_bits))
        return 0;
    // A refused build leaves the object as unbuilt as before, so it can be
    // changed and built again.
    f->desc_layout = wfm_frame_desc_layout_t{};
    f->nbits = 0;
    return -1;
}

// ---- frames -----------------------------------------------------------------------

uint64_t frame_nbits(const frame_t* f) { return f ? f->nbits : 0; }

uint64_t frame_bits_max_out(const frame_t* f, uint64_t n) {
    if (!f)
        return 0;
    uint64_t need;
    return ov::checked_mul(n, f->nbits, &need) ? need : UINT64_MAX;
}

uint64_t frame_bits(const frame_t* f, uint64_t n, uint8_t* out, uint64_t capacity) {
    if (!f || !out || f->nbits == 0)
        return 0;
    const uint64_t nb = f->nbits;
    uint64_t k = capacity / nb;
    if (n < k)
        k = n;
    for (uint64_t i = 0; i < k; ++i)
        std::memcpy(out + i * nb, f->bits, static_cast<size_t>(nb));
    return k * nb;
}

void frame_layout(wfm_frame_layout_t* out, const frame_t* f) {
    if (out)
        *out = f ? f->named_layout : wfm_frame_layout_t{};
}

int frame_crc_ok(const frame_t* f, const uint8_t* rx, uint64_t len) {
    if (!f || !rx)
        return -1;
    uint64_t need = f->nbits;
    if (!built(f)) {
        wfm_frame_desc_layout_t L;
        if (wfm_frame_desc_layout(&f->desc, &L) != 0)
            return -1;
        need = L.total_bits;
    }
    if (len < need)
        return -1;
    return wfm_frame_desc_crc_ok(&f->desc, rx);
}

void frame_check(frame_check_t* out, const frame_t* f, const uint8_t* rx, uint64_t len) {
    if (!out)
        return;
    *out = frame_check_t{};
    if (!f || !rx)
        return;
    // The received frame is checked in the form it had before any emitting
    // stage, on a private copy: undoing stages works in place.
    const uint64_t fb = f->desc_layout.frame_bits;
    if (fb == 0 || fb > len)
        return;
    uint8_t* copy = copy_bits(rx, fb);
    if (!copy)
        return;
    wfm_frame_ops_t ops{};
    ccsds_tm_frame_ops(&ops, nullptr);
    wfm_frame_check_t r{};
    const int rc = wfm_frame_check(&f->desc, &ops, copy, &r);
    std::free(copy);
    if (rc < 0)
        return;
    out->passed = rc;
    out->stages = r.n_stages;
    out->checked = r.n_checked;
    for (uint32_t s = 0; s < r.n_stages && s < WFM_FRAME_MAX_STAGES; ++s) {
        const wfm_stage_check_t& c = r.stage[s];
        if (!c.checked)
            continue;
        out->units += c.units;
        out->ok += c.ok;
        out->corrected += c.corrected;
        out->symbols += c.symbols;
    }
}

// ---- description accessors ----------------------------------------------------------

uint32_t frame_n_fields(const frame_t* f) { return f ? f->desc.n_fields : 0; }
uint32_t frame_n_stages(const frame_t* f) { return f ? f->desc.n_stages : 0; }

uint64_t frame_field_off(const frame_t* f, uint64_t i) {
    return f && i < f->desc_layout.n_fields ? f->desc_layout.field_off[i] : 0;
}
uint64_t frame_field_bits(const frame_t* f, uint64_t i) {
    return f && i < f->desc_layout.n_fields ? f->desc_layout.field_bits[i] : 0;
}
uint64_t frame_stage_first(const frame_t* f, uint64_t i) {
    return f && i < f->desc_layout.n_stages ? f->desc_layout.stage[i].first : 0;
}
uint64_t frame_stage_bits(const frame_t* f, uint64_t i) {
    return f && i < f->desc_layout.n_stages ? f->desc_layout.stage[i].bits : 0;
}

OV_EXTERN_C_END
